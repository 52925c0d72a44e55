// The failed-login throttle's rule on its own, with times given by the test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/net/loginthrottle.h"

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
        throttle.Failed("p", "user", tries, now);
    }
    EXPECT_EQ(throttle.Admit("p", tries, now), now);
    throttle.Failed("p", "user", tries, now);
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
        throttle.Failed("peer", "user", failing, now);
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
        throttle.Failed("peer", "user", tries, now);
    now += kLoginFailureMemory * 1000 + 1;
    LoginTries fresh;
    EXPECT_EQ(throttle.Admit("peer", fresh, now), now);
    // A success forgets nothing: the same peer a moment later is still slowed.
    LoginThrottle kept(kLimit);
    LoginTries before;
    for (int i = 0; i < 10; ++i)
        kept.Failed("peer", "user", before, 1000);
    LoginTries next;
    EXPECT_GT(kept.Admit("peer", next, 1001), 1001);
}

TEST(LoginThrottleTest, RemembersABoundedNumberOfPeers)
{
    LoginThrottle throttle(kLimit);
    for (size_t i = 0; i < kMaxThrottledPeers + 100; ++i) {
        LoginTries own;
        for (int k = 0; k < kFreeLoginFailures + kLoginDelaySteps + 1; ++k)
            throttle.Failed("peer " + std::to_string(i), "user " + std::to_string(i), own, static_cast<long long>(i));
    }
    // The most recent peer is still slowed; the first one was let go.
    const long long now = static_cast<long long>(kMaxThrottledPeers + 100);
    LoginTries recent, first;
    EXPECT_GT(throttle.Admit("peer " + std::to_string(kMaxThrottledPeers + 99), recent, now), now);
    EXPECT_EQ(throttle.Admit("peer 0", first, now), now);
}

}  // namespace

