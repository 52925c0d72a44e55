/*
 * Finds importer plug-ins, registers them by content type and runs them to collect a file's
 * attributes. ImporterManager filters and orders the plug-in files, opens them, gathers their type
 * declarations and then creates one Importer per claimed type; the first claim wins, so the order
 * matters. A lookup climbs from a type to the types it conforms to until it meets a registered
 * one. During an import the plug-in writes through a table of callbacks into a property-list
 * dictionary, which ImportFileToPropertyList turns into bytes. Type names are compared in lower
 * case throughout.
 */
#include "crawler/metadataimporters.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "foundation/settings/preferences.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/pluginfile.h"

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double kPropertyListEpoch = 978307200.0;

// Name of a plug-in whose types go last: it serves only types nobody else claims.
constexpr const char* kLastPluginName = "iWeb";

// Tried in this order by ReadDisabledList.
const char* const kPreferenceDomains[] = {"com.velmor.Wimbrel", "com.velmor.WimbrelPro"};
constexpr const char* kDisabledImportersKey = "DisabledMDImporters";

// Item type numbers for well-known content types, built on first use. Other types reach a row
// through conformance in Importer::GetItemTypeForUTI: one that conforms to "public.image" becomes
// 11. Keys are lowered because some rows contain capitals while lookups use lower case.
const std::map<std::string, int>& ItemTypeTable()
{
    static const std::map<std::string, int> table = [] {
        const std::vector<std::pair<int, std::vector<const char*>>> rows = {
            {0, {"com.adobe.pdf", "com.adobe.postscript"}},
            {1, {"public.html", "com.apple.webarchive", "com.apple.safari.bookmark", "com.apple.safari.history"}},
            {2,
             {"public.rtf", "com.microsoft.word.doc", "com.microsoft.word.wordml",
              "org.openxmlformats.wordprocessingml.document",
              "org.openxmlformats.wordprocessingml.document.macroenabled",
              "org.openxmlformats.wordprocessingml.template",
              "org.openxmlformats.wordprocessingml.template.macroenabled", "org.oasis-open.opendocument.text",
              "org.oasis-open.opendocument.text-template", "com.apple.rtfd", "com.apple.flat-rtfd",
              "com.apple.iwork.pages.pages", "com.apple.iwork.pages.template", "com.apple.iwork.pages.sffpages",
              "com.apple.iwork.pages.sfftemplate"}},
            {3,
             {"com.microsoft.excel.xls", "com.microsoft.excel.sheet.binary.macroenabled",
              "org.openxmlformats.spreadsheetml.sheet", "org.openxmlformats.spreadsheetml.sheet.macroenabled",
              "org.openxmlformats.spreadsheetml.template", "org.openxmlformats.spreadsheetml.template.macroenabled",
              "com.apple.iWork.Numbers.numbers", "com.apple.iWork.Numbers.template",
              "com.apple.iwork.numbers.sffnumbers", "com.apple.iwork.numbers.sfftemplate",
              "org.oasis-open.opendocument.spreadsheet", "org.oasis-open.opendocument.spreadsheet-template",
              "org.oasis-open.opendocument.chart", "org.oasis-open.opendocument.chart-template"}},
            {4,
             {"public.presentation", "org.oasis-open.opendocument.presentation",
              "org.oasis-open.opendocument.presentation-template"}},
            {5, {"public.plain-text", "public.xml"}},
            {6, {"public.source-code"}},
            {7, {"public.message", "com.microsoft.entourage.mime"}},
            {8, {"com.apple.ichat.ichat"}},
            {9, {"public.contact", "public.vcard"}},
            {10, {"public.calendar-event", "com.microsoft.entourage.virtual.event"}},
            {11, {"public.image", "com.apple.iphoto.ipspot"}},
            {12, {"public.movie", "com.apple.quartz-composer-composition"}},
            {13, {"public.audio"}},
            {16, {"public.composite-content", "org.openxmlformats.openxml"}},
        };
        std::map<std::string, int> out;
        for (const auto& [type, identifiers] : rows)
            for (const char* identifier : identifiers)
                out.emplace(ContentTypeTable::Lower(identifier), type);
        return out;
    }();
    return table;
}

// Only the verdict of the conversion is used. Strings in libplist are UTF-8, so the callbacks drop
// keys and values that fail this test.
bool IsUtf8(const char* text)
{
    ustring converted;
    return CUTFConverter::ConvertUTF8toUTF16(std::string(text), converted);
}

// The callbacks a plug-in fills its dictionary through; the dictionary is
// the plist_t behind WimbrelAttributes.
plist_t Dictionary(WimbrelAttributes* attributes)
{
    return reinterpret_cast<plist_t>(attributes);
}

