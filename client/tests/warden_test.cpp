// The starter client against a real warden on 127.0.0.1: public
// information, the administrator's login with its server handle, the index
// sources it lists, a running index reached on the inherited login, and the
// reasons of refused logins, each reported once.

#include <gtest/gtest.h>

#include <csignal>

#include "client/tests/support/centertest.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/settings/startersettings.h"
#include "indexer/tests/support/intruderprobe.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// The test users and one index, not running.
void WriteDocsSettings(const WardenHome& home)
{
    StarterSettings settings;
    settings.mName = "Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = home.Root() / "Docs.wbindex";
    docs.mUserUIDs = {2};
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    WriteUsers(home, settings);
}

class WardenClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteDocsSettings(mHome);
        mPort = mWarden.StartListening(mArguments);
        ASSERT_NE(mPort, 0) << mWarden.Errors();
    }
    // A starter source logged in with user and password.
    SearchSource* Add(CenterHarness& harness, const std::string& user, const std::string& password, bool admin)
    {
        auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", mPort, true, false, admin));
        WBSetSourceLogin(source, user.c_str(), password.c_str(), false);
        WBConnectSource(source, admin, false);
        return source;
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    std::vector<std::string> mArguments;
    unsigned short mPort = 0;
};

// The warden launches the index's real culler at its start.
class WardenCullerClientTest : public WardenClientTest {
protected:
    WardenCullerClientTest() { mArguments = {"-launch"}; }
    void TearDown() override
    {
        // The culler outlives the warden killed at the end of the test.
        KillIndexerOf(mHome.Root() / "Docs.wbindex");
    }
};

// A fresh warden: no accounts, one index open to other machines, launched at
// its start; its owner's client holds the warden's local login key.
class OwnersWardenTest : public ::testing::Test {
protected:
    static constexpr char kKey[] = "owners-key";
    void SetUp() override
    {
        StarterSettings settings;
        StarterSettings::Source docs;
        docs.mID = 1;
        docs.mName = "Docs";
        docs.mPath = IndexPath();
        docs.mAllowRemoteConnection = true;
        settings.mSources = {docs};
        settings.mHighestSrcID = 1;
        mHome.WriteSettings(settings);
        mPort = mWarden.StartListening({"-launch", "-localloginkey", kKey});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
    }
    void TearDown() override
    {
        mWarden.Kill();
        KillIndexerOf(IndexPath());
    }
    std::string IndexPath() const { return mHome.Root() / "Docs.wbindex"; }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
};

}  // namespace

// The culler of a warden without accounts is its owner's: another user, over
// loopback or from a second loopback address, reads nothing of the index
// before or after a wrong login; the owner's client reaches it as before.
TEST_F(OwnersWardenTest, AnotherUserReadsNothingOfTheIndexAndTheOwnersClientReachesIt)
{
    if (!UserRelay::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    CenterHarness harness;
    harness.Center()->SetLocalLoginKey(kKey);
    auto* starter = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", mPort, true, false, true));
    WBConnectSource(starter, true, false);
    SearchSource* docs = WaitForAdministeredIndex(harness, starter, 1);
    ASSERT_NE(docs, nullptr) << mHome.Log();
    ASSERT_TRUE(harness.PumpUntil([&] { return docs->IsLoggedIn(); })) << ::testing::PrintToString(harness.Reasons(docs));

    const int culler = IndexerPID(IndexPath());
    ASSERT_GT(culler, 0);
    const unsigned short port = ListeningPortOf(culler);
    ASSERT_NE(port, 0);
    ExpectAnotherUserReadsNothing(port, "secret", mHome.Root() / "relay.record", true);
    EXPECT_TRUE(docs->IsLoggedIn());
}

TEST_F(WardenClientTest, AnAdministratorIsLoggedInWithAServerHandle)
{
    CenterHarness harness;
    SearchSource* source = Add(harness, "admin", "admin-pw", true);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    EXPECT_TRUE(source->IsAdministrator());
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    EXPECT_EQ(infos.connectionState, kWBConnected);
    EXPECT_NE(infos.server, nullptr);
    EXPECT_EQ(infos.kind, 1);
    EXPECT_STREQ(infos.name, "Test Starter");
    EXPECT_NE(infos.sourceID, 0) << "the starter's ID";
    EXPECT_TRUE(harness.Reasons(source).empty());
}

TEST_F(WardenClientTest, RefusedLoginsAreReportedOnceWithTheirReasons)
{
    struct Case {
        const char* user;
        const char* password;
        bool admin;
        WBDisconnectReason reason;
    } cases[] = {{"reader", "wrong", false, kWBReasonWrongLogin},
                 {"reader", "reader-pw", true, kWBReasonNotAdministrator}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        CenterHarness harness;
        SearchSource* source = Add(harness, c.user, c.password, c.admin);
        ASSERT_TRUE(harness.PumpUntil([&] {
            return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected() &&
                   !harness.Reasons(source).empty();
        }));
        harness.Pump();
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{c.reason});
        EXPECT_EQ(source->GetServer(), nullptr);
    }
    EXPECT_TRUE(mWarden.Running());
}

