// test-labels: tsan
#include "foundation/platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/platform/thread.h"
#include "foundation/platform/threaderrors.h"
#include "foundation/tests/support/expect_thre.h"

namespace {

using namespace ThreadError;

// Tests a counting semaphore whose state is one number: the units in stock when positive, minus
// the number of waiting threads when negative. WaitForState polls that number with short sleeps,
// so that a test posts or aborts after its waiters are counted; it has no limit, so a state that
// is never reached hangs the test. The tests cover posting and taking, timed waits that give up, a
// mutex released during a wait, and abort with its undoing. Two stress tests then repeat abort and
// hand-over with many threads.
void WaitForState(const CSemaphore& semaphore, int state)
{
    while (semaphore.GetState() != state)
        CThread::Sleep(0.001);
}

TEST(Semaphore, CountsPostedUnits)
{
    CSemaphore semaphore;
    semaphore.Post();
    semaphore.Wait();
    EXPECT_EQ(semaphore.GetState(), 0);
    for (int i = 0; i < 3; ++i)
        semaphore.Post();
    EXPECT_EQ(semaphore.GetState(), 3);
    // Of three units, Immediate takes one and the wait with time-out 0 another, which leaves 1.
    EXPECT_TRUE(semaphore.Immediate());
    EXPECT_TRUE(semaphore.TimedWait(0));
    EXPECT_EQ(semaphore.GetState(), 1);
}

TEST(Semaphore, TimedWaitWithoutUnitGivesItsPlaceBack)
{
    CSemaphore semaphore;
    // A wait that gives up must bring the state back to 0. A leftover -1 would swallow the next
    // Post for a waiter that has gone.
    EXPECT_FALSE(semaphore.TimedWait(0));
    EXPECT_EQ(semaphore.GetState(), 0);
    EXPECT_FALSE(semaphore.TimedWait(10000));
    EXPECT_EQ(semaphore.GetState(), 0);
    EXPECT_FALSE(semaphore.Immediate());
    EXPECT_EQ(semaphore.GetState(), 0);
}

TEST(Semaphore, TimedWaitTakesAUnitPostedMeanwhile)
{
    CSemaphore semaphore;
    std::thread poster([&] {
        // State -1 shows that the main thread is already waiting, so the unit arrives during the
        // wait and not before it.
        WaitForState(semaphore, -1);
        semaphore.Post();
    });
    EXPECT_TRUE(semaphore.TimedWait(10'000'000));
    poster.join();
    EXPECT_EQ(semaphore.GetState(), 0);
}

// The held mutex is free while the waiter waits (the poster takes it) and
// held again when the wait returns.
TEST(Semaphore, WaitReleasesTheHeldMutex)
{
    CSemaphore semaphore;
    CMutex held;
    std::thread poster([&] {
        WaitForState(semaphore, -1);
        // Were the mutex kept during the wait, this lock would never be granted, no unit would be
        // posted and the test would hang.
        CMutexLocker lock(held);
        semaphore.Post();
    });
    held.Lock();
    semaphore.Wait(held);
    EXPECT_FALSE(held.TryLock());
    held.Unlock();
    poster.join();
}

TEST(Semaphore, AbortWakesEveryWaiterWithAnError)
{
    CSemaphore semaphore;
    std::atomic<int> aborted{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&, i] {
            // Each waiter has a mutex of its own, so the two do not hold each other up. The first
            // waits plainly, the second with a time-out far longer than the test.
            CMutex held;
            held.Lock();
            bool threw = i == 0 ? ThrowsThre([&] { semaphore.Wait(held); }, kWhatAborted, kWhenSemaphoreWait)
                                : ThrowsThre([&] { semaphore.TimedWait(held, 60'000'000); }, kWhatAborted,
                                             kWhenSemaphoreWait);
            EXPECT_FALSE(held.TryLock()) << "held mutex taken back before the error";
            held.Unlock();
            if (threw)
                ++aborted;
        });
    // Both must be counted before the abort. A thread that came later would be refused on entry,
    // which does not test the waking.
    WaitForState(semaphore, -2);
    semaphore.Abort();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(aborted.load(), 2);
    EXPECT_EQ(semaphore.GetState(), 0);
}

