/*
 * Carries a failed read as an exception with its message and status, builds printf-style text, and
 * collects warnings that also go to a sink when one is set.
 */
#include "wordreader/readererror.h"

#include <cstdarg>
#include <cstdio>

// What number of every reader error: the file could not be read.
static constexpr int kWhatDamaged = 1;
static constexpr int kWhenReading = 1;

WordReaderError::WordReaderError(std::string message, int status)
    : ContextualException(kClassWordReader, kWhatDamaged, kWhenReading, status),
      mMessage(std::move(message)),
      mStatus(status)
{
}

std::string FormatMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args while measuring, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (length > 0) {
        out.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        // Drops the terminating zero that vsnprintf needed room for.
        out.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return out;
}

void ReaderMessages::Warn(const std::string& message)
{
    mMessages.push_back(message);
    if (mSink)
        mSink(message);
}
