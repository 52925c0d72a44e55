// The crawl pipeline: the crawl queue's rules in-process, then a real culler
// driven over the index-server protocol with the real crawler (indexing,
// updates, path updates, pruning, restarts after SIGKILL) and with the fake
// crawler (a crawler that dies on a file). The index is checked by opening it
// read-only once culler has stopped.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/wimbrel.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/tests/support/flood_test_support.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/crawlqueue.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"
#include "support/protocolclient.h"

namespace {

using namespace WimbrelProtocol;

const std::string kGleanerProgram = WIMBREL_BINARY_DIR "/bin/gleaner";
constexpr char kLoginKey[] = "pipeline-key";
// Generous wait for an indexing round on a loaded machine.
constexpr double kIndexingLimitSeconds = 120;

ustring U16(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// A word of letters only (a number would be a word of its own).
std::string LettersWord(const std::string& prefix, int n)
{
    std::string word = prefix;
    for (int i = 0; i < 4; ++i, n /= 26)
        word += static_cast<char>('a' + n % 26);
    return word;
}

IndexedLocation Location(const std::string& path, bool enabled)
{
    IndexedLocation location;
    location.mEnabled = enabled;
    location.mPath = U16(path);
    location.mName = U16(path);
    location.mFileTypes = kAllFileTypes;
    return location;
}

// ---- The queue's rules ----

CrawlerQueueElem Session(const std::string& path, int phase)
{
    CrawlerQueueElem entry;
    entry.location = Location(path, true);
    entry.phase = phase;
    return entry;
}

TEST(CrawlQueueTest, DuplicatesAreLookedForBehindTheRunningSession)
{
    CrawlQueue queue;
    queue.Append(Session("/a", PhaseUpdate));  // running
    struct Case {
        std::string path;
        int phase;
        size_t from;
        bool duplicate;
    };
    queue.Append(Session("/b", PhaseUpdate));
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateBegin);
    queue.Append(Session("/c", PhaseNames));
    const Case cases[] = {
        {"/a", PhaseUpdate, 1, false},  // the running one is walked again
        {"/b", PhaseUpdate, 1, true},
        {"/b", PhaseNames, 1, false},    // another phase
        {"/b", PhaseUpdate, 3, false},   // only this update's entries count
        {"/c", PhaseNames, 3, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queue.HasDuplicate(Location(c.path, true), c.phase, c.from), c.duplicate) << c.path;
    EXPECT_EQ(queue.LastBeginMarker(), 2u);
    EXPECT_FALSE(queue.WholeUpdatePending());
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd, U16("/x"));
    EXPECT_FALSE(queue.WholeUpdatePending());  // a path update
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd);
    EXPECT_TRUE(queue.WholeUpdatePending());
}

TEST(CrawlQueueTest, RemovalKeepsTheFrontAndSavesSessionsOnly)
{
    CrawlQueue queue;
    queue.Append(Session("/a", PhaseUpdate));
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateBegin);
    queue.Append(Session("/a", PhaseUpdate));
    queue.Append(Session("/b", PhaseContents));
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd);
    queue.RemoveLocationButFront(Location("/a", true));
    ASSERT_EQ(queue.Size(), 4u);
    EXPECT_EQ(queue.At(2).location.mPath, U16("/b"));

    const std::vector<ResumeItem> saved = queue.SavedSessions(U16("/a/file"), 42);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].mResumePath, U16("/a/file"));
    EXPECT_EQ(saved[0].mResumeProgress, 42);
    EXPECT_EQ(saved[1].mPhase, PhaseContents);
    EXPECT_TRUE(saved[1].mResumePath.empty());

    ustring updatePath;
    EXPECT_FALSE(queue.TakeOrphanEndMarker(updatePath));
    queue.RemoveAllButFront();
    EXPECT_EQ(queue.Size(), 1u);
    queue.PopFront();
    queue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd, U16("/p"));
    EXPECT_TRUE(queue.TakeOrphanEndMarker(updatePath));
    EXPECT_EQ(updatePath, U16("/p"));
    EXPECT_TRUE(queue.Empty());
}

TEST(CrawlQueueTest, ExtractionAllowanceAndRecordDates)
{
    constexpr uint64_t MiB = 1024 * 1024;
    const std::pair<uint64_t, unsigned> allowances[] = {
        {0, 180}, {1 * MiB, 180}, {3 * MiB + 1, 180}, {10 * MiB, 600}, {30 * MiB, 1800}, {100 * MiB, 1800},
        {~0ull, 1800},
    };
    for (const auto& [size, seconds] : allowances)
        EXPECT_EQ(ExtractionAllowance(size, 180, 1800, 60), seconds) << size;

    const struct {
        int64_t date;
        int stored;
        bool clamped;
    } dates[] = {
        {0, 0, false},
        {2147483647LL, 2147483647, false},
        {4102444800LL, 2147483647, true},  // 2100-01-01
        {-2208988800LL, -2147483647 - 1, true},  // 1900-01-01
    };
    for (const auto& d : dates) {
        bool clamped = false;
        EXPECT_EQ(RecordDate(d.date, &clamped), d.stored) << d.date;
        EXPECT_EQ(clamped, d.clamped) << d.date;
    }
}

// ---- A real culler ----

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Moves the file's modification time by delta seconds.
void Touch(const std::string& path, const std::string& text, int delta)
{
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    WriteFile(path, text);
    utimbuf times{info.st_atime + delta, info.st_mtime + delta};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

struct Status {
    int status = -1;
    int documents = -1;
    int itemsDone = -1;
    int sizeKB = -1;
    bool blacklistUpdated = false;
    bool rebuilding = false;
};

// The index of a stopped culler, opened read-only; or writable, as the next
// culler opens it (a killed one's changes since its last flush undone).
class IndexReader {
public:
    explicit IndexReader(const std::string& folder, bool writable = false)
    {
        mEngine = Wimbrel::New();
        unsigned major = kCurrentDocDataMajor, minor = kCurrentDocDataMinor;
        mEngine->Open(MakeClassCode("Wbrl"), MakeClassCode("Indx"), major, minor, folder.c_str(), "Index", writable,
                      8, -1, &mFormat, &mFormat, false);
        mFormat.SetVersion(major, minor);
    }
    ~IndexReader()
    {
        mEngine->Close();
        delete mEngine;
    }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // Paths of the documents a query finds (those not yet merged too, when asked).
    std::multiset<std::string> Find(const std::string& query, bool uncommitted = false)
    {
        std::vector<Wimbrel::SearchWord> words;
        bool error = false;
        const ustring text = U16(query);
        Wimbrel::ParseSearchString(text.c_str(), words, error);
        std::vector<Wimbrel::RankedDoc> results;
        if (!error)
            mEngine->Search(words, nullptr, true, uncommitted, nullptr, results);
        std::multiset<std::string> paths;
        for (const auto& hit : results)
            paths.insert(Path(hit.docID));
        return paths;
    }
    std::string Path(int docID)
    {
        const int size = mEngine->GetDocDataSize(docID);
        std::vector<char> record(static_cast<size_t>(size));
        mEngine->GetDocData(docID, record.data(), size);
        DocDataFields fields;
        mFormat.ExtractDocData(record.data(), size, fields);
        return fields.mPath;
    }
    int Documents()
    {
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        mEngine->Statistics(docs, deleted, words, size, compaction);
        return docs - deleted;
    }
    int Deleted()
    {
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        mEngine->Statistics(docs, deleted, words, size, compaction);
        return deleted;
    }

private:
    DocDataFormat mFormat;
    Wimbrel* mEngine = nullptr;
};

// A word of letters only for n (the engine splits words at digits).
std::string LetterWord(int n)
{
    std::string word = "uniq";
    for (int i = 0; i < 3; ++i, n /= 26)
        word += static_cast<char>('a' + n % 26);
    return word;
}

class PipelineTest : public ::testing::Test {
public:
    // What the culler logged, for a failure seen only under load.
    void PrintLogs() const
    {
        std::cerr << "---- culler log ----\n"
                  << mCuller.Log() << "---- culler temp log ----\n"
                  << mCuller.TempLog() << "----\n";
        mCuller.PrintThreadStacks();
    }

protected:
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
    }
    // The index folder on a small tmpfs of its own, in a private mount
    // namespace; unmounted (after the logs on it are shown on a failure) when
    // it goes.
    struct SmallIndexDisk {
        const PipelineTest& test;
        std::string path;
        bool mounted = false;
        ~SmallIndexDisk()
        {
            if (!mounted)
                return;
            if (HasFailure() || std::uncaught_exceptions() > 0)
                test.PrintLogs();
            umount2(path.c_str(), MNT_DETACH);
        }
    };
    bool MountSmallIndexDisk(SmallIndexDisk& disk, const std::string& size = "6m")
    {
        mkdir(disk.path.c_str(), 0700);
        disk.mounted = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("tmpfs", disk.path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        return disk.mounted;
    }
    // Fills the index's disk with the file `filler`, leaving `keptBlocks` of 4 KiB.
    static void FillDisk(const std::string& filler, long keptBlocks)
    {
        FILE* out = fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0) {
        }
        fclose(out);
        const long size = static_cast<long>(std::ifstream(filler, std::ios::ate).tellg());
        ASSERT_EQ(truncate(filler.c_str(), std::max<long>(0, size - keptBlocks * 4096)), 0);
    }
    // Fills the disk of an index of sizeKB with `filler`, leaving room for
    // the free-space rule (three times the index) at a session's start, not
    // for what the session brings.
    static void FillBeyondTheRule(const std::string& filler, long sizeKB)
    {
        FillDisk(filler, 3 * (sizeKB + 64) / 4 + 16);
    }
    // The file i of the folder of the full-disk tests.
    static std::string LimeFile(const std::string& folder, int i)
    {
        return folder + "/f" + std::to_string(i) + ".txt";
    }
    // Its text: "lime kI", and `ownWords` words found in no other file.
    static std::string LimeText(int i, int ownWords = 0)
    {
        std::string text = "lime k" + std::to_string(i);
        for (int w = 0; w < ownWords; ++w)
            text += " u" + std::to_string(i) + "x" + std::to_string(w);
        return text + "\n";
    }
    // Once the culler is killed, the index opened as the next culler opens
    // it finds each of the files 0..count-1 of `folder` by its own word (and
    // the file `large`, of 4,000 words, by its last), with the occurrences
    // not merged yet when `uncommitted`; and the culler's log never said the
    // index damaged or rebuilt.
    void ExpectEveryLimeFileKept(const std::string& folder, int count, int large, bool uncommitted)
    {
        IndexReader reader(mCuller.IndexPath(), true);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(reader.Find("k" + std::to_string(i), uncommitted),
                      std::multiset<std::string>{LimeFile(folder, i)})
                << i;
        EXPECT_EQ(reader.Find("u" + std::to_string(large) + "x3999", uncommitted),
                  std::multiset<std::string>{LimeFile(folder, large)});
        const std::string log = mCuller.Log();
        EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
        EXPECT_EQ(log.find("rebuilt"), std::string::npos) << log;
    }
    // The folder A with the files 0..count-1 of a few words, the index's
    // only location.
    std::string LimeFolder(int count)
    {
        const std::string a = Folder("A");
        for (int i = 0; i < count; ++i)
            WriteFile(LimeFile(a, i), LimeText(i));
        WriteSettings({Location(a, true)});
        return a;
    }
    std::string Folder(const std::string& name)
    {
        const std::string path = mCuller.Root() / name;
        mkdir(path.c_str(), 0700);
        return path;
    }
    // Folder A: top.txt, and sub/s1.txt and sub/s2.txt, each with "quince".
    std::string QuinceFolder()
    {
        const std::string a = Folder("A");
        mkdir((a + "/sub").c_str(), 0700);
        WriteFile(a + "/top.txt", "quince top\n");
        WriteFile(a + "/sub/s1.txt", "quince one\n");
        WriteFile(a + "/sub/s2.txt", "quince two\n");
        return a;
    }
    void WriteSettings(const std::vector<IndexedLocation>& locations)
    {
        IndexConfig config;
        config.mSettings.mLocations = locations;
        IndexConfigFile(CFileSpec(mCuller.IndexPath(), false)).Write(config, {}, false);
    }
    void Start(const std::string& crawler)
    {
        IndexerParams params = mCuller.DefaultParams();
        params.crawlerPath = crawler;
        params.localLoginKey = kLoginKey;
        const auto bytes = mCuller.Launch(params);
        ASSERT_TRUE(bytes.has_value());
        IndexerResult result;
        ASSERT_TRUE(ParseIndexerResult(*bytes, result));
        ASSERT_TRUE(result.levels.empty());
        mQueryPort = result.queryPort;
        mClient = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(mClient->Open(result.queryPort));
        mxml_node_t* login = Element(WimbrelProtocol::login, 1);
        XMLHelper::AddString(login, localLoginKey, std::string(kLoginKey));
        XMLHelper::AddBool(login, admin, true);
        ReplyTree answer(mClient->Query(login));
        bool isAdmin = false;
        XMLHelper::GetBool(answer.node, admin, isAdmin);
        ASSERT_TRUE(isAdmin);
    }
    void Stop()
    {
        mClient.reset();
        mCuller.Terminate();
        ASSERT_TRUE(mCuller.WaitForExit());
    }
    bool Admin(mxml_node_t* command, Status* status = nullptr)
    {
        ReplyTree answer(mClient->Admin(command));
        bool success = false;
        XMLHelper::GetBool(answer.node, resultSuccess, success);
        if (status) {
            *status = Status();
            XMLHelper::GetInt(answer.node, resultStatus, status->status);
            XMLHelper::GetInt(answer.node, resultDocumentCount, status->documents);
            XMLHelper::GetInt(answer.node, resultItemsDone, status->itemsDone);
            XMLHelper::GetInt(answer.node, resultIndexSizeKB, status->sizeKB);
            XMLHelper::GetBool(answer.node, resultBlacklistUpdated, status->blacklistUpdated);
            XMLHelper::GetBool(answer.node, resultRebuilding, status->rebuilding);
        }
        return success;
    }
    // Paths of the documents a search finds, through culler itself.
    std::multiset<std::string> Search(const std::string& text)
    {
        mxml_node_t* search = Element(WimbrelProtocol::search, 8);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
        XMLHelper::AddInt(search, maxResults, 1000);
        XMLHelper::AddBool(search, wantDocData, true);
        ReplyTree answer(mClient->Query(search));
        std::multiset<std::string> paths;
        for (mxml_node_t* doc = XMLHelper::GetElement(answer.node, document); doc;
             doc = XMLHelper::GetNextTwinElement(doc)) {
            std::string found;
            XMLHelper::GetString(doc, path, found, true);
            paths.insert(found);
        }
        return paths;
    }
    // The path and rank of every document a search finds.
    std::map<std::string, std::string> Ranks(const std::string& text)
    {
        mxml_node_t* search = Element(WimbrelProtocol::search, 9);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
        XMLHelper::AddInt(search, maxResults, 1000);
        XMLHelper::AddBool(search, wantDocData, true);
        ReplyTree answer(mClient->Query(search));
        std::map<std::string, std::string> ranks;
        for (mxml_node_t* doc = XMLHelper::GetElement(answer.node, document); doc;
             doc = XMLHelper::GetNextTwinElement(doc)) {
            std::string found, value;
            XMLHelper::GetString(doc, path, found, true);
            XMLHelper::GetString(doc, rank, value);
            ranks[found] = value;
        }
        return ranks;
    }
    // The first document a search finds, by ID (-1 when none).
    int FirstID(const std::string& text)
    {
        mxml_node_t* search = Element(WimbrelProtocol::search, 12);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
        ReplyTree answer(mClient->Query(search));
        int id = -1;
        if (mxml_node_t* doc = XMLHelper::GetElement(answer.node, document))
            XMLHelper::GetInt(doc, WimbrelProtocol::id, id);
        return id;
    }
    Status GetStatus()
    {
        Status status;
        EXPECT_TRUE(Admin(Element(getIndexStatus, 2), &status));
        if (status.blacklistUpdated)
            ++mBlacklistReports;
        return status;
    }
    int SessionsDone() const
    {
        const std::string log = mCuller.Log();
        int count = 0;
        for (size_t at = log.find("Indexing done in"); at != std::string::npos;
             at = log.find("Indexing done in", at + 1))
            ++count;
        return count;
    }
    // The counts of the "Removing %d orphan documents" lines, in order.
    std::vector<int> OrphanCounts() const
    {
        static const std::string kLine = "Removing ";
        const std::string log = mCuller.Log();
        std::vector<int> counts;
        for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at, end - at);
            if (line.find(" orphan documents") != std::string::npos)
                counts.push_back(std::atoi(line.c_str() + kLine.size()));
        }
        return counts;
    }
    // Waits until sessions crawler sessions have ended in all and the index is
    // idle; the lowest document count seen meanwhile.
    int WaitForSessions(int sessions)
    {
        int lowest = 1 << 30;
        const bool idle = WaitFor(
            [&] {
                const Status status = GetStatus();
                if (status.documents >= 0)
                    lowest = std::min(lowest, status.documents);
                mStatuses.push_back(status.status);
                return SessionsDone() >= sessions && status.status == kIndexStateIdle;
            },
            kIndexingLimitSeconds);
        EXPECT_TRUE(idle) << "sessions done: " << SessionsDone() << " of " << sessions;
        return lowest;
    }
    // Writes count files in folder ("first" and a word of their own), makes
    // it the index's one location, starts the culler and waits for its first
    // run to end.
    void IndexFirstFiles(const std::string& folder, int count)
    {
        for (int i = 0; i < count; ++i)
            WriteFile(folder + "/f" + std::to_string(i) + ".txt", "first " + LetterWord(i) + "\n");
        WriteSettings({Location(folder, true)});
        Start(kGleanerProgram);
        WaitForSessions(2);
    }
    // The culler ends by itself, saying in its log (in the folder moved away)
    // that its folder was replaced.
    void ExpectQuitForReplacedFolder(const std::string& moved)
    {
        EXPECT_TRUE(mCuller.WaitForExit(kIndexingLimitSeconds)) << ReadText(moved + "/WimbrelIndexer.log");
        const std::string log = ReadText(moved + "/WimbrelIndexer.log");
        EXPECT_NE(log.find("the index folder was replaced by another one: quitting"), std::string::npos) << log;
    }

    CullerProcess mCuller;
    std::unique_ptr<ProtocolClient> mClient;
    unsigned short mQueryPort = 0;
    std::vector<int> mStatuses;
    int mBlacklistReports = 0;
};

