// The crawl queue and its sessions, the content extractions asked of the
// crawler and the time-out that watches the crawler while it works.
//
// The crawler walks one session at a time (the front of mCrawlQueue while
// mSessionRunning) and serves Extract commands one at a time in the order
// sent; mPendingExtracts keeps that order, for indexing and for clients
// alike, so its head is the file the crawler works on. The watch is armed
// for that file's allowance, or, while a walk runs with no extraction
// outstanding, for the longest allowance between two results.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/processservices.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Items the crawler reports before it waits to be resumed.
constexpr int kPauseAfterItems = 100;
// Deaths of the crawler at one point of a walk before that walk is given up.
constexpr int kWalkDeathsBeforeGivingUp = 3;
// Deaths of the crawler while extracting one file before the file is ignored.
constexpr int kExtractionDeathsBeforeIgnoring = 2;
// A deadline passed by this much or more means the indexer itself was
// suspended (the machine slept): the allowance starts again.
constexpr int64_t kSleepGapSeconds = 31;

int64_t Now() { return GetDateTimeServices()->GetCurrentTime(); }

std::string ToUTF8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

ustring ToUTF16(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// Paths go to and from std::filesystem as UTF-8 (its narrow strings are the
// ANSI code page on Windows).
std::filesystem::path PathOfUTF8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string UTF8OfPath(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The index folder as a walk of location meets it, when the index lies
// inside it (both taken through their links); empty otherwise.
ustring IndexFolderInside(const std::string& index, const ustring& location)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path realIndex = fs::canonical(PathOfUTF8(index), error);
    if (error)
        return ustring();
    const std::string top = EncodePathUTF8(location);
    const fs::path realTop = fs::canonical(PathOfUTF8(top), error);
    if (error)
        return ustring();
    const fs::path inside = realIndex.lexically_relative(realTop);
    if (inside.empty() || inside == "." || *inside.begin() == "..")
        return ustring();
    return DecodePathUTF8(UTF8OfPath((PathOfUTF8(top) / inside).lexically_normal()));
}

}  // namespace

// ---- Queueing ----

void Indexer::QueueCrawlerSession(const IndexedLocation& location, int pathFlags, int phase, const ustring& resumePath,
                                  int resumeProgress, bool startsUpdate)
{
    QueueCrawlerSessionFrom(location, pathFlags, phase, resumePath, resumeProgress, startsUpdate, 1);
}

bool Indexer::QueueCrawlerSessionFrom(const IndexedLocation& location, int pathFlags, int phase,
                                      const ustring& resumePath, int resumeProgress, bool startsUpdate, size_t from)
{
    if (!location.mEnabled)
        return false;
    if (!CheckAvailbleDiskSpace(true, false))
        return false;
    if (mCrawlQueue.HasDuplicate(location, phase, std::max<size_t>(from, 1)))
        return false;
    CrawlerQueueElem entry;
    entry.kind = CrawlerQueueElem::QueueSession;
    entry.location = location;
    entry.pathFlags = pathFlags;
    entry.phase = phase;
    entry.resumePath = resumePath;
    entry.resumeProgress = resumeProgress;
    entry.startsUpdate = startsUpdate;
    mCrawlQueue.Append(entry);
    SaveCrawlQueue();
    return true;
}

void Indexer::SaveCrawlQueue() { WriteConfigFile(true); }

// An update of every enabled location. While a whole update is already queued
// its pruning is kept, and this one only queues again what is not queued: a
// second pair of markers would prune everything the second update did not
// walk itself. Otherwise every enabled location is walked inside this update,
// also when an earlier entry of the queue names it, so that the pruning at
// its end knows every document.
void Indexer::HandleUpdate()
{
    if (mCrawlQueue.Empty())
        mLastUpdateStartDate = Now();
    const std::vector<IndexedLocation>& locations = mConfig.mSettings.mLocations;
    if (locations.empty())
        return;
    if (mCrawlQueue.WholeUpdatePending()) {
        for (const IndexedLocation& location : locations)
            QueueCrawlerSessionFrom(location, kLocationPathFlags, PhaseUpdate, ustring(), 0, false, 1);
        return;
    }
    mCrawlQueue.AppendMarker(CrawlerQueueElem::QueueUpdateBegin);
    const size_t from = mCrawlQueue.Size();
    bool added = false;
    for (const IndexedLocation& location : locations)
        if (QueueCrawlerSessionFrom(location, kLocationPathFlags, PhaseUpdate, ustring(), 0, !added, from))
            added = true;
    if (added)
        mCrawlQueue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd);
    else
        mCrawlQueue.PopLast();  // a begin marker without sessions would only leave orphan tracking on
}

