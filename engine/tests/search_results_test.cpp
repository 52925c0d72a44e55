// Search results on a generated corpus against a recorded file: the hits,
// their order and their exact ranks of every kind of query must stay as
// recorded, so that changes made for speed cannot change an answer.
//
// To record the file again after an intended change of results, run the
// test with WIMBREL_RECORD_SEARCH_RESULTS=1 and review the difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/testindex.h"

namespace {

const std::string kExpectedFile = WIMBREL_SOURCE_DIR "/engine/tests/data/search_results.txt";

// A reproducible corpus: words drawn with a skewed distribution from a
// made-up vocabulary, so some words are in nearly every document and many
// in a few.
class GeneratedCorpus {
public:
    explicit GeneratedCorpus(int vocabulary)
    {
        static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi",
                                                "da", "pe", "bo", "ze", "fa", "gu", "ha", "jo"};
        while (static_cast<int>(mWords.size()) < vocabulary) {
            const int parts = 2 + static_cast<int>(Next() % 2);
            std::string word;
            for (int p = 0; p < parts; ++p)
                word += syllables[Next() % 16];
            bool seen = false;
            for (const std::string& w : mWords)
                seen = seen || w == word;
            if (!seen)
                mWords.push_back(word);
        }
    }
    // Rank r is drawn about 1 / (r + 1) as often as rank 0.
    int DrawRank()
    {
        const double u = static_cast<double>(Next() % 1000000) / 1000000.0;
        const double size = static_cast<double>(mWords.size());
        const int rank = static_cast<int>(std::pow(size + 1.0, u)) - 1;
        return std::min(rank, static_cast<int>(mWords.size()) - 1);
    }
    std::vector<int> Document(int words)
    {
        std::vector<int> ranks;
        for (int i = 0; i < words; ++i)
            ranks.push_back(DrawRank());
        return ranks;
    }
    std::string Text(const std::vector<int>& ranks) const
    {
        std::string text;
        for (const int r : ranks)
            text += (text.empty() ? "" : " ") + mWords[static_cast<size_t>(r)];
        return text;
    }
    const std::string& Word(int rank) const { return mWords[static_cast<size_t>(rank)]; }
    uint32_t Next()
    {
        mState = mState * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(mState >> 33);
    }

private:
    uint64_t mState = 20261212;
    std::vector<std::string> mWords;
};

