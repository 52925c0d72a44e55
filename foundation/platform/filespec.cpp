/*
 * Wraps a platform path implementation in CFileSpec, which owns it and copies it through
 * NewFileSpecImp. Paths and names given as std::string pass through DecodePathUTF8 first, and
 * deleting or trashing goes through a short-lived CFile. Folder containment is decided on
 * normalised path components. The URL encoder and decoder share one character set, and must keep
 * doing so to agree on which characters stay untouched.
 */
#include "foundation/platform/filespec.h"

#include <vector>

#include "foundation/platform/file.h"
#include "foundation/platform/pathcoding.h"

// The encoder leaves these characters alone, and the decoder keeps their escapes. The percent sign
// is one of them, so escapes already in a URL are not encoded a second time.
const char CFileSpecURLReservedAndUnreservedCharacters[] =
    "!*'();:@&=+$,/?%#[]ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";

// Shared default bodies of the implementation interface.

void CBasicFileSpecImp::SetFileTypeCreator(unsigned long, unsigned long) {}

unsigned int CBasicFileSpecImp::GetFileLabel() const { return 0; }

void CBasicFileSpecImp::SetFileLabel(unsigned int) {}

void CBasicFileSpecImp::GetFileTypeCreator(unsigned long* type, unsigned long* creator) const
{
    if (type)
        *type = 0;
    if (creator)
        *creator = 0;
}

bool CBasicFileSpecImp::IsVolume() const
{
    // A path is a volume when it equals, as text, the path of the volume it lies on.
    CFileSpec volume;
    GetVolume(volume.GetImp());
    std::string own, other;
    GetFullPath8bit(&own);
    volume.GetFullPath8bit(&other);
    return own == other;
}

bool CBasicFileSpecImp::IsOpaqueFolder() const { return false; }

bool CBasicFileSpecImp::Changed() const { return mChanged; }

// CFileSpec

CFileSpec::CFileSpec() : mImp(NewFileSpecImp()) {}

CFileSpec::CFileSpec(const CFileSpec& other) : mImp(NewFileSpecImp(*other.mImp)) {}

CFileSpec::CFileSpec(const CFileSpecImp& imp)
    : mImp(NewFileSpecImp(imp))
{
}

CFileSpec::CFileSpec(const std::string& path, bool makeUnique)
    : mImp(NewFileSpecImp(DecodePathUTF8(path), makeUnique))
{
}

CFileSpec::CFileSpec(const ustring& path, bool makeUnique) : mImp(NewFileSpecImp(path, makeUnique)) {}

CFileSpec::CFileSpec(const CFileSpec& container, const std::string& name, bool makeUnique)
    : mImp(NewFileSpecImp(container, DecodePathUTF8(name), makeUnique))
{
}

CFileSpec::CFileSpec(const CFileSpec& container, const ustring& name, bool makeUnique)
    : mImp(NewFileSpecImp(container, name, makeUnique))
{
}

CFileSpec::CFileSpec(CBasicFileSpec::StdContainerEnum container, const std::string& name, bool makeUnique)
    : mImp(NewFileSpecImp(container, DecodePathUTF8(name), makeUnique))
{
}

CFileSpec::CFileSpec(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique)
    : mImp(NewFileSpecImp(container, name, makeUnique))
{
}

CFileSpec::CFileSpec(CBasicFileSpec::StdContainerEnum container)
    : mImp(NewFileSpecImp(container, ustring(), false))
{
}

CFileSpec& CFileSpec::operator=(const CFileSpec& other)
{
    if (this != &other) {
        // Copied before the old one is deleted, so a throw leaves this object unchanged.
        CBasicFileSpecImp* copy = NewFileSpecImp(*other.mImp);
        delete mImp;
        mImp = copy;
    }
    return *this;
}

CFileSpec::~CFileSpec() { delete mImp; }

CFileSpecImp* CFileSpec::GetImp() const { return AsFileSpecImp(mImp); }

bool CFileSpec::GetContainer(CFileSpec* out) const { return mImp->GetContainer(out->GetImp()); }

void CFileSpec::GetVolume(CFileSpec* out) const { mImp->GetVolume(out->GetImp()); }

