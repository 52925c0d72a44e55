// Runs arbitrary UTF-16 (the input's bytes as host-order units) through the
// UTF-8 / UTF-32 conversions, the default folding and the word splitter.
//
// Checks that UTF-16 always converts and comes back unchanged, that folding
// through a small target with positions gives what the string form gives,
// and that words are ordered, inside the text, and separated only by units
// that belong to no word.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/text/convertutf.h"
#include "foundation/text/unicodecategorytable.h"
#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/unicodeworddelimiter.h"
#include "foundation/text/utfconverter.h"

namespace {

// Target rooms for folding step by step; the small ones are shorter than some
// replacements, which the mapping must then refuse without losing anything.
constexpr int kFoldRooms[] = {1, 3, 16};
constexpr unsigned short kApostrophes[] = {0x0027, 0x02BC, 0x2019, 0xFF07};

bool IsHigh(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Lone surrogates that strict mode refuses: a high surrogate that ends the
// text is taken alone in both modes.
bool HasRefusedSurrogate(const ustring& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsHigh(s[i]) && i + 1 == s.size()) return false;
    if (IsHigh(s[i]) && IsLow(s[i + 1])) ++i;
    else if (IsHigh(s[i]) || IsLow(s[i])) return true;
  }
  return false;
}

void CheckConversions(const ustring& text) {
  std::string utf8 = "old";
  FUZZ_CHECK(CUTFConverter::ConvertUTF16toUTF8(text, utf8));
  std::string utf8FromPointer;
  FUZZ_CHECK(CUTFConverter::ConvertUTF16toUTF8(text.data(), static_cast<int>(text.size()), utf8FromPointer));
  FUZZ_CHECK(utf8FromPointer == utf8);
  ustring back;
  FUZZ_CHECK(CUTFConverter::ConvertUTF8toUTF16(utf8, back));
  FUZZ_CHECK(back == text);

  // Strict mode refuses exactly the lone surrogates, and stops at the first.
  std::vector<unsigned char> strict(text.size() * 3 + 1);
  const unsigned short* source = text.data();
  unsigned char* target = strict.data();
  const ConversionResult result = ConvertUTF16toUTF8(&source, text.data() + text.size(), &target,
                                                     strict.data() + strict.size(), strictConversion);
  FUZZ_CHECK((result == conversionOK) == !HasRefusedSurrogate(text));
  FUZZ_CHECK(result == conversionOK || result == sourceIllegal);
  if (result == sourceIllegal) FUZZ_CHECK(IsHigh(*source) || IsLow(*source));
  if (result == conversionOK)
    FUZZ_CHECK(std::string(strict.data(), target) == utf8);

  // Through UTF-32 and back, lone surrogates kept.
  std::vector<unsigned int> utf32(text.size() + 1);
  const unsigned short* from = text.data();
  unsigned int* to = utf32.data();
  FUZZ_CHECK(ConvertUTF16toUTF32(&from, text.data() + text.size(), &to, utf32.data() + utf32.size(),
                                 lenientConversion) == conversionOK);
  std::vector<unsigned short> again(text.size() + 1);
  const unsigned int* from32 = utf32.data();
  unsigned short* to16 = again.data();
  FUZZ_CHECK(ConvertUTF32toUTF16(&from32, to, &to16, again.data() + again.size(), lenientConversion) ==
             conversionOK);
  FUZZ_CHECK(ustring(again.data(), to16) == text);
}

