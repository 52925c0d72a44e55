// Searches and document data through a running culler, on an index the test
// built with the engine beforehand.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/net/xmlhelper.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/wimbrelserver.h"
#include "support/cullerindex.h"
#include "support/cullerprocess.h"
#include "support/protocolclient.h"

namespace {

using namespace WimbrelProtocol;

constexpr int kContentField = 0;
constexpr int kTitleField = 6;
constexpr int kDocumentCount = 25;

// Document i: content "common word<i>", title "Title<i>" (documents 0 and 1
// also hold "alpha": 0 in its title, 1 in its content).
// With manyWords, each document also holds 1000 words of its own ("zz<i>q<j>").
void BuildIndex(const std::string& folder, bool withLocation, bool manyWords = false, int documents = kDocumentCount)
{
    CullerIndexWriter index(folder);
    for (int i = 0; i < documents; ++i) {
        std::string content = "common word" + std::to_string(i) + (i == 1 ? " alpha" : "");
        for (int j = 0; manyWords && j < 1000; ++j)
            content += " zz" + std::to_string(i) + "q" + std::to_string(j);
        const std::string path = "/docs/file" + std::to_string(i) + ".txt";
        const std::string title = "Title" + std::to_string(i);
        DocDataFields data;
        data.mPath = path.c_str();
        data.mTitle = title.c_str();
        index.Add(content, title + (i == 0 ? " alpha" : ""), data);
    }
    index.Finish(withLocation ? CullerIndexWriter::WithLocation("/docs", "Docs") : IndexConfig());
}

mxml_node_t* SearchElement(int tag, const std::vector<std::pair<std::string, int>>& queries, int maxResults,
                           int op = 4, bool wantDocData = true)
{
    mxml_node_t* search = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::search);
    XMLHelper::AddInt(search, WimbrelProtocol::tag, tag);
    for (const auto& [text, fieldMask] : queries) {
        mxml_node_t* q = XMLHelper::AddElement(search, WimbrelProtocol::query);
        XMLHelper::AddString(q, WimbrelProtocol::string, text, true);
        XMLHelper::AddInt(q, WimbrelProtocol::fields, fieldMask);
        XMLHelper::AddInt(q, WimbrelProtocol::searchOperator, op);
    }
    XMLHelper::AddInt(search, WimbrelProtocol::maxResults, maxResults);
    XMLHelper::AddBool(search, WimbrelProtocol::wantDocData, wantDocData);
    return search;
}

int CountElements(mxml_node_t* root, const char* name)
{
    int count = 0;
    for (mxml_node_t* e = XMLHelper::GetElement(root, name); e; e = XMLHelper::GetNextTwinElement(e))
        ++count;
    return count;
}

int IntOf(mxml_node_t* root, const char* name)
{
    int value = -1;
    XMLHelper::GetInt(root, name, value);
    return value;
}

struct Running {
    CullerProcess culler;
    IndexerResult result;
    ProtocolClient client;

    explicit Running(bool withLocation, const char* crawlerMode = nullptr, bool manyWords = false,
                     int documents = kDocumentCount)
    {
        culler.SetCrawlerMode(crawlerMode);
        BuildIndex(culler.IndexPath(), withLocation, manyWords, documents);
        const auto bytes = culler.Launch(culler.DefaultParams());
        EXPECT_TRUE(bytes && ParseIndexerResult(*bytes, result) && result.levels.empty());
        EXPECT_TRUE(client.Open(result.queryPort));
    }
    ~Running()
    {
        culler.Terminate();
        EXPECT_TRUE(culler.WaitForExit());
    }
};

