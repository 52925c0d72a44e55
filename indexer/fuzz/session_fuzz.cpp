// One client session of the index server, fed arbitrary request documents.
//
// The input is split at its zero bytes into at most kMaxDocuments documents;
// each is framed as the client would send it ("xml <length>", or a bzip2
// frame when the document starts with the byte 0x01) after the greeting
// line; a document starting with 0x02 is sent as raw bytes (a header of any
// kind) and ends the stream, as does a frame the receiver refuses. The
// whole stream is handed to a real WimbrelServer whose
// connection serves it from memory and keeps what the session sends. The
// session runs its own loop (greeting, frames, EnableCompression, StartTLS,
// WimbrelQuery and WimbrelAdmin dispatch, the administrator gate) and posts
// every request to a real Indexer on a small index built once, whose action
// handling (login gate, GetIndexInfo, Login, Search, GetDocData,
// GetDocContent, answer building) runs on a thread of its own as in culler.
// A stand-in crawler thread answers the indexer's Extract commands, and its
// StartCrawling commands with an empty walk.
//
// The index asks for a login (a user account is defined); a Login from this
// machine with kLocalLoginKey makes the session logged in, and administrator
// when asked. Administration commands run against the index, a scratch copy
// built for the run (settings changes, updates, compaction stay for later
// inputs); only Quit, which would end the indexer, and RebuildIndex reach it
// renamed, so they are answered as unknown commands.
//
// Checks: the session greets; every query or administration element and
// every StartTLS gets exactly one answer; every answer is a well-formed frame
// that a client receives without failure. A lost answer shows as a hang
// (libFuzzer's time-out), memory faults through the sanitizers.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/startersettings.h"
#include "indexer/crawlerlinkthreads.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/tests/support/cullerindex.h"
#include "indexer/wimbrelserver.h"

namespace {

constexpr size_t kMaxDocuments = 16;
constexpr char kCompressedMark = '\x01';
constexpr char kRawMark = '\x02';
constexpr int kDocumentCount = 40;
constexpr int kSourceID = 1;
constexpr char kLocalLoginKey[] = "fuzz-local-key";
constexpr long long kLogLimit = 1024 * 1024;

// A connection that serves the client's bytes from memory and keeps what the
// session sends, with the receive rules of the real one: a line or block that
// finds nothing left fails with "closed".
class MemoryConnection : public CSSLConnection {
public:
    MemoryConnection(std::string input, std::string* output) : mInput(std::move(input)), mOutput(output) {}

    using CNetConnection::ReceiveLine;
    using CNetConnection::SendData;

    void ReceiveData(char* data, unsigned int& length, unsigned int) override
    {
        if (length == 0)
            return;
        if (Left() == 0)
            ThrowNetException(EPIPE, kNetWhenReceive);
        length = static_cast<unsigned int>(std::min<size_t>(length, Left()));
        std::memcpy(data, mInput.data() + mPos, length);
        mPos += length;
    }
    bool ReceiveLine(char* data, unsigned int& length, unsigned int) override
    {
        unsigned int taken = 0;
        while (taken < length) {
            if (Left() == 0)
                ThrowNetException(EPIPE, kNetWhenReceive);
            const char c = mInput[mPos++];
            data[taken++] = c;
            if (c == '\n') {
                length = taken;
                return true;
            }
        }
        return false;
    }
    unsigned int SendData(const char* data, unsigned int length, unsigned int) override
    {
        if (mOutput)
            mOutput->append(data, length);
        return length;
    }
    void GetPeerHost(std::string* host, unsigned short& port) override
    {
        *host = "127.0.0.1";
        port = 49152;
    }
    bool IsLocalHost(const std::string&) override { return true; }
    bool IsLocalHost() override { return true; }
    void CancelCurrentOperation(const CThread*) override {}
    void Disconnect() override {}
    unsigned int GetAmountUnread() override { return static_cast<unsigned int>(Left()); }
    void StartUsingSSL(bool, const char*, unsigned short, bool) override
    {
        ThrowNetException(ECONNABORTED, kNetWhenReceive);
    }

private:
    size_t Left() const { return mInput.size() - mPos; }

