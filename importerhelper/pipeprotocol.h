#pragma once
// The pipe protocol between the crawler and the importer helper (sifter).
//
// Request, crawler -> helper standard input, one per file:
//   uint32 P (big-endian) | P bytes path (UTF-8, no terminator)
//   uint32 T (big-endian) | T bytes content type (UTF-8, no terminator)
// Reply, helper standard output -> crawler, exactly one per request:
//   uint32 N (big-endian) | N bytes attribute dictionary (binary property list)
// N = 0 means no result. The crawler sends the next request only after it has
// read the whole reply.
//
// Lengths read from the pipe are checked against the limits below before
// anything is allocated for them, and bytes are stored only as they arrive.

#include <plist/plist.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kMaxRequestPathBytes = 64 * 1024;
inline constexpr uint32_t kMaxContentTypeBytes = 4 * 1024;
inline constexpr uint32_t kMaxReplyBytes = 64 * 1024 * 1024;

// A source of bytes read exactly.
class ByteReader {
public:
    enum Status { kOk, kShort, kFailed, kTimedOut };
    virtual ~ByteReader() = default;
    // Reads exactly size bytes, or says why it could not (kShort: the input
    // ended first).
    virtual Status ReadExactly(void* buffer, size_t size) = 0;
};

// Reads a file descriptor. With a time limit, every read must be complete by
// the deadline set when the reader was made.
class FdByteReader : public ByteReader {
public:
    explicit FdByteReader(int fd) : mFd(fd) {}
    FdByteReader(int fd, std::chrono::steady_clock::time_point deadline)
        : mFd(fd), mDeadline(deadline), mHasDeadline(true)
    {
    }
    Status ReadExactly(void* buffer, size_t size) override;

private:
    int mFd;
    std::chrono::steady_clock::time_point mDeadline;
    bool mHasDeadline = false;
};

// Reads bytes held in memory.
class MemoryByteReader : public ByteReader {
public:
    MemoryByteReader(const void* data, size_t size) : mData(static_cast<const unsigned char*>(data)), mSize(size) {}
    Status ReadExactly(void* buffer, size_t size) override;

private:
    const unsigned char* mData;
    size_t mSize;
    size_t mPosition = 0;
};

// The request bytes for one file, written in one go.
std::string EncodeRequest(const std::string& path, const std::string& contentType);
// The reply bytes: the length, then the attributes (empty: no result).
std::string EncodeReply(const std::string& attributes);

enum class RequestStatus {
    kRequest,  // path and content type read
    kEnd,      // the input ended (also in the middle of a request)
    kTooLong,  // a length above its limit: the framing cannot be trusted
    kFailed,   // a read failed
};
RequestStatus ReadRequest(ByteReader& reader, std::string& path, std::string& contentType);

enum class ReplyStatus {
    kAttributes,  // N > 0 bytes read into attributes
    kNoResult,    // N = 0
    kBroken,      // short or failed read, or N above kMaxReplyBytes
    kTimedOut,
};
ReplyStatus ReadReply(ByteReader& reader, std::string& attributes);

// Writes all bytes to fd (blocking or not), waiting up to the deadline when
// one is given; false on any failure (a closed pipe included) or time-out.
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAll(int fd, const void* data, size_t size, std::chrono::steady_clock::time_point deadline);

// The attribute dictionary of a reply (a binary property list whose top value
// is a dictionary; the caller frees it with plist_free), or null when the
// bytes are anything else.
plist_t ParseReplyAttributes(const std::string& attributes);
