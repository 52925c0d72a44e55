// Compaction: the index is rewritten without the occurrences and records of
// deleted documents, one word or one record per step, while it stays usable.
//
// Words below the compaction boundary have their maps in the compaction set
// (.mapCpt, .dataCpt, .holesCpt); documents below the current set's first
// ID have their records in .docTocCpt / .docDataCpt. .delCpt holds the
// deleted IDs the compaction purges (taken when it began; written and synced
// before any step).
//
// The end is one flush that records the state after the switch, with the
// boundary field set to kSwitchPending; the compaction files are then
// renamed over the current ones and the boundary field cleared. An open that
// finds kSwitchPending finishes the renames first, so a crash at any moment
// leaves either the old set (the journal undoes a flush cut short) or the
// new one.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/qie.h"
#include "engine/qie_io.h"
#include "engine/qie_pairs.h"
#include "foundation/text/utfconverter.h"

using namespace qie;

namespace {

constexpr int32_t kSwitchPending = -1;
constexpr int kBoundaryField = 36;
constexpr int kSnapshotHeaderLength = 36;
constexpr const char* kSnapshotExtension = ".delCpt";
constexpr const char* kCompactLogName = "auto-compact.log";

struct SwitchPair {
    const char* from;
    const char* to;
};
constexpr SwitchPair kSwitchPairs[] = {{".mapCpt", ".map"},
                                       {".dataCpt", ".data"},
                                       {".holesCpt", ".holes"},
                                       {".docTocCpt", ".docToc"},
                                       {".docDataCpt", ".docData"}};

ustring Ascii(const char* text)
{
    ustring out;
    for (; *text; ++text)
        out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// Byte order of a set file from its magic; false when it has none.
bool FileOrder(CFile& file, CFile::Endianness& order)
{
    unsigned char magic[4] = {0, 0, 0, 0};
    if (!ReadAt(file, 0, magic, 4))
        return false;
    if (magic[0] == 0x51 && magic[1] == 0x49 && magic[2] == 0x45 && magic[3] == 0x20)
        order = CFile::Endianness(kBigEndian);
    else if (magic[0] == 0x20 && magic[1] == 0x45 && magic[2] == 0x49 && magic[3] == 0x51)
        order = CFile::Endianness(kLittleEndian);
    else
        return false;
    return true;
}

// Decodes the pairs of bytes[at, length) into out (as DecodeOccurrences),
// beginning none at or past stop (after at); previous: the pair before at,
// none at the start. Returns where it stopped.
size_t DecodePairsPart(const unsigned char* bytes, size_t length, size_t at, size_t stop,
                       const CQIE::Occurrence* previous, std::vector<CQIE::Occurrence>& out)
{
    int32_t doc = previous ? previous->docID : 0;
    int32_t position = previous ? previous->position : 0;
    bool first = previous == nullptr;
    while (at < length && at < stop) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const size_t pair = NextPair(bytes, at, length, docDelta, positionDelta);
        if (pair == 0)
            throw std::length_error("occurrence pair cut short");
        at += pair;
        const int32_t newDoc = static_cast<int32_t>(static_cast<uint32_t>(doc) + docDelta);
        position = (!first && newDoc == doc) ? static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta)
                                             : static_cast<int32_t>(positionDelta);
        doc = newDoc;
        first = false;
        out.push_back(CQIE::Occurrence{doc, position});
    }
    return at;
}

double MiB(long long bytes)
{
    return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

} // namespace

// ---------------------------------------------------------------------------
// Steps

bool CQIE::HasUncommittedOccurrences() const
{
    return mTempDataSize != 0 || !mTempBuffer.empty() || mPartialCommitRunning;
}

bool CQIE::PartialCompact()
{
    return Locked(kWhenCompactionStep, [&] {
        RequireOpen(kWhenCompactionStep);
        if (!mPartialCompactEnabled || !mWritable)
            return false;
        // It makes and renames files by name: not in a folder that took this
        // set's place.
        if (!FolderStillOpened())
            Fail(kErrNotAFolder, kWhenCompactionStep, mBaseName);
        OpenCompactionLog();
        if (!mCompacting) {
            if (HasUncommittedOccurrences())
                return false;
            if (!BeginPartialCompact())
                return false;
        }
        bool more = true;
        if (mCompactionBoundary < WordImageSize())
            CompactNextWord();
        else if (!HasDocData() || !CompactNextDocData()) {
            TerminatePartialCompact();
            // Documents removed once it began are still counted in the words
            // it had passed: the next compaction begins at the next step
            // when they are due.
            more = mOpen && CompactionDue();
        }
        // The reads that waited go before the next step (the stepping
        // thread would take the mutex straight back).
        if (more)
            LetReadsIn();
        return more;
    });
}

