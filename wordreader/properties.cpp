/*
 * Turns Word's sprm strings and the older character records into StyleInfo, RowInfo and FontInfo
 * values, and measures text in display columns. A sprm scan reads a code, acts on it if it knows
 * it, and moves on by what InfoLength2, InfoLength6 or InfoLength8 returns, so one wrong length
 * misreads the rest of the string. The interpreters work on the record as passed in: inherited
 * values must be there first, since toggles, inverted bits and relative indents build on them.
 * CorrectFontValues belongs after a run's character properties have been applied. The width
 * functions at the end decode UTF-8 and give a character 0, 1 or 2 columns.
 */
#include "wordreader/properties.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "wordreader/readererror.h"
#include "wordreader/stylesheet.h"

using wordbytes::Bytes;
using wordbytes::U16;
using wordbytes::U8;

namespace {

constexpr uint8_t kTabsExtended = 255;
constexpr int kPausedLevel = 12;
constexpr uint16_t kMinSize = 8;
constexpr uint16_t kMaxSize = 240;
// Wider than kMaxSize on purpose: a size may grow this far while sprms are applied, and
// CorrectFontValues brings it back into range later.
constexpr int kMaxIncreasedSize = 32766;

bool InRange(unsigned v, unsigned low, unsigned high) { return v >= low && v <= high; }

// A tab-stop sprm is skipped whole only when its lengths agree; else the
// scan moves on by one byte. at is the length byte.
bool TabsConsistent(Bytes b, size_t at)
{
    // The deleted count locates the added count, which follows two bytes per deleted stop. With
    // nothing deleted and one stop added the length must be at least 4; a length byte of 3 is
    // refused.
    const unsigned length = U8(b, at);
    const unsigned deleted = U8(b, at + 1);
    const unsigned added = U8(b, at + 2 + 2 * deleted);
    return length > 1 && length >= 2 * deleted + 2 && length >= 2 * (deleted + added) + 2;
}

// Length of a tab sprm whose length byte is 255 and so cannot give the size itself. It is counted
// from the entries: four bytes per deleted stop, three per added one, and base for the code, the
// length byte and the two counts. One deleted and two added with base 4 give 4 + 6 + 4 = 14.
size_t ExtendedTabsLength(Bytes b, size_t countAt, size_t base)
{
    const size_t deleted = U8(b, countAt);
    const size_t added = U8(b, countAt + 1 + 4 * deleted);
    return 4 * deleted + 3 * added + base;
}

int16_t S16(Bytes b, size_t at) { return static_cast<int16_t>(U16(b, at)); }

// Relative indent: the sum is formed in int and stops at 0, so 720 with a delta of -1000 gives 0
// and not a negative indent.
void AddLeftIndent(StyleInfo& style, int16_t delta)
{
    const int value = style.leftIndent + delta;
    style.leftIndent = static_cast<int16_t>(value < 0 ? 0 : value);
}

// Operand 129 inverts what the font already has, so the style's formatting must be in place before
// this runs. Other values, such as 128, leave the bit as inherited.
void Toggle(FontInfo& font, uint16_t bit, uint8_t operand)
{
    if (operand == 0)
        font.fontStyle &= static_cast<uint16_t>(~bit);
    else if (operand == 1)
        font.fontStyle |= bit;
    else if (operand == 129)
        font.fontStyle ^= bit;
}

void SetUnderline(FontInfo& font, uint8_t operand)
{
    // Operands 0 and 5 both mean no underline; any other value underlines, whatever its line
    // pattern, because FontInfo has a single underline bit.
    if (operand == 0 || operand == 5) {
        font.fontStyle &= static_cast<uint16_t>(~kFontUnderline);
    } else {
        font.fontStyle |= kFontUnderline;
        // Operand 6 has no bit of its own and is shown as underlined bold.
        if (operand == 6)
            font.fontStyle |= kFontBold;
    }
}

void SetPosition(FontInfo& font, uint8_t operand)
{
    // Only the low three bits choose the position; the rest of the operand is ignored.
    if ((operand & 7) == 1)
        font.fontStyle |= kFontSuperscript;
    else if ((operand & 7) == 2)
        font.fontStyle |= kFontSubscript;
}

void IncreaseSize(FontInfo& font, uint16_t delta)
{
    // Added in int, so the sum cannot wrap at sixteen bits before the clamp.
    int size = font.fontSize + static_cast<int>(delta);
    size = std::clamp(size, static_cast<int>(kMinSize), kMaxIncreasedSize);
    font.fontSize = static_cast<uint16_t>(size);
}

// FontInfo keeps the font number in one byte. A larger number falls back to font 0, because plain
// truncation would turn 259 into font 3, an unrelated font.
uint8_t FontNumber(uint16_t value) { return value >= 256 ? 0 : static_cast<uint8_t>(value); }

// kUnset records that the sprm never appeared, which the row verdicts treat differently from an
// explicit no.
enum class Flag { kUnset, kYes, kNo };

Flag FlagOf(uint8_t operand) { return operand & 1 ? Flag::kYes : Flag::kNo; }

// Column definition at pos: true when taken (then the widths are in row).
// codeBytes is 1 or 2; need is the bytes the string must hold past pos.
bool TakeColumns(Bytes b, size_t pos, size_t codeBytes, RowInfo& row)
{
    // pos must lie inside the string, or this unsigned subtraction would wrap; the row scans call
    // with an index below the size.
    const size_t left = b.size() - pos;
    const uint16_t length = U16(b, pos + codeBytes);
    if (length < 6 || left < 6 + codeBytes)
        return false;
    const size_t count = U8(b, pos + codeBytes + 2);
    if (count == 0)
        return false;
    // The count is a full byte, up to 255, while columnWidth has 32 slots, so the loop below would
    // write outside the array. A count of 32 or more therefore ends the reading with an exception
    // and is not skipped like a short definition.
    if (count > static_cast<size_t>(kMaxColumns))
        throw WordReaderError("The number of columns is corrupt");
    if (left < 2 * count + 4 + codeBytes)
        return false;
    // Signed column edges start right after the count byte, one more than there are columns. Edges
    // 0, 1440 and 4320 give two columns of 1440 and 2880.
    const size_t bounds = pos + codeBytes + 3;
    // First write to row: a definition refused above leaves the columns of an earlier one
    // untouched.
    row.columnCount = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; i++)
        row.columnWidth[i] = static_cast<int16_t>(S16(b, bounds + 2 * (i + 1)) - S16(b, bounds + 2 * i));
    return true;
}

