#pragma once
// A stand-in of the Secret Service for the tests of the password store: it
// owns org.freedesktop.secrets on the session bus the test set up
// (DBUS_SESSION_BUS_ADDRESS) through a connection of its own, and answers
// from that connection's worker thread.
//
// - kSilent: every call sent to it stays unanswered, as a keyring whose
//   process hangs.
// - kRefusing: every call gets an error answer at once.
// - kCancelling: a locked keyring whose unlock prompt the user cancels. It
//   speaks just enough of the Secret Service for libsecret: sessions
//   ("plain" only), properties, SearchItems (one locked item), Unlock and
//   CreateItem (both with a prompt), ReadAlias; every prompt completes as
//   dismissed. Options: no item held (a login never kept before), and a
//   prompt the person looks at a while before cancelling it.

#include <gtest/gtest.h>

// Qt's "signals" keyword would break GLib's headers.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class StandInSecretService {
public:
    enum class Mode { kSilent, kRefusing, kCancelling };

    static constexpr char kCollection[] = "/org/freedesktop/secrets/collection/login";
    static constexpr char kItem[] = "/org/freedesktop/secrets/collection/login/1";
    static constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/p1";
    static constexpr char kSession[] = "/org/freedesktop/secrets/session/s1";

    struct Options {
        bool holdsItem = true;
        std::chrono::milliseconds promptShown{0};
    };

    explicit StandInSecretService(Mode mode) : StandInSecretService(mode, Options{}) {}
    StandInSecretService(Mode mode, Options options) : mMode(mode), mOptions(options)
    {
        GError* error = nullptr;
        mConnection = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!mConnection) {
            ADD_FAILURE() << "stand-in's bus connection: " << (error ? error->message : "");
            if (error)
                g_error_free(error);
            return;
        }
        g_dbus_connection_set_exit_on_close(mConnection, FALSE);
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

    // Method calls that reached the stand-in; prompts it dismissed.
    int Calls() const { return mCalls.load(); }
    int PromptsDismissed() const { return mDismissed.load(); }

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
        } else if (self->mMode == Mode::kCancelling) {
            self->Answer(message);
        }
        g_object_unref(message);
        return nullptr;  // never handled further: unanswered when silent
    }

    // The properties of the object at path.
    static GVariant* Properties(const std::string& path)
    {
        GVariantBuilder dict;
        g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
        if (path == "/org/freedesktop/secrets") {
            const char* collections[] = {kCollection, nullptr};
            g_variant_builder_add(&dict, "{sv}", "Collections", g_variant_new_objv(collections, -1));
        } else {
            g_variant_builder_add(&dict, "{sv}", "Locked", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&dict, "{sv}", "Label", g_variant_new_string("Login"));
            g_variant_builder_add(&dict, "{sv}", "Created", g_variant_new_uint64(0));
            g_variant_builder_add(&dict, "{sv}", "Modified", g_variant_new_uint64(0));
            if (path == kItem) {
                GVariantBuilder attributes;
                g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
                g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "org.wimbrel.GenericPassword");
                g_variant_builder_add(&dict, "{sv}", "Attributes", g_variant_builder_end(&attributes));
            } else {
                const char* items[] = {kItem, nullptr};
                g_variant_builder_add(&dict, "{sv}", "Items", g_variant_new_objv(items, -1));
            }
        }
        return g_variant_builder_end(&dict);
    }

    void Answer(GDBusMessage* call)
    {
        const std::string path = g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "";
        const std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
        GVariant* arguments = g_dbus_message_get_body(call);
        GVariant* body = nullptr;
        const char* errorName = nullptr;
        bool dismiss = false;
        if (member == "GetAll") {
            body = g_variant_new("(@a{sv})", Properties(path));
        } else if (member == "Get") {
            const gchar* name = nullptr;
            g_variant_get(arguments, "(&s&s)", nullptr, &name);
            GVariant* all = Properties(path);
            GVariant* value = g_variant_lookup_value(all, name, nullptr);
            g_variant_unref(all);
            if (value)
                body = g_variant_new("(v)", value);
            else
                errorName = "org.freedesktop.DBus.Error.InvalidArgs";
        } else if (member == "OpenSession") {
            const gchar* algorithm = nullptr;
            g_variant_get(arguments, "(&sv)", &algorithm, nullptr);
            if (g_strcmp0(algorithm, "plain") == 0)
                body = g_variant_new("(vo)", g_variant_new_string(""), kSession);
            else
                errorName = "org.freedesktop.DBus.Error.NotSupported";
        } else if (member == "SearchItems") {
            const char* locked[] = {kItem, nullptr};
            body = g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0),
                                 g_variant_new_objv(mOptions.holdsItem ? locked : nullptr, mOptions.holdsItem ? -1 : 0));
        } else if (member == "Unlock") {
            body = g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), kPrompt);
            mPromptGives = "ao";
        } else if (member == "CreateItem") {
            body = g_variant_new("(oo)", "/", kPrompt);
            mPromptGives = "o";
        } else if (member == "ReadAlias") {
            body = g_variant_new("(o)", kCollection);
        } else if (member == "Prompt") {
            body = g_variant_new("()");
            dismiss = true;
        } else if (member == "Dismiss" || member == "Close") {
            body = g_variant_new("()");
        } else {
            errorName = "org.freedesktop.DBus.Error.UnknownMethod";
        }
        GDBusMessage* reply = errorName ? g_dbus_message_new_method_error(call, errorName, "%s", member.c_str())
                                        : g_dbus_message_new_method_reply(call);
        if (body)
            g_dbus_message_set_body(reply, body);
        g_dbus_connection_send_message(mConnection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        if (dismiss) {
            // The user cancelled the prompt (after looking at it a while).
            // The result has the type of what the prompt was for, even
            // when dismissed.
            GVariant* result = mPromptGives == "o" ? g_variant_new_object_path("/") : g_variant_new_objv(nullptr, 0);
            GDBusMessage* completed = g_dbus_message_new_signal(kPrompt, "org.freedesktop.Secret.Prompt", "Completed");
            g_dbus_message_set_body(completed, g_variant_new("(bv)", TRUE, result));
            if (mOptions.promptShown.count() == 0) {
                g_dbus_connection_send_message(mConnection, completed, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                               nullptr);
                g_object_unref(completed);
            } else {
                g_object_ref(mConnection);
                std::thread([connection = mConnection, completed, wait = mOptions.promptShown] {
                    std::this_thread::sleep_for(wait);
                    g_dbus_connection_send_message(connection, completed, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                                   nullptr);
                    g_object_unref(completed);
                    g_object_unref(connection);
                }).detach();
            }
            ++mDismissed;
        }
    }

    Mode mMode;
    Options mOptions;
    // The type of the result of the prompt last handed out (answered on the
    // connection's one worker thread).
    std::string mPromptGives = "ao";
    GDBusConnection* mConnection = nullptr;
    guint mFilter = 0;
    std::atomic<int> mCalls{0};
    std::atomic<int> mDismissed{0};
};
