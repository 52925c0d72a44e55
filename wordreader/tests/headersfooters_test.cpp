// The header and footer list: records from the positions of each family,
// the copies of empty slots, the slot chosen for a page, and the texts of a
// document's header and footer part with their heights.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "wordreader/blocklists.h"
#include "wordreader/documentfile.h"
#include "wordreader/headersfooters.h"
#include "wordreader/layout.h"
#include "wordreader/readeroptions.h"
#include "wordreader/textdecoder.h"
#include "wordreader/worddocument.h"
#include "wordreader/tests/support/wordfixtures.h"

using namespace wordtest;

namespace {

// Decodes a range as the text "start-end", so copies show where they came from.
std::shared_ptr<const HeaderFooterText> RangeText(uint64_t start, uint64_t end)
{
    HeaderFooterPiece piece;
    piece.bytes = std::to_string(start) + "-" + std::to_string(end);
    return std::make_shared<const HeaderFooterText>(HeaderFooterText{piece});
}

std::string TextOf(const HeaderFooterSlot& slot)
{
    std::string out;
    if (!slot.text)
        return "none";
    for (const HeaderFooterPiece& piece : *slot.text)
        out += piece.kind == HeaderFooterPiece::text ? piece.bytes
               : piece.kind == HeaderFooterPiece::lineBreak ? "<br>" : "<p>";
    return out;
}

std::vector<uint32_t> Counting(uint32_t count)
{
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < count; i++)
        p.push_back(10 * i);
    return p;
}

}  // namespace

TEST(HeaderFooterList, Word97RecordsTakeTwelvePositionsEach)
{
    HeaderFooterList list;
    list.Create8(Counting(1));
    EXPECT_TRUE(list.Records().empty());

    // Three sections: 36 positions, the second record from positions 12 to 17.
    list.Create8(Counting(36));
    ASSERT_EQ(list.Records().size(), 3u);
    for (size_t k = 0; k < HeaderFooterList::kSlots; k++) {
        EXPECT_EQ(list.Records()[1][k].start, 10 * (12 + k));
        EXPECT_EQ(list.Records()[1][k].end, 10 * (13 + k));
    }
    // 26 positions: two left over make a third record, its slot 1 ends where
    // it starts (the last position), the rest stay empty.
    list.Create8(Counting(26));
    ASSERT_EQ(list.Records().size(), 3u);
    EXPECT_EQ(list.Records()[2][0].start, 240u);
    EXPECT_EQ(list.Records()[2][0].end, 250u);
    EXPECT_EQ(list.Records()[2][1].start, 250u);
    EXPECT_EQ(list.Records()[2][1].end, 250u);
    EXPECT_EQ(list.Records()[2][2].start, list.Records()[2][2].end);
    list.Create8(Counting(25));  // one left over: no record for it
    EXPECT_EQ(list.Records().size(), 2u);
}

TEST(HeaderFooterList, Word6SectionsTakeTheSlotsTheirBitsName)
{
    HeaderFooterList list;
    // Two separator texts (bits 5 and 7) come first. Section 1 has even and
    // odd headers (bits 7, 6) and a first-page footer (bit 2); section 2 has
    // none of its own.
    list.Create6(Counting(8), 0xA0, {0xC4, 0x00});
    list.Prepare(&RangeText);
    ASSERT_EQ(list.Records().size(), 2u);
    const auto& first = list.Records()[0];
    EXPECT_EQ(TextOf(first[kEvenHeader]), "20-30");
    EXPECT_EQ(TextOf(first[kOddHeader]), "30-40");
    EXPECT_EQ(TextOf(first[kFirstFooter]), "40-50");
    // The first-page footer fills the empty odd- and even-page footers.
    EXPECT_EQ(TextOf(first[kOddFooter]), "40-50");
    EXPECT_EQ(first[kOddFooter].text, first[kFirstFooter].text);
    EXPECT_EQ(TextOf(first[kFirstHeader]), "none");
    // The second section prints the first one's headers and footers.
    const auto& second = list.Records()[1];
    for (size_t k = 0; k < HeaderFooterList::kSlots; k++) {
        EXPECT_EQ(second[k].text, first[k].text) << k;
        EXPECT_EQ(second[k].notEmpty, first[k].notEmpty) << k;
    }

    // Positions run out: the last set bit ends where it starts.
    list.Create6(Counting(3), 0x00, {0xE0});
    EXPECT_EQ(list.Records()[0][kEvenFooter].start, 20u);
    EXPECT_EQ(list.Records()[0][kEvenFooter].end, 20u);
    // No sections: one record all the same; fewer than two positions: none.
    list.Create6(Counting(4), 0x00, {});
    EXPECT_EQ(list.Records().size(), 1u);
    list.Create6(Counting(1), 0x00, {0xFC});
    EXPECT_TRUE(list.Records().empty());
}

