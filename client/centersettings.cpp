#include "client/centersettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "client/bookmarks.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/settingsfile.h"

namespace {

constexpr char kRoot[] = "Preferences";
constexpr unsigned int kSettingsFileMode = 0600;

struct HistorySwitch {
    const char* name;
    bool WBHistorySettings::*field;
};
constexpr HistorySwitch kHistorySwitches[] = {
    {"historySearches", &WBHistorySettings::keepSearches},
    {"historyFoundDocumentsPreviewed", &WBHistorySettings::keepPreviewed},
    {"historyFoundDocumentsViewed", &WBHistorySettings::keepViewed},
    {"historyFoundDocumentsOpened", &WBHistorySettings::keepOpened},
    {"historyDocumentsViewed", &WBHistorySettings::keepDocumentsViewed},
};
constexpr const char* kListNames[] = {"history", "templates", "bookmarks"};

// The first child element of parent named name, or null. A bookmark's own
// fields are its children only: a field it leaves out is not looked for in
// the bookmarks nested inside it (which would also cost a walk of them all).
mxml_node_t* Child(mxml_node_t* parent, const char* name)
{
    for (mxml_node_t* child = parent ? mxmlGetFirstChild(parent) : nullptr; child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT && std::strcmp(mxmlGetElement(child), name) == 0)
            return child;
    return nullptr;
}

// The children of parent named name, in order.
std::vector<mxml_node_t*> Children(mxml_node_t* parent, const char* name)
{
    std::vector<mxml_node_t*> children;
    if (!parent)
        return children;
    for (mxml_node_t* child = Child(parent, name); child; child = XMLHelper::GetNextSiblingElement(child, name))
        children.push_back(child);
    return children;
}

void Report(const std::string& path, const char* what)
{
    std::fprintf(stderr, "Wimbrel search settings \"%s\": %s\n", path.c_str(), what);
}

void ReadTree(SearchCenter* center, mxml_node_t* root)
{
    CenterSettings& settings = center->Settings();
    WBBookmarkLists& lists = center->BookmarkLists();
    for (int kind = kBookmarkHistory; kind <= kBookmarkBookmarks; ++kind) {
        mxml_node_t* list = XMLHelper::GetElement(root, kListNames[kind]);
        if (!list)
            continue;
        std::vector<WBBookmark*>& bookmarks = lists.List(kind);
        WBBookmark::DeleteBookmarks(bookmarks);
        for (mxml_node_t* item : Children(list, "item"))
            bookmarks.push_back(ReadBookmarkItem(item));
    }
    WBHistorySettings& history = lists.Settings();
    // Not a number keeps the current value, as a missing element does; a
    // number below 1 is the default: read as it stands it would delete every
    // earlier day of history.
    int days = history.days;
    if (XMLHelper::GetCheckedInt(root, "historyDays", days))
        history.days = days < 1 ? kDefaultHistoryDays : days;
    for (const HistorySwitch& entry : kHistorySwitches)
        XMLHelper::GetBool(root, entry.name, history.*entry.field);
    std::string key;
    if (XMLHelper::GetString(root, "localLoginKey", key, true))
        center->SetLocalLoginKey(key);

    std::vector<LoginInfo>& logins = center->RememberedLogins();
    logins.clear();
    const std::string phrase = SettingsPassPhrase();
    for (mxml_node_t* source : Children(XMLHelper::GetElement(root, "loginInfo"), "source")) {
        LoginInfo info;
        XMLHelper::GetConditionalString(source, "identifier", info.identifier, true);
        XMLHelper::GetConditionalString(source, "username", info.userName, true);
        std::string cipher;
        if (!XMLHelper::GetString(source, "password", cipher))
            info.inPasswordStore = true;  // the password lives in the store, if anywhere
        else if (!cipher.empty() && !CSSLConnection::SymetricEncrypt(cipher, phrase, false, info.password))
            info.password.clear();
        // A weakly kept password moves to the password store where one answers.
        info.storeInPasswordStore = !info.inPasswordStore && !info.password.empty();
        XMLHelper::GetConditionalBool(source, "encrypted", info.encrypted);
        XMLHelper::GetConditionalBool(source, "trusted", info.trusted);
        // Asked ahead, off this thread: the answer is there by the login.
        if (info.inPasswordStore)
            center->Passwords().Lookup(kPasswordServicePrefix + info.identifier, info.userName);
        logins.push_back(info);
    }

    center->SetLoadingSettings(true);
    try {
        for (mxml_node_t* element : Children(XMLHelper::GetElement(root, "remoteSources"), "source")) {
            std::string host, name;
            int port = 0, id = 0;
            XMLHelper::GetConditionalString(element, "host", host, true);
            XMLHelper::GetConditionalInt(element, "port", port);
            XMLHelper::GetConditionalString(element, "name", name, true);
            XMLHelper::GetConditionalInt(element, "ID", id);
            auto* source = static_cast<SearchSource*>(
                WBAddSource(center, host.c_str(), static_cast<uint16_t>(port), true, false, false));
            if (!source)
                continue;
            if (source->GetSourceID() == 0)
                source->SetSourceID(id);
            source->SetLoginChanged(false);
            if (!name.empty())
                source->SetName(name);
        }
    } catch (...) {
        center->SetLoadingSettings(false);
        throw;
    }
    center->SetLoadingSettings(false);

    std::vector<int>& inactive = center->InactiveSources();
    inactive.clear();
    for (mxml_node_t* element : Children(XMLHelper::GetElement(root, "inactiveSources"), "id")) {
        int id = 0;
        if (XMLHelper::GetInt(element, nullptr, id))
            inactive.push_back(id);
    }
    if (mxml_node_t* order = XMLHelper::GetElement(root, "rootCategoriesOrder")) {
        settings.rootCategoriesOrder.clear();
        for (mxml_node_t* element : Children(order, "category")) {
            std::string key;
            XMLHelper::GetString(element, nullptr, key, true);
            settings.rootCategoriesOrder.push_back(key);
        }
    }
}


// ---- Putting this client's changes into the file as it is now ----

// Lists below this depth (bookmarks in folders) are merged entry by entry;
// deeper ones are taken whole.
constexpr int kMaxMergeDepth = 16;
// The lists of the file and the name of their entries.
struct ListSection {
    const char* name;
    const char* entry;
};
constexpr ListSection kListSections[] = {
    {"history", "item"},     {"templates", "item"},     {"bookmarks", "item"},
    {"remoteSources", "source"}, {"loginInfo", "source"}, {"inactiveSources", "id"},
};
constexpr char kSubBookmarks[] = "subBookmarks";

std::string NodeText(mxml_node_t* node)
{
    char* saved = node ? mxmlSaveAllocString(node, MXML_NO_CALLBACK) : nullptr;
    std::string text = saved ? saved : "";
    std::free(saved);
    return text;
}

std::string ChildText(mxml_node_t* parent, const char* name)
{
    std::string text;
    XMLHelper::GetString(Child(parent, name), nullptr, text);
    return text;
}

// An item's own fields, without its sub-bookmarks and whether it is shown
// expanded.
std::string OwnFieldsText(mxml_node_t* item)
{
    std::string text;
    for (mxml_node_t* child = item ? mxmlGetFirstChild(item) : nullptr; child; child = mxmlGetNextSibling(child)) {
        const char* name = mxmlGetType(child) == MXML_ELEMENT ? mxmlGetElement(child) : nullptr;
        if (name && std::strcmp(name, kSubBookmarks) != 0 && std::strcmp(name, "expanded") != 0)
            text += NodeText(child);
    }
    return text;
}

// What an entry is known by in its list: a day folder by its day, another
// item by its own fields, a server by its address, a login by its source.
std::string EntryKey(mxml_node_t* entry, const char* entryName, const char* listName)
{
    if (std::strcmp(entryName, "item") == 0) {
        int kind = 0;
        XMLHelper::GetConditionalInt(Child(entry, "kind"), nullptr, kind);
        if (kind == kBookmarkDayFolder) {
            XMLHelper::DateTime created = 0;
            XMLHelper::GetConditionalDateTime(Child(entry, "dateCreated"), nullptr, created);
            return "day " + std::to_string(WBLocalMidnight(created, 0));
        }
        return OwnFieldsText(entry);
    }
    if (std::strcmp(listName, "remoteSources") == 0)
        return ChildText(entry, "host") + "\n" + ChildText(entry, "port");
    if (std::strcmp(listName, "loginInfo") == 0)
        return ChildText(entry, "identifier");
    return NodeText(entry);
}

// An entry's lists in the four forms of the file: as this client last
// formatted it (base), as it last read or wrote the file (read), as it would
// write it now (ours), as the file holds it now (theirs).
struct Versions {
    mxml_node_t* base;
    mxml_node_t* read;
    mxml_node_t* ours;
    mxml_node_t* theirs;
};

mxml_node_t* MergeEntry(const Versions& entry, bool oursChanged, bool theirsChanged, const char* entryName,
                        int depth);

// The keys of a list's entries, each numbered by the entries before it
// with that key: entries alike (a bookmark copied beside itself) pair off
// in order.
std::vector<std::string> NumberedKeys(const std::vector<mxml_node_t*>& entries, const char* listName,
                                      const char* entryName)
{
    std::map<std::string, int> seen;
    std::vector<std::string> keys;
    for (mxml_node_t* entry : entries) {
        const std::string key = EntryKey(entry, entryName, listName);
        keys.push_back(key + '\x01' + std::to_string(seen[key]++));
    }
    return keys;
}

// What is known of the entries of one list by their keys.
struct KeyedEntries {
    std::vector<mxml_node_t*> entries;
    std::vector<std::string> keys, texts;
    std::map<std::string, size_t> at;

