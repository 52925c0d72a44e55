/*
 * Checks the conversion between bytes and UTF-16 units for the supported character sets, and the
 * lookup of a set by its internet name. Decoding takes its capacity, and reports its output, in
 * bytes rather than units, so a single character needs 2. The single-byte decoders throw a
 * ContextualException when the output is too small, whereas UTF-8 cuts its output to what fits.
 * Unknown names settle on US-ASCII instead of failing.
 */
#include "crawler/charsetconverters.h"

#include <gtest/gtest.h>

namespace {

// Decodes one byte with room for exactly one unit, 2 bytes, and expects that room to be filled.
unsigned short Decode(CCharsetSelector::CharsetEnum charset, unsigned char byte)
{
    CCharsetConverter converter(charset);
    unsigned short out[2] = {0, 0};
    long produced = 0;
    converter->ToUnicode(1, &byte, 2, produced, out);
    EXPECT_EQ(produced, 2);
    return out[0];
}

TEST(CharsetConverters, DecodesSingleBytes)
{
    // Windows-1252 leaves 0x81 and 0x9D undefined, and they decode to a space. Mac Roman 0xDB is
    // the currency sign here, not the euro, and US-ASCII passes 0x80 through unchanged.
    struct Case {
        CCharsetSelector::CharsetEnum charset;
        unsigned char byte;
        unsigned short unit;
    } cases[] = {
        {CCharsetSelector::kMacRoman, 0x41, 0x0041}, {CCharsetSelector::kMacRoman, 0x80, 0x00C4},
        {CCharsetSelector::kMacRoman, 0x8E, 0x00E9}, {CCharsetSelector::kMacRoman, 0xA5, 0x2022},
        {CCharsetSelector::kMacRoman, 0xDB, 0x00A4}, {CCharsetSelector::kMacRoman, 0xFF, 0x02C7},
        {CCharsetSelector::kWindows1252, 0x80, 0x20AC}, {CCharsetSelector::kWindows1252, 0x81, 0x0020},
        {CCharsetSelector::kWindows1252, 0x9D, 0x0020}, {CCharsetSelector::kWindows1252, 0xE9, 0x00E9},
        {CCharsetSelector::kISO_8859_1, 0xE9, 0x00E9}, {CCharsetSelector::kUSASCII, 0x80, 0x0080},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(c.charset, c.byte), c.unit) << "charset " << c.charset << " byte " << int(c.byte);
}

TEST(CharsetConverters, TablesRoundTripEveryHighByte)
{
    for (int b = 0x80; b <= 0xFF; ++b) {
        EXPECT_EQ(CCharsetConverterImp::MacRoman().UTF16ToMacRoman(cMacRomanToUTF16[b - 0x80]), b);
        // Undefined bytes hold a space in the table, and a space encodes to 0x20, not back to the
        // byte, so they cannot make the round trip.
        if (cWindows1252ToUTF16[b - 0x80] != 0x20) {
            EXPECT_EQ(CCharsetConverterImp::Windows1252().UTF16ToWindows1252(cWindows1252ToUTF16[b - 0x80]), b);
        }
    }
}

TEST(CharsetConverters, CapacityAndMissingDecoderThrow)
{
    CCharsetConverter macRoman(CCharsetSelector::kMacRoman);
    unsigned char bytes[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    unsigned short out[10];
    long produced = 0;
    try {
        // Ten characters need 20 bytes of output. With 19 the call throws, and with exactly 20 it
        // succeeds.
        macRoman->ToUnicode(10, bytes, 19, produced, out);
        ADD_FAILURE() << "no exception";
    } catch (const ContextualException& e) {
        EXPECT_EQ(e.mClassCode, kClassCharsetConverter);
        EXPECT_EQ(e.mWhat, kCharsetWhatOutputTooSmall);
        EXPECT_EQ(e.mWhen, kCharsetWhenDecoding);
    }
    macRoman->ToUnicode(10, bytes, 20, produced, out);
    EXPECT_EQ(produced, 20);

    // A converter can be constructed for a set without a decoder; the exception comes when it is
    // asked to decode.
    for (auto charset : {CCharsetSelector::kNoCharset, CCharsetSelector::kUTF16, CCharsetSelector::kISO_8859_5}) {
        CCharsetConverter none(charset);
        try {
            none->ToUnicode(1, bytes, 100, produced, out);
            ADD_FAILURE() << "no exception for " << charset;
        } catch (const ContextualException& e) {
            EXPECT_EQ(e.mWhat, kCharsetWhatNoDecoder);
        }
    }
}

TEST(CharsetConverters, UTF8CutsToCapacity)
{
    CCharsetConverter utf8(CCharsetSelector::kUTF8);
    const unsigned char bytes[] = {'a', 0xC3, 0xA9, 'b'};
    unsigned short out[3] = {0, 0, 0};
    long produced = 0;
    // The text needs three units, 6 bytes. A capacity of 5 holds two whole units, so 4 bytes are
    // produced and the b is dropped without an exception.
    utf8->ToUnicode(4, bytes, 5, produced, out);
    EXPECT_EQ(produced, 4);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xE9);
}

TEST(CharsetConverters, Encodes)
{
    std::string out;
    // This Mac Roman table has no euro, so it becomes a question mark. The second call shows that
    // encoding replaces what out held.
    CCharsetConverterImp::MacRoman().FromUnicode(ustring{0x20AC, 'x', 0xE9}, out);
    EXPECT_EQ(out, "?x\x8E");
    CCharsetConverterImp::Windows1252().FromUnicode(ustring{0x20AC, ' '}, out);
    EXPECT_EQ(out, "\x80 ");
}

TEST(CharsetConverters, LooksUpInternetNamesAndSettles)
{
    // Case does not matter, and a name nobody knows gives 7, as us-ascii does. Known names may
    // settle too: ISO-8859-15 on 8 like latin1, UTF-16 and koi8-r on 7.
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"utf-8", 2},         {"UTF-8", 2},           {"iso-8859-1", 8},   {"latin1", 8},
        {"windows-1252", 9},  {"cp1252", 9},          {"macintosh", 11},   {"x-mac-roman", 11},
        {"us-ascii", 7},      {"", 7},                {"zzz", 7},          {"no-such-charset", 7},
        {"ISO-8859-15", 8},   {"UNICODE-1-1-UTF-8", 2}, {"latin5", 7},     {"UTF-16", 7},
        {"koi8-r", 7},        {"unicode-1-1", 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCharsetConverter::GetCharsetFromInetName(c.name), c.code) << c.name;
    // Asked again: the remembered answer.
    EXPECT_EQ(CCharsetConverter::GetCharsetFromInetName("latin1"), 8);