void Indexer::HandleUpdatePath(mxml_node_t* element)
{
    ustring path;
    if (!XMLHelper::GetString(element, WimbrelProtocol::path, path, true) || path.empty())
        return;
    bool invisible = false;
    XMLHelper::GetBool(element, WimbrelProtocol::indexInvisible, invisible);
    IndexedLocation location;
    location.mEnabled = true;
    location.mPath = path;
    location.mFileTypes = kAllFileTypes;
    location.mIndexInvisibleFiles = invisible;
    mCrawlQueue.AppendMarker(CrawlerQueueElem::QueueUpdateBegin);
    const size_t before = mCrawlQueue.Size();
    QueueCrawlerSessionFrom(location, kPathUpdatePathFlags, PhaseUpdate, ustring(), 0, true, 1);
    if (mCrawlQueue.Size() > before)
        mCrawlQueue.AppendMarker(CrawlerQueueElem::QueueUpdateEnd, path);
    else
        mCrawlQueue.PopLast();
}

// Sessions saved by an interrupted first crawl are resumed instead.
void Indexer::QueueFirstCrawlOfEmptyIndex()
{
    if (!mResumeList.empty())
        return;
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compaction = 0;
    mEngine->Statistics(docs, deleted, words, size, compaction);
    if (docs - deleted != 0 || mConfig.mSettings.mLocations.empty() || mIndexState != kIndexStateIdle)
        return;
    mResumeList.clear();
    WriteConfigFile(true);
    bool first = true;
    for (const IndexedLocation& location : mConfig.mSettings.mLocations) {
        const size_t before = mCrawlQueue.Size();
        QueueCrawlerSession(location, kLocationPathFlags, PhaseNames, ustring(), 0, first);
        if (mCrawlQueue.Size() > before)
            first = false;
    }
}

void Indexer::ProcessResumeList()
{
    if (mResumeList.empty())
        return;
    const std::vector<ResumeItem> items = mResumeList;
    mResumeList.clear();
    bool first = true;
    for (const ResumeItem& item : items) {
        if (!item.mLocation.mEnabled)
            continue;
        QueueCrawlerSession(item.mLocation, item.mPathFlags, item.mPhase, item.mResumePath, item.mResumeProgress,
                            first);
        first = false;
    }
    WriteConfigFile(true);
}

// ---- Aborts ----

void Indexer::AbortAndRemoveAllLocationsFromQueue()
{
    if (mSessionRunning) {
        QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind,
                            mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::abortCrawling));
        mSessionAborted = true;
        mCrawlQueue.Front().aborted = true;
        mCrawlQueue.RemoveAllButFront();
    } else {
        // Nothing walks: nothing is left to wait for a walk's end.
        mCrawlQueue.Clear();
    }
    SaveCrawlQueue();
    RebuildCrawlCut();
}

void Indexer::AbortAndRemoveLocationFromQueue(const IndexedLocation& location)
{
    if (mSessionRunning) {
        if (IdenticalLocationSignatures(mCrawlQueue.Front().location, location)) {
            QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind,
                                mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::abortCrawling));
            mSessionAborted = true;
        }
    } else if (mCrawlQueue.FrontIsSession() && IdenticalLocationSignatures(mCrawlQueue.Front().location, location)) {
        mCrawlQueue.PopFront();
    }
    mCrawlQueue.RemoveLocationButFront(location);
    SaveCrawlQueue();
    RebuildCrawlCut();
}

void Indexer::AbortSessionForDiskSpace()
{
    if (!mSessionRunning)
        return;
    mCrawlQueue.Front().aborted = true;
    mSessionAborted = true;
    mAbortedForDiskSpace = true;
}

// ---- Starting sessions ----

