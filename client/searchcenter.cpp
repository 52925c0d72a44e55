/*
 * Keeps the list of search sources, starters and the indexes they list, and moves their
 * connections, launches and rebuilds forward. The work is done in rounds: something calls
 * CallNeedIdle to wake the host, and IdleAll then takes password answers, checks launches, applies
 * browsing events, polls managers and asks starters about indexes that should have stopped.
 * Browsing events are queued under mMutex and reach the source list only in Idle. Each change to a
 * source goes through NotifySourceChanged into one queue per registration, which the host empties
 * with GetSourceChange. A source being removed is flagged first, and lookups by address or ID then
 * pass over it.
 */
#include "client/searchcenter.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "client/adminmodels.h"
#include "client/discovery.h"
#include "client/startermanager.h"
#include "client/wimbrelsearch.h"
#include "foundation/net/netconnection.h"
#include "foundation/platform/processservices.h"
#include "foundation/text/utfconverter.h"

namespace {

// How often a starter is asked for its list while an index waits to be rebuilt.
constexpr double kRebuildAskSeconds = 0.5;

// Whether a host DNS-SD gave names this machine: by its address, or as this
// machine's multicast-DNS name ("<host name>.local"), which the system's
// resolver may not know.
bool IsThisMachine(const std::string& host)
{
    // The address test comes first, as it settles loopback and numeric hosts without needing this
    // machine's name.
    CNetConnection connection;
    if (connection.IsLocalHost(host))
        return true;
    std::string name;
    try {
        connection.GetLocalHostName(&name);
    } catch (...) {
        // If the machine's name cannot be read, the host counts as another machine.
        return false;
    }
    auto lower = [](std::string text) {
        // The unsigned char parameter matters: tolower is undefined for negative values, which
        // plain char can give for non-ASCII bytes.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    // Only the part before the first dot is compared, so a machine called "Den.example.net" gives
    // "den" and matches "DEN.local". The host must come without a trailing dot, which Idle strips.
    // An empty short name is refused, or ".local" would match.
    const std::string shortName = lower(name.substr(0, name.find('.')));
    return !shortName.empty() && lower(host) == shortName + ".local";
}

}  // namespace

// Holds plain pointers and owns none of the centers. The static inside the function is built on
// first use, so it is ready even for callers that run during static initialisation.
std::vector<SearchCenter*>& SearchCenterList()
{
    static std::vector<SearchCenter*> list;
    return list;
}

SearchCenter::SearchCenter(WBNeedIdleCallback needIdle, void* needIdleData, bool multiIndex, bool serverEdition)
    : mMultiIndex(multiIndex), mServerEdition(serverEdition), mNeedIdle(needIdle), mNeedIdleData(needIdleData)
{
    // Once started, discovery can report services to this object from its own thread, so the
    // members those reports use must already be built.
    if (multiIndex) {
        mDiscovery = std::make_unique<ServiceDiscovery>(this);
        mDiscovery->Start(serverEdition);
    }
}

SearchCenter::~SearchCenter()
{
    EndLocalFilesystemIndexer();
    // Never waits for the store; no wake-up comes after this.
    mPasswordKeeper.reset();
    // The browsing thread stops before anything it reaches goes.
    mDiscovery.reset();
    // Children first: an index's manager may still notify its parent.
    for (auto it = mSources.rbegin(); it != mSources.rend(); ++it)
        it->reset();
    // Until this point the vector keeps its length, with null in the slots already reset.
    mSources.clear();
}

// Only wakes the host; the work itself waits for the next idle round. It may run on the browsing
// thread, and it does nothing if the host gave no callback.
void SearchCenter::CallNeedIdle()
{
    if (mNeedIdle)
        mNeedIdle(this, mNeedIdleData);
}

// Compares addresses without reading through the pointer, so it can be asked about a pointer whose
// source may already be gone.
bool SearchCenter::OwnsSource(const SearchSource* source) const
{
    return std::any_of(mSources.begin(), mSources.end(),
                       [&](const std::unique_ptr<SearchSource>& owned) { return owned.get() == source; });
}

// The keeper is made on first use, so TakePasswordAnswers can return at once when no password was
// ever asked for. Its callback captures this center, which is why the destructor resets the keeper
// early.
PasswordKeeper& SearchCenter::Passwords()
{
    if (!mPasswordKeeper)
        mPasswordKeeper = std::make_unique<PasswordKeeper>([this] { CallNeedIdle(); });
    return *mPasswordKeeper;
}

// Applies the answers to mRememberedLogins first and resumes the waiting logins afterwards, so
// that a resumed login finds its password already filled in.
void SearchCenter::TakePasswordAnswers()
{
    if (!mPasswordKeeper)
        return;
    bool stateChanged = false;
    const std::vector<PasswordKeeper::Answer> answers = mPasswordKeeper->TakeAnswers(&stateChanged);
    bool forgotten = false;
    for (const PasswordKeeper::Answer& answer : answers) {
        // An answer belongs to a login when the prefixed identifier and the account both match.
        // Logins not marked as held in the password store are left alone.
        const auto same = [&](const LoginInfo& info) {
            return kPasswordServicePrefix + info.identifier == answer.service && info.userName == answer.account &&
                   info.inPasswordStore;
        };
        // An answer that is not a lookup means a password could not be kept. Only the first such
        // problem is recorded, and none once the user has been told.
        if (!answer.lookup) {
            // Told once: the store is not asked again this run.
            if (!mPasswordKeepProblemTold && mPasswordKeepProblem == 0)
                mPasswordKeepProblem = answer.outcome == PasswordKeeper::kNoAnswer ? kWBStoredPasswordNoAnswer
                                                                                   : kWBStoredPasswordFailed;
            // A password the store did not keep is not remembered.
            const auto kept = std::remove_if(mRememberedLogins.begin(), mRememberedLogins.end(), same);
            // Accumulated over all answers, so a later answer that matches no login cannot clear
            // it. It is worked out before the erase, which invalidates the iterator.
            forgotten = forgotten || kept != mRememberedLogins.end();
            mRememberedLogins.erase(kept, mRememberedLogins.end());
            continue;
        }
        for (LoginInfo& info : mRememberedLogins) {
            // Only an empty password is filled, so one entered while the lookup was running is not
            // overwritten by the stored one.
            if (same(info) && info.password.empty()) {
                info.password = answer.password;
                info.storeOutcome = answer.outcome;
            }
        }
    }
    if (!answers.empty() || stateChanged) {
        for (size_t i = 0; i < mSources.size(); ++i)
            mSources[i]->ResumeLoginAfterPasswordLookup();
    }
    // A password kept back until the store's presence was known goes now.
    if (stateChanged || forgotten)
        SaveSettings();
}

// Runs one round of work. It does not wait for anything: whatever is still pending at the end
// calls CallNeedIdle to get another round.
void SearchCenter::IdleAll()
{
    TakePasswordAnswers();
    if (mIndexerLaunch.pending)
        CheckLocalFilesystemIndexerFinishedLaunching();
    if (mStarterLaunch.pending)
        CheckLocalStarterFinishedLaunching();
    CheckLocalStarterRelaunch();
    Idle();
    // By index: polling may add sources (a starter's list).
    for (size_t i = 0; i < mSources.size(); ++i) {
        SearchSource* source = mSources[i].get();
        const int state = source->GetConnectionState();
        // A manager can still be connected after its source's state has moved on, so it is polled
        // until its connection has really ended.
        if (state == kWBConnecting || state == kWBConnected || source->GetManager()->IsConnected())
            source->GetManager()->Poll();
    }
    // Requests made while an idle connection ended, and connects asked
    // while an ended connection's thread was still going, connect once its
    // thread is gone (it queues nothing more that would call for an idle).
    bool reconnectDue = false;
    for (size_t i = 0; i < mSources.size(); ++i) {
        if (mSources[i]->ReconnectDueForWaitingRequests() && mSources[i]->GetConnectionState() == kWBNotConnected)
            reconnectDue = true;
        if (mSources[i]->ConnectDueOnceThreadGone())
            reconnectDue = true;
    }
    if (reconnectDue)
        CallNeedIdle();
    if (!mUpdateQueue.empty())
        ProcessUpdateQueue();
    // Indexes waiting for their starter to list them stopped: one quitting
    // after its connection ended, one to be rebuilt once stopped.
    std::vector<SearchSource*> waiting = mRebuildDue;
    for (size_t i = 0; i < mSources.size(); ++i) {
        SearchSource* source = mSources[i].get();
        if (source->GetKind() != SearchSource::kIndex || source->IsBeingRemoved() ||
            source->GetRunningState() != kWBRunningQuitRequested ||
            source->GetConnectionState() != kWBNotConnected || source->GetManager()->IsConnected())
            continue;
        WBStarterManager* starter = source->GetParent() ? source->GetParent()->GetStarterManager() : nullptr;
        // Only a connected starter that has accepted the login can list its indexes, and that list
        // is what confirms that an indexer has ended.
        if (starter && starter->IsLoggedIn() && starter->GetConnectionState() == kWBConnected) {
            // Added to the local copy only. AddQuerySource launches whatever it finds stopped in
            // mRebuildDue, so an index that is merely quitting must not get in there.
            waiting.push_back(source);
        } else {
            // No starter to ask: stopped as its connection ended.
            source->SetRunningState(kWBRunningStopped);
            NotifySourceChanged(source);
        }
    }
    if (!waiting.empty()) {
        // The steady clock does not jump when the system time is set, so the interval holds. With
        // the last request at 100.0, a round at 100.3 asks nothing and one at 100.5 asks again.
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (now - mRebuildAskedAt >= kRebuildAskSeconds) {
            mRebuildAskedAt = now;
            std::vector<WBStarterManager*> asked;
            for (SearchSource* source : waiting) {
                WBStarterManager* starter = source->GetParent() ? source->GetParent()->GetStarterManager() : nullptr;
                // One list covers all the indexes of a starter, so each starter is asked once per
                // round however many of its indexes are waiting.
                if (starter && std::find(asked.begin(), asked.end(), starter) == asked.end()) {
                    starter->GetSources();
                    asked.push_back(starter);
                }
            }
        }
        // Asked for even when the interval has not passed yet; otherwise the rounds could stop
        // before the next request is due.
        CallNeedIdle();
    }
}

// Answers true once per rebuild: AddQuerySource adds the entry as it launches the index again, and
// the first call here uses it up.
bool SearchCenter::TakeReconnectAfterRebuild(const SearchSource* source)
{
    auto it = std::find(mRebuilt.begin(), mRebuilt.end(), source);
    if (it == mRebuilt.end())
        return false;
    mRebuilt.erase(it);
    return true;
}

// A rebuild passes through three lists: mRebuildList while the index is still to stop, mRebuildDue
// once it has stopped but its starter has not yet listed it so, and mRebuilt once it is launched
// again. This tests the middle stage.
bool SearchCenter::IsRebuildDue(const SearchSource* source) const
{
    return std::find(mRebuildDue.begin(), mRebuildDue.end(), source) != mRebuildDue.end();
}

void SearchCenter::Idle()
{
    // Held for the whole pass. AddStarterSource reaches NotifySourceChanged, which locks mMutex
    // again on the same thread, so the mutex has to be recursive.
    CMutexLocker lock(mMutex);
    std::vector<ServiceBrowserEvent> events;
    events.swap(mBrowserEvents);
    for (const ServiceBrowserEvent& event : events) {
        if (event.add) {
            std::string host = event.host;
            // DNS-SD gives fully qualified names: "den.local." becomes "den.local", the form that
            // IsThisMachine compares.
            if (!host.empty() && host.back() == '.')
                host.pop_back();
            // AddStarterSource compares hosts as text, so this machine's various names are reduced
            // to one address; otherwise the same starter could be listed twice.
            if (IsThisMachine(host))
                host = "127.0.0.1";
            // A starter found by browsing is listed but not connected. If one with this host and
            // port exists already, it is returned with its own name kept.
            SearchSource* source =
                AddStarterSource(host, event.port, false, false, false, false, false, false, event.name, nullptr);
            if (!source)
                continue;
            // Marks the starter as one that browsing may take away again. A service can be
            // announced more than once, hence the check.
            if (!IsBrowsedSource(source))
                mBrowsedSources.push_back(source);
            // Announced again before its indexes let it go: it stays.
            source->SetRemoveWhenIdle(false);
            continue;
        }
        // Only starters found by browsing under that name go: every one, as
        // one still waiting for its indexes may be an earlier instance.
        for (size_t i = 0; i < mSources.size(); ++i) {
            SearchSource* source = mSources[i].get();
            if (!source->GetName().empty() && source->GetName() == event.name && !source->IsUserAdded() &&
                !source->IsBeingRemoved() && source->GetKind() == SearchSource::kStarter &&
                IsBrowsedSource(source)) {
                source->SetRemoveWhenIdle(true);
                source->RemoveSourceIfNeeded(true);
            }
        }
    }
}

// Runs on the browsing thread, so it only queues the event. The lock is released before
// CallNeedIdle so that the host's callback does not run with mMutex held.
void SearchCenter::ServiceBrowserAddService(const std::string& name, const std::string& host, unsigned short port)
{
    {
        CMutexLocker lock(mMutex);
        mBrowserEvents.push_back({true, name, host, port});
    }
    CallNeedIdle();
}

void SearchCenter::ServiceBrowserRemoveService(const std::string& name)
{
    {
        CMutexLocker lock(mMutex);
        // Host and port stay empty because Idle matches a removal by service name alone.
        mBrowserEvents.push_back({false, name, std::string(), 0});
    }
    CallNeedIdle();
}

// Returns the starter already listed under this host and port, or adds one. For an existing
// starter only the connect arguments take effect; name, parent, userAdded and the launch options
// are ignored.
SearchSource* SearchCenter::AddStarterSource(const std::string& host, int port, bool userAdded, bool connect,
                                             bool administrator, bool forceAdministrator, bool launchStopped,
                                             bool rebuildLaunched, const std::string& name, SearchSource* parent)
{
    for (const std::unique_ptr<SearchSource>& source : mSources) {
        if (source->GetKind() == SearchSource::kStarter && !source->IsBeingRemoved() && source->GetHost() == host &&
            source->GetPort() == port) {
            if (connect && source->GetConnectionState() == kWBNotConnected)
                source->Connect(administrator, forceAdministrator);
            return source.get();
        }
    }
    auto created = std::make_unique<SearchSource>(this, SearchSource::kStarter, 0, host, port, userAdded,
                                                  kWBRunningStopped, false, false, std::string(), name, false);
    SearchSource* source = created.get();
    // Set before Connect, as these options say what to launch once the connection is made.
    source->GetStarterManager()->SetLaunchSourcesOnConnect(launchStopped, rebuildLaunched);
    if (parent)
        source->AttachToParent(parent);
    mSources.push_back(std::move(created));
    if (connect)
        source->Connect(administrator, forceAdministrator);
    NotifySourceChanged(source);
    return source;
}

// Brings an index up to date with what its starter lists, or adds it. For an index already known,
// only the address, name and running state are taken over; the mount details and userAdded count
// for a new one alone.
SearchSource* SearchCenter::AddQuerySource(int sourceID, const std::string& host, int port, bool userAdded,
                                           bool running, bool connect, bool administrator, bool forceAdministrator,
                                           bool mounted, bool hasMountPoint, const std::string& mountPoint,
                                           const std::string& name, SearchSource* parent, bool quitOnDisconnect)
{
    // An index belongs to the starter that lists it: the same source ID
    // under another starter is another index.
    for (const std::unique_ptr<SearchSource>& owned : mSources) {
        SearchSource* source = owned.get();
        if (source->GetKind() != SearchSource::kIndex || source->IsBeingRemoved() ||
            source->GetSourceID() != sourceID || source->GetParent() != parent)
            continue;
        const bool addressChanged = source->GetHost() != host || source->GetPort() != port || source->GetName() != name;
        if (addressChanged)
            source->SetHostPortAndName(host, port, name);
        if (IsRebuildDue(source)) {
            // Still listed as running means the old indexer has not ended, so the index stays in
            // mRebuildDue and a later round of IdleAll asks again.
            if (!running) {
                // The index changes lists before the launch, so whatever the launch sets off no
                // longer sees it as due.
                mRebuildDue.erase(std::remove(mRebuildDue.begin(), mRebuildDue.end(), source), mRebuildDue.end());
                mRebuilt.push_back(source);
                WBLaunchSource(source, true, false);
            }
            return source;
        }
        // Rows are the state known so far, in the order of WBRunningState; columns are listed as
        // stopped and listed as running. A list can lag behind a request: after a launch request,
        // "stopped" leaves kWBRunningLaunchRequested in place, and after a quit request, "running"
        // leaves kWBRunningQuitRequested. In the opposite column the request has been fulfilled.
        static constexpr WBRunningState kMerge[5][2] = {
            {kWBRunningStopped, kWBRunning},            {kWBRunningLaunchRequested, kWBRunning},
            {kWBRunningStopped, kWBRunning},            {kWBRunningLaunchFailed, kWBRunning},
            {kWBRunningStopped, kWBRunningQuitRequested},
        };
        const WBRunningState before = source->GetRunningState();
        // The range check keeps the table index within its five rows; a state outside them is left
        // as it is.
        const WBRunningState after =
            (before >= kWBRunningStopped && before <= kWBRunningQuitRequested) ? kMerge[before][running ? 1 : 0]
                                                                              : before;
        source->SetRunningState(after);
        // Lists may arrive every half second during a rebuild, so a listing that changes nothing
        // must not notify the host.
        if (after != before || addressChanged)
            NotifySourceChanged(source);
        // An index whose connection ended for a recorded reason is not reconnected merely because
        // its starter lists it again.
        if (connect && source->GetConnectionState() == kWBNotConnected &&
            source->GetDisconnectReason(false) == kWBReasonNone && after == kWBRunning)
            source->Connect(administrator, forceAdministrator);
        return source;
    }
    auto created = std::make_unique<SearchSource>(this, SearchSource::kIndex, sourceID, host, port, userAdded,
                                                  running ? kWBRunning : kWBRunningStopped, mounted, hasMountPoint,
                                                  mountPoint, name, quitOnDisconnect);
    SearchSource* source = created.get();
    mSources.push_back(std::move(created));
    if (connect && running)
        source->Connect(administrator, forceAdministrator);
    NotifySourceChanged(source);
    if (parent)
        source->AttachToParent(parent);
    return source;
}

// Takes the children down before their parent. The source is only disconnected and flagged here;
// it stays in mSources, so pointers to it remain valid after this call.
void SearchCenter::RemoveSource(SearchSource* source)
{
    // A copy, since removing a child may change the parent's own list.
    const std::vector<SearchSource*> children = source->GetChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        RemoveSource(*it);
    // Read before Disconnect, which can change it. The test at the end needs the earlier state: a
    // source that was connected gets no notice from here.
    const int state = source->GetConnectionState();
    source->Disconnect();
    // From here on AddStarterSource and AddQuerySource pass over this source, so adding the same
    // address or ID again makes a new one.
    source->SetBeingRemoved();
    // Searches waiting on an index that goes end for it now: its connection
    // may take long to end (a server busy with that very search), and what
    // it still sends no longer counts.
    if (source->GetKind() == SearchSource::kIndex)
        SourceDisconnected(source);
    source->SetUserAdded(false);
    if (state != kWBConnected)
        NotifySourceChanged(source);
}

void SearchCenter::NotifySourceChanged(SearchSource* source)
{
    // An index quit to be rebuilt is launched again once it has stopped and
    // its starter lists it stopped too (its indexer has ended): a launch
    // while the old indexer still runs would be refused.
    if (source->GetRunningState() == kWBRunningStopped &&
        std::find(mRebuildList.begin(), mRebuildList.end(), source) != mRebuildList.end()) {
        mRebuildList.erase(std::remove(mRebuildList.begin(), mRebuildList.end(), source), mRebuildList.end());
        if (!IsRebuildDue(source))
            mRebuildDue.push_back(source);
        // Clears the time of the last request, so the next idle round asks the starter without
        // waiting out the interval.
        mRebuildAskedAt = 0;
    }
    CMutexLocker lock(mMutex);
    // Forgets the local indexer once its process has ended, because the system may give the same
    // process ID to another program.
    if (mLocalIndexerPID != 0 && !GetProcessServices()->IsProcessRunning(mLocalIndexerPID))
        mLocalIndexerPID = 0;
    for (size_t i = 0; i < mRegistrations.size(); ++i) {
        SourceNotif& registration = mRegistrations[i];
        // One entry is enough for several changes, as GetSourceChange reads the source's state
        // when the entry is taken. The callback is skipped too, having been called when the entry
        // was queued.
        if (std::find(registration.queue.begin(), registration.queue.end(), source) != registration.queue.end())
            continue;
        registration.queue.push_back(source);
        // Called with mMutex held, so the callback must not wait for another thread that needs
        // this mutex.
        if (registration.callback)
            registration.callback(this, registration.userData);
    }
}


// A new registration starts with every current source in its queue, so the host learns of existing
// sources the same way as of later changes. The callback may be null for a host that simply calls
// GetSourceChange.
void SearchCenter::RegisterSourceNotification(WBSourceNotificationCallback callback, void* userData)
{
    bool any = false;
    {
        CMutexLocker lock(mMutex);
        SourceNotif registration{callback, userData, {}};
        for (const std::unique_ptr<SearchSource>& source : mSources)
            registration.queue.push_back(source.get());
        any = !registration.queue.empty();
        mRegistrations.push_back(std::move(registration));
    }
    // Called after the lock is released, and only if there is something to fetch.
    if (callback && any)
        callback(this, userData);
}

// The userData pointer identifies a registration. All registrations with that value go, along with
// any changes they have not yet fetched.
void SearchCenter::UnregisterSourceNotification(void* userData)
{
    CMutexLocker lock(mMutex);
    mRegistrations.erase(std::remove_if(mRegistrations.begin(), mRegistrations.end(),
                                        [&](const SourceNotif& registration) { return registration.userData == userData; }),
                         mRegistrations.end());
}

// Hands out one change per call, so the host repeats it until it returns false. Each output
// pointer may be null. When there is no change, only sourceOut is written, with null.
bool SearchCenter::GetSourceChange(void* userData, SearchSource** sourceOut, bool* removed, bool* mountRequest,
                                   WBDisconnectReason* reason, int* launchError)
{
    if (sourceOut)
        *sourceOut = nullptr;
    CMutexLocker lock(mMutex);
    for (auto it = mRegistrations.rbegin(); it != mRegistrations.rend(); ++it) {
        if (it->userData != userData || it->queue.empty())
            continue;
        SearchSource* source = it->queue.front();
        it->queue.pop_front();
        if (sourceOut)
            *sourceOut = source;
        // The order matters: TakeAskToMount is reached only once the source is connected and
        // logged in, so a mount request is not used up before it can be acted on.
        const bool ask = source->GetConnectionState() == kWBConnected && source->IsLoggedIn() &&
                         source->TakeAskToMount();
        if (mountRequest)
            *mountRequest = ask;
        if (removed)
            *removed = source->IsBeingRemoved();
        if (reason)
            *reason = source->GetDisconnectReason(true);
        if (launchError)
            *launchError = source->TakeLaunchError();
        return true;
    }
    return false;
}

void SearchCenter::SaveSettings()
{
    // Changes made while settings are being read would otherwise save a half-loaded state over the
    // full one.
    if (mLoadingSettings)
        return;
    // With a settings path everything is written there; without one, each source that is staying
    // saves its own remembered login.
    if (!mSettings.path.empty()) {
        WriteSearchCenterSettings(this);
        return;
    }
    for (const std::unique_ptr<SearchSource>& source : mSources)
        if (!source->IsBeingRemoved())
            source->SaveRemeberedLoginInfo();
}

bool SearchCenter::IsInactive(int sourceID) const
{
    return std::find(mInactiveSources.begin(), mInactiveSources.end(), sourceID) != mInactiveSources.end();
}

// Keeps at most one entry per source ID, so erasing a single one is enough to make the source
// active again.
void SearchCenter::SetInactive(int sourceID, bool inactive)
{
    auto it = std::find(mInactiveSources.begin(), mInactiveSources.end(), sourceID);
    if (inactive && it == mInactiveSources.end())
        mInactiveSources.push_back(sourceID);
    else if (!inactive && it != mInactiveSources.end())
        mInactiveSources.erase(it);
}

// --- Paths ---

void SearchCenter::SplitPathname(const char* pathText, const char** folderOut, const char** nameOut)
{
    // The results are stored in mSplitFolder and mSplitName, so the returned pointers hold only
    // until the next call. A null path is treated as empty and gives two empty strings.
    ustring path, folder, name;
    CUTFConverter::ConvertUTF8toUTF16(pathText ? pathText : "", path);
    if (!path.empty() && path[0] == '/') {
        const size_t slash = path.rfind('/');
        // The root keeps its slash: "/b.txt" gives "/" and "b.txt", while "/a/b.txt" gives "/a"
        // and "b.txt". A path ending in a slash gives an empty name.
        folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
        name = path.substr(slash + 1);
    } else if (!path.empty()) {
        const size_t last = path.rfind('\\');
        if (last == ustring::npos) {
            name = path;
        } else {
            name = path.substr(last + 1);
            // If the last backslash is also the first, it stays with the folder: "C:\b.txt" gives
            // "C:\" and "b.txt", because "C:" alone would mean the drive's current folder.
            // "C:\a\b.txt" gives "C:\a".
            folder = path.find('\\') == last ? path.substr(0, last + 1) : path.substr(0, last);
        }
    }
    CUTFConverter::ConvertUTF16toUTF8(folder, mSplitFolder);
    CUTFConverter::ConvertUTF16toUTF8(name, mSplitName);
    if (folderOut)
        *folderOut = mSplitFolder.c_str();
    if (nameOut)
        *nameOut = mSplitName.c_str();
}

// The folder's first character decides the style: a leading slash means a POSIX path, anything
// else a Windows one. The result lives in mJoinedPath and holds until the next call.
void SearchCenter::ConcatPathAndFilename(const char* folderText, const char* nameText, const char** pathOut)
{
    std::string folder = folderText ? folderText : "";
    std::string name = nameText ? nameText : "";
    char separator = '\\';
    if (!folder.empty() && folder[0] == '/') {
        separator = '/';
        // A slash inside the name would be read as another folder level, so "a/b" in "/tmp"
        // becomes "/tmp/a:b".
        std::replace(name.begin(), name.end(), '/', ':');
    } else {
        // Windows does not allow these characters in file names: "a:b?" in "C:\x" becomes
        // "C:\x\a_b_". All are ASCII, so multi-byte UTF-8 characters pass through whole.
        for (char& c : name)
            if (std::string("\\/:*?\"<>|").find(c) != std::string::npos)
                c = '_';
    }
    mJoinedPath = folder;
    // A folder that already ends in the separator, such as the "/" or "C:\" that SplitPathname
    // returns, does not get a second one.
    if (folder.empty() || folder.back() != separator)
        mJoinedPath += separator;
    mJoinedPath += name;
    if (pathOut)
        *pathOut = mJoinedPath.c_str();
}