// which is 0 to 3 in the bit order of RowInfo::borderInfo. The bit is cleared as well as set, so
// the last border sprm for a side wins.
void SetBorder(RowInfo& row, unsigned which, bool on)
{
    const uint8_t bit = static_cast<uint8_t>(1u << which);
    if (on)
        row.borderInfo |= bit;
    else
        row.borderInfo &= static_cast<uint8_t>(~bit);
}

}  // namespace

namespace {

// Operand sizes by one-byte code: the full length, or 0 for "the next byte
// + 2" (tab stops, code 23, are handled apart).
using LengthTable = std::array<uint8_t, 256>;

LengthTable MakeLengthTable(std::initializer_list<std::pair<std::initializer_list<unsigned>, uint8_t>> groups)
{
    LengthTable table;
    // Codes not named in a group have one operand byte, two bytes in all. Leaving a longer code
    // out of the groups would make the scan read its operand as new codes.
    table.fill(2);
    for (const auto& [codes, length] : groups)
        for (unsigned code : codes)
            table[code] = length;
    return table;
}

const LengthTable& Word2Lengths()
{
    // Built on the first call and shared by later ones.
    static const LengthTable table = MakeLengthTable({
        {{3, 15, 78, 152, 154, 155}, 0},
        {{16,  17,  18,  19,  21,  22,  26,  27,  28,  30,  31,  32,  33,  34,  35,  36,  38,  39,  40,  41,  42,
          43,  45,  46,  47,  48,  49,  68,  71,  72,  82,  83,  96,  97,  98,  99,  115, 116, 119, 120, 123, 124,
          129, 130, 131, 132, 135, 136, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 153, 159, 161, 162},
         3},
        {{70}, 4},
        {{158, 160, 164}, 5},
        {{157, 163}, 6},
        {{95}, 14},
    });
    return table;
}

const LengthTable& Word6Lengths()
{
    static const LengthTable table = MakeLengthTable({
        {{2,   16,  17,  18,  19,  21,  22,  26,  27,  28,  30,  31,  32,  33,  34,  35,  36,  38,  39,  40,
          41,  42,  43,  45,  46,  47,  48,  49,  69,  72,  80,  93,  96,  97,  99,  101, 105, 106, 107, 109,
          110, 121, 122, 123, 124, 140, 141, 144, 145, 148, 149, 154, 155, 156, 157, 160, 161, 164, 165, 166,
          167, 168, 169, 170, 171, 182, 183, 184, 189, 195, 197, 198},
         3},
        {{3, 12, 15, 81, 103, 108, 188, 190, 191}, 0},
        {{73, 95, 136, 137}, 4},
        {{20, 70, 74, 192, 194, 196, 200}, 5},
        {{68, 193, 199}, 6},
        {{120, 187}, 13},
    });
    return table;
}

// The result is at least 2 for any input, so a scan that adds it always ends. It may point past
// the end of a truncated string; the loop conditions of the callers stop there.
size_t OneByteLength(const LengthTable& table, Bytes b, size_t pos)
{
    const unsigned code = U8(b, pos);
    if (code == 23)
        return U8(b, pos + 1) == kTabsExtended ? ExtendedTabsLength(b, pos + 2, 4) : U8(b, pos + 1) + 2u;
    const uint8_t length = table[code];
    return length != 0 ? length : U8(b, pos + 1) + 2u;
}

}  // namespace

