// SPDX-License-Identifier: MIT
// Big-endian 32- and 64-bit words in a byte buffer, the order of a
// rasterfile's header and of the batch's frames. pm_readbiglong and
// pm_writebiglong (tavrel.h) are the FILE* form.
#pragma once

#include <cstdint>

// The word at p[0 .. 4) or p[0 .. 8), most significant byte first.
[[nodiscard]] inline uint32_t pm_get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

[[nodiscard]] inline uint64_t pm_get_be64(const uint8_t* p)
{
    return uint64_t(pm_get_be32(p)) << 32 | pm_get_be32(p + 4);
}

// Stores v at p[0 .. 4) or p[0 .. 8), most significant byte first.
inline void pm_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void pm_put_be64(uint8_t* p, uint64_t v)
{
    pm_put_be32(p, uint32_t(v >> 32));
    pm_put_be32(p + 4, uint32_t(v));
}
