/*
 * Receives the indexer's commands over a single connection and hands them to the crawler thread.
 * Run listens, accepts, serves the link and tears it down, one step after another on its own
 * thread. ServeLink reads the greeting and then XML documents, whose child elements go into the
 * crawler's command queue. The two connection pointers are changed under the receiver mutex,
 * because Cancel uses them from another thread while Run may be blocked on them.
 */
#include "crawler/commandreceiver.h"

#include <cstring>
#include <string>
#include <vector>

#include "crawler/crawler.h"
#include "foundation/platform/peerowner.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr char kMappedLoopbackAddress[] = "::ffff:127.0.0.1";
// Only one indexer ever connects.
constexpr int kListenBacklog = 1;

// Whether a failure only says that the link ended: the connection failed,
// timed out or was closed, or a document's length was wrong or its body
// ended early.
bool IsLinkEnd(const HierarchicalException& e)
{
    return e.FindLevel(kClassNet, 0, 0, 0, nullptr) || e.FindLevel(kClassXML, kXMLWhatBadLength, 0, 0, nullptr);
}

// Teardown must go on after a failed disconnect: in EndLink, an exception from the first
// connection would otherwise skip the second and the quit command.
void DisconnectQuietly(CNetConnection* connection)
{
    try {
        connection->Disconnect();
    } catch (...) {
    }
}

}  // namespace

CrawlerCommandReceiver::CrawlerCommandReceiver(CThread** ref, CMutex* refMutex, Crawler* crawler)
    : CThread(ref, refMutex, nullptr), mCrawler(crawler)
{
}

// EndLink leaves both pointers null, so these deletes matter only when Run did not get that far.
CrawlerCommandReceiver::~CrawlerCommandReceiver()
{
    delete mAccepted;
    delete mListening;
}

void CrawlerCommandReceiver::Cancel()
{
    // Set before the disconnects, so that the exception they cause in Run is already known as a
    // cancel and is not logged. The connections are only disconnected here; Run's thread still
    // uses and later deletes them.
    mCancelled = true;
    if (mListening)
        DisconnectQuietly(mListening);
    if (mAccepted)
        DisconnectQuietly(mAccepted);
}

void CrawlerCommandReceiver::Run()
{
    try {
        WithHierarchicalExceptions([&] {
            if (Listen() && AcceptIndexer())
                ServeLink();
        });
    } catch (const HierarchicalException& e) {
        // A cancel (the crawler stopping, or no indexer came) is no fault.
        if (!mCancelled.load())
            Crawler::LogException("CrawlerCommandReceiver::Run exception:", mCrawler->Log(), &e);
    } catch (const CThread::Killed&) {
        // Passed on by its own clause, since the catch-all below would swallow it.
        throw;
    } catch (...) {
        Crawler::LogException("CrawlerCommandReceiver::Run exception:", mCrawler->Log());
    }
    // Repeated for the paths that never reached an accept, because Crawler::WaitForIndexer loops
    // until this flag is set.
    mCrawler->SetAcceptDone();
    EndLink();
}

bool CrawlerCommandReceiver::Listen()
{
    CNetConnection* listening = new CNetConnection();
    {
        // Storing the pointer and testing the flag under one lock leaves no gap: a Cancel either
        // finds the connection here or has already set mCancelled.
        CMutexLocker lock(mCrawler->ReceiverMutex());
        mListening = listening;
        if (mCancelled)
            return false;
    }
    unsigned short port = 0;
    try {
        port = listening->SetServerPort(false, mCrawler->ConfiguredPort(), mCrawler->ConfiguredPort(),
                                        kListenBacklog);
    } catch (...) {
        // Crawler::Run polls for a port or for this flag; without it a failed listen would leave
        // it polling.
        mCrawler->SetListenFailed();
        throw;
    }
    mCrawler->SetListeningPort(port);
    mPort = port;
    return true;
}

bool CrawlerCommandReceiver::AcceptIndexer()
{
    // Waits without the mutex, so that Cancel can take it and break the wait.
    CNetConnection* client = mListening->WaitClientConnection();
    mCrawler->SetAcceptDone();
    CNetConnection* listening;
    {
        // Both pointers change in one locked step, and the listening connection is freed only once
        // Cancel can no longer find it. A Cancel just before this step misses the client, but
        // ServeLink tests mCancelled before it reads.
        CMutexLocker lock(mCrawler->ReceiverMutex());
        mAccepted = client;
        listening = mListening;
        mListening = nullptr;
    }
    // No second connection is ever accepted.
    DisconnectQuietly(listening);
    delete listening;

    std::string host;
    unsigned short peerPort = 0;
    client->GetPeerHost(&host, peerPort);
    const bool loopback = host == kLoopbackAddress || host == kMappedLoopbackAddress;
    // Ownership is looked up only for a loopback peer. A refused client stays in mAccepted, and
    // EndLink closes and frees it.
    if (!loopback || !PeerSocketOwnedByCurrentUser(host, peerPort, kLoopbackAddress, mPort)) {
        if (CLogFile* log = mCrawler->Log())
            log->TimedLog("CrawlerCommandReceiver: refused the connection from %s port %u: not a loopback "
                          "socket of this user\n",
                          host.c_str(), static_cast<unsigned int>(peerPort));
        return false;
    }
    mGreetingReceived = false;
    // Queued ahead of ServeLink's welcome, so the sender is told of the connection before it has
    // something to send.
    mCrawler->Results().Put(CrawlerLinkResult{CrawlerLinkResult::kTakeConnection, nullptr});
    return true;
}

