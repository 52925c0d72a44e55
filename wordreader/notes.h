#pragma once
// Footnote and endnote references of a document: the file offsets of the
// reference characters, read from the document's reference tables, answer
// whether a note reference is a footnote or an endnote.
//
// Tables (offset / size in the header, positions are character positions
// from the text start):
//   Word for DOS   pages u16 at 20 and 22 (footnote table, 128-byte pages)
//   Word 1, 2      u32 100 / u16 104 (file)
//   Word 6, 7      footnotes u32 0x68 / u32 0x6C, endnotes u32 0x1D2 / 0x1D6 (WordDocument)
//   Word 97        footnotes u32 0xAA / u32 0xAE, endnotes u32 0x20A / 0x20E (table stream)
// A reference table is n + 1 u32 positions then n 2-byte entries,
// n = (size - 4) / 6, read when its size is at least 10.

#include <cstdint>
#include <vector>

#include "wordreader/chartranslation.h"
#include "wordreader/readererror.h"

class WordDocument;

class NoteReferences {
public:
    void Read(const WordDocument& document, ReaderMessages& messages);
    NoteKind Kind(uint64_t fileOffset) const;

    const std::vector<uint64_t>& Footnotes() const { return mFootnotes; }
    const std::vector<uint64_t>& Endnotes() const { return mEndnotes; }

    // For TranslationContext.
    static NoteKind KindOf(const void* notes, uint64_t fileOffset)
    {
        return static_cast<const NoteReferences*>(notes)->Kind(fileOffset);
    }

private:
    std::vector<uint64_t> mFootnotes;
    std::vector<uint64_t> mEndnotes;
};
