/*
 * Speaks the index server's XML protocol for one search source: requests are built as XML trees
 * and queued for the connection, and replies become calls on the query delegate, the source or its
 * collection. The index info reply brings the challenge key and triggers the login; an accepted
 * login releases the requests held in mWaiting, a refused one ends the connection. A tree belongs
 * to whoever holds it, so queueing a request gives it away. Found documents reach the delegate
 * through one reader class, fed either record by record as a long answer arrives or from the
 * finished tree.
 */
#include "client/wimbrelmanager.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/searchsource.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"
#include "indexer/wimbrelprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

// The type is checked first because only element nodes have a name; text between elements
// therefore matches nothing.
bool NameIs(mxml_node_t* node, const char* name)
{
    const char* element = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
    return element && std::strcmp(element, name) == 0;
}

// The child elements of a node, in order.
template <class Visit>
void ForEachChildElement(mxml_node_t* parent, Visit visit)
{
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child;) {
        // The next sibling is fetched before the visit, so the visitor may detach or delete the
        // child, as AdminResults does.
        mxml_node_t* next = mxmlGetNextSibling(child);
        if (mxmlGetType(child) == MXML_ELEMENT)
            visit(child);
        child = next;
    }
}

// A direct child element of that name, or null.
mxml_node_t* Child(mxml_node_t* parent, const char* name)
{
    // Looks at direct children only, not deeper; of several with the same name the first one wins.
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child; child = mxmlGetNextSibling(child))
        if (NameIs(child, name))
            return child;
    return nullptr;
}

// Like Number and Boolean below, returns an element without a parent, which the caller owns until
// Adopt puts it into a tree.
mxml_node_t* Text(const char* name, const std::string& value)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddString(element, nullptr, value, true);
    return element;
}

mxml_node_t* Number(const char* name, long long value)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddInt64(element, nullptr, value);
    return element;
}

mxml_node_t* Boolean(const char* name, bool value)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddBool(element, nullptr, value);
    return element;
}

// Appends the child after the parent's present children; from then on it is deleted along with the
// parent.
void Adopt(mxml_node_t* parent, mxml_node_t* child)
{
    mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, child);
}

// Reads the fields common to found documents and document data; true when
// the document carries the required ones.
bool ReadDocumentData(mxml_node_t* document, WBQueryDelegate::DocData& data, bool needItemType)
{
    // The chain stops at the first field that cannot be read: without a path, the date and the
    // size are not read either. The optional fields below are read in any case.
    const bool complete = XMLHelper::GetString(document, WP::path, data.path) &&
                          XMLHelper::GetDateTime(document, WP::dateModified, data.dateModified) &&
                          XMLHelper::GetInt64(document, WP::size, data.size);
    int itemType = 0;
    const bool hasItemType = XMLHelper::GetInt(document, WP::itemType, itemType);
    // Without an item type of its own the document keeps the one the caller put into data
    // beforehand.
    if (hasItemType)
        data.itemType = static_cast<uint16_t>(itemType);
    XMLHelper::GetBool(document, WP::visible, data.visible);
    XMLHelper::GetInt(document, WP::label, data.label);
    XMLHelper::GetConditionalString(document, WP::language, data.language);
    XMLHelper::GetConditionalString(document, WP::tags, data.tags);
    XMLHelper::GetConditionalString(document, WP::title, data.title);
    XMLHelper::GetConditionalString(document, WP::displayName, data.displayName);
    XMLHelper::GetConditionalString(document, WP::author, data.author);
    // Found documents must carry an item type themselves, while a GetDocData reply may leave it
    // out.
    return complete && (!needItemType || hasItemType);
}

// A document's data before its own elements: the location of the reply's
// DefaultData.
WBQueryDelegate::DocData LocationDefaults(const WBQueryDelegate::DocData& defaults)
{
    WBQueryDelegate::DocData data;
    data.host = defaults.host;
    data.account = defaults.account;
    data.locationType = defaults.locationType;
    data.database = defaults.database;
    // The item type is no location, but DefaultData can carry one too; ExtractAllLocationData
    // reads it from the type element.
    data.itemType = defaults.itemType;
    return data;
}

}  // namespace

