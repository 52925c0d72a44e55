#pragma once
// CCachedFile: a write-back cache of fixed-size blocks in front of one open
// CFile. Blocks are loaded lazily, and only the bytes not yet overwritten are
// read; each block keeps one contiguous dirty range. When the cache is full
// a write writes every block back (in ascending order) and drops them at
// once (a write back that fails keeps its blocks: see HoldWriteFailures); a
// read drops the clean blocks only, and goes a block past the size when
// there are none.
//
// The cached file owns its own copy of the CFile it was opened with. It has
// no lock: the owner (one engine) serialises every call. Failures leave every
// operation as a HierarchicalException topped by a 'Cach' level carrying the
// file's name; after a failure the blocks keep their dirty ranges.
//
// Page sums (when enabled): a 32-bit checksum of every 4 KiB page of the file
// as it is on disk, bytes past the file's end counting as zeros. Every page
// read from disk is checked against its sum (a mismatch fails with
// kDamagedPage); every write keeps the sums of the pages it changes, a page
// written only in part being read (and checked) first. The owner stores and
// loads the sums; the file's bytes stay as they are.
//
// A write that fails part-way (a full disk) leaves each of its pages as it
// was or as the write meant it, never a mix within a page: until such a page
// is written whole again it matches either sum, and a Flush that has written
// everything takes the sum of what the page holds.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/core/ustring.h"
#include "foundation/platform/file.h"

// Told before a file's bytes on disk change, so that the old bytes can be
// kept first (the engine's rollback journal). Save may gather several ranges;
// Sync must return before any of them is overwritten.
class CFileChangeGuard {
public:
    virtual ~CFileChangeGuard() = default;
    // Bytes [offset, offset + count) are about to be overwritten.
    virtual void Save(long long offset, long long count) = 0;
    // What Save gathered is safe on disk.
    virtual void Sync() = 0;
    // The file's end is to become length; returns the length to give it now
    // (a cut that would lose kept bytes waits until they are not needed).
    virtual long long AllowedLength(long long length) = 0;
};

// The sums of a file's pages where they are fetched as pages are first read
// (a read-only open), instead of held whole.
class CPageSumSource {
public:
    virtual ~CPageSumSource() = default;
    // The stored sum of page; false when none can be trusted (the page is
    // then taken as read, as a file without sums is).
    virtual bool Sum(long long page, uint32_t& sum) = 0;
};

class CCachedFile {
public:
    // How SetEOF treats the file's own end.
    enum SetEOFMethod : int32_t {
        kExactEOF = 0,     // set at once to the asked length
        kWholeBlocksEOF = 1, // raised to whole blocks and set at once
        kDeferredEOF = 2,  // applied by Flush
    };

    static constexpr unsigned kDefaultBlockSize = 4096;
    static constexpr unsigned kDefaultMaxBlocks = 8;

    CCachedFile();
    CCachedFile(unsigned int blockSize, unsigned int maxBlocks);
    ~CCachedFile();
    CCachedFile(const CCachedFile&) = delete;
    CCachedFile& operator=(const CCachedFile&) = delete;

    void Open(const CFile& file, CBasicFile::PrivilegesEnum privileges, SetEOFMethod method, bool completeReads);
    // Holds a file its caller opened (with the privileges it needs), without
    // opening it again.
    void Open(std::unique_ptr<CFile> open, SetEOFMethod method, bool completeReads);
    void Close();
    bool IsOpen() const { return mFile != nullptr; }

    // Writes back every dirty range (and frees the blocks with release), then
    // applies a changed length to the file.
    void Flush(bool release);
    void ResetBlockSizeAndMaxBlocks(unsigned int blockSize, unsigned int maxBlocks);
    void SetEOF(long long newLength);

    void SetCursorPos(long long offset, basic_binstream::cursorref_type from);
    long long GetCursorPos() const { return mCursor; }
    long long GetLength() const { return mLength; }

    long long Read(char* buffer, long long count);
    long long Read(char* buffer, long long count, bool mustBeComplete);
    long long Write(const char* data, long long count);

    // The bytes [position, position + count) where they lie in the cache, when
    // they fall in one block inside the file's length (the block loaded and
    // checked as Read would), else null. The cursor stays. The pointer holds
    // while ReleaseCount() stays the same (a write shows through it).
    const char* View(long long position, long long count);
    // Grows whenever cached blocks are dropped.
    uint64_t ReleaseCount() const { return mReleases; }

    long long GetCachedSize() const;
    unsigned int GetBlockSize() const { return mBlockSize; }
    unsigned int GetMaxBlocks() const { return mMaxBlocks; }

