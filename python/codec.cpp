// SPDX-License-Identifier: MIT
// rastconv._codec: the codec for Python. Rasterfiles are read through the
// same checks, PNM kind and row packing as rastconv's PNM output, packed
// straight into a NumPy array; the record is rastinfo's, written by its own
// JSON writer; rasterfiles are written by rastwrite's conversion. The
// Python side (rastconv/__init__.py) chooses the source and the
// destination and turns a refusal into RasterError.
//
// Nothing here may end the process: the codec, the encoders' row loop and
// rastwrite's conversion report every refusal as a value, and no path
// reaches the support layer's pm_error (nettle, which the record's
// checksums are taken with and whose loader ends the process when it is
// missing, is opened here first: see nettle_ready). A refusal comes back to
// Python as _Refusal(message, id, offset), the finding the codec's
// examination of the same input gives it; an exception raised by a file
// object's read() is kept and raised again once the codec has stopped.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "encode/encoder.h"
#include "encode/pack.h"
#include "raster/raster.h"
#include "raster/raster_input.h"
#include "record/pixels.h"
#include "record/record.h"
#include "rastwrite/convert.h"
#include "support/library.h"
#include "support/pnm_kind.h"
#include "support/source.h"

namespace py = pybind11;

namespace {

// The exception the Python side turns into RasterError; set at import.
PyObject* refusal_type = nullptr;

[[noreturn]] void refuse(const char* message)
{
    PyErr_SetString(refusal_type, message);
    throw py::error_already_set();
}

// A refusal of the input, with the finding that names it: the last of the
// examination's findings when it refuses the input too (each quirk comes
// first, the refusal last), none otherwise.
[[noreturn]] void refuse(const char* message, const raster_inspection* record)
{
    py::object id = py::none(), offset = py::none();
    const bool refused = record && record->verdict != RASTER_VERDICT_VALID &&
                         record->verdict != RASTER_VERDICT_MENDED && record->finding_count > 0;
    if (refused) {
        const raster_finding& f = record->findings[record->finding_count - 1];
        char text[8];
        raster_finding_id(f.code, text);
        id = py::str(text);
        if (f.has_offset) offset = py::int_(f.offset);
    }
    PyErr_SetObject(refusal_type, py::make_tuple(py::str(message), id, offset).ptr());
    throw py::error_already_set();
}

// ---- Sources ---------------------------------------------------------------

// A file object read through its own methods. Each read takes the GIL for
// the call; an exception is kept for the caller and the codec sees a failed
// read (EIO), which ends its work.
struct file_reader {
    py::object file;
    bool seekable;
    int64_t start;  // the file's position when opened, where seekable
    // What a stream that cannot seek gave, kept for the refusal's
    // examination: its bytes cannot be read a second time.
    std::string kept;
    py::object error_type, error_value, error_trace;
    bool failed = false;
};

int64_t read_into(file_reader* r, uint8_t* buf, size_t n, const int64_t* offset)
{
    py::gil_scoped_acquire gil;
    if (r->failed) return -EIO;
    try {
        if (offset) r->file.attr("seek")(r->start + *offset);
        py::memoryview view = py::memoryview::from_memory(buf, py::ssize_t(n));
        py::object got;
        if (py::hasattr(r->file, "readinto")) {
            got = r->file.attr("readinto")(view);
        } else {
            py::bytes data = r->file.attr("read")(py::ssize_t(n));
            const std::string s = data;
            if (s.size() > n) throw py::value_error("read() gave more bytes than asked for");
            std::memcpy(buf, s.data(), s.size());
            if (!r->seekable) r->kept += s;
            return int64_t(s.size());
        }
        // A non-blocking stream with nothing ready gives None: no bytes yet
        // is no end, but the codec cannot wait, so it is a failed read.
        if (got.is_none()) throw py::value_error("the file object has no bytes ready (non-blocking)");
        const int64_t count = got.cast<int64_t>();
        if (count < 0 || uint64_t(count) > n) throw py::value_error("readinto() gave a bad count");
        if (!r->seekable) r->kept.append(reinterpret_cast<const char*>(buf), size_t(count));
        return count;
    } catch (py::error_already_set& e) {
        r->failed = true;
        e.restore();
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        r->error_type = py::reinterpret_steal<py::object>(type);
        r->error_value = py::reinterpret_steal<py::object>(value);
        r->error_trace = py::reinterpret_steal<py::object>(trace);
        return -EIO;
    } catch (std::exception& e) {
        r->failed = true;
        r->error_type = py::reinterpret_borrow<py::object>(PyExc_ValueError);
        r->error_value = py::str(e.what());
        return -EIO;
    }
}

int64_t file_read(void* user, uint8_t* buf, size_t n)
{
    return read_into(static_cast<file_reader*>(user), buf, n, nullptr);
}

int64_t file_read_at(void* user, uint8_t* buf, size_t n, uint64_t offset)
{
    const int64_t at = int64_t(offset);
    return read_into(static_cast<file_reader*>(user), buf, n, &at);
}

constexpr raster_io FILE_IO_SEQUENTIAL = {file_read, nullptr};
constexpr raster_io FILE_IO_SEEKABLE = {file_read, file_read_at};

// One source of any kind the Python side hands over, open for its
// lifetime: a descriptor (a path opened there), a buffer, or a file object.
class source {
public:
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    explicit source(int fd)
    {
        src_ = pm_source{};
        if (raster_source_open_fd(&src_, fd, nullptr, 0) != 0) throw std::bad_alloc();
        opened_ = true;
        begin_ = src_.pos;
    }

