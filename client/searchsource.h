#pragma once
// SearchSource: one server the client knows: a starter (which lists and
// launches indexes) or an index (the query server of one indexer). It holds
// its protocol manager, its login, its running state as its starter reports
// it, the mount point of the index's shared volume, its parent starter and
// child indexes, and is the delegate of its manager.
//
// The search center creates and owns every source; a removed source is only
// flagged and lives until its search center is released. Every change a
// client shows goes out through SearchCenter::NotifySourceChanged.
// Client thread only.

#include <memory>
#include <string>
#include <vector>

#include "client/protocolmanager.h"
#include "client/servertrust.h"
#include "foundation/core/ustring.h"

class SearchCenter;
class WBWimbrelManager;
class WBStarterManager;
class Collection;
class Server;

// Running state of an index, as its starter reports it.
enum WBRunningState : int {
    kWBRunningStopped = 0,
    kWBRunningLaunchRequested = 1,
    kWBRunning = 2,
    kWBRunningLaunchFailed = 3,
    kWBRunningQuitRequested = 4,
};

// Index paths mapped onto the mount point of a shared volume: the local path
// of indexPath, or indexPath itself when it does not lie under the shared
// root, when the rest climbs out with "..", or without a mount point.
std::string MapIndexPathOntoMountPoint(int pathType, const ustring& sharedRoot, const std::string& mountPoint,
                                       const std::string& indexPath);
// The volume name of a shared volume ("//host/share" or "\\host\share" give
// "share"); empty when it does not name a single folder.
std::string SharedVolumeFolderName(const std::string& volumeName);
// Whether a server's volume URL may be mounted for a source reached at host:
// its host is that host and it carries no user information.
bool VolumeURLAcceptable(const std::string& url, const std::string& host);

class SearchSource : public WBProtocolDelegate {
public:
    enum SourceKind : int { kStarter = 0, kIndex = 1 };

    SearchSource(SearchCenter* center, SourceKind kind, int sourceID, const std::string& host, int port,
                 bool userAdded, WBRunningState runningState, bool mounted, bool hasMountPoint,
                 const std::string& mountPoint, const std::string& name, bool quitOnDisconnect);
    ~SearchSource() override;

    SearchSource(const SearchSource&) = delete;
    SearchSource& operator=(const SearchSource&) = delete;

    void ProtocolManagerConnectionSucceeded(WBProtocolManager* manager) override;
    void ProtocolManagerConnectionFailed(WBProtocolManager* manager, const HierarchicalException* e) override;
    void ProtocolManagerDisconnected(WBProtocolManager* manager) override;

    void SetMountPoint(const std::string& path);
    void ComputeMountedPath(const std::string& indexPath, std::string& localPath, bool checkFirst);
    void CheckSharedVolume(bool askWhenMissing);
    // Mounts the volume its server announced by URL; true when a mount point was found.
    bool AutomountMountPoint();
    bool IsLocal() const;
    // The local login key to log in with: for a login without a name, that
    // of this user's starter running at this source's port (or its
    // parent's) when its key file is there; else the search center's own.
    std::string LocalLoginKey() const;
    // A starter, or an index a starter lists.
    bool UnderStarter() const;
    void Connect(bool administrator, bool forceAdministrator);
    void Disconnect();
    void SetLoginState(bool loggedIn, bool administrator);
    void IsConnectionSecure(bool* encrypted, bool* trusted) const;
    int GetConnectionState() const;
    WBDisconnectReason GetDisconnectReason(bool once);
    void GetLoginInfoIdentifier(std::string& identifier) const;
    bool HasRemeberedLoginInfo() const;
    void RetrieveRemeberedLoginInfo();
    void SaveRemeberedLoginInfo();
    void AttachToParent(SearchSource* parent);
    void DetachFromParent();
    SearchSource* FindChild(int sourceID) const;
    void RemoveSourceIfNeeded(bool ping);
    // Runs before a login is sent on a new connection: judges the server's
    // certificate against what this user's clients remember of the server
    // (the first one is remembered), and refuses (disconnect with its reason)
    // a changed certificate, clear text with a server that spoke TLS before,
    // and a password over clear text the user has not allowed. True when
    // the login may go; it then records the connection's state as the one
    // the login was sent under.
    bool CheckServerIdentity();
    // Sends the login again once the password store answered the lookup
    // of this source's remembered password.
    void ResumeLoginAfterPasswordLookup();
    int StoredPasswordProblem() const { return mStoredPasswordProblem; }
    // The keys the server is remembered under: the host and port its starter
    // was dialled at (for a starter found by browsing, those the service
    // resolved to).

