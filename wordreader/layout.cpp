/*
 * Turns width options into line limits, finds where long lines break, makes heading and list
 * numbers, and lays text out into a buffer for a C stream. WriteLine, JustifyLine and
 * WriteTableRow share one path: prepare the text, call MoveToNextLine, pass the text to Substring
 * and put mLeft back to 0. mLeft carries an indentation to the next written line, and mTop against
 * mLastPrinted tells Substring whether that line still needs it. Epilogue has to come last,
 * because it flushes what is still in the buffer.
 */
#include "wordreader/layout.h"

#include <algorithm>
#include <vector>

namespace {

constexpr long kUnitsPerCell = 4096;
constexpr long kParagraphGap = 6000;
constexpr long kMaxAlignedWidth = 928000;
constexpr size_t kFlushAt = 1 << 16;
constexpr size_t kMaxCells = 31;

// Multiplying before dividing keeps the fraction: 6400 * 16 / 25 is exactly 4096, one cell.
long ToUnits(long millipoints) { return millipoints * 16 / 25; }

}  // namespace

// The option is clamped to 45..145 cells: 30 gives 288000 (45 * 6400), 76 gives 486400, 200 gives
// 928000.
long LineWidthFor(int widthOption)
{
    if (widthOption == 0)
        return kNoLineLimit;
    if (widthOption < 45)
        return 288000;
    if (widthOption > 145)
        return 928000;
    return widthOption * kCellMillipoints;
}

long TextWidth(const std::string& text, bool utf8)
{
    return static_cast<long>(utf8 ? CountColumns(text) : text.size()) * kCellMillipoints;
}

size_t FindLineBreak(const std::string& line)
{
    // The scan runs backwards and ends at index 1, so line[i - 1] exists. In "a -b" the hyphen
    // follows a space, so the space at 1 is returned.
    for (size_t i = line.size(); i-- > 1;)
        if (line[i] == ' ' || (line[i] == '-' && line[i - 1] != ' '))
            return i;
    return std::string::npos;
}

