// Logins at a running culler: failed ones slowed and logged as the starter's
// are, one answer for a user the index does not allow, small requests before
// a login; and the index's files private to their owner.

#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include "foundation/net/loginthrottle.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/userrelay.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"
#include "support/protocolclient.h"
#include "support/runningculler.h"

namespace {

using namespace WimbrelProtocol;
using Clock = std::chrono::steady_clock;

int Occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

double MillisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void SetDelayLimit(long long milliseconds)
{
    CPreferences preferences(kLoginPreferencesDomain);
    preferences.SetInteger(kLoginDelayLimitKey, milliseconds);
    ASSERT_TRUE(preferences.Synchronize());
}

// The resident memory of a running process now (VmRSS), in bytes.
long long ResidentBytes(int pid)
{
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// Every entry under the folder (itself included) with its mode; the files
// of the stand-in crawler are not the server's and are left out.
std::vector<std::pair<std::string, mode_t>> TreeModes(const std::string& folder)
{
    std::vector<std::pair<std::string, mode_t>> modes;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return modes;
    modes.emplace_back(folder, st.st_mode);
    if (!S_ISDIR(st.st_mode))
        return modes;
    DIR* entries = opendir(folder.c_str());
    if (!entries)
        return modes;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.compare(0, 11, "fakecrawler") == 0)
            continue;
        const auto inner = TreeModes(folder + "/" + name);
        modes.insert(modes.end(), inner.begin(), inner.end());
    }
    closedir(entries);
    return modes;
}

// An index of accounts: "alice" (password "alice-pw") may use it; "admin"
// (an administrator) and "reader" may not.
class LoginTest : public RunningCullerTest {
protected:
    void SetUp() override
    {
        StarterSettings settings;
        auto user = [&](int uid, const char* name, const char* password, bool admin) {
            StarterSettings::User added;
            added.mUID = uid;
            added.mName = name;
            added.mPasswordHash = settings.HashPassword(password);
            added.mAdmin = added.mRemoteAdmin = admin;
            settings.mUsers.push_back(added);
        };
        user(1, "alice", "alice-pw", false);
        user(2, "admin", "admin-pw", true);
        user(3, "reader", "reader-pw", false);
        mSettings = settings;
        StarterSettings::Source source;
        source.mID = 3;
        source.mName = "Index";
        source.mPath = mCuller.IndexPath();
        source.mUserUIDs = {1};
        source.mAllowRemoteConnection = true;
        settings.mSources.push_back(source);
        ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    }
    // Launches the culler for the index's source.
    void Start()
    {
        IndexerParams params = mCuller.DefaultParams();
        params.sourceID = 3;
        RunningCullerTest::Start(params);
    }
    // The wire hash of a password for a challenge key.
    std::string Hash(const std::string& password, const std::string& challenge) const
    {
        return StarterSettings::ExpectedResponse(mSettings.HashPassword(password), challenge);
    }
    // The challenge key of a new session.
    static std::string Challenge(ProtocolClient& client)
    {
        ReplyTree info(client.Query(Element(getIndexInfo, 1)));
        std::string key;
        XMLHelper::GetString(info.node, infoChallengeKey, key);
        return key;
    }
    // A Login; its answer's root.
    static mxml_node_t* Login(ProtocolClient& client, const std::string& name, const std::string& hash,
                              bool administration = false)
    {
        mxml_node_t* login = Element(WimbrelProtocol::login, 2);
        XMLHelper::AddString(login, user, name);
        XMLHelper::AddString(login, passwordHash, hash);
        XMLHelper::AddBool(login, admin, administration);
        return client.Query(login);
    }

    StarterSettings mSettings;
};

