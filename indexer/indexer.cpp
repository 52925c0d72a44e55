#include "indexer/indexer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <chrono>

#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/platform/privatetree.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/randomservices.h"
#include "foundation/text/utfconverter.h"
#include "indexer/startersettingswatcher.h"
#include "indexer/wimbrellistener.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Seconds between two flushes of the index while the loop turns; tests
// shorten it with WIMBREL_CULLER_FLUSH_SECONDS.
constexpr int64_t kFlushInterval = 60;
// Seconds between looks at whether the index was deleted.
constexpr int64_t kIndexCheckSeconds = 2;
// How often a Config file that found no room is tried again.
constexpr int64_t kConfigRetrySeconds = 10;
// A handler that ran longer than this extends an armed extraction time-out.
constexpr long kBusySeconds = 10;
// Polling step of the waits for thread ends.
constexpr double kListenerEndPoll = 0.002;
constexpr char kSeparatorLine[] =
    "-----------------------------------------------------------------------\n";

int64_t Now() { return GetDateTimeServices()->GetCurrentTime(); }

int64_t FlushInterval()
{
    const char* value = std::getenv("WIMBREL_CULLER_FLUSH_SECONDS");
    const long long seconds = value ? std::atoll(value) : 0;
    return seconds > 0 ? seconds : kFlushInterval;
}

}  // namespace

Indexer::Indexer(const char* programPath)
{
    mAppPath = programPath ? programPath : "";
    if (!mAppPath.empty() && mAppPath[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            mAppPath = std::string(cwd) + "/" + mAppPath;
    }
    const std::string bundle = ".app/Contents/MacOS/";
    const size_t at = mAppPath.rfind(bundle);
    if (at != std::string::npos)
        mAppPath.resize(at + 4);
    mHomePath = CFileSpec(CBasicFileSpec::kStdHome).FullPath8bit();
    mNextDiskCheck = Now();
}

// The indexer lives until the process ends; nothing to release in order.
Indexer::~Indexer() = default;

int Indexer::CompareDocData(Wimbrel* engine, void* recordA, int sizeA, void* recordB, int sizeB)
{
    return mDocData.CompareDocData(engine, recordA, sizeA, recordB, sizeB);
}

void Indexer::SwapDocData(Wimbrel* engine, void* record, int size) { mDocData.SwapDocData(engine, record, size); }

bool Indexer::AcceptsRemoteConnections() { return mStarterSettings.AllowsRemoteConnectionForSource(mSourceID); }

// Runs on the thread that took the signal: it only sets a flag and posts;
// the indexer thread writes the "SIGTERM" line when it takes the Quit.
void Indexer::Terminate()
{
    mTerminateRequested.store(true);
    try {
        mxml_node_t* quit = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::quit);
        mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionAdminCommand, IndexerAction::kAdminPriority, quit));
    } catch (...) {
    }
}

bool Indexer::EndsWithGoneLauncher()
{
    if (mSourceID == 0)
        return true;
    const int port = mReportedQueryPort.load();
    if (port == 0)
        return true;
    StarterSettings recorded;
    if (!recorded.ReadStarterSettings(true, false, false))
        return true;
    const StarterSettings::Source* source = recorded.SearchSourceWithID(mSourceID);
    return !source || source->mPort != port;
}

void Indexer::LauncherGone()
{
    mLauncherGone.store(true);
    mLauncherQuitPending.store(true);
    Terminate();
}

// ---- Run ----

void Indexer::Run()
{
    // Not under any handler: without a log nothing can be reported.
    mLog = new CLogFile();
    CFileSpec support(CBasicFileSpec::kStdLibrary, std::string(StarterSettings::kServerFolderName), false);
    if (!support.Exist())
        CFolder(support).Create();
    mLog->OpenLogFile(CFileSpec(support, std::string(kIndexerTempLogName), false), kIndexerLogLimit);
    mEngine = nullptr;
    mQuit = false;
    // Held for good: the queries of sessions that outlive the stop wait for
    // the process's end, never reading a closed index.
    mGate.LockExclusive();

    StartUp();
    if (mEngine) {
        RunLoop();
        StopSequence();
    } else if (mConfigMarkedRunning) {
        // No process identifier of an ended indexer stays in the Config file.
        HierarchicalException failure;
        if (!CatchHierarchical([&] { WriteConfigFile(false); }, failure))
            LogException(failure);
    }
    LogExceptionPipe();
    mLog->TimedLog("Stopping Indexer\n");
    mLog->Log("%s", kSeparatorLine);
}

