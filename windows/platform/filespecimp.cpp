// CFileSpecImp on Windows: its path rules, standard containers and file calls.

#include "windows/platform/filespecimp.h"

#include <shlobj.h>
#include <winnetwk.h>

#include <cstdio>
#include <vector>

#include "foundation/platform/pathcoding.h"
#include "windows/platform/win32.h"

namespace {

constexpr unsigned short kBackslash = '\\';
// Used only by ValidateFileName, which counts the plain path without the extended-length prefix.
constexpr size_t kMaxPath = 260;

// Keeps the system from asking for a medium in an empty drive while one
// call runs.
class ErrorModeBracket {
public:
    ErrorModeBracket()
        : mOld(SetErrorMode(SEM_FAILCRITICALERRORS))
    {
        // SetErrorMode replaces all flags and returns the former ones. The first call learns the
        // old mode, the second puts its flags back beside the new one: an old mode of 0x8000 ends
        // up as 0x8001.
        SetErrorMode(mOld | SEM_FAILCRITICALERRORS);
    }
    // The mode belongs to the whole process, so a bracket should enclose only the one call it is
    // meant for.
    ~ErrorModeBracket() { SetErrorMode(mOld); }

    // A copy would restore the mode a second time, perhaps after another bracket has changed it.
    ErrorModeBracket(const ErrorModeBracket&) = delete;
    ErrorModeBracket& operator=(const ErrorModeBracket&) = delete;

private:
    UINT mOld;
};

ustring Text(const char* ascii)
{
    ustring out;
    for (; *ascii; ++ascii)
        out += static_cast<unsigned char>(*ascii);
    return out;
}

bool IsLetter(unsigned short c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A path that names its drive or server: "X:\..." or "\\...", or that is
// rooted on the current drive ("\...").
bool IsWholePath(const ustring& path)
{
    if (!path.empty() && path[0] == kBackslash)
        return true;
    // "C:a.txt" and "C:" do not pass: they depend on the current folder of drive C, so
    // SetupFromFile resolves them through FullPathName.
    return path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && path[2] == kBackslash;
}

ustring CurrentFolder()
{
    // With no buffer the call returns the size needed, including the final null. The second call
    // returns the length without it.
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0)
        ThrowFileError(static_cast<int>(GetLastError()), kFileWhenStatus);
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    // A length that does not fit means the current folder changed to a longer one between the two
    // calls, which is reported as an overflow.
    if (length == 0 || length >= buffer.size())
        ThrowFileError(length == 0 ? static_cast<int>(GetLastError()) : ERROR_BUFFER_OVERFLOW, kFileWhenStatus);
    ustring folder = FromWide(buffer.data(), length);
    if (folder.empty() || folder.back() != kBackslash)
        folder += kBackslash;
    return folder;
}

ustring FullPathName(const ustring& path)
{
    // Resolves a relative path against the current folder and works out "." and "..". This has to
    // happen before the path is stored, because Windows does not do it for extended-length paths.
    const std::wstring wide = ToWide(path);
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        ThrowFileError(static_cast<int>(GetLastError()), kFileWhenStatus);
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size())
        ThrowFileError(length == 0 ? static_cast<int>(GetLastError()) : ERROR_BUFFER_OVERFLOW, kFileWhenStatus);
    return FromWide(buffer.data(), length);
}

// True when the only backslash is the last character (C:\, \).
bool IsRootPath(const ustring& path)
{
    const size_t last = path.rfind(kBackslash);
    // Every path tested here must hold a backslash, so an empty path throws. Callers that may have
    // an empty one test for that first.
    if (last == ustring::npos)
        ThrowFileError(-1, kFileWhenStatus);
    // In "C:\" the first and last backslash are both at index 2 of 3 characters. In "\\srv" the
    // last is at 1 of 5, so it is no root.
    return last == path.size() - 1 && last == path.find(kBackslash);
}

bool ReadAttributes(const CFileSpecImp& spec, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExW(ExtendedPath(spec).c_str(), GetFileExInfoStandard, &data) != 0;
}

