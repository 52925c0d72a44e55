// Opening and closing the index, the free-space rule and the update schedule.

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/qie.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/preferences.h"
#include "foundation/net/crawlerlink.h"
#include "indexer/indexer.h"
#include "indexer/indexsearch.h"
#include "indexer/wimbrelserver.h"

namespace {

constexpr unsigned kAppSignature = MakeClassCode("Wbrl");
constexpr unsigned kIndexType = MakeClassCode("Indx");
constexpr int kFieldCount = 8;
constexpr int kVariableDocDataSize = -1;
constexpr int kTempBufSize = 16 * 1024 * 1024;
constexpr unsigned kIndexVersionMajor = 2;
constexpr unsigned kIndexVersionMinor = 3;

constexpr int64_t kDiskCheckInterval = 10;

constexpr char kPackageInfoFile[] = "PkgInfo";
constexpr char kPackageInfo[] = "WBIxWBPo";
constexpr char kPreferencesDomain[] = "com.velmor.Wimbrel";
constexpr char kDisableAutoCompact[] = "DisableAutoCompact";

int64_t Now() { return GetDateTimeServices()->GetCurrentTime(); }

// A file of the index that another process has open for writing: the lock
// taken with every writable open is held (a sharing violation on Windows).
bool IsHeldElsewhere(const HierarchicalException& e)
{
    const auto& levels = e.Levels();
    if (levels.empty() || levels.front().classCode != kClassFile)
        return false;
#ifdef _WIN32
    // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
    return levels.front().err == 32 || levels.front().err == 33;
#else
    return levels.front().err == EWOULDBLOCK;
#endif
}

constexpr double kHeldIndexPollSeconds = 0.1;

}  // namespace

long long MinimumFreeSpace(long long indexSize, bool onBootVolume)
{
    constexpr long long kBootVolumeFactor = 10;
    constexpr long long kBootVolumeCap = 1024LL * 1024 * 1024;
    constexpr long long kOtherVolumeFactor = 3;
    constexpr long long kOtherVolumeCap = 100LL * 1024 * 1024;
    if (indexSize <= 0)
        return 0;
    if (onBootVolume)
        return indexSize > kBootVolumeCap / kBootVolumeFactor ? kBootVolumeCap : indexSize * kBootVolumeFactor;
    return indexSize > kOtherVolumeCap / kOtherVolumeFactor ? kOtherVolumeCap : indexSize * kOtherVolumeFactor;
}

bool IsDiskFullFailure(const HierarchicalException& failure)
{
    const auto& levels = failure.Levels();
    return (!levels.empty() && levels.front().classCode == kClassEngine &&
            levels.front().what == CQIE::kErrDiskSpace) ||
           CQIE::IsNoRoom(failure);
}

bool IsWriteShortage(const HierarchicalException& failure)
{
    return IsDiskFullFailure(failure) || CQIE::IsShortOfDescriptors(failure);
}

bool IsDamagedIndex(const HierarchicalException& e)
{
    return e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr) ||
           e.FindLevel(kClassEngine, CQIE::kErrStamp, 0, 0, nullptr);
}

void Indexer::IndexWriteFailed(const HierarchicalException& failure)
{
    if (!IsWriteShortage(failure))
        throw failure;
    LogException(failure);
    const bool descriptors = !IsDiskFullFailure(failure);
    if (descriptors && !mShortOfDescriptors)
        mLog->TimedLog("### the index could not be written: no file descriptor was left; what was indexed stays "
                       "in memory and is written once the writes pass ###\n");
    mShortOfDescriptors = descriptors;
    CheckAvailbleDiskSpace(true, true);
    // Also when the disk already counted as short: what the session indexed
    // is not stored yet, so it ends to be walked again.
    AbortSessionForDiskSpace();
}

bool Indexer::FlushDurably()
{
    if (!mEngine || !mEngine->IsOpen())
        return false;
    // With the buffered occurrences: a record made durable without its words
    // would be trusted by the next walk, its words lost for good.
    HierarchicalException failure;
    if (!CatchHierarchical(
            [&] {
                QueryGate::Opening open(mGate);
                RunEngineWrite([&] { mEngine->Flush(true); });
            },
            failure)) {
        BackgroundWriteFailed(failure);
        return false;
    }
    return true;
}