    std::string mInput;
    size_t mPos = 0;
    std::string* mOutput;
};

std::string MakeFolder(const std::string& path)
{
    mkdir(path.c_str(), 0700);
    return path;
}

// Document i: content "common word<i> <shared words>", title "Title<i>", the
// path "/docs/file<i>.txt".
void BuildIndex(const std::string& folder)
{
    CullerIndexWriter index(folder);
    for (int i = 0; i < kDocumentCount; ++i) {
        const std::string path = "/docs/file" + std::to_string(i) + ".txt";
        const std::string title = "Title" + std::to_string(i);
        DocDataFields data;
        data.mPath = path.c_str();
        data.mTitle = title.c_str();
        index.Add("common word" + std::to_string(i) + (i % 3 == 0 ? " alpha beta" : " gamma") +
                      (i % 5 == 0 ? " delta alpha" : ""),
                  title + (i % 4 == 0 ? " alpha" : ""), data);
    }
    IndexConfig config = CullerIndexWriter::WithLocation("/docs", "Docs");
    config.mLogQuery = true;
    index.Finish(config);
}

// A user account for the index: clients have to log in.
void WriteStarterSettings(const std::string& indexPath)
{
    StarterSettings settings;
    StarterSettings::User user;
    user.mUID = 1;
    user.mName = "alice";
    user.mPasswordHash = settings.HashPassword("secret");
    settings.mUsers.push_back(user);
    StarterSettings::Source source;
    source.mID = kSourceID;
    source.mName = "Index";
    source.mPath = indexPath;
    source.mUserUIDs = {1};
    settings.mSources.push_back(source);
    settings.WriteStarterSettings(true, false);
}

std::string gRoot;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveRoot()
{
    if (!gRoot.empty())
        nftw(gRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Quit would end the indexer, and RebuildIndex needs a crawler that walks:
// those two are renamed; every other command runs.
bool KeptAdminCommand(const char* name)
{
    const std::string command = name ? name : "";
    return command != WimbrelProtocol::quit && command != WimbrelProtocol::rebuildIndex;
}

}  // namespace

// Opens the index and runs the indexer's action handling and a stand-in
// crawler, each on a thread of its own, for the life of the process.
class IndexerHarness {
public:
    static Indexer* Start(const std::string& indexPath)
    {
        Indexer* indexer = new Indexer("culler");
        indexer->mLog = new CLogFile();
        indexer->mLog->OpenLogFile(indexPath + "/WimbrelIndexer.log", kLogLimit);
        indexer->mLog->mDetailMask = kIndexerLogMask;
        indexer->mIndexPath = indexPath;
        indexer->mSourceID = kSourceID;
        indexer->mLocalLoginKey = kLocalLoginKey;
        indexer->mStarterSettings.ReadStarterSettings(true, true, false);
        indexer->mTLSReady.store(indexer->mStarterSettings.mTLSReady);
        indexer->ReadConfigFile();
        indexer->OpenIndex(indexPath);
        std::thread([indexer] { Serve(indexer); }).detach();
        std::thread([indexer] { Crawl(indexer); }).detach();
        return indexer;
    }

private:
    static void Serve(Indexer* indexer)
    {
        for (;;) {
            IndexerAction::Action action;
            indexer->mActions.Get(&action);
            if (action.kind == IndexerAction::ActionAdminCommand && action.node &&
                !KeptAdminCommand(mxmlGetElement(action.node)))
                mxmlSetElement(action.node, "CommandLeftOutByTheHarness");
            // As the indexer thread: the sessions' queries run beside it.
            indexer->mGate.LockExclusive();
            try {
                indexer->HandleAction(action);
            } catch (...) {
                indexer->LogCurrentException();
            }
            indexer->LogExceptionPipe();
            indexer->mGate.UnlockExclusive();
        }
    }

    // Answers every Extract with a FileContent, and every StartCrawling with
    // a CrawlingDone (an empty walk), as the crawler does.
    static void Crawl(Indexer* indexer)
    {
        for (;;) {
            CrawlerCommandSender::Command command;
            indexer->mCrawlerCommands.Get(&command);
            const char* name = command.node ? mxmlGetElement(command.node) : nullptr;
            if (command.kind == CrawlerCommandSender::kExtractorCommandKind && name &&
                std::strcmp(name, CrawlerCommand::extract) == 0) {
                std::string path;
                XMLHelper::GetString(command.node, CrawlerCommand::extractPath, path, true);
                mxml_node_t* content = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::fileContent);
                XMLHelper::AddString(content, CrawlerCommand::fileContentPath, path, true);
                XMLHelper::AddString(content, CrawlerCommand::fileContentContent, "the text of " + path, false);
                XMLHelper::AddString(content, CrawlerCommand::fileContentTitle, std::string("A title"), true);
                indexer->mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionCrawlerResult,
                                                                IndexerAction::kCrawlerPriority, content));
            } else if (command.kind == CrawlerCommandSender::kCrawlerCommandKind && name &&
                       std::strcmp(name, CrawlerCommand::startCrawling) == 0) {
                indexer->mActions.Put(IndexerAction::MakeAction(
                    IndexerAction::ActionCrawlerResult, IndexerAction::kCrawlerPriority,
                    mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::crawlingDone)));
            }
            if (command.node)
                mxmlDelete(command.node);
        }
    }
};

