/*
 * Checks conversion between UTF-8, UTF-16 and UTF-32 at two levels. The first half drives
 * CUTFConverter on whole strings, where a failed conversion must leave the output empty and
 * unpaired surrogates are let through. The second half calls the underlying routines, which move a
 * source and a target pointer, so the tests can see how far each one came before it stopped. There
 * the strict or lenient flag decides about surrogates, and the result tells an illegal source from
 * one that ends too early and from a target without room.
 */
#include "foundation/text/convertutf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/text/utfconverter.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<unsigned short>;
using Points = std::vector<unsigned int>;

ustring ToU(const Units& u) { return ustring(u.begin(), u.end()); }
std::string ToS(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- The converter on whole strings ----

struct Utf8Case {
    const char* name;
    Bytes utf8;
    // When this is false, utf16 is empty in the table, because a refused input must not leave a
    // partly converted text behind.
    bool ok;
    Units utf16;
};

// GoogleTest finds this overload through the type of the argument and prints the case name instead
// of a dump of the structure.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16, ConvertsOrFailsEmpty)
{
    const Utf8Case& c = GetParam();
    // Old content makes sure that the call replaces the output, both on success and on failure.
    ustring out = ToU({0x78, 0x79}); // replaced in every case
    EXPECT_EQ(CUTFConverter::ConvertUTF8toUTF16(ToS(c.utf8), out), c.ok);
    EXPECT_EQ(out, ToU(c.utf16));

    out = ToU({0x78});
    // The same case goes through the overload that takes a pointer and a length, which must agree
    // with the string overload.
    const std::string s = ToS(c.utf8);
    EXPECT_EQ(CUTFConverter::ConvertUTF8toUTF16(s.data(), static_cast<int>(s.size()), out), c.ok);
    EXPECT_EQ(out, ToU(c.utf16));
}

// The good cases sit on the limits of each length. C3 A9 gives (3 << 6) | 0x29 = 0xE9, and F0 9F
// 98 80 gives 0x1F600, which needs a surrogate pair. ED A0 80 encodes the surrogate D800 and is
// accepted, since the converter is lenient. Overlong forms are refused: C0 AF would be 0x2F, which
// has a one-byte form. F4 90 80 80 would be 0x110000, just past the last code point. The lambda
// supplies test names, which must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16,
    testing::Values(Utf8Case{"empty", {}, true, {}}, Utf8Case{"ascii", {'a', 'b'}, true, {'a', 'b'}},
                    Utf8Case{"two_bytes", {0xC3, 0xA9}, true, {0xE9}},
                    Utf8Case{"three_bytes", {0xE2, 0x82, 0xAC}, true, {0x20AC}},
                    Utf8Case{"bmp_end", {0xEF, 0xBF, 0xBF}, true, {0xFFFF}},
                    Utf8Case{"pair", {0xF0, 0x9F, 0x98, 0x80}, true, {0xD83D, 0xDE00}},
                    Utf8Case{"last_code_point", {0xF4, 0x8F, 0xBF, 0xBF}, true, {0xDBFF, 0xDFFF}},
                    Utf8Case{"lenient_surrogate", {0xED, 0xA0, 0x80}, true, {0xD800}},
                    Utf8Case{"overlong_slash", {0xC0, 0xAF}, false, {}},
                    Utf8Case{"overlong_three", {0xE0, 0x80, 0xAF}, false, {}},
                    Utf8Case{"overlong_four", {0xF0, 0x8F, 0xBF, 0xBF}, false, {}},
                    Utf8Case{"beyond_unicode", {0xF4, 0x90, 0x80, 0x80}, false, {}},
                    Utf8Case{"lead_F5", {'a', 0xF5, 0x80, 0x80, 0x80}, false, {}},
                    Utf8Case{"five_bytes", {0xF8, 0x88, 0x80, 0x80, 0x80}, false, {}},
                    Utf8Case{"lone_trailing", {'a', 0x80}, false, {}},
                    Utf8Case{"truncated_two", {'a', 0xC3}, false, {}},
                    Utf8Case{"truncated_three", {0xE2, 0x82}, false, {}},
                    Utf8Case{"truncated_four", {0xF0, 0x9F, 0x98}, false, {}},
                    Utf8Case{"interrupted", {0xE2, 'a', 0xAC}, false, {}},
                    Utf8Case{"bad_in_the_middle", {'a', 'b', 0xFF, 'c'}, false, {}}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

struct Utf16Case {
    const char* name;
    Units utf16;
    Bytes utf8;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16ToUtf8 : public testing::TestWithParam<Utf16Case> {};

// Every unit sequence has a result here, because a surrogate without its partner is encoded by
// itself. The junk text shows that the output is replaced and not extended.
TEST_P(Utf16ToUtf8, AlwaysConverts)
{
    const Utf16Case& c = GetParam();
    std::string out = "junk";
    EXPECT_TRUE(CUTFConverter::ConvertUTF16toUTF8(ToU(c.utf16), out));
    EXPECT_EQ(out, ToS(c.utf8));
    out = "junk";
    EXPECT_TRUE(CUTFConverter::ConvertUTF16toUTF8(c.utf16.data(), static_cast<int>(c.utf16.size()), out));
    EXPECT_EQ(out, ToS(c.utf8));
}

// The limits case takes the values on both sides of each change of length: 0x7F is the last with
// one byte, 0x80 the first with two, 0x800 the first with three. A proper pair joins into one
// four-byte form: D83D DE00 is 0x1F600. A high surrogate followed by a letter is not a pair, so
// D83D becomes ED A0 BD and the letter is converted as usual.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8,
    testing::Values(Utf16Case{"empty", {}, {}},
                    Utf16Case{"limits", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF},
                              {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
                    Utf16Case{"pair", {0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
                    Utf16Case{"lone_high", {0xD800}, {0xED, 0xA0, 0x80}},
                    Utf16Case{"lone_low", {0xDE00}, {0xED, 0xB8, 0x80}},
                    Utf16Case{"high_then_letter", {0xD83D, 'A'}, {0xED, 0xA0, 0xBD, 'A'}},
                    // Three bytes per unit: the room doubles twice.
                    Utf16Case{"all_three_byte", {0x6F22, 0x5B57, 0x20AC},
                              {0xE6, 0xBC, 0xA2, 0xE5, 0xAD, 0x97, 0xE2, 0x82, 0xAC}}),
    [](const testing::TestParamInfo<Utf16Case>& info) { return info.param.name; });

// A negative length is refused and clears the output. A null pointer is refused with length 3 but
// accepted with length 0, where it stands for an empty text.
TEST(UTFConverter, RefusesBadLengths)
{
    ustring u = ToU({'x'});
    EXPECT_FALSE(CUTFConverter::ConvertUTF8toUTF16("abc", -1, u));
    EXPECT_TRUE(u.empty());
    EXPECT_FALSE(CUTFConverter::ConvertUTF8toUTF16(nullptr, 3, u));
    EXPECT_TRUE(CUTFConverter::ConvertUTF8toUTF16(nullptr, 0, u));
    std::string s = "x";
    const unsigned short unit = 'a';
    EXPECT_FALSE(CUTFConverter::ConvertUTF16toUTF8(&unit, -2, s));
    EXPECT_TRUE(s.empty());
}

TEST(UTFConverter, EveryCodePointRoundTrips)
{
    ustring utf16;
    // Visits the values below 0x10000 one by one and then every 37th, which samples the range that
    // needs pairs without making the text too large.
    for (unsigned int c = 0; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 37)) {
        // Surrogate values are not characters and would take part in pairs with their neighbours,
        // so they are left out.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        if (c < 0x10000) {
            utf16.push_back(static_cast<unsigned short>(c));
        } else {
            // Splits the value into ten high and ten low bits. For 0x1F600 the rest is 0xF600,
            // which gives 0x3D and 0x200, hence D83D and DE00.
            utf16.push_back(static_cast<unsigned short>(((c - 0x10000) >> 10) + 0xD800));
            utf16.push_back(static_cast<unsigned short>(((c - 0x10000) & 0x3FF) + 0xDC00));
        }
    }
    std::string utf8;
    ASSERT_TRUE(CUTFConverter::ConvertUTF16toUTF8(utf16, utf8));
    ustring back;
    ASSERT_TRUE(CUTFConverter::ConvertUTF8toUTF16(utf8, back));
    EXPECT_EQ(back, utf16);
}

// Every input of up to three bytes from a set of telling bytes is either
// refused with an empty output or read back to exactly the same bytes: no
// overlong or out-of-range form is accepted. Buffers have their exact size so
// that the address sanitizer sees any over-read.
TEST(UTFConverter, AcceptsOnlyCanonicalUTF8)
{
    // The first two bytes run through all 256 values, because the lead byte decides the length and
    // also narrows what may follow it.
    std::vector<unsigned char> telling;
    for (unsigned int b = 0; b < 0x100; ++b)
        telling.push_back(static_cast<unsigned char>(b));
    // Later bytes come from the edges only: 0x7F and 0x80, 0xBF and 0xC0 bound the trailing bytes,
    // while 0x8F and 0x90, 0x9F and 0xA0 are where some lead bytes change what they allow next.
    const unsigned char trailing[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF4, 0xFF};
    // A failed assertion leaves only this lambda, so the loops go on with the next input.
    auto check = [](const std::vector<unsigned char>& input) {
        ustring u;
        const bool ok = CUTFConverter::ConvertUTF8toUTF16(reinterpret_cast<const char*>(input.data()),
                                                          static_cast<int>(input.size()), u);
        if (!ok) {
            ASSERT_TRUE(u.empty());
            return;
        }
        // Writing the text back gives the shortest form. Had C0 AF been accepted as 0x2F, it would
        // come back as one byte and fail the comparison.
        std::string back;
        ASSERT_TRUE(CUTFConverter::ConvertUTF16toUTF8(u, back));
        ASSERT_EQ(back, std::string(input.begin(), input.end()));
    };
    for (unsigned char a : telling) {
        check({a});
        for (unsigned char b : telling) {
            check({a, b});
            for (unsigned char c : trailing) {
                check({a, b, c});
                for (unsigned char d : trailing)
                    if (a >= 0xF0)
                        check({a, b, c, d});
            }
        }
    }
}

// ---- The routines ----

template <typename Routine, typename In, typename Out>
ConversionResult Convert(Routine routine, const std::vector<In>& in, size_t room, std::vector<Out>& out,
                     size_t& consumed, ConversionFlags flags)
{
    // The target gets exactly the requested room, so a routine that writes past it leaves the
    // vector's contents.
    out.assign(room, 0);
    const In* source = in.data();
    Out* target = out.data();
    const ConversionResult result = routine(&source, in.data() + in.size(), &target, out.data() + room, flags);
    // The routine has moved both pointers: the distance of the source is what was consumed, and
    // the target is cut down to what was written.
    consumed = static_cast<size_t>(source - in.data());
    out.resize(static_cast<size_t>(target - out.data()));
    return result;
}

// The UTF-8 to UTF-32 routine takes no flags. This wrapper gives it the signature that Convert
// calls and drops the flag, so strict and lenient mean the same in its tests.
ConversionResult Utf8To32(const unsigned char** s, const unsigned char* se, unsigned int** t, unsigned int* te,
                          ConversionFlags)
{
    return ConvertUTF8toUTF32(s, se, t, te);
}

TEST(ConvertRoutines, UTF8ToUTF16StopsAtTheSequenceItCannotTake)
{
    Units out;
    size_t consumed = 0;
    // Strict mode refuses the encoded surrogate that the converter accepts. The source stays at
    // the first byte of the refused sequence, so one byte is consumed and the letter before it is
    // kept.
    EXPECT_EQ(Convert(ConvertUTF8toUTF16, Bytes{'a', 0xED, 0xA0, 0x80}, 8, out, consumed, strictConversion),
              sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(out, Units{'a'});
    // A sequence cut off by the end of the input is reported as exhausted, not illegal, so a
    // caller can tell missing bytes from wrong ones.
    EXPECT_EQ(Convert(ConvertUTF8toUTF16, Bytes{'a', 0xE2, 0x82}, 8, out, consumed, strictConversion), sourceExhausted);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(Convert(ConvertUTF8toUTF16, Bytes{'a', 0xC3, 0xA9}, 1, out, consumed, lenientConversion), targetExhausted);
    EXPECT_EQ(consumed, 1u);
    // A pair needs two units of room.
    EXPECT_EQ(Convert(ConvertUTF8toUTF16, Bytes{'a', 0xF0, 0x9F, 0x98, 0x80}, 2, out, consumed, lenientConversion),
              targetExhausted);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(out, Units{'a'});
}

TEST(ConvertRoutines, UTF16ToUTF8StrictRefusesUnpairedSurrogates)
{
    Bytes out;
    size_t consumed = 0;
    // Strict mode refuses a high surrogate followed by something other than a low one, and also a
    // low surrogate that comes first. In both cases the source stays on the offending unit.
    EXPECT_EQ(Convert(ConvertUTF16toUTF8, Units{'a', 0xD83D, 'b'}, 16, out, consumed, strictConversion), sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(Convert(ConvertUTF16toUTF8, Units{'a', 0xDE00}, 16, out, consumed, strictConversion), sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    // A high surrogate that ends the input is taken alone even when strict.
    EXPECT_EQ(Convert(ConvertUTF16toUTF8, Units{'a', 0xD83D}, 16, out, consumed, strictConversion), conversionOK);
    EXPECT_EQ(out, (Bytes{'a', 0xED, 0xA0, 0xBD}));
    // A pair is written whole or not at all.
    EXPECT_EQ(Convert(ConvertUTF16toUTF8, Units{'a', 0xD83D, 0xDE00}, 4, out, consumed, strictConversion),
              targetExhausted);
    // The letter needs one byte and the pair four, five in all. With room for four, the source
    // stops in front of the pair and no part of it is written.
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(out, Bytes{'a'});
}

TEST(ConvertRoutines, UTF8ToUTF32)
{
    Points out;
    size_t consumed = 0;
    // The surrogate passes even though the strict flag is given, because the wrapper does not hand
    // the flag on.
    EXPECT_EQ(Convert(Utf8To32, Bytes{0xF0, 0x9F, 0x98, 0x80, 0xED, 0xA0, 0x80, 'z'}, 8, out, consumed,
                  strictConversion),
              conversionOK);
    EXPECT_EQ(out, (Points{0x1F600, 0xD800, 'z'}));
    EXPECT_EQ(Convert(Utf8To32, Bytes{'a', 0xC0, 0xAF}, 8, out, consumed, strictConversion), sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(Convert(Utf8To32, Bytes{'a', 'b'}, 1, out, consumed, strictConversion), targetExhausted);
    EXPECT_EQ(consumed, 1u);
}

struct Utf32To8Case {
    unsigned int point;
    ConversionFlags flags;
    ConversionResult result;
    // Stays empty for a refused point, where nothing may be written.
    Bytes utf8;
};

TEST(ConvertRoutines, UTF32ToUTF8)
{
    const Utf32To8Case cases[] = {
        {0x41, strictConversion, conversionOK, {0x41}},
        {0x1F600, strictConversion, conversionOK, {0xF0, 0x9F, 0x98, 0x80}},
        {0x10FFFF, strictConversion, conversionOK, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0xD800, strictConversion, sourceIllegal, {}},
        {0xD800, lenientConversion, conversionOK, {0xED, 0xA0, 0x80}},
        // Beyond Unicode: the replacement character, never an undecodable form.
        {0x110000, strictConversion, conversionOK, {0xEF, 0xBF, 0xBD}},
        {0x1FFFFF, lenientConversion, conversionOK, {0xEF, 0xBF, 0xBD}},
        {0x200000, strictConversion, conversionOK, {0xEF, 0xBF, 0xBD}},
        {0xFFFFFFFF, lenientConversion, conversionOK, {0xEF, 0xBF, 0xBD}},
    };
    for (const Utf32To8Case& c : cases) {
        Bytes out;
        size_t consumed = 0;
        EXPECT_EQ(Convert(ConvertUTF32toUTF8, Points{c.point}, 8, out, consumed, c.flags), c.result) << std::hex << c.point;
        EXPECT_EQ(out, c.utf8) << std::hex << c.point;
        // What was written must be readable by the converter. That includes the lenient surrogate
        // form ED A0 80, which it accepts.
        if (!out.empty()) {
            ustring back;
            EXPECT_TRUE(CUTFConverter::ConvertUTF8toUTF16(ToS(out), back)) << std::hex << c.point;
        }
    }
    Bytes out;
    size_t consumed = 0;
    // The letter takes one byte and 0x20AC three, so room for three ends after the letter.
    EXPECT_EQ(Convert(ConvertUTF32toUTF8, Points{'a', 0x20AC}, 3, out, consumed, strictConversion), targetExhausted);
    EXPECT_EQ(consumed, 1u);
}

TEST(ConvertRoutines, UTF16ToUTF32)
{
    Points out;
    size_t consumed = 0;
    // The first two units join into 0x1F600. The low surrogate at the end has no partner and is
    // passed on as it is in lenient mode, but stops the strict call below.
    EXPECT_EQ(Convert(ConvertUTF16toUTF32, Units{0xD83D, 0xDE00, 'a', 0xDC00}, 8, out, consumed, lenientConversion),
              conversionOK);
    EXPECT_EQ(out, (Points{0x1F600, 'a', 0xDC00}));
    EXPECT_EQ(Convert(ConvertUTF16toUTF32, Units{'a', 0xDC00}, 8, out, consumed, strictConversion), sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(Convert(ConvertUTF16toUTF32, Units{'a', 0xD83D, 0xDE00}, 1, out, consumed, strictConversion),
              targetExhausted);
    EXPECT_EQ(consumed, 1u);
}

TEST(ConvertRoutines, UTF32ToUTF16)
{
    Units out;
    size_t consumed = 0;
    EXPECT_EQ(Convert(ConvertUTF32toUTF16, Points{'a', 0x1F600, 0xD800}, 8, out, consumed, lenientConversion),
              conversionOK);
    EXPECT_EQ(out, (Units{'a', 0xD83D, 0xDE00, 0xD800}));
    EXPECT_EQ(Convert(ConvertUTF32toUTF16, Points{'a', 0xD800}, 8, out, consumed, strictConversion), sourceIllegal);
    EXPECT_EQ(consumed, 1u);
    // Beyond Unicode: strict notes it and goes on, lenient writes U+FFFD.
    EXPECT_EQ(Convert(ConvertUTF32toUTF16, Points{'a', 0x110000, 'b'}, 8, out, consumed, strictConversion),
              sourceIllegal);
    // Here sourceIllegal does not mean that the routine stopped: all three points are consumed and
    // the b after the bad one is written. A strict surrogate, as above, does stop the source, so
    // the result alone does not tell how far the conversion came.
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(out, (Units{'a', 'b'}));
    EXPECT_EQ(Convert(ConvertUTF32toUTF16, Points{'a', 0x110000, 'b'}, 8, out, consumed, lenientConversion),
              conversionOK);
    EXPECT_EQ(out, (Units{'a', 0xFFFD, 'b'}));
    // The letter uses one of the two units, which leaves too little room for the pair.
    EXPECT_EQ(Convert(ConvertUTF32toUTF16, Points{'a', 0x1F600}, 2, out, consumed, lenientConversion), targetExhausted);
    EXPECT_EQ(consumed, 1u);
}

// Both checks must agree on each sequence, one given a length and the other an end pointer. The
// pairs of cases lie on either side of a limit: E0 9F 80 would be 0x7C0, which fits in two bytes,
// while E0 A0 80 is 0x800, the first value that needs three. Encoded surrogates such as ED BF BF
// count as legal here.
TEST(ConvertRoutines, Legality)
{
    struct {
        Bytes sequence;
        bool legal;
    } cases[] = {
        {{0x41}, true},
        {{0x80}, false},
        {{0xC1, 0xBF}, false},
        {{0xC2, 0x80}, true},
        {{0xC2, 0xC0}, false},
        {{0xE0, 0x9F, 0x80}, false},
        {{0xE0, 0xA0, 0x80}, true},
        {{0xED, 0xBF, 0xBF}, true},
        {{0xF0, 0x8F, 0x80, 0x80}, false},
        {{0xF0, 0x90, 0x80, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0xF4, 0x90, 0x80, 0x80}, false},
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, false},
        {{0xC3}, false}, // length does not match the lead byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLegalUTF8(c.sequence.data(), static_cast<int>(c.sequence.size())), c.legal)
            << std::hex << int(c.sequence[0]);
        EXPECT_EQ(isLegalUTF8Sequence(c.sequence.data(), c.sequence.data() + c.sequence.size()), c.legal)
            << std::hex << int(c.sequence[0]);
    }
    // The lead byte E2 announces three bytes, so two are not a legal sequence; nor is an empty
    // range.
    const Bytes cut = {0xE2, 0x82};
    EXPECT_FALSE(isLegalUTF8Sequence(cut.data(), cut.data() + cut.size()));
    EXPECT_FALSE(isLegalUTF8Sequence(cut.data(), cut.data()));
}

} // namespace
