// The search center's settings file: the first read makes the local login
// key and a private file, later reads keep it; what the file holds comes
// back; a damaged file is kept aside, never replaced silently; a file that
// cannot be written is reported; hostile files (nesting too deep, a history
// length that is not a number, a folder in the file's place) lose nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "client/centersettings.h"
#include "client/clientclock.h"
#include "client/servertrust.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/driverprocess.h"
#include "foundation/net/sslconnection.h"
#include "foundation/settings/preferences.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Every test gets a fixture of its own, and with it a fresh scratch folder. Read() plays a new
// start of the program: what one center is to learn from an earlier one has to come through the
// file at Path().
class CenterSettingsTest : public ::testing::Test {
protected:
    std::string Path() const { return mHome.Root() / "Search.prefs"; }
    // A new center that reads the file.
    std::unique_ptr<CenterHarness> Read(bool* keyCreated, bool* ok = nullptr)
    {
        auto harness = std::make_unique<CenterHarness>();
        const bool read = WBReadSearchCenterSettings(harness->Center(), Path().c_str(), keyCreated);
        if (ok)
            *ok = read;
        return harness;
    }
    static unsigned Mode(const std::string& path)
    {
        // The mask drops the file type bits and leaves the permissions to compare with 0600. A
        // path that cannot be examined gives 0, so a missing file fails that comparison.
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
    }

    ScratchHome mHome;
};

}  // namespace

TEST_F(CenterSettingsTest, TheFirstReadMakesTheKeyAndAPrivateFileTheSecondKeepsThem)
{
    bool created = false;
    // The read alone has to write the file: this test never calls WBWriteSearchCenterSettings(),
    // yet it checks the file, its mode and the key in it.
    auto first = Read(&created);
    EXPECT_TRUE(created);
    const std::string key = first->Center()->GetLocalLoginKey();
    // Base64 turns each group of up to 3 bytes into 4 characters: 8 bytes make 3 groups, and 3 * 4
    // = 12, padding included.
    EXPECT_EQ(key.size(), 12u) << "Base64 of 8 bytes";
    ASSERT_TRUE(std::filesystem::exists(Path()));
    EXPECT_EQ(Mode(Path()), 0600u);
    EXPECT_NE(ReadText(Path()).find("<localLoginKey>" + key + "</localLoginKey>"), std::string::npos);
    EXPECT_EQ(first->Center()->BookmarkLists().Settings().days, 90);

    // created is still true from the first read, so the false expected next shows that the second
    // read sets it.
    auto second = Read(&created);
    EXPECT_FALSE(created);
    EXPECT_EQ(second->Center()->GetLocalLoginKey(), key);
}

