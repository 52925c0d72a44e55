// Commit: merging the temporary occurrence blocks (.temp) into the words'
// maps and chunks, at once or in slices.
//
// Each temporary block records in its header how many bytes of its group
// area a commit has merged, so an interrupted commit resumes with the first
// unmerged group of each block. Groups of one word are merged one after
// another across all blocks, in ascending map order, and the occurrences of
// deleted documents are dropped on the way.
//
// A group whose data is damaged is skipped and the failure reported when the
// merge ends. A cache that cannot write back while a group is added (a full
// disk) keeps its blocks until the group is whole: the group is merged and
// the merge stops with that failure, the set whole in memory, its blocks
// written by the next write back that finds room. Any other failure (a write
// that did not succeed) stops the merge at once, leaves the group unmerged
// and keeps the journal, so that the next open goes back to the last flush.
// A commit without flush leaves the merge to the next flush in the same way;
// a flush between two steps of a merge records how far each block was merged
// with the state it writes.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/qie.h"
#include "engine/qie_io.h"

using namespace qie;

namespace {

// What a buffered occurrence counts for in the data to commit (about what
// it takes in a temporary block), and in a step's budget while the block of
// the buffer is made.
constexpr int kBufferedItemBytes = 6;
// Progress is reported at most once per this many merged bytes.
constexpr int64_t kProgressStep = 10240;
constexpr int32_t kNoMapOffset = std::numeric_limits<int32_t>::max();
// 'Wmbl' what numbers of damaged index data: such a group is skipped.
constexpr int64_t kFirstDamageWhat = 200;
constexpr int64_t kLastDamageWhat = 299;

// Holds the write failures of the files while it lives (HoldWriteFailures).
class HeldWriteFailures {
public:
    explicit HeldWriteFailures(std::vector<std::pair<int, CCachedFile*>> files) : mFiles(std::move(files))
    {
        for (const auto& [slot, file] : mFiles)
            file->HoldWriteFailures(true);
    }
    ~HeldWriteFailures()
    {
        HierarchicalException ignored;
        for (const auto& [slot, file] : mFiles) {
            file->HoldWriteFailures(false);
            file->TakeHeldFailure(ignored);
        }
    }
    HeldWriteFailures(const HeldWriteFailures&) = delete;
    HeldWriteFailures& operator=(const HeldWriteFailures&) = delete;
    // The first failure held; false when none.
    bool Take(HierarchicalException& failure)
    {
        bool any = false;
        for (const auto& [slot, file] : mFiles) {
            HierarchicalException held;
            if (file->TakeHeldFailure(held) && !any) {
                failure = held;
                any = true;
            }
        }
        return any;
    }

private:
    std::vector<std::pair<int, CCachedFile*>> mFiles;
};

bool IsDamage(const HierarchicalException& e)
{
    if (e.Levels().empty())
        return false;
    const HierarchicalException::Level& innermost = e.Levels().front();
    return innermost.classCode == kClassEngine && innermost.what >= kFirstDamageWhat &&
           innermost.what <= kLastDamageWhat;
}

} // namespace

long long CQIE::GetDataSizeToCommit()
{
    return Locked(kWhenCommit, [&] {
        return static_cast<long long>(mTempDataSize) + kBufferedItemBytes * static_cast<long long>(mTempBuffer.size());
    });
}

void CQIE::Commit(WimbrelProgress* progress)
{
    Locked(kWhenCommit, [&] {
        RequireOpen(kWhenCommit);
        RequireWritesStored(kWhenCommit);
        if (StartPartialCommit(nullptr)) {
            try {
                if (progress)
                    progress->CommitProgress(0, 0.0f);
                PartialCommit(0, nullptr, progress);
                if (progress)
                    progress->CommitProgress(2, 1.0f);
                StopPartialCommit();
            } catch (...) {
                if (progress)
                    progress->CommitProgress(2, 1.0f);
                try {
                    StopPartialCommit();
                } catch (...) {
                    // The first failure is the one to report.
                }
                throw;
            }
        }
        SetLastActivityTime();
    });
}

void CQIE::CommitWithoutFlush()
{
    Locked(kWhenCommit, [&] {
        RequireOpen(kWhenCommit);
        if (mPartialCommitRunning)
            StopPartialCommit();
        mCommitFlushes = false;
        struct Restore {
            bool& flushes;
            ~Restore() { flushes = true; }
        } restore{mCommitFlushes};
        Commit(nullptr);
    });
}

