#pragma once
// CPipe<T>: a typed first-in first-out queue between threads.
//
// Any number of producers Put; consumers Get, wait with a time-out, or poll.
// An unbounded pipe (maximum size < 0) never makes a producer wait. A bounded
// one queues the item first and then makes its producer wait until that item
// is among the first `maximumSize` queued, so it holds at most maximumSize + 1
// items per waiting producer. Items are copied in and moved out; a pipe never
// deletes what pointer items point to.
//
// Abort empties the pipe and wakes every waiting producer and consumer with an
// error; every Put then throws 'thre' what 5 when 15 and every Get/TimedGet
// what 5 when 16, until Unabort. A waiter sees an abort even when Unabort came
// before it woke. A pipe is destroyed only when no thread uses it.
//
// The pipe's mutex is recursive: a thread that already holds it may call the
// pipe again.

#include <chrono>
#include <cstdint>
#include <deque>

#include "foundation/core/exceptions.h"
#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/threaderrors.h"

template <class T>
class CPipe {
public:
    explicit CPipe(int maximumSize) : mMaximumSize(maximumSize) {}

    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    // Appends a copy of the item; in a bounded pipe, then waits for room.
    void Put(const T& item)
    {
        CMutexLocker lock(mMutex);
        if (mAborted)
            ThrowAborted(ThreadError::kWhenPipePut);
        mItems.push_back(item);
        const std::uint64_t number = ++mPutCount;
        WakeOne(mItemPosted, mConsumersWaiting);
        if (mMaximumSize < 0)
            return;

        const unsigned abortCount = mAbortCount;
        WaiterCount waiting(mProducersWaiting);
        while (number > mTakenCount + static_cast<std::uint64_t>(mMaximumSize) && abortCount == mAbortCount)
            mRoomMade.Wait(mMutex);
        if (abortCount != mAbortCount)
            ThrowAborted(ThreadError::kWhenPipePut);
    }

    // Appends copies of the items in order. In an unbounded pipe they go in as
    // one run: no consumer sees some of them without the rest.
    template <class Items>
    void PutAll(const Items& items)
    {
        CMutexLocker lock(mMutex);
        for (const T& item : items)
            Put(item);
    }

    // Takes the oldest item, waiting until there is one.
    void Get(T* out)
    {
        CMutexLocker lock(mMutex);
        if (mAborted)
            ThrowAborted(ThreadError::kWhenPipeGet);
        const unsigned abortCount = mAbortCount;
        {
            WaiterCount waiting(mConsumersWaiting);
            while (mItems.empty() && abortCount == mAbortCount)
                mItemPosted.Wait(mMutex);
        }
        if (abortCount != mAbortCount)
            ThrowAborted(ThreadError::kWhenPipeGet);
        TakeFront(out);
    }

    // 0: takes an item only when one is there; > 0: waits at most that long;
    // < 0: false at once. True when an item was taken.
    bool TimedGet(T* out, long long microseconds)
    {
        CMutexLocker lock(mMutex);
        if (mAborted)
            ThrowAborted(ThreadError::kWhenPipeGet);
        if (microseconds < 0)
            return false;
        if (microseconds > 0 && mItems.empty()) {
            const unsigned abortCount = mAbortCount;
            const auto deadline = Clock::now() + std::chrono::microseconds(
                                                     microseconds < kMaxWaitMicroseconds ? microseconds
                                                                                         : kMaxWaitMicroseconds);
            {
                WaiterCount waiting(mConsumersWaiting);
                while (mItems.empty() && abortCount == mAbortCount) {
                    long long left =
                        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
                    if (left <= 0)
                        break;
                    mItemPosted.TimedWait(mMutex, left);
                }
            }
            if (abortCount != mAbortCount)
                ThrowAborted(ThreadError::kWhenPipeGet);
        }
        if (mItems.empty())
            return false;
        TakeFront(out);
        return true;
    }

    int Count() const
    {
        CMutexLocker lock(mMutex);
        return static_cast<int>(mItems.size());
    }

    // Drops every queued item and wakes every waiting thread with an error.
    void Abort()
    {
        std::deque<T> dropped;
        Abort(dropped);
    }

    // Abort, the queued items moved to the end of `dropped` (for items that
    // own what they point to, to be released by the caller).
    void Abort(std::deque<T>& dropped)
    {
        CMutexLocker lock(mMutex);
        mTakenCount += mItems.size();
        for (T& item : mItems)
            dropped.push_back(std::move(item));
        mItems.clear();
        mAborted = true;
        ++mAbortCount;
        WakeAll(mItemPosted, mConsumersWaiting);
        WakeAll(mRoomMade, mProducersWaiting);
    }

    void Unabort()
    {
        CMutexLocker lock(mMutex);
        mAborted = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Longest time-out that cannot overflow the clock (about 290 years).
    static constexpr long long kMaxWaitMicroseconds = 9'000'000'000'000'000LL;

    // Counts a thread in a wait for as long as it is there.
    class WaiterCount {
    public:
        explicit WaiterCount(int& count) : mCount(count) { ++mCount; }
        ~WaiterCount() { --mCount; }
        WaiterCount(const WaiterCount&) = delete;
        WaiterCount& operator=(const WaiterCount&) = delete;

    private:
        int& mCount;
    };

    [[noreturn]] static void ThrowAborted(int when)
    {
        throw ContextualException(kClassThread, ThreadError::kWhatPipeAborted, when, 0);
    }

    // Wakes a waiter. With several, all of them wake and check again: a
    // signal among several waiters that re-wait can be lost on glibc before
    // 2.41 (its bug 25847).
    static void WakeOne(CCondition& condition, int waiters)
    {
        if (waiters == 1)
            condition.Signal();
        else if (waiters > 1)
            condition.Broadcast();
    }

    static void WakeAll(CCondition& condition, int waiters)
    {
        if (waiters > 0)
            condition.Broadcast();
    }

    // REQUIRES: mMutex held, an item queued.
    void TakeFront(T* out)
    {
        *out = std::move(mItems.front());
        mItems.pop_front();
        ++mTakenCount;
        if (mMaximumSize >= 0)
            WakeAll(mRoomMade, mProducersWaiting);
    }

    const int mMaximumSize;
    std::deque<T> mItems;
    mutable CMutex mMutex{true};
    CCondition mItemPosted;
    CCondition mRoomMade;
    bool mAborted = false;
    unsigned mAbortCount = 0;
    // Items ever queued and ever taken (or dropped by Abort). A producer's
    // item is number n; while n > mTakenCount it is still queued, at place
    // n - mTakenCount.
    std::uint64_t mPutCount = 0;
    std::uint64_t mTakenCount = 0;
    int mConsumersWaiting = 0;
    int mProducersWaiting = 0;
};
