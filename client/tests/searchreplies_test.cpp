// test-labels: tsan
// Searches through the C API against scripted index servers: the server's
// search errors as the client sees them, the first error of several
// sources, hits whose title is longer than a record holds or whose rank
// is not a number, and indexes whose answer stops halfway or trickles in
// for ever.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "client/search.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelsearch.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/file_test_support.h"
#include "indexer/wimbrelprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

// One scripted document of an answer. FoundReply derives the rest of the record from the id:
// document 3 gets the path /docs/3.txt, the size 103 and the date 1600000003, so a test can check
// a row from its id alone.
struct Hit {
    int id;
    // Kept as text, not as a number, so that a test can send a rank such as "nan" or "inf" exactly
    // as written.
    std::string rank;  // as sent
    std::string title;
    // Initializers that stop after the title get this type; only the filter test sends a document
    // of another one.
    int type = 5;
};

// The answer to the search of that tag: error and hits.
mxml_node_t* FoundReply(int tag, int error, const std::vector<Hit>& hits)
{
    // The tree is returned without a parent, so whoever receives it has to dispose of it; the
    // bzip2 case, which only turns it into text, deletes it itself.
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
    mxml_node_t* found = mxmlNewElement(root, WP::foundDocuments);
    XMLHelper::AddInt(found, WP::tag, tag);
    // A successful answer carries no error element at all, rather than one holding zero.
    if (error)
        XMLHelper::AddInt(found, WP::error, error);
    for (const Hit& hit : hits) {
        mxml_node_t* document = XMLHelper::AddElement(found, WP::document);
        XMLHelper::AddInt(document, WP::id, hit.id);
        XMLHelper::AddString(document, WP::rank, hit.rank);
        XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(hit.id) + ".txt", true);
        XMLHelper::AddString(document, WP::title, hit.title, true);
        XMLHelper::AddDateTime(document, WP::dateModified, 1600000000 + hit.id);
        XMLHelper::AddInt64(document, WP::size, 100 + hit.id);
        XMLHelper::AddInt(document, WP::itemType, hit.type);
    }
    return root;
}

