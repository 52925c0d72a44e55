#include "wordreader/documentfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool DocumentFile::ReadBytes(void* buffer, uint64_t length, int64_t offset) const
{
    if (offset < 0 || !mFile)
        return false;
    if (mDeadline != Clock::time_point::max() && Clock::now() >= mDeadline)
        throw WordReaderError(kDeadlinePassed);
    if (length == 0)
        return true;
    if (offset > mSize || length > static_cast<uint64_t>(mSize - offset))
        return false;
    if (fseeko(mFile, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return std::fread(buffer, 1, length, mFile) == length;
}

int64_t GetFileSize(const char* path, ReaderMessages& messages)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        messages.Warn(FormatMessage("Get Filesize error %d", errno));
        return -1;
    }
    if (!S_ISREG(status.st_mode))
        return -1;
    return static_cast<int64_t>(status.st_size);
}