void Indexer::BackgroundWriteFailed(const HierarchicalException& failure)
{
    if (IsWriteShortage(failure)) {
        IndexWriteFailed(failure);
        return;
    }
    if (IsDamagedIndex(failure)) {
        LogException(failure);
        NoteIndexDamage(failure);
        return;
    }
    IndexWritesLost(failure);
}

void Indexer::IndexWritesLost(const HierarchicalException& failure)
{
    if (IndexFolderGone() || IndexFolderReplaced()) {
        // Deleted or moved away: nothing of it is walked again, and the
        // culler quits once it has seen the folder gone (or another in its
        // place).
        if (!mWritesLostSaid)
            LogException(failure);
        mWritesLostSaid = true;
        if (mSessionRunning) {
            mCrawlQueue.Front().aborted = true;
            mSessionAborted = true;
        }
        return;
    }
    if (!mWritesLostSaid) {
        LogException(failure);
        mLog->TimedLog("### a write to the index failed: what was indexed since it was last written cannot be "
                       "stored; the session is cut short, and the index is opened again at its last written "
                       "state to walk it again ###\n");
        mWritesLostSaid = true;
    }
    const bool alreadyLost = mWritesLost;
    mWritesLost = true;
    if (!alreadyLost)
        mNextReopen = 0;
    if (mSessionRunning && !mSessionAborted)
        QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind,
                            mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::abortCrawling));
    AbortSessionForDiskSpace();
    SetIncomplete(true);
}

void Indexer::OpenAgainAfterWriteFailure()
{
    // Not before the incomplete mark is on the disk: a mark that cannot be
    // written says that writes still fail, and the index stays open to the
    // searches meanwhile.
    if (!mWritesLost || mSessionRunning || mMergeRunning || !mEngine || mRebuildPending || mIncompleteMarkPending ||
        Now() < mNextReopen)
        return;
    // Opened by name, another index in its place would be opened instead.
    if (IndexFolderReplaced()) {
        QuitWhenIndexDeleted();
        return;
    }
    HierarchicalException failure;
    if (mEngine->IsOpen()) {
        for (; mBatchDepth > 0; --mBatchDepth)
            CatchHierarchical([&] { mEngine->StopBatchSession(); }, failure);
        // Its flush fails as the writes before it did; the files are let go
        // all the same, and the journal left puts the last flushed state back.
        CatchHierarchical([&] { mEngine->Close(); }, failure);
    }
    mNextReopen = Now() + kDiskCheckInterval;
    if (!CatchHierarchical([&] { OpenEngineSet(mIndexPath); }, failure)) {
        if (IsDamagedIndex(failure)) {
            // Left damaged: rebuilt as damage found while serving is, its
            // files deleted here as the index is closed.
            LogException(failure);
            mWritesLost = false;
            mReopenFailureSaid = false;
            NoteIndexDamage(failure);
            HierarchicalException deleteFailure;
            if (mRebuildPending && !QuitWhenIndexFolderReplaced() &&
                !CatchHierarchical([&] { Wimbrel::DeleteOwn(mIndexPath.c_str(), kIndexBaseName, mIndexFolder); },
                                   deleteFailure) &&
                !QuitWhenIndexFolderReplaced())
                LogException(deleteFailure);
            return;
        }
        if (!mReopenFailureSaid) {
            LogException(failure);
            mLog->TimedLog("### the index could not be opened again after a failed write; tried again every %d "
                           "seconds ###\n",
                           static_cast<int>(kDiskCheckInterval));
            mReopenFailureSaid = true;
        }
        return;
    }
    mWritesLost = false;
    mReopenFailureSaid = false;
    mCompactPending = true;
    mLog->TimedLog("the index was opened again at its last written state; what was cut short is walked again\n");
    if (!CatchHierarchical([&] { CheckAvailbleDiskSpace(true, false); }, failure))
        LogException(failure);
}

