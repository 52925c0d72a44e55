// Indexer launches: whether a source's indexer runs, one launch through the
// indexer launch files, the launch walks (all, background, scheduled) and the
// start-up registration of the starter.

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include "foundation/log/logfile.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#ifndef _WIN32
#include "foundation/platform/posix/sockettable.h"
#endif
#include "foundation/platform/processservices.h"
#include "foundation/platform/processstart.h"
#include "foundation/platform/thread.h"
#include "starter/secretfile.h"
#include "starter/starter.h"
#include "starter/starterprotocol.h"
#include "starter/starterserver.h"

namespace {

constexpr int kIndexKind = 1;

// Whether an account of the settings is an administrator's.
std::function<bool(const std::string&)> AdministratorTest(StarterSettings& settings)
{
    return [&settings](const std::string& account) {
        const StarterSettings::User* user = settings.SearchUserWithName(account);
        return user && user->mAdmin;
    };
}
constexpr char kConfigFileName[] = "Config";
constexpr long long kMaxConfigFileSize = 4 * 1024 * 1024;
constexpr char kDefaultIndexNameKey[] = "!WBCategorySearchSource!IndexedFiles!";
constexpr char kParamsTempName[] = "WimbrelIndexerParamsTemp";
constexpr double kResultPollSeconds = 0.1;
constexpr char kStartupLabel[] = "com.velmor.wimbrel.serverstarter";
// How long an indexer left by an earlier starter is given to end (it ends by
// itself within a second of seeing its launcher gone, then stops its crawler
// and closes its index). One of a live client is waited for as long.
constexpr double kUnreachableIndexerEndSeconds = 15;

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The folder part of a path ("" when it has none).
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The process ID recorded in an index folder's Config file, and the file's
// last write in seconds since 1970 (taken once it was read: an indexer that
// wrote it meanwhile started before that; negative where not known); false
// when the file is missing or cannot be read (0 when it names none).
bool ReadIndexerPID(const std::string& indexPath, int& pid, double& written)
{
    pid = 0;
    written = -1;
    CFileSpec folder(indexPath, false);
    if (indexPath.empty() || !folder.Exist() || !folder.IsFolder(true))
        return false;
    CFileSpec config(folder, kConfigFileName, false);
    if (!config.Exist())
        return false;
    CFile file(config);
    file.Open(CBasicFile::kReadPrivileges);
    const long long length = file.GetLength();
    if (length > kMaxConfigFileSize) {
        file.Close();
        return false;
    }
    std::string text(static_cast<size_t>(length), '\0');
    const long long got = length > 0 ? file.Read(text.data(), length) : 0;
    file.Close();
    text.resize(static_cast<size_t>(got));
#ifndef _WIN32
    struct stat status {};
    if (stat(config.FullPath8bit().c_str(), &status) == 0)
        written = static_cast<double>(status.st_mtime);
#endif
    mxml_node_t* document = XMLHelper::LoadFromString(text.c_str());
    if (!document)
        return false;
    mxml_node_t* root = XMLHelper::RepairAndExtractRoot(document, kConfigFileName);
    XMLHelper::GetInt(root, "IndexerPID", pid);
    if (root)
        mxmlDelete(root);
    return true;
}

// Whether process pid listens on the source's recorded port; false when none
// is recorded, true where sockets cannot be looked at.
bool ListensOnRecordedPort(int pid, const StarterSettings::Source& source)
{
#ifndef _WIN32
    if (source.mPort == 0)
        return false;
    const std::vector<unsigned short> ports = ListeningPorts(pid);
    return std::find(ports.begin(), ports.end(), source.mPort) != ports.end();
#else
    (void)pid;
    (void)source;
    return true;
#endif
}

// Whether the process is an indexer: its name is the indexer program's.
bool IsIndexerProcess(int pid)
{
    std::string name;
    if (!GetProcessServices()->GetProcessName(pid, name))
        return false;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return name == kIndexerProgramName;
}

}  // namespace

// REQUIRES: mSettingsMutex held.
void Starter::SaveSettings()
{
    if (mRecorded.load())
        WriteSettings(true);
}

