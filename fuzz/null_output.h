// SPDX-License-Identifier: MIT
// /dev/null as the fuzz targets' PNM output, with the support layer set up
// as `-q` leaves it: informational lines off.
#pragma once

#include <cstdio>

#include "support/tavrel.h"

inline FILE* fuzz_null_output(const char* target)
{
    static FILE* out = [target] {
        static char quiet[] = "-q";
        char* argv[] = {const_cast<char*>(target), quiet, nullptr};
        int argc = 2;
        pm_proginfo("", nullptr, nullptr, 0);
        pnm_init(&argc, argv);
        return std::fopen("/dev/null", "wb");
    }();
    return out;
}
