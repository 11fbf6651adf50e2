// SPDX-License-Identifier: MIT
// The conversion rastconv hands to the batch (batch/batch.h): one input
// inspected (as rastinfo would, for the report's record and the pixel
// limit) and converted into the batch's output.
#pragma once

#include <memory>

#include "batch/batch.h"
#include "encode/formats.h"
#include "pixel_hash.h"

struct rastconv_readback_release {
    void operator()(rastconv_readback* keep) const { rastconv_readback_free(keep); }
};

struct rastconv_batch_context {
    rastconv_writer writer;  // the outputs' format and its options
    bool sync;               // outputs reach the disk before they count as done
    bool checksum;           // --checksum: outputs are read back
    // With --checksum, what a worker keeps from reading one output back to
    // the next, its libraries already opened by the batch's process (see
    // rastconv_batch_conversion), so that every worker inherits them.
    mutable std::unique_ptr<rastconv_readback, rastconv_readback_release> readback;
};

// The conversion for batch_run, over *context, which must outlive the batch.
[[nodiscard]] batch_conversion rastconv_batch_conversion(const rastconv_batch_context* context);
