// Property modifiers of every version: operand sizes, paragraph, row and
// character interpreters, style corrections, the style list and sections.

#include <gtest/gtest.h>

#include <vector>

#include "wordreader/propertyreader.h"
#include "wordreader/readererror.h"
#include "wordreader/stylesheet.h"

namespace {

using Sprms = std::vector<uint8_t>;

// Builds one Word 97 modifier: the code with its low byte first, then the operand as given.
// W8(0x2416, {1}) gives the bytes 16 24 01. Nothing checks the operand's size against the code,
// which lets tests build short ones on purpose.
Sprms W8(uint16_t code, std::initializer_list<uint8_t> operand)
{
    Sprms s;
    s.reserve(2 + operand.size());
    s.push_back(static_cast<uint8_t>(code));
    s.push_back(static_cast<uint8_t>(code >> 8));
    for (uint8_t b : operand)
        s.push_back(b);
    return s;
}

Sprms Join(std::initializer_list<Sprms> parts)
{
    Sprms out;
    for (const Sprms& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a column definition from column edges, so n columns take n + 1 bounds and the list must
// not be empty. The length counts the column count byte and the bounds: {10, 110, 410} gives n = 2
// and length 1 + 2 * 3 = 7, 11 bytes with code and length.
Sprms ColumnDefinition8(std::vector<int16_t> bounds)
{
    const uint8_t n = static_cast<uint8_t>(bounds.size() - 1);
    const uint16_t length = static_cast<uint16_t>(1 + 2 * bounds.size());
    Sprms s = W8(0xD608, {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), n});
    for (int16_t b : bounds) {
        s.push_back(static_cast<uint8_t>(b));
        // The cast to unsigned comes before the shift so that a negative edge gives its plain high
        // byte.
        s.push_back(static_cast<uint8_t>(static_cast<uint16_t>(b) >> 8));
    }
    return s;
}

}  // namespace

TEST(Sprms, OperandSizes)
{
    // Lengths include the two code bytes and may exceed the bytes present: 0xD202 with length byte
    // 7 gives 2 + 1 + 7 = 10. For 0xC615 a length byte of 255 means counting the tabs: 2 + 1, then
    // 1 + 4 * 1 for one deleted tab, then 1 + 3 * 2 for two added ones, 15 in all.
    const struct {
        Sprms bytes;
        size_t word8;
    } cases8[] = {
        {W8(0x0835, {1}), 3},      {W8(0x2416, {1}), 3},          {W8(0x4A43, {24, 0}), 4},
        {W8(0x840F, {0, 0}), 4},   {W8(0xA413, {0, 0}), 4},       {W8(0x6424, {0, 0, 0, 0}), 6},
        {W8(0xE000, {}), 5},       {W8(0xD202, {7}), 10},         {W8(0xC615, {255, 1, 0, 0, 0, 0, 2}), 15},
    };
    for (const auto& c : cases8)
        EXPECT_EQ(InfoLength8(c.bytes, 0), c.word8) << std::hex << c.bytes[0] + (c.bytes[1] << 8);

    // Here the code is one byte, and the same code can differ in size between versions: {12, 5} is
    // 2 + 5 = 7 bytes in Word 6 but 2 in Word 2, and {152, 9} is 2 against 2 + 9 = 11. Using the
    // wrong version's table would put the scan out of step with the codes that follow.
    const struct {
        Sprms bytes;
        size_t word6;
        size_t word2;
    } cases[] = {
        {{2, 0}, 3, 2},        {{17, 0, 0}, 3, 3},    {{12, 5}, 7, 2},   {{23, 4}, 6, 6},
        {{23, 255, 1, 0, 0, 0, 0, 2}, 14, 14}, {{73}, 4, 2},         {{68}, 6, 3},      {{120}, 13, 3},
        {{95}, 4, 14},         {{158}, 2, 5},         {{152, 9}, 2, 11}, {{250}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bytes[0]));
        EXPECT_EQ(InfoLength6(c.bytes, 0), c.word6);
        EXPECT_EQ(InfoLength2(c.bytes, 0), c.word2);
    }
}

