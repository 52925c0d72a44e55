#pragma once
// Indexer: Culler's core object, owning everything of one running index: the
// open engine, the action, crawler-command and exception pipes, the three
// priority queues of the action loop, the crawler link, the query listener and
// the starter settings model.
//
// Threads: Run is the indexer thread; it alone writes the fields below (the
// clients' requests it takes run on mRequestRunner's thread while it waits).
// The clients' read-only queries (AnswerOnSessionThread) run on their
// sessions' threads, holding mGate shared: they read the engine (its own
// mutex) and what the indexer thread changes only while it holds mGate
// exclusively, which it does but while it waits for work or runs an engine
// operation alone. Every other thread reaches it through mActions (actions),
// mThreadExceptions (exception copies) and, for the crawler command sender,
// mCrawlerCommands.
// Terminate may be called from any thread (not from a signal handler): it
// posts a Quit action.
//
// Start: params file -> starter settings -> settings watcher -> Config ->
// index log -> open index (rebuilt when damaged) -> crawler launch and link ->
// listener -> result file. Stop (Quit, SIGTERM, a failed crawler relaunch):
// crawler link torn down, listener aborted, index closed (also after a
// failure in the loop), Config marked stopped, "Stopping Indexer" logged.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/wimbrel.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/loginthrottle.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/pipe.h"
#include "foundation/settings/startersettings.h"
#include "indexer/crawlerlinkthreads.h"
#include "indexer/crawlqueue.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexeraction.h"
#include "indexer/querygate.h"
#include "indexer/requestrunner.h"
#include "indexer/searchrequest.h"
#include "indexer/updateschedule.h"

class CLaunchLock;
class CLogFile;
class CSSLConnection;
class WimbrelListener;
class WimbrelServer;
class StarterSettingsWatcher;

// Log mask bits of optional lines.
inline constexpr unsigned kLogCrawlerProcess = 0x80;
inline constexpr unsigned kLogProgress = 0x40;
inline constexpr unsigned kLogNewDocument = 0x20;
inline constexpr unsigned kLogDocumentAdded = 0x10;
inline constexpr unsigned kLogAddingBlock = 0x08;
inline constexpr unsigned kIndexerLogMask = 0xc5;
// Size limit of the indexer's logs.
inline constexpr long long kIndexerLogLimit = 8 * 1024 * 1024;

inline constexpr char kIndexerTempLogName[] = "WimbrelIndexer temp.log";
inline constexpr char kIndexerLogName[] = "WimbrelIndexer.log";
inline constexpr auto& kIndexBaseName = kIndexFileBaseName;

// 'Indx' what numbers of the indexer's own failures.
inline constexpr int kIndxWhatAlreadyOpen = 1;
inline constexpr int kIndxWhatNotOpen = 2;
inline constexpr int kIndxWhatBadWelcome = 3;
inline constexpr int kIndxWhatBadVersion = 4;
inline constexpr int kIndxWhatCrawlerExited = 5;
inline constexpr int kIndxWhatNoParentFolder = 6;
// The index's files are held by another process: an indexer of the index
// that runs, or one that did not end within the wait.
inline constexpr int kIndxWhatIndexHeld = 7;
// How long a start waits for an index whose files another process holds
// (its indexer of a moment ago, still ending).
inline constexpr double kHeldIndexWaitSeconds = 20;
// 'Indx' when numbers.
inline constexpr int kIndxWhenOpen = 1;
inline constexpr int kIndxWhenClose = 2;
inline constexpr int kIndxWhenCrawler = 3;

// Index status values reported to clients.
inline constexpr int kIndexStateIdle = 100;
inline constexpr int kIndexStateDiskFull = 1;

// Free bytes the index's volume must keep for an index set of indexSize bytes:
// 10 times its size up to 1 GiB on the boot volume, 3 times up to 100 MiB on
// any other.
long long MinimumFreeSpace(long long indexSize, bool onBootVolume);
// Whether a failure of the engine means its volume has no room left: a commit
// refused for space, or a write that found the disk full.
bool IsDiskFullFailure(const HierarchicalException& failure);
// Whether a failed write of the engine can pass later as it is, what it held
// kept in memory: the disk full, or no file descriptor left for an open.
bool IsWriteShortage(const HierarchicalException& failure);
// Engine errors meaning the file set cannot be trusted: it is rebuilt.
bool IsDamagedIndex(const HierarchicalException& e);