void Indexer::CheckCrawlerQueue()
{
    // After a failed write, nothing walks before the index is opened again.
    if (mIndexState != kIndexStateIdle || mSessionRunning || !mEngine || mRebuildPending || mWritesLost)
        return;
    for (;;) {
        if (mCrawlQueue.Empty())
            return;
        CrawlerQueueElem& front = mCrawlQueue.Front();
        if (front.kind == CrawlerQueueElem::QueueUpdateBegin) {
            mPruneOrphans = true;
            mPruningBlocked = false;
            mSeenDocs.clear();
            mCrawlQueue.PopFront();
            continue;
        }
        if (front.kind == CrawlerQueueElem::QueueUpdateEnd) {
            // Its sessions were removed before they ran: released without
            // pruning, which would remove what nobody walked.
            ustring updatePath;
            mCrawlQueue.TakeOrphanEndMarker(updatePath);
            if (mPruneOrphans)
                mOrphanFilesNotPruned = true;
            mPruneOrphans = false;
            mSeenDocs.clear();
            if (mCrawlQueue.Empty())
                mLastUpdateStopDate = Now();
            SaveCrawlQueue();
            continue;
        }
        break;
    }
    if (!CheckAvailbleDiskSpace(true, false))
        return;

    CrawlerQueueElem& session = mCrawlQueue.Front();
    if (session.phase != PhaseUpdate && session.phase != PhaseNames && session.phase != PhaseContents)
        session.phase = PhaseUpdate;  // only a hand-edited Config brings another value
    mItemsSeen = 0;
    mExtractableSeen = 0;
    mLastReportedPath.clear();

    const IndexedLocation& location = session.location;
    // The folders as the walk writes its paths: the excluded ones are
    // compared with those, the documents it reports are kept under them.
    const ustring top = WalkedForm(location.mPath);
    mxml_node_t* start = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::startCrawling);
    XMLHelper::AddString(start, CrawlerCommand::startCrawlingPath, top, true);
    XMLHelper::AddInt(start, CrawlerCommand::startCrawlingPathFlags, session.pathFlags);
    XMLHelper::AddBool(start, CrawlerCommand::startCrawlingOnlyExtractable, session.phase == PhaseContents);
    for (const ustring& folder : location.mIgnoredFolders)
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingIgnoreFolder, WalkedForm(folder), true);
    // The index never indexes itself.
    if (const ustring own = IndexFolderInside(mIndexPath, top); !own.empty())
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingIgnoreFolder, own, true);
    for (const ustring& pattern : location.mOnlyIndexInsideFolderPatterns)
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingOnlyIndexInsideFolderPattern, pattern, true);
    for (const ustring& pattern : location.mOnlyIndexFilePatterns)
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingOnlyIndexFilePattern, pattern, true);
    XMLHelper::AddBool(start, CrawlerCommand::startCrawlingIndexInvisibleFiles, location.mIndexInvisibleFiles);
    XMLHelper::AddInt(start, CrawlerCommand::startCrawlingPauseAfterNbItems, kPauseAfterItems);
    int restored = 0;
    if (!session.resumePath.empty()) {
        XMLHelper::AddString(start, CrawlerCommand::startCrawlingResumeAt, session.resumePath, true);
        session.resumePath.clear();
        restored = session.resumeProgress;
        session.resumeProgress = 0;
        WriteConfigFile(true);
    }

    const int64_t now = Now();
    mSessionStart = now;
    switch (session.phase) {
    case PhaseContents:
        mIndexState = kIndexStateContents;
        if (session.startsUpdate) {
            mItemsDoneAtStart = restored;
            mItemsDone = restored;
            mProgressStart = now;
        }
        mItemsTotal = mItemsNextPhase;
        break;
    case PhaseNames:
        mIndexState = kIndexStateNames;
        if (session.startsUpdate) {
            mItemsDoneAtStart = restored;
            mItemsDone = restored;
            mItemsNextPhase = 0;
        }
        mItemsTotal = 0;
        break;
    default: {
        mIndexState = kIndexStateUpdate;
        if (session.startsUpdate) {
            mItemsDoneAtStart = restored;
            mItemsDone = restored;
            mProgressStart = now;
        }
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        mEngine->Statistics(docs, deleted, words, size, compaction);
        mItemsTotal = docs - deleted;
        break;
    }
    }
    mSessionRunning = true;
    // A flag left by an abort while nothing walked never discards this session.
    mSessionAborted = false;
    mAbortedForDiskSpace = false;
    mCrawlingPausedPending = false;
    mCrawlingDonePending = false;
    mEngine->StartBatchSession();
    ++mBatchDepth;
    QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind, start);
    SetupCrawlerExtractionTimeout();
}

// ---- Extractions and the watch ----

