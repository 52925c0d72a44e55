// The password store seen from the client thread, against stand-ins of the
// Secret Service on a private session bus: one that never answers (a
// keyring prompt nobody answers) blocks nothing, neither the settings
// write nor the release of the search center; one that refuses is asked
// once per run, and the password is then simply not remembered. Nothing
// decryptable ever goes into the settings file: without a store, a password
// is not remembered.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include "app/tests/support/sessionbus.h"
#include "client/centersettings.h"
#include "client/passwordkeeper.h"
#include "client/searchcenter.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/standinsecretservice.h"
#include "foundation/net/sslconnection.h"
#include "foundation/settings/preferences.h"

#include "foundation/tests/support/process_test_support.h"

namespace {

class PasswordStoreTest : public ::testing::Test {
protected:
    std::string SettingsPath() const { return mHome.Root() / "Search.prefs"; }
    // A center reading its settings file, once the store's presence is known.
    std::unique_ptr<CenterHarness> ReadyCenter()
    {
        auto harness = std::make_unique<CenterHarness>();
        bool created = false;
        WBReadSearchCenterSettings(harness->Center(), SettingsPath().c_str(), &created);
        EXPECT_TRUE(harness->PumpUntil(
            [&] { return WBPasswordStoreState(harness->Center()) != kWBPasswordStoreAsking; }))
            << "the store's presence";
        return harness;
    }
    // Remembers a login of a user-added starter and writes the settings.
    static void RememberLogin(CenterHarness& harness, const char* host)
    {
        WBSourceRef source = WBAddSource(harness.Center(), host, 50000, true, false, false);
        WBSetSourceLogin(source, "ann", "secret pw", true);
        ASSERT_TRUE(WBWriteSearchCenterSettings(harness.Center()));
    }

    void TearDown() override
    {
        // The process's session-bus connection would end the process when
        // the test's bus goes away.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }

    ScratchHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
};

}  // namespace

TEST_F(PasswordStoreTest, AStoreThatNeverAnswersBlocksNeitherTheWriteNorTheRelease)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    StandInSecretService service(StandInSecretService::Mode::kSilent);
    auto harness = std::make_unique<CenterHarness>();
    bool created = false;
    WBReadSearchCenterSettings(harness->Center(), SettingsPath().c_str(), &created);
    // The store's first call is on its way and stays unanswered: the store
    // is not taken as present meanwhile.
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreAsking);
    EXPECT_TRUE(WaitFor([&] { return service.Calls() > 0; }, kClientWaitSeconds)) << "the store's call";
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreAsking);
    RememberLogin(*harness, "srv.example");
    // The write came back.
    const std::string text = ReadText(SettingsPath());
    EXPECT_NE(text.find("<username>ann</username>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<password>"), std::string::npos) << "nothing decryptable beside a store: " << text;
    // More writes return too.
    RememberLogin(*harness, "other.example");
    harness->Release();
    SUCCEED() << "released while the store had not answered";
}

// Past its time limit (shortened by the setting) a store that never
// answers, its presence asked first, is given up: the password it was to
// keep is not marked as kept, and it is not asked again in this run.
TEST_F(PasswordStoreTest, AStoreSilentPastItsTimeLimitIsGivenUpAndKeepsNothing)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    CPreferences library("com.velmor.Wimbrel");
    library.SetInteger(PasswordKeeper::kTimeLimitKey, 500);
    ASSERT_TRUE(library.Synchronize());
    StandInSecretService service(StandInSecretService::Mode::kSilent);
    auto harness = std::make_unique<CenterHarness>();
    bool created = false;
    WBReadSearchCenterSettings(harness->Center(), SettingsPath().c_str(), &created);
    EXPECT_EQ(static_cast<SearchCenter*>(harness->Center())->Passwords().TimeLimitMilliseconds(), 500);
    RememberLogin(*harness, "srv.example");
    EXPECT_NE(ReadText(SettingsPath()).find("<username>ann</username>"), std::string::npos);
    ASSERT_TRUE(harness->PumpUntil([&] { return WBPasswordStoreState(harness->Center()) == kWBPasswordStoreSilent; }))
        << "given up";
    EXPECT_TRUE(harness->PumpUntil(
        [&] { return ReadText(SettingsPath()).find("<username>ann</username>") == std::string::npos; }))
        << "not marked as kept: " << ReadText(SettingsPath());
    const int calls = service.Calls();
    RememberLogin(*harness, "other.example");
    harness->Pump();
    EXPECT_EQ(service.Calls(), calls) << "not asked again in this run";
    EXPECT_EQ(ReadText(SettingsPath()).find("<password>"), std::string::npos) << ReadText(SettingsPath());
    harness->Release();
}

