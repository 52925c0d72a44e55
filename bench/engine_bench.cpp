// Engine benchmark: indexes a folder of text files or a generated corpus,
// commits, then times a mix of queries. Prints one line a figure.
//
//   engine_bench [--generate-mb N] [--folder DIR] [--index DIR] [--keep]
//                [--seed N] [--vocabulary N] [--doc-words N] [--runs N]
//                [--query "text"] [--update-mb N] [--journal on|off|both]
//                [--reuse] [--queries FILE] [--top N] [--best N] [--sums on|off]
//                [--pending-folder DIR]
//
// With --update-mb the generated index then takes N more megabytes and loses
// every tenth document, and is committed again (update.* figures): that
// commit rewrites map blocks in place. --journal off runs without the
// rollback journal; both runs the whole bench twice in one process, without
// and then with it, each figure prefixed by journal.off. or journal.on.
// The generated corpus is reproducible: a fixed seed draws words from a fixed
// vocabulary with a Zipf distribution. With --folder each regular file is one
// document (UTF-8, or Latin-1 when it is not valid UTF-8) whose path is its
// document data. With --query the program also answers that query, printing
// each hit's rank and document data.
//
// --sums off opens the index without its page sums (no page read from disk
// is checked), to measure what they cost.
//
// --reuse opens the index kept in --index (by an earlier run with --keep)
// read-only and adds nothing: only queries run. --queries FILE times every
// query of the file (one "kind<TAB>query" a line; # starts a comment) over
// --runs warm runs, printing "search <kind> <median ms> <hits> <query>" a
// line, then "cpu <kind> <median ms> <query>" (the thread's processor
// time). --best N asks the engine for the best N in order (the others
// unordered, as the index server asks). --top N then also prints the first N hits of each query
// ("result <line> <rank> <document data>"), for comparing hit lists.
//
// --pending-folder DIR (with --folder and --queries): once the folder is
// committed and its queries timed, DIR's files are added and not committed
// (flushed to the temporary blocks, the last ones left in the buffer), the
// queries are timed again including them ("pending.search", "pending.cpu"),
// then once more after a commit ("committed.search", "committed.cpu"): the
// same contents read uncommitted and committed.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/wimbrel.h"
#include "foundation/core/exceptions.h"
#include "foundation/text/utfconverter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kSignature1 = 0x5762726C; // 'Wbrl'
constexpr unsigned kSignature2 = 0x42656E63; // 'Benc'
constexpr int kFieldCount = 8;
constexpr int kContentField = 0;
constexpr int kTitleField = 1;
constexpr double kZipfExponent = 1.07;
constexpr double kMB = 1024.0 * 1024.0;

struct Options {
    double generateMB = 100;
    std::string folder;
    std::string index;
    bool keep = false;
    unsigned seed = 20240611;
    int vocabulary = 50000;
    int docWords = 400;
    int runs = 200;
    std::string query;
    double updateMB = 0;
    std::string journal = "on";
    bool sums = true;
    bool reuse = false;
    std::string queries;
    int top = 0;
    int best = 0;
    std::string pendingFolder;
};

[[noreturn]] void Usage(const char* message)
{
    std::fprintf(stderr, "engine_bench: %s\n", message);
    std::fprintf(stderr, "usage: engine_bench [--generate-mb N] [--folder DIR] [--index DIR] [--keep] [--seed N]\n"
                         "                    [--vocabulary N] [--doc-words N] [--runs N] [--query TEXT]\n"
                         "                    [--update-mb N] [--journal on|off|both]\n"
                         "                    [--reuse] [--queries FILE] [--top N] [--best N] [--sums on|off]\n"
                         "                    [--pending-folder DIR]\n");
    std::exit(2);
}

