/*
 * Creates the path objects that a CFileSpec owns and answers what the text of the path alone can
 * tell. Each NewFileSpecImp returns a new heap object. The UTF-16 mPath is the one stored form;
 * 8-bit names and paths are encoded from it at every call. Assign gives an object another path by
 * building a temporary and taking its fields over.
 */
#include "foundation/platform/filespecimp.h"

#include "foundation/platform/pathcoding.h"
#include "foundation/text/utf16string.h"

// Factories of the portable layer.

CBasicFileSpecImp* NewFileSpecImp() { return new CFileSpecImp(); }

CBasicFileSpecImp* NewFileSpecImp(const CBasicFileSpecImp& other)
{
    // The cast is unchecked, so other must be a CFileSpecImp; AsFileSpecImp is the checked way and
    // gives null for another kind.
    return new CFileSpecImp(static_cast<const CFileSpecImp&>(other));
}

CBasicFileSpecImp* NewFileSpecImp(const CFileSpecImp& other) { return new CFileSpecImp(other); }

CBasicFileSpecImp* NewFileSpecImp(const ustring& path, bool makeUnique) { return new CFileSpecImp(path, makeUnique); }

CBasicFileSpecImp* NewFileSpecImp(const CFileSpec& container, const ustring& name, bool makeUnique)
{
    return new CFileSpecImp(container.GetImp(), name, makeUnique);
}

CBasicFileSpecImp* NewFileSpecImp(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique)
{
    return new CFileSpecImp(container, name, makeUnique);
}

CFileSpecImp* AsFileSpecImp(CBasicFileSpecImp* imp) { return dynamic_cast<CFileSpecImp*>(imp); }

// CFileSpecImp

std::string CFileSpecImp::Path8bit() const { return EncodePathUTF8(mPath); }

void CFileSpecImp::GetFullPath(ustring* out) const { *out = mPath; }

void CFileSpecImp::GetFullPath8bit(std::string* out) const { *out = Path8bit(); }

void CFileSpecImp::GetFileName(ustring* out) const
{
    // A path ending in the separator has an empty name, and one without a separator is all name.
    const size_t last = mPath.rfind(kSeparator);
    *out = last == ustring::npos ? mPath : mPath.substr(last + 1);
}

void CFileSpecImp::GetFileName8bit(std::string* out) const
{
    ustring name;
    GetFileName(&name);
    *out = EncodePathUTF8(name);
}

void CFileSpecImp::WriteToStream(basic_binstream& stream) { stream << mPath; }

// A path below base is written relative to it, any other whole.
void CFileSpecImp::WriteToStream(basic_binstream& stream, const CFileSpec& base)
{
    ustring prefix = base.FullPath();
    // The closing separator keeps siblings apart: for base "/a/b", "/a/b/c" is written as "c" but
    // "/a/bc" whole. The base itself is shorter than the prefix and is written whole too.
    if (prefix.empty() || prefix.back() != kSeparator)
        prefix += kSeparator;
    if (mPath.size() > prefix.size() && mPath.compare(0, prefix.size(), prefix) == 0)
        stream << mPath.substr(prefix.size());
    else
        stream << mPath;
}

bool CFileSpecImp::HasCaseUnsensitiveExtension(const char* extension) const
{
    if (!extension || !*extension)
        return false;
    std::string ext = extension;
    if (ext[0] != '.')
        ext.insert(ext.begin(), '.');
    ustring wanted = DecodePathUTF8(ext);
    ustring path = mPath;
    ConvToUpper(wanted);
    ConvToUpper(path);
    // The strict size test keeps the subtraction from wrapping and refuses a path that is nothing
    // but the extension.
    return wanted.size() < path.size() && path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0;
}

// Leaves mStatus alone; Assign calls SetupFromFile afterwards.
void CFileSpecImp::TakeOver(const CFileSpecImp& other)
{
    mPath = other.mPath;
    mVolumesList = other.mVolumesList;
    mChanged = other.mChanged;
}

void CFileSpecImp::Assign(const ustring& path)
{
    // Built before any field changes, so a throwing constructor leaves this object as it was.
    CFileSpecImp temporary(path, false);
    TakeOver(temporary);
    mChanged = true;
    SetupFromFile();
}
