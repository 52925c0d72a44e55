#pragma once
// A client's Search request: its Query children (text, field mask, operator,
// proximity), MaxResults and WantDocData, and the engine query each Query
// becomes: the text parsed with the query language, the word flags rewritten
// by the operator, the field weights masked by the field bits.

#include <mxml.h>

#include <vector>

#include "engine/wimbrel.h"
#include "foundation/core/ustring.h"

// Document fields of the index: content, file name, folder name, people,
// keywords, other metadata, title, tags.
inline constexpr int kSearchFieldCount = 8;

enum SearchOperator {
    kAllWords = 0,
    kAnyWord = 1,
    kExactPhrase = 2,
    kNoneOfWords = 3,
    kSearchPattern = 4,
    kNotExactPhrase = 5,
    kProximitySearch = 6,
};


struct SearchQuery {
    ustring text;
    int fields = -1;
    int op = kSearchPattern;
    int proximity = 0;
};

struct SearchRequest {
    std::vector<SearchQuery> queries;
    int maxResults = 0;
    bool wantDocData = false;
};

SearchRequest ParseSearchRequest(mxml_node_t* search);
// Rewrites parsed words' flags by the operator (wildcards kept); an operator
// outside 0 to 6, or the search pattern, leaves them as parsed.
void ApplySearchOperator(std::vector<Wimbrel::SearchWord>& words, int op, int proximity);
// syntaxError is set when the text does not parse.
Wimbrel::Query BuildEngineQuery(const SearchQuery& query, bool& syntaxError);

// Most words one search takes, its queries together.
inline constexpr size_t kMaxSearchWords = 1024;
// Whether a query holds a word to find: one outside every excluded word and
// phrase.
bool HasWordToFind(const Wimbrel::Query& query);
// Why a search of these queries is refused before it runs (a WimbrelProtocol
// search error: too broad past kMaxSearchWords words, nothing to find when no
// query has a word to find), or 0.
int SearchRefusal(const std::vector<Wimbrel::Query>& queries);
