#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "foundation/platform/privatetree.h"
#include "support/file_test_support.h"

namespace {

// The root can hand entries to another user.
constexpr uid_t kOtherUser = 65534;

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void Write(const std::string& path, mode_t mode)
{
    WriteBytes(path, "x");
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFolder(const std::string& path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

}  // namespace

// Every file and folder of this user in the tree loses the group's and
// others' rights; a link is neither followed nor changed, an entry of
// another user is left as it is and a folder of another user is not walked
// into; a second pass changes nothing.
TEST(PrivateTree, TakesOthersRightsFromOwnEntriesOnly)
{
    const bool root = geteuid() == 0;
    ScratchFolder scratch;
    const std::string tree = scratch / "index";
    const std::string outside = scratch / "outside.txt";
    MakeFolder(tree, 0755);
    Write(outside, 0644);
    Write(tree + "/Config", 0644);
    Write(tree + "/Index.words", 0640);
    Write(tree + "/already", 0600);
    MakeFolder(tree + "/Contents", 0777);
    Write(tree + "/Contents/PkgInfo", 0666);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(chmod((tree + "/fifo").c_str(), 0666), 0);
    if (root) {
        Write(tree + "/theirs", 0644);
        ASSERT_EQ(chown((tree + "/theirs").c_str(), kOtherUser, kOtherUser), 0);
        MakeFolder(tree + "/theirfolder", 0755);
        Write(tree + "/theirfolder/mine", 0644);
        ASSERT_EQ(chown((tree + "/theirfolder").c_str(), kOtherUser, kOtherUser), 0);
    }

    struct Case {
        std::string path;
        mode_t expected;
    };
    std::vector<Case> cases = {
        {tree, 0700},
        {tree + "/Config", 0600},
        {tree + "/Index.words", 0600},
        {tree + "/already", 0600},
        {tree + "/Contents", 0700},
        {tree + "/Contents/PkgInfo", 0600},
        {outside, 0644},
        {tree + "/fifo", 0666},
    };
    int changes = 5;
    if (root) {
        cases.push_back({tree + "/theirs", 0644});
        cases.push_back({tree + "/theirfolder", 0755});
        cases.push_back({tree + "/theirfolder/mine", 0644});
    }
    const mode_t linkMode = ModeOf(tree + "/link");

    EXPECT_EQ(MakeFolderTreePrivate(tree), changes);
    for (const Case& c : cases)
        EXPECT_EQ(ModeOf(c.path), c.expected) << c.path << " " << std::oct << ModeOf(c.path);
    EXPECT_EQ(ModeOf(tree + "/link"), linkMode);
    EXPECT_EQ(MakeFolderTreePrivate(tree), 0);
}

// A tree named through a link is not walked: the link could lead anywhere.
TEST(PrivateTree, LeavesATreeNamedThroughALink)
{
    ScratchFolder scratch;
    const std::string tree = scratch / "index";
    MakeFolder(tree, 0755);
    Write(tree + "/Config", 0644);
    ASSERT_EQ(symlink(tree.c_str(), (scratch / "alias").c_str()), 0);
    EXPECT_EQ(MakeFolderTreePrivate(scratch / "alias"), 0);
    EXPECT_EQ(ModeOf(tree), 0755u);
    EXPECT_EQ(ModeOf(tree + "/Config"), 0644u);
    EXPECT_EQ(MakeFolderTreePrivate(scratch / "missing"), 0);
}
