/*
 * Checks a block cache by comparing what it reports with what the file on disk holds. A test opens
 * a scratch file or /dev/full behind a cache, moves the cursor, reads, writes or cuts, then looks
 * at the file by its path with ReadRaw and RawLength, which bypass the cache object. Flush is the
 * point where cached bytes must have reached the disk, so several checks stand before and after
 * it. Some tests change the file behind an open cache, which tells bytes held in memory from bytes
 * fetched anew. The last test mixes the same calls at random against a model kept in two vectors.
 */
#include "engine/cachedfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/tests/support/testfolder.h"
#include "foundation/tests/support/devfull.h"

namespace {

// Byte i is seed + 7i modulo 256: Pattern(100, 1) starts 1, 8, 15. The sequence repeats after 256
// bytes, and two patterns of different seeds differ at every offset, so a byte tells which of the
// two it came from.
std::vector<unsigned char> Pattern(size_t count, unsigned char seed)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return bytes;
}

// The cached files are locals of the test bodies, so they are destroyed before the folder member
// that holds their files.
class CachedFileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) { return folder.File(name); }

    // A cached file on `name`, created with `content` first.
    std::unique_ptr<CCachedFile> OpenWith(const std::string& name, const std::vector<unsigned char>& content,
                                          unsigned blockSize = 4096, unsigned maxBlocks = 8,
                                          CCachedFile::SetEOFMethod method = CCachedFile::kWholeBlocksEOF,
                                          CFile::Endianness order = CFile::kNativeEndian)
    {
        // Must come before Open: the cache takes its starting length from the file as it is then.
        WriteRaw(PathOf(name), content);
        auto cached = std::make_unique<CCachedFile>(blockSize, maxBlocks);
        // This CFile ends with the function while the returned cache is used on, so the tests rely
        // on the cache not needing it after Open.
        CFile file(CFileSpec(PathOf(name), false));
        // Set before Open, since the cache first sees the file there;
        // TypedValuesFollowTheFileByteOrder depends on it.
        file.SetFileEndianness(order);
        cached->Open(file, CBasicFile::kReadWritePrivileges, method, true);
        return cached;
    }

    ScratchFolder folder;
};

TEST_F(CachedFileTest, ReadsAtAndAcrossTheEnd)
{
    auto file = OpenWith("a", Pattern(100, 1));
    char buffer[50];
    file->SetCursorPos(80, basic_binstream::kFromStart);
    // 100 - 80 leaves 20 of the 50 bytes asked for. With false as the last argument a short read
    // returns its count, and 0 at the very end.
    EXPECT_EQ(file->Read(buffer, 50, false), 20);
    EXPECT_EQ(0, std::memcmp(buffer, Pattern(100, 1).data() + 80, 20));
    EXPECT_EQ(file->GetCursorPos(), 100);
    EXPECT_EQ(file->Read(buffer, 10, false), 0);

    // The same read without the last argument: by default, fewer bytes than asked for is an error.
    HierarchicalException e = CatchLevels([&] { file->Read(buffer, 10); });
    // An assertion that stops the test, because the lines below index the first level.
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].classCode, kClassCache);
    EXPECT_EQ(e.Levels()[0].what, CCachedFile::kIncompleteRead);
    EXPECT_EQ(e.Levels()[0].when, CCachedFile::kWhenRead);
    // The level names the file without its folder, although it was opened by its full path.
    EXPECT_EQ(e.Levels()[0].name, "a");
}

// The first write leaves bytes 10..12 as the one known run of a block that was never read. The
// second, at 100..102, does not touch that run, so bytes 13..99 are loaded to join both into the
// single range 10..102.
TEST_F(CachedFileTest, SecondRunInAnUnreadBlockLoadsTheGapAndWritesOneRange)
{
    // Seeds 3 and 99 give bytes that differ by 96 at every offset, so each byte on disk shows
    // whether it came from the cache or from the later rewrite.
    const auto original = Pattern(4096, 3);
    auto file = OpenWith("gap", original);
    file->SetCursorPos(10, basic_binstream::kFromStart);
    file->Write("abc", 3);
    file->SetCursorPos(100, basic_binstream::kFromStart);
    file->Write("xyz", 3);

    // Change the file behind the cache: only bytes 10..102 may come back.
    const auto other = Pattern(4096, 99);
    WriteRaw(PathOf("gap"), other);
    file->Flush(false);

    const auto disk = ReadRaw(PathOf("gap"));
    ASSERT_EQ(disk.size(), 4096u);
    // Three sources meet here: the two writes, the gap as it was when loaded (original), and the
    // bytes outside 10..102 as rewritten behind the cache (other).
    for (size_t i = 0; i < disk.size(); ++i) {
        if (i >= 10 && i < 13)
            EXPECT_EQ(disk[i], "abc"[i - 10]);
        else if (i >= 100 && i < 103)
            EXPECT_EQ(disk[i], "xyz"[i - 100]);
        else if (i >= 13 && i < 100)
            EXPECT_EQ(disk[i], original[i]) << i; // the gap was loaded before the second write
        else
            EXPECT_EQ(disk[i], other[i]) << i; // never written back
    }
}

