// Parses arbitrary query text, cuts the word list into sub-queries and
// highlights the words in arbitrary document text.
//
// Input: host-order UTF-16 units; those before the first zero unit are the
// query, those after it the document. Checks that parsing never throws and
// gives sane words, that both splits keep every word once and in order, and
// that highlights lie inside the document, in order, also for word lists
// whose flags do not come from the parser.

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/qie_query.h"
#include "engine/wimbrel.h"
#include "foundation/fuzz/fuzzcheck.h"

namespace {

using Words = std::vector<Wimbrel::SearchWord>;

constexpr unsigned kAllFlags = Wimbrel::kTrailingWildcard | Wimbrel::kExcluded | Wimbrel::kPhraseStart |
                               Wimbrel::kPhraseEnd | Wimbrel::kOrWithPrevious | Wimbrel::kLeadingWildcard |
                               Wimbrel::kExcludedPhraseStart;
constexpr float kFieldWeights[] = {1.0f, 0.5f, 2.0f};
constexpr int kFieldCount = 3;

bool SameWords(const Words& a, const Words& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].word != b[i].word || a[i].flags != b[i].flags || a[i].phraseProximity != b[i].phraseProximity ||
        a[i].globalProximity != b[i].globalProximity)
      return false;
  }
  return true;
}

bool ValidProximity(int p) { return p == -1 || (p >= 0 && p <= CQIEQuery::kMaxProximity); }

void CheckWords(const Words& words) {
  for (const Wimbrel::SearchWord& w : words) {
    FUZZ_CHECK(!w.word.empty());
    FUZZ_CHECK((w.flags & ~kAllFlags) == 0);
    FUZZ_CHECK(ValidProximity(w.phraseProximity));
    FUZZ_CHECK(ValidProximity(w.globalProximity));
    FUZZ_CHECK(w.globalProximity == words.front().globalProximity);
  }
}

void CheckQuotes(const Words& words) {
  std::vector<CQIEQuery::QuotedString> some, all;
  CQIEQuery::ExtractQuotes(words, some, false);
  CQIEQuery::ExtractQuotes(words, all, true);
  FUZZ_CHECK(all.size() >= some.size());
  int previousLast = -1;
  for (const auto& q : all) {
    FUZZ_CHECK(q.first > previousLast && q.first <= q.last && q.last < static_cast<int>(words.size()));
    previousLast = q.last;
  }
  for (const auto& q : some) FUZZ_CHECK(q.first < q.last);
}

// A split hands out every word once, in order, in non-empty sub-queries that
// carry the field weights.
void CheckSplit(const Words& words, const std::vector<Wimbrel::Query>& queries, bool several) {
  FUZZ_CHECK(several == (queries.size() >= 2));
  Words joined;
  for (const Wimbrel::Query& q : queries) {
    FUZZ_CHECK(!q.words.empty());
    FUZZ_CHECK(q.fieldWeights.size() == kFieldCount &&
               std::memcmp(q.fieldWeights.data(), kFieldWeights, sizeof kFieldWeights) == 0);
    joined.insert(joined.end(), q.words.begin(), q.words.end());
  }
  FUZZ_CHECK(SameWords(joined, words));
}

void CheckHighlights(const ustring& document, const Words& words) {
  std::vector<Wimbrel::FoundWord> found;
  Wimbrel::SearchOneDoc(document.data(), static_cast<int>(document.size()), words, found);
  int previousStart = -1;
  for (const Wimbrel::FoundWord& f : found) {
    FUZZ_CHECK(f.wordIndex >= 0 && static_cast<size_t>(f.wordIndex) < words.size());
    FUZZ_CHECK(f.start > previousStart && f.length >= 1);
    FUZZ_CHECK(static_cast<size_t>(f.start) + static_cast<size_t>(f.length) <= document.size());
    previousStart = f.start;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ustring units(size / 2, 0);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const size_t zero = units.find(static_cast<unsigned short>(0));
  const ustring query = units.substr(0, zero);
  const ustring document = zero == ustring::npos ? ustring() : units.substr(zero + 1);

  Words words;
  bool syntaxError = false;
  CQIEQuery::ParseSearchString(query, words, syntaxError);
  CheckWords(words);

  // The entry point for zero-terminated text parses the same.
  Words again;
  bool againError = !syntaxError;
  Wimbrel::ParseSearchString(query.c_str(), again, againError);
  FUZZ_CHECK(againError == syntaxError && SameWords(again, words));

  CheckQuotes(words);
  std::vector<Wimbrel::Query> queries;
  bool several = CQIEQuery::SplitExcludeQuoteQuery(words, kFieldWeights, kFieldCount, queries);
  CheckSplit(words, queries, several);
  several = CQIEQuery::SplitOrQuotedStringQuery(words, kFieldWeights, kFieldCount, queries);
  CheckSplit(words, queries, several);
  CheckHighlights(document, words);

  // Word lists may also come from elsewhere than the parser: the same words
  // with flags in any combination must be handled as safely.
  if (!document.empty()) {
    Words mixed = words;
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i].flags = document[i % document.size()] & kAllFlags;
    CheckHighlights(document, mixed);
    CheckQuotes(mixed);
  }
  return 0;
}
