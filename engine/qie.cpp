/*
 * Runs the locking, hold timing and error reporting that the engine's operations go through, and
 * carries out the settings, batch and statistics calls. An operation enters through Locked, which
 * takes mMutex, waits out a part running beside reads and times the hold, with Guard adding the
 * error level. LetReadsIn and RunBesideReads let go of the mutex halfway through an operation:
 * mBesideReads then keeps back the operations that are not reads, and mBesideReadsChanged wakes
 * whoever waits for a change. Both must find the state in memory whole for a reader.
 */
#include "engine/qie.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <time.h>

#include "foundation/text/utfconverter.h"

namespace {

// The calling thread's processor time in ms (0 where it cannot be read).
double ThreadCpuMs()
{
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0)
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
#endif
    return 0;
}

} // namespace

// The caller owns the engine and frees it with delete.
Wimbrel* Wimbrel::New()
{
    return new CQIE();
}

CQIE::CQIE()
{
    // An empty path counts as unset. With mHoldLog left null, also after a failed fopen, HoldTimer
    // does nothing.
    if (const char* path = std::getenv("WIMBREL_ENGINE_HOLD_LOG"); path && *path) {
        mHoldLog = std::fopen(path, "a");
        // Text that is not a number gives 0, so every hold is then logged.
        if (const char* ms = std::getenv("WIMBREL_ENGINE_HOLD_MS"))
            mHoldLogMs = std::atof(ms);
    }
}

CQIE::~CQIE()
{
    StopCompactionThread();
    // Destroyed when the destructor's body ends, so a hold timed during Close can still be
    // written, and the log is closed even if Close throws.
    struct CloseLog {
        FILE*& log;
        ~CloseLog()
        {
            if (log)
                std::fclose(log);
        }
    } closeLog{mHoldLog};
    if (mOpen) {
        try {
            Close();
        } catch (...) {
            // A destructor cannot report; hosts close explicitly to see failures.
        }
    }
}

// Only the outermost entry starts the clock; nested ones just set their bit in mHoldInside. The
// range test keeps the shift within 64 bits.
void CQIE::HoldEntered(int when)
{
    if (mHoldDepth++ == 0) {
        mHoldStart = std::chrono::steady_clock::now();
        mHoldCpuStart = ThreadCpuMs();
        mHoldWhen = when;
        mHoldInside = 0;
    }
    if (when >= 0 && when < 64)
        mHoldInside |= uint64_t{1} << when;
}

void CQIE::HoldLeft()
{
    if (--mHoldDepth != 0)
        return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mHoldStart).count();
    if (ms < mHoldLogMs)
        return;
    const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::fprintf(mHoldLog, "%.3f hold %d %.1f ms cpu %.1f ms inside", at, mHoldWhen, ms,
                 ThreadCpuMs() - mHoldCpuStart);
    // With operation 32 run inside 8, bits 8 and 32 are set, and only 32 is listed here because 8
    // already stands after "hold".
    for (int when = 0; when < 64; ++when)
        if (when != mHoldWhen && (mHoldInside >> when) & 1)
            std::fprintf(mHoldLog, " %d", when);
    std::fprintf(mHoldLog, "\n");
    std::fflush(mHoldLog);
}

int& CQIE::ThreadDepth::Count()
{
    static thread_local int count = 0;
    return count;
}

// A code listed here passes WaitBesideReads and is allowed inside a hold for reads, so an
// operation that adds, removes or writes documents must not be listed.
bool CQIE::IsRead(int when)
{
    return when == kWhenSearch || when == kWhenGetDocDataSize || when == kWhenGetDocData || when == kWhenStatistics;
}

void CQIE::WaitBesideReads(int when)
{
    // Tested again after each wake-up, since the same condition also signals reads that entered
    // and a part that ended.
    while (mBesideReads && !IsRead(when))
        mBesideReadsChanged.Wait(mMutex);
}