    std::vector<std::string> ServerIdentityKeys() const;
    WBCertificateState GetCertificateState() const { return mCertificateState; }
    const std::string& GetPresentedCertificate() const { return mPresentedCertificate; }
    const std::string& GetRememberedCertificate() const { return mRememberedCertificate; }
    // The user accepts what the server presented last: its changed
    // certificate (remembered on the next connection), or clear text after
    // a refused StartTLS (the server is forgotten).
    void AcceptPresentedCertificate();
    // Whether the login's password may go over a clear-text connection.
    void SetClearTextLoginAllowed(bool allowed) { mClearTextLoginAllowed = allowed; }
    // Sets the login a user gave: a change marks the login changed.
    void SetLogin(const std::string& user, const std::string& password, bool remember);

    SourceKind GetKind() const { return mKind; }
    SearchCenter* GetSearchCenter() const { return mSearchCenter; }
    WBWimbrelManager* GetIndexManager() const { return mIndexManager.get(); }
    WBStarterManager* GetStarterManager() const { return mStarterManager.get(); }
    WBProtocolManager* GetManager() const;
    Collection* GetCollection() const { return mCollection.get(); }
    // Logs of an index, as its starter sent them last: kept by the source,
    // for the starter answers whether the index is logged in or not.
    struct Logs {
        std::string indexerPath;
        int indexerSize = 0;
        std::string indexerTail;
        std::string crawlerPath;
        int crawlerSize = 0;
        std::string crawlerTail;
    };
    Logs& IndexLogs() { return mLogs; }
    Server* GetServer() const { return mServer.get(); }
    const std::string& GetHost() const { return mHost; }
    int GetPort() const { return mPort; }
    void SetHostPortAndName(const std::string& host, int port, const std::string& name);
    WBRunningState GetRunningState() const { return mRunningState; }
    void SetRunningState(WBRunningState state) { mRunningState = state; }
    int GetLaunchError() const { return mError; }
    void SetLaunchError(int error);
    // The launch error once (0 afterwards) .
    int TakeLaunchError();
    bool IsMounted() const { return mMounted; }
    bool HasMountPoint() const { return mHasMountPoint; }
    const std::string& GetMountPoint() const { return mMountPoint; }
    void SetMounted(bool mounted, const std::string& path);
    bool IsUserAdded() const { return mUserAdded; }
    void SetUserAdded(bool userAdded) { mUserAdded = userAdded; }
    bool IsBeingRemoved() const { return mBeingRemoved; }
    void SetBeingRemoved() { mBeingRemoved = true; }
    const std::string& GetName() const { return mName; }
    void SetName(const std::string& name) { mName = name; }
    SearchSource* GetParent() const { return mParent; }
    const std::vector<SearchSource*>& GetChildren() const { return mChildren; }
    int GetSourceID() const { return mSourceID; }
    void SetSourceID(int id) { mSourceID = id; }
    int GetLoginType() const { return mLoginType; }
    void SetLoginType(int type) { mLoginType = type; }
    bool IsLoggedIn() const { return mLoggedIn; }
    bool IsAdministrator() const { return mAdministrator; }
    const std::string& GetUserName() const { return mUserName; }
    const std::string& GetPassword() const { return mPassword; }
    bool LoginChanged() const { return mLoginChanged; }
    void SetLoginChanged(bool changed) { mLoginChanged = changed; }
    bool InheritedAnonymousLogin() const { return mInheritedAnonymous; }
    void SetInheritedAnonymousLogin(bool inherited) { mInheritedAnonymous = inherited; }
    // Takes over a parent starter's login.
    void InheritLogin(const SearchSource& starter);
    bool ConnectsAsAdministrator() const { return mConnectAsAdministrator; }
    bool ForcesAdministrator() const { return mForceAdministrator; }
    bool RemembersLogin() const { return mRememberLogin; }
    bool IndexInfoReceived() const { return mIndexInfoReceived; }
    void SetIndexInfoReceived(bool received) { mIndexInfoReceived = received; }
    // The one-shot request to ask the user to mount the shared volume.
    bool TakeAskToMount();
    bool QuitOnDisconnect() const { return mQuitOnDisconnect; }
    void SetRemoveWhenIdle(bool remove) { mRemoveWhenIdle = remove; }
    // An index its starter lists running whose last connection its server
    // ended, or which could not be reached: whether to connect again now
    // (paced; the pace starts again once the index is listed stopped or at
    // another address). A try that cannot connect is not reported.
    bool TakeReconnectAfterEnd();
    // An index whose connection the client ended for idleness while
    // requests were made: connects again once the ended connection's thread
    // is gone. True while that is due (the connection not yet started).
    bool ReconnectDueForWaitingRequests();
    // A connect asked while the ended connection's thread was still going:
    // made once that thread is gone. True while that is due.
    bool ConnectDueOnceThreadGone();
    void ResetReconnectPause()
    {
        mReconnectPause = 0;
        mReconnectAt = 0;
    }

private:
    // The certificate's verdict; kWBReasonNone when the login may go on.
    WBDisconnectReason JudgeServerCertificate(bool tls, bool verified);
    // Ends the connection with that reason; false.
    bool Refuse(WBDisconnectReason reason);
    bool RememberedPasswordPending() const;
    // The login goes now over this connection: its state is the one a
    // remembered login keeps.
    void RecordLoginState(bool encrypted);

