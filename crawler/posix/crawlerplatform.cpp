#include "crawler/crawlerplatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/log/logfile.h"
#include "foundation/platform/filespec.h"

int FileReadError(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int error = 0;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        error = errno;
    } else if (S_ISREG(status.st_mode)) {
        char byte;
        if (read(fd, &byte, 1) < 0)
            error = errno;
    } else if (!S_ISDIR(status.st_mode)) {
        // A file put in place of the one the walk met.
        error = kNotFileOrFolder;
    }
    close(fd);
    return error;
}

std::string ReadErrorText(int error)
{
    if (error == kNotFileOrFolder)
        return "neither a file nor a folder, a pipe or a device";
    if (error == ELOOP)
        return "a symbolic link now stands in its place";
    if (error == ESTALE)
        return "another file took its place while it was read";
    return std::strerror(error);
}

namespace {

// The ReadItem of the extraction under way on this thread: its readers run
// on the thread that began it.
struct HeldItem {
    std::string path;
    std::string realPath;  // where a followed link led
    bool followLink = true;
    int fd = -1;  // the file found, or -1
    dev_t device = 0;
    ino_t inode = 0;
    int folder = -1;  // the folder that held it, or -1
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    int readFailure = 0;  // the first read of it that failed
    bool handedOver = false;  // to a reader that reads it by itself
};

// The folder holding path, as path names it now; false when it cannot be
// looked at.
std::string FolderPath(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderOf(const std::string& path, dev_t& device, ino_t& inode)
{
    struct stat status;
    if (stat(FolderPath(path).c_str(), &status) != 0)
        return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

HeldItem& Held()
{
    static thread_local HeldItem held;
    return held;
}

// Whether a file opened at the item's path (status) is the file found at
// its start, or another saved in its place in the same folder (as editors
// save: the item's own text, old or new); not one reached through another
// folder put in the place of its folder.
bool FoundOrSavedInItsPlace(const HeldItem& held, const struct stat& status)
{
    if (status.st_dev == held.device && status.st_ino == held.inode)
        return true;
    dev_t device = 0;
    ino_t inode = 0;
    return S_ISREG(status.st_mode) && held.folderInode != 0 && FolderOf(held.path, device, inode) &&
           device == held.folderDevice && inode == held.folderInode;
}

// path opened without waiting: a regular file (and, with folders, a folder)
// only, blocking again once opened; -1 with errno set, EINVAL for anything
// else.
int OpenWithoutWaiting(int folder, const std::string& path, bool followLink, bool folders, struct stat& status)
{
    const int fd =
        openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode) && !(folders && S_ISDIR(status.st_mode)))
        error = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

ReadItem::ReadItem(const std::string& path, bool followLink)
{
    HeldItem& held = Held();
    held.path = path;
    held.realPath.clear();
    held.followLink = followLink;
    held.readFailure = 0;
    held.handedOver = false;
    struct stat status;
    held.fd = OpenWithoutWaiting(AT_FDCWD, path, followLink, true, status);
    if (held.fd < 0) {
        mError = errno == EINVAL ? kNotFileOrFolder : errno;
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        close(held.fd);
        held.fd = -1;
        return;
    }
    held.device = status.st_dev;
    held.inode = status.st_ino;
    held.folder = open(FolderPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    struct stat folder;
    if (held.folder >= 0 && fstat(held.folder, &folder) == 0) {
        held.folderDevice = folder.st_dev;
        held.folderInode = folder.st_ino;
    } else {
        held.folderInode = 0;
    }
    struct stat own;
    if (followLink && lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
        held.realPath = RealPath(path);
    char byte;
    if (pread(held.fd, &byte, 1, 0) < 0)
        mError = errno;
}

int ReadItem::Recheck() const
{
    if (mError)
        return mError;
    HeldItem& held = Held();
    if (held.fd < 0)
        return 0;  // a folder
    struct stat status;
    const int fd = OpenWithoutWaiting(AT_FDCWD, held.path, held.followLink, true, status);
    if (fd < 0)
        return errno == EINVAL ? kNotFileOrFolder : errno;
    close(fd);
    return FoundOrSavedInItsPlace(held, status) ? 0 : ESTALE;
}

int ReadItem::ReadFailure() const { return Held().readFailure; }

bool ReadItem::HandedOver() const { return Held().handedOver; }

std::string ItemReadPath(const std::string& path)
{
    const HeldItem& held = Held();
    if (held.path == path)
        return held.realPath.empty() ? path : held.realPath;
    // Not a crawled item (a preview): a link is read where it leads.
    struct stat own;
    if (lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode))
        return path;
    const std::string real = RealPath(path);
    return real.empty() ? path : real;
}

ReadItem::~ReadItem()
{
    HeldItem& held = Held();
    if (held.fd >= 0)
        close(held.fd);
    held.fd = -1;
    if (held.folder >= 0)
        close(held.folder);
    held.folder = -1;
    held.path.clear();
    held.realPath.clear();
    held.followLink = true;
    held.readFailure = 0;
    held.handedOver = false;
}

ItemFile::~ItemFile()
{
    if (mFd >= 0)
        close(mFd);
}

int ItemFile::Open(const std::string& path)
{
    if (mFd >= 0)
        close(mFd);
    mFd = -1;
    mLength = 0;
    HeldItem& held = Held();
    const bool item = !held.path.empty() && held.path == path;
    mItem = item;
    if (item && (held.fd < 0 || held.folder < 0))
        return ESTALE;
    // An item is opened in the folder that held it when it was found,
    // whatever its path leads to now.
    struct stat status;
    const int fd = item ? OpenWithoutWaiting(held.folder, path.substr(path.find_last_of('/') + 1), held.followLink,
                                             false, status)
                        : OpenWithoutWaiting(AT_FDCWD, path, true, false, status);
    if (fd < 0)
        return errno == EINVAL ? kNotFileOrFolder : errno;
    mFd = fd;
    mLength = static_cast<long long>(status.st_size);
    return 0;
}

long long ItemFile::ReadAt(long long offset, char* buffer, long long count)
{
    long long done = 0;
    while (mFd >= 0 && done < count) {
        const ssize_t got =
            pread(mFd, buffer + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            HeldItem& held = Held();
            if (mItem && held.readFailure == 0)
                held.readFailure = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return mFd >= 0 ? done : -1;
}

std::FILE* ItemFile::Release(const char* mode)
{
    if (mFd < 0)
        return nullptr;
    std::FILE* file = fdopen(mFd, mode);
    if (file) {
        mFd = -1;
        if (mItem)
            Held().handedOver = true;
    }
    return file;
}

int ItemFile::ReleaseDescriptor()
{
    const int fd = std::exchange(mFd, -1);
    if (fd >= 0 && mItem)
        Held().handedOver = true;
    return fd;
}

namespace {

// path with repeated and trailing slashes dropped (a lone "/" kept).
std::string WithSingleSlashes(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace

int PresenceError(const std::string& path) { return access(path.c_str(), F_OK) == 0 ? 0 : errno; }

std::string RealPath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out(real);
    free(real);
    return out;
}

bool LinkBelow(const std::string& top, const std::string& realTop, const std::string& path)
{
    const std::string folder = WithSingleSlashes(top);
    const std::string item = WithSingleSlashes(path);
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        // A top walked as a link (not resolved) is read while it leads where
        // it led then.
        if (!folder.empty() && item == folder && !realTop.empty())
            return RealPath(item) != realTop;
        return true;
    }
    const bool below = !folder.empty() && item.size() > folder.size() && item.compare(0, folder.size(), folder) == 0 &&
                       (folder.back() == '/' || item[folder.size()] == '/');
    if (!below || realTop.empty())
        return false;
    const std::string realItem = RealPath(item);
    if (realItem.empty())
        return false;
    const std::string rest = item.substr(folder.size() + (folder.back() == '/' ? 0 : 1));
    return realItem != (realTop.back() == '/' ? realTop : realTop + '/') + rest;
}

bool ReadFileStart(const std::string& path, unsigned char* bytes, size_t size, size_t* got)
{
    *got = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const ssize_t count = read(fd, bytes, size);
    close(fd);
    if (count < 0)
        return false;
    *got = static_cast<size_t>(count);
    return true;
}

bool ReadUserAttribute(const std::string& path, const std::string& name, size_t maxBytes, std::vector<char>& bytes)
{
    const ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 1 || static_cast<size_t>(size) > maxBytes)
        return false;
    bytes.resize(static_cast<size_t>(size));
    return getxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size()) == size;
}

std::string GuessSystemMimeType(const char* name, const unsigned char* bytes, size_t length)
{
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name, bytes, length, &uncertain);
    std::string result = type ? type : "";
    g_free(type);
    return result;
}

namespace {

// Temporary text files of the Word reader ("Thresher." and six characters).
constexpr char kWordTemporaryPrefix[] = "Thresher.";
constexpr size_t kWordTemporaryNameLength = sizeof kWordTemporaryPrefix - 1 + 6;

}  // namespace

void RemoveStaleWordTemporaryFiles(CLogFile& log)
{
    std::string folder;
    try {
        folder = CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit();
    } catch (...) {
        return;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != kWordTemporaryNameLength || name.rfind(kWordTemporaryPrefix, 0) != 0)
            continue;
        struct stat status;
        if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid())
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            log.TimedLog("Removed the stale temporary file %s/%s\n", folder.c_str(), name.c_str());
    }
    closedir(dir);
}

void LogMissingExtractors(CLogFile&) {}

std::string CurrentFolder()
{
    char* cwd = getcwd(nullptr, 0);
    const std::string folder = cwd ? cwd : "";
    free(cwd);
    return folder;
}

bool IsWholePath(const std::string& path) { return !path.empty() && path[0] == '/'; }
