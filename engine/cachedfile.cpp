/*
 * Caches a file in blocks and writes changes back late: mBlocks has a slot for each block, and
 * changed bytes reach the file on a flush or when a write needs room. Reads and writes at mCursor
 * go through GetNextBlock, apart from long runs of blocks not held, which are read directly.
 * Beneath them ReadFileAt and WriteFileAt keep a sum per page when sums are on. mLength is the
 * length callers see, mFileLength the one the file is known to have. A file must be opened before
 * anything is read or written. A block's slot, its entry in mCachedIndices and mCachedBlockCount
 * have to change together.
 */
#include "engine/cachedfile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/core/exceptions.h"

namespace {

// With blocks of 4096 bytes, 1 becomes 4096, while 0 and 4096 stay as they are.
long long RoundUpToBlocks(long long length, unsigned int blockSize)
{
    return (length + blockSize - 1) / blockSize * blockSize;
}

// A partly filled last block needs a slot of its own: 10000 bytes in blocks of 4096 take 3 slots.
size_t SlotsFor(long long length, unsigned int blockSize)
{
    return length <= 0 ? 0 : static_cast<size_t>((length + blockSize - 1) / blockSize);
}

// Gives the same value on hosts of either byte order, so page sums agree between them. The memcpy
// lets bytes lie at any alignment.
uint64_t LoadLittle64(const unsigned char* bytes)
{
    uint64_t value;
    std::memcpy(&value, bytes, 8);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    return value;
}

// bits must lie between 1 and 63; with 0 the right shift would be by 64, which is undefined.
uint64_t Rotate(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// Worked out on the first call and kept. It stands for pages that a growing file gains without
// their being written.
uint32_t ZeroPageSum()
{
    static const uint32_t sum = [] {
        const std::vector<unsigned char> zeros(static_cast<size_t>(CCachedFile::kSumPageSize), 0);
        return CCachedFile::PageSum(zeros.data());
    }();
    return sum;
}

// A last page that is only partly filled counts as one; an empty file has none.
long long PagesFor(long long length)
{
    return (length + CCachedFile::kSumPageSize - 1) / CCachedFile::kSumPageSize;
}

// Reverses the bytes inside each item and keeps the items in order: with width 2, 01 02 03 04
// becomes 02 01 04 03.
void ReverseEach(char* bytes, unsigned int count, unsigned int width)
{
    for (unsigned int i = 0; i < count; ++i)
        std::reverse(bytes + static_cast<size_t>(i) * width, bytes + static_cast<size_t>(i + 1) * width);
}

} // namespace

// Runs body and passes its result through. A failure gets a level with the operation and the
// file's name on its way out, so nested guards record the path from the file access up to the
// caller.
template <class Body>
decltype(auto) CCachedFile::Guard(int when, Body&& body)
{
    try {
        return WithHierarchicalExceptions(std::forward<Body>(body));
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassCache, kWhatOther, when, 0, &mName);
        throw;
    }
}

// Does not return. Within a Guard the exception gains that guard's level as well.
void CCachedFile::Fail(int what, int when) const
{
    throw HierarchicalException(kClassCache, what, when, 0, &mName);
}

CCachedFile::CCachedFile() = default;

// The position arithmetic divides by mBlockSize, so a zero selects the default size; a zero
// maximum becomes one block.
CCachedFile::CCachedFile(unsigned int blockSize, unsigned int maxBlocks)
    : mBlockSize(blockSize == 0 ? kDefaultBlockSize : blockSize), mMaxBlocks(maxBlocks == 0 ? 1 : maxBlocks)
{
}

CCachedFile::~CCachedFile()
{
    if (mFile) {
        try {
            Close();
        } catch (...) {
            // A destructor cannot report; owners close explicitly to see failures.
        }
    }
}

// Works on a copy of file opened here, so the caller's object stays closed and unchanged.
void CCachedFile::Open(const CFile& file, CBasicFile::PrivilegesEnum privileges, SetEOFMethod method,
                       bool completeReads)
{
    Guard(kWhenOpen, [&] {
        // The name comes first, so that the failures below can carry it.
        file.GetFileSpec().GetFileName(&mName);
        if (file.IsOpen())
            Fail(kAlreadyOpen, kWhenOpen);
        auto own = std::make_unique<CFile>(file);
        own->Open(privileges);
        Hold(std::move(own), method, completeReads);
    });
}

// Takes ownership of a file that is already open; open must not be null. Close will close it.
void CCachedFile::Open(std::unique_ptr<CFile> open, SetEOFMethod method, bool completeReads)
{
    Guard(kWhenOpen, [&] {
        open->GetFileSpec().GetFileName(&mName);
        Hold(std::move(open), method, completeReads);
    });
}

// Starts the cache afresh. Blocks from an earlier file are dropped without being written, so that
// file must be closed first. mFile is assigned last: if the length cannot be read, a closed cache
// remains closed.
void CCachedFile::Hold(std::unique_ptr<CFile> own, SetEOFMethod method, bool completeReads)
{
    mMethod = method;
    mCompleteReads = completeReads;
    mCursor = 0;
    mLength = own->GetLength();
    mFileLength = mLength;
    mBlocks.clear();
    ++mReleases;
    mBlocks.resize(SlotsFor(mLength, mBlockSize));
    mCachedIndices.clear();
    mCachedBlockCount = 0;
    mLengthChanged = false;
    mUnsettled.clear();
    mFile = std::move(own);
}

