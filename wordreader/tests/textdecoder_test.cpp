// The reader's laid-out text: each fixture against the text written for it,
// the character translation of each family, and the plain-text layout
// (alignment, paragraph spacing, table rows, numbers).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "wordreader/chartranslation.h"
#include "wordreader/layout.h"
#include "wordreader/plaintextwriter.h"
#include "wordreader/readeroptions.h"
#include "wordreader/tests/support/wordfixtures.h"

using namespace wordtest;

namespace {

ReaderOptions OptionsWithWidth(const std::string& width)
{
    ReaderMessages messages;
    return ReadOptions({"wordtext", "-m", "UTF-8", "-w", width, "-"}, messages).options;
}

TEST(WordText, EveryTextFixtureGivesItsExpectedText)
{
    const struct {
        const char* fixture;
        const char* width;
        const char* expected;
    } cases[] = {
        {"notes", "76", "notes.text.txt"},                  // [1] [2], 23 hyphens, [i] [ii] [iii]
        {"notes-unmarked", "76", "notes-unmarked.text.txt"},  // note text without a separator
        {"notes-wide", "76", "notes-wide.text.txt"},        // UTF-16 main text: [1] [i] [ii], no [?]
        {"layout", "76", "layout.text.txt"},                // tab, 76 + 24, PAGE field, [pic], wrapping
        {"layout", "0", "layout.indexed.txt"},              // the crawler's road: nothing cut
        {"list3", "76", "list3.text.txt"},                  // 1. 2. 3.
        {"hidden", "76", "hidden.text.txt"},                // hidden and deleted paragraphs absent
        {"hidden-runs", "0", "hidden-runs.text.txt"},       // hidden and deleted runs absent, also across paragraphs
        {"hidden-pieces", "0", "hidden-pieces.text.txt"},   // pieces beginning inside runs take those runs
        {"word6-hidden-runs", "0", "word6-hidden-runs.text.txt"},  // Word 6 character runs: hidden, deleted
        {"table", "76", "table.text.txt"},                  // a three-column row
        {"table-long", "76", "table-long.text.txt"},        // cells cut at their column width
        {"table-long", "0", "table-long.indexed.txt"},      // the crawler's road: every cell whole
        {"mac5", "76", "mac5.text.txt"},                    // Mac Roman 0x8E 0xDB
        {"dos-850", "76", "dos-850.text.txt"},              // code page 850 0x82 0x8A
        {"word6-russian", "76", "word6-russian.text.txt"},  // Word 6, Russian: Windows-1251
        {"word6-czech", "76", "word6-czech.text.txt"},      // Word 6, Czech: Windows-1250
        {"headers", "76", "headers.text.txt"},              // header and footer text not in plain text
        {"word97", "76", "word97.text.txt"},                // 8-bit and UTF-16 pieces
        {"textbox-blank", "76", "textbox-blank.text.txt"},  // no separator for a text box of blanks
        {"mac5-symbols", "76", "mac5-symbols.text.txt"},    // Mac Roman 0xBD ohm sign, 0xF0 "?"
        {"word6-undefined", "76", "word6-undefined.text.txt"},  // an undefined Windows-1252 byte: "?"
        {"heading-table", "76", "heading-table.text.txt"},  // section 2's roman heading after a table row
        {"list-indent0", "76", "list-indent0.text.txt"},    // a number at indent 0 still counts
        {"list-indent0-tab", "0", "list-indent0-tab.text.txt"},  // a zero-width tab first: counted once
        {"table-widths", "76", "table-widths.text.txt"},    // Thai mark with its base, U+300A one cell
        {"word2-style255", "76", "word2-style255.text.txt"},  // style code 255 is not Normal
        {"table-merged", "76", "table-merged.text.txt"},    // two cells for three columns: dropped
        {"table-merged", "0", "table-merged.indexed.txt"},  // kept on the crawler's road
        {"word97-normal", "0", "word97.text.txt"},          // the same pieces saved normally: each once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " -w " + c.width);
        std::string text;
        std::vector<std::string> messages;
        ASSERT_TRUE(DocumentText(Fixture(std::string(c.fixture) + ".doc"), OptionsWithWidth(c.width), text, messages));
        const std::string expected = ReadFile(ExpectedFolder() + "/" + c.expected);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(text, expected);
    }
}

// The skip options keep hidden (-s) and deleted (-r) runs.
TEST(WordText, SkipOptionsKeepHiddenAndDeletedRuns)
{
    ReaderMessages messages;
    const ReaderOptions options = ReadOptions({"wordtext", "-m", "UTF-8", "-w", "0", "-s", "-r", "-"}, messages).options;
    std::string text;
    std::vector<std::string> notes;
    ASSERT_TRUE(DocumentText(Fixture("hidden-runs.doc"), options, text, notes));
    EXPECT_EQ(text, ReadFile(ExpectedFolder() + "/hidden-runs.kept.txt"));
}

TEST(WordText, UnmatchedTableRowIsSkippedWithItsWarning)
{
    std::string text;
    std::vector<std::string> messages;
    ASSERT_TRUE(DocumentText(Fixture("table-merged.doc"), OptionsWithWidth("76"), text, messages));
    EXPECT_EQ(messages, std::vector<std::string>{"Skipping an unmatched table row"});
    messages.clear();
    ASSERT_TRUE(DocumentText(Fixture("table-merged.doc"), OptionsWithWidth("0"), text, messages));
    EXPECT_TRUE(messages.empty());
}

// wordtext and wordprobe write plain text and reports only: the other output
// kinds are refused, not written as plain text.
TEST(WordText, ToolsRefuseOutputKindsTheyDoNotWrite)
{
    const std::string tool = WIMBREL_BINARY_DIR "/bin/wordtext";
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-x", "db"}, {"-f"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args{tool};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(Fixture("mac5.doc"));
        RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("only plain text is written"), std::string::npos) << r.err;
        args[0] = ProbeProgram();
        r = RunProgram(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("are not written by this reader"), std::string::npos) << r.err;
    }
}

