#include "starter/starter.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "foundation/log/logfile.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/platform/lockholder.h"
#include "foundation/platform/folder.h"
#ifndef _WIN32
#include "foundation/platform/posix/sockettable.h"
#endif
#include "foundation/platform/processservices.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/platform/memoryuse.h"
#include "starter/programpath.h"
#include "starter/secretfile.h"
#include "starter/starterlog.h"
#include "starter/starterlistener.h"
#include "starter/starterprotocol.h"
#include "starter/starterserver.h"
#include "starter/terminationsignals.h"

namespace {

constexpr char kSeparator[] = "-----------------------------------------------------------------------\n";
constexpr long long kMicrosecondsPerSecond = 1000000;
// How often a starter launched with -quitorphan looks whether its launcher runs.
constexpr double kLauncherPollSeconds = 0.25;
// How often a starter that waits for the settings lock looks whether its
// holder has recorded itself.
constexpr double kSettingsHolderPollSeconds = 0.5;
// Bounds of the connection limits a preference may set.
constexpr long long kMaxConnectionsCeiling = 100000;
constexpr long long kLoginTimeoutCeiling = 86400;
constexpr long long kIdleTimeoutCeiling = 7 * 86400;

// A port of the settings file as the listener takes it; a value that is no
// port is the default one.
unsigned short SettingsPort(int port)
{
    return port >= 0 && port <= kMaxPortNumber ? static_cast<unsigned short>(port)
                                               : static_cast<unsigned short>(StarterSettings::kDefaultStarterPort);
}

// Whether the record of the settings names another starter that serves
// them: a process of this program's name listening on the recorded port (a
// process ID recycled by another program, or by a starter of other
// settings, does not).
bool RecordedStarterServes(const StarterSettings& settings)
{
    const int pid = settings.mStarterPID;
    const int self = GetProcessServices()->GetCurrentProcess();
    if (pid <= 0 || pid == self || settings.mStarterCurrentPort <= 0 || !GetProcessServices()->IsProcessRunning(pid))
        return false;
    std::string name, own;
    if (GetProcessServices()->GetProcessName(pid, name) && GetProcessServices()->GetProcessName(self, own) &&
        name != own)
        return false;
#ifndef _WIN32
    const std::vector<unsigned short> ports = ListeningPorts(pid);
    return std::find(ports.begin(), ports.end(), settings.mStarterCurrentPort) != ports.end();
#else
    return true;
#endif
}

// What a write of the settings file names its copy before it takes the
// file's place: "<name>.tmp", or "<name>.<n>.tmp" when that is taken.
bool IsSettingsCopyName(const std::string& settingsName, const std::string& name)
{
    constexpr char kCopySuffix[] = ".tmp";
    constexpr size_t kCopySuffixLength = sizeof kCopySuffix - 1;
    if (name == settingsName + kCopySuffix)
        return true;
    const std::string prefix = settingsName + ".";
    if (name.size() <= prefix.size() + kCopySuffixLength || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kCopySuffixLength, kCopySuffixLength, kCopySuffix) != 0)
        return false;
    const auto first = name.begin() + static_cast<std::ptrdiff_t>(prefix.size());
    const auto last = name.end() - static_cast<std::ptrdiff_t>(kCopySuffixLength);
    return std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
}

double CurrentSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WipeString(std::string& text)
{
    for (char& c : text)
        c = '\0';
    text.clear();
}

}  // namespace

Starter::Starter(int argc, char** argv)
{
    std::vector<std::string> errors;
    const StarterCommandLine outcome = ParseStarterCommandLine(argc, argv, mOptions, errors);
    const std::string program = StarterProgramName(mOptions.programPath);
    if (outcome != StarterCommandLine::kRun) {
        for (const std::string& error : errors)
            std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        std::fputs(StarterUsageText(program).c_str(), stdout);
        std::fflush(nullptr);
        std::exit(outcome == StarterCommandLine::kBad ? kStarterExitBadOption : kStarterExitStopped);
    }
    if (argc <= 1) {
        std::fputs(StarterNoArgumentsHint(program).c_str(), stdout);
        std::fflush(stdout);
    }
    mProgramPath = ResolveProgramPath(mOptions.programPath);
    mQuitAfterStart = mOptions.quitAfterStart;
}

