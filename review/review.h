// SPDX-License-Identifier: MIT
// The review page a batch writes for people to look at: every flagged
// input (mended, refused, failed, or whose output does not hold the same
// pixels) and a seeded sample of the rest, grouped by outcome, each with a
// thumbnail made from its decoded pixels and the record the report holds
// for it. The reviewer marks each accept or reject in the page and exports
// the marks as CSV; the page opens from the file system and asks nothing
// of the network.
//
//   DIR/index.html        the page, with its style
//   DIR/review.js         what the page does
//   DIR/data.js           the groups and how many each holds
//   DIR/records/K.js      the inputs shown, REVIEW_CHUNK_ENTRIES to a file:
//                         name, outcome, thumbnail or not, and the report's
//                         record; loaded when the page shows them
//   DIR/thumbs/N.png      the N-th input's thumbnail, by position in data.js
//
// A script file assigning a global is how data reaches a page opened from
// file://, where fetch() of a neighbouring file is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Thumbnails are at most this many pixels on their longer side.
constexpr uint32_t REVIEW_THUMBNAIL_PIXELS = 256;

// Inputs per file under records/: a page of the review needs one or two,
// and 100,000 inputs' records (about 1.3 KB each) never have to be parsed
// at once: the page opens in the same time whatever their number.
constexpr size_t REVIEW_CHUNK_ENTRIES = 500;

// The share of the inputs nobody flagged that is reviewed unless
// --review-sample says otherwise, in percent.
constexpr double REVIEW_DEFAULT_SAMPLE_PERCENT = 10.0;

// One input of the batch, as its report holds it.
struct review_entry {
    std::string file;     // the input, as given or found
    std::string key;      // its path relative to the root it was found under
    std::string outcome;  // "converted", "mended", "skipped", "refused" or "failed"
    std::string record;   // the report's JSON record for it
    size_t order;         // its position among the batch's inputs
};

struct review_options {
    const char* dir;        // created if missing
    double sample_percent;  // 0 to 100
    uint64_t seed;          // chooses the sample
    uint64_t max_pixels;    // an input describing more is not decoded
    int jobs;               // processes making thumbnails; 0 or less for one
};

// Whether an input is flagged for review whatever the sample: mended,
// refused or failed, or its record says "lossless":false (a record without
// the field is not flagged for it).
[[nodiscard]] bool review_flagged(const review_entry& entry);

// Whether the input of this key is in the sample of `percent` percent
// chosen by `seed`: from a hash of the seed and the key alone, so that the
// same seed picks the same inputs on every run and in every shard,
// whatever the order they finished in.
[[nodiscard]] bool review_sampled(const std::string& key, uint64_t seed, double percent);

// Decodes the rasterfile `input` with the codec and writes its thumbnail
// as PNG into `png` (replaced): at most REVIEW_THUMBNAIL_PIXELS on the
// longer side, averaged over the area each thumbnail pixel covers, never
// enlarged. Returns 0, or -1 with the reason in message, having left no
// file at `png`. The PNG writer announces its form (pm_message), as it
// does for rastconv; review_write's thumbnail processes silence it.
[[nodiscard]] int review_thumbnail(const char* input, const char* png, uint64_t max_pixels,
                                   char* message, size_t message_bytes);

// Writes the review of `entries` into options.dir: the flagged ones and
// the sample of the rest, thumbnails made in child processes (a damaged
// input cannot end the batch; one that cannot be decoded is shown
// without). Returns 0, or -1 with the reason in *message when a file of
// the page could not be written.
[[nodiscard]] int review_write(const review_options& options, std::vector<review_entry> entries,
                               std::string* message);
