#!/usr/bin/env bash
# Builds the libFuzzer target in build-fuzz/ with clang and runs it on a copy of
# the seed corpus in a scratch directory, so that the repository's corpus is
# never written. Reproducers of failures land in the scratch directory's
# artifacts/; keep one under fuzz/regressions/ to replay it in the tests.
# Usage: scripts/fuzz.sh [SECONDS | -runs=N] [libFuzzer options...]
#   default: 60 seconds; e.g. scripts/fuzz.sh 3600 -jobs=12 -workers=12
# QUARN_FUZZ_BUILD_DIR chooses another build directory, QUARN_FUZZ_WORK_DIR a
# scratch directory to keep (the corpus grown there is reused on the next run).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUARN_FUZZ_BUILD_DIR:-$root/build-fuzz}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUARN_FUZZ=ON \
  -DQUARN_TESTS=OFF -DQUARN_BENCHMARKS=OFF >/dev/null
ninja -C "$build_dir" quarn_fuzz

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
cp -n "$root"/fuzz/corpus/* "$work/corpus/"
seeds=("$work/corpus")
if [[ -d $root/fuzz/regressions ]] && compgen -G "$root/fuzz/regressions/*" >/dev/null; then
  seeds+=("$root/fuzz/regressions")
fi

cd "$work"
status=0
"$build_dir/fuzz/quarn_fuzz" "${limit[@]}" -dict="$root/fuzz/quarn.dict" \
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
