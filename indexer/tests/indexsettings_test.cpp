/*
 * Checks that index settings survive the trip through XML, that locations are compared and sorted
 * by derived strings, and that paths are normalised. It also checks that a settings command turns
 * the difference between old and new locations into an exact sequence of crawl queue calls. Small
 * builders make locations, settings and parsed trees. For commands, the wanted settings are
 * exported, put below a parent element and handed to HandleSetSettings, while RecordingTarget
 * notes each call as a string. Most tests are tables whose rows build their own inputs, so the
 * rows do not depend on one another.
 */
#include "indexer/indexsettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/text/utfconverter.h"
#include "foundation/tests/support/utf16text.h"

namespace X = IndexSettingsXML;

namespace {

// The tree of an XML text (its root element).
Tree Parse(const std::string& text)
{
    mxml_node_t* holder = XMLHelper::LoadUnderHolder(text.c_str());
    // A fatal ASSERT needs a function returning void, so a failed load is only recorded here and
    // the Tree is still built over the null pointer.
    EXPECT_NE(holder, nullptr) << text;
    return Tree(holder);
}

// Leaves mWBDefID empty, which makes this a user location: its signature is its path alone. The
// highest OS version is set explicitly because a default-constructed location has 0.0.0 as its
// upper bound.
IndexedLocation UserLocation(const std::string& path, bool enabled = true)
{
    IndexedLocation location;
    location.mEnabled = enabled;
    location.mPath = U(path);
    location.mFileTypes = kAllFileTypes;
    location.mMaxOS = kHighestOSVersion;
    return location;
}

// A non-empty mWBDefID makes this a definition location. Its filters then count in its signature,
// and HandleSetSettings drops it when it is disabled. The one file pattern gives the signature
// test something to clear.
IndexedLocation DefinitionLocation(const std::string& id, const std::string& path, bool enabled = true)
{
    IndexedLocation location = UserLocation(path, enabled);
    location.mWBDefID = id;
    location.mVersion = 1;
    location.mOnlyIndexFilePatterns = {U("*.mbox")};
    return location;
}

// Gives the fields distinctive values, so that one lost or swapped in export or import breaks the
// equality check. Other tests use it as the settings already in force and rely on its single
// ignored file and its enabled schedule. A new field in the settings should get a telling value
// here too.
IndexSettings SampleSettings()
{
    IndexSettings settings;
    IndexedLocation full = DefinitionLocation("org.example.mail", "/home/u/Mail");
    full.mSortOrder = "20";
    full.mMinOS = OSVersion{10, 4, 0};
    full.mMaxOS = OSVersion{10, 6, 99};
    full.mName = U("Mail ‖ boxes");
    // The hex escape ends at the "o", which is no hex digit, so exactly one control character
    // stands between the two words.
    full.mComments = U("line\x01one");  // a control character travels escaped
    full.mIconPath = U("/usr/share/icons/mail.png");
    full.mOnlyIndexInsideFolderPatterns = {U("Inbox*"), U("Sent")};
    full.mIgnoredFolders = {U("/home/u/Mail/Trash")};
    full.mFileTypes = 0x00FF0080;  // at or above 0x10000: read back as written
    full.mIndexInvisibleFiles = true;
    settings.mLocations.push_back(full);
    settings.mLocations.push_back(UserLocation("/home/u/Documents"));
    // A disabled user location is part of the settings and must come back from an import; dropping
    // disabled entries concerns definition locations in HandleSetSettings.
    settings.mLocations.push_back(UserLocation("/srv/shared", false));
    settings.mIgnoredFiles = {U("/home/u/Documents/broken.pdf")};
    settings.mUpdateEnabled = true;
    settings.mUpdateDay = 2;
    settings.mUpdateHour = 23;
    settings.mUpdateMinute = 45;
    return settings;
}

// Wraps an exported IndexSettings into a parent, as a command or Config would.
Tree Wrapped(mxml_node_t* indexSettings, const char* parentName = "SetSettings")
{
    mxml_node_t* parent = mxmlNewElement(MXML_NO_PARENT, parentName);
    // With no sibling named, the node becomes the parent's last child. From then on it belongs to
    // the parent and is deleted along with it, so a caller must not delete the exported node
    // separately.
    mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, indexSettings);
    return Tree(parent);
}

}  // namespace

