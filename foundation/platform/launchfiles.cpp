/*
 * Passes small files between processes by name in the shared temporary folder, and gives them a
 * lock built on flock. Write fills a temporary file and renames it into place, so a reader finds
 * the old bytes or the new ones, not a part. Read, Take and RemoveIfHolding read through
 * OpenChecked, which judges the file it has opened before a byte is used. CLaunchLock stands apart
 * from these: it holds its lock through an open descriptor from Acquire to Release.
 */
#include "foundation/platform/launchfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/thread.h"

namespace {

constexpr mode_t kLaunchFileMode = 0600;
// Polling step of a lock wait with a time limit.
constexpr double kLockPollSeconds = 0.01;

// A name must be a single path component; a slash or ".." would lead out of the folder it is
// joined to.
void CheckName(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        ThrowFileError(EINVAL, kFileWhenOpen);
}

[[noreturn]] void ThrowRefused(int err)
{
    throw ContextualException(kClassFile, kFileWhatAccess, kFileWhenOpen, err);
}

// Closes the descriptor on every way out of a scope, exceptions included. Copying is off because
// two copies would close the same number twice.
class FdCloser {
public:
    explicit FdCloser(int fd) : mFd(fd) {}
    ~FdCloser()
    {
        if (mFd >= 0)
            close(mFd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int mFd;
};

void WriteAll(int fd, const std::string& bytes)
{
    // write may take fewer bytes than asked, so the loop goes on from what is done; an interrupted
    // call is repeated.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError(errno, kFileWhenWrite);
        }
        done += static_cast<size_t>(n);
    }
}

// Opens name for reading after the checks of the header; -1 when missing.
int OpenChecked(const std::string& path)
{
    // O_NOFOLLOW makes a link at the last component fail with ELOOP, and O_NONBLOCK keeps the open
    // of a FIFO from waiting for a writer. The checks below use fstat on the descriptor, so they
    // concern this very file even if the name is given to another meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ELOOP)
            ThrowRefused(ELOOP);
        ThrowFileError(errno, kFileWhenOpen);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved first, as close may change errno.
        const int err = errno;
        close(fd);
        ThrowFileError(err, kFileWhenStatus);
    }
    int refusal = 0;
    if (!S_ISREG(st.st_mode))
        refusal = EINVAL;
    else if (st.st_uid != getuid())
        refusal = EPERM;
    else if (st.st_size > kMaxLaunchFileSize)
        refusal = EFBIG;
    if (refusal != 0) {
        close(fd);
        ThrowRefused(refusal);
    }
    return fd;
}

bool ReadPath(const std::string& path, std::string* bytes)
{
    const int fd = OpenChecked(path);
    if (fd < 0)
        return false;
    FdCloser closer(fd);
    bytes->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError(errno, kFileWhenRead);
        }
        if (n == 0)
            break;
        bytes->append(buffer, static_cast<size_t>(n));
        // Checked again while reading, since the file can grow after fstat saw its size.
        if (bytes->size() > static_cast<size_t>(kMaxLaunchFileSize))
            ThrowRefused(EFBIG);
    }
    return true;
}

}  // namespace