// A login without a name from this user is made with the key the running
// warden keeps in this user's runtime folder, whoever started it: never an
// empty login. Without that file the server asks for a login.
TEST_F(WardenClientTest, ANamelessLoginOfThisUserIsMadeWithTheRunningWardensKey)
{
    {
        CenterHarness harness;
        SearchSource* source = Add(harness, "", "", true);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        EXPECT_TRUE(source->IsAdministrator());
        EXPECT_TRUE(harness.Reasons(source).empty());
    }
    const std::string keyName = RunningStarterKeyName(mPort);
    std::string key;
    ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Read(keyName, &key); }, 30));
    LaunchFiles::Remove(keyName);
    {
        CenterHarness harness;
        SearchSource* source = Add(harness, "", "", false);
        ASSERT_TRUE(harness.PumpUntil([&] {
            return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected() &&
                   !harness.Reasons(source).empty();
        }));
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonLoginRequired});
    }
    LaunchFiles::Write(keyName, keyName + ".tmp", key);
}

// A warden this center did not launch, whose running key file is gone: the
// center's own key is not sent there (not even when it is that warden's);
// the user is asked for a login.
TEST_F(WardenClientTest, WithoutItsKeyFileAWardenGetsNeitherTheCentersKeyNorAnEmptyLogin)
{
    const std::string keyName = RunningStarterKeyName(mPort);
    std::string key;
    // The warden writes it as it starts, maybe after it listens.
    ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Read(keyName, &key); }, 30));
    LaunchFiles::Remove(keyName);
    struct Case {
        const char* name;
        std::string centerKey;
    };
    for (const Case& c : {Case{"no key of the center's", ""},
                          Case{"the center's key is the warden's", key.substr(0, key.find('\n'))}}) {
        SCOPED_TRACE(c.name);
        CenterHarness harness;
        harness.Center()->SetLocalLoginKey(c.centerKey);
        auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", mPort, true, false, true));
        WBConnectSource(source, true, false);
        ASSERT_TRUE(harness.PumpUntil([&] {
            return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected() &&
                   !harness.Reasons(source).empty();
        }));
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonLoginRequired});
        EXPECT_FALSE(source->IsLoggedIn()) << "the center's key was taken";
    }
    LaunchFiles::Write(keyName, keyName + ".tmp", key);
}

TEST_F(WardenClientTest, TheAdministratorGetsOneIndexSourcePerListedIndexAndAUserTheListOnce)
{
    CenterHarness admin;
    SearchSource* starter = Add(admin, "admin", "admin-pw", true);
    ASSERT_TRUE(admin.PumpUntil([&] { return starter->FindChild(1) != nullptr; }));
    SearchSource* docs = starter->FindChild(1);
    EXPECT_EQ(docs->GetName(), "Docs");
    EXPECT_EQ(docs->GetRunningState(), kWBRunningStopped);
    EXPECT_EQ(docs->GetParent(), starter);
    EXPECT_EQ(docs->GetConnectionState(), kWBNotConnected) << "a stopped index is not connected";
    EXPECT_EQ(starter->GetChildren().size(), 1u);
    EXPECT_EQ(starter->GetConnectionState(), kWBConnected);

    CenterHarness user;
    SearchSource* reader = Add(user, "reader", "reader-pw", false);
    ASSERT_TRUE(user.PumpUntil([&] {
        return reader->GetConnectionState() == kWBNotConnected && !reader->GetManager()->IsConnected() &&
               !user.Reasons(reader).empty();
    }));
    user.Pump();
    EXPECT_EQ(user.Reasons(reader), std::vector<int>{kWBReasonByUser});
    EXPECT_TRUE(reader->GetChildren().empty()) << "a user sees only running indexes";
}

