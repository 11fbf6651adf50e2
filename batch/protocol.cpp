// SPDX-License-Identifier: MIT
// The frames a worker and the batch exchange. Every length is counted, so
// a name may hold a newline, a NUL-free run of any bytes, or look like the
// start of another frame; a frame is taken only once it is whole and its
// payload has exactly its type's form.

#include <cstring>
#include <string>

#include "batch.h"
#include "support/big_endian.h"

namespace {

// Appends v as four bytes, most significant first, so lengths and counts read the same on every
// host.
void put_u32(std::string* out, uint32_t v)
{
    uint8_t word[4];
    pm_put_be32(word, v);
    out->append(reinterpret_cast<const char*>(word), sizeof word);
}

// The eight-byte form of put_u32, used for job indices and for a renamed file's device and inode.
void put_u64(std::string* out, uint64_t v)
{
    uint8_t word[8];
    pm_put_be64(word, v);
    out->append(reinterpret_cast<const char*>(word), sizeof word);
}

// A path in a payload: at least one byte, no NUL (a system call would cut
// it there and act on another name).
bool take_path(const uint8_t* p, size_t bytes, std::string* path)
{
    if (bytes == 0 || std::memchr(p, 0, bytes)) return false;
    path->assign(reinterpret_cast<const char*>(p), bytes);
    return true;
}

// Outcome codes run from 0 up to but not including BATCH_OUTCOMES, and any byte at or past it is
// refused.
bool valid_outcome(uint8_t outcome) { return outcome < BATCH_OUTCOMES; }

}  // namespace

// A frame is the type byte, the payload length as four big-endian bytes, then the payload itself;
// an empty payload gives a frame that is the header alone.
void batch_frame_append(std::string* out, uint8_t type, const void* payload, size_t payload_bytes)
{
    out->push_back(char(type));
    put_u32(out, uint32_t(payload_bytes));
    out->append(static_cast<const char*>(payload), payload_bytes);
}

// Reads at most one frame from the front of data. SHORT means more bytes may yet make it whole,
// and BAD means none can. On OK, frame points into data itself, so it lasts only as long as data
// does, and used says how far to advance.
int batch_frame_next(const uint8_t* data, size_t bytes, batch_frame* frame, size_t* used)
{
    if (bytes < 1) return BATCH_FRAME_SHORT;
    const uint8_t type = data[0];
    // The type is checked before the length can be read, so a stray first byte is refused at once
    // rather than waited on.
    if (type < BATCH_FRAME_JOB || type > BATCH_FRAME_IMAGE) return BATCH_FRAME_BAD;
    if (bytes < BATCH_FRAME_HEADER_BYTES) return BATCH_FRAME_SHORT;
    const uint32_t length = pm_get_be32(data + 1);
    // An oversized length is refused before its payload arrives, so a reader never buffers toward
    // it.
    if (length > BATCH_FRAME_MAX_BYTES) return BATCH_FRAME_BAD;
    // bytes is at least the header here, so the subtraction cannot wrap.
    if (length > bytes - BATCH_FRAME_HEADER_BYTES) return BATCH_FRAME_SHORT;
    *frame = batch_frame{type, data + BATCH_FRAME_HEADER_BYTES, length};
    *used = BATCH_FRAME_HEADER_BYTES + length;
    return BATCH_FRAME_OK;
}

std::string batch_encode_job(uint64_t index)
{
    std::string payload;
    put_u64(&payload, index);
    std::string frame;
    batch_frame_append(&frame, BATCH_FRAME_JOB, payload.data(), payload.size());
    return frame;
}

bool batch_decode_job(const batch_frame& frame, uint64_t* index)
{
    // A job payload is exactly the eight-byte index, and any other size is malformed.
    if (frame.type != BATCH_FRAME_JOB || frame.payload_bytes != 8) return false;
    *index = pm_get_be64(frame.payload);
    return true;
}

bool batch_decode_temp(const batch_frame& frame, std::string* temp)
{
    // The payload is the path alone, with no terminator of its own.
    return frame.type == BATCH_FRAME_TEMP && take_path(frame.payload, frame.payload_bytes, temp);
}

