#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A radio channel between software TNCs, without a sound card.

Each TNC writes its transmit audio (16-bit mono little-endian samples, as
fast as it likes) into a FIFO through ALSA's "file" plugin. Every 10 ms this
takes the next 10 ms of every transmitter's samples, mixes them, and sends the
mix as one UDP datagram to each other TNC's "ADEVICE udp:PORT" input on
127.0.0.1; silence when nobody transmits. Half duplex: a station that is
transmitting hears nothing, as a real transceiver.

Usage: radio_channel.py [--rate 48000] [--gain 1.0] [--fade NAME:OTHER] NAME:FIFO:PORT ...
One line per transmission on standard error: who sent, for how long.
--fade NAME:OTHER: after SIGUSR1, NAME's signal fades out (nobody hears it,
while it still hears the others) the moment OTHER ends a transmission, so that
NAME has heard all OTHER said; SIGUSR2 brings it back.
"""
import argparse
import array
import os
import signal
import socket
import sys
import time

TICK_SECONDS = 0.010


def mix(chunks, gain, samples):
    if len(chunks) == 1 and gain == 1.0:
        return chunks[0]
    total = [0] * samples
    for chunk in chunks:
        for i, value in enumerate(array.array("h", chunk)):
            total[i] += int(value * gain)
    return array.array("h", (max(-32768, min(32767, v)) for v in total)).tobytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--gain", type=float, default=1.0)
    parser.add_argument("--fade", default="")
    parser.add_argument("stations", nargs="+")
    args = parser.parse_args()
    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.append(True))
    fading, after = (args.fade.split(":") + [""])[:2] if args.fade else ("", "")
    faded = set()
    armed = []

    def back():
        armed.clear()
        faded.discard(fading)
        print(f"channel: {fading} back", file=sys.stderr, flush=True)

    signal.signal(signal.SIGUSR1, lambda *_: armed.append(True))
    signal.signal(signal.SIGUSR2, lambda *_: back())

    stations = []
    for text in args.stations:
        name, fifo, port = text.split(":")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        # Read and write: the FIFO never reaches its end when a TNC closes and reopens it.
        fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        stations.append({"name": name, "fd": fd, "port": int(port), "pending": bytearray(),
                         "sending": False, "since": 0.0})
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    samples = int(args.rate * TICK_SECONDS)
    silence = bytes(2 * samples)
    start = time.monotonic()
    tick = 0
    print(f"channel: {len(stations)} stations, {args.rate} Hz", file=sys.stderr, flush=True)
    while not stopping:
        now = time.monotonic() - start
        chunks = []
        for station in stations:
            while True:
                try:
                    data = os.read(station["fd"], 65536)
                except BlockingIOError:
                    break
                if not data:
                    break
                station["pending"] += data
            if station["pending"]:
                chunk = bytes(station["pending"][:len(silence)]).ljust(len(silence), b"\0")
                del station["pending"][:len(silence)]
                if not station["sending"]:
                    station["sending"], station["since"] = True, now
                chunks.append(chunk)
            else:
                if station["sending"]:
                    station["sending"] = False
                    print(f"channel: {now:9.3f} {station['name']} sent {now - station['since']:.3f} s",
                          file=sys.stderr, flush=True)
                    if armed and station["name"] == after:
                        armed.clear()
                        faded.add(fading)
                        print(f"channel: {now:9.3f} {fading} faded", file=sys.stderr, flush=True)
                chunks.append(None)
        for i, station in enumerate(stations):
            heard = [c for j, c in enumerate(chunks)
                     if j != i and c is not None and stations[j]["name"] not in faded]
            if station["sending"] or not heard:
                data = silence
            else:
                data = mix(heard, args.gain, samples)
            try:
                out.sendto(data, ("127.0.0.1", station["port"]))
            except OSError:
                pass  # its TNC is not listening now (restarting)
        tick += 1
        delay = start + tick * TICK_SECONDS - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    main()
