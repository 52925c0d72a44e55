#pragma once
// CrawlerResultSender: the link thread that sends the welcome and every
// result document of the crawler's result queue, uncompressed, in queue
// order, on the connection the receiver accepted (borrowed, never freed
// here). A failed send loses that result and the sender goes on; the
// receiver notices a dead connection. When it ends it posts the receiver's
// SenderDone semaphore, so the receiver frees the connection only after the
// last send.

#include <mxml.h>

#include "crawler/linkqueues.h"
#include "foundation/platform/thread.h"

class CNetConnection;
class Crawler;

class CrawlerResultSender : public CThread {
public:
    CrawlerResultSender(CThread** ref, CMutex* refMutex, Crawler* crawler);

    void Run() override;

private:
    // Handles one result (a sent tree is consumed); false for a stop.
    bool HandleResult(CrawlerLinkResult& result);

    Crawler* mCrawler;
    CNetConnection* mConnection = nullptr;
};
