#pragma once
// The plain-text writer and the line layout the text decoder uses.
//
// Widths are in millipoints: one character cell is 6400 (the crawler's 76
// columns are 486400). The writer's own position is in drawing units, 4096
// to a cell. Each written line is preceded by a line feed; the text ends
// with one more.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "wordreader/properties.h"

inline constexpr long kCellMillipoints = 6400;

// The line width for a width option in characters: none for 0.
long LineWidthFor(int widthOption);
inline constexpr long kNoLineLimit = 0x7FFFFFFF;

// Display cells of UTF-8 text (of 8-bit text: its bytes), times 6400.
long TextWidth(const std::string& text, bool utf8 = true);

// Where a line that is too long breaks: its last space, or last hyphen not
// after a space, past the first byte; npos when it has none.
size_t FindLineBreak(const std::string& line);

// Number texts for list and heading numbers; empty for 0 (and letters
// above 18278).
std::string RomanNumber(unsigned n, bool upper);
std::string AlphaNumber(unsigned n, bool upper);

// Heading numbers: the counters of the nine heading levels, raised by
// headings 1 to 9 (style indexes 1 to 9); the number text ("2.1 ") when the
// style's number level is an outline level, with the higher levels when the
// section asks for previous levels. Empty otherwise.
class HeadingCounters {
public:
    std::string Next(const StyleInfo& style, const SectionInfo& section);
    void Reset() { mCounters.fill(0); }

private:
    std::array<unsigned, 9> mCounters{};
};

class PlainTextWriter {
public:
    explicit PlainTextWriter(std::FILE* output) : mOutput(output) {}

    void SetLeftIndentation(long millipoints) { mLeft = millipoints * 16 / 25; }
    // An 8-bit output: one byte is one cell, and nbsp (the character set's
    // non-breaking space) is written as a plain space.
    void SetEightBitOutput(uint8_t nbsp)
    {
        mUtf8 = false;
        mNbsp = static_cast<char>(nbsp);
    }
    // Writes a line (aligned: 1 centred, 2 right) on a new line.
    void WriteLine(const std::string& text, long lineWidth, int alignment);
    // A line cut by the width: justified (alignment 3) by spreading the
    // missing cells over the gaps between words, later gaps first; other
    // alignments as WriteLine.
    void JustifyLine(const std::string& text, long lineWidth, long rightIndent, int alignment);
    void MoveToNextLine();
    void StartOfParagraph(long spaceBefore);
    void EndOfParagraph(long spaceAfter);
    void Epilogue();

    // Writes a table row: the row text with cells separated by 7, in cells
    // of the row's column widths, framed by '|'; with width option 0 a cell
    // widens to its longest line, so its text is written whole. A row with
    // fewer cells than columns is written when keepMerged, else dropped
    // (false).
    bool WriteTableRow(const std::string& row, const RowInfo& info, int widthOption, bool keepMerged);

    // False once a write failed.
    bool Good() const { return mGood; }
    bool Flush();

private:
    void Write(const std::string& text);
    long Width(const std::string& text) const { return TextWidth(text, mUtf8); }
    size_t Columns(const std::string& text) const;
    size_t CharLength(const std::string& text, size_t at) const;
    void Substring(const std::string& text, long millipoints);

    std::FILE* mOutput;
    std::string mBuffer;
    long mLeft = 0;  // drawing units
    long mTop = 0;
    long mLastPrinted = 0;
    bool mGood = true;
    bool mUtf8 = true;
    char mNbsp = 0;
};