long ParsePositive(const char* text, const char* name)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || value <= 0 || value > 1000000000L)
        Usage((std::string("bad value for ") + name).c_str());
    return value;
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--generate-mb")
            o.generateMB = static_cast<double>(ParsePositive(next(), "--generate-mb"));
        else if (arg == "--folder")
            o.folder = next();
        else if (arg == "--index")
            o.index = next();
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--seed")
            o.seed = static_cast<unsigned>(ParsePositive(next(), "--seed"));
        else if (arg == "--vocabulary")
            o.vocabulary = static_cast<int>(ParsePositive(next(), "--vocabulary"));
        else if (arg == "--doc-words")
            o.docWords = static_cast<int>(ParsePositive(next(), "--doc-words"));
        else if (arg == "--runs")
            o.runs = static_cast<int>(ParsePositive(next(), "--runs"));
        else if (arg == "--query")
            o.query = next();
        else if (arg == "--update-mb")
            o.updateMB = static_cast<double>(ParsePositive(next(), "--update-mb"));
        else if (arg == "--reuse")
            o.reuse = true;
        else if (arg == "--queries")
            o.queries = next();
        else if (arg == "--top")
            o.top = static_cast<int>(ParsePositive(next(), "--top"));
        else if (arg == "--best")
            o.best = static_cast<int>(ParsePositive(next(), "--best"));
        else if (arg == "--pending-folder")
            o.pendingFolder = next();
        else if (arg == "--sums") {
            const std::string value = next();
            if (value != "on" && value != "off")
                Usage("--sums takes on or off");
            o.sums = value == "on";
        }
        else if (arg == "--journal") {
            o.journal = next();
            if (o.journal != "on" && o.journal != "off" && o.journal != "both")
                Usage("--journal takes on, off or both");
        }
        else
            Usage(("unknown option " + arg).c_str());
    }
    if (o.reuse && o.index.empty())
        Usage("--reuse needs --index");
    if (!o.pendingFolder.empty() && (o.folder.empty() || o.queries.empty() || o.reuse))
        Usage("--pending-folder needs --folder and --queries, without --reuse");
    return o;
}

ustring ToUTF16(const std::string& text)
{
    ustring out;
    if (!CUTFConverter::ConvertUTF8toUTF16(text, out)) {
        out.clear(); // Latin-1
        for (const unsigned char c : text)
            out.push_back(c);
    }
    return out;
}

std::string ToUTF8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

// Printed before every figure (journal.on. / journal.off. when both run).
std::string gFigurePrefix;