void CQIE::StartCompact()
{
    Locked(kWhenBeginCompaction, [&] {
        RequireOpen(kWhenBeginCompaction);
        mCompactForced = true;
        PostCompactNow();
    });
}

void CQIE::LogCompactionCounts(const char* sizeLabel)
{
    if (!mCompactLog)
        return;
    int docCount = 0, deletedCount = 0, wordCount = 0;
    long long indexSize = 0, compactionSize = 0;
    Statistics(docCount, deletedCount, wordCount, indexSize, compactionSize);
    mCompactLog->Log("    %d valid docs, %d docs marked as deleted, %d docs already removed\n",
                     docCount - deletedCount, deletedCount, mRemovedDocCount);
    if (sizeLabel)
        mCompactLog->Log("    %s: %1.1f MB\n", sizeLabel, MiB(indexSize + compactionSize));
}

bool CQIE::CompactionDue()
{
    SortDelDocsIfNeeded();
    const int total = mNextDocID - mRemovedDocCount;
    const int deleted = static_cast<int>(mDeleted.ids.size());
    return deleted > 0 && static_cast<double>(deleted) >= static_cast<double>(total) * 0.1;
}

bool CQIE::BeginPartialCompact()
{
    return Locked(kWhenBeginCompaction, [&] {
        SortDelDocsIfNeeded();
        if (!mCompactForced && !CompactionDue()) {
            if (mLogStatusNext && mCompactLog) {
                mCompactLog->TimedLog("No need to compact\n");
                LogCompactionCounts("Index size");
            }
            mLogStatusNext = false;
            return false;
        }
        mLogStatusNext = true;
        if (mCompactLog) {
            mCompactLog->TimedLog("BeginPartialCompact\n");
            LogCompactionCounts("Initial index size");
        }
        mCompactSnapshot.assign(mDeleted.ids.begin(), mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount));
        WriteCompactionSnapshot();
        DropDocumentLists();
        mCompacting = true;
        return true;
    });
}

