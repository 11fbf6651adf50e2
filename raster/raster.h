// SPDX-License-Identifier: MIT
// The Sun rasterfile format: constants, in-memory records, the decoder and
// the writer. The codec (this folder) links nothing else of the project's
// and never prints, exits, throws or installs a signal handler: every
// refusal is a status and a message. raster_source.h reads the caller's
// bytes, raster_input.h reads a rasterfile from them with every check and
// limit, raster_examine.h says what an input holds; raster_stdio/ offers
// the classic FILE* functions on top.
//
// A rasterfile is a 32-byte header of eight signed big-endian 32-bit words,
// then a colormap section of `maplength` bytes, then the image data. Stored
// rows are padded to a whole number of 16-bit units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t RASTER_MAGIC = 0x59a66a95;
constexpr int RASTER_HEADER_BYTES = 32;

// Rasterfile types (the header's `type`).
constexpr int32_t RASTER_TYPE_OLD = 0;
constexpr int32_t RASTER_TYPE_STANDARD = 1;
constexpr int32_t RASTER_TYPE_BYTE_ENCODED = 2;  // run-length encoded, see below
constexpr int32_t RASTER_TYPE_RGB = 3;           // 24/32-bit pixels in red, green, blue order
constexpr int32_t RASTER_TYPE_TIFF = 4;
constexpr int32_t RASTER_TYPE_IFF = 5;
constexpr int32_t RASTER_TYPE_EXPERIMENTAL = 0xffff;

// Colormap types (the header's `maptype`).
constexpr int32_t RASTER_MAP_NONE = 0;
constexpr int32_t RASTER_MAP_EQUAL_RGB = 1;  // red, green and blue tables of maplength / 3
constexpr int32_t RASTER_MAP_RAW = 2;        // one table of maplength bytes

// Byte-encoded data: a byte other than 0x80 stands for itself; 80 00 is one
// 0x80; 80 n c is n + 1 copies of c (n from 1 to 255).
constexpr uint8_t RASTER_ESCAPE = 0x80;

// Largest stored image the module reads or allocates unless the caller
// sets another limit (raster_decoder.max_image_bytes, raster_limits). Far
// beyond any real rasterfile, but it keeps a hostile header from asking
// for more than the address space.
constexpr uint64_t RASTER_DEFAULT_MAX_IMAGE_BYTES = uint64_t(1) << 40;

// The header exactly as stored: every word signed, nothing validated.
struct raster_header {
    int32_t magic;
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t length;     // bytes of image data; read only for byte-encoded files
    int32_t type;
    int32_t maptype;
    int32_t maplength;  // bytes of the colormap section
};

struct raster_colormap {
    int32_t type;     // RASTER_MAP_EQUAL_RGB or RASTER_MAP_RAW
    int32_t length;   // entries in each table
    uint8_t* map[3];  // red, green, blue; a raw map has one table behind all three
};

struct raster_image_data {
    int32_t linebytes;  // bytes per stored row, padding included
    uint8_t* image;     // height rows of linebytes bytes, top row first
};

struct raster_image {
    int32_t width;
    int32_t height;
    int32_t depth;
    raster_image_data* data;
};

// Bytes per stored row: width * depth bits rounded up to 16 bits. Returns -1
// when width or depth is negative or the row does not fit in an int32_t.
[[nodiscard]] int64_t raster_linebytes(int32_t width, int32_t depth);

// Total stored bytes of a width x height image of this depth, or -1 when
// the values are negative or the image is larger than
// RASTER_DEFAULT_MAX_IMAGE_BYTES.
[[nodiscard]] int64_t raster_image_bytes(int32_t width, int32_t height, int32_t depth);

// A new image with uninitialised rows, or nullptr when the sizes are out of
// range or memory cannot be obtained. Release it with raster_image_free.
[[nodiscard]] raster_image* raster_image_create(int32_t width, int32_t height, int32_t depth);

