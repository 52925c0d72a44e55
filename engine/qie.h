#pragma once
// CQIE: the index engine behind the Wimbrel interface. It keeps one index as a
// set of files in a folder (base name + extension), some as whole images in
// memory (.toc, .words, .del, .docToc, .docSorted), the others through block
// caches (.map, .data, .holes, .docData, .temp). The on-disk layout of each
// file is described at the top of the source file that owns it:
//   qie_files.cpp        common header, per-file headers, Open / Flush / Close
//   qie_words.cpp        the word dictionary (.words body, .toc arrays)
//   qie_occurrences.cpp  occurrence buffer, .temp blocks, .map, .data, .holes
//
// Threads: the engine mutex (recursive) guards every operation; Open and
// Close run without it and must not overlap other calls. Errors: every
// failure leaves as a HierarchicalException with 'Wmbl' levels carrying the
// base name (error codes below).
//
// Durability: a rollback journal (journal.h) keeps the flushed bytes of every
// region changed since the last Flush; a Flush syncs the set and deletes it.
// Open puts a journal it finds back, so a crash loses at most the changes
// since the last Flush. A write that fails (but for lack of room, or an open
// that finds no descriptor left, which the next Flush writes again) leaves
// every later Flush and Commit failing (kErrWriteFailed) until the set is
// opened again. A set cut short while being created, or a journal
// that cannot be applied, is reported damaged (kErrDamaged). A read-only open
// changes nothing: one that finds a journal reports kErrRecovering (busy: the
// writer, or the next writable open, puts the set back), never damage.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <cstdint>
#include <memory>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cachedfile.h"
#include "engine/journal.h"
#include "engine/qie_io.h"
#include "engine/wimbrel.h"
#include "foundation/core/exceptions.h"
#include "foundation/core/memblock.h"
#include "foundation/core/ustring.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"

namespace qie {
class GuardedFile;
}

class CQIECompactThread;

class CQIE : public Wimbrel {
public:
    // ---- Error codes ('Wmbl' what numbers) ----
    enum Error : int32_t {
        kErrAlreadyOpen = 1,
        kErrNotOpen = 2,
        kErrNotAFolder = 5,
        kErrNotIndexFile = 6,
        kErrNewerVersion = 7,
        kErrSignature = 8,
        kErrStamp = 9,
        kErrNewAndOld = 10,
        kErrDocDataSize = 11,
        kErrNoDocData = 12,
        kErrDocDataSizeChange = 13,
        kErrCancelled = 14,
        kErrDocTocEntrySize = 15,
        kErrDiskSpace = 16,
        kErrAccess = 17,
        kErrWordLists = 18,
        kErrDamaged = 19, // the set cannot be put back to its last flushed state
        kErrRecovering = 20, // read-only: a writer's changes since its last flush are not yet put back (busy)
        kErrWriteFailed = 21, // a write failed earlier: nothing is stored until the set is opened again
        kErrNotImplemented = 99,
        kErrWordReference = 201,
        kErrDamagedMap = 202, // a map block, chunk or hole entry that does not fit
    };

    // ---- Operation codes ('Wmbl' when numbers) ----
    enum When : int32_t {
        kWhenOpenFile = 1,
        kWhenOpen = 2,
        kWhenClose = 3,
        kWhenDelete = 4,
        kWhenAddDoc = 6,
        kWhenRemoveDoc = 7,
        kWhenFlush = 8,
        kWhenSearch = 9,
        kWhenSearchOneDoc = 10,
        kWhenPhrase = 11,
        kWhenFolding = 12,
        kWhenWordSplitting = 13,
        kWhenReadOccurrences = 16,
        kWhenFindWord = 17,
        kWhenGetMap = 18,
        kWhenAddWordOccurrence = 19,
        kWhenAddOccurrences = 20,
        kWhenBufferOccurrence = 21,
        kWhenFlushTempBlock = 22,
        kWhenCommit = 23,
        kWhenCreateWord = 24,
        kWhenCreateMap = 25,
        kWhenSortWords = 26,
        kWhenCreateOccurrencesBlock = 29,
        kWhenAddHole = 30,
        kWhenRecycleHole = 31,
        kWhenSetDocData = 32,
        kWhenGetDocDataSize = 33,
        kWhenGetDocData = 34,
        kWhenSortDocData = 35,
        kWhenOrderDocData = 36,
        kWhenCompareSortedDocData = 37,
        kWhenSearchDocData = 38,
        kWhenParseSearchString = 39,
        kWhenPhraseExtraction = 40,
        kWhenDeletedLookup = 41,
        kWhenCompactWord = 43,
        kWhenBeginCompaction = 44,
        kWhenCompactionStep = 45,
        kWhenEndCompaction = 46,
        kWhenCompactDocData = 47,
        // Operations that have no number of their own elsewhere.
        kWhenStatistics = 50,
        kWhenSettings = 51,
        kWhenBatch = 52,
    };

    // ---- Four-character codes and file kinds ----
    static constexpr uint32_t kQieID = 0x51494520;      // 'QIE '
    static constexpr uint32_t kTypeTOC = 0x544F4320;    // 'TOC '
    static constexpr uint32_t kTypeWords = 0x576F7264;  // 'Word'
    static constexpr uint32_t kTypeMap = 0x4D617020;    // 'Map '
    static constexpr uint32_t kTypeData = 0x44617461;   // 'Data'
    static constexpr uint32_t kTypeHoles = 0x486F6C65;  // 'Hole'
    static constexpr uint32_t kTypeDocTOC = 0x446F6354; // 'DocT'
    static constexpr uint32_t kTypeDocData = 0x446F6344; // 'DocD'
    static constexpr uint32_t kTypeDeleted = 0x44656C44; // 'DelD'
    static constexpr uint32_t kTypeTemp = 0x54656D70;   // 'Temp'
    static constexpr uint32_t kTypeDocSorted = 0x446F6353; // 'DocS'

    static constexpr int kCommonHeaderLength = 32;
    static constexpr int kNewWordsBeforeSort = 100;
    static constexpr int kDefaultTempBufSize = 4194304;
    static constexpr int kTempItemBytes = 12;
    static constexpr int kNewFirstBlockSize = 20;
    static constexpr int kNewGrowthPercentage = 200;
    static constexpr int kNewLastChunkThreshold = 40;
    static constexpr int kNewSizeClassCount = 32;
    static constexpr int kMaxWordBytes = 1020;

    // ---- Records ----
    struct Occurrence {
        int32_t docID;
        int32_t position;
    };
    struct TempItem {
        int32_t wordID;
        int32_t docID;
        int32_t position;
    };
    struct MapRef {
        signed char set; // 0 current set, 1 compaction set
        int32_t offset;  // -1: no map
        bool operator==(const MapRef& o) const { return set == o.set && offset == o.offset; }
    };
    struct MapRefPattern {
        MapRef ref;
        int32_t wordIndex;
    };
    struct DataBlock {
        int32_t wordIndex;
        int32_t length;
        signed char set;
        int64_t offset;
    };
    struct HolesQueue {
        int32_t blockSize;
        int32_t cursor;
    };
    struct BlockSizeSetting {
        unsigned tempBlockSize, tempBlockCount;
        unsigned dataBlockSize, dataBlockCount;
        unsigned mapBlockSize, mapBlockCount;
    };

    // What the engine keeps of every opened file of the set.
    struct FileInfo {
        int major = 0;
        int minor = 0;
        int headerLength = 0;
        bool isNew = false;
        int stamp = 0; // meaningful only while opening
        CFile::Endianness order = CFile::Endianness(3);
    };

    // Document table of one set (loaded and written by Open / Flush).
    struct DocTOCFile {
        FileInfo info;
        std::unique_ptr<CFile> file;
        std::vector<int32_t> entries; // entrySize / 4 values per entry, host order
        // A read-only open reads the entries where they are needed, in
        // place of entries.
        std::unique_ptr<qie::PagedFile> paged;
        bool swap = false;
        int recordSizeMode = 0;       // 0 none, -1 variable, n fixed
        int entrySize = 4;            // 4 (ID) or 8 (ID, record offset)
        int entryCount = 0;
        int firstChangedEntry = -1;
        int nextID = 0;
        int firstID = 0;

        // Entries in use: entryCount, within what entries holds.
        size_t Count() const;
        // Index of the first entry whose ID is not below docID; Count() when none.
        size_t FirstEntryFrom(int32_t docID) const;
        // Value i of the entries (entry i / perEntry).
        int32_t At(size_t i) const;
    };
    // Document-data records of one set.
    struct DocDataFile {
        FileInfo info;
        std::unique_ptr<CCachedFile> file;
        int32_t dataEnd = 0;
    };

