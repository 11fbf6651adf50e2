// SPDX-License-Identifier: MIT
// The conversion rastconv hands to the batch (batch/batch.h): one input
// inspected (as rastinfo would, for the report's record and the pixel
// limit) and converted into the batch's output.
#pragma once

#include "batch/batch.h"
#include "encode/formats.h"

struct rastconv_batch_context {
    rastconv_writer writer;  // the outputs' format and its options
    bool sync;               // outputs reach the disk before they count as done
};

// The conversion for batch_run, over *context, which must outlive the batch.
[[nodiscard]] batch_conversion rastconv_batch_conversion(const rastconv_batch_context* context);
