// The indexer's side of the client sessions: the list of live sessions, the
// answers put into their reply pipes, and the queries and administration
// commands answered so far (index information, login, Ping, Quit).

#include <algorithm>
#include <utility>

#include "engine/qie.h"
#include "foundation/log/logfile.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/processservices.h"
#include "indexer/indexer.h"
#include "indexer/wimbrellistener.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/wimbrelserver.h"

namespace {

constexpr char kPathTypePosix[] = "posix";
// LoginType values of the index information.
constexpr int kLoginUsers = 2;
constexpr int kLoginAnonymousPassword = 1;
constexpr int kLoginNone = 3;
// Login errors.
constexpr int kLoginErrorNoCredentials = 3000;
constexpr int kLoginErrorBadCredentials = 3001;
constexpr int kLoginErrorNotAdministrator = 3002;
constexpr int kLoginErrorNotAllowed = 3004;

int TagOf(mxml_node_t* element)
{
    int tag = 0;
    XMLHelper::GetInt(element, WimbrelProtocol::tag, tag);
    return tag;
}

// The answer to a query whose handling failed: its result element with its Tag
// and an error; null for a request whose answer holds nothing (Ping).
mxml_node_t* FailedQueryAnswer(const std::string& command, int tag, int error = WimbrelProtocol::errorRequestFailed)
{
    const char* name = command == WimbrelProtocol::getIndexInfo    ? WimbrelProtocol::indexInfo
                       : command == WimbrelProtocol::login         ? WimbrelProtocol::loginResult
                       : command == WimbrelProtocol::search        ? WimbrelProtocol::foundDocuments
                       : command == WimbrelProtocol::getDocData    ? WimbrelProtocol::documentsData
                       : command == WimbrelProtocol::getDocContent ? WimbrelProtocol::documentContent
                                                                   : nullptr;
    if (!name)
        return nullptr;
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddInt(answer, WimbrelProtocol::tag, tag);
    if (command == WimbrelProtocol::login) {
        XMLHelper::AddBool(answer, WimbrelProtocol::logged, false);
        XMLHelper::AddBool(answer, WimbrelProtocol::admin, false);
    }
    XMLHelper::AddInt(answer, WimbrelProtocol::error, error);
    return answer;
}

// Requests that read the index's documents.
bool ReadsDocuments(const std::string& command)
{
    return command == WimbrelProtocol::search || command == WimbrelProtocol::getDocData ||
           command == WimbrelProtocol::getDocContent;
}

}  // namespace

void Indexer::AddWimbrelServer(WimbrelServer* session)
{
    CMutexLocker lock(mServersMutex);
    mServers.push_back(session);
}

void Indexer::RemoveWimbrelServer(WimbrelServer* session)
{
    {
        CMutexLocker lock(mServersMutex);
        mServers.erase(std::remove(mServers.begin(), mServers.end(), session), mServers.end());
    }
    // A client that started this indexer for itself takes it along when it goes.
    if (session->QuitOnDisconnect()) {
        if (mLog)
            mLog->TimedLog("the client that asked to quit on disconnect has left\n");
        mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionAdminCommand, IndexerAction::kAdminPriority,
                                               mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::quit)));
    }
    // The quit tests (an update at launch, a quit waiting for the last
    // client) read the indexer's state: they run on the indexer thread.
    mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionSessionEnded, IndexerAction::kAdminPriority));
}

void Indexer::QuitAfterUpdateOnLaunch()
{
    if (!mUpdateAtLaunch || mIndexState != kIndexStateIdle || !mCrawlQueue.Empty())
        return;
    {
        CMutexLocker lock(mServersMutex);
        if (!mServers.empty())
            return;
    }
    const StarterSettings::Source* source = mStarterSettings.SearchSourceWithID(mSourceID);
    if (source && !source->mRunInBackground)
        mQuit = true;
}

