/*
 * Turns positions in the header and footer story into records of six decoded slots. Create8 or
 * Create6 comes first and only sets ranges; Prepare then decodes and measures them and fills empty
 * slots with copies; Get picks the slot for a page. Decoding drops field codes, translates the
 * remaining characters and hands them to PieceBuilder, which gathers text and breaks lines, so
 * heights depend on the line width given to Prepare.
 */
#include "wordreader/headersfooters.h"

#include <algorithm>

#include "wordreader/blocklists.h"
#include "wordreader/codepages.h"
#include "wordreader/layout.h"
#include "wordreader/worddocument.h"

namespace {

constexpr size_t kPositionsPerRecord = 12;
constexpr size_t kSeparatorBits[] = {5, 6, 7};
constexpr int kFirstSlotBit = 7;  // bit 7 is slot 0 ... bit 2 slot 5
constexpr uint16_t kDefaultSize = 20;
constexpr uint16_t kFieldStart = 19;
constexpr uint16_t kFieldSeparator = 20;
constexpr uint16_t kFieldEnd = 21;

// The last position has no successor, so its range comes out empty and is not decoded.
HeaderFooterSlot Range(const std::vector<uint32_t>& p, size_t i)
{
    HeaderFooterSlot slot;
    slot.start = p[i];
    slot.end = i + 1 < p.size() ? p[i + 1] : p[i];
    return slot;
}

bool IsBlank(const std::string& bytes) { return bytes.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Builds the pieces of one range: text pieces between line-break and
// paragraph-end pieces, lines broken at the line width.
class PieceBuilder {
public:
    PieceBuilder(bool utf8, long lineWidth) : mUtf8(utf8), mLineWidth(lineWidth) { mText.push_back({}); }

    void Store(const std::string& bytes)
    {
        mText.back().bytes += bytes;
        BreakIfFull();
    }
    // A high half is held until the low half arrives: 0xD83D then 0xDE00 give 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. A low half with none held becomes 0xFFFD.
    void StoreCode(uint32_t code)
    {
        // Surrogate pairs come as two units: joined into one character.
        if (code >= 0xD800 && code <= 0xDBFF) {
            mHigh = code;
            return;
        }
        if (code >= 0xDC00 && code <= 0xDFFF && mHigh)
            code = 0x10000 + ((mHigh - 0xD800) << 10) + (code - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        mHigh = 0;
        std::string bytes;
        if (mUtf8)
            AppendUTF8(bytes, code);
        else
            bytes.push_back(static_cast<char>(code & 0xFF));
        Store(bytes);
    }
    // Adds a fresh text piece after the break, so the last piece is a text piece whenever Store
    // appends.
    void End(HeaderFooterPiece::Kind kind)
    {
        mText.push_back({kind, {}, kDefaultSize});
        mText.push_back({});
    }
    std::shared_ptr<const HeaderFooterText> Finish()
    {
        mText.erase(std::remove_if(mText.begin(), mText.end(),
                                   [](const HeaderFooterPiece& p) { return p.kind == HeaderFooterPiece::text && p.bytes.empty(); }),
                    mText.end());
        const bool hasText = std::any_of(mText.begin(), mText.end(), [](const HeaderFooterPiece& p) {
            return p.kind == HeaderFooterPiece::text && !IsBlank(p.bytes);
        });
        if (!hasText)
            return nullptr;
        return std::make_shared<const HeaderFooterText>(std::move(mText));
    }

private:
    // Breaks as soon as the line reaches the width. A hyphen at the break stays, any other
    // character there is dropped: "well-known" cut at index 4 leaves "well-" and carries "known"
    // over. Without a break place the whole line is kept.
    void BreakIfFull()
    {
        if (mLineWidth == kNoLineLimit || TextWidth(mText.back().bytes, mUtf8) < mLineWidth)
            return;
        std::string& line = mText.back().bytes;
        const size_t at = FindLineBreak(line);
        std::string rest;
        if (at != std::string::npos) {
            rest = line.substr(at + 1);
            line.erase(line[at] == '-' ? at + 1 : at);
            while (!line.empty() && std::string(" \t\n\v\f\r").find(line.back()) != std::string::npos)
                line.pop_back();
        }
        // End grows mText and may move its pieces, so line must not be used after this call.
        End(HeaderFooterPiece::lineBreak);
        mText.back().bytes = std::move(rest);
    }

    bool mUtf8;
    long mLineWidth;
    uint32_t mHigh = 0;
    HeaderFooterText mText;
};

}  // namespace

// Both divisions round to nearest. Size 20 takes factor 62000: x is 1240000, the first division
// gives 793600, the result is 7936. Size 0 gives 0.
long ComputeLeading(long fontSize)
{
    const long factor = fontSize <= 17 ? 56000 : fontSize <= 27 ? 62000 : fontSize >= 48 ? 50000 : 52000;
    const long x = fontSize * factor;
    return ((16 * x + 12) / 25 + 50) / 100;
}

long HeaderFooterHeight(const HeaderFooterText& text)
{
    long height = 0;
    long largest = 0;
    for (const HeaderFooterPiece& piece : text) {
        switch (piece.kind) {
        case HeaderFooterPiece::lineBreak:
            height += ComputeLeading(largest);
            largest = 0;
            break;
        case HeaderFooterPiece::paragraphEnd:
            // Spacing from the piece's own size comes on top of the line's leading: at size 20,
            // 7936 + 2560 = 10496.
            height += ComputeLeading(largest) + (piece.fontSize * 3200L + 12) / 25;
            largest = 0;
            break;
        case HeaderFooterPiece::text:
            largest = std::max<long>(largest, piece.fontSize);
            break;
        }
    }
    // The last line may have no break piece after it.
    if (largest > 0)
        height += ComputeLeading(largest);
    return height;
}

void HeaderFooterList::Create8(const std::vector<uint32_t>& positions)
{
    mRecords.clear();
    if (positions.size() < 2)
        return;
    // A leftover group counts once it can bound a range: 26 positions give three records, the
    // third with slot 0 from position 24 to 25, while 25 positions give two.
    const size_t records =
        positions.size() / kPositionsPerRecord + (positions.size() % kPositionsPerRecord >= 2 ? 1 : 0);
    mRecords.resize(records);
    for (size_t r = 0; r < records; r++)
        for (size_t k = 0; k < kSlots; k++)
            if (const size_t i = kPositionsPerRecord * r + k; i < positions.size())
                mRecords[r][k] = Range(positions, i);
}

// A clear bit uses up no position. With documentSpec 0xE0, next starts at 3; a section byte 0xFC
// then takes positions 3 to 8 as starts, and a following 0x30 gives slots 2 and 3 positions 9 and
// 10.
void HeaderFooterList::Create6(const std::vector<uint32_t>& positions, uint8_t documentSpec,
                               const std::vector<uint8_t>& sectionSpecs)
{
    mRecords.clear();
    if (positions.size() < 2)
        return;
    size_t next = 0;
    for (size_t bit : kSeparatorBits)
        next += (documentSpec >> bit) & 1;
    mRecords.resize(std::max<size_t>(1, sectionSpecs.size()));
    for (size_t s = 0; s < sectionSpecs.size(); s++) {
        for (int bit = kFirstSlotBit; bit > kFirstSlotBit - static_cast<int>(kSlots); bit--) {
            if (!((sectionSpecs[s] >> bit) & 1) || next >= positions.size())
                continue;
            mRecords[s][static_cast<size_t>(kFirstSlotBit - bit)] = Range(positions, next++);
        }
    }
}

void HeaderFooterList::Prepare(const Decode& decode)
{
    for (Record& record : mRecords) {
        for (HeaderFooterSlot& slot : record) {
            // Set from the range, not the text: a slot of mere white space keeps its null text and
            // takes no copy below.
            slot.notEmpty = slot.start != slot.end;
            slot.text = slot.notEmpty ? decode(slot.start, slot.end) : nullptr;
            slot.height = slot.text ? HeaderFooterHeight(*slot.text) : 0;
        }
    }
    if (mRecords.empty())
        return;
    Record& first = mRecords.front();
    // Done before the pass over later records, so that these copies are handed on too.
    for (auto [from, to] : {std::pair{kFirstHeader, kOddHeader}, std::pair{kFirstHeader, kEvenHeader},
                            std::pair{kFirstFooter, kOddFooter}, std::pair{kFirstFooter, kEvenFooter}}) {
        if (first[from].notEmpty && !first[to].notEmpty)
            first[to] = first[from];
    }
    // Ascending order carries a slot through several empty sections, since the copy brings
    // notEmpty along.
    for (size_t r = 1; r < mRecords.size(); r++)
        for (size_t k = 0; k < kSlots; k++)
            if (!mRecords[r][k].notEmpty && mRecords[r - 1][k].notEmpty)
                mRecords[r][k] = mRecords[r - 1][k];
}

void HeaderFooterList::Prepare(WordDocument& document, const TranslationContext& context, long lineWidth)
{
    Prepare([&](uint64_t start, uint64_t end) { return DecodeHeaderFooter(document, context, lineWidth, start, end); });
}

// A first page wins over odd or even. The pointer leads into mRecords, so refilling or clearing
// the list ends its use.
const HeaderFooterSlot* HeaderFooterList::Get(long section, bool header, bool oddPage, bool firstPage) const
{
    if (mRecords.empty())
        return nullptr;
    const size_t index = section < 0 ? 0 : std::min(static_cast<size_t>(section), mRecords.size() - 1);
    const size_t slot = firstPage ? (header ? kFirstHeader : kFirstFooter)
                        : oddPage ? (header ? kOddHeader : kOddFooter)
                                  : (header ? kEvenHeader : kEvenFooter);
    return &mRecords[index][slot];
}

std::shared_ptr<const HeaderFooterText> DecodeHeaderFooter(WordDocument& document, const TranslationContext& context,
                                                           long lineWidth, uint64_t start, uint64_t end)
{
    if (start == end)
        return nullptr;
    TextChar c;
    // Also loads the first character into c, hence the loop that tests at its end.
    if (!document.Text().ToHeaderFooterPosition(document.File(), start, c))
        return nullptr;
    PieceBuilder pieces(context.utf8Output, lineWidth);
    bool skipping = false;
    do {
        if (c.position >= end)
            break;
        // Hides the field from its start to its separator, or to its end mark if it has none. The
        // continue still runs the loop condition, which reads the next character.
        if (c.value == kFieldStart) {
            skipping = true;
            continue;
        }
        if (c.value == kFieldSeparator || c.value == kFieldEnd) {
            skipping = false;
            continue;
        }
        if (skipping)
            continue;
        const uint32_t code = TranslateCharacter(c.value, c.fileOffset, c.utf16, context);
        switch (code) {
        case 0: break;
        case 1: pieces.Store("[pic]"); break;
        case 7: pieces.Store(" |"); break;
        case 9: pieces.Store(" "); break;
        case 11: pieces.End(HeaderFooterPiece::lineBreak); break;
        case 12: case 13: case 14: pieces.End(HeaderFooterPiece::paragraphEnd); break;
        case kFootnoteMark: case kEndnoteMark: case kUnknownNoteMark: break;  // no number outside the text
        default: pieces.StoreCode(code); break;
        }
    } while (document.Text().NextChar(document.File(), kListHeadersFooters, c));
    return pieces.Finish();
}
