// The starter client against a real warden on 127.0.0.1: public
// information, the administrator's login with its server handle, the index
// sources it lists, a running index reached on the inherited login, and the
// reasons of refused logins, each reported once.

#include <gtest/gtest.h>

#include "client/tests/support/centertest.h"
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
        if (const int pid = IndexerPID(mHome.Root() / "Docs.wbindex"); pid > 0)
            kill(pid, SIGKILL);
    }
};

}  // namespace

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
                 {"", "", false, kWBReasonLoginRequired},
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
