// SPDX-License-Identifier: MIT
// The batch as a whole: the inputs are gathered and named first, then each
// is converted by a worker process, up to `jobs` at a time. A worker
// reports in frames on a pipe of its own (protocol.cpp): the name of each
// temporary file before it makes it (so that the batch can remove it
// should the worker die, at whatever moment), the file it renames over the
// target before the rename (so that a worker ended just after it is known
// to have converted), then its outcome and its record for the report. A
// worker that dies without reporting is reported by the batch. The batch
// removes only names it builds itself, whatever a worker says.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "batch.h"
#include "support/names.h"
#include "support/output.h"
#include "support/sink.h"
#include "support/tavrel.h"

namespace {

// A worker's address space: far more than a conversion needs (a few MiB),
// so that only a runaway ends it. The sanitizers reserve far more address
// space than they use, so their builds go without.
#if !defined(__SANITIZE_ADDRESS__) && !defined(RASTCONV_SANITIZED)
constexpr rlim_t WORKER_ADDRESS_SPACE = rlim_t(256) << 20;
#endif

bool make_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

void send(int fd, const std::string& frame) { (void)pm_write_all(fd, frame.data(), frame.size()); }

// The signal that asks the batch to stop (SIGINT, SIGTERM, SIGHUP), or 0.
volatile sig_atomic_t stop_signal = 0;

void on_stop(int sig) { stop_signal = sig; }

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// One worker process: it converts the inputs it is sent one after
// another, so that a batch of small files pays for a fork, and for the
// pages a conversion touches, once a worker rather than once a file.
struct worker {
    pid_t pid;
    int to;                 // where jobs are sent
    int from;               // where its frames come back
    bool busy;
    bool broken;            // it sent a malformed frame: nothing more it says is taken
    size_t index;           // the input it converts, when busy
    std::string received;   // bytes not yet taken as frames
    std::string temp;       // the last temporary file it named, when the name is ours
    int renamed;            // the outcome it told before a rename, or -1
    uint64_t device, inode; // the file it renamed
    std::string target;     // over this output of ours
    // The results of the images appended to the input, held until its own.
    std::vector<std::tuple<int, std::string, std::string, bool>> images;
};

// How records are written: JSON lines, or CSV rows after a header.
struct report_form {
    bool csv;
    size_t info_columns;   // CSV: the conversion's info fields
    const char* tool;      // the maker every record names, or nullptr
    const char* tool_version;
};

// What the batch shares with its workers.
struct context {
    const batch_options* options;
    const batch_conversion* conversion;
    const std::vector<batch_input>* inputs;
    uint64_t max_pixels;
    report_form form;
};

std::string record_line(const report_form& form, batch_record record)
{
    record.tool = form.tool;
    record.tool_version = form.tool_version;
    return form.csv ? batch_record_csv(record, form.info_columns) : batch_record_json(record);
}

std::string hex_of(bool has, const uint8_t (&sum)[32])
{
    if (!has) return "";
    char hex[2 * sizeof sum + 1];
    pm_hex(sum, sizeof sum, hex);
    return hex;
}

// The record of one image's result.
std::string record_of(const context& c, const batch_input& in, const batch_result& r,
                      double seconds, int image)
{
    const batch_options& b = *c.options;
    batch_record record{};
    record.file = in.path;
    record.outcome = r.outcome;
    record.message = r.message;
    record.output = r.output;
    record.seconds = seconds;
    record.checksum = b.checksum;
    record.info = r.info;
    record.image = b.all_images ? image : 0;
    if (b.checksum) {
        record.sha256 = hex_of(r.has_sha256, r.sha256);
        if (r.outcome == BATCH_CONVERTED || r.outcome == BATCH_MENDED)
            record.output_sha256 = r.has_output_sha256 ? hex_of(true, r.output_sha256)
                                                       : batch_sha256_of_file(r.output.c_str());
        record.pixels_sha256 = hex_of(r.has_pixels_sha256, r.pixels_sha256);
        record.output_pixels_sha256 = hex_of(r.has_output_pixels_sha256, r.output_pixels_sha256);
        record.lossless = r.lossless;
    }
    return record_line(c.form, record);
}

// Whether a result's output was written and does not hold its input's pixels.
bool differs(const batch_result& r)
{
    return r.lossless == 0 && (r.outcome == BATCH_CONVERTED || r.outcome == BATCH_MENDED);
}

// Converts inputs[index] in the worker and sends its result frames: one
// for each image appended (with all_images), then the input's own.
void convert_and_report(const context& c, const batch_input& in, int report_fd)
{
    const batch_options& b = *c.options;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string output_stem = b.dir + ("/" + in.stem);
    const batch_job job{in.path.c_str(), output_stem.c_str(), b.force, b.checksum, c.max_pixels,
                        b.all_images, c.form.csv};
    batch_sink sink{report_fd};
    batch_result r{};
    r.outcome = BATCH_FAILED;
    c.conversion->convert(c.conversion->context, &job, &sink, &r);
    if (r.outcome < 0 || r.outcome >= BATCH_OUTCOMES) r.outcome = BATCH_FAILED;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int image = 1;
    for (batch_result& m : r.more) {
        if (m.outcome < 0 || m.outcome >= BATCH_OUTCOMES) m.outcome = BATCH_FAILED;
        const std::string line = record_of(c, in, m, -1, ++image);
        send(report_fd, batch_encode_image(m.outcome, m.message, line, differs(m)));
    }
    const std::string line = record_of(c, in, r, seconds, 1);
    send(report_fd, batch_encode_result(r.outcome, r.message, line, differs(r)));
}

// The worker's life: jobs in, results out, until the batch closes its pipe.
[[noreturn]] void serve(const context& c, int jobs_fd, int report_fd)
{
    std::string received;
    char chunk[256];
    for (;;) {
        const ssize_t n = read(jobs_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        received.append(chunk, size_t(n));
        size_t taken = 0;
        for (;;) {
            batch_frame frame;
            size_t used = 0;
            const int status = batch_frame_next(reinterpret_cast<const uint8_t*>(received.data()) + taken,
                                                received.size() - taken, &frame, &used);
            if (status == BATCH_FRAME_SHORT) break;
            uint64_t index = 0;
            if (status != BATCH_FRAME_OK || !batch_decode_job(frame, &index) ||
                index >= c.inputs->size())
                _exit(1);
            taken += used;
            convert_and_report(c, (*c.inputs)[size_t(index)], report_fd);
        }
        received.erase(0, taken);
    }
}

// Starts a worker. Returns its pid, or -1 with errno set.
pid_t start_worker(const context& c, worker* w, const std::vector<worker>& others)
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
        *w = worker{pid, jobs[1], reports[0], false, false, 0, "", "", -1, 0, 0, "", {}};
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
    const rlimit space{WORKER_ADDRESS_SPACE, WORKER_ADDRESS_SPACE};
    setrlimit(RLIMIT_AS, &space);
#endif
    serve(c, jobs[0], reports[1]);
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

// The record of an input no conversion reported on: the keys of every
// record, with nothing known.
std::string bare_record(const batch_options& b, const report_form& form, const std::string& path,
                        int outcome, const std::string& message, const std::string& output = "")
{
    batch_record record{};
    record.file = path;
    record.outcome = outcome;
    record.message = message;
    record.output = output;
    record.seconds = -1;
    record.checksum = b.checksum;
    record.image = b.all_images ? 1 : 0;
    return record_line(form, record);
}

}  // namespace

void batch_tell_temp(batch_sink* sink, const char* temp)
{
    std::string frame;
    batch_frame_append(&frame, BATCH_FRAME_TEMP, temp, std::strlen(temp));
    send(sink->fd, frame);
}

void batch_tell_rename(batch_sink* sink, int outcome, uint64_t device, uint64_t inode,
                       const char* target)
{
    send(sink->fd, batch_encode_rename(outcome, device, inode, target));
}

int batch_run(const batch_options& b, const batch_conversion& conversion, char* const* names,
              int count)
{
    if (!b.dir) {
        say("several inputs need an output directory: use -d DIR");
        return BATCH_EXIT_USAGE;
    }
    const char* const* extensions = conversion.extensions;
    std::vector<batch_input> inputs;
    std::string message;
    if (const int status = batch_discover(b, extensions, names, count, &inputs, &message);
        status != BATCH_EXIT_OK) {
        say("%s", message.c_str());
        return status;
    }
    // Two inputs that would claim one output take their whole names; two
    // that still would, the later one is refused rather than skipped. The
    // share is taken after, so that every shard names and refuses the same
    // inputs as one batch over everything would.
    batch_keep_whole_names(&inputs, b.keep_extension, b.all_images);
    batch_find_clashes(&inputs, extensions);
    if (b.shards > 1) {
        size_t kept = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (batch_shard_of(inputs[i].key.c_str(), b.shards) != b.shard) continue;
            if (kept != i) inputs[kept] = std::move(inputs[i]);
            ++kept;
        }
        inputs.resize(kept);
    }
    if (!make_directories(b.dir)) {
        say("cannot create the output directory '%s': %s", pm_shown_name(b.dir).c_str(),
            std::strerror(errno));
        return BATCH_EXIT_IO;
    }
    (void)batch_remove_stale(b.dir, inputs, extensions, b.all_images);
    // The report is written through an output sink: a record at a time,
    // straight to its descriptor, so that a failure is known at once.
    FILE* report = nullptr;
    pm_sink report_sink{};
    if (b.report) {
        const int fd = open(b.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !(report = fdopen(fd, "w"))) {
            say("cannot write the report '%s': %s", pm_shown_name(b.report).c_str(),
                std::strerror(errno));
            if (fd >= 0) close(fd);
            return BATCH_EXIT_IO;
        }
    }
    // the first failure writing it: no record is written after one
    int report_error = report ? pm_sink_open(&report_sink, report) : 0;
    // A report named *.csv is CSV, when the conversion can give its info so.
    const size_t report_length = b.report ? std::strlen(b.report) : 0;
    report_form form{report_length >= 4 && conversion.csv_info_header &&
                         std::strcmp(b.report + report_length - 4, ".csv") == 0,
                     0, conversion.tool, conversion.tool_version};
    if (form.csv) {
        form.info_columns = batch_csv_fields(conversion.csv_info_header).size();
        const std::string header = batch_csv_header(conversion.csv_info_header) + "\r\n";
        if (report_error == 0) report_error = pm_sink_write(&report_sink, header.data(), header.size());
    }