// An index server that answers every search with error and hits, and the
// data of every document asked for but those in noData (their ID alone).
ScriptedServer::Handler Answering(int error, std::vector<Hit> hits, std::set<int> noData = {})
{
    // Everything is captured by value: the handler runs long after this function has returned,
    // when its arguments are gone.
    return [=](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("challenge"));
        } else if (name == WP::login) {
            session.Send(IndexLoginReply(true, false, 0));
        } else if (name == WP::search) {
            // The tag is read from the search element, or from the request itself when it has no
            // such child. It must be echoed in the answer, which is how the client matches an
            // answer to its search.
            mxml_node_t* search = XMLHelper::GetElement(request, WP::search);
            int tag = 0;
            XMLHelper::GetInt(search ? search : request, WP::tag, tag);
            session.Send(FoundReply(tag, error, hits));
        } else if (name == WP::getDocData) {
            // Each document asked for, titled "Data <id>".
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* data = mxmlNewElement(root, WP::documentsData);
            mxml_node_t* asked = XMLHelper::GetElement(request, WP::getDocData);
            int tag = 0;
            XMLHelper::GetInt(asked, WP::tag, tag);
            XMLHelper::AddInt(data, WP::tag, tag);
            // The asked documents are the id children of the request; its tag is a sibling of
            // theirs and is passed over. The node type is tested first because mxmlGetElement
            // returns null for a node that is no element, and a std::string must not be built from
            // null.
            for (mxml_node_t* id = mxmlGetFirstChild(asked); id; id = mxmlGetNextSibling(id)) {
                if (mxmlGetType(id) != MXML_ELEMENT || std::string(mxmlGetElement(id)) != WP::id)
                    continue;
                int number = 0;
                XMLHelper::GetInt(id, nullptr, number);
                mxml_node_t* document = XMLHelper::AddElement(data, WP::document);
                // Added before the noData test, so that a document without data is still named in
                // the answer and the client learns that nothing more will come for it.
                XMLHelper::AddInt(document, WP::id, number);
                if (noData.count(number))
                    continue;
                XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(number) + ".txt", true);
                XMLHelper::AddDateTime(document, WP::dateModified, 1600000000 + number);
                XMLHelper::AddInt64(document, WP::size, 100 + number);
                // Deliberately unlike the titles sent with search answers: a row that reads "Data
                // 3" instead of "c" proves that its data came from this reply.
                XMLHelper::AddString(document, WP::title, "Data " + std::to_string(number), true);
            }
            session.Send(root);
        } else {
            // Requests the script has no part for still get an answer, an empty result, so that
            // the client is not left waiting on them.
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

// The answer to a GetDocContent request: the document's text.
mxml_node_t* ContentReply(mxml_node_t* request, const std::string& text)
{
    mxml_node_t* asked = XMLHelper::GetElement(request, WP::getDocContent);
    int tag = 0;
    // The tag goes back unchanged, so two servers whose clients count alike send answers with
    // equal tags; the test of two indexes' texts relies on this.
    XMLHelper::GetInt(asked, WP::tag, tag);
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
    mxml_node_t* content = mxmlNewElement(root, WP::documentContent);
    XMLHelper::AddInt(content, WP::tag, tag);
    XMLHelper::AddString(content, WP::content, text, true);
    return root;
}

// A gate a server's handler waits at until the test opens it (a minute at
// most).
struct AnswerGate {
    // Guards both flags, which are written and read on different threads: the handler's and the
    // test's.
    std::mutex mutex;
    std::condition_variable changed;
    // Never set back to false, so a gate opens once for good and each later wait at it returns at
    // once.
    bool open = false;
    // Says that a handler has reached the gate, not that it is still there: nothing clears it when
    // the wait ends.
    bool held = false;
    void Hold()
    {
        // The flag is raised under the same lock that the wait then gives up, so a test that sees
        // Held() return true can call Open() without the handler missing it. If the gate is
        // already open the predicate ends the wait immediately, and after the minute the handler
        // simply goes on.
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
    bool Held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    // Whether the gate opens within that many seconds.
    bool OpensWithin(double seconds)
    {
        // Serves as a pause that can be cut short: the trickling servers call it with 2, take
        // false as the time to send the next piece and true as the order to stop. Unlike Hold it
        // leaves the held flag alone.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open; });
    }
    void Open()
    {
        // The flag changes under the mutex so that a waiter which has just found the gate closed,
        // but does not sleep yet, cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Opens the gate when it goes: declared after the servers, so that none of
// their handlers waits at the gate as they end.
struct GateOpener {
    // Shared with the handlers, which keep copies of the pointer. As a destructor does the
    // opening, it also happens when a failed ASSERT returns from the test early; otherwise a
    // server's end could have to wait out the handler's minute at the gate.
    std::shared_ptr<AnswerGate> gate;
    ~GateOpener() { gate->Open(); }
};

// A TLS 1.3 index server written on the TLS library itself, to send what
// the connection class never sends: once it has sent the header of its
// answer to a search, it sends only key updates (records that carry no
// data), one every two seconds, until it is stopped.
class KeyUpdatingServer {
public:
    // Returns with the socket already listening, so a client can connect to Port() at once, even
    // before the thread reaches its accept. Failures are reported with EXPECT because the ASSERT
    // macros return from the function and cannot be used in a constructor.
    KeyUpdatingServer(const std::string& certificate, const std::string& key)
        : mContext(SSL_CTX_new(TLS_server_method()))
    {
        // Key updates exist only from TLS 1.3 on. On an older protocol SSL_key_update would fail,
        // and Answer would end the connection instead of keeping it busy.
        SSL_CTX_set_min_proto_version(mContext, TLS1_3_VERSION);
        EXPECT_EQ(SSL_CTX_use_certificate_file(mContext, certificate.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(mContext, key.c_str(), SSL_FILETYPE_PEM), 1);
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in address is still zero here, so bind lets the system choose a free one;
        // getsockname then writes the chosen port over it. The steps depend on one another and
        // stop at the first that fails.
        EXPECT_TRUE(bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(mListener, 4) == 0 &&
                    getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        mPort = ntohs(address.sin_port);
        // Started last, since Serve uses the context and the listener from its first steps on.
        mThread = std::thread([this] { Serve(); });
    }
    ~KeyUpdatingServer()
    {
        // Each step wakes the thread from another place it may be waiting in: the gate ends the
        // key update loop, the shutdown of the listener ends a pending accept, and the shutdown of
        // the client ends a blocked read.
        mStop->Open();
        shutdown(mListener, SHUT_RDWR);
        {
            // The lock keeps Serve from closing the descriptor between the test and the shutdown,
            // when its number might already belong to another socket. It is let go before the
            // join: Serve takes the same lock on its way out, and holding it here would block both
            // threads for ever.
            std::lock_guard<std::mutex> lock(mMutex);
            if (mClient >= 0)
                shutdown(mClient, SHUT_RDWR);
        }
        mThread.join();
        // Closed only after the join, as the thread may use the listener and the context until it
        // ends.
        close(mListener);
        SSL_CTX_free(mContext);
    }
    KeyUpdatingServer(const KeyUpdatingServer&) = delete;
    KeyUpdatingServer& operator=(const KeyUpdatingServer&) = delete;
    unsigned short Port() const { return mPort; }

private:
    // Reads exactly count bytes, in the clear or through ssl.
    bool Read(SSL* ssl, char* data, size_t count)
    {
        // Both recv and SSL_read may deliver less than was asked for, so reading goes on until the
        // count is used up. Zero (the peer ended) and negative results (an error) both give up. A
        // count of zero succeeds without touching the connection.
        while (count > 0) {
            // mClient is read without the lock here: only Serve writes it, and this runs on
            // Serve's own thread.
            const long got = ssl ? SSL_read(ssl, data, static_cast<int>(count)) : recv(mClient, data, count, 0);
            if (got <= 0)
                return false;
            data += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }
    bool Write(SSL* ssl, const std::string& bytes)
    {
        // A short write counts as a failure and is not resumed. MSG_NOSIGNAL turns writing to a
        // connection the client has closed into an error return, where the default would be a
        // signal that ends the test program.
        return ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size())
                   : send(mClient, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<long>(bytes.size());
    }
    bool ReadLine(SSL* ssl, std::string& line)
    {
        // Reads byte by byte so as to take nothing beyond the newline: the bytes that follow
        // belong to the document, which ReadDocument reads with a count of its own.
        line.clear();
        char c = 0;
        while (Read(ssl, &c, 1)) {
            if (c == '\n')
                return true;
            line += c;
        }
        return false;
    }
    // The text of the next document.
    bool ReadDocument(SSL* ssl, std::string& text)
    {
        std::string header;
        // The header must start with "xml " and a byte count; looking from position 0 only accepts
        // the prefix at the very start.
        if (!ReadLine(ssl, header) || header.rfind("xml ", 0) != 0)
            return false;
        // Skips the four characters of "xml ", so "xml 312" gives a text of 312 bytes for Read to
        // fill. The conversion stops at the first character that is no digit, so anything after
        // the count is ignored.
        text.assign(std::strtoul(header.c_str() + 4, nullptr, 10), '\0');
        return Read(ssl, text.data(), text.size());
    }
    bool Send(SSL* ssl, mxml_node_t* root)
    {
        std::string text;
        XMLHelper::SaveToString(root, text);
        // Takes over the tree and deletes it whether or not the write succeeds, so callers can
        // pass a newly built one and forget it.
        mxmlDelete(root);
        // Put in front before the size is taken: the count in the header has to cover the
        // declaration too, or the client would stop reading short of the end of the document.
        text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + text;
        return Write(ssl, "xml " + std::to_string(text.size()) + "\n" + text);
    }
    void Serve()
    {
        // Accepts a single connection in the server's life. An accept woken by the destructor
        // returns a negative value and ends the thread.
        const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        {
            // Published under the lock so that the destructor either sees the client and shuts it
            // down, or runs before it is set.
            std::lock_guard<std::mutex> lock(mMutex);
            mClient = client;
        }
        SSL* ssl = nullptr;
        std::string line, text;
        // The part spoken in the clear, in the order the client expects: its line, the greeting
        // with a version, then a document that asks to start TLS. The first step that fails skips
        // the rest and falls through to the cleanup below.
        if (ReadLine(nullptr, line) && Write(nullptr, std::string(WP::greatingAnswer) + "\r\n3.0\n") &&
            ReadDocument(nullptr, text) && text.find(WP::startTLS) != std::string::npos) {
            mxml_node_t* starting = mxmlNewElement(MXML_NO_PARENT, WP::startingTLS);
            XMLHelper::AddBool(starting, nullptr, true);
            // The consent itself still goes out in the clear; the handshake may only begin once it
            // has been sent, since the client starts TLS after reading it.
            if (Send(nullptr, starting)) {
                ssl = SSL_new(mContext);
                SSL_set_fd(ssl, client);
                if (SSL_accept(ssl) == 1)
                    Answer(ssl);
            }
        }
        // SSL_set_fd does not hand the descriptor over, so freeing the TLS object leaves the
        // socket open and it is closed separately below.
        if (ssl)
            SSL_free(ssl);
        // Closing and forgetting the descriptor are one step under the lock, so the destructor
        // never sees the number of a closed socket.
        std::lock_guard<std::mutex> lock(mMutex);
        close(client);
        mClient = -1;
    }
    void Answer(SSL* ssl)
    {
        std::string text;
        while (ReadDocument(ssl, text)) {
            // Looks for the start of the opening tag in the raw text instead of parsing it. The
            // closing bracket is left out, so a longer element name that begins the same way would
            // match as well.
            const auto asks = [&](const char* name) { return text.find(std::string("<") + name) != std::string::npos; };
            if (asks(WP::getIndexInfo)) {
                if (!Send(ssl, IndexInfoReply("challenge")))
                    return;
            } else if (asks(WP::login)) {
                if (!Send(ssl, IndexLoginReply(true, false, 0)))
                    return;
            } else if (asks(WP::search)) {
                // Announces 200 bytes of body and sends none of them, so the client has begun an
                // answer that can never be completed.
                if (!Write(ssl, "xml 200\n"))
                    return;
                // SSL_key_update only marks the update as due; the SSL_do_handshake call is what
                // sends it. With NOT_REQUESTED the client is not asked to change its own keys in
                // return. The loop ends when the destructor opens the gate or when the connection
                // fails.
                while (!mStop->OpensWithin(2))
                    if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1)
                        return;
                return;
            } else if (!Send(ssl, mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult))) {
                return;
            }
        }
    }

    SSL_CTX* mContext;
    int mListener = -1;
    unsigned short mPort = 0;
    // Guards mClient between the serving thread and the destructor; nothing else is shared under
    // it.
    std::mutex mMutex;
    // Negative while no client is connected, which tells the destructor that there is nothing to
    // shut down.
    int mClient = -1;
    // Doubles as the clock of the key updates and as the signal to stop.
    std::shared_ptr<AnswerGate> mStop = std::make_shared<AnswerGate>();
    std::thread mThread;
};

// One answer of a server to a search; a held one waits at the server's gate.
struct Round {
    int error;
    std::vector<Hit> hits;
    // Has an effect only if Rounds was given a gate; without one the answer goes out at once.
    bool held = false;
};

// An index server whose searches are answered by rounds in turn (the last
// one again once they are used up).
ScriptedServer::Handler Rounds(std::vector<Round> rounds, std::shared_ptr<AnswerGate> gate = nullptr)
{
    const ScriptedServer::Handler answering = Answering(0, {});
    // Shared, so that copies of the handler count the same searches, and so that the handler can
    // advance the count although what it captured by value is constant.
    auto asked = std::make_shared<std::atomic<size_t>>(0);
    return [=](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != WP::search)
            return answering(session, request);
        // fetch_add returns the count before the increment. With two rounds the searches number 0,
        // 1 and 2 get rounds 0, 1 and 1. The list must not be empty: its size less one would wrap
        // round to a huge index.
        const Round& round = rounds[std::min(asked->fetch_add(1), rounds.size() - 1)];
        mxml_node_t* search = XMLHelper::GetElement(request, WP::search);
        int tag = 0;
        XMLHelper::GetInt(search ? search : request, WP::tag, tag);
        // The tag was read before the wait, so the answer let go later still carries the tag of
        // the search it belongs to, even if the client has started another run meanwhile.
        if (round.held && gate)
            gate->Hold();
        session.Send(FoundReply(tag, round.error, round.hits));
    };
}

// The paths of a search's shown rows.
std::set<std::string> ShownPaths(WBSearchRef search)
{
    int32_t shown = 0;
    WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
    // A set makes the comparison independent of the order of the rows, but it also merges equal
    // paths; the tests for which a repeated document matters check the number of rows as well.
    std::set<std::string> paths;
    for (int32_t row = 0; row < shown; ++row) {
        const char* path = nullptr;
        if (WBGetMatchInfos(search, row, false, nullptr, &path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr))
            paths.insert(path);
    }
    return paths;
}

class SearchRepliesTest : public ::testing::Test {
protected:
    // Returns only once the source has logged in, since a search refuses a source that is not
    // connected. A failure is recorded with EXPECT because a function that returns a value cannot
    // use ASSERT, so the source comes back even then.
    SearchSource* Connect(ScriptedServer& server, int sourceID)
    {
        SearchSource* source = mHarness.AddIndex(server.Port(), sourceID);
        source->Connect(false, false);
        EXPECT_TRUE(mHarness.PumpUntil([&] { return source->IsLoggedIn(); }));
        return source;
    }
    // Runs "query" over the sources; the search once finished.
    WBSearchRef Run(std::initializer_list<SearchSource*> sources)
    {
        // The caller owns the search and must release it. Sources are added in the order given,
        // which the test of the first error varies on purpose.
        WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
        for (SearchSource* source : sources)
            EXPECT_TRUE(WBSearchAddSource(search, source));
        WBSetSimpleSearchString(search, "query", 1);
        WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
        // Finished means that the round is over for each source, whether it answered, refused or
        // was lost, so this helper also serves the tests in which an index never completes its
        // answer.
        EXPECT_TRUE(mHarness.PumpUntil([&] {
            bool finished = false;
            WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
            return finished;
        }));
        return search;
    }
    int32_t ErrorOf(WBSearchRef search)
    {
        // Starts at a value no test expects, so a call that left it unwritten would not pass for
        // "no error".
        int32_t error = -1;
        WBCountMatches(search, nullptr, nullptr, nullptr, &error);
        return error;
    }

    // As a member of the fixture it outlives the servers, which are local to the test bodies: by
    // the time the harness goes, its indexes have already ended.
    CenterHarness mHarness;
};

TEST_F(SearchRepliesTest, ServerSearchErrorsReachTheSearchWithTheirOwnCode)
{
    // Pairs of the code the index sends and the code the client reports. Codes 4 and 5 both end up
    // as the general 999 while 6 has a code of its own again, so the mapping is no simple offset.
    const struct {
        int serverError;
        int32_t expected;
    } cases[] = {{0, 0}, {1, 200}, {2, 201}, {3, 202}, {4, 999}, {5, 999}, {6, 203}};
    for (const auto& c : cases) {
        ScriptedServer server(ScriptedServer::IndexServer(Answering(c.serverError, {})));
        // A different source ID for each case (100 to 106), because all of them are added to the
        // same harness.
        SearchSource* source = Connect(server, 100 + c.serverError);
        WBSearchRef search = Run({source});
        EXPECT_EQ(ErrorOf(search), c.expected) << c.serverError;
        WBReleaseSearch(search);
        WBDisconnectSource(source);
    }
    EXPECT_NE(std::string(WBSearchErrorText(202)).find("too broad"), std::string::npos);
    EXPECT_NE(std::string(WBSearchErrorText(202)), WBSearchErrorText(999));
    EXPECT_NE(std::string(WBSearchErrorText(kWBSearchErrorIndexRebuilding)).find("being rebuilt"), std::string::npos);
}

TEST_F(SearchRepliesTest, TheSearchKeepsTheFirstErrorOfItsSources)
{
    ScriptedServer failing(ScriptedServer::IndexServer(Answering(2, {})));
    ScriptedServer good(ScriptedServer::IndexServer(Answering(0, {{1, "0.5", "One"}})));
    SearchSource* a = Connect(failing, 1);
    SearchSource* b = Connect(good, 2);
    // The failing index is added first, then last. Both must report 201: the good answer may not
    // clear the error, nor may the error take away the good index's row.
    for (auto order : {std::initializer_list<SearchSource*>{a, b}, std::initializer_list<SearchSource*>{b, a}}) {
        WBSearchRef search = Run(order);
        EXPECT_EQ(ErrorOf(search), 201);
        int32_t shown = 0;
        WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
        EXPECT_EQ(shown, 1);
        WBReleaseSearch(search);
    }
}

TEST_F(SearchRepliesTest, LongTitlesAndRanksThatAreNoNumbersNeitherCorruptNorCrash)
{
    // 69,999 "é" bytes and more: the title is cut at a character boundary.
    std::string longTitle;
    // Each character takes two bytes, so the loop stops at exactly 70,000 bytes. The cut expected
    // below, at 65,534 bytes, leaves 32,767 whole characters; one byte more would split the next
    // one.
    while (longTitle.size() < 70000)
        longTitle += "\xC3\xA9";
    ScriptedServer server(ScriptedServer::IndexServer(
        Answering(0, {{1, "nan", longTitle}, {2, "1.0", "Two"}, {3, "0.5", "Three"}, {4, "inf", "Four"}})));
    SearchSource* source = Connect(server, 7);
    WBSearchRef search = Run({source});
    int32_t shown = 0;
    WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
    ASSERT_EQ(shown, 4);
    std::map<std::string, int32_t> ranks;
    // Four criteria in both directions make eight sorts. A rank that is not a number compares
    // false with everything, which can upset a sort that compares ranks as received, so the list
    // is read through completely after each one.
    for (WBSortCriterion criterion : {kWBSortByRank, kWBSortByDate, kWBSortBySize, kWBSortByFileName}) {
        for (bool reverse : {false, true}) {
            WBRefineSearch(search, criterion, reverse, nullptr, nullptr);
            for (int32_t i = 0; i < shown; ++i) {
                int32_t rank = 0;
                int64_t size = 0;
                const char* title = nullptr;
                const char* path = nullptr;
                ASSERT_TRUE(WBGetMatchInfos(search, i, false, &rank, &path, &title, nullptr, nullptr, nullptr, &size,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
                // "/docs/" is six characters long: "/docs/3.txt" leaves "3.txt", and stoi stops at
                // the dot and gives 3. The size must then be 103, which shows that a row's fields
                // stayed together through the sort.
                const int id = std::stoi(std::string(path).substr(6));
                EXPECT_EQ(size, 100 + id);
                if (id == 1) {
                    EXPECT_EQ(std::string(title), longTitle.substr(0, 65534));
                }
                // Overwritten by each sort, so the checks after the loops see the ranks as the
                // last one left them.
                ranks[title] = rank;
            }
        }
    }
    // Ranks from 0 to 1 are spread over the positive 32-bit range: 1.0 becomes 2147483647 and 0.5
    // becomes 1073741824. Infinity is held at the top of the range, and a rank that is not a
    // number counts as 0.
    EXPECT_EQ(ranks["Two"], 2147483647);
    EXPECT_EQ(ranks["Three"], 1073741824);
    EXPECT_EQ(ranks["Four"], 2147483647);
    EXPECT_EQ(ranks[longTitle.substr(0, 65534)], 0);
    WBReleaseSearch(search);
}

TEST_F(SearchRepliesTest, SourcesAreAddedOnceAndOnlyWhenConnected)
{
    ScriptedServer server(ScriptedServer::IndexServer(Answering(0, {{1, "0.5", "One"}})));
    SearchSource* idle = mHarness.AddIndex(server.Port(), 8);
    WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
    // This source was added to the harness but never told to connect, and so is refused.
    EXPECT_FALSE(WBSearchAddSource(search, idle));
    SearchSource* source = Connect(server, 9);
    EXPECT_TRUE(WBSearchAddSource(search, source));
    // Adding a source a second time also reports success; that it was not entered twice shows only
    // in the single search request the server receives.
    EXPECT_TRUE(WBSearchAddSource(search, source));
    WBSetSimpleSearchString(search, "query", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        bool finished = false;
        WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
        return finished;
    }));
    EXPECT_EQ(server.RequestsWith("<Search>").size(), 1u);
    int32_t shown = 0;
    WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
    EXPECT_EQ(shown, 1);
    WBReleaseSearch(search);
}

// Filters picked through the C API travel in the search's filter bookmark:
// the same search run again comes back filtered.
TEST_F(SearchRepliesTest, PickedFiltersApplyToTheNextResultsOfTheSearch)
{
    // Two documents of type 5 and one of type 0, so that filtering by the type of "Pdf" has to
    // leave one row and hide two.
    ScriptedServer server(ScriptedServer::IndexServer(
        Answering(0, {{1, "0.9", "Text", 5}, {2, "0.8", "Pdf", 0}, {3, "0.7", "Text2", 5}})));
    SearchSource* source = Connect(server, 4);
    WBSearchRef search = Run({source});
    WBCategoryRef type = nullptr;
    // The category is looked up by its name, so the search for it does not depend on the order of
    // the roots.
    for (int32_t i = 0; i < WBCountRootCategories(search); ++i) {
        const char* name = nullptr;
        WBGetCategoryInfos(WBGetRootCategory(search, i), &name, nullptr, nullptr);
        if (std::string(name) == "!WBCategoryKind!Type!")
            type = WBGetRootCategory(search, i);
    }
    ASSERT_NE(type, nullptr);
    EXPECT_FALSE(WBSearchAddFilteringCategory(search, type));  // a root is no filter
    WBCategoryRef pdf = nullptr;
    for (int32_t i = 0; i < WBCountSubCategories(type, nullptr); ++i) {
        const char* name = nullptr;
        WBGetSubcategoryInfos(WBGetSubcategory(type, i), &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        if (std::string(name) == "!WBCategoryKind!Type!0!0!")
            pdf = WBGetSubcategory(type, i);
    }
    ASSERT_NE(pdf, nullptr);
    EXPECT_TRUE(WBSearchAddFilteringCategory(search, pdf));
    // Refused because the filter is already picked, whereas adding a source twice is accepted.
    EXPECT_FALSE(WBSearchAddFilteringCategory(search, pdf));
    // Sorting again applies the picked filter to the results at hand, without a new request to the
    // index.
    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    int32_t shown = 0, notShown = 0;
    WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(notShown, 2);
    // The reference taken before the refinement still has to be the one the search returns, as
    // clients keep such references.
    EXPECT_EQ(WBGetRootCategory(search, 0), type);

    // The source and the words are given anew after the reset but the filter is not picked again:
    // the single row of the new run can only come from the filter kept across the reset.
    WBResetSearch(search);
    EXPECT_TRUE(WBSearchAddSource(search, source));
    WBSetSimpleSearchString(search, "query", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        bool finished = false;
        WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
        return finished;
    }));
    WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
    EXPECT_EQ(shown, 1);
    const char* title = nullptr;
    ASSERT_TRUE(WBGetMatchInfos(search, 0, false, nullptr, nullptr, &title, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(title, "Pdf");
    // No search is run after this. All three rows come back from sorting alone, so the filtered
    // documents had been kept and were merely hidden.
    WBResetFilteringCategories(search);
    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
    EXPECT_EQ(shown, 3);
    WBReleaseSearch(search);
}

// Rows whose data is asked for get it by document: the list kept in order
// until the answer, sorted the other way before it, or rows of two sources
// taking turns (one request per source).
TEST_F(SearchRepliesTest, AskedDataReachesItsDocumentsWhereverTheyAreWhenItArrives)
{
    // The ranks of the two indexes interleave: together they give documents 1, 2, 3, 4, 5, 7 from
    // best to worst, so neighbouring rows belong to different sources up to document 5.
    ScriptedServer odd(ScriptedServer::IndexServer(
        Answering(0, {{1, "0.9", "a"}, {3, "0.7", "c"}, {5, "0.5", "e"}, {7, "0.3", "g"}})));
    ScriptedServer even(ScriptedServer::IndexServer(Answering(0, {{2, "0.8", "b"}, {4, "0.6", "d"}})));
    SearchSource* oddSource = Connect(odd, 4);
    SearchSource* evenSource = Connect(even, 5);
    const struct {
        const char* name;
        bool twoSources, resorted;
        // Both ends are included. Rows 1 and 2 of the odd index alone are documents 3 and 5; rows
        // 0 to 4 of both together are documents 1 to 5, which leaves document 7 not asked for.
        int first, last;
    } cases[] = {
        {"same order", false, false, 1, 2},
        {"sorted again before the answer", false, true, 1, 2},
        {"two sources taking turns", true, false, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WBSearchRef search = c.twoSources ? Run({oddSource, evenSource}) : Run({oddSource});
        WBItemStore& store = static_cast<Search*>(search)->Store();
        // A reference, so that it follows the list when the search is sorted again.
        const auto& rows = store.GetResultItemList().items;
        std::set<int32_t> asked;
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            // Clears what the search answer had already delivered. Otherwise there would be
            // nothing to ask for, and rows not asked for would count as present in the checks at
            // the end.
            store.SetItemDataStatus(row, WBItemStore::kStatusNone);
            // Remembered by document, not by row, since the rows may move before the answer comes.
            if (row >= c.first && row <= c.last)
                asked.insert(rows[row].documentID);
        }
        const int dataRequests = c.twoSources ? 2 : 1;
        EXPECT_FALSE(WBRequestMatchesInfos(search, c.first, c.last));
        // The order turns from 1, 3, 5, 7 to 7, 5, 3, 1. Row 1 held document 3 when it was asked
        // for and now holds document 5, so data stored by row number would put "Data 3" in the
        // wrong place.
        if (c.resorted)
            WBRefineSearch(search, kWBSortByRank, false, nullptr, nullptr);
        int arrived = 0;
        ASSERT_TRUE(mHarness.PumpUntil([&] {
            // Takes at most one arrival at each turn and counts them; the wait ends when as many
            // have been reported as requests were sent, one for each source.
            arrived += WBIsMatchesInfoAvailable(search, nullptr, nullptr) ? 1 : 0;
            return arrived == dataRequests;
        }, 10));
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            const int32_t id = rows[row].documentID;
            const char* title = nullptr;
            const bool present = WBGetMatchInfos(search, row, false, nullptr, nullptr, &title, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(present, asked.count(id) == 1) << "document " << id;
            if (present) {
                EXPECT_STREQ(title, ("Data " + std::to_string(id)).c_str());
            }
        }
        WBReleaseSearch(search);
    }
}

// Every row asked for ends with its data, or back to "not asked" when the
// index answered its document without data (removed meanwhile): two fresh
// sources answer with the same tags, and the rows reported as arrived cover
// every row that got data.
TEST_F(SearchRepliesTest, EveryAskedRowGetsItsDataOrCanBeAskedAgain)
{
    const struct {
        const char* name;
        // Given to both servers. Each answers these documents with the ID alone, and only the
        // numbers it holds are ever asked of it.
        std::set<int> noData;
    } cases[] = {
        {"every document with data", {}},
        {"one document without data", {3}},
        {"no document with data", {1, 2, 3, 4, 5}},
    };
    int sourceID = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh connections: both count their tags from the same start.
        ScriptedServer odd(ScriptedServer::IndexServer(
            Answering(0, {{1, "0.9", "a"}, {3, "0.7", "c"}, {5, "0.5", "e"}}, c.noData)));
        ScriptedServer even(ScriptedServer::IndexServer(Answering(0, {{2, "0.8", "b"}, {4, "0.6", "d"}}, c.noData)));
        SearchSource* oddSource = Connect(odd, sourceID++);
        WBSearchRef search = Run({oddSource, Connect(even, sourceID++)});
        WBItemStore& store = static_cast<Search*>(search)->Store();
        const auto& rows = store.GetResultItemList().items;
        ASSERT_EQ(rows.size(), 5u);
        for (int row = 0; row < 5; ++row)
            store.SetItemDataStatus(row, WBItemStore::kStatusNone);
        // False because none of the rows has its data yet; the call has sent the requests.
        EXPECT_FALSE(WBRequestMatchesInfos(search, 0, 4));
        std::set<int> covered;
        ASSERT_TRUE(mHarness.PumpUntil([&] {
            int32_t first = 0, last = 0;
            // Several arrivals may be waiting, so they are taken until none is left. Each range
            // includes its last row, and may well span rows of the other source.
            while (WBIsMatchesInfoAvailable(search, &first, &last))
                for (int row = first; row <= last; ++row)
                    covered.insert(row);
            // Waits for each row to leave the "requested" state, by getting data or by falling
            // back. Counting arrivals would not do here, as the last case brings no data at all.
            return std::all_of(rows.begin(), rows.end(), [&](const WBItemStore::Item& item) {
                return store.DataOf(item) != WBItemStore::kDataRequested;
            });
        }, 10));
        for (int row = 0; row < 5; ++row) {
            const int32_t id = rows[row].documentID;
            // Having no data has to agree exactly with the list given to the servers: in the
            // second case document 3 alone stays without.
            EXPECT_EQ(store.HasData(rows[row]), c.noData.count(id) == 0) << "document " << id;
            if (store.HasData(rows[row])) {
                EXPECT_EQ(covered.count(row), 1u) << "row " << row << " got data unreported";
            }
        }
        WBReleaseSearch(search);
    }
}

// A client may release searches from its own callback while the library
// still delivers to them: the results callback of the first of two searches
// waiting on an index, as that index is lost, or its data callback, as a
// document's text arrives, releases both. Neither is reached after that.
TEST_F(SearchRepliesTest, SearchesReleasedByACallbackAreNotReachedAfterIt)
{
    // The state the C callback gets through its data pointer: the searches it has to release and
    // how often it was called.
    struct Released {
        WBSearchRef searches[2] = {nullptr, nullptr};
        int calls = 0;
        static void Proc(WBSearchCenterRef, void* data)
        {
            auto* released = static_cast<Released*>(data);
            ++released->calls;
            // The slot is emptied before the release begins, so a further call, even one made
            // during the release, finds null and cannot release the same search twice.
            for (WBSearchRef& search : released->searches)
                if (search)
                    WBReleaseSearch(std::exchange(search, nullptr));
        }
    };
    const Hit hit{1, "0.5", "One"};
    const ScriptedServer::Handler answering = Answering(0, {hit});
    const struct {
        const char* name;
        bool lost;  // else the text of the first search's document arrives
    } cases[] = {{"the index lost", true}, {"a document's text arrived", false}};
    int sourceID = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool lost = c.lost;
        ScriptedServer server(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
            const std::string name = RequestName(request);
            if (name == WP::search && lost) {
                // The connection ends without any answer to the search, so both searches are still
                // waiting on the index when it is lost.
                session.Close();
            } else if (name == WP::getDocContent) {
                session.Send(ContentReply(request, "the text of one"));
            } else {
                answering(session, request);
            }
        }));
        SearchSource* source = Connect(server, sourceID++);
        Released released;
        // Both searches exist before either is run, so the first callback already finds two to
        // release.
        for (WBSearchRef& search : released.searches) {
            search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
            ASSERT_TRUE(WBSearchAddSource(search, source));
            WBSetSimpleSearchString(search, "query", 1);
        }
        for (WBSearchRef search : released.searches) {
            // The same procedure is registered for results in one case and for data in the other;
            // only the delivery under test may call it.
            if (lost)
                WBPerformSearch(search, 0, &Released::Proc, &released, nullptr, nullptr);
            else
                WBPerformSearch(search, 0, nullptr, nullptr, &Released::Proc, &released);
        }
        // Both searches finish before the text is asked for. Its arrival is then the delivery that
        // calls the data callback, which releases the second search along with the one that asked.
        if (!lost) {
            ASSERT_TRUE(mHarness.PumpUntil([&] {
                return std::all_of(std::begin(released.searches), std::end(released.searches), [](WBSearchRef search) {
                    bool finished = false;
                    WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
                    return finished;
                });
            }));
            EXPECT_NE(WBRequestMatchContent(released.searches[0], 0), 0);
        }
        ASSERT_TRUE(mHarness.PumpUntil([&] { return released.calls > 0; })) << released.calls;
        // One call exactly: the second search was due to hear of the event too, but it was gone by
        // then.
        EXPECT_EQ(released.calls, 1);
        EXPECT_EQ(released.searches[0], nullptr);
        EXPECT_EQ(released.searches[1], nullptr);
        EXPECT_TRUE(mHarness.Center()->Searches().empty());
    }
}

// Texts asked of two indexes whose connections count their tags alike: the
// first index's answer, held until the second's has come, is told apart
// from the second's by the number its request was given, so that a client
// waiting for the second document's text never takes the first's for it.
TEST_F(SearchRepliesTest, TextsOfTwoIndexesAreToldApartWhateverTheirConnectionsTags)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool held = false;
    };
    // Shared with the handler that waits at it, which may still be running while the test is being
    // left.
    auto gate = std::make_shared<Gate>();
    const ScriptedServer::Handler first = Answering(0, {{1, "0.9", "First"}});
    const ScriptedServer::Handler second = Answering(0, {{1, "0.5", "Second"}});
    ScriptedServer held(ScriptedServer::IndexServer([=](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != WP::getDocContent)
            return first(session, request);
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Tells the test that the request has arrived; the handler then waits with the lock given
        // up, so the test can read the flag.
        gate->held = true;
        gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        session.Send(ContentReply(request, "the first text"));
    }));
    ScriptedServer prompt(ScriptedServer::IndexServer([=](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != WP::getDocContent)
            return second(session, request);
        session.Send(ContentReply(request, "the second text"));
    }));
    // Declared after both servers and so destroyed before them: a test that fails half way still
    // lets the waiting handler go before its server ends.
    struct Opened {
        std::shared_ptr<Gate> gate;
        ~Opened()
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        }
    } opened{gate};
    // Fresh connections, each asked the same requests in the same order.
    SearchSource* heldSource = Connect(held, 30);
    // Connected in the same way as the held index and, like it, asked for one search, so the tags
    // of the two connections stay in step.
    SearchSource* promptSource = Connect(prompt, 31);
    WBSearchRef search = Run({heldSource, promptSource});
    int32_t shown = 0;
    WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
    ASSERT_EQ(shown, 2);
    const char* title = nullptr;
    ASSERT_TRUE(WBGetMatchInfos(search, 0, false, nullptr, nullptr, &title, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_STREQ(title, "First");

    const int32_t firstTag = WBRequestMatchContent(search, 0);
    ASSERT_NE(firstTag, 0);
    // Goes on only when the first request has reached its index, so that it is surely outstanding
    // while the second is made and answered.
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->held;
    }));
    const int32_t secondTag = WBRequestMatchContent(search, 1);
    ASSERT_NE(secondTag, 0);
    EXPECT_NE(secondTag, firstTag);
    // What a client waiting for the newest request is given: its own text
    // under its number, the other's under another.
    std::map<int32_t, std::string> texts;
    // Takes all the texts that have arrived and adds them to the map by number, then returns all
    // those collected so far. Appending rather than assigning makes a text delivered twice under
    // one number visible.
    auto take = [&] {
        int32_t tag = 0;
        const char* content = nullptr;
        while (WBGetMatchContent(search, &tag, &content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            texts[tag] += content;
        return texts;
    };
    ASSERT_TRUE(mHarness.PumpUntil([&] { return !take().empty(); }));
    // Compares the whole map, so the second text must have come under its own number and nothing
    // may have come under the first.
    EXPECT_EQ(texts, (std::map<int32_t, std::string>{{secondTag, "the second text"}}));
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    // Also stops as soon as the second text changes, so a mix-up is found by the checks below
    // instead of only when the wait runs out.
    ASSERT_TRUE(mHarness.PumpUntil([&] { return take().size() == 2 || texts[secondTag] != "the second text"; }));
    EXPECT_EQ(texts[secondTag], "the second text");
    EXPECT_EQ(texts[firstTag], "the first text");
    WBReleaseSearch(search);
}

// An index that answers a search again after its answer (the same tag, more
// documents): the search ended for it with its first answer, and the
// documents that come after are not added to it, whatever is done with the
// list next.
TEST_F(SearchRepliesTest, DocumentsAnIndexSendsAfterItsAnswerAreNotAddedToTheSearch)
{
    const ScriptedServer::Handler answering = Answering(0, {});
    ScriptedServer server(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != WP::search)
            return answering(session, request);
        mxml_node_t* search = XMLHelper::GetElement(request, WP::search);
        int tag = 0;
        XMLHelper::GetInt(search ? search : request, WP::tag, tag);
        // Two answers of one tag in one reply: they are read at once.
        mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
        // Documents 1 to 3 in the first answer and 11 to 13 in the second, so that the paths shown
        // tell which answer a row came from.
        for (int first : {1, 11}) {
            mxml_node_t* found = mxmlNewElement(root, WP::foundDocuments);
            XMLHelper::AddInt(found, WP::tag, tag);
            for (int id = first; id < first + 3; ++id) {
                mxml_node_t* document = XMLHelper::AddElement(found, WP::document);
                XMLHelper::AddInt(document, WP::id, id);
                XMLHelper::AddString(document, WP::rank, "0.5");
                XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(id) + ".txt", true);
                XMLHelper::AddDateTime(document, WP::dateModified, 1600000000 + id);
                XMLHelper::AddInt64(document, WP::size, 100 + id);
                XMLHelper::AddString(document, WP::title, "Title " + std::to_string(id), true);
                XMLHelper::AddInt(document, WP::itemType, 5);
            }
        }
        session.Send(root);
    }));
    SearchSource* source = Connect(server, 40);
    int calls = 0;
    WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
    ASSERT_TRUE(WBSearchAddSource(search, source));
    WBSetSimpleSearchString(search, "query", 1);
    WBPerformSearch(
        search, 0, [](WBSearchCenterRef, void* data) { ++*static_cast<int*>(data); }, &calls, nullptr, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return calls > 0; }));
    ASSERT_TRUE(mHarness.PumpUntil([&] { return server.RequestsWith("<Search>").size() == 1; }));
    // The second answer must not be announced either, although it was read together with the
    // first.
    EXPECT_EQ(calls, 1);
    // Checked once as answered and once after sorting again, since a new sort works through the
    // stored documents and could bring up any that had been kept by mistake.
    for (bool refined : {false, true}) {
        SCOPED_TRACE(refined ? "sorted again" : "as answered");
        if (refined)
            WBRefineSearch(search, kWBSortByDate, false, nullptr, nullptr);
        int32_t shown = 0, notShown = 0;
        WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
        EXPECT_EQ(shown, 3);
        // The late documents must not be counted as hidden ones either.
        EXPECT_EQ(notShown, 0);
        std::set<std::string> paths;
        for (int32_t row = 0; row < shown; ++row) {
            const char* path = nullptr;
            if (WBGetMatchInfos(search, row, false, nullptr, &path, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                paths.insert(path);
        }
        EXPECT_EQ(paths, (std::set<std::string>{"/docs/1.txt", "/docs/2.txt", "/docs/3.txt"}));
    }
    WBReleaseSearch(search);
}

// The same search run again with new words, without a reset, while one
// index's answer to its last run is still on the way: the new run starts
// with no result, not finished and with no error; the last run's results,
// its error and the late answer count in no way in it.
TEST_F(SearchRepliesTest, ASearchRunAgainCountsNothingOfItsLastRun)
{
    auto gate = std::make_shared<AnswerGate>();
    // The first run gets documents 1 and 2 from here, the second only document 3, so rows left
    // over from the old run would show.
    ScriptedServer prompt(ScriptedServer::IndexServer(
        Rounds({{0, {{1, "0.9", "Old one"}, {2, "0.8", "Old two"}}}, {0, {{3, "0.7", "New three"}}}})));
    ScriptedServer refusing(ScriptedServer::IndexServer(Rounds({{2, {}}, {0, {{4, "0.6", "New four"}}}})));
    // Only the first round waits at the gate. Document 5 is the late answer that must never
    // appear; document 6 is what the second run should get from the same index.
    ScriptedServer held(ScriptedServer::IndexServer(
        Rounds({{0, {{5, "0.9", "Old five"}}, true}, {0, {{6, "0.5", "New six"}}}}, gate)));
    GateOpener opener{gate};
    SearchSource* sources[] = {Connect(prompt, 50), Connect(refusing, 51), Connect(held, 52)};
    WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
    for (SearchSource* source : sources)
        ASSERT_TRUE(WBSearchAddSource(search, source));
    WBSetSimpleSearchString(search, "old", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    int32_t shown = 0, notShown = 0, error = 0;
    // Starts as true, so that the check for false after the second run begins proves the call
    // wrote it.
    bool finished = true;
    // The state the new run must sweep away: two rows, the error 201 of the refusing index, and an
    // answer still held back.
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        WBCountMatches(search, &shown, nullptr, nullptr, &error);
        return shown == 2 && error == 201 && gate->Held();
    }));

    WBSetSimpleSearchString(search, "new", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    // Read straight after the run has begun, without pumping in between, so it shows the state the
    // run starts from.
    WBCountMatches(search, &shown, &notShown, &finished, &error);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(notShown, 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(ShownPaths(search).empty());

    // The old answer with document 5 now goes out ahead of the answer to the new search, so the
    // client receives it in the middle of the second run.
    gate->Open();
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        WBCountMatches(search, &shown, &notShown, &finished, &error);
        return finished;
    }));
    EXPECT_EQ(held.RequestsWith("<Search>").size(), 2u);
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(notShown, 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ShownPaths(search), (std::set<std::string>{"/docs/3.txt", "/docs/4.txt", "/docs/6.txt"}));
    WBReleaseSearch(search);
}

