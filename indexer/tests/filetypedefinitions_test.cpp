/*
 * Checks, on real files in a scratch folder, which locations FileTypeDefinitions adds to an
 * IndexSettings, keeps in it or drops from it. Most tests fill a Definition, turn it into XML with
 * DefinitionText, store it in a definition folder through Write, and build the object under test
 * with Definitions(). The call being tested then changes the settings in place, and the test reads
 * mLocations back. Order matters: a path is offered only while its folder exists, so DataFolder
 * has to make the folder before the update runs.
 */
#include "indexer/filetypedefinitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/text/utfconverter.h"
#include "foundation/tests/support/utf16text.h"

namespace {

// The input for one definition file. An empty sortOrder, minOS or maxOS leaves its element out of
// the XML. The texts are put in unescaped, so a value must not hold a bare < or &;
// extraLocationElements is the exception, being markup itself.
struct Definition {
    std::string id = "org.example.mail";
    int version = 1;
    std::string sortOrder;
    std::string minOS;
    std::string maxOS;
    std::vector<std::string> paths;
    std::string extraLocationElements;  // inside each Location
    std::string comment;                // "v<version>" when empty
};

std::string DefinitionText(const Definition& d)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config><WimbrelFileTypeDefinition>";
    text += "<WBDefID>" + d.id + "</WBDefID><Version>" + std::to_string(d.version) + "</Version>";
    if (!d.sortOrder.empty())
        text += "<SortOrder>" + d.sortOrder + "</SortOrder>";
    if (!d.minOS.empty())
        text += "<MinOS>" + d.minOS + "</MinOS>";
    if (!d.maxOS.empty())
        text += "<MaxOS>" + d.maxOS + "</MaxOS>";
    text += "<Icon>/icons/" + d.id + ".png</Icon>";
    // French stands before English, so a reader that simply took the first language would give
    // "Courrier", and the test that expects "Mail of org.example.mail" would fail.
    text += "<Languages><fr><Name>Courrier</Name></fr><en><Name>Mail of " + d.id +
            "</Name><Comments>" + (d.comment.empty() ? "v" + std::to_string(d.version) : d.comment) +
            "</Comments></en></Languages><Locations>";
    // Each path gets a Location of its own with the same pattern and the same extra elements;
    // without paths the Locations element is empty.
    for (const std::string& path : d.paths)
        text += "<Location><Path>" + path + "</Path><OnlyIndexFilePatterns><Pattern>*.eml</Pattern>"
                "</OnlyIndexFilePatterns>" + d.extraLocationElements + "</Location>";
    text += "</Locations></WimbrelFileTypeDefinition></Config>\n";
    return text;
}

// Three definition folders (resources, machine, user) and a home folder,
// all inside one scratch folder.
class DefinitionsTest : public ::testing::Test {
protected:
    DefinitionsTest()
    {
        // Definitions() reads the first three folders and takes "home" as the home folder; "data"
        // holds the folders that the definitions' paths point to.
        for (const char* name : {"resources", "machine", "user", "home", "data"})
            std::filesystem::create_directories(mScratch / name);
    }

    std::string Folder(const char* name) const { return mScratch / name; }

    // The file name is given with its extension, because some tests write names that must not
    // count as definitions.
    void Write(const char* folder, const std::string& file, const Definition& definition) const
    {
        WriteBytes(mScratch / (std::string(folder) + "/" + file), DefinitionText(definition));
    }

    // A folder that exists, for a definition's Path.
    std::string DataFolder(const std::string& name) const
    {
        const std::string path = mScratch / ("data/" + name);
        std::filesystem::create_directories(path);
        return path;
    }

    // The order of the three folders is their precedence: at equal versions an earlier folder wins
    // over a later one, so reordering the list would break PrecedenceByFolderAndVersion.
    FileTypeDefinitions Definitions(OSVersion system = {10, 5, 0}) const
    {
        return FileTypeDefinitions({CFileSpec(Folder("resources"), false), CFileSpec(Folder("machine"), false),
                                    CFileSpec(Folder("user"), false)},
                                   system, U(Folder("home")));
    }

