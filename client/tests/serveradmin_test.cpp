// Server administration against a real warden on 127.0.0.1 (users saved as
// salted hashes and removed, new and unique index names, paths created,
// listed, moved and deleted on a scratch tree, an index's folder moved only
// while it is stopped, volume names proposed), and against a scripted
// starter whose first answer comes late (a later request gets its own) or
// whose connection ends while a settings change waits on a folder step.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "client/adminmodels.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "starter/tests/support/wardenprocess.h"

namespace SP = StarterProtocol;

namespace {

// The fixture runs a real warden on a scratch home with two index entries and logs a client in as
// its administrator. Tests built on it fetch a copy of the starter's settings, change the copy,
// save it by tag, then compare the client's view with the settings and folders on disk. The later
// tests replace warden with scripted handlers that delay an answer or close the connection at a
// chosen request. They depend on two things: an answer is matched to its request by tag, and a
// server object lives no longer than its login.
class WardenServerTest : public ::testing::Test {
protected:
    // The order matters: settings and users are written before warden starts, and the login is set
    // before the connection is opened.
    void SetUp() override
    {
        StarterSettings settings;
        settings.mName = "Admin Starter";
        for (const auto& [id, name] : {std::pair{1, "Index"}, std::pair{2, "Index 2"}}) {
            StarterSettings::Source source;
            source.mID = id;
            source.mName = name;
            source.mPath = mHome.Root() / ("index" + std::to_string(id) + ".wbindex");
            settings.mSources.push_back(source);
        }
        // The mark lies above the two IDs in use, so a next ID taken from it (5) can be told from
        // one counted from the list (3).
        settings.mHighestSrcID = 4;
        WriteUsers(mHome, settings);
        std::filesystem::create_directories(mHome.Root() / "index2.wbindex");
        // The marker's text lets a test see that the folder itself was moved with its contents,
        // not just an empty one made at the new path.
        WriteBytes(mHome.Root() / "index2.wbindex/marker", "index two");
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        mStarter = static_cast<SearchSource*>(WBAddSource(mHarness.Center(), "127.0.0.1", mPort, true, false, true));
        WBSetSourceLogin(mStarter, "admin", "admin-pw", false);
        WBConnectSource(mStarter, true, false);
        // Both conditions are needed: the server object comes with the login, but index 2 can be
        // found only once the sources are listed.
        ASSERT_TRUE(mHarness.PumpUntil([&] { return mStarter->GetServer() && mStarter->FindChild(2); }));
        mServer = mStarter->GetServer();
    }
    void TearDown() override
    {
        // The client lets go first, then the indexer is ended. Just one test launches index 1, but
        // this runs after each of them, so there may be nothing to kill.
        mHarness.Release();
        KillIndexerOf(mHome.Root() / "index1.wbindex");
    }
    // Saves the copy and waits for the starter's answer.
    void Save()
    {
        // A tag of 0 means that nothing was sent, so there would be no answer to wait for. A
        // failed ASSERT in this helper returns from the helper only; the calling test goes on.
        const int32_t tag = WBSaveServerSettings(mServer);
        ASSERT_NE(tag, 0);
        ASSERT_TRUE(WBWaitSpecificServerCommandResultWithTimeout(mServer, tag, 30));
        // The wait above shows only that an answer came; whether the starter accepted the change
        // is asked separately.
        EXPECT_TRUE(WBServerLastCommandSucceeded(mServer));
    }

    // The order of the members counts: warden is built from the home, and destruction runs
    // backwards, so the harness goes before warden and warden before its home.
    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    CenterHarness mHarness;
    // Both pointers are borrowed. The source comes from the harness's center, and the server is
    // the one of the current login, to be fetched again after a new connection.
    SearchSource* mStarter = nullptr;
    WBServerRef mServer = nullptr;
};

}  // namespace

