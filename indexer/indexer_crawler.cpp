// Launching the crawler and setting up the link to it.
//
// The launch runs under the crawler launch lock (launchfiles.h): from writing
// the crawler params file until the crawler's result file is read, so two
// indexers starting together never read each other's crawler port. A stale
// result file is removed under the same lock. The wait for the port and the
// connection attempts are bounded; a launched crawler that exits is seen at
// once (children are reaped by the process service).

#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/sslconnection.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/processservices.h"
#include "indexer/indexer.h"
#include "foundation/platform/launchparams.h"

namespace {

// Polling step of the wait for the crawler's result file.
constexpr double kPortPollSeconds = 0.01;
// Pause after a refused connection attempt, before the next one (the first
// is tried at once: the crawler publishes its port once it listens).
constexpr double kConnectPauseSeconds = 0.25;
// Seconds of one connection attempt.
constexpr unsigned kConnectTimeout = 15;
// Seconds the crawler has to answer the greeting, and to send its version.
constexpr unsigned kWelcomeTimeout = 15;
constexpr unsigned kVersionTimeout = 10;
constexpr unsigned kGreetingSendTimeout = 15;
constexpr unsigned kLineMax = 256;
// Upper bound of the whole launch: a crawler slow to start is still reached,
// one that never publishes its port or never accepts is given up.
constexpr double kCrawlerLaunchLimitSeconds = 60.0;
// Seconds a crawler has to quit once its link is closed, before it is stopped.
constexpr double kCrawlerQuitSeconds = 5.0;
constexpr double kThreadEndPoll = 0.002;

[[noreturn]] void ThrowIndx(int what)
{
    throw HierarchicalException(kClassIndexer, what, kIndxWhenCrawler, 0, static_cast<const std::string*>(nullptr));
}

}  // namespace

void Indexer::QueueCrawlerCommand(int kind, mxml_node_t* node)
{
    CrawlerCommandSender::Command command;
    command.kind = kind;
    command.node = node;
    try {
        mCrawlerCommands.Put(command);
    } catch (...) {
        if (node)
            mxmlDelete(node);
        throw;
    }
}

bool Indexer::StartCrawlerAndCrawlerThreads()
{
    CLaunchLock lock(kCrawlerLaunchLockName);
    const bool launched = LaunchCrawler(lock);
    return ConnectToLaunchedCrawler(lock, launched);
}

bool Indexer::LaunchCrawler(CLaunchLock& launchLock)
{
    if (!mFixedCrawlerPort)
        mCrawlerPort = 0;
    if (!launchLock.Acquire(kCrawlerLaunchLimitSeconds)) {
        mLog->TimedLog("### another crawler launch holds the launch lock ###\n");
        ThrowIndx(kIndxWhatCrawlerExited);
    }
    LaunchFiles::Remove(CrawlerCommand::resultFileName);
    WriteCrawlerParams();
    const bool trace = mLog->mDetailMask & kLogCrawlerProcess;
    if (mCrawlerPath.empty()) {
        mCrawlerPID = 0;
        if (trace)
            mLog->TimedLog("crawler already launched (in theory)\n");
        if (!mFixedCrawlerPort) {
            // Nothing to connect to: refused at once rather than retried for ever.
            mLog->TimedLog("### no crawler program and no fixed crawler port ###\n");
            return false;
        }
        return true;
    }
    bool daemonMode = false;
    {
        // A relaunch runs beside the queries, which may read the settings again.
        CMutexLocker lock(mStarterSettingsMutex);
        daemonMode = mStarterSettings.mDaemonMode;
    }
    if (trace)
        mLog->TimedLog("launching crawler using %s API\n", daemonMode ? "low-level" : "high-level");
    mCrawlerPID = GetProcessServices()->LaunchProcess(CFileSpec(mCrawlerPath, false), std::vector<std::string>(),
                                                      !daemonMode);
    if (mCrawlerPID == 0) {
        if (trace)
            mLog->TimedLog("    failed\n");
        return false;
    }
    if (trace)
        mLog->TimedLog("    OK (pid=%d)\n", mCrawlerPID);
    return true;
}

void Indexer::StartCrawlerPortWait(CLaunchLock& launchLock)
{
    mCrawlerPortFailure = nullptr;
    mCrawlerPortWait = std::thread([this, &launchLock] {
        try {
            WaitForCrawlerPort();
            launchLock.Release();
        } catch (...) {
            mCrawlerPortFailure = std::current_exception();
        }
    });
}

