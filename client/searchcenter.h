#pragma once
// SearchCenter: the root object of the client library behind the search
// center handle. It owns every source, pumps the protocol managers from
// WBIdle, queues the DNS-SD browser events, sends source-change
// notifications to the registered listeners and routes search replies.
//
// Threads: everything runs on the client thread (the one calling WBIdle),
// except the need-idle callback (any thread) and ServiceBrowserAddService /
// ServiceBrowserRemoveService (the browsing thread). The recursive mutex
// guards the browser events and the notification registrations; listener
// callbacks run with it held.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/bookmarks.h"
#include "client/centersettings.h"
#include "client/locallaunch.h"
#include "client/passwordkeeper.h"
#include "client/searchsource.h"
#include "client/wimbrelmanager.h"
#include "foundation/platform/mutex.h"

using WBNeedIdleCallback = void (*)(void* searchCenter, void* userData);
using WBSourceNotificationCallback = void (*)(void* searchCenter, void* userData);

// A remembered login.
struct LoginInfo {
    bool storeInPasswordStore = false;
    // The password is kept by the system password store, not by the file.
    bool inPasswordStore = false;
    // What the store's lookup of the password found (a PasswordKeeper
    // outcome; -1 before it answered).
    int storeOutcome = -1;
    std::string identifier;
    std::string userName;
    std::string password;
    bool encrypted = false;
    bool trusted = false;
};

// The port a starter listens on unless told otherwise.
inline constexpr int kDefaultStarterPort = 50000;
// Name keys the clients translate.
inline constexpr char kLocalStarterNameKey[] = "!WBCategorySearchSource!Local!";
inline constexpr char kIndexedFilesNameKey[] = "!WBCategorySearchSource!IndexedFiles!";
// Service name prefix of remembered passwords in the password store.
inline constexpr char kPasswordServicePrefix[] = "Wimbrel: ";

class Search;
class Collection;
class ServiceDiscovery;

// One index waiting in the serialised update queue (WBServerUpdateAllRunningIndices).
struct UpdateSerialElem {
    Collection* collection = nullptr;
    // Its Number: a collection made later at the same address is not it.
    uint64_t collectionNumber = 0;
    // An index whose administrator login is still on its way: it takes its
    // collection once logged in (sent at once when queued with no limit).
    SearchSource* pendingIndex = nullptr;
    // The index queued. Its connection ended before its turn: the entry
    // waits for its next login (pendingIndex), however long it stays away.
    SearchSource* index = nullptr;
    bool awaitingLogin = false;
    bool sendAtOnce = false;
    bool started = false;
    // The index's own status results decide when it is done: the status
    // serial when queued (an entry starts once a status taken since is
    // known) and the last serial asked before its update command.
    int queuedSerial = 0;
    int startedSerial = 0;
    bool baselineKnown = false;
};

class SearchCenter : public WBProtocolDelegate, public WBQueryDelegate {
public:
    struct ServiceBrowserEvent {
        bool add = false;
        std::string name;
        std::string host;
        unsigned short port = 0;
    };

    SearchCenter(WBNeedIdleCallback needIdle, void* needIdleData, bool multiIndex, bool serverEdition);
    ~SearchCenter() override;

    SearchCenter(const SearchCenter&) = delete;
    SearchCenter& operator=(const SearchCenter&) = delete;

    // The main-thread pump (WBIdle).
    void IdleAll();
    virtual void Idle();

    // --- Query delegate (routes replies to searches) ---
    void WillReceiveMatches(WBWimbrelManager* manager, int tag) override;
    void ReceiveMatch(const RankedDoc* doc, const DocData* data) override;
    void DidReceiveMatches(int lowRelevanceCount, int error) override;
    void WillReceiveDocData(WBWimbrelManager* manager, int tag, int firstDocumentID) override;
    void ReceiveDocData(int index, int documentID, const DocData& data) override;
    void DidReceiveDocData(int count, int error) override;
    void ReceiveDocContent(WBWimbrelManager* manager, int tag, const std::string& content, const std::string& title,
                           const std::string& displayName, const std::string& people, const std::string& keywords,
                           const std::string& otherMetadata, const std::string& tags) override;

    // --- Sources ---
    virtual SearchSource* AddStarterSource(const std::string& host, int port, bool userAdded, bool connect,
                                           bool administrator, bool forceAdministrator, bool launchStopped,
                                           bool rebuildLaunched, const std::string& name, SearchSource* parent);
    virtual SearchSource* AddQuerySource(int sourceID, const std::string& host, int port, bool userAdded, bool running,
                                         bool connect, bool administrator, bool forceAdministrator, bool mounted,
                                         bool hasMountPoint, const std::string& mountPoint, const std::string& name,
                                         SearchSource* parent, bool quitOnDisconnect);
    virtual void RemoveSource(SearchSource* source);
    virtual void NotifySourceChanged(SearchSource* source);
    const std::vector<std::unique_ptr<SearchSource>>& Sources() const { return mSources; }
    bool OwnsSource(const SearchSource* source) const;
    // A client-facing source's disconnection: completes what waits on it.
    void SourceDisconnected(SearchSource* source);

