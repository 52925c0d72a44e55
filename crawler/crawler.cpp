#include "crawler/crawler.h"

#include <cstring>
#include <thread>

#include "crawler/commandreceiver.h"
#include "crawler/crawlerplatform.h"
#include "crawler/resultframe.h"
#include "crawler/resultsender.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr char kSeparatorLine[] =
    "-----------------------------------------------------------------------\n";
static_assert(sizeof kSeparatorLine == 71 + 2);

constexpr char kBundleMarker[] = ".app/Contents/MacOS/";
// Wait between two looks at the listening port.
constexpr double kPortPollSeconds = 0.01;
// Seconds between looks at the launcher while the sessions run, and the
// step of that wait (the end of the sessions ends it).
constexpr double kLauncherPollSeconds = 0.5;
constexpr double kLauncherWaitStep = 0.01;

// The first direct child element of parent with this name, or null.
mxml_node_t* FirstChildElement(mxml_node_t* parent, const char* name)
{
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child; child = mxmlGetNextSibling(child)) {
        if (mxmlGetType(child) == MXML_ELEMENT && std::strcmp(mxmlGetElement(child), name) == 0)
            return child;
    }
    return nullptr;
}

// The texts of every direct child element with this name, in order, as paths
// or patterns (link text turned back into the name's bytes, then decoded as
// file names are).
std::vector<ustring> ChildTexts(mxml_node_t* parent, const char* name)
{
    std::vector<ustring> values;
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child; child = mxmlGetNextSibling(child)) {
        if (mxmlGetType(child) != MXML_ELEMENT || std::strcmp(mxmlGetElement(child), name) != 0)
            continue;
        std::string text;
        if (XMLHelper::GetString(child, nullptr, text, true))
            values.push_back(DecodePathUTF8(LinkTextToPath(text)));
    }
    return values;
}

bool ChildString(mxml_node_t* parent, const char* name, std::string& value)
{
    mxml_node_t* child = FirstChildElement(parent, name);
    return child && XMLHelper::GetString(child, nullptr, value, true);
}

void ChildInt(mxml_node_t* parent, const char* name, int& value)
{
    if (mxml_node_t* child = FirstChildElement(parent, name)) {
        int parsed = 0;
        if (XMLHelper::GetInt(child, nullptr, parsed))
            value = parsed;
    }
}

void ChildBool(mxml_node_t* parent, const char* name, bool& value)
{
    if (mxml_node_t* child = FirstChildElement(parent, name)) {
        bool parsed = false;
        if (XMLHelper::GetBool(child, nullptr, parsed))
            value = parsed;
    }
}

mxml_node_t* ResultDocument(const char* rootName, const char* elementName, mxml_node_t** element)
{
    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    mxml_node_t* root = mxmlNewElement(document, rootName);
    *element = mxmlNewElement(root, elementName);
    return document;
}

bool IsSymbolicLink(const CFileSpec& spec)
{
    try {
        return CFileSpec(spec).IsAlias();
    } catch (...) {
        return false;  // nothing there
    }
}

}  // namespace

CFileSpec Crawler::TemporaryLogSpec()
{
    CFileSpec folder(CFileSpec(CBasicFileSpec::kStdLibrary), std::string(kCrawlerTempLogFolder), false);
    if (!folder.Exist())
        CFolder(folder).Create();
    return CFileSpec(folder, std::string(kCrawlerTempLogName), false);
}

Crawler::Crawler(const char* programPath)
{
    mBundlePath = BundlePathOf(programPath, CurrentFolder());
}

Crawler::~Crawler() = default;

CrawlerCommandReceiver* Crawler::Receiver() const { return static_cast<CrawlerCommandReceiver*>(mReceiver); }

std::string Crawler::BundlePathOf(const char* programPath, const std::string& workingFolder)
{
    std::string path = programPath ? programPath : "";
    if (!IsWholePath(path))
        path = workingFolder + "/" + path;
    const size_t marker = path.rfind(kBundleMarker);
    if (marker != std::string::npos)
        path.resize(marker + std::strlen(".app"));
    return path;
}

