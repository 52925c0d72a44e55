// Collection administration against a scripted index server (what goes out
// is counted and read back) and against a real warden with its culler: the
// progress request sent once while one is outstanding, results taken by tag,
// a settings answer that comes after its wait gave up (the copy kept),
// settings edited and saved (unknown elements kept, the ignored files only
// when edited, the schedule mirrored into warden's settings), paths sent to
// the indexes they concern, the merge of progress over indexes, and a
// running index rebuilt through its starter; Update All over a starter
// whose second index is still logging in as administrator.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "client/adminmodels.h"
#include "client/collectionadmin.h"
#include "client/startermanager.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/tests/support/wardenprocess.h"

namespace WP = WimbrelProtocol;

namespace {

constexpr char kSettingsDocument[] =
    "<IndexSettings><IndexedLocations><Location><Path>/Users/a/Documents</Path><Name>Docs</Name>"
    "<WBDefID>def-1</WBDefID></Location><Location><Enabled>false</Enabled><Path>/Users/a/Old</Path></Location>"
    "</IndexedLocations><Custom>keep me</Custom><IgnoredFiles><IgnoredFile>/f0</IgnoredFile>"
    "<IgnoredFile>/f1</IgnoredFile><IgnoredFile>/f2</IgnoredFile><IgnoredFile>/f3</IgnoredFile>"
    "<IgnoredFile>/f4</IgnoredFile></IgnoredFiles><Update><Every><Enabled>false</Enabled><Day>-1</Day>"
    "<Hour>0</Hour><Minute>0</Minute></Every></Update></IndexSettings>";

// For an index server an administrator logs in to: answers the index's
// info and the login, and returns null; for a command named name, returns
// the answer to send, its Result tagged as the command in result.
mxml_node_t* ScriptedAdminAnswer(ScriptedSession& session, mxml_node_t* request, const std::string& name,
                                 mxml_node_t*& result)
{
    if (name == WP::getIndexInfo) {
        session.Send(IndexInfoReply("IdxKey"));
        return nullptr;
    }
    if (name == WP::login) {
        session.Send(IndexLoginReply(true, true, 0));
        return nullptr;
    }
    mxml_node_t* command = XMLHelper::GetElement(request, name.c_str());
    int tag = 0;
    XMLHelper::GetInt(command, WP::commandTag, tag);
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelAdminResult);
    result = XMLHelper::AddElement(root, WP::result);
    XMLHelper::AddInt(result, WP::resultTag, tag);
    return root;
}

// An index server that answers the administration commands: a status of
// 250 with 42 documents, the settings above, and Success for the rest (none
// for "CompactIndex").
ScriptedServer::Handler AdminIndex()
{
    return [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        mxml_node_t* result = nullptr;
        mxml_node_t* root = ScriptedAdminAnswer(session, request, name, result);
        if (!root)
            return;
        if (name != WP::compactIndex)
            XMLHelper::AddBool(result, WP::resultSuccess, true);
        if (name == WP::getIndexStatus) {
            mxml_node_t* status = XMLHelper::AddElement(result, WP::resultIndexStatus);
            XMLHelper::AddInt(status, WP::resultStatus, 250);
            XMLHelper::AddInt(status, WP::resultDocumentCount, 42);
            XMLHelper::AddBool(status, WP::resultRebuilding, true);
        } else if (name == WP::getSettings) {
            mxml_node_t* document = XMLHelper::LoadFromString(kSettingsDocument);
            mxml_node_t* settings = XMLHelper::ExtractRoot(document);
            mxmlAdd(result, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, settings);
        }
        session.Send(root);
    };
}

class ScriptedCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mSource = mHarness.Center()->AddQuerySource(5, "127.0.0.1", mIndex.Port(), false, true, true, true, false, true,
                                                    false, std::string(), "Docs", nullptr, false);
        ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->GetCollection() != nullptr; }));
        mCollection = mSource->GetCollection();
    }
    std::vector<std::string> Sent(const char* command) { return mIndex.RequestsWith(std::string("<") + command); }
    bool WaitSent(const char* command, size_t count)
    {
        return mHarness.PumpUntil([&] { return Sent(command).size() >= count; });
    }

    ScriptedServer mIndex{ScriptedServer::IndexServer(AdminIndex())};
    CenterHarness mHarness;
    SearchSource* mSource = nullptr;
    WBCollectionRef mCollection = nullptr;
};

}  // namespace