TEST_F(PipelineTest, LocationsAreIndexedUpdatedAndPruned)
{
    const std::string a = Folder("A"), b = Folder("B"), c = Folder("C");
    Folder("A/sub");
    WriteFile(a + "/a1.txt", "alpha apricot\n");
    WriteFile(a + "/a2.txt", "alpha banana\n");
    WriteFile(a + "/sub/s1.txt", "submarine one\n");
    WriteFile(a + "/sub/s2.txt", "submarine two\n");
    WriteFile(b + "/b1.txt", "bravo never\n");
    WriteFile(c + "/c1.txt", "charlie cherry\n");
    WriteSettings({Location(a, true), Location(b, false), Location(c, true)});
    Start(kGleanerProgram);

    // New index: names, then contents, for A and for C.
    WaitForSessions(4);
    std::vector<int> phases;
    for (int status : mStatuses)
        if (phases.empty() || phases.back() != status)
            phases.push_back(status);
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end() - 1)) << "200, 201 then 100";
    EXPECT_EQ(phases.back(), kIndexStateIdle);
    // The crawler reports folders too: A, A/sub and C beside the five files.
    constexpr int kFolders = 3;
    EXPECT_EQ(GetStatus().documents, 5 + kFolders);

    // A touched file is extracted again; the count stays.
    Touch(a + "/a1.txt", "alpha avocado\n", 10);
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    EXPECT_EQ(WaitForSessions(6), 5 + kFolders);
    EXPECT_EQ(GetStatus().documents, 5 + kFolders);
    // The file whose new contents replaced its entry is no orphan.
    EXPECT_EQ(OrphanCounts(), std::vector<int>{0});

    // A deleted file is gone after the next update.
    ASSERT_EQ(unlink((a + "/a2.txt").c_str()), 0);
    ASSERT_TRUE(Admin(Element(updateIndex, 4)));
    WaitForSessions(8);
    EXPECT_EQ(GetStatus().documents, 4 + kFolders);
    EXPECT_EQ(OrphanCounts().back(), 1);

    // A path update prunes only inside its path.
    ASSERT_EQ(unlink((a + "/sub/s2.txt").c_str()), 0);
    ASSERT_EQ(unlink((c + "/c1.txt").c_str()), 0);
    mxml_node_t* updatePathCommand = Element(updatePath, 5);
    XMLHelper::AddString(updatePathCommand, path, a + "/sub");
    ASSERT_TRUE(Admin(updatePathCommand));
    WaitForSessions(9);
    EXPECT_EQ(GetStatus().documents, 3 + kFolders);  // a1, s1 and c1

    // Two updates in a row never lower the count.
    WriteFile(c + "/c1.txt", "charlie cherry\n");
    ASSERT_TRUE(Admin(Element(updateIndex, 6)));
    ASSERT_TRUE(Admin(Element(updateIndex, 7)));
    const int lowest = WaitForSessions(12);
    EXPECT_GE(lowest, 3 + kFolders);
    EXPECT_EQ(GetStatus().documents, 3 + kFolders);

    // A client's content request is extracted by the crawler.
    const int id = FirstID("avocado");
    ASSERT_GE(id, 0);
    mxml_node_t* contentRequest = Element(getDocContent, 13);
    XMLHelper::AddInt(contentRequest, WimbrelProtocol::id, id);
    ReplyTree content(mClient->Query(contentRequest));
    std::string text;
    XMLHelper::GetString(content.node, WimbrelProtocol::content, text);
    EXPECT_NE(text.find("alpha avocado"), std::string::npos) << text;
    Stop();

    IndexReader index(mCuller.IndexPath());
    EXPECT_EQ(index.Documents(), 3 + kFolders);
    EXPECT_EQ(index.Find("avocado"), std::multiset<std::string>{a + "/a1.txt"});
    EXPECT_TRUE(index.Find("apricot").empty());
    EXPECT_TRUE(index.Find("banana").empty());
    EXPECT_EQ(index.Find("submarine"), std::multiset<std::string>{a + "/sub/s1.txt"});
    EXPECT_EQ(index.Find("charlie"), std::multiset<std::string>{c + "/c1.txt"});
    EXPECT_TRUE(index.Find("bravo").empty());
}

// A text larger than the crawler sends in one piece: the index holds it as
// when it came whole (the fake crawler sends it so), with the same hits and
// ranks, phrases across the pieces' ends included, and a client gets the
// whole text back.
TEST_F(PipelineTest, ALargeTextIsIndexedAsWhenItCameWhole)
{
#if defined(WIMBREL_TEST_ASAN) || defined(WIMBREL_TEST_TSAN)
    // Megabytes of text through two instrumented processes take minutes.
    GTEST_SKIP() << "too slow under a sanitizer";
#endif
    const size_t piece = 1 << 20;  // UTF-16 units of a piece sent by the crawler
    std::string big;
    size_t units = 0;
    auto add = [&](const std::string& text) {
        big += text;
        units += U16(text).size();
    };
    uint32_t state = 7;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "caf\u00e9", "\u6f22\u5b57", "epsilon", "zeta"};
    auto fill = [&](size_t end) {
        while (units + 12 < end) {
            state = state * 1103515245u + 12345u;
            add(words[(state >> 16) % 8]);
            add((state >> 8) % 13 ? " " : ".\n");
        }
        while (units < end)
            add(" ");
    };
    // A phrase across the first piece's end; a surrogate pair across the
    // second's (the piece ends before it); the rest in the FileContent.
    add("opening words ");
    fill(piece - 6);
    add("crossing over ridge line ");
    fill(2 * piece - 1);
    add("\U0001D400\U0001D401 surrogates ");
    fill(2 * piece + 100);
    add(" closing words\n");
    const std::string a = Folder("A"), b = Folder("B");
    for (const std::string& folder : {a, b}) {
        WriteFile(folder + "/big.txt", big);
        WriteFile(folder + "/small.txt", "alpha gamma gamma delta crossing over\n");
        WriteFile(folder + "/other.txt", "beta zeta zeta zeta alpha\n");
    }
    const std::vector<std::string> queries = {
        "alpha", "gamma", "zeta", "caf\u00e9", "\u6f22", "opening", "closing", "\"crossing over ridge line\"",
        "\"\U0001D400\U0001D401 surrogates\"", "alpha gamma -zeta", "\"alpha beta\"", "epsilon | crossing"};
    // The file name and rank of the documents found in folder.
    auto ranks = [&](const std::string& query, const std::string& folder) {
        std::map<std::string, std::string> found;
        for (const auto& [path, value] : Ranks(query))
            if (path.rfind(folder + "/", 0) == 0)
                found[path.substr(folder.size() + 1)] = value;
        return found;
    };

    // Whole, through the fake crawler: A only.
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    std::vector<std::map<std::string, std::string>> whole;
    for (const std::string& query : queries)
        whole.push_back(ranks(query, a));
    Stop();
    for (size_t i : {0, 5, 6, 7, 8})
        EXPECT_EQ(whole[i].count("big.txt"), 1u) << queries[i];

    // In pieces, through the crawler: the copy in B (ranks are relative to
    // the best hit, the same whether A's documents are still there or not).
    WriteSettings({Location(b, true)});
    Start(kGleanerProgram);
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return Search("closing").count(b + "/big.txt") == 1; }, kIndexingLimitSeconds));
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds));
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(ranks(queries[i], b), whole[i]) << queries[i];

    const int id = FirstID("\"closing words\" -small");
    ASSERT_GE(id, 0);
    mxml_node_t* contentRequest = Element(getDocContent, 13);
    XMLHelper::AddInt(contentRequest, WimbrelProtocol::id, id);
    ReplyTree content(mClient->Query(contentRequest));
    std::string text;
    XMLHelper::GetString(content.node, WimbrelProtocol::content, text);
    EXPECT_TRUE(text == big) << text.size() << " bytes back of " << big.size();
    Stop();
}

// A location whose folder is missing (an unplugged disk) keeps its documents,
// and so does every other location, update after update.
TEST_F(PipelineTest, AMissingLocationLosesNoDocumentOverUpdates)
{
    const std::string a = Folder("A"), b = Folder("B");
    for (int i = 0; i < 3; ++i) {
        WriteFile(a + "/a" + std::to_string(i) + ".txt", "quince qa" + std::to_string(i) + "\n");
        WriteFile(b + "/b" + std::to_string(i) + ".txt", "quince qb" + std::to_string(i) + "\n");
    }
    WriteSettings({Location(a, true), Location(b, true)});
    Start(kGleanerProgram);
    WaitForSessions(4);
    constexpr int kDocuments = 6 + 2;  // the two folders are documents too
    ASSERT_EQ(GetStatus().documents, kDocuments);

    const std::string unplugged = mCuller.Root() / "B-unplugged";
    ASSERT_EQ(rename(b.c_str(), unplugged.c_str()), 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Admin(Element(updateIndex, 30 + round)));
        EXPECT_EQ(WaitForSessions(4 + 2 * (round + 1)), kDocuments) << "update " << round;
        EXPECT_EQ(GetStatus().documents, kDocuments) << "update " << round;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Search("qa" + std::to_string(i)),
                  std::multiset<std::string>{a + "/a" + std::to_string(i) + ".txt"});
        EXPECT_EQ(Search("qb" + std::to_string(i)),
                  std::multiset<std::string>{b + "/b" + std::to_string(i) + ".txt"});
    }
    EXPECT_EQ(mCuller.Log().find("Removing 6 orphan"), std::string::npos);
    Stop();
}

// Locations and their excluded folders written by hand in the settings, with
// a "/" at their end, doubled, or with a "." folder: the walk leaves each
// excluded folder out and writes every path once, as for the location
// written plainly; while the locations are gone (renamed away) their
// documents stay, update after update; the settings stay as written.
TEST_F(PipelineTest, ALocationWrittenAnotherWayKeepsItsExclusionAndItsDocumentsWhileItIsGone)
{
    const std::string root = mCuller.Root().Path();
    const struct {
        const char* name;
        std::string location;
        std::string excluded;
    } cases[] = {
        {"D1", root + "/D1/", root + "/D1/private/"},
        {"D2", root + "/D2/", root + "/D2/private"},
        {"D3", root + "/D3", root + "/D3/private/"},
        {"D4", root + "/D4//", root + "/D4//private//"},
        {"D5", root + "/./D5/.", root + "/D5/./private"},
        {"D6", root + "//D6", root + "/D6/private/."},
    };
    std::vector<IndexedLocation> locations;
    std::vector<std::multiset<std::string>> found;
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = Folder(c.name);
        const std::string word = LettersWord("plover", n++);
        mkdir((folder + "/sub").c_str(), 0700);
        mkdir((folder + "/private").c_str(), 0700);
        WriteFile(folder + "/top.txt", word + " top\n");
        WriteFile(folder + "/sub/deep.txt", word + " deep\n");
        WriteFile(folder + "/private/out.txt", word + " left out\n");
        locations.push_back(Location(c.location, true));
        locations.back().mIgnoredFolders = {U16(c.excluded)};
        found.push_back({folder + "/top.txt", folder + "/sub/deep.txt"});
    }
    WriteSettings(locations);
    Start(kGleanerProgram);
    const int sessions = static_cast<int>(std::size(cases));
    WaitForSessions(2 * sessions);
    // Each location: its folder, sub, and their two files.
    const int documents = 4 * sessions;
    EXPECT_EQ(GetStatus().documents, documents);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Search(LettersWord("plover", static_cast<int>(i))), found[i])
            << cases[i].location << " excluding " << cases[i].excluded;

    for (const auto& c : cases) {
        const std::string folder = root + "/" + c.name;
        ASSERT_EQ(rename(folder.c_str(), (folder + "-gone").c_str()), 0);
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Admin(Element(updateIndex, 40 + round)));
        WaitForSessions(2 * sessions + sessions * (round + 1));
        EXPECT_EQ(GetStatus().documents, documents) << "update " << round << "\n" << mCuller.Log();
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(Search(LettersWord("plover", static_cast<int>(i))), found[i])
                << "update " << round << ": " << cases[i].location;
    }
    Stop();

    IndexConfig stored;
    std::vector<ResumeItem> resume;
    ASSERT_EQ(IndexConfigFile(CFileSpec(mCuller.IndexPath(), false)).Read(stored, resume),
              IndexConfigFile::ReadResult::kRead);
    ASSERT_EQ(stored.mSettings.mLocations.size(), locations.size());
    for (size_t i = 0; i < locations.size(); ++i) {
        EXPECT_EQ(stored.mSettings.mLocations[i].mPath, locations[i].mPath) << cases[i].location;
        EXPECT_EQ(stored.mSettings.mLocations[i].mIgnoredFolders, locations[i].mIgnoredFolders) << cases[i].location;
    }
}

