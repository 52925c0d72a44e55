// CFileImp and CFolderImp: the Windows file and folder. Each operation is one
// or a few wide Win32 calls on the extended-length form of the path.
//
// Open for reading lets others read and write; open for writing lets others
// only read. Read fills the buffer unless the file ends, Write writes every
// byte or throws. Changes are watched with a change notification on the
// folder, filtered by the file's own modification time.

#include <algorithm>
#include <vector>

#include "foundation/platform/file.h"
#include "foundation/platform/folder.h"
#include "windows/platform/filespecimp.h"
#include "windows/platform/win32.h"

namespace {

constexpr DWORD kNewFileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
// CopyRange allocates one buffer of this size, 262144 bytes, and asks Read for no more than that
// at a time.
constexpr long long kCopyChunk = 0x40000;
// ReadFile and WriteFile take a 32-bit count, so Read and Write cut larger requests at 1 GiB. The
// cast to DWORD then loses nothing, and a 3 GiB request takes at least three calls.
constexpr long long kMaxCall = 0x40000000;  // bytes handed to one ReadFile or WriteFile
// A file open elsewhere, even only to be read, cannot be replaced: readers hold
// it briefly, so a replace is tried again for this long.
constexpr DWORD kReplaceRetryMilliseconds = 5000;
// Move sleeps this long between tries. 5000 / 20 gives 250 sleeps, and the try after the last
// sleep throws if it fails too. Only the sleeps are counted, not the time spent inside
// MoveFileExW.
constexpr DWORD kReplaceRetryStep = 20;

// Dereferences without a test, so the spec must have an imp.
const CFileSpecImp& ImpOf(const CFileSpec& spec) { return *spec.GetImp(); }

std::wstring WidePath(const CFileSpec& spec) { return ExtendedPath(ImpOf(spec)); }

// Call this straight after the failed call, because a later Win32 call may overwrite the thread's
// error code.
int LastError() { return static_cast<int>(GetLastError()); }

// The last-write time in 100 ns steps; false when it cannot be read.
bool WriteTime(const CFileSpec& spec, unsigned long long& time)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(WidePath(spec).c_str(), GetFileExInfoStandard, &data))
        return false;
    // The time comes as two 32-bit halves: a high half of 1 with a low half of 0 gives 4294967296.
    // Reading by path needs no open handle, so WaitForModification can call this while the file is
    // closed.
    time = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
    return true;
}

// A null mHandle means closed, and IsOpen tests only that. CreateFileW reports failure with
// INVALID_HANDLE_VALUE instead, so Open must turn that into null before it throws.
class CFileImp : public CBasicFileImp, public CFileExceptionHandler {
public:
    explicit CFileImp(const CFileSpec& spec) : CBasicFileImp(spec) {}

    ~CFileImp() override
    {
        // Close throws when CloseHandle fails, and an exception that leaves a destructor ends the
        // program, so it is swallowed here.
        if (IsOpen()) {
            try {
                Close();
            } catch (...) {
            }
        }
    }

    void Create(unsigned int) override
    {
        // CREATE_NEW fails when the name is taken, so an existing file is never emptied. The
        // handle serves only to make the file and is closed at once; using the file takes a
        // separate Open.
        const HANDLE handle = CreateFileW(WidePath(mSpec).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, kNewFileAttributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            ThrowFileException(LastError(), kFileWhenCreate);
        CloseHandle(handle);
    }

    void Open(CBasicFile::PrivilegesEnum privileges) override
    {
        // Noted so that WaitForModification can reopen the file the same way after the wait.
        mPrivileges = privileges;
        DWORD access = 0, sharing = 0;
        switch (privileges) {
        case CBasicFile::kReadPrivileges:
            access = GENERIC_READ;
            sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
            break;
        case CBasicFile::kWritePrivileges:
            access = GENERIC_WRITE;
            sharing = FILE_SHARE_READ;
            break;
        case CBasicFile::kReadWritePrivileges:
            access = GENERIC_READ | GENERIC_WRITE;
            sharing = FILE_SHARE_READ;
            break;
        }
        // A folder opens for its attributes only (what a sync of its entries
        // asks for on the other platforms; see Flush).
        const std::wstring path = WidePath(mSpec);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would make a
        // nonexistent path look like a folder. Such a path goes on as a file, and CreateFileW
        // below reports the error.
        mIsFolder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (mIsFolder) {
            access = FILE_READ_ATTRIBUTES;
            sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        }
        // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. For a file the
        // attributes have no effect here, since OPEN_EXISTING keeps those the file already has.
        const HANDLE handle = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                          mIsFolder ? FILE_FLAG_BACKUP_SEMANTICS : kNewFileAttributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            mHandle = nullptr;
            ThrowFileException(LastError(), kFileWhenOpen);
        }
        mHandle = handle;
    }