    uint64_t total_bytes = 0;
    for (const batch_input& in : inputs) total_bytes += in.bytes;
    const context c{&b, &conversion, &inputs, b.max_pixels ? b.max_pixels : BATCH_MAX_PIXELS, form};
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t jobs = size_t(b.jobs > 0 ? b.jobs : cpus > 0 ? cpus : 1);
    const bool progress = !b.quiet && isatty(2);
    const auto start = std::chrono::steady_clock::now();
    size_t counts[BATCH_OUTCOMES] = {};
    size_t done = 0;
    uint64_t done_bytes = 0;
    auto last_progress = start;

    size_t differing = 0;  // outputs that do not hold their input's pixels
    // One record: of an input, or (image true) of an image appended to it.
    auto finish = [&](size_t index, int outcome, const std::string& said, const std::string& json,
                      bool image = false, bool output_differs = false) {
        ++counts[outcome];
        if (!image) {
            ++done;
            done_bytes += inputs[index].bytes;
        }
        if (report && report_error == 0) {
            const std::string line = json + (form.csv ? "\r\n" : "\n");
            report_error = pm_sink_write(&report_sink, line.data(), line.size());
        }
        if (b.finished) b.finished(b.finished_context, index, inputs[index], outcome, json);
        if ((outcome == BATCH_REFUSED || outcome == BATCH_FAILED) && !b.quiet) {
            if (progress) std::fputs("\r\033[K", stderr);
            say("%s: %s", pm_shown_name(inputs[index].path).c_str(), pm_shown_name(said).c_str());
        }
        if (output_differs) {
            ++differing;
            if (progress) std::fputs("\r\033[K", stderr);
            say("%s: the output does not hold the input's pixels%s%s",
                pm_shown_name(inputs[index].path).c_str(), said.empty() ? "" : ": ",
                pm_shown_name(said).c_str());
        }
    };

