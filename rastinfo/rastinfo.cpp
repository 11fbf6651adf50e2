// SPDX-License-Identifier: MIT
// rastinfo: says what each file is, without converting it.
//
//   rastinfo [-qjc] [--csv | --droid] [--] FILE...
//   rastinfo --archivematica FILE
//
// For each file (- for standard input) one record on standard output, as
// it finishes: the header, how much of the file the image occupies and
// what follows it, the output rastconv would write, and a verdict. The
// exit status is the worst of the files': 0 all convert, 1 some are
// damaged or not rasterfiles, 3 some could not be read; 2 is a mistake on
// the command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/record.h"
#include "support/names.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

constexpr const char* USAGE =
    "[-qjc] [--csv|--droid|--archivematica] [--max-pixels N] [--files-from LIST] [--] FILE...";
constexpr int USAGE_STATUS = 2;
constexpr int OUTPUT_FAILED_STATUS = 3;

// Standard output could not take a record: reported once, status 3.
[[noreturn]] void output_failed()
{
    const int error = errno;
    std::fprintf(stderr, "%s: error writing standard output: %s\n", pm_progname(),
                 error ? std::strerror(error) : "write error");
    std::exit(OUTPUT_FAILED_STATUS);
}

// Opens a named file, or standard input for "-". Returns the descriptor,
// or -1 with errno set; a directory is refused as reading it would be.
int open_input(const char* name)
{
    if (std::strcmp(name, "-") == 0) return STDIN_FILENO;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// errno of copy_to_temporary when no temporary file could be created and
// nothing was read.
constexpr int ENOENT_NO_TEMPORARY = -1;

// A copy of what is left of `fd` (a pipe) in an unlinked temporary file
// in $TMPDIR, at its start, for the pixels to be read a second time; -1
// with errno set when it cannot be made.
int copy_to_temporary(int fd)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/rastinfo-XXXXXX";
    const int out = mkostemp(path.data(), O_CLOEXEC);
    if (out < 0) {
        errno = ENOENT_NO_TEMPORARY;
        return -1;
    }
    unlink(path.c_str());
    static char buffer[64 << 10];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
        } else {
            ssize_t put = 0;
            while (put < got) {
                const ssize_t n = write(out, buffer + put, size_t(got - put));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                put += n;
            }
            if (put == got) continue;
        }
        const int error = errno;
        close(out);
        errno = error;
        return -1;
    }
    if (lseek(out, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(out);
        errno = error;
        return -1;
    }
    return out;
}

// With checksum, the pixels are hashed too, by reading the file again: a
// pipe is first copied into a temporary file, since what it gave is gone.
void inspect_file(const char* name, bool checksum, uint64_t max_pixels, rastinfo_record* record)
{
    int fd = open_input(name);
    if (fd >= 0 && checksum) {
        struct stat st;
        if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
            // Without a temporary file the pipe is read as it is, and its
            // pixels are not hashed.
            const int copy = copy_to_temporary(fd);
            if (copy >= 0 || errno != ENOENT_NO_TEMPORARY) {
                if (fd != STDIN_FILENO) close(fd);
                fd = copy;
            }
        }
    }
    if (fd < 0) {
        rastinfo_unreadable(errno, record);
        return;
    }
    pm_source source;
    if (pm_source_open(&source, fd) != 0) {
        rastinfo_unreadable(ENOMEM, record);
    } else {
        const uint64_t start = source.pos;
        (void)rastinfo_inspect(&source, checksum, record);
        rastinfo_apply_limit(record, max_pixels);
        if (checksum) rastinfo_hash_pixels(&source, start, record);
    }
    pm_source_close(&source);
    if (fd != STDIN_FILENO) close(fd);
}

}  // namespace

