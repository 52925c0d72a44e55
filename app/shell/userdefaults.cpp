/*
 * Looks a key up in the user's stored preferences first, then among the registered values, and
 * ends with false, 0 or an empty string. Registered values stay in memory and are not written to
 * the preferences, so each run has to register them before the reads that count on them.
 */
#include "app/shell/userdefaults.h"

UserDefaults::UserDefaults(const std::string& domain) : mPreferences(domain) {}

void UserDefaults::Register(const std::map<std::string, Value>& values)
{
    for (const auto& [key, value] : values)
        mRegistered[key] = value;
}

bool UserDefaults::HasUserValue(const std::string& key) const
{
    bool b;
    long long i;
    std::string s;
    // Only the success of a typed read matters; the values read are dropped, and registered values
    // are not consulted.
    return mPreferences.GetBool(key, b) || mPreferences.GetInteger(key, i) || mPreferences.GetString(key, s);
}

bool UserDefaults::GetBool(const std::string& key) const
{
    bool value = false;
    if (mPreferences.GetBool(key, value))
        return value;
    const auto registered = mRegistered.find(key);
    if (registered == mRegistered.end())
        return false;
    if (const bool* b = std::get_if<bool>(&registered->second))
        return *b;
    if (const long long* i = std::get_if<long long>(&registered->second))
        return *i != 0;
    return false;
}

long long UserDefaults::GetInteger(const std::string& key) const
{
    long long value = 0;
    if (mPreferences.GetInteger(key, value))
        return value;
    // Tried before the registered values so that the user's choice wins: a stored false gives 0
    // even where 5 is registered.
    bool b = false;
    if (mPreferences.GetBool(key, b))
        return b ? 1 : 0;
    const auto registered = mRegistered.find(key);
    if (registered == mRegistered.end())
        return 0;
    if (const long long* i = std::get_if<long long>(&registered->second))
        return *i;
    if (const bool* flag = std::get_if<bool>(&registered->second))
        return *flag ? 1 : 0;
    return 0;
}

std::string UserDefaults::GetString(const std::string& key) const
{
    std::string value;
    if (mPreferences.GetString(key, value))
        return value;
    const auto registered = mRegistered.find(key);
    // No conversion here: a registered bool or integer reads as an empty string.
    if (registered != mRegistered.end())
        if (const std::string* s = std::get_if<std::string>(&registered->second))
            return *s;
    return std::string();
}
