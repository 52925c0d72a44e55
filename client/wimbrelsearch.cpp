/*
 * Implements the C entry points through which a client drives a search center and its sources.
 * Handles are plain object pointers passed as void*, cast back here and mostly forwarded to
 * SearchCenter, SearchSource or the source's starter or index manager. SearchCenterList is the
 * shared state: creating a center enters it there, releasing takes it out, and the validation
 * functions search it to tell whether a handle still counts. Adding, removing or giving a login to
 * a source also saves the settings. Connecting goes up from a source to its parents, while
 * quitting goes down to its children first.
 */
#include "client/wimbrelsearch.h"

#include <algorithm>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/startermanager.h"
#include "client/wimbrelmanager.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace {

// The cast checks nothing: the handle must come from WBInitSearchCenter and not have been
// released. A doubtful pointer goes through _WBValidateSearchCenter first.
SearchCenter* Center(WBSearchCenterRef center) { return static_cast<SearchCenter*>(center); }
SearchSource* Source(WBSourceRef source) { return static_cast<SearchSource*>(source); }

// Constructing a std::string from a null pointer is undefined, so a null C string from the caller
// becomes an empty one.
std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

WBSearchCenterRef WBInitSearchCenter(WBNeedIdleProc needIdle, void* userData, bool multiIndex, bool serverEdition)
{
    auto* center = new SearchCenter(needIdle, userData, multiIndex, serverEdition);
    // From here on the validation functions can find this center and its sources.
    SearchCenterList().push_back(center);
    return center;
}

void WBReleaseSearchCenter(WBSearchCenterRef centerRef)
{
    SearchCenter* center = Center(centerRef);
    auto& list = SearchCenterList();
    // Leaves the list before the delete, so that no validation walks into a center that is being
    // destroyed.
    list.erase(std::remove(list.begin(), list.end(), center), list.end());
    delete center;
}

void WBIdle(WBSearchCenterRef center)
{
    Center(center)->IdleAll();
}

void WBRegisterSourceNotification(WBSearchCenterRef center, WBSourceNotificationProc callback, void* userData)
{
    Center(center)->RegisterSourceNotification(callback, userData);
}

void WBUnregisterSourceNotification(WBSearchCenterRef center, void* userData)
{
    Center(center)->UnregisterSourceNotification(userData);
}

void WBGetSourceChange(WBSearchCenterRef center, void* userData, WBSourceRef* source, bool* removed)
{
    WBGetSourceChangeAndUserInteractions(center, userData, source, removed, nullptr, nullptr, nullptr);
}

// removed and mountRequest are handed straight to the center, whereas reason and error go through
// locals because their types differ from the API's integer codes or their pointers may be null.
// When no change is found, the source out value is still written, but reasonOut and launchError
// keep whatever the caller had in them.
void WBGetSourceChangeAndUserInteractions(WBSearchCenterRef center, void* userData, WBSourceRef* sourceOut,
                                          bool* removed, bool* mountRequest, WBDisconnectReasonCode* reasonOut,
                                          WBErrorCodeValue* launchError)
{
    SearchSource* source = nullptr;
    WBDisconnectReason reason = kWBReasonNone;
    int error = 0;
    const bool found = Center(center)->GetSourceChange(userData, &source, removed, mountRequest, &reason, &error);
    if (sourceOut)
        *sourceOut = source;
    if (!found)
        return;
    if (reasonOut)
        *reasonOut = reason;
    if (launchError)
        *launchError = error;
}

// Only compares addresses and does not dereference the pointer, so a handle whose object is gone
// can be passed. A match also needs a source that is staying, is logged in as administrator and
// has an index manager; a collection whose login has ended therefore yields null.
WBCollectionRef _WBValidateCollection(void* pointer)
{
    if (!pointer)
        return nullptr;
    for (SearchCenter* center : SearchCenterList())
        for (const std::unique_ptr<SearchSource>& source : center->Sources())
            if (source->GetCollection() == pointer && !source->IsBeingRemoved() && source->IsLoggedIn() &&
                source->IsAdministrator() && source->GetIndexManager())
                return pointer;
    return nullptr;
}

