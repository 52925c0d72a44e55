/*
 * Checks that the state of an index survives being written to its Config file and read back, and
 * that damage or a failed write does not lose it. ConfigText turns an IndexConfig, a queue of
 * ResumeItems and, on request, a process id into XML, and ReadConfigText fills the same structures
 * from such a text; the ConfigTextTest cases compare the two in memory. The ConfigFileTest cases
 * do the same through IndexConfigFile in a scratch folder, where missing, damaged and unlocked
 * files come in. Reading works on what the caller passes in: items already in the queue stay, and
 * some values missing from the text keep their present state.
 */
#include "indexer/indexconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/text/utfconverter.h"
#include "foundation/tests/support/utf16text.h"

namespace C = IndexConfigXML;

namespace {

// The round-trip tests compare whole objects, so a location made here has to equal the one read
// back from its own text, file types and upper OS bound included.
IndexedLocation Location(const std::string& path)
{
    IndexedLocation location;
    location.mEnabled = true;
    location.mPath = U(path);
    location.mFileTypes = kAllFileTypes;
    location.mMaxOS = kHighestOSVersion;
    return location;
}

// The default of 7 for the path flags is also what an item without that element is read as.
ResumeItem Item(const std::string& path, int phase, int pathFlags = 7)
{
    ResumeItem item;
    item.mLocation = Location(path);
    item.mPhase = phase;
    item.mPathFlags = pathFlags;
    return item;
}

// Serves two purposes: as input that must come back equal after a round trip, and as the state
// that a failed or fruitless read must leave alone.
IndexConfig SampleConfig()
{
    IndexConfig config;
    config.mSettings.mLocations = {Location("/home/u/Documents"), Location("/home/u/Mail")};
    config.mSettings.mIgnoredFiles = {U("/home/u/Documents/crash.pdf")};
    config.mSettings.mUpdateEnabled = true;
    config.mSettings.mUpdateDay = -90;
    // The second entry has -1 for both counts, the value that missing counts are read as, so the
    // round trip covers it beside real counts.
    config.mIndexInfos = {{U("‖/home/u/Documents"), 120, 80}, {U("‖/home/u/Mail"), -1, -1}};
    config.mOrphanFilesNotPruned = true;
    // The two dates are an hour, 3600 seconds, apart, so mixing up start and stop would show in
    // the comparison.
    config.mLastUpdateStartDate = 1700000000;
    config.mLastUpdateStopDate = 1700003600;
    config.mLogQuery = true;
    config.mCrawlerPort = 5000;
    config.mFixedCrawlerPort = true;
    config.mCrawlerMinTimeout = 10;
    config.mCrawlerMaxTimeout = 20;
    config.mCrawlerTimeoutByMegabyte = 30;
    config.mIgnoreAttributesModificationDate = true;
    return config;
}

// Only the head has a resume point, so the queue covers items with and without one. The second
// item has path flags 5 and not the default 7; a flag lost on the way would otherwise go
// unnoticed.
std::vector<ResumeItem> SampleQueue()
{
    ResumeItem head = Item("/home/u/Mail", 2);
    head.mResumePath = U("/home/u/Mail/huge.mbox");
    head.mResumeProgress = 42;
    return {head, Item("/home/u/Documents", 0, 5)};
}

// The names of the element children of node, in order.
std::vector<std::string> ChildNames(mxml_node_t* node)
{
    std::vector<std::string> names;
    // Siblings can also be text nodes, such as the white space between elements; they have no
    // element name and are left out.
    for (mxml_node_t* child = mxmlGetFirstChild(node); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            names.push_back(mxmlGetElement(child));
    return names;
}

// Returns the holder above the text's top element, not that element, so callers still look up
// C::config below it. The Tree owns the holder with all its nodes and must outlive the pointers
// taken from it. The check for null records a failure but does not stop the test.
Tree ConfigRoot(const std::string& text)
{
    mxml_node_t* holder = XMLHelper::LoadUnderHolder(text.c_str());
    EXPECT_NE(holder, nullptr);
    return Tree(holder);
}

// The scratch folder exists from the start but the index folder does not: a test makes it, or
// leaves that to Write. The tests of missing folders depend on this.
class ConfigFileTest : public ::testing::Test {
protected:
    std::string IndexPath() const { return mScratch / "Main Index.wbindex"; }
    std::string ConfigPath() const { return IndexPath() + "/Config"; }
    IndexConfigFile File() const { return IndexConfigFile(CFileSpec(IndexPath(), false)); }

    ScratchFolder mScratch;
};

}  // namespace

TEST(ConfigTextTest, WrittenStateReadsBack)
{
    const IndexConfig config = SampleConfig();
    const std::vector<ResumeItem> queue = SampleQueue();
    // The process id is written because the third argument is true. ReadConfigText has no output
    // for it, so the comparison covers the config and the queue.
    const std::string text = ConfigText(config, queue, true, 4321);

    IndexConfig read;
    std::vector<ResumeItem> resumed;
    ASSERT_TRUE(ReadConfigText(text, read, resumed));
    EXPECT_EQ(read, config);
    EXPECT_EQ(resumed, queue);
}

// ChildNames gives whole lists, so this pins the set of elements at each level as well as their
// order. An element that is added, dropped or moved makes it fail, and a wanted change of the
// format has to be made in these lists too.
TEST(ConfigTextTest, ElementsInWritingOrder)
{
    Tree holder = ConfigRoot(ConfigText(SampleConfig(), SampleQueue(), true, 4321));
    mxml_node_t* root = XMLHelper::GetElement(holder.get(), C::config);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{C::indexerPID, IndexSettingsXML::indexSettings,
                                                          C::indexState, C::indexerOptions}));
    int pid = 0;
    EXPECT_TRUE(XMLHelper::GetInt(root, C::indexerPID, pid));
    EXPECT_EQ(pid, 4321);
    mxml_node_t* state = XMLHelper::GetElement(root, C::indexState);
    EXPECT_EQ(ChildNames(state), (std::vector<std::string>{C::crawlerQueue, C::indexInfos, C::orphanFilesNotPruned,
                                                           C::lastUpdateStartDate, C::lastUpdateStopDate}));
    mxml_node_t* queue = XMLHelper::GetElement(state, C::crawlerQueue);
    mxml_node_t* head = XMLHelper::GetElement(queue, C::crawlerQueueItem);
    EXPECT_EQ(ChildNames(head), (std::vector<std::string>{IndexSettingsXML::location, C::pathFlags, C::phase,
                                                          C::resumePath, C::resumeProgress}));
    // The second item has no resume point, so the two resume elements are left out and not written
    // empty.
    EXPECT_EQ(ChildNames(XMLHelper::GetNextTwinElement(head)),
              (std::vector<std::string>{IndexSettingsXML::location, C::pathFlags, C::phase}));
    EXPECT_EQ(ChildNames(XMLHelper::GetElement(root, C::indexerOptions)),
              (std::vector<std::string>{C::logQuery, C::crawlerPort, C::crawlerMinTimeout, C::crawlerMaxTimeout,
                                        C::crawlerTimeoutByMegabyte, C::ignoreAttributesModificationDate}));
}

