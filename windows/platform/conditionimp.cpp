#include "windows/platform/conditionimp.h"

#include "foundation/platform/threaderrors.h"
#include "windows/platform/muteximp.h"
#include "windows/platform/threaderror.h"

namespace {

constexpr long long kMicrosecondsPerMillisecond = 1'000;
// Longest single wait: below INFINITE.
constexpr long long kMaxWaitMilliseconds = 0x7FFFFFFE;

SRWLOCK* NativeLock(CMutex& mutex)
{
    return static_cast<CMutexImp*>(mutex.GetImp())->Native();
}

// Waits up to `milliseconds`; false when the time ran out.
bool SleepOn(CONDITION_VARIABLE* condition, SRWLOCK* lock, DWORD milliseconds)
{
    if (SleepConditionVariableSRW(condition, lock, milliseconds, 0))
        return true;
    DWORD err = GetLastError();
    if (err == ERROR_TIMEOUT)
        return false;
    ThrowOSThreadException(err, ThreadError::kWhenConditionWait);
}

} // namespace

CBasicConditionImp* NewConditionImp()
{
    return new CConditionImp();
}

CConditionImp::CConditionImp()
{
    InitializeConditionVariable(&mCondition);
}

void CConditionImp::Signal()
{
    WakeConditionVariable(&mCondition);
}

void CConditionImp::Broadcast()
{
    WakeAllConditionVariable(&mCondition);
}

void CConditionImp::Wait(CMutex& mutex)
{
    SleepOn(&mCondition, NativeLock(mutex), INFINITE);
}

bool CConditionImp::TimedWait(CMutex& mutex, long long microseconds)
{
    // Whole milliseconds, rounded down: under one millisecond is a test
    // without waiting. Longer waits than one call allows are a spurious
    // wake-up for the caller's loop.
    long long milliseconds = microseconds > 0 ? microseconds / kMicrosecondsPerMillisecond : 0;
    if (milliseconds > kMaxWaitMilliseconds) {
        SleepOn(&mCondition, NativeLock(mutex), static_cast<DWORD>(kMaxWaitMilliseconds));
        return true;
    }
    return SleepOn(&mCondition, NativeLock(mutex), static_cast<DWORD>(milliseconds));
}