TEST_F(CenterSettingsTest, WhatTheFileHoldsComesBack)
{
    WriteBytes(Path(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preferences>"
                       "<templates><item><kind>1</kind><name>old search</name><dateCreated>2020-05-01T10:00:00</dateCreated>"
                       "<queries><queryItem><string>tax</string><fields>3</fields></queryItem></queries>"
                       "<sources><source>12</source><sourceDesc><ID>5</ID><kind>1</kind><name>Office</name>"
                       "</sourceDesc></sources><subBookmarks/></item><other/></templates>"
                       "<historySearches>false</historySearches><localLoginKey>abcdefghijkl</localLoginKey>"
                       "<remoteSources><source><host>srv.example</host><port>50001</port><name>Office</name>"
                       "<ID>77</ID></source><source><host>srv.example</host><port>50001</port></source></remoteSources>"
                       "<inactiveSources><id>4</id><id>9</id></inactiveSources>"
                       "<rootCategoriesOrder><category>Date</category><category>Kind</category></rootCategoriesOrder>"
                       "</Preferences>");
    // Starts as the opposite of what is expected, so a read that leaves it untouched fails the
    // test. Other tests here set their flags the same way.
    bool created = true;
    auto harness = Read(&created);
    SearchCenter* center = harness->Center();
    EXPECT_FALSE(created);
    EXPECT_EQ(center->GetLocalLoginKey(), "abcdefghijkl");
    EXPECT_EQ(center->BookmarkLists().Settings().days, 90) << "a missing value keeps its default";
    EXPECT_FALSE(center->BookmarkLists().Settings().keepSearches);
    ASSERT_EQ(center->BookmarkLists().Templates().size(), 1u) << "only item elements are bookmarks";
    const WBBookmark& search = *center->BookmarkLists().Templates()[0];
    EXPECT_EQ(search.name, "old search");
    EXPECT_EQ(search.dateRun, search.dateCreated) << "no dateRun: the date created";
    EXPECT_FALSE(search.simpleSearch);
    ASSERT_EQ(search.queries.size(), 1u);
    EXPECT_EQ(search.queries[0].fields, 3u);
    ASSERT_EQ(search.sources.size(), 2u);
    EXPECT_EQ(search.sources[0], (SourceDescription{12, 2, ""})) << "a bare ID is an index without a name";
    EXPECT_EQ(search.sources[1], (SourceDescription{5, 1, "Office"}));
    ASSERT_EQ(center->Sources().size(), 1u) << "a starter listed twice is one source";
    SearchSource* source = center->Sources()[0].get();
    // The second entry has the same host and port but no name and no ID; the values of the first
    // entry have to stay.
    EXPECT_EQ(source->GetName(), "Office");
    EXPECT_EQ(source->GetSourceID(), 77);
    EXPECT_TRUE(source->IsUserAdded());
    EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
    EXPECT_EQ(center->InactiveSources(), (std::vector<int>{4, 9}));
    EXPECT_EQ(center->Settings().rootCategoriesOrder, (std::vector<std::string>{"Date", "Kind"}));

    // A remembered login goes into the file without its password, with a
    // password store or without. The store's presence is asked off this
    // thread first.
    ASSERT_TRUE(harness->PumpUntil([&] { return WBPasswordStoreState(center) != kWBPasswordStoreAsking; }))
        << "the password store's presence";
    WBSetSourceLogin(source, "ann", "secret pw", true);
    ASSERT_TRUE(WBWriteSearchCenterSettings(center));
    // The whole text is searched for the password, so it would be found under whatever element it
    // was written.
    const std::string text = ReadText(Path());
    EXPECT_EQ(text.find("secret pw"), std::string::npos);
    EXPECT_NE(text.find("<name>old search</name>"), std::string::npos) << "the templates are written back";
    EXPECT_EQ(text.find("<dateRun>"), std::string::npos) << "a date run equal to the date created is not written";
    // A source that was read as a bare number, <source>12</source>, is written back with an <ID>
    // element of its own.
    EXPECT_NE(text.find("<ID>12</ID>"), std::string::npos) << text;
    auto again = Read(nullptr);
    ASSERT_EQ(again->Center()->RememberedLogins().size(), 1u);
    const LoginInfo& login = again->Center()->RememberedLogins()[0];
    EXPECT_EQ(login.userName, "ann");
    EXPECT_EQ(login.password, "");
    // Setting the flag by hand gives the case of a password kept in the store, even on a machine
    // that has none. The file must then have no password element at all, whereas the check above
    // looked for the password's text.
    again->Center()->RememberedLogins()[0].inPasswordStore = true;
    ASSERT_TRUE(WBWriteSearchCenterSettings(again->Center()));
    EXPECT_EQ(ReadText(Path()).find("<password>"), std::string::npos);
    EXPECT_FALSE(again->Center()->Sources().empty());
    EXPECT_FALSE(again->Center()->IsLoadingSettings());
}

// A field a bookmark leaves out (zero, empty, false) stays so on reading:
// it is not taken from a bookmark nested inside it. Also folders nested
// thousands deep come back whole, and quickly.
TEST_F(CenterSettingsTest, FoldersKeepTheirOwnFieldsAndDeepNesting)
{
    constexpr int kDepth = 3000;
    {
        bool created = false;
        auto harness = Read(&created);
        std::vector<WBBookmark*>& bookmarks = harness->Center()->BookmarkLists().Bookmarks();
        auto* folder = new WBBookmark;
        folder->kind = kBookmarkDayFolder;
        folder->simpleSearch = false;
        auto* inside = new WBBookmark;
        inside->kind = kBookmarkSearch;
        // The inner search sets the fields that the outer folder leaves out. A reader that looked
        // for elements anywhere below the folder, and not just among its own children, would give
        // the folder the name "inside" and the position 7.
        inside->name = "inside";
        inside->queries.push_back({"tax", 3, 2, 0});
        inside->highlightString = "tax";
        inside->fileName = "/srv/a.txt";
        inside->position = 7;
        inside->globalSearchTemplate = true;
        folder->subBookmarks.push_back(inside);
        bookmarks.push_back(folder);
        auto* top = new WBBookmark;
        top->kind = kBookmarkDayFolder;
        top->simpleSearch = false;
        WBBookmark* at = top;
        // Adds kDepth - 1 = 2999 folders below top, which makes 3000 levels in all. Just the last
        // one gets a name, when depth is 2999 and depth + 1 equals kDepth.
        for (int depth = 1; depth < kDepth; ++depth) {
            auto* sub = new WBBookmark;
            sub->kind = kBookmarkDayFolder;
            sub->simpleSearch = false;
            sub->name = depth + 1 == kDepth ? "deepest" : "";
            at->subBookmarks.push_back(sub);
            at = sub;
        }
        bookmarks.push_back(top);
        ASSERT_TRUE(WBWriteSearchCenterSettings(harness->Center()));
    }
    bool created = true;
    auto harness = Read(&created);
    const std::vector<WBBookmark*>& bookmarks = harness->Center()->BookmarkLists().Bookmarks();
    ASSERT_EQ(bookmarks.size(), 2u);
    const WBBookmark* folder = bookmarks[0];
    EXPECT_EQ(folder->kind, kBookmarkDayFolder);
    EXPECT_EQ(folder->name, "");
    EXPECT_TRUE(folder->queries.empty());
    EXPECT_EQ(folder->highlightString, "");
    EXPECT_EQ(folder->fileName, "");
    EXPECT_EQ(folder->position, 0);
    EXPECT_FALSE(folder->globalSearchTemplate);
    ASSERT_EQ(folder->subBookmarks.size(), 1u);
    const WBBookmark* inside = folder->subBookmarks[0];
    EXPECT_EQ(inside->kind, kBookmarkSearch);
    EXPECT_EQ(inside->name, "inside");
    ASSERT_EQ(inside->queries.size(), 1u);
    EXPECT_EQ(inside->queries[0].string, "tax");
    EXPECT_EQ(inside->fileName, "/srv/a.txt");
    EXPECT_EQ(inside->position, 7);
    EXPECT_TRUE(inside->globalSearchTemplate);
    // The first folder counts as level 1 and each step down adds one, so a chain that lost or
    // gained a level does not end at 3000.
    int depth = 1;
    const WBBookmark* at = bookmarks[1];
    for (; !at->subBookmarks.empty(); at = at->subBookmarks[0]) {
        EXPECT_EQ(at->kind, kBookmarkDayFolder);
        ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(at->name, "deepest");
    EXPECT_EQ(bookmarks[1]->name, "");
}

TEST_F(CenterSettingsTest, ADamagedFileIsKeptAsideAndReported)
{
    // The text breaks off inside <history>, so neither that element nor <Preferences> is closed.
    // The key before the break is complete, yet it is not taken over: created shows that the read
    // made a new one.
    const std::string damaged = "<?xml version=\"1.0\"?><Preferences><localLoginKey>abc</localLoginKey><history>";
    WriteBytes(Path(), damaged);
    bool created = false, ok = true;
    auto harness = Read(&created, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(created);
    EXPECT_EQ(ReadText(Path() + ".damaged"), damaged);
    EXPECT_NE(ReadText(Path()).find(harness->Center()->GetLocalLoginKey()), std::string::npos);
}

TEST_F(CenterSettingsTest, AFileThatCannotBeWrittenIsReported)
{
    // procfs takes no new file, whoever asks.
    CenterHarness harness;
    bool created = false;
    // The key cannot be stored there, but the center still gets one to run with, so created is
    // true. The failed write is what reports the trouble.
    WBReadSearchCenterSettings(harness.Center(), "/proc/wimbrel-search.prefs", &created);
    EXPECT_TRUE(created);
    EXPECT_FALSE(WBWriteSearchCenterSettings(harness.Center()));

    // The write takes no path of its own and relies on the one the read was given. This center has
    // read nothing, so it has no file to write.
    CenterHarness unnamed;
    EXPECT_FALSE(WBWriteSearchCenterSettings(unnamed.Center())) << "no file was named";
}

// A writer killed between making its temporary file and renaming it leaves
// that file behind: the next change of the same file, under the folder's
// lock, goes through all the same and takes the leftover away.
TEST_F(CenterSettingsTest, ATemporaryFileLeftByAKilledWriterStopsNoLaterChange)
{
    std::string pem, key;
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(kMinimumCertificateKeyBits, 5, 30, pem, key));
    CenterHarness center;
    bool created = false;
    ASSERT_TRUE(WBReadSearchCenterSettings(center.Center(), Path().c_str(), &created));
    CPreferences preferences("com.velmor.Wimbrel");
    // path and suffix together are the temporary name that the file's own writer uses: ".tmp" for
    // the settings and the preferences, ".new" for the known servers and the certificates. They
    // have to agree with the writers, or the leftover would lie under a name no writer touches and
    // its removal would not be seen.
    const struct {
        const char* name;
        std::string path;
        const char* suffix;
        std::function<bool()> change;
    } files[] = {
        {"search settings", Path(), ".tmp", [&] {
             center.Center()->BookmarkLists().Settings().days = 7;
             return WBWriteSearchCenterSettings(center.Center());
         }},
        {"preferences", preferences.File().FullPath8bit(), ".tmp", [&] {
             preferences.SetString("leftover", "gone");
             return preferences.Synchronize();
         }},
        {"known servers", ServerTrust::KnownServersPath(), ".new",
         [] { return ServerTrust::Remember({"host new.example:1"}, "AA"); }},
        {"trusted certificates", CSSLConnection::TrustedCertificatesPath(), ".new",
         [&] { return CSSLConnection::TrustCertificate(pem, true); }},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string leftover = file.path + file.suffix;
        std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
        WriteBytes(leftover, "half written");
        // Goes through the normal write of that file. A writer that insisted on creating its
        // temporary file anew would fail here, because the name is taken.
        EXPECT_TRUE(file.change());
        EXPECT_FALSE(std::filesystem::exists(leftover));
    }
    EXPECT_NE(ReadText(Path()).find("<historyDays>7</historyDays>"), std::string::npos);
    EXPECT_EQ(ServerTrust::RememberedFingerprint({"host new.example:1"}), "AA");
    EXPECT_NE(ReadText(CSSLConnection::TrustedCertificatesPath()).find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(CenterSettingsTest, ThePassPhraseIsASettingWithTheBuiltInDefault)
{
    EXPECT_EQ(SettingsPassPhrase(), kDefaultSettingsPassPhrase);
    CPreferences preferences("com.velmor.Wimbrel");
    preferences.SetString(kSettingsPassPhraseKey, "another phrase");
    // Written out first, because SettingsPassPhrase() is not given this object and has to find the
    // value by itself. As it was already called above, the new phrase also shows that the first
    // answer is not kept for the life of the process.
    ASSERT_TRUE(preferences.Synchronize());
    EXPECT_EQ(SettingsPassPhrase(), "another phrase");
}

namespace {

// The file's text with the first "<name>...</name>" element's text replaced.
std::string WithElementText(std::string text, const std::string& name, const std::string& value)
{
    const size_t open = text.find("<" + name + ">");
    const size_t close = text.find("</" + name + ">");
    // Without the element the text comes back unchanged, so a caller has to make sure beforehand
    // that it is there.
    if (open == std::string::npos || close == std::string::npos)
        return text;
    // The 2 stands for "<" and ">": "historyDays" has 11 letters, so its text starts 13 characters
    // after the tag does. In "<historyDays>90</historyDays>" the two characters before the closing
    // tag are replaced.
    const size_t start = open + name.size() + 2;
    return text.replace(start, close - start, value);
}

}  // namespace

// A history day from five days ago survives every historyDays that is not
// a number or is below 1 (the default 90 stays); another number is taken as
// it stands.
TEST_F(CenterSettingsTest, AHistoryDaysThatIsNotANumberKeepsTheDefaultAndTheHistory)
{
    {
        auto harness = Read(nullptr);
        auto* day = new WBBookmark;
        day->kind = kBookmarkDayFolder;
        day->dateCreated = day->dateRun = WBLocalMidnight(WBClientNow(), -5);
        auto* search = new WBBookmark;
        search->kind = kBookmarkSearch;
        search->name = "five days ago";
        search->queries.push_back({"tax", 3, 2, 0});
        day->subBookmarks.push_back(search);
        harness->Center()->BookmarkLists().History().push_back(day);
        ASSERT_TRUE(WBWriteSearchCenterSettings(harness->Center()));
    }
    const std::string written = ReadText(Path());
    ASSERT_NE(written.find("<historyDays>90</historyDays>"), std::string::npos) << written;
    struct Case {
        const char* value;
        int days;
        size_t dayFolders;
    };
    // Spaces around a number are accepted (" 30 "), other characters beside the digits are not
    // ("7x", "0x10", "+-3"). "99999999999" does not fit into 32 bits and counts as no number. The
    // day folder is five days old, so 90 and 30 days keep it, while 3 and 1 drop it on reading.
    const Case cases[] = {
        {"abc", 90, 1},      {"", 90, 1},   {"  ", 90, 1},       {"7x", 90, 1}, {"99999999999", 90, 1},
        {"0x10", 90, 1},     {"+-3", 90, 1}, {" 30 ", 30, 1},    {"3", 3, 0},   {"-1", 90, 1},
        {"-5", 90, 1},       {"0", 90, 1},  {"-2147483648", 90, 1}, {"1", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("historyDays \"") + c.value + "\"");
        // Each case starts from the same saved text, since the write at the end of the case before
        // may have left the file without its history.
        WriteBytes(Path(), WithElementText(written, "historyDays", c.value));
        bool ok = false;
        auto harness = Read(nullptr, &ok);
        // A bad value does not make a damaged file: the read succeeds and replaces that one value
        // with the default.
        EXPECT_TRUE(ok);
        EXPECT_EQ(harness->Center()->BookmarkLists().Settings().days, c.days);
        EXPECT_EQ(harness->Center()->BookmarkLists().History().size(), c.dayFolders);
        // What the next write keeps.
        ASSERT_TRUE(WBWriteSearchCenterSettings(harness->Center()));
        const std::string after = ReadText(Path());
        EXPECT_NE(after.find("<historyDays>" + std::to_string(c.days) + "</historyDays>"), std::string::npos);
        EXPECT_EQ(after.find("five days ago") != std::string::npos, c.dayFolders == 1);
    }
}

// Files and folders a client meets at its start: each read ends without a
// crash, the center runs on its defaults, and what the user had is left:
// a damaged file kept aside whole, a folder untouched and never written to.
TEST_F(CenterSettingsTest, HostileSettingsPathsLoseNothing)
{
    // Far beyond the 3000 levels that have to come back whole. The text is well formed, yet it is
    // too deep to be read and is treated like a damaged file.
    constexpr int kFolders = 100000;
    std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preferences><bookmarks>";
    for (int i = 0; i < kFolders; ++i)
        deep += "<item><kind>0</kind><subBookmarks>";
    for (int i = 0; i < kFolders; ++i)
        deep += "</subBookmarks></item>";
    // This setting is valid by itself but must not get through: 90 days are expected below, so a
    // refused file is not taken over in part.
    deep += "</bookmarks><historyDays>12</historyDays></Preferences>";
    // Each level adds 34 characters going in and 22 coming out, so 100,000 levels make about 5.6
    // million.
    ASSERT_GT(deep.size(), 2000000u);

    {
        SCOPED_TRACE("bookmarks in 100,000 nested folders");
        WriteBytes(Path(), deep);
        bool ok = true, created = false;
        auto harness = Read(&created, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(created) << "the defaults, with a new key";
        EXPECT_TRUE(harness->Center()->BookmarkLists().Bookmarks().empty());
        EXPECT_EQ(harness->Center()->BookmarkLists().Settings().days, 90);
        // Compared with == inside EXPECT_TRUE, so that a mismatch prints the short message and not
        // two texts of millions of characters.
        EXPECT_TRUE(ReadText(Path() + ".damaged") == deep) << "the file kept aside whole";
        EXPECT_NE(ReadText(Path()).find(harness->Center()->GetLocalLoginKey()), std::string::npos);
    }
    {
        SCOPED_TRACE("the settings path is a folder");
        const std::string folder = mHome.Root() / "Folder.prefs";
        std::filesystem::create_directories(folder);
        WriteBytes(folder + "/note.txt", "the user's own file");
        CenterHarness harness;
        bool created = false;
        EXPECT_FALSE(WBReadSearchCenterSettings(harness.Center(), folder.c_str(), &created));
        EXPECT_TRUE(created);
        EXPECT_EQ(harness.Center()->BookmarkLists().Settings().days, 90);
        // The write has to refuse as well as the read: putting a file in the folder's place would
        // cost the user the note inside.
        EXPECT_FALSE(WBWriteSearchCenterSettings(harness.Center())) << "nothing is written in a folder's place";
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(ReadText(folder + "/note.txt"), "the user's own file");
        // The one entry is the note: neither a temporary file nor a new settings file was put into
        // the folder. The last two checks look beside it.
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
        EXPECT_FALSE(std::filesystem::exists(folder + ".damaged"));
        EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
    }
}

namespace {

// The settings file of two programs of the user, as each holds it: read,
// changed, then written after the other wrote its own change.
struct SettingsProgram {
    std::unique_ptr<CenterHarness> harness;
    SearchCenter* Center() const { return harness->Center(); }
};

WBBookmark* NewSearch(const std::string& name, int64_t created)
{
    auto* search = new WBBookmark;
    search->kind = kBookmarkSearch;
    search->name = name;
    search->dateCreated = search->dateRun = created;
    search->queries.push_back({name, 3, 2, 0});
    return search;
}

// The names of the searches of the day folders and of the bookmarks, in
// order, as one text: "day: a b | bookmarks: c".
std::string Outline(SearchCenter* center)
{
    std::string text = "day:";
    // The days run together in the text: one folder with two searches looks the same as two
    // folders with one search each. The test therefore checks the number of folders separately.
    for (const WBBookmark* day : center->BookmarkLists().History())
        for (const WBBookmark* search : day->subBookmarks)
            text += " " + search->name;
    text += " | bookmarks:";
    for (const WBBookmark* bookmark : center->BookmarkLists().Bookmarks())
        text += " " + bookmark->name;
    return text;
}

std::string Servers(SearchCenter* center)
{
    std::string text;
    for (const std::unique_ptr<SearchSource>& source : center->Sources())
        text += (text.empty() ? "" : " ") + std::to_string(source->GetPort());
    return text;
}

std::string Logins(SearchCenter* center)
{
    std::string text;
    for (const LoginInfo& info : center->RememberedLogins())
        text += (text.empty() ? "" : " ") + info.identifier + "=" + info.userName;
    return text;
}

}  // namespace

// Two programs of the user hold the settings file at once, each having read
// it before the other wrote. What each added, removed or changed (servers,
// remembered logins, history, bookmarks, quit indexes, settings) is in the
// file once both wrote; what neither touched stays as the file had it.
TEST_F(CenterSettingsTest, TwoProgramsWritingTheFileKeepEachOnesChanges)
{
    using Change = std::function<void(SearchCenter*)>;
    const int64_t today = WBClientNow();
    auto addServer = [](int port) -> Change {
        return [=](SearchCenter* center) { WBAddSource(center, "127.0.0.1", port, true, false, false); };
    };
    auto removeServer = [](int port) -> Change {
        return [=](SearchCenter* center) {
            for (const std::unique_ptr<SearchSource>& source : center->Sources())
                if (source->GetPort() == port) {
                    // Returns right after the removal, since the loop must not walk on over a list
                    // that has just changed.
                    WBRemoveSource(source.get());
                    return;
                }
        };
    };
    auto login = [](const std::string& identifier, const std::string& user) -> Change {
        return [=](SearchCenter* center) {
            std::vector<LoginInfo>& logins = center->RememberedLogins();
            for (LoginInfo& info : logins)
                if (info.identifier == identifier) {
                    info.userName = user;
                    return;
                }
            LoginInfo info;
            info.identifier = identifier;
            info.userName = user;
            info.inPasswordStore = true;
            logins.push_back(info);
        };
    };
    // Run some seconds apart: a search within seconds of the one before
    // would replace it.
    auto search = [=](const std::string& name, int64_t secondsAgo) -> Change {
        return [=](SearchCenter* center) {
            center->BookmarkLists().FileSearch(NewSearch(name, today - secondsAgo));
        };
    };
    auto bookmark = [=](const std::string& name) -> Change {
        return [=](SearchCenter* center) { center->BookmarkLists().Bookmarks().push_back(NewSearch(name, today)); };
    };
    auto removeBookmark = [](const std::string& name) -> Change {
        return [=](SearchCenter* center) {
            std::vector<WBBookmark*>& list = center->BookmarkLists().Bookmarks();
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i]->name == name) {
                    // The list holds plain pointers, so erasing the entry alone would not free the
                    // bookmark.
                    delete list[i];
                    list.erase(list.begin() + static_cast<long>(i));
                    return;
                }
        };
    };
    // A copy of the first bookmark put just after it: alike in every field.
    auto copyFirstBookmark = []() -> Change {
        return [](SearchCenter* center) {
            std::vector<WBBookmark*>& list = center->BookmarkLists().Bookmarks();
            // Needs at least one bookmark in the list, which fill() provides. Nothing tells the
            // copy from its original, so the merge must not take the two for one: the expected
            // outline has "kept" twice.
            list.insert(list.begin() + 1, new WBBookmark(*list[0]));
        };
    };
    auto quit = [](int id) -> Change {
        return [=](SearchCenter* center) { center->SetInactive(id, true); };
    };
    auto days = [](int value) -> Change {
        return [=](SearchCenter* center) { center->BookmarkLists().Settings().days = value; };
    };
    // The state both programs start from: server 1001, the login kept=ann, a search 30 seconds
    // ago, two bookmarks, and index 7 quit. The expected texts below are this state with both
    // changes applied.
    auto fill = [&](SearchCenter* center) {
        addServer(1001)(center);
        login("kept", "ann")(center);
        search("old", 30)(center);
        bookmark("kept")(center);
        bookmark("gone")(center);
        quit(7)(center);
    };
    // Added servers come out as "1001 1003 1002": the other program's is in the file first and
    // mine goes behind it. Searches go by time, the newest first: "mine" 10 seconds ago, "theirs"
    // 20, "old" 30. Where both set the days, 10 and 30, the last write leaves 10.
    const struct {
        const char* name;
        Change mine;   // made here, written last
        Change other;  // written first, by the other program
        std::string servers, logins, outline, inactive;
        int days;
    } cases[] = {
        {"each adds a server", addServer(1002), addServer(1003), "1001 1003 1002", "kept=ann",
         "day: old | bookmarks: kept gone", "7", 90},
        {"one removes a server, the other adds one", removeServer(1001), addServer(1003), "1003", "kept=ann",
         "day: old | bookmarks: kept gone", "7", 90},
        {"each remembers a login", login("mine", "bob"), login("theirs", "eve"), "1001",
         "kept=ann mine=bob theirs=eve", "day: old | bookmarks: kept gone", "7", 90},
        {"the other changes a login read here", quit(8), login("kept", "eve"), "1001", "kept=eve",
         "day: old | bookmarks: kept gone", "7 8", 90},
        {"each searches today", search("mine", 10), search("theirs", 20), "1001", "kept=ann",
         "day: mine theirs old | bookmarks: kept gone", "7", 90},
        {"one removes a bookmark, the other adds one", removeBookmark("gone"), bookmark("new"), "1001", "kept=ann",
         "day: old | bookmarks: kept new", "7", 90},
        {"one copies a bookmark beside itself, the other adds one", copyFirstBookmark(), bookmark("new"), "1001",
         "kept=ann", "day: old | bookmarks: kept kept gone new", "7", 90},
        {"the other changes a setting, one quits an index", quit(8), days(30), "1001", "kept=ann",
         "day: old | bookmarks: kept gone", "7 8", 30},
        {"both change one setting: the later write holds", days(10), days(30), "1001", "kept=ann",
         "day: old | bookmarks: kept gone", "7", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path());
        {
            auto first = Read(nullptr);
            fill(first->Center());
            ASSERT_TRUE(WBWriteSearchCenterSettings(first->Center()));
        }
        // The temporary harness lives to the end of this statement, long enough for the key to be
        // copied out of its center.
        const std::string key = Read(nullptr)->Center()->GetLocalLoginKey();
        // Both read before either changes anything. Each then holds the old state of the file, and
        // the one that writes last has not seen what the other changed.
        auto mine = Read(nullptr);
        auto other = Read(nullptr);
        c.mine(mine->Center());
        c.other(other->Center());
        // After this write, mine meets a file that is no longer the one it read. Writing its own
        // state over it would lose the other program's change.
        ASSERT_TRUE(WBWriteSearchCenterSettings(other->Center()));
        ASSERT_TRUE(WBWriteSearchCenterSettings(mine->Center()));
        bool created = true;
        auto now = Read(&created);
        SearchCenter* center = now->Center();
        const std::string file = ReadText(Path());
        EXPECT_FALSE(created);
        EXPECT_EQ(center->GetLocalLoginKey(), key);
        EXPECT_EQ(Servers(center), c.servers) << file;
        EXPECT_EQ(Logins(center), c.logins) << file;
        EXPECT_EQ(Outline(center), c.outline) << file;
        std::string inactive;
        for (const int id : center->InactiveSources())
            inactive += (inactive.empty() ? "" : " ") + std::to_string(id);
        EXPECT_EQ(inactive, c.inactive) << file;
        EXPECT_EQ(center->BookmarkLists().Settings().days, c.days) << file;
        // Both programs may have filed a search under today; the merge has to join them in one
        // folder and not leave a second one for the same day.
        EXPECT_EQ(center->BookmarkLists().History().size(), 1u) << "one folder of today\n" << file;
    }
}

namespace {

// Whether the process ended by itself within the limit (killed otherwise).
bool EndsByItself(pid_t pid, double seconds = 60)
{
    // With WNOHANG, waitpid() returns at once and gives the pid when the process has ended. That
    // also collects the process, so a caller must not wait for the same pid again.
    int status = 0;
    if (WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds))
        return true;
    // After the kill, a blocking waitpid() collects the process, so that none outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// The text after "label" up to the end of its line in text; "" when none.
std::string LineValue(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + label.size();
    // On a last line without a line end, find() gives npos and the length becomes huge; substr()
    // cuts it to what is left, so the value still comes back whole.
    return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

// Two clients of the user start at once with one settings file: the first
// is held just before its new file takes the old one's place, while the
// second reads the file and writes its own change. Each one's server stays;
// with no file yet, the second takes the login key the first made rather
// than one of its own that the first's write would then replace.
TEST_F(CenterSettingsTest, ClientsStartingAtOnceKeepEachOnesServerAndShareOneKey)
{
    const struct {
        const char* name;
        bool fileBefore;  // else the first read makes the key
    } cases[] = {{"adding servers", true}, {"making the key", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path());
        std::string key;
        // With a file, the key is known beforehand and server 1001 has to survive both clients.
        // Without one, the first client makes the key and is held before the file exists for the
        // second to read.
        if (c.fileBefore) {
            auto before = Read(nullptr);
            WBAddSource(before->Center(), "127.0.0.1", 1001, true, false, false);
            key = before->Center()->GetLocalLoginKey();
        }
        // Each case has a gate folder of its own, so a "held" or "release" file of the first case
        // cannot act in the second.
        const std::string gate = mHome.Root() / (std::string("gate-") + (c.fileBefore ? "servers" : "key"));
        ASSERT_TRUE(std::filesystem::create_directories(gate));
        // Names the step to stop at: the driver's rename of the temporary settings file. By then
        // the new text is written, but Path() still has the old file or none.
        WriteBytes(gate + "/at", "wbdriver rename Search.prefs.tmp 1\n");
        WriteBytes(gate + "/armed", "");
        // Each adds a server at a port where none listens, and ends when
        // refused.
        auto driver = [&](int port, const std::string& output) {
            return SpawnWithOutput({kDriverProgram, "--settings", Path(), "--starter", "127.0.0.1",
                                    std::to_string(port), "--until", "reason", "--seconds", "30"},
                                   output);
        };
        const std::string firstOutput = gate + "/first.out";
        const std::string secondOutput = gate + "/second.out";
        pid_t first = 0;
        {
            // The hold covers just the start of the first client. It has to end before the second
            // is started, or that one would be stopped at its own rename as well.
            ScopedJournalHold hold(gate);
            first = driver(1002, firstOutput);
        }
        ASSERT_GT(first, 0);
        // Once "held" exists, the first client stands before its rename. Starting the second any
        // earlier would leave open which of them came first.
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, 60))
            << "the first client's write was not held";
        const pid_t second = driver(1003, secondOutput);
        ASSERT_GT(second, 0);
        bool secondEnded = false;
        // Either outcome will do: the second client finishes, or it waits on a file lock.
        // Releasing the first before that is known could let it finish before the second even
        // reads the file, and the two would not overlap.
        ASSERT_TRUE(WaitFor(
            [&] {
                // waitpid() reports an ended process once, so the outcome is kept in secondEnded.
                // After the release, the second client is waited for just when it was not
                // collected here.
                secondEnded = waitpid(second, nullptr, WNOHANG) == second;
                return secondEnded || WaitsOnAFlock(second);
            },
            60))
            << "the second client neither ended nor waited for the first";
        WriteBytes(gate + "/release", "");
        EXPECT_TRUE(EndsByItself(first)) << ReadText(firstOutput);
        if (!secondEnded) {
            EXPECT_TRUE(EndsByItself(second)) << ReadText(secondOutput);
        }

        const std::string file = ReadText(Path());
        auto now = Read(nullptr);
        std::vector<int> ports;
        for (const std::unique_ptr<SearchSource>& source : now->Center()->Sources())
            ports.push_back(source->GetPort());
        // Sorted, because the test does not fix which client writes last.
        std::sort(ports.begin(), ports.end());
        const std::vector<int> expected =
            c.fileBefore ? std::vector<int>{1001, 1002, 1003} : std::vector<int>{1002, 1003};
        EXPECT_EQ(ports, expected) << file;
        const std::string firstKey = LineValue(ReadText(firstOutput), "settings local-key=");
        const std::string secondKey = LineValue(ReadText(secondOutput), "settings local-key=");
        if (c.fileBefore) {
            EXPECT_EQ(firstKey, key);
        }
        EXPECT_EQ(secondKey, firstKey) << "the second client's key";
        // Equal keys in both outputs are not enough: the file has to hold that key too, or the
        // next start would read a different one.
        EXPECT_EQ(now->Center()->GetLocalLoginKey(), firstKey) << file;
    }
}
