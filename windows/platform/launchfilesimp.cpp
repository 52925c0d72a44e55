// Launch handshake files on Windows: in the user's temporary folder (the
// shared temporary container), written under a temporary name and moved into
// place, read only when they are plain files (no folder, no reparse point) of
// at most kMaxLaunchFileSize bytes. The launch lock is the lock file held
// open without sharing.

#include "foundation/platform/launchfiles.h"

#include <chrono>
#include <cstdint>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/thread.h"
#include "windows/platform/filespecimp.h"
#include "windows/platform/win32.h"

namespace {

constexpr double kLockPollSeconds = 0.01;

// Names are joined to a folder as plain text, so separators, a colon and the dot names are
// refused: they could lead out of that folder or address something other than a plain file in it.
void CheckName(const std::string& name)
{
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
        ThrowFileError(ERROR_INVALID_NAME, kFileWhenOpen);
}

std::wstring WidePath(const std::string& path) { return ExtendedPath(*CFileSpec(path, false).GetImp()); }

int LastError() { return static_cast<int>(GetLastError()); }

// Closes the handle on each way out of ReadPath, including the throws inside its read loop.
// Copying is deleted because two copies would close the same handle twice.
class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : mHandle(handle) {}
    ~HandleCloser() { CloseHandle(mHandle); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    HANDLE mHandle;
};

// Returns false only for a file that is not there; other failures throw. When it returns false,
// *bytes is unchanged; a throw while reading can leave part of the file in it.
bool ReadPath(const std::string& path, std::string* bytes)
{
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        ThrowFileError(static_cast<int>(error), kFileWhenOpen);
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        throw ContextualException(kClassFile, kFileWhatAccess, kFileWhenOpen, ERROR_INVALID_NAME);
    // The attributes were read by an earlier call, so the open flag makes a reparse point that has
    // appeared since open as itself, not as its target. Sharing delete lets others rename or
    // delete the file during the read; write sharing is not granted.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The file can vanish between the attribute check and the open, which counts as not found.
        if (error == ERROR_FILE_NOT_FOUND)
            return false;
        ThrowFileError(static_cast<int>(error), kFileWhenOpen);
    }
    HandleCloser closer(file);
    bytes->clear();
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            ThrowFileError(LastError(), kFileWhenRead);
        if (got == 0)
            break;
        bytes->append(buffer, got);
        // Checked after each block rather than from a size asked beforehand, so a file that grows
        // is stopped too, at most one 4096-byte block past the limit.
        if (bytes->size() > static_cast<size_t>(kMaxLaunchFileSize))
            throw ContextualException(kClassFile, kFileWhatAccess, kFileWhenOpen, ERROR_FILE_TOO_LARGE);
    }
    return true;
}

// A file that is already gone counts as removed, so callers can use this to clear leftovers
// without checking first.
void RemovePath(const std::string& path)
{
    if (!DeleteFileW(WidePath(path).c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            ThrowFileError(static_cast<int>(error), kFileWhenDelete);
    }
}

}  // namespace

namespace LaunchFiles {

std::string FolderPath() { return CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit(); }

std::string PathOf(const std::string& name)
{
    CheckName(name);
    std::string folder = FolderPath();
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return folder + name;
}

// The bytes go to tempName first and reach name only by the final move, so a reader of name does
// not meet a half-written file. The two names must differ, since whatever stands under tempName is
// deleted at the start.
void Write(const std::string& name, const std::string& tempName, const std::string& bytes)
{
    const std::string path = PathOf(name);
    const std::string tempPath = PathOf(tempName);
    RemovePath(tempPath);
    const std::wstring wideTemp = WidePath(tempPath);
    const HANDLE file = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ThrowFileError(LastError(), kFileWhenCreate);
    size_t done = 0;
    int error = 0;
    while (done < bytes.size() && !error) {
        DWORD put = 0;
        // WriteFile may take fewer bytes than offered, so the loop goes on from done. A write that
        // takes nothing is treated as an error, as the loop would otherwise never end.
        if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put, nullptr) || put == 0)
            error = put == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : LastError();
        done += put;
    }
    if (!error && !FlushFileBuffers(file))
        error = LastError();
    // The handle was opened without sharing, so the move would fail while it is still open.
    CloseHandle(file);
    if (!error && !MoveFileExW(wideTemp.c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING))
        error = LastError();
    if (error) {
        DeleteFileW(wideTemp.c_str());
        ThrowFileError(error, kFileWhenWrite);
    }
}

