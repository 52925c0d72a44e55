// Text and data block lists: merging, splitting into parts, the character
// reader and position lookups, over small files made by the tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "wordreader/blocklists.h"

namespace {

// An in-memory document of the given bytes.
class MemoryDocument {
public:
    // The file reads straight from the buffer of mBytes, so the string must be in place before
    // fmemopen and must not change afterwards.
    explicit MemoryDocument(std::string bytes)
        : mBytes(std::move(bytes)), mFile(fmemopen(mBytes.data(), mBytes.size(), "rb")),
          mDocument(mFile, static_cast<int64_t>(mBytes.size()))
    {
    }
    ~MemoryDocument() { std::fclose(mFile); }
    const DocumentFile& File() const { return mDocument; }

private:
    // Members are initialised in this order, whatever the constructor lists: the bytes, then the
    // file over them, then the document over the file.
    std::string mBytes;
    std::FILE* mFile;
    DocumentFile mDocument;
};

// Makes the text position equal to the file offset, which keeps expected values easy to read;
// PositionLookups sets its own positions to tell the two apart.
TextBlock Block(uint64_t offset, uint64_t length, bool utf16 = false, uint16_t modifier = 0)
{
    TextBlock b;
    b.fileOffset = offset;
    b.position = offset;
    b.length = length;
    b.utf16 = utf16;
    b.modifier = modifier;
    return b;
}

// Reads until NextChar reports the end, after which the next call starts the list again.
// Characters outside ASCII become "?".
std::string ReadList(TextBlockLists& lists, const DocumentFile& file, int list)
{
    std::string out;
    TextChar c;
    while (lists.NextChar(file, list, c))
        out += c.value < 0x80 ? std::string(1, static_cast<char>(c.value)) : "?";
    return out;
}

// Low byte first, with a zero high byte, which is enough for ASCII.
std::string Utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

TEST(TextBlockLists, AddRefusesBadBlocksAndMergesContinuingOnes)
{
    ReaderMessages messages;
    TextBlockLists lists;
    // Three refusals, each with its message: no valid offset, no length, and 3 bytes that cannot
    // be whole UTF-16 characters.
    EXPECT_FALSE(lists.Add(Block(0xFFFFFFFF, 4), messages));
    EXPECT_FALSE(lists.Add(Block(10, 0), messages));
    EXPECT_FALSE(lists.Add(Block(10, 3, true), messages));
    EXPECT_EQ(messages.All().size(), 3u);
    EXPECT_EQ(messages.All().front(), "Software (textblock) error");

    EXPECT_TRUE(lists.Add(Block(100, 10), messages));
    EXPECT_TRUE(lists.Add(Block(110, 5), messages));        // continues: merged
    EXPECT_TRUE(lists.Add(Block(115, 4, false, 1), messages));  // other modifier
    EXPECT_TRUE(lists.Add(Block(119, 4, true, 1), messages));   // other width
    EXPECT_TRUE(lists.Add(Block(200, 4, true, 1), messages));   // not adjacent
    // Five blocks were accepted but the first two became one, 100 to 114, so four remain.
    ASSERT_EQ(lists.List(1).size(), 4u);
    EXPECT_EQ(lists.List(1)[0].length, 15u);
}

TEST(TextBlockLists, SplitByCharacterLengths)
{
    // Main text 10 characters over one UTF-16 block of 30 bytes: the main
    // text gets 20 bytes, the footnotes start with the other 10.
    const MemoryDocument doc(std::string(64, 'x'));
    ReaderMessages messages;
    TextBlockLists lists;
    ASSERT_TRUE(lists.Add(Block(0, 30, true), messages));
    lists.Split(doc.File(), {10, 5, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(lists.List(1).size(), 1u);
    EXPECT_EQ(lists.List(1)[0].length, 20u);
    ASSERT_EQ(lists.List(2).size(), 1u);
    EXPECT_EQ(lists.List(2)[0].fileOffset, 20u);
    // The position moves on by the 20 bytes taken, not by the 10 characters, just like the file
    // offset.
    EXPECT_EQ(lists.List(2)[0].position, 20u);
    EXPECT_EQ(lists.List(2)[0].length, 10u);

    // A list of length 0 passes the blocks on; blocks run out early.
    TextBlockLists more;
    ASSERT_TRUE(more.Add(Block(0, 4), messages));
    ASSERT_TRUE(more.Add(Block(10, 4), messages));
    // Main text uses up the first block. List 3 takes bytes 10 and 11, list 4 asks for 100 and
    // gets the 2 left at offset 12, and list 5 finds nothing.
    more.Split(doc.File(), {4, 0, 2, 100, 5, 0, 0, 0});
    EXPECT_EQ(more.List(1).size(), 1u);
    EXPECT_TRUE(more.List(2).empty());
    ASSERT_EQ(more.List(3).size(), 1u);
    EXPECT_EQ(more.List(3)[0].length, 2u);
    ASSERT_EQ(more.List(4).size(), 1u);
    EXPECT_EQ(more.List(4)[0].fileOffset, 12u);
    EXPECT_TRUE(more.List(5).empty());
}

TEST(TextBlockLists, BlankTextBoxesAreDroppedAndBlocksKeepTheirLength)
{
    std::string bytes(2048, ' ');
    bytes.replace(0, 5, "Main.");
    bytes.replace(100, 4, "\r\t\n ");
    bytes.replace(200, 3, "Box");
    const MemoryDocument doc(bytes);
    ReaderMessages messages;
    TextBlockLists lists;
    ASSERT_TRUE(lists.Add(Block(0, 5), messages));
    ASSERT_TRUE(lists.Add(Block(100, 4), messages));  // blank text box
    ASSERT_TRUE(lists.Add(Block(200, 3), messages));  // header text box with text
    // The last two counts are the text boxes and header text boxes: 4 characters cover the blank
    // block, 3 cover "Box".
    lists.Split(doc.File(), {5, 0, 0, 0, 0, 0, 4, 3});
    EXPECT_FALSE(lists.ExistsTextBox());
    EXPECT_TRUE(lists.ExistsHeaderTextBox());


    // Blocks that end inside a sector keep their length: nothing of the
    // block after them is read twice.
    TextBlockLists pieces;
    ASSERT_TRUE(pieces.Add(Block(0, 5), messages));
    ASSERT_TRUE(pieces.Add(Block(600, 7), messages));
    ASSERT_TRUE(pieces.Add(Block(1000, 3), messages));
    // 5 + 7 + 3 = 15 characters, so the main text takes all three blocks whole; the gaps between
    // them keep them from merging.
    pieces.Split(doc.File(), {15, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(pieces.List(1).size(), 3u);
    EXPECT_EQ(pieces.List(1)[0].length, 5u);
    EXPECT_EQ(pieces.List(1)[1].length, 7u);
    EXPECT_EQ(pieces.List(1)[2].length, 3u);
}

TEST(TextBlockLists, CharacterReaderCrossesBuffersAndKeepsUFFFF)
{
    std::string text;
    // Longer than 512 bytes, so the read has to go past the offset checked below.
    for (int i = 0; i < 700; i++)
        text += static_cast<char>('a' + i % 26);
    // Five UTF-16 characters in 10 bytes. U+FFFF is ordinary text here: only the return value of
    // NextChar tells the end.
    std::string wide = Utf16("ab") + std::string("\xff\xff", 2) + Utf16("cd");
    const MemoryDocument doc(text + wide + "Note");
    ReaderMessages messages;
    TextBlockLists lists;
    ASSERT_TRUE(lists.Add(Block(0, 700), messages));
    ASSERT_TRUE(lists.Add(Block(700, wide.size(), true), messages));
    ASSERT_TRUE(lists.Add(Block(700 + wide.size(), 4), messages));
    // 700 one-byte characters and 5 wide ones make the 705 of the main text, which leaves "Note"
    // to the footnotes.
    lists.Split(doc.File(), {705, 4, 0, 0, 0, 0, 0, 0});

    std::string main;
    TextChar c;
    size_t count = 0;
    bool sawFFFF = false;
    while (lists.NextChar(doc.File(), kListMainText, c)) {
        if (count == 512) {
            EXPECT_EQ(c.fileOffset, 512u);
            EXPECT_FALSE(c.utf16);
        }
        sawFFFF = sawFFFF || c.value == 0xFFFF;
        main += c.value < 0x80 ? static_cast<char>(c.value) : '?';
        count++;
    }
    EXPECT_EQ(count, 705u);
    EXPECT_TRUE(sawFFFF);
    EXPECT_EQ(main.substr(700), "ab?cd");
    EXPECT_EQ(ReadList(lists, doc.File(), kListFootnotes), "Note");
    // A failed read also resets the character, so no value or offset of an earlier one remains.
    EXPECT_FALSE(lists.NextChar(doc.File(), kListMacros, c));
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.fileOffset, kNoOffset);

    // Reading again starts over; footnote positions are found.
    EXPECT_EQ(ReadList(lists, doc.File(), kListMainText).size(), 705u);
    // The wide text is 10 bytes, so this is offset 712, the third letter of "Note", which starts
    // at 710.
    ASSERT_TRUE(lists.ToFootnotePosition(doc.File(), 700 + wide.size() + 2, c));
    EXPECT_EQ(c.value, 't');
    EXPECT_FALSE(lists.ToFootnotePosition(doc.File(), 5000, c));
}

TEST(TextBlockLists, PositionLookups)
{
    const MemoryDocument doc(std::string(4096, 'x'));
    ReaderMessages messages;
    TextBlockLists lists;
    TextBlock a = Block(1000, 10);
    a.position = 0;
    TextBlock b = Block(3000, 10);
    b.position = 10;
    // Lies between the other two in the file but after them in position, so a lookup that relied
    // on file order would give wrong results.
    TextBlock h = Block(2000, 6);
    h.position = 20;
    ASSERT_TRUE(lists.Add(a, messages));
    ASSERT_TRUE(lists.Add(b, messages));
    ASSERT_TRUE(lists.Add(h, messages));
    lists.Split(doc.File(), {20, 0, 6, 0, 0, 0, 0, 0});

    int list = -1;
    EXPECT_EQ(lists.CharPosToFileOffset(5, &list), 1005u);
    EXPECT_EQ(list, 1);
    // Position 12 is 2 into the second block, which starts at position 10 and offset 3000; 22 is
    // likewise 2 into the header block.
    EXPECT_EQ(lists.CharPosToFileOffset(12, &list), 3002u);
    EXPECT_EQ(lists.CharPosToFileOffset(22, &list), 2002u);
    EXPECT_EQ(list, 3);
    EXPECT_EQ(lists.CharPosToFileOffset(0xFFFFFFFF, &list), kNoOffset);
    // A failed lookup sets the list to 0, replacing the 3 left by the call before.
    EXPECT_EQ(list, 0);
    EXPECT_EQ(lists.CharPosToFileOffset(500, &list), kNoOffset);
    // The header text starts at position 20, so offset 4 in it is 24; offset 6 is just past its 6
    // characters.
    EXPECT_EQ(lists.HeaderFooterOffsetToCharPos(4), 24u);
    EXPECT_EQ(lists.HeaderFooterOffsetToCharPos(6), kNoOffset);
    // The 10 characters of the first block and 4 of the second give 14. An offset in the header
    // text has no sequence number.
    EXPECT_EQ(lists.SequenceNumber(3004), 14u);
    EXPECT_EQ(lists.SequenceNumber(2000), kNoOffset);
}

TEST(DataBlockList, BytesWordsAndLongsAcrossBlocks)
{
    std::string bytes(1200, '\0');
    const unsigned char data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    // The ten bytes are split between offsets 100 and 1000, so that a read can straddle the two
    // blocks.
    for (size_t i = 0; i < 5; i++)
        bytes[100 + i] = static_cast<char>(data[i]);
    for (size_t i = 5; i < 10; i++)
        bytes[1000 + i - 5] = static_cast<char>(data[i]);
    const MemoryDocument doc(bytes);
    ReaderMessages messages;
    DataBlockList list;
    EXPECT_FALSE(list.Add(DataBlock{100, 0, 0}, messages));
    EXPECT_EQ(messages.All().front(), "Software (datablock) error");
    ASSERT_TRUE(list.Add(DataBlock{100, 0, 5}, messages));
    ASSERT_TRUE(list.Add(DataBlock{1000, 5, 5}, messages));
    // Data position 6 is 1 into the second block, which starts at 5; position 10 is just past the
    // end.
    EXPECT_EQ(list.DataPosToFileOffset(6), 1001u);
    EXPECT_EQ(list.DataPosToFileOffset(10), kNoOffset);

    EXPECT_FALSE(list.SetDataOffset(doc.File(), 50));
    ASSERT_TRUE(list.SetDataOffset(doc.File(), 101));
    // Starting at 101 skips 0x01, so the word is made of 02 and 03, low byte first.
    EXPECT_EQ(list.NextWord(doc.File()), 0x0302);
    EXPECT_EQ(list.NextLong(doc.File()), 0x07060504u);  // crosses into the second block
    EXPECT_EQ(list.NextWordBE(doc.File()), 0x0809);
    // Only 0x0A is left, so 1 of the 5 bytes is skipped. After that a byte reads as -1 and a word
    // as 0xFFFF.
    EXPECT_EQ(list.SkipBytes(doc.File(), 5), 1u);
    EXPECT_EQ(list.NextByte(doc.File()), -1);
    EXPECT_EQ(list.NextWord(doc.File()), 0xFFFF);
    // Setting an offset again makes the list readable after its end was reached.
    ASSERT_TRUE(list.SetDataOffset(doc.File(), 100));
    EXPECT_EQ(list.NextLongBE(doc.File()), 0x01020304u);
}