void CQIE::LetReadsIn()
{
    if (ThreadDepth::Count() != 1 || mBesideReads)
        return;
    const int waiting = mReadsWaiting.load();
    if (waiting <= 0 && !mBetweenPartsHook)
        return;
    // The hold so far is timed as one; the reads meanwhile time their own.
    const int holdDepth = mHoldDepth;
    const int holdWhen = mHoldWhen;
    const uint64_t holdInside = mHoldInside;
    // Leaving every level brings mHoldDepth to 0, which closes the timed hold and lets a read
    // start its own.
    if (mHoldLog)
        for (int level = 0; level < holdDepth; ++level)
            HoldLeft();
    // Set before the mutex is let go: ReadEntered broadcasts only while it is set, and without it
    // a write could slip in between two parts.
    mBesideReads = true;
    std::exception_ptr failure;
    if (mBetweenPartsHook) {
        mMutex.Unlock();
        try {
            mBetweenPartsHook();
        } catch (...) {
            // Kept until the mutex is locked again and mBesideReads cleared; leaving at once would
            // have the caller unlock a mutex it does not hold.
            failure = std::current_exception();
        }
        mMutex.Lock();
    } else {
        // Those waiting now take the mutex in turn (each counts itself in).
        const uint64_t until = mReadsEntered + static_cast<uint64_t>(waiting);
        // With 40 reads entered and 3 waiting, this ends at 43, so a steady stream of later reads
        // cannot hold the operation up for good.
        while (mReadsEntered < until)
            mBesideReadsChanged.Wait(mMutex);
    }
    mBesideReads = false;
    mBesideReadsChanged.Broadcast();
    if (mHoldLog) {
        for (int level = 0; level < holdDepth; ++level)
            HoldEntered(holdWhen);
        // The first HoldEntered cleared the mask, so the operations seen before the break are put
        // back.
        mHoldInside |= holdInside;
    }
    if (failure)
        std::rethrow_exception(failure);
}