namespace {

// Failures of one account from as many fresh peers, at time now.
void FailFromManyPeers(LoginThrottle& throttle, const std::string& account, int count, long long now)
{
    for (int i = 0; i < count; ++i) {
        LoginTries own;
        throttle.Failed("peer " + std::to_string(i), account, own, now);
    }
}

// An attempt of the connection tries taking its turn as WaitForTurn does.
bool TakeTurnOf(LoginThrottle& throttle, const std::string& peer, const std::string& account, LoginTries& tries,
                long long now)
{
    tries.ticket = throttle.Enter(peer, account, now);
    return throttle.TakeTurn(tries.ticket, now);
}

TEST(LoginThrottleTest, AnAccountsAttemptsAreSpacedWhateverThePeer)
{
    LoginThrottle throttle(kLimit);
    long long now = 10000;
    FailFromManyPeers(throttle, "admin", kFreeLoginFailures + kLoginDelaySteps + 1, now);
    // A new peer on that account waits for the account's delay; on another
    // account it does not.
    const long long fresh = throttle.Enter("new peer", "admin", now);
    EXPECT_FALSE(throttle.TakeTurn(fresh, now));
    const long long elsewhere = throttle.Enter("new peer", "reader", now);
    EXPECT_TRUE(throttle.TakeTurn(elsewhere, now));
    now += kLimit;
    EXPECT_TRUE(throttle.TakeTurn(fresh, now));
    // The next one on the account waits a limit after that turn.
    const long long next = throttle.Enter("other peer", "admin", now);
    EXPECT_FALSE(throttle.TakeTurn(next, now + kLimit - 1));
    EXPECT_TRUE(throttle.TakeTurn(next, now + kLimit));
}

TEST(LoginThrottleTest, PastTheBudgetEveryAttemptIsSpaced)
{
    LoginThrottle throttle(kLimit);
    long long now = 10000;
    // Each failure on its own account and peer: nothing but the budget slows.
    for (int i = 0; i < kLoginFailureBudget - 1; ++i) {
        LoginTries own;
        throttle.Failed("peer " + std::to_string(i), "user " + std::to_string(i), own, now);
    }
    // The last attempt within the budget; while it is checked it counts.
    EXPECT_TRUE(throttle.TakeTurn(throttle.Enter("a", "x", now), now));
    EXPECT_TRUE(throttle.TakeTurn(throttle.Enter("b", "y", now), now));
    const long long waiting = throttle.Enter("c", "z", now);
    EXPECT_FALSE(throttle.TakeTurn(waiting, now + kLimit - 1));
    EXPECT_TRUE(throttle.TakeTurn(waiting, now + kLimit));
    // A minute after the last failure the budget is whole again.
    now += 60 * 1000;
    EXPECT_TRUE(throttle.TakeTurn(throttle.Enter("d", "w", now), now));
    EXPECT_TRUE(throttle.TakeTurn(throttle.Enter("e", "v", now), now));
}

TEST(LoginThrottleTest, ABurstOfAttemptsCountsBeforeItFails)
{
    // Early on, and on a server that has run for hours (no failure of the
    // account to forget: its attempts being checked count all the same).
    for (const long long start : {10000LL, 3 * 3600 * 1000LL}) {
        SCOPED_TRACE(start);
        LoginThrottle throttle(kLimit);
        const long long now = start;
        // Attempts on one account that all arrive together: the free ones
        // pass, and one more, after which the next waits although none has
        // failed yet.
        std::vector<LoginTries> tries(kFreeLoginFailures + 1);
        for (int i = 0; i < kFreeLoginFailures + 1; ++i)
            EXPECT_TRUE(TakeTurnOf(throttle, "peer " + std::to_string(i), "admin", tries[size_t(i)], now)) << i;
        const long long waiting = throttle.Enter("peer y", "admin", now);
        EXPECT_FALSE(throttle.TakeTurn(waiting, now));
        throttle.Leave(waiting);
        // Attempts told of as not failed free their places.
        for (int i = 0; i < kFreeLoginFailures + 1; ++i)
            throttle.Checked("peer " + std::to_string(i), "admin", tries[size_t(i)], false, now);
        EXPECT_TRUE(throttle.TakeTurn(throttle.Enter("peer z", "admin", now + kLimit), now + kLimit));
    }
}

TEST(LoginThrottleTest, TheAccountsOwnPeerGoesFirstThenTheCleanOnes)
{
    LoginThrottle throttle(kLimit);
    const long long now = 10000;
    throttle.Checked("owner", "admin", true, now - 1);
    // Attacking peers, each with failures of its own, wait on the account.
    FailFromManyPeers(throttle, "admin", 40, now);
    std::vector<long long> attackers;
    for (int i = 0; i < 40; ++i)
        attackers.push_back(throttle.Enter("peer " + std::to_string(i), "admin", now));
    // Fresh peers that have not failed yet come before the owner.
    const long long fresh = throttle.Enter("fresh", "admin", now);
    const long long person = throttle.Enter("clean peer", "admin", now);
    const long long owner = throttle.Enter("owner", "admin", now);
    for (long long waiting : attackers)
        EXPECT_FALSE(throttle.TakeTurn(waiting, now + kLimit));
    EXPECT_FALSE(throttle.TakeTurn(fresh, now + kLimit));
    EXPECT_FALSE(throttle.TakeTurn(person, now + kLimit));
    EXPECT_TRUE(throttle.TakeTurn(owner, now + kLimit));
    // Then the peers that failed least, earliest first.
    EXPECT_FALSE(throttle.TakeTurn(person, now + 2 * kLimit));
    EXPECT_TRUE(throttle.TakeTurn(fresh, now + 2 * kLimit));
    EXPECT_TRUE(throttle.TakeTurn(person, now + 3 * kLimit));
    // A waiter that gave up stops holding the others back.
    for (size_t i = 1; i < attackers.size(); ++i)
        throttle.Leave(attackers[i]);
    EXPECT_TRUE(throttle.TakeTurn(attackers[0], now + 4 * kLimit));
}

// The peers accounts logged in from go through a line of text into a new
// throttle (a restarted server), whatever the account's name; a line with
// too little room keeps the latest; damaged entries are skipped.
TEST(LoginThrottleTest, TheAccountsOwnPeersSurviveARestartThroughTheirLine)
{
    const long long now = 10000;
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"127.0.0.5", "admin"}, {"10.1.2.3", "r\xc3\xa9my la/ne"}, {"::1", "tab\tand space"}, {"192.0.2.9", "admin"}};
    LoginThrottle before(kLimit);
    for (size_t i = 0; i < logins.size(); ++i)
        EXPECT_TRUE(before.Checked(logins[i].first, logins[i].second, true, now + static_cast<long long>(i)));
    EXPECT_FALSE(before.Checked("127.0.0.5", "admin", true, now + 10)) << "known already";
    EXPECT_FALSE(before.Checked("127.0.0.6", "admin", false, now + 11)) << "not logged in";
    const std::string line = before.OwnPeersLine(4095);
    EXPECT_EQ(line.find('\n'), std::string::npos);

    LoginThrottle after(kLimit);
    after.AddOwnPeers(line + " damaged/zz /61646d696e noslash");
    for (const auto& [peer, account] : logins)
        EXPECT_FALSE(after.Checked(peer, account, true, now)) << peer << " " << account;
    EXPECT_TRUE(after.Checked("127.0.0.6", "admin", true, now));

    // Room for one entry: the latest login's.
    LoginThrottle small(kLimit);
    small.AddOwnPeers(before.OwnPeersLine(21));
    EXPECT_FALSE(small.Checked("127.0.0.5", "admin", true, now)) << before.OwnPeersLine(21);
    EXPECT_TRUE(small.Checked("192.0.2.9", "admin", true, now));
}