    ScratchFolder mScratch;
};

// Keeps the order of mLocations, so a comparison with the result checks the order as well as the
// paths.
std::vector<std::string> Paths(const IndexSettings& settings)
{
    std::vector<std::string> paths;
    for (const IndexedLocation& location : settings.mLocations)
        paths.push_back(Utf8(location.mPath));
    return paths;
}

// A location as a user adds it: mWBDefID stays empty, which sets it apart from a definition's
// location when locations are sorted or dropped.
IndexedLocation PlainLocation(const std::string& path)
{
    IndexedLocation location;
    location.mEnabled = true;
    location.mPath = U(path);
    location.mFileTypes = kAllFileTypes;
    return location;
}

}  // namespace

TEST_F(DefinitionsTest, ADefinitionFileOffersDisabledLocationsWithItsTexts)
{
    Definition d;
    d.paths = {DataFolder("mail")};
    d.extraLocationElements = "<FileTypes>255</FileTypes>";
    Write("resources", "mail.wbdef", d);

    IndexSettings settings;
    // The settings start empty, so the one location found afterwards can only come from the file.
    Definitions().UpdateSettingsWBDefs(settings);
    ASSERT_EQ(settings.mLocations.size(), 1u);
    const IndexedLocation& location = settings.mLocations[0];
    EXPECT_FALSE(location.mEnabled);
    EXPECT_EQ(location.mWBDefID, "org.example.mail");
    EXPECT_EQ(Utf8(location.mName), "Mail of org.example.mail");
    EXPECT_EQ(Utf8(location.mComments), "v1");
    EXPECT_EQ(Utf8(location.mIconPath), "/icons/org.example.mail.png");
    EXPECT_EQ(location.mOnlyIndexFilePatterns, std::vector<ustring>{U("*.eml")});
    EXPECT_TRUE(location.mOnlyIndexInsideFolderPatterns.empty());
    EXPECT_TRUE(location.mIgnoredFolders.empty());
    // Kept as written in a definition; a settings Location would widen it.
    EXPECT_EQ(location.mFileTypes, 255u);
    EXPECT_TRUE(location.mIndexInvisibleFiles);
}

// Without a FileTypes element the location takes kAllFileTypes. Invisible files are indexed when
// nothing is said, as the test above shows, so here an explicit false has to get through.
TEST_F(DefinitionsTest, DefaultsOfAnOfferedLocation)
{
    Definition d;
    d.paths = {DataFolder("mail")};
    d.extraLocationElements = "<IndexInvisibleFiles>false</IndexInvisibleFiles>";
    Write("user", "mail.wbdef", d);
    IndexSettings settings;
    Definitions().UpdateSettingsWBDefs(settings);
    ASSERT_EQ(settings.mLocations.size(), 1u);
    EXPECT_EQ(settings.mLocations[0].mFileTypes, kAllFileTypes);
    EXPECT_FALSE(settings.mLocations[0].mIndexInvisibleFiles);
}

