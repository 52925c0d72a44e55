/*
 * Holds one node of the source tree, either a starter or an index, and carries its connection from
 * dialling to login. A connection runs from Connect through the manager's callbacks to
 * CheckServerIdentity, which judges the certificate, fetches a remembered login and decides
 * whether that login may go out; SetLoginState then creates or drops the administration model.
 * Reconnects and deferred connects are small state checks meant to be called repeatedly, because
 * an ended connection's thread may outlive its state. Changes of state are announced through the
 * center's NotifySourceChanged, and the center also holds the remembered logins and the local
 * login key. The free functions at the top turn paths, volume names and URLs sent by an index into
 * local ones, or reject them.
 */
#include "client/searchsource.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/startermanager.h"
#include "client/wimbrelmanager.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/startersettings.h"
#include "foundation/text/utfconverter.h"

namespace {

// Seconds between polls while a failed connection's thread ends.
constexpr double kFailedThreadPollSeconds = 0.25;

std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // plain char can give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Swaps the shared root at the start of an index path for the local mount point, and returns the
// path unchanged whenever that cannot be done. With root "/Volumes/Docs/" and mount point
// "/mnt/docs/", "/Volumes/Docs/a/b.txt" leaves "a/b.txt" and gives "/mnt/docs/a/b.txt". No
// separator is put between the two parts, so the mount point has to bring its own final slash.
std::string MapIndexPathOntoMountPoint(int pathType, const ustring& sharedRoot, const std::string& mountPoint,
                                       const std::string& indexPath)
{
    if (sharedRoot.empty() || mountPoint.empty())
        return indexPath;
    ustring path;
    // The comparison is made in UTF-16 because the root is held that way: its size counts UTF-16
    // units and would cut a UTF-8 string at the wrong place. The match is case-sensitive.
    if (!CUTFConverter::ConvertUTF8toUTF16(indexPath, path) || path.compare(0, sharedRoot.size(), sharedRoot) != 0)
        return indexPath;
    ustring rest = path.substr(sharedRoot.size());
    // This has to come before the scan for "..", which splits on '/' alone: "..\x" would otherwise
    // pass as a single harmless-looking component.
    if (pathType == kIndexPathWindows)
        std::replace(rest.begin(), rest.end(), static_cast<unsigned short>('\\'), static_cast<unsigned short>('/'));
    // A rest that climbs out of the root is not the shared volume's.
    size_t start = 0;
    // Looks at one component per turn; the last one has no slash after it, so end is npos and the
    // loop stops after testing it. For "a/../b" the second turn sees ".." and the original path is
    // returned. A name such as "..a" is three units long and passes.
    for (;;) {
        const size_t end = rest.find('/', start);
        const ustring component = rest.substr(start, end == ustring::npos ? ustring::npos : end - start);
        if (component.size() == 2 && component[0] == '.' && component[1] == '.')
            return indexPath;
        if (end == ustring::npos)
            break;
        start = end + 1;
    }
    std::string restUTF8;
    CUTFConverter::ConvertUTF16toUTF8(rest, restUTF8);
    return mountPoint + restUTF8;
}

// Reduces a volume name to the one folder name it would have among the mounted volumes.
// "//server/Docs" becomes "\\server\Docs", then "server\Docs", then "Docs"; a plain "Docs" comes
// through as it is. An empty result means that there is no usable name.
std::string SharedVolumeFolderName(const std::string& volumeName)
{
    std::string name = volumeName;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.compare(0, 2, "\\\\") == 0)
        name.erase(0, 2);
    const size_t backslash = name.find('\\');
    if (backslash != std::string::npos)
        name.erase(0, backslash + 1);
    // The result must be a single real component: "server\a\b" still holds a backslash after the
    // server is cut off and is refused, as are "." and "..", which would name a folder other than
    // a volume.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return {};
    return name;
}

bool VolumeURLAcceptable(const std::string& url, const std::string& host)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || host.empty())
        return false;
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // With user information the text before '@' is not the host, and a percent escape could spell
    // a host differently from how it compares here, so both forms are refused.
    if (authority.find('@') != std::string::npos || authority.find('%') != std::string::npos)
        return false;
    std::string urlHost = authority;
    // A bracketed IPv6 address contains colons itself: "[fe80::1]:445" must give "fe80::1",
    // whereas cutting at the first colon would leave "[fe80". A missing closing bracket yields an
    // empty host, which the final test refuses.
    if (!urlHost.empty() && urlHost[0] == '[') {
        const size_t close = urlHost.find(']');
        urlHost = close == std::string::npos ? std::string() : urlHost.substr(1, close - 1);
    } else {
        urlHost = urlHost.substr(0, urlHost.find(':'));
    }
    return !urlHost.empty() && Lower(urlHost) == Lower(host);
}

