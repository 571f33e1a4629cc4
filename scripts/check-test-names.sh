#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Refuses test names that change from build to build, a printed parameter
# ("# GetParam() = ...", "TypeParam = ...") or an absolute path, and cases
# numbered rather than named ("Suite/Test.Case/3": no name generator).
# Usage: scripts/check-test-names.sh BUILD_DIR
set -euo pipefail

if (($# != 1)); then
  echo "usage: scripts/check-test-names.sh BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)

names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
if [[ -z $names ]]; then
  echo "check-test-names: no tests listed in $build" >&2
  exit 1
fi
bad=$(grep -E 'GetParam\(\) =|TypeParam =|(^|[[:space:]"=:(<])/[^[:space:]]|/[0-9]+$' \
  <<<"$names" || true)
bad+=$(grep -F -e "$root" -e "$build" <<<"$names" || true)
if [[ -n $bad ]]; then
  echo "check-test-names: these names print a parameter or a path, or number their case:" >&2
  sort -u <<<"$bad" >&2
  exit 1
fi
