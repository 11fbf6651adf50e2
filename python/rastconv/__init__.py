# SPDX-License-Identifier: MIT
"""Sun rasterfiles as NumPy arrays.

    import rastconv
    pixels = rastconv.read("scan.ras")          # bool, or uint8 (H, W) or (H, W, 3)
    indexes, cmap = rastconv.read("icon.ras", colormap=True)
    record = rastconv.info("scan.ras")          # what `rastinfo --json` says of it
    rastconv.write("out.ras", pixels, type="encoded")

The pixels are exactly those of rastconv's PNM output: a bilevel image
(PBM) is bool (H, W), True for black as PBM's 1 bit; a grey one (PGM) is
uint8 (H, W); a colour one (PPM) is uint8 (H, W, 3), red, green, blue.
Every file the codec refuses raises RasterError, a ValueError, with the
message rastconv prints after "rastconv: ".
"""

import errno as _errno
import io as _io
import json as _json
import os as _os
import stat as _stat

import numpy as _np

from . import _codec

__all__ = ["RasterError", "read", "info", "write", "DEFAULT_MAX_PIXELS"]

# The pixels an image may describe before read() refuses it, as rastconv's
# batch does by default: a byte-encoded file of a few bytes can describe a
# terabyte of zero rows, and every pixel would take memory here. 2^28
# (16384 x 16384) passes every real rasterfile; max_pixels raises it.
DEFAULT_MAX_PIXELS = 1 << 28


class RasterError(ValueError):
    """A rasterfile the codec refuses (or an image write() cannot write).

    str(error) is rastconv's message for the same file, without its
    "rastconv: " prefix. `id` is the finding that names the refusal, as
    rastinfo gives it for the same input ("RAS-116"), and `offset` the byte
    of the input it was found at (from the position the source was read
    from), or None where no byte is at fault; both None for a refusal that
    is no finding of a file (an image write() cannot write).
    """

    def __init__(self, message, id=None, offset=None):
        super().__init__(message)
        self.id = id
        self.offset = offset


def _refused(error):
    return RasterError(*error.args)


def _is_path(source):
    return isinstance(source, (str, _os.PathLike))


def _buffer(source):
    """A flat byte view of an object with the buffer protocol, or None."""
    try:
        view = memoryview(source)
    except TypeError:
        return None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def _open_path(path):
    fd = _os.open(path, _os.O_RDONLY | getattr(_os, "O_CLOEXEC", 0))
    try:
        if _stat.S_ISDIR(_os.fstat(fd).st_mode):
            raise IsADirectoryError(_errno.EISDIR, _os.strerror(_errno.EISDIR), path)
    except BaseException:
        _os.close(fd)
        raise
    return fd


def _call(function, source, *args):
    """function(kind, what, *args) over the source: a path, a buffer or a
    binary file object."""
    if _is_path(source):
        fd = _open_path(source)
        try:
            if _stat.S_ISREG(_os.fstat(fd).st_mode):
                return function("fd", fd, *args)
            # A pipe or a device is read as a stream, whose bytes the
            # codec keeps to name a refusal, since they cannot be read again.
            with open(fd, "rb", buffering=0, closefd=False) as stream:
                return function("file", stream, *args)
        finally:
            _os.close(fd)
    view = None if hasattr(source, "read") else _buffer(source)
    if view is not None:
        return function("buffer", view, *args)
    if hasattr(source, "read"):
        return function("file", source, *args)
    raise TypeError("source must be a path, bytes-like data or a binary file object, "
                    "not %s" % type(source).__name__)