// A location named through a link: the crawler walks the folder the link
// leads to. A folder in it that cannot be listed during an update, for a
// reason that may pass (here an I/O error), keeps its documents.
TEST_F(PipelineTest, AFolderNotListedForAPassingReasonUnderALinkedLocationKeepsItsDocuments)
{
    const std::string a = QuinceFolder();
    const std::string link = mCuller.Root() / "A-link";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    WriteSettings({Location(link, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    const std::multiset<std::string> found{a + "/sub/s1.txt", a + "/sub/s2.txt", a + "/top.txt"};
    ASSERT_EQ(Search("quince"), found);
    Stop();
    {
        ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/writefault.so");
        ScopedEnv fault("WIMBREL_TEST_FAIL_LISTING", ("5 " + a + "/sub").c_str());
        Start(kGleanerProgram);
    }
    const int sessionsBefore = SessionsDone();
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    WaitForSessions(sessionsBefore + 1);
    EXPECT_EQ(Search("quince"), found) << mCuller.Log();
    Stop();
}

// A path update whose path (a folder or a file) cannot even be looked at,
// for a reason that may pass (an I/O error, no memory left), keeps what
// the index holds there; the next path update, the fault gone, finds it
// where it is.
TEST_F(PipelineTest, APathUpdateWhosePathCannotBeLookedAtForAPassingReasonKeepsItsDocuments)
{
    const std::string a = QuinceFolder();
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    const std::multiset<std::string> found{a + "/sub/s1.txt", a + "/sub/s2.txt", a + "/top.txt"};
    ASSERT_EQ(Search("quince"), found);
    Stop();
    const struct {
        const char* why;
        const char* variable;
        int err;
        std::string path;
    } cases[] = {
        {"a folder's status on a failing disk", "WIMBREL_TEST_FAIL_STAT", EIO, a + "/sub"},
        {"a folder's first look out of memory", "WIMBREL_TEST_FAIL_LSTAT", ENOMEM, a + "/sub"},
        {"a file's status on a failing disk", "WIMBREL_TEST_FAIL_STAT", EIO, a + "/top.txt"},
        {"a file's first look on a failing disk", "WIMBREL_TEST_FAIL_LSTAT", EIO, a + "/top.txt"},
    };
    int tag = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/writefault.so");
            ScopedEnv fault(c.variable, (std::to_string(c.err) + " " + c.path).c_str());
            Start(kGleanerProgram);
        }
        auto updatePathOnce = [&] {
            const int sessionsBefore = SessionsDone();
            mxml_node_t* command = Element(updatePath, ++tag);
            XMLHelper::AddString(command, path, c.path);
            ASSERT_TRUE(Admin(command));
            WaitForSessions(sessionsBefore + 1);
        };
        updatePathOnce();
        EXPECT_EQ(Search("quince"), found) << mCuller.Log();
        Stop();
        Start(kGleanerProgram);
        updatePathOnce();
        EXPECT_EQ(Search("quince"), found) << mCuller.Log();
        Stop();
    }
}

// A client's preview of a changed file asked just before the update's own
// read of it, the crawler answering the preview as a file it cannot read
// for a reason that may pass (and the update's read so too, or not): what
// the index holds of the file is kept, never replaced by an empty text, and
// the next update reads it.
TEST_F(PipelineTest, APreviewNotReadJustBeforeTheUpdatesReadKeepsTheFilesText)
{
    const std::string a = Folder("A");
    const struct {
        const char* mode;
        std::string file;
        const char* before;
        const char* after;
    } cases[] = {
        {"previewfirst:", a + "/one.txt", "medlar", "sloe"},
        {"previewfirstonce:", a + "/two.txt", "rowan", "damson"},
    };
    for (const auto& c : cases)
        WriteFile(c.file, std::string("quince ") + c.before + "\n");
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    Stop();
    int tag = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Touch(c.file, std::string("quince ") + c.after + "\n", 10);
        std::filesystem::remove(mCuller.IndexPath() + "/fakecrawler.held");
        mCuller.SetCrawlerMode(("walk," + std::string(c.mode) + c.file).c_str());
        Start(kFakeCrawlerProgram);
        const int id = FirstID(c.before);
        ASSERT_GE(id, 0);
        int sessions = SessionsDone();
        ASSERT_TRUE(Admin(Element(updateIndex, ++tag)));
        ASSERT_TRUE(WaitFor([&] { return std::ifstream(mCuller.IndexPath() + "/fakecrawler.held").good(); },
                            kIndexingLimitSeconds));
        mxml_node_t* preview = Element(getDocContent, ++tag);
        XMLHelper::AddInt(preview, WimbrelProtocol::id, id);
        ReplyTree answer(mClient->Query(preview));
        WaitForSessions(sessions + 1);
        EXPECT_EQ(Search(c.before), std::multiset<std::string>{c.file}) << mCuller.Log();
        EXPECT_TRUE(Search(c.after).empty()) << mCuller.Log();
        Stop();

        mCuller.SetCrawlerMode("walk");
        Start(kFakeCrawlerProgram);
        sessions = SessionsDone();
        ASSERT_TRUE(Admin(Element(updateIndex, ++tag)));
        WaitForSessions(sessions + 1);
        EXPECT_EQ(Search(c.after), std::multiset<std::string>{c.file}) << mCuller.Log();
        EXPECT_TRUE(Search(c.before).empty()) << mCuller.Log();
        Stop();
    }
}

// A file the crawler dies on twice is ignored: only its contents are lost,
// and only until it changes.
TEST_F(PipelineTest, ACrawlerThatDiesTwiceOnAFileLosesOnlyThatFileUntilItChanges)
{
    const std::string a = Folder("A");
    for (int i = 0; i < 6; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "common word" + std::to_string(i) + "\n");
    const std::string deadly = a + "/f2.txt";
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,dieon:" + deadly).c_str());
    Start(kFakeCrawlerProgram);

    // Names pass, then the contents pass that the crashes cut short and its
    // resumptions.
    ASSERT_TRUE(WaitFor([&] { return mCuller.CrawlerPids().size() >= 3; }, kIndexingLimitSeconds));
    WaitForSessions(2);
    const std::string ignoredEntry = "<IgnoredFile>" + deadly + "</IgnoredFile>";
    EXPECT_NE(mCuller.Config().find(ignoredEntry), std::string::npos) << mCuller.Config();
    EXPECT_EQ(GetStatus().documents, 6);
    EXPECT_EQ(mBlacklistReports, 1);  // reported once
    EXPECT_EQ(mCuller.CrawlerPids().size(), 3u);
    const std::string log = mCuller.Log();
    EXPECT_LT(log.find("it is tried once more"), log.find("its contents are ignored until it changes")) << log;
    Stop();

    {
        IndexReader index(mCuller.IndexPath());
        EXPECT_EQ(index.Documents(), 6);
        for (int i = 0; i < 6; ++i) {
            const std::string file = a + "/f" + std::to_string(i) + ".txt";
            const auto found = index.Find("word" + std::to_string(i));
            if (file == deadly)
                EXPECT_TRUE(found.empty());
            else
                EXPECT_EQ(found, std::multiset<std::string>{file}) << file;
        }
        EXPECT_EQ(index.Find("f2").size(), 1u);  // its name stays indexed
    }

    // Changed (and no longer deadly), it is extracted again at the next update.
    Touch(deadly, "common word2 mended\n", 10);
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    // A search may find it (uncommitted) before the session's end writes
    // the Config.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Search("mended") == std::multiset<std::string>{deadly} &&
                   mCuller.Config().find(ignoredEntry) == std::string::npos;
        },
        kIndexingLimitSeconds))
        << mCuller.Config();
    EXPECT_EQ(GetStatus().documents, 6);
    Stop();
}

// A crawler killed once while it extracts a file (by a user, or the system
// short of memory): the file is tried again and indexed, never ignored.
TEST_F(PipelineTest, ACrawlerKilledOnceOnAFileStillIndexesIt)
{
    const std::string a = Folder("A");
    for (int i = 0; i < 4; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "plum p" + std::to_string(i) + "\n");
    const std::string killedOn = a + "/f1.txt";
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,dieonceon:" + killedOn).c_str());
    Start(kFakeCrawlerProgram);

    WaitForSessions(2);
    EXPECT_EQ(mCuller.CrawlerPids().size(), 2u);
    EXPECT_EQ(Search("p1"), std::multiset<std::string>{killedOn});
    EXPECT_EQ(mCuller.Config().find("<IgnoredFile>"), std::string::npos) << mCuller.Config();
    EXPECT_EQ(mBlacklistReports, 0);
    Stop();
}

// Damaged index files: the next start rebuilds the index from its indexed
// locations, says why, and serves the documents again.
TEST_F(PipelineTest, DamagedIndexFilesAreRebuiltAndServedAgain)
{
    const std::string a = Folder("A");
    for (int i = 0; i < 3; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "quince q" + std::to_string(i) + "\n");
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode("walk");
    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const Damage damages[] = {
        {"truncated document table", [](const std::string& index) { truncate((index + "/Index.docToc").c_str(), 10); }},
        {"overwritten start of the table of contents",
         [](const std::string& index) {
             std::fstream toc(index + "/Index.toc", std::ios::binary | std::ios::in | std::ios::out);
             toc.write("\0\0\0\0\0\0\0\0", 8);
         }},
        {"a changed letter in the middle of the word list",
         [](const std::string& index) {
             const std::string file = index + "/Index.words";
             std::string bytes = ReadText(file);
             bytes[40 + (bytes.size() - 40) / 2] ^= 0x01;
             std::fstream words(file, std::ios::binary | std::ios::in | std::ios::out);
             words.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         }},
    };
    int sessions = 2;
    Start(kFakeCrawlerProgram);
    WaitForSessions(sessions);
    Stop();
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply(mCuller.IndexPath());
        const size_t logged = mCuller.Log().size();
        Start(kFakeCrawlerProgram);
        const std::string log = mCuller.Log().substr(logged);
        EXPECT_NE(log.find("rebuilding it from its indexed locations"), std::string::npos) << log;
        EXPECT_TRUE(WaitFor([&] { return Search("quince").size() == 3; }, kIndexingLimitSeconds)) << mCuller.Log();
        Stop();
    }
}

// The crawler dies in the names walk of a first run, the update that its
// client asked for queued behind: the walk goes on as that update, over the
// whole location, so that the files named before the death get their
// contents too.
TEST_F(PipelineTest, ACrawlerDeadInTheNamesWalkOfAFirstRunLeavesNoFileWithoutItsContents)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(a + "/f" + std::to_string(100 + i) + ".txt", "quince " + LettersWord("word", i) + "\n");
    WriteSettings({Location(a, true)});
    // A slow walk: the update is queued long before the death.
    mCuller.SetCrawlerMode(("walk,walkpace:20,dieoncewalk:" + a + "/f130.txt").c_str());
    Start(kFakeCrawlerProgram);
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return mCuller.CrawlerPids().size() >= 2; }, kIndexingLimitSeconds));
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds));
    EXPECT_EQ(GetStatus().documents, kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(Search(LettersWord("word", i)), std::multiset<std::string>{a + "/f" + std::to_string(100 + i) + ".txt"})
            << i;
    Stop();
}

// A culler stopped in the middle of a run (the crawler holding one file's
// contents, those before it indexed anew, their old versions removed) leaves
// every document it counts reachable: a search that reads the index
// directly finds each file by the words of its name, and those whose
// contents came by their contents too.
TEST_F(PipelineTest, ACullerStoppedMidRunLeavesEveryCountedDocumentReachable)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 30;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back(a + "/quince-" + LettersWord("name", i) + ".txt");
        WriteFile(names.back(), LettersWord("word", i) + "\n");
    }
    std::vector<std::string> walked = names;
    std::sort(walked.begin(), walked.end());
    const std::string held = walked[kFiles / 2];
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,hangon:" + held).c_str());
    Start(kFakeCrawlerProgram);
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(mCuller.IndexPath() + "/fakecrawler.held").good(); },
                        kIndexingLimitSeconds));
    // The crawler has sent the contents before the held file; on a busy
    // machine the culler may not have taken them all yet: wait until its
    // count of items done has stood still for a second.
    int done = GetStatus().itemsDone;
    auto still = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const int now = GetStatus().itemsDone;
            if (now != done) {
                done = now;
                still = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still >= std::chrono::seconds(1);
        },
        kIndexingLimitSeconds))
        << "the culler's count of items done never stood still for a second: " << mCuller.Log();
    mClient.reset();
    mCuller.Terminate();
    WriteFile(mCuller.IndexPath() + "/fakecrawler.release", "");
    ASSERT_TRUE(mCuller.WaitForExit());

    IndexReader index(mCuller.IndexPath());
    EXPECT_EQ(index.Documents(), kFiles);
    EXPECT_EQ(index.Find("quince").size(), static_cast<size_t>(kFiles)) << "counted but not reached";
    int withContents = 0;
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(index.Find(LettersWord("name", i)), std::multiset<std::string>{names[i]}) << names[i];
        withContents += index.Find(LettersWord("word", i)).size() == 1;
    }
    EXPECT_GE(withContents, kFiles / 2) << "the contents indexed before the stop";
}

// The index folder deleted (by hand, or by whoever removes the index) as
// its culler ends an update's session, here held at the first overwrite of
// the session's commit: what the session's end writes (its Config) does not
// bring the folder back, and the culler ends as it does for a deleted index.
TEST_F(PipelineTest, ASessionEndingAsTheIndexFolderIsDeletedBringsNothingBack)
{
    // A failure guard: the culler looks every 2 s.
    constexpr double kEndLimitSeconds = 30;
    const std::string a = Folder("A");
    WriteFile(a + "/one.txt", "medlar one\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    Stop();
    Touch(a + "/one.txt", "medlar two\n", 10);
    const std::string gate = Folder("gate");
    WriteFile(gate + "/armed", "");
    {
        ScopedJournalHold hold(gate);
        Start(kGleanerProgram);
    }
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds)) << mCuller.Log();
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code error;
            std::filesystem::remove_all(mCuller.IndexPath(), error);
            return !std::filesystem::exists(mCuller.IndexPath(), error);
        },
        kIndexingLimitSeconds));
    WriteFile(gate + "/release", "");
    EXPECT_TRUE(mCuller.WaitForExit(kEndLimitSeconds));
    EXPECT_FALSE(PathExists(mCuller.IndexPath())) << ReadText(mCuller.IndexPath() + "/WimbrelIndexer.log");
}

// A file that grows a lot between its walk and its read (a log being
// written, a download ending): the crawler, held at the file's read past
// the allowance of the size the walk saw, is not taken for hanging, and
// the file's new text is indexed. The shortest allowance is 180 s: the
// test holds the crawler that long.
TEST_F(PipelineTest, AFileThatGrewSinceItsWalkIsNotTakenForAHangingCrawler)
{
    // Past the allowance of the walked size, short of the grown one's (600 s
    // for 10 MiB).
    constexpr double kHeldSeconds = 200;
    const std::string a = Folder("A");
    const std::string growing = a + "/growing.txt";
    WriteFile(growing, "osprey\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    Stop();
    Touch(growing, "osprey heron\n", 10);
    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", "gleaner open growing.txt 1\n");
    WriteFile(gate + "/armed", "");
    {
        ScopedJournalHold hold(gate);
        Start(kGleanerProgram);
    }
    const int sessionsBefore = SessionsDone();
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds)) << mCuller.Log();
    {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        std::string block;
        while (block.size() < (1 << 16))
            block += "kestrel ";
        for (size_t written = 0; written < (10u << 20); written += block.size())
            out << block;
    }
    // Until the watch of the walked size has surely passed (or it killed
    // the crawler).
    WaitFor([&] { return mCuller.Log().find("was hanging") != std::string::npos; }, kHeldSeconds);
    WriteFile(gate + "/release", "");
    ASSERT_TRUE(WaitFor([&] { return SessionsDone() > sessionsBefore && GetStatus().status == kIndexStateIdle; },
                        kIndexingLimitSeconds));
    EXPECT_EQ(Search("kestrel"), std::multiset<std::string>{growing});
    const std::string log = mCuller.Log();
    EXPECT_NE(log.find(growing + " has grown to 10.000 MB since it was walked"), std::string::npos) << log;
    EXPECT_EQ(log.find("was hanging"), std::string::npos) << log;
    EXPECT_EQ(log.find("died extracting"), std::string::npos) << log;
    Stop();
}

