// teller with the local starter ("+"): it launches the real warden found
// beside it, which runs the real culler of its default index; the menu adds
// a folder, updates, searches, shares the index and quits the sources.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "starter/tests/support/wardenprocess.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// The process has ended (gone, or a zombie its parent has not reaped yet).
bool Ended(int pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return true;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The warden, cullers and gleaners that run with the home folder (HOME) of
// the test: the ones its teller launched, directly or through another.
std::vector<ListedProcess> ProgramsOfHome(const std::string& home)
{
    const std::string variable = std::string(1, '\0') + "HOME=" + home + '\0';
    std::vector<ListedProcess> found;
    for (const ListedProcess& process : RunningProcesses()) {
        if (process.name != "warden" && process.name != "culler" && process.name != "gleaner")
            continue;
        const std::string environment = '\0' + ReadText("/proc/" + std::to_string(process.pid) + "/environ");
        if (environment.find(variable) != std::string::npos)
            found.push_back(process);
    }
    return found;
}

std::string Listed(const std::vector<ListedProcess>& processes)
{
    std::string text;
    for (const ListedProcess& process : processes)
        text += process.name + " (pid " + std::to_string(process.pid) + ") ";
    return text;
}

class TellerStarterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Docs());
        StarterSettings settings;
        settings.mName = "Test Starter";
        settings.mDisableLaunchAtStartup = true;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;  // any free port
        mHome.WriteSettings(settings);
    }
    void TearDown() override
    {
        mTeller.Kill();
        const WardenHome::RecordedWarden warden = mHome.Warden();
        for (const StarterSettings::Source& source : mHome.Settings().mSources)
            KillIndexerOf(source.mPath);
        if (!WaitFor([&] { return Ended(warden.pid); }, 5))
            KillRecordedProcess(warden.pid, "warden", warden.written);
    }
    std::string Docs() const { return mHome.Root() / "docs"; }
    // teller's arguments in admin mode: with "-", on the index folder made.
    static std::vector<std::string> AdminArguments(const char* product, const std::string& index)
    {
        std::vector<std::string> arguments{"-product", product, "-mode", "a"};
        if (std::string(product) == "-") {
            std::filesystem::create_directories(index);
            arguments.insert(arguments.end(), {"-index", index});
        }
        return arguments;
    }

    WardenHome mHome;
    TellerProcess mTeller{mHome.Root() / "teller.err"};
};