    KeyedEntries(mxml_node_t* list, const char* listName, const char* entryName)
        : entries(Children(list, entryName)), keys(NumberedKeys(entries, listName, entryName))
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            texts.push_back(NodeText(entries[i]));
            at.emplace(keys[i], i);
        }
    }
    mxml_node_t* Find(const std::string& key, std::string* text = nullptr) const
    {
        const auto found = at.find(key);
        if (found == at.end())
            return nullptr;
        if (text)
            *text = texts[found->second];
        return entries[found->second];
    }
};

// Puts into target (the list of ours or of theirs) the entries of theirs
// with what ours added, removed or changed since base; an entry of theirs
// that read held in that form (or that this client dropped) takes ours'
// form. Each entry of ours or theirs not used is deleted. Any list may be
// null (empty).
void MergeList(const Versions& lists, mxml_node_t* target, const char* listName, const char* entryName, int depth)
{
    const KeyedEntries base(lists.base, listName, entryName);
    const KeyedEntries read(lists.read, listName, entryName);
    const KeyedEntries ours(lists.ours, listName, entryName);
    const std::vector<mxml_node_t*> theirs = Children(lists.theirs, entryName);
    auto changed = [&](size_t our) {
        std::string text;
        return !base.Find(ours.keys[our], &text) || text != ours.texts[our];
    };

    const std::vector<std::string> theirKeys = NumberedKeys(theirs, listName, entryName);
    std::vector<mxml_node_t*> merged;
    std::vector<long> placed(ours.entries.size(), -1);
    for (size_t k = 0; k < theirs.size(); ++k) {
        mxml_node_t* entry = theirs[k];
        const std::string& key = theirKeys[k];
        const auto our = ours.at.find(key);
        if (our == ours.at.end()) {
            // Read, and dropped here since: left out.
            if (!read.Find(key))
                merged.push_back(entry);
            continue;
        }
        const size_t i = our->second;
        std::string readText;
        mxml_node_t* readEntry = read.Find(key, &readText);
        placed[i] = static_cast<long>(merged.size());
        merged.push_back(MergeEntry({base.Find(key), readEntry, ours.entries[i], entry}, changed(i),
                                    !readEntry || readText != NodeText(entry), entryName, depth));
    }
    // Entries of ours the file does not hold: added here (after the entry
    // before them here), or removed by another client and kept only when
    // changed here since.
    for (size_t i = 0; i < ours.entries.size(); ++i) {
        if (placed[i] >= 0 || (read.Find(ours.keys[i]) && !changed(i)))
            continue;
        long at = 0;
        for (size_t before = i; before-- > 0;)
            if (placed[before] >= 0) {
                at = placed[before] + 1;
                break;
            }
        merged.insert(merged.begin() + at, ours.entries[i]);
        for (long& place : placed)
            if (place >= at)
                ++place;
        placed[i] = at;
    }

    const std::set<mxml_node_t*> kept(merged.begin(), merged.end());
    for (const std::vector<mxml_node_t*>* entries : {&ours.entries, &theirs})
        for (mxml_node_t* entry : *entries) {
            mxmlRemove(entry);
            if (!kept.count(entry))
                mxmlDelete(entry);
        }
    for (mxml_node_t* entry : merged)
        mxmlAdd(target, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, entry);
}