// One index of a search's round sends half of its answer (plain, or a
// bzip2 body, or under TLS), then stalls or ends its connection: the round
// ends, the other indexes' results stand, the search says the index's
// connection ended before it answered, and the index is reported
// disconnected.
TEST_F(SearchRepliesTest, AnIndexThatStopsHalfwayThroughItsAnswerEndsTheRoundWithTheOthersResults)
{
    ScratchFolder scratch;
    const std::string certificate = scratch / "server.pem", key = scratch / "server.key";
    // The TLS cases need a certificate, and the context has to be set up with it before a server
    // is started.
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    const struct {
        const char* name;
        bool close;  // else the connection stalls
        bool bzip2;
        bool tls;
    } cases[] = {{"ends its connection", true, false, false},
                 {"stalls", false, false, false},
                 {"ends its connection in a bzip2 body", true, true, false},
                 {"ends its connection under TLS", true, false, true},
                 {"stalls under TLS", false, false, true}};
    int sourceID = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<AnswerGate>();
        // Plain copies for the handler to capture, rather than a reference to the loop's entry.
        const bool close = c.close, bzip2 = c.bzip2;
        const ScriptedServer::Handler answering = Answering(0, {});
        ScriptedServer::Script script = ScriptedServer::IndexServer([=](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) != WP::search)
                return answering(session, request);
            // A frame that announces more than it carries.
            std::string part = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") +
                               WP::wimbrelQueryResult + "><" + WP::foundDocuments + "><" + WP::tag + ">";
            // Announces four times as many bytes as follow: for a part of 100 bytes the header
            // says 400, and the client keeps waiting for the other 300.
            std::string header = "xml " + std::to_string(part.size() * 4) + "\n";
            if (bzip2) {
                // The first half of a whole answer's bzip2 body.
                std::string text;
                mxml_node_t* whole = FoundReply(1, 0, {{7, "0.5", std::string(2000, 'w')}});
                XMLHelper::SaveToString(whole, text);
                mxmlDelete(whole);
                std::string compressed;
                char line[kXMLHeaderBufferSize];
                EXPECT_TRUE(XMLHelper::Compress(XMLHelper::kBZip2Compression, text.data(),
                                                static_cast<unsigned int>(text.size()), compressed, line));
                // Header and length are those of the whole compressed body, of which only the
                // first half is sent.
                header = line;
                part = compressed.substr(0, compressed.size() / 2);
            }
            // Sent through the connection itself, because the session's Send writes whole
            // documents whose header matches their body.
            session.Connection()->SendData(header.data(), static_cast<unsigned int>(header.size()), 10);
            session.Connection()->SendData(part.data(), static_cast<unsigned int>(part.size()), 10);
            if (close)
                session.Close();
            else
                gate->Hold();
        });
        script.tls = c.tls ? ScriptedServer::TLSAnswer::kYes : ScriptedServer::TLSAnswer::kNo;
        ScriptedServer halfway(script);
        ScriptedServer first(ScriptedServer::IndexServer(Answering(0, {{1, "0.9", "One"}})));
        ScriptedServer second(ScriptedServer::IndexServer(Answering(0, {{2, "0.8", "Two"}})));
        // Declared after the three servers, so a handler that stalls at the gate is released
        // before its server ends.
        GateOpener opener{gate};
        SearchSource* stopping = Connect(halfway, sourceID++);
        bool encrypted = false;
        stopping->IsConnectionSecure(&encrypted, nullptr);
        EXPECT_EQ(encrypted, c.tls);
        SearchSource* answered[] = {Connect(first, sourceID++), Connect(second, sourceID++)};
        // The index that stops stands between the two that answer, so neither the first nor the
        // last place spares a source from the effects of the loss.
        WBSearchRef search = Run({answered[0], stopping, answered[1]});
        int32_t shown = 0, error = 0;
        bool finished = false;
        WBCountMatches(search, &shown, nullptr, &finished, &error);
        EXPECT_TRUE(finished);
        EXPECT_EQ(error, kWBSearchErrorOther);
        EXPECT_NE(std::string(WBSearchErrorText(error)).find("connection ended before it answered"),
                  std::string::npos);
        EXPECT_EQ(ShownPaths(search), (std::set<std::string>{"/docs/1.txt", "/docs/2.txt"}));
        // The loss is reported exactly once, with the peer as its cause.
        EXPECT_EQ(mHarness.Reasons(stopping), std::vector<int>{kWBReasonByPeer});
        EXPECT_NE(stopping->GetConnectionState(), kWBConnected);
        // The round ended because of one index, and that must cost the others neither their
        // connections nor a report.
        for (SearchSource* source : answered) {
            EXPECT_EQ(source->GetConnectionState(), kWBConnected);
            EXPECT_TRUE(mHarness.Reasons(source).empty());
        }
        WBReleaseSearch(search);
    }
    // The harness lets go of its connections first, as they may still use the TLS context that is
    // taken down next.
    mHarness.Release();
    CSSLConnection::TerminateSSLContext();
}