// A crawler that dies at the same point of a walk again and again: the walk
// is resumed there, then given up, and the indexer goes on.
TEST_F(PipelineTest, AWalkThatKillsTheCrawlerEveryTimeIsGivenUp)
{
    const std::string a = Folder("A");
    for (int i = 0; i < 6; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "grape g" + std::to_string(i) + "\n");
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,dieonwalk:" + a + "/f3.txt").c_str());
    Start(kFakeCrawlerProgram);

    ASSERT_TRUE(WaitFor([&] { return mCuller.Log().find("this walk is given up") != std::string::npos; },
                        kIndexingLimitSeconds))
        << mCuller.Log();
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds));
    // The first crawler and three relaunches (the last after giving up), and no more.
    EXPECT_TRUE(WaitFor([&] { return mCuller.CrawlerPids().size() >= 4; }, kIndexingLimitSeconds));
    EXPECT_EQ(mCuller.CrawlerPids().size(), 4u);
    // Names reported before the failing item stay.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Search("f" + std::to_string(i)).size(), 1u) << i;
    Stop();
}

// A file dated after 2038 is indexed with its date kept at the record's limit.
TEST_F(PipelineTest, AFileDatedBeyondTheRecordRangeIsStillIndexed)
{
    const std::string a = Folder("A");
    const std::string late = a + "/late.txt";
    WriteFile(late, "papaya future\n");
    utimbuf times{4102444800, 4102444800};  // 2100-01-01
    ASSERT_EQ(utime(late.c_str(), &times), 0);
    WriteFile(a + "/now.txt", "papaya present\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    EXPECT_EQ(Search("future"), std::multiset<std::string>{late});
    EXPECT_EQ(Search("papaya").size(), 2u);
    EXPECT_NE(mCuller.Log().find("date of " + late + " does not fit the index record"), std::string::npos);

    // Unchanged on the next update: not extracted again, still there.
    ASSERT_TRUE(Admin(Element(updateIndex, 30)));
    WaitForSessions(3);
    EXPECT_EQ(Search("future"), std::multiset<std::string>{late});
    Stop();
}

// AbortUpdate: a running update stops without pruning anything, and an abort
// while nothing walks never discards the next update.
TEST_F(PipelineTest, AbortedUpdatesLoseNothingAndLeaveNothingStale)
{
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < 30; ++i)
        WriteFile(file(i), "lemon l" + std::to_string(i) + "\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    ASSERT_EQ(GetStatus().documents, 31);

    for (int i = 30; i < 60; ++i)
        WriteFile(file(i), "lemon l" + std::to_string(i) + "\n");
    ASSERT_TRUE(Admin(Element(updateIndex, 20)));
    ASSERT_TRUE(Admin(Element(abortUpdate, 21)));
    int lowest = 1 << 30;
    ASSERT_TRUE(WaitFor(
        [&] {
            const Status status = GetStatus();
            lowest = std::min(lowest, status.documents);
            return status.status == kIndexStateIdle;
        },
        kIndexingLimitSeconds));
    EXPECT_GE(lowest, 31);

    // Idle now: an abort with nothing to walk, then an update that must run whole.
    ASSERT_TRUE(Admin(Element(abortUpdate, 22)));
    ASSERT_TRUE(Admin(Element(updateIndex, 23)));
    const bool complete = WaitFor(
        [&] {
            const Status status = GetStatus();
            return status.status == kIndexStateIdle && status.documents == 61;
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(complete) << GetStatus().documents;
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(Search("l" + std::to_string(i)), std::multiset<std::string>{file(i)}) << i;
    Stop();
}

// Killed at random moments while it indexes, culler always starts again on
// its index (opened, or rebuilt when it cannot be put back), never finds a
// document for a word it does not hold, and ends with every file indexed.
TEST_F(PipelineTest, KilledWhileIndexingRestartsAndNeverServesAWrongHit)
{
    constexpr int kFiles = 30;
    constexpr int kRounds = 20;
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/f" + std::to_string(i) + ".txt"; };
    auto unique = [](int i) { return "uniq" + std::to_string(i); };
    for (int i = 0; i < kFiles; ++i)
        WriteFile(file(i), "kiwi " + unique(i) + "\n");
    WriteSettings({Location(a, true)});

    // Words only the file that holds them may be found for.
    auto checkHits = [&](int rounds) {
        for (int i = 0; i < kFiles; ++i) {
            const auto hits = Search(unique(i));
            EXPECT_LE(hits.size(), 1u) << unique(i);
            for (const std::string& hit : hits)
                EXPECT_EQ(hit, file(i)) << unique(i);
        }
        for (int r = 0; r < rounds; ++r) {
            const auto hits = Search("round" + std::to_string(r));
            EXPECT_LE(hits.size(), 1u);
            for (const std::string& hit : hits)
                EXPECT_EQ(hit, file(r % kFiles)) << r;
        }
        for (const std::string& hit : Search("kiwi"))
            EXPECT_EQ(hit.compare(0, a.size() + 2, a + "/f"), 0) << hit;
    };

    std::mt19937 random(18);
    std::uniform_int_distribution<int> moment(0, 1500);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_NO_FATAL_FAILURE(Start(kGleanerProgram)) << "round " << round;
        GetStatus();  // queues the sessions saved by the killed indexer
        checkHits(round);
        Touch(file(round % kFiles), "kiwi " + unique(round % kFiles) + " round" + std::to_string(round) + "\n",
              round + 1);
        ASSERT_TRUE(Admin(Element(updateIndex, 9)));
        CThread::Sleep(moment(random) / 1000.0);
        mClient.reset();
        mCuller.Kill();
    }

    Start(kGleanerProgram);
    GetStatus();
    ASSERT_TRUE(Admin(Element(updateIndex, 10)));
    const bool complete = WaitFor(
        [&] {
            const Status status = GetStatus();
            if (status.status != kIndexStateIdle || status.documents != kFiles + 1)
                return false;
            for (int r = 0; r < kRounds; ++r)
                if (Search("round" + std::to_string(r)).size() != 1)
                    return false;
            return true;
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(complete);
    checkHits(kRounds);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(Search(unique(i)).size(), 1u) << unique(i);
    Stop();
}

// Waits until the change of path (and of whatever was written before it) is
// no longer of the last seconds: a walk reads such a file again whatever its
// record says.
void LetAge(const std::string& path)
{
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) >= info.st_ctime + 3; }, 10));
}

// The next document ID in the table of contents that the index's last flush
// wrote (offset 40, in the byte order its magic tells); -1 when unreadable.
int FlushedNextDocID(const std::string& index)
{
    const std::string toc = ReadText(index + "/Index.toc");
    if (toc.size() < 44)
        return -1;
    const bool littleEndian = toc[0] == ' ';
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(toc[40 + (littleEndian ? 3 - i : i)]);
    return static_cast<int>(value);
}

// Killed after a periodic flush and before any other (the crawler held on a
// file, so that the session cannot end): what that flush made durable is
// whole. The documents it wrote, new or replaced, are found by their words
// after a restart and an update, and a replaced one never by its old words.
TEST_F(PipelineTest, KilledAfterAPeriodicFlushKeepsTheWordsOfEveryDocument)
{
    constexpr int kAdded = 5;
    const std::string a = Folder("A");
    const std::string kept = a + "/kept.txt", changed = a + "/changed.txt";
    auto added = [&](int i) { return a + "/added" + std::to_string(i) + ".txt"; };
    auto addedWord = [](int i) { return LettersWord("addedword", i); };
    WriteFile(kept, "sorrel keptword\n");
    WriteFile(changed, "sorrel oldword\n");
    ASSERT_NO_FATAL_FAILURE(LetAge(changed));
    WriteSettings({Location(a, true)});
    ScopedEnv flushes("WIMBREL_CULLER_FLUSH_SECONDS", "1");
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    ASSERT_EQ(Search("oldword"), std::multiset<std::string>{changed});
    Stop();

    // An update that the crawler holds before its end: the changed file and
    // the new ones indexed (their occurrences still buffered), a periodic
    // flush, then the kill.
    Touch(changed, "sorrel newword\n", 10);
    for (int i = 0; i < kAdded; ++i)
        WriteFile(added(i), "sorrel " + addedWord(i) + "\n");
    const std::string held = a + "/zz-held.txt";
    WriteFile(held, "sorrel heldword\n");
    ASSERT_NO_FATAL_FAILURE(LetAge(held));
    mCuller.SetCrawlerMode(("walk,hangon:" + held).c_str());
    Start(kFakeCrawlerProgram);
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    int lastID = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (Search("newword") != std::multiset<std::string>{changed} || !Search("oldword").empty())
                return false;
            lastID = FirstID("newword");
            for (int i = 0; i < kAdded; ++i) {
                if (Search(addedWord(i)) != std::multiset<std::string>{added(i)})
                    return false;
                lastID = std::max(lastID, FirstID(addedWord(i)));
            }
            return true;
        },
        kIndexingLimitSeconds))
        << "the update's documents were never found uncommitted";
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(mCuller.IndexPath() + "/fakecrawler.held").good(); },
                        kIndexingLimitSeconds));
    // A flush wrote them all and committed: the table of contents names an ID
    // past theirs, then the journal is gone (it stays from a flush's first
    // write to its commit).
    const std::string journal = mCuller.IndexPath() + "/Index.journal";
    ASSERT_TRUE(WaitFor(
        [&] { return FlushedNextDocID(mCuller.IndexPath()) > lastID && access(journal.c_str(), F_OK) != 0; },
        kIndexingLimitSeconds))
        << "no flush after document " << lastID;
    ASSERT_EQ(SessionsDone(), 2) << "the update's session ended";
    mClient.reset();
    mCuller.Kill();

    const int sessionsBefore = SessionsDone();
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    GetStatus();  // queues the session saved by the killed indexer
    ASSERT_TRUE(Admin(Element(updateIndex, 4)));
    EXPECT_TRUE(WaitFor([&] { return SessionsDone() > sessionsBefore && GetStatus().status == kIndexStateIdle; },
                        kIndexingLimitSeconds));
    EXPECT_EQ(Search("keptword"), std::multiset<std::string>{kept});
    EXPECT_EQ(Search("newword"), std::multiset<std::string>{changed});
    EXPECT_TRUE(Search("oldword").empty());
    for (int i = 0; i < kAdded; ++i)
        EXPECT_EQ(Search(addedWord(i)), std::multiset<std::string>{added(i)}) << added(i);
    EXPECT_EQ(Search("heldword"), std::multiset<std::string>{held});
    EXPECT_EQ(Search("sorrel").size(), static_cast<size_t>(kAdded + 3));
    EXPECT_EQ(GetStatus().documents, kAdded + 3);
    Stop();
}

// The index on a small filesystem that fills while an update runs, and is
// freed: the index stops growing, loses nothing, and takes the rest once
// there is space again. Needs a private mount namespace (skipped without).
TEST_F(PipelineTest, AFilesystemThatFillsAndIsFreedKeepsEveryDocument)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk))
        GTEST_SKIP() << "no private mount namespace here";

    constexpr int kFirst = 20, kSecond = 40;
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/f" + std::to_string(i) + ".txt"; };
    auto words = [](int i) { return "melon w" + std::to_string(i) + " " + std::string(2000, 'x') + "\n"; };
    for (int i = 0; i < kFirst; ++i)
        WriteFile(file(i), words(i));
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    ASSERT_EQ(GetStatus().documents, kFirst + 1);

    // Fill the filesystem, leaving a few blocks.
    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillDisk(filler, 16));
    for (int i = kFirst; i < kSecond; ++i)
        WriteFile(file(i), words(i));
    ASSERT_TRUE(Admin(Element(updateIndex, 11)));
    int lowest = kFirst + 1;
    bool sawShort = false;
    WaitFor(
        [&] {
            const Status status = GetStatus();
            lowest = std::min(lowest, status.documents);
            sawShort = sawShort || status.status == kIndexStateDiskFull;
            return sawShort || (status.status == kIndexStateIdle && status.documents == kSecond + 1);
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(sawShort);
    EXPECT_GE(lowest, kFirst + 1);

    unlink(filler.c_str());
    ASSERT_TRUE(Admin(Element(updateIndex, 12)));
    const bool complete = WaitFor(
        [&] {
            const Status status = GetStatus();
            lowest = std::min(lowest, status.documents);
            return status.status == kIndexStateIdle && status.documents == kSecond + 1;
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(complete) << GetStatus().documents;
    EXPECT_GE(lowest, kFirst + 1);
    for (int i = 0; i < kSecond; ++i)
        EXPECT_EQ(Search("w" + std::to_string(i)), std::multiset<std::string>{file(i)}) << i;
    Stop();
}

// The disk fills while an update's session walks, so that the session's end
// finds no room for its data: the session ends, the index keeps what it had,
// and once there is room again the walk is done again and finished without
// any client asking.
TEST_F(PipelineTest, AFullDiskAtASessionsEndIsWaitedOutWithoutHelp)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    // Once freed, room for three times what the failed writes left behind.
    if (!MountSmallIndexDisk(disk, "32m"))
        GTEST_SKIP() << "no private mount namespace here";

    constexpr int kFirst = 10, kSecond = 30;
    const std::string a = LimeFolder(kFirst);
    auto file = [&](int i) { return LimeFile(a, i); };
    Start(kGleanerProgram);
    WaitForSessions(2);
    const Status before = GetStatus();
    ASSERT_EQ(before.documents, kFirst + 1);

    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillBeyondTheRule(filler, before.sizeKB));
    // Words of their own for each file: a session's data far beyond the room left.
    for (int i = kFirst; i < kSecond; ++i)
        WriteFile(file(i), LimeText(i, 1500));
    ASSERT_TRUE(Admin(Element(updateIndex, 40)));
    int lowest = kFirst + 1;
    const bool wentShort = WaitFor(
        [&] {
            const Status status = GetStatus();
            lowest = std::min(lowest, status.documents);
            return status.status == kIndexStateDiskFull;
        },
        kIndexingLimitSeconds);
    ASSERT_TRUE(wentShort) << GetStatus().status;
    EXPECT_GE(GetStatus().documents, kFirst + 1);

    // Room again: nothing but status requests from here on.
    unlink(filler.c_str());
    const bool complete = WaitFor(
        [&] {
            const Status status = GetStatus();
            lowest = std::min(lowest, status.documents);
            return status.status == kIndexStateIdle && status.documents == kSecond + 1;
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(complete) << GetStatus().status << " " << GetStatus().documents;
    EXPECT_GE(lowest, kFirst + 1);
    for (int i = 0; i < kSecond; ++i)
        EXPECT_EQ(Search("k" + std::to_string(i)), std::multiset<std::string>{file(i)}) << i;
    EXPECT_EQ(Search("u" + std::to_string(kSecond - 1) + "x1499"), std::multiset<std::string>{file(kSecond - 1)});
    Stop();
}

// The flush at an update's end finds the disk full, after the free-space
// rule let the session's documents in. Once there is room the walk is done
// again with the files added meanwhile, and what it and the failed session
// indexed is committed: a culler killed then loses none of it, and the index
// is neither taken for damaged nor rebuilt.
TEST_F(PipelineTest, WhatAFlushFoundNoRoomForIsCommittedOnceThereIsRoom)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk, "32m"))
        GTEST_SKIP() << "no private mount namespace here";

    constexpr int kFirst = 10, kSecond = 30, kThird = 40;
    const std::string a = LimeFolder(kFirst);
    auto file = [&](int i) { return LimeFile(a, i); };
    Start(kGleanerProgram);
    WaitForSessions(2);
    const Status before = GetStatus();
    ASSERT_EQ(before.documents, kFirst + 1);

    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillBeyondTheRule(filler, before.sizeKB));
    for (int i = kFirst; i < kSecond; ++i)
        WriteFile(file(i), LimeText(i, 4000));
    ASSERT_TRUE(Admin(Element(updateIndex, 40)));
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateDiskFull; }, kIndexingLimitSeconds))
        << GetStatus().status;

    for (int i = kSecond; i < kThird; ++i)
        WriteFile(file(i), LimeText(i));
    unlink(filler.c_str());
    ASSERT_TRUE(WaitFor(
        [&] {
            const Status status = GetStatus();
            return status.status == kIndexStateIdle && status.documents == kThird + 1;
        },
        kIndexingLimitSeconds))
        << GetStatus().status << " " << GetStatus().documents;
    mClient.reset();
    mCuller.Kill();

    EXPECT_EQ(IndexReader(index, true).Documents(), kThird + 1);
    ExpectEveryLimeFileKept(a, kThird, kSecond - 1, false);
}

