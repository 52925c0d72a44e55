/*
 * Keeps one preference domain in memory as a property list dict and merges it with its file on
 * request. The constructor loads the file, the getters read the memory copy, and the setters and
 * Remove change that copy and note the key. Synchronize locks the folder, reads the file again,
 * applies the noted keys to it and writes the result. The noted keys are what separates a change
 * made here from a value that is merely older than the file's.
 */
#include "foundation/settings/preferences.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/settings/settingsfile.h"

namespace {

constexpr const char* kPreferencesExtension = ".plist";

PropertyListValue EmptyDict()
{
    PropertyListValue dict;
    dict.kind = PropertyListValue::kDict;
    return dict;
}

// Accepts a decimal number with blanks after it: "42" and a line break gives 42, "42x" fails. On
// failure value is left alone.
bool ParseInteger(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    // strtoll sets errno for a number out of range but does not reset it on success, so an old
    // error would look like a new one.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r'))
        ++end;
    if (errno != 0 || !end || *end != '\0')
        return false;
    value = parsed;
    return true;
}

}  // namespace

CPreferences::CPreferences(const std::string& domain) : mDomain(domain), mRoot(EmptyDict())
{
    std::string text;
    PropertyListValue parsed;
    if (ReadSettingsFile(File(), text) == SettingsFileRead::kRead && ParsePropertyList(text, parsed) &&
        parsed.kind == PropertyListValue::kDict)
        mRoot = std::move(parsed);
}

CFileSpec CPreferences::File() const
{
    return CFileSpec(CBasicFileSpec::kStdPreferences, mDomain + kPreferencesExtension, false);
}

// keys and items are parallel: the value of keys[i] is items[i]. The pointer points into mRoot, so
// a later Put or Remove can invalidate it.
const PropertyListValue* CPreferences::Find(const std::string& key) const
{
    for (size_t i = 0; i < mRoot.keys.size() && i < mRoot.items.size(); ++i)
        if (mRoot.keys[i] == key)
            return &mRoot.items[i];
    return nullptr;
}

void CPreferences::Put(const std::string& key, PropertyListValue value)
{
    // Noted even when the value stays the same, so it still wins over a different value in the
    // file.
    mChangedKeys.insert(key);
    for (size_t i = 0; i < mRoot.keys.size() && i < mRoot.items.size(); ++i) {
        if (mRoot.keys[i] == key) {
            mRoot.items[i] = std::move(value);
            return;
        }
    }
    mRoot.keys.push_back(key);
    mRoot.items.push_back(std::move(value));
}

bool CPreferences::GetString(const std::string& key, std::string& value) const
{
    const PropertyListValue* found = Find(key);
    if (!found || found->kind != PropertyListValue::kString)
        return false;
    value = found->text;
    return true;
}

bool CPreferences::GetBool(const std::string& key, bool& value) const
{
    const PropertyListValue* found = Find(key);
    if (!found)
        return false;
    long long number = 0;
    switch (found->kind) {
    case PropertyListValue::kBool:
        value = found->boolean;
        return true;
    case PropertyListValue::kInteger:
        if (!ParseInteger(found->text, number))
            return false;
        value = number != 0;
        return true;
    case PropertyListValue::kString:
        // Other strings, such as "NO", count as a found value of false, not as a failure.
        value = found->text == "YES" || found->text == "true" || found->text == "1";
        return true;
    default:
        return false;
    }
}

bool CPreferences::GetInteger(const std::string& key, long long& value) const
{
    const PropertyListValue* found = Find(key);
    return found && found->kind == PropertyListValue::kInteger && ParseInteger(found->text, value);
}

bool CPreferences::GetStringArray(const std::string& key, std::vector<std::string>& value) const
{
    const PropertyListValue* found = Find(key);
    if (!found || found->kind != PropertyListValue::kArray)
        return false;
    // Collected aside so that an array with one item of another type fails without changing value.
    std::vector<std::string> strings;
    for (const auto& item : found->items) {
        if (item.kind != PropertyListValue::kString)
            return false;
        strings.push_back(item.text);
    }
    value = std::move(strings);
    return true;
}