// Codes not listed count as a wrong login, kLoginErrorRefused among them; ProcessLogin replaces
// that reason when the refused login was an inherited anonymous one.
WBDisconnectReason IndexLoginErrorReason(int error)
{
    switch (error) {
    case kLoginErrorNoCredentials:
        return kWBReasonLoginRequired;
    case kLoginErrorNotAdministrator:
        return kWBReasonNotAdministrator;
    case kLoginErrorAdministratorLoggedIn:
        return kWBReasonAdministratorLoggedIn;
    case kLoginErrorNotAllowed:
        return kWBReasonNotAuthorised;
    case kLoginErrorNewerAdminVersion:
        return kWBReasonNewerVersionRequired;
    case kLoginErrorOldAdminVersion:
        return kWBReasonVersionNotSupported;
    default:
        return kWBReasonWrongLogin;
    }
}

WBWimbrelManager::WBWimbrelManager(SearchSource* source, WBQueryDelegate* queryDelegate, const std::string& host,
                                   int port)
    : WBProtocolManager(source, host, port), mSource(source), mQueryDelegate(queryDelegate)
{
    mLogName = "WBWimbrelManager";
}

WBWimbrelManager::~WBWimbrelManager()
{
    // The threads end first, since the client and its record taker refer to this manager; after
    // that the waiting requests have no other owner and are freed here.
    EndThreads();
    DropWaiting();
}

// Each client gets a taker of its own, which keeps a reference to this manager, so the manager
// must outlive the client.
WBProtocolClient* WBWimbrelManager::NewThread()
{
    auto* client = new WBWimbrelClient(&mThread, &mMutex, &mSemaphore, this, mHost, mPort);
    client->SetRecordTaker(std::make_unique<WBFoundDocumentsTaker>(*this, mHost));
    return client;
}

void WBWimbrelManager::Connect()
{
    // A login does not carry over to a new connection: requests made from here on wait until
    // ProcessLogin accepts the next one.
    SetLoginState(false, false);
    // The challenge key belongs to one connection.
    mChallengeKey.clear();
    WBProtocolManager::Connect();
}

void WBWimbrelManager::Disconnect()
{
    // Before its login is answered the connection holds nothing of the user's.
    const bool loggedIn = mLoggedIn;
    // This clears mLoggedIn, which is why its value was saved for EndConnection first.
    SetLoginState(false, false);
    EndConnection(loggedIn);
}

void WBWimbrelManager::HasDisconnected()
{
    SetLoginState(false, false);
    // Requests survive only an end for idleness with no reason set. After a refused login, for
    // example, ProcessLogin has set a reason, so what was waiting is freed and does not go out
    // under a later login.
    if (EndedIdle() && mDisconnectReason == kWBReasonNone)
        KeepUnsentQueries();
    else
        DropWaiting();
    if (mSource && mSource->GetRunningState() == kWBRunningQuitRequested) {
        // The end of this connection was asked for, so it is reported as the user's doing and not
        // as a failure.
        SetDisconnectReason(kWBReasonByUser);
        // The indexer may still be closing its files when the connection
        // ends: an index its starter lists stays quitting until the starter
        // lists it stopped (the search center asks), so that it is not
        // started again meanwhile.
        if (!mSource->GetParent() || !mSource->GetParent()->GetStarterManager())
            mSource->SetRunningState(kWBRunningStopped);
        mSource->GetSearchCenter()->NotifySourceChanged(mSource);
    }
}

// Keeps the manager and its source in step. Losing the login only records the state; gaining it
// also sends what had to wait, in the order it was asked for.
void WBWimbrelManager::SetLoginState(bool loggedIn, bool administrator)
{
    mLoggedIn = loggedIn;
    mAdministrator = administrator;
    if (mSource)
        mSource->SetLoginState(loggedIn, administrator);
    if (!loggedIn)
        return;
    // Queued ahead of the waiting requests. mLoggedIn is already set here, so anything sent from
    // now on no longer waits.
    if (mSource && mSource->QuitOnDisconnect())
        SetQuitOnDisconnect();
    while (!mWaiting.empty()) {
        mxml_node_t* root = mWaiting.front();
        // Taken off the list before it is queued, so that mWaiting never holds a tree that has
        // been given away.
        mWaiting.pop_front();
        QueueCommand(root);
    }
}