void Crawler::OpenLog()
{
    if (!mIndexFolder.empty()) {
        mLogSpec = CFileSpec(CFileSpec(mIndexFolder, false), std::string(CrawlerCommand::logFileName), false);
        if (IsSymbolicLink(mLogSpec)) {
            // Never written (nor shortened) through a link: its target could
            // be any file of this user.
            LogException("Crawler::Run: the crawler log is a symbolic link; using the temporary log", nullptr);
            mLogSpec = TemporaryLogSpec();
        }
    } else {
        // Nowhere to keep the log: the temporary log serves.
        mLogSpec = TemporaryLogSpec();
    }
    mLog.OpenLogFile(mLogSpec, kCrawlerLogLimit);
    mLog.mDetailMask = kCrawlerLogOptions;
}

void Crawler::Run()
{
    CProcessServices::GetProcessServices()->EnableCrashUserAlerts(false);
    ReadParams();
    mExtractor.SetCrawlerPath(mBundlePath);
    try {
        OpenLog();
    } catch (const HierarchicalException& e) {
        LogException("Crawler::Run exception while opening the log:", nullptr, &e);
    } catch (...) {
        LogException("Crawler::Run exception while opening the log:", nullptr);
    }
    mExtractor.SetLog(&mLog);
    mLog.Log("%s", kSeparatorLine);
    mLog.TimedLog("Starting Crawler (pid=%d)\n", CProcessServices::GetProcessServices()->GetCurrentProcess());
    {
        // From here on the signal thread may write to the log itself.
        CMutexLocker lock(mTerminateMutex);
        mLogReady = true;
        if (mTerminated.load())
            mLog.TimedLog("SIGTERM\n");
    }

    RemoveStaleWordTemporaryFiles(mLog);
    LogMissingExtractors(mLog);
    mPauseLimit = 0;
    mOnlyExtractable = true;

    try {
        WithHierarchicalExceptions([&] {
            StartLinkThreads();
            while (mListeningPort.load() == 0 && !mListenFailed.load())
                CThread::Sleep(kPortPollSeconds);
            if (mListenFailed.load()) {
                mLog.TimedLog("Crawler::Run: no listening port\n");
                return;
            }
            // Started as its indexer died, it publishes no port: a later
            // indexer would take it for its own crawler's.
            if (!LauncherGone())
                WriteResultFile();
            WaitForIndexer();
            mQuit = false;
            mAbort = false;
            CProcessServices::GetProcessServices()->SetPriority(CBasicProcessServicesImp::kIdlePriority);
            mSessionsDone = false;
            std::thread watcher([this] { WatchLauncher(); });
            struct Join {
                Crawler& crawler;
                std::thread& thread;
                ~Join()
                {
                    crawler.mSessionsDone = true;
                    thread.join();
                }
            } join{*this, watcher};
            RunSessions();
        });
    } catch (const HierarchicalException& e) {
        LogException("Crawler::run exception:", Log(), &e);
    }
    mLog.TimedLog("Stopping Crawler\n");
    mLog.Log("%s", kSeparatorLine);
}

void Crawler::StartLinkThreads()
{
    CrawlerCommandReceiver* receiver;
    {
        CMutexLocker lock(mReceiverMutex);
        receiver = new CrawlerCommandReceiver(&mReceiver, &mReceiverMutex, this);
    }
    CrawlerResultSender* sender;
    {
        CMutexLocker lock(mSenderMutex);
        sender = new CrawlerResultSender(&mSender, &mSenderMutex, this);
    }
    sender->Start();
    receiver->Start();
}

