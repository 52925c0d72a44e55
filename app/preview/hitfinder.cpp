/*
 * Finds the words of a search in a text and prepares text for showing the hits. HitFinder parses
 * the search string into mWords, which Find then matches against each text, so SetSearchString has
 * to come first. WrapLongLines breaks lines without moving any unit, and WordsAround cuts a
 * one-line excerpt round a hit, using IsWordSeparatorIn to choose where to cut. Positions and
 * lengths count UTF-16 units throughout.
 */
#include "app/preview/hitfinder.h"

#include <algorithm>

#include "foundation/text/unicodecategorytable.h"

namespace {

// Colour components of the six hit colours.
constexpr double kHighlightComponents[kHighlightColorCount][3] = {
    {1, 1, 0.5}, {0.5, 1, 1}, {0.5, 1, 0.5}, {1, 0.5, 0.5}, {1, 0.5, 1}, {0.5, 0.5, 1},
};

// Context looked for on each side of a hit, and the most units one
// composed character sequence is taken to hold.
constexpr int kSnippetReach = 25;
constexpr int kSnippetPasses = 25;
constexpr int kMaxSequenceUnits = 32;

const QChar kEllipsis(0x2026);

bool IsLineEnd(QChar c)
{
    const char16_t u = c.unicode();
    return u == '\n' || u == '\r' || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// The composed character sequence at index: the unit (a surrogate pair
// whole) and the marks that follow it.
void SequenceAt(const QString& text, int index, int& start, int& length)
{
    // An index on the second half of a surrogate pair steps back to the first, so start can be
    // less than index. The index must lie inside the text.
    start = index;
    if (start > 0 && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate())
        --start;
    int end = start + 1;
    if (text[start].isHighSurrogate() && end < text.size() && text[end].isLowSurrogate())
        ++end;
    while (end < text.size() && end - start < kMaxSequenceUnits) {
        const QChar::Category category = text[end].category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing)
            break;
        ++end;
    }
    length = end - start;
}

} // namespace

QColor HighlightColor(int termNumber, bool opaque)
{
    // The remainder keeps the sign in C++, so the count is added before the second one: -1 gives
    // 5, and 7 gives 1.
    const int index = ((termNumber % kHighlightColorCount) + kHighlightColorCount) % kHighlightColorCount;
    const double* c = kHighlightComponents[index];
    return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                            opaque ? 1.0f : 0.5f);
}

void HitFinder::SetSearchString(const QString& text)
{
    mSearchString = text;
    // Cleared before the empty test, so that an empty string leaves no words and Find returns no
    // hits.
    mWords.clear();
    if (text.isEmpty())
        return;
    bool syntaxError = false;
    Wimbrel::ParseSearchString(reinterpret_cast<const unsigned short*>(text.utf16()), mWords, syntaxError);
}

std::vector<Hit> HitFinder::Find(QStringView text) const
{
    std::vector<Hit> hits;
    if (mWords.empty() || text.isEmpty())
        return hits;
    std::vector<Wimbrel::FoundWord> found;
    Wimbrel::SearchOneDoc(reinterpret_cast<const unsigned short*>(text.utf16()), static_cast<int>(text.size()),
                          mWords, found);
    hits.reserve(found.size());
    for (const Wimbrel::FoundWord& word : found) {
        // Empty ranges and ranges that leave the text are dropped, so a hit can be used to index
        // the text: in 10 units, start 8 with length 3 is skipped.
        if (word.start < 0 || word.length <= 0 || word.start + word.length > text.size())
            continue;
        hits.push_back({word.itemIndex, word.start, word.length});
    }
    return hits;
}

// A space is overwritten with a newline, never a newline inserted, so the length and any positions
// of hits stay valid. With limit 5, "aaa bbb ccc" is broken at 3 and then at 7.
QString WrapLongLines(const QString& text, int limit)
{
    QString result = text;
    const qsizetype length = result.size();
    qsizetype pos = 0;
    while (pos < length) {
        qsizetype end = pos;
        while (end < length && !IsLineEnd(result[end]))
            ++end;
        const bool last = end == length;
        if (end - pos <= limit) {
            if (last)
                break;
            pos = end + 1;
            continue;
        }
        qsizetype space = -1;
        for (qsizetype k = pos + limit - 1; k >= pos; --k)
            if (result[k].isSpace()) {
                space = k;
                break;
            }
        if (space >= 0) {
            result[space] = QLatin1Char('\n');
            pos = space + 1;
        } else if (last) {
            break;
        } else {
            // No space within the limit: the rest of this line stays as it is, and work goes on
            // after its line end.
            pos = end + 1;
        }
    }
    return result;
}

