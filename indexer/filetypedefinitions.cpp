/*
 * Collects location definitions from files in several folders and merges them into the index
 * settings. GetSettings drives the whole: entries that no longer hold are removed, each folder's
 * files are read and parsed, and every location found goes through AddWBDefIfNewAndValid, which
 * decides whether it applies, whether it replaces a present entry and where it is inserted. The
 * settings are changed in place, while the folders, system version and home path stay as given at
 * construction.
 */
#include "indexer/filetypedefinitions.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cstring>

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/settings/settingsfile.h"

namespace D = FileTypeDefinitionXML;
namespace X = IndexSettingsXML;

namespace {

// The definition folders, relative to the program's folder, then absolute,
// then inside the user's data folder.
constexpr char kResourcesRelativeFolder[] = "/../share/wimbrel/WBDefs";
constexpr char kMachineFolder[] = "/etc/wimbrel/WBDefs";
constexpr char kUserFolderName[] = "wimbrel";
constexpr char kUserDefinitionsName[] = "WBDefs";

constexpr unsigned short kHomeMark = '~';

// A name that consists of the extension alone is refused; the length test also keeps the
// subtraction from wrapping.
bool HasDefinitionName(const std::string& name)
{
    const size_t extension = std::strlen(kFileTypeDefinitionExtension);
    return name.size() > extension &&
           name.compare(name.size() - extension, extension, kFileTypeDefinitionExtension) == 0;
}

}  // namespace

// An exception from the file system counts as no folder, so callers need no handling of their own.
bool IsExistingFolder(const ustring& path)
{
    if (path.empty())
        return false;
    try {
        CFileSpec spec(path, false);
        return spec.Exist() && spec.IsFolder(true);
    } catch (...) {
        return false;
    }
}

FileTypeDefinitions::FileTypeDefinitions(std::vector<CFileSpec> folders, OSVersion systemVersion, ustring homePath)
    : mFolders(std::move(folders)), mSystemVersion(systemVersion), mHomePath(std::move(homePath))
{
}

// The order matters: when two folders offer the same location in the same version, the one read
// first is kept. A program at "/opt/w/bin/culler" gives "/opt/w/bin/../share/wimbrel/WBDefs"; a
// program path without a slash starts from the current folder.
std::vector<CFileSpec> FileTypeDefinitions::DefaultFolders(const std::string& appPath)
{
    std::vector<CFileSpec> folders;
    const size_t slash = appPath.rfind('/');
    const std::string programFolder = slash == std::string::npos ? std::string(".") : appPath.substr(0, slash);
    folders.emplace_back(programFolder + kResourcesRelativeFolder, false);
    folders.emplace_back(std::string(kMachineFolder), false);
    CFileSpec userData(CBasicFileSpec::kStdApplicationSupport);
    folders.emplace_back(CFileSpec(CFileSpec(userData, std::string(kUserFolderName), false),
                                   std::string(kUserDefinitionsName), false));
    return folders;
}

OSVersion FileTypeDefinitions::RunningSystemVersion()
{
    OSVersion version;
#ifndef _WIN32
    struct utsname system {};
    if (uname(&system) == 0)
        ParseVersion(system.release, false, version);
#endif
    // Unknown on Windows: locations bound to a system version do not apply.
    return version;
}

ustring FileTypeDefinitions::HomePath() { return CFileSpec(CBasicFileSpec::kStdHome).FullPath(); }

// The answer is exported before RemoveDisabledWBDefs runs, so it still shows the entries which
// that call takes out of the settings. The tree is handed to the caller and not freed here.
mxml_node_t* FileTypeDefinitions::GetSettings(IndexSettings& settings) const
{
    UpdateSettingsWBDefs(settings);
    mxml_node_t* answer = ExportSettings(settings);
    RemoveDisabledWBDefs(settings);
    return answer;
}

void FileTypeDefinitions::UpdateSettingsWBDefs(IndexSettings& settings) const
{
    // Comes first because a present entry that no longer applies could otherwise block an
    // applicable offer of the same or a lower version.
    RemoveWBDefsForInexistantLocations(settings);
    for (const CFileSpec& folder : mFolders)
        UpdateSettingsWBDefs(settings, folder);
}

void FileTypeDefinitions::UpdateSettingsWBDefs(IndexSettings& settings, const CFileSpec& folder) const
{
    std::vector<CFileSpec> files;
    try {
        if (!folder.Exist() || !folder.IsFolder(true))
            return;
        CFileSpecIterator entries(folder);
        CFileSpec entry;
        while (entries.Next(&entry))
            if (HasDefinitionName(entry.FileName8bit()))
                files.push_back(entry);
    } catch (...) {
        // A folder that cannot be listed offers what was listed so far.
    }
    // Files are read only after the listing has ended, outside its try block. One that cannot be
    // read or parsed adds nothing, and the loop goes on to the next.
    for (const CFileSpec& file : files)
        ReadDefinitionFile(settings, file);
}

bool FileTypeDefinitions::ReadDefinitionFile(IndexSettings& settings, const CFileSpec& file) const
{
    std::string text;
    return ReadSettingsFile(file, text) == SettingsFileRead::kRead && MergeDefinitionText(settings, text);
}

