// test-labels: wine
// teller.exe of the Windows tree, under wine: in server mode against this
// machine's warden and culler on 127.0.0.1 (warden keeps the server's
// starter settings in the wine prefix's roaming application-data folder, so
// both read one file), in "+" mode with the Drover.exe beside it, and in
// single-index mode with the Binder.exe and
// Gleaner.exe beside it, on a folder of the prefix. The Windows tree runs
// this test with WIMBREL_WINDOWS_PROGRAMS naming the folder of its programs;
// without it the test is skipped. Each test waits for the prompt it answers,
// and fails naming any Windows or Linux program it started that is still
// running at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tests/support/driverprocess.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/launchparams.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/queryprogram.h"
#include "starter/tests/support/wardenprocess.h"
#include "starter/tests/support/wineprograms.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// Copies a fixture file.
void CopyFixture(const std::string& from, const std::string& to) { WriteBytes(to, ReadText(from)); }

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The processes of a Windows program of this machine's folder: wine shows
// each as a process whose command line starts with its Windows path
// ("Z:\\..."), in the letter case it was launched with.
std::vector<pid_t> WindowsProgramProcesses(const std::string& program)
{
    std::string windowsPath = "Z:" + program;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    windowsPath = Lower(windowsPath);
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string commandLine = Lower(ReadText(entry.path() / "cmdline"));
        if (commandLine.compare(0, windowsPath.size(), windowsPath) == 0 &&
            (commandLine.size() == windowsPath.size() || commandLine[windowsPath.size()] == '\0'))
            found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return found;
}

bool WindowsProgramRuns(const std::string& program)
{
    return !WindowsProgramProcesses(program).empty();
}

// The processes of a Linux program, by the file they run.
std::vector<pid_t> LinuxProgramProcesses(const std::string& program)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == program)
            found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return found;
}

// The programs a test may start, Windows and Linux; those running when it
// starts are not its own (the tests that run them hold one lock).
class ProgramWatch {
public:
    explicit ProgramWatch(const std::string& windowsFolder)
    {
        for (const char* name : {"teller.exe", "Drover.exe", "Warden.exe", "Binder.exe", "Culler.exe", "Gleaner.exe"})
            mPrograms.push_back({std::string(name) + " (Windows)", windowsFolder + "/" + name, true});
        for (const char* name : {"warden", "culler", "gleaner", "wimbrelquery"})
            mPrograms.push_back({std::string(name) + " (Linux)", WIMBREL_BINARY_DIR "/bin/" + std::string(name), false});
        for (const auto& [name, pid] : Running())
            mBefore.push_back(pid);
    }

    // The programs started since, still running: "name (pid N)" each.
    std::vector<std::string> Started() const
    {
        std::vector<std::string> started;
        for (const auto& [name, pid] : Running())
            if (std::find(mBefore.begin(), mBefore.end(), pid) == mBefore.end())
                started.push_back(name + " (pid " + std::to_string(pid) + ")");
        return started;
    }
    // Ends the programs started since.
    void EndStarted() const
    {
        for (const auto& [name, pid] : Running())
            if (std::find(mBefore.begin(), mBefore.end(), pid) == mBefore.end())
                kill(pid, SIGKILL);
    }

private:
    struct Program {
        std::string name;
        std::string path;
        bool windows;
    };
    std::vector<std::pair<std::string, pid_t>> Running() const
    {
        std::vector<std::pair<std::string, pid_t>> running;
        for (const Program& program : mPrograms)
            for (const pid_t pid : program.windows ? WindowsProgramProcesses(program.path)
                                                   : LinuxProgramProcesses(program.path))
                running.emplace_back(program.name, pid);
        return running;
    }

    std::vector<Program> mPrograms;
    std::vector<pid_t> mBefore;
};

std::string SingleIndexPrefix();

class TellerWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* folder = std::getenv("WIMBREL_WINDOWS_PROGRAMS");
        if (!folder || !*folder)
            GTEST_SKIP() << "run from the Windows tree (WIMBREL_WINDOWS_PROGRAMS names its programs' folder)";
        mProgram = std::string(folder) + "/teller.exe";
        mPrograms = std::filesystem::path(mProgram).parent_path();
        mWatch = std::make_unique<ProgramWatch>(mPrograms);
        ForgetKnownServers();
        ForgetKnownServers(SingleIndexPrefix());
    }
    // No program the test started is left running: each one still running
    // after a while fails the test by its name, and is ended.
    void TearDown() override
    {
        if (!mWatch)
            return;
        std::vector<std::string> left;
        if (!WaitFor([&] { return (left = mWatch->Started()).empty(); }, kLeftProgramsLimit)) {
            for (const std::string& program : left)
                ADD_FAILURE() << program << " is left running";
            mWatch->EndStarted();
        }
    }
    // Waits for every process of a Windows program of this tree to end;
    // false, naming it, when one still runs after seconds.
    ::testing::AssertionResult WindowsProgramEnds(const std::string& name, double seconds = kLeftProgramsLimit)
    {
        if (WaitFor([&] { return !WindowsProgramRuns(mPrograms + "/" + name); }, seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " still runs after " << seconds << " s";
    }

    // Waits for teller.exe to end after its farewell, with exit code 0 and
    // nothing after the farewell: wine's handler of a fault in the program
    // writes its report to the output and may still end it with code 0.
    // The wine server ends a program with SIGKILL when its Linux process
    // still runs half a second after its last Windows thread ended (the
    // Windows exit code is lost then): on a busy machine that can come while
    // teller.exe's Linux side winds down after "bye!", which it prints once
    // it has released everything; such an end is a clean one too, and
    // counted in the output. So is a SIGSEGV there: wine's Linux side can
    // fault in a thread still ending as the process ends (its signal handler
    // then faults too), whereas a fault in the program's own code goes to
    // wine's exception handling and never ends the process by a signal.
    // Either signal before the farewell, or any other end, is a failure.
    static ::testing::AssertionResult EndsCleanly(TellerProcess& teller)
    {
        const int code = teller.Finish();
        const int status = teller.ExitStatus();
        const std::string farewell = "...done\nbye!\n";
        const std::string& output = teller.Output();
        const bool saidFarewell = output.size() >= farewell.size() &&
                                  output.compare(output.size() - farewell.size(), farewell.size(), farewell) == 0;
        if (code == 0 && saidFarewell)
            return ::testing::AssertionSuccess();
        struct WineEnd {
            int signal;
            const char* what;
            const char* property;
            int count;
        };
        static WineEnd wineEnds[] = {
            {SIGKILL, "SIGKILL after its farewell (the wine server's end of a winding-down process)",
             "tellerKilledAfterFarewell", 0},
            {SIGSEGV, "SIGSEGV after its farewell (wine's Linux side faulting in a thread that ends with the process)",
             "tellerFaultedAfterFarewell", 0},
        };
        for (WineEnd& end : wineEnds) {
            if (!saidFarewell || !WIFSIGNALED(status) || WTERMSIG(status) != end.signal)
                continue;
            ++end.count;
            std::printf("[   NOTE   ] teller.exe ended by %s: %d time(s) in this test program\n", end.what, end.count);
            std::fflush(stdout);
            RecordProperty(end.property, end.count);
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "exit code " << code << ", wait status " << status << "\n"
                                             << output << "standard error:\n"
                                             << teller.Errors();
    }

    // Drover.exe's settings and log folders, in the shared prefix.
    static std::string DroverSettingsFolder() { return WineRoamingFolder() + "/Wimbrel Server"; }
    static std::string DroverLogFolder() { return WineDocumentsFolder() + "/Wimbrel Server"; }
    // Makes the prefix (a run of teller.exe -h), empties Drover.exe's folders,
    // points XDG_DATA_HOME (which the caller saves) at the prefix's roaming
    // folder, where warden reads the settings too, and writes them there:
    // any free port, no start-up item.
    void WriteDroverSettings()
    {
        TellerProcess help(mHome.Root() / "help.err", kWineRun);
        ASSERT_TRUE(help.Start({mProgram, "-h"}));
        ASSERT_EQ(help.Finish(), 0);
        for (const std::string& folder : {DroverSettingsFolder(), DroverLogFolder()})
            CFolder(CFileSpec(folder, false)).DeleteOrTrashWithoutError(true, true);
        setenv("XDG_DATA_HOME", WineRoamingFolder().c_str(), 1);
        StarterSettings settings;
        settings.mName = "Windows Drover";
        settings.mDisableLaunchAtStartup = true;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;  // any free port
        mHome.WriteSettings(settings);
    }

    // Programs end within this after what ends them.
    static constexpr double kLeftProgramsLimit = 60;
    WardenHome mHome;
    std::string mProgram;
    std::string mPrograms;
    std::unique_ptr<ProgramWatch> mWatch;
};

TEST_F(TellerWindowsTest, HelpPrintsTheUsage)
{
    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-h"}));
    EXPECT_EQ(teller.Finish(), 0) << "wait status " << teller.ExitStatus();
    EXPECT_NE(teller.Output().find("usage: teller [options...]"), std::string::npos) << teller.Output();
    EXPECT_NE(teller.Output().find("-product \"-\" | \"+\" | \"s\""), std::string::npos) << teller.Output();
}

TEST_F(TellerWindowsTest, ServerModeLogsInAndSearchesTheIndex)
{
    // Makes the prefix before its folder is used as warden's data folder.
    TellerProcess help(mHome.Root() / "help.err", kWineRun);
    ASSERT_TRUE(help.Start({mProgram, "-h"}));
    ASSERT_EQ(help.Finish(), 0);

    const std::string roaming = WineRoamingFolder();
    const std::string settingsFolder = roaming + "/Wimbrel Server";
    ScopedEnv data("XDG_DATA_HOME", roaming.c_str());
    StarterSettings settings;
    settings.mName = "Windows Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = mHome.Root() / "Docs.wbindex";
    docs.mUserUIDs = {2};
    docs.mAllowRemoteConnection = true;
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    WriteUsers(mHome, settings);
    // The index's one location, indexed when the culler starts; one document
    // holds a word that is not ASCII, in its text and in its name.
    const std::string docsFolder = mHome.Root() / "docs";
    std::filesystem::create_directories(docsFolder);
    WriteBytes(docsFolder + "/heron.txt", "the grey heron waits by the water\n");
    WriteBytes(docsFolder + "/gr\xc3\xbc\xc3\x9f" "e.txt", "a heron sends gr\xc3\xbc\xc3\x9f" "e from the marsh\n");
    IndexedLocation location;
    location.mEnabled = true;
    CUTFConverter::ConvertUTF8toUTF16(docsFolder, location.mPath);
    location.mFileTypes = kAllFileTypes;
    IndexConfig config;
    config.mSettings.mLocations = {location};
    IndexConfigFile(CFileSpec(docs.mPath, false)).Write(config, {}, false);
    WardenProcess warden(mHome);
    ASSERT_NE(warden.StartListening({"-launch"}), 0) << warden.Errors();
    ASSERT_TRUE(WaitFor(
        [&] {
            const StarterSettings now = mHome.Settings();
            return !now.mSources.empty() && now.mSources.front().mPort != 0;
        },
        kWardenStartLimit))
        << mHome.Log();

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "s", "-mode", "c"}));
    EXPECT_TRUE(teller.Answer("Log in \"Windows Test Starter\" as:\n", "reader")) << teller.Output();
    EXPECT_TRUE(teller.Answer("Password:\n", "reader-pw")) << teller.Output();
    EXPECT_TRUE(teller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << teller.Output()
                                                                                      << teller.Errors();
    // A word both documents hold, then the word that is not ASCII.
    EXPECT_TRUE(teller.SearchUntil("heron", "2")) << teller.Output() << mHome.Log();
    EXPECT_TRUE(teller.Expect(" (Plain Text, ")) << teller.Output();
    EXPECT_TRUE(teller.SearchUntil("gr\xc3\xbc\xc3\x9f" "e", "1")) << teller.Output();
    EXPECT_TRUE(teller.Expect("       1: ")) << teller.Output();
    EXPECT_TRUE(teller.Expect(", gr\xc3\xbc\xc3\x9f" "e.txt (Plain Text, ")) << teller.Output();
    teller.Send("q");
    EXPECT_TRUE(EndsCleanly(teller));
    EXPECT_NE(teller.Output().find("bye!\n"), std::string::npos) << teller.Output();

    // A folder of the server's machine goes as typed, a path of this Linux
    // machine: never made a path of the prefix ("Z:\...") nor looked for
    // there. A Windows path is no folder of the server: it says so.
    const std::string birds = mHome.Root() / "more birds";
    std::filesystem::create_directories(birds);
    WriteBytes(birds + "/snipe.txt", "a snipe in the reeds\n");
    TellerProcess admin(mHome.Root() / "admin.err", kWineRun);
    ASSERT_TRUE(admin.Start({mProgram, "-product", "s", "-mode", "a"}));
    EXPECT_TRUE(admin.Answer("Log in \"Windows Test Starter\" as:\n", "admin")) << admin.Output();
    EXPECT_TRUE(admin.Answer("Password:\n", "admin-pw")) << admin.Output();
    EXPECT_TRUE(admin.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << admin.Output();
    EXPECT_TRUE(admin.Saw("Indexer is on idle\n")) << admin.Output();
    admin.Send("A");
    EXPECT_TRUE(admin.Answer("folder path: ", "C:\\windows"));
    EXPECT_TRUE(admin.Expect("Error: the indexer refused the folder \"C:\\windows\", which was not added: type the "
                             "full path of a folder of the indexer's machine\n"))
        << admin.Output();
    admin.Send("A");
    EXPECT_TRUE(admin.Answer("folder path: ", birds));
    EXPECT_TRUE(admin.SearchUntil("snipe", "1")) << admin.Output() << mHome.Log();
    admin.Send("q");
    EXPECT_TRUE(EndsCleanly(admin));
    IndexConfig added;
    std::vector<ResumeItem> queue;
    ASSERT_EQ(IndexConfigFile(CFileSpec(docs.mPath, false)).Read(added, queue), IndexConfigFile::ReadResult::kRead);
    std::vector<std::string> paths;
    for (const IndexedLocation& each : added.mSettings.mLocations) {
        std::string path;
        CUTFConverter::ConvertUTF16toUTF8(each.mPath, path);
        if (each.mWBDefID.empty())
            paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{docsFolder, birds}));

    warden.Kill();
    KillIndexerOf(mHome.Root() / "Docs.wbindex");
    CFolder(CFileSpec(settingsFolder, false)).DeleteOrTrashWithoutError(true, true);
}