TEST_F(ScriptedCollectionTest, TwoProgressCallsSendOneStatusRequest)
{
    WBIndexingProgress progress{};
    const int32_t first = WBGetIndexingProgress(mCollection, &progress);
    const int32_t second = WBGetIndexingProgress(mCollection, &progress);
    EXPECT_NE(first, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(progress.status, 100) << "no status taken yet";
    EXPECT_FALSE(progress.rebuilding);
    EXPECT_EQ(progress.timeRemaining, -1);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return static_cast<Collection*>(mCollection)->Results().Has(first); }));
    EXPECT_EQ(Sent(WP::getIndexStatus).size(), 1u);

    // The answer is applied by the next call, which then asks again.
    const int32_t third = WBGetIndexingProgress(mCollection, &progress);
    EXPECT_EQ(progress.status, 250);
    EXPECT_EQ(progress.documentCount, 42);
    EXPECT_TRUE(progress.rebuilding) << "the index is being rebuilt";
    EXPECT_EQ(progress.timeRemaining, -1) << "not sent: unknown";
    EXPECT_NE(third, first);
    EXPECT_TRUE(WaitSent(WP::getIndexStatus, 2));
}

// A round started by a command can end before the next poll: the status is
// asked right behind the command, and a request still pending from before it
// no longer counts.
TEST_F(ScriptedCollectionTest, CommandsThatStartARoundAreFollowedByAStatusRequest)
{
    Collection* collection = static_cast<Collection*>(mCollection);
    const int32_t before = WBGetIndexingProgress(mCollection, nullptr);
    ASSERT_NE(before, 0);
    const auto askedRightBehind = [&](const char* command, int32_t commandTag) {
        EXPECT_NE(commandTag, 0) << command;
        const int32_t status = collection->PendingStatusTag();
        EXPECT_GT(status, commandTag) << command;
        EXPECT_TRUE(mHarness.PumpUntil([&] { return collection->Results().Has(status); })) << command;
        const std::vector<std::string> requests = mIndex.Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_NE(requests[requests.size() - 2].find(std::string("<") + command), std::string::npos) << command;
        EXPECT_NE(requests.back().find(std::string("<") + WP::getIndexStatus), std::string::npos) << command;
        // The answer asked before the command is taken without being applied.
        const int serial = collection->StatusSerial();
        bool success = false;
        int32_t tag = 0;
        while (WBGetNextCommandResult(mCollection, &tag, &success) && tag != status) {
        }
        EXPECT_EQ(tag, status) << command;
        EXPECT_EQ(collection->StatusSerial(), serial + 1) << command;
        EXPECT_EQ(collection->PendingStatusTag(), 0) << command;
    };
    askedRightBehind(WP::updateIndex, WBUpdateIndex(mCollection));
    askedRightBehind(WP::updatePath, WBUpdatePath(mCollection, "/Users/a/Documents", false));
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(mCollection, 10));
    askedRightBehind(WP::setSettings, WBSetCollectionSettings(mCollection));
    WBIndexingProgress progress{};
    WBGetIndexingProgress(mCollection, &progress);
    EXPECT_EQ(progress.status, 250);
}

TEST_F(ScriptedCollectionTest, ResultsAreTakenByTagAndOneWithoutSuccessFailed)
{
    const int32_t update = WBUpdateIndex(mCollection);
    const int32_t status = static_cast<Collection*>(mCollection)->PendingStatusTag();
    const int32_t compact = WBCompactIndex(mCollection);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return static_cast<Collection*>(mCollection)->Results().Count() == 3; }));
    bool success = true;
    EXPECT_TRUE(WBGetSpecificCommandResult(mCollection, compact, &success));
    EXPECT_FALSE(success) << "a result that does not say Success is a failure";
    EXPECT_FALSE(WBGetSpecificCommandResult(mCollection, compact, &success)) << "taken once";
    int32_t tag = 0;
    EXPECT_TRUE(WBGetNextCommandResult(mCollection, &tag, &success));
    EXPECT_EQ(tag, update);
    EXPECT_TRUE(success);
    EXPECT_TRUE(WBGetNextCommandResult(mCollection, &tag, &success));
    EXPECT_EQ(tag, status) << "the status asked right behind the update";
    EXPECT_FALSE(WBGetNextCommandResult(mCollection, &tag, &success));
    EXPECT_EQ(WBGetUniqueCollection(mHarness.Center()), mCollection);
    EXPECT_EQ(_WBValidateCollection(reinterpret_cast<void*>(0x1234)), nullptr);
    EXPECT_EQ(WBUpdateIndex(reinterpret_cast<void*>(0x1234)), 0) << "an invalid handle sends nothing";
}