// A write that starts a run in a block not yet read needs no load: the cache knows bytes 0..4 and
// writes back just those.
TEST_F(CachedFileTest, AppendingNeverReadsTheFile)
{
    auto file = OpenWith("append", Pattern(4096, 5));
    file->SetCursorPos(0, basic_binstream::kFromStart);
    file->Write("12345", 5);
    // The rest of the block was never loaded: changes behind the cache survive.
    WriteRawAt(PathOf("append"), 2000, "Z", 1);
    file->Flush(true);
    const auto disk = ReadRaw(PathOf("append"));
    // Had the write loaded the block and the flush stored it whole, this byte would be 5 + 2000 *
    // 7 = 14005, which is 181 modulo 256, and not 'Z' (90).
    EXPECT_EQ(disk[2000], 'Z');
    EXPECT_EQ(disk[0], '1');
}

// The write ends at 5001, which this method rounds up to the next multiple of 4096, 8192. The file
// itself gets that length during the write; the flush then has nothing to change in it.
TEST_F(CachedFileTest, WholeBlockMethodRoundsTheLengthUpAtOnce)
{
    auto file = OpenWith("eof", {});
    file->SetCursorPos(5000, basic_binstream::kFromStart);
    file->Write("q", 1);
    EXPECT_EQ(file->GetLength(), 8192);
    EXPECT_EQ(RawLength(PathOf("eof")), 8192); // before any flush
    file->Flush(true);
    EXPECT_EQ(RawLength(PathOf("eof")), 8192);
    EXPECT_EQ(ReadRaw(PathOf("eof"))[5000], 'q');
}

// The counterpart of the whole block method: the cache reports 5001 at once, while the file stays
// empty until the flush gives it that exact length, not rounded.
TEST_F(CachedFileTest, DeferredMethodAppliesTheLengthAtFlush)
{
    auto file = OpenWith("deferred", {}, 4096, 8, CCachedFile::kDeferredEOF);
    file->SetCursorPos(5000, basic_binstream::kFromStart);
    file->Write("q", 1);
    EXPECT_EQ(file->GetLength(), 5001);
    EXPECT_EQ(RawLength(PathOf("deferred")), 0);
    file->Flush(false);
    EXPECT_EQ(RawLength(PathOf("deferred")), 5001);
}

// The cache holds at most 8 blocks here. Dirtying one byte in each of blocks 0 to 7 fills it; the
// write to block 8 then has to make room.
TEST_F(CachedFileTest, NinthBlockEmptiesAFullCache)
{
    auto file = OpenWith("nine", std::vector<unsigned char>(9 * 4096, 0));
    for (int block = 0; block < 8; ++block) {
        file->SetCursorPos(block * 4096LL + 1, basic_binstream::kFromStart);
        const char value = static_cast<char>('A' + block);
        file->Write(&value, 1);
    }
    // The size counts whole blocks, 8 * 4096 = 32768, although one byte was written in each.
    EXPECT_EQ(file->GetCachedSize(), 8 * 4096);
    EXPECT_EQ(ReadRaw(PathOf("nine"))[1], 0); // still only in the cache

    file->SetCursorPos(8 * 4096LL + 1, basic_binstream::kFromStart);
    file->Write("I", 1);
    // Making room writes back and drops all eight blocks, not just one, so the new block is the
    // only one left.
    EXPECT_EQ(file->GetCachedSize(), 4096);
    const auto disk = ReadRaw(PathOf("nine"));
    for (int block = 0; block < 8; ++block)
        EXPECT_EQ(disk[block * 4096 + 1], 'A' + block);
    // Block 8 came in after the write back, so its byte is still in memory alone.
    EXPECT_EQ(disk[8 * 4096 + 1], 0);
}

