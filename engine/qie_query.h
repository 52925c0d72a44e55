#pragma once
// The query language: a UTF-16 string becomes a list of folded words with
// flags (Wimbrel::SearchWordFlags) and proximity limits, and a parsed list is
// cut into sub-queries for the search.
//
//   word        words are what the word splitting finds; other characters
//               separate them, except the marks below
//   "a b"       a phrase: its words follow each other in that order
//   -word -"a b"  the word or phrase must not occur (at the start, or after
//               a space or a quote)
//   a | b       OR; a chain of bars forms one group
//   w* *w *w*   any word that begins with, ends with or contains w
//   {N} ...     at the very start: every two items stand at most N words apart
//   "{N} a b"   the phrase's other words stand at most N words from its first
//   CJK runs outside quotes become phrases (each ideograph is a word)
//   os.path     a word outside quotes that the word splitting cuts into
//               pieces is the phrase of its pieces ("os path"); -os.path
//               excludes that phrase, os.path* ends it with a prefix
//
// Everything here is stateless apart from the process-wide stop words, so
// several threads may parse at once.

#include <vector>

#include "engine/wimbrel.h"
#include "foundation/core/ustring.h"

class CQIEQuery {
public:
    // Largest proximity accepted from a query; larger numbers are clamped.
    static constexpr int kMaxProximity = 1 << 20;

    // One phrase of a word list: its first and last word index.
    struct QuotedString {
        int first;
        int last;
    };

    // Parses text. The list is cleared first; syntaxError is true for an
    // invalid query (the list may then be partial).
    static void ParseSearchString(const ustring& text, std::vector<Wimbrel::SearchWord>& words, bool& syntaxError);

    // The phrases of a list; one-word phrases only with includeOneWord.
    static void ExtractQuotes(const std::vector<Wimbrel::SearchWord>& words, std::vector<QuotedString>& quotes,
                              bool includeOneWord);

    // Every excluded phrase becomes a sub-query of its own. Each sub-query gets
    // fieldCount weights from fieldWeights (none when it is null). True when
    // there are two or more sub-queries.
    static bool SplitExcludeQuoteQuery(const std::vector<Wimbrel::SearchWord>& words, const float* fieldWeights,
                                       int fieldCount, std::vector<Wimbrel::Query>& queries);

    // Every alternative of an OR group that involves a phrase becomes a
    // sub-query of its own, the words around the group sub-queries of their
    // own. True when there are two or more sub-queries.
    static bool SplitOrQuotedStringQuery(const std::vector<Wimbrel::SearchWord>& words, const float* fieldWeights,
                                         int fieldCount, std::vector<Wimbrel::Query>& queries);
};
