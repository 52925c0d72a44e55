/*
 * Exercises CFolder against real directories, each test working in a scratch folder of its own.
 * The tests cover plain creation and deletion, recursive deletion with and without the root, and
 * links inside a tree being deleted. MakeTree builds the same small tree for the recursive tests,
 * and results are read back from the file system rather than from CFolder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/platform/folder.h"
#include "support/file_test_support.h"

namespace {

CFileSpec PlainSpec(const std::string& path) { return CFileSpec(path, false); }

// root/a/b/c.txt, root/a/d.txt, root/e.txt, root/.hidden
void MakeTree(const std::string& root)
{
    // Root must not exist yet while its parent must, because mkdir creates a single level and
    // fails on a taken name.
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0700), 0);
    WriteBytes(root + "/a/b/c.txt", "c");
    WriteBytes(root + "/a/d.txt", "d");
    WriteBytes(root + "/e.txt", "e");
    WriteBytes(root + "/.hidden", "h");
}

TEST(Folder, CreateAndDelete)
{
    ScratchFolder scratch;
    CFolder folder(PlainSpec(scratch / "new"));
    // Owner-only whatever the umask.
    const mode_t mask = umask(0);
    // With a umask of 0, mkdir strips no bits, so the 0700 checked below can come only from Create
    // itself. The umask belongs to the whole process and is put back at once.
    folder.Create();
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((scratch / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ThrowsFile([&] { folder.Create(); }, 100, 1));
    // One file inside is enough to make the plain Delete throw; once it is unlinked, the same call
    // succeeds.
    WriteBytes(scratch / "new/x", "x");
    EXPECT_TRUE(ThrowsFile([&] { folder.Delete(); }, 100, 4));
    unlink((scratch / "new/x").c_str());
    folder.Delete();
    EXPECT_FALSE(PathExists(scratch / "new"));
    EXPECT_TRUE(ThrowsFile([&] { CFolder(PlainSpec(scratch / "no/such")).Create(); }, 2, 1));
}

TEST(Folder, RecursiveDelete)
{
    ScratchFolder scratch;
    struct Case {
        bool deleteFolder;
        bool folderRemains;
    } cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases) {
        const std::string root = scratch / "tree";
        MakeTree(root);
        CFolder(PlainSpec(root)).Delete(c.deleteFolder, true);
        EXPECT_EQ(PathExists(root), c.folderRemains);
        if (c.folderRemains) {
            std::error_code ignored;
            // The entry .hidden counts here too, since is_empty skips only the dot and dot-dot
            // entries. On an error it returns false, so an unreadable root also fails the check.
            EXPECT_TRUE(std::filesystem::is_empty(root, ignored));
            rmdir(root.c_str());
        }
    }
}

TEST(Folder, RecursiveDeleteNeverLeavesTheTree)
{
    ScratchFolder scratch;
    const std::string outside = scratch / "outside";
    MakeTree(outside);
    const std::string root = scratch / "tree";
    MakeTree(root);
    // The links lead to a folder, a file and nothing. Following the first would empty the outside
    // tree, and leaving any of them behind would keep the root from being removed.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/a/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/e.txt").c_str(), (root + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (root + "/dangling").c_str()), 0);

    CFolder(PlainSpec(root)).Delete(true, true);
    EXPECT_FALSE(PathExists(root));
    for (const char* name : {"/a/b/c.txt", "/a/d.txt", "/e.txt", "/.hidden"})
        EXPECT_TRUE(PathExists(outside + name)) << name;

    MakeTree(root);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/a/to-outside").c_str()), 0);
    CFolder(PlainSpec(root)).DeleteOrTrashWithoutError(true, true);
    EXPECT_FALSE(PathExists(root));
    EXPECT_TRUE(PathExists(outside + "/a/b/c.txt"));
}

}  // namespace