// Seconds since 1970 of a FILETIME (100 ns steps since 1601, UTC).
long SecondsOf(const FILETIME& time)
{
    const unsigned long long ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    constexpr unsigned long long kEpochTicks = 116444736000000000ULL;
    // The subtraction is unsigned, so earlier times need their own branch. Adding 9999999 makes it
    // round away from zero: one tick before 1970 gives -1, just as later times round down to the
    // whole second.
    if (ticks < kEpochTicks)
        return -static_cast<long>((kEpochTicks - ticks + 9999999ULL) / 10000000ULL);
    return static_cast<long>((ticks - kEpochTicks) / 10000000ULL);
}

ustring SpecialFolder(int csidl)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    // CSIDL_FLAG_CREATE makes the folder if it does not exist yet.
    if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return FromWide(buffer, wcslen(buffer));
    // A failed lookup gives "\". The boot volume case tells this from a real folder by its size of
    // 1.
    return ustring(1, kBackslash);
}

ustring TemporaryFolder()
{
    const DWORD needed = GetTempPathW(0, nullptr);
    // An empty result makes the constructor that uses it fall back to the current folder, through
    // SetupFromFile.
    if (needed == 0)
        return ustring();
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size())
        return ustring();
    return FromWide(buffer.data(), length);
}

void ConnectShare(const std::string& remote, const std::string& password, const std::string& user)
{
    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = const_cast<char*>(remote.c_str());
    // CONNECT_INTERACTIVE lets Windows ask the user for a name and password. The result is not
    // looked at: a share that could not be connected shows up as an error in the first file call
    // on its path.
    WNetAddConnection2A(&resource, password.c_str(), user.c_str(), CONNECT_INTERACTIVE);
}

// Never null: SetShareConnector puts ConnectShare back when it is given null.
ShareConnector gShareConnector = &ConnectShare;

}  // namespace

// wchar_t has 16 bits on Windows, so the units are copied one to one and surrogate pairs stay as
// they are.
std::wstring ToWide(const ustring& text) { return std::wstring(text.begin(), text.end()); }

// Length leaves out any final null, and the text need not have one.
ustring FromWide(const wchar_t* text, size_t length)
{
    ustring out(length, 0);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned short>(text[i]);
    return out;
}

struct CFileSpecImp::Status {};

const unsigned short CFileSpecImp::kSeparator = kBackslash;

namespace {

// The path of the volume a server URL "scheme://[user[:password]@]host/share"
// names, its share connected first when it is not there.
ustring ServerVolumePath(const ustring& url)
{
    std::string text = EncodePathUTF8(url);
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 3);
    std::string user, password;
    const size_t at = text.find('@');
    const size_t slash = text.find('/');
    // An "@" counts as the end of the user part only before the first slash, so "host/a@b" has no
    // user.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::string userInfo = text.substr(0, at);
        text.erase(0, at + 1);
        const size_t colon = userInfo.find(':');
        // Without a colon the position is npos, and substr takes the whole text as the user name.
        user = userInfo.substr(0, colon);
        if (colon != std::string::npos)
            password = userInfo.substr(colon + 1);
    }
    const size_t split = text.find('/');
    std::string host = text.substr(0, split);
    std::string share = split == std::string::npos ? std::string() : text.substr(split + 1);
    // Decoded only after the split, so an encoded "@", ":" or "/" in a user name or password is
    // not taken for a separator.
    CFileSpec::PercentDecodeURL(user);
    CFileSpec::PercentDecodeURL(password);
    CFileSpec::PercentDecodeURL(host);
    CFileSpec::PercentDecodeURL(share);

    std::string remote = "\\\\" + host;
    if (!share.empty())
        remote += "\\" + share;
    // A slash in the share path separates folders, as everywhere in paths.
    for (char& c : remote) {
        if (c == '/')
            c = '\\';
    }
    const std::string volumeName = host + "\\" + share;
    // The kStdVolume constructor puts the two leading backslashes in front, so the volume is
    // looked up under the same path as remote.
    const CFileSpecImp volume(CBasicFileSpec::kStdVolume, DecodePathUTF8(volumeName), false);
    // A share that can already be reached is left alone. The path returned is the same whether or
    // not the connector succeeds.
    if (!volume.Exist())
        gShareConnector(remote, password, user);
    return volume.Path();
}

}  // namespace

ShareConnector SetShareConnector(ShareConnector connector)
{
    // The former connector is returned so that a caller can put it back later.
    const ShareConnector former = gShareConnector;
    gShareConnector = connector ? connector : &ConnectShare;
    return former;
}