    // The occurrence files of one set (0 current, 1 compaction).
    struct OccurrenceSet {
        FileInfo mapInfo;
        std::unique_ptr<CCachedFile> map;
        int32_t firstBlockSize = kNewFirstBlockSize;
        int32_t growthPercentage = kNewGrowthPercentage;
        int32_t lastChunkThreshold = kNewLastChunkThreshold;
        int32_t mapEnd = 0;
        FileInfo dataInfo;
        std::unique_ptr<CCachedFile> data;
        int64_t dataEnd = 0;
        FileInfo holesInfo;
        std::unique_ptr<CCachedFile> holes;
        int32_t holeLogLength = 0;
        std::vector<HolesQueue> holesQueues;
        DocTOCFile docToc;
        DocDataFile docData;
    };

    // Deleted-document list (.del).
    struct DeletedDocs {
        std::vector<int32_t> ids;
        size_t sortedCount = 0; // leading entries known to be ascending
        bool suspended = false;
        bool changed = false;
    };

    // Document IDs in comparator order (.docSorted).
    struct SortedDocs {
        std::vector<int32_t> ids;
        bool pending = false; // a read-only open reads them at their first use
        size_t orderedCount = 0;
        bool changed = false;
    };

    // The sorted word IDs, kept in chunks so that merging new words stays
    // cheap in a large dictionary. Behaves as one array in word order.
    class SortedWordIDs {
    public:
        size_t size() const { return mSize; }
        bool empty() const { return mSize == 0; }
        void clear();
        void assign(const int32_t* ids, size_t count);
        // Reads ids in place (they must outlive the view) until the next change.
        void view(const int32_t* ids, size_t count);
        // Reads each id through fetch(position) until the next change.
        void fetch(std::function<int32_t(size_t)> at, size_t count);
        void flatten(std::vector<int32_t>& out) const;
        // Position of the first entry for which less(entry) is false.
        template <class Less>
        size_t lower_bound(Less&& less) const;
        int32_t at(size_t position) const;
        template <class Visit>
        void for_each_from(size_t position, Visit&& visit) const; // visit(id) -> false stops
        // Inserts ids (already in word order) where before(a, b) says.
        template <class Before>
        void merge(const std::vector<int32_t>& ids, Before&& before);

    private:
        static constexpr size_t kChunk = 512;
        void locate(size_t position, size_t& chunk, size_t& inChunk) const;
        std::vector<std::vector<int32_t>> mChunks;
        std::vector<size_t> mChunkStarts; // position of each chunk's first entry
        size_t mSize = 0;
        const int32_t* mView = nullptr; // the entries, when viewed in place (no chunks then)
        std::function<int32_t(size_t)> mFetch; // the entries, when fetched (no chunks then)
        void renumber(size_t fromChunk);
    };

    CQIE();
    ~CQIE() override;

    // ---- Wimbrel interface ----
    void SetTempBufSize(int bytes) override;
    void SetNormalCacheSettings(unsigned blockSize, unsigned blockCount, unsigned dataBlockSize,
                                unsigned dataBlockCount) override;
    void SetCommitCacheSettings(unsigned tempBlockSize, unsigned tempBlockCount, unsigned dataBlockSize,
                                unsigned dataBlockCount, unsigned mapBlockSize, unsigned mapBlockCount) override;
    void SetKeepsDocumentLists(bool keep) override { mKeepsDocumentLists = keep; }
    void Open(unsigned appSignature1, unsigned appSignature2, unsigned& appVersionMajor, unsigned& appVersionMinor,
              const char* folderPath, const char* baseName, bool writable, int fieldCount, int docDataSize,
              WimbrelDocDataComparator* comparator, WimbrelDocDataSwapper* swapper, bool autoCompact) override;
    void Close() override;
    void StartCompact() override;
    void GetFolderAndBaseName(std::string& folderPath, std::string& baseName) override;
    void SetApplicationIndexVersion(unsigned major, unsigned minor) override;
    void GetApplicationIndexVersion(unsigned& major, unsigned& minor) override;
    void StartBatchSession() override;
    void StopBatchSession() override;
    void EnablePartialCompact(bool enabled) override;
    int AddDoc(const unsigned short* text, int length) override;
    int AddDoc(const unsigned short** fieldTexts, int* fieldLengths) override;
    int AddDoc(const unsigned short** fieldTexts, int* fieldLengths, WimbrelTextPieces** fieldPieces) override;
    std::unique_ptr<WimbrelPreparedDoc> PrepareDoc(const unsigned short** fieldTexts, int* fieldLengths,
                                                   WimbrelTextPieces** fieldPieces) override;
    int AddPreparedDoc(const WimbrelPreparedDoc& doc) override;
    int AddPreparedDocUnseen(const WimbrelPreparedDoc& doc) override;
    void ShowDoc(int docID) override;
    void RemoveDoc(int docID) override;
    void RemoveDocs(const std::vector<int>& docIDs) override;
    void RemoveAllDocsExcept(std::vector<int>& keptDocIDs) override;
    void SetDocData(int docID, const void* record, int size) override;
    int GetDocDataSize(int docID) override;
    void GetDocData(int docID, void* buffer, int size) override;
    void GetDocDataList(const std::vector<int>& docIDs, std::string& records, std::vector<size_t>& offsets) override;
    bool SearchDocData(int& docID, void* key, int keySize, bool keepPendingInBatch) override;
    bool SearchDocData(std::vector<int>& docIDs, void* key, int keySize, bool keepPendingInBatch) override;
    void Flush(bool writeOccurrenceBuffer) override;
    long long GetDataSizeToCommit() override;
    void Commit(WimbrelProgress* progress) override;
    bool StartPartialCommit(WimbrelProgress* progress) override;
    bool StartPartialCommitWithoutFlush() override;
    bool PartialCommit(unsigned byteBudget, float* doneFraction) override;
    void StopPartialCommit() override;
    void CommitWithoutFlush() override;
    bool Search(const std::vector<SearchWord>& words, float* fieldWeights, bool sortByRank, bool includeUncommitted,
                WimbrelProgress* progress, std::vector<RankedDoc>& results) override;
    bool Search(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                std::vector<RankedDoc>& results, size_t top = 0) override;
    void Statistics(int& docCount, int& deletedCount, int& wordCount, long long& indexSize,
                    long long& compactionSize) override;
    virtual bool PartialCommit(unsigned byteBudget, float* doneFraction, WimbrelProgress* progress);
    bool PartialCompact() override;

    // ---- Lifecycle and file set ----
    void Close(bool stopCompactionThread);
    static void Delete(const CFileSpec& folder, const std::string& baseName, bool deleteFolder, bool deleteContents);
    static void DeleteOwn(const CFileSpec& folder, const std::string& baseName, const FolderIdentity& own);
    // The name of the damage mark of the set baseName.
    static std::string DamageMarkName(const std::string& baseName);
    // Leaves the mark by which the next open reports the set damaged
    // (kErrDamaged), for a host that found damage while the set was open.
    // beforeMark, when given, runs before the mark is put in place; what it
    // throws leaves the folder unmarked.
    static void MarkDamaged(const CFileSpec& folder, const std::string& baseName,
                            const std::function<void()>& beforeMark = {});
    // Whether a failure is a write refused for lack of room, at any level.
    static bool IsNoRoom(const HierarchicalException& e);
    // Whether a failure is an open refused for lack of a descriptor (the
    // process's or the system's), at any level: nothing was written by it.
    static bool IsShortOfDescriptors(const HierarchicalException& e);
    void OpenFile(const CFileSpec& folder, const ustring& baseName, const ustring& extension, unsigned int type,
                  unsigned int signature1, unsigned int signature2, int& major, int& minor, int& headerLength,
                  CBasicFile::PrivilegesEnum privileges, CFile** plainFile, CCachedFile** cachedFile, int& stamp,
                  CFile::Endianness& order, bool& isNew);
    bool IsOpen() const override { return mOpen; }
    FolderIdentity OpenedFolder() const override;
    void BeginHold() override
    {
        mMutex.Lock();
        if (!mReadHolds.empty()) {
            mMutex.Unlock();
            throw std::logic_error("a hold taken inside a hold for reads");
        }
        ++ThreadDepth::Count();
        WaitBesideReads(-1);
    }
    void BeginReadHold() override
    {
        ++mReadsWaiting;
        mMutex.Lock();
        ReadEntered();
        mReadHolds.push_back(++ThreadDepth::Count());
    }
    void EndHold() override
    {
        if (!mReadHolds.empty() && mReadHolds.back() == ThreadDepth::Count())
            mReadHolds.pop_back();
        --ThreadDepth::Count();
        mMutex.Unlock();
    }
    // Test hook: run on the thread of a part beside reads (RunBesideReads),
    // after it, the mutex still let go.
    void SetBesideReadsHook(std::function<void()> hook) { mBesideReadsHook = std::move(hook); }
    // Test hook: run on the thread of an operation made of parts
    // (AddPreparedDocUnseen, a flush's block of the occurrence buffer)
    // between two of them, the mutex let go.
    void SetBetweenPartsHook(std::function<void()> hook) { mBetweenPartsHook = std::move(hook); }
    // Test hook: the words a part of AddPreparedDocUnseen adds, the items
    // of the occurrence buffer a part of its block takes (at least 1).
    void SetPartSizes(size_t words, size_t items)
    {
        mAddPartWords = std::max<size_t>(words, 1);
        mBlockPartItems = std::max<size_t>(items, 1);
    }
    static constexpr size_t kAddPartWords = 8192;
    // A part ends at this many words when a search waits for the engine.
    static constexpr size_t kAddPartWordsWhenReadsWait = 1024;
    static constexpr size_t kBlockPartItems = 16384;
    // Test hook: the byte order given to new files (3: the host's).
    void SetNewFileByteOrder(CFile::Endianness order) { mNewFileOrder = order; }
    // Benchmark hook, before Open: without the rollback journal a crash
    // between flushes can leave the set inconsistent.
    void SetRollbackJournal(bool enabled) { mJournalEnabled = enabled; }
    // Off, the next opens check no page and keep no sums (to measure what
    // they cost); a sums file left stale is made again by a later open.
    void SetPageSums(bool enabled) { mPageSumsEnabled = enabled; }
    // What splitting a document's texts into words depends on.
    struct WordSplitting {
        int fieldCount;
        int fieldBits;
        int fieldMask;
        int foldPiece;
    };
    // Calls word(utf8, position) for every word of a document to index,
    // in order; fold: the buffer the folding uses.
    void SplitWords(const WordSplitting& splitting, const unsigned short** fieldTexts, const int* fieldLengths,
                    WimbrelTextPieces** fieldPieces, amortizedmemblock& fold,
                    const std::function<void(const unsigned char*, int)>& word);
    // Test hook: input units AddDoc folds at a time (at least 1).
    void SetFoldPiece(int units) { mFoldPiece = std::max(units, 1); }
    static constexpr int kFoldPiece = 1 << 20;

