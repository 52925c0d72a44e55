// Query strings -> parsed words, phrases and sub-queries.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/qie_query.h"
#include "engine/tests/support/docindex.h"
#include "engine/wimbrel.h"

namespace {

// "word/flags", then "/pN" for a phrase proximity and "/gN" for a global one.
std::string Describe(const std::vector<Wimbrel::SearchWord>& words)
{
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out += ' ';
        out += Utf8(w.word) + "/" + std::to_string(w.flags);
        // A negative proximity means that none was given; such words are printed without the
        // suffix, which keeps the expected strings short.
        if (w.phraseProximity >= 0)
            out += "/p" + std::to_string(w.phraseProximity);
        if (w.globalProximity >= 0)
            out += "/g" + std::to_string(w.globalProximity);
    }
    return out;
}

// Converts the query to a UTF-16 string and parses it. The words are returned even when error is
// set, so tests can check both.
std::vector<Wimbrel::SearchWord> Parse(const std::string& query, bool& error)
{
    std::vector<Wimbrel::SearchWord> words;
    const ustring text = U16(query);
    Wimbrel::ParseSearchString(text.c_str(), words, error);
    return words;
}

// One query with its expected words and error flag. For a faulty query the words matter too, since
// the parser still returns what it could read.
struct ParseCase {
    const char* query;
    const char* words; // Describe() of the result
    bool error;
};

TEST(QueryParse, TableOfQueries)
{
    // The flags add up. The cases show 1 for a star behind the word, 2 for an excluded word, 4 and
    // 8 for the first and last word of a phrase, 16 for a word after "|", 32 for a star in front,
    // and 64 in place of 4 where an excluded phrase starts. So "*red*" gives 32 + 1 = 33, and an
    // excluded phrase after "|" starts with 64 + 16 = 80.
    const ParseCase cases[] = {
        {"", "", false},
        {"red car", "red/0 car/0", false},
        {"Red, CAR!", "red/0 car/0", false},
        {"Réseau*", "reseau/1", false},
        {"red*", "red/1", false},
        {"*red", "red/32", false},
        {"*red*", "red/33", false},
        {"-red", "red/2", false},
        {"car -red", "car/0 red/2", false},
        {"car -*red", "car/0 red/34", false},
        {"car-red", "car/4 red/8", false},
        {"\"red car\" blue", "red/4 car/8 blue/0", false},
        {"\"red car", "red/4 car/8", false},
        {"\"red\"", "red/0", false},
        {"-\"red car\" blue", "red/64 car/8 blue/0", false},
        {"blue -\"red car\"", "blue/0 red/64 car/8", false},
        {"\"a b\" \"c d\"", "a/4 b/8 c/4 d/8", false},
        {"red | blue", "red/0 blue/16", false},
        {"red|blue|green", "red/0 blue/16 green/16", false},
        {"-red | blue", "red/2 blue/16", false},
        {"|red", "red/16", true},
        {"red | -blue", "red/0 blue/18", true},
        {"red | -\"blue car\"", "red/0 blue/80 car/8", true},
        {"\"red | blue\"", "red/4 blue/24", true},
        {"{3} red car", "red/0/g3 car/0/g3", false},
        {"{a} red", "a/0 red/0", false},
        {"{} red", "red/0", false},
        {"\"{2} red big car\"", "red/4/p2 big/0 car/8", false},
        {"\"{2}", "", true},
        {"\"{2", "2/0", false},
        {"\"{x} red car\"", "x/4 red/0 car/8", false},
        {"\"a -b c\"", "a/4 b/2 c/8", true},
        {"\"a b -c\"", "a/4 b/0 c/10", false},
        {"\"-a b c\"", "a/6 b/0 c/8", false},
        {"\"-a -b\"", "a/6 b/10", true},
        {"漢字語", "漢/4 字/0 語/8", false},
        {"\"漢字語\"", "漢/4 字/0 語/8", false},
        {"abc漢字", "abc/0 漢/4 字/8", false},
        {"漢 x", "漢/0 x/0", false},
        {"don't l'eau", "don't/0 l/4 eau/8", false},
        // Words the splitting cuts into pieces: the phrase of the pieces.
        {"os.path", "os/4 path/8", false},
        {"a 192.168.1.1 b", "a/0 192/4 168/0 1/0 1/8 b/0", false},
        {"-pg_dump x", "pg/64 dump/8 x/0", false},
        {"x -pg_dump", "x/0 pg/64 dump/8", false},
        {"*os.path*", "os/36 path/9", false},
        {"os*path", "os/1 path/32", false},
        {"os.path | foo/bar", "os/4 path/8 foo/20 bar/8", false},
        {"a|-b.c", "a/0 b/20 c/8", false},
        {"\"x os.path\" y", "x/4 os/0 path/8 y/0", false},
        {"{2} os.path y", "os/4/g2 path/8/g2 y/0/g2", false},
        {"a.b\"c d\"", "a/4 b/8 c/4 d/8", false},
        {".bashrc foo.", "bashrc/0 foo/0", false},
        // Marks before the first piece that do not exclude are not read as
        // an exclusion or a proximity; those after the last piece act as before.
        {"--no-verify", "no/4 verify/8", false},
        {"x --dry-run", "x/0 dry/4 run/8", false},
        {"x {0}.format", "x/0 0/4 format/8", false},
        {"-*os.path x", "os/96 path/8 x/0", false},
        {"a.b-\"c d\"", "a/4 b/8 c/64 d/8", false},
        {"os.path** x", "os/4 path/9 x/0", false},
        // Language names are words of their own.
        {"C++ C# F#", "c++/0 c#/0 f#/0", false},
        {"x -C++ c#*", "x/0 c++/2 c#/1", false},
        {"\"c++ templates\"", "c++/4 templates/8", false},
        {"C++11 g++-12", "c++/4 11/8 g++/4 12/8", false},
    };
    for (const auto& c : cases) {
        // Preset to the opposite of the expected value, so the case also fails if the parser
        // leaves the flag untouched.
        bool error = !c.error;
        const auto words = Parse(c.query, error);
        EXPECT_EQ(Describe(words), c.words) << "query: " << c.query;
        EXPECT_EQ(error, c.error) << "query: " << c.query;
    }
}