TEST_F(WardenServerTest, AUserSavedIsASaltedHashAndARemovedOneIsGone)
{
    WBServerSettingsSetName(mServer, "never sent");
    EXPECT_EQ(WBSaveServerSettings(mServer), 0) << "a copy never received is never sent";
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mServer, 30));
    ASSERT_EQ(WBServerSettingsCountUsers(mServer), 2);
    WBServerSettingsSetUser(mServer, -1, "ghost", true, "pw", false, false);
    EXPECT_EQ(WBServerSettingsCountUsers(mServer), 2) << "a negative index does nothing";

    // An index equal to the number of users appends: with two users, at 0 and 1, index 2 makes a
    // third.
    WBServerSettingsSetUser(mServer, 2, "carol", true, "carol-pw", false, false);
    uint32_t uid = 0;
    bool hasPassword = false;
    WBServerSettingsGetUser(mServer, 2, &uid, nullptr, &hasPassword, nullptr, nullptr);
    // The new user has its ID in the client's copy already, before anything is saved.
    EXPECT_EQ(uid, 3u);
    EXPECT_TRUE(hasPassword);
    Save();
    StarterSettings settings = mHome.Settings();
    StarterSettings::User* carol = settings.SearchUserWithName("carol");
    ASSERT_NE(carol, nullptr);
    // The hash is computed through the saved settings themselves, so that it uses their salt; a
    // hash made with other settings would not compare equal.
    EXPECT_EQ(carol->mPasswordHash, settings.HashPassword("carol-pw"));
    // The raw text of the file is searched, so the clear password would be found in whichever
    // field it had been written.
    EXPECT_EQ(ReadText(mHome.SettingsPath()).find("carol-pw"), std::string::npos);
    EXPECT_NE(settings.SearchUserWithName("admin"), nullptr) << "the others stay, hashes too";
    EXPECT_EQ(settings.SearchUserWithName("admin")->mPasswordHash, settings.HashPassword("admin-pw"));

    // Removed and saved with no other change: the removal reaches warden.
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mServer, 30));
    // Index 2 is carol's place in the copy just fetched, behind the two users that were there from
    // the start.
    WBServerSettingsRemoveUser(mServer, 2);
    Save();
    EXPECT_EQ(mHome.Settings().SearchUserWithName("carol"), nullptr);
}

TEST_F(WardenServerTest, NewIndexesGetAUniqueNameAndTheNextID)
{
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mServer, 30));
    const char* unique = nullptr;
    // "Index" and "Index 2" are both taken, so the first free number is 3. "Mail" below is free
    // and comes back without a number.
    WBServerSettingsMakeUniqueCollectionName(mServer, "Index", &unique);
    EXPECT_STREQ(unique, "Index 3");
    WBServerSettingsMakeUniqueCollectionName(mServer, "Mail", &unique);
    EXPECT_STREQ(unique, "Mail");

    Server* server = static_cast<Server*>(mServer);
    const int starterID = server->Settings().mStarterID;
    // Read before the new index is made, so that the expected ID does not depend on what making
    // one does to the mark.
    const int highest = server->Settings().mHighestSrcID;
    const std::string path = mHome.Root() / "mail.wbindex";
    WBServerSettingsNewCollection(mServer, "Mail", path.c_str());
    // The starter's ID and the index's number are joined by OR, which works as long as they share
    // no bits: a starter ID of 0x10000 and a highest ID of 4 give 0x10005.
    const int id = starterID | (highest + 1);
    const char *name = nullptr, *location = nullptr;
    WBServerSettingsGetCollectionNameAndLocation(mServer, id, &name, &location);
    EXPECT_STREQ(name, "Mail");
    EXPECT_EQ(location, path);
    Save();
    StarterSettings settings = mHome.Settings();
    // Stops the test here when the index was not saved, since the next line reads through the
    // pointer.
    ASSERT_NE(settings.SearchSourceWithID(id), nullptr);
    EXPECT_EQ(settings.SearchSourceWithID(id)->mPath, path);
}

