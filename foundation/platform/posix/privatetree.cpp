#include "foundation/platform/privatetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr mode_t kOthersRights = 077;
// Folders deeper than this are left alone (an index holds two levels).
constexpr int kMaxDepth = 32;

// Whether an entry with that status is one to make private or to walk
// into: a file or folder of this user (never a link).
bool Owned(const struct stat& st, uid_t user)
{
    return st.st_uid == user && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The entry at fd's name, opened without following a link; changes its mode
// and, for a folder, its entries'. An entry is looked at first without
// being opened: only a folder to walk or an entry whose mode must change is
// opened, and checked again once open.
int MakePrivateAt(int parent, const char* name, int depth, uid_t user)
{
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !Owned(st, user))
        return 0;
    const bool walk = S_ISDIR(st.st_mode) && depth < kMaxDepth;
    if (!walk && (st.st_mode & kOthersRights) == 0)
        return 0;
    const int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    int changed = 0;
    if (fstat(fd, &st) == 0 && Owned(st, user)) {
        if ((st.st_mode & kOthersRights) != 0 && fchmod(fd, st.st_mode & 07700) == 0)
            ++changed;
        if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            const int listed = dup(fd);
            DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
            if (!entries && listed >= 0)
                close(listed);
            if (entries) {
                while (const dirent* entry = readdir(entries)) {
                    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                        changed += MakePrivateAt(fd, entry->d_name, depth + 1, user);
                }
                closedir(entries);
            }
        }
    }
    close(fd);
    return changed;
}

}  // namespace

int MakeFolderTreePrivate(const std::string& folder)
{
    return MakePrivateAt(AT_FDCWD, folder.c_str(), 0, geteuid());
}