void WBWimbrelManager::KeepUnsentQueries()
{
    // Requests queued while the thread was ending were never sent: they
    // wait, before those made since, for the next login. Anything else
    // queued (a quit, an administration command) goes with the connection.
    std::deque<mxml_node_t*> unsent;
    bool quit = false;
    WBProtocolManagerData::Command command;
    try {
        // A timeout of 0 makes this empty the pipe without waiting for further commands.
        while (GetCommandPipe()->TimedGet(&command, 0)) {
            // The loop goes on after a quit, so that the trees queued behind it are still taken
            // out and freed or collected.
            if (command.kind == WBProtocolManagerData::Command::kQuit)
                quit = true;
            if (!command.xml)
                continue;
            if (NameIs(command.xml, WP::wimbrelQuery))
                unsent.push_back(command.xml);
            else
                mxmlDelete(command.xml);
        }
    } catch (...) {
        // An aborted pipe holds nothing.
    }
    // A quit among the commands cancels everything: the queries just collected are freed, and so
    // are those that were already waiting.
    if (quit) {
        for (mxml_node_t* root : unsent)
            mxmlDelete(root);
        DropWaiting();
        return;
    }
    // With A and B unsent and C made since, the next login sends A, B, C.
    mWaiting.insert(mWaiting.begin(), unsent.begin(), unsent.end());
}

void WBWimbrelManager::DropWaiting()
{
    // The list holds plain pointers, so each tree has to be deleted before the list is cleared.
    for (mxml_node_t* root : mWaiting)
        mxmlDelete(root);
    mWaiting.clear();
}

// Takes the tree over in either case: it goes to the command queue at once or stays in mWaiting
// until SetLoginState queues it. Callers must not use it afterwards.
void WBWimbrelManager::SendWhenLoggedIn(mxml_node_t* root)
{
    if (mLoggedIn && IsConnected()) {
        QueueCommand(root);
        return;
    }
    mWaiting.push_back(root);
    // A connection the client ended for idleness comes back on demand.
    if (mConnectionState == kWBNotConnected && EndedIdle() && mSource)
        mSource->Connect(mSource->ConnectsAsAdministrator(), mSource->ForcesAdministrator());
}

// Puts the tag into the element, wraps the element in a root of the given name and sends it once
// logged in. The returned tag is the one the reply will carry. The element belongs to this call
// from the start.
int WBWimbrelManager::QueueTagged(const char* rootName, mxml_node_t* element)
{
    const int tag = NextCommandTag();
    XMLHelper::AddInt(element, WP::tag, tag);
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, rootName);
    Adopt(root, element);
    // Administration commands are registered as open until AdminResults reports their tag
    // answered. This happens before the request can go out, so no answer can come ahead of it.
    if (std::string_view(rootName) == WP::wimbrelAdmin)
        AwaitAnswer(tag);
    SendWhenLoggedIn(root);
    return tag;
}

// Goes straight to the queue instead of through SendWhenLoggedIn: the reply is what starts the
// login, so waiting for a login here would never end.
int WBWimbrelManager::GetIndexInfo()
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, WP::getIndexInfo);
    const int tag = NextCommandTag();
    XMLHelper::AddInt(element, WP::tag, tag);
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQuery);
    Adopt(root, element);
    QueueCommand(root);
    return tag;
}

// Queued directly, as nothing is logged in yet. It carries no tag; ProcessXMLResult knows the
// answer by its element name.
void WBWimbrelManager::Login(const std::string& user, const std::string& password,
                             const std::string& localLoginKey, bool administrator, bool forceAdministrator)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQuery);
    mxml_node_t* login = mxmlNewElement(root, WP::login);
    Adopt(login, Text(WP::user, user));
    // The hash is made with the challenge key, so ProcessIndexInfo must have stored this
    // connection's key before.
    Adopt(login, Text(WP::passwordHash, LoginPasswordHash(password, mChallengeKey)));
    Adopt(login, Text(WP::localLoginKey, LocalLoginKeyForPeer(localLoginKey)));
    Adopt(login, Boolean(WP::admin, administrator));
    Adopt(login, Boolean(WP::forceAdmin, forceAdministrator));
    QueueCommand(root);
}

