// seeker as a process: one per session bus (a second start hands over to
// the running one and exits 0), SIGTERM quits like Quit and writes the
// settings.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

#include "app/admin/settingscontroller.h"
#include "app/seeker/seekercontroller.h"
#include "app/seeker/singleinstance.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "client/launchrecord.h"
#include "client/tests/support/driverprocess.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// Tests seeker's start, hand-over and quit, partly with real processes and partly with a
// SeekerController inside the test process. Each test has its own scratch home, session bus and
// offscreen platform, and started processes inherit the environment, so they meet only the seekers
// of their own test. The processes are judged from outside, by exit status, output and the files
// they leave in the home.
const std::string kSeekerProgram = WIMBREL_BINARY_DIR "/bin/seeker";

// Starts seeker with the arguments, its output in a file of the folder.
pid_t StartSeeker(const std::string& folder, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{kSeekerProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of the vector above, so it is filled only once that vector is
    // complete; adding to it later could move them.
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = folder + "/seeker.out";
    // Both streams append to one file, so neither overwrites the other and the output of several
    // starts in one test is kept.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 means success. Passing environ hands the
    // child the surroundings set up by the fixture.
    EXPECT_EQ(posix_spawn(&pid, kSeekerProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

class SeekerProcess : public ::testing::Test {
protected:
    // The bus is built on the home's folder, so the home is declared first and, as members go in
    // reverse order, outlives it.
    ScratchHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    ScopedEnv mPlatform{"QT_QPA_PLATFORM", "offscreen"};
};

// The test process plays the running seeker. It claims the instance before it starts any other, so
// each process started later must find it over the bus.
TEST_F(SeekerProcess, ASecondSeekerMakesTheRunningOneShowItsWindowAndExits)
{
    ASSERT_TRUE(mBus.Running());
    TestApplication();
    SingleInstance instance;
    ASSERT_EQ(instance.Claim({}), SingleInstance::kFirst);
    SeekerController controller;
    QObject::connect(&instance, &SingleInstance::reopenRequested, &controller, &SeekerController::Reopen);
    QStringList opened;
    QObject::connect(&instance, &SingleInstance::openRequested, [&](const QStringList& files) { opened = files; });
    controller.ApplicationWillFinishLaunching();
    ASSERT_NE(SettingsController::GetSettings(false), nullptr);
    // The window from the launch is closed and awaited to be gone, so one that shows up later can
    // only come from the second start.
    SettingsController::GetSettings(false)->Close();
    PumpUntil([] { return SettingsController::GetSettings(false) == nullptr; }, 5000);
    ASSERT_EQ(SettingsController::GetSettings(false), nullptr);

    ChildProcess second;
    second.Adopt(StartSeeker(mHome.Root().Path(), {}));
    // Reap is polled while the event loop runs. A blocking wait would deadlock: the second seeker
    // needs an answer from this process, which is given only from its event loop.
    ASSERT_TRUE(PumpUntil([&] { return second.Reap(); }, 60000));
    EXPECT_TRUE(WIFEXITED(second.ExitStatus()) && WEXITSTATUS(second.ExitStatus()) == 0);
    ASSERT_TRUE(PumpUntil([] { return SettingsController::GetSettings(false) != nullptr; }, 10000));
    EXPECT_TRUE(SettingsController::GetSettings(false)->isVisible());

    // Documents go to the running one too.
    const std::string document = mHome.Root() / "note.txt";
    ChildProcess third;
    third.Adopt(StartSeeker(mHome.Root().Path(), {document}));
    ASSERT_TRUE(PumpUntil([&] { return third.Reap(); }, 60000));
    EXPECT_TRUE(WIFEXITED(third.ExitStatus()) && WEXITSTATUS(third.ExitStatus()) == 0);
    EXPECT_EQ(opened, QStringList{QString::fromStdString(document)});
    controller.ApplicationWillTerminate();
}

TEST_F(SeekerProcess, TerminationSignalQuitsAndWritesTheSettings)
{
    ASSERT_TRUE(mBus.Running());
    ChildProcess seeker;
    seeker.Adopt(StartSeeker(mHome.Root().Path(), {}));
    const std::string settings = mHome.Root() / "home/config/com.velmor.Seeker.plist";
    ASSERT_TRUE(WaitFor([&] { return ReadText(settings).find("OldLogsCleanedUp") != std::string::npos; }, 60));
    // The key in the file showed that seeker had started and saved once. With the file deleted,
    // finding the key again after the exit proves that the quit wrote it.
    ASSERT_EQ(unlink(settings.c_str()), 0);
    seeker.Signal(SIGTERM);
    ASSERT_TRUE(seeker.WaitForExit(60)) << ReadText(mHome.Root() / "seeker.out");
    EXPECT_TRUE(WIFEXITED(seeker.ExitStatus()) && WEXITSTATUS(seeker.ExitStatus()) == 0);
    EXPECT_NE(ReadText(settings).find("OldLogsCleanedUp"), std::string::npos) << ReadText(settings);
    // The warnings of the DNS-SD library's compatibility layer stay off the terminal.
    EXPECT_EQ(ReadText(mHome.Root() / "seeker.out").find("*** WARNING ***"), std::string::npos)
        << ReadText(mHome.Root() / "seeker.out");
    // The search center's own file (its local login key made at the first
    // start), private to the user.
    const std::string centerSettings = mHome.Root() / "home/config/com.velmor.Seeker.prefs";
    struct stat info {};
    ASSERT_EQ(stat(centerSettings.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SeekerProcess, ADamagedSearchCenterFileIsKeptAsideAndDefaultsUsed)
{
    // The home is new and no seeker has run in it, so the folder has to be made by hand.
    ASSERT_EQ(mkdir((mHome.Root() / "home/config").c_str(), 0700), 0);
    const std::string centerSettings = mHome.Root() / "home/config/com.velmor.Seeker.prefs";
    // Breaks off inside a key, so it cannot be parsed, and the fragment serves as a mark to look
    // for in both files afterwards.
    WriteBytes(centerSettings, "<?xml version=\"1.0\"?><plist><dict><key>Bookm");
    TestApplication();
    {
        // The scope destroys the controller before the files are read, so they are seen in their
        // final state.
        SeekerController controller;
        controller.ApplicationWillFinishLaunching();
        EXPECT_TRUE(controller.Initialized());
        controller.ApplicationWillTerminate();
    }
    EXPECT_NE(ReadText(centerSettings + ".damaged").find("<key>Bookm"), std::string::npos);
    EXPECT_EQ(ReadText(centerSettings).find("<key>Bookm"), std::string::npos);
    // Needed besides the check above, which an empty text would pass too: a new file with content
    // must have been written.
    EXPECT_FALSE(ReadText(centerSettings).empty());
}

// A first start ends the servers earlier runs launched and forgets them; a
// server another client of the user records meanwhile (between the look at
// the record and its clearing) stays recorded.
TEST_F(SeekerProcess, AFirstStartKeepsTheRecordOfAServerLaunchedMeanwhile)
{
    ASSERT_TRUE(mBus.Running());
    const std::string gate = mHome.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    // The gate is a folder of small files: this one says where seeker has to stop, "armed" goes
    // with it, "held" appears once it has stopped, and "release" lets it go on.
    WriteBytes(gate + "/at", "seeker unlink WimbrelLaunchedServersTemp 1\n");
    WriteBytes(gate + "/armed", "");
    ChildProcess seeker;
    {
        // In force only while seeker is started, so that the driver started later is not held as
        // well.
        ScopedJournalHold hold(gate);
        seeker.Adopt(StartSeeker(mHome.Root().Path(), {}));
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, 60))
        << ReadText(mHome.Root() / "seeker.out");

    // Another client launches an index meanwhile and records its culler.
    const std::string index = mHome.Root() / "Local.wbindex";
    std::filesystem::create_directories(index);
    ChildProcess driver;
    driver.Adopt(SpawnWithOutput({kDriverProgram, "--launch-indexer", WIMBREL_BINARY_DIR "/bin/culler",
                                  WIMBREL_BINARY_DIR "/bin/gleaner", index, "--until", "never", "--seconds", "600"},
                                 mHome.Root() / "driver.out"));
    // True if a recorded process has the driver as its parent. In /proc/<pid>/stat the name in
    // brackets may itself contain a bracket, so the last one is sought. After it come a space, the
    // state letter and a space, as in ") S 123", so the parent's id begins 4 characters on.
    auto recorded = [&] {
        for (int pid : LaunchRecord::Running()) {
            const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == driver.Pid())
                return true;
        }
        return false;
    };
    // It has recorded its culler, or waits for seeker to be done with the
    // record.
    const std::string lockPath = LaunchFiles::PathOf(LaunchRecord::kLockName);
    // From here on results are kept and checked only at the end: a fatal assertion would return
    // early and leave seeker held and the other processes running.
    const bool launched = WaitFor([&] { return recorded() || ProcessHasOpen(driver.Pid(), lockPath); }, 60);

    WriteBytes(gate + "/release", "");
    const std::string settings = mHome.Root() / "home/config/com.velmor.Seeker.plist";
    const bool started = WaitFor([&] { return ReadText(settings).find("OldLogsCleanedUp") != std::string::npos; }, 60);
    // Looked up again after seeker has passed its clearing of the record, which is the moment the
    // entry could have been lost.
    const bool kept = WaitFor(recorded, 30);
    seeker.Signal(SIGTERM);
    EXPECT_TRUE(seeker.WaitForExit(60));
    // Killed outright, the driver cannot stop what it launched, so the indexer is ended separately
    // below.
    driver.Signal(SIGKILL);
    driver.WaitForExit(60);
    KillIndexerOf(index);
    EXPECT_TRUE(launched) << ReadText(mHome.Root() / "driver.out");
    EXPECT_TRUE(started) << ReadText(mHome.Root() / "seeker.out");
    EXPECT_TRUE(kept) << "the culler launched meanwhile was forgotten";
}
