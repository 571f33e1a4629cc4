#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The station's page in a real browser, as an operator at a desk (1280 x 800)
and on a phone (390 x 844) meets it: headless Chromium watches pictures arrive
over TCP links, sees a link stall, connections end and move to the recent
list, finds the pictures in the gallery, outlives a restart of the station,
and is told at the top when the pictures directory cannot be written.

Usage: page_browser_test.py QUARN SAMPLE_TRANSCRIPT [SCREENSHOT_DIR]
With SCREENSHOT_DIR, the desk and phone views are saved there as PNG.
Exits 0 when every check holds, 1 otherwise.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 30
START = time.monotonic()
DESK = (1280, 800)
PHONE = (390, 844)

# What an image element shows: its natural size, its scale on the page and a
# hash of its pixels (null while it has none).
IMAGE_STATE = """
const img = arguments[0];
if (!img || !img.complete || img.naturalWidth === 0) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let h = 0, lit = 0;
for (let i = 0; i < d.length; i += 4) { h = (h * 31 + d[i]) >>> 0; if (d[i] > 0) lit++; }
const r = img.getBoundingClientRect();
return {w: img.naturalWidth, h: img.naturalHeight, hash: h, lit: lit,
        shown_w: r.width, shown_h: r.height, scale: Number(img.dataset.scale),
        pixelated: getComputedStyle(img).imageRendering === 'pixelated',
        opacity: Number(getComputedStyle(img).opacity)};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, pattern, deadline):
    while time.time() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m.group(1)
        time.sleep(0.05)
    raise AssertionError("no %r in standard error" % pattern)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--hide-scrollbars", "--force-device-scale-factor=1",
                 "--window-size=%d,%d" % DESK):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="quarn-chromium-"))
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


def viewport(driver, size):
    """Sets the page's viewport (not the window) to `size`."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": size[0], "height": size[1], "deviceScaleFactor": 1,
                            "mobile": size[0] < 600})