    // ---- Compact integers ----
    static constexpr int kMaxCompactLong = 5; // bytes at most
    static constexpr int kMaxCompactLongLong = 10;
    static void CompactLong(unsigned int value, unsigned char* out, unsigned char& length);
    static void CompactLongLong(unsigned long long value, unsigned char* out, unsigned char& length);
    static void UncompactLong(const unsigned char* bytes, unsigned int& value, unsigned char& length);
    static void UncompactLongLong(const unsigned char* bytes, unsigned long long& value, unsigned char& length);
    // Decode from at most `available` bytes; 0 when the integer does not end
    // inside them, else its length.
    static unsigned char BoundedUncompactLong(const unsigned char* bytes, size_t available, unsigned int& value);
    static unsigned char BoundedUncompactLongLong(const unsigned char* bytes, size_t available,
                                                  unsigned long long& value);
    static unsigned char GetCompactLongSize(unsigned int value);
    static unsigned char GetCompactLongLongSize(unsigned long long value);

    // ---- Word dictionary ----
    int CreateWord(const unsigned char* word);
    void SortWords();
    int FindWord(const unsigned char* word);
    int FindWord(const unsigned char* word, bool leadingWildcard, bool trailingWildcard, WimbrelProgress* progress,
                 std::vector<MapRef>* mapRefs, std::vector<int>* wordIDs);
    int FindWordSequencially(const unsigned char* word, bool leadingWildcard, bool trailingWildcard,
                             WimbrelProgress* progress, std::vector<MapRef>* mapRefs, std::vector<int>* wordIDs,
                             const std::vector<int32_t>& idArray, int count);
    int SortedWordCount() const { return static_cast<int>(mSortedWordIDs.size()); }
    int NewWordCount() const { return static_cast<int>(mNewWordIDs.size()); }
    int32_t WordImageSize() const { return static_cast<int32_t>(WordImageBytes()); }
    // The word records: the image, or the words file mapped (a set that
    // reads its records where needed has neither: see WordRecord).
    const unsigned char* WordImageData() const { return mWordsMapped.Data() ? mWordsMapped.Data() : mWordImage.data(); }
    size_t WordImageBytes() const
    {
        return mWordsPages ? mPagedWordBytes : mWordsMapped.Data() ? mMappedWordBytes : mWordImage.size();
    }
    // The record of a word (length, bytes, map offset in host order) and its
    // size, read from the file when the set reads its records where needed.
    const unsigned char* WordRecord(int32_t wordID, size_t& size) const;

    // ---- Occurrences ----
    void AddOccurrenceToTemp(int wordID, int docID, int position);
    // Writes the occurrence buffer as a temporary block (a block being made
    // in steps is finished first).
    void FlushTempBlock();
    // A temporary block made in steps from the first `items` of the
    // occurrence buffer, so that no step holds the engine long: its words
    // looked up and grouped, the groups ordered, then encoded. Nothing is
    // written and the buffer stays as it is (searched there) until
    // WriteTempBlock writes the block and takes those items out of the
    // buffer in one step.
    struct TempBlockBuild {
        struct WordGroup {
            uint64_t location; // of the word's map
            int32_t word;
            uint32_t count;
            uint32_t next; // where the group's next item goes in `order`
        };
        struct Slot {
            int32_t word;
            uint32_t group;
        };
        enum Phase { kGrouping, kSorting, kOrdering, kEncoding, kDone };
        bool running = false;
        Phase phase = kGrouping;
        size_t items = 0;
        size_t cursor = 0; // next item (grouping, ordering) or item in `order` (encoding)
        std::vector<Slot> slots; // the group of each word: open addressing, doubled when half full
        std::vector<WordGroup> groups;
        std::vector<uint32_t> groupOf; // of each item
        std::vector<uint32_t> order;   // items by group
        std::vector<unsigned char> block;
        int32_t groupCount = 0;
    };
    void BeginTempBlock();
    // Goes on for about itemBudget items (0: to the end); true once the
    // block is made.
    bool TempBlockStep(size_t itemBudget);
    void WriteTempBlock();
    void GetMap(int wordID, MapRef& ref, unsigned char* word, int* nextWordID);
    void CreateMapForWord(int wordID, int size, long long lastChunkOffset, bool inCompactionSet, MapRef& ref);
    void AddOccurrences(int wordID, Occurrence* occurrences, unsigned int count);
    // The same with the occurrences encoded (EncodeOccurrences) as one chunk.
    void AddChunk(int wordID, const std::vector<unsigned char>& chunk);
    long long CreateNewOccurrencesBlock(signed char set, int length);
    int CalcMapBlockHeaderLen(signed char set, int size);
    void AddHole(MapRef ref, int size);
    bool RecycleHole(signed char set, int size, int& offset);
    void GetOccurrences(MapRef ref, float* fieldWeights, std::vector<Occurrence>& out);
    void GetBlockSizeSetting(BlockSizeSetting& setting);
    void EnableTemporaryBlockSizeSetting(const BlockSizeSetting& setting);
    void DisableTemporaryBlockSizeSetting();
    // The header of the map block at offset in a set (error 202 when damaged).
    void ReadMapHeader(signed char set, int32_t offset, int32_t& size, int32_t& used, int64_t& lastChunkOffset,
                       int& headerLength);
    // Reads the chunk references of a map block: each chunk's length and offset.
    void ReadMapChunks(MapRef ref, std::vector<std::pair<int32_t, int64_t>>& chunks);
    // Decodes one chunk (or temporary group) of occurrence pairs.
    // ascending, when given: whether each decoded pair follows the one before.
    static void DecodeOccurrences(const unsigned char* bytes, size_t length, std::vector<Occurrence>& out,
                                  bool* ascending = nullptr);
    // Encodes occurrences (sorted by document, then position) as pairs.
    // previous, when given: the occurrence encoded just before them (a
    // list encoded in parts).
    static void EncodeOccurrences(const Occurrence* occurrences, size_t count, std::vector<unsigned char>& out,
                                  const Occurrence* previous = nullptr);
    int64_t TempDataSize() const { return mTempDataSize; }
    size_t BufferedOccurrenceCount() const { return mTempBuffer.size(); }

    static bool OrderMapRefs(const MapRef& a, const MapRef& b);
    static bool OrderMapRefPatterns(const MapRefPattern& a, const MapRefPattern& b);
    static bool OrderDataBlocks(const DataBlock& a, const DataBlock& b);
    bool OrderOccurrencesByDocIDAndWordNumber(const Occurrence& a, const Occurrence& b) const;

    // ---- Field numbering ----
    int FieldBits() const { return mFieldBits; }
    int FieldMask() const { return mFieldMask; }
    int PackPosition(int wordNumber, int field) const { return (wordNumber << mFieldBits) | (field & mFieldMask); }
    int WordNumberOf(int position) const { return position >> mFieldBits; }
    int FieldOf(int position) const { return position & mFieldMask; }

    // ---- Deleted documents and document data (shared with Open / Flush) ----
    void SortDelDocsIfNeeded();
    bool IsDocRemoved(int docID);
    void SortDocDataIfNeeded();
    // The same inside the caller's operation: outermost, it lets the reads
    // that wait in between parts (the state must be whole for a reader).
    void SortDocData();

    // ---- Documents (qie_add.cpp) ----
    void AddWordOccurrence(const unsigned char* word, int docID, int position);