// The entry that stands for an entry of ours and theirs with one key: ours
// when changed here, else theirs when changed by another client, else ours;
// an item's sub-bookmarks merged entry by entry.
mxml_node_t* MergeEntry(const Versions& entry, bool oursChanged, bool theirsChanged, const char* entryName,
                        int depth)
{
    if (!oursChanged)
        return theirsChanged ? entry.theirs : entry.ours;
    if (std::strcmp(entryName, "item") != 0 || depth >= kMaxMergeDepth)
        return entry.ours;
    const bool ownFieldsOurs = !entry.base || OwnFieldsText(entry.base) != OwnFieldsText(entry.ours) ||
                               (entry.read && OwnFieldsText(entry.read) == OwnFieldsText(entry.theirs));
    mxml_node_t* chosen = ownFieldsOurs ? entry.ours : entry.theirs;
    mxml_node_t* target = XMLHelper::GetOrAddElement(chosen, kSubBookmarks);
    MergeList({Child(entry.base, kSubBookmarks), Child(entry.read, kSubBookmarks), Child(entry.ours, kSubBookmarks),
               Child(entry.theirs, kSubBookmarks)},
              target, kSubBookmarks, entryName, depth + 1);
    return chosen;
}

bool IsListSection(const char* name)
{
    for (const ListSection& section : kListSections)
        if (std::strcmp(section.name, name) == 0)
            return true;
    return false;
}

