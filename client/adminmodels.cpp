/*
 * Holds administration results until a caller takes them by tag, freeing those left over, and
 * translates the starter's launch errors into the client's codes.
 */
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
            // Once off the queue, the result is the caller's to delete, and the destructor no
            // longer frees it.
            mResults.erase(it);
            return result;
        }
    }
    return nullptr;
}

bool AdminResultQueue::Has(int tag) const
{
    for (mxml_node_t* result : mResults) {
        int resultTag = 0;
        XMLHelper::GetConditionalInt(result, "Tag", resultTag);
        if (resultTag == tag)
            return true;
    }
    return false;
}

// Starter errors 2 and 3 become 1 and 2, engine codes pass unchanged, and other failures become
// 999.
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

