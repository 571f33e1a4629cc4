#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a libFuzzer target in build-fuzz/ with clang and runs it on a copy of
# its seed corpus in a scratch directory, so that the repository's corpus is
# never written. Reproducers of failures land in the scratch directory's
# artifacts/; keep one under fuzz/regressions/TARGET/ to replay it in the tests.
# Usage: scripts/fuzz.sh TARGET [SECONDS | -runs=N] [libFuzzer options...]
#   TARGET: pc, transcript, receive, image or options (fuzz/targets.h)
#   default: 60 seconds; e.g. scripts/fuzz.sh transcript 3600 -jobs=6 -workers=6
# QUARN_FUZZ_BUILD_DIR chooses another build directory, QUARN_FUZZ_WORK_DIR a
# scratch directory to keep (the corpus grown there is reused on the next run).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUARN_FUZZ_BUILD_DIR:-$root/build-fuzz}

if (($# == 0)) || [[ ! -d $root/fuzz/corpus/$1 ]]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS | -runs=N] [libFuzzer options...]" >&2
  echo "targets: $(cd "$root/fuzz/corpus" && echo *)" >&2
  exit 2
fi
target=$1
shift

# Bounds per input: time, and memory for the targets that decode images.
bounds=(-timeout=10 -rss_limit_mb=2048)
case $target in
  image) bounds=(-timeout=5 -rss_limit_mb=1024 -max_len=65536) ;;
  receive) bounds=(-timeout=10 -rss_limit_mb=1024 -max_len=4096) ;;
esac

"$root/scripts/setup.sh"
# Runs started side by side share the build directory: they configure and
# build it one at a time (CMake and ninja each rewrite their state there).
mkdir -p "$build_dir"
{
  flock 9
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUARN_FUZZ=ON \
    -DQUARN_TESTS=OFF -DQUARN_BENCHMARKS=OFF >/dev/null
  ninja -C "$build_dir" "quarn_fuzz_$target"
} 9>"$build_dir/.fuzz-build.lock"

limit=(-max_total_time=60)
if (($# > 0)); then
  if [[ $1 =~ ^[0-9]+$ ]]; then
    limit=(-max_total_time="$1")
    shift
  elif [[ $1 == -runs=* ]]; then
    limit=("$1")
    shift
  fi
fi

if [[ -n ${QUARN_FUZZ_WORK_DIR:-} ]]; then
  work=$QUARN_FUZZ_WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-fuzz-run-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
mkdir -p "$work/corpus" "$work/artifacts"
cp -n "$root/fuzz/corpus/$target"/* "$work/corpus/"
seeds=("$work/corpus")
if compgen -G "$root/fuzz/regressions/$target/*" >/dev/null; then
  seeds+=("$root/fuzz/regressions/$target")
fi
dictionary=()
[[ -f $root/fuzz/$target.dict ]] && dictionary=(-dict="$root/fuzz/$target.dict")

cd "$work"
status=0
"$build_dir/fuzz/quarn_fuzz_$target" "${limit[@]}" "${bounds[@]}" "${dictionary[@]}" \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" "${seeds[@]}" || status=$?
if ((status != 0)); then
  echo "fuzz: the fuzzer stopped with status $status; reproducers:" >&2
  ls -l "$work/artifacts" >&2 || true
  # Keep the reproducers: the scratch directory would be removed on exit.
  if [[ -z ${QUARN_FUZZ_WORK_DIR:-} ]]; then
    keep=$(mktemp -d "${TMPDIR:-/tmp}/quarn-fuzz-artifacts-XXXXXX")
    cp -r "$work/artifacts/." "$keep/"
    echo "fuzz: copied to $keep" >&2
  fi
fi
exit "$status"
