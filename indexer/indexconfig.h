#pragma once
// The index's "Config" file: the index settings and the indexer's persistent
// state, kept in the index folder beside the engine's files. The indexer is
// its only writer; the starter reads IndexerPID and the update dates.
//
// Layout (UTF-8 XML, root Config, children in writing order):
//   IndexerPID                    only while the indexer runs
//   IndexSettings                 (indexsettings.h)
//   IndexState
//     CrawlerQueue / CrawlerQueueItem*:
//       Location, PathFlags (7), Phase (0), ResumePath, ResumeProgress (0)
//     IndexInfos / LocationSignature*:
//       Signature, NumberOfItems (-1), NumberOfExtractable (-1)
//     OrphanFilesNotPruned        only when true
//     LastUpdateStartDate         only when set
//     LastUpdateStopDate          only when set
//   IndexerOptions: LogQuery, CrawlerPort, CrawlerMinTimeout,
//     CrawlerMaxTimeout, CrawlerTimeoutByMegabyte,
//     IgnoreAttributesModificationDate
// (defaults on reading in brackets). Older spellings read: "indexState" and
// "Indexstate" for IndexState, LastUpdateDate for LastUpdateStopDate. A
// file whose top element has another name is read as wrapped in Config.
// Elements not listed are dropped: every write rebuilds the whole file.
//
// Writing goes through "Config.temp", synced, which then replaces "Config" in
// one step: a reader sees the old or the new file, never a partial one. A
// Config that cannot be read or parsed is renamed "Config.damaged" (numbered
// when taken) before anything replaces it.
//
// Not locked: the indexer reads and writes it from its indexer thread only.

#include <mxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexfolder.h"
#include "indexer/indexsettings.h"

// Element names of the Config file.
namespace IndexConfigXML {
inline constexpr char config[] = "Config";
inline constexpr char indexerPID[] = "IndexerPID";
inline constexpr char indexState[] = "IndexState";
inline constexpr char indexStateOldLower[] = "indexState";
inline constexpr char indexStateOldMixed[] = "Indexstate";
inline constexpr char crawlerQueue[] = "CrawlerQueue";
inline constexpr char crawlerQueueItem[] = "CrawlerQueueItem";
inline constexpr char pathFlags[] = "PathFlags";
inline constexpr char phase[] = "Phase";
inline constexpr char resumePath[] = "ResumePath";
inline constexpr char resumeProgress[] = "ResumeProgress";
inline constexpr char indexInfos[] = "IndexInfos";
inline constexpr char locationSignature[] = "LocationSignature";
inline constexpr char signature[] = "Signature";
inline constexpr char numberOfItems[] = "NumberOfItems";
inline constexpr char numberOfExtractable[] = "NumberOfExtractable";
inline constexpr char orphanFilesNotPruned[] = "OrphanFilesNotPruned";
inline constexpr char lastUpdateStartDate[] = "LastUpdateStartDate";
inline constexpr char lastUpdateStopDate[] = "LastUpdateStopDate";
inline constexpr char lastUpdateDateOld[] = "LastUpdateDate";
inline constexpr char indexerOptions[] = "IndexerOptions";
inline constexpr char logQuery[] = "LogQuery";
inline constexpr char crawlerPort[] = "CrawlerPort";
inline constexpr char crawlerMinTimeout[] = "CrawlerMinTimeout";
inline constexpr char crawlerMaxTimeout[] = "CrawlerMaxTimeout";
inline constexpr char crawlerTimeoutByMegabyte[] = "CrawlerTimeoutByMegabyte";
inline constexpr char ignoreAttributesModificationDate[] = "IgnoreAttributesModificationDate";
}  // namespace IndexConfigXML

inline constexpr auto& kConfigFileName = kIndexConfigFileName;
inline constexpr char kConfigTemporarySuffix[] = ".temp";  // "Config.temp"
inline constexpr unsigned int kConfigFileMode = 0600;  // paths of a personal index are private

// Values of a queue item that lacks them.
inline constexpr int kDefaultResumePathFlags = 7;
inline constexpr int kDefaultResumePhase = 0;
// Statistics not known.
inline constexpr int kUnknownCount = -1;

// The extraction time-outs, in seconds, that every start sets.
inline constexpr int kDefaultCrawlerMinTimeout = 180;
inline constexpr int kDefaultCrawlerMaxTimeout = 1800;
inline constexpr int kDefaultCrawlerTimeoutByMegabyte = 60;