void Figure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Figure(const char* format, ...)
{
    std::fputs(gFigurePrefix.c_str(), stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ---- Generated corpus ----

// A fixed vocabulary of made-up words, most frequent first, drawn with a
// Zipf distribution.
class Corpus {
public:
    Corpus(unsigned seed, int vocabularySize, int docWords) : mRandom(seed), mDocWords(docWords)
    {
        static const char* const syllables[] = {
            "ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "da", "pe", "qui", "bo", "ze", "fa", "gu",
            "ha", "jo", "ly", "wen", "tor", "an", "el", "is", "ur", "cré", "dé", "ré", "mon", "tal", "ber"};
        std::set<std::string> seen;
        while (static_cast<int>(mWords.size()) < vocabularySize) {
            const int parts = 1 + static_cast<int>(mRandom() % 4);
            std::string word;
            for (int p = 0; p < parts; ++p)
                word += syllables[mRandom() % std::size(syllables)];
            if (seen.insert(word).second) {
                mWords.push_back(ToUTF16(word));
                mWordBytes.push_back(word.size());
            }
        }
        mCumulative.resize(mWords.size());
        double sum = 0;
        for (size_t r = 0; r < mWords.size(); ++r) {
            sum += 1.0 / std::pow(static_cast<double>(r + 1), kZipfExponent);
            mCumulative[r] = sum;
        }
        for (double& c : mCumulative)
            c /= sum;
    }

    int DrawRank()
    {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(mRandom);
        const auto at = std::upper_bound(mCumulative.begin(), mCumulative.end(), u);
        return static_cast<int>(std::min<size_t>(static_cast<size_t>(at - mCumulative.begin()), mWords.size() - 1));
    }

    // One document's text; its UTF-8 size goes to bytes. The ranks of its
    // words go to ranks when asked.
    ustring MakeDocument(size_t& bytes, std::vector<int>* ranks)
    {
        const int count = mDocWords / 2 + static_cast<int>(mRandom() % static_cast<unsigned>(mDocWords + 1));
        ustring text;
        text.reserve(static_cast<size_t>(count) * 8);
        bytes = 0;
        for (int i = 0; i < count; ++i) {
            const int rank = DrawRank();
            if (ranks)
                ranks->push_back(rank);
            if (i > 0) {
                const unsigned mark = mRandom() % 16;
                const char* separator = mark == 0 ? ". " : mark == 1 ? ", " : " ";
                for (const char* s = separator; *s; ++s)
                    text.push_back(static_cast<unsigned char>(*s));
                bytes += std::strlen(separator);
            }
            text += mWords[static_cast<size_t>(rank)];
            bytes += mWordBytes[static_cast<size_t>(rank)];
        }
        return text;
    }

    const ustring& Word(int rank) const { return mWords[static_cast<size_t>(rank)]; }
    int Size() const { return static_cast<int>(mWords.size()); }

private:
    std::mt19937_64 mRandom;
    int mDocWords;
    std::vector<ustring> mWords;
    std::vector<size_t> mWordBytes;
    std::vector<double> mCumulative;
};

// ---- Indexing ----

struct IndexFigures {
    long documents = 0;
    double textBytes = 0;
    double indexSeconds = 0; // engine calls only, not making or reading the texts
    double commitSeconds = 0;
    long long indexBytes = 0;
};

int AddOne(Wimbrel& engine, const ustring& content, const std::string& path)
{
    const ustring title = ToUTF16(fs::path(path).filename().string());
    const unsigned short* fields[kFieldCount] = {};
    int lengths[kFieldCount] = {};
    fields[kContentField] = content.data();
    lengths[kContentField] = static_cast<int>(content.size());
    fields[kTitleField] = title.data();
    lengths[kTitleField] = static_cast<int>(title.size());
    const int docID = engine.AddDoc(fields, lengths);
    engine.SetDocData(docID, path.data(), static_cast<int>(path.size()));
    return docID;
}

void IndexGenerated(Wimbrel& engine, Corpus& corpus, double megabytes, IndexFigures& figures,
                    std::vector<int>& sampleRanks)
{
    const double target = megabytes * kMB;
    char name[64];
    while (figures.textBytes < target) {
        size_t bytes = 0;
        const ustring text = corpus.MakeDocument(bytes, figures.documents == 1 ? &sampleRanks : nullptr);
        std::snprintf(name, sizeof name, "generated/%08ld.txt", figures.documents);
        const auto start = Clock::now();
        AddOne(engine, text, name);
        figures.indexSeconds += Seconds(start);
        figures.textBytes += static_cast<double>(bytes);
        ++figures.documents;
    }
}

void IndexFolder(Wimbrel& engine, const std::string& folder, IndexFigures& figures)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const ustring text = ToUTF16(content);
        const auto start = Clock::now();
        AddOne(engine, text, file.string());
        figures.indexSeconds += Seconds(start);
        figures.textBytes += static_cast<double>(content.size());
        ++figures.documents;
    }
}

// ---- Queries ----

struct QueryKind {
    std::string name;
    std::string text;
};

std::vector<QueryKind> MakeQueryMix(const Corpus& corpus, const std::vector<int>& sampleRanks)
{
    const auto w = [&](int rank) { return ToUTF8(corpus.Word(std::min(rank, corpus.Size() - 1))); };
    std::vector<QueryKind> mix;
    mix.push_back({"common", w(0)});
    // The rarest word of a sample document: in the index, but seldom.
    const int rare = sampleRanks.empty() ? corpus.Size() / 4 : *std::max_element(sampleRanks.begin(), sampleRanks.end());
    mix.push_back({"rare", w(rare)});
    mix.push_back({"and", w(20) + " " + w(200)});
    if (sampleRanks.size() >= 8)
        mix.push_back({"phrase", "\"" + w(sampleRanks[5]) + " " + w(sampleRanks[6]) + "\""});
    const ustring prefix = corpus.Word(100).substr(0, 3);
    mix.push_back({"prefix", ToUTF8(prefix) + "*"});
    mix.push_back({"or", w(1000) + " | " + w(2000)});
    mix.push_back({"proximity", "{3} " + w(30) + " " + w(300)});
    return mix;
}

