/*
 * Speaks the index server's protocol over one connection, and starts and stops the server process
 * itself. A caller usually lets CullerLaunch::Start give it the query port, passes that to Open,
 * logs in, and then sends searches or administration commands. Each request is an XML element sent
 * under a query or administration root, and its answer is read back from the same connection in
 * the order of sending. Start and its launched process meet through two files of fixed names, one
 * for parameters and one for the result, which is why a lock surrounds the launch.
 */
#include "indexer/wimbrelclient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/thread.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

extern char** environ;

namespace {

namespace P = WimbrelProtocol;

using Tree = WimbrelClient::Tree;

// Pause between two status requests while an update runs: short during
// its first second (an update with nothing to do ends within it), then
// longer.
constexpr double kFirstStatusPollSeconds = 0.01;
constexpr double kStatusPollSeconds = 0.05;
// 100 polls of 0.01 seconds make up about one second, not counting the time the requests
// themselves take.
constexpr int kFirstStatusPolls = 100;
// Polling step of the waits for culler's start and end.
constexpr double kProcessPollSeconds = 0.005;

// Rebuilds the reported exception level by level, in the reported order, so that the common
// formatter can write it. The first level is read unconditionally: levels must not be empty, which
// Start checks before calling.
std::string FailureText(const std::vector<HierarchicalException::Level>& levels)
{
    HierarchicalException failure(levels[0].classCode, static_cast<long>(levels[0].what),
                                  static_cast<long>(levels[0].when), static_cast<long>(levels[0].err),
                                  &levels[0].name);
    for (size_t i = 1; i < levels.size(); ++i)
        failure.AddLevel(levels[i].classCode, static_cast<long>(levels[i].what), static_cast<long>(levels[i].when),
                         static_cast<long>(levels[i].err), &levels[i].name);
    return FormatHierarchicalException(failure, "culler");
}

}  // namespace

// ---- WimbrelClient ----

mxml_node_t* WimbrelClient::Element(const char* name, int tag)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddInt(element, P::tag, tag);
    return element;
}

// Must come before any request. The timeout given here is kept and also governs every later send
// and receive.
void WimbrelClient::Open(unsigned short port, int timeoutSeconds)
{
    mTimeout = timeoutSeconds;
    mConnection.ResolveRemoteHost("127.0.0.1", port);
    mConnection.Connect(mTimeout);
    mConnection.SendData(std::string(P::greating) + "\n", mTimeout);
    std::string welcome, version;
    mConnection.ReceiveLine(&welcome, mTimeout, 256);
    // The greeting's answer has two lines. The version is not compared, but it has to be read, or
    // it would be taken for the start of the first request's answer.
    mConnection.ReceiveLine(&version, mTimeout, 256);
    if (welcome != P::greatingAnswer)
        throw std::runtime_error("the server on port " + std::to_string(port) + " refused the greeting");
}

void WimbrelClient::Send(mxml_node_t* element, const char* root)
{
    XMLHelper::SendXMLToConnection(&mConnection, mTimeout, XMLHelper::kNoCompression, element, root);
}

// Reads one answer, so it must be called once for each Send. The first line is read separately and
// handed to the XML reader, which takes the rest from the connection. Each of the two reads gets
// four times the timeout, 120 seconds for the default 30, since the server may have to work before
// it answers.
mxml_node_t* WimbrelClient::ReceiveAnswer()
{
    std::string line;
    mConnection.ReceiveLine(&line, 4 * mTimeout, 256);
    return XMLHelper::ReceiveXMLFromConnection(&mConnection, 4 * mTimeout, line.c_str(), kXMLServerReplyLimits);
}

mxml_node_t* WimbrelClient::Query(mxml_node_t* element)
{
    Send(element, P::wimbrelQuery);
    return ReceiveAnswer();
}

