#include "wordreader/documentfile.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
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

namespace {

std::atomic<DocumentOpener> sOpener{nullptr};

}  // namespace

void SetDocumentOpener(DocumentOpener opener) { sOpener = opener; }

std::FILE* OpenDocumentFile(const char* path, const char* mode)
{
    if (const DocumentOpener opener = sOpener.load();
        opener && (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0))
        return opener(path);
#ifdef _WIN32
    return _wfopen(WidePath(path).c_str(), WidePath(mode).c_str());
#else
    // Read only, and of a regular file: a pipe put in the document's place
    // is not waited on.
    if (std::strcmp(mode, "rb") != 0 && std::strcmp(mode, "r") != 0)
        return std::fopen(path, mode);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat status;
    std::FILE* file = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        file = fdopen(fd, mode);
    if (!file)
        close(fd);
    return file;
#endif
}