TEST_F(ScriptedCollectionTest, EditedSettingsGoBackWithWhatTheClientDoesNotKnow)
{
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(mCollection, 30));
    ASSERT_EQ(WBCollectionSettingsCountIndexedLocations(mCollection), 2);
    bool enabled = false, invisible = true;
    const char *name = nullptr, *definition = nullptr, *path = nullptr;
    uint32_t types = 0;
    ASSERT_TRUE(WBCollectionSettingsIndexedLocationGetInfo(mCollection, 0, &enabled, &definition, &name, nullptr,
                                                           nullptr, &path, nullptr, &types, &invisible));
    EXPECT_TRUE(enabled) << "no Enabled: enabled";
    EXPECT_EQ(types, 0xFFFFFFFFu) << "no FileTypes: every type";
    EXPECT_FALSE(invisible);
    EXPECT_STREQ(path, "/Users/a/Documents");

    // A location added and the schedule set: the ignored files stay out.
    EXPECT_EQ(WBCollectionSettingsAddIndexedLocation(mCollection), 3);
    WBCollectionSettingsIndexedLocationSetInfo(mCollection, 2, true, "/data/new", 5, true);
    WBCollectionSettingsIndexedLocationAddIgnoredFolder(mCollection, 2, "/data/new/tmp");
    WBCollectionSettingsSetUpdateSettings(mCollection, true, 3, 4, 5);
    ASSERT_NE(WBSetCollectionSettings(mCollection), 0);
    ASSERT_TRUE(WaitSent(WP::setSettings, 1));
    std::string sent = Sent(WP::setSettings)[0];
    EXPECT_NE(sent.find("<Custom>keep me</Custom>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("<WBDefID>def-1</WBDefID>"), std::string::npos);
    EXPECT_NE(sent.find("<Path>/data/new</Path>"), std::string::npos);
    EXPECT_NE(sent.find("<Path>/data/new/tmp</Path>"), std::string::npos);
    EXPECT_NE(sent.find("<FileTypes>5</FileTypes>"), std::string::npos);
    EXPECT_NE(sent.find("<Day>3</Day>"), std::string::npos);
    EXPECT_EQ(sent.find("IgnoredFiles"), std::string::npos) << "not edited: not sent";

    // Removing ignored files 1 and 2 marks them edited: they go out now.
    WBCollectionSettingsRemoveIgnoredFiles(mCollection, 1, 3);
    ASSERT_EQ(WBCollectionSettingsCountIgnoredFiles(mCollection), 3);
    const char* file = nullptr;
    ASSERT_TRUE(WBCollectionSettingsGetIgnoredFile(mCollection, 1, &file));
    EXPECT_STREQ(file, "/f3");
    ASSERT_NE(WBSetCollectionSettings(mCollection), 0);
    ASSERT_TRUE(WaitSent(WP::setSettings, 2));
    sent = Sent(WP::setSettings)[1];
    EXPECT_NE(sent.find("<IgnoredFile>/f4</IgnoredFile>"), std::string::npos);
    EXPECT_EQ(sent.find("<IgnoredFile>/f1</IgnoredFile>"), std::string::npos);
}

TEST_F(ScriptedCollectionTest, APathIsUpdatedInTheIndexesItConcerns)
{
    struct Case {
        const char* path;
        const char* sent;  // null: nothing
    };
    const Case cases[] = {
        {"/Users/a/Documents/x", "/Users/a/Documents/x"},  // inside the location
        {"/Users", "/Users/a/Documents"},                  // holds the location
        {"/Users/a/Doc", nullptr},                         // only a common prefix
        {"/Users/a/Documents/", "/Users/a/Documents/"},    // the location, with a trailing slash
        {"/Users/a/Old/y", nullptr},                       // a disabled location
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(WBUpdatePathForRelevantCollections(mHarness.Center(), nullptr, c.path), c.sent != nullptr);
        if (!c.sent)
            continue;
        ASSERT_TRUE(WaitSent(WP::updatePath, ++count));
        EXPECT_EQ(ScriptedServer::ElementText(Sent(WP::updatePath).back(), WP::path), c.sent);
    }
    mHarness.PumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(Sent(WP::updatePath).size(), count);
}

// The first connection ends on the settings request without answering it
// (the server gone): the request is no longer pending (its collection went
// with the login), so that a caller asks again instead of waiting forever;
// asked again on the connection made anew, it is answered.
TEST(CollectionConnectionLost, ACommandLostWithItsConnectionIsNoLongerPending)
{
    const ScriptedServer::Handler admin = AdminIndex();
    ScriptedServer index(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (session.Number() == 1 && RequestName(request) == WP::getSettings) {
            session.Close();
            return;
        }
        admin(session, request);
    }));
    CenterHarness harness;
    SearchSource* source = harness.Center()->AddQuerySource(5, "127.0.0.1", index.Port(), false, true, true, true,
                                                            false, true, false, std::string(), "Docs", nullptr, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetCollection() && source->IsLoggedIn(); }));
    WBCollectionRef collection = source->GetCollection();

    const int32_t lost = WBGetCollectionSettings(collection);
    ASSERT_NE(lost, 0);
    EXPECT_TRUE(WBIsCollectionCommandPending(collection, lost));
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetConnectionState() == kWBNotConnected; }));
    EXPECT_FALSE(WBIsCollectionCommandPending(collection, lost));
    source->Connect(source->ConnectsAsAdministrator(), source->ForcesAdministrator());
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetCollection() && source->IsLoggedIn(); }))
        << "connected again";
    // The collection of the new login may lie where the old one lay.
    EXPECT_FALSE(WBIsCollectionCommandPending(collection, lost));
    collection = source->GetCollection();
    EXPECT_FALSE(WBIsCollectionCommandPending(collection, lost));

    const int32_t again = WBGetCollectionSettings(collection);
    EXPECT_TRUE(WBIsCollectionCommandPending(collection, again));
    ASSERT_TRUE(harness.PumpUntil([&] { return static_cast<Collection*>(collection)->Results().Has(again); }));
    EXPECT_TRUE(WBIsCollectionCommandPending(collection, again)) << "answered, not yet taken";
    bool success = false;
    ASSERT_TRUE(WBGetSpecificCommandResult(collection, again, &success));
    EXPECT_TRUE(success);
    EXPECT_NE(static_cast<Collection*>(collection)->SettingsTree(), nullptr);
    EXPECT_FALSE(WBIsCollectionCommandPending(collection, again)) << "taken";
}