// A read in a full cache writes nothing back: it drops clean blocks, or goes
// a block past the size; the next write that needs a block writes all back.
TEST_F(CachedFileTest, AReadInAFullCacheWritesNothingBack)
{
    const auto content = Pattern(12 * 4096, 1);
    auto file = OpenWith("full", content);
    for (int block = 0; block < 8; ++block) {
        file->SetCursorPos(block * 4096LL + 1, basic_binstream::kFromStart);
        const char value = static_cast<char>('A' + block);
        file->Write(&value, 1);
    }
    // Blocks 0 to 7 are all dirty, so the read of block 8 finds none to drop and takes a ninth.
    // Block 9 then replaces the clean block 8, and block 10 replaces block 9, which keeps the size
    // at 9 * 4096.
    for (int block = 8; block < 11; ++block) {
        char byte = 0;
        file->SetCursorPos(block * 4096LL + 5, basic_binstream::kFromStart);
        ASSERT_EQ(file->Read(&byte, 1), 1);
        EXPECT_EQ(static_cast<unsigned char>(byte), content[static_cast<size_t>(block) * 4096 + 5]);
        EXPECT_EQ(file->GetCachedSize(), 9 * 4096) << block;
        // Compares the whole file: at offset 1 of each block it holds 1 + 7 = 8, so any of the
        // letters 'A' to 'H' written early would show.
        EXPECT_EQ(ReadRaw(PathOf("full")), content) << "written back by a read of block " << block;
    }
    // The dirty blocks read back as written.
    char byte = 0;
    // Block 3 was given 'A' + 3, and the reads in between must not have dropped it.
    file->SetCursorPos(3 * 4096LL + 1, basic_binstream::kFromStart);
    file->Read(&byte, 1);
    EXPECT_EQ(byte, 'D');

    file->SetCursorPos(11 * 4096LL + 1, basic_binstream::kFromStart);
    file->Write("L", 1);
    // Unlike the reads, this write may store dirty blocks: the cache is emptied, and block 11 is
    // alone in it.
    EXPECT_EQ(file->GetCachedSize(), 4096);
    const auto disk = ReadRaw(PathOf("full"));
    for (int block = 0; block < 8; ++block)
        EXPECT_EQ(disk[block * 4096 + 1], 'A' + block);
    EXPECT_EQ(disk[11 * 4096 + 1], content[11 * 4096 + 1]);
}

// Position 5000 is offset 904 of block 1 at 4096 bytes a block, but offset 392 of block 9 at 512.
// Blocks held under the old size cannot serve the new one, so they are stored and dropped before
// the change.
TEST_F(CachedFileTest, ResettingTheBlockSizeWritesDirtyBlocksFirst)
{
    auto file = OpenWith("reset", std::vector<unsigned char>(10000, 0));
    file->SetCursorPos(5000, basic_binstream::kFromStart);
    file->Write("data", 4);
    file->ResetBlockSizeAndMaxBlocks(512, 2);
    EXPECT_EQ(file->GetCachedSize(), 0);
    EXPECT_EQ(0, std::memcmp(ReadRaw(PathOf("reset")).data() + 5000, "data", 4));
    // The cache is empty now, so this read fetches the bytes from the file by the new block size.
    char back[4];
    file->SetCursorPos(5000, basic_binstream::kFromStart);
    file->Read(back, 4);
    EXPECT_EQ(0, std::memcmp(back, "data", 4));
    EXPECT_EQ(file->GetBlockSize(), 512u);
}

// "gone" lies in block 2, wholly behind the new end at 4096, and "kept" in block 0. The cut must
// forget the first and still store the second.
TEST_F(CachedFileTest, ShrinkingDropsCutBlocksUnwritten)
{
    auto file = OpenWith("shrink", std::vector<unsigned char>(3 * 4096, 0), 4096, 8, CCachedFile::kExactEOF);
    file->SetCursorPos(2 * 4096 + 10, basic_binstream::kFromStart);
    file->Write("gone", 4);
    file->SetCursorPos(100, basic_binstream::kFromStart);
    file->Write("kept", 4);
    file->SetEOF(4096);
    EXPECT_EQ(RawLength(PathOf("shrink")), 4096);
    // A cut block still marked dirty would be written at 8202 here and make the file grow again,
    // which the length check after it would catch.
    file->Flush(true);
    EXPECT_EQ(RawLength(PathOf("shrink")), 4096);
    EXPECT_EQ(0, std::memcmp(ReadRaw(PathOf("shrink")).data() + 100, "kept", 4));
}