    explicit source(const py::buffer& data) : held_(data.request())
    {
        src_ = pm_source{};
        raster_source_open_memory(&src_, static_cast<const uint8_t*>(held_.ptr),
                                  size_t(held_.size * held_.itemsize), true);
        opened_ = true;
        begin_ = src_.pos;
    }

    explicit source(const py::object& file)
    {
        src_ = pm_source{};
        reader_ = std::make_unique<file_reader>();
        reader_->file = file;
        reader_->seekable = py::hasattr(file, "seekable") && file.attr("seekable")().cast<bool>();
        int64_t size = -1;
        if (reader_->seekable) {
            reader_->start = file.attr("tell")().cast<int64_t>();
            size = file.attr("seek")(0, 2).cast<int64_t>() - reader_->start;
            file.attr("seek")(reader_->start);
            if (size < 0) size = -1;
        }
        const raster_io* io = size >= 0 ? &FILE_IO_SEEKABLE : &FILE_IO_SEQUENTIAL;
        if (raster_source_open(&src_, io, reader_.get(), size, nullptr, 0) != 0)
            throw std::bad_alloc();
        opened_ = true;
        begin_ = src_.pos;
    }

    ~source()
    {
        if (opened_) raster_source_close(&src_);
    }

    pm_source* get() { return &src_; }

    // The codec's examination of the input (raster_inspect, as rastinfo
    // makes it) from the position the source began at, with these limits:
    // a seekable input read again, and left where it was; a file object
    // that cannot seek through the copy of what it gave. False for a
    // descriptor that cannot seek (a path to a pipe is opened as a file
    // object instead, by the Python side). Without the GIL.
    bool examine(const raster_limits& limits, raster_inspection* record)
    {
        raster_inspect_options options{};
        options.limits = limits;
        if (reader_ && !reader_->seekable) {
            raster_source copy{};
            raster_source_open_memory(&copy, reinterpret_cast<const uint8_t*>(reader_->kept.data()),
                                      reader_->kept.size(), true);
            (void)raster_inspect(&copy, &options, record);
            raster_source_close(&copy);
            return true;
        }
        const uint64_t at = src_.pos;
        if (!src_.seekable || raster_source_seek(&src_, begin_) != 0) return false;
        (void)raster_inspect(&src_, &options, record);
        return raster_source_seek(&src_, at) == 0;
    }