class Station:
    def __init__(self, quarn, work, http, tnc_port, raw_port, pictures=None):
        self.err_path = os.path.join(work, "stderr-%d.txt" % time.monotonic_ns())
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [quarn, "station", "--listen", "127.0.0.1:%d,tnc" % tnc_port,
                 "--listen", "127.0.0.1:%d" % raw_port, "--http", "127.0.0.1:%d" % http,
                 "--state", os.path.join(work, "state"),
                 "--pictures", pictures or os.path.join(work, "pictures"),
                 "--own", "PA3ABC", "--name", "PE1XYZ=Jan"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + TIMEOUT
        wait_for_line(self.err_path, r"page at http://127\.0\.0\.1:(\d+)/", deadline)
        wait_for_line(self.err_path, r"listening on tcp 127\.0\.0\.1:(%d)\n" % raw_port, deadline)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


class Sender:
    """One TCP connection to a link, as a TNC would pass a peer's lines on."""

    def __init__(self, port, call=None):
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.settimeout(TIMEOUT)
        if call:
            self.send(b"*** CONNECTED to " + call.encode())

    def send(self, line, pause=0.0):
        self.socket.sendall(line + b"\r\n")
        if pause:
            time.sleep(pause)

    def acknowledgement(self):
        text = b""
        while not text.endswith(b"\r\n"):
            text += self.socket.recv(256)
        return text

    def close(self):
        self.socket.close()


def until(driver, what, condition):
    try:
        # Cards are redrawn and moved as events come: an element may go stale.
        return WebDriverWait(driver, TIMEOUT, poll_frequency=0.1,
                             ignored_exceptions=[StaleElementReferenceException]).until(condition)
    except Exception as e:
        raise AssertionError("waited in vain for " + what) from e


def card(driver, where, index=0):
    cards = driver.find_elements(By.CSS_SELECTOR, where + " .link")
    return cards[index] if len(cards) > index else None


def card_image(driver, element):
    return driver.execute_script(IMAGE_STATE, element.find_element(By.CSS_SELECTOR, "img.area"))


def no_horizontal_scroll(driver):
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


class Checks:
    def __init__(self):
        self.passed = []

    def ok(self, name):
        self.passed.append(name)
        print("ok (%.0f s): %s" % (time.monotonic() - START, name))


def live_card(driver, checks, lines, port):
    peer = Sender(port, "PE1XYZ")
    until(driver, "the live card", lambda d: card(d, "#links") is not None)
    hashes, shapes = set(), set()
    # The rows go slowly, as over a radio link, while the page is watched.
    for i, line in enumerate(lines[:100]):
        peer.send(line, 0.02)
        if i % 20 == 10:
            time.sleep(0.4)
            state = card_image(driver, card(driver, "#links"))
            if state is not None:
                hashes.add(state["hash"])
                shapes.add((state["w"], state["scale"], state["shown_w"], state["pixelated"]))
                assert state["scale"] == int(state["scale"]) and state["scale"] >= 1, state
                assert state["shown_w"] == state["w"] * state["scale"], state
                assert state["pixelated"] == (state["scale"] > 1), state
                assert state["h"] <= 100, state
    assert len(hashes) >= 3, "the live picture did not change as rows arrived: %r" % hashes
    assert len(shapes) == 1 and next(iter(shapes))[0] == 224, shapes
    live = card(driver, "#links")
    assert live.get_attribute("data-state") == "receiving", live.text
    assert "PE1XYZ Jan" in live.find_element(By.CSS_SELECTOR, ".peer").text, live.text
    assert "lines/s" in live.text, live.text
    checks.ok("a live card shows the picture area at a whole-number scale while rows arrive")

    # A quiet link: stalled, and how long since the last row.
    until(driver, "stalled", lambda d: card(d, "#links").get_attribute("data-state") == "stalled")
    assert re.search(r"last row 1\d s ago", card(driver, "#links").text), card(driver, "#links").text
    checks.ok("stalled appears after a quiet link")
    for line in lines[100:]:
        peer.send(line)
    ack = peer.acknowledgement()
    assert ack == b"PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n", ack
    until(driver, "the gallery's picture",
          lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gallery li")) == 1)
    caption = driver.find_element(By.CSS_SELECTOR, "#gallery li .caption").text
    assert "PE1XYZ" in caption and "224 × 160" in caption, caption
    until(driver, "saved", lambda d: card(d, "#links").get_attribute("data-state") == "saved")
    peer.send(b"*** DISCONNECTED")
    peer.close()
    until(driver, "the ended card in the recent list", lambda d: card(d, "#recent") is not None)


def ended_card(driver, checks, url):
    # A page opened after the end fetches the picture only now.
    driver.get(url)
    until(driver, "the recent card", lambda d: card(d, "#recent") is not None)
    state = until(driver, "the ended card's picture", lambda d: card_image(d, card(d, "#recent")))
    assert state["w"] == 224 and state["h"] == 160 and state["lit"] > 1000, state
    assert state["opacity"] == 1, state
    words = card(driver, "#recent").find_element(By.CSS_SELECTOR, ".state-line").text
    assert words == "ended · picture saved", words
    assert driver.find_elements(By.CSS_SELECTOR, "#links .link") == []
    checks.ok("an ended connection's card shows the received picture, fetched after it ended")


def unfinished_and_two_senders(driver, checks, lines, tnc_port, raw_port):
    dropped = Sender(tnc_port, "PE2ABC")
    for line in lines[:31]:
        dropped.send(line)
    until(driver, "30 rows", lambda d: "30 rows" in (card(d, "#links").text if card(d, "#links") else ""))
    dropped.socket.shutdown(socket.SHUT_RDWR)
    dropped.close()
    until(driver, "the unfinished card",
          lambda d: card(d, "#recent").get_attribute("data-state") == "unfinished")
    words = card(driver, "#recent").find_element(By.CSS_SELECTOR, ".state-line").text
    assert words == ("link dropped inside a picture · unfinished, 30 rows kept for the peer's "
                     "next connection"), words
    checks.ok("a dropped connection inside a picture is told from a normal end, rows kept")

    # Two senders on a link without TNC mode share --peer; their addresses differ.
    first, second = Sender(raw_port), Sender(raw_port)
    first.send(lines[0])
    second.send(lines[0])
    until(driver, "two live cards", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#links .link")) == 2)
    titles = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#links .link .peer")]
    assert len(set(titles)) == 2 and all(t.startswith("127.0.0.1:") for t in titles), titles
    checks.ok("two senders without a call sign of their own are told apart")
    first.close()
    second.close()


def ten_connections(driver, checks, lines, port, shots):
    # Eight more short ones, then one that stays: ten connections in all.
    for n in range(8):
        peer = Sender(port, "PE%dQRS" % (n + 3))
        for line in lines[:21] + [b"eop"]:
            peer.send(line)
        peer.acknowledgement()
        peer.send(b"*** DISCONNECTED")
        peer.close()
    live = Sender(port, "PE1XYZ")
    for line in lines[:60]:
        live.send(line, 0.005)
    until(driver, "eight recent cards and a live one",
          lambda d: len(d.find_elements(By.CSS_SELECTOR, "#recent .link")) == 8
          and card(d, "#links") is not None and "59 rows" in card(d, "#links").text)
    until(driver, "the live picture", lambda d: card_image(d, card(d, "#links")))
    time.sleep(0.5)
    bottom = driver.execute_script(
        "return document.getElementById('recent-section').getBoundingClientRect().bottom")
    live_top = card(driver, "#links").rect["y"]
    recent_top = card(driver, "#recent").rect["y"]
    assert bottom <= DESK[1], "the recent list ends at %s px" % bottom
    assert live_top < recent_top
    assert no_horizontal_scroll(driver)
    if shots:
        driver.save_screenshot(os.path.join(shots, "station-page-desk.png"))
    checks.ok("ten connections fit on one desk screen, the live one on top of the recent list")
    return live


def phone(driver, checks, shots):
    viewport(driver, PHONE)
    driver.refresh()
    until(driver, "the live card", lambda d: card(d, "#links") is not None)
    state = until(driver, "the live picture", lambda d: card_image(d, card(d, "#links")))
    assert state["w"] == 224 and state["scale"] == 1, state
    assert no_horizontal_scroll(driver), "the phone's page scrolls sideways"
    thumbs = driver.find_elements(By.CSS_SELECTOR, "#gallery li img")
    assert thumbs, "no gallery"
    thumb = until(driver, "a thumbnail", lambda d: driver.execute_script(IMAGE_STATE, thumbs[0]))
    assert thumb["scale"] == 0.5 and thumb["shown_w"] == 112 and not thumb["pixelated"], thumb
    assert thumb["opacity"] == 1, thumb
    if shots:
        driver.save_screenshot(os.path.join(shots, "station-page-phone.png"))
    # The full-size view: whole-number scale, inside the screen.
    driver.execute_script("arguments[0].scrollIntoView()", thumbs[0])
    thumbs[0].click()
    until(driver, "the viewer", lambda d: d.find_element(By.ID, "viewer").is_displayed())
    full = until(driver, "the full picture",
                 lambda d: driver.execute_script(IMAGE_STATE, d.find_element(By.ID, "viewer-image")))
    assert full["scale"] == int(full["scale"]) and full["shown_w"] <= PHONE[0], full
    caption = driver.find_element(By.ID, "viewer-caption").text
    assert re.search(r"PE\w+ · \d{4}-\d\d-\d\dT.* · \d+ × \d+ · ", caption), caption
    assert no_horizontal_scroll(driver)
    driver.find_element(By.ID, "viewer-close").click()
    checks.ok("at 390 × 844 the live picture, the gallery and its viewer are usable")
    viewport(driver, DESK)


def restart(driver, checks, station, start_station, lines, port):
    station.stop()
    until(driver, "the page noticing", lambda d: d.find_element(By.ID, "connection").text != "live")
    station = start_station()
    until(driver, "the page back", lambda d: d.find_element(By.ID, "connection").text == "live")
    until(driver, "the old cards gone", lambda d: d.find_elements(By.CSS_SELECTOR, ".link") == [])
    peer = Sender(port, "PE9NEW")
    for line in lines[:20]:
        peer.send(line)
    until(driver, "the new connection's card", lambda d: card(d, "#links") is not None
          and "19 rows" in card(d, "#links").text)
    titles = driver.execute_script(
        "return [...document.querySelectorAll('.link .peer')].map((e) => e.textContent)")
    assert titles == ["PE9NEW"], titles
    peer.close()
    checks.ok("a restart of the station with the page open leaves no stale card")
    return station


def warnings(driver, checks, station, start_station):
    """A pictures directory the station cannot write is said at the top."""
    assert not driver.find_element(By.ID, "warnings").is_displayed()
    # As root only a file system that refuses every new file is unwritable: sysfs.
    if not os.path.isdir("/sys/kernel"):
        print("skipped: no /sys/kernel for a directory that cannot be written")
        return station
    station.stop()
    station = start_station("/sys/kernel")
    until(driver, "the warning", lambda d: d.find_element(By.ID, "warnings").is_displayed())
    text = driver.find_element(By.ID, "warnings").text
    assert "the pictures directory /sys/kernel cannot be written" in text, text
    assert no_horizontal_scroll(driver)
    checks.ok("a pictures directory that cannot be written is warned of at the top of the page")
    return station


def main():
    quarn, transcript = sys.argv[1], sys.argv[2]
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    with open(transcript, "rb") as f:
        lines = f.read().split(b"\r\n")[:-1]
    assert lines[-1] == b"eop", lines[-1]
    lines = lines[:-1]
    work = tempfile.mkdtemp(prefix="quarn-page-")
    http, tnc_port, raw_port = free_port(), free_port(), free_port()

    def start_station(pictures=None):
        return Station(quarn, work, http, tnc_port, raw_port, pictures)

    station = start_station()
    driver = None
    checks = Checks()
    try:
        driver = browser()
        viewport(driver, DESK)
        url = "http://127.0.0.1:%d/" % http
        driver.get(url)
        until(driver, "live", lambda d: d.find_element(By.ID, "connection").text == "live")
        live_card(driver, checks, lines + [b"eop"], tnc_port)
        ended_card(driver, checks, url)
        unfinished_and_two_senders(driver, checks, lines, tnc_port, raw_port)
        live = ten_connections(driver, checks, lines, tnc_port, shots)
        phone(driver, checks, shots)
        live.close()
        station = restart(driver, checks, station, start_station, lines, tnc_port)
        station = warnings(driver, checks, station, start_station)
        print("page test: %d passed, 0 failed" % len(checks.passed))
        return 0
    except Exception as e:  # noqa: BLE001 - any failure is the test's failure
        print("page test failed: %r" % e)
        print(station.log())
        print("page test: %d passed, 1 failed" % len(checks.passed))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        station.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
