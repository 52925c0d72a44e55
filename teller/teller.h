#pragma once
// Teller: the console search client. It starts a search center of the client
// library, launches a local indexer and crawler ("-") or the single-user
// starter ("+"), or joins the server's running starter ("s"), keeps the
// servers and collections that connect, and offers a one-letter menu: add a
// folder, configure sharing, update, search, quit the sources. While the menu
// prompt waits it pumps the library and prints indexing progress, connection
// events, login prompts and search results.
//
// Everything goes through the client library's C API; output goes to
// standard output, input comes line by line from standard input (a terminal,
// a pipe or a file). The end of the input ends the run as Q does, at any
// prompt. One thread.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client/wimbrelsearch.h"
#include "foundation/log/logfile.h"
#include "teller/consoleinput.h"

class Teller {
public:
    Teller() = default;
    // Releases the search center (its connections end; launched programs
    // keep running).
    ~Teller();
    Teller(const Teller&) = delete;
    Teller& operator=(const Teller&) = delete;

    // Reads the options. False when the program must end now, with *exitCode
    // (1 for a bad command line, 0 after the help); the usage is printed.
    bool ParseCommandLine(int argc, const char* const* argv, int* exitCode);

    // The whole interactive run; returns the exit code: 0 done, 1 a failure
    // that ended the run (said on standard error) or an input that ended
    // while a question waited.
    int Run();

    // The usage text, one line after the other.
    static const char* const kUsageLines[];

    // Removes one trailing blank, then a pair of surrounding double or single
    // quotes (a path dragged into a terminal arrives quoted).
    static void CleanPath(std::string& path);

    // The full, normalised form of an absolute path ("/..."): empty and "."
    // components dropped, ".." applied (at the root it stays there).
    static std::string NormalisedPath(const std::string& absolute);
    // The full, normalised path of a typed one: a relative path is taken in
    // the current folder, on Windows a path rooted without its drive on the
    // current drive. Empty when it cannot be made.
    static std::string FullPath(const std::string& typed);

    // The indexing progress line of a status (empty for a status that prints
    // nothing); percentages in 64 bits, a total of 0 divides by 1.
    static std::string ProgressLine(uint32_t status, int64_t done, int64_t total);

    // The result rows printed for a count: every row up to kShownResultsLimit,
    // else the first and last kShownResultsEnds rows with -1 between them
    // for the "     ..." line.
    static std::vector<int> ShownRows(int count);
    static constexpr int kShownResultsLimit = 40;
    // The indexing status of an index that stopped for lack of disk space.
    static constexpr int32_t kIndexingStatusDiskFull = 1;
    static constexpr int kShownResultsEnds = 20;

    // Results asked of each source by a search.
    static constexpr int kResultsPerSource = 100;
    // Waits for index and starter settings.
    static constexpr int kSettingsWaitSeconds = 10;
    // The preference domain of the console and its launch wait setting
    // (seconds a local launch may take before it is aborted).
    static constexpr char kPreferencesDomain[] = "com.velmor.Teller";
    static constexpr char kLaunchWaitKey[] = "LaunchWaitSeconds";
    static constexpr long long kDefaultLaunchWaitSeconds = 120;

    // How long a command waits for the index or server it needs to connect,
    // and a script line for the work of the line before to end.
    static constexpr int kConnectWaitSeconds = 120;

    // A source's name as a person reads it: the library's name keys of the
    // indexed files and of this computer in words, any other as it is.
    static std::string DisplayName(const char* name);
    // The sentence of a failed launch of the indexer (starter false) or of
    // the starter, by its library error code: what failed, on what, why when
    // the indexer said it (reason, see WBGetLocalFilesystemIndexerFailure),
    // what to do.
    static std::string LaunchFailure(bool starter, int error, const std::string& program,
                                     const std::string& index, const std::string& log,
                                     const std::string& reason = std::string());
    // The log of the client library's connections (the screen keeps the
    // sentences): Teller.log in the standard logs folder.
    static constexpr char kLogName[] = "Teller.log";
    static constexpr long long kLogLimit = 1024 * 1024;

    // The name of a result's path: after its last "/".
    static std::string ResultName(const std::string& path);
    // A result's item type in words, as the search window's categories name it.
    static const char* TypeName(int32_t type);
    // A rank scaled to 0..2147483647 as a truncated percentage.
    static int RankPercent(int32_t rank);

private:
    // Thrown by the line reads at the end of the input; unanswered when it
    // ended a question (any prompt but the menu's).
    struct EndOfInput {
        bool unanswered;
    };
    // Says a failure that ends the run, on standard error, and sets the exit status.
    void Fail(const std::string& sentence);
    void OpenLog();

