// The starter settings model: reading with repair, merge-writing, damaged
// files, logins, schedules and preferences.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mxml.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Expected hash for the fixtures that give a plain password and no PasswordSalt element. It holds
// only for the salt used when the file names none, so changing that default salt means changing
// this value too.
const char* kSecretHash = "bSsRJ3WtnGLecQXUmEG26rDebPC=";  // "secret" + "Davaru Harvest"

// Reads the whole file in one go. A file that can't be opened yields an empty string, so a missing
// file shows up as a failed comparison in the caller and not as an exception.
std::string SettingsText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, because SetUp makes only the data and config folders and an
// ofstream doesn't create folders. Existing content is replaced.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the caller's next line reads the file.
    std::ofstream(path) << text;
}

// Puts the body inside the Settings root without escaping it, so callers pass finished XML and can
// also pass odd or incomplete elements on purpose.
std::string SettingsXML(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n" + body + "\n</Settings>\n";
}

// Points the library and settings containers at a private folder.
class SettingsFolder : public ::testing::Test {
protected:
    // Runs before each test. The folder has to exist first, since both XDG variables are set to
    // paths inside it.
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, which is why this is a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/wimbrel-settings-XXXXXX";
        mRoot = mkdtemp(pattern);
        mDataEnv.emplace("XDG_DATA_HOME", (mRoot / "data").c_str());
        mConfigEnv.emplace("XDG_CONFIG_HOME", (mRoot / "config").c_str());
        mZoneEnv.emplace("TZ");
        fs::create_directories(mRoot / "data");
        fs::create_directories(mRoot / "config");
    }
    // Ends the environment guards before the folder is deleted.
    void TearDown() override
    {
        mZoneEnv.reset();
        mConfigEnv.reset();
        mDataEnv.reset();
        // Must follow the reset of the TZ guard: tzset reads the variable as it is at that moment,
        // and called earlier it would take up the zone that a schedule test had set.
        tzset();
        // With an error code passed in, remove_all reports trouble there and doesn't throw, so a
        // leftover folder can't fail a test that has already passed.
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    // SetUp doesn't create this folder. It appears when a test writes a file into it or when the
    // model saves, which lets WriteFailureIsReported put a plain file in its place.
    fs::path Folder() const { return mRoot / "data" / StarterSettings::kServerFolderName; }
    fs::path File() const { return Folder() / StarterSettings::kSettingsFileName; }

    fs::path mRoot;
    // The guards are optional so that they can be made in SetUp, once mRoot is known, and ended in
    // TearDown at a chosen point, before tzset and the removal of the folder.
    std::optional<ScopedEnv> mDataEnv;
    std::optional<ScopedEnv> mConfigEnv;
    std::optional<ScopedEnv> mZoneEnv;
};

// One reading case: the body goes inside the Settings element, and the check runs on a fresh model
// after a successful read. The check is a std::function and not a plain function pointer because
// one case captures the fixture to reach Folder().
struct FileCase {
    const char* name;
    const char* body;
    std::function<void(const StarterSettings&)> check;
};