void Indexer::StartUp()
{
    HierarchicalException failure;
    bool tlsUnusable = false;
    bool crawlerStarted = false;
    CLaunchLock crawlerLock(kCrawlerLaunchLockName);
    const bool ok = CatchHierarchical(
        [&] {
            if (!ReadParams()) {
                // Nothing to serve: the launcher sees the process end.
                mLauncherGone.store(true);
                mLog->TimedLog("the client that launched this indexer has ended before the indexer read its "
                               "params: those there are another launch's, left to it\n");
                return;
            }
            mStarterSettingsRead = mStarterSettings.ReadStarterSettings(true, true, false);
            mSourceListed = mSourceID != 0 && mStarterSettings.SearchSourceWithID(mSourceID);
            NoteStarterSettings();
            mLoginThrottle.ReadDelayLimit();
            StarterSettingsWatcher* watcher = new StarterSettingsWatcher(&mWatcher, nullptr, this);
            watcher->Start();

            CFileSpec index(mIndexPath, false);
            CFileSpec parent;
            if (!index.GetContainer(&parent) || !parent.Exist() || !parent.IsFolder())
                throw HierarchicalException(kClassIndexer, kIndxWhatNoParentFolder, kIndxWhenOpen, 0,
                                            static_cast<const std::string*>(nullptr));
            if (!index.Exist())
                CreateIndexFolder(index);
            const FolderIdentity configBefore = FolderIdentity::At(mIndexPath);
            ReadConfigFile();
            const FolderIdentity configAfter = FolderIdentity::At(mIndexPath);
            OpenLogs();
            // An index made before its files were owner-only.
            if (const int tightened = MakeFolderTreePrivate(mIndexPath))
                mLog->TimedLog("index files made private to their owner (%d changed)\n", tightened);
            if (mStarterSettings.mTLSConfigurationError) {
                tlsUnusable = true;
                mLog->TimedLog("### SSL/TLS CAN'T BE USED ###\n");
                mLog->TimedLog("Please make sure that these files are valid and readable:\n");
                mLog->TimedLog("    Certificate: %s\n", mStarterSettings.mTLSCertificate.c_str());
                mLog->TimedLog("    Private Key: %s\n", mStarterSettings.mTLSPrivateKey.c_str());
            }
            // The crawler starts while the index opens; it is ended when the
            // open fails.
            const bool crawlerLaunched = LaunchCrawler(crawlerLock);
            if (crawlerLaunched)
                StartCrawlerPortWait(crawlerLock);
            // The index is held by one indexer at a time: only its holder
            // marks the Config file running (a second launch leaves it alone).
            // One that waited for the index reads the Config its last holder
            // left as it let go.
            // So does one whose folder was replaced as it started: the
            // Config read is the one of the folder whose index it opened.
            const bool waited = OpenIndexWhenLetGo();
            mIndexFolder = mEngine->OpenedFolder();
            if (waited || configBefore.Differs(mIndexFolder) || configAfter.Differs(mIndexFolder)) {
                if (!IndexFolderReplaced())
                    ReadConfigFile();
            }
            // The index opened was moved away since: the folder now in its
            // place is another index's, neither written nor served, and the
            // launcher is told so instead of ports to an indexer that ends.
            EndWhenIndexFolderReplaced();
            WriteConfigFile(true);
            mConfigMarkedRunning = true;
            if (!CheckAvailbleDiskSpace(true, false))
                mIndexState = kIndexStateDiskFull;
            mCrawlerMinTimeout = 180;
            mCrawlerMaxTimeout = 1800;
            mCrawlerTimeoutByMegabyte = 60;
            crawlerStarted = ConnectToLaunchedCrawler(crawlerLock, crawlerLaunched);
            if (!tlsUnusable && crawlerStarted) {
                {
                    CMutexLocker lock(mListenerMutex);
                    WimbrelListener* listener = new WimbrelListener(&mListener, &mListenerMutex, this,
                                                                    AcceptsRemoteConnections());
                    mQueryPort = listener->GetPort();
                    listener->SetLog(mLog);
                    listener->Start();
                }
                mLog->Log("crawler port = %d\n", mCrawlerPort);
                mLog->Log("query server port = %d\n", mQueryPort);
                WriteResultFile(nullptr);
            }
        },
        failure);
    if (!ok) {
        EndCrawlerPortWait(true);
        if (!crawlerStarted)
            EndUnconnectedCrawler();
        crawlerLock.Release();
        LogException(failure);
        try {
            WriteResultFile(&failure);
        } catch (...) {
            LogCurrentException();
        }
        mQuit = true;
        return;
    }
    if (tlsUnusable || !crawlerStarted) {
        // The launcher sees the process end without a result file.
        mQuit = true;
    }
}