    // After the codec has stopped, with the GIL held: raises what a file
    // object's read raised, and leaves a seekable file object just after
    // the last byte used, as a descriptor is left.
    void settle()
    {
        if (!reader_) return;
        if (reader_->failed) {
            PyErr_Restore(reader_->error_type.release().ptr(), reader_->error_value.release().ptr(),
                          reader_->error_trace.release().ptr());
            throw py::error_already_set();
        }
        if (reader_->seekable) reader_->file.attr("seek")(reader_->start + int64_t(src_.pos));
    }

private:
    pm_source src_;
    uint64_t begin_ = 0;  // src_.pos when opened
    bool opened_ = false;
    py::buffer_info held_;
    std::unique_ptr<file_reader> reader_;
};

std::unique_ptr<source> open_source(const py::object& kind, const py::object& what)
{
    const std::string k = kind.cast<std::string>();
    if (k == "fd") return std::make_unique<source>(what.cast<int>());
    if (k == "buffer") return std::make_unique<source>(what.cast<py::buffer>());
    return std::make_unique<source>(what);
}

// ---- Reading into an array -------------------------------------------------

// The encoder the row loop (encode/encoder.h) packs into: the array's own
// memory, row after row. The pack routines may store PACK_SLACK bytes past
// what they produce, so the last pieces, which would store past the
// array's end, are packed into a small scratch block and copied in.
constexpr size_t SCRATCH_BYTES = size_t(64) << 10;

struct array_encoder {
    int kind;                // what the pack plan produces: PACK_GREY or PACK_RGB
    pnm_pixel zero_pixel, one_pixel;
    bool indexes;            // the stored values, without the colormap
    uint8_t* begin;          // the array's bytes
    uint8_t* end;
    uint8_t* dest;           // scratch mode: where the scratch block's bytes go
    bool scratching;
    uint8_t scratch[SCRATCH_BYTES + PACK_SLACK];
};

int array_begin(void* self, raster_input* image, encode_rows* rows, char*, size_t)
{
    array_encoder* a = static_cast<array_encoder*>(self);
    const raster_header& h = image->header;
    const bool tables = image->has_tables && !a->indexes;
    pack_plan_init(&rows->plan, h.depth, h.type, tables ? image->tables : nullptr, a->kind,
                   a->zero_pixel, a->one_pixel, true);
    rows->piece_bytes = SCRATCH_BYTES;
    if (size_t(a->end - a->begin) > PACK_SLACK) {
        rows->at = a->begin;
        rows->limit = a->end - PACK_SLACK;
    } else {
        a->scratching = true;
        a->dest = a->begin;
        rows->at = a->scratch;
        rows->limit = a->scratch + SCRATCH_BYTES;
    }
    return 0;
}

int array_flush(void* self, encode_rows* rows)
{
    array_encoder* a = static_cast<array_encoder*>(self);
    if (!a->scratching) {
        a->scratching = true;
        a->dest = rows->at;
    } else {
        const size_t n = size_t(rows->at - a->scratch);
        if (n > size_t(a->end - a->dest)) return -1;
        std::memcpy(a->dest, a->scratch, n);
        a->dest += n;
    }
    rows->at = a->scratch;
    rows->limit = a->scratch + SCRATCH_BYTES;
    return 0;
}

int array_end(void* self, encode_rows* rows, int status, int, const raster_rows* input,
              char* message, size_t message_bytes)
{
    array_encoder* a = static_cast<array_encoder*>(self);
    if (status == ENCODE_DONE && a->scratching && array_flush(self, rows) != 0)
        status = ENCODE_FAILED;
    const uint8_t* filled = a->scratching ? a->dest : rows->at;
    if (status == ENCODE_DONE && filled == a->end) return 0;
    if (status == ENCODE_ROWS_LOST)
        raster_rows_lost(input, message, message_bytes);
    else
        std::snprintf(message, message_bytes, "the pixels do not fill the array");
    return -1;
}

// The band a byte-encoded image was decoded into goes with the context.
struct input_release {
    void operator()(raster_input* image) const
    {
        raster_input_release(image);
        delete image;
    }
};

constexpr encoder ARRAY_ENCODER = {array_begin, array_flush, nullptr, nullptr, array_end};

// What read() returns for a prepared image: an array of the PNM output's
// pixels, or with `colormap` and a colormap to index (depth 1 or 8 with
// map type 1 or 2), a tuple of the stored indexes and the map.
// Refuses the input with its finding, from the codec's examination of the
// same input under the same limits (max_pixels 0 for none): the id and the
// offset rastinfo gives the refusal.
[[noreturn]] void refuse_input(source* src, const char* message, uint64_t max_pixels)
{
    auto record = std::make_unique<raster_inspection>();
    raster_limits limits{};
    limits.max_pixels = max_pixels;
    bool examined;
    {
        py::gil_scoped_release nogil;
        examined = src->examine(limits, record.get());
    }
    src->settle();
    refuse(message, examined ? record.get() : nullptr);
}

py::object read_image(const py::object& kind, const py::object& what, uint64_t max_pixels,
                      bool colormap)
{
    std::unique_ptr<source> src = open_source(kind, what);
    std::unique_ptr<raster_input, input_release> image(new raster_input());
    char message[512] = "";
    int prepared;
    {
        py::gil_scoped_release nogil;
        prepared = raster_input_prepare(src->get(), image.get(), message, sizeof message);
    }
    src->settle();
    if (prepared != 0) refuse_input(src.get(), message, 0);
    // The pixel limit in the codec's words, but after its checks, so that
    // every file rastconv refuses is refused with rastconv's message; the
    // limit only stops a file rastconv would convert, before the array.
    const uint64_t pixels = uint64_t(image->header.width) * uint64_t(image->header.height);
    if (max_pixels != 0 && pixels > max_pixels) {
        std::snprintf(message, sizeof message,
                      "the image describes %llu pixels, more than the limit of %llu",
                      static_cast<unsigned long long>(pixels),
                      static_cast<unsigned long long>(max_pixels));
        refuse_input(src.get(), message, max_pixels);
    }

    const raster_header& h = image->header;
    const pnm_kind kind_of = pnm_kind_of(image->pixels);
    const bool indexes = colormap && image->has_tables && h.depth <= 8;
    auto a = std::make_unique<array_encoder>();
    const auto rows = py::ssize_t(h.height), cols = py::ssize_t(h.width);
    py::array out;
    if (indexes) {
        // The stored values: a depth-8 byte, or a depth-1 bit as 0 or 1.
        a->kind = PACK_GREY;
        a->zero_pixel = {0, 0, 0};
        a->one_pixel = {0, 0, 1};
        out = py::array_t<uint8_t>({rows, cols});
    } else if (kind_of.format == PBM_FORMAT) {
        // PBM's bit: 1 (True) for black, which PBM's sample 0 is.
        a->kind = PACK_GREY;
        a->zero_pixel = {0, 0, kind_of.zero_pixel.b == 0};
        a->one_pixel = {0, 0, kind_of.one_pixel.b == 0};
        out = py::array_t<bool>({rows, cols});
    } else if (kind_of.format == PGM_FORMAT) {
        a->kind = PACK_GREY;
        a->zero_pixel = kind_of.zero_pixel;
        a->one_pixel = kind_of.one_pixel;
        out = py::array_t<uint8_t>({rows, cols});
    } else {
        a->kind = PACK_RGB;
        a->zero_pixel = kind_of.zero_pixel;
        a->one_pixel = kind_of.one_pixel;
        out = py::array_t<uint8_t>({rows, cols, py::ssize_t(3)});
    }
    a->indexes = indexes;
    a->begin = static_cast<uint8_t*>(out.mutable_data());
    a->end = a->begin + out.nbytes();
    int written;
    {
        py::gil_scoped_release nogil;
        written = encode_image(&ARRAY_ENCODER, a.get(), src->get(), image.get(), message,
                               sizeof message);
    }
    src->settle();
    if (written != 0) refuse_input(src.get(), message, 0);
    if (!colormap) return out;
    if (!indexes) return py::make_tuple(out, py::none());

    // The map: an equal-RGB map's entries, or a raw map's bytes as grey
    // entries; the first 256, which are all a stored byte can index.
    const int64_t entries = h.maptype == RASTER_MAP_RAW ? h.maplength : h.maplength / 3;
    const auto n = py::ssize_t(std::min<int64_t>(entries, 256));
    py::array_t<uint8_t> map({n, py::ssize_t(3)});
    uint8_t* m = map.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) m[3 * i + c] = image->tables[c][i];
    return py::make_tuple(out, map);
}