void Indexer::OpenEngine(const std::string& indexPath)
{
    ExceptionGuard(kClassIndexer, kIndxWhenOpen, [&] {
        try {
            if (mEngine)
                throw HierarchicalException(kClassIndexer, kIndxWhatAlreadyOpen, kIndxWhenOpen, 0,
                                            static_cast<const std::string*>(nullptr));
            mEngine = Wimbrel::New();
            OpenEngineSet(indexPath);
        } catch (const HierarchicalException& e) {
            const bool alreadyOpen = !e.Levels().empty() && e.Levels().front().classCode == kClassIndexer &&
                                     e.Levels().front().when == kIndxWhenOpen;
            if (!alreadyOpen) {
                delete mEngine;
                mEngine = nullptr;
            }
            throw;
        } catch (...) {
            delete mEngine;
            mEngine = nullptr;
            throw;
        }
    });
}

void OpenIndexFileSet(Wimbrel& engine, const std::string& indexPath, bool writable, DocDataFormat& docData,
                      WimbrelDocDataComparator* comparator, WimbrelDocDataSwapper* swapper)
{
    unsigned major = kIndexVersionMajor;
    unsigned minor = kIndexVersionMinor;
    docData.SetVersion(major, minor);
    engine.Open(kAppSignature, kIndexType, major, minor, indexPath.c_str(), kIndexBaseName, writable, kFieldCount,
                kVariableDocDataSize, comparator, swapper, false);
    docData.SetVersion(major, minor);
}

void Indexer::OpenEngineSet(const std::string& indexPath)
{
    OpenIndexFileSet(*mEngine, indexPath, true, mDocData, this, this);
    // Opened again by name, the index must be the one first opened: another
    // folder moved into its place is another index.
    if (mIndexFolder.Differs(mEngine->OpenedFolder())) {
        mEngine->Close();
        throw HierarchicalException(kClassEngine, CQIE::kErrNotAFolder, CQIE::kWhenOpen, 0, &indexPath);
    }
    mIndexVersionMajor = mDocData.Major();
    mIndexVersionMinor = mDocData.Minor();
    mEngine->SetTempBufSize(kTempBufSize);
    mEngine->SetNormalCacheSettings(4096, 128, 4096, 1024);
    mEngine->SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
}

bool Indexer::ReopenClosedIndex()
{
    if (!mEngine || mEngine->IsOpen() || mRebuildPending || mWritesLost)
        return false;
    // Opened by name, another index in its place would be served instead.
    if (IndexFolderReplaced()) {
        QuitWhenIndexDeleted();
        return false;
    }
    if (!mDiskShort) {
        mLog->TimedLog("### the compaction could not open the index again; it is opened again when there is "
                       "disk space ###\n");
        CheckAvailbleDiskSpace(true, true);
    }
    if (Now() < mNextReopen)
        return true;
    mNextReopen = Now() + kDiskCheckInterval;
    HierarchicalException failure;
    if (!CatchHierarchical([&] { OpenEngineSet(mIndexPath); }, failure))
        return true;
    mLog->TimedLog("index opened again\n");
    CheckAvailbleDiskSpace(true, false);
    return false;
}

void Indexer::OpenIndex(const std::string& indexPath)
{
    const FolderIdentity looked = FolderIdentity::At(indexPath);
    try {
        OpenEngine(indexPath);
    } catch (const HierarchicalException& e) {
        if (!IsDamagedIndex(e))
            throw;
        LogException(e);
        // The damaged index is the one of the folder there before and after
        // the open: another folder moved into its place is neither marked
        // nor emptied.
        mIndexFolder = looked;
        EndWhenIndexFolderReplaced();
        mLog->TimedLog("### the index was left damaged (engine error %ld); rebuilding it from its indexed "
                       "locations ###\n",
                       static_cast<long>(e.Levels().front().what));
        try {
            // Without the mark the damaged files stay: the next start meets them again.
            MarkIndexRebuilding(indexPath, [&] { ThrowWhenIndexFolderReplaced(); });
            EndWhenIndexFolderReplaced();
            // Deleted in the folder looked at: one moved into its place
            // since keeps its files.
            Wimbrel::DeleteOwn(indexPath.c_str(), kIndexBaseName, mIndexFolder);
            OpenEngine(indexPath);
        } catch (const HierarchicalException&) {
            QuitWhenIndexFolderReplaced();
            throw;
        }
    }
    // Held by this process now: no other indexer is writing a mark.
    RemoveMarkWritesCutShort(indexPath, CQIE::DamageMarkName(kIndexBaseName));
    // A rebuild that an earlier indexer began goes on until it has ended.
    mRebuilding = IndexMarkedRebuilding(indexPath);
    mIncomplete = IndexMarkedIncomplete(indexPath);
    if (mIncomplete)
        mLog->TimedLog("the index is incomplete: its indexing stopped because its disk was full; the next update "
                       "that ends completes it\n");
    mRebuildCrawlQueued = false;
    mRebuildWalkAll = false;
    if (mRebuilding)
        mLog->TimedLog("the index is being rebuilt: its searches are refused until its locations are indexed "
                       "again\n");

    bool disableAutoCompact = false;
    CPreferences(kPreferencesDomain).GetBool(kDisableAutoCompact, disableAutoCompact);
    if (disableAutoCompact)
        mEngine->EnablePartialCompact(false);

    MakePackageFolder(indexPath);
}