bool CQIE::StartPartialCommit(WimbrelProgress* progress)
{
    return Locked(kWhenCommit, [&] {
        RequireOpen(kWhenCommit);
        RequireWritesStored(kWhenCommit);
        if (mPartialCommitRunning)
            StopPartialCommit();
        mCommit.hasKeptFailure = false;
        if (!StartMerge())
            return false;
        if (mTempInfo.major < 3) {
            // No merged-bytes field to resume from: merge everything now.
            if (progress)
                progress->CommitProgress(0, 0.0f);
            PartialCommit(0, nullptr, progress);
            if (progress)
                progress->CommitProgress(2, 1.0f);
            StopPartialCommit();
            return false;
        }
        return true;
    });
}

bool CQIE::StartPartialCommitWithoutFlush()
{
    return Locked(kWhenCommit, [&] {
        RequireOpen(kWhenCommit);
        RequireWritesStored(kWhenCommit);
        if (mPartialCommitRunning)
            StopPartialCommit();
        mCommitFlushes = false;
        bool started = false;
        try {
            if (!mTempBuffer.empty() && mTempInfo.major >= 3) {
                // The buffer's block is made in steps by the first calls of
                // PartialCommit; the merge starts once it is written.
                mCommit.hasKeptFailure = false;
                if (mFolder->GetAvailableDiskSpace() < 2 * GetDataSizeToCommit())
                    Fail(kErrDiskSpace, kWhenCommit);
                BeginTempBlock();
                mCommit.blocks.clear();
                mCommit.total = 0;
                mCommit.merged = 0;
                mCommit.awaitingBlock = true;
                mPartialCommitRunning = true;
                started = true;
            } else {
                started = StartPartialCommit(nullptr);
            }
        } catch (...) {
            mCommitFlushes = true;
            throw;
        }
        if (!started)
            mCommitFlushes = true;
        return started;
    });
}

bool CQIE::StartMerge()
{
    if (mCommitFlushes)
        Flush(true);
    else
        FlushTempBlock();
    const long long needed = 2 * GetDataSizeToCommit();
    if (mFolder->GetAvailableDiskSpace() < needed)
        Fail(kErrDiskSpace, kWhenCommit);
    if (mTempDataSize == 0)
        return false;
    mPartialCommitRunning = true;
    if (mCommitCacheSettingsSet && !mCommit.cacheSettingApplied) {
        EnableTemporaryBlockSizeSetting(mCommitCacheSettings);
        mCommit.cacheSettingApplied = true;
    }

    mCommit.blocks.clear();
    mCommit.total = 0;
    mCommit.merged = 0;
    const long long header = mTempInfo.headerLength;
    int64_t position = 0;
    while (position < mTempDataSize) {
        const int32_t lengthField = CachedGet32(*mTemp, header + position);
        const int32_t mergedField = mTempInfo.major >= 3 ? CachedGet32(*mTemp, header + position + 4) : 0;
        const int64_t end = mTempInfo.major < 2 ? lengthField : position + lengthField;
        if (end < position + kTempBlockHeader || end > mTempDataSize || mergedField < 0 ||
            mergedField > end - position - kTempBlockHeader)
            Fail(kErrDamagedMap, kWhenCommit);
        TempBlock block;
        block.bodyStart = position + kTempBlockHeader;
        block.blockEnd = end;
        block.merged = mergedField;
        const int64_t area = end - block.bodyStart;
        mCommit.total += area;
        mCommit.merged += mergedField;
        if (mergedField < area) {
            ReadNextGroupWord(block);
            mCommit.blocks.push_back(block);
        }
        position = end;
    }
    // Every block up to here is merged once the list is done; a block
    // appended behind them keeps the file from being emptied.
    mCommit.lastEnd = position;
    mCommit.nextPick = 0;
    mCommit.lastRef = MapRef{0, kNoMapOffset};
    mCommit.nextReport = mCommit.merged + kProgressStep;
    SetLastActivityTime();
    return true;
}

void CQIE::ReadNextGroupWord(TempBlock& block)
{
    const long long at = mTempInfo.headerLength + block.bodyStart + block.merged;
    unsigned char bytes[kMaxCompactLong];
    const long long available = std::min<long long>(kMaxCompactLong, block.blockEnd - block.bodyStart - block.merged);
    mTemp->SetCursorPos(at, basic_binstream::kFromStart);
    mTemp->Read(reinterpret_cast<char*>(bytes), available, true);
    unsigned int wordID = 0;
    const unsigned char length = BoundedUncompactLong(bytes, static_cast<size_t>(available), wordID);
    if (length == 0 || wordID > static_cast<unsigned int>(std::numeric_limits<int32_t>::max()))
        Fail(kErrDamagedMap, kWhenCommit);
    block.wordID = static_cast<int32_t>(wordID);
    block.wordIDLength = length;
    try {
        GetMap(block.wordID, block.ref, nullptr, nullptr);
    } catch (const HierarchicalException& e) {
        if (!IsDamage(e))
            throw;
        // Merged first; the merge step skips it and reports the failure.
        block.ref = MapRef{0, -1};
    }
}