// As above, but the walk done again once there is room is held on a file
// added meanwhile, and no periodic flush comes: what the failed flush was to
// write is made durable as soon as there is room, not left to the held
// session's end. A culler killed then keeps it.
TEST_F(PipelineTest, WhatAFlushFoundNoRoomForIsFlushedAsSoonAsThereIsRoom)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk, "32m"))
        GTEST_SKIP() << "no private mount namespace here";

    constexpr int kFirst = 10, kSecond = 30;
    const std::string a = LimeFolder(kFirst);
    auto file = [&](int i) { return LimeFile(a, i); };
    ScopedEnv flushes("WIMBREL_CULLER_FLUSH_SECONDS", "3600");
    const std::string held = a + "/zz-later.txt";
    mCuller.SetCrawlerMode(("walk,hangon:" + held).c_str());
    struct Ender {
        CullerProcess& culler;
        ~Ender() { culler.Kill(); }
    } ender{mCuller};
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    const Status before = GetStatus();
    ASSERT_EQ(before.documents, kFirst);

    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillBeyondTheRule(filler, before.sizeKB));
    for (int i = kFirst; i < kSecond; ++i)
        WriteFile(file(i), LimeText(i, 4000));
    ASSERT_TRUE(Admin(Element(updateIndex, 40)));
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateDiskFull; }, kIndexingLimitSeconds))
        << GetStatus().status;
    int lastID = -1;
    for (int i = 0; i < kSecond; ++i)
        lastID = std::max(lastID, FirstID("k" + std::to_string(i)));
    ASSERT_GE(lastID, kSecond);

    WriteFile(held, "lime later\n");
    unlink(filler.c_str());
    EXPECT_TRUE(WaitFor(
        [&] {
            return std::ifstream(index + "/fakecrawler.held").good() &&
                   mCuller.Log().find("the disk has room again") != std::string::npos;
        },
        kIndexingLimitSeconds))
        << "no flush once there was room";
    mClient.reset();
    mCuller.Kill();

    EXPECT_GT(FlushedNextDocID(index), lastID);
    ExpectEveryLimeFileKept(a, kSecond, kSecond - 1, true);
}

// A search while the disk is full finds the documents that wait uncommitted:
// it reads them where they wait and writes nothing, so the index does not
// count as short of room for it.
TEST_F(PipelineTest, ASearchOnAFullDiskFindsTheUncommittedDocuments)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk))
        GTEST_SKIP() << "no private mount namespace here";
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < 5; ++i)
        WriteFile(file(i), "pear p" + std::to_string(i) + "\n");
    WriteSettings({Location(a, true)});
    // The contents walk stops at its last file: the others' contents wait uncommitted.
    mCuller.SetCrawlerMode(("walk,hangon:" + file(4)).c_str());
    // The hanging crawler goes with the culler, before its index disk does.
    struct Ender {
        CullerProcess& culler;
        ~Ender() { culler.Kill(); }
    } ender{mCuller};
    Start(kFakeCrawlerProgram);
    ASSERT_TRUE(WaitFor(
        [&] {
            const Status status = GetStatus();
            return status.status == kIndexStateContents && status.itemsDone == 4;
        },
        kIndexingLimitSeconds));

    ASSERT_NO_FATAL_FAILURE(FillDisk(index + "/filler", 0));
    mxml_node_t* search = Element(WimbrelProtocol::search, 41);
    mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
    XMLHelper::AddString(query, WimbrelProtocol::string, std::string("f1"), true);
    XMLHelper::AddBool(search, wantDocData, true);
    ReplyTree answer(mClient->Query(search));
    ASSERT_NE(XMLHelper::GetElement(answer.node, foundDocuments), nullptr) << "an answer, not an empty document";
    int tagOf = -1, errorOf = 0;
    XMLHelper::GetInt(answer.node, WimbrelProtocol::tag, tagOf);
    XMLHelper::GetInt(answer.node, WimbrelProtocol::error, errorOf);
    EXPECT_EQ(tagOf, 41);
    EXPECT_EQ(errorOf, 0);
    std::vector<std::string> paths;
    for (mxml_node_t* found = XMLHelper::GetElement(answer.node, document); found;
         found = XMLHelper::GetNextTwinElement(found)) {
        std::string path;
        XMLHelper::GetString(found, WimbrelProtocol::path, path, true);
        paths.push_back(path);
    }
    EXPECT_EQ(paths, std::vector<std::string>{file(1)});
    EXPECT_EQ(GetStatus().status, kIndexStateContents);
    Stop();
}

// The culler left without a descriptor as a session ends: the crawler held
// at the walk's last file, the culler's limit lowered to what it holds and
// a few more, then connections held open take those few. The session's end
// cannot write its files; what it indexed is neither lost nor reported
// stored when it is not: once descriptors are free again and an update has
// run, a culler stopped once its searches find every file leaves each
// findable by its own word, in the index as the next culler opens it.
TEST_F(PipelineTest, ASessionEndingWithoutADescriptorLeftLosesNoContents)
{
    if (kSanitizerNeedsDescriptors)
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own: it ends a process left without";
    constexpr int kFiles = 40;
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/d" + std::to_string(100 + i) + ".txt"; };
    auto word = [](int i) { return LettersWord("plum", i); };
    for (int i = 0; i < kFiles; ++i)
        WriteFile(file(i), "damson " + word(i) + "\n");
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,hangon:" + file(kFiles - 1)).c_str());
    struct Ender {
        CullerProcess& culler;
        ~Ender() { culler.Kill(); }
    } ender{mCuller};
    Start(kFakeCrawlerProgram);
    const std::string index = mCuller.IndexPath();
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::ifstream(index + "/fakecrawler.held").good() && GetStatus().itemsDone == kFiles - 1;
        },
        kIndexingLimitSeconds))
        << GetStatus().itemsDone;
    const int pid = mCuller.Pid();
    int descriptors = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            descriptors = OpenDescriptors(pid);
            CThread::Sleep(0.2);
            return descriptors > 0 && descriptors == OpenDescriptors(pid);
        },
        30));
    constexpr int kRoom = 8;
    ASSERT_TRUE(LimitOpenDescriptors(pid, static_cast<rlim_t>(descriptors + kRoom))) << errno;
    std::vector<HeldConnection> flood(kRoom * 4);
    for (size_t i = 0; i < flood.size(); ++i)
        ASSERT_TRUE(flood[i].Open(mQueryPort)) << "connection " << i;
    ASSERT_TRUE(WaitFor([&] { return mCuller.Log().find("Too many open files") != std::string::npos; }, 60))
        << "the culler never ran out of descriptors";
    // Every descriptor taken, and none freed for a second (a session of the
    // flood that starts opens and closes some): the listener takes any
    // that is freed for the connections still waiting.
    const int limit = descriptors + kRoom;
    auto full = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            if (OpenDescriptors(pid) < limit)
                full = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - full >= std::chrono::seconds(1);
        },
        60))
        << OpenDescriptors(pid) << " descriptors open of " << limit;

    const int sessionsBefore = SessionsDone();
    WriteFile(index + "/fakecrawler.release", "");
    ASSERT_TRUE(WaitFor([&] { return SessionsDone() > sessionsBefore; }, kIndexingLimitSeconds))
        << "the held session never ended";
    for (HeldConnection& connection : flood)
        connection.Close();
    // An update once descriptors are free reads again what is not stored.
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds));
    const int sessionsBeforeUpdate = SessionsDone();
    ASSERT_TRUE(Admin(Element(updateIndex, 40)));

    std::vector<std::multiset<std::string>> found(kFiles);
    const bool complete = WaitFor(
        [&] {
            if (SessionsDone() <= sessionsBeforeUpdate || GetStatus().status != kIndexStateIdle)
                return false;
            for (int i = 0; i < kFiles; ++i)
                found[i] = Search(word(i));
            for (int i = 0; i < kFiles; ++i)
                if (found[i] != std::multiset<std::string>{file(i)})
                    return false;
            return true;
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(complete) << "files not found by their words once descriptors were free";
    // The shortage was met by the session's end, and said so; nothing was
    // said committed until the index could be written again, and no walk
    // removed a file as gone.
    const std::string log = mCuller.Log();
    const size_t shortage = log.find("no file descriptor was left");
    ASSERT_NE(shortage, std::string::npos);
    const size_t writable = log.find("the index can be written again", shortage);
    ASSERT_NE(writable, std::string::npos);
    EXPECT_EQ(log.substr(shortage, writable - shortage).find("...Done"), std::string::npos);
    for (const int removed : OrphanCounts())
        EXPECT_EQ(removed, 0);
    Stop();

    IndexReader reader(index, true);
    EXPECT_EQ(reader.Documents(), kFiles);
    int kept = 0;
    for (int i = 0; i < kFiles; ++i)
        kept += reader.Find(word(i), true) == std::multiset<std::string>{file(i)};
    EXPECT_EQ(kept, kFiles) << "files findable by their words after the stop";
}

// Every write of the culler to its index fails (EIO) for a while as an
// update's walk indexes: a periodic flush fails, and the engine stores nothing
// more until the index is opened again; the incomplete mark cannot be written
// either. The culler answers throughout; the session ends cut short, removing
// nothing as gone, and once writes pass the mark is written, the index is
// opened again at its last written state and the session walked again: what
// the update indexed is stored without a restart or a client's help.
TEST_F(PipelineTest, AnIndexWriteFailingMidWalkIsWalkedAgainOnceWritesPass)
{
    constexpr int kFiles = 12;
    const std::string a = Folder("A");
    const std::string kept = a + "/kept.txt", gone = a + "/gone.txt";
    auto file = [&](int i) { return a + "/n" + std::to_string(100 + i) + ".txt"; };
    auto word = [](int i) { return LettersWord("quince", i); };
    WriteFile(kept, "rowan keptword\n");
    WriteFile(gone, "rowan goneword\n");
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode("walk");
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    Stop();

    ASSERT_EQ(unlink(gone.c_str()), 0);
    for (int i = 0; i < kFiles; ++i)
        WriteFile(file(i), "rowan " + word(i) + "\n");
    // The walk's last file: the walk again is held there.
    const std::string last = a + "/zz-last.txt";
    WriteFile(last, "rowan lastword\n");
    ASSERT_NO_FATAL_FAILURE(LetAge(last));
    const std::string index = mCuller.IndexPath();
    const std::string release = index + "/fakecrawler.release", held = index + "/fakecrawler.held";
    WriteFile(release, "");
    const std::string gate = Folder("gate");
    ScopedEnv flushes("WIMBREL_CULLER_FLUSH_SECONDS", "1");
    // Slow enough that documents come after the first failed flush.
    mCuller.SetCrawlerMode(("walk,pace:300,hangon:" + last).c_str());
    {
        ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/writefault.so");
        ScopedEnv fault("WIMBREL_TEST_FAIL_WRITES", gate.c_str());
        Start(kFakeCrawlerProgram);
    }
    WriteFile(gate + "/failing", "");
    const int sessionsBefore = SessionsDone();
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/failed"); }, kIndexingLimitSeconds)) << mCuller.Log();
    // The walk ends (cut short, or run through) while writes still fail.
    ASSERT_TRUE(WaitFor([&] { return SessionsDone() > sessionsBefore; }, kIndexingLimitSeconds)) << mCuller.Log();
    // Answered meanwhile from what the culler holds.
    EXPECT_EQ(Search("keptword"), std::multiset<std::string>{kept});
    ASSERT_EQ(unlink(release.c_str()), 0);
    unlink(held.c_str());
    ASSERT_EQ(unlink((gate + "/failing").c_str()), 0);

    // Walked again, and held: the mark is on the disk by then (a stop now
    // would leave the index marked incomplete).
    EXPECT_TRUE(WaitFor([&] { return PathExists(held) && IndexMarkedIncomplete(index); }, kIndexingLimitSeconds))
        << "the update was never walked again once writes passed, or its mark never written";
    WriteFile(release, "");
    std::vector<std::multiset<std::string>> found(kFiles);
    const bool stored = WaitFor(
        [&] {
            if (SessionsDone() <= sessionsBefore + 1 || GetStatus().status != kIndexStateIdle)
                return false;
            for (int i = 0; i < kFiles; ++i)
                if ((found[i] = Search(word(i))) != std::multiset<std::string>{file(i)})
                    return false;
            return Search("lastword") == std::multiset<std::string>{last};
        },
        kIndexingLimitSeconds);
    EXPECT_TRUE(stored) << "the update's files were never found once writes passed";
    for (const int removed : OrphanCounts())
        EXPECT_EQ(removed, 0) << "the walk cut short removed files as gone";
    Stop();
    {
        // Stored: the index as the next culler opens it holds them all.
        IndexReader reader(index, true);
        int storedFiles = 0;
        for (int i = 0; i < kFiles; ++i)
            storedFiles += reader.Find(word(i), true) == std::multiset<std::string>{file(i)};
        EXPECT_EQ(storedFiles, kFiles) << "files findable by their words after the stop";
        EXPECT_EQ(reader.Find("keptword", true), std::multiset<std::string>{kept});
    }
    // The failure was said once, and nothing was said committed before the
    // index was opened again.
    const std::string log = mCuller.Log();
    const std::string kFailed = "### a write to the index failed";
    const size_t failure = log.find(kFailed);
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_EQ(log.find(kFailed, failure + 1), std::string::npos) << log;
    const size_t reopened = log.find("the index was opened again at its last written state", failure);
    ASSERT_NE(reopened, std::string::npos) << log;
    EXPECT_EQ(log.substr(failure, reopened - failure).find("...Done"), std::string::npos) << log;
}

// The disk fills as the merge at an update's end begins to write: the flush
// before it found room, and so did the merge's rule (twice what it merges),
// but not the writes that follow, into every word's map. The merge stops;
// searches are answered meanwhile from the blocks the caches could not
// write (they failed), nothing is taken for damage or rebuilt, and once
// there is room the update is done again without any client asking.
TEST_F(PipelineTest, AFullDiskAsAnUpdatesMergeWritesIsWaitedOutWithoutARebuild)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk, "32m"))
        GTEST_SKIP() << "no private mount namespace here";

    constexpr int kFiles = 80, kWordsEach = 1000;
    const std::string a = Folder("A");
    auto file = [&](int i) { return a + "/f" + std::to_string(i) + ".txt"; };
    auto word = [](int n) { return LettersWord("q", n); };
    for (int i = 0; i < kFiles; ++i) {
        std::string text = "lime";
        for (int w = 0; w < kWordsEach; ++w)
            text += " " + word(i * kWordsEach + w);
        WriteFile(file(i), text + "\n");
    }
    // The second update's file holds every word once: little to merge, but
    // into every word's map. The walk holds on the last file.
    const std::string every = a + "/g.txt";
    const std::string held = a + "/zz.txt";
    WriteSettings({Location(a, true)});
    mCuller.SetCrawlerMode(("walk,hangon:" + held).c_str());
    struct Ender {
        CullerProcess& culler;
        ~Ender() { culler.Kill(); }
    } ender{mCuller};
    Start(kFakeCrawlerProgram);
    WaitForSessions(2);
    ASSERT_EQ(GetStatus().documents, kFiles);

    std::string text = "lemon";
    for (int n = 0; n < kFiles * kWordsEach; ++n)
        text += " " + word(n);
    WriteFile(every, text + "\n");
    WriteFile(held, "lemon zest\n");
    ASSERT_TRUE(Admin(Element(updateIndex, 40)));
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(index + "/fakecrawler.held").good(); }, kIndexingLimitSeconds));
    int done = GetStatus().itemsDone;
    auto still = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const int now = GetStatus().itemsDone;
            if (now != done) {
                done = now;
                still = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still >= std::chrono::seconds(1);
        },
        kIndexingLimitSeconds));
    // Room for the flush and the merge's rule, not for the merge (found
    // with this index of about 900 blocks: the merge's first write fails
    // with between about 620 and 800 blocks left).
    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillDisk(filler, 700));
    WriteFile(index + "/fakecrawler.release", "");
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateDiskFull; }, kIndexingLimitSeconds))
        << GetStatus().status;
    for (int i = 0; i < kFiles; i += 7)
        EXPECT_EQ(Search(word(i * kWordsEach + 7)), (std::multiset<std::string>{every, file(i)})) << i;

    unlink(filler.c_str());
    EXPECT_TRUE(WaitFor(
        [&] { return GetStatus().status == kIndexStateIdle && Search("lemon").size() == 2; },
        kIndexingLimitSeconds))
        << GetStatus().status << " " << GetStatus().documents;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(Search(word(i * kWordsEach + 999)), (std::multiset<std::string>{every, file(i)})) << i;
    EXPECT_EQ(GetStatus().documents, kFiles + 2);
    const std::string log = mCuller.Log();
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    EXPECT_EQ(log.find("rebuilt"), std::string::npos) << log;
    Stop();
    // Stored, not only held in memory: the failed merge left the engine
    // storing nothing until the index was opened again.
    IndexReader reader(index, true);
    EXPECT_EQ(reader.Documents(), kFiles + 2);
    int stored = 0;
    for (int i = 0; i < kFiles; ++i)
        stored += reader.Find(word(i * kWordsEach + 999), true) == std::multiset<std::string>{every, file(i)};
    EXPECT_EQ(stored, kFiles) << "files findable by their words after the stop";
}