// Returns the tag under which the matches will be announced, or 0 when there is no query and
// nothing is sent. tagOut, if given, receives the same value.
int WBWimbrelManager::Search(const std::vector<WBQuery>& queries, int maxResults, bool wantDocData, int* tagOut)
{
    if (tagOut)
        *tagOut = 0;
    // The server answers no search without a query.
    if (queries.empty())
        return 0;
    mxml_node_t* search = mxmlNewElement(MXML_NO_PARENT, WP::search);
    const int tag = NextCommandTag();
    XMLHelper::AddInt(search, WP::tag, tag);
    for (const WBQuery& query : queries) {
        mxml_node_t* element = mxmlNewElement(search, WP::query);
        Adopt(element, Text(WP::string, query.string));
        Adopt(element, Number(WP::fields, query.fields));
        Adopt(element, Number(WP::searchOperator, query.searchOperator));
        // The distance is sent only with the proximity operator; with other operators
        // query.proximity is ignored.
        if (query.searchOperator == kSearchOperatorProximity)
            Adopt(element, Number(WP::proximity, query.proximity));
    }
    // A maxResults of 0 leaves the element out, so the request then states no limit.
    if (maxResults != 0)
        Adopt(search, Number(WP::maxResults, maxResults));
    Adopt(search, Boolean(WP::wantDocData, wantDocData));
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQuery);
    Adopt(root, search);
    SendWhenLoggedIn(root);
    // Remembers only the newest search; an earlier one is neither cancelled nor forgotten by the
    // server through this.
    mLastSearchTag = tag;
    if (tagOut)
        *tagOut = tag;
    return tag;
}

// All IDs travel in one request under one tag, and ProcessDocumentsData handles the reply, which
// may cover several documents.
int WBWimbrelManager::GetDocData(const std::vector<int>& documentIDs)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, WP::getDocData);
    for (int id : documentIDs)
        Adopt(element, Number(WP::id, id));
    return QueueTagged(WP::wimbrelQuery, element);
}

int WBWimbrelManager::GetDocContent(int documentID)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, WP::getDocContent);
    Adopt(element, Number(WP::id, documentID));
    return QueueTagged(WP::wimbrelQuery, element);
}

int WBWimbrelManager::Ping()
{
    const int major = GetMajorVersion(), minor = GetMinorVersion();
    // Ping needs protocol version 2.2: 2.1 returns 0 without sending anything, 2.2 and 3.0 go on.
    if (!(major > 2 || (major == 2 && minor >= 2)))
        return 0;
    return QueueTagged(WP::wimbrelQuery, mxmlNewElement(MXML_NO_PARENT, WP::ping));
}

// Called by SetLoginState once the login is accepted, so it can go to the queue directly. It has
// no tag and is not registered as awaiting an answer.
void WBWimbrelManager::SetQuitOnDisconnect()
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelAdmin);
    XMLHelper::AddBool(root, WP::setQuitOnDisconnect, true);
    QueueCommand(root);
}

int WBWimbrelManager::SendAdminCommand(const char* name)
{
    return QueueTagged(WP::wimbrelAdmin, mxmlNewElement(MXML_NO_PARENT, name));
}

// A null element is allowed: the list form skips it and the command goes out empty.
int WBWimbrelManager::SendAdminCommand(const char* name, mxml_node_t* element)
{
    return SendAdminCommand(name, std::vector<mxml_node_t*>{element});
}

// Takes over the given elements and skips null ones. With a name they become children of one
// command element, which carries the tag; without a name each is a command of its own directly
// under the root.
int WBWimbrelManager::SendAdminCommand(const char* name, const std::vector<mxml_node_t*>& elements)
{
    if (name) {
        mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, name);
        for (mxml_node_t* element : elements)
            if (element)
                Adopt(command, element);
        return QueueTagged(WP::wimbrelAdmin, command);
    }
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelAdmin);
    mxml_node_t* first = nullptr;
    for (mxml_node_t* element : elements) {
        if (!element)
            continue;
        Adopt(root, element);
        if (!first)
            first = element;
    }
    const int tag = NextCommandTag();
    // The single tag goes into the first element that is not null: for {null, a, b} that is a.
    // Without such an element the root itself carries it.
    XMLHelper::AddInt(first ? first : root, WP::tag, tag);
    AwaitAnswer(tag);
    SendWhenLoggedIn(root);
    return tag;
}

// Hands each child to its handler by name and ignores names it does not know. The root is not
// deleted here and stays with the caller.
void WBWimbrelManager::ProcessXMLResult(mxml_node_t* root)
{
    if (!root)
        return;
    if (NameIs(root, WP::wimbrelQueryResult)) {
        ForEachChildElement(root, [&](mxml_node_t* child) {
            if (NameIs(child, WP::indexInfo))
                ProcessIndexInfo(child);
            else if (NameIs(child, WP::loginResult))
                ProcessLogin(child);
            else if (NameIs(child, WP::foundDocuments))
                ProcessFoundDocuments(child);
            else if (NameIs(child, WP::documentsData))
                ProcessDocumentsData(child);
            else if (NameIs(child, WP::documentContent))
                ProcessDocumentContent(child);
        });
    } else if (NameIs(root, WP::wimbrelAdminResult)) {
        AdminResults(root);
    }
}