size_t InfoLength2(Bytes b, size_t pos) { return OneByteLength(Word2Lengths(), b, pos); }

size_t InfoLength6(Bytes b, size_t pos) { return OneByteLength(Word6Lengths(), b, pos); }

// The operand size comes from the code itself: 0x2403 has top bits 1 and takes 3 bytes, 0x4A43 has
// 2 and takes 4, 0xEA3F has 7 and takes 5. Top bits 6 mean a length byte follows the code. As with
// the one-byte codes, the result is never 0.
size_t InfoLength8(Bytes b, size_t pos)
{
    const unsigned code = U16(b, pos);
    switch (code >> 13) {
    case 0:
    case 1: return 3;
    case 2:
    case 4:
    case 5: return 4;
    case 3: return 6;
    case 7: return 5;
    default:
        // Only this code gives a length byte of 255 the extended meaning; base is 5 here because
        // the code takes two bytes.
        if (code == 0xC615 && U8(b, pos + 2) == kTabsExtended)
            return ExtendedTabsLength(b, pos + 3, 5);
        return U8(b, pos + 2) + 3u;
    }
}

// The style codes Word 2 and Word 6 number and read alike; other codes are
// left to the caller.
void ApplyOldStyleCode(unsigned code, Bytes b, size_t op, StyleInfo& style)
{
    switch (code) {
    case 5: style.alignment = U8(b, op); break;
    case 13:
        style.numberLevel = U8(b, op);
        // Assigned on both outcomes, so a later level other than 12 takes the pause back.
        style.numPause = style.numberLevel == kPausedLevel;
        break;
    case 16: style.rightIndent = S16(b, op); break;
    case 17: style.leftIndent = S16(b, op); break;
    // Adds to whatever the indent is at this point, so its order relative to code 17 in the string
    // matters.
    case 18: AddLeftIndent(style, S16(b, op)); break;
    case 19: style.firstLineIndent = S16(b, op); break;
    case 21: style.spaceBefore = U16(b, op); break;
    case 22: style.spaceAfter = U16(b, op); break;
    default: break;
    }
}

void Get2StyleInfo(Bytes b, StyleInfo& style)
{
    // No step in the loop header: each path through the body must advance i itself, by one byte
    // for inconsistent tabs or by the sprm's length.
    for (size_t i = 0; i < b.size();) {
        const unsigned code = b[i];
        const size_t op = i + 1;
        switch (code) {
        case 12: style.numberFormat = U8(b, op); break;
        case 15:
        case 23:
            if (!TabsConsistent(b, op)) {
                i++;
                continue;
            }
            break;
        default: ApplyOldStyleCode(code, b, op, style); break;
        }
        i += InfoLength2(b, i);
    }
}