// Differs from Query only in the root element the request travels under. Index status and update
// requests go this way; login and search go through Query.
mxml_node_t* WimbrelClient::Admin(mxml_node_t* element)
{
    Send(element, P::wimbrelAdmin);
    return ReceiveAnswer();
}

mxml_node_t* WimbrelClient::LoginElement(const std::string& localLoginKey)
{
    mxml_node_t* login = Element(P::login, NextTag());
    XMLHelper::AddString(login, P::localLoginKey, localLoginKey);
    XMLHelper::AddBool(login, P::admin, true);
    return login;
}

mxml_node_t* WimbrelClient::SearchElement(const std::string& text, int maxResults)
{
    mxml_node_t* search = Element(P::search, NextTag());
    mxml_node_t* query = XMLHelper::AddElement(search, P::query);
    XMLHelper::AddString(query, P::string, text, true);
    XMLHelper::AddInt(search, P::maxResults, maxResults);
    XMLHelper::AddBool(search, P::wantDocData, true);
    return search;
}

namespace {

// A null answer, an answer without the field and a plain refusal all count as not granted.
bool AdminGranted(mxml_node_t* answer)
{
    bool admin = false;
    return answer && XMLHelper::GetBool(answer, P::admin, admin) && admin;
}

}  // namespace

bool WimbrelClient::Login(const std::string& localLoginKey)
{
    Tree answer(Query(LoginElement(localLoginKey)));
    return AdminGranted(answer.node);
}

// Throws only when the answer is empty or the connection fails. An error of the search itself
// comes back in the results' error field, so callers have to look at it.
WimbrelClient::Results WimbrelClient::Search(const std::string& text, int maxResults)
{
    Tree answer(Query(SearchElement(text, maxResults)));
    if (!answer.node)
        throw std::runtime_error("culler sent no search results");
    return ParseSearchAnswer(answer.node);
}

WimbrelClient::LoggedInSearch WimbrelClient::LoginSearchAndStatus(const std::string& localLoginKey,
                                                                  const std::string& text, int maxResults)
{
    // All three requests leave before any answer is read, which saves two round trips. The answers
    // carry no check of their Tag here, so they must be read below in exactly this order.
    Send(LoginElement(localLoginKey), P::wimbrelQuery);
    Send(SearchElement(text, maxResults), P::wimbrelQuery);
    Send(Element(P::getIndexStatus, NextTag()), P::wimbrelAdmin);
    LoggedInSearch answers;
    {
        // The inner blocks delete each answer's tree as soon as it has been read, before waiting
        // for the next one.
        Tree login(ReceiveAnswer());
        answers.admin = AdminGranted(login.node);
    }
    {
        Tree search(ReceiveAnswer());
        if (!search.node)
            throw std::runtime_error("culler sent no search results");
        answers.results = ParseSearchAnswer(search.node);
    }
    Tree status(ReceiveAnswer());
    answers.statusGiven = ParseStatusAnswer(status.node, answers.status);
    return answers;
}

// The answer must not be null; both callers check that first. Strings are copied into the results,
// so the caller may delete the tree afterwards.
WimbrelClient::Results WimbrelClient::ParseSearchAnswer(mxml_node_t* answer)
{
    Results results;
    XMLHelper::GetInt(answer, P::error, results.error);
    for (mxml_node_t* doc = XMLHelper::GetElement(answer, P::document); doc;
         doc = XMLHelper::GetNextTwinElement(doc)) {
        Hit hit;
        XMLHelper::GetFloat(doc, P::rank, hit.rank);
        XMLHelper::GetString(doc, P::path, hit.path, true);
        XMLHelper::GetString(doc, P::title, hit.title, true);
        results.hits.push_back(hit);
    }
    int cut = 0;
    XMLHelper::GetInt(answer, P::lowRelevanceDocsCount, cut);
    // With 20 documents listed and a cut count of 35, the total is 55. Without a cut count it is
    // the number of hits.
    results.total = static_cast<int>(results.hits.size()) + cut;
    return results;
}