// best > 0: only the best that many need be in order.
std::vector<Wimbrel::RankedDoc> RunQuery(Wimbrel& engine, const std::string& text, int best = 0,
                                         bool includeUncommitted = false)
{
    const ustring query = ToUTF16(text);
    std::vector<Wimbrel::SearchWord> words;
    bool syntaxError = false;
    Wimbrel::ParseSearchString(query.c_str(), words, syntaxError);
    std::vector<Wimbrel::RankedDoc> results;
    if (syntaxError) {
        std::fprintf(stderr, "engine_bench: the query %s is not valid\n", text.c_str());
        return results;
    }
    if (best > 0) {
        std::vector<Wimbrel::Query> queries(1);
        queries[0].words = std::move(words);
        engine.Search(queries, includeUncommitted, nullptr, results, static_cast<size_t>(best));
        return results;
    }
    engine.Search(words, nullptr, true, includeUncommitted, nullptr, results);
    return results;
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

void TimeQueries(Wimbrel& engine, const std::vector<QueryKind>& mix, int runs)
{
    for (const auto& kind : mix) {
        std::vector<double> millis;
        size_t hits = 0;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            hits = RunQuery(engine, kind.text).size();
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        Figure("query.%s.text %s\n", kind.name.c_str(), kind.text.c_str());
        Figure("query.%s.hits %zu\n", kind.name.c_str(), hits);
        Figure("query.%s.p50_ms %.3f\n", kind.name.c_str(), Percentile(millis, 0.50));
        Figure("query.%s.p99_ms %.3f\n", kind.name.c_str(), Percentile(millis, 0.99));
    }
}

std::string DocData(Wimbrel& engine, int docID)
{
    const int size = engine.GetDocDataSize(docID);
    std::string record(static_cast<size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        engine.GetDocData(docID, record.data(), size);
    return record;
}

void AnswerQuery(Wimbrel& engine, const std::string& text)
{
    const auto results = RunQuery(engine, text);
    Figure("answer.query %s\n", text.c_str());
    Figure("answer.hits %zu\n", results.size());
    for (const auto& hit : results)
        Figure("answer.hit %.6f %d %s\n", static_cast<double>(hit.rank), hit.docID, DocData(engine, hit.docID).c_str());
}

double ThreadCpuMillis()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Times each query of a file: "kind<TAB>query" a line. Figures start with prefix.
void TimeQueryFile(Wimbrel& engine, const std::string& path, int runs, int top, int best,
                   bool includeUncommitted = false, const char* prefix = "")
{
    std::ifstream in(path);
    if (!in)
        Usage(("cannot read " + path).c_str());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            Usage(("a query line needs kind<TAB>query: " + line).c_str());
        const std::string kind = line.substr(0, tab);
        const std::string text = line.substr(tab + 1);
        std::vector<double> millis;
        std::vector<double> cpuMillis; // the thread's processor time: less swayed by other load
        std::vector<Wimbrel::RankedDoc> results;
        for (int i = 0; i < runs; ++i) {
            const double cpuStart = ThreadCpuMillis();
            const auto start = Clock::now();
            results = RunQuery(engine, text, best, includeUncommitted);
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpuMillis.push_back(ThreadCpuMillis() - cpuStart);
        }
        Figure("%ssearch %s %.4f %zu %s\n", prefix, kind.c_str(), Percentile(millis, 0.50), results.size(),
               text.c_str());
        Figure("%scpu %s %.4f %s\n", prefix, kind.c_str(), Percentile(cpuMillis, 0.50), text.c_str());
        for (size_t i = 0; i < results.size() && i < static_cast<size_t>(top); ++i)
            Figure("result %d %.6f %s\n", number, static_cast<double>(results[i].rank),
                   DocData(engine, results[i].docID).c_str());
        ++number;
    }
}

double PeakMemoryMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// VmRSS now (0 when /proc cannot tell).
double ResidentMemoryMB()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0.0;
    char line[256];
    long kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1)
            break;
    }
    std::fclose(status);
    return static_cast<double>(kilobytes) / 1024.0;
}

