#pragma once
// Starter: the starter service of a server (the warden program). One object,
// shared by every thread: it holds the command-line options, the starter
// settings and the mutex guarding them, the log, the listener, and the two
// pipes by which the connection threads talk to the main thread.
//
// Run (main thread): takes the lock of the settings (kSettingsLockName beside
// them, held for the starter's life: one starter per settings file, as each
// writes its whole settings; a starter that finds it held refuses to start,
// naming the one that serves them once that one has recorded itself), reads
// the settings (and removes the copies of the settings file that writes cut
// short left, unless another starter that still runs is recorded there), applies the options, opens the log,
// starts the listener (StarterListener) and registers it with DNS-SD,
// records itself in the settings file as the running starter, launches the
// background indexes, then waits for events (a client came or went, quit)
// or the next scheduled update until it is told to stop. Its stop first ends
// the listener (the port closes, the advertisement goes, clients that have
// not logged in are let go and no login is taken from then on; those logged
// in stay until the end), then clears its record (before what it launched
// ends: a starter started meanwhile waits for this one to end). Quit may be called from any thread (a client's Quit
// command, a termination signal); what the starter launched ends with it.
//
// Clients: failed logins are slowed down per connection, peer and account
// and overall (mLoginThrottle) and logged; refused connections are logged at most once
// per kRefusalLogInterval (mRefusalMutex).
//
// Locks: mSettingsMutex (recursive) guards mSettings and mIndexerPIDs; the
// listener's connection-thread list is locked after it, never before. The
// handlers run on the connection threads and take the settings mutex
// themselves. A launch holds it only to read its source and store the port,
// never while the indexer starts. The settings file is written as the
// running starter only once the start was recorded (mRecorded).

#include <mxml.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/pipe.h"
#include "foundation/settings/startersettings.h"
#include "foundation/net/loginthrottle.h"
#include "starter/startercommandline.h"

class CLaunchLock;
class CLogFile;
class StarterListener;
class StarterServer;

// Values carried by the event pipe to the main thread.
enum StarterEvent : uint8_t {
    kStarterEventQuit = 0,
    kStarterEventClientConnected = 1,
    kStarterEventClientDisconnected = 2,
    // An exception waits in the exception pipe: the main thread logs it now.
    kStarterEventExceptionPosted = 3,
    // Started with -quitorphan, its launcher has ended.
    kStarterEventLauncherGone = 4,
};

// Exit status of the program.
inline constexpr int kStarterExitStopped = 0;
inline constexpr int kStarterExitBadOption = 1;
// TLS unusable, or no port could be listened on.
inline constexpr int kStarterExitStartFailed = 2;
// Another starter serves the same settings (it holds their lock).
inline constexpr int kStarterExitAnotherServes = 3;

// The log: "WimbrelStarter.log" in the folder "Wimbrel Server" of the state
// folder (StarterLogFolder), trimmed to its last kStarterLogLimit bytes when opened.
inline constexpr char kStarterLogFolder[] = "Wimbrel Server";
inline constexpr char kStarterLogName[] = "WimbrelStarter.log";
inline constexpr long long kStarterLogLimit = 8388608;
inline constexpr uint32_t kStarterLogMask = 0xc5;
// Refused connections are logged at most once in this many seconds (a line
// then says how many more were refused meanwhile), so a flood of clients
// cannot fill the disk.
inline constexpr long long kRefusalLogInterval = 10;

