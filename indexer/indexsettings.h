#pragma once
// IndexSettings and IndexedLocation: what an index indexes (its locations and
// their filters), the files it never indexes again, and its update schedule.
// Also their XML form (the IndexSettings element of the Config file and of
// GetSettings/SetSettings), the identity of a location (its signature), the
// sort key of definition locations, the SetSettings diff, and two operations
// on indexed paths.
//
// IndexSettings XML:
//   IndexSettings
//     IndexedLocations / Location*     (older form: IndexedFolders, read only)
//     IgnoredFiles / IgnoredFile*
//     Update / Every / Enabled, Day, Hour, Minute
//   Location: Enabled, SortOrder, WBDefID, Version, MinOS, MaxOS, Name,
//   Comments, IconPath, Path, OnlyIndexInsideFolderPatterns/Pattern*,
//   OnlyIndexFilePatterns/Pattern*, IgnoredFolders/Path*, FileTypes,
//   IndexInvisibleFiles; every element written, texts with the control-
//   character escape.
//
// Threads: none of this is locked; the indexer touches its settings from its
// indexer thread only.

#include <mxml.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"

// A system version: major, minor, revision.
struct OSVersion {
    uint8_t mMajor = 0;
    uint8_t mMinor = 0;
    uint8_t mRevision = 0;

    auto operator<=>(const OSVersion&) const = default;
};

// The version bound of a definition read from an empty text.
inline constexpr OSVersion kLowestOSVersion{0, 0, 0};
inline constexpr OSVersion kHighestOSVersion{99, 99, 99};

// FileTypes: every item type.
inline constexpr uint32_t kAllFileTypes = 0xFFFFFFFFu;
// FileTypes read from a settings Location below this get the upper 16 bits set.
inline constexpr uint32_t kNarrowFileTypesLimit = 0x10000u;
inline constexpr uint32_t kFileTypesWidening = 0xFFFF0000u;

// One indexed location: a folder to crawl with its filters. A location with
// an empty mWBDefID was defined by a user; otherwise it came from a file-type
// definition.
struct IndexedLocation {
    bool mEnabled = false;
    std::string mSortOrder;
    std::string mWBDefID;  // reverse-domain name of the definition; empty for a user's location
    int mVersion = 0;
    OSVersion mMinOS = kLowestOSVersion;
    OSVersion mMaxOS = kLowestOSVersion;
    ustring mName;
    ustring mComments;
    ustring mIconPath;
    ustring mPath;
    std::vector<ustring> mOnlyIndexInsideFolderPatterns;
    std::vector<ustring> mOnlyIndexFilePatterns;
    std::vector<ustring> mIgnoredFolders;
    uint32_t mFileTypes = 0;  // bit t: extract the content of item type t; 0 and all bits: every type
    bool mIndexInvisibleFiles = false;

    bool operator==(const IndexedLocation&) const = default;
};

// An index's settings. The default values are those of a new index.
struct IndexSettings {
    std::vector<IndexedLocation> mLocations;
    std::vector<ustring> mIgnoredFiles;
    bool mUpdateEnabled = false;
    // Below -1: every -Day minutes after the last update ended; -1: daily;
    // 0 to 6: weekly on that day (0 Sunday).
    int mUpdateDay = -1;
    int mUpdateHour = 3;
    int mUpdateMinute = 0;

    bool operator==(const IndexSettings&) const = default;
};

// Element names of the IndexSettings XML.
namespace IndexSettingsXML {
inline constexpr char indexSettings[] = "IndexSettings";
inline constexpr char indexedLocations[] = "IndexedLocations";
inline constexpr char location[] = "Location";
inline constexpr char ignoredFiles[] = "IgnoredFiles";
inline constexpr char ignoredFile[] = "IgnoredFile";
inline constexpr char update[] = "Update";
inline constexpr char every[] = "Every";
inline constexpr char enabled[] = "Enabled";
inline constexpr char day[] = "Day";
inline constexpr char hour[] = "Hour";
inline constexpr char minute[] = "Minute";
inline constexpr char sortOrder[] = "SortOrder";
inline constexpr char wbDefID[] = "WBDefID";
inline constexpr char version[] = "Version";
inline constexpr char minOS[] = "MinOS";
inline constexpr char maxOS[] = "MaxOS";
inline constexpr char name[] = "Name";
inline constexpr char comments[] = "Comments";
inline constexpr char iconPath[] = "IconPath";
inline constexpr char path[] = "Path";
inline constexpr char onlyIndexInsideFolderPatterns[] = "OnlyIndexInsideFolderPatterns";
inline constexpr char onlyIndexFilePatterns[] = "OnlyIndexFilePatterns";
inline constexpr char pattern[] = "Pattern";
inline constexpr char ignoredFolders[] = "IgnoredFolders";
inline constexpr char fileTypes[] = "FileTypes";
inline constexpr char indexInvisibleFiles[] = "IndexInvisibleFiles";
// The older form.
inline constexpr char indexedFolders[] = "IndexedFolders";
inline constexpr char indexedPath[] = "IndexedPath";
inline constexpr char ignoredFolder[] = "IgnoredFolder";
inline constexpr char ignoredPath[] = "IgnoredPath";
}  // namespace IndexSettingsXML

