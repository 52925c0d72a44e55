// test-labels: tsan
#include "foundation/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"

namespace {

constexpr long long kLongWait = 30LL * 1000 * 1000;  // microseconds; only a failing test waits it out

// A worker that records what it saw and then either returns or loops on Yield.
class Worker : public CThread {
public:
    // Hands the address of the caller's pointer to CThread, which fills it in. That is why the
    // tests can drop the result of new and go on with ref.
    Worker(CThread** ref, CMutex* mutex, CSemaphore* end, bool loopUntilKilled, std::atomic<int>* ends = nullptr)
        : CThread(ref, mutex, end), mLoop(loopUntilKilled), mEnds(ends)
    {
    }

    ~Worker() override { ++destroyed; }

    void Run() override
    {
        mRanOn = GetCurrentThreadRef();
        ranOn.store(mRanOn);
        // Posted after ranOn is stored, so a test that has waited on started reads the reference
        // of this run.
        started.Post();
        while (mLoop) {
            // In a killed thread this call does not return, so neither yieldsPassed nor returned
            // goes up after the kill.
            Yield();
            ++yieldsPassed;
            Sleep(0.0005);
        }
        ++returned;
    }

    void DeleteAndClearExternalRef() override
    {
        // Counted before the base call, so the count is in place by the time the reference is
        // cleared.
        if (mEnds != nullptr)
            ++*mEnds;
        CThread::DeleteAndClearExternalRef();
    }

    // Clears the counts below before a test.
    static void Reset()
    {
        ranOn = 0;
        yieldsPassed = 0;
        returned = 0;
        destroyed = 0;
        // Takes up posts left by earlier tests, which share this semaphore. A stale post would
        // make a later wait succeed before the new thread has run.
        while (started.TimedWait(0)) {
        }
    }

    static inline CSemaphore started;
    static inline std::atomic<CThread::ThreadRef> ranOn{0};
    static inline std::atomic<int> yieldsPassed{0};  // Yield calls that returned
    static inline std::atomic<int> returned{0};      // Run calls that returned
    static inline std::atomic<int> destroyed{0};

private:
    bool mLoop;
    std::atomic<int>* mEnds;
    CThread::ThreadRef mRanOn = 0;
};

TEST(Thread, EndingThreadClearsItsReferenceAndPostsOnce)
{
    CMutex mutex;
    CSemaphore end;
    CThread* ref = nullptr;
    std::atomic<int> ends{0};
    new Worker(&ref, &mutex, &end, false, &ends);
    ASSERT_NE(ref, nullptr);
    ref->Start();
    end.Wait();
    {
        // The thread was given this same mutex to guard ref, so the test reads ref under it too.
        CMutexLocker lock(mutex);
        EXPECT_EQ(ref, nullptr);
    }
    EXPECT_EQ(ends.load(), 1);
    // Waits 20 ms for a second post, which must not come.
    EXPECT_FALSE(end.TimedWait(20000));
    Worker::started.Wait();
    EXPECT_NE(Worker::ranOn.load(), CThread::GetCurrentThreadRef());
}

TEST(Thread, ThreadWithoutOwnerRuns)
{
    Worker::Reset();
    CSemaphore end;
    (new Worker(nullptr, nullptr, &end, false))->Start();
    ASSERT_TRUE(end.TimedWait(kLongWait)) << "the thread ended";
    EXPECT_TRUE(Worker::started.TimedWait(0)) << "Run ran";
    EXPECT_NE(Worker::ranOn.load(), 0u);
    EXPECT_NE(Worker::ranOn.load(), CThread::GetCurrentThreadRef()) << "on a thread of its own";
    EXPECT_EQ(Worker::returned.load(), 1);
    EXPECT_EQ(Worker::destroyed.load(), 1) << "the ended thread deleted itself";
}

TEST(Thread, KillEndsTheThreadAtItsNextYield)
{
    CMutex mutex;
    CSemaphore end;
    CThread* ref = nullptr;
    new Worker(&ref, &mutex, &end, true);
    ref->Start();
    Worker::started.Wait();
    {
        // Holding the mutex keeps ref and its object in place between the check and Kill. The
        // block closes before end.Wait(), because the ending thread may need the mutex to clear
        // ref.
        CMutexLocker lock(mutex);
        ASSERT_NE(ref, nullptr);
        ref->Kill();
    }
    end.Wait();
    CMutexLocker lock(mutex);
    EXPECT_EQ(ref, nullptr);
}

// The kill is remembered until the thread runs: Run still starts and posts, but its first Yield
// does not return. With no mutex given, ref is read only after end was posted.
TEST(Thread, KillBeforeStartEndsAtTheFirstYield)
{
    Worker::Reset();
    CSemaphore end;
    CThread* ref = nullptr;
    new Worker(&ref, nullptr, &end, true);
    ref->Kill();
    ref->Start();
    ASSERT_TRUE(end.TimedWait(kLongWait)) << "the thread ended";
    EXPECT_TRUE(Worker::started.TimedWait(0)) << "Run ran up to its first Yield";
    EXPECT_EQ(Worker::yieldsPassed.load(), 0) << "the first Yield ended it";
    EXPECT_EQ(Worker::returned.load(), 0);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(Worker::destroyed.load(), 1);
}

TEST(Thread, YieldOutsideAKilledThreadReturns)
{
    // On a thread that is no CThread, and in a CThread nobody killed.
    EXPECT_NO_THROW(CThread::Yield());
    // Starts as true and is cleared only behind Yield, so the check passes only if the call really
    // returned.
    bool threw = true;
    std::thread([&] {
        try {
            CThread::Yield();
            threw = false;
        } catch (...) {
        }
    }).join();
    EXPECT_FALSE(threw);

    Worker::Reset();
    CMutex mutex;
    CSemaphore end;
    CThread* ref = nullptr;
    new Worker(&ref, &mutex, &end, true);
    ref->Start();
    // Bounds the wait, so that a Yield that wrongly ends the thread gives a failed check instead
    // of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Worker::yieldsPassed.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(Worker::yieldsPassed.load(), 3) << "Yield returns while nobody kills the thread";
    {
        CMutexLocker lock(mutex);
        ASSERT_NE(ref, nullptr);
        ref->Kill();
    }
    ASSERT_TRUE(end.TimedWait(kLongWait));
}

TEST(Thread, UnstartedThreadCanBeDeleted)
{
    Worker::Reset();
    CThread* ref = nullptr;
    // Covers deletion without Start: the destructor has to cope with a thread that never existed
    // and with a null mutex and semaphore.
    delete new Worker(&ref, nullptr, nullptr, false);
    EXPECT_EQ(Worker::destroyed.load(), 1) << "the object was freed";
    EXPECT_EQ(Worker::ranOn.load(), 0u) << "and never ran";
}

TEST(Thread, CurrentThreadRefIsStablePerThread)
{
    CThread::ThreadRef mine = CThread::GetCurrentThreadRef();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, CThread::GetCurrentThreadRef());
    CThread::ThreadRef other = 0;
    std::thread([&] { other = CThread::GetCurrentThreadRef(); }).join();
    EXPECT_NE(mine, other);
}

TEST(Thread, SleepWaitsAtLeastTheTimeGiven)
{
    auto start = std::chrono::steady_clock::now();
    // The argument is in seconds, so 0.02 must last at least 20 ms. Zero and negative times below
    // only have to return.
    CThread::Sleep(0.02);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    CThread::Sleep(0);
    CThread::Sleep(-1);
}

} // namespace
