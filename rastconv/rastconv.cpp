// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM, PPM, PNG or TIFF image.
//
//   rastconv [-qp] [-o file] [-f pnm|png|tiff] [-z level] [-j threads]
//            [--tiff-compression=none|lzw|deflate] [--sync] [--] [rastfile]
//   rastconv [options] -d dir [-r] [-j n] [--force] [--report file] [--checksum]
//            [--max-pixels n] [--files-from list] [--shard k/n]
//            [--review dir [--review-sample percent] [--review-seed n]] [--] [input...]
//
// Reads the named file, or standard input, and writes the image on standard
// output, or into the file -o names: PBM for plain bilevel images, PGM for
// grey ones, PPM for colour, or the same pixels as PNG or TIFF. Given an
// output directory (-d), directories (-r) or a list of inputs, it converts
// them all in a batch.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch_convert.h"
#include "images.h"
#include "encode/convert.h"
#include "encode/formats.h"
#include "review/review.h"
#include "support/lasting.h"
#include "support/names.h"
#include "support/output.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

// Set once the command line is known to ask for a batch: its mistakes then
// end with status 2, as scripts expect, the filter's with status 1 as they
// always have.
bool batch_mode = false;

// A mistake on the command line: status 2 in a batch, else pm_error's.
// A mistake about a batch's options: status 2 whatever the mode.
[[noreturn]] void batch_usage(const char* message)
{
    std::fprintf(stderr, "%s: %s\n", pm_progname(), message);
    std::exit(BATCH_EXIT_USAGE);
}

// A mistake on the command line: status 2 in a batch, else pm_error's.
[[noreturn]] void usage_error(const char* format, const char* word)
{
    std::string message(size_t(std::snprintf(nullptr, 0, format, word)), '\0');
    std::snprintf(message.data(), message.size() + 1, format, word);
    if (!batch_mode) pm_error("%s", message.c_str());
    batch_usage(message.c_str());
}

// An option that only one format reads is refused with the others, so that
// a mistyped format does not go unnoticed.
void check_applies(bool given, const char* option, int format, int wanted, const char* name)
{
    if (!given || format == wanted) return;
    const std::string message =
        std::string("option '") + option + "' applies to " + name + " output only";
    usage_error("%s", message.c_str());
}

int parse_level(const char* word)
{
    if (word[0] >= '0' && word[0] <= '9' && word[1] == 0) return word[0] - '0';
    if (std::strcmp(word, "fast") == 0) return RASTCONV_PNG_LEVEL_FAST;
    usage_error("invalid PNG compression level '%s': use 0 to 9 or fast", word);
}

// Whether the command line asks for a batch (-d, -r or --files-from),
// read before the options are parsed, so that a mistake among them (an
// unknown option, an option without its value) already gets the batch's
// status. It reads the words as pnm_init does: options anywhere until
// "--", long ones by unambiguous prefix with one dash or two, short ones
// grouped, the first that takes a value taking the rest of the word or
// the next one.
bool asks_for_batch(int argc, char* const* argv, const pm_option* options, int count)
{
    // The flags every program has besides its own options.
    static const char* const SHARED_FLAGS[] = {"quiet", "plain", "help", "version"};
    static const char SHARED_LETTERS[] = "qphV";
    // The option named by `len` bytes of name: in full or by the only one
    // it begins; nullptr for a shared flag, several, or none.
    auto find_long = [&](const char* name, size_t len) -> const pm_option* {
        const pm_option* found = nullptr;
        int matches = 0;
        for (int k = 0; k < count; ++k) {
            const char* o = options[k].long_name;
            if (!o || std::strncmp(o, name, len) != 0) continue;
            if (o[len] == 0) return &options[k];
            found = &options[k];
            ++matches;
        }
        for (const char* f : SHARED_FLAGS) {
            if (std::strncmp(f, name, len) != 0) continue;
            if (f[len] == 0) return nullptr;
            found = nullptr;
            ++matches;
        }
        return matches == 1 ? found : nullptr;
    };
    auto is_batch = [](const pm_option* o) {
        return o->short_name == 'd' || o->short_name == 'r' ||
               (o->long_name && (!std::strcmp(o->long_name, "files-from") ||
                                 !std::strcmp(o->long_name, "audit-reports")));
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--")) return false;
        if (arg[0] != '-' || arg[1] == 0) continue;
        const bool two_dashes = arg[1] == '-';
        const char* name = arg + (two_dashes ? 2 : 1);
        const char* eq = std::strchr(name, '=');
        const size_t len = eq ? size_t(eq - name) : std::strlen(name);
        bool single_letter = false;
        if (!two_dashes && name[1] == 0) {
            single_letter = std::strchr(SHARED_LETTERS, name[0]) != nullptr;
            for (int k = 0; k < count; ++k) single_letter |= options[k].short_name == name[0];
        }
        if (len > 0 && !single_letter) {
            if (const pm_option* o = find_long(name, len)) {
                if (is_batch(o)) return true;
                if (o->value && !eq) ++i;
                continue;
            }
        }
        if (two_dashes) continue;
        for (const char* p = name; *p; ++p) {
            const pm_option* o = nullptr;
            for (int k = 0; k < count; ++k)
                if (options[k].short_name == *p) o = &options[k];
            if (!o) {
                if (std::strchr(SHARED_LETTERS, *p)) continue;
                break;
            }
            if (is_batch(o)) return true;
            if (o->value) {
                if (!p[1]) ++i;
                break;
            }
        }
    }
    return false;
}