void Indexer::CreateIndexFolder(const CFileSpec& index)
{
    try {
        CFolder(index).Create();
    } catch (const ContextualException& e) {
        // Named, the failure tells the launcher which folder could not be made.
        throw HierarchicalException(e.mClassCode, e.mWhat, e.mWhen, static_cast<long>(e.mErr), &mIndexPath);
    }
}

void Indexer::OpenLogs()
{
    mLog->CloseLogFile();
    mLog->OpenLogFile(CFileSpec(CFileSpec(mIndexPath, false), std::string(kIndexerLogName), false),
                      kIndexerLogLimit);
    mLog->mDetailMask = kIndexerLogMask;
    mLog->Log("%s", kSeparatorLine);
    mLog->TimedLog("Starting Indexer (pid=%d)\n", GetProcessServices()->GetCurrentProcess());
}

void Indexer::RunLoop()
{
    HierarchicalException failure;
    const bool ok = CatchHierarchical(
        [&] {
            QueueFirstCrawlOfEmptyIndex();
            // Sessions an earlier indexer left unfinished (killed in a pass,
            // their work not yet written) go on now: waiting for a client to
            // ask for the progress would leave the index without them.
            if (!mQuit)
                ProcessResumeList();
            // The indexer thread gives way to the user's programs; not at
            // idle priority, where a busy machine would keep a client
            // waiting for minutes behind the action it handles. The threads
            // that talk to clients keep theirs, and so does the runner of
            // the clients' requests, started before.
            mRequestRunner = std::make_unique<RequestRunner>();
            GetProcessServices()->SetThreadPriority(CBasicProcessServicesImp::kBelowNormalPriority);
            if (mUpdateAtLaunch && !mQuit)
                HandleUpdate();
            const int64_t flushInterval = FlushInterval();
            int64_t nextFlush = Now() + flushInterval;
            int64_t nextConfigRetry = 0;
            while (!mQuit) {
                if (mNextUpdateTime != 0 && Now() >= mNextUpdateTime) {
                    mNextUpdateTime = 0;
                    HandleUpdate();
                }
                CalculateNextUpdateTime();
                RebuildDamagedIndex();
                ContinueRebuild();
                IndexBeingRebuilt();
                QuitWhenFree();
                if (mIncompleteMarkPending && Now() >= mNextIncompleteMarkTry)
                    WriteIncompleteMark();
                OpenAgainAfterWriteFailure();
                ReopenClosedIndex();
                // Nothing else measures while the disk is short: the queue
                // resumes once there is room.
                if (mDiskShort && mEngine) {
                    HierarchicalException checkFailure;
                    if (!CatchHierarchical([&] { CheckAvailbleDiskSpace(false, false); }, checkFailure))
                        LogException(checkFailure);
                }
                // What a write found no room for is made durable as soon as
                // there is room, before the walks that wait for it go on.
                if (mFlushWhenRoom && !mDiskShort) {
                    mFlushWhenRoom = false;
                    const bool descriptors = mShortOfDescriptors;
                    if (FlushDurably()) {
                        mShortOfDescriptors = false;
                        mLog->TimedLog(descriptors ? "the index can be written again: what was indexed is written "
                                                     "to it\n"
                                                   : "the disk has room again: what was indexed is written to it\n");
                    }
                }
                if (mConfigWritePending && Now() >= nextConfigRetry) {
                    nextConfigRetry = Now() + kConfigRetrySeconds;
                    HierarchicalException writeFailure;
                    if (!CatchHierarchical([&] { WriteConfigFile(true); }, writeFailure))
                        LogException(writeFailure);
                }
                CheckCrawlerQueue();
                long seconds = 0;
                HandleNextActionByPriority(seconds);
                if (seconds > kBusySeconds && mExtractionTimeout != 0) {
                    mExtractionTimeout += static_cast<unsigned>(seconds);
                    mLog->TimedLog("### indexer busy; extending crawler timeout by %ld seconds ###\n", seconds);
                }
                CheckCrawlerExtractionTimeout();
                if (Now() >= nextFlush) {
                    FlushDurably();
                    nextFlush = Now() + flushInterval;
                }
                if (Now() >= mNextIndexCheck) {
                    mNextIndexCheck = Now() + kIndexCheckSeconds;
                    QuitWhenIndexDeleted();
                }
            }
        },
        failure);
    mRequestRunner.reset();
    if (!ok)
        LogException(failure);
}

