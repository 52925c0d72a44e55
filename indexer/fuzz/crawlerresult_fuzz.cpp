// Crawler results as the indexer receives them: CrawlerResult and
// ExtractorResult documents handed to the result receiver, whose elements
// the indexer thread handles (FileRef, FileContent, CrawlingPaused,
// CrawlingDone) during an update of a small index.
//
// The input is split at its zero bytes into at most kMaxDocuments documents.
// The actions run on the fuzzing thread, as the indexer thread runs them; a
// crawl session is running when each input starts (a new one is started
// after a CrawlingDone ended it). Extract and crawl commands the indexer
// queues for its crawler are dropped.
//
// Checks: memory faults and leaks through the sanitizers; after each input
// the index's statistics still read, with no more deleted documents than
// documents.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/crawlerlinkthreads.h"
#include "indexer/crawlqueue.h"
#include "indexer/indexer.h"
#include "indexer/tests/support/cullerindex.h"

namespace {

constexpr size_t kMaxDocuments = 16;
constexpr int kDocumentCount = 20;
constexpr long long kLogLimit = 1024 * 1024;

std::string gRoot;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveRoot() { nftw(gRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string MakeFolder(const std::string& path)
{
    mkdir(path.c_str(), 0700);
    return path;
}

void BuildIndex(const std::string& folder)
{
    CullerIndexWriter index(folder);
    for (int i = 0; i < kDocumentCount; ++i) {
        const std::string path = "/docs/file" + std::to_string(i) + ".txt";
        const std::string title = "Title" + std::to_string(i);
        DocDataFields data;
        data.mPath = path.c_str();
        data.mTitle = title.c_str();
        index.Add("shared word" + std::to_string(i), title, data);
    }
    index.Finish(CullerIndexWriter::WithLocation("/docs", "Docs"));
}

}  // namespace

// Runs the indexer's handling of crawler results on the calling thread.
class IndexerHarness {
public:
    static Indexer* Start(const std::string& indexPath)
    {
        Indexer* indexer = new Indexer("culler");
        indexer->mLog = new CLogFile();
        indexer->mLog->OpenLogFile(indexPath + "/WimbrelIndexer.log", kLogLimit);
        indexer->mLog->mDetailMask = kIndexerLogMask;
        indexer->mIndexPath = indexPath;
        indexer->ReadConfigFile();
        indexer->OpenIndex(indexPath);
        return indexer;
    }

    // A session over the index's location is running.
    static void EnsureSession(Indexer* indexer)
    {
        if (indexer->mSessionRunning)
            return;
        if (indexer->mCrawlQueue.Empty())
            indexer->QueueCrawlerSession(indexer->mConfig.mSettings.mLocations.front(), 7, PhaseUpdate, ustring(), 0,
                                         true);
        indexer->CheckCrawlerQueue();
    }

    // Handles every queued action, then drops what was queued for the crawler.
    static void Drain(Indexer* indexer)
    {
        IndexerAction::Action action;
        while (indexer->mActions.TimedGet(&action, 0)) {
            try {
                indexer->HandleAction(action);
            } catch (...) {
                indexer->LogCurrentException();
            }
            indexer->LogExceptionPipe();
        }
        CrawlerCommandSender::Command command;
        while (indexer->mCrawlerCommands.TimedGet(&command, 0))
            if (command.node)
                mxmlDelete(command.node);
    }

    static void Check(Indexer* indexer)
    {
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        indexer->mEngine->Statistics(docs, deleted, words, size, compaction);
        FUZZ_CHECK(docs >= deleted);
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Indexer* indexer = nullptr;
    static CrawlerResultReceiver* receiver = nullptr;
    if (!indexer) {
        char pattern[] = "/tmp/wimbrel-crawlerresult-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            abort();
        gRoot = pattern;
        atexit(RemoveRoot);
        const std::string home = MakeFolder(gRoot + "/home");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", MakeFolder(gRoot + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", MakeFolder(home + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", MakeFolder(home + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", MakeFolder(home + "/state").c_str(), 1);
        const std::string index = MakeFolder(gRoot + "/index.wbindex");
        BuildIndex(index);
        indexer = IndexerHarness::Start(index);
        receiver = new CrawlerResultReceiver(nullptr, nullptr, indexer, nullptr);
    }
    IndexerHarness::EnsureSession(indexer);
    IndexerHarness::Drain(indexer);

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t documents = 0; start <= input.size() && documents < kMaxDocuments; ++documents) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string body = input.substr(start, end - start);
        start = end + 1;
        mxml_node_t* document = XMLHelper::LoadFromString(body.c_str());
        if (!document)
            continue;
        receiver->ProcessXMLResult(document);
        mxmlDelete(document);
        IndexerHarness::Drain(indexer);
    }
    IndexerHarness::Check(indexer);
    return 0;
}