    // Every later write-back and change of the file's end asks guard first
    // (null: none). The guard must outlive the cached file or be reset.
    void SetChangeGuard(CFileChangeGuard* guard) { mGuard = guard; }
    // Hands every dirty range to the guard's Save (without Sync), so that
    // the owner can make one Sync cover several files before flushing them.
    void SaveDirtyRanges();

    // While held, a write back that fails when a block is wanted (a full
    // disk) keeps the blocks it could not write, drops the others and takes
    // the one wanted, past the cache's size if need be: the operation under
    // way ends whole in memory, and its caller takes the failure after it
    // (TakeHeldFailure). The next write back tries the blocks again. A read
    // goes on so whether held or not (its failure waits for the next write
    // back).
    void HoldWriteFailures(bool hold) { mHoldFailures = hold; }
    // The first failure held since the last call; false when none.
    bool TakeHeldFailure(HierarchicalException& failure);

    // The held file (its byte order drives the typed reads and writes).
    CFile& GetFile() { return *mFile; }

    // ---- Page sums ----
    static constexpr long long kSumPageSize = 4096;
    static uint32_t PageSum(const unsigned char* page);
    // Checks pages with these sums from now on; false (nothing enabled) when
    // they do not fit the file's length.
    bool UsePageSums(std::vector<uint32_t> sums, long long fileLength);
    // Computes the sums from the file as it is (no check is possible).
    void RebuildPageSums();
    // Checks the pages read from now on against the sums source gives (which
    // must outlive the file or be replaced); for a file that is only read.
    void UseLazyPageSums(CPageSumSource* source);
    void DisablePageSums()
    {
        mSumsOn = false;
        mPageSums.clear();
        mUnsettled.clear();
        mLazySums = nullptr;
    }
    bool PageSumsOn() const { return mSumsOn; }
    const std::vector<uint32_t>& PageSums() const { return mPageSums; }
    // The file's own length on disk.
    long long FileLength() const { return mFileLength; }
    // The file was cut by someone else (the journal's deferred cuts): the
    // sums follow its new end.
    void NoteFileCut();

    long long ReadInt16(char* buffer);
    long long ReadInt16(char* buffer, bool mustBeComplete);
    long long ReadInt32(char* buffer);
    long long ReadInt32(char* buffer, bool mustBeComplete);
    long long ReadInt64(char* buffer);
    long long ReadInt64(char* buffer, bool mustBeComplete);
    long long ReadMultipleInt16(char* buffer, unsigned int count);
    long long ReadMultipleInt16(char* buffer, unsigned int count, bool mustBeComplete);
    long long ReadMultipleInt32(char* buffer, unsigned int count);
    long long ReadMultipleInt32(char* buffer, unsigned int count, bool mustBeComplete);
    long long ReadMultipleInt64(char* buffer, unsigned int count);
    long long ReadMultipleInt64(char* buffer, unsigned int count, bool mustBeComplete);
    long long WriteInt16(const char* data);
    long long WriteInt32(const char* data);
    long long WriteInt64(const char* data);
    long long WriteMultipleInt16(const char* data, unsigned int count);
    long long WriteMultipleInt32(const char* data, unsigned int count);
    long long WriteMultipleInt64(const char* data, unsigned int count);

    // Typed conveniences over the members above.
    int32_t ReadValue32();
    int64_t ReadValue64();
    void WriteValue32(int32_t value);
    void WriteValue64(int64_t value);

    // Operation codes of the 'Cach' levels.
    enum When : int32_t {
        kWhenOpen = 1,
        kWhenClose = 2,
        kWhenSetEOF = 3,
        kWhenRead = 5,
        kWhenWrite = 6,
        kWhenGetNextBlock = 7,
        kWhenReadBlockData = 8,
        kWhenWriteBlockData = 9,
        kWhenFlushAndRecycle = 10,
        kWhenFlush = 11,
    };
    // What numbers of the 'Cach' errors.
    enum What : int32_t {
        kAlreadyOpen = 1,
        kIncompleteRead = 2,
        kIncompleteWrite = 3,
        kDamagedPage = 4, // a page read from disk does not match its sum
    };

private:
    // Reads of this many whole blocks or more skip the blocks the cache does not hold.
    static constexpr size_t kMinDirectBlocks = 2;

    void Hold(std::unique_ptr<CFile> own, SetEOFMethod method, bool completeReads);
    // How many bytes of whole blocks from position, none of them held,
    // a read of wanted bytes can take straight from the file (0 when fewer
    // than kMinDirectBlocks).
    long long UncachedBlocksAt(long long position, long long wanted) const;

