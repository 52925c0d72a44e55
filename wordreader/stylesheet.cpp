/*
 * Reads the style sheets of Word files into entries that hold a style and a font each, and keeps
 * the list of styles met in the text. A style is stored as changes to its base, so both readers go
 * over the sheet in passes: an entry is filled once its base is, starting as a copy of it, until a
 * pass gets nothing further. The map from istd to entry index serves the search for bases during
 * reading and the Find lookups afterwards. StyleList is separate: it corrects each style as it is
 * added and answers which istd applies at a sequence position.
 */
#include "wordreader/stylesheet.h"

#include <algorithm>

#include "wordreader/codepages.h"

using wordbytes::Bytes;
using wordbytes::Fits;
using wordbytes::U16;
using wordbytes::U8;

namespace {

constexpr uint16_t kNoBase1 = 4094;
constexpr uint16_t kNoBase2 = 4095;
constexpr uint8_t kWord2NoBase = 222;
constexpr uint8_t kRecordBuiltIn = 255;
constexpr uint16_t kMaxSpacing = 2160;
constexpr uint16_t kHeadingMinSpacing = 120;
constexpr unsigned kParagraphStyle = 1;
constexpr unsigned kCharacterStyle = 2;

bool IsNoStyle(uint16_t istd) { return istd == kNoStyle || istd == kNoBase1 || istd == kNoBase2; }

// Stands in for formatting that a Word 1/2 sheet marks as built in instead of storing it. It
// changes single fields, so the caller sets style and font to their defaults first.
void ApplyBuiltIn(uint8_t code, StyleInfo& style, FontInfo& font)
{
    // The indent grows as the code falls: 239 gives 0, 238 gives 360 and 233 gives 2160. The next
    // range does the same in steps of 720, from 232 down to 225.
    if (code >= 233 && code <= 239)
        style.leftIndent = static_cast<int16_t>(360 * (239 - code));
    else if (code >= 225 && code <= 232) {
        style.leftIndent = static_cast<int16_t>(720 * (232 - code));
        style.rightIndent = 720;
    } else if ((code >= 246 && code <= 250) || code == 255)
        style.leftIndent = 720;
    else if (code == 251 || code == 252)
        style.leftIndent = 360;
    else if (code == 253)
        style.spaceBefore = 120;
    else if (code == 254)
        style.spaceBefore = 240;

    if (code == 223 || code == 244)
        font.fontSize = 16;
    else if (code >= 246 && code <= 248)
        font.fontStyle |= kFontItalic;
    else if (code == 249)
        font.fontStyle |= kFontUnderline;
    else if (code == 250)
        font.fontStyle |= kFontBold;
    else if (code == 251) {
        font.fontStyle |= kFontUnderline;
        font.fontSize = 24;
    } else if (code == 252) {
        font.fontStyle |= kFontBold;
        font.fontSize = 24;
    } else if (code == 253) {
        font.fontNumber = 2;
        font.fontStyle |= kFontBold;
        font.fontSize = 24;
    } else if (code == 254) {
        font.fontNumber = 2;
        font.fontStyle |= kFontBold | kFontUnderline;
        font.fontSize = 24;
    }
}

// The table goes first, so 0xF020 becomes a space although it lies in the private use range.
// Private use and control characters left over have no printable meaning and become an arrow for
// formats 23 and 25, otherwise a bullet.
char32_t MapListChar(uint16_t c, uint8_t format)
{
    static const std::pair<uint16_t, char32_t> kMap[] = {
        {0, 0x2022},      {0xB7, 0x2022},   {0xFE, 0x2022},   {0xF021, 0x2022}, {0xF043, 0x2022},
        {0xF06C, 0x2022}, {0xF093, 0x2022}, {0xF0B7, 0x2022}, {0x96, 0x2013},   {0xF02D, 0x2013},
        {0xA8, 0x2666},   {0xDE, 0x21D2},   {0xE0, 0x25CA},   {0xF074, 0x25CA}, {0xE1, 0x2329},
        {0xF020, 0x0020}, {0xF041, 0x270C}, {0xF066, 0x03D5}, {0xF06E, 0x25A0}, {0xF06F, 0x25A1},
        {0xF070, 0x25A1}, {0xF0A8, 0x25A1}, {0xF071, 0x2751}, {0xF075, 0x25C6}, {0xF077, 0x25C6},
        {0xF076, 0x2756}, {0xF0A7, 0x25AA}, {0xF0D8, 0x27A2}, {0xF0E5, 0x2199}, {0xF0F0, 0x21E8},
        {0xF0FC, 0x2713},
    };
    for (const auto& [from, to] : kMap)
        if (from == c)
            return to;
    if ((c >= 0xE000 && c <= 0xF8FF) || c < 0x20 || c == 0x7F)
        return format == 23 || format == 25 ? 0x2190 : 0x2022;
    return c;
}

// Picks a plain character of similar shape for output that is not UTF-8: the check mark 0x2713
// becomes 'V'. ASCII passes unchanged and everything else becomes the caller's bullet.
char EightBitListChar(char32_t c, char bullet)
{
    switch (c) {
    case 0x03D5: case 0x25A1: case 0x25C6: case 0x25CA: case 0x2751: return 'o';
    case 0x2013: case 0x2500: case 0x2666: return '-';
    case 0x2190: case 0x2199: case 0x2329: return '<';
    case 0x21D2: return '=';
    case 0x21E8: case 0x27A2: return '>';
    case 0x25A0: case 0x25AA: return '.';
    case 0x270C: return 'x';
    case 0x2713: return 'V';
    case 0x2756: return '*';
    default: break;
    }
    if (c < 0x80)
        return static_cast<char>(c);
    return bullet;
}

// A walk through a Word 1/2 sheet table: entries of a length byte and that
// many bytes (255: no bytes).
struct Table {
    size_t at;
    size_t end;
    // Steps to the next entry and gives its length and where its bytes begin. Only the length byte
    // is known to lie in the sheet, so a caller must check the bytes with Fits before using them.
    bool Next(Bytes b, uint8_t& length, size_t& data)
    {
        if (at >= end || at >= b.size())
            return false;
        length = b[at];
        data = at + 1;
        // 255 is a mark and not a length: only the length byte is passed over. A length of 3 moves
        // on by 4.
        at += length == kRecordBuiltIn ? 1 : 1u + length;
        return true;
    }
};

}  // namespace

