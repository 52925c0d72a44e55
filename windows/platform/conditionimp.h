#pragma once
// Win32 condition: a condition variable used with the slim reader/writer lock
// of a CMutexImp. Releasing the lock and starting to wait is one step, and a
// Signal wakes one waiter, so no wake-up is lost and none is counted twice.

#include "windows/platform/win32.h"

#include "foundation/platform/condition.h"

class CConditionImp : public CBasicConditionImp {
public:
    CConditionImp();
    ~CConditionImp() override = default;

    void Signal() override;
    void Wait(CMutex& mutex) override;
    bool TimedWait(CMutex& mutex, long long microseconds) override;
    void Broadcast() override;

private:
    CONDITION_VARIABLE mCondition;
};