TEST_F(WardenCullerClientTest, ARunningIndexIsConnectedOnTheInheritedLoginWithACollectionHandle)
{
    CenterHarness harness;
    SearchSource* starter = Add(harness, "admin", "admin-pw", true);
    SearchSource* docs = WaitForAdministeredIndex(harness, starter, 1);
    ASSERT_NE(docs, nullptr) << mHome.Log();

    WBSourceInfos infos;
    WBGetSourceInfos(starter, &infos);
    EXPECT_EQ(infos.connectionState, kWBConnected);
    EXPECT_NE(infos.server, nullptr);
    const WBServerRef server = infos.server;

    WBGetSourceInfos(docs, &infos);
    EXPECT_EQ(infos.kind, 2);
    EXPECT_EQ(infos.sourceID, 1);
    EXPECT_STREQ(infos.name, "Docs");
    EXPECT_EQ(infos.parent, starter);
    EXPECT_EQ(infos.parentServer, server);
    EXPECT_EQ(infos.runningState, kWBRunning);
    EXPECT_EQ(infos.connectionState, kWBConnected);
    EXPECT_NE(infos.collection, nullptr);
    EXPECT_EQ(infos.disconnectReason, kWBDisconnectNone);
    // Logged in on the starter's login: the culler checked it against the
    // starter's users.
    EXPECT_EQ(docs->GetUserName(), "admin");
    EXPECT_TRUE(docs->IsAdministrator());
    EXPECT_NE(docs->GetPort(), 0);
    EXPECT_TRUE(harness.Reasons(docs).empty());
    EXPECT_TRUE(harness.Reasons(starter).empty());
}

// An index whose connection its culler's end closed is connected again, on
// its own, once its starter lists it running: after the starter stopped
// (ending its indexes) and a new one relaunched it on the same port, and
// after the index alone ended and was started again while the starter's
// connection stayed.
TEST_F(WardenCullerClientTest, AnIndexThatEndedIsConnectedAgainOnceItRunsAgain)
{
    CenterHarness harness;
    SearchSource* starter = Add(harness, "admin", "admin-pw", true);
    SearchSource* docs = WaitForAdministeredIndex(harness, starter, 1);
    ASSERT_NE(docs, nullptr) << mHome.Log();
    const std::string indexPath = mHome.Root() / "Docs.wbindex";

    // The starter stops on SIGTERM and ends its culler.
    mWarden.Signal(SIGTERM);
    ASSERT_TRUE(mWarden.WaitForExit()) << mHome.Log();
    ASSERT_TRUE(harness.PumpUntil([&] {
        return starter->GetConnectionState() == kWBNotConnected && docs->GetConnectionState() == kWBNotConnected;
    }));
    EXPECT_EQ(docs->GetCollection(), nullptr);

    // A new starter on the same port launches it again; the client connects
    // to the starter only.
    const size_t logged = mHome.Log().size();
    mWarden.Start({"-port", std::to_string(mPort), "-autostart", "0", "-launch"});
    ASSERT_TRUE(harness.PumpUntil([&] {
        return mHome.Log().find("starter server port = " + std::to_string(mPort), logged) != std::string::npos;
    })) << mHome.Log();
    WBConnectSource(starter, true, false);
    ASSERT_EQ(WaitForAdministeredIndex(harness, starter, 1), docs) << "connected again: " << mHome.Log();
    EXPECT_EQ(docs->GetConnectionState(), kWBConnected);
    EXPECT_TRUE(docs->IsAdministrator());

    // The culler alone ends; the starter's connection stays.
    const int pid = IndexerPID(indexPath);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness.PumpUntil([&] {
        if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
            WBUpdateSourceStatus(starter);
            asked = std::chrono::steady_clock::now();
        }
        return docs->GetConnectionState() == kWBNotConnected && docs->GetRunningState() == kWBRunningStopped;
    })) << "listed stopped";
    EXPECT_EQ(starter->GetConnectionState(), kWBConnected);
    WBLaunchSource(docs, false, false);
    ASSERT_EQ(WaitForAdministeredIndex(harness, starter, 1), docs) << "connected again: " << mHome.Log();
    EXPECT_EQ(docs->GetConnectionState(), kWBConnected);
    EXPECT_NE(IndexerPID(indexPath), pid);
}