bool Indexer::EndIdlestSession()
{
    CMutexLocker lock(mServersMutex);
    WimbrelServer* idlest = nullptr;
    double longest = -1;
    bool idlestLoggedIn = false;
    for (WimbrelServer* session : mServers) {
        if (session->Ending())
            continue;
        const double idle = session->IdleSeconds();
        const bool loggedIn = session->LoggedIn();
        if (idle < 0 || (idlest && loggedIn && !idlestLoggedIn))
            continue;
        if (!idlest || (idlestLoggedIn && !loggedIn) || idle > longest) {
            longest = idle;
            idlest = session;
            idlestLoggedIn = loggedIn;
        }
    }
    if (!idlest)
        return false;
    idlest->Cancel();
    return true;
}

void Indexer::EndSessions()
{
    constexpr double kSessionEndPoll = 0.01;
    constexpr double kSessionEndLimitSeconds = 5.0;
    {
        CMutexLocker lock(mServersMutex);
        for (WimbrelServer* session : mServers)
            session->Cancel();
    }
    for (double waited = 0; waited < kSessionEndLimitSeconds; waited += kSessionEndPoll) {
        {
            CMutexLocker lock(mServersMutex);
            if (mServers.empty())
                return;
        }
        CThread::Sleep(kSessionEndPoll);
    }
}

void Indexer::Reply(WimbrelServer* session, mxml_node_t* answer)
{
    CMutexLocker lock(mServersMutex);
    if (session && std::find(mServers.begin(), mServers.end(), session) != mServers.end()) {
        session->PutReply(answer);
        return;
    }
    if (answer)
        mxmlDelete(answer);
}

void Indexer::Reply(WimbrelServer* session, XMLTextWriter& answer)
{
    CMutexLocker lock(mServersMutex);
    if (session && std::find(mServers.begin(), mServers.end(), session) != mServers.end())
        session->PutReply(std::move(answer.Finish()));
}

void Indexer::ReadStarterSettingsAgain()
{
    mStarterSettingsRead = mStarterSettings.ReadStarterSettings(true, true, false);
    NoteStarterSettings();
    const bool remote = AcceptsRemoteConnections();
    {
        CMutexLocker lock(mListenerMutex);
        if (mListener)
            mListener->SetAcceptRemoteConnections(remote);
    }
    if (!remote) {
        // Sharing withdrawn: sessions of other machines end now too.
        CMutexLocker lock(mServersMutex);
        for (WimbrelServer* session : mServers)
            if (!session->PeerIsLocal())
                session->Cancel();
    }
}

void Indexer::NoteStarterSettings()
{
    mTLSReady.store(mStarterSettings.mTLSReady);
    mLoginNeeded.store(CurrentLoginType() != kLoginNone);
    std::string key = RunningStarterKey();
    CMutexLocker lock(mStarterKeyMutex);
    mStarterKey.swap(key);
}

// An indexer outlives the starter that launched it once its port is
// recorded; the next starter lists it, and that starter's clients bring its
// key. Both files are private to this user.
std::string Indexer::RunningStarterKey()
{
    const int pid = mStarterSettings.mStarterPID;
    const int port = mStarterSettings.mStarterCurrentPort;
    if (mSourceID == 0 || !mStarterSettings.SearchSourceWithID(mSourceID) || pid <= 0 || port <= 0 ||
        !GetProcessServices()->IsProcessRunning(pid))
        return "";
    std::string key;
    try {
        if (!LaunchFiles::Read(RunningStarterKeyName(port), &key))
            return "";
    } catch (...) {
        return "";  // a refused file (a link, another owner's)
    }
    return key.substr(0, key.find_first_of("\r\n"));
}

bool Indexer::LocalLoginKeyFits(const std::string& key, bool peerLocal) const
{
    if (!peerLocal || key.empty())
        return false;
    if (key == mLocalLoginKey)
        return true;
    CMutexLocker lock(mStarterKeyMutex);
    return key == mStarterKey;
}