// The higher version wins whatever its folder; the folder order decides only between equal
// versions. The comment text carries version and folder, such as "v2 user", and so tells which
// file won.
TEST_F(DefinitionsTest, PrecedenceByFolderAndVersion)
{
    struct Case {
        const char* what;
        const char* firstFolder;
        int firstVersion;
        const char* secondFolder;
        int secondVersion;
        const char* winnerComment;
    } cases[] = {
        {"v2 in the user folder beats v1 in the resources", "resources", 1, "user", 2, "v2 user"},
        {"equal versions: the resources win", "resources", 1, "user", 1, "v1 resources"},
        {"equal versions: the machine folder beats the user's", "machine", 3, "user", 3, "v3 machine"},
        {"v2 in the resources beats v1 in the user folder", "resources", 2, "user", 1, "v2 resources"},
    };
    for (const Case& c : cases) {
        // Files of an earlier case must not take part in the next one. Without this the v3 file
        // that the third case leaves in the machine folder would win the fourth, where the highest
        // version is 2.
        for (const char* folder : {"resources", "machine", "user"})
            for (auto& entry : std::filesystem::directory_iterator(Folder(folder)))
                std::filesystem::remove(entry.path());
        Definition first;
        first.version = c.firstVersion;
        first.paths = {DataFolder("mail")};
        first.comment = "v" + std::to_string(c.firstVersion) + " " + c.firstFolder;
        Write(c.firstFolder, "a.wbdef", first);
        // The copy keeps id and path, so both files describe one definition and compete for a
        // single location.
        Definition second = first;
        second.version = c.secondVersion;
        second.comment = "v" + std::to_string(c.secondVersion) + " " + c.secondFolder;
        Write(c.secondFolder, "b.wbdef", second);

        IndexSettings settings;
        Definitions().UpdateSettingsWBDefs(settings);
        ASSERT_EQ(settings.mLocations.size(), 1u) << c.what;
        EXPECT_EQ(Utf8(settings.mLocations[0].mComments), c.winnerComment) << c.what;
        EXPECT_EQ(settings.mLocations[0].mVersion, std::max(c.firstVersion, c.secondVersion)) << c.what;
    }
}

TEST_F(DefinitionsTest, ADefinitionInTheSettingsWinsOverFilesOfItsVersion)
{
    Definition d;
    d.paths = {DataFolder("mail")};
    Write("resources", "mail.wbdef", d);
    IndexSettings settings;
    const FileTypeDefinitions definitions = Definitions();
    definitions.UpdateSettingsWBDefs(settings);
    ASSERT_EQ(settings.mLocations.size(), 1u);
    // Both changes differ from what the file says, since a fresh offer is disabled and named "Mail
    // of org.example.mail". If the second update took the file's copy again at the same version 1,
    // both checks at the end would fail.
    settings.mLocations[0].mEnabled = true;
    settings.mLocations[0].mName = U("renamed by the user");

    definitions.UpdateSettingsWBDefs(settings);
    ASSERT_EQ(settings.mLocations.size(), 1u);
    EXPECT_TRUE(settings.mLocations[0].mEnabled);
    EXPECT_EQ(Utf8(settings.mLocations[0].mName), "renamed by the user");
}

// A MaxOS of "10.4" takes in 10.4.11 but not 10.5.0, and "10.5" takes in 10.5.0. The lower bound
// belongs to the range: "10.5.1" admits 10.5.1 itself, while "10.6" turns away 10.5.9.
TEST_F(DefinitionsTest, SystemVersionBounds)
{
    struct Case {
        const char* minOS;
        const char* maxOS;
        OSVersion system;
        bool applies;
    } cases[] = {
        {"", "10.4", {10, 5, 0}, false},  // the bound reads 10.4.99
        {"", "10.4", {10, 4, 11}, true},
        {"", "10.5", {10, 5, 0}, true},
        {"0", "", {10, 5, 0}, true},
        {"0", "", {1, 0, 0}, true},
        {"10.6", "", {10, 5, 9}, false},
        {"10.5.1", "", {10, 5, 1}, true},
        {"", "0.1", {10, 5, 0}, true},  // an upper bound with major 0 is no bound
        {"6.1", "6.99", {6, 1, 0}, true},
    };
    for (const Case& c : cases) {
        Definition d;
        d.minOS = c.minOS;
        d.maxOS = c.maxOS;
        d.paths = {DataFolder("mail")};
        // Each case writes the same file name, so one definition is on disk when the update runs.
        Write("resources", "mail.wbdef", d);
        IndexSettings settings;
        Definitions(c.system).UpdateSettingsWBDefs(settings);
        // The path exists in each case, so a count of 0 comes from the version bounds and not from
        // a missing folder.
        EXPECT_EQ(settings.mLocations.size(), c.applies ? 1u : 0u)
            << "MinOS '" << c.minOS << "' MaxOS '" << c.maxOS << "' on " << VersionText(c.system);
    }
}

