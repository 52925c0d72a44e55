#pragma once
// The index engine's interface. One engine object keeps one full-text index,
// a set of files in a folder. Create it with Wimbrel::New, Open it, work, Close
// it, then delete it. Every failure leaves an operation as a
// HierarchicalException whose levels have the class code 'Wmbl' and carry the
// index's base name.
//
// Threads: every operation but Open, Close, SetTempBufSize and the application
// version pair takes the engine's recursive mutex, so an engine may be called
// from any thread; Open and Close must not overlap other calls.

#include <memory>
#include <string>
#include <vector>

#include "engine/folderidentity.h"
#include "foundation/core/ustring.h"

class Wimbrel;

// Orders document-data records. The default compares the bytes as unsigned
// values and puts the shorter of two equal prefixes first.
class WimbrelDocDataComparator {
public:
    virtual ~WimbrelDocDataComparator();
    virtual int CompareDocData(Wimbrel* engine, void* recordA, int sizeA, void* recordB, int sizeB);
};

// Turns a document-data record between host byte order and the byte order of
// the index files, in place.
class WimbrelDocDataSwapper {
public:
    virtual ~WimbrelDocDataSwapper();
    virtual void SwapDocData(Wimbrel* engine, void* record, int size) = 0;
};

// A field's text given a piece at a time (a text too large to be held whole
// as UTF-16).
class WimbrelTextPieces {
public:
    virtual ~WimbrelTextPieces();
    // Appends the next units of the text to `units` (at most `most`, more
    // than 0 unless the text is over); false when the text is over.
    virtual bool NextPiece(std::vector<unsigned short>& units, size_t most) = 0;
};

// A document's words, folded and split by PrepareDoc, for AddPreparedDoc.
class WimbrelPreparedDoc {
public:
    virtual ~WimbrelPreparedDoc();
};

// Progress of commits and searches.
class WimbrelProgress {
public:
    virtual ~WimbrelProgress();
    // Phase 0 at the start of a commit, 1 while merging, 2 at the end.
    virtual void CommitProgress(int phase, float done) = 0;
    // Reserved; the engine never calls it.
    virtual void OtherProgress(int phase, float done);
    // Phase 0 at the start of a word-list search, 1 after each dictionary word
    // a wildcard matched, 2 at the end. False cancels the search (error 14).
    virtual bool SearchProgress(int phase) = 0;
};

class Wimbrel {
public:
    // Flags of a parsed query word.
    enum SearchWordFlags : unsigned int {
        kTrailingWildcard = 1,
        kExcluded = 2,
        kPhraseStart = 4,
        kPhraseEnd = 8,
        kOrWithPrevious = 16,
        kLeadingWildcard = 32,
        kExcludedPhraseStart = 64,
    };

    // One parsed query word, already folded.
    struct SearchWord {
        ustring word;
        unsigned int flags = 0;
        int phraseProximity = -1;
        int globalProximity = -1;
    };

    // One sub-query: its words and one weight per field (empty: all 1).
    struct Query {
        std::vector<SearchWord> words;
        std::vector<float> fieldWeights;
    };

    struct RankedDoc {
        int docID;
        float rank;
    };

    // One hit inside a text: word-list entry, query item, start and length in
    // UTF-16 units of the unfolded text.
    struct FoundWord {
        int wordIndex;
        int itemIndex;
        int start;
        int length;
    };

    virtual ~Wimbrel();