// True means that a definition was found, not that a location was added: each of its locations may
// still be turned down. The parsed tree is freed on every return after it is loaded.
bool FileTypeDefinitions::MergeDefinitionText(IndexSettings& settings, const std::string& text) const
{
    mxml_node_t* root = LoadSettingsTree(text, D::root);
    if (!root)
        return false;
    mxml_node_t* definition = XMLHelper::GetElement(root, D::definition);
    if (!definition) {
        mxmlDelete(root);
        return false;
    }

    // One object serves all locations of the definition: what is read here is shared by them,
    // while the loop below sets the path, patterns, file types and invisible flag anew for each.
    IndexedLocation offered;
    ReadLocationFromNode(definition, offered);
    XMLHelper::GetString(definition, D::icon, offered.mIconPath, true);
    mxml_node_t* english = XMLHelper::GetElement(XMLHelper::GetElement(definition, D::languages), D::english);
    if (english) {
        XMLHelper::GetString(english, X::name, offered.mName, true);
        XMLHelper::GetString(english, X::comments, offered.mComments, true);
    }

    mxml_node_t* locations = XMLHelper::GetElement(definition, D::locations);
    for (mxml_node_t* location = XMLHelper::GetElement(locations, X::location); location;
         location = XMLHelper::GetNextSiblingElement(location, X::location)) {
        offered.mPath.clear();
        XMLHelper::GetString(location, X::path, offered.mPath, true);
        // Cleared so that no pattern of the previous location carries over to this one. The
        // ignored folders are not filled again, so an offered location has none.
        offered.mOnlyIndexInsideFolderPatterns.clear();
        offered.mOnlyIndexFilePatterns.clear();
        offered.mIgnoredFolders.clear();
        ReadStringArrayFromNode(location, X::onlyIndexInsideFolderPatterns, X::pattern,
                                offered.mOnlyIndexInsideFolderPatterns);
        ReadStringArrayFromNode(location, X::onlyIndexFilePatterns, X::pattern, offered.mOnlyIndexFilePatterns);
        // A location that does not name its file types takes all of them, and below, one that does
        // not say otherwise includes invisible files.
        unsigned int fileTypes = kAllFileTypes;
        XMLHelper::GetUInt(location, X::fileTypes, fileTypes);
        offered.mFileTypes = fileTypes;
        offered.mIndexInvisibleFiles = true;
        XMLHelper::GetBool(location, X::indexInvisibleFiles, offered.mIndexInvisibleFiles);
        AddWBDefIfNewAndValid(settings, offered);
    }
    mxmlDelete(root);
    return true;
}

// A bound whose major number is 0 is no bound. Both ends are inclusive: a system equal to the
// minimum or the maximum still applies.
bool FileTypeDefinitions::AppliesToSystem(const IndexedLocation& location) const
{
    if (location.mMaxOS.mMajor != 0 && location.mMaxOS < mSystemVersion)
        return false;
    if (location.mMinOS.mMajor != 0 && location.mMinOS > mSystemVersion)
        return false;
    return true;
}

// Takes its own copy of the location, so expanding the path and moving it into the list leave the
// caller's object intact for the next round.
void FileTypeDefinitions::AddWBDefIfNewAndValid(IndexSettings& settings, IndexedLocation location) const
{
    // With home "/home/u", "~/x" becomes "/home/u/x". A lone "~" is not expanded.
    if (location.mPath.size() > 1 && location.mPath[0] == kHomeMark)
        location.mPath = mHomePath + location.mPath.substr(1);

    // Checked first: a definition that does not apply never displaces a
    // present one, which may be enabled and indexed.
    if (!AppliesToSystem(location) || !IsExistingFolder(location.mPath))
        return;

    const ustring signature = LocationSignature(location);
    auto& locations = settings.mLocations;
    // The index stays put after an erase, since the next entry has moved into its place. An offer
    // of version 3 removes a present version 2 and looks on, but gives way to a present version 3
    // or later.
    for (size_t i = 0; i < locations.size();) {
        if (LocationSignature(locations[i]) != signature) {
            ++i;
            continue;
        }
        if (location.mVersion <= locations[i].mVersion)
            return;
        locations.erase(locations.begin() + static_cast<std::ptrdiff_t>(i));
    }

    std::string key;
    BuildSortString(location.mSortOrder, location.mWBDefID, key);
    auto position = locations.begin();
    for (; position != locations.end(); ++position) {
        std::string presentKey;
        BuildSortString(position->mSortOrder, position->mWBDefID, presentKey);
        // Stops at the first greater key, so equal keys keep their order of arrival, or at the
        // first empty one, so entries without a key stay behind. With keys "a", "c" and an empty
        // one present, "b" goes before "c" and "d" before the empty one.
        if (presentKey.empty() || presentKey > key)
            break;
    }
    locations.insert(position, std::move(location));
}

void FileTypeDefinitions::RemoveWBDefsForInexistantLocations(IndexSettings& settings) const
{
    auto& locations = settings.mLocations;
    // Runs from the back so that an erase shifts only entries already looked at.
    for (size_t i = locations.size(); i-- > 0;) {
        const IndexedLocation& location = locations[i];
        // Entries without a definition ID are left alone, even when their folder is missing.
        if (location.mWBDefID.empty())
            continue;
        // An enabled location whose folder is missing for the moment stays.
        const bool gone = !location.mEnabled && !IsExistingFolder(location.mPath);
        // Being enabled protects an entry only from a missing folder; one outside its system
        // versions is removed either way.
        if (gone || !AppliesToSystem(location))
            locations.erase(locations.begin() + static_cast<std::ptrdiff_t>(i));
    }
}
