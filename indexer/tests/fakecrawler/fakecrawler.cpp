// fakecrawler: a stand-in crawler for the indexer's tests. It speaks the
// crawler's side of the link: reads and deletes the crawler params file,
// listens on loopback, publishes its port in the crawler result file, accepts
// one connection, answers the greeting and serves commands (a walk ends at
// once with CrawlingDone; an extraction answers an empty FileContent).
// With the mode "walk" (alone or before a failure, as "walk,dieon:PATH") a
// StartCrawling reports every regular file below its Path in name order
// (ResumeAtPath honoured) as a plain-text FileReference, then CrawlingDone;
// an extraction answers the file's bytes as its Content; "walk,dieonwalk:PATH"
// exits when the walk is about to report PATH, "walk,dieoncewalk:PATH" the
// first time only (the index folder keeps a "fakecrawler.died" mark).
//
// The environment variable WIMBREL_FAKE_CRAWLER chooses a failure:
//   badwelcome   answers "Welcome to Gleaner " (a blank too many)
//   version2     announces version 2.0
//   exit         exits right after reading its params
//   refuse       publishes its port, refuses connections for 2.5 s, then listens;
//                the port stays bound meanwhile, and the index folder holds a
//                "fakecrawler.refusing" mark with its number
//   hangup       closes the link after reading the greeting, without answering
//   dieon:PATH   exits when asked to extract PATH
//   dieonceon:PATH  as dieon, the first time only (the index folder keeps a
//                "fakecrawler.died" mark)
//   pace:MS      answers each extraction MS milliseconds late
//   walkpace:MS  reports each file MS milliseconds late
//   jitter:MS    waits a random time of up to MS milliseconds before each
//                file reference and each extraction's answer
//   burst        sends the walk's references together, in one result
//   pause        honours PauseAfterNbItems as the crawler does: after so
//                many references it sends CrawlingPaused and serves
//                extractions until ResumeCrawling comes
// Options go after "walk", separated by commas ("walk,pause,jitter:5").
//   hangon:PATH  stops answering when asked to extract PATH (any file below
//                it when it ends with "/"), until the index folder holds a
//                "fakecrawler.release" mark (it leaves a "fakecrawler.held"
//                mark there while it waits)
//   holdrelaunch a start that finds the "fakecrawler.died" mark waits, as
//                hangon does, before it publishes its port
//   notread:PATH sends a NotRead of PATH as each walk begins, as the crawler
//                does when it cannot read a path for a reason that may pass
//   previewfirst:PATH  the walk, about to report PATH, waits for an
//                extraction of it (a client's preview; it leaves a
//                "fakecrawler.held" mark in the index folder while it waits),
//                holds it unanswered, reports PATH and, once the walk's own
//                extraction of PATH comes, answers both in the order asked,
//                as the crawler answers a file it cannot read for a reason
//                that may pass (a NotRead, then an empty content)
//   previewfirstonce:PATH  as previewfirst, the first answer only: the
//                second gives the file's text
// Each start appends its process ID to "fakecrawler.pids" in the index folder,
// and again to "fakecrawler.linked" once its whole answer to the greeting is
// sent: killed after that, it dies with the greeting over (what it sent is
// still read by the indexer before the end of the link).

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "foundation/net/crawlerlink.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/thread.h"

namespace {

constexpr double kRefuseSeconds = 2.5;
constexpr double kReleasePollSeconds = 0.05;
constexpr unsigned kGreetingTimeout = 10;
constexpr int kSendTimeout = 60;

std::string Mode()
{
    const char* mode = getenv("WIMBREL_FAKE_CRAWLER");
    return mode ? mode : "";
}

// The value of the option of the mode that starts with prefix (options are
// separated by commas), or "" when there is none.
std::string ModeArgument(const std::string& mode, const std::string& prefix)
{
    std::istringstream options(mode);
    for (std::string option; std::getline(options, option, ',');)
        if (option.compare(0, prefix.size(), prefix) == 0)
            return option.substr(prefix.size());
    return std::string();
}

bool HasOption(const std::string& mode, const std::string& name)
{
    std::istringstream options(mode);
    for (std::string option; std::getline(options, option, ',');)
        if (option == name)
            return true;
    return false;
}

void RecordPid(const std::string& indexFolder, const char* fileName)
{
    if (indexFolder.empty())
        return;
    FILE* file = fopen((indexFolder + "/" + fileName).c_str(), "a");
    if (!file)
        return;
    fprintf(file, "%d\n", static_cast<int>(getpid()));
    fclose(file);
}

void PublishPort(unsigned short port)
{
    LaunchFiles::Write(CrawlerCommand::resultFileName, CrawlerCommand::resultTempFileName,
                       std::string(reinterpret_cast<const char*>(&port), sizeof port));
}

// A loopback port bound without listening: the system refuses connections
// to it, and no other socket can take it. Bound to port 0, any free one.
class RefusingPort {
public:
    explicit RefusingPort(unsigned short port) : mSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        // As the listening socket made later on the same port.
        setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (mSocket >= 0)
                close(mSocket);
            throw std::runtime_error("cannot bind the refusing port");
        }
        mPort = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (mSocket >= 0)
            close(mSocket);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    unsigned short Port() const { return mPort; }

private:
    int mSocket;
    unsigned short mPort = 0;
};

