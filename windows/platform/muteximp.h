#pragma once
// Win32 mutex: a slim reader/writer lock taken exclusively. It is not
// recursive (the portable CMutex counts nested locks itself) and it pairs
// with the condition variables of CConditionImp.

#include "windows/platform/win32.h"

#include "foundation/platform/mutex.h"

class CMutexImp : public CBasicMutexImp {
public:
    CMutexImp();
    ~CMutexImp() override = default;

    void Lock() override;
    bool TryLock() override;
    void Unlock() override;

    SRWLOCK* Native() { return &mLock; }

private:
    SRWLOCK mLock;
};