// Saving to text and parsing again brings escaping and number formatting into the comparison,
// which passing the exported tree straight to ImportSettings would skip.
TEST(IndexSettingsXMLTest, ExportThenImportGivesTheSameSettings)
{
    const IndexSettings settings = SampleSettings();
    Tree parent = Wrapped(ExportSettings(settings));
    // Through text, as the settings travel.
    Tree reread = Parse(Saved(parent.get()));

    IndexSettings read;
    ASSERT_TRUE(ImportSettings(reread.get(), read));
    EXPECT_EQ(read, settings);
}

// Uses a default-constructed location, so that any element left out for being empty, zero or false
// would show up as a gap in the list of fifteen names. The comparison of vectors also fixes their
// order.
TEST(IndexSettingsXMLTest, EveryLocationElementIsWrittenInOrderEvenWhenEmpty)
{
    IndexSettings settings;
    settings.mLocations.push_back(IndexedLocation());
    Tree exported(ExportSettings(settings));
    mxml_node_t* location = XMLHelper::GetElement(exported.get(), X::location);
    ASSERT_NE(location, nullptr);
    std::vector<std::string> names;
    // Walks direct children only, so elements nested inside the pattern and folder lists do not
    // count; the type check skips text nodes such as white space.
    for (mxml_node_t* child = mxmlGetFirstChild(location); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            names.push_back(mxmlGetElement(child));
    const std::vector<std::string> expected = {
        X::enabled, X::sortOrder, X::wbDefID, X::version, X::minOS, X::maxOS, X::name, X::comments, X::iconPath,
        X::path, X::onlyIndexInsideFolderPatterns, X::onlyIndexFilePatterns, X::ignoredFolders, X::fileTypes,
        X::indexInvisibleFiles};
    EXPECT_EQ(names, expected);

    // An unset upper bound is written as 0.0.0, not omitted. That differs from a missing element,
    // which is read as kHighestOSVersion, so a default location written and read back keeps 0.0.0
    // as its maximum.
    std::string minOS, maxOS;
    XMLHelper::GetString(location, X::minOS, minOS);
    XMLHelper::GetString(location, X::maxOS, maxOS);
    EXPECT_EQ(minOS, "0.0.0");
    EXPECT_EQ(maxOS, "0.0.0");
}

// Path is the one element given. An absent FileTypes means kAllFileTypes, unlike a written 0,
// which becomes 0xFFFF0000, and an absent Enabled means disabled.
TEST(IndexSettingsXMLTest, MissingLocationElementsTakeTheirDefaults)
{
    Tree tree = Parse("<X><IndexSettings><IndexedLocations><Location><Path>/a</Path></Location>"
                      "</IndexedLocations></IndexSettings></X>");
    IndexSettings settings;
    ASSERT_TRUE(ImportSettings(tree.get(), settings));
    // Fatal, because the next line indexes the vector and an empty one would make that undefined
    // behaviour.
    ASSERT_EQ(settings.mLocations.size(), 1u);
    const IndexedLocation& location = settings.mLocations[0];
    EXPECT_FALSE(location.mEnabled);
    EXPECT_EQ(location.mVersion, 0);
    EXPECT_EQ(location.mMinOS, kLowestOSVersion);
    EXPECT_EQ(location.mMaxOS, kHighestOSVersion);
    EXPECT_EQ(location.mFileTypes, kAllFileTypes);
    EXPECT_FALSE(location.mIndexInvisibleFiles);
    EXPECT_EQ(location.mPath, U("/a"));
    // The schedule keeps its values without an Update element.
    EXPECT_EQ(settings.mUpdateDay, -1);
    EXPECT_EQ(settings.mUpdateHour, 3);
}

// A value below 0x10000 gets its upper 16 bits set: 255 is 0x000000FF and becomes 0xFFFF00FF. From
// 65536, which is 0x10000, the value stays as it is. The last two rows exceed a signed 32-bit
// integer, so the number has to be read as unsigned.
TEST(IndexSettingsXMLTest, FileTypesOfASettingsLocationAreWidenedBelow0x10000)
{
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"255", 0xFFFF00FFu},
        {"0", 0xFFFF0000u},
        {"65535", 0xFFFFFFFFu},
        {"65536", 0x10000u},
        {"4294967295", 0xFFFFFFFFu},
        {"2147483648", 0x80000000u},
    };
    for (const Case& c : cases) {
        Tree tree = Parse(std::string("<Location><FileTypes>") + c.text + "</FileTypes></Location>");
        IndexedLocation location;
        // ReadLocationFromNode takes the Location element itself, so no surrounding IndexSettings
        // is needed.
        ReadLocationFromNode(XMLHelper::GetElement(tree.get(), X::location), location);
        EXPECT_EQ(location.mFileTypes, c.expected) << c.text;
    }
}