// A later value for the same key replaces the earlier one. The dictionary takes over the new node,
// so it is not freed here.
void SetStringCallback(WimbrelAttributes* attributes, const char* key, const char* value)
{
    if (attributes && key && value && IsUtf8(key) && IsUtf8(value))
        plist_dict_set_item(Dictionary(attributes), key, plist_new_string(value));
}

// A value under the key that is not an array is replaced by a new one: setting "a" and then
// appending "b" leaves an array holding only "b".
void AppendStringCallback(WimbrelAttributes* attributes, const char* key, const char* value)
{
    if (!attributes || !key || !value || !IsUtf8(key) || !IsUtf8(value))
        return;
    plist_t array = plist_dict_get_item(Dictionary(attributes), key);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) {
        plist_dict_set_item(Dictionary(attributes), key, plist_new_array());
        array = plist_dict_get_item(Dictionary(attributes), key);
    }
    plist_array_append_item(array, plist_new_string(value));
}

// Takes Unix time and stores it relative to 2001, so 978307200.5 becomes 0 seconds and 500000
// microseconds.
void SetDateCallback(WimbrelAttributes* attributes, const char* key, double secondsSince1970)
{
    if (!attributes || !key || !IsUtf8(key) || !std::isfinite(secondsSince1970))
        return;
    double absolute = secondsSince1970 - kPropertyListEpoch;
    // Rounding down keeps the microseconds from going negative before 2001: -0.25 becomes second
    // -1 plus 750000 microseconds.
    double whole = std::floor(absolute);
    // The date node holds 32-bit seconds, about 68 years either side of 2001. A date outside is
    // dropped, as converting it would be undefined.
    if (whole < INT32_MIN || whole > INT32_MAX)
        return;
    auto micro = static_cast<int32_t>(std::min(999999.0, (absolute - whole) * 1e6));
    plist_dict_set_item(Dictionary(attributes), key, plist_new_date(static_cast<int32_t>(whole), micro));
}

// Whole numbers are stored as real nodes too, so code reading the dictionary has to expect that
// node type.
void SetNumberCallback(WimbrelAttributes* attributes, const char* key, double value)
{
    if (attributes && key && IsUtf8(key))
        plist_dict_set_item(Dictionary(attributes), key, plist_new_real(value));
}

// Filled by position, so the order must follow the members of WimbrelAttributeCallbacks.
const WimbrelAttributeCallbacks kCallbacks = {SetStringCallback, AppendStringCallback, SetDateCallback,
                                              SetNumberCallback};

// Copies an array that ends with a null pointer; a null array gives an empty list.
std::vector<std::string> StringList(const char* const* list)
{
    std::vector<std::string> out;
    for (; list && *list; ++list)
        out.emplace_back(*list);
    return out;
}

// The file name without its folder and last extension, as the disabled list spells it: "/x/a.b.so"
// gives "a.b". A name whose only dot comes first is kept whole.
std::string PluginName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void LogToStandardError(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// ---------------------------------------------------------------- plug-ins

std::shared_ptr<ImporterPlugin> ImporterPlugin::Open(const std::string& path, std::string& why)
{
    // Loading runs the library's own initialisers, so LocateImporters does its checks before
    // coming here. RTLD_NOW makes an unresolved symbol fail at this point instead of during an
    // import, and RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        why = error ? error : "cannot be loaded";
        return nullptr;
    }
    auto describe = reinterpret_cast<WimbrelImporterDescribeFunction>(dlsym(handle, WIMBREL_IMPORTER_DESCRIBE_SYMBOL));
    const WimbrelImporter* description = describe ? describe() : nullptr;
    // The version is tested before other fields are read, because another version may lay out the
    // structure differently.
    if (!description || description->interfaceVersion != WIMBREL_IMPORTER_INTERFACE_VERSION ||
        (description->typeDeclarationCount && !description->typeDeclarations)) {
        why = describe ? "unsupported plug-in description" : "no " WIMBREL_IMPORTER_DESCRIBE_SYMBOL " function";
        dlclose(handle);
        return nullptr;
    }
    // The code stays loaded for the life of the process.
    return std::shared_ptr<ImporterPlugin>(new ImporterPlugin(path, description));
}

// ---------------------------------------------------------------- importer

Importer::Importer(std::shared_ptr<ImporterPlugin> plugin, const ContentTypeTable& types, bool inCrawler)
    : mPlugin(std::move(plugin)), mTypes(types), mInCrawler(inCrawler), mItemTypes(ItemTypeTable())
{
}

// Tells whether this process may run the plug-in; the library itself is already open. In the
// crawler it refuses plug-ins that ask for the helper.
bool Importer::Load()
{
    if (mInCrawler && mPlugin->RunsInHelper())
        return false;
    return mPlugin->Description().importFile != nullptr && ExecutableMatchesCurrentArchitecture(mPlugin->Path());
}

