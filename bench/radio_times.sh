#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How long `quarn send --agw` takes to put a picture into `quarn station --agw`
# over two real Dire Wolf TNCs on a simulated radio channel (the radio tests'
# set-up: tests/radio/radio_channel.py, no sound card), at each baud rate.
#   bench/radio_times.sh QUARN [ROWS] [RUNS] [BAUD...]
# QUARN: the quarn executable; ROWS: of the sample picture, 224 wide
# (default 160); RUNS per baud rate (default 2); BAUD: 1200 and/or 9600
# (default both). Needs direwolf and a private network namespace (unshare -rn):
# Dire Wolf binds its ports on every address.
# One line per run: connected, last row written, acknowledged, exit, all in
# seconds from the start of `quarn send`. QUARN_RADIO_KEEP=1 keeps the
# directory of the TNCs' and the station's logs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if (($# < 1)); then
  echo "usage: bench/radio_times.sh QUARN [ROWS] [RUNS] [BAUD...]" >&2
  exit 2
fi
if [[ -z ${QUARN_RADIO_NAMESPACE:-} ]]; then
  command -v direwolf > /dev/null || {
    echo "radio_times: direwolf is not installed (scripts/setup.sh)" >&2
    exit 1
  }
  export QUARN_RADIO_NAMESPACE=1
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' radio_times "$0" "$@"
fi

quarn=$(realpath "$1")
rows=${2:-160}
runs=${3:-2}
shift $(($# < 3 ? $# : 3))
rates=("$@")
((${#rates[@]})) || rates=(1200 9600)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  if [[ -n ${QUARN_RADIO_KEEP:-} ]]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Waits until FILE holds TEXT, for at most 30 s.
await() {
  local file=$1 text=$2
  for _ in $(seq 300); do
    grep -q -- "$text" "$file" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "radio_times: no \"$text\" in $file:" >&2
  cat "$file" >&2
  exit 1
}

# Seconds since the first line, before each line of standard input.
stamp() {
  python3 -u -c '
import sys, time
start = time.monotonic()
for line in sys.stdin:
    print(f"{time.monotonic() - start:8.2f} {line}", end="")'
}

# The seconds stamped on the first line of FILE that holds TEXT.
at() { grep -m1 -- "$2" "$1" | awk '{print $1}'; }

start_pair() {
  local baud=$1 dir=$2 rate=44100 gain=0.3 modem="MODEM 1200"
  if ((baud == 9600)); then rate=48000 gain=1.0 modem=$'MODEM 9600\nTXDELAY 10\nTXTAIL 2'; fi
  mkdir -p "$dir/home"
  # Dire Wolf cuts its audio device's name at 30 bytes: short ALSA aliases.
  for tnc in A B; do
    mkfifo "$dir/tx$tnc.fifo"
    printf 'pcm.tx%s {\n  type file\n  slave.pcm "null"\n  file "%s"\n  format "raw"\n}\n' \
      "$tnc" "$dir/tx$tnc.fifo" >> "$dir/home/.asoundrc"
  done
  printf 'ADEVICE udp:7401 txA\nARATE %s\nACHANNELS 1\nCHANNEL 0\nMYCALL PE1XYZ\n%s\nAGWPORT 8010\nKISSPORT 0\n' \
    "$rate" "$modem" > "$dir/A.conf"
  printf 'ADEVICE udp:7402 txB\nARATE %s\nACHANNELS 1\nCHANNEL 0\nMYCALL PA3ABC\n%s\nAGWPORT 8020\nKISSPORT 0\n' \
    "$rate" "$modem" > "$dir/B.conf"
  python3 "$root/tests/radio/radio_channel.py" --rate "$rate" --gain "$gain" \
    "A:$dir/txA.fifo:7401" "B:$dir/txB.fifo:7402" 2> "$dir/channel.log" &
  pids+=($!)
  for tnc in A B; do
    HOME=$dir/home direwolf -c "$dir/$tnc.conf" -t 0 -q d > "$dir/$tnc.log" 2>&1 < /dev/null &
    pids+=($!)
  done
  for tnc in A B; do await "$dir/$tnc.log" "AGW client application 0 on port"; done
  (cd "$dir" && exec "$quarn" station --agw 127.0.0.1:8020 --own PA3ABC --state state \
    --pictures pictures) 2> "$dir/station.log" &
  pids+=($!)
  await "$dir/station.log" "PA3ABC registered on port 0"
}

printf '%-5s %-10s %-7s %9s %9s %9s %9s\n' baud picture bytes connected written "ack'd" exit
for baud in "${rates[@]}"; do
  dir=$work/$baud
  start_pair "$baud" "$dir"
  bytes=$("$quarn" send --own PE1XYZ --rows "$rows" "$root/examples/sample.png" 2> /dev/null | wc -c)
  for run in $(seq "$runs"); do
    log=$dir/send-$run.log
    { "$quarn" send --own PE1XYZ --agw 127.0.0.1:8010 --to PA3ABC --rows "$rows" \
      "$root/examples/sample.png" 2>&1 > /dev/null && echo "exit 0" || echo "exit $?"; } |
      stamp > "$log"
    grep -q "exit 0" "$log" || {
      echo "radio_times: the send failed:" >&2
      cat "$log" "$dir/station.log" >&2
      exit 1
    }
    printf '%-5s %-10s %-7s %9s %9s %9s %9s\n' "$baud" "224x$rows" "$bytes" \
      "$(at "$log" "connected to")" "$(at "$log" "written;")" "$(at "$log" "acknowledged:")" \
      "$(at "$log" "exit 0")"
  done
  # The next pair takes the same ports.
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  pids=()
done
