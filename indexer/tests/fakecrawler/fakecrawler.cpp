// fakecrawler: a stand-in crawler for the indexer's tests. It speaks the
// crawler's side of the link: reads and deletes the crawler params file,
// listens on loopback, publishes its port in the crawler result file, accepts
// one connection, answers the greeting and serves commands (a walk ends at
// once with CrawlingDone; an extraction answers an empty FileContent).
// With the mode "walk" (alone or before a failure, as "walk,dieon:PATH") a
// StartCrawling reports every regular file below its Path in name order
// (ResumeAtPath honoured) as a plain-text FileReference, then CrawlingDone;
// an extraction answers the file's bytes as its Content; "walk,dieonwalk:PATH"
// exits when the walk is about to report PATH.
//
// The environment variable WIMBREL_FAKE_CRAWLER chooses a failure:
//   badwelcome   answers "Welcome to Gleaner " (a blank too many)
//   version2     announces version 2.0
//   exit         exits right after reading its params
//   refuse       publishes its port, refuses connections for 2.5 s, then listens
//   hangup       closes the link after reading the greeting, without answering
//   dieon:PATH   exits when asked to extract PATH
//   dieonceon:PATH  as dieon, the first time only (the index folder keeps a
//                "fakecrawler.died" mark)
//   pace:MS      answers each extraction MS milliseconds late
//   hangon:PATH  stops answering when asked to extract PATH, until the index
//                folder holds a "fakecrawler.release" mark (it leaves a
//                "fakecrawler.held" mark there while it waits)
// Each start appends its process ID to "fakecrawler.pids" in the index folder,
// and again to "fakecrawler.linked" once its whole answer to the greeting is
// sent: killed after that, it dies with the greeting over (what it sent is
// still read by the indexer before the end of the link).

#include <dirent.h>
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

std::string ModeArgument(const std::string& mode, const std::string& prefix)
{
    return mode.compare(0, prefix.size(), prefix) == 0 ? mode.substr(prefix.size()) : std::string();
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

void Walk(CSSLConnection& link, mxml_node_t* command, const std::string& dieOnWalk)
{
    std::string top, resumeAt;
    XMLHelper::GetString(command, CrawlerCommand::startCrawlingPath, top, true);
    XMLHelper::GetString(command, CrawlerCommand::startCrawlingResumeAt, resumeAt, true);
    std::vector<std::string> files;
    ListFiles(top, files);
    if (!resumeAt.empty() && std::find(files.begin(), files.end(), resumeAt) != files.end())
        files.erase(files.begin(), std::find(files.begin(), files.end(), resumeAt));
    for (const std::string& path : files) {
        if (path == dieOnWalk)
            _exit(9);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0)
            continue;
        mxml_node_t* ref = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileRef);
        XMLHelper::AddString(ref, CrawlerCommand::fileRefPath, path, true);
        XMLHelper::AddDateTime(ref, CrawlerCommand::fileRefModifDate, info.st_mtime);
        XMLHelper::AddDateTime(ref, CrawlerCommand::fileRefAttribDate, info.st_ctime);
        XMLHelper::AddInt64(ref, CrawlerCommand::fileRefSize, info.st_size);
        XMLHelper::AddInt(ref, CrawlerCommand::fileRefItemType, kPlainTextItemType);
        Send(link, CrawlerCommand::crawlerResult, ref);
    }
    Send(link, CrawlerCommand::crawlerResult, mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingDone));
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Serve(CSSLConnection& link, const std::string& fullMode, const std::string& indexFolder)
{
    const std::string diedMark = indexFolder + "/fakecrawler.died";
    const std::string releaseMark = indexFolder + "/fakecrawler.release";
    const std::string heldMark = indexFolder + "/fakecrawler.held";
    const bool walk = fullMode.compare(0, 4, "walk") == 0;
    const std::string mode = walk ? (fullMode.size() > 5 ? fullMode.substr(5) : std::string()) : fullMode;
    const std::string dieOn = ModeArgument(mode, "dieon:");
    const std::string hangOn = ModeArgument(mode, "hangon:");
    const std::string dieOnWalk = ModeArgument(mode, "dieonwalk:");
    const std::string dieOnceOn = ModeArgument(mode, "dieonceon:");
    const std::string pace = ModeArgument(mode, "pace:");
    for (;;) {
        // Held so that a link ending mid-command frees the request too.
        const std::unique_ptr<mxml_node_t, decltype(&mxmlDelete)> root(
            XMLHelper::ReceiveXMLFromConnection(&link, 0, "", kXMLServerRequestLimits), &mxmlDelete);
        if (!root)
            continue;
        for (mxml_node_t* command = mxmlGetFirstChild(root.get()); command; command = mxmlGetNextSibling(command)) {
            if (mxmlGetType(command) != MXML_ELEMENT)
                continue;
            const std::string name = mxmlGetElement(command);
            if (name == CrawlerCommand::startCrawling && walk) {
                Walk(link, command, dieOnWalk);
            } else if (name == CrawlerCommand::startCrawling) {
                Send(link, CrawlerCommand::crawlerResult, mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingDone));
            } else if (name == CrawlerCommand::extract) {
                std::string path;
                XMLHelper::GetString(command, CrawlerCommand::extractPath, path);
                if (!dieOn.empty() && path == dieOn)
                    _exit(9);
                if (!dieOnceOn.empty() && path == dieOnceOn && access(diedMark.c_str(), F_OK) != 0) {
                    std::ofstream(diedMark) << "died\n";
                    _exit(9);
                }
                // Held until the index folder holds the release mark.
                if (!hangOn.empty() && path == hangOn) {
                    std::ofstream(heldMark) << getpid() << "\n";
                    while (access(releaseMark.c_str(), F_OK) != 0)
                        CThread::Sleep(kReleasePollSeconds);
                }
                if (!pace.empty())
                    CThread::Sleep(std::atoi(pace.c_str()) / 1000.0);
                mxml_node_t* content = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileContent);
                XMLHelper::AddString(content, CrawlerCommand::fileContentPath, path);
                XMLHelper::AddString(content, CrawlerCommand::fileContentContent,
                                     walk ? FileText(path) : std::string());
                Send(link, CrawlerCommand::extractorResult, content);
            }
        }
    }
}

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

    try {
        CSSLConnection listening;
        unsigned short bound = listening.SetServerPort(false, port, port, 1);
        if (mode == "refuse") {
            listening.Disconnect();
            PublishPort(bound);
            CThread::Sleep(kRefuseSeconds);
            bound = listening.SetServerPort(false, bound, bound, 1);
        } else {
            PublishPort(bound);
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
        Serve(*link, mode, indexFolder);
    } catch (...) {
        // The link ended.
    }
    return 0;
}