TEST(Sprms, ParagraphPropertiesOfEachVersion)
{
    StyleInfo s2;
    // Operands are read low byte first: D0 02 is 720 and 18 FC is -1000, which code 18 adds to the
    // indent set by code 17. The single operand 12 of code 13 sets both the level and the pause.
    Get2StyleInfo(Sprms{5, 2, 17, 0xD0, 0x02, 18, 0x18, 0xFC, 21, 100, 0, 13, 12}, s2);
    EXPECT_EQ(s2.alignment, 2);
    EXPECT_EQ(s2.leftIndent, 0);  // 720 - 1000 becomes 0
    EXPECT_EQ(s2.spaceBefore, 100);
    EXPECT_EQ(s2.numberLevel, 12);
    EXPECT_TRUE(s2.numPause);

    StyleInfo s6;
    // Numbering descriptor: format 23, text offset 0, start 5, character 0xB7.
    Sprms descriptor{12, 21, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB7};
    // The descriptor's length byte 21 must carry the scan over all 23 bytes to code 16, or the
    // right indent (68 01 is 360) and the space after would be lost.
    Get6StyleInfo(Join({descriptor, Sprms{16, 0x68, 0x01, 22, 50, 0}}), s6);
    EXPECT_EQ(s6.numberFormat, 23);
    EXPECT_EQ(s6.startAt, 5);
    EXPECT_EQ(s6.listChar, 0xB7);
    EXPECT_EQ(s6.rightIndent, 360);
    EXPECT_EQ(s6.spaceAfter, 50);

    // A tab sprm whose lengths disagree moves the scan by one byte only.
    StyleInfo tabs;
    // Skipping both the code and its length byte would land on 21 and read 44 as the space before.
    // One byte on, the 1 is taken as a code and the 21 is passed over.
    Get6StyleInfo(Sprms{15, 1, 21, 44, 0}, tabs);
    EXPECT_EQ(tabs.spaceBefore, 0);

    StyleInfo s8;
    // The size byte 22 is followed by 22 bytes: the start value lies at offset 10 and the list
    // character in the last two. List index 0x07FF marks a paragraph whose list format is this
    // descriptor.
    Sprms own = W8(0xC63E, {22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2D, 0x00});
    Get8StyleInfo(Join({W8(0x460B, {0xFF, 0x07}), W8(0x260A, {2}), own, W8(0x8411, {0x38, 0xFF})}), s8);
    EXPECT_EQ(s8.listIndex, kOwnListFormat);
    EXPECT_EQ(s8.listLevel, 2);
    EXPECT_EQ(s8.startAt, 3);
    EXPECT_EQ(s8.listChar, 0x2D);
    EXPECT_EQ(s8.firstLineIndent, -200);
}