def read(source, colormap=False, max_pixels=DEFAULT_MAX_PIXELS):
    """Reads a rasterfile into a NumPy array of the PNM output's pixels.

    source: a path (str or os.PathLike), bytes-like data (bytes, bytearray,
    memoryview, ...), or a binary file object, read from its position (a
    seekable one is left just after the image).

    colormap=True returns (indexes, map) instead: for a file of depth 1 or
    8 with a colormap, the stored values as uint8 (H, W) and the map as
    uint8 (N, 3) of its first 256 entries (a raw map's bytes as grey
    entries); an index past the map's end is what rastconv shows as black.
    For every other file, (pixels, None), pixels as read() without it.

    max_pixels: width times height above which the file is refused before
    anything is allocated (None for no limit).

    Raises RasterError for a file rastconv refuses; OSError when a path
    cannot be opened; a file object's own exceptions as they are.
    """
    limit = 0 if max_pixels is None else int(max_pixels)
    if limit < 0:
        raise ValueError("max_pixels must be positive or None")
    try:
        return _call(_codec.read, source, limit, bool(colormap))
    except _codec._Refusal as error:
        raise _refused(error) from None


def info(source, checksum=False):
    """The rastinfo record of a rasterfile, as `rastinfo --json` gives it.

    The same keys and values, from rastinfo's own writer. "file" is the path
    as given, a file object's `name` when it has a str one, else "-". A
    path that cannot be opened gives the record rastinfo gives it
    (verdict "unreadable"). checksum=True adds the SHA-256 of the whole
    input and of its decoded pixels, as `rastinfo -c` does: the pixels are
    read a second time, so a stream that cannot seek (a pipe, or a file
    object) is first copied into a temporary file, as rastinfo copies one.
    Raises OSError when nettle, which takes the checksums, is missing.
    """
    if _is_path(source):
        name = _os.fsdecode(source)
    else:
        name = getattr(source, "name", None)
        if not isinstance(name, str):
            name = "-"
    raw = _os.fsencode(name)
    try:
        line = _seekable_call(_codec.info, source, raw, bool(checksum)) if checksum else \
            _call(_codec.info, source, raw, False)
    except OSError as error:
        if not _is_path(source) or error.errno is None:
            raise
        line = _codec.info_unreadable(error.errno, raw)
    return _json.loads(line.decode("utf-8", "surrogateescape"))


def _seekable_call(function, source, *args):
    """_call, with a stream that cannot seek (a path to one, or a file
    object) first copied into an unlinked temporary file. Without one to be
    had, the stream is read as it is."""
    import tempfile

    if _is_path(source):
        fd = _open_path(source)
        try:
            if _stat.S_ISREG(_os.fstat(fd).st_mode):
                return function("fd", fd, *args)
            with open(fd, "rb", buffering=0, closefd=False) as stream:
                return _seekable_call(function, stream, *args)
        finally:
            _os.close(fd)
    if not hasattr(source, "read") or (hasattr(source, "seekable") and source.seekable()):
        return _call(function, source, *args)
    try:
        copy = tempfile.TemporaryFile()
    except OSError:
        return _call(function, source, *args)
    with copy:
        # Through readinto() where there is one, as the codec reads.
        block = bytearray(1 << 20)
        while True:
            if hasattr(source, "readinto"):
                got = source.readinto(block)
                data = memoryview(block)[:got] if got is not None else None
            else:
                data = source.read(len(block))
            if data is None:
                raise ValueError("the file object has no bytes ready (non-blocking)")
            if not len(data):
                break
            copy.write(data)
        copy.seek(0)
        return function("fd", copy.fileno(), *args)


_TYPES = {"standard": _codec.TYPE_STANDARD, "rgb": _codec.TYPE_RGB,
          "encoded": _codec.TYPE_ENCODED}


