// Client library benchmark: a search that returns 10,000 hits, timed through
// the C API from WBPerformSearch to the results callback (hits stored,
// categorised and sorted), beside the protocol client's time for the same
// query on the same culler; then PrepareResults over synthetic items in
// each sort order. Prints one line a figure.
//
//   clientsearch_bench [--docs N] [--runs N] [--items N] [--bin DIR]
//
// --bin names the folder holding culler and fakecrawler (default: the
// build's bin folder). The run uses a private runtime folder of its own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "client/resultstore.h"
#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/docdata.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/tests/support/cullerindex.h"
#include "support/benchsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The culler gets this key in its parameters and both clients log in with it, so the three uses
// must agree.
constexpr char kLocalKey[] = "client-bench-key";
// BuildIndex puts this word into every document, so the number of documents sets the number of
// hits.
constexpr char kQuery[] = "common";
// Bits 0 and 6, that is 65. Both clients send the same mask, or their times could not be compared.
constexpr uint32_t kContentAndTitle = (1u << 0) | (1u << 6);

struct Options {
    int docs = 10000;
    int runs = 5;
    int items = 100000;
    std::string bin = WIMBREL_BINARY_DIR_FOR_BENCH "/bin";
};

// The fixed seed and the remainders of i make the same index on each run with the same count: 37
// folders with 5 subfolders each, and 13 authors.
void BuildIndex(const std::string& folder, int docs)
{
    std::mt19937 random(20261213);
    CullerIndexWriter index(folder);
    for (int i = 0; i < docs; ++i) {
        // Path, title and author are locals of the loop body, so the c_str() pointers taken below
        // stay valid until Add has run.
        const std::string path = "/bench/f" + std::to_string(i % 37) + "/g" + std::to_string(i % 5) + "/doc" +
                                 std::to_string(i) + ".txt";
        const std::string title = "Document " + bench::Word(i % 997);
        const std::string author = "author" + std::to_string(i % 13);
        DocDataFields data;
        data.mPath = path.c_str();
        data.mTitle = title.c_str();
        data.mAuthor = author.c_str();
        // Spreads the dates over 900 days. The largest value is 1700000000 + 77759999 =
        // 1777759999, which still fits a 32-bit int.
        data.mModificationDate = 1700000000 + static_cast<int>(random() % (86400u * 900));
        data.mFileSize = random() % 100000;
        data.mItemType = random() % 17;
        index.Add(std::string(kQuery) + " " + bench::Word(i % 5000) + " " + bench::Word(i % 41), title, data);
    }
    index.Finish(CullerIndexWriter::WithLocation("/bench", "Bench"));
}

// Sorts its own copy. With an even count it takes the upper of the two middle values: 1, 2, 3, 4
// gives 3. No values give 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The baseline for LibrarySeconds. Only the Query call is timed; building the request and counting
// the documents stay outside the clock. The hit count is that of the last run.
double ProtocolSeconds(unsigned short port, int runs, int* hits)
{
    WimbrelClient client;
    client.Open(port);
    client.Login(kLocalKey);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        mxml_node_t* search = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::search);
        XMLHelper::AddInt(search, WimbrelProtocol::tag, r + 1);
        mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(query, WimbrelProtocol::string, std::string(kQuery), true);
        XMLHelper::AddInt(query, WimbrelProtocol::fields, static_cast<int>(kContentAndTitle));
        XMLHelper::AddInt(query, WimbrelProtocol::searchOperator, 4);
        XMLHelper::AddBool(search, WimbrelProtocol::wantDocData, true);
        const auto start = Clock::now();
        mxml_node_t* answer = client.Query(search);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        *hits = 0;
        // Without an answer the loop does not run and the count stays 0.
        for (mxml_node_t* doc = answer ? XMLHelper::GetElement(answer, WimbrelProtocol::document) : nullptr; doc;
             doc = XMLHelper::GetNextTwinElement(doc))
            ++*hits;
        if (answer)
            mxmlDelete(answer);
    }
    return Median(times);
}