void WBWimbrelManager::AdminResults(mxml_node_t* root)
{
    ForEachChildElement(root, [&](mxml_node_t* child) {
        if (!NameIs(child, WP::result))
            return;
        // Detached from the reply so that it can outlive it; from here on it must be either handed
        // over or deleted.
        mxmlRemove(child);
        int tag = 0;
        XMLHelper::GetConditionalInt(child, WP::resultTag, tag);
        // The tag is read and reported before the result is given to the collection, which owns
        // the tree from then on.
        Answered(tag);
        Collection* collection = mSource ? mSource->GetCollection() : nullptr;
        if (collection)
            collection->ReceivedAdminCommandResult(child);
        else
            mxmlDelete(child);
    });
}

void WBWimbrelManager::ProcessIndexInfo(mxml_node_t* element)
{
    // Only the first index info counts. A later one changes nothing and, above all, sends no
    // second login.
    if (!mSource || mSource->IndexInfoReceived())
        return;
    std::string pathType;
    XMLHelper::GetString(element, WP::infoPathType, pathType);
    // Any value other than "windows", a missing one included, is taken as a POSIX index.
    mIndexPathType = pathType == "windows" ? kIndexPathWindows : kIndexPathPosix;
    XMLHelper::GetString(element, WP::infoSharedRoot, mSharedRoot);
    XMLHelper::GetString(element, WP::infoSharedVolumeName, mSharedVolumeName);
    XMLHelper::GetString(element, WP::infoSharedVolumeUrl, mSharedVolumeURL);
    const unsigned short separator = mIndexPathType == kIndexPathWindows ? '\\' : '/';
    // A root that is set ends in the separator of the index's own system: "/srv/docs" becomes
    // "/srv/docs/", and "C:\Docs" becomes "C:\Docs\". An empty root stays empty, so that it cannot
    // turn into "/".
    if (!mSharedRoot.empty() && mSharedRoot.back() != separator)
        mSharedRoot.push_back(separator);
    mSource->CheckSharedVolume(true);
    mSource->SetIndexInfoReceived(true);
    mSource->GetSearchCenter()->NotifySourceChanged(mSource);

    int loginType = 2;
    XMLHelper::GetInt(element, WP::infoLoginType, loginType);
    mSource->SetLoginType(loginType);
    // Must be stored before SendLogin, since the password hash is computed from it.
    XMLHelper::GetString(element, WP::infoChallengeKey, mChallengeKey);

    SendLogin();
}

void WBWimbrelManager::ProcessLogin(mxml_node_t* element)
{
    bool logged = false, administrator = false;
    int error = 0;
    XMLHelper::GetBool(element, WP::logged, logged);
    XMLHelper::GetBool(element, WP::admin, administrator);
    XMLHelper::GetInt(element, WP::error, error);
    // The server accepted the administrator, but this client also has to speak its administration
    // version. Outside the supported range the login is turned into a failed one, with an error
    // saying which side is older.
    if (logged && administrator) {
        int adminMajor = 0;
        XMLHelper::GetInt(element, WP::adminMajorVersion, adminMajor);
        if (adminMajor < WP::minAdminMajorVersion || adminMajor > WP::currentAdminMajorVersion) {
            error = adminMajor < WP::minAdminMajorVersion ? kLoginErrorOldAdminVersion : kLoginErrorNewerAdminVersion;
            logged = administrator = false;
        }
    }
    // Set for a failed login as well; for a successful one this call also releases the waiting
    // requests.
    SetLoginState(logged, administrator);
    if (logged)
        return;
    WBDisconnectReason reason = IndexLoginErrorReason(error);
    // A refused anonymous login that was inherited is not reported as wrong credentials. The mark
    // is cleared on the source, and the end counts as the user's.
    if (error == kLoginErrorRefused && mSource && mSource->InheritedAnonymousLogin()) {
        mSource->SetInheritedAnonymousLogin(false);
        reason = kWBReasonByUser;
    }
    // The reason has to be set before the connection ends, because HasDisconnected reads it to
    // decide what becomes of the waiting requests.
    SetDisconnectReason(reason);
    Disconnect();
}

