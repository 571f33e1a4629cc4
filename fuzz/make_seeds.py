#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the fuzzers' seed corpora into fuzz/corpus/<target>/ (or below the
directory given).

A seed of the "pc" target is one input in the format that fuzz/fuzz_harness.h
describes: a set-up header, then QJ's calls; the other targets' formats are in
fuzz/targets.h and their harnesses. Run it again after changing a format."""

import pathlib
import struct
import sys
import zlib

OP_START, OP_LINE, OP_REPEAT, OP_FAULT, OP_READ_ONLY = 0, 1, 5, 6, 7
OLD_DOS, NAME_IS_PEER, SHORT_SCREEN, LONG_LEFTOVER, UNTRACED = 1 << 3, 1 << 4, 1 << 5, 1 << 6, 1 << 7
TWIN = 3 << 6  # in byte 1, beside the left-over byte count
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



def with_mode(seed, byte0=0, byte1=0):
    return bytes([seed[0] | byte0, seed[1] | byte1]) + seed[2:]


# The same inputs on the bus's plain path, and run both ways to agree.
SEEDS.update({
    "untraced_many_rows": with_mode(SEEDS["many_rows"], byte0=UNTRACED),
    "untraced_width_changes": with_mode(SEEDS["width_changes"], byte0=UNTRACED),
    "untraced_dos_faults": with_mode(SEEDS["dos_faults"], byte0=UNTRACED),
    "both_ways_rows_wrap_round_the_window": with_mode(SEEDS["rows_wrap_round_the_window"], byte1=TWIN),
    "both_ways_untraced_first_small_picture": with_mode(SEEDS["small_picture"], byte0=UNTRACED, byte1=TWIN),
    "both_ways_read_only_spool_file": with_mode(SEEDS["read_only_spool_file"], byte1=TWIN),
})

# The transcript splitter: a chunking byte, then the transcript.
TRANSCRIPT_SEEDS = {
    "crlf_lines": b"\x03sop1\r\nabc\r\neop\r\n",
    "every_line_end": b"\x05a\rb\nc\r\nd\n\re\r\r\nf",
    "empty_lines": b"\x01\r\n\r\n\n\r\r",
    "line_of_exactly_one_piece": b"\x07" + b"x" * 254 + b"\r\n",
    "line_of_three_pieces": b"\x11" + b"y" * 600 + b"\r\neop",
    "cr_lf_on_a_chunk_boundary": b"\x00" + b"z" * 253 + b"\r\n" + b"w" * 254 + b"\r",
    "high_bytes": b"\x02\x80\xff\x8d\x8a\x00\x0d\x0a\x7f",
}


# The receive session: output flags, the stations, then the transcript.
SCREEN, VRAM, TRACE = 1, 2, 4  # with NAME_IS_PEER and SHORT_SCREEN as for the pc target


def receive(flags=0, own=b"PA3ABC", peer=b"PE1XYZ", name=b"Jan", transcript=b""):
    out = bytes([flags])
    for field in (own, peer, name):
        out += bytes([len(field)]) + field
    return out + transcript


def row_line(row_bytes, seed):
    return bytes(0x20 + (seed * 7 + i * 13) % 0x5F for i in range(row_bytes * 8 // 7)) + b"\r\n"


SAMPLE = (pathlib.Path(__file__).parent.parent / "examples" / "sample.txt").read_bytes()

RECEIVE_SEEDS = {
    "sample_with_every_output": receive(SCREEN | VRAM | TRACE, transcript=SAMPLE),
    "two_pictures": receive(
        SCREEN,
        transcript=b"sop1\r\n" + b"".join(row_line(14, i) for i in range(5)) + b"eop\r\n" + b"sop2\r\n"
        + b"".join(row_line(28, i) for i in range(3)) + b"eop\r\n",
    ),
    "eop_in_the_last_piece_of_a_long_line": receive(
        transcript=b"sop3\r" + row_line(42, 1) + b"x" * 254 + b"eop\r"
    ),
    "width_changes_inside_a_picture": receive(
        VRAM | SHORT_SCREEN,
        transcript=b"sop1\n" + row_line(14, 2) + b"sop4\n" + row_line(56, 3) + row_line(56, 4) + b"eop\n",
    ),
    "eop_without_a_width": receive(TRACE, transcript=b"eop\r\neop\r\n"),
    "peer_with_path_characters": receive(peer=b"../x/.", name=b"", transcript=b"sop1\r" + row_line(14, 5) + b"eop\r"),
    "name_that_cuts_the_line_end": receive(
        name=b"N" * 220, transcript=b"sop2\r\n" + row_line(28, 6) + b"eop\r\n"
    ),
    "name_is_peer": receive(NAME_IS_PEER, transcript=b"sop1\r\n" + row_line(14, 7) + b"eop"),
}


# Image decoding and the sender: an options byte, then a PNG file.
WIDTH_224, NO_DITHER, ALL_CONTROLS = 4, 8, 16


def png(width, height, colour_type, depth, rows, extra=b""):
    """rows: the raw bytes of each scan line, without the filter byte."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def gradient(width, height, channels):
    return [bytes((x * 255 // max(1, width - 1) + c * 40 + y * 9) % 256 for x in range(width) for c in range(channels))
            for y in range(height)]


PALETTE = b"".join(bytes([i * 60, 255 - i * 60, i * 30]) for i in range(4))

IMAGE_SEEDS = {
    "grey_one_pixel": b"\x00" + png(1, 1, 0, 8, [b"\x80"]),
    "grey_gradient": b"\x00" + png(64, 16, 0, 8, gradient(64, 16, 1)),
    "rgb_wide_at_224": bytes([WIDTH_224]) + png(300, 12, 2, 8, gradient(300, 12, 3)),
    "rgba_over_white_no_dither": bytes([NO_DITHER]) + png(8, 8, 6, 8, gradient(8, 8, 4)),
    "palette_with_transparency": bytes([ALL_CONTROLS]) + png(
        4, 4, 3, 8, [bytes([0, 1, 2, 3])] * 4,
        extra=struct.pack(">I", 12) + b"PLTE" + PALETTE + struct.pack(">I", zlib.crc32(b"PLTE" + PALETTE))
        + struct.pack(">I", 2) + b"tRNS\x00\x80" + struct.pack(">I", zlib.crc32(b"tRNS\x00\x80"))),
    "grey_sixteen_bits": b"\x00" + png(2, 2, 0, 16, [b"\x00\x00\xff\xff", b"\x80\x00\x40\x00"]),
    "grey_one_bit": b"\x02" + png(16, 1, 0, 1, [b"\xa5\x0f"]),
    "truncated": b"\x00" + png(8, 8, 0, 8, gradient(8, 8, 1))[:40],
    "width_no_picture_has": b"\x06" + png(4, 4, 0, 8, gradient(4, 4, 1)),
}


# The command line: words, each ended by a zero byte.
def words(*args):
    return b"\x00".join(a.encode("latin-1") for a in args)


OPTIONS_SEEDS = {
    "receive_with_every_output": words("receive", "--own", "PA3ABC", "--peer", "PE1XYZ", "--peer-name", "Jan",
                                       "--screen", "s.png", "--pictures", "p", "--vram", "v.bin", "--trace",
                                       "t.jsonl", "--drive", "d", "t.txt"),
    "empty_value_before_a_transcript": words("receive", "--screen=", "t.txt"),
    "empty_peer_name_allowed": words("receive", "--peer-name=", "--peer", "PE1XYZ"),
    "send_with_shaping": words("send", "--width", "224", "--fit", "crop", "--rows", "100", "--max-rows", "200",
                               "--dither", "none", "-o", "out.txt", "in.png"),
    "help_and_version": words("--help"),
    "version": words("--version"),
    "unknown_option": words("receive", "--nonsense"),
    "after_the_end_of_options": words("receive", "--", "--screen=", "-"),
    "scan_lines_refused": words("receive", "--scan-lines", "351"),
}


def main():
    base = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    for target, seeds in (("pc", SEEDS), ("transcript", TRANSCRIPT_SEEDS), ("receive", RECEIVE_SEEDS),
                          ("image", IMAGE_SEEDS), ("options", OPTIONS_SEEDS)):
        directory = base / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