    // Releases the search and the search center, once.
    void Release();

    // The menu.
    void Menu();
    void AddFolder();
    // The full path of a folder of this machine typed (quotes around it
    // taken away), or empty when it is none (said).
    static std::string LocalFolderPath(std::string typed);
    void ConfigureSharing();
    void UpdateIndex();
    void Search();
    void QuitSources();

    // Start-up.
    bool AskProduct();
    bool AskMode();
    void PrintFreeSpace();
    std::string ProgramFolder() const;
    std::string ProgramPath(const std::string& given, const std::string& folder, const char* name,
                            const char* prompt);
    // The full path of the index of a local launch ("-"): named, or the
    // default one.
    std::string LocalIndexPath() const;
    // The full path of the index a local launch ("-") will make, because
    // none is there yet; empty when there is one.
    std::string IndexToBeMade() const;
    // False (said) when the folder of the index to be made holds documents:
    // no index is made among them.
    bool NewIndexFolderUsable(const std::string& newIndex);
    // False (the launch failure printed) when the run must end.
    bool Launch();
    // Waits for the pending launch (at most the launch wait setting); false
    // (the failure printed, a timed-out launch aborted) when it failed.
    bool WaitForLaunch(bool starter);
    // The sentence of a failed launch, its details written to the log.
    std::string LaunchFailed(bool starter, int error, int reason);
    void ReadCenterSettings();
    void AddLocalServerStarter();

    // Idle loop and line input.
    void ReadLine(std::string& line, bool idle);
    void ReadSecret(std::string& line);
    // True for a line read; throws EndOfInput at the end of the input (a
    // question unanswered unless idle, the menu's read); a line too long is
    // reported and false returned (the caller reads again).
    static bool LineRead(ConsoleInput::Result result, bool idle);
    void Idle();
    void TakeCommandResult();
    void PrintProgress();
    // The file counts an update's figures are taken from, from a status
    // asked now; kept while a run shown has not ended.
    void TakeFileCountsBase(WBCollectionRef collection);
    // The end of an update: what the index holds, and the files it added,
    // changed and removed (when the indexer tells them).
    void PrintUpdateDone(WBCollectionRef collection, int32_t documents);
    // A status asked after the wait began has been answered.
    bool FreshStatusTaken();
    void TakeSourceChange();
    // The indexer this console launched ("-") is launched again once it has
    // ended unasked: the next command finds its index.
    void RelaunchEndedIndexer();
    // The launched indexer ended and stays so (quit by K, or not launched
    // again): said, for a command that needs the index.
    bool IndexerLetEnd();
    // An indexer that has ended is launched again, and waited for, before a
    // command uses the index (its old connection may not look lost yet).
    bool WaitForRelaunch();
    bool RelaunchDone() { return !mRelaunching; }
    void AskLogin(WBSourceRef source, const char* name);
    // A changed server certificate: both fingerprints, and the new one
    // accepted when it is the one the command line named.
    void ReportChangedCertificate(WBSourceRef source, const std::string& name);
    // Connects the source, now or (while its last connection is still
    // ending) in the next idle steps.
    void ConnectSource(WBSourceRef source);
    void RetryConnections();
    void PrintResults();
    void PrintMatch(WBSearchRef search, int index);