void Indexer::MakePackageFolder(const std::string& indexPath)
{
    // Made in the folder whose index was opened, held open: another folder
    // moved into its place since gets none (the culler quits on seeing it).
    FolderHandle held;
    if (mEngine->OpenedFolder().Differs(held.Open(indexPath)))
        return;
    if (held.IsOpen()) {
        const std::string contents = kIndexPackageFolderName;
        const std::string info = contents + "/" + kPackageInfoFile;
        if (held.Exists(contents))
            return;
        int failure = held.MakeFolder(contents);
        if (failure == 0 && !held.Exists(info)) {
            failure = held.Write(info + ".tmp", kPackageInfo, sizeof kPackageInfo - 1, true);
            if (failure == 0)
                failure = held.Rename(info + ".tmp", info);
        }
        if (failure != 0)
            throw HierarchicalException(kClassEngine, CQIE::kErrAccess, CQIE::kWhenOpen, failure, &indexPath);
        return;
    }
    CFileSpec contents(CFileSpec(indexPath, false), std::string(kIndexPackageFolderName), false);
    if (!contents.Exist()) {
        CFolder(contents).Create();
        CFileSpec info(contents, std::string(kPackageInfoFile), false);
        if (!info.Exist())
            WriteFileReplacing(info, kPackageInfo, kPrivateFileMode);
    }
}

int Indexer::OtherIndexerNamed() const
{
    CProcessServices* processes = GetProcessServices();
    const int pid = RunningIndexerPID(mIndexPath);
    std::string name, own;
    if (pid <= 0 || pid == processes->GetCurrentProcess() || !processes->GetProcessName(pid, name) ||
        !processes->GetProcessName(processes->GetCurrentProcess(), own))
        return 0;
    return name == own ? pid : 0;
}

bool Indexer::OpenIndexWhenLetGo()
{
    // An indexer of this index that was asked to quit may still be closing
    // it (a commit, a slow disk): its files are free once it has. The lock
    // of a file closed a moment ago (this open closes and opens files of a
    // new set again) also stays while another process holds that file for
    // a moment, as one that reads this process's open files does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHeldIndexWaitSeconds);
    bool waited = false;
    for (;;) {
        try {
            OpenIndex(mIndexPath);
            if (waited)
                mLog->TimedLog("...the index was let go: opened\n");
            return waited;
        } catch (const HierarchicalException& e) {
            if (!IsHeldElsewhere(e))
                throw;
            // One that runs on (its Config names it) is not waited for.
            const int holder = OtherIndexerNamed();
            if (holder > 0 || mTerminateRequested.load() || std::chrono::steady_clock::now() >= deadline) {
                LogException(e);
                if (holder > 0)
                    mLog->TimedLog("### the index is held by its indexer (pid=%d), which runs ###\n", holder);
                else
                    mLog->TimedLog("### the index's files were not let go ###\n");
                // The lock met stays the first level: launchers tell a held
                // index by it.
                const HierarchicalException::Level& lock = e.Levels().front();
                HierarchicalException held(lock.classCode, static_cast<long>(lock.what), static_cast<long>(lock.when),
                                           static_cast<long>(lock.err), &lock.name);
                held.AddLevel(kClassIndexer, kIndxWhatIndexHeld, kIndxWhenOpen, 0, &mIndexPath);
                throw held;
            }
            if (!waited)
                mLog->TimedLog("the index's files are held by another process (its indexer that is ending, or "
                               "the last moment of a lock let go); waiting up to %.0f seconds for them...\n",
                               kHeldIndexWaitSeconds);
            waited = true;
        }
        CThread::Sleep(kHeldIndexPollSeconds);
    }
}

