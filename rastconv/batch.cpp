// SPDX-License-Identifier: MIT
// Batch conversion: the inputs are gathered and named first, then each is
// converted by a child process of its own, up to `jobs` at a time. A child
// reports on a pipe of its own: the name of each temporary file before it
// makes it (so that the batch can remove it should the child die, at
// whatever moment), the file it renames over the target before the rename
// (so that a child ended just after it is known to have converted), then
// its outcome and its record for the report. A child that dies without
// reporting is reported by the batch.

#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "convert.h"
#include "rastinfo/examine.h"
#include "support/names.h"
#include "support/output.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

struct input {
    std::string path;  // as given or found
    std::string key;   // the path relative to its root, which chooses its shard
    std::string stem;  // the output's path under the output directory, without extension
    uint64_t bytes;    // the file's size when gathered, for the progress line
};

const char* const OUTCOME_NAMES[] = {"converted", "mended", "skipped", "refused", "failed"};

// A child's address space: far more than a conversion needs (a few MiB), so
// that only a runaway ends it. The sanitizers reserve far more address
// space than they use, so their builds go without.
#if !defined(__SANITIZE_ADDRESS__) && !defined(RASTCONV_SANITIZED)
constexpr rlim_t CHILD_ADDRESS_SPACE = rlim_t(256) << 20;
#endif

std::string strip_extension(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return name;
    return name.substr(0, dot);
}

std::string base_name(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The regular files below dir, in a stable order, their stems mirroring
// the tree under `prefix`. Symbolic links to directories are not followed,
// so a link cannot make the walk go round in circles.
void walk(const std::string& dir, const std::string& prefix, std::vector<input>* found)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        found->push_back({dir, prefix, prefix, 0});  // reported when it fails to open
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
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk(path, stem, found);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            // A link that leads nowhere is an input that cannot be read,
            // and is reported as one.
            struct stat target;
            if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                continue;
            found->push_back({path, stem, strip_extension(stem), uint64_t(st.st_size)});
        }
    }
}