bool Starter::IsSourceRunning(StarterSettings::Source& source)
{
    CMutexLocker lock(mSettingsMutex);
    bool running = false;
    if (source.mKind == kIndexKind) {
        int pid = 0;
        double written = -1;
        bool read = false;
        try {
            read = ReadIndexerPID(source.mPath, pid, written);
        } catch (...) {
            read = false;
        }
        if (read) {
            mIndexerPIDs[source.mID] = pid;
        } else {
            pid = 0;
            const auto cached = mIndexerPIDs.find(source.mID);
            if (cached != mIndexerPIDs.end())
                pid = cached->second;
        }
        if (pid != 0) {
            // A process that started after the Config was last written is not
            // the one that wrote its number there (the number was used again),
            // unless it serves the recorded port: the clock may have been set
            // forward since.
            running = GetProcessServices()->IsProcessRunning(pid) && IsIndexerProcess(pid) &&
                      (!read || written < 0 || ProcessStartedBy(pid, written + 1) ||
                       ListensOnRecordedPort(pid, source));
            if (!running)
                mIndexerPIDs.erase(source.mID);
        }
    }
    if (!running && source.mPort != 0) {
        source.mPort = 0;
        SaveSettings();
    }
    return running;
}

void Starter::ReapChildren()
{
    CMutexLocker lock(mChildrenMutex);
    // Asking whether a child runs reaps it once it has ended.
    for (auto it = mChildren.begin(); it != mChildren.end();)
        it = GetProcessServices()->IsProcessRunning(*it) ? std::next(it) : mChildren.erase(it);
}

void Starter::StopOwnIndexers()
{
    std::vector<int> running;
    {
        CMutexLocker lock(mChildrenMutex);
        for (const int pid : mChildren)
            if (GetProcessServices()->IsProcessRunning(pid) && IsIndexerProcess(pid))
                running.push_back(pid);
    }
    // Those an earlier starter launched and left running when it went,
    // which this one lists with their port: its own now. Not its children,
    // each is stopped only while its process still has the name it had.
    std::map<int, std::string> takenOver;
    {
        CMutexLocker lock(mSettingsMutex);
        for (StarterSettings::Source& source : mSettings.mSources) {
            if (source.mKind != kIndexKind || !IsSourceRunning(source) || source.mPort == 0)
                continue;
            const int pid = mIndexerPIDs[source.mID];
            std::string name;
            if (std::find(running.begin(), running.end(), pid) != running.end() ||
                !GetProcessServices()->GetProcessName(pid, name))
                continue;
#ifndef _WIN32
            // The number of a record left behind, used again by a culler of
            // another index, does not listen on this index's port.
            const std::vector<unsigned short> ports = ListeningPorts(pid);
            if (std::find(ports.begin(), ports.end(), source.mPort) == ports.end())
                continue;
#endif
            takenOver[pid] = name;
        }
    }
    // One rebuilding its damaged index is asked to quit and let be: it
    // quits once the rebuild has ended, so that the index is whole again.
    {
        CMutexLocker lock(mSettingsMutex);
        for (StarterSettings::Source& source : mSettings.mSources) {
            if (source.mKind != kIndexKind || !IsSourceRunning(source) || !IndexMarkedRebuilding(source.mPath))
                continue;
            const int pid = mIndexerPIDs[source.mID];
            const auto launched = std::find(running.begin(), running.end(), pid);
            if (launched != running.end())
                running.erase(launched);
            else if (takenOver.erase(pid) == 0)
                continue;
            mLog->TimedLog("indexer %d rebuilds its index: it quits once the rebuild has ended\n", pid);
#ifndef _WIN32
            kill(pid, SIGTERM);
#endif
        }
    }
    if (!running.empty())
        mLog->TimedLog("stopping the indexers this starter launched (%d)\n", static_cast<int>(running.size()));
    if (!takenOver.empty())
        mLog->TimedLog("stopping the indexers this starter took over from an earlier one (%d)\n",
                       static_cast<int>(takenOver.size()));
    std::vector<std::thread> stopping;
    for (const int pid : running)
        stopping.emplace_back([pid] { GetProcessServices()->KillProcess(pid); });
    for (const auto& taken : takenOver)
        stopping.emplace_back(
            [pid = taken.first, name = taken.second] { GetProcessServices()->KillProcess(pid, name); });
    for (std::thread& thread : stopping)
        thread.join();
    ReapChildren();
}

