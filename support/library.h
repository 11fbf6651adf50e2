// SPDX-License-Identifier: MIT
// A shared library opened when it is first needed rather than at start-up,
// and the functions looked up in it. A program that links a library it
// seldom uses pays for loading it, and everything it brings, on every run.
//
//   pm_library so;
//   pm_library_open(&so, "libpng16.so.16");
//   so.find(&functions.write_row, "png_write_row");
//   ...
//   if (pm_library_check(&so, "unable to write the PNG image", message, size) != 0) fail;
#pragma once

#include <cstddef>

struct pm_library {
    const char* soname = nullptr;
    void* handle = nullptr;       // nullptr when the library could not be opened
    const char* missing = nullptr;  // the first function not found

    // Sets *slot to the function `name`, or to nullptr (recording it as
    // missing) when the library lacks it or was not opened.
    template <class F>
    void find(F* slot, const char* name);
};

// Opens the library of that soname, its symbols kept to itself.
void pm_library_open(pm_library* lib, const char* soname);

// The address of `name` in the library, or nullptr (recording it as missing).
void* pm_library_symbol(pm_library* lib, const char* name);

// After the finds: 0 when the library was opened and every function found.
// Otherwise closes it and returns -1 with "WHAT: cannot load SONAME: WHY"
// in message[0 .. message_bytes), or "cannot load SONAME: WHY" when `what`
// is nullptr.
int pm_library_check(pm_library* lib, const char* what, char* message, size_t message_bytes);

template <class F>
void pm_library::find(F* slot, const char* name)
{
    *slot = reinterpret_cast<F>(pm_library_symbol(this, name));
}
