/*
 * Turns paths into answers about files, folders and volumes through POSIX calls. The path is kept
 * as 16-bit units in mPath and encoded to UTF-8 bytes when a system call needs it. A constructor
 * either takes a path whole or goes through MakeFileSpecInContainer, which has ValidateFileName
 * repair the name and can number it until it is free. Sizes, dates and file kinds come from a stat
 * and an lstat result cached per object, so code that gives an object a new path must call
 * SetupFromFile to drop the results of the old one.
 */
#include "foundation/platform/posix/filespecimp.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/posix/mountinfo.h"
#include "foundation/text/utf16string.h"

namespace {

// Used by ValidateFileName when pathconf reports no limit for the folder, or when there is no
// folder to ask.
constexpr long kDefaultNameMax = 255;
// Link targets and joined paths longer than this are left alone.
constexpr size_t kMaxLinkTarget = PATH_MAX;
// How many links one chain may take before it counts as a cycle.
constexpr int kMaxLinkChain = 40;
// Numbered names tried before a unique name is given up.
constexpr int kMaxUniqueTries = 1000000;
constexpr mode_t kPrivateFolderMode = 0700;

const unsigned short kSlash = '/';
const unsigned short kDot = '.';

ustring U(const char* text) { return DecodePathUTF8(text); }

// Takes null, so a getenv result can be passed straight in; an unset, empty or relative value
// gives false.
bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

// Creates path and its missing parents with mode; failures are left for the
// callers that write there to report.
void MakeFolders(const std::string& path, mode_t mode)
{
    // Starts at 1 so that the leading slash is not taken as an empty first folder: "/a/b" makes
    // "/a", then "/a/b". An empty path makes nothing.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string prefix = path.substr(0, pos);
            // EEXIST is the normal case for the upper folders, which keep the mode they have.
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
                return;
        }
    }
}

// A relative or empty variable counts as unset. The fallback must begin with a slash because it is
// appended to the home folder as it stands. Asking for the folder also creates it.
std::string XdgFolder(const char* variable, const char* fallback)
{
    const char* value = getenv(variable);
    std::string folder = IsAbsolute(value) ? std::string(value) : HomeFolder() + fallback;
    MakeFolders(folder, kPrivateFolderMode);
    return folder;
}

std::string TemporaryFolder()
{
    const char* value = getenv("TMPDIR");
    if (IsAbsolute(value)) {
        std::string folder(value);
        // Drops trailing slashes but keeps a lone "/": "/var/tmp//" becomes "/var/tmp".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    }
    return "/tmp";
}

// Why a runtime folder may not be used: ELOOP (a link), ENOTDIR, EPERM
// (another user's); 0 when it is this user's own folder. Fails like lstat.
int RuntimeFolderRefusal(const std::string& folder)
{
    struct stat st;
    // lstat, not stat, so that a link is seen as a link and not as the folder it leads to.
    if (lstat(folder.c_str(), &st) != 0)
        ThrowFileError(errno, kFileWhenStatus);
    // The link test comes first because a link is no directory either and would otherwise be
    // reported as ENOTDIR.
    return S_ISLNK(st.st_mode) ? ELOOP : !S_ISDIR(st.st_mode) ? ENOTDIR : st.st_uid != getuid() ? EPERM : 0;
}

// The folder as the runtime folder: refused unless it is this user's own,
// closed to others when it was left open.
std::string PrivateRuntimeFolder(const std::string& folder)
{
    const int refused = RuntimeFolderRefusal(folder);
    if (refused != 0)
        throw ContextualException(kClassFile, kFileWhatNotPrivate, kFileWhenStatus, refused);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        ThrowFileError(errno, kFileWhenStatus);
    // The mask takes in the set-id and sticky bits too, so 02700 is reset to 0700 just as 0755 is.
    if ((st.st_mode & 07777) != kPrivateFolderMode && chmod(folder.c_str(), kPrivateFolderMode) != 0)
        ThrowFileError(errno, kFileWhenStatus);
    return folder;
}

}  // namespace