// Every step runs on its own: a failure of one never skips closing the index.
// The crawler, its link closed, quits while the index closes; it is waited
// for last.
void Indexer::StopSequence()
{
    HierarchicalException failure;
    if (!CatchHierarchical([&] { StopCrawlerThreads(); }, failure))
        LogException(failure);
    // The Config no longer names this indexer as soon as its crawl state is
    // final, and while it still holds the index: an indexer started
    // meanwhile waits for the index (through the commit below), then reads
    // the Config whole, and nothing of this one is written after that.
    if (!CatchHierarchical([&] { WriteConfigFile(false); }, failure))
        LogException(failure);
    {
        // The sessions end the queries they run, which take the gate.
        QueryGate::Opening open(mGate);
        {
            CMutexLocker lock(mListenerMutex);
            if (mListener)
                mListener->Abort();
        }
        bool logged = false;
        for (;;) {
            {
                CMutexLocker lock(mListenerMutex);
                if (!mListener)
                    break;
            }
            if (!logged) {
                mLog->Log("waiting for query listener thread to terminate\n");
                logged = true;
            }
            CThread::Sleep(kListenerEndPoll);
        }
        EndSessions();
    }
    if (!CatchHierarchical([&] { CommitBeforeClose(); }, failure))
        LogException(failure);
    if (mEngine && !CatchHierarchical([&] { CloseIndex(); }, failure))
        LogException(failure);
    EndCrawlerProcess();
}

// ---- Action loop ----