TEST(WordText, UTF16PieceAtAnOddOffsetIsRefused)
{
    std::string text;
    std::vector<std::string> messages;
    EXPECT_FALSE(DocumentText(Fixture("odd-utf16-piece.doc"), OptionsWithWidth("76"), text, messages));
    EXPECT_EQ(text, "");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "I can't find the text of this document");
}

// A footnote table whose size is larger than the file: no table, the text
// is still read (the references are then taken as endnotes, the only kind
// left).
TEST(WordText, NoteTableLargerThanTheFileIsSkipped)
{
    std::string bytes = ReadFile(Fixture("notes.doc"));
    ASSERT_GT(bytes.size(), 0x200u + 0xB2u);
    for (size_t i = 0; i < 4; i++)
        bytes[0x200 + 0xAE + i] = '\xFF';  // the WordDocument stream starts at 0x200
    const std::string path = std::filesystem::temp_directory_path().string() + "/wordtext-notes-" +
                             std::to_string(getpid()) + ".doc";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    std::string text;
    std::vector<std::string> messages;
    EXPECT_TRUE(DocumentText(path, OptionsWithWidth("76"), text, messages));
    std::filesystem::remove(path);
    EXPECT_EQ(text.rfind("\nAlpha[i] beta[ii] gamma.\nEnd[iii] one[iv] two[v].\n", 0), 0u) << text;
}

