/*
 * Exercises the helpers for 16-bit strings: comparing, searching, filling, appending, upper-casing
 * and hex conversion. Most take a pointer with an explicit count of units, while utf16scmp and
 * utf16slen rely on a terminating zero. The tests pin exact return values and the units or bytes
 * that must stay untouched, since callers may depend on either. The upper-casing table is compared
 * entry by entry with a second statement of its rules in ExpectedUpper.
 */
#include "foundation/text/utf16string.h"
#include "foundation/tests/support/utf16text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf16String, CompareLengthAndFind)
{
    const ustring a = U(u"abcd");
    const ustring b = U(u"abed");
    EXPECT_EQ(utf16memcmp(a.data(), b.data(), 2), 0);
    // The result is the difference of the first unequal units, here at index 2, and not merely a
    // sign.
    EXPECT_EQ(utf16memcmp(a.data(), b.data(), 4), 'c' - 'e');
    EXPECT_EQ(utf16memcmp(b.data(), a.data(), 4), 'e' - 'c');
    // Units compare as unsigned: read as a signed 16-bit number, 0xFFFF would be -1 and sort
    // before 'a'.
    const ustring high = U(u"\uFFFF");
    const ustring low = U(u"a");
    EXPECT_GT(utf16memcmp(high.data(), low.data(), 1), 0);

    EXPECT_EQ(utf16scmp(a.c_str(), a.c_str()), 0);
    EXPECT_LT(utf16scmp(a.c_str(), b.c_str()), 0);
    const ustring prefix = U(u"ab");
    // The terminator takes part in the comparison, so the longer string yields 'c' - 0.
    EXPECT_EQ(utf16scmp(a.c_str(), prefix.c_str()), 'c');
    EXPECT_EQ(utf16scmp(prefix.c_str(), a.c_str()), -'c');

    EXPECT_EQ(utf16slen(a.c_str()), 4u);
    EXPECT_EQ(utf16slen(ustring().c_str()), 0u);

    EXPECT_EQ(utf16memchr(a.data(), 'c', 4), a.data() + 2);
    // The count excludes index 2, where the 'c' stands.
    EXPECT_EQ(utf16memchr(a.data(), 'c', 2), nullptr);
    EXPECT_EQ(utf16memchr(a.data(), 'z', 4), nullptr);

    unsigned short buffer[4] = {1, 2, 3, 4};
    // The count is in units, not bytes, so the fourth element must keep its 4.
    EXPECT_EQ(utf16memset(buffer, 0x2020, 3), buffer);
    EXPECT_EQ(ustring(buffer, 4), (ustring{0x2020, 0x2020, 0x2020, 4}));
}

TEST(Utf16String, SearchesInBothDirections)
{
    const ustring text = U(u"xxabyyyab");
    const ustring pattern = U(u"ab");
    const long n = static_cast<long>(text.size());
    EXPECT_EQ(searchutf16(text.data(), n, pattern.data(), 2), 2);
    EXPECT_EQ(rsearchutf16(text.data(), n, pattern.data(), 2), 7);
    EXPECT_EQ(searchutf16(text.data(), n, text.data(), n), 0);
    // Eight units cut the last "ab", at 7 and 8, in half, leaving the match at 2.
    EXPECT_EQ(rsearchutf16(text.data(), 8, pattern.data(), 2), 2);
    const ustring missing = U(u"ba");
    EXPECT_EQ(searchutf16(text.data(), n, missing.data(), 2), -1);
    EXPECT_EQ(rsearchutf16(text.data(), n, missing.data(), 2), -1);
    EXPECT_EQ(searchutf16(pattern.data(), 2, text.data(), n), -1);
    EXPECT_EQ(rsearchutf16(pattern.data(), 2, text.data(), n), -1);
    // An empty pattern is never found, unlike with std::string::find.
    EXPECT_EQ(searchutf16(text.data(), n, pattern.data(), 0), -1);

    const std::string data = "--ab--ab-";
    EXPECT_EQ(searchmem(data.data(), 9, "ab", 2), 2);
    EXPECT_EQ(rsearchmem(data.data(), 9, "ab", 2), 6);
    EXPECT_EQ(searchmem(data.data(), 9, "ba", 2), -1);
    EXPECT_EQ(rsearchmem(data.data(), 1, "ab", 2), -1);
}

