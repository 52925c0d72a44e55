#pragma once
// Test support: a real gleaner process started as an indexer starts it (a
// params file in a private runtime folder, no arguments), and a small client
// of the crawler link.
//
// GleanerWorld points XDG_RUNTIME_DIR, HOME and the XDG folders at a scratch
// folder for its lifetime; the gleaner started inherits them.

#include <mxml.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/scoped_env.h"

// Generous waits for a loaded machine.
inline constexpr double kProcessWaitSeconds = 20.0;

class GleanerWorld {
public:
    GleanerWorld();
    ~GleanerWorld();

    std::string RuntimeFolder() const { return mScratch / "runtime/wimbrel"; }
    std::string IndexFolder() const { return mScratch / "index"; }
    std::string ParamsPath() const;
    std::string ResultPath() const;
    std::string LogPath() const { return IndexFolder() + "/WimbrelCrawler.log"; }
    std::string TemporaryLogPath() const;
    const ScratchFolder& Scratch() const { return mScratch; }

    // Writes a params file holding these lines, each ended by a line feed.
    void WriteParams(const std::vector<std::string>& lines);
    void WriteParams(const std::string& portLine = "0");

    // Starts gleaner with no arguments; its pid.
    pid_t Start();
    // Follows a gleaner another process started, once it is this process's
    // child (handed to it as an orphan).
    void Adopt(pid_t pid) { mPid = pid; }
    // Waits for the result file; its 2-byte port, or nothing.
    std::optional<unsigned short> WaitForPort(double seconds = kProcessWaitSeconds);
    // Waits for the process to end: its exit status, or nothing on time-out
    // (the process is then killed). -signal when a signal ended it.
    std::optional<int> WaitForExit(double seconds = kProcessWaitSeconds);
    void Kill(int signal);
    pid_t Pid() const { return mPid; }

    std::string ReadLog() const { return ReadBytes(LogPath()); }

private:
    ScratchFolder mScratch;
    std::unique_ptr<ScopedEnv> mRuntime, mHome, mData, mConfig, mState, mTmp;
    pid_t mPid = 0;
};

// The indexer's side of the crawler link.
class LinkClient {
public:
    // Connects to 127.0.0.1:port.
    explicit LinkClient(unsigned short port);
    ~LinkClient();

    void SendRaw(const std::string& bytes);
    void SendGreeting() { SendRaw("Hello Gleaner\n"); }
    // Greeting, then the whole welcome text as received.
    std::string Handshake();
    // Reads exactly count bytes (fewer when the peer closed).
    std::string ReadBytes(unsigned int count, unsigned int timeout = 10);

    // One command document: root holding the given command elements
    // (consumed).
    void SendCommand(const char* rootName, const std::vector<mxml_node_t*>& commands,
                     XMLHelper::CompressionMethod method = XMLHelper::kNoCompression);
    // The next result document's root (caller deletes), null on a bad body.
    mxml_node_t* ReceiveResult(unsigned int timeout = 20);
    // The header line of the next result, for checks on the frame itself.
    std::string ReceiveHeaderLine(unsigned int timeout = 20);
    // True when the peer closes without sending anything more.
    bool ClosedWithoutData(unsigned int timeout = 20);
    void Close();

    CNetConnection& Connection() { return mConnection; }

private:
    CNetConnection mConnection;
    bool mOpen = false;
};

// Builders of command elements (detached; consumed by SendCommand).
mxml_node_t* ExtractCommand(const std::string& path);
mxml_node_t* StartCrawlingCommand(const std::string& path, int pauseAfter = 0, bool onlyExtractable = true);
mxml_node_t* EmptyCommand(const char* name);

// The text of a direct child element; nothing when it is missing.
std::optional<std::string> ChildText(mxml_node_t* element, const char* name);
// The single result element of a result document's root (its first element).
mxml_node_t* ResultElement(mxml_node_t* root);