// With the flag false the id 4321 is not written although it is passed. A false orphan mark and
// unset dates leave no element either, while the queue and the index infos are written even when
// empty.
TEST(ConfigTextTest, UnsetStateIsLeftOut)
{
    IndexConfig config;
    Tree holder = ConfigRoot(ConfigText(config, {}, false, 4321));
    mxml_node_t* root = XMLHelper::GetElement(holder.get(), C::config);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{IndexSettingsXML::indexSettings, C::indexState,
                                                          C::indexerOptions}));
    EXPECT_EQ(ChildNames(XMLHelper::GetElement(root, C::indexState)),
              (std::vector<std::string>{C::crawlerQueue, C::indexInfos}));
}

TEST(ConfigTextTest, CrawlerPortIsFixedOnlyWhenNotZero)
{
    // port and fixed are what reading must give, and written is the number that the port element
    // must hold when the config is written again.
    struct Case {
        const char* options;
        uint16_t port;
        bool fixed;
        int written;
    } cases[] = {
        {"<CrawlerPort>5000</CrawlerPort>", 5000, true, 5000},
        {"<CrawlerPort>0</CrawlerPort>", 0, false, 0},
        {"", 7777, true, 7777},  // missing: the present port stays
        {"<CrawlerPort>70000</CrawlerPort>", 0, false, 0},
        {"<CrawlerPort>-5</CrawlerPort>", 0, false, 0},
    };
    for (const Case& c : cases) {
        IndexConfig config;
        // The port before reading. Only the case without a port element keeps it, and it then
        // counts as fixed. Numbers that do not fit are read as 0 and not cut down to 16 bits,
        // where 70000 would become 4464 and -5 would become 65531.
        config.mCrawlerPort = 7777;
        std::vector<ResumeItem> resumed;
        ASSERT_TRUE(ReadConfigText(std::string("<Config><IndexerOptions>") + c.options + "</IndexerOptions></Config>",
                                   config, resumed));
        EXPECT_EQ(config.mCrawlerPort, c.port) << c.options;
        EXPECT_EQ(config.mFixedCrawlerPort, c.fixed) << c.options;
        Tree holder = ConfigRoot(ConfigText(config, {}, false, 0));
        // No case expects -1, so a port element missing from the rewritten text cannot pass for a
        // 0.
        int written = -1;
        XMLHelper::GetInt(holder.get(), C::crawlerPort, written);
        EXPECT_EQ(written, c.written) << c.options;
    }
}