TEST_F(PasswordStoreTest, ARefusingStoreIsAskedOncePerRunAndNothingIsRemembered)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    StandInSecretService service(StandInSecretService::Mode::kRefusing);
    auto harness = ReadyCenter();
    RememberLogin(*harness, "srv.example");
    ASSERT_TRUE(harness->PumpUntil([&] { return WBPasswordStoreState(harness->Center()) == kWBPasswordStoreRefused; }))
        << "the store's refusal";
    const int calls = service.Calls();
    EXPECT_GT(calls, 0);
    RememberLogin(*harness, "other.example");
    harness->Pump();
    ASSERT_TRUE(WBWriteSearchCenterSettings(harness->Center()));
    EXPECT_EQ(service.Calls(), calls) << "not asked again in this run";
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreRefused);
    const std::string text = ReadText(SettingsPath());
    EXPECT_EQ(text.find("<password>"), std::string::npos) << "not remembered in the file either: " << text;
}

// A locked store is told as locked, not as present or absent; a password
// it then does not keep (its unlock prompt cancelled) is told once.
TEST_F(PasswordStoreTest, ALockedStoreIsToldAsLockedAndAPasswordItDidNotKeepIsToldOnce)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    StandInSecretService service(StandInSecretService::Mode::kCancelling);
    auto harness = ReadyCenter();
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreLocked);
    EXPECT_EQ(WBTakePasswordKeepProblem(harness->Center()), 0) << "nothing to tell yet";
    RememberLogin(*harness, "srv.example");
    ASSERT_TRUE(harness->PumpUntil([&] { return WBPasswordStoreState(harness->Center()) == kWBPasswordStoreRefused; }))
        << "the cancelled prompt";
    int told = 0;
    EXPECT_TRUE(harness->PumpUntil([&] {
        told = WBTakePasswordKeepProblem(harness->Center());
        return told != 0;
    }));
    EXPECT_EQ(told, kWBStoredPasswordFailed);
    RememberLogin(*harness, "other.example");
    harness->Pump();
    EXPECT_EQ(WBTakePasswordKeepProblem(harness->Center()), 0) << "told once";
    EXPECT_GE(service.PromptsDismissed(), 1);
}

TEST_F(PasswordStoreTest, WithoutAStoreNoPasswordIsRemembered)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    {
        auto harness = ReadyCenter();
        EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreAbsent);
        RememberLogin(*harness, "srv.example");
        const std::string text = ReadText(SettingsPath());
        EXPECT_NE(text.find("<username>ann</username>"), std::string::npos) << text;
        EXPECT_EQ(text.find("<password>"), std::string::npos) << "nothing kept under a built-in key: " << text;
    }
    // An earlier version's file kept one enciphered under the built-in pass
    // phrase: it serves this run, and is gone from the file once written.
    std::string cipher;
    ASSERT_TRUE(CSSLConnection::SymetricEncrypt("secret pw", SettingsPassPhrase(), true, cipher));
    std::string text = ReadText(SettingsPath());
    const size_t user = text.find("<username>ann</username>");
    ASSERT_NE(user, std::string::npos) << text;
    text.insert(user, "<password>" + cipher + "</password>");
    WriteBytes(SettingsPath(), text);
    auto harness = ReadyCenter();
    ASSERT_EQ(harness->Center()->RememberedLogins().size(), 1u);
    EXPECT_EQ(harness->Center()->RememberedLogins()[0].password, "secret pw");
    ASSERT_TRUE(WBWriteSearchCenterSettings(harness->Center()));
    EXPECT_EQ(ReadText(SettingsPath()).find("<password>"), std::string::npos) << ReadText(SettingsPath());
}
