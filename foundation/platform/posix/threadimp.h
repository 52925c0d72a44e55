#pragma once
// POSIX thread: a pthread running the thread's Run, detached when Run returns.

#include <pthread.h>

#include "foundation/platform/thread.h"

class CThreadImp : public CBasicThreadImp {
public:
    explicit CThreadImp(CThread* thread);

    void Start() override;

    static void Sleep(double seconds);

private:
    static void* Entry(void* imp);
};
