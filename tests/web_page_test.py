#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The web page (web/) in a real headless Chromium, against the programs.

Every rasterfile of a table (each depth, colormap and type, byte-encoded
data, a mended file, hostile files) is chosen in the page opened from
file://; for each one the canvas pixels, the downloaded PNM bytes and the
downloaded PNG's pixels must equal rastconv's output, the record shown must
be rastinfo --json's, and a file rastconv refuses must show rastconv's
message. No request may leave the page's own files. The page is then served
over HTTP and opened once more, and the time to read and draw a 6000 x 4000
24-bit image (72 MB) is reported, not asserted.

    web_page_test.py --dist build-web/dist --bin build/bin

Exits 77 (skipped) with one line when Chromium, its driver or Selenium is
missing, unless CI=true.
"""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

from browser import raster, require_browser, skip, start_browser, wait_for

TEST = "web page test"


def rows(linebytes, *row_bytes):
    """Stored rows padded to linebytes with zero filler."""
    return b"".join(r + bytes(linebytes - len(r)) for r in row_bytes)


def linebytes(width, depth):
    return (width * depth + 15) // 16 * 2


def pattern(n, seed):
    return bytes((i * 37 + seed * 11 + (i >> 3)) & 0xFF for i in range(n))


TOO_LARGE = "too large"  # converts, but not in the page's memory


def fixtures():
    """(file name, bytes, converts) for each case."""
    cases = []

    def add(name, data, converts=True):
        cases.append((name, data, converts))

    lb = linebytes(13, 1)
    add("bilevel-13x5.ras", raster(13, 5, 1, rows(lb, *[pattern(2, y) for y in range(5)])))
    add("icon-48x48.ras", raster(48, 48, 1, pattern(48 * 6, 3)))
    add("bilevel-two-colours.ras",
        raster(9, 3, 1, rows(2, *[pattern(2, y) for y in range(3)]), maptype=1,
               colormap=bytes([255, 10, 0, 200, 255, 40])))
    add("bilevel-two-greys.ras",
        raster(9, 3, 1, rows(2, *[pattern(2, y) for y in range(3)]), maptype=1,
               colormap=bytes([30, 220, 30, 220, 30, 220])))
    add("grey-7x3.ras", raster(7, 3, 8, rows(8, *[pattern(7, y) for y in range(3)])))
    grey_map = bytes(range(0, 256)) * 3
    add("grey-map.ras", raster(6, 4, 8, pattern(24, 5), maptype=1, colormap=grey_map))
    # Five entries: indexes past them show black.
    short_map = bytes([255, 0, 0, 10, 99]) + bytes([0, 255, 0, 20, 99]) + bytes([0, 0, 255, 30, 99])
    add("colour-map-short.ras",
        raster(5, 4, 8, rows(6, *[bytes([(x + y) % 9 for x in range(5)]) for y in range(4)]),
               maptype=1, colormap=short_map))
    full_map = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes((i * 7) & 255 for i in range(256))
    add("colour-map-full.ras", raster(16, 16, 8, pattern(256, 9), maptype=1, colormap=full_map))
    add("bgr-24.ras", raster(5, 3, 24, rows(16, *[pattern(15, y) for y in range(3)])))
    add("xbgr-32.ras", raster(4, 3, 32, pattern(48, 2)))
    add("rgb-24.ras", raster(3, 2, 24, rows(10, *[pattern(9, y) for y in range(2)]), type_=3))
    add("rgb-32.ras", raster(3, 2, 32, pattern(24, 4), type_=3))
    add("raw-map-24.ras", raster(2, 2, 24, pattern(12, 6), maptype=2, colormap=bytes(range(255, -1, -1)) * 3))
    # 80 n c is n + 1 copies of c; 80 00 is one 0x80.
    encoded = bytes([0x80, 9, 0x11, 0x80, 0x00, 5, 6, 7, 0x80, 3, 0xFE, 1, 2, 3, 0x80, 5, 0x80])
    add("encoded-grey.ras", raster(7, 3, 8, encoded, type_=2))
    add("encoded-24.ras", raster(2, 2, 24, bytes([0x80, 11, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]), type_=2))
    add("encoded-map.ras", raster(5, 4, 8, bytes([0x80, 23, 2]), type_=2, maptype=1, colormap=short_map))
    # Filler bytes not zero: mended, converted.
    add("filler-set.ras", raster(3, 2, 8, bytes([1, 2, 3, 0xEE, 4, 5, 6, 0xEE])))
    add("<img src=x onerror=alert(1)> & name.ras", raster(2, 2, 8, bytes([0, 255, 0, 0, 255, 0, 0, 0])))
    # Hostile, or not rasterfiles at all: rastconv's refusal is shown.
    add("empty.ras", b"", False)
    add("text.ras", b"hello, this is not an image\n", False)
    add("depth-16.ras", raster(2, 2, 16, bytes(8)), False)
    add("cut-short.ras", raster(100, 100, 24, bytes(50)), False)
    add("tiff-type.ras", raster(2, 2, 8, bytes(8), type_=4), False)
    add("huge-claim.ras", raster(2147483647, 2147483647, 32, bytes(2)), False)
    add("map-claims-more.ras", raster(2, 2, 8, bytes(8), maptype=1)[:28] + struct.pack(">i", 1200000000) + bytes(9), False)
    add("negative-width.ras", raster(-5, 2, 8, bytes(8)), False)
    add("encoded-negative-length.ras", raster(2, 2, 8, bytes(4), type_=2, length=-1), False)
    # rastconv converts it, a row at a time; the page, which holds the whole
    # picture, refuses it before obtaining any memory for it.
    add("encoded-zero-huge.ras", raster(20000, 20000, 32, b"", type_=2, length=0), TOO_LARGE)
    return cases


# ---- What the programs give --------------------------------------------------

def run(argv):
    return subprocess.run(argv, capture_output=True, timeout=120)


def pnm_rgb(pnm):
    """(width, height, RGB bytes) of a raw PBM, PGM or PPM."""
    fields, at = [], 2
    magic = pnm[:2]
    want = 2 if magic == b"P4" else 3
    while len(fields) < want:
        while pnm[at:at + 1].isspace():
            at += 1
        end = at
        while not pnm[end:end + 1].isspace():
            end += 1
        fields.append(int(pnm[at:end]))
        at = end
    at += 1
    width, height = fields[0], fields[1]
    body = pnm[at:]
    if magic == b"P6":
        return width, height, bytes(body[:3 * width * height])
    if magic == b"P5":
        return width, height, bytes(v for v in body[:width * height] for _ in range(3))
    row = (width + 7) // 8
    out = bytearray()
    for y in range(height):
        for x in range(width):
            black = body[y * row + x // 8] >> (7 - x % 8) & 1
            out += b"\0\0\0" if black else b"\xff\xff\xff"
    return width, height, bytes(out)


def png_rgb(png):
    """(width, height, RGB bytes) of a PNG of the kinds rastconv writes:
    grey, RGB or palette, 1 to 8 bits, not interlaced, any filter."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, palette = 8, b"", b""
    while at < len(png):
        n, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + n]
        assert zlib.crc32(png[at + 4:at + 8 + n]) == struct.unpack(">I", png[at + 8 + n:at + 12 + n])[0]
        if kind == b"IHDR":
            width, height, bits, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert interlace == 0
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    channels = 3 if colour == 2 else 1
    bpp = max(1, channels * bits // 8)
    stride = (width * channels * bits + 7) // 8
    prev = bytearray(stride)
    out = bytearray()
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if filt == 1:
                line[i] = (line[i] + a) & 255
            elif filt == 2:
                line[i] = (line[i] + b) & 255
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if colour == 2:
            out += line[:3 * width]
            continue
        for x in range(width):
            bit = x * bits
            v = line[bit // 8] >> (8 - bits - bit % 8) & ((1 << bits) - 1)
            out += palette[3 * v:3 * v + 3] if colour == 3 else bytes([v * 255 // ((1 << bits) - 1)]) * 3
    return width, height, bytes(out)


# ---- The page ----------------------------------------------------------------

def choose(driver, paths):
    driver.find_element("id", "files").send_keys("\n".join(paths))


def cards_settled(driver, count):
    states = driver.execute_script(
        "return [...document.querySelectorAll('.card')].map(c => c.dataset.state)")
    return states if len(states) == count and "reading" not in states else None


CANVAS_PIXELS = """
const c = document.querySelectorAll('.card canvas')[arguments[0]];
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let s = '';
for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
return [c.width, c.height, btoa(s)];
"""

CANVAS_DIGEST = """
const done = arguments[arguments.length - 1];
const c = document.querySelectorAll('.card canvas')[arguments[0]];
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
crypto.subtle.digest('SHA-256', d).then(h => done([...new Uint8Array(h)].map(b => b.toString(16).padStart(2, '0')).join('')));
"""

SETTLED = """
const want = arguments[0], done = arguments[arguments.length - 1];
(function poll() {
  const cards = document.querySelectorAll('.card');
  if (cards.length === want && cards[cards.length - 1].dataset.state !== 'reading')
    done(cards[cards.length - 1].dataset.state);
  else
    setTimeout(poll, 20);
})();
"""

RESOURCES = "return performance.getEntriesByType('resource').map(e => e.name)"


def download(driver, downloads, index, fmt, expected_name):
    for name in os.listdir(downloads):
        os.unlink(os.path.join(downloads, name))
    # A click as a person makes it: the browser lets a page start a download
    # after a user's gesture, and holds back a run of downloads a script
    # starts by itself.
    button = driver.execute_script(
        "return document.querySelectorAll('.card')[arguments[0]].querySelector(`.get[data-format='${arguments[1]}']`)",
        index, fmt)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
    button.click()
    def done():
        names = os.listdir(downloads)
        return names if len(names) == 1 and not names[0].endswith(".crdownload") else None
    # The browser replaces characters it does not allow in file names.
    name = wait_for(f"download of {expected_name}", done, seconds=20)[0]
    if name != expected_name and name.isprintable() and "<" not in expected_name:
        raise AssertionError(f"downloaded as {name}, not {expected_name}")
    with open(os.path.join(downloads, name), "rb") as f:
        return f.read()


def rgba_to_rgb(rgba):
    assert all(a == 255 for a in rgba[3::4]), "canvas pixels not opaque"
    out = bytearray(len(rgba) // 4 * 3)
    out[0::3], out[1::3], out[2::3] = rgba[0::4], rgba[1::4], rgba[2::4]
    return bytes(out)


def check_table(driver, downloads, workdir, binary_dir, failures):
    cases = fixtures()
    paths = []
    for name, data, _ in cases:
        path = os.path.join(workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    choose(driver, paths)
    states = wait_for("every file read", lambda: cards_settled(driver, len(cases)))
    for index, ((name, data, converts), path) in enumerate(zip(cases, paths)):
        def fail(what):
            failures.append(f"{name}: {what}")
        card = f"document.querySelectorAll('.card')[{index}]"
        shown_name = driver.execute_script(f"return {card}.querySelector('.name').textContent")
        markup = driver.execute_script(f"return {card}.querySelectorAll('.name *').length")
        if shown_name != name or markup:
            fail(f"name shown as {shown_name!r}")
        info = run([os.path.join(binary_dir, "rastinfo"), "--json", path])
        expected = json.loads(info.stdout)
        expected["file"] = name
        record = driver.execute_script(f"return {card}.querySelector('.json').textContent")
        if json.loads(record) != expected:
            fail(f"record {record} is not rastinfo's {json.dumps(expected)}")
        if converts == TOO_LARGE:
            refusal = driver.execute_script(f"return {card}.querySelector('.refusal').textContent")
            if states[index] != "refused" or not refusal.startswith("rastconv: out of memory"):
                fail(f"shows {states[index]} {refusal!r}, not that it is too large")
            continue
        conversion = run([os.path.join(binary_dir, "rastconv"), path])
        if conversion.returncode != 0:
            message = conversion.stderr.decode().strip()
            refusal = driver.execute_script(f"return {card}.querySelector('.refusal').textContent")
            if converts or states[index] != "refused" or refusal != message:
                fail(f"shows {states[index]} {refusal!r}, rastconv says {message!r}")
            continue
        if not converts or states[index] != "shown":
            fail(f"state {states[index]}, rastconv converts it")
            continue
        pnm = conversion.stdout
        width, height, rgb = pnm_rgb(pnm)
        cw, ch, pixels = driver.execute_script(CANVAS_PIXELS, index)
        if (cw, ch) != (width, height) or rgba_to_rgb(base64.b64decode(pixels)) != rgb:
            fail("canvas pixels differ from rastconv's")
        stem = name[:-4]
        kind = {b"P4": "pbm", b"P5": "pgm", b"P6": "ppm"}[pnm[:2]]
        if download(driver, downloads, index, "pnm", f"{stem}.{kind}") != pnm:
            fail("downloaded PNM differs from rastconv's")
        png = download(driver, downloads, index, "png", f"{stem}.png")
        theirs = run([os.path.join(binary_dir, "rastconv"), "-q", "-f", "png", path]).stdout
        if png_rgb(png) != png_rgb(theirs) or png_rgb(png) != (width, height, rgb):
            fail("downloaded PNG's pixels differ from rastconv -f png's")
    shown = sum(1 for s in states if s == "shown")
    print(f"  {len(cases)} files: {shown} shown, {len(cases) - shown} refused")


def check_resources(driver, prefix, failures):
    names = driver.execute_script(RESOURCES)
    outside = [n for n in names if not (n.startswith(prefix) or n.startswith("blob:") or n.startswith("data:"))]
    if outside:
        failures.append(f"requests outside the page's files: {outside}")


def browser_cpu_seconds(driver):
    """User and system time of the browser's processes so far (Linux /proc),
    or None: a figure that load from other work does not inflate much."""
    try:
        parents, times = {}, {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry)] = int(fields[1])
            times[int(entry)] = int(fields[11]) + int(fields[12])
        root = driver.service.process.pid
        def below(pid):
            while pid > 1:
                if pid == root:
                    return True
                pid = parents.get(pid, 0)
            return False
        return sum(t for pid, t in times.items() if below(pid)) / os.sysconf("SC_CLK_TCK")
    except (AttributeError, OSError, ValueError):
        return None


def check_large(driver, workdir, binary_dir, failures):
    width, height = 6000, 4000
    path = os.path.join(workdir, "large-24.ras")
    with open(path, "wb") as f:
        data = os.urandom(1 << 16) * ((width * height * 3 >> 16) + 1)
        f.write(raster(width, height, 24, data[:width * height * 3]))
    count = driver.execute_script("return document.querySelectorAll('.card').length")
    cpu_before = browser_cpu_seconds(driver)
    choose(driver, [path])
    # Waited for inside the page, so that no polling from here adds to the time.
    driver.set_script_timeout(300)
    state = driver.execute_async_script(SETTLED, count + 1)
    cpu_after = browser_cpu_seconds(driver)
    if state != "shown":
        refusal = driver.execute_script(
            "return [...document.querySelectorAll('.card')].pop().querySelector('.refusal').textContent")
        failures.append(f"large-24.ras: not shown: {refusal}")
        return
    ms, worker_ms = driver.execute_script(
        "const c = [...document.querySelectorAll('.card')].pop(); return [c.dataset.ms, c.dataset.workerMs]")
    rgb = run([os.path.join(binary_dir, "rastconv"), "-q", path]).stdout
    rgb = rgb[len(f"P6\n{width} {height}\n255\n"):]
    rgba = bytearray(width * height * 4)
    rgba[0::4], rgba[1::4], rgba[2::4] = rgb[0::3], rgb[1::3], rgb[2::3]
    rgba[3::4] = b"\xff" * (width * height)
    if driver.execute_async_script(CANVAS_DIGEST, count) != hashlib.sha256(rgba).hexdigest():
        failures.append("large-24.ras: canvas pixels differ from rastconv's")
    cpu = (f", {cpu_after - cpu_before:.2f} s of CPU time in the browser's processes"
           if cpu_before is not None and cpu_after is not None else "")
    print(f"  6000 x 4000 24-bit (72 MB): read, decoded and drawn in {ms} ms "
          f"({worker_ms} ms of it in the worker{cpu}); headless Chromium, load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", required=True, help="the built page (web/build.sh)")
    parser.add_argument("--bin", required=True, help="the directory of rastconv and rastinfo")
    parser.add_argument("--no-large", action="store_true", help="leave out the 72 MB image")
    args = parser.parse_args()
    require_browser(TEST)
    page = os.path.abspath(os.path.join(args.dist, "index.html"))
    if not os.path.exists(page):
        skip(TEST, f"{page} is not built (web/build.sh)")
    failures = []
    workdir = tempfile.mkdtemp(prefix="rastweb.")
    downloads = os.path.join(workdir, "downloads")
    os.mkdir(downloads)
    driver = start_browser(downloads, extra=["--window-size=1200,900"])
    driver.set_script_timeout(120)
    try:
        print("== the page from file://")
        driver.get("file://" + page)
        check_table(driver, downloads, workdir, args.bin, failures)
        if not args.no_large:
            check_large(driver, workdir, args.bin, failures)
        check_resources(driver, "file://", failures)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        if errors:
            failures.append(f"console errors: {errors}")

        print("== the page from a static web server")
        handler = functools.partial(QuietHandler, directory=os.path.abspath(args.dist))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        origin = f"http://127.0.0.1:{server.server_address[1]}/"
        try:
            driver.get(origin + "index.html")
            path = os.path.join(workdir, "served.ras")
            with open(path, "wb") as f:
                f.write(raster(3, 2, 24, pattern(20, 1)))
            choose(driver, [path])
            if wait_for("the served page", lambda: cards_settled(driver, 1)) != ["shown"]:
                failures.append("served page: the file is not shown")
            check_resources(driver, origin, failures)
            driver.execute_script("document.querySelector('.card .remove').click()")
            if driver.execute_script("return document.querySelectorAll('.card').length") != 0:
                failures.append("served page: Remove leaves the file's card")
        finally:
            server.shutdown()
    finally:
        driver.quit()
        shutil.rmtree(workdir, ignore_errors=True)
    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print("== the web page shows and converts every file as the programs do")


if __name__ == "__main__":
    main()