SearchSource::SearchSource(SearchCenter* center, SourceKind kind, int sourceID, const std::string& host, int port,
                           bool userAdded, WBRunningState runningState, bool mounted, bool hasMountPoint,
                           const std::string& mountPoint, const std::string& name, bool quitOnDisconnect)
    : mKind(kind),
      mSearchCenter(center),
      mHost(host),
      mPort(port),
      mRunningState(runningState),
      mMounted(mounted),
      mHasMountPoint(hasMountPoint),
      mUserAdded(userAdded),
      mName(name),
      mSourceID(sourceID),
      mQuitOnDisconnect(quitOnDisconnect)
{
    // Goes through the setter so that the final slash is there from the start.
    SetMountPoint(mountPoint);
    WBProtocolManager* manager = nullptr;
    // One manager is made, according to the kind, and the other pointer stays null; GetManager and
    // the callbacks below rely on that. The manager is handed this source and the center as plain
    // pointers, so both have to outlive it.
    if (kind == kIndex) {
        mIndexManager = std::make_unique<WBWimbrelManager>(this, center, host, port);
        manager = mIndexManager.get();
    } else {
        mStarterManager = std::make_unique<WBStarterManager>(center, this, host, port);
        manager = mStarterManager.get();
    }
    if (center->NeedIdleCallback())
        manager->SetNeedPollCallback(reinterpret_cast<WBNeedPollCallback>(center->NeedIdleCallback()), center,
                                     center->NeedIdleData());
}

SearchSource::~SearchSource()
{
    // The managers end their threads first; the models go with the source.
    mIndexManager.reset();
    mStarterManager.reset();
    // The answers kept by the center refer to this source by address, so they must not stay behind
    // once it is gone. The null argument says that no new collection is involved.
    mSearchCenter->ForgetAnswers(this, nullptr);
}

WBProtocolManager* SearchSource::GetManager() const
{
    if (mIndexManager)
        return mIndexManager.get();
    return mStarterManager.get();
}

// A new connection first asks for the server's public information; no login is sent from here. A
// manager that is not this source's own is ignored, without a notification.
void SearchSource::ProtocolManagerConnectionSucceeded(WBProtocolManager* manager)
{
    mQuietFailure = false;
    if (manager == mStarterManager.get() && manager) {
        mStarterManager->GetPublicInfos();
    } else if (manager == mIndexManager.get() && manager) {
        // Cleared before the request, so that information from an earlier connection does not pass
        // for this one's.
        mIndexInfoReceived = false;
        mIndexManager->GetIndexInfo();
    } else {
        return;
    }
    mSearchCenter->NotifySourceChanged(this);
}

void SearchSource::ProtocolManagerConnectionFailed(WBProtocolManager* manager, const HierarchicalException*)
{
    if (manager != GetManager() || !manager)
        return;
    // The mark covers a single attempt. Reading the reason here with true takes it, so that a
    // failed automatic retry is not reported to the user.
    if (std::exchange(mQuietFailure, false))
        manager->GetDisconnectReason(true);
    // Blocks the caller until the failed connection's thread has ended, polling the manager after
    // each pause. IsConnected stays true while that thread exists, even though the connection
    // itself has failed.
    while (manager->IsConnected()) {
        CThread::Sleep(kFailedThreadPollSeconds);
        manager->Poll();
    }
}

void SearchSource::ProtocolManagerDisconnected(WBProtocolManager* manager)
{
    // Requests kept from a connection ended for idleness are answered on
    // the next one: the searches waiting on them go on waiting.
    if (mKind == kIndex && manager == mIndexManager.get() && !ReconnectDueForWaitingRequests())
        mSearchCenter->SourceDisconnected(this);
    // The searches waiting on the source are settled before listeners hear of the change. The
    // parent is asked last, since this may have been the child that kept it from being removed.
    mSearchCenter->NotifySourceChanged(this);
    if (mParent)
        mParent->RemoveSourceIfNeeded(false);
}

// Keeps the rule that the mount point is either empty or ends in '/': "/mnt/docs" is stored as
// "/mnt/docs/". MapIndexPathOntoMountPoint joins paths on the strength of it.
void SearchSource::SetMountPoint(const std::string& path)
{
    mMountPoint = path;
    if (!mMountPoint.empty() && mMountPoint.back() != '/')
        mMountPoint.push_back('/');
}

