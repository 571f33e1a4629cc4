#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Refuses includes that get past the per-library include paths: a path that
# climbs out of its folder ("../msdos/dos.h") or an absolute one. Each is
# reported as FILE:LINE.
# Usage: scripts/check-includes.sh [DIR ...] (default: every source folder)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if (($# == 0)); then
  set -- "$root"/{machine,msdos,adapter,qj,dos,host,picture,plugin,apps,bench,fuzz,examples,tests}
fi

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
climbs='(\.\./|/\.\.[">/]|\.\.[">])'
bad=$(find "$@" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 -r grep -nHE "$include(/|[^\">]*$climbs)" || true)
if [[ -n $bad ]]; then
  echo "check-includes: an include must name its folder from the source root, not a path:" >&2
  echo "$bad" >&2
  exit 1
fi
