#pragma once
// The header and footer list: per section (per group of twelve positions
// from Word 97 on) the six header and footer texts, decoded in advance with
// their heights, for writers that lay out pages. Slots in order: even-page
// header, odd-page header, even-page footer, odd-page footer, first-page
// header, first-page footer.
//
// A slot covers a range of the document's header and footer story. Its text
// is a list of pieces (text, line breaks and paragraph ends) shared with the
// slots that copy it: an empty odd- or even-page slot of the first section
// takes the first-page one; an empty slot of a later section takes the one
// of the section before.
//
// Plain-text output reads no header and footer positions, so there the list
// stays empty.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wordreader/chartranslation.h"

class WordDocument;

struct HeaderFooterPiece {
    enum Kind { text, lineBreak, paragraphEnd };
    Kind kind = text;
    std::string bytes;  // of a text piece, in the output encoding
    uint16_t fontSize = 20;  // half points
};

using HeaderFooterText = std::vector<HeaderFooterPiece>;

struct HeaderFooterSlot {
    uint64_t start = 0;  // positions in the header and footer story
    uint64_t end = 0;
    bool notEmpty = false;  // start != end
    std::shared_ptr<const HeaderFooterText> text;  // null: nothing to print
    long height = 0;  // drawing units
};

enum HeaderFooterSlotIndex : size_t {
    kEvenHeader = 0,
    kOddHeader = 1,
    kEvenFooter = 2,
    kOddFooter = 3,
    kFirstHeader = 4,
    kFirstFooter = 5,
};

class HeaderFooterList {
public:
    static constexpr size_t kSlots = 6;
    using Record = std::array<HeaderFooterSlot, kSlots>;
    // The text of a range of the story, or null when it holds no text.
    using Decode = std::function<std::shared_ptr<const HeaderFooterText>(uint64_t start, uint64_t end)>;

    // Word 97 and later: record r from positions 12r to 12r + 5, slot k
    // running from position 12r + k to the next one. Nothing below two
    // positions.
    void Create8(const std::vector<uint32_t>& positions);
    // Word 1, 2, 6 and 7: one record per section (at least one). The
    // document's header and footer byte counts the separator texts first
    // (bits 5 to 7); each section's byte, bit 7 down to 2, says which slots
    // take the next positions.
    void Create6(const std::vector<uint32_t>& positions, uint8_t documentSpec,
                 const std::vector<uint8_t>& sectionSpecs);

    // Decodes every slot that is not empty, then fills the empty slots with
    // the copies described above.
    void Prepare(const Decode& decode);
    // The same with the document's own story.
    void Prepare(WordDocument& document, const TranslationContext& context, long lineWidth);

    // The slot to print for a section (held to the records), or null without
    // records.
    const HeaderFooterSlot* Get(long section, bool header, bool oddPage, bool firstPage) const;

    const std::vector<Record>& Records() const { return mRecords; }
    void Clear() { mRecords.clear(); }

private:
    std::vector<Record> mRecords;
};

// The text of the header and footer story from start to end (end not
// included), fields showing their result, lines broken at lineWidth; null
// when the range holds nothing but white space.
std::shared_ptr<const HeaderFooterText> DecodeHeaderFooter(WordDocument& document, const TranslationContext& context,
                                                           long lineWidth, uint64_t start, uint64_t end);

// The height of a text in drawing units, from the leading of its font sizes.
long HeaderFooterHeight(const HeaderFooterText& text);

// The line height in drawing units of a font size in half points.
long ComputeLeading(long fontSize);