    virtual void SetTempBufSize(int bytes) = 0;
    virtual void SetNormalCacheSettings(unsigned blockSize, unsigned blockCount, unsigned dataBlockSize,
                                        unsigned dataBlockCount) = 0;
    virtual void SetCommitCacheSettings(unsigned tempBlockSize, unsigned tempBlockCount, unsigned dataBlockSize,
                                        unsigned dataBlockCount, unsigned mapBlockSize, unsigned mapBlockCount) = 0;
    // Whether a search keeps the document lists of the long words it read
    // (with their bytes) for the searches after it: on unless set off, as
    // an engine opened for one search does (the copy would only be freed).
    virtual void SetKeepsDocumentLists(bool keep) = 0;
    virtual void Open(unsigned appSignature1, unsigned appSignature2, unsigned& appVersionMajor,
                      unsigned& appVersionMinor, const char* folderPath, const char* baseName, bool writable,
                      int fieldCount, int docDataSize, WimbrelDocDataComparator* comparator,
                      WimbrelDocDataSwapper* swapper, bool autoCompact) = 0;
    virtual void Close() = 0;
    virtual void StartCompact() = 0;
    virtual void GetFolderAndBaseName(std::string& folderPath, std::string& baseName) = 0;
    virtual void SetApplicationIndexVersion(unsigned major, unsigned minor) = 0;
    virtual void GetApplicationIndexVersion(unsigned& major, unsigned& minor) = 0;
    virtual void StartBatchSession() = 0;
    virtual void StopBatchSession() = 0;
    virtual void EnablePartialCompact(bool enabled) = 0;
    virtual int AddDoc(const unsigned short* text, int length) = 0;
    virtual int AddDoc(const unsigned short** fieldTexts, int* fieldLengths) = 0;
    // The same where a field whose pieces (fieldPieces[field]) are not null
    // takes its text from them; the index is as if it were given whole.
    virtual int AddDoc(const unsigned short** fieldTexts, int* fieldLengths, WimbrelTextPieces** fieldPieces) = 0;
    // Folds and splits a document's texts (as AddDoc takes them) into its
    // words without holding the engine's mutex: AddPreparedDoc then adds it
    // in a shorter hold, the index as if AddDoc had been given the texts.
    virtual std::unique_ptr<WimbrelPreparedDoc> PrepareDoc(const unsigned short** fieldTexts, int* fieldLengths,
                                                           WimbrelTextPieces** fieldPieces) = 0;
    virtual int AddPreparedDoc(const WimbrelPreparedDoc& doc) = 0;
    // The same in parts, the searches waiting for the engine going on
    // between them (other operations of other threads wait): the document
    // is unseen by searches, and not flushed as a live one, until ShowDoc
    // (in one hold with its record, say) or RemoveDoc. Inside a hold, one
    // part.
    virtual int AddPreparedDocUnseen(const WimbrelPreparedDoc& doc) = 0;
    virtual void ShowDoc(int docID) = 0;
    virtual void RemoveDoc(int docID) = 0;
    virtual void RemoveDocs(const std::vector<int>& docIDs) = 0;
    virtual void RemoveAllDocsExcept(std::vector<int>& keptDocIDs) = 0;
    virtual void SetDocData(int docID, const void* record, int size) = 0;
    virtual int GetDocDataSize(int docID) = 0;
    virtual void GetDocData(int docID, void* buffer, int size) = 0;
    // The records of several documents in one call: that of docIDs[i] is
    // records[offsets[i], offsets[i + 1]) (offsets gets one entry more than
    // docIDs). Fails as GetDocData for an ID without a record.
    virtual void GetDocDataList(const std::vector<int>& docIDs, std::string& records,
                                std::vector<size_t>& offsets) = 0;
    virtual bool SearchDocData(int& docID, void* key, int keySize, bool keepPendingInBatch) = 0;
    virtual bool SearchDocData(std::vector<int>& docIDs, void* key, int keySize, bool keepPendingInBatch) = 0;
    virtual void Flush(bool writeOccurrenceBuffer) = 0;
    virtual long long GetDataSizeToCommit() = 0;
    virtual void Commit(WimbrelProgress* progress) = 0;
    virtual bool StartPartialCommit(WimbrelProgress* progress) = 0;
    // The same without flushing before or after, as CommitWithoutFlush:
    // between two steps a search with uncommitted documents gives the
    // results it gives once the merge is done, and a Flush records how far
    // the merge has come.
    virtual bool StartPartialCommitWithoutFlush() = 0;
    virtual bool PartialCommit(unsigned byteBudget, float* doneFraction) = 0;
    virtual void StopPartialCommit() = 0;
    // Merges the pending data as Commit does, without flushing before or
    // after: the set reaches the disk with the next Flush, and a crash before
    // it goes back to the last flush (the journal keeps what the merge
    // overwrote). For merges while indexing, which must not wait for the disk.
    virtual void CommitWithoutFlush() = 0;
    // includeUncommitted: the documents added and not yet merged are found
    // too, their occurrences read where they wait (nothing is written), with
    // the results and ranks a search gives once they are merged.
    virtual bool Search(const std::vector<SearchWord>& words, float* fieldWeights, bool sortByRank,
                        bool includeUncommitted, WimbrelProgress* progress, std::vector<RankedDoc>& results) = 0;
    // top > 0: only the first top results need be in rank order with their
    // exact ranks (the others follow in any order, their ranks neither
    // normalised nor exact); all are returned.
    virtual bool Search(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                        std::vector<RankedDoc>& results, size_t top = 0) = 0;
    virtual void Statistics(int& docCount, int& deletedCount, int& wordCount, long long& indexSize,
                            long long& compactionSize) = 0;
    // One step of compaction, for hosts that run it in their own thread
    // (an index opened without background compaction): true while work
    // remains. After StartCompact, a compaction begins at the next step
    // even below the usual share of deleted documents.
    virtual bool PartialCompact() = 0;
    // False before Open, after Close, and after a compaction whose switch to
    // the compacted files could not open them again (a full disk): the files
    // on disk are whole, and Open takes them up again.
    virtual bool IsOpen() const = 0;
    // The folder whose files the open set holds (unknown when closed, or on
    // a system without inode numbers): a folder found at the set's path
    // that differs from it is another one moved into its place.
    virtual FolderIdentity OpenedFolder() const = 0;
    // Holds the engine's mutex until EndHold (on the same thread): to the
    // other threads, the operations between them are one (a document
    // replaced is never seen missing or twice). Nests.
    virtual void BeginHold() = 0;
    // A hold inside which the holder only reads (searches, records,
    // statistics): it goes on, as a read, while a flush syncs its files.
    // Any other operation inside it fails (std::logic_error). Ends with
    // EndHold. Nests.
    virtual void BeginReadHold() = 0;
    virtual void EndHold() = 0;