// Differs from the Word 2 form in code 12, which here holds a numbering descriptor behind a length
// byte instead of a bare number format.
void Get6StyleInfo(Bytes b, StyleInfo& style)
{
    for (size_t i = 0; i < b.size();) {
        const unsigned code = b[i];
        const size_t op = i + 1;
        switch (code) {
        case 12: {
            const unsigned length = U8(b, op);
            const size_t data = op + 1;
            // An empty descriptor changes nothing, so inherited numbering stays.
            if (length != 0) {
                style.numberFormat = U8(b, data);
                // t shifts the position of the list character. It counts as 0 for format 255 or
                // when the descriptor is too short to hold it.
                const unsigned t = style.numberFormat != 255 && length >= 2 ? U8(b, data + 1) : 0;
                // The start number fills data offsets 10 and 11, which takes at least 12 bytes.
                if (length > 11)
                    style.startAt = U16(b, data + 10);
                // With t = 2 the list character is at data offset 22, so the descriptor needs at
                // least 23 bytes.
                if (length >= t + 21)
                    style.listChar = U8(b, data + t + 20);
            }
            break;
        }
        case 15:
        case 23:
            if (!TabsConsistent(b, op)) {
                i++;
                continue;
            }
            break;
        default: ApplyOldStyleCode(code, b, op, style); break;
        }
        i += InfoLength6(b, i);
    }
}

void Get8StyleInfo(Bytes b, StyleInfo& style)
{
    // The descriptor is held back in these locals because the list index that decides whether it
    // applies may come later in the string.
    bool ownFormat = false;
    uint8_t format = 0;
    uint16_t startAt = 0;
    uint16_t listChar = 0;
    // A code needs two bytes; a single byte left at the end is ignored.
    for (size_t i = 0; i + 2 <= b.size();) {
        const unsigned code = U16(b, i);
        const size_t op = i + 2;
        switch (code) {
        case 0x2403: style.alignment = U8(b, op); break;
        case 0xC63E: {
            const unsigned length = U8(b, op);
            const size_t data = op + 1;
            ownFormat = true;
            if (length != 0) {
                format = U8(b, data);
                const unsigned t = format != 255 && length >= 2 ? U8(b, data + 1) : 0;
                if (length > 11)
                    startAt = U16(b, data + 10);
                if (length >= t + 21)
                    listChar = U16(b, data + t + 20);
            }
            break;
        }
        // Both levels are set together: listLevel serves the list definitions, numberLevel is the
        // field the older versions fill.
        case 0x260A: style.listLevel = style.numberLevel = U8(b, op); break;
        case 0x460B: style.listIndex = U16(b, op); break;
        case 0x840E: style.rightIndent = S16(b, op); break;
        case 0x840F: style.leftIndent = S16(b, op); break;
        case 0x4610: AddLeftIndent(style, S16(b, op)); break;
        case 0x8411: style.firstLineIndent = S16(b, op); break;
        case 0xA413: style.spaceBefore = U16(b, op); break;
        case 0xA414: style.spaceAfter = U16(b, op); break;
        case 0xC60D:
        case 0xC615:
            if (!TabsConsistent(b, op)) {
                i++;
                continue;
            }
            break;
        default: break;
        }
        i += InfoLength8(b, i);
    }
    // Tested on the final index, which may be inherited and not set in this string. Without a
    // descriptor the format and list character are cleared, but startAt keeps its earlier value.
    // With any other index the collected descriptor is dropped.
    if (style.listIndex == kOwnListFormat) {
        style.numberFormat = ownFormat ? format : 0;
        style.listChar = ownFormat ? listChar : 0;
        if (ownFormat)
            style.startAt = startAt;
    }
}

// Collects flags, borders and columns over the whole string and judges only afterwards, so the
// order of the sprms does not affect the verdict. Borders and columns go into row whatever the
// verdict turns out to be.
RowVerdict Get2RowInfo(Bytes b, RowInfo& row)
{
    Flag inTable = Flag::kUnset;
    Flag rowEnd = Flag::kUnset;
    bool columns = false;
    for (size_t i = 0; i < b.size();) {
        const unsigned code = b[i];
        if (code == 24) {
            inTable = FlagOf(U8(b, i + 1));
        } else if (code == 25) {
            rowEnd = FlagOf(U8(b, i + 1));
        } else if (InRange(code, 38, 41)) {
            SetBorder(row, code - 38, (U8(b, i + 1) & 0x18) != 0);
        } else if (InRange(code, 30, 33)) {
            // Codes 30 to 33 describe the same four sides as 38 to 41 but with a different
            // operand, hence the other mask.
            SetBorder(row, code - 30, (U16(b, i + 1) & 0x1FF) != 0);
        } else if (code == 152 || code == 154) {
            // A refused definition has a length that cannot be relied on, so the scan goes on at
            // the next byte instead of jumping by it.
            if (!TakeColumns(b, i, 1, row)) {
                i++;
                continue;
            }
            columns = true;
        }
        i += InfoLength2(b, i);
    }
    // A row end needs both flags and a column definition. With both flags set but no columns, the
    // verdict falls through to kRowInCell.
    if (inTable == Flag::kYes && rowEnd == Flag::kYes && columns)
        return kRowEnd;
    if (inTable == Flag::kNo && rowEnd == Flag::kNo && !columns)
        return kRowNotEnd;
    if (inTable == Flag::kYes)
        return kRowInCell;
    if (inTable == Flag::kNo)
        return kRowNotInTable;
    return kRowNothing;
}

