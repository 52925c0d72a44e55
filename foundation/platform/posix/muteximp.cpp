/*
 * Wraps a pthread mutex and turns its returned error codes into thread exceptions; pthread calls
 * do not report through errno. With default attributes the mutex is not recursive, so a thread
 * must not lock it again while holding it.
 */
#include "foundation/platform/posix/muteximp.h"

#include <cerrno>

#include "foundation/platform/posix/threaderror.h"
#include "foundation/platform/threaderrors.h"

CBasicMutexImp* NewMutexImp()
{
    return new CMutexImp();
}

CMutexImp::CMutexImp()
{
    if (int err = pthread_mutex_init(&mMutex, nullptr))
        ThrowOSThreadException(err, ThreadError::kWhenMutexCreate);
}

CMutexImp::~CMutexImp()
{
    // A destructor must not throw; a mutex still held here is a caller's fault.
    pthread_mutex_destroy(&mMutex);
}

void CMutexImp::Lock()
{
    if (int err = pthread_mutex_lock(&mMutex))
        ThrowOSThreadException(err, ThreadError::kWhenMutexLock);
}

bool CMutexImp::TryLock()
{
    int err = pthread_mutex_trylock(&mMutex);
    // Being held is an ordinary answer here, also when the calling thread is the holder; other
    // errors throw.
    if (err == EBUSY)
        return false;
    if (err != 0)
        ThrowOSThreadException(err, ThreadError::kWhenMutexLock);
    return true;
}

void CMutexImp::Unlock()
{
    if (int err = pthread_mutex_unlock(&mMutex))
        ThrowOSThreadException(err, ThreadError::kWhenMutexUnlock);
}
