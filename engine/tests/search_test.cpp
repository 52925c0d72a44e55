// Search: lookups, AND / AND NOT / OR, phrases, proximity, ranking, deleted
// and uncommitted documents, sub-queries.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/qie_query.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

class SearchTest : public IndexTest {
protected:
    float RankOf(const std::vector<Wimbrel::RankedDoc>& results, int doc)
    {
        for (const auto& r : results)
            if (r.docID == doc)
                return r.rank;
        ADD_FAILURE() << "document " << doc << " not found";
        return -1;
    }

    // The words as one text, a space between each two.
    static std::string Joined(const std::vector<std::string>& words)
    {
        std::string text;
        for (const std::string& w : words)
            text += (text.empty() ? "" : " ") + w;
        return text;
    }
    // Adds the words as one document's text and keeps them in texts.
    void AddWords(const std::vector<std::string>& words, std::vector<std::vector<std::string>>& texts)
    {
        AddText(engine, {Joined(words)});
        texts.push_back(words);
    }
};

// A small corpus with known answers. Field 1 is the title.
class CorpusTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        AddText(engine, {"the quick brown fox jumps"}); // 0
        AddText(engine, {"quick fox brown"});           // 1
        AddText(engine, {"brown fox quick"});           // 2
        AddText(engine, {"a lazy dog sleeps"});         // 3
        AddText(engine, {"the quick dog"});             // 4
        AddText(engine, {"quick", "fox"});              // 5
        engine.Commit(nullptr);
    }
};

TEST_F(CorpusTest, KnownAnswers)
{
    struct Case {
        const char* query;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"fox", {0, 1, 2, 5}},
        {"FOX", {0, 1, 2, 5}},
        {"quick fox", {0, 1, 2, 5}},
        {"quick nothere", {}},
        {"nothere", {}},
        {"\"quick brown\"", {0}},
        {"\"brown fox\"", {0, 2}},
        {"\"fox quick\"", {2}},
        {"\"quick fox\" -brown", {}},
        {"\"quick fox\" -jumps", {1}},
        {"quick -dog", {0, 1, 2, 5}},
        {"-dog quick", {0, 1, 2, 5}},
        {"fox | dog", {0, 1, 2, 3, 4, 5}},
        {"lazy | jumps", {0, 3}},
        {"quick \"brown fox\" | dog", {0, 2, 4}},
        {"\"brown fox\" | dog quick", {0, 2, 4}},
        {"quick -\"brown fox\"", {1, 4, 5}},
        {"-\"brown fox\" quick", {1, 4, 5}},
        {"\"{1} fox quick\"", {0, 1, 2}},
        {"\"{0} quick fox\"", {1, 2}},
        {"{0} quick fox", {1, 2, 5}},
        {"{1} quick fox", {0, 1, 2, 5}},
        {"{0} \"quick fox\" brown", {1}},
        {"qu*", {0, 1, 2, 4, 5}},
        {"*ox", {0, 1, 2, 5}},
        {"*az*", {3}},
        {"-quick", {}}, // nothing to exclude from
        {"\"quick -brown fox\"", {}},
    };
    for (const auto& c : cases) {
        std::vector<Wimbrel::SearchWord> words;
        bool error = false;
        const ustring text = U16(c.query);
        Wimbrel::ParseSearchString(text.c_str(), words, error);
        std::vector<Wimbrel::RankedDoc> results;
        engine.Search(words, nullptr, true, false, nullptr, results);
        std::vector<int> ids;
        for (const auto& r : results)
            ids.push_back(r.docID);
        std::sort(ids.begin(), ids.end());
        if (error)
            EXPECT_TRUE(c.found.empty()) << c.query;
        else
            EXPECT_EQ(ids, c.found) << c.query;
    }
}