bool IsWordSeparatorIn(const QString& text, int index, int* rangeStart, int* rangeLength)
{
    // An index outside the text is no separator and leaves the range arguments untouched;
    // otherwise they are set even when the result is false.
    if (index < 0 || index >= text.size())
        return false;
    int start = 0, length = 0;
    SequenceAt(text, index, start, length);
    if (rangeStart)
        *rangeStart = start;
    if (rangeLength)
        *rangeLength = length;
    unsigned int first = 0;
    return CUnicodeCategoryTable::GetLetterNumberNSMTable()->FindFirstNotOfCategory(
        reinterpret_cast<const unsigned short*>(text.utf16()) + start, length, first);
}

Snippet WordsAround(const QString& text, int h, int length, int colorIndex)
{
    const int textLength = static_cast<int>(text.size());
    int s = h;
    int len = length;
    int sepStart = 0, sepLength = 0;

    // Backwards from 25 before the hit, alternately further back and nearer.
    bool done = false;
    for (int pass = 0; pass < kSnippetPasses && !done; ++pass) {
        // For a hit at 100 the probes run 75, 75, 74, 76 and so on to 51 and 99, so the separator
        // nearest to 75 wins. If none is found, s stays at the hit.
        for (const int probe : {h - kSnippetReach - pass, h - kSnippetReach + pass}) {
            if (probe < 1) {
                s = 0;
                done = true;
                break;
            }
            if (IsWordSeparatorIn(text, probe, &sepStart, &sepLength)) {
                // A separator of several units leaves its tail at s; the trimming below removes
                // it.
                s = sepStart + 1;
                done = true;
                break;
            }
        }
    }
    // Forwards from 24 after the hit's end, alternately nearer and further.
    done = false;
    // A hit of 5 units at 100 gives 129; the probes then reach from 105, the first unit after the
    // hit, to 153.
    const int base = h + length + kSnippetReach - 1;
    for (int pass = 0; pass < kSnippetPasses && !done; ++pass) {
        for (const int probe : {base - pass, base + pass}) {
            if (probe >= textLength - 1) {
                len = textLength - s;
                done = true;
                break;
            }
            if (IsWordSeparatorIn(text, probe, &sepStart, &sepLength)) {
                len = sepStart - s;
                done = true;
                break;
            }
        }
    }
    // A probe can land inside a run of separators, so both edges are trimmed until a word or
    // nothing is left.
    while (len > 0 && IsWordSeparatorIn(text, s, &sepStart, &sepLength)) {
        const int step = sepStart + sepLength - s;
        s += step;
        len -= step;
    }
    while (len > 0 && IsWordSeparatorIn(text, s + len - 1, &sepStart, &sepLength))
        len = sepStart - s;
    // Trimming can eat into a hit that itself begins or ends with separators, and a forward search
    // without result leaves len at the hit's length although s has moved back. These steps put the
    // whole hit inside the range again.
    if (h < s) {
        len += s - h;
        s = h;
    }
    if (s + len < h + length)
        len = h + length - s;
    len = std::max(0, std::min(len, textLength - s));

    // Spaces for line ends and tabs, runs of spaces made one; the hit's
    // place follows the removals.
    Snippet snippet;
    snippet.colorIndex = colorIndex;
    QString out;
    out.reserve(len + 2);
    out += kEllipsis;
    int hitStart = -1, hitEnd = -1;
    for (int k = s; k < s + len; ++k) {
        // The start is taken before its unit is added and the end after, so both count the
        // ellipsis and the spaces removed so far: in "a", two tabs, "foo", the hit at 3 stays at
        // 3, one unit added and one removed.
        if (k == h)
            hitStart = static_cast<int>(out.size());
        QChar c = text[k];
        if (c == QLatin1Char('\t') || IsLineEnd(c))
            c = QLatin1Char(' ');
        if (!(c == QLatin1Char(' ') && out.endsWith(QLatin1Char(' '))))
            out += c;
        if (k == h + length - 1)
            hitEnd = static_cast<int>(out.size());
    }
    out += kEllipsis;
    snippet.text = out;
    // If the loop did not pass the hit's first unit, the start falls just after the ellipsis; if
    // it did not pass the last, the length is 0.
    snippet.hitStart = hitStart < 0 ? 1 : hitStart;
    snippet.hitLength = hitEnd < 0 ? 0 : hitEnd - snippet.hitStart;
    return snippet;
}