StyleInfo DefaultStyle() { return StyleInfo(); }

FontInfo DefaultFont(unsigned number)
{
    FontInfo font;
    // The font number is held in 8 bits, so a larger one falls back to font 0 instead of being cut
    // to an unrelated number.
    font.fontNumber = number < 256 ? static_cast<uint8_t>(number) : 0;
    return font;
}

// Mirrors the two heading ranges: 254 becomes 1 and 246 becomes 9, and 1 to 9 go the other way.
// 222 becomes the "no base" value 4095, and other codes stay as they are.
uint16_t Stc2Istd(uint8_t code)
{
    if ((code >= 1 && code <= 9) || (code >= 246 && code <= 254))
        return static_cast<uint16_t>(255 - code);
    if (code == kWord2NoBase)
        return kNoBase2;
    return code;
}

int NumType(uint8_t level)
{
    if (level >= 1 && level <= 9)
        return 1;
    if (level == 10)
        return 2;
    if (level == 11)
        return 3;
    if (level == 12)
        return 4;
    return 0;
}

// Headings never count as lists, whatever numbering they carry. From version 8 the list index
// decides, before that the number level.
bool StyleImpliesList(const StyleInfo& style, int version)
{
    if (style.istd >= 1 && style.istd <= 9)
        return false;
    return version >= 8 ? style.listIndex != 0 : style.numberLevel != 0;
}

// While a sheet is being read the map holds filled entries only, so -1 tells the readers that a
// base is not ready yet.
int StyleSheet::IndexOf(uint16_t istd) const
{
    const auto found = mByIstd.find(istd);
    return found == mByIstd.end() ? -1 : static_cast<int>(found->second);
}

