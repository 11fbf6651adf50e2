# SPDX-License-Identifier: MIT
# rastconv.info against rastinfo --json, and rastconv.write against rastwrite.
import io
import json
import os

import numpy as np
import pytest

import rastconv
from conftest import Unseekable, make_raster, map256, run

RECORDS = {
    "valid, colour map": make_raster(width=2, maptype=1, map=[5, 6, 5, 7, 5, 6], data=[1, 0]),
    "mended: length-long": make_raster(width=3, height=2, length=100, type=2,
                                       data=[0x41, 0x80, 0x04, 0x42, 0x43]),
    "mended: row padding": make_raster(width=3, height=1, data=[1, 2, 3, 9]),
    "appended and trailing": make_raster(width=2, data=[9, 8]) * 2 + b"\x59\xa6\x6a\x95xx",
    "invalid": make_raster(depth=16, data=[1, 2]),
    "not a rasterfile": b"P5\n1 1\n255\n\0",
    "empty": b"",
    "over the batch's pixel limit": make_raster(width=200000, height=200000, length=0, type=2),
}


@pytest.mark.parametrize("name", RECORDS)
def test_record_is_rastinfos(name, tmp_path):
    file = RECORDS[name]
    path = tmp_path / "in put\xe9.ras"
    path.write_bytes(file)
    expected = json.loads(run("rastinfo", "--json", str(path)).stdout)
    assert rastconv.info(str(path)) == expected
    assert rastconv.info(path) == expected
    checked = json.loads(run("rastinfo", "--json", "-c", str(path)).stdout)
    assert rastconv.info(path, checksum=True) == checked
    # A stream that cannot seek is copied to be read again, as rastinfo copies a pipe.
    piped_checked = json.loads(run("rastinfo", "--json", "-c", "-", input=file).stdout)
    assert rastconv.info(Unseekable(file), checksum=True) == piped_checked
    # Read from memory, the record of standard input.
    piped = json.loads(run("rastinfo", "--json", "-", input=file).stdout)
    assert rastconv.info(file) == piped
    assert rastconv.info(io.BytesIO(file)) == piped


def test_unreadable_path_is_rastinfos_record(tmp_path):
    for path in (tmp_path / "missing.ras", tmp_path):
        expected = json.loads(run("rastinfo", "--json", str(path)).stdout)
        assert expected["verdict"] == "unreadable"
        assert rastconv.info(str(path)) == expected


def rastwrite(pnm, *options):
    r = run("rastwrite", "-q", *options, input=pnm)
    assert r.returncode == 0, r.stderr
    return r.stdout


def pnm_of(array):
    height, width = array.shape[:2]
    if array.dtype == bool:
        return b"P4\n%d %d\n" % (width, height) + np.packbits(array, axis=1).tobytes()
    magic = b"P5" if array.ndim == 2 else b"P6"
    return b"%s\n%d %d\n255\n" % (magic, width, height) + array.tobytes()


RNG = np.random.default_rng(25)
IMAGES = {
    "bilevel 17 x 3": RNG.integers(0, 2, (3, 17)).astype(bool),
    "bilevel 1 x 1": np.array([[True]]),
    "grey 7 x 5": RNG.integers(0, 256, (5, 7), dtype=np.uint8),
    "grey runs 9 x 4": np.repeat(RNG.integers(0, 3, (4, 3), dtype=np.uint8), 3, axis=1),
    "colour 9 x 2": RNG.integers(0, 256, (2, 9, 3), dtype=np.uint8),
    "colour of 5 colours 300 x 7": np.array([[200, 0, 9], [1, 2, 3], [0, 0, 0], [9, 250, 9],
                                             [7, 7, 8]], np.uint8)[RNG.integers(0, 5, (7, 300))],
}


@pytest.mark.parametrize("type", ["standard", "rgb", "encoded"])
@pytest.mark.parametrize("colormap", [None, True])
@pytest.mark.parametrize("name", IMAGES)
def test_write_is_rastwrites_and_reads_back(name, type, colormap):
    array = IMAGES[name]
    written = rastconv.write(None, array, type=type, colormap=colormap)
    options = ["-t", type] + (["-c"] if colormap else [])
    assert written == rastwrite(pnm_of(array), *options)
    back = rastconv.read(written)
    assert back.dtype == array.dtype and np.array_equal(back, array)


def test_write_to_a_path_and_a_file_object(tmp_path):
    array = IMAGES["colour 9 x 2"]
    path = tmp_path / "out.ras"
    path.write_bytes(b"old")
    assert rastconv.write(path, array, type="encoded") is None
    expected = rastwrite(pnm_of(array), "-t", "encoded")
    assert path.read_bytes() == expected
    assert os.listdir(tmp_path) == ["out.ras"]
    stream = io.BytesIO(b"ab")
    stream.seek(2)
    rastconv.write(stream, array, type="encoded")
    assert stream.getvalue() == b"ab" + expected


def test_indexes_and_a_map_are_written_as_rastwrite_writes_a_palette_png(tmp_path):
    # A 256-entry map, so the PNG rastconv makes of it has that very palette.
    cmap = np.frombuffer(map256(lambda i: 255 - i, lambda i: i // 2, lambda i: i * 7),
                         np.uint8).reshape(3, 256).T.copy()
    indexes = RNG.integers(0, 256, (4, 11), dtype=np.uint8)
    stored = np.zeros((4, 12), np.uint8)
    stored[:, :11] = indexes
    source = make_raster(width=11, height=4, maptype=1, map=cmap.T.tobytes(), data=stored.tobytes())
    png = run("rastconv", "-q", "-f", "png", input=source).stdout
    for type in ("standard", "encoded"):
        written = rastconv.write(None, indexes, type=type, colormap=cmap)
        assert written == rastwrite(png, "-t", type)
        back, back_map = rastconv.read(written, colormap=True)
        assert np.array_equal(back, indexes) and np.array_equal(back_map, cmap)


def test_write_refusals():
    many = np.arange(257 * 3, dtype=np.uint16).reshape(1, 257, 3).astype(np.uint8)
    many[0, :, 0] = np.arange(257) % 256
    many[0, 256, 1] = 99
    with pytest.raises(rastconv.RasterError,
                       match="^the image has more than 256 colours, too many for a colormap$"):
        rastconv.write(None, many, colormap=True)
    with pytest.raises(ValueError, match="unknown rasterfile type"):
        rastconv.write(None, IMAGES["grey 7 x 5"], type="old")
    with pytest.raises(TypeError):
        rastconv.write(None, np.zeros((2, 2), np.float32))
    with pytest.raises(ValueError):
        rastconv.write(None, np.zeros((2, 2, 4), np.uint8))
    with pytest.raises(ValueError):
        rastconv.write(None, np.zeros((2, 2), np.uint8), colormap=np.zeros((257, 3), np.uint8))