// Reads one small file per case and checks what the reader fills in, derives or refuses. Every
// body here counts as readable, even when values are missing or contradict each other.
TEST_F(SettingsFolder, ReadingFixtures)
{
    // Two literals are split after \x7f because a hex escape takes in every hex digit that
    // follows, so "\x7fe9" would be a single escape. In the counter case 305397781 is 0x12340015;
    // its low part 0x15 is 21, above the stored 2, so the counter rises to 21. RunInBackground
    // counts only when the file also has a StarterSettingsVersion, and may be written as 1.
    const FileCase cases[] = {
        {"fixed port alone", "<StarterFixedPort>6000</StarterFixedPort>",
         [](const StarterSettings& s) {
             // A fixed port without a range sets both ends of the range, giving a range of one
             // port.
             EXPECT_EQ(s.mStarterPortRangeFirst, 6000);
             EXPECT_EQ(s.mStarterPortRangeLast, 6000);
         }},
        {"fixed port and a range start", "<StarterFixedPort>6000</StarterFixedPort>"
                                         "<StarterPortRangeFirst>6100</StarterPortRangeFirst>",
         [](const StarterSettings& s) {
             // An explicit range start wins over the fixed port, while the missing end still comes
             // from it. The result, 6100 to 6000, is kept as read: the reader doesn't swap or
             // clamp the ends.
             EXPECT_EQ(s.mStarterPortRangeFirst, 6100);
             EXPECT_EQ(s.mStarterPortRangeLast, 6000);
         }},
        {"no ports", "<Name>Server</Name>",
         [](const StarterSettings& s) {
             // Without any port element both ends are 50000.
             EXPECT_EQ(s.mStarterPortRangeFirst, 50000);
             EXPECT_EQ(s.mStarterPortRangeLast, 50000);
             EXPECT_EQ(s.mName, "Server");
         }},
        {"plain password", "<Users><User><UID>3</UID><Name>ann</Name><Password>secret</Password></User></Users>",
         [](const StarterSettings& s) {
             // ASSERT leaves only this lambda when it fails, which protects the index below; the
             // loop then goes on with the next case.
             ASSERT_EQ(s.mUsers.size(), 1u);
             EXPECT_EQ(s.mUsers[0].mUID, 3);
             EXPECT_EQ(s.mUsers[0].mPasswordHash, kSecretHash);
         }},
        {"empty password", "<Users><User><UID>4</UID><Name>bob</Name><Password></Password></User></Users>",
         [](const StarterSettings& s) {
             ASSERT_EQ(s.mUsers.size(), 1u);
             // An empty password gives an empty hash, not the hash of an empty string. The
             // difference matters for logins: the Decisions test shows that a user with an empty
             // hash can't get in.
             EXPECT_EQ(s.mUsers[0].mPasswordHash, "");
         }},
        {"source without an ID",
         "<StarterID>305397760</StarterID><HighestSrcID>7</HighestSrcID>"
         "<Sources><Source><Name>Docs</Name><Path>/srv/docs.wbindex</Path></Source></Sources>",
         [](const StarterSettings& s) {
             ASSERT_EQ(s.mSources.size(), 1u);
             // A new ID joins the starter's ID with the next counter value: 305397760 is
             // 0x12340000, the counter goes from 7 to 8, and the two together are 0x12340008.
             EXPECT_EQ(s.mSources[0].mID, 0x12340008);
             EXPECT_EQ(s.mHighestSrcID, 8);
             // Defaults for a source that states neither value. A scheduled day of -1 stands for
             // daily, as the schedule tests show.
             EXPECT_EQ(s.mSources[0].mKind, 1);
             EXPECT_EQ(s.mSources[0].mScheduledDay, -1);
         }},
        {"IDs raise the counter", "<StarterID>305397760</StarterID><HighestSrcID>2</HighestSrcID>"
                                  "<Sources><Source><ID>305397781</ID><Path>/a</Path></Source></Sources>",
         [](const StarterSettings& s) { EXPECT_EQ(s.mHighestSrcID, 21); }},
        {"empty sources", "<Sources/>",
         [this](const StarterSettings& s) {
             // A model doesn't end up without sources: an empty list is repaired with one source
             // at the default index path inside the settings folder.
             ASSERT_EQ(s.mSources.size(), 1u);
             EXPECT_EQ(s.mSources[0].mPath, (Folder() / StarterSettings::kDefaultIndexName).string());
         }},
        {"background needs a version", "<Sources><Source><ID>1</ID><RunInBackground>true</RunInBackground>"
                                       "</Source></Sources>",
         [](const StarterSettings& s) { EXPECT_FALSE(s.mSources.at(0).mRunInBackground); }},
        {"background with a version", "<StarterSettingsVersion>1</StarterSettingsVersion>"
                                      "<Sources><Source><ID>1</ID><RunInBackground>1</RunInBackground>"
                                      "</Source></Sources>",
         [](const StarterSettings& s) { EXPECT_TRUE(s.mSources.at(0).mRunInBackground); }},
        {"root key not taken from a user", "<Users><User><UID>1</UID><Name>ann</Name></User></Users>",
         [](const StarterSettings& s) { EXPECT_EQ(s.mName, ""); }},
        {"escapes of bytes that are not UTF-8 stay as they are", "<Name>caf\x7f" "e9 a\x7f" "00b</Name>",
         [](const StarterSettings& s) { EXPECT_EQ(s.mName, "caf\x7f" "e9 a\x7f" "00b"); }},
        {"another salt", "<PasswordSalt>pepper</PasswordSalt>"
                         "<Users><User><UID>1</UID><Name>ann</Name><Password>secret</Password></User></Users>",
         [](const StarterSettings& s) {
             // The salt in the file replaces the default when plain passwords are hashed on
             // reading.
             EXPECT_EQ(s.mUsers.at(0).mPasswordHash, StarterSettings::HashPassword("secret", "pepper"));
         }},
    };
    for (const auto& c : cases) {
        // Failures are reported at lines inside the lambdas, so the trace adds the name of the
        // case to them.
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file and uses a new model, so no counter, user or source
        // carries over from the case before.
        WriteText(File(), SettingsXML(c.body));
        StarterSettings settings;
        EXPECT_TRUE(settings.ReadStarterSettings(true, false, false));
        c.check(settings);
    }
}

// Source IDs are never handed out twice: a file's lower counter does not
// lower the model's.
TEST_F(SettingsFolder, FileNeverLowersTheHighestSourceID)
{
    WriteText(File(), SettingsXML("<StarterID>305397760</StarterID><HighestSrcID>5</HighestSrcID>"
                                  "<Sources><Source><Path>/srv/new.wbindex</Path></Source></Sources>"));
    StarterSettings settings;
    // Stands for a model that has already given out 20 IDs; the file claims only 5.
    settings.mHighestSrcID = 20;
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    ASSERT_EQ(settings.mSources.size(), 1u);
    // The larger counter wins, so the new source gets 20 + 1 = 21, which is 0x15, in the low part
    // of the ID. Counting on from the file's 5 would have given 0x12340006, a number the model may
    // already have used.
    EXPECT_EQ(settings.mSources[0].mID, 0x12340015);
    EXPECT_EQ(settings.mHighestSrcID, 21);

    // The other direction, on the same model: 30 is above 21, so the file's value is taken.
    WriteText(File(), SettingsXML("<HighestSrcID>30</HighestSrcID>"));
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    EXPECT_EQ(settings.mHighestSrcID, 30);
}

