#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws docs/terminal-view.png: the live view of `quarn receive` in a
100 x 40 tmux window, three quarters through examples/sample.txt at 10 lines
a second, as the terminal shows it.

The pane is captured with its colours (tmux capture-pane -e), turned into
HTML here (SGR colours and inverse video, cell by cell) and drawn by headless
Chromium in DejaVu Sans Mono, whose block and quadrant glyphs fill their
cells; ImageMagick cuts the page around the terminal. Only the lines down to
the status line are kept: below them the window is empty. The HTML is made
here rather than by aha, whose Debian version writes a broken colour for
inverse video given with 256-colour codes, as the view draws them.

Usage: scripts/terminal-view-png.py [QUARN] [OUTPUT]
QUARN defaults to build/apps/quarn, OUTPUT to docs/terminal-view.png.
Needs tmux, chromium, imagemagick and fonts-dejavu-core (scripts/setup.sh).
"""
import html
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS, LINES = 100, 40
ROWS_SHOWN = 120  # of the sample's 160
LINES_PER_SECOND = 10
FONT_PIXELS = 16
CELL_WIDTH = 0.602 * FONT_PIXELS  # DejaVu Sans Mono's advance
CELL_HEIGHT = 1.164 * FONT_PIXELS  # its ascent and descent: block glyphs meet
FOREGROUND, BACKGROUND = (0xD0, 0xD0, 0xD0), (0, 0, 0)
PAGE = "#3a3f4b"  # around the terminal, cut away

FEED = r"""
import sys, time
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
for line in lines[: int(sys.argv[2]) + 1]:
    sys.stdout.buffer.write(line + b"\r\n")
    sys.stdout.flush()
    time.sleep(1 / float(sys.argv[3]))
time.sleep(600)  # the link stays open: the view stays as it is
"""

SYSTEM = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205),
          (0, 205, 205), (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0),
          (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette(index):
    """xterm's 256 colours."""
    if index < 16:
        return SYSTEM[index]
    if index < 232:
        steps = [0, 95, 135, 175, 215, 255]
        index -= 16
        return (steps[index // 36], steps[index // 6 % 6], steps[index % 6])
    grey = 8 + 10 * (index - 232)
    return (grey, grey, grey)


class Pen:
    def __init__(self):
        self.reset()

    def reset(self):
        self.fg, self.bg, self.bold, self.inverse = None, None, False, False

    def apply(self, codes):
        codes = [int(c) if c else 0 for c in codes.split(";")] if codes else [0]
        i = 0
        while i < len(codes):
            code = codes[i]
            if code in (38, 48) and i + 1 < len(codes):
                if codes[i + 1] == 5 and i + 2 < len(codes):
                    colour, i = palette(codes[i + 2]), i + 2
                elif codes[i + 1] == 2 and i + 4 < len(codes):
                    colour, i = tuple(codes[i + 2 : i + 5]), i + 4
                else:
                    colour = None
                if code == 38:
                    self.fg = colour
                else:
                    self.bg = colour
            elif code == 0:
                self.reset()
            elif code == 1:
                self.bold = True
            elif code == 22:
                self.bold = False
            elif code == 7:
                self.inverse = True
            elif code == 27:
                self.inverse = False
            elif code == 39:
                self.fg = None
            elif code == 49:
                self.bg = None
            elif 30 <= code <= 37 or 90 <= code <= 97:
                self.fg = palette(code - 30 if code < 90 else code - 82)
            elif 40 <= code <= 47 or 100 <= code <= 107:
                self.bg = palette(code - 40 if code < 100 else code - 92)
            i += 1

    def style(self):
        fg, bg = self.fg or FOREGROUND, self.bg or BACKGROUND
        if self.inverse:
            fg, bg = bg, fg
        style = "color:#%02x%02x%02x;background:#%02x%02x%02x" % (fg + bg)
        return style + (";font-weight:bold" if self.bold else "")


def to_html(capture):
    """The pane's lines as HTML, each padded to the window's width."""
    pen = Pen()
    lines = []
    for text in capture.split("\n")[:LINES]:
        out, width = [], 0
        for piece in re.split(r"(\x1b\[[0-9;]*m)", text):
            if piece.startswith("\x1b["):
                pen.apply(piece[2:-1])
            elif piece:
                out.append('<span style="%s">%s</span>' % (pen.style(), html.escape(piece)))
                width += len(piece)
        pen.reset()
        out.append(" " * max(0, COLUMNS - width))
        lines.append("<div>%s</div>" % "".join(out))
    return lines


def page(lines):
    return """<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: %s; }
.terminal { display: inline-block; margin: 20px; padding: 10px 12px; background: #000;
            font-family: "DejaVu Sans Mono"; font-size: %dpx; line-height: %.3fpx; }
.terminal div { white-space: pre; height: %.3fpx; }
</style></head><body><div class="terminal">
%s
</div></body></html>
""" % (PAGE, FONT_PIXELS, CELL_HEIGHT, CELL_HEIGHT, "\n".join(lines))


def tmux(socket, *args):
    return subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", *args], check=True,
                          capture_output=True, text=True).stdout


def capture(quarn, work):
    socket = os.path.join(work, "tmux.sock")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(work, "drive"))
    feed = os.path.join(work, "feed.py")
    with open(feed, "w") as out:
        out.write(FEED)
    command = (
        f"env HOME={home} XDG_CONFIG_HOME={home}/.config XDG_DATA_HOME={home}/.local/share "
        f"XDG_STATE_HOME={home}/.local/state COLORTERM=truecolor "
        f"python3 {feed} {ROOT}/examples/sample.txt {ROWS_SHOWN} {LINES_PER_SECOND} | "
        f"{quarn} receive --own PA3ABC --peer PE1XYZ --peer-name Jan --drive {work}/drive "
        f"--no-save -")
    tmux(socket, "new-session", "-d", "-s", "view", "-x", str(COLUMNS), "-y", str(LINES),
         command)
    tmux(socket, "set-option", "-t", "view", "status", "off")
    try:
        wanted = f"| {ROWS_SHOWN} rows |"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if wanted in tmux(socket, "capture-pane", "-p", "-t", "view"):
                time.sleep(0.5)  # the last redraw
                return tmux(socket, "capture-pane", "-p", "-e", "-t", "view")
            time.sleep(0.05)
        sys.exit("terminal-view: the view never showed " + wanted)
    finally:
        tmux(socket, "kill-server")


def main():
    quarn = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                            os.path.join(ROOT, "build", "apps", "quarn"))
    output = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                             os.path.join(ROOT, "docs", "terminal-view.png"))
    with tempfile.TemporaryDirectory(prefix="quarn-view-") as work:
        lines = to_html(capture(quarn, work))
        # Down to the status line (the last with text), and one more.
        plain = [re.sub(r"<[^>]*>", "", line).strip() for line in lines]
        last = max(i for i, text in enumerate(plain) if text)
        lines = lines[: last + 2]
        page_path = os.path.join(work, "view.html")
        with open(page_path, "w", encoding="utf-8") as out:
            out.write(page(lines))
        shot = os.path.join(work, "shot.png")
        width = int(COLUMNS * CELL_WIDTH) + 100
        height = int(len(lines) * CELL_HEIGHT) + 100
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--force-device-scale-factor=1",
                        f"--user-data-dir={work}/chromium", f"--window-size={width},{height}",
                        f"--screenshot={shot}", "file://" + page_path],
                       check=True, capture_output=True)
        subprocess.run(["convert", shot, "-trim", "+repage", "-strip", output], check=True)
    print("terminal view written to", output)


if __name__ == "__main__":
    main()
