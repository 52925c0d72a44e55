#pragma once
// The process that holds the lock (flock) of a file, from the system's table
// of locks: 0 when none holds it, or when that cannot be told (not Linux).

#include <string>

#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#endif

inline int FileLockHolder(const std::string& path)
{
#ifdef __linux__
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return 0;
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; waiters are
        // marked "->".
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find("->") != std::string::npos)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        std::string kind, advisory, mode, at;
        long pid = 0;
        if (fields >> kind >> advisory >> mode >> pid >> at && kind == "FLOCK" && at == where && pid > 0)
            return static_cast<int>(pid);
    }
#else
    (void)path;
#endif
    return 0;
}