// A new image record around `rows`, a malloc'd block of the image's stored
// rows, which the image then owns. nullptr when the sizes are out of range or
// a record cannot be obtained; rows then stay the caller's.
[[nodiscard]] raster_image* raster_image_adopt(int32_t width, int32_t height, int32_t depth,
                                               uint8_t* rows);

// 0 for RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED and RASTER_TYPE_RGB;
// the RASTER_ERR_TYPE_* code of every other type.
[[nodiscard]] int raster_type_status(int32_t type);

// Releases the rows, the data record and the image. Accepts nullptr.
void raster_image_free(raster_image* image);

// ---- The decoder: every rasterfile is read through it ----------------------
//
// The decoder reads a rasterfile from bytes the caller holds, in the shape
// of zlib's z_stream: the caller points next_in/avail_in at the bytes it has
// and next_out/avail_out at room for what comes out, and each call uses what
// it can and says why it stopped. It holds no pointer between calls beyond
// those, reads no file, obtains no memory and never ends the program: every
// refusal is a status code, and raster_strerror words it. A run or escape
// split between two pieces of input, or between two pieces of output, is
// kept in the record.
//
//   raster_decoder d;
//   raster_decoder_init(&d, nullptr);
//   d.next_in = bytes; d.avail_in = n; d.last_input = n_is_all;
//   status = raster_decode_header(&d);           // RASTER_DONE: d.header is filled
//   status = raster_decode_colormap(&d);         // when d.header.maplength != 0
//   d.next_out = rows; d.avail_out = room;
//   status = raster_decode_image(&d);            // repeat with more input or room
//
// Counting mode: with next_out nullptr the colormap and the image data are
// used and counted (total_out) but written nowhere, so one pass over data
// the caller will not keep says whether it is complete, and how far it
// reaches, in the same code that decodes it.

// Why a call stopped. RASTER_DONE: the section is complete (for the image,
// every row produced and the image data consumed as far as it goes).
// RASTER_NEED_INPUT: every input byte is used and more are needed; hand
// them in, or set last_input when there are none. RASTER_NEED_OUTPUT: the
// output room is full; hand in more.
constexpr int RASTER_DONE = 1;
constexpr int RASTER_NEED_INPUT = 2;
constexpr int RASTER_NEED_OUTPUT = 3;

// Refusals, all negative; raster_strerror gives each one's message.
constexpr int RASTER_ERR_HEADER = -1;         // not a rasterfile, or the header is cut short
constexpr int RASTER_ERR_COLORMAP = -2;       // the colormap section is cut short, or its size negative
constexpr int RASTER_ERR_IMAGE = -3;          // the image data ends before the image, or a negative length
constexpr int RASTER_ERR_TOO_LARGE = -4;      // the stored rows would pass max_image_bytes
constexpr int RASTER_ERR_TYPE_OLD = -5;
constexpr int RASTER_ERR_TYPE_TIFF = -6;
constexpr int RASTER_ERR_TYPE_IFF = -7;
constexpr int RASTER_ERR_TYPE_EXPERIMENTAL = -8;
constexpr int RASTER_ERR_TYPE_UNKNOWN = -9;
constexpr int RASTER_ERR_MAPTYPE_UNKNOWN = -10;
constexpr int RASTER_ERR_ORDER = -11;         // a call out of order

// The message of a status: "unable to read in rasterfile header", "unknown
// rasterfile type", and so on; "" for the codes that are not refusals.
[[nodiscard]] const char* raster_strerror(int status);