WimbrelClient::Status WimbrelClient::GetStatus()
{
    Tree answer(Admin(Element(P::getIndexStatus, NextTag())));
    Status status;
    if (!ParseStatusAnswer(answer.node, status))
        throw std::runtime_error("culler refused GetIndexStatus");
    return status;
}

// A null answer counts as refused, so callers may pass what ReceiveAnswer gave without a check.
bool WimbrelClient::ParseStatusAnswer(mxml_node_t* answer, Status& status)
{
    bool success = false;
    if (!answer || !XMLHelper::GetBool(answer, P::resultSuccess, success) || !success)
        return false;
    mxml_node_t* node = XMLHelper::GetElement(answer, P::resultIndexStatus);
    // The values may stand in an element of their own or directly in the answer; both forms are
    // read alike.
    if (!node)
        node = answer;
    XMLHelper::GetInt(node, P::resultStatus, status.status);
    XMLHelper::GetInt(node, P::resultItemsDone, status.itemsDone);
    XMLHelper::GetInt(node, P::resultItemsTotal, status.itemsTotal);
    XMLHelper::GetInt(node, P::resultDocumentCount, status.documents);
    XMLHelper::GetInt(node, P::resultFilesAdded, status.filesAdded);
    XMLHelper::GetInt(node, P::resultFilesChanged, status.filesChanged);
    XMLHelper::GetInt(node, P::resultFilesRemoved, status.filesRemoved);
    XMLHelper::GetBool(node, P::resultRebuilding, status.rebuilding);
    XMLHelper::DateTime last = 0;
    if (XMLHelper::GetDateTime(node, P::resultLastUpdateDate, last))
        status.lastUpdate = static_cast<int64_t>(last);
    return true;
}

bool WimbrelClient::UpdateIndex()
{
    mxml_node_t* command = Element(P::updateIndex, NextTag());
    Tree answer(Admin(command));
    bool success = false;
    return answer.node && XMLHelper::GetBool(answer.node, P::resultSuccess, success) && success;
}

// The wait has no time limit of its own: it ends on idle, on a full disk, or when a request or
// progress throws. The final idle status is returned without being passed to progress, which runs
// on the calling thread between polls.
WimbrelClient::Status WimbrelClient::UpdateAndWait(const std::function<void(const Status&)>& progress)
{
    // Culler queues the update's sessions before it answers, and reports
    // idle only once none is queued or running: the first idle status after
    // the command is the update's end.
    if (!UpdateIndex())
        throw std::runtime_error("culler refused the update");
    for (int polls = 0;; ++polls) {
        const Status status = GetStatus();
        if (status.status == kIndexStateDiskFull)
            throw IndexDiskFull("culler stopped indexing: the disk is full");
        if (status.status == kIndexStateIdle)
            return status;
        progress(status);
        CThread::Sleep(polls < kFirstStatusPolls ? kFirstStatusPollSeconds : kStatusPollSeconds);
    }
}

std::string SearchErrorText(int error)
{
    switch (error) {
    case 0: return "no error";
    case 1: return "the query is not valid";
    case 2: return "the index has no indexed location";
    case 3: return "the query is too broad (too many wildcard words, too long, or too many documents with data)";
    case WimbrelProtocol::errorDiskFull: return "the index's disk is full: it cannot search what it indexed last";
    case WimbrelProtocol::errorIndexRebuilding:
        return "the index was found damaged and is being rebuilt: it cannot be searched until the rebuild ends";
    case WimbrelProtocol::errorRequestFailed: return "the index failed to carry out the search (see its log)";
    default: return "search error " + std::to_string(error);
    }
}

// ---- CullerLaunch ----

std::string CannotRunReason(int err)
{
    switch (err) {
    case ENOENT: return "no such file";
    case EACCES: return "this user may not run it";
    case ENOTDIR: return "a folder on its path is a file";
    default: return std::strerror(err);
    }
}

