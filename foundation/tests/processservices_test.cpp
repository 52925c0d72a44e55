// Process services: priorities, launching, running and killing processes,
// start-up registration in a temporary HOME, and processor load.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/platform/filespec.h"
#include "foundation/platform/posix/processservicesimp.h"
#include "foundation/platform/processservices.h"
#include "foundation/tests/support/scoped_env.h"

// Exercises process services against the real system: it launches short programs, kills them,
// reads processor load, and writes start-up registrations below a temporary HOME. The process
// tests share the global service object, since it must remember which children it started, while
// the start-up tests make their own objects and check the files they leave. A foreign process is
// spawned directly, through the environment declared here, to show what the service refuses to
// kill. Timed checks poll with WaitUntil instead of trusting one fixed pause.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reaches past the public wrapper to the implementation of the shared object, so a process
// launched in one call is known as a child in the next.
CBasicProcessServicesImp* Services()
{
    return GetProcessServices()->GetImp();
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls about every 5 ms until the condition holds or the limit has passed. The condition is
// tested before the clock, so one that already holds succeeds whatever the limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Owns a new folder under /tmp and deletes it with its contents at the end of its scope. Errors
// while deleting are ignored, as a destructor must not throw.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/wimbrel-proc-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

TEST(ProcessServices, PriorityRoundTrips)
{
    using P = CBasicProcessServicesImp;
    // Kept so that the test process gets its own priority back, as later tests run in the same
    // process.
    const P::Priority before = Services()->GetPriority();
    for (P::Priority p : {P::kIdlePriority, P::kBelowNormalPriority, P::kNormalPriority, P::kAboveNormalPriority,
                          P::kHighPriority}) {
        // The steps go upwards from idle, so an ordinary user may be refused after the first one.
        // A refusal is accepted only when not running as root.
        if (!Services()->SetPriority(p)) {
            EXPECT_NE(geteuid(), 0u) << "refused as root: " << p;
            continue;  // raising the priority needs privilege
        }
        EXPECT_EQ(Services()->GetPriority(), p);
    }
    Services()->SetPriority(before);
}

TEST(ProcessServices, LaunchOfMissingProgramGivesZero)
{
    // Zero is the answer for a failed launch, both from the implementation and from the wrapper,
    // so callers can take any positive number as a process id.
    EXPECT_EQ(Services()->LaunchProcess(CFileSpec("/nonexistent/program", false), {}, false), 0);
    EXPECT_EQ(GetProcessServices()->LaunchProcess(CFileSpec("/nonexistent/program", false), true), 0);
}

TEST(ProcessServices, RunningKilledAndNamed)
{
    // Thirty seconds is far longer than the test needs, so the process cannot end by itself before
    // it is killed.
    int pid = Services()->LaunchProcess(CFileSpec("/bin/sleep", false), {"30"}, false);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Services()->IsProcessRunning(pid));
    std::string name;
    EXPECT_TRUE(Services()->GetProcessName(pid, name));
    EXPECT_EQ(name, "sleep");

    auto start = Clock::now();
    EXPECT_TRUE(Services()->KillProcess(pid));
    // sleep ends on the first signal, so KillProcess must return once the process is gone and not
    // sit out the three seconds it allows a stubborn one.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(Services()->IsProcessRunning(pid));
    EXPECT_FALSE(Services()->GetProcessName(pid, name));
    // A failed lookup has to clear the name; it still held "sleep" from the call above.
    EXPECT_TRUE(name.empty());
}

TEST(ProcessServices, ChildThatExitedIsNotRunningAtOnce)
{
    int pid = Services()->LaunchProcess(CFileSpec("/bin/true", false), {}, false);
    ASSERT_GT(pid, 0);
    // No zombie reads as running: the service reaps its children.
    EXPECT_TRUE(WaitUntil([&] { return !Services()->IsProcessRunning(pid); }, 2000ms));
    EXPECT_TRUE(Services()->KillProcess(pid));  // already gone: nothing to do
}