void Indexer::HandleQuery(IndexerAction::Action& action)
{
    WimbrelServer* session = action.session;
    const char* name = action.node ? mxmlGetElement(action.node) : nullptr;
    const std::string command = name ? name : "";
    const int tag = TagOf(action.node);
    try {
        AnswerQuery(command, tag, action, false);
    } catch (const HierarchicalException& e) {
        // Damage met here starts the rebuild (the action loop notes it).
        const bool damaged = e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr);
        AnswerFailedQuery(command, tag, session,
                          damaged ? WimbrelProtocol::errorIndexRebuilding : WimbrelProtocol::errorRequestFailed);
        throw;
    } catch (...) {
        AnswerFailedQuery(command, tag, session, WimbrelProtocol::errorRequestFailed);
        throw;
    }
}

void Indexer::AnswerQuery(const std::string& command, int tag, IndexerAction::Action& action, bool shared)
{
    WimbrelServer* session = action.session;
    const bool open = command == WimbrelProtocol::getIndexInfo || command == WimbrelProtocol::login ||
                      command == WimbrelProtocol::ping;
    if (!open && session) {
        bool admitted = false;
        {
            CMutexLocker lock(mStarterSettingsMutex);
            admitted = SessionAdmitted(session);
        }
        if (!admitted) {
            RefuseBeforeLogin(tag, command, session);
            return;
        }
    }
    // A rebuilt index answers for part of its documents, and its document
    // numbers are not those of the results asked about. (Shared, the rebuild
    // does not end now: AnswerOnSessionThread leaves that to the indexer thread.)
    if (ReadsDocuments(command) && (shared ? mRebuilding : IndexBeingRebuilt())) {
        Reply(session, FailedQueryAnswer(command, tag, WimbrelProtocol::errorIndexRebuilding));
        return;
    }
    if (command == WimbrelProtocol::getIndexInfo) {
        CMutexLocker lock(mStarterSettingsMutex);
        GetIndexInfo(tag, session);
    } else if (command == WimbrelProtocol::login) {
        CMutexLocker lock(mStarterSettingsMutex);
        Login(tag, action);
    } else if (command == WimbrelProtocol::search) {
        HandleSearch(tag, action.node, session);
    } else if (command == WimbrelProtocol::getDocData) {
        std::vector<int> ids;
        for (mxml_node_t* id = XMLHelper::GetElement(action.node, WimbrelProtocol::id); id;
             id = XMLHelper::GetNextTwinElement(id)) {
            int value = 0;
            if (XMLHelper::GetInt(id, nullptr, value))
                ids.push_back(value);
        }
        GetDocData(tag, ids, session);
    } else if (command == WimbrelProtocol::getDocContent) {
        int id = -1;
        XMLHelper::GetInt(action.node, WimbrelProtocol::id, id);
        GetDocContent(tag, id, session);
    } else {
        Reply(session, nullptr);
    }
}

bool Indexer::AnswerOnSessionThread(mxml_node_t* request, bool admin, WimbrelServer* session)
{
    const char* name = request ? mxmlGetElement(request) : nullptr;
    const std::string command = name ? name : "";
    const bool readOnly = admin ? command == WimbrelProtocol::getIndexStatus
                                : command == WimbrelProtocol::getIndexInfo || command == WimbrelProtocol::login ||
                                      command == WimbrelProtocol::ping || command == WimbrelProtocol::search ||
                                      command == WimbrelProtocol::getDocData;
    if (!readOnly || !session)
        return false;
    QueryGate::Shared shared(mGate);
    // Not yet open, or closed for good: the indexer thread answers as it can.
    if (!mEngine)
        return false;
    if (admin) {
        // A status that fails here (the engine's figures unreadable) is the
        // indexer thread's to answer, its failure noted.
        mxml_node_t* status = nullptr;
        try {
            status = IndexStatus(true);
        } catch (...) {
            status = nullptr;
        }
        if (!status)
            return false;
        Reply(session, AdminAnswer(request, true, status));
        return true;
    }
    if (ReadsDocuments(command) && RebuildEndsNow())
        return false;
    const int tag = TagOf(request);
    IndexerAction::Action action = IndexerAction::MakeAction(IndexerAction::ActionQueryCommand,
                                                             IndexerAction::kQueryPriority, request, nullptr, session);
    try {
        WithHierarchicalExceptions([&] { AnswerQuery(command, tag, action, true); });
    } catch (const HierarchicalException& e) {
        HandOverFailedQuery(command, tag, session, &e);
    } catch (...) {
        HandOverFailedQuery(command, tag, session, nullptr);
    }
    return true;
}

