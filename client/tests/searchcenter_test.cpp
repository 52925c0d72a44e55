// The search center and its sources without servers: path splitting and
// joining, login identifiers, the running-state merge, mount-point mapping,
// notifications, and the parsing of index-server replies (whole, and read
// while a long one arrives from a scripted server).

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator counts its own heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "client/adminmodels.h"
#include "client/startermanager.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelmanager.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/text/utfconverter.h"
#include "indexer/wimbrelprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

// The mapping test needs this because index roots are given in UTF-16 while the paths under them
// are UTF-8.
ustring U(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// The callback receives nothing but two untyped pointers, so the count lives outside it. A test
// must set it to 0 before the stretch it wants to measure.
int sCallbacks = 0;
void CountCallback(void*, void*) { ++sCallbacks; }

// Records what an index-server client hands over.
class RecordingDelegate : public WBQueryDelegate {
public:
    // hasData keeps a match that came without data apart from one whose data is merely empty,
    // since data is a default DocData in the first case.
    struct Match {
        int id;
        float rank;
        bool hasData;
        DocData data;
    };
    void WillReceiveMatches(WBWimbrelManager*, int tag) override { tags.push_back(tag); }
    void ReceiveMatch(const RankedDoc* doc, const DocData* data) override
    {
        // Copies the document and its data, so the checks can run after the manager has finished
        // with the answer. A null data pointer is an ordinary case here.
        matches.push_back({doc->id, doc->rank, data != nullptr, data ? *data : DocData{}});
    }
    void DidReceiveMatches(int lowRelevance, int error) override
    {
        // Both lists grow by one per finished answer, so their length also tells how often the end
        // was reported.
        lowRelevanceCounts.push_back(lowRelevance);
        errors.push_back(error);
    }
    void WillReceiveDocData(WBWimbrelManager*, int tag, int first) override { dataStarts.push_back({tag, first}); }
    void ReceiveDocData(int index, int id, const DocData& data) override { data_.push_back({index, id, data.path}); }
    void DidReceiveDocData(int count, int) override { dataCounts.push_back(count); }
    void ReceiveDocContent(WBWimbrelManager*, int tag, const std::string& content, const std::string& title,
                           const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override
    {
        // Joins content and title into one text to compare. A document "Hello" without a title is
        // recorded as "Hello|".
        contents.push_back({tag, content + "|" + title});
    }

    std::vector<int> tags, lowRelevanceCounts, errors, dataCounts;
    std::vector<Match> matches;
    std::vector<std::pair<int, int>> dataStarts;
    struct Data {
        int index;
        int id;
        std::string path;
    };
    std::vector<Data> data_;
    std::vector<std::pair<int, std::string>> contents;
};

// Builds one document element without a parent, to be hung into an answer by QueryResult. A null
// rank leaves the rank element out altogether, which is not the same as a rank of 0.
mxml_node_t* Document(int id, const char* rank, bool withData)
{
    mxml_node_t* document = mxmlNewElement(MXML_NO_PARENT, WP::document);
    XMLHelper::AddInt(document, WP::id, id);
    if (rank)
        XMLHelper::AddString(document, WP::rank, std::string(rank));
    if (withData) {
        // The values follow from the id, so data delivered with the wrong document shows up. Id 3
        // gives "/docs/3.txt", the date 1003 and the size 30.
        XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(id) + ".txt");
        XMLHelper::AddDateTime(document, WP::dateModified, 1000 + id);
        XMLHelper::AddInt64(document, WP::size, 10 * id);
        XMLHelper::AddInt(document, WP::itemType, 5);
        XMLHelper::AddString(document, WP::title, std::string("Title"));
    }
    return document;
}

// Hangs the children under one element in the order given. That order carries meaning: a tag or a
// DefaultData applies to the documents after it. The children belong to the returned tree from
// then on and cannot be used in a second one.
mxml_node_t* QueryResult(const char* kind, const std::vector<mxml_node_t*>& children)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
    mxml_node_t* element = mxmlNewElement(root, kind);
    for (mxml_node_t* child : children)
        mxmlAdd(element, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, child);
    return root;
}

mxml_node_t* Int(const char* name, int value)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    // With a null name the number becomes the content of the element itself and not of a new
    // child, giving a plain tag or error element.
    XMLHelper::AddInt(element, nullptr, value);
    return element;
}