// Keeps each input's record for the review page (--review).
void keep_for_review(void* context, size_t index, const batch_input& input, int outcome,
                     const std::string& record)
{
    static_cast<std::vector<review_entry>*>(context)->push_back(
        {input.path, input.key, batch_outcome_name(outcome), record, index});
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* output_option = nullptr;
    bool sync_option = false;
    const char* format_option = nullptr;
    const char* level_option = nullptr;
    const char* compression_option = nullptr;
    batch_options batch{};
    const char* jobs_option = nullptr;
    const char* max_pixels_option = nullptr;
    const char* shard_option = nullptr;
    const char* review_option = nullptr;
    const char* review_sample_option = nullptr;
    const char* review_seed_option = nullptr;
    const char* image_option = nullptr;
    const char* audit_option = nullptr;
    const pm_option options[] = {
        {'o', "output", &output_option, nullptr},
        {0, "sync", nullptr, &sync_option},
        {'f', "format", &format_option, nullptr},
        {'z', "png-level", &level_option, nullptr},
        {0, "tiff-compression", &compression_option, nullptr},
        {'d', "directory", &batch.dir, nullptr},
        {'r', "recursive", nullptr, &batch.recursive},
        {'j', "jobs", &jobs_option, nullptr},
        {0, "force", nullptr, &batch.force},
        {0, "report", &batch.report, nullptr},
        {0, "checksum", nullptr, &batch.checksum},
        {0, "max-pixels", &max_pixels_option, nullptr},
        {0, "files-from", &batch.files_from, nullptr},
        {0, "shard", &shard_option, nullptr},
        {0, "review", &review_option, nullptr},
        {0, "review-sample", &review_sample_option, nullptr},
        {0, "review-seed", &review_seed_option, nullptr},
        {0, "keep-extension", nullptr, &batch.keep_extension},
        {0, "all-images", nullptr, &batch.all_images},
        {0, "image", &image_option, nullptr},
        {0, "audit-reports", &audit_option, nullptr},
    };
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output, or to\n"
                "PNG or TIFF holding the same pixels.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n"
                "  -o, --output FILE\n"
                "                  write FILE instead of standard output (- for standard\n"
                "                  output); FILE is replaced only once the image is whole,\n"
                "                  and its extension chooses the format unless -f does\n"
                "      --sync      flush the output to the disk before finishing\n"
                "  -f, --format FORMAT  pnm (the default), png or tiff\n"
                "  -z, --png-level N    PNG compression, 0 (none) to 9 (smallest), or fast;\n"
                "                       default 4\n"
                "  -j, --jobs N         threads that deflate a PNG (default: the CPUs)\n"
                "  --tiff-compression C none (the default), lzw or deflate\n"
                "      --image N   convert the N-th of the rasterfiles appended back to\n"
                "                  back in the input (default 1, the first)\n"
                "\nbatch conversion (-d, -r or --files-from):\n"
                "  -d, --directory DIR  write each output into DIR, named after its input\n"
                "  -r, --recursive      convert the files below directories, mirroring them\n"
                "      --files-from LIST  also convert the files LIST names, one a line or\n"
                "                       NUL-separated (- for standard input)\n"
                "  -j, --jobs N         convert N files at once (default: the CPUs)\n"
                "      --force          replace outputs that exist (default: skip them)\n"
                "      --report FILE    write one JSON record per input into FILE\n"
                "      --checksum       add the SHA-256 of input and output to the report\n"
                "      --max-pixels N   refuse inputs describing more pixels (default 2^28)\n"
                "      --shard K/N      convert only the K-th of N shares of the inputs, so\n"
                "                       that N machines split them (K from 1 to N)\n"
                "      --keep-extension name every output after its input's whole name\n"
                "                       (a.ras.pgm); without it only names that clash\n"
                "      --all-images     also convert each rasterfile appended to an input,\n"
                "                       as NAME-2, NAME-3, ...\n"
                "      --audit-reports N  with the inputs and options of a run split into\n"
                "                       N shards, check that the reports concatenated in\n"
                "                       --report FILE (- for standard input) hold one\n"
                "                       record of each input; print the shards to run again\n"
                "      --review DIR     write a page for people to review into DIR: the\n"
                "                       flagged inputs and a sample of the rest\n"
                "      --review-sample PERCENT  the sample's share (default 10)\n"
                "      --review-seed N  choose another sample (default 0)\n",
                options, int(sizeof options / sizeof options[0]));
    if (asks_for_batch(argc, argv, options, int(sizeof options / sizeof options[0]))) {
        batch_mode = true;
        pm_usage_status(BATCH_EXIT_USAGE);
    }
    pnm_init(&argc, argv);

    // Two operands without -d stay the filter's usage error, as they always were.
    batch_mode = batch.dir || batch.recursive || batch.files_from || audit_option;
    if (batch_mode && output_option) batch_usage("-o names one output: use -d DIR for several");
    if (!batch_mode && shard_option) batch_usage("--shard splits a batch: give -d DIR");
    if (!batch_mode && (review_option || review_sample_option || review_seed_option))
        batch_usage("--review reviews a batch: give -d DIR");
    if (!batch_mode && (batch.keep_extension || batch.all_images))
        batch_usage(batch.all_images ? "--all-images names outputs in a batch: give -d DIR, or "
                                       "--image N for one image"
                                     : "--keep-extension names outputs in a batch: give -d DIR");
    if (batch_mode && image_option) batch_usage("--image picks one image: use --all-images in a batch");
    uint64_t image_number = 1;
    if (image_option && (!pm_read_count(image_option, &image_number) || image_number == 0))
        usage_error("%s", "--image takes the number of an image, 1 for the first");

    // The output file's name chooses the format when -f does not.
    char message[512];
    const int format = rastconv_choose_format(format_option, batch_mode ? nullptr : output_option,
                                              message, sizeof message);
    if (format == RASTCONV_FORMAT_UNKNOWN) usage_error("%s", message);
    const bool plain = pnm_plainoutput(0);
    check_applies(plain, "--plain", format, RASTCONV_FORMAT_PNM, "PNM");
    check_applies(level_option, "--png-level", format, RASTCONV_FORMAT_PNG, "PNG");
    check_applies(compression_option, "--tiff-compression", format, RASTCONV_FORMAT_TIFF, "TIFF");
    rastconv_writer writer;
    writer.format = format;
    writer.plain = plain;
    if (level_option) writer.png.level = parse_level(level_option);
    if (compression_option) {
        writer.tiff.compression = rastconv_tiff_compression_from_word(compression_option);
        if (writer.tiff.compression < 0)
            usage_error("unknown TIFF compression '%s': use none, lzw or deflate", compression_option);
    }

    if (batch_mode) {
        if (jobs_option) {
            uint64_t jobs = 0;
            if (!pm_read_count(jobs_option, &jobs) || jobs < 1 || jobs > 1024)
                batch_usage("-j takes a number of jobs from 1 to 1024");
            batch.jobs = int(jobs);
        }
        if (max_pixels_option) {
            uint64_t pixels = 0;
            if (!pm_read_count(max_pixels_option, &pixels) || pixels == 0)
                batch_usage("--max-pixels takes a positive number of pixels");
            batch.max_pixels = pixels;
        }
        if (shard_option) {
            uint64_t k = 0, n = 0;
            const char* slash = std::strchr(shard_option, '/');
            const std::string first = slash ? std::string(shard_option, slash) : std::string();
            const bool ok = slash && pm_read_count(first.c_str(), &k) &&
                            pm_read_count(slash + 1, &n) && n >= 1 && n <= 1000000 && k >= 1 &&
                            k <= n;
            if (!ok) batch_usage("--shard takes K/N, the K-th of N shares, K from 1 to N");
            batch.shard = uint32_t(k);
            batch.shards = uint32_t(n);
        }
        review_options review{review_option, REVIEW_DEFAULT_SAMPLE_PERCENT, 0,
                              batch.max_pixels ? batch.max_pixels : BATCH_MAX_PIXELS, batch.jobs};
        if (review_sample_option) {
            char* end = nullptr;
            review.sample_percent = std::strtod(review_sample_option, &end);
            if (end == review_sample_option || *end || !std::isfinite(review.sample_percent) ||
                review.sample_percent < 0 || review.sample_percent > 100)
                batch_usage("--review-sample takes a percentage from 0 to 100");
        }
        if (review_seed_option && !pm_read_count(review_seed_option, &review.seed))
            batch_usage("--review-seed takes a number");
        if ((review_sample_option || review_seed_option) && !review_option)
            batch_usage("--review-sample and --review-seed choose what --review DIR shows");
        std::vector<review_entry> records;
        if (review_option) {
            batch.review = review_option;
            batch.finished = keep_for_review;
            batch.finished_context = &records;
        }
        batch.quiet = pm_quiet();
        const rastconv_batch_context conversion{writer, sync_option, batch.checksum, {}};
        const batch_conversion converting = rastconv_batch_conversion(&conversion);
        if (audit_option) {
            uint64_t shards = 0;
            if (!pm_read_count(audit_option, &shards) || shards < 1 || shards > 1000000)
                batch_usage("--audit-reports takes the number of shards, 1 or more");
            if (!batch.report) batch_usage("--audit-reports reads the reports --report FILE names");
            if (shard_option) batch_usage("--audit-reports checks every shard: leave out --shard");
            return batch_verify(batch, converting.extensions, argv + 1, argc - 1, uint32_t(shards));
        }
        int status = batch_run(batch, converting, argv + 1, argc - 1);
        if (review_option && status != BATCH_EXIT_USAGE) {
            if (review.jobs <= 0) review.jobs = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
            std::string failure;
            if (review_write(review, std::move(records), &failure) != 0) {
                std::fprintf(stderr, "%s: %s\n", pm_progname(), pm_shown_name(failure).c_str());
                status = BATCH_EXIT_IO;
            }
        }
        return status;
    }

    // One image: -j is the threads that deflate a PNG (its bytes are the
    // same for any number); a batch's workers deflate on one each.
    if (format == RASTCONV_FORMAT_PNG) {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        uint64_t threads = uint64_t(cpus > 0 ? cpus : 1);
        if (jobs_option && (!pm_read_count(jobs_option, &threads) || threads < 1 || threads > 1024))
            usage_error("-j takes a number of threads from 1 to 1024, not '%s'", jobs_option);
        writer.png.threads = int(threads);
    }

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage("[rastfile]");

    pm_output output;
    if (const int status = pm_output_open(&output, output_option); status != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, status));
    // The same large buffer standard output has, so that a file named
    // takes the plain forms in as few writes; from the lasting region, whose
    // pages come faulted in at once.
    constexpr size_t FILE_BUFFER_BYTES = size_t(1) << 20;
    if (output.f != stdout)
        if (void* file_buffer = pm_lasting_alloc(FILE_BUFFER_BYTES))
            std::setvbuf(output.f, static_cast<char*>(file_buffer), _IOFBF, FILE_BUFFER_BYTES);

    // Read through the descriptor, from where a shell that shares it left it.
    pm_source source;
    if (pm_source_open(&source, fileno(in)) != 0) pm_error("out of memory");
    raster_input* image = new (std::nothrow) raster_input();
    if (!image) pm_error("out of memory");
    if (image_number > 1 && rastconv_seek_image(&source, image_number, message, sizeof message) != 0)
        pm_error("%s", source.error ? std::strerror(source.error) : message);
    if (raster_input_prepare(&source, image, message, sizeof message) != 0 ||
        rastconv_write(&writer, &source, image, output.f, message, sizeof message) != 0)
        pm_error("%s", message);  // which abandons the output
    raster_input_release(image);
    delete image;
    pm_source_close(&source);
    pm_close(in);
    if (const int status = pm_output_commit(&output, sync_option); status != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, status));
    return EXIT_SUCCESS;
}
