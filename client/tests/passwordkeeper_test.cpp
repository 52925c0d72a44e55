// The password store seen from the client thread, against stand-ins of the
// Secret Service on a private session bus: one that never answers (a
// keyring prompt nobody answers) blocks nothing, neither the settings
// write nor the release of the search center; one that refuses is asked
// once per run, and the password is then simply not remembered. Nothing
// decryptable goes into the settings file while a store answers.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>

#include "app/tests/support/sessionbus.h"
#include "client/centersettings.h"
#include "client/tests/support/centertest.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Owns org.freedesktop.secrets on the test's bus through a connection of
// its own. Silent: every method call sent to it is dropped unanswered.
// Refusing: every call gets an error answer at once.
class StandInSecretService {
public:
    enum class Mode { kSilent, kRefusing };

    explicit StandInSecretService(Mode mode) : mMode(mode)
    {
        GError* error = nullptr;
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        mConnection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!mConnection) {
            ADD_FAILURE() << "stand-in's bus connection: " << (error ? error->message : "");
            if (error)
                g_error_free(error);
            return;
        }
        mFilter = g_dbus_connection_add_filter(mConnection, &StandInSecretService::Filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            mConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << "stand-in's name: " << (error ? error->message : "");
            if (error)
                g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        EXPECT_EQ(result, 1u) << "the stand-in is the primary owner";
    }
    ~StandInSecretService()
    {
        if (!mConnection)
            return;
        g_dbus_connection_remove_filter(mConnection, mFilter);
        g_dbus_connection_close_sync(mConnection, nullptr, nullptr);
        g_object_unref(mConnection);
    }
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    // Method calls that reached the stand-in.
    int Calls() const { return mCalls.load(); }

private:
    static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        auto* self = static_cast<StandInSecretService*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0)
            return message;
        ++self->mCalls;
        if (self->mMode == Mode::kRefusing) {
            GDBusMessage* answer = g_dbus_message_new_method_error(message, "org.freedesktop.Secret.Error.IsLocked",
                                                                   "the stand-in refuses");
            g_dbus_connection_send_message(self->mConnection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                           nullptr);
            g_object_unref(answer);
        }
        g_object_unref(message);
        return nullptr;  // never handled further: unanswered unless refused above
    }

    Mode mMode;
    GDBusConnection* mConnection = nullptr;
    guint mFilter = 0;
    std::atomic<int> mCalls{0};
};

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
    auto harness = ReadyCenter();
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStorePresent);
    RememberLogin(*harness, "srv.example");
    // The write came back; the store's call is on its way and stays
    // unanswered.
    EXPECT_TRUE(WaitFor([&] { return service.Calls() > 0; }, kClientWaitSeconds)) << "the store's call";
    const std::string text = ReadText(SettingsPath());
    EXPECT_NE(text.find("<username>ann</username>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<password>"), std::string::npos) << "nothing decryptable beside a store: " << text;
    // More writes queue behind the unanswered call and return too.
    RememberLogin(*harness, "other.example");
    harness->Release();
    SUCCEED() << "released while the store had not answered";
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

TEST_F(PasswordStoreTest, WithoutAStoreTheChosenPasswordIsKeptWeaklyInTheFile)
{
    ASSERT_TRUE(mBus.Running()) << "the private session bus";
    auto harness = ReadyCenter();
    EXPECT_EQ(WBPasswordStoreState(harness->Center()), kWBPasswordStoreAbsent);
    RememberLogin(*harness, "srv.example");
    const std::string text = ReadText(SettingsPath());
    EXPECT_NE(text.find("<password>"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret pw"), std::string::npos) << "enciphered";
}