TEST(QueryParse, ProximityNumbersAreClamped)
{
    bool error = true;
    // Twenty digits do not fit into 64 bits, so the number has to be limited while it is read and
    // not afterwards.
    auto words = Parse("{99999999999999999999} a b", error);
    EXPECT_FALSE(error);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].globalProximity, CQIEQuery::kMaxProximity);
    // A proximity outside quotes goes to every word of the query, while one inside a phrase is
    // kept on the phrase's first word, as the second half shows.
    EXPECT_EQ(words[1].globalProximity, CQIEQuery::kMaxProximity);

    words = Parse("\"{99999999999999999999} a b\"", error);
    EXPECT_FALSE(error);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].phraseProximity, CQIEQuery::kMaxProximity);
}

TEST(QueryParse, StopWordsAreDropped)
{
    Wimbrel::AddStopWord(U16("The"));
    bool error = true;
    const auto words = Parse("the red \"of the car\"", error);
    // Stop words are shared by all queries in the process, so the list is reset before the checks
    // and the other tests parse with the usual one.
    Wimbrel::ResetStopWords();
    EXPECT_FALSE(error);
    // Dropping the middle word closes the phrase up: "of" keeps the start flag and "car" the end
    // flag. Adding "The" also removed "the", so case does not matter.
    EXPECT_EQ(Describe(words), "red/0 of/4 car/8");
    EXPECT_EQ(Describe(Parse("the red", error)), "the/0 red/0");
}