mxml_node_t* ParseSettings(const std::string& text)
{
    mxml_node_t* root = text.empty() ? nullptr : LoadSettingsTree(text, kRoot);
    if (root && XMLHelper::NestsDeeperThan(root, kMaxXMLReadDepth)) {
        mxmlDelete(root);
        return nullptr;
    }
    if (root)
        XMLHelper::CleanupWhiteSpace(root);
    return root;
}

// Into text: theirs (the file's text now) with this client's changes put
// in: what ours changed since base (the text this client formatted when it
// last read or wrote the file, which then held read). False when theirs is
// not a settings file (text is ours then).
bool MergedText(const std::string& base, const std::string& read, const std::string& ours,
                const std::string& theirs, std::string& text)
{
    text = ours;
    mxml_node_t* theirRoot = ParseSettings(theirs);
    if (!theirRoot)
        return false;
    mxml_node_t* ourRoot = ParseSettings(ours);
    if (!ourRoot) {
        mxmlDelete(theirRoot);
        return true;
    }
    mxml_node_t* baseRoot = ParseSettings(base);
    // After a write the two are one text (only read from, never changed).
    mxml_node_t* readRoot = read == base ? baseRoot : ParseSettings(read);
    for (const ListSection& section : kListSections) {
        mxml_node_t* target = XMLHelper::GetOrAddElement(ourRoot, section.name);
        MergeList({Child(baseRoot, section.name), Child(readRoot, section.name), target,
                   Child(theirRoot, section.name)},
                  target, section.name, section.entry, 0);
    }
    // Other values whole: the file's when changed there and not here.
    std::vector<mxml_node_t*> values;
    for (mxml_node_t* child = mxmlGetFirstChild(ourRoot); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT && !IsListSection(mxmlGetElement(child)))
            values.push_back(child);
    for (mxml_node_t* value : values) {
        const char* name = mxmlGetElement(value);
        mxml_node_t* theirValue = Child(theirRoot, name);
        mxml_node_t* baseValue = Child(baseRoot, name);
        mxml_node_t* readValue = Child(readRoot, name);
        if (!theirValue || !baseValue || NodeText(baseValue) != NodeText(value) ||
            (readValue && NodeText(readValue) == NodeText(theirValue)))
            continue;
        mxmlRemove(theirValue);
        mxmlAdd(ourRoot, MXML_ADD_AFTER, value, theirValue);
        mxmlDelete(value);
    }
    mxml_node_t* document = XMLHelper::NewXML(ourRoot);
    std::string merged;
    if (XMLHelper::SaveToString(document, merged) && !merged.empty())
        text = merged;
    mxmlDelete(document);
    mxmlDelete(theirRoot);
    if (readRoot && readRoot != baseRoot)
        mxmlDelete(readRoot);
    if (baseRoot)
        mxmlDelete(baseRoot);
    return true;
}