namespace {

// The path's components with "." and empty ones dropped and ".." applied;
// ".." at the top stays at the top. A relative path keeps its leading "..".
std::vector<std::string> NormalisedComponents(const std::string& path)
{
    std::vector<std::string> parts;
    const bool absolute = !path.empty() && path[0] == '/';
    size_t start = 0;
    // The last component ends at path.size(), which puts start one past it and ends the loop. An
    // empty path gives one empty part, which is dropped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // For "/a/../../b" the first ".." removes "a", the second has nothing left to remove
            // and is dropped, and the result is "/", "b". The relative "a/../../b" keeps the
            // second one and gives "..", "b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // The root becomes a component of its own, so an absolute path never matches a relative one.
    // It is added last so that ".." cannot remove it.
    if (absolute)
        parts.insert(parts.begin(), "/");
    return parts;
}

}  // namespace

bool CFileSpec::IsInsideFolder(const CFileSpec& folder) const
{
    const std::vector<std::string> own = NormalisedComponents(FullPath8bit());
    const std::vector<std::string> outer = NormalisedComponents(folder.FullPath8bit());
    // A folder is not inside itself, so own must be longer. A folder path that normalises to
    // nothing, such as ".", contains nothing.
    if (outer.empty() || own.size() <= outer.size())
        return false;
    // Comparing whole components keeps "/a/bc" from counting as inside "/a/b", which a plain text
    // prefix would allow.
    for (size_t i = 0; i < outer.size(); ++i) {
        if (own[i] != outer[i])
            return false;
    }
    return true;
}

void CFileSpec::GetDisplayFileName(std::string* out) const
{
    ustring name;
    mImp->GetDisplayFileName(&name);
    *out = EncodePathUTF8(name);
}

void CFileSpec::MoveToTrash()
{
    CFile file(*this);
    file.MoveToTrash();
}

void CFileSpec::Delete()
{
    CFile file(*this);
    file.Delete();
}

void CFileSpec::DeleteOrTrashWithoutError() const
{
    CFile file(*this);
    file.DeleteOrTrashWithoutError();
}

std::string CFileSpec::FullPath8bit() const
{
    std::string path;
    mImp->GetFullPath8bit(&path);
    return path;
}

ustring CFileSpec::FullPath() const
{
    ustring path;
    mImp->GetFullPath(&path);
    return path;
}

std::string CFileSpec::FileName8bit() const
{
    std::string name;
    mImp->GetFileName8bit(&name);
    return name;
}

basic_binstream& operator<<(basic_binstream& stream, const CFileSpec& spec)
{
    spec.GetBasicImp()->WriteToStream(stream);
    return stream;
}

basic_binstream& operator>>(basic_binstream& stream, CFileSpec& spec)
{
    spec.GetBasicImp()->ReadFromStream(stream);
    return stream;
}

namespace {

bool InURLSet(unsigned char c)
{
    if (c == 0)
        return false;
    for (const char* p = CFileSpecURLReservedAndUnreservedCharacters; *p; ++p) {
        if (static_cast<unsigned char>(*p) == c)
            return true;
    }
    return false;
}

int HexValue(char c)
{
    // Gives 0 to 15 for a hex digit in either case, and -1 for anything else, which the decoder
    // takes as no escape.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void CFileSpec::PercentEncodeURL(std::string& url)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        // Must be unsigned: where char is signed, a byte such as 0xC3 would be negative and c >> 4
        // would index outside kDigits. Here it gives 12 and 3, so "%c3".
        const unsigned char c = static_cast<unsigned char>(ch);
        if (InURLSet(c)) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    url.swap(out);
}

void CFileSpec::PercentDecodeURL(std::string& url)
{
    size_t pos = url.find('%');
    while (pos != std::string::npos) {
        // An escape needs three characters. This check also keeps the two reads below inside the
        // string.
        if (url.size() - pos < 3)
            break;
        const int high = HexValue(url[pos + 1]);
        const int low = HexValue(url[pos + 2]);
        if (high >= 0 && low >= 0) {
            const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
            // An escaped character of the set stays escaped, because turning "%2F" into a slash
            // would change how the URL is divided. "%20" is not in the set and becomes a space.
            if (!InURLSet(byte))
                url.replace(pos, 3, 1, static_cast<char>(byte));
        }
        // Goes on one character further, whether or not something was replaced. In "%%20" the
        // first percent sign is no escape and stays, then "%20" is decoded; "%2520" stays whole.
        pos = url.find('%', pos + 1);
    }
}
