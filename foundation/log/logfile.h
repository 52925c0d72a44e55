#pragma once
// CLogFile: the text log of every program. Appends printf-formatted lines to
// one file and flushes after each, so the file always ends with the last
// complete line written. TimedLog puts the local date, time and UTC offset in
// front: "2009/03/14, 09:05:07 +0100: ".
//
// Threads: Log and TimedLog may be called from any thread; each line is
// written whole under the log's mutex. OpenLogFile and CloseLogFile take no
// lock: the owner opens the log before its threads write and closes it after.
// A log that cannot be opened stays closed and writes nothing; so does one
// whose path is a symbolic link or anything but a regular file (never
// followed); a new log file is owner-only. Write errors are not reported.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/mutex.h"

// mingw-w64 formats with its own C99 printf (__USE_MINGW_ANSI_STDIO), not
// the system's: %zu and %lld are checked as such.
#ifdef __MINGW32__
#define WIMBREL_PRINTF gnu_printf
#else
#define WIMBREL_PRINTF printf
#endif

class CLogFile {
public:
    CLogFile();
    ~CLogFile();

    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // limit 0: start empty; > 0: keep only the newest limit bytes of a larger
    // file, then append; < 0: append, never shorten. A failure while
    // shortening is thrown as the 'file' error (the log is then closed).
    void OpenLogFile(const CFileSpec& spec, long long limit);
    // The file called name in the standard logs folder.
    void OpenLogFile(const ustring& name, long long limit);
    void OpenLogFile(const std::string& name, long long limit);
    // Appends to the file called name in the folder open as descriptor
    // folder, created owner-only as OpenLogFile does, never shortened.
    // Windows holds no folder descriptor: the log stays closed there.
    void OpenLogFileIn(int folder, const std::string& name);
    void CloseLogFile();
    bool IsOpen() const { return mStream != nullptr; }

    void Log(const char* format, ...) __attribute__((format(WIMBREL_PRINTF, 2, 3)));
    void TimedLog(const char* format, ...) __attribute__((format(WIMBREL_PRINTF, 2, 3)));

    // The time-stamp prefix for local calendar fields and an offset in
    // seconds east of UTC.
    static std::string FormatTimeStamp(const struct tm& local, long zoneSeconds);

    // Bits of optional lines; set by the program, never read by the log.
    uint32_t mDetailMask = 0;

private:
    FILE* mStream = nullptr;
    CMutex mMutex;
};