int Starter::GetLaunchErrorCode(const HierarchicalException& e)
{
    if (e.Levels().empty())
        return StarterProtocol::launchErrorNone;
    LogHierarchicalException(e);
    for (const HierarchicalException::Level& level : e.Levels())
        if (level.classCode == kClassEngine)
            return (StarterProtocol::launchErrorEngineBase + static_cast<int>(level.what)) & 0xffff;
    for (const HierarchicalException::Level& level : e.Levels())
        if (level.classCode == kClassIndexer)
            return (StarterProtocol::launchErrorIndexerBase + static_cast<int>(level.what)) & 0xffff;
    return StarterProtocol::launchErrorFailed;
}

int Starter::LaunchSource(int sourceID, bool rebuild, bool update, StarterServer* requester)
{
    auto launch = [&] {
        HierarchicalException failure;
        int code = StarterProtocol::launchErrorFailed;
        const bool ran = CatchHierarchical([&] { code = LaunchSourceUnguarded(sourceID, rebuild, update, requester); }, failure);
        if (!ran)
            code = GetLaunchErrorCode(failure);
        return code;
    };
    const UnreachableIndexer before = AwaitUnreachableIndexer(sourceID);
    int code = launch();
    // A left indexer still starting when this launch looked may have held
    // the index against it.
    if (code != StarterProtocol::launchErrorNone && before == UnreachableIndexer::kNone &&
        AwaitUnreachableIndexer(sourceID) == UnreachableIndexer::kEnded)
        code = launch();
    return code;
}

Starter::UnreachableIndexer Starter::AwaitUnreachableIndexer(int sourceID)
{
    int pid = 0;
    {
        CMutexLocker lock(mSettingsMutex);
        StarterSettings::Source* source = mSettings.SearchSourceWithID(sourceID);
        if (!source || source->mKind != kIndexKind || !IsSourceRunning(*source) || source->mPort != 0)
            return UnreachableIndexer::kNone;
        const auto known = mIndexerPIDs.find(sourceID);
        if (known == mIndexerPIDs.end())
            return UnreachableIndexer::kNone;
        pid = known->second;
    }
    {
        // One this starter launched is still starting.
        CMutexLocker lock(mChildrenMutex);
        if (mChildren.count(pid) != 0)
            return UnreachableIndexer::kNone;
    }
    mLog->TimedLog("indexer %d of source %d was launched by an earlier starter that went before recording its "
                   "port: waiting for its end\n",
                   pid, sourceID);
    const double deadline = SteadySeconds() + kUnreachableIndexerEndSeconds;
    while (GetProcessServices()->IsProcessRunning(pid) && IsIndexerProcess(pid)) {
        // A quit asked meanwhile ends the wait (the main thread may be the one waiting).
        if (mStopIndexersOnQuit.load()) {
            mLog->TimedLog("the starter stops: indexer %d of source %d is not waited for\n", pid, sourceID);
            return UnreachableIndexer::kStillRunning;
        }
        if (SteadySeconds() > deadline) {
            mLog->TimedLog("### indexer %d still holds source %d ###\n", pid, sourceID);
            return UnreachableIndexer::kStillRunning;
        }
        CThread::Sleep(kResultPollSeconds);
    }
    return UnreachableIndexer::kEnded;
}

