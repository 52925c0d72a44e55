/*
 * Implements file operations on Linux descriptors: opening with a lock, reading and writing,
 * copying, renaming, attributes and waiting for changes. While mPositioned holds, the cursor is
 * kept in mPosition and data moves by pread and pwrite; the first ESPIPE makes TakeUnpositioned
 * switch to the descriptor's own cursor. Operations on names work through the path, and mSpec
 * follows the file once a rename has succeeded. WaitForModification watches the containing folder
 * and calls Open again when another file may have taken the name.
 */
#include "foundation/platform/posix/fileimp.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr long long kCopyBlockSize = 131072;
// Largest count handed to one read or write call.
constexpr long long kMaxTransfer = 1LL << 30;
// Linux lets ordinary programs set attributes of their own only in the "user." namespace.
constexpr char kUserAttributePrefix[] = "user.";
constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The events after which the name may lead to another file, or to none; IN_MODIFY alone leaves the
// open descriptor on the right one.
constexpr uint32_t kReplacedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
const char kOldSuffix[] = ".old";

std::string UserAttribute(const std::string& name) { return kUserAttributePrefix + name; }

int OpenFlags(CBasicFile::PrivilegesEnum privileges)
{
    switch (privileges) {
    case CBasicFile::kReadPrivileges:
        return O_RDONLY;
    case CBasicFile::kWritePrivileges:
        return O_WRONLY;
    default:
        return O_RDWR;
    }
}

// The suffix must be ASCII, as each char is widened to one UTF-16 unit.
ustring Suffixed(const ustring& name, const char* suffix)
{
    ustring out = name;
    for (const char* p = suffix; *p; ++p)
        out += static_cast<unsigned short>(*p);
    return out;
}

// Moves from to to; without replace an existing target makes it fail.
void RenamePath(const std::string& from, const std::string& to, bool replace)
{
    if (replace) {
        if (rename(from.c_str(), to.c_str()) != 0)
            ThrowFileError(errno, kFileWhenRename);
        return;
    }
    // The kernel checks and renames in one step, so no other process can create the target in
    // between.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    // EINVAL: the file system does not know the flag. ENOSYS: the kernel lacks the call. Any other
    // error is a real failure, an existing target included.
    if (errno != EINVAL && errno != ENOSYS)
        ThrowFileError(errno, kFileWhenRename);
    // The file system cannot refuse to replace: a hard link can.
    if (link(from.c_str(), to.c_str()) != 0)
        ThrowFileError(errno, kFileWhenRename);
    // link has failed if the target existed, which keeps the no-replace rule. Until this call the
    // file has both names.
    if (unlink(from.c_str()) != 0)
        ThrowFileError(errno, kFileWhenRename);
}

void SyncPath(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        ThrowFileError(errno, kFileWhenOpen);
    const int result = fsync(fd);
    // Saved first, because close may change errno.
    const int err = errno;
    close(fd);
    // fsync gives EINVAL for a file that cannot be synced; that counts as done.
    if (result != 0 && err != EINVAL)
        ThrowFileError(err, kFileWhenWrite);
}

// Makes a rename into `folder` durable. A folder its user may write but not
// read cannot be opened to be synced: the file system is synced through the
// renamed file instead.
void SyncFolderOf(const std::string& folder, const std::string& file)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool wholeFileSystem = false;
    // Only a refused permission takes this way; a missing folder is still reported.
    if (fd < 0 && errno == EACCES) {
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        wholeFileSystem = true;
    }
    if (fd < 0)
        ThrowFileError(errno, kFileWhenOpen);
    const int result = wholeFileSystem ? syncfs(fd) : fsync(fd);
    const int err = errno;
    close(fd);
    if (result != 0 && err != EINVAL)
        ThrowFileError(err, kFileWhenWrite);
}

std::string ContainerPath(const CFileSpec& spec)
{
    CFileSpec container;
    spec.GetContainer(&container);
    return container.FullPath8bit();
}