// Looks in the table first and then tries the declared parents in order, depth first; the first
// parent with a result other than kImporterOtherFileItemType decides. If a type's first parent
// leads nowhere and its second is "public.audio", the type gets 13.
int Importer::GetItemTypeForUTI(const std::string& contentType)
{
    std::string key = ContentTypeTable::Lower(contentType);
    // Types still being resolved are on this stack. Without the test, declarations that conform to
    // each other in a circle would recurse without end.
    if (std::find(mResolving.begin(), mResolving.end(), key) != mResolving.end())
        return kImporterOtherFileItemType;
    if (auto known = mItemTypes.find(key); known != mItemTypes.end())
        return known->second;
    mResolving.push_back(key);
    int result = kImporterOtherFileItemType;
    if (const ContentTypeDeclaration* declaration = mTypes.Find(key)) {
        for (const std::string& parent : declaration->conformsTo) {
            result = GetItemTypeForUTI(parent);
            if (result != kImporterOtherFileItemType)
                break;
        }
    }
    // Remembered in this importer's own copy of the table, including the result "other", so the
    // next file of the type needs no search.
    mItemTypes[key] = result;
    mResolving.pop_back();
    return result;
}

// The caller keeps ownership of the dictionary. On false it may already hold entries the plug-in
// set before giving up.
bool Importer::ImportFile(const std::string& path, const std::string& contentType, plist_t attributes)
{
    // Load also makes sure that importFile is not null before it is called below.
    if (!Load() || !attributes)
        return false;
    auto* dictionary = reinterpret_cast<WimbrelAttributes*>(attributes);
    return mPlugin->Description().importFile(&kCallbacks, dictionary, contentType.c_str(), path.c_str()) != 0;
}

// Cut to 1023 bytes; empty when the plug-in states no identifier.
void Importer::GetMDIIdentifier(std::string& identifier) const
{
    const char* text = mPlugin->Description().identifier;
    identifier = text ? std::string(text).substr(0, 1023) : std::string();
}

// ---------------------------------------------------------------- manager

ImporterManager::ImporterManager(bool helperArchitecturesAllowed)
    : ImporterManager(helperArchitecturesAllowed, Settings{ImporterFolders(), ReadDisabledList(), nullptr})
{
}

ImporterManager::ImporterManager(bool helperArchitecturesAllowed, Settings settings)
    : mHelperArchitecturesAllowed(helperArchitecturesAllowed), mSettings(std::move(settings))
{
    // Has to come before LocateImporters, which calls the log without testing it.
    if (!mSettings.log)
        mSettings.log = LogToStandardError;
    LocateImporters();
}

ImporterManager::~ImporterManager() = default;

// The first domain that yields a list decides; the lists are not merged.
std::vector<std::string> ImporterManager::ReadDisabledList()
{
    for (const char* domain : kPreferenceDomains) {
        std::vector<std::string> names;
        if (CPreferences(domain).GetStringArray(kDisabledImportersKey, names))
            return names;
    }
    return {};
}

// Builds the registry in a fixed sequence: sort, filter, move the last plug-in to the end, open,
// declare types, register. Because AddImporter keeps the first claim on a type, changing the order
// changes which plug-in serves it.
void ImporterManager::LocateImporters()
{
    mImporters.clear();
    std::vector<std::string> paths = LocateImporterFiles(mSettings.folders);
    // Compares whole paths without regard to case, so the folder counts before the file name:
    // "/a/Z" comes before "/b/A".
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });

    std::vector<std::string> kept;
    const std::set<std::string> disabled(mSettings.disabled.begin(), mSettings.disabled.end());
    for (const std::string& path : paths) {
        // The name must match the list exactly, including case.
        if (disabled.count(PluginName(path))) {
            mSettings.log("Ignoring MDImporter: " + path);
            continue;
        }
        std::string realPath;
        std::string why;
        // Done before any plug-in is opened, since opening one runs its code. From here on the
        // path filled in by the check is used, while the order stays that of the paths found.
        if (!CheckPluginProvenance(path, realPath, why)) {
            mSettings.log("Not loading MDImporter " + path + ": " + why);
            continue;
        }
        // The helper runs on this same processor, so one test serves both.
        if (ExecutableMatchesCurrentArchitecture(realPath))
            kept.push_back(realPath);
    }

    // The leading slash makes the whole file name match, so a plug-in called "MyiWeb" is not
    // moved.
    const std::string lastSuffix = std::string("/") + kLastPluginName + kImporterSuffix;
    // The stable form keeps the sorted order among the other plug-ins.
    std::stable_partition(kept.begin(), kept.end(), [&](const std::string& path) {
        return path.size() < lastSuffix.size() || path.compare(path.size() - lastSuffix.size(), lastSuffix.size(),
                                                               lastSuffix) != 0;
    });

    std::vector<std::shared_ptr<ImporterPlugin>> plugins;
    for (const std::string& path : kept) {
        std::string why;
        // A plug-in that cannot be opened is logged and left out; the rest carry on.
        if (auto plugin = ImporterPlugin::Open(path, why))
            plugins.push_back(std::move(plugin));
        else
            mSettings.log("Not loading MDImporter " + path + ": " + why);
    }
    // All declarations are entered before any importer is created, so each importer gets the
    // complete table and a type declared by one plug-in can conform to a type claimed by another.
    for (const auto& plugin : plugins) {
        const WimbrelImporter& description = plugin->Description();
        for (size_t i = 0; i < description.typeDeclarationCount; ++i) {
            const WimbrelTypeDeclaration& declaration = description.typeDeclarations[i];
            if (declaration.identifier)
                mTypes.Declare({declaration.identifier, StringList(declaration.conformsTo),
                                StringList(declaration.extensions)});
        }
    }
    // Same order as above, so earlier plug-ins get their claims in first.
    for (const auto& plugin : plugins)
        AddImporter(plugin);
}