// One index of a round announces its answer, then keeps its connection
// busy without ever completing it: it sends the body one byte every two
// seconds, in the clear or under TLS (a record a byte), or under TLS sends
// only key updates (records without data) as often; no single read is ever
// given up. The round ends once a part of the body was late, with the
// others' results and the search's error in words, instead of waiting for
// ever.
TEST_F(SearchRepliesTest, AnIndexThatTricklesItsAnswerEndsTheRoundWithTheOthersResults)
{
    ScratchFolder scratch;
    const std::string certificate = scratch / "server.pem", key = scratch / "server.key";
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    enum class Trickle { kBytes, kTLSRecords, kTLSKeyUpdates };
    const struct {
        const char* name;
        Trickle trickle;
    } cases[] = {{"a byte at a time in the clear", Trickle::kBytes},
                 {"a TLS record a byte", Trickle::kTLSRecords},
                 {"TLS key updates alone", Trickle::kTLSKeyUpdates}};
    int sourceID = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stop = std::make_shared<AnswerGate>();
        const ScriptedServer::Handler answering = Answering(0, {});
        ScriptedServer::Script script = ScriptedServer::IndexServer([=](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) != WP::search)
                return answering(session, request);
            // The body is over 4,096 bytes long. At one byte every two seconds it would take more
            // than two hours, so the answer cannot complete while the test runs. Blanks between
            // elements are valid XML, so the content gives no reason to give up.
            const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") +
                                     WP::wimbrelQueryResult + ">" + std::string(4096, ' ');
            const std::string header = "xml " + std::to_string(body.size()) + "\n";
            session.Connection()->SendData(header.data(), static_cast<unsigned int>(header.size()), 10);
            for (const char byte : body) {
                // The pause between two bytes, cut short when the test ends.
                if (stop->OpensWithin(2))
                    return;
                session.Connection()->SendData(&byte, 1, 10);
            }
        });
        // Not used in the key update case, which has a server of its own.
        script.tls = c.trickle == Trickle::kBytes ? ScriptedServer::TLSAnswer::kNo : ScriptedServer::TLSAnswer::kYes;
        // Exactly one of the two is created in each case. Both are declared before the opener,
        // which therefore stops the trickling handler before its server goes; the key updating
        // server stops its thread itself.
        std::unique_ptr<ScriptedServer> trickling;
        std::unique_ptr<KeyUpdatingServer> updating;
        if (c.trickle == Trickle::kTLSKeyUpdates)
            updating = std::make_unique<KeyUpdatingServer>(certificate, key);
        else
            trickling = std::make_unique<ScriptedServer>(script);
        ScriptedServer answers(ScriptedServer::IndexServer(Answering(0, {{1, "0.9", "One"}})));
        GateOpener opener{stop};
        // Connected by hand, because the fixture's Connect takes a scripted server and this may be
        // the other kind.
        SearchSource* slow = mHarness.AddIndex(updating ? updating->Port() : trickling->Port(), sourceID++);
        slow->Connect(false, false);
        ASSERT_TRUE(mHarness.PumpUntil([&] { return slow->IsLoggedIn(); }));
        SearchSource* answered = Connect(answers, sourceID++);
        bool encrypted = false;
        slow->IsConnectionSecure(&encrypted, nullptr);
        EXPECT_EQ(encrypted, c.trickle != Trickle::kBytes);
        WBSearchRef search = Run({slow, answered});
        int32_t error = 0;
        bool finished = false;
        WBCountMatches(search, nullptr, nullptr, &finished, &error);
        EXPECT_TRUE(finished);
        EXPECT_EQ(error, kWBSearchErrorOther);
        EXPECT_NE(std::string(WBSearchErrorText(error)).find("connection ended before it answered"),
                  std::string::npos);
        EXPECT_EQ(ShownPaths(search), std::set<std::string>{"/docs/1.txt"});
        EXPECT_NE(slow->GetConnectionState(), kWBConnected);
        EXPECT_EQ(answered->GetConnectionState(), kWBConnected);
        WBReleaseSearch(search);
    }
    mHarness.Release();
    CSSLConnection::TerminateSSLContext();
}

