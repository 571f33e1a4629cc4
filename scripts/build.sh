#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds one build directory with Ninja.
# Usage: scripts/build.sh BUILD_DIR [-DOPTION=VALUE ...] [TARGET ...]
# -D arguments go to cmake, the rest are ninja targets (default: all).
# QUARN_JOBS, when set, caps ninja's parallel jobs (for a shared machine).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if (($# < 1)); then
  echo "usage: scripts/build.sh BUILD_DIR [-DOPTION=VALUE ...] [TARGET ...]" >&2
  exit 2
fi
build_dir=$1
shift

cmake_options=()
targets=()
for arg in "$@"; do
  if [[ $arg == -D* ]]; then cmake_options+=("$arg"); else targets+=("$arg"); fi
done

cmake -S "$root" -B "$build_dir" -G Ninja "${cmake_options[@]}"
jobs=()
if [[ -n ${QUARN_JOBS:-} ]]; then jobs=(-j "$QUARN_JOBS"); fi
ninja -C "$build_dir" "${jobs[@]}" "${targets[@]}"