// ---- The record ------------------------------------------------------------

// rastinfo's JSON line for the input, written by its own writer into memory.
std::string record_json(const rastinfo_record& record, const std::string& name)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) throw std::bad_alloc();
    rastinfo_write_json(f, name.c_str(), &record);
    const bool ok = std::fclose(f) == 0;
    std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
    if (!ok || !text) throw std::bad_alloc();
    return std::string(text, size);
}

// nettle, opened before the record's checksums are taken: the loader they
// go through (support/nettle_opened.cpp) ends the process when it cannot
// open the library, as a program may, which a module may not. Opened here
// by the same soname and kept open for the process's life, nettle is
// resident when that loader opens it, which then cannot fail; when it is
// missing, the checksum raises OSError and the loader is never reached.
void nettle_ready()
{
    static const std::string failure = [] {
        pm_library so;
        pm_library_open(&so, RASTCONV_LIBNETTLE);
        void (*init)(), (*update)(), (*digest)();
        so.find(&init, "nettle_sha256_init");
        so.find(&update, "nettle_sha256_update");
        so.find(&digest, "nettle_sha256_digest");
        char message[256] = "";
        (void)pm_library_check(&so, "unable to take a checksum", message, sizeof message);
        return std::string(message);
    }();
    if (!failure.empty()) {
        PyErr_SetString(PyExc_OSError, failure.c_str());
        throw py::error_already_set();
    }
}