    bool IsOpen() const override { return mHandle != nullptr; }

    void Close() override
    {
        const HANDLE handle = mHandle;
        // Cleared before CloseHandle, so that a failed close still leaves the object closed and
        // the destructor does not close the same handle again. Closing a file that is not open
        // throws ERROR_INVALID_HANDLE.
        mHandle = nullptr;
        if (!handle || !CloseHandle(handle))
            ThrowFileException(handle ? LastError() : ERROR_INVALID_HANDLE, kFileWhenClose);
    }

    void Delete() override
    {
        const std::wstring path = WidePath(mSpec);
        // DeleteFileW refuses folders and RemoveDirectoryW refuses files, so the kind is looked up
        // first. A folder must be empty to be removed.
        const BOOL ok = mSpec.IsFolder(true) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
        if (!ok)
            ThrowFileException(LastError(), kFileWhenDelete);
    }

    // The item does not go to the recycle bin: it is gone for good, and a folder must be empty as
    // for Delete.
    void MoveToTrash() override { Delete(); }

    void MakeAlias(const CFileSpec&) override { ThrowFileException(-2, kFileWhenMakeAlias); }

    void Rename(const ustring& name, bool makeUnique, bool replaceExisting) override
    {
        CFileSpecImp container;
        // A root path has no container and so cannot be renamed; it is reported as access denied.
        if (!ImpOf(mSpec).GetContainer(&container))
            ThrowFileException(ERROR_ACCESS_DENIED, kFileWhenRename);
        const CFileSpec folder(container);
        const CFileSpec target(folder, name, makeUnique);
        Move(target, replaceExisting, kFileWhenRename);
        // Changed only after Move has returned, so after a failed rename the object still names
        // the old item.
        mSpec = target;
    }

    // The target's name is never missing: MoveFileExW replaces it in one step.
    void ReplaceFile(const CFileSpec& other, bool keepOther) override
    {
        // The base class is needed only when there is an existing file to keep. In the other cases
        // a single Move puts this file in the other's place.
        if (keepOther && other.Exist()) {
            CBasicFileImp::ReplaceFile(other, true);
            return;
        }
        Move(other, true, kFileWhenRename);
        mSpec = other;
    }