// The local login key the file holds now; "" when none.
std::string KeyInFile(const CFileSpec& spec)
{
    std::string text, key;
    if (ReadSettingsFile(spec, text) != SettingsFileRead::kRead)
        return key;
    if (mxml_node_t* root = LoadSettingsTree(text, kRoot)) {
        XMLHelper::GetString(root, "localLoginKey", key, true);
        mxmlDelete(root);
    }
    return key;
}

CFileSpec FolderOf(const CFileSpec& spec)
{
    CFileSpec folder;
    spec.GetContainer(&folder);
    return folder;
}

std::string FormatSettings(SearchCenter* center, bool keep);
// `lock`: the lock of the file's folder, taken by the caller.
bool WriteChangesLocked(SearchCenter* center, const SettingsFolderLock& lock);
}  // namespace

std::string SettingsPassPhrase()
{
    std::string phrase;
    if (CPreferences("com.velmor.Wimbrel").GetString(kSettingsPassPhraseKey, phrase) && !phrase.empty())
        return phrase;
    return kDefaultSettingsPassPhrase;
}

bool ReadSearchCenterSettings(SearchCenter* center, const std::string& path, bool* keyCreated)
{
    if (keyCreated)
        *keyCreated = false;
    center->Settings().path = path;
    bool ok = true;
    bool canWrite = true;
    const CFileSpec spec(path, false);
    std::string text;
    const SettingsFileRead read = ReadSettingsFile(spec, text);
    if (read == SettingsFileRead::kFailed) {
        // Kept as it is: a new file is written only once it is out of the way.
        ok = false;
        canWrite = KeepDamagedSettingsFileAside(spec);
        Report(path, canWrite ? "could not be read; kept aside as .damaged" : "could not be read; left in place");
    } else if (read == SettingsFileRead::kRead) {
        mxml_node_t* root = LoadSettingsTree(text, kRoot);
        // Bookmarks are read by recursion: a deeper file is taken as damaged.
        if (root && XMLHelper::NestsDeeperThan(root, kMaxXMLReadDepth)) {
            mxmlDelete(root);
            root = nullptr;
        }
        if (!root) {
            ok = false;
            canWrite = KeepDamagedSettingsFileAside(spec);
            Report(path, canWrite ? "damaged; kept aside as .damaged" : "damaged; left in place");
        } else {
            try {
                ReadTree(center, root);
            } catch (...) {
                mxmlDelete(root);
                throw;
            }
            mxmlDelete(root);
        }
    }
    center->Settings().lastText = FormatSettings(center, false);
    center->Settings().lastFileText = ok ? text : std::string();
    if (center->GetLocalLoginKey().empty()) {
        // Another client starting at the same moment may have made the key
        // since the file was read: that one is taken then.
        const SettingsFolderLock lock(FolderOf(spec));
        std::string key = canWrite ? KeyInFile(spec) : std::string();
        if (!key.empty()) {
            center->SetLocalLoginKey(key);
        } else {
            CSSLConnection::GenerateRandomKey(key);
            center->SetLocalLoginKey(key);
            if (keyCreated)
                *keyCreated = true;
            if (canWrite)
                WriteChangesLocked(center, lock);
        }
    } else if (!ok && canWrite) {
        WriteSearchCenterSettings(center);
    }
    center->BookmarkLists().CleanupOldHistoryFolders();
    return ok;
}

std::string SearchCenterSettingsText(SearchCenter* center)
{
    return FormatSettings(center, true);
}