// A compaction asked for on a full disk fails at its first step and is given
// up, not tried again in a loop: the server keeps answering without burning
// a processor, and once there is room again a compaction runs to its end.
// (When the background compaction of the second crawl's replaced documents
// is switching to its files as the disk fills, the index cannot be opened
// again: it counts as short of space, the request is refused, and the index
// is opened again once there is room.)
TEST_F(PipelineTest, ACompactionFailingForDiskSpaceIsGivenUpAndTheServerAnswers)
{
    const std::string index = mCuller.IndexPath();
    SmallIndexDisk disk{*this, index};
    if (!MountSmallIndexDisk(disk))
        GTEST_SKIP() << "no private mount namespace here";
    const std::string a = Folder("A");
    for (int i = 0; i < 10; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "kiwi w" + std::to_string(i) + "\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);

    const std::string filler = index + "/filler";
    ASSERT_NO_FATAL_FAILURE(FillDisk(filler, 0));
    Admin(Element(compactIndex, 61));  // answered, whether it could start or not
    const auto cpuSeconds = [&] {
        std::istringstream stat(ReadText("/proc/" + std::to_string(mCuller.Pid()) + "/stat"));
        std::string field;
        long long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i)
            if (i >= 14)
                ticks += std::stoll(field);  // user and system time
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    const double before = cpuSeconds();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(GetStatus().documents, 11);
        usleep(100000);
    }
    EXPECT_LT(cpuSeconds() - before, 1.0);

    unlink(filler.c_str());
    ASSERT_TRUE(WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds));
    const std::string log = index + "/auto-compact.log";
    const int runsBefore = CountOf(ReadText(log), "Final index size");
    ASSERT_TRUE(Admin(Element(compactIndex, 62)));
    EXPECT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Final index size") > runsBefore; },
                        kIndexingLimitSeconds))
        << ReadText(log);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Search("w" + std::to_string(i)), std::multiset<std::string>{a + "/f" + std::to_string(i) + ".txt"});
    Stop();
}

}  // namespace

// Word documents through the real crawler: found by a content word, by the
// subject gathered into Title and by the company gathered into People; the content of a short document
// extracted right after a long one holds nothing of the long one.
TEST_F(PipelineTest, WordDocumentsAreIndexedWithTheirFields)
{
    const std::string fixtures = WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/";
    const std::string w = Folder("W");
    WriteFile(w + "/report.doc", ReadText(fixtures + "word97.doc"));
    WriteFile(w + "/long.doc", ReadText(fixtures + "layout.doc"));
    WriteFile(w + "/short.doc", ReadText(fixtures + "word7.doc"));
    WriteSettings({Location(w, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);

    mxml_node_t* search = Element(WimbrelProtocol::search, 8);
    mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
    XMLHelper::AddString(query, WimbrelProtocol::string, std::string("Hello"), true);
    XMLHelper::AddBool(search, wantDocData, true);
    ReplyTree answer(mClient->Query(search));
    mxml_node_t* doc = XMLHelper::GetElement(answer.node, document);
    ASSERT_TRUE(doc);
    std::string found, title, people;
    XMLHelper::GetString(doc, path, found, true);
    XMLHelper::GetString(doc, WimbrelProtocol::title, title, true);
    XMLHelper::GetString(doc, author, people, true);
    EXPECT_EQ(found, w + "/report.doc");
    // The record keeps the first value of each field; every value is searchable.
    EXPECT_EQ(title, "Word");
    EXPECT_EQ(people, "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m");
    EXPECT_EQ(Search("fixtures"), std::multiset<std::string>{w + "/report.doc"});
    EXPECT_EQ(Search("Velmor"), std::multiset<std::string>{w + "/report.doc"});
    EXPECT_EQ(Search("Tabbed"), std::multiset<std::string>{w + "/long.doc"});
    EXPECT_EQ(Search("seven"), std::multiset<std::string>{w + "/short.doc"});

    auto content = [&](const std::string& word) {
        const int id = FirstID(word);
        EXPECT_GE(id, 0) << word;
        mxml_node_t* request = Element(getDocContent, 13);
        XMLHelper::AddInt(request, WimbrelProtocol::id, id);
        ReplyTree reply(mClient->Query(request));
        std::string text;
        XMLHelper::GetString(reply.node, WimbrelProtocol::content, text);
        return text;
    };
    EXPECT_NE(content("Tabbed").find("pictures"), std::string::npos);
    const std::string shorter = content("seven");
    EXPECT_NE(shorter.find("Word seven."), std::string::npos) << shorter;
    for (const char* earlier : {"Tabbed", "pic", "abcdefghij", "wraps"})
        EXPECT_EQ(shorter.find(earlier), std::string::npos) << earlier << " in " << shorter;
    Stop();
}

// ---- Administration: settings, compaction, unknown commands, Quit ----

TEST_F(PipelineTest, SettingsAreReadAndChangedOverTheProtocol)
{
    const std::string a = Folder("A"), b = Folder("B");
    WriteFile(a + "/a1.txt", "alpha apricot\n");
    WriteFile(b + "/b1.txt", "bravo blueberry\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    EXPECT_TRUE(Search("blueberry").empty());

    // GetSettings answers the index's locations.
    ReplyTree answer(mClient->Admin(Element(getSettings, 40)));
    bool success = false;
    XMLHelper::GetBool(answer.node, resultSuccess, success);
    ASSERT_TRUE(success);
    IndexSettings got;
    ASSERT_TRUE(ImportSettings(answer.node, got));
    std::vector<ustring> paths;
    for (const IndexedLocation& location : got.mLocations)
        if (location.mWBDefID.empty())
            paths.push_back(location.mPath);
    EXPECT_EQ(paths, std::vector<ustring>{U16(a)});

    // SetSettings adding B and a schedule: B is crawled, the Config keeps both.
    IndexSettings wanted = got;
    wanted.mLocations.push_back(Location(b, true));
    wanted.mUpdateEnabled = true;
    wanted.mUpdateDay = 2;
    mxml_node_t* set = Element(setSettings, 41);
    mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, ExportSettings(wanted));
    ASSERT_TRUE(Admin(set));
    ASSERT_TRUE(WaitFor([&] { return Search("blueberry").size() == 1; }, kIndexingLimitSeconds));
    EXPECT_EQ(Search("apricot").size(), 1u);

    // Settings without a location list are refused and change nothing.
    mxml_node_t* bad = Element(setSettings, 42);
    mxml_node_t* settings = XMLHelper::AddElement(bad, IndexSettingsXML::indexSettings);
    XMLHelper::AddElement(settings, IndexSettingsXML::ignoredFiles);
    EXPECT_FALSE(Admin(bad));
    Stop();

    IndexConfig config;
    std::vector<ResumeItem> resume;
    ASSERT_EQ(IndexConfigFile(CFileSpec(mCuller.IndexPath(), false)).Read(config, resume),
              IndexConfigFile::ReadResult::kRead);
    std::vector<ustring> stored;
    for (const IndexedLocation& location : config.mSettings.mLocations)
        if (location.mWBDefID.empty())
            stored.push_back(location.mPath);
    EXPECT_EQ(stored, (std::vector<ustring>{U16(a), U16(b)}));
    EXPECT_TRUE(config.mSettings.mUpdateEnabled);
    EXPECT_EQ(config.mSettings.mUpdateDay, 2);
}

TEST_F(PipelineTest, CompactIndexPurgesRemovedDocumentsAndQuitEndsCuller)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 100, kRemoved = 10;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "common " + LetterWord(i) + "\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    for (int i = 0; i < kRemoved; ++i)
        ASSERT_EQ(unlink((a + "/f" + std::to_string(i * 7) + ".txt").c_str()), 0);
    ASSERT_TRUE(Admin(Element(updateIndex, 50)));
    WaitForSessions(3);
    constexpr int kFolders = 1;
    EXPECT_EQ(GetStatus().documents, kFiles - kRemoved + kFolders);
    const std::multiset<std::string> common = Search("common");
    ASSERT_EQ(common.size(), static_cast<size_t>(kFiles - kRemoved));
    std::vector<std::multiset<std::string>> each;
    for (int i = 0; i < kFiles; ++i)
        each.push_back(Search(LetterWord(i)));

    const std::string log = mCuller.IndexPath() + "/auto-compact.log";
    const int runsBefore = CountOf(ReadText(log), "Final index size");
    ASSERT_TRUE(Admin(Element(compactIndex, 51)));
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Final index size") > runsBefore; },
                        kIndexingLimitSeconds));
    // Results as before, through culler; the status tells the index's size
    // and the end of the last update.
    ReplyTree status(mClient->Admin(Element(getIndexStatus, 54)));
    int documents = -1, sizeKB = -1, compactKB = -1;
    XMLHelper::GetInt(status.node, resultDocumentCount, documents);
    XMLHelper::GetInt(status.node, resultIndexSizeKB, sizeKB);
    XMLHelper::GetInt(status.node, resultIndexCompactSizeKB, compactKB);
    EXPECT_EQ(documents, kFiles - kRemoved + kFolders);
    EXPECT_GT(sizeKB, 0);
    EXPECT_GE(compactKB, 0);
    EXPECT_NE(XMLHelper::GetElement(status.node, resultLastUpdateDate), nullptr);
    EXPECT_EQ(Search("common"), common);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(Search(LetterWord(i)), each[static_cast<size_t>(i)]) << LetterWord(i);

    // An unknown command is refused; Quit gets no answer and ends the process.
    EXPECT_FALSE(Admin(Element(rebuildIndex, 52)));
    mClient->Send(wimbrelAdmin, Element(quit, 53));
    ASSERT_TRUE(mCuller.WaitForExit());
    mClient.reset();

    // The removed documents are purged from the engine's counts.
    Wimbrel* engine = Wimbrel::New();
    DocDataFormat format;
    unsigned major = kCurrentDocDataMajor, minor = kCurrentDocDataMinor;
    engine->Open(MakeClassCode("Wbrl"), MakeClassCode("Indx"), major, minor, mCuller.IndexPath().c_str(), "Index",
                 false, 8, -1, &format, &format, false);
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compaction = 0;
    engine->Statistics(docs, deleted, words, size, compaction);
    engine->Close();
    delete engine;
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(docs, kFiles - kRemoved + kFolders);
}

TEST_F(PipelineTest, ReindexedFilesArePurgedInTheBackground)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 30;
    IndexFirstFiles(a, kFiles);
    // Every file changed: each one is indexed again, its old document deleted.
    const std::string log = mCuller.IndexPath() + "/auto-compact.log";
    const int runsBefore = CountOf(ReadText(log), "Final index size");
    for (int i = 0; i < kFiles; ++i)
        Touch(a + "/f" + std::to_string(i) + ".txt", "second " + LetterWord(i) + "\n", 10);
    ASSERT_TRUE(Admin(Element(updateIndex, 60)));
    WaitForSessions(3);
    // No CompactIndex: culler purges on its own once the session has ended.
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Final index size") > runsBefore; },
                        kIndexingLimitSeconds));
    EXPECT_EQ(Search("second").size(), static_cast<size_t>(kFiles));
    EXPECT_TRUE(Search("first").empty());
    Stop();

    IndexReader index(mCuller.IndexPath());
    EXPECT_EQ(index.Documents(), kFiles + 1);
    EXPECT_EQ(index.Find(LetterWord(3)), std::multiset<std::string>{a + "/f3.txt"});
}

// The folder holds the files before held, each unchanged, and no other.
void ExpectSameFiles(const std::map<std::string, std::string>& before, const std::string& folder)
{
    const std::map<std::string, std::string> after = FolderFiles(folder);
    for (const auto& [name, content] : after) {
        const auto found = before.find(name);
        EXPECT_TRUE(found != before.end() && found->second == content)
            << name << (found == before.end() ? " made" : " changed");
    }
    for (const auto& [name, content] : before)
        EXPECT_TRUE(after.count(name) != 0) << name << " gone";
}