    // ---- Document data (qie_docdata.cpp) ----
    // toCompactionSet writes into the compaction set whatever the ID.
    void SetDocData(int docID, const void* record, int size, bool toCompactionSet);
    void GetDocData(int docID, void* buffer, int size, bool readData, bool* hasNext, int* nextID);
    void GetFilesForDocID(int docID, DocTOCFile** table, DocDataFile** data);

    // ---- Compaction (qie_compact.cpp) ----
    bool BeginPartialCompact();
    // Enough documents deleted (one in ten) for a compaction to begin unasked.
    bool CompactionDue();
    // Compacts the word at the boundary, or goes on with it: a word whose
    // chunks hold more than the step bytes (kCompactStepBytes) takes several
    // steps (see CompactWord).
    void CompactNextWord();
    static constexpr size_t kCompactStepBytes = 256 << 10;
    // A word compacted in steps: its chunks (by offset, as last read from its
    // map) read and decoded a few at a time, its deleted documents dropped,
    // its new chunk encoded a part at a time; the last step writes the chunk
    // and moves the boundary past it. Until then nothing is written and the
    // word is searched in its old map; a map that changed meanwhile makes it
    // start again.
    struct CompactWord {
        bool active = false;
        int32_t wordID = 0;
        MapRef ref{0, -1};
        std::vector<std::pair<int32_t, int64_t>> chunks;
        size_t nextChunk = 0;
        // The chunk under way: its bytes, those read, those decoded.
        std::vector<unsigned char> bytes;
        size_t chunkRead = 0;
        size_t chunkDecoded = 0;
        bool filtered = false;
        std::vector<Occurrence> kept;
        // The ends of kept's sorted runs (one a chunk, those already in
        // order joined, then merged a pair at a time into `merged`); the
        // pass under way: the next pair of runs, its cursors (left, right),
        // the ends of the runs it made.
        std::vector<size_t> runs;
        bool runsJoined = false;
        size_t mergeAt = 0;
        size_t left = 0;
        size_t right = 0;
        bool pairStarted = false;
        std::vector<Occurrence> merged;
        std::vector<size_t> mergedRuns;
        // The deleted documents dropped from kept up to `filterAt`, the
        // occurrences kept so far moved down to its first `filterOut`.
        size_t filterAt = 0;
        size_t filterOut = 0;
        size_t encoded = 0; // of kept
        std::vector<unsigned char> chunk;
    };
    // Drops the occurrences (by document) of deleted documents.
    void DropDeleted(std::vector<Occurrence>& occurrences);
    // A part of a word's merge of its runs, of DropDeleted of its list:
    // about `work` occurrences, less when a read waits. DropDeletedPart
    // says whether the list is done.
    void MergeCompactedRuns(CompactWord& w, size_t work);
    bool DropDeletedPart(CompactWord& w, size_t work);
    // The word's map, moved below the boundary with the occurrences kept.
    void MoveCompactedWord(int32_t wordID, MapRef ref, int next, const std::vector<unsigned char>& chunk);
    // Test hook: the step bytes of a compaction (at least 1).
    void SetCompactStepBytes(size_t bytes) { mCompactStepBytes = std::max<size_t>(bytes, 1); }
    // Test hook: every word with uncommitted occurrences read as a list
    // of occurrences (never as postings).
    void SetPendingWordsAsLists(bool on) { mPendingWordsAsLists = on; }
    // Test hook: the kept lists with pending pairs after them held now.
    size_t PendingViewCount()
    {
        CMutexLocker lock(mMutex);
        return mPendingViews.size();
    }
    // Test hook: whether the bytes counted for the views are those they hold.
    bool PendingViewBytesAgree()
    {
        CMutexLocker lock(mMutex);
        size_t held = 0;
        for (const auto& [source, view] : mPendingViews)
            held += view.Held();
        return held == mPendingViewsBytes;
    }
    // Test hook: a list whose chunks' runs overlap sorted whole (never
    // merged run by run).
    void SetListsSortedWhole(bool on) { mListsSortedWhole = on; }
    // Test hook: the bytes of decoded temporary entries kept between
    // searches (0: none, each search decodes what it reads).
    void SetTempDecodedKept(size_t bytes)
    {
        CMutexLocker lock(mMutex);
        mTempDecodedKept = bytes;
        for (auto& [position, words] : mTempBlockWords) {
            words.decoded.clear();
            words.decodedBytes = 0;
        }
        mTempDecodedBytes = 0;
    }
    bool CompactNextDocData();
    void TerminatePartialCompact();
    bool IsCompacting() const { return mCompacting; }
    int32_t CompactionBoundary() const { return mCompactionBoundary; }
    // Occurrences not merged into the maps yet (buffered or in .temp).
    bool HasUncommittedOccurrences() const;
    // The compaction log ("auto-compact.log" in the index folder), when open.
    CLogFile* CompactionLog() { return mCompactLog.get(); }
    // Test hooks of the compaction thread: where its flag file lives and the
    // power-source folder it reads.
    static std::string CompactFlagPath();

    // ---- Commit (qie_commit.cpp) ----
    // Block length and merged-bytes fields before a temporary block's groups.
    static constexpr int kTempBlockHeader = 8;
    static constexpr int kTempHeaderLength = 40; // of a current .temp
    // A temporary block that the running commit still merges.
    struct TempBlock {
        int64_t bodyStart = 0; // offset of the group area in the .temp body
        int64_t blockEnd = 0;
        int32_t wordID = 0; // word of the next group
        MapRef ref{0, -1};  // its map when last looked up
        int32_t merged = 0; // bytes of the group area merged
        bool touched = false;
        int32_t wordIDLength = 0;
    };
    struct CommitState {
        std::vector<TempBlock> blocks;
        int64_t total = 0;
        int64_t merged = 0;
        int64_t lastEnd = 0;
        size_t nextPick = 0;
        MapRef lastRef{0, 0x7FFFFFFF};
        int64_t nextReport = 0;
        bool cacheSettingApplied = false;
        // A merge without flush whose start makes the buffer's block in
        // steps (mTempBuild): its merge starts once that block is written.
        bool awaitingBlock = false;
        bool hasKeptFailure = false;
        HierarchicalException keptFailure;
    };

    bool StartMerge();
    // One step of PartialCommit.
    bool MergeStep(unsigned byteBudget, float* doneFraction, WimbrelProgress* progress);
    // Stops the merge; a restart keeps the commit cache settings and a kept failure.
    void StopMerge(bool restarting);
    void ReadNextGroupWord(TempBlock& block);
    size_t PickBlock() const;
    void MergeGroup(TempBlock& block);
    void KeepFailure(const HierarchicalException& failure);
    // Writes the merged-bytes field of each block a running merge has
    // merged from since it was last written.
    void RecordMergedBytes();