void Indexer::ThrowWhenIndexFolderReplaced() const
{
    if (IndexFolderReplaced())
        throw HierarchicalException(kClassEngine, CQIE::kErrNotAFolder, CQIE::kWhenOpen, 0, &mIndexPath);
}

bool Indexer::QuitWhenIndexFolderReplaced()
{
    if (!IndexFolderReplaced())
        return false;
    if (!mIndexDeleted)
        mLog->TimedLog("the index folder was replaced by another one: quitting\n");
    mIndexDeleted = true;
    mQuit = true;
    return true;
}

void Indexer::EndWhenIndexFolderReplaced()
{
    if (QuitWhenIndexFolderReplaced())
        throw HierarchicalException(kClassEngine, CQIE::kErrNotAFolder, CQIE::kWhenOpen, 0, &mIndexPath);
}

void Indexer::NoteIndexDamage(const HierarchicalException& e)
{
    if (mRebuildPending || !e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr))
        return;
    // The damage is the index moved away's: the folder in its place is
    // neither marked nor rebuilt.
    if (QuitWhenIndexFolderReplaced())
        return;
    mRebuildPending = true;
    mRebuilding = true;
    mNextReopen = 0;
    mLog->TimedLog("### the index is damaged; it is rebuilt from its indexed locations ###\n");
    HierarchicalException failure;
    // The mark is put in place only while the folder is still the one opened.
    if (!CatchHierarchical([&] { MarkIndexRebuilding(mIndexPath, [&] { ThrowWhenIndexFolderReplaced(); }); },
                           failure))
        LogException(failure);
    if (QuitWhenIndexFolderReplaced())
        return;
    if (!CatchHierarchical(
            [&] {
                CQIE::MarkDamaged(CFileSpec(mIndexPath, false), kIndexBaseName,
                                  [&] { ThrowWhenIndexFolderReplaced(); });
            },
            failure))
        LogException(failure);
    if (QuitWhenIndexFolderReplaced())
        return;
    if (!CatchHierarchical([&] { AbortAndRemoveAllLocationsFromQueue(); }, failure))
        LogException(failure);
}

void Indexer::SetIncomplete(bool incomplete)
{
    if (mIncomplete == incomplete)
        return;
    mIncomplete = incomplete;
    mIncompleteMarkPending = false;
    WriteIncompleteMark();
    mLog->TimedLog(!incomplete           ? "the update has ended: the index is complete again\n"
                   : mWritesLost         ? "### indexing stopped because a write to the index failed: the index is "
                                           "incomplete until an update ends ###\n"
                   : mShortOfDescriptors ? "### indexing stopped because no file descriptor was left to write the "
                                           "index: the index is incomplete until an update ends ###\n"
                                         : "### indexing stopped because the disk is full: the index is incomplete "
                                           "until an update ends ###\n");
}

void Indexer::WriteIncompleteMark()
{
    HierarchicalException failure;
    const bool written = CatchHierarchical(
        [&] {
            if (mIncomplete)
                MarkIndexIncomplete(mIndexPath);
            else
                ClearIndexIncompleteMark(mIndexPath);
        },
        failure);
    if (written) {
        if (mIncompleteMarkPending)
            mLog->TimedLog(mIncomplete ? "the index's incomplete mark is written\n"
                                       : "the index's incomplete mark is taken away\n");
        mIncompleteMarkPending = false;
        return;
    }
    if (!mIncompleteMarkPending) {
        LogException(failure);
        mLog->TimedLog("### the index's incomplete mark could not be %s; tried again every %d seconds ###\n",
                       mIncomplete ? "written" : "taken away", static_cast<int>(kDiskCheckInterval));
    }
    mIncompleteMarkPending = true;
    mNextIncompleteMarkTry = Now() + kDiskCheckInterval;
}

