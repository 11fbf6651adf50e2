// SPDX-License-Identifier: MIT
// Uncompressed TIFF in one pass (tiff_stream.h): the header, the rows as
// PNM's raw rows go, then the directory, laid out as libtiff lays out the
// same tags, so the bytes are the ones libtiff would write.
//
// libtiff's layout: an 8-byte header (BigTIFF: 16) pointing to the
// directory; the strips one after another from the header's end; the
// directory at the first even offset after them; then the values too large
// to sit in their entry, in the order libtiff writes them (resolutions,
// bits per sample, strip byte counts, strip offsets, colormap), each at an
// even offset. A value sits in its entry when it takes at most 4 bytes (8
// in BigTIFF), left-aligned and padded with zeros. Width, height and rows
// per strip are SHORT when they fit, else LONG; strip offsets and byte
// counts are LONG, except in BigTIFF, where the offsets are LONG8 and so
// is a single byte count.

#include "tiff_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encoder.h"
#include "formats.h"
#include "image_rows.h"
#include "support/lasting.h"
#include "support/sink.h"
#include "support/tavrel.h"

namespace {

constexpr const char* TIFF_MESSAGE = "unable to write the TIFF image";

// The output block, as PNM's: 1 MiB at most, lasting for large images
// (support/lasting.h).
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;
constexpr uint64_t LASTING_BLOCK_FROM = 256 << 10;

// Field types, and the bytes of one value of each.
constexpr uint16_t TIFF_SHORT = 3;
constexpr uint16_t TIFF_LONG = 4;
constexpr uint16_t TIFF_RATIONAL = 5;
constexpr uint16_t TIFF_LONG8 = 16;

uint64_t type_bytes(uint16_t type)
{
    return type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : 8;
}

// Where a field's values come from.
enum field_values { VALUE_CONSTANT, VALUE_BITS, VALUE_COUNTS, VALUE_OFFSETS, VALUE_UNIT_RATIO,
                    VALUE_COLORMAP };

struct field {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    field_values values;
    uint64_t constant;
    uint64_t offset;  // of its values past the directory; 0 when they sit in the entry
};

// Everything about the file, fixed before the first row.
struct tiff_layout {
    bool big;
    uint64_t row_bytes;
    uint64_t rows;
    uint64_t rows_per_strip;
    uint64_t strips;
    uint64_t data_start;   // the first strip's offset: the header's size
    uint64_t data_bytes;   // all the strips
    uint64_t directory;    // the directory's offset
    uint64_t end;          // the file's size
    field fields[14];      // in tag order
    int count;
    int order[6];          // the fields whose values follow the directory, in the order written
    int external;
    const pack_plan* plan;
};

uint16_t photometric(const pack_plan& plan)
{
    switch (plan.kind) {
    case PACK_BILEVEL: return 0;  // white is zero: the stored 1 bits are black
    case PACK_GREY: return 1;     // black is zero
    case PACK_RGB: return 2;
    default: return 3;                     // palette
    }
}

// Lays the file out. rows < 2^31 and row_bytes <= RASTCONV_MAX_ROW_BYTES,
// so no product here comes near 2^64; a classic TIFF is chosen only when
// the whole file stays below 4 GiB (rastconv_tiff_needs_bigtiff).
void lay_out(tiff_layout* l, const pack_plan& plan, uint64_t width, uint64_t rows, bool big)
{
    *l = tiff_layout{};
    l->plan = &plan;
    l->big = big;
    l->row_bytes = pack_plan_output_bytes(plan, width);
    l->rows = rows;
    l->rows_per_strip =
        std::min<uint64_t>(rows, std::max<uint64_t>(1, RASTCONV_TIFF_STRIP_BYTES / l->row_bytes));
    l->strips = (rows + l->rows_per_strip - 1) / l->rows_per_strip;
    l->data_start = big ? 16 : 8;
    l->data_bytes = rows * l->row_bytes;
    l->directory = (l->data_start + l->data_bytes + 1) & ~uint64_t(1);

    const bool rgb = plan.kind == PACK_RGB;
    const auto short_or_long = [](uint64_t v) { return v <= 0xffff ? TIFF_SHORT : TIFF_LONG; };
    const uint16_t offset_type = big ? TIFF_LONG8 : TIFF_LONG;
    const uint16_t count_type = big && l->strips == 1 ? TIFF_LONG8 : TIFF_LONG;
    const field fields[] = {
        {256, short_or_long(width), 1, VALUE_CONSTANT, width, 0},
        {257, short_or_long(rows), 1, VALUE_CONSTANT, rows, 0},
        {258, TIFF_SHORT, rgb ? 3u : 1u, VALUE_BITS, 0, 0},
        {259, TIFF_SHORT, 1, VALUE_CONSTANT, 1, 0},  // no compression
        {262, TIFF_SHORT, 1, VALUE_CONSTANT, photometric(plan), 0},
        {273, offset_type, l->strips, VALUE_OFFSETS, 0, 0},
        {277, TIFF_SHORT, 1, VALUE_CONSTANT, rgb ? 3u : 1u, 0},
        {278, short_or_long(l->rows_per_strip), 1, VALUE_CONSTANT, l->rows_per_strip, 0},
        {279, count_type, l->strips, VALUE_COUNTS, 0, 0},
        // Resolution is a required field; a rasterfile has none to give,
        // so the pixels are square and of no particular size.
        {282, TIFF_RATIONAL, 1, VALUE_UNIT_RATIO, 0, 0},
        {283, TIFF_RATIONAL, 1, VALUE_UNIT_RATIO, 0, 0},
        {284, TIFF_SHORT, 1, VALUE_CONSTANT, 1, 0},  // samples of a pixel together
        {296, TIFF_SHORT, 1, VALUE_CONSTANT, 1, 0},  // no unit of resolution
        {320, TIFF_SHORT, 3 * (uint64_t(1) << plan.bit_depth), VALUE_COLORMAP, 0, 0},
    };
    l->count = plan.kind == PACK_PALETTE ? 14 : 13;
    std::copy(fields, fields + l->count, l->fields);

    // The values that do not fit their entries, in libtiff's order.
    const uint64_t entry_bytes = big ? 20 : 12;
    const uint64_t inline_bytes = big ? 8 : 4;
    uint64_t at = big ? 8 + uint64_t(l->count) * entry_bytes + 8
                      : 2 + uint64_t(l->count) * entry_bytes + 4;
    for (const int i : {9, 10, 2, 8, 5, 13}) {
        if (i >= l->count) continue;
        field& f = l->fields[i];
        const uint64_t bytes = f.count * type_bytes(f.type);
        if (bytes <= inline_bytes) continue;
        f.offset = at;
        l->order[l->external++] = i;
        at = (at + bytes + 1) & ~uint64_t(1);
    }
    l->end = l->directory + at;
}

// The i-th value of a field.
uint64_t value_of(const tiff_layout& l, const field& f, uint64_t i)
{
    switch (f.values) {
    case VALUE_CONSTANT: return f.constant;
    case VALUE_BITS: return uint64_t(l.plan->bit_depth);
    case VALUE_OFFSETS: return l.data_start + i * l.rows_per_strip * l.row_bytes;
    case VALUE_COUNTS:
        return (i + 1 < l.strips ? l.rows_per_strip : l.rows - i * l.rows_per_strip) * l.row_bytes;
    case VALUE_UNIT_RATIO: return 1;
    case VALUE_COLORMAP: {
        // Red, then green, then blue tables of 16-bit values: an 8-bit
        // value v is v * 257. Entries past the palette's are black.
        const uint64_t entries = uint64_t(1) << l.plan->bit_depth;
        return uint64_t(l.plan->palette[i % entries][i / entries]) * 257;
    }
    }
    return 0;
}

// The output: the header through the sink, rows and directory through the
// block.
struct tiff_stream {
    FILE* out;
    bool bigtiff;
    tiff_layout layout;
    pm_sink sink;
    uint8_t* block;
    bool lasting;
    size_t block_bytes;
    int write_error;
    bool no_memory;
};

// Appends little-endian bytes to the block, writing it out when full.
struct emitter {
    tiff_stream* t;
    uint8_t* at;
    int error;
};

void emit(emitter* e, uint64_t value, uint64_t bytes)
{
    if (e->error) return;
    if (size_t(e->at - e->t->block) + bytes > e->t->block_bytes) {
        e->error = pm_sink_write(&e->t->sink, e->t->block, size_t(e->at - e->t->block));
        e->at = e->t->block;
        if (e->error) return;
    }
    for (uint64_t k = 0; k < bytes; ++k, value >>= 8) *e->at++ = uint8_t(value);
}

void emit_values(emitter* e, const tiff_layout& l, const field& f)
{
    const uint64_t bytes = type_bytes(f.type);
    for (uint64_t i = 0; i < f.count && !e->error; ++i) {
        if (f.type == TIFF_RATIONAL) {
            emit(e, value_of(l, f, i), 4);  // numerator
            emit(e, 1, 4);                  // denominator
        } else {
            emit(e, value_of(l, f, i), bytes);
        }
    }
}

// The padding after the strips, the directory and the values behind it.
void emit_directory(emitter* e, const tiff_layout& l)
{
    if (l.directory > l.data_start + l.data_bytes) emit(e, 0, 1);
    const uint64_t inline_bytes = l.big ? 8 : 4;
    emit(e, uint64_t(l.count), l.big ? 8 : 2);
    for (int i = 0; i < l.count; ++i) {
        const field& f = l.fields[i];
        emit(e, f.tag, 2);
        emit(e, f.type, 2);
        emit(e, f.count, l.big ? 8 : 4);
        if (f.offset) {
            emit(e, l.directory + f.offset, inline_bytes);
        } else {
            emit_values(e, l, f);
            emit(e, 0, inline_bytes - f.count * type_bytes(f.type));
        }
    }
    emit(e, 0, l.big ? 8 : 4);  // no next directory
    for (int k = 0; k < l.external; ++k) {
        const field& f = l.fields[l.order[k]];
        emit_values(e, l, f);
        if (f.count * type_bytes(f.type) % 2) emit(e, 0, 1);
    }
}

int stream_begin(void* self, raster_input* image, encode_rows* rows, char* message,
                 size_t message_bytes)
{
    tiff_stream* t = static_cast<tiff_stream*>(self);
    pack_plan_for(&rows->plan, image, PACK_AS_PALETTE);
    const pack_plan& plan = rows->plan;
    if (rastconv_too_wide(TIFF_MESSAGE, image, &plan, message, message_bytes)) return -1;
    const auto width = uint64_t(image->header.width);
    const auto height = uint64_t(image->header.height);
    const bool big = t->bigtiff || rastconv_tiff_needs_bigtiff(
                                       height, pack_plan_output_bytes(plan, width), RASTCONV_TIFF_NONE);
    tiff_layout& l = t->layout;
    lay_out(&l, plan, width, height, big);

    if (const int err = pm_sink_open(&t->sink, t->out); err != 0) {
        std::snprintf(message, message_bytes, "%s: %s", TIFF_MESSAGE, std::strerror(err));
        return -1;
    }
    // The header: little-endian whatever the machine, and where the
    // directory is.
    uint8_t header[16] = {'I', 'I', uint8_t(big ? 43 : 42), 0};
    size_t header_bytes = 8;
    uint64_t directory = l.directory;
    if (big) {
        header[4] = 8;  // the bytes of an offset
        header_bytes = 16;
    }
    for (size_t k = big ? 8 : 4; k < header_bytes; ++k, directory >>= 8)
        header[k] = uint8_t(directory);
    if (const int err = pm_sink_write(&t->sink, header, header_bytes); err != 0) {
        std::snprintf(message, message_bytes, "%s: %s", TIFF_MESSAGE, std::strerror(err));
        return -1;
    }
    char name[RASTCONV_FORM_NAME_BYTES];
    pm_message("writing TIFF file (%s)", rastconv_form_name(&plan, RASTCONV_FORMAT_TIFF, name));

    // The rows go out as PNM's do: packed into the block, or as they are
    // stored where they need no change.
    t->block_bytes = std::min(pm_sink_block_bytes(&t->sink), MAX_BLOCK_BYTES);
    t->block = static_cast<uint8_t*>(l.data_bytes >= LASTING_BLOCK_FROM
                                         ? pm_lasting_borrow(MAX_BLOCK_BYTES + PACK_SLACK, &t->lasting)
                                         : std::malloc(MAX_BLOCK_BYTES + PACK_SLACK));
    if (!t->block) {
        std::snprintf(message, message_bytes, "%s: out of memory", TIFF_MESSAGE);
        return -1;
    }
    rows->at = t->block;
    rows->limit = t->block + t->block_bytes;
    rows->piece_bytes = t->block_bytes;
    rows->verbatim = &t->sink;
    return 0;
}

int stream_flush(void* self, encode_rows* rows)
{
    tiff_stream* t = static_cast<tiff_stream*>(self);
    if (rows->at > t->block) {
        t->write_error = pm_sink_write(&t->sink, t->block, size_t(rows->at - t->block));
        if (t->write_error != 0) return -1;
    }
    rows->at = t->block;
    return 0;
}

int stream_end(void* self, encode_rows* rows, int status, int sink_error,
               const raster_rows* input, char* message, size_t message_bytes)
{
    tiff_stream* t = static_cast<tiff_stream*>(self);
    int err = status == ENCODE_SINK_FAILED ? sink_error : t->write_error;
    if (status == ENCODE_DONE) {
        emitter e = {t, rows->at, 0};
        emit_directory(&e, t->layout);
        if (!e.error && e.at > t->block)
            e.error = pm_sink_write(&t->sink, t->block, size_t(e.at - t->block));
        if (e.error) {
            err = e.error;
            status = ENCODE_FAILED;
        }
    }
    pm_lasting_return(t->block, t->lasting);
    if (status == ENCODE_DONE) return 0;
    rastconv_writer_failed(TIFF_MESSAGE, input, status == ENCODE_ROWS_LOST,
                           std::strerror(err ? err : EIO), "", message, message_bytes);
    return -1;
}

constexpr encoder TIFF_STREAM = {stream_begin, stream_flush, nullptr, nullptr, stream_end};

}  // namespace

int rastconv_write_tiff_stream(pm_source* in, raster_input* image, FILE* out, bool bigtiff,
                               char* message, size_t message_bytes)
{
    tiff_stream t{};
    t.out = out;
    t.bigtiff = bigtiff;
    return encode_image(&TIFF_STREAM, &t, in, image, message, message_bytes);
}
