/*
 * These tests feed RTF to an RtfReader and compare the text it yields, turned into UTF-8, with the
 * expected string; one table also checks the bold and italic runs. Malformed input is covered as
 * well: unbalanced braces, bad hex digits, oversized numbers and very deep nesting. The last two
 * tests go through AttributedStringExtractor instead, using fixture files and files written to a
 * scratch folder, and check how a file is classified, whether it is accepted and whether
 * extraction succeeds.
 */
#include "crawler/rtfreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crawler/rtfextractor.h"
#include "crawler/tests/support/crawler_test_support.h"

namespace {


// Uses a fresh reader for each call, so no state carries over from one snippet to the next.
std::string ReadRtf(const std::string& rtf)
{
    RtfReader reader;
    ustring text;
    reader.Read(rtf.data(), rtf.size(), text);
    return Utf8(text);
}

TEST(RtfReader, Snippets)
{
    struct Case {
        const char* rtf;
        // Expected text in UTF-8. Some literals are split in two because a hex escape would
        // otherwise swallow a following letter such as b or c as another hex digit.
        const char* text;
    } cases[] = {
        {R"({\rtf1 plain})", "plain"},
        {R"({\rtf1\ansi caf\'e9})", "café"},
        {R"({\rtf1\ansi\ansicpg1251 \'c4\'e0})", "Да"},
        {R"({\rtf1\mac r\'8esum\'8e})", "résumé"},
        {R"({\rtf1\ansicpg932 \'82\'a0})", "あ"},
        {R"({\rtf1 na\u239?ve})", "naïve"},
        {R"({\rtf1 \u-4064?x})", "\xEF\x80\xA0x"},
        {R"({\rtf1\uc2 \u233\'65\'65 z})", "é z"},
        {R"({\rtf1 {\uc0 \u233}x})", "éx"},
        {R"({\rtf1 a\par b\line c\tab d\page e\sect f})", "a\nb\nc\td\ne\nf"},
        {R"({\rtf1 \trowd\cellx100 A\cell B\cell\row})", "A\tB\t\n"},
        {R"({\rtf1 {\*\generator Hidden;}{\*\unknowndest Hidden}seen})", "seen"},
        {R"({\rtf1 {\fonttbl{\f0 Times;}}{\colortbl;\red0;}{\stylesheet{\s0 Normal;}}{\info{\title T}}body})", "body"},
        {R"({\rtf1 {\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}})", "link"},
        {R"({\rtf1 {\header head}{\footer foot}{\pict 0123abcd}text})", "text"},
        {R"({\rtf1 \{ \} \\ a\~b\_c\-d})", "{ } \\ a\xC2\xA0" "b\xE2\x80\x91" "cd"},
        {"{\\rtf1 line\\\nbreak}", "line\nbreak"},
        {"{\\rtf1 raw\r\nnewlines}", "rawnewlines"},
        {R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})", "—–•‘’“”"},
        {R"({\rtf1 x\bin4 {}\\y})", "xy"},
        {R"({\rtf1 x\bin99999 y})", "x"},
        {R"({\rtf1 {\f1 a} b})", "a b"},
        {R"({\rtf1 unbalanced} text}})", "unbalanced text"},
        {R"({\rtf1 {{{open)", "open"},
        {R"({\rtf1 bad \'zz hex})", "bad zz hex"},
        {R"({\rtf1 trailing\)", "trailing"},
        {R"({\rtf1 \u99999999999999999999 x})", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadRtf(c.rtf), c.text) << c.rtf;
}

TEST(RtfReader, BoldAndItalicRuns)
{
    struct Case {
        const char* rtf;
        const char* text;
        // Start, length, bold, italic. Positions count UTF-16 units of the extracted text, not RTF
        // or UTF-8 bytes, so "café é" is one run of 6. Neighbouring runs of the same style come
        // out merged, as "onetwo" shows, and plain text has no run.
        std::vector<RtfStyleRun> runs;
    } cases[] = {
        {R"({\rtf1 plain})", "plain", {}},
        {R"({\rtf1 a {\b bold} b})", "a bold b", {{2, 4, true, false}}},
        {R"({\rtf1 a \i lean\i0  b})", "a lean b", {{2, 4, false, true}}},
        {R"({\rtf1 \b x {\i y} z\plain  w})", "x y z w", {{0, 2, true, false}, {2, 1, true, true}, {3, 2, true, false}}},
        {R"({\rtf1 {\b one}{\b two}})", "onetwo", {{0, 6, true, false}}},
        {R"({\rtf1\ansi {\b caf\'e9 \u233?}})", "café é", {{0, 6, true, false}}},
        {R"({\rtf1 {\b\par} x})", "\n x", {{0, 1, true, false}}},
        {R"({\rtf1 {\b {\*\hidden gone}{\fonttbl{\f0 Times;}}kept}})", "kept", {{0, 4, true, false}}},
        {R"({\rtf1 \b1 on\b0 off \bullet})", "onoff •", {{0, 2, true, false}}},
    };
    for (const Case& c : cases) {
        RtfReader reader;
        ustring text;
        // Starts with a junk run so that a Read which appended, or left the vector alone for plain
        // text, would fail the comparison.
        std::vector<RtfStyleRun> runs{{9, 9, false, false}};
        reader.Read(c.rtf, std::strlen(c.rtf), text, &runs);
        EXPECT_EQ(Utf8(text), c.text) << c.rtf;
        EXPECT_EQ(runs, c.runs) << c.rtf;
    }
}

// The same byte must decode differently by font: E9 is é in code page 1252 but й in 1251, chosen
// by charset 204, and E1 is α in 1253, chosen by charset 161. The last \'e9 stands after both
// groups have closed, so it also checks that the font returns to \f0.
TEST(RtfReader, FontCharsetsChooseTheCodePage)
{
    const char* rtf =
        R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Times;}{\f1\fcharset204 Cyr;}{\f2\fcharset161 Greek;}})"
        R"(\f0 \'e9 {\f1 \'e9} {\f2 \'e1} \'e9})";
    EXPECT_EQ(ReadRtf(rtf), "é й α é");
}

