/*
 * Identifies a folder by device and inode, and works on its files through an open descriptor, so a
 * rename of the folder's path doesn't redirect the work. Open sets the descriptor that the other
 * handle methods use, and Close gives it up. File calls take names relative to that folder and
 * turn a failed system call into its errno. On Windows no folder is ever held: identities stay
 * unknown and the file calls answer ENOSYS, or false from Exists.
 */
#include "engine/folderidentity.h"

#include <cerrno>
#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
FolderIdentity IdentityOf(const struct stat& st)
{
    FolderIdentity identity;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.known = true;
    return identity;
}

// The file's descriptor is closed whatever happened; the first failure is
// the answer.
int Closed(int file, int failure)
{
    // The caller's errno was already copied into failure as an argument, so close cannot overwrite
    // it.
    const int closing = close(file) == 0 ? 0 : errno;
    return failure != 0 ? failure : closing;
}

// A file of the index with room for offset + size bytes, as bytes are
// written or read in one call at most that many.
bool FitsInOneCall(long long offset, size_t size)
{
    return offset >= 0 && size <= static_cast<size_t>(0x7ffff000);
}
#endif

}  // namespace

FolderIdentity FolderIdentity::At(const std::string& path)
{
    FolderIdentity identity;
#ifndef _WIN32
    struct stat st;
    // Anything but a folder at the path leaves known false, and Differs then answers false.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        identity = IdentityOf(st);
#else
    (void)path;
#endif
    return identity;
}

#ifndef _WIN32

FolderIdentity FolderHandle::Open(const std::string& path)
{
    // Dropped first, so a failed open leaves no folder held, not the previous one.
    Close();
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (folder < 0)
        return FolderIdentity::At(path);
    // Asked of the descriptor, not the path: the identity is that of the folder held even if the
    // path changes hands after the open.
    if (fstat(folder, &st) != 0) {
        close(folder);
        return FolderIdentity::At(path);
    }
    mDescriptor = folder;
    return IdentityOf(st);
}

void FolderHandle::Close()
{
    if (mDescriptor >= 0)
        close(mDescriptor);
    // The reset makes a second Close, such as the destructor's, harmless; the number may by then
    // belong to another file.
    mDescriptor = -1;
}

int FolderHandle::Rename(const std::string& from, const std::string& to) const
{
    return renameat(mDescriptor, from.c_str(), mDescriptor, to.c_str()) == 0 ? 0 : errno;
}

int FolderHandle::Remove(const std::string& name) const
{
    return unlinkat(mDescriptor, name.c_str(), 0) == 0 ? 0 : errno;
}

bool FolderHandle::Exists(const std::string& name) const
{
    struct stat st;
    return fstatat(mDescriptor, name.c_str(), &st, 0) == 0;
}

int FolderHandle::MakeFolder(const std::string& name) const
{
    return mkdirat(mDescriptor, name.c_str(), 0700) == 0 ? 0 : errno;
}

int FolderHandle::Write(const std::string& name, const void* bytes, size_t size, bool sync) const
{
    if (!FitsInOneCall(0, size))
        return EFBIG;
    const int file = openat(mDescriptor, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return errno;
    const ssize_t written = pwrite(file, bytes, size, 0);
    if (written < 0)
        return Closed(file, errno);
    if (static_cast<size_t>(written) != size)
        return Closed(file, ENOSPC);
    // Cuts what an older, longer file had beyond the new bytes: 10 bytes written over 25 leave
    // bytes 10 to 24 until this call.
    if (ftruncate(file, static_cast<off_t>(size)) != 0)
        return Closed(file, errno);
    if (sync && fsync(file) != 0)
        return Closed(file, errno);
    return Closed(file, 0);
}

int FolderHandle::ReadAt(const std::string& name, long long offset, void* bytes, size_t size) const
{
    if (!FitsInOneCall(offset, size))
        return EINVAL;
    const int file = openat(mDescriptor, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    const ssize_t read = pread(file, bytes, size, static_cast<off_t>(offset));
    if (read < 0)
        return Closed(file, errno);
    // A file that ends early is a failure: asked for 148 bytes of a 100-byte file, pread gives 100
    // and the answer is EIO.
    return Closed(file, static_cast<size_t>(read) == size ? 0 : EIO);
}

int FolderHandle::WriteAt(const std::string& name, long long offset, const void* bytes, size_t size) const
{
    if (!FitsInOneCall(offset, size))
        return EINVAL;
    // Without O_CREAT a missing file answers ENOENT, and bytes outside the written range stay as
    // they were.
    const int file = openat(mDescriptor, name.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    const ssize_t written = pwrite(file, bytes, size, static_cast<off_t>(offset));
    if (written < 0)
        return Closed(file, errno);
    if (static_cast<size_t>(written) != size)
        return Closed(file, ENOSPC);
    return Closed(file, fsync(file) == 0 ? 0 : errno);
}

int FolderHandle::Sync() const
{
    // EINVAL counts as success, since fsync gives it for descriptors that do not support syncing.
    return fsync(mDescriptor) == 0 || errno == EINVAL ? 0 : errno;
}

#else

FolderIdentity FolderHandle::Open(const std::string& path)
{
    // The descriptor stays -1, so IsOpen is false and the journal's rollback goes by paths.
    return FolderIdentity::At(path);
}

void FolderHandle::Close() {}

int FolderHandle::Rename(const std::string&, const std::string&) const { return ENOSYS; }
int FolderHandle::Remove(const std::string&) const { return ENOSYS; }
bool FolderHandle::Exists(const std::string&) const { return false; }
int FolderHandle::MakeFolder(const std::string&) const { return ENOSYS; }
int FolderHandle::Write(const std::string&, const void*, size_t, bool) const { return ENOSYS; }
int FolderHandle::ReadAt(const std::string&, long long, void*, size_t) const { return ENOSYS; }
int FolderHandle::WriteAt(const std::string&, long long, const void*, size_t) const { return ENOSYS; }
int FolderHandle::Sync() const { return ENOSYS; }

#endif
