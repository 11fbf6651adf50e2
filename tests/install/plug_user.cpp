// SPDX-License-Identifier: MIT
// plug_user: prints what the shared rasterplug library says of each file.

#include <cstdio>

#include "rasterplug.h"

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) std::printf("%s: %ld\n", argv[i], rasterplug_pixels(argv[i]));
    return 0;
}
