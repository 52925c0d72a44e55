// warden with sources: launches through the indexer launch files (a stand-in
// indexer under the indexer's name beside a link to warden), the running test,
// the source list per login, the settings round trip and the index log tails.
// test-labels: process

#include <fcntl.h>
#include <sys/stat.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/settings/preferences.h"
#include "starter/starter.h"
#include "support/wardenprocess.h"

namespace {

// Starts a process that is no indexer under the indexer's name (a sleep,
// copied into folder); 0 when it could not start.
pid_t StartProcessNamedCuller(const std::string& folder)
{
    mkdir(folder.c_str(), 0700);
    std::filesystem::copy_file("/bin/sleep", folder + "/culler");
    std::string program = folder + "/culler";
    char* argv[] = {program.data(), const_cast<char*>("600"), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

const std::string kFakeIndexer = WIMBREL_BINARY_DIR "/bin/fakeindexer";
constexpr char kKey[] = "launch-key";

std::string Name(mxml_node_t* node) { return node && mxmlGetElement(node) ? mxmlGetElement(node) : ""; }

// A home with warden linked into its own bin folder beside the stand-in
// indexer, and one index source per mode.
// How the tests of a warden's stop stop it.
enum class StopBy { kSignal, kClientQuit };

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string bin = mHome.Root() / "bin";
        mkdir(bin.c_str(), 0700);
        ASSERT_EQ(symlink(kWardenProgram.c_str(), (bin + "/warden").c_str()), 0);
        std::filesystem::copy_file(kFakeIndexer, bin + "/culler");
        chmod((bin + "/culler").c_str(), 0700);
    }
    // Seconds a launch waits for the indexer's result (before Start).
    void SetLaunchTimeout(int seconds)
    {
        CPreferences preferences(kStarterPreferencesDomain);
        preferences.SetInteger(kLaunchTimeoutKey, seconds);
        ASSERT_TRUE(preferences.Synchronize());
    }
    void TearDown() override
    {
        // The warden first, so that it launches nothing more; then stand-in
        // indexers still running, through their Config, and any other run of
        // this home's stand-in (one whose Config was written over) through
        // its program file.
        mWarden.Kill();
        for (const auto& [id, path] : mIndexes)
            KillIndexerOf(path);
        const std::string program = mHome.Root() / "bin/culler";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code unreadable;
            if (std::filesystem::read_symlink(entry.path() / "exe", unreadable).string() == program)
                kill(std::stoi(name), SIGKILL);
        }
    }

    // Adds an index source whose stand-in indexer behaves as mode says.
    StarterSettings::Source& AddSource(int id, const std::string& mode, const std::string& name = "")
    {
        const std::string path = mHome.Root() / ("index" + std::to_string(id));
        mkdir(path.c_str(), 0700);
        WriteBytes(path + "/fake-mode", mode);
        StarterSettings::Source source;
        source.mID = id;
        source.mName = name.empty() ? "Index " + std::to_string(id) : name;
        source.mPath = path;
        mSettings.mSources.push_back(source);
        mIndexes[id] = path;
        return mSettings.mSources.back();
    }
    unsigned short Start(std::vector<std::string> arguments = {})
    {
        mHome.WriteSettings(mSettings);
        arguments.insert(arguments.end(), {"-localloginkey", kKey});
        return mWarden.StartListening(arguments);
    }
    // Starts the warden, logs admin in, launches source 1 (an indexer slow
    // to end) and stops the warden as asked; returns once the warden is
    // ending that indexer, still running, the log's length before the stop
    // in *logged. greeted, when given, is connected (greeting passed, no
    // login) before the stop; *port is the warden's.
    void StopWhileSourceOneEnds(StopBy how, StarterClient& admin, size_t* logged, StarterClient* greeted = nullptr,
                                unsigned short* port = nullptr);
    // A client logged in as administrator by the local login key.
    void OpenAdmin(StarterClient& client, unsigned short port)
    {
        ASSERT_TRUE(client.Open(port));
        ASSERT_EQ(client.Login("", "", true, false, kKey), 0);
    }
    // One administration command; the children of its Result (Tag first).
    std::vector<mxml_node_t*> Command(StarterClient& client, mxml_node_t* command)
    {
        mxml_node_t* admin = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        mxmlAdd(admin, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, command);
        XMLHelper::AddInt(command, StarterProtocol::commandTag, ++mTag);
        mxml_node_t* answer = client.Request(admin);
        mAnswers.emplace_back(answer);
        std::vector<mxml_node_t*> children;
        mxml_node_t* result = XMLHelper::GetElement(answer, StarterProtocol::result);
        for (mxml_node_t* child = result ? mxmlGetFirstChild(result) : nullptr; child;
             child = mxmlGetNextSibling(child))
            if (mxmlGetType(child) == MXML_ELEMENT)
                children.push_back(child);
        return children;
    }
    int Launch(StarterClient& client, std::vector<int> ids, bool rebuild = false)
    {
        mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::launchSources);
        for (int id : ids)
            XMLHelper::AddInt(command, StarterProtocol::sourceID, id);
        if (rebuild)
            XMLHelper::AddBool(command, StarterProtocol::rebuildIndex, true);
        const std::vector<mxml_node_t*> children = Command(client, command);
        int error = -1;
        if (children.size() == 2 && Name(children[1]) == StarterProtocol::resultLaunchSources)
            XMLHelper::GetInt(children[1], StarterProtocol::error, error);
        return error;
    }
    struct Listed {
        int port = -1;
        bool running = false;
    };
    // GetSources: the sources listed, by ID.
    std::map<int, Listed> Sources(StarterClient& client, bool* notLoggedIn = nullptr)
    {
        mxml_node_t* answer = client.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
        std::map<int, Listed> listed;
        if (notLoggedIn)
            *notLoggedIn = XMLHelper::GetElement(answer, StarterProtocol::notLoggedIn) != nullptr;
        for (mxml_node_t* source = XMLHelper::GetElement(answer, StarterProtocol::source); source;
             source = XMLHelper::GetNextTwinElement(source)) {
            int id = 0;
            Listed entry;
            XMLHelper::GetInt(source, StarterProtocol::sourceID, id);
            XMLHelper::GetInt(source, StarterProtocol::sourcePort, entry.port);
            XMLHelper::GetBool(source, StarterProtocol::sourceRunning, entry.running);
            listed[id] = entry;
        }
        mxmlDelete(answer);
        return listed;
    }
    std::vector<std::string> ParamsLines(int id)
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(mIndexes[id] + "/params.txt"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    struct Answer {
        explicit Answer(mxml_node_t* node) : node(node) {}
        ~Answer() { mxmlDelete(node); }
        Answer(Answer&& other) noexcept : node(other.node) { other.node = nullptr; }
        mxml_node_t* node;
    };

    WardenHome mHome;
    StarterSettings mSettings;
    WardenProcess mWarden{mHome, mHome.Root() / "bin/warden"};
    std::map<int, std::string> mIndexes;
    std::vector<Answer> mAnswers;
    int mTag = 0;
};

