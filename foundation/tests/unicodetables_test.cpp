/*
 * Checks the category and mapping tables against fixed totals over the 65536 UTF-16 units, against
 * their packed streams, against a listing from the generator and against hand-picked rows. Further
 * tests load small hand-built, cut and damaged streams, and drive the buffer form of MapText,
 * whose source and target positions let a caller resume. The shared tables are only read; tests
 * that load a stream do so into a table of their own, so they do not affect one another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/text/unicodecategorytable.h"
#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/unicodestreams.h"
#include "foundation/tests/support/utf16text.h"

namespace {

const CUnicodeMappingTable& Folding() { return *CUnicodeMappingTable::GetDefaultTable(); }

// Maps a string of one unit. A unit without a mapping comes back as itself, and a removed one as
// an empty string; the tests below tell the two cases apart by this.
ustring MapUnit(const CUnicodeMappingTable& table, unsigned short c)
{
    ustring out;
    table.MapText(ustring(1, c), out);
    return out;
}

// Totals of one category table; a page is the 256 units that share a high byte.
struct CategoryFigures {
    int units = 0;
    int pages = 0;
};

CategoryFigures Count(const CUnicodeCategoryTable& table)
{
    CategoryFigures f;
    std::set<int> pages;
    // The counter is wider than a unit on purpose: an unsigned short would wrap from 0xFFFF to 0
    // and the loop would never end.
    for (unsigned int c = 0; c <= 0xFFFF; ++c) {
        if (table.IsInCategory(static_cast<unsigned short>(c))) {
            ++f.units;
            pages.insert(static_cast<int>(c >> 8));
        }
    }
    f.pages = static_cast<int>(pages.size());
    return f;
}

// Adding the marks brings 506 more units (46627 - 46121) but no new page. The stream length
// follows from the page count: 197 records of 33 bytes, a page number and 32 bytes of bits, make
// 6501.
TEST(UnicodeTables, CategoryFiguresOfUnicode32)
{
    const CategoryFigures ln = Count(*CUnicodeCategoryTable::GetLetterNumberTable());
    EXPECT_EQ(ln.units, 46121);
    EXPECT_EQ(ln.pages, 197);
    const CategoryFigures lnm = Count(*CUnicodeCategoryTable::GetLetterNumberNSMTable());
    EXPECT_EQ(lnm.units, 46627);
    EXPECT_EQ(lnm.pages, 197);
    EXPECT_EQ(kLetterNumberStream.length, 6501);
    EXPECT_EQ(kLetterNumberNSMStream.length, 6501);
}

// The shared tables, made of their compiled-in pages, hold every unit as
// their streams loaded do; a table loaded over them owns its own pages.
TEST(UnicodeTables, SharedCategoryPagesHoldAsTheirStreams)
{
    const struct {
        const char* name;
        const CUnicodeCategoryTable* shared;
        const PackedUnicodeStream& stream;
    } tables[] = {
        {"letters and numbers", CUnicodeCategoryTable::GetLetterNumberTable(), kLetterNumberStream},
        {"with marks", CUnicodeCategoryTable::GetLetterNumberNSMTable(), kLetterNumberNSMStream},
    };
    for (const auto& t : tables) {
        const std::vector<signed char> bytes = UnpackUnicodeStream(t.stream);
        CUnicodeCategoryTable loaded;
        ASSERT_TRUE(loaded.LoadCategoryTable(bytes.data(), static_cast<int>(bytes.size()))) << t.name;
        int mismatches = 0;
        for (unsigned int c = 0; c <= 0xFFFF; ++c) {
            const unsigned short unit = static_cast<unsigned short>(c);
            // The count goes up only where the tables differ, and only the first ten units are
            // printed. The full count is still checked after the loop.
            if (t.shared->IsInCategory(unit) != loaded.IsInCategory(unit) && ++mismatches <= 10)
                ADD_FAILURE() << t.name << ": unit " << std::hex << c;
        }
        EXPECT_EQ(mismatches, 0) << t.name;
    }
    // A page given twice holds its last bits, and is freed once.
    const std::vector<signed char> twice = [] {
        // One record is the page number followed by a bit for each of its 256 units. The first
        // copy, for page 0x30, has no bits set; the second sets bit 1 of its first byte. So 0x3001
        // is found only if the second record took effect.
        std::vector<signed char> record(1 + CUnicodeCategoryTable::kPageBytes, 0);
        record[0] = 0x30;
        std::vector<signed char> stream = record;
        record[1] = 0x02; // unit 0x3001
        stream.insert(stream.end(), record.begin(), record.end());
        return stream;
    }();
    CUnicodeCategoryTable table;
    ASSERT_TRUE(table.LoadCategoryTable(twice.data(), static_cast<int>(twice.size())));
    EXPECT_TRUE(table.IsInCategory(0x3001));
    EXPECT_FALSE(table.IsInCategory(0x3000));
    EXPECT_FALSE(table.IsInCategory('a'));
}

TEST(UnicodeTables, MappingFiguresOfUnicode32)
{
    int entries = 0;
    int removals = 0;
    size_t longest = 0;
    unsigned int longestUnit = 0;
    std::set<int> pages;
    for (unsigned int c = 0; c <= 0xFFFF; ++c) {
        const ustring out = MapUnit(Folding(), static_cast<unsigned short>(c));
        // A unit that maps to itself cannot be told from an unmapped one here, and neither is
        // counted as an entry.
        if (out == ustring(1, static_cast<unsigned short>(c)))
            continue;
        ++entries;
        pages.insert(static_cast<int>(c >> 8));
        if (out.empty())
            ++removals;
        // The strict comparison keeps the lowest unit among equally long results.
        if (out.size() > longest) {
            longest = out.size();
            longestUnit = c;
        }
    }
    // Removals are entries too, so 4322 - 487 = 3835 units map to some text.
    EXPECT_EQ(entries, 4322);
    EXPECT_EQ(removals, 487);
    EXPECT_EQ(pages.size(), 39u);
    EXPECT_EQ(longest, 18u);
    EXPECT_EQ(longestUnit, 0xFDFAu);
    EXPECT_EQ(kDefaultMappingStream.length, 36189);
}

// The generator's plain listing of every unit against what the library loads
// from the packed streams.
TEST(UnicodeTables, LoadedTablesMatchTheGeneratorListing)
{
    std::ifstream listing(WIMBREL_BINARY_DIR "/generated/foundation/text/unicodetables_listing.txt");
    ASSERT_TRUE(listing) << "generator listing missing";
    const CUnicodeCategoryTable* ln = CUnicodeCategoryTable::GetLetterNumberTable();
    const CUnicodeCategoryTable* lnm = CUnicodeCategoryTable::GetLetterNumberNSMTable();
    std::string line;
    unsigned int expectedUnit = 0;
    int mismatches = 0;
    while (std::getline(listing, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        unsigned int unit = 0;
        int bits = 0;
        // A line holds the unit in hex, the category bits in decimal, then the mapping as hex
        // units. Bit 1 stands for the letter and number table, bit 2 for the one with marks.
        fields >> std::hex >> unit >> std::dec >> bits;
        // The units must come in order without a gap or a repeat. Together with the check for
        // 0x10000 after the loop, this proves that the listing covers the whole range.
        ASSERT_EQ(unit, expectedUnit++);
        const unsigned short c = static_cast<unsigned short>(unit);
        ustring expected;
        std::string token;
        bool unmapped = false;
        // A "-" means the unit maps to itself. A line with no token at all leaves expected empty,
        // which stands for a removed unit.
        while (fields >> token) {
            if (token == "-")
                unmapped = true;
            else
                expected.push_back(static_cast<unsigned short>(std::stoul(token, nullptr, 16)));
        }
        if (unmapped)
            expected = ustring(1, c);
        const bool ok = ln->IsInCategory(c) == ((bits & 1) != 0) && lnm->IsInCategory(c) == ((bits & 2) != 0) &&
                        MapUnit(Folding(), c) == expected;
        if (!ok && ++mismatches <= 10)
            ADD_FAILURE() << "unit " << std::hex << unit << " differs from the listing";
    }
    EXPECT_EQ(expectedUnit, 0x10000u);
    EXPECT_EQ(mismatches, 0);
}

// The view points into a string literal, so a row can be copied and kept as a test parameter.
struct MappingRow {
    unsigned short unit;
    std::u16string_view folded;
};

// gtest finds this by argument lookup, so it must stay in the namespace of MappingRow. The number
// is not padded: 0x00C9 prints as U+C9.
void PrintTo(const MappingRow& row, std::ostream* os)
{
    *os << "U+" << std::hex << std::uppercase << row.unit << std::dec;
}

class FoldingRows : public testing::TestWithParam<MappingRow> {};

TEST_P(FoldingRows, MapsAsUnicode32Says)
{
    EXPECT_EQ(MapUnit(Folding(), GetParam().unit), U(GetParam().folded)) << std::hex << GetParam().unit;
}

// Some rows show how far the mapping goes. U+00C6 has a direct row and gives "ae", while U+01E2
// loses its mark and gives U+00E6, which is not expanded again although U+00E6 alone gives "ae".
// U+30AC likewise keeps only its base U+30AB, but the Hangul syllable U+AC00 is not taken apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, FoldingRows,
    testing::Values(MappingRow{0x00C9, u"e"}, MappingRow{0xFB01, u"fi"}, MappingRow{0x216B, u"xii"},
                    MappingRow{0x2460, u"1"}, MappingRow{0x00BD, u"1\u20442"}, MappingRow{0x00B4, u" "},
                    MappingRow{0x3000, u" "}, MappingRow{0x212B, u"a"}, MappingRow{0x2126, u"\u03C9"},
                    MappingRow{0xFF21, u"a"}, MappingRow{0x30AC, u"\u30AB"}, MappingRow{0x00AA, u"a"},
                    MappingRow{0x00B2, u"2"}, MappingRow{0x0041, u"a"}, MappingRow{0x0061, u"a"},
                    MappingRow{0x1100, u"\u1100"}, MappingRow{0xAC00, u"\uAC00"}, MappingRow{0xD7A3, u"\uD7A3"},
                    // Direct rows, and the single pass after them.
                    MappingRow{0x00DF, u"ss"}, MappingRow{0x00C6, u"ae"}, MappingRow{0x00E6, u"ae"},
                    MappingRow{0x0152, u"oe"}, MappingRow{0x0153, u"oe"}, MappingRow{0x0131, u"i"},
                    MappingRow{0x03C2, u"\u03C3"}, MappingRow{0x03F2, u"\u03C3"}, MappingRow{0x0345, u"\u03B9"},
                    MappingRow{0x01E2, u"\u00E6"}, MappingRow{0x01E3, u"\u00E6"}, MappingRow{0x01FC, u"\u00E6"},
                    MappingRow{0x01FD, u"\u00E6"},
                    // Marks: removed, unless they decompose.
                    MappingRow{0x0301, u""}, MappingRow{0x0340, u"\u0340"}, MappingRow{0x0344, u"\u0344"},
                    MappingRow{0x0C48, u"\u0C48"}, MappingRow{0x0F73, u"\u0F73"}, MappingRow{0xFF9E, u"\uFF9E"},
                    // Case mappings that appeared only after Unicode 3.2 do not apply.
                    MappingRow{0x13A0, u"\u13A0"}, MappingRow{0x10A0, u"\u10A0"}, MappingRow{0x04C0, u"\u04C0"},
                    MappingRow{0x0220, u"\u019E"},
                    // Surrogates and unassigned units map to themselves.
                    MappingRow{0xD800, u"\xD800"}, MappingRow{0xDFFF, u"\xDFFF"},
                    MappingRow{0x0378, u"\u0378"}, MappingRow{0xFFFF, u"\xFFFF"}));

TEST(UnicodeTables, SurrogatesAreInNoCategory)
{
    // ASSERT stops at the first wrong unit, so a broken table does not print a failure for each of
    // the 2048 surrogates.
    for (unsigned int c = 0xD800; c <= 0xDFFF; ++c) {
        ASSERT_FALSE(CUnicodeCategoryTable::GetLetterNumberNSMTable()->IsInCategory(static_cast<unsigned short>(c)));
        ASSERT_FALSE(CUnicodeCategoryTable::GetLetterNumberTable()->IsInCategory(static_cast<unsigned short>(c)));
    }
}

TEST(UnicodeTables, MarksAreWordUnitsButNotLettersSpacingMarksNeither)
{
    const CUnicodeCategoryTable* ln = CUnicodeCategoryTable::GetLetterNumberTable();
    const CUnicodeCategoryTable* lnm = CUnicodeCategoryTable::GetLetterNumberNSMTable();
    // This mark is what separates the two tables: it is absent here and present in the table with
    // marks.
    EXPECT_FALSE(ln->IsInCategory(0x0301));
    EXPECT_TRUE(lnm->IsInCategory(0x0301)); // Mn
    EXPECT_TRUE(lnm->IsInCategory(0x20DD)); // Me
    EXPECT_FALSE(lnm->IsInCategory(0x093E)); // Mc
    EXPECT_TRUE(ln->IsInCategory(0x2167)); // Nl
    EXPECT_TRUE(ln->IsInCategory(0x00B2)); // No
    EXPECT_FALSE(ln->IsInCategory(0x00B7));
    EXPECT_FALSE(ln->IsInCategory(0x2019));
    EXPECT_FALSE(ln->IsInCategory('-'));
}

TEST(CategoryTable, FindFirstOfAndNotOfCategory)
{
    const CUnicodeCategoryTable* lnm = CUnicodeCategoryTable::GetLetterNumberNSMTable();
    const ustring text = U(u"  ,ab c");
    unsigned int index = 99;
    ASSERT_TRUE(lnm->FindFirstOfCategory(text.data(), static_cast<int>(text.size()), index));
    EXPECT_EQ(index, 3u);
    // The index counts from the pointer passed in, not from the start of the text: in "ab c" the
    // space is at 2, although it is unit 5 of the whole text.
    ASSERT_TRUE(lnm->FindFirstNotOfCategory(text.data() + 3, 4, index));
    EXPECT_EQ(index, 2u);
    index = 99;
    // The first three units hold no letter, "ab" holds nothing else, and an empty range has
    // nothing to find. A failed search leaves index alone, so it is still 99.
    EXPECT_FALSE(lnm->FindFirstOfCategory(text.data(), 3, index));
    EXPECT_FALSE(lnm->FindFirstNotOfCategory(text.data() + 3, 2, index));
    EXPECT_FALSE(lnm->FindFirstOfCategory(text.data(), 0, index));
    EXPECT_EQ(index, 99u);
}

TEST(CategoryTable, LoadsPackedRecordsAndRefusesACutStream)
{
    std::vector<signed char> stream(33, 0);
    stream[0] = 0x12;
    // The low byte 0x34 picks byte 6 of the bits (0x34 >> 3) and bit 4 in it (0x34 & 7). The 1
    // skips the page number, so stream[7] becomes 0x10 and only 0x1234 is set.
    stream[1 + (0x34 >> 3)] = static_cast<signed char>(1 << (0x34 & 7));
    CUnicodeCategoryTable table;
    ASSERT_TRUE(table.LoadCategoryTable(stream.data(), static_cast<int>(stream.size())));
    EXPECT_TRUE(table.IsInCategory(0x1234));
    EXPECT_FALSE(table.IsInCategory(0x1235));
    EXPECT_FALSE(table.IsInCategory(0x0034));

    // One byte short of a whole record. The refused load also drops what the table held before, so
    // 0x1234 is gone afterwards.
    EXPECT_FALSE(table.LoadCategoryTable(stream.data(), 32));
    EXPECT_FALSE(table.IsInCategory(0x1234));
    EXPECT_FALSE(table.LoadCategoryTable(stream.data(), -1));
    // A stream of no bytes is valid, even with a null pointer.
    EXPECT_TRUE(table.LoadCategoryTable(nullptr, 0));
}

TEST(MappingTable, StraßeGrowsAndKeepsSourcePositions)
{
    const ustring source = U(u"Stra\u00DFe");
    ustring target;
    Folding().MapText(source, target);
    EXPECT_EQ(target, U(u"strasse"));

    unsigned short out[7];
    // One entry more than there are target units, because the last one holds the source position
    // where the text ends.
    int positions[8];
    int sourcePos = 0;
    int targetPos = 0;
    ASSERT_TRUE(Folding().MapText(source.data(), 6, sourcePos, out, 7, targetPos, positions));
    EXPECT_EQ(sourcePos, 6);
    EXPECT_EQ(targetPos, 7);
    EXPECT_EQ(ustring(out, 7), U(u"strasse"));
    // Each target unit names the source unit it came from. The sharp s at 4 gives both target
    // units 4 and 5, hence the double 4; the closing 6 is the source length.
    EXPECT_EQ(std::vector<int>(positions, positions + 8), (std::vector<int>{0, 1, 2, 3, 4, 4, 5, 6}));
}

TEST(MappingTable, RemovedMarkLeavesNoUnitButKeepsThePositions)
{
    const ustring source = U(u"e\u0301");
    unsigned short out[2] = {0, 0};
    int positions[3] = {-1, -1, -1};
    int sourcePos = 0;
    int targetPos = 0;
    ASSERT_TRUE(Folding().MapText(source.data(), 2, sourcePos, out, 2, targetPos, positions));
    EXPECT_EQ(targetPos, 1);
    EXPECT_EQ(out[0], u'e');
    EXPECT_EQ(positions[0], 0);
    // The end entry lies past the removed mark, so the range of target unit 0 is source 0 to 2 and
    // covers the letter with its mark.
    EXPECT_EQ(positions[1], 2);
}

TEST(MappingTable, NoRoomMeansNoProgress)
{
    const ustring source = U(u"abc");
    int sourcePos = 0;
    int targetPos = 0;
    // With no room the call returns false and moves neither position, and it accepts null for both
    // buffers.
    EXPECT_FALSE(Folding().MapText(source.data(), 3, sourcePos, nullptr, 0, targetPos, nullptr));
    EXPECT_EQ(sourcePos, 0);
    EXPECT_EQ(targetPos, 0);

    // A replacement is written whole or not at all.
    const ustring ligature = U(u"a\uFB03");
    unsigned short out[4];
    // The ligature becomes "ffi", so the text needs four units. With room for three, the "a" is
    // written but only two units are left for the "ffi", and the call stops at 1 and 1.
    ASSERT_FALSE(Folding().MapText(ligature.data(), 2, sourcePos, out, 3, targetPos, nullptr));
    EXPECT_EQ(sourcePos, 1);
    EXPECT_EQ(targetPos, 1);
    // Goes on from the positions the failed call left. The room is that of the whole buffer
    // counted from its start, not what remains of it.
    ASSERT_TRUE(Folding().MapText(ligature.data(), 2, sourcePos, out, 4, targetPos, nullptr));
    EXPECT_EQ(ustring(out, 4), U(u"affi"));
}

TEST(MappingTable, RefusesPositionsOutsideItsBuffers)
{
    const ustring source = U(u"abc");
    unsigned short out[4];
    int positions[5];
    // A negative source position, a negative target position, and a target position of 5 in a
    // buffer of 4. The call must refuse them without changing either position.
    struct {
        int sourcePos, targetPos;
    } cases[] = {{-1, 0}, {0, -1}, {0, 5}};
    for (auto c : cases) {
        int sourcePos = c.sourcePos;
        int targetPos = c.targetPos;
        EXPECT_FALSE(Folding().MapText(source.data(), 3, sourcePos, out, 4, targetPos, positions));
        EXPECT_EQ(sourcePos, c.sourcePos);
        EXPECT_EQ(targetPos, c.targetPos);
    }
}

// Mapping in steps of little room gives what one call with room gives.
TEST(MappingTable, ResumedMappingEqualsOneCall)
{
    // The u literal picks the overload of U that copies units as they are, so the lone surrogate
    // near the end reaches the mapping unconverted.
    const ustring source = U(u"\uFDFA Stra\u00DFe \u00C9T\u00C9 \uFB01n e\u0301 \u3000\u216B \u6F22\uAC00 \xD800x");
    ustring whole;
    Folding().MapText(source, whole);
    std::vector<int> wholePositions(whole.size() + 1);
    {
        ustring out(whole.size(), 0);
        int sourcePos = 0;
        int targetPos = 0;
        ASSERT_TRUE(Folding().MapText(source.data(), static_cast<int>(source.size()), sourcePos, out.data(),
                                      static_cast<int>(out.size()), targetPos, wholePositions.data()));
        EXPECT_EQ(out, whole);
    }
    // The longest replacement has 18 units, so the steps run from far below it to just above it.
    // At step 1 the leading U+FDFA holds the mapping at the start until the room reaches 18.
    for (int step = 1; step <= 20; ++step) {
        std::vector<unsigned short> out(whole.size());
        std::vector<int> positions(whole.size() + 1);
        int sourcePos = 0;
        int targetPos = 0;
        int room = 0;
        while (!Folding().MapText(source.data(), static_cast<int>(source.size()), sourcePos, out.data(), room,
                                  targetPos, positions.data())) {
            // Both positions and both buffers carry over to the next call; only the room grows,
            // and it is capped at the real size of the buffer.
            room = std::min(room + step, static_cast<int>(out.size()));
        }
        EXPECT_EQ(ustring(out.begin(), out.end()), whole) << "step " << step;
        EXPECT_EQ(positions, wholePositions) << "step " << step;
    }
}

TEST(MappingTable, StringFormHandlesEmptyAndLongTexts)
{
    ustring target = U(u"junk");
    // The target starts with other text to show that the string form replaces it and does not
    // append.
    Folding().MapText(ustring(), target);
    EXPECT_TRUE(target.empty());

    ustring source;
    for (int i = 0; i < 5000; ++i)
        source += U(u"\uFDFA\u00DF");
    Folding().MapText(source, target);
    // U+FDFA gives 18 units and the sharp s 2, so each pair gives 20. The result is ten times as
    // long as the source.
    EXPECT_EQ(target.size(), 5000u * 20);
}

std::vector<signed char> DefaultMappingBytes() { return UnpackUnicodeStream(kDefaultMappingStream); }

// Samples every seventh unit to stay quick, which still touches each page many times. It can miss
// a single mapping: 0x1241 is not a multiple of 7, so a test that cares about it has to check it
// itself.
bool AllUnmapped(const CUnicodeMappingTable& table)
{
    for (unsigned int c = 0; c <= 0xFFFF; c += 7)
        if (MapUnit(table, static_cast<unsigned short>(c)) != ustring(1, static_cast<unsigned short>(c)))
            return false;
    return true;
}

// The default table's compiled-in pages map every unit as the default
// stream loaded does.
TEST(MappingTable, DefaultPagesMapAsTheDefaultStream)
{
    const std::vector<signed char> bytes = DefaultMappingBytes();
    CUnicodeMappingTable loaded;
    ASSERT_TRUE(loaded.LoadMappingTable(bytes.data(), static_cast<int>(bytes.size())));
    int mismatches = 0;
    for (unsigned int c = 0; c <= 0xFFFF; ++c) {
        const unsigned short unit = static_cast<unsigned short>(c);
        if (MapUnit(Folding(), unit) != MapUnit(loaded, unit) && ++mismatches <= 10)
            ADD_FAILURE() << "unit " << std::hex << c;
    }
    EXPECT_EQ(mismatches, 0);
    // A table of the default pages loads another stream over them.
    CUnicodeMappingTable replaced;
    // A page record with 16-bit numbers, high byte first: page 0, a pool of 2 units holding one
    // entry (length 1, "z"), first and last mapped unit 0x41, and the offset 0 of its entry.
    // U+00C9 is outside that range and so keeps itself, where the default table gives "e".
    const std::vector<signed char> stream = {0x00, 0, 2, 0, 1, 0, 'z', 0x41, 0x41, 0, 0};
    ASSERT_TRUE(replaced.LoadMappingTable(stream.data(), static_cast<int>(stream.size())));
    EXPECT_EQ(MapUnit(replaced, 'A'), U(u"z"));
    EXPECT_EQ(MapUnit(replaced, 'B'), U(u"B"));
    EXPECT_EQ(MapUnit(replaced, 0x00C9), U(u"\u00C9"));
}

// The pool has 5 units: the entry at 0 is a length of 2 with "xy", and the entry at 3 is a length
// of 1 with 0xFFFF, which marks a removal. The offsets for 0x41 to 0x43 are then 0, -1 for
// unmapped, and 3.
TEST(MappingTable, LoadsAHandMadeStream)
{
    // Page 0x12: 0x1241 -> "xy", 0x1243 removed, 0x1242 unmapped.
    const std::vector<signed char> stream = {0x12, 0, 5, 0, 2, 0, 'x', 0, 'y', 0, 1, -1, -1, 0x41, 0x43,
                                             0, 0, -1, -1, 0, 3};
    CUnicodeMappingTable table;
    ASSERT_TRUE(table.LoadMappingTable(stream.data(), static_cast<int>(stream.size())));
    EXPECT_EQ(MapUnit(table, 0x1241), U(u"xy"));
    EXPECT_EQ(MapUnit(table, 0x1242), U(u"\u1242"));
    EXPECT_EQ(MapUnit(table, 0x1243), U(u""));
    EXPECT_EQ(MapUnit(table, 'A'), U(u"A"));
}

TEST(MappingTable, RefusesDamagedStreamsAndStaysEmpty)
{
    const std::vector<signed char> good = {0x12, 0, 5, 0, 2, 0, 'x', 0, 'y', 0, 1, -1, -1, 0x41, 0x43,
                                           0, 0, -1, -1, 0, 3};
    // One byte to overwrite in a fresh copy of the good stream, so each refusal has a single
    // cause. For example, byte 16 set to 5 points an offset just past the pool's last index, 4,
    // and byte 14 set to 0x40 puts the last unit below the first, 0x41.
    struct Damage {
        int at;
        signed char value;
    } damages[] = {
        {2, 20},             // pool longer than the stream
        {16, 5},             // offset past the pool
        {20, 4},             // entry running past the pool
        {4, 9},              // entry length past the pool
        {14, 0x40},          // last before first
        {15, static_cast<signed char>(0x80)}, // negative offset other than -1
    };
    CUnicodeMappingTable table;
    for (const Damage& d : damages) {
        std::vector<signed char> bad = good;
        bad[d.at] = d.value;
        EXPECT_FALSE(table.LoadMappingTable(bad.data(), static_cast<int>(bad.size()))) << "byte " << d.at;
        EXPECT_TRUE(AllUnmapped(table));
        EXPECT_EQ(MapUnit(table, 0x1241), U(u"\u1241"));
    }
    // The stream is a single record of 21 bytes, so any cut from 1 to 20 leaves it incomplete.
    // Zero is left out, as that would be an empty stream and not a cut one.
    for (int cut = 1; cut < static_cast<int>(good.size()); ++cut)
        EXPECT_FALSE(table.LoadMappingTable(good.data(), cut)) << "cut at " << cut;
}

// Random damage to the real stream never makes the loader or a later mapping
// touch memory outside their buffers (run under the address sanitizer).
TEST(MappingTable, SurvivesRandomDamageToTheDefaultStream)
{
    const std::vector<signed char> good = DefaultMappingBytes();
    // The fixed seed makes each run repeat the same damage, so a failure can be reproduced.
    std::mt19937 rng(1234);
    CUnicodeMappingTable table;
    ustring all(0x10000, 0);
    for (unsigned int c = 0; c <= 0xFFFF; ++c)
        all[c] = static_cast<unsigned short>(c);
    for (int round = 0; round < 60; ++round) {
        // Every third round also cuts the stream at a random length. That can be zero, so the loop
        // below checks for an empty vector before it takes a remainder by its size.
        std::vector<signed char> bad(good.begin(), good.begin() + (round % 3 == 0 ? rng() % good.size() : good.size()));
        for (int i = 0; i < 3 && !bad.empty(); ++i)
            bad[rng() % bad.size()] = static_cast<signed char>(rng());
        std::vector<signed char> exact(bad); // exact size, so an over-read is caught
        // Damage may still leave a well-formed stream, so both outcomes are allowed. An accepted
        // table has to map every unit without leaving its buffers; a refused one has to be empty,
        // even if an earlier round had filled it.
        if (table.LoadMappingTable(exact.data(), static_cast<int>(exact.size()))) {
            ustring out;
            table.MapText(all, out);
        } else {
            EXPECT_TRUE(AllUnmapped(table));
        }
    }
}

} // namespace