class Indexer : public WimbrelDocDataComparator, public WimbrelDocDataSwapper, private SettingsChangeTarget {
public:
    explicit Indexer(const char* programPath);
    ~Indexer() override;

    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    // The whole life of the indexer; returns when it has stopped.
    void Run();
    // The termination path (any thread, not a signal handler): posts a Quit
    // admin action, whose handling logs "SIGTERM".
    void Terminate();
    // The launcher the params name; 0 for none, or before they are read.
    // A client that launched this indexer for itself is ended with; a
    // starter only until it has recorded the query port. Any thread.
    int LauncherPID() const { return mLauncherPID.load(); }
    // Whether this indexer ends now that its launcher is gone: always for a
    // client's, for a starter's source while the starter settings do not
    // record its query port (no later starter could reach it). Any thread.
    bool EndsWithGoneLauncher();
    // The launcher of an indexer that ends with it is gone: as Terminate.
    void LauncherGone();

    // The document-data records, in the open index's version (docdata.h).
    int CompareDocData(Wimbrel* engine, void* recordA, int sizeA, void* recordB, int sizeB) override;
    void SwapDocData(Wimbrel* engine, void* record, int size) override;

    // Whether the starter settings let peers of other machines in.
    bool AcceptsRemoteConnections();

    CPipe<IndexerAction::Action>& Actions() { return mActions; }
    CPipe<std::exception*>& ThreadExceptions() { return mThreadExceptions; }
    CPipe<CrawlerCommandSender::Command>& CrawlerCommands() { return mCrawlerCommands; }
    CLogFile* Log() const { return mLog; }
    // Whether TLS was set up from the starter settings (any thread).
    bool TLSReady() const { return mTLSReady.load(); }
    // Whether the index has accounts or an anonymous password (any thread);
    // without them only the owner's own sockets and the local login key get in.
    bool LoginNeeded() const { return mLoginNeeded.load(); }
    // Whether a key given by a peer of this machine is the local login key:
    // the one of the launch, or that of the running starter that lists this
    // index (a starter after the one that launched it, whose clients log in
    // with its key). Any thread.
    bool LocalLoginKeyFits(const std::string& key, bool peerLocal) const;
    // Failed logins of every session (any thread).
    LoginThrottle& Throttle() { return mLoginThrottle; }
    // Answers on the calling session's thread, beside the indexer thread, a
    // client's request that reads only (index information, login, Ping,
    // search, document data, the index status); its answer is put into the
    // session's reply pipe. False for a request the indexer thread answers
    // (an action): the others, and those that would change its state.
    bool AnswerOnSessionThread(mxml_node_t* request, bool admin, WimbrelServer* session);

    // Client sessions (session threads): join and leave the live list.
    void AddWimbrelServer(WimbrelServer* session);
    void RemoveWimbrelServer(WimbrelServer* session);
    // Ends the session idle longest, one that has not logged in before any
    // that has (listener thread, at the session limit); false when every
    // session is handling a request.
    bool EndIdlestSession();
    // Ends every client session (stop sequence) and waits a little for them.
    void EndSessions();
    unsigned short IndexerPortRangeFirst() const { return ClampPort(mStarterSettings.mIndexerPortRangeFirst); }
    unsigned short IndexerPortRangeLast() const { return ClampPort(mStarterSettings.mIndexerPortRangeLast); }
    const std::string& IndexPath() const { return mIndexPath; }

private:
    friend class CrawlerCommandSender;
    // The in-process harness of the session fuzz target: opens an index and
    // runs the action handling without crawler process or listener.
    friend class IndexerHarness;
    static unsigned short ClampPort(int port) { return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0; }
    friend class CrawlerResultReceiver;

    // --- Start and stop ---
    void StartUp();
    void RunLoop();
    void StopSequence();
    // False when the params file names a launcher that runs and is not this
    // process's parent: it is left for the indexer of that launch.
    bool ReadParams();
    void WriteResultFile(const HierarchicalException* failure);
    // Makes the index folder; a failure names it.
    void CreateIndexFolder(const CFileSpec& index);
    void OpenLogs();

