// SPDX-License-Identifier: MIT
// Output into a named file: a temporary file beside it, renamed over it once
// complete, removed on every way out that does not complete it.

#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tavrel_private.h"

using namespace tavrel_internal;

namespace tavrel_internal {

pm_output* open_output = nullptr;

}  // namespace tavrel_internal

namespace {

// The signals that ask a run to stop (a terminal, a shell, a reader that
// went away), and the file size limit, which stops it from inside. Their
// default action ends the process, which the handler restores after.
constexpr int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
constexpr int CAUGHT_COUNT = int(sizeof CAUGHT_SIGNALS / sizeof CAUGHT_SIGNALS[0]);

// What the handler may touch: a copy of the temporary file's path that no
// one writes while the signals are unblocked, and whether it names a file
// of ours.
char handler_path[PM_OUTPUT_PATH_BYTES];
volatile sig_atomic_t handler_armed = 0;

struct sigaction saved_actions[CAUGHT_COUNT];
bool replaced_action[CAUGHT_COUNT];

void on_signal(int sig)
{
    if (handler_armed) unlink(handler_path);
    // End by the signal itself, so that the parent sees it (a shell's 130
    // for SIGINT, xargs stopping on a killed child).
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    _exit(EXIT_FAILURE);  // not reached: every signal caught ends the process by default
}

void block_signals(sigset_t* previous)
{
    sigset_t all;
    sigemptyset(&all);
    for (const int sig : CAUGHT_SIGNALS) sigaddset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, previous);
}

void restore_signals(const sigset_t* previous) { sigprocmask(SIG_SETMASK, previous, nullptr); }

// Called with the signals blocked. A signal the process ignores (nohup's
// SIGHUP, a parent's SIGPIPE) is left ignored.
void install_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : CAUGHT_SIGNALS) sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < CAUGHT_COUNT; ++i) {
        replaced_action[i] = sigaction(CAUGHT_SIGNALS[i], nullptr, &saved_actions[i]) == 0 &&
                             saved_actions[i].sa_handler != SIG_IGN &&
                             sigaction(CAUGHT_SIGNALS[i], &action, nullptr) == 0;
    }
}

void remove_handlers()
{
    for (int i = 0; i < CAUGHT_COUNT; ++i)
        if (replaced_action[i]) sigaction(CAUGHT_SIGNALS[i], &saved_actions[i], nullptr);
}

// Removes the temporary file, if it is still there, and forgets the output.
void forget(pm_output* out)
{
    if (open_output != out) return;
    sigset_t previous;
    block_signals(&previous);
    if (out->kind == PM_OUTPUT_TEMPORARY) {
        if (handler_armed) unlink(out->temp);
        handler_armed = 0;
        remove_handlers();
    }
    open_output = nullptr;
    restore_signals(&previous);
}

int fail(pm_output* out, int status, int err)
{
    out->error = err;
    return status;
}

