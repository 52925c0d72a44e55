/*
 * Converts index settings to and from XML, gives each location a text that identifies it, and
 * applies newly received settings to a running indexer. HandleSetSettings ties these together: it
 * imports the command into a copy, drops switched-off definitions, then matches old and new
 * locations by signature to decide what to crawl, abort or update through its
 * SettingsChangeTarget. The older folder-list form can be read too, but only the location form is
 * written. The last part brings paths to one spelling and adds the separate words of run-together
 * file names to the name.
 */
#include "indexer/indexsettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"

namespace X = IndexSettingsXML;

namespace {

// Separators inside a location signature.
constexpr unsigned short kSignaturePartSeparator = 0x2016;    // ‖
// Each list has its own mark, so the same text as folder pattern, file pattern or ignored folder
// gives three different signatures.
constexpr unsigned short kSignatureFolderPattern = 0x254E;    // ╎
constexpr unsigned short kSignatureFilePattern = 0x256C;      // ╬
constexpr unsigned short kSignatureIgnoredFolder = 0x2560;    // ╠

// The definitions whose sort key puts the SortOrder first.
constexpr char kAppleDefinitionPrefix[] = "com.apple";

// The type is tested before the name is asked for, because the child lists walked here can also
// hold text nodes. A null node is no match, and the comparison is case-sensitive.
bool IsNamedElement(mxml_node_t* node, const char* name)
{
    if (!node || mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char* element = mxmlGetElement(node);
    return element && std::strcmp(element, name) == 0;
}

// The text of an element node itself, control-character escapes reversed.
ustring ElementText(mxml_node_t* element)
{
    ustring text;
    XMLHelper::GetString(element, nullptr, text, true);
    return text;
}

ustring FromUTF8(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// Each byte passes through unsigned char, since a plain char may be signed and would then widen to
// the wrong 16-bit unit above 0x7F.
void AppendASCII(ustring& out, const char* text)
{
    for (; *text; ++text)
        out.push_back(static_cast<unsigned char>(*text));
}

// Both XML forms pass their masks through here: one below kNarrowFileTypesLimit gains the
// kFileTypesWidening bits, a larger one is kept as read.
uint32_t WidenedFileTypes(uint32_t mask)
{
    return mask < kNarrowFileTypesLimit ? mask | kFileTypesWidening : mask;
}

// Whether a volume can be a mounted disk image: GetVolumeInfo names none on
// the platforms built here, so the mount table is not read for each location.
constexpr bool kDiskImageVolumes = false;

// A location whose Path names the root of a mounted disk image stands for
// the image file.
void ReplaceDiskImageVolumes(IndexSettings& settings)
{
    if (!kDiskImageVolumes)
        return;
    for (IndexedLocation& location : settings.mLocations) {
        if (location.mPath.empty())
            continue;
        try {
            CFileSpec spec(location.mPath, false);
            if (!spec.IsVolume())
                continue;
            std::string mountPoint, diskImagePath, serverURL;
            spec.GetVolumeInfo(mountPoint, diskImagePath, serverURL);
            if (!diskImagePath.empty())
                location.mPath = FromUTF8(diskImagePath);
        } catch (...) {
            // A path that cannot be asked about stays as it is.
        }
    }
}

// Without an Every element the schedule keeps the values settings came with, so a command that
// leaves it out does not reset it.
void ReadSchedule(mxml_node_t* indexSettings, IndexSettings& settings)
{
    mxml_node_t* update = XMLHelper::GetElement(indexSettings, X::update);
    mxml_node_t* every = XMLHelper::GetElement(update, X::every);
    if (!every)
        return;
    XMLHelper::GetBool(every, X::enabled, settings.mUpdateEnabled);
    XMLHelper::GetInt(every, X::day, settings.mUpdateDay);
    XMLHelper::GetInt(every, X::hour, settings.mUpdateHour);
    XMLHelper::GetInt(every, X::minute, settings.mUpdateMinute);
}

// The older IndexedFolders form: paths with filters common to all of them.
void ReadIndexedFolders(mxml_node_t* indexSettings, mxml_node_t* folders, IndexSettings& settings)
{
    // A filter may stand after the paths it applies to, so the filters are gathered first and laid
    // over the locations once all children are read.
    std::vector<ustring> commonIgnoredFolders;
    uint32_t commonFileTypes = kAllFileTypes;
    const size_t first = settings.mLocations.size();
    for (mxml_node_t* child = mxmlGetFirstChild(folders); child; child = mxmlGetNextSibling(child)) {
        if (IsNamedElement(child, X::indexedPath)) {
            IndexedLocation location;
            // This form has no switch for a single path: being listed means enabled, while
            // ReadLocationFromNode starts from disabled.
            location.mEnabled = true;
            location.mPath = ElementText(child);
            settings.mLocations.push_back(std::move(location));
        } else if (IsNamedElement(child, X::ignoredFolder) || IsNamedElement(child, X::ignoredPath)) {
            commonIgnoredFolders.push_back(ElementText(child));
        } else if (IsNamedElement(child, X::ignoredFile)) {
            // Ignored files are kept once for the whole settings, unlike ignored folders, which
            // are copied into each location below.
            settings.mIgnoredFiles.push_back(ElementText(child));
        } else if (IsNamedElement(child, X::fileTypes)) {
            unsigned int mask = 0;
            XMLHelper::GetUInt(child, nullptr, mask);
            commonFileTypes = WidenedFileTypes(mask);
        }
    }
    bool invisible = false;
    XMLHelper::GetBool(indexSettings, X::indexInvisibleFiles, invisible);
    for (size_t i = first; i < settings.mLocations.size(); ++i) {
        IndexedLocation& location = settings.mLocations[i];
        location.mIgnoredFolders = commonIgnoredFolders;
        location.mFileTypes = commonFileTypes;
        location.mIndexInvisibleFiles = invisible;
    }
}

// Writes lower-case digits without prefix or leading zeros: 255 becomes "ff". A 32-bit value needs
// eight digits at most, so the buffer has room to spare.
void AddHex(ustring& out, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    AppendASCII(out, text);
}

// These tests know ASCII only. Any other character ends a word, so an accented letter splits a
// name into separate words around it.
bool IsUpper(unsigned short c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned short c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(unsigned short c) { return c >= '0' && c <= '9'; }
bool IsLetter(unsigned short c) { return IsUpper(c) || IsLower(c); }
bool IsWordChar(unsigned short c) { return IsLetter(c) || IsDigit(c); }

// A word in which case or letters and digits change inside.
bool IsMixedWord(const ustring& text, size_t start, size_t end)
{
    // Starts at the second character because each test looks one back; a one-character word is
    // never mixed. The tests must stay in step with those of SplitMixedWords, or a word would be
    // chosen here and then not split there.
    for (size_t i = start + 1; i < end; ++i) {
        const unsigned short c = text[i];
        const unsigned short previous = text[i - 1];
        if (IsUpper(c) && IsLower(previous))
            return true;
        // Two capitals followed by a small letter mark the end of an acronym, as at the "i" of
        // "XMLFile". A single leading capital, as in "File", is no change, and the index test
        // keeps the look back inside the word.
        if (IsLower(c) && IsUpper(previous) && i >= start + 2 && IsUpper(text[i - 2]))
            return true;
        if (IsDigit(c) && IsLetter(previous))
            return true;
        if (IsLetter(c) && IsDigit(previous))
            return true;
    }
    return false;
}

// "MyReport2008" → "My Report 2008", "XMLFile" → "XML File".
void SplitMixedWords(ustring& text)
{
    size_t i = 1;
    while (i < text.size()) {
        const unsigned short c = text[i];
        const unsigned short previous = text[i - 1];
        const bool beforePreviousUpper = i >= 2 && IsUpper(text[i - 2]);
        if ((IsLower(previous) && IsUpper(c)) || (IsDigit(c) && IsLetter(previous)) ||
            (IsDigit(previous) && IsLetter(c))) {
            // The space takes position i and pushes the examined character to i + 1, so the loop
            // goes on at i + 2, with that character as the previous one.
            text.insert(i, 1, ' ');
            i += 2;
        } else if (IsLower(c) && IsUpper(previous) && beforePreviousUpper) {
            // The last capital belongs to the next word, so the space goes before it. In "XMLFile"
            // this happens at i = 4: the space lands at 3, the "i" moves to 5 and the loop goes on
            // at 6.
            text.insert(i - 1, 1, ' ');
            i += 2;
        } else {
            ++i;
        }
    }
}

}  // namespace

// --- XML form ---

bool ImportSettings(mxml_node_t* parent, IndexSettings& settings)
{
    mxml_node_t* indexSettings = XMLHelper::GetElement(parent, X::indexSettings);
    if (!indexSettings)
        return false;

    // Replaced only when the element is present; otherwise the ignored files that settings came
    // with stay.
    if (mxml_node_t* ignoredFiles = XMLHelper::GetElement(indexSettings, X::ignoredFiles)) {
        settings.mIgnoredFiles.clear();
        ReadStringArrayFromNode(ignoredFiles, nullptr, X::ignoredFile, settings.mIgnoredFiles);
    }

    // The locations are cleared before a new list is looked for, so settings may have changed even
    // when the result is false. A caller that must keep its old settings imports into a copy, as
    // HandleSetSettings does.
    settings.mLocations.clear();
    bool found = false;
    // When both forms are present, the location form wins and the older one is not read.
    if (mxml_node_t* locations = XMLHelper::GetElement(indexSettings, X::indexedLocations)) {
        for (mxml_node_t* child = mxmlGetFirstChild(locations); child; child = mxmlGetNextSibling(child)) {
            if (!IsNamedElement(child, X::location))
                continue;
            IndexedLocation location;
            ReadLocationFromNode(child, location);
            settings.mLocations.push_back(std::move(location));
        }
        // An empty list counts as found too, which lets a command remove all locations.
        found = true;
    } else if (mxml_node_t* folders = XMLHelper::GetElement(indexSettings, X::indexedFolders)) {
        ReadIndexedFolders(indexSettings, folders, settings);
        found = true;
    }

    ReplaceDiskImageVolumes(settings);
    ReadSchedule(indexSettings, settings);
    return found;
}

// The tree has no parent, so the caller owns it and must attach or delete it. Settings read from
// the older folder list come out as full locations, each with its own copy of the common filters.
mxml_node_t* ExportSettings(const IndexSettings& settings)
{
    mxml_node_t* indexSettings = mxmlNewElement(MXML_NO_PARENT, X::indexSettings);
    mxml_node_t* locations = XMLHelper::AddElement(indexSettings, X::indexedLocations);
    for (const IndexedLocation& location : settings.mLocations)
        WriteLocationToNode(XMLHelper::AddElement(locations, X::location), location);
    mxml_node_t* ignored = XMLHelper::AddElement(indexSettings, X::ignoredFiles);
    for (const ustring& file : settings.mIgnoredFiles)
        XMLHelper::AddString(ignored, X::ignoredFile, file, true);
    mxml_node_t* every = XMLHelper::AddElement(XMLHelper::AddElement(indexSettings, X::update), X::every);
    XMLHelper::AddBool(every, X::enabled, settings.mUpdateEnabled);
    XMLHelper::AddInt(every, X::day, settings.mUpdateDay);
    XMLHelper::AddInt(every, X::hour, settings.mUpdateHour);
    XMLHelper::AddInt(every, X::minute, settings.mUpdateMinute);
    return indexSettings;
}

// Each field gets its default before its element is read, so nothing from an earlier use of the
// object survives a missing element. A null node leaves the location untouched.
void ReadLocationFromNode(mxml_node_t* node, IndexedLocation& location)
{
    if (!node)
        return;
    location.mEnabled = false;
    XMLHelper::GetBool(node, X::enabled, location.mEnabled);
    location.mSortOrder.clear();
    XMLHelper::GetString(node, X::sortOrder, location.mSortOrder, true);
    location.mWBDefID.clear();
    XMLHelper::GetString(node, X::wbDefID, location.mWBDefID, true);
    location.mVersion = 0;
    XMLHelper::GetInt(node, X::version, location.mVersion);

    std::string version;
    if (!XMLHelper::GetString(node, X::minOS, version))
        version.clear();
    ParseVersion(version, false, location.mMinOS);
    // The string still holds the minimum here, so it is cleared when no maximum is given;
    // otherwise the minimum would also become the maximum.
    if (!XMLHelper::GetString(node, X::maxOS, version))
        version.clear();
    ParseVersion(version, true, location.mMaxOS);

    location.mName.clear();
    XMLHelper::GetString(node, X::name, location.mName, true);
    location.mComments.clear();
    XMLHelper::GetString(node, X::comments, location.mComments, true);
    location.mIconPath.clear();
    XMLHelper::GetString(node, X::iconPath, location.mIconPath, true);
    location.mPath.clear();
    XMLHelper::GetString(node, X::path, location.mPath, true);

    // The lists are cleared first because ReadStringArrayFromNode appends.
    location.mOnlyIndexInsideFolderPatterns.clear();
    ReadStringArrayFromNode(node, X::onlyIndexInsideFolderPatterns, X::pattern,
                            location.mOnlyIndexInsideFolderPatterns);
    location.mOnlyIndexFilePatterns.clear();
    ReadStringArrayFromNode(node, X::onlyIndexFilePatterns, X::pattern, location.mOnlyIndexFilePatterns);
    location.mIgnoredFolders.clear();
    ReadStringArrayFromNode(node, X::ignoredFolders, X::path, location.mIgnoredFolders);

    // A location that names no file types takes kAllFileTypes.
    unsigned int fileTypes = kAllFileTypes;
    XMLHelper::GetUInt(node, X::fileTypes, fileTypes);
    location.mFileTypes = WidenedFileTypes(fileTypes);
    location.mIndexInvisibleFiles = false;
    XMLHelper::GetBool(node, X::indexInvisibleFiles, location.mIndexInvisibleFiles);
}

// Counterpart of ReadLocationFromNode: a field added to one needs its line in the other, with the
// same escape flag, or it is lost or altered between saving and loading.
void WriteLocationToNode(mxml_node_t* node, const IndexedLocation& location)
{
    XMLHelper::SetBool(node, X::enabled, location.mEnabled);
    XMLHelper::AddString(node, X::sortOrder, location.mSortOrder, true);
    XMLHelper::AddString(node, X::wbDefID, location.mWBDefID, true);
    XMLHelper::AddInt(node, X::version, location.mVersion);
    XMLHelper::AddString(node, X::minOS, VersionText(location.mMinOS));
    XMLHelper::AddString(node, X::maxOS, VersionText(location.mMaxOS));
    XMLHelper::AddString(node, X::name, location.mName, true);
    XMLHelper::AddString(node, X::comments, location.mComments, true);
    XMLHelper::AddString(node, X::iconPath, location.mIconPath, true);
    XMLHelper::AddString(node, X::path, location.mPath, true);
    WriteStringArrayToNode(node, X::onlyIndexInsideFolderPatterns, X::pattern, location.mOnlyIndexInsideFolderPatterns);
    WriteStringArrayToNode(node, X::onlyIndexFilePatterns, X::pattern, location.mOnlyIndexFilePatterns);
    WriteStringArrayToNode(node, X::ignoredFolders, X::path, location.mIgnoredFolders);
    XMLHelper::AddUInt(node, X::fileTypes, location.mFileTypes);
    XMLHelper::AddBool(node, X::indexInvisibleFiles, location.mIndexInvisibleFiles);
}

// Appends the text of each child called itemName and does not clear the list. With a null listName
// the node is itself the list, as ImportSettings uses it. The result tells whether the list
// element exists, not whether it held items.
bool ReadStringArrayFromNode(mxml_node_t* node, const char* listName, const char* itemName,
                             std::vector<ustring>& list)
{
    mxml_node_t* listNode = listName ? XMLHelper::GetElement(node, listName) : node;
    if (!listNode)
        return false;
    for (mxml_node_t* child = mxmlGetFirstChild(listNode); child; child = mxmlGetNextSibling(child))
        if (IsNamedElement(child, itemName))
            list.push_back(ElementText(child));
    return true;
}

// The list element is written even when there are no items, so reading it back finds an empty list
// rather than a missing one.
void WriteStringArrayToNode(mxml_node_t* node, const char* listName, const char* itemName,
                            const std::vector<ustring>& list)
{
    mxml_node_t* listNode = XMLHelper::AddElement(node, listName);
    for (const ustring& item : list)
        XMLHelper::AddString(listNode, itemName, item, true);
}

// Parts left out take the end of the range that keeps the bound widest: "10.5" becomes 10.5.0 as a
// minimum and 10.5.99 as a maximum, which takes in the later 10.5 revisions. An empty text gives
// 0.0.0 or 99.99.99.
void ParseVersion(const std::string& text, bool upperBound, OSVersion& version)
{
    const uint8_t missing = upperBound ? 99 : 0;
    version = OSVersion{missing, missing, missing};
    // strtol stops at the first character that is no digit, so "4b2" counts as 4. The value is
    // kept in 8 bits, so a part has to lie between 0 and 255.
    auto number = [](const char* part) { return static_cast<uint8_t>(std::strtol(part, nullptr, 10)); };
    const size_t firstDot = text.find('.');
    if (firstDot == std::string::npos) {
        if (!text.empty())
            version.mMajor = number(text.c_str());
        return;
    }
    version.mMajor = number(text.substr(0, firstDot).c_str());
    const size_t secondDot = text.find('.', firstDot + 1);
    if (secondDot == std::string::npos) {
        version.mMinor = number(text.c_str() + firstDot + 1);
        return;
    }
    version.mMinor = number(text.substr(firstDot + 1, secondDot - firstDot - 1).c_str());
    version.mRevision = number(text.c_str() + secondDot + 1);
}

// Writes all three parts, so a maximum read as "10.5" is saved as "10.5.99", which parses to the
// same version. Three 8-bit parts need at most 11 characters and the terminator.
std::string VersionText(const OSVersion& version)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", version.mMajor, version.mMinor, version.mRevision);
    return text;
}

// --- Identity and order ---

void GetLocationSignatures(const IndexedLocation& location, ustring& signature)
{
    // The enabled flag, name, comments and sort order stay out of the signature. Switching a
    // location on or off therefore keeps its identity, which HandleSetSettings needs to notice the
    // switch.
    signature = FromUTF8(location.mWBDefID);
    signature.push_back(kSignaturePartSeparator);
    signature += location.mPath;
    // A plain path is identified by the path alone, so a change of its filters leaves it the same
    // location. With a definition ID the filters belong to the identity, and a changed filter
    // makes another location.
    if (location.mWBDefID.empty())
        return;
    for (const ustring& pattern : location.mOnlyIndexInsideFolderPatterns) {
        signature.push_back(kSignatureFolderPattern);
        signature += pattern;
    }
    for (const ustring& pattern : location.mOnlyIndexFilePatterns) {
        signature.push_back(kSignatureFilePattern);
        signature += pattern;
    }
    for (const ustring& folder : location.mIgnoredFolders) {
        signature.push_back(kSignatureIgnoredFolder);
        signature += folder;
    }
    signature.push_back(kSignaturePartSeparator);
    // The text ends with the mask and the flag: for mask 255 with invisible files indexed, "ff", a
    // separator and "1".
    AddHex(signature, location.mFileTypes);
    signature.push_back(kSignaturePartSeparator);
    signature.push_back(location.mIndexInvisibleFiles ? '1' : '0');
}

ustring LocationSignature(const IndexedLocation& location)
{
    ustring signature;
    GetLocationSignatures(location, signature);
    return signature;
}

bool IdenticalLocationSignatures(const IndexedLocation& a, const IndexedLocation& b)
{
    return LocationSignature(a) == LocationSignature(b);
}

// Puts the sort order after the first two parts of the ID, so definitions of one domain stay
// together: order "5" and "com.example.app" give "com.example.5.app". For the prefix above it goes
// in front of everything: "5.com.apple.mail". With no sort order, or fewer than two dots in the
// ID, the key is the ID itself.
void BuildSortString(const std::string& sortOrder, const std::string& wbDefID, std::string& key)
{
    key = wbDefID;
    if (sortOrder.empty())
        return;
    const size_t firstDot = wbDefID.find('.');
    const size_t secondDot = firstDot == std::string::npos ? std::string::npos : wbDefID.find('.', firstDot + 1);
    if (secondDot == std::string::npos)
        return;
    const std::string domain = wbDefID.substr(0, secondDot);
    if (domain == kAppleDefinitionPrefix)
        key = sortOrder + "." + wbDefID;
    else
        key = domain + "." + sortOrder + wbDefID.substr(secondDot);
}

bool AllStringsEqual(const std::vector<ustring>& a, const std::vector<ustring>& b) { return a == b; }

// --- SetSettings ---

void RemoveDisabledWBDefs(IndexSettings& settings)
{
    // Goes from the end so that an erase does not shift entries still to be visited. Comparing
    // before the decrement lets the unsigned index stop after entry 0.
    for (size_t i = settings.mLocations.size(); i-- > 0;) {
        const IndexedLocation& location = settings.mLocations[i];
        // A switched-off plain path stays in the list; only definitions are dropped.
        if (!location.mWBDefID.empty() && !location.mEnabled)
            settings.mLocations.erase(settings.mLocations.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

namespace {

// The lists are compared in order, so the same patterns in another order count as a change.
bool SameFilters(const IndexedLocation& a, const IndexedLocation& b)
{
    return AllStringsEqual(a.mOnlyIndexInsideFolderPatterns, b.mOnlyIndexInsideFolderPatterns) &&
           AllStringsEqual(a.mOnlyIndexFilePatterns, b.mOnlyIndexFilePatterns) &&
           AllStringsEqual(a.mIgnoredFolders, b.mIgnoredFolders) && a.mFileTypes == b.mFileTypes &&
           a.mIndexInvisibleFiles == b.mIndexInvisibleFiles;
}

// Returns the first match, or null. The pointer leads into the vector and holds only while the
// vector is not changed.
const IndexedLocation* FindBySignature(const std::vector<IndexedLocation>& locations, const ustring& signature)
{
    for (const IndexedLocation& location : locations)
        if (LocationSignature(location) == signature)
            return &location;
    return nullptr;
}

}  // namespace

bool HandleSetSettings(mxml_node_t* command, IndexSettings& settings, SettingsChangeTarget& target)
{
    // Copied before settings is replaced, since both loops below compare the old locations with
    // the new ones.
    const std::vector<IndexedLocation> previous = settings.mLocations;
    IndexSettings imported = settings;
    // On false nothing has happened yet: settings, queue and Config are as before.
    if (!ImportSettings(command, imported))
        return false;
    settings = std::move(imported);
    // Comes before the comparison, so a definition just switched off is missing from the new list
    // and is handled as a removed location by the second loop.
    RemoveDisabledWBDefs(settings);
    target.WriteConfigFile(true);

    bool changed = false;
    bool firstCrawl = true;
    // Only the first crawl queued by this command carries a true firstCrawl.
    auto queueCrawl = [&](const IndexedLocation& location) {
        target.QueueCrawlerSession(location, kSetSettingsPathFlags, kSetSettingsPhase, ustring(), 0, firstCrawl);
        firstCrawl = false;
    };

    for (const IndexedLocation& now : settings.mLocations) {
        const IndexedLocation* before = FindBySignature(previous, LocationSignature(now));
        if (!before) {
            if (now.mEnabled) {
                // The abort has to come before the queueing; the other way round it would take out
                // the crawl just queued.
                target.AbortAndRemoveLocationFromQueue(now);
                queueCrawl(now);
            }
        } else if (before->mEnabled && !now.mEnabled) {
            // Only plain paths get here, as switched-off definitions have already been dropped.
            changed = true;
            target.AbortAndRemoveLocationFromQueue(now);
        } else if (before->mEnabled && now.mEnabled) {
            // This finds changed filters of plain paths. A definition's filters are part of its
            // signature, so a change there shows up as one new location and one removed.
            if (!SameFilters(*before, now)) {
                changed = true;
                target.AbortAndRemoveLocationFromQueue(now);
            }
        } else if (!before->mEnabled && now.mEnabled) {
            target.AbortAndRemoveLocationFromQueue(now);
            queueCrawl(now);
        }
    }
    // Second pass, for locations that have no match in the new list. One that was already disabled
    // needs no action.
    for (const IndexedLocation& before : previous) {
        if (FindBySignature(settings.mLocations, LocationSignature(before)))
            continue;
        if (before.mEnabled) {
            changed = true;
            target.AbortAndRemoveLocationFromQueue(before);
        }
    }

    // Set when an enabled location was switched off, removed or given other filters. The whole
    // queue is then dropped, crawls queued above included, and HandleUpdate takes over. New or
    // newly enabled locations alone do not lead here; their own crawls are enough.
    if (changed) {
        target.AbortAndRemoveAllLocationsFromQueue();
        target.HandleUpdate();
    }
    target.WriteConfigFile(true);
    return true;
}

// --- Indexed paths ---

bool IsWin32Path(const ustring& path)
{
    // The first separator decides: "a\b/c" is a Windows path and "a/b\c" is not. A path without
    // any separator, even "C:", is not one either.
    for (unsigned short c : path) {
        if (c == '\\')
            return true;
        if (c == '/')
            return false;
    }
    return false;
}

bool IsWin32Path(const std::string& path) { return IsWin32Path(FromUTF8(path)); }

namespace {

// An absolute POSIX path with its doubled slashes, "." folders and final
// slash taken away, as the walk writes the paths below it.
ustring WalkedPosixForm(const ustring& path)
{
    ustring walked;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == ustring::npos)
            end = path.size();
        const size_t length = end - start;
        // Doubled, leading and final slashes give empty pieces, which are skipped along with ".":
        // "/a//b/./c/" becomes "/a/b/c". A ".." piece is kept as it stands.
        if (length > 0 && !(length == 1 && path[start] == '.')) {
            walked.push_back('/');
            walked.append(path, start, length);
        }
        start = end + 1;
    }
    // A path of nothing but slashes and dots leaves no pieces and stands for the root.
    return walked.empty() ? ustring(1, '/') : walked;
}

}  // namespace

// Brings a path to one spelling, so that it can be compared with paths found by the walk. Relative
// POSIX paths and empty ones come back unchanged.
ustring WalkedForm(const ustring& path)
{
    auto letter = [](unsigned short c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // A drive letter settles the matter before the separators are looked at, so "c:/docs/" is
    // treated as a Windows path and becomes "C:\docs".
    const bool drive = path.size() >= 2 && letter(path[0]) && path[1] == ':';
    if (!drive && !IsWin32Path(path))
        return !path.empty() && path[0] == '/' ? WalkedPosixForm(path) : path;
    ustring walked = path;
    for (unsigned short& c : walked)
        if (c == '/')
            c = '\\';
    if (drive && walked[0] >= 'a')
        walked[0] = static_cast<unsigned short>(walked[0] - 'a' + 'A');
    // "C:\" and "\\" keep theirs.
    while (walked.size() > 3 && walked.back() == '\\')
        walked.pop_back();
    return walked;
}

// Gives the last part of the path and the folder directly above it: "/docs/work/MyReport2008.txt"
// yields "MyReport2008.txt" and "work". Without a separator containerName is not written and keeps
// the caller's value. The file name may carry extra words at its end, so it is not always the bare
// name on disk.
void ExtractFileNameAndContainerName(const ustring& path, ustring& fileName, ustring& containerName,
                                     unsigned short separator)
{
    const size_t last = path.rfind(separator);
    if (last == ustring::npos) {
        fileName = path;
    } else {
        fileName = path.substr(last + 1);
        // With the separator at position 0 there is nothing before it to search, and last - 1
        // would wrap round to the largest index and find the same separator again.
        const size_t before = last == 0 ? ustring::npos : path.rfind(separator, last - 1);
        const size_t start = before == ustring::npos ? 0 : before + 1;
        containerName = path.substr(start, last - start);
    }

    ustring extra;
    size_t i = 0;
    while (i < fileName.size()) {
        if (!IsWordChar(fileName[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < fileName.size() && IsWordChar(fileName[end]))
            ++end;
        // Only mixed words are collected: in "MyReport2008.txt" that is "MyReport2008", while
        // "txt" is passed over.
        if (IsMixedWord(fileName, i, end)) {
            if (!extra.empty())
                extra.push_back(' ');
            extra.append(fileName, i, end - i);
        }
        i = end;
    }
    // Splitting waits until all words are joined. The spaces between them are neither letters nor
    // digits, so no further split arises where two words meet.
    SplitMixedWords(extra);
    if (!extra.empty()) {
        // The words go behind a separator, which keeps the real name in front of them: the example
        // ends in "My Report 2008". A name without mixed words gets no separator.
        fileName.append(CrawlerCommand::metadataSeparator, CrawlerCommand::metadataSeparatorLength);
        fileName += extra;
    }
}