    CCharsetConverter converter;
    // True is returned even for an unknown name, so the result does not tell whether the name was
    // recognized.
    EXPECT_TRUE(converter.SetCharset(std::string("MacRoman-no")));
    EXPECT_EQ(converter.GetCharset(), CCharsetSelector::kUSASCII);
    EXPECT_EQ(CCharsetConverter::GetCharsetName(CCharsetSelector::kMacRoman), "x-mac-roman");
    EXPECT_EQ(CCharsetConverter::GetCharsetName(static_cast<CCharsetSelector::CharsetEnum>(60)), "");
}

TEST(CharsetConverters, RangeQuestions)
{
    EXPECT_TRUE(CCharsetConverter::IsUSASCII(ustring{'a', 0x7F}));
    EXPECT_FALSE(CCharsetConverter::IsUSASCII(ustring{'a', 0x80}));
    EXPECT_TRUE(CCharsetConverter::IsISO_8859_1(ustring{0xFF}));
    EXPECT_FALSE(CCharsetConverter::IsISO_8859_1(ustring{0x100}));
    CCharsetConverterImp imp(CCharsetSelector::kMacRoman);
    EXPECT_EQ(imp.GetLangFromUnicode(ustring()), CCharsetSelector::kLangRoman);
    // One character above ASCII is enough for kLangOther, even though Mac Roman can encode this
    // one as 0x8E. Empty text counts as Roman.
    EXPECT_EQ(imp.GetLangFromUnicode(ustring{0xE9}), CCharsetSelector::kLangOther);
}

}  // namespace