void SearchSource::SetMounted(bool mounted, const std::string& path)
{
    mMounted = mounted;
    mHasMountPoint = mounted;
    SetMountPoint(path);
}

// Brings the mount state in line with the file system in both directions: an unmounted source
// looks for its shared volume, and a mounted one checks that its folder is still there. Listeners
// are told only when the state changes.
void SearchSource::CheckSharedVolume(bool askWhenMissing)
{
    if (!mIndexManager)
        return;
    if (!mMounted) {
        if (mIndexManager->GetIndexSharedRoot().empty() || mIndexManager->GetIndexSharedVolumeName().empty())
            return;
        const std::string name = SharedVolumeFolderName(mIndexManager->GetIndexSharedVolumeName());
        // An exception from the file system counts as a volume not found, so the code goes on to
        // the question below.
        try {
            if (!name.empty()) {
                CFileSpec volume(CBasicFileSpec::kStdVolume, name, false);
                if (volume.Exist() && volume.IsFolder(true)) {
                    std::string path;
                    volume.GetFullPath8bit(&path);
                    SetMounted(true, path);
                    mSearchCenter->NotifySourceChanged(this);
                    return;
                }
            }
        } catch (...) {
        }
        // Also reached when the volume name gave no usable folder name. The request is only noted
        // here; TakeAskToMount hands it out.
        if (askWhenMissing)
            mAskToMount = true;
        return;
    }
    // A source marked as mounted without a known mount point has nothing to check and keeps its
    // state.
    if (mHasMountPoint) {
        bool present = false;
        try {
            CFileSpec folder(mMountPoint, false);
            present = folder.Exist() && folder.IsFolder(true);
        } catch (...) {
        }
        if (!present) {
            // The old path stays in mMountPoint, but ComputeMountedPath looks at these flags first
            // and does not use it.
            mMounted = mHasMountPoint = false;
            mSearchCenter->NotifySourceChanged(this);
        }
    }
}

// Fills localPath in every case, with the index's own path when there is no mount to map onto.
// checkFirst refreshes the mount state beforehand, without asking for a missing volume to be
// mounted.
void SearchSource::ComputeMountedPath(const std::string& indexPath, std::string& localPath, bool checkFirst)
{
    if (checkFirst)
        CheckSharedVolume(false);
    if (mMounted && mHasMountPoint && mIndexManager)
        localPath = MapIndexPathOntoMountPoint(mIndexManager->GetIndexPathType(),
                                               mIndexManager->GetIndexSharedRoot(), mMountPoint, indexPath);
    else
        localPath = indexPath;
}

// Returns true only when this call found the volume mounted and recorded it. It sends no change
// notification. The URL comes from the index, so its host must be the one this source was given.
bool SearchSource::AutomountMountPoint()
{
    if (!mIndexManager || mMounted || mHasMountPoint)
        return false;
    const std::string& url = mIndexManager->GetIndexSharedVolumeURL();
    if (url.empty() || !VolumeURLAcceptable(url, mHost))
        return false;
    try {
        CFileSpec volume(CBasicFileSpec::kStdServerURL, url, false);
        std::string path, home;
        volume.GetFullPath8bit(&path);
        CFileSpec(CBasicFileSpec::kStdHome).GetFullPath8bit(&home);
        // The platform gives the home folder for a volume that is not mounted.
        if (path == home || !volume.Exist())
            return false;
        SetMounted(true, path);
        return true;
    } catch (...) {
        return false;
    }
}

bool SearchSource::IsLocal() const
{
    const SearchSource* top = this;
    while (top->mParent)
        top = top->mParent;
    return (top == mSearchCenter->LocalStarterSource() && top) ||
           (top == mSearchCenter->LocalIndexerSource() && top) || top->mHost == "127.0.0.1";
}

// True for a starter itself as well as for the sources below one; false for an index added without
// a starter.
bool SearchSource::UnderStarter() const
{
    const SearchSource* top = this;
    while (top->mParent)
        top = top->mParent;
    return top->mKind == kStarter;
}

// Picks the key from the topmost source. A root that is an index gets the center's key. Below a
// starter, the key file of its port comes first, then the center's key if the center launched that
// starter, and otherwise the result is empty, which CheckServerIdentity takes as having no key.
std::string SearchSource::LocalLoginKey() const
{
    const SearchSource* top = this;
    while (top->mParent)
        top = top->mParent;
    if (top->mKind != kStarter)
        return mSearchCenter->GetLocalLoginKey();
    // A starter (and its indexes): the key its running file holds, whoever
    // started it; a login the user named is the user's, the key does not
    // stand in for it.
    if (top->mPort > 0 && mUserName.empty()) {
        std::string key;
        try {
            if (LaunchFiles::Read(RunningStarterKeyName(top->mPort), &key)) {
                // Only the first line counts: "abc\r\n" gives "abc". If nothing is left, the
                // center's own key is considered below.
                key = key.substr(0, key.find_first_of("\r\n"));
                if (!key.empty())
                    return key;
            }
        } catch (...) {
            // A refused file (a link, another owner's) is not used.
        }
    }
    // This center's own key only goes to the starter it launched with it.
    return mSearchCenter->LaunchedWithOwnKey(top) ? mSearchCenter->GetLocalLoginKey() : std::string();
}

