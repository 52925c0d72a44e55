// The starter client against a real warden on 127.0.0.1: public
// information, the administrator's login with its server handle, and the
// reasons of refused logins, each reported once.

#include <gtest/gtest.h>

#include "client/tests/support/centertest.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

void WriteUsers(const WardenHome& home)
{
    StarterSettings settings;
    StarterSettings::User admin;
    admin.mUID = 1;
    admin.mName = "admin";
    admin.mPasswordHash = settings.HashPassword("admin-pw");
    admin.mAdmin = admin.mRemoteAdmin = true;
    StarterSettings::User reader;
    reader.mUID = 2;
    reader.mName = "reader";
    reader.mPasswordHash = settings.HashPassword("reader-pw");
    settings.mUsers = {admin, reader};
    settings.mLastUserUID = 2;
    settings.mName = "Test Starter";
    home.WriteSettings(settings);
}

class WardenClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteUsers(mHome);
        mPort = mWarden.StartListening({});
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
    unsigned short mPort = 0;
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