// Hostile strings: no fault (the sanitizer build runs these), a clear answer.
TEST(QueryParse, HostileStrings)
{
    const std::string hostile[] = {
        "\"{2",
        "{99999999999999999999} a b",
        "|a",
        "a | -b",
        std::string(100 * 1024, '*'),
        std::string(100 * 1024, '"'),
        std::string(100 * 1024, '{'),
        std::string(100 * 1024, '|') + "a",
        "\"{",
        "\"{}",
        "{",
        "{1",
        "-",
        "\"-",
        "*\"*{*}*\"*",
        "\"{5}\"",
        "a\"{3}",
    };
    for (const auto& query : hostile) {
        bool error = false;
        const auto words = Parse(query, error);
        std::vector<CQIEQuery::QuotedString> quotes;
        // With true, one-word excluded phrases are listed as well, so the range checks below cover
        // those too.
        CQIEQuery::ExtractQuotes(words, quotes, true);
        for (const auto& q : quotes) {
            // A phrase is a closed range of indexes into words: both ends exist and the first does
            // not come after the last.
            EXPECT_LE(0, q.first);
            EXPECT_LE(q.first, q.last);
            EXPECT_LT(q.last, static_cast<int>(words.size()));
        }
        std::vector<Wimbrel::Query> queries;
        // Only completing the split counts here; the sub-queries themselves are compared in the
        // tests further down.
        CQIEQuery::SplitExcludeQuoteQuery(words, nullptr, 0, queries);
        CQIEQuery::SplitOrQuotedStringQuery(words, nullptr, 0, queries);
    }
    bool error = false;
    // Marks without any letter give an empty result and no error, even at this length.
    EXPECT_TRUE(Parse(std::string(100 * 1024, '*'), error).empty());
    EXPECT_FALSE(error);
}

// Random mixes of the marks and words, from a fixed seed.
TEST(QueryParse, RandomMarkSoup)
{
    // Characters outside ASCII are whole pieces, so each mix is valid UTF-8 however the pieces are
    // joined.
    const char* pieces[] = {"\"", "-", "|", "*", "{", "}", " ", "7", "42", "ab", "漢", "é", "'", "x"};
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string query;
        // Lengths run from 0 to 23, so the empty query is among them.
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i)
            query += pieces[random() % std::size(pieces)];
        bool error = false;
        const auto words = Parse(query, error);
        std::vector<Wimbrel::Query> queries;
        CQIEQuery::SplitExcludeQuoteQuery(words, nullptr, 0, queries);
        size_t total = 0;
        for (const auto& q : queries)
            total += q.words.size();
        // Splitting must only distribute the words. A sum that differs from the original count
        // means that one was lost or put into two sub-queries.
        EXPECT_EQ(total, words.size()) << query;
        CQIEQuery::SplitOrQuotedStringQuery(words, nullptr, 0, queries);
        total = 0;
        for (const auto& q : queries)
            total += q.words.size();
        EXPECT_EQ(total, words.size()) << query;
        std::vector<Wimbrel::FoundWord> found;
        // The text contains the query itself and some of the words from the pieces, so the search
        // has something to find in many rounds and its ranges can be checked.
        const ustring text = U16(query + " ab x 42 漢");
        Wimbrel::SearchOneDoc(text.data(), static_cast<int>(text.size()), words, found);
        for (const auto& f : found) {
            // Every hit must lie within the text, its end included, because a caller would use
            // start and length to cut it out.
            EXPECT_LE(0, f.start);
            EXPECT_LE(f.start + f.length, static_cast<int>(text.size()));
        }
    }
}

TEST(QueryParse, ExtractQuotes)
{
    bool error = false;
    auto words = Parse("x \"a b\" y \"c d e\"", error);
    std::vector<CQIEQuery::QuotedString> quotes;
    CQIEQuery::ExtractQuotes(words, quotes, false);
    ASSERT_EQ(quotes.size(), 2u);
    // Indexes count words and include the last one: x is 0, "a b" is 1 to 2, y is 3 and "c d e" is
    // 4 to 6.
    EXPECT_EQ(quotes[0].first, 1);
    EXPECT_EQ(quotes[0].last, 2);
    EXPECT_EQ(quotes[1].first, 4);
    EXPECT_EQ(quotes[1].last, 6);

    // A one-word excluded phrase is listed only when asked, and never makes
    // the next phrase start early.
    words = Parse("-\"a\" b \"c d\"", error);
    // The single word both starts and ends the excluded phrase, 64 + 8 = 72. If its start were
    // remembered after it was skipped, the next phrase would begin at 0 and not at 2.
    EXPECT_EQ(Describe(words), "a/72 b/0 c/4 d/8");
    CQIEQuery::ExtractQuotes(words, quotes, false);
    // The vector held two phrases from the call before, so a size of 1 also shows that the old
    // contents are replaced.
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes[0].first, 2);
    EXPECT_EQ(quotes[0].last, 3);
    CQIEQuery::ExtractQuotes(words, quotes, true);
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes[0].first, 0);
    EXPECT_EQ(quotes[0].last, 0);
}

