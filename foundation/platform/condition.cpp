/*
 * Forwards each operation to the platform's condition object, which it owns, and keeps the
 * CMutex's ownership record out of the way during a wait.
 */
#include "foundation/platform/condition.h"

#include "foundation/platform/mutex.h"

CCondition::CCondition() : mImp(NewConditionImp()) {}

CCondition::~CCondition()
{
    delete mImp;
}

void CCondition::Signal()
{
    mImp->Signal();
}

void CCondition::Broadcast()
{
    mImp->Broadcast();
}

void CCondition::Wait(CMutex& mutex)
{
    // Other threads may own the mutex during the wait, so this thread's record stays in a local
    // until waking.
    CMutex::Ownership held = mutex.ReleaseOwnership();
    try {
        mImp->Wait(mutex);
    } catch (...) {
        // A failed wait must also give the record back before the caller sees the exception.
        mutex.RestoreOwnership(held);
        throw;
    }
    mutex.RestoreOwnership(held);
}

bool CCondition::TimedWait(CMutex& mutex, long long microseconds)
{
    CMutex::Ownership held = mutex.ReleaseOwnership();
    bool woken;
    try {
        woken = mImp->TimedWait(mutex, microseconds);
    } catch (...) {
        mutex.RestoreOwnership(held);
        throw;
    }
    mutex.RestoreOwnership(held);
    return woken;
}
