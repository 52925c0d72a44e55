/*
 * Carries queued commands out to the crawler and turns its answers into indexer actions, with one
 * thread for each direction. Both threads use the same connection and report failures they can
 * survive through the indexer's exception pipe. The sender's end drives the shutdown: it cancels
 * the receiver, polls until mCrawlerResultReceiver is null, and only then deletes the connection.
 * The receiver can also end by itself, and its last act is to try to queue ActionCrawlerGone.
 */
#include "indexer/crawlerlinkthreads.h"

#include "foundation/core/exceptions.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/threaderrors.h"
#include "indexer/indexer.h"

namespace {

// Seconds allowed for sending one command document.
constexpr int kCommandSendTimeout = 60;
// Seconds allowed for a result document's body.
constexpr int kResultBodyTimeout = 10;
constexpr unsigned kHeaderLineMax = 256;
constexpr double kThreadEndPoll = 0.002;

// Adds the calling thread's level to e itself, then queues a heap copy, because e ends with the
// caller's catch block. A failure to queue is swallowed so that the calling loop can go on.
void PutException(CPipe<std::exception*>& pipe, HierarchicalException& e, unsigned long classCode)
{
    e.AddLevel(classCode, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
    try {
        pipe.Put(new HierarchicalException(e));
    } catch (...) {
    }
}

// Looks through all the levels, since a network failure may have been wrapped in others on its way
// up.
bool HasNetLevel(const HierarchicalException& e)
{
    for (const auto& level : e.Levels())
        if (level.classCode == kClassNet)
            return true;
    return false;
}

}  // namespace

CrawlerCommandSender::CrawlerCommandSender(CrawlerCommandSender** externalRef, CMutex* ownerMutex, Indexer* indexer,
                                           CSSLConnection* connection)
    : CThread(reinterpret_cast<CThread**>(externalRef), ownerMutex, nullptr),
      mIndexer(indexer),
      mConnection(connection)
{
}

void CrawlerCommandSender::Run()
{
    // Indexing work: at idle priority, as the indexing loop.
    CProcessServices::GetProcessServices()->SetThreadPriority(CBasicProcessServicesImp::kIdlePriority);
    bool running = true;
    while (running) {
        // Declared anew on each pass, so a command starts with a null node and nothing carries
        // over from the last one.
        Command command;
        try {
            WithHierarchicalExceptions([&] {
                mIndexer->mCrawlerCommands.Get(&command);
                if (command.node) {
                    // Only the top byte picks the document. kStopKind 0x1000001 masks to
                    // 0x1000000, so a stop command that has a node is sent as a CrawlerCommand.
                    const int wrapper = command.kind & kKindMask;
                    const char* root = wrapper == kExtractorCommandKind  ? CrawlerCommand::extractorCommand
                                       : wrapper == kCrawlerCommandKind ? CrawlerCommand::crawlerCommand
                                                                        : nullptr;
                    if (root) {
                        XMLHelper::SendXMLToConnection(mConnection, kCommandSendTimeout, XMLHelper::kNoCompression,
                                                       command.node, root);
                    } else {
                        // No document exists for this kind, so the node is dropped here, the
                        // sender being its owner.
                        mxmlDelete(command.node);
                        command.node = nullptr;
                    }
                }
                // Tested after the send, so a node attached to the stop command goes out first.
                if (command.kind == kStopKind)
                    running = false;
            });
        } catch (HierarchicalException& e) {
            // An aborted pipe is a normal way to end and is not reported. Other failures are
            // reported and the next command is taken.
            if (e.FindLevel(kClassThread, ThreadError::kWhatPipeAborted, 0, 0, nullptr)) {
                running = false;
            } else {
                PutException(mIndexer->mThreadExceptions, e, kClassCrawlerSender);
            }
        } catch (...) {
            running = false;
        }
    }
    {
        // The mutex is held over both the test and the call, so code that clears the pointer under
        // the same mutex cannot do so in between.
        CMutexLocker lock(mIndexer->mCrawlerResultReceiverMutex);
        if (mIndexer->mCrawlerResultReceiver)
            mConnection->CancelCurrentOperation(mIndexer->mCrawlerResultReceiver);
    }
    // The receiver still uses the connection, so it must be gone before the delete below. The lock
    // is released before each sleep; holding it would keep others from clearing the pointer. The
    // wait has no time limit.
    for (;;) {
        {
            CMutexLocker lock(mIndexer->mCrawlerResultReceiverMutex);
            if (!mIndexer->mCrawlerResultReceiver)
                break;
        }
        CThread::Sleep(kThreadEndPoll);
    }
    // A failed disconnect is ignored so that the connection is still deleted.
    try {
        mConnection->Disconnect();
    } catch (...) {
    }
    delete mConnection;
    mConnection = nullptr;
}

CrawlerResultReceiver::CrawlerResultReceiver(CrawlerResultReceiver** externalRef, CMutex* ownerMutex,
                                             Indexer* indexer, CSSLConnection* connection)
    : CThread(reinterpret_cast<CThread**>(externalRef), ownerMutex, nullptr),
      mIndexer(indexer),
      mConnection(connection)
{
}

// The inner try handles one document at a time and lets the loop go on; the outer one catches what
// escapes that handling and ends the loop.
void CrawlerResultReceiver::Run()
{
    CProcessServices::GetProcessServices()->SetThreadPriority(CBasicProcessServicesImp::kIdlePriority);
    try {
        bool done = false;
        while (!done) {
            try {
                WithHierarchicalExceptions([&] {
                    std::string line;
                    mConnection->ReceiveLine(&line, 0, kHeaderLineMax);
                    // Each document must open with an XML header line. Anything else ends the link
                    // without an exception.
                    if (!XMLHelper::IsXMLStreamHeaderLine(line.c_str())) {
                        done = true;
                        return;
                    }
                    mxml_node_t* document =
                        XMLHelper::ReceiveXMLFromConnection(mConnection, kResultBodyTimeout, line.c_str());
                    if (document) {
                        try {
                            ProcessXMLResult(document);
                        } catch (...) {
                            // Result elements already posted were detached from the tree, so this
                            // frees only what is left in it.
                            mxmlDelete(document);
                            throw;
                        }
                        mxmlDelete(document);
                    }
                });
            } catch (HierarchicalException& e) {
                // These failures end the link and are not put into the exception pipe; the
                // crawler-gone action below is their only signal. After other failures the next
                // header line is read.
                if (HasNetLevel(e) || e.FindLevel(kClassXML, kXMLWhatBadLength, 0, 0, nullptr) ||
                    e.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, nullptr))
                    done = true;
                else
                    PutException(mIndexer->mThreadExceptions, e, kClassCrawlerReceiver);
            }
        }
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassCrawlerReceiver, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
        try {
            mIndexer->mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionThreadException,
                                                             IndexerAction::kAdminPriority, nullptr,
                                                             new HierarchicalException(e)));
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached however the loop ended, since both handlers above swallow what they catch.
    try {
        mIndexer->mActions.Put(
            IndexerAction::MakeAction(IndexerAction::ActionCrawlerGone, IndexerAction::kCrawlerPriority));
    } catch (...) {
    }
}

