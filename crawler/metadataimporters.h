#pragma once
// Metadata importers: plug-ins (importerhelper/importerplugin.h) that turn a
// file of some content type into an attribute dictionary, and the code that
// finds them, decides which one serves which content type, runs one on a file
// and turns its attributes into a document's text fields. Built into the
// crawler and into the importer helper (sifter).
//
// ImporterManager locates the plug-ins in the importer folders (by default
// the list LocateMDImporters gives), skips the
// disabled ones (preference "DisabledMDImporters") and those whose file or
// folder may be changed by another user, keeps those whose code suits this
// processor, and gives each claimed content type (lower-cased) to the first
// plug-in in case-insensitive path order; a plug-in claiming a type serves
// the types that conform to it too, unless another claims them closer. It owns its importers; a plug-in's
// code, once loaded, stays loaded for the life of the process.
//
// Attribute dictionaries are libplist dictionaries (plist_t).

#include <plist/plist.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crawler/contenttypes.h"
#include "importerhelper/importerplugin.h"

// Item type of files nobody maps, and the answer for a declaration loop.
inline constexpr int kImporterOtherFileItemType = 15;

// One loaded plug-in file.
class ImporterPlugin {
public:
    // Loads the plug-in at path (its real path) and reads its description;
    // null, with why, when it cannot be loaded or describes itself wrongly.
    static std::shared_ptr<ImporterPlugin> Open(const std::string& path, std::string& why);

    const std::string& Path() const { return mPath; }
    const WimbrelImporter& Description() const { return *mDescription; }
    bool RunsInHelper() const { return (mDescription->flags & WIMBREL_IMPORTER_RUNS_IN_HELPER) != 0; }

private:
    ImporterPlugin(std::string path, const WimbrelImporter* description)
        : mPath(std::move(path)), mDescription(description)
    {
    }

    std::string mPath;
    const WimbrelImporter* mDescription;
};

class ImporterManager;

// The importer registered for one content type.
class Importer {
public:
    Importer(std::shared_ptr<ImporterPlugin> plugin, const ContentTypeTable& types, bool inCrawler);

    // True when this process may run the importer: its code suits this
    // processor and, in the crawler, it does not ask to run in the helper.
    bool Load();
    // The item-type number of a content type: the fixed table, else what the
    // declarations make it conform to; 15 when nothing maps (or in a loop).
    int GetItemTypeForUTI(const std::string& contentType);
    // Runs the importer; true when it reported success. attributes is a dict.
    bool ImportFile(const std::string& path, const std::string& contentType, plist_t attributes);

    const std::string& ExecutablePath() const { return mPlugin->Path(); }
    bool RunsInHelper() const { return mPlugin->RunsInHelper(); }
    // The plug-in's identifier (at most 1023 bytes); empty when none.
    void GetMDIIdentifier(std::string& identifier) const;

private:
    std::shared_ptr<ImporterPlugin> mPlugin;
    const ContentTypeTable& mTypes;
    bool mInCrawler;
    std::map<std::string, int> mItemTypes;  // lower-case content type -> item type
    std::vector<std::string> mResolving;
};

// Writes one log line (without the final newline).
using ImporterLog = std::function<void(const std::string& line)>;

class ImporterManager {
public:
    struct Settings {
        // The folders searched, in order.
        std::vector<std::string> folders;
        // Names of plug-ins (file name without extension) to skip.
        std::vector<std::string> disabled;
        ImporterLog log;
    };

    // The importer folders, the disabled list from the preferences and a log
    // on the standard error. helperArchitecturesAllowed: true in the crawler
    // (importers asking for the helper are registered, to be run there),
    // false in the helper.
    explicit ImporterManager(bool helperArchitecturesAllowed);
    ImporterManager(bool helperArchitecturesAllowed, Settings settings);
    ~ImporterManager();
    ImporterManager(const ImporterManager&) = delete;
    ImporterManager& operator=(const ImporterManager&) = delete;

    // The disabled list: "DisabledMDImporters" of "com.velmor.Wimbrel", else
    // of "com.velmor.WimbrelPro".
    static std::vector<std::string> ReadDisabledList();

    // True, with the importer and the item type, when one is registered for
    // the content type or, failing that, for the nearest type it conforms to.
    bool GetImporterForUTI(const std::string& contentType, Importer*& importer, int& itemType);

    const ContentTypeTable& ContentTypes() const { return mTypes; }
    // Registered content types (lower case) and the plug-in serving each.
    std::vector<std::pair<std::string, std::string>> Registrations() const;

private:
    void LocateImporters();
    void AddImporter(const std::shared_ptr<ImporterPlugin>& plugin);

    bool mHelperArchitecturesAllowed;
    Settings mSettings;
    ContentTypeTable mTypes;
    std::map<std::string, std::unique_ptr<Importer>> mImporters;  // lower-case content type
};


// Runs the importer registered for the content type on the file and gives its
// attributes as a binary property list; empty when there is no importer, it
// cannot run here or it reports failure. (The importer helper's answer.)
std::string ImportFileToPropertyList(ImporterManager& importers, const std::string& path,
                                     const std::string& contentType);
