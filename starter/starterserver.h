#pragma once
// StarterServer: the thread serving one client of the starter protocol. It
// answers the greeting, then reads one framed document after the other and
// hands each root element to ProcessXMLCommand, which answers on the
// connection. The Starter sees the client as one "connected" event once the
// greeting passed and one "disconnected" event at the end.
//
// Limits: requests are taken with the server limits of the frame receiver,
// and before a login with the far smaller kStarterLoginRequestLimits (an
// oversized body, a bzip2 bomb or a bad header line ends the connection); a
// connection that has not logged in within the starter's login time-out is
// closed, and so is a logged-in one that sends no request within its idle
// time-out; a read that fails the same way twice in a row ends the
// connection. A connection on a slot kept for administrators is closed when
// it logs in without asking for administration.
//
// Threads and state: the connection's flags (compression, login,
// administrator) and its user name and challenge key are written only by its
// own thread; the login flags are written under the starter's settings mutex
// and read by other connections' logins under it, and by the listener's
// connection cap without it (atomics). The thread is in the listener's thread
// list from its construction until it is deleted; its connection is detached
// from it under the list's mutex before it is deleted, so a thread walking the
// list under that mutex (Close) never meets a deleted connection.

#include <mxml.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/thread.h"
#include "foundation/net/loginthrottle.h"

class Starter;

// Longest line read where a header line is expected.
inline constexpr unsigned kStarterLineMax = 256;
// Fewest cipher bits a TLS session accepts.
inline constexpr unsigned short kStarterMinimumCipherBits = 32;
// 'SSer' level added to what a connection thread reports.
inline constexpr unsigned long kClassStarterServer = MakeClassCode("SSer");
// What a connection takes before it has logged in.
inline constexpr XMLReceiveLimits kStarterLoginRequestLimits = kBeforeLoginRequestLimits;

class StarterServer : public CThread {
public:
    // Joins threadList under threadListMutex; owns the connection. peer is
    // the client's address ("" to ask the connection) and peerKey what
    // connections and logins are counted by (PeerIdentity; the address when
    // ""); a connection on a slot kept for administrators may only log in as
    // one.
    StarterServer(std::vector<CThread*>* threadList, CMutex* threadListMutex, Starter* starter,
                  CSSLConnection* connection, const std::string& peer = std::string(),
                  bool keptForAdministration = false, const std::string& peerKey = std::string());
    ~StarterServer() override;

    void Run() override;
    void DeleteAndClearExternalRef() override;

    // Handles one received document, answering on the connection.
    void ProcessXMLCommand(mxml_node_t* root);

    // Closes the connection from another thread: the pending read fails and
    // the thread ends. REQUIRES: the listener's thread-list mutex held.
    void Close();
    // Close was called: the connection is ending.
    bool Closing() const { return mClosing.load(); }
    // While a request of this connection waits (on its own thread): when the
    // client has gone (its end of the connection arrived with nothing before
    // it; not looked for over TLS), the starter counts it gone at once; its
    // thread ends once the request does.
    void LeaveIfClientGone();

    bool LoggedIn() const { return mLoggedIn.load(); }
    bool Administrator() const { return mAdmin.load(); }
    // Written by the login handler under the starter's settings mutex.
    void SetLogin(bool loggedIn, bool administrator);
    std::string& UserName() { return mUserName; }
    std::string& ChallengeKey() { return mChallengeKey; }
    // The peer is this machine (known once the thread runs).
    bool PeerIsLocal() const { return mPeerLocal; }
    // The client's address; set before the thread joins the list.
    const std::string& PeerAddress() const { return mPeerAddress; }
    // The address, with the local user over loopback; set with the address.
    const std::string& PeerKey() const { return mPeerKey; }
    bool KeptForAdministration() const { return mKeptForAdministration; }
    // This connection's failed logins (its own thread only).
    LoginTries& LoginTriesRecord() { return mLoginTries; }
    // The listener's list of connection threads (every one a StarterServer),
    // locked; null when this thread is in no list.
    std::vector<CThread*>* LockConnectionThreadList();
    void UnlockConnectionThreadList();
    bool CompressionEnabled() const { return mCompression == XMLHelper::kBZip2Compression; }

private:
    bool Greet();
    // Serves documents until the connection ends.
    void ServeRequests();
    // Seconds the next header line may take: what is left of the login
    // time-out, or the idle time-out once logged in; 0 when none is left.
    unsigned NextReadTimeout() const;
    void LogTimeOut();
    // Whether a Login may go on: on a slot kept for administrators it must ask
    // for administration (else the connection is closed and this logged).
    bool LoginAllowed(mxml_node_t* login);
    void Send(mxml_node_t* tree);
    void HandleStartTLS();
    void HandleStarterAdmin(mxml_node_t* root);
    // Carries out one StarterAdmin command; its output elements go to outputs.
    void RunAdminCommand(mxml_node_t* command, std::vector<mxml_node_t*>& outputs);
    void PostQuitIfAsked();
    // Reports the exception being handled (with an 'SSer' level) to the
    // starter; returns its first level's (class, what, when) as one text, or
    // "" for an exception of no known type.
    std::string ReportCurrentException();
    void PostEvent(uint8_t event);

    std::vector<CThread*>* mThreadList;
    CMutex* mThreadListMutex;
    Starter* mStarter;
    CSSLConnection* mConnection;  // detached under mThreadListMutex
    bool mTerminate = false;
    bool mQuitAsked = false;  // a Quit command waits for its answer to be sent
    XMLHelper::CompressionMethod mCompression = XMLHelper::kNoCompression;
    std::atomic<bool> mLoggedIn{false};
    std::atomic<bool> mAdmin{false};
    std::atomic<bool> mClosing{false};
    bool mLeft = false;  // the client's leaving was posted
    std::string mUserName;
    std::string mChallengeKey;
    bool mPeerLocal = false;
    std::string mPeerAddress;
    std::string mPeerKey;
    bool mKeptForAdministration = false;
    LoginTries mLoginTries;
    long long mLoginDeadline = 0;  // steady clock, milliseconds
};