// Constructors

CFileSpecImp::CFileSpecImp() = default;

CFileSpecImp::CFileSpecImp(const CFileSpecImp& other)
    : CBasicFileSpecImp(), CFileExceptionHandler(), mPath(other.mPath), mVolumesList(other.mVolumesList)
{
    // The copy is marked as changed whatever the state of the other object.
    mChanged = true;
}

CFileSpecImp::~CFileSpecImp() = default;

CFileSpecImp::CFileSpecImp(const ustring& path, bool makeUnique)
{
    mChanged = true;
    ustring whole = path;
    for (unsigned short& c : whole) {
        if (c == '/')
            c = kBackslash;
    }
    if (!makeUnique) {
        mPath = whole;
        SetupFromFile();
        return;
    }
    // "C:\docs\a.txt" splits into the container "C:\docs" and the name "a.txt", and only the name
    // is numbered. For "\a.txt" the container is the root "\" itself.
    const size_t last = whole.rfind(kBackslash);
    ustring containerPath, name;
    if (last == ustring::npos) {
        containerPath = ustring(1, kBackslash);
        name = whole;
    } else {
        containerPath = last == 0 ? ustring(1, kBackslash) : whole.substr(0, last);
        name = whole.substr(last + 1);
    }
    const CFileSpecImp container(containerPath, false);
    MakeFileSpecInContainer(&container, name, true);
}

CFileSpecImp::CFileSpecImp(const CFileSpecImp* container, const ustring& name, bool makeUnique)
{
    mChanged = true;
    MakeFileSpecInContainer(container, name, makeUnique);
}

CFileSpecImp::CFileSpecImp(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique)
{
    mChanged = true;
    ustring base;
    // Most cases only choose a base folder, and the name is joined to it at the end. The volume
    // and server cases take a whole path from name, return early and ignore makeUnique.
    switch (static_cast<int>(container)) {
    case CBasicFileSpec::kStdTemporary:
    case CBasicFileSpec::kStdSharedTemporary:
        base = TemporaryFolder();
        break;
    case CBasicFileSpec::kStdHome:
        base = SpecialFolder(CSIDL_PERSONAL);
        break;
    case CBasicFileSpec::kStdLogs:
    case CBasicFileSpec::kStdApplicationSupport:
    case CBasicFileSpec::kStdLibrary:
    case CBasicFileSpec::kStdPreferences:
    case CBasicFileSpec::kStdLocalLibrary:
        base = SpecialFolder(CSIDL_APPDATA);
        break;
    case CBasicFileSpec::kStdSharedApplicationSupport:
        base = SpecialFolder(CSIDL_COMMON_APPDATA);
        break;
    case CBasicFileSpec::kStdBootVolume: {
        base = SpecialFolder(CSIDL_SYSTEM);
        // From a system folder such as "C:\Windows\system32", GetVolume leaves "C:\". When the
        // lookup failed, base stays "\".
        if (base.size() > 1) {
            const CFileSpecImp system(base, false);
            CFileSpecImp volume;
            system.GetVolume(&volume);
            base = volume.mPath;
        }
        break;
    }
    case CBasicFileSpec::kStdVolume: {
        ustring path = name;
        // The name may come as "srv\docs" or "\\srv\docs"; both give the same path.
        if (path.size() < 2 || path[0] != kBackslash || path[1] != kBackslash)
            path = Text("\\\\") + path;
        const CFileSpecImp volume(path, false);
        TakeOver(volume);
        mChanged = true;
        return;
    }
    case CBasicFileSpec::kStdServerURL:
        mPath = ServerVolumePath(name);
        mVolumesList = false;
        mChanged = true;
        SetupFromFile();
        return;
    case CBasicFileSpec::kStdVolumesList:
        mVolumesList = true;
        break;
    default:
        break;
    }
    // A base that is still empty becomes the current folder here. With an empty name and no
    // makeUnique the result is the folder itself, since SetupFromFile drops the backslash that
    // joining adds.
    const CFileSpecImp folder(base, false);
    MakeFileSpecInContainer(&folder, name, makeUnique);
}

// Paths

