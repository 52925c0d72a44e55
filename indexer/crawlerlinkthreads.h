#pragma once
// The two threads of the indexer's link to its crawler, over one connection:
// - CrawlerCommandSender takes the commands the indexer thread queues on its
//   command pipe and sends each inside a CrawlerCommand or ExtractorCommand
//   document. It owns the connection: when its pipe is aborted it cancels the
//   receiver's pending receive, waits for the receiver to end, then closes and
//   deletes the connection.
// - CrawlerResultReceiver reads the crawler's documents and posts each result
//   element as an ActionCrawlerResult; when the link ends (closed, cancelled,
//   garbage) it posts one ActionCrawlerGone.
// Both threads put other failures, with their own level, into the indexer's
// exception pipe and go on. Only plain frames are used: no TLS, no compression.

#include <mxml.h>

#include "foundation/platform/thread.h"

class CSSLConnection;
class Indexer;

class CrawlerCommandSender : public CThread {
public:
    // Kind of a command: the top byte chooses the document it is sent in.
    static constexpr int kKindMask = static_cast<int>(0xFF000000u);
    static constexpr int kCrawlerCommandKind = 0x1000000;
    static constexpr int kExtractorCommandKind = 0x2000000;
    // Ends the sender once taken.
    static constexpr int kStopKind = 0x1000001;

    struct Command {
        int kind = 0;
        mxml_node_t* node = nullptr;  // owned by the pipe, then by the sender
    };

    CrawlerCommandSender(CrawlerCommandSender** externalRef, CMutex* ownerMutex, Indexer* indexer,
                         CSSLConnection* connection);
    void Run() override;

private:
    Indexer* mIndexer;
    CSSLConnection* mConnection;
};

class CrawlerResultReceiver : public CThread {
public:
    CrawlerResultReceiver(CrawlerResultReceiver** externalRef, CMutex* ownerMutex, Indexer* indexer,
                          CSSLConnection* connection);
    void Run() override;
    // Posts each element child of a CrawlerResult or ExtractorResult root, in
    // order, detached from the document; other roots post nothing.
    void ProcessXMLResult(mxml_node_t* document);

private:
    Indexer* mIndexer;
    CSSLConnection* mConnection;
};