// Saving merges the model into the file that is already there. This follows one file through a
// read, a write by another program, a write by the running starter and a second read.
TEST_F(SettingsFolder, WritingKeepsUnknownElementsAndDropsPlainPasswords)
{
    WriteText(File(), SettingsXML("<FutureKey attr=\"x\">kept</FutureKey>"
                                  "<StarterPID>4242</StarterPID><StarterCurrentPort>50001</StarterCurrentPort>"
                                  "<Users><User><UID>3</UID><Name>ann</Name><Password>secret</Password>"
                                  "<Admin>true</Admin></User></Users>"));
    StarterSettings settings;
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    EXPECT_EQ(settings.mStarterPID, 4242);
    // The second argument says whether the writer is the running starter. With false, the process
    // ID and current port are removed, although the model has just read them.
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));

    const std::string text = SettingsText(File());
    EXPECT_NE(text.find("<FutureKey attr=\"x\">kept</FutureKey>"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("<PasswordHash>") + kSecretHash + "</PasswordHash>"), std::string::npos);
    // The closing bracket belongs to the search text: without it, the PasswordHash element would
    // match too.
    EXPECT_EQ(text.find("<Password>"), std::string::npos);
    EXPECT_EQ(text.find("StarterPID"), std::string::npos) << "a non-starter write drops the starter's identity";
    EXPECT_EQ(text.find("StarterCurrentPort"), std::string::npos);
    EXPECT_NE(text.find("<Admin>true</Admin>"), std::string::npos);
    // The user has no remote right, and no element is written to say so.
    EXPECT_EQ(text.find("RemoteAdmin"), std::string::npos);
    // Exactly read and write for the owner, since the file holds password hashes. The mask leaves
    // the file type bits out of the comparison.
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The running starter leaves its process ID.
    ASSERT_TRUE(settings.WriteStarterSettings(true, true));
    // The ID is that of this process, not the 4242 read earlier: the writer puts in its own.
    EXPECT_NE(SettingsText(File()).find("<StarterPID>" + std::to_string(getpid()) + "</StarterPID>"),
              std::string::npos);

    // The default source was added in memory and is now in the file.
    StarterSettings again;
    ASSERT_TRUE(again.ReadStarterSettings(true, false, false));
    ASSERT_EQ(again.mSources.size(), 1u);
    // The ID made up for the default source has to survive saving. If it were made anew at each
    // read, whatever refers to the source by ID would lose it.
    EXPECT_EQ(again.mSources[0].mID, settings.mSources[0].mID);
    EXPECT_EQ(again.mUsers.at(0).mPasswordHash, kSecretHash);
    EXPECT_TRUE(again.mUsers.at(0).mAdmin);
}

// Fills a model with distinct values, saves it and reads it into a second model, so that a field
// which is dropped or swapped on either side shows up.
TEST_F(SettingsFolder, ModelAndFileRoundTrip)
{
    StarterSettings settings;
    // The ampersand and angle brackets have to be escaped on writing, or the file would no longer
    // parse.
    settings.mName = "R&D <server>";
    settings.mStarterPortRangeFirst = 6000;
    settings.mStarterPortRangeLast = 6010;
    settings.mIndexerPortRangeFirst = 7000;
    settings.mIndexerPortRangeLast = 7100;
    settings.mLastUserUID = 2;
    // The fields are UID, name, password hash, administrator and remote administrator, in that
    // order. The two flags are easy to swap, since both are plain bools.
    settings.mUsers.push_back({1, "ann", settings.HashPassword("a"), true, true});
    settings.mUsers.push_back({2, "bob", settings.HashPassword("b"), false, false});
    StarterSettings::Source source;
    // Built the way the reader builds IDs, with the starter's ID in the high part and the counter,
    // here 5, in the low part. mHighestSrcID is set to 5 below to match.
    source.mID = settings.mStarterID | 5;
    // XML 1.0 doesn't allow the character 0x01, yet the name must come back unchanged, so the
    // writer has to encode it and the reader has to undo that.
    source.mName = "Docs\x01tab\t";
    source.mHost = "bad\xff byte";  // not UTF-8: written as '?' so that the file reads back
    source.mPath = "/srv/Docs.wbindex";
    source.mUserUIDs = {1, 2};
    source.mAnonymousLogin = true;
    source.mAnonymousPasswordHash = settings.HashPassword("guest");
    source.mAllowRemoteConnection = true;
    source.mRunInBackground = true;
    source.mScheduledUpdate = true;
    source.mScheduledDay = 3;
    source.mScheduledHour = 4;
    source.mScheduledMinute = 5;
    settings.mSources.push_back(source);
    settings.mHighestSrcID = 5;
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));

    StarterSettings again;
    ASSERT_TRUE(again.ReadStarterSettings(true, false, false));
    EXPECT_EQ(again.mName, settings.mName);
    EXPECT_EQ(again.mStarterID, settings.mStarterID);
    EXPECT_EQ(again.mStarterPortRangeFirst, 6000);
    EXPECT_EQ(again.mStarterPortRangeLast, 6010);
    EXPECT_EQ(again.mIndexerPortRangeLast, 7100);
    EXPECT_EQ(again.mLastUserUID, 2);
    EXPECT_EQ(again.mHighestSrcID, 5);
    ASSERT_EQ(again.mUsers.size(), 2u);
    EXPECT_EQ(again.mUsers[1].mName, "bob");
    EXPECT_FALSE(again.mUsers[1].mAdmin);
    ASSERT_EQ(again.mSources.size(), 1u);
    const auto& read = again.mSources[0];
    EXPECT_EQ(read.mID, source.mID);
    EXPECT_EQ(read.mName, source.mName);
    EXPECT_EQ(read.mHost, "bad? byte");
    EXPECT_EQ(read.mUserUIDs, source.mUserUIDs);
    EXPECT_TRUE(read.mAnonymousLogin && read.mAllowRemoteConnection && read.mRunInBackground);
    EXPECT_EQ(read.mAnonymousPasswordHash, source.mAnonymousPasswordHash);
    EXPECT_EQ(read.mScheduledDay, 3);
    EXPECT_EQ(read.mScheduledHour, 4);
    EXPECT_EQ(read.mScheduledMinute, 5);
    // The time depends on the real clock, so only its presence is checked. It was not calculated
    // for the source that was saved, so a value here shows that reading works out the schedule.
    EXPECT_NE(read.mNextUpdateTime, 0);
}