// Reads everything asked unless the end comes first.
long long ReadFully(int fd, char* buffer, long long count)
{
    // One read may return less than asked, so the loop goes on until count bytes or the end. The
    // result is short only at the end of the data.
    long long done = 0;
    while (done < count) {
        const ssize_t n = read(fd, buffer + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)));
        if (n < 0) {
            // The signal came before any byte was moved, so trying again loses and repeats
            // nothing.
            if (errno == EINTR)
                continue;
            ThrowFileError(errno, kFileWhenRead);
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// The same at a position, without moving the descriptor's cursor; false
// (nothing read) when the file takes no positions (a pipe).
bool ReadFullyAt(int fd, char* buffer, long long count, long long position, long long& done)
{
    done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, buffer + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)),
                                static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Only the first call can find out that there are no positions. With done still 0, the
            // caller can start over with ReadFully and the same buffer.
            if (errno == ESPIPE && done == 0)
                return false;
            ThrowFileError(errno, kFileWhenRead);
        }
        if (n == 0)
            break;
        done += n;
    }
    return true;
}

// The counterpart of ReadFullyAt: false means that nothing was written and that WriteFully can
// take the same data from its start.
bool WriteFullyAt(int fd, const char* data, long long count, long long position)
{
    long long done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fd, data + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)),
                                 static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ESPIPE && done == 0)
                return false;
            ThrowFileError(errno, kFileWhenWrite);
        }
        // Going on after a write of nothing could loop for ever, so it is reported as a full disk.
        if (n == 0)
            ThrowFileError(ENOSPC, kFileWhenWrite);
        done += n;
    }
    return true;
}

// Writes everything or throws.
void WriteFully(int fd, const char* data, long long count)
{
    long long done = 0;
    while (done < count) {
        // Requests are split at 1 GiB: 3 GiB take at least three calls.
        const ssize_t n = write(fd, data + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError(errno, kFileWhenWrite);
        }
        if (n == 0)
            ThrowFileError(ENOSPC, kFileWhenWrite);
        done += n;
    }
}

}  // namespace

CBasicFileImp* NewFileImp(const CFileSpec& spec) { return new CFileImp(spec); }

CFileImp::CFileImp(const CFileSpec& spec) : CBasicFileImp(spec) {}

// Errors from close are dropped here, since a destructor must not throw; call Close to learn of
// them.
CFileImp::~CFileImp()
{
    CloseWatch();
    if (mFd >= 0)
        close(mFd);
}

// Makes an empty file and closes it again; mFd is not touched, so Open must follow before any data
// is written. O_EXCL makes an existing name an error, and the process's umask still applies to
// mode.
void CFileImp::Create(unsigned int mode)
{
    const int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        ThrowFileException(errno, kFileWhenCreate);
    if (close(fd) != 0)
        ThrowFileException(errno, kFileWhenCreate);
}

void CFileImp::Open(CBasicFile::PrivilegesEnum privileges)
{
    // Kept so that WaitForModification can open the file again in the same way.
    mPrivileges = privileges;
    // The old descriptor must go first: flock locks belong to one opening of the file, so our own
    // earlier lock would make the new one fail. If opening then fails, the object stays closed.
    if (mFd >= 0) {
        close(mFd);
        mFd = -1;
    }
    const int fd = open(Path().c_str(), OpenFlags(privileges) | O_CLOEXEC);
    if (fd < 0)
        ThrowFileException(errno, kFileWhenOpen);
    // A writer takes an exclusive lock and fails at once when another opening holds it. Readers
    // take none and are not held off. The lock ends when the descriptor is closed.
    if (privileges != CBasicFile::kReadPrivileges && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        ThrowFileException(err, kFileWhenOpen);
    }
    mFd = fd;
    mPosition = 0;
    // Assumed of each newly opened file until pread or pwrite answers ESPIPE.
    mPositioned = true;
    mMoved = false;
}