// Compares addresses like _WBValidateCollection, but asks less: a source that is disconnected or
// not logged in still passes, and only one being removed is turned down.
WBSourceRef _WBValidateSource(void* pointer)
{
    if (!pointer)
        return nullptr;
    for (SearchCenter* center : SearchCenterList())
        for (const std::unique_ptr<SearchSource>& source : center->Sources())
            if (source.get() == pointer && !source->IsBeingRemoved())
                return pointer;
    return nullptr;
}

bool _WBValidateSearchCenter(void* pointer)
{
    const auto& list = SearchCenterList();
    return std::find(list.begin(), list.end(), pointer) != list.end();
}

void WBSplitPathname(WBSearchCenterRef center, const char* path, const char** folder, const char** name)
{
    Center(center)->SplitPathname(path, folder, name);
}

void WBConcatPathAndFilename(WBSearchCenterRef center, const char* folder, const char* name, const char** path)
{
    Center(center)->ConcatPathAndFilename(folder, name, path);
}

// The host serves twice in the call below, as first argument and again near the end. The returned
// handle remains the center's property; the caller does not free it.
WBSourceRef WBAddSource(WBSearchCenterRef centerRef, const char* host, int32_t port, bool userAdded, bool connect,
                        bool asAdministrator)
{
    SearchCenter* center = Center(centerRef);
    SearchSource* source = center->AddStarterSource(Text(host), port, userAdded, connect, asAdministrator, false,
                                                    false, false, Text(host), nullptr);
    center->SaveSettings();
    return source;
}

void WBRemoveSource(WBSourceRef sourceRef)
{
    SearchSource* source = Source(sourceRef);
    // Index sources and starters the user did not add stay in place, in line with the removable
    // field of WBGetSourceInfos; for them the call only saves the settings.
    if (source->GetKind() == SearchSource::kStarter && source->IsUserAdded())
        source->GetSearchCenter()->RemoveSource(source);
    source->GetSearchCenter()->SaveSettings();
}

// The strings in the result are borrowed pointers, not copies, so a client that keeps them past
// later calls must copy them.
void WBGetSourceInfos(WBSourceRef sourceRef, WBSourceInfos* infos)
{
    if (!infos)
        return;
    SearchSource* source = Source(sourceRef);
    const bool isIndex = source->GetKind() == SearchSource::kIndex;
    WBWimbrelManager* manager = source->GetIndexManager();
    *infos = WBSourceInfos{};
    infos->sourceID = source->GetSourceID();
    // A nameless index gets the fixed key kIndexedFilesNameKey, a nameless starter its host: a
    // starter on "alpha" without a name shows as "alpha".
    if (!source->GetName().empty())
        infos->name = source->GetName().c_str();
    else
        infos->name = isIndex ? kIndexedFilesNameKey : source->GetHost().c_str();
    infos->host = source->GetHost().c_str();
    infos->parent = source->GetParent();
    infos->local = source->IsLocal();
    infos->index = isIndex;
    infos->loginType = source->GetLoginType();
    infos->runningState = source->GetRunningState();
    infos->error = source->GetLaunchError();
    infos->connectionState = source->GetConnectionState();
    infos->disconnectReason = source->GetDisconnectReason(false);
    infos->removable = !isIndex && source->IsUserAdded();
    infos->mounted = source->IsMounted();
    infos->shared = isIndex && manager && !manager->GetIndexSharedRoot().empty();
    // shared is true only when manager is non-null, so testing it first guards the dereference.
    infos->autoMountPossible = infos->shared && !manager->GetIndexSharedVolumeURL().empty();
    infos->kind = isIndex ? 2 : 1;
    infos->server = source->GetServer();
    infos->collection = source->GetCollection();
    // Filled only while the source has a collection of its own; without one it stays null even if
    // the parent has a server.
    infos->parentServer =
        source->GetCollection() && source->GetParent() ? source->GetParent()->GetServer() : nullptr;
    source->IsConnectionSecure(&infos->encrypted, &infos->trusted);
    infos->certificateState = source->GetCertificateState();
}