// Call this after the entry's istd is final, because the entry is filed under it. If two entries
// share an istd the lower index wins, even when it is filled in a later pass.
void StyleSheet::MarkFilled(size_t index)
{
    mEntries[index].filled = true;
    const auto [at, added] = mByIstd.emplace(mEntries[index].style.istd, index);
    if (!added && at->second > index)
        at->second = index;
}

// Rebuilds the map in index order with every entry in it, those given defaults at the end
// included. emplace keeps the first of equal keys, which is the rule MarkFilled follows.
void StyleSheet::Finish()
{
    mByIstd.clear();
    for (size_t i = 0; i < mEntries.size(); i++) {
        mEntries[i].filled = true;
        mByIstd.emplace(mEntries[i].style.istd, i);
    }
}

// The pointer leads into mEntries and is good only until the next sheet is read.
const StyleSheet::Entry* StyleSheet::Find(uint16_t istd) const
{
    if (IsNoStyle(istd))
        return nullptr;
    const auto found = mByIstd.find(istd);
    return found == mByIstd.end() ? nullptr : &mEntries[found->second];
}

void StyleSheet::FillStyle(uint16_t istd, StyleInfo& style) const
{
    if (const Entry* e = Find(istd)) {
        style = e->style;
        return;
    }
    // An unknown style gets default formatting but keeps the number asked for.
    style = DefaultStyle();
    style.istd = istd;
}

void StyleSheet::FillFont(uint16_t istd, FontInfo& font) const
{
    if (const Entry* e = Find(istd)) {
        font = e->font;
        return;
    }
    font = DefaultFont(0);
}

void FillFontFromStylesheet(const StyleSheet* sheet, uint16_t istd, FontInfo& font)
{
    if (sheet)
        sheet->FillFont(istd, font);
    else
        font = DefaultFont(0);
}

void StyleSheet::Read6(Bytes sheet) { ReadModern(sheet, false, nullptr); }
void StyleSheet::Read8(Bytes sheet, const ListRegistry* lists) { ReadModern(sheet, true, lists); }

// Needs listIndex and listLevel already set, so it runs after the style's own properties are read.
// The list overrides numbering and list character, but its indent is used only when the style has
// no positive one.
void ApplyListDefinition(StyleInfo& style, const ListRegistry& lists)
{
    if (style.listIndex == kOwnListFormat)
        return;
    const ListInfo* info = lists.Find(style.listIndex, style.listLevel);
    if (!info)
        return;
    style.noRestart = info->values.noRestart;
    style.startAt = static_cast<uint16_t>(info->values.startAt);
    style.listChar = info->values.listChar;
    style.numberFormat = info->values.numberFormat;
    if (style.leftIndent <= 0)
        style.leftIndent = info->values.leftIndent;
}