// A search run again (no reset) after one of its indexes was lost in its
// last run: the lost index is not waited for, so the run finishes with the
// other index's results and says the lost one's connection ended.
TEST_F(SearchRepliesTest, ASearchRunAgainAfterAnIndexWasLostFinishesWithoutIt)
{
    const ScriptedServer::Handler answering = Answering(0, {});
    ScriptedServer closing(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WP::search)
            session.Close();
        else
            answering(session, request);
    }));
    ScriptedServer good(
        ScriptedServer::IndexServer(Rounds({{0, {{1, "0.9", "Old one"}}}, {0, {{2, "0.8", "New two"}}}})));
    SearchSource* lost = Connect(closing, 70);
    SearchSource* kept = Connect(good, 71);
    WBSearchRef search = Run({lost, kept});
    ASSERT_EQ(ErrorOf(search), kWBSearchErrorOther);
    // The loss must have been noticed before the search is run again; otherwise the second run
    // could still count on the index.
    ASSERT_TRUE(mHarness.PumpUntil([&] { return lost->GetConnectionState() == kWBNotConnected; }));

    WBSetSimpleSearchString(search, "new", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    bool finished = false;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
        return finished;
    }));
    // A new run starts without an error, so this one was raised by the second run itself for the
    // lost index.
    EXPECT_EQ(ErrorOf(search), kWBSearchErrorOther);
    EXPECT_EQ(ShownPaths(search), std::set<std::string>{"/docs/2.txt"});
    // The lost index saw only the search of the first run.
    EXPECT_EQ(closing.RequestsWith("<Search>").size(), 1u);
    WBReleaseSearch(search);
}

