// test-labels: tsan
#include "foundation/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"

namespace {

// A worker that records what it saw and then either returns or loops on Yield.
class Worker : public CThread {
public:
    Worker(CThread** ref, CMutex* mutex, CSemaphore* end, bool loopUntilKilled, std::atomic<int>* ends = nullptr)
        : CThread(ref, mutex, end), mLoop(loopUntilKilled), mEnds(ends)
    {
    }

    void Run() override
    {
        mRanOn = GetCurrentThreadRef();
        ranOn.store(mRanOn);
        started.Post();
        while (mLoop) {
            Yield();
            Sleep(0.0005);
        }
    }

    void DeleteAndClearExternalRef() override
    {
        if (mEnds != nullptr)
            ++*mEnds;
        CThread::DeleteAndClearExternalRef();
    }

    static inline CSemaphore started;
    static inline std::atomic<CThread::ThreadRef> ranOn{0};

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
        CMutexLocker lock(mutex);
        EXPECT_EQ(ref, nullptr);
    }
    EXPECT_EQ(ends.load(), 1);
    EXPECT_FALSE(end.TimedWait(20000));
    Worker::started.Wait();
    EXPECT_NE(Worker::ranOn.load(), CThread::GetCurrentThreadRef());
}

TEST(Thread, ThreadWithoutOwnerRuns)
{
    CSemaphore end;
    (new Worker(nullptr, nullptr, &end, false))->Start();
    end.Wait();
    Worker::started.Wait();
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
        CMutexLocker lock(mutex);
        ASSERT_NE(ref, nullptr);
        ref->Kill();
    }
    end.Wait();
    CMutexLocker lock(mutex);
    EXPECT_EQ(ref, nullptr);
}

TEST(Thread, KillBeforeStartEndsAtTheFirstYield)
{
    CSemaphore end;
    CThread* ref = nullptr;
    new Worker(&ref, nullptr, &end, true);
    ref->Kill();
    ref->Start();
    end.Wait();
    Worker::started.Wait();
}

TEST(Thread, YieldOutsideAKilledThreadReturns)
{
    CThread::Yield();
}

TEST(Thread, UnstartedThreadCanBeDeleted)
{
    CThread* ref = nullptr;
    delete new Worker(&ref, nullptr, nullptr, false);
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
    CThread::Sleep(0.02);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    CThread::Sleep(0);
    CThread::Sleep(-1);
}

} // namespace
