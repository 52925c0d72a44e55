#pragma once
// Crawler: the crawler program's one object. Its thread (the one that calls
// Run) reads the launch parameters, opens the log, starts the link threads
// (CrawlerCommandReceiver, CrawlerResultSender), publishes the listening port
// and then applies commands until the link ends or Terminate is called:
// crawl sessions queued by StartCrawling, extractions, pause and abort.
//
// Threads:
// - the crawler thread is the only reader of the command queue and the crawl
//   queue and the only writer of the session state;
// - the link threads meet it only through the two queues and the thread
//   references guarded by their mutexes;
// - Terminate runs on the signal thread: it logs, sets the terminated flag and
//   queues a quit command. Flags read across threads are atomic.
// The crawler is never deleted while its threads run; Shutdown waits for the
// link threads once Run has returned.

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "crawler/extractorregistry.h"
#include "crawler/linkqueues.h"
#include "foundation/core/exceptions.h"
#include "foundation/core/ustring.h"
#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/semaphore.h"

class CrawlerCommandReceiver;
class CrawlerResultSender;

// Size limit of the crawler log and of the temporary log.
inline constexpr long long kCrawlerLogLimit = 8 * 1024 * 1024;
// Start of the log line that names a folder whose entries could not be
// listed for good (no permission, gone): what is inside it is not indexed.
inline constexpr char kUnreadableFolderLogPrefix[] = "Not indexed, the folder cannot be read: ";
// Start of the log line that names a folder not listed, or an entry whose
// status was not read, for a reason that may pass (no descriptor or memory
// left, an I/O error): what the index holds of it is kept as it was.
inline constexpr char kKeptUnreadLogPrefix[] = "Kept as indexed before, cannot be read now: ";
// Start of the log line that names a file not opened for a reason that may
// pass: the index keeps what it held of it (a new file, its name), and a
// later walk reads it.
inline constexpr char kReadLaterLogPrefix[] = "To be read by a later walk, cannot be read now: ";
// Starts of the log lines that name a folder not listed, or a file not
// read, because a symbolic link came to stand in its path after the walk
// passed (the walk follows none): it would have led outside the walk.
inline constexpr char kLinkedFolderLogPrefix[] = "Not indexed, a symbolic link now stands in its path: ";
inline constexpr char kLinkedFileLogPrefix[] = "Not read, a symbolic link now stands in its path: ";
// Option bits of the crawler log, numbered from 0: bit 2 (value 4, pause and
// resume lines) is set, bit 4 (value 0x10, extracted paths) is not.
inline constexpr uint32_t kCrawlerLogOptions = 0xc5;
inline constexpr uint32_t kLogPauseResumeLines = 1u << 2;
// The temporary log, in the folder "Wimbrel" of the user's library folder.
inline constexpr char kCrawlerTempLogFolder[] = "Wimbrel";
inline constexpr char kCrawlerTempLogName[] = "WimbrelCrawler temp.log";

// Whether a failure with this system error number may pass (no descriptor
// or memory left, an I/O error, a wait cut short); any other (a path gone,
// not a file or folder, kept closed by its rights, named beyond the
// system's limits, or an error not known to pass) stays so.
bool ErrorMayPass(long long err);

class Crawler {
public:
    // One queued crawl session, from a StartCrawling command.
    struct CrawlerElem {
        ustring path;
        CrawlerCommand::PathFlags pathFlags = CrawlerCommand::kDefaultPathFlags;
        std::vector<ustring> ignoreFolders;
        std::vector<ustring> insideFolderPatterns;
        std::vector<ustring> filePatterns;
        int pauseAfterNbItems = 0;
        bool onlyExtractable = true;
        bool indexInvisibleFiles = false;
        ustring resumeAtPath;
    };

    // The fields of one FileContent answer.
    using ExtractedContent = ExtractedFields;

    explicit Crawler(const char* programPath);
    virtual ~Crawler();

    Crawler(const Crawler&) = delete;
    Crawler& operator=(const Crawler&) = delete;

    // The crawler thread's body; returns when the crawler stops.
    void Run();
    // After Run: stops the link threads still running and waits for them
    // (at most kShutdownWait seconds).
    void Shutdown();
    // The SIGTERM path (from the signal thread).
    void Terminate();