TEST_F(WardenServerTest, PathsAreMadeListedMovedAndDeletedOnTheStartersMachine)
{
    const std::string root = mHome.Root() / "tree";
    const std::string made = root + "/a/b";
    // Neither "tree" nor "a" exists yet, so one call has to make the missing parents as well.
    ASSERT_TRUE(WBServerCreateFolders(mServer, made.c_str(), 30));
    bool exists = false, folder = false;
    const char* display = nullptr;
    ASSERT_TRUE(WBServerCheckPath(mServer, made.c_str(), &exists, &folder, nullptr, nullptr, nullptr, nullptr,
                                  &display, 30));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(folder);
    EXPECT_STREQ(display, "b");
    WriteBytes(root + "/a/file.txt", "x");
    // The return value is the number of entries, here the folder b and file.txt. The entries are
    // then read one by one by index.
    ASSERT_EQ(WBServerGetFolderContents(mServer, (root + "/a").c_str(), 30), 2);
    std::vector<std::string> names;
    for (int32_t i = 0; i < 2; ++i) {
        const char* path = nullptr;
        bool isFolder = false;
        WBServerGetFolderContentsItem(mServer, i, &path, &isFolder, nullptr, nullptr, nullptr, nullptr, nullptr);
        // A folder's path gets a slash at its end, so that the comparison below checks path and
        // kind together.
        names.push_back(std::string(path) + (isFolder ? "/" : ""));
    }
    // Sorted because the test expects no particular order from the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{root + "/a/b/", root + "/a/file.txt"}));

    EXPECT_TRUE(WBServerMovePath(mServer, made.c_str(), (root + "/a/c").c_str(), 30));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/a/c"));
    EXPECT_FALSE(WBServerMovePath(mServer, made.c_str(), (root + "/a/d").c_str(), 30)) << "b is gone";
    EXPECT_TRUE(WBServerDeletePath(mServer, (root + "/a").c_str(), 30));
    // For a missing path the call still succeeds: its return value says that an answer came, and
    // only the output says whether the path exists.
    ASSERT_TRUE(WBServerCheckPath(mServer, (root + "/a").c_str(), &exists, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 30));
    EXPECT_FALSE(exists);
}

TEST_F(WardenServerTest, AnIndexFolderMovesOnlyWhileTheIndexIsStopped)
{
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mServer, 30));
    const std::string old = mHome.Root() / "index2.wbindex";
    const std::string moved = mHome.Root() / "elsewhere/two.wbindex";
    // Each output starts as the opposite of what is expected, so a call that left one unset would
    // fail the checks below.
    bool changed = false, currentExists = false, newExists = true;
    ASSERT_TRUE(WBServerSettingsCheckNewCollectionLocation(mServer, 2, moved.c_str(), &changed, &currentExists,
                                                           &newExists, 30));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(currentExists);
    EXPECT_FALSE(newExists);

    // Delete-existing on the index's own path deletes nothing.
    EXPECT_FALSE(WBServerSettingsSetCollectionNameAndLocation(mServer, 2, "Index 2", old.c_str(), false, true));
    EXPECT_TRUE(std::filesystem::exists(old + "/marker"));

    ASSERT_TRUE(WBServerSettingsSetCollectionNameAndLocation(mServer, 2, "Two", moved.c_str(), true, true));
    // Checked before the save: the folder moves as soon as the new location is set, and saving
    // only makes the starter's settings name it.
    EXPECT_EQ(ReadText(moved + "/marker"), "index two");
    Save();
    EXPECT_EQ(mHome.Settings().SearchSourceWithID(2)->mPath, moved);

    // A running index keeps its folder and its entry.
    WBLaunchSource(mStarter->FindChild(1), false, false);
    // The index must be up and administered first; otherwise the refusals below could be tested
    // against an index that is still stopped.
    ASSERT_NE(WaitForAdministeredIndex(mHarness, mStarter, 1), nullptr) << mHome.Log();
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(mServer, 30));
    const std::string running = mHome.Root() / "index1.wbindex";
    EXPECT_FALSE(WBServerSettingsDeleteCollection(mServer, 1, 30));
    EXPECT_FALSE(WBServerSettingsSetCollectionNameAndLocation(mServer, 1, "One", (running + "-moved").c_str(), true,
                                                              false));
    // A refusal must also leave the disk alone: the folder still holds its Config, and nothing has
    // appeared at the new path.
    EXPECT_TRUE(std::filesystem::exists(running + "/Config"));
    EXPECT_FALSE(std::filesystem::exists(running + "-moved"));

    // A stopped one is deleted, folder and entry.
    EXPECT_TRUE(WBServerSettingsDeleteCollection(mServer, 2, 30));
    EXPECT_FALSE(std::filesystem::exists(moved));
    // Deletion has two stages. The folder goes at once and the client's source is marked as being
    // removed; the entry is gone from the starter's settings after the save below.
    EXPECT_TRUE(mStarter->FindChild(2)->IsBeingRemoved());
    Save();
    EXPECT_EQ(mHome.Settings().SearchSourceWithID(2), nullptr);
}