bool WBIsSourceLoggedIn(WBSourceRef sourceRef)
{
    return Source(sourceRef)->IsLoggedIn();
}

// An index has no starter manager and so gives -1, which keeps it apart from a starter that listed
// 0 indexes.
int32_t WBGetListedIndexCount(WBSourceRef sourceRef)
{
    const WBStarterManager* starter = Source(sourceRef)->GetStarterManager();
    return starter ? starter->ListedIndexCount() : -1;
}

void WBGetSourceCertificates(WBSourceRef sourceRef, const char** presented, const char** remembered)
{
    SearchSource* source = Source(sourceRef);
    if (presented)
        *presented = source->GetPresentedCertificate().c_str();
    if (remembered)
        *remembered = source->GetRememberedCertificate().c_str();
}

int32_t WBGetSourcePort(WBSourceRef sourceRef)
{
    return Source(sourceRef)->GetPort();
}

void WBAcceptSourceCertificate(WBSourceRef sourceRef)
{
    Source(sourceRef)->AcceptPresentedCertificate();
}

void WBAllowClearTextLogin(WBSourceRef sourceRef, bool allow)
{
    Source(sourceRef)->SetClearTextLoginAllowed(allow);
}

WBPasswordStoreStateValue WBPasswordStoreState(WBSearchCenterRef center)
{
    // The state is returned as the keeper's own number, without a translation table. These checks
    // stop the build if one of the two enumerators is renumbered on one side only.
    static_assert(static_cast<int>(kWBPasswordStoreRefused) == static_cast<int>(PasswordKeeper::kRefused));
    static_assert(static_cast<int>(kWBPasswordStoreLocked) == static_cast<int>(PasswordKeeper::kLockedStore));
    return Center(center)->Passwords().GetState();
}

int32_t WBTakePasswordKeepProblem(WBSearchCenterRef center)
{
    return Center(center)->TakePasswordKeepProblem();
}

int32_t WBPasswordStoreTimeLimit(WBSearchCenterRef center)
{
    return Center(center)->Passwords().TimeLimitMilliseconds();
}

int32_t WBGetSourceStoredPasswordProblem(WBSourceRef sourceRef)
{
    static_assert(static_cast<int>(kWBStoredPasswordNoAnswer) == static_cast<int>(PasswordKeeper::kNoAnswer));
    // This one guards a value returned by WBPasswordStoreState; the check above it concerns the
    // problem code returned here.
    static_assert(static_cast<int>(kWBPasswordStoreSilent) == static_cast<int>(PasswordKeeper::kSilent));
    return Source(sourceRef)->StoredPasswordProblem();
}

// Counts index sources by running state, leaving out starters and sources being removed. Indexes
// in states 2, 2 and 3 give running 2, launchFailed 1 and 0 for the rest.
void WBGetSyntheticSourceInfo(WBSearchCenterRef center, int32_t* stopped, int32_t* launching, int32_t* running,
                              int32_t* launchFailed, int32_t* quitting)
{
    int32_t counts[5] = {0, 0, 0, 0, 0};
    for (const std::unique_ptr<SearchSource>& source : Center(center)->Sources()) {
        const int state = source->GetRunningState();
        // The state is used as an array index, so a value outside 0 to 4 is skipped rather than
        // counted.
        if (source->GetKind() == SearchSource::kIndex && !source->IsBeingRemoved() && state >= 0 && state < 5)
            ++counts[state];
    }
    // The order must follow the running state numbers, since counts[i] goes to outputs[i].
    int32_t* outputs[5] = {stopped, launching, running, launchFailed, quitting};
    for (int i = 0; i < 5; ++i)
        if (outputs[i])
            *outputs[i] = counts[i];
}

// For an index, asks for its info and returns that request's tag, and also has the parent starter
// refresh its list. For a starter only the list is asked for, and the result is 0 because there is
// no tag to follow.
int32_t WBUpdateSourceStatus(WBSourceRef sourceRef)
{
    SearchSource* source = Source(sourceRef);
    int32_t tag = 0;
    if (WBWimbrelManager* manager = source->GetIndexManager()) {
        tag = manager->GetIndexInfo();
        if (source->GetParent() && source->GetParent()->GetStarterManager())
            source->GetParent()->GetStarterManager()->GetSources();
    } else if (WBStarterManager* manager = source->GetStarterManager()) {
        manager->GetSources();
    }
    return tag;
}