// "+": teller.exe launches Drover.exe found beside it, which serves on any
// free port; leaving, teller's last connection ends and the starter, launched
// to quit when orphaned, ends too.
// The single-index tests run in a prefix of their own: the server
// edition's settings that other Windows programs write in the shared prefix
// (a TLS certificate the indexer cannot use, say) must not reach Binder.exe.
std::string SingleIndexPrefix()
{
    const char* prefix = std::getenv("WIMBREL_WINEPREFIX");
    return (prefix && *prefix ? prefix : "/tmp/wimbrel-wine-" + std::to_string(getuid())) + "-single";
}

// A folder of the prefix's drive C:, as seen from here and from Windows;
// removed at the end. The prefix is made first (by a run of wine).
class PrefixFolder {
public:
    explicit PrefixFolder(const ScratchFolder& scratch)
        : mName("WimbrelTest-" + std::to_string(getpid())), mHost(WinePrefix() + "/drive_c/" + mName)
    {
        RunClientProgram({kWineRun, "cmd"}, scratch, {"/c", "exit"}, 300);
        std::filesystem::remove_all(mHost);
        std::filesystem::create_directories(mHost);
    }
    ~PrefixFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mHost, ignored);
    }
    std::string Host(const std::string& name) const { return mHost + "/" + name; }
    std::string Windows(const std::string& name) const { return "C:\\" + mName + "\\" + name; }
    // The path rooted on the drive without naming it.
    std::string Rooted(const std::string& name) const { return "\\" + mName + "\\" + name; }

private:
    std::string mName;
    std::string mHost;
};

// The indexer's and crawler's logs in an index folder.
std::string IndexLogs(const std::string& index)
{
    return "\n--- indexer log:\n" + ReadText(index + "/WimbrelIndexer.log") + "\n--- crawler log:\n" +
           ReadText(index + "/" + CrawlerCommand::logFileName);
}

// At the menu: adds the folder and updates the index, until documents are
// being added ("Indexing: n of m" or "Updating: n of m").
void AddFolderAndUpdate(TellerProcess& teller, const std::string& windowsFolder)
{
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("A");
    ASSERT_TRUE(teller.Answer("folder path: ", windowsFolder)) << teller.Output();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("U");
    ASSERT_TRUE(teller.Expect(" of ")) << teller.Output();
}