void SearchSource::Connect(bool administrator, bool forceAdministrator)
{
    // Stored before any early return, so that a connect put off until later uses the latest
    // wishes.
    mConnectAsAdministrator = administrator;
    mForceAdministrator = forceAdministrator;
    WBProtocolManager* manager = GetManager();
    if (!manager || manager->GetConnectionState() != kWBNotConnected)
        return;
    if (manager->IsConnected()) {
        // The ended connection's thread is still going away: connected once
        // it is gone.
        if (!mBeingRemoved) {
            // ConnectDueOnceThreadGone picks this up; the idle request asks the client to come
            // back for it.
            mConnectDue = true;
            mSearchCenter->CallNeedIdle();
        }
        return;
    }
    mConnectDue = false;
    // Handed over on each connect, because SetHostPortAndName changes only the source's fields and
    // not the manager.
    manager->SetHostAndPort(mHost, mPort);
    // What was found out about the previous connection must not count for this one; clearing
    // mIdentityChecked has the certificate judged afresh.
    mCertificateState = kWBCertificateClearText;
    mIdentityChecked = false;
    mWaitingForPassword = false;
    manager->Connect();
}

// Returns true only while the put-off connect still waits for the old thread. False means that
// none is due, that it was dropped because the source is being removed or is already connecting,
// or that it has just been handed to Connect.
bool SearchSource::ConnectDueOnceThreadGone()
{
    if (!mConnectDue)
        return false;
    WBProtocolManager* manager = GetManager();
    if (!manager || mBeingRemoved || manager->GetConnectionState() != kWBNotConnected) {
        mConnectDue = false;
        return false;
    }
    if (manager->IsConnected())
        return true;
    Connect(mConnectAsAdministrator, mForceAdministrator);
    return false;
}

// Covers an index connection ended for idleness with requests still waiting. It returns true even
// when the old thread delays the connect, and ProtocolManagerDisconnected then leaves the waiting
// searches alone.
bool SearchSource::ReconnectDueForWaitingRequests()
{
    WBWimbrelManager* manager = mIndexManager.get();
    if (!manager || mBeingRemoved || !manager->EndedIdle() || manager->WaitingRequests() == 0 ||
        manager->GetConnectionState() != kWBNotConnected)
        return false;
    // The ended thread may not be gone yet: connected once it is.
    if (!manager->IsConnected())
        Connect(mConnectAsAdministrator, mForceAdministrator);
    return true;
}

// Says whether an automatic retry is due now, and books the earliest time of the next one. It does
// not connect: the caller does that after a true result. Other disconnect reasons than the two
// tested, such as a refused login, are not retried.
bool SearchSource::TakeReconnectAfterEnd()
{
    // An index being started refuses for a while: it is tried every half
    // second. One that ended the connection itself is tried again at once,
    // then after pauses doubling up to two seconds: a server that comes back
    // is reached within that.
    constexpr double kRefusedPauseSeconds = 0.5;
    constexpr double kLongestPauseSeconds = 2;
    WBProtocolManager* manager = GetManager();
    if (mKind != kIndex || !manager || manager->GetConnectionState() != kWBNotConnected || manager->IsConnected())
        return false;
    const WBDisconnectReason reason = manager->GetDisconnectReason(false);
    if (reason != kWBReasonByPeer && reason != kWBReasonConnectionFailed)
        return false;
    // The steady clock is used because setting the system time must not shorten or stretch the
    // pauses.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now < mReconnectAt)
        return false;
    if (reason == kWBReasonConnectionFailed) {
        mReconnectAt = now + kRefusedPauseSeconds;
    } else {
        // The current pause is used first and then doubled. From a pause of 0 the next try may
        // come at once, and the pause then goes 0.5, 1, 2 and stays at 2. A refused connection,
        // handled above, leaves this value unchanged.
        mReconnectAt = now + mReconnectPause;
        mReconnectPause = std::min(std::max(mReconnectPause * 2, kRefusedPauseSeconds), kLongestPauseSeconds);
    }
    // Nobody asked for this try: its failure is not reported.
    mQuietFailure = true;
    return true;
}