void WBSetSourceLogin(WBSourceRef sourceRef, const char* userName, const char* password, bool remember)
{
    SearchSource* source = Source(sourceRef);
    source->SetLogin(Text(userName), Text(password), remember);
    source->GetSearchCenter()->SaveSettings();
}

// Climbs to the topmost parent and connects downwards, so an index's starter is asked before the
// index itself. Connecting does not wait, so the parent may still be under way when the child's
// turn comes. A source already connecting or connected is left alone, and port 0 means there is
// nothing to connect to yet.
void WBConnectSource(WBSourceRef sourceRef, bool asAdministrator, bool forceAdministrator)
{
    SearchSource* source = Source(sourceRef);
    if (source->GetParent())
        WBConnectSource(source->GetParent(), asAdministrator, forceAdministrator);
    if (source->GetConnectionState() == kWBNotConnected && source->GetPort() != 0)
        source->Connect(asAdministrator, forceAdministrator);
}

void WBDisconnectSource(WBSourceRef sourceRef)
{
    Source(sourceRef)->Disconnect();
}

void WBSetSourceMountPoint(WBSourceRef sourceRef, bool mounted, const char* path)
{
    SearchSource* source = Source(sourceRef);
    WBWimbrelManager* manager = source->GetIndexManager();
    // Only an index with a shared root can be mounted, the same condition that sets shared in
    // WBGetSourceInfos; otherwise the call is ignored.
    if (!manager || manager->GetIndexSharedRoot().empty())
        return;
    source->SetMounted(mounted, Text(path));
}

bool WBSourceAutomountMountPoint(WBSourceRef source)
{
    return Source(source)->AutomountMountPoint();
}

// Quits a starter or an index over its administrator connection. doNotRelaunch matters only for an
// index, which is then marked inactive under its source ID; a starter ignores it.
void WBQuitSource(WBSourceRef sourceRef, bool doNotRelaunch, bool withChildren)
{
    SearchSource* source = Source(sourceRef);
    SearchCenter* center = source->GetSearchCenter();
    if (withChildren) {
        // Walks a copy of the child list, so the loop holds even if quitting a child alters the
        // original. Children are quit without doNotRelaunch and are therefore not marked inactive.
        for (SearchSource* child : std::vector<SearchSource*>(source->GetChildren()))
            if (child->GetKind() == SearchSource::kIndex && child->GetCollection() && !child->IsBeingRemoved())
                WBQuitSource(child, false, false);
    }
    // Tested after the children, so they are asked to quit even when this source itself has no
    // administrator login.
    if (!source->IsLoggedIn() || !source->IsAdministrator())
        return;
    if (WBStarterManager* starter = source->GetStarterManager()) {
        // Asked to quit: not started again when it ends.
        if (source == center->LocalStarterSource())
            center->StopLocalStarterRelaunch();
        source->SetRunningState(kWBRunningQuitRequested);
        starter->SendAdminCommand(StarterProtocol::quit);
        // The thread reads nothing while idle: it ends the connection itself
        // once the quit is through, rather than show a server that is gone.
        starter->Disconnect();
        // Released right away (the application quitting), the client still
        // delivers the quit.
        starter->DeliverQueuedQuit();
        center->NotifySourceChanged(source);
    } else if (WBWimbrelManager* index = source->GetIndexManager()) {
        // Same order as for a starter: the quit command is queued before the disconnect, and
        // delivery of the queued quit comes after both. The notification follows once the state
        // has been set.
        source->SetRunningState(kWBRunningQuitRequested);
        index->SendAdminCommand(WimbrelProtocol::quit);
        index->Disconnect();
        index->DeliverQueuedQuit();
        center->NotifySourceChanged(source);
        if (doNotRelaunch)
            center->SetInactive(source->GetSourceID(), true);
    }
}