// Closing twice does no harm. If the flush throws, the file stays open and the unwritten blocks
// stay held, so the caller can try again.
void CCachedFile::Close()
{
    Guard(kWhenClose, [&] {
        if (!mFile)
            return;
        Flush(true);
        mFile->Close();
        mFile.reset();
        mBlocks.clear();
        ++mReleases;
        mSpareBuffers.clear();
    });
}

// The order matters: blocks are written first and may lengthen the file, then the length is set,
// and last the pages left uncertain by failed writes are read back. With release the blocks are
// given up too, otherwise they stay cached as clean.
void CCachedFile::Flush(bool release)
{
    Guard(kWhenFlush, [&] {
        WriteBackAll(release);
        // If setting the length throws, the flag stays set and the next flush tries again.
        if (mLengthChanged) {
            SetFileLength(mLength);
            mLengthChanged = false;
        }
        SettlePages();
    });
}

// Flushes while the old block size still holds, since the held indices and dirty ranges are
// counted in it. If that fails, the sizes stay unchanged.
void CCachedFile::ResetBlockSizeAndMaxBlocks(unsigned int blockSize, unsigned int maxBlocks)
{
    Flush(true);
    mBlockSize = blockSize == 0 ? kDefaultBlockSize : blockSize;
    mMaxBlocks = maxBlocks == 0 ? 1 : maxBlocks;
    mBlocks.clear();
    ++mReleases;
    mBlocks.resize(SlotsFor(mLength, mBlockSize));
    mCachedIndices.clear();
    mCachedBlockCount = 0;
    // Spare buffers have the old block size and would be too small or too large for new blocks.
    mSpareBuffers.clear();
}

// Changes the length callers see. kExactEOF and kWholeBlocksEOF pass it to the file at once; with
// another method the file follows at the next Flush. The cursor does not move.
void CCachedFile::SetEOF(long long newLength)
{
    Guard(kWhenSetEOF, [&] {
        if (newLength < 0)
            throw std::out_of_range("negative length");
        mLengthChanged = true;
        long long effective = newLength;
        if (mMethod == kExactEOF) {
            if (newLength != mLength)
                SetFileLength(newLength);
        } else if (mMethod == kWholeBlocksEOF) {
            // Here mLength itself is rounded up: with blocks of 4096 bytes, asking for 5000 gives
            // 8192.
            effective = RoundUpToBlocks(newLength, mBlockSize);
            if (effective != mLength)
                SetFileLength(effective);
        }
        const size_t slots = SlotsFor(effective, mBlockSize);
        // The second test catches blocks lying past the new end even when mLength does not shrink.
        const bool cut = effective < mLength || slots < mBlocks.size();
        if (slots < mBlocks.size()) {
            // Changes in these blocks are discarded unwritten, as they lie past the new end.
            for (size_t i = slots; i < mBlocks.size(); ++i)
                FreeBlock(i);
            mBlocks.resize(slots);
        } else if (slots > mBlocks.size()) {
            mBlocks.resize(slots);
        }
        // A dirty range of the new last block must not reach past the end.
        // Cut from the file at once, its bytes past the end read as zeros
        // once the file grows over them, as the file holds them (a deferred
        // end leaves them in the file).
        if (cut && slots > 0 && mBlocks[slots - 1]) {
            Block& last = *mBlocks[slots - 1];
            // With blocks of 4096 bytes and a new end of 5000, the last block keeps 904 bytes. A
            // dirty range 800 to 1000 shrinks to 800 to 904; one from 950 to 1000 disappears.
            const long long inBlock = effective - static_cast<long long>(slots - 1) * mBlockSize;
            if (mMethod == kExactEOF && inBlock < mBlockSize)
                std::memset(last.data.get() + inBlock, 0, static_cast<size_t>(mBlockSize - inBlock));
            if (last.dirtyStart >= 0 && last.dirtyEnd > inBlock) {
                last.dirtyEnd = static_cast<int32_t>(inBlock);
                if (last.dirtyEnd <= last.dirtyStart)
                    last.dirtyStart = last.dirtyEnd = -1;
            }
        }
        mLength = effective;
    });
}

// Origins are 0 for the start, 1 for the end and 2 for the current position; another value leaves
// the cursor alone. The result is not checked here: reading outside the file yields no bytes, and
// Write throws on a negative cursor.
void CCachedFile::SetCursorPos(long long offset, basic_binstream::cursorref_type from)
{
    switch (static_cast<int>(from)) {
    case 0:
        mCursor = offset;
        break;
    case 1:
        // Counted from the end, so offsets inside the file are negative: with length 1000, -10
        // gives 990.
        mCursor = mLength + offset;
        break;
    case 2:
        mCursor += offset;
        break;
    default:
        break;
    }
}

long long CCachedFile::Read(char* buffer, long long count)
{
    return Read(buffer, count, mCompleteReads);
}

// Returns the bytes copied, fewer than count at the end of the file. With mustBeComplete a short
// read throws instead, but the cursor has by then moved past the bytes that were there.
long long CCachedFile::Read(char* buffer, long long count, bool mustBeComplete)
{
    return Guard(kWhenRead, [&] {
        long long done = 0;
        while (done < count) {
            // Whole blocks the cache does not hold go straight to the
            // buffer, several in one read, checked as a block read is.
            const long long direct = UncachedBlocksAt(mCursor, count - done);
            if (direct > 0) {
                // The two guards give a failure the same levels it would get through GetNextBlock
                // and ReadBlockData.
                Guard(kWhenGetNextBlock,
                      [&] { Guard(kWhenReadBlockData, [&] { ReadFileAt(mCursor, buffer + done, direct); }); });
                mCursor += direct;
                done += direct;
                continue;
            }
            long long offset = 0;
            long long portion = 0;
            const int index = GetNextBlock(mCursor, count - done, true, offset, portion);
            // No bytes here means the end of the file or a negative cursor; index must not be used
            // then.
            if (portion <= 0)
                break;
            std::memcpy(buffer + done, mBlocks[static_cast<size_t>(index)]->data.get() + offset,
                        static_cast<size_t>(portion));
            mCursor += portion;
            done += portion;
        }
        if (done < count && mustBeComplete)
            Fail(kIncompleteRead, kWhenRead);
        return done;
    });
}

