/*
 * Adds ownership and nesting to a plain system mutex. Lock and TryLock record the holder and count
 * once the system mutex is taken, and Unlock undoes this before letting it go.
 */
#include "foundation/platform/mutex.h"

CMutex::CMutex() : CMutex(false) {}

CMutex::CMutex(bool recursive) : mImp(NewMutexImp()), mRecursive(recursive) {}

CMutex::~CMutex()
{
    delete mImp;
}

// Relaxed order is enough: only the caller itself stores its own thread reference, and a thread
// sees its own writes in order.
bool CMutex::HeldByCaller() const
{
    return mLockCount.load(std::memory_order_relaxed) > 0 &&
           mOwner.load(std::memory_order_relaxed) == CThread::GetCurrentThreadRef();
}

void CMutex::Lock()
{
    if (mRecursive && HeldByCaller()) {
        mLockCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mImp->Lock();
    mLockCount.fetch_add(1, std::memory_order_relaxed);
    mOwner.store(CThread::GetCurrentThreadRef(), std::memory_order_relaxed);
}

bool CMutex::TryLock()
{
    if (mRecursive && HeldByCaller()) {
        mLockCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!mImp->TryLock())
        return false;
    mLockCount.fetch_add(1, std::memory_order_relaxed);
    mOwner.store(CThread::GetCurrentThreadRef(), std::memory_order_relaxed);
    return true;
}

void CMutex::Unlock()
{
    int previous = mLockCount.fetch_sub(1, std::memory_order_relaxed);
    // After two nested Locks, the first Unlock sees 2 and returns; the second sees 1 and releases.
    if (mRecursive && previous > 1)
        return;
    // Cleared while still held, since afterwards it could wipe the next holder's entry.
    mOwner.store(0, std::memory_order_relaxed);
    mImp->Unlock();
}

CMutex::Ownership CMutex::ReleaseOwnership()
{
    Ownership held{mLockCount.load(std::memory_order_relaxed), mOwner.load(std::memory_order_relaxed)};
    mOwner.store(0, std::memory_order_relaxed);
    mLockCount.store(0, std::memory_order_relaxed);
    return held;
}

// Call only with the system mutex held again.
void CMutex::RestoreOwnership(const Ownership& ownership)
{
    mLockCount.store(ownership.count, std::memory_order_relaxed);
    mOwner.store(ownership.owner, std::memory_order_relaxed);
}