// A timed wait for the settings ends once its request is lost with its
// connection, long before its limit: no answer can come any more.
TEST(CollectionConnectionLost, ATimedWaitForACommandLostWithItsConnectionEnds)
{
    constexpr int kWaitLimitSeconds = 300;
    const ScriptedServer::Handler admin = AdminIndex();
    ScriptedServer index(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WP::getSettings)
            session.Close();
        else
            admin(session, request);
    }));
    CenterHarness harness;
    SearchSource* source = harness.Center()->AddQuerySource(5, "127.0.0.1", index.Port(), false, true, true, true,
                                                            false, true, false, std::string(), "Docs", nullptr, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetCollection() && source->IsLoggedIn(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WBGetCollectionSettingsWithTimeout(source->GetCollection(), kWaitLimitSeconds));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kWaitLimitSeconds / 2))
        << "ended with its connection";
    EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
}

// A settings request given up (its timed wait ended) whose answer comes
// later: that answer, taken as the application takes every result, does not
// replace the copy the client kept and went on editing.
TEST(CollectionLateAnswer, ASettingsAnswerGivenUpOnDoesNotReplaceTheCopyBeingEdited)
{
    const ScriptedServer::Handler admin = AdminIndex();
    std::atomic<int> asked{0};
    std::atomic<bool> gaveUp{false};
    ScriptedServer index(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WP::getSettings && asked++ > 0) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!gaveUp && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        admin(session, request);
    }));
    CenterHarness harness;
    SearchSource* source = harness.Center()->AddQuerySource(5, "127.0.0.1", index.Port(), false, true, true, true,
                                                            false, true, false, std::string(), "Docs", nullptr, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetCollection() && source->IsLoggedIn(); }));
    WBCollectionRef collection = source->GetCollection();
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    ASSERT_EQ(WBCollectionSettingsCountIgnoredFiles(collection), 5);
    WBCollectionSettingsAddIgnoredFile(collection, "/mine");

    EXPECT_FALSE(WBGetCollectionSettingsWithTimeout(collection, 1)) << "the answer is held: given up";
    gaveUp = true;
    int taken = 0;
    ASSERT_TRUE(harness.PumpUntil([&] {
        WBCollectionRef from = nullptr;
        int32_t tag = 0;
        bool success = false;
        while (WBGetNextCollectionCommandResult(harness.Center(), &from, &tag, &success))
            ++taken;
        return taken > 0;
    }));
    ASSERT_EQ(source->GetCollection(), collection);
    EXPECT_EQ(WBCollectionSettingsCountIgnoredFiles(collection), 6) << "the copy being edited was replaced";
    const char* last = nullptr;
    ASSERT_TRUE(WBCollectionSettingsGetIgnoredFile(collection, 5, &last));
    EXPECT_STREQ(last, "/mine");
}

