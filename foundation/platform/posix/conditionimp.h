#pragma once
// POSIX condition: one pthread condition variable on the monotonic clock.

#include <pthread.h>

#include "foundation/platform/condition.h"

class CConditionImp : public CBasicConditionImp {
public:
    CConditionImp();
    ~CConditionImp() override;

    void Signal() override;
    void Wait(CMutex& mutex) override;
    bool TimedWait(CMutex& mutex, long long microseconds) override;
    void Broadcast() override;

private:
    pthread_cond_t mCondition;
};