void Send(CSSLConnection& link, const char* rootName, mxml_node_t* element)
{
    XMLHelper::SendXMLToConnection(&link, kSendTimeout, XMLHelper::kNoCompression, element, rootName);
}

constexpr int kPlainTextItemType = 5;

void ListFiles(const std::string& folder, std::vector<std::string>& files)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            ListFiles(path, files);
        else if (S_ISREG(info.st_mode))
            files.push_back(path);
    }
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Tree = std::unique_ptr<mxml_node_t, decltype(&mxmlDelete)>;

class Server {
public:
    Server(CSSLConnection& link, const std::string& fullMode, const std::string& indexFolder)
        : mLink(link),
          mDiedMark(indexFolder + "/fakecrawler.died"),
          mReleaseMark(indexFolder + "/fakecrawler.release"),
          mHeldMark(indexFolder + "/fakecrawler.held"),
          mWalk(fullMode.compare(0, 4, "walk") == 0)
    {
        const std::string mode = mWalk ? (fullMode.size() > 5 ? fullMode.substr(5) : std::string()) : fullMode;
        mDieOn = ModeArgument(mode, "dieon:");
        mHangOn = ModeArgument(mode, "hangon:");
        mDieOnWalk = ModeArgument(mode, "dieonwalk:");
        mDieOnceOn = ModeArgument(mode, "dieonceon:");
        mDieOnceOnWalk = ModeArgument(mode, "dieoncewalk:");
        mNotRead = ModeArgument(mode, "notread:");
        mPreviewFirst = ModeArgument(mode, "previewfirst:");
        if (mPreviewFirst.empty()) {
            mPreviewFirst = ModeArgument(mode, "previewfirstonce:");
            mSecondRead = !mPreviewFirst.empty();
        }
        mWalkPace = std::atoi(ModeArgument(mode, "walkpace:").c_str());
        mPace = std::atoi(ModeArgument(mode, "pace:").c_str());
        mJitter = std::atoi(ModeArgument(mode, "jitter:").c_str());
        mPauses = HasOption(mode, "pause");
        mBurst = HasOption(mode, "burst");
        mRandom.seed(static_cast<unsigned>(getpid()));
    }

    void Run()
    {
        for (;;) {
            ReadCommands();
            while (!mStarts.empty()) {
                Tree start = std::move(mStarts.front());
                mStarts.erase(mStarts.begin());
                Walk(start.get());
            }
        }
    }

private:
    // Takes one document of commands from the link; a StartCrawling waits
    // for the walk under way.
    void ReadCommands()
    {
        // Held so that a link ending mid-command frees the request too.
        const Tree root(XMLHelper::ReceiveXMLFromConnection(&mLink, 0, "", kXMLServerRequestLimits), &mxmlDelete);
        if (!root)
            return;
        for (mxml_node_t* command = mxmlGetFirstChild(root.get()); command;) {
            mxml_node_t* next = mxmlGetNextSibling(command);
            if (mxmlGetType(command) == MXML_ELEMENT) {
                const std::string name = mxmlGetElement(command);
                if (name == CrawlerCommand::startCrawling) {
                    mxmlRemove(command);
                    mStarts.emplace_back(command, &mxmlDelete);
                } else if (name == CrawlerCommand::extract) {
                    std::string path;
                    XMLHelper::GetString(command, CrawlerCommand::extractPath, path);
                    if (mHoldingExtracts && path == mPreviewFirst)
                        ++mHeldExtracts;
                    else
                        Extract(command);
                } else if (name == CrawlerCommand::resumeCrawling) {
                    mPaused = false;
                } else if (name == CrawlerCommand::abortCrawling) {
                    mAborted = true;
                    mStarts.clear();
                }
            }
            command = next;
        }
    }

    // A random wait of up to the jitter.
    void Jitter()
    {
        if (mJitter > 0)
            CThread::Sleep(std::uniform_int_distribution<int>(0, mJitter)(mRandom) / 1000.0);
    }