// Returns a number of bytes. The run stops at the first block held, whose bytes may be newer than
// the file's, and at mLength. With blocks of 4096 bytes, position 8192 and 20000 wanted, four
// blocks would fit; if block 4 is held, the run is blocks 2 and 3.
long long CCachedFile::UncachedBlocksAt(long long position, long long wanted) const
{
    if (position < 0 || position % mBlockSize != 0)
        return 0;
    const size_t first = static_cast<size_t>(position / mBlockSize);
    size_t count = 0;
    while (static_cast<long long>(count + 1) * mBlockSize <= wanted && first + count < mBlocks.size() &&
           !mBlocks[first + count] && position + static_cast<long long>(count + 1) * mBlockSize <= mLength)
        ++count;
    // One block alone is read into the cache, as small reads are.
    return count >= kMinDirectBlocks ? static_cast<long long>(count) * mBlockSize : 0;
}

// Gives a pointer into the block's own buffer instead of a copy, or null when the range is empty,
// leaves the file or crosses a block's end. The pointer holds only until the block is released;
// mReleases counts up when blocks are.
const char* CCachedFile::View(long long position, long long count)
{
    // Comparing with mLength - position avoids the overflow that position + count could give.
    if (position < 0 || count <= 0 || count > mLength - position)
        return nullptr;
    const long long index = position / mBlockSize;
    const long long offset = position - index * mBlockSize;
    if (offset + count > mBlockSize || static_cast<size_t>(index) >= mBlocks.size())
        return nullptr; // across a block's end
    // A block held and loaded is read as it is (GetNextBlock has nothing to do).
    const Block* held = mBlocks[static_cast<size_t>(index)].get();
    if (held != nullptr && !held->needsLoad)
        return held->data.get() + offset;
    // Loading this block may drop clean ones to make room, which ends pointers given out earlier
    // for those.
    return Guard(kWhenRead, [&]() -> const char* {
        long long inBlock = 0;
        long long portion = 0;
        GetNextBlock(position, count, true, inBlock, portion);
        if (portion < count)
            return nullptr;
        return mBlocks[static_cast<size_t>(index)]->data.get() + inBlock;
    });
}

// Copies data into blocks and marks the ranges dirty. A cursor past the end is allowed: the file
// is lengthened over the gap first.
long long CCachedFile::Write(const char* data, long long count)
{
    return Guard(kWhenWrite, [&] {
        if (mCursor < 0)
            throw std::out_of_range("write before the start of the file");
        if (count <= 0)
            return count;
        // The end moves before any block is touched, so that the slots exist and mLength covers
        // the new bytes.
        if (mCursor + count > mLength)
            SetEOF(mCursor + count);
        long long done = 0;
        while (done < count) {
            long long offset = 0;
            long long portion = 0;
            const int index = GetNextBlock(mCursor, count - done, false, offset, portion);
            Block& block = *mBlocks[static_cast<size_t>(index)];
            // A block keeps a single dirty range. Joining two separate ranges takes in the bytes
            // between them, so those must be loaded first: with 0 to 100 dirty, a write at 200 to
            // 300 loads the block, while one at 100 to 150 touches the range and needs no load.
            if (block.needsLoad && block.dirtyStart >= 0 &&
                (offset + portion < block.dirtyStart || offset > block.dirtyEnd)) {
                ReadBlockData(index);
                block.needsLoad = false;
            }
            std::memcpy(block.data.get() + offset, data + done, static_cast<size_t>(portion));
            const int32_t start = static_cast<int32_t>(offset);
            const int32_t end = static_cast<int32_t>(offset + portion);
            // A dirtyStart of -1 means that the block has no changes.
            if (block.dirtyStart < 0) {
                block.dirtyStart = start;
                block.dirtyEnd = end;
            } else {
                block.dirtyStart = std::min(block.dirtyStart, start);
                block.dirtyEnd = std::max(block.dirtyEnd, end);
            }
            mCursor += portion;
            done += portion;
        }
        return count;
    });
}

// Counts whole blocks, however few of their bytes are in use. Spare buffers are not included.
long long CCachedFile::GetCachedSize() const
{
    return static_cast<long long>(mBlockSize) * mCachedBlockCount;
}