void SearchSource::Disconnect()
{
    // Also cancels a connect that waits for the old thread, which would otherwise open the
    // connection again after the user ended it.
    mConnectDue = false;
    WBProtocolManager* manager = GetManager();
    if (manager && manager->GetConnectionState() != kWBNotConnected)
        manager->Disconnect();
}

void SearchSource::SetLoginState(bool loggedIn, bool administrator)
{
    // Repeated reports of the same state stop here, so listeners are not notified for nothing.
    if (loggedIn == mLoggedIn && administrator == mAdministrator)
        return;
    mLoggedIn = loggedIn;
    mAdministrator = administrator;
    // The Server or Collection model exists only while logged in as administrator. Losing that
    // right drops it even if the login itself goes on.
    if (loggedIn && administrator) {
        if (mKind == kStarter && !mServer)
            mServer = std::make_unique<Server>(this);
        if (mKind == kIndex && !mCollection) {
            mCollection = std::make_unique<Collection>(this);
            mSearchCenter->ForgetAnswers(this, mCollection.get());
        }
    } else {
        mServer.reset();
        // Has to come before the reset, since the answers not yet given out are destroyed with the
        // collection.
        if (mCollection)
            mSearchCenter->KeepAnswers(this, *mCollection);
        mCollection.reset();
    }
    mSearchCenter->NotifySourceChanged(this);
}

// Either output may be null. trusted is never true without encryption.
void SearchSource::IsConnectionSecure(bool* encrypted, bool* trusted) const
{
    if (WBProtocolManager* manager = GetManager()) {
        bool tls = false, verified = false;
        manager->IsConnectionSecure(&tls, &verified);
        if (encrypted)
            *encrypted = tls;
        // A certificate met before counts as trusted as one a trusted
        // authority verified.
        if (trusted)
            *trusted = tls && (verified || (mCertificateState == kWBCertificateSame &&
                                            mPresentedCertificate == manager->GetPeerCertificate()));
        return;
    }
    if (encrypted)
        *encrypted = false;
    if (trusted)
        *trusted = false;
}

int SearchSource::GetConnectionState() const
{
    WBProtocolManager* manager = GetManager();
    return manager ? manager->GetConnectionState() : kWBNotConnected;
}

WBDisconnectReason SearchSource::GetDisconnectReason(bool once)
{
    WBProtocolManager* manager = GetManager();
    return manager ? manager->GetDisconnectReason(once) : kWBReasonNone;
}

// Builds the key under which logins are remembered, including the parent's. An index "Docs" under
// a user-added starter "nas" gives "nas / Docs" on port 50000 and "nas:50001 / Docs" on port
// 50001. A change of host, port or name can therefore make an older entry unreachable.
void SearchSource::GetLoginInfoIdentifier(std::string& identifier) const
{
    identifier.clear();
    if (mParent) {
        mParent->GetLoginInfoIdentifier(identifier);
        identifier += " / ";
    }
    if (mUserAdded) {
        identifier += mHost;
        if (mPort != kDefaultStarterPort)
            identifier += ":" + std::to_string(mPort);
    } else {
        identifier += mName.empty() ? mHost : mName;
    }
}

// An index uses its starter's identity, so that a certificate accepted for the server holds for
// its indexes too. A source without a parent gives, for example, "host nas:50000".
std::vector<std::string> SearchSource::ServerIdentityKeys() const
{
    if (mKind == kIndex && mParent)
        return mParent->ServerIdentityKeys();
    // What was dialled, never the ID the server states before it is trusted.
    return {"host " + mHost + ":" + std::to_string(mPort)};
}

