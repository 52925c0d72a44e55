// The check made on an importer plug-in file before its code is loaded: the
// ELF header's class and machine, and the file's provenance, on a file made
// of the input in a private folder.
//
// Checks: an architecture is read only from an ELF header of a known class;
// a file matches the running program only when its header says so; a
// provenance check that passes names the file's real path.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "importerhelper/pluginfile.h"

namespace {

std::string gRoot;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveRoot() { nftw(gRoot.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gRoot.empty()) {
        char pattern[] = "/tmp/wimbrel-plugin-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            abort();
        char real[PATH_MAX];
        FUZZ_CHECK(realpath(pattern, real) != nullptr);
        gRoot = real;
        atexit(RemoveRoot);
    }
    const std::string path = gRoot + "/importer.so";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
    chmod(path.c_str(), 0600);

    ElfArchitecture architecture;
    const bool elf = ReadElfArchitecture(path, architecture);
    if (elf) {
        FUZZ_CHECK(size >= 20 && std::memcmp(data, "\x7f" "ELF", 4) == 0);
        FUZZ_CHECK(architecture.elfClass == 1 || architecture.elfClass == 2);
    }
    FUZZ_CHECK(ExecutableMatchesCurrentArchitecture(path) == (elf && architecture == CurrentArchitecture()));

    std::string realPath, why;
    if (CheckPluginProvenance(path, realPath, why))
        FUZZ_CHECK(realPath == path);
    return 0;
}
