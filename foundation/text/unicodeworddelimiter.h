#pragma once
// Cutting UTF-16 text into words, the same way for indexing, queries and
// highlighting.
//
// A caller starts with start 0 and length 0 and calls GetNextWord until it
// returns false; each call moves past the previous word and sets start and
// length to the next one. The splitter keeps no state between calls, so one
// object may serve any number of threads.
//
// Words are runs of letters, numbers and marks (Unicode 3.2). Every CJK
// ideograph, kana unit and Hangul syllable or jamo is a word by itself, and a
// word ends before one. An apostrophe (U+0027, U+02BC, U+2019, U+FF07) followed by a
// lower-case ASCII consonant joins the runs around it once per word
// ("don't", "aujourd'hui"), so "l'amour" and "O'Neil" stay two words.
// A word of one ASCII letter keeps a "++" or "#" right after it ("C++",
// "C#", "F#"), so that those names are words of their own.

#include <memory>

class CUnicodeCategoryTable;

class CUnicodeWordDelimiter {
public:
    virtual ~CUnicodeWordDelimiter();

    // Returns false, with start at count and length 0, when no word is left
    // (also when start and length lie outside the text).
    virtual bool GetNextWord(const unsigned short* text, unsigned int count, unsigned int& start,
                             unsigned int& length) const = 0;

    static std::unique_ptr<CUnicodeWordDelimiter> CreateDelimiter();
    // Shared splitter, built on first use and never freed.
    static const CUnicodeWordDelimiter* GetDefaultDelimiter();
};

class CUnicodeWordDelimiterStub : public CUnicodeWordDelimiter {
public:
    CUnicodeWordDelimiterStub();

    bool GetNextWord(const unsigned short* text, unsigned int count, unsigned int& start,
                     unsigned int& length) const override;

    // Units that are each a word of their own.
    static bool IsCJK(unsigned short c);

private:
    const CUnicodeCategoryTable* mWordUnits;
};
