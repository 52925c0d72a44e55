// The crawler's platform calls on Windows. There are no extended attributes
// and no system MIME database here: types come from the crawler's own table
// of file-name extensions.

#include "windows/platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include "crawler/crawlerplatform.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"
#include "windows/platform/filespecimp.h"

namespace {

// Most bytes one ReadFile call is asked for.
constexpr long long kReadPieceBytes = 0x40000000;

// Shared by the probe, the item reader and the start reader, so they open files alike. An
// exception while the path is converted becomes INVALID_HANDLE_VALUE with ERROR_INVALID_NAME set,
// so callers can rely on GetLastError for either kind of failure.
HANDLE OpenForReading(const std::string& path)
{
    try {
        const std::wstring wide = ExtendedPath(*CFileSpec(path, false).GetImp());
        // Sharing read, write and delete lets a file be opened while another program has it open
        // for writing. CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, which
        // FileReadError needs because it is given folders too.
        return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } catch (...) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
}

}  // namespace

// Returns 0 when the path can be read, else a Win32 error value. A file has to pass a one-byte
// read as well, since an open can succeed where reading fails, as with a locked range.
int FileReadError(const std::string& path)
{
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    int error = 0;
    // Folders and handles that are not disk files are judged by the open alone: ReadFile fails on
    // a folder, and on a pipe it could block or take data away.
    if (GetFileType(file) == FILE_TYPE_DISK && !(GetFileAttributesW(ExtendedPath(*CFileSpec(path, false).GetImp()).c_str()) &
                                                 FILE_ATTRIBUTE_DIRECTORY)) {
        char byte = 0;
        DWORD got = 0;
        // An empty file passes: ReadFile succeeds there with got at 0.
        if (!ReadFile(file, &byte, 1, &got, nullptr))
            error = static_cast<int>(GetLastError());
    }
    CloseHandle(file);
    return error;
}

// kNotFileOrFolder is the value ItemFile::Open returns by its own choice, not a system error, so
// it is picked out before the system is asked for a text.
std::string ReadErrorText(int error)
{
    return error == kNotFileOrFolder ? "neither a file nor a folder, a pipe or a device" : FileErrorText(error);
}

namespace {

// The path of the extraction under way on this thread, and the first read
// of its file that failed.
struct HeldItem {
    std::string path;
    int readFailure = 0;
    bool handedOver = false;  // to a reader that reads it by itself
};

// One item per thread, so extractions on different threads do not mix. ReadItem sets and clears it
// and ItemFile reports into it, so both must be used on the same thread.
HeldItem& Held()
{
    static thread_local HeldItem held;
    return held;
}

}  // namespace

// Only looked at when the extraction begins: on Windows the file is not
// held, nor looked at again once read.
ReadItem::ReadItem(const std::string& path, bool) : mError(FileReadError(path)) { Held() = HeldItem{path, 0, false}; }

// Clears the thread's item whichever ReadItem set it, so two of them must not overlap on one
// thread.
ReadItem::~ReadItem() { Held() = HeldItem(); }

int ReadItem::Recheck() const { return 0; }

int ReadItem::ReadFailure() const { return Held().readFailure; }

bool ReadItem::HandedOver() const { return Held().handedOver; }

std::string ItemReadPath(const std::string& path) { return path; }

ItemFile::~ItemFile()
{
    if (mHandle)
        CloseHandle(static_cast<HANDLE>(mHandle));
}

// Returns 0, a Win32 error or kNotFileOrFolder. The object can be opened again: the earlier handle
// is closed first, and handle and length stay empty unless every check passes.
int ItemFile::Open(const std::string& path)
{
    if (mHandle)
        CloseHandle(static_cast<HANDLE>(mHandle));
    mHandle = nullptr;
    mLength = 0;
    // Only the path under extraction, spelled exactly the same, has its read failures and
    // hand-over recorded; other files opened meanwhile leave the held item alone.
    mItem = !Held().path.empty() && Held().path == path;
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return kNotFileOrFolder;
    }
    mHandle = file;
    mLength = size.QuadPart;
    return 0;
}

