// SPDX-License-Identifier: MIT
// nettle's SHA-256, opened when a checksum is first taken rather than
// linked: rastinfo takes checksums only with -c and rastconv only in a
// batch (its report's checksums, and the shards of an archive), and every
// other run would pay for loading nettle at start-up (see library.h).
//
// The three functions are defined here under nettle's own names, with
// nettle's own declarations (<nettle/sha2.h>), and hand each call to the
// library opened: their callers include nettle's header and call
// sha256_init, sha256_update and sha256_digest as usual, and link this in
// place of nettle.

#include <nettle/sha2.h>

#include "library.h"
#include "tavrel.h"

namespace {

struct nettle_table {
    decltype(&::nettle_sha256_init) init;
    decltype(&::nettle_sha256_update) update;
    decltype(&::nettle_sha256_digest) digest;
    char failure[192];  // why nettle could not be opened, or ""
};

nettle_table open_nettle()
{
    nettle_table found = {};
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBNETTLE);
    so.find(&found.init, "nettle_sha256_init");
    so.find(&found.update, "nettle_sha256_update");
    so.find(&found.digest, "nettle_sha256_digest");
    (void)pm_library_check(&so, nullptr, found.failure, sizeof found.failure);
    return found;
}

// Opened once for the whole process and only read after (the
// initialisation of a local static is safe across threads).
const nettle_table& nettle()
{
    static const nettle_table table = open_nettle();
    return table;
}

}  // namespace

// Without nettle there is no checksum to give: an installation that lacks
// it is broken, as it was when the programs would not start without it.
void nettle_sha256_init(sha256_ctx* ctx)
{
    const nettle_table& lib = nettle();
    if (lib.failure[0]) pm_error("%s", lib.failure);
    lib.init(ctx);
}

void nettle_sha256_update(sha256_ctx* ctx, size_t length, const uint8_t* data)
{
    nettle().update(ctx, length, data);
}

void nettle_sha256_digest(sha256_ctx* ctx, size_t length, uint8_t* digest)
{
    nettle().digest(ctx, length, digest);
}