void CrawlerResultReceiver::ProcessXMLResult(mxml_node_t* document)
{
    // The received root, or a whole document holding it.
    mxml_node_t* root = document;
    const char* rootName = root ? mxmlGetElement(root) : nullptr;
    // Mini-XML keeps the XML declaration as a node whose name starts with "?", with the real root
    // below it. Siblings that are not elements, such as white space, are stepped over.
    if (rootName && rootName[0] == '?') {
        root = mxmlGetFirstChild(root);
        while (root && mxmlGetType(root) != MXML_ELEMENT)
            root = mxmlGetNextSibling(root);
    }
    if (!root || mxmlGetType(root) != MXML_ELEMENT)
        return;
    const std::string name = mxmlGetElement(root) ? mxmlGetElement(root) : "";
    if (name != CrawlerCommand::crawlerResult && name != CrawlerCommand::extractorResult)
        return;
    mxml_node_t* child = mxmlGetFirstChild(root);
    while (child) {
        // Fetched before the removal, which cuts the child's links to its siblings.
        mxml_node_t* next = mxmlGetNextSibling(child);
        if (mxmlGetType(child) == MXML_ELEMENT) {
            // Detached so that the element outlives the document, which Run deletes right after
            // this method returns.
            mxmlRemove(child);
            IndexerAction::Action action = IndexerAction::MakeAction(IndexerAction::ActionCrawlerResult,
                                                                     IndexerAction::kCrawlerPriority, child);
            try {
                mIndexer->mActions.Put(action);
            } catch (...) {
                // A child that could not be queued belongs to neither the tree nor an action, so
                // it is freed here. Those before it stay posted; those after it go with the
                // document.
                mxmlDelete(child);
                throw;
            }
        }
        child = next;
    }
}