void CQIE::CompactNextWord()
{
    Locked(kWhenCompactWord, [&] {
        CompactWord& w = mCompactWord;
        const int32_t wordID = mCompactionBoundary;
        MapRef ref{};
        int next = 0;
        GetMap(wordID, ref, nullptr, &next);
        std::vector<std::pair<int32_t, int64_t>> chunks;
        if (ref.offset >= 0) {
            ReadMapChunks(ref, chunks);
            std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        }
        if (w.active && (w.wordID != wordID || !(w.ref == ref) || w.chunks != chunks))
            w = CompactWord{};
        if (!w.active) {
            size_t bytes = 0;
            for (const auto& chunk : chunks)
                bytes += static_cast<size_t>(std::max(chunk.first, 0));
            if (bytes <= mCompactStepBytes) {
                // At once.
                std::vector<Occurrence> kept;
                if (ref.offset >= 0) {
                    GetOccurrences(ref, nullptr, kept);
                    DropDeleted(kept);
                }
                std::vector<unsigned char> chunk;
                EncodeOccurrences(kept.data(), kept.size(), chunk);
                MoveCompactedWord(wordID, ref, next, chunk);
                return;
            }
            w.active = true;
            w.wordID = wordID;
            w.ref = ref;
            w.chunks = std::move(chunks);
            // A pair takes two bytes at least: the list is not moved as it
            // grows (a damaged map's lengths fail as its chunks are read).
            w.kept.reserve(std::min(bytes, static_cast<size_t>(std::max<long long>(mSets[ref.set].dataEnd, 0))) / 2);
        }
        const auto before = [this](const Occurrence& a, const Occurrence& b) {
            return OrderOccurrencesByDocIDAndWordNumber(a, b);
        };
        try {
            if (w.nextChunk < w.chunks.size()) {
                // A chunk is read, then decoded, a part at a time: the
                // first chunk of a word compacted before holds all it had.
                OccurrenceSet& s = mSets[w.ref.set];
                size_t done = 0;
                // A search that waits for the engine ends the step early.
                while (w.nextChunk < w.chunks.size() && done < mCompactStepBytes &&
                       !(done > 0 && mReadsWaiting.load() > 0)) {
                    const auto [length, offset] = w.chunks[w.nextChunk];
                    if (length < 0 || offset < 0 || offset + length > s.dataEnd)
                        Fail(kErrDamagedMap, kWhenReadOccurrences);
                    const size_t size = static_cast<size_t>(length);
                    if (w.chunkRead < size) {
                        if (w.chunkRead == 0)
                            w.bytes.resize(size);
                        const size_t part = std::min(size - w.chunkRead, mCompactStepBytes - done);
                        s.data->SetCursorPos(s.dataInfo.headerLength + offset + static_cast<long long>(w.chunkRead),
                                             basic_binstream::kFromStart);
                        s.data->Read(reinterpret_cast<char*>(w.bytes.data() + w.chunkRead),
                                     static_cast<long long>(part), true);
                        w.chunkRead += part;
                        done += part;
                        continue;
                    }
                    if (w.chunkDecoded < size) {
                        const size_t stop = w.chunkDecoded + std::min(size - w.chunkDecoded, mCompactStepBytes - done);
                        const size_t at = DecodePairsPart(w.bytes.data(), size, w.chunkDecoded, stop,
                                                          w.chunkDecoded > 0 ? &w.kept.back() : nullptr, w.kept);
                        done += at - w.chunkDecoded;
                        w.chunkDecoded = at;
                        continue;
                    }
                    const size_t runStart = w.runs.empty() ? 0 : w.runs.back();
                    const auto start = w.kept.begin() + static_cast<long>(runStart);
                    if (!std::is_sorted(start, w.kept.end(), before))
                        std::stable_sort(start, w.kept.end(), before);
                    w.runs.push_back(w.kept.size());
                    w.chunkRead = 0;
                    w.chunkDecoded = 0;
                    ++w.nextChunk;
                }
                if (w.nextChunk == w.chunks.size())
                    std::vector<unsigned char>().swap(w.bytes);
                return;
            }
            if (!w.filtered) {
                // The runs merged in order, a pair at a time, as a stable
                // sort of the whole would order them; then the deleted
                // documents dropped. Each step does a bounded part of it.
                const size_t work = mCompactStepBytes / 2 + 1;
                if (w.runs.size() > 1) {
                    MergeCompactedRuns(w, work);
                    if (w.runs.size() > 1)
                        return;
                }
                if (DropDeletedPart(w, work))
                    w.filtered = true;
                return;
            }
            if (w.encoded < w.kept.size()) {
                // About as many pairs as a chunk step reads bytes.
                const size_t end = w.encoded + std::min(w.kept.size() - w.encoded, mCompactStepBytes / 2 + 1);
                constexpr size_t kEncodePart = 4096;
                do {
                    const size_t count = std::min(end - w.encoded, kEncodePart);
                    EncodeOccurrences(w.kept.data() + w.encoded, count, w.chunk,
                                      w.encoded > 0 ? &w.kept[w.encoded - 1] : nullptr);
                    w.encoded += count;
                } while (w.encoded < end && mReadsWaiting.load() == 0);
                return;
            }
        } catch (...) {
            w = CompactWord{};
            throw;
        }
        CompactWord done = std::move(w);
        w = CompactWord{};
        MoveCompactedWord(wordID, done.ref, next, done.chunk);
    });
}

void CQIE::MergeCompactedRuns(CompactWord& w, size_t work)
{
    const auto before = [this](const Occurrence& a, const Occurrence& b) {
        return OrderOccurrencesByDocIDAndWordNumber(a, b);
    };
    if (!w.runsJoined) {
        // Runs that follow on in order are one run already (chunks mostly
        // come in document order).
        std::vector<size_t> joined;
        for (size_t k = 0; k + 1 < w.runs.size(); ++k) {
            const size_t end = w.runs[k];
            if (end == 0 || end == w.runs[k + 1] || before(w.kept[end], w.kept[end - 1]))
                joined.push_back(end);
        }
        joined.push_back(w.runs.back());
        w.runs.swap(joined);
        w.runsJoined = true;
    }
    // Reads that wait are looked for every so many occurrences.
    constexpr size_t kPart = 4096;
    size_t done = 0;
    while (w.runs.size() > 1 && done < work && !(done > 0 && mReadsWaiting.load() > 0)) {
        if (w.mergeAt >= w.runs.size()) {
            // A pass is over: its runs are the ones to merge next.
            w.kept.swap(w.merged);
            w.merged.clear();
            w.runs.swap(w.mergedRuns);
            w.mergedRuns.clear();
            w.mergeAt = 0;
            continue;
        }
        const size_t first = w.mergeAt == 0 ? 0 : w.runs[w.mergeAt - 1];
        const size_t middle = w.runs[w.mergeAt];
        // The last run of an odd count is copied as it is.
        const size_t end = w.mergeAt + 1 < w.runs.size() ? w.runs[w.mergeAt + 1] : middle;
        if (!w.pairStarted) {
            if (w.merged.capacity() < w.kept.size())
                w.merged.reserve(w.kept.size());
            w.left = first;
            w.right = middle;
            w.pairStarted = true;
        }
        const size_t stop = done + std::min(kPart, work - done);
        // Equal ones come from the left run first, as a stable merge takes them.
        while (done < stop && w.left < middle && w.right < end) {
            if (before(w.kept[w.right], w.kept[w.left]))
                w.merged.push_back(w.kept[w.right++]);
            else
                w.merged.push_back(w.kept[w.left++]);
            ++done;
        }
        if (w.left == middle || w.right == end) {
            size_t& from = w.left < middle ? w.left : w.right;
            const size_t to = w.left < middle ? middle : end;
            const size_t count = std::min(to - from, stop > done ? stop - done : 0);
            w.merged.insert(w.merged.end(), w.kept.begin() + static_cast<long>(from),
                            w.kept.begin() + static_cast<long>(from + count));
            from += count;
            done += count;
        }
        if (w.left == middle && w.right == end) {
            w.mergedRuns.push_back(end);
            w.mergeAt += 2;
            w.pairStarted = false;
        }
    }
    if (w.runs.size() == 1) {
        w.merged.clear();
        w.merged.shrink_to_fit();
    }
}

