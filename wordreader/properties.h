#pragma once
// The formatting records the property readers fill, and the interpreters of
// property modifiers (sprms) for each Word version.
//
// Sprm strings: Word 1/2 and 6/7 codes are one byte, Word 97 codes two bytes
// (the top three bits give the operand size). Operands are little-endian.
// Every interpreter reads only inside the string it is given.

#include <array>
#include <cstdint>
#include <string>

#include "wordreader/bytes.h"

inline constexpr uint32_t kNoStart = 0xFFFFFFFF;
inline constexpr uint16_t kNoStyle = 0xFFFF;
inline constexpr uint16_t kOwnListFormat = 2047;
inline constexpr int kMaxColumns = 31;

// One paragraph run, or one style sheet entry.
struct StyleInfo {
    uint32_t startOffset = 0;
    bool numPause = false;
    bool noRestart = false;
    uint16_t istd = kNoStyle;
    uint16_t istdNext = kNoStyle;
    uint16_t startAt = 1;
    uint16_t spaceBefore = 0;
    uint16_t spaceAfter = 0;
    uint16_t listIndex = 0;
    uint16_t listChar = 0;
    int16_t leftIndent = 0;
    int16_t firstLineIndent = 0;
    int16_t rightIndent = 0;
    uint8_t alignment = 0;
    uint8_t numberFormat = 0;
    uint8_t numberLevel = 0;
    uint8_t listLevel = 9;
    std::string listCharText;  // filled when the run enters the style list
    uint64_t sequence = 0;     // text position of startOffset, in the style list
};

enum FontStyleBits : uint16_t {
    kFontBold = 0x0001,
    kFontItalic = 0x0002,
    kFontUnderline = 0x0004,
    kFontCapitals = 0x0008,
    kFontSmallCapitals = 0x0010,
    kFontStrike = 0x0020,
    kFontHidden = 0x0040,
    kFontDeleted = 0x0080,
    kFontSuperscript = 0x0100,
    kFontSubscript = 0x0200,
};

struct FontInfo {
    uint32_t startOffset = 0;
    uint16_t fontStyle = 0;
    uint16_t fontSize = 20;  // half points
    uint8_t fontNumber = 0;
    uint8_t fontColor = 0;
};

struct RowInfo {
    uint32_t fileOffsetStart = kNoStart;
    uint32_t fileOffsetEnd = kNoStart;
    uint32_t charPosStart = kNoStart;
    uint32_t charPosEnd = kNoStart;
    std::array<int16_t, 32> columnWidth{};
    uint8_t columnCount = 0;
    uint8_t borderInfo = 0;  // 0x01 top, 0x02 left, 0x04 bottom, 0x08 right
};

struct SectionInfo {
    bool newPage = true;
    uint16_t needPrevLevels = 0;
    uint16_t hangingIndent = 0;
    std::array<uint8_t, 9> levelFormat{};
    uint8_t hdrFtrSpec = 0;
};

enum RowVerdict : int {
    kRowNothing = 0,
    kRowInCell = 1,
    kRowNotInTable = 2,
    kRowEnd = 3,
    kRowNotEnd = 4,
};

// Full length of the sprm at pos (code and operand).
size_t InfoLength2(wordbytes::Bytes b, size_t pos);
size_t InfoLength6(wordbytes::Bytes b, size_t pos);
size_t InfoLength8(wordbytes::Bytes b, size_t pos);

// Paragraph sprms into a StyleInfo. The Word 97 form collects a numbering
// descriptor of its own (list index 2047) and applies it at the end; the
// lookup of list definitions is the caller's.
void Get2StyleInfo(wordbytes::Bytes sprms, StyleInfo& style);
void Get6StyleInfo(wordbytes::Bytes sprms, StyleInfo& style);
void Get8StyleInfo(wordbytes::Bytes sprms, StyleInfo& style);

// Row sprms into a RowInfo; the verdict. A column definition of 32 or more
// columns throws WordReaderError ("The number of columns is corrupt").
RowVerdict Get2RowInfo(wordbytes::Bytes sprms, RowInfo& row);
RowVerdict Get6RowInfo(wordbytes::Bytes sprms, RowInfo& row);
RowVerdict Get8RowInfo(wordbytes::Bytes sprms, RowInfo& row);

class StyleSheet;

// Character properties. The sprm forms take the sheet and the style index
// the reset sprm restores (kNoStyle for none).
void Get1FontInfo(wordbytes::Bytes record, FontInfo& font);
void Get2FontInfo(wordbytes::Bytes record, FontInfo& font);
void Get6FontInfo(wordbytes::Bytes sprms, FontInfo& font, const StyleSheet* sheet, uint16_t resetStyle);
void Get8FontInfo(wordbytes::Bytes sprms, FontInfo& font, const StyleSheet* sheet, uint16_t resetStyle);

// Small capitals and super/subscript sizes, size clamped to 8..240, colour 8
// to 16, small capitals shown as capitals.
void CorrectFontValues(FontInfo& font);

// Text widths of the plain-text outputs: one cell is 6400 millipoints.
inline constexpr long kCellWidth = 6400;
// Display columns of UTF-8 text (wide characters count 2, combining 0).
size_t CountColumns(const std::string& utf8);
// Bytes of the UTF-8 character at the start of the text (1 for a bad byte).
size_t CharacterLength(const std::string& utf8, size_t at = 0);
// Width in millipoints: columns x 6400 for UTF-8 output, bytes x 6400 else.
long ComputeStringWidth(const std::string& text, bool utf8);