    void CopyTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out, long long offset, long long trailing) override
    {
        const CFileSpec target = Target(container, name, makeUnique, replaceExisting);
        // Set before the copy starts, so the caller knows the target even when the copy throws.
        if (out)
            *out = target;
        if (offset == 0 && trailing == 0) {
            // TRUE makes CopyFileW fail on an existing target. With replaceExisting, Target has
            // already removed what was there; without it, the copy must not overwrite.
            if (!CopyFileW(WidePath(mSpec).c_str(), WidePath(target).c_str(), TRUE))
                ThrowFileException(LastError(), kFileWhenCreate);
            return;
        }
        CopyRange(target, offset, trailing);
    }

    void MoveTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out) override
    {
        const CFileSpec target = Target(container, name, makeUnique, replaceExisting);
        if (out)
            *out = target;
        // Replace is false because Target has already dealt with an existing item. If one is still
        // there, the move fails instead of overwriting it. Unlike Rename, this leaves mSpec on the
        // old place and hands out the new one through out.
        Move(target, false, kFileWhenMove);
    }

    // Extended attributes are not kept here: setting and clearing do nothing and raise no error,
    // and the two getters return false without touching their output.
    void SetExtendedAttribute(const std::string&, const std::string&) override {}
    bool GetExtendedAttributeList(std::vector<std::string>&) const override { return false; }
    bool GetExtendedAttribute(const std::string&, std::string&) const override { return false; }
    void ClearExtendedAttribute(const std::string&) override {}

    long long GetLength() const override
    {
        // A closed file is looked up by path. An open one is asked through its handle, because the
        // size in the folder entry can lag behind recent writes.
        if (!IsOpen())
            return mSpec.GetFileSize();
        LARGE_INTEGER size;
        if (!GetFileSizeEx(mHandle, &size))
            ThrowFileException(LastError(), kFileWhenStatus);
        return size.QuadPart;
    }

    void SetEOF(long long length) override
    {
        // SetEndOfFile cuts or extends the file at the file pointer, so the pointer is moved to
        // length and put back afterwards. Cutting a 100-byte file to 40 with the cursor at 70
        // leaves the cursor at 70, beyond the end, which Windows allows.
        const long long saved = GetCursorPos();
        SetCursorPos(length, basic_binstream::kFromStart);
        const BOOL ok = SetEndOfFile(mHandle);
        // Fetched before the cursor is restored, since that call may overwrite the error code.
        const int error = ok ? 0 : LastError();
        SetCursorPos(saved, basic_binstream::kFromStart);
        if (!ok)
            ThrowFileException(error, kFileWhenSetEOF);
    }

    // A folder cannot be synced on Windows: NTFS logs its entries itself, and
    // renames here are written through before MoveFileExW returns.
    void Flush() override
    {
        // Open gave the folder handle attribute access only, and FlushFileBuffers needs write
        // access, so the call would fail.
        if (mIsFolder)
            return;
        if (!FlushFileBuffers(mHandle))
            ThrowFileException(LastError(), kFileWhenFlush);
    }

    long long GetCursorPos() const override
    {
        LARGE_INTEGER zero = {}, position = {};
        // A move by zero from the current position reports the position without changing it. A
        // failure gives 0 rather than an exception, also when the file is closed.
        if (!SetFilePointerEx(mHandle, zero, &position, FILE_CURRENT))
            return 0;
        return position.QuadPart;
    }

    void SetCursorPos(long long offset, basic_binstream::cursorref_type origin) override
    {
        DWORD method = FILE_BEGIN;
        if (origin == basic_binstream::kFromEnd)
            method = FILE_END;
        else if (origin == basic_binstream::kFromCurrent)
            method = FILE_CURRENT;
        LARGE_INTEGER distance;
        // The offset is signed: -10 from the end of a 100-byte file lands on 90.
        distance.QuadPart = offset;
        if (!SetFilePointerEx(mHandle, distance, nullptr, method))
            ThrowFileException(LastError(), kFileWhenSetPosition);
    }

    long long Read(char* buffer, long long count) override
    {
        long long done = 0;
        while (done < count) {
            DWORD got = 0;
            const DWORD asked = static_cast<DWORD>(std::min(count - done, kMaxCall));
            if (!ReadFile(mHandle, buffer + done, asked, &got, nullptr))
                ThrowFileException(LastError(), kFileWhenRead);
            // A successful read of zero bytes means the end of the file. Asked for 100 bytes with
            // 60 left, the first call gets 60, the second 0, and the result is 60.
            if (got == 0)
                break;
            done += got;
        }
        return done;
    }

    long long Write(const char* data, long long count) override
    {
        long long done = 0;
        while (done < count) {
            DWORD put = 0;
            const DWORD asked = static_cast<DWORD>(std::min(count - done, kMaxCall));
            if (!WriteFile(mHandle, data + done, asked, &put, nullptr))
                ThrowFileException(LastError(), kFileWhenWrite);
            // Without this test, a write that succeeds but takes no bytes would keep the loop
            // running forever.
            if (put == 0)
                ThrowFileException(ERROR_WRITE_FAULT, kFileWhenWrite);
            done += put;
        }
        return done;
    }

    bool WaitForModification() override
    {
        // The position belongs to the handle, so it must be read before Close.
        const long long saved = GetCursorPos();
        // Open does not share a file for deletion, so while the handle lived nobody could delete
        // or replace the file, and a handle open for writing would keep other writers out too.
        Close();
        bool changed = false;
        unsigned long long noted = 0;
        CFileSpecImp container;
        // Without a first time to compare with, or without a folder to watch, the method returns
        // false at once instead of waiting.
        if (WriteTime(mSpec, noted) && ImpOf(mSpec).GetContainer(&container)) {
            const HANDLE notification =
                FindFirstChangeNotificationW(ExtendedPath(container).c_str(), FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE |
                                                                                       FILE_NOTIFY_CHANGE_FILE_NAME);
            if (notification != INVALID_HANDLE_VALUE) {
                for (;;) {
                    if (WaitForSingleObject(notification, INFINITE) != WAIT_OBJECT_0)
                        continue;
                    unsigned long long now = 0;
                    // A file deleted or replaced counts as changed.
                    if (!WriteTime(mSpec, now) || now != noted) {
                        changed = true;
                        break;
                    }
                    // The notification does not say which file in the folder changed. When the
                    // time of this one is the same, the signal came from another file, so the
                    // notification is armed again and the wait goes on.
                    if (!FindNextChangeNotification(notification))
                        break;
                }
                FindCloseChangeNotification(notification);
            }
        }
        try {
            // A failed reopen is not reported: the file stays closed, and the result still tells
            // only whether it changed. Callers must test IsOpen before they read on.
            Open(mPrivileges);
            SetCursorPos(saved, basic_binstream::kFromStart);
        } catch (...) {
            // Open may have succeeded and SetCursorPos failed. The handle is then closed, so that
            // no caller reads on from the wrong position.
            if (IsOpen()) {
                CloseHandle(mHandle);
                mHandle = nullptr;
            }
        }
        return changed;
    }