    // ---- Search (qie_search.cpp) ----
    enum BooleanOperation { kAnd = 0, kAndNot = 1, kOr = 2 };
    static void PerformBooleanOperation(std::vector<RankedDoc>& a, std::vector<RankedDoc>& b, BooleanOperation op);
    static bool OrderRankedDocsByRank(const RankedDoc& a, const RankedDoc& b) { return a.rank > b.rank; }
    static bool OrderRankedDocsByID(const RankedDoc& a, const RankedDoc& b) { return a.docID < b.docID; }
    // A word's stored pairs read for a search without decoding its
    // positions: each document's count and where its pairs start. Positions
    // are decoded later only for the documents that pass the document-level
    // test (DecodePositions).
    struct DocumentPostings {
        struct Entry {
            int32_t docID;
            uint32_t pairs;     // stored pairs from offset on
            uint32_t kept;      // of them in fields that weigh
            uint32_t length;    // bytes of those pairs
            size_t offset;      // into bytes
            int64_t fileOffset; // in the set's .data body
            uint32_t skips;     // its first skip point
            int32_t field;      // of the kept pairs when all lie in one field, each at a position
                                // of its own; else kNoField
        };
        static constexpr int32_t kNoField = -1;
        // Every kSkipPairs-th pair of an entry: the position of the pair
        // before it and where it starts (bytes from the entry's first).
        struct Skip {
            int32_t position;
            uint32_t pair;
            uint32_t offset;
        };
        static constexpr uint32_t kSkipPairs = 32;
        bool wanted = false;         // asked: the word may come as postings
        bool keepsPositions = false; // asked: its bytes are kept for DecodePositions
        bool lookups = true;         // asked: positions are looked up by place (skip points made)
        bool skipPoints = true;      // its entries have their skip points (else none were made)
        bool keepsBytes = false;     // its bytes are kept, for positions (else read from the file when needed)
        bool required = false;       // asked: every document found has the word
        bool narrows = false;        // asked: entries may be left out of documents another required word lacks
        bool used = false;           // false: the word's occurrences are in its list
        qie::ScratchVector<unsigned char> bytes; // read into, not zeroed first
        std::vector<Entry> entries; // by document; one document may span two entries
        size_t entriesPrefaulted = 0; // entries' room given its memory up to here (PrefaultEntries)
        std::vector<Skip> skips;    // of the entries, each entry's together
        size_t kept = 0;            // all entries' kept: the word's count
        // Entries kept from an earlier search (see DocumentLists): positions
        // are then read from the set's .data file, bytes stay empty.
        std::shared_ptr<const std::vector<Entry>> shared;
        std::shared_ptr<const std::vector<Skip>> sharedSkips;
        // Entries and skips made here and kept for later searches (bytes
        // are at hand for them, unlike shared ones).
        std::shared_ptr<const std::vector<Entry>> keptEntries;
        std::shared_ptr<const std::vector<Skip>> keptSkips;
        // The bytes once kept with them (bytes then stays empty).
        std::shared_ptr<const qie::ScratchVector<unsigned char>> keptBytes;
        // Of a word read in parts without keeping its bytes: the entries
        // whose kept pairs lie in several fields (their scores read the
        // positions), copied as they were scanned, by ascending fileOffset
        // and length: where each starts in asideBytes. Others are read from
        // the file.
        struct Aside {
            int64_t fileOffset;
            uint32_t length;
            size_t at;
            bool operator<(const Aside& o) const
            {
                return fileOffset < o.fileOffset || (fileOffset == o.fileOffset && length < o.length);
            }
        };
        std::vector<Aside> aside;
        std::vector<unsigned char> asideBytes;
        signed char set = 0;
        const qie::ScratchVector<unsigned char>& Bytes() const { return keptBytes ? *keptBytes : bytes; }
        const std::vector<Entry>& Entries() const { return shared ? *shared : keptEntries ? *keptEntries : entries; }
        const std::vector<Skip>& Skips() const { return sharedSkips ? *sharedSkips : keptSkips ? *keptSkips : skips; }
        // The entry's bytes copied aside (its length of them); nullptr when
        // they were not.
        const unsigned char* CopiedAside(const Entry& entry) const
        {
            const Aside key{entry.fileOffset, entry.length, 0};
            const auto found = std::lower_bound(aside.begin(), aside.end(), key);
            return found != aside.end() && found->fileOffset == key.fileOffset && found->length == key.length
                       ? asideBytes.data() + found->at
                       : nullptr;
        }
    };
    // Gives the next part of postings' reserved room for entries its memory
    // at once, as a scan is about to fill it.
    static void PrefaultEntries(DocumentPostings& postings);
    // Document lists derived from the .data chunks of the words searched,
    // kept while the set is open: a word's entries (document, counts, where
    // its pairs lie) for one choice of weighing fields. An entry holds while
    // the word's chunk list is the one it was made from (chunks are only
    // ever appended); the lists go when the set is released or a
    // compaction starts.
    struct DocumentList {
        std::vector<std::pair<int32_t, int64_t>> chunks; // length, offset: by offset
        std::shared_ptr<const std::vector<DocumentPostings::Entry>> entries;
        std::shared_ptr<const std::vector<DocumentPostings::Skip>> skips;
        // The word's bytes the entries' offsets point into, when they were
        // read whole (else empty: positions are read from the file).
        std::shared_ptr<const qie::ScratchVector<unsigned char>> bytes;
        size_t kept = 0;
        size_t Bytes() const // as held, room reserved included
        {
            return entries->capacity() * sizeof(DocumentPostings::Entry) +
                   skips->capacity() * sizeof(DocumentPostings::Skip) + (bytes ? bytes->capacity() : 0);
        }
    };
    static constexpr size_t kDocumentListsBudget = 64u << 20; // bytes of entries
    static constexpr size_t kDocumentListFrom = 1024;         // bytes of pairs
    // Drops the pending views too.
    void DropDocumentLists();
    // A kept list (bytes, entries and skip points) copied once with a word's
    // pending pairs after it, kept between searches: a later search of the
    // word cuts it back to the list's length and adds its own pending pairs
    // (AddPendingPairs), the list not copied again. Holds while the list it
    // was copied from lives (weak: a dropped list frees its view's source).
    struct PendingView {
        std::weak_ptr<const qie::ScratchVector<unsigned char>> sourceBytes;
        std::weak_ptr<const std::vector<DocumentPostings::Entry>> sourceEntries;
        std::weak_ptr<const std::vector<DocumentPostings::Skip>> sourceSkips;
        std::shared_ptr<qie::ScratchVector<unsigned char>> bytes;
        std::shared_ptr<std::vector<DocumentPostings::Entry>> entries;
        std::shared_ptr<std::vector<DocumentPostings::Skip>> skips;
        size_t listBytes = 0; // of the source list
        size_t listEntries = 0;
        size_t listSkips = 0;
        std::vector<Occurrence> pending; // after the list now, and their kept pairs
        size_t pendingKept = 0;
        size_t Held() const // room reserved included
        {
            return bytes->capacity() + entries->capacity() * sizeof(DocumentPostings::Entry) +
                   skips->capacity() * sizeof(DocumentPostings::Skip) + pending.capacity() * sizeof(Occurrence);
        }
    };
    static constexpr size_t kPendingViewsBudget = 64u << 20; // bytes held
    // The view of postings' kept list for pending (ascending from the list's
    // last document) cut back to the list, ready for AddPendingPairs to add
    // them; or, when another postings of the search holds it with the same
    // pending, that view as it is (*ready set). nullptr when pending cannot
    // follow the list (a copy of its own then).
    PendingView* PendingViewFor(const DocumentPostings& postings, const std::vector<Occurrence>& pending,
                                size_t encodedBytes, bool* ready);
    // Forgets view (its vectors live on while postings hold them).
    void DropPendingView(const PendingView* view);
    // Forgets the views whose kept lists are gone.
    void DropPendingViewsOfGoneLists();
    // sums[c]: c of one per-occurrence score added one by one, in float (a
    // word's score in a document with c occurrences), kept between
    // searches for each score (dropped above kScoreSumsKept bytes).
    std::vector<float>& ScoreSums(float score);
    // The occurrences of every query word (all matches of a wildcard), each
    // list sorted by document, then word number.
    // When documentsOnly is given, a word marked in it gets only the first
    // occurrence of each document of each chunk.
    // When postings (one a word) is given, a word wanted there whose chunks
    // are in order comes back as (*postings)[k] (used) with lists[k] left
    // empty; a word that only excludes never keeps positions. Under fields
    // of uneven weights a scoring word keeps its bytes (its scores then add
    // up pair by pair where a document's pairs lie in several fields). A
    // word that keeps positions is read so only when its pairs take kDocumentListFrom
    // bytes or more (its document list is then kept for later searches), or
    // when it is required and its list is much longer than the shortest
    // required one (the document-level test then leaves few of its
    // documents to decode); a wildcard never.
    void GetOccurrences(const std::vector<std::vector<MapRef>>& mapRefs, const float* fieldWeights,
                        std::vector<std::vector<Occurrence>>& lists, const std::vector<char>* documentsOnly = nullptr,
                        std::vector<DocumentPostings>* postings = nullptr);
    // The entries [returned, to) of one document in postings; documents
    // asked in ascending order move cursor forward (galloping).
    static size_t DocumentEntries(const DocumentPostings& postings, int32_t docID, size_t& cursor, size_t& to);
    const unsigned char* ReadSharedEntry(const DocumentPostings& postings, const DocumentPostings::Entry& entry,
                                         uint32_t begin, uint32_t end, std::vector<unsigned char>& scratch);
    // Whether the entries [from, to) hold position (skip points lead to it).
    bool HasPosition(const DocumentPostings& postings, size_t from, size_t to, int32_t position,
                     std::vector<unsigned char>& scratch);
    // Visits each position of the entries [from, to) that lies in a
    // weighing field, in stored order, until visit(position) returns false
    // (false then). Entries of a document list are read into scratch.
    template <class Visit>
    bool VisitDocumentPositions(const DocumentPostings& postings, size_t from, size_t to, const float* fieldWeights,
                                std::vector<unsigned char>& scratch, Visit&& visit);
    // The occurrences of a postings' entries whose documents are in docs
    // (ascending), in weighing fields, into list.
    void DecodePositions(const DocumentPostings& postings, const std::vector<RankedDoc>& docs,
                         const float* fieldWeights, std::vector<Occurrence>& list);
    // The occurrences added and not yet merged (of the .temp blocks' unmerged
    // groups and of the occurrence buffer) of each word list's words, in
    // weighing fields, of documents not removed: lists[k] by document, then
    // position. Reads what is in memory and in the cache, writes nothing.
    void GetTempOccurrences(const std::vector<std::vector<int>>& wordIDs, const float* fieldWeights,
                            std::vector<std::vector<Occurrence>>& lists);
    // Adds a word's pending occurrences (GetTempOccurrences' list) to its
    // postings as entries without bytes, one a document, by document: for a
    // word whose positions are never read.
    static void AddPendingEntries(DocumentPostings& postings, const std::vector<Occurrence>& pending);
    // The same as pairs encoded after the postings' bytes (kept: they are
    // in memory), with their entries and skip points; the occurrences
    // strictly ascending in each document.
    void AddPendingPairs(DocumentPostings& postings, const std::vector<Occurrence>& pending);
    // Merges each word's pending occurrences (GetTempOccurrences) into its
    // list of committed ones (a word with pending ones comes as a list).
    void MergePendingOccurrences(std::vector<std::vector<Occurrence>>& pending,
                                 std::vector<std::vector<Occurrence>>& lists) const;
    bool SearchConsecutiveWords(int first, int last, int anchorIndex, const std::vector<SearchWord>& words,
                                const std::vector<std::vector<Occurrence>>& lists, int anchorPosition, int docID,
                                int proximity);
    // Of two words' occurrences in one document: 1 when one of each lie
    // within words word numbers of each other, 0 when none do, -1 when
    // they are not all in one field in ascending order (not answered).
    int CloseInOneField(const Occurrence* a, size_t countA, const Occurrence* b, size_t countB,
                        long long words) const;
    // The same with each phrase word's occurrences in docID given: ranges[k -
    // first] is the index range of word k's list that holds that document.
    bool SearchConsecutiveWordsIn(int first, int last, int anchorIndex, const std::vector<SearchWord>& words,
                                  const std::vector<std::vector<Occurrence>>& lists,
                                  const std::pair<size_t, size_t>* ranges, int anchorPosition, int docID,
                                  int proximity);
    // With more than top results and no phrase: the neighbour bonuses of
    // only the documents that may reach the best top (positions decoded for
    // them alone); the others keep their ranks without bonus. False when it
    // cannot tell (bonuses then come for all).
    bool BestBonusesOnly(const std::vector<SearchWord>& words, const float* fieldWeights,
                         const std::vector<DocumentPostings>& postings, std::vector<std::vector<Occurrence>>& lists,
                         const std::vector<size_t>& counts, size_t top, std::vector<RankedDoc>& results);
    // IncreaseRankForProximityWords for docs (ascending), reading each
    // document's positions itself: a word's occurrences 999 words and more
    // from every occurrence of its neighbour earn nothing and are passed
    // over with the skip points when the neighbour is much rarer there.
    // With cut: a document whose rank so far plus the bound of its pairs
    // still to come falls under cut->threshold gets no more bonus and keeps
    // its rank without bonus; the later pair with the loosest bound is
    // summed alone first, its sum a tighter bound. firstEntries, when
    // given: [doc * words + k], where a postings word k's entries of the
    // document start (if it has any there), in place of a search.
    struct BonusCut {
        double threshold;
        // [doc * (words - 1) + i]: the most bonus of pair i, and the float
        // steps that sum it (for the rounding margin).
        const double* pairBound;
        const double* pairAdditions;
    };
    void AddNeighbourBonuses(const std::vector<SearchWord>& words, const float* fieldWeights,
                             const std::vector<DocumentPostings>& postings,
                             const std::vector<std::vector<Occurrence>>& lists, const std::vector<size_t>& counts,
                             std::vector<RankedDoc>& docs, const BonusCut* cut = nullptr,
                             const size_t* firstEntries = nullptr);
    // The positions of entry e (all in weighing fields; its bytes at base)
    // whose word numbers lie within [w - before, w + after] of some w of
    // centers (ascending); skip points, where made, jump the pairs between.
    void ReadEntryNear(const DocumentPostings& postings, size_t e, const unsigned char* base,
                       std::span<const int32_t> centers, int before, int after, std::vector<int32_t>& positions);
    // Whether entries [fromA, toA) of a and [fromB, toB) of b (one
    // document's) hold positions in weighing fields at most words apart
    // (word numbers). a's positions are all read, b's only near them.
    bool PositionsWithin(const DocumentPostings& a, size_t fromA, size_t toA, const DocumentPostings& b,
                         size_t fromB, size_t toB, int words, const float* fieldWeights,
                         std::vector<unsigned char>& scratch, std::vector<int32_t>& centers,
                         std::vector<int32_t>& near);
    // Whether words of a plain phrase stand one after the other in one
    // weighing field of a document: 1 yes, 0 no, -1 when a word's entries
    // there are not in ascending order (entries[k]: the document's entries
    // of postings[first + k]). The words are read in step, skip points
    // jumping ahead, up to the first match.
    int PhraseInEntries(const std::vector<DocumentPostings>& postings, size_t first,
                        const std::pair<size_t, size_t>* entries, size_t span, const float* fieldWeights,
                        std::vector<std::vector<unsigned char>>& scratch);
    // counts[k]: word k's occurrence count in the index (its whole list's size).
    void IncreaseRankForProximityWords(const std::vector<SearchWord>& words, const float* fieldWeights,
                                       const std::vector<std::vector<Occurrence>>& lists,
                                       const std::vector<size_t>& counts, std::vector<RankedDoc>& results);

protected:
    // Marks the set changed (Flush writes it).
    void MarkChanged();
    // The next document's ID, the set marked changed.
    int NewDocID();
    void SetLastActivityTime();
    void RequireOpen(int when) const;
    // Fails once a write has failed (mWriteFailed): nothing is stored until
    // the set is opened again.
    void RequireWritesStored(int when) const;
    [[noreturn]] void Fail(int what, int when) const;
    [[noreturn]] void Fail(int what, int when, const ustring& name) const;
    [[noreturn]] void NotImplemented(int when) const;