namespace LaunchFiles {

std::string FolderPath()
{
    std::string path = CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit();
    // "/tmp//" becomes "/tmp", while a lone "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string PathOf(const std::string& name)
{
    CheckName(name);
    return FolderPath() + "/" + name;
}

void Write(const std::string& name, const std::string& tempName, const std::string& bytes)
{
    const std::string path = PathOf(name);
    const std::string tempPath = PathOf(tempName);
    // A leftover of an earlier write has to go, because O_EXCL below refuses an existing file.
    if (unlink(tempPath.c_str()) != 0 && errno != ENOENT)
        ThrowFileError(errno, kFileWhenDelete);
    const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLaunchFileMode);
    if (fd < 0)
        ThrowFileError(errno, kFileWhenCreate);
    try {
        // Lives inside the try, so the file is closed before it is unlinked or renamed.
        FdCloser closer(fd);
        WriteAll(fd, bytes);
    } catch (...) {
        unlink(tempPath.c_str());
        throw;
    }
    if (rename(tempPath.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(tempPath.c_str());
        ThrowFileError(err, kFileWhenRename);
    }
}

bool Read(const std::string& name, std::string* bytes)
{
    return ReadPath(PathOf(name), bytes);
}

bool Take(const std::string& name, std::string* bytes)
{
    const std::string path = PathOf(name);
    bool found = false;
    try {
        found = ReadPath(path, bytes);
    } catch (...) {
        // A file that is refused or cannot be read is removed as well, so the next Take does not
        // meet it again. The first error is the one reported.
        unlink(path.c_str());
        throw;
    }
    if (found && unlink(path.c_str()) != 0 && errno != ENOENT)
        ThrowFileError(errno, kFileWhenDelete);
    return found;
}

bool Exists(const std::string& name)
{
    // lstat looks at the entry itself, so a link counts even when its target is gone.
    struct stat st;
    return lstat(PathOf(name).c_str(), &st) == 0;
}

bool ModificationTime(const std::string& name, long long* seconds)
{
    struct stat st;
    if (lstat(PathOf(name).c_str(), &st) != 0)
        return false;
    *seconds = static_cast<long long>(st.st_mtime);
    return true;
}

void Remove(const std::string& name)
{
    if (unlink(PathOf(name).c_str()) != 0 && errno != ENOENT)
        ThrowFileError(errno, kFileWhenDelete);
}

// Moves the file aside before reading it, so that the comparison and the removal concern the same
// file whatever is written under the name meanwhile. Returns true only when the bytes matched.
bool RemoveIfHolding(const std::string& name, const std::string& asideName, const std::string& bytes)
{
    const std::string path = PathOf(name);
    const std::string aside = PathOf(asideName);
    // More than tidying: if a run ended between link and unlink below, both names are the same
    // file, and rename would then succeed without doing anything.
    if (unlink(aside.c_str()) != 0 && errno != ENOENT)
        ThrowFileError(errno, kFileWhenDelete);
    if (rename(path.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT)
            return false;
        ThrowFileError(errno, kFileWhenRename);
    }
    std::string held;
    bool holds = false;
    try {
        holds = ReadPath(aside, &held) && held == bytes;
    } catch (...) {
        // A file that cannot be read counts as not matching and is put back like any other.
        holds = false;
    }
    // link never replaces a file written under the name since: when one
    // was, the one moved aside is older and goes. Where the folder takes no
    // hard links, it goes back by name unless one was written meanwhile.
    if (!holds && link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        struct stat since {};
        if (lstat(path.c_str(), &since) != 0 && errno == ENOENT && rename(aside.c_str(), path.c_str()) == 0)
            return false;
    }
    // After a match this deletes the file; after a successful link it only takes away the second
    // name.
    unlink(aside.c_str());
    return holds;
}

}  // namespace LaunchFiles

CLaunchLock::CLaunchLock(std::string lockName, std::string folderPath)
    : mLockName(std::move(lockName)), mFolderPath(std::move(folderPath))
{
}

std::string CLaunchLock::Path() const
{
    if (mFolderPath.empty())
        return LaunchFiles::PathOf(mLockName);
    CheckName(mLockName);
    return mFolderPath.back() == '/' ? mFolderPath + mLockName : mFolderPath + "/" + mLockName;
}

CLaunchLock::~CLaunchLock() { Release(); }

bool CLaunchLock::Acquire(double timeoutSeconds)
{
    if (mFd >= 0)
        return true;
    const std::string path = Path();
    // Created when missing and left in place by Release: were it unlinked, a waiter could lock the
    // old file while a newcomer locks a new one of the same name.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLaunchFileMode);
    if (fd < 0)
        ThrowFileError(errno, kFileWhenOpen);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        if (flock(fd, timeoutSeconds < 0 ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
            mFd = fd;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            const int err = errno;
            close(fd);
            ThrowFileError(err, kFileWhenOpen);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return false;
        }
        CThread::Sleep(kLockPollSeconds);
    }
}

void CLaunchLock::Release()
{
    if (mFd < 0)
        return;
    // Unlocked explicitly because the lock belongs to the open file, which a forked child shares;
    // close alone would leave it held while the child's copy is open.
    flock(mFd, LOCK_UN);
    close(mFd);
    // Makes a further Release, such as the destructor's, do nothing.
    mFd = -1;
}