void Crawler::WaitForIndexer()
{
    for (double waited = 0; !mAcceptDone.load(); waited += kPortPollSeconds) {
        const bool launcherGone = LauncherGone();
        if (!launcherGone && waited < kIndexerAcceptTimeout && !mTerminated.load()) {
            CThread::Sleep(kPortPollSeconds);
            continue;
        }
        if (launcherGone)
            LogLauncherGone();
        else if (!mTerminated.load())
            mLog.TimedLog("Crawler::Run: no indexer connected within %d seconds\n",
                          static_cast<int>(kIndexerAcceptTimeout));
        // The receiver's wait fails and the end of the link ends the crawler.
        CMutexLocker lock(mReceiverMutex);
        if (mReceiver)
            static_cast<CrawlerCommandReceiver*>(mReceiver)->Cancel();
        return;
    }
}

// Both the wait for the indexer and the launcher watch can see it first.
void Crawler::LogLauncherGone()
{
    if (!mLauncherGoneLogged.exchange(true))
        mLog.TimedLog("Crawler::Run: the indexer that launched the crawler is gone\n");
}

void Crawler::WatchLauncher()
{
    if (!mLauncherRunning)
        return;
    while (!mSessionsDone.load()) {
        if (LauncherGone()) {
            LogLauncherGone();
            CMutexLocker lock(mReceiverMutex);
            if (mReceiver)
                static_cast<CrawlerCommandReceiver*>(mReceiver)->Cancel();
            return;
        }
        for (double waited = 0; waited < kLauncherPollSeconds && !mSessionsDone.load(); waited += kLauncherWaitStep)
            CThread::Sleep(kLauncherWaitStep);
    }
}

void Crawler::RunSessions()
{
    while (!mQuit.load()) {
        if (mCrawlQueue.empty()) {
            mAbort = false;
            ProcessCommand();
            continue;
        }
        const CrawlerElem elem = mCrawlQueue.front();
        mCrawlQueue.pop_front();
        RunSession(elem);
    }
}

void Crawler::RunSession(const CrawlerElem& elem)
{
    mTopPath = elem.path;
    mPauseLimit = elem.pauseAfterNbItems;
    mResumePath = elem.resumeAtPath;
    mOnlyExtractable = elem.onlyExtractable;
    mIndexInvisible = elem.indexInvisibleFiles;
    mItemCount = 0;
    NoteWalkTop(CFileSpec(elem.path, false));
    // An error on the top item ends this session only: it still gets its
    // CrawlingDone and the crawler goes on with the next command.
    try {
        WithHierarchicalExceptions([&] {
            Crawl(CFileSpec(elem.path, false), elem.pathFlags, &elem.ignoreFolders, &elem.insideFolderPatterns,
                  &elem.filePatterns, true);
        });
    } catch (const HierarchicalException& e) {
        LogException("Crawler::Crawl exception:", Log(), &e);
        // A top not even looked at, for a reason that may pass, keeps what
        // the index holds of it.
        ReportNotReadIfMayPass(CFileSpec(elem.path, false));
    }
    if (!mTerminated.load()) {
        mxml_node_t* element = nullptr;
        PutResult(ResultDocument(CrawlerCommand::crawlerResult, CrawlerCommand::crawlingDone, &element));
    }
}

void Crawler::ProcessCommand()
{
    CrawlerLinkCommand command;
    mCommands.Get(&command);
    try {
        WithHierarchicalExceptions([&] {
            switch (command.kind) {
            case CrawlerLinkCommand::kCommandElement:
                if (command.node)
                    ApplyCommandElement(command.node);
                break;
            case CrawlerLinkCommand::kStopSender:
                mResults.Put(CrawlerLinkResult{CrawlerLinkResult::kStop, nullptr});
                break;
            case CrawlerLinkCommand::kQuit:
            default:
                mQuit = true;
                break;
            }
        });
    } catch (const HierarchicalException& e) {
        LogException("Crawler::ProcessCommand exception:", Log(), &e);
    }
    if (command.node)
        mxmlDelete(command.node);
}