// Finds or makes the block for position and tells which part of it serves the request. For reading
// the block is loaded too; for writing it may stay unloaded, with needsLoad set, and Write decides
// whether the old bytes are needed. Zero bytesInBlock means there is nothing to use, and the index
// may then have no block.
int CCachedFile::GetNextBlock(long long position, long long wanted, bool forReading, long long& offsetInBlock,
                              long long& bytesInBlock)
{
    return Guard(kWhenGetNextBlock, [&] {
        if (position < 0) {
            offsetInBlock = 0;
            bytesInBlock = 0;
            return 0;
        }
        const long long index = position / mBlockSize;
        // Only a write adds slots; a read past them is answered as the end of the file.
        if (!forReading && static_cast<size_t>(index) >= mBlocks.size())
            mBlocks.resize(static_cast<size_t>(index) + 1);
        offsetInBlock = position - index * mBlockSize;
        if (static_cast<size_t>(index) >= mBlocks.size()) {
            bytesInBlock = 0; // beyond the end of the file
            return static_cast<int>(index);
        }
        // slot refers into mBlocks, so nothing called below may resize that vector.
        auto& slot = mBlocks[static_cast<size_t>(index)];
        if (!slot) {
            if (mCachedBlockCount >= mMaxBlocks && forReading) {
                // A read writes nothing back (a search waits for no write
                // nor journal sync): it makes room among the clean blocks,
                // or goes a block past the size until a write makes room.
                DropCleanBlocks();
            } else if (mCachedBlockCount >= mMaxBlocks) {
                try {
                    FlushAndRecycle();
                } catch (HierarchicalException& e) {
                    // A write whose failures are held goes on from memory:
                    // the blocks not written stay, the others make room.
                    if (!mHoldFailures || e.FindLevel(kClassCache, kDamagedPage, 0, 0, nullptr))
                        throw;
                    // The first failure is the one kept, until TakeHeldFailure collects it. A
                    // damaged page is not held but thrown at once.
                    if (!mHeldFailure)
                        mHeldFailure = std::make_unique<HierarchicalException>(e);
                    // The blocks ahead of the failed one are already released; this drops clean
                    // ones after it. If none are clean, the cache grows past mMaxBlocks.
                    DropCleanBlocks();
                }
            }
            auto block = std::make_unique<Block>();
            if (!mSpareBuffers.empty()) {
                block->data = std::move(mSpareBuffers.back());
                mSpareBuffers.pop_back();
            } else {
                // Every byte is loaded, written or zeroed before it is read.
                block->data = std::make_unique_for_overwrite<char[]>(mBlockSize);
            }
            slot = std::move(block);
            mCachedIndices.push_back(static_cast<int>(index));
            ++mCachedBlockCount;
        }
        if (forReading) {
            // With blocks of 4096 bytes and length 5000, a read of 1000 at 4600 falls in block 1
            // at offset 504. 904 bytes are available there, so 400 are given.
            const long long available = std::min<long long>(mBlockSize, mLength - index * mBlockSize);
            bytesInBlock = offsetInBlock + wanted <= available ? wanted : available - offsetInBlock;
            if (bytesInBlock < 0)
                bytesInBlock = 0;
            if (slot->needsLoad && bytesInBlock > 0) {
                ReadBlockData(static_cast<int>(index));
                // Cleared only after the load succeeded, so that a failed load is tried again by
                // the next read.
                slot->needsLoad = false;
            }
        } else {
            // Limited by the block alone, not by mLength, because Write has already moved the end.
            bytesInBlock = std::min<long long>(wanted, mBlockSize - offsetInBlock);
        }
        return static_cast<int>(index);
    });
}

// Loads the block around its dirty range, whose bytes are newer than the file's and must survive.
// With 100 to 200 dirty in a full block of 4096 bytes, it reads 0 to 100 and 200 to 4096.
void CCachedFile::ReadBlockData(int index)
{
    Guard(kWhenReadBlockData, [&] {
        Block& block = *mBlocks[static_cast<size_t>(index)];
        const long long start = static_cast<long long>(index) * mBlockSize;
        const long long available = std::min<long long>(mBlockSize, mLength - start);
        // Past the end the buffer holds what it held before (a dropped
        // block's bytes): zeros there, as the file holds once it grows over them.
        const long long tail = std::max({available, 0LL, static_cast<long long>(block.dirtyEnd)});
        if (tail < mBlockSize)
            std::memset(block.data.get() + tail, 0, static_cast<size_t>(mBlockSize - tail));
        if (available <= 0)
            return;
        if (block.dirtyStart < 0) {
            ReadFileAt(start, block.data.get(), available);
            return;
        }
        if (block.dirtyStart > 0)
            ReadFileAt(start, block.data.get(), std::min<long long>(block.dirtyStart, available));
        if (block.dirtyEnd < available)
            ReadFileAt(start + block.dirtyEnd, block.data.get() + block.dirtyEnd, available - block.dirtyEnd);
    });
}

// Writes the dirty range only and then marks the block clean. needsLoad is left alone: a block
// never loaded gets its other bytes from the file at the next read, together with those written
// here.
void CCachedFile::WriteBlockData(int index)
{
    Guard(kWhenWriteBlockData, [&] {
        Block& block = *mBlocks[static_cast<size_t>(index)];
        if (block.dirtyStart < 0)
            return;
        const long long position = static_cast<long long>(index) * mBlockSize + block.dirtyStart;
        // A range starting past the file's end first lengthens the file, so that the gap has its
        // length and page sums in place.
        if (mFileLength < position)
            SetFileLength(position);
        const long long count = block.dirtyEnd - block.dirtyStart;
        WriteFileAt(position, block.data.get() + block.dirtyStart, count);
        mFileLength = std::max(mFileLength, position + count);
        // Reached only after a successful write; a failed one leaves the range dirty for the next
        // attempt.
        block.dirtyStart = -1;
        block.dirtyEnd = -1;
    });
}

void CCachedFile::FlushAndRecycle()
{
    Guard(kWhenFlushAndRecycle, [&] { WriteBackAll(true); });
}

