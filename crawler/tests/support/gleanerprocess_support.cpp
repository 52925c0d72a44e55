/*
 * Runs a real gleaner process inside a scratch environment and talks to it over the crawler link.
 * A test builds a GleanerWorld, writes the params file, calls Start, and takes the port from the
 * result file with WaitForPort; a LinkClient then connects to that port, shakes hands and
 * exchanges XML documents. The free functions at the end build command elements and pick values
 * out of results. The process id held by GleanerWorld is the state its methods share: it is
 * positive while there is a process to signal or collect, and zero otherwise.
 */
#include "crawler/tests/support/gleanerprocess_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "foundation/net/crawlerlink.h"

// POSIX leaves it to the program to declare this. Passing it to posix_spawn hands the child the
// variables set by the constructor.
extern char** environ;

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

// The cast is needed because a time point counted in double seconds does not convert implicitly to
// the clock's own time point.
std::chrono::steady_clock::time_point DeadlineAfter(double seconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

GleanerWorld::GleanerWorld()
{
    for (const char* folder : {"runtime", "home", "data", "config", "state", "index"})
        std::filesystem::create_directories(mScratch / folder);
    // mkdir makes a single level, so "runtime" must already exist from the loop above. Mode 0700
    // keeps group and others out of the folder that holds the params and result files.
    mkdir(RuntimeFolder().c_str(), 0700);
    mRuntime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (mScratch / "runtime").c_str());
    mHome = std::make_unique<ScopedEnv>("HOME", (mScratch / "home").c_str());
    mData = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (mScratch / "data").c_str());
    mConfig = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (mScratch / "config").c_str());
    mState = std::make_unique<ScopedEnv>("XDG_STATE_HOME", (mScratch / "state").c_str());
    mTmp = std::make_unique<ScopedEnv>("TMPDIR", mScratch.Path().c_str());
}

// Kills and reaps a process still running, before the members, the scratch folder among them, are
// destroyed. The test for a positive pid matters: kill with pid 0 would signal the test's own
// process group.
GleanerWorld::~GleanerWorld()
{
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

std::string GleanerWorld::ParamsPath() const { return RuntimeFolder() + "/" + CrawlerCommand::paramsFileName; }

std::string GleanerWorld::ResultPath() const { return RuntimeFolder() + "/" + CrawlerCommand::resultFileName; }

std::string GleanerWorld::TemporaryLogPath() const { return mScratch / "data/Wimbrel/WimbrelCrawler temp.log"; }

void GleanerWorld::WriteParams(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    WriteBytes(ParamsPath(), text);
}

// The three lines are the port line, "1" and the index folder, in that order.
void GleanerWorld::WriteParams(const std::string& portLine) { WriteParams({portLine, "1", IndexFolder()}); }

// Overwrites the stored pid, so a previous process should have been collected by WaitForExit
// first. The arguments hold just the program path.
pid_t GleanerWorld::Start()
{
    const std::string program = WIMBREL_BINARY_DIR "/bin/gleaner";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&mPid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start gleaner");
    return mPid;
}

// Watches the file and not the process, so a gleaner that dies early costs the full wait. A result
// file of any size other than 2 bytes ends the wait at once with nothing.
std::optional<unsigned short> GleanerWorld::WaitForPort(double seconds)
{
    const auto deadline = DeadlineAfter(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PathExists(ResultPath())) {
            const std::string bytes = ReadBytes(ResultPath());
            if (bytes.size() != 2)
                return std::nullopt;
            unsigned short port;
            // The two bytes are taken in the machine's own byte order.
            std::memcpy(&port, bytes.data(), 2);
            return port;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return std::nullopt;
}

// Polls at least once, even with a wait of zero seconds. An exit status of 3 gives 3, and an end
// by SIGKILL gives -9, so the sign tells the two apart.
std::optional<int> GleanerWorld::WaitForExit(double seconds)
{
    if (mPid <= 0)
        return std::nullopt;
    const auto deadline = DeadlineAfter(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(mPid, &status, WNOHANG);
        // For an adopted pid that is not yet a child of this process, waitpid returns -1; that
        // does not match, so the loop goes on polling until the deadline.
        if (done == mPid) {
            // Once reaped, the pid may be reused by the system, so it is forgotten here to keep
            // Kill and the destructor from signalling a stranger.
            mPid = 0;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return -WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPollStep);
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows can be relied on
    // to collect the process.
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mPid = 0;
    return std::nullopt;
}

// Leaves the pid in place, so that WaitForExit can still collect the status.
void GleanerWorld::Kill(int signal)
{
    if (mPid > 0)
        kill(mPid, signal);
}

// LinkClient

LinkClient::LinkClient(unsigned short port)
{
    mConnection.ResolveRemoteHost("127.0.0.1", port);
    mConnection.Connect(10);
    // Set after Connect has returned. If that throws, the object was never constructed and its
    // destructor does not run.
    mOpen = true;
}

LinkClient::~LinkClient() { Close(); }

// May be called repeatedly. Failures to disconnect are swallowed because the destructor calls
// this, and an exception leaving a destructor ends the program.
void LinkClient::Close()
{
    if (mOpen) {
        try {
            mConnection.Disconnect();
        } catch (...) {
        }
        mOpen = false;
    }
}

void LinkClient::SendRaw(const std::string& bytes) { mConnection.SendData(bytes, 10); }

std::string LinkClient::ReadBytes(unsigned int count, unsigned int timeout)
{
    std::string bytes(count, '\0');
    // Goes in as the space available and comes back as the number of bytes received, to which the
    // string is then cut.
    unsigned int length = count;
    mConnection.ReceiveData(bytes.data(), length, timeout);
    bytes.resize(length);
    return bytes;
}

// The welcome is taken to be two lines of bounded length; a line feed is appended to each.
std::string LinkClient::Handshake()
{
    SendGreeting();
    std::string welcome;
    for (int line = 0; line < 2; ++line) {
        std::string text;
        mConnection.ReceiveLine(&text, 10, 256);
        welcome += text + "\n";
    }
    return welcome;
}

void LinkClient::SendCommand(const char* rootName, const std::vector<mxml_node_t*>& commands,
                             XMLHelper::CompressionMethod method)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, rootName);
    // Each command becomes the last child of the root, so the document keeps the order of the
    // vector.
    for (mxml_node_t* command : commands)
        mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, command);
    XMLHelper::SendXMLToConnection(&mConnection, 10, method, root, nullptr);
}

