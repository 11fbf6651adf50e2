// SPDX-License-Identifier: MIT
// The report's records, built by a small JSON emitter, and the progress
// line.

#include <fcntl.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "batch.h"
#include "support/names.h"

namespace {

// Indexed by outcome code, so its order must follow the codes' values.
const char* const OUTCOME_NAMES[BATCH_OUTCOMES] = {"converted", "mended", "skipped", "refused",
                                                   "failed"};

// Writes a comma before every key but the first after batch_json_begin, then the name as
// pm_json_string renders it and a colon. The caller appends the value next.
void key(batch_json* j, const char* name)
{
    if (!j->first) j->text += ',';
    j->first = false;
    j->text += pm_json_string(name);
    j->text += ':';
}

// Formats seconds as m:ss or h:mm:ss.
std::string clock_text(double seconds)
{
    // Rounds to the nearest second. 3725.4 gives 3725, shown as 1:02:05, and 125 gives 2:05, with
    // minutes unpadded below an hour.
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

const char* batch_outcome_name(int outcome)
{
    // A code outside the table gives "unknown" rather than reading past its end.
    return outcome >= 0 && outcome < BATCH_OUTCOMES ? OUTCOME_NAMES[outcome] : "unknown";
}

// Clears any earlier text, so one batch_json can be reused. Each record must start here and close
// with batch_json_end.
void batch_json_begin(batch_json* j)
{
    j->text.clear();
    j->text.push_back('{');
    j->first = true;
}

void batch_json_string(batch_json* j, const char* name, const std::string& value)
{
    key(j, name);
    j->text += pm_json_string(value);
}

void batch_json_null(batch_json* j, const char* name)
{
    key(j, name);
    j->text += "null";
}

void batch_json_number(batch_json* j, const char* name, double value, int decimals)
{
    key(j, name);
    char number[64];
    // Fixed-point with the given number of places: 0.5 with 6 places gives 0.500000.
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    j->text += number;
}

void batch_json_raw(batch_json* j, const char* name, const std::string& json)
{
    key(j, name);
    // The value is inserted as it stands, so it must already be a complete JSON value.
    j->text += json;
}

void batch_json_end(batch_json* j) { j->text += '}'; }

// Keys come in a fixed order. An empty output, an empty info and a negative seconds are written as
// null. The two checksum keys appear only when r.checksum is set, and each is null when its sum is
// empty.
std::string batch_record_json(const batch_record& r)
{
    batch_json j;
    batch_json_begin(&j);
    batch_json_string(&j, "file", r.file);
    batch_json_string(&j, "outcome", batch_outcome_name(r.outcome));
    batch_json_string(&j, "message", r.message);
    if (r.output.empty())
        batch_json_null(&j, "output");
    else
        batch_json_string(&j, "output", r.output);
    if (r.seconds < 0)
        batch_json_null(&j, "seconds");
    else
        batch_json_number(&j, "seconds", r.seconds, 6);
    if (r.checksum) {
        for (const auto& [name, sum] : {std::pair{"sha256", &r.sha256},
                                        std::pair{"output_sha256", &r.output_sha256}}) {
            if (sum->empty())
                batch_json_null(&j, name);
            else
                batch_json_string(&j, name, *sum);
        }
    }
    // The program and version that made the record, as rastconv --version says.
    batch_json_string(&j, "tool", "rastconv");
    batch_json_string(&j, "tool_version", RASTCONV_VERSION);
    if (r.info.empty())
        batch_json_null(&j, "info");
    else
        batch_json_raw(&j, "info", r.info);
    batch_json_end(&j);
    return j.text;
}

std::string batch_sha256_of_file(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A failed open or read returns an empty string, which batch_record_json writes as null.
    if (fd < 0) return "";
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint8_t chunk[64 << 10];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // A read cut short by a signal is retried. Any other error spoils the sum, and 0 marks the
        // end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        sha256_update(&ctx, size_t(n), chunk);
    }
    close(fd);
    if (!ok) return "";
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    char hex[2 * SHA256_DIGEST_SIZE + 1];
    // The 32 digest bytes become 64 hex digits, with room left for a terminator.
    pm_hex(digest, sizeof digest, hex);
    return hex;
}

std::string batch_progress_line(size_t done, size_t total, uint64_t done_bytes,
                                uint64_t total_bytes, double elapsed)
{
    // rate is in bytes per second, and with no time elapsed or nothing done, both it and the
    // estimate stay 0. For example, 50 MiB done in 10 s is 5 MiB/s, and with 100 MiB in all that
    // leaves 10 s, shown as 0:10.
    const double rate = elapsed > 0 ? double(done_bytes) / elapsed : 0;
    const double left = rate > 0 ? double(total_bytes - done_bytes) / rate : 0;
    char bar[21];
    // The bar has twenty cells counted by files, while the rate and time left count bytes. For
    // example, 7 of 10 files fill 14 cells, and with no files the bar shows full.
    const size_t filled = total == 0 ? 20 : done * 20 / total;
    for (size_t k = 0; k < 20; ++k) bar[k] = k < filled ? '#' : '.';
    bar[20] = '\0';
    char line[256];
    std::snprintf(line, sizeof line, "[%s] %zu/%zu files, %.1f/%.1f MiB, %.1f MiB/s, %s left", bar,
                  done, total, double(done_bytes) / 1048576.0, double(total_bytes) / 1048576.0,
                  rate / 1048576.0, clock_text(left).c_str());
    return line;
}
