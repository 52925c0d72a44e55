// A Search request's queries as the engine gets them: the word flags each
// operator gives a parsed text, and the searches refused before they run.

#include "indexer/searchrequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/utfconverter.h"
#include "indexer/wimbrelprotocol.h"

namespace {

ustring U16(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// Parses one text under one operator the way a request would. The syntax flag is handed out only
// when the caller passes a pointer for it.
Wimbrel::Query Built(const std::string& text, int op, bool* syntaxError = nullptr)
{
    SearchQuery query;
    query.text = U16(text);
    query.op = op;
    bool error = false;
    Wimbrel::Query built = BuildEngineQuery(query, error);
    if (syntaxError)
        *syntaxError = error;
    return built;
}

// "word/flags" of each word.
std::string Describe(const Wimbrel::Query& query)
{
    std::string out;
    for (const Wimbrel::SearchWord& word : query.words) {
        std::string text;
        CUTFConverter::ConvertUTF16toUTF8(word.word, text);
        out += (out.empty() ? "" : " ") + text + "/" + std::to_string(word.flags);
    }
    return out;
}

// Flags: 1 trailing wildcard, 2 excluded, 4 phrase start, 8 phrase end,
// 16 OR with the previous, 32 leading wildcard, 64 excluded phrase start.
TEST(SearchOperators, AllTheWordsKeepsTypedPhrasesAndRequiresEveryOtherWord)
{
    // The expected words carry the sum of their flags, so a single number can hold several.
    struct Case {
        const char* text;
        const char* words;
    };
    // This operator drops a typed minus or bar: "-harbour" becomes a plain required word and the
    // excluded phrase an ordinary one, 4 and 8 instead of 64. "ket*" closing a phrase is 8 + 1 =
    // 9. The dot in "os.path" splits it into a two-word phrase, while a quoted single word needs
    // no phrase flags and stays 0.
    const Case cases[] = {
        {"harbour lantern", "harbour/0 lantern/0"},
        {"\"copper kettle\" harbour", "copper/4 kettle/8 harbour/0"},
        {"harbour \"old copper kettle\"", "harbour/0 old/4 copper/0 kettle/8"},
        {"-harbour lantern", "harbour/0 lantern/0"},
        {"harbour | quay", "harbour/0 quay/0"},
        {"harbour -\"night ferry\"", "harbour/0 night/4 ferry/8"},
        {"lant* *tern \"copper ket*\"", "lant/1 tern/32 copper/4 ket/9"},
        {"os.path", "os/4 path/8"},
        {"\"harbour\"", "harbour/0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(Built(c.text, kAllWords)), c.words) << c.text;
    // The other operators read the same text as before.
    EXPECT_EQ(Describe(Built("\"copper kettle\" harbour", kAnyWord)), "copper/4 kettle/8 harbour/16");
    // The typed quotes lose their meaning here: all three words form one phrase, so "kettle" turns
    // from an end (8) into a middle word (0) and "harbour" closes it.
    EXPECT_EQ(Describe(Built("\"copper kettle\" harbour", kExactPhrase)), "copper/4 kettle/0 harbour/8");
    EXPECT_EQ(Describe(Built("\"copper kettle\" harbour", kSearchPattern)), "copper/4 kettle/8 harbour/0");
}

TEST(SearchOperators, SearchesWithNothingToFindOrTooManyWordsAreRefused)
{
    struct Case {
        // Text and operator of each query; a case can hold several, since the refusal is decided
        // over all of them together.
        std::vector<std::pair<std::string, int>> queries;
        int refusal;
    };
    // The loop runs to kMaxSearchWords inclusive, so this holds one word more than allowed. The
    // last case searches for a space from position 1, past the leading one, and so cuts off "w0",
    // leaving exactly the permitted number.
    std::string many;
    for (size_t i = 0; i <= kMaxSearchWords; ++i)
        many += " w" + std::to_string(i);
    // A search passes when at least one word in it is not excluded. A lone "*", "|" or empty pair
    // of quotes yields no word at all. A minus inside quotes does not exclude, so "\"-night
    // ferry\"" is accepted.
    const Case cases[] = {
        {{{"harbour", kSearchPattern}}, 0},
        {{{"", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"*", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"\"\"", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"|", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"-harbour", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"-harbour -\"night ferry\"", kSearchPattern}}, WimbrelProtocol::errorNothingToFind},
        {{{"-harbour quay", kSearchPattern}}, 0},
        {{{"-\"night ferry\" quay", kSearchPattern}}, 0},
        {{{"\"-night ferry\"", kSearchPattern}}, 0},
        // The operator decides what is excluded.
        {{{"-harbour", kAllWords}}, 0},
        {{{"harbour quay", kNoneOfWords}}, WimbrelProtocol::errorNothingToFind},
        {{{"night ferry", kNotExactPhrase}}, WimbrelProtocol::errorNothingToFind},
        // One query with a word to find is enough.
        {{{"harbour", kNoneOfWords}, {"quay", kAllWords}}, 0},
        {{{many, kSearchPattern}}, WimbrelProtocol::errorTooBroad},
        {{{many.substr(many.find(' ', 1)), kSearchPattern}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<Wimbrel::Query> queries;
        for (const auto& [text, op] : c.queries)
            queries.push_back(Built(text, op));
        // The label is the first query's text, cut to 40 characters so that the very long case
        // does not flood the failure message.
        EXPECT_EQ(SearchRefusal(queries), c.refusal) << c.queries[0].first.substr(0, 40);
    }
}

} // namespace
