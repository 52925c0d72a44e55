/*
 * Maps the logical positions of a document's text and data to runs of bytes in its file, and reads
 * through those runs in order. Text blocks are first gathered in list 1 by Add; Split then deals
 * them out to the numbered lists by character counts, after which they can be read or looked up.
 * List numbers start at 1, while mLists is indexed from 0. Reading goes through buffered readers
 * that remember a block index, so whatever replaces the lists also resets the readers. Data blocks
 * form a single list, which must be placed with SetDataOffset before bytes are taken from it.
 */
#include "wordreader/blocklists.h"

#include <algorithm>
#include <cerrno>

namespace {

// Zero counts as blank so that both bytes of a UTF-16 space, 32 and 0, pass.
bool IsBlankByte(uint8_t b)
{
    return b == 0 || b == 9 || b == 10 || b == 11 || b == 12 || b == 13 || b == 32;
}

// A UTF-16 block of 10 bytes holds 5 characters. The division is exact because Add refuses odd
// lengths.
uint64_t CharsOf(const TextBlock& b) { return b.utf16 ? b.length / 2 : b.length; }

// A failed read counts as not blank, so Split keeps a list it could not examine.
bool AllBlank(const DocumentFile& file, const std::vector<TextBlock>& list)
{
    std::vector<uint8_t> buffer;
    for (const TextBlock& block : list) {
        buffer.resize(block.length);
        if (!file.ReadBytes(buffer.data(), buffer.size(), static_cast<int64_t>(block.fileOffset)))
            return false;
        if (!std::all_of(buffer.begin(), buffer.end(), IsBlankByte))
            return false;
    }
    return true;
}

}  // namespace

// Refuses blocks with an unknown offset or position, no bytes, or half a UTF-16 character; the
// code below relies on nonzero lengths.
bool TextBlockLists::Add(const TextBlock& block, ReaderMessages& messages)
{
    if (block.fileOffset == kNoOffset || block.position == kNoOffset || block.length == 0 ||
        (block.utf16 && block.length % 2 != 0)) {
        messages.Warn("Software (textblock) error");
        return false;
    }
    std::vector<TextBlock>& list = mLists[0];
    if (!list.empty()) {
        TextBlock& last = list.back();
        // A block that continues the last one both in the file and in position is merged: offset
        // 1000, position 0, length 200 followed by offset 1200, position 200 becomes one longer
        // block. Encoding and modifier must match because they are stored once per block.
        if (last.fileOffset + last.length == block.fileOffset && last.position + last.length == block.position &&
            last.utf16 == block.utf16 && last.modifier == block.modifier) {
            last.length += block.length;
            return true;
        }
    }
    list.push_back(block);
    return true;
}

// The lengths count characters, not bytes, and are used up in list order. If the blocks run out,
// later lists stay short or empty; text beyond the total goes into no list.
void TextBlockLists::Split(const DocumentFile& file, const std::array<uint64_t, kTextListCount>& lengths)
{
    // List 1 is both the source and the first target, so its blocks are moved out before all lists
    // are cleared.
    std::vector<TextBlock> pending = std::move(mLists[0]);
    for (auto& list : mLists)
        list.clear();
    size_t next = 0;
    for (int i = 0; i < kTextListCount; i++) {
        uint64_t wanted = lengths[i];
        while (wanted > 0 && next < pending.size()) {
            TextBlock& block = pending[next];
            const uint64_t chars = CharsOf(block);
            if (chars <= wanted) {
                mLists[i].push_back(block);
                wanted -= chars;
                next++;
            } else {
                // The block reaches past this list's end and is cut. With 4 characters wanted from
                // a UTF-16 block of 20 bytes, the list gets 8 bytes; the other 12 stay in pending,
                // with offset and position moved on by 8, and open the next list. next is not
                // advanced, and the rest is never empty because chars is greater than wanted.
                const uint64_t bytes = block.utf16 ? wanted * 2 : wanted;
                TextBlock first = block;
                first.length = bytes;
                mLists[i].push_back(first);
                block.fileOffset += bytes;
                block.position += bytes;
                block.length -= bytes;
                wanted = 0;
            }
        }
    }
    // Text box lists holding only blank bytes are dropped, so ExistsTextBox and
    // ExistsHeaderTextBox report none for them.
    for (int number : {kListTextBoxes, kListHeaderTextBoxes}) {
        std::vector<TextBlock>& list = mLists[number - 1];
        if (!list.empty() && AllBlank(file, list))
            list.clear();
    }
    // The readers' block indexes refer to the old lists.
    for (Reader& reader : mReaders)
        reader = Reader();
}

