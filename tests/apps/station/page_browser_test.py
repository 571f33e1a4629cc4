#!/usr/bin/python3
"""The station's page in a real browser: headless Chromium watches a picture
arrive over a TCP link, then finds it in the gallery.

Usage: page_browser_test.py QUARN SAMPLE_TRANSCRIPT [SCREENSHOT.png]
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
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 30

# A hash of the pixels the page shows for the first link's screen.
SCREEN_HASH = """
const img = document.querySelector('.link img');
if (!img || !img.complete || img.naturalWidth === 0) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 112, 224, 160).data;
let h = 0;
for (let i = 0; i < d.length; i += 4) h = (h * 31 + d[i]) >>> 0;
return h;
"""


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
                 "--disable-sync", "--window-size=1100,1400"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="quarn-chromium-"))
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


def main():
    quarn, transcript = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="quarn-page-")
    err_path = os.path.join(work, "stderr.txt")
    with open(err_path, "w") as err:
        station = subprocess.Popen(
            [quarn, "station", "--listen", "127.0.0.1:0,tnc", "--http", "127.0.0.1:0",
             "--state", os.path.join(work, "state"), "--pictures", os.path.join(work, "pictures"),
             "--own", "PA3ABC"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    driver = None
    try:
        deadline = time.time() + TIMEOUT
        http = int(wait_for_line(err_path, r"page at http://127\.0\.0\.1:(\d+)/", deadline))
        port = int(wait_for_line(err_path, r"listening on tcp 127\.0\.0\.1:(\d+)", deadline))
        driver = browser()
        driver.get("http://127.0.0.1:%d/" % http)
        WebDriverWait(driver, TIMEOUT).until(
            lambda d: d.find_element(By.ID, "connection").text == "live")

        with open(transcript, "rb") as f:
            lines = f.read().split(b"\r\n")
        link = socket.create_connection(("127.0.0.1", port))
        link.sendall(b"*** CONNECTED to PE1XYZ\r\n")
        hashes = set()
        # The rows go slowly, as over a radio link, while the page is watched.
        for i, line in enumerate(lines[:-2]):
            link.sendall(line + b"\r\n")
            time.sleep(0.02)
            if i % 20 == 10:
                time.sleep(0.4)
                h = driver.execute_script(SCREEN_HASH)
                if h is not None:
                    hashes.add(h)
        assert len(hashes) >= 3, "the live screen did not change as rows arrived: %r" % hashes
        status = driver.find_element(By.CSS_SELECTOR, ".link .status").text
        assert "rows" in status, status
        assert driver.find_element(By.CSS_SELECTOR, ".link .peer").text == "PE1XYZ"

        link.sendall(b"eop\r\n")
        acknowledgement = b""
        link.settimeout(TIMEOUT)
        while not acknowledgement.endswith(b"\r\n"):
            acknowledgement += link.recv(256)
        assert acknowledgement == b"PE1XYZ de PA3ABC Uw picture is getoond OM\r\n", acknowledgement

        # The gallery gains the picture without a reload.
        WebDriverWait(driver, TIMEOUT).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gallery li")) == 1)
        caption = driver.find_element(By.CSS_SELECTOR, "#gallery li .caption").text
        assert "PE1XYZ" in caption and "224 × 160" in caption, caption
        link.sendall(b"*** DISCONNECTED\r\n")
        link.close()
        time.sleep(0.5)
        if screenshot:
            driver.save_screenshot(screenshot)
        # The full-size view opens on a click.
        driver.find_element(By.CSS_SELECTOR, "#gallery li").click()
        WebDriverWait(driver, TIMEOUT).until(
            lambda d: d.find_element(By.ID, "viewer").is_displayed())
        print("page test: 1 passed, 0 failed")
        return 0
    except Exception as e:  # noqa: BLE001 - any failure is the test's failure
        print("page test failed: %s" % e)
        with open(err_path, encoding="utf-8", errors="replace") as f:
            print(f.read())
        print("page test: 0 passed, 1 failed")
        return 1
    finally:
        if driver is not None:
            driver.quit()
        station.send_signal(signal.SIGTERM)
        try:
            station.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            station.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