// A block read while it was the file's last holds bytes past that end; a
// write further on makes them part of the file, where they are zeros. They
// read as zeros whether the block's buffer is new or one a dropped block
// left, or the file was cut inside the block after it was read (an exact end
// cuts the file too), and match what the file holds once written.
TEST_F(CachedFileTest, BytesPastAnOldEndReadAsZerosOnceTheFileGrowsOverThem)
{
    constexpr unsigned kBlock = 64;
    constexpr unsigned kCut = 10;
    // 104 bytes: block 0 is full, and block 1 holds 40 bytes of the file followed by 24 past its
    // end.
    const auto content = Pattern(kBlock + 40, 5);
    // What differs between the runs: reused means that the buffer held block 0 before, so stale
    // bytes may lie past the end; cut means that the end moves back into the block after it was
    // read.
    struct Row {
        const char* name;
        bool reused;
        bool cut;
    };
    for (auto method : {CCachedFile::kExactEOF, CCachedFile::kWholeBlocksEOF, CCachedFile::kDeferredEOF}) {
        for (const Row& row : {Row{"n", false, false}, Row{"r", true, false}, Row{"c", false, true}}) {
            // Cutting at 74 would not shorten block 1 under the whole block method, which rounds
            // the length up to 128.
            if (row.cut && method != CCachedFile::kExactEOF)
                continue;
            const std::string name = "grow" + std::to_string(static_cast<int>(method)) + row.name;
            SCOPED_TRACE(name);
            // One block at most, so reading block 1 has to drop block 0.
            auto file = OpenWith(name, content, kBlock, 1, method);
            char byte = 0;
            if (row.reused) {
                // The first block, dropped for the second, leaves its buffer.
                file->SetCursorPos(1, basic_binstream::kFromStart);
                ASSERT_EQ(file->Read(&byte, 1), 1);
            }
            file->SetCursorPos(kBlock + 5, basic_binstream::kFromStart);
            ASSERT_EQ(file->Read(&byte, 1), 1);
            EXPECT_EQ(static_cast<unsigned char>(byte), content[kBlock + 5]);
            if (row.cut)
                file->SetEOF(kBlock + kCut);
            // Writes positions 114..116. Everything between the old end (104, or 74 after the cut)
            // and 114 becomes part of the file without ever being written by the caller.
            file->SetCursorPos(kBlock + 50, basic_binstream::kFromStart);
            file->Write("xyz", 3);

            std::vector<char> cached(53);
            file->SetCursorPos(kBlock, basic_binstream::kFromStart);
            ASSERT_EQ(file->Read(cached.data(), 53), 53);
            // The expected 53 bytes of block 1: 40 from the file and 10 zeros, or after a cut 10
            // from the file and 40 zeros, then "xyz".
            std::vector<char> expected(content.begin() + kBlock, content.end());
            if (row.cut)
                expected.resize(kCut);
            expected.resize(50, 0);
            expected.insert(expected.end(), {'x', 'y', 'z'});
            EXPECT_EQ(cached, expected);

            file->Flush(true);
            const auto disk = ReadRaw(PathOf(name));
            // A lower bound, because the length depends on the method: 64 + 53 = 117 bytes, or 128
            // when rounded to whole blocks.
            ASSERT_GE(disk.size(), kBlock + 53u);
            EXPECT_EQ(std::vector<char>(disk.begin() + kBlock, disk.begin() + kBlock + 53), expected);
        }
    }
}

// Values are passed in the machine's own order and stored in the file's. Both orders are tried, so
// whatever the machine, one case has to swap bytes and the other must leave them alone.
TEST_F(CachedFileTest, TypedValuesFollowTheFileByteOrder)
{
    struct Case {
        CFile::Endianness order;
        unsigned char expected[4];
    };
    for (const Case& c : {Case{CFile::kBigEndian, {1, 2, 3, 4}}, Case{CFile::kLittleEndian, {4, 3, 2, 1}}}) {
        const std::string name = c.order == CFile::kBigEndian ? "big" : "little";
        // The exact method on an empty file makes the length checkable to the byte: 4 + 2 * 2 + 8
        // = 16.
        auto file = OpenWith(name, {}, 4096, 8, CCachedFile::kExactEOF, c.order);
        const int32_t value = 0x01020304;
        file->WriteInt32(reinterpret_cast<const char*>(&value));
        const int16_t shorts[2] = {0x0102, 0x0304};
        file->WriteMultipleInt16(reinterpret_cast<const char*>(shorts), 2);
        const int64_t wide = 0x0102030405060708LL;
        file->WriteInt64(reinterpret_cast<const char*>(&wide));
        EXPECT_EQ(shorts[0], 0x0102); // the caller's data is unchanged
        file->Flush(false);

        const auto disk = ReadRaw(PathOf(name));
        ASSERT_EQ(disk.size(), 16u);
        EXPECT_EQ(0, std::memcmp(disk.data(), c.expected, 4)) << name;
        // Byte 4 starts the first short, 0x0102: big endian puts the 1 first, little endian the 2.
        // It shows that an array is swapped item by item.
        EXPECT_EQ(disk[4], c.order == CFile::kBigEndian ? 1 : 2) << name;

        // The reads follow the order of the writes, as each goes on where the last left the
        // cursor: 0, 4, then 8.
        file->SetCursorPos(0, basic_binstream::kFromStart);
        int32_t back = 0;
        file->ReadInt32(reinterpret_cast<char*>(&back));
        EXPECT_EQ(back, value);
        int16_t shortsBack[2] = {0, 0};
        file->ReadMultipleInt16(reinterpret_cast<char*>(shortsBack), 2);
        EXPECT_EQ(shortsBack[1], 0x0304);
        int64_t wideBack = 0;
        file->ReadInt64(reinterpret_cast<char*>(&wideBack));
        EXPECT_EQ(wideBack, wide);
    }
}