// Same scan as for Word 2, but the row-end flag is judged without the in-table flag.
RowVerdict Get6RowInfo(Bytes b, RowInfo& row)
{
    Flag inTable = Flag::kUnset;
    Flag rowEnd = Flag::kUnset;
    bool columns = false;
    for (size_t i = 0; i < b.size();) {
        const unsigned code = b[i];
        if (code == 24) {
            inTable = FlagOf(U8(b, i + 1));
        } else if (code == 25) {
            rowEnd = FlagOf(U8(b, i + 1));
        } else if (InRange(code, 38, 41)) {
            SetBorder(row, code - 38, (U8(b, i + 1) & 0x18) != 0);
        } else if (code == 190) {
            if (!TakeColumns(b, i, 1, row)) {
                i++;
                continue;
            }
            columns = true;
        }
        i += InfoLength6(b, i);
    }
    if (rowEnd == Flag::kYes && columns)
        return kRowEnd;
    // Comes before the in-table tests, so a paragraph inside a table with an explicit row-end of
    // no gives kRowNotEnd, not kRowInCell.
    if (rowEnd == Flag::kNo && !columns)
        return kRowNotEnd;
    if (inTable == Flag::kYes)
        return kRowInCell;
    if (inTable == Flag::kNo)
        return kRowNotInTable;
    return kRowNothing;
}

RowVerdict Get8RowInfo(Bytes b, RowInfo& row)
{
    Flag inTable = Flag::kUnset;
    Flag inTable2 = Flag::kUnset;
    Flag rowEnd = Flag::kUnset;
    bool columns = false;
    for (size_t i = 0; i + 2 <= b.size();) {
        const unsigned code = U16(b, i);
        if (code == 0x2416) {
            inTable = FlagOf(U8(b, i + 2));
        } else if (code == 0x244B) {
            inTable2 = FlagOf(U8(b, i + 2));
        } else if (code == 0x2417) {
            rowEnd = FlagOf(U8(b, i + 2));
        } else if (InRange(code, 0x6424, 0x6427)) {
            // The second byte of the four-byte operand decides whether the side has a line.
            SetBorder(row, code - 0x6424, U8(b, i + 3) != 0);
        } else if (code == 0xD608) {
            if (!TakeColumns(b, i, 2, row)) {
                // Steps over the two-byte code only, so the scan resumes inside the refused
                // operand.
                i += 2;
                continue;
            }
            columns = true;
        }
        i += InfoLength8(b, i);
    }
    if (rowEnd == Flag::kYes && columns)
        return kRowEnd;
    if (b.size() >= 2 && rowEnd == Flag::kNo && !columns)
        return kRowNotEnd;
    // Either in-table flag is enough, and a yes from one outweighs a no from the other.
    if (inTable == Flag::kYes || inTable2 == Flag::kYes)
        return kRowInCell;
    if (inTable == Flag::kNo || inTable2 == Flag::kNo)
        return kRowNotInTable;
    return kRowNothing;
}