bool CQIE::PartialCommit(unsigned byteBudget, float* doneFraction)
{
    return PartialCommit(byteBudget, doneFraction, nullptr);
}

bool CQIE::PartialCommit(unsigned byteBudget, float* doneFraction, WimbrelProgress* progress)
{
    return Locked(kWhenCommit, [&] {
        const bool more = MergeStep(byteBudget, doneFraction, progress);
        // The reads that waited go before the next step.
        if (more)
            LetReadsIn();
        return more;
    });
}

bool CQIE::MergeStep(unsigned byteBudget, float* doneFraction, WimbrelProgress* progress)
{
    if (!mPartialCommitRunning)
        return false;
    if (mCommit.awaitingBlock) {
        // A flush may have written the block meanwhile.
        if (mTempBuild.running) {
            if (!TempBlockStep(byteBudget == 0 ? 0 : std::max<size_t>(1, byteBudget / kBufferedItemBytes))) {
                if (doneFraction)
                    *doneFraction = 0.0f;
                return true;
            }
            WriteTempBlock();
            // On disk before the merge checks the room left, as a flush
            // would have put it.
            mTemp->Flush(false);
        }
        mCommit.awaitingBlock = false;
        mPartialCommitRunning = false;
        if (!StartMerge())
            return false;
        if (byteBudget != 0) {
            if (doneFraction)
                *doneFraction = 0.0f;
            return true;
        }
    }
    if (!mTempBuffer.empty()) {
        // Documents were added meanwhile: their occurrences join this merge.
        StopMerge(true);
        if (!StartMerge())
            return false;
    }
    const int64_t start = mCommit.merged;
    while (!mCommit.blocks.empty()) {
        if (progress && mCommit.merged >= mCommit.nextReport) {
            progress->CommitProgress(1, static_cast<float>(static_cast<double>(mCommit.merged) /
                                                           static_cast<double>(mCommit.total)));
            mCommit.nextReport = mCommit.merged + kProgressStep;
        }
        const size_t picked = PickBlock();
        TempBlock& block = mCommit.blocks[picked];
        mCommit.lastRef = block.ref;
        mCommit.nextPick = picked + 1;
        MergeGroup(block);
        if (block.merged < block.blockEnd - block.bodyStart) {
            ReadNextGroupWord(block);
        } else {
            if (mTempInfo.major >= 3)
                CachedPut32(*mTemp, mTempInfo.headerLength + block.bodyStart - 4, block.merged);
            block.touched = false;
            mCommit.blocks.erase(mCommit.blocks.begin() + static_cast<long>(picked));
            mCommit.nextPick = picked;
        }
        // A step ends early, after a whole group, when a search waits.
        if (byteBudget != 0 &&
            (mCommit.merged - start >= static_cast<int64_t>(byteBudget) || mReadsWaiting.load() > 0))
            break;
    }
    SetLastActivityTime();
    if (doneFraction) {
        *doneFraction = mCommit.total > 0 ? static_cast<float>(static_cast<double>(mCommit.merged) /
                                                               static_cast<double>(mCommit.total))
                                          : 1.0f;
    }
    return !mCommit.blocks.empty();
}

size_t CQIE::PickBlock() const
{
    const std::vector<TempBlock>& blocks = mCommit.blocks;
    const size_t count = blocks.size();
    const MapRef none{0, kNoMapOffset};
    size_t best = count;
    for (size_t step = 0; step < count; ++step) {
        const size_t i = (mCommit.nextPick + step) % count;
        if (blocks[i].ref == mCommit.lastRef)
            return i;
        if (OrderMapRefs(blocks[i].ref, none) && (best == count || OrderMapRefs(blocks[i].ref, blocks[best].ref)))
            best = i;
    }
    return best == count ? 0 : best;
}