// Sets the flag that LibrarySeconds checks between its calls of Idle.
void Done(WBSearchCenterRef, void* userData)
{
    *static_cast<bool*>(userData) = true;
}

// The need-idle callback wakes the client thread, as a client's run loop.
struct Wakeup {
    // Guards pending, which the callback sets and Idle clears.
    std::mutex mutex;
    std::condition_variable condition;
    // Remembers a call that comes while nobody is waiting; the notification alone would be lost.
    bool pending = false;

    static void NeedIdle(WBSearchCenterRef, void* userData)
    {
        auto* self = static_cast<Wakeup*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pending = true;
        self->condition.notify_one();
    }
    // Waits for a call (at most a tenth of a second), then runs WBIdle.
    void Idle(WBSearchCenterRef center)
    {
        {
            // The lock ends with this block, so a NeedIdle call made during WBIdle can take the
            // mutex. Clearing pending before WBIdle keeps such a call for the next round.
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending; });
            pending = false;
        }
        WBIdle(center);
    }
};

// Uses one center and one logged-in source for all runs, with a new search for each. The login is
// complete before the first clock starts, so the times hold the search alone.
double LibrarySeconds(unsigned short port, int runs, int* hits, int* categories)
{
    // The center keeps being handed this address through its callback, so the object must outlive
    // the center, which is released before the function returns.
    Wakeup wakeup;
    auto* center = static_cast<SearchCenter*>(WBInitSearchCenter(Wakeup::NeedIdle, &wakeup, false, false));
    center->SetLocalLoginKey(kLocalKey);
    SearchSource* source = center->AddQuerySource(1, "127.0.0.1", port, false, true, false, false, false, true, false,
                                                  "", "Bench", nullptr, false);
    source->Connect(true, false);
    while (!source->IsLoggedIn())
        wakeup.Idle(center);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        WBSearchRef search = WBNewSearch(center, kWBSortByRank, true);
        WBSearchAddSource(search, source);
        WBSetSimpleSearchString(search, kQuery, kContentAndTitle);
        // The callback writes to this local through a pointer; the loop below does not leave its
        // scope until that has happened.
        bool done = false;
        const auto start = Clock::now();
        WBPerformSearch(search, 0, Done, &done, nullptr, nullptr);
        while (!done)
            wakeup.Idle(center);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Read after the clock has stopped. Both counts are overwritten by each run, so the caller
        // sees the last one.
        WBCountMatches(search, hits, nullptr, nullptr, nullptr);
        *categories = 0;
        for (int32_t i = 0; i < WBCountRootCategories(search); ++i)
            *categories += WBCountSubCategories(WBGetRootCategory(search, i), nullptr);
        WBReleaseSearch(search);
    }
    WBReleaseSearchCenter(center);
    return Median(times);
}