TEST(Semaphore, AbortedSemaphoreRefusesUntilUnaborted)
{
    CSemaphore semaphore;
    semaphore.Post();
    semaphore.Abort();
    // Abort drops the unit posted before it: the state goes from 1 to 0.
    EXPECT_EQ(semaphore.GetState(), 0);
    EXPECT_TRUE(ThrowsThre([&] { semaphore.Post(); }, kWhatAborted, kWhenSemaphorePost));
    EXPECT_TRUE(ThrowsThre([&] { semaphore.Wait(); }, kWhatAborted, kWhenSemaphoreWait));
    EXPECT_TRUE(ThrowsThre([&] { semaphore.TimedWait(0); }, kWhatAborted, kWhenSemaphoreWait));
    // Immediate answers an abort with false where Post and the waits throw.
    EXPECT_FALSE(semaphore.Immediate());
    semaphore.Unabort();
    semaphore.Post();
    EXPECT_TRUE(semaphore.Immediate());
    EXPECT_EQ(semaphore.GetState(), 0);
}

// An abort followed at once by Unabort still wakes a waiter with the error.
TEST(Semaphore, WaiterSeesAnAbortUndoneBeforeItWoke)
{
    CSemaphore semaphore;
    std::thread waiter([&] {
        EXPECT_TRUE(ThrowsThre([&] { semaphore.Wait(); }, kWhatAborted, kWhenSemaphoreWait));
    });
    WaitForState(semaphore, -1);
    // Both calls can finish before the waiter runs again, so a flag that is looked at after waking
    // would already be cleared.
    semaphore.Abort();
    semaphore.Unabort();
    waiter.join();
    // One unit gives 1, not 0: the aborted waiter no longer counts.
    semaphore.Post();
    EXPECT_EQ(semaphore.GetState(), 1);
}

// Many waiters, repeatedly aborted: every one of them wakes with the error.
TEST(SemaphoreStress, AbortWakesEveryWaiter)
{
    constexpr int kWaiters = 8;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        // A new semaphore for each round, as an aborted one goes on refusing until Unabort.
        CSemaphore semaphore;
        std::atomic<int> aborted{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&, i] {
                bool threw = i % 2 == 0
                                 ? ThrowsThre([&] { semaphore.Wait(); }, kWhatAborted, kWhenSemaphoreWait)
                                 : ThrowsThre([&] { semaphore.TimedWait(60'000'000); }, kWhatAborted,
                                              kWhenSemaphoreWait);
                if (threw)
                    ++aborted;
            });
        WaitForState(semaphore, -kWaiters);
        semaphore.Abort();
        for (auto& waiter : waiters)
            waiter.join();
        ASSERT_EQ(aborted.load(), kWaiters) << "round " << round;
        ASSERT_EQ(semaphore.GetState(), 0);
    }
}

// Producers post, consumers take with plain and timed waits: every unit is
// taken once, none is invented, and the state ends at 0.
TEST(SemaphoreStress, UnitsAreNeitherLostNorInvented)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    // Posted and taken totals must match, 4 x 20000 = 80000 on either side; with fewer units
    // posted a consumer would wait for ever.
    constexpr int kUnitsEach = 20000;
    CSemaphore semaphore;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kUnitsEach; ++i)
                semaphore.Post();
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kUnitsEach; ++i) {
                // Consumers 0 and 2 wait plainly; 1 and 3 repeat a timed wait until it yields a
                // unit. For every third unit the time-out is 0, so giving up keeps racing with
                // Post, which is where a unit could get lost.
                if (c % 2 == 0) {
                    semaphore.Wait();
                } else {
                    while (!semaphore.TimedWait(i % 3 == 0 ? 0 : 100))
                        ;
                }
                ++taken;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(taken.load(), kProducers * kUnitsEach);
    EXPECT_EQ(semaphore.GetState(), 0);
    EXPECT_FALSE(semaphore.Immediate());
}

} // namespace