void Get1FontInfo(Bytes r, FontInfo& font)
{
    constexpr size_t kMaxRecord = 12;
    // An empty or oversized record is ignored as a whole and the font stays as the style left it.
    if (r.size() > kMaxRecord || r.empty())
        return;
    const uint8_t flags = r[0];
    // A set bit means the property is the opposite of the style's, hence the exclusive or: bold in
    // a bold style becomes regular.
    const std::pair<uint8_t, uint16_t> kInverted[] = {{0x01, kFontBold},         {0x02, kFontItalic},
                                                      {0x04, kFontStrike},       {0x20, kFontSmallCapitals},
                                                      {0x40, kFontCapitals},     {0x80, kFontHidden}};
    for (const auto& [bit, style] : kInverted)
        if (flags & bit)
            font.fontStyle ^= style;
    // The top bit of the byte acts as a sign: set means lowered text, any other nonzero value
    // raised text.
    if (wordbytes::Fits(r, 5, 1) && r[5] != 0)
        font.fontStyle |= (r[5] & 0x80) ? kFontSubscript : kFontSuperscript;
    // The mask tells which later fields count; a field is taken only if its mask bit is set and
    // the record, which may be cut short, reaches that far.
    const uint8_t mask = U8(r, 1);
    if ((mask & 0x08) && wordbytes::Fits(r, 2, 2))
        font.fontNumber = FontNumber(U16(r, 2));
    if ((mask & 0x10) && wordbytes::Fits(r, 4, 1))
        font.fontSize = r[4];
    // The three-bit colour is shifted up by one, so 0 becomes 1 and 7 becomes 8, which
    // CorrectFontValues then turns into 16.
    if ((mask & 0x04) && wordbytes::Fits(r, 7, 1))
        font.fontColor = (r[7] & 0x08) ? 0 : static_cast<uint8_t>((r[7] & 7) + 1);
    if ((mask & 0x20) && wordbytes::Fits(r, 7, 1)) {
        if (r[7] & 0x70)
            font.fontStyle |= kFontUnderline;
        else
            font.fontStyle &= static_cast<uint16_t>(~kFontUnderline);
    }
}

void Get2FontInfo(Bytes r, FontInfo& font)
{
    constexpr size_t kMaxRecord = 18;
    if (r.size() > kMaxRecord || r.empty())
        return;
    const std::pair<uint8_t, uint16_t> kInverted[] = {{0x01, kFontBold},     {0x02, kFontItalic},
                                                      {0x08, kFontDeleted},  {0x20, kFontSmallCapitals},
                                                      {0x40, kFontCapitals}, {0x80, kFontHidden}};
    for (const auto& [bit, style] : kInverted)
        if (r[0] & bit)
            font.fontStyle ^= style;
    // Inverted like the bits of the first byte, but kept in the second one.
    if (U8(r, 1) & 0x04)
        font.fontStyle ^= kFontStrike;
    const uint16_t mask = U16(r, 2);
    // Leaves after the inverted bits have been applied; those do not depend on the mask.
    if (mask == 0)
        return;
    if ((mask & 0x02) && wordbytes::Fits(r, 4, 2))
        font.fontNumber = FontNumber(U16(r, 4));
    if ((mask & 0x04) && wordbytes::Fits(r, 6, 2))
        font.fontSize = U16(r, 6);
    // Byte 9 is shared: the low five bits are the colour, the top three the underline. 0x26 gives
    // colour 6 and, being at least 32, an underline. Colours of 17 and up become 0.
    if ((mask & 0x01) && wordbytes::Fits(r, 9, 1)) {
        const uint8_t colour = r[9] & 0x1F;
        font.fontColor = colour >= 17 ? 0 : colour;
    }
    if ((mask & 0x08) && wordbytes::Fits(r, 9, 1)) {
        if (r[9] >= 32)
            font.fontStyle |= kFontUnderline;
        else
            font.fontStyle &= static_cast<uint16_t>(~kFontUnderline);
    }
}

// Character codes Word 6 and Word 8 number differently but read alike.
void SetDeleted(FontInfo& font, uint8_t operand)
{
    if (operand)
        font.fontStyle |= kFontDeleted;
    else
        font.fontStyle &= static_cast<uint16_t>(~kFontDeleted);
}

void ResetToPlain(FontInfo& font)
{
    // Keeps the hidden bit alone, so hidden text does not become visible through a reset. Font
    // number and size are not touched.
    font.fontStyle &= kFontHidden;
    font.fontColor = 0;
}

// The paragraph style's font, keeping where the run starts.
void ResetToStyle(FontInfo& font, const StyleSheet* sheet, uint16_t resetStyle)
{
    const uint32_t start = font.startOffset;
    FillFontFromStylesheet(sheet, resetStyle, font);
    font.startOffset = start;
}