    struct Block {
        bool needsLoad = true;
        int32_t dirtyStart = -1;
        int32_t dirtyEnd = -1;
        std::unique_ptr<char[]> data;
    };
    // One slot a block of the file, empty or holding the block; slots are
    // made a group at a time when first used, so that those of a large
    // file cost no memory until its blocks are.
    class BlockSlots {
    public:
        size_t size() const { return mSize; }
        void clear()
        {
            mGroups.clear();
            mSize = 0;
        }
        void resize(size_t size)
        {
            if (size < mSize) {
                mGroups.resize((size + kGroup - 1) / kGroup);
                if (size % kGroup != 0 && mGroups.back())
                    for (size_t i = size % kGroup; i < kGroup; ++i)
                        (*mGroups.back())[i].reset();
            } else {
                mGroups.resize((size + kGroup - 1) / kGroup);
            }
            mSize = size;
        }
        std::unique_ptr<Block>& operator[](size_t index)
        {
            std::unique_ptr<Group>& group = mGroups[index / kGroup];
            if (!group)
                group = std::make_unique<Group>();
            return (*group)[index % kGroup];
        }
        const std::unique_ptr<Block>& operator[](size_t index) const
        {
            static const std::unique_ptr<Block> empty;
            const std::unique_ptr<Group>& group = mGroups[index / kGroup];
            return group ? (*group)[index % kGroup] : empty;
        }

    private:
        static constexpr size_t kGroup = 512;
        using Group = std::array<std::unique_ptr<Block>, kGroup>;
        std::vector<std::unique_ptr<Group>> mGroups;
        size_t mSize = 0;
    };

    int GetNextBlock(long long position, long long wanted, bool forReading, long long& offsetInBlock,
                     long long& bytesInBlock);
    void ReadBlockData(int index);
    void WriteBlockData(int index);
    void FlushAndRecycle();

    void ResizeSlots(size_t count);
    void FreeBlock(size_t index);
    // Drops the blocks that hold no unwritten bytes.
    void DropCleanBlocks();
    void WriteBackAll(bool release);
    bool SaveDirtyRangesToGuard();
    void SetFileLength(long long length);
    void ReadFileAt(long long position, char* buffer, long long count);
    void WriteFileAt(long long position, const char* data, long long count);
    // Reads bytes from disk as they are, zeros past the file's end.
    void ReadRaw(long long position, char* buffer, long long count);
    // Reads whole pages [first, first + count) into mSumBuffer and checks them.
    void ReadCheckedPages(long long first, long long count);
    // Whether the page's bytes match its stored sum (a lazy source that
    // knows no sum for it lets it pass).
    bool PageMatches(long long page, const unsigned char* bytes) const;
    void SetSum(long long page, uint32_t sum);
    // A write of these pages (with the sums it meant) failed part-way.
    void NoteFailedWrite(const std::vector<std::pair<long long, uint32_t>>& sums);
    // The file's pages from page on are gone or were summed anew.
    void ForgetUnsettledFrom(long long page);
    // Takes the sums of the pages a failed write left, as they are on disk.
    void SettlePages();
    bool Swapping() const;
    long long ReadSwapped(char* buffer, unsigned int count, unsigned int width, bool mustBeComplete);
    long long WriteSwapped(const char* data, unsigned int count, unsigned int width);
    [[noreturn]] void Fail(int what, int when) const;
    template <class Body>
    decltype(auto) Guard(int when, Body&& body);

    std::unique_ptr<CFile> mFile;
    ustring mName;
    SetEOFMethod mMethod = kWholeBlocksEOF;
    long long mLength = 0;
    long long mFileLength = 0; // the file's own end as last set or seen
    bool mLengthChanged = false;
    long long mCursor = 0;
    BlockSlots mBlocks;
    std::vector<int> mCachedIndices; // slots holding a block, in no order
    std::vector<std::unique_ptr<char[]>> mSpareBuffers;
    unsigned int mCachedBlockCount = 0;
    bool mCompleteReads = true;
    unsigned int mBlockSize = kDefaultBlockSize;
    unsigned int mMaxBlocks = kDefaultMaxBlocks;
    CFileChangeGuard* mGuard = nullptr;
    bool mSumsOn = false;
    std::vector<uint32_t> mPageSums;
    CPageSumSource* mLazySums = nullptr;
    // By page: the sums a failed write meant for it, any of which it may match.
    std::map<long long, std::vector<uint32_t>> mUnsettled;
    bool mHoldFailures = false;
    std::unique_ptr<HierarchicalException> mHeldFailure;
    std::vector<unsigned char> mSumBuffer;
    uint64_t mReleases = 0;
};
