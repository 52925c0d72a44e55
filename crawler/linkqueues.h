#pragma once
// The elements of the crawler's two queues: commands from the link (and the
// signal thread) to the crawler thread, results from the crawler thread (and
// the command receiver) to the result sender.
//
// Ownership: the XML node of an element belongs to the queue while queued and
// then to the thread that took it, which deletes it (mxmlDelete).

#include <mxml.h>

#include <string>

struct LinkResultContent;

struct CrawlerLinkCommand {
    enum Kind : int {
        kCommandElement = 0,  // node: one command element, detached from its document
        kStopSender = 1,      // the link ended: stop the result sender
        kQuit = 2,            // end the crawler
    };
    int kind = kQuit;
    mxml_node_t* node = nullptr;
};

struct CrawlerLinkResult {
    enum Kind : int {
        kTakeConnection = 0,  // the receiver accepted the indexer's connection
        kSendWelcome = 1,     // the greeting was right
        kSendDocument = 2,    // node: one result document, sent and consumed
        kStop = 3,            // the sender ends
        kSendFrame = 4,       // frame: one whole frame, sent as it is
        kSendContent = 5,     // content: a large FileContent, sent in pieces
    };
    int kind = kStop;
    mxml_node_t* node = nullptr;
    // kSendFrame only; owned like node.
    std::string* frame = nullptr;
    // kSendContent only; owned like node.
    LinkResultContent* content = nullptr;
};