void Get6FontInfo(Bytes b, FontInfo& font, const StyleSheet* sheet, uint16_t resetStyle)
{
    // Sprms take effect in string order, so a reset drops the style bits set before it, while
    // those after it apply on top.
    for (size_t i = 0; i < b.size(); i += InfoLength6(b, i)) {
        const unsigned code = b[i];
        const uint8_t op = U8(b, i + 1);
        switch (code) {
        case 65: SetDeleted(font, op); break;
        case 82: ResetToPlain(font); break;
        case 83: ResetToStyle(font, sheet, resetStyle); break;
        case 85: Toggle(font, kFontBold, op); break;
        case 86: Toggle(font, kFontItalic, op); break;
        case 87: Toggle(font, kFontStrike, op); break;
        case 90: Toggle(font, kFontSmallCapitals, op); break;
        case 91: Toggle(font, kFontCapitals, op); break;
        case 92: Toggle(font, kFontHidden, op); break;
        case 93: font.fontNumber = FontNumber(U16(b, i + 1)); break;
        case 94: SetUnderline(font, op); break;
        // A zero size is ignored here, while code 99 stores its two-byte value as it is.
        case 95:
            if (op)
                font.fontSize = op;
            break;
        case 98: font.fontColor = op; break;
        case 99: font.fontSize = U16(b, i + 1); break;
        case 104: SetPosition(font, op); break;
        case 106: IncreaseSize(font, U16(b, i + 1)); break;
        default: break;
        }
    }
}

void Get8FontInfo(Bytes b, FontInfo& font, const StyleSheet* sheet, uint16_t resetStyle)
{
    // Held until the end because priority goes by slot, not by position in the string. -1 means
    // not given; a value with the top bit set counts as not given too.
    int fonts[3] = {-1, -1, -1};  // 0x4A4F, 0x4A51, 0x4A50
    for (size_t i = 0; i + 2 <= b.size(); i += InfoLength8(b, i)) {
        const unsigned code = U16(b, i);
        const uint8_t op = U8(b, i + 2);
        const uint16_t word = U16(b, i + 2);
        switch (code) {
        case 0x0800: SetDeleted(font, op); break;
        case 0x2A32: ResetToPlain(font); break;
        case 0x2A33: ResetToStyle(font, sheet, resetStyle); break;
        case 0x0835: Toggle(font, kFontBold, op); break;
        case 0x0836: Toggle(font, kFontItalic, op); break;
        case 0x0837: Toggle(font, kFontStrike, op); break;
        case 0x083A: Toggle(font, kFontSmallCapitals, op); break;
        case 0x083B: Toggle(font, kFontCapitals, op); break;
        case 0x083C: Toggle(font, kFontHidden, op); break;
        case 0x4A4F: fonts[0] = word & 0x8000 ? -1 : word; break;
        case 0x4A51: fonts[1] = word & 0x8000 ? -1 : word; break;
        case 0x4A50: fonts[2] = word & 0x8000 ? -1 : word; break;
        case 0x2A3E: SetUnderline(font, op); break;
        case 0xEA3F:
            if (op)
                font.fontSize = op;
            break;
        case 0x2A42: font.fontColor = op; break;
        case 0x4A43: font.fontSize = word; break;
        case 0x2A48: SetPosition(font, op); break;
        case 0xCA4A: IncreaseSize(font, word); break;
        default: break;
        }
    }
    // The first slot in use wins: 0x4A50 with 5 and 0x4A4F with 2 give font 2 in either order. If
    // no slot is in use, the font number is left alone.
    for (int number : fonts) {
        if (number >= 0) {
            font.fontNumber = FontNumber(static_cast<uint16_t>(number));
            break;
        }
    }
}

// Meant to run once per font: the superscript and subscript bits stay set, so a second call would
// shrink the size again.
void CorrectFontValues(FontInfo& font)
{
    int size = font.fontSize;
    // Four fifths, rounded to nearest: 20 becomes 82 / 5 = 16. Superscript then takes two thirds
    // of that, 33 / 3 = 11; without small capitals 20 becomes 13.
    if (font.fontStyle & kFontSmallCapitals)
        size = (4 * size + 2) / 5;
    if (font.fontStyle & (kFontSuperscript | kFontSubscript))
        size = (2 * size + 1) / 3;
    font.fontSize = static_cast<uint16_t>(std::clamp(size, static_cast<int>(kMinSize), static_cast<int>(kMaxSize)));
    if (font.fontColor == 8)
        font.fontColor = 16;
    // Must follow the size step, which still needs the small capitals bit to know that the text
    // shrinks.
    if (font.fontStyle & kFontSmallCapitals) {
        font.fontStyle &= static_cast<uint16_t>(~kFontSmallCapitals);
        font.fontStyle |= kFontCapitals;
    }
}

// Returns 0 only at or past the end of the text. Inside it the result is at least 1, so a loop
// that adds it always advances, even over damaged bytes.
size_t CharacterLength(const std::string& s, size_t at)
{
    if (at >= s.size())
        return 0;
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A character cut off by the end of the text counts as single bytes: E2 82 AC is 3, but E2 82
    // at the end is 1.
    if (at + n > s.size())
        n = 1;
    for (size_t i = 1; i < n; i++)
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80)
            return 1;
    return n;
}