    // Runs body under the engine's exception guard ('Wmbl', 100, when, base name).
    template <class Body>
    decltype(auto) Guard(int when, Body&& body)
    {
        try {
            return WithHierarchicalExceptions(std::forward<Body>(body));
        } catch (HierarchicalException& e) {
            // A page that fails its checksum is damage of the set.
            const bool damaged = e.FindLevel(kClassCache, CCachedFile::kDamagedPage, 0, 0, nullptr) &&
                                 !e.FindLevel(kClassEngine, kErrDamaged, 0, 0, nullptr);
            e.AddLevel(kClassEngine, damaged ? static_cast<long>(kErrDamaged) : kWhatOther, when, 0, &mBaseName);
            throw;
        }
    }
    // The same under the engine mutex.
    template <class Body>
    decltype(auto) Locked(int when, Body&& body)
    {
        const bool read = IsRead(when);
        if (read)
            ++mReadsWaiting;
        CMutexLocker lock(mMutex);
        if (read)
            ReadEntered();
        ThreadDepth depth;
        if (depth.Outermost())
            WaitBesideReads(when);
        else if (!mReadHolds.empty() && ThreadDepth::Count() == mReadHolds.back() + 1 && !IsRead(when))
            throw std::logic_error("an operation that is not a read inside a hold for reads");
        HoldTimer timer(*this, when);
        return Guard(when, std::forward<Body>(body));
    }
    // Times each outermost hold of the engine mutex when
    // WIMBREL_ENGINE_HOLD_LOG names a file: a hold of at least
    // WIMBREL_ENGINE_HOLD_MS (default 5) is appended to it as a line (when
    // it ended in seconds since 1970, the operation, the milliseconds, the
    // holding thread's processor milliseconds meanwhile (less than the
    // first when it was preempted or waited for the disk), the operations
    // run inside it).
    class HoldTimer {
    public:
        HoldTimer(CQIE& engine, int when) : mEngine(engine.mHoldLog ? &engine : nullptr)
        {
            if (mEngine)
                mEngine->HoldEntered(when);
        }
        ~HoldTimer()
        {
            if (mEngine)
                mEngine->HoldLeft();
        }
        HoldTimer(const HoldTimer&) = delete;
        HoldTimer& operator=(const HoldTimer&) = delete;

    private:
        CQIE* mEngine;
    };
    void HoldEntered(int when);
    void HoldLeft();

    // The engine operations (and holds) the calling thread is inside, on
    // any engine.
    class ThreadDepth {
    public:
        ThreadDepth() { ++Count(); }
        ~ThreadDepth() { --Count(); }
        ThreadDepth(const ThreadDepth&) = delete;
        ThreadDepth& operator=(const ThreadDepth&) = delete;
        bool Outermost() const { return Count() == 1; }
        static int& Count();
    };
    // Runs part on a thread of its own with the engine mutex let go, the
    // caller waiting: searches and reads of other threads run meanwhile,
    // their other operations wait for its end. part touches no state of
    // the engine but its open files' descriptors and names, and the state
    // in memory must be whole for a reader. Only when the caller is inside
    // no more than `depth` operations (not inside a hold): else part runs
    // under the mutex. Rethrows what part threw.
    void RunBesideReads(int depth, const std::function<void()>& part);
    // An outermost operation of another thread (when: its code, -1 a hold)
    // that is not a read waits while a part runs beside reads.
    void WaitBesideReads(int when);
    // Between two parts of an outermost operation (not inside a hold):
    // lets the reads that wait for the mutex run, the other operations of
    // other threads waiting. The state must be whole for a reader.
    void LetReadsIn();
    // A read took the mutex (a thread that waited for it, or its holder).
    void ReadEntered()
    {
        --mReadsWaiting;
        ++mReadsEntered;
        if (mBesideReads)
            mBesideReadsChanged.Broadcast();
    }
    // The buffer's block made in parts (LetReadsIn between them) and written.
    void WriteTempBlockInParts();
    // Unseen documents (AddPreparedDocUnseen): searches skip them.
    bool IsDocUnseen(int32_t docID) const
    {
        return !mUnseenDocs.empty() && std::find(mUnseenDocs.begin(), mUnseenDocs.end(), docID) != mUnseenDocs.end();
    }
    // Whether the operation only reads: it runs beside reads, and inside a
    // hold for reads.
    static bool IsRead(int when);

