#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Compiles each header on its own against a library's include path, as the
# first include of a file: a header that needs what its library may not see
# fails here even when only code above the library includes it.
# Usage: headers_stand_alone.sh COMPILER [-IDIR ...] -- HEADER ...
set -euo pipefail

compiler=$1
shift
flags=()
while (($# > 0)) && [[ $1 != -- ]]; do
  flags+=("$1")
  shift
done
shift
# The probe lies in a directory of its own, so that an include is found on the
# given path alone and not beside the probe or in the working directory.
probe_dir=$(mktemp -d "${TMPDIR:-/tmp}/headers.XXXXXX")
trap 'rm -rf "$probe_dir"' EXIT
status=0
for header in "$@"; do
  printf '#include "%s"\n' "$header" >"$probe_dir/probe.cpp"
  "$compiler" -std=c++20 -fsyntax-only "${flags[@]}" "$probe_dir/probe.cpp" || {
    echo "headers_stand_alone: $header does not compile on its own" >&2
    status=1
  }
done
exit $status