// A crawler session saved in the Config file: read back to be resumed, or
// written from the crawl queue.
struct ResumeItem {
    IndexedLocation mLocation;
    int mPathFlags = kDefaultResumePathFlags;
    int mPhase = kDefaultResumePhase;
    ustring mResumePath;  // the file on which the crawler last died; written only when not empty
    int mResumeProgress = 0;

    bool operator==(const ResumeItem&) const = default;
};

// The crawl statistics of one location, kept under its signature.
struct IndexInfo {
    ustring mSignature;
    int mNumberOfItems = kUnknownCount;
    int mNumberOfExtractable = kUnknownCount;

    bool operator==(const IndexInfo&) const = default;
};

// Everything the Config file carries besides the crawl queue. Reading a file
// changes only what the file holds.
struct IndexConfig {
    IndexSettings mSettings;
    std::vector<IndexInfo> mIndexInfos;
    bool mOrphanFilesNotPruned = false;
    int64_t mLastUpdateStartDate = 0;  // seconds since 1970 UTC; 0: not set
    int64_t mLastUpdateStopDate = 0;
    bool mLogQuery = false;
    uint16_t mCrawlerPort = 0;
    bool mFixedCrawlerPort = false;  // written as CrawlerPort; otherwise 0 is written
    int mCrawlerMinTimeout = kDefaultCrawlerMinTimeout;
    int mCrawlerMaxTimeout = kDefaultCrawlerMaxTimeout;
    int mCrawlerTimeoutByMegabyte = kDefaultCrawlerTimeoutByMegabyte;
    bool mIgnoreAttributesModificationDate = false;

    bool operator==(const IndexConfig&) const = default;
};

// Reads a Config tree (its root, or a holder whose first Config-like element
// is the root) into config, appending the saved crawler sessions to
// resumeList and merging those with the same location path.
void ReadConfigTree(mxml_node_t* root, IndexConfig& config, std::vector<ResumeItem>& resumeList);
// Reads a Config text; false (nothing changed) when it is not well-formed XML.
bool ReadConfigText(const std::string& text, IndexConfig& config, std::vector<ResumeItem>& resumeList);
// The Config document. With running, IndexerPID (pid) is its first element.
// Each queue item's ResumePath is written when not empty.
std::string ConfigText(const IndexConfig& config, const std::vector<ResumeItem>& queue, bool running, int pid);
// Removes every later item with the same location path as an earlier one;
// the earlier keeps the smaller phase, and its resume point only when that
// phase was its own.
void MergeDuplicateResumeItems(std::vector<ResumeItem>& items);

// Held by a program that reads an index's Config, changes it and writes it
// back as one step: every write of the Config by another process waits for
// it, so that none falls between the read and the write. The index folder
// itself is locked (no file is added); a folder that cannot be opened or
// locked is not locked, and Failure says why. Not on Windows.
class IndexConfigLock {
public:
    explicit IndexConfigLock(const CFileSpec& indexFolder);
    ~IndexConfigLock();
    IndexConfigLock(const IndexConfigLock&) = delete;
    IndexConfigLock& operator=(const IndexConfigLock&) = delete;

    bool Held() const { return mFailure.empty(); }
    // Why the lock was not taken, in words naming the folder; empty when held.
    const std::string& Failure() const { return mFailure; }

private:
    int mFd = -1;
    std::string mFailure;
};

// The Config file of one index folder.
class IndexConfigFile {
public:
    enum class ReadResult {
        kMissing,  // no Config: nothing changed
        kRead,
        kDamaged,  // not readable or not XML: kept aside, nothing changed
    };

    explicit IndexConfigFile(const CFileSpec& indexFolder);

    // Reads the Config file; a missing index folder is a missing Config (it
    // is not made). Throws a 'file' error when a damaged file cannot be kept aside (it is
    // then never replaced).
    ReadResult Read(IndexConfig& config, std::vector<ResumeItem>& resumeList) const;
    // Writes the whole file through "Config.temp"; running records the current
    // process as the index's indexer. Throws a 'file' error on failure, the
    // previous file then being intact. Takes the IndexConfigLock for the
    // write, unless the caller holds it (held). A lock that could not be
    // taken does not stop the write: unlocked then gets the lock's Failure
    // (else it is emptied), for the caller to tell.
    void Write(const IndexConfig& config, const std::vector<ResumeItem>& queue, bool running,
               const IndexConfigLock* held = nullptr, std::string* unlocked = nullptr) const;

    CFileSpec ConfigSpec() const;
    const CFileSpec& IndexFolder() const { return mIndexFolder; }

private:
    void CreateFolderIfMissing() const;

    CFileSpec mIndexFolder;
};