// --- XML form ---

// Reads the first IndexSettings below parent (parent itself not counted) into
// settings. False when there is none, or when it holds no location list
// (IndexedLocations or the older IndexedFolders); the ignored files and the
// schedule found are still taken then.
bool ImportSettings(mxml_node_t* parent, IndexSettings& settings);
// A new detached IndexSettings element, owned by the caller.
mxml_node_t* ExportSettings(const IndexSettings& settings);
// Reads one Location; a null node leaves the record unchanged.
void ReadLocationFromNode(mxml_node_t* node, IndexedLocation& location);
// Writes the location's elements into node.
void WriteLocationToNode(mxml_node_t* node, const IndexedLocation& location);
// Appends the text of each direct child named itemName of the first
// descendant named listName (of node itself when listName is null). False
// when the list element is missing.
bool ReadStringArrayFromNode(mxml_node_t* node, const char* listName, const char* itemName,
                             std::vector<ustring>& list);
// Adds the list element (also for an empty list), then one itemName text
// element per entry.
void WriteStringArrayToNode(mxml_node_t* node, const char* listName, const char* itemName,
                            const std::vector<ustring>& list);
// Reads a version of up to three dot-separated numbers; missing parts are 99
// for an upper bound and 0 otherwise ("10.4" as an upper bound is 10.4.99).
void ParseVersion(const std::string& text, bool upperBound, OSVersion& version);
std::string VersionText(const OSVersion& version);

// --- Identity and order ---

// The location's identity: for a user's location its path; for a definition
// location its definition, path and every filter.
void GetLocationSignatures(const IndexedLocation& location, ustring& signature);
ustring LocationSignature(const IndexedLocation& location);
bool IdenticalLocationSignatures(const IndexedLocation& a, const IndexedLocation& b);
// The key that orders definition locations; empty for a user's location.
void BuildSortString(const std::string& sortOrder, const std::string& wbDefID, std::string& key);
bool AllStringsEqual(const std::vector<ustring>& a, const std::vector<ustring>& b);

// --- SetSettings ---

// What a settings change asks of the crawl queue and the Config file; the
// indexer implements it.
class SettingsChangeTarget {
public:
    virtual ~SettingsChangeTarget() = default;
    // Aborts the location's session if it crawls and removes its queued
    // sessions (matched by signature).
    virtual void AbortAndRemoveLocationFromQueue(const IndexedLocation& location) = 0;
    virtual void AbortAndRemoveAllLocationsFromQueue() = 0;
    virtual void QueueCrawlerSession(const IndexedLocation& location, int pathFlags, int phase,
                                     const ustring& resumePath, int resumeProgress, bool startsUpdate) = 0;
    // Queues a session for every enabled location.
    virtual void HandleUpdate() = 0;
    virtual void WriteConfigFile(bool running) = 0;
};

// Crawl queued for a location a settings change adds or enables.
inline constexpr int kSetSettingsPathFlags = 7;
inline constexpr int kSetSettingsPhase = 1;  // names

// Drops the disabled definition locations.
void RemoveDisabledWBDefs(IndexSettings& settings);

// The SetSettings command: takes the IndexSettings below command into
// settings and asks target for the crawls the change needs. False, with
// settings unchanged, when the command holds no location list. A location
// whose filters changed, or an enabled one that is disabled or removed,
// restarts the whole update; one that is added or enabled is crawled alone.
bool HandleSetSettings(mxml_node_t* command, IndexSettings& settings, SettingsChangeTarget& target);

// --- Indexed paths ---

// True when a backslash comes before the first slash.
bool IsWin32Path(const std::string& path);
bool IsWin32Path(const ustring& path);
// A path as the crawler's walk writes it, to be compared with the paths it
// reports: a Windows path ("C:/docs", "c:\docs\", "\\server\share\") with
// backslashes, no backslash at its end but its drive's root, and its drive
// letter upper-case; an absolute POSIX path ("/docs//a/./b/") without its
// doubled slashes, "." folders and final slash ("/docs/a/b"), its ".."
// folders kept. Any other path stays as it is.
ustring WalkedForm(const ustring& path);
// The file-name and container-name fields of a document's path. The file
// name gets, after the metadata separator, its mixed words split ("My Report
// 2008" for "MyReport2008.doc"). Without a separator in the path the file
// name is the whole path and the container name is left as it is.
void ExtractFileNameAndContainerName(const ustring& path, ustring& fileName, ustring& containerName,
                                     unsigned short separator);
