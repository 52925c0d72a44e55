/*
 * Carries the dialogue with one starter as a chain of queued XML commands and answers that
 * ProcessXMLResult sorts by root element name. The public information stores the challenge key and
 * sets off the login, an accepted login asks for the source list, and each list is turned into
 * child sources of mSource. The key has to arrive before the login, because the password hash is
 * made with it. Login state is held both here and in mSource, and SetLoginState keeps the two
 * equal. Administration commands run beside this chain: each has a tag that pairs its later result
 * with what asked for it.
 */
#include "client/startermanager.h"

#include <algorithm>
#include <cstring>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/searchsource.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "starter/starterprotocol.h"

namespace SP = StarterProtocol;

namespace {

// Most indexes one starter's list makes into sources: each running one gets
// a connection with a thread of its own, and a starter is not trusted to
// list few.
constexpr size_t kMaxIndexSourcesPerStarter = 512;

// False for nodes that are not elements, such as the white space between tags, so callers can walk
// all children without checking types first.
bool NameIs(mxml_node_t* node, const char* name)
{
    const char* element = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
    return element && std::strcmp(element, name) == 0;
}

// The new element belongs to parent's tree and goes with it; callers may ignore the returned
// pointer.
mxml_node_t* Text(mxml_node_t* parent, const char* name, const std::string& value)
{
    mxml_node_t* element = mxmlNewElement(parent, name);
    XMLHelper::AddString(element, nullptr, value, true);
    return element;
}

bool IsLocalHostName(const std::string& host)
{
    CNetConnection probe;
    return probe.IsLocalHost(host);
}

}  // namespace

// Codes without a case of their own, including ones this client does not know, are reported as a
// wrong login.
WBDisconnectReason StarterLoginErrorReason(int error)
{
    switch (error) {
    case SP::loginErrorNothingGiven:
        return kWBReasonLoginRequired;
    case SP::loginErrorNotAdmin:
        return kWBReasonNotAdministrator;
    case SP::loginErrorAdminPresent:
        return kWBReasonAdministratorLoggedIn;
    default:
        return kWBReasonWrongLogin;
    }
}

WBStarterManager::WBStarterManager(SearchCenter* center, SearchSource* source, const std::string& host, int port)
    : WBProtocolManager(source, host, port), mSearchCenter(center), mSource(source)
{
    mLogName = "WBStarterManager";
}

// The client gets pointers to members of this manager, so it must not outlive it; the destructor
// calls EndThreads() while those members still exist.
WBProtocolClient* WBStarterManager::NewThread()
{
    return new WBStarterClient(&mThread, &mMutex, &mSemaphore, this, mHost, mPort);
}

void WBStarterManager::SetLoginState(bool loggedIn, bool administrator)
{
    mLoggedIn = loggedIn;
    mAdministrator = administrator;
    if (mSource)
        mSource->SetLoginState(loggedIn, administrator);
}

// Takes effect in ReceiveSources, and only for the first list this manager receives:
// mSourcesReceived is not reset by a reconnect, so a call after that list launches nothing.
void WBStarterManager::SetLaunchSourcesOnConnect(bool launch, bool rebuild)
{
    mLaunchSourcesOnConnect = launch;
    mRebuildOnLaunch = rebuild;
}

void WBStarterManager::Connect()
{
    SetLoginState(false, false);
    // The challenge key belongs to one connection.
    mChallengeKey.clear();
    WBProtocolManager::Connect();
}

void WBStarterManager::Disconnect()
{
    // Before its login is answered the connection holds nothing of the user's.
    const bool loggedIn = mLoggedIn;
    // Clears mLoggedIn, which is why its value was copied first for EndConnection.
    SetLoginState(false, false);
    EndConnection(loggedIn);
}

void WBStarterManager::HasDisconnected()
{
    SetLoginState(false, false);
    // A requested quit is expected to end the connection, so it is shown as stopped by the user
    // and not as a lost connection.
    if (mSource && mSource->GetRunningState() == kWBRunningQuitRequested) {
        mSource->SetRunningState(kWBRunningStopped);
        SetDisconnectReason(kWBReasonByUser);
        mSearchCenter->NotifySourceChanged(mSource);
    }
    DropQueuedCommands();
}