TEST_F(SourcesTest, LaunchCodesPortsAndTheRunningTest)
{
    AddSource(1, "ok");
    AddSource(2, "levels");
    AddSource(3, "file");
    AddSource(4, "truncated");
    AddSource(5, "hang");
    AddSource(6, "ok", "!WBCategorySearchSource!IndexedFiles!");
    AddSource(7, "die");
    SetLaunchTimeout(10);
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);

    EXPECT_EQ(Launch(admin, {1}), 0);
    std::map<int, Listed> listed = Sources(admin);
    ASSERT_EQ(listed.count(1), 1u);
    EXPECT_TRUE(listed[1].running);
    EXPECT_EQ(listed[1].port, std::atoi(ReadText(mIndexes[1] + "/port.txt").c_str()));
    EXPECT_FALSE(listed[2].running);
    EXPECT_EQ(Launch(admin, {1}), 1);  // already running: nothing started

    EXPECT_EQ(Launch(admin, {2}), 1009);
    listed = Sources(admin);
    EXPECT_FALSE(listed[2].running) << "its indexer is still ending";
    EXPECT_EQ(listed[2].port, 0);
    EXPECT_EQ(Launch(admin, {3}), 1);
    EXPECT_EQ(Launch(admin, {4}), 1);
    EXPECT_EQ(Launch(admin, {7}), 1);
    EXPECT_EQ(Launch(admin, {2, 6}), 1009);
    EXPECT_EQ(Launch(admin, {99}), 1);

    // A hanging indexer is given up at the time limit; others are served meanwhile.
    StarterClient other;
    ASSERT_TRUE(other.Open(port));
    admin.Send([&] {
        mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        mxml_node_t* command = XMLHelper::AddElement(request, StarterProtocol::launchSources);
        XMLHelper::AddInt(command, StarterProtocol::sourceID, 5);
        return request;
    }());
    EXPECT_EQ(other.PublicInfos().size(), 12u);
    mxml_node_t* hung = admin.Receive();
    int error = -1;
    XMLHelper::GetInt(hung, StarterProtocol::error, error);
    mxmlDelete(hung);
    EXPECT_EQ(error, 1);
    EXPECT_NE(mHome.Log().find("gave no result within 10 seconds"), std::string::npos);

    // The default name key gives an empty line 6; line 7 is the key; line 8,
    // the warden, which the indexer outlives once its port is recorded.
    const std::vector<std::string> lines = ParamsLines(6);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], mIndexes[6]);
    EXPECT_EQ(lines[2], "0");
    EXPECT_EQ(lines[3], "0");
    EXPECT_EQ(lines[4], "6");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], kKey);
    EXPECT_EQ(lines[7], std::to_string(mWarden.Pid()));
    EXPECT_EQ(ParamsLines(1)[5], "Index 1");

    // A killed indexer: not running, its port cleared in the file too.
    const int pid = IndexerPID(mIndexes[1]);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !(listed = Sources(admin))[1].running; }, 30));
    EXPECT_EQ(listed[1].port, 0);
    EXPECT_EQ(mHome.Settings().SearchSourceWithID(1)->mPort, 0);
    EXPECT_TRUE(mWarden.Running());
}

TEST_F(SourcesTest, ALiveProcessThatIsNoIndexerIsNotRunning)
{
    AddSource(1, "ok");
    WriteBytes(mIndexes[1] + "/Config",
               "<?xml version=\"1.0\"?><Config><IndexerPID>" + std::to_string(getpid()) + "</IndexerPID></Config>");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    EXPECT_FALSE(Sources(admin)[1].running);
    // So it is launched.
    EXPECT_EQ(Launch(admin, {1}), 0);
    EXPECT_TRUE(Sources(admin)[1].running);
}

TEST_F(SourcesTest, ALaunchThatWaitedForTheLaunchLockSeesTheSourceAnew)
{
    AddSource(1, "ok");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    // Another launcher holds the lock, and meanwhile the source's indexer starts.
    CLaunchLock held(kIndexerLaunchLockName);
    ASSERT_TRUE(held.Acquire(5));
    admin.Send([&] {
        mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        mxml_node_t* command = XMLHelper::AddElement(request, StarterProtocol::launchSources);
        XMLHelper::AddInt(command, StarterProtocol::sourceID, 1);
        return request;
    }());
    CThread::Sleep(0.5);
    const pid_t running = StartProcessNamedCuller(mHome.Root() / "running");
    ASSERT_GT(running, 0);
    WriteBytes(mIndexes[1] + "/Config",
               "<?xml version=\"1.0\"?><Config><IndexerPID>" + std::to_string(running) + "</IndexerPID></Config>");
    held.Release();
    mxml_node_t* answer = admin.Receive();
    int error = -1;
    XMLHelper::GetInt(answer, StarterProtocol::error, error);
    mxmlDelete(answer);
    // No second indexer for the source.
    EXPECT_EQ(error, 1);
    EXPECT_FALSE(std::filesystem::exists(mIndexes[1] + "/params.txt"));
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    WriteBytes(mIndexes[1] + "/Config", "<?xml version=\"1.0\"?><Config></Config>");
}

// A result written while the source's indexer, held before it reads its
// params, has not taken them (here by the test, as an indexer that outlived
// the launcher of an earlier launch writes it) is left aside: the warden
// waits for its own indexer's result and lists the port that indexer serves
// (before, it took the earlier launch's result and listed its port).
TEST_F(SourcesTest, AResultWrittenBeforeTheIndexerTookItsParamsIsLeftAside)
{
    AddSource(1, "ok");
    const std::string bin = mHome.Root() / "bin";
    // The stand-in keeps the indexer's name once it runs.
    mkdir((bin + "/held").c_str(), 0700);
    std::filesystem::rename(bin + "/culler", bin + "/held/culler");
    HeldProgram held(bin + "/culler", bin + "/held/culler");
    // Ended however the test ends: the teardown looks for the stand-in by
    // its program file, which this one is not.
    struct EndHeld {
        std::string pidFile;
        ~EndHeld()
        {
            if (const int pid = std::atoi(ReadText(pidFile).c_str()); pid > 0)
                kill(pid, SIGKILL);
        }
    } endHeld{bin + "/culler.pid"};
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    admin.Send([&] {
        mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        mxml_node_t* command = XMLHelper::AddElement(request, StarterProtocol::launchSources);
        XMLHelper::AddInt(command, StarterProtocol::sourceID, 1);
        return request;
    }());
    ASSERT_TRUE(WaitFor([&] { return PathExists(bin + "/culler.pid") && LaunchFiles::Exists(kIndexerParamsFileName); },
                        30));

    // A port nobody serves.
    constexpr uint16_t kEarlierPort = 1;
    LaunchFiles::Write(kIndexerResultFileName, kIndexerResultTempFileName,
                       FormatIndexerResult(0, kEarlierPort, nullptr));
    EXPECT_TRUE(WaitFor([&] { return !LaunchFiles::Exists(kIndexerResultFileName); }, 30));
    EXPECT_TRUE(LaunchFiles::Exists(kIndexerParamsFileName));
    held.Open();
    mxml_node_t* answer = admin.Receive();
    int error = -1;
    XMLHelper::GetInt(answer, StarterProtocol::error, error);
    mxmlDelete(answer);
    EXPECT_EQ(error, 0);
    const std::map<int, Listed> listed = Sources(admin);
    ASSERT_EQ(listed.count(1), 1u);
    EXPECT_TRUE(listed.at(1).running);
    EXPECT_EQ(listed.at(1).port, std::atoi(ReadText(mIndexes[1] + "/port.txt").c_str()));
    EXPECT_NE(mHome.Log().find("a result left by the indexer of an earlier launch is dropped"), std::string::npos)
        << mHome.Log();
}

TEST_F(SourcesTest, LaunchWithoutSourceIDReportsTheLastFailure)
{
    AddSource(1, "ok");
    AddSource(2, "levels");
    AddSource(3, "ok");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    EXPECT_EQ(Launch(admin, {}, true), 1009);
    EXPECT_EQ(ParamsLines(3)[2], "1");
    std::map<int, Listed> listed = Sources(admin);
    EXPECT_TRUE(listed[1].running);
    EXPECT_TRUE(listed[3].running);
    // The running ones are left alone; source 2 fails again.
    EXPECT_EQ(Launch(admin, {}), 1009);
}

