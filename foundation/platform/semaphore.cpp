/*
 * Counts units in mState, which drops below zero by one for each waiting thread, and passes units
 * to waiters through mWakeups. Take lowers the count first and sleeps only if that makes it
 * negative; Post raises it and, if someone was waiting, leaves a wake-up to collect. Abort resets
 * both counters and raises mAbortCount, by which sleeping waiters notice it. mMutex guards all
 * this state.
 */
#include "foundation/platform/semaphore.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "foundation/core/exceptions.h"
#include "foundation/platform/threaderrors.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest time-out that cannot overflow the clock (about 290 years).
constexpr long long kMaxWaitMicroseconds = 9'000'000'000'000'000LL;

[[noreturn]] void ThrowAborted(int when)
{
    throw ContextualException(kClassThread, ThreadError::kWhatAborted, when, 0);
}

} // namespace

CSemaphore::CSemaphore() = default;
CSemaphore::~CSemaphore() = default;

void CSemaphore::Post()
{
    CMutexLocker lock(mMutex);
    if (mAborted)
        ThrowAborted(ThreadError::kWhenSemaphorePost);
    // From -2 a post gives -1 and one wake-up, so one of two waiters proceeds; from 0 it gives 1
    // and no wake-up.
    int previous = mState++;
    if (previous < 0) {
        ++mWakeups;
        WakeWaiters();
    }
}

void CSemaphore::Wait()
{
    Take(nullptr, -1);
}

void CSemaphore::Wait(CMutex& held)
{
    Take(&held, -1);
}

bool CSemaphore::TimedWait(long long microseconds)
{
    // Take reads a negative time as no limit, so an already expired time-out is clamped to 0.
    return Take(nullptr, microseconds < 0 ? 0 : microseconds);
}

bool CSemaphore::TimedWait(CMutex& held, long long microseconds)
{
    return Take(&held, microseconds < 0 ? 0 : microseconds);
}

bool CSemaphore::Take(CMutex* held, long long microseconds)
{
    mMutex.Lock();
    if (mAborted) {
        mMutex.Unlock();
        ThrowAborted(ThreadError::kWhenSemaphoreWait);
    }
    if (--mState >= 0) {
        mMutex.Unlock();
        return true;
    }

    // Released only after mState counts this thread, so whoever then gets the mutex and posts
    // finds the waiter.
    if (held != nullptr)
        held->Unlock();
    ++mWaiters;
    const unsigned abortCount = mAbortCount;
    const bool timed = microseconds >= 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(timed ? std::min(microseconds, kMaxWaitMicroseconds) : 0);
    std::exception_ptr failure;
    try {
        // Wake-ups are checked before the time left, so a unit that arrives right at the deadline
        // is still taken.
        while (mWakeups == 0 && abortCount == mAbortCount) {
            if (!timed) {
                mCondition.Wait(mMutex);
                continue;
            }
            long long left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            mCondition.TimedWait(mMutex, left);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    --mWaiters;

    const bool aborted = abortCount != mAbortCount;
    bool taken = false;
    // Abort has already reset the counters; giving the place back after it would create a unit
    // nobody posted.
    if (!aborted) {
        if (mWakeups > 0) {
            --mWakeups;
            taken = true;
        } else {
            ++mState; // time-out or failure: give the place back
        }
    }
    if (failure && taken) {
        // A unit arrived as the wait failed: post it again.
        if (mState++ < 0) {
            ++mWakeups;
            WakeWaiters();
        }
        taken = false;
    }
    mMutex.Unlock();
    if (held != nullptr)
        held->Lock();
    if (failure)
        std::rethrow_exception(failure);
    if (aborted)
        ThrowAborted(ThreadError::kWhenSemaphoreWait);
    return taken;
}

void CSemaphore::WakeWaiters()
{
    // Several waiters all wake and check for a unit: a signal among several
    // waiters that re-wait can be lost on glibc before 2.41 (its bug 25847).
    if (mWaiters == 1)
        mCondition.Signal();
    else if (mWaiters > 1)
        mCondition.Broadcast();
}

bool CSemaphore::Immediate()
{
    // Tests before taking, unlike Take, so a failed try never makes the state negative or counts
    // as a waiter.
    CMutexLocker lock(mMutex);
    if (mState <= 0)
        return false;
    --mState;
    return true;
}

int CSemaphore::GetState() const
{
    CMutexLocker lock(mMutex);
    return mState;
}

void CSemaphore::Abort()
{
    CMutexLocker lock(mMutex);
    mAborted = true;
    ++mAbortCount;
    if (mWaiters > 0)
        mCondition.Broadcast();
    mState = 0;
    mWakeups = 0;
}

void CSemaphore::Unabort()
{
    CMutexLocker lock(mMutex);
    mAborted = false;
}
