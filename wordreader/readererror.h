#pragma once
// How the Word reader reports trouble.
//
// A refusal ("Encrypted documents are not supported") is a message through
// ReaderMessages and a failed result: the document yields nothing and the
// caller goes on. Damage the reader cannot read past (a block chain leaving
// its depot, an unreadable header value) throws WordReaderError, which ends
// the reading of that one file; the caller decides what it ends beyond it
// (the probe exits with the error's status, the crawler skips the file).

#include <functional>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"

inline constexpr unsigned long kClassWordReader = MakeClassCode("Thrs");

// The exit status of a fatal reader error.
inline constexpr int kFatalStatus = 1;

class WordReaderError : public ContextualException {
public:
    explicit WordReaderError(std::string message, int status = kFatalStatus);
    const char* what() const noexcept override { return mMessage.c_str(); }
    const std::string& Message() const { return mMessage; }
    int Status() const { return mStatus; }

private:
    std::string mMessage;
    int mStatus;
};

// printf-style formatting into a string.
std::string FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The warnings and refusals of one reading: kept in order, and handed to a
// sink as they come when one is set (the probe writes them to stderr).
class ReaderMessages {
public:
    void Warn(const std::string& message);
    const std::vector<std::string>& All() const { return mMessages; }
    void Clear() { mMessages.clear(); }
    void SetSink(std::function<void(const std::string&)> sink) { mSink = std::move(sink); }

private:
    std::vector<std::string> mMessages;
    std::function<void(const std::string&)> mSink;
};