TEST(Utf16String, AppendStringMarksNonASCII)
{
    ustring s = U(u"<");
    // The two UTF-8 bytes of U+00E9 give one question mark each; 0x7F still counts as ASCII.
    appendstring(s, std::string("a\xC3\xA9z\x7F"));
    EXPECT_EQ(s, U(u"<a??z\x7F"));
}

// upper88591 written out from its rules, range by range.
unsigned short ExpectedUpper(unsigned int c)
{
    auto in = [c](unsigned int first, unsigned int last) { return c >= first && c <= last; };
    if (in('a', 'z'))
        return static_cast<unsigned short>(c - 'a' + 'A');
    if (in(0xC0, 0xC5) || in(0xE0, 0xE5))
        return 'A';
    if (c == 0xC7 || c == 0xE7)
        return 'C';
    if (in(0xC8, 0xCB) || in(0xE8, 0xEB))
        return 'E';
    if (in(0xCC, 0xCF) || in(0xEC, 0xEF))
        return 'I';
    if (c == 0xD0 || c == 0xF0)
        return 'D';
    if (c == 0xD1 || c == 0xF1)
        return 'N';
    // The O ranges stop short of 0xD7 and 0xF7, the multiplication and division signs, which stay
    // as they are.
    if (in(0xD2, 0xD6) || c == 0xD8 || in(0xF2, 0xF6) || c == 0xF8)
        return 'O';
    if (in(0xD9, 0xDC) || in(0xF9, 0xFC))
        return 'U';
    if (c == 0xDD || c == 0xFD)
        return 'Y';
    // Letters without a single plain base letter, such as 0xC6, 0xDF and 0xFE, also map to
    // themselves.
    return static_cast<unsigned short>(c);
}

TEST(Utf16String, UpperCasingWithoutAccents)
{
    for (unsigned int c = 0; c < 0x100; ++c)
        EXPECT_EQ(upper88591[c], ExpectedUpper(c)) << std::hex << c;
    // Units from 0x100 up lie outside the 256-entry table and come back unchanged, even where a
    // capital exists, as for U+0101.
    EXPECT_EQ(UnicodetoUpper(0x100), 0x100);
    EXPECT_EQ(UnicodetoUpper(0x0101), 0x0101);
    EXPECT_EQ(UnicodetoUpper(0x00E9), 'E');

    ustring text = U(u"d\u00E9j\u00E0 vu");
    ConvToUpper(text);
    EXPECT_EQ(text, U(u"DEJA VU"));
    text = U(u"\u00C6sir \u00DF\u00FF\u0101");
    ConvToUpper(text);
    EXPECT_EQ(text, U(u"\u00C6SIR \u00DF\u00FF\u0101"));

    // In a byte string only ASCII letters change. Sending 0xC3 through the Latin-1 table would
    // make it 'A' and break the UTF-8 sequence.
    std::string bytes = "d\xC3\xA9ja-vu 9z";
    ConvToUpper(bytes);
    EXPECT_EQ(bytes, "D\xC3\xA9JA-VU 9Z");
}

TEST(Utf16String, HexDigits)
{
    // The '!' shows that exactly two characters are written, with no terminator after them.
    char two[3] = {0, 0, '!'};
    ToHexChar(0xAF, two);
    EXPECT_EQ(std::string(two, 3), "AF!");
    ToLowHexChar(0x0A, two);
    EXPECT_EQ(std::string(two, 3), "0a!");

    std::string s = "#";
    AppendHexCharToStr(0x3C, s);
    AppendLowHexCharToStr(0xE5, s);
    EXPECT_EQ(s, "#3Ce5");
    ustring u = U(u"#");
    AppendHexCharToStr(0xFF, u);
    AppendLowHexCharToStr(0x00, u);
    EXPECT_EQ(u, U(u"#FF00"));

    struct {
        char c;
        bool ok;
        unsigned char value;
    } cases[] = {{'0', true, 0}, {'9', true, 9}, {'A', true, 10}, {'f', true, 15}, {'F', true, 15},
                 {'g', false, 77}, {'G', false, 77}, {'/', false, 77}, {':', false, 77}, {'\0', false, 77}};
    for (const auto& c : cases) {
        // 77 can't be a digit's value, so finding it afterwards proves that a refused character
        // leaves the output alone. The refused ones include '/' and ':', the direct neighbours of
        // '0' and '9'.
        unsigned char value = 77;
        EXPECT_EQ(HexDigitCharToVal(c.c, &value), c.ok) << c.c;
        EXPECT_EQ(value, c.value) << c.c;
    }
}

} // namespace