bool Indexer::RebuildEndsNow() const
{
    return mRebuilding && mRebuildCrawlQueued && !mRebuildPending && !mSessionRunning &&
           mIndexState == kIndexStateIdle && mCrawlQueue.Empty() && mResumeList.empty();
}

bool Indexer::IndexBeingRebuilt()
{
    if (RebuildEndsNow()) {
        // A mark that stays keeps the index refused: the next start walks its locations again.
        HierarchicalException failure;
        if (!CatchHierarchical([&] { ClearIndexRebuildingMark(mIndexPath); }, failure)) {
            LogException(failure);
            return mRebuilding;
        }
        mRebuilding = false;
        mLog->TimedLog("the rebuilt index has indexed its locations again; it answers searches again\n");
    }
    return mRebuilding;
}

bool Indexer::QuitWaitsForRebuild() const
{
    return mRebuilding && !mDiskShort && mIndexState != kIndexStateDiskFull;
}

// Only the owner's connections and logged-in ones count: a connection of
// another user that never logged in keeps no culler running.
bool Indexer::ClientsConnected()
{
    // The launcher's own sessions (those it asked to take the indexer
    // along, those of its process) are nobody's once it has ended, even
    // before the system closes them: wine can keep the socket of a killed
    // process open for many seconds.
    const bool launcherGone = mLauncherGone.load();
    const long launcher = mLauncherPID.load();
    CMutexLocker lock(mServersMutex);
    for (WimbrelServer* session : mServers)
        if (!session->Ending() && (session->PeerIsOwner() || session->LoggedIn()) &&
            !(launcherGone && (session->QuitOnDisconnect() || (launcher > 0 && session->PeerProcess() == launcher))))
            return true;
    return false;
}

void Indexer::QuitWhenFree()
{
    if (!mQuitDeferred || QuitWaitsForRebuild() || (mSourceID == 0 && ClientsConnected()))
        return;
    mLog->TimedLog(mRebuilding              ? "the rebuild waits for disk space; quitting as asked\n"
                   : mQuitDeferredByRebuild ? "the rebuild has ended; quitting as asked\n"
                                            : "no client is connected any more; quitting as asked\n");
    mQuit = true;
}

void Indexer::RebuildCrawlCut()
{
    if (mRebuilding && !mRebuildPending && mRebuildCrawlQueued) {
        mRebuildCrawlQueued = false;
        mRebuildWalkAll = true;
    }
}

void Indexer::ContinueRebuild()
{
    if (!mRebuilding || mRebuildCrawlQueued || mRebuildPending || !mEngine || !mEngine->IsOpen() ||
        mIndexState != kIndexStateIdle)
        return;
    mRebuildCrawlQueued = true;
    // The crawl that an earlier indexer left goes on now, whether or not a
    // client asks for the index's status; else (and after a cut) every
    // location is walked.
    if (!mRebuildWalkAll && (!mCrawlQueue.Empty() || !mResumeList.empty())) {
        ProcessResumeList();
        return;
    }
    mRebuildWalkAll = false;
    mLog->TimedLog("the rebuild goes on: every location is walked again\n");
    HandleUpdate();
}