// Writes the dirty ranges in ascending file order. With release each block is given up as soon as
// it is written, its buffer kept for reuse, so a failure midway loses nothing still unwritten.
void CCachedFile::WriteBackAll(bool release)
{
    if (release)
        ++mReleases;
    std::sort(mCachedIndices.begin(), mCachedIndices.end());
    // The old bytes of every range about to be written are kept first.
    if (SaveDirtyRangesToGuard())
        mGuard->Sync();
    size_t done = 0;
    try {
        for (; done < mCachedIndices.size(); ++done) {
            const int index = mCachedIndices[done];
            WriteBlockData(index);
            if (release) {
                auto& slot = mBlocks[static_cast<size_t>(index)];
                mSpareBuffers.push_back(std::move(slot->data));
                slot.reset();
                --mCachedBlockCount;
            }
        }
    } catch (...) {
        // The slots before done are empty now. Their indices must go, since other methods follow
        // each index to its block without a null check.
        if (release)
            mCachedIndices.erase(mCachedIndices.begin(), mCachedIndices.begin() + static_cast<long>(done));
        throw;
    }
    if (release) {
        mCachedIndices.clear();
        // Reads can take the cache past mMaxBlocks, so the surplus buffers are freed here.
        if (mSpareBuffers.size() > mMaxBlocks)
            mSpareBuffers.resize(mMaxBlocks);
    }
}

// Passes the guard the position and length of each dirty range. It has to run before the blocks
// are written, while the file still has the old bytes. The answer tells whether a Sync is needed.
bool CCachedFile::SaveDirtyRangesToGuard()
{
    if (!mGuard)
        return false;
    bool any = false;
    for (const int index : mCachedIndices) {
        const Block& block = *mBlocks[static_cast<size_t>(index)];
        if (block.dirtyStart < 0)
            continue;
        mGuard->Save(static_cast<long long>(index) * mBlockSize + block.dirtyStart, block.dirtyEnd - block.dirtyStart);
        any = true;
    }
    return any;
}

// Hands the failure over once and forgets it; with none held, failure is left unchanged.
bool CCachedFile::TakeHeldFailure(HierarchicalException& failure)
{
    if (!mHeldFailure)
        return false;
    failure = *mHeldFailure;
    mHeldFailure.reset();
    return true;
}

// Unlike WriteBackAll this neither syncs the guard nor writes a block.
void CCachedFile::SaveDirtyRanges()
{
    Guard(kWhenFlush, [&] { SaveDirtyRangesToGuard(); });
}

// Sets the file's length and keeps the page sums in step with it. mLength is not changed here.
void CCachedFile::SetFileLength(long long length)
{
    // The guard may answer with a length other than the one asked for; everything below goes by
    // its answer.
    const long long allowed = mGuard ? mGuard->AllowedLength(length) : length;
    // A cut inside a page: the page's sum is taken with its end as zeros,
    // after it was checked.
    uint32_t cutPageSum = 0;
    // For a cut 10 bytes into page 3, that page is read and checked, its bytes from 10 on are
    // zeroed and its new sum is taken; four sums remain. A damaged page throws before the file is
    // cut.
    const bool cutInsidePage = mSumsOn && allowed < mFileLength && allowed % kSumPageSize != 0;
    if (cutInsidePage) {
        ReadCheckedPages(allowed / kSumPageSize, 1);
        std::memset(mSumBuffer.data() + allowed % kSumPageSize, 0,
                    static_cast<size_t>(kSumPageSize - allowed % kSumPageSize));
        cutPageSum = PageSum(mSumBuffer.data());
    }
    // Comes before the sums change: if it throws, they still describe the uncut file.
    mFile->SetEOF(allowed);
    if (mSumsOn && allowed < mFileLength) {
        // The minimum prevents this resize from lengthening a shorter list with zeros, which are
        // not the sums of any real page.
        mPageSums.resize(static_cast<size_t>(std::min<long long>(PagesFor(allowed), mPageSums.size())));
        if (cutInsidePage)
            SetSum(allowed / kSumPageSize, cutPageSum);
    }
    // A grown file gained pages of zeros: one sum each, so that the sums
    // saved with this length are whole.
    if (mSumsOn && PagesFor(allowed) > static_cast<long long>(mPageSums.size()))
        mPageSums.resize(static_cast<size_t>(PagesFor(allowed)), ZeroPageSum());
    // Includes the page holding the cut, whose sum has just been taken anew.
    if (allowed < mFileLength)
        ForgetUnsettledFrom(allowed / kSumPageSize);
    mFileLength = allowed;
}

// Frees every clean block, not just one. The indices are gathered first because FreeBlock reorders
// mCachedIndices.
void CCachedFile::DropCleanBlocks()
{
    std::vector<int> clean;
    for (const int index : mCachedIndices)
        if (mBlocks[static_cast<size_t>(index)]->dirtyStart < 0)
            clean.push_back(index);
    for (const int index : clean)
        FreeBlock(static_cast<size_t>(index));
}

// Releases one block without writing it, so dirty bytes in it are lost; an empty slot is skipped.
void CCachedFile::FreeBlock(size_t index)
{
    auto& slot = mBlocks[index];
    if (!slot)
        return;
    ++mReleases;
    mSpareBuffers.push_back(std::move(slot->data));
    slot.reset();
    --mCachedBlockCount;
    // The last index takes the place of the removed one. Their order does not matter, as
    // WriteBackAll sorts them.
    auto found = std::find(mCachedIndices.begin(), mCachedIndices.end(), static_cast<int>(index));
    if (found != mCachedIndices.end()) {
        *found = mCachedIndices.back();
        mCachedIndices.pop_back();
    }
}

// ---------------------------------------------------------------------------
// Page sums

