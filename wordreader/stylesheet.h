#pragma once
// The style sheet of a document (one complete StyleInfo and FontInfo per
// style, each resolved against its base style) and the style list (the
// paragraph runs in document order, normalised as they enter).
//
// Word 6/7 and 97 sheet: u16 header size s, entries from s + 2; header bytes
// 2-3 entry count, 4-5 fixed entry size b, 14-15 default font. Entry: u16
// size z (0: empty slot), bytes 4-5 kind (low 4 bits) and base (w / 16),
// 6-7 next style (w / 16) and group count (low 4 bits); name at b + 2; then
// property groups (u16 length L, L bytes; odd L padded): paragraph group
// (u16 style index, sprms), character group (sprms).
// Word 1/2 sheet: u16 built-in code count c; four tables, each led by its
// u16 size (names, character records, paragraph records), the last by its
// entry count (pairs of next and base style codes). Entry j has code
// (j - c) mod 256; a record length of 255 is a built-in style.
//
// A base that never resolves (missing, or a cycle) leaves the entry with the
// defaults. Every entry read is checked against the sheet.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "wordreader/bytes.h"
#include "wordreader/listregistry.h"
#include "wordreader/properties.h"

StyleInfo DefaultStyle();
FontInfo DefaultFont(unsigned number);

// Word 1/2 style code to style index.
uint16_t Stc2Istd(uint8_t code);
// 1 outline numbering (levels 1-9), 2 (10), 3 (11), 4 paused (12), else 0.
int NumType(uint8_t level);
bool StyleImpliesList(const StyleInfo& style, int version);

class StyleSheet {
public:
    struct Entry {
        StyleInfo style;
        FontInfo font;
        bool filled = false;
    };

    void Read2(wordbytes::Bytes sheet, int version);
    void Read6(wordbytes::Bytes sheet);
    void Read8(wordbytes::Bytes sheet, const ListRegistry* lists = nullptr);

    // The entry with that style index, or the default style (istd set to the
    // one asked for) / default font.
    void FillStyle(uint16_t istd, StyleInfo& style) const;
    void FillFont(uint16_t istd, FontInfo& font) const;

    const std::vector<Entry>& Entries() const { return mEntries; }
    bool Empty() const { return mEntries.empty(); }

private:
    int IndexOf(uint16_t istd) const;  // filled entries only
    void MarkFilled(size_t index);
    void Finish();
    const Entry* Find(uint16_t istd) const;
    void ReadModern(wordbytes::Bytes sheet, bool word8, const ListRegistry* lists);
    std::vector<Entry> mEntries;
    // Style index to the first entry (by position) that has it: filled ones
    // while the sheet is read, all of them afterwards.
    std::unordered_map<uint16_t, size_t> mByIstd;
};

// Word 97: the list definition named by the style's list index and level
// gives its numbering (unless the style carries its own, index 2047).
void ApplyListDefinition(StyleInfo& style, const ListRegistry& lists);

// FillFont through a sheet that may be absent.
void FillFontFromStylesheet(const StyleSheet* sheet, uint16_t istd, FontInfo& font);

// Clamped spacing and indents, and the list character as text (UTF-8 output
// or one character of an 8-bit output, whose bullet byte is bullet).
void CorrectStyleValues(StyleInfo& style, bool utf8, char bullet = '.');

class StyleList {
public:
    // Ignores a run without start; replaces the last one with the same start.
    void Add(StyleInfo style, uint64_t sequence, bool utf8, char bullet = '.');
    const std::vector<StyleInfo>& Entries() const { return mEntries; }
    bool InSequence() const { return mInSequence; }
    // The style of the run that holds a text sequence number, or 0.
    uint16_t IstdAt(uint64_t sequence) const;
    void Clear();

private:
    std::vector<StyleInfo> mEntries;
    size_t mMiddle = 0;
    bool mInSequence = true;
};
