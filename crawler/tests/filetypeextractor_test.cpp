/*
 * Checks how files are typed by name or by type code, and how their bytes become text. Marks at
 * the start decide the encoding first, then patterns of zero bytes, then valid UTF-8 is weighed
 * against stray bytes, with an 8-bit encoding as the fallback. The same decoding is run on whole
 * buffers, through a reader that hands out pieces, and on files, and all must agree. Control
 * characters pass through unchanged, since replacing them is left to the registry.
 */
#include "crawler/filetypeextractor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "crawler/tests/support/crawler_test_support.h"
#include "foundation/text/utfconverter.h"

namespace {

class FileTypeExtractorTest : public CrawlerScratch {
protected:
    FileTypeExtractor mExtractor;
};

TEST_F(FileTypeExtractorTest, ItemTypesFromNames)
{
    // Every file holds the same readable text, so only the name can make the difference. Case is
    // ignored, a leading dot as in ".profile" starts no extension, and "name." has an empty one.
    // Types other than plain text and source code are recognised but not accepted for reading.
    struct Case {
        const char* name;
        WBItemType type;
        bool accepted;
    } cases[] = {
        {"Readme.TXT", kWBItemPlainText, true},   {"main.C", kWBItemSourceCode, true},
        {"x.h++", kWBItemSourceCode, true},       {"Report.pdf", kWBItemPDF, false},
        {"a.DOCX", kWBItemWordProcessing, false}, {"song.m4a", kWBItemAudio, false},
        {"clip.divx", kWBItemMovie, false},       {"chart.otc", kWBItemSpreadsheet, false},
        {"card.vcf", kWBItemContact, false},      {".profile", kWBItemOtherFile, false},
        {"name.", kWBItemOtherFile, false},       {"noextension", kWBItemOtherFile, false},
        {"x.hqx", kWBItemOtherFile, false},       {"odd.xyz", kWBItemOtherFile, false},
    };
    for (const Case& c : cases) {
        ExtractorResult r = RunExtractor(mExtractor, Write(c.name, "text"));
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.accepted, c.accepted) << c.name;
        EXPECT_EQ(r.content, c.accepted ? "text" : "") << c.name;
    }
}

TEST_F(FileTypeExtractorTest, TypeCodesAndTheirCorrection)
{
    // The extension can overrule the code: "notes.pdf" marked TEXT is a PDF, and "notes.zzz" is
    // not found at all although its code says text. A name without an extension relies on the
    // code, unless the creator speaks against it, as for "page".
    struct Case {
        const char* name;
        unsigned long type, creator;
        bool found;
        WBItemType itemType;
    } cases[] = {
        {"notes", MakeClassCode("TEXT"), 0, true, kWBItemPlainText},
        {"notes.pdf", MakeClassCode("TEXT"), 0, true, kWBItemPDF},
        {"notes.zzz", MakeClassCode("TEXT"), 0, false, kWBItemOtherFile},
        {"page", MakeClassCode("TEXT"), MakeClassCode("MSIE"), false, kWBItemOtherFile},
        {"x.hqx", MakeClassCode("TEXT"), 0, false, kWBItemOtherFile},
        {"a.txt", MakeClassCode("PDF "), 0, false, kWBItemOtherFile},
        {"clip", MakeClassCode("VfW "), 0, true, kWBItemMovie},
    };
    for (const Case& c : cases) {
        WBItemType type = kWBItemOtherFile;
        // LookUp works from its arguments alone, so no file is written for these names.
        EXPECT_EQ(mExtractor.LookUp(U(c.name), c.type, c.creator, type), c.found) << c.name;
        EXPECT_EQ(type, c.itemType) << c.name;
    }
}

