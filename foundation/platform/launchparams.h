#pragma once
// The indexer's launch files, in the private runtime folder (launchfiles.h).
//
// Params file "WimbrelIndexerParams", written by the launcher, read and
// deleted by the indexer: eight UTF-8 lines, each ended by "\n", of any
// length: (1) crawler program path, (2) index folder (empty: the default
// index), (3) 1 = delete the index's file set first, (4) 1 = update all
// enabled locations at launch, (5) source ID, (6) source kind, (7) the
// launcher's local login key, (8) the process ID of a launcher that is the
// indexer's parent and a client that launched it for itself: the indexer (and
// its crawler) ends once that process is gone (0: none). Numbers read as atoi
// does; missing lines are empty. A carriage return stays part of its line.
//
// Result file "WimbrelIndexerResult" (written as "WimbrelIndexerResultTemp",
// then renamed), little-endian throughout:
//   u16 crawler port, u16 query-server port, i32 level count n,
//   n levels: u32 class code, i32 what, i32 when, i32 error number,
//             u16 name length L, L bytes of name.
// n = 0: the indexer has started; n > 0: the levels of the exception that
// stopped it, the level where it arose first. The indexer takes its params
// before it reports, and reports only while its launcher is its parent: a
// launcher drops a result it takes while its params are still there (one
// written by the indexer of an earlier launch, whose launcher had ended).
//
// Crawler params file "WimbrelCrawlerParams" (four lines: port, source kind,
// index folder, launcher's process ID) and its launch lock; the crawler's
// result file is named in foundation/net/crawlerlink.h.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"

inline constexpr char kIndexerParamsFileName[] = "WimbrelIndexerParams";
inline constexpr char kIndexerResultFileName[] = "WimbrelIndexerResult";
inline constexpr char kIndexerResultTempFileName[] = "WimbrelIndexerResultTemp";
// Held by a launcher of an indexer from writing the params file until it has
// read the result file.
inline constexpr char kIndexerLaunchLockName[] = "WimbrelIndexerLaunch.lock";
// Held by an indexer from writing its crawler's params file until it has read
// the crawler's result file.
inline constexpr char kCrawlerLaunchLockName[] = "WimbrelCrawlerLaunch.lock";
inline constexpr char kCrawlerParamsTempFileName[] = "WimbrelCrawlerParamsTemp";
// Bytes of a result file with no level.
inline constexpr size_t kIndexerResultHeaderSize = 8;
// Longest level name carried by a result file.
inline constexpr size_t kMaxResultLevelName = 65535;

struct IndexerParams {
    std::string crawlerPath;
    std::string indexPath;
    bool deleteIndex = false;
    bool updateAtLaunch = false;
    int sourceID = 0;
    std::string sourceKind;
    std::string localLoginKey;
    int launcherPID = 0;
};

// A fresh random local login key.
std::string NewLocalLoginKey();

// The params text as launchers write it, and as the indexer reads it.
std::string FormatIndexerParams(const IndexerParams& params);
IndexerParams ParseIndexerParams(const std::string& text);
// The next line of text from *pos: any length, without its "\n"; empty at the
// end of the text.
std::string NextParamsLine(const std::string& text, size_t* pos);
// atoi of a line: leading white space, an optional sign, digits; 0 when none;
// clamped to the range of int.
int ParamsNumber(const std::string& line);

struct IndexerResult {
    uint16_t crawlerPort = 0;
    uint16_t queryPort = 0;
    std::vector<HierarchicalException::Level> levels;
};

std::string FormatIndexerResult(uint16_t crawlerPort, uint16_t queryPort, const HierarchicalException* failure);
// False when bytes are not a whole result file.
bool ParseIndexerResult(const std::string& bytes, IndexerResult& result);

// Takes the indexer's result file into bytes (kNone: there is none). An
// indexer takes its params before it reports: a result taken while they are
// still there is an earlier launch's, whose indexer outlived its launcher
// (kEarlier: it is dropped, and the launch waits on).
enum class IndexerResultTaken { kNone, kEarlier, kOwn };
IndexerResultTaken TakeIndexerResult(std::string* bytes);

// The crawler params text: port ("%d", 0 = any), source kind, index folder,
// the process ID of the launcher (the indexer itself), after which a crawler
// that reads three lines stops.
std::string FormatCrawlerParams(uint16_t port, const std::string& sourceKind, const std::string& indexPath,
                                int launcherPID);