// The SHA-256 of a file in hexadecimal, or "" when it cannot be read.
std::string sha256_of(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    sha256_ctx ctx;
    sha256_init(&ctx);
    static uint8_t chunk[256 << 10];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        sha256_update(&ctx, size_t(n), chunk);
    }
    close(fd);
    if (!ok) return "";
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    char byte[3];
    for (const uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

bool make_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// What a child found, sent to the batch on its pipe.
struct result {
    int outcome;
    std::string message;
    std::string output;
};

void send(int fd, const std::string& line) { (void)pm_write_all(fd, line.data(), line.size()); }

// Tells the batch the name of the temporary file about to be made.
void announce_temp(const char* temp, void* report_fd)
{
    send(*static_cast<const int*>(report_fd), std::string("T ") + temp + "\n");
}

// Converts one input; runs in the child. info receives what rastinfo
// says of the input, read through the same source first: its verdict
// tells a mended input from one converted as written, and its checksum is
// taken from those reads.
result convert_one(const rastconv_batch& b, const input& in, int report_fd, rastinfo_record* info)
{
    result r{RASTCONV_FAILED, "", ""};
    *info = rastinfo_record{};
    // Not blocking: a named pipe among the files must not hang the batch.
    const int fd = open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        rastinfo_unreadable(errno, info);
        r.message = "cannot open '" + in.path + "': " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.outcome = RASTCONV_REFUSED;
        r.message = "'" + in.path + "' is not a regular file";
        info->verdict = RASTINFO_NOT_RASTERFILE;
        std::snprintf(info->message, sizeof info->message, "not a regular file");
        close(fd);
        return r;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pm_source src;
    if (pm_source_open(&src, fd) != 0) {
        close(fd);
        r.message = "out of memory";
        return r;
    }
    const uint64_t limit = b.max_pixels ? b.max_pixels : RASTER_MAX_PIXELS;
    // The conversion looks at the rows' filler as it reads them, so the
    // inspection need not read them first.
    (void)rastinfo_inspect(&src, b.checksum, info, true);
    rastinfo_apply_limit(info, limit);
    static raster_input image;
    char message[512];
    if (info->verdict == RASTINFO_UNREADABLE) {
        r.message = "cannot read '" + in.path + "': " + info->message;
    } else if (pm_source_seek(&src, 0) != 0) {
        r.message = "cannot read '" + in.path + "' again: " + std::strerror(src.error ? src.error : EIO);
    } else if (raster_input_prepare(&src, &image, message, sizeof message) != 0) {
        r.outcome = src.error != 0 ? RASTCONV_FAILED : RASTCONV_REFUSED;
        r.message = message;
    } else {
        image.watch_filler = info->filler_unchecked;
        r.output = b.dir + std::string("/") + in.stem + rastconv_extension(b.writer.format, &image);
        struct stat existing;
        if (info->over_max_pixels) {
            r.outcome = RASTCONV_REFUSED;
            r.message = "the image describes " + std::to_string(rastinfo_pixels(image.header)) +
                        " pixels, more than the limit of " + std::to_string(limit) +
                        " (--max-pixels)";
            r.output.clear();
        } else if (!b.force && lstat(r.output.c_str(), &existing) == 0) {
            r.outcome = RASTCONV_SKIPPED;
            r.message = "'" + r.output + "' exists";
        } else if (!make_directories(r.output.substr(0, r.output.rfind('/')))) {
            r.message = "cannot create the directory of '" + r.output + "': " + std::strerror(errno);
        } else {
            pm_output out;
            int status = pm_output_open_announcing(&out, r.output.c_str(), announce_temp, &report_fd);
            if (status != PM_OUTPUT_OK) {
                r.message = pm_output_strerror(&out, status);
            } else {
                try {
                    if (rastconv_write(&b.writer, &src, &image, out.f, message, sizeof message) != 0) {
                        pm_output_abandon(&out);
                        r.message = message;
                    } else {
                        rastinfo_filler_seen(info, image.filler_nonzero);
                        const bool mended = info->verdict == RASTINFO_MENDED || image.decoder.quirks;
                        const int outcome = mended ? RASTCONV_MENDED : RASTCONV_CONVERTED;
                        // Should this process end between the rename and
                        // its report, the batch still learns the outcome:
                        // the target is then the file made here.
                        struct stat made;
                        if (out.kind == PM_OUTPUT_TEMPORARY && fstat(fileno(out.f), &made) == 0)
                            send(report_fd, "R " + std::to_string(outcome) + " " +
                                                std::to_string(made.st_dev) + " " +
                                                std::to_string(made.st_ino) + " " + r.output + "\n");
                        if ((status = pm_output_commit(&out, b.sync)) != PM_OUTPUT_OK)
                            r.message = pm_output_strerror(&out, status);
                        else
                            r.outcome = outcome;
                    }
                } catch (const pm_failure& failure) {
                    pm_output_abandon(&out);
                    r.message = failure.message;
                }
            }
        }
    }
    // Rows that were not converted were not looked at either: the record
    // is made whole by the inspection the conversion spared.
    if (info->filler_unchecked && pm_source_seek(&src, 0) == 0) {
        (void)rastinfo_inspect(&src, b.checksum, info);
        rastinfo_apply_limit(info, limit);
    }
    pm_source_close(&src);
    close(fd);
    return r;
}

// The signal that asks the batch to stop (SIGINT, SIGTERM, SIGHUP), or 0.
volatile sig_atomic_t stop_signal = 0;

void on_stop(int sig) { stop_signal = sig; }

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// One worker process: it converts the inputs it is sent one after
// another, so that a batch of small files pays for a fork, and for the
// pages a conversion touches, once a worker rather than once a file.
struct worker {
    pid_t pid;
    int to;                 // where input indexes are sent
    int from;               // where its lines come back
    bool busy;
    size_t index;           // the input it converts, when busy
    std::string received;   // the lines of that input so far
};

// Converts inputs[index] and sends its lines: "T temp" before each
// temporary file the output may make, "R outcome device inode target"
// before its rename, then "O outcome message", "J record" and "E".
void convert_and_report(const rastconv_batch& b, const input& in, int report_fd)
{
    const auto t0 = std::chrono::steady_clock::now();
    static rastinfo_record info;
    const result r = convert_one(b, in, report_fd, &info);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string json = "{\"file\":" + pm_json_string(in.path);
    json += std::string(",\"outcome\":\"") + OUTCOME_NAMES[r.outcome] + "\"";
    json += ",\"message\":" + pm_json_string(r.message);
    json += ",\"output\":" + (r.output.empty() ? std::string("null") : pm_json_string(r.output));
    char time[64];
    std::snprintf(time, sizeof time, ",\"seconds\":%.6f", seconds);
    json += time;
    if (b.checksum) {
        std::string in_sum;
        char byte[3];
        for (const uint8_t c : info.sha256) {
            std::snprintf(byte, sizeof byte, "%02x", c);
            in_sum += byte;
        }
        json += ",\"sha256\":" + (info.has_sha256 ? pm_json_string(in_sum) : std::string("null"));
        const bool written = r.outcome == RASTCONV_CONVERTED || r.outcome == RASTCONV_MENDED;
        const std::string out_sum = written ? sha256_of(r.output.c_str()) : "";
        json += ",\"output_sha256\":" + (out_sum.empty() ? std::string("null") : pm_json_string(out_sum));
    }
    // What rastinfo says of the input, as rastinfo --json writes it.
    char* record = nullptr;
    size_t record_bytes = 0;
    if (FILE* f = open_memstream(&record, &record_bytes)) {
        rastinfo_write_json(f, in.path.c_str(), &info);
        if (std::fclose(f) != 0) record_bytes = 0;
    }
    while (record_bytes > 0 && record[record_bytes - 1] == '\n') --record_bytes;
    json += ",\"info\":" + (record_bytes ? std::string(record, record_bytes) : std::string("null"));
    std::free(record);
    json += "}";
    std::string message = r.message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    send(report_fd, "O " + std::to_string(r.outcome) + " " + message + "\n" + "J " + json + "\nE\n");
}

// Starts a worker. Returns its pid, or -1 with errno set.
pid_t start_worker(const rastconv_batch& b, const std::vector<input>& inputs, worker* w,
                   const std::vector<worker>& others)
{
    int jobs[2], reports[2];
    if (pipe2(jobs, O_CLOEXEC) != 0) return -1;
    if (pipe2(reports, O_CLOEXEC) != 0) {
        close(jobs[0]);
        close(jobs[1]);
        return -1;
    }
    // A stop signal is held back across the fork, so that the worker
    // receives it only once it would end by it.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int sig : STOP_SIGNALS) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid != 0) {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (pid < 0) {
            for (const int fd : {jobs[0], jobs[1], reports[0], reports[1]}) close(fd);
            errno = error;
            return -1;
        }
        close(jobs[0]);
        close(reports[1]);
        *w = worker{pid, jobs[1], reports[0], false, 0, ""};
        return pid;
    }
    close(jobs[1]);
    close(reports[0]);
    // A worker asked to stop stops at once, its output's temporary file
    // removed (support/output.h).
    for (const int sig : STOP_SIGNALS) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The other workers' pipes are theirs: holding them would keep a dead
    // worker's pipe from reading as ended.
    for (const worker& o : others) {
        close(o.to);
        close(o.from);
    }
    // The worker says nothing itself: the batch reports for it.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(RASTCONV_SANITIZED)
    const rlimit space{CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE};
    setrlimit(RLIMIT_AS, &space);