// A long answer (over one received piece): a match before the tag, matches
// with data or without, or without rank, a location default half-way, a
// second tag, a title of text runs longer than the parser's pieces, with
// markup characters and UTF-8.
mxml_node_t* LongFoundDocuments(std::string& longTitle)
{
    // Document 9 stands before the first tag, so no search can be named for it and it must not be
    // delivered.
    std::vector<mxml_node_t*> children{Document(9, "0.9", true), Int(WP::tag, 41)};
    for (int id = 1; id <= 3000; ++id) {
        // Documents 1 to 1499 keep the location that follows from the connection. From 1500 on
        // they belong to the user's account on this machine.
        if (id == 1500) {
            mxml_node_t* defaults = mxmlNewElement(MXML_NO_PARENT, WP::defaultData);
            XMLHelper::AddString(defaults, WP::host, std::string("127.0.0.1"));
            XMLHelper::AddString(defaults, WP::account, std::string("~"));
            children.push_back(defaults);
        }
        // The tag changes in the middle of the answer, so the delegate must be told of 42 before
        // it gets document 2000.
        if (id == 2000)
            children.push_back(Int(WP::tag, 42));
        // Ranks fall evenly from 0.99975 for id 1 to 0.25 for id 3000, so no two documents share
        // one and a mixed-up order is noticed.
        const std::string rank = std::to_string(1.0 - id / 4000.0);
        // Multiples of 7 lack a rank and multiples of 3 lack data. Id 21 lacks both, while id 3 is
        // still a match, only one without data.
        children.push_back(Document(id, id % 7 == 0 ? nullptr : rank.c_str(), id % 3 != 0));
    }
    longTitle.clear();
    // The piece is 17 bytes long and is repeated 8,824 times, giving 150,008 bytes. Because 17 is
    // odd, buffers of a power-of-two size end at shifting places in it, also inside the two-byte
    // character or an escaped markup sign.
    while (longTitle.size() < 150000)
        longTitle += "h\xC3\xA9ron & <egret> ";
    // Asked for without data because Document would add the title "Title". The fields are then
    // added by hand, including Size, without which the document would count as having no data.
    mxml_node_t* titled = Document(5000, "0.01", false);
    XMLHelper::AddString(titled, WP::path, std::string("/docs/long.txt"));
    XMLHelper::AddDateTime(titled, WP::dateModified, 7);
    XMLHelper::AddInt64(titled, WP::size, 8);
    XMLHelper::AddInt(titled, WP::itemType, 5);
    XMLHelper::AddString(titled, WP::title, longTitle);
    children.push_back(titled);
    // The two closing numbers come after the last document. They reach the delegate in
    // DidReceiveMatches, which therefore marks the end of the whole answer.
    children.push_back(Int(WP::lowRelevanceDocsCount, 12));
    children.push_back(Int(WP::error, 3));
    return QueryResult(WP::foundDocuments, children);
}

void ExpectSameMatches(const RecordingDelegate& a, const RecordingDelegate& b)
{
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.lowRelevanceCounts, b.lowRelevanceCounts);
    EXPECT_EQ(a.errors, b.errors);
    // Must stop here on different lengths, as the loop indexes both lists with the length of the
    // first.
    ASSERT_EQ(a.matches.size(), b.matches.size());
    for (size_t i = 0; i < a.matches.size(); ++i) {
        const RecordingDelegate::Match &x = a.matches[i], &y = b.matches[i];
        // After one differing id the lists are shifted against each other, so going on would only
        // report every later row as well.
        ASSERT_EQ(x.id, y.id) << i;
        // Compared exactly and not within a tolerance: both sides read the same digits, so the
        // floats have to be identical.
        EXPECT_EQ(x.rank, y.rank) << x.id;
        EXPECT_EQ(x.hasData, y.hasData) << x.id;
        EXPECT_EQ(x.data.path, y.data.path) << x.id;
        EXPECT_TRUE(x.data.title == y.data.title) << x.id;  // long: not printed
        EXPECT_EQ(x.data.host, y.data.host) << x.id;
        EXPECT_EQ(x.data.account, y.data.account) << x.id;
        EXPECT_EQ(x.data.dateModified, y.data.dateModified) << x.id;
        EXPECT_EQ(x.data.size, y.data.size) << x.id;
        EXPECT_EQ(x.data.itemType, y.data.itemType) << x.id;
    }
}

}  // namespace