// Takes one model through a failed read and two writes. Whether a write may go ahead depends on
// both mReadFailed and the state of the file at that moment.
TEST_F(SettingsFolder, DamagedFileIsNeverWrittenOver)
{
    const std::string good = SettingsXML("<Users><User><UID>1</UID><Name>ann</Name>"
                                         "<PasswordHash>h</PasswordHash></User></Users>");
    // Cutting the text in half leaves elements unclosed, so it can't be parsed as a whole.
    const std::string damaged = good.substr(0, good.size() / 2);
    WriteText(File(), damaged);

    StarterSettings settings;
    EXPECT_FALSE(settings.ReadStarterSettings(true, false, false));
    EXPECT_TRUE(settings.mReadFailed);
    // Nothing from the readable first half is kept. The model still gets its one default source,
    // so it can be used after a failed read.
    EXPECT_TRUE(settings.mUsers.empty());
    ASSERT_EQ(settings.mSources.size(), 1u);

    // The file was mended meanwhile: a model from a failed read must not replace it.
    WriteText(File(), good);
    // The model has no users because its read failed; saving it now would delete ann from a file
    // that is good again.
    EXPECT_FALSE(settings.WriteStarterSettings(true, true));
    EXPECT_EQ(SettingsText(File()), good);

    // Still damaged at write time: it is kept aside, then replaced.
    WriteText(File(), damaged);
    EXPECT_TRUE(settings.WriteStarterSettings(true, true));
    // Only the ".damaged" part of the name and the exact bytes are required, so the rest of the
    // kept file's name can change freely.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(Folder()))
        if (entry.path().filename().string().find(".damaged") != std::string::npos)
            kept = kept || SettingsText(entry.path()) == damaged;
    EXPECT_TRUE(kept);
    StarterSettings again;
    EXPECT_TRUE(again.ReadStarterSettings(true, false, false));
}

// A link at the settings path is never read through (the file it names is
// left as it is), and a FIFO never holds the reader up.
TEST_F(SettingsFolder, OnlyARegularFileIsRead)
{
    // Valid settings, so a refusal below can only come from the kind of file and not from its
    // content.
    const std::string good = SettingsXML("<Users><User><UID>1</UID><Name>ann</Name>"
                                         "<PasswordHash>h</PasswordHash></User></Users>");
    fs::create_directories(Folder());
    const fs::path elsewhere = mRoot / "elsewhere.wbsstg";
    WriteText(elsewhere, good);
    fs::create_symlink(elsewhere, File());
    StarterSettings linked;
    EXPECT_FALSE(linked.ReadStarterSettings(true, false, false));
    EXPECT_TRUE(linked.mUsers.empty());
    EXPECT_EQ(SettingsText(elsewhere), good);

    // Removes the link itself and not the file it points to, which frees the path for the FIFO.
    fs::remove(File());
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here.
    // If the reader went back to such an open, this test would hang and not fail.
    ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
    StarterSettings fifo;
    EXPECT_FALSE(fifo.ReadStarterSettings(true, false, false));
    EXPECT_TRUE(fifo.mUsers.empty());
}