// With checksum, the SHA-256 of every byte from the same pass, and the
// pixels' digest from a second read of a seekable source (the Python side
// copies a stream that cannot seek into a temporary file first), as
// rastinfo -c gives them; the source is then left at the input's end.
py::bytes info(const py::object& kind, const py::object& what, const std::string& name,
               bool checksum)
{
    if (checksum) nettle_ready();
    std::unique_ptr<source> src = open_source(kind, what);
    auto record = std::make_unique<rastinfo_record>();
    {
        py::gil_scoped_release nogil;
        pm_source* in = src->get();
        const uint64_t start = in->pos;
        (void)rastinfo_inspect(in, checksum, record.get());
        rastinfo_apply_limit(record.get(), RASTINFO_MAX_PIXELS);
        if (checksum && in->seekable) {
            const uint64_t end = in->pos;
            rastinfo_hash_pixels(in, start, record.get());
            (void)pm_source_seek(in, end);
        }
    }
    src->settle();
    return py::bytes(record_json(*record, name));
}

py::bytes info_unreadable(int error, const std::string& name)
{
    auto record = std::make_unique<rastinfo_record>();
    rastinfo_unreadable(error, record.get());
    rastinfo_apply_limit(record.get(), RASTINFO_MAX_PIXELS);
    return py::bytes(record_json(*record, name));
}

// ---- Writing ---------------------------------------------------------------

struct closing_file {
    FILE* f;
    ~closing_file()
    {
        if (f) std::fclose(f);
    }
};

FILE* open_dup(int fd, const char* mode)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    FILE* f = fdopen(copy, mode);
    if (!f) {
        close(copy);
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return f;
}

// rastwrite's conversion of the PNM image in_fd holds from its start into
// out_fd. The conversion keeps blocks shared by the whole process
// (support/lasting.h), so it runs with the GIL held, one at a time.
void rastwrite(int in_fd, int out_fd, int32_t type, bool colormap)
{
    closing_file in{open_dup(in_fd, "rb")};
    closing_file out{open_dup(out_fd, "w+b")};
    auto job = std::make_unique<rastwrite_job>();
    int status = rastwrite_begin(job.get(), in.f, out.f, type, colormap);
    if (status == RASTWRITE_OK) status = rastwrite_write(job.get());
    std::string message = status == RASTWRITE_OK ? "" : rastwrite_strerror(job.get(), status);
    rastwrite_end(job.get());
    if (status == RASTWRITE_OK && std::fflush(out.f) != 0)
        message = std::string("unable to write the rasterfile: ") + std::strerror(errno);
    if (!message.empty()) refuse(message.c_str());
}

