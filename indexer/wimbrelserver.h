#pragma once
// WimbrelServer: the session thread of one index-server client. It reads the
// client's framed documents, handles EnableCompression and StartTLS itself,
// has the indexer answer the queries that only read on this thread
// (Indexer::AnswerOnSessionThread) and posts every other WimbrelQuery or
// WimbrelAdmin element as an action for the indexer thread, then waits on its
// reply pipe for the answer and sends it. One client is served one request
// at a time: its answers come in the order of its requests.
//
// Limits: requests are taken with the server limits of the frame receiver,
// and with the far smaller kBeforeLoginRequestLimits before a login when the
// index asks for one; a Login waits for its turn in the indexer's login
// throttle before it is posted; a client idle for kSessionIdleTimeout seconds is disconnected; an answer that
// does not come within kSessionReplyTimeout ends the session (never a hang);
// so does the first answer that cannot be sent, which drops what the client
// still had queued.
//
// Threads: the session's flags and challenge key are written by the login
// and index information answers (this thread or the indexer's) and read by
// both; they are atomic or locked.
// Cancel (any thread) ends the session: its blocked receive fails at once.
// The indexer answers only sessions it still lists (Indexer::Reply).

#include <mxml.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/net/loginthrottle.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/thread.h"

class Indexer;

// Seconds a client may stay silent between requests.
inline constexpr unsigned kSessionIdleTimeout = 3600;
// Seconds a session waits for the indexer's answer to one request.
inline constexpr long long kSessionReplyTimeout = 3600;
// Seconds allowed for sending one answer.
inline constexpr int kSessionSendTimeout = 60;
// Seconds allowed for a request's body.
inline constexpr int kSessionBodyTimeout = 10;
// Elements a Document of a result list may hold: itself, ID, Rank, Path,
// Title, Author, DateModified, Visible, Language, Tags, Size, ItemType,
// Label, DisplayName, Account.
inline constexpr uint64_t kAnswerDocumentElements = 15;
// What such a Document costs a client's tree estimate for its tags alone
// (its texts come on top).
inline constexpr uint64_t kAnswerDocumentTreeEstimate =
    kAnswerDocumentElements * (kXMLTreeBytesPerTag + kXMLTreeBytesPerClosingTag);
// Most Documents with data one answer may hold: more full Documents are over
// the tree limit of a client (kXMLServerReplyLimits), which would refuse the
// answer; building it costs the server about 2.5 KB a Document. A Search with
// WantDocData over it is refused; a GetDocData cannot ask that many, as the
// request limits stop it first.
inline constexpr size_t kMaxAnswerDocuments =
    static_cast<size_t>(kXMLServerReplyLimits.maxTreeSize / kAnswerDocumentTreeEstimate);

class WimbrelServer : public CThread {
public:
    WimbrelServer(std::vector<CThread*>* threadList, CMutex* threadListMutex, Indexer* indexer,
                  CSSLConnection* connection);
    ~WimbrelServer() override;

    void Run() override;
    void DeleteAndClearExternalRef() override;

    // Handles one received document; internal: no answer is waited for or sent.
    void ProcessXMLCommand(mxml_node_t* root, bool internal);
    // Ends the session: the current receive fails and the loop stops.
    void Cancel();
    bool Ending() const { return mTerminate.load(); }

    // Seconds (steady clock) since the session last had work; -1 while it
    // handles a request (never idle then).
    double IdleSeconds() const;

    // Called by the indexer thread. A reply is a tree (null: an empty
    // document) or, for a query, the whole document already written as text
    // (XMLTextWriter), its WimbrelQueryResult root included.
    void PutReply(mxml_node_t* reply);
    void PutReply(std::string&& text);
    bool PeerIsLocal() const { return mPeerLocal; }
    // Whether the client's socket belongs to this process's user over
    // loopback (or loopback alone where the system does not tell a socket's
    // owner), judged before the session takes requests.
    bool PeerIsOwner() const { return mPeerOwner; }
    // The process of the client's socket where the system tells it (see
    // LoopbackPeerProcess), else 0; set before the session takes requests.
    long PeerProcess() const { return mPeerProcess; }
    // The client's address, set before the session takes requests.
    const std::string& PeerHost() const { return mPeerHost; }
    // What its logins are counted by: the address, with the local user over
    // loopback (PeerIdentity); set with the address.
    const std::string& PeerKey() const { return mPeerKey; }
    bool LoggedIn() const { return mLoggedIn.load(); }
    bool Administrator() const { return mAdministrator.load(); }
    void SetLogin(bool loggedIn, bool administrator);
    void SetQuitOnDisconnect(bool quit) { mQuitOnDisconnect.store(quit); }
    bool QuitOnDisconnect() const { return mQuitOnDisconnect.load(); }
    // The session's challenge key, made on first use.
    std::string ChallengeKey();
    // This session's failed logins (its own thread, which answers its Login,
    // or the indexer thread while the session waits for that answer).
    LoginTries& LoginTriesRecord() { return mLoginTries; }

private:
    // One answer of the indexer: a tree, or text when text is set.
    struct Reply {
        mxml_node_t* tree = nullptr;
        std::string* text = nullptr;
    };
    static void Release(Reply& reply);

    void SendDocument(mxml_node_t* tree, const char* rootName);
    // Ends the session after an answer could not be sent.
    void SendFailed();
    void SendReply(Reply& reply, const char* rootName);
    // Waits for the indexer's answer; false when none came in time.
    bool WaitForReply(Reply* reply);
    void ReportCurrentException();

    std::vector<CThread*>* mThreadList;
    CMutex* mThreadListMutex;
    Indexer* mIndexer;
    CSSLConnection* mConnection;
    CPipe<Reply> mReplies{-1};
    std::atomic<bool> mTerminate{false};
    XMLHelper::CompressionMethod mCompression = XMLHelper::kNoCompression;
    std::atomic<bool> mQuitOnDisconnect{false};
    std::atomic<bool> mLoggedIn{false};
    std::atomic<bool> mAdministrator{false};
    CMutex mKeyMutex;
    std::string mChallengeKey;
    bool mPeerLocal = false;
    bool mPeerOwner = false;
    long mPeerProcess = 0;
    std::string mPeerHost;
    std::string mPeerKey;
    std::atomic<bool> mBusy{false};
    std::atomic<long long> mLastActivity{0};  // steady clock, milliseconds
    LoginTries mLoginTries;
};