// One launch. REQUIRES: mSettingsMutex not held by the caller: it is let go
// while the indexer starts, so other clients are served meanwhile.
int Starter::LaunchSourceUnguarded(int sourceID, bool rebuild, bool update, StarterServer* requester)
{
    IndexerParams params;
    // The source as it stands now: false when it is gone, no index or running.
    auto readSource = [&] {
        CMutexLocker lock(mSettingsMutex);
        StarterSettings::Source* source = mSettings.SearchSourceWithID(sourceID);
        if (!source || source->mKind != kIndexKind || IsSourceRunning(*source)) {
            SaveSettings();
            return false;
        }
        params.indexPath = source->mPath;
        params.sourceID = source->mID;
        params.sourceKind = source->mName == kDefaultIndexNameKey ? std::string() : source->mName;
        return true;
    };
    if (!readSource())
        return StarterProtocol::launchErrorFailed;
    const std::string folder = FolderOf(mProgramPath);
    const std::string indexer = folder + "/" + kIndexerProgramName + kProgramFileSuffix;
    params.crawlerPath = folder + "/" + kCrawlerProgramName + kProgramFileSuffix;
    params.deleteIndex = rebuild;
    params.updateAtLaunch = update;
    params.localLoginKey = mOptions.localLoginKey;
    // The indexer outlives this starter only once its port is recorded.
    params.launcherPID = GetProcessServices()->GetCurrentProcess();
    if (!CFileSpec(indexer, false).Exist())
        return StarterProtocol::launchErrorFailed;

    // One launch handshake at a time in the runtime folder. A quit asked
    // meanwhile (the main thread may be the one waiting) ends the wait.
    CLaunchLock launchLock(kIndexerLaunchLockName);
    const double lockDeadline = SteadySeconds() + mLaunchTimeout;
    while (!launchLock.Acquire(kResultPollSeconds)) {
        if (requester)
            requester->LeaveIfClientGone();
        if (mStopIndexersOnQuit.load()) {
            mLog->TimedLog("the starter stops: source %d not launched\n", sourceID);
            return StarterProtocol::launchErrorFailed;
        }
        if (SteadySeconds() > lockDeadline) {
            mLog->TimedLog("### another launch holds the indexer launch files; source %d not launched ###\n",
                           sourceID);
            return StarterProtocol::launchErrorFailed;
        }
    }
    // While this launch waited, another may have started the source, or the
    // list may have removed or moved it.
    if (!readSource())
        return StarterProtocol::launchErrorFailed;
    LaunchFiles::Remove(kIndexerResultFileName);
    LaunchFiles::Remove(kIndexerParamsFileName);
    LaunchFiles::Write(kIndexerParamsFileName, kParamsTempName, FormatIndexerParams(params));
    const bool daemon = mDaemonMode.load();
    int pid = 0;
    {
        // Listed as it starts, or not started once the stop began: the stop
        // ends every indexer listed when it collects them, and no later one.
        CMutexLocker lock(mChildrenMutex);
        if (mStopping || mStopIndexersOnQuit.load()) {
            mLog->TimedLog("the starter stops: source %d not launched\n", sourceID);
            LaunchFiles::Remove(kIndexerParamsFileName);
            return StarterProtocol::launchErrorFailed;
        }
        pid = GetProcessServices()->LaunchProcess(CFileSpec(indexer, false), {}, !daemon);
        if (pid != 0)
            mChildren.insert(pid);
    }
    mLog->TimedLog("Launching indexer using %s API -> pid=%d\n", daemon ? "low-level" : "high-level", pid);
    if (pid == 0) {
        LaunchFiles::Remove(kIndexerParamsFileName);
        return StarterProtocol::launchErrorFailed;
    }

    const double deadline = SteadySeconds() + mLaunchTimeout;
    bool ended = false;
    std::string bytes;
    bool taken = false;
    for (;;) {
        while (!LaunchFiles::Exists(kIndexerResultFileName)) {
            if (!GetProcessServices()->IsProcessRunning(pid)) {
                ended = !LaunchFiles::Exists(kIndexerResultFileName);
                break;
            }
            if (SteadySeconds() > deadline) {
                mLog->TimedLog("### indexer %d gave no result within %d seconds; stopped ###\n", pid,
                               mLaunchTimeout);
                GetProcessServices()->KillProcess(pid);
                LaunchFiles::Remove(kIndexerParamsFileName);
                return StarterProtocol::launchErrorFailed;
            }
            // The stop ends it with the other indexers this starter launched
            // (its params are left to it: without them it would open the
            // default index).
            if (requester)
                requester->LeaveIfClientGone();
            if (mStopIndexersOnQuit.load()) {
                mLog->TimedLog("the starter stops: indexer %d of source %d is not waited for\n", pid, sourceID);
                return StarterProtocol::launchErrorFailed;
            }
            CThread::Sleep(kResultPollSeconds);
        }
        if (ended)
            break;
        const IndexerResultTaken take = TakeIndexerResult(&bytes);
        taken = take != IndexerResultTaken::kNone;
        if (take != IndexerResultTaken::kEarlier)
            break;
        mLog->TimedLog("a result left by the indexer of an earlier launch is dropped\n");
    }
    if (ended) {
        LaunchFiles::Remove(kIndexerParamsFileName);
        return StarterProtocol::launchErrorFailed;
    }
    IndexerResult result;
    if (!taken || !ParseIndexerResult(bytes, result)) {
        mLog->TimedLog("### indexer %d left a result file that cannot be read ###\n", pid);
        return StarterProtocol::launchErrorFailed;
    }
    HierarchicalException reported;
    for (const HierarchicalException::Level& level : result.levels)
        reported.AddLevel(level.classCode, static_cast<long>(level.what), static_cast<long>(level.when),
                          static_cast<long>(level.err), &level.name);

    const int code = GetLaunchErrorCode(reported);
    CMutexLocker lock(mSettingsMutex);
    // The list may have been replaced while the lock was free. An indexer
    // that reported a failure is on its way out: it is not listed running.
    StarterSettings::Source* source = mSettings.SearchSourceWithID(sourceID);
    if (source && code == StarterProtocol::launchErrorNone) {
        source->mPort = result.queryPort;
        mIndexerPIDs[sourceID] = pid;
    }
    SaveSettings();
    return code;
}

