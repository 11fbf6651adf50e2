# SPDX-License-Identifier: MIT
# rastconv.read against the built rastconv: the tables of tests/rastconv_test.cpp
# (every depth and colormap, every refusal), the extremes of
# tests/hostile_test.cpp, and the memory a huge claim costs.
import io
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import rastconv
from conftest import make_raster, map256, rastconv_result, run

SWAPPED = map256(lambda i: 255 - i, lambda i: i // 2, lambda i: i)

CONVERTED = {
    "depth 1 without colormap is PBM, 0 bits white": dict(width=3, depth=1, data=[0xA0, 0]),
    "depth 1 rows walk bytes and skip padding": dict(
        width=17, height=2, depth=1, data=[0xFF, 0, 0x80, 0x7F, 0x0F, 0xF0, 0, 0xFF]),
    "depth 1 with a grey map is PGM": dict(width=3, depth=1, maptype=1,
                                           map=[0, 255, 0, 255, 0, 255], data=[0xA0, 0]),
    "depth 1 with a colour map is PPM": dict(width=2, depth=1, maptype=1,
                                             map=[255, 0, 0, 0, 0, 255], data=[0x40, 0]),
    "depth 8 without colormap is PGM of the stored bytes": dict(
        width=3, height=2, data=[0, 0x7F, 0xFF, 0xEE, 1, 2, 3, 0xEE]),
    "depth 8 with a raw map looks up the single table": dict(width=2, maptype=2, map=[10, 20, 30],
                                                             data=[2, 0]),
    "depth 8, raw map shorter than the index gives 0": dict(width=2, maptype=2, map=[10, 20, 30],
                                                            data=[3, 0xFF]),
    "depth 8 with equal tables is PGM": dict(width=2, maptype=1, map=[5, 6, 5, 6, 5, 6], data=[1, 0]),
    "depth 8 with differing tables is PPM": dict(width=2, maptype=1, map=[5, 6, 5, 7, 5, 6],
                                                 data=[1, 0]),
    "depth 8, equal-RGB map shorter than the index gives 0": dict(
        width=2, maptype=1, map=[5, 6, 5, 7, 5, 6], data=[1, 2]),
    "depth 8 with map type 7 and no map is PGM": dict(width=2, maptype=7, data=[9, 8]),
    "depth 8 with map type 1 and no map is PGM": dict(width=2, maptype=1, data=[9, 8]),
    "depth 8 with map type 0 and a map section uses the bytes": dict(
        width=2, maptype=0, map=[1, 2, 3, 4, 5, 6], data=[9, 8]),
    "depth 24 standard is blue, green, red": dict(depth=24, data=[0x10, 0x20, 0x30, 0]),
    "depth 24 RGB type is red, green, blue": dict(depth=24, type=3, data=[0x10, 0x20, 0x30, 0]),
    "depth 32 skips the first byte": dict(width=2, depth=32,
                                          data=[0x99, 0x10, 0x20, 0x30, 0x99, 1, 2, 3]),
    "depth 32 RGB type": dict(depth=32, type=3, data=[0x99, 0x10, 0x20, 0x30]),
    "byte-encoded depth 24 is blue, green, red": dict(
        width=2, depth=24, type=2, data=[0x80, 0x02, 0x10, 0x30, 0x30, 0x30]),
    "byte-encoded runs cross rows": dict(width=3, height=2, type=2,
                                         data=[0x41, 0x80, 0x04, 0x42, 0x43]),
    "depth 24 maps each channel through its own table": dict(
        depth=24, maptype=1, map=SWAPPED, data=[0x10, 0x20, 0x30, 0]),
    "depth 32 RGB type maps each channel through its own table": dict(
        depth=32, type=3, maptype=1, map=SWAPPED, data=[0x99, 0x10, 0x20, 0x30]),
    "depth 24 with a raw map and no section uses the bytes": dict(depth=24, maptype=2,
                                                                  data=[1, 2, 3, 0]),
    "depth 24 with a raw map looks up the single table": dict(depth=24, maptype=2,
                                                              map=[9, 8, 7, 6], data=[1, 2, 3, 0]),
    "depth 24 with map type 0 and 768 bytes uses the bytes": dict(depth=24, maptype=0, map=SWAPPED,
                                                                  data=[1, 2, 3, 0]),
    # Wider than the pack routines' slack, in pieces, and past one scratch block.
    "depth 8, 300 x 3 with a colour map": dict(
        width=300, height=3, maptype=1, map=SWAPPED, data=bytes(range(256)) * 4 + bytes(76)),
    "depth 1, 100000 x 2, crossing the scratch block": dict(
        width=100000, height=2, depth=1, data=bytes(range(256)) * 49 + bytes(12512 - 49 * 256 + 12500)),
}

REFUSED = {
    "width 0": dict(width=0),
    "negative height": dict(width=5, height=-1),
    "width is checked before height": dict(width=-3, height=0),
    "colormap section cut short": dict(maptype=1, maplength=6, map=[1, 2, 3]),
    "the colormap is read before the depth is examined": dict(depth=16, maptype=0, maplength=10,
                                                              map=[1, 2]),
    "unknown map type": dict(maptype=3, map=[1, 2, 3]),
    "depth 1 with a raw map": dict(depth=1, maptype=2, map=[0, 1, 2, 3, 4, 5]),
    "depth 1 with map type 5 and no map": dict(depth=1, maptype=5),
    "depth 1 with a 9-byte map": dict(depth=1, maptype=1, map=bytes(9)),
    "depth 1 with map type 0 and a section": dict(depth=1, maptype=0, map=bytes(6)),
    "depth 24 with a short equal-RGB map": dict(depth=24, maptype=1, map=bytes(765)),
    "depth 24 with map type 1 and no map": dict(depth=24, maptype=1),
    "depth 32 with map type 1 and no map": dict(depth=32, maptype=1),
    "depth 16": dict(depth=16, data=[1, 2]),
    "a tiff image passes the header checks first": dict(type=4, data=[1, 2]),
    "unknown rasterfile type": dict(type=7, data=[1, 2]),
    "image data cut short": dict(width=4, height=2, data=[1, 2, 3, 4, 5, 6, 7]),
    "byte-encoded data cut short": dict(width=4, length=9, type=2, data=[1, 2]),
    "byte-encoded length negative": dict(width=4, length=-1, type=2),
    "a row too long for the format": dict(width=0x7FFFFFFF, depth=32),
    "wrong magic number": dict(magic=0x12345678),
    # The extremes of tests/hostile_test.cpp.
    "width INT32_MIN": dict(width=-2**31),
    "depth INT32_MAX": dict(depth=2**31 - 1),
    "INT32_MAX x INT32_MAX": dict(width=2**31 - 1, height=2**31 - 1, depth=1),
    "INT32_MAX rows of 2 bytes, no data": dict(width=1, height=2**31 - 1),
    "24 GiB claimed, 2 bytes": dict(width=160000, height=160000, data=[7, 0]),
    "24 GiB byte-encoded, length INT32_MAX, 2 bytes": dict(
        width=160000, height=160000, length=2**31 - 1, type=2, data=[7, 0]),
    "equal-RGB maplength INT32_MAX, no map": dict(maptype=1, maplength=2**31 - 1),
}


@pytest.mark.parametrize("name", CONVERTED)
def test_pixels_are_rastconvs(name, as_source):
    file = make_raster(**CONVERTED[name])
    expected, message = rastconv_result(file)
    assert message is None
    got = rastconv.read(as_source(file))
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


def rastinfo_record(file, max_pixels=2**64 - 1):
    return json.loads(run("rastinfo", "--json", "--max-pixels", str(max_pixels), "-",
                          input=file).stdout)


def refusal_finding(file):
    """The id and offset of the finding rastinfo refuses the file by (its
    last: the quirks come first)."""
    record = rastinfo_record(file)
    assert record["verdict"] in ("invalid", "not-rasterfile")
    return record["findings"][-1]["id"], record["findings"][-1]["offset"]


@pytest.mark.parametrize("name", REFUSED)
def test_refusals_carry_rastconvs_message_and_rastinfos_finding(name, as_source):
    file = make_raster(**REFUSED[name])
    pixels, message = rastconv_result(file)
    assert pixels is None
    with pytest.raises(rastconv.RasterError) as raised:
        rastconv.read(as_source(file))
    assert str(raised.value) == message and isinstance(raised.value, ValueError)
    assert (raised.value.id, raised.value.offset) == refusal_finding(file)


def test_empty_input_and_sources_that_are_no_rasterfile(tmp_path):
    for source in (b"", io.BytesIO(b""), bytearray(b"P6\n1 1\n255\n\0\0\0")):
        with pytest.raises(rastconv.RasterError, match="^unable to read in rasterfile header$"):
            rastconv.read(source)
    with pytest.raises(FileNotFoundError):
        rastconv.read(tmp_path / "missing.ras")
    with pytest.raises(IsADirectoryError):
        rastconv.read(tmp_path)
    with pytest.raises(TypeError):
        rastconv.read(12)


def test_colormap_gives_indexes_and_map():
    colour = make_raster(width=3, maptype=1, map=[5, 6, 7, 50, 60, 70], data=[1, 0, 2, 0])
    indexes, cmap = rastconv.read(colour, colormap=True)
    assert indexes.dtype == np.uint8 and indexes.tolist() == [[1, 0, 2]]
    assert cmap.dtype == np.uint8 and cmap.tolist() == [[5, 7, 60], [6, 50, 70]]
    raw = make_raster(width=2, maptype=2, map=[10, 20, 30], data=[2, 0])
    indexes, cmap = rastconv.read(raw, colormap=True)
    assert indexes.tolist() == [[2, 0]] and cmap.tolist() == [[10] * 3, [20] * 3, [30] * 3]
    two = make_raster(width=3, depth=1, maptype=1, map=[0, 255, 0, 255, 0, 255], data=[0xA0, 0])
    indexes, cmap = rastconv.read(two, colormap=True)
    assert indexes.tolist() == [[1, 0, 1]] and cmap.tolist() == [[0, 0, 0], [255, 255, 255]]
    # No map to index: the pixels, and None.
    for file in (make_raster(width=2, data=[9, 8]), make_raster(depth=24, maptype=1, map=SWAPPED,
                                                                   data=[1, 2, 3, 0])):
        pixels, cmap = rastconv.read(file, colormap=True)
        assert cmap is None and np.array_equal(pixels, rastconv.read(file))


def test_a_seekable_file_object_is_left_after_the_image():
    file = make_raster(width=2, data=[9, 8])
    stream = io.BytesIO(b"xx" + file + b"tail")
    stream.seek(2)
    assert rastconv.read(stream).tolist() == [[9, 8]]
    assert stream.read() == b"tail"


def test_a_file_objects_own_exception_comes_through():
    class Failing(io.RawIOBase):
        def readinto(self, view):
            raise OSError(5, "the disk is gone")

        def readable(self):
            return True

    with pytest.raises(OSError, match="the disk is gone"):
        rastconv.read(Failing())


def test_max_pixels_refuses_before_decoding():
    # Byte-encoded, length 0: a few bytes that describe 10^10 zero pixels.
    file = make_raster(width=100000, height=100000, length=0, type=2)
    with pytest.raises(rastconv.RasterError,
                       match="^the image describes 10000000000 pixels, more than the limit of 268435456$") as raised:
        rastconv.read(file)
    # rastinfo notes the limit beside its verdict (the file is mended: length 0).
    noted = rastinfo_record(file, rastconv.DEFAULT_MAX_PIXELS)["findings"]
    assert [(raised.value.id, raised.value.offset)] == [
        (f["id"], f["offset"]) for f in noted if f["name"] == "pixel-limit"]
    assert rastconv.read(make_raster(width=3, height=2, length=0, type=2), max_pixels=6).sum() == 0
    with pytest.raises(rastconv.RasterError, match="more than the limit of 5$"):
        rastconv.read(make_raster(width=3, height=2, length=0, type=2), max_pixels=5)


PROBE = textwrap.dedent("""
    import resource, sys, time, rastconv
    file = bytes.fromhex(sys.argv[1])
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.process_time()
    try:
        rastconv.read(file if sys.argv[2] == "bytes" else open(sys.argv[3], "rb"))
    except rastconv.RasterError as error:
        print(error)
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(after.ru_maxrss - before.ru_maxrss, time.process_time() - start)
""")


@pytest.mark.parametrize("how", ["bytes", "file"])
def test_a_huge_claim_costs_neither_memory_nor_time(how, tmp_path):
    # 32 bytes claiming 100000 x 100000 at depth 24: 30 GB.
    file = make_raster(width=100000, height=100000, depth=24)
    assert len(file) == 32
    path = tmp_path / "claim.ras"
    path.write_bytes(file)
    r = subprocess.run([sys.executable, "-c", PROBE, file.hex(), how, str(path)],
                       capture_output=True, text=True, check=True, env=os.environ)
    message, usage = r.stdout.splitlines()
    assert message == "unable to read in the image from the rasterfile"
    grown_kib, seconds = usage.split()
    assert int(grown_kib) < 16 * 1024 and float(seconds) < 1.0


def test_images_larger_than_a_window_match_rastconv(tmp_path):
    # Several windows of the source and blocks of the row loop, each type.
    rng = np.random.default_rng(7)
    width, height = 1001, 301
    rows = rng.integers(0, 256, size=(height, width * 3 + 1), dtype=np.uint8)
    rows[:, -1] = 0
    for type in (1, 3):
        file = make_raster(width=width, height=height, depth=24, type=type, data=rows.tobytes())
        expected, _ = rastconv_result(file)
        assert np.array_equal(rastconv.read(file), expected)
    stored = rng.integers(0, 4, size=(height, width + 1), dtype=np.uint8).tobytes()
    encoded = run("rastwrite", "-q", "-t", "encoded",
                  input=b"P5\n%d %d\n255\n" % (width + 1, height) + stored).stdout
    expected, _ = rastconv_result(encoded)
    assert np.array_equal(rastconv.read(encoded), expected)