    SourceKind mKind;
    SearchCenter* mSearchCenter;
    std::unique_ptr<Server> mServer;
    std::unique_ptr<Collection> mCollection;
    Logs mLogs;
    std::unique_ptr<WBWimbrelManager> mIndexManager;
    std::unique_ptr<WBStarterManager> mStarterManager;
    std::string mHost;
    int mPort;
    WBRunningState mRunningState;
    int mError = 0;
    bool mErrorPending = false;
    bool mMounted;
    bool mHasMountPoint;
    std::string mMountPoint;
    bool mUserAdded;
    bool mBeingRemoved = false;
    std::string mName;
    SearchSource* mParent = nullptr;
    std::vector<SearchSource*> mChildren;
    int mSourceID;
    int mLoginType = 2;
    bool mLoggedIn = false;
    bool mAdministrator = false;
    std::string mUserName;
    std::string mPassword;
    bool mLoginLookedUp = false;
    bool mLoginChanged = true;
    bool mInheritedAnonymous = false;
    // A login the user gave (an empty one included): it is sent as it is.
    bool mLoginGiven = false;
    // The login type of a server that lets anyone in.
    static constexpr int kOpenAccessLogin = 3;
    bool mConnectAsAdministrator = false;
    // Connect waits for the ended connection's thread to go.
    bool mConnectDue = false;
    bool mForceAdministrator = false;
    bool mRememberLogin = false;
    bool mIndexInfoReceived = false;
    bool mAskToMount = false;
    bool mQuitOnDisconnect;
    bool mRemoveWhenIdle = false;
    WBCertificateState mCertificateState = kWBCertificateClearText;
    std::string mPresentedCertificate;
    std::string mRememberedCertificate;
    std::string mAcceptedCertificate;
    bool mAcceptClearText = false;
    bool mClearTextLoginAllowed = false;
    bool mIdentityChecked = false;
    bool mWaitingForPassword = false;
    // Why the store did not give the remembered login's password (a
    // PasswordKeeper outcome), -1 when it did or none is remembered.
    int mStoredPasswordProblem = -1;
    // The connection state under which the login was last sent.
    bool mLoginSent = false;
    bool mLoginSentEncrypted = false;
    bool mLoginSentTrusted = false;
    // The pause after the next try of TakeReconnectAfterEnd on an ended
    // connection (seconds), the steady-clock time before which none goes,
    // and whether the try under way is one.
    double mReconnectPause = 0;
    double mReconnectAt = 0;
    bool mQuietFailure = false;
};