// A file a shell's '>' creates: 0666 less the umask. Reading the umask
// means setting it; the tools have one thread.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Opens the target itself, or with own_fd >= 0 a second descriptor on that
// descriptor of ours: its place and its flags (O_APPEND) are the ones the
// output goes on from, as standard output's are for "-", and a file it
// holds is not emptied.
int open_direct(pm_output* out, int own_fd = -1)
{
    int fd;
    if (own_fd >= 0) {
        const int flags = fcntl(own_fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return fail(out, PM_OUTPUT_ERR_TARGET, EBADF);
        fd = fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
    } else {
        fd = open(out->target, O_WRONLY | O_TRUNC | O_NOCTTY);
    }
    if (fd < 0) return fail(out, PM_OUTPUT_ERR_TARGET, errno);
    out->f = fdopen(fd, "wb");
    if (!out->f) {
        const int err = errno;
        close(fd);
        return fail(out, PM_OUTPUT_ERR_TARGET, err);
    }
    out->kind = PM_OUTPUT_DIRECT;
    open_output = out;
    return PM_OUTPUT_OK;
}

// Whether dir (a path that exists, relative or not) is a directory of
// open descriptors: /dev/fd, or /proc/<pid>/fd and
// /proc/<pid>/task/<tid>/fd (/proc/self/fd, /proc/thread-self/fd). Its
// process is put in *pid: this one's for /dev/fd, 0 where there is none.
bool descriptor_directory(const char* dir, long* pid)
{
    char real[PATH_MAX];
    if (!realpath(dir, real)) return false;
    if (std::strcmp(real, "/dev/fd") == 0) {
        *pid = long(getpid());
        return true;
    }
    const char* p = real;
    const auto number = [&p](long* value) {
        char* end;
        if (*p < '0' || *p > '9') return false;
        *value = std::strtol(p, &end, 10);
        p = end;
        return true;
    };
    long tid;
    if (std::strncmp(p, "/proc/", 6) != 0) return false;
    p += 6;
    if (!number(pid)) return false;
    if (std::strncmp(p, "/task/", 6) == 0) {
        p += 6;
        if (!number(&tid)) return false;
    }
    return std::strcmp(p, "/fd") == 0;
}

constexpr int NOT_A_DESCRIPTOR = -1;
constexpr int OTHERS_DESCRIPTOR = -2;

// Whether path, or a symbolic link on the way from it to a file, is the
// name of an open descriptor (/dev/stdout is a link to /proc/self/fd/1,
// which stands for whatever descriptor 1 holds). Returns the descriptor's
// number when it is one of this process's, OTHERS_DESCRIPTOR for another
// process's, NOT_A_DESCRIPTOR otherwise. Renaming over such a name would
// replace a link of the system's, not the file behind it, so the file is
// written in place, as a shell's '>' writes it.
int named_descriptor(const char* path)
{
    char name[PATH_MAX];
    if (std::snprintf(name, sizeof name, "%s", path) >= int(sizeof name)) return NOT_A_DESCRIPTOR;
    // Linux follows at most 40 links in one path.
    for (int hop = 0; hop < 40; ++hop) {
        char* slash = std::strrchr(name, '/');
        const char* base = slash ? slash + 1 : name;
        char dir[PATH_MAX];
        if (!slash)
            std::snprintf(dir, sizeof dir, ".");
        else
            std::snprintf(dir, sizeof dir, "%.*s", slash == name ? 1 : int(slash - name), name);
        long pid;
        if (*base && std::strspn(base, "0123456789") == std::strlen(base) &&
            descriptor_directory(dir, &pid)) {
            if (pid != long(getpid())) return OTHERS_DESCRIPTOR;
            const long fd = std::strtol(base, nullptr, 10);
            return fd <= INT_MAX ? int(fd) : OTHERS_DESCRIPTOR;
        }
        struct stat st;
        if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) return NOT_A_DESCRIPTOR;
        char link[PATH_MAX];
        const ssize_t n = readlink(name, link, sizeof link - 1);
        if (n <= 0) return NOT_A_DESCRIPTOR;
        link[n] = 0;
        // A relative link is read from the directory holding it.
        char next[PATH_MAX];
        const int made = link[0] == '/' || !slash
                             ? std::snprintf(next, sizeof next, "%s", link)
                             : std::snprintf(next, sizeof next, "%s/%s", dir, link);
        if (made < 0 || made >= int(sizeof next)) return NOT_A_DESCRIPTOR;
        std::memcpy(name, next, size_t(made) + 1);
    }
    return NOT_A_DESCRIPTOR;
}

// "<dir>/.<name>.XXXXXX" for the target "<dir>/<name>": hidden, so that a
// glob over the directory does not pick up a half-written file. A long name
// is shortened so that the temporary one stays within NAME_MAX (255).
bool temp_template(pm_output* out)
{
    const char* slash = std::strrchr(out->target, '/');
    const size_t dir_bytes = slash ? size_t(slash - out->target) + 1 : 0;
    const char* name = out->target + dir_bytes;
    const size_t name_bytes = std::min<size_t>(std::strlen(name), 200);
    if (dir_bytes + name_bytes + 9 > sizeof out->temp) return false;
    char* p = out->temp;
    std::memcpy(p, out->target, dir_bytes);
    p += dir_bytes;
    *p++ = '.';
    std::memcpy(p, name, name_bytes);
    p += name_bytes;
    std::memcpy(p, ".XXXXXX", 8);
    return true;
}