// Overwrites only the fields whose elements are present, so defaults already in data stay for the
// others. It uses nothing but its arguments, which lets the reader call it while an answer is
// still arriving.
void WBWimbrelManager::ExtractAllLocationData(mxml_node_t* element, DocData& data)
{
    if (Child(element, WP::host))
        XMLHelper::GetString(element, WP::host, data.host);
    if (Child(element, WP::account))
        XMLHelper::GetString(element, WP::account, data.account);
    if (Child(element, WP::locationType))
        XMLHelper::GetString(element, WP::locationType, data.locationType);
    if (Child(element, WP::database))
        XMLHelper::GetString(element, WP::database, data.database);
    int type = 0;
    if (Child(element, WP::type) && XMLHelper::GetInt(element, WP::type, type))
        data.itemType = static_cast<uint16_t>(type);
}

void WBWimbrelManager::RearrangeLocationData(DocData& data)
{
    if (data.host != "127.0.0.1") {
        // The host is copied before the next line overwrites it.
        data.account = data.host;
        data.host = kLocationNetwork;
    } else if (data.account == "~") {
        data.host = kLocationUserAccount;
        data.account.clear();
    } else {
        data.host = kLocationLocalMachine;
        data.account.clear();
    }
}

WBFoundDocumentsReader::WBFoundDocumentsReader(WBWimbrelManager& manager, const std::string& host)
    : mManager(manager), mDefaults(1)
{
    const auto empty = std::make_shared<const std::string>();
    // The first set of defaults is the connection's host with everything else empty. It makes sure
    // that mDefaults.back() exists even when a document comes before any DefaultData.
    mDefaults.back() = {std::make_shared<const std::string>(host), empty, empty, empty, 0};
}

// Stores one child of the answer without calling the delegate, so it can run before the answer is
// complete. Children must come in document order, as tags and defaults apply to what follows them.
void WBFoundDocumentsReader::Read(mxml_node_t* child)
{
    if (NameIs(child, WP::tag)) {
        int tag = 0;
        XMLHelper::GetInt(child, nullptr, tag);
        // A tag takes a place among the documents, so that Deliver announces it exactly where it
        // stood in the answer.
        mEntries.push_back({tag, {}, kTagEntry});
        mTagSeen = true;
    } else if (NameIs(child, WP::error)) {
        int value = 0;
        XMLHelper::GetInt(child, nullptr, value);
        // An error value of 0 leaves mError as it is; values without a case of their own become
        // kWBErrorOther.
        if (value == 1)
            mError = kWBErrorSearchFailed;
        else if (value == 2)
            mError = kWBErrorNoLocations;
        else if (value == 3)
            mError = kWBErrorQueryTooBroad;
        else if (value == WP::errorIndexRebuilding)
            mError = kWBErrorIndexRebuilding;
        else if (value == WP::errorNothingToFind)
            mError = kWBErrorNothingToFind;
        else if (value != 0)
            mError = kWBErrorOther;
    } else if (NameIs(child, WP::defaultData)) {
        WBQueryDelegate::DocData read;
        // Starts from the type in force, because the extraction leaves it alone when the element
        // has none.
        read.itemType = mDefaults.back().itemType;
        mManager.ExtractAllLocationData(child, read);
        Location next = mDefaults.back();
        // Fields without an element go on sharing the previous string; only those present get a
        // new one.
        const auto take = [&](const char* name, std::string& value, std::shared_ptr<const std::string>& field) {
            if (Child(child, name))
                field = std::make_shared<const std::string>(std::move(value));
        };
        take(WP::host, read.host, next.host);
        take(WP::account, read.account, next.account);
        take(WP::locationType, read.locationType, next.locationType);
        take(WP::database, read.database, next.database);
        next.itemType = read.itemType;
        // Appended and not changed in place, since earlier documents refer to their defaults by
        // index: those before the first DefaultData use 0, those after it use 1.
        mDefaults.push_back(std::move(next));
    } else if (NameIs(child, WP::document)) {
        // Matches before the first tag belong to no search.
        WBQueryDelegate::RankedDoc doc;
        if (!mTagSeen || !Child(child, WP::id) || !Child(child, WP::rank) ||
            !XMLHelper::GetInt(child, WP::id, doc.id) || !XMLHelper::GetFloat(child, WP::rank, doc.rank))
            return;
        WBQueryDelegate::DocData data;
        data.itemType = mDefaults.back().itemType;
        // Stays -1 when the document lacks required data; Deliver then passes the match with a
        // null data pointer.
        int32_t index = -1;
        unsigned own = 0;
        if (ReadDocumentData(child, data, true)) {
            mManager.ExtractAllLocationData(child, data);
            // Records which location fields the document brought itself, so that Deliver fills in
            // only the others. With its own host and database, just account and location type come
            // from the defaults.
            own = (Child(child, WP::host) ? kOwnHost : 0) | (Child(child, WP::account) ? kOwnAccount : 0) |
                  (Child(child, WP::locationType) ? kOwnLocationType : 0) |
                  (Child(child, WP::database) ? kOwnDatabase : 0);
            // Taken before the push, so it is the position the data is about to get: 0 for the
            // first document with data.
            index = static_cast<int32_t>(mData.size());
            mData.push_back(std::move(data));
        }
        mEntries.push_back({0, doc, index, static_cast<int32_t>(mDefaults.size() - 1), own});
    } else if (NameIs(child, WP::lowRelevanceDocsCount)) {
        XMLHelper::GetInt(child, nullptr, mLowRelevance);
    }
}