// A flood of logins (anonymous ones, one account from many addresses, many
// accounts) keeps the administrator's address and each account's latest ones.
TEST(LoginThrottleTest, AFloodOfLoginsDoesNotPushTheAdministratorsAddressOutOfTheLine)
{
    long long now = 10000;
    LoginThrottle before(kLimit);
    EXPECT_TRUE(before.Checked("192.0.2.1", "admin", true, ++now));
    for (int i = 0; i < 300; ++i) {
        const std::string peer = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        before.Checked(peer, "", true, ++now);
        before.Checked(peer, "reader", true, ++now);
        before.Checked(peer, "user" + std::to_string(i), true, ++now);
    }
    const std::string line = before.OwnPeersLine(4095, [](const std::string& account) { return account == "admin"; });
    EXPECT_LE(line.size(), 4095U);
    LoginThrottle after(kLimit);
    after.AddOwnPeers(line);
    EXPECT_FALSE(after.Checked("192.0.2.1", "admin", true, now)) << "the administrator's address is kept";
    // The reader's latest four addresses, not its earlier ones.
    EXPECT_FALSE(after.Checked("10.0.1.50", "reader", true, now));
    EXPECT_FALSE(after.Checked("10.0.1.47", "reader", true, now));
    EXPECT_TRUE(after.Checked("10.0.1.46", "reader", true, now));
    // The anonymous account is never written.
    EXPECT_EQ(line.find("/ "), std::string::npos) << line;
    EXPECT_NE(line.back(), '/') << line;
}

// The same flood in a running server: the administrator's address stays
// one of his own, so his attempt goes ahead of the attackers' and of a clean
// peer's; an anonymous login is nobody's own.
TEST(LoginThrottleTest, AFloodOfLoginsLeavesTheAdministratorFirstInLine)
{
    long long now = 10000;
    LoginThrottle throttle(kLimit);
    EXPECT_TRUE(throttle.Checked("uid0@127.0.0.1", "admin", true, ++now, true));
    for (size_t i = 0; i < kMaxThrottledPeers + 1000; ++i) {
        const std::string peer = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
        throttle.Checked(peer, "reader", true, ++now);
        EXPECT_FALSE(throttle.Checked(peer + "x", "", true, ++now)) << "an anonymous login is not kept";
    }
    FailFromManyPeers(throttle, "admin", 40, now);
    std::vector<long long> attackers;
    for (int i = 0; i < 40; ++i)
        attackers.push_back(throttle.Enter("peer " + std::to_string(i), "admin", now));
    const long long clean = throttle.Enter("uid65534@127.0.0.1", "admin", now);
    const long long owner = throttle.Enter("uid0@127.0.0.1", "admin", now);
    EXPECT_FALSE(throttle.TakeTurn(clean, now + kLimit));
    EXPECT_TRUE(throttle.TakeTurn(owner, now + kLimit));
    // Another account's logins never took his place either.
    EXPECT_FALSE(throttle.Checked("uid0@127.0.0.1", "admin", true, now + kLimit, true));
}

