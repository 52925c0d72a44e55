#pragma once
// The hits of a search in a previewed text, found with the index engine's own
// query parser and one-document matcher, so the preview marks exactly what
// the index matched; plus the texts made around hits (snippets), the colour
// of each search term and the wrapping of long lines of server content.
// Plain functions and one small class; no widget.

#include <QColor>
#include <QString>

#include <vector>

#include "engine/wimbrel.h"

// Colours of hits: six, by the term number of a hit modulo 6.
inline constexpr int kHighlightColorCount = 6;
QColor HighlightColor(int termNumber, bool opaque = true);

// One hit: the query term it belongs to (a phrase counts as one term) and
// its place in the text in UTF-16 units.
struct Hit {
    int term = 0;
    int start = 0;
    int length = 0;
};

// A search text parsed once, matched against any number of texts.
class HitFinder {
public:
    void SetSearchString(const QString& text);
    const QString& SearchString() const { return mSearchString; }
    // Hits in increasing start order, at most one per start; none for an
    // empty search text.
    std::vector<Hit> Find(QStringView text) const;

private:
    QString mSearchString;
    std::vector<Wimbrel::SearchWord> mWords;
};

// A line longer than limit is broken at its last white space within the
// first limit characters; a line without one stays whole. The text is
// returned unchanged when nothing is broken.
inline constexpr int kContentLineLimit = 4096;
QString WrapLongLines(const QString& text, int limit = kContentLineLimit);

// A hit with a little of its context, cut at word separators, between two
// ellipses; hitStart and hitLength place the hit inside text.
struct Snippet {
    QString text;
    int hitStart = 0;
    int hitLength = 0;
    int colorIndex = 0;
};
Snippet WordsAround(const QString& text, int hitStart, int hitLength, int colorIndex);
// Whether the character sequence at index (inside text) holds a character
// that is not a letter, number or non-spacing mark; its range out.
bool IsWordSeparatorIn(const QString& text, int index, int* rangeStart = nullptr, int* rangeLength = nullptr);