void WBStarterManager::GetPublicInfos()
{
    QueueCommand(mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfos));
}

void WBStarterManager::Login(const std::string& user, const std::string& password, const std::string& localLoginKey,
                             bool administrator, bool forceAdministrator)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::login);
    Text(root, SP::user, user);
    // Needs the challenge key of the current connection. Connect empties it and ReceivePublicInfos
    // fills it, so a login queued between the two would be hashed with an empty key.
    Text(root, SP::passwordHash, LoginPasswordHash(password, mChallengeKey));
    Text(root, SP::localLoginKey, LocalLoginKeyForPeer(localLoginKey));
    XMLHelper::AddBool(root, SP::admin, administrator);
    XMLHelper::AddBool(root, SP::forceAdmin, forceAdministrator);
    QueueCommand(root);
}

void WBStarterManager::GetSources()
{
    if (!mLoggedIn)
        return;
    QueueCommand(mxmlNewElement(MXML_NO_PARENT, SP::getSources));
}

int WBStarterManager::SendAdminCommand(const char* name)
{
    return SendAdminCommand(name, std::vector<mxml_node_t*>{});
}

int WBStarterManager::SendAdminCommand(const char* name, mxml_node_t* element)
{
    return SendAdminCommand(name, std::vector<mxml_node_t*>{element});
}

// The other two overloads end here. The tag is registered as awaited until AdminResults reports it
// answered. Callers that bring a complete command element pass a null name.
int WBStarterManager::SendAdminCommand(const char* name, const std::vector<mxml_node_t*>& elements)
{
    const int tag = SendTaggedCommand(SP::starterAdmin, name, elements);
    AwaitAnswer(tag);
    return tag;
}

void WBStarterManager::LaunchSource(bool rebuild, int sourceID, bool enableAutoLaunch)
{
    mxml_node_t* launch = mxmlNewElement(MXML_NO_PARENT, SP::launchSources);
    XMLHelper::AddBool(launch, SP::rebuildIndex, rebuild);
    XMLHelper::AddInt(launch, SP::sourceID, sourceID);
    // Shows the launch as requested before the starter answers. A source ID without a child here
    // is still sent to the starter.
    if (SearchSource* index = mSource->FindChild(sourceID)) {
        index->SetRunningState(kWBRunningLaunchRequested);
        mSearchCenter->NotifySourceChanged(mSource);
    }
    const int tag = SendAdminCommand(nullptr, launch);
    // Ties the tag to the source, since the tag is what AdminResults reads from the result.
    if (Server* server = mSource->GetServer())
        server->AddLaunchCommand(tag, sourceID);
    if (enableAutoLaunch)
        SetSourceAutoLaunch(sourceID, true);
}

int WBStarterManager::RequestSourceLogs(int sourceID, int truncateSize)
{
    mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, SP::getIndexLogs);
    XMLHelper::AddInt(request, SP::sourceID, sourceID);
    XMLHelper::AddInt(request, SP::truncateSize, truncateSize);
    const int tag = SendAdminCommand(nullptr, request);
    if (Server* server = mSource->GetServer())
        server->AddRequestLogsCommand(tag, sourceID);
    return tag;
}

bool WBStarterManager::GetSourceAutoLaunch(int sourceID) const
{
    // The search center stores the opposite flag: auto-launch on means not inactive, and
    // SetSourceAutoLaunch negates in the same way.
    return !mSearchCenter->IsInactive(sourceID);
}

void WBStarterManager::SetSourceAutoLaunch(int sourceID, bool on)
{
    mSearchCenter->SetInactive(sourceID, !on);
}

