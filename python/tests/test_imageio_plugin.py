# SPDX-License-Identifier: MIT
# The imageio v3 plugin, driven as imageio.v3 drives a plugin class: it
# builds a Request (the file, opened for reading or writing, and its mode)
# and calls the plugin's methods. Debian's imageio predates the v3 API, so
# this stands in for the Request with the three members the plugin uses:
# get_file(), get_local_filename() and mode (with io_mode "r" or "w").
import io

import numpy as np
import pytest

import rastconv
from conftest import make_raster
from rastconv.imageio_plugin import InitializationError, RasterPlugin


class Mode(str):
    @property
    def io_mode(self):
        return self[0]


class FakeRequest:
    def __init__(self, path, mode):
        self._path, self.mode, self._file = path, Mode(mode), None

    def get_file(self):
        if self._file is None:
            self._file = open(self._path, "rb" if self.mode.io_mode == "r" else "wb")
        return self._file

    def get_local_filename(self):
        return str(self._path)

    def finish(self):
        if self._file is not None:
            self._file.close()


def test_read_iter_metadata_properties(tmp_path):
    path = tmp_path / "in.ras"
    path.write_bytes(make_raster(width=2, height=3, depth=24, data=bytes(range(18))))
    request = FakeRequest(path, "ri")
    with RasterPlugin(request) as plugin:
        pixels = plugin.read(index=0)
        assert np.array_equal(pixels, rastconv.read(path))
        assert np.array_equal(plugin.read(), pixels)
        assert np.array_equal(plugin.read(index=...), pixels[np.newaxis])
        assert [p.shape for p in plugin.iter()] == [(3, 2, 3)]
        props = plugin.properties()
        assert (props.shape, props.dtype, props.is_batch) == ((3, 2, 3), np.uint8, False)
        batch = plugin.properties(index=...)
        assert (batch.shape, batch.n_images, batch.is_batch) == ((1, 3, 2, 3), 1, True)
        assert plugin.metadata()["verdict"] == "valid"
        with pytest.raises(IndexError):
            plugin.read(index=1)
    request.finish()

    bilevel = tmp_path / "bits.ras"
    bilevel.write_bytes(make_raster(width=3, depth=1, data=[0xA0, 0]))
    request = FakeRequest(bilevel, "ri")
    plugin = RasterPlugin(request)
    assert plugin.properties().dtype == np.dtype(bool)
    assert plugin.read().tolist() == [[True, False, True]]
    request.finish()


def test_write_through_the_request(tmp_path):
    pixels = np.arange(15, dtype=np.uint8).reshape(3, 5)
    request = FakeRequest(tmp_path / "out.ras", "wi")
    RasterPlugin(request).write(pixels, type="encoded")
    request.finish()
    assert (tmp_path / "out.ras").read_bytes() == rastconv.write(None, pixels, type="encoded")
    request = FakeRequest(tmp_path / "batch.ras", "wi")
    RasterPlugin(request).write(pixels[np.newaxis], is_batch=True)
    request.finish()
    assert np.array_equal(rastconv.read(tmp_path / "batch.ras"), pixels)


def test_other_files_are_declined_and_refusals_raise(tmp_path):
    other = tmp_path / "x.png"
    other.write_bytes(b"\x89PNG\r\n\x1a\n")
    request = FakeRequest(other, "ri")
    with pytest.raises(InitializationError):
        RasterPlugin(request)
    request.finish()
    bad = tmp_path / "bad.ras"
    bad.write_bytes(make_raster(depth=16, data=[1, 2]))
    request = FakeRequest(bad, "ri")
    plugin = RasterPlugin(request)
    found = []
    for call in (plugin.read, plugin.properties):
        with pytest.raises(rastconv.RasterError, match="invalid depth: 16") as raised:
            call()
        found.append((raised.value.id, raised.value.offset))
    # Both name the finding, as read() does.
    assert found[0][0] is not None and found[0] == found[1]
    request.finish()
