/*
 * Passes each call to one exclusive SRW lock function; the thread that locked must be the one to
 * unlock.
 */
#include "windows/platform/muteximp.h"

CBasicMutexImp* NewMutexImp()
{
    return new CMutexImp();
}

CMutexImp::CMutexImp()
{
    InitializeSRWLock(&mLock);
}

void CMutexImp::Lock()
{
    AcquireSRWLockExclusive(&mLock);
}

bool CMutexImp::TryLock()
{
    return TryAcquireSRWLockExclusive(&mLock) != 0;
}

void CMutexImp::Unlock()
{
    ReleaseSRWLockExclusive(&mLock);
}
