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

// The entry at fd's name, opened without following a link; changes its mode
// and, for a folder, its entries'.
int MakePrivateAt(int parent, const char* name, int depth)
{
    const int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    int changed = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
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
                        changed += MakePrivateAt(fd, entry->d_name, depth + 1);
                }
                closedir(entries);
            }
        }
    }
    close(fd);
    return changed;
}

}  // namespace

int MakeFolderTreePrivate(const std::string& folder) { return MakePrivateAt(AT_FDCWD, folder.c_str(), 0); }
