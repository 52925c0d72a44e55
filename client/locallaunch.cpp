#include "client/locallaunch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "client/adminmodels.h"
#include "client/launchrecord.h"
#include "foundation/platform/processstart.h"
#include "client/searchcenter.h"
#include "client/startermanager.h"
#include "client/wimbrelmanager.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/failurewords.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/platform/lockholder.h"
#include "foundation/platform/processservices.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/settings/startersettings.h"
#include "indexer/wimbrelprotocol.h"

namespace {

constexpr char kStarterKeyFilePrefix[] = "WimbrelStarterLoginKey-";
constexpr char kIndexerParamsTempName[] = "WimbrelIndexerParamsClientTemp";
// How long a launch waits for the index's earlier indexer to end once it is
// not rebuilding any more (it quits as it was asked to).
constexpr double kHolderGraceSeconds = 15;

CProcessServices* Processes() { return CProcessServices::GetProcessServices(); }

// The pauses before a starter that ended is started again: none after one
// that ran steadily, else doubling up to the longest.
constexpr double kRelaunchFirstPauseSeconds = 0.5;
constexpr double kRelaunchLongestPauseSeconds = 30;
constexpr double kRelaunchSteadySeconds = 60;
// How long a launch whose starter gave up beside one still starting waits
// for that one to record itself.
constexpr double kStartingStarterWaitSeconds = 30;

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The starter settings file the local starter writes. warden is the
// starter of every edition here and keeps its settings under the server
// edition's folder, whatever edition the client is.
std::string StarterSettingsPath()
{
    StarterSettings settings;
    CFileSpec spec;
    settings.GetSettingsSpec(true, false, spec);
    std::string path;
    spec.GetFullPath8bit(&path);
    return path;
}

StarterSettings ReadStarter()
{
    StarterSettings settings;
    settings.ReadStarterSettings(true, false, false);
    return settings;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether pid is a running starter (by its program's name, so that a
// recycled process ID is not taken for one).
bool IsStarterRunning(int pid, const std::string& programPath)
{
    if (pid <= 0 || !Processes()->IsProcessRunning(pid))
        return false;
    std::string name;
    if (!Processes()->GetProcessName(pid, name))
        return true;
    const std::string expected = programPath.empty() ? "warden" : BaseName(programPath);
    return name == expected.substr(0, 15);
}

// The folder of the starter settings, where their lock is ("" when none).
std::string StarterSettingsFolder()
{
    try {
        StarterSettings settings;
        CFileSpec file;
        settings.GetSettingsSpec(true, false, file);
        CFileSpec folder;
        return file.GetContainer(&folder) ? folder.FullPath8bit() : std::string();
    } catch (...) {
        return std::string();
    }
}

// Something holds the lock of the starter settings while no starter that runs
// is recorded there (one stuck before recording itself): a starter started
// now would refuse to start beside it. The lock is only tried, and let go at
// once (a starter starting meanwhile waits for it a moment).
bool SettingsLockHeldWithoutAStarter(const std::string& programPath)
{
    if (IsStarterRunning(ReadStarter().mStarterPID, programPath))
        return false;
    const std::string folder = StarterSettingsFolder();
    if (folder.empty())
        return false;
    try {
        CLaunchLock lock(kStarterSettingsLockName, folder);
        return !lock.Acquire(0);
    } catch (...) {
        // No lock file can be made there: no starter holds one either.
        return false;
    }
}

// As above, the holder being a starter (by its program's name): one that
// hangs as it starts, or is slow to.
bool SettingsLockHeldByAStartingStarter(const std::string& programPath)
{
    if (!SettingsLockHeldWithoutAStarter(programPath))
        return false;
    const std::string folder = StarterSettingsFolder();
    const int holder = FileLockHolder(folder + (folder.ends_with('/') ? "" : "/") + kStarterSettingsLockName);
    return IsStarterRunning(holder, programPath);
}

// Whether pid is a running indexer (by its program's name).
bool IsIndexerRunning(int pid)
{
    std::string name;
    if (pid <= 0 || !Processes()->IsProcessRunning(pid) || !Processes()->GetProcessName(pid, name))
        return false;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "culler" || name == "culler.exe" || name == "binder" || name == "binder.exe";
}

// The running indexer that the index folder's Config file names (it holds
// the index), 0 when none; *start is its start time. A process that started
// after the file was last written is not the one that wrote its number
// there, whatever its name.
int RunningIndexerOf(const std::string& indexFolder, unsigned long long* start)
{
    std::string text;
    const CFileSpec config(CFileSpec(indexFolder, false), std::string("Config"), false);
    struct stat st {};
    try {
        // Its time once read: a culler that wrote it meanwhile started before it.
        if (ReadSettingsFile(config, text) != SettingsFileRead::kRead || stat(config.FullPath8bit().c_str(), &st) != 0)
            return 0;
    } catch (...) {
        return 0;
    }
    constexpr char kOpen[] = "<IndexerPID>";
    const size_t at = text.find(kOpen);
    if (at == std::string::npos)
        return 0;
    const int pid = std::atoi(text.c_str() + at + sizeof kOpen - 1);
    *start = ProcessStartTicks(pid);
    return IsIndexerRunning(pid) && ProcessStartedBy(pid, static_cast<double>(st.st_mtime) + 1) ? pid : 0;
}

// Connects a launch's source as administrator once a connection left from
// an earlier program (which has ended) is ended too: until then the
// manager's outcome is that connection's, not the launch's. True once the
// connection is the launch's own.
bool ConnectLaunchedSource(SearchSource* source, bool& connectDue)
{
    if (!connectDue)
        return true;
    WBProtocolManager* manager = source->GetManager();
    if (manager->GetConnectionState() != kWBNotConnected || manager->IsConnected()) {
        manager->DropConnection();
        return false;
    }
    connectDue = false;
    source->Connect(true, false);
    return true;
}

}  // namespace

FileStamp FileStamp::Of(const std::string& path)
{
    FileStamp stamp;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return stamp;
    stamp.exists = true;
#ifdef _WIN32
    stamp.seconds = status.st_mtime;  // whole seconds only there
    stamp.nanoseconds = 0;
#else
    stamp.seconds = status.st_mtim.tv_sec;
    stamp.nanoseconds = status.st_mtim.tv_nsec;
#endif
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    return stamp;
}

LocalIndexerLaunch::LocalIndexerLaunch() = default;
LocalIndexerLaunch::~LocalIndexerLaunch() = default;

int IndexerFailureCode(const HierarchicalException& failure)
{
    for (const HierarchicalException::Level& level : failure.Levels())
        if (level.classCode == kClassEngine)
            return kLaunchErrorEngineBase + static_cast<int>(level.what);
    for (const HierarchicalException::Level& level : failure.Levels())
        if (level.classCode == kClassIndexer)
            return kLaunchErrorIndexerBase + static_cast<int>(level.what);
    return kLaunchErrorOther;
}

// --- Local starter ---

namespace {

void RemoveKeyFile(LocalStarterLaunch& launch)
{
    if (launch.keyFile.empty())
        return;
    try {
        LaunchFiles::Remove(launch.keyFile);
    } catch (...) {
        std::fprintf(stderr, "Wimbrel: the local starter's key file could not be removed\n");
    }
    launch.keyFile.clear();
}

}  // namespace

void SearchCenter::LaunchLocalStarter(const char* path, bool rebuild, WBLaunchCompletionCallback callback,
                                      void* userData, bool force)
{
    LocalStarterLaunch& launch = mStarterLaunch;
    launch.rebuild = rebuild;
    if (path)
        launch.programPath = path;
    if (callback) {
        launch.callback = callback;
        launch.userData = userData;
    }
    launch.error = 0;
    launch.reason = kWBReasonNone;
    launch.settingsError = 0;
    const StarterSettings settings = ReadStarter();
    launch.settingsStampSet = false;
    // The source of an earlier launch is taken again only from the settings
    // the starter of this launch writes.
    mLocalStarterSource = nullptr;
    launch.connectDue = false;
    launch.relaunchDue = false;
    launch.awaitingHolder = false;
    if (!force && IsStarterRunning(settings.mStarterPID, launch.programPath)) {
        launch.pid = 0;
        launch.attached = true;
        launch.attachedPID = settings.mStarterPID;
        // One found running is not this center's to start again.
        launch.relaunch = false;
    } else {
        launch.settingsStamp = FileStamp::Of(StarterSettingsPath());
        launch.settingsStampSet = true;
        RemoveKeyFile(launch);
        // The key goes by a private file, never on the command line. Its
        // second line names this process as the launcher, which the starter
        // watches even when it was gone before the starter first looked (the
        // starter's parent is then another process); an older starter reads
        // the first line alone.
        const std::string keyName = kStarterKeyFilePrefix + std::to_string(getpid());
        LaunchFiles::Remove(keyName);
        LaunchFiles::Remove(keyName + ".tmp");
        LaunchFiles::Write(keyName, keyName + ".tmp",
                           mLocalLoginKey + "\n" + std::to_string(Processes()->GetCurrentProcess()) + "\n");
        launch.keyFile = keyName;
        const std::vector<std::string> arguments{"-quitorphan", "-localloginkey", "@" + LaunchFiles::PathOf(keyName)};
        launch.pid = Processes()->LaunchProcess(CFileSpec(launch.programPath, false), arguments, true);
        if (launch.pid == 0)
            RemoveKeyFile(launch);
        else
            LaunchRecord::Add(launch.pid);
        launch.attached = false;
        launch.attachedPID = 0;
        launch.relaunch = true;
        launch.startedAt = SteadySeconds();
    }
    launch.pending = true;
    CallNeedIdle();
}

void SearchCenter::CheckLocalStarterFinishedLaunching()
{
    LocalStarterLaunch& launch = mStarterLaunch;
    const FileStamp stamp = FileStamp::Of(StarterSettingsPath());
    // A starter awaited is attached to as one found running.
    if (!launch.awaitingHolder && stamp.exists && (!launch.settingsStampSet || !(stamp == launch.settingsStamp))) {
        launch.settingsStamp = stamp;
        launch.settingsStampSet = true;
        StarterSettings settings;
        if (settings.ReadStarterSettings(true, false, false))
            launch.settingsError = settings.mErrorCode;
        if (settings.mStarterCurrentPort != 0 && settings.mStarterPID != 0 &&
            Processes()->IsProcessRunning(settings.mStarterPID)) {
            if (launch.attached)
                launch.attachedPID = settings.mStarterPID;
            // The starter writes its settings again as it goes (an index
            // launched): a connection to it already under way is kept; one
            // that failed is made anew.
            const bool sameStarter = mLocalStarterSource && launch.sourcePID == settings.mStarterPID &&
                                     launch.sourcePort == settings.mStarterCurrentPort;
            WBProtocolManager* current = sameStarter ? mLocalStarterSource->GetManager() : nullptr;
            const bool keep = current && !current->HasConnectionFailed() &&
                              (current->GetConnectionState() != kWBNotConnected || current->IsConnected());
            if (!keep) {
                // A starter this launch started is connected anew even when
                // an earlier one left a source at the same address.
                mLocalStarterSource = AddStarterSource("127.0.0.1", settings.mStarterCurrentPort, false,
                                                       launch.attached, true, false, true, launch.rebuild,
                                                       std::string(), nullptr);
                launch.connectDue = !launch.attached;
                launch.sourcePID = settings.mStarterPID;
                launch.sourcePort = settings.mStarterCurrentPort;
            }
        }
    }
    WBProtocolManager* manager = mLocalStarterSource ? mLocalStarterSource->GetManager() : nullptr;
    const bool own = manager && ConnectLaunchedSource(mLocalStarterSource, launch.connectDue);
    const bool succeeded = own && manager->HasConnectionSucceeded();
    const bool failed = own && manager->HasConnectionFailed();
    auto finish = [&](int error) {
        launch.pending = false;
        launch.error = error;
        RemoveKeyFile(launch);
        if (error != 0)
            ScheduleLocalStarterRelaunch();
        // The row of the starter that ended goes once the new one is in.
        if (error == 0 && launch.endedSource && launch.endedSource != mLocalStarterSource &&
            OwnsSource(launch.endedSource) && !launch.endedSource->IsBeingRemoved() &&
            launch.endedSource->GetConnectionState() == kWBNotConnected)
            RemoveSource(launch.endedSource);
        if (error == 0)
            launch.endedSource = nullptr;
        if (launch.callback)
            launch.callback(this, launch.userData, error, launch.reason);
    };
    if (succeeded) {
        launch.reason = kWBReasonNone;
        finish(0);
        return;
    }
    if (launch.awaitingHolder) {
        // One that stays hung: the launch ends as with a starter that ended
        // (the relaunch still waits for the lock).
        if (SteadySeconds() >= launch.holderWaitEnd) {
            launch.awaitingHolder = false;
            finish(kLaunchErrorStarterEnded);
            return;
        }
        if (SteadySeconds() >= launch.holderCheckAt) {
            // Recorded (it is attached to), or the lock let go (one is
            // started again).
            if (!SettingsLockHeldWithoutAStarter(launch.programPath)) {
                LaunchLocalStarter(nullptr, launch.rebuild, nullptr, nullptr, false);
                return;
            }
            launch.holderCheckAt = SteadySeconds() + kRelaunchFirstPauseSeconds;
        }
        CallNeedIdle();
        return;
    }
    if (!launch.attached) {
        if (launch.pid == 0) {
            mLocalStarterSource = nullptr;
            finish(kLaunchErrorNotStarted);
            return;
        }
        if (!Processes()->IsProcessRunning(launch.pid)) {
            const int ended = launch.pid;
            mLocalStarterSource = nullptr;
            launch.pid = 0;
            // It refused to start beside a starter that serves the same
            // settings (started meanwhile, at login or by another client):
            // the launch goes on with that one.
            const StarterSettings settings = ReadStarter();
            if (settings.mStarterPID != ended && IsStarterRunning(settings.mStarterPID, launch.programPath)) {
                RemoveKeyFile(launch);
                LaunchLocalStarter(nullptr, launch.rebuild, nullptr, nullptr, false);
                return;
            }
            // It gave up beside a starter that holds the settings and has
            // not recorded itself yet: the launch waits for that one.
            if (launch.settingsError == 0 && SettingsLockHeldByAStartingStarter(launch.programPath)) {
                RemoveKeyFile(launch);
                launch.awaitingHolder = true;
                launch.holderCheckAt = SteadySeconds() + kRelaunchFirstPauseSeconds;
                launch.holderWaitEnd = SteadySeconds() + kStartingStarterWaitSeconds;
                CallNeedIdle();
                return;
            }
            finish(launch.settingsError != 0 ? launch.settingsError : kLaunchErrorStarterEnded);
            return;
        }
    }
    // A starter attached to is launched anew only once it has ended: two
    // starters never share one settings file.
    if (failed && launch.attached && !IsStarterRunning(launch.attachedPID, launch.programPath)) {
        LaunchLocalStarter(nullptr, launch.rebuild, nullptr, nullptr, true);
        return;
    }
    CallNeedIdle();
}

bool SearchCenter::LaunchedWithOwnKey(const SearchSource* source) const
{
    if (!source)
        return false;
    if (source == mLocalIndexerSource)
        return true;
    return source == mLocalStarterSource && !mStarterLaunch.attached && mStarterLaunch.sourcePID != 0;
}

void SearchCenter::ScheduleLocalStarterRelaunch()
{
    LocalStarterLaunch& launch = mStarterLaunch;
    if (!launch.relaunch || launch.relaunchDue)
        return;
    const double now = SteadySeconds();
    launch.relaunchPause = now - launch.startedAt >= kRelaunchSteadySeconds
                               ? 0
                               : std::min(std::max(launch.relaunchPause * 2, kRelaunchFirstPauseSeconds),
                                          kRelaunchLongestPauseSeconds);
    launch.relaunchAt = now + launch.relaunchPause;
    launch.relaunchDue = true;
    if (mLocalStarterSource)
        launch.endedSource = mLocalStarterSource;
    CallNeedIdle();
}

void SearchCenter::CheckLocalStarterRelaunch()
{
    LocalStarterLaunch& launch = mStarterLaunch;
    if (launch.pending)
        return;
    // A starter this center started has ended (it is reaped here: no
    // zombie is left). One stopped as asked (Steward's Stop, a quit from
    // another client) stays stopped; one that crashed is launched again.
    if (launch.pid != 0 && !Processes()->IsProcessRunning(launch.pid)) {
        const bool asked = Processes()->EndedAsAsked(launch.pid);
        launch.pid = 0;
        if (asked)
            StopLocalStarterRelaunch();
        else
            ScheduleLocalStarterRelaunch();
    }
    if (!launch.relaunchDue)
        return;
    if (SteadySeconds() < launch.relaunchAt) {
        CallNeedIdle();
        return;
    }
    // A starter started beside a held lock would only end: the lock is
    // looked at again after the same pause.
    if (SettingsLockHeldWithoutAStarter(launch.programPath)) {
        launch.relaunchAt = SteadySeconds() + std::max(launch.relaunchPause, kRelaunchFirstPauseSeconds);
        CallNeedIdle();
        return;
    }
    LaunchLocalStarter(nullptr, false, nullptr, nullptr, false);
}

void SearchCenter::StopLocalStarterRelaunch()
{
    mStarterLaunch.relaunch = false;
    mStarterLaunch.relaunchDue = false;
}

void SearchCenter::AbortLocalStarter()
{
    LocalStarterLaunch& launch = mStarterLaunch;
    StopLocalStarterRelaunch();
    launch.awaitingHolder = false;
    if (!launch.pending)
        return;
    launch.pending = false;
    if (launch.pid != 0)
        Processes()->KillProcess(launch.pid);
    launch.pid = 0;
    RemoveKeyFile(launch);
}

// --- Local indexer ---

namespace {

void ReleaseLock(LocalIndexerLaunch& launch) { launch.lock.reset(); }

}  // namespace

void SearchCenter::LaunchLocalFilesystemIndexer(const std::string& indexerPath, const std::string& crawlerPath,
                                                const std::string& indexPath, bool rebuild,
                                                WBLaunchCompletionCallback callback, void* userData)
{
    LocalIndexerLaunch& launch = mIndexerLaunch;
    AbortLocalFilesystemIndexer();
    if (mLocalIndexerPID != 0) {
        if (Processes()->IsProcessRunning(mLocalIndexerPID))
            return;
        mLocalIndexerPID = 0;
    }
    launch.callback = callback;
    launch.userData = userData;
    launch.error = 0;
    launch.reason = kWBReasonNone;
    launch.exception = HierarchicalException();
    launch.failureReason.clear();
    launch.failureDetails.clear();
    launch.resultRead = false;
    launch.connectDue = false;
    launch.heldRetried = false;
    launch.indexerPath = indexerPath;
    launch.crawlerPath = crawlerPath;
    launch.indexPath = indexPath;
    launch.rebuild = rebuild;
    mLocalIndexerSource = nullptr;
    mLocalIndexFolder = indexPath.empty() ? CFileSpec(CFileSpec(CBasicFileSpec::kStdLibrary,
                                                                std::string(StarterSettings::kServerFolderName), false),
                                                      std::string(StarterSettings::kDefaultIndexName), false)
                                                .FullPath8bit()
                                          : indexPath;
    launch.pending = true;
    launch.holderPID = RunningIndexerOf(mLocalIndexFolder, &launch.holderStart);
    launch.holderGraceEnd = SteadySeconds() + kHolderGraceSeconds;
    if (launch.holderPID == 0)
        StartLocalIndexerProcess();
    CallNeedIdle();
}

void SearchCenter::StartLocalIndexerProcess()
{
    LocalIndexerLaunch& launch = mIndexerLaunch;
    launch.holderPID = 0;
    // One handshake at a time in the runtime folder: held until the result
    // file is read or the launch ends.
    launch.lock = std::make_unique<CLaunchLock>(kIndexerLaunchLockName);
    if (!launch.lock->Acquire(kLocalLaunchLockWaitSeconds)) {
        ReleaseLock(launch);
        mLocalIndexerPID = 0;
        return;
    }
    launch.resultWaitEnd = SteadySeconds() + kLocalLaunchResultWaitSeconds;
    IndexerParams params;
    params.crawlerPath = launch.crawlerPath;
    params.indexPath = launch.indexPath;
    params.deleteIndex = launch.rebuild;
    params.localLoginKey = mLocalLoginKey;
    // Launched for this client alone: it ends when the client is gone.
    params.launcherPID = Processes()->GetCurrentProcess();
    try {
        LaunchFiles::Remove(kIndexerParamsFileName);
        LaunchFiles::Remove(kIndexerParamsTempName);
        LaunchFiles::Remove(kIndexerResultFileName);
        LaunchFiles::Write(kIndexerParamsFileName, kIndexerParamsTempName, FormatIndexerParams(params));
        mLocalIndexerPID = Processes()->LaunchProcess(CFileSpec(launch.indexerPath, false), {}, true);
    } catch (...) {
        ReleaseLock(launch);
        mLocalIndexerPID = 0;
        return;
    }
    if (mLocalIndexerPID == 0) {
        LaunchFiles::Remove(kIndexerParamsFileName);
        ReleaseLock(launch);
    } else {
        LaunchRecord::Add(mLocalIndexerPID);
    }
}

bool SearchCenter::LocalFilesystemIndexerRunning()
{
    if (mLocalIndexerPID != 0 && !Processes()->IsProcessRunning(mLocalIndexerPID))
        mLocalIndexerPID = 0;
    return mLocalIndexerPID != 0;
}

void SearchCenter::CheckLocalFilesystemIndexerFinishedLaunching()
{
    LocalIndexerLaunch& launch = mIndexerLaunch;
    auto finish = [&](int error) {
        launch.pending = false;
        launch.error = error;
        ReleaseLock(launch);
        if (launch.callback)
            launch.callback(this, launch.userData, error, launch.reason);
    };
    // The index's earlier indexer quits once its rebuild has ended (and a
    // moment after): the launch waits for it, as the index is its until then.
    if (launch.holderPID != 0) {
        if (IsIndexerRunning(launch.holderPID) && ProcessStartTicks(launch.holderPID) == launch.holderStart &&
            (IndexMarkedRebuilding(mLocalIndexFolder) || SteadySeconds() < launch.holderGraceEnd)) {
            if (IndexMarkedRebuilding(mLocalIndexFolder))
                launch.holderGraceEnd = SteadySeconds() + kHolderGraceSeconds;
            CallNeedIdle();
            return;
        }
        StartLocalIndexerProcess();
    }
    // A result file that cannot be taken or read fails this launch; it is
    // removed, so a later WBIdle never meets it again.
    bool badResult = false;
    if (!launch.resultRead && launch.lock && LaunchFiles::Exists(kIndexerResultFileName)) {
        std::string bytes;
        IndexerResult result;
        IndexerResultTaken take = IndexerResultTaken::kNone;
        try {
            take = TakeIndexerResult(&bytes);
        } catch (...) {
            badResult = true;
        }
        // An earlier launch's is dropped, and this launch waits on.
        const bool taken = take != IndexerResultTaken::kNone;
        const bool earlier = take == IndexerResultTaken::kEarlier;
        if (taken && !earlier && !ParseIndexerResult(bytes, result))
            badResult = true;
        if (!earlier) {
            launch.resultRead = true;
            LaunchFiles::Remove(kIndexerParamsFileName);
            ReleaseLock(launch);
        }
        if (taken && !earlier && !badResult) {
            launch.crawlerPort = result.crawlerPort;
            launch.queryPort = result.queryPort;
            launch.exception = HierarchicalException();
            for (const HierarchicalException::Level& level : result.levels)
                launch.exception.AddLevel(level.classCode, static_cast<long>(level.what),
                                          static_cast<long>(level.when), static_cast<long>(level.err), &level.name);
            // The source of an earlier launch (its indexer ended, its
            // disconnect reason kept) is connected anew like a new one.
            if (!result.levels.empty()) {
                launch.failureReason = FailureReason(launch.exception);
                launch.failureDetails = FailureInWords(launch.exception);
            } else {
                mLocalIndexerSource = AddQuerySource(1, "127.0.0.1", launch.queryPort, false, true, false, true, false,
                                                     true, false, std::string(), kIndexedFilesNameKey, nullptr, true);
                launch.connectDue = true;
            }
        }
    }
    if (badResult) {
        if (mLocalIndexerPID != 0)
            Processes()->KillProcess(mLocalIndexerPID);
        mLocalIndexerPID = 0;
        mLocalIndexerSource = nullptr;
        finish(kLaunchErrorOther);
        return;
    }
    WBProtocolManager* manager = mLocalIndexerSource ? mLocalIndexerSource->GetManager() : nullptr;
    const bool own = manager && ConnectLaunchedSource(mLocalIndexerSource, launch.connectDue);
    const bool succeeded = own && manager->HasConnectionSucceeded();
    const bool failed = own && manager->HasConnectionFailed();
    if (failed)
        launch.reason = manager->GetDisconnectReason(true);
    if (succeeded) {
        finish(0);
        return;
    }
    if (mLocalIndexerPID == 0) {
        mLocalIndexerSource = nullptr;
        finish(kLaunchErrorNotStarted);
        return;
    }
    if (Processes()->IsProcessRunning(mLocalIndexerPID)) {
        if (failed) {
            Processes()->KillProcess(mLocalIndexerPID);
            mLocalIndexerSource = nullptr;
            finish(kLaunchErrorConnectionFailed);
            return;
        }
        // An indexer that never reports would hold the launch files for
        // ever (another launcher of the user waits on them): it is stopped.
        if (!launch.resultRead && launch.lock && SteadySeconds() >= launch.resultWaitEnd) {
            Processes()->KillProcess(mLocalIndexerPID);
            mLocalIndexerPID = 0;
            mLocalIndexerSource = nullptr;
            LaunchFiles::Remove(kIndexerParamsFileName);
            launch.failureReason = "did not report its start within " +
                                   std::to_string(static_cast<int>(kLocalLaunchResultWaitSeconds)) +
                                   " seconds, so it was stopped";
            launch.failureDetails = launch.failureReason + " (see its log in the index folder)";
            finish(kLaunchErrorOther);
            return;
        }
        CallNeedIdle();
        return;
    }
    // A result written just before the end is read by the next check.
    if (!launch.resultRead && launch.lock && LaunchFiles::Exists(kIndexerResultFileName)) {
        CallNeedIdle();
        return;
    }
    mLocalIndexerSource = nullptr;
    mLocalIndexerPID = 0;
    if (!launch.resultRead)
        LaunchFiles::Remove(kIndexerParamsFileName);
    // The index held by an indexer that a killed client left ending: the
    // launch waits for it as for one found at its start, then once more.
    if (launch.resultRead && !launch.heldRetried && IndexerFailureCode(launch.exception) == kLaunchErrorIndexHeld) {
        launch.heldRetried = true;
        launch.resultRead = false;
        launch.exception = HierarchicalException();
        launch.failureReason.clear();
        launch.failureDetails.clear();
        launch.holderPID = RunningIndexerOf(mLocalIndexFolder, &launch.holderStart);
        launch.holderGraceEnd = SteadySeconds() + kHolderGraceSeconds;
        if (launch.holderPID == 0)
            StartLocalIndexerProcess();
        CallNeedIdle();
        return;
    }
    finish(launch.resultRead ? IndexerFailureCode(launch.exception) : kLaunchErrorOther);
}

void SearchCenter::AbortLocalFilesystemIndexer()
{
    LocalIndexerLaunch& launch = mIndexerLaunch;
    if (!launch.pending)
        return;
    launch.pending = false;
    if (mLocalIndexerPID != 0)
        Processes()->KillProcess(mLocalIndexerPID);
    mLocalIndexerPID = 0;
    if (launch.lock) {
        LaunchFiles::Remove(kIndexerParamsFileName);
        ReleaseLock(launch);
    }
}

void SearchCenter::EndLocalFilesystemIndexer()
{
    if (mIndexerLaunch.pending) {
        AbortLocalFilesystemIndexer();
        return;
    }
    if (mLocalIndexerPID == 0 || !Processes()->IsProcessRunning(mLocalIndexerPID))
        return;
    SearchSource* source = OwnsSource(mLocalIndexerSource) ? mLocalIndexerSource : nullptr;
    if (source && !source->QuitOnDisconnect())
        return;
    WBWimbrelManager* index = source ? source->GetIndexManager() : nullptr;
    if (index && source->IsLoggedIn() && source->IsAdministrator()) {
        index->SendAdminCommand(WimbrelProtocol::quit);
        index->Disconnect();
        index->DeliverQueuedQuit();
        return;
    }
    // One rebuilding its damaged index is asked to quit and let be: it
    // quits once the rebuild has ended, so that the index is whole again.
    if (IndexMarkedRebuilding(mLocalIndexFolder)) {
#ifndef _WIN32
        kill(mLocalIndexerPID, SIGTERM);
#endif
        mLocalIndexerPID = 0;
        return;
    }
    Processes()->KillProcess(mLocalIndexerPID);
    mLocalIndexerPID = 0;
}

// --- C API ---

namespace {

SearchCenter* Center(WBSearchCenterRef center) { return static_cast<SearchCenter*>(center); }

}  // namespace

void WBLaunchLocalStarter(WBSearchCenterRef center, const char* programPath, bool rebuild,
                          WBLaunchCompletionProc completion, void* userData)
{
    Center(center)->LaunchLocalStarter(programPath, rebuild, completion,
                                       userData, false);
}

bool WBHasLocalStarterFinishedLaunching(WBSearchCenterRef center, WBErrorCodeValue* error,
                                        WBDisconnectReasonCode* reason)
{
    WBIdle(center);
    const LocalStarterLaunch& launch = Center(center)->StarterLaunch();
    if (error)
        *error = launch.error;
    if (reason)
        *reason = launch.reason;
    return !launch.pending;
}

void WBAbortLocalStarter(WBSearchCenterRef center)
{
    Center(center)->AbortLocalStarter();
}

WBServerRef WBGetLocalStarter(WBSearchCenterRef center)
{
    SearchSource* source = Center(center)->LocalStarterSource();
    if (!source || !source->IsLoggedIn() || !source->IsAdministrator())
        return nullptr;
    return source->GetServer();
}

bool WBIsLocalStarterSource(WBSearchCenterRef center, WBSourceRef source)
{
    const SearchCenter* owner = Center(center);
    return source && (source == owner->LocalStarterSource() || source == owner->StarterLaunch().endedSource);
}

void WBQuitLocalStarterAndIndexers(WBSearchCenterRef center)
{
    if (SearchSource* source = Center(center)->LocalStarterSource())
        WBQuitSource(source, false, true);
}

void WBLaunchLocalFilesystemIndexer(WBSearchCenterRef center, const char* indexerPath, const char* crawlerPath,
                                    const char* indexPath, bool rebuild, WBLaunchCompletionProc completion,
                                    void* userData)
{
    Center(center)->LaunchLocalFilesystemIndexer(indexerPath ? indexerPath : "", crawlerPath ? crawlerPath : "",
                                                 indexPath ? indexPath : "", rebuild,
                                                 completion, userData);
}

bool WBHasLocalFilesystemIndexerFinishedLaunching(WBSearchCenterRef center, WBErrorCodeValue* error,
                                                  WBDisconnectReasonCode* reason)
{
    WBIdle(center);
    const LocalIndexerLaunch& launch = Center(center)->IndexerLaunch();
    if (error)
        *error = launch.error;
    if (reason)
        *reason = launch.reason;
    return !launch.pending;
}

void WBGetLocalFilesystemIndexerFailure(WBSearchCenterRef center, const char** reason, const char** details)
{
    const LocalIndexerLaunch& launch = Center(center)->IndexerLaunch();
    if (reason)
        *reason = launch.failureReason.c_str();
    if (details)
        *details = launch.failureDetails.c_str();
}

bool WBIsLocalFilesystemIndexerRunning(WBSearchCenterRef center)
{
    return Center(center)->LocalFilesystemIndexerRunning();
}

void WBAbortLocalFilesystemIndexer(WBSearchCenterRef center)
{
    Center(center)->AbortLocalFilesystemIndexer();
}
