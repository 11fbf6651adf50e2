# SPDX-License-Identifier: MIT
"""What the browser tests share: rasterfiles built from their bytes, the
check that a headless Chromium can be driven here, and starting it with
downloads going to a directory of the test's own.

A test that cannot run (no Chromium, no driver, no Selenium) says so in one
line and exits 77, which CTest and tests/check count as skipped; with
CI=true it fails instead, since CI installs all of them.
"""

import os
import struct
import sys
import time

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
MAGIC = 0x59A66A95


def skip(test, why):
    if os.environ.get("CI") == "true":
        print(f"{test}: {why}, and CI needs this test", file=sys.stderr)
        sys.exit(1)
    print(f"{test}: skipped: {why}")
    sys.exit(SKIP)


def require_browser(test):
    """Skips the test unless Selenium, Chromium and its driver are here."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip(test, "python3-selenium is not installed")
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            skip(test, f"{program} is not installed (chromium, chromium-driver)")


def raster(width, height, depth, data, type_=1, maptype=0, colormap=b"", length=None):
    """A rasterfile: the header's eight big-endian words, colormap, data."""
    if length is None:
        length = len(data)
    header = struct.pack(">8i", MAGIC, width, height, depth, length, type_, maptype,
                         len(colormap))
    return header + colormap + data


def start_browser(downloads, profile=None, extra=(), log=False):
    """Headless Chromium whose downloads land in `downloads` unasked. With
    log, the browser's console and network events are kept for get_log."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    flags = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]
    if profile:
        flags.append(f"--user-data-dir={profile}")
    for flag in flags + list(extra):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    if log:
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


def wait_for(what, condition, seconds=60):
    """condition()'s first true value, tried every 50 ms for `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