void StyleSheet::ReadModern(Bytes sheet, bool word8, const ListRegistry* lists)
{
    // Cleared before the size test, so a sheet too short to read leaves no styles from an earlier
    // one.
    mEntries.clear();
    mByIstd.clear();
    if (!Fits(sheet, 0, 16))
        return;
    const size_t header = U16(sheet, 0);
    const size_t count = U16(sheet, 2);
    const size_t fixed = U16(sheet, 4);
    const unsigned defaultFont = U16(sheet, 14);
    // Where each entry lies; entries past the sheet stay unread.
    std::vector<std::pair<size_t, size_t>> spans;
    // The header's length word does not count itself, hence the 2: a header of 18 bytes puts the
    // first entry at 20. Each entry likewise has a size word followed by that many bytes.
    size_t at = header + 2;
    for (size_t i = 0; i < count && Fits(sheet, at, 2); i++) {
        const size_t size = U16(sheet, at);
        if (!Fits(sheet, at, size + 2))
            break;
        spans.emplace_back(at, size);
        at += size + 2;
    }
    // Sized by the stated count, even if fewer entries were found. The vector is not resized
    // during the passes, which keeps the references into it valid.
    mEntries.assign(count, Entry());
    // A pass that resolves no further style ends the loop, so styles that name each other as base
    // cannot keep it running.
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t i = 0; i < spans.size(); i++) {
            Entry& entry = mEntries[i];
            if (entry.filled)
                continue;
            const auto [start, size] = spans[i];
            const Bytes e = sheet.subspan(start, size + 2);
            if (size == 0) {
                entry.style = DefaultStyle();
                entry.font = DefaultFont(defaultFont);
                MarkFilled(i);
                continue;
            }
            // The low 4 bits are the kind and the upper 12 the base: 0x0011 is a paragraph style
            // based on istd 1, and 0xFFF1 one without a base.
            const uint16_t w = U16(e, 4);
            const unsigned kind = w & 0xF;
            const uint16_t base = static_cast<uint16_t>(w >> 4);
            if (base == kNoBase1 || base == kNoBase2) {
                entry.style = DefaultStyle();
                entry.font = DefaultFont(defaultFont);
            } else {
                const int b = IndexOf(base);
                if (b < 0)
                    continue;  // its base comes in a later pass, or never
                entry.style = mEntries[static_cast<size_t>(b)].style;
                entry.font = mEntries[static_cast<size_t>(b)].font;
                // The copy carries the base's istd, which must not be filed a second time. A
                // paragraph style gets its own number from its first group below.
                entry.style.istd = kNoStyle;
            }
            progress = true;
            const uint16_t next = U16(e, 6);
            // Split the same way: 0x0012 means two property groups and istd 1 as the next style.
            entry.style.istdNext = static_cast<uint16_t>(next >> 4);
            const unsigned groups = next & 0xF;

            // The groups follow the name, which takes two bytes a character in Word 8 and one
            // before it. With 10 fixed bytes and 6 characters the Word 8 group is at 10 + 0 + 12 +
            // 6 = 28; in the older form 8 fixed bytes and 7 characters give 19, made even to 20.
            size_t group = word8 ? fixed + (fixed & 1) + 2 * U16(e, fixed + 2) + 6 : fixed + U8(e, fixed + 2) + 4;
            if (!word8)
                group += group & 1;
            // Both the length word and the bytes it announces must lie inside the entry; the
            // subspan calls below rely on it.
            const auto fits = [&e](size_t g) { return g + 2 <= e.size() && Fits(e, g + 2, U16(e, g)); };
            if (fits(group)) {
                if (kind == kParagraphStyle && groups >= 1) {
                    const size_t length = U16(e, group);
                    // The length counts the two bytes of the istd, so it must be at least 2 or
                    // length - 2 would wrap.
                    if (length > 1) {
                        entry.style.istd = U16(e, group + 2);
                        const Bytes sprms = e.subspan(group + 4, length - 2);
                        if (word8) {
                            Get8StyleInfo(sprms, entry.style);
                            if (lists)
                                ApplyListDefinition(entry.style, *lists);
                        } else
                            Get6StyleInfo(sprms, entry.style);
                    }
                    // Groups start at even offsets: a length of 5 moves on by 2 + 5 + 1 = 8.
                    group += 2 + length + (length & 1);
                }
                // Character properties are the second group of a paragraph style but the first of
                // a character style. The position has moved for a paragraph style, so the fit is
                // tested again.
                if ((kind == kParagraphStyle && groups > 1) || (kind == kCharacterStyle && groups >= 1)) {
                    if (fits(group) && U16(e, group) != 0) {
                        const Bytes sprms = e.subspan(group + 2, U16(e, group));
                        if (word8)
                            Get8FontInfo(sprms, entry.font, nullptr, kNoStyle);
                        else
                            Get6FontInfo(sprms, entry.font, nullptr, kNoStyle);
                    }
                }
            }
            MarkFilled(i);
        }
    }
    // What is left has a base that was never filled, or lies past the readable part of the sheet;
    // it gets the defaults.
    for (Entry& entry : mEntries) {
        if (!entry.filled) {
            entry.style = DefaultStyle();
            entry.font = DefaultFont(defaultFont);
        }
    }
    Finish();
}

