// Converts arbitrary bytes as UTF-8 to UTF-16 and UTF-32 and back.
//
// Checks that CUTFConverter accepts exactly the inputs made of legal
// sequences (as isLegalUTF8Sequence sees them), that a refused conversion
// stops at a sequence boundary, that converting through a small target gives
// the same as converting at once, and that legal text survives a round trip.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/text/convertutf.h"
#include "foundation/text/utfconverter.h"

namespace {

// Small target rooms for the step-by-step conversions; each fits the longest
// single output (a surrogate pair, a 4-byte sequence, one UTF-32 value).
constexpr size_t kUTF16Room = 2;
constexpr size_t kUTF8Room = 4;
constexpr size_t kUTF32Room = 1;

bool AllSequencesLegal(const unsigned char* s, const unsigned char* end) {
  while (s < end) {
    if (!isLegalUTF8Sequence(s, end)) return false;
    s += trailingBytesForUTF8[*s] + 1;
  }
  return true;
}

template <typename In, typename Out> struct Converted {
  ConversionResult result;
  const In* stop;
  std::vector<Out> out;
};

// Converts at once into a target big enough for any output.
template <typename Out, typename In, typename Routine>
Converted<In, Out> ConvertAtOnce(const In* in, size_t length, Routine routine) {
  std::vector<Out> out(length * 4 + 4);
  const In* source = in;
  Out* target = out.data();
  const ConversionResult result = routine(&source, in + length, &target, out.data() + out.size());
  FUZZ_CHECK(result != targetExhausted);
  out.resize(static_cast<size_t>(target - out.data()));
  return {result, source, out};
}

// Converts through a target of `room` units at a time, resuming after each
// targetExhausted; must match the conversion at once.
template <typename Out, typename In, typename Routine>
void CheckStepwise(const In* in, size_t length, size_t room, Routine routine) {
  const auto whole = ConvertAtOnce<Out>(in, length, routine);
  std::vector<Out> out;
  const In* source = in;
  ConversionResult result;
  for (;;) {
    std::vector<Out> chunk(room);
    Out* target = chunk.data();
    const In* before = source;
    result = routine(&source, in + length, &target, chunk.data() + room);
    out.insert(out.end(), chunk.data(), target);
    if (result != targetExhausted) break;
    FUZZ_CHECK(source > before || target > chunk.data()); // progress
  }
  FUZZ_CHECK(result == whole.result);
  FUZZ_CHECK(source == whole.stop);
  FUZZ_CHECK(out == whole.out);
}

auto UTF8to16(ConversionFlags flags) {
  return [flags](const unsigned char** s, const unsigned char* se, unsigned short** t, unsigned short* te) {
    return ConvertUTF8toUTF16(s, se, t, te, flags);
  };
}
auto UTF16to8(ConversionFlags flags) {
  return [flags](const unsigned short** s, const unsigned short* se, unsigned char** t, unsigned char* te) {
    return ConvertUTF16toUTF8(s, se, t, te, flags);
  };
}
auto UTF32to16(ConversionFlags flags) {
  return [flags](const unsigned int** s, const unsigned int* se, unsigned short** t, unsigned short* te) {
    return ConvertUTF32toUTF16(s, se, t, te, flags);
  };
}
auto UTF32to8(ConversionFlags flags) {
  return [flags](const unsigned int** s, const unsigned int* se, unsigned char** t, unsigned char* te) {
    return ConvertUTF32toUTF8(s, se, t, te, flags);
  };
}
auto UTF8to32() {
  return [](const unsigned char** s, const unsigned char* se, unsigned int** t, unsigned int* te) {
    return ConvertUTF8toUTF32(s, se, t, te);
  };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool legal = AllSequencesLegal(data, data + size);
  isLegalUTF8(data, static_cast<int>(std::min<size_t>(size, 6)));

  ustring utf16 = {0x41};
  const bool ok = CUTFConverter::ConvertUTF8toUTF16(text, utf16);
  FUZZ_CHECK(ok == legal);
  if (!ok) FUZZ_CHECK(utf16.empty());
  ustring utf16FromPointer;
  FUZZ_CHECK(CUTFConverter::ConvertUTF8toUTF16(text.data(), static_cast<int>(size), utf16FromPointer) == ok);
  FUZZ_CHECK(utf16FromPointer == utf16);

  const auto lenient = ConvertAtOnce<unsigned short>(data, size, UTF8to16(lenientConversion));
  const auto strict = ConvertAtOnce<unsigned short>(data, size, UTF8to16(strictConversion));
  const auto utf32 = ConvertAtOnce<unsigned int>(data, size, UTF8to32());
  FUZZ_CHECK((lenient.result == conversionOK) == ok);
  FUZZ_CHECK((utf32.result == conversionOK) == ok);
  if (strict.result == conversionOK) FUZZ_CHECK(ok);
  // A refused conversion stops at the start of a sequence, after legal text.
  for (const auto* stop : {lenient.stop, strict.stop, utf32.stop}) {
    FUZZ_CHECK(stop >= data && stop <= data + size);
    FUZZ_CHECK(AllSequencesLegal(data, stop));
  }
  CheckStepwise<unsigned short>(data, size, kUTF16Room, UTF8to16(lenientConversion));
  CheckStepwise<unsigned short>(data, size, kUTF16Room, UTF8to16(strictConversion));
  CheckStepwise<unsigned int>(data, size, kUTF32Room, UTF8to32());

  if (!ok) return 0;
  FUZZ_CHECK(ustring(lenient.out.begin(), lenient.out.end()) == utf16);

  // UTF-16 to UTF-8 and back gives the same units, lone surrogates included.
  std::string back;
  FUZZ_CHECK(CUTFConverter::ConvertUTF16toUTF8(utf16, back));
  ustring again;
  FUZZ_CHECK(CUTFConverter::ConvertUTF8toUTF16(back, again));
  FUZZ_CHECK(again == utf16);
  CheckStepwise<unsigned char>(utf16.data(), utf16.size(), kUTF8Room, UTF16to8(lenientConversion));

  if (strict.result != conversionOK) return 0;
  // Text without encoded surrogates comes back byte for byte, through UTF-16
  // and through UTF-32.
  FUZZ_CHECK(strict.out == lenient.out);
  FUZZ_CHECK(back == text);
  const auto from32to8 = ConvertAtOnce<unsigned char>(utf32.out.data(), utf32.out.size(), UTF32to8(strictConversion));
  FUZZ_CHECK(from32to8.result == conversionOK);
  FUZZ_CHECK(std::string(from32to8.out.begin(), from32to8.out.end()) == text);
  const auto from32to16 =
      ConvertAtOnce<unsigned short>(utf32.out.data(), utf32.out.size(), UTF32to16(strictConversion));
  FUZZ_CHECK(from32to16.result == conversionOK);
  FUZZ_CHECK(from32to16.out == strict.out);
  CheckStepwise<unsigned short>(utf32.out.data(), utf32.out.size(), kUTF16Room, UTF32to16(strictConversion));
  CheckStepwise<unsigned char>(utf32.out.data(), utf32.out.size(), kUTF8Room, UTF32to8(strictConversion));
  return 0;
}