TEST_F(DefinitionsTest, HomeFolderMarkAndMissingFolders)
{
    // In spite of its name this folder lies under data, outside the home folder; it is the plain
    // existing path of the list below.
    DataFolder("inhome");
    std::filesystem::create_directories(Folder("home") + "/Mail");
    Definition d;
    // Two of the five paths are offered, in the order of the file: "~/Mail" becomes the home
    // folder handed to Definitions() plus "/Mail", and data/inhome exists as written. Nothing
    // creates data/missing, and the empty path is dropped as well.
    d.paths = {"~/Mail", "~", Folder("data") + "/missing", "", Folder("data") + "/inhome"};
    Write("resources", "mail.wbdef", d);
    IndexSettings settings;
    Definitions().UpdateSettingsWBDefs(settings);
    // "~" alone is no home mark and names no folder here; missing paths are not offered.
    EXPECT_EQ(Paths(settings), (std::vector<std::string>{Folder("home") + "/Mail", Folder("data") + "/inhome"}));
}

TEST_F(DefinitionsTest, FilesThatAreNotDefinitionsAreSkipped)
{
    Definition good;
    good.id = "org.example.good";
    good.paths = {DataFolder("good")};
    Write("resources", "good.wbdef", good);
    // Four files with the right extension but no definition inside. The good file in the same
    // folder shows that a bad one does not stop the reading of the rest.
    WriteBytes(Folder("resources") + "/notxml.wbdef", "this is <not xml");
    WriteBytes(Folder("resources") + "/nodef.wbdef", "<Config><Other/></Config>");
    WriteBytes(Folder("resources") + "/empty.wbdef", "");
    // The length is given because there are zero bytes inside: taken as a plain C string the text
    // would end after the '<', with 3 bytes instead of 6.
    WriteBytes(Folder("resources") + "/binary.wbdef", std::string("\xFF\xFE<\0C\0", 6));
    // With an id of its own, this definition would show up in ids if either of its two files were
    // read. The extension is compared with its case, so .WBDEF does not count.
    Definition wrongName = good;
    wrongName.id = "org.example.wrongname";
    Write("resources", "wrong.WBDEF", wrongName);
    Write("resources", ".wbdef", wrongName);  // no name before the extension
    // A folder can carry a definition's name too, and must be passed over.
    std::filesystem::create_directories(Folder("resources") + "/folder.wbdef");
    // A definition file whose top element is the definition itself is read as wrapped.
    WriteBytes(Folder("machine") + "/bare.wbdef",
               "<WimbrelFileTypeDefinition><WBDefID>org.example.bare</WBDefID><Locations><Location><Path>" +
                   DataFolder("bare") + "</Path></Location></Locations></WimbrelFileTypeDefinition>");

    IndexSettings settings;
    // Unlike the list in Definitions(), this one ends with a folder that does not exist. The
    // update must pass over it and still read the other two.
    FileTypeDefinitions definitions({CFileSpec(Folder("resources"), false), CFileSpec(Folder("machine"), false),
                                     CFileSpec(Folder("nowhere"), false)},
                                    {10, 5, 0}, U(Folder("home")));
    definitions.UpdateSettingsWBDefs(settings);
    std::vector<std::string> ids;
    for (const IndexedLocation& location : settings.mLocations)
        ids.push_back(location.mWBDefID);
    // Sorted because this test is about which files are read, not about the order of the offers.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"org.example.bare", "org.example.good"}));
}