TEST_F(WardenServerTest, VolumeNamesAreProposedForSharedFolders)
{
    std::string host;
    // The expected URLs are built from this machine's own name, so the table holds wherever the
    // tests run.
    CNetConnection().GetLocalHostName(&host);
    struct Case {
        const char* path;
        std::string name;
        std::string url;
    };
    // A user's Public folder is named after its owner, other folders after their last part. Paths
    // with slashes give afp, those with a drive letter smb. A bare drive or an empty path gives
    // two empty strings. Spaces and apostrophes stay as they are in the URL.
    const Case cases[] = {
        {"/Users/bob/Public/", "bob's Public Folder", "afp://" + host + "/bob's Public Folder"},
        {"/Public", "Public", "afp://" + host + "/Public"},
        {"/Volumes/Data", "Data", "afp://" + host + "/Data"},
        {"C:\\Shares\\Docs", "Docs", "smb://" + host + "/Docs"},
        {"D:\\", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char *name = nullptr, *url = nullptr;
        WBSuggestVolumeNameAndURLForSharedPath(mServer, c.path, &name, &url);
        // Comparing with a std::string compares the text, and needs a pointer that is not null: no
        // proposal has to be an empty string.
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(url, c.url);
    }
    // The root: the first volume the starter lists.
    const char *name = nullptr, *url = nullptr;
    WBSuggestVolumeNameAndURLForSharedPath(mServer, "/", &name, &url);
    // An empty path asks for the volumes. The name proposed above is read only after this call, so
    // the listing must leave that text intact.
    ASSERT_GT(WBServerGetFolderContents(mServer, "", 30), 0);
    const char* first = nullptr;
    WBServerGetFolderContentsItem(mServer, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &first);
    EXPECT_STREQ(name, first);
}

namespace {

// A starter that answers CheckPath: late (after two seconds) for "/slow",
// at once for any other path, which exists only when it is "/here".
ScriptedServer::Handler SlowStarter()
{
    // Requests are told apart by name, and one that matches no branch gets no answer. The first
    // three branches are what a client needs to log in and list its sources.
    return [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == SP::getPublicInfos) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
            XMLHelper::AddInt(root, SP::starterID, 0x10000);
            XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
            XMLHelper::AddString(root, SP::challengeKey, std::string("key"));
            session.Send(root);
        } else if (name == SP::login) {
            // Any login is accepted as an administrator's; the name and the password hash are not
            // looked at.
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
            XMLHelper::AddBool(root, SP::logged, true);
            XMLHelper::AddBool(root, SP::admin, true);
            XMLHelper::AddInt(root, SP::error, 0);
            session.Send(root);
        } else if (name == SP::getSources) {
            session.Send(mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult));
        } else if (name == SP::checkPath) {
            mxml_node_t* command = XMLHelper::GetElement(request, SP::checkPath);
            int tag = 0;
            std::string path;
            // The tag is copied into the result, which is how the client finds the request that an
            // answer belongs to.
            XMLHelper::GetInt(command, SP::commandTag, tag);
            XMLHelper::GetString(command, SP::path, path);
            if (path == "/slow")
                CThread::Sleep(2);
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::starterAdminResult);
            mxml_node_t* result = XMLHelper::AddElement(root, SP::result);
            XMLHelper::AddInt(result, SP::resultTag, tag);
            XMLHelper::AddBool(result, SP::resultSuccess, true);
            // Only "/elsewhere" is reported missing. A late answer for "/slow" therefore says the
            // opposite of the right answer for "/elsewhere", and a mix-up shows.
            XMLHelper::AddBool(result, SP::resultPathExists, path != "/elsewhere");
            XMLHelper::AddString(result, SP::resultPathDisplayName, path);
            session.Send(root);
        }
    };
}