// Ends a Windows process of the prefix by its Windows process ID.
void EndWindowsProcess(const ScratchFolder& scratch, int pid)
{
    if (pid > 0)
        RunClientProgram({kWineRun, "taskkill"}, scratch, {"/F", "/PID", std::to_string(pid)}, 60);
}

TEST_F(TellerWindowsTest, ProductPlusLaunchesDroverBesideItAndItsServerConnects)
{
    ScopedEnv data("XDG_DATA_HOME");
    ASSERT_NO_FATAL_FAILURE(WriteDroverSettings());
    const std::string settingsFolder = DroverSettingsFolder();
    const std::string logFolder = DroverLogFolder();

    PrefixFolder folder(mHome.Root());
    std::filesystem::create_directories(folder.Host("docs"));
    WriteBytes(folder.Host("docs/heron.txt"), "the grey heron waits by the water\r\n");
    WriteBytes(folder.Host("docs/other.txt"), "a wimbrel on the shore\r\n");
    // Enough files for the indexing to last several of teller's progress
    // looks (one a second): two alone may be done between two of them.
    WriteFillerFiles(folder.Host("docs"), kFillerFiles);

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "+", "-mode", "a"}));
    EXPECT_TRUE(teller.Saw("Server \"Windows Drover\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors() << ReadText(logFolder + "/WimbrelStarter.log");
    const int waits = CountOf(teller.Output(), "waiting for the Starter to be launched...\n");
    EXPECT_LE(waits, 30) << teller.Output();
    const StarterSettings running = mHome.Settings();
    EXPECT_NE(running.mStarterPID, 0);
    EXPECT_NE(running.mStarterCurrentPort, 0);
    // Drover.exe launches Culler.exe for its default index, and teller.exe
    // searches it once a folder is added and indexed.
    ASSERT_TRUE(teller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors() << ReadText(logFolder + "/WimbrelStarter.log");
    ASSERT_TRUE(teller.Saw("Indexer is on idle\n")) << teller.Output();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("A");
    ASSERT_TRUE(teller.Answer("folder path: ", folder.Windows("docs"))) << teller.Output();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("U");
    // A fast machine may end the update before a progress line: its end is shown.
    EXPECT_TRUE(teller.Expect("Indexer is on idle\n")) << teller.Output();
    ASSERT_TRUE(teller.SearchUntil("heron", "1")) << teller.Output();
    ASSERT_TRUE(teller.Expect(")\n")) << teller.Output();
    const std::string output = teller.Output();
    EXPECT_NE(output.substr(output.rfind("1 items found\n")).find(", heron.txt ("), std::string::npos) << output;
    const std::string programs = std::filesystem::path(mProgram).parent_path();
    EXPECT_TRUE(WindowsProgramRuns(programs + "/culler.exe"));
    teller.Send("Q");
    EXPECT_TRUE(EndsCleanly(teller));
    EXPECT_NE(teller.Output().find("bye!\n"), std::string::npos) << teller.Output();
    // Drover.exe was launched with -quitorphan: it ends and clears its record.
    EXPECT_TRUE(WaitFor([&] { return mHome.Settings().mStarterPID == 0; }, kWardenStopLimit))
        << ReadText(logFolder + "/WimbrelStarter.log");
    EXPECT_TRUE(WaitFor(  // logged after the record is cleared
        [&] { return ReadText(logFolder + "/WimbrelStarter.log").find("Stopping Starter") != std::string::npos; }, 30));
    // The indexer outlives its starter; the crawler ends with it.
    for (const pid_t pid : WindowsProgramProcesses(programs + "/culler.exe"))
        kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor(
        [&] { return !WindowsProgramRuns(programs + "/culler.exe") && !WindowsProgramRuns(programs + "/gleaner.exe"); },
        60));
    for (const std::string& folder : {settingsFolder, logFolder})
        CFolder(CFileSpec(folder, false)).DeleteOrTrashWithoutError(true, true);
}

TEST_F(TellerWindowsTest, SingleIndexModeIndexesAFolderOfThePrefixAndSearchesEachKindOfDocument)
{
    const std::string fixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files/";
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    std::filesystem::create_directories(folder.Host("docs"));
    // Windows-1252 text: "crème brûlée" with one byte per accented letter.
    WriteBytes(folder.Host("docs/dessert.txt"), "a cr\xE8me br\xFBl\xE9" "e for the plover\r\n");
    CopyFixture(fixtures + "letter.rtf", folder.Host("docs/letter.rtf"));
    CopyFixture(WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/word97-short.doc", folder.Host("docs/short.doc"));
    CopyFixture(fixtures + "Meeting.icalevent", folder.Host("docs/Meeting.icalevent"));
    // Indexing that lasts several of teller's progress looks.
    WriteFillerFiles(folder.Host("docs"), kFillerFiles);

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index", folder.Windows("Local.wbindex")}));
    // The collection connects while the menu prompt waits.
    ASSERT_TRUE(teller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors() << IndexLogs(folder.Host("Local.wbindex"));
    EXPECT_GT(IndexerPID(folder.Host("Local.wbindex")), 0);
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("A");
    ASSERT_TRUE(teller.Answer("folder path: ", folder.Windows("docs"))) << teller.Output();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("U");
    // A fast machine may end the update before a progress line: its end is shown.
    EXPECT_TRUE(teller.Expect("Indexer is on idle\n")) << teller.Output() << IndexLogs(folder.Host("Local.wbindex"));
    const std::vector<std::pair<std::string, std::string>> words = {
        {"plover", "dessert.txt"},   {"cr\xC3\xA8me", "dessert.txt"}, {"Naïve", "letter.rtf"},
        {"crane", "short.doc"},      {"budget", "Meeting.icalevent"},
    };
    for (const auto& [word, file] : words) {
        ASSERT_TRUE(teller.SearchUntil(word, "1")) << word << "\n" << teller.Output();
        ASSERT_TRUE(teller.Expect(")\n")) << teller.Output();
        const std::string output = teller.Output();
        EXPECT_NE(output.substr(output.rfind("1 items found\n")).find(", " + file + " ("), std::string::npos)
            << word << "\n" << output;
    }
    teller.Send("Q");
    EXPECT_TRUE(EndsCleanly(teller));
    EXPECT_NE(teller.Output().find("...done\nbye!\n"), std::string::npos) << teller.Output();

    // Binder.exe was launched for teller alone: it quits when teller's
    // connection ends, and its crawler ends with it.
    EXPECT_TRUE(WindowsProgramEnds("Binder.exe")) << IndexLogs(folder.Host("Local.wbindex"));
    EXPECT_TRUE(WindowsProgramEnds("Gleaner.exe")) << IndexLogs(folder.Host("Local.wbindex"));

    // One on-disk format: the Linux culler serves the index Binder.exe wrote.
    const QueryOutcome query = RunQueryProgram({"search", "--index", folder.Host("Local.wbindex"), "plover"},
                                               mHome.Root().Path());
    EXPECT_EQ(query.status, 0) << query.out << query.err;
    EXPECT_NE(query.out.find("dessert.txt"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("1 document found"), std::string::npos) << query.out;
}

// Answers piped from a Windows file end in "\r\n" (the two first typed
// ahead of their prompts, as "type answers.txt | teller.exe" gives them); a
// folder rooted on the current drive and one relative to teller's working
// folder reach the index whole, and their files are found.
TEST_F(TellerWindowsTest, CrLfAnswersAndDriveRootedAndRelativeFoldersAreAddedWholeAndTheirFilesFound)
{
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    for (const char* name : {"docs", "other", "sub"})
        std::filesystem::create_directories(folder.Host(name));
    WriteBytes(folder.Host("docs/heron.txt"), "the grey heron waits by the water\r\n");
    WriteBytes(folder.Host("other/plover.txt"), "a plover and a heron on the shore\r\n");

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    teller.SetWorkingFolder(folder.Host(""));  // C:\WimbrelTest-... for teller.exe
    ASSERT_TRUE(teller.Start({mProgram, "-index", folder.Windows("Local.wbindex")}));
    teller.Write("-\r\na\r\n");
    ASSERT_TRUE(teller.Expect("Client or Admin mode? (c/a)\n")) << teller.Output();
    ASSERT_TRUE(teller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors();
    const std::string productPrompt = "Single-index, multi-indices, or server mode? (-/+/s)\n";
    EXPECT_EQ(teller.Output().find(productPrompt), teller.Output().rfind(productPrompt))
        << "the product was asked once\n" << teller.Output();
    for (const std::string& path : {folder.Rooted("docs"), std::string("sub\\..\\other\\")}) {
        ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
        teller.Write("A\r\n");
        ASSERT_TRUE(teller.Expect("folder path: ")) << teller.Output();
        teller.Write(path + "\r\n");
    }
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Write("U\r\n");
    ASSERT_TRUE(teller.SearchUntil("heron", "2")) << teller.Output();
    ASSERT_TRUE(teller.Expect(")\n") && teller.Expect(")\n")) << teller.Output();
    const std::string output = teller.Output();
    const std::string results = output.substr(output.rfind("2 items found\n"));
    EXPECT_NE(results.find(", heron.txt ("), std::string::npos) << results;
    EXPECT_NE(results.find(", plover.txt ("), std::string::npos) << results;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    teller.Write("Q\r\n");
    EXPECT_TRUE(EndsCleanly(teller));
    EXPECT_NE(teller.Output().find("...done\nbye!\n"), std::string::npos) << teller.Output();
    EXPECT_TRUE(WindowsProgramEnds("Binder.exe"));
    EXPECT_TRUE(WindowsProgramEnds("Gleaner.exe"));

    // The index keeps both folders as teller checked them, drive and all.
    IndexConfig config;
    std::vector<ResumeItem> resume;
    ASSERT_EQ(IndexConfigFile(CFileSpec(folder.Host("Local.wbindex"), false)).Read(config, resume),
              IndexConfigFile::ReadResult::kRead);
    std::vector<std::string> paths;
    for (const IndexedLocation& location : config.mSettings.mLocations) {
        std::string path;
        CUTFConverter::ConvertUTF16toUTF8(location.mPath, path);
        paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{folder.Windows("docs"), folder.Windows("other")}));
}

// An index's location written as a user may type it or as a setting from
// elsewhere holds it: with slashes, with a backslash at its end, its drive
// letter in lower case; its excluded folder written another way again. The
// walk leaves the excluded folder out, and while the folder is gone (an
// unplugged drive) its documents stay, update after update.
TEST_F(TellerWindowsTest, ALocationWrittenAnotherWayKeepsItsExclusionAndItsDocumentsWhileItIsGone)
{
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    auto slashes = [](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    };
    auto lowerDrive = [](std::string path) {
        path[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        return path;
    };
    const struct {
        const char* how;
        std::string location;
        std::string excluded;
    } cases[] = {
        {"with slashes", slashes(folder.Windows("docs1")), slashes(folder.Windows("docs1\\skip"))},
        {"ending in a backslash", folder.Windows("docs2\\"), folder.Windows("docs2\\skip\\")},
        {"its drive letter in lower case", lowerDrive(folder.Windows("docs3")), folder.Windows("docs3\\skip")},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("a location written ") + c.how + ": " + c.location + ", excluding " + c.excluded);
        const std::string name = "docs" + std::to_string(++run);
        const std::string index = "Local" + std::to_string(run) + ".wbindex";
        std::filesystem::create_directories(folder.Host(name + "/sub"));
        std::filesystem::create_directories(folder.Host(name + "/skip"));
        WriteBytes(folder.Host(name + "/top.txt"), "a curlew on the mudflat\r\n");
        WriteBytes(folder.Host(name + "/sub/deep.txt"), "a curlew in the reeds\r\n");
        WriteBytes(folder.Host(name + "/skip/out.txt"), "a curlew left out\r\n");
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(c.location, location.mPath);
        location.mIgnoredFolders.emplace_back();
        CUTFConverter::ConvertUTF8toUTF16(c.excluded, location.mIgnoredFolders.back());
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(folder.Host(index), false)).Write(config, {}, false);

        // The folder is indexed once the indexer starts.
        const std::string log = folder.Host(index + "/WimbrelIndexer.log");
        TellerProcess teller(mHome.Root() / ("teller" + std::to_string(run) + ".err"), kWineRun);
        ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index", folder.Windows(index)}));
        ASSERT_TRUE(teller.Saw("has connected\n")) << teller.Output() << teller.Errors();
        ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
        EXPECT_TRUE(teller.SearchUntil("curlew", "2")) << teller.Output() << IndexLogs(folder.Host(index));

        // Gone, as an unplugged drive: two updates keep its documents. Each
        // update ends with its removals, logged.
        std::filesystem::rename(folder.Host(name), folder.Host(name + "-unplugged"));
        for (int update = 0; update < 2; ++update) {
            const int ends = CountOf(ReadText(log), "Removing ");
            ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
            teller.Send("U");
            ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Removing ") > ends; }, 300))
                << teller.Output() << IndexLogs(folder.Host(index));
            EXPECT_TRUE(teller.SearchUntil("curlew", "2", 1))
                << "update " << update << "\n" << teller.Output() << IndexLogs(folder.Host(index));
        }
        ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
        teller.Send("Q");
        EXPECT_TRUE(EndsCleanly(teller));
        ASSERT_TRUE(WindowsProgramEnds("Binder.exe"));
        ASSERT_TRUE(WindowsProgramEnds("Gleaner.exe"));

        // The documents by their paths, as the Linux culler serves them.
        const QueryOutcome query =
            RunQueryProgram({"search", "--index", folder.Host(index), "curlew"}, mHome.Root().Path());
        EXPECT_EQ(query.status, 0) << query.out << query.err;
        EXPECT_NE(query.out.find("2 documents found"), std::string::npos) << query.out;
        for (const std::string& file : {name + "\\top.txt", name + "\\sub\\deep.txt"})
            EXPECT_NE(query.out.find(folder.Windows(file) + "\n"), std::string::npos) << file << "\n" << query.out;
        // The stored location stays as it was written.
        IndexConfig stored;
        std::vector<ResumeItem> resume;
        ASSERT_EQ(IndexConfigFile(CFileSpec(folder.Host(index), false)).Read(stored, resume),
                  IndexConfigFile::ReadResult::kRead);
        ASSERT_EQ(stored.mSettings.mLocations.size(), 1u);
        EXPECT_EQ(stored.mSettings.mLocations[0].mPath, location.mPath);
        EXPECT_EQ(stored.mSettings.mLocations[0].mIgnoredFolders, location.mIgnoredFolders);
    }
}

// An index folder inside its own location, where the index's folder or the
// location has a name with letters outside ASCII: the walk leaves the index's
// own files out (a note left in the index folder is not found), and finds the
// location's documents.
TEST_F(TellerWindowsTest, AnIndexInsideItsLocationWithANonAsciiNameIsNotIndexed)
{
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    const struct {
        const char* how;
        std::string location;
        std::string index;  // inside the location
        std::string workingFolder;
        std::string indexArgument;  // empty: the index's full Windows path
    } cases[] = {
        {"the index folder's name", "docs1", "\xc3\x8dndice.wbindex", "docs1/\xc3\x8dndice.wbindex", "."},
        {"the location's name", "r\xc3\xa9pertoire", "Local.wbindex", "r\xc3\xa9pertoire", "Local.wbindex"},
        {"neither name (ASCII only)", "docs3", "Local.wbindex", "docs3", "Local.wbindex"},
        {"both names, given in full", "d\xc3\xa9p\xc3\xb4t", "\xc3\x8dndice.wbindex", "", ""},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("letters outside ASCII in ") + c.how);
        const std::string index = c.location + "/" + c.index;
        std::filesystem::create_directories(folder.Host(c.location + "/sub"));
        std::filesystem::create_directories(folder.Host(index));
        WriteBytes(folder.Host(c.location + "/top.txt"), "a curlew on the mudflat\r\n");
        WriteBytes(folder.Host(c.location + "/sub/deep.txt"), "a curlew in the reeds\r\n");
        WriteBytes(folder.Host(index + "/note.txt"), "a sandpiper kept with the index\r\n");
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(folder.Windows(c.location), location.mPath);
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(folder.Host(index), false)).Write(config, {}, false);

        // The folder is indexed once the indexer starts.
        const std::string log = folder.Host(index + "/WimbrelIndexer.log");
        TellerProcess teller(mHome.Root() / ("teller" + std::to_string(++run) + ".err"), kWineRun);
        teller.SetWorkingFolder(folder.Host(c.workingFolder));
        const std::string indexArgument =
            c.indexArgument.empty() ? folder.Windows(c.location + "\\" + c.index) : c.indexArgument;
        ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index", indexArgument}));
        ASSERT_TRUE(teller.Saw("has connected\n")) << teller.Output() << teller.Errors() << IndexLogs(folder.Host(index));
        ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
        EXPECT_TRUE(teller.SearchUntil("curlew", "2")) << teller.Output() << IndexLogs(folder.Host(index));
        ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Indexing done in ") > 0; }, 300))
            << teller.Output() << IndexLogs(folder.Host(index));
        ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
        teller.Send("Q");
        EXPECT_TRUE(EndsCleanly(teller));
        ASSERT_TRUE(WindowsProgramEnds("Binder.exe"));
        ASSERT_TRUE(WindowsProgramEnds("Gleaner.exe"));

        const QueryOutcome curlew =
            RunQueryProgram({"search", "--index", folder.Host(index), "curlew"}, mHome.Root().Path());
        EXPECT_NE(curlew.out.find("2 documents found"), std::string::npos) << curlew.out << curlew.err;
        const QueryOutcome own =
            RunQueryProgram({"search", "--index", folder.Host(index), "sandpiper"}, mHome.Root().Path());
        EXPECT_EQ(own.status, 0) << own.out << own.err;
        EXPECT_NE(own.out.find("0 documents found"), std::string::npos) << own.out << IndexLogs(folder.Host(index));
    }
}

TEST_F(TellerWindowsTest, BinderServesAnIndexTheLinuxCullerWrote)
{
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    std::filesystem::create_directories(folder.Host("docs"));
    WriteBytes(folder.Host("docs/zephyr.txt"), "A zephyr crossed the quiet harbour at dawn.\n");
    WriteBytes(folder.Host("docs/other.txt"), "Only harbour cranes here.\n");
    const QueryOutcome indexed = RunQueryProgram({"index", folder.Host("docs"), "--index", folder.Host("Linux.wbindex")},
                                                 mHome.Root().Path());
    ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "c", "-index", folder.Windows("Linux.wbindex")}));
    ASSERT_TRUE(teller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    ASSERT_TRUE(teller.SearchUntil("zephyr", "1")) << teller.Output();
    ASSERT_TRUE(teller.Expect(")\n")) << teller.Output();
    const std::string output = teller.Output();
    EXPECT_NE(output.substr(output.rfind("1 items found\n")).find(", zephyr.txt ("), std::string::npos) << output;
    teller.Send("Q");
    EXPECT_TRUE(EndsCleanly(teller));
    EXPECT_TRUE(WindowsProgramEnds("Binder.exe"));

    // A script piped whole: its first search waits for the collection that
    // connects, as on Linux, and finds the file.
    TellerProcess piped(mHome.Root() / "piped.err", kWineRun);
    ASSERT_TRUE(piped.Start({mProgram, "-product", "-", "-mode", "c", "-index", folder.Windows("Linux.wbindex")}));
    piped.Write("S\nzephyr\nQ\n");
    piped.CloseInput();
    EXPECT_TRUE(EndsCleanly(piped));
    const std::string script = piped.Output();
    const size_t connected = script.find("Collection \"Indexed Files\" on 127.0.0.1 has connected\n");
    ASSERT_NE(connected, std::string::npos) << script << piped.Errors();
    EXPECT_NE(script.find("1 items found\n", connected), std::string::npos) << script << piped.Errors();
    EXPECT_NE(script.find(", zephyr.txt ("), std::string::npos) << script;
    EXPECT_EQ(script.find("Error"), std::string::npos) << script;
    EXPECT_TRUE(WindowsProgramEnds("Binder.exe"));
}