// The cache expects a CFile that is not open yet. OpenWith always passes a closed one, so this
// test builds its own and opens it first.
TEST_F(CachedFileTest, OpeningAnOpenFileFails)
{
    WriteRaw(PathOf("open"), {1, 2, 3});
    CFile file(CFileSpec(PathOf("open"), false));
    file.Open(CBasicFile::kReadPrivileges);
    CCachedFile cached;
    HierarchicalException e =
        CatchLevels([&] { cached.Open(file, CBasicFile::kReadWritePrivileges, CCachedFile::kWholeBlocksEOF, true); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].classCode, kClassCache);
    EXPECT_EQ(e.Levels()[0].what, CCachedFile::kAlreadyOpen);
    EXPECT_EQ(e.Levels()[0].when, CCachedFile::kWhenOpen);
}

// On Linux, writes to /dev/full fail with ENOSPC. The Write itself succeeds because it ends in
// memory; the failure comes up when Flush has to store the block.
TEST_F(CachedFileTest, WriteErrorsReachTheCallerAndKeepTheData)
{
    CCachedFile cached;
    CFile full(CFileSpec(std::string("/dev/full"), false));
    OpenDevFull([&] { cached.Open(full, CBasicFile::kWritePrivileges, CCachedFile::kDeferredEOF, true); });
    cached.Write("never", 5);
    // The second attempt is the point: it can fail again only if the first left the block dirty. A
    // cache that marked it clean would report success and lose the data.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HierarchicalException e = CatchLevels([&] { cached.Flush(false); });
        // Levels run from the origin outwards: the file's own error first, the cache's flush last.
        // Two are needed for both to be there.
        ASSERT_GE(e.Levels().size(), 2u);
        EXPECT_EQ(e.Levels()[0].classCode, kClassFile);
        EXPECT_EQ(e.Levels().back().classCode, kClassCache);
        EXPECT_EQ(e.Levels().back().when, CCachedFile::kWhenFlush);
    }
}

