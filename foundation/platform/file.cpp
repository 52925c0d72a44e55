/*
 * Gives CFile its ownership, byte order and line reading on top of a platform implementation, and
 * replaces whole files. A CFile owns the CBasicFileImp that NewFileImp made for it. The integer
 * calls go through ReadSwapped or WriteSwapped, which act on the mSwap flag that SetFileEndianness
 * keeps. WriteFileReplacing fills a temporary file and then hands over to ReplaceFile.
 */
#include "foundation/platform/file.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "foundation/platform/pathcoding.h"

namespace {

constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;

void ReverseEach(char* values, unsigned int count, unsigned int width)
{
    // Reverses the bytes of each value in place: with width 4, value 1 covers bytes 4 to 7. The
    // casts keep the offset from wrapping at 32 bits.
    for (unsigned int i = 0; i < count; ++i)
        std::reverse(values + static_cast<size_t>(i) * width, values + static_cast<size_t>(i + 1) * width);
}

}  // namespace

// Shared bodies of the implementation interface.

void CBasicFileImp::ReplaceFile(const CFileSpec& other, bool keepOther)
{
    // Both places and names are read before anything moves, so the later steps do not depend on
    // what a move does to mSpec.
    CFileSpec ownContainer, otherContainer;
    mSpec.GetContainer(&ownContainer);
    other.GetContainer(&otherContainer);
    ustring ownName, otherName;
    mSpec.GetFileName(&ownName);
    other.GetFileName(&otherName);

    const bool otherExisted = other.Exist();
    CFileSpec backup;
    if (otherExisted) {
        CFile replaced(other);
        ustring backupName = otherName;
        for (const char* p = ".old"; *p; ++p)
            backupName += static_cast<unsigned short>(*p);
        // Moves the old file aside, "index" to "index.old". The name is made unique when taken, so
        // the place it really got is read back through backup.
        replaced.MoveTo(otherContainer, backupName, true, false, &backup);
    }
    // Replacing is not allowed here, so the name must already be free; that is why the old file
    // moves first.
    MoveTo(otherContainer, otherName, false, false, nullptr);
    if (otherExisted) {
        CFile old(backup);
        if (keepOther)
            old.MoveTo(ownContainer, ownName, false, false, nullptr);
        else
            old.DeleteOrTrashWithoutError();
    }
}

void CBasicFileImp::SetExcludeFromBackups(bool) {}

bool CBasicFileImp::GetExcludeFromBackups() const { return false; }

void CBasicFileImp::SetQuarantine() {}

// CFile

CFile::CFile(const CFileSpec& spec) : mImp(NewFileImp(spec))
{
    // Going through the setter, not just the member's default, makes mSwap right on a big-endian
    // host too.
    SetFileEndianness(kLittleEndian);
}

// The copy is built from the file spec alone: it takes over the byte order, but not the open state
// or the position.
CFile::CFile(const CFile& other) : mImp(NewFileImp(other.GetFileSpec()))
{
    SetFileEndianness(other.mEndianness);
}

CFile& CFile::operator=(const CFile& other)
{
    if (this != &other) {
        // Made before the old one is deleted, so a throw here leaves this object as it was.
        CBasicFileImp* imp = NewFileImp(other.GetFileSpec());
        delete mImp;
        mImp = imp;
        SetFileEndianness(other.mEndianness);
    }
    return *this;
}

CFile::~CFile() { delete mImp; }

void CFile::DeleteOrTrashWithoutError()
{
    // A missing file is left alone. Any error, from the check or from Delete, leads to an attempt
    // at the trash, and an error there is dropped as well.
    try {
        if (GetFileSpec().Exist())
            Delete();
    } catch (...) {
        try {
            MoveToTrash();
        } catch (...) {
        }
    }
}

void CFile::Rename(const std::string& name, bool makeUnique, bool replaceExisting)
{
    mImp->Rename(DecodePathUTF8(name), makeUnique, replaceExisting);
}

void CFile::CopyTo(const CFileSpec& container, const std::string& name, bool makeUnique, bool replaceExisting,
                   CFileSpec* out, long long offset, long long trailing)
{
    mImp->CopyTo(container, DecodePathUTF8(name), makeUnique, replaceExisting, out, offset, trailing);
}

void CFile::MoveTo(const CFileSpec& container, const std::string& name, bool makeUnique, bool replaceExisting,
                   CFileSpec* out)
{
    mImp->MoveTo(container, DecodePathUTF8(name), makeUnique, replaceExisting, out);
}