void Crawler::ApplyCommandElement(mxml_node_t* element)
{
    const char* name = mxmlGetElement(element);
    if (!name)
        return;
    if (std::strcmp(name, CrawlerCommand::startCrawling) == 0) {
        CrawlerElem elem;
        if (BuildCrawlerElem(element, elem))
            mCrawlQueue.push_back(std::move(elem));
    } else if (std::strcmp(name, CrawlerCommand::abortCrawling) == 0) {
        mAbort = true;
        mCrawlQueue.clear();
    } else if (std::strcmp(name, CrawlerCommand::resumeCrawling) == 0) {
        if (mLog.mDetailMask & kLogPauseResumeLines)
            mLog.TimedLog("Resuming crawler\n");
        mItemCount = 0;
    } else if (std::strcmp(name, CrawlerCommand::extract) == 0) {
        std::string path;
        if (ChildString(element, CrawlerCommand::extractPath, path))
            Extract(path);
    }
}

bool Crawler::BuildCrawlerElem(mxml_node_t* element, CrawlerElem& elem)
{
    std::string path;
    if (!ChildString(element, CrawlerCommand::startCrawlingPath, path))
        return false;
    elem.path = DecodePathUTF8(LinkTextToPath(path));
    ChildInt(element, CrawlerCommand::startCrawlingPathFlags, elem.pathFlags);
    ChildInt(element, CrawlerCommand::startCrawlingPauseAfterNbItems, elem.pauseAfterNbItems);
    ChildBool(element, CrawlerCommand::startCrawlingOnlyExtractable, elem.onlyExtractable);
    ChildBool(element, CrawlerCommand::startCrawlingIndexInvisibleFiles, elem.indexInvisibleFiles);
    std::string resume;
    if (ChildString(element, CrawlerCommand::startCrawlingResumeAt, resume))
        elem.resumeAtPath = DecodePathUTF8(LinkTextToPath(resume));
    elem.ignoreFolders = ChildTexts(element, CrawlerCommand::startCrawlingIgnoreFolder);
    elem.insideFolderPatterns = ChildTexts(element, CrawlerCommand::startCrawlingOnlyIndexInsideFolderPattern);
    elem.filePatterns = ChildTexts(element, CrawlerCommand::startCrawlingOnlyIndexFilePattern);
    return true;
}

void Crawler::ProcessPendingCommands()
{
    while (!Stopping() && mPauseLimit > 0 && mItemCount >= mPauseLimit)
        ProcessCommand();
    while (!Stopping() && mCommands.Count() > 0)
        ProcessCommand();
}

void Crawler::Terminate()
{
    {
        // The log is opened without a lock: before that, Run writes this line.
        CMutexLocker lock(mTerminateMutex);
        if (mLogReady)
            mLog.TimedLog("SIGTERM\n");
        mTerminated = true;
    }
    mExtractor.ProcessAbortHandler();
    mCommands.Put(CrawlerLinkCommand{CrawlerLinkCommand::kQuit, nullptr});
}

void Crawler::Shutdown()
{
    // The crawler thread is done: nobody turns the receiver's stop request
    // into the sender's stop any more, so stop the sender here, then wake a
    // receiver still blocked on its connection.
    mResults.Put(CrawlerLinkResult{CrawlerLinkResult::kStop, nullptr});
    {
        CMutexLocker lock(mReceiverMutex);
        if (mReceiver)
            static_cast<CrawlerCommandReceiver*>(mReceiver)->Cancel();
    }
    const int steps = static_cast<int>(kShutdownWait / kPortPollSeconds);
    for (int i = 0; i < steps; ++i) {
        bool running;
        {
            CMutexLocker receiverLock(mReceiverMutex);
            CMutexLocker senderLock(mSenderMutex);
            running = mReceiver || mSender;
        }
        if (!running)
            break;
        CThread::Sleep(kPortPollSeconds);
    }
}

void Crawler::PutResult(mxml_node_t* document)
{
    mResults.Put(CrawlerLinkResult{CrawlerLinkResult::kSendDocument, document});
}