void Indexer::EndCrawlerPortWait(bool stopCrawler)
{
    if (!mCrawlerPortWait.joinable())
        return;
    // A stopped crawler ends the wait at once.
    if (stopCrawler && mCrawlerPID != 0)
        GetProcessServices()->KillProcess(mCrawlerPID);
    mCrawlerPortWait.join();
}

bool Indexer::ConnectToLaunchedCrawler(CLaunchLock& launchLock, bool launched)
{
    EndCrawlerPortWait(false);
    CSSLConnection* connection = nullptr;
    if (launched) {
        HierarchicalException failure;
        const bool connected = CatchHierarchical(
            [&] {
                if (const std::exception_ptr portFailure = std::exchange(mCrawlerPortFailure, nullptr)) {
                    EndUnconnectedCrawler();
                    std::rethrow_exception(portFailure);
                }
                connection = ConnectToCrawler(launchLock);
            },
            failure);
        if (!connected) {
            // Launchers report the first indexer level: a failure of the link
            // itself (a refused connection) is a crawler launch failure too.
            if (!failure.FindLevel(kClassIndexer, 0, 0, 0, nullptr))
                failure.AddLevel(kClassIndexer, kIndxWhatCrawlerExited, kIndxWhenCrawler, 0,
                                 static_cast<const std::string*>(nullptr));
            throw failure;
        }
    }
    launchLock.Release();
    if (!connection)
        return false;
    new CrawlerCommandSender(&mCrawlerCommandSender, &mCrawlerCommandSenderMutex, this, connection);
    new CrawlerResultReceiver(&mCrawlerResultReceiver, &mCrawlerResultReceiverMutex, this, connection);
    mCrawlerCommandSender->Start();
    mCrawlerResultReceiver->Start();
    return true;
}

void Indexer::EndUnconnectedCrawler()
{
    if (mCrawlerPID != 0)
        GetProcessServices()->KillProcess(mCrawlerPID);
    mCrawlerPID = 0;
}

void Indexer::WriteCrawlerParams()
{
    try {
        LaunchFiles::Write(CrawlerCommand::paramsFileName, kCrawlerParamsTempFileName,
                           FormatCrawlerParams(mCrawlerPort, mSourceKind, mIndexPath,
                                               GetProcessServices()->GetCurrentProcess()));
    } catch (...) {
        // The crawler then starts with its defaults (any port).
        LogCurrentException();
    }
}

CSSLConnection* Indexer::ConnectToCrawler(CLaunchLock& launchLock)
{
    CSSLConnection* connection = nullptr;
    try {
        WaitForCrawlerPort();
        launchLock.Release();
        connection = new CSSLConnection();
        connection->ResolveRemoteHost("127.0.0.1", mCrawlerPort);
        ConnectAndGreetCrawler(connection);
        return connection;
    } catch (...) {
        delete connection;
        EndUnconnectedCrawler();
        throw;
    }
}

// A request to end stops a start, except that of an index marked as being
// rebuilt: the rebuild goes on first (any thread: the mark is on disk).
bool Indexer::StartStopRequested() const
{
    return mTerminateRequested.load() && !IndexMarkedRebuilding(mIndexPath);
}

void Indexer::WaitForCrawlerPort()
{
    CProcessServices* processes = GetProcessServices();
    double waited = 0;
    for (bool firstLook = true; mCrawlerPID != 0 && mCrawlerPort == 0; firstLook = false) {
        if (!firstLook) {
            CThread::Sleep(kPortPollSeconds);
            waited += kPortPollSeconds;
        }
        if (!processes->IsProcessRunning(mCrawlerPID)) {
            if (mLog->mDetailMask & kLogCrawlerProcess)
                mLog->TimedLog("crawler has exited immediately!\n");
            ThrowIndx(kIndxWhatCrawlerExited);
        }
        std::string bytes;
        if (LaunchFiles::Take(CrawlerCommand::resultFileName, &bytes) && bytes.size() == 2) {
            uint16_t port = 0;
            memcpy(&port, bytes.data(), sizeof port);
            mCrawlerPort = port;
        }
        if (mCrawlerPort == 0 && (waited >= kCrawlerLaunchLimitSeconds || StartStopRequested())) {
            if (!StartStopRequested())
                mLog->TimedLog("### the crawler did not publish its port in time ###\n");
            else if (mLauncherGone.load())
                mLog->TimedLog(mSourceID != 0 ? "the starter that launched this indexer ended before recording "
                                                "its port: start stopped\n"
                                              : "the client that launched this indexer has ended: start stopped\n");
            else
                mLog->TimedLog("SIGTERM: start stopped\n");
            ThrowIndx(kIndxWhatCrawlerExited);
        }
    }
}

