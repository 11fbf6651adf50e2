#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The batch's review page in a real browser: a batch over good, mended and
# refused inputs (and names meant to break a page) writes the page; headless
# chromium opens it from the file system; every thumbnail decodes, every
# flagged input is there, names are shown as text, marks survive a reload,
# the exported CSV holds them, and nothing was asked of anything outside the
# review directory.
#
#   review_browser.py RASTCONV
#
# Skips (status 77) with one line when chromium, chromedriver or selenium
# are missing, unless CI=true.
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile

from browser import raster, require_browser, start_browser, wait_for

require_browser("review_browser")
from selenium.webdriver.common.by import By  # noqa: E402


def grey(width, height):
    """Depth 8 grey: a diagonal ramp; rows padded to 16 bits."""
    pad = width % 2
    return b"".join(bytes((x + y) % 256 for x in range(width)) + b"\0" * pad
                    for y in range(height))


def bilevel(width, height):
    """Depth 1: a checkerboard of 1-pixel squares, rows padded to 16 bits."""
    linebytes = 2 * ((width + 15) // 16)
    rows = []
    for y in range(height):
        bits = 0
        for x in range(width):
            bits |= ((x + y) & 1) << (linebytes * 8 - 1 - x)
        rows.append(bits.to_bytes(linebytes, "big"))
    return b"".join(rows)


def colour(width, height):
    """Depth 24, RGB type: red grows to the right, blue downwards."""
    pad = (width * 3) % 2
    return b"".join(b"".join(bytes((x * 255 // max(1, width - 1), 40, y * 255 // max(1, height - 1)))
                             for x in range(width)) + b"\0" * pad for y in range(height))


def main():
    rastconv = sys.argv[1]
    work = tempfile.mkdtemp(prefix="review_browser.")
    try:
        run(rastconv, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(rastconv, work):
    archive = os.path.join(work, "archive")
    os.makedirs(os.path.join(archive, "sub"))
    hostile = '<img src=x onerror="window.hacked=1">&amp;.ras'
    files = {
        "wide.ras": raster(300, 200, 8, grey(300, 200)),            # shrunk to 256 x 171
        "icon.ras": raster(9, 7, 1, bilevel(9, 7)),                   # kept as it is
        "sub/colour.ras": raster(40, 30, 24, colour(40, 30), type_=3),
        hostile: raster(5, 3, 8, grey(5, 3)),
        # row-padding: the filler byte after each odd row is not zero
        "mended.ras": raster(5, 3, 8, b"".join(bytes(range(5)) + b"\xff" for _ in range(3))),
        "cut.ras": raster(64, 64, 8, grey(64, 64))[:100],             # refused
        "text.ras": b"not a rasterfile at all\n",                     # refused
    }
    for name, data in files.items():
        with open(os.path.join(archive, name), "wb") as f:
            f.write(data)
    # A name that is not UTF-8 stays a refused input the page must show.
    with open(os.path.join(archive.encode(), b"bad-\xff.ras"), "wb") as f:
        f.write(b"\0" * 40)
    review = os.path.join(work, "review")
    result = subprocess.run([rastconv, "-q", "-r", "-d", os.path.join(work, "out"), "--checksum",
                             "--report", os.path.join(work, "report.json"), "--review", review,
                             "--review-sample", "100", archive],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert result.returncode == 1, result  # some inputs refused
    flagged = {"mended.ras": "mended", "cut.ras": "refused", "text.ras": "refused",
               "bad-\udcff.ras": "refused"}

    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    driver = start_browser(downloads, profile=os.path.join(work, "profile"), log=True)
    try:
        check_page(driver, review, flagged, hostile, downloads)
    finally:
        driver.quit()


# Each card as [name, thumbnail's width, height] (0, 0 without one). Names
# come through JSON.stringify: a lone surrogate (a byte that is not UTF-8)
# survives it, where WebDriver's own text transfer refuses it.
CARDS = """return JSON.stringify([...document.querySelectorAll('#cards .card')].map(c => {
    const img = c.querySelector('img');
    return [c.querySelector('.name').textContent, img ? img.naturalWidth : 0, img ? img.naturalHeight : 0];
}))"""


def cards_of_every_group(driver):
    """Each group in turn, each of its pages: (group, name, width, height) of every card."""
    seen = []
    groups = driver.find_elements(By.CSS_SELECTOR, "#groups button")
    for g in range(len(groups)):
        button = driver.find_elements(By.CSS_SELECTOR, "#groups button")[g]
        label = button.text
        button.click()
        while True:
            wait_for_records(driver)
            seen += [(label, *card) for card in json.loads(driver.execute_script(CARDS))]
            nexts = driver.find_elements(By.CSS_SELECTOR, "#pager-top .next")
            if not nexts or not nexts[0].is_enabled():
                break
            nexts[0].click()
    return seen


def wait_for_records(driver):
    """Until every card shows its record and every image has finished."""
    wait_for("the page to show its cards", lambda: driver.execute_script(
        "return document.getElementById('cards').dataset.ready === '1'"
        " && [...document.images].every(i => i.complete)"), seconds=5)


def check_page(driver, review, flagged, hostile, downloads):
    url = "file://" + os.path.abspath(os.path.join(review, "index.html"))
    driver.get_log("performance")  # the browser's own start page is not ours
    driver.get(url)
    wait_for_records(driver)
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors

    # Every input is shown once (the sample is the whole), each flagged one in
    # its group, every thumbnail decoded, and the hostile name is text.
    shown = {}
    thumbnails = []
    for label, name, width, height in cards_of_every_group(driver):
        shown[os.path.basename(name)] = label
        if label.startswith("converted") or label.startswith("mended"):
            assert width > 0 and height > 0, name  # decoded
            thumbnails.append([width, height])
        else:
            assert width == 0, name  # refused: nothing to decode
    assert len(shown) == 8, shown
    for name, outcome in flagged.items():
        assert shown.get(name, "").startswith(outcome), (name, shown)
    assert shown[hostile].startswith("converted"), shown
    assert not driver.execute_script("return window.hacked"), "a name ran as markup"
    assert not driver.find_elements(By.CSS_SELECTOR, "img[src=x]")
    # shrunk to 256 on the longer side; kept as they are
    for size in ([256, 171], [9, 7], [40, 30], [5, 3]):
        assert size in thumbnails, thumbnails

    # Marks: reject the first refused input, accept the mended one; a
    # reload keeps them; the CSV holds them.
    def mark(group, which, button):
        for b in driver.find_elements(By.CSS_SELECTOR, "#groups button"):
            if b.text.startswith(group):
                b.click()
                break
        wait_for_records(driver)
        card = driver.find_elements(By.CSS_SELECTOR, "#cards .card")[which]
        name = json.loads(driver.execute_script(CARDS))[which][0]
        card.find_element(By.CSS_SELECTOR, f"button[data-mark='{button}']").click()
        return name

    rejected = mark("refused", 0, "r")
    accepted = mark("mended", 0, "a")
    driver.get(url)
    wait_for_records(driver)
    assert "accepted 1, rejected 1" in driver.find_element(By.ID, "summary").text
    driver.find_element(By.ID, "export").click()
    path = os.path.join(downloads, "review-marks.csv")
    wait_for("the exported marks", lambda: os.path.exists(path), seconds=5)
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    marks = {json.loads(r["file_json"]): r["mark"] for r in rows}
    assert marks == {rejected: "reject", accepted: "accept"}, rows
    assert any(name.endswith("bad-\udcff.ras") for name in marks), marks

    # Nothing was asked of anything outside the review directory.
    base = "file://" + os.path.abspath(review) + "/"
    urls = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
        ".concat(performance.getEntriesByType('navigation').map(e => e.name))")
    for entry in driver.get_log("performance"):
        message = entry["message"]
        if '"Network.requestWillBeSent"' in message:
            urls.append(json.loads(message)["message"]["params"]["request"]["url"])
    assert urls, "no requests seen"
    outside = [u for u in urls if not (u.startswith(base) or u.startswith("blob:file://")
                                        or u.startswith("data:"))]
    assert not outside, outside


if __name__ == "__main__":
    main()