uint32_t CCachedFile::PageSum(const unsigned char* page)
{
    // Four independent multiply-rotate lanes over little-endian 64-bit words.
    constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
    constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
    // The lanes in locals: four chains the processor runs side by side.
    uint64_t lane0 = kPrime1 + kPrime2;
    uint64_t lane1 = kPrime2;
    uint64_t lane2 = 0;
    uint64_t lane3 = 0 - kPrime1;
    // Unsigned overflow wraps and is part of the result. Changing a step or constant changes the
    // sums, and those passed to UsePageSums would no longer match.
    const auto step = [](uint64_t lane, const unsigned char* bytes) {
        return Rotate(lane + LoadLittle64(bytes) * kPrime2, 31) * kPrime1;
    };
    // page must have kSumPageSize bytes, and that size must be a multiple of 32, or the last round
    // would read past it.
    for (const unsigned char* at = page; at < page + kSumPageSize; at += 32) {
        lane0 = step(lane0, at);
        lane1 = step(lane1, at + 8);
        lane2 = step(lane2, at + 16);
        lane3 = step(lane3, at + 24);
    }
    // Joins the lanes into one word; the shifts and the multiplication then carry the high bits
    // into the low 32, which alone are returned.
    uint64_t hash = Rotate(lane0, 1) + Rotate(lane1, 7) + Rotate(lane2, 12) + Rotate(lane3, 18);
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}


// Takes the sums only if they fit the open file, in length and in number of pages. On false the
// sums in use stay as they were.
bool CCachedFile::UsePageSums(std::vector<uint32_t> sums, long long fileLength)
{
    if (!mFile || fileLength != mFileLength || static_cast<long long>(sums.size()) != PagesFor(fileLength))
        return false;
    mPageSums = std::move(sums);
    mUnsettled.clear();
    mLazySums = nullptr;
    mSumsOn = true;
    return true;
}

// The source is asked page by page in PageMatches and must live as long as it is in use. Null
// turns the checking off.
void CCachedFile::UseLazyPageSums(CPageSumSource* source)
{
    mPageSums.clear();
    mUnsettled.clear();
    mLazySums = source;
    mSumsOn = source != nullptr;
}

// Takes the file's present bytes as right and sums them without a check. Changes still in the
// cache are not counted; their sums are set when they are written. If a read throws, the sums stay
// off.
void CCachedFile::RebuildPageSums()
{
    Guard(kWhenOpen, [&] {
        mSumsOn = false;
        mFileLength = mFile->GetLength();
        const long long pages = PagesFor(mFileLength);
        std::vector<uint32_t> sums(static_cast<size_t>(pages));
        constexpr long long kPagesAtOnce = 64;
        std::vector<char> buffer(static_cast<size_t>(kPagesAtOnce * kSumPageSize));
        for (long long page = 0; page < pages; page += kPagesAtOnce) {
            // 150 pages are read as 64, 64 and 22. ReadRaw fills a partial last page with zeros,
            // and it is summed in that form.
            const long long count = std::min(kPagesAtOnce, pages - page);
            ReadRaw(page * kSumPageSize, buffer.data(), count * kSumPageSize);
            for (long long i = 0; i < count; ++i)
                sums[static_cast<size_t>(page + i)] =
                    PageSum(reinterpret_cast<const unsigned char*>(buffer.data()) + i * kSumPageSize);
        }
        mPageSums = std::move(sums);
        mUnsettled.clear();
        mLazySums = nullptr;
        mSumsOn = true;
    });
}

// Brings the sums in line after the file was shortened other than through SetFileLength. mLength
// and the cached blocks are not touched.
void CCachedFile::NoteFileCut()
{
    Guard(kWhenSetEOF, [&] {
        const long long length = mFile->GetLength();
        if (!mSumsOn || length >= mFileLength) {
            mFileLength = std::max(mFileLength, length);
            return;
        }
        mFileLength = length;
        mPageSums.resize(static_cast<size_t>(PagesFor(length)));
        ForgetUnsettledFrom(length / kSumPageSize);
        if (length % kSumPageSize != 0) {
            // What the page held past the cut is gone: its sum follows.
            const long long page = length / kSumPageSize;
            // Read without a check, because the stored sum still describes the page before the
            // cut.
            mSumBuffer.resize(static_cast<size_t>(kSumPageSize));
            ReadRaw(page * kSumPageSize, reinterpret_cast<char*>(mSumBuffer.data()), kSumPageSize);
            mPageSums[static_cast<size_t>(page)] = PageSum(mSumBuffer.data());
        }
    });
}

// Compares a page with its stored sum, or with the sum of zeros when it lies past the known pages.
// A page inside the file for which the lazy source has no sum passes unchecked.
bool CCachedFile::PageMatches(long long page, const unsigned char* bytes) const
{
    uint32_t stored = ZeroPageSum();
    if (mLazySums) {
        if (page < PagesFor(mFileLength) && !mLazySums->Sum(page, stored))
            return true;
    } else if (page < static_cast<long long>(mPageSums.size())) {
        stored = mPageSums[static_cast<size_t>(page)];
    }
    const uint32_t sum = PageSum(bytes);
    if (sum == stored)
        return true;
    // After a failed write the page may hold its old bytes or those of any attempt. A half-written
    // page matches none of these and counts as damaged.
    const auto unsettled = mUnsettled.find(page);
    return unsettled != mUnsettled.end() &&
           std::find(unsettled->second.begin(), unsettled->second.end(), sum) != unsettled->second.end();
}