// Rows of an index lost after it answered: asking for their data or their
// text sends nothing that could never be answered, so no row stays "asked
// for" and no text is awaited for ever; the other index's rows get their
// data.
TEST_F(SearchRepliesTest, RowsOfALostIndexAreNotLeftWaitingForTheirDataOrText)
{
    const ScriptedServer::Handler answering = Answering(0, {{1, "0.9", "a"}, {3, "0.7", "c"}});
    ScriptedServer ending(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        // The answer is sent in full before the connection ends, so the rows of this index are in
        // the list although nothing more can be asked of it.
        answering(session, request);
        if (RequestName(request) == WP::search)
            session.Close();
    }));
    ScriptedServer kept(ScriptedServer::IndexServer(Answering(0, {{2, "0.8", "b"}, {4, "0.6", "d"}})));
    SearchSource* lost = Connect(ending, 80);
    SearchSource* keptSource = Connect(kept, 81);
    WBSearchRef search = Run({lost, keptSource});
    ASSERT_TRUE(mHarness.PumpUntil([&] { return lost->GetConnectionState() == kWBNotConnected; }));
    WBItemStore& store = static_cast<Search*>(search)->Store();
    const auto& rows = store.GetResultItemList().items;
    ASSERT_EQ(rows.size(), 4u);
    // The search answer had delivered data for the rows; clearing it makes them need a request
    // again.
    for (int row = 0; row < 4; ++row)
        store.SetItemDataStatus(row, WBItemStore::kStatusNone);
    EXPECT_FALSE(WBRequestMatchesInfos(search, 0, 3));
    ASSERT_TRUE(mHarness.PumpUntil(
        [&] {
            int32_t first = 0, last = 0;
            // Only empties the queue of arrivals; what counts is the state of the rows tested
            // below.
            while (WBIsMatchesInfoAvailable(search, &first, &last)) {
            }
            return std::none_of(rows.begin(), rows.end(), [&](const WBItemStore::Item& item) {
                return store.DataOf(item) == WBItemStore::kDataRequested;
            });
        },
        10));
    // Documents 2 and 4 get their data, while 1 and 3 are back to not having any and are not left
    // as requested.
    for (const WBItemStore::Item& item : rows)
        EXPECT_EQ(store.HasData(item), item.source == keptSource) << "document " << item.documentID;

    // Stops at the last row of the lost index; either of its two would do.
    int lostRow = -1;
    for (int row = 0; row < 4; ++row)
        if (rows[row].source == lost)
            lostRow = row;
    ASSERT_GE(lostRow, 0);
    // Zero stands for "no request was made": a valid request gets a number other than zero, as the
    // other tests check.
    const int32_t number = WBRequestMatchContent(search, lostRow);
    EXPECT_EQ(number, 0);
    EXPECT_FALSE(WBIsMatchContentAwaited(search, number));
    // The server's own record confirms that neither kind of request was sent to the lost index.
    EXPECT_EQ(ending.RequestsWith("<GetDocData>").size(), 0u);
    EXPECT_EQ(ending.RequestsWith("<GetDocContent>").size(), 0u);
    WBReleaseSearch(search);
}

}  // namespace