// Another index's folder made as a copy of index beside it, with its files,
// to be moved into index's place (index then moved away).
struct ReplacingFolder {
    explicit ReplacingFolder(const std::string& indexPath)
        : index(indexPath), copy(indexPath + ".copy"), moved(indexPath + ".moved")
    {
        std::filesystem::copy(index, copy, std::filesystem::copy_options::recursive);
        before = FolderFiles(copy);
    }
    bool Swap() const { return rename(index.c_str(), moved.c_str()) == 0 && rename(copy.c_str(), index.c_str()) == 0; }

    std::string index, copy, moved;
    std::map<std::string, std::string> before;
};

// The index folder is moved away while its culler serves it and another
// index's folder (a copy of it) takes its place; an update then deletes
// every document, which the culler purges on its own, switching to the
// compacted files by name and opening them again. The folder now at its
// path is another index's: the culler ends, leaving it as it was (before,
// the switch renamed that index's files and the culler served them).
TEST_F(PipelineTest, ACullerWhoseFolderIsReplacedWhileItServesEndsLeavingTheNewFolder)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 20;
    IndexFirstFiles(a, kFiles);
    const std::string index = mCuller.IndexPath();
    const ReplacingFolder other(index);
    const std::string& moved = other.moved;
    ASSERT_TRUE(other.Swap());

    // Whether the culler sees the folder replaced before the update or as
    // its purge would switch files, it ends by itself without serving the
    // folder now in its place.
    for (int i = 0; i < kFiles; ++i)
        Touch(a + "/f" + std::to_string(i) + ".txt", "second " + LetterWord(i) + "\n", 10);
    const ReplyTree update(mClient->Admin(Element(updateIndex, 60)));
    ExpectQuitForReplacedFolder(moved);
    Stop();

    ExpectSameFiles(other.before, index);
    IndexReader reader(index);
    EXPECT_EQ(reader.Find(LetterWord(3)), std::multiset<std::string>{a + "/f3.txt"});
}

// Another folder moved into the index's place once the compaction that
// ends an update has seen its own folder there, as it gives the compacted
// files the current names: the renames and the page sums stay in the
// culler's own folder, and the one now in its place is left as it was.
TEST_F(PipelineTest, AFolderMovedInAsACompactionSwitchesFilesKeepsItsOwn)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "first " + LetterWord(i) + "\n");
    WriteSettings({Location(a, true)});
    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", "culler rename Index.mapCpt +1\n");
    {
        ScopedJournalHold hold(gate);
        Start(kGleanerProgram);
    }
    WaitForSessions(2);
    const std::string index = mCuller.IndexPath();
    const ReplacingFolder other(index);
    const std::string& moved = other.moved;

    WriteFile(gate + "/armed", "");
    for (int i = 0; i < kFiles; ++i)
        Touch(a + "/f" + std::to_string(i) + ".txt", "second " + LetterWord(i) + "\n", 10);
    const ReplyTree update(mClient->Admin(Element(updateIndex, 60)));
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds)) << mCuller.Log();
    ASSERT_TRUE(other.Swap());
    WriteFile(gate + "/release", "");
    ExpectQuitForReplacedFolder(moved);
    Stop();

    ExpectSameFiles(other.before, index);
    IndexReader reader(index);
    EXPECT_EQ(reader.Find(LetterWord(3)), std::multiset<std::string>{a + "/f3.txt"});
    // The culler's own folder holds its compacted files under the current
    // names: the next culler opens it.
    EXPECT_FALSE(PathExists(moved + "/Index.mapCpt"));
    IndexReader own(moved, true);
    EXPECT_EQ(own.Find(LetterWord(3)), std::multiset<std::string>{a + "/f3.txt"});
}

// Another folder moved into the index's place as the culler's first
// compaction step (at its start) opens its log, the folder looked at: the
// log's lines go to the culler's own folder, and the one now in its place is
// left as it was.
TEST_F(PipelineTest, AFolderMovedInAsTheCompactionLogOpensGetsNoneOfItsLines)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 20;
    IndexFirstFiles(a, kFiles);
    const std::string index = mCuller.IndexPath();
    Stop();
    const ReplacingFolder other(index);
    const std::string& moved = other.moved;
    ASSERT_NE(other.before.count("auto-compact.log"), 0u);

    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", "culler create auto-compact.log 1\n");
    WriteFile(gate + "/armed", "");
    {
        ScopedJournalHold hold(gate);
        Start(kGleanerProgram);
    }
    const bool held = WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds);
    if (held) {
        EXPECT_TRUE(other.Swap());
    }
    WriteFile(gate + "/release", "");
    ASSERT_TRUE(held) << mCuller.Log();
    ExpectQuitForReplacedFolder(moved);
    Stop();

    ExpectSameFiles(other.before, index);
    EXPECT_NE(ReadText(moved + "/auto-compact.log").size(), other.before.at("auto-compact.log").size());
}

// The index's writes fail during an update; as the culler opens the index
// again once they pass, it meets damage (a damage mark left meanwhile) and
// deletes the damaged files to rebuild it. Held there, its last look at the
// folder made, another index's folder (a copy of it) is moved into its
// place: the culler ends, saying so, and the folder now in its place keeps
// its files, unmarked.
TEST_F(PipelineTest, DamageMetOpeningAgainAfterFailedWritesLeavesAFolderMovedIntoItsPlace)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 12;
    IndexFirstFiles(a, kFiles);
    const std::string index = mCuller.IndexPath();
    Stop();
    const ReplacingFolder other(index);
    const std::string& moved = other.moved;

    const std::string faults = Folder("faults");
    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", "culler unlink Index.toc +1\n");
    {
        ScopedEnv preload("LD_PRELOAD",
                          WIMBREL_BINARY_DIR "/lib/writefault.so " WIMBREL_BINARY_DIR "/lib/journalhold.so");
        ScopedEnv fault("WIMBREL_TEST_FAIL_WRITES", faults.c_str());
        ScopedEnv hold("WIMBREL_TEST_HOLD_JOURNAL", gate.c_str());
        Start(kGleanerProgram);
    }
    WriteFile(faults + "/failing", "");
    for (int i = 0; i < kFiles; ++i)
        Touch(a + "/f" + std::to_string(i) + ".txt", "second " + LetterWord(i) + "\n", 10);
    const int sessionsBefore = SessionsDone();
    ASSERT_TRUE(Admin(Element(updateIndex, 3)));
    ASSERT_TRUE(WaitFor([&] { return PathExists(faults + "/failed"); }, kIndexingLimitSeconds)) << mCuller.Log();
    ASSERT_TRUE(WaitFor([&] { return SessionsDone() > sessionsBefore; }, kIndexingLimitSeconds)) << mCuller.Log();
    WriteFile(index + "/Index.dirty", "");
    WriteFile(gate + "/armed", "");
    ASSERT_EQ(unlink((faults + "/failing").c_str()), 0);
    const bool held = WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds);
    if (held) {
        EXPECT_TRUE(other.Swap());
    }
    WriteFile(gate + "/release", "");
    ASSERT_TRUE(held) << mCuller.Log();
    ExpectQuitForReplacedFolder(moved);
    Stop();

    ExpectSameFiles(other.before, index);
    IndexReader reader(index);
    EXPECT_EQ(reader.Find(LetterWord(3)), std::multiset<std::string>{a + "/f3.txt"});
}

// A first run adds each file by name, then its contents in its place: the
// update ends only once the purge of the name entries has ended, so the
// index is at its resting size when it says it is idle.
TEST_F(PipelineTest, AFirstRunEndsWithItsReplacedEntriesPurged)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(a + "/f" + std::to_string(i) + ".txt", "quince " + LetterWord(i) + "\n");
    WriteSettings({Location(a, true)});
    Start(kGleanerProgram);
    WaitForSessions(2);
    const std::string log = mCuller.IndexPath() + "/auto-compact.log";
    EXPECT_EQ(CountOf(ReadText(log), "Final index size"), 1) << ReadText(log);
    EXPECT_EQ(Search("quince").size(), static_cast<size_t>(kFiles));
    Stop();

    IndexReader index(mCuller.IndexPath());
    EXPECT_EQ(index.Deleted(), 0);
    EXPECT_EQ(index.Documents(), kFiles + 1);
    EXPECT_EQ(index.Find(LetterWord(7)), std::multiset<std::string>{a + "/f7.txt"});
}

// A culler killed while the compaction that ends a first run goes on (many
// words: many steps): searches were answered meanwhile, the update's end was
// already recorded, and the next culler finishes the purge.
TEST_F(PipelineTest, KilledWhileAFirstRunCompactsKeepsItsEndAndItsDocuments)
{
    const std::string a = Folder("A");
    constexpr int kFiles = 40, kWordsEach = 400;
    for (int i = 0; i < kFiles; ++i) {
        std::string text = "quince";
        for (int w = 0; w < kWordsEach; ++w)
            text += " " + LetterWord(i * kWordsEach + w);
        WriteFile(a + "/f" + std::to_string(i) + ".txt", text + "\n");
    }
    WriteSettings({Location(a, true)});
    const auto lastUpdate = [&] {
        ReplyTree status(mClient->Admin(Element(getIndexStatus, 70)));
        int64_t date = 0;
        XMLHelper::GetDateTime(status.node, resultLastUpdateDate, date);
        return date;
    };
    Start(kGleanerProgram);
    // A state other than idle once the update's end is recorded: compacting.
    // (The log's line for the contents pass comes within the action that
    // ends the update, before its status is published.)
    bool compacting = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            const bool ended = SessionsDone() >= 2 && lastUpdate() != 0;
            compacting = ended && GetStatus().status != kIndexStateIdle;
            return ended;
        },
        kIndexingLimitSeconds));
    if (compacting) {
        EXPECT_EQ(Search("quince").size(), static_cast<size_t>(kFiles));
    }
    mClient.reset();
    mCuller.Kill();

    Start(kGleanerProgram);
    EXPECT_NE(lastUpdate(), 0) << (compacting ? "killed while compacting" : "killed after the compaction");
    const std::string log = mCuller.IndexPath() + "/auto-compact.log";
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(log), "Final index size") >= 1; }, kIndexingLimitSeconds));
    EXPECT_EQ(Search("quince").size(), static_cast<size_t>(kFiles));
    Stop();

    IndexReader index(mCuller.IndexPath());
    EXPECT_EQ(index.Deleted(), 0);
    EXPECT_EQ(index.Documents(), kFiles + 1);
    EXPECT_EQ(index.Find(LetterWord(7 * kWordsEach + 3)), std::multiset<std::string>{a + "/f7.txt"});
}

// ---- Files that change while runs go ----

// A tree of authored files in a few folders whose dates, contents and names a
// thread changes in bursts at random moments while a run goes. Every name
// holds the word "churn"; a file's text holds its own word and the word of
// its current revision.
class ChurningTree {
public:
    ChurningTree(const std::string& root, int folders, int filesEach, unsigned seed) : mRoot(root), mRandom(seed)
    {
        for (int f = 0; f < folders; ++f) {
            const std::string folder = root + "/churn-" + LettersWord("dir", f);
            mkdir(folder.c_str(), 0700);
            for (int i = 0; i < filesEach; ++i) {
                mFiles.push_back(File{folder, f * filesEach + i, 0, 0});
                Write(mFiles.back());
            }
        }
    }
    ~ChurningTree() { Stop(); }
    ChurningTree(const ChurningTree&) = delete;
    ChurningTree& operator=(const ChurningTree&) = delete;

    // Changes bursts of files until Stop, or until `seconds` have passed.
    void Start(double seconds)
    {
        Stop();
        mStop = false;
        mThread = std::thread([this, seconds] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!mStop && std::chrono::steady_clock::now() < end) {
                Burst();
                CThread::Sleep(std::uniform_int_distribution<int>(0, 60)(mRandom) / 1000.0);
            }
        });
    }
    void Stop()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }
    // The words whose hit lists are compared: "churn", each file's own word,
    // each revision word ever written (old ones must find nothing), each
    // name word ever given and each folder's word. Call when stopped.
    std::vector<std::string> Queries() const
    {
        std::vector<std::string> queries = {"churn"};
        queries.insert(queries.end(), mWordsUsed.begin(), mWordsUsed.end());
        return queries;
    }
    int Changes() const { return mChanges; }

private:
    struct File {
        std::string folder;
        int id;
        int revision;
        int name;
    };
    std::string PathOf(const File& file) const
    {
        return file.folder + "/churn-" + LettersWord("name", file.id * 64 + file.name % 64) + ".txt";
    }
    void Write(File& file)
    {
        const std::string revision = LettersWord("rev", file.id * 64 + file.revision % 64);
        std::ofstream(PathOf(file), std::ios::binary | std::ios::trunc)
            << "churn " << LettersWord("file", file.id) << " " << revision << "\n";
        mWordsUsed.insert(LettersWord("file", file.id));
        mWordsUsed.insert(revision);
        mWordsUsed.insert(LettersWord("name", file.id * 64 + file.name % 64));
        mWordsUsed.insert(file.folder.substr(file.folder.rfind('-') + 1));
    }
    void Burst()
    {
        const int count = std::uniform_int_distribution<int>(1, 40)(mRandom);
        for (int n = 0; n < count; ++n) {
            File& file = mFiles[std::uniform_int_distribution<size_t>(0, mFiles.size() - 1)(mRandom)];
            switch (std::uniform_int_distribution<int>(0, 2)(mRandom)) {
            case 0: {  // the date only, contents unchanged
                const time_t when = time(nullptr) - std::uniform_int_distribution<int>(1, 1000000)(mRandom);
                utimbuf times{when, when};
                utime(PathOf(file).c_str(), &times);
                break;
            }
            case 1:  // the contents
                ++file.revision;
                Write(file);
                break;
            default: {  // the name
                const std::string from = PathOf(file);
                ++file.name;
                rename(from.c_str(), PathOf(file).c_str());
                mWordsUsed.insert(LettersWord("name", file.id * 64 + file.name % 64));
                break;
            }
            }
            ++mChanges;
        }
    }

    std::string mRoot;
    std::vector<File> mFiles;
    std::set<std::string> mWordsUsed;
    std::mt19937 mRandom;
    std::thread mThread;
    std::atomic<bool> mStop{true};
    int mChanges = 0;
};

class ChurnTest : public PipelineTest {
protected:
    // Waits until the index is idle: the run asked for has ended.
    bool WaitForIdle()
    {
        return WaitFor([&] { return GetStatus().status == kIndexStateIdle; }, kIndexingLimitSeconds);
    }
    // Every document counted is reached by a search: each name holds "churn".
    void ExpectCountReached(const std::string& when)
    {
        const std::multiset<std::string> reached = Search("churn");
        const std::set<std::string> distinct(reached.begin(), reached.end());
        EXPECT_EQ(distinct.size(), reached.size()) << when << ": a path is indexed twice";
        EXPECT_EQ(GetStatus().documents, static_cast<int>(reached.size())) << when;
    }
    std::map<std::string, std::multiset<std::string>> HitLists(const std::vector<std::string>& queries)
    {
        std::map<std::string, std::multiset<std::string>> lists;
        for (const std::string& query : queries)
            lists[query] = Search(query);
        return lists;
    }
};