TEST_F(TellerStarterTest, TheDefaultIndexConnectsIsSharedWithAPasswordAndTheSourcesQuit)
{
    ASSERT_TRUE(mTeller.Start({"-product", "+", "-mode", "a"}));
    ASSERT_TRUE(mTeller.Saw("Server \"Test Starter\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors() << mHome.Log();
    ASSERT_TRUE(mTeller.Saw("Collection \"")) << mTeller.Output() << mHome.Log();
    ASSERT_TRUE(mTeller.Saw("Indexer is on idle\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("Choice: "));

    // Sharing refuses an empty password, then shares with one.
    mTeller.Send("C");
    ASSERT_TRUE(mTeller.Expect("current state: not shared\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Share? (y/n): ", "y"));
    ASSERT_TRUE(mTeller.Answer("    password: ", ""));
    ASSERT_TRUE(mTeller.Expect("Error: a shared index needs a password; nothing changed\n")) << mTeller.Output();
    mTeller.Send("C");
    ASSERT_TRUE(mTeller.Answer("Share? (y/n): ", "y"));
    ASSERT_TRUE(mTeller.Answer("    password: ", "share-pw"));
    ASSERT_TRUE(mTeller.Answer("    shared folder     : ", Docs()));
    ASSERT_TRUE(mTeller.Answer("    volume name       : ", "docs"));
    ASSERT_TRUE(mTeller.Answer("    auto-mount URL    : ", ""));
    ASSERT_TRUE(mTeller.Expect("Choice: "));
    ASSERT_TRUE(WaitFor(
        [&] {
            const StarterSettings settings = mHome.Settings();
            return !settings.mSources.empty() && settings.mSources.front().mAllowRemoteConnection;
        },
        30))
        << mHome.Log();
    const StarterSettings::Source shared = mHome.Settings().mSources.front();
    EXPECT_TRUE(shared.mAnonymousLogin);
    EXPECT_EQ(shared.mAnonymousPasswordHash, mHome.Settings().HashPassword("share-pw"));
    EXPECT_EQ(shared.mSharedRoot, Docs());
    mTeller.Send("C");
    ASSERT_TRUE(mTeller.Expect("current state: shared\n    anonymous password: ****\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Share? (y/n): ", "x"));  // nothing changes

    // K quits the index, then the starter.
    mTeller.Send("K");
    ASSERT_TRUE(mTeller.Expect("has disconnected\n")) << mTeller.Output();
    const int starterPID = mHome.Settings().mStarterPID;
    EXPECT_TRUE(WaitFor([&] { return Ended(starterPID); }, kWardenStopLimit))
        << mHome.Log();
    // A search after K says why nothing is searched.
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
    ASSERT_TRUE(mTeller.Expect("Error: the sources were quit (K), so there is no index to search or update: start "
                               "teller again\n"))
        << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Output().find("share-pw"), std::string::npos) << "the password is not shown";
}

// A program that holds the settings' lock without ever recording itself
// (here the test) leaves no warden a start: the warden teller launches says
// so, naming that program, and ends, teller says its launch failed, and
// nothing of theirs is left running.
TEST_F(TellerStarterTest, AWardenHoldingTheSettingsWithoutAnsweringIsSaidAndNothingIsLeftRunning)
{
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    std::filesystem::create_directories(std::filesystem::path(mHome.SettingsLockPath()).parent_path());
    const int held = open(mHome.SettingsLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{held};
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(mTeller.Start({"-product", "+", "-mode", "a"}));
    EXPECT_EQ(mTeller.Finish(), 1) << mTeller.Output() << mTeller.Errors();
    const std::string errors = mTeller.Errors();
    EXPECT_NE(errors.find("warden: process " + std::to_string(getpid()) + " (" + self +
                          "), which is no warden, holds the lock " + mHome.SettingsLockPath() + " of the settings " +
                          mHome.SettingsPath() + ", so no warden can start with them: quit that program, then start "
                          "warden again"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("teller: the starter "), std::string::npos) << errors;
    EXPECT_NE(errors.find(" ended before it was ready (launch error 103)"), std::string::npos) << errors;
    EXPECT_EQ(mHome.Settings().mStarterPID, 0);
    EXPECT_EQ(Listed(ProgramsOfHome(mHome.Root() / "home")), "");
}

TEST_F(TellerStarterTest, AFolderAddedToTheDefaultIndexIsUpdatedWithItsProgressAndSearched)
{
    WriteBytes(Docs() + "/heron.txt", "the grey heron waits by the water\n");
    WriteBytes(Docs() + "/both.txt", "a heron and a wimbrel\n");
    WriteFillerFiles(Docs(), kFillerFiles);
    ASSERT_TRUE(mTeller.Start({"-product", "+", "-mode", "a"}));
    ASSERT_TRUE(mTeller.Saw("Server \"Test Starter\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors() << mHome.Log();
    ASSERT_TRUE(mTeller.Saw("Indexer is on idle\n")) << mTeller.Output() << mHome.Log();
    ASSERT_TRUE(mTeller.Expect("Choice: "));

    mTeller.Send("A");
    ASSERT_TRUE(mTeller.Answer("folder path: ", Docs()));
    ASSERT_TRUE(mTeller.Expect("Choice: ")) << mTeller.Output();
    mTeller.Send("U");
    // A fast machine may end the update before a progress line: its end is shown.
    ASSERT_TRUE(mTeller.Expect("Indexer is on idle\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    const std::string output = mTeller.Output();
    const std::string results = output.substr(output.rfind("2 items found\n"));
    for (const char* name : {"heron.txt", "both.txt"})
        EXPECT_NE(results.find(std::string(", ") + name + " (Plain Text, "), std::string::npos) << results;
    // Each file is counted once, by the walk of the folder or the update.
    EXPECT_EQ(UpdatedFileCounts(output), (std::array<int, 3>{kFillerFiles + 2, 0, 0})) << output;

    mTeller.Send("K");
    ASSERT_TRUE(mTeller.Expect("has disconnected\n")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

// However teller ends (Q, a kill) at each step, what it launched ends with
// it: the warden and the culler of its default index ("+"), the culler of
// its own index ("-"); "K" quits teller's own culler and says so.
TEST_F(TellerStarterTest, WhatTellerLaunchedEndsWithItAtEachStep)
{
    struct Case {
        const char* product;
        const char* end;    // "Q", "K" (then Q), or "kill"
        const char* after;  // the text teller has shown when it is ended
    };
    const Case cases[] = {
        {"+", "Q", "Indexer is on idle\n"},
        {"+", "kill", "has connected\n"},
        {"+", "kill", "Indexer is on idle\n"},
        {"-", "kill", "has connected\n"},
        {"-", "Q", "Indexer is on idle\n"},
        {"-", "K", "Indexer is on idle\n"},
    };
    int run = 0;
    std::set<int> cullers;  // of the cases before
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " ended by " + c.end + " after " + c.after);
        const std::string index = mHome.Root() / ("Own" + std::to_string(++run) + ".wbindex");
        TellerProcess teller(mHome.Root() / ("teller" + std::to_string(run) + ".err"));
        ASSERT_TRUE(teller.Start(AdminArguments(c.product, index)));
        ASSERT_TRUE(teller.Saw(c.after)) << teller.Output() << teller.Errors() << mHome.Log();
        std::vector<int> launched;
        if (std::string(c.product) == "+") {
            ASSERT_TRUE(WaitFor([&] { return !mHome.Settings().mSources.empty(); }, kWardenStartLimit));
            const StarterSettings settings = mHome.Settings();
            launched.push_back(settings.mStarterPID);
            // The default index is every "+" case's: its Config may still
            // name the culler of an earlier case.
            int culler = 0;
            ASSERT_TRUE(WaitFor(
                [&] {
                    culler = IndexerPID(mHome.Settings().mSources.front().mPath);
                    return culler > 0 && !Ended(culler) && cullers.count(culler) == 0;
                },
                kWardenStartLimit));
            launched.push_back(culler);
        } else {
            ASSERT_TRUE(WaitFor([&] { return IndexerPID(index) > 0; }, kWardenStartLimit));
            launched.push_back(IndexerPID(index));
        }
        cullers.insert(launched.back());
        if (std::string(c.end) == "kill") {
            teller.Signal(SIGKILL);
        } else {
            ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
            if (std::string(c.end) == "K") {
                teller.Send("K");
                EXPECT_TRUE(teller.Expect("Quitting ")) << teller.Output();
                EXPECT_TRUE(WaitFor([&] { return Ended(launched.back()); }, kWardenStopLimit))
                    << "the culler quit by K";
                ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
            }
            teller.Send("Q");
            EXPECT_EQ(teller.Finish(), 0) << teller.Output();
        }
        for (int pid : launched)
            EXPECT_TRUE(WaitFor([&] { return Ended(pid); }, kWardenStopLimit))
                << "process " << pid << " runs on\n" << mHome.Log();
    }
}

// teller killed at each step of its launch, before it has connected to what
// it launched: with "+" once its warden runs, once that warden listens and
// has recorded its port, once the warden's culler runs; with "-" once its
// culler runs, once that culler's gleaner runs. A few seconds later nothing
// it launched runs.
TEST_F(TellerStarterTest, TellerKilledAtEachStepOfItsLaunchLeavesNothingRunning)
{
    // Generous for a loaded machine; an idle one takes about a second.
    constexpr double kGoneLimitSeconds = 10;
    const std::string home = mHome.Root() / "home";
    auto child = [](int parent, const char* name) {
        for (const ListedProcess& process : RunningProcesses())
            if (process.parent == parent && process.name == name)
                return process.pid;
        return 0;
    };
    auto ofHome = [&](const char* name) {
        for (const ListedProcess& process : ProgramsOfHome(home))
            if (process.name == name)
                return process.pid;
        return 0;
    };
    struct Case {
        const char* product;
        const char* step;
        std::function<bool(int teller)> reached;
    };
    const Case cases[] = {
        {"+", "its warden runs", [&](int teller) { return child(teller, "warden") > 0; }},
        {"+", "its warden listens",
         [&](int teller) {
             const int warden = child(teller, "warden");
             const StarterSettings settings = mHome.Settings();
             return warden > 0 && settings.mStarterPID == warden && settings.mStarterCurrentPort != 0;
         }},
        {"+", "its warden's culler runs", [&](int) { return ofHome("culler") > 0; }},
        {"-", "its culler runs", [&](int teller) { return child(teller, "culler") > 0; }},
        {"-", "its culler's gleaner runs", [&](int) { return ofHome("gleaner") > 0; }},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("teller ") + c.product + " killed once " + c.step);
        const std::string index = mHome.Root() / ("Launch" + std::to_string(++run) + ".wbindex");
        TellerProcess teller(mHome.Root() / ("launch" + std::to_string(run) + ".err"));
        ASSERT_TRUE(WaitFor([&] { return ProgramsOfHome(home).empty(); }, kGoneLimitSeconds))
            << "left by the case before: " << Listed(ProgramsOfHome(home));
        ASSERT_TRUE(teller.Start(AdminArguments(c.product, index)));
        // Looked at without a pause: the step lasts a moment only.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool reached = false;
        while (!(reached = c.reached(teller.Pid())) && std::chrono::steady_clock::now() < deadline && !teller.Reap()) {
        }
        ASSERT_TRUE(reached) << teller.Output() << teller.Errors() << mHome.Log();
        teller.Signal(SIGKILL);
        ASSERT_TRUE(teller.WaitForExit(kTellerExitLimit));
        const auto killed = std::chrono::steady_clock::now();
        std::vector<ListedProcess> left;
        EXPECT_TRUE(WaitFor([&] { return (left = ProgramsOfHome(home)).empty(); }, kGoneLimitSeconds))
            << "still running " << kGoneLimitSeconds << " s after teller was killed: " << Listed(left) << "\n"
            << mHome.Log();
        std::printf("[   NOTE   ] teller %s killed once %s: its programs ended %.2f s later\n", c.product, c.step,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
        for (const ListedProcess& process : ProgramsOfHome(home))
            kill(process.pid, SIGKILL);
    }
}

}  // namespace

// Another user made the runtime folder's shared name first (open to all, or
// closed to this user): teller, and a warden started on its own before it,
// take a private folder of this user's instead, where each finds the other's
// key file; the index connects as before and the planted folder is left.
TEST_F(TellerStarterTest, ARuntimeFolderAnotherUserMadeFirstIsLeftAndTheKeyStillLogsIn)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can make a folder of another user";
    struct Case {
        mode_t mode;
        bool wardenFirst;  // a warden runs before teller starts, else teller launches it
    };
    const Case cases[] = {{0777, false}, {0700, true}};
    const std::string planted = mHome.Root() / "run/wimbrel";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + (c.mode == 0777 ? "0777" : "0700") +
                     (c.wardenFirst ? ", warden started first" : ", warden launched by teller"));
        std::filesystem::remove_all(planted);
        std::filesystem::create_directories(planted.substr(0, planted.rfind('/')));
        ASSERT_EQ(mkdir(planted.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(planted.c_str(), c.mode), 0);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        std::unique_ptr<WardenProcess> warden;
        if (c.wardenFirst) {
            warden = std::make_unique<WardenProcess>(mHome);
            ASSERT_NE(warden->StartListening({}), 0) << warden->Errors() << mHome.Log();
        }
        TellerProcess teller(mHome.Root() / ("planted" + std::to_string(++run) + ".err"));
        ASSERT_TRUE(teller.Start({"-product", "+", "-mode", "a"}));
        ASSERT_TRUE(teller.Saw("Server \"Test Starter\" on 127.0.0.1 has connected\n"))
            << teller.Output() << teller.Errors() << mHome.Log();
        ASSERT_TRUE(teller.Saw("Indexer is on idle\n")) << teller.Output() << teller.Errors() << mHome.Log();
        ASSERT_TRUE(teller.Expect("Choice: "));
        teller.Send("K");
        ASSERT_TRUE(teller.Expect("has disconnected\n")) << teller.Output();
        teller.Send("Q");
        EXPECT_EQ(teller.Finish(), 0);
        if (warden) {
            warden->Signal(SIGTERM);
            EXPECT_TRUE(warden->WaitForExit());
        }
        const int starterPID = mHome.Settings().mStarterPID;
        EXPECT_TRUE(WaitFor([&] { return Ended(starterPID); }, kWardenStopLimit)) << mHome.Log();
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(std::filesystem::is_empty(planted)) << "nothing of this user's goes there";
    }
}