TEST(CollectionProgress, TheMergeOverIndexesDoesNotDependOnTheirOrder)
{
    auto index = [](int status, int64_t date) {
        WBIndexingProgress progress{};
        progress.status = status;
        progress.lastUpdateDate = static_cast<int32_t>(date);
        progress.documentCount = 10;
        progress.timeRemaining = status >= 200 ? 30 : -1;
        return progress;
    };
    struct Case {
        std::vector<WBIndexingProgress> indexes;
        int status;
        int busy;
        int32_t date;
    };
    const Case cases[] = {
        {{}, 100, 0, 0},
        {{index(200, 5), index(201, 9)}, 204, 2, 5},
        {{index(200, 5), index(200, 9)}, 200, 2, 5},
        {{index(1, 0), index(200, 0)}, 1, 1, 0},
        {{index(200, 0), index(1, 0)}, 1, 1, 0},
        {{index(100, 5), index(100, 0), index(100, 7)}, 100, 0, 5},
        {{index(100, 7), index(100, 0), index(100, 5)}, 100, 0, 5},
    };
    for (const Case& c : cases) {
        WBIndexingProgress merged{};
        merged.status = 100;
        int32_t busy = 0;
        for (const WBIndexingProgress& progress : c.indexes)
            MergeIndexingProgress(merged, progress, &busy);
        EXPECT_EQ(merged.status, c.status);
        EXPECT_EQ(busy, c.busy);
        EXPECT_EQ(merged.lastUpdateDate, c.date);
        EXPECT_EQ(merged.documentCount, static_cast<int32_t>(10 * c.indexes.size()));
        EXPECT_EQ(merged.timeRemaining, c.busy > 0 ? 30 : 0);
    }
    WBIndexingProgress merged{};
    WBIndexingProgress rebuilt = index(201, 5);
    rebuilt.rebuilding = true;
    for (const WBIndexingProgress& progress : {index(100, 5), rebuilt, index(100, 7)})
        MergeIndexingProgress(merged, progress, nullptr);
    EXPECT_TRUE(merged.rebuilding) << "one index being rebuilt";

    CenterHarness empty;
    WBIndexingProgress progress{};
    int32_t busy = -1;
    WBGetSyntheticIndexingProgress(empty.Center(), &progress, &busy);
    EXPECT_EQ(progress.status, 100);
    EXPECT_EQ(busy, 0);
}

namespace {

// A real warden (launching at its start) with its real culler for index 1.
class WardenCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StarterSettings settings;
        settings.mName = "Admin Starter";
        StarterSettings::Source docs;
        docs.mID = 1;
        docs.mName = "Docs";
        docs.mPath = IndexPath();
        settings.mSources = {docs};
        settings.mHighestSrcID = 1;
        WriteUsers(mHome, settings);
        mPort = mWarden.StartListening({"-launch"});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        mStarter = static_cast<SearchSource*>(WBAddSource(mHarness.Center(), "127.0.0.1", mPort, true, false, true));
        WBSetSourceLogin(mStarter, "admin", "admin-pw", false);
        WBConnectSource(mStarter, true, false);
        ASSERT_NE(WaitForAdministeredIndex(mHarness, mStarter, 1), nullptr) << mHome.Log();
    }
    void TearDown() override
    {
        mHarness.Release();
        KillIndexerOf(IndexPath());
    }
    std::string IndexPath() const { return mHome.Root() / "Docs.wbindex"; }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    CenterHarness mHarness;
    SearchSource* mStarter = nullptr;
};

}  // namespace

TEST_F(WardenCollectionTest, ALocationAndAScheduleSavedReachTheCullerAndTheWarden)
{
    SearchSource* docs = mStarter->FindChild(1);
    WBCollectionRef collection = docs->GetCollection();
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mStarter->GetServer(), 30));
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    const std::string folder = mHome.Root() / "Indexed";
    std::filesystem::create_directories(folder);
    const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
    ASSERT_GT(count, 0);
    WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, folder.c_str(), 0xFFFFFFFFu, false);
    bool enabled = false;
    int32_t day = 0, hour = 0, minute = 0;
    WBCollectionSettingsGetUpdateSettings(collection, &enabled, &day, &hour, &minute);
    WBCollectionSettingsSetUpdateSettings(collection, true, 2, 13, 45);
    const int32_t tag = WBSetCollectionSettings(collection);
    ASSERT_NE(tag, 0);
    bool success = false;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetSpecificCommandResult(collection, tag, &success); }));
    EXPECT_TRUE(success);

    // The culler keeps the location; warden has the schedule in its settings.
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    bool found = false;
    for (int32_t l = 0; l < WBCollectionSettingsCountIndexedLocations(collection); ++l) {
        const char* path = nullptr;
        WBCollectionSettingsIndexedLocationGetInfo(collection, l, nullptr, nullptr, nullptr, nullptr, nullptr, &path,
                                                   nullptr, nullptr, nullptr);
        found = found || folder == path;
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(WaitFor(
        [&] {
            StarterSettings settings = mHome.Settings();
            StarterSettings::Source* source = settings.SearchSourceWithID(1);
            return source && source->mScheduledUpdate && source->mScheduledDay == 2 && source->mScheduledHour == 13 &&
                   source->mScheduledMinute == 45;
        },
        30))
        << ReadText(mHome.SettingsPath());
    EXPECT_EQ(mHome.Settings().mUsers.size(), 2u) << "the users stay";
}