    // --- Notifications ---
    void RegisterSourceNotification(WBSourceNotificationCallback callback, void* userData);
    void UnregisterSourceNotification(void* userData);
    // The next changed source of the latest registration with that user
    // data; false (outputs untouched) when none is queued.
    bool GetSourceChange(void* userData, SearchSource** source, bool* removed, bool* mountRequest,
                         WBDisconnectReason* reason, int* launchError);

    // --- DNS-SD browser events (browsing thread) ---
    void ServiceBrowserAddService(const std::string& name, const std::string& host, unsigned short port);
    void ServiceBrowserRemoveService(const std::string& name);

    // --- Paths ---
    virtual void SplitPathname(const char* path, const char** folder, const char** name);
    virtual void ConcatPathAndFilename(const char* folder, const char* name, const char** path);

    // --- Logins ---
    const std::string& GetLocalLoginKey() const { return mLocalLoginKey; }
    void SetLocalLoginKey(const std::string& key) { mLocalLoginKey = key; }
    std::vector<LoginInfo>& RememberedLogins() { return mRememberedLogins; }
    // Keeps the remembered logins of every source and, once a settings file
    // was read, writes it (not while it is being read).
    void SaveSettings();
    void SetLoadingSettings(bool loading) { mLoadingSettings = loading; }
    // The password store, reached only through its keeper's worker (made on
    // first use).
    PasswordKeeper& Passwords();
    // Takes the keeper's answers into the remembered logins and resumes the
    // logins that waited for them.
    void TakePasswordAnswers();
    // Why the store did not keep a password (a kWBStoredPassword... code),
    // given once; 0 when nothing is to be told.
    int TakePasswordKeepProblem()
    {
        const int problem = mPasswordKeepProblem;
        if (problem != 0)
            mPasswordKeepProblemTold = true;
        mPasswordKeepProblem = 0;
        return problem;
    }

    // --- Inactive indexes (not launched automatically) ---
    bool IsInactive(int sourceID) const;
    void SetInactive(int sourceID, bool inactive);

    WBNeedIdleCallback NeedIdleCallback() const { return mNeedIdle; }
    void* NeedIdleData() const { return mNeedIdleData; }
    void CallNeedIdle();
    bool IsMultiIndex() const { return mMultiIndex; }
    // The local starter is the server edition's (its settings file and browsing).
    bool IsServerEdition() const { return mServerEdition; }
    SearchSource* LocalStarterSource() const { return mLocalStarterSource; }
    SearchSource* LocalIndexerSource() const { return mLocalIndexerSource; }
    // Whether source is a program this center launched with its own local
    // login key (its indexer, or a starter it started rather than found).
    bool LaunchedWithOwnKey(const SearchSource* source) const;
    // The local starter this center started is not started again when it
    // ends (it was asked to quit).
    void StopLocalStarterRelaunch();
    int LocalIndexerPID() const { return mLocalIndexerPID; }

    // --- Searches, bookmarks and history (search.cpp, bookmarks.cpp) ---
    std::vector<Search*>& Searches() { return mSearches; }
    // The searches with their lives, to go through while callbacks may
    // release some of them.
    std::vector<std::pair<Search*, std::weak_ptr<void>>> LiveSearches() const;
    WBBookmarkLists& BookmarkLists() { return mBookmarkLists; }
    // The order of the result's root categories, by key.
    std::vector<std::string>& RememberedRootOrder() { return mRememberedRootOrder; }
    // --- Local launches (locallaunch.cpp) ---
    virtual void LaunchLocalStarter(const char* path, bool rebuild, WBLaunchCompletionCallback callback,
                                    void* userData, bool force);
    virtual void CheckLocalStarterFinishedLaunching();
    virtual void AbortLocalStarter();
    // Reaps the starter this center started once it has ended, and starts
    // it again when that is due.
    void CheckLocalStarterRelaunch();
    void ScheduleLocalStarterRelaunch();
    virtual void LaunchLocalFilesystemIndexer(const std::string& indexerPath, const std::string& crawlerPath,
                                              const std::string& indexPath, bool rebuild,
                                              WBLaunchCompletionCallback callback, void* userData);
    virtual void CheckLocalFilesystemIndexerFinishedLaunching();
    virtual void AbortLocalFilesystemIndexer();
    // Whether the indexer launched for this client still runs.
    bool LocalFilesystemIndexerRunning();
    // The local indexer launched for this client ends with it: told to quit
    // when logged in as administrator, else ended. Its own quit when this
    // client disconnects is asked for only after the login, and a command
    // still queued at the release is never sent.
    void EndLocalFilesystemIndexer();
    const LocalStarterLaunch& StarterLaunch() const { return mStarterLaunch; }
    const LocalIndexerLaunch& IndexerLaunch() const { return mIndexerLaunch; }

    // --- Settings file (centersettings.cpp) ---
    CenterSettings& Settings() { return mSettings; }
    bool IsLoadingSettings() const { return mLoadingSettings; }
    std::vector<int>& InactiveSources() { return mInactiveSources; }