// Makes a separate Importer for each type, all sharing the one opened plug-in. Types already
// claimed, by this or an earlier plug-in, are passed over.
void ImporterManager::AddImporter(const std::shared_ptr<ImporterPlugin>& plugin)
{
    for (const std::string& type : StringList(plugin->Description().contentTypes)) {
        std::string key = ContentTypeTable::Lower(type);
        if (key.empty() || !IsUtf8(key.c_str()) || mImporters.count(key))
            continue;
        mImporters.emplace(key, std::make_unique<Importer>(plugin, mTypes, mHelperArchitecturesAllowed));
    }
}

// The importer returned belongs to the manager and must not be deleted. On false it is null and
// itemType is left untouched. True does not mean the importer may run in this process; the caller
// still asks Load.
bool ImporterManager::GetImporterForUTI(const std::string& contentType, Importer*& importer, int& itemType)
{
    importer = nullptr;
    if (contentType.empty())
        return false;
    // The type itself, else the nearest type it conforms to that an
    // importer claims (breadth first through the declarations).
    std::vector<std::string> level{ContentTypeTable::Lower(contentType)};
    // Each type is visited once, so circular declarations end and a parent shared by two types is
    // not searched twice.
    std::set<std::string> seen(level.begin(), level.end());
    while (!level.empty() && !importer) {
        std::vector<std::string> next;
        // A whole level is checked before the next. If T conforms to A and B, and A to C, an
        // importer for B is chosen over one for C.
        for (const std::string& type : level) {
            if (auto found = mImporters.find(type); found != mImporters.end()) {
                importer = found->second.get();
                break;
            }
            if (const ContentTypeDeclaration* declaration = mTypes.Find(type))
                for (const std::string& parent : declaration->conformsTo)
                    if (seen.insert(ContentTypeTable::Lower(parent)).second)
                        next.push_back(ContentTypeTable::Lower(parent));
        }
        level = std::move(next);
    }
    if (!importer)
        return false;
    // Uses the file's own type, not the one the importer was registered for, so an importer
    // claiming a broad type still reports the more specific item type.
    itemType = importer->GetItemTypeForUTI(contentType);
    return true;
}

// One entry per claimed type: a plug-in serving three types appears three times with the same
// path.
std::vector<std::pair<std::string, std::string>> ImporterManager::Registrations() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [type, importer] : mImporters)
        out.emplace_back(type, importer->ExecutablePath());
    return out;
}


// An empty result means that no importer serves the type, that it may not run here, or that the
// import failed. A successful import without attributes still gives bytes, those of an empty
// dictionary.
std::string ImportFileToPropertyList(ImporterManager& importers, const std::string& path,
                                     const std::string& contentType)
{
    Importer* importer = nullptr;
    int itemType = 0;
    if (!importers.GetImporterForUTI(contentType, importer, itemType) || !importer->Load())
        return {};
    plist_t attributes = plist_new_dict();
    std::string bytes;
    if (importer->ImportFile(path, contentType, attributes)) {
        char* binary = nullptr;
        uint32_t length = 0;
        // Allocates the buffer, which is copied and then freed here. The length is passed on
        // explicitly because binary property lists contain zero bytes.
        plist_to_bin(attributes, &binary, &length);
        if (binary)
            bytes.assign(binary, length);
        free(binary);
    }
    // Also frees the nodes the callbacks put into the dictionary.
    plist_free(attributes);
    return bytes;
}