TEST_F(WardenCollectionTest, AnIndexedFolderIsUpdatedThenTheRunningIndexRebuiltAnew)
{
    SearchSource* docs = mStarter->FindChild(1);
    WBCollectionRef collection = docs->GetCollection();
    const std::string folder = mHome.Root() / "Texts";
    std::filesystem::create_directories(folder);
    WriteBytes(folder + "/hello.txt", "wimbrel rebuild test words\n");
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
    WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, folder.c_str(), 0xFFFFFFFFu, false);
    const int32_t saved = WBSetCollectionSettings(collection);
    bool success = false;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetSpecificCommandResult(collection, saved, &success); }));
    ASSERT_TRUE(success);
    ASSERT_NE(WBUpdateIndex(collection), 0);
    WBIndexingProgress progress{};
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        WBGetIndexingProgress(collection, &progress);
        return progress.documentCount >= 1 && progress.status < 200;
    })) << progress.status << " " << progress.documentCount;

    // Rebuilt: quit, then launched again with the rebuild flag, which
    // deletes the index's files first. A hard link keeps the old table of
    // contents' inode alive, so a file made anew has another one.
    const std::string toc = IndexPath() + "/Index.toc";
    const std::string kept = mHome.Root() / "toc-before";
    ASSERT_EQ(link(toc.c_str(), kept.c_str()), 0);
    const int before = IndexerPID(IndexPath());
    ASSERT_GT(before, 0);
    WBRebuildIndex(docs);
    EXPECT_EQ(docs->GetRunningState(), kWBRunningQuitRequested);
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        const int pid = IndexerPID(IndexPath());
        return pid > 0 && pid != before;
    })) << mHome.Log();
    ASSERT_NE(WaitForAdministeredIndex(mHarness, mStarter, 1), nullptr) << mHome.Log();
    struct stat old {}, now {};
    ASSERT_EQ(stat(kept.c_str(), &old), 0);
    ASSERT_EQ(stat(toc.c_str(), &now), 0);
    EXPECT_NE(old.st_ino, now.st_ino) << "the index was made anew";
    EXPECT_EQ(docs->GetLaunchError(), 0);
}

namespace {

// An index server whose status follows its updates: an old last-update date
// until "UpdateIndex" comes, then one status in an update phase, then idle
// with a new date.
struct UpdatingIndex {
    std::atomic<int> updates{0};
    std::atomic<int> phase{0};
    // The other index, which must not be updating when this one's update
    // comes, and its phase then (0: not started, 2: its update ran).
    const UpdatingIndex* other = nullptr;
    std::atomic<int> otherPhaseAtUpdate{-1};
    // While set, its update runs on (every status in the update phase).
    std::atomic<bool> hold{false};

    ScriptedServer::Handler Handler()
    {
        return [this](ScriptedSession& session, mxml_node_t* request) {
            const std::string name = RequestName(request);
            mxml_node_t* result = nullptr;
            mxml_node_t* root = ScriptedAdminAnswer(session, request, name, result);
            if (!root)
                return;
            XMLHelper::AddBool(result, WP::resultSuccess, true);
            if (name == WP::updateIndex) {
                if (other)
                    otherPhaseAtUpdate = other->phase.load();
                ++updates;
                phase = 1;
            } else if (name == WP::getIndexStatus) {
                mxml_node_t* status = XMLHelper::AddElement(result, WP::resultIndexStatus);
                const int now = phase.load();
                XMLHelper::AddInt(status, WP::resultStatus, now == 1 ? 250 : 100);
                XMLHelper::AddString(status, WP::resultLastUpdateDate,
                                     std::string(now >= 2 ? "2030-01-01T00:00:00" : "2001-01-01T00:00:00"));
                if (now == 1 && !hold)
                    phase = 2;
            }
            session.Send(root);
        };
    }
};

}  // namespace

TEST(UpdateQueue, WithALimitOfOneTheNextIndexStartsWhenTheFirstHasFinished)
{
    UpdatingIndex first, second;
    first.other = &second;
    second.other = &first;
    ScriptedServer one(ScriptedServer::IndexServer(first.Handler()));
    ScriptedServer two(ScriptedServer::IndexServer(second.Handler()));
    CenterHarness harness;
    std::vector<SearchSource*> sources;
    for (const unsigned short port : {one.Port(), two.Port()})
        sources.push_back(harness.Center()->AddQuerySource(static_cast<int>(sources.size()) + 1, "127.0.0.1", port,
                                                           false, true, true, true, false, true, false, std::string(),
                                                           "Docs", nullptr, false));
    ASSERT_TRUE(harness.PumpUntil([&] { return sources[0]->GetCollection() && sources[1]->GetCollection(); }));
    for (SearchSource* source : sources) {
        UpdateSerialElem entry;
        entry.collection = source->GetCollection();
        entry.collectionNumber = source->GetCollection()->Number();
        harness.Center()->UpdateQueue().push_back(entry);
    }
    harness.Center()->SetUpdateLimit(1);

    // Either may go first (the one whose status is known first); the next
    // may start within one look of the other's end: the order is read from
    // what the servers saw.
    ASSERT_TRUE(harness.PumpUntil([&] { return first.updates == 1 && second.updates == 1; }));
    const int firstSaw = first.otherPhaseAtUpdate, secondSaw = second.otherPhaseAtUpdate;
    EXPECT_TRUE((firstSaw == 0 && secondSaw == 2) || (secondSaw == 0 && firstSaw == 2))
        << "one update at a time: the other index was not started, or seen idle again, at each update ("
        << firstSaw << ", " << secondSaw << ")";
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Center()->UpdateQueue().empty(); }));
    EXPECT_EQ(first.updates, 1);
    EXPECT_EQ(second.updates, 1);
}