bool CQIE::DropDeletedPart(CompactWord& w, size_t work)
{
    SortDelDocsIfNeeded();
    // Both by document: the deleted list is walked along.
    const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
    constexpr size_t kPart = 4096;
    size_t done = 0;
    while (w.filterAt < w.kept.size() && done < work && !(done > 0 && mReadsWaiting.load() > 0)) {
        const size_t from = w.filterAt;
        const size_t stop = std::min(w.kept.size(), from + std::min(kPart, work - done));
        auto deleted = std::lower_bound(mDeleted.ids.begin(), deletedEnd, w.kept[w.filterAt].docID);
        for (; w.filterAt < stop; ++w.filterAt) {
            const Occurrence o = w.kept[w.filterAt];
            while (deleted != deletedEnd && *deleted < o.docID)
                ++deleted;
            if (deleted == deletedEnd || *deleted != o.docID)
                w.kept[w.filterOut++] = o;
        }
        done += stop - from;
    }
    if (w.filterAt < w.kept.size())
        return false;
    w.kept.resize(w.filterOut);
    return true;
}

void CQIE::DropDeleted(std::vector<Occurrence>& occurrences)
{
    SortDelDocsIfNeeded();
    // Both by document: the deleted list is walked along.
    const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
    auto deleted = mDeleted.ids.begin();
    size_t out = 0;
    for (const Occurrence& o : occurrences) {
        while (deleted != deletedEnd && *deleted < o.docID)
            ++deleted;
        if (deleted == deletedEnd || *deleted != o.docID)
            occurrences[out++] = o;
    }
    occurrences.resize(out);
}

void CQIE::MoveCompactedWord(int32_t wordID, MapRef ref, int next, const std::vector<unsigned char>& chunk)
{
    MarkChanged();
    // A word without a map (or with nothing left) only moves the boundary.
    if (ref.offset >= 0)
        WordRecordMapOffset(wordID, -1);
    mCompactionBoundary = next;
    if (chunk.empty())
        return;
    try {
        // Below the boundary now: the new map goes to the compaction set.
        AddChunk(wordID, chunk);
    } catch (...) {
        mCompactionBoundary = wordID;
        WordRecordMapOffset(wordID, ref.offset);
        throw;
    }
}

bool CQIE::CompactNextDocData()
{
    return Locked(kWhenCompactDocData, [&] {
        ++mActivityFreeze;
        struct Unfreeze {
            int& freeze;
            ~Unfreeze() { --freeze; }
        } unfreeze{mActivityFreeze};

        DocTOCFile& table = mSets[0].docToc;
        const int32_t d = table.firstID;
        if (d >= mNextDocID)
            return false;
        const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
        const size_t count = table.Count();
        size_t index = table.FirstEntryFrom(d);
        const bool hasRecord = index < count && table.entries[index * perEntry] == d;
        if (hasRecord && !IsDocRemoved(d)) {
            const int size = GetDocDataSize(d);
            std::vector<unsigned char> record(static_cast<size_t>(std::max(size, 1)));
            GetDocData(d, record.data(), size);
            SetDocData(d, record.data(), size, true);
        }
        if (hasRecord)
            ++index;
        MarkChanged();
        if (index < count) {
            table.firstID = table.entries[index * perEntry];
            return true;
        }
        // Every record is in the compaction set now.
        table.firstID = mNextDocID;
        return false;
    });
}

