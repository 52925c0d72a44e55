// Running tools as the user and with administrator rights: the ordinary
// form runs the real tools; the privileged form goes through stand-ins for
// pkexec (missing, refusing, dismissed, or running the real helper as root
// when the test runs as root), never through polkit.

#include "app/shell/subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"

namespace {

// Doubles as the tool to run and as the exact text expected at the start of a logged command line.
const std::string kHelper = WIMBREL_BINARY_DIR "/bin/steward-helper";

TEST(ExecuteSubprocess, RunsToolsAsTheUser)
{
    // Each row differs in how the run ends, and the one loop checks output, status and error text
    // together.
    ScratchFolder scratch;
    WriteBytes(scratch / "data", "not a program");
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> arguments;
        bool hasOutput;
        size_t outputSize;
        int status;
        const char* says;
    };
    // The word godwit plus echo's newline makes 7 bytes. 1048576 bytes is far beyond the 64 KiB a
    // Linux pipe holds by default, so the caller has to read while the child is still writing, or
    // both would wait for ever. The tool that prints "partial" and exits with 3 must yield no
    // output at all, and the shell that kills itself has no exit code to pass on.
    const std::vector<Case> cases = {
        {"output", "/bin/echo", {"godwit"}, true, 7, kSubprocessDone, ""},
        {"more output than a pipe holds", "/bin/sh", {"-c", "head -c 1048576 /dev/zero"}, true, 1048576,
         kSubprocessDone, ""},
        {"no tool", scratch / "missing", {}, false, 0, kSubprocessToolMissing, "There is no program at"},
        {"not a program", scratch / "data", {}, false, 0, kSubprocessNotStarted, "could not be started"},
        {"a failing tool", "/bin/sh", {"-c", "echo partial; echo 'it broke' >&2; exit 3"}, false, 0, 3, "it broke"},
        {"a killed tool", "/bin/sh", {"-c", "kill -9 $$"}, false, 0, kSubprocessAbnormalEnd, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value none of the rows expects, so a call that forgets to set the status is caught.
        int status = 12345;
        std::string error;
        const std::optional<std::string> output = ExecuteSubprocess(c.tool, c.arguments, nullptr, {}, &status, &error);
        EXPECT_EQ(output.has_value(), c.hasOutput);
        if (output && c.hasOutput) {
            EXPECT_EQ(output->size(), c.outputSize);
        }
        EXPECT_EQ(status, c.status);
        // An empty text is found at position 0, so the successful rows pass here whatever error
        // holds.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // No reference given: an ordinary run even with a rights list.
    int status = -1;
    // The null reference alone decides this: naming the tool in the rights list does not turn the
    // call into a privileged one.
    EXPECT_EQ(ExecuteSubprocess("/bin/echo", {"x"}, nullptr, {"/bin/echo"}, &status).value_or(""), "x\n");
    EXPECT_EQ(status, kSubprocessDone);
}

TEST(CopyOrMoveFSItem, CopiesAndMovesAsTheUser)
{
    // The steps build on each other: the copy leaves the source folder in place, the move then
    // takes a file out of it, and the refusals use that moved file.
    ScratchFolder scratch;
    std::filesystem::create_directories(scratch / "folder/inner");
    WriteBytes(scratch / "folder/inner/a", "new");
    std::filesystem::create_directories(scratch / "target");
    WriteBytes(scratch / "target/old", "old");

    std::string error;
    // The third argument allows replacing and the fourth asks for administrator rights. The
    // destination names the copy itself, not a folder to put it in, so folder/inner/a arrives as
    // target/inner/a.
    EXPECT_TRUE(CopyFSItem(scratch / "folder", scratch / "target", true, false, &error)) << error;
    EXPECT_EQ(ReadBytes(scratch / "target/inner/a"), "new");
    EXPECT_FALSE(PathExists(scratch / "target/old")) << "the old folder is replaced, not merged";
    EXPECT_FALSE(PathExists(scratch / "target/folder"));

    EXPECT_TRUE(MoveFSItem(scratch / "folder/inner/a", scratch / "moved", false, false, &error)) << error;
    EXPECT_EQ(ReadBytes(scratch / "moved"), "new");
    EXPECT_FALSE(PathExists(scratch / "folder/inner/a"));

    // Without leave to replace, an existing destination stops the move.
    EXPECT_FALSE(MoveFSItem(scratch / "moved", scratch / "target", false, false, &error));
    EXPECT_NE(error.find("an item is already at"), std::string::npos) << error;
    EXPECT_FALSE(CopyFSItem(scratch / "moved", scratch / "no/such/folder/copy", true, false, &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    // Neither refused call may have touched its source.
    EXPECT_EQ(ReadBytes(scratch / "moved"), "new");
}

// A pkexec stand-in: logs its arguments to pkexec.log, then says message on
// its standard error and exits with status, or (status < 0) runs them.
std::string FakePkexec(const ScratchFolder& scratch, const std::string& name, int status, const std::string& message)
{
    const std::string path = scratch / name;
    // Appending keeps the calls of one test together in a single log, each as one line with its
    // arguments joined by spaces.
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + scratch / "pkexec.log" + "'\n";
    // With exec the command takes the shell's place, so its exit status and error output reach the
    // caller as if from pkexec. In the other branch the message sits in single quotes, so it must
    // not contain one itself.
    if (status < 0)
        script += "PKEXEC_UID=$(id -u) exec \"$@\"\n";
    else
        script += "echo '" + message + "' >&2\nexit " + std::to_string(status) + "\n";
    WriteBytes(path, script);
    // The script is started directly by its path, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
}

class PrivilegedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Different contents let a test tell a replaced destination from an untouched one.
        WriteBytes(mScratch / "source", "new");
        WriteBytes(mScratch / "kept", "old");
    }
    // The tool paths outlive a single test, so they are set back to the defaults before the next
    // one runs.
    void TearDown() override { SetPrivilegedToolPaths(PrivilegedTools{}); }
    // Source and destination are as they were.
    void ExpectNothingLost()
    {
        EXPECT_EQ(ReadBytes(mScratch / "source"), "new");
        EXPECT_EQ(ReadBytes(mScratch / "kept"), "old");
    }
    std::string PkexecLog() { return PathExists(mScratch / "pkexec.log") ? ReadBytes(mScratch / "pkexec.log") : ""; }

    ScratchFolder mScratch;
};

TEST_F(PrivilegedRun, WithoutPkexecSaysSoAndRunsNothing)
{
    // Nothing exists at the first path, while the helper's path is valid, so only pkexec is
    // lacking.
    SetPrivilegedToolPaths({mScratch / "no-pkexec", kHelper});
    std::string error;
    EXPECT_FALSE(CopyFSItem(mScratch / "source", mScratch / "kept", true, true, &error));
    EXPECT_NE(error.find("pkexec, which asks for the administrator's rights, could not be run."), std::string::npos)
        << error;
    EXPECT_NE(error.find("Install the pkexec package"), std::string::npos) << error;
    ExpectNothingLost();

    AuthorizationReference reference;
    int status = 0;
    // A non-null reference asks for the privileged run. The helper is in the rights list, so the
    // status comes from the absent pkexec and not from the check of the tool.
    EXPECT_FALSE(ExecuteSubprocess(kHelper, {"copy"}, &reference, {kHelper}, &status));
    EXPECT_EQ(status, kSubprocessNoAuthorization);
    EXPECT_FALSE(reference.has_value());
}

TEST_F(PrivilegedRun, ARefusalOrADismissedPasswordSaysWhyAndLosesNothing)
{
    struct Case {
        const char* name;
        int status;
        const char* message;
        const char* says;
    };
    // Two rows share the exit status 127, so only the message can tell a refusal from a missing
    // agent.
    const std::vector<Case> cases = {
        {"not authorised", 127, "Error executing command as another user: Not authorized",
         "You are not authorised to make this change."},
        {"no agent", 127, "Error executing command as another user: No authentication agent found.",
         "No polkit authentication agent is running"},
        {"dismissed", 126, "Error executing command as another user: Request dismissed",
         "The request for an administrator's password was dismissed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkexec = FakePkexec(mScratch, std::string("pkexec-") + c.name, c.status, c.message);
        SetPrivilegedToolPaths({pkexec, kHelper});
        std::string error;
        EXPECT_FALSE(MoveFSItem(mScratch / "source", mScratch / "kept", true, true, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << "pkexec's own words: " << error;
        ExpectNothingLost();

        // The kept reference is dropped after the failed run.
        AuthorizationReference reference;
        int status = 0;
        EXPECT_FALSE(ExecuteSubprocess(kHelper, {"copy"}, &reference, {kHelper}, &status));
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(reference.has_value());
    }
    EXPECT_NE(PkexecLog().find(kHelper + " move --replace " + mScratch / "source" + " " + mScratch / "kept"),
              std::string::npos)
        << PkexecLog();
}

TEST_F(PrivilegedRun, OnlyTheHelperRunsWithAdministratorRights)
{
    SetPrivilegedToolPaths({FakePkexec(mScratch, "pkexec", -1, ""), kHelper});
    AuthorizationReference reference;
    int status = 0;
    std::string error;
    // Being in the rights list is not enough for a tool other than the helper.
    EXPECT_FALSE(ExecuteSubprocess("/bin/cp", {"--", mScratch / "source", mScratch / "kept"}, &reference,
                                   {"/bin/cp"}, &status, &error));
    EXPECT_EQ(status, kSubprocessNotPrivilegedTool);
    EXPECT_NE(error.find("Only the privileged helper"), std::string::npos) << error;
    // The helper itself, but not in the rights list.
    EXPECT_FALSE(ExecuteSubprocess(kHelper, {"copy"}, &reference, {"/bin/cp"}, &status, &error));
    EXPECT_EQ(status, kSubprocessNotPrivilegedTool);
    // A copy into a missing folder is refused before pkexec.
    EXPECT_FALSE(CopyFSItem(mScratch / "source", mScratch / "missing/copy", false, true, &error));
    EXPECT_EQ(PkexecLog(), "");
    ExpectNothingLost();
}

TEST_F(PrivilegedRun, TheHelperCopiesAndMovesAsRoot)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the helper runs as root";
    SetPrivilegedToolPaths({FakePkexec(mScratch, "pkexec", -1, ""), kHelper});
    std::string error;
    EXPECT_TRUE(CopyFSItem(mScratch / "source", mScratch / "kept", true, true, &error)) << error;
    EXPECT_EQ(ReadBytes(mScratch / "kept"), "new");
    EXPECT_TRUE(MoveFSItem(mScratch / "source", mScratch / "moved", false, true, &error)) << error;
    EXPECT_EQ(ReadBytes(mScratch / "moved"), "new");
    EXPECT_FALSE(PathExists(mScratch / "source"));

    // The helper's own refusal reaches the caller in words.
    WriteBytes(mScratch / "source", "new");
    // The destination's folder exists, so the request gets past the check for a missing folder and
    // it is the helper that objects to the dot in the path.
    EXPECT_FALSE(CopyFSItem(mScratch / "source", mScratch.Path() + "/./copy", false, true, &error));
    EXPECT_NE(error.find("full paths"), std::string::npos) << error;
    EXPECT_FALSE(PathExists(mScratch / "copy"));
    const std::string log = PkexecLog();
    // The --replace flag is there for the call that allowed replacing, and absent from the move
    // below, which did not.
    EXPECT_NE(log.find(kHelper + " copy --replace " + mScratch / "source" + " " + mScratch / "kept"), std::string::npos)
        << log;
    EXPECT_NE(log.find(kHelper + " move " + mScratch / "source" + " " + mScratch / "moved"), std::string::npos) << log;
}

}  // namespace
