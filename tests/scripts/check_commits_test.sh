#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/check-commits.sh on a small repository of three commits, the middle
# one failing its test: it reports each commit, goes on past the failure, and
# exits 1; the repository's own worktree and branch are left as they were.
set -euo pipefail

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check-commits-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
git init --quiet --initial-branch=trunk repo
cd repo
commit() {
  printf '%s\n' "cmake_minimum_required(VERSION 3.20)" "project(probe NONE)" "enable_testing()" \
    "add_test(NAME probe COMMAND $1)" >CMakeLists.txt
  git add CMakeLists.txt
  git -c user.name=test -c user.email=test@localhost commit --quiet -m "$2"
}
commit true "passes first"
commit false "fails its test"
commit true "passes again"

status=0
output=$(QUARN_JOBS=2 "$script" trunk 2>&1) || status=$?
echo "$output"

fail() {
  echo "check_commits_test: $1" >&2
  exit 1
}
((status == 1)) || fail "exit status $status, not 1"
grep -q '^ok  [0-9a-f]* passes first$' <<<"$output" || fail "the first commit is not reported ok"
grep -q '^FAILED (plain)  [0-9a-f]* fails its test$' <<<"$output" || fail "the failure is not reported"
grep -q '^ok  [0-9a-f]* passes again$' <<<"$output" || fail "it stopped at the failure"
[[ $(git worktree list | wc -l) == 1 ]] || fail "a scratch worktree was left behind"
[[ $(git status --porcelain) == "" && $(git branch --show-current) == trunk ]] ||
  fail "the repository's own tree changed"
