#pragma once
// CPreferences: one preference domain (an application identifier such as
// "com.velmor.Wimbrel"), kept as the XML property list "<domain>.plist" in
// the user's settings folder (the preferences container, $XDG_CONFIG_HOME).
// The top value is a dict; keys of any type survive a rewrite.
//
// The domain is read when the object is made. A file that exists but is not a
// property list reads as empty. Other programs of the user may write the
// domain meanwhile: Synchronize reads it again under the lock of the settings
// folder and writes back what it holds with only the keys set or removed here
// changed; a file that is then not a property list is kept aside
// (".damaged") before the write. One thread at a time.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/propertylist.h"

class CFileSpec;

class CPreferences {
public:
    explicit CPreferences(const std::string& domain);

    const std::string& Domain() const { return mDomain; }
    // The domain's file (its name made valid).
    CFileSpec File() const;

    // False when the key is missing or of another type.
    bool GetString(const std::string& key, std::string& value) const;
    // <true/> and <false/>; also non-zero integers and the strings "YES",
    // "true" and "1" as true.
    bool GetBool(const std::string& key, bool& value) const;
    bool GetInteger(const std::string& key, long long& value) const;
    bool GetStringArray(const std::string& key, std::vector<std::string>& value) const;

    void SetString(const std::string& key, const std::string& value);
    void SetBool(const std::string& key, bool value);
    void SetInteger(const std::string& key, long long value);
    void SetStringArray(const std::string& key, const std::vector<std::string>& value);
    void Remove(const std::string& key);
    // Any value (dicts, arrays); null when the key is missing.
    const PropertyListValue* GetValue(const std::string& key) const { return Find(key); }
    void SetValue(const std::string& key, PropertyListValue value) { Put(key, std::move(value)); }

    // Writes the keys set or removed here into the domain as the file now
    // holds it (and takes the file's other keys); false when it could not be
    // written.
    bool Synchronize();

private:
    const PropertyListValue* Find(const std::string& key) const;
    void Put(const std::string& key, PropertyListValue value);

    std::string mDomain;
    // Takes the domain as the file holds it now, with the keys changed here
    // put in; false when the file is there but could not be read as one.
    bool MergeChangesIntoFile();

    PropertyListValue mRoot;  // a dict
    std::set<std::string> mChangedKeys;  // set or removed since the last write
};
