#include "engine/folderidentity.h"

#include <sys/stat.h>

FolderIdentity FolderIdentity::At(const std::string& path)
{
    FolderIdentity identity;
#ifndef _WIN32
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        identity.device = static_cast<uint64_t>(st.st_dev);
        identity.inode = static_cast<uint64_t>(st.st_ino);
        identity.known = true;
    }
#else
    (void)path;
#endif
    return identity;
}