void CQIE::TerminatePartialCompact()
{
    Locked(kWhenEndCompaction, [&] {
        if (!mCompacting)
            return;
        // Word IDs change only when no occurrence still refers to one.
        if (!HasUncommittedOccurrences()) {
            if (!mNewWordIDs.empty())
                SortWords();
            OwnWordImage();
            std::vector<int32_t> oldIDs;
            mSortedWordIDs.flatten(oldIDs);
            std::vector<unsigned char> image;
            image.reserve(mWordImage.size());
            std::vector<int32_t> newIDs;
            newIDs.reserve(oldIDs.size());
            for (const int32_t id : oldIDs) {
                MapRef ref{};
                int next = 0;
                GetMap(id, ref, nullptr, &next);
                if (ref.offset < 0)
                    continue;
                newIDs.push_back(static_cast<int32_t>(image.size()));
                image.insert(image.end(), mWordImage.begin() + id, mWordImage.begin() + next);
            }
            mWordImage = std::move(image);
            mSortedWordIDs.assign(newIDs.data(), newIDs.size());
            mNewWordIDs.clear();
            RebuildWordHash();
            mFirstChangedWordByte = 0;
            mSortedWordsChanged = true;
            mNewWordsChanged = true;
        }
        if (mCompactLog) {
            int docCount = 0, deletedCount = 0, wordCount = 0;
            long long indexSize = 0, compactionSize = 0;
            Statistics(docCount, deletedCount, wordCount, indexSize, compactionSize);
            mCompactLog->Log("    Temporary index size: %1.1f MB\n", MiB(indexSize + compactionSize));
        }

        // Document data: the sorted list keeps the documents whose record
        // was copied.
        if (HasDocData()) {
            SortDocDataIfNeeded();
            const DocTOCFile& compacted = mSets[1].docToc;
            const size_t perEntry = static_cast<size_t>(compacted.entrySize / 4);
            std::vector<int32_t> kept;
            kept.reserve(mDocSorted.ids.size());
            for (const int32_t id : mDocSorted.ids) {
                const size_t at = compacted.FirstEntryFrom(id);
                if (at < compacted.Count() && compacted.entries[at * perEntry] == id)
                    kept.push_back(id);
            }
            mDocSorted.ids = std::move(kept);
            mDocSorted.orderedCount = mDocSorted.ids.size();
            mDocSorted.changed = true;
        }

        // The purged IDs leave the deleted list, each counted once.
        SortDelDocsIfNeeded();
        std::vector<int32_t> remaining;
        std::set_difference(mDeleted.ids.begin(), mDeleted.ids.end(), mCompactSnapshot.begin(),
                            mCompactSnapshot.end(), std::back_inserter(remaining));
        const int32_t purged = static_cast<int32_t>(mDeleted.ids.size() - remaining.size());
        mDeleted.ids = std::move(remaining);
        mDeleted.sortedCount = mDeleted.ids.size();
        mDeleted.changed = true;
        mRemovedDocCount = std::min(mNextDocID, mRemovedDocCount + purged);

        // The commit point: every file reaches the disk with the switch
        // marked; then the compaction files take the current ones' names.
        // Searches go on meanwhile, reading the old files through their
        // descriptors, until the set is opened again.
        // After a failed write no flush commits: the set is opened again
        // below instead, from its last flushed state.
        mSwitchPending = true;
        mFlushBesideReadsDepth = 3;
        MarkChanged();
        try {
            if (!mWriteFailed)
                Flush(true);
        } catch (...) {
            mSwitchPending = false;
            mFlushBesideReadsDepth = 1;
            throw;
        }
        mSwitchPending = false;
        mFlushBesideReadsDepth = 1;

        std::string folderPath;
        std::string baseName;
        GetFolderAndBaseName(folderPath, baseName);
        unsigned major = mAppVersionMajor;
        unsigned minor = mAppVersionMinor;
        const bool autoCompact = mAutoCompact;
        const CFileSpec folder(*mFolder);
        const int wordsMajor = mWordsInfo.major;
        const auto close = [&] {
            ReleaseSet();
            mJournal.Detach();
            mCompacting = false;
            mCompactSnapshot.clear();
        };
        // Opened again by name, the set must be found in its own folder.
        const FolderIdentity own = mFolderIdentity;
        const auto reopen = [&] {
            mRequiredFolder = own;
            try {
                Open(mSignature1, mSignature2, major, minor, folderPath.c_str(), baseName.c_str(), true, mFieldCount,
                     mDocDataSize, mComparator, mSwapper, autoCompact);
            } catch (...) {
                mRequiredFolder = FolderIdentity{};
                throw;
            }
            mRequiredFolder = FolderIdentity{};
        };
        // A write failed since the last commit: the journal, not committed,
        // would put pages back into the compacted files once they bear the
        // current names. The open recovers it first, then finishes a switch
        // it still finds. So it does on Windows, which renames no open file.
#ifdef _WIN32
        constexpr bool kRenamesOpenFiles = false;
#else
        constexpr bool kRenamesOpenFiles = true;
#endif
        // The files are renamed and opened again by name: in a folder that
        // took this set's place they would be another index's. The switch
        // stays marked in this set's files, whose next open finishes it.
        if (!FolderStillOpened()) {
            close();
            Fail(kErrNotAFolder, kWhenEndCompaction, mBaseName);
        }
        if (mWriteFailed || !kRenamesOpenFiles) {
            close();
            reopen();
            LogCompactionCounts("Final index size");
            return;
        }
        // The current files lost their names to the compacted ones: closed
        // after the open, beside reads, as closing the last descriptor of
        // a large file frees its blocks.
        std::vector<std::unique_ptr<CCachedFile>> replaced;
        try {
            const std::vector<unsigned char> sums = SwitchedPageSums();
            // The current files' descriptors stay open: searches read them
            // still while they lose their names.
            RunBesideReads(2, [&] {
                RenameCompactedFiles();
                // Sums of the files under their new names: the open checks
                // them instead of reading every file again. On the disk
                // before the switch is cleared, as the last flush's sums,
                // of the same stamp, describe the files under the old names.
                WriteSwitchedSums(sums);
            });
        } catch (...) {
            // Closed with the switch marked on disk: the next open finishes it.
            close();
            throw;
        }
        for (std::unique_ptr<CCachedFile>* file :
             {&mSets[0].map, &mSets[0].data, &mSets[0].holes, &mSets[0].docData.file})
            if (*file)
                replaced.push_back(std::move(*file));
        // Kept open through the reopen: the set stays held by this writer.
        mKeptToc = std::move(mToc);
        close();
        // The header of .words, open until now, says the switch is done.
        try {
            ClearOwnSwitchPending(folder, wordsMajor);
        } catch (...) {
            mKeptToc.reset();
            throw;
        }
        reopen();
        RunBesideReads(2, [&] {
            for (std::unique_ptr<CCachedFile>& file : replaced) {
                try {
                    file->Close();
                } catch (...) {
                    // Nothing of it is written any more.
                }
                file.reset();
            }
        });
        LogCompactionCounts("Final index size");
    });
}