bool Read(const std::string& name, std::string* bytes) { return ReadPath(PathOf(name), bytes); }

// Reads the file and deletes it, so its content is handed out once. A file that cannot be read or
// is too large is deleted as well before the error goes on; a failure of that delete is ignored.
bool Take(const std::string& name, std::string* bytes)
{
    const std::string path = PathOf(name);
    bool found = false;
    try {
        found = ReadPath(path, bytes);
    } catch (...) {
        DeleteFileW(WidePath(path).c_str());
        throw;
    }
    if (found)
        RemovePath(path);
    return found;
}

// Any failure to read the attributes counts as absent, and a folder under the name counts as
// present.
bool Exists(const std::string& name)
{
    return GetFileAttributesW(WidePath(PathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ModificationTime(const std::string& name, long long* seconds)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExW(WidePath(PathOf(name)).c_str(), GetFileExInfoStandard, &data))
        return false;
    // The two 32-bit halves form one 64-bit tick count. 116444736000000000 ticks make 11644473600
    // seconds, and taking off the offset gives 0, the start of 1970.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    *seconds = static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;  // FILETIME: 100 ns since 1601
    return true;
}

void Remove(const std::string& name) { RemovePath(PathOf(name)); }

// Deletes the file only if its content equals bytes. It is moved to asideName before the
// comparison, so the file compared is the file deleted, even if another one is written under name
// meanwhile. Returns true only when the content matched.
bool RemoveIfHolding(const std::string& name, const std::string& asideName, const std::string& bytes)
{
    const std::string path = PathOf(name);
    const std::string aside = PathOf(asideName);
    RemovePath(aside);
    const std::wstring wideAside = WidePath(aside);
    if (!MoveFileExW(WidePath(path).c_str(), wideAside.c_str(), 0)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        ThrowFileError(static_cast<int>(error), kFileWhenRename);
    }
    std::string held;
    bool holds = false;
    try {
        // A file that cannot be read counts as not matching, so it is moved back rather than
        // reported as an error.
        holds = ReadPath(aside, &held) && held == bytes;
    } catch (...) {
        holds = false;
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file written under the name since stays.
    if (!holds && MoveFileExW(wideAside.c_str(), WidePath(path).c_str(), 0))
        return false;
    // Reached when the content matched or the move back failed; in both cases the copy set aside
    // is dropped.
    DeleteFileW(wideAside.c_str());
    return holds;
}

}  // namespace LaunchFiles

// The lock's handle is kept in the int the interface holds: Windows handles
// use only their low 32 bits.
CLaunchLock::CLaunchLock(std::string lockName, std::string folderPath)
    : mLockName(std::move(lockName)), mFolderPath(std::move(folderPath))
{
}

std::string CLaunchLock::Path() const
{
    if (mFolderPath.empty())
        return LaunchFiles::PathOf(mLockName);
    CheckName(mLockName);
    const char last = mFolderPath.back();
    return last == '\\' || last == '/' ? mFolderPath + mLockName : mFolderPath + "\\" + mLockName;
}

CLaunchLock::~CLaunchLock() { Release(); }

// The lock is the open handle, not the existence of the file: with share mode 0 a second open
// fails until the first handle closes, which the system also does when the process ends. A
// negative timeout waits without limit, and 0 makes a single try. Calling it while the lock is
// held returns true without a second open.
bool CLaunchLock::Acquire(double timeoutSeconds)
{
    if (Held())
        return true;
    const std::wstring path = WidePath(Path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // Release widens the int back through intptr_t, which restores the sign-extended
            // handle. A negative mFd means that nothing is held.
            mFd = static_cast<int>(reinterpret_cast<intptr_t>(file));
            return true;
        }
        const DWORD error = GetLastError();
        // A sharing violation means another holder. Access denied is retried too, since a file
        // whose deletion is still pending answers with it.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            ThrowFileError(static_cast<int>(error), kFileWhenOpen);
        if (timeoutSeconds >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        CThread::Sleep(kLockPollSeconds);
    }
}

void CLaunchLock::Release()
{
    if (mFd < 0)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(mFd)));
    mFd = -1;
}