TEST(ProcessServices, ChildIgnoringTermIsKilledAfterThreeSeconds)
{
    // An ignored signal stays ignored across exec, so sleep inherits the deafness to TERM. exec
    // also keeps the process id, so pid names the sleep itself and no shell is left in between.
    int pid = Services()->LaunchProcess(CFileSpec("/bin/sh", false), {"-c", "trap '' TERM; exec sleep 30"}, false);
    ASSERT_GT(pid, 0);
    // Let the shell install its trap before the signal comes.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The shell sets its trap before it reaches exec, so once the name has changed to
            // sleep the trap is surely in place. A signal sent earlier could end the shell at once
            // and spoil the timing below.
            std::string name;
            return Services()->GetProcessName(pid, name) && name == "sleep";
        },
        2000ms));
    auto start = Clock::now();
    EXPECT_TRUE(Services()->KillProcess(pid));
    auto elapsed = Clock::now() - start;
    // The bounds lie around three seconds: 100 ms of slack below for timer differences, and 1.5
    // seconds above for a busy machine.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 4500ms);
    EXPECT_FALSE(Services()->IsProcessRunning(pid));
}

// Started outside the service: not a child it knows.
int SpawnForeignSleep()
{
    // posix_spawn takes an array of pointers to non-const characters, so the arguments are arrays
    // and not literals.
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

TEST(ProcessServices, KillRefusesWhatItDidNotStart)
{
    const int parent = getppid();
    // To the kill system call, 0 means the caller's own process group and -1 every process it may
    // signal, so they must be refused before any signal is sent. Process 1, the test itself and
    // its parent are refused too, and giving a name does not change that.
    for (int pid : {0, -1, 1, getpid(), parent}) {
        EXPECT_FALSE(Services()->KillProcess(pid)) << pid;
        EXPECT_FALSE(Services()->KillProcess(pid, "sleep")) << pid;
    }
    EXPECT_TRUE(Services()->IsProcessRunning(getpid()));
    EXPECT_TRUE(Services()->IsProcessRunning(parent));
    EXPECT_FALSE(Services()->IsProcessRunning(0));
    EXPECT_FALSE(Services()->IsProcessRunning(-1));

    int foreign = SpawnForeignSleep();
    ASSERT_GT(foreign, 0);
    // Without a name, or with one that does not fit, a process that the service did not launch is
    // left alone; the next check shows it still runs.
    EXPECT_FALSE(Services()->KillProcess(foreign));
    EXPECT_FALSE(Services()->KillProcess(foreign, "culler"));
    EXPECT_TRUE(Services()->IsProcessRunning(foreign));
    // With its name confirmed it may go; the test reaps its own child.
    std::thread reaper([&] { waitpid(foreign, nullptr, 0); });
    // The reaper thread has to be waiting already. A killed child stays a zombie until its parent
    // collects it, and here the parent is this test and not the service.
    EXPECT_TRUE(Services()->KillProcess(foreign, "sleep"));
    reaper.join();
    EXPECT_FALSE(Services()->IsProcessRunning(foreign));
}

TEST(ProcessServices, ChildrenInheritOnlyTheStandardDescriptors)
{
    TempFolder temp;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
    // $$ is the shell's own process id, so the script looks for the pipe's read end among its own
    // descriptors. If that were 5, it would test /proc/$$/fd/5. It makes "leaked" only when the
    // descriptor is there, but "done" in either case.
    const std::string script = "[ -e /proc/$$/fd/" + std::to_string(fds[0]) + " ] && touch '" +
                               (temp.Path() / "leaked").string() + "'; touch '" + (temp.Path() / "done").string() +
                               "'";
    int pid = Services()->LaunchProcess(CFileSpec("/bin/sh", false), {"-c", script}, false);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] { return !Services()->IsProcessRunning(pid); }, 5000ms));
    // Shows that the script ran to its end; without it, a missing "leaked" would prove nothing.
    EXPECT_TRUE(fs::exists(temp.Path() / "done"));
    EXPECT_FALSE(fs::exists(temp.Path() / "leaked"));
    close(fds[0]);
    close(fds[1]);
}

class StartupItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        mHomeEnv.emplace("HOME", mHome.Path().c_str());
        // The tests expect everything in .config below HOME, and a value from the real session
        // could lead the registrations to the user's own folder.
        mConfigEnv.emplace("XDG_CONFIG_HOME", nullptr);
    }
    void TearDown() override
    {
        mConfigEnv.reset();
        mHomeEnv.reset();
    }

    fs::path UserUnits() const { return mHome.Path() / ".config/systemd/user"; }

    // Declared before the two overrides, so it is destroyed after them and the folder exists as
    // long as HOME may point at it.
    TempFolder mHome;
    std::optional<ScopedEnv> mHomeEnv;
    std::optional<ScopedEnv> mConfigEnv;
};

TEST_F(StartupItems, PerUserUnitWrittenCheckedAndRemoved)
{
    CProcessServicesImp services;
    const CFileSpec program("/usr/lib/wimbrel/warden", false);
    ASSERT_TRUE(services.InstallStartupProcess(program, "StartupTest", false, {}));

    const fs::path unit = UserUnits() / "StartupTest.service";
    ASSERT_TRUE(fs::exists(unit));
    // The unit must be readable and writable by its owner alone, mode 0600, whatever the umask of
    // the test run.
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = ReadText(unit);
    EXPECT_NE(text.find("Description=StartupTest\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/usr/lib/wimbrel/warden\"\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
    // A user's own systemd instance already runs as that user, so the line belongs in system-wide
    // units only.
    EXPECT_EQ(text.find("User="), std::string::npos);
    // The link in default.target.wants is how systemd marks a unit as enabled; the unit file alone
    // would not start at login.
    EXPECT_EQ(fs::read_symlink(UserUnits() / "default.target.wants/StartupTest.service"), unit);

    bool installed = false, matches = false, writable = false;
    // The three results are separate: installed says that the label has a unit, matches that it
    // starts this very program, and writable that the registration could be changed. After the
    // removal below, the first two are false and writable stays true.
    services.CheckStartupProcess(program, "StartupTest", false, installed, matches, writable);
    EXPECT_TRUE(installed);
    EXPECT_TRUE(matches);
    EXPECT_TRUE(writable);
    // Another program under the same label does not match.
    services.CheckStartupProcess(CFileSpec("/usr/bin/other", false), "StartupTest", false, installed, matches,
                                 writable);
    EXPECT_TRUE(installed);
    EXPECT_FALSE(matches);

    services.UninstallStartupProcess(program, "StartupTest", false);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(UserUnits() / "default.target.wants/StartupTest.service"));
    services.CheckStartupProcess(program, "StartupTest", false, installed, matches, writable);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(matches);
    EXPECT_TRUE(writable);
}

// Checking and removing compare the program's own path: for a bundle, the
// bundle's path, while the registration starts the bundle's executable.
TEST_F(StartupItems, CheckAndUninstallUseTheProgramsOwnPath)
{
    CProcessServicesImp services;
    const CFileSpec bundle("/opt/Wimbrel/Wimbrel.app", false);
    ASSERT_TRUE(services.InstallStartupProcess(bundle, "BundleTest", false, {}));
    const std::string text = ReadText(UserUnits() / "BundleTest.service");
    // The program started lies inside the bundle and takes the bundle's name without its ending:
    // Wimbrel.app gives Contents/MacOS/Wimbrel.
    EXPECT_NE(text.find("ExecStart=\"/opt/Wimbrel/Wimbrel.app/Contents/MacOS/Wimbrel\"\n"), std::string::npos) << text;
    // matches begins as true so that the check has to clear it; a call that left it alone would
    // fail the test.
    bool installed = false, matches = true, writable = false;
    services.CheckStartupProcess(bundle, "BundleTest", false, installed, matches, writable);
    EXPECT_TRUE(installed);
    EXPECT_FALSE(matches) << "the registration names the executable, not the bundle";

    // The plain program registered under the bundle's own path matches.
    const CFileSpec program("/opt/Wimbrel/warden", false);
    ASSERT_TRUE(services.InstallStartupProcess(program, "PlainTest", false, {}));
    services.CheckStartupProcess(program, "PlainTest", false, installed, matches, writable);
    EXPECT_TRUE(matches);

    // The login item of the bundle's path goes with the bundle.
    ASSERT_EQ(services.SSTryAddDeleteUserLoginItem("/opt/Wimbrel/Wimbrel.app", true, nullptr), 2);
    const fs::path item = mHome.Path() / ".config/autostart/Wimbrel.app.desktop";
    ASSERT_TRUE(fs::exists(item));
    // The unit goes although the check above said it does not match, so a mismatch of bundle and
    // executable path must not stop the removal.
    services.UninstallStartupProcess(bundle, "BundleTest", false);
    EXPECT_FALSE(fs::exists(UserUnits() / "BundleTest.service"));
    EXPECT_FALSE(fs::exists(item)) << "the login item goes with the bundle";
}

TEST_F(StartupItems, ArgumentsAreQuotedAndDoNotMatchAPlainCheck)
{
    CProcessServicesImp services;
    const CFileSpec program("/opt/Wimbrel Server/warden", false);
    const std::vector<std::string> arguments = {"-localloginkey", "k \"e\"$y%1\\"};
    ASSERT_TRUE(services.InstallStartupProcess(program, "com.velmor.wimbrel.serverstarter", false, arguments));
    const std::string text = ReadText(UserUnits() / "com.velmor.wimbrel.serverstarter.service");
    EXPECT_NE(text.find("ExecStart=\"/opt/Wimbrel Server/warden\" \"-localloginkey\" \"k \\\"e\\\"$$y%%1\\\\\"\n"),
              std::string::npos)
        << text;

    bool installed = false, matches = true, writable = false;
    services.CheckStartupProcess(program, "com.velmor.wimbrel.serverstarter", false, installed, matches, writable);
    EXPECT_TRUE(installed);
    // The check is given no arguments, so a registration of the same program with arguments counts
    // as a different command. Reinstalling without them makes it match.
    EXPECT_FALSE(matches);

    // Installing again replaces the registration.
    ASSERT_TRUE(services.InstallStartupProcess(program, "com.velmor.wimbrel.serverstarter", false, {}));
    services.CheckStartupProcess(program, "com.velmor.wimbrel.serverstarter", false, installed, matches, writable);
    EXPECT_TRUE(matches);
}

TEST_F(StartupItems, SystemWideUnitRunsAsTheInstallingUser)
{
    // The constructor argument takes the place of the system's unit folder, so the system-wide
    // path can be tested without root rights.
    CProcessServicesImp services((mHome.Path() / "system").string());
    const CFileSpec program("/usr/sbin/warden", false);
    ASSERT_TRUE(services.InstallStartupProcess(program, "com.velmor.wimbrel.serverstarter", true, {}));
    const fs::path unit = mHome.Path() / "system/com.velmor.wimbrel.serverstarter.service";
    const std::string text = ReadText(unit);
    // The expected name comes from the effective user id, the one the installation runs under. A
    // system unit without User= would run as root.
    struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_NE(text.find("User=" + std::string(me->pw_name) + "\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(
        fs::read_symlink(mHome.Path() / "system/multi-user.target.wants/com.velmor.wimbrel.serverstarter.service"),
        unit);
    bool installed = false, matches = false, writable = false;
    services.CheckStartupProcess(program, "com.velmor.wimbrel.serverstarter", true, installed, matches, writable);
    EXPECT_TRUE(installed && matches && writable);
}

TEST_F(StartupItems, LabelsThatAreNotUnitNamesAreRefused)
{
    CProcessServicesImp services;
    // The label becomes a file name, so an empty one, a slash, a leading dot, a space or a line
    // break must be refused before anything is written.
    for (const char* label : {"", "../escape", "a b", "line\nbreak", ".hidden", "slash/inside"})
        EXPECT_FALSE(services.InstallStartupProcess(CFileSpec("/bin/true", false), label, false, {})) << label;
    // The label is good here, but a line break in an argument would end the ExecStart line and let
    // the rest be read as a line of its own.
    EXPECT_FALSE(services.InstallStartupProcess(CFileSpec("/bin/true", false), "ok", false, {"bad\nargument"}));
    EXPECT_FALSE(fs::exists(mHome.Path() / "escape.service"));
    // Either state will do: the folder may never have been made, or have been made and left empty.
    EXPECT_TRUE(!fs::exists(UserUnits()) || fs::is_empty(UserUnits()));
}

TEST_F(StartupItems, LoginItemsAreAddedReplacedAndRemoved)
{
    CProcessServicesImp services;
    // Each step starts from what the one before left. The results are 2 for added, 4 for replaced,
    // 3 for removed and 0 for nothing to do. /c/X.app was never added, yet removing it takes away
    // the item of /a/X.app, so the last step finds none and gives 0.
    struct Step {
        const char* path;
        bool add;
        int result;
        const char* programAfter;  // the item's program afterwards, empty when none
    } steps[] = {
        {"/b/X.app", true, 2, "/b/X.app"},
        {"/a/X.app", true, 4, "/a/X.app"},  // same name elsewhere: replaced
        {"/a/X.app", true, 0, "/a/X.app"},  // already there
        {"/c/X.app", false, 3, ""},         // removal goes by name
        {"/a/X.app", false, 0, ""},
    };
    const fs::path autostart = mHome.Path() / ".config/autostart";
    for (const auto& step : steps) {
        int error = 0;
        EXPECT_EQ(services.SSTryAddDeleteUserLoginItem(step.path, step.add, &error), step.result) << step.path;
        // The item is named after the last part of the path, so the three folders a, b and c all
        // lead to this one file.
        const fs::path item = autostart / "X.app.desktop";
        if (*step.programAfter) {
            ASSERT_TRUE(fs::exists(item));
            EXPECT_NE(ReadText(item).find(std::string("Exec=\"") + step.programAfter + "\""), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(item));
        }
    }
    // A per-user uninstall also removes the program's login item.
    ASSERT_EQ(services.SSTryAddDeleteUserLoginItem("/usr/bin/warden", true, nullptr), 2);
    services.UninstallStartupProcess(CFileSpec("/usr/bin/warden", false), "label", false);
    EXPECT_FALSE(fs::exists(autostart / "warden.desktop"));
}

TEST(ProcessServices, CPUActivityNeedsTwoSamples)
{
    // A new object has no earlier sample, which makes the first call's false certain. Load is the
    // change between two readings of the counters, and the pause gives them time to advance.
    CProcessServicesImp services;
    float total = 0, process = 0;
    std::vector<float> perProcessor;
    EXPECT_FALSE(services.GetCPUActivity(total, perProcessor, process));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(services.GetCPUActivity(total, perProcessor, process));
    EXPECT_EQ(static_cast<long>(perProcessor.size()), sysconf(_SC_NPROCESSORS_ONLN));
    for (float load : perProcessor) {
        EXPECT_GE(load, 0.0f);
        EXPECT_LE(load, 1.0f);
    }
    EXPECT_GE(total, 0.0f);
    // The total is a sum over the processors and not an average: with four of them it may reach
    // 4.0.
    EXPECT_LE(total, static_cast<float>(perProcessor.size()));
    EXPECT_GE(process, 0.0f);

    float lowest = 0, highest = 0;
    int count = 0;
    // The result is not checked, because the shared object may already hold a sample from earlier
    // use. The call just makes sure that there is one for the next.
    GetProcessServices()->GetCPUActivity(total, lowest, highest, process, count);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(GetProcessServices()->GetCPUActivity(total, lowest, highest, process, count));
    EXPECT_EQ(count, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_LE(lowest, highest);
    // A sum of count loads lies between count times the lowest and count times the highest. With
    // four processors between 0.1 and 0.5, that is 0.4 to 2.0. The small margin allows for
    // rounding in float.
    EXPECT_GE(total, lowest * count - 1e-4f);
    EXPECT_LE(total, highest * count + 1e-4f);
}

}  // namespace
