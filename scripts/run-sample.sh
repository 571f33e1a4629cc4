#!/usr/bin/env bash
# Builds QUARN into build/ and receives the sample picture transfer,
# writing the screen to out/screen.png. QUARN_BUILD_DIR chooses another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUARN_BUILD_DIR:-$root/build}
tool=$build_dir/apps/quarn

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build_dir"

mkdir -p "$root/out"
(cd "$root" && "$tool" receive examples/sample.txt --screen out/screen.png --pictures out/pictures)
echo "screen written to $root/out/screen.png"
