#pragma once
// State of the search center's two local launches: the local starter
// (`warden`, which then launches the machine's indexes) and a single local
// indexer (`culler`) with its crawler, started without a starter. A launch
// begins in a C API call and is finished by later WBIdle calls, which call
// the completion callback once (never for an aborted launch).
//
// The local login key never appears on a command line: the starter gets it
// as "-localloginkey @PATH", a 0600 file in the private runtime folder that
// is removed when the launch ends; the indexer gets it in its params file
// (also in that folder), under the indexer launch lock.
//
// Client thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "client/protocolmanager.h"
#include "foundation/core/exceptions.h"

class CLaunchLock;
class SearchSource;

// The C API's WBLaunchCompletionProc.
using WBLaunchCompletionCallback = void (*)(void* searchCenter, void* userData, int32_t error, int32_t reason);

// Error codes of a local launch.
inline constexpr int kLaunchErrorConnectionFailed = 101;
inline constexpr int kLaunchErrorNotStarted = 102;
inline constexpr int kLaunchErrorStarterEnded = 103;
inline constexpr int kLaunchErrorOther = 999;
inline constexpr int kLaunchErrorEngineBase = 1000;
inline constexpr int kLaunchErrorIndexerBase = 2000;
// The indexer found the index's files held by another process.
inline constexpr int kLaunchErrorIndexHeld = kLaunchErrorIndexerBase + 7;

// How long a launch waits for another launcher's hold of the indexer launch
// files before it gives up.
inline constexpr double kLocalLaunchLockWaitSeconds = 30;
// How long a launch holds them waiting for its indexer's result: one that has
// not reported by then is stopped. Longer than the indexer's own waits (for an
// index another indexer lets go, for its crawler), as long as teller's default.
inline constexpr double kLocalLaunchResultWaitSeconds = 120;

// A file's identity and modification time, to the nanosecond: a rewrite
// within the same second is still seen.
struct FileStamp {
    bool exists = false;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    uint64_t inode = 0;
    int64_t size = 0;

    static FileStamp Of(const std::string& path);
    bool operator==(const FileStamp& other) const = default;
};

struct LocalStarterLaunch {
    std::string programPath;
    WBLaunchCompletionCallback callback = nullptr;
    void* userData = nullptr;
    // The settings file as it was when the launch began (none: read at once).
    FileStamp settingsStamp;
    bool settingsStampSet = false;
    int pid = 0;
    // The running starter attached to (its StarterPID), when none was started.
    int attachedPID = 0;
    bool pending = false;
    bool attached = false;
    int error = 0;
    WBDisconnectReason reason = kWBReasonNone;
    bool rebuild = false;
    // The ErrorCode of the settings file read by the last check, when any.
    int settingsError = 0;
    // The file that hands the starter the local login key.
    std::string keyFile;
    // The launch connects its source itself once any connection left from
    // an earlier starter has ended: only that connection's outcome counts.
    bool connectDue = false;
    // The starter (StarterPID, port) the launch's source was taken for.
    int sourcePID = 0;
    int sourcePort = 0;
    // A starter this center started (not one it found running) is started
    // again when it ends or cannot be started, after a pause that doubles
    // while it keeps ending soon; never once it was asked to quit, nor while
    // something holds the settings' lock with no starter recorded that runs
    // (it would refuse to start: the lock is looked at after each pause).
    // Times are steady-clock seconds.
    bool relaunch = false;
    bool relaunchDue = false;
    double relaunchAt = 0;
    double relaunchPause = 0;
    double startedAt = 0;
    // The source of the starter that ended, removed once the new one is in.
    SearchSource* endedSource = nullptr;
    // The starter started ended beside another that holds the settings' lock
    // and has not recorded itself yet (one that hangs as it starts): the
    // launch goes on with that one once it is recorded, or starts one again
    // once the lock is free; it looks again at this steady-clock time, and
    // ends with an error at the last.
    bool awaitingHolder = false;
    double holderCheckAt = 0;
    double holderWaitEnd = 0;
};

struct LocalIndexerLaunch {
    bool pending = false;
    int error = 0;
    WBDisconnectReason reason = kWBReasonNone;
    WBLaunchCompletionCallback callback = nullptr;
    void* userData = nullptr;
    uint16_t crawlerPort = 0;
    uint16_t queryPort = 0;
    HierarchicalException exception;
    // The failure the indexer reported, in words (failurewords.h).
    std::string failureReason;
    std::string failureDetails;
    bool resultRead = false;
    // As for the starter: the source connects anew once a connection left
    // from an indexer that ended has ended too.
    bool connectDue = false;
    // Held from writing the params file until the result file is read, at
    // most until this steady-clock time.
    std::unique_ptr<CLaunchLock> lock;
    double resultWaitEnd = 0;
    // An indexer that an earlier client left rebuilding the index still
    // holds it: the launch starts once it has ended.
    int holderPID = 0;
    unsigned long long holderStart = 0;  // its start time: a number used again is not it
    double holderGraceEnd = 0;
    // The launch was tried again once after its indexer found the index
    // held: by an indexer of an earlier client that was still ending, which
    // had not named itself in the index's Config when the launch began.
    bool heldRetried = false;
    std::string indexerPath;
    std::string crawlerPath;
    std::string indexPath;
    bool rebuild = false;

    LocalIndexerLaunch();
    ~LocalIndexerLaunch();
};

// The launch error of a failure reported by an indexer: 1000 + the what of
// its first engine level, else 2000 + the what of its first indexer level,
// else 999.
int IndexerFailureCode(const HierarchicalException& failure);
