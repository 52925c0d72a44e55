// Process lookup by exact name, the starter's apply arguments and the
// one-shot password file.

#include "serverconfig/startercontrol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"
#include "serverconfig/tests/support/namedprocesses.h"

namespace {

bool Contains(const std::vector<int>& pids, int pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Two of the four children share the name looked up, so only the state of the killed one can keep
// it out of the list. The other two contain the name, one with a letter after it and one with text
// before it, and would be found by a prefix or substring match.
TEST(StarterControl, ProcessesAreFoundByTheirExactNameAndZombiesLeftOut)
{
    ScratchFolder folder;
    NamedProcesses processes(folder);
    const pid_t exact = processes.Start("culler");
    const pid_t longer = processes.Start("cullers");
    const pid_t prefixed = processes.Start("my-culler");
    const pid_t ended = processes.Start("culler");
    ASSERT_TRUE(exact > 0 && longer > 0 && prefixed > 0 && ended > 0);
    kill(ended, SIGKILL);  // not reaped yet: a zombie
    // In /proc/<pid>/stat the state letter follows the name in parentheses, so ") Z" means zombie.
    // The wait is needed because kill returns before the process has ended.
    const std::string stat = "/proc/" + std::to_string(ended) + "/stat";
    ASSERT_TRUE(WaitFor([&] { return ReadText(stat).find(") Z") != std::string::npos; }, 30));

    // Waiting until the exact match is listed gives the absence checks below a lookup known to
    // find something.
    ASSERT_TRUE(WaitFor([&] { return Contains(FindOwnProcesses("culler"), exact); }, 30));
    const std::vector<int> found = FindOwnProcesses("culler");
    EXPECT_FALSE(Contains(found, longer));
    EXPECT_FALSE(Contains(found, prefixed));
    EXPECT_FALSE(Contains(found, ended));
    // Found under its own name, the longer one was missing above because of its name, not because
    // it was not running.
    EXPECT_TRUE(Contains(FindOwnProcesses("cullers"), longer));
}

TEST(StarterControl, ApplyArguments)
{
    struct Case {
        int mode;
        std::string port;
        std::string login;
        std::vector<std::string> expected;
    };
    // One port fills both ends of the range, "50123" giving first and last 50123, and an empty
    // port gives 0 for both. Modes 1 and 2 both give autostart 1. Without a login the -login and
    // -pass pairs are left out; with one, the password goes as "@" and the file's path, not as
    // text.
    const std::vector<Case> cases = {
        {0, "", "", {"-autostart", "0", "-firstport", "0", "-lastport", "0", "-quit"}},
        {1, "50123", "", {"-autostart", "1", "-firstport", "50123", "-lastport", "50123", "-quit"}},
        {2, "", "boss",
         {"-autostart", "1", "-firstport", "0", "-lastport", "0", "-login", "boss", "-pass", "@/run/p", "-quit"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StarterApplyArguments(c.mode, c.port, c.login, "/run/p"), c.expected) << c.mode;
}

TEST(StarterControl, APasswordFileIsPrivateAndGoesWithItsObject)
{
    ScratchHome home;
    std::string path;
    {
        OneShotSecretFile file;
        std::string reason;
        ASSERT_TRUE(file.Create("pass word", reason)) << reason;
        path = file.Path();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(path.rfind(home.Root() / "run/wimbrel/", 0), 0u) << path;
        struct stat info {};
        // lstat does not follow a symbolic link, so a link at this path would fail the regular
        // file check.
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadText(path), "pass word\n");

        OneShotSecretFile second;
        ASSERT_TRUE(second.Create("other", reason));
        EXPECT_NE(second.Path(), path);
        OneShotSecretFile broken;
        // The file holds the password as one line, so a password with a line break is turned down
        // and no path is set.
        EXPECT_FALSE(broken.Create("two\nlines", reason));
        EXPECT_TRUE(broken.Path().empty());
    }
    EXPECT_FALSE(PathExists(path));
}

}  // namespace