// More generated documents, every tenth document of the first batch
// removed, then a flush and a commit that updates the existing maps.
void Update(Wimbrel& engine, Corpus& corpus, double megabytes, long firstBatch)
{
    IndexFigures update;
    update.documents = firstBatch;
    const double target = megabytes * kMB;
    char name[64];
    double bytes = 0;
    while (bytes < target) {
        size_t size = 0;
        const ustring text = corpus.MakeDocument(size, nullptr);
        std::snprintf(name, sizeof name, "generated/%08ld.txt", update.documents);
        const auto start = Clock::now();
        AddOne(engine, text, name);
        update.indexSeconds += Seconds(start);
        bytes += static_cast<double>(size);
        ++update.documents;
    }
    const auto removeStart = Clock::now();
    for (long id = 0; id < firstBatch; id += 10)
        engine.RemoveDoc(static_cast<int>(id));
    engine.Flush(true);
    update.indexSeconds += Seconds(removeStart);
    const auto commitStart = Clock::now();
    engine.Commit(nullptr);
    update.commitSeconds = Seconds(commitStart);
    Figure("update.text_mb %.1f\n", bytes / kMB);
    Figure("update.documents %ld\n", update.documents - firstBatch);
    Figure("update.removed %ld\n", (firstBatch + 9) / 10);
    Figure("update.index.seconds %.2f\n", update.indexSeconds);
    Figure("update.commit.seconds %.2f\n", update.commitSeconds);
}

// Queries only, on an index kept by an earlier run.
int QueryKeptIndex(const Options& options, WimbrelDocDataComparator& comparator)
{
    Wimbrel* engine = Wimbrel::New();
    if (auto* qie = dynamic_cast<CQIE*>(engine))
        qie->SetPageSums(options.sums);
    unsigned major = 1;
    unsigned minor = 0;
    engine->Open(kSignature1, kSignature2, major, minor, options.index.c_str(), "Index", false, kFieldCount, -1,
                 &comparator, nullptr, false);
    engine->SetNormalCacheSettings(4096, 128, 4096, 1024);
    int docCount = 0;
    int deletedCount = 0;
    int wordCount = 0;
    long long indexSize = 0;
    long long compactionSize = 0;
    engine->Statistics(docCount, deletedCount, wordCount, indexSize, compactionSize);
    Figure("corpus.documents %d\n", docCount);
    Figure("corpus.words %d\n", wordCount);
    if (!options.query.empty())
        AnswerQuery(*engine, options.query);
    if (!options.queries.empty())
        TimeQueryFile(*engine, options.queries, options.runs, options.top, options.best);
    Figure("memory.resident_mb %.1f\n", ResidentMemoryMB());
    std::fflush(stdout);
    engine->Close();
    Figure("memory.resident_closed_mb %.1f\n", ResidentMemoryMB());
    delete engine;
    return 0;
}