namespace {

Indexer* gIndexer = nullptr;

void SetUpOnce()
{
    if (gIndexer)
        return;
    char pattern[] = "/tmp/wimbrel-session-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    gRoot = pattern;
    atexit(RemoveRoot);
    const std::string home = MakeFolder(gRoot + "/home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", MakeFolder(gRoot + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", MakeFolder(home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", MakeFolder(home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", MakeFolder(home + "/state").c_str(), 1);
    const std::string index = MakeFolder(gRoot + "/index.wbindex");
    BuildIndex(index);
    WriteStarterSettings(index);
    gIndexer = IndexerHarness::Start(index);
}

// The answers a session owes for one received document.
size_t AnswersOwed(mxml_node_t* root)
{
    if (!root || mxmlGetType(root) != MXML_ELEMENT)
        return 0;
    const std::string name = mxmlGetElement(root);
    if (name == WimbrelProtocol::startTLS)
        return 1;
    if (name != WimbrelProtocol::wimbrelQuery && name != WimbrelProtocol::wimbrelAdmin)
        return 0;
    size_t count = 0;
    for (mxml_node_t* child = mxmlGetFirstChild(root); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            ++count;
    return count;
}

std::string Frame(const std::string& body) { return "xml " + std::to_string(body.size()) + "\n" + body; }

// The body as a bzip2 frame (plain when bzip2 would not shrink it).
std::string CompressedFrame(const std::string& body)
{
    char header[kXMLHeaderBufferSize];
    std::string compressed;
    if (!XMLHelper::Compress(XMLHelper::kBZip2Compression, body.data(), static_cast<unsigned int>(body.size()),
                             compressed, header))
        return Frame(body);
    return std::string(header) + compressed;
}

// What the server receives of one frame: its root, or null.
mxml_node_t* ReceiveAsServer(const std::string& frame)
{
    MemoryConnection connection(frame, nullptr);
    std::string header;
    connection.ReceiveLine(&header, 0, kXMLHeaderLineMax);
    return XMLHelper::ReceiveXMLFromConnection(&connection, 0, header.c_str(), kXMLServerRequestLimits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string stream = std::string(WimbrelProtocol::greating) + "\n";
    size_t owed = 0;
    size_t start = 0;
    for (size_t documents = 0; start <= input.size() && documents < kMaxDocuments; ++documents) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        std::string body = input.substr(start, end - start);
        start = end + 1;
        if (body.empty())
            continue;
        // A first byte 0x02: the rest goes out as it stands (any header, any
        // body) and ends the input; 0x01: the rest is sent compressed.
        if (body[0] == kRawMark) {
            stream += body.substr(1);
            break;
        }
        const bool compressed = body[0] == kCompressedMark;
        if (compressed)
            body.erase(0, 1);
        const std::string frame = compressed ? CompressedFrame(body) : Frame(body);
        mxml_node_t* root = nullptr;
        try {
            root = ReceiveAsServer(frame);
        } catch (...) {
            // Refused by the receiver: the session ends at this frame.
            stream += frame;
            break;
        }
        owed += AnswersOwed(root);
        if (root)
            mxmlDelete(root);
        stream += frame;
    }

    std::string sent;
    {
        WimbrelServer session(nullptr, nullptr, gIndexer, new MemoryConnection(stream, &sent));
        session.Run();
    }

    MemoryConnection client(sent, nullptr);
    std::string welcome, version;
    client.ReceiveLine(&welcome, 0, 256);
    client.ReceiveLine(&version, 0, 256);
    FUZZ_CHECK(welcome == WimbrelProtocol::greatingAnswer);
    FUZZ_CHECK(version == "3.0");
    size_t answers = 0;
    while (client.GetAmountUnread() > 0) {
        std::string header;
        client.ReceiveLine(&header, 0, kXMLHeaderLineMax);
        FUZZ_CHECK(XMLHelper::IsXMLStreamHeaderLine(header.c_str()));
        mxml_node_t* answer = nullptr;
        bool received = true;
        try {
            answer = XMLHelper::ReceiveXMLFromConnection(&client, 0, header.c_str());
        } catch (...) {
            received = false;
        }
        FUZZ_CHECK(received);
        if (answer)
            mxmlDelete(answer);
        ++answers;
    }
    FUZZ_CHECK(answers == owed);
    return 0;
}