TEST(CullerSearch, RankedResultsFieldMasksAndLimits)
{
    Running running(true);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> queries;
        int maxResults;
        int op;
        int documents;
        int lowRelevance;
        int error;
    };
    const Case cases[] = {
        {"ten of twenty-five", {{"common", -1}}, 10, 4, 10, 15, 0},
        {"no limit", {{"common", -1}}, 0, 4, 25, -1, 0},
        {"title field only", {{"alpha", 1 << kTitleField}}, 0, 4, 1, -1, 0},
        {"content field only", {{"alpha", 1 << kContentField}}, 0, 4, 1, -1, 0},
        {"every field", {{"alpha", -1}}, 0, 4, 2, -1, 0},
        {"exact phrase", {{"common word3", -1}}, 0, 2, 1, -1, 0},
        {"second query does not parse", {{"common", -1}, {"\"common | word\"", -1}}, 0, 4, 0, -1, 1},
    };
    int tagValue = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxml_node_t* answer = running.client.Query(SearchElement(++tagValue, c.queries, c.maxResults, c.op));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(IntOf(answer, tag), tagValue);
        EXPECT_EQ(CountElements(answer, document), c.documents);
        EXPECT_EQ(IntOf(answer, lowRelevanceDocsCount), c.lowRelevance);
        if (c.error != 0) {
            EXPECT_EQ(IntOf(answer, error), c.error);
        }
        if (c.documents > 0) {
            mxml_node_t* first = XMLHelper::GetElement(answer, document);
            std::string path;
            EXPECT_TRUE(XMLHelper::GetString(first, WimbrelProtocol::path, path));
            EXPECT_EQ(path.compare(0, 10, "/docs/file"), 0);
        }
        mxmlDelete(answer);
    }

    // Query texts that only look broken are answered like any other.
    for (const char* odd : {"\"{2", "{99999999999999999999}", "*e*", "\""}) {
        SCOPED_TRACE(odd);
        mxml_node_t* answer = running.client.Query(SearchElement(++tagValue, {{odd, -1}}, 0));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(IntOf(answer, tag), tagValue);
        mxmlDelete(answer);
    }

    // Document data by ID, in the order asked.
    mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, getDocData);
    XMLHelper::AddInt(request, tag, 77);
    XMLHelper::AddInt(request, id, 7);
    XMLHelper::AddInt(request, id, 2);
    mxml_node_t* data = running.client.Query(request);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(IntOf(data, tag), 77);
    ASSERT_EQ(CountElements(data, document), 2);
    mxml_node_t* first = XMLHelper::GetElement(data, document);
    std::string path;
    XMLHelper::GetString(first, WimbrelProtocol::path, path);
    EXPECT_EQ(path, "/docs/file7.txt");
    mxmlDelete(data);

    // A Search without a Query is answered (empty), never left waiting.
    mxml_node_t* empty = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::search);
    XMLHelper::AddInt(empty, tag, 78);
    mxml_node_t* none = running.client.Query(empty);
    EXPECT_EQ(IntOf(none, tag), 78);
    EXPECT_EQ(CountElements(none, document), 0);
    mxmlDelete(none);
}

// The query log names the client by its address.
TEST(CullerSearch, QueryLogNamesTheClientsAddress)
{
    CullerProcess culler;
    CullerIndexWriter index(culler.IndexPath());
    DocDataFields data;
    data.mPath = "/docs/one.txt";
    index.Add("logged words", "One", data);
    IndexConfig config = CullerIndexWriter::WithLocation("/docs", "Docs");
    config.mLogQuery = true;
    index.Finish(config);
    IndexerResult result;
    const auto bytes = culler.Launch(culler.DefaultParams());
    ASSERT_TRUE(bytes && ParseIndexerResult(*bytes, result) && result.levels.empty());
    ProtocolClient client;
    ASSERT_TRUE(client.Open(result.queryPort));
    mxmlDelete(client.Query(SearchElement(1, {{"logged", -1}}, 0)));
    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    const std::string log = culler.Log();
    EXPECT_NE(log.find("1 of 1 files found for [-1] [searchPattern] [logged];  from 127.0.0.1 in "), std::string::npos)
        << log;
}

mxml_node_t* ContentRequest(int tagValue, int docID)
{
    mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, getDocContent);
    XMLHelper::AddInt(request, tag, tagValue);
    XMLHelper::AddInt(request, id, docID);
    return request;
}