void GetExtendedLengthPath(ustring& path)
{
    // "C:\a" becomes "\\?\C:\a", and "\\srv\docs\a" becomes "\\?\UNC\srv\docs\a". Call this once
    // per path: a second call would take the prefix for a server name and add another.
    if (path.size() >= 2 && path[0] == kBackslash && path[1] == kBackslash)
        path.replace(0, 2, Text("\\\\?\\UNC\\"));
    else
        path.insert(0, Text("\\\\?\\"));
}

std::wstring ExtendedPath(const CFileSpecImp& spec)
{
    // Works on a copy, so mPath keeps the plain form that is compared, split and shown. The prefix
    // also turns off Windows' own clean-up of paths, which is why slashes and relative parts are
    // dealt with in SetupFromFile.
    ustring path = spec.Path();
    GetExtendedLengthPath(path);
    return ToWide(path);
}

void CFileSpecImp::SetupFromFile()
{
    for (unsigned short& c : mPath) {
        if (c == '/')
            c = kBackslash;
    }
    // An empty path stands for the current folder.
    if (mPath.empty()) {
        mPath = CurrentFolder();
        return;
    }
    if (!IsWholePath(mPath)) {
        mPath = FullPathName(mPath);
        if (mPath.size() > 1 && mPath.back() == kBackslash && !IsRootPath(mPath))
            mPath.pop_back();
        return;
    }
    // IsWholePath has ruled out an empty path, so back() is valid. Dropping the last backslash
    // makes "C:\docs\" equal to "C:\docs" and lets GetContainer find the last name; "C:\" and "\"
    // need theirs and keep it.
    if (mPath.back() == kBackslash && !IsRootPath(mPath))
        mPath.pop_back();
}

void CFileSpecImp::ValidateFileName(const CFileSpecImp* container, ustring& name, short reserve)
{
    // These two names would mean the container itself or its parent instead of an item in it.
    if (name == Text("."))
        name = Text("_");
    else if (name == Text(".."))
        name = Text("__");
    // Characters Windows forbids in names become "_", so "a/b:c" turns into "a_b_c". Because
    // separators are among them, a name cannot reach into another folder.
    for (unsigned short& c : name) {
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            c = '_';
            break;
        default:
            break;
        }
    }
    const size_t base = container ? container->mPath.size() : 0;
    // The 1 is the backslash between container and name, and reserve keeps room for a number added
    // later. In a container of 200 characters a name of 59 gives 260 and passes, one of 60 throws.
    if (base + 1 + name.size() + static_cast<size_t>(reserve > 0 ? reserve : 0) > kMaxPath)
        ThrowFileError(-1, kFileWhenCreate);
}

void CFileSpecImp::MakeFileSpecInContainer(const CFileSpecImp* container, const ustring& name, bool makeUnique)
{
    ustring candidate = name;
    ValidateFileName(container, candidate, 0);
    // A copy, because join overwrites mPath and the container may be this very object.
    const ustring base = container ? container->mPath : ustring();
    auto join = [&](const ustring& item) {
        mPath = base;
        // A root container such as "C:\" already ends in a backslash, which must not be doubled.
        if (mPath.empty() || mPath.back() != kBackslash)
            mPath += kBackslash;
        mPath += item;
    };
    join(candidate);
    if (makeUnique) {
        for (unsigned int n = 0;;) {
            join(candidate);
            if (GetFileAttributesW(ExtendedPath(*this).c_str()) == INVALID_FILE_ATTRIBUTES) {
                const DWORD error = GetLastError();
                // Only these two errors show that the name is free. Any other, such as denied
                // access, does not settle it, so the search stops with an exception.
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                    break;
                ThrowFileException(static_cast<int>(error), kFileWhenCreate);
            }
            // Numbers run from 1 to 65535. The longest has five digits, which fits in digits with
            // its final null.
            if (++n > 0xFFFF)
                ThrowFileException(ERROR_FILE_EXISTS, kFileWhenCreate);
            char digits[8];
            const int length = std::snprintf(digits, sizeof digits, "%u", n);
            // Starts again from the given name, so the numbers do not pile up: "a.1.txt" is
            // followed by "a.2.txt", not "a.1.2.txt".
            candidate = name;
            // The reserve is the digits and their dot: 3 for the number 12.
            ValidateFileName(container, candidate, static_cast<short>(length + 1));
            const ustring numbered = Text(".") + Text(digits);
            const size_t dot = candidate.rfind('.');
            if (dot == ustring::npos)
                candidate += numbered;
            else
                candidate.insert(dot, numbered);
        }
    }
    SetupFromFile();
}