// An update waiting its turn in the queue, whose index's connection ended,
// is not sent to another index whose collection was given the address the
// ended one had (its end and the other's login applied with no look at the
// queue between them); it waits for its own index's next login.
TEST(UpdateQueue, AnEntryWhoseIndexEndedIsNotTakenByACollectionGivenItsAddress)
{
    UpdatingIndex busy, ended, other;
    busy.hold = true;
    ScriptedServer busyServer(ScriptedServer::IndexServer(busy.Handler()));
    ScriptedServer endedServer(ScriptedServer::IndexServer(ended.Handler()));
    ScriptedServer otherServer(ScriptedServer::IndexServer(other.Handler()));
    CenterHarness harness;
    SearchCenter* center = harness.Center();
    auto add = [&](int id, unsigned short port, bool connect) {
        return center->AddQuerySource(id, "127.0.0.1", port, false, true, connect, true, false, true, false,
                                      std::string(), "Docs", nullptr, false);
    };
    SearchSource* first = add(1, busyServer.Port(), true);
    SearchSource* second = add(2, endedServer.Port(), true);
    SearchSource* third = add(3, otherServer.Port(), false);
    ASSERT_TRUE(harness.PumpUntil([&] { return first->GetCollection() && second->GetCollection(); }));
    // The second is queued once the first runs: queued together, the one
    // whose status is known first goes first.
    center->QueueIndexUpdate(first, 1);
    ASSERT_TRUE(harness.PumpUntil([&] { return busy.updates == 1; }));
    center->QueueIndexUpdate(second, 1);
    const auto& queue = center->UpdateQueue();
    ASSERT_EQ(queue.size(), 2u);
    ASSERT_FALSE(queue[1].started);

    // Each manager polled alone: the idle step that looks at the queue does
    // not run.
    auto pollUntil = [](WBProtocolManager* manager, const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kClientWaitSeconds);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            manager->Poll();
            CThread::Sleep(0.01);
        }
        return condition();
    };
    const Collection* endedCollection = second->GetCollection();
    WBDisconnectSource(second);
    ASSERT_TRUE(pollUntil(second->GetManager(), [&] {
        return !second->GetCollection() && !second->GetManager()->IsConnected();
    }));
    WBConnectSource(third, true, false);
    ASSERT_TRUE(pollUntil(third->GetManager(), [&] { return third->GetCollection() != nullptr; }));
    if (third->GetCollection() != endedCollection)
        GTEST_SKIP() << "the new collection was not given the ended one's address (an allocator that keeps freed "
                        "memory aside): the order is not forced";

    busy.hold = false;
    ASSERT_TRUE(harness.PumpUntil([&] { return queue.size() == 1 && queue[0].index == second; }));
    WBConnectSource(second, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return queue.empty(); }));
    EXPECT_EQ(ended.updates, 1) << "the index's own update waited for its next login";
    EXPECT_EQ(other.updates, 0) << "the update went to the index whose collection took the address";
}

