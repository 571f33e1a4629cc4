#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs every test twice: a plain build in build/, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
# QUARN_BUILD_DIR and QUARN_ASAN_BUILD_DIR choose other directories.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
plain_dir=${QUARN_BUILD_DIR:-$root/build}
asan_dir=${QUARN_ASAN_BUILD_DIR:-$root/build-asan}
jobs=$(nproc)

"$root/scripts/setup.sh" test

# A test whose tool is missing (chromium, tmux) skips with a line saying so;
# CI (CI=true) has them all, and there a skipped test fails the run.
# A second argument names tests that may skip in that build, for a reason the
# test itself states (under the sanitizers, a process run out of descriptors
# takes the sanitizers' own checks with it).
run_tests() {
  local log=$1/test-run.log allowed=${2:-^$}
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j"$jobs" | tee "$log"
  if [[ ${CI:-} == true ]] && grep '(Skipped)' "$log" | grep -qEv "$allowed"; then
    echo "test.sh: tests were skipped, and CI must run them all:" >&2
    grep '(Skipped)' "$log" | grep -Ev "$allowed" >&2
    exit 1
  fi
}

echo "== plain build: $plain_dir"
"$root/scripts/build.sh" "$plain_dir" -DQUARN_TESTS=ON -DQUARN_SANITIZE=OFF
run_tests "$plain_dir"

# Any sanitizer report ends the test that raised it. Test discovery runs the
# test programs during the build, so the options hold for the build as well.
leaks=""
[[ $(uname -s) == Linux ]] && leaks=":detect_leaks=1"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0${leaks}${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

echo "== sanitizer build: $asan_dir"
"$root/scripts/build.sh" "$asan_dir" -DQUARN_TESTS=ON -DQUARN_SANITIZE=ON
run_tests "$asan_dir" 'TcpLinkLimitTest\..*/OutOfDescriptors \(Skipped\)'

# The list of tests is the same whatever the build.
if ! diff <(ctest --test-dir "$plain_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p') \
  <(ctest --test-dir "$asan_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p'); then
  echo "test.sh: the plain and the sanitizer build list different tests" >&2
  exit 1
fi
