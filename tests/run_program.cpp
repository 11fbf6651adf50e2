// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fixtures.h"

namespace {

std::string new_temp_dir(const char* kind)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rastconv-" + kind + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The test process's own directory for its files, removed when the process
// that made it exits (not a forked child that exits first).
std::string temp_dir()
{
    // Never destroyed, so that it outlives the exit handler that uses it.
    static const std::string* dir = nullptr;
    static pid_t owner = 0;
    if (!dir) {
        dir = new std::string(new_temp_dir("test"));
        owner = getpid();
        std::atexit([] {
            std::error_code ignored;
            if (getpid() == owner) std::filesystem::remove_all(*dir, ignored);
        });
    }
    return *dir;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

scratch_dir::scratch_dir() : path(new_temp_dir("scratch")) {}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string write_temp_file(const std::string& name, const bytes& content)
{
    const std::string path = temp_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return path;
}

// Under AddressSanitizer the tools run with leak checking off: they keep
// their blocks to the end of the process by design, and the library tests
// and fuzz targets check that the module releases what it obtains. ASan
// also reserves terabytes of address space for its shadow memory, so an
// address-space limit would stop the program before main; there the
// allocator refuses single blocks over the limit instead, which is how the
// program meets the limit in any case.
namespace {

void prepare_child(const run_options& options)
{
#ifdef RASTCONV_TEST_ASAN
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string asan = given ? given : "";
    if (options.memory_bytes)
        asan += ":allocator_may_return_null=1:max_allocation_size_mb=" +
                std::to_string(options.memory_bytes >> 20);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#else
    if (options.memory_bytes) {
        const rlimit limit{options.memory_bytes, options.memory_bytes};
        setrlimit(RLIMIT_AS, &limit);
    }
#endif
    if (options.cpu_seconds) {
        // SIGXCPU at the soft limit, SIGKILL a second later if it is caught.
        const rlimit limit{rlim_t(options.cpu_seconds), rlim_t(options.cpu_seconds) + 1};
        setrlimit(RLIMIT_CPU, &limit);
    }
    if (options.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
}

// Removes every line of s that contains text.
[[maybe_unused]] void drop_lines(std::string& s, const std::string& text)
{
    for (size_t at; (at = s.find(text)) != std::string::npos;) {
        const size_t newline = s.rfind('\n', at);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        const size_t end = s.find('\n', at);
        s.erase(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    }
}

// Starts a process that copies from `from` to `to` until the end, then
// exits, and closes both descriptors here: the other end of the pipe stays
// with the caller alone, so the pipe ends when either side is done. A
// reader that stops early leaves the copy a broken pipe, which ends it.
pid_t copy_in_child(int from, int to, int other_end)
{
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(other_end);
        signal(SIGPIPE, SIG_DFL);
        char buffer[1 << 16];
        for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;)
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(to, buffer + done, size_t(n - done));
                if (w <= 0) _exit(1);
                done += w;
            }
        _exit(0);
    }
    close(from);
    close(to);
    return pid;
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const bytes& input,
                       const run_options& options)
{
    static int serial = 0;
    const std::string stem = temp_dir() + "/run" + std::to_string(++serial);
    const std::string in_path = write_temp_file("run" + std::to_string(serial) + ".in", input);
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";

    // A pipe whose read end is closed before the program starts, so that
    // every write to it fails.
    int pipe_ends[2] = {-1, -1};
    if (options.stdout_closed_pipe) {
        if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
        close(pipe_ends[0]);
    }
    // Pipes in place of the input and output files: a helper process feeds
    // the one from the input file and drains the other into the output file.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    std::vector<pid_t> helpers;
    if (options.stdin_pipe) {
        if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
        helpers.push_back(copy_in_child(open(in_path.c_str(), O_RDONLY), in_pipe[1], in_pipe[0]));
    }
    if (options.stdout_pipe) {
        if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
        helpers.push_back(copy_in_child(
            out_pipe[0], open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), out_pipe[1]));
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = options.stdin_pipe ? in_pipe[0] : open(in_path.c_str(), O_RDONLY);
        int out;
        if (options.stdout_closed_pipe) {
            out = pipe_ends[1];
        } else if (options.stdout_pipe) {
            out = out_pipe[1];
        } else {
            const char* path = options.stdout_path ? options.stdout_path : out_path.c_str();
            out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const int end : {in_pipe[0], out_pipe[1]})
            if (end > 2) close(end);
        prepare_child(options);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (options.stdout_closed_pipe) close(pipe_ends[1]);
    for (const int end : {in_pipe[0], out_pipe[1]})
        if (end >= 0) close(end);
    int status = 0;
    waitpid(pid, &status, 0);
    for (const pid_t helper : helpers) waitpid(helper, nullptr, 0);
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
#ifdef RASTCONV_TEST_ASAN
    // The allocator's note on a refused block is not the program's output.
    drop_lines(r.err, "==WARNING: AddressSanitizer failed to allocate");
#endif
    return r;
}