void CFile::SetFileEndianness(Endianness endianness)
{
    // Native and unknown values are resolved here, so mEndianness only ever holds big or little,
    // and GetFileEndianness does not return kNativeEndian.
    if (endianness != kBigEndian && endianness != kLittleEndian)
        endianness = kHostIsBigEndian ? kBigEndian : kLittleEndian;
    mEndianness = endianness;
    mSwap = (endianness == kBigEndian) != kHostIsBigEndian;
}

long long CFile::ReadSwapped(char* values, unsigned int count, unsigned int width)
{
    const long long wanted = static_cast<long long>(count) * width;
    const long long got = Read(values, wanted);
    // Only whole values that arrived are reversed. If 10 bytes of 4-byte values were read, two
    // values are turned and the last 2 bytes stay as read.
    if (mSwap)
        ReverseEach(values, static_cast<unsigned int>(got / width), width);
    return got;
}

long long CFile::WriteSwapped(const char* values, unsigned int count, unsigned int width)
{
    const size_t bytes = static_cast<size_t>(count) * width;
    if (!mSwap)
        return Write(values, static_cast<long long>(bytes));
    // The caller's data is const, so the swap is done on a copy.
    std::vector<char> copy(values, values + bytes);
    ReverseEach(copy.data(), count, width);
    return Write(copy.data(), static_cast<long long>(bytes));
}

long long CFile::ReadInt16(char* value) { return ReadSwapped(value, 1, 2); }
long long CFile::ReadInt32(char* value) { return ReadSwapped(value, 1, 4); }
long long CFile::ReadInt64(char* value) { return ReadSwapped(value, 1, 8); }
long long CFile::ReadMultipleInt16(char* values, unsigned int count) { return ReadSwapped(values, count, 2); }
long long CFile::ReadMultipleInt32(char* values, unsigned int count) { return ReadSwapped(values, count, 4); }
long long CFile::ReadMultipleInt64(char* values, unsigned int count) { return ReadSwapped(values, count, 8); }
long long CFile::WriteInt16(const char* value) { return WriteSwapped(value, 1, 2); }
long long CFile::WriteInt32(const char* value) { return WriteSwapped(value, 1, 4); }
long long CFile::WriteInt64(const char* value) { return WriteSwapped(value, 1, 8); }
long long CFile::WriteMultipleInt16(const char* values, unsigned int count) { return WriteSwapped(values, count, 2); }
long long CFile::WriteMultipleInt32(const char* values, unsigned int count) { return WriteSwapped(values, count, 4); }
long long CFile::WriteMultipleInt64(const char* values, unsigned int count) { return WriteSwapped(values, count, 8); }

// Reads a whole block, looks for the first line end and steps back over what follows it. For
// "ab\r\ncd" with size 10, n is 6, end 2 and consumed 4; the position goes back by 2 and the
// buffer holds "ab".
long long CFile::ReadLine(char* buffer, long long size, EOLType* eol)
{
    const long long n = Read(buffer, size);
    // The answer if no line end turns up: a short read means the end of the file, a full one that
    // the buffer was too small for the line.
    EOLType found = n < size ? kEOLEndOfFile : kEOLNone;
    long long end = n;
    long long consumed = n;
    for (long long i = 0; i < n; ++i) {
        if (buffer[i] == '\r') {
            end = i;
            if (i + 1 < n && buffer[i + 1] == '\n') {
                found = kEOLCRLF;
                consumed = i + 2;
            } else {
                found = kEOLCR;
                consumed = i + 1;
            }
            break;
        }
        if (buffer[i] == '\n') {
            end = i;
            found = kEOLLF;
            consumed = i + 1;
            break;
        }
    }
    if (n > consumed)
        SetCursorPos(-(n - consumed), basic_binstream::kFromCurrent);
    // When a full buffer holds no line end, end equals size, which is the extra byte the caller
    // must provide.
    buffer[end] = 0;
    if (eol)
        *eol = found;
    return consumed;
}

void WriteFileReplacing(const CFileSpec& target, const std::string& content, unsigned int mode,
                        const std::string& suffix, const std::function<void()>& beforeReplace)
{
    CFileSpec folder;
    target.GetContainer(&folder);
    CFileSpec temporary(folder, target.FileName8bit() + suffix, true);
    CFile out(temporary);
    // Stays outside the try: if Create fails, the handler must not delete a file that this call
    // did not make.
    out.Create(mode);
    try {
        out.Open(CBasicFile::kWritePrivileges);
        out.Write(content.data(), static_cast<long long>(content.size()));
        // The content must be on disk before the target's name leads to it, so flush and close
        // come before the replacement.
        out.Flush();
        out.Close();
        if (beforeReplace)
            beforeReplace();
        out.ReplaceFile(target, false);
    } catch (...) {
        // This clean-up throws nothing itself, so the rethrow passes on the original error.
        CFile(temporary).DeleteOrTrashWithoutError();
        throw;
    }
}
