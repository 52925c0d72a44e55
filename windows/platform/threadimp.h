#pragma once
// Win32 thread: CreateThread running the thread's Run; the implementation
// deletes itself (and so ends its CThread) when Run has returned.
//
// Kill stays the portable cooperative stop (the thread ends at its next
// Yield, and its owner is told like after any end): TerminateThread would
// leave locks held and the owner waiting for an end that never comes.

#include "windows/platform/win32.h"

#include "foundation/platform/thread.h"

class CThreadImp : public CBasicThreadImp {
public:
    explicit CThreadImp(CThread* thread);
    ~CThreadImp() override;

    void Start() override;

    static void Sleep(double seconds);

private:
    static DWORD WINAPI RunThread(LPVOID imp);

    HANDLE mThreadHandle = nullptr;
};
