// Starting, naming, watching and stopping processes on Windows.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/filespec.h"
#include "foundation/platform/processservices.h"
#include "windows/platform/processservicesimp.h"
#include "windows/platform/win32.h"

namespace {

// The + 1 keeps the last backslash, so callers append a program name directly. A null module
// handle means the running executable.
std::wstring OwnFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L'\\') + 1);
}

// A scratch file name in the temporary folder, removed at the end.
class ScratchFile {
public:
    explicit ScratchFile(const char* stem)
    {
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        mPath = std::string(folder) + stem + "-" + std::to_string(GetCurrentProcessId()) + ".txt";
        // A file left by an earlier run with the same process id would satisfy the wait in Lines()
        // at once and hand out old content.
        DeleteFileA(mPath.c_str());
    }
    ~ScratchFile() { DeleteFileA(mPath.c_str()); }

    const std::string& Path() const { return mPath; }

    // The file's lines, waiting up to 20 s for it to appear.
    std::vector<std::string> Lines() const
    {
        for (int i = 0; i < 200 && GetFileAttributesA(mPath.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The file exists as soon as the other program creates it, which may be before its lines
        // are written; the extra pause lets them arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Binary mode keeps each byte, so a stray carriage return would show in the comparison. If
        // the file never appeared, the result is simply empty.
        std::ifstream in(mPath, std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

private:
    std::string mPath;
};

// Polls 200 times, 100 ms apart, so it gives up after about 20 seconds and returns false if the
// process still runs.
bool WaitUntilEnded(const CBasicProcessServicesImp& services, int pid)
{
    for (int i = 0; i < 200; ++i) {
        if (!services.IsProcessRunning(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

TEST(WindowsProcesses, ArgumentsArriveUnchanged)
{
    CProcessServicesImp services;
    ScratchFile out("argdump");
    // The first argument tells argdump where to write; the others come back one per line. They
    // cover what quoting can break: blanks, quotes, backslashes before a closing quote, an empty
    // argument and non-ASCII text in UTF-8.
    const std::vector<std::string> arguments = {
        out.Path(), "plain", "two words", "say \"hi\"", "C:\\folder with space\\", "trailing\\\\", "", "caf\xc3\xa9",
    };
    const int pid = services.LaunchProgram(OwnFolder() + L"argdump.exe", arguments);
    ASSERT_GT(pid, 0);
    // The output path is not echoed, so the expected lines start at the second argument.
    const std::vector<std::string> expected(arguments.begin() + 1, arguments.end());
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_TRUE(WaitUntilEnded(services, pid));
}

TEST(WindowsProcesses, LaunchProcessTakesTheProgramFromItsFileSpecification)
{
    CProcessServicesImp services;
    ScratchFile out("argdump-spec");
    const std::wstring folder = OwnFolder();
    ustring path(folder.begin(), folder.end());
    for (const char c : std::string("argdump.exe"))
        path += static_cast<unsigned char>(c);
    const CFileSpec program(path, false);
    const int pid = services.LaunchProcess(program, {out.Path(), "via spec"}, false);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"via spec"});
    EXPECT_TRUE(WaitUntilEnded(services, pid));
}

TEST(WindowsProcesses, CommandLineQuoting)
{
    struct Case {
        std::wstring argument;
        std::wstring quoted;
    };
    const Case cases[] = {
        {L"a", L"\"a\""},
        {L"", L"\"\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"dir\\", L"\"dir\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"a\\b", L"\"a\\b\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CProcessServicesImp::BuildCommandLine(L"p.exe", {c.argument}), L"\"p.exe\" " + c.quoted);
    // The program is quoted even without blanks in its path, and no blank trails it when there are
    // no arguments.
    EXPECT_EQ(CProcessServicesImp::BuildCommandLine(L"C:\\x\\p.exe", {}), L"\"C:\\x\\p.exe\"");
}

TEST(WindowsProcesses, LaunchWatchNameAndKill)
{
    CProcessServicesImp services;
    ScratchFile out("argdump-kill");
    // A child gets a copy of the environment when it is created, so the variable is set just
    // around the launch. Clearing it afterwards keeps it from programs started later, while this
    // child still stays alive to be watched.
    SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", "60");
    const int pid = services.LaunchProgram(OwnFolder() + L"argdump.exe", {out.Path(), "waiting"});
    SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", nullptr);
    ASSERT_GT(pid, 0);
    // Besides checking the argument, this waits until the program itself is running, before it is
    // named and killed.
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"waiting"});
    EXPECT_TRUE(services.IsProcessRunning(pid));
    std::string name;
    ASSERT_TRUE(services.GetProcessName(pid, name));
    EXPECT_EQ(name, "argdump.exe");
    EXPECT_TRUE(services.KillProcess(pid));
    // There is no polling here: KillProcess has to return only once the process has ended.
    EXPECT_FALSE(services.IsProcessRunning(pid));
}

// A launcher killed within its call that creates a process can leave that
// process suspended before its program runs: a kill ends it with its
// launcher, whichever way the launcher is named.
TEST(WindowsProcesses, AKilledLaunchersSuspendedChildEndsWithIt)
{
    for (const bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "killed by name" : "killed as a child");
        CProcessServicesImp starter;
        // This object did not start the launcher, so it can kill it only by name, while starter
        // can do so without one.
        CProcessServicesImp other;
        ScratchFile out("argdump-launcher");
        ScratchFile childOut("argdump-child");
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", "60");
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SUSPENDED_CHILD", childOut.Path().c_str());
        const int pid = starter.LaunchProgram(OwnFolder() + L"argdump.exe", {out.Path(), "launcher"});
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SUSPENDED_CHILD", nullptr);
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", nullptr);
        ASSERT_GT(pid, 0);
        const std::vector<std::string> lines = out.Lines();
        ASSERT_EQ(lines.size(), 2u);
        // The launcher writes its own argument first, then a line such as "child 1234". rfind from
        // position 0 tests for the prefix, and substr(6) skips its six characters to leave the
        // process id.
        ASSERT_EQ(lines[1].rfind("child ", 0), 0u) << lines[1];
        const int child = std::stoi(lines[1].substr(6));
        // A suspended process counts as running. Without this check, finding the child gone later
        // would prove nothing.
        ASSERT_TRUE(other.IsProcessRunning(child));

        EXPECT_TRUE(byName ? other.KillProcess(pid, "argdump.exe") : starter.KillProcess(pid));
        EXPECT_FALSE(other.IsProcessRunning(pid));
        // The child too must be gone when the kill returns, as nothing waits for it here.
        EXPECT_FALSE(other.IsProcessRunning(child));
    }
}

TEST(WindowsProcesses, KillByNameNeedsTheExpectedName)
{
    CProcessServicesImp starter;
    CProcessServicesImp other;  // did not start it: only the name allows a kill
    ScratchFile out("argdump-name");
    SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", "60");
    const int pid = starter.LaunchProgram(OwnFolder() + L"argdump.exe", {out.Path()});
    SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", nullptr);
    ASSERT_GT(pid, 0);
    // Called for its wait alone: the program has to be up before the kills are tried.
    out.Lines();
    EXPECT_FALSE(other.KillProcess(pid));
    EXPECT_FALSE(other.KillProcess(pid, "notepad.exe"));
    // Both refused kills must have left the process untouched, so this comes before the one with
    // the right name.
    EXPECT_TRUE(other.IsProcessRunning(pid));
    EXPECT_TRUE(other.KillProcess(pid, "argdump.exe"));
    EXPECT_TRUE(WaitUntilEnded(starter, pid));
}

TEST(WindowsProcesses, MissingProgramAndOwnProcess)
{
    CProcessServicesImp services;
    // 0 stands for a failed launch, which is why the tests above require a pid greater than 0.
    EXPECT_EQ(services.LaunchProgram(OwnFolder() + L"no-such-program.exe", {}), 0);
    EXPECT_EQ(services.LaunchProgram(L"", {}), 0);
    EXPECT_FALSE(services.IsProcessRunning(0));
    // A caller may pass on the 0 of a failed launch, so it has to be refused like any process that
    // is not there.
    EXPECT_FALSE(services.KillProcess(0));
    // Refusing its own process matters to the test as well: a kill that worked would end the test
    // program here.
    EXPECT_FALSE(services.KillProcess(services.GetCurrentProcess()));

    const int self = services.GetCurrentProcess();
    EXPECT_EQ(self, static_cast<int>(GetCurrentProcessId()));
    EXPECT_TRUE(services.IsProcessRunning(self));
    std::string name;
    ASSERT_TRUE(services.GetProcessName(self, name));
    // The name of the built test program is written out here, so renaming its target means
    // changing this line.
    EXPECT_EQ(name, "windows_processservices_test.exe");
}

TEST(WindowsProcesses, PriorityAndFixedAnswers)
{
    CProcessServicesImp services;
    EXPECT_TRUE(services.SetPriority(CBasicProcessServicesImp::kBelowNormalPriority));
    EXPECT_EQ(services.GetPriority(), CBasicProcessServicesImp::kBelowNormalPriority);
    // Going back to normal also keeps the lowered priority from the tests that run later in this
    // program.
    EXPECT_TRUE(services.SetPriority(CBasicProcessServicesImp::kNormalPriority));
    EXPECT_EQ(services.GetPriority(), CBasicProcessServicesImp::kNormalPriority);

    std::vector<float> loads;
    float total = 0;
    float own = 0;
    EXPECT_TRUE(services.GetCPUActivity(total, loads, own));
    // The same vector is passed twice; two entries added on each call without clearing would make
    // four, not the two expected below.
    EXPECT_TRUE(services.GetCPUActivity(total, loads, own));
    EXPECT_EQ(loads.size(), 2u);
    EXPECT_EQ(GetProcessServices()->GetCurrentProcess(), static_cast<int>(GetCurrentProcessId()));
}