// ---------------------------------------------------------------------------
// The snapshot of deleted IDs (.delCpt)

void CQIE::WriteCompactionSnapshot()
{
    CFileSpec spec(*mFolder, FileName(Ascii(kSnapshotExtension)), false);
    CFile file(spec);
    if (!spec.Exist())
        file.Create();
    file.Open(CBasicFile::kReadWritePrivileges);
    const int order = HostOrder();
    file.SetFileEndianness(CFile::Endianness(order));
    const bool swap = false;
    const int32_t header[9] = {static_cast<int32_t>(kQieID), static_cast<int32_t>(kTypeDeleted), 1, 1,
                               kSnapshotHeaderLength, static_cast<int32_t>(mSignature1),
                               static_cast<int32_t>(mSignature2), 0,
                               static_cast<int32_t>(mCompactSnapshot.size())};
    PutInt32s(file, swap, 0, header, 9);
    PutInt32s(file, swap, kSnapshotHeaderLength, mCompactSnapshot.data(), mCompactSnapshot.size());
    SetFileLength(file, kSnapshotHeaderLength + static_cast<long long>(mCompactSnapshot.size()) * 4);
    file.Flush();
    file.Close();
    SyncFolder();
}

void CQIE::LoadCompactionSnapshot()
{
    mCompactSnapshot.clear();
    CFileSpec spec(*mFolder, FileName(Ascii(kSnapshotExtension)), false);
    if (!spec.Exist())
        return;
    // Without a readable snapshot nothing is purged from the deleted list:
    // the documents stay deleted and are counted at the next compaction.
    try {
        CFile file(spec);
        file.Open(CBasicFile::kReadPrivileges);
        CFile::Endianness order{};
        int32_t count = 0;
        if (!FileOrder(file, order) || !GetInt32(file, Swaps(order), 32, count) || count < 0 ||
            kSnapshotHeaderLength + static_cast<long long>(count) * 4 > file.GetLength())
            return;
        std::vector<int32_t> ids(static_cast<size_t>(count));
        if (!GetInt32s(file, Swaps(order), kSnapshotHeaderLength, ids.data(), ids.size()))
            return;
        if (!std::is_sorted(ids.begin(), ids.end()))
            std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        mCompactSnapshot = std::move(ids);
    } catch (const HierarchicalException&) {
        mCompactSnapshot.clear();
    }
}