Starter::Starter(const StarterOptions& options) : mOptions(options)
{
    mProgramPath = mOptions.programPath;
    mQuitAfterStart = mOptions.quitAfterStart;
}

Starter::~Starter()
{
    mLauncherWatchEnd.store(true);
    if (mLauncherWatch.joinable())
        mLauncherWatch.join();
    StopLoginAddressesWriter();
    std::exception* e = nullptr;
    try {
        while (mExceptionPipe.TimedGet(&e, 0))
            delete e;
    } catch (...) {
    }
}

bool Starter::TLSReady()
{
    CMutexLocker lock(mSettingsMutex);
    return mSettings.mTLSReady;
}

void Starter::Quit()
{
    // Whoever asks, the indexes end with their starter: none is left serving
    // with no starter to list it.
    mStopIndexersOnQuit.store(true);
    mEventPipe.Put(kStarterEventQuit);
}

// ---------------------------------------------------------------------------
// Start and stop

void Starter::ApplyOptions()
{
    if (mOptions.autoStartGiven)
        mSettings.mDisableLaunchAtStartup = mOptions.disableLaunchAtStartup;
    if (!mOptions.adminLogin.empty()) {
        const std::string hash = mSettings.HashPassword(mOptions.adminPassword);
        WipeString(mOptions.adminPassword);
        StarterSettings::User* user = mSettings.SearchUserWithName(mOptions.adminLogin);
        if (!user) {
            StarterSettings::User added;
            added.mUID = ++mSettings.mLastUserUID;
            added.mName = mOptions.adminLogin;
            mSettings.mUsers.push_back(added);
            user = &mSettings.mUsers.back();
        }
        user->mPasswordHash = hash;
        user->mAdmin = true;
        user->mRemoteAdmin = true;
    }
    if (mOptions.portGiven) {
        if (mOptions.firstPortGiven)
            mSettings.mStarterPortRangeFirst = mOptions.portRangeFirst;
        if (mOptions.lastPortGiven)
            mSettings.mStarterPortRangeLast = mOptions.portRangeLast;
        // One bound alone moves the other rather than leave an empty range.
        if (mSettings.mStarterPortRangeFirst > mSettings.mStarterPortRangeLast) {
            if (mOptions.firstPortGiven)
                mSettings.mStarterPortRangeLast = mSettings.mStarterPortRangeFirst;
            else
                mSettings.mStarterPortRangeFirst = mSettings.mStarterPortRangeLast;
        }
    }
}

void Starter::ReadConnectionLimits()
{
    CPreferences preferences(kStarterPreferencesDomain);
    long long value = 0;
    if (preferences.GetInteger(kMaxConnectionsKey, value) && value > 0 && value <= kMaxConnectionsCeiling)
        mMaxConnections = static_cast<int>(value);
    if (preferences.GetInteger(kMaxConnectionsPerPeerKey, value) && value > 0 && value <= kMaxConnectionsCeiling)
        mMaxConnectionsPerPeer = static_cast<int>(value);
    if (preferences.GetInteger(kLoginTimeoutKey, value) && value > 0 && value <= kLoginTimeoutCeiling)
        mLoginTimeout = static_cast<int>(value);
    if (preferences.GetInteger(kIdleTimeoutKey, value) && value > 0 && value <= kIdleTimeoutCeiling)
        mIdleTimeout = static_cast<int>(value);
    if (preferences.GetInteger(kLoginDelayLimitKey, value) && value >= 0 && value <= kLoginDelayCeiling)
        mLoginThrottle.SetDelayLimit(value);
    if (preferences.GetInteger(kLaunchTimeoutKey, value) && value > 0 && value <= kLoginTimeoutCeiling)
        mLaunchTimeout = static_cast<int>(value);
}

void Starter::OpenLog()
{
    mLog = new CLogFile();
    try {
        const CFileSpec folder = StarterLogFolder();
        const CFileSpec file(folder, kStarterLogName, false);
        // It names peers and users: private, like the settings file.
        std::string reason;
        KeepFilePrivate(file.FullPath8bit(), reason);
        mLog->OpenLogFile(file, kStarterLogLimit);
        if (mLog->IsOpen())
            mLogPath = file.FullPath8bit();
    } catch (...) {
        // A log that cannot be opened writes nothing; the starter runs on.
    }
    mLog->mDetailMask = kStarterLogMask;
}