void WBStarterManager::ProcessXMLResult(mxml_node_t* root)
{
    if (!root)
        return;
    // A removed starter's answers still on their way (its login, a list)
    // neither log it in again nor add indexes under it.
    const bool removed = mSource && mSource->IsBeingRemoved();
    // Administration results still pass for a removed starter, so that awaited tags are settled
    // and the Server model gets its answers.
    if (removed && !NameIs(root, SP::starterAdminResult))
        return;
    if (NameIs(root, SP::getPublicInfosResult))
        ReceivePublicInfos(root);
    else if (NameIs(root, SP::loginResult))
        ReceiveLogin(root);
    else if (NameIs(root, SP::getSourcesResult))
        ReceiveSources(root);
    else if (NameIs(root, SP::starterAdminResult))
        AdminResults(root);
}

void WBStarterManager::ReceivePublicInfos(mxml_node_t* root)
{
    // Preset with the present ID, so an answer that leaves it untouched does not count as a
    // change.
    int id = mStarterID;
    XMLHelper::GetInt(root, SP::starterID, id);
    const bool idChanged = id != mStarterID;
    mStarterID = id;
    int productType = 0;
    XMLHelper::GetConditionalInt(root, SP::productType, productType);
    XMLHelper::GetConditionalString(root, SP::softwareVersion, mSoftwareVersion);
    XMLHelper::GetConditionalString(root, SP::softwareBuildNumber, mSoftwareBuildNumber);
    std::string name;
    XMLHelper::GetConditionalString(root, SP::name, name);
    // The product type is also 0 when the answer has none. An unnamed starter on another machine
    // keeps an empty name here.
    if (name.empty() && productType == 0 && IsLocalHostName(mHost))
        name = kLocalStarterNameKey;
    const bool nameChanged = name != mName;
    mName = name;
    int loginType = mSource->GetLoginType();
    XMLHelper::GetInt(root, SP::loginType, loginType);
    const bool loginTypeChanged = loginType != mSource->GetLoginType();
    mSource->SetLoginType(loginType);
    XMLHelper::GetString(root, SP::challengeKey, mChallengeKey);
    mSource->SetSourceID(mStarterID);
    // An empty name clears mName but leaves the source with the name it already had.
    if (!mName.empty())
        mSource->SetName(mName);
    if (idChanged || nameChanged || loginTypeChanged)
        mSearchCenter->NotifySourceChanged(mSource);
    mPublicInfosReceived = true;
    // Comes last because the login reads the challenge key stored above.
    SendLogin();
}

void WBStarterManager::ReceiveLogin(mxml_node_t* root)
{
    bool logged = false, administrator = false;
    int error = 0;
    XMLHelper::GetBool(root, SP::logged, logged);
    XMLHelper::GetBool(root, SP::admin, administrator);
    XMLHelper::GetInt(root, SP::error, error);
    // Administrator rights count only together with an accepted login, whatever the answer's admin
    // element says.
    SetLoginState(logged, logged && administrator);
    if (logged) {
        GetSources();
        return;
    }
    // Set before Disconnect, so that the reason is in place when the connection ends.
    SetDisconnectReason(StarterLoginErrorReason(error));
    Disconnect();
}

bool WBStarterManager::OnStarterHost(const std::string& host, bool local) const
{
    if (host == mHost)
        return true;
    return local && IsPeerLocal();
}

