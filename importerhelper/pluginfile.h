#pragma once
// Checks made on an importer plug-in file before its code is loaded, and the
// importer folders it may come from.
//
// Processor filter: a plug-in's code suits a process when its ELF header
// names the same class (32/64-bit) and machine as the running program.
//
// Provenance: code is loaded only from a regular file whose real path lies in
// a folder that, like the file, is owned by root or by this process's user and
// is writable by nobody else (no group or world write bit).

#include <cstdint>
#include <string>
#include <vector>

// ELF class (1: 32-bit, 2: 64-bit) and machine (e_machine) of a program.
struct ElfArchitecture {
    uint8_t elfClass = 0;
    uint16_t machine = 0;
    bool operator==(const ElfArchitecture&) const = default;
};

// The architecture of the file at path; false when it cannot be read or is
// not an ELF file.
bool ReadElfArchitecture(const std::string& path, ElfArchitecture& architecture);

// True when the file at path is an ELF file of that class and machine.
bool ExecutableMatchesArchitecture(const std::string& path, const ElfArchitecture& wanted);

// The architecture of the running program (read from /proc/self/exe once).
const ElfArchitecture& CurrentArchitecture();
bool ExecutableMatchesCurrentArchitecture(const std::string& path);

// True when the plug-in at path may be loaded; otherwise why says what is
// wrong. realPath receives the path with links resolved (the one to load).
bool CheckPluginProvenance(const std::string& path, std::string& realPath, std::string& why);

// File-name suffix of importer plug-ins.
inline constexpr const char* kImporterSuffix = ".so";

// The importer folders: "<install prefix>/lib/wimbrel/importers", the
// folder "../lib/wimbrel/importers" beside the running program when it is
// another one (a program run from the build tree), then
// "$XDG_DATA_HOME/wimbrel/importers".
std::vector<std::string> ImporterFolders();

// Full paths of the plug-ins (names ending in kImporterSuffix, not hidden)
// in the folders, folder by folder, each folder's names sorted.
std::vector<std::string> LocateImporterFiles(const std::vector<std::string>& folders);

// The installed importer plug-ins: LocateImporterFiles over ImporterFolders().
// The one list that the crawler, the importer helper and the search
// application's importer choice use. Never fails (empty when there is none).
std::vector<std::string> LocateMDImporters();
