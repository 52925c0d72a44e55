// The password store through libsecret: the Secret Service on the session
// bus. Generic passwords use a schema of their own (service, account);
// internet passwords the common network schema (server, user, port,
// protocol). Storing an item with the same attributes replaces it.

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

#include "foundation/platform/pwddbservices.h"

namespace {

// The schema is a function-local static, so its address stays valid for the whole run and each
// call hands out the same one.
const SecretSchema* GenericSchema()
{
    // With SECRET_SCHEMA_NONE libsecret also matches items on the schema name, so changing this
    // string, or the attribute names, would make passwords that are already stored impossible to
    // find. The entry with a null name ends the attribute list; what follows it fills the reserved
    // members.
    static const SecretSchema schema = {"org.wimbrel.GenericPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Attributes of an internet password; kAnyProtocol leaves the protocol out,
// so a lookup matches any.
GHashTable* NetworkAttributes(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                              const std::string& account, unsigned short port)
{
    // Keys are string literals and are not freed; values are heap copies that the table releases
    // through g_free. A value put in without g_strdup would therefore be freed wrongly. The caller
    // owns the table and drops it with g_hash_table_unref after its synchronous call.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attributes, const_cast<char*>("server"), g_strdup(server.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), g_strdup(account.c_str()));
    // Attributes travel as text, so the port is written in decimal: 993 becomes "993". It is
    // always present, which means port 0 is no wildcard and matches only items stored with "0".
    // The same server and user on ports 143 and 993 are two separate items.
    g_hash_table_insert(attributes, const_cast<char*>("port"), g_strdup_printf("%u", static_cast<unsigned>(port)));
    // A search finds items that carry at least the attributes given. An item stored with a
    // protocol is thus found by a lookup without one, but an item stored without a protocol is not
    // found by a lookup that names one.
    if (const char* name = CBasicPwdDBServices::ProtocolName(protocol))
        g_hash_table_insert(attributes, const_cast<char*>("protocol"), g_strdup(name));
    return attributes;
}

// Turns the result of a libsecret lookup into a bool and takes ownership of both pointers, so
// callers must not touch them afterwards. A missing item (null with no error) and a failed call
// both give false; *password is written only when true is returned.
bool TakePassword(gchar* found, GError* error, std::string* password)
{
    if (error)
        g_error_free(error);
    if (!found)
        return false;
    *password = found;
    // This releaser, unlike g_free, wipes the text before giving the memory back, so it has to
    // come after the copy.
    secret_password_free(found);
    return true;
}

// Reduces the outcome of a libsecret call to a bool and frees the error, which the caller must not
// use again. An error wins over the returned flag.
bool Succeeded(gboolean ok, GError* error)
{
    if (error) {
        g_error_free(error);
        return false;
    }
    return ok != FALSE;
}

// Holds no data of its own: each method fetches what it needs from libsecret or the session bus
// and releases it before returning. The calls are synchronous and block the calling thread,
// possibly while the user answers an unlock prompt.
class CPwdDBServicesImp : public CBasicPwdDBServicesImp {
public:
    bool GetPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                     const std::string& account, unsigned short port, std::string* password) override
    {
        GHashTable* attributes = NetworkAttributes(protocol, server, account, port);
        GError* error = nullptr;
        gchar* found = secret_password_lookupv_sync(SECRET_SCHEMA_COMPAT_NETWORK, attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        return TakePassword(found, error, password);
    }

    bool AddPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                     const std::string& account, unsigned short port, const std::string& password) override
    {
        GHashTable* attributes = NetworkAttributes(protocol, server, account, port);
        // The label is only what a password manager displays; lookups go by the attributes, so two
        // items may share a label.
        const std::string label = "Wimbrel: " + server;
        GError* error = nullptr;
        const gboolean ok = secret_password_storev_sync(SECRET_SCHEMA_COMPAT_NETWORK, attributes,
                                                        SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                                        nullptr, &error);
        g_hash_table_unref(attributes);
        return Succeeded(ok, error);
    }

    bool GetPassword(const std::string& service, const std::string& account, std::string* password) override
    {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(GenericSchema(), nullptr, &error, "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
        return TakePassword(found, error, password);
    }

    CBasicPwdDBServices::LookupEnum FindPassword(const std::string& service, const std::string& account,
                                                 std::string* password) override
    {
        // The item is searched without unlocking, so that a locked store and
        // a cancelled unlock prompt are told apart from a missing item.
        GError* error = nullptr;
        // A session is opened along with the service because the secret is transferred through it
        // later on.
        SecretService* store = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!store) {
            if (error)
                g_error_free(error);
            return CBasicPwdDBServices::kFailed;
        }
        // This table borrows its values from the parameters and has no free functions, unlike the
        // one from NetworkAttributes. That works because the strings outlive the synchronous
        // search.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        // Without further flags the search returns at most one match, leaves it locked if it is
        // locked, and does not load its secret. Unlocking and loading are therefore separate steps
        // below.
        GList* items = secret_service_search_sync(store, GenericSchema(), attributes, SECRET_SEARCH_NONE, nullptr,
                                                  &error);
        g_hash_table_unref(attributes);
        CBasicPwdDBServices::LookupEnum result = CBasicPwdDBServices::kNotFound;
        if (error) {
            result = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? CBasicPwdDBServices::kLocked
                                                                                  : CBasicPwdDBServices::kFailed;
            g_error_free(error);
            error = nullptr;
        } else if (items) {
            auto* item = static_cast<SecretItem*>(items->data);
            if (secret_item_get_locked(item)) {
                // The list only borrows the item: g_list_free drops the list cell, while the
                // reference stays with items until the end.
                GList* locked = g_list_append(nullptr, item);
                const gint unlocked = secret_service_unlock_sync(store, locked, nullptr, nullptr, &error);
                g_list_free(locked);
                if (error) {
                    result = CBasicPwdDBServices::kLocked;
                    g_error_free(error);
                    error = nullptr;
                } else if (unlocked == 0) {
                    // No error but zero objects unlocked means the prompt was dismissed. With one
                    // item asked for, a count of 1 leaves result alone and the secret is read
                    // next.
                    result = CBasicPwdDBServices::kCancelled;
                }
            }
            // Here kNotFound means that nothing has gone wrong so far: the item exists and is
            // unlocked. kLocked or kCancelled from the step above skips the read.
            if (result == CBasicPwdDBServices::kNotFound) {
                if (secret_item_load_secret_sync(item, nullptr, &error)) {
                    SecretValue* value = secret_item_get_secret(item);
                    // The text belongs to value and is null when the secret is not plain text,
                    // which counts as kFailed. It must be copied before value is released.
                    const gchar* text = value ? secret_value_get_text(value) : nullptr;
                    if (text) {
                        *password = text;
                        result = CBasicPwdDBServices::kFound;
                    } else {
                        result = CBasicPwdDBServices::kFailed;
                    }
                    if (value)
                        secret_value_unref(value);
                } else {
                    result = CBasicPwdDBServices::kFailed;
                }
                if (error) {
                    g_error_free(error);
                    error = nullptr;
                }
            }
        }
        // Drops the list together with the item references; a null list is fine here.
        g_list_free_full(items, g_object_unref);
        g_object_unref(store);
        return result;
    }

    bool AddPassword(const std::string& service, const std::string& account, const std::string& password) override
    {
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_sync(GenericSchema(), SECRET_COLLECTION_DEFAULT, service.c_str(), password.c_str(),
                                       nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        return Succeeded(ok, error);
    }

    bool RemovePassword(const std::string& service, const std::string& account) override
    {
        GError* error = nullptr;
        // The call reports whether something was removed, so the result is false without an error
        // when no item matches. Callers cannot tell that from a failure.
        const gboolean ok = secret_password_clear_sync(GenericSchema(), nullptr, &error, "service", service.c_str(),
                                                       "account", account.c_str(), nullptr);
        return Succeeded(ok, error);
    }

    void UnlockSelf() override { ChangeLock(false); }
    void LockSelf() override { ChangeLock(true); }

    // False also covers an unreachable service and a missing default collection, not just a locked
    // one.
    bool IsUnlockedSelf() override
    {
        SecretCollection* collection = DefaultCollection();
        if (!collection)
            return false;
        const bool unlocked = !secret_collection_get_locked(collection);
        g_object_unref(collection);
        return unlocked;
    }

    void AllowUserInteractionSelf(bool) override {}

    // Checks only that a Secret Service is running or can be started, not that its collection is
    // unlocked. *reason is written only when the answer is false.
    bool HasPwdDB(std::string* reason) override
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            *reason = std::string("no password store: no session bus (") + (error ? error->message : "") + ")";
            if (error)
                g_error_free(error);
            return false;
        }
        // A running service is enough; the list of startable ones is fetched only if nobody owns
        // the name. Each query waits at most 5000 ms, so the two together can block for about 10
        // seconds.
        bool found = NameKnown(bus, "NameHasOwner") || Activatable(bus);
        g_object_unref(bus);
        if (!found)
            *reason = "no password store: no Secret Service (org.freedesktop.secrets) on the session bus";
        return found;
    }

private:
    // The method named must take one string and return one boolean, as the reply type "(b)"
    // demands. A failed or timed-out call counts as false.
    static bool NameKnown(GDBusConnection* bus, const char* method)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method,
                                                      g_variant_new("(s)", "org.freedesktop.secrets"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        if (!reply) {
            if (error)
                g_error_free(error);
            return false;
        }
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        return has != FALSE;
    }

    // Covers a service that is not running yet but that the bus would start on first use.
    static bool Activatable(GDBusConnection* bus)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        if (!reply) {
            if (error)
                g_error_free(error);
            return false;
        }
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        bool found = false;
        const gchar* name = nullptr;
        // "&s" yields pointers into the reply instead of copies, so the reply may be released only
        // after the loop.
        while (g_variant_iter_next(names, "&s", &name))
            if (std::strcmp(name, "org.freedesktop.secrets") == 0)
                found = true;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return found;
    }