// After a failed write nobody knows which pages reached the file, so the intended sums are kept
// beside the stored ones until a later write or SettlePages decides.
void CCachedFile::NoteFailedWrite(const std::vector<std::pair<long long, uint32_t>>& sums)
{
    for (const auto& [page, sum] : sums) {
        std::vector<uint32_t>& meant = mUnsettled[page];
        // Repeating the same failed write does not lengthen the list.
        if (std::find(meant.begin(), meant.end(), sum) == meant.end())
            meant.push_back(sum);
    }
    // What the write added beyond the file's end is the file's now.
    long long length = mFileLength;
    try {
        length = mFile->GetLength();
    } catch (...) {
        // The length stays as last known: the failure first is reported.
    }
    if (length > mFileLength) {
        mFileLength = length;
        // The added pages get the sum of zeros; those the write did fill are recognised by their
        // unsettled sums.
        if (PagesFor(length) > static_cast<long long>(mPageSums.size()))
            mPageSums.resize(static_cast<size_t>(PagesFor(length)), ZeroPageSum());
    }
}

void CCachedFile::ForgetUnsettledFrom(long long page)
{
    mUnsettled.erase(mUnsettled.lower_bound(page), mUnsettled.end());
}

// Reads each uncertain page back and makes the sum it really has the stored one. If a page matches
// none of its accepted sums this throws, and the page stays unsettled.
void CCachedFile::SettlePages()
{
    if (mUnsettled.empty())
        return;
    // Pages past the file's end no longer exist and would be read as zeros.
    ForgetUnsettledFrom(PagesFor(mFileLength));
    for (auto it = mUnsettled.begin(); it != mUnsettled.end();) {
        ReadCheckedPages(it->first, 1);
        SetSum(it->first, PageSum(mSumBuffer.data()));
        it = mUnsettled.erase(it);
    }
}

// Pages skipped over count as zeros: setting page 7 with five sums stored gives pages 5 and 6 the
// sum of a zero page.
void CCachedFile::SetSum(long long page, uint32_t sum)
{
    if (page >= static_cast<long long>(mPageSums.size()))
        mPageSums.resize(static_cast<size_t>(page) + 1, ZeroPageSum());
    mPageSums[static_cast<size_t>(page)] = sum;
}

// Leaves the pages in mSumBuffer, which other methods share; a caller must use them before the
// next call that fills it.
void CCachedFile::ReadCheckedPages(long long first, long long count)
{
    mSumBuffer.resize(static_cast<size_t>(count * kSumPageSize));
    ReadRaw(first * kSumPageSize, reinterpret_cast<char*>(mSumBuffer.data()), count * kSumPageSize);
    for (long long i = 0; i < count; ++i)
        if (!PageMatches(first + i, mSumBuffer.data() + i * kSumPageSize))
            Fail(kDamagedPage, kWhenReadBlockData);
}

// Fills the whole buffer in every case that does not throw, repeating short reads. No sums are
// checked here.
void CCachedFile::ReadRaw(long long position, char* buffer, long long count)
{
    mFile->SetCursorPos(position, basic_binstream::kFromStart);
    long long done = 0;
    while (done < count) {
        const long long got = mFile->Read(buffer + done, count - done);
        if (got <= 0)
            break;
        done += got;
    }
    // Bytes past the file's own end read as zeros.
    if (done < count)
        std::memset(buffer + done, 0, static_cast<size_t>(count - done));
}

// With sums on, no byte is accepted before its whole page was checked. When this throws, buffer
// may already hold bytes of the damaged page and must not be used.
void CCachedFile::ReadFileAt(long long position, char* buffer, long long count)
{
    if (count <= 0)
        return;
    if (!mSumsOn) {
        ReadRaw(position, buffer, count);
        return;
    }
    const long long first = position / kSumPageSize;
    if (position % kSumPageSize == 0 && count % kSumPageSize == 0) {
        // Whole pages (a block read): checked where they land.
        ReadRaw(position, buffer, count);
        for (long long i = 0; i < count / kSumPageSize; ++i)
            if (!PageMatches(first + i, reinterpret_cast<const unsigned char*>(buffer) + i * kSumPageSize))
                Fail(kDamagedPage, kWhenReadBlockData);
        return;
    }
    // One page's length read from 100 bytes into page 2 ends in page 3, so both are read and
    // checked, and the wanted part is copied out.
    const long long last = (position + count - 1) / kSumPageSize;
    ReadCheckedPages(first, last - first + 1);
    std::memcpy(buffer, mSumBuffer.data() + (position - first * kSumPageSize), static_cast<size_t>(count));
}

// Works in three steps: take the new sums, write, and only then store the sums. Whatever stops the
// write, the stored sums still describe the old pages.
void CCachedFile::WriteFileAt(long long position, const char* data, long long count)
{
    if (count <= 0)
        return;
    // The sums of the pages the write changes; a page written only in part
    // is read and checked first, so that damage is never taken over.
    std::vector<std::pair<long long, uint32_t>> sums;
    if (mSumsOn) {
        const long long first = position / kSumPageSize;
        const long long last = (position + count - 1) / kSumPageSize;
        for (long long page = first; page <= last; ++page) {
            const long long start = page * kSumPageSize;
            // from and to bound the part of this page being written. A write of 20 bytes starting
            // 10 before the end of page 0 changes 10 bytes in page 0 and 10 in page 1, both in
            // part.
            const long long from = std::max(position, start);
            const long long to = std::min(position + count, start + kSumPageSize);
            if (from == start && to == start + kSumPageSize) {
                sums.emplace_back(page, PageSum(reinterpret_cast<const unsigned char*>(data) + (start - position)));
                continue;
            }
            // If the old page is damaged, this throws before anything is written.
            ReadCheckedPages(page, 1);
            std::memcpy(mSumBuffer.data() + (from - start), data + (from - position), static_cast<size_t>(to - from));
            sums.emplace_back(page, PageSum(mSumBuffer.data()));
        }
    }
    try {
        mFile->SetCursorPos(position, basic_binstream::kFromStart);
        long long done = 0;
        while (done < count) {
            // The file may take fewer bytes than offered, so the rest is offered again; no
            // progress is a failure.
            const long long put = mFile->Write(data + done, count - done);
            if (put <= 0)
                Fail(kIncompleteWrite, kWhenWriteBlockData);
            done += put;
        }
    } catch (...) {
        NoteFailedWrite(sums);
        throw;
    }
    for (const auto& [page, sum] : sums) {
        SetSum(page, sum);
        // The page's content is certain again, so the sums of earlier failed attempts are dropped.
        mUnsettled.erase(page);
    }
}