namespace {

// keep: the remembered logins of the sources are taken in and passwords put
// in the store first, as for a write; else the center is left as it is.
std::string FormatSettings(SearchCenter* center, bool keep)
{
    CenterSettings& settings = center->Settings();
    WBBookmarkLists& lists = center->BookmarkLists();
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, kRoot);
    for (int kind = kBookmarkHistory; kind <= kBookmarkBookmarks; ++kind) {
        mxml_node_t* list = XMLHelper::AddElement(root, kListNames[kind]);
        for (const WBBookmark* bookmark : lists.List(kind))
            WriteBookmarkItem(list, *bookmark);
    }
    XMLHelper::AddInt(root, "historyDays", lists.Settings().days);
    for (const HistorySwitch& entry : kHistorySwitches)
        XMLHelper::AddBool(root, entry.name, lists.Settings().*entry.field);
    XMLHelper::AddString(root, "localLoginKey", center->GetLocalLoginKey(), true);

    mxml_node_t* remote = XMLHelper::AddElement(root, "remoteSources");
    for (const std::unique_ptr<SearchSource>& source : center->Sources()) {
        if (source->IsBeingRemoved())
            continue;
        if (source->GetKind() == SearchSource::kStarter && source->IsUserAdded()) {
            mxml_node_t* element = XMLHelper::AddElement(remote, "source");
            XMLHelper::AddString(element, "host", source->GetHost(), true);
            XMLHelper::AddInt(element, "port", source->GetPort());
            XMLHelper::AddString(element, "name", source->GetName(), true);
            XMLHelper::AddInt(element, "ID", source->GetSourceID());
        }
        if (keep)
            source->SaveRemeberedLoginInfo();
    }

    mxml_node_t* logins = XMLHelper::AddElement(root, "loginInfo");
    const PasswordKeeper::State store =
        center->RememberedLogins().empty() ? PasswordKeeper::kAsking : center->Passwords().GetState();
    for (LoginInfo& info : center->RememberedLogins()) {
        if (keep && info.storeInPasswordStore && !info.password.empty()) {
            if (store == PasswordKeeper::kPresent || store == PasswordKeeper::kLockedStore) {
                center->Passwords().Store(kPasswordServicePrefix + info.identifier, info.userName, info.password);
                info.storeInPasswordStore = false;
                info.inPasswordStore = true;
            } else if (store == PasswordKeeper::kRefused || store == PasswordKeeper::kSilent) {
                // A store that refused or did not answer this run keeps
                // nothing: no entry says that it does.
                continue;
            }
        }
        mxml_node_t* element = XMLHelper::AddElement(logins, "source");
        XMLHelper::AddString(element, "identifier", info.identifier, true);
        XMLHelper::AddString(element, "username", info.userName, true);
        XMLHelper::AddBool(element, "encrypted", info.encrypted);
        XMLHelper::AddBool(element, "trusted", info.trusted);
        // Nothing decryptable goes into the file: without a password store
        // a password is not remembered (one of an earlier version's file,
        // read this run, is dropped here).

    }

    mxml_node_t* inactive = XMLHelper::AddElement(root, "inactiveSources");
    for (const int id : center->InactiveSources())
        XMLHelper::AddInt(inactive, "id", id);
    mxml_node_t* order = XMLHelper::AddElement(root, "rootCategoriesOrder");
    for (const std::string& key : settings.rootCategoriesOrder)
        XMLHelper::AddString(order, "category", key, true);

    mxml_node_t* document = XMLHelper::NewXML(root);
    std::string text;
    const bool saved = XMLHelper::SaveToString(document, text);
    mxmlDelete(document);
    return saved ? text : std::string();
}

