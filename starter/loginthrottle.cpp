/*
 * Decides when a login attempt may start, from the failures counted for its connection and its
 * peer. Admit returns a start time and does not wait itself; Failed raises both counts and sets
 * both next times. Both hold the mutex while they reach the peer's entry through Record, which
 * also keeps the map bounded.
 */
#include "starter/loginthrottle.h"

#include <algorithm>
#include <chrono>
#include <iterator>

long long LoginThrottle::Now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LoginThrottle::SetDelayLimit(long long milliseconds)
{
    CMutexLocker lock(mMutex);
    mDelayLimit = std::max(0LL, milliseconds);
}

long long LoginThrottle::Delay(int failures) const
{
    // With a limit of 1000 the fourth failure gives 1000 >> 3 = 125, the fifth 250, the sixth 500,
    // the seventh and later 1000.
    const int past = failures - kFreeLoginFailures;
    if (past <= 0)
        return 0;
    const int halvings = std::max(0, kLoginDelaySteps - past + 1);
    return mDelayLimit >> halvings;
}

LoginThrottle::Peer& LoginThrottle::Record(const std::string& peer, long long now)
{
    const long long memory = kLoginFailureMemory * 1000;
    auto found = mPeers.find(peer);
    if (found != mPeers.end()) {
        // The next time must have passed too, or a peer with turns given out ahead would lose its
        // spacing.
        if (now - found->second.lastFailure > memory && now >= found->second.nextAttempt)
            found->second = Peer();
        return found->second;
    }
    if (mPeers.size() >= kMaxThrottledPeers) {
        for (auto it = mPeers.begin(); it != mPeers.end();)
            it = now - it->second.lastFailure > memory && now >= it->second.nextAttempt ? mPeers.erase(it)
                                                                                          : std::next(it);
        // Still full only when no entry had expired; the one with the oldest failure then makes
        // room.
        if (mPeers.size() >= kMaxThrottledPeers)
            mPeers.erase(std::min_element(mPeers.begin(), mPeers.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            }));
    }
    return mPeers[peer];
}

long long LoginThrottle::Admit(const std::string& peer, const LoginTries& connection, long long now)
{
    CMutexLocker lock(mMutex);
    const long long start = std::max(now, connection.nextAttempt);
    if (mPeers.find(peer) == mPeers.end())
        return start;  // a peer without failures is not recorded
    Peer& record = Record(peer, now);
    const long long turn = std::max(start, record.nextAttempt);
    const long long spacing = Delay(record.failures);
    // Attempts arriving together are queued: with a delay of 125 and a next time of 1000, two
    // arriving at 900 get 1000 and 1125.
    if (spacing > 0)
        record.nextAttempt = turn + spacing;
    return turn;
}

void LoginThrottle::Failed(const std::string& peer, LoginTries& connection, long long now)
{
    CMutexLocker lock(mMutex);
    Peer& record = Record(peer, now);
    ++record.failures;
    record.lastFailure = now;
    // The larger value stands, so turns Admit has already given out are not given again.
    record.nextAttempt = std::max(record.nextAttempt, now + Delay(record.failures));
    ++connection.failures;
    connection.nextAttempt = now + Delay(connection.failures);
}