def _pnm(array):
    """The PNM header and samples rastwrite would be given for the array."""
    array = _np.asarray(array)
    if array.ndim == 2 and array.dtype == _np.bool_:
        height, width = array.shape
        return b"P4\n%d %d\n" % (width, height), _np.packbits(array, axis=1)
    if array.dtype != _np.uint8:
        raise TypeError("pixels must be bool (H, W), or uint8 (H, W) or (H, W, 3); got %s"
                        % array.dtype)
    if array.ndim == 2:
        magic = b"P5"
    elif array.ndim == 3 and array.shape[2] == 3:
        magic = b"P6"
    else:
        raise ValueError("pixels must be (H, W) or (H, W, 3); got %s" % (array.shape,))
    height, width = array.shape[:2]
    return b"%s\n%d %d\n255\n" % (magic, width, height), _np.ascontiguousarray(array)


def write(dest, array, type="standard", colormap=None):
    """Writes pixels as a rasterfile, byte for byte as rastwrite writes the
    same pixels given as PBM, PGM or PPM.

    dest: a path (replaced only once the whole file is written), a binary
    file object written at its position, or None to get the bytes back.
    array: bool (H, W) (True for black) as depth 1; uint8 (H, W) grey as
    depth 8; uint8 (H, W, 3) colour as depth 24.
    type: "standard", "rgb" or "encoded" (run-length), as rastwrite -t.
    colormap: None; True, as rastwrite -c (grey, and colour of at most 256
    colours, at depth 8 with a colormap); or a uint8 (N, 3) map of at most
    256 entries, with array the uint8 (H, W) indexes into it, written at
    depth 8 as rastwrite writes a palette PNG (what read(colormap=True)
    gives back).

    Raises RasterError with rastwrite's message for what it refuses (too
    large, more than 256 colours for a colormap).
    """
    if type not in _TYPES:
        raise ValueError("unknown rasterfile type %r: use standard, rgb or encoded" % (type,))
    out_fd = _os.memfd_create("rastconv-out", getattr(_os, "MFD_CLOEXEC", 0))
    try:
        try:
            if colormap is not None and colormap is not True and colormap is not False:
                indexes = _np.ascontiguousarray(array)
                cmap = _np.ascontiguousarray(colormap)
                if indexes.dtype != _np.uint8 or cmap.dtype != _np.uint8:
                    raise TypeError("indexes and colormap must be uint8")
                _codec.write_indexed(out_fd, indexes, cmap, _TYPES[type])
            else:
                header, samples = _pnm(array)
                in_fd = _os.memfd_create("rastconv-pnm", getattr(_os, "MFD_CLOEXEC", 0))
                try:
                    with open(in_fd, "wb", closefd=False) as pnm:
                        pnm.write(header)
                        pnm.write(memoryview(samples).cast("B"))
                    _os.lseek(in_fd, 0, _os.SEEK_SET)
                    _codec.rastwrite(in_fd, out_fd, _TYPES[type], bool(colormap))
                finally:
                    _os.close(in_fd)
        except _codec._Refusal as error:
            raise _refused(error) from None
        _os.lseek(out_fd, 0, _os.SEEK_SET)
        with open(out_fd, "rb", closefd=False) as raster:
            return _deliver(raster, dest)
    finally:
        _os.close(out_fd)


def _deliver(raster, dest):
    import shutil

    if dest is None:
        return raster.read()
    if _is_path(dest):
        # A new file beside the target, renamed over it once complete.
        import tempfile

        path = _os.fspath(dest)
        folder = _os.path.dirname(path) or "."
        fd, temporary = tempfile.mkstemp(prefix="." + _os.path.basename(path) + ".",
                                         dir=folder)
        try:
            with open(fd, "wb") as out:
                shutil.copyfileobj(raster, out, 1 << 20)
            # An existing file keeps its permission bits; a new one gets
            # 0666 less the umask, as open() gives it.
            try:
                mode = _stat.S_IMODE(_os.stat(path).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            _os.chmod(temporary, mode)
            _os.replace(temporary, path)
        except BaseException:
            _os.unlink(temporary)
            raise
        return None
    shutil.copyfileobj(raster, dest, 1 << 20)
    return None


def _umask():
    mask = _os.umask(0)
    _os.umask(mask)
    return mask