std::string batch_encode_rename(int outcome, uint64_t device, uint64_t inode,
                                const std::string& target)
{
    // Byte 0 is the outcome, bytes 1 to 8 the device, 9 to 16 the inode, then the target up to the
    // frame's end, its length taken from the frame.
    std::string payload(1, char(uint8_t(outcome)));
    put_u64(&payload, device);
    put_u64(&payload, inode);
    payload += target;
    std::string frame;
    batch_frame_append(&frame, BATCH_FRAME_RENAME, payload.data(), payload.size());
    return frame;
}

bool batch_decode_rename(const batch_frame& frame, int* outcome, uint64_t* device,
                         uint64_t* inode, std::string* target)
{
    const uint8_t* p = frame.payload;
    // Seventeen bytes is the fixed part. A payload of exactly 17 passes here but fails take_path
    // below, because the target may not be empty.
    if (frame.type != BATCH_FRAME_RENAME || frame.payload_bytes < 17 || !valid_outcome(p[0]))
        return false;
    // The target is assigned only when it passes, and the other outputs only after it, so a
    // rejected frame leaves them as they were.
    if (!take_path(p + 17, frame.payload_bytes - 17, target)) return false;
    *outcome = p[0];
    *device = pm_get_be64(p + 1);
    *inode = pm_get_be64(p + 9);
    return true;
}

namespace {

// The outcome byte's high bit: the output differs from its input.
constexpr uint8_t DIFFERS = 0x80;

std::string encode_outcome(uint8_t type, int outcome, const std::string& message,
                           const std::string& record, bool differs)
{
    // The outcome carries DIFFERS in its high bit, then come the message length as four bytes, the
    // message, and the record up to the payload's end. For example, outcome 1, message "ok" and
    // record "{}" make a nine-byte payload.
    std::string payload(1, char(uint8_t(outcome) | (differs ? DIFFERS : 0)));
    put_u32(&payload, uint32_t(message.size()));
    payload += message;
    payload += record;
    std::string frame;
    batch_frame_append(&frame, type, payload.data(), payload.size());
    return frame;
}

bool decode_outcome(uint8_t type, const batch_frame& frame, int* outcome, std::string* message,
                    std::string* record, bool* differs)
{
    const uint8_t* p = frame.payload;
    const size_t n = frame.payload_bytes;
    // Five bytes is the outcome byte and the message length. DIFFERS is masked off first, so a
    // differing output can carry any valid outcome.
    if (frame.type != type || n < 5 || !valid_outcome(p[0] & ~DIFFERS)) return false;
    const uint32_t message_bytes = pm_get_be32(p + 1);
    // A record is one line of the report: never empty, never a newline.
    if (message_bytes >= n - 5) return false;
    const uint8_t* rest = p + 5 + message_bytes;
    const size_t record_bytes = n - 5 - message_bytes;
    if (std::memchr(rest, '\n', record_bytes)) return false;
    *outcome = p[0] & ~DIFFERS;
    // differs may be null for a caller that has no use for the flag.
    if (differs) *differs = (p[0] & DIFFERS) != 0;
    message->assign(reinterpret_cast<const char*>(p + 5), message_bytes);
    record->assign(reinterpret_cast<const char*>(rest), record_bytes);
    return true;
}

}  // namespace

std::string batch_encode_result(int outcome, const std::string& message, const std::string& record,
                                bool differs)
{
    return encode_outcome(BATCH_FRAME_RESULT, outcome, message, record, differs);
}

bool batch_decode_result(const batch_frame& frame, int* outcome, std::string* message,
                         std::string* record, bool* differs)
{
    return decode_outcome(BATCH_FRAME_RESULT, frame, outcome, message, record, differs);
}

std::string batch_encode_image(int outcome, const std::string& message, const std::string& record,
                               bool differs)
{
    // RESULT and IMAGE frames share one form and differ only in the type byte, so a frame of one
    // never decodes as the other.
    return encode_outcome(BATCH_FRAME_IMAGE, outcome, message, record, differs);
}

bool batch_decode_image(const batch_frame& frame, int* outcome, std::string* message,
                        std::string* record, bool* differs)
{
    return decode_outcome(BATCH_FRAME_IMAGE, frame, outcome, message, record, differs);
}
