#include "wordreader/documentfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#undef FormatMessage

namespace {

std::wstring WidePath(const char* path)
{
    const int count = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(count > 0 ? static_cast<size_t>(count) : 1, L'\0');
    if (count > 0)
        MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), count);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

}  // namespace
#endif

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
#ifdef _WIN32
    struct _stat64 status;
    if (_wstat64(WidePath(path).c_str(), &status) != 0) {
#else
    struct stat status;
    if (stat(path, &status) != 0) {
#endif
        messages.Warn(FormatMessage("Get Filesize error %d", errno));
        return -1;
    }
    if (!S_ISREG(status.st_mode))
        return -1;
    return static_cast<int64_t>(status.st_size);
}

std::FILE* OpenDocumentFile(const char* path, const char* mode)
{
#ifdef _WIN32
    return _wfopen(WidePath(path).c_str(), WidePath(mode).c_str());
#else
    return std::fopen(path, mode);
#endif
}