bool WriteChangesLocked(SearchCenter* center, const SettingsFolderLock& lock)
{
    const std::string path = center->Settings().path;
    const std::string ours = FormatSettings(center, true);
    if (ours.empty()) {
        Report(path, "could not be formatted; not written");
        return false;
    }
    std::string text = ours;
    try {
        const CFileSpec spec(path, false);
        std::string theirs;
        const SettingsFileRead read = ReadSettingsFile(spec, theirs);
        // Nothing changed here since this client last wrote the file: it
        // holds all of it already (and what others wrote since).
        const CenterSettings& last = center->Settings();
        if (read == SettingsFileRead::kRead && ours == last.lastText && last.lastFileText == last.lastText)
            return true;
        bool damaged = read == SettingsFileRead::kFailed;
        if (read == SettingsFileRead::kRead &&
            !MergedText(center->Settings().lastText, center->Settings().lastFileText, ours, theirs, text))
            damaged = true;
        // Damaged since it was read: kept, never overwritten.
        if (damaged && KeepDamagedSettingsFileAside(spec))
            Report(path, "damaged when written; kept aside as .damaged");
        WriteSettingsFile(spec, text, kSettingsFileMode, &lock);
    } catch (...) {
        Report(path, "could not be written; the previous file is unchanged");
        return false;
    }
    // What the file holds beside that came from other clients: theirs.
    center->Settings().lastText = ours;
    center->Settings().lastFileText = ours;
    return true;
}

}  // namespace

bool WriteSearchCenterSettings(SearchCenter* center)
{
    const std::string path = center->Settings().path;
    if (path.empty()) {
        Report(path, "no settings file was named; nothing written");
        return false;
    }
    const CFileSpec spec(path, false);
    const SettingsFolderLock lock(FolderOf(spec));
    return WriteChangesLocked(center, lock);
}

void WriteBookmarkItem(mxml_node_t* parent, const WBBookmark& bookmark)
{
    mxml_node_t* item = XMLHelper::AddElement(parent, "item");
    XMLHelper::AddConditionalInt(item, "kind", bookmark.kind);
    XMLHelper::AddConditionalString(item, "name", bookmark.name, true);
    XMLHelper::AddConditionalBool(item, "expanded", bookmark.expanded);
    XMLHelper::AddConditionalDateTime(item, "dateCreated", bookmark.dateCreated);
    if (bookmark.dateRun != bookmark.dateCreated)
        XMLHelper::AddDateTime(item, "dateRun", bookmark.dateRun);
    XMLHelper::AddConditionalBool(item, "simpleSearch", bookmark.simpleSearch);
    if (bookmark.kind == kBookmarkSearch) {
        mxml_node_t* queries = XMLHelper::AddElement(item, "queries");
        for (const WBQuery& query : bookmark.queries) {
            mxml_node_t* element = XMLHelper::AddElement(queries, "queryItem");
            XMLHelper::AddConditionalString(element, "string", query.string, true);
            XMLHelper::AddConditionalInt(element, "fields", static_cast<int>(query.fields));
            XMLHelper::AddConditionalInt(element, "operator", query.searchOperator);
            XMLHelper::AddConditionalInt(element, "proximity", query.proximity);
        }
        mxml_node_t* sources = XMLHelper::AddElement(item, "sources");
        for (const SourceDescription& source : bookmark.sources) {
            mxml_node_t* element = XMLHelper::AddElement(sources, "sourceDesc");
            XMLHelper::AddInt(element, "ID", source.sourceID);
            XMLHelper::AddInt(element, "kind", source.kind);
            XMLHelper::AddString(element, "name", source.name, true);
        }
        mxml_node_t* categories = XMLHelper::AddElement(item, "rootCategories");
        for (const std::string& key : bookmark.rootCategories)
            XMLHelper::AddString(categories, "category", key, true);
        mxml_node_t* states = XMLHelper::AddElement(item, "categoryStates");
        for (const auto& [name, state] : bookmark.categoryStates) {
            mxml_node_t* element = XMLHelper::AddString(states, "category", name, true);
            XMLHelper::SetIntAttribute(element, "state", state);
        }
    }
    XMLHelper::AddConditionalString(item, "highlightString", bookmark.highlightString, true);
    XMLHelper::AddConditionalString(item, "filename", bookmark.fileName, true);
    XMLHelper::AddConditionalInt(item, "position", bookmark.position);
    XMLHelper::AddConditionalString(item, "snippet", bookmark.snippet, true);
    mxml_node_t* subBookmarks = XMLHelper::AddElement(item, "subBookmarks");
    for (const WBBookmark* sub : bookmark.subBookmarks)
        WriteBookmarkItem(subBookmarks, *sub);
    XMLHelper::AddConditionalBool(item, "globalSearchTemplate", bookmark.globalSearchTemplate);
}

