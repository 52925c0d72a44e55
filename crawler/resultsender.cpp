/*
 * Takes results one at a time from the crawler's queue and writes each to the link according to
 * its kind. The connection arrives as a result too: kTakeConnection has to come before anything
 * that is to be sent, because until then mConnection is null and results are dropped without an
 * error. Run frees the node, frame and content of each result after HandleResult, whether or not
 * the send worked.
 */
#include "crawler/resultsender.h"

#include <string>

#include "crawler/commandreceiver.h"
#include "crawler/crawler.h"
#include "crawler/resultframe.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

std::string WelcomeText()
{
    return std::string(CrawlerCommand::greatingAnswer) + "\n" + std::to_string(CrawlerCommand::currentMajorVersion) +
           "." + std::to_string(CrawlerCommand::currentMinorVersion) + "\n";
}

}  // namespace

CrawlerResultSender::CrawlerResultSender(CThread** ref, CMutex* refMutex, Crawler* crawler)
    : CThread(ref, refMutex, nullptr), mCrawler(crawler)
{
}

void CrawlerResultSender::Run()
{
    try {
        bool goOn = true;
        while (goOn) {
            CrawlerLinkResult result;
            mCrawler->Results().Get(&result);
            try {
                // When HandleResult throws, goOn is not assigned and keeps its true, so a failed
                // send is logged and the loop takes the next result.
                goOn = WithHierarchicalExceptions([&] { return HandleResult(result); });
            } catch (const HierarchicalException& e) {
                Crawler::LogException("CrawlerResultSender::Run loop exception:", mCrawler->Log(), &e);
            }
            if (result.node)
                mxmlDelete(result.node);
            delete result.frame;
            delete result.content;
            // Posted after a failed or dropped content as well, so a waiter on ContentSent is not
            // left hanging; by then the large text has already been deleted.
            if (result.kind == CrawlerLinkResult::kSendContent)
                mCrawler->ContentSent().Post();
        }
    } catch (const HierarchicalException& e) {
        Crawler::LogException("CrawlerResultSender::Run exception:", mCrawler->Log(), &e);
    } catch (const CThread::Killed&) {
        // A kill is passed on to the caller of Run; without this clause the catch-all below would
        // swallow it.
        throw;
    } catch (...) {
        Crawler::LogException("CrawlerResultSender::Run exception:", mCrawler->Log());
    }
    // The mutex is held over both the lookup and the post, so the receiver pointer is not used
    // outside it.
    CMutexLocker lock(mCrawler->ReceiverMutex());
    if (CrawlerCommandReceiver* receiver = mCrawler->Receiver())
        receiver->SenderDone().Post();
}

bool CrawlerResultSender::HandleResult(CrawlerLinkResult& result)
{
    switch (result.kind) {
    case CrawlerLinkResult::kTakeConnection: {
        CMutexLocker lock(mCrawler->ReceiverMutex());
        if (CrawlerCommandReceiver* receiver = mCrawler->Receiver())
            mConnection = receiver->AcceptedConnection();
        return true;
    }
    case CrawlerLinkResult::kSendWelcome:
        if (mConnection)
            mConnection->SendData(WelcomeText(), 0);
        return true;
    case CrawlerLinkResult::kSendDocument:
        if (mConnection && result.node)
            XMLHelper::SendXMLToConnection(mConnection, CrawlerCommand::resultSendTimeout,
                                           XMLHelper::kNoCompression, result.node, nullptr);
        return true;
    case CrawlerLinkResult::kSendFrame:
        if (mConnection && result.frame)
            mConnection->SendData(*result.frame, CrawlerCommand::resultSendTimeout);
        return true;
    case CrawlerLinkResult::kSendContent:
        if (mConnection && result.content)
            SendFileContent(result.content->path, result.content->fields, kXMLClientResultLimits,
                            [&](const std::string& frame) {
                                mConnection->SendData(frame, CrawlerCommand::resultSendTimeout);
                            });
        return true;
    // Any other kind is the stop request: false ends the loop in Run.
    default:
        return false;
    }
}
