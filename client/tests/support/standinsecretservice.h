#pragma once
// A stand-in of the Secret Service for the tests of the password store:
// it owns org.freedesktop.secrets on the session bus the test set up
// (DBUS_SESSION_BUS_ADDRESS), through a connection of its own.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>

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