// Each IndexedPath becomes an enabled location of its own, while the filters are shared.
// IgnoredFolder and IgnoredPath feed one list in document order, so both locations get both
// folders, even /home/u/b/cache, which lies below the second alone. The ignored file goes to the
// settings, not to a location.
TEST(IndexSettingsXMLTest, OlderIndexedFoldersFormGivesCommonFilters)
{
    Tree tree = Parse("<Config><IndexSettings><IndexedFolders>"
                      "<IndexedPath>/home/u/a</IndexedPath>"
                      "<IgnoredFolder>/home/u/a/tmp</IgnoredFolder>"
                      "<IndexedPath>/home/u/b</IndexedPath>"
                      "<IgnoredPath>/home/u/b/cache</IgnoredPath>"
                      "<IgnoredFile>/home/u/a/bad.doc</IgnoredFile>"
                      "<FileTypes>255</FileTypes>"
                      "</IndexedFolders><IndexInvisibleFiles>true</IndexInvisibleFiles></IndexSettings></Config>");
    IndexSettings settings;
    ASSERT_TRUE(ImportSettings(tree.get(), settings));
    ASSERT_EQ(settings.mLocations.size(), 2u);
    for (const IndexedLocation& location : settings.mLocations) {
        EXPECT_TRUE(location.mEnabled);
        EXPECT_TRUE(location.mWBDefID.empty());
        EXPECT_EQ(location.mIgnoredFolders, (std::vector<ustring>{U("/home/u/a/tmp"), U("/home/u/b/cache")}));
        EXPECT_EQ(location.mFileTypes, 0xFFFF00FFu);
        EXPECT_TRUE(location.mIndexInvisibleFiles);
    }
    EXPECT_EQ(settings.mLocations[0].mPath, U("/home/u/a"));
    EXPECT_EQ(settings.mLocations[1].mPath, U("/home/u/b"));
    EXPECT_EQ(settings.mIgnoredFiles, std::vector<ustring>{U("/home/u/a/bad.doc")});

    // Without a mask or an invisible files element, the older form falls back to the same values
    // as the newer one.
    Tree noMask = Parse("<C><IndexSettings><IndexedFolders><IndexedPath>/x</IndexedPath></IndexedFolders>"
                        "</IndexSettings></C>");
    IndexSettings plain;
    ASSERT_TRUE(ImportSettings(noMask.get(), plain));
    ASSERT_EQ(plain.mLocations.size(), 1u);
    EXPECT_EQ(plain.mLocations[0].mFileTypes, kAllFileTypes);
    EXPECT_FALSE(plain.mLocations[0].mIndexInvisibleFiles);
}