const std::vector<TextBlock>& TextBlockLists::List(int number) const
{
    // Numbers out of range get a shared empty list, static so that the returned reference stays
    // valid.
    static const std::vector<TextBlock> kEmpty;
    return number >= 1 && number <= kTextListCount ? mLists[number - 1] : kEmpty;
}

bool TextBlockLists::Empty() const
{
    return std::all_of(mLists.begin(), mLists.end(), [](const auto& l) { return l.empty(); });
}

bool TextBlockLists::ExistsTextBox() const
{
    const auto& list = mLists[kListTextBoxes - 1];
    return !list.empty() && list.front().length != 0;
}

bool TextBlockLists::ExistsHeaderTextBox() const
{
    const auto& list = mLists[kListHeaderTextBoxes - 1];
    return !list.empty() && list.front().length != 0;
}

// Footnotes and headers have readers of their own, so reading them keeps the place in the main
// text. All other lists share reader 0.
TextBlockLists::Reader& TextBlockLists::ReaderOf(int list)
{
    if (list == kListFootnotes)
        return mReaders[1];
    if (list == kListHeadersFooters)
        return mReaders[2];
    return mReaders[0];
}

// Takes the next byte together with its file offset and position. The list argument counts only
// while the reader is not placed; a placed reader goes on in the list it started. At the end or on
// a failed read the reader is unplaced, so the next call begins again at the first block.
bool TextBlockLists::NextByte(const DocumentFile& file, Reader& reader, int list, TextChar& at, uint8_t& byte)
{
    if (reader.block != kNone && reader.index < reader.filled) {
        const TextBlock& block = mLists[reader.list - 1][reader.block];
        at.fileOffset = block.fileOffset + reader.bufferOffset + reader.index;
        at.position = block.position + reader.bufferOffset + reader.index;
        at.modifier = block.modifier;
        byte = reader.buffer[reader.index++];
        return true;
    }
    if (reader.block != kNone) {
        // Advances by a full buffer even if the last fill was shorter, which is enough to pass the
        // block's end. A block of kBufferSize + 10 bytes is filled twice, the second time with 10
        // bytes, and then left.
        reader.bufferOffset += kBufferSize;
        if (reader.bufferOffset >= mLists[reader.list - 1][reader.block].length) {
            reader.block++;
            reader.bufferOffset = 0;
            if (reader.block >= mLists[reader.list - 1].size()) {
                reader.block = kNone;
                return false;
            }
        }
    } else {
        if (mLists[list - 1].empty())
            return false;
        reader.list = list;
        reader.block = 0;
        reader.bufferOffset = 0;
    }
    const TextBlock& block = mLists[reader.list - 1][reader.block];
    reader.filled = static_cast<size_t>(std::min<uint64_t>(kBufferSize, block.length - reader.bufferOffset));
    reader.index = 0;
    if (!file.ReadBytes(reader.buffer.data(), reader.filled,
                        static_cast<int64_t>(block.fileOffset + reader.bufferOffset))) {
        reader.block = kNone;
        return false;
    }
    // Goes only one level deep: the offset lies inside a block of nonzero length, so at least one
    // byte was filled.
    return NextByte(file, reader, list, at, byte);
}

bool TextBlockLists::NextChar(const DocumentFile& file, int list, TextChar& out)
{
    out = TextChar();
    // Only these six lists can be read by character; for others out stays empty.
    if (list != kListMainText && list != kListFootnotes && list != kListHeadersFooters && list != kListEndnotes &&
        list != kListTextBoxes && list != kListHeaderTextBoxes)
        return false;
    Reader& reader = ReaderOf(list);
    TextChar at;
    uint8_t low = 0;
    if (!NextByte(file, reader, list, at, low))
        return false;
    // Looked up after the first byte, because NextByte may just have moved to a block with another
    // encoding.
    const bool utf16 = mLists[reader.list - 1][reader.block].utf16;
    out = at;
    out.value = low;
    out.utf16 = utf16;
    if (utf16) {
        TextChar second;
        uint8_t high = 0;
        // A character whose second byte cannot be read is dropped whole, and out is emptied again.
        if (!NextByte(file, reader, list, second, high)) {
            out = TextChar();
            return false;
        }
        // The low byte comes first: 0x41 then 0x04 gives 0x0441.
        out.value = static_cast<uint16_t>(low | high << 8);
    }
    return true;
}