void CQIE::MergeGroup(TempBlock& block)
{
    const int64_t areaLeft = block.blockEnd - block.bodyStart - block.merged;
    const long long fieldsAt = mTempInfo.headerLength + block.bodyStart + block.merged + block.wordIDLength;
    unsigned char fields[kMaxCompactLong];
    const long long available = std::min<long long>(kMaxCompactLong, areaLeft - block.wordIDLength);
    unsigned int groupLength = 0;
    unsigned char lengthField = 0;
    if (available > 0) {
        mTemp->SetCursorPos(fieldsAt, basic_binstream::kFromStart);
        mTemp->Read(reinterpret_cast<char*>(fields), available, true);
        lengthField = BoundedUncompactLong(fields, static_cast<size_t>(available), groupLength);
    }
    const int64_t consumed = static_cast<int64_t>(block.wordIDLength) + lengthField + groupLength;
    if (lengthField == 0 || consumed > areaLeft) {
        // The rest of this block cannot be read: give it up and report it.
        KeepFailure(HierarchicalException(kClassEngine, kErrDamagedMap, kWhenCommit, 0, &mBaseName));
        mCommit.merged += areaLeft;
        block.merged += static_cast<int32_t>(areaLeft);
        block.touched = true;
        return;
    }

    std::vector<unsigned char> body(groupLength);
    if (groupLength > 0) {
        mTemp->SetCursorPos(fieldsAt + lengthField, basic_binstream::kFromStart);
        mTemp->Read(reinterpret_cast<char*>(body.data()), groupLength, true);
    }

    block.merged += static_cast<int32_t>(consumed);
    mCommit.merged += consumed;
    block.touched = true;
    // A write back that finds no room while the group is added waits until
    // the group is whole in memory (the caches keep its blocks): the group
    // is merged, and the merge stops with the failure after it.
    HierarchicalException held;
    bool mergedThenFailed = false;
    try {
        std::vector<Occurrence> occurrences;
        try {
            DecodeOccurrences(body.data(), body.size(), occurrences);
        } catch (const std::length_error&) {
            Fail(kErrDamagedMap, kWhenCommit);
        }
        SortDelDocsIfNeeded();
        if (mDeleted.sortedCount > 0) {
            const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
            occurrences.erase(std::remove_if(occurrences.begin(), occurrences.end(),
                                             [&](const Occurrence& o) {
                                                 return std::binary_search(mDeleted.ids.begin(), deletedEnd, o.docID);
                                             }),
                              occurrences.end());
        }
        if (!occurrences.empty()) {
            HeldWriteFailures holding(SummedFiles());
            AddOccurrences(block.wordID, occurrences.data(), static_cast<unsigned>(occurrences.size()));
            mergedThenFailed = holding.Take(held);
        }
    } catch (const HierarchicalException& e) {
        if (IsDamage(e)) {
            KeepFailure(e);
            return;
        }
        // A failed write: the group stays unmerged and nothing more is committed.
        block.merged -= static_cast<int32_t>(consumed);
        mCommit.merged -= consumed;
        mWriteFailed = true;
        throw;
    }
    if (mergedThenFailed)
        throw held;
}

void CQIE::KeepFailure(const HierarchicalException& failure)
{
    if (mCommit.hasKeptFailure)
        return;
    mCommit.keptFailure = failure;
    mCommit.hasKeptFailure = true;
}

void CQIE::StopPartialCommit()
{
    Locked(kWhenCommit, [&] { StopMerge(false); });
}

void CQIE::RecordMergedBytes()
{
    if (!mPartialCommitRunning || mTempInfo.major < 3)
        return;
    for (TempBlock& block : mCommit.blocks) {
        if (!block.touched)
            continue;
        CachedPut32(*mTemp, mTempInfo.headerLength + block.bodyStart - 4, block.merged);
        block.touched = false;
    }
}

void CQIE::StopMerge(bool restarting)
{
    if (!mPartialCommitRunning)
        return;
    if (mCommit.awaitingBlock) {
        // Nothing merged yet: the buffer keeps what the block was made of.
        mTempBuild = TempBlockBuild{};
        mCommit.awaitingBlock = false;
        mPartialCommitRunning = false;
        if (!restarting)
            mCommitFlushes = true;
        return;
    }
    RecordMergedBytes();
    if (mCommit.blocks.empty() && mTempDataSize == mCommit.lastEnd) {
        MarkChanged();
        mTempDataSize = 0;
        ForgetTempBlockWords();
        if (mTempInfo.major < 3) {
            // Now empty, an older .temp takes the current header whole: a
            // version 1 header (36 bytes) has no room for the 64-bit size.
            CachedPut32(*mTemp, 8, 3);
            mTempInfo.major = 3;
            if (mTempInfo.headerLength < kTempHeaderLength) {
                CachedPut32(*mTemp, 16, kTempHeaderLength);
                mTempInfo.headerLength = kTempHeaderLength;
            }
        }
        CachedPut64(*mTemp, 32, 0);
        mTemp->SetEOF(mTempInfo.headerLength);
    }
    if (mCommit.cacheSettingApplied && !restarting) {
        DisableTemporaryBlockSizeSetting();
        mCommit.cacheSettingApplied = false;
    }
    if (mCommitFlushes)
        Flush(true);
    mCommit.blocks.clear();
    mPartialCommitRunning = false;
    if (!restarting)
        mCommitFlushes = true;
    if (mCommit.hasKeptFailure && !restarting) {
        mCommit.hasKeptFailure = false;
        throw mCommit.keptFailure;
    }
}