mxml_node_t* Starter::HandleLaunchSources(StarterServer* connection, mxml_node_t* request)
{
    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::resultLaunchSources);
    int error = StarterProtocol::launchErrorNone;
    try {
        if (!connection->LoggedIn() || !connection->Administrator()) {
            error = StarterProtocol::launchErrorNotAdmin;
        } else {
            bool rebuild = false;
            XMLHelper::GetBool(request, StarterProtocol::rebuildIndex, rebuild);
            std::vector<int> ids;
            for (mxml_node_t* child = mxmlGetFirstChild(request); child; child = mxmlGetNextSibling(child)) {
                if (mxmlGetType(child) != MXML_ELEMENT || std::string(mxmlGetElement(child)) != StarterProtocol::sourceID)
                    continue;
                int id = 0;
                XMLHelper::GetInt(child, nullptr, id);
                ids.push_back(id);
            }
            if (ids.empty()) {
                // Every index that is not running; the last failure is the answer.
                for (const int id : SourceIDs()) {
                    bool stopped = false;
                    {
                        CMutexLocker lock(mSettingsMutex);
                        StarterSettings::Source* source = mSettings.SearchSourceWithID(id);
                        stopped = source && source->mKind == kIndexKind && !IsSourceRunning(*source);
                    }
                    const int code =
                        stopped ? LaunchSource(id, rebuild, false, connection) : StarterProtocol::launchErrorNone;
                    if (code != StarterProtocol::launchErrorNone)
                        error = code;
                }
            } else {
                for (const int id : ids) {
                    const int code = LaunchSource(id, rebuild, false, connection);
                    if (code != StarterProtocol::launchErrorNone)
                        error = code;
                }
            }
        }
        XMLHelper::AddInt(result, StarterProtocol::error, error);
    } catch (...) {
        mxmlDelete(result);
        throw;
    }
    return result;
}

void Starter::LaunchAllSources(bool rebuild)
{
    for (const int id : SourceIDs())
        LaunchSource(id, rebuild, false);
}

void Starter::LaunchBackgroundSources(bool rebuild)
{
    for (const int id : SourceIDs()) {
        bool background = false;
        {
            CMutexLocker lock(mSettingsMutex);
            const StarterSettings::Source* source = mSettings.SearchSourceWithID(id);
            background = source && source->mRunInBackground;
        }
        if (background)
            LaunchSource(id, rebuild, false);
    }
}

void Starter::LaunchScheduledSources(bool rebuild)
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const int id : SourceIDs()) {
        bool due = false;
        {
            CMutexLocker lock(mSettingsMutex);
            StarterSettings::Source* source = mSettings.SearchSourceWithID(id);
            if (source && source->mScheduledUpdate && source->mNextUpdateTime < now) {
                mSettings.CalculateSourceSchedule(*source, true);
                due = true;
            }
        }
        if (due)
            LaunchSource(id, rebuild, true);
    }
}

