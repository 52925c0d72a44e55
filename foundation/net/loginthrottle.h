#pragma once
// LoginThrottle: slows failed logins down, the same way in every server that
// checks passwords (the starter and the index servers). The first
// kFreeLoginFailures failures cost nothing (a person who mistypes is not
// bothered); each later one doubles the delay before the next attempt, up to
// the limit. Four records are kept:
// - per connection: its own attempts are spaced by its delay;
// - per peer address: its attempts, on all its connections, are spaced by the
//   peer's delay, so a script gets at most one try per limit whatever number
//   of connections it opens;
// - per account (the user name given): attempts on it, from every peer, are
//   spaced by the account's delay, so many addresses gain nothing;
// - overall: past kLoginFailureBudget failures in the last minute, every
//   attempt is spaced by the limit.
// Attempts being checked count as failures until they are told, so a burst of
// attempts cannot all pass before the first one failed. The account and
// overall turns go first to a waiting attempt from an address the account
// logged in from before, then to the one whose peer failed least, so that the
// owner of an account under attack logs in ahead of the attack. The addresses
// administrators logged in from are kept apart from the others: logins of
// other accounts never push them out, and logins without an account name
// (anonymous ones) are not kept at all. Failures are forgotten
// kLoginFailureMemory seconds after the last one; a success forgets nothing.
//
// A peer is what the server names it by: its address, or over loopback its
// address and local user (PeerIdentity), so that another user of the machine
// never shares a user's rank or turns.
//
// Times are steady-clock milliseconds. Threads: the records are guarded by
// the throttle's own mutex; a connection's record (LoginTries) belongs to its
// connection, which calls the throttle for it one call at a time. An attempt
// waiting for the account and overall turns sleeps on a condition, woken when
// a turn is taken or left and when an attempt is told of, else when the time
// of the turn it waits for comes.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"

class CLogFile;

inline constexpr int kFreeLoginFailures = 3;
// Failures past the free ones before the delay reaches its limit.
inline constexpr int kLoginDelaySteps = 3;
inline constexpr long long kLoginFailureMemory = 15 * 60;
// Peers, and accounts, remembered at most; the longest quiet ones go first.
inline constexpr size_t kMaxThrottledPeers = 4096;
inline constexpr size_t kOwnPeersKeptPerAccount = 4;
// Addresses kept in memory for each administrator, the latest ones.
inline constexpr size_t kAdministratorPeersKept = 64;
// Failed logins of all peers and accounts in a minute before every attempt
// waits for the limit.
inline constexpr int kLoginFailureBudget = 30;
// Milliseconds a failed login may delay the next one, at most, unless the
// preference kLoginDelayLimitKey (0 to 60000) of the domain
// kLoginPreferencesDomain sets another limit.
inline constexpr long long kDefaultLoginDelayLimit = 1000;
// Milliseconds a waiting attempt sleeps at most before it asks whether to
// stop waiting.
inline constexpr long long kLoginWaitStep = 100;
inline constexpr char kLoginPreferencesDomain[] = "com.velmor.Wimbrel";
inline constexpr char kLoginDelayLimitKey[] = "StarterLoginDelayLimit";
inline constexpr long long kLoginDelayCeiling = 60000;
// What a server takes from a connection before it has logged in: its
// switches, information and login requests fit in a few KB.
inline constexpr XMLReceiveLimits kBeforeLoginRequestLimits{16 * 1024, 16 * 1024, 256 * 1024};
// Longest user name a log line shows.
inline constexpr size_t kLoggedUserNameMax = 64;

// One connection's failed logins.
struct LoginTries {
    int failures = 0;
    long long nextAttempt = 0;
    // The ticket of its attempt that passed its turn and is not told of yet.
    long long ticket = 0;
};

class LoginThrottle {
public:
    explicit LoginThrottle(long long delayLimit = kDefaultLoginDelayLimit) : mDelayLimit(delayLimit) {}

    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Steady-clock milliseconds.
    static long long Now();

    void SetDelayLimit(long long milliseconds);
    // The limit from the preferences, else the default.
    void ReadDelayLimit();
    // The delay after the given number of failures.
    long long Delay(int failures) const;