    // Takes one command (waiting for it) and applies it.
    void ProcessCommand();
    // Called by the walk between items: waits while the session is paused
    // and applies the queued commands.
    void ProcessPendingCommands();

    // Logs a message and an exception's levels (or the unknown form) to log,
    // or to the temporary log when log is null or closed.
    static void LogException(const char* message, CLogFile* log, const HierarchicalException* exception);
    static void LogException(const char* message, CLogFile* log);

    // Answers one Extract: extracts, builds the FileContent and queues it.
    // A failed extraction still gets an answer, with empty fields.
    void Extract(const std::string& path);
    // The fields of one file (control characters already blanked).
    void ExtractFields(const CFileSpec& file, ExtractedContent& fields);

    // Queues a result document (consumed).
    void PutResult(mxml_node_t* document);
    // Queues a command for the crawler thread.
    void PutCommand(const CrawlerLinkCommand& command) { mCommands.Put(command); }

    // Link plumbing, for the link threads.
    CPipe<CrawlerLinkCommand>& Commands() { return mCommands; }
    CPipe<CrawlerLinkResult>& Results() { return mResults; }
    CMutex& ReceiverMutex() { return mReceiverMutex; }
    CMutex& SenderMutex() { return mSenderMutex; }
    // Posted by the sender once a large content (kSendContent) is out.
    CSemaphore& ContentSent() { return mContentSent; }
    // REQUIRES: the receiver mutex held.
    CrawlerCommandReceiver* Receiver() const;
    unsigned short ConfiguredPort() const { return mConfiguredPort; }
    void SetListeningPort(unsigned short port) { mListeningPort.store(port); }
    // Set by the receiver when it could not listen: Run stops.
    void SetListenFailed() { mListenFailed.store(true); }
    // Set by the receiver once a client connected (or the wait ended).
    void SetAcceptDone() { mAcceptDone.store(true); }
    // Whether the program that launched the crawler still runs, given the
    // process ID the params name as the launcher (0 when they name none, as
    // an older indexer's); the process entry sets it (without one the
    // launcher counts as running).
    void SetLauncherCheck(std::function<bool(int namedLauncher)> check) { mLauncherRunning = std::move(check); }
    CLogFile* Log() { return mLog.IsOpen() ? &mLog : nullptr; }

    const std::string& BundlePath() const { return mBundlePath; }
    const std::string& IndexFolder() const { return mIndexFolder; }
    const std::string& SourceKind() const { return mSourceKind; }
    const ustring& LanguageSupportFolder() const { return mLanguageSupportFolder; }
    const ustring& LanguageMapsFolder() const { return mLanguageMapsFolder; }
    Extractor& Extractors() { return mExtractor; }

    // The bundle path of a program path: absolute, cut after ".app" when it
    // runs from inside an application bundle.
    static std::string BundlePathOf(const char* programPath, const std::string& workingFolder);
    // The language maps beside the program ("../Resources/maps utf8" from
    // the bundle path's folder), or the installed ones when those are missing.
    static std::string LanguageMapsFolderOf(const std::string& bundlePath);

    // The temporary log (its folder created when missing).
    static CFileSpec TemporaryLogSpec();
    const CFileSpec& LogSpec() const { return mLogSpec; }

    // Launch files (crawlerparams.cpp).
    void ReadParams();
    void WriteResultFile();

    // The walk of one item (crawlerwalk.cpp).
    void Crawl(const CFileSpec& item, CrawlerCommand::PathFlags flags, const std::vector<ustring>* ignoreFolders,
               const std::vector<ustring>* insideFolderPatterns, const std::vector<ustring>* filePatterns,
               bool parentVisible);
    static bool MatchFilename(const ustring& name, const ustring& pattern);
    // Whether an extractor accepts the item; sets its item type.
    bool ClassifyItem(const CFileSpec& item, int& itemType);

