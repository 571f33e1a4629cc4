#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and tests every commit of a range, oldest first, in a scratch worktree,
# so that a bisect over the range never meets a commit that does not build or
# pass its tests. The working tree is not touched.
# Usage: scripts/check-commits.sh [--sanitize] [--clean] RANGE   (e.g. main..HEAD)
#   --sanitize  also builds and tests each commit with the sanitizers
#   --clean     configures each commit in a new build directory (default: one
#               build directory, built incrementally from commit to commit)
# QUARN_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail

usage() {
  echo "usage: scripts/check-commits.sh [--sanitize] [--clean] RANGE" >&2
  exit 2
}
sanitize=0
clean=0
range=""
for arg in "$@"; do
  case $arg in
    --sanitize) sanitize=1 ;;
    --clean) clean=1 ;;
    -*) usage ;;
    *) [[ -z $range ]] || usage; range=$arg ;;
  esac
done
[[ -n $range ]] || usage

repo=$(git rev-parse --show-toplevel)
jobs=${QUARN_JOBS:-$(nproc)}
if ! commits=$(git -C "$repo" rev-list --reverse "$range" 2>/dev/null); then
  echo "check-commits: not a range of this repository: $range" >&2
  exit 2
fi
if [[ -z $commits ]]; then
  echo "check-commits: $range holds no commits" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarn-commits.XXXXXX")
tree=$scratch/tree
cleanup() {
  git -C "$repo" worktree remove --force "$tree" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# Interrupted or timed out, it still removes the scratch worktree.
trap 'echo "check-commits: interrupted" >&2; exit 130' INT
trap 'echo "check-commits: terminated" >&2; exit 143' TERM
git -C "$repo" worktree add --detach --quiet "$tree" "$(head -n1 <<<"$commits")"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Builds and tests the checked-out commit in one directory; the log keeps the output.
check() {
  local build=$1 log=$2
  shift 2
  [[ $clean == 1 ]] && rm -rf "$build"
  cmake -S "$tree" -B "$build" -G Ninja "$@" >>"$log" 2>&1 &&
    ninja -C "$build" -j"$jobs" >>"$log" 2>&1 &&
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" >>"$log" 2>&1
}

failed=()
while read -r commit; do
  git -C "$tree" checkout --detach --quiet "$commit"
  subject=$(git -C "$repo" log -1 --format='%h %s' "$commit")
  log=$scratch/$commit.log
  verdict=ok
  if ! check "$scratch/build" "$log" -DQUARN_SANITIZE=OFF; then
    verdict="FAILED (plain)"
  elif [[ $sanitize == 1 ]] && ! check "$scratch/build-asan" "$log" -DQUARN_SANITIZE=ON; then
    verdict="FAILED (sanitizers)"
  fi
  echo "$verdict  $subject"
  if [[ $verdict != ok ]]; then
    failed+=("$subject")
    tail -n 30 "$log" | sed 's/^/    /'
  fi
done <<<"$commits"

if ((${#failed[@]} > 0)); then
  echo "check-commits: ${#failed[@]} of $(wc -l <<<"$commits") commits fail" >&2
  exit 1
fi