    void Walk(mxml_node_t* command)
    {
        if (!mWalk) {
            Send(mLink, CrawlerCommand::crawlerResult, mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingDone));
            return;
        }
        std::string top, resumeAt;
        int pauseAfter = 0;
        XMLHelper::GetString(command, CrawlerCommand::startCrawlingPath, top, true);
        XMLHelper::GetString(command, CrawlerCommand::startCrawlingResumeAt, resumeAt, true);
        XMLHelper::GetInt(command, CrawlerCommand::startCrawlingPauseAfterNbItems, pauseAfter);
        std::vector<std::string> files;
        ListFiles(top, files);
        if (!resumeAt.empty() && std::find(files.begin(), files.end(), resumeAt) != files.end())
            files.erase(files.begin(), std::find(files.begin(), files.end(), resumeAt));
        mAborted = false;
        if (!mNotRead.empty()) {
            mxml_node_t* notRead = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::notRead);
            XMLHelper::AddString(notRead, CrawlerCommand::notReadPath, mNotRead, true);
            Send(mLink, CrawlerCommand::crawlerResult, notRead);
        }
        int items = 0;
        mxml_node_t* burst = mBurst ? mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlerResult) : nullptr;
        for (const std::string& path : files) {
            if (mAborted)
                break;
            if (path == mDieOnWalk)
                _exit(9);
            if (path == mDieOnceOnWalk && access(mDiedMark.c_str(), F_OK) != 0) {
                std::ofstream(mDiedMark) << "died\n";
                _exit(9);
            }
            if (mWalkPace > 0)
                CThread::Sleep(mWalkPace / 1000.0);
            Jitter();
            if (path == mPreviewFirst) {
                std::ofstream(mHeldMark) << getpid() << "\n";
                for (mHoldingExtracts = true; mHeldExtracts < 1;)
                    ReadCommands();
            }
            struct stat info {};
            if (stat(path.c_str(), &info) != 0)
                continue;
            mxml_node_t* ref = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileRef);
            XMLHelper::AddString(ref, CrawlerCommand::fileRefPath, path, true);
            XMLHelper::AddDateTime(ref, CrawlerCommand::fileRefModifDate, info.st_mtime);
            XMLHelper::AddDateTime(ref, CrawlerCommand::fileRefAttribDate, info.st_ctime);
            XMLHelper::AddInt64(ref, CrawlerCommand::fileRefSize, info.st_size);
            XMLHelper::AddInt(ref, CrawlerCommand::fileRefItemType, kPlainTextItemType);
            if (burst) {
                mxmlAdd(burst, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, ref);
                continue;
            }
            Send(mLink, CrawlerCommand::crawlerResult, ref);
            if (mHoldingExtracts) {
                while (mHeldExtracts < 2)
                    ReadCommands();
                mHoldingExtracts = false;
                AnswerUnread(path);
                if (mSecondRead)
                    AnswerText(path);
                else
                    AnswerUnread(path);
            }
            // As the crawler does: after so many items it says so and
            // serves the indexer's commands until it is resumed.
            if (mPauses && pauseAfter > 0 && ++items == pauseAfter) {
                items = 0;
                Send(mLink, CrawlerCommand::crawlerResult,
                     mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingPaused));
                for (mPaused = true; mPaused && !mAborted;)
                    ReadCommands();
            }
        }
        if (burst)
            XMLHelper::SendXMLToConnection(&mLink, kSendTimeout, XMLHelper::kNoCompression, burst, nullptr);
        Send(mLink, CrawlerCommand::crawlerResult, mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingDone));
    }

    void Extract(mxml_node_t* command)
    {
        std::string path;
        XMLHelper::GetString(command, CrawlerCommand::extractPath, path);
        if (!mDieOn.empty() && path == mDieOn)
            _exit(9);
        if (!mDieOnceOn.empty() && path == mDieOnceOn && access(mDiedMark.c_str(), F_OK) != 0) {
            std::ofstream(mDiedMark) << "died\n";
            _exit(9);
        }
        // Held until the index folder holds the release mark.
        if (!mHangOn.empty() && (path == mHangOn || (mHangOn.back() == '/' && path.starts_with(mHangOn)))) {
            std::ofstream(mHeldMark) << getpid() << "\n";
            while (access(mReleaseMark.c_str(), F_OK) != 0)
                CThread::Sleep(kReleasePollSeconds);
        }
        if (mPace > 0)
            CThread::Sleep(mPace / 1000.0);
        Jitter();
        AnswerText(path);
    }

    // The answer of an extraction of path: the file's text, on a walk.
    void AnswerText(const std::string& path)
    {
        mxml_node_t* content = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileContent);
        XMLHelper::AddString(content, CrawlerCommand::fileContentPath, path);
        XMLHelper::AddString(content, CrawlerCommand::fileContentContent, mWalk ? FileText(path) : std::string());
        Send(mLink, CrawlerCommand::extractorResult, content);
    }

    // The answer of an extraction of a file that cannot be read now for a
    // reason that may pass.
    void AnswerUnread(const std::string& path)
    {
        mxml_node_t* notRead = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::notRead);
        XMLHelper::AddString(notRead, CrawlerCommand::notReadPath, path, true);
        Send(mLink, CrawlerCommand::crawlerResult, notRead);
        mxml_node_t* content = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileContent);
        XMLHelper::AddString(content, CrawlerCommand::fileContentPath, path);
        XMLHelper::AddString(content, CrawlerCommand::fileContentContent, std::string());
        Send(mLink, CrawlerCommand::extractorResult, content);
    }

    CSSLConnection& mLink;
    const std::string mDiedMark, mReleaseMark, mHeldMark;
    const bool mWalk;
    std::string mDieOn, mHangOn, mDieOnWalk, mDieOnceOn, mDieOnceOnWalk, mNotRead, mPreviewFirst;
    bool mSecondRead = false;
    bool mHoldingExtracts = false;
    int mHeldExtracts = 0;
    int mPace = 0;
    int mWalkPace = 0;
    int mJitter = 0;
    bool mPauses = false;
    bool mBurst = false;
    bool mPaused = false;
    bool mAborted = false;
    std::vector<Tree> mStarts;
    std::minstd_rand mRandom;
};

}  // namespace

