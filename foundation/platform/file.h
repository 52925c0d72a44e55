#pragma once
// CFile: the file object of every program. Creates, opens, reads and writes
// files (integers in a chosen byte order, text lines), renames, copies, moves
// and replaces them, and waits for changes. A thin object over the platform's
// CBasicFileImp.
//
// Rules:
// - Failures are 'file' errors (fileexception.h). Writes write everything or
//   throw; Flush syncs to disk and throws when that fails.
// - Opening for writing takes an exclusive advisory lock without waiting: a
//   second writer, in this process or another, fails at once with what 5.
// - Descriptors are close-on-exec.
// - A CFile belongs to one thread at a time.

#include <functional>
#include <string>
#include <vector>

#include "foundation/core/binstream.h"
#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"

class CBasicFile {
public:
    enum PrivilegesEnum {
        kReadPrivileges = 0,
        kWritePrivileges = 1,
        kReadWritePrivileges = 2,  // also every other value
    };
};

// Mode of files made by Create when no mode is given: owner-only, whatever
// the umask (an index, the settings and the logs hold what other users of
// the machine may not read).
inline constexpr unsigned int kDefaultFileMode = 0600;
inline constexpr unsigned int kPrivateFileMode = 0600;

// The platform side of a file. Holds a copy of the file's CFileSpec.
class CBasicFileImp {
public:
    explicit CBasicFileImp(const CFileSpec& spec) : mSpec(spec) {}
    virtual ~CBasicFileImp() = default;

    CBasicFileImp(const CBasicFileImp&) = delete;
    CBasicFileImp& operator=(const CBasicFileImp&) = delete;

    // Creates the file, failing when it exists; the file stays closed.
    virtual void Create(unsigned int mode) = 0;
    virtual void Open(CBasicFile::PrivilegesEnum privileges) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    virtual void Delete() = 0;
    virtual void MoveToTrash() = 0;
    virtual void MakeAlias(const CFileSpec& alias) = 0;
    // Renames within the folder. Without replaceExisting an existing target
    // makes it fail; with it the target is replaced in one step.
    virtual void Rename(const ustring& name, bool makeUnique, bool replaceExisting) = 0;
    // Copies the bytes from offset up to trailing bytes before the end into
    // a new file in container (named name, or this file's name when empty).
    virtual void CopyTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                        CFileSpec* out, long long offset, long long trailing) = 0;
    virtual void MoveTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                        CFileSpec* out) = 0;
    // This file takes the place and name of other in one step, so other's
    // path never stops naming a complete file. With keepOther the replaced
    // file takes this file's former place.
    virtual void ReplaceFile(const CFileSpec& other, bool keepOther);
    virtual void SetExcludeFromBackups(bool exclude);
    virtual bool GetExcludeFromBackups() const;
    virtual void SetQuarantine();
    virtual void SetExtendedAttribute(const std::string& name, const std::string& value) = 0;
    virtual bool GetExtendedAttributeList(std::vector<std::string>& names) const = 0;
    virtual bool GetExtendedAttribute(const std::string& name, std::string& value) const = 0;
    virtual void ClearExtendedAttribute(const std::string& name) = 0;
    virtual long long GetLength() const = 0;
    virtual void SetEOF(long long length) = 0;
    virtual void Flush() = 0;
    virtual long long GetCursorPos() const = 0;
    virtual void SetCursorPos(long long offset, basic_binstream::cursorref_type origin) = 0;
    // Reads up to count bytes; fewer only at the end of the file.
    virtual long long Read(char* buffer, long long count) = 0;
    // Writes all count bytes or throws.
    virtual long long Write(const char* data, long long count) = 0;
    virtual const CFileSpec& GetFileSpec() const { return mSpec; }
    // Blocks until the file is written, replaced or deleted; a replaced file
    // is opened again under its name. False when the wait itself failed.
    virtual bool WaitForModification() = 0;

protected:
    CFileSpec mSpec;
};

// Creates the platform implementation (defined by the platform layer).
CBasicFileImp* NewFileImp(const CFileSpec& spec);

class CFile {
public:
    enum Endianness {
        kBigEndian = 0,
        kLittleEndian = 1,
        kNativeEndian = 3,
    };

    enum EOLType {
        kEOLNone = 0,  // buffer full before a line end
        kEOLCR = 1,
        kEOLLF = 2,
        kEOLCRLF = 3,
        kEOLEndOfFile = 4,  // end of file without a line end
    };

    explicit CFile(const CFileSpec& spec);
    CFile(const CFile& other);
    CFile& operator=(const CFile& other);
    virtual ~CFile();

