/*
 * Exercises the LaunchFiles functions and CLaunchLock, which keep small files and locks in a
 * per-user folder that processes share. The fixture points the runtime and state variables at a
 * scratch folder, so nothing touches the real ones. Files go through write, read, take and remove,
 * and entries planted under the expected names check what is refused and what is cleared away. The
 * lock test adds a second process, made with fork, to show that exclusion holds across processes
 * as well as between objects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/launchfiles.h"
#include "support/file_test_support.h"

namespace {

// A runtime folder of the test's own.
class LaunchFilesTest : public ::testing::Test {
protected:
    // Declared first because members are initialised in order and both variables below take their
    // paths from it. Destruction runs in reverse, so the environment is restored before the
    // scratch folder goes.
    ScratchFolder mScratch;
    ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mScratch.Path().c_str()};
    ScopedEnv mState{"XDG_STATE_HOME", (mScratch / "state").c_str()};
    std::string Folder() const { return mScratch / "wimbrel"; }
    std::string In(const std::string& name) const { return Folder() + "/" + name; }
};

// The system error number of a refused read, or 0 when it was not refused.
long RefusalOf(const std::function<void()>& call)
{
    // A file exception for refused access gives its system error, for example ELOOP for a link;
    // any other ContextualException gives -1, so it cannot pass for the expected refusal. A call
    // that merely returns false counts as 0, not refused.
    try {
        call();
    } catch (const ContextualException& e) {
        if (e.mClassCode == kClassFile && e.mWhat == kFileWhatAccess)
            return static_cast<long>(e.mErr);
        return -1;
    }
    return 0;
}

TEST_F(LaunchFilesTest, WrittenPrivatelyUnderTemporaryNameThenRenamed)
{
    // This call comes first because it also brings the folder into being, which the lstat below
    // relies on.
    EXPECT_EQ(LaunchFiles::FolderPath(), Folder());
    struct stat st;
    ASSERT_EQ(lstat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A stale temporary file planted as a link is replaced, its target untouched.
    WriteBytes(mScratch / "target", "keep");
    ASSERT_EQ(symlink((mScratch / "target").c_str(), In("ResultTemp").c_str()), 0);

    // The length is given because the bytes contain a zero; without it the string would end after
    // two bytes.
    const std::string bytes("\x01\x02\x00\x03", 4);
    LaunchFiles::Write("Result", "ResultTemp", bytes);
    EXPECT_FALSE(LaunchFiles::Exists("ResultTemp"));
    // lstat does not follow links, so a regular file here shows that the planted link itself was
    // not renamed into place.
    ASSERT_EQ(lstat(In("Result").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes(mScratch / "target"), "keep");

    std::string read;
    ASSERT_TRUE(LaunchFiles::Read("Result", &read));
    EXPECT_EQ(read, bytes);
    // A second write replaces the first.
    LaunchFiles::Write("Result", "ResultTemp", "two");
    // Take reads like Read but also removes the file. Afterwards both report a missing file by
    // returning false rather than throwing, and Remove accepts one too.
    ASSERT_TRUE(LaunchFiles::Take("Result", &read));
    EXPECT_EQ(read, "two");
    EXPECT_FALSE(LaunchFiles::Exists("Result"));
    EXPECT_FALSE(LaunchFiles::Take("Result", &read));
    EXPECT_FALSE(LaunchFiles::Read("Result", &read));
    LaunchFiles::Remove("Result");
}

TEST_F(LaunchFilesTest, PlantedEntriesAreRefusedAndTakenAway)
{
    // Called for its effect: the folder has to exist before entries can be planted in it.
    LaunchFiles::FolderPath();
    WriteBytes(mScratch / "target", "line\n");
    // One kind of entry planted under the expected name, with the system error its refusal must
    // carry and whether Take removes it.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        long err;
        bool takenAway;  // a folder is left to its owner
    };
    // Each kind has to be told apart without reading through it. The oversized file is one byte
    // above the limit, the smallest size that must be refused.
    const Case cases[] = {
        {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink((mScratch / "target").c_str(), p.c_str()), 0); },
         ELOOP, true},
        {"another user's file",
         [&](const std::string& p) {
             WriteBytes(p, "line\n");
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         EPERM, true},
        {"fifo", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, EINVAL, true},
        {"folder", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, EINVAL, false},
        {"oversized file", [&](const std::string& p) { WriteBytes(p, std::string(kMaxLaunchFileSize + 1, 'x')); },
         EFBIG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.err == EPERM && getuid() != 0)
            continue;  // only root can give a file away
        c.plant(In("Params"));
        std::string read;
        // Read refuses the entry but leaves it where it is; Take refuses with the same error and
        // then clears the name, except for a folder.
        EXPECT_EQ(RefusalOf([&] { LaunchFiles::Read("Params", &read); }), c.err);
        EXPECT_TRUE(LaunchFiles::Exists("Params"));
        EXPECT_EQ(RefusalOf([&] { LaunchFiles::Take("Params", &read); }), c.err);
        EXPECT_EQ(LaunchFiles::Exists("Params"), !c.takenAway);
        // Clears the folder that Take left, so the name is free for the next case. For the other
        // kinds there is nothing left and the call just fails.
        rmdir(In("Params").c_str());
    }
    // Taking the link away must remove the link alone, not the file it leads to.
    EXPECT_EQ(ReadBytes(mScratch / "target"), "line\n");
}

// A folder of another user's or a link at the shared name is left alone:
// the files go to the user's own folder.
TEST_F(LaunchFilesTest, RuntimeFolderOfAnotherUserOrLinkIsLeftForAnOwnOne)
{
    ASSERT_EQ(mkdir((mScratch / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((mScratch / "elsewhere").c_str(), Folder().c_str()), 0);
    LaunchFiles::Write("Params", "ParamsTemp", "x");
    // A search with rfind from position 0 matches only at the start, so this tests the prefix and
    // leaves the rest of the folder name open.
    EXPECT_EQ(LaunchFiles::FolderPath().rfind(mScratch / "state/wimbrel-runtime-", 0), 0u) << LaunchFiles::FolderPath();
    std::string read;
    ASSERT_TRUE(LaunchFiles::Read("Params", &read));
    EXPECT_EQ(read, "x");
    EXPECT_FALSE(PathExists(mScratch / "elsewhere/Params"));
    // A name that would climb out of the folder is refused with an exception instead of being
    // turned into a path.
    EXPECT_TRUE(ThrowsFile([] { LaunchFiles::PathOf("../Params"); }, kFileWhatOther, kFileWhenOpen));
}

// A file is removed only while it holds what its writer wrote; one that
// holds another's is left under its name, whatever was left aside before.
TEST_F(LaunchFilesTest, AFileIsRemovedOnlyWhileItHoldsItsWritersBytes)
{
    struct Case {
        const char* what;
        const char* held;  // nullptr: no file
        bool removed;
    };
    const Case cases[] = {
        {"its own", "own key\n", true},
        {"another's", "other key\n", false},
        {"none", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case of another's bytes leaves its file behind, and the case after it needs the name
        // to be empty.
        LaunchFiles::Remove("Key");
        if (c.held)
            LaunchFiles::Write("Key", "Key.tmp", c.held);
        // Planted in every round so that the name for setting aside is already taken when the call
        // starts. Its bytes must neither affect the result nor survive.
        LaunchFiles::Write("Key.aside", "Key.tmp", "left from before");
        EXPECT_EQ(LaunchFiles::RemoveIfHolding("Key", "Key.aside", "own key\n"), c.removed);
        std::string read;
        // Read succeeds only when a file was there and was kept. For the three cases in order that
        // is false, true, false.
        EXPECT_EQ(LaunchFiles::Read("Key", &read), c.held && !c.removed);
        if (c.held && !c.removed) {
            EXPECT_EQ(read, c.held);
        }
        EXPECT_FALSE(LaunchFiles::Exists("Key.aside"));
    }
}

TEST_F(LaunchFilesTest, LaunchLockExcludesOtherLaunchersOfTheSameHandshake)
{
    CLaunchLock first("Indexer.lock");
    CLaunchLock second("Indexer.lock");
    CLaunchLock other("Crawler.lock");
    ASSERT_TRUE(first.Acquire(-1));
    // The second object is in the same process, so the lock has to exclude by object and not just
    // by process. A lock of another name is unaffected.
    EXPECT_FALSE(second.Acquire(0.05));
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(other.Acquire(0));

    // Another process is kept out as well, until the holder releases.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the lock through an object of its own, since the one inherited from the
        // parent already counts as holding it.
        CLaunchLock lock("Indexer.lock");
        const bool early = lock.Acquire(0.05);
        lock.Release();
        // _exit skips destructors and exit handlers, so the child does not run the cleanup of the
        // lock and scratch folder it inherited. The status carries the result back: 0 means the
        // child was kept out.
        _exit(early ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    first.Release();
    // The same object that failed earlier can try again, and succeeds once the holder has
    // released.
    EXPECT_TRUE(second.Acquire(5));
    struct stat st;
    ASSERT_EQ(lstat(In("Indexer.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