// A folder loses its closing separator unless it is a root: "/file" gives "/" and "C:\file" gives
// "C:\". A path that does not start at a root is not split, so "dir/file" is returned whole as the
// name.
TEST(SearchCenter, SplitPathname)
{
    CenterHarness harness;
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {{"/Users/a/file.txt", "/Users/a", "file.txt"}, {"/file", "/", "file"},
                 {"C:\\file", "C:\\", "file"},                 {"C:\\dir\\file", "C:\\dir", "file"},
                 {"dir/file", "", "dir/file"},                 {"", "", ""}};
    for (const Case& c : cases) {
        // Null at the start makes an output that was never set fail, even where an empty text is
        // expected, because EXPECT_STREQ tells null from "".
        const char* folder = nullptr;
        const char* name = nullptr;
        WBSplitPathname(harness.Center(), c.path, &folder, &name);
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

// The folder decides the rules for the name. Below a POSIX folder a slash in the name turns into a
// colon; below a Windows folder characters such as : ? < > | " * each turn into an underscore. A
// separator already at the end of the folder is not doubled.
TEST(SearchCenter, ConcatPathAndFilename)
{
    CenterHarness harness;
    struct Case {
        const char* folder;
        const char* name;
        const char* path;
    } cases[] = {{"/Users/a", "x/y", "/Users/a/x:y"},
                 {"/Users/a/", "b", "/Users/a/b"},
                 {"C:\\dir", "a:b?", "C:\\dir\\a_b_"},
                 {"", "n", "\\n"},
                 {"C:\\dir\\", "<a|b>\"*", "C:\\dir\\_a_b___"}};
    for (const Case& c : cases) {
        const char* path = nullptr;
        WBConcatPathAndFilename(harness.Center(), c.folder, c.name, &path);
        EXPECT_STREQ(path, c.path) << c.folder << " + " << c.name;
    }
}

TEST(SearchCenter, LoginIdentifiersNameTheStarterAndTheIndex)
{
    CenterHarness harness;
    // The identifier is what a remembered login is found by, so the sources below must not share
    // one by accident. The usual port 50000 is left out, while 50123 becomes part of the
    // identifier.
    SearchSource* atDefault = harness.Center()->AddStarterSource("srv.example", 50000, true, false, false, false,
                                                                 false, false, "srv.example", nullptr);
    SearchSource* atOther = harness.Center()->AddStarterSource("srv.example", 50123, true, false, false, false,
                                                               false, false, "srv.example", nullptr);
    // Added with false as the third argument, this starter goes by its name "Office" and not by
    // its address.
    SearchSource* browsed = harness.Center()->AddStarterSource("10.0.0.9", 50000, false, false, false, false, false,
                                                               false, "Office", nullptr);
    // An index below a starter takes the starter's identifier and its own name, joined by " / ".
    // The unnamed one after it has neither, so its host alone remains, without port 4001.
    SearchSource* mail = harness.Center()->AddQuerySource(3, "srv.example", 4000, false, false, false, false, false,
                                                          false, false, "", "Mail", atDefault, false);
    SearchSource* unnamed = harness.Center()->AddQuerySource(4, "10.0.0.9", 4001, false, false, false, false, false,
                                                             false, false, "", "", nullptr, false);
    struct Case {
        SearchSource* source;
        const char* identifier;
    } cases[] = {{atDefault, "srv.example"},
                 {atOther, "srv.example:50123"},
                 {browsed, "Office"},
                 {mail, "srv.example / Mail"},
                 {unnamed, "10.0.0.9"}};
    for (const Case& c : cases) {
        std::string identifier;
        c.source->GetLoginInfoIdentifier(identifier);
        EXPECT_EQ(identifier, c.identifier);
    }
    // Host and port are the same as for atDefault, so the existing source must come back and the
    // new name is dropped.
    EXPECT_EQ(harness.Center()->AddStarterSource("srv.example", 50000, true, false, false, false, false, false,
                                                 "renamed", nullptr),
              atDefault);
    EXPECT_EQ(atDefault->GetName(), "srv.example") << "a known starter is not renamed";
}

TEST(SearchCenter, RememberedLoginsComeBackButNotOverALessSecureConnection)
{
    CenterHarness harness;
    SearchSource* source = harness.Center()->AddStarterSource("srv.example", 50000, true, false, false, false, false,
                                                              false, "srv.example", nullptr);
    // The last argument asks for the login to be remembered. It enters the center's list when
    // SaveSettings runs, so the call after this one is needed.
    source->SetLogin("ann", "pw", true);
    harness.Center()->SaveSettings();
    ASSERT_EQ(harness.Center()->RememberedLogins().size(), 1u);
    EXPECT_EQ(harness.Center()->RememberedLogins()[0].identifier, "srv.example");
    EXPECT_TRUE(harness.Center()->RememberedLogins()[0].encrypted && harness.Center()->RememberedLogins()[0].trusted)
        << "not sent yet: kept for a trusted encrypted connection";
    EXPECT_EQ(source->GetPassword(), "pw");
    // As if it had gone over a clear-text connection.
    harness.Center()->RememberedLogins()[0].encrypted = false;
    harness.Center()->RememberedLogins()[0].trusted = false;

    // Removing the source and adding the same address again gives a fresh object without a login.
    // What it knows afterwards can only come from the remembered list.
    WBRemoveSource(source);
    SearchSource* again = harness.Center()->AddStarterSource("srv.example", 50000, true, false, false, false, false,
                                                             false, "srv.example", nullptr);
    ASSERT_NE(again, source);
    EXPECT_TRUE(again->HasRemeberedLoginInfo());
    again->RetrieveRemeberedLoginInfo();
    EXPECT_EQ(again->GetUserName(), "ann");
    EXPECT_EQ(again->GetPassword(), "pw");

    // Now the entry counts as saved over an encrypted connection, while the source added next uses
    // a plain one.
    harness.Center()->RememberedLogins()[0].encrypted = true;
    SearchSource* third = harness.Center()->AddStarterSource("srv.example", 50001, true, false, false, false, false,
                                                             false, "srv.example", nullptr);
    // Port 50001 is part of the third source's identifier. The entry has to be renamed to match,
    // otherwise the lookup would find nothing and the missing password would prove nothing.
    harness.Center()->RememberedLogins()[0].identifier = "srv.example:50001";
    third->RetrieveRemeberedLoginInfo();
    EXPECT_EQ(third->GetUserName(), "ann");
    EXPECT_EQ(third->GetPassword(), "") << "saved over TLS, asked over a plain connection";
}

TEST(SearchCenter, RunningStatesMergeWithWhatTheStarterReports)
{
    CenterHarness harness;
    SearchSource* starter = harness.Center()->AddStarterSource("srv.example", 50000, true, false, false, false, false,
                                                               false, "srv.example", nullptr);
    SearchSource* index = harness.Center()->AddQuerySource(7, "srv.example", 4000, false, false, false, false, false,
                                                           false, false, "", "Docs", starter, false);
    // A report of "running" wins over every state except a requested quit, which the index may not
    // have carried out yet. A report of "not running" leaves a requested or failed launch as it is
    // and turns the other states into stopped.
    struct Case {
        WBRunningState current;
        bool running;
        WBRunningState merged;
    } cases[] = {
        {kWBRunningStopped, true, kWBRunning},          {kWBRunningStopped, false, kWBRunningStopped},
        {kWBRunningLaunchRequested, true, kWBRunning},  {kWBRunningLaunchRequested, false, kWBRunningLaunchRequested},
        {kWBRunning, true, kWBRunning},                 {kWBRunning, false, kWBRunningStopped},
        {kWBRunningLaunchFailed, true, kWBRunning},     {kWBRunningLaunchFailed, false, kWBRunningLaunchFailed},
        {kWBRunningQuitRequested, true, kWBRunningQuitRequested},
        {kWBRunningQuitRequested, false, kWBRunningStopped},
    };
    for (const Case& c : cases) {
        index->SetRunningState(c.current);
        // Adding the index again with the same starter and source ID is how the starter's report
        // arrives. The fifth argument says whether it is running.
        SearchSource* found = harness.Center()->AddQuerySource(7, "srv.example", 4000, false, c.running, false, false,
                                                               false, false, false, "", "Docs", starter, false);
        EXPECT_EQ(found, index);
        EXPECT_EQ(index->GetRunningState(), c.merged) << c.current << (c.running ? " running" : " stopped");
    }
}

TEST(SearchCenter, IndexesAreMatchedByTheirStarterAndSourceID)
{
    CenterHarness harness;
    SearchSource* first = harness.Center()->AddStarterSource("a.example", 50000, true, false, false, false, false,
                                                             false, "a", nullptr);
    SearchSource* second = harness.Center()->AddStarterSource("b.example", 50000, true, false, false, false, false,
                                                              false, "b", nullptr);
    SearchSource* mine = harness.Center()->AddQuerySource(5, "a.example", 4000, false, true, false, false, false,
                                                          false, false, "", "Docs", first, false);
    mine->SetLogin("ann", "pw", false);
    // Same source ID and same name, but below another starter. Matching by ID alone would turn
    // mine, with ann's login in it, towards the second starter's host and port.
    SearchSource* theirs = harness.Center()->AddQuerySource(5, "evil.example", 4666, false, true, false, false, false,
                                                            false, false, "", "Docs", second, false);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(mine->GetHost(), "a.example");
    EXPECT_EQ(mine->GetPort(), 4000);
    EXPECT_EQ(mine->GetParent(), first);

    // Here starter and ID both match, so the known source is kept and takes over the new port. Its
    // login and whoever holds a pointer to it are not disturbed.
    SearchSource* moved = harness.Center()->AddQuerySource(5, "a.example", 4001, false, true, false, false, false,
                                                           false, false, "", "Docs", first, false);
    EXPECT_EQ(moved, mine) << "a new port updates, never duplicates";
    EXPECT_EQ(mine->GetPort(), 4001);
}

TEST(SearchCenter, WindowsPathsMapOntoTheMountPointUnlessTheyClimbOut)
{
    // The root ends in a separator, and that is what keeps neighbours apart: "/srv/share/" is no
    // prefix of "/srv/shared/y.pdf".
    const ustring windowsRoot = U("D:\\Shared\\");
    struct Case {
        int type;
        ustring root;
        const char* path;
        const char* local;
    } cases[] = {
        {kIndexPathWindows, windowsRoot, "D:\\Shared\\Docs\\a.txt", "/mnt/Shared/Docs/a.txt"},
        {kIndexPathWindows, windowsRoot, "D:\\Other\\a.txt", "D:\\Other\\a.txt"},
        {kIndexPathWindows, windowsRoot, "D:\\Shared\\..\\Private\\a.txt", "D:\\Shared\\..\\Private\\a.txt"},
        {kIndexPathWindows, windowsRoot, "D:\\Shared\\Docs\\..\\..\\x", "D:\\Shared\\Docs\\..\\..\\x"},
        {kIndexPathWindows, windowsRoot, "D:\\Shared\\a..b.txt", "/mnt/Shared/a..b.txt"},
        {kIndexPathPosix, U("/srv/share/"), "/srv/share/x/y.pdf", "/mnt/Shared/x/y.pdf"},
        {kIndexPathPosix, U("/srv/share/"), "/srv/share/../etc/passwd", "/srv/share/../etc/passwd"},
        {kIndexPathPosix, U("/srv/share/"), "/srv/shared/y.pdf", "/srv/shared/y.pdf"},
        {kIndexPathPosix, U(""), "/srv/share/x", "/srv/share/x"},
    };
    // A path below the root gets the mount point in place of the root and forward slashes. Any
    // path that cannot be mapped comes back unchanged. Two dots count only as a whole path
    // component, so "a..b.txt" is mapped while "Docs\..\..\x" is not.
    for (const Case& c : cases)
        EXPECT_EQ(MapIndexPathOntoMountPoint(c.type, c.root, "/mnt/Shared/", c.path), c.local) << c.path;
    EXPECT_EQ(MapIndexPathOntoMountPoint(kIndexPathWindows, windowsRoot, "", "D:\\Shared\\a"), "D:\\Shared\\a");
}

TEST(SearchCenter, SharedVolumeNamesAndURLs)
{
    struct Name {
        const char* given;
        const char* folder;
    } names[] = {{"//host/share", "share"}, {"\\\\host\\share", "share"}, {"share", "share"},
                 {"//host/..", ""},          {"..", ""},                   {"//host/a/b", ""}};
    // The result names a single folder. A text that would lead elsewhere, such as ".." or the
    // two-part "a/b", therefore gives an empty name and not a shortened one.
    for (const Name& n : names)
        EXPECT_EQ(SharedVolumeFolderName(n.given), n.folder) << n.given;

    struct URL {
        const char* url;
        bool acceptable;
    } urls[] = {{"smb://srv.example/share", true},     {"smb://SRV.example:445/share", true},
                {"smb://other.example/share", false},  {"smb://ann:pw@srv.example/share", false},
                {"smb://ann@srv.example/share", false}, {"srv.example/share", false},
                {"afp://srv.example%2Fx/share", false}};
    // The host must be the server's own, whatever its letter case, and a port may follow. User
    // names or passwords in the URL, a missing scheme and an escaped slash inside the host are all
    // refused.
    for (const URL& u : urls)
        EXPECT_EQ(VolumeURLAcceptable(u.url, "srv.example"), u.acceptable) << u.url;
}

TEST(SearchCenter, ListenersGetOneCallbackAtRegistrationAndEachChangeOnce)
{
    CenterHarness harness;
    SearchCenter* center = harness.Center();
    // Only the address of this variable is used: it is the user data by which a registration is
    // recognised.
    int empty = 0;
    sCallbacks = 0;
    WBSearchCenterRef other = WBInitSearchCenter(nullptr, nullptr, false, false);
    WBRegisterSourceNotification(other, CountCallback, &empty);
    EXPECT_EQ(sCallbacks, 0) << "no source, no callback";
    WBReleaseSearchCenter(other);

    SearchSource* a = center->AddStarterSource("a.example", 50000, true, false, false, false, false, false, "a",
                                               nullptr);
    SearchSource* b = center->AddStarterSource("b.example", 50000, true, false, false, false, false, false, "b",
                                               nullptr);
    int listener = 0;
    sCallbacks = 0;
    // Both sources were there before the listener. They are queued for it together and announced
    // by one callback, not by two.
    WBRegisterSourceNotification(center, CountCallback, &listener);
    EXPECT_EQ(sCallbacks, 1);

    // A callback only says that something waits to be fetched. While a is still in the queue,
    // further changes to it add neither an entry nor a callback.
    center->NotifySourceChanged(a);  // already queued
    center->NotifySourceChanged(a);
    EXPECT_EQ(sCallbacks, 1);
    WBSourceRef source = nullptr;
    bool removed = true;
    std::vector<WBSourceRef> seen;
    // Fetches until the source comes back null, which marks the empty queue. Only then does a
    // later change cause a new callback.
    for (WBGetSourceChange(center, &listener, &source, &removed); source;
         WBGetSourceChange(center, &listener, &source, &removed))
        seen.push_back(source);
    // Source a keeps its first place although it was reported again after b had been queued.
    EXPECT_EQ(seen, (std::vector<WBSourceRef>{a, b}));
    center->NotifySourceChanged(a);
    EXPECT_EQ(sCallbacks, 2) << "fetched, then changed again";

    // Two registrations with the same user data: the later one serves first.
    WBRegisterSourceNotification(center, CountCallback, &listener);
    // The later registration starts with its own queue of all sources, so it gives a and then b.
    // The first one still holds the change to a made above.
    WBGetSourceChange(center, &listener, &source, &removed);
    EXPECT_EQ(source, a);
    WBGetSourceChange(center, &listener, &source, &removed);
    EXPECT_EQ(source, b);
    // One call ends both registrations made with this user data. Otherwise the next fetch would
    // give the change to a that the first one still holds.
    WBUnregisterSourceNotification(center, &listener);
    WBGetSourceChange(center, &listener, &source, &removed);
    EXPECT_EQ(source, nullptr);
}

TEST(SearchCenter, RemovingAStarterRemovesItsIndexesFirst)
{
    CenterHarness harness;
    SearchSource* starter = harness.Center()->AddStarterSource("a.example", 50000, true, false, false, false, false,
                                                               false, "a", nullptr);
    SearchSource* one = harness.Center()->AddQuerySource(1, "a.example", 4000, false, false, false, false, false,
                                                         false, false, "", "One", starter, false);
    SearchSource* two = harness.Center()->AddQuerySource(2, "a.example", 4001, false, false, false, false, false,
                                                         false, false, "", "Two", starter, false);
    // Delivers the notices about the three additions first, so that everything recorded from this
    // count on belongs to the removal.
    harness.Pump();
    const size_t before = harness.Changes().size();
    WBRemoveSource(starter);
    harness.Pump();
    std::vector<SearchSource*> removedOrder;
    for (size_t i = before; i < harness.Changes().size(); ++i)
        if (harness.Changes()[i].removed)
            removedOrder.push_back(harness.Changes()[i].source);
    // The indexes go in the reverse order of their adding and the starter goes last, so no index
    // is ever left with a parent that has already been removed.
    EXPECT_EQ(removedOrder, (std::vector<SearchSource*>{two, one, starter}));
    // The source is still questioned after its removal, so WBRemoveSource must not free it:
    // listeners may still hold the pointer they were notified with.
    EXPECT_TRUE(starter->IsBeingRemoved());
    EXPECT_FALSE(starter->IsUserAdded());
    SearchSource* again = harness.Center()->AddStarterSource("a.example", 50000, true, false, false, false, false,
                                                             false, "a", nullptr);
    EXPECT_NE(again, starter) << "a removed source is never found again";
}

TEST(IndexReplies, FoundDocumentsReachTheDelegateAfterTheirTag)
{
    RecordingDelegate delegate;
    WBWimbrelManager manager(nullptr, &delegate, "127.0.0.1", 1);
    // The account "~" is added on top of the usual data. It must turn the location into the user's
    // account and then arrive as an empty account name.
    mxml_node_t* account = Document(3, "0.25", true);
    XMLHelper::AddString(account, WP::account, std::string("~"));
    Tree reply(QueryResult(WP::foundDocuments,
                           {Document(9, "0.9", true), Int(WP::tag, 41), Document(1, "1.0", true),
                            Document(2, "0.5", false), Document(4, nullptr, true), account,
                            Int(WP::lowRelevanceDocsCount, 12), Int(WP::error, 2)}));
    manager.ProcessXMLResult(reply.get());

    EXPECT_EQ(delegate.tags, std::vector<int>{41});
    // Documents 1, 2 and 3 remain of the five. Document 9 is dropped for standing before the tag
    // and document 4 for lacking a rank, although it has data.
    ASSERT_EQ(delegate.matches.size(), 3u) << "one before the tag, one without rank";
    EXPECT_EQ(delegate.matches[0].id, 1);
    EXPECT_FLOAT_EQ(delegate.matches[0].rank, 1.0f);
    EXPECT_TRUE(delegate.matches[0].hasData);
    EXPECT_EQ(delegate.matches[0].data.path, "/docs/1.txt");
    EXPECT_EQ(delegate.matches[0].data.size, 10);
    EXPECT_EQ(delegate.matches[0].data.itemType, 5);
    EXPECT_EQ(delegate.matches[0].data.host, kLocationLocalMachine);
    EXPECT_FALSE(delegate.matches[1].hasData) << "no Size, no data";
    EXPECT_EQ(delegate.matches[2].data.host, kLocationUserAccount);
    EXPECT_EQ(delegate.matches[2].data.account, "");
    EXPECT_EQ(delegate.lowRelevanceCounts, std::vector<int>{12});
    EXPECT_EQ(delegate.errors, std::vector<int>{kWBErrorNoLocations});
}

TEST(IndexReplies, SearchErrorsAndLocations)
{
    // The server's numbers are mapped onto the client's own error codes. A number the client does
    // not know, here 99, gives kWBErrorOther and is not passed through.
    struct Case {
        int serverError;
        int error;
    } cases[] = {{0, 0}, {1, kWBErrorSearchFailed}, {2, kWBErrorNoLocations}, {7, kWBErrorNothingToFind}, {99, kWBErrorOther}};
    for (const Case& c : cases) {
        RecordingDelegate delegate;
        WBWimbrelManager manager(nullptr, &delegate, "srv.example", 1);
        // The error stands before the document on purpose. The match is still delivered, so an
        // error does not cut the answer short.
        Tree reply(QueryResult(WP::foundDocuments, {Int(WP::tag, 1), Int(WP::error, c.serverError),
                                                    Document(1, "0.5", true)}));
        manager.ProcessXMLResult(reply.get());
        EXPECT_EQ(delegate.errors, std::vector<int>{c.error});
        ASSERT_EQ(delegate.matches.size(), 1u);
        EXPECT_EQ(delegate.matches[0].data.host, kLocationNetwork) << "reached by another name than 127.0.0.1";
        EXPECT_EQ(delegate.matches[0].data.account, "srv.example");
    }
    // Without a tag the answer belongs to no search, so the delegate hears nothing at all, not
    // even the closing call with the error.
    RecordingDelegate untagged;
    WBWimbrelManager manager(nullptr, &untagged, "127.0.0.1", 1);
    Tree reply(QueryResult(WP::foundDocuments, {Document(1, "0.5", true)}));
    manager.ProcessXMLResult(reply.get());
    EXPECT_TRUE(untagged.matches.empty());
    EXPECT_TRUE(untagged.errors.empty());
}

// Heap bytes in use, as the allocator of this build counts them.
size_t HeapBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers put their own allocator in the place of malloc, so glibc's figures would miss
    // what the program allocates.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Leaves out blocks that glibc maps directly. The 64 KiB copies this test looks for lie below
    // the default limit of 128 KiB for that, so they are counted.
    return mallinfo2().uordblks;
#endif
}

// Each document takes the location of the DefaultData before it (or its own)
// when delivered; a long DefaultData is not copied into every document held,
// nor into every later DefaultData that leaves it as it is.
TEST(IndexReplies, DocumentsTakeTheDefaultDataBeforeThemWithoutACopyEach)
{
    struct Seen {
        int id;
        std::string host, account;
    };
    // Reads data without a null check, so each document in this answer has to be built with data.
    class LocationDelegate : public RecordingDelegate {
    public:
        void ReceiveMatch(const RankedDoc* doc, const DocData* data) override
        {
            // Measured before the delegate stores anything, so the figure shows what the manager
            // holds and not the list being filled here.
            if (seen.empty())
                heapAtFirst = HeapBytes();
            // Keeps 16 characters of the account. Whole copies of the 64 KiB text would make the
            // test itself use the memory it checks for.
            seen.push_back({doc->id, data->host, data->account.substr(0, 16)});
            // Counts the long host only: "own.example" has 11 characters and stays below the
            // limit.
            longAccounts += data->account.size() > 16 ? 1 : 0;
        }
        std::vector<Seen> seen;
        size_t heapAtFirst = 0;
        int longAccounts = 0;
    } delegate;
    WBWimbrelManager manager(nullptr, &delegate, "127.0.0.1", 1);
    const std::string longHost(64 * 1024, 'h');
    // Builds a DefaultData with a host and, unless null is passed, an account. Leaving the account
    // out is different from setting it to an empty text.
    const auto defaults = [](const char* host, const char* account) {
        mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, WP::defaultData);
        XMLHelper::AddString(element, WP::host, std::string(host));
        if (account)
            XMLHelper::AddString(element, WP::account, std::string(account));
        return element;
    };
    constexpr int kMany = 2000;
    std::vector<mxml_node_t*> children{Int(WP::tag, 3), Document(1, "0.9", true),
                                       defaults(longHost.c_str(), nullptr)};
    for (int id = 2; id < 2 + kMany; ++id) {
        // An empty DefaultData comes before each document. The long host must go on applying, and
        // a copy made for each of these elements would show in the heap figure just as one per
        // document would.
        children.push_back(mxmlNewElement(MXML_NO_PARENT, WP::defaultData)); // changes nothing
        children.push_back(Document(id, "0.5", true));
    }
    // A host of its own takes precedence over the default, for this document alone.
    mxml_node_t* own = Document(5000, "0.4", true);
    XMLHelper::AddString(own, WP::host, std::string("own.example"));
    children.push_back(own);
    children.push_back(defaults("127.0.0.1", "~"));
    children.push_back(Document(5001, "0.3", true));
    Tree reply(QueryResult(WP::foundDocuments, children));
    // Taken when the tree already exists, so the long text inside the tree is part of both figures
    // and cancels out.
    const size_t before = HeapBytes();
    manager.ProcessXMLResult(reply.get());

    // The 2,000 documents of the loop and three single ones: number 1 before them, 5000 and 5001
    // after them. Their places in the list are therefore 0, 1 to 2000, 2001 and 2002.
    ASSERT_EQ(delegate.seen.size(), static_cast<size_t>(kMany + 3));
    EXPECT_EQ(delegate.seen[0].host, kLocationLocalMachine);
    EXPECT_EQ(delegate.seen[1].host, kLocationNetwork);
    // For a document on another machine the host is handed over in the account field, while the
    // host field only says "network".
    EXPECT_EQ(delegate.seen[1].account, longHost.substr(0, 16));
    EXPECT_EQ(delegate.longAccounts, kMany) << "every document after the long DefaultData is on that host";
    EXPECT_EQ(delegate.seen[kMany + 1].host, kLocationNetwork);
    EXPECT_EQ(delegate.seen[kMany + 1].account, "own.example");
    EXPECT_EQ(delegate.seen[kMany + 2].host, kLocationUserAccount);
    // 2,000 copies of the host would be 128 MiB.
    EXPECT_LT(delegate.heapAtFirst - std::min(before, delegate.heapAtFirst), size_t{16} << 20);
}