// Replays the stored entries in their order. It moves the data out, so it can be called only once
// for a reader.
void WBFoundDocumentsReader::Deliver(WBQueryDelegate* delegate)
{
    if (!delegate)
        return;
    for (const Entry& entry : mEntries) {
        // Tested before the sign check below, as the mark for a tag is not an index into mData.
        if (entry.data == kTagEntry) {
            delegate->WillReceiveMatches(&mManager, entry.tag);
        } else if (entry.data < 0) {
            delegate->ReceiveMatch(&entry.doc, nullptr);
        } else {
            WBQueryDelegate::DocData data = std::move(mData[entry.data]);
            const Location& defaults = mDefaults[entry.defaults];
            if (!(entry.ownLocation & kOwnHost))
                data.host = *defaults.host;
            if (!(entry.ownLocation & kOwnAccount))
                data.account = *defaults.account;
            if (!(entry.ownLocation & kOwnLocationType))
                data.locationType = *defaults.locationType;
            if (!(entry.ownLocation & kOwnDatabase))
                data.database = *defaults.database;
            // Comes after the defaults are filled in, since a document without its own host is
            // judged by the default one.
            mManager.RearrangeLocationData(data);
            delegate->ReceiveMatch(&entry.doc, &data);
        }
    }
    // Closes the answer once, even if it held no document; without a tag no search was announced
    // and there is nothing to close.
    if (mTagSeen)
        delegate->DidReceiveMatches(mLowRelevance, mError);
}

namespace {

// Given to mxml as the custom node's destructor, so the reader is deleted together with the
// answer's tree.
void DeleteReader(void* reader)
{
    delete static_cast<WBFoundDocumentsReader*>(reader);
}

}  // namespace

// Finds the reader that the taker attached to this list, or null if none was. The tree still owns
// it, so the pointer is good only as long as the tree.
WBFoundDocumentsReader* WBFoundDocumentsReader::Taken(mxml_node_t* list)
{
    // Only the taker adds custom nodes to a received tree.
    for (mxml_node_t* child = mxmlGetFirstChild(list); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_CUSTOM)
            return static_cast<WBFoundDocumentsReader*>(const_cast<void*>(mxmlGetCustom(child)));
    return nullptr;
}

// Returns true when the record has been read into the list's reader, and false, with the record
// unread, when it is not part of a found documents answer.
bool WBFoundDocumentsTaker::Take(mxml_node_t* list, mxml_node_t* record)
{
    if (!NameIs(list, WP::foundDocuments) || !NameIs(mxmlGetParent(list), WP::wimbrelQueryResult))
        return false;
    // The list's user data keeps the reader between calls, so that all records of one list go to
    // the same reader.
    auto* reader = static_cast<WBFoundDocumentsReader*>(mxmlGetUserData(list));
    if (!reader) {
        auto made = std::make_unique<WBFoundDocumentsReader>(mManager, mHost);
        // The node owns the reader only once it has been created; if that fails, made still frees
        // it.
        if (!mxmlNewCustom(list, made.get(), &DeleteReader))
            return false;
        reader = made.release();
        mxmlSetUserData(list, reader);
    }
    reader->Read(record);
    return true;
}

