// Hits found with the engine's parser and matcher, their colours, the
// snippets around them and the wrapping of long content lines.

#include <gtest/gtest.h>

#include "app/preview/hitfinder.h"

namespace {

// Hit positions count QString's UTF-16 units, so the text passed here must be the very one that
// was searched.
QString Marked(const QString& text, const Hit& hit)
{
    return text.mid(hit.start, hit.length);
}

TEST(HitFinder, TermsNumberTheColoursAndAPhraseSharesOne)
{
    HitFinder finder;
    // A hit's term is the place of its word in the search string, not the order of the hits: the
    // third hit is alpha again and gets 0, not 2.
    finder.SetSearchString(QStringLiteral("alpha beta"));
    const QString text = QStringLiteral("Alpha, then beta; alpha again.");
    const std::vector<Hit> hits = finder.Find(text);
    // An assertion that ends the test, because the checks below index the hits and would read past
    // the end of a shorter list.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(Marked(text, hits[0]), QStringLiteral("Alpha"));
    EXPECT_EQ(hits[0].term, 0);
    EXPECT_EQ(Marked(text, hits[1]), QStringLiteral("beta"));
    EXPECT_EQ(hits[1].term, 1);
    EXPECT_EQ(hits[2].term, 0);

    // A new search string replaces the former terms. The quoted words count as one term, so gamma
    // is number 1 and not 2, and the phrase gives a single hit that includes the space.
    finder.SetSearchString(QStringLiteral("\"alpha beta\" gamma"));
    const QString phrase = QStringLiteral("x alpha beta y gamma");
    const std::vector<Hit> phraseHits = finder.Find(phrase);
    ASSERT_EQ(phraseHits.size(), 2u);
    EXPECT_EQ(Marked(phrase, phraseHits[0]), QStringLiteral("alpha beta"));
    EXPECT_EQ(phraseHits[0].term, 0);
    EXPECT_EQ(phraseHits[1].term, 1);

    // The seventh term takes the first colour again.
    EXPECT_EQ(HighlightColor(6), HighlightColor(0));
    EXPECT_EQ(HighlightColor(0), QColor::fromRgbF(1, 1, 0.5));
    EXPECT_EQ(HighlightColor(1), QColor::fromRgbF(0.5, 1, 1));
    // With false as second argument the colour is half transparent. QColor stores its channels as
    // integers, so 0.5 does not come back exactly and needs the margin.
    EXPECT_NEAR(HighlightColor(3, false).alphaF(), 0.5, 0.01);

    // An empty search string clears the terms set before and matches nothing, rather than
    // everything.
    finder.SetSearchString(QString());
    EXPECT_TRUE(finder.Find(text).empty());
}

TEST(HitFinder, WildcardsAndFoldingMatchAsTheIndexDoes)
{
    HitFinder finder;
    // The search has neither the accents nor the case of the text. The wildcard stretches the
    // first hit to the end of its word, and the positions refer to the text as written, accents
    // included.
    finder.SetSearchString(QStringLiteral("cafe* ZEBRA"));
    const QString text = QStringLiteral("Le Caf\u00e9teria et le z\u00e8bra");
    const std::vector<Hit> hits = finder.Find(text);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(Marked(text, hits[0]), QStringLiteral("Caf\u00e9teria"));
    EXPECT_EQ(Marked(text, hits[1]), QStringLiteral("z\u00e8bra"));
    EXPECT_EQ(hits[1].term, 1);
}

TEST(WrapLongLines, BreaksAtTheLastSpaceWithinTheLimit)
{
    // The space is replaced by the line end, not followed by one. The length stays 5000, so
    // positions in the text remain valid after wrapping.
    QString spaced(5000, QLatin1Char('x'));
    spaced[4000] = QLatin1Char(' ');
    QString expected = spaced;
    expected[4000] = QLatin1Char('\n');

    const QString solid(5000, QLatin1Char('y'));
    // Counting has to start anew behind a line end: the space is at 4000 in its own line but at
    // 5000 + 1 + 4000 = 9001 in the whole text.
    QString solidThenSpaced = solid + QLatin1Char('\n') + spaced;
    QString solidThenSpacedExpected = solid + QLatin1Char('\n') + expected;

    const QString exact(4096, QLatin1Char('z'));
    QString twice = spaced + QStringLiteral("\r\n") + spaced;
    QString twiceExpected = expected + QStringLiteral("\r\n") + expected;

    const struct {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"a space at 4000", spaced, expected},
        {"no white space: whole, the next line still wrapped", solidThenSpaced, solidThenSpacedExpected},
        {"exactly the limit", exact, exact},
        {"CR LF line ends", twice, twiceExpected},
        {"short", QStringLiteral("a b\nc"), QStringLiteral("a b\nc")},
    };
    for (const auto& test : cases)
        EXPECT_EQ(WrapLongLines(test.in, kContentLineLimit), test.out) << test.name;
    // The given text is never changed.
    EXPECT_EQ(spaced[4000], QLatin1Char(' '));
}