void Starter::UpdateLaunchAtStartup()
{
    CMutexLocker lock(mSettingsMutex);
#ifdef _WIN32
    // Windows has no start-up items for the starter: nothing is registered
    // and no key file is kept for one.
    mDaemonMode.store(false);
    mSettings.mDaemonMode = false;
#else
    CFileSpec program(mProgramPath, false);
    CProcessServices* services = GetProcessServices();
    bool daemon = false;
    if (!mSettings.mDisableLaunchAtStartup) {
        // A key of its own (none was given) is made anew at each start:
        // the start-up item names none.
        const bool givenKey = !mOptions.localLoginKey.empty() && !mKeyOfItsOwn;
        std::vector<std::string> arguments;
        const std::string keyFile = givenKey ? LocalLoginKeyFile() : std::string();
        if (givenKey && !keyFile.empty())
            arguments = {"-localloginkey", "@" + keyFile};
        if (!givenKey || !keyFile.empty()) {
            if (services->InstallStartupProcess(program, kStartupLabel, true, arguments)) {
                daemon = true;
                services->UninstallStartupProcess(program, kStartupLabel, false);
            } else {
                services->InstallStartupProcess(program, kStartupLabel, false, arguments);
            }
        }
    } else {
        services->UninstallStartupProcess(program, kStartupLabel, true);
        services->UninstallStartupProcess(program, kStartupLabel, false);
        // No start-up item names the key file any more.
        std::remove(LocalLoginKeyPath().c_str());
    }
    mDaemonMode.store(daemon);
    mSettings.mDaemonMode = daemon;
#endif
}

// The local login key written to a private file beside the settings, for the
// start-up item to name; "" when it cannot be written.
std::string Starter::LocalLoginKeyFile()
{
    if (mOptions.localLoginKey.empty())
        return "";
    const std::string path = LocalLoginKeyPath();
    std::string reason;
    return WriteSecretFile(path, mOptions.localLoginKey, reason) ? path : "";
}

// Where the start-up item's key file lives: beside the settings.
std::string Starter::LocalLoginKeyPath()
{
    CFileSpec settingsFile;
    mSettings.GetSettingsSpec(true, false, settingsFile);
    std::string settingsPath;
    settingsFile.GetFullPath8bit(&settingsPath);
    return FolderOf(settingsPath) + "/" + kLocalLoginKeyFileName;
}

std::string Starter::LoginAddressesPath()
{
    return FolderOf(LocalLoginKeyPath()) + "/" + kLoginAddressesFileName;
}

void Starter::ReadLoginAddresses()
{
    std::string line, reason;
    const std::string path = LoginAddressesPath();
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found)
        return;  // none yet
    // Read before the listener starts: no other thread uses the settings yet.
    if (ReadSecretFile(path, line, reason))
        mLoginThrottle.AddOwnPeers(line, AdministratorTest(mSettings));
    else if (mLog)
        mLog->TimedLog("the addresses of earlier logins are not read from %s: %s\n", path.c_str(), reason.c_str());
}

void Starter::WriteLoginAddresses()
{
    std::string line, path;
    try {
        CMutexLocker lock(mSettingsMutex);
        path = LoginAddressesPath();
        line = mLoginThrottle.OwnPeersLine(kMaxSecretFileSize - 1, AdministratorTest(mSettings));
    } catch (...) {
        // Written by a thread of its own: nothing may leave it.
        if (mLog)
            mLog->TimedLog("the addresses of logins are not kept: their file's path cannot be made\n");
        return;
    }
    std::string reason;
    if (!WriteSecretFile(path, line, reason) && mLog)
        mLog->TimedLog("the addresses of logins are not kept in %s: %s\n", path.c_str(), reason.c_str());
}

void Starter::StartLoginAddressesWriter()
{
    mLoginAddressesWriter = std::thread([this] {
        CMutexLocker lock(mLoginAddressesMutex);
        for (;;) {
            if (mLoginAddressesChanged) {
                mLoginAddressesChanged = false;
                mLoginAddressesMutex.Unlock();
                WriteLoginAddresses();
                mLoginAddressesMutex.Lock();
            } else if (mLoginAddressesWriterEnd) {
                return;
            } else {
                mLoginAddressesChange.Wait(mLoginAddressesMutex);
            }
        }
    });
}

void Starter::LoginAddressesChanged()
{
    CMutexLocker lock(mLoginAddressesMutex);
    mLoginAddressesChanged = true;
    mLoginAddressesChange.Signal();
}

void Starter::StopLoginAddressesWriter()
{
    if (!mLoginAddressesWriter.joinable())
        return;
    {
        CMutexLocker lock(mLoginAddressesMutex);
        mLoginAddressesWriterEnd = true;
        mLoginAddressesChange.Signal();
    }
    mLoginAddressesWriter.join();
}
