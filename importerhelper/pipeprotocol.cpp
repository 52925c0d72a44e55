/*
 * Both ends of the crawler-helper pipe are served here: encoders build a message in memory,
 * WriteAll sends it, and ReadRequest or ReadReply takes it apart again. Readers pull bytes through
 * the ByteReader interface, so the same parsing runs over a descriptor or over memory, and each
 * length is compared with its limit before its bytes are read. Waiting goes through poll against
 * one fixed deadline, which therefore covers a whole message and not each piece.
 * ParseReplyAttributes turns the bytes of a finished reply into a dictionary the caller owns.
 */
#include "importerhelper/pipeprotocol.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "importerhelper/binarypropertylist.h"

namespace {

// Bytes of a reply stored per read, so that a large announced length costs
// memory only as its bytes arrive.
constexpr size_t kReplyChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll (at least 0).
int MillisecondsLeft(Clock::time_point deadline)
{
    // The cast truncates, so with 0.4 ms left this gives 0 and poll returns at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // The cap keeps the value inside the int that poll takes.
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until fd is ready for events; false on time-out or poll failure.
bool WaitReady(int fd, short events, bool hasDeadline, Clock::time_point deadline, bool& timedOut)
{
    // Cleared first, so that false with timedOut still false means poll itself failed. A hang-up
    // or error on fd also counts as ready: the caller's next read or write then reports it.
    timedOut = false;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        // Worked out anew on each turn, so signals that interrupt poll do not lengthen the total
        // wait; -1 waits without limit.
        int wait = hasDeadline ? MillisecondsLeft(deadline) : -1;
        int n = poll(&p, 1, wait);
        if (n > 0)
            return true;
        if (n == 0) {
            timedOut = true;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

// Appends the highest byte first whatever the machine's own order: 300 becomes 00 00 01 2C.
void PutBigEndian(std::string& out, uint32_t value)
{
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

uint32_t GetBigEndian(const unsigned char* bytes)
{
    // Each byte is widened to uint32_t before its shift; as a plain int, 0xFF << 24 would not fit.
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// Reads a length; kOk only when four bytes came.
ByteReader::Status ReadLength(ByteReader& reader, uint32_t& length)
{
    // length is written only on kOk, so after any other status the caller still has its earlier
    // value.
    unsigned char bytes[4];
    ByteReader::Status status = reader.ReadExactly(bytes, sizeof bytes);
    if (status == ByteReader::kOk)
        length = GetBigEndian(bytes);
    return status;
}

// Reads length bytes into out, growing it as they arrive.
ByteReader::Status ReadBytes(ByteReader& reader, uint32_t length, std::string& out)
{
    out.clear();
    while (out.size() < length) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes. A sender that announces much
        // and sends little thus costs at most one chunk beyond what arrived.
        size_t chunk = std::min<size_t>(kReplyChunk, length - out.size());
        size_t old = out.size();
        out.resize(old + chunk);
        ByteReader::Status status = reader.ReadExactly(out.data() + old, chunk);
        if (status != ByteReader::kOk) {
            // A partial body is dropped, so callers see either all the bytes or an empty string.
            out.clear();
            return status;
        }
    }
    return ByteReader::kOk;
}

RequestStatus RequestStatusOf(ByteReader::Status status)
{
    // Input that stops, even halfway through a request, is an ordinary end; only a read error is
    // kFailed.
    return status == ByteReader::kShort || status == ByteReader::kTimedOut ? RequestStatus::kEnd
                                                                            : RequestStatus::kFailed;
}

}  // namespace

// Bytes taken before a failure are consumed and not given back, so after any status but kOk the
// descriptor may stand in the middle of a message. A size of 0 gives kOk without touching the
// descriptor.
ByteReader::Status FdByteReader::ReadExactly(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < size) {
        // With a deadline, poll comes before read, because read on a blocking descriptor could
        // otherwise wait past it.
        if (mHasDeadline) {
            bool timedOut = false;
            if (!WaitReady(mFd, POLLIN, true, mDeadline, timedOut))
                return timedOut ? kTimedOut : kFailed;
        }
        ssize_t n = read(mFd, out + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return kShort;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor had nothing to give; without a deadline this waits until
            // it has, instead of spinning.
            bool timedOut = false;
            if (!WaitReady(mFd, POLLIN, mHasDeadline, mDeadline, timedOut))
                return timedOut ? kTimedOut : kFailed;
        } else if (errno != EINTR) {
            return kFailed;
        }
    }
    return kOk;
}

ByteReader::Status MemoryByteReader::ReadExactly(void* buffer, size_t size)
{
    // mPosition never passes mSize, so the subtraction cannot wrap, whereas mPosition + size could
    // overflow. A short read uses up the rest, and later reads of one or more bytes are short too.
    if (mSize - mPosition < size) {
        mPosition = mSize;
        return kShort;
    }
    // memcpy must not be given a null pointer even for zero bytes.
    if (size)
        std::memcpy(buffer, mData + mPosition, size);
    mPosition += size;
    return kOk;
}

std::string EncodeRequest(const std::string& path, const std::string& contentType)
{
    std::string out;
    // The 8 is two four-byte lengths: path "/a/b" with type "public.rtf" makes 8 + 4 + 10 = 22
    // bytes.
    out.reserve(8 + path.size() + contentType.size());
    PutBigEndian(out, static_cast<uint32_t>(path.size()));
    out += path;
    PutBigEndian(out, static_cast<uint32_t>(contentType.size()));
    out += contentType;
    return out;
}

std::string EncodeReply(const std::string& attributes)
{
    std::string out;
    out.reserve(4 + attributes.size());
    PutBigEndian(out, static_cast<uint32_t>(attributes.size()));
    out += attributes;
    return out;
}

// Use path and contentType only after kRequest: when the type part fails, path already holds the
// new value. After kTooLong the announced bytes are still unread, so the next read would not start
// at a request.
RequestStatus ReadRequest(ByteReader& reader, std::string& path, std::string& contentType)
{
    path.clear();
    contentType.clear();
    uint32_t length = 0;
    ByteReader::Status status = ReadLength(reader, length);
    if (status != ByteReader::kOk)
        return RequestStatusOf(status);
    if (length > kMaxRequestPathBytes)
        return RequestStatus::kTooLong;
    if ((status = ReadBytes(reader, length, path)) != ByteReader::kOk)
        return RequestStatusOf(status);
    if ((status = ReadLength(reader, length)) != ByteReader::kOk)
        return RequestStatusOf(status);
    if (length > kMaxContentTypeBytes)
        return RequestStatus::kTooLong;
    if ((status = ReadBytes(reader, length, contentType)) != ByteReader::kOk)
        return RequestStatusOf(status);
    return RequestStatus::kRequest;
}

ReplyStatus ReadReply(ByteReader& reader, std::string& attributes)
{
    attributes.clear();
    uint32_t length = 0;
    ByteReader::Status status = ReadLength(reader, length);
    if (status == ByteReader::kOk && length > kMaxReplyBytes)
        return ReplyStatus::kBroken;
    // The status is tested along with the length because a failed read leaves length at 0, which
    // would otherwise pass for "no result".
    if (status == ByteReader::kOk && length == 0)
        return ReplyStatus::kNoResult;
    if (status == ByteReader::kOk)
        status = ReadBytes(reader, length, attributes);
    // Reached with the status of the length or of the body, whichever failed first; attributes is
    // empty in every case but kOk.
    switch (status) {
    case ByteReader::kOk: return ReplyStatus::kAttributes;
    case ByteReader::kTimedOut: return ReplyStatus::kTimedOut;
    default: return ReplyStatus::kBroken;
    }
}

bool WriteAll(int fd, const void* data, size_t size)
{
    // The largest time point stands for "no deadline" and is recognised by the other overload.
    return WriteAll(fd, data, size, Clock::time_point::max());
}

bool WriteAll(int fd, const void* data, size_t size, Clock::time_point deadline)
{
    const bool hasDeadline = deadline != Clock::time_point::max();
    auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        // A write may take only part of the bytes, so the loop goes on from done.
        ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            bool timedOut = false;
            if (!WaitReady(fd, POLLOUT, hasDeadline, deadline, timedOut))
                return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A closed pipe ends up here only when SIGPIPE is ignored or handled; by default the
            // signal ends the process inside write.
            return false;
        }
    }
    return true;
}

plist_t ParseReplyAttributes(const std::string& attributes)
{
    // The size limit also keeps the cast to uint32_t exact. The format test comes before parsing,
    // so that other property list forms are refused.
    if (attributes.empty() || attributes.size() > kMaxReplyBytes ||
        !plist_is_binary(attributes.data(), static_cast<uint32_t>(attributes.size())))
        return nullptr;
    plist_t value = ParseBinaryPropertyList(attributes.data(), attributes.size());
    // A valid list with another top value, such as an array, is freed here, since the caller gets
    // only null and could not free it.
    if (value && plist_get_node_type(value) != PLIST_DICT) {
        plist_free(value);
        value = nullptr;
    }
    return value;
}
