/*
 * Provides the folder for the starter's log. On POSIX systems the folder is made before an earlier
 * log is moved, because the move needs its destination to exist; a failure of either step is not
 * reported, and the folder is returned all the same.
 */
#include "starter/starterlog.h"

#include <cerrno>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/platform/folder.h"
#include "starter/starter.h"

namespace {

#ifndef _WIN32
// mkdir -p, each new folder private.
void MakeFolders(const std::string& path)
{
    // The search starts at 1 to skip the root slash. For "/a/b" it makes "/a", then finds no
    // further slash, makes the whole path and stops.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

// The log an earlier version left in the home folder, moved into folder.
void MoveEarlierLog(const std::string& folder)
{
    const std::string earlierFolder = CFileSpec(CBasicFileSpec::kStdHome, kStarterLogFolder, false).FullPath8bit();
    const std::string earlier = earlierFolder + "/" + kStarterLogName;
    const std::string now = folder + "/" + kStarterLogName;
    struct stat info {};
    // lstat does not follow links: a link in the old place is not moved, and whatever has the new
    // name already is not replaced by the rename.
    if (lstat(earlier.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || lstat(now.c_str(), &info) == 0)
        return;
    if (std::rename(earlier.c_str(), now.c_str()) == 0)
        rmdir(earlierFolder.c_str());
}
#endif

}  // namespace

CFileSpec StarterLogFolder()
{
#ifdef _WIN32
    CFileSpec folder(CBasicFileSpec::kStdHome, kStarterLogFolder, false);
    if (!folder.Exist())
        CFolder(folder).Create();
    return folder;
#else
    const CFileSpec folder(CBasicFileSpec::kStdLogs, kStarterLogFolder, false);
    const std::string path = folder.FullPath8bit();
    MakeFolders(path);
    MoveEarlierLog(path);
    return folder;
#endif
}
