#!/usr/bin/env bash
# Whole processes against the reference bare kernel: for each picture, `quarn
# receive` and the bare kernel run on the same transcript, one after the other,
# pinned to one processor; the pair is repeated and the medians and the median
# of the per-pair ratios are printed.
# Usage: bench/compare_bare.sh [-q QUARN] [-b BARE_KERNEL_C] [-n RUNS] [-c CPU] [WIDTH:ROWS ...]
# Defaults: build-rel/apps/quarn, ../shared/bench/bare_kernel.c, 5 runs, CPU 2,
# and the pictures 224:368 224:708 224:2000 56:368 56:708 56:2000.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quarn=$root/build-rel/apps/quarn
bare_source=$root/../shared/bench/bare_kernel.c
runs=5
cpu=2
while getopts "q:b:n:c:" option; do
  case $option in
    q) quarn=$OPTARG ;;
    b) bare_source=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) cpu=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
pictures=("$@")
((${#pictures[@]} > 0)) || pictures=(224:368 224:708 224:2000 56:368 56:708 56:2000)

[[ -x $quarn ]] || { echo "compare_bare: no executable $quarn (build it first)" >&2; exit 2; }
[[ -r $bare_source ]] || { echo "compare_bare: cannot read $bare_source" >&2; exit 2; }
((runs >= 1)) || { echo "compare_bare: -n needs at least 1 run" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
bare=$work/bare_kernel
gcc -O2 -o "$bare" "$bare_source"

# A transfer of ROWS row lines of random printable characters (8 * RowBytes / 7
# of them, the most a row takes), the same for the same picture on every run.
make_transcript() {
  local width=$1 rows=$2
  awk -v width="$width" -v rows="$rows" 'BEGIN {
    srand(width * 7919 + rows)
    row_bytes = width / 4
    printf "sop%d\r\n", row_bytes / 14
    for (r = 0; r < rows; ++r) {
      line = ""
      for (i = 0; i < int(8 * row_bytes / 7); ++i) line = line sprintf("%c", 32 + int(rand() * 95))
      printf "%s\r\n", line
    }
    printf "eop\r\n"
  }'
}

now_ns() { date +%s%N; }

# Runs a command pinned to the processor and prints its wall time in µs.
time_us() {
  local start end
  start=$(now_ns)
  taskset -c "$cpu" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  end=$(now_ns)
  echo $(((end - start) / 1000))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-6s %6s %12s %12s %7s\n' width rows quarn_ms bare_ms ratio
for picture in "${pictures[@]}"; do
  width=${picture%%:*}
  rows=${picture##*:}
  transcript=$work/$width-$rows.txt
  make_transcript "$width" "$rows" >"$transcript"
  full_times=() bare_times=() ratios=()
  for ((run = 0; run < runs; ++run)); do
    drive=$work/drive-$run
    rm -rf "$drive"
    mkdir "$drive"
    full=$(time_us "$quarn" receive --drive "$drive" "$transcript")
    bare_us=$(time_us "$bare" "$transcript")
    full_times+=("$full")
    bare_times+=("$bare_us")
    ratios+=("$(awk -v f="$full" -v b="$bare_us" 'BEGIN { printf "%.4f", f / b }')")
  done
  full_median=$(printf '%s\n' "${full_times[@]}" | median)
  bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
  ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%-6s %6s %12.1f %12.1f %7.2f\n' "$width" "$rows" "$(awk -v v="$full_median" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$bare_median" 'BEGIN { print v / 1000 }')" "$ratio_median"
done