TEST_F(SourcesTest, QuitWithLaunchStartsEveryIndexAndBackgroundOnesStartWithTheStarter)
{
    AddSource(1, "ok");
    AddSource(2, "ok").mRunInBackground = true;
    mHome.WriteSettings(mSettings);
    {
        WardenProcess once(mHome, mHome.Root() / "bin/warden");
        EXPECT_EQ(once.RunToEnd({"-port", "0", "-autostart", "0", "-quit", "-launch"}), 0);
    }
    EXPECT_EQ(ParamsLines(1).size(), 8u);
    EXPECT_EQ(ParamsLines(2).size(), 8u);
    TearDown();
    std::remove((mIndexes[1] + "/params.txt").c_str());
    std::remove((mIndexes[2] + "/params.txt").c_str());
    std::remove((mIndexes[1] + "/Config").c_str());
    std::remove((mIndexes[2] + "/Config").c_str());

    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    // The background launch follows the start.
    std::map<int, Listed> listed;
    EXPECT_TRUE(WaitFor([&] { return (listed = Sources(admin))[2].running; }, 60));
    EXPECT_FALSE(listed[1].running);
}

TEST_F(SourcesTest, EachLoginSeesItsSources)
{
    StarterSettings::User reader;
    reader.mUID = 1;
    reader.mName = "reader";
    reader.mPasswordHash = mSettings.HashPassword("pw");
    mSettings.mUsers = {reader};
    StarterSettings::User boss;
    boss.mUID = 2;
    boss.mName = "boss";
    boss.mPasswordHash = mSettings.HashPassword("boss-pw");
    boss.mAdmin = boss.mRemoteAdmin = true;
    mSettings.mUsers.push_back(boss);
    StarterSettings::Source& shared = AddSource(1, "ok");
    shared.mAllowRemoteConnection = true;
    shared.mUserUIDs = {1};
    StarterSettings::Source& open = AddSource(2, "ok");
    open.mAllowRemoteConnection = true;
    open.mAnonymousLogin = true;
    // Anonymous login allowed, remote connections not: a remote
    // administrator elsewhere does not open it.
    StarterSettings::Source& closed = AddSource(3, "ok");
    closed.mAnonymousLogin = true;
    AddSource(4, "ok");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);

    StarterClient admin;
    OpenAdmin(admin, port);
    EXPECT_EQ(Launch(admin, {1, 2, 3}), 0);
    std::map<int, Listed> all = Sources(admin);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_FALSE(all[4].running);

    StarterClient nobody;
    ASSERT_TRUE(nobody.Open(port));
    bool notLoggedIn = false;
    EXPECT_TRUE(Sources(nobody, &notLoggedIn).empty());
    EXPECT_TRUE(notLoggedIn);

    StarterClient user;
    ASSERT_TRUE(user.Open(port));
    user.PublicInfos();
    ASSERT_EQ(user.Login("reader", "pw", false), 0);
    std::map<int, Listed> seen = Sources(user, &notLoggedIn);
    EXPECT_FALSE(notLoggedIn);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count(1), 1u);

    StarterClient anonymous;
    ASSERT_TRUE(anonymous.Open(port));
    ASSERT_EQ(anonymous.Login("", "", false), 0);
    seen = Sources(anonymous);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count(2), 1u);
}

TEST_F(SourcesTest, SettingsTravelWithoutHashesAndComeBackWhole)
{
    StarterSettings::User boss;
    boss.mUID = 1;
    boss.mName = "boss";
    boss.mPasswordHash = mSettings.HashPassword("boss-pw");
    boss.mAdmin = boss.mRemoteAdmin = true;
    mSettings.mUsers = {boss};
    mSettings.mLastUserUID = 1;
    StarterSettings::Source& source = AddSource(1, "ok");
    source.mAnonymousLogin = true;
    source.mAnonymousPasswordHash = mSettings.HashPassword("anon-pw");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);

    std::vector<mxml_node_t*> got = Command(admin, mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getStarterSettings));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(Name(got[1]), StarterProtocol::resultStarterSettings);
    std::string text;
    XMLHelper::SaveToString(got[1], text);
    EXPECT_EQ(text.find(mSettings.HashPassword("boss-pw")), std::string::npos) << text;
    EXPECT_EQ(text.find(mSettings.HashPassword("anon-pw")), std::string::npos);
    EXPECT_NE(text.find(StarterProtocol::storedHashPlaceholder), std::string::npos);

    // Sent back with a new name: applied, every password kept.
    mxml_node_t* tree = XMLHelper::DuplicateTree(got[1], nullptr);
    XMLHelper::SetString(tree, "Name", "Renamed");
    mxml_node_t* set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
    mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
    std::vector<mxml_node_t*> done = Command(admin, set);
    ASSERT_EQ(done.size(), 2u);
    bool success = false;
    EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success));
    EXPECT_TRUE(success);
    StarterSettings saved = mHome.Settings();
    EXPECT_EQ(saved.mName, "Renamed");
    EXPECT_EQ(saved.SearchUserWithName("boss")->mPasswordHash, mSettings.HashPassword("boss-pw"));
    EXPECT_EQ(saved.SearchSourceWithID(1)->mAnonymousPasswordHash, mSettings.HashPassword("anon-pw"));
    StarterClient again;
    ASSERT_TRUE(again.Open(port));
    again.PublicInfos();
    EXPECT_EQ(again.Login("boss", "boss-pw", false), 0);

    // Without Settings, or with a line feed in a source's name: refused, nothing changed.
    done = Command(admin, mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success));
    EXPECT_FALSE(success);
    mxml_node_t* bad = XMLHelper::DuplicateTree(got[1], nullptr);
    XMLHelper::SetString(XMLHelper::GetElement(bad, "Source"), "Name", "two\nlines");
    XMLHelper::SetInt(bad, "StarterPortRangeFirst", 40000);
    set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
    mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, bad);
    done = Command(admin, set);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success));
    EXPECT_FALSE(success);
    saved = mHome.Settings();
    EXPECT_EQ(saved.SearchSourceWithID(1)->mName, "Index 1");
    EXPECT_NE(saved.mStarterPortRangeFirst, 40000);

    // A placeholder hash under an unknown source ID or user UID stands for
    // nothing (an empty hash would mean no password): refused, nothing changed.
    for (const char* element : {"Source", "User"}) {
        mxml_node_t* unknown = XMLHelper::DuplicateTree(got[1], nullptr);
        mxml_node_t* item = XMLHelper::GetElement(unknown, element);
        ASSERT_NE(item, nullptr) << element;
        XMLHelper::SetInt(item, std::string(element) == "Source" ? "ID" : "UID", 77);
        XMLHelper::SetString(unknown, "Name", "Unknown");
        set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
        mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, unknown);
        done = Command(admin, set);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success));
        EXPECT_FALSE(success) << element;
        saved = mHome.Settings();
        EXPECT_EQ(saved.mName, "Renamed") << element;
        EXPECT_EQ(saved.SearchSourceWithID(77), nullptr);
    }
}