void Indexer::ConnectAndGreetCrawler(CSSLConnection* connection)
{
    const bool trace = mLog->mDetailMask & kLogCrawlerProcess;
    CProcessServices* processes = GetProcessServices();
    HierarchicalException saved;
    bool refusedLast = false;
    double waited = 0;
    for (bool firstTry = true;; firstTry = false) {
        if (!firstTry) {
            CThread::Sleep(kConnectPauseSeconds);
            waited += kConnectPauseSeconds;
        }
        if (mCrawlerPID != 0 && !processes->IsProcessRunning(mCrawlerPID)) {
            if (trace)
                mLog->TimedLog("crawler has exited before connecting!\n");
            ThrowIndx(kIndxWhatCrawlerExited);
        }
        if (trace)
            mLog->TimedLog("trying to connect to crawler\n");
        HierarchicalException failure;
        if (CatchHierarchical([&] { connection->Connect(kConnectTimeout); }, failure)) {
            if (trace)
                mLog->TimedLog("    OK\n");
            refusedLast = false;
            break;
        }
        if (trace)
            mLog->TimedLog("    failed\n");
        const auto& first = failure.Levels().front();
        if (first.classCode != kClassNet || first.what != kNetWhatRefused)
            throw failure;
        if (trace)
            mLog->TimedLog("    connection refused, retrying\n");
        saved = failure;
        refusedLast = true;
        if (waited >= kCrawlerLaunchLimitSeconds || StartStopRequested())
            break;
    }
    if (refusedLast)
        throw saved;

    const std::string greeting = std::string(CrawlerCommand::greating) + "\n";
    connection->SendData(greeting, kGreetingSendTimeout);
    std::string line;
    connection->ReceiveLine(&line, kWelcomeTimeout, kLineMax);
    if (line != CrawlerCommand::greatingAnswer)
        ThrowIndx(kIndxWhatBadWelcome);
    connection->ReceiveLine(&line, kVersionTimeout, kLineMax);
    const long major = strtol(line.c_str(), nullptr, 10);
    const size_t dot = line.find('.');
    const long minor = dot == std::string::npos ? 0 : strtol(line.c_str() + dot + 1, nullptr, 10);
    mCrawlerMajorVersion = static_cast<unsigned>(major);
    mCrawlerMinorVersion = static_cast<unsigned>(minor);
    if (mCrawlerMajorVersion > CrawlerCommand::currentMajorVersion)
        ThrowIndx(kIndxWhatBadVersion);
}

// Ends the link threads: the aborted pipe ends the sender, which cancels the
// receiver and closes the connection once the receiver has ended.
void Indexer::StopCrawlerThreads()
{
    mCrawlerCommands.Abort();
    for (;;) {
        bool running = false;
        {
            CMutexLocker lock(mCrawlerCommandSenderMutex);
            running = mCrawlerCommandSender != nullptr;
        }
        {
            CMutexLocker lock(mCrawlerResultReceiverMutex);
            running = running || mCrawlerResultReceiver != nullptr;
        }
        if (!running)
            break;
        CThread::Sleep(kThreadEndPoll);
    }
    mCrawlerCommands.Unabort();
}

// A crawler quits when its link ends; one that does not is stopped.
void Indexer::EndCrawlerProcess()
{
    if (mCrawlerPID == 0)
        return;
    CProcessServices* processes = GetProcessServices();
    for (double waited = 0; waited < kCrawlerQuitSeconds && processes->IsProcessRunning(mCrawlerPID);
         waited += kThreadEndPoll)
        CThread::Sleep(kThreadEndPoll);
    if (processes->IsProcessRunning(mCrawlerPID))
        processes->KillProcess(mCrawlerPID);
    mCrawlerPID = 0;
}