// The result tells whether a location list was found, not whether anything changed: the fourth row
// returns false and still empties the ignored files. An empty list counts as found.
TEST(IndexSettingsXMLTest, ImportWithoutALocationListReportsFalse)
{
    struct Case {
        const char* text;
        bool found;
        size_t ignoredFiles;
    } cases[] = {
        {"<C/>", false, 1},                                   // no IndexSettings: nothing changes
        {"<IndexSettings><IndexedLocations/></IndexSettings>", false, 1},  // the parent itself does not count
        {"<C><IndexSettings/></C>", false, 1},
        {"<C><IndexSettings><IgnoredFiles/></IndexSettings></C>", false, 0},
        {"<C><IndexSettings><IndexedLocations/></IndexSettings></C>", true, 1},
    };
    for (const Case& c : cases) {
        Tree tree = Parse(c.text);
        IndexSettings settings;
        // One entry to start with lets the count tell the outcomes apart: 1 means the list was
        // left alone, 0 that it was emptied.
        settings.mIgnoredFiles = {U("/kept")};
        // The parsed text hangs below a holder element, so its first child is the text's own root.
        // Passing the holder would let the second row find its IndexSettings.
        EXPECT_EQ(ImportSettings(mxmlGetFirstChild(tree.get()), settings), c.found) << c.text;
        EXPECT_EQ(settings.mIgnoredFiles.size(), c.ignoredFiles) << c.text;
    }
}