bool CFileSpecImp::IsEqualTo(const CFileSpec& other) const
{
    const CFileSpecImp* imp = other.GetImp();
    if (!imp)
        return false;
    // The comparison below matches one unit with one unit, so paths of different lengths cannot be
    // equal.
    if (mPath.size() != imp->mPath.size())
        return false;
    if (mPath.empty())
        return true;
    const std::wstring a = ToWide(mPath), b = ToWide(imp->mPath);
    // Ignores case without regard to the user's language, so "C:\Docs" equals "c:\docs". Only the
    // text is compared: two different paths to the same file are not equal.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

void CFileSpecImp::GetDisplayFileName(ustring* out) const
{
    // Only a drive root such as "C:\" has three characters with the last backslash at index 2.
    if (mPath.size() == 3 && mPath.rfind(kBackslash) == 2) {
        wchar_t label[MAX_PATH + 1] = {};
        wchar_t system[MAX_PATH + 1] = {};
        BOOL ok;
        {
            ErrorModeBracket bracket;
            ok = GetVolumeInformationW(ExtendedPath(*this).c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                                       system, MAX_PATH + 1);
        }
        const ustring drive = mPath.substr(0, 2);
        // A drive labelled Data shows as "Data (C:)". Without a label, or with no medium in the
        // drive, only "C:" is shown.
        if (ok && label[0]) {
            *out = FromWide(label, wcslen(label)) + Text(" (") + drive + Text(")");
        } else {
            *out = drive;
        }
        return;
    }
    GetFileName(out);
}

bool CFileSpecImp::GetContainer(CFileSpecImp* out) const
{
    if (IsRootPath(mPath))
        return false;
    const size_t first = mPath.find(kBackslash);
    const size_t last = mPath.rfind(kBackslash);
    // With a single backslash it belongs to the root and is kept: "C:\a" gives "C:\", while
    // "C:\docs\a" gives "C:\docs". For a root, out is left untouched.
    out->mPath = first == last ? mPath.substr(0, last + 1) : mPath.substr(0, last);
    return true;
}

void CFileSpecImp::GetVolume(CFileSpecImp* out) const
{
    ustring volume;
    if (mPath.size() >= 3 && mPath[1] == ':' && mPath[2] == kBackslash) {
        // The backslash is kept, because "C:" alone would be resolved to the current folder of
        // that drive.
        volume = mPath.substr(0, 3);
    } else if (mPath.size() >= 2 && mPath[0] == kBackslash && mPath[1] == kBackslash) {
        volume = mPath.substr(0, mPath.find(kBackslash, 2));
    }
    out->mPath = volume;
    out->SetupFromFile();
}

bool CFileSpecImp::Exist() const
{
    if (mPath.empty())
        return false;
    // A root counts as existing without asking the system, so a drive without a medium does too.
    if (IsRootPath(mPath))
        return true;
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ReadAttributes(*this, data);
}

long long CFileSpecImp::GetFileSize() const
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!ReadAttributes(*this, data))
        ThrowFileException(-1, kFileWhenStatus);
    return static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

long long CFileSpecImp::GetAvailableDiskSpace() const
{
    // The drive root, or the share root of a network path.
    ustring root;
    if (mPath.size() >= 2 && mPath[1] == ':') {
        root = mPath.substr(0, 2) + kBackslash;
    } else if (mPath.size() >= 2 && mPath[0] == kBackslash && mPath[1] == kBackslash) {
        const size_t server = mPath.find(kBackslash, 2);
        // In "\\srv\docs\a" the backslashes after server and share are at 5 and 10, so the root is
        // "\\srv\docs\". When nothing follows the share, the position is npos and the whole path
        // is taken.
        const size_t share = server == ustring::npos ? ustring::npos : mPath.find(kBackslash, server + 1);
        root = mPath.substr(0, share) + kBackslash;
    }
    ULARGE_INTEGER available = {};
    const std::wstring wide = ToWide(root);
    // A null root asks about the volume of the current folder. The first figure returned is what
    // the calling user may use, which a quota can make smaller than the free space.
    if (!GetDiskFreeSpaceExW(root.empty() ? nullptr : wide.c_str(), &available, nullptr, nullptr))
        ThrowFileException(static_cast<int>(GetLastError()), kFileWhenDiskSpace);
    return static_cast<long long>(available.QuadPart);
}

