#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Times two commands in pairs, one after the other, as a check on
bench/compare_bare.sh that shares none of its machinery: this process pins
itself to one processor before it starts anything, so the commands inherit the
pinning and nothing else runs in the measured span; the wall time is from the
fork to the reaping, the processor time the child's own (wait4).

Usage: bench/paired_timer.py [-c CPU] [-n RUNS] 'COMMAND A' 'COMMAND B'
Each command is split as a shell would split words (no shell runs it); {run}
in a word becomes the run's number, for a fresh directory per run. Prints the
median times of each and the medians of the per-pair ratios A / B.
"""

import argparse
import os
import shlex
import statistics
import sys
import time


def run_once(words):
    quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
             (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(words[0], words, os.environ, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    wall_ns = time.perf_counter_ns() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"paired_timer: {shlex.join(words)} ended with {code}")
    return wall_ns / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-c", "--cpu", type=int, default=2)
    parser.add_argument("-n", "--runs", type=int, default=11)
    parser.add_argument("first")
    parser.add_argument("second")
    options = parser.parse_args()
    if options.runs < 1:
        sys.exit("paired_timer: -n needs at least 1 run")
    os.sched_setaffinity(0, {options.cpu})
    commands = [shlex.split(options.first), shlex.split(options.second)]
    pairs = []
    for run in range(options.runs):
        pair = []
        for words in commands:
            pair.append(run_once([w.replace("{run}", str(run)) for w in words]))
        pairs.append(pair)
    med = statistics.median
    print(f"{'':8} {'first_ms':>9} {'second_ms':>9} {'ratio':>7}")
    for index, name in ((0, "wall"), (1, "cpu")):
        first = med(p[0][index] for p in pairs)
        second = med(p[1][index] for p in pairs)
        ratio = med(p[0][index] / max(p[1][index], 1e-9) for p in pairs)
        print(f"{name:8} {first:9.2f} {second:9.2f} {ratio:7.2f}")


if __name__ == "__main__":
    main()