TEST(CullerSearch, DocumentContentComesFromTheCrawler)
{
    // The crawler dies when asked for file4.
    Running running(true, "dieon:/docs/file4.txt");
    mxml_node_t* content = running.client.Query(ContentRequest(31, 3));
    ASSERT_NE(content, nullptr);
    std::string name = mxmlGetElement(XMLHelper::GetElement(content, documentContent));
    EXPECT_EQ(name, documentContent);
    EXPECT_EQ(IntOf(content, tag), 31);
    EXPECT_NE(XMLHelper::GetElement(content, WimbrelProtocol::content), nullptr);
    mxmlDelete(content);

    // A content that will never come is still answered (empty), and the
    // crawler is relaunched for the next one.
    mxml_node_t* lost = running.client.Query(ContentRequest(32, 4));
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(IntOf(lost, tag), 32);
    mxmlDelete(lost);
    ASSERT_TRUE(WaitFor([&] { return running.culler.CrawlerPids().size() == 2; }, kStartLimitSeconds));
    mxml_node_t* again = running.client.Query(ContentRequest(33, 5));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(IntOf(again, tag), 33);
    mxmlDelete(again);
}

TEST(CullerSearch, WildcardOverTooManyWordsIsCutShort)
{
    Running running(true, nullptr, true);
    mxml_node_t* broad = running.client.Query(SearchElement(41, {{"zz*", -1}}, 0));
    ASSERT_NE(broad, nullptr);
    EXPECT_EQ(IntOf(broad, tag), 41);
    EXPECT_EQ(IntOf(broad, error), 3);
    EXPECT_EQ(CountElements(broad, document), 0);
    mxmlDelete(broad);
    // A narrower wildcard is searched.
    mxml_node_t* narrow = running.client.Query(SearchElement(42, {{"zz3q99*", -1}}, 0));
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(IntOf(narrow, error), -1);
    EXPECT_EQ(CountElements(narrow, document), 1);
    mxmlDelete(narrow);
}

TEST(CullerSearch, IndexWithoutLocationAnswersError2)
{
    Running running(false);
    mxml_node_t* answer = running.client.Query(SearchElement(5, {{"\"{2", -1}}, 0));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(IntOf(answer, tag), 5);
    EXPECT_EQ(IntOf(answer, error), 2);
    mxmlDelete(answer);
}


// Reads the largest send buffer the kernel grows a TCP socket's to (the
// third figure of tcp_wmem); -1 when unknown.
long long SendBufferLimit()
{
    std::istringstream figures(ReadText("/proc/sys/net/ipv4/tcp_wmem"));
    long long least = -1, initial = -1, most = -1;
    figures >> least >> initial >> most;
    return most;
}

int CountDocuments(const std::string& text)
{
    mxml_node_t* root = XMLHelper::LoadFromString(text.c_str());
    const int count = root ? CountElements(root, WimbrelProtocol::document) : -1;
    if (root)
        mxmlDelete(root);
    return count;
}