TEST_F(SourcesTest, LogTailsStartAtALineAndStayBounded)
{
    AddSource(1, "ok");
    // 131073 bytes: the first line is cut, the tail starts after its end.
    std::string log;
    while (log.size() < 140000)
        log += "line of the indexer log \xc3\xa9\n";
    log = log.substr(log.size() - 131073);
    WriteBytes(mIndexes[1] + "/WimbrelIndexer.log", log);
    WriteBytes(mIndexes[1] + "/WimbrelCrawler.log", "short crawler log\n");
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);

    for (int truncate : {131072, -1}) {
        mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getIndexLogs);
        XMLHelper::AddInt(command, StarterProtocol::sourceID, 1);
        XMLHelper::AddInt(command, StarterProtocol::truncateSize, truncate);
        const std::vector<mxml_node_t*> got = Command(admin, command);
        ASSERT_EQ(got.size(), 7u) << truncate;
        std::string tail, crawler;
        int64_t size = 0;
        EXPECT_TRUE(XMLHelper::GetString(got[3], nullptr, tail));
        EXPECT_TRUE(XMLHelper::GetInt64(got[2], nullptr, size));
        EXPECT_TRUE(XMLHelper::GetString(got[6], nullptr, crawler));
        EXPECT_EQ(size, 131073);
        EXPECT_LE(tail.size(), 131072u);
        EXPECT_EQ(tail.rfind("line of the indexer log", 0), 0u) << tail.substr(0, 40);
        EXPECT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0);
        EXPECT_EQ(crawler, "short crawler log\n");
    }
    mxml_node_t* unknown = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getIndexLogs);
    XMLHelper::AddInt(unknown, StarterProtocol::sourceID, 42);
    EXPECT_EQ(Command(admin, unknown).size(), 1u);  // the Tag alone
}

TEST_F(SourcesTest, PathCommandsWorkOnTheServersFiles)
{
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    StarterClient admin;
    OpenAdmin(admin, port);
    auto run = [&](const char* name, std::vector<std::pair<const char*, std::string>> paths) {
        mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, name);
        for (const auto& [element, path] : paths)
            XMLHelper::AddString(command, element, path, true);
        std::vector<mxml_node_t*> children = Command(admin, command);
        children.erase(children.begin());  // the Tag
        return children;
    };
    auto success = [&](const std::vector<mxml_node_t*>& children) {
        bool value = false;
        return !children.empty() && Name(children.back()) == StarterProtocol::resultSuccess &&
               XMLHelper::GetBool(children.back(), nullptr, value) && value;
    };
    const std::string root = mHome.Root() / "files";
    mkdir(root.c_str(), 0700);

    // CheckPath of a missing path: all seven, the initial values.
    std::vector<mxml_node_t*> check = run(StarterProtocol::checkPath, {{StarterProtocol::path, root + "/missing"}});
    ASSERT_EQ(check.size(), 7u);
    const bool expected[] = {false, false, false, false, false, true};
    for (int i = 0; i < 6; ++i) {
        bool value = !expected[i];
        EXPECT_TRUE(XMLHelper::GetBool(check[i], nullptr, value));
        EXPECT_EQ(value, expected[i]) << Name(check[i]);
    }
    EXPECT_EQ(Name(check[6]), StarterProtocol::resultPathDisplayName);

    // CreateFolders three levels down; below a file it fails.
    EXPECT_TRUE(success(run(StarterProtocol::createFolders, {{StarterProtocol::path, root + "/a/b/c"}})));
    struct stat info {};
    EXPECT_EQ(stat((root + "/a/b/c").c_str(), &info), 0);
    EXPECT_TRUE(success(run(StarterProtocol::createFolders, {{StarterProtocol::path, root + "/a/b/c"}})));
    WriteBytes(root + "/file", "x");
    EXPECT_FALSE(success(run(StarterProtocol::createFolders, {{StarterProtocol::path, root + "/file/sub"}})));
    EXPECT_FALSE(success(run(StarterProtocol::createFolders, {{StarterProtocol::path, root + "/file"}})));
    // A path of a million components is answered, and the server goes on.
    std::string deep = root;
    for (int i = 0; i < 1000000; ++i)
        deep += "/d";
    run(StarterProtocol::createFolders, {{StarterProtocol::path, deep}});
    EXPECT_TRUE(mWarden.Running());
    EXPECT_TRUE(success(run(StarterProtocol::createFolders, {{StarterProtocol::path, root + "/after"}})));

    // MovePath onto an existing item, or from a missing one: false, nothing changed.
    WriteBytes(root + "/other", "y");
    EXPECT_FALSE(success(run(StarterProtocol::movePath, {{StarterProtocol::sourcePath, root + "/file"},
                                                         {StarterProtocol::destinationPath, root + "/other"}})));
    EXPECT_EQ(ReadText(root + "/other"), "y");
    EXPECT_EQ(ReadText(root + "/file"), "x");
    EXPECT_FALSE(success(run(StarterProtocol::movePath, {{StarterProtocol::sourcePath, root + "/none"},
                                                         {StarterProtocol::destinationPath, root + "/none2"}})));
    EXPECT_TRUE(success(run(StarterProtocol::movePath, {{StarterProtocol::sourcePath, root + "/file"},
                                                        {StarterProtocol::destinationPath, root + "/a/moved"}})));
    EXPECT_EQ(ReadText(root + "/a/moved"), "x");

    // GetFolderContents: hidden entries listed as such; a file is no folder.
    WriteBytes(root + "/a/.hidden", "h");
    std::vector<mxml_node_t*> listing = run(StarterProtocol::getFolderContents, {{StarterProtocol::path, root + "/a"}});
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_TRUE(success(listing));
    std::map<std::string, bool> visible;
    for (mxml_node_t* item = XMLHelper::GetElement(listing[0], StarterProtocol::resultFolderContentsItem); item;
         item = XMLHelper::GetNextTwinElement(item)) {
        std::string path;
        bool isVisible = false;
        XMLHelper::GetString(item, StarterProtocol::resultFolderContentsItemPath, path);
        XMLHelper::GetBool(item, StarterProtocol::resultFolderContentsItemIsVisible, isVisible);
        visible[path] = isVisible;
    }
    EXPECT_EQ(visible.size(), 3u);
    EXPECT_TRUE(visible[root + "/a/b"]);
    EXPECT_TRUE(visible[root + "/a/moved"]);
    EXPECT_FALSE(visible[root + "/a/.hidden"]);
    listing = run(StarterProtocol::getFolderContents, {{StarterProtocol::path, root + "/other"}});
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_FALSE(success(listing));
    // The volumes: "/" first, then the home, then disks and shares only.
    listing = run(StarterProtocol::getFolderContents, {{StarterProtocol::path, ""}});
    EXPECT_TRUE(success(listing));
    std::vector<std::string> volumes;
    for (mxml_node_t* item = XMLHelper::GetElement(listing[0], StarterProtocol::resultFolderContentsItem); item;
         item = XMLHelper::GetNextTwinElement(item)) {
        std::string path;
        XMLHelper::GetString(item, StarterProtocol::resultFolderContentsItemPath, path);
        volumes.push_back(path);
    }
    ASSERT_GE(volumes.size(), 2u);
    EXPECT_EQ(volumes[0], "/");
    EXPECT_EQ(volumes[1], getenv("HOME"));
    for (const char* pseudo : {"/proc", "/sys", "/dev/pts", "/dev/shm", "/run"})
        EXPECT_EQ(std::count(volumes.begin(), volumes.end(), pseudo), 0) << pseudo;
    EXPECT_TRUE(std::is_sorted(volumes.begin() + 2, volumes.end()));

    // DeletePath of a link removes the link, never its target.
    const std::string target = mHome.Root() / "kept";
    mkdir(target.c_str(), 0700);
    WriteBytes(target + "/inside", "keep me");
    ASSERT_EQ(symlink(target.c_str(), (root + "/link").c_str()), 0);
    EXPECT_TRUE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, root + "/link"}})));
    EXPECT_NE(lstat((root + "/link").c_str(), &info), 0);
    EXPECT_EQ(ReadText(target + "/inside"), "keep me");
    // However the link is spelt, the link goes and its target stays.
    for (const char* spelling : {"/", "/.", "//", "/./"}) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/link").c_str()), 0);
        EXPECT_TRUE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, root + "/link" + spelling}})))
            << spelling;
        EXPECT_NE(lstat((root + "/link").c_str(), &info), 0) << spelling;
        EXPECT_EQ(ReadText(target + "/inside"), "keep me") << spelling;
    }
    // A ".." component is refused, nothing removed.
    EXPECT_FALSE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, root + "/../kept"}})));
    EXPECT_EQ(ReadText(target + "/inside"), "keep me");
    // A tree is removed whole; a missing path is no failure; a volume root is refused.
    EXPECT_TRUE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, root + "/a"}})));
    EXPECT_NE(stat((root + "/a").c_str(), &info), 0);
    EXPECT_TRUE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, root + "/a"}})));
    for (const char* volume : {"/", "//", "/.", "/./", "/proc/", "//proc", "/proc/."})
        EXPECT_FALSE(success(run(StarterProtocol::deletePath, {{StarterProtocol::path, volume}}))) << volume;
    EXPECT_TRUE(mWarden.Running());
}