TEST_F(LoginTest, FailedLoginsAreSlowedAndLoggedAsTheStartersAreWithoutSecrets)
{
    constexpr long long kLimit = 16;  // milliseconds; the default is kDefaultLoginDelayLimit
    constexpr int kTries = 40;
    SetDelayLimit(kLimit);
    Start();
    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));
    const std::string challenge = Challenge(client);
    const std::string wrong = Hash("wrong-pw-1234", challenge);
    std::vector<Clock::time_point> sent(kTries), answered(kTries);
    for (int i = 0; i < kTries; ++i) {
        sent[i] = Clock::now();
        ReplyTree result(Login(client, "alice", wrong));
        answered[i] = Clock::now();
        ASSERT_EQ(Int(result.node, error), 3001) << "try " << i;
    }
    // Try k + 1 starts no sooner than the delay after try k was sent.
    const LoginThrottle rule(kLimit);
    for (int k = 1; k < kTries; ++k)
        EXPECT_GE(MillisecondsBetween(sent[k - 1], answered[k]), static_cast<double>(rule.Delay(k)) - 2)
            << "try " << k + 1;
    EXPECT_EQ(rule.Delay(kTries), kLimit);
    // The right password still logs in.
    ReplyTree right(Login(client, "alice", Hash("alice-pw", challenge)));
    EXPECT_TRUE(Bool(right.node, logged));

    const std::string log = mCuller.Log();
    EXPECT_EQ(Occurrences(log, "login failed from 127.0.0.1, user \"alice\" (error 3001)"), kTries) << log;
    for (const std::string& secret : {std::string("wrong-pw"), std::string("alice-pw"), wrong,
                                      Hash("alice-pw", challenge), mSettings.HashPassword("alice-pw")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(LoginTest, AUserTheIndexDoesNotAllowGetsOneAnswerWhateverThePassword)
{
    SetDelayLimit(0);
    Start();
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        bool administration;
        int error;
    };
    const Case cases[] = {
        {"administrator, right password", "admin", "admin-pw", false, 3004},
        {"administrator, wrong password", "admin", "wrong", false, 3004},
        {"other user, right password", "reader", "reader-pw", false, 3004},
        {"other user, wrong password", "reader", "wrong", false, 3004},
        {"other user asking administration, right password", "reader", "reader-pw", true, 3004},
        {"other user asking administration, wrong password", "reader", "wrong", true, 3004},
        {"unknown user", "bob", "alice-pw", false, 3001},
        {"user of the index, wrong password", "alice", "wrong", false, 3001},
        {"administrator asking administration, wrong password", "admin", "wrong", true, 3001},
        {"administrator asking administration, right password", "admin", "admin-pw", true, 0},
        {"user of the index, right password", "alice", "alice-pw", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProtocolClient client;
        ASSERT_TRUE(client.Open(mResult.queryPort));
        ReplyTree result(Login(client, c.user, Hash(c.password, Challenge(client)), c.administration));
        EXPECT_EQ(Int(result.node, error), c.error);
        EXPECT_EQ(Bool(result.node, logged), c.error == 0);
    }
    const std::string log = mCuller.Log();
    EXPECT_EQ(Occurrences(log, "user \"admin\" (error 3004)"), 2) << log;
    EXPECT_EQ(Occurrences(log, "user \"reader\" (error 3004)"), 4) << log;
    EXPECT_EQ(Occurrences(log, "user \"bob\" (error 3001)"), 1) << log;
}

// A culler outlives the starter that launched it once its port is recorded,
// and the next starter's clients log in to it with that starter's key: the
// key of the running starter the settings record, read from its key file,
// logs in as the launch key does. The key of a starter that has ended, a key
// file of another port than the recorded one, or another key do not.
TEST_F(LoginTest, TheKeyOfTheRunningStarterThatListsTheIndexLogsInAsTheLaunchKeyDoes)
{
    constexpr char kLaunchKey[] = "launch-key";
    constexpr char kStarterKey[] = "starter-key";
    constexpr int kStarterPort = 47001;
    SetDelayLimit(0);
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 3;
    params.localLoginKey = kLaunchKey;
    RunningCullerTest::Start(params);

    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string recordedKeyFile = RunningStarterKeyName(kStarterPort);
    const std::string otherKeyFile = RunningStarterKeyName(kStarterPort + 1);
    // Records a starter on kStarterPort, this test's process or the ended one.
    auto record = [&](bool running) {
        StarterSettings settings;
        ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
        settings.mStarterCurrentPort = kStarterPort;
        ASSERT_TRUE(settings.WriteStarterSettings(true, true));
        if (running)
            return;
        const std::string path = [] {
            CFileSpec file;
            StarterSettings().GetSettingsSpec(true, false, file);
            return file.FullPath8bit();
        }();
        std::string text = ReadText(path);
        const std::string mine = "<StarterPID>" + std::to_string(getpid()) + "<";
        const size_t at = text.find(mine);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, mine.size(), "<StarterPID>" + std::to_string(ended) + "<");
        WriteBytes(path, text);
    };
    struct Case {
        const char* what;
        bool starterRuns;
        const char* keyFile;  // the file that holds kStarterKey
        const char* given;
        bool loggedIn;
    };
    const Case cases[] = {
        {"the launch key", true, "recorded", kLaunchKey, true},
        {"the running starter's key", true, "recorded", kStarterKey, true},
        {"the key of a starter that has ended", false, "recorded", kStarterKey, false},
        {"a key file of another port", true, "other", kStarterKey, false},
        {"another key", true, "recorded", "starter-kez", false},
        {"the launch key, whatever the starter", false, "other", kLaunchKey, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchFiles::Remove(recordedKeyFile);
        LaunchFiles::Remove(otherKeyFile);
        const std::string file = std::string(c.keyFile) == "recorded" ? recordedKeyFile : otherKeyFile;
        LaunchFiles::Write(file, file + ".tmp", std::string(kStarterKey) + "\n");
        record(c.starterRuns);
        ProtocolClient client;
        ASSERT_TRUE(client.Open(mResult.queryPort));
        Challenge(client);
        mxml_node_t* login = Element(WimbrelProtocol::login, 2);
        XMLHelper::AddString(login, localLoginKey, c.given);
        XMLHelper::AddBool(login, admin, true);
        ReplyTree result(client.Query(login));
        EXPECT_EQ(Bool(result.node, logged), c.loggedIn);
        EXPECT_EQ(Bool(result.node, admin), c.loggedIn);
    }
    LaunchFiles::Remove(recordedKeyFile);
    LaunchFiles::Remove(otherKeyFile);
}

TEST_F(LoginTest, RequestsBeforeALoginAreSmallAndLeaveNoMemoryBehind)
{
    constexpr int kClients = 250;
    constexpr uint64_t kAnnounced = 4 * 1024 * 1024;
    AllowOpenFiles(2 * kClients + 256);
    SetDelayLimit(0);
    Start();
    // A request over the limit before a login ends the session; the same
    // request after a login is answered.
    auto padded = [] {
        mxml_node_t* request = Element(getIndexInfo, 5);
        XMLHelper::AddString(request, "Padding", std::string(2 * kBeforeLoginRequestLimits.maxBodySize, 'p'));
        return request;
    };
    {
        ProtocolClient before;
        ASSERT_TRUE(before.Open(mResult.queryPort));
        before.Send(wimbrelQuery, padded());
        std::string line;
        EXPECT_ANY_THROW(before.Connection().ReceiveLine(&line, 60, 256));
    }
    {
        ProtocolClient after;
        ASSERT_TRUE(after.Open(mResult.queryPort));
        ReplyTree result(Login(after, "alice", Hash("alice-pw", Challenge(after))));
        ASSERT_TRUE(Bool(result.node, logged));
        ReplyTree answer(after.Query(padded()));
        EXPECT_EQ(Int(answer.node, tag), 5);
    }

    // Many clients announcing large bodies before a login: each is refused at
    // its header, and the memory goes back to its idle figure.
    const long long idle = ResidentBytes(mCuller.Pid());
    ASSERT_GT(idle, 0);
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectAndGreet(mResult.queryPort, "127.0.0.1");
        ASSERT_GE(fd, 0) << "client " << i;
        sockets.push_back(fd);
    }
    const std::string head = "xml " + std::to_string(kAnnounced) + "\n";
    const std::string part(1024 * 1024, 'a');
    for (const int fd : sockets)
        SendAll(fd, head + part);
    for (const int fd : sockets) {
        EXPECT_TRUE(WaitUntilClosed(fd));
        close(fd);
    }
    ProtocolClient good;
    ASSERT_TRUE(good.Open(mResult.queryPort));
    ReplyTree info(good.Query(Element(getIndexInfo, 9)));
    EXPECT_EQ(Int(info.node, tag), 9);
    EXPECT_FALSE(mCuller.Reap());
    const long long left = ResidentBytes(mCuller.Pid());
    RecordProperty("ResidentIdle", std::to_string(idle));
    RecordProperty("ResidentAfter", std::to_string(left));
#ifndef WIMBREL_TEST_ASAN
    EXPECT_LE(left - idle, 16ll * 1024 * 1024) << "idle " << idle << ", after " << left;
#endif
}

// Whether another user (nobody) can list the folder or read any of the files.
bool OtherUserReadsAny(const std::vector<std::pair<std::string, mode_t>>& entries)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(UserRelay::kNoGroup) != 0 || setuid(UserRelay::kNobody) != 0)
            _exit(2);
        for (const auto& [path, mode] : entries) {
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0)
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST(CullerFilesTest, IndexFilesAreOwnerOnlyWhateverTheUmaskAndAnOldIndexIsTightenedOnce)
{
    const mode_t previous = umask(0);
    CullerProcess culler;
    auto runOnce = [&] {
        const auto bytes = culler.Launch(culler.DefaultParams());
        ASSERT_TRUE(bytes.has_value());
        IndexerResult result;
        ASSERT_TRUE(ParseIndexerResult(*bytes, result));
        ASSERT_TRUE(result.levels.empty());
        culler.Terminate();
        ASSERT_TRUE(culler.WaitForExit());
    };
    runOnce();
    umask(previous);
    const auto entries = TreeModes(culler.IndexPath());
    ASSERT_GT(entries.size(), 3u);
    for (const auto& [path, mode] : entries)
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
    for (const auto& [path, mode] : TreeModes(culler.Root() / "home/data"))
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
    if (UserRelay::Possible()) {
        // The scratch folder lets others through: only the index's own
        // modes keep them out.
        ASSERT_EQ(chmod(culler.Root().Path().c_str(), 0711), 0);
        EXPECT_FALSE(OtherUserReadsAny(entries));
        chmod(culler.Root().Path().c_str(), 0700);
    }

    // An index of before: readable by all. Its owner's next start makes it
    // private, with one log line; the start after that changes nothing.
    for (const auto& [path, mode] : entries)
        chmod(path.c_str(), S_ISDIR(mode) ? 0755 : 0644);
    runOnce();
    for (const auto& [path, mode] : TreeModes(culler.IndexPath()))
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
    EXPECT_EQ(Occurrences(culler.Log(), "index files made private to their owner"), 1) << culler.Log();
    runOnce();
    EXPECT_EQ(Occurrences(culler.Log(), "index files made private to their owner"), 1);
}

}  // namespace