// A client that asks for large answers and never reads them: its session
// waits in sending, while the indexer thread and the other clients go on.
// Once the client reads, every answer arrives whole: its session was
// waiting, not dropped.
TEST(CullerSearch, ClientThatStopsReadingHoldsOnlyItsOwnSession)
{
    Running running(true);
    const long long sendLimit = SendBufferLimit();
    ASSERT_GT(sendLimit, 0);
    // The slow client's receive window is kept small (the kernel doubles
    // the figure); the server's send buffer grows at most to sendLimit. Each
    // answer alone is larger than both together, so the session cannot finish
    // sending the first before the client reads.
    constexpr int kReceiveBuffer = 16 * 1024;
    constexpr long long kLeastDocumentBytes = 200;  // ID, Path, Title, dates... of one Document
    const int idsPerRequest = static_cast<int>((sendLimit + 2 * kReceiveBuffer) / kLeastDocumentBytes + 1);
    mxml_node_t* query = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelQuery);
    for (int request = 0; request < 2; ++request) {
        mxml_node_t* data = XMLHelper::AddElement(query, WimbrelProtocol::getDocData);
        XMLHelper::AddInt(data, WimbrelProtocol::tag, request + 1);
        for (int i = 0; i < idsPerRequest; ++i)
            XMLHelper::AddInt(data, WimbrelProtocol::id, i % kDocumentCount);
    }
    mxml_node_t* document = XMLHelper::NewXML(query);
    std::string text;
    ASSERT_TRUE(XMLHelper::SaveToString(document, text));
    mxmlDelete(document);
    ASSERT_LT(text.size(), kXMLServerRequestLimits.maxTextSize);

    const long long before = PeakResidentBytes(running.culler.Pid());
    const int slow = ConnectAndGreet(running.result.queryPort, "127.0.0.1", kReceiveBuffer);
    ASSERT_GE(slow, 0);
    std::string line;
    ASSERT_TRUE(ReceiveLineFrom(slow, line));
    ASSERT_TRUE(ReceiveLineFrom(slow, line));
    ASSERT_TRUE(SendAll(slow, "xml " + std::to_string(text.size()) + "\n" + text));
    pollfd started{slow, POLLIN, 0};
    ASSERT_EQ(poll(&started, 1, 60 * 1000), 1) << "the first answer never began";

    // Meanwhile the connected client and a new one are answered, both
    // through the indexer thread.
    ReplyTree found(running.client.Query(SearchElement(1, {{"common", -1}}, 0)));
    EXPECT_EQ(CountElements(found.node, WimbrelProtocol::document), kDocumentCount);
    ProtocolClient other;
    ASSERT_TRUE(other.Open(running.result.queryPort));
    mxml_node_t* request = Element(WimbrelProtocol::getDocData, 2);
    XMLHelper::AddInt(request, WimbrelProtocol::id, 3);
    ReplyTree data(other.Query(request));
    EXPECT_EQ(CountElements(data.node, WimbrelProtocol::document), 1);

    for (int answer = 0; answer < 2; ++answer) {
        SCOPED_TRACE(answer);
        std::string header, body;
        ASSERT_TRUE(ReceiveFrameFrom(slow, header, body));
        EXPECT_EQ(header.compare(0, 4, "xml "), 0);
        EXPECT_GT(static_cast<long long>(body.size()), sendLimit);
        EXPECT_EQ(CountDocuments(body), idsPerRequest);
    }
    close(slow);
    const long long after = PeakResidentBytes(running.culler.Pid());
    RecordProperty("AnswerDocuments", std::to_string(idsPerRequest));
    RecordProperty("PeakResidentBefore", std::to_string(before));
    RecordProperty("PeakResidentAfter", std::to_string(after));
    EXPECT_FALSE(running.culler.Reap());
}

// A client that pipelines requests and stops reading: the first answer that
// cannot be sent within the send time-out ends its session. Nothing follows
// the cut frame on the wire, the requests still queued are dropped, and other
// clients are served meanwhile.
TEST(CullerSearch, ClientThatNeverReadsLosesItsSessionAtTheFirstFailedSend)
{
    Running running(true);
    const long long sendLimit = SendBufferLimit();
    ASSERT_GT(sendLimit, 0);
    constexpr int kReceiveBuffer = 16 * 1024;
    constexpr long long kLeastDocumentBytes = 200;
    constexpr int kPipelined = 40;
    const int idsPerRequest = static_cast<int>((sendLimit + 2 * kReceiveBuffer) / kLeastDocumentBytes + 1);
    auto frame = [](mxml_node_t* element) {
        mxml_node_t* query = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelQuery);
        mxmlAdd(query, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, element);
        mxml_node_t* document = XMLHelper::NewXML(query);
        std::string text;
        EXPECT_TRUE(XMLHelper::SaveToString(document, text));
        mxmlDelete(document);
        return "xml " + std::to_string(text.size()) + "\n" + text;
    };
    mxml_node_t* large = Element(WimbrelProtocol::getDocData, 1);
    for (int i = 0; i < idsPerRequest; ++i)
        XMLHelper::AddInt(large, WimbrelProtocol::id, i % kDocumentCount);
    std::string requests = frame(large);
    for (int request = 1; request < kPipelined; ++request)
        requests += frame(Element(WimbrelProtocol::getIndexInfo, request + 1));

    const int silent = ConnectAndGreet(running.result.queryPort, "127.0.0.1", kReceiveBuffer);
    ASSERT_GE(silent, 0);
    std::string line;
    ASSERT_TRUE(ReceiveLineFrom(silent, line));
    ASSERT_TRUE(ReceiveLineFrom(silent, line));
    ASSERT_TRUE(SendAll(silent, requests));
    pollfd started{silent, POLLIN, 0};
    ASSERT_EQ(poll(&started, 1, 60 * 1000), 1) << "the first answer never began";

    ProtocolClient other;
    ASSERT_TRUE(other.Open(running.result.queryPort));
    ReplyTree info(other.Query(Element(WimbrelProtocol::getIndexInfo, 99)));
    EXPECT_EQ(IntOf(info.node, WimbrelProtocol::tag), 99);

    // One send time-out, not one a queued answer.
    ASSERT_TRUE(WaitFor([&] { return running.culler.Log().find("could not send an answer") != std::string::npos; },
                        kSessionSendTimeout + kStopLimitSeconds))
        << running.culler.Log();
    // What the session had sent ends the stream: the start of the first
    // answer, never a whole frame and nothing after it.
    std::string header, body;
    EXPECT_FALSE(ReceiveFrameFrom(silent, header, body));
    EXPECT_EQ(header.compare(0, 4, "xml "), 0) << header;
    EXPECT_TRUE(WaitUntilClosed(silent));
    close(silent);
    EXPECT_EQ(running.culler.Log().find("EXCEPTION"), std::string::npos) << running.culler.Log();
    EXPECT_FALSE(running.culler.Reap());
}

}  // namespace