    // ---- Compaction helpers (qie_compact.cpp) ----
    // A compaction that ended with a flush whose boundary field says
    // "switch pending": its compaction files become the current ones.
    // Runs before the set is opened; false when nothing was pending.
    bool FinishCompactedSwitch();
    // Its parts: whether the set on disk says the switch is pending (and
    // the byte order of .words), the renames, and the end of the mark.
    bool SwitchPending(const CFileSpec& folder, CFile::Endianness& order);
    // The same, read in the folder held open.
    bool HeldSwitchPending() const;
    void RenameCompactedFiles();
    void ClearSwitchPending(const CFileSpec& folder, CFile::Endianness order);
    // The switch's last steps in the folder held open (by name when none
    // is): the page sums written (none: the stale ones deleted), then,
    // once the set is closed, the mark cleared if the header of .words
    // (of the given version) bears it.
    void WriteSwitchedSums(const std::vector<unsigned char>& sums);
    void ClearOwnSwitchPending(const CFileSpec& folder, int wordsMajor);
    // The name in folder (the set's) of the set's file with this extension.
    std::string LeafName(const char* extension) const { return LeafName(*mFolder, extension); }
    std::string LeafName(const CFileSpec& folder, const char* extension) const;
    // The page sums of the set as it is after the switch (the compacted
    // files' under the current names, none of .words, whose header the
    // switch changes), written to .sums once the switch is done.
    std::vector<unsigned char> SwitchedPageSums();
    void WriteSumsFile(const std::vector<unsigned char>& bytes, bool sync = false);
    void LoadCompactionSnapshot();
    void WriteCompactionSnapshot();
    void LogCompactionCounts(const char* sizeLabel);
    void OpenCompactionLog();
    // Whether the folder at the set's path is still the one its files were
    // opened in (true when that cannot be told).
    bool FolderStillOpened() const;
    void StartCompactionThread();
    void StopCompactionThread();
    // Tells a running compaction thread to compact now.
    void PostCompactNow();

    // ---- Open / Flush helpers (qie_files.cpp) ----
    void OpenSet(const CFileSpec& folder, CBasicFile::PrivilegesEnum privileges);
    void CheckSet();
    void LoadSet(unsigned& appVersionMajor, unsigned& appVersionMinor);
    void FlushSet(bool writeOccurrenceBuffer);
    // Keeps in the journal the ranges of the plain files that FlushSet is
    // about to write, so that the sync before it covers them too.
    void SavePlainRangesToWrite();
    // Writes the cached files' blocks; then SyncFiles makes every file of
    // the set reach the disk (it touches only their descriptors).
    void WriteCachedBlocks();
    void SyncFiles();
    void ReleaseSet();
    // Page sums of the cached files (qie_files.cpp): loaded, or computed
    // again when missing or stale (and then saved when writable); saved after
    // each flush.
    std::vector<std::pair<int, CCachedFile*>> SummedFiles();
    // The plain files read whole at open (.toc, .words, .del, .docToc and
    // its twin, .docSorted), by journal slot; their sums are checked whole
    // at open.
    std::vector<std::pair<int, qie::GuardedFile*>> SummedPlainFiles();
    void LoadPageSums();
    // The file written beside reads (RunBesideReads) when the caller is
    // inside no more than besideReadsDepth operations (0: never).
    void SavePageSums(int besideReadsDepth = 0);
    // Reads the deferred sorted list of a read-only open.
    void EnsureDocSorted();
    void LoadToc();
    void LoadDocTable(DocTOCFile& table);
    void LoadDocSorted();
    void LoadDeleted();
    void WriteDocTable(DocTOCFile& table);
    ustring FileName(const ustring& extension) const;
    // Applies a journal left by a crash; kErrDamaged when that is impossible.
    void RecoverJournal();
    void SyncFolder();
    bool HasDocData() const { return mDocDataSize != 0; }

    // ---- Search helpers (qie_search.cpp) ----
    // depth counts the sub-query searches above this one.
    // top > 0: only the best top need their exact rank (see Search).
    // within (by ascending ID): only these documents are asked about; the
    // results then hold those of them that match (others may come too),
    // without neighbour bonuses, positions read document by document.
    void SearchWordList(const std::vector<SearchWord>& words, const float* fieldWeights, bool sortByRank,
                        bool includeUncommitted, WimbrelProgress* progress, std::vector<RankedDoc>& results, int depth,
                        size_t top = 0, const std::vector<RankedDoc>* within = nullptr);
    void SearchSubQueries(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                          std::vector<RankedDoc>& results, int depth, size_t top = 0);
    float FieldWeight(const float* fieldWeights, int position) const;

    // ---- Dictionary helpers (qie_words.cpp) ----
    void LoadWords();
    void WriteWords();
    // Makes mWordImage hold the words (copied from the mapping, which is let go).
    void OwnWordImage();
    const unsigned char* WordBytes(int32_t wordID, uint32_t& length) const;
    int CompareWordIDs(int32_t a, int32_t b) const;
    void WordRecordMapOffset(int32_t wordID, int32_t offset);
    // Exact lookups go through a hash of the words; rebuild it whenever the
    // image or the ID arrays are replaced as a whole.
    void RebuildWordHash();
    // Builds the hash when it is not yet (it is built at the first addition).
    void EnsureWordHash();
    void InsertWordHash(int32_t wordID);
    // The word into table (counted), unless an equal word is there.
    void PlaceWordHash(std::vector<uint64_t>& table, size_t& count, int32_t wordID) const;
    int32_t LookupWordHash(const unsigned char* word, uint32_t length) const;
    // The slot of table holding the word, or the empty slot where it would go.
    size_t WordHashSlot(const std::vector<uint64_t>& table, const unsigned char* word, uint32_t length,
                        uint64_t hash) const;
    // Before the words of a document are added (at most `words` new ones
    // of `bytes` bytes in all): the hash of the words and the heads of the
    // buffer's chains are built or grown for them on the side, the reads
    // that wait getting in between parts, and then put in place. REQUIRES:
    // an outermost operation whose state is whole for a reader.
    void PrepareWordAdditions(size_t words, size_t bytes);

    // ---- Occurrence helpers (qie_occurrences.cpp) ----
    void LoadOccurrenceSet(OccurrenceSet& set);
    void FlushOccurrenceSet(OccurrenceSet& set);
    void BuildHolesQueues(OccurrenceSet& set, int classCount);
    void ApplyBlockSizeSetting(const BlockSizeSetting& setting);
    int MapVersion(signed char set) const { return mSets[set].mapInfo.major; }

    // ---- State: engine ----
    bool mOpen = false;
    bool mWritable = false;
    bool mChanged = false;
    std::unique_ptr<CFileSpec> mFolder;
    // The folder of the last open (and the path it was given by), never
    // made again by a later open.
    std::string mOpenedFolderPath;
    std::string mOpenedFolderGiven;
    // The folder the set's files were opened in, and that folder held open
    // for the compaction's switch.
    FolderIdentity mFolderIdentity;
    FolderHandle mFolderHandle;
    // The folder an open must find (the compaction's own reopen), if known.
    FolderIdentity mRequiredFolder;
    // Opens tried while other folders keep being moved into the path.
    static constexpr int kFolderSwapAttempts = 3;
    ustring mBaseName;
    int mFieldCount = 1;
    int mFieldBits = 0;
    int mFieldMask = 0;
    int mDocDataSize = 0;
    int mTempBufSize = kDefaultTempBufSize;
    BlockSizeSetting mCommitCacheSettings{};
    bool mCommitCacheSettingsSet = false;
    unsigned mAppVersionMajor = 0;
    unsigned mAppVersionMinor = 0;
    int mBatchNesting = 0;
    bool mPartialCompactEnabled = true;
    bool mAutoCompact = false;
    long long mLastActivity = 0;
    int mActivityFreeze = 0;
    WimbrelDocDataComparator* mComparator = nullptr;
    WimbrelDocDataSwapper* mSwapper = nullptr;
    CMutex mMutex{true};
    // Hold timing (HoldTimer): the log, its threshold, the hold being timed.
    FILE* mHoldLog = nullptr;
    double mHoldLogMs = 5.0;
    int mHoldDepth = 0;
    int mHoldWhen = 0;
    uint64_t mHoldInside = 0;
    std::chrono::steady_clock::time_point mHoldStart;
    double mHoldCpuStart = 0;
    // A part of an operation runs beside reads (RunBesideReads).
    bool mBesideReads = false;
    // The holder's depth (ThreadDepth) inside each of its holds for reads,
    // the innermost last: the operations just inside one must be reads, as
    // they may run beside a part.
    std::vector<int> mReadHolds;
    bool mBesideReadsDone = false;
    std::function<void()> mBesideReadsHook;
    // Reads waiting for the mutex, and those that took it (LetReadsIn).
    std::atomic<int> mReadsWaiting{0};
    uint64_t mReadsEntered = 0;
    std::function<void()> mBetweenPartsHook;
    size_t mAddPartWords = kAddPartWords;
    size_t mBlockPartItems = kBlockPartItems;
    // Documents added and not yet shown, by ID (a few at most).
    std::vector<int32_t> mUnseenDocs;
    CCondition mBesideReadsChanged;
    unsigned mSignature1 = 0;
    unsigned mSignature2 = 0;
    CFile::Endianness mNewFileOrder = CFile::Endianness(3);
    int mStamp = 0;