void StyleSheet::Read2(Bytes sheet, int version)
{
    mEntries.clear();
    mByIstd.clear();
    if (!Fits(sheet, 0, 4))
        return;
    const unsigned builtIns = U16(sheet, 0);
    const size_t names = 2;
    // Each table begins with a length word that counts itself, so its start plus that length is
    // the start of the next one. A name table of 20 bytes at 2 puts the character table at 22.
    const size_t chpx = names + U16(sheet, names);
    const size_t papx = chpx + U16(sheet, chpx);
    const size_t pairs = papx + U16(sheet, papx);
    if (!Fits(sheet, pairs, 2))
        return;
    const size_t count = U16(sheet, pairs);
    mEntries.assign(count, Entry());
    for (bool progress = true; progress;) {
        progress = false;
        // The walks start again with each pass, because the entries have varying lengths and can
        // only be reached in order.
        Table nameTable{names + 2, chpx};
        Table chpxTable{chpx + 2, papx};
        Table papxTable{papx + 2, pairs};
        for (size_t j = 0; j < count; j++) {
            uint8_t nameLength = 0, chpxLength = 0, papxLength = 0;
            size_t nameAt = 0, chpxAt = 0, papxAt = 0;
            // All three tables must advance before a filled entry is skipped; otherwise later
            // entries would be paired with the wrong records.
            const bool haveName = nameTable.Next(sheet, nameLength, nameAt);
            const bool haveChpx = chpxTable.Next(sheet, chpxLength, chpxAt);
            const bool havePapx = papxTable.Next(sheet, papxLength, papxAt);
            Entry& entry = mEntries[j];
            if (entry.filled)
                continue;
            const size_t pairAt = pairs + 2 + 2 * j;
            // The built-in styles come first and their codes wrap below zero: with 2 of them,
            // entry 0 has code 254, entry 1 has 255 and entry 2 has 0.
            const uint8_t code = static_cast<uint8_t>((j - builtIns) & 0xFF);
            // An entry without a name or without its pair of codes is an empty slot and gets the
            // defaults at once.
            if (!haveName || nameLength == kRecordBuiltIn || !Fits(sheet, pairAt, 2)) {
                entry.style = DefaultStyle();
                entry.font = DefaultFont(0);
                MarkFilled(j);
                progress = true;
                continue;
            }
            const uint8_t nextCode = sheet[pairAt];
            const uint8_t baseCode = sheet[pairAt + 1];
            // One built-in mark in either table is enough to take the fixed formatting, and the
            // base is then not looked at.
            if ((haveChpx && chpxLength == kRecordBuiltIn) || (havePapx && papxLength == kRecordBuiltIn)) {
                entry.style = DefaultStyle();
                entry.font = DefaultFont(0);
                ApplyBuiltIn(code, entry.style, entry.font);
            } else {
                if (baseCode == kWord2NoBase) {
                    entry.style = DefaultStyle();
                    entry.font = DefaultFont(0);
                } else {
                    const int b = IndexOf(Stc2Istd(baseCode));
                    // The base is not filled yet, so the entry waits for a later pass.
                    if (b < 0)
                        continue;
                    entry.style = mEntries[static_cast<size_t>(b)].style;
                    entry.font = mEntries[static_cast<size_t>(b)].font;
                }
                if (haveChpx && chpxLength != 0 && Fits(sheet, chpxAt, chpxLength)) {
                    const Bytes record = sheet.subspan(chpxAt, chpxLength);
                    if (version == 1)
                        Get1FontInfo(record, entry.font);
                    else
                        Get2FontInfo(record, entry.font);
                }
                // The first 7 bytes of a paragraph record are not properties: a record of 10 bytes
                // leaves 3 to read.
                if (havePapx && papxLength > 7 && Fits(sheet, papxAt, papxLength))
                    Get2StyleInfo(sheet.subspan(papxAt + 7, papxLength - 7u), entry.style);
            }
            // Set after the copy from the base, which brought the base's numbers along, and before
            // MarkFilled, which files the entry under this istd.
            entry.style.istd = Stc2Istd(code);
            entry.style.istdNext = Stc2Istd(nextCode);
            MarkFilled(j);
            progress = true;
        }
    }
    for (Entry& entry : mEntries) {
        if (!entry.filled) {
            entry.style = DefaultStyle();
            entry.font = DefaultFont(0);
        }
    }
    Finish();
}