// What a careful writer would not have written, yet reads as a whole
// image: one vocabulary for the decoder (raster_decoder.quirks) and the
// inspection (raster_examine.h), which adds the findings outside the
// image data. raster_quirk_name and raster_quirk_text word each one.
constexpr uint32_t RASTER_QUIRK_LENGTH_LONG = 1u << 0;    // the input ended before `length` bytes
constexpr uint32_t RASTER_QUIRK_LENGTH_ZERO = 1u << 1;    // byte-encoded, length 0: all zero
constexpr uint32_t RASTER_QUIRK_RUN_CUT = 1u << 2;        // a run or bytes past the image, dropped
constexpr uint32_t RASTER_QUIRK_ESCAPE_CUT = 1u << 3;     // an escape cut off at the end of the data
constexpr uint32_t RASTER_QUIRK_ZERO_FILLED = 1u << 4;    // encoded data ended early: rows are zero
constexpr uint32_t RASTER_QUIRK_MAP_REMAINDER = 1u << 5;  // equal-RGB maplength % 3 != 0
constexpr uint32_t RASTER_QUIRK_ROW_PADDING = 1u << 6;    // filler bits or bytes not zero
constexpr int RASTER_QUIRK_COUNT = 7;

// A quirk's short name ("length-long", ...) and a phrase saying what it
// means; "" for anything but one RASTER_QUIRK_* bit.
[[nodiscard]] const char* raster_quirk_name(uint32_t quirk);
[[nodiscard]] const char* raster_quirk_text(uint32_t quirk);

// The header's type ("standard", ..., "unknown") and maptype ("none",
// "equal-rgb", "raw", "unknown").
[[nodiscard]] const char* raster_type_name(int32_t type);
[[nodiscard]] const char* raster_maptype_name(int32_t maptype);

struct raster_decoder {
    // The caller's: input bytes and output room, advanced by each call.
    const uint8_t* next_in;
    size_t avail_in;
    uint8_t* next_out;         // nullptr: count, write nothing
    size_t avail_out;
    bool last_input;           // next_in holds the input's last bytes
    // Set by the calls, for the caller to read.
    uint64_t total_in;         // bytes used since raster_decoder_init
    uint64_t total_out;        // image bytes produced or counted
    uint64_t want_in;          // input bytes the current section can still use, at most
    raster_header header;      // filled by raster_decode_header
    uint64_t linebytes;        // set when the image data begins
    uint64_t image_bytes;
    uint32_t quirks;           // RASTER_QUIRK_* met so far
    // The caller's limit on the stored rows: RASTER_DEFAULT_MAX_IMAGE_BYTES
    // from raster_decoder_init, lowered (or raised) before the image data.
    uint64_t max_image_bytes;
    // Private to the decoder.
    int phase;
    uint32_t held_bytes;       // header bytes, or an escape's first bytes, gathered so far
    uint8_t held[RASTER_HEADER_BYTES];
    uint64_t section_left;     // colormap or image-data bytes not yet used
    uint32_t run_left;         // copies of run_byte owed to the output
    uint8_t run_byte;
    bool data_ended;           // the encoded data is over: the rest of the image is zero
};

// Readies d for a file from its first byte (header nullptr), or, when the
// caller has read the header some other way, for the section after it
// (the colormap, or the image data once the caller has consumed that).
void raster_decoder_init(raster_decoder* d, const raster_header* header);

// The 32-byte header. A wrong magic number is refused after its four bytes,
// reading no further; a header the input ends inside is refused once
// last_input is set. Checks no other field.
[[nodiscard]] int raster_decode_header(raster_decoder* d);

// The colormap section: its bytes in file order (the red, green and blue
// tables of an equal-RGB map, or the one raw table) are copied to the
// output, or only counted. An equal-RGB section whose size is not a
// multiple of 3 ends before its last one or two bytes, which belong to the
// image data; map type 0 has its section used and written nowhere; a
// negative size is RASTER_ERR_COLORMAP except for map type 0, whose section
// is then empty; any other map type is RASTER_ERR_MAPTYPE_UNKNOWN.
[[nodiscard]] int raster_decode_colormap(raster_decoder* d);