void Starter::SayStartFailure(const std::string& sentence)
{
    std::fprintf(stderr, "%s: %s%s\n", StarterProgramName(mOptions.programPath).c_str(), sentence.c_str(),
                 mLogPath.empty() ? "" : (" (details in " + mLogPath + ")").c_str());
    std::fflush(stderr);
}

bool Starter::StartListener()
{
    HierarchicalException failure;
    bool remote = false;
    std::string name;
    {
        CMutexLocker lock(mSettingsMutex);
        remote = mSettings.AllowsRemoteConnectionForAnySourceOrForStarter();
        name = mSettings.mName;
    }
    const bool started = CatchHierarchical(
        [&] {
            CMutexLocker lock(mListenerMutex);
            new StarterListener(&mListener, &mListenerMutex, this, mFirstPort, mLastPort, remote);
            mListener->SetLog(mLog);
            // On the network when remote peers are accepted, else on this machine only.
            mListener->SetServiceNameAndType(name.c_str(), StarterProtocol::serviceType);
            mPort.store(mListener->GetPort());
            mListener->Start();
        },
        failure);
    if (started) {
        mLog->Log("starter server port = %d\n", static_cast<int>(mPort.load()));
        return true;
    }
    mQuit.store(true);
    LogHierarchicalException(failure);
    const HierarchicalException::Level& first = failure.Levels().front();
    const bool taken = first.classCode == kClassNet && first.what == kNetWhatRefused;
    if (taken) {
        CMutexLocker lock(mSettingsMutex);
        mSettings.mErrorCode = StarterProtocol::starterErrorPortInUse;
    }
    const std::string ports = mFirstPort == mLastPort ? "port " + std::to_string(mFirstPort)
                                                      : "ports " + std::to_string(mFirstPort) + " to " +
                                                            std::to_string(mLastPort);
    if (taken && mFirstPort != 0)
        SayStartFailure("cannot listen on " + ports + ": another program uses " +
                        (mFirstPort == mLastPort ? "it" : "them") +
                        "; stop it or choose another port with -port, then start warden again");
    else
        SayStartFailure("cannot listen for connections (" + ports + "): see the log, then start warden again");
    return false;
}