// Documents built against the bound of the neighbour bonuses (content,
// title), for kNearTheBoundQueries: see the test below.
std::vector<std::vector<std::string>> NearTheBoundDocuments()
{
    std::vector<std::vector<std::string>> documents;
    uint32_t state = 5521;
    const auto draw = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    const char* const filler[] = {"fa", "gu", "ha", "jo", "ze"};
    // How each document places ka around lo: {lo every `spacing` words,
    // ka at these distances before (-) and after (+) each lo}.
    struct Layout {
        int spacing;
        std::vector<int> kaAt;
    };
    const std::vector<Layout> layouts = {
        {2, {-1}},                        // interleaved: every ka right before a lo
        {20, {-9, -5, -3, -2, -1}},       // approaching runs: one bonus each
        {24, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, // leaving runs: every second earns
        {40, {-10, -9, 8, 9, 10}},        // around the edge of 9
        {250, {-100, -99, 98, 99, 100}},  // around the edge of 99
        {2100, {-1000, -999, 998, 999, 1000}}, // around the edge of 999
        {7, {-3, -2, -1, 1, 2, 3}},       // dense on both sides
        {24, {-1, 1, 2, 3, 4, 5, 6, 7, 8}}, // one bonus of 10, then 4 of 5: the most there is
        {10, {-9, -8, -7, -6, -5, -4, -3, -2, -1}}, // title the same as the body: runs interleave
    };
    for (int d = 0; d < 54; ++d) {
        const Layout& layout = layouts[static_cast<size_t>(d) % layouts.size()];
        const bool twoFields = layout.spacing == 10;
        std::vector<std::string> body(static_cast<size_t>(twoFields ? 300 + draw(400) : 1200 + draw(3200)));
        for (std::string& w : body)
            w = filler[draw(5)];
        const int first = static_cast<int>(draw(static_cast<uint32_t>(layout.spacing)));
        for (int at = first; at < static_cast<int>(body.size()); at += layout.spacing) {
            if (draw(8) == 0)
                continue; // now and then a lo missing
            body[static_cast<size_t>(at)] = "lo";
            for (const int apart : layout.kaAt)
                if (at + apart >= 0 && at + apart < static_cast<int>(body.size()) && body[static_cast<size_t>(at + apart)] != "lo")
                    body[static_cast<size_t>(at + apart)] = "ka";
        }
        // Titles: both words too, in some documents densely, so that the
        // fields' word numbers interleave.
        std::vector<std::string> title(static_cast<size_t>(4 + draw(60)));
        for (std::string& w : title) {
            const uint32_t x = draw(6);
            w = d % 3 == 0 && x < 2 ? (x == 0 ? "ka" : "lo") : filler[draw(5)];
        }
        if (twoFields)
            title = body;
        std::string text, heading;
        for (const std::string& w : body)
            text += (text.empty() ? "" : " ") + w;
        for (const std::string& w : title)
            heading += (heading.empty() ? "" : " ") + w;
        documents.push_back({text, heading});
    }
    return documents;
}

const std::vector<std::string> kNearTheBoundQueries = {"ka lo",    "lo ka",      "ka lo ka", "ka ka",
                                                       "fa ka lo", "\"ka lo\"", "lo ze ka"};

// Documents laid out to meet every case of the pair walk (content, title),
// three copies of each layout, for kEveryLayoutQueries: see the test below.
std::vector<std::vector<std::string>> EveryLayoutDocuments()
{
    std::vector<std::vector<std::string>> documents;
    const auto every = [](int from, int to, int step) {
        std::vector<int> at;
        for (int p = from; p < to; p += step)
            at.push_back(p);
        return at;
    };
    const auto join = [](std::vector<int> x, const std::vector<int>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    struct Layout {
        const char* what;
        int length; // content words
        std::vector<int> alpha, beta;           // word numbers in the content
        std::vector<int> titleAlpha, titleBeta; // and in a 12-word title
        std::vector<int> alphas = {};           // "alphas" in the content
    };
    const std::vector<Layout> layouts = {
        {"after at 1, 9, 10, 99, 100, 999, 1000", 16000,
         {100, 1100, 2200, 3300, 4500, 6000, 9000}, {101, 1109, 2210, 3399, 4600, 6999, 10000}, {}, {}},
        {"before at 2, 9, 10, 99, 100, 999, 1000", 16000,
         {101, 1108, 2209, 3398, 4599, 6998, 9999}, {100, 1100, 2200, 3300, 4500, 6000, 9000}, {}, {}},
        {"coming nearer from far, going away", 3200, every(0, 1500, 2), join({1501}, every(1700, 1710, 1)), {}, {}},
        {"every word nearer and away", 2600, join(every(0, 1200, 1), every(1201, 2600, 1)), {1200}, {}, {}},
        {"going away across every band", 2600, every(1, 2600, 3), {0}, {}, {}},
        {"ties between two neighbours", 400, {105, 205, 304}, {100, 111, 200, 210, 300, 309}, {}, {}},
        {"ties beside a dense word", 600, every(0, 600, 1), {100, 111, 200, 210, 300, 309, 500, 502}, {}, {}},
        {"dense both, interleaved", 3000, every(0, 3000, 2), every(1, 3000, 14), {}, {}},
        {"few neighbours, scanned", 3000, every(0, 3000, 5), {51, 703, 2999}, {}, {}},
        {"rare beside dense, far apart", 8000, every(0, 8000, 2), {1, 4001, 7999}, {}, {}},
        {"rare beside dense, in runs", 9000, join(every(0, 3000, 2), every(5000, 9000, 3)), {2999, 5001, 8800}, {}, {}},
        {"also in the title", 2000, every(0, 2000, 4), every(3, 2000, 50), {0, 5}, {6}},
        {"neighbour only in the title", 2000, every(0, 2000, 4), {}, {1}, {0, 2}},
        {"both only in the title", 40, {}, {}, {0, 2, 3, 9}, {1, 4, 10}},
        {"title beside content", 300, every(0, 300, 7), every(2, 300, 30), {4}, {}},
        {"each in a field of its own", 600, every(0, 600, 2), {}, {}, every(1, 12, 2)},
        {"each in a field of its own, the other way", 600, {}, every(1, 600, 3), every(0, 12, 3), {}},
        {"both dense in the title only", 30, {}, {}, every(0, 12, 2), every(1, 12, 2)},
        {"a prefix over its word", 400, {50, 150, 250, 399}, every(0, 400, 97), {}, {}, every(0, 400, 1)},
    };
    for (int copy = 0; copy < 3; ++copy) {
        for (const Layout& layout : layouts) {
            std::vector<std::string> content(static_cast<size_t>(layout.length), "pad");
            std::vector<std::string> title(12, "head");
            for (const int at : layout.alphas)
                content[static_cast<size_t>(at)] = "alphas";
            for (const int at : layout.alpha)
                content[static_cast<size_t>(at)] = "alpha";
            for (const int at : layout.beta)
                content[static_cast<size_t>(at)] = "beta";
            for (const int at : layout.titleAlpha)
                title[static_cast<size_t>(at)] = "alpha";
            for (const int at : layout.titleBeta)
                title[static_cast<size_t>(at)] = "beta";
            // The later copies' words shifted by one, some dropped.
            if (copy >= 1) {
                content.insert(content.begin(), "lead");
                for (size_t i = 0; i < content.size(); i += 97)
                    content[i] = "gap";
            }
            std::string text;
            for (const std::string& word : content)
                text += (text.empty() ? "" : " ") + word;
            std::string heading;
            for (const std::string& word : title)
                heading += (heading.empty() ? "" : " ") + word;
            documents.push_back({text, heading});
        }
    }
    return documents;
}

const std::vector<std::string> kEveryLayoutQueries = {"alpha beta", "beta alpha", "beta alpha beta", "alpha alpha",
                                                      "alph* alpha"};

class SearchResultsTest : public IndexTest {
protected:
    // Every kind of query, from words of the corpus.
    std::vector<std::string> Queries(const GeneratedCorpus& corpus, const std::vector<std::vector<int>>& docs)
    {
        const auto w = [&](int rank) { return corpus.Word(rank); };
        const std::vector<int>& d = docs[7];
        const std::vector<int>& e = docs[123];
        const std::string a = corpus.Word(d[3]), b = corpus.Word(d[4]), c = corpus.Word(d[5]);
        const std::string x = corpus.Word(e[10]), y = corpus.Word(e[11]);
        return {
            w(0), w(1), w(5), w(40), w(150), w(299),
            w(0) + " " + w(1), w(2) + " " + w(9), w(3) + " " + w(30) + " " + w(100), w(0) + " " + w(250),
            "\"" + a + " " + b + "\"", "\"" + a + " " + b + " " + c + "\"", "\"" + x + " " + y + "\"",
            "\"" + w(0) + " " + w(1) + "\"", "\"" + w(0) + " " + w(0) + "\"",
            w(0) + " -" + w(1), w(4) + " -" + w(60), "-" + w(3) + " " + w(8), w(2) + " -" + w(5) + " -" + w(7),
            w(0) + " -\"" + a + " " + b + "\"", "\"" + x + " " + y + "\" -" + w(2),
            "\"-" + w(1) + " " + a + " " + b + "\"",
            "{3} " + w(0) + " " + w(9), "{0} " + w(1) + " " + w(2), "{5} \"" + a + " " + b + "\" " + w(0),
            "\"{2} " + w(1) + " " + w(6) + "\"", "\"{0} " + x + " " + y + "\"",
            w(0).substr(0, 3) + "*", w(20).substr(0, 2) + "*", "*" + w(10).substr(w(10).size() - 2),
            "*" + w(12).substr(1, 2) + "*",
            w(10) + " | " + w(11), w(100) + " | " + w(200) + " | " + w(280), w(0) + " " + w(10) + " | " + w(11),
            "\"" + a + " " + b + "\" | " + w(50), w(3) + " | \"" + x + " " + y + "\"",
            w(0) + " nothere", "nothere", "-" + w(0),
        };
    }

    std::string Answer(const std::string& query, bool includeUncommitted, float* weights)
    {
        std::ostringstream line;
        line << (includeUncommitted ? "uncommitted " : "") << (weights ? "weighted " : "") << query << "\t";
        char number[64];
        for (const auto& hit : SearchQuery(engine, query, includeUncommitted, true, weights)) {
            uint32_t bits = 0; // the rank's exact bits
            std::memcpy(&bits, &hit.rank, sizeof bits);
            std::snprintf(number, sizeof number, "%08x", bits);
            line << hit.docID << ":" << number << " ";
        }
        return line.str();
    }
    // Top 1, 3, 10 and all but one of each query against its full ranking
    // (the same documents, the same rank bits), for several weighings of the
    // fields, twice (lists read fresh, then kept). With answers: the full
    // rankings (documents and rank bits) and the top 10, in that order.
    void ExpectTopNKeepsTheOrder(const std::vector<std::string>& queries, bool includeUncommitted = false,
                                 std::vector<std::string>* answers = nullptr)
    {
        const auto line = [](const std::vector<Wimbrel::RankedDoc>& docs, size_t top) {
            std::ostringstream out;
            for (size_t i = 0; i < docs.size() && i < top; ++i) {
                uint32_t bits = 0;
                std::memcpy(&bits, &docs[i].rank, sizeof bits);
                out << docs[i].docID << ":" << bits << " ";
            }
            return out.str();
        };
        float even[8] = {2, 2, 2, 2, 2, 2, 2, 2};
        float titleOnly[8] = {0, 1, 0, 0, 0, 0, 0, 0};
        float bodyOnly[8] = {3, 0, 0, 0, 0, 0, 0, 0};
        float uneven[8] = {1, 8, 1, 1, 1, 1, 1, 1};
        for (int round = 0; round < 2; ++round) {
            for (const std::string& query : queries) {
                for (float* weights : {static_cast<float*>(nullptr), even, titleOnly, bodyOnly, uneven}) {
                    std::vector<Wimbrel::Query> asked(1);
                    asked[0].words = ParseQuery(query);
                    if (weights != nullptr)
                        asked[0].fieldWeights.assign(weights, weights + 8);
                    std::vector<Wimbrel::RankedDoc> all;
                    engine.Search(asked, includeUncommitted, nullptr, all);
                    if (answers != nullptr)
                        answers->push_back(query + "\t" + line(all, all.size()));
                    for (const size_t top : {size_t{1}, size_t{3}, size_t{10}, std::max<size_t>(all.size(), 2) - 1}) {
                        std::vector<Wimbrel::RankedDoc> first;
                        engine.Search(asked, includeUncommitted, nullptr, first, top);
                        if (top == 10 && answers != nullptr)
                            answers->push_back(query + "\ttop 10\t" + line(first, top));
                        ASSERT_EQ(first.size(), all.size()) << query;
                        for (size_t i = 0; i < std::min(top, all.size()); ++i) {
                            EXPECT_EQ(first[i].docID, all[i].docID) << query << " #" << i;
                            EXPECT_EQ(std::memcmp(&first[i].rank, &all[i].rank, sizeof(float)), 0)
                                << query << " #" << i;
                        }
                    }
                }
            }
        }
    }
    // 600 documents with titles, some removed, committed.
    void AddCommitted(GeneratedCorpus& corpus, std::vector<std::vector<int>>& docs)
    {
        for (int i = 0; i < 600; ++i) {
            docs.push_back(corpus.Document(20 + static_cast<int>(corpus.Next() % 80)));
            const std::vector<int> title = corpus.Document(1 + static_cast<int>(corpus.Next() % 4));
            AddText(engine, {corpus.Text(docs.back()), corpus.Text(title)});
        }
        for (int id = 0; id < 600; id += 37)
            engine.RemoveDoc(id);
        engine.Commit(nullptr);
    }
};

TEST_F(SearchResultsTest, EveryQueryKindAnswersAsRecorded)
{
    GeneratedCorpus corpus(300);
    std::vector<std::vector<int>> docs;
    AddCommitted(corpus, docs);
    // Later documents stay uncommitted, one of the committed ones is removed.
    for (int i = 0; i < 60; ++i) {
        docs.push_back(corpus.Document(20 + static_cast<int>(corpus.Next() % 80)));
        AddText(engine, {corpus.Text(docs.back())});
    }
    engine.RemoveDoc(8);

    float weights[8] = {1, 8, 1, 1, 1, 1, 1, 1};
    float titleOnly[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    std::vector<std::string> answers;
    for (const std::string& query : Queries(corpus, docs)) {
        answers.push_back(Answer(query, false, nullptr));
        answers.push_back(Answer(query, true, nullptr));
        answers.push_back(Answer(query, false, weights));
    }
    for (const std::string& query : {corpus.Word(0), corpus.Word(1) + " " + corpus.Word(2)})
        answers.push_back(Answer(query, true, titleOnly));

    if (std::getenv("WIMBREL_RECORD_SEARCH_RESULTS")) {
        std::ofstream out(kExpectedFile);
        for (const std::string& answer : answers)
            out << answer << "\n";
        GTEST_SKIP() << "recorded " << kExpectedFile;
    }
    std::ifstream in(kExpectedFile);
    ASSERT_TRUE(in) << kExpectedFile;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);
    ASSERT_EQ(expected.size(), answers.size());
    size_t hits = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], expected[i]) << "answer " << i;
        hits += static_cast<size_t>(std::count(answers[i].begin(), answers[i].end(), ':'));
    }
    // The corpus exercises real lists, not empty answers.
    EXPECT_GT(hits, 20000u);
}