// The sibling programs the starter launches, beside its own program file.
inline constexpr char kIndexerProgramName[] = "culler";
inline constexpr char kCrawlerProgramName[] = "gleaner";
// Their file names end so (Culler.exe and Gleaner.exe on Windows, where
// names are compared without regard to case).
#ifdef _WIN32
inline constexpr char kProgramFileSuffix[] = ".exe";
#else
inline constexpr char kProgramFileSuffix[] = "";
#endif
// The lock file of the settings, beside them.
inline constexpr const char* kSettingsLockName = kStarterSettingsLockName;
// Seconds a starter that finds the lock held waits for its holder to record
// itself (it may be starting) or to end.
inline constexpr double kSettingsHolderWait = 15;
// The local login key kept for the start-up item, beside the settings file.
inline constexpr char kLocalLoginKeyFileName[] = "Wimbrel Starter Login Key";
// The addresses each account logged in from, kept across restarts beside the
// settings file (private), so that their logins go ahead of an attack.
inline constexpr char kLoginAddressesFileName[] = "Wimbrel Starter Login Addresses";
// Seconds a launched indexer has to report its port, unless the preference
// kLaunchTimeoutKey sets another value.
inline constexpr char kLaunchTimeoutKey[] = "StarterLaunchTimeout";
inline constexpr int kDefaultLaunchTimeout = 300;

// Limits of client connections, read from the preference domain
// kStarterPreferencesDomain when set there.
inline constexpr char kStarterPreferencesDomain[] = "com.velmor.Wimbrel";
inline constexpr char kMaxConnectionsKey[] = "StarterMaxConnections";
inline constexpr char kMaxConnectionsPerPeerKey[] = "StarterMaxConnectionsPerPeer";
inline constexpr char kLoginTimeoutKey[] = "StarterLoginTimeout";
inline constexpr char kIdleTimeoutKey[] = "StarterIdleTimeout";
// Connections of ordinary use; kAdministratorSlots more are kept for logins
// that ask for administration.
inline constexpr int kDefaultMaxConnections = 256;
inline constexpr int kAdministratorSlots = 4;
// Connections from one peer address.
inline constexpr int kDefaultMaxConnectionsPerPeer = 32;
// Seconds a connection may stay without a login.
inline constexpr int kDefaultLoginTimeout = 120;
// Seconds a logged-in connection may stay without a request.
inline constexpr int kDefaultIdleTimeout = 3600;
// Memory for all requests being received at once (bodies, bzip2
// decompressors of about 4 MB each, parsed trees): a burst of hostile
// messages waits for its turn or is refused rather than take more. Every
// request of the protocol is far smaller.
inline constexpr uint64_t kStarterReceiveBudget = 32ull * 1024 * 1024;
// Longest log tail GetIndexLogs sends.
inline constexpr int kMaxLogTail = 4 * 1024 * 1024;
// Seconds between two looks at the end of the listener during the stop.
inline constexpr double kListenerEndPoll = 0.01;

class Starter {
public:
    // Parses the command line; a help option or a bad one prints the usage
    // and ends the process (exit 0 or 1).
    Starter(int argc, char** argv);
    // For tests: options already parsed.
    explicit Starter(const StarterOptions& options);
    virtual ~Starter();

    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    // The life of the starter; returns the exit status.
    int Run();
    // One turn of the run loop: waits for an event or the next schedule.
    void WaitForEvent();
    // Asks the main thread to stop (any thread: a client's Quit command, a
    // termination signal); the indexers this starter runs are stopped too
    // before it ends (StopOwnIndexers).
    void Quit();
    // Reaps the launched processes that have ended (any thread).
    void ReapChildren();
    // Logs every exception waiting in the exception pipe (main thread).
    void LogPendingExceptions();
    void LogHierarchicalException(const HierarchicalException& e);
    void LogUnknownException();

    // Request handlers, on the connection threads. Each returns a new
    // element that the caller sends.
    mxml_node_t* HandleGetPublicInfos(std::string& challengeKey);
    // Null, once the stop has begun: no login is taken from then on.
    mxml_node_t* HandleLogin(mxml_node_t* request, StarterServer* connection);
    mxml_node_t* HandleGetSources(StarterServer* connection);
    // The whole settings, each stored hash replaced by the placeholder.
    mxml_node_t* HandleGetStarterSettings();
    // False (nothing changed) for a missing or unusable tree, or for a name or
    // path holding a line end or NUL.
    bool HandleSetStarterSettings(mxml_node_t* settings);
    // Appends the path, size and tail of the source's two logs to results.
    void HandleGetIndexLogs(int sourceID, int truncateSize, std::vector<mxml_node_t*>& results);
    // LaunchSourcesResult; the settings lock is not held while indexers start.
    mxml_node_t* HandleLaunchSources(StarterServer* connection, mxml_node_t* request);