// Needs no culler: the source is never connected and only serves as the owner named for the
// synthetic items. Building the store is not timed.
void PrepareResultsFigures(int items)
{
    auto* center = static_cast<SearchCenter*>(WBInitSearchCenter(nullptr, nullptr, true, false));
    SearchSource* source = center->AddQuerySource(1, "127.0.0.1", 1, false, true, false, false, false, false, false,
                                                  "", "Synthetic", nullptr, false);
    // Seeded once, outside the loop, so each sort order gets different items, but the same ones
    // whenever the program runs with the same item count.
    std::mt19937 random(7);
    // Counts through the sort constants as integers, both ends included, so a constant added
    // between them is measured too.
    for (int sortBy = WBItemStore::kSortDocument; sortBy <= WBItemStore::kSortFolderName; ++sortBy) {
        // A new store for each order, so the first PrepareResults has categories to bring up to
        // date as well as items to sort.
        WBItemStore store(nullptr, true, true, {}, "/home/bench/Desktop/");
        for (int i = 0; i < items; ++i) {
            WBQueryDelegate::DocData data;
            data.path = "/bench/f" + std::to_string(random() % 300) + "/doc" + std::to_string(i) + ".txt";
            data.dateModified = 1700000000 + static_cast<int64_t>(random() % (86400u * 900));
            data.size = random() % 1000000;
            data.itemType = static_cast<uint16_t>(random() % 17);
            data.author = "author" + std::to_string(random() % 50);
            data.language = random() % 2 ? "en" : "fr";
            data.host = kLocationLocalMachine;
            data.locationType = "file";
            data.database = "Bench";
            store.PackDataToBuf(data);
            // The scores are multiples of 0.001 from 0 to 0.999, so with many items a lot of them
            // tie.
            store.AddItemWithDataFromBuf(source, {i, static_cast<float>(random() % 1000) / 1000.0f});
        }
        store.SetRequestedOrder(sortBy, false);
        const auto start = Clock::now();
        store.PrepareResults(0, nullptr);
        const double first = std::chrono::duration<double>(Clock::now() - start).count();
        // Re-sorting alone (categories up to date), the other way.
        store.SetRequestedOrder(sortBy, true);
        const auto again = Clock::now();
        store.PrepareResults(0, nullptr);
        const double resort = std::chrono::duration<double>(Clock::now() - again).count();
        std::printf("prepare.items%d.order%d.ms %.1f\n", items, sortBy, first * 1000);
        std::printf("resort.items%d.order%d.ms %.1f\n", items, sortBy, resort * 1000);
    }
    WBReleaseSearchCenter(center);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read a value as
        // an option. At the end of the line it gives an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--docs")
            options.docs = std::atoi(next().c_str());
        else if (arg == "--runs")
            options.runs = std::max(1, std::atoi(next().c_str()));
        else if (arg == "--items")
            options.items = std::atoi(next().c_str());
        else if (arg == "--bin")
            options.bin = next();
        else {
            std::fprintf(stderr, "usage: clientsearch_bench [--docs N] [--runs N] [--items N] [--bin DIR]\n");
            return 2;
        }
    }
    const std::string root = bench::PrivateRoot("/tmp/wimbrel-client-bench-XXXXXX");
    if (root.empty())
        return 1;
    // Set before the culler starts and before a client is created, so that they see the private
    // folder from the beginning.
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    const std::string index = root + "/bench.wbindex";
    int status = 0;
    // Declared outside the try block so that Stop below is reached after a failure as well.
    CullerLaunch culler;
    try {
        BuildIndex(index, options.docs);
        IndexerParams params;
        params.crawlerPath = options.bin + "/fakecrawler";
        params.indexPath = index;
        params.localLoginKey = kLocalKey;
        const unsigned short port = culler.Start(options.bin + "/culler", params);
        int protocolHits = 0, libraryHits = 0, categories = 0;
        // Both measurements use the same running culler and index, the protocol client first.
        const double protocol = ProtocolSeconds(port, options.runs, &protocolHits);
        const double library = LibrarySeconds(port, options.runs, &libraryHits, &categories);
        std::printf("search.hits.protocol %d\nsearch.hits.library %d\nsearch.subcategories %d\n", protocolHits,
                    libraryHits, categories);
        // The last figure is the difference of the two medians: 42.0 ms and 30.0 ms give 12.0. It
        // can be negative when the times are close.
        std::printf("search.protocol.ms %.1f\nsearch.library.ms %.1f\nsearch.library.over.protocol.ms %.1f\n",
                    protocol * 1000, library * 1000, (library - protocol) * 1000);
        PrepareResultsFigures(options.items);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clientsearch_bench failed: %s\n", e.what());
        status = 1;
    }
    // The culler is stopped before its index and runtime folder are deleted.
    culler.Stop();
    fs::remove_all(root);
    return status;
}