int main(int argc, char* argv[])
{
    // A reader that goes away (rastinfo ... | head) is a failed write, with
    // its own status, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    bool json = false;
    bool checksum = false;
    bool csv = false;
    bool droid = false;
    bool archivematica = false;
    const char* files_from = nullptr;
    const char* max_pixels_option = nullptr;
    const pm_option options[] = {
        {'j', "json", nullptr, &json},
        {'c', "checksum", nullptr, &checksum},
        {0, "csv", nullptr, &csv},
        {0, "droid", nullptr, &droid},
        {0, "archivematica", nullptr, &archivematica},
        {0, "files-from", &files_from, nullptr},
        {0, "max-pixels", &max_pixels_option, nullptr},
    };
    pm_usage_status(USAGE_STATUS);
    pm_proginfo(USAGE,
                "Says what each rasterfile is, without converting it: its header, how much\n"
                "of the file the image occupies and what follows it, the output rastconv\n"
                "would write, and whether it converts. - reads standard input.\n\n"
                "options:\n"
                "  -j, --json      one JSON object per file and line instead of text\n"
                "  -c, --checksum  add the SHA-256 of each whole file, and of its pixels\n"
                "                  as rastconv writes them after the PNM header\n"
                "      --csv       one CSV row per file after a header row\n"
                "      --droid     CSV in DROID's columns, then the verdict and findings\n"
                "      --archivematica\n"
                "                  one Python dict for Archivematica's validation of one\n"
                "                  FILE; exit 0 whenever it could be read\n"
                "      --files-from LIST\n"
                "                  also the files LIST names, one a line or NUL-separated\n"
                "                  (- for standard input)\n"
                "      --max-pixels N\n"
                "                  name the files describing more pixels, which a batch\n"
                "                  conversion refuses (default 2^34, as rastconv's)\n",
                options, int(sizeof options / sizeof options[0]), 0);  // writes no PNM: no -p
    pnm_init(&argc, argv);
    uint64_t max_pixels = RASTINFO_MAX_PIXELS;
    if (max_pixels_option) {
        if (!pm_read_count(max_pixels_option, &max_pixels) || max_pixels == 0) {
            std::fprintf(stderr, "%s: --max-pixels takes a positive number of pixels\n", pm_progname());
            return USAGE_STATUS;
        }
    }
    std::vector<std::string> names(argv + 1, argv + argc);
    if (files_from && !pm_read_names(files_from, &names)) {
        std::fprintf(stderr, "%s: cannot read the list of files '%s': %s\n", pm_progname(),
                     files_from, std::strerror(errno));
        return OUTPUT_FAILED_STATUS;
    }
    if (names.empty() && !files_from) pm_usage(USAGE);
    if (int(json) + int(csv) + int(droid) + int(archivematica) > 1) {
        std::fprintf(stderr, "%s: choose one of --json, --csv, --droid and --archivematica\n",
                     pm_progname());
        return USAGE_STATUS;
    }
    if (archivematica && names.size() != 1) {
        std::fprintf(stderr, "%s: --archivematica takes one file\n", pm_progname());
        return USAGE_STATUS;
    }
    if (csv || droid) rastinfo_write_csv_header(stdout, droid ? RASTINFO_CSV_DROID : RASTINFO_CSV);

    int status = 0;
    uint64_t row = 0;
    for (const std::string& name : names) {
        rastinfo_record record;
        inspect_file(name.c_str(), checksum, max_pixels, &record);
        rastinfo_apply_limit(&record, max_pixels);
        if (record.verdict == RASTER_VERDICT_UNREADABLE)
            std::fprintf(stderr, "%s: %s: %s\n", pm_progname(), name.c_str(), record.message);
        if (json) {
            rastinfo_write_json(stdout, name.c_str(), &record);
        } else if (csv || droid) {
            rastinfo_csv_file file;
            std::string path;
            rastinfo_csv_file_of(name.c_str(), ++row, &file, &path);
            rastinfo_write_csv(stdout, name.c_str(), &record, droid ? RASTINFO_CSV_DROID : RASTINFO_CSV,
                               &file);
        } else if (archivematica) {
            rastinfo_write_archivematica(stdout, name.c_str(), &record);
        } else {
            rastinfo_write_text(stdout, name.c_str(), &record);
        }
        // Each record goes out as it finishes, for a reader that streams.
        if (std::fflush(stdout) != 0) output_failed();
        // Archivematica takes any other status than 0 for a command that
        // failed, and records no event: a refused file is an outcome.
        const bool read = record.verdict != RASTER_VERDICT_UNREADABLE;
        status = std::max(status, archivematica && read ? 0 : rastinfo_exit_status(record.verdict));
    }
    if (std::fclose(stdout) != 0) output_failed();
    return status;
}