void CPreferences::SetString(const std::string& key, const std::string& value)
{
    PropertyListValue item;
    item.kind = PropertyListValue::kString;
    item.text = value;
    Put(key, std::move(item));
}

void CPreferences::SetBool(const std::string& key, bool value)
{
    PropertyListValue item;
    item.kind = PropertyListValue::kBool;
    item.boolean = value;
    Put(key, std::move(item));
}

void CPreferences::SetInteger(const std::string& key, long long value)
{
    PropertyListValue item;
    item.kind = PropertyListValue::kInteger;
    // Integers are held as text, which GetInteger parses again.
    item.text = std::to_string(value);
    Put(key, std::move(item));
}

void CPreferences::SetStringArray(const std::string& key, const std::vector<std::string>& value)
{
    PropertyListValue array;
    array.kind = PropertyListValue::kArray;
    for (const auto& text : value) {
        PropertyListValue item;
        item.kind = PropertyListValue::kString;
        item.text = text;
        array.items.push_back(std::move(item));
    }
    Put(key, std::move(array));
}

void CPreferences::Remove(const std::string& key)
{
    // Noted even when the key is not held here: another program may have added it to the file, and
    // the merge then removes it there.
    mChangedKeys.insert(key);
    for (size_t i = 0; i < mRoot.keys.size() && i < mRoot.items.size(); ++i) {
        if (mRoot.keys[i] == key) {
            mRoot.keys.erase(mRoot.keys.begin() + static_cast<long>(i));
            mRoot.items.erase(mRoot.items.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Rebases the changes onto the file. If A=1 was loaded and B=2 set here, and the file now has A=5
// and C=3, the result is A=5, B=2, C=3. On false, mRoot and the noted keys are untouched.
bool CPreferences::MergeChangesIntoFile()
{
    std::string text;
    const SettingsFileRead read = ReadSettingsFile(File(), text);
    // Nothing to merge with: mRoot stays as it is and is written whole.
    if (read == SettingsFileRead::kMissing)
        return true;
    PropertyListValue merged;
    if (read != SettingsFileRead::kRead || !ParsePropertyList(text, merged) ||
        merged.kind != PropertyListValue::kDict)
        return false;
    // From here mRoot is the file's dict and merged holds the values from before.
    std::swap(mRoot, merged);
    // Put and Remove insert into mChangedKeys, so the loop runs over a set taken out of it. They
    // note the same keys again, which keeps them for another try if the write fails.
    const std::set<std::string> changed = std::move(mChangedKeys);
    mChangedKeys.clear();
    for (const std::string& key : changed) {
        const PropertyListValue* ours = nullptr;
        for (size_t i = 0; i < merged.keys.size() && i < merged.items.size(); ++i)
            if (merged.keys[i] == key)
                ours = &merged.items[i];
        // A noted key without a value among the old ones was removed here.
        if (ours)
            Put(key, *ours);
        else
            Remove(key);
    }
    return true;
}

bool CPreferences::Synchronize()
{
    try {
        const CFileSpec file = File();
        CFileSpec folder;
        if (file.GetContainer(&folder) && !folder.Exist())
            CFolder(folder).Create();
        // The file as it is now: another program may have written it, or
        // kept a damaged one aside and written a new one, since it was read.
        const SettingsFolderLock lock(folder);
        // The lock is held from this read to the write, so programs taking the same lock cannot
        // write in between. A damaged file that cannot be put aside stops the write.
        if (!MergeChangesIntoFile() && !KeepDamagedSettingsFileAside(file))
            return false;
        WriteSettingsFile(file, FormatPropertyList(mRoot), kDefaultFileMode, &lock);
        // Reached only after the write returned; if it throws, the keys stay noted for the next
        // call.
        mChangedKeys.clear();
        return true;
    } catch (...) {
        return false;
    }
}