    // --- Action loop ---
    void HandleNextActionByPriority(long& seconds);
    void HandleAction(IndexerAction::Action& action);
    void HandleAdmin(IndexerAction::Action& action);
    void HandleQuery(IndexerAction::Action& action);
    // The query's answer; shared: on a session's thread under mGate shared.
    void AnswerQuery(const std::string& command, int tag, IndexerAction::Action& action, bool shared);
    // A query failed on a session's thread: its failure answer goes through
    // the indexer thread, which notes the failure first (e: null for one
    // that is not hierarchical).
    void HandOverFailedQuery(const std::string& command, int tag, WimbrelServer* session,
                             const HierarchicalException* e);
    void HandleQueryFailed(IndexerAction::Action& action);
    // An administration command's answer holding data (null for none).
    static mxml_node_t* AdminAnswer(mxml_node_t* request, bool success, mxml_node_t* data);
    void HandleCrawlerResult(IndexerAction::Action& action);
    void HandleCrawlerGone();
    void HandleSettingsChanged();
    // An indexer launched to update quits once it is idle with nothing queued,
    // no client connected, and its source is not set to keep running.
    void QuitAfterUpdateOnLaunch();
    // Reads the starter settings again and applies the remote rule to the
    // listener and to the open sessions.
    void ReadStarterSettingsAgain();
    // Puts the answer into the session's reply pipe when it is still live.
    void Reply(WimbrelServer* session, mxml_node_t* answer);
    // The same for a query's answer written as text (see WimbrelServer::PutReply).
    void Reply(WimbrelServer* session, XMLTextWriter& answer);
    void GetIndexInfo(int tag, WimbrelServer* session);
    // 2 user accounts, 1 anonymous password, 3 no login needed.
    int CurrentLoginType();
    // Notes what the starter settings just read say to the session threads.
    void NoteStarterSettings();
    // The local login key of the running starter the settings record, read
    // from its key file; "" when no starter that lists this index runs.
    std::string RunningStarterKey();
    // Whether a right password could log the user in to this index.
    bool MayUseIndex(const std::string& user, bool adminRequested, bool local);
    void QuitWhenIndexDeleted();
    // Whether the index folder is gone ("no such folder"; any other failure
    // to look is not taken for it).
    bool IndexFolderGone() const;
    // Whether another folder took the place of the one whose index the
    // engine opened: its Config and files are another index's.
    bool IndexFolderReplaced() const;
    // Throws (not a folder of this index) when another folder is in its place.
    void ThrowWhenIndexFolderReplaced() const;
    // Whether another folder is in its place; the culler then ends.
    bool QuitWhenIndexFolderReplaced();
    // The same, throwing (not a folder of this index) when it ends.
    void EndWhenIndexFolderReplaced();
    // Whether the session may read the index now.
    bool SessionAdmitted(WimbrelServer* session);
    void RefuseBeforeLogin(int tag, const std::string& command, WimbrelServer* session);
    void AnswerFailedQuery(const std::string& command, int tag, WimbrelServer* session, int error);
    void HandleSearch(int tag, mxml_node_t* request, WimbrelServer* session);
    void DoSearch(int tag, const std::vector<SearchQuery>& queries, int maxResults, bool wantDocData,
                  WimbrelServer* session);
    void GetDocData(int tag, const std::vector<int>& docIDs, WimbrelServer* session);
    // Asks the crawler for the document's text; answered when its content comes.
    void GetDocContent(int tag, int docID, WimbrelServer* session);
    // Writes one Document per ID (ranks: one per ID, or null for none).
    void PrepareResultList(const std::vector<int>& docIDs, const std::vector<float>* ranks, bool withData,
                           XMLTextWriter& out);
    // Starts the text of a query's answer: the result root, then the answer
    // element and its Tag.
    static void StartTextAnswer(XMLTextWriter& out, const char* answerName, int tag);
    void Login(int tag, IndexerAction::Action& action);

    // --- Exceptions ---
    void LogException(const HierarchicalException& e);
    void LogException();
    void LogExceptionPipe();
    void LogCurrentException();

    // --- Config file ---
    void ReadConfigFile();
    void WriteConfigFile(bool running) override;