std::string RomanNumber(unsigned n, bool upper)
{
    // 4000 becomes 0 and gives empty text; 4001 gives "i".
    n %= 4000;
    static const struct {
        unsigned value;
        const char* text;
    } kParts[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
                  {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    for (const auto& part : kParts) {
        while (n >= part.value) {
            out += part.text;
            n -= part.value;
        }
    }
    if (upper)
        std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
    return out;
}

std::string AlphaNumber(unsigned n, bool upper)
{
    if (n == 0 || n > 18278)
        return "";
    std::string out;
    const char base = upper ? 'A' : 'a';
    while (n > 0) {
        // There is no zero digit, so one is taken off before each division: 28 becomes 27, giving
        // b and leaving 1, which becomes 0 and gives a: "ab".
        n--;
        out.insert(out.begin(), static_cast<char>(base + n % 26));
        n /= 26;
    }
    return out;
}

// The counters advance before numberLevel is looked at, so a heading without a number still
// counts. Calls must therefore follow document order.
std::string HeadingCounters::Next(const StyleInfo& style, const SectionInfo& section)
{
    constexpr size_t kBufferSize = 120;
    constexpr size_t kReserve = 25;
    if (style.istd < 1 || style.istd > 9)
        return "";
    const size_t k = style.istd - 1;
    mCounters[k]++;
    for (size_t i = k + 1; i < mCounters.size(); i++)
        mCounters[i] = 0;
    // A higher level that was skipped counts as 1: a first heading of level 3 gives 1, 1, 1 rather
    // than 0, 0, 1.
    for (size_t i = 0; i < k; i++)
        if (mCounters[i] == 0)
            mCounters[i] = 1;
    if (style.numberLevel < 1 || style.numberLevel > 9)
        return "";
    std::string text;
    for (size_t i = 0; i <= k; i++) {
        // The bit tested belongs to the heading's own level k, so the higher levels are shown
        // together or not at all: counters 2 and 1 read "2.1 " or "1 ".
        if (i != k && !(section.needPrevLevels & (1u << k)))
            continue;
        const unsigned n = mCounters[i];
        switch (section.levelFormat[i]) {
        case 1: text += RomanNumber(n, true); break;
        case 2: text += RomanNumber(n, false); break;
        case 3: text += AlphaNumber(n, true); break;
        case 4: text += AlphaNumber(n, false); break;
        case 22: text += (n < 10 ? "0" : "") + std::to_string(n); break;
        default: text += std::to_string(n); break;
        }
        text += i < k ? "." : " ";
        // A number text that reaches 95 bytes (120 - 25) is dropped whole instead of being cut.
        if (text.size() + kReserve >= kBufferSize)
            return "";
    }
    return text;
}

size_t PlainTextWriter::Columns(const std::string& text) const { return mUtf8 ? CountColumns(text) : text.size(); }

size_t PlainTextWriter::CharLength(const std::string& text, size_t at) const
{
    return mUtf8 ? CharacterLength(text, at) : 1;
}

void PlainTextWriter::Write(const std::string& text)
{
    mBuffer += text;
    if (mBuffer.size() >= kFlushAt)
        Flush();
}

bool PlainTextWriter::Flush()
{
    // After a short write the buffer is cleared as well, so the lost bytes are not tried again;
    // mGood stays false from then on.
    if (!mBuffer.empty() && std::fwrite(mBuffer.data(), 1, mBuffer.size(), mOutput) != mBuffer.size())
        mGood = false;
    mBuffer.clear();
    return mGood;
}

void PlainTextWriter::MoveToNextLine()
{
    mTop++;
    Write("\n");
}

void PlainTextWriter::Substring(const std::string& text, long millipoints)
{
    if (text.empty())
        return;
    // Indentation is written once per line, rounded to the nearest cell: 10000 units give (10000 +
    // 2048) / 4096 = 2 spaces.
    if (mTop != mLastPrinted) {
        const long spaces = (mLeft + kUnitsPerCell / 2) / kUnitsPerCell;
        if (spaces > 0)
            Write(std::string(static_cast<size_t>(spaces), ' '));
        mLastPrinted = mTop;
    }
    // The swap is limited to 8-bit output, since in UTF-8 a byte of that value can be part of a
    // longer character.
    if (!mUtf8 && text.find(mNbsp) != std::string::npos) {
        std::string plain = text;
        std::replace(plain.begin(), plain.end(), mNbsp, ' ');
        Write(plain);
    } else {
        Write(text);
    }
    mLeft += ToUnits(millipoints);
}

void PlainTextWriter::WriteLine(const std::string& line, long lineWidth, int alignment)
{
    std::string text = line;
    while (!text.empty() && std::string(" \t\n\v\f\r").find(text.back()) != std::string::npos)
        text.pop_back();
    const long net = Width(text);
    if (net > 0 && lineWidth <= kMaxAlignedWidth) {
        // Alignment replaces an indentation already in mLeft. Ten cells (64000) in 486400 leave
        // 422400: right-aligned text starts after 66 cells, centred text after 33.
        const long room = lineWidth - net;
        if (alignment == 2 && room > 0)
            mLeft = ToUnits(room);
        else if (alignment == 1 && room >= 2)
            mLeft = ToUnits(room / 2);
    }
    MoveToNextLine();
    Substring(text, net);
    mLeft = 0;
}

void PlainTextWriter::JustifyLine(const std::string& line, long lineWidth, long rightIndent, int alignment)
{
    std::string text = line;
    while (!text.empty() && std::string(" \t\n\v\f\r").find(text.back()) != std::string::npos)
        text.pop_back();
    const long net = Width(text);
    if (alignment != 3 || net <= 0 || lineWidth > kMaxAlignedWidth) {
        WriteLine(text, lineWidth, alignment);
        return;
    }
    // The sum is in millipoints, so mLeft is turned back with 25 / 16. The result is the number of
    // whole cells still to fill.
    long extra = (lineWidth + rightIndent - net - mLeft * 25 / 16) / kCellMillipoints;
    if (extra > 0) {
        long gaps = 0;
        for (size_t i = 0; i + 1 < text.size(); i++)
            gaps += text[i] == ' ' && text[i + 1] != ' ';
        std::string spread;
        for (size_t i = 0; i < text.size(); i++) {
            spread += text[i];
            if (gaps > 0 && text[i] == ' ' && i + 1 < text.size() && text[i + 1] != ' ') {
                // Dividing what remains by the gaps that remain uses up all the cells: 5 extra
                // cells over 3 gaps are given out as 1, 2 and 2.
                const long add = extra / gaps;
                spread.append(static_cast<size_t>(add), ' ');
                extra -= add;
                gaps--;
            }
        }
        text = spread;
    }
    MoveToNextLine();
    Substring(text, Width(text));
    mLeft = 0;
}

void PlainTextWriter::StartOfParagraph(long spaceBefore)
{
    if (spaceBefore >= kParagraphGap)
        MoveToNextLine();
}

void PlainTextWriter::EndOfParagraph(long spaceAfter)
{
    if (mLeft > 0)
        MoveToNextLine();
    if (spaceAfter >= kParagraphGap)
        MoveToNextLine();
}

void PlainTextWriter::Epilogue()
{
    Write("\n");
    Flush();
}

bool PlainTextWriter::WriteTableRow(const std::string& rowText, const RowInfo& info, int widthOption, bool keepMerged)
{
    // Up to three end marks are removed, or they would become empty cells: "a\7b\7\7" is cut to
    // "a\7b", which gives two cells.
    std::string row = rowText;
    if (!row.empty() && (row.back() == 7 || row.back() == '\n'))
        row.pop_back();
    if (!row.empty() && row.back() == '\n')
        row.pop_back();
    if (!row.empty() && row.back() == 7)
        row.pop_back();
    std::vector<std::string> cells;
    size_t start = 0;
    // Text after the 31st separator is left out; an empty row still gives one empty cell.
    while (cells.size() < kMaxCells) {
        const size_t mark = row.find('\7', start);
        cells.push_back(row.substr(start, mark == std::string::npos ? std::string::npos : mark - start));
        if (mark == std::string::npos)
            break;
        start = mark + 1;
    }
    const size_t columns = info.columnCount;
    if (cells.size() > columns)
        cells.resize(columns);
    if (cells.size() < columns && !keepMerged)
        return false;
    const int w = widthOption == 0 || widthOption > 144 ? 145 : widthOption < 46 ? 45 : widthOption;
    const double f = w / 76.0;
    std::vector<size_t> widths;
    for (size_t i = 0; i < cells.size(); i++) {
        const long columnWidth = i < columns ? std::max<long>(0, info.columnWidth[i]) : 0;
        // The factor 50 turns twentieths of a point into millipoints, and f scales from a
        // 76-column line. With f = 1 a width of 1280 is 64000, or 10 cells; one is taken off for
        // the '|'.
        long c = static_cast<long>((columnWidth * 50 * f + kCellMillipoints / 2) / kCellMillipoints);
        if (c == 0)
            c = 1;
        else if (c > 1)
            c--;
        if (widthOption == 0) {
            // No line width: the cell is as wide as its widest line, so no
            // word, address or wide character of it is cut or dropped.
            size_t start = 0;
            const std::string& cell = cells[i];
            while (start <= cell.size()) {
                size_t end = cell.find('\n', start);
                if (end == std::string::npos)
                    end = cell.size();
                c = std::max(c, static_cast<long>(Columns(cell.substr(start, end - start))));
                start = end + 1;
            }
        }
        widths.push_back(static_cast<size_t>(c));
    }
    std::vector<bool> done(cells.size(), false);
    for (size_t i = 0; i < cells.size(); i++)
        done[i] = cells[i].empty();
    bool first = true;
    // The first pass is forced, so a row of empty cells still shows its bars.
    while (first || std::find(done.begin(), done.end(), false) != done.end()) {
        first = false;
        std::string line = "|";
        for (size_t i = 0; i < cells.size(); i++) {
            std::string& cell = cells[i];
            const size_t c = widths[i];
            std::string part;
            if (!done[i]) {
                const size_t lineEnd = cell.find('\n');
                const std::string firstLine = cell.substr(0, lineEnd == std::string::npos ? cell.size() : lineEnd);
                size_t taken = 0;
                size_t columnsUsed = 0;
                while (taken < firstLine.size()) {
                    const size_t length = CharLength(firstLine, taken);
                    const size_t width = Columns(firstLine.substr(taken, length));
                    if (columnsUsed + width > c)
                        break;
                    columnsUsed += width;
                    taken += length;
                }
                // The cut fell inside a word, so go back to the last space: "hello big world" in
                // 11 cells stops at "hello big" and leaves "world".
                if (taken < firstLine.size() && firstLine[taken] != ' ') {
                    const size_t space = firstLine.rfind(' ', taken == 0 ? 0 : taken - 1);
                    if (space != std::string::npos && space > 0)
                        taken = space;
                }
                part = firstLine.substr(0, taken);
                size_t next = taken;
                if (taken == 0) {
                    // Nothing fits: skip one character so the cell shrinks.
                    next = firstLine.empty() ? 0 : CharLength(firstLine, 0);
                }
                while (!part.empty() && (part.back() == ' ' || part.back() == '\n'))
                    part.pop_back();
                // Spaces and line feeds at the cut are dropped. A cell that starts with a line
                // feed gives an empty part, and this loop is what shortens it.
                while (next < cell.size() && (cell[next] == ' ' || cell[next] == '\n'))
                    next++;
                cell.erase(0, next);
                if (cell.empty())
                    done[i] = true;
            }
            const size_t used = Columns(part);
            line += part;
            if (used < c)
                line += std::string(c - used, ' ');
            line += '|';
        }
        MoveToNextLine();
        Substring(line, Width(line));
        mLeft = 0;
    }
    return true;
}
