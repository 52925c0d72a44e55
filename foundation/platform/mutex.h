#pragma once
// CMutex: a mutual-exclusion lock, optionally recursive.
//
// The system mutex behind it is never recursive; a recursive CMutex counts
// the nested locks of its owner itself. A non-recursive CMutex locked twice by
// one thread blocks. 'thre' errors: when 7 (lock), 8 (unlock), 5 (creation).

#include <atomic>

#include "foundation/platform/thread.h"

class CBasicMutexImp;

class CMutex {
public:
    CMutex();
    explicit CMutex(bool recursive);
    ~CMutex();

    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock();
    bool TryLock();
    void Unlock();

    CBasicMutexImp* GetImp() const { return mImp; }

private:
    friend class CCondition;

    // What a condition wait saves and puts back: the system mutex is released
    // whole while waiting, so the count and owner must be too.
    struct Ownership {
        int count;
        CThread::ThreadRef owner;
    };
    Ownership ReleaseOwnership();
    void RestoreOwnership(const Ownership& ownership);

    bool HeldByCaller() const;

    CBasicMutexImp* mImp;
    bool mRecursive;
    // Written only by the holder; read by any thread in the recursive check,
    // which can find itself there only while it holds the mutex.
    std::atomic<int> mLockCount{0};
    std::atomic<CThread::ThreadRef> mOwner{0};
};

// Holds a CMutex for its lifetime.
class CMutexLocker {
public:
    explicit CMutexLocker(CMutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~CMutexLocker() { mMutex.Unlock(); }

    CMutexLocker(const CMutexLocker&) = delete;
    CMutexLocker& operator=(const CMutexLocker&) = delete;

private:
    CMutex& mMutex;
};

// The platform side of a mutex: one system mutex, not recursive.
class CBasicMutexImp {
public:
    virtual ~CBasicMutexImp() = default;
    virtual void Lock() = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
};

// Provided by the platform layer.
CBasicMutexImp* NewMutexImp();
