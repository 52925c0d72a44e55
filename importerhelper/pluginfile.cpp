/*
 * Finds importer plug-ins on disk and judges their files without loading any code.
 * LocateMDImporters joins ImporterFolders, which decides where to look and in which order, with
 * LocateImporterFiles, which picks files by name alone. The two checks on a found path are
 * separate and left to the caller: the architecture functions read the ELF header, and
 * CheckPluginProvenance looks at the owner and mode of the file and its folder. Apart from the
 * running program's architecture, which is read once and kept, no state is shared.
 */
#include "importerhelper/pluginfile.h"

#include <dirent.h>
#include <errno.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/platform/filespec.h"

#ifndef WIMBREL_INSTALL_PREFIX
// Used only when the build does not define its own prefix.
#define WIMBREL_INSTALL_PREFIX "/usr/local"
#endif

namespace {

// e_ident (16 bytes), e_type (2), e_machine (2).
constexpr size_t kElfPrefixSize = 20;

// Root and the effective user are the accepted owners. Mode 0755 passes and 0775 fails on the
// group write bit. why is set only on failure.
bool OwnedAndNotWritableByOthers(const struct stat& st, const char* what, const std::string& path,
                                 std::string& why)
{
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = std::string(what) + " " + path + " is owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = std::string(what) + " " + path + " is writable by others";
        return false;
    }
    return true;
}

}  // namespace

// architecture is written only on success, so a caller's default value of zeros survives a
// failure.
bool ReadElfArchitecture(const std::string& path, ElfArchitecture& architecture)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char header[kElfPrefixSize];
    size_t got = 0;
    // read may return fewer bytes than asked for, so the loop collects the prefix; a file shorter
    // than 20 bytes is refused below.
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof header || std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return false;
    uint8_t elfClass = header[EI_CLASS];
    uint8_t data = header[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
        return false;
    architecture.elfClass = elfClass;
    // e_machine sits at offset 16 + 2 = 18, in the byte order the file itself declares. For x86-64
    // (62) a little-endian file holds 3E 00, and 0x3E | (0x00 << 8) gives 62.
    architecture.machine = data == ELFDATA2LSB ? static_cast<uint16_t>(header[18] | (header[19] << 8))
                                               : static_cast<uint16_t>((header[18] << 8) | header[19]);
    return true;
}

bool ExecutableMatchesArchitecture(const std::string& path, const ElfArchitecture& wanted)
{
    ElfArchitecture found;
    return ReadElfArchitecture(path, found) && found == wanted;
}

const ElfArchitecture& CurrentArchitecture()
{
    // A function-local static is initialised once, even with several threads. If the read fails,
    // the zeros stay for the life of the process.
    static const ElfArchitecture current = [] {
        ElfArchitecture a;
        ReadElfArchitecture("/proc/self/exe", a);
        return a;
    }();
    return current;
}

bool ExecutableMatchesCurrentArchitecture(const std::string& path)
{
    // Machine 0 means the program's own header gave no usable value; then no file matches.
    return CurrentArchitecture().machine != 0 && ExecutableMatchesArchitecture(path, CurrentArchitecture());
}

bool CheckPluginProvenance(const std::string& path, std::string& realPath, std::string& why)
{
    // Links are resolved first, so the owner and mode tests below apply to the real file and its
    // real folder, not to the place a link stands in. Load realPath, not path.
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        why = "cannot resolve " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set before the remaining tests, so a filled realPath does not mean that the file passed;
    // only the return value does.
    realPath = resolved;
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = realPath + " is not a regular file";
        return false;
    }
    if (!OwnedAndNotWritableByOthers(st, "file", realPath, why))
        return false;
    // The resolved path is absolute and so has a slash. For "/x.so" the part before it is empty,
    // which means the root folder.
    std::string folder = realPath.substr(0, realPath.find_last_of('/'));
    if (folder.empty())
        folder = "/";
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "folder " + folder + " cannot be examined";
        return false;
    }
    return OwnedAndNotWritableByOthers(st, "folder", folder, why);
}

std::vector<std::string> ImporterFolders()
{
    std::vector<std::string> folders;
    const std::string installed = std::string(WIMBREL_INSTALL_PREFIX) + "/lib/wimbrel/importers";
    folders.push_back(installed);
    // Beside the running program: the same folder once installed, and the
    // build tree's plug-ins for a program run from there.
    char program[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        std::string folder(program, static_cast<size_t>(length));
        // "/opt/w/bin/prog" gives "/opt/w/bin/../lib/wimbrel/importers", which resolves to
        // "/opt/w/lib/wimbrel/importers".
        folder = folder.substr(0, folder.find_last_of('/')) + "/../lib/wimbrel/importers";
        char resolved[PATH_MAX], resolvedInstalled[PATH_MAX];
        // Added only when it exists and is not the installed folder again, which would list each
        // plug-in twice. If the installed folder does not resolve, there is nothing to compare
        // with and this one is added.
        if (realpath(folder.c_str(), resolved) &&
            !(realpath(installed.c_str(), resolvedInstalled) && std::strcmp(resolved, resolvedInstalled) == 0))
            folders.push_back(resolved);
    }
    std::string data;
    try {
        CFileSpec(CBasicFileSpec::kStdApplicationSupport).GetFullPath8bit(&data);
    } catch (...) {
        // No user data folder: only the installed importers.
    }
    // An empty string means the lookup gave no folder; going on would produce a path relative to
    // the current folder.
    if (!data.empty()) {
        if (data.back() != '/')
            data += '/';
        folders.push_back(data + "wimbrel/importers");
    }
    return folders;
}

std::vector<std::string> LocateImporterFiles(const std::vector<std::string>& folders)
{
    std::vector<std::string> paths;
    const size_t suffixLength = std::strlen(kImporterSuffix);
    for (const std::string& folder : folders) {
        DIR* dir = opendir(folder.c_str());
        // A folder that is missing or cannot be opened is passed over, so ImporterFolders may name
        // folders that do not exist.
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length test comes before the subtraction, which would wrap for a name shorter
            // than the suffix. Only names are compared: a directory called "x.so" is listed too,
            // and CheckPluginProvenance would refuse it.
            if (name.empty() || name[0] == '.' || name.size() <= suffixLength ||
                name.compare(name.size() - suffixLength, suffixLength, kImporterSuffix) != 0)
                continue;
            names.push_back(name);
        }
        closedir(dir);
        // readdir gives no fixed order. Sorting within each folder makes the result repeatable
        // while keeping the order of the folders.
        std::sort(names.begin(), names.end());
        std::string prefix = folder;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (const std::string& name : names)
            paths.push_back(prefix + name);
    }
    return paths;
}

std::vector<std::string> LocateMDImporters()
{
    return LocateImporterFiles(ImporterFolders());
}