namespace {

// A Document carrying every element a result gives one holds
// kAnswerDocumentElements elements, and its text only adds to its tree
// estimate: past kMaxAnswerDocuments such Documents, a client's tree limit
// refuses the answer.
TEST(CullerSearch, AnswerCapFollowsTheClientTreeLimit)
{
    DocDataFormat format;
    DocDataFields fields;
    fields.mPath = "/home/u/a";
    fields.mTitle = "t";
    fields.mAuthor = "a";
    fields.mModificationDate = 1700000000;
    fields.mVisible = false;
    fields.mLabel = 1;
    fields.mDisplayName = "d";
    DocData record;
    format.AllocDocData(fields, record);
    mxml_node_t* parent = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::foundDocuments);
    format.PrepareResult(1, 0.5f, record.Data(), static_cast<unsigned>(record.Size()), parent, "/home/u");
    mxml_node_t* full = XMLHelper::GetElement(parent, WimbrelProtocol::document);
    ASSERT_NE(full, nullptr);
    uint64_t elements = 1;
    for (mxml_node_t* child = mxmlGetFirstChild(full); child; child = mxmlGetNextSibling(child))
        elements += mxmlGetType(child) == MXML_ELEMENT ? 1 : 0;
    EXPECT_EQ(elements, kAnswerDocumentElements);

    std::string text;
    const bool saved = XMLHelper::SaveToString(full, text);
    mxmlDelete(parent);
    ASSERT_TRUE(saved);
    uint64_t estimate = 0;
    bool afterTagStart = false;
    XMLHelper::EstimateTreeSize(text.data(), text.size(), estimate, afterTagStart);
    EXPECT_GT(estimate, kAnswerDocumentTreeEstimate);
    EXPECT_GT((kMaxAnswerDocuments + 1) * estimate, kXMLServerReplyLimits.maxTreeSize);
    EXPECT_LE(kMaxAnswerDocuments * kAnswerDocumentTreeEstimate, kXMLServerReplyLimits.maxTreeSize);
    EXPECT_GT((kMaxAnswerDocuments + 1) * kAnswerDocumentTreeEstimate, kXMLServerReplyLimits.maxTreeSize);
}

// A WimbrelQuery holding one GetDocData of `count` IDs (0 to 24 in turn).
std::string DocDataRequestText(int count)
{
    mxml_node_t* query = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelQuery);
    mxml_node_t* data = XMLHelper::AddElement(query, WimbrelProtocol::getDocData);
    XMLHelper::AddInt(data, WimbrelProtocol::tag, 1);
    for (int i = 0; i < count; ++i)
        XMLHelper::AddInt(data, WimbrelProtocol::id, i % kDocumentCount);
    mxml_node_t* document = XMLHelper::NewXML(query);
    std::string text;
    XMLHelper::SaveToString(document, text);
    mxmlDelete(document);
    return text;
}

struct RequestCost {
    uint64_t text = 0;
    uint64_t tree = 0;
};

RequestCost CostOf(int ids)
{
    const std::string text = DocDataRequestText(ids);
    RequestCost cost{text.size(), 0};
    bool afterTagStart = false;
    XMLHelper::EstimateTreeSize(text.data(), text.size(), cost.tree, afterTagStart);
    return cost;
}

bool WithinRequestLimits(const RequestCost& cost)
{
    return cost.text <= kXMLServerRequestLimits.maxTextSize && cost.tree <= kXMLServerRequestLimits.maxTreeSize;
}

