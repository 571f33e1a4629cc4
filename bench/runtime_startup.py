#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What the C++ runtime's linking costs a whole receive: two builds of quarn,
one with libstdc++ linked in (-DQUARN_STATIC_RUNTIME=ON) and one with
Debian's shared libstdc++, run in turns on the same transcript, each on a
fresh drive, with no view and nothing saved. Prints the median wall time of
each and the median of the pairs' ratios (steadier on a busy machine than the
ratio of the medians).

Usage: runtime_startup.py STATIC_QUARN SHARED_QUARN TRANSCRIPT [PAIRS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(quarn, transcript, work):
    drive = os.path.join(work, "drive")
    shutil.rmtree(drive, ignore_errors=True)
    os.mkdir(drive)
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_DATA_HOME=work,
               XDG_STATE_HOME=work)
    start = time.perf_counter()
    subprocess.run([quarn, "receive", "-q", "--view", "off", "--no-save", "--drive", drive,
                    transcript], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    static, shared, transcript = sys.argv[1:4]
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 41
    work = tempfile.mkdtemp(prefix="quarn-runtime-")
    try:
        for quarn in (static, shared):
            run(quarn, transcript, work)  # the page cache warmed for both
        static_times, shared_times, ratios = [], [], []
        for _ in range(pairs):
            a = run(static, transcript, work)
            b = run(shared, transcript, work)
            static_times.append(a)
            shared_times.append(b)
            ratios.append(b / a)
    finally:
        shutil.rmtree(work)
    print("static libstdc++: median %.2f ms" % (1000 * statistics.median(static_times)))
    print("shared libstdc++: median %.2f ms" % (1000 * statistics.median(shared_times)))
    print("shared / static, median of %d pairs: %+.1f %%" %
          (pairs, 100 * (statistics.median(ratios) - 1)))


if __name__ == "__main__":
    main()
