#pragma once
// LoginThrottle: slows failed logins down, per connection and per peer
// address. The first kFreeLoginFailures failures cost nothing (a person who
// mistypes is not bothered); each later one doubles the delay before the
// next attempt, up to the limit. A peer's attempts, on all its connections,
// are spaced by the peer's delay, so a script gets at most one try per limit
// whatever number of connections it opens. A peer's failures are forgotten
// kLoginFailureMemory seconds after its last one; a success forgets nothing.
//
// Times are steady-clock milliseconds. Threads: the peer records are guarded
// by the throttle's own mutex; a connection's record (LoginTries) belongs to
// its connection thread.

#include <map>
#include <string>

#include "foundation/platform/mutex.h"

inline constexpr int kFreeLoginFailures = 3;
// Failures past the free ones before the delay reaches its limit.
inline constexpr int kLoginDelaySteps = 3;
inline constexpr long long kLoginFailureMemory = 15 * 60;
// Peers remembered at most; the longest quiet ones go first.
inline constexpr size_t kMaxThrottledPeers = 4096;

// One connection's failed logins.
struct LoginTries {
    int failures = 0;
    long long nextAttempt = 0;
};

class LoginThrottle {
public:
    explicit LoginThrottle(long long delayLimit = 1000) : mDelayLimit(delayLimit) {}

    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Steady-clock milliseconds.
    static long long Now();

    void SetDelayLimit(long long milliseconds);
    // The delay after the given number of failures.
    long long Delay(int failures) const;

    // When an attempt arriving now may start; takes that turn of the peer.
    long long Admit(const std::string& peer, const LoginTries& connection, long long now);
    // Counts a failed attempt made at now.
    void Failed(const std::string& peer, LoginTries& connection, long long now);

private:
    struct Peer {
        int failures = 0;
        long long nextAttempt = 0;
        long long lastFailure = 0;
    };

    // The peer's record, a new one when it has none or its failures are
    // forgotten. REQUIRES: mMutex held.
    Peer& Record(const std::string& peer, long long now);

    CMutex mMutex;
    std::map<std::string, Peer> mPeers;
    long long mDelayLimit;
};
