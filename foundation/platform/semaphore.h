#pragma once
// CSemaphore: a counting semaphore with an aborted state.
//
// State: the count of units, or, when negative, minus the number of threads
// waiting. Abort wakes every waiter, which throws 'thre' what 4 when 13; until
// Unabort, waits throw when 13 and posts throw when 14, and the state stays 0.
// A wait hands out only units that were posted: spurious wake-ups of the
// system condition are waited out.
//
// Wait(held) and TimedWait(held, ...) release `held` (a mutex the caller
// holds) while they wait and take it back before they return or throw. The
// inner mutex is never held while `held` is taken back, so a caller may post
// while holding `held`.

#include "foundation/platform/condition.h"
#include "foundation/platform/mutex.h"

class CSemaphore {
public:
    CSemaphore();
    ~CSemaphore();

    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Adds one unit and wakes one waiter if any.
    void Post();
    // Take one unit, waiting until one is posted.
    void Wait();
    void Wait(CMutex& held);
    // The same with a time-out; false when it expired (nothing taken).
    bool TimedWait(long long microseconds);
    bool TimedWait(CMutex& held, long long microseconds);
    // Takes a unit only when one is there; does not look at the aborted state.
    bool Immediate();
    int GetState() const;

    void Abort();
    void Unabort();

private:
    // Waits for a unit; a negative time waits without limit.
    bool Take(CMutex* held, long long microseconds);
    // REQUIRES: mMutex held.
    void WakeWaiters();

    mutable CMutex mMutex;
    CCondition mCondition;
    int mState = 0;
    // Units posted to waiters and not yet taken by one.
    int mWakeups = 0;
    // Threads inside a wait (including those holding a wake-up).
    int mWaiters = 0;
    bool mAborted = false;
    // Counts aborts, so that a waiter sees an abort even when Unabort came
    // before it woke.
    unsigned mAbortCount = 0;
};