TEST(Sprms, RowVerdicts)
{
    RowInfo row;
    // Row end without a column definition: no row (verdict 4), Word 6 and 97.
    EXPECT_EQ(Get6RowInfo(Sprms{25, 0}, row), kRowNotEnd);
    // The flag operand is 0 here; the rows that end with kRowEnd below have it set to 1 and bring
    // a column definition.
    EXPECT_EQ(Get8RowInfo(W8(0x2417, {0}), row), kRowNotEnd);
    EXPECT_EQ(Get8RowInfo(W8(0x244B, {1}), row), kRowInCell);
    EXPECT_EQ(Get8RowInfo(W8(0x2416, {0}), row), kRowNotInTable);
    EXPECT_EQ(Get8RowInfo(Sprms{}, row), kRowNothing);
    EXPECT_EQ(Get2RowInfo(Sprms{24, 1, 25, 1}, row), kRowInCell);  // no columns

    RowInfo end;
    // Widths are the differences of neighbouring edges: 110 - 10 = 100 and 410 - 110 = 300. The
    // first edge need not be 0.
    EXPECT_EQ(Get8RowInfo(Join({W8(0x2417, {1}), W8(0x6426, {0, 1, 0, 0}), ColumnDefinition8({10, 110, 410})}), end),
              kRowEnd);
    EXPECT_EQ(end.columnCount, 2);
    EXPECT_EQ(end.columnWidth[0], 100);
    EXPECT_EQ(end.columnWidth[1], 300);
    EXPECT_EQ(end.borderInfo, 0x04);

    RowInfo six;
    EXPECT_EQ(Get6RowInfo(Sprms{25, 1, 190, 7, 0, 2, 0, 0, 100, 0, 200, 0}, six), kRowEnd);
    EXPECT_EQ(six.columnWidth[1], 100);

    // 41 edges make 40 columns, more than a row may have.
    std::vector<int16_t> wide;
    for (int i = 0; i <= 40; i++)
        wide.push_back(static_cast<int16_t>(100 * i));
    RowInfo corrupt;
    try {
        Get8RowInfo(Join({W8(0x2417, {1}), ColumnDefinition8(wide)}), corrupt);
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL() << "no error";
    } catch (const WordReaderError& e) {
        EXPECT_EQ(e.Message(), "The number of columns is corrupt");
        EXPECT_EQ(e.Status(), 1);
    }
    // A definition cut short by the end of the string is not taken.
    Sprms cut = ColumnDefinition8({0, 100, 200});
    // The full definition has 11 bytes, so 9 leave out the last edge. Although the row end flag is
    // set, the verdict is kRowNothing and no column is stored.
    cut.resize(9);
    RowInfo shortRow;
    EXPECT_EQ(Get8RowInfo(Join({W8(0x2417, {1}), cut}), shortRow), kRowNothing);
    EXPECT_EQ(shortRow.columnCount, 0);
}

TEST(Sprms, CharacterProperties)
{
    StyleSheet none;
    FontInfo bold;
    bold.fontStyle = kFontBold;
    FontInfo inverted = bold;
    // Operand 129 asks for the opposite of the style's setting and 128 for the setting itself.
    // With an empty sheet and no style, the bold already in the FontInfo counts as that setting.
    Get6FontInfo(Sprms{85, 129}, inverted, &none, kNoStyle);
    EXPECT_FALSE(inverted.fontStyle & kFontBold);
    FontInfo kept = bold;
    Get6FontInfo(Sprms{85, 128}, kept, &none, kNoStyle);
    EXPECT_TRUE(kept.fontStyle & kFontBold);

    FontInfo numbered;
    // The first number is 0x8000 and must not stick; the 3 is taken, and the 5 that follows must
    // not replace it.
    Get8FontInfo(Join({W8(0x4A4F, {0x00, 0x80}), W8(0x4A51, {3, 0}), W8(0x4A50, {5, 0})}), numbered, &none, kNoStyle);
    EXPECT_EQ(numbered.fontNumber, 3);

    FontInfo underline;
    Get8FontInfo(W8(0x2A3E, {6}), underline, &none, kNoStyle);
    EXPECT_EQ(underline.fontStyle, kFontUnderline | kFontBold);
    // The same FontInfo is used again: operand 5 takes the underline away but leaves the bold that
    // operand 6 added.
    Get8FontInfo(W8(0x2A3E, {5}), underline, &none, kNoStyle);
    EXPECT_EQ(underline.fontStyle, kFontBold);

    FontInfo grown;
    grown.fontSize = 20;
    // FE FF is 65534 here, not -2, so the sum with 20 passes the limit instead of giving 18.
    Get8FontInfo(W8(0xCA4A, {0xFE, 0xFF}), grown, &none, kNoStyle);  // read unsigned: clamped
    EXPECT_EQ(grown.fontSize, 32766);

    FontInfo word1;
    Get1FontInfo(Sprms{0x03, 0x18, 4, 0, 28}, word1);
    EXPECT_EQ(word1.fontStyle, kFontBold | kFontItalic);
    EXPECT_EQ(word1.fontNumber, 4);
    EXPECT_EQ(word1.fontSize, 28);
    FontInfo word2;
    Get2FontInfo(Sprms{0x08, 0x04, 0x0F, 0x00, 1, 1, 30, 0, 0, 40}, word2);
    EXPECT_EQ(word2.fontStyle, kFontDeleted | kFontStrike | kFontUnderline);
    EXPECT_EQ(word2.fontNumber, 0);  // 257 is no font number
    EXPECT_EQ(word2.fontSize, 30);
    EXPECT_EQ(word2.fontColor, 8);
    FontInfo tooLong;
    // Round brackets matter: this is 19 bytes of value 1, while braces would make the two bytes 19
    // and 1. A string of that length is ignored as a whole.
    Get2FontInfo(Sprms(19, 1), tooLong);
    EXPECT_EQ(tooLong.fontStyle, 0);
}