// Missing parts become 0 for a lower bound and 99 for an upper one, so a maximum of "10.4" reads
// as 10.4.99 and still admits 10.4.11. Text after the third number is ignored, as in
// "6.1.0-18-amd64". The cut to 8 bits turns 300 into 300 - 256 = 44.
TEST(IndexSettingsXMLTest, ParseVersionFillsMissingPartsByBound)
{
    struct Case {
        const char* text;
        bool upper;
        OSVersion expected;
    } cases[] = {
        {"", false, {0, 0, 0}},          {"", true, {99, 99, 99}},       {"10", false, {10, 0, 0}},
        {"10", true, {10, 99, 99}},      {"10.4", true, {10, 4, 99}},    {"10.4", false, {10, 4, 0}},
        {"10.5.8", true, {10, 5, 8}},    {"6.1.0-18-amd64", false, {6, 1, 0}},
        {"300.1.2", false, {44, 1, 2}},  // each number is cut to 8 bits
        {"x.y", false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        OSVersion version;
        ParseVersion(c.text, c.upper, version);
        EXPECT_EQ(version, c.expected) << c.text << (c.upper ? " upper" : " lower");
    }
}

// The signature decides whether two locations count as the same in a settings change. A user
// location gives an empty ID, the separator and its path. A definition location adds its folder
// patterns, file patterns, ignored folders, file types in hexadecimal and the invisible files
// flag, each behind its own mark.
TEST(LocationSignatureTest, UserLocationsAreTheirPathDefinitionsTheirFilters)
{
    IndexedLocation user = UserLocation("/home/u/Documents");
    EXPECT_EQ(LocationSignature(user), U("‖/home/u/Documents"));

    // Neither filters nor the enabled flag enter a user location's signature, so a change to them
    // has to be noticed by other means than the signature.
    IndexedLocation otherFilters = user;
    otherFilters.mOnlyIndexFilePatterns = {U("*.txt")};
    otherFilters.mEnabled = false;
    EXPECT_TRUE(IdenticalLocationSignatures(user, otherFilters));

    IndexedLocation definition = DefinitionLocation("org.example.mail", "/home/u/Mail");
    // These values must be set before the table below runs: clearing an ignored folder or turning
    // the flag off changes the signature only if there was something to clear or turn off.
    definition.mOnlyIndexInsideFolderPatterns = {U("In*")};
    definition.mIgnoredFolders = {U("/t")};
    definition.mFileTypes = 0xFFFF00FFu;
    definition.mIndexInvisibleFiles = true;
    EXPECT_EQ(LocationSignature(definition), U("org.example.mail‖/home/u/Mail╎In*╬*.mbox╠/t‖ffff00ff‖1"));

    struct Case {
        const char* what;
        void (*change)(IndexedLocation&);
    } changes[] = {
        {"folder pattern", [](IndexedLocation& l) { l.mOnlyIndexInsideFolderPatterns.push_back(U("x")); }},
        {"file pattern", [](IndexedLocation& l) { l.mOnlyIndexFilePatterns.clear(); }},
        {"ignored folder", [](IndexedLocation& l) { l.mIgnoredFolders.clear(); }},
        {"file types", [](IndexedLocation& l) { l.mFileTypes = 1; }},
        {"invisible files", [](IndexedLocation& l) { l.mIndexInvisibleFiles = false; }},
        {"path", [](IndexedLocation& l) { l.mPath = U("/elsewhere"); }},
        {"definition", [](IndexedLocation& l) { l.mWBDefID = "org.example.other"; }},
    };
    for (const Case& c : changes) {
        // A fresh copy for each row keeps the changes apart, so a failure points to the one field
        // that the row alters.
        IndexedLocation changed = definition;
        c.change(changed);
        EXPECT_FALSE(IdenticalLocationSignatures(definition, changed)) << c.what;
    }
    // Name and version stay out of the signature, so a definition that is merely renamed or given
    // a new version remains the same location.
    IndexedLocation renamed = definition;
    renamed.mName = U("Another name");
    renamed.mVersion = 7;
    EXPECT_TRUE(IdenticalLocationSignatures(definition, renamed));
}

// The sort order goes in after the second dot of the ID: "org.example.mail" with "10" gives
// "org.example.10.mail". IDs beginning with com.apple get it in front instead. With fewer than two
// dots the order is dropped, and an empty ID gives an empty key whatever the order.
TEST(LocationSignatureTest, SortKeys)
{
    struct Case {
        const char* sortOrder;
        const char* id;
        const char* expected;
    } cases[] = {
        {"", "", ""},
        {"10", "", ""},
        {"", "org.example.mail", "org.example.mail"},
        {"10", "org.example.mail", "org.example.10.mail"},
        {"10", "org.example.mail.local", "org.example.10.mail.local"},
        {"10", "com.apple.mail", "10.com.apple.mail"},
        {"10", "org.example", "org.example"},  // fewer than two dots
    };
    for (const Case& c : cases) {
        // The old content proves that the key is replaced, not appended to, even where the result
        // is empty.
        std::string key = "stale";
        BuildSortString(c.sortOrder, c.id, key);
        EXPECT_EQ(key, c.expected) << c.sortOrder << " / " << c.id;
    }
}

// --- SetSettings ---

namespace {

// Records what a settings change asks of the crawl queue, in order.
class RecordingTarget : public SettingsChangeTarget {
public:
    void AbortAndRemoveLocationFromQueue(const IndexedLocation& location) override
    {
        mCalls.push_back("abort " + Utf8(location.mPath));
    }
    void AbortAndRemoveAllLocationsFromQueue() override { mCalls.push_back("abort all"); }
    // Flags and phase are recorded by value, but a resume path or progress only as a word when
    // present. The expected strings in the tests lack both words, so they also assert that a new
    // crawl starts from the beginning.
    void QueueCrawlerSession(const IndexedLocation& location, int pathFlags, int phase, const ustring& resumePath,
                             int resumeProgress, bool startsUpdate) override
    {
        mCalls.push_back("queue " + Utf8(location.mPath) + " flags " + std::to_string(pathFlags) + " phase " +
                         std::to_string(phase) + (resumePath.empty() ? "" : " resume") +
                         (resumeProgress ? " progress" : "") + (startsUpdate ? " starts" : ""));
    }
    void HandleUpdate() override { mCalls.push_back("update"); }
    void WriteConfigFile(bool running) override { mCalls.push_back(running ? "write" : "write stopped"); }

    std::vector<std::string> mCalls;
};

// Takes the wanted settings through export, so the handler sees them as a command does. It changes
// settings in place and returns whether the command was accepted.
bool SetSettings(IndexSettings& settings, const IndexSettings& wanted, RecordingTarget& target)
{
    Tree command = Wrapped(ExportSettings(wanted));
    return HandleSetSettings(command.get(), settings, target);
}

}  // namespace

TEST(SetSettingsTest, DiffsAskForTheRightCrawls)
{
    using Calls = std::vector<std::string>;
    // The configuration is written before and after the changes, even when there are none. A
    // location that is added or enabled is aborted and queued by itself, and the first one queued
    // starts the update. One that is removed, disabled or given other filters is aborted, then the
    // whole queue is cleared and the update run again. Additions come before removals in the
    // sequence.
    struct Case {
        const char* what;
        std::vector<IndexedLocation> before;
        std::vector<IndexedLocation> after;
        Calls expected;
    } cases[] = {
        {"nothing changes", {UserLocation("/a")}, {UserLocation("/a")}, {"write", "write"}},
        {"only an added enabled location is crawled",
         {UserLocation("/a")},
         {UserLocation("/a"), UserLocation("/b")},
         {"write", "abort /b", "queue /b flags 7 phase 1 starts", "write"}},
        {"an added disabled location is not crawled",
         {UserLocation("/a")},
         {UserLocation("/a"), UserLocation("/b", false)},
         {"write", "write"}},
        {"only disabling restarts the whole update",
         {UserLocation("/a"), UserLocation("/b")},
         {UserLocation("/a"), UserLocation("/b", false)},
         {"write", "abort /b", "abort all", "update", "write"}},
        {"enabling crawls that location, the first crawl starts the update",
         {UserLocation("/a", false), UserLocation("/b", false)},
         {UserLocation("/a"), UserLocation("/b")},
         {"write", "abort /a", "queue /a flags 7 phase 1 starts", "abort /b", "queue /b flags 7 phase 1",
          "write"}},
        {"removing an enabled location restarts the update",
         {UserLocation("/a"), UserLocation("/b")},
         {UserLocation("/a")},
         {"write", "abort /b", "abort all", "update", "write"}},
        {"removing a disabled location changes nothing",
         {UserLocation("/a"), UserLocation("/b", false)},
         {UserLocation("/a")},
         {"write", "write"}},
        {"new filters of a user location restart the update",
         {UserLocation("/a")},
         {[] {
             IndexedLocation l = UserLocation("/a");
             // The path, and so the signature, stays the same; the location is matched with its
             // old self and the changed filter leads to a restart, with no separate crawl queued.
             l.mIgnoredFolders = {U("/a/tmp")};
             return l;
         }()},
         {"write", "abort /a", "abort all", "update", "write"}},
        {"new filters of a definition location: the old one is removed, the new one added",
         {DefinitionLocation("org.example.mail", "/m")},
         {[] {
             IndexedLocation l = DefinitionLocation("org.example.mail", "/m");
             // File types belong to a definition's signature, so the diff sees two different
             // locations with the same path. That is why "abort /m" appears twice: once for the
             // addition, once for the removal.
             l.mFileTypes = 1;
             return l;
         }()},
         {"write", "abort /m", "queue /m flags 7 phase 1 starts", "abort /m", "abort all", "update", "write"}},
        {"a disabled definition location is dropped before the diff",
         {UserLocation("/a")},
         {UserLocation("/a"), DefinitionLocation("org.example.mail", "/m", false)},
         {"write", "write"}},
    };
    for (const Case& c : cases) {
        IndexSettings settings;
        // Only the locations are filled in. Schedule and ignored files stay at their defaults on
        // both sides, so the recorded calls come from the location diff alone.
        settings.mLocations = c.before;
        IndexSettings wanted;
        wanted.mLocations = c.after;
        RecordingTarget target;
        ASSERT_TRUE(SetSettings(settings, wanted, target)) << c.what;
        EXPECT_EQ(target.mCalls, c.expected) << c.what;
    }
}

// The new list replaces the three sample locations instead of being merged with them, and the
// disabled definition is missing from the stored settings, not just from the crawls. The negative
// day is kept as given.
TEST(SetSettingsTest, TakesTheNewSettingsWithoutDisabledDefinitions)
{
    IndexSettings settings = SampleSettings();
    IndexSettings wanted;
    wanted.mLocations = {UserLocation("/x"), DefinitionLocation("org.example.mail", "/m", false)};
    wanted.mUpdateEnabled = false;
    wanted.mUpdateDay = -30;
    RecordingTarget target;
    ASSERT_TRUE(SetSettings(settings, wanted, target));
    ASSERT_EQ(settings.mLocations.size(), 1u);
    EXPECT_EQ(settings.mLocations[0].mPath, U("/x"));
    EXPECT_EQ(settings.mUpdateDay, -30);
    EXPECT_FALSE(settings.mUpdateEnabled);
    // An exported settings element always holds IgnoredFiles: empty here.
    EXPECT_TRUE(settings.mIgnoredFiles.empty());
}

// Both commands act on the same settings in turn: the first must leave the one ignored file in
// place, or the second would have nothing to empty. An empty IndexedLocations is a valid list, so
// both commands are accepted.
TEST(SetSettingsTest, IgnoredFilesAreKeptWithoutTheirElementAndEmptiedByAnEmptyOne)
{
    IndexSettings settings = SampleSettings();
    RecordingTarget target;
    Tree without = Parse("<SetSettings><IndexSettings><IndexedLocations/></IndexSettings></SetSettings>");
    ASSERT_TRUE(HandleSetSettings(without.get(), settings, target));
    EXPECT_EQ(settings.mIgnoredFiles.size(), 1u);

    Tree empty = Parse("<SetSettings><IndexSettings><IndexedLocations/><IgnoredFiles/></IndexSettings></SetSettings>");
    ASSERT_TRUE(HandleSetSettings(empty.get(), settings, target));
    EXPECT_TRUE(settings.mIgnoredFiles.empty());
}

TEST(SetSettingsTest, ARefusedCommandChangesNothing)
{
    const char* commands[] = {
        "<SetSettings/>",
        "<SetSettings><IndexSettings/></SetSettings>",
        ("<SetSettings><IndexSettings><IgnoredFiles/><Update><Every><Day>4</Day></Every></Update>"
         "</IndexSettings></SetSettings>"),
    };
    // The third command is the telling one: ImportSettings empties the ignored files of its target
    // even when it returns false for want of a location list. The handler therefore must not let a
    // refused import reach the settings in force. A refusal also leaves the configuration
    // unwritten, unlike an accepted command without changes.
    for (const char* text : commands) {
        IndexSettings settings = SampleSettings();
        RecordingTarget target;
        Tree command = Parse(text);
        EXPECT_FALSE(HandleSetSettings(command.get(), settings, target)) << text;
        EXPECT_EQ(settings, SampleSettings()) << text;
        EXPECT_TRUE(target.mCalls.empty()) << text;
    }
}

// --- Indexed paths ---

TEST(IndexedPathTest, WindowsPathsHaveABackslashBeforeTheFirstSlash)
{
    // Whichever separator comes first decides, so "C:\a/b" is a Windows path and "/a\b" is not.
    // Without a separator the answer is false.
    struct Case {
        const char* path;
        bool win32;
    } cases[] = {
        {"C:\\a/b", true}, {"/a\\b", false}, {"C:\\Users\\a.doc", true}, {"/home/u/a.doc", false},
        {"plain", false},  {"", false},      {"\\", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWin32Path(std::string(c.path)), c.win32) << c.path;
        // The overload for UTF-16 text must agree with the one for byte strings.
        EXPECT_EQ(IsWin32Path(U(c.path)), c.win32) << c.path;
    }
}

// A location or excluded folder as the crawler's walk writes its paths:
// Windows paths however typed, other paths as they are.
TEST(IndexedPathTest, WalkedFormOfWindowsPathsAsTheWalkWritesThem)
{
    // A drive letter is enough to make a path a Windows one, even with forward slashes. The drive
    // letter is capitalised, slashes become backslashes and a final separator goes, except after a
    // bare drive, where "C:\" is the root. The two backslashes before a server name stay. A path
    // starting with a slash keeps its backslash, which is an ordinary character in a POSIX name.
    const struct {
        const char* path;
        const char* walked;
    } cases[] = {
        {"C:/docs", "C:\\docs"},
        {"C:\\docs\\", "C:\\docs"},
        {"c:\\docs\\sub/", "C:\\docs\\sub"},
        {"c:/", "C:\\"},
        {"C:\\", "C:\\"},
        {"\\\\server\\share\\", "\\\\server\\share"},
        {"\\docs\\", "\\docs"},
        {"/home/u/docs", "/home/u/docs"},
        {"/a\\b", "/a\\b"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WalkedForm(U(c.path)), U(c.walked)) << c.path;
}

// An absolute POSIX location or excluded folder as written by hand: as the
// walk writes the paths below it, without doubled slashes, "." folders or a
// final slash.
TEST(IndexedPathTest, WalkedFormOfPosixPathsAsTheWalkWritesThem)
{
    // In "/home//u/./docs//" the empty and "." parts fall away, leaving "/home/u/docs". A name
    // like ".hidden" is no "." part and stays. ".." is kept too, since with symbolic links the
    // parent folder cannot be told from the text. The root keeps its slash, and a relative path is
    // returned unchanged.
    const struct {
        const char* path;
        const char* walked;
    } cases[] = {
        {"/home/u/docs/", "/home/u/docs"},
        {"/home//u/./docs//", "/home/u/docs"},
        {"//home/u/docs/.", "/home/u/docs"},
        {"/home/u/./.hidden/", "/home/u/.hidden"},
        {"/home/u/../docs/", "/home/u/../docs"},
        {"/", "/"},
        {"//./", "/"},
        {"docs/", "docs/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WalkedForm(U(c.path)), U(c.walked)) << c.path;
}

// A name that breaks into words is followed by the separator and those words, without the
// extension. Breaks fall between letters and digits and before a capital that starts a word, so
// "XMLFile" gives "XML File". Words without a break are left out: "Q3 budget v2 final" adds just
// "Q 3 v 2", and "report.doc" adds nothing.
TEST(IndexedPathTest, FileNameAndContainerName)
{
    const std::string separator = "‖ↂ‖";
    struct Case {
        const char* path;
        char separator;
        std::string fileName;
        const char* containerName;
    } cases[] = {
        {"/Users/a/Reports/MyReport2008.doc", '/', "MyReport2008.doc" + separator + "My Report 2008", "Reports"},
        {"/x/XMLFile.txt", '/', "XMLFile.txt" + separator + "XML File", "x"},
        {"/x/report.doc", '/', "report.doc", "x"},
        {"/report.doc", '/', "report.doc", ""},
        {"C:\\Docs\\iPhoneNotes.txt", '\\', "iPhoneNotes.txt" + separator + "i Phone Notes", "Docs"},
        {"/x/Q3 budget v2 final.xls", '/', "Q3 budget v2 final.xls" + separator + "Q 3 v 2", "x"},
        {"/x/ABC.pdf", '/', "ABC.pdf", "x"},
        {"/x/été2009Report.txt", '/', "été2009Report.txt" + separator + "2009 Report", "x"},
        {"noseparator.txt", '/', "noseparator.txt", "caller's"},
    };
    for (const Case& c : cases) {
        ustring fileName;
        // The preset value separates two outcomes: a path without a separator leaves the caller's
        // container name untouched, while a file directly below the root sets it to empty.
        ustring containerName = U("caller's");
        ExtractFileNameAndContainerName(U(c.path), fileName, containerName, static_cast<unsigned short>(c.separator));
        EXPECT_EQ(Utf8(fileName), c.fileName) << c.path;
        EXPECT_EQ(Utf8(containerName), c.containerName) << c.path;
    }
}