    // A new engine (closed).
    static Wimbrel* New();
    // Deletes the index's file set in the folder, then the folder itself or
    // its other contents as asked.
    static void Delete(const char* folderPath, const char* baseName, bool deleteFolder, bool deleteContents);
    // Deletes the index's file set in the folder at folderPath while that
    // folder is own (kErrNotAFolder when another stands there), through the
    // folder held open: a folder moved into its place meanwhile keeps its
    // files. Unknown identities (Windows) delete by name.
    static void DeleteOwn(const char* folderPath, const char* baseName, const FolderIdentity& own);
    static void ParseSearchString(const unsigned short* text, std::vector<SearchWord>& words, bool& syntaxError);
    static bool SearchOneDoc(const unsigned short* text, int length, const std::vector<SearchWord>& words,
                             std::vector<FoundWord>& found);
    static void ResetStopWords();
    static void AddStopWord(const ustring& word);
};

// Holds an engine (BeginHold) for its lifetime.
class WimbrelHold {
public:
    explicit WimbrelHold(Wimbrel& engine) : mEngine(engine) { mEngine.BeginHold(); }
    ~WimbrelHold() { mEngine.EndHold(); }
    WimbrelHold(const WimbrelHold&) = delete;
    WimbrelHold& operator=(const WimbrelHold&) = delete;

private:
    Wimbrel& mEngine;
};

// Holds an engine for reads only (BeginReadHold) for its lifetime.
class WimbrelReadHold {
public:
    explicit WimbrelReadHold(Wimbrel& engine) : mEngine(engine) { mEngine.BeginReadHold(); }
    ~WimbrelReadHold() { mEngine.EndHold(); }
    WimbrelReadHold(const WimbrelReadHold&) = delete;
    WimbrelReadHold& operator=(const WimbrelReadHold&) = delete;

private:
    Wimbrel& mEngine;
};