unsigned short CullerLaunch::Start(const std::string& cullerPath, const IndexerParams& params, double timeoutSeconds)
{
    if (access(cullerPath.c_str(), X_OK) != 0) {
        // errno is copied first, because building the message could change it.
        const std::string reason = CannotRunReason(errno);
        throw CullerStartError("cannot run " + cullerPath + ": " + reason, {}, false);
    }
    CLaunchLock lock(kIndexerLaunchLockName);
    if (!lock.Acquire(timeoutSeconds))
        throw CullerStartError("another launcher holds the indexer launch lock", {}, false);
    // The result file has a fixed name, so one left by an earlier start has to go before the new
    // one is awaited. The parameters must be written before the spawn, as culler gets no
    // arguments.
    LaunchFiles::Remove(kIndexerResultFileName);
    LaunchFiles::Write(kIndexerParamsFileName, "WimbrelIndexerParamsTemp", FormatIndexerParams(params));
    char* argv[] = {const_cast<char*>(cullerPath.c_str()), nullptr};
    // Culler may outlive this process (a rebuild it carries on): it keeps
    // none of its descriptors, so that a reader of this process's output
    // sees its end when this process ends. Culler writes its own logs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors 0 to 2 were pointed at the null device above; this closes 3 and up in the child
    // only.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Its launcher stands in its environment, in place of any inherited one.
    const std::string prefix = std::string(kCullerLauncherVariable) + "=";
    // The environment below holds a pointer into this string, so it must live until posix_spawn
    // has returned.
    const std::string launcher = prefix + std::to_string(params.launcherPID);
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.push_back(*entry);
    if (params.launcherPID > 0)
        environment.push_back(const_cast<char*>(launcher.c_str()));
    // posix_spawn finds the end of the list by this null pointer.
    environment.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno. After a failure the process
    // ID is not to be relied on, so it is reset and Stop has nothing to signal.
    const int spawned = posix_spawn(&mPid, cullerPath.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        mPid = -1;
        throw CullerStartError("cannot start " + cullerPath + ": " + CannotRunReason(spawned), {}, false);
    }
    // The wait for the report starts its own full timeout, apart from any time spent on the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::string bytes;
    bool ended = false;
    while (TakeIndexerResult(&bytes) != IndexerResultTaken::kOwn) {
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            Stop(10);
            throw CullerStartError(ended ? "culler ended without reporting its start"
                                         : "culler did not report its start in time");
        }
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            // waitpid has reaped the child, so its number may be reused by another process.
            // Clearing it makes the Stop calls below return at once.
            mPid = -1;
            ended = true;  // one more look: it may have written its result just before ending
            continue;
        }
        CThread::Sleep(kProcessPollSeconds);
    }
    IndexerResult result;
    if (!ParseIndexerResult(bytes, result)) {
        Stop(10);
        throw CullerStartError("culler wrote a damaged result file");
    }
    // Reported levels mean a failed start even though a result was written; without any, the query
    // port is valid and the process stays owned by this object.
    if (!result.levels.empty()) {
        Stop(10);
        throw CullerStartError("culler could not start:\n" + FailureText(result.levels), result.levels);
    }
    return result.queryPort;
}

// Returns true at once when nothing was started, or after Release or an earlier Stop, so the
// destructor can call it in any state. The result tells only whether SIGTERM was enough; the exit
// status is not looked at.
bool CullerLaunch::Stop(double timeoutSeconds)
{
    if (mPid <= 0)
        return true;
    kill(mPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool clean = true;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(mPid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (done == mPid || (done < 0 && errno == ECHILD))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(mPid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block; it also reaps the
            // child, leaving no zombie.
            waitpid(mPid, nullptr, 0);
            clean = false;
            break;
        }
        CThread::Sleep(kProcessPollSeconds);
    }
    mPid = -1;
    return clean;
}