int Starter::Run()
{
    // Steps before the listener run alone: no other thread uses the settings.
    ReturnLargeBlocksWhenFreed();
    XMLHelper::SetReceiveBudget(kStarterReceiveBudget);
    // Each starter writes its whole settings: beside another one, what was
    // changed through either would be lost at the other's next write.
    if (!TakeSettingsLock())
        return mQuitAfterStart ? kStarterExitStartFailed : kStarterExitAnotherServes;
    mSettings.ReadStarterSettings(true, true, true);
    // Options applied beside a starter that serves these settings would
    // erase its record, and its next write would drop them: nothing changes
    // (a starter of an earlier version takes no lock).
    if (mQuitAfterStart && RecordedStarterServes(mSettings)) {
        SayStartFailure("warden " + std::to_string(mSettings.mStarterPID) + " runs on port " +
                        std::to_string(mSettings.mStarterCurrentPort) +
                        " with these settings, which change only while it is stopped: stop it, then run warden "
                        "-quit again");
        return kStarterExitStartFailed;
    }
    // Copies of a write cut short; one that another starter writes stays.
    if (!AnotherStarterRuns(mSettings.mStarterPID))
        RemoveStaleSettingsCopies();
    ApplyOptions();
    // Started without a key (by hand, by a service): a key of its own, for
    // its indexes and for this user's clients (the running key file).
    if (mOptions.localLoginKey.empty()) {
        mOptions.localLoginKey = NewLocalLoginKey();
        mKeyOfItsOwn = true;
    }
    UpdateLaunchAtStartup();
    mSettings.mErrorCode = 0;
    mClientCount = 0;
    ReadConnectionLimits();
    OpenLog();
    WatchLauncher();
    ReadLoginAddresses();
    mLog->Log("%s", kSeparator);
    mLog->TimedLog("Starting Starter\n");
    if (!mSettingsLock)
        mLog->TimedLog("the lock file beside the settings could not be opened: a second starter on these settings "
                       "would not be refused\n");

    if (mSettings.mTLSConfigurationError) {
        mLog->TimedLog("### SSL/TLS CAN'T BE USED ###\n");
        mLog->TimedLog("Please make sure that these are valid and readable:\n");
        mLog->TimedLog("    Certificate: %s\n", mSettings.mTLSCertificate.c_str());
        mLog->TimedLog("    Private Key: %s\n", mSettings.mTLSPrivateKey.c_str());
        SayStartFailure("SSL/TLS cannot be used: make sure that the certificate " + mSettings.mTLSCertificate +
                        " and the private key " + mSettings.mTLSPrivateKey + " are valid and readable");
        return kStarterExitStartFailed;
    }

    mFirstPort = SettingsPort(mSettings.mStarterPortRangeFirst);
    mLastPort = SettingsPort(mSettings.mStarterPortRangeLast);
    StartLoginAddressesWriter();
    const bool listening = StartListener();

    bool recorded = false;
    {
        CMutexLocker lock(mSettingsMutex);
        mSettings.mStarterCurrentPort = mPort.load();
        // The key file comes first: a client that reads the record finds it.
        if (listening && !mQuit.load()) {
            WriteRunningKeyFile();
            recorded = WriteSettings(true);
            if (!recorded)
                RemoveRunningKeyFile();
        } else {
            SaveFailedStart();
        }
        mRecorded.store(recorded);
    }
    if (mQuitAfterStart)
        mQuit.store(true);

    // A starter that cannot listen launches nothing: no client could reach
    // what it launched, and nothing would stop it. Nor does one whose
    // settings cannot be written: no client would find its port.
    const bool unrecorded = listening && !recorded && !mQuit.load();
    if (unrecorded) {
        std::string path;
        try {
            CFileSpec file;
            mSettings.GetSettingsSpec(true, false, file);
            path = file.FullPath8bit();
        } catch (...) {
        }
        SayStartFailure("cannot write its settings file " + path +
                        ": check that you may write in its folder, then start warden again");
    }
    if (!listening || unrecorded) {
        Stop(recorded);
        return kStarterExitStartFailed;
    }
    HierarchicalException failure;
    const bool ran = CatchHierarchical(
        [&] {
            if (mOptions.launchAll)
                LaunchAllSources(false);
            else if (!mQuitAfterStart)
                LaunchBackgroundSources(false);
            {
                CMutexLocker lock(mSettingsMutex);
                mSettings.CalculateAllSchedules();
            }
            while (!mQuit.load()) {
                LogPendingExceptions();
                WaitForEvent();
            }
        },
        failure);
    if (!ran)
        LogHierarchicalException(failure);
    Stop(recorded);
    return listening ? kStarterExitStopped : kStarterExitStartFailed;
}