void CrawlerCommandReceiver::ServeLink()
{
    while (!mStop && !mCancelled) {
        try {
            // False ends the link and true reads on. A wrong greeting, a line that is no XML
            // header or a document that yields no root ends it without a log entry.
            const bool goOn = WithHierarchicalExceptions([&] {
                std::string line;
                mAccepted->ReceiveLine(&line, mGreetingReceived ? 0 : CrawlerCommand::greatingTimeout,
                                       CrawlerCommand::greatingLineMax);
                if (!mGreetingReceived) {
                    if (line != CrawlerCommand::greating)
                        return false;
                    mGreetingReceived = true;
                    mCrawler->Results().Put(CrawlerLinkResult{CrawlerLinkResult::kSendWelcome, nullptr});
                    return true;
                }
                if (!XMLHelper::IsXMLStreamHeaderLine(line.c_str()))
                    return false;
                // The header line has already been taken off the connection, so it is passed along
                // with it.
                mxml_node_t* root =
                    XMLHelper::ReceiveXMLFromConnection(mAccepted, kXMLBodyReadTimeout, line.c_str(),
                                                        kXMLServerRequestLimits);
                if (!root)
                    return false;
                ProcessXMLCommand(root);
                // Frees only what is left of the document; the queued elements were detached from
                // it.
                mxmlDelete(root);
                return true;
            });
            if (!goOn)
                break;
        } catch (const HierarchicalException& e) {
            // An ordinary end of the link stops the loop quietly; other failures go up to Run,
            // which logs them.
            if (IsLinkEnd(e))
                break;
            throw;
        }
    }
}

void CrawlerCommandReceiver::EndLink()
{
    mStop = true;
    // The crawler thread turns this into the sender's stop, after the results
    // queued before it.
    mCrawler->PutCommand(CrawlerLinkCommand{CrawlerLinkCommand::kStopSender, nullptr});
    // The sender uses the accepted connection, so nothing is closed before it ends. Should the
    // crawler thread have left its loop, Crawler::Shutdown queues the sender's stop itself.
    mSenderDone.Wait();
    CNetConnection* accepted;
    CNetConnection* listening;
    {
        CMutexLocker lock(mCrawler->ReceiverMutex());
        accepted = mAccepted;
        listening = mListening;
        mAccepted = nullptr;
        mListening = nullptr;
    }
    for (CNetConnection* connection : {accepted, listening}) {
        if (connection)
            DisconnectQuietly(connection);
    }
    mCrawler->PutCommand(CrawlerLinkCommand{CrawlerLinkCommand::kQuit, nullptr});
    delete accepted;
    delete listening;
}

void CrawlerCommandReceiver::ProcessXMLCommand(mxml_node_t* root)
{
    // Roots with another name are ignored, and the link stays open.
    const char* name = mxmlGetElement(root);
    if (!name)
        return;
    if (std::strcmp(name, CrawlerCommand::crawlerCommand) == 0)
        ProcessCrawlerCommand(root);
    else if (std::strcmp(name, CrawlerCommand::extractorCommand) == 0)
        ProcessExtractorCommand(root);
}

void CrawlerCommandReceiver::ProcessCrawlerCommand(mxml_node_t* root) { QueueCommandChildren(root); }

void CrawlerCommandReceiver::ProcessExtractorCommand(mxml_node_t* root) { QueueCommandChildren(root); }

void CrawlerCommandReceiver::QueueCommandChildren(mxml_node_t* root)
{
    // The commands of one document are queued together, so the crawler
    // thread sees them as the indexer sent them (an abort after a
    // StartCrawling is there before the session's first item).
    std::vector<CrawlerLinkCommand> commands;
    mxml_node_t* child = mxmlGetFirstChild(root);
    while (child) {
        // Taken before mxmlRemove, which clears the child's sibling links.
        mxml_node_t* next = mxmlGetNextSibling(child);
        if (mxmlGetType(child) == MXML_ELEMENT) {
            // Detached, the element belongs to the queue entry, and Crawler::ProcessCommand
            // deletes it after use. Text between the elements stays with the root.
            mxmlRemove(child);
            commands.push_back(CrawlerLinkCommand{CrawlerLinkCommand::kCommandElement, child});
        }
        child = next;
    }
    mCrawler->Commands().PutAll(commands);
}