void Indexer::HandOverFailedQuery(const std::string& command, int tag, WimbrelServer* session,
                                  const HierarchicalException* e)
{
    const bool damaged = e && e->FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr);
    if (command == WimbrelProtocol::login)
        session->SetLogin(false, false);
    const int error = damaged ? WimbrelProtocol::errorIndexRebuilding : WimbrelProtocol::errorRequestFailed;
    mxml_node_t* answer = FailedQueryAnswer(command, tag, error);
    HierarchicalException* copy = nullptr;
    try {
        copy = e ? new HierarchicalException(*e) : nullptr;
        mActions.Put(IndexerAction::MakeAction(IndexerAction::ActionQueryFailed, IndexerAction::kAdminPriority, answer,
                                               copy, session));
    } catch (...) {
        // No indexer thread to take it: answered at once.
        delete copy;
        Reply(session, answer);
    }
}

void Indexer::HandleQueryFailed(IndexerAction::Action& action)
{
    if (action.exception) {
        LogException(*action.exception);
        NoteIndexDamage(*action.exception);
    } else {
        LogException();
    }
    Reply(action.session, std::exchange(action.node, nullptr));
}

// The client never waits for an answer that will not come, and can tell a
// failure from an empty result.
void Indexer::AnswerFailedQuery(const std::string& command, int tag, WimbrelServer* session, int error)
{
    if (command == WimbrelProtocol::login && session)
        session->SetLogin(false, false);
    Reply(session, FailedQueryAnswer(command, tag, error));
}

int Indexer::CurrentLoginType()
{
    if (mStarterSettings.HasUsersDefinedForSource(mIndexPath) || mStarterSettings.HasAdminUsersDefined())
        return kLoginUsers;
    if (mStarterSettings.HasAnonymousLoginForSource(mIndexPath))
        return kLoginAnonymousPassword;
    return kLoginNone;
}

// An index of accounts or with an anonymous password is read after a login.
// One with neither is its owner's: the sessions whose socket belongs to the
// index's user are in from the start, any other only through a login (the
// local login key).
bool Indexer::SessionAdmitted(WimbrelServer* session)
{
    return session->LoggedIn() || (session->PeerIsOwner() && CurrentLoginType() == kLoginNone);
}

// An index answers nothing but the index information and
// the login before one succeeded: the request gets its result element with its
// Tag and the login error, and no data.
void Indexer::RefuseBeforeLogin(int tag, const std::string& command, WimbrelServer* session)
{
    const char* resultName = command == WimbrelProtocol::search       ? WimbrelProtocol::foundDocuments
                             : command == WimbrelProtocol::getDocData    ? WimbrelProtocol::documentsData
                             : command == WimbrelProtocol::getDocContent ? WimbrelProtocol::documentContent
                                                                         : nullptr;
    if (!resultName) {
        Reply(session, nullptr);
        return;
    }
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, resultName);
    XMLHelper::AddInt(answer, WimbrelProtocol::tag, tag);
    XMLHelper::AddInt(answer, WimbrelProtocol::error, kLoginErrorNoCredentials);
    Reply(session, answer);
}

void Indexer::GetIndexInfo(int tag, WimbrelServer* session)
{
    if (!session)
        return;
    mxml_node_t* info = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::indexInfo);
    XMLHelper::AddInt(info, WimbrelProtocol::tag, tag);
    XMLHelper::AddInt(info, WimbrelProtocol::infoID, mSourceID);
    XMLHelper::AddString(info, WimbrelProtocol::infoPathType, std::string(kPathTypePosix));
    mStarterSettings.ReadStarterSettings(true, true, false);
    NoteStarterSettings();
    if (const StarterSettings::Source* source = mStarterSettings.SearchSourceWithPath(mIndexPath)) {
        XMLHelper::AddString(info, WimbrelProtocol::infoSharedRoot, source->mSharedRoot);
        XMLHelper::AddString(info, WimbrelProtocol::infoSharedVolumeName, source->mSharedVolumeName);
        XMLHelper::AddString(info, WimbrelProtocol::infoSharedVolumeUrl, source->mSharedVolumeURL);
    }
    XMLHelper::AddInt(info, WimbrelProtocol::infoLoginType, CurrentLoginType());
    XMLHelper::AddString(info, WimbrelProtocol::infoChallengeKey, session->ChallengeKey());
    Reply(session, info);
}

