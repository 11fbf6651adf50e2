// SPDX-License-Identifier: MIT
// Fuzz target: rastinfo's inspection over arbitrary bytes, as the program
// runs it, read as a file and as a pipe, with and without the checksum.
// Every way must give the same record; the checksum must be that of the
// whole input; and rastconv's own checks over the same bytes must accept
// exactly what the record says converts, and refuse the rest with the
// record's message. Both records are then written out, as text and JSON.
//
// The last input byte chooses the second reading, which takes the
// checksum: bit 0 set, as a pipe; clear, as the file again.
//
// The codec's own inspection and checks run with a small limit on the
// image set on their contexts, as an embedding program would set one; an
// image that converts is also inspected as a batch does it, leaving the
// rows' filler to the conversion, which looks at it as the rows pass: the
// record must come out the same.

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/null_output.h"
#include "raster/raster_examine.h"
#include "encode/convert.h"
#include "record/record.h"

namespace {

// The stored image the conversions may write: small, so that a header of a
// few bytes cannot make one write for long.
constexpr raster_limits LIMITS = {4 << 20, 0};

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "info_fuzz: %s\n", what);
        std::abort();
    }
}

rastinfo_record inspect(const uint8_t* data, size_t size, bool seekable, bool checksum)
{
    pm_source source;
    pm_source_open_memory(&source, data, size, seekable);
    rastinfo_record record;
    const int verdict = rastinfo_inspect(&source, checksum, &record);
    check(verdict == record.verdict, "the verdict returned is not the record's");
    check(source.pos == size, "the input is not read to its end");
    pm_source_close(&source);
    return record;
}


// Both forms of the record; the JSON one is returned to compare records
// field by field (the checksum left out).
std::string written(const rastinfo_record& record)
{
    rastinfo_record without = record;
    without.has_sha256 = false;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    check(out != nullptr, "no memory stream");
    rastinfo_write_text(out, "fuzz\xff", &record);
    const long text_end = std::ftell(out);
    rastinfo_write_json(out, "fuzz\xff", &without);
    std::fclose(out);
    std::string json(text + text_end, size - size_t(text_end));
    std::free(text);
    return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool pipe = data[size - 1] & 1;
    --size;

    const rastinfo_record file = inspect(data, size, true, false);
    const rastinfo_record other = inspect(data, size, !pipe, true);
    check(file.verdict != RASTER_VERDICT_UNREADABLE, "memory cannot fail to be read");
    check(written(file) == written(other), "the record depends on how the input is read");
    check(file.file_bytes == size, "the size is not the input's");
    check((file.verdict == RASTER_VERDICT_MENDED) == (file.quirks != 0), "quirks without the verdict");
    if (file.verdict <= RASTER_VERDICT_MENDED) {
        check(file.raster_bytes <= size && file.data_bytes <= file.raster_bytes,
              "the image occupies more than the file");
        check(file.trailing_bytes <= size - file.raster_bytes, "more trailing bytes than the file");
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, size, data);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    check(other.has_sha256 && std::memcmp(digest, other.sha256, sizeof digest) == 0,
          "the checksum is not that of the input");

    // The codec with its limit: the inspection and the reader's checks
    // agree on what converts, and the reader refuses the rest with the
    // inspection's message.
    raster_source source;
    raster_source_open_memory(&source, data, size, true);
    raster_inspect_options options{};
    options.limits = LIMITS;
    raster_inspection limited;
    (void)raster_inspect(&source, &options, &limited);
    check(source.pos == size, "the input is not read to its end");
    if (limited.verdict != file.verdict)
        check(limited.verdict == RASTER_VERDICT_INVALID && file.verdict <= RASTER_VERDICT_MENDED,
              "the limit changes more than what converts");
    check(raster_source_seek(&source, 0) == 0, "memory cannot be read again");
    raster_input image{};
    image.limits = LIMITS;
    char message[256];
    const int prepared = raster_input_prepare(&source, &image, message, sizeof message);
    if (limited.verdict <= RASTER_VERDICT_MENDED) {
        check(prepared == 0, "rastconv refuses what the record says converts");
        check(std::memcmp(&image.pixels, &limited.pixels, sizeof image.pixels) == 0,
              "rastconv writes another output");
    } else {
        check(prepared != 0, "rastconv converts what the record refuses");
        const char* expected = limited.verdict == RASTER_VERDICT_INVALID
                                   ? limited.message
                                   : "unable to read in rasterfile header";
        check(std::strcmp(message, expected) == 0, "rastconv refuses with another message");
    }
    raster_source_close(&source);

    FILE* const out = fuzz_null_output("info_fuzz");
    if (prepared == 0 && out) {
        pm_source later;
        pm_source_open_memory(&later, data, size, true);
        options.filler_later = true;
        raster_inspection spared;
        (void)raster_inspect(&later, &options, &spared);
        check(pm_source_seek(&later, 0) == 0, "the input cannot be read again");
        check(raster_input_prepare(&later, &image, message, sizeof message) == 0,
              "rastconv refuses what it converted");
        image.watch_filler = spared.filler_unchecked;
        check(rastconv_write_pnm(&later, &image, out, false, message, sizeof message) == 0,
              "the conversion fails on memory");
        raster_inspection_rows_read(&spared, &image);
        check(spared.verdict == limited.verdict && spared.quirks == limited.quirks,
              "the conversion sees the filler otherwise");
        pm_source_close(&later);
    }
    raster_input_release(&image);
    return 0;
}
