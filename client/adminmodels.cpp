#include "client/adminmodels.h"

#include "client/searchcenter.h"
#include "client/searchsource.h"
#include "foundation/net/xmlhelper.h"
#include "starter/starterprotocol.h"

AdminResultQueue::~AdminResultQueue()
{
    for (mxml_node_t* result : mResults)
        mxmlDelete(result);
}

mxml_node_t* AdminResultQueue::Take(int tag)
{
    for (auto it = mResults.begin(); it != mResults.end(); ++it) {
        int resultTag = 0;
        XMLHelper::GetConditionalInt(*it, "Tag", resultTag);
        if (tag == 0 || resultTag == tag) {
            mxml_node_t* result = *it;
            mResults.erase(it);
            return result;
        }
    }
    return nullptr;
}

int LaunchErrorCode(int starterError)
{
    if (starterError == StarterProtocol::launchErrorNone)
        return 0;
    if (starterError == 2)
        return 1;
    if (starterError == 3)
        return 2;
    if (starterError >= StarterProtocol::launchErrorEngineBase)
        return starterError;
    return 999;
}

void Server::ReceivedAdminCommandResult(mxml_node_t* result)
{
    int tag = 0;
    XMLHelper::GetConditionalInt(result, StarterProtocol::resultTag, tag);
    for (auto it = mLaunches.begin(); it != mLaunches.end(); ++it) {
        if (it->tag != tag)
            continue;
        const int sourceID = it->sourceID;
        mLaunches.erase(it);
        int error = 0;
        mxml_node_t* launch = XMLHelper::GetElement(result, StarterProtocol::resultLaunchSources);
        if (launch)
            XMLHelper::GetConditionalInt(launch, StarterProtocol::error, error);
        SearchSource* index = mSource->FindChild(sourceID);
        if (error != 0 && index) {
            index->SetRunningState(kWBRunningLaunchFailed);
            index->SetLaunchError(LaunchErrorCode(error));
            mSource->GetSearchCenter()->NotifySourceChanged(index);
        }
        break;
    }
    for (auto it = mLogRequests.begin(); it != mLogRequests.end(); ++it) {
        if (it->tag == tag) {
            mLogRequests.erase(it);
            break;
        }
    }
    mResults.Put(result);
}