private:
    static constexpr int kFileWhenMove = 11;
    static constexpr int kFileWhenFlush = 14;

    // The target of a copy or move: makeUnique numbers the name; with
    // replaceExisting an existing folder is removed first (a file is
    // replaced by the move itself).
    CFileSpec Target(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting)
    {
        ustring itemName = name;
        // An empty name keeps the item's own name.
        if (itemName.empty())
            mSpec.GetFileName(&itemName);
        if (makeUnique) {
            // The constructor looks for a free name, such as "a.1.txt" when "a.txt" is taken. Only
            // that name is used to build the target.
            const CFileSpec unique(container, itemName, true);
            unique.GetFileName(&itemName);
        }
        CFileSpec target(container, itemName, false);
        // The item itself is exempt, or the source would be deleted before it is copied or moved.
        if (replaceExisting && target.Exist() && !(target == mSpec))
            target.Delete();
        return target;
    }

    // Moves this item to target. With replace an existing file is replaced
    // in one step and an existing empty folder removed first.
    void Move(const CFileSpec& target, bool replace, int when)
    {
        // MOVEFILE_COPY_ALLOWED is not given, so moving a file to another volume fails instead of
        // turning into a copy and a delete.
        DWORD flags = MOVEFILE_WRITE_THROUGH;
        if (replace && target.Exist() && !(target == mSpec)) {
            // MOVEFILE_REPLACE_EXISTING cannot replace a folder, so a folder has to go first.
            if (target.IsFolder(true))
                CFileSpec(target).Delete();
            else
                flags |= MOVEFILE_REPLACE_EXISTING;
        }
        const std::wstring from = WidePath(mSpec), to = WidePath(target);
        for (DWORD waited = 0;; waited += kReplaceRetryStep) {
            if (MoveFileExW(from.c_str(), to.c_str(), flags))
                return;
            const DWORD error = GetLastError();
            const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
            // Only a replace is tried again, and only for the two errors that an open target
            // causes. A lasting denial gives the same code, so it is thrown only after the whole
            // retry time.
            if (!(flags & MOVEFILE_REPLACE_EXISTING) || !busy || waited >= kReplaceRetryMilliseconds)
                ThrowFileException(static_cast<int>(error), when);
            Sleep(kReplaceRetryStep);
        }
    }

    // Copies the bytes from offset up to trailing bytes before the end into
    // a new file. A file that ends before the expected count fails the copy.
    void CopyRange(const CFileSpec& target, long long offset, long long trailing)
    {
        std::vector<char> buffer(kCopyChunk);
        CFile copy(target);
        try {
            copy.GetImp()->Create(0);
            copy.GetImp()->Open(CBasicFile::kWritePrivileges);
            Open(CBasicFile::kReadPrivileges);
            SetCursorPos(offset, basic_binstream::kFromStart);
            // With a length of 1000, an offset of 100 and 50 trailing bytes, 850 bytes are copied,
            // from 100 up to 949. When offset and trailing cover the whole file, the loop is
            // skipped and the copy stays empty.
            long long remaining = GetLength() - offset - trailing;
            while (remaining > 0) {
                const long long chunk = std::min(remaining, kCopyChunk);
                const long long got = Read(buffer.data(), chunk);
                if (got == 0)
                    ThrowFileException(ERROR_HANDLE_EOF, kFileWhenRead);
                copy.GetImp()->Write(buffer.data(), got);
                remaining -= got;
            }
            Close();
            // Closed inside the try block, so an error in closing the copy reaches the caller too.
            copy.GetImp()->Close();
        } catch (...) {
            if (IsOpen()) {
                // CloseHandle is called directly because Close can throw, and that would replace
                // the exception being handled.
                CloseHandle(mHandle);
                mHandle = nullptr;
            }
            if (copy.IsOpen()) {
                try {
                    copy.Close();
                } catch (...) {
                }
            }
            throw;
        }
    }

    HANDLE mHandle = nullptr;
    bool mIsFolder = false;
    CBasicFile::PrivilegesEnum mPrivileges = CBasicFile::kReadPrivileges;
};

class CFolderImp : public CBasicFolderImp, public CFileExceptionHandler {
public:
    explicit CFolderImp(const CFileSpec& spec) : CBasicFolderImp(spec) {}

    void Create() override
    {
        // Makes only the last folder of the path: the parent must exist, and a folder that is
        // already there is an error.
        if (!CreateDirectoryW(WidePath(mSpec).c_str(), nullptr))
            ThrowFileException(LastError(), kFileWhenCreate);
    }

    void Delete() override
    {
        // Removes an empty folder only; nothing is deleted recursively.
        if (!RemoveDirectoryW(WidePath(mSpec).c_str()))
            ThrowFileException(LastError(), kFileWhenDelete);
    }
};

}  // namespace

// Both classes are local to this file, so these two functions are how other code gets one. The
// object comes from new and has to be deleted by whoever takes it.
CBasicFileImp* NewFileImp(const CFileSpec& spec) { return new CFileImp(spec); }

CBasicFolderImp* NewFolderImp(const CFileSpec& spec) { return new CFolderImp(spec); }