TEST_F(TellerWindowsTest, BinderKilledWhileIndexingServesWhatItCommittedAndTheNextRunAddsNoDuplicates)
{
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    std::filesystem::create_directories(folder.Host("docs"));
    WriteFillerFiles(folder.Host("docs"), kFillerFiles);
    ScratchFolder scratch;
    {
        TellerProcess teller(mHome.Root() / "teller1.err", kWineRun);
        ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index", folder.Windows("Local.wbindex")}));
        ASSERT_TRUE(teller.Saw("has connected\n")) << teller.Output() << teller.Errors();
        ASSERT_NO_FATAL_FAILURE(AddFolderAndUpdate(teller, folder.Windows("docs")));
        EndWindowsProcess(scratch, IndexerPID(folder.Host("Local.wbindex")));
        teller.Send("Q");
        EXPECT_TRUE(EndsCleanly(teller));
    }
    ASSERT_TRUE(WindowsProgramEnds("Binder.exe"));
    ASSERT_TRUE(WindowsProgramEnds("Gleaner.exe")) << IndexLogs(folder.Host("Local.wbindex"));

    TellerProcess teller(mHome.Root() / "teller2.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index", folder.Windows("Local.wbindex")}));
    ASSERT_TRUE(teller.Saw("has connected\n")) << teller.Output() << teller.Errors();
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    // An idle line may come before the update starts: the indexer's log
    // tells when a round has ended since.
    const std::string log = folder.Host("Local.wbindex/WimbrelIndexer.log");
    const int rounds = CountOf(ReadText(log), "Indexing done in ");
    teller.Send("U");
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Indexing done in ") > rounds; }, 300))
        << teller.Output() << IndexLogs(folder.Host("Local.wbindex"));
    teller.Send("Q");
    EXPECT_TRUE(EndsCleanly(teller));
    ASSERT_TRUE(WindowsProgramEnds("Binder.exe"))
        << teller.Output() << ReadText(folder.Host("Local.wbindex/WimbrelIndexer.log"));
    ASSERT_TRUE(WindowsProgramEnds("Gleaner.exe"));

    // Every file once: the Linux culler counts them.
    const QueryOutcome query =
        RunQueryProgram({"search", "--index", folder.Host("Local.wbindex"), "filler", "--max", "1"}, mHome.Root().Path());
    EXPECT_EQ(query.status, 0) << query.out << query.err;
    EXPECT_NE(query.out.find(std::to_string(kFillerFiles) + " documents found"), std::string::npos) << query.out;
}