void CFileImp::CloseWatch()
{
    if (mWatchFd >= 0) {
        close(mWatchFd);
        mWatchFd = -1;
    }
}

void CFileImp::Close()
{
    // The watch is closed even when no file is open.
    CloseWatch();
    if (mFd < 0)
        return;
    const int fd = mFd;
    // Cleared before close, so that an exception cannot lead to a second close of the same number.
    mFd = -1;
    // On Linux the descriptor is gone even when close reports EINTR, so that is no failure and
    // must not be retried.
    if (close(fd) != 0 && errno != EINTR)
        ThrowFileException(errno, kFileWhenClose);
}

void CFileImp::Delete()
{
    const std::string path = Path();
    struct stat st;
    // lstat looks at the name itself: a symbolic link to a folder is removed as a link, and its
    // target stays. rmdir takes only empty folders.
    if (lstat(path.c_str(), &st) != 0)
        ThrowFileException(errno, kFileWhenStatus);
    const int result = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (result != 0)
        ThrowFileException(errno, kFileWhenDelete);
}

// There is no way back from this: the file is deleted, not kept in a trash folder.
void CFileImp::MoveToTrash() { Delete(); }

// Always throws; no alias is made on this platform.
void CFileImp::MakeAlias(const CFileSpec&)
{
    throw ContextualException(kClassFile, kFileWhatOther, kFileWhenMakeAlias, -2);
}

void CFileImp::Rename(const ustring& name, bool makeUnique, bool replaceExisting)
{
    CFileSpec container;
    mSpec.GetContainer(&container);
    const CFileSpec target(container, name, makeUnique);
    RenamePath(Path(), target.FullPath8bit(), replaceExisting);
    // Set only after the rename succeeded, so on failure the object still names the old path. An
    // open descriptor stays on the same file throughout.
    mSpec = target;
}

// An empty name keeps the present one, so the file only changes its folder.
void CFileImp::MoveTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                      CFileSpec* out)
{
    ustring targetName = name;
    if (targetName.empty())
        mSpec.GetFileName(&targetName);
    const CFileSpec target(container, targetName, makeUnique);
    // Filled before the rename, so the caller learns which target was tried even when the rename
    // throws.
    if (out)
        *out = target;
    RenamePath(Path(), target.FullPath8bit(), replaceExisting);
    mSpec = target;
}