// Brings a style into the range the output can use and chooses the text of its list mark.
// Afterwards leftIndent is not negative and rightIndent is not positive.
void CorrectStyleValues(StyleInfo& style, bool utf8, char bullet)
{
    const bool heading = style.istd >= 1 && style.istd <= 9;
    for (uint16_t* space : {&style.spaceBefore, &style.spaceAfter}) {
        // The top bit marks a negative distance, which becomes 0. The heading minimum is applied
        // last, so a heading with 0xFFF6 goes to 0 and then to 120, while 3000 becomes 2160 in any
        // style.
        if (*space & 0x8000)
            *space = 0;
        else if (*space > kMaxSpacing)
            *space = kMaxSpacing;
        if (heading && *space < kHeadingMinSpacing)
            *space = kHeadingMinSpacing;
    }
    if (style.leftIndent < 0)
        style.leftIndent = 0;
    if (style.rightIndent > 0)
        style.rightIndent = 0;

    const uint16_t c = style.listChar;
    if (c <= 127 && c >= 0x20 && c != 0x7F) {
        style.listCharText = std::string(1, static_cast<char>(c));
        return;
    }
    // Any other format is a numbered one here, and its number is followed by a full stop when the
    // style gives no printable ASCII character.
    if (style.numberFormat != 23 && style.numberFormat != 25 && style.numberFormat != 255) {
        style.listCharText.assign(1, '.');
        return;
    }
    // With format 23, 0xF0B7 maps to 0x2022, which is written as UTF-8 or, in an 8-bit character
    // set, as the caller's bullet.
    const char32_t mapped = MapListChar(c, style.numberFormat);
    style.listCharText.clear();
    if (utf8)
        AppendUTF8(style.listCharText, mapped);
    else
        style.listCharText = std::string(1, EightBitListChar(mapped, bullet));
}

void StyleList::Add(StyleInfo style, uint64_t sequence, bool utf8, char bullet)
{
    if (style.startOffset == kNoStart)
        return;
    CorrectStyleValues(style, utf8, bullet);
    // A second style at the same offset replaces the first but keeps its sequence, so neither the
    // order nor the middle index changes.
    if (!mEntries.empty() && mEntries.back().startOffset == style.startOffset) {
        style.sequence = mEntries.back().sequence;
        mEntries.back() = std::move(style);
        return;
    }
    style.sequence = sequence;
    // Equal numbers count as out of order too. Once this is false it stays so until Clear, and
    // IstdAt gives up its shortcuts.
    if (!mEntries.empty() && sequence <= mEntries.back().sequence)
        mInSequence = false;
    mEntries.push_back(std::move(style));
    // Keeps mMiddle at half the number of entries: 1 after two, 2 after four.
    if (mEntries.size() % 2 == 0)
        mMiddle++;
}

// Finds the entry with the highest sequence not above the one asked for; among equals the later
// one wins, and 0 is returned when there is none. With 10, 20, 30 and 40 stored, asking for 35
// starts at 30 and stops at 40, while asking for 25 starts at the front and ends with 20.
uint16_t StyleList::IstdAt(uint64_t sequence) const
{
    if (sequence == kNoStart || mEntries.empty())
        return 0;
    size_t start = 0;
    // Skipping the first half is right only in ordered lists; otherwise a better match could lie
    // in front of the middle.
    if (mInSequence && mMiddle < mEntries.size() && mEntries[mMiddle].sequence < sequence)
        start = mMiddle;
    const StyleInfo* best = nullptr;
    for (size_t i = start; i < mEntries.size(); i++) {
        const StyleInfo& e = mEntries[i];
        if (e.sequence > sequence) {
            if (mInSequence)
                break;
            continue;
        }
        if (!best || e.sequence >= best->sequence)
            best = &e;
    }
    return best ? best->istd : 0;
}

// The middle index and the order flag describe the entries, so they must be reset together with
// them.
void StyleList::Clear()
{
    mEntries.clear();
    mMiddle = 0;
    mInSequence = true;
}
