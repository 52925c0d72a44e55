#pragma once
// Filling small test indexes with documents, querying them with the query
// language and reading back what they hold; test texts are written in UTF-8.

#include <string>
#include <vector>

#include "engine/qie.h"
#include "foundation/core/ustring.h"

ustring U16(const std::string& utf8);
std::string Utf8(const ustring& text);

// Adds a document with one UTF-8 text per field (fields beyond the list are
// empty); returns its ID.
int AddText(CQIE& engine, const std::vector<std::string>& fields);

// Parses a query (which must be valid).
std::vector<Wimbrel::SearchWord> ParseQuery(const std::string& query);

// The word-list search of a query; sortByRank as asked.
std::vector<Wimbrel::RankedDoc> SearchQuery(CQIE& engine, const std::string& query, bool includeUncommitted = false,
                                            bool sortByRank = true, float* fieldWeights = nullptr);

// The IDs a query finds, ascending.
std::vector<int> FoundIDs(CQIE& engine, const std::string& query, bool includeUncommitted = false);

// The IDs a top-N search of a query returns, ascending (every hit still
// comes, only ranked partly).
std::vector<int> FoundIDsWithTop(CQIE& engine, const std::string& query, size_t top,
                                 const std::vector<float>& fieldWeights = {});

// (document, word number, field) of every committed occurrence of a word.
struct Position {
    int docID;
    int wordNumber;
    int field;
    bool operator==(const Position&) const = default;
};
std::vector<Position> CommittedPositions(CQIE& engine, const std::string& word);

// The committed occurrences of a word ID, as its map gives them.
std::vector<CQIE::Occurrence> WordOccurrences(CQIE& engine, int wordID);
