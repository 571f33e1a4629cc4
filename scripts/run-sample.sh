#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds QUARN into build/ and receives the sample picture transfer,
# writing the screen to out/screen.png. QUARN_BUILD_DIR chooses another build directory.
# The receive leaves the operator's files alone: a drive, pictures and a HOME
# of its own under out/, made anew each time, so no configuration is read and
# no hook runs; everything it writes is under out/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUARN_BUILD_DIR:-$root/build}
tool=$build_dir/apps/quarn
out=$root/out

"$root/scripts/setup.sh" sample
# A new build directory leaves out the tests and benchmarks, whose packages
# only scripts/test.sh installs; one already set up keeps its settings.
options=()
[[ -f $build_dir/CMakeCache.txt ]] || options=(-DQUARN_TESTS=OFF -DQUARN_BENCHMARKS=OFF)
"$root/scripts/build.sh" "$build_dir" "${options[@]}" quarn

rm -rf "$out/drive" "$out/pictures" "$out/home"
mkdir -p "$out/drive" "$out/home"
(cd "$root" && env HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" \
  XDG_DATA_HOME="$out/home/.local/share" XDG_STATE_HOME="$out/home/.local/state" \
  XDG_CACHE_HOME="$out/home/.cache" \
  "$tool" receive examples/sample.txt --drive out/drive --screen out/screen.png \
  --pictures out/pictures)
echo "screen written to $out/screen.png"
