#pragma once
// The mounted file systems, read from /proc/self/mountinfo.

#include <iosfwd>
#include <string>
#include <vector>

struct MountEntry {
    std::string mountPoint;  // unescaped
    std::string source;      // the mount source ("//host/share", "host:/path", "/dev/sda1")
    std::string type;        // the file system type ("ext4", "nfs", "proc")
};

// Whether a person would browse the mount: a disk (a block device source)
// or a network share; not the kernel's pseudo file systems (proc, sysfs,
// tmpfs, cgroup, devpts, overlay...).
bool IsBrowsableMount(const MountEntry& mount);

// One entry per mount point, in the order first mounted; a mount point
// stacked several times keeps its topmost (last listed) mount.
std::vector<MountEntry> ReadMountTable();
std::vector<MountEntry> ParseMountTable(std::istream& in);

// The deepest mount point that holds path (compared by components), "/" when none.
std::string MountPointOf(const std::string& path, const std::vector<MountEntry>& mounts);