TEST_F(SourcesTest, DueSchedulesLaunchOnceWithAnUpdate)
{
    // Both last updated three minutes ago, every two minutes: due at the start.
    const std::string stopped = XMLHelper::DateTimeText(static_cast<XMLHelper::DateTime>(std::time(nullptr)) - 180);
    const std::string state = "<IndexState><LastUpdateStopDate>" + stopped + "</LastUpdateStopDate></IndexState>";
    for (int id : {1, 2}) {
        StarterSettings::Source& source = AddSource(id, "ok");
        source.mScheduledUpdate = true;
        source.mScheduledDay = -2;
    }
    WriteBytes(mIndexes[1] + "/Config", "<?xml version=\"1.0\"?><Config>" + state + "</Config>");
    // Source 2 already has a live indexer: a process of the indexer's name.
    const pid_t running = StartProcessNamedCuller(mHome.Root() / "running");
    ASSERT_GT(running, 0);
    WriteBytes(mIndexes[2] + "/Config", "<?xml version=\"1.0\"?><Config><IndexerPID>" + std::to_string(running) +
                                            "</IndexerPID>" + state + "</Config>");

    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(WaitFor([&] { return ParamsLines(1).size() == 8; }, 60)) << mHome.Log();
    EXPECT_EQ(ParamsLines(1)[3], "1");
    StarterClient admin;
    OpenAdmin(admin, port);
    std::map<int, Listed> listed = Sources(admin);
    EXPECT_TRUE(listed[2].running);
    EXPECT_TRUE(ParamsLines(2).empty());
    // The launch is logged once the indexer runs, which may be after it wrote.
    EXPECT_TRUE(WaitFor([&] { return mHome.Log().find("Launching indexer") != std::string::npos; }, 60));
    const std::string log = mHome.Log();
    size_t launches = 0;
    for (size_t at = log.find("Launching indexer"); at != std::string::npos; at = log.find("Launching indexer", at + 1))
        ++launches;
    EXPECT_EQ(launches, 1u) << log;
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    WriteBytes(mIndexes[1] + "/Config", "<?xml version=\"1.0\"?><Config></Config>");
}

// The crawler a culler runs; 0 when none does.
int CrawlerOf(int culler)
{
    for (const ListedProcess& process : RunningProcesses())
        if (process.parent == culler && process.name == kCrawlerProgramName)
            return process.pid;
    return 0;
}

// Quits the warden through the protocol, as a console's K does.
void QuitThroughProtocol(StarterClient& client)
{
    mxml_node_t* quit = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    AdminCommand(quit, StarterProtocol::quit, 1);
    mxmlDelete(client.Request(quit));
}

const struct {
    const char* name;
    StopBy stop;
} kStopCases[] = {
    {"stopped by a termination signal", StopBy::kSignal},
    {"stopped by a client's Quit", StopBy::kClientQuit},
};

void SourcesTest::StopWhileSourceOneEnds(StopBy how, StarterClient& admin, size_t* logged, StarterClient* greeted,
                                         unsigned short* port)
{
    const unsigned short started = Start();
    ASSERT_NE(started, 0);
    if (port)
        *port = started;
    ASSERT_TRUE(mWarden.WaitForRecordedPort(started));
    OpenAdmin(admin, started);
    ASSERT_EQ(Launch(admin, {1}), 0);
    if (greeted) {
        ASSERT_TRUE(greeted->Open(started));
    }
    *logged = mHome.Log().size();
    if (how == StopBy::kSignal)
        mWarden.Signal(SIGTERM);
    else
        QuitThroughProtocol(admin);
    ASSERT_TRUE(WaitFor(
        [&] { return mHome.Log().find("stopping the indexers this starter launched (1)", *logged) != std::string::npos; },
        kWardenStopLimit))
        << mHome.Log();
    ASSERT_TRUE(mWarden.Running()) << "the indexer launched ended before the warden's stop was used";
}

// A warden started on the same settings while the serving one stops (its
// indexers take a while to end: a script that kills the warden and starts it
// again, a client that relaunches it) waits for that one to end, then serves
// the settings as they were; it does not refuse to start beside a warden
// that is going, which would leave nobody serving them.
TEST_F(SourcesTest, AWardenStartedWhileTheServingOneStopsServesOnceThatOneHasEnded)
{
    AddSource(1, "slow-stop");
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        StarterClient admin;
        size_t logged = 0;
        ASSERT_NO_FATAL_FAILURE(StopWhileSourceOneEnds(c.stop, admin, &logged));
        // Changed through the stopping one meanwhile: kept.
        {
            std::vector<mxml_node_t*> got =
                Command(admin, mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getStarterSettings));
            ASSERT_EQ(got.size(), 2u);
            mxml_node_t* tree = XMLHelper::DuplicateTree(got[1], nullptr);
            XMLHelper::SetString(tree, "Name", "Renamed while it stops");
            mxml_node_t* set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
            mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
            std::vector<mxml_node_t*> done = Command(admin, set);
            bool success = false;
            ASSERT_EQ(done.size(), 2u);
            EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success) && success);
        }

        WardenProcess next(mHome, mHome.Root() / "bin/warden");
        const unsigned short nextPort = next.StartListening({"-localloginkey", kKey});
        ASSERT_TRUE(mWarden.WaitForExit());
        EXPECT_EQ(mWarden.ExitCode(), 0);
        ASSERT_NE(nextPort, 0) << "exit status " << next.ExitCode() << ": " << next.Errors();
        ASSERT_TRUE(next.WaitForRecordedPort(nextPort));
        EXPECT_EQ(mHome.Settings().mStarterPID, next.Pid());
        StarterClient nextAdmin;
        OpenAdmin(nextAdmin, nextPort);
        std::map<int, Listed> listed = Sources(nextAdmin);
        ASSERT_EQ(listed.count(1), 1u);
        EXPECT_FALSE(listed[1].running);
        StarterSettings settings = mHome.Settings();
        EXPECT_EQ(settings.mName, "Renamed while it stops");
        ASSERT_NE(settings.SearchSourceWithID(1), nullptr);
        EXPECT_EQ(settings.SearchSourceWithID(1)->mName, "Index 1");

        next.Signal(SIGTERM);
        ASSERT_TRUE(next.WaitForExit());
        EXPECT_EQ(next.ExitCode(), 0);
        EXPECT_EQ(mHome.Settings().mStarterPID, 0);
    }
}