// Runs (a fresh index, then updates) while a thread changes the dates,
// contents and names of bursts of files at random moments, with the crawler
// of each case: the stand-in crawler pausing as the crawler does, its file
// references and answers jittered and its answers late (the last ones come
// after the walk's end), and the crawler itself. After each run the count is
// what a search reaches; after the update that follows it with the tree at
// rest, every hit list equals that of a clean index of the tree.
TEST_F(ChurnTest, RunsWhileFilesChangeLoseNoDocument)
{
    struct Case {
        const char* name;
        std::string crawler;
        const char* mode;
        const char* cleanMode;
    };
    // The clean index is made with the same crawler (the crawler reports
    // folders too, the stand-in files only).
    const Case cases[] = {
        {"stand-in crawler, paused and late", kFakeCrawlerProgram, "walk,pause,jitter:2,pace:1", "walk"},
        {"crawler", kGleanerProgram, nullptr, nullptr},
    };
    constexpr int kFreshRuns = 2, kUpdates = 3;
    unsigned seed = 97;
    for (const Case& c : cases) {
        for (int fresh = 0; fresh < kFreshRuns; ++fresh, ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", fresh run " + std::to_string(fresh) + ", seed " +
                         std::to_string(seed));
            std::filesystem::remove_all(mCuller.IndexPath());
            const std::string root = mCuller.Root() / ("churn-tree" + std::to_string(seed));
            mkdir(root.c_str(), 0700);
            ChurningTree tree(root, 4, 60, seed);
            std::mt19937 random(seed);
            auto changeFor = [&] { return std::uniform_int_distribution<int>(0, 1500)(random) / 1000.0; };
            mCuller.SetCrawlerMode(c.mode);
            WriteSettings({Location(root, true)});
            for (int run = 0; run <= kUpdates; ++run) {
                const std::string when = run == 0 ? "the first run" : "update " + std::to_string(run);
                tree.Start(changeFor());
                if (run == 0)
                    Start(c.crawler);
                ASSERT_TRUE(Admin(Element(updateIndex, 40 + run)));
                ASSERT_TRUE(WaitForIdle()) << when;
                tree.Stop();
                ExpectCountReached(when);
                // The tree at rest: the next update brings the index to it.
                ASSERT_TRUE(Admin(Element(updateIndex, 60 + run)));
                ASSERT_TRUE(WaitForIdle()) << when;
                ExpectCountReached(when + ", then one at rest");
            }
            const std::vector<std::string> queries = tree.Queries();
            const auto churned = HitLists(queries);
            Stop();

            // A clean index of the tree as it is now.
            std::filesystem::remove_all(mCuller.IndexPath());
            WriteSettings({Location(root, true)});
            mCuller.SetCrawlerMode(c.cleanMode);
            Start(c.crawler);
            ASSERT_TRUE(Admin(Element(updateIndex, 80)));
            ASSERT_TRUE(WaitForIdle());
            const auto clean = HitLists(queries);
            Stop();
            EXPECT_GE(clean.at("churn").size(), 4u * 60u);
            int differing = 0;
            for (const std::string& query : queries)
                if (churned.at(query) != clean.at(query) && ++differing <= 10)
                    ADD_FAILURE() << "\"" << query << "\": " << churned.at(query).size() << " hits after the runs, "
                                  << clean.at(query).size() << " in a clean index";
            EXPECT_EQ(differing, 0) << "of " << queries.size() << " hit lists, after " << tree.Changes()
                                    << " changes";
        }
    }
}

// Damage found while culler serves, with real culler and gleaner processes:
// the request that meets it is answered with an error, and the same process
// rebuilds the index in place and serves every document again.
class ServingDamageTest : public PipelineTest {
protected:
    static constexpr int kFiles = 30;
    static constexpr int kWords = 100;

    // Files with enough words and long enough names that the occurrence and
    // record files hold more pages than the first, read at open; indexed, and
    // the purge of the documents their contents replaced ended (it opens the
    // set again: nothing but first pages stays in the engine's caches).
    void IndexManyPages()
    {
        folder = Folder("A");
        for (int i = 0; i < kFiles; ++i) {
            std::string text = "medlar m" + std::to_string(i);
            for (int w = 0; w < kWords; ++w)
                text += " " + LetterWord(i * kWords + w);
            WriteFile(File(i), text + "\n");
        }
        WriteSettings({Location(folder, true)});
        Start(kGleanerProgram);
        WaitForSessions(2);
        const std::string compactLog = mCuller.IndexPath() + "/auto-compact.log";
        ASSERT_TRUE(WaitFor([&] { return CountOf(ReadText(compactLog), "Final index size") > 0; },
                            kIndexingLimitSeconds));
        culler = mCuller.Pid();
        logged = mCuller.Log().size();
    }
    std::string File(int i) const { return folder + "/f" + std::to_string(i) + "-" + std::string(120, 'n') + ".txt"; }
    // Every byte of the index file past its first page is changed on disk.
    void ChangePagesAfterTheFirst(const char* name)
    {
        const std::string file = mCuller.IndexPath() + name;
        std::string bytes = ReadText(file);
        ASSERT_GT(bytes.size(), 4096u) << name;
        for (size_t i = 4096; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(~bytes[i]);
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The answer to a search of every word, which meets the changed pages.
    mxml_node_t* SearchMeetingTheDamage()
    {
        mxml_node_t* search = Element(WimbrelProtocol::search, 51);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, std::string("uniq*"), true);
        return mClient->Query(search);
    }
    // What culler logged since the damage.
    std::string LogSince() const { return mCuller.Log().substr(logged); }
    void ExpectRebuiltInPlace()
    {
        EXPECT_TRUE(WaitFor([&] { return Search("medlar").size() == kFiles; }, kIndexingLimitSeconds))
            << mCuller.Log();
        EXPECT_EQ(Search("m1"), std::multiset<std::string>{File(1)});
        EXPECT_EQ(Search(LetterWord(kFiles * kWords - 1)), std::multiset<std::string>{File(kFiles - 1)});
        EXPECT_FALSE(mCuller.Reap());
        EXPECT_EQ(mCuller.Pid(), culler);
        const std::string log = LogSince();
        EXPECT_NE(log.find("### the index is damaged; it is rebuilt from its indexed locations ###"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("index deleted and created again"), std::string::npos) << log;
        // The damage mark went with the damaged set.
        EXPECT_FALSE(std::ifstream(mCuller.IndexPath() + "/Index.dirty").good());
    }

    void ExpectFolderReplacedAsDamageIsMarkedLeftAsItWas(const char* at);

    std::string folder;
    int culler = 0;
    size_t logged = 0;
};

TEST_F(ServingDamageTest, ASearchThatMeetsDamageFailsAndTheIndexComesBack)
{
    ASSERT_NO_FATAL_FAILURE(IndexManyPages());
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.map"));
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.data"));
    ReplyTree answer(SearchMeetingTheDamage());
    ASSERT_NE(XMLHelper::GetElement(answer.node, foundDocuments), nullptr) << "an answer, not an empty document";
    int errorOf = 0;
    XMLHelper::GetInt(answer.node, WimbrelProtocol::error, errorOf);
    EXPECT_EQ(errorOf, errorIndexRebuilding);
    EXPECT_EQ(XMLHelper::GetElement(answer.node, document), nullptr);
    ExpectRebuiltInPlace();
    Stop();
}

// A search meets damage, and as the culler marks the index to be rebuilt
// (held at `at`, its write of the rebuild mark or of the damage mark, or its
// deletion of the damaged files)
// another index's folder is moved into its place: the culler ends, saying
// so, and the new folder is neither marked nor emptied.
void ServingDamageTest::ExpectFolderReplacedAsDamageIsMarkedLeftAsItWas(const char* at)
{
    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", std::string(at) + "\n");
    {
        ScopedJournalHold hold(gate);
        ASSERT_NO_FATAL_FAILURE(IndexManyPages());
    }
    const std::string index = mCuller.IndexPath();
    const ReplacingFolder other(index);
    const std::string& moved = other.moved;
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.map"));
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.data"));
    WriteFile(gate + "/armed", "");
    std::thread asker([&] {
        try {
            ReplyTree answer(SearchMeetingTheDamage());
        } catch (...) {
            // The culler may end before it answers.
        }
    });
    const bool held = WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds);
    if (held) {
        EXPECT_TRUE(other.Swap());
    }
    WriteFile(gate + "/release", "");
    asker.join();
    ASSERT_TRUE(held) << mCuller.Log();
    ExpectQuitForReplacedFolder(moved);
    Stop();
    EXPECT_FALSE(PathExists(index + "/IndexRebuilding"));
    EXPECT_FALSE(PathExists(index + "/Index.dirty"));
    IndexReader reader(index);
    EXPECT_EQ(reader.Find("medlar").size(), static_cast<size_t>(kFiles));
}

TEST_F(ServingDamageTest, DamageMetAsTheFolderIsReplacedLeavesTheNewFolderUnmarked)
{
    ExpectFolderReplacedAsDamageIsMarkedLeftAsItWas("culler create IndexRebuilding* 1");
}

TEST_F(ServingDamageTest, DamageMarkedAsTheFolderIsReplacedLeavesTheNewFolderUnmarked)
{
    ExpectFolderReplacedAsDamageIsMarkedLeftAsItWas("culler create Index.dirty* 1");
}

// Held as it deletes the damaged files, its last look at the folder made.
TEST_F(ServingDamageTest, DamagedFilesDeletedAsTheFolderIsReplacedLeaveTheNewFoldersOwn)
{
    ExpectFolderReplacedAsDamageIsMarkedLeftAsItWas("culler unlink Index.toc +1");
}

// Damage-mark writes cut short in the index folder: "Index.dirty.tmp" or
// "Index.dirty.N.tmp".
std::vector<std::string> DamageMarkWritesLeft(const std::string& index)
{
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(index)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Index.dirty.", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            left.push_back(name);
    }
    return left;
}

// The culler is killed as it marks the index damaged, its mark written but
// not yet renamed into place: its next start, rebuilding the index, removes
// the mark's temporary file.
TEST_F(ServingDamageTest, ADamageMarkWriteCutShortByAKillIsRemovedAtTheNextStart)
{
    const std::string gate = Folder("gate");
    WriteFile(gate + "/at", "culler rename Index.dirty* 1\n");
    {
        ScopedJournalHold hold(gate);
        ASSERT_NO_FATAL_FAILURE(IndexManyPages());
    }
    const std::string index = mCuller.IndexPath();
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.map"));
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.data"));
    WriteFile(gate + "/armed", "");
    std::thread asker([&] {
        try {
            ReplyTree answer(SearchMeetingTheDamage());
        } catch (...) {
            // The culler is killed before it answers.
        }
    });
    const bool held = WaitFor([&] { return PathExists(gate + "/held"); }, kIndexingLimitSeconds);
    mCuller.Kill();
    asker.join();
    mClient.reset();
    ASSERT_TRUE(held) << mCuller.Log();
    ASSERT_FALSE(DamageMarkWritesLeft(index).empty());

    ASSERT_NO_FATAL_FAILURE(Start(kGleanerProgram));
    EXPECT_TRUE(WaitFor([&] { return Search("medlar").size() == kFiles; }, kIndexingLimitSeconds))
        << mCuller.Log();
    EXPECT_EQ(DamageMarkWritesLeft(index), std::vector<std::string>{});
    Stop();
}

namespace {

// The process of that name whose parent is parent; 0 when none.
int ChildNamed(int parent, const std::string& name)
{
    for (const ListedProcess& process : RunningProcesses())
        if (process.parent == parent && process.name == name)
            return process.pid;
    return 0;
}

// Holds a process stopped (SIGSTOP) until it goes out of scope.
class StoppedProcess {
public:
    explicit StoppedProcess(int pid) : mPid(pid) { kill(mPid, SIGSTOP); }
    ~StoppedProcess() { Resume(); }
    void Resume()
    {
        if (mPid > 0)
            kill(mPid, SIGCONT);
        mPid = 0;
    }

private:
    int mPid;
};

}  // namespace

// One zeroed page of the occurrence data: from the search that meets it
// until the rebuild has indexed every file again, every search and document
// request answers the rebuild's error (never a short list with Error 0) and
// the status says so; then the full answers. The crawler is held stopped
// meanwhile, so that the rebuild cannot end before the searches are made.
TEST_F(ServingDamageTest, SearchesAnswerTheRebuildErrorUntilTheRebuildEnds)
{
    ASSERT_NO_FATAL_FAILURE(IndexManyPages());
    const int documentID = FirstID("m1");
    ASSERT_GT(documentID, 0);
    const int gleaner = ChildNamed(mCuller.Pid(), "gleaner");
    ASSERT_GT(gleaner, 0) << "the crawler of the culler";
    StoppedProcess stopped(gleaner);
    {
        const std::string file = mCuller.IndexPath() + "/Index.data";
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(4096);
        const std::string zeros(4096, '\0');
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(out.good()) << file;
    }
    struct Answer {
        int error = 0;  // a list carries no Error
        size_t documents = 0;
    };
    auto ask = [&](const std::string& text) {
        mxml_node_t* search = Element(WimbrelProtocol::search, 61);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
        XMLHelper::AddInt(search, maxResults, 1000);
        ReplyTree answer(mClient->Query(search));
        Answer got;
        XMLHelper::GetInt(answer.node, WimbrelProtocol::error, got.error);
        for (mxml_node_t* doc = XMLHelper::GetElement(answer.node, document); doc;
             doc = XMLHelper::GetNextTwinElement(doc))
            ++got.documents;
        return got;
    };
    const Answer met = ask("uniq*");
    EXPECT_EQ(met.error, errorIndexRebuilding) << "the search that meets the damage";
    EXPECT_EQ(met.documents, 0u);
    for (const char* text : {"medlar", "m1", "uniq*"}) {
        const Answer during = ask(text);
        EXPECT_EQ(during.error, errorIndexRebuilding) << text;
        EXPECT_EQ(during.documents, 0u) << text;
    }
    mxml_node_t* getData = Element(WimbrelProtocol::getDocData, 62);
    XMLHelper::AddInt(getData, WimbrelProtocol::id, documentID);
    ReplyTree data(mClient->Query(getData));
    int dataError = 0;
    XMLHelper::GetInt(data.node, WimbrelProtocol::error, dataError);
    EXPECT_EQ(dataError, errorIndexRebuilding);
    EXPECT_EQ(XMLHelper::GetElement(data.node, document), nullptr) << "no data of another document";
    EXPECT_TRUE(GetStatus().rebuilding);

    stopped.Resume();
    int errors = 0;
    const bool full = WaitFor(
        [&] {
            const Answer answer = ask("medlar");
            if (answer.error == errorIndexRebuilding && answer.documents == 0) {
                ++errors;
                return false;
            }
            EXPECT_EQ(answer.error, 0);
            EXPECT_EQ(answer.documents, static_cast<size_t>(kFiles)) << "never a short list";
            return true;
        },
        kIndexingLimitSeconds);
    ASSERT_TRUE(full) << "the full answer after the rebuild (" << errors << " answered the rebuild's error)";
    ExpectRebuiltInPlace();
    EXPECT_FALSE(GetStatus().rebuilding);
    EXPECT_NE(LogSince().find("it answers searches again"), std::string::npos) << LogSince();
    Stop();
}

// Damage met by a crawl (an update looking up the records of the files it
// walks): the crawl is stopped, and the set rebuilt once it has ended.
TEST_F(ServingDamageTest, DamageMetByAnUpdateStopsItAndTheIndexComesBack)
{
    ASSERT_NO_FATAL_FAILURE(IndexManyPages());
    ASSERT_NO_FATAL_FAILURE(ChangePagesAfterTheFirst("/Index.docData"));
    ASSERT_TRUE(Admin(Element(updateIndex, 52)));
    ExpectRebuiltInPlace();
    // The update's walk ended (stopped) before the set was deleted.
    const std::string log = LogSince();
    const size_t damaged = log.find("### the index is damaged");
    const size_t ended = log.find("Indexing done in", damaged);
    const size_t deleted = log.find("index deleted and created again");
    EXPECT_LT(ended, deleted) << log;
    Stop();
}