bool Starter::TakeSettingsLock()
{
    std::string settingsPath;
    std::string folderPath;
    try {
        CFileSpec file;
        mSettings.GetSettingsSpec(true, false, file);
        settingsPath = file.FullPath8bit();
        CFileSpec folder;
        if (!file.GetContainer(&folder))
            return true;
        folderPath = folder.FullPath8bit();
    } catch (...) {
        return true;
    }
    mSettingsLock = std::make_unique<CLaunchLock>(kSettingsLockName, folderPath);
    // The holder may be starting: it is named once it has recorded itself,
    // and one that ends meanwhile leaves the lock to this starter.
    const double deadline = CurrentSeconds() + kSettingsHolderWait;
    for (;;) {
        try {
            if (mSettingsLock->Acquire(kSettingsHolderPollSeconds))
                return true;
        } catch (...) {
            mSettingsLock.reset();
            return true;
        }
        StarterSettings recorded;
        try {
            recorded.ReadStarterSettings(true, false, false);
        } catch (...) {
            // Unread, it names no starter.
        }
        if (RecordedStarterServes(recorded)) {
            const std::string pid = std::to_string(recorded.mStarterPID);
            const std::string port = std::to_string(recorded.mStarterCurrentPort);
            if (mQuitAfterStart)
                SayStartFailure("warden " + pid + " runs on port " + port +
                                " with these settings, which change only while it is stopped: stop it, then run "
                                "warden -quit again");
            else
                SayStartFailure("warden " + pid + " already serves these settings on port " + port +
                                ": use that one, or stop it before starting warden again");
            return false;
        }
        if (CurrentSeconds() >= deadline) {
            // A holder of another name is no warden that hangs as it starts:
            // it is named, as what the user has to quit.
            const std::string lockPath = folderPath + (folderPath.ends_with('/') ? "" : "/") + kSettingsLockName;
            const int holder = FileLockHolder(lockPath);
            std::string name, own;
            if (holder > 0 && GetProcessServices()->GetProcessName(holder, name) &&
                GetProcessServices()->GetProcessName(GetProcessServices()->GetCurrentProcess(), own) && name != own) {
                SayStartFailure("process " + std::to_string(holder) + " (" + name + "), which is no warden, holds the lock " +
                                lockPath + " of the settings " + settingsPath +
                                ", so no warden can start with them: quit that program, then " +
                                (mQuitAfterStart ? "run warden -quit again" : "start warden again"));
                return false;
            }
            SayStartFailure("another warden holds the settings " + settingsPath + " but has recorded no port in " +
                            std::to_string(static_cast<int>(kSettingsHolderWait)) +
                            " seconds, so it does not answer: stop it, then " +
                            (mQuitAfterStart ? "run warden -quit again" : "start warden again"));
            return false;
        }
    }
}

// After a failed start the options and the error code are saved, unless the
// file names another starter that still runs: its record is left alone.
// REQUIRES: mSettingsMutex held.
void Starter::SaveFailedStart()
{
    const int recordedPID = mSettings.mStarterPID;
    if (AnotherStarterRuns(recordedPID)) {
        mLog->TimedLog("the starter %d is running; its settings are left as they are\n", recordedPID);
        return;
    }
    WriteSettings(false);
}

bool Starter::AnotherStarterRuns(int recordedPID)
{
    return recordedPID != 0 && recordedPID != GetProcessServices()->GetCurrentProcess() &&
           GetProcessServices()->IsProcessRunning(recordedPID);
}

bool Starter::WriteSettings(bool asRunningStarter)
{
    if (mSettings.WriteStarterSettings(true, asRunningStarter))
        return true;
    mLog->TimedLog("the settings could not be written\n");
    RemoveStaleSettingsCopies();
    return false;
}

void Starter::RemoveStaleSettingsCopies()
{
    try {
        CFileSpec file;
        mSettings.GetSettingsSpec(true, false, file);
        CFileSpec folder;
        if (!file.GetContainer(&folder) || !folder.IsFolder(false))
            return;
        const std::string name = file.FileName8bit();
        std::vector<CFileSpec> stale;
        CFileSpecIterator entries(folder);
        for (CFileSpec entry; entries.Next(&entry);)
            if (IsSettingsCopyName(name, entry.FileName8bit()))
                stale.push_back(entry);
        for (CFileSpec& copy : stale) {
            try {
                if (!copy.IsFolder(false))
                    copy.Delete();
            } catch (...) {
                // Another copy may still go.
            }
        }
    } catch (...) {
        // The folder cannot be listed: nothing to remove from it.
    }
}

void Starter::Stop(bool recorded)
{
    // Clients still connected launch nothing from now on: an indexer started
    // after those to end were collected would outlive this starter.
    {
        CMutexLocker lock(mChildrenMutex);
        mStopping = true;
    }
    mLoginsClosed.store(true);
    StopListening();
    {
        // A login told of its new address before the logins closed has
        // noted it by now.
        CMutexLocker lock(mSettingsMutex);
    }
    StopLoginAddressesWriter();
    // The record goes before the indexers, which may take seconds to end: a
    // starter started meanwhile on these settings waits for this one to end
    // rather than take it for one that serves them. What clients change
    // while they end is written once they have.
    if (recorded) {
        RemoveRunningKeyFile();
        CMutexLocker lock(mSettingsMutex);
        mRecorded.store(false);
        recorded = ClearRecord();
        // Another starter serves the settings now: nothing more is written.
        mSettingsFinal = !recorded;
    }
    if (mStopIndexersOnQuit.load())
        StopOwnIndexers();
    {
        CMutexLocker lock(mSettingsMutex);
        mSettingsFinal = true;
        if (recorded)
            ClearRecord();
    }
    LogPendingExceptions();
    mLog->TimedLog("Stopping Starter\n");
    mLog->Log("%s", kSeparator);
}

