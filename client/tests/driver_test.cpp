// The library as a client program uses it: the driver program calls the C
// API, pumps WBIdle and prints the source changes, against a real culler and
// against the scripted server for the failures.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "client/tests/support/driverprocess.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchparams.h"
#include "foundation/tests/support/process_test_support.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/tests/support/wardenprocess.h"

namespace WP = WimbrelProtocol;

// Runs a real culler with a known local key and lets the driver log in twice, once with that key
// and once with another. No user or password is passed, so the outcome depends on the key alone.
TEST(Driver, LogsInToARealCullerAsAdministratorWithTheLocalKey)
{
    CullerProcess culler;
    IndexerParams params = culler.DefaultParams();
    params.sourceID = 5;
    params.localLoginKey = "driver-local-key";
    // The launch yields raw result bytes, and parsing them gives the query port that both driver
    // runs need. The asserts stop the test here, since without a port nothing below could be
    // judged.
    const auto bytes = culler.Launch(params);
    ASSERT_TRUE(bytes.has_value());
    IndexerResult result;
    ASSERT_TRUE(ParseIndexerResult(*bytes, result));
    ASSERT_TRUE(result.levels.empty());

    // The "5" repeats params.sourceID, so client and culler speak of the same index.
    const DriverRun run = RunDriver(culler.Root(), {"--index", "127.0.0.1", std::to_string(result.queryPort), "5",
                                                    "--key", "driver-local-key", "--admin", "--until", "logged"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.Lines({"kind=index", "conn=2", "logged=1", "admin=1", "collection=1"}).size(), 1u) << run.output;
    EXPECT_TRUE(run.Lines({"reason=5"}).empty()) << run.output;

    // A wrong key and nothing else counts as no credentials, reported once.
    const DriverRun refused = RunDriver(culler.Root(), {"--index", "127.0.0.1", std::to_string(result.queryPort), "5",
                                                        "--key", "not-the-key", "--admin", "--until", "reason"});
    // Status 0 despite the refused login: the driver was told to wait for a reason, and it got
    // one.
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_TRUE(refused.Lines({"logged=1"}).empty()) << refused.output;
    EXPECT_EQ(refused.Lines({"reason=9"}).size(), 1u) << refused.output;
    // The culler serves both runs, so it is ended only now, and it must then exit on being asked.
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

// Four ways to fail, each tied to the reason number the client must print: a refused login 5, a
// server of another version 17, a port nobody listens on 3 and an unknown host name 2.
TEST(Driver, ReportsEachFailureOnceWithItsReason)
{
    ScratchFolder scratch;
    // Answers the index info and then refuses the login. Other requests get no reply, which is
    // enough because the client should give up after the refusal.
    auto handler = [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo)
            session.Send(IndexInfoReply("key"));
        else if (name == WP::login)
            session.Send(IndexLoginReply(false, false, 3001));
    };
    ScriptedServer wrongPassword(ScriptedServer::IndexServer(handler));
    // Same script with only the version altered, so a different reason in this case can come only
    // from the version.
    ScriptedServer::Script newer = ScriptedServer::IndexServer(handler);
    newer.version = "4.0";
    ScriptedServer newerServer(newer);
    // Opens a server port just to learn a number that was free a moment ago, then closes it, so
    // that a connection to it finds no listener.
    CNetConnection closed;
    const unsigned short closedPort = closed.SetServerPort(false, 0, 0, 1);
    closed.Disconnect();

    struct Case {
        std::string host;
        unsigned short port;
        int reason;
    } cases[] = {{"127.0.0.1", wrongPassword.Port(), 5},
                 {"127.0.0.1", newerServer.Port(), 17},
                 {"127.0.0.1", closedPort, 3},
                 {"no-such.invalid", 4000, 2}};
    for (const Case& c : cases) {
        const DriverRun run = RunDriver(scratch, {"--index", c.host, std::to_string(c.port), "1", "--user", "ann",
                                                  "--password", "pw", "--until", "reason"});
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string reason = "reason=" + std::to_string(c.reason);
        EXPECT_EQ(run.Lines({reason}).size(), 1u) << run.output;
        // Lines with any reason, less those with reason=0, must leave exactly one. If six changes
        // are printed and five carry reason=0, 6 - 5 = 1 passes; a second failure with another
        // number would give 2, which the check above would not notice.
        EXPECT_EQ(run.Lines({"reason="}).size() - run.Lines({"reason=0"}).size(), 1u) << run.output;
    }
}

namespace {

// WIMBREL_BINARY_DIR must expand to a string literal, as it is joined to the path at compile time.
const std::string kGleanerPath = WIMBREL_BINARY_DIR "/bin/gleaner";
const std::string kFakeIndexerPath = WIMBREL_BINARY_DIR "/bin/fakeindexer";

}  // namespace

// Walks through a first run: the settings file does not exist yet, so the driver makes a key,
// launches the culler and has to log in with that new key. Neither a user nor --admin is passed,
// yet the index must report admin=1.
TEST(Driver, LaunchesALocalCullerWithItsGleanerAndLogsInWithTheKeyOfItsSettings)
{
    WardenHome home;
    const std::string index = home.Root() / "Local.wbindex";
    std::filesystem::create_directories(index);
    const std::string settings = home.Root() / "client.prefs";
    // A launch on a loaded machine under a sanitizer takes more than the
    // driver's usual half minute.
    const DriverRun run = RunDriver(home.Root(), {"--settings", settings, "--launch-indexer", kCullerProgram,
                                                  kGleanerPath, index, "--until", "launched", "--seconds", "120"});
    // The launched culler is not tied to the end of the driver here, so the test ends it itself,
    // ahead of the checks and whatever their outcome.
    KillIndexerOf(index);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("settings key-created=1 read=1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("launched error=0 reason=0"), std::string::npos) << run.output;
    EXPECT_EQ(run.Lines({"change !WBCategorySearchSource!IndexedFiles!", "kind=index", "logged=1", "admin=1",
                         "collection=1"})
                  .size(),
              1u)
        << run.output;
    // The key has to be in the file too, not just in the driver's memory, or the next run could
    // not use it.
    EXPECT_NE(ReadText(settings).find("<localLoginKey>"), std::string::npos);
}

// Each case makes the launch fail in its own way and expects one error number, with the driver
// still finishing in order. The first two steer the fake indexer through a mode file in the index
// folder; in the third the program does not exist, so the mode has no effect.
TEST(Driver, ReportsAFailedLocalLaunchAndGoesOn)
{
    WardenHome home;
    const std::string index = home.Root() / "Local.wbindex";
    std::filesystem::create_directories(index);
    struct Case {
        const char* mode;
        std::string program;
        const char* line;
    };
    const Case cases[] = {
        {"levels 3 5", kFakeIndexerPath, "launched error=1003 reason=0"},
        {"truncated", kFakeIndexerPath, "launched error=999 reason=0"},
        {"ok", home.Root() / "no-such-culler", "launched error=102 reason=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        WriteBytes(index + "/fake-mode", c.mode);
        const DriverRun run =
            RunDriver(home.Root(), {"--launch-indexer", c.program, kGleanerPath, index, "--until", "launched"});
        // A failed launch meets "launched" as well, so the status is 0 and only the printed line
        // tells the cases apart.
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        // "end" comes after the center's release, which shows that the failed launch did not block
        // the shutdown.
        EXPECT_NE(run.output.find("end\n"), std::string::npos) << run.output;
    }
}

// Two launches in a row: the driver starts warden, and warden's one index, not launched at
// startup, has to be running and logged in before "launched" is met.
TEST(Driver, LaunchesALocalWardenWhichLaunchesItsStoppedIndex)
{
    WardenHome home;
    StarterSettings settings;
    settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
    settings.mDisableLaunchAtStartup = true;
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = home.Root() / "Docs.wbindex";
    settings.mSources = {docs};
    // Kept equal to the highest ID in mSources, here the 1 of Docs.
    settings.mHighestSrcID = 1;
    WriteUsers(home, settings);
    const DriverRun run = RunDriver(home.Root(), {"--settings", home.Root() / "client.prefs", "--launch-starter",
                                                  kWardenProgram, "--until", "launched", "--seconds", "120"});
    // The index goes first and warden second, both before the checks, so that neither process
    // outlives the test.
    KillIndexerOf(docs.mPath);
    home.KillRecordedWarden();
    EXPECT_EQ(run.status, 0) << run.output << home.Log();
    EXPECT_NE(run.output.find("launched error=0 reason=0"), std::string::npos) << run.output;
    EXPECT_EQ(run.Lines({"change Docs", "kind=index", "logged=1", "admin=1", "collection=1"}).size(), 1u)
        << run.output;
}

// A local warden whose client is killed while it launches it ends all the
// same where orphans go to a process other than init (a service manager, a
// container's first process, here the test itself): killed before warden
// first looked at its launcher, or once warden listens, the client not
// connected to it.
TEST(Driver, ALocalWardenWhoseClientIsKilledAtItsLaunchEndsThoughOrphansGoToASubreaper)
{
    // Makes this process the one that orphaned descendants are handed to, in place of init. It
    // must be set before the driver is spawned and last until warden has ended, as warden's new
    // parent is decided when the driver dies.
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    WardenHome home;
    StarterSettings settings;
    settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
    settings.mDisableLaunchAtStartup = true;
    WriteUsers(home, settings);
    const std::string orphanStarter = home.Root() / "orphanstart";
    WriteOrphanStarter(orphanStarter, kWardenProgram);
    // Stops its client before warden starts, so that no client comes.
    const std::string stoppingStarter = home.Root() / "stopstart";
    // $PPID is the driver, which is stopped before warden exists. The exec then keeps the shell's
    // process ID and turns it into warden, so warden is a direct child of the driver, and "$@"
    // hands on the arguments it was given.
    WriteBytes(stoppingStarter, "#!/bin/sh\nkill -STOP $PPID\nexec '" + std::string(kWardenProgram) + "' \"$@\"\n");
    // The driver runs the script as a program, so it needs the execute bit.
    chmod(stoppingStarter.c_str(), 0700);
    struct Case {
        const char* name;
        bool beforeItLooks;  // warden starts only once its client is gone
    };
    const Case cases[] = {{"before warden looks", true}, {"once warden listens", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home. A log left by the first would satisfy the search for the port
        // line in the second before its warden listens.
        std::filesystem::remove(home.LogPath());
        const std::string out = home.Root() / "driver.out";
        const std::vector<std::string> args{kDriverProgram,  "--settings", home.Root() / "client.prefs",
                                            "--launch-starter", c.beforeItLooks ? orphanStarter : stoppingStarter,
                                            "--until",          "never",    "--seconds",
                                            "600"};
        // "never" matches no condition and 600 seconds is far beyond the test's waits, so the
        // driver does not end by itself before it is killed.
        const pid_t pid = SpawnWithOutput(args, out);
        ASSERT_GT(pid, 0);
        ChildProcess driver;
        driver.Adopt(pid);
        int launched = 0;
        // Also stops waiting when the driver has exited, so a broken start fails quickly; the
        // assert on launched below then tells the two endings apart.
        ASSERT_TRUE(WaitFor(
            [&] {
                // Looks for a child of the driver by name. In the first case that is the script
                // itself, still waiting; in the second the name "warden" appears only after the
                // exec, so the client is already stopped by then.
                for (const ListedProcess& process : RunningProcesses())
                    if (process.parent == pid && process.name == (c.beforeItLooks ? "orphanstart" : "warden"))
                        launched = process.pid;
                return launched > 0 || driver.Reap();
            },
            kWardenStartLimit));
        ASSERT_GT(launched, 0) << ReadBytes(out);
        WardenProcess warden(home);
        if (!c.beforeItLooks) {
            // The client does nothing more: warden listens, no client comes.
            ASSERT_TRUE(WaitFor([&] { return home.Log().find("starter server port = ") != std::string::npos; },
                                kWardenStartLimit));
        }
        driver.Kill();
        // Now a child of this process.
        warden.Adopt(launched);
        // The test sends warden no signal: it must notice the loss of its launcher by itself,
        // though its parent is now this process and not process 1. The log line confirms that this
        // was why it ended.
        EXPECT_TRUE(warden.WaitForExit()) << home.Log();
        EXPECT_NE(home.Log().find("the program that launched this starter has ended\n"), std::string::npos)
            << home.Log();
    }
}

// What lies at the client's settings path is read only when it is a regular
// file: a FIFO does not hang the start, a link is never followed (its target
// is neither read nor written); each is kept aside and a fresh file written.
TEST(Driver, OnlyARegularFileIsReadAtTheSettingsPath)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& target)> make;
        // Whether an entry named like the settings file plus ".damaged" must exist afterwards. For
        // the link to nothing none is expected.
        bool keptAside;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         true},
        {"a link to a file",
         [](const std::string& path, const std::string& target) {
             // A valid file with a recognisable key: if the link were followed, this key would be
             // taken over and could turn up in the fresh file.
             WriteBytes(target, "<Preferences><localLoginKey>target-key</localLoginKey></Preferences>");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         true},
        {"a link to nothing",
         [](const std::string& path, const std::string& target) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const std::string path = home.Root() / "client.prefs";
        const std::string target = home.Root() / "elsewhere.prefs";
        // An ASSERT inside a lambda leaves only the lambda. This wrapper carries the failure out,
        // so the test does not go on with a path that was never set up.
        ASSERT_NO_FATAL_FAILURE(c.make(path, target));
        // In two of the cases the target does not exist. Reading it the same way before and after
        // still shows whether something was written through the link.
        const std::string before = ReadBytes(target);
        // The connection to port 1 is there only to fail: its reason ends the run soon after the
        // settings have been read.
        const DriverRun run = RunDriver(home.Root(), {"--settings", path, "--starter", "127.0.0.1", "1", "--until",
                                                      "reason", "--seconds", "30"},
                                        60);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("settings key-created=1"), std::string::npos) << run.output;
        struct stat status {};
        // lstat looks at the path itself. stat would follow a link left in place and report its
        // target as a regular file, so the check would pass wrongly.
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "a fresh settings file";
        EXPECT_EQ(ReadBytes(path).find("target-key"), std::string::npos);
        EXPECT_EQ(ReadBytes(target), before) << "the link's target is untouched";
        // lstat again, because what was kept may itself be a link. It overwrites status, so the
        // file type has to be checked before this.
        EXPECT_EQ(lstat((path + ".damaged").c_str(), &status) == 0, c.keptAside);
    }
}