// The image data, as the stored rows, top row first, padding included,
// into the output in pieces of any size. Checks first the image's size
// (RASTER_ERR_TOO_LARGE for a negative one or one over max_image_bytes), then the type
// (the RASTER_ERR_TYPE_* codes), then a byte-encoded length (negative:
// RASTER_ERR_IMAGE).
//
// Standard and RGB data is the next image_bytes bytes. Byte-encoded data is
// at most `length` bytes: output past the end of the image is dropped, an
// escape cut off by the end of the `length` bytes ends the data, and rows
// the data does not reach are zero. The input may end before `length` bytes
// (editors store the decoded size there): that is no error as long as what
// came fills the image. Once every row is out, the call goes on using the
// rest of the `length` bytes, and returns RASTER_DONE when they are used or
// the input has ended. The first call makes the checks even when it is
// given neither input nor room (next_out set, avail_out 0). Writing, a call
// may change up to 15 bytes of the room past those it produces.
[[nodiscard]] int raster_decode_image(raster_decoder* d);

// Upper bound on the byte-encoded size of `bytes` input bytes: every run
// costs at most 1.5 bytes per input byte except a lone 0x80 (two bytes), and
// two lone 0x80 runs always have a cheaper run between them. For an even
// count (every stored image) this is exactly 3 * bytes / 2.
constexpr uint64_t raster_encoded_bound(uint64_t bytes) { return bytes + (bytes + 1) / 2; }

// Byte-encodes in[0..n) into out, treating the input as one sequence (runs
// cross row boundaries), and returns the number of bytes written. out must
// hold raster_encoded_bound(n) bytes and must not overlap in.
[[nodiscard]] size_t raster_encode(const uint8_t* in, size_t n, uint8_t* out);

// The encoding of a sequence that arrives in pieces, such as bands of rows:
// the run still open at the end of one piece continues into the next, so
// the items are exactly those of raster_encode over the whole sequence.
// Zero-initialise before the first piece.
struct raster_encode_state {
    uint64_t encoded_bytes;  // bytes of the items completed so far
    uint32_t run_count;      // bytes of the open run, 0 to 255
    uint8_t run_byte;
};

// A counting pass: adds to s->encoded_bytes what in[0..n) contributes,
// without producing the items. raster_encode_count_end closes the open run
// and returns the encoded size of everything counted. The length word of a
// byte-encoded rasterfile written a band at a time comes from such a pass.
void raster_encode_count(raster_encode_state* s, const uint8_t* in, size_t n);
[[nodiscard]] uint64_t raster_encode_count_end(raster_encode_state* s);

// Writing a rasterfile a band at a time, in constant memory: the header and
// the colormap, then the stored rows in as many pieces as the caller likes,
// then the end. raster_write (raster_stdio/) is this sequence over one
// whole image.
//
// The writer puts its bytes into the caller's sink; raster_write_begin is
// the adapter for a FILE*.
//
// The byte-encoded type needs its length word before the data. Either pass
// the length a counting pass found (raster_encode_count over the same
// stored bytes), or RASTER_LENGTH_PATCHED to a sink that can patch (a
// seekable stream that is not in append mode): the word is then written
// when the data is complete, by going back to it.
constexpr int64_t RASTER_LENGTH_PATCHED = -1;

// Where a writer's bytes go. write takes the next n bytes: 0, or -1 when
// they cannot be written. patch, when the sink has it, writes n bytes again
// at `offset`, counted from the first byte the writer gave, and leaves the
// next write where it was: 0 or -1.
struct raster_sink {
    int (*write)(void* user, const uint8_t* bytes, size_t n);
    int (*patch)(void* user, uint64_t offset, const uint8_t* bytes, size_t n);
    void* user;
};

// Whether f can take a patched length: it can seek, and it is not in append
// mode, where every write goes to the end whatever the position.
[[nodiscard]] bool raster_write_can_patch(FILE* f);

