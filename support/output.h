// SPDX-License-Identifier: MIT
// Output into a named file that is never half there.
//
// The bytes go into a new temporary file beside the target (same directory,
// so that rename() is one atomic step on one file system), which replaces
// the target only once all of it is written, flushed and closed: a reader
// of the target sees the old file or the whole new one, never a part. A
// failure, a fatal error or an interrupt removes the temporary file and
// leaves an existing target as it was.
//
//   pm_output out;
//   int status = pm_output_open(&out, path);
//   if (status == PM_OUTPUT_OK) {
//       if (write_image(out.f) != 0)
//           pm_output_abandon(&out);            // the target stays as it was
//       else
//           status = pm_output_commit(&out, sync);
//   }
//   if (status != PM_OUTPUT_OK) report(pm_output_strerror(&out, status));
//
// What the target is decides the rest:
//   - none, or a regular file: replaced through a temporary file. An
//     existing file keeps its permission bits, as a shell's '>' keeps them;
//     a new one gets 0666 less the umask. A file the process may not write
//     is refused, as '>' refuses it. The owner becomes the process's, and
//     other hard links keep the old contents.
//   - a symbolic link: the link itself is replaced by the new file; the file
//     it pointed to is not touched.
//   - the name of an open descriptor (/dev/stdout, /dev/fd/N,
//     /proc/self/fd/N, or a link leading to one): a descriptor of this
//     process is duplicated and written on from where it stands, with its
//     own flags (O_APPEND), as "-" writes standard output; one not open for
//     writing is refused. Another process's is opened and written in
//     place, as '>' would. Renaming over such a name would replace a link
//     of the system's, not the file behind it.
//   - a directory: refused.
//   - a device, a pipe or a socket (/dev/null, a terminal): written directly,
//     as '>' would; there is nothing to replace.
//   - nullptr or "-": standard output, as it is.
//
// One output may be open at a time per process, since the interrupt handler
// knows one temporary file. From pm_output_open to pm_output_commit or
// pm_output_abandon, SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ remove
// the temporary file and then end the process by the same signal with its
// default action, so the exit status still shows it; a signal the process
// ignores stays ignored (nohup). pm_error and pm_usage, when they end the
// program, abandon the open output first; in PM_ERROR_THROW mode the caller
// that catches abandons it.
#pragma once

#include <cstddef>
#include <cstdio>

// Results; pm_output_strerror words each one, with the errno kept in `error`.
constexpr int PM_OUTPUT_OK = 0;
constexpr int PM_OUTPUT_ERR_TARGET = -1;   // the target is a directory, or may not be written
constexpr int PM_OUTPUT_ERR_CREATE = -2;   // no temporary file could be made beside it
constexpr int PM_OUTPUT_ERR_WRITE = -3;    // writing, flushing, syncing or closing failed
constexpr int PM_OUTPUT_ERR_REPLACE = -4;  // the rename over the target failed
constexpr int PM_OUTPUT_ERR_SYNC_DIR = -5; // the target is replaced; its directory failed to sync

// Longest temporary file path, terminating null included. The interrupt
// handler can use no allocation, so the path lives in a buffer of this size.
constexpr size_t PM_OUTPUT_PATH_BYTES = 4096;

constexpr int PM_OUTPUT_STDOUT = 0;     // standard output
constexpr int PM_OUTPUT_TEMPORARY = 1;  // a temporary file, renamed over the target
constexpr int PM_OUTPUT_DIRECT = 2;     // the target itself: a device, pipe or socket, or
                                        // the descriptor a name stands for

struct pm_output {
    FILE* f;             // the stream to write; null once committed or abandoned
    int kind;            // PM_OUTPUT_STDOUT, PM_OUTPUT_TEMPORARY or PM_OUTPUT_DIRECT
    int error;           // errno of the last failure, or 0 when none is known
    const char* target;  // the path given, borrowed: it must outlive the output; null for stdout
    char temp[PM_OUTPUT_PATH_BYTES];  // PM_OUTPUT_TEMPORARY: the temporary file's path
    char message[PM_OUTPUT_PATH_BYTES + 128];  // filled by pm_output_strerror
};

// Opens the output for `path` as listed above. A temporary file gets an
// unpredictable name beginning with '.', in the target's directory, created
// exclusively (never through an existing name or link). Returns
// PM_OUTPUT_OK with out->f ready for writing, or PM_OUTPUT_ERR_TARGET or
// PM_OUTPUT_ERR_CREATE with nothing created and nothing left to release.
[[nodiscard]] int pm_output_open(pm_output* out, const char* path);

// The same, telling announce(temp, context) each temporary file name just
// before the file is made (with the signals above held back): a process
// that watches this one, told the last name, can remove what it left
// however it ended. announce must not end the program.
[[nodiscard]] int pm_output_open_announcing(pm_output* out, const char* path,
                                            void (*announce)(const char* temp, void* context),
                                            void* context);

// Flushes and closes out->f and, for a temporary file, renames it over the
// target. With sync, the file's data reaches the disk before the rename
// (fsync), and the rename itself after it (fsync of the directory), so a
// crash after success leaves the whole new file; standard output is synced
// when it is a regular file, a device or pipe never. Returns PM_OUTPUT_OK,
// or an error with the temporary file removed and the target as it was;
// PM_OUTPUT_ERR_SYNC_DIR alone comes after the rename, the new file in
// place but its rename not yet known to be on the disk. The output is
// closed in every case.
[[nodiscard]] int pm_output_commit(pm_output* out, bool sync);

// Closes out->f without a word and removes the temporary file; the target
// stays as it was. Standard output is left open. Safe to call again, and
// after pm_output_commit.
void pm_output_abandon(pm_output* out);

// The message for a result, kept in out->message: "cannot replace 'x.ppm':
// Is a directory", "cannot create a temporary file in 'out': Permission
// denied", "error writing 'x.ppm': No space left on device", "error
// writing standard output: ...", and so on; "" for PM_OUTPUT_OK.
const char* pm_output_strerror(pm_output* out, int status);

// Writes all `count` bytes to fd, going on where a pipe or a signal takes
// fewer. Returns 0, or the errno of the failure (EIO for a write that
// takes nothing).
[[nodiscard]] int pm_write_all(int fd, const void* bytes, size_t count);

// The message of a failed write of f with errno err (0 when none is known)
// in message[0 .. message_bytes): "error writing 'x.ppm': <reason>" for the
// stream of the open output, else "error writing standard output: ..." or
// "error writing output: ...". Returns message.
const char* pm_output_write_error(FILE* f, int err, char* message, size_t message_bytes);
