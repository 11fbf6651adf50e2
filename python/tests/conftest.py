# SPDX-License-Identifier: MIT
# Rasterfiles built in code, as tests/fixtures.h builds them, and the built
# programs (RASTCONV_BIN, set by ctest) the module is compared with.
import os
import struct
import subprocess

import numpy as np
import pytest

BIN = os.environ.get("RASTCONV_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin"))
MAGIC = 0x59A66A95
FROM_CONTENT = object()  # a size word filled in from the bytes given


def make_raster(width=1, height=1, depth=8, length=FROM_CONTENT, type=1, maptype=0,
                maplength=FROM_CONTENT, map=b"", data=b"", magic=MAGIC):
    """The file: header, colormap section, image data (tests/fixtures.h's make_raster)."""
    map, data = bytes(map), bytes(data)
    words = [magic, width, height, depth, len(data) if length is FROM_CONTENT else length,
             type, maptype, len(map) if maplength is FROM_CONTENT else maplength]
    return struct.pack(">8I", *[w & 0xFFFFFFFF for w in words]) + map + data


def map256(red, green, blue):
    return bytes([red(i) & 255 for i in range(256)] + [green(i) & 255 for i in range(256)] +
                 [blue(i) & 255 for i in range(256)])


def run(program, *args, input=b""):
    return subprocess.run([os.path.join(BIN, program), *args], input=input,
                          capture_output=True, check=False)


def pnm_pixels(pnm):
    """The pixels of a raw PBM, PGM or PPM as read() gives them."""
    fields, at = [], 0
    want = 3 if pnm[:2] == b"P4" else 4
    while len(fields) < want:
        while pnm[at:at + 1].isspace():
            at += 1
        start = at
        while not pnm[at:at + 1].isspace():
            at += 1
        fields.append(pnm[start:at])
    at += 1
    width, height = int(fields[1]), int(fields[2])
    body = np.frombuffer(pnm, np.uint8, offset=at)
    if fields[0] == b"P4":
        rows = body.reshape(height, (width + 7) // 8)
        return np.unpackbits(rows, axis=1)[:, :width].astype(bool)
    if fields[0] == b"P5":
        return body.reshape(height, width)
    return body.reshape(height, width, 3)


def rastconv_result(file):
    """(pixels, None) for a file rastconv converts, (None, message) for one it refuses."""
    r = run("rastconv", "-q", input=file)
    if r.returncode == 0:
        return pnm_pixels(r.stdout), None
    err = r.stderr.decode()
    assert err.startswith("rastconv: ") and err.endswith("\n") and r.stdout == b""
    return None, err[len("rastconv: "):-1]


class Unseekable:
    """A binary stream that cannot seek, as a pipe or a socket reads."""

    def __init__(self, data, piece=7):
        self._data, self._at, self._piece = data, 0, piece

    def readinto(self, view):
        n = min(len(view), self._piece, len(self._data) - self._at)
        view[:n] = self._data[self._at:self._at + n]
        self._at += n
        return n

    def read(self, n=-1):
        raise AssertionError("readinto is used when a stream has it")

    def seekable(self):
        return False


@pytest.fixture(params=["path", "bytes", "file", "pipe"])
def as_source(request, tmp_path):
    """Hands a file's bytes to the module each way a user can."""
    import io

    def make(file):
        if request.param == "path":
            path = tmp_path / "case.ras"
            path.write_bytes(file)
            return str(path)
        if request.param == "bytes":
            return file
        if request.param == "file":
            return io.BytesIO(file)
        return Unseekable(file)

    return make