// True means that the login may be sent now. False means either that it waits for the password
// store, with the connection kept open, or that the connection was refused and ended. The
// certificate comes first, so that no password is fetched for a server that fails that test.
bool SearchSource::CheckServerIdentity()
{
    WBProtocolManager* manager = GetManager();
    if (!manager)
        return false;
    bool tls = false, verified = false;
    manager->IsConnectionSecure(&tls, &verified);
    if (!mIdentityChecked) {
        // The method runs again when a waiting login resumes. The judgement uses up the user's
        // acceptance, so a second one on the same connection could refuse what was just accepted.
        mIdentityChecked = true;
        const WBDisconnectReason refusal = JudgeServerCertificate(tls, verified);
        if (refusal != kWBReasonNone)
            return Refuse(refusal);
    }
    // A remembered password still on its way from the password store: the
    // login waits for it (the center resumes it).
    mWaitingForPassword = RememberedPasswordPending();
    if (mWaitingForPassword)
        return false;
    // Cleared so that a problem from an earlier attempt does not refuse this one; the lookup below
    // sets it again if it still applies.
    mStoredPasswordProblem = -1;
    RetrieveRemeberedLoginInfo();
    // Never an empty password for a login whose password the store kept.
    if (mStoredPasswordProblem >= 0)
        return Refuse(kWBReasonStoredPasswordUnavailable);
    // Nothing to log in with on another machine's server, or on a starter
    // of this machine (or its index) without a key that belongs to it, that
    // wants a password or an account: the user is asked first; an empty
    // login would only fail there.
    if (mUserName.empty() && mPassword.empty() && !mLoginGiven && mLoginType != kOpenAccessLogin &&
        (!manager->IsPeerLocal() || (UnderStarter() && manager->LocalLoginKeyForPeer(LocalLoginKey()).empty())))
        return Refuse(kWBReasonLoginRequired);
    // Only a password needs consent to travel unencrypted; a login without one may go ahead.
    if (!tls && !mPassword.empty() && !mClearTextLoginAllowed)
        return Refuse(kWBReasonClearTextLogin);
    RecordLoginState(tls);
    mSearchCenter->NotifySourceChanged(this);
    return true;
}

// Notes how well the connection was protected when the login went out, so that
// SaveRemeberedLoginInfo can still tell after it has ended. A remembered entry for the same user
// is brought up to date, and the settings are saved only if its state differs.
void SearchSource::RecordLoginState(bool encrypted)
{
    mLoginSent = true;
    mLoginSentEncrypted = encrypted;
    IsConnectionSecure(nullptr, &mLoginSentTrusted);
    std::string identifier;
    GetLoginInfoIdentifier(identifier);
    for (LoginInfo& info : mSearchCenter->RememberedLogins()) {
        if (info.identifier != identifier || info.userName != mUserName || mPassword.empty() ||
            (info.encrypted == mLoginSentEncrypted && info.trusted == mLoginSentTrusted))
            continue;
        info.encrypted = mLoginSentEncrypted;
        info.trusted = mLoginSentTrusted;
        mSearchCenter->SaveSettings();
        break;
    }
}

// Compares what the server presents with what is remembered for it, and returns the reason to
// refuse it or kWBReasonNone. It also leaves the presented and remembered certificates in fields,
// for AcceptPresentedCertificate to work from.
WBDisconnectReason SearchSource::JudgeServerCertificate(bool tls, bool verified)
{
    const std::vector<std::string> keys = ServerIdentityKeys();
    mPresentedCertificate = tls ? GetManager()->GetPeerCertificate() : std::string();
    mRememberedCertificate = ServerTrust::RememberedFingerprint(keys);
    // Both acceptances are copied and cleared at once, so that each holds for a single judgement
    // whatever its outcome.
    const std::string accepted = mAcceptedCertificate;
    const bool acceptClearText = mAcceptClearText;
    mAcceptedCertificate.clear();
    mAcceptClearText = false;
    // A server with a remembered certificate is refused when it comes without encryption, unless
    // the user accepted that; the old certificate is then forgotten. A server with nothing
    // remembered passes.
    if (!tls) {
        mCertificateState = kWBCertificateClearText;
        if (acceptClearText) {
            ServerTrust::Forget(keys);
            mRememberedCertificate.clear();
        }
        return mRememberedCertificate.empty() ? kWBReasonNone : kWBReasonClearTextRefused;
    }
    mCertificateState = ServerTrust::Judge(keys, mPresentedCertificate, verified);
    // The acceptance holds for the very certificate the user was shown; if yet another one
    // appears, the state stays changed. Treating it as a first use leads to the Remember call
    // below, which records it.
    if (mCertificateState == kWBCertificateChanged && !accepted.empty() && accepted == mPresentedCertificate)
        mCertificateState = kWBCertificateFirstUse;
    if (mCertificateState == kWBCertificateChanged)
        return kWBReasonCertificateChanged;
    // Met first as far as known, yet not recorded: not said to be remembered.
    if (mCertificateState != kWBCertificateSame && !ServerTrust::Remember(keys, mPresentedCertificate) &&
        mCertificateState == kWBCertificateFirstUse)
        mCertificateState = kWBCertificateNotRemembered;
    return kWBReasonNone;
}

// Needs a manager, which CheckServerIdentity has already made sure of. The reason is set before
// the connection ends and listeners are told. It always returns false, so that the caller can
// return the result directly.
bool SearchSource::Refuse(WBDisconnectReason reason)
{
    WBProtocolManager* manager = GetManager();
    manager->SetDisconnectReason(reason);
    manager->Disconnect();
    mSearchCenter->NotifySourceChanged(this);
    return false;
}

