// The privileged helper as a process, run directly as root with its unit
// folder redirected into the test's scratch folder (never the system's).

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/platform/filespec.h"
#include "foundation/platform/posix/processservicesimp.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"
#include "serverconfig/startercontrol.h"
#include "serverconfig/stewardhelper.h"

// Handed to posix_spawn below, so the helper started there gets this process's environment as it
// is at that moment.
extern char** environ;

namespace {

const std::string kHelper = WIMBREL_BINARY_DIR "/bin/steward-helper";
const std::string kWarden = WIMBREL_BINARY_DIR "/bin/warden";

// Gives each test its own empty unit folder and the resolved path of the built starter. Requests
// go through RunHelper as separate processes; the tests judge them by exit status and by the files
// left in the folder.
class StewardHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (getuid() != 0)
            GTEST_SKIP() << "the helper runs as root";
        mWarden = RealPath(kWarden);
        ASSERT_FALSE(mWarden.empty());
    }
    // With a null buffer realpath allocates its result, which the caller must free. A path that
    // cannot be resolved gives an empty string, which SetUp turns into a failure.
    static std::string RealPath(const std::string& path)
    {
        char* resolved = realpath(path.c_str(), nullptr);
        std::string result = resolved ? resolved : "";
        free(resolved);
        return result;
    }
    // The folder option goes in front of the request, so a test passes only the request's own
    // words. Tests that need another folder, or the error text, call RunTool themselves.
    int RunHelper(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{"--unit-folder", mUnits.Path()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return RunTool(kHelper, all).exitStatus;
    }
    std::string UnitFile() const { return mUnits / (std::string(kStarterLabel) + ".service"); }
    std::string EnableLink() const
    {
        // systemd takes a unit as enabled for a target when a link to it lies in the target's
        // .wants folder.
        return mUnits / ("multi-user.target.wants/" + std::string(kStarterLabel) + ".service");
    }

    ScratchFolder mUnits;
    std::string mWarden;
};

TEST_F(StewardHelperTest, InstallsTheStartersUnitForTheUserWhoAskedAndRemovesIt)
{
    // The request's words are the action, the label, the starter's full path and the user who
    // asks.
    ASSERT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperDone);
    struct stat info {};
    ASSERT_EQ(stat(UnitFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // no secret in it: the user's programs read it
    const std::string text = ReadText(UnitFile());
    EXPECT_NE(text.find("User=root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + mWarden + "\"\n"), std::string::npos) << text;
    EXPECT_TRUE(PathExists(EnableLink()));

    // The starter's own check (as the starter does before writing its
    // registration) finds it is the one it would write.
    const CProcessServicesImp services(mUnits.Path());
    bool installed = false, matches = false, writable = false;
    // The unit folder is handed to the same service code the starter uses, so the helper's text
    // and the starter's idea of it cannot drift apart unnoticed.
    services.CheckStartupProcess(CFileSpec(mWarden, false), kStarterLabel, true, installed, matches, writable);
    EXPECT_TRUE(installed);
    EXPECT_TRUE(matches);

    // Removing must take the enabling link along with the unit, or the link would be left pointing
    // at nothing.
    ASSERT_EQ(RunHelper({"remove", kStarterLabel, mWarden, "root"}), kHelperDone);
    EXPECT_FALSE(PathExists(UnitFile()));
    EXPECT_FALSE(PathExists(EnableLink()));
}

// Installed again over the user's own unit (the window's Apply after a
// change of mode), the unit is written anew, still enabled; the additions
// made beside it the way systemd keeps them (a drop-in folder) stay.
TEST_F(StewardHelperTest, AReinstallOverTheUsersOwnUnitKeepsItsDropIns)
{
    ASSERT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperDone);
    const std::string dropIns = mUnits / (std::string(kStarterLabel) + ".service.d");
    ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
    WriteBytes(dropIns + "/override.conf", "[Service]\nEnvironment=LANG=fr_FR.UTF-8\n");
    const std::string first = ReadText(UnitFile());
    ASSERT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperDone);
    // The same request must give the same text, byte for byte.
    EXPECT_EQ(ReadText(UnitFile()), first);
    EXPECT_TRUE(PathExists(EnableLink()));
    EXPECT_EQ(ReadText(dropIns + "/override.conf"), "[Service]\nEnvironment=LANG=fr_FR.UTF-8\n");
    ASSERT_EQ(RunHelper({"remove", kStarterLabel, mWarden, "root"}), kHelperDone);
}

