// SPDX-License-Identifier: MIT
// libtiff's functions, looked up in the library opened when first needed.

#include "tiff_library.h"

#include "support/library.h"

// Fills lib's function pointers, each looked up by its libtiff name in the library named by
// RASTCONV_LIBTIFF, and returns whatever pm_library_check returns, handing it `what` and the
// message buffer.
int tiff_library_load(tiff_library* lib, const char* what, char* message, size_t message_bytes)
{
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBTIFF);
    // All fifteen lookups run in turn with no test between them; only the pm_library_check call
    // after the last one decides the result.
    so.find(&lib->Open, "TIFFOpen");
    so.find(&lib->ClientOpen, "TIFFClientOpen");
    so.find(&lib->Close, "TIFFClose");
    so.find(&lib->Flush, "TIFFFlush");
    so.find(&lib->GetField, "TIFFGetField");
    so.find(&lib->GetFieldDefaulted, "TIFFGetFieldDefaulted");
    so.find(&lib->SetField, "TIFFSetField");
    so.find(&lib->IsTiled, "TIFFIsTiled");
    so.find(&lib->ReadRGBAStrip, "TIFFReadRGBAStrip");
    so.find(&lib->ReadEncodedStrip, "TIFFReadEncodedStrip");
    so.find(&lib->WriteEncodedStrip, "TIFFWriteEncodedStrip");
    so.find(&lib->ScanlineSize64, "TIFFScanlineSize64");
    so.find(&lib->StripSize64, "TIFFStripSize64");
    so.find(&lib->SetErrorHandler, "TIFFSetErrorHandler");
    so.find(&lib->SetWarningHandler, "TIFFSetWarningHandler");
    return pm_library_check(&so, what, message, message_bytes);
}
