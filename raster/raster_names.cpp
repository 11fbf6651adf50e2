// SPDX-License-Identifier: MIT
// The words for the format's codes and the quirks: one vocabulary for
// every reader and report.

#include "raster.h"

namespace {

// Pairs one quirk bit with its short name for reports and the sentence that explains it.
struct quirk_info {
    uint32_t bit;
    const char* name;
    const char* text;
};

// Lookups scan this table in order, so if a bit were listed twice, only its first entry's words
// would ever be returned.
constexpr quirk_info QUIRKS[RASTER_QUIRK_COUNT] = {
    {RASTER_QUIRK_LENGTH_LONG, "length-long",
     "the file ends before the length word's count of encoded bytes; the data fills the image"},
    {RASTER_QUIRK_LENGTH_ZERO, "length-zero",
     "byte-encoded with a length word of 0: the image reads as zeros"},
    {RASTER_QUIRK_RUN_CUT, "run-cut",
     "the encoded data reaches past the end of the image; the rest is dropped"},
    {RASTER_QUIRK_ESCAPE_CUT, "escape-cut",
     "an escape is cut off by the end of the encoded data"},
    {RASTER_QUIRK_ZERO_FILLED, "zero-filled",
     "the encoded data ends before the image; the rows it does not reach are zero"},
    {RASTER_QUIRK_MAP_REMAINDER, "map-remainder",
     "the equal-RGB colormap length is not a multiple of 3; what is left over is image data"},
    {RASTER_QUIRK_ROW_PADDING, "row-padding",
     "the filler at the end of the stored rows is not zero"},
};

}  // namespace

// A quirk matches only when it equals one entry's bit exactly, so a value with several bits set,
// or with none, finds no entry.
const char* raster_quirk_name(uint32_t quirk)
{
    for (const quirk_info& q : QUIRKS)
        if (q.bit == quirk) return q.name;
    // An unmatched quirk gives an empty string rather than nullptr, so a caller can print the
    // result without a check.
    return "";
}

// The same lookup as raster_quirk_name, returning the explanatory sentence instead of the short
// name.
const char* raster_quirk_text(uint32_t quirk)
{
    for (const quirk_info& q : QUIRKS)
        if (q.bit == quirk) return q.text;
    return "";
}

const char* raster_type_name(int32_t type)
{
    switch (type) {
    case RASTER_TYPE_OLD: return "old";
    case RASTER_TYPE_STANDARD: return "standard";
    case RASTER_TYPE_BYTE_ENCODED: return "byte-encoded";
    case RASTER_TYPE_RGB: return "rgb";
    case RASTER_TYPE_TIFF: return "tiff";
    case RASTER_TYPE_IFF: return "iff";
    case RASTER_TYPE_EXPERIMENTAL: return "experimental";
    // Every type not listed above, negative values included, is reported as "unknown".
    default: return "unknown";
    }
}

const char* raster_maptype_name(int32_t maptype)
{
    switch (maptype) {
    case RASTER_MAP_NONE: return "none";
    case RASTER_MAP_EQUAL_RGB: return "equal-rgb";
    case RASTER_MAP_RAW: return "raw";
    // Any map type other than none, equal-RGB and raw is reported as "unknown".
    default: return "unknown";
    }
}