// Makes the file the template names, its last six characters replaced
// at random until the name is one no file has: mkstemp's work, except that
// each name is told to `announce` before the file is made, so that a
// process watching this one knows every file it may have left, whatever
// moment it is ended at. Returns the descriptor, or -1 with errno set.
int make_temp(char* name, void (*announce)(const char* temp, void* context), void* context)
{
    static const char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char* const tail = name + std::strlen(name) - 6;
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char random[6];
        if (getentropy(random, sizeof random) != 0) return -1;
        for (int i = 0; i < 6; ++i) tail[i] = LETTERS[random[i] % (sizeof LETTERS - 1)];
        if (announce) announce(name, context);
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The temporary file's directory, for messages and for syncing: its path
// up to the last slash, "/" for the root, "." when it has none.
void temp_directory(const pm_output* out, char* dir, size_t dir_bytes)
{
    const char* slash = std::strrchr(out->temp, '/');
    if (!slash) {
        std::snprintf(dir, dir_bytes, ".");
        return;
    }
    const int n = slash == out->temp ? 1 : int(slash - out->temp);
    std::snprintf(dir, dir_bytes, "%.*s", n, out->temp);
}

// Makes the rename durable: a directory's fsync writes its entries. Some
// file systems refuse to sync a directory (EINVAL); the rename is then as
// durable as they make it.
int sync_directory(pm_output* out)
{
    char dir[PM_OUTPUT_PATH_BYTES];
    temp_directory(out, dir, sizeof dir);
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(out, PM_OUTPUT_ERR_SYNC_DIR, errno);
    const int synced = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return synced ? fail(out, PM_OUTPUT_ERR_SYNC_DIR, synced) : PM_OUTPUT_OK;
}

// Flushes and closes the stream; with sync, its data reaches the disk
// first. Returns 0 or the errno of the failure (-1 when none is known).
int close_stream(FILE* f, bool sync)
{
    errno = 0;
    int err = std::fflush(f) != 0 || std::ferror(f) ? (errno ? errno : -1) : 0;
    struct stat st;
    if (err == 0 && sync && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
        fsync(fileno(f)) != 0)
        err = errno;
    // A file system may report a failed write only now (NFS, a full quota).
    errno = 0;
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : -1;
    return err;
}

}  // namespace

int pm_output_open(pm_output* out, const char* path)
{
    return pm_output_open_announcing(out, path, nullptr, nullptr);
}

int pm_output_open_announcing(pm_output* out, const char* path,
                              void (*announce)(const char* temp, void* context), void* context)
{
    out->f = nullptr;
    out->kind = PM_OUTPUT_STDOUT;
    out->error = 0;
    out->target = nullptr;
    out->temp[0] = 0;
    out->message[0] = 0;
    if (!path || std::strcmp(path, "-") == 0) {
        out->f = stdout;
        return PM_OUTPUT_OK;
    }
    out->target = path;
    if (open_output) return fail(out, PM_OUTPUT_ERR_CREATE, EBUSY);

    // The name of an open descriptor of ours is that descriptor: written
    // on from where it stands; another process's is written in place.
    // Either way there is no name of ours to replace.
    const int named = named_descriptor(path);
    if (named >= 0) return open_direct(out, named);
    // The file the path leads to decides: a directory is refused, a
    // device or pipe is written as it is.
    struct stat st;
    if (named == OTHERS_DESCRIPTOR) {
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return fail(out, PM_OUTPUT_ERR_TARGET, EISDIR);
        return open_direct(out);
    }
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(out, PM_OUTPUT_ERR_TARGET, EISDIR);
        if (!S_ISREG(st.st_mode)) return open_direct(out);
    }
    // "dir/" names no file that could be created.
    if (path[0] == 0 || path[std::strlen(path) - 1] == '/')
        return fail(out, PM_OUTPUT_ERR_TARGET, path[0] ? EISDIR : ENOENT);
    // A file replaced keeps its permission bits, and is refused where '>'
    // would be; a link is replaced by a new file (lstat looks at the link).
    mode_t mode = new_file_mode();
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
            return fail(out, PM_OUTPUT_ERR_TARGET, errno);
        mode = st.st_mode & 0777;
    }
    if (!temp_template(out)) return fail(out, PM_OUTPUT_ERR_CREATE, ENAMETOOLONG);

    // The handler must never see a name before it is made ours: between
    // tries the template names files of others.
    sigset_t previous;
    block_signals(&previous);
    install_handlers();
    const int fd = make_temp(out->temp, announce, context);
    const int err = errno;
    if (fd >= 0) {
        std::memcpy(handler_path, out->temp, sizeof handler_path);
        handler_armed = 1;
        out->kind = PM_OUTPUT_TEMPORARY;
        open_output = out;
    } else {
        remove_handlers();
    }
    restore_signals(&previous);
    if (fd < 0) return fail(out, PM_OUTPUT_ERR_CREATE, err);

    // The file is made 0600.
    if (fchmod(fd, mode) != 0 || !(out->f = fdopen(fd, "wb"))) {
        const int failed = errno;
        close(fd);
        forget(out);
        return fail(out, PM_OUTPUT_ERR_CREATE, failed);
    }
    return PM_OUTPUT_OK;
}