void CQIE::RunBesideReads(int depth, const std::function<void()>& part)
{
    if (ThreadDepth::Count() > depth || mBesideReads) {
        part();
        return;
    }
    // The hold so far is timed as one; the reads meanwhile time their own.
    const int holdDepth = mHoldDepth;
    const int holdWhen = mHoldWhen;
    const uint64_t holdInside = mHoldInside;
    if (mHoldLog)
        for (int level = 0; level < holdDepth; ++level)
            HoldLeft();
    std::exception_ptr failure;
    mBesideReads = true;
    // Cleared before the thread starts. The runner sets it under the mutex, which the caller gives
    // up only inside Wait, so a part that ends early cannot have its signal missed.
    mBesideReadsDone = false;
    try {
        std::thread runner([&] {
            try {
                part();
                if (mBesideReadsHook)
                    mBesideReadsHook();
            } catch (...) {
                // An exception leaving the thread's function would end the program. The caller
                // reads failure after join, so it needs no lock.
                failure = std::current_exception();
            }
            CMutexLocker lock(mMutex);
            mBesideReadsDone = true;
            mBesideReadsChanged.Broadcast();
        });
        while (!mBesideReadsDone)
            mBesideReadsChanged.Wait(mMutex);
        runner.join();
    } catch (const std::system_error&) {
        // No thread to run it on: under the mutex.
        if (!mBesideReadsDone) {
            // Reached when the thread could not be started. The test of mBesideReadsDone keeps a
            // part that has already run from running twice.
            try {
                part();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    mBesideReads = false;
    mBesideReadsChanged.Broadcast();
    if (mHoldLog) {
        for (int level = 0; level < holdDepth; ++level)
            HoldEntered(holdWhen);
        mHoldInside |= holdInside;
    }
    if (failure)
        std::rethrow_exception(failure);
}

void CQIE::Fail(int what, int when) const
{
    throw HierarchicalException(kClassEngine, what, when, 0, &mBaseName);
}

void CQIE::Fail(int what, int when, const ustring& name) const
{
    throw HierarchicalException(kClassEngine, what, when, 0, &name);
}

void CQIE::NotImplemented(int when) const
{
    Fail(kErrNotImplemented, when);
}

void CQIE::RequireOpen(int when) const
{
    if (!mOpen)
        Fail(kErrNotOpen, when);
}

void CQIE::RequireWritesStored(int when) const
{
    if (mWriteFailed)
        Fail(kErrWriteFailed, when);
}

void CQIE::SetLastActivityTime()
{
    // While the freeze count is above zero, the last activity keeps its old time.
    if (mActivityFreeze > 0)
        return;
    mLastActivity = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
}

// ---------------------------------------------------------------------------
// Settings

void CQIE::SetTempBufSize(int bytes)
{
    mTempBufSize = bytes < 0 ? 0 : bytes;
    // Whole items only: the default 4194304 bytes at 12 an item give 349525, and fewer than 12
    // bytes give 0.
    mTempBufferCapacity = static_cast<size_t>(mTempBufSize) / kTempItemBytes;
    mTempBuffer.reserve(mTempBufferCapacity);
    mTempChains.prev.reserve(mTempBufferCapacity);
}

void CQIE::SetNormalCacheSettings(unsigned blockSize, unsigned blockCount, unsigned dataBlockSize,
                                  unsigned dataBlockCount)
{
    Locked(kWhenSettings, [&] {
        // Comes first because most file pointers below are used without a null test.
        RequireOpen(kWhenSettings);
        for (OccurrenceSet& set : mSets) {
            set.map->ResetBlockSizeAndMaxBlocks(blockSize, blockCount);
            set.holes->ResetBlockSizeAndMaxBlocks(blockSize, blockCount);
            if (set.docData.file)
                set.docData.file->ResetBlockSizeAndMaxBlocks(blockSize, blockCount);
            set.data->ResetBlockSizeAndMaxBlocks(dataBlockSize, dataBlockCount);
        }
        mTemp->ResetBlockSizeAndMaxBlocks(blockSize, blockCount);
    });
}

void CQIE::SetCommitCacheSettings(unsigned tempBlockSize, unsigned tempBlockCount, unsigned dataBlockSize,
                                  unsigned dataBlockCount, unsigned mapBlockSize, unsigned mapBlockCount)
{
    Locked(kWhenSettings, [&] {
        // Only stored here, so no set need be open and no cache changes yet.
        mCommitCacheSettings = BlockSizeSetting{tempBlockSize, tempBlockCount, dataBlockSize,
                                                dataBlockCount, mapBlockSize, mapBlockCount};
        mCommitCacheSettingsSet = true;
    });
}

void CQIE::GetFolderAndBaseName(std::string& folderPath, std::string& baseName)
{
    Locked(kWhenSettings, [&] {
        // With no folder set, both strings keep what the caller passed in.
        if (!mFolder)
            return;
        mFolder->GetFullPath8bit(&folderPath);
        CUTFConverter::ConvertUTF16toUTF8(mBaseName, baseName);
    });
}

void CQIE::SetApplicationIndexVersion(unsigned major, unsigned minor)
{
    Guard(kWhenSettings, [&] {
        RequireOpen(kWhenSettings);
        Locked(kWhenSettings, [&] {
            mAppVersionMajor = major;
            mAppVersionMinor = minor;
            MarkChanged();
        });
        // Called after Locked has returned, so that this operation adds no level to ThreadDepth; a
        // deeper flush could exceed mFlushBesideReadsDepth and sync with the mutex held.
        Flush(true);
    });
}

void CQIE::GetApplicationIndexVersion(unsigned& major, unsigned& minor)
{
    major = mAppVersionMajor;
    minor = mAppVersionMinor;
}

void CQIE::StartBatchSession()
{
    Locked(kWhenBatch, [&] {
        if (mBatchNesting == 0 && mOpen) {
            if (HasDocData())
                SortDocDataIfNeeded();
            SortDelDocsIfNeeded();
        }
        // Raised after the sorting, so a sort that throws leaves no session counted.
        ++mBatchNesting;
    });
}

void CQIE::StopBatchSession()
{
    Locked(kWhenBatch, [&] {
        // A stop without a matching start is ignored, so the count never goes below zero.
        if (mBatchNesting > 0)
            --mBatchNesting;
    });
}

void CQIE::EnablePartialCompact(bool enabled)
{
    Locked(kWhenSettings, [&] { mPartialCompactEnabled = enabled; });
}

void CQIE::Statistics(int& docCount, int& deletedCount, int& wordCount, long long& indexSize,
                      long long& compactionSize)
{
    Locked(kWhenStatistics, [&] {
        RequireOpen(kWhenStatistics);
        SortDelDocsIfNeeded();
        // With next ID 100 and 7 documents removed, this gives 93.
        docCount = mNextDocID - mRemovedDocCount;
        deletedCount = static_cast<int>(mDeleted.ids.size());
        // New words wait outside the sorted list, so both are added: 5000 sorted and 40 new give
        // 5040.
        wordCount = static_cast<int>(mSortedWordIDs.size() + mNewWordIDs.size());
        auto plain = [](const std::unique_ptr<CFile>& file) { return file ? file->GetLength() : 0LL; };
        auto cached = [](const std::unique_ptr<CCachedFile>& file) { return file ? file->GetLength() : 0LL; };
        const OccurrenceSet& current = mSets[0];
        const OccurrenceSet& compaction = mSets[1];
        // File lengths only, a missing file counting as 0; occurrences still in the memory buffer
        // are not included. The temporary file counts here and not towards the compaction size.
        indexSize = plain(mToc) + plain(mWords) + plain(mDel) + plain(mDocSortedFile) + plain(current.docToc.file) +
                    cached(current.map) + cached(current.data) + cached(current.holes) +
                    cached(current.docData.file) + cached(mTemp);
        compactionSize = cached(compaction.map) + cached(compaction.data) + cached(compaction.holes) +
                         plain(compaction.docToc.file) + cached(compaction.docData.file);
    });
}