// A starter that answers its settings, except on its first connection,
// which it ends on the settings request without answering.
ScriptedServer::Handler StarterLosingItsFirstSettingsRequest()
{
    // The lambda below keeps its own copy of this handler, since it is called long after this
    // function has returned.
    const ScriptedServer::Handler starter = SlowStarter();
    return [starter](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != SP::getStarterSettings) {
            starter(session, request);
            return;
        }
        // The choice goes by connection, not by request: the same request sent again on a second
        // connection is answered.
        if (session.Number() == 1) {
            session.Close();
            return;
        }
        mxml_node_t* command = XMLHelper::GetElement(request, SP::getStarterSettings);
        int tag = 0;
        XMLHelper::GetInt(command, SP::commandTag, tag);
        mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::starterAdminResult);
        mxml_node_t* result = XMLHelper::AddElement(root, SP::result);
        XMLHelper::AddInt(result, SP::resultTag, tag);
        XMLHelper::AddBool(result, SP::resultSuccess, true);
        // An empty settings element is enough for the client to count its settings as received.
        XMLHelper::AddElement(result, SP::resultStarterSettings);
        session.Send(root);
    };
}

// A source of the scripted starter, connecting as its administrator (the
// scripted server speaks clear text).
SearchSource* ConnectAsAdministrator(CenterHarness& harness, const ScriptedServer& starter)
{
    auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true, false, true));
    WBSetSourceLogin(source, "admin", "pw", false);
    // Consent has to be given before connecting, as the client otherwise holds back a password on
    // a connection without TLS.
    WBAllowClearTextLogin(source, true);
    WBConnectSource(source, true, false);
    // Returned without waiting for the login; callers pump the harness until the source has a
    // server.
    return source;
}

}  // namespace

