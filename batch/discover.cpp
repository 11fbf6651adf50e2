// SPDX-License-Identifier: MIT
// Discovery: the inputs, the names of their outputs, the clashes between
// them, and the shares of a sharded batch. Nothing here writes, but
// batch_remove_stale, which removes only names the batch builds itself.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "support/names.h"

namespace {

// A file or directory the walk must not take as an input: the output
// directory, the review directory, the report.
struct identity {
    bool known;
    dev_t device;
    ino_t inode;
};

identity identity_of(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return {false, 0, 0};
    return {true, st.st_dev, st.st_ino};
}

bool is(const identity& id, const struct stat& st)
{
    return id.known && id.device == st.st_dev && id.inode == st.st_ino;
}

// What the batch writes itself, and so never reads back as inputs on the
// next run: the trees of outputs and of the review page, and the report.
struct own_files {
    identity output_dir;
    identity review_dir;
    identity report;
};

// The regular files below dir, and every other entry met, in a stable
// order, their stems mirroring the tree under `prefix`. Symbolic links to
// directories are not followed, so a link cannot make the walk go round in
// circles. An entry that is no regular file, or cannot be looked at, is an
// input all the same: its conversion says what is wrong with it.
void walk(const std::string& dir, const std::string& prefix, const own_files& own,
          std::vector<batch_input>* found)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        found->push_back({dir, prefix, prefix, 0, false, ""});  // reported when it fails to open
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const std::string stem = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // A directory that can be listed but not searched.
            found->push_back({path, stem, batch_strip_extension(stem), 0, false, stem});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!is(own.output_dir, st) && !is(own.review_dir, st)) walk(path, stem, own, found);
            continue;
        }
        if (is(own.report, st)) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link that leads nowhere is an input that cannot be read,
            // and is reported as one.
            struct stat target;
            if (stat(path.c_str(), &target) == 0 &&
                (S_ISDIR(target.st_mode) || is(own.report, target)))
                continue;
        }
        found->push_back(
            {path, stem, batch_strip_extension(stem), uint64_t(st.st_size), false, stem});
    }
}

bool alphanumeric(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The directory part of an output's path (up to and with its last slash)
// and its temporary file's middle part: the name's first 200 bytes, as the
// output's temporary file is named (support/output.h).
void split_target(const std::string& target, std::string* dir, std::string* name)
{
    const size_t slash = target.rfind('/');
    const size_t dir_bytes = slash == std::string::npos ? 0 : slash + 1;
    *dir = target.substr(0, dir_bytes);
    *name = target.substr(dir_bytes, 200);
}

// The six random characters and the dot before them that end a temporary
// file's name; the middle part, or "" when name is not one.
std::string temp_middle(const std::string& name)
{
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return "";
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!alphanumeric(name[i])) return "";
    return name.substr(1, name.size() - 8);
}

// Where a final '-' and image number (2 or more, no leading zero) begin
// in stem's last component, or npos.
size_t image_number_at(const std::string& stem)
{
    size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    if (digits == stem.size() || digits < 2 || stem[digits - 1] != '-' || stem[digits - 2] == '/' ||
        stem[digits] == '0' || stem.size() - digits > 18)
        return std::string::npos;
    return std::stoull(stem.substr(digits)) >= 2 ? digits - 1 : std::string::npos;
}

}  // namespace

std::string batch_image_stem(const std::string& stem, uint64_t image)
{
    return image <= 1 ? stem : stem + "-" + std::to_string(image);
}

std::string batch_strip_extension(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return name;
    return name.substr(0, dot);
}

