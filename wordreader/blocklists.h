#pragma once
// Where the text of a document lies in its file: one list of text blocks per
// text part (main text, footnotes, headers and footers, macros, annotations,
// endnotes, text boxes, header text boxes), each block a contiguous byte run
// of 8-bit or UTF-16 text; a character reader that walks them in 512-byte
// buffers; and the data block list of picture data with its byte reader.
//
// The end of a list is reported apart from the characters: a character
// U+FFFF inside the text is read like any other.

#include <array>
#include <cstdint>
#include <vector>

#include "wordreader/documentfile.h"
#include "wordreader/readererror.h"

inline constexpr uint64_t kNoOffset = 0xFFFFFFFF;
inline constexpr int kTextListCount = 8;

enum TextListNumber : int {
    kListMainText = 1,
    kListFootnotes = 2,
    kListHeadersFooters = 3,
    kListMacros = 4,
    kListAnnotations = 5,
    kListEndnotes = 6,
    kListTextBoxes = 7,
    kListHeaderTextBoxes = 8,
};

struct TextBlock {
    uint64_t fileOffset = 0;
    uint64_t position = 0;  // offset in its stream, or the file offset without streams
    uint64_t length = 0;    // bytes
    bool utf16 = false;
    uint16_t modifier = 0;  // property modifier index, 0 for none
};

struct TextChar {
    uint16_t value = 0;
    uint64_t fileOffset = kNoOffset;
    uint64_t position = kNoOffset;
    uint16_t modifier = 0;
    bool utf16 = false;  // read from a UTF-16 block
};

class TextBlockLists {
public:
    // Appends a block to the first list (before Split), merging it into the
    // last one when it continues it. Refuses a block with an offset or
    // position of 0xFFFFFFFF, length 0, or UTF-16 of odd length.
    bool Add(const TextBlock& block, ReaderMessages& messages);

    // Splits the blocks into the eight lists by their lengths in characters;
    // drops text box lists of blank bytes. Every block keeps its length, so
    // each piece is read once, however it ends inside a sector.
    void Split(const DocumentFile& file, const std::array<uint64_t, kTextListCount>& lengths);

    const std::vector<TextBlock>& List(int number) const;
    bool Empty() const;
    bool ExistsTextBox() const;
    bool ExistsHeaderTextBox() const;

    // The next character of list 1, 2, 3, 6, 7 or 8; false at the end of the
    // list (or for another list number).
    bool NextChar(const DocumentFile& file, int list, TextChar& out);
    // Reset the reader of that list and read up to the character at position.
    bool ToHeaderFooterPosition(const DocumentFile& file, uint64_t position, TextChar& out);
    bool ToFootnotePosition(const DocumentFile& file, uint64_t position, TextChar& out);

    // The file offset of the character at stream position p, with its list
    // number (0 and 0xFFFFFFFF when no list holds it).
    uint64_t CharPosToFileOffset(uint64_t position, int* list = nullptr) const;
    // The file offset of the character with that index in a list, counted
    // in characters (two bytes each in UTF-16 blocks); kNoOffset past its end.
    uint64_t CharacterFileOffset(int list, uint64_t character) const;
    // Position of the character offset bytes into the header and footer list.
    uint64_t HeaderFooterOffsetToCharPos(uint64_t offset) const;
    // Main-text bytes before the file offset, or 0xFFFFFFFF.
    uint64_t SequenceNumber(uint64_t fileOffset) const;

    void Clear();

private:
    static constexpr size_t kBufferSize = 512;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    struct Reader {
        int list = 0;
        size_t block = kNone;
        uint64_t bufferOffset = 0;
        size_t index = 0;
        size_t filled = 0;
        std::array<uint8_t, kBufferSize> buffer{};
    };
    Reader& ReaderOf(int list);
    bool NextByte(const DocumentFile& file, Reader& reader, int list, TextChar& at, uint8_t& byte);
    bool ReadTo(const DocumentFile& file, int list, uint64_t position, TextChar& out);

    std::array<std::vector<TextBlock>, kTextListCount> mLists;
    std::array<Reader, 3> mReaders;  // main and the rest, footnotes, headers and footers
};

struct DataBlock {
    uint64_t fileOffset = 0;
    uint64_t position = 0;
    uint64_t length = 0;
};

class DataBlockList {
public:
    bool Add(const DataBlock& block, ReaderMessages& messages);
    bool Empty() const { return mBlocks.empty(); }
    const std::vector<DataBlock>& Blocks() const { return mBlocks; }

    // Makes the byte at the file offset the next one read.
    bool SetDataOffset(const DocumentFile& file, uint64_t fileOffset);
    // The next byte, or -1.
    int NextByte(const DocumentFile& file);
    uint16_t NextWord(const DocumentFile& file);
    uint32_t NextLong(const DocumentFile& file);
    uint16_t NextWordBE(const DocumentFile& file);
    uint32_t NextLongBE(const DocumentFile& file);
    uint64_t SkipBytes(const DocumentFile& file, uint64_t count);
    uint64_t DataPosToFileOffset(uint64_t position) const;
    void Clear();

private:
    static constexpr size_t kBufferSize = 512;
    bool Fill(const DocumentFile& file);

    std::vector<DataBlock> mBlocks;
    size_t mBlock = 0;
    uint64_t mOffset = 0;  // within the block, of the buffer's first byte
    size_t mIndex = 0;
    size_t mFilled = 0;
    bool mPlaced = false;
    std::array<uint8_t, kBufferSize> mBuffer{};
};