    std::vector<worker> workers;
    size_t next = 0;
    size_t busy = 0;
    // A worker that cannot write its report to a batch gone away dies quietly.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail with EFBIG rather than end the
    // process: the report's failure is then reported, and a worker's
    // output that outgrows it fails as a value.
    signal(SIGXFSZ, SIG_IGN);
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
    // Takes the whole frames a worker has sent. A malformed one ends it:
    // nothing more it says can be trusted.
    auto take_frames = [&](worker& w) {
        size_t taken = 0;
        while (!w.broken) {
            batch_frame frame;
            size_t used = 0;
            const int status = batch_frame_next(reinterpret_cast<const uint8_t*>(w.received.data()) + taken,
                                                w.received.size() - taken, &frame, &used);
            if (status == BATCH_FRAME_SHORT) break;
            bool ok = status == BATCH_FRAME_OK && w.busy;
            if (ok) {
                taken += used;
                const std::string output_stem = b.dir + ("/" + inputs[w.index].stem);
                std::string name, said, json;
                int outcome = 0;
                bool output_differs = false;
                uint64_t device = 0, inode = 0;
                if (frame.type == BATCH_FRAME_TEMP && batch_decode_temp(frame, &name)) {
                    // The last name told counts; one the batch would not
                    // have built is never removed.
                    w.temp = batch_own_name(output_stem, extensions, name, true, b.all_images) ? name : "";
                } else if (frame.type == BATCH_FRAME_RENAME &&
                           batch_decode_rename(frame, &outcome, &device, &inode, &name)) {
                    if ((outcome == BATCH_CONVERTED || outcome == BATCH_MENDED) &&
                        batch_own_name(output_stem, extensions, name, false, b.all_images)) {
                        w.renamed = outcome;
                        w.device = device;
                        w.inode = inode;
                        w.target = name;
                    }
                } else if (frame.type == BATCH_FRAME_RESULT &&
                           batch_decode_result(frame, &outcome, &said, &json, &output_differs)) {
                    w.busy = false;
                    w.temp.clear();
                    w.renamed = -1;
                    --busy;
                    finish(w.index, outcome, said, json, false, output_differs);
                    for (const auto& [image_outcome, image_said, image_json, image_differs] : w.images)
                        finish(w.index, image_outcome, image_said, image_json, true, image_differs);
                    w.images.clear();
                } else if (frame.type == BATCH_FRAME_IMAGE &&
                           batch_decode_image(frame, &outcome, &said, &json, &output_differs)) {
                    w.images.emplace_back(outcome, said, json, output_differs);
                } else {
                    ok = false;
                }
            }
            if (!ok) {
                w.broken = true;
                kill(w.pid, SIGKILL);
            }
        }
        w.received.erase(0, taken);
        if (w.broken) w.received.clear();
    };
    while ((next < inputs.size() || busy > 0) && !stop_signal) {
        // Hand out inputs: to an idle worker, or to a new one while fewer
        // than `jobs` run.
        while (next < inputs.size() && !stop_signal) {
            const size_t i = next;
            if (inputs[i].clash) {
                ++next;
                const std::string said = "another input has the same output name";
                finish(i, BATCH_REFUSED, said, bare_record(b, form, inputs[i].path, BATCH_REFUSED, said));
                continue;
            }
            size_t k = 0;
            while (k < workers.size() && (workers[k].busy || workers[k].broken)) ++k;
            if (k == workers.size()) {
                if (workers.size() >= jobs) break;
                worker w;
                if (start_worker(c, &w, workers) < 0) {
                    // No process to be had: wait for a worker to finish, or
                    // report the input when there is none.
                    if (busy > 0) break;
                    const std::string said = std::strerror(errno);
                    ++next;
                    finish(i, BATCH_FAILED, said, bare_record(b, form, inputs[i].path, BATCH_FAILED, said));
                    continue;
                }
                workers.push_back(w);
            }
            worker& w = workers[k];
            const std::string job = batch_encode_job(i);
            if (write(w.to, job.data(), job.size()) != ssize_t(job.size())) {
                // It died before taking the input: the next round replaces it.
                end_worker(k);
                continue;
            }
            ++next;
            w.busy = true;
            w.index = i;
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
                if (!w.broken) w.received.append(chunk, size_t(n));
                take_frames(w);
                continue;
            }
            // The worker is gone. If it was converting, whatever it left is
            // removed. Ended from outside (by a person, a job system, the
            // kernel short of memory, a file size limit), the input may
            // convert when tried again; ended by a fault of its own or by
            // running out of what its limits allow, the input is the cause.
            const bool was_busy = w.busy;
            const bool broken = w.broken;
            const size_t index = w.index;
            const std::string temp = w.temp;
            const int renamed = w.renamed;
            const uint64_t device = w.device, inode = w.inode;
            const std::string target = w.target;
            const int status = end_worker(k);
            if (!was_busy) continue;
            --busy;
            // Its output's rename may have been its last act: then the
            // target is the file it made, and the input was converted.
            struct stat st;
            if (renamed >= 0 && stat(target.c_str(), &st) == 0 && uint64_t(st.st_dev) == device &&
                uint64_t(st.st_ino) == inode) {
                finish(index, renamed, "", bare_record(b, form, inputs[index].path, renamed, "", target));
                continue;
            }
            if (!temp.empty()) unlink(temp.c_str());
            // A worker that exits without a result was ended by a write
            // that failed (the support layer's writers end the process on
            // one): worth trying again.
            const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            const bool from_outside = signal_number == SIGKILL || signal_number == SIGTERM ||
                                      signal_number == SIGINT || signal_number == SIGHUP ||
                                      signal_number == SIGXFSZ;
            int outcome = from_outside || signal_number == 0 ? BATCH_FAILED : BATCH_REFUSED;
            std::string said = signal_number ? std::string("the conversion was ended by signal ") +
                                                   std::to_string(signal_number) + " (" +
                                                   strsignal(signal_number) + ")"
                                             : "the conversion ended without a result";
            if (broken) {
                outcome = BATCH_FAILED;
                said = "the conversion sent a malformed report";
            }
            finish(index, outcome, said, bare_record(b, form, inputs[index].path, outcome, said));
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_progress > std::chrono::milliseconds(100)) {
            last_progress = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            std::fprintf(stderr, "\r\033[K%s",
                         batch_progress_line(done, inputs.size(), done_bytes, total_bytes, elapsed)
                             .c_str());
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
                if (n > 0 && !w.broken) w.received.append(chunk, size_t(n));
            }
            take_frames(w);
            if (w.busy && !w.temp.empty()) unlink(w.temp.c_str());
        }
    }
    while (!workers.empty()) end_worker(workers.size() - 1);
    if (progress) std::fputs("\r\033[K", stderr);
    errno = 0;
    if (report && std::fclose(report) != 0 && report_error == 0) report_error = errno ? errno : EIO;
    if (report_error != 0) {
        say("error writing the report '%s': %s", pm_shown_name(b.report).c_str(),
            std::strerror(report_error));
        return BATCH_EXIT_IO;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stop_signal)
        say("stopped by signal %d (%s) with %zu of %zu inputs done", int(stop_signal),
            strsignal(stop_signal), done, inputs.size());
    pm_message("converted %zu, mended %zu, skipped %zu, refused %zu, failed %zu, in %.1f s",
               counts[BATCH_CONVERTED], counts[BATCH_MENDED], counts[BATCH_SKIPPED],
               counts[BATCH_REFUSED], counts[BATCH_FAILED], elapsed);
    // A batch stopped by a signal did not do all it was asked: as a
    // failure, a rerun may finish it.
    return pm_exit_status(counts[BATCH_FAILED] > 0 || stop_signal,
                          counts[BATCH_REFUSED] > 0 || differing > 0);
}