// Reads up to count bytes from offset and returns how many were read, fewer only at the end of the
// file. A failure gives -1 even when earlier pieces had arrived.
long long ItemFile::ReadAt(long long offset, char* buffer, long long count)
{
    if (!mHandle)
        return -1;
    long long done = 0;
    while (done < count) {
        OVERLAPPED at = {};
        const unsigned long long position = static_cast<unsigned long long>(offset + done);
        // The 64-bit position is split in two halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1. It is passed with each call, so reads do not depend on the handle's file
        // pointer.
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const long long rest = count - done;
        DWORD got = 0;
        // Keeps the size within a DWORD: a count of 0x50000000 is read as 0x40000000 and then
        // 0x10000000.
        const DWORD piece = static_cast<DWORD>(rest < kReadPieceBytes ? rest : kReadPieceBytes);
        if (!ReadFile(static_cast<HANDLE>(mHandle), buffer + done, piece, &got, &at)) {
            const DWORD error = GetLastError();
            // With an OVERLAPPED position, a read starting at the end of the file fails with this
            // error instead of giving 0 bytes, so it counts as a normal end.
            if (error == ERROR_HANDLE_EOF)
                return done;
            // The first failure is kept; later ones often only follow from it.
            if (mItem && Held().readFailure == 0)
                Held().readFailure = static_cast<int>(error);
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Turns the handle into a C stream that the caller must close. After success ReadAt gives -1, as
// the object no longer has a handle.
std::FILE* ItemFile::Release(const char* mode)
{
    if (!mHandle)
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(mHandle), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return nullptr;
    // The descriptor owns the handle from here on, so the destructor must not close it too. Had
    // _open_osfhandle failed, the handle would still be this object's to close.
    mHandle = nullptr;
    std::FILE* file = _fdopen(fd, mode);
    // Closing the descriptor closes the handle beneath it as well.
    if (!file)
        _close(fd);
    else if (mItem)
        Held().handedOver = true;
    return file;
}

// A file shorter than size still gives true, with the smaller number in got; an empty one gives
// true and 0. A folder opens but fails at the read.
bool ReadFileStart(const std::string& path, unsigned char* bytes, size_t size, size_t* got)
{
    *got = 0;
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD count = 0;
    const BOOL ok = ReadFile(file, bytes, static_cast<DWORD>(size), &count, nullptr);
    CloseHandle(file);
    *got = count;
    return ok != 0;
}

bool ReadUserAttribute(const std::string&, const std::string&, size_t, std::vector<char>&) { return false; }

std::string GuessSystemMimeType(const char*, const unsigned char*, size_t) { return std::string(); }

// The Word reader's temporary files are deleted by the system when closed.
void RemoveStaleWordTemporaryFiles(CLogFile&) {}

void LogMissingExtractors(CLogFile& log)
{
    log.TimedLog("PDF documents: not available in this build (no PDF library); their names and dates are indexed\n");
    log.TimedLog("Metadata importers: none on Windows (they are native plug-ins of the other platforms)\n");
}

std::string CurrentFolder()
{
    // Asked with no buffer, the call returns the length including the terminating null: 4 for
    // "C:\". The resize below then cuts the string to 3 characters.
    const DWORD count = GetCurrentDirectoryW(0, nullptr);
    std::wstring wide(count, L'\0');
    if (count == 0 || GetCurrentDirectoryW(count, wide.data()) == 0)
        return std::string();
    wide.resize(wcslen(wide.c_str()));
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string folder(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), folder.data(), size, nullptr, nullptr);
    return folder;
}

// Not told on Windows: a link met after the walk passed is not looked for.
int PresenceError(const std::string& path)
{
    try {
        const CFileSpec spec(path, false);
        if (spec.Exist())
            return 0;
        // Asked a second time for the reason: the attributes call leaves an error value for the
        // caller, or still finds the path and gives 0.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(ExtendedPath(*spec.GetImp()).c_str(), GetFileExInfoStandard, &data))
            return 0;
        return static_cast<int>(GetLastError());
    } catch (...) {
        return ERROR_INVALID_NAME;
    }
}

std::string RealPath(const std::string&) { return std::string(); }
bool LinkBelow(const std::string&, const std::string&, const std::string&) { return false; }

bool IsWholePath(const std::string& path)
{
    // "C:\a" and "C:/a" are whole, but "C:a" is not, since it depends on the drive's current
    // folder. Likewise "\\server\share" passes below and "\a" does not.
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool share = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || share;
}
