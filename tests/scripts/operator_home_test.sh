#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tests as an operator runs them: with a HOME of their own holding a
# configuration (an own call sign, 350 scan lines, hooks). Every test still
# passes, no hook runs, and nothing in that HOME changes.
# Usage: operator_home_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "operator_home_test: $*" >&2
  exit 1
}

home=$work/operator
mkdir -p "$home/.config/quarn" "$home/.local/share/quarn/pictures" "$home/.local/state/quarn"
cat >"$home/.config/quarn/config.toml" <<TOML
own = "PA3OPR"
scan-lines = 350
on-picture = ["touch", "$work/on-picture-ran"]

[hooks]
copy = ["touch", "$work/hook-ran"]

[names]
PEER = "Operator's friend"
TOML
snapshot() { (cd "$home" && find . -printf '%p %y %s %T@ %m\n' | sort); }
before=$(snapshot)

# Everything but the compiler's layering probes (they run no program), the
# check of commits (it builds in a worktree of its own, which two runs share) and
# this test itself; the tests below see the operator's variables, as a
# developer's shell has them.
if ! env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
  QUARN_TEST_SCRATCH="$work/scratch" \
  ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --no-tests=error -E '^(layering\.|operator_home\.|check_commits\.)' \
  >"$work/ctest.log" 2>&1; then
  # Each failed test's own output, then the list.
  sed -n '/\*\*\*Failed\|\*\*\*Timeout/,/^ *[0-9]*\/[0-9]* Test/p' "$work/ctest.log" | head -n 200 >&2
  grep -E 'Failed|\*\*\*' "$work/ctest.log" | head -n 40 >&2
  fail "tests failed with the operator's HOME"
fi
[[ ! -e $work/on-picture-ran && ! -e $work/hook-ran ]] || fail "the operator's hook ran"
[[ $(snapshot) == "$before" ]] || fail "the operator's HOME changed: $(diff <(echo "$before") <(snapshot))"
echo "operator_home_test: $(grep -o '[0-9]* tests passed.*' "$work/ctest.log" || grep 'tests passed' "$work/ctest.log")"