std::string batch_base_name(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

int batch_discover(const batch_options& b, const char* const* extensions, char* const* names,
                   int count, std::vector<batch_input>* inputs, std::string* message)
{
    std::vector<std::string> listed;
    if (b.files_from && !pm_read_names(b.files_from, &listed)) {
        *message = "cannot read the list of inputs '" + pm_shown_name(b.files_from) +
                   "': " + std::strerror(errno);
        return BATCH_EXIT_IO;
    }
    std::vector<std::string> all(names, names + count);
    all.insert(all.end(), listed.begin(), listed.end());
    const own_files own{identity_of(b.dir), identity_of(b.review), identity_of(b.report)};
    for (const std::string& name : all) {
        struct stat st;
        const bool known = stat(name.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            if (!b.recursive) {
                *message = "'" + pm_shown_name(name) +
                           "' is a directory: use -r to convert the files below it";
                return BATCH_EXIT_USAGE;
            }
            if (is(own.output_dir, st)) {
                *message = "'" + pm_shown_name(name) +
                           "' is the output directory: its outputs would be read as inputs";
                return BATCH_EXIT_USAGE;
            }
            if (is(own.review_dir, st)) {
                *message = "'" + pm_shown_name(name) +
                           "' is the review directory: its thumbnails would be read as inputs";
                return BATCH_EXIT_USAGE;
            }
            std::string root = name;
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            walk(root, "", own, inputs);
            continue;
        }
        if (known && is(own.report, st)) {
            *message = "the report '" + pm_shown_name(b.report) + "' is one of the inputs";
            return BATCH_EXIT_USAGE;
        }
        const std::string stem = batch_strip_extension(batch_base_name(name));
        // An input named in the output directory with an output's
        // extension would be replaced by its own output.
        const std::string extension = batch_base_name(name).substr(stem.size());
        for (const char* const* e = extensions; known && *e; ++e) {
            if (extension != *e) continue;
            std::string path = b.dir;
            path.append("/").append(stem).append(*e);
            struct stat out;
            if (stat(path.c_str(), &out) == 0 &&
                out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
                *message = "'";
                *message += pm_shown_name(name);
                *message += "' would be replaced by its own output";
                return BATCH_EXIT_USAGE;
            }
        }
        inputs->push_back({name, name, stem, known ? uint64_t(st.st_size) : 0, false,
                           batch_base_name(name)});
    }
    return BATCH_EXIT_OK;
}

void batch_keep_whole_names(std::vector<batch_input>* inputs, bool every, bool numbered)
{
    auto whole = [](const batch_input& in) -> const std::string& {
        return in.whole.empty() ? in.stem : in.whole;
    };
    if (every) {
        for (batch_input& in : *inputs) in.stem = whole(in);
        return;
    }
    // The stem whose outputs a stem's output may meet: itself, or with
    // numbered images the stem before a final '-' and number.
    auto group = [numbered](const std::string& stem) {
        const size_t n = numbered ? image_number_at(stem) : std::string::npos;
        return n == std::string::npos ? stem : stem.substr(0, n);
    };
    // Each round takes whole names for at least one input, or ends: it
    // ends within as many rounds as there are inputs.
    for (bool changed = true; changed;) {
        changed = false;
        // For each stem, the whole name of its first input, and whether
        // another input of that stem has another one.
        std::map<std::string, std::pair<const std::string*, bool>> stems;
        for (const batch_input& in : *inputs) {
            const auto [at, added] = stems.insert({group(in.stem), {&whole(in), false}});
            if (!added && *at->second.first != whole(in)) at->second.second = true;
        }
        for (batch_input& in : *inputs) {
            if (!stems.at(group(in.stem)).second || in.stem == whole(in)) continue;
            in.stem = whole(in);
            changed = true;
        }
    }
}

void batch_find_clashes(std::vector<batch_input>* inputs, const char* const* extensions)
{
    std::set<std::string> files, dirs;  // the output names claimed, and the directories on their way
    for (batch_input& in : *inputs) {
        bool clash = false;
        for (const char* const* e = extensions; *e; ++e) {
            const std::string output = in.stem + *e;
            clash |= files.count(output) > 0 || dirs.count(output) > 0;
        }
        for (size_t slash = in.stem.find('/'); slash != std::string::npos;
             slash = in.stem.find('/', slash + 1))
            clash |= files.count(in.stem.substr(0, slash)) > 0;
        in.clash = clash;
        if (clash) continue;
        for (const char* const* e = extensions; *e; ++e) files.insert(in.stem + *e);
        for (size_t slash = in.stem.find('/'); slash != std::string::npos;
             slash = in.stem.find('/', slash + 1))
            dirs.insert(in.stem.substr(0, slash));
    }
}

uint32_t batch_shard_of(const char* relative_path, uint32_t shards)
{
    if (shards <= 1) return 1;
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, std::strlen(relative_path), reinterpret_cast<const uint8_t*>(relative_path));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | digest[i];
    return uint32_t(n % shards) + 1;
}

bool batch_own_name(const std::string& output_stem, const char* const* extensions,
                    const std::string& name, bool is_temp, bool numbered)
{
    if (numbered) {
        // The number is read from the name, and the name the batch would
        // build for it compared whole.
        const size_t slash = output_stem.rfind('/');
        const size_t dir_bytes = slash == std::string::npos ? 0 : slash + 1;
        const std::string prefix =
            output_stem.substr(0, dir_bytes) + (is_temp ? "." : "") + output_stem.substr(dir_bytes) + "-";
        if (name.compare(0, prefix.size(), prefix) == 0) {
            size_t end = prefix.size();
            while (end < name.size() && end - prefix.size() < 18 && name[end] >= '0' && name[end] <= '9')
                ++end;
            if (end > prefix.size() && name[prefix.size()] != '0') {
                const uint64_t image = std::stoull(name.substr(prefix.size(), end - prefix.size()));
                if (image >= 2 &&
                    batch_own_name(batch_image_stem(output_stem, image), extensions, name, is_temp))
                    return true;
            }
        }
    }
    for (const char* const* e = extensions; *e; ++e) {
        const std::string target = output_stem + *e;
        if (!is_temp) {
            if (name == target) return true;
            continue;
        }
        std::string dir, middle;
        split_target(target, &dir, &middle);
        if (name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
            name.find('/', dir.size()) == std::string::npos &&
            temp_middle(name.substr(dir.size())) == middle)
            return true;
    }
    return false;
}

size_t batch_remove_stale(const std::string& dir, const std::vector<batch_input>& inputs,
                          const char* const* extensions, bool numbered)
{
    // The middle parts of the temporary names each output directory may hold.
    std::map<std::string, std::set<std::string>> wanted;
    for (const batch_input& in : inputs) {
        if (in.clash) continue;
        for (const char* const* e = extensions; *e; ++e) {
            std::string where, middle;
            split_target(dir + "/" + in.stem + *e, &where, &middle);
            wanted[where].insert(middle);
        }
    }
    size_t removed = 0;
    for (const auto& [where, middles] : wanted) {
        DIR* d = opendir(where.c_str());
        if (!d) continue;  // not made yet: nothing was left there
        const int fd = dirfd(d);
        while (const dirent* e = readdir(d)) {
            const std::string middle = temp_middle(e->d_name);
            if (middle.empty()) continue;
            bool ours = middles.count(middle) > 0;
            if (!ours && numbered) {
                // An appended image's: the first image's name with '-' and
                // its number before the extension.
                const size_t dot = middle.rfind('.');
                const size_t n = dot == std::string::npos ? dot : image_number_at(middle.substr(0, dot));
                ours = n != std::string::npos && middles.count(middle.substr(0, n) + middle.substr(dot));
            }
            if (ours && unlinkat(fd, e->d_name, 0) == 0) ++removed;
        }
        closedir(d);
    }
    return removed;
}