int pm_output_commit(pm_output* out, bool sync)
{
    FILE* const f = out->f;
    if (!f) return fail(out, PM_OUTPUT_ERR_WRITE, EBADF);
    out->f = nullptr;
    if (out->kind != PM_OUTPUT_TEMPORARY) {
        // Only a regular file has a disk to reach (close_stream looks).
        const int err = close_stream(f, sync);
        forget(out);
        return err ? fail(out, PM_OUTPUT_ERR_WRITE, err < 0 ? 0 : err) : PM_OUTPUT_OK;
    }
    if (const int err = close_stream(f, sync); err != 0) {
        forget(out);
        return fail(out, PM_OUTPUT_ERR_WRITE, err < 0 ? 0 : err);
    }
    sigset_t previous;
    block_signals(&previous);
    const int renamed = rename(out->temp, out->target) == 0 ? 0 : errno;
    if (renamed == 0) handler_armed = 0;  // the name is the target's now
    restore_signals(&previous);
    forget(out);
    if (renamed != 0) return fail(out, PM_OUTPUT_ERR_REPLACE, renamed);
    return sync ? sync_directory(out) : PM_OUTPUT_OK;
}

void pm_output_abandon(pm_output* out)
{
    FILE* const f = out->f;
    out->f = nullptr;
    if (out->kind == PM_OUTPUT_STDOUT) return;
    // The name goes first: a stream that fails as it closes (a file size
    // limit) then leaves nothing behind either way.
    forget(out);
    if (f) std::fclose(f);
}

const char* pm_output_strerror(pm_output* out, int status)
{
    char* const m = out->message;
    const size_t size = sizeof out->message;
    const char* const reason = out->error ? std::strerror(out->error) : "write error";
    const char* const target = out->target ? out->target : "";
    char dir[PM_OUTPUT_PATH_BYTES];
    switch (status) {
    case PM_OUTPUT_OK: m[0] = 0; break;
    case PM_OUTPUT_ERR_TARGET:
    case PM_OUTPUT_ERR_REPLACE:
        std::snprintf(m, size, "cannot replace '%s': %s", target, reason);
        break;
    case PM_OUTPUT_ERR_CREATE:
        if (out->temp[0] == 0) {
            std::snprintf(m, size, "cannot create a temporary file for '%s': %s", target, reason);
            break;
        }
        temp_directory(out, dir, sizeof dir);
        std::snprintf(m, size, "cannot create a temporary file in '%s': %s", dir, reason);
        break;
    case PM_OUTPUT_ERR_SYNC_DIR:
        temp_directory(out, dir, sizeof dir);
        std::snprintf(m, size, "cannot sync the directory '%s': %s", dir, reason);
        break;
    default:
        if (out->kind == PM_OUTPUT_STDOUT)
            std::snprintf(m, size, "error writing standard output: %s", reason);
        else
            std::snprintf(m, size, "error writing '%s': %s", target, reason);
        break;
    }
    return m;
}

const char* pm_output_write_error(FILE* f, int err, char* message, size_t message_bytes)
{
    const char* const reason = err ? std::strerror(err) : "write error";
    if (open_output && f == open_output->f)
        std::snprintf(message, message_bytes, "error writing '%s': %s", open_output->target, reason);
    else
        std::snprintf(message, message_bytes, "error writing %s: %s",
                      f == stdout ? "standard output" : "output", reason);
    return message;
}

int pm_write_all(int fd, const void* bytes, size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const ssize_t n = write(fd, p, std::min<size_t>(count, SSIZE_MAX));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        count -= size_t(n);
    }
    return 0;
}