// Holds where the writing stands between calls; fill it with
// raster_write_begin and release it with raster_write_end.
struct raster_writer {
    raster_sink sink;
    FILE* f;                    // the FILE* adapter's stream, or nullptr
    long file_start;            // the FILE* adapter's: stream position of the first byte
    int32_t type;
    int status;                 // 0, or -1 once a call has failed
    uint64_t image_bytes;       // stored bytes the image holds
    uint64_t received_bytes;    // stored bytes given so far
    int64_t length;             // the length word, or RASTER_LENGTH_PATCHED
    raster_encode_state encoder;
    uint8_t* buffer;            // byte-encoded items not yet written
    size_t buffer_bytes;
    size_t buffer_fill;
};

// Checks the arguments, writes the header and the colormap (map nullptr for
// none), and readies w for the rows of a width x height image of this depth.
// `length` matters only for RASTER_TYPE_BYTE_ENCODED (see above); the other
// types' length is their stored rows. Returns, with nothing written, the
// RASTER_ERR_TYPE_* code of a type other than standard, RGB and
// byte-encoded, RASTER_ERR_MAPTYPE_UNKNOWN for a map type other than
// equal-RGB and raw, or -1 when the stored rows, the length or the colormap
// are too large for the header's 32-bit words, a patched length is asked for
// on a stream that cannot seek or is in append mode, or the encoding buffer
// (at most about 1.4 MiB) cannot be obtained; -1 when a write fails. A
// patched length word holds 0xffffffff until raster_write_end writes it: a
// reader refuses a negative length, so a file cut short before the end
// never reads as a whole image. After any return, w must be passed to
// raster_write_end.
[[nodiscard]] int raster_write_begin(raster_writer* w, FILE* f, int32_t width, int32_t height,
                                     int32_t depth, const raster_colormap* map, int32_t type,
                                     int64_t length);

// raster_write_begin for image_bytes bytes of stored rows as an image
// record holds them (its linebytes times its height), however they were
// sized.
[[nodiscard]] int raster_write_begin_sized(raster_writer* w, FILE* f, int32_t width,
                                           int32_t height, int32_t depth, int64_t image_bytes,
                                           const raster_colormap* map, int32_t type,
                                           int64_t length);

// raster_write_begin over the caller's sink, for stored rows of image_bytes
// bytes (linebytes times height, or -1 when those are out of range). A
// patched length needs sink->patch. The sink must stay valid until
// raster_write_end.
[[nodiscard]] int raster_write_begin_to(raster_writer* w, const raster_sink* sink, int32_t width,
                                        int32_t height, int32_t depth, int64_t image_bytes,
                                        const raster_colormap* map, int32_t type,
                                        int64_t length);

// Writes the next rows_bytes bytes of the stored rows, top row first,
// padding included. Pieces may be of any size and need not end on a row;
// runs of the byte-encoded form carry from one piece to the next. Returns
// -1 when a write fails, more bytes are given than the image holds, or an
// earlier call failed.
[[nodiscard]] int raster_write_rows(raster_writer* w, const uint8_t* rows, size_t rows_bytes);

// Counts the next rows_bytes bytes of stored rows as written when the
// caller has put them on the stream itself, after flushing it: for
// instance copied from a file by the kernel, with no copy in between. Only
// for the standard and RGB types, whose rows are written as they are.
// Returns -1 for the byte-encoded type, when more bytes are counted than
// the image holds, or after a failure.
[[nodiscard]] int raster_write_rows_copied(raster_writer* w, size_t rows_bytes);

// Finishes the image data (the last items, a patched length word) and
// releases what the writer holds. Returns 0 when the whole image was given
// and everything was written; -1 otherwise, or when the byte-encoded data
// differs in size from the length given to raster_write_begin. Never
// closes the stream; only a patched length word seeks on it, which makes
// stdio write out what it holds.
[[nodiscard]] int raster_write_end(raster_writer* w);