namespace {

// length must come from CharacterLength for the same position, which guarantees that the
// continuation bytes are there. A length of 1 returns the raw byte, also for a bad one.
char32_t DecodeAt(const std::string& s, size_t at, size_t length)
{
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (length == 1)
        return c;
    // The mask strips the length marker from the first byte: 0x0F for three bytes. E2 82 AC gives
    // 2, then 0x82, then 0x20AC.
    char32_t value = c & (0x7F >> length);
    for (size_t i = 1; i < length; i++)
        value = value << 6 | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return value;
}

// Characters that take no cell of their own: combining and other marks,
// joiners and direction marks, the byte-order mark.
constexpr std::pair<char32_t, char32_t> kZeroWidth[] = {
    {0x0300, 0x034E}, {0x0360, 0x0362}, {0x0483, 0x0486}, {0x0488, 0x0489}, {0x0591, 0x05A1}, {0x05A3, 0x05B9},
    {0x05BB, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C4}, {0x064B, 0x0655}, {0x0670, 0x0670},
    {0x06D6, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711}, {0x0730, 0x074A},
    {0x07A6, 0x07B0}, {0x0901, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0954},
    {0x0962, 0x0963}, {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3},
    {0x0A02, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71},
    {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0B01, 0x0B01},
    {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F}, {0x0B41, 0x0B43}, {0x0B4D, 0x0B4D}, {0x0B56, 0x0B56}, {0x0B82, 0x0B82},
    {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
    {0x0CBF, 0x0CBF}, {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0D41, 0x0D43}, {0x0D4D, 0x0D4D}, {0x0DCA, 0x0DCA},
    {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F90, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6}, {0x102D, 0x1030}, {0x1032, 0x1032}, {0x1036, 0x1037}, {0x1039, 0x1039}, {0x1058, 0x1059},
    {0x1160, 0x11FF}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x180B, 0x180E}, {0x18A9, 0x18A9},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0x20D0, 0x20E3}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xFB1E, 0xFB1E}, {0xFE20, 0xFE23}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

bool IsZeroWidth(char32_t c)
{
    // The binary search needs kZeroWidth sorted and free of overlaps, so a new range must go in at
    // its place.
    const auto* end = std::end(kZeroWidth);
    const auto* at = std::upper_bound(std::begin(kZeroWidth), end, c,
                                      [](char32_t value, const auto& range) { return value < range.first; });
    // The last range starting at or before c is the only one that can hold it. For 0x0350 that is
    // the range ending at 0x034E, so the answer is no.
    return at != std::begin(kZeroWidth) && c <= (at - 1)->second;
}

bool IsDoubleWidth(char32_t c)
{
    // Settles this block at once; the five exceptions in it are single width.
    if (c >= 0x2E80 && c <= 0xA4CF)
        return c != 0x300A && c != 0x300B && c != 0x301A && c != 0x301B && c != 0x303F;
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF5F) || (c >= 0xFFE0 && c <= 0xFFE6) ||
           (c >= 0x20000 && c <= 0x2FFFF);
}

int ColumnWidth(char32_t c)
{
    // Tested before the double width, because marks such as 0x302A and 0x3099 lie inside the wide
    // block and would otherwise count 2. Control characters, tabs included, also count 0.
    if (c < 32 || (c >= 127 && c <= 159) || IsZeroWidth(c))
        return 0;
    return IsDoubleWidth(c) ? 2 : 1;
}

}  // namespace

size_t CountColumns(const std::string& s)
{
    size_t columns = 0;
    // The loop condition keeps at inside the text, so n is never 0 here.
    for (size_t at = 0; at < s.size();) {
        const size_t n = CharacterLength(s, at);
        columns += static_cast<size_t>(ColumnWidth(DecodeAt(s, at, n)));
        at += n;
    }
    return columns;
}

long ComputeStringWidth(const std::string& text, bool utf8)
{
    // Text that begins with a NUL has no width, even if more characters follow.
    if (text.empty() || text[0] == '\0')
        return 0;
    // The flag matters outside ASCII: a two-byte accented letter is one column, 6400, as UTF-8 but
    // 12800 when bytes are counted.
    return static_cast<long>(utf8 ? CountColumns(text) : text.size()) * kCellWidth;
}