// A depth-8 rasterfile of these indexes and this map (entries x 3), as
// rastwrite writes a palette PNG: the palette as an equal-RGB colormap, the
// indexes as the stored bytes, each row padded with a zero to an even
// length.
void write_indexed(int out_fd, py::array_t<uint8_t, py::array::c_style> indexes,
                   py::array_t<uint8_t, py::array::c_style> map, int32_t type)
{
    if (indexes.ndim() != 2 || map.ndim() != 2 || map.shape(1) != 3 || map.shape(0) < 1 ||
        map.shape(0) > 256)
        throw py::value_error("indexes must be (H, W) and the colormap (N, 3), N from 1 to 256");
    if (indexes.shape(0) > INT32_MAX || indexes.shape(1) > INT32_MAX)
        refuse("the image is too large for a rasterfile");
    const auto height = int32_t(indexes.shape(0)), width = int32_t(indexes.shape(1));
    const int64_t image_bytes = raster_image_bytes(width, height, 8);
    if (width <= 0 || height <= 0 || image_bytes < 0 || image_bytes > INT32_MAX) {
        const std::string message = "a " + std::to_string(width) + " x " +
                                    std::to_string(height) +
                                    " image is too large for a depth-8 rasterfile";
        refuse(message.c_str());
    }
    uint8_t tables[3][256] = {};
    const auto entries = int32_t(map.shape(0));
    for (int32_t i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c) tables[c][i] = map.at(i, c);
    const raster_colormap colormap = {RASTER_MAP_EQUAL_RGB, entries,
                                      {tables[0], tables[1], tables[2]}};
    closing_file out{open_dup(out_fd, "w+b")};
    raster_writer w;
    const int64_t length = type == RASTER_TYPE_BYTE_ENCODED ? RASTER_LENGTH_PATCHED : 0;
    int status = raster_write_begin(&w, out.f, width, height, 8, &colormap, type, length);
    const size_t linebytes = size_t(raster_linebytes(width, 8));
    std::unique_ptr<uint8_t[]> row(new uint8_t[linebytes]());
    const uint8_t* data = indexes.data();
    for (int32_t y = 0; status == 0 && y < height; ++y) {
        std::memcpy(row.get(), data + size_t(y) * size_t(width), size_t(width));
        status = raster_write_rows(&w, row.get(), linebytes);
    }
    const int ended = raster_write_end(&w);
    if (status != 0 || ended != 0 || std::fflush(out.f) != 0) {
        const std::string message =
            std::string("unable to write the rasterfile") + (errno ? ": " : "") +
            (errno ? std::strerror(errno) : "");
        refuse(message.c_str());
    }
}

}  // namespace

PYBIND11_MODULE(_codec, m)
{
    m.doc() = "The rasterfile codec under the rastconv package; use rastconv, not this.";
    static py::exception<std::runtime_error> refusal(m, "_Refusal", PyExc_ValueError);
    refusal_type = refusal.ptr();
    m.def("read", &read_image, py::arg("kind"), py::arg("what"), py::arg("max_pixels"),
          py::arg("colormap"));
    m.def("info", &info, py::arg("kind"), py::arg("what"), py::arg("name"), py::arg("checksum"));
    m.def("info_unreadable", &info_unreadable, py::arg("error"), py::arg("name"));
    m.def("rastwrite", &rastwrite, py::arg("in_fd"), py::arg("out_fd"), py::arg("type"),
          py::arg("colormap"));
    m.def("write_indexed", &write_indexed, py::arg("out_fd"), py::arg("indexes"), py::arg("map"),
          py::arg("type"));
    m.attr("TYPE_STANDARD") = RASTER_TYPE_STANDARD;
    m.attr("TYPE_RGB") = RASTER_TYPE_RGB;
    m.attr("TYPE_ENCODED") = RASTER_TYPE_BYTE_ENCODED;
}
