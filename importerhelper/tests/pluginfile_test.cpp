/*
 * Checks the plug-in file functions against real files: which processor an ELF file is for,
 * whether its permissions, place and owner are acceptable, and in which order importer folders are
 * searched. Each test builds its own ImporterTestFolder, which points HOME and the XDG variables
 * at a scratch folder, so the user's importer folder is the scratch one while the test runs. A
 * plug-in from the build serves as the file that fits this process, and made-up headers stand for
 * other processors. The tables of cases reuse one file name and print the case's name on failure.
 */
#include "importerhelper/pluginfile.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "importerhelper/tests/support/importer_fixture.h"

namespace {

// The first 20 bytes of an ELF header: identification, type and machine.
std::string ElfPrefix(uint8_t elfClass, uint8_t data, uint16_t machine)
{
    std::string header(20, '\0');
    header[0] = 0x7f;
    header[1] = 'E';
    header[2] = 'L';
    header[3] = 'F';
    header[EI_CLASS] = static_cast<char>(elfClass);
    header[EI_DATA] = static_cast<char>(data);
    header[EI_VERSION] = 1;
    header[16] = ET_DYN;
    // The machine field is two bytes at offset 18, in the byte order named by the data byte.
    // EM_PPC is 20, so the big-endian case stores 00 14; EM_AARCH64 is 183, stored little-endian
    // as b7 00.
    if (data == ELFDATA2LSB) {
        header[18] = static_cast<char>(machine & 0xff);
        header[19] = static_cast<char>(machine >> 8);
    } else {
        header[18] = static_cast<char>(machine >> 8);
        header[19] = static_cast<char>(machine & 0xff);
    }
    // The zero bytes bring the result to 64, the size of a whole 64-bit ELF header.
    return header + std::string(44, '\0');
}

TEST(PluginFile, ProcessorFilter)
{
    ImporterTestFolder folder;
    const std::string plugin = folder.Install(kTestImporter, "sample.so");
    EXPECT_TRUE(ExecutableMatchesCurrentArchitecture(plugin));
    ElfArchitecture own;
    ASSERT_TRUE(ReadElfArchitecture(plugin, own));
    EXPECT_EQ(own, CurrentArchitecture());

    // Each unreadable case fails for its own reason: class 7 is neither ELFCLASS32 (1) nor
    // ELFCLASS64 (2), 19 bytes end between the two machine bytes, and the script is long enough
    // but lacks the ELF mark at its start.
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
        ElfArchitecture architecture;
    } cases[] = {
        {"32-bit i386", ElfPrefix(ELFCLASS32, ELFDATA2LSB, EM_386), true, {ELFCLASS32, EM_386}},
        {"big-endian PowerPC", ElfPrefix(ELFCLASS32, ELFDATA2MSB, EM_PPC), true, {ELFCLASS32, EM_PPC}},
        {"64-bit AArch64", ElfPrefix(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), true, {ELFCLASS64, EM_AARCH64}},
        {"unknown class", ElfPrefix(7, ELFDATA2LSB, EM_386), false, {}},
        {"short file", ElfPrefix(ELFCLASS64, ELFDATA2LSB, EM_X86_64).substr(0, 19), false, {}},
        {"not ELF", "#!/bin/sh\necho hello there, this is a script\n", false, {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases) {
        std::string path = folder.Document("case.bin", c.bytes);
        ElfArchitecture found;
        EXPECT_EQ(ReadElfArchitecture(path, found), c.readable) << c.name;
        if (c.readable) {
            EXPECT_EQ(found, c.architecture) << c.name;
            EXPECT_TRUE(ExecutableMatchesArchitecture(path, c.architecture)) << c.name;
            // Compared with this process instead of expected false, since the tests may run on one
            // of the listed processors: on AArch64 the third case has to match.
            EXPECT_EQ(ExecutableMatchesCurrentArchitecture(path), c.architecture == CurrentArchitecture()) << c.name;
        } else {
            EXPECT_FALSE(ExecutableMatchesCurrentArchitecture(path)) << c.name;
        }
    }
    EXPECT_FALSE(ExecutableMatchesCurrentArchitecture(folder / "missing.so"));
}

TEST(PluginFile, Provenance)
{
    ImporterTestFolder folder;
    struct Case {
        const char* name;
        mode_t fileMode;
        mode_t folderMode;
        bool allowed;
        const char* why;
    } cases[] = {
        {"private", 0755, 0755, true, ""},
        {"read-only", 0444, 0500, true, ""},
        {"file writable by others", 0757, 0755, false, "writable by others"},
        {"file writable by the group", 0775, 0755, false, "writable by others"},
        {"folder writable by others", 0755, 0777, false, "writable by others"},
        {"folder writable by the group", 0755, 0775, false, "writable by others"},
    };
    for (const Case& c : cases) {
        std::string plugin = folder.Install(kTestImporter, "sample.so", c.fileMode);
        // Set after Install, because a folder with mode 0500 would refuse the new file to an
        // ordinary user.
        chmod(folder.Folder().c_str(), c.folderMode);
        std::string realPath, why;
        EXPECT_EQ(CheckPluginProvenance(plugin, realPath, why), c.allowed) << c.name;
        // An empty c.why is found at position 0 of any string, so the allowed cases put no
        // condition on the reason.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        // The next round's Install removes and creates a file here, which needs the folder
        // writable again.
        chmod(folder.Folder().c_str(), 0755);
    }
}

TEST(PluginFile, ProvenanceFollowsLinksAndOwners)
{
    ImporterTestFolder folder;
    std::string plugin = folder.Install(kTestImporter, "sample.so");
    std::string link = folder.Folder() + "/link.so";
    ASSERT_EQ(symlink(plugin.c_str(), link.c_str()), 0);
    std::string realPath, why;
    EXPECT_TRUE(CheckPluginProvenance(link, realPath, why)) << why;
    // The expected path is resolved too, since the scratch folder's own path may lead through a
    // link.
    EXPECT_EQ(realPath, std::filesystem::canonical(plugin).string());

    // A link to a file in a folder anyone may write is judged by that folder.
    std::string open = folder / "open";
    std::filesystem::create_directories(open);
    // create_directories obeys the umask: with 022 the folder would come out as 0755 and not be
    // open to others.
    chmod(open.c_str(), 0777);
    std::filesystem::copy_file(plugin, open + "/elsewhere.so");
    // The file's own mode is acceptable, which leaves the folder as the reason for the refusal.
    chmod((open + "/elsewhere.so").c_str(), 0755);
    std::string outLink = folder.Folder() + "/out.so";
    ASSERT_EQ(symlink((open + "/elsewhere.so").c_str(), outLink.c_str()), 0);
    EXPECT_FALSE(CheckPluginProvenance(outLink, realPath, why));
    EXPECT_FALSE(CheckPluginProvenance(folder.Folder() + "/missing.so", realPath, why));

    // This part stands last because GTEST_SKIP returns from the test; the checks above still run
    // for ordinary users.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(chown(plugin.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(CheckPluginProvenance(plugin, realPath, why));
    EXPECT_NE(why.find("owned by another user"), std::string::npos) << why;
}

TEST(PluginFile, LocatesPluginsInFolderOrder)
{
    ImporterTestFolder folder;
    std::string second = folder / "second";
    std::filesystem::create_directories(second);
    // Installed in reverse, so that the expected a.so before b.so shows sorting by name and not
    // the order of creation.
    folder.Install(kTestImporter, "b.so");
    folder.Install(kTestImporter, "a.so");
    folder.Document("data/wimbrel/importers/readme.txt", "not a plug-in");
    // The extension fits, so it is the leading dot that must keep this file out of the list.
    folder.Document("data/wimbrel/importers/.hidden.so", "hidden");
    // One byte is no ELF file, yet it is expected in the result: locating goes by name and leaves
    // the content to other checks.
    WriteBytes(second + "/c.so", "x");
    // The folders keep the order given, and the missing one adds nothing and does not stop the
    // search.
    std::vector<std::string> found = LocateImporterFiles({second, folder.Folder(), folder / "missing"});
    std::vector<std::string> expected = {second + "/c.so", folder.Folder() + "/a.so", folder.Folder() + "/b.so"};
    EXPECT_EQ(found, expected);

    // Installed, beside this program (the build tree's plug-ins), then the user's.
    std::vector<std::string> folders = ImporterFolders();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_NE(folders[0].find("/lib/wimbrel/importers"), std::string::npos);
    EXPECT_EQ(folders[1], std::filesystem::canonical(WIMBREL_BINARY_DIR "/lib/wimbrel/importers").string());
    EXPECT_EQ(folders[2], folder.Folder());

    // The list every program uses ends with the user's plug-ins.
    found = LocateMDImporters();
    // The first two folders may hold any number of plug-ins, so just the last two entries are
    // compared by name.
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(found.end() - 2, found.end()),
              (std::vector<std::string>{folder.Folder() + "/a.so", folder.Folder() + "/b.so"}));
    EXPECT_EQ(found, LocateImporterFiles(folders));
}

}  // namespace