// The first connection ends on the settings request without answering it:
// the request is no longer pending (its server went with the login), so
// that a caller asks again instead of waiting forever; asked again on the
// connection made anew, it is answered.
TEST(ScriptedServerTest, ACommandLostWithItsConnectionIsNoLongerPending)
{
    // Declared before the harness, and so destroyed after it: the client goes while its starter is
    // still there.
    ScriptedServer starter(ScriptedServer::Starter(StarterLosingItsFirstSettingsRequest()));
    CenterHarness harness;
    auto* source = ConnectAsAdministrator(harness, starter);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetServer() != nullptr; }));
    WBServerRef server = source->GetServer();

    const int32_t lost = WBGetServerSettings(server);
    ASSERT_NE(lost, 0);
    EXPECT_TRUE(WBIsServerCommandPending(harness.Center(), server, lost));
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetConnectionState() == kWBNotConnected; }));
    // The pointer is stale by now and serves only to name the old server; the call has to answer
    // without reading through it.
    EXPECT_FALSE(WBIsServerCommandPending(harness.Center(), server, lost));
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetServer() && source->IsLoggedIn(); })) << "connected again";
    // The server of the new login may lie where the old one lay.
    EXPECT_FALSE(WBIsServerCommandPending(harness.Center(), server, lost));
    server = source->GetServer();
    EXPECT_FALSE(WBIsServerCommandPending(harness.Center(), server, lost));

    const int32_t again = WBGetServerSettings(server);
    EXPECT_TRUE(WBIsServerCommandPending(harness.Center(), server, again));
    // Waits for the answer to arrive without taking it. A command stays pending through both
    // stages, sent and answered, and ends when its result is taken.
    ASSERT_TRUE(harness.PumpUntil([&] { return static_cast<Server*>(server)->Results().Has(again); }));
    EXPECT_TRUE(WBIsServerCommandPending(harness.Center(), server, again)) << "answered, not yet taken";
    ASSERT_TRUE(WBGetSpecificServerCommandResult(harness.Center(), server, again));
    // The settings are checked after the result was taken, the step that ends the command.
    EXPECT_TRUE(static_cast<Server*>(server)->SettingsReceived());
    EXPECT_FALSE(WBIsServerCommandPending(harness.Center(), server, again)) << "taken";
}

// A timed wait for the settings ends once its request is lost with its
// connection, long before its limit: no answer can come any more.
TEST(ScriptedServerTest, ATimedWaitForACommandLostWithItsConnectionEnds)
{
    constexpr int kWaitLimitSeconds = 300;
    ScriptedServer starter(ScriptedServer::Starter(StarterLosingItsFirstSettingsRequest()));
    CenterHarness harness;
    auto* source = ConnectAsAdministrator(harness, starter);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetServer() != nullptr; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WBGetServerSettingsWithTimeout(source->GetServer(), kWaitLimitSeconds));
    // Half the limit tells the two outcomes apart: a wait that ran its full length would take 300
    // seconds, well over the 150 allowed, while a slow machine still has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kWaitLimitSeconds / 2))
        << "ended with its connection";
    EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
}

