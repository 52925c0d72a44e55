#pragma once
// Launch handshake files: the small files by which a launcher hands a program
// it starts its parameters, and by which that program reports back (its port,
// or the failure that stopped it).
//
// They live in the user's private runtime folder (the shared temporary
// container: created 0700; where another user holds its shared name, a
// folder of the user's own in the state folder, which every program of the
// user then uses).
// - A file is written exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) under
//   a temporary name and renamed into place: a reader never sees part of one.
// - A file is read only when it is a regular file in that folder, not a
//   symbolic link, owned by the user, and at most kMaxLaunchFileSize bytes.
// - A launcher holds the CLaunchLock of its handshake from writing the params
//   file until it has read the result file (or given up), so two launches
//   never take each other's files. Each handshake (indexer, crawler) has its
//   own lock, so a launched program may itself launch another.
//
// Failures: 'file' ContextualExceptions (fileexception.h); a refused file is
// what 5 (access) with the system error ELOOP (a link), EPERM (another owner),
// EINVAL (not a regular file) or EFBIG (too large).

#include <string>

// Launch files larger than this are refused.
inline constexpr long kMaxLaunchFileSize = 1024 * 1024;

namespace LaunchFiles {

// The private runtime folder, made when missing.
std::string FolderPath();
// The full path of name in that folder (name holds no "/").
std::string PathOf(const std::string& name);

// Writes bytes as the file name: created as tempName, then renamed.
void Write(const std::string& name, const std::string& tempName, const std::string& bytes);
// The whole file into *bytes; false when it does not exist; throws when the
// file is refused or cannot be read.
bool Read(const std::string& name, std::string* bytes);
// Read, then delete the file (a link or refused file is deleted as well,
// before the refusal is thrown): a file taken is never used twice.
bool Take(const std::string& name, std::string* bytes);
// Whether an entry of that name exists (whatever it is).
bool Exists(const std::string& name);
// The entry's last modification time in seconds since 1970; false when it
// does not exist.
bool ModificationTime(const std::string& name, long long* seconds);
// Deletes the entry when it exists (a link itself, never its target).
void Remove(const std::string& name);
// Deletes the file name only while it holds exactly bytes, in one step: it
// is first moved aside as asideName, so that a file another process writes
// under name meanwhile is never the one deleted; one that held something
// else goes back under name unless another file took that name since. True
// when the file was deleted.
bool RemoveIfHolding(const std::string& name, const std::string& asideName, const std::string& bytes);

}  // namespace LaunchFiles

// The launch lock of one handshake: flock on the file lockName in the runtime
// folder, or in folderPath when one is given (the file is made mode 0600 and
// never opened through a link; on Windows it is held open without sharing).
// Never inherited by a program started meanwhile. Released by Release or the
// destructor. Not shared between threads.
class CLaunchLock {
public:
    explicit CLaunchLock(std::string lockName, std::string folderPath = std::string());
    ~CLaunchLock();
    CLaunchLock(const CLaunchLock&) = delete;
    CLaunchLock& operator=(const CLaunchLock&) = delete;

    // Waits for the lock at most timeoutSeconds (negative: without limit);
    // false when the time ran out. Throws when the lock file cannot be opened.
    bool Acquire(double timeoutSeconds);
    void Release();
    bool Held() const { return mFd >= 0; }

private:
    std::string Path() const;

    std::string mLockName;
    std::string mFolderPath;
    int mFd = -1;
};