// The files are written out of the expected order, and two user locations are there beforehand.
// The update sorts the definitions' locations by a text key and puts them ahead of the user's,
// which keep their own order.
TEST_F(DefinitionsTest, DefinitionLocationsAreSortedAheadOfUserLocations)
{
    struct Offer {
        const char* id;
        const char* sortOrder;
    } offers[] = {
        {"org.example.zmail", ""}, {"org.example.amail", "50"}, {"com.apple.mail", "10"}, {"org.example.chat", "20"}};
    int n = 0;
    for (const Offer& offer : offers) {
        Definition d;
        d.id = offer.id;
        d.sortOrder = offer.sortOrder;
        d.paths = {DataFolder(offer.id)};
        Write("resources", "d" + std::to_string(n++) + ".wbdef", d);
    }
    IndexSettings settings;
    settings.mLocations = {PlainLocation("/u1"), PlainLocation("/u2")};
    Definitions().UpdateSettingsWBDefs(settings);
    std::vector<std::string> order;
    // A user location has no definition id, so its path stands for it.
    for (const IndexedLocation& location : settings.mLocations)
        order.push_back(location.mWBDefID.empty() ? Utf8(location.mPath) : location.mWBDefID);
    // Keys: "10.com.apple.mail", "org.example.20.chat", "org.example.50.amail", "org.example.zmail".
    EXPECT_EQ(order, (std::vector<std::string>{"com.apple.mail", "org.example.chat", "org.example.amail",
                                               "org.example.zmail", "/u1", "/u2"}));
}

// GetSettings has two results: a tree that lists the offers together with the user's locations,
// and settings stripped of whatever is not enabled. Here the tree holds mail, archive and /u,
// while settings goes back to /u alone.
TEST_F(DefinitionsTest, GetSettingsAnswersEveryOfferAndKeepsOnlyEnabledOnes)
{
    Definition mail;
    mail.paths = {DataFolder("mail"), DataFolder("archive")};
    Write("resources", "mail.wbdef", mail);
    IndexSettings settings;
    settings.mLocations = {PlainLocation("/u")};
    const FileTypeDefinitions definitions = Definitions();

    Tree first(definitions.GetSettings(settings));
    EXPECT_EQ(Paths(settings), std::vector<std::string>{"/u"});
    // Starts from the settings that the first call left, so equal texts show that asking again
    // neither loses nor doubles an offer.
    Tree second(definitions.GetSettings(settings));
    EXPECT_EQ(Saved(first.get()), Saved(second.get()));

    IndexSettings answered;
    Tree holder(mxmlNewElement(MXML_NO_PARENT, "Holder"));
    // ImportSettings is given the parent of the settings element, so the answer is hung under a
    // holder. release() gives up ownership first; otherwise the node would be freed twice, by
    // second and with the holder.
    mxmlAdd(holder.get(), MXML_ADD_AFTER, MXML_ADD_TO_PARENT, second.release());
    ASSERT_TRUE(ImportSettings(holder.get(), answered));
    EXPECT_EQ(answered.mLocations.size(), 3u);

    // The client enables the archive; only that one stays.
    settings.mLocations.insert(settings.mLocations.begin(), answered.mLocations[1]);
    settings.mLocations[0].mEnabled = true;
    Tree third(definitions.GetSettings(settings));
    EXPECT_EQ(Paths(settings), (std::vector<std::string>{Folder("data") + "/archive", "/u"}));
}