void Crawler::Extract(const std::string& path)
{
    ExtractedContent fields;
    const std::string file = LinkTextToPath(path);
    // The indexer pairs answers with its requests: a file not read, or
    // whose extraction failed, still gets its (empty) answer. A link that
    // came in its path while it was read drops what was read.
    bool linked = LinkBelowWalkTop(file);
    if (!linked) {
        // Only a top walked as a link is read through a link in its place.
        mExtractor.SetFollowLink(WalkTopOf(file).path == file);
        mExtractor.TakeReadError();
        try {
            WithHierarchicalExceptions([&] { ExtractFields(CFileSpec(file, false), fields); });
        } catch (const HierarchicalException& e) {
            LogException("Crawler::Extract exception:", Log(), &e);
            fields = ExtractedContent();
        }
        linked = LinkBelowWalkTop(file);
        // Not read for a reason that may pass: the indexer keeps what it
        // holds of the file (of a new one, its name), and a later walk
        // reads it.
        const int readError = mExtractor.TakeReadError();
        if (!linked && readError != 0 && ErrorMayPass(readError))
            ReportNotRead(CFileSpec(file, false), FileErrorText(readError), kReadLaterLogPrefix);
    }
    if (linked) {
        mLog.TimedLog("%s%s\n", kLinkedFileLogPrefix, ValidUTF8(file).c_str());
        fields = ExtractedContent();
    }
    if (fields.content.size() > kContentPieceUnits) {
        // The sender sends it a piece at a time; the next extraction waits
        // until it is out, so that one large text is held at a time.
        mResults.Put(CrawlerLinkResult{CrawlerLinkResult::kSendContent, nullptr, nullptr,
                                       new LinkResultContent{path, std::move(fields)}});
        while (!mContentSent.TimedWait(kContentSentPoll)) {
            CMutexLocker lock(mSenderMutex);
            if (!mSender || mQuit.load())
                break;
        }
        return;
    }
    LinkResultFrame fitted = FitFileContent(path, fields, kXMLClientResultLimits);
    if (fitted.contentCut > 0)
        mLog.TimedLog("Crawler::Extract: the content of %s was cut by %zu characters to fit the link\n", path.c_str(),
                      fitted.contentCut);
    mResults.Put(CrawlerLinkResult{CrawlerLinkResult::kSendFrame, nullptr, new std::string(std::move(fitted.frame))});
}

void Crawler::ExtractFields(const CFileSpec& file, ExtractedContent& fields)
{
    fields = ExtractedContent();
    mExtractor.Extract(file.FullPath(), fields);
    // A name that is not UTF-8 is shown with U+FFFD for its stray bytes.
    ustring name;
    file.GetFileName(&name);
    if (fields.displayName.empty() && DisplayableName(name) != name)
        fields.displayName = DisplayableName(name);
}

void Crawler::LogException(const char* message, CLogFile* log, const HierarchicalException* exception)
{
    CLogFile temporary;
    if (!log || !log->IsOpen()) {
        try {
            const CFileSpec spec = TemporaryLogSpec();
            if (IsSymbolicLink(spec))
                return;
            temporary.OpenLogFile(spec, kCrawlerLogLimit);
        } catch (...) {
            return;  // nowhere to write
        }
        log = &temporary;
    }
    if (message && *message)
        log->TimedLog("%s\n", message);
    if (exception) {
        log->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT ###\n");
        for (const HierarchicalException::Level& level : exception->Levels())
            log->Log("    class=%s, what=%lld, when=%lld, err=%lld, name=%s\n", ClassCodeString(level.classCode).c_str(),
                     static_cast<long long>(level.what), static_cast<long long>(level.when),
                     static_cast<long long>(level.err), level.name.c_str());
    } else {
        log->TimedLog("### UNKNOWN EXCEPTION CAUGHT ###\n");
    }
}

void Crawler::LogException(const char* message, CLogFile* log) { LogException(message, log, nullptr); }