int RunOnce(const Options& options, bool journal)
{
    std::string indexFolder = options.index;
    bool madeFolder = false;
    if (indexFolder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            Usage("cannot make a temporary index folder");
        indexFolder = pattern;
        madeFolder = true;
    }

    WimbrelDocDataComparator comparator;
    if (options.reuse)
        return QueryKeptIndex(options, comparator);
    Wimbrel* engine = Wimbrel::New();
    if (auto* qie = dynamic_cast<CQIE*>(engine)) {
        qie->SetRollbackJournal(journal);
        qie->SetPageSums(options.sums);
    }
    unsigned major = 1;
    unsigned minor = 0;
    engine->Open(kSignature1, kSignature2, major, minor, indexFolder.c_str(), "Index", true, kFieldCount, -1,
                 &comparator, nullptr, false);
    // The indexer's settings.
    engine->SetTempBufSize(16 * 1024 * 1024);
    engine->SetNormalCacheSettings(4096, 128, 4096, 1024);
    engine->SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
    engine->EnablePartialCompact(false);

    IndexFigures figures;
    Corpus corpus(options.seed, options.vocabulary, options.docWords);
    std::vector<int> sampleRanks;
    engine->StartBatchSession();
    if (!options.folder.empty())
        IndexFolder(*engine, options.folder, figures);
    else
        IndexGenerated(*engine, corpus, options.generateMB, figures, sampleRanks);
    const auto flushStart = Clock::now();
    engine->StopBatchSession();
    engine->Flush(true);
    figures.indexSeconds += Seconds(flushStart);

    const auto commitStart = Clock::now();
    engine->Commit(nullptr);
    figures.commitSeconds = Seconds(commitStart);

    int docCount = 0;
    int deletedCount = 0;
    int wordCount = 0;
    long long indexSize = 0;
    long long compactionSize = 0;
    engine->Statistics(docCount, deletedCount, wordCount, indexSize, compactionSize);
    figures.indexBytes = indexSize + compactionSize;

    const double mb = figures.textBytes / kMB;
    Figure("corpus.source %s\n", options.folder.empty() ? "generated" : options.folder.c_str());
    Figure("corpus.documents %ld\n", figures.documents);
    Figure("corpus.text_mb %.1f\n", mb);
    Figure("corpus.words %d\n", wordCount);
    Figure("index.documents_per_s %.0f\n", static_cast<double>(figures.documents) / figures.indexSeconds);
    Figure("index.mb_per_s %.2f\n", mb / figures.indexSeconds);
    Figure("index.seconds %.2f\n", figures.indexSeconds);
    Figure("index.seconds_per_mb %.4f\n", figures.indexSeconds / mb);
    Figure("commit.seconds %.2f\n", figures.commitSeconds);
    Figure("commit.seconds_per_mb %.4f\n", figures.commitSeconds / mb);
    Figure("index.bytes_per_text_byte %.3f\n", static_cast<double>(figures.indexBytes) / figures.textBytes);

    if (options.folder.empty())
        TimeQueries(*engine, MakeQueryMix(corpus, sampleRanks), options.runs);
    if (!options.query.empty())
        AnswerQuery(*engine, options.query);
    if (!options.queries.empty())
        TimeQueryFile(*engine, options.queries, options.runs, options.top, options.best);
    if (!options.pendingFolder.empty()) {
        IndexFigures pending;
        engine->StartBatchSession();
        IndexFolder(*engine, options.pendingFolder, pending);
        engine->StopBatchSession();
        Figure("pending.documents %ld\n", pending.documents);
        if (auto* qie = dynamic_cast<CQIE*>(engine)) {
            Figure("pending.temp_bytes %lld\n", static_cast<long long>(qie->TempDataSize()));
            Figure("pending.buffered %zu\n", static_cast<size_t>(qie->BufferedOccurrenceCount()));
        }
        TimeQueryFile(*engine, options.queries, options.runs, options.top, options.best, true, "pending.");
        engine->Flush(true);
        engine->Commit(nullptr);
        TimeQueryFile(*engine, options.queries, options.runs, options.top, options.best, false, "committed.");
    }
    if (options.folder.empty() && options.updateMB > 0)
        Update(*engine, corpus, options.updateMB, figures.documents);
    Figure("memory.peak_mb %.0f\n", PeakMemoryMB());
    std::fflush(stdout);

    engine->Close();
    delete engine;
    if (!options.keep) {
        Wimbrel::Delete(indexFolder.c_str(), "Index", madeFolder, false);
    } else {
        Figure("index.folder %s\n", indexFolder.c_str());
    }
    return 0;
}

int Run(const Options& options)
{
    if (options.journal != "both")
        return RunOnce(options, options.journal == "on");
    gFigurePrefix = "journal.off.";
    if (const int failed = RunOnce(options, false))
        return failed;
    gFigurePrefix = "journal.on.";
    return RunOnce(options, true);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    try {
        return Run(options);
    } catch (const HierarchicalException& e) {
        std::fprintf(stderr, "%s", FormatHierarchicalException(e, "engine_bench").c_str());
        return 1;
    }
}