TEST(ScriptedServerTest, ACheckAfterATimedOutOneGetsItsOwnAnswer)
{
    ScriptedServer starter(ScriptedServer::Starter(SlowStarter()));
    CenterHarness harness;
    auto* source = ConnectAsAdministrator(harness, starter);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->GetServer() != nullptr; }));
    WBServerRef server = source->GetServer();

    bool exists = true;
    // With a limit of 0 the call gives up at once, but the request has gone out and its answer
    // follows about two seconds later.
    EXPECT_FALSE(WBServerCheckPath(server, "/slow", &exists, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    const char* display = nullptr;
    // The limit of 30 seconds leaves time for the late answer to come in during this wait, where
    // only the tag keeps it from being taken for this one.
    ASSERT_TRUE(WBServerCheckPath(server, "/elsewhere", &exists, nullptr, nullptr, nullptr, nullptr, nullptr, &display,
                                  30));
    EXPECT_FALSE(exists) << "the answer to this check, not the late one";
    EXPECT_STREQ(display, "/elsewhere");
    // The late answer, taken now, fills nothing.
    WBServerRef taken = nullptr;
    int32_t tag = 0;
    // The late answer was kept rather than dropped, so it is the next one to be taken. The path
    // check stored last must still be that of "/elsewhere" afterwards.
    EXPECT_TRUE(WBGetNextServerCommandResult(harness.Center(), &taken, &tag));
    EXPECT_EQ(taken, server);
    EXPECT_STREQ(static_cast<Server*>(server)->LastPathCheck().displayName.c_str(), "/elsewhere");
}

namespace {

// A starter that lists one stopped index (ID 7, in /idx/seven in its
// settings) and ends its connection, unanswered, on the first folder step
// asked of it (a check, a deletion).
ScriptedServer::Handler StarterEndingOnAFolderStep()
{
    const ScriptedServer::Handler starter = SlowStarter();
    return [starter](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        // Tested before anything else, so that these requests never reach the inner handler, which
        // would answer a check.
        if (name == SP::checkPath || name == SP::deletePath) {
            session.Close();
            return;
        }
        if (name == SP::getSources) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult);
            mxml_node_t* listed = mxmlNewElement(root, SP::source);
            XMLHelper::AddInt(listed, SP::sourceKind, 1);
            XMLHelper::AddInt(listed, SP::sourceID, 7);
            XMLHelper::AddString(listed, SP::sourceName, std::string("Seven"));
            XMLHelper::AddInt(listed, SP::sourcePort, 0);
            // The index is listed as stopped because a running one is refused deletion and moving;
            // the folder step that this handler waits for might then never be asked.
            XMLHelper::AddBool(listed, SP::sourceRunning, false);
            session.Send(root);
            return;
        }
        if (name != SP::getStarterSettings) {
            starter(session, request);
            return;
        }
        mxml_node_t* command = XMLHelper::GetElement(request, SP::getStarterSettings);
        int tag = 0;
        XMLHelper::GetInt(command, SP::commandTag, tag);
        mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::starterAdminResult);
        mxml_node_t* result = XMLHelper::AddElement(root, SP::result);
        XMLHelper::AddInt(result, SP::resultTag, tag);
        XMLHelper::AddBool(result, SP::resultSuccess, true);
        mxml_node_t* settings = XMLHelper::AddElement(result, SP::resultStarterSettings);
        mxml_node_t* index = XMLHelper::AddElement(XMLHelper::AddElement(settings, "Sources"), "Source");
        // The same ID as in the list of sources, so that the client's source and its entry in the
        // settings are the same index.
        XMLHelper::AddInt(index, "ID", 7);
        XMLHelper::AddInt(index, "Kind", 1);
        XMLHelper::AddString(index, "Name", std::string("Seven"));
        XMLHelper::AddString(index, "Path", std::string("/idx/seven"));
        session.Send(root);
    };
}

}  // namespace

// The starter's connection ends while a step of a settings change waits for
// its answer (the folder of an index deleted or moved): the server of that
// login is gone with it, and the change reports its failure without
// touching that server again.
TEST(ScriptedServerTest, ASettingsChangeWhoseConnectionEndsWhileAStepWaitsFailsAndTouchesNoServerGone)
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer in the
    // table.
    struct Case {
        const char* what;
        bool (*change)(WBServerRef server);
    } cases[] = {
        {"an index deleted", [](WBServerRef server) { return WBServerSettingsDeleteCollection(server, 7, 30); }},
        {"an index moved",
         [](WBServerRef server) {
             return WBServerSettingsSetCollectionNameAndLocation(server, 7, "Seven", "/new/seven", true, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a starter and a client of its own, because the one before it ended with
        // its connection lost.
        ScriptedServer starter(ScriptedServer::Starter(StarterEndingOnAFolderStep()));
        CenterHarness harness;
        auto* source = ConnectAsAdministrator(harness, starter);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->GetServer() != nullptr && source->FindChild(7); }));
        WBServerRef server = source->GetServer();
        ASSERT_TRUE(WBGetServerSettingsWithTimeout(server, 30));
        const char *name = nullptr, *path = nullptr;
        WBServerSettingsGetCollectionNameAndLocation(server, 7, &name, &path);
        // Shows that the copy knows the index and its folder, so that the failure below comes from
        // the lost step and not from an unknown ID.
        ASSERT_STREQ(path, "/idx/seven");

        EXPECT_FALSE(c.change(server));
        // Asked of the source, which outlives the login; the local server pointer must not be used
        // after the change has failed.
        EXPECT_EQ(source->GetServer(), nullptr) << "the server went with its login";
        EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
    }
}