TEST_F(CorpusTest, DeletedAndUncommittedDocuments)
{
    const int added = AddText(engine, {"quick zebra"});
    EXPECT_TRUE(FoundIDs(engine, "zebra").empty());
    EXPECT_EQ(FoundIDs(engine, "zebra", true), std::vector<int>{added});
    EXPECT_EQ(FoundIDs(engine, "\"quick zebra\"", true), std::vector<int>{added});
    EXPECT_EQ(FoundIDs(engine, "quick", true), (std::vector<int>{0, 1, 2, 4, 5, 6}));

    engine.RemoveDoc(1);
    engine.RemoveDoc(added);
    EXPECT_EQ(FoundIDs(engine, "\"{1} fox quick\""), (std::vector<int>{0, 2}));
    EXPECT_TRUE(FoundIDs(engine, "zebra", true).empty());
    engine.Commit(nullptr);
    EXPECT_TRUE(CommittedPositions(engine, "zebra").empty()); // never merged
    EXPECT_EQ(FoundIDs(engine, "quick"), (std::vector<int>{0, 2, 4, 5}));
}

TEST_F(CorpusTest, ZeroWeightDropsAField)
{
    float weights[8] = {1, 0, 1, 1, 1, 1, 1, 1};
    std::vector<int> ids;
    for (const auto& r : SearchQuery(engine, "fox", false, true, weights))
        ids.push_back(r.docID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
}

TEST_F(CorpusTest, EmptyListAndCancelledSearch)
{
    std::vector<Wimbrel::RankedDoc> results{{1, 1.0f}};
    engine.Search(std::vector<Wimbrel::SearchWord>{}, nullptr, true, false, nullptr, results);
    EXPECT_TRUE(results.empty());

    struct Cancel : WimbrelProgress {
        void CommitProgress(int, float) override {}
        bool SearchProgress(int phase) override { return phase != 1; }
    } cancel;
    const HierarchicalException e = CatchLevels([&] {
        engine.Search(ParseQuery("qu*"), nullptr, true, false, &cancel, results);
    });
    const auto* level = FirstLevel(e, kClassEngine);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->what, CQIE::kErrCancelled);
    EXPECT_EQ(level->when, CQIE::kWhenFindWord);
}

TEST_F(CorpusTest, SubQueries)
{
    // quick AND NOT (dog OR lazy): an all-excluded sub-query is one OR group.
    std::vector<Wimbrel::Query> queries(2);
    queries[0].words = ParseQuery("quick");
    queries[1].words = ParseQuery("-dog -lazy");
    std::vector<Wimbrel::RankedDoc> results;
    engine.Search(queries, false, nullptr, results);
    std::vector<int> ids;
    for (const auto& r : results)
        ids.push_back(r.docID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 5}));

    // A field-weight vector shorter than the fields weighs the rest 1.
    queries.assign(1, {});
    queries[0].words = ParseQuery("fox");
    queries[0].fieldWeights = {1.0f, 0.0f};
    engine.Search(queries, false, nullptr, results);
    EXPECT_EQ(results.size(), 3u);
}

TEST_F(SearchTest, RawScoreOfAWeightedField)
{
    // "w" occurs 10 times in the index, twice in document 0 in field 2.
    const int doc = AddText(engine, {"", "", "w w"});
    AddText(engine, {"w w w w"});
    AddText(engine, {"w w w w"});
    engine.Commit(nullptr);
    float weights[8] = {1, 1, 8, 1, 1, 1, 1, 1};
    const auto raw = SearchQuery(engine, "w", false, false, weights);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0].docID, doc); // ascending IDs without ranking
    EXPECT_FLOAT_EQ(RankOf(raw, doc), 0.16f);
    EXPECT_FLOAT_EQ(RankOf(raw, 1), 0.04f);
}

TEST_F(SearchTest, ProximityBonusAndNormalisation)
{
    AddText(engine, {"alpha beta"});                                         // adjacent
    AddText(engine, {"beta alpha"});                                         // reversed: distance 2
    AddText(engine, {"alpha x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 beta"});         // 11 apart
    AddText(engine, {"alpha", "beta"});                                      // other fields
    engine.Commit(nullptr);
    // Each word occurs 4 times: one occurrence scores 1/16.
    const float unit = 1.0f / 16.0f;
    const auto raw = SearchQuery(engine, "alpha beta", false, false);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_FLOAT_EQ(RankOf(raw, 0), 2 * unit + 10 * 2 * unit);
    EXPECT_FLOAT_EQ(RankOf(raw, 1), 2 * unit + 5 * 2 * unit);
    EXPECT_FLOAT_EQ(RankOf(raw, 2), 2 * unit + 2 * 2 * unit);
    EXPECT_FLOAT_EQ(RankOf(raw, 3), 2 * unit);

    const auto ranked = SearchQuery(engine, "alpha beta");
    ASSERT_EQ(ranked.size(), 4u);
    EXPECT_EQ(ranked[0].docID, 0);
    EXPECT_FLOAT_EQ(ranked[0].rank, 1.0f);
    EXPECT_EQ(ranked[1].docID, 1);
    EXPECT_FLOAT_EQ(ranked[1].rank, std::pow(12.0f / 22.0f, 0.25f));
    EXPECT_EQ(ranked[3].docID, 3);
    for (const auto& r : ranked) {
        EXPECT_GT(r.rank, 0.0f);
        EXPECT_LE(r.rank, 1.0f);
    }

    const auto single = SearchQuery(engine, "x5");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_FLOAT_EQ(single[0].rank, 1.0f);
}