int main()
{
    const std::string mode = Mode();
    std::string params;
    unsigned short port = 0;
    std::string indexFolder;
    try {
        if (LaunchFiles::Take(CrawlerCommand::paramsFileName, &params)) {
            const size_t first = params.find('\n');
            port = static_cast<unsigned short>(atoi(params.substr(0, first).c_str()));
            const size_t second = first == std::string::npos ? first : params.find('\n', first + 1);
            if (second != std::string::npos) {
                const size_t third = params.find('\n', second + 1);
                indexFolder = params.substr(second + 1, third == std::string::npos ? third : third - second - 1);
            }
        }
    } catch (...) {
        return 2;
    }
    RecordPid(indexFolder, "fakecrawler.pids");
    if (mode == "exit")
        return 3;
    if (HasOption(mode, "holdrelaunch") && access((indexFolder + "/fakecrawler.died").c_str(), F_OK) == 0) {
        std::ofstream(indexFolder + "/fakecrawler.held") << getpid() << "\n";
        while (access((indexFolder + "/fakecrawler.release").c_str(), F_OK) != 0)
            CThread::Sleep(kReleasePollSeconds);
    }

    try {
        CSSLConnection listening;
        if (mode == "refuse") {
            // The port is held from its publication on: the listening socket
            // shares it before the refusing one lets it go.
            RefusingPort refusing(port);
            PublishPort(refusing.Port());
            if (!indexFolder.empty())
                std::ofstream(indexFolder + "/fakecrawler.refusing") << refusing.Port() << "\n";
            CThread::Sleep(kRefuseSeconds);
            listening.SetServerPort(false, refusing.Port(), refusing.Port(), 1);
        } else {
            PublishPort(listening.SetServerPort(false, port, port, 1));
        }
        CNetConnection* accepted = listening.WaitClientConnection();
        listening.Disconnect();
        std::unique_ptr<CSSLConnection> link(static_cast<CSSLConnection*>(accepted));
        std::string line;
        link->ReceiveLine(&line, kGreetingTimeout, CrawlerCommand::greatingLineMax);
        if (line != CrawlerCommand::greating)
            return 4;
        if (mode == "hangup") {
            link->Disconnect();
            CThread::Sleep(kRefuseSeconds);
            return 0;
        }
        std::string welcome = CrawlerCommand::greatingAnswer;
        if (mode == "badwelcome")
            welcome += " ";
        char version[32];
        snprintf(version, sizeof version, "%d.%d\n", mode == "version2" ? 2 : CrawlerCommand::currentMajorVersion,
                 mode == "version2" ? 0 : CrawlerCommand::currentMinorVersion);
        link->SendData(welcome + "\n" + version, kSendTimeout);
        RecordPid(indexFolder, "fakecrawler.linked");
        Server(*link, mode, indexFolder).Run();
    } catch (...) {
        // The link ended.
    }
    return 0;
}