void CheckFolding(const ustring& text) {
  const CUnicodeMappingTable* table = CUnicodeMappingTable::GetDefaultTable();
  ustring folded;
  table->MapText(text, folded);
  const int count = static_cast<int>(text.size());

  for (int room : kFoldRooms) {
    ustring out;
    std::vector<int> positions;
    int sourcePos = 0;
    for (;;) {
      std::vector<unsigned short> target(static_cast<size_t>(room));
      std::vector<int> chunkPositions(static_cast<size_t>(room) + 1, -1);
      int targetPos = 0;
      const int before = sourcePos;
      const bool done = table->MapText(text.data(), count, sourcePos, target.data(), room, targetPos,
                                       chunkPositions.data());
      FUZZ_CHECK(targetPos >= 0 && targetPos <= room);
      FUZZ_CHECK(sourcePos >= before && sourcePos <= count);
      for (int t = 0; t < targetPos; ++t) {
        FUZZ_CHECK(chunkPositions[t] >= before && chunkPositions[t] < sourcePos);
        FUZZ_CHECK(positions.empty() || chunkPositions[t] >= positions.back());
        positions.push_back(chunkPositions[t]);
      }
      out.append(target.data(), static_cast<size_t>(targetPos));
      if (done) {
        FUZZ_CHECK(sourcePos == count);
        FUZZ_CHECK(chunkPositions[targetPos] == count);
        break;
      }
      // The next replacement is longer than the room: give it more.
      if (sourcePos == before && targetPos == 0) room *= 2;
    }
    FUZZ_CHECK(out == folded);
  }

  // Refused positions change nothing.
  int badSource = -1;
  int targetPos = 0;
  unsigned short unit = 0;
  FUZZ_CHECK(!table->MapText(text.data(), count, badSource, &unit, 1, targetPos, nullptr));
  FUZZ_CHECK(badSource == -1 && targetPos == 0);
}

void CheckWords(const ustring& text) {
  const CUnicodeWordDelimiter* splitter = CUnicodeWordDelimiter::GetDefaultDelimiter();
  const CUnicodeCategoryTable* wordUnits = CUnicodeCategoryTable::GetLetterNumberNSMTable();
  const auto count = static_cast<unsigned int>(text.size());
  unsigned int start = 0, length = 0, previousEnd = 0, words = 0;
  while (splitter->GetNextWord(text.data(), count, start, length)) {
    FUZZ_CHECK(++words <= count);
    FUZZ_CHECK(start >= previousEnd && length >= 1 && length <= count - start);
    for (unsigned int i = previousEnd; i < start; ++i) FUZZ_CHECK(!wordUnits->IsInCategory(text[i]));
    FUZZ_CHECK(wordUnits->IsInCategory(text[start]));
    if (CUnicodeWordDelimiterStub::IsCJK(text[start])) FUZZ_CHECK(length == 1);
    // A word of one ASCII letter may keep a "++" or "#" right after it.
    const unsigned short first = text[start];
    const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    const bool marked = letter && ((length == 2 && text[start + 1] == '#') ||
                                   (length == 3 && text[start + 1] == '+' && text[start + 2] == '+'));
    const unsigned int body = marked ? 1 : length;
    int joins = 0;
    for (unsigned int i = start + 1; i < start + body; ++i) {
      const unsigned short u = text[i];
      if (wordUnits->IsInCategory(u)) {
        FUZZ_CHECK(!CUnicodeWordDelimiterStub::IsCJK(u));
        continue;
      }
      bool apostrophe = false;
      for (unsigned short a : kApostrophes) apostrophe = apostrophe || u == a;
      FUZZ_CHECK(apostrophe && ++joins == 1);
    }
    previousEnd = start + length;
  }
  FUZZ_CHECK(start == count && length == 0);
  for (unsigned int i = previousEnd; i < count; ++i) FUZZ_CHECK(!wordUnits->IsInCategory(text[i]));

  // A start or length outside the text ends the walk.
  start = count + 1;
  length = 0;
  FUZZ_CHECK(!splitter->GetNextWord(text.data(), count, start, length));
  FUZZ_CHECK(start == count && length == 0);
  start = count;
  length = ~0u;
  FUZZ_CHECK(!splitter->GetNextWord(text.data(), count, start, length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ustring text(size / 2, 0);
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  CheckConversions(text);
  CheckFolding(text);
  CheckWords(text);
  return 0;
}