TEST(HeaderFooterList, SlotChosenForAPage)
{
    HeaderFooterList list;
    EXPECT_EQ(list.Get(0, true, true, false), nullptr);
    list.Create8(Counting(24));
    list.Prepare(&RangeText);
    const struct {
        long section;
        bool header;
        bool odd;
        bool first;
        const char* text;
    } cases[] = {
        {0, true, false, false, "0-10"},    {0, true, true, false, "10-20"},    {0, false, false, false, "20-30"},
        {0, false, true, false, "30-40"},   {0, true, true, true, "40-50"},     {0, false, false, true, "50-60"},
        {-3, true, true, false, "10-20"},   {1, true, true, false, "130-140"},  {7, false, false, true, "170-180"},
    };
    for (const auto& c : cases) {
        const HeaderFooterSlot* slot = list.Get(c.section, c.header, c.odd, c.first);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(TextOf(*slot), c.text) << c.section << c.header << c.odd << c.first;
    }
}

// The header and footer part of a Word 97 fixture: "Even head\r", "Odd
// head\r", "   \r", "Page {PAGE}7 foot\r" and twelve words, at the story
// offsets 0, 10, 19, 23, 44 and 105 (its end).
TEST(HeaderFooterList, TextsAndHeightsOfADocument)
{
    const std::string path = Fixture("headers.doc");
    std::FILE* input = std::fopen(path.c_str(), "rb");
    ASSERT_NE(input, nullptr);
    ReaderMessages messages;
    DocumentFile file(input, GetFileSize(path.c_str(), messages));
    ReaderOptions options = ReadOptions({"wordtext", "-m", "UTF-8", "-w", "45", "-"}, messages).options;
    WordDocument document(file, options, messages);
    ASSERT_EQ(document.Init(), 8);

    std::vector<uint32_t> positions;
    for (uint64_t offset : {0, 10, 19, 23, 44, 105})
        positions.push_back(static_cast<uint32_t>(document.Text().HeaderFooterOffsetToCharPos(offset)));
    EXPECT_EQ(positions.back(), kNoOffset);  // the end of the part
    HeaderFooterList list;
    list.Create8(positions);
    list.Prepare(document, MakeTranslationContext(document, options), LineWidthFor(45));
    std::fclose(input);

    ASSERT_EQ(list.Records().size(), 1u);
    const auto& slots = list.Records()[0];
    EXPECT_EQ(TextOf(slots[kEvenHeader]), "Even head<p>");
    EXPECT_EQ(TextOf(slots[kOddHeader]), "Odd head<p>");
    // Only spaces and a paragraph mark: no text, height 0, though not empty.
    EXPECT_TRUE(slots[kEvenFooter].notEmpty);
    EXPECT_EQ(TextOf(slots[kEvenFooter]), "none");
    EXPECT_EQ(slots[kEvenFooter].height, 0);
    EXPECT_EQ(TextOf(slots[kOddFooter]), "Page 7 foot<p>");  // the field's result
    // Broken at 45 columns.
    EXPECT_EQ(TextOf(slots[kFirstHeader]),
              "word word word word word word word word word<br>word word word <p>");
    EXPECT_FALSE(slots[kFirstFooter].notEmpty);

    // One line and a paragraph end at 10 points: its leading and the
    // paragraph's space; two lines: two leadings.
    EXPECT_EQ(ComputeLeading(20), 7936);
    EXPECT_EQ(ComputeLeading(0), 0);
    EXPECT_EQ(slots[kEvenHeader].height, 7936 + 2560);
    EXPECT_EQ(slots[kFirstHeader].height, 2 * 7936 + 2560);
}
