// The failed-login throttle's rule on its own, with times given by the test.

#include <gtest/gtest.h>

#include <string>

#include "starter/loginthrottle.h"

namespace {

constexpr long long kLimit = 1000;

TEST(LoginThrottleTest, DelayGrowsAfterTheFreeFailuresUpToTheLimit)
{
    const LoginThrottle throttle(kLimit);
    const struct {
        int failures;
        long long delay;
    } cases[] = {{0, 0}, {1, 0}, {kFreeLoginFailures, 0}, {kFreeLoginFailures + 1, 125}, {kFreeLoginFailures + 2, 250},
                 {kFreeLoginFailures + 3, 500}, {kFreeLoginFailures + 4, kLimit}, {1000, kLimit}, {1 << 30, kLimit}};
    for (const auto& c : cases)
        EXPECT_EQ(throttle.Delay(c.failures), c.delay) << c.failures << " failures";
}

TEST(LoginThrottleTest, AConnectionWaitsForItsOwnDelay)
{
    LoginThrottle throttle(kLimit);
    LoginTries tries;
    long long now = 10000;
    for (int i = 0; i < kFreeLoginFailures; ++i) {
        EXPECT_EQ(throttle.Admit("p", tries, now), now);
        throttle.Failed("p", tries, now);
    }
    EXPECT_EQ(throttle.Admit("p", tries, now), now);
    throttle.Failed("p", tries, now);
    EXPECT_EQ(throttle.Admit("p", tries, now), now + 125);
    // Asked later than its turn: no wait.
    now += 5000;
    LoginTries other;
    EXPECT_EQ(throttle.Admit("q", other, now), now);
}

TEST(LoginThrottleTest, APeersAttemptsAreSpacedOnAllItsConnections)
{
    LoginThrottle throttle(kLimit);
    const long long now = 50000;
    LoginTries failing;
    for (int i = 0; i < kFreeLoginFailures + kLoginDelaySteps + 1; ++i)
        throttle.Failed("peer", failing, now);
    // Fresh connections of the peer take turns one limit apart.
    LoginTries a, b, c;
    EXPECT_EQ(throttle.Admit("peer", a, now), now + kLimit);
    EXPECT_EQ(throttle.Admit("peer", b, now), now + 2 * kLimit);
    EXPECT_EQ(throttle.Admit("peer", c, now), now + 3 * kLimit);
    // Another peer is not held up.
    LoginTries elsewhere;
    EXPECT_EQ(throttle.Admit("other", elsewhere, now), now);
}

TEST(LoginThrottleTest, APeersFailuresAreForgottenAfterAQuietTime)
{
    LoginThrottle throttle(kLimit);
    long long now = 1000;
    LoginTries tries;
    for (int i = 0; i < 10; ++i)
        throttle.Failed("peer", tries, now);
    now += kLoginFailureMemory * 1000 + 1;
    LoginTries fresh;
    EXPECT_EQ(throttle.Admit("peer", fresh, now), now);
    // A success forgets nothing: the same peer a moment later is still slowed.
    LoginThrottle kept(kLimit);
    LoginTries before;
    for (int i = 0; i < 10; ++i)
        kept.Failed("peer", before, 1000);
    LoginTries next;
    EXPECT_GT(kept.Admit("peer", next, 1001), 1001);
}

TEST(LoginThrottleTest, RemembersABoundedNumberOfPeers)
{
    LoginThrottle throttle(kLimit);
    for (size_t i = 0; i < kMaxThrottledPeers + 100; ++i) {
        LoginTries own;
        for (int k = 0; k < kFreeLoginFailures + kLoginDelaySteps + 1; ++k)
            throttle.Failed("peer " + std::to_string(i), own, static_cast<long long>(i));
    }
    // The most recent peer is still slowed; the first one was let go.
    const long long now = static_cast<long long>(kMaxThrottledPeers + 100);
    LoginTries recent, first;
    EXPECT_GT(throttle.Admit("peer " + std::to_string(kMaxThrottledPeers + 99), recent, now), now);
    EXPECT_EQ(throttle.Admit("peer 0", first, now), now);
}

}  // namespace
