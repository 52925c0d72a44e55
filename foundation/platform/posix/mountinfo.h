#pragma once
// The mounted file systems, read from /proc/self/mountinfo.

#include <string>
#include <vector>

struct MountEntry {
    std::string mountPoint;  // unescaped
    std::string source;      // the mount source ("//host/share", "host:/path", "/dev/sda1")
};

std::vector<MountEntry> ReadMountTable();

// The deepest mount point that holds path (compared by components), "/" when none.
std::string MountPointOf(const std::string& path, const std::vector<MountEntry>& mounts);