TEST(WordText, ToolWritesTheTextAndRefusalStatus)
{
    const std::string tool = WIMBREL_BINARY_DIR "/bin/wordtext";
    RunResult r = RunProgram({tool, "-m", "UTF-8", "-w", "76", Fixture("mac5.doc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(ExpectedFolder() + "/mac5.text.txt"));
    r = RunProgram({tool, Fixture("workbook.doc")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Excel spreadsheet"), std::string::npos) << r.err;
}

TEST(CharacterTranslation, CodesOfEachFamily)
{
    const struct {
        uint32_t code;
        bool utf16;
        int version;
        int codePage;
        bool utf8;
        uint32_t expected;
    } cases[] = {
        {0x00E9, true, 8, 1252, true, 0x00E9},   // UTF-16 e acute
        {0xE9, false, 8, 1252, true, 0x00E9},    // 8-bit Word 97: Latin-1 as it is
        {0x80, false, 8, 1252, true, 0x20AC},    // 0x80 to 0x9F always through the code page
        {0x80, false, 6, 1252, true, 0x20AC},
        {0xE9, false, 6, 1252, true, 0x00E9},
        {0x8E, false, 5, 10000, true, 0x00E9},   // Mac Roman
        {0xDB, false, 5, 10000, true, 0x00A4},
        {0x82, false, 0, 850, true, 0x00E9},     // DOS code page 850
        {0xF061, true, 8, 1252, true, 0x03B1},   // Symbol font alpha
        {0xF0B7, true, 8, 1252, true, 0x2022},   // Symbol bullet
        {30, false, 8, 1252, true, '-'},         // non-breaking hyphen
        {31, false, 8, 1252, true, 0},           // optional hyphen
        {8, false, 8, 1252, true, 0},
        {13, false, 8, 1252, true, 13},
        {1, false, 8, 1252, true, 1},
        {0xFF21, true, 8, 1252, true, 0xFF21},   // fullwidth A stays in UTF-8
        {0xFF21, true, 8, 1252, false, 'A'},
        {0x20AC, true, 8, 1252, false, 'E'},     // 8-bit outputs: ASCII stand-ins
        {0x201C, true, 8, 1252, false, '"'},
        {0x2014, true, 8, 1252, false, '-'},
        {0x00E9, true, 8, 1252, false, 0x00E9},
        {0x2122, true, 8, 1252, false, 0},
        {0x0416, true, 8, 1252, false, '?'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TranslationContext context;
        context.version = c.version;
        context.codePage = c.codePage;
        context.utf8Output = c.utf8;
        EXPECT_EQ(TranslateCharacter(c.code, 0, c.utf16, context), c.expected);
    }
    TranslationContext none;
    EXPECT_EQ(TranslateCharacter(2, 0, false, none), kUnknownNoteMark);
    EXPECT_EQ(ToUpper(0xE9), 0xC9u);
    EXPECT_EQ(ToUpper(247), 247u);
}

TEST(NumberText, RomanAndLetters)
{
    EXPECT_EQ(RomanNumber(1994, true), "MCMXCIV");
    EXPECT_EQ(RomanNumber(3, false), "iii");
    EXPECT_EQ(RomanNumber(4000, false), "");
    EXPECT_EQ(AlphaNumber(1, true), "A");
    EXPECT_EQ(AlphaNumber(27, true), "AA");
    EXPECT_EQ(AlphaNumber(702, false), "zz");
    EXPECT_EQ(AlphaNumber(703, true), "AAA");
    EXPECT_EQ(AlphaNumber(18279, true), "");
}

TEST(NumberText, HeadingNumbersFollowTheSection)
{
    StyleInfo h1;
    h1.istd = 1;
    h1.numberLevel = 1;
    StyleInfo h2 = h1;
    h2.istd = 2;
    h2.numberLevel = 2;
    SectionInfo previous;
    previous.needPrevLevels = 0x2;  // level 2 shows level 1 too
    SectionInfo alone;
    alone.levelFormat[1] = 2;  // lower-case roman for level 2
    HeadingCounters counters;
    EXPECT_EQ(counters.Next(h1, previous), "1 ");
    EXPECT_EQ(counters.Next(h1, previous), "2 ");
    EXPECT_EQ(counters.Next(h2, previous), "2.1 ");
    EXPECT_EQ(counters.Next(h2, alone), "ii ");
    StyleInfo body;
    body.istd = 0;
    EXPECT_EQ(counters.Next(body, previous), "");
    StyleInfo unnumbered = h1;
    unnumbered.numberLevel = 0;
    EXPECT_EQ(counters.Next(unnumbered, previous), "");  // counted, not written
    EXPECT_EQ(counters.Next(h1, previous), "4 ");
}

// Runs one writer over a temporary file and gives what it wrote.
template <typename Body>
std::string Written(Body body)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    {
        PlainTextWriter writer(file.get());
        body(writer);
        writer.Flush();
    }
    std::string out(static_cast<size_t>(std::ftell(file.get())), '\0');
    std::rewind(file.get());
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), file.get()), out.size());
    return out;
}

TEST(PlainTextLayout, DisplayWidthsOfMarksAndWideCharacters)
{
    const struct {
        const char* text;
        size_t cells;
    } cases[] = {
        {"\xE0\xB8\x81\xE0\xB8\xB1", 1},  // Thai base letter and its mark
        {"e\xCC\x81", 1},                 // combining acute
        {"\xEF\xBB\xBF", 0},              // byte-order mark
        {"\t\x7F", 0},                     // control codes
        {"\xE3\x80\x8A", 1},              // U+300A
        {"\xE3\x80\x80", 2},              // U+3000 ideographic space
        {"\xEF\xB9\xAB", 2},              // U+FE6B
        {"\xF0\xA0\x80\x80", 2},          // U+20000
        {"\xF0\xB0\x80\x80", 1},          // U+30000
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountColumns(c.text), c.cells) << c.text;
}

TEST(PlainTextLayout, AlignmentAndParagraphSpacing)
{
    const std::string twenty(20, 'x');
    const long width = LineWidthFor(76);
    EXPECT_EQ(Written([&](PlainTextWriter& w) { w.WriteLine(twenty, width, 1); }), "\n" + std::string(28, ' ') + twenty);
    EXPECT_EQ(Written([&](PlainTextWriter& w) { w.WriteLine(twenty, width, 2); }), "\n" + std::string(56, ' ') + twenty);
    // No alignment without a width limit.
    EXPECT_EQ(Written([&](PlainTextWriter& w) { w.WriteLine(twenty, LineWidthFor(0), 2); }), "\n" + twenty);
    // 12 points before: an empty line; 5 points: none.
    EXPECT_EQ(Written([&](PlainTextWriter& w) {
                  w.StartOfParagraph(240 * 50);
                  w.WriteLine("a", width, 0);
                  w.StartOfParagraph(100 * 50);
                  w.WriteLine("b", width, 0);
              }),
              "\n\na\nb");
    // a b c justified to 9 cells: the four missing cells as 2 and 2.
    EXPECT_EQ(Written([&](PlainTextWriter& w) { w.JustifyLine("a b c", LineWidthFor(45) - 36 * kCellMillipoints, 0, 3); }),
              "\na   b   c");
    // Indentation in cells, rounded.
    EXPECT_EQ(Written([&](PlainTextWriter& w) {
                  w.SetLeftIndentation(3 * kCellMillipoints);
                  w.WriteLine("c", width, 0);
              }),
              "\n   c");
}

// 8-bit outputs: one byte is one cell (bytes above 127 are no UTF-8 lead
// bytes there), and the character set's non-breaking space is written as a
// space.
TEST(PlainTextLayout, EightBitOutputsCountBytesAndWriteTheirNbspAsASpace)
{
    const std::string twenty(20, '\xE8');
    EXPECT_EQ(Written([&](PlainTextWriter& w) {
                  w.SetEightBitOutput(0xA0);
                  w.WriteLine(twenty, LineWidthFor(76), 1);
                  w.WriteLine("a\xA0" "b", LineWidthFor(76), 0);
              }),
              "\n" + std::string(28, ' ') + twenty + "\na b");
    RowInfo row;
    row.columnCount = 2;
    row.columnWidth[0] = 1000;  // 7 cells
    row.columnWidth[1] = 1000;
    EXPECT_EQ(Written([&](PlainTextWriter& w) {
                  w.SetEightBitOutput(0xFF);
                  EXPECT_TRUE(w.WriteTableRow("\xE8\xE8\xE8 \xE8\xE8\xE8\xE8\7x\xFFy\7", row, 76, false));
              }),
              "\n|\xE8\xE8\xE8    |x y    |\n|\xE8\xE8\xE8\xE8   |       |");
    EXPECT_EQ(TextWidth("\xE8\xE8\xE8", false), 3 * kCellMillipoints);
}

TEST(PlainTextLayout, TableRowsBreakLongCellsAndKeepMergedRowsOnRequest)
{
    RowInfo row;
    row.columnCount = 3;
    row.columnWidth[0] = 1000;
    row.columnWidth[1] = 1500;
    row.columnWidth[2] = 1000;
    // 1000 twips at 76 columns: 7 cells and a frame; 1500: 11 (at width 0,
    // taken as 145: 14 and 21).
    const std::string text = std::string("left\7") + "a sentence longer than its cell\7" + "right\7";
    EXPECT_EQ(Written([&](PlainTextWriter& w) { EXPECT_TRUE(w.WriteTableRow(text, row, 76, false)); }),
              "\n|left   |a sentence |right  |"
              "\n|       |longer than|       |"
              "\n|       |its cell   |       |");
    // Two cells for three columns: dropped on the probe's road, kept on the crawler's.
    const std::string merged = std::string("one\7") + "two\7";
    EXPECT_EQ(Written([&](PlainTextWriter& w) { EXPECT_FALSE(w.WriteTableRow(merged, row, 76, false)); }), "");
    EXPECT_EQ(Written([&](PlainTextWriter& w) { EXPECT_TRUE(w.WriteTableRow(merged, row, 0, true)); }),
              "\n|one           |two                  |");
}

}  // namespace