TEST_F(SearchTest, OrSumsTheScores)
{
    AddText(engine, {"red"});
    AddText(engine, {"blue"});
    std::string far = "red";
    for (int i = 0; i < 1100; ++i)
        far += " x";
    AddText(engine, {far + " blue"}); // both, 1,000 or more apart: no bonus
    engine.Commit(nullptr);
    const auto raw = SearchQuery(engine, "red | blue", false, false);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_FLOAT_EQ(RankOf(raw, 0), 0.25f);
    EXPECT_FLOAT_EQ(RankOf(raw, 1), 0.25f);
    EXPECT_FLOAT_EQ(RankOf(raw, 2), 0.5f);
}

TEST_F(SearchTest, PhraseProximityStandsEitherSide)
{
    AddText(engine, {"a x x b"});   // b three after
    AddText(engine, {"a x x x b"}); // four after
    AddText(engine, {"b x x a"});   // three before
    AddText(engine, {"a b"});
    AddText(engine, {"a x x x b x a"}); // four after, two before
    engine.Commit(nullptr);
    EXPECT_EQ(FoundIDs(engine, "\"{2} a b\""), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(FoundIDs(engine, "\"{1} a b\""), (std::vector<int>{3, 4}));
    EXPECT_EQ(FoundIDs(engine, "\"{1} b a\""), (std::vector<int>{3, 4}));
    EXPECT_EQ(FoundIDs(engine, "\"{0} b a\""), std::vector<int>{3});
    EXPECT_EQ(FoundIDs(engine, "\"a b\""), std::vector<int>{3});
    EXPECT_EQ(FoundIDs(engine, "\"{99999999999} a b\""), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SearchTest, LeadingExcludedWordsOfAPhraseAreEachTestedRightBeforeIt)
{
    AddText(engine, {"y a b"});     // 0
    AddText(engine, {"x a b"});     // 1
    AddText(engine, {"x y a b"});   // 2
    AddText(engine, {"a b"});       // 3
    AddText(engine, {"y x a b"});   // 4
    AddText(engine, {"x z a b"});   // 5
    engine.Commit(nullptr);
    struct Case {
        const char* query;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"\"-x a b\"", {0, 2, 3, 5}},
        {"\"-y a b\"", {1, 3, 4, 5}},
        {"\"-x -y a b\"", {3, 5}},
        {"\"-y -x a b\"", {3, 5}},
        {"\"-x -z a b\"", {0, 2, 3}},
        {"\"a b -x -y\"", {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FoundIDs(engine, c.query), c.found) << c.query;
}

TEST_F(SearchTest, APlainPhraseIsFoundFromWhicheverWordIsRarestInTheDocument)
{
    AddText(engine, {"of the license of the of the"});   // 0: license the rarest
    AddText(engine, {"the license of the of the"});      // 1: no "of" right before
    AddText(engine, {"of the license license license"}); // 2: of and the the rarest
    AddText(engine, {"of license the of the"});          // 3
    AddText(engine, {"x of the y license"});             // 4
    AddText(engine, {"license x x x x the", "the license"}); // 5: in the second field, after the first's
    engine.Commit(nullptr);
    EXPECT_EQ(FoundIDs(engine, "\"of the license\""), (std::vector<int>{0, 2}));
    EXPECT_EQ(FoundIDs(engine, "\"the license\""), (std::vector<int>{0, 1, 2, 5}));
    EXPECT_EQ(FoundIDs(engine, "\"the license\"", true), (std::vector<int>{0, 1, 2, 5}));
    // Asked for the best one only, every hit still comes.
    EXPECT_EQ(FoundIDsWithTop(engine, "\"of the license\"", 1), (std::vector<int>{0, 2}));
}

// Long documents, where a frequent word's positions are looked up through
// skip points: phrases find what the texts hold, with or without a top
// asked, and again from the document lists kept by the first search.
TEST_F(SearchTest, PhrasesInLongDocumentsFindWhatTheTextsHold)
{
    const char* const vocabulary[] = {"ka", "lo", "mi", "ne", "ru", "su"};
    std::vector<std::vector<std::string>> texts;
    uint32_t state = 55;
    for (int d = 0; d < 40; ++d) {
        std::vector<std::string> words;
        const int length = 200 + d * 37;
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            const uint32_t draw = (state >> 16) % 100;
            // ka most of the time, su seldom; lo less often in later documents.
            const uint32_t lo = 70 + static_cast<uint32_t>(28 / (1 + d % 5));
            const int rank = draw < 70 ? 0 : draw == 99 ? 5 : draw < lo ? 1 : 2 + static_cast<int>(draw % 3);
            words.push_back(vocabulary[rank]);
        }
        AddWords(words, texts);
    }
    // Gaps between one word's places of every stored length: under 16
    // words, up to 2,047 and beyond (one, two and three bytes), the other
    // word's places far apart; "lo su" at the very end of the first, nowhere
    // in the others: every place is read before the answer.
    const size_t gaps[] = {1, 5, 20, 300, 2100, 3, 2500, 40, 7, 2049};
    for (size_t d = 0; d < 3; ++d) {
        std::vector<std::string> words(60000, "ka");
        for (size_t at = d, g = 0; at < words.size(); at += gaps[g++ % std::size(gaps)])
            words[at] = d == 1 ? "su" : "lo";
        for (size_t at = 2500 + d; at < words.size(); at += 2600)
            words[at] = d == 1 ? "lo" : "su";
        if (d == 0) {
            words[words.size() - 2] = "lo";
            words.back() = "su";
        }
        AddWords(words, texts);
    }
    engine.Commit(nullptr);
    const auto holds = [&](const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
        for (size_t i = 0; i + phrase.size() <= words.size(); ++i)
            if (std::equal(phrase.begin(), phrase.end(), words.begin() + static_cast<long>(i)))
                return true;
        return false;
    };
    const std::vector<std::vector<std::string>> phrases = {
        {"lo", "ka"}, {"ka", "lo"}, {"mi", "ka", "ne"}, {"ka", "ka", "ru"}, {"ne", "ka", "ka", "ka"},
        {"ru", "mi", "ne"}, {"ka", "ka"}, {"su", "ka"}, {"ka", "su"}, {"ka", "su", "ka"}, {"su", "ka", "ka", "lo"},
        {"lo", "su"}, {"su", "lo"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& phrase : phrases) {
            std::string query;
            for (const std::string& w : phrase)
                query += (query.empty() ? "\"" : " ") + w;
            query += "\"";
            std::vector<int> expected;
            for (size_t d = 0; d < texts.size(); ++d)
                if (holds(texts[d], phrase))
                    expected.push_back(static_cast<int>(d));
            EXPECT_EQ(FoundIDs(engine, query), expected) << query;
            EXPECT_EQ(FoundIDsWithTop(engine, query, 1), expected) << query << " round " << round;
        }
    }
}

// Phrases in two long fields, both read in step through skip points: a
// phrase counts only inside one field that weighs, not across fields whose
// word numbers interleave, with a top asked and again from kept lists.
TEST_F(SearchTest, APhraseCountsInOneWeighingFieldOnly)
{
    const char* const vocabulary[] = {"ka", "lo", "mi", "ne"};
    uint32_t state = 91;
    const auto draw = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    std::vector<std::array<std::vector<std::string>, 2>> texts;
    for (int d = 0; d < 30; ++d) {
        std::array<std::vector<std::string>, 2> fields;
        for (int f = 0; f < 2; ++f) {
            const int length = f == 0 ? 300 + 40 * d : 60 + 9 * d;
            for (int i = 0; i < length; ++i) {
                const uint32_t x = draw(100);
                fields[f].push_back(vocabulary[x < 60 ? 0 : x < 85 ? 1 : x < 97 ? 2 : 3]);
            }
            // "ne lo mi" now and then, most often in one field only.
            if (draw(3) == 0 || (d % 3 == f && d % 2 == 0)) {
                const size_t at = draw(static_cast<uint32_t>(length - 3));
                fields[f][at] = "ne";
                fields[f][at + 1] = "lo";
                fields[f][at + 2] = "mi";
            }
        }
        AddText(engine, {Joined(fields[0]), Joined(fields[1])});
        texts.push_back(fields);
    }
    engine.Commit(nullptr);
    const auto holds = [](const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
        return std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
    };
    const std::vector<std::vector<std::string>> phrases = {
        {"ne", "lo", "mi"}, {"ne", "lo"}, {"lo", "mi"}, {"mi", "ne"}, {"ka", "ne", "ka"}, {"ne", "ne"}, {"mi", "ka", "ka"}};
    const std::vector<std::vector<float>> weighings = {{1, 1}, {1, 0}, {0, 1}, {0, 3}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& phrase : phrases) {
            const std::string query = "\"" + Joined(phrase) + "\"";
            for (const std::vector<float>& weights : weighings) {
                std::vector<int> expected;
                for (size_t d = 0; d < texts.size(); ++d)
                    if ((weights[0] != 0 && holds(texts[d][0], phrase)) || (weights[1] != 0 && holds(texts[d][1], phrase)))
                        expected.push_back(static_cast<int>(d));
                for (const size_t top : {size_t{0}, size_t{1}}) {
                    EXPECT_EQ(FoundIDsWithTop(engine, query, top, weights), expected)
                        << query << " weights " << weights[0] << "," << weights[1] << " top " << top << " round " << round;
                }
            }
        }
    }
}

// {N} of a rare word beside a frequent one in long documents: the rare word
// stands N + 1 or N + 2 words (gap N or N + 1) before or after the nearest
// frequent one, at places across skip points, with and without a top (the
// frequent word then read only near the rare one), twice for kept lists.
TEST_F(SearchTest, ProximityInLongDocumentsFindsWhatTheTextsHold)
{
    std::vector<std::vector<std::string>> texts;
    uint32_t state = 7;
    const auto draw = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    const int distances[] = {1, 2, 4, 5, 11, 12};
    for (int d = 0; d < 36; ++d) {
        const int length = 1500 + d * 83;
        std::vector<std::string> words(static_cast<size_t>(length), "ne");
        for (int i = d % 7; i < length; i += 3 + d % 5)
            words[static_cast<size_t>(i)] = "ka";
        // Enough of the rare word for it to be read per document too; one
        // distance per document.
        const int rare = 6 + d % 10;
        for (int r = 0; r < rare; ++r) {
            // The first one of some documents near the start.
            const int center = r == 0 && d % 4 == 0 ? static_cast<int>(draw(6))
                                                    : 20 + static_cast<int>(draw(static_cast<uint32_t>(length - 40)));
            const int apart = distances[d % 6] * (draw(2) == 0 ? -1 : 1);
            for (int i = std::max(0, center - 14); i <= std::min(length - 1, center + 14); ++i)
                words[static_cast<size_t>(i)] = "ne";
            words[static_cast<size_t>(center)] = "su";
            if (center + apart >= 0 && center + apart < length)
                words[static_cast<size_t>(center + apart)] = "ka";
        }
        AddWords(words, texts);
    }
    engine.Commit(nullptr);
    const auto within = [](const std::vector<std::string>& words, int n) {
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] != "su")
                continue;
            for (size_t j = i > static_cast<size_t>(n + 1) ? i - static_cast<size_t>(n + 1) : 0;
                 j < words.size() && j <= i + static_cast<size_t>(n + 1); ++j)
                if (words[j] == "ka")
                    return true;
        }
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        for (const int n : {0, 1, 3, 4, 10}) {
            std::vector<int> expected;
            for (size_t d = 0; d < texts.size(); ++d)
                if (within(texts[d], n))
                    expected.push_back(static_cast<int>(d));
            ASSERT_FALSE(expected.empty());
            ASSERT_LT(expected.size(), texts.size());
            const std::string limit = "{" + std::to_string(n) + "} ";
            for (const std::string& query : {limit + "su ka", limit + "ka su", "\"" + limit + "su ka\"",
                                             "\"" + limit + "ka su\""}) {
                EXPECT_EQ(FoundIDs(engine, query), expected) << query;
                EXPECT_EQ(FoundIDsWithTop(engine, query, 1), expected) << query << " round " << round;
            }
        }
    }
}

