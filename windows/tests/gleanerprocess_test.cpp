// Gleaner.exe started as an indexer starts it: a params file in the launch
// files folder (here a scratch temporary folder of the test, which Gleaner.exe
// inherits through TMP and TEMP), then the process, which publishes its port
// in the result file while its launcher runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/crawlerlink.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/tests/support/xmltree.h"
#include "windows/platform/win32.h"

namespace {

// Generous waits for wine on a loaded machine.
constexpr DWORD kProcessWaitMilliseconds = 20000;
// Longer than the clock step of a process's creation time, so that a process
// started after another one is seen as later.
constexpr auto kCreationTimeStep = std::chrono::milliseconds(50);
// Seconds a launcher stand-in sleeps: longer than any test.
constexpr char kLauncherSleepSeconds[] = "600";

std::wstring OwnFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L'\\') + 1);
}

std::string Narrow(const std::wstring& wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
    text.resize(text.size() - 1);
    return text;
}

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process this test starts; killed, when it still runs, and closed at the
// end.
class TestProcess {
public:
    TestProcess() = default;
    ~TestProcess()
    {
        if (mInfo.hProcess) {
            TerminateProcess(mInfo.hProcess, 1);
            WaitForSingleObject(mInfo.hProcess, kProcessWaitMilliseconds);
            CloseHandle(mInfo.hProcess);
        }
        if (mInfo.hThread)
            CloseHandle(mInfo.hThread);
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Starts program with the arguments (quoted as they are); suspended
    // before it runs when asked; the child of parent when one is given.
    bool Start(const std::wstring& program, const std::wstring& arguments, bool suspended,
               const TestProcess* parent = nullptr)
    {
        std::wstring line = L"\"" + program + L"\" " + arguments;
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        std::vector<char> attributes;
        HANDLE parentHandle = parent ? parent->mInfo.hProcess : nullptr;
        if (parent) {
            SIZE_T size = 0;
            InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
            attributes.resize(size);
            startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
            if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
                !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS,
                                           &parentHandle, sizeof parentHandle, nullptr, nullptr))
                return false;
        }
        const DWORD flags = (suspended ? CREATE_SUSPENDED : 0) | (parent ? EXTENDED_STARTUPINFO_PRESENT : 0);
        const bool started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                            nullptr, &startup.StartupInfo, &mInfo) != 0;
        if (parent)
            DeleteProcThreadAttributeList(startup.lpAttributeList);
        return started;
    }
    bool Resume() { return ResumeThread(mInfo.hThread) != static_cast<DWORD>(-1); }
    DWORD Id() const { return mInfo.dwProcessId; }
    bool Running() const { return WaitForSingleObject(mInfo.hProcess, 0) == WAIT_TIMEOUT; }
    bool WaitForExit() const { return WaitForSingleObject(mInfo.hProcess, kProcessWaitMilliseconds) == WAIT_OBJECT_0; }
    void Kill() const
    {
        TerminateProcess(mInfo.hProcess, 1);
        WaitForSingleObject(mInfo.hProcess, kProcessWaitMilliseconds);
    }

private:
    PROCESS_INFORMATION mInfo{};
};

// Points TMP and TEMP, the launch files folder of this process and of those
// it starts, at a scratch folder for the test's lifetime.
class GleanerWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temporary[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
        ASSERT_GT(length, 0u);
        mScratch = std::filesystem::path(std::wstring(temporary, length)) /
                   (L"wimbrel-gleaner-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::remove_all(mScratch);
        std::filesystem::create_directories(mScratch / L"index");
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t old[MAX_PATH + 1];
            const DWORD size = GetEnvironmentVariableW(name, old, MAX_PATH + 1);
            mOldTemporary.push_back(size > 0 && size <= MAX_PATH ? old : L"");
            SetEnvironmentVariableW(name, mScratch.c_str());
        }
    }
    void TearDown() override
    {
        const wchar_t* names[] = {L"TMP", L"TEMP"};
        for (size_t i = 0; i < mOldTemporary.size(); ++i)
            SetEnvironmentVariableW(names[i], mOldTemporary[i].empty() ? nullptr : mOldTemporary[i].c_str());
        std::error_code ignored;
        std::filesystem::remove_all(mScratch, ignored);
    }

    std::string IndexFolder() const { return Narrow((mScratch / L"index").wstring()); }
    std::string Log() const { return ReadFileText(mScratch / L"index" / CrawlerCommand::logFileName); }

    // A stand-in launcher, started now: it stays (for good) or ends at once.
    bool StartLauncher(TestProcess& launcher, bool stays)
    {
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", stays ? kLauncherSleepSeconds : nullptr);
        const std::wstring out = L"\"" + (mScratch / L"launcher.out").wstring() + L"\"";
        const bool started = launcher.Start(OwnFolder() + L"argdump.exe", out, false);
        SetEnvironmentVariableA("WIMBREL_ARGDUMP_SLEEP", nullptr);
        return started;
    }

    // Waits for the result file of a crawler that runs.
    bool WaitForPort(const TestProcess& crawler)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMilliseconds);
        std::string bytes;
        while (std::chrono::steady_clock::now() < end && crawler.Running()) {
            if (LaunchFiles::Read(CrawlerCommand::resultFileName, &bytes) && bytes.size() == 2)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::filesystem::path mScratch;
    std::vector<std::wstring> mOldTemporary;
};

}  // namespace