    virtual void MoveToTrash() { mImp->MoveToTrash(); }
    // Deletes the file when it exists; reports nothing.
    virtual void DeleteOrTrashWithoutError();
    virtual void MakeAlias(const CFileSpec& alias) { mImp->MakeAlias(alias); }
    virtual void ReplaceFile(const CFileSpec& other, bool keepOther) { mImp->ReplaceFile(other, keepOther); }
    virtual void SetExcludeFromBackups(bool exclude) { mImp->SetExcludeFromBackups(exclude); }
    virtual bool GetExcludeFromBackups() const { return mImp->GetExcludeFromBackups(); }
    virtual void SetQuarantine() { mImp->SetQuarantine(); }
    virtual void SetExtendedAttribute(const std::string& name, const std::string& value)
    {
        mImp->SetExtendedAttribute(name, value);
    }
    virtual bool GetExtendedAttributeList(std::vector<std::string>& names) const
    {
        return mImp->GetExtendedAttributeList(names);
    }
    virtual bool GetExtendedAttribute(const std::string& name, std::string& value) const
    {
        return mImp->GetExtendedAttribute(name, value);
    }
    virtual void ClearExtendedAttribute(const std::string& name) { mImp->ClearExtendedAttribute(name); }
    virtual bool WaitForModification() { return mImp->WaitForModification(); }

    void Rename(const std::string& name, bool makeUnique, bool replaceExisting);
    void Rename(const ustring& name, bool makeUnique, bool replaceExisting)
    {
        mImp->Rename(name, makeUnique, replaceExisting);
    }
    void CopyTo(const CFileSpec& container, const std::string& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out = nullptr, long long offset = 0, long long trailing = 0);
    void CopyTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out = nullptr, long long offset = 0, long long trailing = 0)
    {
        mImp->CopyTo(container, name, makeUnique, replaceExisting, out, offset, trailing);
    }
    void MoveTo(const CFileSpec& container, const std::string& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out = nullptr);
    void MoveTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                CFileSpec* out = nullptr)
    {
        mImp->MoveTo(container, name, makeUnique, replaceExisting, out);
    }

    void SetFileEndianness(Endianness endianness);
    Endianness GetFileEndianness() const { return mEndianness; }

    // Integer I/O in the file's byte order; each returns the bytes moved.
    long long ReadInt16(char* value);
    long long ReadInt32(char* value);
    long long ReadInt64(char* value);
    long long ReadMultipleInt16(char* values, unsigned int count);
    long long ReadMultipleInt32(char* values, unsigned int count);
    long long ReadMultipleInt64(char* values, unsigned int count);
    long long WriteInt16(const char* value);
    long long WriteInt32(const char* value);
    long long WriteInt64(const char* value);
    long long WriteMultipleInt16(const char* values, unsigned int count);
    long long WriteMultipleInt32(const char* values, unsigned int count);
    long long WriteMultipleInt64(const char* values, unsigned int count);

    // Reads one line into buffer (size + 1 bytes), zero-terminated without its
    // line end; the position moves past the line end. Returns the bytes
    // consumed, line end included.
    long long ReadLine(char* buffer, long long size, EOLType* eol);

    void Create(unsigned int mode = kDefaultFileMode) { mImp->Create(mode); }
    void Open(CBasicFile::PrivilegesEnum privileges) { mImp->Open(privileges); }
    bool IsOpen() const { return mImp->IsOpen(); }
    void Close() { mImp->Close(); }
    void Delete() { mImp->Delete(); }
    long long GetLength() const { return mImp->GetLength(); }
    void SetEOF(long long length) { mImp->SetEOF(length); }
    void Flush() { mImp->Flush(); }
    long long GetCursorPos() const { return mImp->GetCursorPos(); }
    void SetCursorPos(long long offset, basic_binstream::cursorref_type origin = basic_binstream::kFromStart)
    {
        mImp->SetCursorPos(offset, origin);
    }
    long long Read(char* buffer, long long count) { return mImp->Read(buffer, count); }
    long long Write(const char* data, long long count) { return mImp->Write(data, count); }
    const CFileSpec& GetFileSpec() const { return mImp->GetFileSpec(); }

    CBasicFileImp* GetImp() const { return mImp; }

private:
    long long ReadSwapped(char* values, unsigned int count, unsigned int width);
    long long WriteSwapped(const char* values, unsigned int count, unsigned int width);

    CBasicFileImp* mImp;
    Endianness mEndianness = kLittleEndian;
    bool mSwap = false;
};

// Writes content to a new file beside target (named after it with `suffix`),
// syncs it, then puts it in target's place in one step. On failure the
// temporary file is removed, target is left as it was, and the error is thrown.
// beforeReplace, when given, runs once the temporary file is written; what it
// throws ends the write so.
void WriteFileReplacing(const CFileSpec& target, const std::string& content, unsigned int mode,
                        const std::string& suffix = ".tmp", const std::function<void()>& beforeReplace = {});
