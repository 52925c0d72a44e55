#include "foundation/log/logfile.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/file.h"

namespace {

// Local time now and its offset east of UTC in seconds.
void CurrentLocalTime(struct tm& local, long& zoneSeconds)
{
    const CDateTimeServices* services = CDateTimeServices::GetDateTimeServices();
    std::int64_t now = 0;
    services->GetCurrentTime(&now, &zoneSeconds);
    services->ConvertToTMLocal(now, local);
}

// Keeps the newest limit bytes of the file at that path.
void ShortenTo(const CFileSpec& spec, long long limit)
{
    if (!spec.Exist())
        return;
    CFile file(spec);
    const long long size = file.GetLength();
    if (size <= limit)
        return;
    CFileSpec container;
    spec.GetContainer(&container);
    CFileSpec copy;
    file.CopyTo(container, spec.FileName8bit(), true, false, &copy, size - limit, 0);
    CFile(copy).ReplaceFile(spec, false);
}

#ifndef _WIN32
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The stream of a log file opened with kAppendFlags (fd, closed when it is
// anything but a regular file); null then, or when fd is not open.
FILE* StreamFor(int fd, bool truncate)
{
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "a");
    if (!stream)
        close(fd);
    return stream;
}
#endif

// The log file for appending (emptied first when truncate), created
// owner-only; null when the path is a symbolic link or anything but a
// regular file, which is never written through.
FILE* OpenForAppending(const CFileSpec& spec, bool truncate)
{
#ifdef _WIN32
    // "N": not inherited. The path goes wide: a narrow one would be read in
    // the ANSI code page.
    ustring path;
    spec.GetFullPath(&path);
    return _wfopen(std::wstring(path.begin(), path.end()).c_str(), truncate ? L"wN" : L"aN");
#else
    return StreamFor(open(spec.FullPath8bit().c_str(), kAppendFlags, 0600), truncate);
#endif
}

}  // namespace

CLogFile::CLogFile() = default;

CLogFile::~CLogFile() { CloseLogFile(); }

void CLogFile::OpenLogFile(const CFileSpec& spec, long long limit)
{
    CloseLogFile();
    // A link or a special file in the log's place stays closed.
    if (spec.Exist() && !spec.IsRealFile(false))
        return;
    if (limit > 0)
        ShortenTo(spec, limit);
    FILE* stream = OpenForAppending(spec, limit == 0);
    if (!stream)
        return;
    setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    mStream = stream;
}

void CLogFile::OpenLogFileIn(int folder, const std::string& name)
{
    CloseLogFile();
#ifdef _WIN32
    (void)folder;
    (void)name;
#else
    FILE* stream = StreamFor(openat(folder, name.c_str(), kAppendFlags, 0600), false);
    if (!stream)
        return;
    setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    mStream = stream;
#endif
}

void CLogFile::OpenLogFile(const ustring& name, long long limit)
{
    OpenLogFile(CFileSpec(CBasicFileSpec::kStdLogs, name, false), limit);
}

void CLogFile::OpenLogFile(const std::string& name, long long limit)
{
    OpenLogFile(CFileSpec(CBasicFileSpec::kStdLogs, name, false), limit);
}

void CLogFile::CloseLogFile()
{
    if (mStream) {
        fclose(mStream);
        mStream = nullptr;
    }
}

void CLogFile::Log(const char* format, ...)
{
    CMutexLocker lock(mMutex);
    if (!mStream)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(mStream, format, args);
    va_end(args);
    fflush(mStream);
}

void CLogFile::TimedLog(const char* format, ...)
{
    CMutexLocker lock(mMutex);
    if (!mStream)
        return;
    struct tm local;
    long zone = 0;
    CurrentLocalTime(local, zone);
    fputs(FormatTimeStamp(local, zone).c_str(), mStream);
    va_list args;
    va_start(args, format);
    vfprintf(mStream, format, args);
    va_end(args);
    fflush(mStream);
}

std::string CLogFile::FormatTimeStamp(const struct tm& local, long zoneSeconds)
{
    const long offset = std::labs(zoneSeconds);
    char text[64];
    snprintf(text, sizeof text, "%04d/%02d/%02d, %02d:%02d:%02d %c%02d%02d: ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, zoneSeconds >= 0 ? '+' : '-',
             static_cast<int>(offset / 3600), static_cast<int>((offset % 3600) / 60));
    return text;
}