void Indexer::SendExtractCommand(const std::string& path, bool forClient)
{
    mxml_node_t* extract = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::extract);
    XMLHelper::AddString(extract, CrawlerCommand::extractPath, path, true);
    QueueCrawlerCommand(CrawlerCommandSender::kExtractorCommandKind, extract);
    mPendingExtracts.push_back(PendingExtract{path, forClient});
    if (mPendingExtracts.size() == 1)
        SetupCrawlerExtractionTimeout();
}

void Indexer::RequestDocContent(WimbrelServer* session, int tag, const std::string& path)
{
    mContentQueries.push_back(ContentQuery{session, tag, path});
    SendExtractCommand(path, true);
}

void Indexer::SetupCrawlerExtractionTimeout()
{
    if (!mPendingExtracts.empty()) {
        const PendingExtract& head = mPendingExtracts.front();
        uint64_t size = 0;
        if (!head.forClient) {
            for (const DocExtraction& extraction : mExtractions) {
                DocDataFields fields;
                mDocData.ExtractDocData(extraction.docData, fields);
                if (head.path == fields.mPath) {
                    size = fields.mFileSize < 0 ? 0 : static_cast<uint64_t>(fields.mFileSize);
                    break;
                }
            }
        }
        mExtractionFileSize = size;
        mExtractionStart = Now();
        mExtractionTimeout =
            ExtractionAllowance(size, mCrawlerMinTimeout, mCrawlerMaxTimeout, mCrawlerTimeoutByMegabyte);
        return;
    }
    if (mSessionRunning && !mCrawlingDonePending && !mCrawlingPausedPending) {
        // A walk: the crawler owes the next result.
        mExtractionFileSize = 0;
        mExtractionStart = Now();
        mExtractionTimeout = static_cast<unsigned>(std::max(mCrawlerMaxTimeout, mCrawlerMinTimeout));
        return;
    }
    mExtractionStart = 0;
    mExtractionTimeout = 0;
    mExtractionFileSize = 0;
}

bool Indexer::CrawlerAnswerWaiting()
{
    IndexerAction::Action action;
    while (mActions.TimedGet(&action, 0))
        mActionQueues[action.priority].push_back(action);
    const auto& queue = mActionQueues[IndexerAction::kCrawlerPriority];
    return std::any_of(queue.begin(), queue.end(), [](const IndexerAction::Action& waiting) {
        return waiting.kind == IndexerAction::ActionCrawlerResult || waiting.kind == IndexerAction::ActionCrawlerGone;
    });
}

void Indexer::CheckCrawlerExtractionTimeout()
{
    if (mExtractionTimeout == 0 || mExtractionStart == 0)
        return;
    const int64_t deadline = mExtractionStart + mExtractionTimeout;
    const int64_t now = Now();
    if (now <= deadline)
        return;
    // An answer received in time but waiting behind other actions: the
    // crawler did its work; the watch starts again when it is handled.
    if (CrawlerAnswerWaiting()) {
        mExtractionStart = now;
        return;
    }
    const int64_t late = now - deadline;
    if (late < kSleepGapSeconds && AllowForGrownFile(now))
        return;
    const double megabytes = static_cast<double>(mExtractionFileSize) / 1024.0 / 1024.0;
    if (late < kSleepGapSeconds) {
        if (mCrawlerPID != 0) {
            mLog->TimedLog("### The crawler was hanging (%d seconds allowed, %d ellapsed, file size=%01.3f MB); it has "
                           "been force-quit ###\n",
                           static_cast<int>(mExtractionTimeout), static_cast<int>(now - mExtractionStart), megabytes);
            GetProcessServices()->KillProcess(mCrawlerPID);
        }
        mExtractionStart = 0;
        mExtractionTimeout = 0;
        return;
    }
    mLog->TimedLog("### the machine seems to have woke up from sleep (%d seconds allowed, %d ellapsed, file "
                   "size=%01.3f MB); extending crawler timeout ###\n",
                   static_cast<int>(mExtractionTimeout), static_cast<int>(now - mExtractionStart), megabytes);
    mExtractionStart = now;
}