// Held, a write back that fails when a block is wanted lets the write end
// in memory (the cache grows past its size) and waits to be taken; a read
// goes on from memory; a write not held fails, and every byte is still
// there to be written.
TEST_F(CachedFileTest, AHeldWriteFailureLetsTheOperationEndInMemory)
{
    // Room for two blocks of 16 bytes, so the 80 bytes written below need five and force a write
    // back midway.
    CCachedFile cached(16, 2);
    CFile full(CFileSpec(std::string("/dev/full"), false));
    OpenDevFull([&] { cached.Open(full, CBasicFile::kReadWritePrivileges, CCachedFile::kDeferredEOF, true); });
    const auto bytes = Pattern(80, 3);
    cached.HoldWriteFailures(true);
    // Wanting the third block makes the cache store the first two, which fails. With failures
    // held, the write goes on and the cache grows to 5 * 16 = 80 bytes.
    cached.Write(reinterpret_cast<const char*>(bytes.data()), 80);
    HierarchicalException held;
    ASSERT_TRUE(cached.TakeHeldFailure(held));
    ASSERT_FALSE(held.Levels().empty());
    EXPECT_EQ(held.Levels()[0].classCode, kClassFile);
    EXPECT_FALSE(cached.TakeHeldFailure(held)) << "taken once";
    EXPECT_EQ(cached.GetCachedSize(), 80);
    // Reading back shows that no block was given up when its write back failed.
    std::vector<unsigned char> back(80);
    cached.SetCursorPos(0, basic_binstream::kFromStart);
    cached.Read(reinterpret_cast<char*>(back.data()), 80);
    EXPECT_EQ(back, bytes);

    // Reads past the blocks held go on: each drops the block the last one took.
    cached.HoldWriteFailures(false);
    // Lengthens the file so that the reads at 100, 200 and 300 lie inside it, beyond the 80 bytes
    // written.
    cached.SetEOF(400);
    // The five dirty blocks stay and one clean block comes and goes: 80 + 16 = 96. The read at 300
    // crosses from block 18 into block 19 at 304 and still ends at 96.
    for (const long long at : {200, 300, 100}) {
        // Filled with ones, so that zeros afterwards prove the read stored into it.
        char none[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        cached.SetCursorPos(at, basic_binstream::kFromStart);
        EXPECT_EQ(cached.Read(none, 8), 8);
        EXPECT_EQ(std::string(none, 8), std::string(8, '\0'));
        EXPECT_EQ(cached.GetCachedSize(), 96) << at;
    }
    EXPECT_FALSE(cached.TakeHeldFailure(held)) << "a read's failure waits for the next write back";

    // Position 80 starts block 5, which is not held, so this write needs a block and tries to
    // store the dirty ones first. Holding is off, so the failure is thrown.
    cached.SetCursorPos(80, basic_binstream::kFromStart);
    const HierarchicalException thrown = CatchLevels([&] { cached.Write("more", 4); });
    ASSERT_FALSE(thrown.Levels().empty());
    EXPECT_EQ(thrown.Levels()[0].classCode, kClassFile);
    // A failure that was thrown is not kept as well, or the caller would see it twice.
    EXPECT_FALSE(cached.TakeHeldFailure(held));
    cached.SetCursorPos(0, basic_binstream::kFromStart);
    cached.Read(reinterpret_cast<char*>(back.data()), 80);
    EXPECT_EQ(back, bytes);
}

// View: the bytes in place when they lie in one block inside the length,
// null where a read must be copied; the cursor stays.
TEST_F(CachedFileTest, ViewsShowBytesOfOneBlockInPlace)
{
    // 202 bytes in blocks of 64: three full ones and a last one holding 192..201.
    const auto content = Pattern(3 * 64 + 10, 5);
    auto file = OpenWith("view", content, 64, 2);
    struct Case {
        long long position;
        long long count;
        bool inPlace;
    };
    // 60 + 8 and 63 + 2 cross the block border at 64. 192 + 10 ends exactly at the length, 202,
    // while 195 + 10 runs past it and 202 + 1 starts at it. A negative position or a count of zero
    // gives null, not an error.
    const Case cases[] = {
        {0, 64, true},    {70, 10, true},  {60, 8, false},  {63, 2, false}, {192, 10, true},
        {195, 10, false}, {202, 1, false}, {-1, 4, false}, {10, 0, false},
    };
    for (const Case& c : cases) {
        // None of the views starts or ends at 7, so a cursor that had moved with a view would
        // show.
        file->SetCursorPos(7, basic_binstream::kFromStart);
        const char* bytes = file->View(c.position, c.count);
        EXPECT_EQ(bytes != nullptr, c.inPlace) << c.position << "+" << c.count;
        if (bytes != nullptr) {
            EXPECT_EQ(0, std::memcmp(bytes, content.data() + c.position, static_cast<size_t>(c.count))) << c.position;
        }
        EXPECT_EQ(file->GetCursorPos(), 7);
    }
}

// Views hold while the release count stays: a full cache emptied for a new
// block moves it, a block already held does not.
TEST_F(CachedFileTest, ReleaseCountMovesWhenBlocksDrop)
{
    // Room for two of the file's four blocks, so the third one viewed has to displace something.
    auto file = OpenWith("release", Pattern(4 * 64, 9), 64, 2);
    const char* first = file->View(0, 8);
    ASSERT_NE(first, nullptr);
    const uint64_t held = file->ReleaseCount();
    ASSERT_NE(file->View(64, 8), nullptr);
    char buffer[8];
    file->SetCursorPos(4, basic_binstream::kFromStart);
    // Bytes 4..11 lie in block 0, already held, so nothing is dropped and the pointer in first
    // stays good.
    file->Read(buffer, 8);
    EXPECT_EQ(file->ReleaseCount(), held);
    EXPECT_EQ(0, std::memcmp(first, Pattern(4 * 64, 9).data(), 8));

    // From here on first must not be used: its block is gone.
    ASSERT_NE(file->View(128, 8), nullptr); // a third block: the two go
    EXPECT_NE(file->ReleaseCount(), held);
    const uint64_t after = file->ReleaseCount();
    // Nothing was written in this test, yet Flush(true) drops the blocks and so ends the views; a
    // flush with nothing to store still counts.
    file->Flush(true);
    EXPECT_NE(file->ReleaseCount(), after);
}

// A damaged page seen through View fails exactly as a read of it does.
TEST_F(CachedFileTest, ViewOfADamagedPageFailsAsReadDoes)
{
    const long long page = CCachedFile::kSumPageSize;
    const auto content = Pattern(static_cast<size_t>(2 * page), 17);
    auto file = OpenWith("damaged", content);
    // Sums are taken while the content is good. After the byte is changed they would describe the
    // damaged page, and nothing would fail.
    file->RebuildPageSums();
    // The exclusive or flips one bit, so the byte is sure to differ from the one summed.
    const unsigned char flipped = static_cast<unsigned char>(content[page + 100] ^ 0x40);
    WriteRawAt(PathOf("damaged"), page + 100, &flipped, 1);

    ASSERT_NE(file->View(100, 16), nullptr);
    // The view covers page + 10 to page + 25 and not the changed byte at page + 100: the sum is
    // checked for the page as a whole.
    const HierarchicalException viewed = CatchLevels([&] { file->View(page + 10, 16); });
    char buffer[16];
    file->SetCursorPos(page + 10, basic_binstream::kFromStart);
    const HierarchicalException read = CatchLevels([&] { file->Read(buffer, 16); });
    ASSERT_FALSE(viewed.Levels().empty());
    // Equal counts are asserted first, as the loop indexes both lists together.
    ASSERT_EQ(viewed.Levels().size(), read.Levels().size());
    for (size_t i = 0; i < read.Levels().size(); ++i) {
        EXPECT_EQ(viewed.Levels()[i].classCode, read.Levels()[i].classCode) << i;
        EXPECT_EQ(viewed.Levels()[i].what, read.Levels()[i].what) << i;
        EXPECT_EQ(viewed.Levels()[i].when, read.Levels()[i].when) << i;
    }
    EXPECT_EQ(viewed.Levels()[0].what, CCachedFile::kDamagedPage);
    EXPECT_EQ(viewed.Levels().back().when, CCachedFile::kWhenRead);
    // Every later view of the page fails too; the sound page still shows.
    EXPECT_FALSE(CatchLevels([&] { file->View(page + 2000, 4); }).Levels().empty());
    const char* sound = file->View(200, 16);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(0, std::memcmp(sound, content.data() + 200, 16));
}

// A read of many whole blocks takes those the cache does not hold from the
// file in one go: a block written and not yet flushed still reads as
// written, and a damaged page fails as it does in a read of its block alone.
TEST_F(CachedFileTest, LongReadsSeeUnflushedWritesAndFailOnDamageAsBlockReads)
{
    const long long page = CCachedFile::kSumPageSize;
    // Not const: it follows the write below, so that it stays what a read through the cache should
    // return.
    auto content = Pattern(static_cast<size_t>(8 * page), 5);
    auto file = OpenWith("long", content);
    file->RebuildPageSums();
    const auto written = Pattern(100, 200);
    // Leaves page 3 dirty in the cache while the file holds the old bytes. A long read that took
    // this part from the file would return stale data.
    file->SetCursorPos(3 * page + 50, basic_binstream::kFromStart);
    file->Write(reinterpret_cast<const char*>(written.data()), 100);
    std::memcpy(content.data() + 3 * page + 50, written.data(), 100);

    // Three starts: at the beginning, inside the first block so that it is read in part, and at a
    // page border.
    for (const long long from : {0LL, 10LL, page}) {
        std::vector<char> all(static_cast<size_t>(8 * page - from));
        file->SetCursorPos(from, basic_binstream::kFromStart);
        ASSERT_EQ(file->Read(all.data(), static_cast<long long>(all.size())), static_cast<long long>(all.size()));
        EXPECT_EQ(0, std::memcmp(all.data(), content.data() + from, all.size())) << from;
        EXPECT_EQ(file->GetCursorPos(), 8 * page);
    }

    // Drops the blocks as well as storing them. The reads below then have to go to the file, where
    // the damage is; a copy still in memory would hide it.
    file->Flush(true);
    const unsigned char flipped = static_cast<unsigned char>(content[6 * page + 7] ^ 0x10);
    WriteRawAt(PathOf("long"), 6 * page + 7, &flipped, 1);
    std::vector<char> buffer(static_cast<size_t>(8 * page));
    file->SetCursorPos(0, basic_binstream::kFromStart);
    const HierarchicalException whole =
        CatchLevels([&] { file->Read(buffer.data(), static_cast<long long>(buffer.size())); });
    // Set anew, so the test does not depend on where the failed read left the cursor.
    file->SetCursorPos(6 * page, basic_binstream::kFromStart);
    const HierarchicalException alone = CatchLevels([&] { file->Read(buffer.data(), 16); });
    ASSERT_FALSE(whole.Levels().empty());
    ASSERT_EQ(whole.Levels().size(), alone.Levels().size());
    for (size_t i = 0; i < whole.Levels().size(); ++i) {
        EXPECT_EQ(whole.Levels()[i].classCode, alone.Levels()[i].classCode) << i;
        EXPECT_EQ(whole.Levels()[i].what, alone.Levels()[i].what) << i;
        EXPECT_EQ(whole.Levels()[i].when, alone.Levels()[i].when) << i;
    }
    EXPECT_EQ(whole.Levels()[0].what, CCachedFile::kDamagedPage);
}

// Random reads, writes and length changes against a plain model of the file.
// Bytes that were cut off and then came back inside the length again are left
// open (the engine only reads what it wrote), so the model marks them unknown.
TEST_F(CachedFileTest, RandomOperationsMatchAModel)
{
    // A fixed seed, and mt19937 gives the same numbers everywhere, so a failing step can be run
    // again.
    std::mt19937 random(12345);
    for (auto method : {CCachedFile::kExactEOF, CCachedFile::kWholeBlocksEOF, CCachedFile::kDeferredEOF}) {
        const std::string name = "model" + std::to_string(static_cast<int>(method));
        std::vector<unsigned char> model = Pattern(300, 11);
        // Parallel to model: known[i] says whether model[i] is binding. The two are always resized
        // together.
        std::vector<bool> known(model.size(), true);
        // Three blocks of 16 bytes against a file of about 300 keep the cache full, so most steps
        // displace blocks.
        auto file = OpenWith(name, model, 16, 3, method);
        // The length GetLength should report. It starts at 300 under every method, as rounding
        // happens when the end is moved, not on opening.
        long long logical = static_cast<long long>(model.size());
        // Bytes that come in by growth start as unknown; a write makes them known. Never shortens.
        auto extend = [&](long long length) {
            if (static_cast<long long>(model.size()) < length) {
                model.resize(static_cast<size_t>(length), 0);
                known.resize(static_cast<size_t>(length), false);
            }
        };
        for (int step = 0; step < 4000; ++step) {
            // Of ten values, five write, three read, one sets the length and one flushes.
            const int op = static_cast<int>(random() % 10);
            if (op < 5) {
                // May start up to 39 bytes past the end, which leaves a gap. The added 40 also
                // keeps the divisor above zero when the file is empty.
                const long long at = random() % (logical + 40);
                const size_t count = 1 + random() % 40;
                std::vector<unsigned char> data(count);
                for (auto& b : data)
                    b = static_cast<unsigned char>(random());
                file->SetCursorPos(at, basic_binstream::kFromStart);
                file->Write(reinterpret_cast<const char*>(data.data()), static_cast<long long>(count));
                extend(at + static_cast<long long>(count));
                for (size_t i = 0; i < count; ++i) {
                    model[static_cast<size_t>(at) + i] = data[i];
                    known[static_cast<size_t>(at) + i] = true;
                }
                // A write inside the length leaves it alone, even under the whole block method.
                // One that ends at 305 makes it (305 + 15) / 16 * 16 = 320.
                if (at + static_cast<long long>(count) > logical) {
                    logical = at + static_cast<long long>(count);
                    if (method == CCachedFile::kWholeBlocksEOF)
                        logical = (logical + 15) / 16 * 16;
                }
                // Covers the rounded tail, 305..319 in that example, as unknown bytes.
                extend(logical);
            } else if (op < 8) {
                // An empty file has no position to pick, and a remainder by zero is undefined.
                if (logical == 0)
                    continue;
                const long long at = random() % logical;
                const long long count = 1 + random() % 40;
                std::vector<char> data(static_cast<size_t>(count));
                file->SetCursorPos(at, basic_binstream::kFromStart);
                const long long got = file->Read(data.data(), count, false);
                // A read near the end returns what is left, and false keeps that from being an
                // error.
                ASSERT_EQ(got, std::min<long long>(count, logical - at));
                for (long long i = 0; i < got; ++i) {
                    if (known[static_cast<size_t>(at + i)]) {
                        ASSERT_EQ(static_cast<unsigned char>(data[static_cast<size_t>(i)]),
                                  model[static_cast<size_t>(at + i)])
                            << "step " << step;
                    }
                }
            } else if (op == 8) {
                const long long length = random() % (logical + 30);
                file->SetEOF(length);
                logical = method == CCachedFile::kWholeBlocksEOF ? (length + 15) / 16 * 16 : length;
                // Cut to the length asked for before growing to the rounded one. With length 20
                // under whole blocks, bytes 20..31 return as unknown even if they had been written
                // before.
                model.resize(static_cast<size_t>(length));
                known.resize(static_cast<size_t>(length));
                extend(logical);
            } else {
                file->Flush(random() % 2 == 0);
            }
            // Checked after each step that did not skip, so a wrong length is caught at the
            // operation that caused it.
            ASSERT_EQ(file->GetLength(), logical);
        }
        file->Flush(true);
        auto disk = ReadRaw(PathOf(name));
        // After a full flush the three methods agree: the file is exactly as long as the cache
        // said.
        ASSERT_EQ(static_cast<long long>(disk.size()), logical);
        for (size_t i = 0; i < disk.size(); ++i) {
            if (known[i]) {
                ASSERT_EQ(disk[i], model[i]) << "byte " << i << " method " << static_cast<int>(method);
            }
        }
    }
}

} // namespace