    // --- Index ---
    void OpenIndex(const std::string& indexPath);
    void MakePackageFolder(const std::string& indexPath);
    // OpenIndex of the start, waiting while another process holds the
    // index's files; true when it waited.
    bool OpenIndexWhenLetGo();
    // The indexer (of this program) that the Config names, running, when it
    // is not this one: it holds the index and has not begun to end (an
    // ending one writes its Config without its number first); 0 when none.
    int OtherIndexerNamed() const;
    // Damage found while the index is open (what fails is answered as an
    // error, never as wrong results): logged once, the set marked so that a
    // stop before the rebuild still rebuilds it at the next start, and the
    // crawl stopped. RebuildDamagedIndex does the rest in the loop.
    void NoteIndexDamage(const HierarchicalException& e);
    // Once no crawler session runs: closes the damaged set, deletes it, opens
    // an empty one (tried again while that fails) and queues the first crawl
    // of every location, as a start with a damaged index does.
    void RebuildDamagedIndex();
    // Whether the index found damaged is still being rebuilt: from the damage
    // until the rebuild's crawl of its locations has run through (the queue
    // empty, no session, idle). Its searches and document requests are then
    // answered with errorIndexRebuilding, never with a short list.
    bool IndexBeingRebuilt();
    // Whether IndexBeingRebuilt would end the rebuild now.
    bool RebuildEndsNow() const;
    // Once the index being rebuilt can be written to: the rebuild's crawl is
    // queued (an earlier indexer's crawl goes on, else an update of every location).
    void ContinueRebuild();
    // A crawl of the rebuild was aborted or cut short (an abort, changed
    // settings): the rebuild walks every location again before it ends.
    void RebuildCrawlCut();
    // Whether a request to quit waits for the rebuild: while the index is
    // being rebuilt and the disk has room for it. An index left half rebuilt
    // stays refused until a later indexer ends the rebuild.
    bool QuitWaitsForRebuild() const;
    // Whether a client is connected (a session not ending; once the launcher
    // has ended, none of its own).
    bool ClientsConnected();
    // A quit that waited (for the rebuild, or for the clients still using
    // the index when the client that launched it went) comes once the
    // rebuild has ended (or stalled on a full disk) and, for an indexer
    // launched by a client, once no client is connected any more.
    void QuitWhenFree();
    void OpenEngine(const std::string& indexPath);
    // Opens the engine's file set in the folder (the engine exists).
    void OpenEngineSet(const std::string& indexPath);
    // What was indexed since the last commit (a run stopped midway) is
    // committed before the index closes: a search that reads the index
    // directly sees only what is committed, and the old versions of the
    // documents replaced meanwhile are gone already.
    void CommitBeforeClose();
    void CloseIndex();
    bool CheckAvailbleDiskSpace(bool force, bool assumeShort);
    void CalculateNextUpdateTime();

    // --- Crawl queue, sessions and extraction time-outs (indexer_crawl.cpp) ---
public:
    // A client's request for a file's content, answered when the crawler's
    // FileContent arrives (session: null for none).
    void RequestDocContent(WimbrelServer* session, int tag, const std::string& path);

private:
    void HandleUpdate() override;
    void QueueCrawlerSession(const IndexedLocation& location, int pathFlags, int phase, const ustring& resumePath,
                             int resumeProgress, bool startsUpdate) override;
    // As QueueCrawlerSession, duplicates looked for from position from on;
    // true when a session was added.
    bool QueueCrawlerSessionFrom(const IndexedLocation& location, int pathFlags, int phase,
                                 const ustring& resumePath, int resumeProgress, bool startsUpdate, size_t from);
    void AbortAndRemoveAllLocationsFromQueue() override;
    void AbortAndRemoveLocationFromQueue(const IndexedLocation& location) override;
    void ProcessResumeList();
    void CheckCrawlerQueue();
    // Queues the first crawl of every enabled location of an empty index.
    void QueueFirstCrawlOfEmptyIndex();
    void SendExtractCommand(const std::string& path, bool forClient);
    void SetupCrawlerExtractionTimeout();
    void CheckCrawlerExtractionTimeout();
    bool AllowForGrownFile(int64_t now);
    // True when a crawler result waits among the received actions (taken
    // from the action pipe first).
    bool CrawlerAnswerWaiting();
    // The crawl side of the crawler-gone handling: before the relaunch (the
    // file the crawler died on), and after it (queue rebuilt, sessions resumed).
    void NoteCrawlerDeath();
    void ResumeAfterCrawlerRelaunch();
    // The disk went short (or a write to the index failed) while a session
    // ran: the session ends as aborted, to be walked again.
    void AbortSessionForDiskSpace();
    // Sets or takes away the incomplete mark (WriteIncompleteMark).
    void SetIncomplete(bool incomplete);
    // Writes or removes the incomplete mark as mIncomplete says; one that
    // fails stays pending and is tried again by the loop (said once).
    void WriteIncompleteMark();
    // Admin commands of the crawl: true when command was one of them.
    bool HandleCrawlAdmin(const std::string& command, mxml_node_t* element, bool& success, mxml_node_t*& data);
    mxml_node_t* HandleGetStatus();
    // The status answer; shared: built from the figures last published,
    // changing no state, null when only the indexer thread may answer (what
    // it reports would change something).
    mxml_node_t* IndexStatus(bool shared);
    // What the status reports besides the engine's figures.
    struct StatusFigures {
        bool resumePending = false;
        int indexState = kIndexStateIdle;
        bool sessionRunning = false;
        bool queueEmpty = true;
        bool incomplete = false;
        bool rebuilding = false;
        bool rebuildEndsNow = false;
        bool blacklistUpdated = false;
        bool orphanFilesNotPruned = false;
        int itemsDone = 0;
        int itemsTotal = 0;
        int itemsDoneAtStart = 0;
        int itemsNextPhase = 0;
        int filesAdded = 0;
        int filesChanged = 0;
        int filesRemoved = 0;
        int64_t progressStart = 0;
        int64_t lastUpdateStopDate = 0;
    };
    StatusFigures CurrentStatusFigures() const;
    // Publishes the figures for the sessions' status answers: between two
    // actions, and before an administration command is answered, never in
    // the middle of a change (an engine operation beside the queries comes
    // in the middle of an action).
    void PublishStatus();
    void HandleUpdatePath(mxml_node_t* element);
    void SaveCrawlQueue();

