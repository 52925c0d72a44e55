#pragma once
// Text folding and word splitting as the engine sees them: documents, queries
// and highlighting all go through these, so a query word and a document word
// are equal exactly when they fold to the same text.
//
// The stop-word list is process-wide. It is changed without a lock: add stop
// words before any engine or parser runs. Everything else here is stateless
// and may be called from any thread.

#include <vector>

#include "foundation/core/memblock.h"
#include "foundation/core/ustring.h"

class CQIEText {
public:
    // The longest word stored, in UTF-8 bytes; longer words are cut after
    // their last whole character that fits.
    static constexpr int kMaxWordBytes = 1020;
    // The one-character word that keeps a place between words but is never
    // indexed (the separator of several values of one field).
    static constexpr unsigned short kUnindexedWord = 0x2182;

    // Folds text into out (UTF-16 units, size / 2 of them). With offsets,
    // offsets[i] is the index of the input unit that produced folded unit i,
    // and one last entry holds the input length.
    static void SimplifyText(const unsigned short* text, int length, amortizedmemblock& out,
                             std::vector<int>* offsets);

    // The next word after start + wordLength that is not a stop word. Start
    // with start = wordLength = 0.
    static bool GetNextWord(const unsigned short* text, unsigned length, unsigned& start, unsigned& wordLength);

    // UTF-8 of a folded word, cut to kMaxWordBytes; out needs kMaxWordBytes + 1
    // bytes and gets a terminating zero. Returns the byte length.
    static int WordToUTF8(const unsigned short* word, unsigned length, unsigned char* out);

    // Process-wide stop words, folded, kept sorted by code units.
    static void AddStopWord(const ustring& word);
    static void ResetStopWords();
    static bool IsStopWord(const unsigned short* word, unsigned length);
};