    // Launches. The launch code: 0, 1000 + n ('Wmbl'), 2000 + n ('Indx'), 1.
    // A client's launch names its connection: while the launch waits, the
    // client's leaving is noticed (a starter started for its clients alone
    // then quits, and the launch ends). REQUIRES: mSettingsMutex not held.
    int LaunchSource(int sourceID, bool rebuild, bool update, StarterServer* requester = nullptr);
    void LaunchAllSources(bool rebuild);
    void LaunchBackgroundSources(bool rebuild);
    void LaunchScheduledSources(bool rebuild);
    // Whether the source's indexer runs (a live process of the indexer
    // program named by its Config file, started before the file's last
    // write); clears a stale port.
    bool IsSourceRunning(StarterSettings::Source& source);
    // Registers the starter to start with the system, else at the user's
    // login, or removes both registrations; settles the daemon mode.
    void UpdateLaunchAtStartup();

    CLogFile* Log() const { return mLog; }
    // Logs why a connection was refused (a line without its line end), or
    // counts it when the last such line is recent. Any thread.
    void LogRefusal(const std::string& why);
    CPipe<uint8_t>& EventPipe() { return mEventPipe; }
    CPipe<std::exception*>& ExceptionPipe() { return mExceptionPipe; }
    CMutex& SettingsMutex() { return mSettingsMutex; }
    bool TLSReady();
    int MaxConnections() const { return mMaxConnections; }
    int MaxConnectionsPerPeer() const { return mMaxConnectionsPerPeer; }
    int LoginTimeout() const { return mLoginTimeout; }
    int IdleTimeout() const { return mIdleTimeout; }
    unsigned short Port() const { return mPort.load(); }
    bool QuitRequested() const { return mQuit.load(); }

private:
    // Takes the settings lock; false, after saying which starter serves
    // the settings, when another holds it. Without a lock file that can be
    // opened the starter goes on (its write of the settings says why it fails).
    bool TakeSettingsLock();
    void ApplyOptions();
    void OpenLog();
    // Says on standard error why the starter cannot start, with its log.
    void SayStartFailure(const std::string& sentence);
    void ReadConnectionLimits();
    // Starts the listener; false (after logging why) when it failed.
    bool StartListener();
    void SaveFailedStart();
    void HandleEvent(uint8_t event);
    // With -quitorphan: watches the launcher, which may end before any
    // client has connected (killed while it launches this starter).
    void WatchLauncher();
    // Without a client, and launched for its clients alone: quits, and what
    // it launched ends with it.
    void QuitOrphaned();
    void Stop(bool recorded);
    // Ends the listener and waits for its end; lets go the clients that have
    // not logged in.
    void StopListening();
    bool ClearRecord();
    void WriteRunningKeyFile();
    void RemoveRunningKeyFile();
    // Stops, all at once, the indexers that still run that this starter
    // launched or took over (left running by an earlier starter, listed by
    // this one with their port); one rebuilding its index is only asked to
    // quit, and ends its rebuild first.
    void StopOwnIndexers();
    int LaunchSourceUnguarded(int sourceID, bool rebuild, bool update, StarterServer* requester);
    // Waits, within a bound, for the end of the source's indexer when this
    // starter did not launch it and no port is recorded for it (one whose
    // starter went before recording its port ends by itself once it sees its
    // launcher gone).
    enum class UnreachableIndexer { kNone, kEnded, kStillRunning };
    UnreachableIndexer AwaitUnreachableIndexer(int sourceID);
    int GetLaunchErrorCode(const HierarchicalException& e);
    std::vector<int> SourceIDs();
    // Writes the settings as the running starter, once the start was recorded.
    void SaveSettings();
    // Writes the settings file; after a failed write, removes the copies
    // that writes cut short left (each holds the password hashes).
    bool WriteSettings(bool asRunningStarter);
    void RemoveStaleSettingsCopies();
    // The recorded process is another starter that still runs.
    static bool AnotherStarterRuns(int recordedPID);
    std::string LocalLoginKeyFile();
    std::string LocalLoginKeyPath();
    // The file of kLoginAddressesFileName: read at the start, written when
    // an account logs in from a new address by a thread of its own (a slow
    // disk holds no login nor the settings), the latest addresses at once
    // when several came meanwhile, and the last ones before the stop ends.
    std::string LoginAddressesPath();
    void ReadLoginAddresses();
    void WriteLoginAddresses();
    void StartLoginAddressesWriter();
    // Any thread: the addresses changed.
    void LoginAddressesChanged();
    // Writes what changed and ends the writer.
    void StopLoginAddressesWriter();
    void AddLogTail(const std::string& folderPath, const char* logName, int truncateSize, const char* pathElement,
                    const char* sizeElement, const char* tailElement, std::vector<mxml_node_t*>& results);
    void TakeAdministration(StarterServer* connection, bool forceAdmin, bool& loggedIn, bool& admin, int& error);

