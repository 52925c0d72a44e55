#pragma once
// CFileImp: the POSIX file. One descriptor (close-on-exec) while open; an
// open for writing holds an exclusive flock on the file. Changes are watched
// with inotify on the containing folder, filtered by the file's name. The
// cursor is kept here, reads and writes going to it with pread and pwrite
// (one call each), except on a file without positions (a pipe).

#include "foundation/platform/file.h"
#include "foundation/platform/fileexception.h"

class CFileImp : public CBasicFileImp, public CFileExceptionHandler {
public:
    explicit CFileImp(const CFileSpec& spec);
    ~CFileImp() override;

    void Create(unsigned int mode) override;
    void Open(CBasicFile::PrivilegesEnum privileges) override;
    bool IsOpen() const override { return mFd >= 0; }
    void Close() override;
    void Delete() override;
    void MoveToTrash() override;
    void MakeAlias(const CFileSpec& alias) override;
    void Rename(const ustring& name, bool makeUnique, bool replaceExisting) override;
    void CopyTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out, long long offset, long long trailing) override;
    void MoveTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out) override;
    // rename(2) for a plain replace, an exchange of the two names with
    // keepOther; the data is synced before and the folder after.
    void ReplaceFile(const CFileSpec& other, bool keepOther) override;
    // Attribute names are kept under the "user." name space.
    void SetExtendedAttribute(const std::string& name, const std::string& value) override;
    bool GetExtendedAttributeList(std::vector<std::string>& names) const override;
    bool GetExtendedAttribute(const std::string& name, std::string& value) const override;
    void ClearExtendedAttribute(const std::string& name) override;
    long long GetLength() const override;
    void SetEOF(long long length) override;
    void Flush() override;
    long long GetCursorPos() const override;
    void SetCursorPos(long long offset, basic_binstream::cursorref_type origin) override;
    long long Read(char* buffer, long long count) override;
    long long Write(const char* data, long long count) override;
    bool WaitForModification() override;

private:
    void CloseWatch();
    // The descriptor takes no positions: its own cursor from now on.
    void TakeUnpositioned();
    std::string Path() const { return mSpec.FullPath8bit(); }

    int mFd = -1;
    long long mPosition = 0;
    bool mPositioned = true;
    bool mMoved = false;  // the cursor was set since the open
    int mWatchFd = -1;
    CBasicFile::PrivilegesEnum mPrivileges = CBasicFile::kReadPrivileges;
};