namespace {

// The size of the file at path (a link text), or -1: looked at by a thread of
// its own and waited for a short while, as on a stalled network mount the
// look hangs as the crawler's read did.
long long SizeLookedAtWithin(const std::string& path, std::chrono::milliseconds wait)
{
    auto found = std::make_shared<std::promise<long long>>();
    std::future<long long> size = found->get_future();
    std::thread([found, path] {
        long long bytes = -1;
        try {
            bytes = CFileSpec(DecodePathUTF8(LinkTextToPath(path)), false).GetFileSize();
        } catch (...) {
        }
        found->set_value(bytes);
    }).detach();
    if (size.wait_for(wait) != std::future_status::ready)
        return -1;
    return size.get();
}

}  // namespace

// A file that grew since the walk measured it (a log being written, a
// download ending) is allowed the time of its size as it is read: true when
// that allowance has not run out.
bool Indexer::AllowForGrownFile(int64_t now)
{
    if (mPendingExtracts.empty())
        return false;
    const PendingExtract& head = mPendingExtracts.front();
    const long long size = SizeLookedAtWithin(head.path, std::chrono::seconds(2));
    if (size <= 0 || static_cast<uint64_t>(size) <= mExtractionFileSize)
        return false;
    const unsigned allowance = ExtractionAllowance(static_cast<uint64_t>(size), mCrawlerMinTimeout,
                                                   mCrawlerMaxTimeout, mCrawlerTimeoutByMegabyte);
    mExtractionFileSize = static_cast<uint64_t>(size);
    if (allowance <= mExtractionTimeout)
        return false;
    mExtractionTimeout = allowance;
    // A client's request was not walked: its size was not known.
    mLog->TimedLog(head.forClient ? "%s is %01.3f MB: the crawler is allowed %d seconds to read it\n"
                                  : "%s has grown to %01.3f MB since it was walked: the crawler is allowed %d "
                                    "seconds to read it\n",
                   head.path.c_str(), static_cast<double>(size) / 1024.0 / 1024.0, static_cast<int>(allowance));
    return now <= mExtractionStart + static_cast<int64_t>(mExtractionTimeout);
}

// ---- The crawler died ----

void Indexer::NoteCrawlerDeath()
{
    if (mLog->mDetailMask & kLogCrawlerProcess)
        mLog->Log("The crawler has exited; exctration queue size=%d\n", static_cast<int>(mExtractions.size()));
    if (!mPendingExtracts.empty()) {
        // The crawler serves extractions in order: it died on the first.
        const std::string path = mPendingExtracts.front().path;
        if (mLog->mDetailMask & kLogCrawlerProcess)
            mLog->Log("    The crawler was exctracting %s\n", path.c_str());
        const ustring path16 = ToUTF16(path);
        // A crawler killed from outside (a user, the out-of-memory killer)
        // dies once: the file is tried again, and ignored on a second death.
        if (++mExtractionDeaths[path16] >= kExtractionDeathsBeforeIgnoring) {
            mExtractionDeaths.erase(path16);
            std::vector<ustring>& ignored = mConfig.mSettings.mIgnoredFiles;
            if (std::find(ignored.begin(), ignored.end(), path16) == ignored.end())
                ignored.push_back(path16);
            mBlacklistUpdated = true;
            mLog->TimedLog("### the crawler died twice extracting %s; its contents are ignored until it "
                           "changes ###\n",
                           path.c_str());
        } else {
            mLog->TimedLog("### the crawler died extracting %s; it is tried once more ###\n", path.c_str());
        }
        if (mSessionRunning) {
            mResumePath = mPendingExtracts.front().forClient ? ToUTF16(mLastReportedPath) : path16;
            mResumeProgress = mItemsDone;
        }
    } else if (mSessionRunning) {
        // Died while walking: the walk goes on from the last item it reported,
        // unless it died there again and again.
        mResumePath = ToUTF16(mLastReportedPath);
        mResumeProgress = mItemsDone;
        const ustring point = LocationSignature(mCrawlQueue.Front().location) + ustring(1, '\n') + mResumePath;
        if (point == mWalkDeathPoint) {
            ++mWalkDeaths;
        } else {
            mWalkDeathPoint = point;
            mWalkDeaths = 1;
        }
        if (mWalkDeaths >= kWalkDeathsBeforeGivingUp) {
            mLog->TimedLog("### the crawler died %d times walking %s after %s; this walk is given up ###\n",
                           mWalkDeaths, ToUTF8(mCrawlQueue.Front().location.mPath).c_str(),
                           mLastReportedPath.empty() ? "its start" : mLastReportedPath.c_str());
            mCrawlQueue.PopFront();
            mResumePath.clear();
            mResumeProgress = 0;
            mWalkDeaths = 0;
            mWalkDeathPoint.clear();
        }
    }
}