void WBWimbrelManager::ProcessFoundDocuments(mxml_node_t* element)
{
    // A long answer was read while it arrived; a short one is read here.
    if (WBFoundDocumentsReader* taken = WBFoundDocumentsReader::Taken(element)) {
        taken->Deliver(mQueryDelegate);
        return;
    }
    // This reader lives only for the call, which is enough because everything is delivered before
    // it returns.
    WBFoundDocumentsReader reader(*this, mHost);
    ForEachChildElement(element, [&](mxml_node_t* child) { reader.Read(child); });
    reader.Deliver(mQueryDelegate);
}

// Unlike the reader for found documents, this one delivers while it walks the reply, so the tag
// and the defaults must stand before the documents they apply to.
void WBWimbrelManager::ProcessDocumentsData(mxml_node_t* element)
{
    bool tagSeen = false, announced = false;
    int tag = 0, delivered = 0, error = kWBErrorNone;
    DocData defaults;
    defaults.host = mHost;
    ForEachChildElement(element, [&](mxml_node_t* child) {
        if (NameIs(child, WP::tag)) {
            XMLHelper::GetInt(child, nullptr, tag);
            tagSeen = true;
        } else if (NameIs(child, WP::error)) {
            int value = 0;
            XMLHelper::GetInt(child, nullptr, value);
            if (value == WP::errorIndexRebuilding)
                error = kWBErrorIndexRebuilding;
            else if (value != 0)
                error = kWBErrorOther;
        } else if (NameIs(child, WP::defaultData)) {
            // Defaults add up: a second DefaultData replaces only the fields it carries and leaves
            // the earlier ones in force.
            ExtractAllLocationData(child, defaults);
        } else if (NameIs(child, WP::document)) {
            int id = 0;
            if (!Child(child, WP::id) || !XMLHelper::GetInt(child, WP::id, id))
                return;
            DocData data = LocationDefaults(defaults);
            if (!ReadDocumentData(child, data, false) || !mQueryDelegate)
                return;
            ExtractAllLocationData(child, data);
            RearrangeLocationData(data);
            if (!tagSeen)
                return;
            // The delegate is told once, before the first document, with that document's ID.
            if (!announced) {
                mQueryDelegate->WillReceiveDocData(this, tag, id);
                announced = true;
            }
            // The first argument counts the documents actually delivered, from 0; skipped ones
            // leave no gap.
            mQueryDelegate->ReceiveDocData(delivered++, id, data);
        }
    });
    // A reply without a document with data still ends its request.
    if (!announced && tagSeen && mQueryDelegate) {
        // The ID -1 tells the delegate that no document follows; the end, with its count of 0 and
        // any error, is reported right after.
        mQueryDelegate->WillReceiveDocData(this, tag, -1);
        announced = true;
    }
    if (announced)
        mQueryDelegate->DidReceiveDocData(delivered, error);
}

// Sends everything in a single call. Fields missing from the reply arrive as empty strings, and a
// missing tag as 0.
void WBWimbrelManager::ProcessDocumentContent(mxml_node_t* element)
{
    int tag = 0;
    XMLHelper::GetConditionalInt(element, WP::tag, tag);
    std::string content, title, displayName, people, keywords, otherMetadata, tags;
    XMLHelper::GetConditionalString(element, WP::content, content);
    XMLHelper::GetConditionalString(element, WP::title, title);
    XMLHelper::GetConditionalString(element, WP::displayName, displayName);
    XMLHelper::GetConditionalString(element, WP::people, people);
    XMLHelper::GetConditionalString(element, WP::keywords, keywords);
    XMLHelper::GetConditionalString(element, WP::otherMetadata, otherMetadata);
    XMLHelper::GetConditionalString(element, WP::tags, tags);
    if (mQueryDelegate)
        mQueryDelegate->ReceiveDocContent(this, tag, content, title, displayName, people, keywords, otherMetadata,
                                          tags);
}

void WBWimbrelManager::SendLogin()
{
    // If the source does not accept the server's identity, no credentials are sent. mSource must
    // not be null here; ProcessIndexInfo has checked that.
    if (!mSource->CheckServerIdentity())
        return;
    Login(mSource->GetUserName(), mSource->GetPassword(), mSource->LocalLoginKey(),
          mSource->ConnectsAsAdministrator(), mSource->ForcesAdministrator());
}