// LastUpdateDate is the older name of the stop date: on its own, 10:00 read as UTC gives
// 1709287200. A LastUpdateStopDate beside it wins, even when it comes first in the text: 11:00
// gives 1709290800, which is 3600 more. The start date stays 0 where the text has none.
TEST(ConfigTextTest, OlderSpellingsAreReadAndRewrittenWithTheNewNames)
{
    struct Case {
        const char* stateName;
        const char* dates;
        int64_t start;
        int64_t stop;
    } cases[] = {
        {"Indexstate", "<LastUpdateDate>2024-03-01T10:00:00</LastUpdateDate>", 0, 1709287200},
        {"indexState", "<LastUpdateDate>2024-03-01T10:00:00</LastUpdateDate>", 0, 1709287200},
        {"IndexState",
         "<LastUpdateStopDate>2024-03-01T11:00:00</LastUpdateStopDate><LastUpdateDate>2024-03-01T10:00:00"
         "</LastUpdateDate><LastUpdateStartDate>2024-03-01T09:00:00</LastUpdateStartDate>",
         1709283600, 1709290800},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("<Config><") + c.stateName + "><CrawlerQueue><CrawlerQueueItem>"
                                 "<Location><Path>/a</Path></Location><Phase>1</Phase></CrawlerQueueItem>"
                                 "</CrawlerQueue>" + c.dates + "<OrphanFilesNotPruned>1</OrphanFilesNotPruned></" +
                                 c.stateName + "></Config>";
        IndexConfig config;
        std::vector<ResumeItem> resumed;
        ASSERT_TRUE(ReadConfigText(text, config, resumed)) << c.stateName;
        EXPECT_EQ(config.mLastUpdateStartDate, c.start) << c.stateName;
        EXPECT_EQ(config.mLastUpdateStopDate, c.stop) << c.stateName;
        EXPECT_TRUE(config.mOrphanFilesNotPruned) << c.stateName;
        ASSERT_EQ(resumed.size(), 1u) << c.stateName;
        EXPECT_EQ(resumed[0].mPhase, 1);

        // Writing knows only the present names, so an older file is carried over the first time it
        // is written back. The searches tell upper from lower case, which is all that separates
        // the spellings of IndexState.
        const std::string rewritten = ConfigText(config, resumed, false, 0);
        EXPECT_NE(rewritten.find("<IndexState>"), std::string::npos);
        EXPECT_EQ(rewritten.find("<indexState>"), std::string::npos);
        EXPECT_EQ(rewritten.find("<Indexstate>"), std::string::npos);
        EXPECT_EQ(rewritten.find("<LastUpdateDate>"), std::string::npos);
        EXPECT_NE(rewritten.find("<LastUpdateStopDate>"), std::string::npos);
    }
}