// A word with occurrences not yet merged is read as a whole list, the
// pending occurrences (of several .temp blocks and of the buffer, removed
// documents left out) merged into it; once committed, the same word is read
// as per-document postings whose positions are decoded later. A search that
// includes the uncommitted documents must give the bits the same search
// gives after the commit, for every weighing of the fields, and writes
// nothing; the first N of a top-N search are the full order's.
TEST_F(SearchResultsTest, PendingListsAgreeWithCommittedPostingsAndTopNKeepsTheOrder)
{
    GeneratedCorpus corpus(300);
    std::vector<std::vector<int>> docs;
    AddCommitted(corpus, docs);
    engine.SetTempBufSize(4096);
    // Every word gets pending occurrences: one document holds them all.
    std::vector<int> everyWord(300);
    for (int r = 0; r < 300; ++r)
        everyWord[static_cast<size_t>(r)] = r;
    AddText(engine, {corpus.Text(everyWord), corpus.Text({0, 1, 2})});
    for (int i = 0; i < 60; ++i) {
        docs.push_back(corpus.Document(20 + static_cast<int>(corpus.Next() % 80)));
        const std::vector<int> title = corpus.Document(1 + static_cast<int>(corpus.Next() % 4));
        AddText(engine, {corpus.Text(docs.back()), corpus.Text(title)});
    }
    // Removed: committed documents and pending ones.
    for (const int id : {8, 44, 601, 630, 659})
        engine.RemoveDoc(id);
    ASSERT_GT(engine.TempDataSize(), 0) << "pending occurrences in .temp blocks";
    ASSERT_GT(engine.BufferedOccurrenceCount(), 0u) << "and in the buffer";
    const long long pendingBytes = engine.GetDataSizeToCommit();

    float even[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    float titleOnly[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    float uneven[8] = {1, 8, 1, 1, 1, 1, 1, 1};
    const std::vector<float*> weighings = {nullptr, even, titleOnly, uneven};
    const std::vector<std::string> queries = Queries(corpus, docs);
    std::vector<std::string> pending;
    for (const std::string& query : queries)
        for (float* weights : weighings) {
            std::string answer = Answer(query, true, weights);
            pending.push_back(answer.erase(0, answer.find('\t')));
        }
    const auto expectTopNKeepsTheOrder = [&](bool includeUncommitted) {
        for (const std::string& query : queries) {
            std::vector<Wimbrel::Query> asked(1);
            asked[0].words = ParseQuery(query);
            std::vector<Wimbrel::RankedDoc> all;
            engine.Search(asked, includeUncommitted, nullptr, all);
            for (const size_t top : {size_t{1}, size_t{5}, size_t{10}, size_t{50}, all.size() + 1}) {
                std::vector<Wimbrel::RankedDoc> first;
                engine.Search(asked, includeUncommitted, nullptr, first, top);
                ASSERT_EQ(first.size(), all.size()) << query;
                for (size_t i = 0; i < std::min(top, all.size()); ++i) {
                    EXPECT_EQ(first[i].docID, all[i].docID) << query << " #" << i;
                    EXPECT_EQ(std::memcmp(&first[i].rank, &all[i].rank, sizeof(float)), 0) << query << " #" << i;
                }
            }
        }
    };
    expectTopNKeepsTheOrder(true);
    EXPECT_EQ(engine.GetDataSizeToCommit(), pendingBytes) << "a search merges nothing";
    engine.CommitWithoutFlush();
    size_t at = 0;
    for (const std::string& query : queries)
        for (float* weights : weighings) {
            std::string committed = Answer(query, false, weights);
            EXPECT_EQ(committed.erase(0, committed.find('\t')), pending[at++]) << query;
        }
    expectTopNKeepsTheOrder(false);
}

// A word that only scores, under fields of uneven weights, keeps no bytes:
// its documents with occurrences in several fields are read again from the
// file for their scores. Its ranks are the whole lists' (the same documents
// searched while pending), bit for bit, whether its document list is made
// by that search or kept from an earlier one, after a word that keeps its
// bytes, and in parts of scans of several chunks.
TEST_F(SearchResultsTest, ScoresOfUnevenFieldsReadFromTheFileAgreeWithWholeLists)
{
    GeneratedCorpus corpus(300);
    float uneven[8] = {1, 8, 1, 1, 1, 1, 1, 1};
    float bodyHeavy[8] = {5, 0.3f, 1, 1, 1, 1, 1, 1};
    float thirds[8] = {1.0f / 3, 0.7f, 1, 1, 1, 1, 1, 1};
    const std::vector<float*> weighings = {uneven, bodyHeavy, thirds};
    const auto w = [&](int rank) { return corpus.Word(rank); };
    // Each query's first search after the commit makes its words' lists.
    const std::vector<std::string> queries = {w(0), w(1), w(2) + " " + w(7), w(5), w(2), w(0) + " -" + w(9),
                                              w(3) + " | " + w(4), w(40), w(7)};
    std::vector<std::string> pending;
    for (int part = 0; part < 2; ++part) {
        // Frequent words in the titles too, often beside the same in the body;
        // two commits give the words two chunks.
        for (int i = 0; i < 300; ++i) {
            std::vector<int> title = corpus.Document(1 + static_cast<int>(corpus.Next() % 4));
            if (i % 3 == 0)
                title.push_back(static_cast<int>(corpus.Next() % 8));
            AddText(engine, {corpus.Text(corpus.Document(20 + static_cast<int>(corpus.Next() % 80))),
                             corpus.Text(title)});
        }
        if (part == 0)
            engine.Commit(nullptr);
    }
    // The second part pending: searched as whole lists.
    for (int round = 0; round < 2; ++round)
        for (const std::string& query : queries)
            for (float* weights : weighings) {
                std::string answer = Answer(query, true, weights);
                if (round == 0)
                    pending.push_back(answer.erase(0, answer.find('\t')));
            }
    engine.Commit(nullptr);
    for (const char* stage : {"made", "kept"}) {
        size_t at = 0;
        for (const std::string& query : queries)
            for (float* weights : weighings) {
                std::string committed = Answer(query, false, weights);
                EXPECT_EQ(committed.erase(0, committed.find('\t')), pending[at++]) << stage << ": " << query;
            }
    }
    // The word's list made with its bytes (in a phrase) first, then it scores alone.
    Reopen();
    EXPECT_NE(Answer("\"" + w(0) + " " + w(1) + "\"", false, uneven).find(':'), std::string::npos);
    std::string alone = Answer(w(0), false, uneven);
    EXPECT_EQ(alone.erase(0, alone.find('\t')), pending[0]);
}

// A word that only scores, under fields of uneven weights, is read in parts
// when its chunk is long; its documents with occurrences in several fields
// are scored from copies of their bytes made as the parts are scanned, up to
// a bound, else read again from the file: entries whole in one part, across
// the end of a part, past the bound, in two chunks. Their ranks are the
// whole lists' (the same documents searched while pending), bit for bit,
// when the list is made and when it is kept, at every top N.
TEST_F(SearchResultsTest, ScoresOfWordsReadInPartsAgreeWithWholeLists)
{
    float uneven[8] = {1, 8, 1, 1, 1, 1, 1, 1};
    float thirds[8] = {1.0f / 3, 0.7f, 1, 1, 1, 1, 1, 1};
    const struct {
        const char* name;
        int documents;  // of each of two chunks
        int bodyWords;  // about as many, in the body of each document
        int titleEvery; // one document in so many has one of the commonest four in its title
        bool titleFirst; // the title, with the commonest four, is the first field: entries are in
                         // several fields from their start
    } cases[] = {
        {"short entries, a few in several fields", 1500, 40, 5, false},
        {"short entries, most in several fields", 1500, 40, 1, false},
        {"long entries across the ends of parts", 400, 900, 2, false},
        {"long entries in several fields across the ends of parts", 400, 900, 0, true},
        {"long entries past the copies' bound", 400, 1500, 1, false},
        {"short entries, seldom in several fields", 2500, 30, 97, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A set of its own.
        engine.Close();
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directories(folder.Path());
        Open();
        GeneratedCorpus corpus(300);
        const auto w = [&](int rank) { return corpus.Word(rank); };
        const std::vector<std::string> queries = {w(0), w(1), w(3), w(0) + " " + w(1)};
        std::vector<std::string> pending;
        for (int part = 0; part < 2; ++part) {
            for (int i = 0; i < c.documents; ++i) {
                const int length = c.bodyWords / 2 + static_cast<int>(corpus.Next() % static_cast<uint32_t>(c.bodyWords));
                std::vector<int> title = corpus.Document(2);
                if (c.titleFirst)
                    title.insert(title.end(), {0, 1, 2, 3});
                else if (c.titleEvery > 0 && i % c.titleEvery == 0)
                    title.push_back(static_cast<int>(corpus.Next() % 4));
                const std::string body = corpus.Text(corpus.Document(length));
                AddText(engine, c.titleFirst ? std::vector<std::string>{corpus.Text(title), body}
                                             : std::vector<std::string>{body, corpus.Text(title)});
            }
            if (part == 0)
                engine.Commit(nullptr);
        }
        for (const std::string& query : queries)
            for (float* weights : {uneven, thirds}) {
                std::string answer = Answer(query, true, weights);
                pending.push_back(answer.erase(0, answer.find('\t')));
            }
        engine.Commit(nullptr);
        for (const char* stage : {"made", "kept"}) {
            size_t at = 0;
            for (const std::string& query : queries)
                for (float* weights : {uneven, thirds}) {
                    std::string committed = Answer(query, false, weights);
                    EXPECT_EQ(committed.erase(0, committed.find('\t')), pending[at++]) << stage << ": " << query;
                }
        }
        for (const std::string& query : queries) {
            std::vector<Wimbrel::Query> asked(1);
            asked[0].words = ParseQuery(query);
            asked[0].fieldWeights.assign(std::begin(uneven), std::end(uneven));
            std::vector<Wimbrel::RankedDoc> all;
            engine.Search(asked, false, nullptr, all);
            for (const size_t top : {size_t{1}, size_t{10}, all.size() / 2}) {
                Reopen(); // the list made again
                std::vector<Wimbrel::RankedDoc> first;
                engine.Search(asked, false, nullptr, first, top);
                ASSERT_EQ(first.size(), all.size()) << query;
                for (size_t i = 0; i < std::min(top, all.size()); ++i) {
                    EXPECT_EQ(first[i].docID, all[i].docID) << query << " #" << i;
                    EXPECT_EQ(std::memcmp(&first[i].rank, &all[i].rank, sizeof(float)), 0) << query << " #" << i;
                }
            }
        }
    }
}

// Documents with one word many times in one field score as that many of the
// field's score added one by one, whatever the count: below, at and past
// the end of the table of such sums and its steps, the same count twice,
// counts coming down. Their ranks are the whole lists' (the same documents
// searched while pending), bit for bit, when the list is made and kept.
TEST_F(SearchResultsTest, ScoresOfManyOccurrencesInOneFieldAgreeWithWholeLists)
{
    float uneven[8] = {1, 8, 1, 1, 1, 1, 1, 1};
    float thirds[8] = {1.0f / 3, 0.7f, 1, 1, 1, 1, 1, 1};
    const int counts[] = {1, 2, 3, 4094, 4095, 4096, 4097, 4350, 4351, 4352, 4353, 4607, 4608,
                          20000, 9001, 20000, 4352, 12345, 7, 5000};
    const auto words = [](const char* word, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += std::string(text.empty() ? "" : " ") + (i % 3 == 2 ? "filler" : word);
        return text;
    };
    for (const int count : counts) {
        // The word in the body only, in the title only, then in both (its
        // positions read).
        AddText(engine, {words("quokka", count + count / 2), "a title"});
        AddText(engine, {"a body", words("quokka", count + count / 2)});
        AddText(engine, {words("quokka", count), "quokka"});
    }
    const std::vector<std::string> queries = {"quokka", "quokka filler", "quokka | filler"};
    std::vector<std::string> pending;
    for (const std::string& query : queries)
        for (float* weights : {uneven, thirds}) {
            std::string answer = Answer(query, true, weights);
            pending.push_back(answer.erase(0, answer.find('\t')));
        }
    engine.Commit(nullptr);
    for (const char* stage : {"made", "kept"}) {
        size_t at = 0;
        for (const std::string& query : queries)
            for (float* weights : {uneven, thirds}) {
                std::string committed = Answer(query, false, weights);
                EXPECT_EQ(committed.erase(0, committed.find('\t')), pending[at++]) << stage << ": " << query;
            }
    }
}

// Long documents where a frequent word stands beside a rare one: a top-N
// search reads the frequent word only near the rare one's occurrences, and
// its first N keep the full ranking's documents and bits, for every
// weighing, with lists read fresh and kept.
TEST_F(SearchResultsTest, TopNOfLongDocumentsKeepsTheOrder)
{
    GeneratedCorpus corpus(300);
    for (int i = 0; i < 24; ++i) {
        const std::vector<int> ranks = corpus.Document(3000 + static_cast<int>(corpus.Next() % 7000));
        std::vector<std::string> text;
        for (const int r : ranks)
            text.push_back(corpus.Word(r));
        // Two words of their own in a few places, each close to the other there.
        for (int k = 0; k < 1 + i % 3; ++k) {
            const size_t at = corpus.Next() % (text.size() - 20);
            text[at] = "quokka";
            text[at + 1 + corpus.Next() % 15] = "wombat";
        }
        std::string joined;
        for (const std::string& word : text)
            joined += (joined.empty() ? "" : " ") + word;
        AddText(engine, {joined, corpus.Text(corpus.Document(2 + static_cast<int>(corpus.Next() % 6)))});
    }
    engine.Commit(nullptr);
    const auto w = [&](int rank) { return corpus.Word(rank); };
    const std::vector<std::string> queries = {
        w(0) + " quokka",
        "wombat " + w(0),
        w(0) + " wombat " + w(1),
        "quokka " + w(0) + " wombat",
        w(1) + " " + w(0) + " " + w(150) + " " + w(2),
        "\"" + w(0) + " " + w(1) + "\" quokka",
        "{40} " + w(0) + " quokka",
        w(0) + " " + w(1),
    };
    ExpectTopNKeepsTheOrder(queries);
}

// Documents built against the bound of the neighbour bonuses, which picks
// the documents a top-N search ranks exactly: two words dense on both
// sides, runs of one approaching and leaving the other, neighbours at the
// edges of the distance bands (1, 9, 99, 999 words and one more), both
// words in two fields, and fields weighing nothing. Top N stays the full
// ranking's.
TEST_F(SearchResultsTest, TopNKeepsTheOrderWhereBonusesComeNearTheirBound)
{
    for (const auto& fields : NearTheBoundDocuments())
        AddText(engine, fields);
    engine.Commit(nullptr);
    // Without document lists kept first, as a reader of one search (no
    // skip points), then with them.
    engine.SetKeepsDocumentLists(false);
    ExpectTopNKeepsTheOrder(kNearTheBoundQueries);
    engine.SetKeepsDocumentLists(true);
    ExpectTopNKeepsTheOrder(kNearTheBoundQueries);
}

// Two words within N of each other: one word every 20 words (past the
// skip points of its entry), the other N + 1 words away from one of them or
// N + 2 (before or after; the first, the 32nd, the 33rd, the last), in
// documents where either word is the rarer, one word also in the title in
// some. Each document is found as laid out, and a top N search (which
// reads the rarer word's positions, then the other's near them) answers as
// the full ranking does.
TEST_F(SearchResultsTest, WordsWithinNAreFoundAtTheEdgeOfTheDistance)
{
    std::vector<int> expected; // by "{3} alpha beta"
    int id = 0;
    for (const int k : {0, 31, 32, 33, 39})
        for (const int offset : {4, -4, 5, -5, 1})
            for (const bool manyBeta : {false, true}) {
                std::vector<std::string> body(800, "pad");
                for (int i = 0; i < 40; ++i)
                    body[static_cast<size_t>(i * 20)] = "alpha";
                // Betas ten words from every alpha (none within 3) make beta the commoner.
                for (int i = 0; manyBeta && i < 79; ++i)
                    body[static_cast<size_t>(i * 10 + 10)] = i % 2 == 0 ? "beta" : body[static_cast<size_t>(i * 10 + 10)];
                const int at = k * 20 + offset;
                if (at < 0 || at >= 800)
                    continue;
                body[static_cast<size_t>(at)] = "beta";
                std::string text;
                for (const std::string& word : body)
                    text += word + " ";
                const bool titled = (k + offset) % 3 == 0;
                const int doc = AddText(engine, {text, titled ? "alpha title" : "a title"});
                ++id;
                if (offset >= -4 && offset <= 4)
                    expected.push_back(doc);
            }
    engine.Commit(nullptr);
    ASSERT_GT(id, 40);
    std::vector<int> found;
    for (const Wimbrel::RankedDoc& hit : SearchQuery(engine, "\"{3} alpha beta\""))
        found.push_back(hit.docID);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    ExpectTopNKeepsTheOrder({"\"{3} alpha beta\"", "\"{3} beta alpha\"", "\"{4} alpha beta\"", "\"{2} beta alpha\""});
}

// Document lists kept from one search serve the next ones only while the
// words' stored lists stay as they were: answers match whole lists after a
// search repeats, after a commit appends chunks and after a compaction.
TEST_F(SearchResultsTest, KeptDocumentListsFollowCommitsAndCompaction)
{
    GeneratedCorpus corpus(300);
    std::vector<std::vector<int>> docs;
    AddCommitted(corpus, docs);
    float even[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    float titleOnly[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    const auto compare = [&](const char* stage) {
        for (int round = 0; round < 2; ++round) {
            for (const std::string& query : Queries(corpus, docs)) {
                for (float* weights : {static_cast<float*>(nullptr), even, titleOnly}) {
                    std::string kept = Answer(query, false, weights);
                    kept.erase(0, kept.find('\t'));
                    std::string whole = Answer(query, true, weights);
                    whole.erase(0, whole.find('\t'));
                    EXPECT_EQ(kept, whole) << stage << " round " << round << ": " << query;
                }
            }
        }
    };
    compare("committed");
    AddCommitted(corpus, docs);
    compare("more committed");
    for (int id = 0; id < 1200; id += 3)
        engine.RemoveDoc(id);
    engine.Commit(nullptr);
    int steps = 0;
    while (engine.PartialCompact() && ++steps < 100000) {
    }
    compare("compacted");
}

// Neighbour bonuses of a top-N search (postings read per document) against
// the full ranking's (whole lists), bit for bit, on documents laid out to
// meet every case of the pair walk: each distance band's edges on either
// side, runs of occurrences coming nearer to one neighbour and going away,
// ties, dense and sparse words, a rare word beside a dense one (read near
// it), words in one field, in the title, in both, each in a field of its
// own, and fields weighing 0.
TEST_F(SearchResultsTest, TopNBonusesOfEveryLayoutMatchTheFullRanking)
{
    // The third copy through a small temporary buffer: a document's words in several entries.
    const std::vector<std::vector<std::string>> documents = EveryLayoutDocuments();
    for (size_t d = 0; d < documents.size(); ++d) {
        if (d == documents.size() / 3 * 2)
            engine.SetTempBufSize(4096);
        AddText(engine, documents[d]);
    }
    engine.Commit(nullptr);
    // The word numbers are the layout's.
    const std::vector<Position> betas = CommittedPositions(engine, "beta");
    ASSERT_FALSE(betas.empty());
    EXPECT_EQ(betas[0].docID, 0);
    EXPECT_EQ(betas[0].wordNumber, 101);
    EXPECT_EQ(betas[0].field, 0);

    // First as a reader of one search reads the index (no document lists
    // kept): its words come without skip points, long entries read from
    // their start; then with the lists kept.
    engine.SetKeepsDocumentLists(false);
    ExpectTopNKeepsTheOrder(kEveryLayoutQueries);
    engine.SetKeepsDocumentLists(true);
    ExpectTopNKeepsTheOrder(kEveryLayoutQueries);
}

// Words with occurrences not yet merged (in .temp blocks and in the buffer)
// come to a search as whole lists, whose neighbour bonuses are bounded
// document by document as committed postings' are. The documents of the two
// tests above, half of each committed and half written since (one of each
// half removed), occurrences placed by hand where one word stands at one
// place several times (a list that does not ascend: its bonuses reach past
// what a word holding each place once can earn) and in documents committed
// before: the top N of a search
// that includes the uncommitted documents keeps its full ranking's
// documents and rank bits, for every weighing, and both are what the same
// search gives once all is committed.
TEST_F(SearchResultsTest, UncommittedWordsKeepTheirTopNAndRanksOnceCommitted)
{
    const std::vector<std::vector<std::vector<std::string>>> sets = {NearTheBoundDocuments(), EveryLayoutDocuments()};
    std::vector<std::string> queries = kNearTheBoundQueries;
    queries.insert(queries.end(), kEveryLayoutQueries.begin(), kEveryLayoutQueries.end());
    queries.push_back("twice once");
    for (const auto& documents : sets)
        for (size_t d = 0; d < documents.size() / 2; ++d)
            AddText(engine, documents[d]);
    engine.Commit(nullptr);
    engine.SetTempBufSize(4096);
    for (const auto& documents : sets)
        for (size_t d = documents.size() / 2; d < documents.size(); ++d)
            AddText(engine, documents[d]);
    const int added = static_cast<int>(sets[0].size() + sets[1].size());
    engine.RemoveDoc(5);
    engine.RemoveDoc(added - 3);
    // By hand: "twice" 9 times at word 10 of one document, "once" at word
    // 11 (every second earns 10: 50, where 9 places before one neighbour
    // earn at most 30); "twice" at 49 places of another, its "once" in the
    // title (no bonus; a rank between the first's with 30 and with 50);
    // "once" in 300 more documents.
    int bits = 0;
    while (engine.WordNumberOf(1 << bits) == 0)
        ++bits;
    const int twice = engine.CreateWord(U("twice"));
    const int once = engine.CreateWord(U("once"));
    for (int k = 0; k < 9; ++k)
        engine.AddOccurrenceToTemp(twice, added, 10 << bits);
    engine.AddOccurrenceToTemp(once, added, 11 << bits);
    for (int k = 0; k < 49; ++k)
        engine.AddOccurrenceToTemp(twice, added + 1, (2000 + 2 * k) << bits);
    engine.AddOccurrenceToTemp(once, added + 1, (5000 << bits) | 1);
    for (int d = 0; d < 300; ++d)
        engine.AddOccurrenceToTemp(once, added + 2 + d, 1 << bits);
    // "ka" and "alpha" once more in committed documents, after their words:
    // documents with committed and uncommitted occurrences of a word.
    for (const char* word : {"ka", "alpha"}) {
        const int id = engine.FindWord(U(word));
        ASSERT_GE(id, 0) << word;
        for (const int doc : {2, 9, 30, 60})
            engine.AddOccurrenceToTemp(id, doc, (60000 << bits) | 1);
    }
    ASSERT_GT(engine.TempDataSize(), 0) << "uncommitted occurrences in .temp blocks";
    ASSERT_GT(engine.BufferedOccurrenceCount(), 0u) << "and in the buffer";

    std::vector<std::string> pending, committed;
    ExpectTopNKeepsTheOrder(queries, true, &pending);
    engine.Commit(nullptr);
    ExpectTopNKeepsTheOrder(queries, false, &committed);
    ASSERT_EQ(pending.size(), committed.size());
    for (size_t i = 0; i < pending.size(); ++i)
        EXPECT_EQ(pending[i], committed[i]) << "answer " << i;
}

// Copies of one long document side by side, with near copies between: the
// same words in the same places (bonuses alike), one word moved next to its
// neighbour (the same rank before the bonuses, another after), the same
// places in a longer text, the same words after a different first document
// number. Every copy keeps the bits of the whole lists' ranking and of the
// top N, also for three words (copies ranked after the first few, against
// the threshold of the best so far).
TEST_F(SearchResultsTest, CopiesOfADocumentKeepTheirOwnBonuses)
{
    const auto document = [](int moved, int to, int extra) {
        std::vector<std::string> content(static_cast<size_t>(1500 + extra), "pad");
        for (int at = 0; at < 1500; at += 7)
            content[static_cast<size_t>(at)] = "alpha";
        for (int at = 3; at < 1500; at += 19)
            content[static_cast<size_t>(at)] = "beta";
        for (int at = 5; at < 1500; at += 97)
            content[static_cast<size_t>(at)] = "gamma";
        if (moved >= 0)
            std::swap(content[static_cast<size_t>(moved)], content[static_cast<size_t>(to)]);
        std::string text;
        for (const std::string& word : content)
            text += (text.empty() ? "" : " ") + word;
        return text;
    };
    // By document: an alpha moved (-1: none) next to a beta, padding words added.
    struct Copy {
        int moved, to, extra;
    };
    const std::vector<Copy> copies = {
        {-1, 0, 0}, {-1, 0, 0},  {700, 705, 0}, {-1, 0, 0}, {-1, 0, 40}, {-1, 0, 0}, {1001, 1009, 0},
        {-1, 0, 0}, {-1, 0, 40}, {-1, 0, 0},    {7, 2, 0},  {-1, 0, 0},  {-1, 0, 0}, {-1, 0, 0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Copy& copy : copies)
            AddText(engine, {document(copy.moved, copy.to, copy.extra), "head"});
        // Other documents between the rounds: later copies' document numbers grow further.
        for (int i = 0; i < 150; ++i)
            AddText(engine, {"pad alpha pad", "head"});
    }
    engine.Commit(nullptr);
    for (const std::string query : {"alpha beta", "beta alpha"}) {
        std::string postings = Answer(query, false, nullptr);
        postings.erase(0, postings.find('\t'));
        std::string whole = Answer(query, true, nullptr);
        whole.erase(0, whole.find('\t'));
        EXPECT_EQ(postings, whole) << query;
    }
    ExpectTopNKeepsTheOrder({"alpha beta", "beta alpha", "alpha beta alpha", "alpha beta gamma", "gamma alpha beta",
                             "beta gamma alpha"});
}

TEST_F(SearchResultsTest, RanksPastTheFloatRangeKeepTheirTopN)
{
    for (int d = 0; d < 4; ++d)
        AddText(engine, {"pad alpha beta pad", "head"});
    engine.Commit(nullptr);
    float huge[8] = {3e38f, 1, 1, 1, 1, 1, 1, 1};
    std::vector<Wimbrel::Query> asked(1);
    asked[0].words = ParseQuery("alpha beta");
    asked[0].fieldWeights.assign(huge, huge + 8);
    std::vector<Wimbrel::RankedDoc> all, first;
    engine.Search(asked, false, nullptr, all);
    engine.Search(asked, false, nullptr, first, 1);
    ASSERT_EQ(first.size(), all.size());
    EXPECT_EQ(first[0].docID, all[0].docID);
}

// Two long documents dense with two words, so that their ranking needs
// buffers of several MB, among short ones. Each query answers the same
// with the buffers just freed (the index reopened), with the buffers of
// every other query kept and with no document lists kept, in the whole
// list and in its top 10.
TEST_F(SearchResultsTest, KeptRankingBuffersLeaveTheAnswersAlone)
{
    GeneratedCorpus corpus(300);
    for (int length : {300000, 120000}) {
        std::string text;
        for (int i = 0; i < length; ++i) {
            const unsigned pick = corpus.Next() % 8;
            text += pick < 3 ? "zero " : pick < 5 ? "two " : pick == 5 ? "pad " : corpus.Word(static_cast<int>(corpus.Next() % 300)) + " ";
        }
        AddText(engine, {text, "two zero"});
    }
    for (int d = 0; d < 60; ++d) {
        std::vector<int> words = corpus.Document(10 + static_cast<int>(corpus.Next() % 60));
        std::string text = corpus.Text(words) + (d % 3 == 0 ? " two zero" : d % 3 == 1 ? " zero two" : " zero");
        AddText(engine, {text, corpus.Text(corpus.Document(3))});
    }
    engine.Commit(nullptr);
    const std::vector<std::string> queries = {
        "two zero", "\"two zero\"", "\"zero zero\"", "zero two pad", "\"two zero two\"", "zero",
        "{3} two zero", corpus.Word(0) + " two", "\"" + corpus.Word(0) + " two\"", corpus.Word(1) + " " + corpus.Word(2),
    };
    const auto answer = [&](const std::string& query, size_t top) {
        std::vector<Wimbrel::Query> asked(1);
        asked[0].words = ParseQuery(query);
        std::vector<Wimbrel::RankedDoc> found;
        engine.Search(asked, false, nullptr, found, top);
        std::ostringstream line;
        for (size_t i = 0; i < found.size() && (top == 0 || i < top); ++i) {
            uint32_t bits = 0;
            std::memcpy(&bits, &found[i].rank, sizeof bits);
            line << found[i].docID << ":" << bits << " ";
        }
        return line.str();
    };
    std::vector<std::string> fresh;
    for (const std::string& query : queries) {
        for (const size_t top : {size_t{0}, size_t{10}}) {
            Reopen();
            fresh.push_back(answer(query, top));
        }
    }
    ASSERT_FALSE(fresh[0].empty());
    for (int round = 0; round < 2; ++round) {
        for (size_t q = queries.size(); q-- > 0;) {
            EXPECT_EQ(answer(queries[q], 10), fresh[2 * q + 1]) << queries[q];
            EXPECT_EQ(answer(queries[q], 0), fresh[2 * q]) << queries[q];
        }
    }
    // An engine that keeps no document lists (a one-search process's) reads
    // each word again, with the same answers; so does one that kept lists
    // before it was told to stop.
    for (const bool reopened : {false, true}) {
        engine.SetKeepsDocumentLists(false);
        if (reopened)
            Reopen();
        for (int round = 0; round < 2; ++round) {
            for (size_t q = 0; q < queries.size(); ++q) {
                EXPECT_EQ(answer(queries[q], 10), fresh[2 * q + 1]) << queries[q] << " reopened " << reopened;
                EXPECT_EQ(answer(queries[q], 0), fresh[2 * q]) << queries[q] << " reopened " << reopened;
            }
        }
        engine.SetKeepsDocumentLists(true);
    }
}

// Queries of three or four words, rare ones among common ones, where many
// documents hold only some of the words: a few documents earn their rank by
// a rare word beside a common one (at the start, in the middle, at the end of
// the query; each pair's rarer word another), so that the top N of each
// must find them as the full ranking does.
TEST_F(SearchResultsTest, TopNFindsTheDocumentsWhereOnlyOnePairOfWordsEarns)
{
    GeneratedCorpus corpus(300);
    const auto w = [&](int rank) { return corpus.Word(rank); };
    const auto add = [&](int documents) {
        for (int d = 0; d < documents; ++d) {
            std::string text = corpus.Text(corpus.Document(20 + static_cast<int>(corpus.Next() % 60)));
            const unsigned pick = corpus.Next() % 20;
            if (pick == 0)
                text += " " + w(1) + " uncommon " + w(1) + " uncommon " + w(1) + " uncommon";
            else if (pick == 1)
                text = "scarce " + w(0) + " scarce " + w(0) + " " + text;
            else if (pick == 2)
                text += " uncommon uncommonly";
            else if (pick == 3)
                text = "scarce " + text;
            AddText(engine, {text, corpus.Text(corpus.Document(1 + static_cast<int>(corpus.Next() % 3)))});
        }
    };
    add(400);
    engine.Commit(nullptr);
    const std::vector<std::string> queries = {
        "scarce | " + w(0) + " | " + w(1) + " | uncommon",
        w(0) + " | " + w(1) + " | uncommon",
        w(0) + " | uncommon | " + w(1),
        "uncommon | " + w(1) + " | " + w(0),
        "scarce | " + w(0) + " | uncommon | " + w(1),
        w(0) + " " + w(1) + " uncommon",
        "\"" + w(1) + " uncommon\" | " + w(0) + " | scarce",
        w(0) + " | " + w(2) + " | " + w(1),
        w(0) + " | scarce | " + w(1) + " | uncommon",
        w(0) + " | scarce | " + w(1) + " | uncommon*", // two words: read as a list
    };
    ExpectTopNKeepsTheOrder(queries);
    // With uncommitted documents.
    add(80);
    ExpectTopNKeepsTheOrder(queries, true);
}

// A top-N search leaves out of its ranking the documents whose bound stays
// under the top-th highest rank before bonuses: documents where two words
// stand side by side (their bonus lifts them past documents ranked higher
// before it), others where one word is repeated (ranked high, no bonus;
// two far above all, so that the top's other places go by bonuses),
// copies of one document (ties at the top's edge), a common word in most
// documents, some documents removed. Each query's top N stays its full
// ranking's (documents and rank bits); an unseen document is never found,
// whether or not any document was removed.
TEST_F(SearchResultsTest, TopNLeavesOutOnlyDocumentsUnderItsLeastRank)
{
    GeneratedCorpus corpus(300);
    const auto w = [&](int rank) { return corpus.Word(rank); };
    std::string copied;
    for (int d = 0; d < 500; ++d) {
        std::string text = corpus.Text(corpus.Document(20 + static_cast<int>(corpus.Next() % 60)));
        const unsigned pick = corpus.Next() % 16;
        if (pick == 0)
            text += " gamma delta " + w(1);
        else if (pick == 1)
            text = "gamma gamma " + text + " gamma";
        else if (pick == 2)
            text = "delta " + text + " gamma";
        else if (pick == 3)
            text += " delta gamma delta";
        else if (pick == 4)
            text = w(0) + " gamma " + text;
        if (d == 7 || d == 300) // far above the others before bonuses
            for (int k = 0; k < 30 + d % 7; ++k)
                text = "gamma " + text + " " + w(1);
        if (d == 40)
            copied = text + " gamma delta gamma";
        if (d >= 40 && d < 52)
            text = copied;
        AddText(engine, {text, corpus.Text(corpus.Document(1 + static_cast<int>(corpus.Next() % 3)))});
    }
    // Of kiwi | lime, nine documents far above the others without a bonus,
    // one whose bonus lifts it from the last places to the tenth (its bound
    // as tight as can be, under the ninth's rank), one ranked tenth before
    // bonuses, and three whose bound passes them all but who earn nothing
    // (their words over 999 apart).
    const auto repeated = [](const std::string& word, int times) {
        std::string text;
        for (int k = 0; k < times; ++k)
            text += (text.empty() ? "" : " ") + word;
        return text;
    };
    for (int k = 0; k < 5; ++k)
        AddText(engine, {repeated("kiwi", 40 + k)});
    for (int k = 0; k < 4; ++k)
        AddText(engine, {repeated("lime", 40 + k)});
    AddText(engine, {w(2) + " kiwi lime " + w(3)});
    AddText(engine, {repeated("kiwi", 15)});
    for (int k = 0; k < 3; ++k)
        AddText(engine, {repeated("kiwi", 3) + " " + repeated(w(4), 1100) + " " + repeated("lime", 3)});
    engine.Commit(nullptr);
    const std::vector<std::string> queries = {
        "kiwi | lime",
        "lime | kiwi",
        "gamma | delta",
        "delta | gamma",
        w(0) + " | gamma | delta",
        "gamma | delta | " + w(0),
        "gamma | " + w(1),
        w(1) + " | delta | gamma",
        "gamma | " + w(0) + " | delta | " + w(1),
        "gamma delta",
        w(0) + " " + w(1),
        w(0) + " gamma | delta",
    };
    // Unseen: a document not yet shown, whose words match every query, in
    // the buffer, then committed (stored as removed, not among the removed
    // documents a search holds); found once shown.
    const auto unseenLeftOut = [&](const char* stage) {
        const ustring text16 = U16("gamma delta kiwi lime " + w(0) + " " + w(1) + " gamma delta");
        const unsigned short* texts[16] = {text16.data()};
        int lengths[16] = {static_cast<int>(text16.size())};
        const int unseen = engine.AddPreparedDocUnseen(*engine.PrepareDoc(texts, lengths, nullptr));
        const auto found = [&](const std::string& query, bool includeUncommitted, size_t top) {
            std::vector<Wimbrel::Query> asked(1);
            asked[0].words = ParseQuery(query);
            std::vector<Wimbrel::RankedDoc> hits;
            engine.Search(asked, includeUncommitted, nullptr, hits, top);
            return std::any_of(hits.begin(), hits.end(), [&](const Wimbrel::RankedDoc& d) { return d.docID == unseen; });
        };
        for (const bool committed : {false, true}) {
            if (committed)
                engine.Commit(nullptr);
            for (const std::string& query : queries)
                for (const bool includeUncommitted : {false, true})
                    for (const size_t top : {size_t{0}, size_t{10}})
                        EXPECT_FALSE(found(query, includeUncommitted, top))
                            << stage << (committed ? ", committed: " : ": ") << query << " top " << top;
        }
        engine.ShowDoc(unseen);
        EXPECT_TRUE(found("gamma | delta", false, 0)) << stage;
        EXPECT_TRUE(found("kiwi | lime", true, 10)) << stage;
    };
    ExpectTopNKeepsTheOrder(queries);
    unseenLeftOut("none removed");
    engine.Commit(nullptr);
    for (int id = 3; id < 500; id += 29)
        engine.RemoveDoc(id);
    engine.RemoveDoc(41);
    engine.Commit(nullptr);
    ExpectTopNKeepsTheOrder(queries);
    unseenLeftOut("some removed");
}

// A required word longer than the rarest required one (much longer, or
// about as long) fills entries only for the rarer word's documents in an
// engine that keeps no document lists, and so does an excluded word longer
// than it: every query that
// needs both answers as where the word is read whole (lists kept), the
// common words in three chunks, some documents removed, in the whole list
// and its top N, for several weighings.
TEST_F(SearchResultsTest, ARequiredWordReadForARarerWordsDocumentsAnswersAsReadWhole)
{
    GeneratedCorpus corpus(300);
    for (int batch = 0; batch < 3; ++batch) {
        for (int d = 0; d < 200; ++d) {
            std::string text = corpus.Text(corpus.Document(20 + static_cast<int>(corpus.Next() % 60)));
            const unsigned pick = corpus.Next() % 12;
            if (pick == 0)
                text += " seldom " + corpus.Word(0) + " seldom";
            else if (pick == 1)
                text = "seldom " + text;
            else if (pick == 2)
                text += " " + corpus.Word(1) + " seldom";
            AddText(engine, {text, corpus.Text(corpus.Document(1 + static_cast<int>(corpus.Next() % 3)))});
        }
        engine.Commit(nullptr);
        engine.RemoveDoc(batch * 200 + 5);
    }
    engine.Commit(nullptr);
    const auto w = [&](int rank) { return corpus.Word(rank); };
    const std::vector<std::string> queries = {
        w(0) + " seldom", "seldom " + w(0), w(0) + " " + w(1) + " seldom", "\"seldom " + w(0) + "\"",
        "\"" + w(0) + " seldom\"", "\"{3} " + w(0) + " seldom\"", "{2} seldom " + w(1), w(0) + " seldom -" + w(2),
        w(0) + " seldom | " + w(250), "\"" + w(0) + " " + w(1) + "\" seldom", w(1) + " " + w(0) + " " + w(250),
        w(0) + " nothere",
        // Excluded words, longer than the rarest required one or not.
        "seldom -" + w(0), "-" + w(0) + " seldom", "seldom " + w(2) + " -" + w(0) + " -" + w(1), w(2) + " -" + w(1),
        w(0) + " -seldom", w(5) + " | seldom " + w(3) + " -" + w(0), "seldom | " + w(5) + " -" + w(1),
        w(3) + " " + w(5) + " | seldom -" + w(0), "\"seldom " + w(0) + "\" -" + w(1), "seldom -\"" + w(0) + " " + w(1) + "\"",
        "seldom -" + w(0) + " -nothere", w(4) + " -" + w(0).substr(0, 3) + "*",
        // Required words of alike counts, the longer one read for the
        // shorter one's documents all the same.
        w(0) + " " + w(1), "\"" + w(1) + " " + w(0) + "\"", "\"{3} " + w(2) + " " + w(1) + "\"",
        w(3) + " " + w(2) + " -" + w(0), "\"" + w(0) + " " + w(1) + "\" " + w(2),
    };
    std::vector<std::string> whole;
    for (const std::string& query : queries) {
        Reopen();
        ExpectTopNKeepsTheOrder({query}, false, &whole);
    }
    ASSERT_GT(std::count_if(whole.begin(), whole.end(), [](const std::string& a) { return a.find(':') != std::string::npos; }),
              40);
    engine.SetKeepsDocumentLists(false);
    std::vector<std::string> narrowed;
    for (const std::string& query : queries) {
        Reopen();
        ExpectTopNKeepsTheOrder({query}, false, &narrowed);
    }
    ASSERT_EQ(narrowed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(narrowed[i], whole[i]);
}

} // namespace