// An excluded phrase is tested only on the documents the rest of the query
// leaves, through whole lists (uncommitted included) or per-document
// positions (with or without a top, again from kept document lists): its
// words apart, reversed or in two fields do not exclude a document.
TEST_F(SearchTest, AnExcludedPhraseRemovesOnlyTheDocumentsThatHoldIt)
{
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += " the";
    AddText(engine, {"alpha the software beta"});              // 0
    AddText(engine, {"alpha software the beta"});              // 1
    AddText(engine, {"alpha the beta software"});              // 2
    AddText(engine, {"alpha x the", "software y"});            // 3
    AddText(engine, {"the software beta"});                    // 4
    AddText(engine, {"alpha", "the software"});                // 5
    AddText(engine, {"alpha" + many + " x software" + many});  // 6
    AddText(engine, {"alpha" + many + " software" + many});    // 7
    AddText(engine, {"alpha software x" + many + " beta"});    // 8
    engine.Commit(nullptr);
    struct Case {
        const char* query;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"alpha -\"the software\"", {1, 2, 3, 6, 8}},
        {"alpha -\"the software beta\"", {1, 2, 3, 5, 6, 7, 8}},
        {"alpha -\"software the\"", {0, 2, 3, 5, 8}},
        {"alpha beta -\"the software\" -\"software the\"", {2, 8}},
        {"-\"the software\" alpha -x", {1, 2}},
    };
    // Other phrase kinds: what alpha finds less what the phrase finds.
    for (const char* phrase : {"\"the soft*\"", "\"{2} the software\"", "\"{0} software the\"", "\"-x the software\"",
                               "\"the software -beta\""}) {
        const std::string query = std::string("alpha -") + phrase;
        std::vector<int> expected;
        const std::vector<int> excluded = FoundIDs(engine, phrase);
        for (const int id : FoundIDs(engine, "alpha"))
            if (!std::binary_search(excluded.begin(), excluded.end(), id))
                expected.push_back(id);
        EXPECT_EQ(FoundIDs(engine, query), expected) << query;
        EXPECT_EQ(FoundIDs(engine, query, true), expected) << query;
        EXPECT_EQ(FoundIDsWithTop(engine, query, 1), expected) << query;
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(FoundIDs(engine, c.query), c.found) << c.query << " round " << round;
            EXPECT_EQ(FoundIDs(engine, c.query, true), c.found) << c.query << " round " << round;
            EXPECT_EQ(FoundIDsWithTop(engine, c.query, 1), c.found) << c.query << " round " << round;
            EXPECT_EQ(FoundIDsWithTop(engine, c.query, 0), c.found) << c.query << " round " << round;
        }
    }
    // The same documents uncommitted: the whole lists find the same.
    const int first = AddText(engine, {"alpha the software beta"});
    AddText(engine, {"alpha the beta software"});
    EXPECT_EQ(FoundIDs(engine, "alpha -\"the software\"", true),
              (std::vector<int>{1, 2, 3, 6, 8, first + 1}));
}

// Language names written with marks are found as written, not as their
// letter; the letter alone finds only itself.
TEST_F(SearchTest, LanguageNamesWithMarksAreWordsOfTheirOwn)
{
    AddText(engine, {"templates in C++ and the STL"});      // 0
    AddText(engine, {"LINQ queries in C# (or F#)"});        // 1
    AddText(engine, {"the C language, plain c"});           // 2
    AddText(engine, {"building with g++ and C++17 flags"}); // 3
    engine.Commit(nullptr);
    struct Case {
        const char* query;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"C++", {0, 3}},   {"c++", {0, 3}},       {"C#", {1}},       {"f#", {1}},
        {"c", {2}},        {"\"in C++\"", {0}}, {"C++17", {3}},    {"c++ -stl", {3}},
        {"c# | c++", {0, 1, 3}},                  {"g++", {3}},      {"c*", {0, 1, 2, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FoundIDs(engine, c.query), c.found) << c.query;
}

} // namespace
