// Index-server protocol benchmark: builds an index of generated documents with
// the engine (as the indexer lays it out), times the engine's own search of a
// query mix, then starts the real culler on that index and times the same
// queries through the protocol on loopback with 1 and 16 concurrent clients.
// Prints one line a figure: queries per second, p50/p99 latency, and the
// protocol's cost over the engine's own search time, in latency and in the
// server's CPU time a query.
//
//   protocol_bench [--docs N] [--queries N] [--bin DIR] [--keep]
//
// --bin names the folder holding culler and fakecrawler (default: the build's
// bin folder). The run uses a private runtime folder and home of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/wimbrel.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/tests/support/cullerindex.h"
#include "support/benchsupport.h"

namespace {

namespace fs = std::filesystem;
using bench::Word;
using Clock = std::chrono::steady_clock;

// Word numbers run from 0 to kVocabulary - 1 in the documents and in the queries alike, so a query
// never asks for a number that the documents could not have drawn.
constexpr int kVocabulary = 20000;
constexpr int kDocWords = 300;
constexpr int kMaxResults = 50;

struct Options {
    int docs = 20000;
    int queries = 2000;
    std::string bin = WIMBREL_BINARY_DIR_FOR_BENCH "/bin";
    bool keep = false;
};

ustring U(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// Fills the index with documents of kDocWords words each. The words come from the caller's
// generator, which is left advanced, so whatever is drawn from it afterwards depends on the number
// of documents.
void BuildIndex(const std::string& folder, int docs, std::mt19937& random)
{
    std::uniform_real_distribution<double> uniform(0, 1);
    // Cubing a uniform draw favours low word numbers, which makes some words frequent and most of
    // them rare. A draw of 0.5 gives 0.125 * 20000 = word 2500, so half of all words fall below
    // 2500; a draw of 0.1 gives word 20.
    auto drawWord = [&] { return static_cast<int>(std::pow(uniform(random), 3.0) * kVocabulary); };
    CullerIndexWriter index(folder);
    for (int i = 0; i < docs; ++i) {
        std::string content;
        for (int w = 0; w < kDocWords; ++w)
            content += Word(drawWord()) + " ";
        const std::string title = "Document " + Word(drawWord());
        const std::string path = "/bench/doc" + std::to_string(i) + ".txt";
        DocDataFields data;
        // The string path lives until the end of the turn, so this pointer stays good throughout
        // Add. Passing a temporary here instead could leave it dangling.
        data.mPath = path.c_str();
        index.Add(content, title, data);
    }
    index.Finish(CullerIndexWriter::WithLocation("/bench", ""));
}

// Draws four kinds of query with equal chance: one frequent word, two frequent words, one word
// from the whole vocabulary, and a quoted pair of frequent words. Numbers 0 to 200 count as
// frequent because BuildIndex's cubed draw lands there for about a fifth of all words, although
// they are only a hundredth of the vocabulary.
std::vector<std::string> MakeQueries(int count, std::mt19937& random)
{
    std::uniform_int_distribution<int> common(0, 200), any(0, kVocabulary - 1), kind(0, 3);
    std::vector<std::string> queries;
    for (int i = 0; i < count; ++i) {
        switch (kind(random)) {
        case 0: queries.push_back(Word(common(random))); break;
        case 1: queries.push_back(Word(common(random)) + " " + Word(common(random))); break;
        case 2: queries.push_back(Word(any(random))); break;
        default: queries.push_back("\"" + Word(common(random)) + " " + Word(common(random)) + "\""); break;
        }
    }
    return queries;
}

// Takes the values by copy, so that sorting leaves the caller's order alone. The rank is p times
// the count, rounded down: for 2000 values and p = 0.50 it is index 1000. The cap at the last
// index matters when p reaches 1, where 4 values would otherwise give index 4. An empty list gives
// 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// The engine alone: the same queries, one after the other.
double EngineSecondsPerQuery(const std::string& folder, const std::vector<std::string>& queries)
{
    DocDataFormat format;
    Wimbrel* engine = Wimbrel::New();
    unsigned major = kCurrentDocDataMajor, minor = kCurrentDocDataMinor;
    engine->Open(MakeClassCode("Wbrl"), MakeClassCode("Indx"), major, minor, folder.c_str(), kIndexBaseName, true,
                 kSearchFieldCount, -1, &format, &format, false);
    // One weight for each search field, matched by position. If kSearchFieldCount drops below
    // eight this no longer compiles; if it grows, the added fields silently get weight 0.
    const float weights[kSearchFieldCount] = {1, 8, 2, 4, 4, 2, 8, 8};
    // The clock starts once the index is open, so opening and closing are left out, while
    // converting and parsing each query count as part of the search time.
    const auto start = Clock::now();
    for (const std::string& text : queries) {
        Wimbrel::Query query;
        bool error = false;
        // Kept in a variable so that the buffer behind c_str() lasts through the parsing.
        const ustring u = U(text);
        Wimbrel::ParseSearchString(u.c_str(), query.words, error);
        query.fieldWeights.assign(weights, weights + kSearchFieldCount);
        std::vector<Wimbrel::Query> list{query};
        std::vector<Wimbrel::RankedDoc> found;
        engine->Search(list, false, nullptr, found);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    engine->Close();
    delete engine;
    return seconds / static_cast<double>(queries.size());
}

// Builds the request as a tree without a parent. RunClient passes it straight to Query and does
// not touch it afterwards. The tag is the query's index in the shared list, so no two requests of
// one round carry the same tag, even from different clients.
mxml_node_t* SearchElement(int tag, const std::string& text)
{
    mxml_node_t* search = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::search);
    XMLHelper::AddInt(search, WimbrelProtocol::tag, tag);
    mxml_node_t* q = XMLHelper::AddElement(search, WimbrelProtocol::query);
    XMLHelper::AddString(q, WimbrelProtocol::string, text, true);
    XMLHelper::AddInt(search, WimbrelProtocol::maxResults, kMaxResults);
    XMLHelper::AddBool(search, WimbrelProtocol::wantDocData, true);
    return search;
}

// One client: greeting, then its share of the queries; latencies in seconds.
void RunClient(unsigned short port, const std::vector<std::string>& queries, size_t first, size_t step,
               std::vector<double>& latencies)
{
    WimbrelClient client;
    client.Open(port);
    // Starting at its own number and stepping by the number of clients gives each client a
    // separate share: with 16 clients, client 3 sends queries 3, 19, 35 and so on. No query is
    // sent twice in a round, and the shares differ by one at most.
    for (size_t i = first; i < queries.size(); i += step) {
        // The clock starts after the connection is open but before the request is built, so a
        // latency includes making the XML tree but not the greeting.
        const auto start = Clock::now();
        mxml_node_t* answer = client.Query(SearchElement(static_cast<int>(i), queries[i]));
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (answer)
            mxmlDelete(answer);
    }
}

void Protocol(unsigned short port, pid_t culler, const std::vector<std::string>& queries, int clients,
              double engineSeconds)
{
    // The culler's CPU time is a running total over its life, so each round needs a reading of its
    // own before its clients start.
    const double cpuBefore = bench::CpuSeconds(culler);
    // Sized in full before any thread starts, and each thread appends only to its own element.
    // That is why the threads need no lock; growing the outer vector while they run would break
    // it.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            // An exception leaving a thread's function would end the whole program. Caught here,
            // it costs only the rest of this client's share; the latencies it had already stored
            // still count.
            try {
                RunClient(port, queries, static_cast<size_t>(c), static_cast<size_t>(clients),
                          latencies[static_cast<size_t>(c)]);
            } catch (...) {
                std::fprintf(stderr, "client %d failed\n", c);
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    const double p50 = Percentile(all, 0.50);
    std::printf("protocol.clients%d.queries %zu\n", clients, all.size());
    std::printf("protocol.clients%d.qps %.1f\n", clients, static_cast<double>(all.size()) / seconds);
    std::printf("protocol.clients%d.p50.ms %.3f\n", clients, p50 * 1000);
    std::printf("protocol.clients%d.p99.ms %.3f\n", clients, Percentile(all, 0.99) * 1000);
    // The engine's figure is a mean over queries run one at a time, set against a median here.
    // With 16 clients the difference also holds the time a request waits behind the others.
    std::printf("protocol.clients%d.p50.over.engine.ms %.3f\n", clients, (p50 - engineSeconds) * 1000);
    // The server's CPU a query, and what of it is not the engine's search.
    const double cpu = (bench::CpuSeconds(culler) - cpuBefore) / static_cast<double>(all.size());
    std::printf("protocol.clients%d.culler.cpu.ms %.3f\n", clients, cpu * 1000);
    std::printf("protocol.clients%d.culler.cpu.over.engine.ms %.3f\n", clients, (cpu - engineSeconds) * 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the value so that the loop does not take it for an option. When the option
        // is the last argument, it gives an empty string and does not read beyond argv.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--docs")
            options.docs = std::atoi(next().c_str());
        else if (arg == "--queries")
            options.queries = std::atoi(next().c_str());
        else if (arg == "--bin")
            options.bin = next();
        else if (arg == "--keep")
            options.keep = true;
        else {
            std::fprintf(stderr, "usage: protocol_bench [--docs N] [--queries N] [--bin DIR] [--keep]\n");
            return 2;
        }
    }
    const std::string root = bench::PrivateRoot("/tmp/wimbrel-protocol-bench-XXXXXX");
    if (root.empty())
        return 1;
    const std::string index = root + "/bench.wbindex";
    int status = 0;
    // Declared outside the try block so that the Stop below reaches it after a failure too.
    CullerLaunch culler;
    try {
        // A fixed seed makes runs of the same build with the same options use the same documents
        // and queries. One generator serves both in turn, so changing --docs changes the queries
        // as well.
        std::mt19937 random(20240611);
        const auto buildStart = Clock::now();
        BuildIndex(index, options.docs, random);
        std::printf("index.docs %d\nindex.build.seconds %.2f\n", options.docs,
                    std::chrono::duration<double>(Clock::now() - buildStart).count());
        const std::vector<std::string> queries = MakeQueries(options.queries, random);
        // Runs before the culler starts and closes the index again, so the engine's own time is
        // not taken while the server competes for the machine.
        const double engineSeconds = EngineSecondsPerQuery(index, queries);
        std::printf("engine.search.ms %.3f\n", engineSeconds * 1000);

        IndexerParams params;
        params.crawlerPath = options.bin + "/fakecrawler";
        params.indexPath = index;
        const unsigned short port = culler.Start(options.bin + "/culler", params);
        // Both rounds use the same culler process and the same queries, so the round with 16
        // clients meets a server that the single client has already put them to.
        for (int clients : {1, 16})
            Protocol(port, culler.Pid(), queries, clients, engineSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "protocol_bench failed: %s\n", e.what());
        status = 1;
    }
    // Comes before the folder is removed, because the culler works on the index inside it.
    culler.Stop();
    if (!options.keep)
        fs::remove_all(root);
    return status;
}