// Tells whether the file's byte order differs from the host's. The file must be open.
bool CCachedFile::Swapping() const
{
    constexpr int host = std::endian::native == std::endian::big ? CFile::kBigEndian : CFile::kLittleEndian;
    return static_cast<int>(mFile->GetFileEndianness()) != host;
}

// Returns bytes, not items. Only whole items are reversed: if 7 bytes arrive for width 4, the last
// 3 stay in file order.
long long CCachedFile::ReadSwapped(char* buffer, unsigned int count, unsigned int width, bool mustBeComplete)
{
    const long long got = Read(buffer, static_cast<long long>(count) * width, mustBeComplete);
    if (Swapping())
        ReverseEach(buffer, static_cast<unsigned int>(got / width), width);
    return got;
}

// Reverses a copy of each item, so the caller's data is not altered.
long long CCachedFile::WriteSwapped(const char* data, unsigned int count, unsigned int width)
{
    if (!Swapping())
        return Write(data, static_cast<long long>(count) * width);
    long long written = 0;
    // Limits width to 8 bytes.
    char copy[8];
    for (unsigned int i = 0; i < count; ++i) {
        std::memcpy(copy, data + static_cast<size_t>(i) * width, width);
        std::reverse(copy, copy + width);
        written += Write(copy, width);
    }
    return written;
}

long long CCachedFile::ReadInt16(char* buffer) { return ReadSwapped(buffer, 1, 2, mCompleteReads); }
long long CCachedFile::ReadInt16(char* buffer, bool complete) { return ReadSwapped(buffer, 1, 2, complete); }
long long CCachedFile::ReadInt32(char* buffer) { return ReadSwapped(buffer, 1, 4, mCompleteReads); }
long long CCachedFile::ReadInt32(char* buffer, bool complete) { return ReadSwapped(buffer, 1, 4, complete); }
long long CCachedFile::ReadInt64(char* buffer) { return ReadSwapped(buffer, 1, 8, mCompleteReads); }
long long CCachedFile::ReadInt64(char* buffer, bool complete) { return ReadSwapped(buffer, 1, 8, complete); }

// count is in items but the result in bytes: ten items read in full give 20. Without the complete
// argument, mCompleteReads decides whether a short read throws.
long long CCachedFile::ReadMultipleInt16(char* buffer, unsigned int count)
{
    return ReadSwapped(buffer, count, 2, mCompleteReads);
}
long long CCachedFile::ReadMultipleInt16(char* buffer, unsigned int count, bool complete)
{
    return ReadSwapped(buffer, count, 2, complete);
}
long long CCachedFile::ReadMultipleInt32(char* buffer, unsigned int count)
{
    return ReadSwapped(buffer, count, 4, mCompleteReads);
}
long long CCachedFile::ReadMultipleInt32(char* buffer, unsigned int count, bool complete)
{
    return ReadSwapped(buffer, count, 4, complete);
}
long long CCachedFile::ReadMultipleInt64(char* buffer, unsigned int count)
{
    return ReadSwapped(buffer, count, 8, mCompleteReads);
}
long long CCachedFile::ReadMultipleInt64(char* buffer, unsigned int count, bool complete)
{
    return ReadSwapped(buffer, count, 8, complete);
}

long long CCachedFile::WriteInt16(const char* data) { return WriteSwapped(data, 1, 2); }
long long CCachedFile::WriteInt32(const char* data) { return WriteSwapped(data, 1, 4); }
long long CCachedFile::WriteInt64(const char* data) { return WriteSwapped(data, 1, 8); }
long long CCachedFile::WriteMultipleInt16(const char* data, unsigned int count) { return WriteSwapped(data, count, 2); }
long long CCachedFile::WriteMultipleInt32(const char* data, unsigned int count) { return WriteSwapped(data, count, 4); }
long long CCachedFile::WriteMultipleInt64(const char* data, unsigned int count) { return WriteSwapped(data, count, 8); }

// A short read throws whatever mCompleteReads says, so a returned 0 was really in the file.
int32_t CCachedFile::ReadValue32()
{
    int32_t value = 0;
    ReadInt32(reinterpret_cast<char*>(&value), true);
    return value;
}

int64_t CCachedFile::ReadValue64()
{
    int64_t value = 0;
    ReadInt64(reinterpret_cast<char*>(&value), true);
    return value;
}

// Stores four bytes at the cursor in the file's byte order, which ReadValue32 turns back.
void CCachedFile::WriteValue32(int32_t value)
{
    WriteInt32(reinterpret_cast<const char*>(&value));
}

void CCachedFile::WriteValue64(int64_t value)
{
    WriteInt64(reinterpret_cast<const char*>(&value));
}