TEST_F(FileTypeExtractorTest, DecodesByMarksAndPatterns)
{
    // Two UTF-8 sequences beside two stray bytes stay UTF-8, with each stray E9 read as é. One
    // sequence beside two strays turns the whole text into Windows-1252, so C3 A9 reads as Ã©.
    // After a UTF-8 mark there is no such fallback: a bad or cut sequence becomes one U+FFFD.
    struct Case {
        const char* label;
        // Some literals are split after an escape because a hex escape takes in every hex digit
        // that follows: "\xBF" and "caf" in one literal would be read as a single number.
        std::string bytes;
        ustring text;
    } cases[] = {
        {"empty", "", ustring()},
        {"utf-8 mark", "\xEF\xBB\xBF" "caf\xC3\xA9", U("café")},
        {"utf-16le mark", std::string("\xFF\xFE" "A\0B\0", 6), U("AB")},
        {"utf-16be mark", std::string("\xFE\xFF\0A\0B", 6), U("AB")},
        {"mark only", "\xFF\xFE", ustring()},
        {"41 00", std::string("A\0", 2), U("A")},
        {"odd utf-16", std::string("A\0B\0C", 5), U("AB")},
        {"00 41", std::string("\0A", 2), U("A")},
        {"two zero bytes", std::string("\0\0ab", 4), ustring{0, 0, 'a', 'b'}},
        {"windows-1252", "Stra\xDF" "e s\xFBr \x80", U("Straße sûr €")},
        {"utf-8 without mark", "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80", U("naïve € 😀")},
        {"not utf-8: windows-1252", "\xC3(", U("Ã(")},
        {"mostly utf-8, one stray byte", "caf\xC3\xA9 cr\xC3\xA8me \xE9t\xE9", U("café crème été")},
        {"more stray bytes than utf-8", "\xC3\xA9 \xE9\xE8", U("Ã© éè")},
        {"bad byte after mark kept", "\xEF\xBB\xBF" "a\xFF" "b", ustring{'a', 0xFFFD, 'b'}},
        {"truncated sequence after mark", "\xEF\xBB\xBF" "a\xE2\x82", ustring{'a', 0xFFFD}},
        {"surrogate in utf-8", "\xEF\xBB\xBF\xED\xA0\x80x", ustring{0xFFFD, 'x'}},
    };
    for (const Case& c : cases) {
        ustring text;
        DecodePlainText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), false, text);
        EXPECT_EQ(text, c.text) << c.label;
    }
    // Files marked as Mac text keep Mac Roman; their valid UTF-8 stays UTF-8.
    for (const auto& [bytes, expected] : {std::pair<std::string, ustring>{"caf\x8E", U("café")},
                                          {"caf\xC3\xA9 \x8E", U("caf√© é")},
                                          {"caf\xC3\xA9", U("café")}}) {
        ustring text;
        // The last argument marks the bytes as Mac text. One stray 8E beside one valid sequence is
        // then enough for Mac Roman throughout, which turns C3 A9 into √©.
        DecodePlainText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, text, true);
        EXPECT_EQ(text, expected) << bytes;
    }
    // A character cut by the size limit is dropped, not replaced, and does not turn the file into Mac Roman.
    std::string cut = "ab\xC3";
    ustring text;
    // The third argument says that the bytes were cut off by the limit. Without it, an unfinished
    // sequence counts as bad input, as in the table above.
    DecodePlainText(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), true, text);
    EXPECT_EQ(text, U("ab"));
}

TEST_F(FileTypeExtractorTest, KeepsControlCharactersForTheRegistry)
{
    // The explicit length keeps the zero byte, at which a plain literal would end.
    ExtractorResult r = RunExtractor(mExtractor, Write("c.txt", std::string("xa\0b\fc", 6)));
    EXPECT_EQ(r.content, std::string("xa\0b\fc", 6));
    EXPECT_EQ(r.date, 0);
}

TEST_F(FileTypeExtractorTest, UnreadableFileGivesEmptyTextAndSuccess)
{
    // The file is never created: the name alone gets it accepted, and failing to open it still
    // counts as success.
    ExtractorResult r = RunExtractor(mExtractor, Path("missing.txt"));
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.content, "");
}