// ---------------------------------------------------------------------------
// The switch to the compacted files

bool CQIE::FinishCompactedSwitch()
{
    CFile::Endianness order{};
    // Looked at, renamed and cleared in the folder held open: a folder moved
    // into this set's place meanwhile keeps its files and its own switch.
    const bool inHeldFolder = mFolderHandle.IsOpen();
    if (inHeldFolder ? !HeldSwitchPending() : !SwitchPending(*mFolder, order))
        return false;
    // A read-only open cannot finish the switch.
    if (!mWritable)
        Fail(kErrDamaged, kWhenOpen, FileName(Ascii(".words")));
    // A writer holds the set's table of contents while it has the set open,
    // its own switch included: a switch it makes is left to it, the open
    // failing on the lock. Held here until the switch is finished.
    CFile held(CFileSpec(*mFolder, FileName(Ascii(".toc")), false));
    if (!mKeptToc && held.GetFileSpec().Exist())
        held.Open(CBasicFile::kReadWritePrivileges);
    RenameCompactedFiles();
    // The page sums describe the files under their old names.
    if (inHeldFolder) {
        const int failure = mFolderHandle.Remove(LeafName(".sums"));
        if (failure != 0 && failure != ENOENT)
            throw HierarchicalException(kClassEngine, kErrAccess, kWhenOpen, failure, &mBaseName);
        ClearOwnSwitchPending(*mFolder, 2);
        return true;
    }
    CFileSpec sums(*mFolder, FileName(Ascii(".sums")), false);
    if (sums.Exist())
        CFile(sums).Delete();
    ClearSwitchPending(*mFolder, order);
    return true;
}

bool CQIE::HeldSwitchPending() const
{
    const std::string words = LeafName(".words");
    unsigned char magic[4] = {}, major[4] = {}, boundary[4] = {};
    if (mFolderHandle.ReadAt(words, 0, magic, sizeof magic) != 0 ||
        mFolderHandle.ReadAt(words, 8, major, sizeof major) != 0 ||
        mFolderHandle.ReadAt(words, kBoundaryField, boundary, sizeof boundary) != 0)
        return false;
    const unsigned char big[4] = {0x51, 0x49, 0x45, 0x20};
    const unsigned char little[4] = {0x20, 0x45, 0x49, 0x51};
    uint32_t version = 0;
    if (std::memcmp(magic, big, sizeof magic) == 0)
        version = uint32_t{major[0]} << 24 | uint32_t{major[1]} << 16 | uint32_t{major[2]} << 8 | major[3];
    else if (std::memcmp(magic, little, sizeof magic) == 0)
        version = uint32_t{major[3]} << 24 | uint32_t{major[2]} << 16 | uint32_t{major[1]} << 8 | major[0];
    else
        return false;
    // The mark (-1) reads the same in either byte order.
    const unsigned char mark[4] = {0xff, 0xff, 0xff, 0xff};
    return static_cast<int32_t>(version) >= 2 && std::memcmp(boundary, mark, sizeof mark) == 0;
}

bool CQIE::SwitchPending(const CFileSpec& folder, CFile::Endianness& order)
{
    CFileSpec wordsSpec(folder, FileName(Ascii(".words")), false);
    if (!wordsSpec.Exist())
        return false;
    int32_t boundary = 0;
    CFile words(wordsSpec);
    words.Open(CBasicFile::kReadPrivileges);
    int32_t major = 0;
    if (!FileOrder(words, order) || !GetInt32(words, Swaps(order), 8, major) || major < 2 ||
        !GetInt32(words, Swaps(order), kBoundaryField, boundary))
        return false;
    return boundary == kSwitchPending;
}

