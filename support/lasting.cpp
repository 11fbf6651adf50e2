// SPDX-License-Identifier: MIT
// Lasting buffers: a bump allocator over regions of 2 MiB, each aligned to
// 2 MiB so that a huge page can back it.

#include "lasting.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// Two MiB, a power of two: the mask in new_region rounds up to a multiple of it only because of
// that.
constexpr size_t REGION_BYTES = size_t(2) << 20;
constexpr size_t ALIGN = 64;

// A region of at least `bytes`, aligned to REGION_BYTES where mmap allows.
uint8_t* new_region(size_t bytes)
{
#if defined(MAP_ANONYMOUS)
    // Twice the size, then the unaligned ends given back.
    const size_t mapped = bytes + REGION_BYTES;
    // Mapping REGION_BYTES more than asked for guarantees a REGION_BYTES boundary with `bytes`
    // bytes after it, wherever the kernel places the mapping.
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        const auto start = reinterpret_cast<uintptr_t>(p);
        // Rounds start up to the next boundary: a mapping starting at 3 MiB + 4 KiB gives 4 MiB,
        // and the 1 MiB - 4 KiB before it is unmapped next.
        const uintptr_t aligned = (start + REGION_BYTES - 1) & ~uintptr_t(REGION_BYTES - 1);
        if (aligned > start) munmap(p, aligned - start);
        const uintptr_t end = start + mapped;
        if (end > aligned + bytes)
            munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
#if defined(MADV_HUGEPAGE) && !defined(RASTCONV_PORTABLE)
        (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
        return reinterpret_cast<uint8_t*>(aligned);
    }
#endif
    // Reached where anonymous mmap is missing or fails: 64-byte aligned only, the size rounded up
    // to a multiple of ALIGN as aligned_alloc requires.
    return static_cast<uint8_t*>(std::aligned_alloc(ALIGN, (bytes + ALIGN - 1) / ALIGN * ALIGN));
}

}  // namespace

void* pm_lasting_alloc(size_t bytes)
{
    // The unused tail of the current region, shared by every call; when a request does not fit,
    // that tail is abandoned for a new region.
    static uint8_t* next = nullptr;
    static size_t left = 0;
    const size_t rounded = (bytes + ALIGN - 1) / ALIGN * ALIGN;
    // Rounding a size near SIZE_MAX wraps below `bytes`, which is caught here.
    if (rounded < bytes) return nullptr;
    if (rounded > left) {
        // Whole regions: a 100 KiB request takes 2 MiB, a 3 MiB request 4 MiB.
        const size_t region =
            std::max(REGION_BYTES, (rounded + REGION_BYTES - 1) / REGION_BYTES * REGION_BYTES);
        if (region < rounded) return nullptr;
        uint8_t* p = new_region(region);
        if (!p) return nullptr;
        next = p;
        left = region;
    }
    void* taken = next;
    next += rounded;
    left -= rounded;
    return taken;
}

void* pm_lasting_take(pm_lasting_slot* slot, bool* lasting)
{
    *lasting = false;
    if (!slot->held) {
        // The block is taken on first use only; if that fails it stays null, and a later take
        // tries again.
        if (!slot->block) slot->block = pm_lasting_alloc(slot->bytes);
        if (slot->block) {
            slot->held = true;
            *lasting = true;
            return slot->block;
        }
    }
    // Also reached while the slot's block is held, so a second user never shares it.
    return std::malloc(slot->bytes);
}

void pm_lasting_give_back(pm_lasting_slot* slot, void* block, bool lasting)
{
    if (lasting)
        slot->held = false;
    else
        std::free(block);
}

namespace {

// The blocks lent so far; a few kinds of buffer, one of each per conversion.
struct lent_block {
    void* block;
    size_t bytes;
    bool lent;
};
constexpr int LENT_BLOCKS = 8;
// At most eight lent blocks; once all are made and held or too small, borrowers get malloc.
lent_block lent_blocks[LENT_BLOCKS];

}  // namespace

void* pm_lasting_borrow(size_t bytes, bool* lasting)
{
    *lasting = false;
    lent_block* best = nullptr;
    lent_block* unused = nullptr;
    // Picks the smallest free block large enough and notes the first empty entry: with free blocks
    // of 1 MiB and 4 MiB, a request for 800 KiB gets the 1 MiB one.
    for (lent_block& b : lent_blocks) {
        if (!b.block) {
            if (!unused) unused = &b;
        } else if (!b.lent && b.bytes >= bytes && (!best || b.bytes < best->bytes)) {
            best = &b;
        }
    }
    if (!best && unused) {
        // A new block is made only when none fits, sized to this request exactly.
        if (void* block = pm_lasting_alloc(bytes)) {
            *unused = {block, bytes, false};
            best = unused;
        }
    }
    if (!best) return std::malloc(bytes);
    best->lent = true;
    *lasting = true;
    return best->block;
}

void pm_lasting_return(void* block, bool lasting)
{
    if (!lasting) {
        std::free(block);
        return;
    }
    // Found by address; a nullptr with lasting clear goes to free(), which ignores it.
    for (lent_block& b : lent_blocks)
        if (b.block == block) b.lent = false;
}