// The most IDs one GetDocData request may hold: whole rounds of the 25 IDs,
// then the part of a round that still fits.
int MostDocDataIDs()
{
    const RequestCost empty = CostOf(0), round = CostOf(kDocumentCount);
    const uint64_t textRound = round.text - empty.text, treeRound = round.tree - empty.tree;
    const uint64_t rounds = std::min((kXMLServerRequestLimits.maxTextSize - empty.text) / textRound,
                                     (kXMLServerRequestLimits.maxTreeSize - empty.tree) / treeRound);
    int most = static_cast<int>(rounds) * kDocumentCount;
    for (int part = 1; part < kDocumentCount; ++part) {
        const RequestCost first = CostOf(part);
        const RequestCost cost{first.text + rounds * textRound, first.tree + rounds * treeRound};
        if (WithinRequestLimits(cost))
            most = static_cast<int>(rounds) * kDocumentCount + part;
    }
    return most;
}

// The largest GetDocData the server takes (its request limits bound the IDs
// of one request) is answered whole and in order; sessions that wait to send
// such answers to clients that stop reading hold their text, not a tree of
// it (about ten times the text): each further one, its request's tree and
// thread included, costs less than four times the answer's text.
TEST(CullerSearch, LargestDocumentDataRequestsAnsweredWholeWhileTheirClientsWait)
{
    const int most = MostDocDataIDs();
    ASSERT_TRUE(WithinRequestLimits(CostOf(most)));
    ASSERT_FALSE(WithinRequestLimits(CostOf(most + 1)));
    const std::string text = DocDataRequestText(most);
    Running running(true);
    const int pid = running.culler.Pid();
    constexpr int kSlowClients = 3;
    std::vector<long long> peaks{PeakResidentBytes(pid)};
    std::vector<int> slow;
    // The server ends a session whose send makes no progress for a minute,
    // and setting up the others can take longer on a loaded machine: each
    // slow client takes a part of its answer every five seconds.
    std::atomic<bool> reading{false};
    std::vector<std::string> taken(kSlowClients);
    std::vector<std::thread> trickles;
    struct JoinAtEnd {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~JoinAtEnd()
        {
            stop.store(true);
            for (std::thread& thread : threads)
                if (thread.joinable())
                    thread.join();
        }
    } joinAtEnd{reading, trickles};
    for (int c = 0; c < kSlowClients; ++c) {
        const int fd = ConnectAndGreet(running.result.queryPort, "127.0.0.1", 16 * 1024);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        std::string line;
        ASSERT_TRUE(ReceiveLineFrom(fd, line));
        ASSERT_TRUE(ReceiveLineFrom(fd, line));
        ASSERT_TRUE(SendAll(fd, "xml " + std::to_string(text.size()) + "\n" + text));
        pollfd started{fd, POLLIN, 0};
        ASSERT_EQ(poll(&started, 1, 120 * 1000), 1) << "answer " << c << " never began";
        peaks.push_back(PeakResidentBytes(pid));
        trickles.emplace_back([fd, &part = taken[c], &reading] {
            for (int tick = 1; !reading.load(); ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (tick % 50 != 0)
                    continue;
                // Enough for the server's send buffer to have room again.
                char buffer[16 * 1024];
                size_t took = 0;
                for (int tries = 0; took < (1u << 20) && tries < 200; ++tries) {
                    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) {
                        part.append(buffer, static_cast<size_t>(n));
                        took += static_cast<size_t>(n);
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    } else {
                        break;
                    }
                }
            }
        });
    }
    // A usual request of another client meanwhile.
    mxml_node_t* request = Element(WimbrelProtocol::getDocData, 9);
    for (int id : {7, 2, 7})
        XMLHelper::AddInt(request, WimbrelProtocol::id, id);
    ReplyTree small(running.client.Query(request));
    std::vector<int> ids;
    for (mxml_node_t* d = XMLHelper::GetElement(small.node, WimbrelProtocol::document); d;
         d = XMLHelper::GetNextTwinElement(d))
        ids.push_back(IntOf(d, WimbrelProtocol::id));
    EXPECT_EQ(ids, (std::vector<int>{7, 2, 7}));

    reading.store(true);
    for (std::thread& trickle : trickles)
        trickle.join();
    std::string first;
    for (size_t c = 0; c < slow.size(); ++c) {
        const int fd = slow[c];
        std::string header, body;
        ASSERT_TRUE(ReceiveFrameAfter(fd, taken[c], header, body));
        close(fd);
        // The same request gives the same bytes.
        if (!first.empty()) {
            EXPECT_TRUE(body == first);
            continue;
        }
        first.swap(body);
        ReplyTree answer(XMLHelper::LoadFromString(first.c_str()));
        ASSERT_NE(answer.node, nullptr);
        EXPECT_EQ(IntOf(answer.node, WimbrelProtocol::error), -1);
        int index = 0, misplaced = 0;
        for (mxml_node_t* d = XMLHelper::GetElement(answer.node, WimbrelProtocol::document); d;
             d = XMLHelper::GetNextTwinElement(d), ++index)
            misplaced += IntOf(d, WimbrelProtocol::id) == index % kDocumentCount ? 0 : 1;
        EXPECT_EQ(index, most);
        EXPECT_EQ(misplaced, 0);
    }
    RecordProperty("AnswerDocuments", std::to_string(most));
    RecordProperty("PeakResidentBefore", std::to_string(peaks[0]));
    RecordProperty("PeakResidentFirstWaiting", std::to_string(peaks[1]));
    RecordProperty("PeakResidentAllWaiting", std::to_string(peaks.back()));