    // --- Settings and compaction commands (indexer_admin.cpp) ---
    // GetSettings, SetSettings and CompactIndex: true when command was one of them.
    bool HandleIndexAdmin(const std::string& command, mxml_node_t* element, bool& success, mxml_node_t*& data);
    // Whether every enabled location that SetSettings adds names a folder of
    // this machine by its full path (a client sends what its user typed).
    bool NewLocationsAreFolders(mxml_node_t* element);
    // Asks the engine to compact; the action loop's steps do the work.
    void HandleCompact();
    // One step of the background purge of deleted documents when no crawler
    // session writes; true while the compaction has more to do.
    bool CompactStep();
    // The engine's part of a step, beside the queries.
    bool PartialCompactStep();
    // At the end of an update that left enough deleted documents for a
    // compaction: starts it as part of the update (true), which then ends
    // with it (EndUpdateAfterCompaction), so that an index is at its resting
    // size when an update ends.
    bool CompactBeforeUpdateEnds();
    void EndUpdateAfterCompaction();
    // After a compaction that could not open the index again (a full disk),
    // opens it again as soon as it can; meanwhile the index counts as short
    // of disk space. True while it stays closed.
    bool ReopenClosedIndex();

    // --- Crawler results (indexer_results.cpp) ---
    void HandleFileRef(mxml_node_t* node);
    // A path the crawler could not read for a reason that may pass.
    void HandleNotRead(mxml_node_t* node);
    void HandleFileContent(mxml_node_t* node);
    // A piece of a large content, kept for its FileContent.
    void HandleFileContentPiece(mxml_node_t* node);
    // How much of a document's contents AddToIndex is given.
    enum class ContentsRead {
        kNone,       // its name only
        kIndexed,    // its contents
        kUnsettled,  // contents read while the file may still have been changing
    };
    // contentPieces, when not null, gives the content (contentBytes of
    // UTF-8) instead of `content`. replacedDocID (when not -1): the old
    // version, removed with the add.
    void AddToIndex(const std::string& path, ContentsRead contents, const ustring& title, const ustring& content,
                    const ustring& people, const ustring& keywords, const ustring& otherMetadata,
                    const std::string& language, const ustring& tags, const ustring& displayName,
                    const DocData& record, WimbrelTextPieces* contentPieces = nullptr, size_t contentBytes = 0,
                    int replacedDocID = -1);
    // False when the engine found no room (the disk then counts as short) or
    // another write failed (IndexWritesLost).
    bool Commit();
    // Once the pending data grow large, starts merging them without flush
    // (they reach the disk with the next flush), a step at a time: between
    // two steps the clients' requests are answered, and the crawler's
    // results wait until the merge is done.
    void MergeWhenManyPending();
    // At a session's end the data still pending are merged in steps (a
    // client's request waits for one step at most), so that the end's flush
    // and commit find little left to do: false when there is no such merge,
    // else the session ends with it (MergeStep).
    bool MergeBeforeSessionEnds();
    // One step of that merge; false when none runs.
    bool MergeStep();
    // Runs part of the merge: a failure stops it, for lack of room as a
    // commit's would (the session ends), any other as BackgroundWriteFailed.
    void RunMergePart(const std::function<void()>& part);
    // Runs an engine operation that searches wait for (it holds the engine's
    // mutex) on mRequestRunner, at the priority of the user's programs: at
    // the indexer thread's own, a busy machine would keep the searches
    // waiting behind a holder that gets little of the processors.
    void RunEngineWrite(const std::function<void()>& work);
    // A write to the index failed: for lack of room or of a file descriptor
    // the disk counts as short (the running session ends, to be walked again
    // once the writes pass, and what the engine holds is flushed then) and
    // the failure is logged; any other failure is passed on.
    void IndexWriteFailed(const HierarchicalException& failure);
    // A write no caller waits on failed (a periodic flush, a merge while
    // indexing): the disk counts as short (IndexWriteFailed), or the failure
    // is logged and the index noted damaged; never passed on.
    void BackgroundWriteFailed(const HierarchicalException& failure);
    // A write to the index failed for another reason than a shortage (or a
    // merge step's write failed): the engine stores nothing more until the
    // index is opened again. Said once; the running session ends cut short
    // (nothing pruned, walked again), the index is marked incomplete, and
    // OpenAgainAfterWriteFailure opens it again once no session runs. (Its
    // folder gone, the session only ends cut short.)
    void IndexWritesLost(const HierarchicalException& failure);
    // Once no session runs and the incomplete mark is written, closes the
    // index IndexWritesLost left and opens it again at its last written
    // state (tried again every few seconds while the open fails); the
    // sessions cut short are walked then.
    void OpenAgainAfterWriteFailure();
    // Makes what was indexed durable (the periodic flush, and before a
    // resume point is kept): a failure is logged, never ends the indexer.
    bool FlushDurably();
    void TerminateCrawlerSession();
    void GetDocsAtAndInsidePath(const ustring& path, std::vector<int>& docIDs);
    // The documents of docIDs the update did not meet (sorted, once each).
    std::vector<int> Orphans(std::vector<int> docIDs);
    // How many of the documents are files (not folders).
    int CountFiles(const std::vector<int>& docIDs);
    void SessionFinished();