TEST(Sprms, FontCorrectionsAndWidths)
{
    FontInfo small;
    small.fontSize = 9;
    small.fontStyle = kFontSmallCapitals;
    CorrectFontValues(small);
    EXPECT_EQ(small.fontSize, 8);
    EXPECT_EQ(small.fontStyle, kFontCapitals);
    FontInfo raised;
    raised.fontSize = 24;
    raised.fontStyle = kFontSuperscript;
    raised.fontColor = 8;
    CorrectFontValues(raised);
    EXPECT_EQ(raised.fontSize, 16);
    EXPECT_EQ(raised.fontColor, 16);

    // In UTF-8 the width follows columns: é has two bytes but one column, 字 has three bytes and
    // two columns. In 8-bit output each byte counts, so the two bytes of é give 2 * 6400.
    EXPECT_EQ(ComputeStringWidth("é", true), 6400);
    EXPECT_EQ(ComputeStringWidth("字", true), 12800);
    EXPECT_EQ(ComputeStringWidth("é", false), 12800);
    EXPECT_EQ(ComputeStringWidth("", true), 0);
    EXPECT_EQ(CountColumns("a\xCC\x81"), 1u);  // a and a combining accent
    EXPECT_EQ(CharacterLength("\xE2\x82\xAC"), 3u);
    // A sequence cut short counts as one byte, so a loop that steps by this length stays within
    // the string and still advances.
    EXPECT_EQ(CharacterLength("\xE2\x82"), 1u);
}

TEST(StyleValues, CorrectionsAndListCharacters)
{
    // Styles 1 to 9 get at least 120 before and after, so 119 is raised and 121 stays, while style
    // 10 keeps 0. The upper limit of 2160 holds for style 0 too, and 0x8001, negative as a signed
    // number, becomes 0.
    const struct {
        uint16_t istd;
        uint16_t before;
        uint16_t after;
        uint16_t wantBefore;
        uint16_t wantAfter;
    } spacing[] = {{1, 0, 0, 120, 120}, {9, 119, 121, 120, 121}, {10, 0, 0, 0, 0},
                   {0, 3000, 0x8001, 2160, 0}, {2, 3000, 50, 2160, 120}};
    for (const auto& c : spacing) {
        StyleInfo s;
        s.istd = c.istd;
        s.spaceBefore = c.before;
        s.spaceAfter = c.after;
        // Both indents have the wrong sign: a left indent may not be negative nor a right indent
        // positive, so each becomes 0.
        s.leftIndent = -5;
        s.rightIndent = 90;
        CorrectStyleValues(s, true);
        EXPECT_EQ(s.spaceBefore, c.wantBefore) << c.istd;
        EXPECT_EQ(s.spaceAfter, c.wantAfter) << c.istd;
        EXPECT_EQ(s.leftIndent, 0);
        EXPECT_EQ(s.rightIndent, 0);
    }
    // The result depends on the output encoding as well as the character: 0xF0A7 is a small square
    // in UTF-8 and "." in 8-bit text. A control code such as 0x1F gives ".", and 0x263A passes
    // through as its own UTF-8 bytes.
    const struct {
        uint16_t listChar;
        uint8_t format;
        bool utf8;
        const char* text;
    } chars[] = {
        {0xF0B7, 23, true, "\xE2\x80\xA2"}, {0x1F, 0, true, "."},     {')', 0, true, ")"},
        {0xF0A7, 23, true, "\xE2\x96\xAA"}, {0xF0A7, 23, false, "."}, {0xE123, 25, true, "\xE2\x86\x90"},
        {0xF0FC, 255, false, "V"},          {0x263A, 23, true, "\xE2\x98\xBA"},
        {0xF0B7, 23, false, "."},  // the bullet of plain 8-bit text
    };
    for (const auto& c : chars) {
        StyleInfo s;
        s.listChar = c.listChar;
        s.numberFormat = c.format;
        CorrectStyleValues(s, c.utf8);
        EXPECT_EQ(s.listCharText, c.text) << std::hex << c.listChar;
    }
}