// A warden killed leaves its culler running for the next warden, which lists
// it with its port: a nameless login of this user, made with the next
// warden's key (another key than the one the culler was launched with),
// logs in to that culler too, and no login is asked for.
TEST_F(WardenCullerClientTest, ACullerOfAKilledWardenIsLoggedInToWithTheNextWardensKey)
{
    const std::string indexPath = mHome.Root() / "Docs.wbindex";
    int culler = 0;
    // Once its port is recorded, the culler outlives its warden.
    ASSERT_TRUE(WaitFor(
        [&] {
            culler = IndexerPID(indexPath);
            StarterSettings settings = mHome.Settings();
            const StarterSettings::Source* docs = settings.SearchSourceWithID(1);
            return culler > 0 && docs && docs->mPort != 0;
        },
        kWardenStartLimit))
        << mHome.Log();
    mWarden.Signal(SIGKILL);
    ASSERT_TRUE(mWarden.WaitForExit());

    mPort = mWarden.StartListening(mArguments);
    ASSERT_NE(mPort, 0) << mWarden.Errors();
    ASSERT_TRUE(mWarden.WaitForRecordedPort(mPort));
    CenterHarness harness;
    SearchSource* starter = Add(harness, "", "", true);
    SearchSource* docs = WaitForAdministeredIndex(harness, starter, 1);
    ASSERT_NE(docs, nullptr) << "reasons " << ::testing::PrintToString(harness.Reasons(starter)) << "\n"
                             << mHome.Log() << ReadText(indexPath + "/WimbrelIndexer.log");
    EXPECT_TRUE(docs->IsLoggedIn());
    EXPECT_TRUE(docs->IsAdministrator());
    EXPECT_TRUE(harness.Reasons(docs).empty()) << ::testing::PrintToString(harness.Reasons(docs));
    EXPECT_EQ(IndexerPID(indexPath), culler) << "the culler of the killed warden, not a new one";
}

// A client connected to an index through its warden, the warden killed and
// the next one started on the same port: the client is connected again,
// through the next warden, to the culler the killed one left, as the same
// index it had; no second culler is launched for it.
TEST_F(WardenCullerClientTest, AClientOfAKilledWardensIndexIsConnectedAgainToItsCullerThroughTheNextWarden)
{
    CenterHarness harness;
    SearchSource* starter = Add(harness, "admin", "admin-pw", true);
    SearchSource* docs = WaitForAdministeredIndex(harness, starter, 1);
    ASSERT_NE(docs, nullptr) << mHome.Log();
    const std::string indexPath = mHome.Root() / "Docs.wbindex";
    const int culler = IndexerPID(indexPath);
    ASSERT_GT(culler, 0);
    const int cullerPort = docs->GetPort();

    mWarden.Signal(SIGKILL);
    ASSERT_TRUE(mWarden.WaitForExit());
    ASSERT_TRUE(harness.PumpUntil([&] { return starter->GetConnectionState() == kWBNotConnected; }));

    const size_t logged = mHome.Log().size();
    mWarden.Start({"-port", std::to_string(mPort), "-autostart", "0", "-launch"});
    ASSERT_TRUE(mWarden.WaitForRecordedPort(mPort)) << mHome.Log().substr(logged);
    WBConnectSource(starter, true, false);
    ASSERT_EQ(WaitForAdministeredIndex(harness, starter, 1), docs)
        << "reasons " << ::testing::PrintToString(harness.Reasons(docs)) << "\n"
        << mHome.Log().substr(logged);
    EXPECT_TRUE(docs->IsLoggedIn());
    EXPECT_TRUE(docs->IsAdministrator());
    EXPECT_EQ(docs->GetPort(), cullerPort);
    EXPECT_EQ(IndexerPID(indexPath), culler) << "the culler of the killed warden, not a new one";
    EXPECT_EQ(mHome.Log().find("Launching indexer", logged), std::string::npos) << mHome.Log().substr(logged);
    EXPECT_EQ(docs->GetConnectionState(), kWBConnected);
}