// Nobody logs in to a starter that is going: its port closes and its
// advertisement goes with its listener; clients that have not logged in are
// let go (HandleLogin refuses one that asks meanwhile).
void Starter::StopListening()
{
    {
        CMutexLocker lock(mListenerMutex);
        if (!mListener)
            return;
        std::vector<CThread*>* threads = mListener->LockConnectionThreadList();
        if (threads)
            for (CThread* thread : *threads) {
                StarterServer* server = static_cast<StarterServer*>(thread);
                if (!server->LoggedIn())
                    server->Close();
            }
        mListener->UnlockConnectionThreadList();
        mListener->Abort();
    }
    for (;;) {
        {
            CMutexLocker lock(mListenerMutex);
            if (!mListener)
                break;
        }
        CThread::Sleep(kListenerEndPoll);
    }
}

// A starter started since took the record: clearing it would hide that one
// from its clients. False when it is left.
// REQUIRES: mSettingsMutex held.
bool Starter::ClearRecord()
{
    StarterSettings current;
    try {
        current.ReadStarterSettings(true, false, false);
    } catch (...) {
        // Unread, it names no other starter.
    }
    if (RecordedStarterServes(current)) {
        mLog->TimedLog("the starter %d now runs on these settings; its record is left as it is\n", current.mStarterPID);
        return false;
    }
    WriteSettings(false);
    return true;
}

// Any client of this user logs in with the key of the private file, whoever
// started this starter; the key is never on a command line.
void Starter::WriteRunningKeyFile()
{
    const std::string name = RunningStarterKeyName(mPort.load());
    try {
        // The rename replaces an old file at once: no moment without one.
        LaunchFiles::Write(name, name + ".tmp", mOptions.localLoginKey + "\n");
    } catch (...) {
        mLog->TimedLog("the local login key could not be written in the runtime folder: local clients must log in\n");
    }
}

// Only a file that still holds this starter's key, checked and removed in
// one step: another starter that took the port may write its own at any
// moment.
void Starter::RemoveRunningKeyFile()
{
    try {
        const std::string name = RunningStarterKeyName(mPort.load());
        LaunchFiles::RemoveIfHolding(name, name + ".gone-" + std::to_string(GetProcessServices()->GetCurrentProcess()),
                                     mOptions.localLoginKey + "\n");
    } catch (...) {
    }
}

void Starter::WaitForEvent()
{
    std::int64_t next = 0;
    bool scheduled = false;
    {
        CMutexLocker lock(mSettingsMutex);
        scheduled = mSettings.GetNextSourceSchedule(next);
    }
    uint8_t event = 0;
    bool taken = true;
    if (scheduled) {
        long long wait = static_cast<long long>(next) - static_cast<long long>(std::time(nullptr));
        if (wait <= 0)
            wait = 1;
        taken = mEventPipe.TimedGet(&event, wait * kMicrosecondsPerSecond);
    } else {
        mEventPipe.Get(&event);
    }
    if (taken)
        HandleEvent(event);
    LaunchScheduledSources(false);
}

void Starter::HandleEvent(uint8_t event)
{
    switch (event) {
    case kStarterEventQuit:
        mQuit.store(true);
        break;
    case kStarterEventClientConnected:
        ++mClientCount;
        break;
    case kStarterEventClientDisconnected:
        --mClientCount;
        if (mOptions.quitOrphan && mClientCount == 0)
            QuitOrphaned();
        break;
    case kStarterEventLauncherGone:
        // Its clients, when any, still use it: the last one's leaving ends it.
        if (mClientCount == 0)
            QuitOrphaned();
        break;
    default:
        break;
    }
}

void Starter::QuitOrphaned()
{
    CMutexLocker lock(mSettingsMutex);
    std::int64_t ignored = 0;
    if (!mSettings.GetNextSourceSchedule(ignored) && !mSettings.HasBackgroundSource()) {
        mStopIndexersOnQuit.store(true);
        mQuit.store(true);
    }
}

