#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test that needs tools a development checkout may lack: without one
# the test is skipped (exit 77) with a line naming it, except in CI (CI=true),
# which must run it. A NAME:MODULE is a Python module for the interpreter NAME.
# Usage: needs.sh TOOL... -- COMMAND [ARG...]
set -euo pipefail
absent=()
while (($# > 0)) && [[ $1 != -- ]]; do
  if [[ $1 == *:* ]]; then
    "${1%%:*}" -c "import ${1#*:}" 2>/dev/null || absent+=("${1%%:*} module ${1#*:}")
  else
    command -v "$1" >/dev/null || absent+=("$1")
  fi
  shift
done
shift
if ((${#absent[@]} > 0)); then
  if [[ ${CI:-} == true ]]; then
    echo "needs: ${absent[*]} not installed, and CI runs every test (scripts/setup.sh test)" >&2
    exit 1
  fi
  echo "skipped: ${absent[*]} not installed (scripts/setup.sh test installs it)"
  exit 77
fi
exec "$@"
