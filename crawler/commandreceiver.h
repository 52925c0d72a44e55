#pragma once
// CrawlerCommandReceiver: the link thread that listens on the loopback port,
// accepts the indexer's single connection, checks the peer (a loopback
// socket owned by the crawler's own user) and the greeting, and turns each
// command element of the received documents into an entry of the crawler's
// command queue. When the link ends, for whatever reason, it stops the
// result sender (through the crawler thread), closes the connection and
// queues a quit command: the end of the link ends the crawler.
//
// The connections belong to the receiver; the sender borrows the accepted one
// (under the crawler's receiver mutex) and stops before the receiver frees it.
// Cancel (from another thread, under the receiver mutex) wakes a receiver
// blocked on either connection.

#include <atomic>

#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"

#include <mxml.h>

class CNetConnection;
class Crawler;

class CrawlerCommandReceiver : public CThread {
public:
    CrawlerCommandReceiver(CThread** ref, CMutex* refMutex, Crawler* crawler);
    ~CrawlerCommandReceiver() override;

    void Run() override;

    // Queues the command elements of a received document's root.
    void ProcessXMLCommand(mxml_node_t* root);
    void ProcessCrawlerCommand(mxml_node_t* root);
    void ProcessExtractorCommand(mxml_node_t* root);

    // REQUIRES: the crawler's receiver mutex held.
    CNetConnection* AcceptedConnection() const { return mAccepted; }
    // Posted by the sender when it ends.
    CSemaphore& SenderDone() { return mSenderDone; }
    // Breaks a blocked wait or receive. REQUIRES: the receiver mutex held.
    void Cancel();

private:
    // False when cancelled before listening.
    bool Listen();
    // False when the peer is refused.
    bool AcceptIndexer();
    void ServeLink();
    void EndLink();
    void QueueCommandChildren(mxml_node_t* root);

    Crawler* mCrawler;
    CNetConnection* mListening = nullptr;
    CNetConnection* mAccepted = nullptr;
    unsigned short mPort = 0;
    bool mGreetingReceived = false;
    bool mStop = false;
    std::atomic<bool> mCancelled{false};
    CSemaphore mSenderDone;
};
