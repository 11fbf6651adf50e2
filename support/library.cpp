// SPDX-License-Identifier: MIT
// Shared libraries opened when first needed.

#include "library.h"

#include <dlfcn.h>

#include <cstdio>

void pm_library_open(pm_library* lib, const char* soname)
{
    *lib = pm_library{};
    lib->soname = soname;
    // RTLD_NOW resolves the library's own references at open, so a broken library fails here
    // rather than at its first call.
    lib->handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

void* pm_library_symbol(pm_library* lib, const char* name)
{
    void* symbol = lib->handle ? dlsym(lib->handle, name) : nullptr;
    // Only the first missing name is kept for the message.
    if (!symbol && !lib->missing) lib->missing = name;
    return symbol;
}

int pm_library_check(pm_library* lib, const char* what, char* message, size_t message_bytes)
{
    if (lib->handle && !lib->missing) return 0;
    // dlerror() says why dlopen or the last failed dlsym failed.
    const char* why = dlerror();
    std::snprintf(message, message_bytes, "%s%scannot load %s: %s", what ? what : "",
                  what ? ": " : "", lib->soname, why ? why : lib->missing ? lib->missing : "not found");
    // With the handle cleared, later lookups return nullptr instead of using a half-loaded
    // library.
    if (lib->handle) dlclose(lib->handle);
    lib->handle = nullptr;
    return -1;
}