    std::string mProgramPath;
    std::unique_ptr<CLaunchLock> mSettingsLock;
    CLogFile* mLog = nullptr;
    std::string mLogPath;
    StarterListener* mListener = nullptr;
    CMutex mListenerMutex;
    CPipe<uint8_t> mEventPipe{-1};
    CPipe<std::exception*> mExceptionPipe{-1};
    std::atomic<bool> mQuit{false};
    bool mQuitAfterStart = false;
    unsigned short mFirstPort = 0;
    unsigned short mLastPort = 0;
    std::atomic<unsigned short> mPort{0};
    StarterOptions mOptions;
    CMutex mSettingsMutex{true};
    StarterSettings mSettings;
    int mClientCount = 0;
    std::thread mLauncherWatch;
    std::atomic<bool> mLauncherWatchEnd{false};
    std::map<int32_t, int32_t> mIndexerPIDs;
    int mMaxConnections = kDefaultMaxConnections;
    int mMaxConnectionsPerPeer = kDefaultMaxConnectionsPerPeer;
    int mLoginTimeout = kDefaultLoginTimeout;
    int mIdleTimeout = kDefaultIdleTimeout;
    LoginThrottle mLoginThrottle{kDefaultLoginDelayLimit};
    CMutex mRefusalMutex;  // guards the two below
    long long mLastRefusalLogged = 0;
    int mRefusalsNotLogged = 0;
    int mLaunchTimeout = kDefaultLaunchTimeout;
    std::atomic<bool> mRecorded{false};
    // Set under mSettingsMutex once the stop has written the settings for
    // the last time: a change from then on would be lost, and is refused.
    bool mSettingsFinal = false;
    // The local login key was made at this start, not given.
    bool mKeyOfItsOwn = false;
    std::atomic<bool> mDaemonMode{false};
    std::atomic<bool> mStopIndexersOnQuit{false};
    CMutex mChildrenMutex;  // guards mChildren and mStopping
    std::set<int> mChildren;  // launched processes not reaped yet
    // Set as the stop begins: no indexer is launched from then on.
    bool mStopping = false;
    std::thread mLoginAddressesWriter;
    CMutex mLoginAddressesMutex;  // guards the two below
    CCondition mLoginAddressesChange;
    bool mLoginAddressesChanged = false;
    bool mLoginAddressesWriterEnd = false;
    // Set as the stop begins, before the listener ends.
    std::atomic<bool> mLoginsClosed{false};
};
