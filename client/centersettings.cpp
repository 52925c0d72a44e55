#include "client/centersettings.h"

#include <cstdio>

#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/pwddbservices.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/settingsfile.h"

namespace {

constexpr char kRoot[] = "Preferences";
constexpr unsigned int kSettingsFileMode = 0600;

struct HistorySwitch {
    const char* name;
    bool CenterSettings::*field;
};
constexpr HistorySwitch kHistorySwitches[] = {
    {"historySearches", &CenterSettings::historySearches},
    {"historyFoundDocumentsPreviewed", &CenterSettings::historyFoundDocumentsPreviewed},
    {"historyFoundDocumentsViewed", &CenterSettings::historyFoundDocumentsViewed},
    {"historyFoundDocumentsOpened", &CenterSettings::historyFoundDocumentsOpened},
    {"historyDocumentsViewed", &CenterSettings::historyDocumentsViewed},
};

// The children of parent named name, in order.
std::vector<mxml_node_t*> Children(mxml_node_t* parent, const char* name)
{
    std::vector<mxml_node_t*> children;
    if (!parent)
        return children;
    for (mxml_node_t* child = XMLHelper::GetElement(parent, name); child;
         child = XMLHelper::GetNextSiblingElement(child, name))
        children.push_back(child);
    return children;
}

// A list element read whole (detached from the tree, owned by the caller).
mxml_node_t* TakeList(mxml_node_t* root, const char* name, mxml_node_t* old)
{
    mxml_node_t* list = XMLHelper::GetElement(root, name);
    if (!list)
        return old;
    if (old)
        mxmlDelete(old);
    mxmlRemove(list);
    return list;
}

void WriteList(mxml_node_t* root, const char* name, mxml_node_t* kept)
{
    if (kept)
        XMLHelper::DuplicateTree(kept, root);
    else
        XMLHelper::AddElement(root, name);
}

void Report(const std::string& path, const char* what)
{
    std::fprintf(stderr, "Wimbrel search settings \"%s\": %s\n", path.c_str(), what);
}

void ReadTree(SearchCenter* center, mxml_node_t* root)
{
    CenterSettings& settings = center->Settings();
    settings.history = TakeList(root, "history", settings.history);
    settings.templates = TakeList(root, "templates", settings.templates);
    settings.bookmarks = TakeList(root, "bookmarks", settings.bookmarks);
    XMLHelper::GetInt(root, "historyDays", settings.historyDays);
    for (const HistorySwitch& entry : kHistorySwitches)
        XMLHelper::GetBool(root, entry.name, settings.*entry.field);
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
        XMLHelper::GetConditionalBool(source, "encrypted", info.encrypted);
        XMLHelper::GetConditionalBool(source, "trusted", info.trusted);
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

CenterSettings::~CenterSettings()
{
    for (mxml_node_t* list : {history, templates, bookmarks})
        if (list)
            mxmlDelete(list);
}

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
    return ok;
}

std::string SearchCenterSettingsText(SearchCenter* center)
{
    CenterSettings& settings = center->Settings();
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, kRoot);
    WriteList(root, "history", settings.history);
    WriteList(root, "templates", settings.templates);
    WriteList(root, "bookmarks", settings.bookmarks);
    XMLHelper::AddInt(root, "historyDays", settings.historyDays);
    for (const HistorySwitch& entry : kHistorySwitches)
        XMLHelper::AddBool(root, entry.name, settings.*entry.field);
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
    CPwdDBServices* store = CPwdDBServices::GetPwdDBServices();
    const bool hasStore = store && store->HasPwdDB();
    const std::string phrase = SettingsPassPhrase();
    for (LoginInfo& info : center->RememberedLogins()) {
        mxml_node_t* element = XMLHelper::AddElement(logins, "source");
        XMLHelper::AddString(element, "identifier", info.identifier, true);
        XMLHelper::AddString(element, "username", info.userName, true);
        XMLHelper::AddBool(element, "encrypted", info.encrypted);
        XMLHelper::AddBool(element, "trusted", info.trusted);
        if (hasStore && info.storeInPasswordStore &&
            store->AddPassword(kPasswordServicePrefix + info.identifier, info.userName, info.password)) {
            info.storeInPasswordStore = false;
            info.inPasswordStore = true;
        }
        // A password the store keeps is not written to the file too.
        if (info.inPasswordStore)
            continue;
        std::string cipher;
        if (!info.password.empty() && !CSSLConnection::SymetricEncrypt(info.password, phrase, true, cipher))
            cipher.clear();
        XMLHelper::AddString(element, "password", cipher);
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

bool WBReadSearchCenterSettings(WBSearchCenterRef center, const char* path, bool* keyCreated)
{
    return ReadSearchCenterSettings(static_cast<SearchCenter*>(center), path ? path : "", keyCreated);
}

bool WBWriteSearchCenterSettings(WBSearchCenterRef center)
{
    return WriteSearchCenterSettings(static_cast<SearchCenter*>(center));
}
