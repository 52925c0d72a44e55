#pragma once
// The crawl queue: the crawler sessions the indexer wants walked, one at a
// time, first in first out, with the markers that bracket a whole update or a
// path update. Its front is the session that runs (or the marker to handle
// next). Also the indexer's queue of content extractions asked of the crawler.
//
// Threads: the indexer thread alone owns these objects.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexsettings.h"

// The phase of a crawler session.
enum IndexingPhase : int {
    PhaseUpdate = 0,    // names indexed and changed contents extracted in one walk
    PhaseNames = 1,     // first walk of a new location: names only
    PhaseContents = 2,  // second walk of a new location: contents only
};

// Index states of a running session, by phase.
inline constexpr int kIndexStateNames = 200;
inline constexpr int kIndexStateContents = 201;
inline constexpr int kIndexStateUpdate = 202;

// PathFlags of location sessions, and of path updates.
inline constexpr int kLocationPathFlags = 7;
inline constexpr int kPathUpdatePathFlags = 0;
// Bit of PathFlags read at a session's end: a location missing on disk keeps
// its documents.
inline constexpr int kKeepMissingLocationFlag = 4;

struct CrawlerQueueElem {
    enum Kind : int {
        QueueUpdateBegin = 0,
        QueueSession = 1,
        QueueUpdateEnd = 2,
    };

    int kind = QueueSession;
    IndexedLocation location;
    int pathFlags = kLocationPathFlags;
    int phase = PhaseUpdate;
    ustring resumePath;    // sent as ResumeAtPath once, then emptied
    int resumeProgress = 0;  // items done restored when the session starts
    bool startsUpdate = false;
    ustring updatePath;    // end marker of a path update: the path pruned
    bool aborted = false;  // aborted while it ran: its end commits nothing

    bool IsSession() const { return kind == QueueSession; }
};

// Extractions asked for indexing, not yet answered, oldest first.
struct DocExtraction {
    bool existing = false;  // the path was in the index: its old version goes once the new one is in
    int docID = 0;
    DocData docData;        // the record built from the file reference
    // Asked for within the second of the file's last change (or the next):
    // a change later in that second would leave its date as it is, so the
    // record says its contents are to be read again by the next walk.
    bool racy = false;
    // The crawler could not read the file now, for a reason that may pass:
    // a document already in the index stays as it was.
    bool unread = false;
    // What the run's summary counted the file as when it was asked for.
    enum class Counted { kNone, kAdded, kChanged } counted = Counted::kNone;
};

class CrawlQueue {
public:
    bool Empty() const { return mEntries.empty(); }
    size_t Size() const { return mEntries.size(); }
    CrawlerQueueElem& Front() { return mEntries.front(); }
    const CrawlerQueueElem& At(size_t i) const { return mEntries[i]; }
    CrawlerQueueElem& At(size_t i) { return mEntries[i]; }
    bool FrontIsSession() const { return !mEntries.empty() && mEntries.front().IsSession(); }
    void PopFront() { mEntries.pop_front(); }
    void PopLast() { mEntries.pop_back(); }
    void Clear() { mEntries.clear(); }
    void Append(const CrawlerQueueElem& entry) { mEntries.push_back(entry); }
    void AppendMarker(int kind, const ustring& updatePath = ustring());

    // Whether a session of this location (same signature) and phase is queued
    // at position from or later.
    bool HasDuplicate(const IndexedLocation& location, int phase, size_t from) const;
    // Position of the last begin marker, or Size() when there is none.
    size_t LastBeginMarker() const;
    // Whether a whole update (an end marker without update path) is queued
    // behind the front.
    bool WholeUpdatePending() const;
    // Removes every entry after the front.
    void RemoveAllButFront();
    // Removes every session after the front with the location's signature.
    void RemoveLocationButFront(const IndexedLocation& location);
    // A leading end marker that no session will end: its update path, and
    // removed. False when the front is something else.
    bool TakeOrphanEndMarker(ustring& updatePath);

    // The sessions as saved in the Config file; the front one carries
    // resumePath / resumeProgress when resumePath is not empty.
    std::vector<ResumeItem> SavedSessions(const ustring& resumePath, int resumeProgress) const;

private:
    std::deque<CrawlerQueueElem> mEntries;
};

// The time allowed for extracting a file of size bytes: byMegabyte seconds per
// MiB, at least minimum, at most maximum.
unsigned ExtractionAllowance(uint64_t size, int minimum, int maximum, int byMegabyte);

// A date from the link as a record date: clamped to the 32-bit range. Sets
// clamped when it did not fit.
int RecordDate(int64_t date, bool* clamped);