TEST_F(FileTypeExtractorTest, ReadsOnlyTheFirstHundredMebibytes)
{
    const std::string path = Path("big.txt");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 150 pieces of 1 MiB make a file half as large again as the limit. Each 'x' is one byte
        // and one UTF-16 unit, so the size checked below, 100 * 1048576 = 104857600, counts both.
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 150; ++i)
            ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
        std::fclose(f);
    }
    CFileSpec file(path, false);
    ustring content, title, people, keywords, other, displayName;
    long date = 1;
    ASSERT_TRUE(mExtractor.ExtractContent(file, content, title, people, keywords, other, date, displayName));
    EXPECT_EQ(content.size(), 104857600u);
    EXPECT_EQ(content.back(), 'x');
}

// Files are read a piece at a time: characters cut by a piece's end decode
// as when the file is read whole, in every encoding, and so does text handed
// over a piece at a time.
TEST_F(FileTypeExtractorTest, CharactersAcrossReadPiecesDecodeWhole)
{
    // The repeated group is 1 + 2 + 3 + 4 = 10 bytes long, so ten shifts bring each of its bytes
    // to any given piece end, whatever the piece size.
    for (size_t shift = 0; shift < 10; ++shift) {
        std::string utf8(shift, 'x');
        while (utf8.size() < (2u << 20) + 100)
            utf8 += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
        ustring expected;
        ASSERT_TRUE(CUTFConverter::ConvertUTF8toUTF16(utf8, expected));
        // One stray E9 in front must become a single é and leave the megabytes of UTF-8 behind it
        // as they are.
        ustring withStray = expected;
        withStray.insert(withStray.begin(), 0x00E9);
        std::string utf16 = "\xFF\xFE";
        // Low byte first, to match the mark. The four-byte character is two units here, so a piece
        // may also end between the halves of a pair.
        for (unsigned short unit : expected) {
            utf16 += static_cast<char>(unit & 0xFF);
            utf16 += static_cast<char>(unit >> 8);
        }
        const struct {
            std::string bytes;
            ustring text;
        } cases[] = {
            {utf8, expected}, {"\xEF\xBB\xBF" + utf8, expected}, {"\xE9" + utf8, withStray}, {utf16, expected}};
        for (const auto& c : cases) {
            ustring text;
            DecodePlainText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), false, text);
            // Compared inside EXPECT_TRUE so that a failure prints two lengths and not megabytes
            // of text.
            EXPECT_TRUE(text == c.text) << shift << ": " << text.size() << " units of " << c.text.size();
            // Copies without a bounds check, so it relies on the decoder asking only for bytes
            // within the size it was given.
            const PlainTextReader read = [&c](size_t offset, unsigned char* buffer, size_t count) {
                std::memcpy(buffer, c.bytes.data() + offset, count);
                return count;
            };
            ustring joined;
            int pieces = 0;
            DecodePlainTextInPieces(read, c.bytes.size(), false, [&](ustring& piece) {
                joined += piece;
                // Always true after the increment: it counts the piece and asks for the next one.
                return ++pieces > 0;
            });
            EXPECT_GT(pieces, 1) << shift;
            EXPECT_TRUE(joined == c.text) << shift << ": " << joined.size() << " units in pieces of " << c.text.size();
            // A taker that stops gets no more.
            pieces = 0;
            // False at the very first piece, so a count of one shows that decoding stopped there.
            DecodePlainTextInPieces(read, c.bytes.size(), false, [&](ustring&) { return ++pieces < 1; });
            EXPECT_EQ(pieces, 1) << shift;
        }
        ExtractorResult r = RunExtractor(mExtractor, Write("pieces.txt", utf8));
        EXPECT_TRUE(r.content == utf8) << shift;
    }
}

}  // namespace