// Restarts the list's reader and reads until a character begins exactly at position, so the cost
// grows with the distance. On success NextChar goes on with the character after it. A position in
// the middle of a UTF-16 character never matches, and the list is read to its end.
bool TextBlockLists::ReadTo(const DocumentFile& file, int list, uint64_t position, TextChar& out)
{
    ReaderOf(list) = Reader();
    while (NextChar(file, list, out))
        if (out.position == position)
            return true;
    return false;
}

bool TextBlockLists::ToHeaderFooterPosition(const DocumentFile& file, uint64_t position, TextChar& out)
{
    return ReadTo(file, kListHeadersFooters, position, out);
}

bool TextBlockLists::ToFootnotePosition(const DocumentFile& file, uint64_t position, TextChar& out)
{
    return ReadTo(file, kListFootnotes, position, out);
}

// character counts from 0 at the start of the list. With a block of 5 single-byte characters and
// then a UTF-16 block at offset 2000, character 7 is the third of the second block, at 2004.
uint64_t TextBlockLists::CharacterFileOffset(int list, uint64_t character) const
{
    for (const TextBlock& block : List(list)) {
        const uint64_t chars = CharsOf(block);
        if (character < chars)
            return block.fileOffset + (block.utf16 ? 2 * character : character);
        character -= chars;
    }
    return kNoOffset;
}

// Searches all lists and reports the list number through list, which may be null; 0 there means
// not found.
uint64_t TextBlockLists::CharPosToFileOffset(uint64_t position, int* list) const
{
    if (list)
        *list = 0;
    if (position == kNoOffset)
        return kNoOffset;
    uint64_t boundary = kNoOffset;
    int boundaryList = 0;
    for (int i = 0; i < kTextListCount; i++) {
        const auto& blocks = mLists[i];
        for (size_t b = 0; b < blocks.size(); b++) {
            const TextBlock& block = blocks[b];
            if (block.position <= position && position < block.position + block.length) {
                if (list)
                    *list = i + 1;
                return block.fileOffset + (position - block.position);
            }
            // A position just behind a block is remembered as the start of the next block in that
            // list. With blocks at positions 0 to 99 and 200 to 299, position 100 gives the second
            // block's offset. The first such match is kept, and is used only if no block in any
            // list contains the position.
            if (position == block.position + block.length && b + 1 < blocks.size() && boundary == kNoOffset) {
                boundary = blocks[b + 1].fileOffset;
                boundaryList = i + 1;
            }
        }
    }
    if (list)
        *list = boundaryList;
    return boundary;
}

// offset counts bytes through the header and footer blocks laid end to end: with blocks of 30 and
// 50 bytes, 40 lies 10 bytes into the second.
uint64_t TextBlockLists::HeaderFooterOffsetToCharPos(uint64_t offset) const
{
    for (const TextBlock& block : mLists[kListHeadersFooters - 1]) {
        if (offset < block.length)
            return block.position + offset;
        offset -= block.length;
    }
    return kNoOffset;
}

// Counts the main text bytes, not characters, that come before a file offset; offsets outside the
// main text give kNoOffset.
uint64_t TextBlockLists::SequenceNumber(uint64_t fileOffset) const
{
    uint64_t before = 0;
    for (const TextBlock& block : mLists[kListMainText - 1]) {
        if (block.fileOffset <= fileOffset && fileOffset < block.fileOffset + block.length)
            return before + (fileOffset - block.fileOffset);
        before += block.length;
    }
    return kNoOffset;
}

void TextBlockLists::Clear()
{
    for (auto& list : mLists)
        list.clear();
    for (Reader& reader : mReaders)
        reader = Reader();
}

// Merges like the text lists, but data has no encoding or modifier to compare.
bool DataBlockList::Add(const DataBlock& block, ReaderMessages& messages)
{
    if (block.fileOffset == kNoOffset || block.position == kNoOffset || block.length == 0) {
        messages.Warn("Software (datablock) error");
        return false;
    }
    if (!mBlocks.empty()) {
        DataBlock& last = mBlocks.back();
        if (last.fileOffset + last.length == block.fileOffset && last.position + last.length == block.position) {
            last.length += block.length;
            return true;
        }
    }
    mBlocks.push_back(block);
    return true;
}