// Puts each sub-query in brackets, so the expected strings show where a query was cut as well as
// which words it has.
std::string DescribeQueries(const std::vector<Wimbrel::Query>& queries)
{
    std::string out;
    for (const auto& q : queries)
        out += "[" + Describe(q.words) + "]";
    return out;
}

// One query and its expected pieces under each of the two splits, which are applied independently
// to the same parsed words.
struct SplitCase {
    const char* query;
    const char* byExclusion;
    const char* byOr;
};

TEST(QueryParse, SplitIntoSubQueries)
{
    // The first split cuts around excluded phrases, and the words between them stay together. The
    // second acts where "|" touches a quoted phrase: "a | b" remains whole, but in "x \"a b\" | c"
    // each part stands alone. Excluded phrases do not cause a cut there.
    const SplitCase cases[] = {
        {"a b", "[a/0 b/0]", "[a/0 b/0]"},
        {"a -\"b c\" d", "[a/0][b/64 c/8][d/0]", "[a/0 b/64 c/8 d/0]"},
        {"-\"b c\" -\"d e\"", "[b/64 c/8][d/64 e/8]", "[b/64 c/8 d/64 e/8]"},
        {"a | b", "[a/0 b/16]", "[a/0 b/16]"},
        {"\"a b\" | c d", "[a/4 b/8 c/16 d/0]", "[a/4 b/8][c/16][d/0]"},
        {"x \"a b\" | c", "[x/0 a/4 b/8 c/16]", "[x/0][a/4 b/8][c/16]"},
        {"x a | \"b c\" | d y", "[x/0 a/0 b/20 c/8 d/16 y/0]", "[x/0][a/0][b/20 c/8][d/16][y/0]"},
        {"a | b \"c d\" | e", "[a/0 b/16 c/4 d/8 e/16]", "[a/0 b/16][c/4 d/8][e/16]"},
    };
    for (const auto& c : cases) {
        bool error = true;
        const auto words = Parse(c.query, error);
        ASSERT_FALSE(error) << c.query;
        std::vector<Wimbrel::Query> queries;
        const bool split = CQIEQuery::SplitExcludeQuoteQuery(words, nullptr, 0, queries);
        EXPECT_EQ(DescribeQueries(queries), c.byExclusion) << c.query;
        // The return value tells whether there was anything to cut. An uncut query still comes
        // back, as a list with one entry.
        EXPECT_EQ(split, queries.size() >= 2) << c.query;
        const bool orSplit = CQIEQuery::SplitOrQuotedStringQuery(words, nullptr, 0, queries);
        EXPECT_EQ(DescribeQueries(queries), c.byOr) << c.query;
        EXPECT_EQ(orSplit, queries.size() >= 2) << c.query;
    }
}

TEST(QueryParse, SubQueriesCarryTheFieldWeights)
{
    bool error = true;
    const auto words = Parse("a -\"b c\"", error);
    const float weights[] = {1.0f, 8.0f, 0.0f};
    std::vector<Wimbrel::Query> queries;
    // The query falls into two parts, the word a and the excluded phrase, and each must receive
    // the full set of weights.
    ASSERT_TRUE(CQIEQuery::SplitExcludeQuoteQuery(words, weights, 3, queries));
    for (const auto& q : queries)
        EXPECT_EQ(q.fieldWeights, std::vector<float>({1.0f, 8.0f, 0.0f}));
    // Without a weights pointer the count of 3 is not used, and the sub-queries have empty
    // weights. The vector is filled anew, so none of the earlier weights remain.
    ASSERT_TRUE(CQIEQuery::SplitExcludeQuoteQuery(words, nullptr, 3, queries));
    for (const auto& q : queries)
        EXPECT_TRUE(q.fieldWeights.empty());
}

} // namespace
