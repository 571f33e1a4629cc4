#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into fuzz/corpus/ (or the directory given).

Each seed is one input in the format that fuzz/fuzz_harness.h describes: a
set-up header, then QJ's calls. Run it again after changing the format."""

import pathlib
import sys

OP_START, OP_LINE, OP_REPEAT, OP_FAULT, OP_READ_ONLY = 0, 1, 5, 6, 7
OLD_DOS, NAME_IS_PEER, SHORT_SCREEN, LONG_LEFTOVER = 1 << 3, 1 << 4, 1 << 5, 1 << 6
FAIL_CALL, DISK_FREE, NO_HANDLE = 0, 1, 2
# Index into the harness's table of functions a fault can fail.
CREATE, OPEN, CLOSE, READ, WRITE, DELETE, SEEK = range(7)


def header(path=0, flags=0, leftover=0, own=b"PA3ABC", peer=b"PE1XYZ", name=b"Jan"):
    out = bytes([path | flags, leftover])
    for field in (own, peer, name):
        out += bytes([len(field)]) + field
    return out


def start():
    return bytes([OP_START])


def line(text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    assert len(text) <= 255
    return bytes([OP_LINE, len(text)]) + text


def lines(*texts):
    return b"".join(line(t) for t in texts)


def repeat(times):
    out = b""
    while times > 0:
        n = min(times, 256)
        out += bytes([OP_REPEAT, n - 1])
        times -= n
    return out


def fail_call(function, nth=1, error=3):
    return bytes([OP_FAULT, FAIL_CALL, function | (nth - 1) << 3 | error << 5])


def disk_free(bytes_free):
    return bytes([OP_FAULT, DISK_FREE, bytes_free])


def no_handle():
    return bytes([OP_FAULT, NO_HANDLE, 0])


def read_only():
    return bytes([OP_READ_ONLY])


ROW14 = "ABCDEFGHIJKLMNOP\r"
ROW28 = "x" * 32 + "\r"
ROW42 = "".join(chr(0x20 + i) for i in range(48)) + "\r"
ROW56 = "\x7f" * 64 + "\r"

SEEDS = {
    "small_picture": header() + start() + lines("sop1\r", ROW14, ROW14, ROW14, "eop\r"),
    "width_changes": header()
    + start()
    + lines("sop1\r", ROW14, "sop2\r", ROW28, "sop3\r", ROW42, "sop4\r", ROW56, "sop4\r", ROW56)
    + line("eop\r"),
    "eop_twice": header() + start() + lines("sop2\r", ROW28, "eop\r", "eop\r"),
    "rows_after_eop": header() + start() + lines("sop3\r", ROW42, "eop\r", ROW42, ROW42, "eop\r"),
    "long_and_short_lines": header()
    + start()
    + lines("sop1\r", bytes(range(128, 255)) + bytes(range(0, 128)), "\r", "", "ab\r", "eop\r"),
    "second_start_call": header()
    + start()
    + lines("sop2\r", ROW28)
    + start()
    + lines(ROW28, "sop2\r", ROW28, "eop\r"),
    "keyword_look_alikes": header()
    + start()
    + lines("sop1\r", "sop5\r", "sop0\r", "SOP1\r", "sop1 \r", "sop1", "Eop\r", "eop", "eop\n"),
    "lines_before_start": header() + lines("sop1\r", ROW14, "eop\r") + start() + lines(ROW14),
    "dos_faults": header()
    + start()
    + line("sop1\r")
    + fail_call(OPEN)
    + line(ROW14)
    + fail_call(OPEN)
    + fail_call(CREATE)
    + line(ROW14)
    + disk_free(5)
    + line(ROW14)
    + fail_call(SEEK)
    + line(ROW14)
    + fail_call(WRITE)
    + line(ROW14)
    + no_handle()
    + line(ROW14)
    + fail_call(CLOSE)
    + line(ROW14)
    + fail_call(READ, 2)
    + line(ROW14)
    + fail_call(CREATE)
    + line("eop\r")
    + lines("sop1\r", ROW14)
    + fail_call(DELETE)
    + line("eop\r")
    + line("eop\r"),
    "read_only_spool_file": header()
    + start()
    + lines("sop1\r", ROW14)
    + read_only()
    + lines(ROW14, "eop\r")
    + read_only()
    + line("eop\r"),
    "leftover_short_rows": header(path=1, leftover=20) + start() + lines("sop2\r", ROW28, "eop\r"),
    "no_directory": header(path=2) + start() + lines("sop1\r", ROW14, "eop\r"),
    "lower_case_path": header(path=3) + start() + lines("sop1\r", ROW14, "eop\r"),
    "slash_path": header(path=4, leftover=3) + start() + lines("sop1\r", ROW14, "eop\r"),
    "longest_directory": header(path=5) + start() + lines("sop1\r", ROW14, "eop\r"),
    "directory_too_long": header(path=6) + start() + lines("sop1\r", ROW14, "eop\r"),
    "nested_directory_old_dos": header(path=7, flags=OLD_DOS | SHORT_SCREEN)
    + start()
    + lines("sop4\r", ROW56, "eop\r"),
    "acknowledgement_cut_before_line_feed": header(own=b"PA3ABCDEF", peer=b"PE1XYZUVW", name=b"n" * 209)
    + start()
    + lines("sop1\r", "eop\r"),
    "acknowledgement_cut_in_name": header(own=b"PA3ABCDEF", peer=b"PE1XYZUVW", name=b"n" * 255)
    + start()
    + lines("sop1\r", "eop\r"),
    "name_is_peer": header(flags=NAME_IS_PEER) + start() + lines("sop1\r", "eop\r"),
    "empty_stations": header(own=b"", peer=b"", name=b"") + start() + lines("sop1\r", "eop\r"),
    # Rows 707 on wrap round the video window; row 708 lands where the emblem is.
    "rows_wrap_round_the_window": header(flags=LONG_LEFTOVER) + start() + lines("sop3\r", ROW42),
    "long_leftover_wide_rows": header(flags=LONG_LEFTOVER) + start() + lines("sop4\r", ROW56),
    "many_rows": header() + start() + lines("sop1\r", ROW14) + repeat(100) + line("eop\r"),
}


def main():
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    target.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (target / name).write_bytes(data)


if __name__ == "__main__":
    main()