void WBStarterManager::ReceiveSources(mxml_node_t* root)
{
    std::vector<SearchSource*> listed;
    const bool firstList = !mSourcesReceived;
    size_t taken = 0, refused = 0;
    for (mxml_node_t* child = mxmlGetFirstChild(root); child; child = mxmlGetNextSibling(child)) {
        if (!NameIs(child, SP::source))
            continue;
        // Counts on past the limit for the log line: 515 listed indexes give 512 taken and 3
        // refused. Refused ones do not enter listed, so a child that matches one of them is
        // removed below.
        if (taken == kMaxIndexSourcesPerStarter) {
            ++refused;
            continue;
        }
        ++taken;
        int id = 0, port = 0;
        bool running = false;
        std::string name, host;
        XMLHelper::GetConditionalInt(child, SP::sourceID, id);
        XMLHelper::GetConditionalString(child, SP::sourceName, name);
        XMLHelper::GetConditionalString(child, SP::sourceHost, host);
        XMLHelper::GetConditionalInt(child, SP::sourcePort, port);
        XMLHelper::GetConditionalBool(child, SP::sourceRunning, running);
        if (host.empty())
            host = mHost;
        const bool local = IsLocalHostName(host);
        SearchSource* index = mSearchCenter->AddQuerySource(
            id, host, port, false, running, false, mSource->ConnectsAsAdministrator(), mSource->ForcesAdministrator(),
            local, false, std::string(), name, mSource, false);
        if (!index)
            continue;
        listed.push_back(index);
        // The starter's login goes only to indexes on the starter's own host.
        if (index->GetUserName().empty() && index->GetPassword().empty() && !index->HasRemeberedLoginInfo() &&
            OnStarterHost(host, local))
            index->InheritLogin(*mSource);
        // LaunchSource marks the index as launch requested, and the extra GetSources asks for a
        // fresh list to pick up its new state. That list is no longer the first, so it cannot
        // launch again.
        if (firstList && mLaunchSourcesOnConnect && mAdministrator && !mSearchCenter->IsInactive(id) &&
            index->GetRunningState() == kWBRunningStopped) {
            LaunchSource(mRebuildOnLaunch, id, false);
            GetSources();
        }
        // Connected only now, so that the inherited login is used. An index
        // whose indexer ended (with its starter, or alone) and runs again is
        // connected again.
        if (!running)
            index->ResetReconnectPause();
        // An index that was disconnected for some reason stays so, unless a finished rebuild or a
        // restart calls for a reconnect; otherwise each new list would connect it again. The two
        // Take calls come last and are reached only when the earlier tests leave the question
        // open.
        if (running && index->GetConnectionState() == kWBNotConnected && index->GetPort() != 0 &&
            !mSearchCenter->IsRebuildDue(index) &&
            (index->GetDisconnectReason(false) == kWBReasonNone || mSearchCenter->TakeReconnectAfterRebuild(index) ||
             index->TakeReconnectAfterEnd()))
            index->Connect(mSource->ConnectsAsAdministrator(), mSource->ForcesAdministrator());
    }
    if (refused != 0)
        TimedLog("%s: %d indexes listed by %s port %d refused: at most %d from one starter\n", mLogName.c_str(),
                 static_cast<int>(refused), mHost.c_str(), mPort, static_cast<int>(kMaxIndexSourcesPerStarter));
    // Works on a copy, as RemoveSource may change the child list. Children absent from this list
    // go, so an empty list removes them all, except those already being removed.
    const std::vector<SearchSource*> children = mSource->GetChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (std::find(listed.begin(), listed.end(), *it) == listed.end() && !(*it)->IsBeingRemoved())
            mSearchCenter->RemoveSource(*it);
    mSourcesReceived = true;
    mListedIndexes = static_cast<int>(listed.size());
    // Has to stay at the end: Disconnect clears the login state, after which GetSources does
    // nothing until the next login.
    if (!mAdministrator)
        Disconnect();
}

void WBStarterManager::AdminResults(mxml_node_t* root)
{
    for (mxml_node_t* child = mxmlGetFirstChild(root); child;) {
        // Fetched before the child is unlinked, because mxmlRemove cuts its link to the next
        // sibling.
        mxml_node_t* next = mxmlGetNextSibling(child);
        if (NameIs(child, SP::result)) {
            // Detached from root, the result can outlive it: it is handed to the Server model, or
            // deleted here when there is none.
            mxmlRemove(child);
            int tag = 0;
            XMLHelper::GetConditionalInt(child, SP::resultTag, tag);
            Answered(tag);
            if (Server* server = mSource->GetServer())
                server->ReceivedAdminCommandResult(child);
            else
                mxmlDelete(child);
        }
        child = next;
    }
}

void WBStarterManager::SendLogin()
{
    // When the check does not pass, nothing is sent and the login waits for another call of
    // SendLogin.
    if (!mSource->CheckServerIdentity())
        return;
    Login(mSource->GetUserName(), mSource->GetPassword(), mSource->LocalLoginKey(),
          mSource->ConnectsAsAdministrator(), mSource->ForcesAdministrator());
}