    // Waits until an attempt of this connection on this account may be
    // checked; false when stop() became true first (nothing was checked).
    // stop() is asked at least every kLoginWaitStep milliseconds, with the
    // throttle's mutex held at times: it must not call the throttle.
    bool WaitForTurn(const std::string& peer, const std::string& account, LoginTries& connection,
                     const std::function<bool()>& stop);
    // After WaitForTurn, every attempt checked is told of, once, with its
    // connection: a failed one (counted), or another (loggedIn with an
    // account name: the peer becomes one of the account's own, kept apart
    // when the account is an administrator's; true when it was not before).
    // Checked without a connection tells of a login that took no turn.
    void Failed(const std::string& peer, const std::string& account, LoginTries& connection, long long now);
    bool Checked(const std::string& peer, const std::string& account, LoginTries& connection, bool loggedIn,
                 long long now, bool administrator = false);
    bool Checked(const std::string& peer, const std::string& account, bool loggedIn, long long now,
                 bool administrator = false);

    // The peers that named accounts logged in from, as one line of at most
    // maxBytes for a file that keeps them across restarts (the latest
    // kOwnPeersKeptPerAccount of each account, administrators' first), and
    // taken back from such a line.
    std::string OwnPeersLine(size_t maxBytes,
                             const std::function<bool(const std::string& account)>& administrator = {});
    void AddOwnPeers(const std::string& line,
                     const std::function<bool(const std::string& account)>& administrator = {});

    // The steps of WaitForTurn, with the time given.
    // When an attempt arriving now may start by its connection and peer;
    // takes that turn of the peer.
    long long Admit(const std::string& peer, const LoginTries& connection, long long now);
    // Then, past that turn: a ticket in the line of the account and of the
    // overall turns, which the attempt passes when TakeTurn says so, or
    // leaves with Leave.
    long long Enter(const std::string& peer, const std::string& account, long long now);
    bool TakeTurn(long long ticket, long long now);
    void Leave(long long ticket);

private:
    struct Record {
        int failures = 0;
        long long nextAttempt = 0;
        long long lastFailure = 0;
        // Attempts that passed and were not told yet: ticket, time passed.
        std::map<long long, long long> checking;
    };
    struct Waiter {
        std::string account;
        bool ownPeer = false;  // the account logged in from this peer before
        int peerFailures = 0;
    };

    // The record of a peer or account, a new one when it has none or its
    // failures are forgotten; the map keeps at most kMaxThrottledPeers.
    // REQUIRES: mMutex held.
    Record& Find(std::map<std::string, Record>& records, const std::string& key, long long now);
    // Failures and attempts being checked. REQUIRES: mMutex held.
    static int Counted(const Record& record, long long now);
    // Whether the overall budget is spent. REQUIRES: mMutex held.
    bool OverBudget(long long now);
    // The attempt of connection that passed was told. REQUIRES: mMutex held.
    void Told(const std::string& account, LoginTries& connection);
    // TakeTurn; when it is not yet the ticket's turn, *retryAt is when the
    // time it waits for comes (0 when it waits for another attempt).
    // REQUIRES: mMutex held.
    bool TakeTurnLocked(long long ticket, long long now, long long* retryAt);

    CMutex mMutex;
    CCondition mTurnsChanged;  // a turn was taken or left, an attempt told of
    std::map<std::string, Record> mPeers;
    std::map<std::string, Record> mAccounts;
    std::deque<long long> mRecentFailures;  // the last ones, at most the budget
    Record mOverall;                        // its attempts being checked and next turn
    std::map<std::string, long long> mOwnPeers;  // "peer\naccount": last success
    std::map<std::string, long long> mAdministratorPeers;  // the same, of administrators
    std::map<long long, Waiter> mWaiters;  // by ticket, in arrival order
    long long mLastTicket = 0;
    long long mDelayLimit;
};

// The line a failed login leaves in a log: the peer, the user name as given
// (escaped, shortened) and the error, never the password or its hash.
void LogFailedLogin(CLogFile* log, const std::string& peer, const std::string& user, int error);
// A name from the wire as a log shows it on one line.
std::string LoggableName(const std::string& name);