void Indexer::RebuildDamagedIndex()
{
    if (!mRebuildPending || mSessionRunning || !mEngine)
        return;
    // Another index in its place is neither marked, deleted nor made anew.
    if (QuitWhenIndexFolderReplaced())
        return;
    HierarchicalException failure;
    if (mEngine->IsOpen()) {
        // The damaged files stay until the mark says that the index is rebuilt.
        if (!IndexMarkedRebuilding(mIndexPath) &&
            !CatchHierarchical([&] { MarkIndexRebuilding(mIndexPath, [&] { ThrowWhenIndexFolderReplaced(); }); },
                               failure)) {
            if (QuitWhenIndexFolderReplaced())
                return;
            if (Now() >= mNextReopen) {
                LogException(failure);
                mNextReopen = Now() + kDiskCheckInterval;
            }
            return;
        }
        for (; mBatchDepth > 0; --mBatchDepth)
            if (!CatchHierarchical([&] { mEngine->StopBatchSession(); }, failure))
                LogException(failure);
        // A failed close still lets the files go.
        if (!CatchHierarchical([&] { mEngine->Close(); }, failure))
            LogException(failure);
        if (QuitWhenIndexFolderReplaced())
            return;
        // Deleted in the folder opened: one moved into its place since keeps
        // its files.
        if (!CatchHierarchical([&] { Wimbrel::DeleteOwn(mIndexPath.c_str(), kIndexBaseName, mIndexFolder); },
                               failure)) {
            if (QuitWhenIndexFolderReplaced())
                return;
            LogException(failure);
        }
        // Nothing of the crawl refers to the documents that went.
        mCrawlQueue.Clear();
        mResumeList.clear();
        mPruneOrphans = false;
        mPruningBlocked = false;
        mSeenDocs.clear();
        mOrphanFilesNotPruned = false;
        mCompactPending = false;
    }
    if (Now() < mNextReopen)
        return;
    mNextReopen = Now() + kDiskCheckInterval;
    if (!CatchHierarchical([&] { OpenEngineSet(mIndexPath); }, failure)) {
        LogException(failure);
        mLog->TimedLog("### the damaged index was deleted but could not be created again; tried again in %d "
                       "seconds ###\n",
                       static_cast<int>(kDiskCheckInterval));
        return;
    }
    mRebuildPending = false;
    mRebuildCrawlQueued = false;
    mRebuildWalkAll = false;
    mWritesLost = false;
    mLog->TimedLog("index deleted and created again; its locations are indexed again\n");
    if (!CatchHierarchical(
            [&] {
                CheckAvailbleDiskSpace(true, false);
                QueueFirstCrawlOfEmptyIndex();
                CheckCrawlerQueue();
            },
            failure))
        LogException(failure);
}

void Indexer::CommitBeforeClose()
{
    // Short of descriptors a moment ago, the writes may pass again now.
    if (!mEngine || !mEngine->IsOpen() || mRebuildPending || (mDiskShort && !mShortOfDescriptors) ||
        mEngine->GetDataSizeToCommit() == 0)
        return;
    mLog->TimedLog("Committing what was indexed before stopping...\n");
    if (Commit())
        mLog->TimedLog("...Done\n");
    else
        mLog->TimedLog("### what was indexed could not be committed; the index keeps what was last written to it "
                       "###\n");
}

void Indexer::CloseIndex()
{
    ExceptionGuard(kClassIndexer, kIndxWhenClose, [&] {
        if (!mEngine)
            throw HierarchicalException(kClassIndexer, kIndxWhatNotOpen, kIndxWhenClose, 0,
                                        static_cast<const std::string*>(nullptr));
        mEngine->Close();
        delete mEngine;
        mEngine = nullptr;
    });
}

bool Indexer::CheckAvailbleDiskSpace(bool force, bool assumeShort)
{
    const bool wasShort = mDiskShort;
    if (!force && !assumeShort && Now() < mNextDiskCheck)
        return !mDiskShort;
    // A closed index (see ReopenClosedIndex) counts as short.
    bool isShort = assumeShort || !mEngine->IsOpen();
    if (!isShort) {
        std::string folder, base;
        mEngine->GetFolderAndBaseName(folder, base);
        const long long available = CFileSpec(folder, false).GetAvailableDiskSpace();
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        mEngine->Statistics(docs, deleted, words, size, compaction);
        isShort = available < MinimumFreeSpace(size, mIndexOnBootVolume);
    }
    mDiskShort = isShort;
    // A write found no room: what it was to make durable is flushed as soon
    // as there is room again.
    if (assumeShort)
        mFlushWhenRoom = true;
    // Work left undone for lack of room leaves the index incomplete.
    if (isShort && (mSessionRunning || !mCrawlQueue.Empty()))
        SetIncomplete(true);
    if (isShort && !wasShort) {
        mIndexState = kIndexStateDiskFull;
        QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind,
                            mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::abortCrawling));
        AbortSessionForDiskSpace();
    } else if (!isShort && mIndexState == kIndexStateDiskFull) {
        mIndexState = kIndexStateIdle;
    }
    mNextDiskCheck = Now() + kDiskCheckInterval;
    return !isShort;
}

void Indexer::CalculateNextUpdateTime()
{
    mNextUpdateTime = NextUpdateTime(mSchedule, Now(), mLastUpdateStartDate, mLastUpdateStopDate);
}
