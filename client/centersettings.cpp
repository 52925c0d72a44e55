#include "client/centersettings.h"

#include <cstdio>
#include <cstring>

#include "client/bookmarks.h"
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
    if (center->GetLocalLoginKey().empty()) {
        std::string key;
        CSSLConnection::GenerateRandomKey(key);
        center->SetLocalLoginKey(key);
        if (keyCreated)
            *keyCreated = true;
        if (canWrite)
            WriteSearchCenterSettings(center);
    } else if (!ok && canWrite) {
        WriteSearchCenterSettings(center);
    }
    center->BookmarkLists().CleanupOldHistoryFolders();
    return ok;
}

std::string SearchCenterSettingsText(SearchCenter* center)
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
        source->SaveRemeberedLoginInfo();
    }

    mxml_node_t* logins = XMLHelper::AddElement(root, "loginInfo");
    const PasswordKeeper::State store =
        center->RememberedLogins().empty() ? PasswordKeeper::kAsking : center->Passwords().GetState();
    for (LoginInfo& info : center->RememberedLogins()) {
        if (info.storeInPasswordStore && !info.password.empty()) {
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

bool WriteSearchCenterSettings(SearchCenter* center)
{
    const std::string path = center->Settings().path;
    const std::string text = SearchCenterSettingsText(center);
    if (path.empty()) {
        Report(path, "no settings file was named; nothing written");
        return false;
    }
    if (text.empty()) {
        Report(path, "could not be formatted; not written");
        return false;
    }
    try {
        WriteSettingsFile(CFileSpec(path, false), text, kSettingsFileMode);
    } catch (...) {
        Report(path, "could not be written; the previous file is unchanged");
        return false;
    }
    return true;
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