TEST_F(SettingsFolder, WriteFailureIsReported)
{
    // The settings folder's place is taken by a file: nothing can be written.
    WriteText(Folder(), "not a folder");
    StarterSettings settings;
    settings.mName = "x";
    EXPECT_FALSE(settings.WriteStarterSettings(true, false));
    // The failed write must neither remove nor change what stands in the folder's place.
    EXPECT_EQ(SettingsText(Folder()), "not a folder");
}

// A settings tree from elsewhere is applied to a model whose sources are in use. For a source ID
// the model already knows, the port in use outlives the incoming value; other fields, such as the
// name, are taken over.
TEST_F(SettingsFolder, RunningPortsAreKeptForKnownSources)
{
    StarterSettings settings;
    StarterSettings::Source running;
    running.mID = 77;
    running.mPort = 51000;
    settings.mSources.push_back(running);

    mxml_node_t* root = nullptr;
    StarterSettings sent;
    StarterSettings::Source edited = running;
    // The sender doesn't know the running port and sends 0, which must not wipe out 51000.
    edited.mPort = 0;
    edited.mName = "edited";
    sent.mSources.push_back(edited);
    StarterSettings::Source added;
    added.mID = 78;
    added.mPort = 52000;
    sent.mSources.push_back(added);
    // Starts from a null root, so the writer makes the tree. It belongs to the caller, who deletes
    // it below once the model has read it.
    ASSERT_TRUE(sent.WriteStarterSettingsToXML(false, &root));
    ASSERT_NE(root, nullptr);

    ASSERT_TRUE(settings.ReadStarterSettingsFromXML(root, true, false, false));
    mxmlDelete(root);
    ASSERT_EQ(settings.mSources.size(), 2u);
    EXPECT_EQ(settings.mSources[0].mName, "edited");
    // Source 77 was known, so its 51000 stays although 0 was sent. Source 78 is new, so its 52000
    // is taken as sent.
    EXPECT_EQ(settings.mSources[0].mPort, 51000);
    EXPECT_EQ(settings.mSources[1].mPort, 52000);
}

// Logins: the user table below against every combination that matters.
TEST(StarterLogins, Decisions)
{
    StarterSettings s;
    const std::string annHash = s.HashPassword("a");
    const std::string bobHash = s.HashPassword("b");
    s.mUsers.push_back({1, "ann", annHash, true, false});   // administrator, local only
    s.mUsers.push_back({2, "bob", bobHash, false, false});  // plain user
    // Has every right but an empty hash. The cases below show that an empty answer, with or
    // without a challenge, doesn't log this user in.
    s.mUsers.push_back({3, "eve", "", true, true});         // no password
    s.mUsers.push_back({4, "rex", s.HashPassword("r"), true, true});
    // The two sources both list bob and differ in remote access and anonymous login, so a
    // different result for the same login comes down to those settings.
    StarterSettings::Source open;
    open.mID = 10;
    open.mPath = "/open";
    open.mAllowRemoteConnection = true;
    open.mUserUIDs = {2};
    open.mAnonymousLogin = true;
    open.mAnonymousPasswordHash = s.HashPassword("guest");
    StarterSettings::Source closed;
    closed.mID = 11;
    closed.mPath = "/closed";
    closed.mUserUIDs = {2};
    s.mSources = {open, closed};

    const std::string challenge = "C0ffee";
    // Computes what a client that knows the hash would send.
    auto answer = [](const std::string& hash, const std::string& c) {
        return StarterSettings::ExpectedResponse(hash, c);
    };
    // Without a challenge the expected response is the hash itself. With one, the hash is hashed
    // again with the challenge as the salt, so the bare hash is then refused.
    EXPECT_EQ(answer(annHash, ""), annHash);
    EXPECT_EQ(answer(annHash, challenge), StarterSettings::HashPassword(annHash, challenge));

    // The last five values of each row are local and adminRequested, then the expected
    // authenticated, administrator and allowed. For ann from a remote machine they are false,
    // true, true, false, false: her password is right, but the administrator access she asks for
    // needs the remote right. The user rex has that right and gets into the closed source as well.
    struct Case {
        const char* what;
        std::string user, response, challenge, path;
        bool local, adminRequested;
        bool authenticated, administrator, allowed;
    } cases[] = {
        {"admin, challenge, local", "ann", answer(annHash, challenge), challenge, "/open", true, true, true, true,
         true},
        {"admin, remote: no admin rights", "ann", answer(annHash, challenge), challenge, "/open", false, true, true,
         false, false},
        {"admin, no challenge, the hash itself", "ann", annHash, "", "", true, false, true, true, true},
        {"hash alone while a challenge is set", "ann", annHash, challenge, "", true, false, false, false, false},
        {"wrong password", "ann", answer(bobHash, challenge), challenge, "/open", true, false, false, false, false},
        {"remote admin anywhere", "rex", answer(s.HashPassword("r"), challenge), challenge, "/closed", false, true,
         true, true, true},
        {"listed user, remote source", "bob", answer(bobHash, challenge), challenge, "/open", false, false, true,
         false, true},
        {"listed user, source without remote", "bob", answer(bobHash, challenge), challenge, "/closed", false, false,
         true, false, false},
        {"user to the starter", "bob", answer(bobHash, challenge), challenge, "", false, false, true, false, true},
        {"no password, empty answer", "eve", "", "", "", true, true, false, false, false},
        {"no password, empty answer with challenge", "eve", "", challenge, "/open", true, true, false, false, false},
        {"unknown user", "zed", "", "", "", true, false, false, false, false},
        {"anonymous, right password", "", answer(s.HashPassword("guest"), challenge), challenge, "/open", false,
         false, true, false, true},
        {"anonymous, source without anonymous", "", answer(s.HashPassword("guest"), challenge), challenge, "/closed",
         false, false, false, false, false},
        {"anonymous to the starter", "", answer(s.HashPassword("guest"), challenge), challenge, "", false, false,
         true, false, true},
    };
    for (const auto& c : cases) {
        // Each result starts as the opposite of what is expected, so one that VerifyLoginForSource
        // leaves unset fails the test and can't pass by luck.
        bool authenticated = !c.authenticated, administrator = !c.administrator, allowed = !c.allowed;
        // Both key arguments are empty here, so the outcome rests on user and response alone.
        s.VerifyLoginForSource(c.user, c.response, c.challenge, "", "", c.path, c.local, c.adminRequested,
                               authenticated, administrator, allowed);
        EXPECT_EQ(authenticated, c.authenticated) << c.what;
        EXPECT_EQ(administrator, c.administrator) << c.what;
        EXPECT_EQ(allowed, c.allowed) << c.what;
    }

    // The local key opens everything, on a local connection only.
    struct KeyCase {
        std::string given, own;
        bool local, expected;
    } keys[] = {
        {"k1", "k1", true, true}, {"k1", "k1", false, false}, {"", "", true, false}, {"k2", "k1", true, false}};
    for (const auto& k : keys) {
        bool authenticated = false, administrator = false, allowed = false;
        // An anonymous login with a wrong response, to a source that doesn't allow anonymous
        // login, so nothing but the key can let it in.
        s.VerifyLoginForSource("", "x", "", k.given, k.own, "/closed", k.local, false, authenticated, administrator,
                               allowed);
        EXPECT_EQ(allowed && administrator && authenticated, k.expected) << k.given << "/" << k.own << k.local;
    }
}