#endif
    (void)pm_error_mode(PM_ERROR_THROW);
    // One index a line, until the batch closes the pipe.
    FILE* job_list = fdopen(jobs[0], "r");
    char line[32];
    while (job_list && std::fgets(line, sizeof line, job_list)) {
        const unsigned long long index = std::strtoull(line, nullptr, 10);
        if (index < inputs.size()) convert_and_report(b, inputs[index], reports[1]);
    }
    _exit(0);
}

// The record of an input no conversion reported on: the keys of every
// record, with nothing known.
std::string bare_record(const rastconv_batch& b, const std::string& path, int outcome,
                        const std::string& message, const std::string& output = "")
{
    return "{\"file\":" + pm_json_string(path) + ",\"outcome\":\"" + OUTCOME_NAMES[outcome] +
           "\",\"message\":" + pm_json_string(message) + ",\"output\":" +
           (output.empty() ? std::string("null") : pm_json_string(output)) + ",\"seconds\":null" +
           (b.checksum ? ",\"sha256\":null,\"output_sha256\":null" : "") + ",\"info\":null}";
}

// Formats seconds as m:ss or h:mm:ss.
std::string clock_text(double seconds)
{
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// A line on standard error that -q does not silence: the batch could not
// start, or an input was refused.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

void say(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", pm_progname());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace

uint32_t rastconv_shard_of(const char* relative_path, uint32_t shards)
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

int rastconv_run_batch(const rastconv_batch& b, char* const* names, int count)
{
    if (!b.dir) {
        say("several inputs need an output directory: use -d DIR");
        return RASTCONV_EXIT_USAGE;
    }
    std::vector<input> inputs;
    std::vector<std::string> listed;
    if (b.files_from && !pm_read_names(b.files_from, &listed)) {
        say("cannot read the list of inputs '%s': %s", b.files_from, std::strerror(errno));
        return RASTCONV_EXIT_IO;
    }
    std::vector<std::string> all(names, names + count);
    all.insert(all.end(), listed.begin(), listed.end());
    for (const std::string& name : all) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!b.recursive) {
                say("'%s' is a directory: use -r to convert the files below it",
                           name.c_str());
                return RASTCONV_EXIT_USAGE;
            }
            std::string root = name;
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            walk(root, "", &inputs);
            continue;
        }
        const uint64_t bytes = stat(name.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        inputs.push_back({name, name, strip_extension(base_name(name)), bytes});
    }
    if (!make_directories(b.dir)) {
        say("cannot create the output directory '%s': %s", b.dir, std::strerror(errno));
        return RASTCONV_EXIT_IO;
    }
    FILE* report = nullptr;
    if (b.report && !(report = std::fopen(b.report, "w"))) {
        say("cannot write the report '%s': %s", b.report, std::strerror(errno));
        return RASTCONV_EXIT_IO;
    }

    // Two inputs of the same name in different places would both claim
    // one output: the second is refused rather than skipped.
    std::set<std::string> stems;
    std::vector<bool> clash(inputs.size(), false);
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < inputs.size(); ++i) clash[i] = !stems.insert(inputs[i].stem).second;
    // The share is taken after the clashes are found, so that every shard
    // refuses the same inputs for them as one batch over everything would.
    if (b.shards > 1) {
        size_t kept = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (rastconv_shard_of(inputs[i].key.c_str(), b.shards) != b.shard) continue;
            if (kept != i) inputs[kept] = std::move(inputs[i]);
            clash[kept] = clash[i];
            ++kept;
        }
        inputs.resize(kept);
        clash.resize(kept);
    }
    for (const input& in : inputs) total_bytes += in.bytes;

    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t jobs = size_t(b.jobs > 0 ? b.jobs : cpus > 0 ? cpus : 1);
    const bool progress = !b.quiet && isatty(2);
    const auto start = std::chrono::steady_clock::now();
    size_t counts[5] = {};
    size_t done = 0;
    uint64_t done_bytes = 0;
    auto last_progress = start;

    auto finish = [&](size_t index, int outcome, const std::string& message, const std::string& json) {
        ++counts[outcome];
        ++done;
        done_bytes += inputs[index].bytes;
        if (report) {
            std::fputs(json.c_str(), report);
            std::fputc('\n', report);
            std::fflush(report);
        }
        if ((outcome == RASTCONV_REFUSED || outcome == RASTCONV_FAILED) && !b.quiet) {
            if (progress) std::fputs("\r\033[K", stderr);
            say("%s: %s", inputs[index].path.c_str(), message.c_str());
        }
    };

    std::vector<worker> workers;
    size_t next = 0;
    size_t busy = 0;
    // A worker that cannot write its report to a batch gone away dies quietly.
    signal(SIGPIPE, SIG_IGN);
    // Asked to stop, the batch stops its workers, keeps the records it has,
    // and ends with status 3: running it again finishes the job.
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (const int sig : STOP_SIGNALS) sigaction(sig, &stop, nullptr);
    std::fflush(nullptr);  // nothing buffered may be written twice
    auto end_worker = [&](size_t k) {
        if (workers[k].to >= 0) close(workers[k].to);
        close(workers[k].from);
        int status = 0;
        waitpid(workers[k].pid, &status, 0);
        workers.erase(workers.begin() + long(k));
        return status;
    };
    while ((next < inputs.size() || busy > 0) && !stop_signal) {
        // Hand out inputs: to an idle worker, or to a new one while fewer
        // than `jobs` run.
        while (next < inputs.size() && !stop_signal) {
            const size_t i = next;
            if (clash[i]) {
                ++next;
                const std::string message = "another input has the same output name";
                finish(i, RASTCONV_REFUSED, message,
                       bare_record(b, inputs[i].path, RASTCONV_REFUSED, message));
                continue;
            }
            size_t k = 0;
            while (k < workers.size() && workers[k].busy) ++k;
            if (k == workers.size()) {
                if (workers.size() >= jobs) break;
                worker w;
                if (start_worker(b, inputs, &w, workers) < 0) {
                    // No process to be had: wait for a worker to finish, or
                    // report the input when there is none.
                    if (busy > 0) break;
                    const std::string message = std::strerror(errno);
                    ++next;
                    finish(i, RASTCONV_FAILED, message,
                           bare_record(b, inputs[i].path, RASTCONV_FAILED, message));
                    continue;
                }
                workers.push_back(w);
            }
            worker& w = workers[k];
            const std::string job = std::to_string(i) + "\n";
            if (write(w.to, job.data(), job.size()) != ssize_t(job.size())) {
                // It died before taking the input: the next round replaces it.
                end_worker(k);
                continue;
            }
            ++next;
            w.busy = true;
            w.index = i;
            w.received.clear();
            ++busy;
        }
        std::vector<pollfd> polls;
        for (const worker& w : workers) polls.push_back({w.from, POLLIN, 0});
        if (poll(polls.data(), polls.size(), 200) < 0 && errno != EINTR) break;
        for (size_t k = workers.size(); k-- > 0;) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            worker& w = workers[k];
            char chunk[4096];
            const ssize_t n = read(w.from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.received.append(chunk, size_t(n));
                // An input's lines end with "E".
                const bool whole = w.received.size() >= 3 &&
                                   w.received.compare(w.received.size() - 3, 3, "\nE\n") == 0;
                if (!whole || !w.busy) continue;
            }
            // The lines: "T temp" (the last one counts), "R outcome device
            // inode target" before the rename, "O outcome message",
            // "J record", "E".
            std::string temp, message, json, renamed;
            int outcome = -1;
            size_t pos = 0;
            while (pos < w.received.size()) {
                size_t end = w.received.find('\n', pos);
                if (end == std::string::npos) end = w.received.size();
                const std::string line = w.received.substr(pos, end - pos);
                pos = end + 1;
                if (line.rfind("T ", 0) == 0) temp = line.substr(2);
                if (line.rfind("O ", 0) == 0 && line.size() >= 3) {
                    outcome = line[2] - '0';
                    message = line.size() > 4 ? line.substr(4) : "";
                }
                if (line.rfind("J ", 0) == 0) json = line.substr(2);
                if (line.rfind("R ", 0) == 0) renamed = line.substr(2);
            }
            if (n > 0) {
                w.busy = false;
                --busy;
                finish(w.index, outcome, message, json);
                continue;
            }
            // The worker is gone. If it was converting, whatever it left is
            // removed. Ended from outside (by a person, a job system or the
            // kernel short of memory), the input may convert when tried
            // again; ended by a fault of its own or by running out of what
            // its limits allow, the input is the cause.
            const bool was_busy = w.busy;
            const size_t index = w.index;
            const int status = end_worker(k);
            if (!was_busy) continue;
            --busy;
            // Its output's rename may have been its last act: then the
            // target is the file it made, and the input was converted.
            int committed = -1;
            unsigned long long dev = 0, ino = 0;
            int at = 0;
            std::string target;
            struct stat st;
            if (std::sscanf(renamed.c_str(), "%d %llu %llu %n", &committed, &dev, &ino, &at) == 3 &&
                at > 0)
                target = renamed.substr(size_t(at));
            const bool taken = (committed == RASTCONV_CONVERTED || committed == RASTCONV_MENDED) &&
                               !target.empty() && stat(target.c_str(), &st) == 0 &&
                               st.st_dev == dev_t(dev) && st.st_ino == ino_t(ino);
            if (taken) {
                finish(index, committed, "", bare_record(b, inputs[index].path, committed, "", target));
                continue;
            }
            if (!temp.empty()) unlink(temp.c_str());
            const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            const bool from_outside = signal_number == SIGKILL || signal_number == SIGTERM ||
                                      signal_number == SIGINT || signal_number == SIGHUP;
            outcome = from_outside ? RASTCONV_FAILED : RASTCONV_REFUSED;
            message = signal_number ? std::string("the conversion was ended by signal ") +
                                          std::to_string(signal_number) + " (" +
                                          strsignal(signal_number) + ")"
                                    : "the conversion ended without a result";
            finish(index, outcome, message, bare_record(b, inputs[index].path, outcome, message));
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_progress > std::chrono::milliseconds(100)) {
            last_progress = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            const double rate = elapsed > 0 ? double(done_bytes) / elapsed : 0;
            const double left = rate > 0 ? double(total_bytes - done_bytes) / rate : 0;
            char bar[21];
            const size_t filled = inputs.empty() ? 20 : done * 20 / inputs.size();
            for (size_t k = 0; k < 20; ++k) bar[k] = k < filled ? '#' : '.';
            bar[20] = '\0';
            std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files, %.1f/%.1f MiB, %.1f MiB/s, %s left", bar,
                         done, inputs.size(), double(done_bytes) / 1048576.0,
                         double(total_bytes) / 1048576.0, rate / 1048576.0,
                         clock_text(left).c_str());
        }
    }
    if (stop_signal) {
        // Each worker ends by the signal, as the batch was asked to, and
        // removes the file it was writing; one that named it first and
        // was ended harder still has it removed here.
        for (worker& w : workers) {
            close(w.to);  // an idle worker ends as its list of inputs does
            w.to = -1;
            kill(w.pid, stop_signal);
            char chunk[4096];
            for (ssize_t n; (n = read(w.from, chunk, sizeof chunk)) != 0;) {
                if (n < 0 && errno != EINTR) break;
                if (n > 0) w.received.append(chunk, size_t(n));
            }
            const size_t t = w.received.rfind("T ");
            const bool named = w.busy && t != std::string::npos && (t == 0 || w.received[t - 1] == '\n');
            if (named && w.received.find("\nE\n", t) == std::string::npos)
                unlink(w.received.substr(t + 2, w.received.find('\n', t) - t - 2).c_str());
        }
    }
    while (!workers.empty()) end_worker(workers.size() - 1);
    if (progress) std::fputs("\r\033[K", stderr);
    if (report && std::fclose(report) != 0) {
        say("error writing the report '%s'", b.report);
        return RASTCONV_EXIT_IO;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stop_signal)
        say("stopped by signal %d (%s) with %zu of %zu inputs done", int(stop_signal),
            strsignal(stop_signal), done, inputs.size());
    pm_message("converted %zu, mended %zu, skipped %zu, refused %zu, failed %zu, in %.1f s",
               counts[RASTCONV_CONVERTED], counts[RASTCONV_MENDED], counts[RASTCONV_SKIPPED],
               counts[RASTCONV_REFUSED], counts[RASTCONV_FAILED], elapsed);
    if (counts[RASTCONV_FAILED] > 0 || stop_signal) return RASTCONV_EXIT_IO;
    if (counts[RASTCONV_REFUSED] > 0) return RASTCONV_EXIT_REFUSED;
    return RASTCONV_EXIT_OK;
}
