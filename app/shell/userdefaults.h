#pragma once
// The application's user defaults: one preference domain (a property-list
// file in the settings folder) and values registered in code, which only
// fill the gaps the user's own values leave. Main thread only.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "foundation/settings/preferences.h"

class UserDefaults {
public:
    using Value = std::variant<bool, long long, std::string>;

    explicit UserDefaults(const std::string& domain);

    void Register(const std::map<std::string, Value>& values);
    bool GetBool(const std::string& key) const;
    long long GetInteger(const std::string& key) const;
    std::string GetString(const std::string& key) const;
    // Whether the user has a value of his own.
    bool HasUserValue(const std::string& key) const;

    void SetBool(const std::string& key, bool value) { mPreferences.SetBool(key, value); }
    void SetInteger(const std::string& key, long long value) { mPreferences.SetInteger(key, value); }
    void SetString(const std::string& key, const std::string& value) { mPreferences.SetString(key, value); }
    void Remove(const std::string& key) { mPreferences.Remove(key); }
    bool Synchronize() { return mPreferences.Synchronize(); }

    CPreferences& Preferences() { return mPreferences; }

private:
    CPreferences mPreferences;
    std::map<std::string, Value> mRegistered;
};