// teller.exe killed at each step of its launch and after ("-"): once
// Binder.exe has taken its params file, once Gleaner.exe runs, once its
// collection has connected, and while the index is updated. A few seconds
// later neither Binder.exe nor Gleaner.exe runs. (Killed within its call that
// creates Binder.exe, wine may leave the new process waiting before its
// program starts, for good: no code of Binder.exe runs to end it.)
TEST_F(TellerWindowsTest, TellerKilledAtEachStepLeavesNeitherBinderNorGleanerRunning)
{
    // Generous for a loaded machine.
    constexpr double kGoneLimitSeconds = 10;
    ScopedEnv prefix("WIMBREL_WINEPREFIX", SingleIndexPrefix().c_str());
    PrefixFolder folder(mHome.Root());
    std::filesystem::create_directories(folder.Host("docs"));
    WriteFillerFiles(folder.Host("docs"), kFillerFiles);
    const std::string binder = mPrograms + "/Binder.exe";
    const std::string gleaner = mPrograms + "/Gleaner.exe";
    auto connected = [](TellerProcess& teller) { return teller.Saw("has connected\n", 0.01); };
    struct Step {
        const char* name;
        std::function<bool(TellerProcess&)> reached;
        bool update;  // then a folder is added and the index updated
    };
    const Step steps[] = {
        {"Binder.exe has taken its params file",
         [&](TellerProcess&) {
             return WindowsProgramRuns(binder) &&
                    !std::filesystem::exists(WineUserFolder() + "/Temp/" + kIndexerParamsFileName);
         },
         false},
        {"Gleaner.exe runs", [&](TellerProcess&) { return WindowsProgramRuns(gleaner); }, false},
        {"its collection has connected", connected, false},
        {"the index is updated", connected, true},
    };
    int run = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("teller.exe killed once ") + step.name);
        ASSERT_TRUE(WaitFor([&] { return !WindowsProgramRuns(binder) && !WindowsProgramRuns(gleaner); },
                            kLeftProgramsLimit));
        TellerProcess teller(mHome.Root() / ("teller" + std::to_string(++run) + ".err"), kWineRun);
        ASSERT_TRUE(teller.Start({mProgram, "-product", "-", "-mode", "a", "-index",
                                  folder.Windows("Local" + std::to_string(run) + ".wbindex")}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        bool reached = false;
        while (!(reached = step.reached(teller)) && std::chrono::steady_clock::now() < deadline && !teller.Reap()) {
        }
        ASSERT_TRUE(reached) << teller.Output() << teller.Errors();
        if (step.update) {
            ASSERT_NO_FATAL_FAILURE(AddFolderAndUpdate(teller, folder.Windows("docs")));
        }
        teller.Signal(SIGKILL);
        ASSERT_TRUE(teller.WaitForExit(kTellerExitLimit));
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] { return !WindowsProgramRuns(binder) && !WindowsProgramRuns(gleaner); },
                            kGoneLimitSeconds))
            << (WindowsProgramRuns(binder) ? "Binder.exe " : "") << (WindowsProgramRuns(gleaner) ? "Gleaner.exe " : "")
            << "still running " << kGoneLimitSeconds << " s after teller.exe was killed"
            << IndexLogs(folder.Host("Local" + std::to_string(run) + ".wbindex"));
        const bool gone = WaitFor([&] { return !WindowsProgramRuns(binder) && !WindowsProgramRuns(gleaner); },
                                  kLeftProgramsLimit);
        std::printf("[   NOTE   ] teller.exe killed once %s: Binder.exe and Gleaner.exe %s %.1f s later\n", step.name,
                    gone ? "ended" : "still ran",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
        std::fflush(stdout);
    }
}