WBBookmark* ReadBookmarkItem(mxml_node_t* item)
{
    auto* bookmark = new WBBookmark();
    try {
        XMLHelper::GetConditionalInt(Child(item, "kind"), nullptr, bookmark->kind);
        XMLHelper::GetConditionalString(Child(item, "name"), nullptr, bookmark->name, true);
        XMLHelper::GetConditionalBool(Child(item, "expanded"), nullptr, bookmark->expanded);
        XMLHelper::GetConditionalDateTime(Child(item, "dateCreated"), nullptr, bookmark->dateCreated);
        bookmark->dateRun = bookmark->dateCreated;
        XMLHelper::GetDateTime(Child(item, "dateRun"), nullptr, bookmark->dateRun);
        XMLHelper::GetConditionalBool(Child(item, "simpleSearch"), nullptr, bookmark->simpleSearch);
        for (mxml_node_t* element : Children(Child(item, "queries"), "queryItem")) {
            WBQuery query;
            XMLHelper::GetConditionalString(element, "string", query.string, true);
            int fields = 0;
            XMLHelper::GetConditionalInt(element, "fields", fields);
            query.fields = static_cast<unsigned int>(fields);
            XMLHelper::GetConditionalInt(element, "operator", query.searchOperator);
            XMLHelper::GetConditionalInt(element, "proximity", query.proximity);
            bookmark->queries.push_back(query);
        }
        if (mxml_node_t* sources = Child(item, "sources")) {
            for (mxml_node_t* child = mxmlGetFirstChild(sources); child; child = mxmlGetNextSibling(child)) {
                const char* name = mxmlGetType(child) == MXML_ELEMENT ? mxmlGetElement(child) : nullptr;
                SourceDescription source;
                if (name && std::string(name) == "sourceDesc") {
                    XMLHelper::GetConditionalInt(child, "ID", source.sourceID);
                    XMLHelper::GetConditionalInt(child, "kind", source.kind);
                    XMLHelper::GetConditionalString(child, "name", source.name, true);
                } else if (name && std::string(name) == "source") {
                    // An older form: the bare ID of an index.
                    XMLHelper::GetInt(child, nullptr, source.sourceID);
                    source.kind = 2;
                } else {
                    continue;
                }
                bookmark->sources.push_back(source);
            }
        }
        for (mxml_node_t* element : Children(Child(item, "rootCategories"), "category")) {
            std::string key;
            XMLHelper::GetString(element, nullptr, key, true);
            bookmark->rootCategories.push_back(key);
        }
        for (mxml_node_t* element : Children(Child(item, "categoryStates"), "category")) {
            std::string name;
            int state = 0;
            XMLHelper::GetString(element, nullptr, name, true);
            XMLHelper::GetIntAttribute(element, "state", state);
            bookmark->categoryStates[name] = static_cast<uint8_t>(state);
        }
        XMLHelper::GetConditionalString(Child(item, "highlightString"), nullptr, bookmark->highlightString, true);
        XMLHelper::GetConditionalString(Child(item, "filename"), nullptr, bookmark->fileName, true);
        XMLHelper::GetConditionalInt(Child(item, "position"), nullptr, bookmark->position);
        XMLHelper::GetConditionalString(Child(item, "snippet"), nullptr, bookmark->snippet, true);
        for (mxml_node_t* sub : Children(Child(item, "subBookmarks"), "item"))
            bookmark->subBookmarks.push_back(ReadBookmarkItem(sub));
        XMLHelper::GetConditionalBool(Child(item, "globalSearchTemplate"), nullptr, bookmark->globalSearchTemplate);
    } catch (...) {
        delete bookmark;
        throw;
    }
    return bookmark;
}

bool WBReadSearchCenterSettings(WBSearchCenterRef center, const char* path, bool* keyCreated)
{
    return ReadSearchCenterSettings(static_cast<SearchCenter*>(center), path ? path : "", keyCreated);
}

bool WBWriteSearchCenterSettings(WBSearchCenterRef center)
{
    return WriteSearchCenterSettings(static_cast<SearchCenter*>(center));
}