TEST(ConfigTextTest, AFileWhoseTopElementIsIndexSettingsIsReadAsWrapped)
{
    IndexConfig config;
    std::vector<ResumeItem> resumed;
    // There is no Config element here. The location must still arrive in mSettings, and with no
    // state in the text the queue stays empty.
    ASSERT_TRUE(ReadConfigText("<?xml version=\"1.0\"?>\n<IndexSettings><IndexedLocations><Location><Enabled>true"
                               "</Enabled><Path>/srv/docs</Path></Location></IndexedLocations></IndexSettings>",
                               config, resumed));
    ASSERT_EQ(config.mSettings.mLocations.size(), 1u);
    EXPECT_EQ(config.mSettings.mLocations[0].mPath, U("/srv/docs"));
    EXPECT_TRUE(resumed.empty());
}

// Items with the same path become one, in the place of the first and with the smaller phase. In
// the second case /a stays at 0 against a later 2, /b goes from 2 down to 1, and the order a, b, c
// is that of first appearance.
TEST(ConfigTextTest, QueueItemsForOnePathAreMergedToTheSmallerPhase)
{
    struct Case {
        std::vector<ResumeItem> already;
        std::vector<std::pair<const char*, int>> saved;  // path, phase
        std::vector<std::pair<const char*, int>> expected;
    } cases[] = {
        {{}, {{"/a", 2}, {"/a", 1}}, {{"/a", 1}}},
        {{}, {{"/a", 0}, {"/b", 2}, {"/a", 2}, {"/b", 1}, {"/c", 2}}, {{"/a", 0}, {"/b", 1}, {"/c", 2}}},
        {{Item("/b", 2)}, {{"/a", 2}, {"/b", 1}}, {{"/b", 1}, {"/a", 2}}},  // the list is not emptied first
        {{}, {{"/A", 2}, {"/a", 1}}, {{"/A", 2}, {"/a", 1}}},                // paths compare exactly
    };
    // What a crawl cut short saved (the front with its resume point) keeps
    // that point only when the merged phase is its own.
    struct Resumed {
        int phase, otherPhase;
        int expectedPhase;
        bool resumed;
    } resumes[] = {
        {1, 0, 0, false},  // names cut short, an update behind: the update walks it all
        {1, 2, 1, true},   // names cut short, its contents pass behind
        {0, 2, 0, true},
        {2, 0, 0, false},
    };
    // A resume point tells how far one phase got, and under another phase it would skip work that
    // was not done. With phases 2 then 0 the merged phase is 0, not the first item's 2, so the
    // path is cleared and the progress goes from 7 to 0. With 0 then 2 the merged phase is the
    // first item's own, and both stay.
    for (const Resumed& r : resumes) {
        std::vector<ResumeItem> items = {Item("/a", r.phase), Item("/a", r.otherPhase)};
        items[0].mResumePath = U("/a/m.txt");
        items[0].mResumeProgress = 7;
        MergeDuplicateResumeItems(items);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].mPhase, r.expectedPhase) << r.phase << " then " << r.otherPhase;
        EXPECT_EQ(items[0].mResumePath.empty(), !r.resumed) << r.phase << " then " << r.otherPhase;
        EXPECT_EQ(items[0].mResumeProgress, r.resumed ? 7 : 0) << r.phase << " then " << r.otherPhase;
    }
    for (const Case& c : cases) {
        std::string text = "<Config><IndexState><CrawlerQueue>";
        for (const auto& [path, phase] : c.saved)
            text += std::string("<CrawlerQueueItem><Location><Path>") + path + "</Path></Location><Phase>" +
                    std::to_string(phase) + "</Phase></CrawlerQueueItem>";
        text += "</CrawlerQueue></IndexState></Config>";
        IndexConfig config;
        // The queue goes in with the items of the case. With /b at phase 2 already there, the
        // saved /a at 2 and /b at 1 give /b at 1 in its old place, followed by /a at 2.
        std::vector<ResumeItem> resumed = c.already;
        ASSERT_TRUE(ReadConfigText(text, config, resumed));
        std::vector<std::pair<std::string, int>> got;
        for (const ResumeItem& item : resumed) {
            std::string path;
            CUTFConverter::ConvertUTF16toUTF8(item.mLocation.mPath, path);
            got.emplace_back(path, item.mPhase);
        }
        // The table holds C strings; turned into std::string they are compared by their text and
        // not by their address.
        std::vector<std::pair<std::string, int>> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(ConfigTextTest, MissingValuesTakeTheirDefaults)
{
    IndexConfig config;
    // Two options are set beforehand to see what an empty IndexerOptions does to them: the query
    // log falls back to false, while the timeout keeps its 1.
    config.mLogQuery = true;
    config.mCrawlerMinTimeout = 1;
    std::vector<ResumeItem> resumed;
    ASSERT_TRUE(ReadConfigText("<Config><IndexState><CrawlerQueue><CrawlerQueueItem/>"
                               "<CrawlerQueueItem><Phase>9</Phase><ResumeProgress>-4</ResumeProgress>"
                               "</CrawlerQueueItem></CrawlerQueue>"
                               "<IndexInfos><LocationSignature><Signature>‖/x</Signature></LocationSignature>"
                               "</IndexInfos></IndexState><IndexerOptions/></Config>",
                               config, resumed));
    // Two items without a path are one location; an impossible phase reads as a full update.
    ASSERT_EQ(resumed.size(), 1u);
    // Neither item names its path flags, so this is the default.
    EXPECT_EQ(resumed[0].mPathFlags, 7);
    EXPECT_EQ(resumed[0].mPhase, 0);
    EXPECT_TRUE(resumed[0].mResumePath.empty());
    // Whichever of the two items the merged one takes its progress from, the -4 of the text must
    // not get through.
    EXPECT_EQ(resumed[0].mResumeProgress, 0);
    // An item without its Location has the location an empty one reads as,
    // and writes to a text that reads back the same (its FileTypes were 0,
    // read back widened to no type below 16).
    EXPECT_EQ(resumed[0].mLocation.mFileTypes, kAllFileTypes);
    const std::string written = ConfigText(config, resumed, true, 4321);
    IndexConfig reread;
    std::vector<ResumeItem> reresumed;
    ASSERT_TRUE(ReadConfigText(written, reread, reresumed));
    // Comparing the two texts covers whatever the writer puts out, not only the fields checked one
    // by one here.
    EXPECT_EQ(ConfigText(reread, reresumed, true, 4321), written);
    ASSERT_EQ(config.mIndexInfos.size(), 1u);
    // A count that is not given reads as -1, which keeps it apart from a real count of 0.
    EXPECT_EQ(config.mIndexInfos[0].mNumberOfItems, -1);
    EXPECT_EQ(config.mIndexInfos[0].mNumberOfExtractable, -1);
    EXPECT_FALSE(config.mLogQuery);
    EXPECT_EQ(config.mCrawlerMinTimeout, 1);  // kept where missing
}

TEST(ConfigTextTest, TextsWithControlCharactersAndOddBytesReadBack)
{
    IndexConfig config;
    // XML 1.0 allows neither U+0001 nor U+001F, not even as a character reference, so the usual
    // escaping that serves for <, & and the quotes is not enough for them. The last two bytes are
    // one letter in UTF-8.
    config.mSettings.mLocations = {Location(std::string("/home/u/a\x01\x1F<&>\"'") + "\xC3\xA9")};
    config.mSettings.mLocations[0].mWBDefID = "org.example.x\x02";
    config.mIndexInfos = {{U("sig\x07nature"), 1, 2}};
    ResumeItem item = Item("/q\x0B", 1);
    // The control character is in the resume path as well as in the location's own path, so both
    // fields have to bring it back.
    item.mResumePath = U("/q\x0B/file\x7F");
    const std::string text = ConfigText(config, {item}, false, 0);
    IndexConfig read;
    std::vector<ResumeItem> resumed;
    ASSERT_TRUE(ReadConfigText(text, read, resumed));
    EXPECT_EQ(read, config);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], item);
}