void Indexer::HandleNextActionByPriority(long& seconds)
{
    seconds = 0;
    try {
        WithHierarchicalExceptions([&] {
            LogExceptionPipe();
            PublishStatus();
            // Queries that came during the last action go before the next one.
            mGate.LetWaitingQueriesIn();
            IndexerAction::Action action;
            while (mActions.TimedGet(&action, 0))
                mActionQueues[action.priority].push_back(action);
            bool empty = true;
            for (const auto& queue : mActionQueues)
                empty = empty && queue.empty();
            // While a merge runs, the clients' requests go first, then its
            // next step; the crawler's results wait for its end.
            const bool requests = !mActionQueues[IndexerAction::kAdminPriority].empty() ||
                                  !mActionQueues[IndexerAction::kQueryPriority].empty();
            if (!requests && MergeStep()) {
                PublishStatus();
                return;
            }
            if (empty && CompactStep()) {
                PublishStatus();
                return;
            }
            if (empty) {
                int64_t deadline = mNextUpdateTime;
                const bool reopening = mWritesLost && !mRebuildPending
                                           ? !mSessionRunning && !mIncompleteMarkPending
                                           : !mEngine || !mEngine->IsOpen();
                if (mEngine && reopening && (deadline == 0 || mNextReopen < deadline))
                    deadline = mNextReopen;
                if (mIncompleteMarkPending && (deadline == 0 || mNextIncompleteMarkTry < deadline))
                    deadline = mNextIncompleteMarkTry;
                if (mDiskShort && mEngine && (deadline == 0 || mNextDiskCheck < deadline))
                    deadline = mNextDiskCheck;
                if (mExtractionTimeout != 0) {
                    const int64_t extraction = mExtractionStart + mExtractionTimeout;
                    if (deadline == 0 || extraction < deadline)
                        deadline = extraction;
                }
                // The loop comes back at least that often to see whether its
                // index was deleted.
                if (deadline == 0 || mNextIndexCheck < deadline)
                    deadline = mNextIndexCheck;
                {
                    const int64_t wait = (deadline - Now()) * 1000000;
                    if (wait <= 0)
                        return;
                    // A compaction's last step may have ended the update.
                    PublishStatus();
                    QueryGate::Opening open(mGate);
                    if (!mActions.TimedGet(&action, wait))
                        return;
                }
                mActionQueues[action.priority].push_back(action);
            }
            for (int priority = 0; priority < IndexerAction::kPriorityCount; ++priority) {
                auto& queue = mActionQueues[priority];
                if (queue.empty() || (mMergeRunning && priority == IndexerAction::kCrawlerPriority))
                    continue;
                IndexerAction::Action front = queue.front();
                queue.pop_front();
                const auto start = std::chrono::steady_clock::now();
                try {
                    HandleAction(front);
                } catch (...) {
                    seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count());
                    throw;
                }
                seconds = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                        .count());
                PublishStatus();
                break;
            }
        });
    } catch (const HierarchicalException& e) {
        LogException(e);
        NoteIndexDamage(e);
    } catch (...) {
        LogException();
    }
}

void Indexer::HandleAction(IndexerAction::Action& action)
{
    struct Releaser {
        IndexerAction::Action& action;
        ~Releaser() { IndexerAction::ReleaseAction(action); }
    } releaser{action};
    switch (action.kind) {
    case IndexerAction::ActionAdminCommand:
        HandleAdmin(action);
        break;
    case IndexerAction::ActionQueryCommand:
        if (mRequestRunner)
            mRequestRunner->Run([&] { HandleQuery(action); });
        else
            HandleQuery(action);
        break;
    case IndexerAction::ActionCrawlerResult:
        HandleCrawlerResult(action);
        break;
    case IndexerAction::ActionCrawlerGone:
        HandleCrawlerGone();
        break;
    case IndexerAction::ActionThreadException:
        if (action.exception)
            LogException(*action.exception);
        else
            LogException();
        break;
    case IndexerAction::ActionSettingsChanged:
        HandleSettingsChanged();
        break;
    case IndexerAction::ActionSessionEnded:
        QuitAfterUpdateOnLaunch();
        break;
    case IndexerAction::ActionQueryFailed:
        HandleQueryFailed(action);
        break;
    default:
        break;
    }
}

void Indexer::HandleSettingsChanged()
{
    ReadStarterSettingsAgain();
    mLog->TimedLog("starter settings changed; remote connections %s\n", AcceptsRemoteConnections() ? "on" : "off");
    QuitWhenIndexDeleted();
}

namespace {

// 0 when the folder (a UTF-8 path) is there, else the errno of the look.
int FolderLookError(const std::string& folder)
{
#ifdef _WIN32
    // The narrow calls take the ANSI code page, not UTF-8.
    ustring wide;
    CUTFConverter::ConvertUTF8toUTF16(folder, wide);
    struct _stat64 st;
    return _wstat64(std::wstring(wide.begin(), wide.end()).c_str(), &st) == 0 ? 0 : errno;
#else
    struct stat st;
    return stat(folder.c_str(), &st) == 0 ? 0 : errno;
#endif
}

}  // namespace

bool Indexer::IndexFolderGone() const
{
    const int error = FolderLookError(mIndexPath);
    return error == ENOENT || error == ENOTDIR;
}

bool Indexer::IndexFolderReplaced() const
{
    return mIndexFolder.Differs(FolderIdentity::At(mIndexPath));
}