// warden with the real indexer beside it, its one source not yet launched,
// and an administrator logged in with the local key.
// Whether a process is a zombie (ended, not reaped by its parent).
bool Zombie(int pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool Gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class WardenCullerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StarterSettings settings;
        StarterSettings::Source source;
        source.mID = 1;
        source.mName = "Real index";
        source.mPath = IndexPath();
        settings.mSources = {source};
        mHome.WriteSettings(settings);
        const unsigned short port = mWarden.StartListening({"-localloginkey", kKey});
        ASSERT_NE(port, 0);
        ASSERT_TRUE(mAdmin.Open(port));
        ASSERT_EQ(mAdmin.Login("", "", true, false, kKey), 0);
    }
    // A culler the warden left running does not outlive the test; its
    // crawler ends with it.
    void TearDown() override
    {
        mWarden.Kill();
        // The Config of a culler that was killed still names it: the number
        // may be another process's by now.
        KillIndexerOf(IndexPath());
    }
    std::string IndexPath() const { return mHome.Root() / "real.wbindex"; }
    // Launches the source through the client; the culler's process, 0 when
    // the launch failed.
    int LaunchRealIndex() { return LaunchRealIndex(mAdmin); }
    int LaunchRealIndex(StarterClient& admin)
    {
        mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        XMLHelper::AddInt(XMLHelper::AddElement(request, StarterProtocol::launchSources), StarterProtocol::sourceID,
                          1);
        mxml_node_t* answer = admin.Request(request);
        int error = -1;
        XMLHelper::GetInt(answer, StarterProtocol::error, error);
        mxmlDelete(answer);
        EXPECT_EQ(error, 0) << mHome.Log();
        return error == 0 ? IndexerPID(IndexPath()) : 0;
    }
    // Launches the source, then kills the warden, which leaves its culler
    // and crawler running.
    void LaunchThenKillTheWarden(int& culler, int& crawler)
    {
        culler = LaunchRealIndex();
        ASSERT_GT(culler, 0) << mHome.Log();
        ASSERT_TRUE(WaitFor([&] { return (crawler = CrawlerOf(culler)) != 0; }, kWardenStartLimit))
            << "the culler's crawler";
        mWarden.Signal(SIGKILL);
        ASSERT_TRUE(mWarden.WaitForExit());
    }
    // Launches the source, then kills the warden and the culler and its
    // crawler: the index's Config still names the culler, the settings its
    // port. That number is then given to *unrelated, a process named culler
    // started after the Config's last write, which does not listen on the
    // port (another index's, the number used again).
    void LeaveARecordWhoseNumberAnotherProcessTook(pid_t* unrelated)
    {
        int culler = 0, crawler = 0;
        ASSERT_NO_FATAL_FAILURE(LaunchThenKillTheWarden(culler, crawler));
        kill(culler, SIGKILL);
        kill(crawler, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return (Gone(culler) || Zombie(culler)) && (Gone(crawler) || Zombie(crawler)); },
                            kWardenStopLimit))
            << "the killed culler and crawler end";
        ASSERT_GT(mHome.Settings().mSources.front().mPort, 0) << "the killed warden's record";

        *unrelated = StartProcessNamedCuller(mHome.Root() / "other");
        ASSERT_GT(*unrelated, 0);
        std::string config = ReadText(IndexPath() + "/Config");
        const std::string recorded = "<IndexerPID>" + std::to_string(culler) + "</IndexerPID>";
        const size_t at = config.find(recorded);
        ASSERT_NE(at, std::string::npos) << config;
        config.replace(at, recorded.size(), "<IndexerPID>" + std::to_string(*unrelated) + "</IndexerPID>");
        WriteBytes(IndexPath() + "/Config", config);
        // As the killed culler last wrote it, before that process started.
        const timespec written[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (IndexPath() + "/Config").c_str(), written, 0), 0);
    }
    // Starts the next warden and logs admin in to it with the local key.
    void StartTheNextWarden(StarterClient& admin)
    {
        const unsigned short port = mWarden.StartListening({"-localloginkey", kKey});
        ASSERT_NE(port, 0);
        ASSERT_TRUE(mWarden.WaitForRecordedPort(port));
        ASSERT_TRUE(admin.Open(port));
        ASSERT_EQ(admin.Login("", "", true, false, kKey), 0);
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    StarterClient mAdmin;
};

// The real indexer beside warden: launched, it answers the index-server
// greeting on the port GetSources gives; killed, the source stops running and
// its port is cleared in the settings file.
TEST_F(WardenCullerTest, LaunchedCullerAnswersOnTheListedPort)
{
    const int pid = LaunchRealIndex();
    ASSERT_GT(pid, 0) << ReadText(IndexPath() + "/Config");

    auto listed = [&](int& sourcePort) {
        mxml_node_t* sources = mAdmin.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
        bool running = false;
        sourcePort = -1;
        XMLHelper::GetBool(sources, StarterProtocol::sourceRunning, running);
        XMLHelper::GetInt(sources, StarterProtocol::sourcePort, sourcePort);
        mxmlDelete(sources);
        return running;
    };
    int cullerPort = 0;
    EXPECT_TRUE(listed(cullerPort));
    ASSERT_GT(cullerPort, 0);
    CNetConnection culler;
    culler.ResolveRemoteHost("127.0.0.1", static_cast<unsigned short>(cullerPort));
    culler.Connect(10);
    culler.SendData("Hello Wimbrel\n", 10);
    std::string welcome;
    culler.ReceiveLine(&welcome, 60, 256);
    EXPECT_EQ(welcome, "Welcome to Wimbrel");
    culler.Disconnect();

    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !listed(cullerPort); }, 60));
    EXPECT_EQ(cullerPort, 0);
    EXPECT_EQ(mHome.Settings().SearchSourceWithID(1)->mPort, 0);
}

// A culler that ends is reaped at once, with no client asking about it; the
// cullers still running end with warden when it is told to stop by a signal.
TEST_F(WardenCullerTest, EndedCullersAreReapedAndRunningOnesEndWithTheStarter)
{
    const int first = LaunchRealIndex();
    ASSERT_GT(first, 0) << mHome.Log();
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return Gone(first); }, kWardenStopLimit))
        << (Zombie(first) ? "left a zombie" : "still running");

    const int second = LaunchRealIndex();
    ASSERT_GT(second, 0) << mHome.Log();
    ASSERT_NE(second, first);
    mWarden.Signal(SIGTERM);
    ASSERT_TRUE(mWarden.WaitForExit());
    EXPECT_EQ(mWarden.ExitCode(), 0);
    EXPECT_TRUE(Gone(second)) << (Zombie(second) ? "left a zombie" : "still running");
    EXPECT_NE(mHome.Log().find("stopping the indexers this starter launched (1)"), std::string::npos) << mHome.Log();
    EXPECT_NE(ReadText(IndexPath() + "/WimbrelIndexer.log").find("SIGTERM"), std::string::npos);
}

