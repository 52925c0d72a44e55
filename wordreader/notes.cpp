/*
 * Collects the file offsets of note reference characters and answers whether an offset is a
 * footnote or an endnote. Read picks the table places by document version and fills the lists in
 * sorted order. Kind then searches them, so Read has to run first.
 */
#include "wordreader/notes.h"

#include <algorithm>

#include "wordreader/worddocument.h"

namespace {

using wordbytes::U16;
using wordbytes::U32;

constexpr uint64_t kMinReferenceTable = 10;
constexpr uint64_t kDosPage = 128;

// Bytes of the document at offset: the file for Word 1/2 and DOS, the
// WordDocument stream for Word 6/7, the table stream for Word 97.
bool ReadTable(const WordDocument& document, uint64_t offset, uint64_t size, std::vector<uint8_t>& out,
               ReaderMessages& messages)
{
    out.clear();
    // A size taken from the header is checked against the file before memory is set aside for it.
    if (size == 0 || size > static_cast<uint64_t>(document.File().Size()))
        return false;
    out.assign(size, 0);
    const CompoundFile* compound = document.Compound();
    // The size is at most the file size here, so the subtraction cannot go below zero.
    if (!compound)
        return offset <= static_cast<uint64_t>(document.File().Size()) - size &&
               document.File().ReadBytes(out.data(), size, static_cast<int64_t>(offset));
    const StreamInfo& stream =
        document.Version() == 8 ? document.TableStream() : compound->Streams().wordDocument;
    if (!stream.Present() || offset > stream.size || size > stream.size - offset)
        return false;
    return compound->ReadStream(stream, offset, out.data(), size, messages);
}

void ReadReferences(const WordDocument& document, uint32_t offset, uint32_t size, std::vector<uint64_t>& out,
                    ReaderMessages& messages)
{
    if (size < kMinReferenceTable)
        return;
    std::vector<uint8_t> table;
    if (!ReadTable(document, offset, size, table, messages))
        return;
    // Positions count characters of the main text, which are two bytes
    // each in UTF-16 pieces.
    const size_t count = (size - 4) / 6;
    // A size of 16 gives 2 references: three positions of 4 bytes, of which the last is not read,
    // and two entries of 2 bytes.
    for (size_t i = 0; i < count; i++)
        out.push_back(document.Text().CharacterFileOffset(kListMainText, U32(table, i * 4)));
    // Kind uses a binary search, which needs sorted offsets.
    std::sort(out.begin(), out.end());
}

}  // namespace

void NoteReferences::Read(const WordDocument& document, ReaderMessages& messages)
{
    mFootnotes.clear();
    mEndnotes.clear();
    const wordbytes::Bytes h = document.Header();
    switch (document.Version()) {
    case 0: {
        const uint64_t first = U16(h, 20);
        const uint64_t last = U16(h, 22);
        if (first >= last)
            return;
        std::vector<uint8_t> table;
        if (!ReadTable(document, first * kDosPage, (last - first) * kDosPage, table, messages))
            return;
        const size_t count = U16(table, 0);
        // Entries of 8 bytes start at byte 4, and the last of the count is left out: a count of 3
        // gives 2 offsets, if the table reaches that far.
        for (size_t i = 0; i + 1 < count && 4 + i * 8 + 8 <= table.size(); i++)
            mFootnotes.push_back(kDosPage + U32(table, 4 + i * 8));
        std::sort(mFootnotes.begin(), mFootnotes.end());
        return;
    }
    case 1:
    case 2:
        ReadReferences(document, U32(h, 100), U16(h, 104), mFootnotes, messages);
        return;
    case 6:
    case 7:
        ReadReferences(document, U32(h, 0x68), U32(h, 0x6C), mFootnotes, messages);
        ReadReferences(document, U32(h, 0x1D2), U32(h, 0x1D6), mEndnotes, messages);
        return;
    case 8:
        ReadReferences(document, U32(h, 0xAA), U32(h, 0xAE), mFootnotes, messages);
        ReadReferences(document, U32(h, 0x20A), U32(h, 0x20E), mEndnotes, messages);
        return;
    // These versions leave both lists empty, so Kind answers unknown.
    case 4:
    case 5:
        return;
    default:
        messages.Warn("Sorry, no notes information");
    }
}

NoteKind NoteReferences::Kind(uint64_t fileOffset) const
{
    if (mFootnotes.empty() && mEndnotes.empty())
        return NoteKind::unknown;
    // With one list empty the answer is the other kind, without a look at the offset; a search is
    // needed when both have entries.
    if (mEndnotes.empty())
        return NoteKind::footnote;
    if (mFootnotes.empty())
        return NoteKind::endnote;
    if (std::binary_search(mFootnotes.begin(), mFootnotes.end(), fileOffset))
        return NoteKind::footnote;
    if (std::binary_search(mEndnotes.begin(), mEndnotes.end(), fileOffset))
        return NoteKind::endnote;
    return NoteKind::unknown;
}