TEST(StyleValues, CodesLevelsAndLists)
{
    // 254, 246 and 1 become 255 minus the code: 1, 9 and 254. 0 and 30 stay as they are, and 222
    // gives 4095, not 33.
    EXPECT_EQ(Stc2Istd(254), 1);
    EXPECT_EQ(Stc2Istd(246), 9);
    EXPECT_EQ(Stc2Istd(1), 254);
    EXPECT_EQ(Stc2Istd(222), 4095);
    EXPECT_EQ(Stc2Istd(0), 0);
    EXPECT_EQ(Stc2Istd(30), 30);
    EXPECT_EQ(NumType(1), 1);
    EXPECT_EQ(NumType(9), 1);
    EXPECT_EQ(NumType(10), 2);
    EXPECT_EQ(NumType(11), 3);
    EXPECT_EQ(NumType(12), 4);
    EXPECT_EQ(NumType(0), 0);
    StyleInfo s;
    s.istd = 20;
    s.listIndex = 1;
    // For version 8 the list index is enough; version 6 looks at the number level instead. Style
    // 3, a heading, implies no list even with both set.
    EXPECT_TRUE(StyleImpliesList(s, 8));
    EXPECT_FALSE(StyleImpliesList(s, 6));
    s.numberLevel = 3;
    EXPECT_TRUE(StyleImpliesList(s, 6));
    s.istd = 3;
    EXPECT_FALSE(StyleImpliesList(s, 8));
}

TEST(StyleList, SameStartReplacesAndLookupsFindTheRun)
{
    StyleList list;
    StyleInfo a;
    a.startOffset = 100;
    a.istd = 5;
    list.Add(a, 0, true);
    StyleInfo replaced = a;
    replaced.istd = 6;
    // The start offset is the key: the second entry takes the place of the first and the sequence
    // number does not advance.
    list.Add(replaced, 99, true);
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries()[0].istd, 6);
    EXPECT_EQ(list.Entries()[0].sequence, 0u);
    StyleInfo none;
    none.startOffset = kNoStart;
    list.Add(none, 0, true);
    EXPECT_EQ(list.Entries().size(), 1u);
    for (uint16_t i = 1; i <= 5; i++) {
        StyleInfo s;
        s.startOffset = 100 + 10 * i;
        s.istd = static_cast<uint16_t>(10 + i);
        list.Add(s, 10 * i, true);
    }
    EXPECT_TRUE(list.InSequence());
    EXPECT_EQ(list.IstdAt(0), 6);
    // Runs start at text positions 10 to 50 with styles 11 to 15. Position 25 lies in the run from
    // 20, style 12; 500 is past the last start and gets the last run's style.
    EXPECT_EQ(list.IstdAt(25), 12);
    EXPECT_EQ(list.IstdAt(500), 15);
    EXPECT_EQ(list.IstdAt(kNoStart), 0);
}