// A client's Quit ends the cullers the warden launched, and their crawlers, as
// a termination signal does (a console quits the warden so before it has
// reached the index): none is left listening with no warden that knows it.
TEST_F(WardenCullerTest, AClientsQuitEndsTheCullersAndCrawlersTheStarterLaunched)
{
    const int culler = LaunchRealIndex();
    ASSERT_GT(culler, 0) << mHome.Log();
    int crawler = 0;
    ASSERT_TRUE(WaitFor([&] { return (crawler = CrawlerOf(culler)) != 0; }, kWardenStartLimit));

    QuitThroughProtocol(mAdmin);
    ASSERT_TRUE(mWarden.WaitForExit()) << mHome.Log();
    EXPECT_EQ(mWarden.ExitCode(), 0);
    // Its crawler's parent has ended: another reaps it, maybe not at once.
    EXPECT_TRUE(WaitFor([&] { return Gone(culler) && (Gone(crawler) || Zombie(crawler)); }, kWardenStopLimit))
        << "culler " << (Gone(culler) ? "ended" : "still running") << ", crawler "
        << (Gone(crawler) || Zombie(crawler) ? "ended" : "still running") << "; its log:\n"
        << mHome.Log();
    EXPECT_NE(mHome.Log().find("stopping the indexers this starter launched (1)"), std::string::npos) << mHome.Log();
}

// A warden killed leaves its culler to the next warden, which lists it; a
// client's Quit of that warden ends it, and its crawler, as one the warden
// launched itself.
TEST_F(WardenCullerTest, AClientsQuitEndsACullerTheStarterTookOverFromAKilledOne)
{
    int culler = 0, crawler = 0;
    ASSERT_NO_FATAL_FAILURE(LaunchThenKillTheWarden(culler, crawler));

    const size_t logged = mHome.Log().size();
    StarterClient admin;
    ASSERT_NO_FATAL_FAILURE(StartTheNextWarden(admin));
    mxml_node_t* sources = admin.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
    bool running = false;
    XMLHelper::GetBool(sources, StarterProtocol::sourceRunning, running);
    mxmlDelete(sources);
    ASSERT_TRUE(running) << "the culler of the killed warden is listed";
    EXPECT_FALSE(Gone(culler));

    QuitThroughProtocol(admin);
    ASSERT_TRUE(mWarden.WaitForExit()) << mHome.Log();
    EXPECT_EQ(mWarden.ExitCode(), 0);
    // Neither is the warden's child: another reaps them, maybe not at once.
    auto ended = [](int pid) { return Gone(pid) || Zombie(pid); };
    EXPECT_TRUE(WaitFor([&] { return ended(culler) && ended(crawler); }, kWardenStopLimit))
        << "culler " << (ended(culler) ? "ended" : "still running") << ", crawler "
        << (ended(crawler) ? "ended" : "still running") << "; its log:\n"
        << mHome.Log().substr(logged);
}

// A record a killed warden left (its culler killed too, the index's Config
// still naming it and the settings its port) whose process number now
// belongs to a process named culler that does not listen on that port
// (another index's, the number used again): the next warden's Quit leaves it
// running.
TEST_F(WardenCullerTest, AQuitLeavesACullerThatDoesNotListenOnTheRecordedPort)
{
    pid_t unrelated = 0;
    ASSERT_NO_FATAL_FAILURE(LeaveARecordWhoseNumberAnotherProcessTook(&unrelated));

    const size_t logged = mHome.Log().size();
    StarterClient admin;
    ASSERT_NO_FATAL_FAILURE(StartTheNextWarden(admin));
    QuitThroughProtocol(admin);
    ASSERT_TRUE(mWarden.WaitForExit()) << mHome.Log();
    EXPECT_EQ(waitpid(unrelated, nullptr, WNOHANG), 0) << "stopped; the warden's log:\n" << mHome.Log().substr(logged);
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

// The same record: the next warden does not take that process for the
// index's culler. It lists the index stopped, without the port, and
// launches it when asked (before, it listed it running on the dead
// culler's port and refused the launch while that process ran).
TEST_F(WardenCullerTest, ARecordWhoseNumberAnotherProcessTookIsNotTakenForTheIndexsCuller)
{
    pid_t unrelated = 0;
    ASSERT_NO_FATAL_FAILURE(LeaveARecordWhoseNumberAnotherProcessTook(&unrelated));

    StarterClient admin;
    ASSERT_NO_FATAL_FAILURE(StartTheNextWarden(admin));
    mxml_node_t* sources = admin.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
    bool running = true;
    int port = -1;
    XMLHelper::GetBool(sources, StarterProtocol::sourceRunning, running);
    XMLHelper::GetInt(sources, StarterProtocol::sourcePort, port);
    mxmlDelete(sources);
    EXPECT_FALSE(running);
    EXPECT_EQ(port, 0);

    const int culler = LaunchRealIndex(admin);
    EXPECT_GT(culler, 0);
    EXPECT_NE(culler, unrelated);
    EXPECT_EQ(waitpid(unrelated, nullptr, WNOHANG), 0) << "stopped";
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

// The culler a killed warden left, its Config last written before it
// started as the clock now tells (the clock set forward since): it listens
// on the recorded port, and the next warden still lists it running there.
TEST_F(WardenCullerTest, ACullerLeftRunningIsTakenOverThoughItsConfigLooksOlderThanIt)
{
    int culler = 0, crawler = 0;
    ASSERT_NO_FATAL_FAILURE(LaunchThenKillTheWarden(culler, crawler));
    const int recorded = mHome.Settings().mSources.front().mPort;
    ASSERT_GT(recorded, 0);
    const timespec written[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (IndexPath() + "/Config").c_str(), written, 0), 0);

    StarterClient admin;
    ASSERT_NO_FATAL_FAILURE(StartTheNextWarden(admin));
    mxml_node_t* sources = admin.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
    bool running = false;
    int port = -1;
    XMLHelper::GetBool(sources, StarterProtocol::sourceRunning, running);
    XMLHelper::GetInt(sources, StarterProtocol::sourcePort, port);
    mxmlDelete(sources);
    EXPECT_TRUE(running) << mHome.Log();
    EXPECT_EQ(port, recorded);
    EXPECT_EQ(IndexerPID(IndexPath()), culler);
}

// A client logged in before the stop asks for a launch while the stopping
// warden ends the culler it launched (which takes a while): whatever it
// answers, no culler it launched is left running once it has exited, with
// no warden that knows it.
TEST_F(SourcesTest, ALaunchAskedWhileTheWardenStopsLeavesNoCullerRunning)
{
    AddSource(1, "slow-stop");
    AddSource(2, "ok");
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        StarterClient admin;
        size_t logged = 0;
        ASSERT_NO_FATAL_FAILURE(StopWhileSourceOneEnds(c.stop, admin, &logged));

        const int answer = Launch(admin, {2});
        ASSERT_TRUE(mWarden.WaitForExit());
        EXPECT_EQ(mWarden.ExitCode(), 0);
        EXPECT_TRUE(answer == StarterProtocol::launchErrorNone || answer == StarterProtocol::launchErrorFailed)
            << "answer " << answer;
        const int second = IndexerPID(mIndexes[2]);
        if (second > 0) {
            const bool ended = Gone(second) || Zombie(second);
            EXPECT_TRUE(ended) << "answered " << answer << "; the warden's log:\n" << mHome.Log().substr(logged);
            if (!ended)
                kill(second, SIGKILL);
            std::filesystem::remove(mIndexes[2] + "/Config");
        }
    }
}