void Starter::WatchLauncher()
{
    if (!mOptions.quitOrphan || mLauncherWatch.joinable())
        return;
    NameLauncher(mOptions.launcherPID);
    mLauncherWatch = std::thread([this] {
        while (!mLauncherWatchEnd.load()) {
            if (!LauncherRunning()) {
                mLog->TimedLog("the program that launched this starter has ended\n");
                mEventPipe.Put(kStarterEventLauncherGone);
                return;
            }
            CThread::Sleep(kLauncherPollSeconds);
        }
    });
}

// ---------------------------------------------------------------------------
// Exceptions of the other threads

void Starter::LogPendingExceptions()
{
    std::exception* e = nullptr;
    while (mExceptionPipe.TimedGet(&e, 0)) {
        std::unique_ptr<std::exception> owned(e);
        if (auto* hierarchical = dynamic_cast<HierarchicalException*>(e))
            LogHierarchicalException(*hierarchical);
        else
            LogUnknownException();
    }
}

void Starter::LogHierarchicalException(const HierarchicalException& e)
{
    mLog->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT ###\n");
    for (const HierarchicalException::Level& level : e.Levels())
        mLog->Log("    class=%s, what=%ld, when=%ld, err=%ld, name=%s\n", ClassCodeString(level.classCode).c_str(),
                  static_cast<long>(level.what), static_cast<long>(level.when), static_cast<long>(level.err),
                  level.name.c_str());
}

void Starter::LogUnknownException() { mLog->TimedLog("### UNKNOWN EXCEPTION CAUGHT ###\n"); }

// ---------------------------------------------------------------------------
// Public information and login

mxml_node_t* Starter::HandleGetPublicInfos(std::string& challengeKey)
{
    CMutexLocker lock(mSettingsMutex);
    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfosResult);
    try {
        XMLHelper::AddInt(result, StarterProtocol::starterID, mSettings.mStarterID);
        XMLHelper::AddInt(result, StarterProtocol::productType, StarterProtocol::starterProductType);
        XMLHelper::AddString(result, StarterProtocol::softwareVersion, StarterProtocol::starterSoftwareVersion);
        XMLHelper::AddString(result, StarterProtocol::softwareBuildNumber,
                             StarterProtocol::starterSoftwareBuildNumber);
        XMLHelper::AddString(result, StarterProtocol::name, mSettings.mName, true);
        int loginType = StarterProtocol::loginTypeNone;
        if (mSettings.HasUsersDefined())
            loginType = StarterProtocol::loginTypeUsers;
        else if (mSettings.HasAnonymousLoginForAnySource())
            loginType = StarterProtocol::loginTypeAnonymousOnly;
        XMLHelper::AddInt(result, StarterProtocol::loginType, loginType);
        CSSLConnection::GenerateRandomKey(challengeKey);
        XMLHelper::AddString(result, StarterProtocol::challengeKey, challengeKey);
    } catch (...) {
        mxmlDelete(result);
        throw;
    }
    return result;
}

