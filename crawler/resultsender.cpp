#include "crawler/resultsender.h"

#include <string>

#include "crawler/commandreceiver.h"
#include "crawler/crawler.h"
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
                goOn = WithHierarchicalExceptions([&] { return HandleResult(result.kind, result.node); });
            } catch (const HierarchicalException& e) {
                Crawler::LogException("CrawlerResultSender::Run loop exception:", mCrawler->Log(), &e);
            }
            if (result.node)
                mxmlDelete(result.node);
        }
    } catch (const HierarchicalException& e) {
        Crawler::LogException("CrawlerResultSender::Run exception:", mCrawler->Log(), &e);
    } catch (const CThread::Killed&) {
        throw;
    } catch (...) {
        Crawler::LogException("CrawlerResultSender::Run exception:", mCrawler->Log());
    }
    CMutexLocker lock(mCrawler->ReceiverMutex());
    if (CrawlerCommandReceiver* receiver = mCrawler->Receiver())
        receiver->SenderDone().Post();
}

bool CrawlerResultSender::HandleResult(int kind, mxml_node_t*& node)
{
    switch (kind) {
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
        if (mConnection && node)
            XMLHelper::SendXMLToConnection(mConnection, CrawlerCommand::resultSendTimeout,
                                           XMLHelper::kNoCompression, node, nullptr);
        return true;
    default:
        return false;
    }
}