TEST(IndexReplies, DocumentDataAndContent)
{
    RecordingDelegate delegate;
    WBWimbrelManager manager(nullptr, &delegate, "127.0.0.1", 1);
    // Unlike matches, documents sent for their data need no rank. Document 8 falls away because it
    // precedes the tag, and document 6 because it has no data.
    Tree data(QueryResult(WP::documentsData, {Document(8, nullptr, true), Int(WP::tag, 5), Document(6, nullptr, false),
                                              Document(2, nullptr, true), Document(3, nullptr, true)}));
    manager.ProcessXMLResult(data.get());
    EXPECT_EQ(delegate.dataStarts, (std::vector<std::pair<int, int>>{{5, 2}}));
    ASSERT_EQ(delegate.data_.size(), 2u);
    // The index counts the documents delivered, not their places in the answer. Documents 2 and 3
    // get 0 and 1 although the skipped 6 stood before them.
    EXPECT_EQ(delegate.data_[0].index, 0);
    EXPECT_EQ(delegate.data_[0].id, 2);
    EXPECT_EQ(delegate.data_[1].index, 1);
    EXPECT_EQ(delegate.data_[1].path, "/docs/3.txt");
    EXPECT_EQ(delegate.dataCounts, std::vector<int>{2});

    // The answer carries no title, so the recorded text ends right after the separator.
    mxml_node_t* content = mxmlNewElement(MXML_NO_PARENT, WP::content);
    XMLHelper::AddString(content, nullptr, std::string("Hello"));
    Tree reply(QueryResult(WP::documentContent, {Int(WP::tag, 9), content}));
    manager.ProcessXMLResult(reply.get());
    EXPECT_EQ(delegate.contents, (std::vector<std::pair<int, std::string>>{{9, "Hello|"}}));
}