    // Seconds Shutdown waits for the link threads.
    static constexpr double kShutdownWait = 5.0;
    // Seconds the crawler waits for its indexer to connect: longer than the
    // indexer tries (a minute), so only an indexer that is gone misses it.
    static constexpr double kIndexerAcceptTimeout = 90.0;
    // Microseconds between looks at the sender while a large content is out.
    static constexpr long long kContentSentPoll = 500000;

private:
    void OpenLog();
    bool LauncherGone() const { return mLauncherRunning && !mLauncherRunning(mNamedLauncher); }
    void LogLauncherGone();
    void StartLinkThreads();
    // Waits until the indexer has connected; when it does not within
    // kIndexerAcceptTimeout, or its launcher is gone, stops the receiver
    // (which ends the crawler).
    void WaitForIndexer();
    // While the sessions run: once the launcher is gone, stops the receiver
    // as WaitForIndexer does. A killed indexer's end of the link may stay
    // open (wine keeps it), so the link's end alone does not tell.
    void WatchLauncher();
    void RunSessions();
    void RunSession(const CrawlerElem& elem);
    void ApplyCommandElement(mxml_node_t* element);
    static bool BuildCrawlerElem(mxml_node_t* element, CrawlerElem& elem);
    // Collects a folder's entries to walk; true when the folder holds
    // ".noindex" (it is then abandoned).
    bool ListFolder(const CFileSpec& folder, const std::vector<ustring>* ignoreFolders,
                    std::vector<CFileSpec>& entries);
    void WalkEntries(const std::vector<CFileSpec>& entries, const std::vector<ustring>* ignoreFolders,
                     const std::vector<ustring>* insideFolderPatterns, const std::vector<ustring>* filePatterns,
                     bool parentVisible);
    void ReportItem(const CFileSpec& item, int itemType, bool extractable, bool visible);
    // Whether item is there to walk. One not found for a reason that may
    // pass is reported as not read.
    bool Present(const CFileSpec& item);
    // Tells the indexer to keep what it holds at and inside item, which the
    // walk could not read for a reason that may pass (why, in words); the
    // log line starts with logPrefix.
    void ReportNotRead(const CFileSpec& item, const std::string& why,
                       const char* logPrefix = kKeptUnreadLogPrefix);
    // Called in a handler: reports item as not read when the failure
    // handled may pass.
    void ReportNotReadIfMayPass(const CFileSpec& item);
    // A path and its real path.
    struct WalkTop {
        std::string path;
        std::string realPath;
    };
    // Keeps the top of a walk (as walked, an alias resolved) with its real
    // path as the walk begins, in place of the tops it holds.
    void NoteWalkTop(const CFileSpec& top);
    // The longest top walked so far that holds path; empty when none does.
    WalkTop WalkTopOf(const std::string& path) const;
    bool LinkBelowWalkTop(const std::string& path) const;
    bool Stopping() const { return mQuit.load() || mAbort.load(); }

    std::string mBundlePath;
    CLogFile mLog;
    CFileSpec mLogSpec;

    CPipe<CrawlerLinkCommand> mCommands{-1};
    CPipe<CrawlerLinkResult> mResults{-1};
    CMutex mReceiverMutex;
    CMutex mSenderMutex;
    CSemaphore mContentSent;
    // The link threads; each clears its reference under its mutex when it ends.
    CThread* mReceiver = nullptr;
    CThread* mSender = nullptr;

    std::deque<CrawlerElem> mCrawlQueue;
    // Built with the crawler (it reads the preferences).
    Extractor mExtractor;

    // Session state (crawler thread only).
    int mPauseLimit = 0;
    int mItemCount = 0;
    ustring mResumePath;
    bool mOnlyExtractable = true;
    bool mIndexInvisible = false;
    ustring mTopPath;
    // The tops this crawler walked (UTF-8 paths): the folders below which
    // it follows no link, for the extractions too.
    std::vector<WalkTop> mWalkTops;

    std::atomic<bool> mQuit{false};
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mTerminated{false};
    // Guards the hand-over of the "SIGTERM" line between Terminate and Run.
    CMutex mTerminateMutex;
    bool mLogReady = false;
    std::atomic<bool> mListenFailed{false};
    std::atomic<bool> mAcceptDone{false};
    std::function<bool(int)> mLauncherRunning;
    std::atomic<bool> mLauncherGoneLogged{false};
    std::atomic<bool> mSessionsDone{false};
    std::atomic<unsigned short> mListeningPort{0};

    unsigned short mConfiguredPort = 0;
    // Written by ReadParams before the launcher is first looked at.
    int mNamedLauncher = 0;
    std::string mSourceKind;
    std::string mIndexFolder;
    ustring mLanguageSupportFolder;
    ustring mLanguageMapsFolder;
};
