// SPDX-License-Identifier: MIT
// Whether the reports of a sharded batch cover every input: a job leaving
// a scheduler's queue proves nothing about the share it ran. The inputs are
// gathered again, as the run gathered them, and each is looked for among
// the reports' records by its name as the report writes it.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "support/names.h"
#include "support/tavrel.h"

namespace {

// The end of the JSON value that starts at line[at]: a string, an object
// or array (nested, strings inside skipped), or a bare word.
size_t value_end(const std::string& line, size_t at)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = at; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return i;  // the end of the enclosing object
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return line.size();
}

std::string unquoted(const std::string& value)
{
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}

}  // namespace

std::map<std::string, std::string> batch_json_members(const std::string& line)
{
    std::map<std::string, std::string> members;
    size_t at = line.find_first_not_of(" \t\r");
    if (at == std::string::npos || line[at] != '{') return members;
    ++at;
    while (at < line.size() && line[at] == '"') {
        const size_t key_end = value_end(line, at);
        if (key_end >= line.size() || line[key_end] != ':') break;
        const std::string key = unquoted(line.substr(at, key_end - at));
        const size_t end = value_end(line, key_end + 1);
        members.emplace(key, line.substr(key_end + 1, end - key_end - 1));
        if (end >= line.size() || line[end] != ',') break;
        at = end + 1;
    }
    return members;
}

std::string batch_array_ranges(const std::set<uint32_t>& numbers)
{
    std::string ranges;
    for (auto it = numbers.begin(); it != numbers.end();) {
        const uint32_t first = *it;
        uint32_t last = first;
        while (++it != numbers.end() && *it == last + 1) ++last;
        if (!ranges.empty()) ranges += ',';
        ranges += std::to_string(first);
        if (last > first) ranges.append(last == first + 1 ? "," : "-").append(std::to_string(last));
    }
    return ranges;
}

void batch_check_reports(const std::vector<batch_input>& inputs, uint32_t shards,
                         const std::string& reports, batch_coverage* c)
{
    *c = batch_coverage{};
    // Records of each input's first image, by its name as the report writes
    // it; an input whose first record says it failed is worth running again.
    std::map<std::string, size_t> seen;
    std::set<std::string> failed;
    // Each record's file, image and outcome: from a JSON object, or from a
    // CSV row once a CSV header has been met (each report of a CSV batch
    // begins with one). Names are kept as the JSON string's contents, which
    // is what the CSV holds.
    const std::string csv_header = std::string(BATCH_CSV_COLUMNS) + ",";
    bool csv = false;
    size_t from = 0;
    while (from < reports.size()) {
        size_t end = reports.find('\n', from);
        if (end == std::string::npos) end = reports.size();
        const std::string line = reports.substr(from, end - from);
        from = end + 1;
        std::string file, image, outcome;
        if (line.compare(0, csv_header.size(), csv_header) == 0) {
            csv = true;
            continue;
        }
        if (!line.empty() && line[0] == '{') {
            const auto members = batch_json_members(line);
            const auto f = members.find("file");
            if (f == members.end()) continue;  // not a record of an input
            file = unquoted(f->second);
            if (const auto i = members.find("image"); i != members.end()) image = i->second;
            if (const auto o = members.find("outcome"); o != members.end()) outcome = unquoted(o->second);
        } else if (csv) {
            const std::vector<std::string> fields = batch_csv_fields(line);
            if (fields.size() < 3) continue;
            file = fields[0];
            image = fields[1];
            outcome = fields[2];
        } else {
            continue;
        }
        if (!image.empty() && image != "1") continue;
        ++seen[file];
        if (outcome == "failed") failed.insert(file);
    }
    for (const batch_input& in : inputs) {
        const std::string name = unquoted(pm_json_string(in.path));
        const auto found = seen.find(name);
        const size_t n = found == seen.end() ? 0 : found->second;
        if (n == 0)
            c->missing.push_back(in.path);
        else if (n > 1)
            c->repeated.push_back(in.path);
        else if (failed.count(name))
            c->failed.push_back(in.path);
        else
            ++c->complete;
        if (n != 1 || failed.count(name)) c->rerun.insert(batch_shard_of(in.key.c_str(), shards));
        if (found != seen.end()) seen.erase(found);
    }
    c->strangers = 0;
    for (const auto& [name, n] : seen) c->strangers += n;
}

int batch_verify(const batch_options& b, const char* const* extensions, char* const* names,
                 int count, uint32_t shards)
{
    auto say = [](const std::string& line) {
        std::fprintf(stderr, "%s: %s\n", pm_progname(), line.c_str());
    };
    std::vector<batch_input> inputs;
    std::string message;
    batch_options gather = b;
    gather.report = nullptr;  // read, not written: it may sit among the inputs' files
    if (const int status = batch_discover(gather, extensions, names, count, &inputs, &message);
        status != BATCH_EXIT_OK) {
        say(message);
        return status;
    }
    std::string text;
    FILE* f = std::strcmp(b.report, "-") == 0 ? stdin : std::fopen(b.report, "rb");
    if (f) {
        char chunk[64 << 10];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    }
    if (!f || std::ferror(f)) {
        say("cannot read the reports '" + pm_shown_name(b.report) + "': " + std::strerror(errno));
        if (f && f != stdin) std::fclose(f);
        return BATCH_EXIT_IO;
    }
    if (f != stdin) std::fclose(f);
    batch_coverage c;
    batch_check_reports(inputs, shards, text, &c);
    for (const auto& [list, what] : {std::pair{&c.missing, "no record"},
                                     std::pair{&c.repeated, "more than one record"},
                                     std::pair{&c.failed, "failed, worth running again"}})
        for (const std::string& path : *list) say(pm_shown_name(path) + ": " + what);
    // The shares to run again, as a job array's --array takes them, alone
    // on standard output for a script to hand on.
    if (!c.rerun.empty()) std::printf("%s\n", batch_array_ranges(c.rerun).c_str());
    if (std::fflush(stdout) != 0) return BATCH_EXIT_IO;
    pm_message("%zu inputs: %zu recorded once, %zu without a record, %zu with more than one, "
               "%zu failed; %zu records of other files",
               inputs.size(), c.complete, c.missing.size(), c.repeated.size(), c.failed.size(),
               c.strangers);
    return c.rerun.empty() ? BATCH_EXIT_OK : BATCH_EXIT_REFUSED;
}