    // Waiting for what a command needs (tellerwait.cpp): the idle work goes
    // on meanwhile. False (the error printed) after kConnectWaitSeconds.
    // The wait ends early (false, nothing printed) once hopeless says that
    // what it waits for cannot come.
    bool WaitUntil(bool (Teller::*done)(), const char* waiting, const char* failure,
                   bool (Teller::*hopeless)() = nullptr);
    // A collection is searchable once connected, not while it connects.
    bool CollectionConnected();
    // A collection is administered (its handle is there), or its login has
    // ended without administration: no handle comes.
    bool CollectionAdministered();
    // The starter's connection connected, or failed for good.
    bool StarterSettled();
    // In server mode, why no index can connect: no starter runs, it refused
    // this console for good, or its list is complete and holds no index
    // this login may use. Empty while one may still come.
    std::string NoIndexToCome();
    bool NoIndexCanCome() { return !NoIndexToCome().empty(); }
    // Keeps the indexes the server's starter lists (server mode), and
    // starts a stopped one when logged in as the server's administrator.
    void TakeListedIndex(WBSourceRef index, bool removed);
    // Whether one of the sources is connected (not still connecting); for
    // AnyLoggedIn, connected and logged in.
    static bool AnyConnected(const std::vector<WBSourceRef>& sources);
    static bool AnyLoggedIn(const std::vector<WBSourceRef>& sources);
    bool AddFolderAnswered() { return mAddFolderTag == 0; }
    bool UpdateEnded();
    // Every index searched has answered (or was lost), and the list holding
    // all their answers was printed.
    bool SearchAnswered();
    // A command that needs the index waits for a collection to connect (and
    // log in, when it administers the index); one that needs the server, for
    // the server's login (with a starter).
    bool WaitForCollection(bool administered);
    bool WaitForServer();
    // Read from a script (not a terminal), a command's work ends before the
    // next line is read: the folder added, the update, the search's results.
    bool Scripted() const { return !mInput.IsTerminal(); }
    void WaitForAddedFolder();
    void WaitForUpdateEnd(int32_t statusTag);
    void WaitForSearchResults();
    // The first TLS connection to a source (its certificate remembered
    // now): the fingerprint, once per run and server, before any login.
    void ReportRememberedCertificate(WBSourceRef source);

    bool FindAdminServer(WBSourceRef* source, WBServerRef* server) const;
    bool FindAdminCollection(WBSourceRef* source, WBCollectionRef* collection) const;

    ConsoleInput mInput;
    std::string mProgramPath;
    int mExitStatus = 0;
    // The starter or indexer launched, as found.
    std::string mLaunchedProgram;
    CLogFile mLog;
    std::string mLogPath;
    WBSearchCenterRef mSearchCenter = nullptr;
    WBSearchRef mSearch = nullptr;
    std::vector<WBSourceRef> mServerSources;
    std::vector<WBSourceRef> mCollectionSources;
    int64_t mNextProgressTime = 0;
    uint8_t mLastProgressStatus = 0;
    std::string mIndexPath;
    bool mProductGiven = false;
    bool mMultiIndex = false;
    bool mSingleIndex = false;
    bool mServerMode = false;
    bool mModeGiven = false;
    bool mAdminMode = false;
    std::string mAcceptedCertificate;
    bool mLocalStarterConnected = false;
    bool mStarterSettled = false;
    // The server's starter joined in server mode (none when none runs).
    WBSourceRef mLocalStarter = nullptr;
    // The indexes the joined starter lists, and those this console started.
    std::vector<WBSourceRef> mListedIndexes;
    std::set<WBSourceRef> mStartedIndexes;
    // A command found that the run cannot go on (said): the menu ends.
    bool mEndRun = false;
    // A connection was asked for during the source change being taken.
    bool mConnectAsked = false;
    struct PendingConnection {
        WBSourceRef source;
        int64_t deadline;
    };
    std::vector<PendingConnection> mPendingConnections;
    // The settings command that adds a folder, until its answer is taken.
    int32_t mAddFolderTag = 0;
    // The folder that mAddFolderTag's settings add.
    std::string mAddFolderPath;
    // Results printed so far, and the count a search waits to pass.
    int mResultsPrinted = 0;
    int mResultsAwaited = 0;
    // The servers ("host:port") whose remembered certificate was shown.
    std::set<std::string> mCertificatesShown;
    // The status request sent behind the update asked last.
    int32_t mUpdateStatusTag = 0;
    // An update was asked for or seen running, and its end not yet shown.
    bool mUpdateRunning = false;
    // The indexer's file counts at the end of the last update (or when first
    // seen idle): an update's figures are taken from them.
    bool mFileCountsKnown = false;
    int32_t mFileCounts[3] = {0, 0, 0};
    // The status request pending when last looked at, and the answers
    // taken since (see FreshStatusTaken).
    int32_t mStatusTagSeen = 0;
    int mStatusAnswers = 0;
    std::string mStarterPath;
    std::string mIndexerPath;
    std::string mCrawlerPath;
    // The crawler the launched indexer runs, as found.
    std::string mLaunchedCrawler;
    // The launched indexer is being launched again; it was told to quit (K)
    // or could not be launched again: it stays ended.
    bool mRelaunching = false;
    bool mIndexerLetEnd = false;
    // K asked the sources to quit.
    bool mSourcesQuit = false;
};