    // --- Administration (collectionadmin.cpp, serveradmin.cpp) ---
    std::deque<UpdateSerialElem>& UpdateQueue() { return mUpdateQueue; }
    int UpdateLimit() const { return mUpdateLimit; }
    void SetUpdateLimit(int limit) { mUpdateLimit = limit; }
    // Index sources quit to be launched again with a rebuild once stopped.
    void AddToRebuildList(SearchSource* source) { mRebuildList.push_back(source); }
    // A quit index to rebuild waits for its starter to list it stopped (its
    // process gone), then it is launched with the rebuild flag.
    bool IsRebuildDue(const SearchSource* source) const;
    // Whether an index relaunched for a rebuild is to be connected again
    // (once: the mark goes), though its user-facing reason says it was quit.
    bool TakeReconnectAfterRebuild(const SearchSource* source);
    // Step 5 of WBIdle: starts queued updates within the limit.
    void ProcessUpdateQueue();
    // Queues an update of a running index (0: no limit, sent at once).
    void QueueIndexUpdate(SearchSource* index, int parallelLimit);
    // An update the queue sent: its index, collection and command tag, kept
    // for the client until taken (at most kQueuedUpdatesKept, the oldest
    // dropped), so that it can follow its answer.
    struct QueuedUpdateSent {
        SearchSource* index;
        Collection* collection;
        int tag;
    };
    static constexpr size_t kQueuedUpdatesKept = 256;
    bool TakeQueuedUpdateSent(QueuedUpdateSent& sent);
    // The answers a collection had not given out when its login ended (it
    // goes with the login), kept by its handle and tag for the client to
    // take (at most kAnswersKept, the oldest dropped): a command answered
    // then is not taken for lost. Forgotten with their source, and when
    // another source's collection takes the same handle.
    struct AnswerAtEnd {
        const SearchSource* index;
        const Collection* collection;
        int tag;
        bool success;
    };
    static constexpr size_t kAnswersKept = 256;
    void KeepAnswers(const SearchSource* index, Collection& collection);
    void ForgetAnswers(const SearchSource* index, const Collection* newCollection);
    bool TakeAnswer(const void* collection, int tag, bool& success);

    // --- Discovery (discovery.cpp) ---
    // Whether the source was made from a DNS-SD announcement.
    bool IsBrowsedSource(const SearchSource* source) const;

private:
    bool TakePendingCollection(UpdateSerialElem& entry);
    void SendQueuedUpdate(Collection* collection);
    struct SourceNotif {
        WBSourceNotificationCallback callback;
        void* userData;
        std::deque<SearchSource*> queue;
    };

    bool mMultiIndex;
    bool mServerEdition;
    CMutex mMutex{true};
    std::vector<SourceNotif> mRegistrations;
    std::vector<std::unique_ptr<SearchSource>> mSources;
    WBNeedIdleCallback mNeedIdle;
    void* mNeedIdleData;
    std::vector<int> mInactiveSources;
    std::string mSplitFolder;
    std::string mSplitName;
    std::string mJoinedPath;
    std::vector<ServiceBrowserEvent> mBrowserEvents;
    bool mLoadingSettings = false;
    std::vector<LoginInfo> mRememberedLogins;
    std::unique_ptr<PasswordKeeper> mPasswordKeeper;
    int mPasswordKeepProblem = 0;
    bool mPasswordKeepProblemTold = false;
    std::string mLocalLoginKey;
    SearchSource* mLocalStarterSource = nullptr;
    SearchSource* mLocalIndexerSource = nullptr;
    int mLocalIndexerPID = 0;
    // The index folder of the launched indexer (its default one when none was named).
    std::string mLocalIndexFolder;
    // Starts the launch's indexer process (the lock, the params file).
    void StartLocalIndexerProcess();
    std::vector<Search*> mSearches;
    Search* mMatchSearch = nullptr;
    int mMatchSource = -1;
    Search* mDataSearch = nullptr;
    WBWimbrelManager* mDataManager = nullptr;
    int mDataTag = 0;
    int mDataFirst = 0;
    WBBookmarkLists mBookmarkLists;
    std::vector<std::string> mRememberedRootOrder;
    LocalStarterLaunch mStarterLaunch;
    LocalIndexerLaunch mIndexerLaunch;
    CenterSettings mSettings;
    std::deque<UpdateSerialElem> mUpdateQueue;
    std::deque<QueuedUpdateSent> mQueuedUpdatesSent;
    std::deque<AnswerAtEnd> mAnswersAtEnd;
    int mUpdateLimit = 0;
    std::vector<SearchSource*> mRebuildList;
    std::vector<SearchSource*> mRebuildDue;
    std::vector<const SearchSource*> mRebuilt;
    double mRebuildAskedAt = 0;
    std::vector<SearchSource*> mBrowsedSources;
    // Last member: stopped and destroyed first, before the event queue it fills.
    std::unique_ptr<ServiceDiscovery> mDiscovery;
};

// The live search centers, in order of creation.
std::vector<SearchCenter*>& SearchCenterList();