// teller.exe "+" killed once Drover.exe, launched to quit when orphaned,
// has recorded its port, before teller.exe has connected to it: Drover.exe
// sees its launcher gone and ends, and nothing it launched runs after.
TEST_F(TellerWindowsTest, TellerPlusKilledWhileItLaunchesDroverLeavesNothingRunning)
{
    constexpr double kGoneLimitSeconds = 10;
    ScopedEnv data("XDG_DATA_HOME");
    ASSERT_NO_FATAL_FAILURE(WriteDroverSettings());
    const std::string settingsFolder = DroverSettingsFolder();
    const std::string logFolder = DroverLogFolder();

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "+", "-mode", "a"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    bool listening = false;
    while (!(listening = mHome.Settings().mStarterCurrentPort != 0) && std::chrono::steady_clock::now() < deadline &&
           !teller.Reap()) {
    }
    ASSERT_TRUE(listening) << teller.Output() << teller.Errors();
    teller.Signal(SIGKILL);
    ASSERT_TRUE(teller.WaitForExit(kTellerExitLimit));
    const auto killed = std::chrono::steady_clock::now();
    auto nothingRuns = [&] {
        for (const char* name : {"Drover.exe", "Culler.exe", "Gleaner.exe"})
            if (WindowsProgramRuns(mPrograms + "/" + name))
                return false;
        return true;
    };
    EXPECT_TRUE(WaitFor(nothingRuns, kGoneLimitSeconds))
        << "still running " << kGoneLimitSeconds << " s after teller.exe was killed\n"
        << teller.Output() << ReadText(logFolder + "/WimbrelStarter.log");
    std::printf("[   NOTE   ] teller.exe + killed once Drover.exe listens: its programs ended %.1f s later\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    std::fflush(stdout);
    EXPECT_TRUE(WaitFor([&] { return mHome.Settings().mStarterPID == 0; }, kWardenStopLimit))
        << ReadText(logFolder + "/WimbrelStarter.log");
    for (const std::string& folder : {settingsFolder, logFolder})
        CFolder(CFileSpec(folder, false)).DeleteOrTrashWithoutError(true, true);
}

}  // namespace
