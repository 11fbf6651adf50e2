// SPDX-License-Identifier: MIT
// libtiff, opened when a TIFF is first written or read rather than at
// start-up (support/library.h: it brings a dozen libraries with it), and
// the functions of it that the project calls. The writer (tiff_write.cpp)
// and the batch, which reads its TIFF outputs back, share this one table.
//
//   tiff_library lib;
//   if (tiff_library_load(&lib, "unable to write the TIFF image", message, size) != 0) fail;
//   TIFF* tif = lib.ClientOpen(...);
//
// The table is the caller's: keep it for as long as TIFFs are handled
// (the system keeps the library open once loaded, so loading it again only
// looks the functions up again).
#pragma once

#include <tiffio.h>

#include <cstddef>

struct tiff_library {
    decltype(&::TIFFOpen) Open;
    decltype(&::TIFFClientOpen) ClientOpen;
    decltype(&::TIFFClose) Close;
    decltype(&::TIFFFlush) Flush;
    decltype(&::TIFFGetField) GetField;
    decltype(&::TIFFGetFieldDefaulted) GetFieldDefaulted;
    decltype(&::TIFFSetField) SetField;
    decltype(&::TIFFIsTiled) IsTiled;
    decltype(&::TIFFReadRGBAStrip) ReadRGBAStrip;
    decltype(&::TIFFReadEncodedStrip) ReadEncodedStrip;
    decltype(&::TIFFWriteEncodedStrip) WriteEncodedStrip;
    decltype(&::TIFFScanlineSize64) ScanlineSize64;
    decltype(&::TIFFStripSize64) StripSize64;
    decltype(&::TIFFSetErrorHandler) SetErrorHandler;
    decltype(&::TIFFSetWarningHandler) SetWarningHandler;
};

// Opens libtiff and finds every function of the table. Returns 0, or -1
// with "WHAT: cannot load SONAME: WHY" in message (pm_library_check).
[[nodiscard]] int tiff_library_load(tiff_library* lib, const char* what, char* message,
                                    size_t message_bytes);