// Nothing may be stored before the whole text has parsed: "<Config><IndexSettings>" begins well
// and fails only at its end. The last text starts with the byte order mark of UTF-16 but goes on
// in single bytes.
TEST(ConfigTextTest, TextThatIsNotXMLChangesNothing)
{
    const char* texts[] = {"", "not xml at all", "<Config><IndexState></Config>", "<Config><IndexSettings>",
                           "\xFF\xFE<Config/>"};
    for (const char* text : texts) {
        IndexConfig config = SampleConfig();
        std::vector<ResumeItem> resumed = SampleQueue();
        EXPECT_FALSE(ReadConfigText(text, config, resumed)) << text;
        EXPECT_EQ(config, SampleConfig()) << text;
        EXPECT_EQ(resumed, SampleQueue()) << text;
    }
}

TEST_F(ConfigFileTest, WriteThenReadTheFolder)
{
    const IndexConfigFile file = File();
    // Filled before the read, so that it shows if a read that finds no file changes the caller's
    // values.
    IndexConfig missing = SampleConfig();
    std::vector<ResumeItem> resumed;
    // A reader never makes the index folder (one deleted since its caller
    // looked stays deleted).
    EXPECT_EQ(file.Read(missing, resumed), IndexConfigFile::ReadResult::kMissing);
    EXPECT_FALSE(PathExists(IndexPath()));
    EXPECT_EQ(missing, SampleConfig());
    // The index folder is now there but has no Config. That is still kMissing, and the read must
    // not leave a file of its own behind.
    std::filesystem::create_directories(IndexPath());
    EXPECT_EQ(file.Read(missing, resumed), IndexConfigFile::ReadResult::kMissing);
    EXPECT_TRUE(std::filesystem::is_empty(IndexPath()));

    // A leftover temporary file from a write that died is replaced.
    WriteBytes(IndexPath() + "/Config.temp", "half a file");
    file.Write(SampleConfig(), SampleQueue(), true);
    EXPECT_FALSE(PathExists(IndexPath() + "/Config.temp"));
    const std::string text = ReadBytes(ConfigPath());
    // Write takes the process id from the running process, while ConfigText is given it by its
    // caller.
    EXPECT_NE(text.find("<IndexerPID>" + std::to_string(getpid()) + "</IndexerPID>"), std::string::npos);

    IndexConfig read;
    EXPECT_EQ(file.Read(read, resumed), IndexConfigFile::ReadResult::kRead);
    EXPECT_EQ(read, SampleConfig());
    EXPECT_EQ(resumed, SampleQueue());

    // The whole file is replaced on each write, so without the flag the id of the earlier write is
    // gone.
    file.Write(read, {}, false);
    EXPECT_EQ(ReadBytes(ConfigPath()).find("IndexerPID"), std::string::npos);
    EXPECT_EQ(std::filesystem::directory_iterator(IndexPath())->path().filename(), "Config");
}