// Copies the file without its first offset and last trailing bytes: 1000 bytes with offset 100 and
// trailing 50 give a copy of 850. mSpec and the open descriptor, if there is one, stay as they
// are.
void CFileImp::CopyTo(const CFileSpec& container, const ustring& name, bool makeUnique, bool replaceExisting,
                      CFileSpec* out, long long offset, long long trailing)
{
    ustring targetName = name;
    if (targetName.empty())
        mSpec.GetFileName(&targetName);
    // The unique name is settled first, so that the target and the temporary name are both built
    // from it.
    if (makeUnique)
        CFileSpec(container, targetName, true).GetFileName(&targetName);
    const CFileSpec target(container, targetName, false);
    if (out)
        *out = target;

    // A descriptor of its own keeps the copy from moving the cursor of the open file.
    const int source = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        ThrowFileException(errno, kFileWhenOpen);
    struct stat st;
    if (fstat(source, &st) != 0) {
        const int err = errno;
        close(source);
        ThrowFileException(err, kFileWhenStatus);
    }

    // A replaced target is written under a fresh name first and renamed over
    // it only once the copy is complete.
    const CFileSpec written = replaceExisting ? CFileSpec(container, Suffixed(targetName, ".tmp"), true) : target;
    const std::string writtenPath = written.FullPath8bit();
    // O_EXCL makes an existing target an error when nothing is to be replaced. The mask passes on
    // the permission bits but not set-user-ID, set-group-ID or the sticky bit.
    const int dest = open(writtenPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (dest < 0) {
        const int err = errno;
        close(source);
        ThrowFileException(err, kFileWhenCreate);
    }
    try {
        if (lseek(source, offset, SEEK_SET) < 0)
            ThrowFileException(errno, kFileWhenSetPosition);
        // Zero or less, when offset and trailing cover the whole file, gives an empty copy.
        long long remaining = static_cast<long long>(st.st_size) - offset - trailing;
        std::vector<char> buffer(kCopyBlockSize);
        while (remaining > 0) {
            const long long got = ReadFully(source, buffer.data(), std::min(remaining, kCopyBlockSize));
            // The source became shorter after fstat; the copy ends with what was there.
            if (got == 0)
                break;
            WriteFully(dest, buffer.data(), got);
            remaining -= got;
        }
        // Some file systems report a failed write only at close, so the result is checked before
        // the copy may replace anything.
        if (close(dest) != 0)
            ThrowFileException(errno, kFileWhenWrite);
        if (replaceExisting)
            RenamePath(writtenPath, target.FullPath8bit(), true);
    } catch (...) {
        close(dest);
        close(source);
        // Removes the unfinished copy. A target that was to be replaced still has its old content,
        // as the rename is the last step that can fail.
        unlink(writtenPath.c_str());
        throw;
    }
    close(source);
}

// Puts this file in the place of other, whose name leads to the old or the new file at each
// moment. With keepOther the replaced file ends up under this file's former path. Afterwards the
// object stands for other.
void CFileImp::ReplaceFile(const CFileSpec& other, bool keepOther)
{
    const std::string own = Path();
    const std::string target = other.FullPath8bit();
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    SyncPath(own, O_RDONLY);
    struct stat st;
    // lstat counts a symbolic link as present even when it leads nowhere. With no target there is
    // nothing to keep, and a plain rename does.
    const bool otherExists = lstat(target.c_str(), &st) == 0;
    if (!otherExists || !keepOther) {
        if (rename(own.c_str(), target.c_str()) != 0)
            ThrowFileException(errno, kFileWhenRename);
    } else if (renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            ThrowFileException(errno, kFileWhenRename);
        // No exchange on this file system: keep the replaced file through a
        // second link, so the target's name never goes missing.
        CFileSpec otherContainer;
        other.GetContainer(&otherContainer);
        ustring otherName;
        other.GetFileName(&otherName);
        const CFileSpec backup(otherContainer, Suffixed(otherName, kOldSuffix), true);
        const std::string backupPath = backup.FullPath8bit();
        if (link(target.c_str(), backupPath.c_str()) != 0)
            ThrowFileException(errno, kFileWhenRename);
        // The rename takes the target's name away from the old file, which now lives on through
        // the backup link. If it fails, that link is removed and both files are as before.
        if (rename(own.c_str(), target.c_str()) != 0) {
            const int err = errno;
            unlink(backupPath.c_str());
            ThrowFileException(err, kFileWhenRename);
        }
        // The former path is free after the rename above, so the backup can take it, just as an
        // exchange would have left things.
        if (rename(backupPath.c_str(), own.c_str()) != 0)
            ThrowFileException(errno, kFileWhenRename);
    }
    // The new folder entry must be on disk as well before the replacement is durable.
    SyncFolderOf(ContainerPath(other), target);
    mSpec = other;
}

// Creates the attribute or replaces its value. A missing file is passed over, and the result of
// setxattr is not reported.
void CFileImp::SetExtendedAttribute(const std::string& name, const std::string& value)
{
    const std::string path = Path();
    if (access(path.c_str(), F_OK) == 0)
        setxattr(path.c_str(), UserAttribute(name).c_str(), value.data(), value.size(), 0);
}

bool CFileImp::GetExtendedAttributeList(std::vector<std::string>& names) const
{
    names.clear();
    const std::string path = Path();
    for (;;) {
        // A size of 0 asks only how much room is needed.
        const ssize_t size = listxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        // The extra byte keeps the buffer from being empty, which would turn the second call into
        // another size query.
        std::vector<char> list(static_cast<size_t>(size) + 1);
        const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
        if (got < 0) {
            // The list grew between the two calls: ask for the size again.
            if (errno == ERANGE)
                continue;
            return false;
        }
        const size_t prefix = std::strlen(kUserAttributePrefix);
        for (size_t start = 0; start < static_cast<size_t>(got);) {
            const std::string name(list.data() + start);
            // Names follow one another, each ended by a zero byte: "user.tag" takes 8 + 1 bytes,
            // so the next one starts at 9.
            start += name.size() + 1;
            // Names from other namespaces, such as "security.", are left out. The prefix is cut
            // off because the other attribute methods add it themselves.
            if (name.compare(0, prefix, kUserAttributePrefix) == 0)
                names.push_back(name.substr(prefix));
        }
        return true;
    }
}

// On false, value is empty, whether the attribute is missing or cannot be read.
bool CFileImp::GetExtendedAttribute(const std::string& name, std::string& value) const
{
    value.clear();
    const std::string path = Path();
    const std::string attribute = UserAttribute(name);
    for (;;) {
        const ssize_t size = getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        std::string bytes(static_cast<size_t>(size), '\0');
        const ssize_t got = getxattr(path.c_str(), attribute.c_str(), bytes.data(), bytes.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            return false;
        }
        // The value may have become shorter since its size was asked.
        bytes.resize(static_cast<size_t>(got));
        value.swap(bytes);
        return true;
    }
}

void CFileImp::ClearExtendedAttribute(const std::string& name)
{
    const std::string path = Path();
    if (access(path.c_str(), F_OK) == 0)
        removexattr(path.c_str(), UserAttribute(name).c_str());
}

long long CFileImp::GetLength() const
{
    struct stat st;
    // An open file is measured through its descriptor, which stays right even if the name now
    // leads to another file.
    const int result = mFd >= 0 ? fstat(mFd, &st) : stat(Path().c_str(), &st);
    if (result != 0)
        ThrowFileException(errno, kFileWhenStatus);
    return static_cast<long long>(st.st_size);
}

// Needs a file open for writing. The cursor does not move, so after shortening it may lie beyond
// the end.
void CFileImp::SetEOF(long long length)
{
    if (ftruncate(mFd, static_cast<off_t>(length)) != 0)
        ThrowFileException(errno, kFileWhenSetEOF);
}

void CFileImp::Flush()
{
    if (fsync(mFd) != 0 && errno != EINVAL)
        ThrowFileException(errno, kFileWhenWrite);
}

long long CFileImp::GetCursorPos() const
{
    // pread and pwrite leave the kernel's cursor alone, so while positions work mPosition is the
    // only true one.
    if (mFd >= 0 && mPositioned)
        return mPosition;
    const off_t pos = lseek(mFd, 0, SEEK_CUR);
    if (pos < 0)
        ThrowFileException(errno, kFileWhenGetPosition);
    return static_cast<long long>(pos);
}

void CFileImp::SetCursorPos(long long offset, basic_binstream::cursorref_type origin)
{
    if (mFd >= 0 && mPositioned && origin != basic_binstream::kFromEnd) {
        // Plain arithmetic, without a system call: from 100, an offset of -30 gives 70, while -130
        // would give -30 and is refused. A position beyond the end is accepted.
        const long long position = origin == basic_binstream::kFromCurrent ? mPosition + offset : offset;
        if (position < 0)
            ThrowFileException(EINVAL, kFileWhenSetPosition);
        mPosition = position;
        // Remembered because a pipe is not noticed here, only at the first read or write.
        mMoved = true;
        return;
    }
    const int whence = origin == basic_binstream::kFromEnd ? SEEK_END
                       : origin == basic_binstream::kFromCurrent ? SEEK_CUR
                                                                 : SEEK_SET;
    // Reached for a cursor set from the end, whose place only the kernel knows, and for files
    // without positions, where lseek reports the error.
    const off_t pos = lseek(mFd, static_cast<off_t>(offset), whence);
    if (pos < 0)
        ThrowFileException(errno, kFileWhenSetPosition);
    if (mPositioned) {
        mPosition = static_cast<long long>(pos);
        mMoved = true;
    }
}

long long CFileImp::Read(char* buffer, long long count)
{
    if (count <= 0)
        return 0;
    if (mFd >= 0 && mPositioned) {
        long long done = 0;
        if (ReadFullyAt(mFd, buffer, count, mPosition, done)) {
            // Advances by what was really read, which is less than count at the end of the file.
            mPosition += done;
            return done;
        }
        TakeUnpositioned();
    }
    // Without an open file mFd is -1, and read reports that as an error.
    return ReadFully(mFd, buffer, count);
}

long long CFileImp::Write(const char* data, long long count)
{
    if (count <= 0)
        return 0;
    if (mFd >= 0 && mPositioned) {
        if (WriteFullyAt(mFd, data, count, mPosition)) {
            // Moved only after everything is written: when WriteFullyAt throws part way, the
            // cursor is still where the write began.
            mPosition += count;
            return count;
        }
        TakeUnpositioned();
    }
    WriteFully(mFd, data, count);
    return count;
}

void CFileImp::TakeUnpositioned()
{
    mPositioned = false;
    // A pipe has no positions: a cursor set on it fails as lseek would.
    if (mMoved)
        ThrowFileException(ESPIPE, kFileWhenSetPosition);
}

// Blocks until the open file is written to or its name changes hands. False means that no file is
// open or that watching failed. After a replacement the new file is open with the cursor at 0; if
// Open fails, for instance because the name is gone, its exception goes to the caller.
bool CFileImp::WaitForModification()
{
    if (mFd < 0)
        return false;
    const std::string name = mSpec.FileName8bit();
    // The watch is made once and kept between calls, so changes that happen while nobody waits are
    // queued for the next call. It is on the folder because a watch on the file would stay with
    // the old file after a replacement.
    if (mWatchFd < 0) {
        mWatchFd = inotify_init1(IN_CLOEXEC);
        if (mWatchFd < 0)
            return false;
        if (inotify_add_watch(mWatchFd, ContainerPath(mSpec).c_str(), kWatchedEvents) < 0) {
            CloseWatch();
            return false;
        }
    }
    // Room for at least 16 events with the longest names. The alignment is needed because the
    // events are read in place as structs.
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t got = read(mWatchFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false;
        bool written = false;
        bool replaced = false;
        for (ssize_t pos = 0; pos < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            // Events differ in length: len counts the name with its padding and is 0 when there is
            // none.
            pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // The kernel dropped events, perhaps one for our name, so the file is opened again to
            // be sure.
            if (event->mask & IN_Q_OVERFLOW) {
                replaced = true;
                continue;
            }
            // The folder's watch also tells of its other files, and an event without a name
            // concerns the folder itself.
            if (event->len == 0 || name != event->name)
                continue;
            if (event->mask & kReplacedEvents)
                replaced = true;
            else if (event->mask & IN_MODIFY)
                written = true;
        }
        // Checked before written, since a write to the old file no longer matters once the name
        // has changed hands.
        if (replaced) {
            // Open again under the name, keeping the watch.
            const int watch = mWatchFd;
            mWatchFd = -1;
            try {
                Open(mPrivileges);
            } catch (...) {
                mWatchFd = watch;
                throw;
            }
            mWatchFd = watch;
            return true;
        }
        // When the whole batch concerned other files, the loop goes back to the blocking read.
        if (written)
            return true;
    }
}