TEST(StarterLogins, Queries)
{
    StarterSettings s;
    EXPECT_FALSE(s.HasUsersDefined());
    EXPECT_FALSE(s.AllowsRemoteConnectionForAnySourceOrForStarter());
    s.mUsers.push_back({1, "ann", "h", true, false});
    EXPECT_TRUE(s.HasUsersDefined());
    EXPECT_TRUE(s.HasAdminUsersDefined());
    StarterSettings::Source source;
    source.mID = 5;
    source.mPath = "/p";
    s.mSources.push_back(source);
    // Source 5 exists but nothing grants remote access; source 6 doesn't exist. Both answer false.
    EXPECT_FALSE(s.AllowsRemoteConnectionForSource(5));
    EXPECT_FALSE(s.AllowsRemoteConnectionForSource(6));
    // One remote administrator is enough to open source 5, although the source's own setting is
    // unchanged. The unknown source 6 stays closed.
    s.mUsers[0].mRemoteAdmin = true;
    EXPECT_TRUE(s.AllowsRemoteConnectionForSource(5));
    EXPECT_FALSE(s.AllowsRemoteConnectionForSource(6));
    EXPECT_TRUE(s.AllowsRemoteConnectionForAnySourceOrForStarter());
    // Administrators don't count here: the question is about users listed for the source, and its
    // list is empty.
    EXPECT_FALSE(s.HasUsersDefinedForSource("/p"));
    EXPECT_EQ(s.SearchSourceWithPath("/P"), nullptr) << "paths compare exactly";
    // The result points into mUsers itself and not to a copy, so adding users can leave such a
    // pointer dangling when the vector grows.
    EXPECT_EQ(s.SearchUserWithUID(1), &s.mUsers[0]);
}

// Local calendar time to seconds, in the zone of the test.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Leaves it to mktime to work out whether summer time applies on that date.
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t));
}

