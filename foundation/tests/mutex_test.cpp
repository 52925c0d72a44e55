// test-labels: tsan
#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A second thread is needed because the holder of a recursive mutex could lock it again itself.
// The unlock happens in the thread that took the lock, and the join comes before `locked` is read,
// so a plain bool is enough.
bool TryLockFromOtherThread(CMutex& mutex)
{
    bool locked = false;
    std::thread other([&] {
        locked = mutex.TryLock();
        if (locked)
            mutex.Unlock();
    });
    other.join();
    return locked;
}

// The successful TryLock counts as a third hold beside the two Locks, so the other thread is kept
// out until the third Unlock.
TEST(Mutex, RecursiveMutexIsReleasedByTheLastUnlock)
{
    CMutex mutex(true);
    mutex.Lock();
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(Mutex, PlainMutexDoesNotNest)
{
    CMutex mutex;
    mutex.Lock();
    // The same thread asks again and is told false at once; a Lock here would wait for itself.
    EXPECT_FALSE(mutex.TryLock());
    mutex.Unlock();
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

// The counter is a plain long, so the mutex alone keeps increments from being lost. Four threads
// of 20000 rounds must give exactly 80000, for both kinds of mutex.
TEST(Mutex, ExcludesOtherThreads)
{
    for (bool recursive : {false, true}) {
        CMutex mutex(recursive);
        long counter = 0;
        constexpr int kThreads = 4;
        constexpr int kRounds = 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    CMutexLocker lock(mutex);
                    ++counter;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(counter, kThreads * kRounds) << "recursive " << recursive;
    }
}

TEST(Condition, TimedWaitTimesOutHoldingTheMutex)
{
    CMutex mutex;
    CCondition condition;
    mutex.Lock();
    // The time is in microseconds, so this waits 20 ms. Zero and negative times below must also
    // end as time-outs and not wait forever.
    EXPECT_FALSE(condition.TimedWait(mutex, 20000));
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    EXPECT_FALSE(condition.TimedWait(mutex, 0));
    EXPECT_FALSE(condition.TimedWait(mutex, -5));
    mutex.Unlock();
}

TEST(Condition, SignalWakesAWaiter)
{
    CMutex mutex;
    CCondition condition;
    bool waiting = false;
    bool ready = false;
    std::thread signaller([&] {
        // Signals only once the waiter is inside its wait (it set `waiting`
        // under the mutex, which the wait releases).
        for (;;) {
            CMutexLocker lock(mutex);
            if (waiting) {
                ready = true;
                condition.Signal();
                return;
            }
        }
    });
    bool signalled = false;
    {
        CMutexLocker lock(mutex);
        waiting = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // `ready` is checked again after each wait, since a wait can end before the condition
        // holds. The deadline keeps a lost signal from looping without end.
        while (!ready && std::chrono::steady_clock::now() < deadline)
            signalled = condition.TimedWait(mutex, 30LL * 1000 * 1000);
        EXPECT_TRUE(ready) << "the waiter woke after the signal";
    }
    signaller.join();
    EXPECT_TRUE(signalled) << "woken by the signal, not by the time-out";
}

// A recursive mutex held twice is released whole while its holder waits, and
// is held twice again afterwards.
TEST(Condition, WaitReleasesARecursiveMutexWhole)
{
    CMutex mutex(true);
    CCondition condition;
    bool ready = false;
    // Both holds are taken before the signaller starts, so it stays blocked until the wait gives
    // up both. If one level were kept, the wait would time out and return false.
    mutex.Lock();
    mutex.Lock();
    std::thread signaller([&] {
        CMutexLocker lock(mutex);
        ready = true;
        condition.Signal();
    });
    while (!ready)
        EXPECT_TRUE(condition.TimedWait(mutex, 10'000'000));
    // The join cannot deadlock although the mutex is held: `ready` was seen under the mutex, so
    // the signaller has already released it.
    signaller.join();
    // One level must remain after this unlock, which shows that the wait restored the count of
    // two.
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

} // namespace