// Gleaner.exe watches the launcher its params name, its parent: it serves
// while that process runs and ends once it is gone. It ends soon, publishing
// no port, when the process of that ID had ended before it started, started
// after it, or is Gleaner.exe itself (a later process took the ID of a
// launcher that had ended). Params naming a launcher that runs, started
// before it, but is not its parent are another launch's (its own launcher
// ended before it read its params): it leaves them in place and ends (before,
// it took them and served on that launcher). Params naming no launcher (an
// older indexer's) leave it to its parent, here the test, which runs.
TEST_F(GleanerWindowsTest, WatchesTheLauncherItsParamsNameOnlyWhenItIsItsParentStartedNoLaterThanItself)
{
    enum class Named { kRunningFromBefore, kAnotherLaunchs, kStartedAfter, kGoneBefore, kItself, kNone };
    struct Case {
        const char* name;
        Named launcher;
    };
    const Case cases[] = {
        {"its parent, a launcher that runs, started before Gleaner.exe", Named::kRunningFromBefore},
        {"another launch's launcher, which runs, where its own has ended", Named::kAnotherLaunchs},
        {"a process of that ID started after Gleaner.exe", Named::kStartedAfter},
        {"a launcher that had ended before Gleaner.exe started", Named::kGoneBefore},
        {"Gleaner.exe itself, which took the ID of a launcher that had ended", Named::kItself},
        {"no launcher named", Named::kNone},
    };
    // The log's lines end in "\r\n" here.
    const std::string gone = "the indexer that launched the crawler is gone\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFiles::Remove(CrawlerCommand::resultFileName);
        std::filesystem::remove(mScratch / L"index" / CrawlerCommand::logFileName);
        LaunchFiles::Remove(CrawlerCommand::paramsFileName);
        TestProcess launcher;
        if (c.launcher != Named::kStartedAfter && c.launcher != Named::kItself && c.launcher != Named::kNone) {
            ASSERT_TRUE(StartLauncher(launcher, c.launcher != Named::kGoneBefore));
        }
        if (c.launcher == Named::kGoneBefore) {
            // Its handle, open until the end, keeps its ID from another
            // process.
            ASSERT_TRUE(launcher.WaitForExit());
        }
        // The parent of Gleaner.exe: the launcher, another launch's that has
        // ended, or the test.
        TestProcess ownLauncher;
        const TestProcess* parent = nullptr;
        if (c.launcher == Named::kRunningFromBefore)
            parent = &launcher;
        if (c.launcher == Named::kAnotherLaunchs) {
            ASSERT_TRUE(StartLauncher(ownLauncher, true));
            parent = &ownLauncher;
        }

        TestProcess crawler;
        ASSERT_TRUE(crawler.Start(OwnFolder() + L"Gleaner.exe", L"", true, parent));
        if (c.launcher == Named::kAnotherLaunchs)
            ownLauncher.Kill();
        if (c.launcher == Named::kStartedAfter) {
            std::this_thread::sleep_for(kCreationTimeStep);
            ASSERT_TRUE(StartLauncher(launcher, true));
        }
        int named = static_cast<int>(launcher.Id());
        if (c.launcher == Named::kNone)
            named = 0;
        else if (c.launcher == Named::kItself)
            named = static_cast<int>(crawler.Id());
        std::string params = FormatCrawlerParams(0, "1", IndexFolder(), named);
        if (c.launcher == Named::kNone)
            params = "0\n1\n" + IndexFolder() + "\n";
        LaunchFiles::Write(CrawlerCommand::paramsFileName, kCrawlerParamsTempFileName, params);
        ASSERT_TRUE(crawler.Resume());

        if (c.launcher != Named::kRunningFromBefore && c.launcher != Named::kNone) {
            // Well within its wait for an indexer, which would end it anyway.
            EXPECT_TRUE(crawler.WaitForExit()) << Log();
            EXPECT_NE(Log().find(gone), std::string::npos) << Log();
            EXPECT_FALSE(LaunchFiles::Exists(CrawlerCommand::resultFileName));
            if (c.launcher == Named::kAnotherLaunchs) {
                EXPECT_TRUE(LaunchFiles::Exists(CrawlerCommand::paramsFileName));
            }
            continue;
        }
        ASSERT_TRUE(WaitForPort(crawler)) << Log();
        // Many of its looks at the launcher, which runs.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(crawler.Running()) << Log();
        EXPECT_EQ(Log().find(gone), std::string::npos) << Log();
        if (c.launcher == Named::kRunningFromBefore) {
            launcher.Kill();
            EXPECT_TRUE(crawler.WaitForExit()) << Log();
            EXPECT_NE(Log().find(gone), std::string::npos) << Log();
        }
    }
}