namespace {

// A real warden launching two indexes at its start, each with a folder of
// one text file as indexed location.
class WardenUpdateAllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StarterSettings settings;
        settings.mName = "Admin Starter";
        for (const int id : {1, 2}) {
            StarterSettings::Source source;
            source.mID = id;
            source.mName = "Index " + std::to_string(id);
            source.mPath = IndexPath(id);
            settings.mSources.push_back(source);
        }
        settings.mHighestSrcID = 2;
        WriteUsers(mHome, settings);
        mPort = mWarden.StartListening({"-launch"});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        mStarter = static_cast<SearchSource*>(WBAddSource(mHarness.Center(), "127.0.0.1", mPort, true, false, true));
        WBSetSourceLogin(mStarter, "admin", "admin-pw", false);
        WBConnectSource(mStarter, true, false);
        for (const int id : {1, 2}) {
            SearchSource* index = WaitForAdministeredIndex(mHarness, mStarter, id);
            ASSERT_NE(index, nullptr) << mHome.Log();
            WBCollectionRef collection = index->GetCollection();
            const std::string folder = Folder(id);
            std::filesystem::create_directories(folder);
            WriteBytes(folder + "/first.txt", "wimbrel update all words\n");
            ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
            const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
            WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, folder.c_str(), 0xFFFFFFFFu,
                                                       false);
            const int32_t saved = WBSetCollectionSettings(collection);
            bool success = false;
            ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetSpecificCommandResult(collection, saved, &success); }));
            ASSERT_TRUE(success);
        }
    }
    void TearDown() override
    {
        mHarness.Release();
        for (const int id : {1, 2})
            KillIndexerOf(IndexPath(id));
    }
    std::string IndexPath(int id) const { return mHome.Root() / ("Index" + std::to_string(id) + ".wbindex"); }
    std::string Folder(int id) const { return mHome.Root() / ("Texts" + std::to_string(id)); }

    // Index 2 connects again: its administrator login is on its way.
    SearchSource* ReconnectSecondIndex()
    {
        SearchSource* index = mStarter->FindChild(2);
        index->Disconnect();
        EXPECT_TRUE(mHarness.PumpUntil([&] {
            return index->GetConnectionState() == kWBNotConnected && !index->GetManager()->IsConnected();
        }));
        index->Connect(true, false);
        EXPECT_EQ(index->GetCollection(), nullptr);
        EXPECT_NE(index->GetConnectionState(), kWBNotConnected);
        return index;
    }

    // Pumps until the queue is empty and both indexes hold at least that
    // many documents, idle; returns the most updates seen started at once.
    int UpdateUntilIndexed(int documents)
    {
        int mostStarted = 0;
        WBIndexingProgress progress[2]{};
        const bool done = mHarness.PumpUntil([&] {
            const auto& queue = mHarness.Center()->UpdateQueue();
            const auto started = std::count_if(queue.begin(), queue.end(),
                                               [](const UpdateSerialElem& entry) { return entry.started; });
            mostStarted = std::max(mostStarted, static_cast<int>(started));
            if (!queue.empty())
                return false;
            bool indexed = true;
            for (const int id : {1, 2}) {
                Collection* collection = mStarter->FindChild(id)->GetCollection();
                if (!collection)
                    return false;
                WBGetIndexingProgress(collection, &progress[id - 1]);
                indexed = indexed && progress[id - 1].documentCount >= documents && progress[id - 1].status < 200;
            }
            return indexed;
        });
        EXPECT_TRUE(done) << progress[0].documentCount << " " << progress[1].documentCount << "\n" << mHome.Log();
        return mostStarted;
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    CenterHarness mHarness;
    SearchSource* mStarter = nullptr;
};

}  // namespace

TEST_F(WardenUpdateAllTest, AnIndexStillLoggingInIsUpdatedOnceLoggedInWithinTheLimit)
{
    SearchSource* second = ReconnectSecondIndex();
    WBServerUpdateAllRunningIndices(mStarter->GetServer(), 1);
    WBServerUpdateAllRunningIndices(mStarter->GetServer(), 1);
    const auto& queue = mHarness.Center()->UpdateQueue();
    ASSERT_EQ(queue.size(), 2u) << "each index queued once";
    EXPECT_EQ(queue[1].pendingIndex, second);
    EXPECT_EQ(UpdateUntilIndexed(1), 1) << "one update at a time";

    // With no limit, an index still logging in is sent its update as soon
    // as it is logged in.
    for (const int id : {1, 2})
        WriteBytes(Folder(id) + "/second.txt", "more update all words\n");
    ReconnectSecondIndex();
    WBServerUpdateAllRunningIndices(mStarter->GetServer(), 0);
    ASSERT_EQ(queue.size(), 1u) << "the logged-in index was sent its update at once";
    UpdateUntilIndexed(2);
}

TEST_F(WardenUpdateAllTest, AnIndexWithNothingToWalkEndsItsTurn)
{
    // Index 1 loses its locations: its update has nothing to walk, so its
    // status never shows an update phase nor a new date.
    WBCollectionRef collection = mStarter->FindChild(1)->GetCollection();
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    while (WBCollectionSettingsCountIndexedLocations(collection) > 0)
        WBCollectionSettingsRemoveIndexedLocation(collection, 0);
    const int32_t saved = WBSetCollectionSettings(collection);
    bool success = false;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetSpecificCommandResult(collection, saved, &success); }));
    ASSERT_TRUE(success);

    WBServerUpdateAllRunningIndices(mStarter->GetServer(), 1);
    const auto& queue = mHarness.Center()->UpdateQueue();
    ASSERT_EQ(queue.size(), 2u);
    for (const int id : {1, 2})
        WriteBytes(Folder(id) + "/second.txt", "more update all words\n");
    EXPECT_TRUE(mHarness.PumpUntil([&] { return queue.empty(); })) << "index 1's turn ends, index 2's comes";
    WBIndexingProgress progress{};
    WBGetIndexingProgress(mStarter->FindChild(2)->GetCollection(), &progress);
    EXPECT_EQ(progress.documentCount, 3) << "index 2 was updated: its folder and both files";
}