// The user's own runtime folder, in the state folder where no other user
// can make it first: "wimbrel-runtime-<host>" (a home shared by several
// machines keeps one for each).
std::string OwnRuntimeFolderPath()
{
    // Only works out the path; RuntimeFolder does the creating.
    const char* state = getenv("XDG_STATE_HOME");
    // The zeroed buffer and the size less one keep the host name terminated even when gethostname
    // fills all the room it is given.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "localhost");
    std::string name = std::string("wimbrel-runtime-") + host;
    // A slash in the host name would split the name into two path components.
    for (char& c : name)
        if (c == '/')
            c = '_';
    return (IsAbsolute(state) ? std::string(state) : HomeFolder() + "/.local/state") + "/" + name;
}

namespace {

// The private runtime folder: the shared name ($XDG_RUNTIME_DIR/wimbrel,
// else /tmp/wimbrel-<uid>), created 0700, while it is this user's. When
// another user holds that name, or it is a link or no folder, it is left
// alone (as when it cannot be made) and the user's own folder
// (OwnRuntimeFolderPath) is made and used;
// once that one exists it is used first, so that every program of the user
// finds the others' files there whatever becomes of the shared name. An own
// folder that is a link or another user's is refused.
std::string RuntimeFolder()
{
    const std::string own = OwnRuntimeFolderPath();
    struct stat st;
    // Once the own folder exists there is no falling back: if PrivateRuntimeFolder refuses it, the
    // exception goes to the caller and the shared name is not tried.
    if (lstat(own.c_str(), &st) == 0)
        return PrivateRuntimeFolder(own);
    const char* value = getenv("XDG_RUNTIME_DIR");
    const std::string shared = IsAbsolute(value) ? std::string(value) + "/wimbrel"
                                                 : "/tmp/wimbrel-" + std::to_string(getuid());
    // errno is read only after mkdir has failed, so an old value cannot count. EEXIST says just
    // that the name is taken, not by whom; the refusal test below settles that.
    const bool there = mkdir(shared.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST;
    // The order matters: RuntimeFolderRefusal throws when lstat fails, so it is asked only once
    // the name is known to exist.
    if (there && RuntimeFolderRefusal(shared) == 0)
        return PrivateRuntimeFolder(shared);
    MakeFolders(own.substr(0, own.rfind('/')), kPrivateFolderMode);
    // The last folder is made here and not by MakeFolders, which swallows failures. EEXIST is
    // accepted because another program of the user may have made it since the lstat above;
    // PrivateRuntimeFolder still checks what is there.
    if (mkdir(own.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
        ThrowFileError(errno, kFileWhenCreate);
    return PrivateRuntimeFolder(own);
}

// A server URL "scheme://[user@]host[:port]/share..." as the mount sources
// that would serve it ("//host/share..." and "host:/share...").
std::vector<std::string> MountSourcesForURL(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string rest = url.substr(scheme + 3);
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string share = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    // The user part goes before the port is looked for, because "user:word@host" has a colon of
    // its own that would cut the host off.
    const size_t at = host.rfind('@');
    if (at != std::string::npos)
        host = host.substr(at + 1);
    const size_t colon = host.find(':');
    if (colon != std::string::npos)
        host = host.substr(0, colon);
    std::string decodedShare = share;
    CFileSpec::PercentDecodeURL(decodedShare);
    return {"//" + host + decodedShare, host + ":" + decodedShare};
}

// Returns the first mount whose source equals one of the URL's two forms, or an empty string,
// which the caller takes as not mounted.
std::string ServerVolumeFolder(const std::string& url)
{
    const std::vector<std::string> sources = MountSourcesForURL(url);
    for (const MountEntry& m : ReadMountTable()) {
        for (const std::string& source : sources) {
            std::string s = m.source;
            while (s.size() > 1 && s.back() == '/')
                s.pop_back();
            // Both sides lose their trailing slashes before the comparison, so a URL without a
            // share, wanted as "nas:/", is compared as "nas:".
            std::string want = source;
            while (want.size() > 1 && want.back() == '/')
                want.pop_back();
            if (s == want)
                return m.mountPoint;
        }
    }
    return std::string();
}

// Compares the name with the last component of each mount point: "disk" finds "/media/disk". The
// root is left out, since its last component is empty and an empty name would match it. The first
// match in the table wins.
std::string NamedVolumeFolder(const std::string& name)
{
    for (const MountEntry& m : ReadMountTable()) {
        const size_t slash = m.mountPoint.rfind('/');
        if (slash != std::string::npos && m.mountPoint.size() > 1 && m.mountPoint.substr(slash + 1) == name)
            return m.mountPoint;
    }
    return std::string();
}

long FileTime(time_t t)
{
    return static_cast<long>(CDateTimeServices::GetDateTimeServices()->ConvertTimeFromPlatform(static_cast<unsigned long>(t)));
}

size_t LastSlash(const ustring& path) { return path.rfind(kSlash); }

std::string Digits(int n)
{
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return text;
}

// Length in units of the longest prefix of name[begin, end) whose encoding
// fits in budget bytes, never splitting a character.
size_t FittingUnits(const ustring& name, size_t begin, size_t end, long budget)
{
    size_t units = 0;
    long bytes = 0;
    while (begin + units < end) {
        // A high surrogate followed by a low one is measured and taken as one step of two units; a
        // surrogate on its own is a step of one.
        size_t step = 1;
        const unsigned short u = name[begin + units];
        if (u >= 0xD800 && u <= 0xDBFF && begin + units + 1 < end && name[begin + units + 1] >= 0xDC00 &&
            name[begin + units + 1] <= 0xDFFF)
            step = 2;
        const long size = static_cast<long>(EncodedPathLength(name, begin + units, begin + units + step));
        // Stops at the first character that does not fit, even if a shorter one follows. With a
        // budget of 5 and characters of 3 bytes, the second would reach 6, so one unit is
        // returned.
        if (bytes + size > budget)
            break;
        bytes += size;
        units += step;
    }
    return units;
}

// Resolves a chain of symbolic links at path, in place.
void ResolveLinkChain(ustring& path)
{
    for (int links = 0; links < kMaxLinkChain; ++links) {
        const std::string link = EncodePathUTF8(path);
        std::vector<char> buffer(kMaxLinkTarget + 1);
        // One byte more than the limit is asked for, because readlink cuts a long target without
        // an error; a result above the limit shows that it was too long.
        const ssize_t length = readlink(link.c_str(), buffer.data(), kMaxLinkTarget + 1);
        // This is also the normal end of the chain: readlink fails on anything that is not a link,
        // and path stays at the last name reached.
        if (length <= 0 || static_cast<size_t>(length) > kMaxLinkTarget)
            return;
        std::string target(buffer.data(), static_cast<size_t>(length));
        // A relative target counts from the folder that holds the link: "/a/b" pointing to "../c"
        // becomes "/a/../c", with the dots kept.
        if (target[0] != '/') {
            const size_t slash = link.rfind('/');
            target = (slash == std::string::npos ? std::string() : link.substr(0, slash + 1)) + target;
            if (target.size() > kMaxLinkTarget)
                return;
        }
        const ustring next = DecodePathUTF8(target);
        // A link to itself stops here at once; longer cycles run until kMaxLinkChain ends them.
        if (next == path)
            return;
        path = next;
    }
}

}  // namespace

// Tries $HOME, then the user database, then "/", so the result is always an absolute path.
std::string HomeFolder()
{
    const char* home = getenv("HOME");
    if (IsAbsolute(home))
        return home;
    // The strings that pw points to live in this buffer, so pw_dir must be copied, as the return
    // does, before the buffer goes.
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && IsAbsolute(found->pw_dir))
        return found->pw_dir;
    return "/";
}

// Not just a lookup: the XDG folders and the runtime folder are created on the way, and the
// runtime folder can throw. The other cases only name a folder, which need not exist.
std::string StandardContainerFolder(CBasicFileSpec::StdContainerEnum container)
{
    switch (container) {
    case CBasicFileSpec::kStdTemporary:
        return TemporaryFolder();
    case CBasicFileSpec::kStdLogs:
        return XdgFolder("XDG_STATE_HOME", "/.local/state");
    case CBasicFileSpec::kStdApplicationSupport:
    case CBasicFileSpec::kStdLibrary:
        return XdgFolder("XDG_DATA_HOME", "/.local/share");
    case CBasicFileSpec::kStdPreferences:
        return XdgFolder("XDG_CONFIG_HOME", "/.config");
    case CBasicFileSpec::kStdBootVolume:
    case CBasicFileSpec::kStdVolumesList:
        return "/";
    case CBasicFileSpec::kStdVolume:
        return "/Volumes";
    case CBasicFileSpec::kStdLocalLibrary:
    case CBasicFileSpec::kStdSharedApplicationSupport:
        return "/var/lib";
    case CBasicFileSpec::kStdSharedTemporary:
        return RuntimeFolder();
    case CBasicFileSpec::kStdHome:
    case CBasicFileSpec::kStdServerURL:
    default:
        return HomeFolder();
    }
}

// The status caches; an item that has not asked yet has none.
struct CFileSpecImp::Status {
    // Creates the cache on the first question, which lets the const getters fill it.
    static Status& Of(std::unique_ptr<Status>& status)
    {
        if (!status)
            status = std::make_unique<Status>();
        return *status;
    }

    // A second question of the same kind reads the file again.
    void RefreshFor(bool& askedBefore)
    {
        // The flags stay set after a refresh. Size then modification date share one stat; asking
        // the size again reads the file anew, and so does asking the date again after that.
        if (askedBefore) {
            statValid = false;
            linkStatValid = false;
        }
        askedBefore = true;
    }

    // Returns the cached result for the link or for its target, reading it when needed. The valid
    // flag is set only after success, so a failed call throws and the next one tries again.
    const struct stat& Get(const CFileSpecImp& spec, bool followLinks)
    {
        struct stat& cached = followLinks ? stat : linkStat;
        bool& valid = followLinks ? statValid : linkStatValid;
        if (!valid) {
            const std::string path = spec.Path8bit();
            // The member called stat hides the function of that name inside this struct, hence the
            // "::".
            const int result = followLinks ? ::stat(path.c_str(), &cached) : lstat(path.c_str(), &cached);
            if (result != 0)
                spec.ThrowFileException(errno, kFileWhenStatus);
            valid = true;
        }
        return cached;
    }

    struct stat stat {};
    struct stat linkStat {};
    bool statValid = false;
    bool linkStatValid = false;
    bool askedSize = false;
    bool askedModif = false;
    bool askedAccess = false;
    bool askedAttrib = false;
};

const unsigned short CFileSpecImp::kSeparator = '/';

// CFileSpecImp

CFileSpecImp::CFileSpecImp() = default;

// The cached status is not copied; the copy reads the file when it is first asked.
CFileSpecImp::CFileSpecImp(const CFileSpecImp& other)
    : CBasicFileSpecImp(), CFileExceptionHandler(), mPath(other.mPath), mVolumesList(other.mVolumesList)
{
    mChanged = true;
    SetupFromFile();
}

CFileSpecImp::CFileSpecImp(const ustring& path, bool makeUnique)
{
    // A path taken whole is not passed through ValidateFileName.
    if (!makeUnique) {
        mPath = path;
        mChanged = true;
        SetupFromFile();
        return;
    }
    const size_t slash = LastSlash(path);
    CFileSpecImp container;
    ustring name;
    // A path with no slash, or only a leading one, is placed in the root: "b" and "/b" both give
    // container "/" and name "b".
    if (slash == ustring::npos || slash == 0) {
        container.mPath = U("/");
        name = slash == 0 ? path.substr(1) : path;
    } else {
        container.mPath = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    MakeFileSpecInContainer(&container, name, true);
}

CFileSpecImp::CFileSpecImp(const CFileSpecImp* container, const ustring& name, bool makeUnique)
{
    // A null container is replaced by an empty one, whose empty path makes the name land in the
    // root.
    CFileSpecImp empty;
    MakeFileSpecInContainer(container ? container : &empty, name, makeUnique);
}

CFileSpecImp::CFileSpecImp(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique)
{
    CFileSpecImp folder;
    ustring fileName = name;
    switch (container) {
    case CBasicFileSpec::kStdVolume: {
        // A mounted volume of this name becomes the path itself, and makeUnique is not applied
        // because the volume is meant to exist. Otherwise the name is put below the standard
        // volume folder.
        const std::string mounted = NamedVolumeFolder(EncodePathUTF8(name));
        if (!mounted.empty()) {
            mPath = DecodePathUTF8(mounted);
            mChanged = true;
            SetupFromFile();
            return;
        } else {
            folder.mPath = U(StandardContainerFolder(container).c_str());
        }
        break;
    }
    case CBasicFileSpec::kStdServerURL: {
        // Here name holds the URL and not a file name, so it is cleared once used. makeUnique has
        // to be off as well: the folder exists, and numbering would turn the result into a new
        // name inside it.
        const std::string mounted = ServerVolumeFolder(EncodePathUTF8(name));
        folder.mPath = DecodePathUTF8(mounted.empty() ? HomeFolder() : mounted);
        fileName.clear();
        makeUnique = false;
        break;
    }
    default:
        folder.mPath = DecodePathUTF8(StandardContainerFolder(container));
        break;
    }
    MakeFileSpecInContainer(&folder, fileName, makeUnique);
    mVolumesList = container == CBasicFileSpec::kStdVolumesList;
}

CFileSpecImp::~CFileSpecImp() = default;

void CFileSpecImp::SetupFromFile()
{
    mStatus.reset();
}

// Compares the path text only: links are not resolved, and "/a" differs from "/a/".
bool CFileSpecImp::IsEqualTo(const CFileSpec& other) const
{
    const CFileSpecImp* imp = other.GetImp();
    return imp ? imp->mPath == mPath : other.FullPath() == mPath;
}

void CFileSpecImp::GetDisplayFileName(ustring* out) const { GetFileName(out); }

// "/a/b" gives "/a" and "/a" gives "/". The root and a path without a slash have no container: out
// is emptied and the result is false.
bool CFileSpecImp::GetContainer(CFileSpecImp* out) const
{
    const size_t slash = LastSlash(mPath);
    if (mPath == U("/") || slash == ustring::npos) {
        out->mPath.clear();
        out->mVolumesList = false;
        out->SetupFromFile();
        return false;
    }
    out->mPath = slash == 0 ? U("/") : mPath.substr(0, slash);
    out->mVolumesList = false;
    out->mChanged = true;
    out->SetupFromFile();
    return true;
}

void CFileSpecImp::GetVolume(CFileSpecImp* out) const
{
    out->mPath = DecodePathUTF8(MountPointOf(Path8bit(), ReadMountTable()));
    out->mVolumesList = false;
    out->mChanged = true;
    out->SetupFromFile();
}

// access follows links, so a link whose target is gone does not exist here, although
// MakeFileSpecInContainer treats its name as taken.
bool CFileSpecImp::Exist() const { return access(Path8bit().c_str(), F_OK) == 0; }

long long CFileSpecImp::GetFileSize() const
{
    Status& status = Status::Of(mStatus);
    status.RefreshFor(status.askedSize);
    return static_cast<long long>(status.Get(*this, true).st_size);
}

long long CFileSpecImp::GetAvailableDiskSpace() const
{
    struct statvfs info;
    if (statvfs(Path8bit().c_str(), &info) != 0)
        ThrowFileException(errno, kFileWhenDiskSpace);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // before the product so that it does not overflow where the fields are 32 bits.
    return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
}

long CFileSpecImp::GetFileModifDateUTC() const
{
    Status& status = Status::Of(mStatus);
    status.RefreshFor(status.askedModif);
    return FileTime(status.Get(*this, true).st_mtime);
}

long CFileSpecImp::GetFileAccessDateUTC() const
{
    Status& status = Status::Of(mStatus);
    status.RefreshFor(status.askedAccess);
    return FileTime(status.Get(*this, true).st_atime);
}

// st_ctime is the time of the last change to the inode, which mode, owner and content changes all
// move; it is not a creation time.
long CFileSpecImp::GetFileAttributesModifDateUTC() const
{
    Status& status = Status::Of(mStatus);
    status.RefreshFor(status.askedAttrib);
    return FileTime(status.Get(*this, true).st_ctime);
}

// Gives the modification date, and shares its flag: asking for both dates in turn reads the file
// twice.
long CFileSpecImp::GetFileCreationDateUTC() const { return GetFileModifDateUTC(); }

// The kind tests do not call RefreshFor, so they may answer from an earlier stat until
// SetupFromFile or a repeated size or date question drops it. A missing file throws instead of
// giving false.
bool CFileSpecImp::IsFolder(bool followLinks) const
{
    return S_ISDIR(Status::Of(mStatus).Get(*this, followLinks).st_mode);
}

bool CFileSpecImp::IsRealFile(bool followLinks) const
{
    return S_ISREG(Status::Of(mStatus).Get(*this, followLinks).st_mode);
}

bool CFileSpecImp::IsAlias() const { return S_ISLNK(Status::Of(mStatus).Get(*this, false).st_mode); }

bool CFileSpecImp::IsDiskImage() const { return false; }

bool CFileSpecImp::IsVisible() const
{
    ustring name;
    GetFileName(&name);
    return name.empty() || name[0] != kDot;
}

bool CFileSpecImp::HasOtherThanDFork() const { return false; }

void CFileSpecImp::ResolveAlias()
{
    // Relative paths and the bare root are left unchanged.
    if (mPath.size() < 2 || mPath[0] != kSlash)
        return;
    ustring resolved;
    size_t start = 1;
    // Goes through the path component by component, adding each to the part already resolved. With
    // "/a/l" linking to "/b", "/a/l/f" goes through "/a" and "/b" to "/b/f".
    while (start <= mPath.size()) {
        size_t end = mPath.find(kSlash, start);
        if (end == ustring::npos)
            end = mPath.size();
        if (end > start) {
            // A link to "/" leaves resolved as the root, which is dropped here so that the next
            // component does not start with two slashes.
            ustring candidate = (resolved == U("/") ? ustring() : resolved) + kSlash + mPath.substr(start, end - start);
            ResolveLinkChain(candidate);
            resolved = candidate;
        }
        start = end + 1;
    }
    // Reached when the path consists of slashes alone.
    if (resolved.empty())
        resolved = U("/");
    Assign(resolved);
}

void CFileSpecImp::MountDiskImage() {}

// The mount point of the path's volume; no disk images and no server URLs
// here.
void CFileSpecImp::GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const
{
    diskImagePath.clear();
    serverURL.clear();
    const std::string path = Path8bit();
    mountPoint = path.empty() ? std::string() : MountPointOf(path, ReadMountTable());
}

void CFileSpecImp::ReadFromStream(basic_binstream& stream)
{
    ustring path;
    stream >> path;
    Assign(path);
}

void CFileSpecImp::ReadFromStream(basic_binstream& stream, const CFileSpec& base)
{
    ustring text;
    stream >> text;
    // A relative text is joined to the base: "sub/f" with base "/a" becomes "/a/sub/f". An
    // absolute text ignores the base, and an empty one stays empty instead of turning into the
    // base itself.
    if (!text.empty() && text[0] != kSlash) {
        ustring path = base.FullPath();
        if (!path.empty() && path.back() != kSlash)
            path += kSlash;
        text = path + text;
    }
    Assign(text);
}

void CFileSpecImp::ValidateFileName(const CFileSpecImp* container, ustring& name, short reserve)
{
    // These two names would mean the folder itself and its parent, not a file in it.
    if (name == U("."))
        name = U("_");
    else if (name == U(".."))
        name = U("__");
    for (unsigned short& u : name) {
        // A slash would split the name into components, and a zero would end the path early in the
        // system calls.
        if (u == kSlash || u == 0)
            u = '_';
    }

    // Every file system takes names of _POSIX_NAME_MAX bytes: the folder's
    // own limit is asked (a statfs) only for a longer name.
    const long length = static_cast<long>(EncodedPathLength(name, 0, name.size()));
    if (length + reserve <= _POSIX_NAME_MAX)
        return;
    long limit = -1;
    if (container && !container->mPath.empty()) {
        errno = 0;
        // pathconf returns -1 both for an error and for no limit; either way the default is used
        // below.
        limit = pathconf(container->Path8bit().c_str(), _PC_NAME_MAX);
    }
    if (limit <= 0)
        limit = kDefaultNameMax;
    const long budget = limit - reserve;
    // When the reserve alone uses up the limit, no cut can help and the name is kept as it is.
    if (budget <= 0)
        return;
    if (length <= budget)
        return;

    // Shortens the stem and keeps the extension. With a limit of 255, a reserve of 2 and 300 bytes
    // ending in ".txt", the budget is 253 and the excess 47; the stem of 296 bytes is cut to 249,
    // and with the 4 of the extension that makes 253.
    const long excess = length - budget;
    const size_t dot = name.rfind(kDot);
    // A leading dot does not start an extension; such a name is cut at its end like one without a
    // dot.
    if (dot != ustring::npos && dot > 0) {
        const long stemBytes = static_cast<long>(EncodedPathLength(name, 0, dot));
        const long extBytes = length - stemBytes;
        // If the stem is too short to take the whole cut, the extension cannot be kept and the
        // name is cut as a whole below.
        if (stemBytes > excess) {
            const size_t keep = FittingUnits(name, 0, dot, budget - extBytes);
            name = name.substr(0, keep) + name.substr(dot);
            return;
        }
    }
    name = name.substr(0, FittingUnits(name, 0, name.size(), budget));
}

// The container must not be null here. With makeUnique a taken "a.txt" becomes "a.1.txt", then
// "a.2.txt"; a name without a dot gets the number at its end. Nothing is created, so the name is
// only known to be free at the moment of the check.
void CFileSpecImp::MakeFileSpecInContainer(const CFileSpecImp* container, const ustring& name, bool makeUnique)
{
    ustring validName = name;
    ValidateFileName(container, validName, 0);
    ustring prefix = container->mPath;
    if (prefix.empty() || prefix.back() != kSlash)
        prefix += kSlash;

    if (!makeUnique) {
        mPath = prefix + validName;
    } else {
        ustring current = validName;
        for (int n = 1;; ++n) {
            const ustring candidate = prefix + current;
            struct stat st;
            // lstat makes a dangling link count as a taken name.
            if (lstat(EncodePathUTF8(candidate).c_str(), &st) != 0) {
                // Only ENOENT proves the name free. Other errors, such as a folder that may not be
                // searched, throw instead of passing for a free name.
                if (errno != ENOENT)
                    ThrowFileException(errno, kFileWhenStatus);
                mPath = candidate;
                break;
            }
            if (n > kMaxUniqueTries)
                ThrowFileException(EEXIST, kFileWhenStatus);
            std::string suffix = ".";
            suffix += Digits(n);
            const ustring number = U(suffix.c_str());
            // Starts from the given name each time, so numbers do not pile up as in "a.1.2.txt".
            current = name;
            // Reserves room for the number before it is inserted, so the finished name still fits.
            // The number is plain ASCII, so its units equal its bytes.
            ValidateFileName(container, current, static_cast<short>(number.size()));
            const size_t dot = current.rfind(kDot);
            if (dot == ustring::npos)
                current += number;
            else
                current.insert(dot, number);
        }
    }
    mChanged = true;
    SetupFromFile();
}
