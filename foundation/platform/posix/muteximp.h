#pragma once
// POSIX mutex: one pthread mutex with default attributes.

#include <pthread.h>

#include "foundation/platform/mutex.h"

class CMutexImp : public CBasicMutexImp {
public:
    CMutexImp();
    ~CMutexImp() override;

    void Lock() override;
    bool TryLock() override;
    void Unlock() override;

    pthread_mutex_t* Native() { return &mMutex; }

private:
    pthread_mutex_t mMutex;
};