void CQIE::RenameCompactedFiles()
{
    for (const SwitchPair& pair : kSwitchPairs) {
        // In the folder held open: one moved into its place gets none.
        if (mFolderHandle.IsOpen()) {
            const int failure = mFolderHandle.Rename(LeafName(pair.from), LeafName(pair.to));
            if (failure != 0 && failure != ENOENT)
                throw HierarchicalException(kClassEngine, kErrAccess, kWhenEndCompaction, failure, &mBaseName);
            continue;
        }
        CFileSpec from(*mFolder, FileName(Ascii(pair.from)), false);
        if (!from.Exist())
            continue;
        // Replaces the current file in one step on every platform.
        try {
            CFile(from).Rename(FileName(Ascii(pair.to)), false, true);
        } catch (const ContextualException& failure) {
            throw HierarchicalException(kClassEngine, kErrAccess, kWhenEndCompaction, static_cast<long>(failure.mErr),
                                        &mBaseName);
        }
    }
    SyncFolder();
}

void CQIE::ClearSwitchPending(const CFileSpec& folder, CFile::Endianness order)
{
    {
        CFile words(CFileSpec(folder, FileName(Ascii(".words")), false));
        words.Open(CBasicFile::kReadWritePrivileges);
        PutInt32(words, Swaps(order), kBoundaryField, 0);
        words.Flush();
        words.Close();
    }
    CFileSpec snapshot(folder, FileName(Ascii(kSnapshotExtension)), false);
    if (snapshot.Exist()) {
        try {
            CFile(snapshot).Delete();
        } catch (const HierarchicalException&) {
            // A stale snapshot is ignored: the next compaction writes its own.
        }
    }
}

void CQIE::WriteSwitchedSums(const std::vector<unsigned char>& sums)
{
    if (!mFolderHandle.IsOpen()) {
        if (!sums.empty()) {
            WriteSumsFile(sums, true);
            return;
        }
        CFileSpec stale(*mFolder, FileName(Ascii(".sums")), false);
        if (stale.Exist()) {
            CFile(stale).Delete();
            SyncFolder();
        }
        return;
    }
    const std::string name = LeafName(".sums");
    if (!sums.empty()) {
        if (const int failure = mFolderHandle.Write(name, sums.data(), sums.size(), true))
            throw HierarchicalException(kClassEngine, kErrAccess, kWhenEndCompaction, failure, &mBaseName);
        return;
    }
    const int failure = mFolderHandle.Remove(name);
    if (failure == ENOENT)
        return;
    if (failure != 0)
        throw HierarchicalException(kClassEngine, kErrAccess, kWhenEndCompaction, failure, &mBaseName);
    SyncFolder();
}

void CQIE::ClearOwnSwitchPending(const CFileSpec& folder, int wordsMajor)
{
    if (!mFolderHandle.IsOpen()) {
        CFile::Endianness order{};
        if (SwitchPending(folder, order))
            ClearSwitchPending(folder, order);
        return;
    }
    if (wordsMajor < 2)
        return;
    // The mark (-1) and its end (0) read the same in either byte order.
    const std::string words = LeafName(folder, ".words");
    // Not read, the mark is left as found: the next open finishes the switch.
    unsigned char boundary[4] = {};
    const unsigned char mark[4] = {0xff, 0xff, 0xff, 0xff};
    if (mFolderHandle.ReadAt(words, kBoundaryField, boundary, sizeof boundary) != 0 ||
        std::memcmp(boundary, mark, sizeof mark) != 0)
        return;
    const unsigned char cleared[4] = {};
    if (const int failure = mFolderHandle.WriteAt(words, kBoundaryField, cleared, sizeof cleared))
        throw HierarchicalException(kClassEngine, kErrAccess, kWhenEndCompaction, failure, &mBaseName);
    // A stale snapshot is ignored: the next compaction writes its own.
    mFolderHandle.Remove(LeafName(folder, kSnapshotExtension));
}

std::string CQIE::LeafName(const CFileSpec& folder, const char* extension) const
{
    return CFileSpec(folder, FileName(Ascii(extension)), false).FileName8bit();
}

void CQIE::OpenCompactionLog()
{
    // A folder moved into this set's place meanwhile is another index's,
    // and gets none of this one's lines: the log is opened in the folder
    // held open (by name when none is, once the folder was looked at).
    if (!mWritable || mCompactLog)
        return;
    if (mFolderHandle.IsOpen()) {
        mCompactLog = std::make_unique<CLogFile>();
        mCompactLog->OpenLogFileIn(mFolderHandle.Descriptor(), std::string(kCompactLogName));
        return;
    }
    if (!FolderStillOpened())
        return;
    mCompactLog = std::make_unique<CLogFile>();
    mCompactLog->OpenLogFile(CFileSpec(*mFolder, Ascii(kCompactLogName), false), -1);
}