TEST_F(ConfigFileTest, ADamagedConfigIsKeptAsideBeforeANewOneIsWritten)
{
    std::filesystem::create_directories(IndexPath());
    const std::string damaged = "<Config><IndexSettings><IndexedLocations><Location><Path>/precious";
    WriteBytes(ConfigPath(), damaged);

    const IndexConfigFile file = File();
    IndexConfig config = SampleConfig();
    std::vector<ResumeItem> resumed;
    // A text that breaks off is moved to Config.damaged byte for byte, and the caller's values
    // stay as they were. The move has to come before the next Write, which would otherwise replace
    // the only copy of what can still be rescued.
    EXPECT_EQ(file.Read(config, resumed), IndexConfigFile::ReadResult::kDamaged);
    EXPECT_EQ(config, SampleConfig());
    EXPECT_TRUE(resumed.empty());
    EXPECT_EQ(ReadBytes(ConfigPath() + ".damaged"), damaged);
    EXPECT_FALSE(PathExists(ConfigPath()));

    file.Write(config, {}, true);
    // A second damaged file does not replace the first one kept aside.
    WriteBytes(ConfigPath(), "garbage");
    EXPECT_EQ(file.Read(config, resumed), IndexConfigFile::ReadResult::kDamaged);
    EXPECT_EQ(ReadBytes(ConfigPath() + ".damaged"), damaged);
    // Config.damaged is taken by the first file, so the second one needs another name. The test
    // leaves that name open and looks for the content; a count of 1 also shows that the bytes are
    // not in two places.
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(IndexPath()))
        if (ReadBytes(entry.path()) == "garbage")
            ++kept;
    EXPECT_EQ(kept, 1);
}