    // --- Crawler ---
    bool StartCrawlerAndCrawlerThreads();
    // Launches the crawler under the launch lock, which stays held until its
    // port is read (ConnectToLaunchedCrawler); false when it could not be
    // launched. A launched crawler that is not connected to is ended with
    // EndUnconnectedCrawler.
    bool LaunchCrawler(CLaunchLock& launchLock);
    // Connects to the crawler LaunchCrawler launched and starts the link
    // threads; false when there is nothing to connect to.
    bool ConnectToLaunchedCrawler(CLaunchLock& launchLock, bool launched);
    void EndUnconnectedCrawler();
    // At start-up the launched crawler's port is read on a thread of its
    // own, which lets the launch lock go at once, while the index opens (a
    // long open never holds other indexers' crawler launches). Its end is
    // waited for before connecting, or, when the start failed, after the
    // crawler is stopped.
    void StartCrawlerPortWait(CLaunchLock& launchLock);
    void EndCrawlerPortWait(bool stopCrawler);
    void WriteCrawlerParams();
    // Releases the launch lock once the crawler's port is known.
    CSSLConnection* ConnectToCrawler(CLaunchLock& launchLock);
    void WaitForCrawlerPort();
    bool StartStopRequested() const;
    void ConnectAndGreetCrawler(CSSLConnection* connection);
    void StopCrawlerThreads();
    void EndCrawlerProcess();
    void QueueCrawlerCommand(int kind, mxml_node_t* node);