void Indexer::ResumeAfterCrawlerRelaunch()
{
    // Content requests the crawler can no longer answer get an empty answer.
    for (const ContentQuery& query : mContentQueries) {
        mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::documentContent);
        XMLHelper::AddInt(answer, WimbrelProtocol::tag, query.tag);
        for (const char* field : {WimbrelProtocol::content, WimbrelProtocol::title, WimbrelProtocol::people,
                                  WimbrelProtocol::keywords, WimbrelProtocol::otherMetadata, WimbrelProtocol::language,
                                  WimbrelProtocol::tags, WimbrelProtocol::displayName})
            XMLHelper::AddString(answer, field, std::string());
        Reply(query.session, answer);
    }
    mContentQueries.clear();
    mExtractions.clear();
    mPendingExtracts.clear();
    // The batch the lost session opened is closed, so the engine's batch
    // nesting comes back to zero.
    for (; mBatchDepth > 0; --mBatchDepth)
        mEngine->StopBatchSession();
    mSessionRunning = false;
    mSessionAborted = false;
    mAbortedForDiskSpace = false;
    mCrawlingDonePending = false;
    mCrawlingPausedPending = false;
    SetupCrawlerExtractionTimeout();
    mCrawlQueue.Clear();
    mResumeList.clear();
    mPruneOrphans = false;
    mSeenDocs.clear();
    mIndexState = mDiskShort ? kIndexStateDiskFull : kIndexStateIdle;
    ReadConfigFile();
    mResumePath.clear();
    mResumeProgress = 0;
    ProcessResumeList();
    CheckCrawlerQueue();
}

// ---- Administration of the crawl ----

bool Indexer::HandleCrawlAdmin(const std::string& command, mxml_node_t* element, bool& success, mxml_node_t*& data)
{
    data = nullptr;
    if (command == WimbrelProtocol::getIndexStatus)
        data = HandleGetStatus();
    else if (command == WimbrelProtocol::updateIndex)
        HandleUpdate();
    else if (command == WimbrelProtocol::abortUpdate)
        AbortAndRemoveAllLocationsFromQueue();
    else if (command == WimbrelProtocol::updatePath)
        HandleUpdatePath(element);
    else
        return false;
    success = true;
    return true;
}

mxml_node_t* Indexer::HandleGetStatus() { return IndexStatus(false); }

Indexer::StatusFigures Indexer::CurrentStatusFigures() const
{
    StatusFigures f;
    f.resumePending = !mResumeList.empty();
    f.indexState = mIndexState;
    f.sessionRunning = mSessionRunning;
    f.queueEmpty = mCrawlQueue.Empty();
    f.incomplete = mIncomplete;
    f.rebuilding = mRebuilding;
    f.rebuildEndsNow = RebuildEndsNow();
    f.blacklistUpdated = mBlacklistUpdated;
    f.orphanFilesNotPruned = mOrphanFilesNotPruned;
    f.itemsDone = mItemsDone;
    f.itemsTotal = mItemsTotal;
    f.itemsDoneAtStart = mItemsDoneAtStart;
    f.itemsNextPhase = mItemsNextPhase;
    f.filesAdded = mFilesAdded;
    f.filesChanged = mFilesChanged;
    f.filesRemoved = mFilesRemoved;
    f.progressStart = mProgressStart;
    f.lastUpdateStopDate = mLastUpdateStopDate;
    return f;
}

void Indexer::PublishStatus()
{
    const StatusFigures figures = CurrentStatusFigures();
    CMutexLocker lock(mStatusMutex);
    mPublishedStatus = figures;
    mStatusPublished = true;
}

