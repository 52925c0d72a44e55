/*
 * Turns the kernel's mount list into entries with one record per mount point, and answers
 * questions about them. Reading and parsing are separate, so the parser works on any stream. The
 * other functions work only on what they are passed and keep no state, so a caller's table is a
 * snapshot that later mounts do not change.
 */
#include "foundation/platform/posix/mountinfo.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

// mountinfo escapes blanks, tabs, new lines and backslashes as \ooo.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                // Skips the digits, so decoded text is not scanned again: "\134040" becomes a
                // backslash followed by "040", not a blank.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

std::vector<MountEntry> ReadMountTable()
{
    std::ifstream in("/proc/self/mountinfo");
    return ParseMountTable(in);
}

std::vector<MountEntry> ParseMountTable(std::istream& in)
{
    std::vector<MountEntry> mounts;
    std::map<std::string, size_t> indexOf;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint))
            continue;
        std::string word;
        // The number of optional fields varies from line to line, so the type and source can only
        // be found by looking for the lone "-".
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        MountEntry entry{Unescape(mountPoint), Unescape(source), type};
        const auto [at, isNew] = indexOf.emplace(entry.mountPoint, mounts.size());
        if (isNew)
            mounts.push_back(std::move(entry));
        else
            mounts[at->second] = std::move(entry);
    }
    return mounts;
}

bool IsBrowsableMount(const MountEntry& mount)
{
    static const char* const kNetworkTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs"};
    for (const char* type : kNetworkTypes)
        if (mount.type == type)
            return true;
    return mount.source.compare(0, 5, "/dev/") == 0;
}

std::string MountPointOf(const std::string& path, const std::vector<MountEntry>& mounts)
{
    std::string best = "/";
    for (const MountEntry& m : mounts) {
        const std::string& mp = m.mountPoint;
        if (mp.empty() || mp == "/" || mp.size() <= best.size())
            continue;
        if (path.compare(0, mp.size(), mp) != 0)
            continue;
        // The match must end at a component boundary: "/mnt/a" holds "/mnt/a" and "/mnt/a/x" but
        // not "/mnt/ab".
        if (path.size() == mp.size() || path[mp.size()] == '/')
            best = mp;
    }
    return best;
}