// Whether a password of the user could open this index: a user of the
// source, or an administrator asking for administration.
bool Indexer::MayUseIndex(const std::string& user, bool adminRequested, bool local)
{
    const StarterSettings::User* account = mStarterSettings.SearchUserWithName(user);
    if (!account)
        return true;  // unknown: refused as a wrong password is
    if (adminRequested && account->mAdmin && (account->mRemoteAdmin || local))
        return true;
    return mStarterSettings.UserAllowedForSource(user, mIndexPath);
}

void Indexer::Login(int tag, IndexerAction::Action& action)
{
    WimbrelServer* session = action.session;
    if (!session)
        return;
    ReadStarterSettingsAgain();
    std::string user, hash, key;
    bool adminRequested = false;
    XMLHelper::GetString(action.node, WimbrelProtocol::user, user, true);
    XMLHelper::GetString(action.node, WimbrelProtocol::passwordHash, hash, true);
    XMLHelper::GetString(action.node, WimbrelProtocol::localLoginKey, key, true);
    XMLHelper::GetBool(action.node, WimbrelProtocol::admin, adminRequested);
    bool authenticated = false, administrator = false, allowed = false;
    int error = 0;
    const bool keyFits = LocalLoginKeyFits(key, session->PeerIsLocal());
    if (CurrentLoginType() == kLoginNone && !keyFits && session->PeerIsOwner() && !adminRequested) {
        // Without accounts or an anonymous password the index is its
        // owner's: the owner's own socket logs in (administration takes the
        // local login key); no password opens it to anyone else.
        error = 0;
    } else if (!user.empty() && !MayUseIndex(user, adminRequested, session->PeerIsLocal()) && !keyFits) {
        // The password of a user this index does not allow is not checked:
        // the answer would tell a right one from a wrong one.
        error = kLoginErrorNotAllowed;
    } else {
        mStarterSettings.VerifyLoginForSource(user, hash, session->ChallengeKey(), key,
                                              keyFits ? key : mLocalLoginKey, mIndexPath,
                                              session->PeerIsLocal(), adminRequested, authenticated, administrator,
                                              allowed);
        if (allowed && (!adminRequested || administrator))
            error = 0;
        else if (allowed)
            error = kLoginErrorNotAdministrator;
        else if (authenticated)
            error = kLoginErrorNotAllowed;
        else
            error = user.empty() && hash.empty() ? kLoginErrorNoCredentials : kLoginErrorBadCredentials;
    }
    // As the starter counts them: a login that gives nothing guesses nothing.
    const bool guessed = !user.empty() || !hash.empty() || !key.empty();
    if (keyFits) {
        // Not counted: it did not wait for a turn.
    } else if (guessed && (error == kLoginErrorNoCredentials || error == kLoginErrorBadCredentials ||
                           error == kLoginErrorNotAllowed)) {
        mLoginThrottle.Failed(session->PeerKey(), user, session->LoginTriesRecord(), LoginThrottle::Now());
        LogFailedLogin(mLog, session->PeerHost(), user, error);
    } else {
        mLoginThrottle.Checked(session->PeerKey(), user, session->LoginTriesRecord(), error == 0, LoginThrottle::Now(),
                               error == 0 && administrator);
    }
    const bool logged = error == 0;
    const bool admin = logged && adminRequested;
    session->SetLogin(logged, admin);

    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::loginResult);
    XMLHelper::AddInt(result, WimbrelProtocol::tag, tag);
    XMLHelper::AddBool(result, WimbrelProtocol::logged, logged);
    XMLHelper::AddBool(result, WimbrelProtocol::admin, admin);
    if (admin) {
        XMLHelper::AddInt(result, WimbrelProtocol::adminMajorVersion, WimbrelProtocol::currentAdminMajorVersion);
        XMLHelper::AddInt(result, WimbrelProtocol::adminMinorVersion, WimbrelProtocol::currentAdminMinorVersion);
    }
    XMLHelper::AddInt(result, WimbrelProtocol::error, error);
    Reply(session, result);
}