// A walk resumed at a file inside a folder, as the indexer resumes one after
// its crawler died there, gives the rest of the full walk: what was walked
// before that file is not walked again.
TEST_F(GleanerWindowsTest, AWalkResumedAtAFileGivesTheRestOfTheFullWalk)
{
    const std::filesystem::path top = mScratch / L"top";
    // "b" is a leading part of "bc" but not a folder on its path.
    for (const wchar_t* name : {L"a.txt", L"b\\c.txt", L"b\\d.txt", L"bc\\x.txt", L"bc\\y\\z.txt", L"z.txt"}) {
        std::filesystem::create_directories((top / name).parent_path());
        std::ofstream(top / name) << "text";
    }
    LaunchFiles::Remove(CrawlerCommand::resultFileName);
    TestProcess crawler;
    ASSERT_TRUE(crawler.Start(OwnFolder() + L"Gleaner.exe", L"", true));
    LaunchFiles::Write(CrawlerCommand::paramsFileName, kCrawlerParamsTempFileName, "0\n1\n" + IndexFolder() + "\n");
    ASSERT_TRUE(crawler.Resume());
    ASSERT_TRUE(WaitForPort(crawler)) << Log();
    std::string bytes;
    ASSERT_TRUE(LaunchFiles::Read(CrawlerCommand::resultFileName, &bytes));
    unsigned short port = 0;
    std::memcpy(&port, bytes.data(), 2);
    CNetConnection link;
    link.ResolveRemoteHost("127.0.0.1", port);
    link.Connect(10);
    link.SendData(std::string("Hello Gleaner\n"), 10);
    for (const char* expected : {"Welcome to Gleaner", "1.1"}) {
        std::string line;
        link.ReceiveLine(&line, 10, 256);
        ASSERT_EQ(line, expected);
    }
    const std::string topPath = Narrow(top.wstring());
    // One session: the paths it reported, relative to the top.
    auto walk = [&](const std::string& resumeAt) {
        mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlerCommand);
        mxml_node_t* start = mxmlNewElement(root, CrawlerCommand::startCrawling);
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingPath, topPath, true);
        XMLHelper::AddInt(start, CrawlerCommand::startCrawlingPauseAfterNbItems, 0);
        XMLHelper::AddBool(start, CrawlerCommand::startCrawlingOnlyExtractable, false);
        if (!resumeAt.empty())
            XMLHelper::AddString(start, CrawlerCommand::startCrawlingResumeAt, resumeAt, true);
        XMLHelper::SendXMLToConnection(&link, 10, XMLHelper::kNoCompression, root, nullptr);
        std::vector<std::string> paths;
        for (;;) {
            Tree result(XMLHelper::ReceiveXMLFromConnection(&link, 20, nullptr));
            mxml_node_t* element = result ? mxmlGetFirstChild(result.get()) : nullptr;
            while (element && mxmlGetType(element) != MXML_ELEMENT)
                element = mxmlGetNextSibling(element);
            if (!element || std::strcmp(mxmlGetElement(element), CrawlerCommand::fileRef) != 0) {
                EXPECT_TRUE(element && std::strcmp(mxmlGetElement(element), CrawlerCommand::crawlingDone) == 0);
                break;
            }
            std::string path;
            XMLHelper::GetString(element, CrawlerCommand::fileRefPath, path, true);
            paths.push_back(path == topPath ? "" : path.substr(topPath.size() + 1));
        }
        return paths;
    };
    const std::vector<std::string> full = walk("");
    ASSERT_EQ(full.size(), 10u);
    for (size_t i = 0; i < full.size(); ++i) {
        if (std::filesystem::is_directory(top / full[i]))
            continue;
        const std::vector<std::string> expected(full.begin() + static_cast<long>(i), full.end());
        EXPECT_EQ(walk(topPath + "\\" + full[i]), expected) << "resumed at " << full[i];
    }
    link.Disconnect();
    EXPECT_TRUE(crawler.WaitForExit()) << Log();
}