    CLogFile* mLog = nullptr;
    std::string mAppPath;
    bool mQuit = false;
    // Damage was found while serving: the index is rebuilt in place.
    bool mRebuildPending = false;
    // Damage was found (at the start or while serving) and the rebuilt index
    // has not yet indexed its locations again.
    bool mRebuilding = false;
    // The crawl of the rebuild is queued: once it has run through, the rebuild ends.
    bool mRebuildCrawlQueued = false;
    bool mRebuildWalkAll = false;
    // A quit was asked while the index was being rebuilt, or by the gone
    // launcher while other clients used it: QuitWhenFree brings it.
    bool mQuitDeferred = false;
    bool mQuitDeferredByRebuild = false;
    // Indexing stopped for lack of disk space (or a failed write) and no
    // update has ended whole since (kept on disk as the incomplete mark):
    // searches are told so.
    bool mIncomplete = false;
    // The incomplete mark could not be written or removed: tried again.
    bool mIncompleteMarkPending = false;
    int64_t mNextIncompleteMarkTry = 0;
    // A write to the index failed (not for a shortage): nothing is stored
    // until it is opened again (OpenAgainAfterWriteFailure).
    bool mWritesLost = false;
    // That failure was said, and no session has ended committed since: a
    // failure again is not said again.
    bool mWritesLostSaid = false;
    // The open again after it failed, and was said so.
    bool mReopenFailureSaid = false;
    std::atomic<bool> mTerminateRequested{false};
    std::atomic<int> mLauncherPID{0};
    std::atomic<bool> mLauncherGone{false};
    // The quit posted by LauncherGone, not yet taken: only that quit waits
    // for the other clients to leave (a signal after it does not).
    std::atomic<bool> mLauncherQuitPending{false};
    // The query port once reported in the result file (0 before).
    std::atomic<int> mReportedQueryPort{0};

    CPipe<CrawlerCommandSender::Command> mCrawlerCommands{-1};
    CPipe<IndexerAction::Action> mActions{-1};
    std::deque<IndexerAction::Action> mActionQueues[IndexerAction::kPriorityCount];
    CPipe<std::exception*> mThreadExceptions{-1};

    CrawlerCommandSender* mCrawlerCommandSender = nullptr;
    CMutex mCrawlerCommandSenderMutex;
    CrawlerResultReceiver* mCrawlerResultReceiver = nullptr;
    CMutex mCrawlerResultReceiverMutex;
    WimbrelListener* mListener = nullptr;
    CMutex mListenerMutex;
    StarterSettingsWatcher* mWatcher = nullptr;
    // Runs the clients' queries that the indexer thread takes (a document's
    // content, and those AnswerOnSessionThread leaves to it) and the engine
    // operations searches wait for (RunEngineWrite) at the priority the
    // indexer thread gave up, while the indexer thread waits.
    std::unique_ptr<RequestRunner> mRequestRunner;
    // Held exclusively by the indexer thread, shared by the queries of the
    // sessions (see Threads above).
    QueryGate mGate;
    // Guards mStarterSettings and mStarterSettingsRead between the sessions'
    // queries, which read them again (login, index information).
    CMutex mStarterSettingsMutex;
    // Guards the figures last read (mLastDocumentCount...) between the
    // sessions' status answers.
    CMutex mFiguresMutex;
    // The status figures the sessions answer with (PublishStatus).
    CMutex mStatusMutex;
    StatusFigures mPublishedStatus;
    bool mStatusPublished = false;

    int mIndexState = kIndexStateIdle;
    int64_t mLastUpdateStartDate = 0;
    int64_t mLastUpdateStopDate = 0;
    Wimbrel* mEngine = nullptr;
    unsigned mIndexVersionMajor = 2;
    unsigned mIndexVersionMinor = 3;
    std::string mHomePath;
    std::string mIndexPath;
    bool mIndexOnBootVolume = false;
    UpdateSchedule mSchedule;
    int64_t mNextUpdateTime = 0;
    bool mDiskShort = false;
    // A write failed for lack of room since the last flush tried: the next
    // comes as soon as the disk has room again, not at the next period.
    bool mFlushWhenRoom = false;
    // The last write that failed for a shortage found no file descriptor
    // left rather than a full disk: said so in the log.
    bool mShortOfDescriptors = false;
    int64_t mNextDiskCheck = 0;
    // Whether the last read of the starter settings succeeded, and whether
    // they listed this index's source.
    bool mStarterSettingsRead = false;
    bool mSourceListed = false;
    // The index folder was seen missing: once on the last look, and for good
    // (nothing is written that would make it again).
    bool mIndexFolderMissing = false;
    // The folder whose index the engine first opened.
    FolderIdentity mIndexFolder;
    bool mIndexFolderReplacedSaid = false;
    bool mIndexDeleted = false;
    bool mIndexCheckErrorLogged = false;
    int64_t mNextIndexCheck = 0;
    int64_t mNextReopen = 0;
    // The index's figures last read, shown while it is closed.
    int mLastDocumentCount = 0;
    long long mLastIndexSize = 0;
    long long mLastCompactionSize = 0;
    int64_t mExtractionStart = 0;
    unsigned mExtractionTimeout = 0;
    int mCrawlerMinTimeout = 180;
    int mCrawlerMaxTimeout = 1800;
    int mCrawlerTimeoutByMegabyte = 60;
    uint16_t mCrawlerPort = 0;
    bool mFixedCrawlerPort = false;
    uint16_t mQueryPort = 0;
    int mSourceID = 0;
    StarterSettings mStarterSettings;
    bool mLogQuery = false;
    bool mUpdateAtLaunch = false;
    std::string mCrawlerPath;
    std::string mSourceKind;
    std::string mLocalLoginKey;
    int mCrawlerPID = 0;
    std::thread mCrawlerPortWait;
    std::exception_ptr mCrawlerPortFailure;
    unsigned mCrawlerMajorVersion = 0;
    unsigned mCrawlerMinorVersion = 0;
    bool mResultWritten = false;
    bool mConfigMarkedRunning = false;
    // The Config file could not be written for lack of room.
    bool mConfigWritePending = false;
    // Why the last Config write went on without its lock (empty: locked).
    std::string mConfigUnlockedSaid;
    std::atomic<bool> mTLSReady{false};
    std::atomic<bool> mLoginNeeded{true};
    // RunningStarterKey at the last reading of the starter settings.
    mutable CMutex mStarterKeyMutex;  // guards mStarterKey
    std::string mStarterKey;
    LoginThrottle mLoginThrottle;
    std::vector<WimbrelServer*> mServers;
    CMutex mServersMutex;
    // The Config file as read (settings, statistics, options) and the crawler
    // sessions it saved.
    IndexConfig mConfig;
    DocDataFormat mDocData;
    std::vector<ResumeItem> mResumeList;

