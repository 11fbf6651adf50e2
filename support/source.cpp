// SPDX-License-Identifier: MIT
// The programs' byte source: the codec's, reading into the lasting window.

#include "source.h"

#include "lasting.h"

namespace {

// The window that sources take in turn, its pages faulted in once for all
// of them (support/lasting.h); a source opened while another holds it
// takes one from malloc.
pm_lasting_slot lasting_window{RASTER_SOURCE_WINDOW_BYTES, nullptr, false};

}  // namespace

int pm_source_open(pm_source* s, int fd)
{
    bool lasting = false;
    auto* block = static_cast<uint8_t*>(pm_lasting_take(&lasting_window, &lasting));
    const int status = raster_source_open_fd(s, fd, block, block ? RASTER_SOURCE_WINDOW_BYTES : 0);
    s->lent = block;
    s->lent_lasting = lasting;
    return status;
}

// A pipe's window is its own: the bytes kept grow it in place (realloc),
// where a lent window would first be copied out.
int pm_source_open_stream(pm_source* s, FILE* f)
{
    const int status = raster_source_open_file_exact(s, f, nullptr, RASTER_SOURCE_WINDOW_BYTES);
    s->lent = nullptr;
    s->lent_lasting = false;
    return status;
}

void pm_source_open_memory(pm_source* s, const uint8_t* data, size_t bytes, bool seekable)
{
    raster_source_open_memory(s, data, bytes, seekable);
    s->lent = nullptr;
    s->lent_lasting = false;
}

void pm_source_close(pm_source* s)
{
    raster_source_close(s);
    if (s->lent) pm_lasting_give_back(&lasting_window, s->lent, s->lent_lasting);
    s->lent = nullptr;
}