#if !defined(WIMBREL_TEST_ASAN) && !defined(WIMBREL_TEST_TSAN)
    // AddressSanitizer keeps the freed trees in its quarantine; under
    // ThreadSanitizer only the figures are recorded.
    const long long further = peaks.back() - peaks[1];
    EXPECT_LT(further / (kSlowClients - 1), static_cast<long long>(first.size()) * 4)
        << "peaks " << peaks[0] << ", " << peaks[1] << ", " << peaks.back() << "; text " << first.size();
#endif
    EXPECT_FALSE(running.culler.Reap());
}

// An index of one Document more than an answer with data may hold: a search
// finding all of them with document data is refused (Error 3, logged); with
// MaxResults, or without document data, it is answered.
TEST(CullerSearch, SearchAnswerWithDataOverTheCapIsRefused)
{
    const int documents = static_cast<int>(kMaxAnswerDocuments) + 1;
    Running running(true, nullptr, false, documents);
    const long long before = PeakResidentBytes(running.culler.Pid());

    ReplyTree refused(running.client.Query(SearchElement(61, {{"common", -1}}, 0)));
    ASSERT_NE(refused.node, nullptr);
    EXPECT_EQ(IntOf(refused.node, WimbrelProtocol::tag), 61);
    EXPECT_EQ(IntOf(refused.node, WimbrelProtocol::error), 3);
    EXPECT_EQ(CountElements(refused.node, WimbrelProtocol::document), 0);
    EXPECT_NE(running.culler.Log().find("search answer refused"), std::string::npos) << running.culler.Log();

    ReplyTree cut(running.client.Query(SearchElement(62, {{"common", -1}}, 10)));
    EXPECT_EQ(IntOf(cut.node, WimbrelProtocol::error), -1);
    EXPECT_EQ(CountElements(cut.node, WimbrelProtocol::document), 10);
    EXPECT_EQ(IntOf(cut.node, WimbrelProtocol::lowRelevanceDocsCount), documents - 10);
    EXPECT_NE(XMLHelper::GetElement(cut.node, WimbrelProtocol::path), nullptr);

    ReplyTree ranks(running.client.Query(SearchElement(63, {{"common", -1}}, 0, kSearchPattern, false)));
    EXPECT_EQ(IntOf(ranks.node, WimbrelProtocol::error), -1);
    EXPECT_EQ(CountElements(ranks.node, WimbrelProtocol::document), documents);
    EXPECT_EQ(XMLHelper::GetElement(ranks.node, WimbrelProtocol::path), nullptr);
    RecordProperty("Documents", std::to_string(documents));
    RecordProperty("PeakResidentBefore", std::to_string(before));
    RecordProperty("PeakResidentAfter", std::to_string(PeakResidentBytes(running.culler.Pid())));
    EXPECT_FALSE(running.culler.Reap());
}

}  // namespace