    // Returns a reference that the caller must release, or null when the service fails or no
    // collection has the default alias. The latter comes without an error.
    static SecretCollection* DefaultCollection()
    {
        GError* error = nullptr;
        // No session is requested, as only the lock state is handled through this collection and
        // no secret is transferred.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) {
            if (error)
                g_error_free(error);
            return nullptr;
        }
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                             &error);
        if (error)
            g_error_free(error);
        g_object_unref(service);
        return collection;
    }

    // Does nothing without a default collection, and errors or a dismissed prompt are dropped.
    // IsUnlockedSelf tells afterwards which state was reached.
    static void ChangeLock(bool lock)
    {
        SecretCollection* collection = DefaultCollection();
        if (!collection)
            return;
        GList* objects = g_list_append(nullptr, collection);
        GError* error = nullptr;
        if (lock)
            secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
        else
            secret_service_unlock_sync(nullptr, objects, nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        // Frees the list cell only; the collection reference is released separately.
        g_list_free(objects);
        g_object_unref(collection);
    }
};

} // namespace

// Gives the caller a new instance to own. Instances share no state in this code, and all of them
// reach the same store.
std::unique_ptr<CBasicPwdDBServicesImp> NewPwdDBServicesImp()
{
    return std::make_unique<CPwdDBServicesImp>();
}