TEST(IndexReplies, ALongAnswerReadWhileItArrivesGivesWhatTheWholeTreeGives)
{
    std::string longTitle;
    RecordingDelegate whole;
    {
        WBWimbrelManager manager(nullptr, &whole, "127.0.0.1", 1);
        // Parsed in one go from a finished tree, this run supplies the result against which the
        // streamed one is compared.
        Tree reply(LongFoundDocuments(longTitle));
        manager.ProcessXMLResult(reply.get());
    }
    EXPECT_EQ(whole.tags, (std::vector<int>{41, 42}));
    // The division is a whole-number one: 3000 / 7 is 428 documents without rank, which leaves
    // 2,572, and the one with the long title makes 2,573.
    ASSERT_EQ(whole.matches.size(), 3000u - 3000 / 7 + 1) << "none before the tag, none without rank";
    EXPECT_EQ(whole.matches.front().data.host, kLocationLocalMachine);
    EXPECT_EQ(whole.matches.back().data.host, kLocationUserAccount) << "the default after it";
    EXPECT_TRUE(whole.matches.back().data.title == longTitle);
    EXPECT_FALSE(whole.matches[2].hasData) << "id 3";
    EXPECT_EQ(whole.errors, std::vector<int>{kWBErrorQueryTooBroad});

    // The same answer through a connection.
    ScriptedServer server(ScriptedServer::IndexServer([](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            // The client asks for this before it can log in. The reply lets the connection reach
            // kWBConnected, which the test waits for below.
            session.Send(IndexInfoReply("challenge"));
        } else if (name == WP::search) {
            std::string title;
            // Built afresh for this request, since a tree can be sent only once. The title is
            // needed by the call but not looked at here.
            session.Send(LongFoundDocuments(title));
        } else {
            // Any other request gets an empty result, so the client is not left waiting for a
            // reply to something this test has no interest in.
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    }));
    RecordingDelegate arrived;
    WBWimbrelManager manager(nullptr, &arrived, "127.0.0.1", server.Port());
    manager.Connect();
    int tag = 0;
    // Asked before the login, so the search stays with the manager until SetLoginState says that
    // the login succeeded.
    manager.Search({{"heron", 1, 4, 0}}, 0, true, &tag);
    // Results reach the delegate only from within Poll, so a plain wait would never see any. The
    // condition is checked first, which means nothing more is polled once it holds, and after 120
    // seconds the wait gives up with false.
    const auto pollUntil = [&](const std::function<bool()>& done) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); !done();) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            manager.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    ASSERT_TRUE(pollUntil([&] { return manager.GetConnectionState() == kWBConnected; }));
    // Reports the login as successful without sending one, which releases the waiting search. It
    // has to come after the connection is up.
    manager.SetLoginState(true, false);
    // An error entry is added only when the whole answer has been delivered, so it is the sign
    // that all matches are in. Waiting for the first match would compare a list that is still
    // growing.
    ASSERT_TRUE(pollUntil([&] { return !arrived.errors.empty(); }));
    ExpectSameMatches(whole, arrived);
    manager.Disconnect();
}