TEST(Snippet, ContextIsCutAtSeparatorsAndRunsToTheTextsEnds)
{
    // Near the start: from the text's start.
    const QString start = QStringLiteral("one two hit three four five six seven eight nine ten eleven twelve");
    // hitStart counts within the snippet, whose first character is the ellipsis, so the hit at 8
    // in the text is at 9 here. The ellipsis stands there even though nothing was cut off in
    // front, and the same holds at the end of the next snippet.
    Snippet near = WordsAround(start, 8, 3, 2);
    EXPECT_TRUE(near.text.startsWith(QStringLiteral("\u2026one two hit"))) << near.text.toStdString();
    EXPECT_EQ(near.text.mid(near.hitStart, near.hitLength), QStringLiteral("hit"));
    EXPECT_EQ(near.colorIndex, 2);

    // Near the end: up to the text's end.
    const QString end = QStringLiteral("lots of words before the interesting part of it: final hit here");
    const int at = static_cast<int>(end.indexOf(QStringLiteral("hit")));
    Snippet late = WordsAround(end, at, 3, 0);
    EXPECT_TRUE(late.text.endsWith(QStringLiteral("hit here\u2026"))) << late.text.toStdString();

    // In the middle: cut at word separators on both sides, line ends and
    // tabs made single spaces.
    QString middle = QString(60, QLatin1Char('a')) + QStringLiteral(" b\tc\n\nword cc dd ") + QString(60, QLatin1Char('e'));
    const int hit = static_cast<int>(middle.indexOf(QStringLiteral("word")));
    Snippet cut = WordsAround(middle, hit, 4, 1);
    // Two line ends become one space in front of the word, so hitStart must be counted in the
    // finished snippet; an offset taken from the original text would miss the word.
    EXPECT_EQ(cut.text.mid(cut.hitStart, cut.hitLength), QStringLiteral("word"));
    EXPECT_FALSE(cut.text.contains(QLatin1Char('\n')));
    EXPECT_FALSE(cut.text.contains(QStringLiteral("  ")));
    EXPECT_FALSE(cut.text.contains(QString(60, QLatin1Char('a'))));
}

TEST(Snippet, SeparatorsAreCharactersOutsideLettersNumbersAndMarks)
{
    // The units are e at 0, its combining accent at 1, x at 2, the comma at 3, the space at 4 and
    // 9 at 5.
    const QString text = QStringLiteral("e\u0301x, 9");
    int start = 0, length = 0;
    EXPECT_FALSE(IsWordSeparatorIn(text, 0, &start, &length));
    EXPECT_EQ(length, 2);  // the letter with its accent
    EXPECT_TRUE(IsWordSeparatorIn(text, 3));
    EXPECT_TRUE(IsWordSeparatorIn(text, 4));
    EXPECT_FALSE(IsWordSeparatorIn(text, 5));
    // Position 6 is the text's length. It and -1 lie outside the text and count as no separator.
    EXPECT_FALSE(IsWordSeparatorIn(text, 6));
    EXPECT_FALSE(IsWordSeparatorIn(text, -1));
}

} // namespace