mxml_node_t* LinkClient::ReceiveResult(unsigned int timeout)
{
    return XMLHelper::ReceiveXMLFromConnection(&mConnection, static_cast<int>(timeout), nullptr);
}

std::string LinkClient::ReceiveHeaderLine(unsigned int timeout)
{
    std::string line;
    mConnection.ReceiveLine(&line, timeout, 256);
    return line;
}

// A received byte gives false and is consumed. An end of stream, seen as length 0, gives true, as
// does a network error such as a reset; a time-out gives false, since the peer is then still
// connected.
bool LinkClient::ClosedWithoutData(unsigned int timeout)
{
    char byte = 0;
    unsigned int length = 1;
    try {
        mConnection.ReceiveData(&byte, length, timeout);
    } catch (const ContextualException& e) {
        return e.mClassCode == kClassNet && e.mWhat != kNetWhatTimedOut;
    }
    return length == 0;
}

mxml_node_t* ExtractCommand(const std::string& path)
{
    mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::extract);
    XMLHelper::AddString(command, CrawlerCommand::extractPath, path, true);
    return command;
}

mxml_node_t* StartCrawlingCommand(const std::string& path, int pauseAfter, bool onlyExtractable)
{
    mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::startCrawling);
    XMLHelper::AddString(command, CrawlerCommand::startCrawlingPath, path, true);
    XMLHelper::AddInt(command, CrawlerCommand::startCrawlingPauseAfterNbItems, pauseAfter);
    XMLHelper::AddBool(command, CrawlerCommand::startCrawlingOnlyExtractable, onlyExtractable);
    return command;
}

mxml_node_t* EmptyCommand(const char* name) { return mxmlNewElement(MXML_NO_PARENT, name); }

// The first child of that name decides. Nothing is also returned when its text cannot be read.
std::optional<std::string> ChildText(mxml_node_t* element, const char* name)
{
    for (mxml_node_t* child = mxmlGetFirstChild(element); child; child = mxmlGetNextSibling(child)) {
        // The type is tested first because mxmlGetElement gives null for a node that is not an
        // element, which strcmp must not receive.
        if (mxmlGetType(child) == MXML_ELEMENT && std::strcmp(mxmlGetElement(child), name) == 0) {
            std::string text;
            if (!XMLHelper::GetString(child, nullptr, text, true))
                return std::nullopt;
            return text;
        }
    }
    return std::nullopt;
}

// Skips nodes such as whitespace text before the first element; null when there is none.
mxml_node_t* ResultElement(mxml_node_t* root)
{
    for (mxml_node_t* child = mxmlGetFirstChild(root); child; child = mxmlGetNextSibling(child)) {
        if (mxmlGetType(child) == MXML_ELEMENT)
            return child;
    }
    return nullptr;
}