TEST_F(ConfigFileTest, AFailedWriteLeavesThePreviousFile)
{
    const IndexConfigFile file = File();
    // The index folder does not exist yet; Write makes it.
    file.Write(SampleConfig(), {}, true);
    const std::string before = ReadBytes(ConfigPath());

    // Files may not grow past a few bytes: the write fails half-way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, and Write can throw.
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The config's text is longer than 64 bytes, so the write has to break off. Only the soft
    // limit is lowered: a process may raise it again up to the hard limit, but could not get a
    // lowered hard limit back without special rights.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    IndexConfig changed = SampleConfig();
    // Makes the new text differ from the old one, so that a replaced file would show.
    changed.mLogQuery = false;
    EXPECT_ANY_THROW(file.Write(changed, SampleQueue(), true));
    // Limit and signal handler hold for the whole process, so they are put back before the checks
    // and the tests that follow. The check above is an EXPECT and not an ASSERT, so these lines
    // run even when it fails.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(ReadBytes(ConfigPath()), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(IndexPath()))
        names.push_back(entry.path().filename());
    // The half-written temporary file must be gone as well.
    EXPECT_EQ(names, std::vector<std::string>{"Config"});
}

// Write makes the index folder itself but not the folders above it. Looking at the topmost one,
// "no", shows that neither call made any part of the path.
TEST_F(ConfigFileTest, AMissingParentFolderIsNoConfigAndCannotBeWritten)
{
    const IndexConfigFile file(CFileSpec(mScratch / "no/such/parent/index", false));
    IndexConfig config;
    std::vector<ResumeItem> resumed;
    EXPECT_EQ(file.Read(config, resumed), IndexConfigFile::ReadResult::kMissing);
    EXPECT_ANY_THROW(file.Write(config, {}, true));
    EXPECT_FALSE(PathExists(mScratch / "no"));
}

// A Config write whose lock could not be taken goes on, and says why: here
// no file could be opened as its caller took the lock, and one could by
// the write.
TEST_F(ConfigFileTest, AWriteWithoutItsLockSaysWhy)
{
    std::filesystem::create_directories(IndexPath());
    const IndexConfigFile file = File();
    // Starts with a text, so that an empty string later shows that Write cleared it and did not
    // just leave it alone.
    std::string unlocked = "not set";

    // Locked: nothing to say.
    file.Write(SampleConfig(), {}, false, nullptr, &unlocked);
    EXPECT_EQ(unlocked, "");
    {
        const IndexConfigLock held(CFileSpec(IndexPath(), false));
        EXPECT_TRUE(held.Held());
        file.Write(SampleConfig(), {}, false, &held, &unlocked);
        EXPECT_EQ(unlocked, "");
    }

    // Every descriptor in use as the lock is taken; the write comes once one is free.
    {
        // open gives the lowest free descriptor number, so next is the first one free and the
        // numbers below it are in use.
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(next);
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit none = saved;
        // The limit is one above the highest number allowed. If 0 to 4 are in use, next is 5, and
        // with a limit of 5 the next open finds no number left and fails with "Too many open
        // files".
        none.rlim_cur = rlim_t(next);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        const IndexConfigLock held(CFileSpec(IndexPath(), false));
        // Raised again before anything else is opened, since the write and the read below need
        // descriptors. The lock does not try again: it stays not held although a descriptor is
        // free now.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(held.Held());
        IndexConfig changed = SampleConfig();
        // The config on disk still has the query log on, so reading back false proves that the
        // write went through without the lock.
        changed.mLogQuery = false;
        file.Write(changed, {}, false, &held, &unlocked);
        EXPECT_EQ(unlocked, "the index folder \"" + IndexPath() +
                                "\" could not be opened to lock its Config (Too many open files)");
        // The reason has to come from the lock object, which kept it from the moment it failed; by
        // the time of the write the folder could be opened again.
        EXPECT_EQ(unlocked, held.Failure());
        IndexConfig read;
        std::vector<ResumeItem> resumed;
        ASSERT_EQ(file.Read(read, resumed), IndexConfigFile::ReadResult::kRead);
        EXPECT_FALSE(read.mLogQuery);
    }
}
