# SPDX-License-Identifier: MIT
"""A plugin for imageio's v3 interface (imageio.v3.imread and friends).

    import imageio.v3 as iio
    from rastconv.imageio_plugin import RasterPlugin
    pixels = iio.imread("scan.ras", plugin=RasterPlugin)

imageio builds a Request for the file and hands it to the plugin class;
the plugin reads through request.get_file() and writes to it. A rasterfile
holds one image, so index 0 (or None) is it, and index=... gives it as a
batch of one.
"""

from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from . import RasterError, info, read, write

try:  # imageio 2.16 and later
    from imageio.core.request import InitializationError
except ImportError:  # older imageio, or none: the same contract, our class
    class InitializationError(Exception):
        """The request is for a file or mode this plugin does not handle."""

try:
    from imageio.core.v3_plugin_api import ImageProperties
except ImportError:
    @dataclass
    class ImageProperties:
        """The shape and dtype read() would give, as imageio's v3 API has them."""

        shape: Tuple[int, ...]
        dtype: np.dtype
        n_images: Optional[int] = None
        is_batch: bool = False
        spacing: Optional[tuple] = None

_MAGIC = b"\x59\xa6\x6a\x95"


def _io_mode(request):
    mode = request.mode
    io_mode = getattr(mode, "io_mode", None)
    if io_mode is None:
        io_mode = str(mode)[0]
    return getattr(io_mode, "value", io_mode)


class RasterPlugin:
    """imageio v3 plugin for Sun rasterfiles, over rastconv.read and write."""

    def __init__(self, request):
        self._request = request
        self._mode = _io_mode(request)
        self._data = None
        if self._mode == "r":
            data = request.get_file().read()
            if data[:4] != _MAGIC:
                raise InitializationError("not a Sun rasterfile")
            self._data = data
        elif self._mode != "w":
            raise InitializationError("unknown mode %r" % (self._mode,))

    def _check_index(self, index):
        if index is not None and index is not Ellipsis and index != 0:
            raise IndexError("a rasterfile holds one image: index %r is out of range" % (index,))

    def read(self, *, index=None, colormap=False, max_pixels=None):
        """The image's pixels (rastconv.read); index=... gives a batch of one."""
        self._check_index(index)
        kwargs = {} if max_pixels is None else {"max_pixels": max_pixels}
        pixels = read(self._data, colormap=colormap, **kwargs)
        if index is Ellipsis:
            return pixels[np.newaxis] if not colormap else pixels
        return pixels

    def iter(self):
        """The images one by one: the one a rasterfile holds."""
        yield self.read(index=0)

    def write(self, ndimage, *, is_batch=False, type="standard", colormap=None):
        """Writes the image (or a batch of one) to the request's file."""
        if self._mode != "w":
            raise RuntimeError("the request was not opened for writing")
        if isinstance(ndimage, (list, tuple)):
            if len(ndimage) != 1:
                raise ValueError("a rasterfile holds one image, not %d" % len(ndimage))
            ndimage = ndimage[0]
        elif is_batch:
            if len(ndimage) != 1:
                raise ValueError("a rasterfile holds one image, not %d" % len(ndimage))
            ndimage = ndimage[0]
        write(self._request.get_file(), ndimage, type=type, colormap=colormap)

    def metadata(self, index=None, exclude_applied=True):
        """rastinfo's record of the file (rastconv.info) as a dict."""
        self._check_index(index)
        return info(self._data)

    def properties(self, index=None):
        """Shape and dtype of what read(index=index) gives, from the header."""
        self._check_index(index)
        record = info(self._data)
        if record["output"] is None:
            # The refusal is the last finding but the note of the batch's
            # pixel limit, which refuses nothing here.
            refusal = [f for f in record["findings"] if f["name"] != "pixel-limit"][-1:]
            raise RasterError(record["message"] or "not a rasterfile",
                              *((refusal[0]["id"], refusal[0]["offset"]) if refusal else ()))
        h = record["header"]
        shape = (h["height"], h["width"])
        output = record["output"]
        dtype = np.dtype(bool) if output == "PBM" else np.dtype(np.uint8)
        if output == "PPM":
            shape += (3,)
        if index is Ellipsis:
            return ImageProperties(shape=(1,) + shape, dtype=dtype, n_images=1, is_batch=True)
        return ImageProperties(shape=shape, dtype=dtype, n_images=None, is_batch=False)

    def close(self):
        self._data = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