TEST_F(StewardHelperTest, RefusesAnythingButTheStarterOfTheUserWhoAsked)
{
    ScratchFolder other;
    // The copy has the starter's bytes and is executable, so its place is all that sets it apart
    // from the real one.
    const std::string copy = other / "warden";
    WriteBytes(copy, ReadBytes(mWarden));
    chmod(copy.c_str(), 0755);
    // Each request differs in one way from the install accepted above: label, program, place of
    // the program, a path that is not full, user, action, a word too few, a word too many.
    const std::vector<std::vector<std::string>> requests = {
        {"install", "com.example.other", mWarden, "root"},
        {"install", kStarterLabel, "/bin/sh", "root"},
        {"install", kStarterLabel, copy, "root"},
        {"install", kStarterLabel, "warden", "root"},
        {"install", kStarterLabel, mWarden, "nobody"},
        {"chown", kStarterLabel, mWarden, "root"},
        {"install", kStarterLabel, mWarden},
        {"install", kStarterLabel, mWarden, "root", "extra"},
    };
    for (const auto& request : requests) {
        std::string shown;
        for (const auto& word : request)
            shown += word + " ";
        EXPECT_EQ(RunHelper(request), kHelperRefused) << shown;
        // Checked after each request, so a unit written despite a refusal is reported with the
        // request that caused it.
        EXPECT_FALSE(PathExists(UnitFile())) << shown;
    }
}

TEST_F(StewardHelperTest, LeavesAnotherUsersUnitAlone)
{
    // Label and program are the ones root would ask for; the User line is what makes this unit
    // somebody else's.
    const std::string text = "[Unit]\nDescription=" + std::string(kStarterLabel) + "\n\n[Service]\nExecStart=\"" +
                              mWarden + "\"\nUser=nobody\n";
    WriteBytes(UnitFile(), text);
    EXPECT_EQ(RunHelper({"remove", kStarterLabel, mWarden, "root"}), kHelperRefused);
    EXPECT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperRefused);
    EXPECT_EQ(ReadText(UnitFile()), text);
}

// Another user's unit written between this user's check (no unit yet) and
// the write (another user's helper ran meanwhile) is not written over: the
// helper acts only on what it checked, and says it did not install.
TEST_F(StewardHelperTest, AnotherUsersUnitWrittenAfterTheCheckIsNotWrittenOver)
{
    // Test and helper meet through files in this folder: "at" and "armed" set up the hold, "held"
    // shows that the helper has reached it, and "release" lets it go on.
    ScratchFolder gate;
    // The hold is at the rename or link of the temporary unit file, when the check is over but the
    // unit's final name is not yet taken.
    WriteBytes(gate / "at", "steward-helper rename|link " + std::string(kStarterLabel) + ".service.tmp-* 1\n");
    WriteBytes(gate / "armed", "");
    std::vector<std::string> arguments{kHelper, "--unit-folder", mUnits.Path(), "install", kStarterLabel, mWarden,
                                       "root"};
    // posix_spawn wants a null-terminated array of char pointers. They point into the strings of
    // arguments, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildProcess helper;
    {
        // The hold needs to last only over the spawn, because the child keeps its own copy of the
        // environment.
        ScopedJournalHold hold(gate.Path());
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kHelper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        helper.Adopt(pid);
    }
    // Reap is in the condition so that a helper that ends early stops the wait at once; the next
    // line then tells the two outcomes apart.
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate / "held") || helper.Reap(); }, 60));
    ASSERT_TRUE(PathExists(gate / "held")) << "the helper ended without its write being held";
    const std::string text = "[Unit]\nDescription=" + std::string(kStarterLabel) + "\n\n[Service]\nExecStart=\"" +
                              mWarden + "\"\nUser=nobody\n";
    // The order matters: the other user's unit must be in place before the release, or the helper
    // would find the name free.
    WriteBytes(UnitFile(), text);
    WriteBytes(gate / "release", "");
    ASSERT_TRUE(helper.WaitForExit(60));
    // WEXITSTATUS means something only after a normal exit, so a helper killed by a signal must
    // fail here first.
    ASSERT_TRUE(WIFEXITED(helper.ExitStatus()));
    EXPECT_NE(WEXITSTATUS(helper.ExitStatus()), kHelperDone) << "said installed";
    EXPECT_EQ(ReadText(UnitFile()), text);
    EXPECT_FALSE(PathExists(EnableLink()));
}

TEST_F(StewardHelperTest, TheUnitFolderIsOnlyForRootRunningItDirectly)
{
    {
        // Through pkexec the caller's environment is not trusted.
        ScopedEnv pkexec("PKEXEC_UID", "0");
        // The request is one that succeeds without PKEXEC_UID, and the variable even names root,
        // so its presence alone brings the refusal.
        EXPECT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperRefused);
    }
    // RunTool is used directly because RunHelper would put the test's own folder first.
    EXPECT_EQ(RunTool(kHelper, {"--unit-folder", "relative", "install", kStarterLabel, mWarden, "root"}).exitStatus,
              kHelperRefused);
    if (access("/usr/bin/setpriv", X_OK) == 0) {
        // Open to everyone, so the folder's mode is not what stops the unprivileged helper.
        chmod(mUnits.Path().c_str(), 0777);
        const ToolResult unprivileged =
            RunTool("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kHelper, "--unit-folder",
                                         mUnits.Path(), "install", kStarterLabel, mWarden, "nobody"});
        EXPECT_EQ(unprivileged.exitStatus, kHelperRefused);
    }
    EXPECT_FALSE(PathExists(UnitFile()));
}