namespace {

// 0 modification, 1 access, 2 attribute modification, 3 creation.
long FileDate(const CFileSpecImp& spec, int kind)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!ReadAttributes(spec, data))
        spec.ThrowFileException(-1, kFileWhenStatus);
    switch (kind) {
    case 1:
        return SecondsOf(data.ftLastAccessTime);
    case 3:
        return SecondsOf(data.ftCreationTime);
    // Kind 2 lands here as well: the attribute data holds no separate time for attribute changes,
    // so the last write time stands in for it.
    default:
        return SecondsOf(data.ftLastWriteTime);
    }
}

}  // namespace

long CFileSpecImp::GetFileModifDateUTC() const { return FileDate(*this, 0); }

long CFileSpecImp::GetFileAccessDateUTC() const { return FileDate(*this, 1); }

long CFileSpecImp::GetFileAttributesModifDateUTC() const { return FileDate(*this, 2); }

long CFileSpecImp::GetFileCreationDateUTC() const { return FileDate(*this, 3); }

namespace {

// The attributes under the error-mode bracket; false with notReady for a
// drive without a medium; other failures throw.
bool GuardedAttributes(const CFileSpecImp& spec, DWORD& attributes)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    BOOL ok;
    DWORD error = 0;
    {
        ErrorModeBracket bracket;
        ok = ReadAttributes(spec, data);
        // Fetched while the bracket is still open, because its destructor calls SetErrorMode,
        // which could overwrite the code.
        if (!ok)
            error = GetLastError();
    }
    if (!ok) {
        if (error == ERROR_NOT_READY)
            return false;
        // A code of 0 would look like success, so it is replaced by ERROR_FILE_NOT_FOUND.
        spec.ThrowFileException(static_cast<int>(error ? error : ERROR_FILE_NOT_FOUND), kFileWhenStatus);
    }
    attributes = data.dwFileAttributes;
    return true;
}

}  // namespace

bool CFileSpecImp::IsFolder(bool) const
{
    DWORD attributes = 0;
    // A path that does not exist throws instead of giving false. For a drive without a medium both
    // this and IsRealFile return false.
    return GuardedAttributes(*this, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CFileSpecImp::IsRealFile(bool) const
{
    DWORD attributes = 0;
    return GuardedAttributes(*this, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool CFileSpecImp::IsVisible() const
{
    // Windows often marks drive roots as hidden, so their attributes are not asked.
    if (IsRootPath(mPath))
        return true;
    DWORD attributes = 0;
    if (!GuardedAttributes(*this, attributes))
        return true;
    return (attributes & FILE_ATTRIBUTE_HIDDEN) == 0;
}

// Shortcuts and links are treated as plain files, and ResolveAlias accordingly leaves the path as
// it is.
bool CFileSpecImp::IsAlias() const { return false; }

bool CFileSpecImp::IsDiskImage() const { return false; }

bool CFileSpecImp::HasOtherThanDFork() const { return false; }

void CFileSpecImp::ResolveAlias() {}

void CFileSpecImp::MountDiskImage() {}

void CFileSpecImp::GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const
{
    // All three are emptied, so a caller does not go on with values from an earlier call.
    mountPoint.clear();
    diskImagePath.clear();
    serverURL.clear();
}

// Streams

void CFileSpecImp::ReadFromStream(basic_binstream& stream) { stream >> mPath; }

void CFileSpecImp::ReadFromStream(basic_binstream& stream, const CFileSpec& base)
{
    ustring text;
    stream >> text;
    // A whole path was written as it stands; anything else lies below base.
    if (text.empty() || IsWholePath(text)) {
        // Stored as read, without SetupFromFile, so an empty path stays empty and does not become
        // the current folder.
        mPath = text;
        return;
    }
    ustring path = base.FullPath();
    // Below "C:\docs" the text "a\b.txt" gives "C:\docs\a\b.txt". A base that is a root already
    // has its backslash.
    if (!path.empty() && path.back() != kBackslash)
        path += kBackslash;
    mPath = path + text;
}