mxml_node_t* Starter::HandleLogin(mxml_node_t* request, StarterServer* connection)
{
    std::string user;
    std::string passwordHash;
    std::string givenKey;
    bool askAdmin = false;
    bool forceAdmin = false;
    XMLHelper::GetString(request, StarterProtocol::user, user, true);
    XMLHelper::GetString(request, StarterProtocol::passwordHash, passwordHash, true);
    XMLHelper::GetString(request, StarterProtocol::localLoginKey, givenKey, true);
    XMLHelper::GetBool(request, StarterProtocol::admin, askAdmin);
    XMLHelper::GetBool(request, StarterProtocol::forceAdmin, forceAdmin);

    // The local login key goes ahead of any attack; anything else waits for
    // its turn (a connection closed while it waits checks nothing).
    const bool keyFits = connection->PeerIsLocal() && !mOptions.localLoginKey.empty() &&
                         givenKey == mOptions.localLoginKey;
    const bool turn = keyFits || mLoginThrottle.WaitForTurn(connection->PeerKey(), user,
                                                            connection->LoginTriesRecord(),
                                                            [connection] { return connection->Closing(); });
    CMutexLocker settingsLock(mSettingsMutex);
    if (mLoginsClosed.load())
        return nullptr;
    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::loginResult);
    bool loggedIn = false;
    bool admin = false;
    int error = StarterProtocol::loginErrorNone;
    bool administrator = false;
    try {
        connection->SetLogin(false, false);
        connection->UserName().clear();
        bool authenticated = false;
        bool accepted = false;
        if (turn)
            mSettings.VerifyLoginForSource(user, passwordHash, connection->ChallengeKey(), givenKey,
                                           mOptions.localLoginKey, "", connection->PeerIsLocal(), false,
                                           authenticated, administrator, accepted);
        if (!turn) {
            error = StarterProtocol::loginErrorRefused;
        } else if (!accepted) {
            error = user.empty() && passwordHash.empty() ? StarterProtocol::loginErrorNothingGiven
                                                         : StarterProtocol::loginErrorRefused;
        } else if (askAdmin && !administrator) {
            error = StarterProtocol::loginErrorNotAdmin;
        } else {
            loggedIn = true;
            admin = askAdmin;
        }
        if (admin)
            TakeAdministration(connection, forceAdmin, loggedIn, admin, error);
        connection->SetLogin(loggedIn, admin);
        XMLHelper::AddBool(result, StarterProtocol::logged, loggedIn);
        XMLHelper::AddBool(result, StarterProtocol::admin, admin);
        XMLHelper::AddInt(result, StarterProtocol::error, error);
        if (loggedIn)
            connection->UserName() = user;
    } catch (...) {
        mxmlDelete(result);
        throw;
    }
    // A login that gives nothing (a client asking what it may do without
    // credentials) guesses no secret: only the others count as failures.
    const bool guessed = !user.empty() || !passwordHash.empty() || !givenKey.empty();
    if (!turn || keyFits)
        return result;
    if (guessed && (error == StarterProtocol::loginErrorNothingGiven || error == StarterProtocol::loginErrorRefused)) {
        mLoginThrottle.Failed(connection->PeerKey(), user, connection->LoginTriesRecord(), LoginThrottle::Now());
        LogFailedLogin(mLog, connection->PeerAddress(), user, error);
    } else if (mLoginThrottle.Checked(connection->PeerKey(), user, connection->LoginTriesRecord(), loggedIn,
                                      LoginThrottle::Now(), loggedIn && administrator)) {
        LoginAddressesChanged();
    }
    return result;
}

void Starter::LogRefusal(const std::string& why)
{
    if (!mLog)
        return;
    CMutexLocker lock(mRefusalMutex);
    const long long now = LoginThrottle::Now();
    if (mLastRefusalLogged != 0 && now - mLastRefusalLogged < kRefusalLogInterval * 1000) {
        ++mRefusalsNotLogged;
        return;
    }
    if (mRefusalsNotLogged > 0)
        mLog->TimedLog("### %s (and %d more refused since the last such line) ###\n", why.c_str(), mRefusalsNotLogged);
    else
        mLog->TimedLog("### %s ###\n", why.c_str());
    mLastRefusalLogged = now;
    mRefusalsNotLogged = 0;
}

// One administrator at a time: another administrator connection (not this
// one, not one already closing) makes this login fail, or with forceAdmin is
// closed. REQUIRES: mSettingsMutex held (the other connections' login flags
// change only under it).
void Starter::TakeAdministration(StarterServer* connection, bool forceAdmin, bool& loggedIn, bool& admin, int& error)
{
    std::vector<CThread*>* list = connection->LockConnectionThreadList();
    try {
        std::vector<StarterServer*> others;
        if (list) {
            for (CThread* thread : *list) {
                StarterServer* other = static_cast<StarterServer*>(thread);
                if (other != connection && !other->Closing() && other->LoggedIn() && other->Administrator())
                    others.push_back(other);
            }
        }
        if (!others.empty()) {
            if (!forceAdmin) {
                loggedIn = false;
                admin = false;
                error = StarterProtocol::loginErrorAdminPresent;
            } else {
                for (StarterServer* other : others)
                    other->Close();
            }
        }
    } catch (...) {
        connection->UnlockConnectionThreadList();
        throw;
    }
    connection->UnlockConnectionThreadList();
}
