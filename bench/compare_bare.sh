#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole processes against the reference bare kernel: for each picture, `quarn
# receive` and the bare kernel run on the same transcript, one after the other,
# pinned to one processor; the pair is repeated and the medians of the times
# and of the per-pair ratios are printed, for wall time and processor time.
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
command -v perf >/dev/null || { echo "compare_bare: needs perf (Debian package linux-perf)" >&2; exit 2; }
((runs >= 1)) || { echo "compare_bare: -n needs at least 1 run" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
bare=$work/bare_kernel
# No configuration of the user's (hooks, names) reaches the runs.
export XDG_CONFIG_HOME=$work/config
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

# Runs a command under `perf stat`, which runs pinned to the processor, so that
# the command inherits the pinning and taskset's own start is not measured;
# sets wall_us (its duration) and cpu_us (its task clock: processor time, user
# and system).
measure() {
  taskset -c "$cpu" perf stat -x, -e task-clock,duration_time -o "$work/perf" -- "$@" \
    >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  cpu_us=$(awk -F, '$3 == "task-clock" { printf "%d", $1 * 1000 }' "$work/perf")
  wall_us=$(awk -F, '$3 == "duration_time" { printf "%d", $1 / 1000 }' "$work/perf")
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Wall time is what the goals name; processor time is printed beside it
# because it varies less when other work shares the machine.
printf '%-6s %6s %10s %10s %7s %10s %10s %7s\n' width rows quarn_ms bare_ms ratio \
  quarn_cpu bare_cpu cpu_ratio
for picture in "${pictures[@]}"; do
  width=${picture%%:*}
  rows=${picture##*:}
  transcript=$work/$width-$rows.txt
  make_transcript "$width" "$rows" >"$transcript"
  results=$work/results
  : >"$results"
  for ((run = 0; run < runs; ++run)); do
    drive=$work/drive-$run
    rm -rf "$drive"
    mkdir "$drive"
    measure "$quarn" receive --drive "$drive" --pictures "$work/pictures" "$transcript"
    full_wall=$wall_us full_cpu=$cpu_us
    measure "$bare" "$transcript"
    echo "$full_wall $wall_us $full_cpu $cpu_us" >>"$results"
  done
  column_median() { awk -v c="$1" '{ print $c }' "$results" | median; }
  ratio_median() { awk -v a="$1" -v b="$2" '{ printf "%.4f\n", $a / ($b > 0 ? $b : 1) }' "$results" | median; }
  printf '%-6s %6s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n' "$width" "$rows" \
    "$(awk -v v="$(column_median 1)" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$(column_median 2)" 'BEGIN { print v / 1000 }')" "$(ratio_median 1 2)" \
    "$(awk -v v="$(column_median 3)" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$(column_median 4)" 'BEGIN { print v / 1000 }')" "$(ratio_median 3 4)"
done
