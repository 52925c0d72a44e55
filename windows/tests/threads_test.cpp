// Threads, mutexes, conditions and pipes over the Win32 layer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"

namespace {

// A thread whose Run has no way out of its loop, so the test has to end it with Kill. The
// reference slot, mutex and semaphore go to CThread; the test watches them to learn of the end.
class CountingThread : public CThread {
public:
    CountingThread(CThread** ref, CMutex* mutex, CSemaphore* end, std::atomic<int>& runs)
        : CThread(ref, mutex, end), mRuns(runs)
    {
    }
    void Run() override
    {
        // Counted before the loop, so a nonzero count tells the test that Run has been entered.
        ++mRuns;
        for (;;) {
            CThread::Yield();
            CThread::Sleep(0.001);
        }
    }

private:
    // Refers to the test's own counter, which must outlive the thread.
    std::atomic<int>& mRuns;
};

} // namespace

TEST(WindowsThreads, FourProducersAndFourConsumersPassEveryItemThroughAPipe)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kItems = 100'000;
    // Each producer puts 25,000 numbers: producer 0 puts 1 to 25,000, producer 1 puts 25,001 to
    // 50,000, so no value occurs twice.
    constexpr int kEach = kItems / kProducers;
    CPipe<int> pipe(64);
    std::atomic<long long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&pipe, p] {
            for (int i = 0; i < kEach; ++i)
                pipe.Put(p * kEach + i + 1);
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            // The consumers together take exactly as many items as are put. kItems must stay
            // divisible by both thread counts, or a Get could wait for ever.
            for (int i = 0; i < kItems / kConsumers; ++i) {
                int item = 0;
                pipe.Get(&item);
                sum += item;
                ++taken;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), kItems);
    // The sum is 5,000,050,000, too large for 32 bits, hence the cast before multiplying. It shows
    // up an item delivered twice in place of another, which the count alone would not.
    EXPECT_EQ(sum.load(), static_cast<long long>(kItems) * (kItems + 1) / 2);
}

TEST(WindowsThreads, TimedWaitUnderOneMillisecondReturnsFalseAtOnce)
{
    CMutex mutex;
    CCondition condition;
    CMutexLocker lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    // Nobody signals, so only the time limit can end the wait. Were 999 taken as milliseconds, the
    // 500 ms bound below would catch it.
    EXPECT_FALSE(condition.TimedWait(mutex, 999));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The mutex is held again: another thread cannot take it.
    bool taken = true;
    // The attempt is made from another thread because the question is whether this one holds the
    // mutex. The flag starts as true, so only a refused TryLock makes it false.
    std::thread other([&] { taken = mutex.TryLock(); });
    other.join();
    EXPECT_FALSE(taken);
}

TEST(WindowsThreads, TryLockOnAMutexHeldElsewhereIsFalse)
{
    CMutex mutex;
    // Two semaphores fix the order: held says the other thread has the mutex, and release keeps it
    // there until the first TryLock was made.
    CSemaphore held;
    CSemaphore release;
    std::thread holder([&] {
        mutex.Lock();
        held.Post();
        release.Wait();
        mutex.Unlock();
    });
    held.Wait();
    EXPECT_FALSE(mutex.TryLock());
    release.Post();
    holder.join();
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST(WindowsThreads, SignalWakesOneWaiterAndNoneIsLost)
{
    // Each signal is given with the mutex held after a waiter registered,
    // so every one of them must wake exactly one waiter.
    constexpr int kWaiters = 3;
    CMutex mutex;
    CCondition condition;
    // tokens and waiting are plain integers because they are touched only under the mutex, or
    // after the joins.
    int tokens = 0;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            CMutexLocker lock(mutex);
            ++waiting;
            // The loop tests tokens again after each wake-up, so a waiter woken without a token
            // goes back to waiting.
            while (tokens == 0)
                condition.Wait(mutex);
            --tokens;
            ++woken;
        });
    for (int i = 0; i < kWaiters; ++i) {
        for (;;) {
            CMutexLocker lock(mutex);
            // Signal number i needs i + 1 registered waiters; the third waits until waiting is 3.
            // The lock is dropped on each round so that waiters can get in to register.
            if (waiting > i) {
                ++tokens;
                condition.Signal();
                break;
            }
        }
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_EQ(tokens, 0);
}

TEST(WindowsThreads, KilledThreadTellsItsOwnerItEnded)
{
    CMutex ownerMutex;
    CSemaphore ended;
    CThread* ref = nullptr;
    std::atomic<int> runs{0};
    {
        CMutexLocker lock(ownerMutex);
        // The new object is reached only through ref, which must be set by the time Start is
        // called on it.
        new CountingThread(&ref, &ownerMutex, &ended, runs);
        ref->Start();
    }
    while (runs.load() == 0)
        CThread::Sleep(0.001);
    {
        // ref is checked and used under the owner's mutex, so it cannot be cleared between the two
        // by a thread that respects that mutex.
        CMutexLocker lock(ownerMutex);
        ASSERT_NE(ref, nullptr);
        ref->Kill();
    }
    // Waited for without ownerMutex, since holding it could block the ending thread while it
    // clears ref.
    ended.Wait();
    CMutexLocker lock(ownerMutex);
    EXPECT_EQ(ref, nullptr);
}