TEST_F(DefinitionsTest, AnEnabledLocationWhoseFolderIsMissingStays)
{
    const std::string mailFolder = DataFolder("mail");
    Definition d;
    d.paths = {mailFolder, DataFolder("other")};
    Write("resources", "mail.wbdef", d);
    IndexSettings settings;
    const FileTypeDefinitions definitions = Definitions();
    definitions.UpdateSettingsWBDefs(settings);
    ASSERT_EQ(settings.mLocations.size(), 2u);
    settings.mLocations[0].mEnabled = true;  // the mail folder
    // Removes the offer for the other folder, which was left disabled, so one enabled location
    // remains.
    RemoveDisabledWBDefs(settings);

    // The disk holding the folders is unmounted for the moment.
    std::filesystem::remove_all(mScratch / "data");
    // With the data folder gone the definition has nothing to offer, yet the enabled location must
    // survive, or a disk that is away for a moment would cost the user the choice made.
    Tree answer(definitions.GetSettings(settings));
    ASSERT_EQ(settings.mLocations.size(), 1u);
    EXPECT_TRUE(settings.mLocations[0].mEnabled);
    EXPECT_EQ(Utf8(settings.mLocations[0].mPath), mailFolder);

    // A newer definition that cannot apply does not displace it either.
    Definition newer = d;
    // Version 2 would win over version 1 if its path existed. Since it does not, the location in
    // the settings keeps its version 1.
    newer.version = 2;
    newer.paths = {mailFolder};
    Write("user", "mail.wbdef", newer);
    Tree again(definitions.GetSettings(settings));
    ASSERT_EQ(settings.mLocations.size(), 1u);
    EXPECT_EQ(settings.mLocations[0].mVersion, 1);
}

TEST_F(DefinitionsTest, LocationsOutsideTheSystemRangeAreDropped)
{
    IndexSettings settings;
    IndexedLocation old;
    old.mWBDefID = "org.example.old";
    old.mEnabled = true;
    old.mPath = U(DataFolder("old"));
    // This is the value a MaxOS of "10.4" reads as. The folder exists and the location is enabled,
    // so on 10.5.0 the version range alone drops it.
    old.mMaxOS = OSVersion{10, 4, 99};
    IndexedLocation unbounded = old;
    unbounded.mWBDefID = "org.example.unbounded";
    unbounded.mMaxOS = OSVersion{0, 99, 99};  // major 0: no bound
    // Has no upper limit that matters, so it goes because it is disabled and its folder is
    // missing.
    IndexedLocation disabledGone = old;
    disabledGone.mWBDefID = "org.example.gone";
    disabledGone.mEnabled = false;
    disabledGone.mMaxOS = kHighestOSVersion;
    disabledGone.mPath = U(Folder("data") + "/gone");
    // The last location has no folder either, but it is the user's own and must stay.
    settings.mLocations = {old, unbounded, disabledGone, PlainLocation("/not/there")};
    Definitions({10, 5, 0}).RemoveWBDefsForInexistantLocations(settings);
    std::vector<std::string> ids;
    for (const IndexedLocation& location : settings.mLocations)
        ids.push_back(location.mWBDefID.empty() ? Utf8(location.mPath) : location.mWBDefID);
    EXPECT_EQ(ids, (std::vector<std::string>{"org.example.unbounded", "/not/there"}));
}

TEST(DefinitionFoldersTest, DefaultFoldersFollowTheProgramAndTheUser)
{
    ScratchFolder scratch;
    // The third folder follows XDG_DATA_HOME, so the variable has to be set before DefaultFolders
    // is called, and the result does not depend on who runs the test.
    ScopedEnv data("XDG_DATA_HOME", scratch.Path().c_str());
    const std::vector<CFileSpec> folders = FileTypeDefinitions::DefaultFolders("/opt/wimbrel/bin/culler");
    ASSERT_EQ(folders.size(), 3u);
    // The ".." is kept as it is, not resolved: bin/culler leads to bin/../share/wimbrel/WBDefs.
    EXPECT_EQ(folders[0].FullPath8bit(), "/opt/wimbrel/bin/../share/wimbrel/WBDefs");
    EXPECT_EQ(folders[1].FullPath8bit(), "/etc/wimbrel/WBDefs");
    EXPECT_EQ(folders[2].FullPath8bit(), scratch.Path() + "/wimbrel/WBDefs");

    // The exact version depends on the machine, so only a major number above 0 is asked for.
    const OSVersion running = FileTypeDefinitions::RunningSystemVersion();
    EXPECT_GT(running.mMajor, 0);
}