// Loads the buffer from mOffset in the current block; the caller must have set both to a valid
// place. A failed read unplaces the list, so later reads fail until SetDataOffset is called again.
bool DataBlockList::Fill(const DocumentFile& file)
{
    const DataBlock& block = mBlocks[mBlock];
    mFilled = static_cast<size_t>(std::min<uint64_t>(kBufferSize, block.length - mOffset));
    mIndex = 0;
    if (!file.ReadBytes(mBuffer.data(), mFilled, static_cast<int64_t>(block.fileOffset + mOffset))) {
        mPlaced = false;
        return false;
    }
    return true;
}

// Places reading at a file offset inside a block. mPlaced is cleared first, so an offset found in
// no block leaves the list unplaced rather than at its old place.
bool DataBlockList::SetDataOffset(const DocumentFile& file, uint64_t fileOffset)
{
    mPlaced = false;
    for (size_t b = 0; b < mBlocks.size(); b++) {
        const DataBlock& block = mBlocks[b];
        if (block.fileOffset <= fileOffset && fileOffset < block.fileOffset + block.length) {
            mBlock = b;
            mOffset = fileOffset - block.fileOffset;
            mPlaced = true;
            return Fill(file);
        }
    }
    return false;
}

// Returns the byte, or -1 with errno set to 5 when unplaced, at the end, or after a failed read.
// Reading runs on from one block into the next in list order, even where they lie apart in the
// file.
int DataBlockList::NextByte(const DocumentFile& file)
{
    if (!mPlaced) {
        errno = 5;
        return -1;
    }
    if (mIndex >= mFilled) {
        mOffset += mFilled;
        if (mOffset >= mBlocks[mBlock].length) {
            if (++mBlock >= mBlocks.size()) {
                mPlaced = false;
                errno = 5;
                return -1;
            }
            mOffset = 0;
        }
        if (!Fill(file)) {
            errno = 5;
            return -1;
        }
    }
    return mBuffer[mIndex++];
}

uint16_t DataBlockList::NextWord(const DocumentFile& file)
{
    // Two statements fix the order of the reads, which a single expression would not. Failure
    // gives 0xFFFF, a value the data may hold as well.
    const int a = NextByte(file);
    const int b = NextByte(file);
    return a < 0 || b < 0 ? 0xFFFF : static_cast<uint16_t>(a | b << 8);
}

// Low word first: bytes 78 56 34 12 give 0x12345678. If only the second word fails, just the upper
// half is 0xFFFF.
uint32_t DataBlockList::NextLong(const DocumentFile& file)
{
    const uint32_t low = NextWord(file);
    const uint32_t high = NextWord(file);
    return low | high << 16;
}

// High byte first: 12 34 gives 0x1234, with the same failure value as NextWord.
uint16_t DataBlockList::NextWordBE(const DocumentFile& file)
{
    const int a = NextByte(file);
    const int b = NextByte(file);
    return a < 0 || b < 0 ? 0xFFFF : static_cast<uint16_t>(a << 8 | b);
}

uint32_t DataBlockList::NextLongBE(const DocumentFile& file)
{
    const uint32_t high = NextWordBE(file);
    const uint32_t low = NextWordBE(file);
    return high << 16 | low;
}

// Reads byte by byte so that it crosses block ends as NextByte does. A result below count means
// the data ended or a read failed.
uint64_t DataBlockList::SkipBytes(const DocumentFile& file, uint64_t count)
{
    uint64_t skipped = 0;
    while (skipped < count && NextByte(file) >= 0)
        skipped++;
    return skipped;
}

// Leaves the reading place alone. A position just behind a block is not carried over to the next
// one, unlike in CharPosToFileOffset.
uint64_t DataBlockList::DataPosToFileOffset(uint64_t position) const
{
    for (const DataBlock& block : mBlocks)
        if (block.position <= position && position < block.position + block.length)
            return block.fileOffset + (position - block.position);
    return kNoOffset;
}

void DataBlockList::Clear()
{
    mBlocks.clear();
    // Without this NextByte would index into the emptied list.
    mPlaced = false;
}