// An index deleted (its folder gone, or its source taken out of the starter's
// settings it was listed in) is not served on: the culler ends.
void Indexer::QuitWhenIndexDeleted()
{
    // Another folder in its place is another index: this one was moved away.
    if (QuitWhenIndexFolderReplaced())
        return;
    // Only "no such folder", seen on two looks in a row, counts as deleted:
    // a passing failure (a lost mount, a denied look) ends nothing.
    if (const int error = FolderLookError(mIndexPath); error != 0) {
        if (error == ENOENT || error == ENOTDIR) {
            if (mIndexFolderMissing) {
                mLog->TimedLog("the index folder was deleted: quitting\n");
                mIndexDeleted = true;
                mQuit = true;
                return;
            }
            mIndexFolderMissing = true;
        } else if (!mIndexCheckErrorLogged) {
            mLog->TimedLog("cannot look at the index folder (%s); still serving it\n", strerror(error));
            mIndexCheckErrorLogged = true;
        }
    } else {
        mIndexFolderMissing = false;
    }
    if (mSourceID == 0 || !mStarterSettingsRead)
        return;
    const bool listed = mStarterSettings.SearchSourceWithID(mSourceID) != nullptr;
    if (mSourceListed && !listed) {
        mLog->TimedLog("the index was removed from the starter's settings: quitting\n");
        mQuit = true;
    }
    mSourceListed = listed;
}

void Indexer::HandleCrawlerGone()
{
    NoteCrawlerDeath();
    // The point the walk resumes from is kept with what was indexed before
    // it: a culler that died before its next commit would skip those files
    // for good. Without it the walk starts again from its beginning.
    if (!mResumePath.empty() && !FlushDurably()) {
        mResumePath.clear();
        mResumeProgress = 0;
    }
    // Pieces of a content whose end will never come.
    mContentPieces.clear();
    mContentPiecesPath.clear();
    mContentPiecesBytes = 0;
    // A failed Config write never keeps the crawler from being relaunched.
    HierarchicalException failure;
    if (!CatchHierarchical([&] { WriteConfigFile(true); }, failure))
        LogException(failure);
    bool relaunched = false;
    {
        // The old crawler's end and the new one's start take time that
        // changes nothing a query reads.
        QueryGate::Opening open(mGate);
        StopCrawlerThreads();
        EndCrawlerProcess();
        if (!CatchHierarchical([&] { relaunched = StartCrawlerAndCrawlerThreads(); }, failure))
            LogException(failure);
    }
    if (!relaunched && (mLog->mDetailMask & kLogCrawlerProcess))
        mLog->Log("    failed to relaunch the crawler\n");
    if (!CatchHierarchical([&] { ResumeAfterCrawlerRelaunch(); }, failure))
        LogException(failure);
    if (!relaunched)
        mQuit = true;
}

// ---- Exceptions ----

void Indexer::LogException(const HierarchicalException& e)
{
    if (!mLog)
        return;
    mLog->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT ###\n");
    for (const HierarchicalException::Level& level : e.Levels())
        mLog->Log("    class=%s, what=%ld, when=%ld, err=%ld, name=%s\n", ClassCodeString(level.classCode).c_str(),
                  static_cast<long>(level.what), static_cast<long>(level.when), static_cast<long>(level.err),
                  level.name.c_str());
}

void Indexer::LogException()
{
    if (mLog)
        mLog->TimedLog("### UNKNOWN EXCEPTION CAUGHT ###\n");
}

void Indexer::LogCurrentException()
{
    try {
        WithHierarchicalExceptions([] { throw; });
    } catch (const HierarchicalException& e) {
        LogException(e);
    } catch (...) {
        LogException();
    }
}

void Indexer::LogExceptionPipe()
{
    std::exception* e = nullptr;
    try {
        while (mThreadExceptions.TimedGet(&e, 0)) {
            if (auto* h = dynamic_cast<HierarchicalException*>(e))
                LogException(*h);
            else
                LogException();
            delete e;
            e = nullptr;
        }
    } catch (...) {
    }
}