    // Crawl pipeline state (indexer thread only).
    // A GetDocContent waiting for the crawler's FileContent.
    struct ContentQuery {
        WimbrelServer* session = nullptr;
        int tag = 0;
        std::string path;
    };
    // An Extract sent to the crawler and not answered yet, in sending order:
    // the crawler serves them one at a time, so the first is the one it works on.
    struct PendingExtract {
        std::string path;
        bool forClient = false;
    };
    CrawlQueue mCrawlQueue;
    std::deque<DocExtraction> mExtractions;
    std::deque<PendingExtract> mPendingExtracts;
    std::vector<ContentQuery> mContentQueries;
    // The pieces (UTF-8) of the content of mContentPiecesPath received so
    // far, ahead of its FileContent, and their bytes.
    std::string mContentPiecesPath;
    std::vector<std::string> mContentPieces;
    size_t mContentPiecesBytes = 0;
    bool mSessionRunning = false;
    bool mSessionAborted = false;
    bool mAbortedForDiskSpace = false;
    bool mCrawlingPausedPending = false;
    bool mCrawlingDonePending = false;
    int mItemsSeen = 0;
    int mExtractableSeen = 0;
    int mItemsDone = 0;
    int mItemsTotal = 0;
    int mItemsNextPhase = 0;
    // Files (not folders) added, changed and removed since this indexer
    // started, as its walks met them (a second pass over contents counts
    // none): a client takes the difference over its update.
    int mFilesAdded = 0;
    int mFilesChanged = 0;
    int mFilesRemoved = 0;
    int mItemsDoneAtStart = 0;
    int64_t mProgressStart = 0;
    int64_t mSessionStart = 0;
    int64_t mLastCrawlerActivity = 0;
    std::string mLastReportedPath;
    // Where the crawler last died walking, and how often in a row.
    ustring mWalkDeathPoint;
    int mWalkDeaths = 0;
    // Files the crawler died extracting once: a second death ignores them.
    std::map<ustring, int> mExtractionDeaths;
    bool mPruneOrphans = false;
    bool mPruningBlocked = false;
    std::vector<int> mSeenDocs;
    bool mOrphanFilesNotPruned = false;
    bool mBlacklistUpdated = false;
    ustring mResumePath;
    int mResumeProgress = 0;
    uint64_t mExtractionFileSize = 0;
    bool mIgnoreAttributesModificationDate = false;
    int mBatchDepth = 0;
    // A merge of the pending data runs in steps (MergeWhenManyPending).
    bool mMergeRunning = false;
    // Whether the compaction may have work: checked at the start and after
    // every crawler session.
    bool mCompactPending = true;
    // The update's end waits for the compaction that CompactBeforeUpdateEnds
    // started.
    bool mUpdateEndsWithCompaction = false;
};