// A login already given or already looked up has no need of the store. Otherwise the first entry
// for this source that lacks its password decides, and an answer that has arrived, even a failure,
// no longer counts as pending.
bool SearchSource::RememberedPasswordPending() const
{
    if (!mUserName.empty() || !mPassword.empty() || mLoginLookedUp)
        return false;
    std::string identifier;
    GetLoginInfoIdentifier(identifier);
    for (const LoginInfo& info : mSearchCenter->RememberedLogins())
        if (info.identifier == identifier && info.inPasswordStore && info.password.empty())
            return mSearchCenter->Passwords().LookupPending(kPasswordServicePrefix + identifier, info.userName);
    return false;
}

// Can be called whether or not this source is waiting. It sends the login again once the answer is
// in.
void SearchSource::ResumeLoginAfterPasswordLookup()
{
    if (!mWaitingForPassword || RememberedPasswordPending())
        return;
    mWaitingForPassword = false;
    // The connection may have ended during the wait; the next one starts its own lookup.
    if (GetConnectionState() != kWBConnected)
        return;
    if (mStarterManager)
        mStarterManager->SendLogin();
    else if (mIndexManager)
        mIndexManager->SendLogin();
}

// Only records the consent; it takes effect when the next connection is judged. In other
// certificate states there is nothing to accept, and the call does nothing.
void SearchSource::AcceptPresentedCertificate()
{
    if (mCertificateState == kWBCertificateChanged)
        mAcceptedCertificate = mPresentedCertificate;
    else if (mCertificateState == kWBCertificateClearText && !mRememberedCertificate.empty())
        mAcceptClearText = true;
}

bool SearchSource::HasRemeberedLoginInfo() const
{
    std::string identifier;
    GetLoginInfoIdentifier(identifier);
    for (const LoginInfo& info : mSearchCenter->RememberedLogins())
        if (info.identifier == identifier)
            return true;
    return false;
}

// Fills in a remembered login once per source, and never over one that is already there. A
// password that the store failed to give leaves mLoginLookedUp false, so the next connection tries
// again.
void SearchSource::RetrieveRemeberedLoginInfo()
{
    if (!mUserName.empty() || !mPassword.empty() || mLoginLookedUp)
        return;
    std::string identifier;
    GetLoginInfoIdentifier(identifier);
    for (const LoginInfo& info : mSearchCenter->RememberedLogins()) {
        if (info.identifier != identifier)
            continue;
        if (info.inPasswordStore && info.password.empty()) {
            // The store did not give it: the user is asked (and asked again
            // on the next connection if not answered).
            const PasswordKeeper::State store = mSearchCenter->Passwords().GetState();
            // The lookup's own failure says most and comes first. Without one, the state of the
            // store as a whole explains the missing password: silent, refused or, failing both,
            // simply none found.
            mStoredPasswordProblem = info.storeOutcome > 0       ? info.storeOutcome
                                     : store == PasswordKeeper::kSilent  ? PasswordKeeper::kNoAnswer
                                     : store == PasswordKeeper::kRefused ? PasswordKeeper::kFailed
                                                                         : PasswordKeeper::kNone;
            return;
        }
        mUserName = info.userName;
        bool encrypted = false, trusted = false;
        IsConnectionSecure(&encrypted, &trusted);
        // A password remembered over an encrypted or trusted connection is not used on a lesser
        // one; only the user name is filled in. An entry saved with encrypted true thus gives no
        // password over clear text.
        if ((info.encrypted && !encrypted) || (info.trusted && !trusted)) {
            mPassword.clear();
        } else {
            // A password the store keeps came with the keeper's answers.
            mPassword = info.password;
        }
        // Without this, the next save would take the login for one not to be remembered and erase
        // its entry.
        mRememberLogin = true;
        break;
    }
    mLoginLookedUp = true;
}