// From the start of a warden's stop nobody logs in to it: a client that
// connects meanwhile (one that finds it through the settings or DNS-SD), or
// one connected before but not logged in yet, is not taken, whether the
// warden still ends its indexers or has ended.
TEST_F(SourcesTest, AStoppingWardenTakesNoNewLogin)
{
    AddSource(1, "slow-stop");
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        StarterClient admin;
        StarterClient greeted;
        size_t logged = 0;
        unsigned short port = 0;
        ASSERT_NO_FATAL_FAILURE(StopWhileSourceOneEnds(c.stop, admin, &logged, &greeted, &port));

        // Each login is tried with the local key, which any other login
        // would be refused without.
        auto logsIn = [&](StarterClient& client, bool open) {
            bool in = false;
            try {
                if (!open || client.Open(port))
                    client.Login("", "", false, false, kKey, &in);
            } catch (...) {
                in = false;
            }
            return in;
        };
        StarterClient late;
        EXPECT_FALSE(logsIn(late, true)) << "a client connecting to the stopping warden logged in";
        EXPECT_FALSE(logsIn(greeted, false)) << "a client connected before the stop logged in during it";
        ASSERT_TRUE(mWarden.WaitForExit());
        EXPECT_EQ(mWarden.ExitCode(), 0);
    }
}

// Whether process pid holds a file of that name open.
bool HoldsOpen(int pid, const std::string& name)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).filename() == name)
            return true;
    }
    return false;
}

// A stop asked (by a signal or a client's Quit) while the warden's main
// thread launches its background index, and waits on the launch because the
// indexer never reports, another launcher holds the launch files, or an
// indexer an earlier warden left unrecorded does not end, is not put off
// until the wait gives up: the warden ends at once, and the indexer it
// launched ends with it.
TEST_F(SourcesTest, AStopAskedWhileABackgroundLaunchWaitsEndsTheWardenAtOnce)
{
    AddSource(1, "hang").mRunInBackground = true;
    // Far longer than a stop may take.
    SetLaunchTimeout(3600);
    enum class Wait { kIndexerNeverReports, kLockHeld, kLeftIndexerNeverEnds };
    const struct {
        const char* name;
        Wait wait;
    } kWaits[] = {
        {"its indexer never reports", Wait::kIndexerNeverReports},
        {"another launcher holds the launch files", Wait::kLockHeld},
        {"an indexer an earlier warden left before recording its port does not end", Wait::kLeftIndexerNeverEnds},
    };
    for (const auto& wait : kWaits) {
        for (const auto& c : kStopCases) {
            SCOPED_TRACE(std::string(wait.name) + ", " + c.name);
            std::filesystem::remove(mIndexes[1] + "/Config");
            std::filesystem::remove(mIndexes[1] + "/params.txt");
            CLaunchLock held(kIndexerLaunchLockName);
            if (wait.wait == Wait::kLockHeld) {
                ASSERT_TRUE(held.Acquire(5));
            }
            // A process under the indexer's name that the index's Config names,
            // written after it started, with no port recorded.
            pid_t left = 0;
            if (wait.wait == Wait::kLeftIndexerNeverEnds) {
                std::filesystem::remove_all(mHome.Root() / "left");
                left = StartProcessNamedCuller(mHome.Root() / "left");
                ASSERT_GT(left, 0);
                WriteBytes(mIndexes[1] + "/Config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config><IndexerPID>" +
                                                        std::to_string(left) + "</IndexerPID></Config>");
            }
            const unsigned short port = Start();
            ASSERT_NE(port, 0);
            ASSERT_TRUE(mWarden.WaitForRecordedPort(port));
            StarterClient admin;
            OpenAdmin(admin, port);
            int hung = 0;
            if (wait.wait == Wait::kLockHeld) {
                ASSERT_TRUE(WaitFor([&] { return HoldsOpen(mWarden.Pid(), kIndexerLaunchLockName); }, 60))
                    << "the warden waits for the launch files";
            } else if (wait.wait == Wait::kLeftIndexerNeverEnds) {
                ASSERT_TRUE(WaitFor([&] { return mHome.Log().find("waiting for its end") != std::string::npos; }, 60))
                    << mHome.Log();
            } else {
                ASSERT_TRUE(WaitFor([&] { return (hung = IndexerPID(mIndexes[1])) != 0; }, 60)) << mHome.Log();
            }
            const size_t logged = mHome.Log().size();
            if (c.stop == StopBy::kSignal)
                mWarden.Signal(SIGTERM);
            else
                QuitThroughProtocol(admin);
            ASSERT_TRUE(mWarden.WaitForExit()) << "still waiting on the launch; its log:\n"
                                               << mHome.Log().substr(logged);
            EXPECT_EQ(mWarden.ExitCode(), 0);
            EXPECT_EQ(mHome.Settings().mStarterPID, 0);
            if (hung != 0) {
                EXPECT_TRUE(WaitFor([&] { return Gone(hung) || Zombie(hung); }, kWardenStopLimit))
                    << "the indexer that never reported is left running";
            }
            if (wait.wait != Wait::kIndexerNeverReports) {
                EXPECT_FALSE(std::filesystem::exists(mIndexes[1] + "/params.txt")) << "launched once the stop began";
            }
            if (left != 0) {
                // The wait ended with the stop, not with its own limit.
                EXPECT_EQ(mHome.Log().find("still holds source", logged), std::string::npos)
                    << mHome.Log().substr(logged);
                kill(left, SIGKILL);
                waitpid(left, nullptr, 0);
            }
            if (hung != 0 && !Gone(hung) && !Zombie(hung))
                kill(hung, SIGKILL);
        }
    }
}

}  // namespace

// Started for its clients alone (-quitorphan), a warden whose only client is
// killed while the launch it asked for waits (its indexer never reports)
// ends, and the indexer with it, instead of waiting out the launch time;
// whether the client talked plain or over TLS.
TEST_F(SourcesTest, AnOrphanWardenWhoseClientIsKilledDuringItsLaunchEndsWithTheIndexer)
{
    AddSource(1, "hang");
    SetLaunchTimeout(3600);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "plain");
        std::filesystem::remove(mIndexes[1] + "/Config");
        std::filesystem::remove(mIndexes[1] + "/params.txt");
        const unsigned short port = Start({"-quitorphan"});
        ASSERT_NE(port, 0);
        ASSERT_TRUE(mWarden.WaitForRecordedPort(port));
        const pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            StarterClient admin;
            if (!admin.Open(port))
                _exit(1);
            if (tls) {
                mxml_node_t* answer = admin.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::startTLS));
                bool starting = false;
                XMLHelper::GetBool(answer, nullptr, starting);
                mxmlDelete(answer);
                if (!starting)
                    _exit(1);
                admin.Connection().StartUsingSSL(true, "", 32, false);
            }
            if (admin.Login("", "", true, false, kKey) == 0)
                Launch(admin, {1});
            _exit(0);
        }
        ChildProcess launcher;
        launcher.Adopt(client);
        int hung = 0;
        EXPECT_TRUE(WaitFor([&] { return (hung = IndexerPID(mIndexes[1])) != 0; }, 60)) << mHome.Log();
        const size_t logged = mHome.Log().size();
        launcher.Kill();
        EXPECT_TRUE(mWarden.WaitForExit()) << "still waiting on the launch; its log:\n" << mHome.Log().substr(logged);
        EXPECT_EQ(mWarden.ExitCode(), 0);
        EXPECT_EQ(mHome.Settings().mStarterPID, 0);
        if (hung != 0) {
            EXPECT_TRUE(WaitFor([&] { return Gone(hung) || Zombie(hung); }, kWardenStopLimit))
                << "the indexer that never reported is left running";
        }
        mWarden.Kill();
        if (hung != 0 && !Gone(hung) && !Zombie(hung))
            kill(hung, SIGKILL);
    }
}