// Password checks that take longer than a minute (a stuck check): the
// attempt waiting behind them is let go then, not kept for ever nor refused;
// once all are told of, the account's next attempt waits its failures' delay
// and no more (no check is left counted).
TEST(LoginThrottleTest, ChecksHeldPastAMinuteNeitherKeepNorRefuseTurns)
{
    LoginThrottle throttle(kLimit);
    long long now = 10000;
    std::vector<LoginTries> tries(kFreeLoginFailures + 2);
    for (int i = 0; i < kFreeLoginFailures + 1; ++i)
        EXPECT_TRUE(TakeTurnOf(throttle, "peer " + std::to_string(i), "admin", tries[size_t(i)], now)) << i;
    LoginTries& waiting = tries.back();
    EXPECT_FALSE(TakeTurnOf(throttle, "peer y", "admin", waiting, now));
    now += 60 * 1000;
    EXPECT_TRUE(throttle.TakeTurn(waiting.ticket, now));
    for (int i = 0; i < kFreeLoginFailures + 1; ++i)
        throttle.Failed("peer " + std::to_string(i), "admin", tries[static_cast<size_t>(i)], now);
    throttle.Failed("peer y", "admin", waiting, now);
    const long long next = throttle.Enter("peer z", "admin", now);
    const long long delay = throttle.Delay(kFreeLoginFailures + 2);
    EXPECT_FALSE(throttle.TakeTurn(next, now + delay - 1));
    EXPECT_TRUE(throttle.TakeTurn(next, now + delay));
}

// A check held past a minute is no longer counted; told of late, it frees
// no other attempt's place: one that passed since and is still checked
// counts until it is told of.
TEST(LoginThrottleTest, ACheckToldOfPastAMinuteFreesNoOtherPlace)
{
    LoginThrottle throttle(kLimit);
    long long now = 10000;
    FailFromManyPeers(throttle, "admin", 1, now);
    LoginTries held, later, next;
    EXPECT_TRUE(TakeTurnOf(throttle, "held", "admin", held, now));
    now += 61 * 1000;
    EXPECT_TRUE(TakeTurnOf(throttle, "later", "admin", later, now));
    throttle.Failed("held", "admin", held, now);
    // Two failures and the later attempt being checked: the next one passes
    // and spaces the one after it by the delay of four.
    EXPECT_TRUE(TakeTurnOf(throttle, "next", "admin", next, now));
    const long long last = throttle.Enter("last", "admin", now);
    EXPECT_FALSE(throttle.TakeTurn(last, now)) << "the attempt still being checked was not counted";
    EXPECT_TRUE(throttle.TakeTurn(last, now + throttle.Delay(kFreeLoginFailures + 1)));
}

TEST(LoginThrottleTest, WaitingStopsWhenAskedAndAZeroLimitNeverWaits)
{
    LoginThrottle throttle(60000);
    LoginTries tries;
    for (int i = 0; i < kFreeLoginFailures + kLoginDelaySteps + 1; ++i)
        throttle.Failed("peer", "admin", tries, LoginThrottle::Now());
    int looks = 0;
    EXPECT_FALSE(throttle.WaitForTurn("peer", "admin", tries, [&] { return ++looks > 2; }));
    LoginThrottle off(0);
    LoginTries many;
    for (int i = 0; i < 1000; ++i)
        off.Failed("peer", "admin", many, LoginThrottle::Now());
    EXPECT_TRUE(off.WaitForTurn("peer", "admin", many, [] { return true; }));
}

}  // namespace
