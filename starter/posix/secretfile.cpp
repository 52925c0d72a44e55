/*
 * Reads, replaces and restricts small private files, giving a reason on failure. Reading and
 * restricting go through OpenRegularFile, which tests the opened descriptor, not the path, so the
 * file checked is the file used even if the name is replaced meanwhile. Writing fills a temporary
 * file that then takes the name by rename.
 */
#include "starter/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens path without following a symbolic link and checks that it is a
// regular file; fills info. -1 with the reason when it cannot be used.
int OpenRegularFile(const std::string& path, int flags, struct stat& info, std::string& reason)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer before its type can be
    // checked. The mode counts only when flags hold O_CREAT.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        reason = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& reason, std::string* nextLine)
{
    // Cleared before any check, so a failed read leaves no earlier secret in the outputs.
    secret.clear();
    if (nextLine)
        nextLine->clear();
    if (path.empty()) {
        reason = "no file named";
        return false;
    }
    struct stat info {};
    const int fd = OpenRegularFile(path, O_RDONLY, info, reason);
    if (fd < 0)
        return false;
    bool ok = true;
    // Any group or other permission bit refuses the file: 0640 fails, 0600 and 0400 pass.
    if (info.st_uid != geteuid())
        reason = "is not owned by this user", ok = false;
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        reason = "can be read by others (it must be mode 0600)", ok = false;
    else if (info.st_size > kMaxSecretFileSize)
        reason = "is too large", ok = false;
    std::string bytes;
    if (ok) {
        // The extra byte reveals a file that grew after fstat, as got then exceeds the limit.
        char buffer[kMaxSecretFileSize + 1];
        ssize_t got = 0;
        do
            got = read(fd, buffer, sizeof buffer);
        while (got < 0 && errno == EINTR);
        if (got < 0 || got > kMaxSecretFileSize) {
            reason = got < 0 ? std::strerror(errno) : "is too large";
            ok = false;
        } else {
            bytes.assign(buffer, static_cast<size_t>(got));
        }
        std::memset(buffer, 0, sizeof buffer);
    }
    close(fd);
    if (!ok)
        return false;
    SplitSecretLines(bytes, secret, nextLine);
    return true;
}

bool WriteSecretFile(const std::string& path, const std::string& secret, std::string& reason)
{
    const std::string temporary = path + ".tmp";
    // A temporary file left by an interrupted write would make O_EXCL fail.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const std::string text = secret + "\n";
    // fsync comes before the rename, so the name passes only to flushed content; until then
    // readers find the old file.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (!written)
        reason = std::strerror(errno);
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            reason = std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool KeepFilePrivate(const std::string& path, std::string& reason)
{
    struct stat info {};
    // A missing file is created without group or other access; existing content stays, as nothing
    // truncates it.
    const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, info, reason);
    if (fd < 0)
        return false;
    bool ok = true;
    // Only the owner's bits are kept, so 0644 becomes 0600. Another user's file is left unchanged
    // and still gives true.
    if (info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, info.st_mode & S_IRWXU) != 0)
        reason = std::strerror(errno), ok = false;
    close(fd);
    return ok;
}