// Administration commands; one of any other name (RebuildIndex among them)
// is answered as not done.
void Indexer::HandleAdmin(IndexerAction::Action& action)
{
    const char* name = action.node ? mxmlGetElement(action.node) : nullptr;
    const std::string command = name ? name : "";
    WimbrelServer* session = action.session;
    bool success = false;
    mxml_node_t* data = nullptr;
    // A command that fails is answered as failed: its session waits for an answer.
    HierarchicalException failure;
    const bool handled = CatchHierarchical(
        [&] {
            if (HandleCrawlAdmin(command, action.node, success, data)) {
            } else if (HandleIndexAdmin(command, action.node, success, data)) {
            } else if (command == WimbrelProtocol::quit) {
                const bool byLauncher = !session && mLauncherQuitPending.exchange(false);
                if (!session && mTerminateRequested.load())
                    mLog->TimedLog(!byLauncher ? "SIGTERM\n"
                                   : mSourceID != 0
                                       ? "the starter that launched this indexer ended before recording its port\n"
                                       : "the client that launched this indexer has ended\n");
                // Whoever asks (a signal, the gone launcher, a client), a
                // damaged index is made whole first: the crawl goes on. The
                // client that launched it gone, the last of the others
                // using it ends it.
                const bool rebuild = QuitWaitsForRebuild();
                if (rebuild || (byLauncher && mSourceID == 0 && ClientsConnected())) {
                    mTerminateRequested.store(false);
                    if (rebuild && !mQuitDeferredByRebuild)
                        mLog->TimedLog("the index is being rebuilt: quitting once the rebuild has ended\n");
                    else if (!rebuild && !mQuitDeferred)
                        mLog->TimedLog("other clients use the index: quitting once they have left\n");
                    mQuitDeferred = true;
                    mQuitDeferredByRebuild |= rebuild;
                } else {
                    mQuit = true;
                }
                success = true;
            } else if (command == WimbrelProtocol::setQuitOnDisconnect && session) {
                bool quit = false;
                XMLHelper::GetBool(action.node, nullptr, quit);
                session->SetQuitOnDisconnect(quit);
                success = true;
            }
        },
        failure);
    if (!handled) {
        LogException(failure);
        if (data)
            mxmlDelete(data);
        data = nullptr;
        success = false;
    }
    if (!session || (handled && command == WimbrelProtocol::quit)) {
        // Quit is never answered: the client sees the connection close.
        if (data)
            mxmlDelete(data);
        // A quit that waits still ends its client's connection now, as a
        // quit does: the session, woken without an answer, ends.
        if (session && handled && !mQuit)
            session->Cancel();
        else if (session)
            Reply(session, nullptr);
        return;
    }
    // What the command changed is what a status asked after its answer reports.
    PublishStatus();
    Reply(session, AdminAnswer(action.node, success, data));
}

mxml_node_t* Indexer::AdminAnswer(mxml_node_t* request, bool success, mxml_node_t* data)
{
    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelAdminResult);
    mxml_node_t* entry = XMLHelper::AddElement(result, WimbrelProtocol::result);
    int tag = 0;
    if (XMLHelper::GetInt(request, WimbrelProtocol::commandTag, tag))
        XMLHelper::AddInt(entry, WimbrelProtocol::resultTag, tag);
    XMLHelper::AddBool(entry, WimbrelProtocol::resultSuccess, success);
    if (data)
        mxmlAdd(entry, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, data);
    return result;
}