TEST(RtfReader, ManyByteRunsShareOneConverterPerCodePage)
{
    // 20,000 runs of \'hh bytes, alternating between a Cyrillic and a Greek font.
    std::string rtf = R"({\rtf1\ansi{\fonttbl{\f1\fcharset204 Cyr;}{\f2\fcharset161 Greek;}})";
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        // The space after \f1 or \f2 ends the control word and is not text, while the one after
        // each closing brace is, hence the two spaces in "Да α ".
        rtf += R"({\f1 \'c4\'e0} {\f2 \'e1} )";
        expected += "Да α ";
    }
    rtf += "}";
    RtfReader reader;
    ustring text;
    reader.Read(rtf.data(), rtf.size(), text);
    EXPECT_EQ(Utf8(text), expected);
    // One converter for each of the two code pages, however often the font switches. The counter
    // runs on across calls to Read, so a second pass over the same document brings it to 4.
    EXPECT_EQ(reader.ConvertersOpened(), 2u);
    reader.Read(rtf.data(), rtf.size(), text);
    EXPECT_EQ(reader.ConvertersOpened(), 4u);  // a document's converters go with it
}

// Nests 100,000 ignorable groups, deep enough to exhaust the stack of a reader that recursed per
// group. The closing braces match the opening ones exactly, so "shown" is back in the outermost
// group; a reader that lost count of the depth would drop it or let "hidden" through.
TEST(RtfReader, DeepNestingIsBounded)
{
    std::string rtf = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i)
        rtf += "{\\*\\x ";
    rtf += "hidden";
    for (int i = 0; i < 100000; ++i)
        rtf += "}";
    rtf += "shown}";
    EXPECT_EQ(ReadRtf(rtf), "shown");
}

TEST(RtfExtractor, FixtureDocuments)
{
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"letter.rtf", "letter.expected.txt"},
        {"Notes.rtfd", "notes.expected.txt"},
        {"unbalanced.rtf", "unbalanced.expected.txt"},
    };
    for (const Case& c : cases) {
        AttributedStringExtractor extractor;
        ExtractorResult r = RunExtractor(extractor, kFixtures + c.file);
        EXPECT_TRUE(r.accepted) << c.file;
        EXPECT_TRUE(r.succeeded) << c.file;
        EXPECT_EQ(r.type, kWBItemWordProcessing) << c.file;
        // Compared byte for byte, so line ends and a final newline in the expected file count.
        EXPECT_EQ(r.content, ReadBytes(kFixtures + c.expected)) << c.file;
        EXPECT_EQ(r.displayName, "") << c.file;
        EXPECT_EQ(r.date, 0) << c.file;
    }
}

class RtfExtractorFiles : public CrawlerScratch {};

// A rich text file is recognised here by its extension, in either case, whereas a .doc also needs
// a known signature: RTF content under a .doc name is not handled. The signature alone is not
// enough either, since 8 + 1000 bytes are refused and 8 + 1536 are taken.
TEST_F(RtfExtractorFiles, KindsAndWordSignatures)
{
    const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    struct Case {
        const char* name;
        // A std::string rather than a char pointer because some contents hold zero bytes; those
        // literals are given an explicit length of 6.
        std::string bytes;
        AttributedStringExtractor::FileKind kind;
    } cases[] = {
        {"Letter.RTF", "{\\rtf1 x}", AttributedStringExtractor::kRichText},
        {"a.doc", ole + std::string(1536, '\0'), AttributedStringExtractor::kWordDocument},
        {"short.doc", ole + std::string(1000, '\0'), AttributedStringExtractor::kNotHandled},
        {"mac5.doc", std::string("\xFE\x37\x00\x23\x00\x00", 6), AttributedStringExtractor::kWordDocument},
        {"dos.doc", std::string("\x31\xBE\x00\x00\x00\xAB", 6) + std::string(200, 'x'),
         AttributedStringExtractor::kWordDocument},
        {"text.doc", "{\\rtf1 an RTF named .doc}", AttributedStringExtractor::kNotHandled},
        {"notes.txt", "plain", AttributedStringExtractor::kNotHandled},
    };
    for (const Case& c : cases) {
        std::string path = Write(c.name, c.bytes);
        EXPECT_EQ(AttributedStringExtractor::GetFileType(CFileSpec(path, false)), c.kind) << c.name;
    }
    // Word documents are declined with their item type, for the Word reader.
    AttributedStringExtractor extractor;
    // Relies on the loop above having written a.doc to the scratch folder.
    ExtractorResult word = RunExtractor(extractor, Path("a.doc"));
    EXPECT_FALSE(word.accepted);
    EXPECT_EQ(word.type, kWBItemWordProcessing);
    // A file named .rtf that is not RTF fails, for the next extractor.
    ExtractorResult fake = RunExtractor(extractor, Write("fake.rtf", "plain words"));
    EXPECT_TRUE(fake.accepted);
    EXPECT_FALSE(fake.succeeded);
    ExtractorResult missing = RunExtractor(extractor, Path("missing.rtf"));
    EXPECT_FALSE(missing.succeeded);
}

}  // namespace