// Writes the current login into the center's list, or removes it when it is not to be remembered.
// With an empty password nothing is touched, so an entry whose password could not be fetched
// survives.
void SearchSource::SaveRemeberedLoginInfo()
{
    if (mPassword.empty())
        return;
    std::string identifier;
    GetLoginInfoIdentifier(identifier);
    std::vector<LoginInfo>& logins = mSearchCenter->RememberedLogins();
    if (!mRememberLogin) {
        logins.erase(std::remove_if(logins.begin(), logins.end(),
                                    [&](const LoginInfo& info) { return info.identifier == identifier; }),
                     logins.end());
        return;
    }
    if (!mLoginChanged)
        return;
    // Remembered with the state of the connection the login went over;
    // before it went, as needing a trusted encrypted one (RecordLoginState
    // puts the real state once it goes).
    const bool encrypted = mLoginSent ? mLoginSentEncrypted : true;
    const bool trusted = mLoginSent ? mLoginSentTrusted : true;
    // An existing entry is updated in place, which avoids a second one under the same identifier.
    auto it = std::find_if(logins.begin(), logins.end(),
                           [&](const LoginInfo& info) { return info.identifier == identifier; });
    if (it == logins.end()) {
        logins.push_back({});
        it = logins.end() - 1;
        it->identifier = identifier;
    }
    it->userName = mUserName;
    it->password = mPassword;
    it->encrypted = encrypted;
    it->trusted = trusted;
    it->storeInPasswordStore = true;
    // The new password is in the entry itself and not yet in the store, so lookups must not wait
    // for the store to supply it.
    it->inPasswordStore = false;
    mLoginChanged = false;
}

// mLoginChanged is set only for a login that differs, which spares an unchanged entry from being
// rewritten. mLoginGiven is set even for an empty login: the user chose it, and
// CheckServerIdentity then does not ask for one again.
void SearchSource::SetLogin(const std::string& user, const std::string& password, bool remember)
{
    if (user != mUserName || password != mPassword) {
        mUserName = user;
        mPassword = password;
        mLoginChanged = true;
    }
    mInheritedAnonymous = false;
    mRememberLogin = remember;
    mLoginGiven = true;
}

void SearchSource::InheritLogin(const SearchSource& starter)
{
    mUserName = starter.mUserName;
    mPassword = starter.mPassword;
    mLoginGiven = starter.mLoginGiven;
    mLoginChanged = starter.mLoginChanged;
    mConnectAsAdministrator = starter.mConnectAsAdministrator;
    mForceAdministrator = starter.mForceAdministrator;
    mInheritedAnonymous = starter.mUserName.empty();
    // The index does not remember the borrowed login under its own identifier.
    mRememberLogin = false;
    // The user's consent to clear text holds for the indexes of that server.
    mClearTextLoginAllowed = starter.mClearTextLoginAllowed;
}

// Detaching first keeps a source in one parent's list at a time. A null parent just detaches it.
// The links are plain pointers; the center owns the sources.
void SearchSource::AttachToParent(SearchSource* parent)
{
    DetachFromParent();
    mParent = parent;
    if (parent)
        parent->mChildren.push_back(this);
}

void SearchSource::DetachFromParent()
{
    if (!mParent)
        return;
    auto& siblings = mParent->mChildren;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    mParent = nullptr;
}

SearchSource* SearchSource::FindChild(int sourceID) const
{
    for (SearchSource* child : mChildren)
        if (child->mSourceID == sourceID)
            return child;
    return nullptr;
}

// Removes a source marked for removal once no child is connecting or connected. Until then the
// mark stays, and each child that disconnects calls this again.
void SearchSource::RemoveSourceIfNeeded(bool ping)
{
    if (!mRemoveWhenIdle)
        return;
    bool busy = false;
    for (SearchSource* child : mChildren) {
        const int state = child->GetConnectionState();
        if (state == kWBConnecting || state == kWBConnected) {
            busy = true;
            if (ping && state == kWBConnected && child->mIndexManager)
                child->mIndexManager->Ping();
        }
    }
    if (busy)
        return;
    // The mark is cleared first, so that a disconnection during the removal does not start it
    // again. The center owns this source and may destroy it in the call, so no member may be used
    // afterwards.
    mRemoveWhenIdle = false;
    mSearchCenter->RemoveSource(this);
}

void SearchSource::SetHostPortAndName(const std::string& host, int port, const std::string& name)
{
    // Another address is tried at once.
    if (host != mHost || port != mPort)
        ResetReconnectPause();
    mHost = host;
    mPort = port;
    mName = name;
    // The login's identifier is built from these fields, so the login has to count as changed to
    // be saved under the new one.
    mLoginChanged = true;
}

// An error of 0 withdraws one not yet taken.
void SearchSource::SetLaunchError(int error)
{
    mError = error;
    mErrorPending = error != 0;
}

// Gives an error once and 0 after that, until SetLaunchError sets another.
int SearchSource::TakeLaunchError()
{
    if (!mErrorPending)
        return 0;
    mErrorPending = false;
    return mError;
}

bool SearchSource::TakeAskToMount()
{
    const bool ask = mAskToMount;
    mAskToMount = false;
    return ask;
}