mxml_node_t* Indexer::IndexStatus(bool shared)
{
    StatusFigures f;
    if (shared) {
        CMutexLocker lock(mStatusMutex);
        if (!mStatusPublished)
            return nullptr;
        f = mPublishedStatus;
    } else {
        f = CurrentStatusFigures();
    }
    // What a shared answer would have to change: the indexer thread answers.
    if (shared && (f.resumePending || (f.indexState == kIndexStateIdle && f.blacklistUpdated) || f.rebuildEndsNow))
        return nullptr;
    mxml_node_t* status = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::resultIndexStatus);
    if (f.resumePending) {
        ProcessResumeList();
        XMLHelper::AddInt(status, WimbrelProtocol::resultStatus, kIndexStateNames);
        return status;
    }
    // Idle only once nothing is queued: between two sessions of an update,
    // and before its first starts, the update still runs.
    const bool pending = f.indexState == kIndexStateIdle && (f.sessionRunning || !f.queueEmpty);
    // An idle index that a full disk left incomplete reports the disk full
    // until an update ends, also after a restart with room.
    const int reported = pending                                             ? kIndexStateNames
                         : f.indexState == kIndexStateIdle && f.incomplete ? kIndexStateDiskFull
                                                                             : f.indexState;
    XMLHelper::AddInt(status, WimbrelProtocol::resultStatus, reported);
    if (shared ? f.rebuilding : IndexBeingRebuilt())
        XMLHelper::AddBool(status, WimbrelProtocol::resultRebuilding, true);
    if (f.incomplete)
        XMLHelper::AddBool(status, WimbrelProtocol::resultIncomplete, true);
    switch (f.indexState) {
    case kIndexStateIdle:
        if (f.blacklistUpdated) {
            XMLHelper::AddBool(status, WimbrelProtocol::resultBlacklistUpdated, true);
            mBlacklistUpdated = false;
        }
        break;
    case kIndexStateContents:
    case kIndexStateUpdate: {
        // The total is an estimate (files added meanwhile, a resumed count):
        // never reported below what is done.
        XMLHelper::AddInt(status, WimbrelProtocol::resultItemsDone, f.itemsDone);
        XMLHelper::AddInt(status, WimbrelProtocol::resultItemsTotal, std::max(f.itemsTotal, f.itemsDone));
        const unsigned done = static_cast<unsigned>(f.itemsDone - f.itemsDoneAtStart);
        const unsigned total = static_cast<unsigned>(f.itemsTotal - f.itemsDoneAtStart);
        const float fraction = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / total);
        const int64_t elapsed = Now() - f.progressStart;
        if (fraction > 0 && (elapsed > 9 || fraction >= 0.01f)) {
            const long long remaining =
                fraction >= 1 ? 0 : static_cast<long long>(elapsed / fraction * (1 - fraction) + 0.5);
            if (remaining >= 0)
                XMLHelper::AddInt(status, WimbrelProtocol::resultTimeRemaining, static_cast<int>(remaining));
        }
        break;
    }
    case kIndexStateNames:
        XMLHelper::AddInt(status, WimbrelProtocol::resultItemsDone, f.itemsDone);
        XMLHelper::AddInt(status, WimbrelProtocol::resultItemsNextPhase, f.itemsNextPhase);
        break;
    default:
        break;
    }
    XMLHelper::AddInt(status, WimbrelProtocol::resultFilesAdded, f.filesAdded);
    XMLHelper::AddInt(status, WimbrelProtocol::resultFilesChanged, f.filesChanged);
    XMLHelper::AddInt(status, WimbrelProtocol::resultFilesRemoved, f.filesRemoved);
    XMLHelper::AddBool(status, WimbrelProtocol::resultOrphanFilesNotPruned, f.orphanFilesNotPruned);
    XMLHelper::AddDateTime(status, WimbrelProtocol::resultLastUpdateDate, f.lastUpdateStopDate);
    // A closed index (see ReopenClosedIndex) shows the figures last read.
    int documents = 0;
    long long size = 0, compactionSize = 0;
    {
        CMutexLocker lock(mFiguresMutex);
        // Open or closed as a compaction step beside it leaves it. Only
        // reads: a status goes on while a flush or a merge syncs its files.
        WimbrelReadHold hold(*mEngine);
        if (mEngine->IsOpen()) {
            int docs = 0, deleted = 0, words = 0;
            mEngine->Statistics(docs, deleted, words, mLastIndexSize, mLastCompactionSize);
            mLastDocumentCount = docs - deleted;
        }
        documents = mLastDocumentCount;
        size = mLastIndexSize;
        compactionSize = mLastCompactionSize;
    }
    XMLHelper::AddInt(status, WimbrelProtocol::resultDocumentCount, documents);
    XMLHelper::AddInt(status, WimbrelProtocol::resultIndexSizeKB, static_cast<int>(size / 1024));
    XMLHelper::AddInt(status, WimbrelProtocol::resultIndexCompactSizeKB, static_cast<int>(compactionSize / 1024));
    return status;
}