TEST_F(SettingsFolder, SchedulesWithAFixedClock)
{
    // Must come before the table below, whose times are computed by LocalTime as it is
    // initialized.
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    // 2009-03-16 is a Monday.
    struct Case {
        const char* what;
        std::int64_t now;
        int day, hour, minute;
        std::int64_t expected;
    } cases[] = {
        {"daily, exactly at the time", LocalTime(2009, 3, 16, 2, 30, 0), -1, 2, 30, LocalTime(2009, 3, 17, 2, 30, 0)},
        {"daily, a second before", LocalTime(2009, 3, 16, 2, 29, 59), -1, 2, 30, LocalTime(2009, 3, 16, 2, 30, 0)},
        {"weekly Monday, after its time", LocalTime(2009, 3, 16, 10, 0, 0), 1, 9, 0, LocalTime(2009, 3, 23, 9, 0, 0)},
        {"weekly Monday, before its time", LocalTime(2009, 3, 16, 8, 0, 0), 1, 9, 0, LocalTime(2009, 3, 16, 9, 0, 0)},
        {"weekly Sunday from a Monday", LocalTime(2009, 3, 16, 8, 0, 0), 0, 0, 0, LocalTime(2009, 3, 22, 0, 0, 0)},
        {"weekly Saturday, end of month", LocalTime(2009, 3, 30, 12, 0, 0), 6, 23, 59,
         LocalTime(2009, 4, 4, 23, 59, 0)},
        {"daily across the change to summer time", LocalTime(2009, 3, 28, 12, 0, 0), -1, 2, 30,
         LocalTime(2009, 3, 29, 2, 30, 0)},
        {"day out of range", LocalTime(2009, 3, 16, 8, 0, 0), 7, 9, 0, 0},
        {"day far out of range", LocalTime(2009, 3, 16, 8, 0, 0), INT_MAX, 9, 0, 0},
        {"hour out of range", LocalTime(2009, 3, 16, 8, 0, 0), -1, 24, 0, 0},
        {"negative minute", LocalTime(2009, 3, 16, 8, 0, 0), 2, 1, -1, 0},
    };
    for (const auto& c : cases) {
        StarterSettings s;
        // Fixes the present for this model, so the results don't depend on when the test runs.
        s.SetClock([&] { return c.now; });
        StarterSettings::Source source;
        source.mScheduledUpdate = true;
        source.mScheduledDay = c.day;
        source.mScheduledHour = c.hour;
        source.mScheduledMinute = c.minute;
        s.CalculateSourceSchedule(source, false);
        EXPECT_EQ(source.mNextUpdateTime, c.expected) << c.what;
        // 0 means that no update is planned, which is the result for a day, hour or minute out of
        // range.
        if (c.expected != 0) {
            EXPECT_GT(source.mNextUpdateTime, c.now) << c.what;
            // At most a week ahead, plus one hour because a week in which summer time ends is an
            // hour longer: 604800 + 3600 = 608400 seconds.
            EXPECT_LE(source.mNextUpdateTime - c.now, 7 * 86400 + 3600) << c.what;
        }
    }

    StarterSettings s;
    StarterSettings::Source none;
    s.mSources = {none};
    std::int64_t next = 1;
    // A source left at its defaults has no scheduled update, so there is no next time to report.
    EXPECT_FALSE(s.GetNextSourceSchedule(next));
}

TEST_F(SettingsFolder, IntervalSchedulesFollowTheIndexState)
{
    // The dates in the Config files carry no zone. With UTC as the local zone, 10:00:00 on that
    // day is 1237111200 whether it is read as local time or as UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    const fs::path index = mRoot / "Docs.wbindex";
    // Writes the index's Config file with one state element. An empty start or stop leaves its
    // element out altogether, which differs from writing it empty.
    auto config = [&](const std::string& stateName, const std::string& start, const std::string& stop) {
        std::string state = "<" + stateName + ">";
        if (!start.empty())
            state += "<LastUpdateStartDate>" + start + "</LastUpdateStartDate>";
        if (!stop.empty())
            state += "<LastUpdateStopDate>" + stop + "</LastUpdateStopDate>";
        state += "</" + stateName + ">";
        WriteText(index / "Config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>" + state + "</Config>\n");
    };
    const std::int64_t now = 1237111200;        // 2009-03-15T10:00:00Z
    const std::int64_t tenOClock = 1237111200;  // stop at 10:00
    // The state element is accepted in three spellings, while under another name it gives 0, no
    // schedule. A start later than the stop, 10:30 against 10:00, marks an update still running.
    // With no stop date the interval counts from 0, which gives 7200.
    struct Case {
        const char* what;
        const char* stateName;
        const char* start;
        const char* stop;
        bool justStarted;
        std::int64_t expected;
    } cases[] = {
        {"ended update", "IndexState", "2009-03-15T09:00:00", "2009-03-15T10:00:00", false, tenOClock + 7200},
        {"running update", "indexState", "2009-03-15T10:30:00", "2009-03-15T10:00:00", false, now + 7200},
        {"just started", "Indexstate", "2009-03-15T09:00:00", "2009-03-15T10:00:00", true, now + 7200},
        {"no stop yet", "IndexState", "", "", false, 7200},
        {"other element", "Elsewhere", "", "2009-03-15T10:00:00", false, 0},
    };
    for (const auto& c : cases) {
        config(c.stateName, c.start, c.stop);
        StarterSettings s;
        s.SetClock([&] { return now; });
        StarterSettings::Source source;
        source.mPath = index.string();
        source.mScheduledUpdate = true;
        // Days below -1 are intervals in minutes: -120 means every 120 minutes, or 7200 seconds.
        // Added to 1237111200 this gives 1237118400.
        source.mScheduledDay = -120;
        s.CalculateSourceSchedule(source, c.justStarted);
        EXPECT_EQ(source.mNextUpdateTime, c.expected) << c.what;
    }
    fs::remove(index / "Config");
    StarterSettings s;
    StarterSettings::Source source;
    source.mPath = index.string();
    source.mScheduledUpdate = true;
    // INT_MIN has no positive counterpart in an int, so turning it into an interval by plain
    // negation would overflow. With the Config file gone as well, the result is 0.
    source.mScheduledDay = INT_MIN;
    s.CalculateSourceSchedule(source, false);
    EXPECT_EQ(source.mNextUpdateTime, 0);

    // The later time comes first in the list, so returning the first scheduled source would give
    // 500 and fail; the earliest, 300, is wanted.
    StarterSettings::Source a, b;
    a.mScheduledUpdate = b.mScheduledUpdate = true;
    a.mNextUpdateTime = 500;
    b.mNextUpdateTime = 300;
    s.mSources = {a, b};
    std::int64_t next = 0;
    EXPECT_TRUE(s.GetNextSourceSchedule(next));
    EXPECT_EQ(next, 300);
}

