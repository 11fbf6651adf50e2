// SPDX-License-Identifier: MIT
// Buffers of a few hundred KiB that the programs keep until they exit: the
// input window of a large file, the output block. The first touch of each
// 4 KiB page of fresh memory is a fault, and under a hypervisor each costs
// about 10 us: 2.8 ms for a 1 MiB block, a tenth of converting a 70 MB
// image. So they are taken from one 2 MiB region that the kernel is asked
// to back with a huge page (Linux), faulted in at once in about 0.2 ms;
// elsewhere, or when the kernel declines, the region's pages come one by
// one as before.
#pragma once

#include <cstddef>

// `bytes` bytes, 64-byte aligned, never released; nullptr when memory runs
// out. Regions are 2 MiB: a larger request gets a region of its own size.
[[nodiscard]] void* pm_lasting_alloc(size_t bytes);

// A lasting block that one user holds at a time, such as the input window:
// while it is held, another user gets a block of its own from malloc.
struct pm_lasting_slot {
    size_t bytes;
    void* block;  // taken from the region on first use
    bool held;
};

// slot->bytes bytes: the slot's lasting block, with *lasting set, or when
// that is held or cannot be had, a block from malloc (nullptr when memory
// runs out) with *lasting clear.
[[nodiscard]] void* pm_lasting_take(pm_lasting_slot* slot, bool* lasting);

// Gives back what pm_lasting_take gave: the slot's block for the next
// user, or a malloc'd block to free().
void pm_lasting_give_back(pm_lasting_slot* slot, void* block, bool lasting);

// A lasting block of at least `bytes` bytes that no one else holds, lent
// until it is given back: the block a writer packs into, kept from one
// conversion to the next so that its pages are faulted in once. *lasting
// is set for such a block; when none is free and no more can be had, the
// block comes from malloc (nullptr when memory runs out) with *lasting
// clear.
[[nodiscard]] void* pm_lasting_borrow(size_t bytes, bool* lasting);

// Gives back what pm_lasting_borrow lent: the lasting block for the next
// borrower, or a malloc'd block to free(). nullptr is ignored.
void pm_lasting_return(void* block, bool lasting);