    // Declared before the files it guards, so that it outlives them.
    CIndexJournal mJournal;
    bool mJournalEnabled = true;
    bool mPageSumsEnabled = true;

    // ---- State: table of contents and dictionary ----
    FileInfo mTocInfo;
    std::unique_ptr<CFile> mToc;
    // The table of contents kept open, and so locked, from the release of
    // the set at a compaction's switch to the open that takes it over: no
    // other writer opens the set in between.
    std::unique_ptr<CFile> mKeptToc;
    int32_t mNextDocID = 0;
    int32_t mRemovedDocCount = 0;
    FileInfo mWordsInfo;
    std::unique_ptr<CFile> mWords;
    std::vector<unsigned char> mWordImage; // map offsets in host order
    // A set reads its words and their order where the files are mapped (when
    // in host order), instead of copies; a writable set copies its words at
    // their first change (OwnWordImage) and its order at its first merge, so
    // that an open that changes no word copies nothing.
    qie::MappedBytes mWordsMapped;
    size_t mMappedWordBytes = 0;
    qie::MappedBytes mTocMapped;
    // A read-only open with whole sums reads the plain files a page at a
    // time where they are needed (each page checked when first read), the
    // sums a group at a time: see LoadPageSums.
    bool mPaged = false;
    std::unique_ptr<qie::SumsFile> mSumsFile;
    std::unique_ptr<qie::PagedFile> mTocPages;
    std::unique_ptr<qie::PagedFile> mWordsPages;
    size_t mPagedWordBytes = 0;
    mutable std::unordered_map<int32_t, std::vector<unsigned char>> mWordRecords;
    std::unique_ptr<qie::PagedFile> mDocSortedPages;
    int32_t mFirstChangedWordByte = -1;
    int32_t mCompactionBoundary = 0;
    SortedWordIDs mSortedWordIDs;
    bool mSortedWordsChanged = false;
    std::vector<int32_t> mNewWordIDs;
    bool mNewWordsChanged = false;
    std::vector<uint64_t> mWordHash; // hash tag << 32 | word ID, all ones when empty
    size_t mWordHashCount = 0;

    // ---- State: occurrence sets, deleted list, temporary file ----
    OccurrenceSet mSets[2];
    FileInfo mDelInfo;
    std::unique_ptr<CFile> mDel;
    DeletedDocs mDeleted;
    FileInfo mTempInfo;
    std::unique_ptr<CCachedFile> mTemp;
    int64_t mTempDataSize = 0;
    std::vector<TempItem> mTempBuffer;
    // The buffer's items of each word, newest first, linked: a search takes
    // a word's buffered occurrences without reading the whole buffer.
    struct TempChains {
        std::vector<int32_t> last; // by word ID: its newest item, -1 for none
        std::vector<int32_t> prev; // by item: the same word's item before it, -1 for none
    };
    TempChains mTempChains;
    // Where each word's entry lies in a block of the temporary file, made
    // by the first search with uncommitted documents that reads the block:
    // later ones read only their words' entries.
    struct TempBlockWords {
        struct Entry {
            int32_t wordID;
            uint32_t start;  // of the entry, in the block's body
            uint32_t body;   // of its occurrences, in the block's body
            uint32_t length; // of its occurrences
        };
        int32_t lengthField = 0; // the block's, to tell it from another written since at its place
        int32_t from = 0;        // body bytes before it not listed (merged when made)
        std::vector<Entry> entries; // by word ID, then place
        // The occurrences of entries searched, decoded (by start): dropped
        // once merged, with the list, or past kTempDecodedKept for all blocks.
        std::map<uint32_t, std::vector<Occurrence>> decoded;
        int32_t prunedTo = 0; // entries before it merged and dropped from decoded
        size_t decodedBytes = 0;
    };
    std::map<int64_t, TempBlockWords> mTempBlockWords; // by block position
    size_t mTempDecodedBytes = 0; // of every block's decoded
    size_t mTempDecodedKept = kTempDecodedKept;
    bool mPendingWordsAsLists = false;
    bool mListsSortedWhole = false;
    // Forgets every block's list and decoded entries.
    void ForgetTempBlockWords()
    {
        mTempBlockWords.clear();
        mTempDecodedBytes = 0;
    }
    void BufferTempItem(const TempItem& item);
    // Drops the buffer's first count items (all of them when count is its size).
    void DropBufferedItems(size_t count);
    TempBlockBuild mTempBuild;
    size_t mTempBufferCapacity = kDefaultTempBufSize / kTempItemBytes;
    std::vector<BlockSizeSetting> mBlockSizeStack;
    FileInfo mDocSortedInfo;
    std::unique_ptr<CFile> mDocSortedFile;
    SortedDocs mDocSorted;

    // ---- State: commit ----
    bool mPartialCommitRunning = false;
    // False for a merge without flush (CommitWithoutFlush,
    // StartPartialCommitWithoutFlush) until it stops: it neither starts nor
    // ends with a flush.
    bool mCommitFlushes = true;
    CommitState mCommit;
    // A write failed in the middle of an update: every later Flush or Commit
    // fails (kErrWriteFailed), so the next Open puts the last flushed state
    // back. (A flush's write that found no room, or an open that found no
    // descriptor left, sets nothing: the next flush writes the state again.)
    bool mWriteFailed = false;

    // ---- State: compaction ----
    bool mCompacting = false;
    // The flush that ends a compaction: the set on disk marks the switch
    // pending, the boundary in memory stays what searches read by.
    bool mSwitchPending = false;
    // The most operations a Flush may be inside to sync beside reads.
    int mFlushBesideReadsDepth = 1;
    size_t mCompactStepBytes = kCompactStepBytes;
    CompactWord mCompactWord;
    bool mCompactForced = false;
    bool mLogStatusNext = true;
    std::vector<int32_t> mCompactSnapshot; // deleted IDs when the compaction began, ascending
    std::unique_ptr<CLogFile> mCompactLog;
    friend class CQIECompactThread;
    CQIECompactThread* mCompactThread = nullptr; // valid while mCompactThreadRef is set
    CThread* mCompactThreadRef = nullptr;
    CMutex mCompactMutex{false};
    CSemaphore mCompactSemaphore;

    // ---- State: derived document lists (key: set, map offset, weighing fields) ----
    std::map<std::tuple<int, int32_t, uint64_t>, DocumentList> mDocumentLists;
    size_t mDocumentListsBytes = 0;
    // Pending views by their source's entries (held weakly: an address is
    // not reused while its view is here).
    std::map<const void*, PendingView> mPendingViews;
    size_t mPendingViewsBytes = 0;
    bool mKeepsDocumentLists = true;
    // Pairs read from .data for DecodePositions, kept between searches
    // (grown only, released above kPositionBytesKept).
    std::vector<unsigned char> mPositionBytes;
    static constexpr size_t kPositionBytesKept = 8u << 20;
    // Decoded occurrences of temporary blocks kept between searches.
    static constexpr size_t kTempDecodedKept = 32u << 20;
    // ScoreSums by score bits.
    std::map<uint32_t, std::vector<float>> mScoreSums;
    static constexpr size_t kScoreSumsKept = 8u << 20;
    // Their bytes as counted at the last call, that call's sums and their
    // size then (only the caller grows them, before its next call).
    size_t mScoreSumsBytes = 0;
    std::vector<float>* mScoreSumsLast = nullptr;
    size_t mScoreSumsLastSize = 0;
    // Buffers of BestBonusesOnly and AddNeighbourBonuses, kept between
    // searches: the free ones (a search borrows one, puts it back after,
    // emptied when all would hold more than kBonusBytesKept).
    struct BonusBuffers;
    struct BonusBuffersFree {
        void operator()(BonusBuffers* buffers) const;
    };
    using BonusBuffersPtr = std::unique_ptr<BonusBuffers, BonusBuffersFree>;
    std::vector<BonusBuffersPtr> mBonusBuffers;
    static constexpr size_t kBonusBytesKept = 64u << 20;
    class BorrowedBonusBuffers;
    // The buffers above, mPositionBytes and mScoreSums, freed on close.
    void ReleaseSearchBuffers();

    // ---- State: documents and document data ----
    amortizedmemblock mFoldBuffer{2.0f, true};
    int mFoldPiece = kFoldPiece;
    std::vector<unsigned char> mDocDataScratch;
};