TEST_F(StewardHelperTest, StartAndStopNeedSystemd)
{
    if (StewardPaths().SystemdRuns())
        GTEST_SKIP() << "systemd runs here: starting would reach the real service manager";
    // Installing and removing only change files and work without systemd. With the unit in place,
    // start and stop can fail only for want of a service manager.
    ASSERT_EQ(RunHelper({"install", kStarterLabel, mWarden, "root"}), kHelperDone);
    EXPECT_EQ(RunHelper({"start", kStarterLabel, mWarden, "root"}), kHelperNoSystemd);
    EXPECT_EQ(RunHelper({"stop", kStarterLabel, mWarden, "root"}), kHelperNoSystemd);
    EXPECT_EQ(RunHelper({"remove", kStarterLabel, mWarden, "root"}), kHelperDone);
}

TEST_F(StewardHelperTest, CopiesAndMovesFilesAndFoldersWithFullPaths)
{
    ScratchFolder files;
    WriteBytes(files / "report", "new");
    WriteBytes(files / "old", "old");
    // The target exists, so --replace is needed; the same kind of copy without it is refused in
    // the next test.
    const ToolResult copied = RunTool(kHelper, {"copy", "--replace", files / "report", files / "old"});
    EXPECT_EQ(copied.exitStatus, kHelperDone) << copied.errors;
    EXPECT_EQ(ReadBytes(files / "old"), "new");
    EXPECT_EQ(ReadBytes(files / "report"), "new");

    const ToolResult moved = RunTool(kHelper, {"move", files / "report", files / "moved"});
    EXPECT_EQ(moved.exitStatus, kHelperDone) << moved.errors;
    EXPECT_EQ(ReadBytes(files / "moved"), "new");
    EXPECT_FALSE(PathExists(files / "report"));

    // A failing copy: the helper says so, the item it would replace stays.
    const ToolResult failed = RunTool(kHelper, {"copy", "--replace", "/proc/self/mem", files / "old"});
    // Reading /proc/self/mem from offset 0 fails, as nothing is mapped there. The request passes
    // the checks and breaks during the copy, hence kHelperFailed and not kHelperRefused.
    EXPECT_EQ(failed.exitStatus, kHelperFailed);
    EXPECT_NE(failed.errors.find("/proc/self/mem"), std::string::npos) << failed.errors;
    // "new" is what the first copy put here; an emptied or half-written file would show that the
    // target was touched before the copy was complete.
    EXPECT_EQ(ReadBytes(files / "old"), "new");
}

TEST_F(StewardHelperTest, RefusesFileRequestsItCannotCheck)
{
    ScratchFolder files;
    WriteBytes(files / "source", "new");
    WriteBytes(files / "taken", "old");
    // Some of these targets, such as those with "/./" or "//", lead to a usable place and are
    // refused for their spelling. The others have a relative or missing source, the root as
    // target, a missing parent folder, a taken target without --replace, an unknown option, or the
    // wrong number of words.
    const std::vector<std::vector<std::string>> requests = {
        {"copy", "source", files / "copy"},
        {"copy", files / "source", files.Path() + "/../copy"},
        {"copy", files / "source", files.Path() + "/./copy"},
        {"copy", files / "source", files.Path() + "//copy"},
        {"copy", files / "source", "/"},
        {"copy", files / "source", files / "missing/copy"},
        {"copy", files / "missing", files / "copy"},
        {"copy", files / "source", files / "taken"},
        {"copy", "--force", files / "source", files / "copy"},
        {"copy", files / "source"},
        {"move", files / "source", files / "copy", "extra"},
        {"move", "-R", files / "source", files / "copy"},
    };
    for (const auto& request : requests) {
        std::string shown;
        for (const auto& word : request)
            shown += word + " ";
        const ToolResult result = RunTool(kHelper, request);
        EXPECT_EQ(result.exitStatus, kHelperRefused) << shown;
        // A refusal must also say something on the error output, not only set the exit status.
        EXPECT_FALSE(result.errors.empty()) << shown;
    }
    EXPECT_FALSE(PathExists(files / "copy"));
    EXPECT_EQ(ReadBytes(files / "source"), "new");
    EXPECT_EQ(ReadBytes(files / "taken"), "old");
    if (access("/usr/bin/setpriv", X_OK) == 0) {
        // As with the unit folder, the mode is opened so that the refusal comes from who runs the
        // helper.
        chmod(files.Path().c_str(), 0777);
        const ToolResult unprivileged = RunTool("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                                     "--clear-groups", kHelper, "copy",
                                                                     files / "source", files / "copy"});
        EXPECT_EQ(unprivileged.exitStatus, kHelperRefused);
        EXPECT_FALSE(PathExists(files / "copy"));
    }
}

}  // namespace