TEST(StyleSheetLookup, MissingStylesGiveDefaults)
{
    StyleSheet sheet;
    StyleInfo s;
    sheet.FillStyle(7, s);
    EXPECT_EQ(s.istd, 7);
    EXPECT_EQ(s.startAt, 1);
    EXPECT_EQ(s.listLevel, 9);
    FontInfo f;
    // The odd size shows that FillFont overwrites what the caller left in the structure.
    f.fontSize = 99;
    sheet.FillFont(7, f);
    EXPECT_EQ(f.fontSize, 20);
    // A base cycle: neither entry resolves; both end with the defaults.
    std::vector<uint8_t> raw = {18, 0, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
    // Each entry is a length of 14 and 14 bytes. The low four bits of its second word hold 1 and
    // the upper twelve the base style, so base 1 is written 11 00.
    const auto entry = [&raw](uint16_t istd, uint16_t base) {
        const std::vector<uint8_t> e = {14, 0, static_cast<uint8_t>(istd), 0, static_cast<uint8_t>(1 | base << 4),
                                        static_cast<uint8_t>(base >> 4), 0, 0, 0, 0, 1, 'S', 0, 0, 0, 0};
        raw.insert(raw.end(), e.begin(), e.end());
    };
    entry(0, 1);
    entry(1, 0);
    sheet.Read6(raw);
    ASSERT_EQ(sheet.Entries().size(), 2u);
    for (const auto& e : sheet.Entries()) {
        EXPECT_TRUE(e.filled);
        EXPECT_EQ(e.style.istd, kNoStyle);
        EXPECT_EQ(e.font.fontNumber, 3);
    }
}

TEST(Sections, LookupRules)
{
    DocumentProperties p;
    const SectionInfo* first = p.GetSection(nullptr, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->newPage);
    EXPECT_EQ(p.Sections().size(), 1u);
    SectionInfo second;
    second.newPage = false;
    second.hdrFtrSpec = 3;
    // The pointer from the first lookup is used again after this call, so adding a section must
    // not move those already stored.
    p.AddSection(second, 500);
    EXPECT_EQ(p.GetSection(first, 500)->hdrFtrSpec, 3);
    // The position just before a section's start finds it as well; at 300 nothing starts, and the
    // section passed in comes back.
    EXPECT_EQ(p.GetSection(first, 499)->hdrFtrSpec, 3);
    EXPECT_EQ(p.GetSection(first, 300), first);
    EXPECT_EQ(p.SectionHdrFtrSpec(1), 3);
    EXPECT_EQ(p.SectionHdrFtrSpec(9), 0);

    RowInfo bad;
    // A row with default values is dropped, so the list holds one row after both calls.
    p.AddRow(bad);
    RowInfo row;
    row.fileOffsetStart = 10;
    row.fileOffsetEnd = 20;
    row.columnCount = 1;
    row.columnWidth[0] = -4;
    p.AddRow(row);
    ASSERT_EQ(p.Rows().size(), 1u);
    EXPECT_EQ(p.Rows()[0].columnWidth[0], 0);
    EXPECT_NE(p.NextRow(), nullptr);
    EXPECT_EQ(p.NextRow(), nullptr);
}

TEST(PropertyModifiers, SingleSprmsAndGroups)
{
    // An even modifier value is a single sprm, with its code in bits 1 to 7 and the operand in the
    // high byte: 25 << 1 | 1 << 8 is 306 and gives {25, 1}. An odd value is a group index shifted
    // left by one: 3 picks group 1, and 5 asks for group 2, which is not there, and gives nothing.
    const std::vector<std::vector<uint8_t>> groups = {{24, 1}, {25, 1, 190, 7, 0, 1, 0, 0, 50, 0}};
    EXPECT_TRUE(PropertyModifierSprms(0, groups).empty());
    EXPECT_EQ(PropertyModifierSprms(static_cast<uint16_t>(25 << 1 | 1 << 8), groups), (std::vector<uint8_t>{25, 1}));
    EXPECT_EQ(PropertyModifierSprms(3, groups), groups[1]);
    EXPECT_TRUE(PropertyModifierSprms(5, groups).empty());
    EXPECT_EQ(PropertyModifierRowVerdict(3, 6, groups), kRowEnd);
    EXPECT_EQ(PropertyModifierRowVerdict(1, 2, groups), kRowInCell);
    // The group that ends a row for version 6 has no verdict for version 5.
    EXPECT_EQ(PropertyModifierRowVerdict(3, 5, groups), kRowNothing);
}