// Checks when reading the settings makes a certificate and key of its own, and when it reports an
// error. The third argument of ReadStarterSettings allows the making.
TEST_F(SettingsFolder, TLSSetUp)
{
    const fs::path certificate = Folder() / StarterSettings::kCertificateFileName;
    const fs::path key = Folder() / StarterSettings::kPrivateKeyFileName;
    // Missing files are made again only if the configured names are the starter's own, even when
    // they point to another folder. Other names are the administrator's files: they are not
    // replaced, and their absence is an error. So is a certificate path without a key path.
    struct Case {
        const char* what;
        const char* body;
        bool create;
        bool ready, error, created;
    } cases[] = {
        {"nothing configured, nothing created", "<Name>x</Name>", false, false, false, false},
        {"nothing configured: own certificate made", "<Name>x</Name>", true, true, false, true},
        {"own files missing: made again",
         "<TLSCertificate>/gone/Wimbrel TLS Self-signed Certificate.pem</TLSCertificate>"
                                          "<TLSPrivateKey>/gone/Wimbrel TLS Private Key.pem</TLSPrivateKey>",
         true, true, false, true},
        {"foreign files missing: an error", "<TLSCertificate>/gone/server.pem</TLSCertificate>"
                                            "<TLSPrivateKey>/gone/server.key</TLSPrivateKey>",
         true, false, true, false},
        {"one path only: an error", "<TLSCertificate>/gone/server.pem</TLSCertificate>", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case made. A pair left in the folder would make the check for
        // created files below meaningless.
        fs::remove(certificate);
        fs::remove(key);
        WriteText(File(), SettingsXML(c.body));
        StarterSettings settings;
        // Reading succeeds in every case: a TLS problem is reported through mTLSConfigurationError
        // and not through the return value.
        ASSERT_TRUE(settings.ReadStarterSettings(true, true, c.create));
        EXPECT_EQ(settings.mTLSReady, c.ready);
        EXPECT_EQ(settings.mTLSConfigurationError, c.error);
        EXPECT_EQ(fs::exists(certificate) && fs::exists(key), c.created);
        if (c.created) {
            // The model must name the new files in the settings folder and no longer the old paths
            // under /gone.
            EXPECT_EQ(settings.mTLSCertificate, certificate.string());
            EXPECT_EQ(settings.mTLSPrivateKey, key.string());
            const auto shared = fs::perms::group_all | fs::perms::others_all;
            // Neither the group nor others may have any access to the private key. The certificate
            // isn't held to this.
            EXPECT_EQ(fs::status(key).permissions() & shared, fs::perms::none);
        }
    }
}

TEST_F(SettingsFolder, PreferenceStrings)
{
    // The preferences file is looked up in the config folder under the domain name plus ".plist".
    WriteText(mRoot / "config" / "com.velmor.Wimbrel.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Text</key><string>caf\xc3\xa9</string><key>Flag</key><true/></dict></plist>\n");
    // Starts with text in it to show that ReadCFPref replaces what the caller had and doesn't
    // append to it.
    std::string value = "stale";
    ReadCFPref("Text", "com.velmor.Wimbrel", value);
    EXPECT_EQ(value, "caf\xc3\xa9");
    // The key exists but holds a boolean. That isn't converted to text: the result is empty, and
    // the string from the call before is cleared.
    ReadCFPref("Flag", "com.velmor.Wimbrel", value);
    EXPECT_EQ(value, "");
    ReadCFPref("Missing", "com.velmor.Wimbrel", value);
    EXPECT_EQ(value, "");
    // A domain without a file gives an empty string, just like a missing key.
    ReadCFPref("Text", "com.velmor.Other", value);
    EXPECT_EQ(value, "");
}

TEST(StarterSettingsFiles, CheckFileExistsAndReadable)
{
    // One of the two is enough, since a small system may lack /etc/hostname.
    EXPECT_TRUE(StarterSettings::CheckFileExistsAndReadable("/etc/hostname") ||
                StarterSettings::CheckFileExistsAndReadable("/etc/passwd"));
    EXPECT_FALSE(StarterSettings::CheckFileExistsAndReadable("/nonexistent/file"));
    EXPECT_FALSE(StarterSettings::CheckFileExistsAndReadable(""));
}

}  // namespace
