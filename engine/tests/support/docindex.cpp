/*
 * Turns UTF-8 test texts into the engine's UTF-16 and its results into plain lists that tests can
 * compare. Queries pass through ParseQuery to the word-list or the top-N search. Committed
 * positions come from a word's ID, through its map, to its occurrences.
 */
#include "engine/tests/support/docindex.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/text/utfconverter.h"

ustring U16(const std::string& utf8)
{
    ustring out;
    // A text that fails to convert fails the test but does not stop it.
    EXPECT_TRUE(CUTFConverter::ConvertUTF8toUTF16(utf8, out)) << utf8;
    return out;
}

std::string Utf8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

int AddText(CQIE& engine, const std::vector<std::string>& fields)
{
    std::vector<ustring> texts;
    for (const std::string& field : fields)
        texts.push_back(U16(field));
    // Unused slots stay null with length 0, so a short list leaves the later fields empty. A
    // document may name 16 fields at most.
    std::vector<const unsigned short*> pointers(16, nullptr);
    std::vector<int> lengths(16, 0);
    // Pointers are taken only once texts is complete, as a growing vector could move the strings
    // they point into. They need to last just until AddDoc returns.
    for (size_t f = 0; f < texts.size(); ++f) {
        pointers[f] = texts[f].data();
        lengths[f] = static_cast<int>(texts[f].size());
    }
    return engine.AddDoc(pointers.data(), lengths.data());
}

std::vector<Wimbrel::SearchWord> ParseQuery(const std::string& query)
{
    std::vector<Wimbrel::SearchWord> words;
    // Starts as true, so a parser that never reports success fails the test.
    bool error = true;
    const ustring text = U16(query);
    Wimbrel::ParseSearchString(text.c_str(), words, error);
    EXPECT_FALSE(error) << query;
    return words;
}

std::vector<Wimbrel::RankedDoc> SearchQuery(CQIE& engine, const std::string& query, bool includeUncommitted,
                                            bool sortByRank, float* fieldWeights)
{
    std::vector<Wimbrel::RankedDoc> results;
    engine.Search(ParseQuery(query), fieldWeights, sortByRank, includeUncommitted, nullptr, results);
    return results;
}

std::vector<int> FoundIDs(CQIE& engine, const std::string& query, bool includeUncommitted)
{
    std::vector<int> ids;
    for (const auto& doc : SearchQuery(engine, query, includeUncommitted))
        ids.push_back(doc.docID);
    // Sorting by ID makes the list independent of the order in which the search ranks its hits.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<int> FoundIDsWithTop(CQIE& engine, const std::string& query, size_t top,
                                 const std::vector<float>& fieldWeights)
{
    std::vector<Wimbrel::Query> queries(1);
    queries[0].words = ParseQuery(query);
    queries[0].fieldWeights = fieldWeights;
    std::vector<Wimbrel::RankedDoc> results;
    engine.Search(queries, false, nullptr, results, top);
    std::vector<int> ids;
    for (const auto& r : results)
        ids.push_back(r.docID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<Position> CommittedPositions(CQIE& engine, const std::string& word)
{
    std::vector<Position> out;
    const int id = engine.FindWord(reinterpret_cast<const unsigned char*>(word.c_str()));
    // A word the dictionary lacks gives an empty list, not a failure.
    if (id < 0)
        return out;
    // The field sits in the low bits of a position and the word number above it: with 3 field bits
    // and mask 7, position 42 is word 5 in field 2.
    for (const auto& o : WordOccurrences(engine, id))
        out.push_back({o.docID, o.position >> engine.FieldBits(), o.position & engine.FieldMask()});
    return out;
}

std::vector<CQIE::Occurrence> WordOccurrences(CQIE& engine, int wordID)
{
    CQIE::MapRef ref{};
    engine.GetMap(wordID, ref, nullptr, nullptr);
    std::vector<CQIE::Occurrence> occurrences;
    engine.GetOccurrences(ref, nullptr, occurrences);
    return occurrences;
}
