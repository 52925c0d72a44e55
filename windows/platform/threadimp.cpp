#include "windows/platform/threadimp.h"

#include "foundation/platform/threaderrors.h"
#include "windows/platform/threaderror.h"

namespace {

constexpr long long kMicrosecondsPerMillisecond = 1'000;
// Longest single Sleep: below INFINITE.
constexpr long long kMaxSleepMilliseconds = 0x7FFFFFFF;

} // namespace

CBasicThreadImp* NewThreadImp(CThread* thread)
{
    return new CThreadImp(thread);
}

void PlatformSleepMicroseconds(long long microseconds)
{
    if (microseconds <= 0)
        return;
    // Round up so that a short sleep still gives up the processor for a tick.
    long long milliseconds = (microseconds + kMicrosecondsPerMillisecond - 1) / kMicrosecondsPerMillisecond;
    while (milliseconds > 0) {
        long long step = milliseconds > kMaxSleepMilliseconds ? kMaxSleepMilliseconds : milliseconds;
        ::Sleep(static_cast<DWORD>(step));
        milliseconds -= step;
    }
}

CThread::ThreadRef PlatformCurrentThreadRef()
{
    // Thread identifiers are never 0 and unique while the thread lives.
    return static_cast<CThread::ThreadRef>(GetCurrentThreadId());
}

CThreadImp::CThreadImp(CThread* thread) : CBasicThreadImp(thread) {}

CThreadImp::~CThreadImp()
{
    if (mThreadHandle != nullptr)
        CloseHandle(mThreadHandle);
}

void CThreadImp::Start()
{
    SetStarted(true);
    // Created suspended so the handle is stored before the thread can end and
    // delete this object.
    HANDLE handle = CreateThread(nullptr, 0, &CThreadImp::RunThread, this, CREATE_SUSPENDED, nullptr);
    if (handle == nullptr) {
        DWORD err = GetLastError();
        SetStarted(false);
        ThrowOSThreadException(err, ThreadError::kWhenThreadStart);
    }
    mThreadHandle = handle;
    ResumeThread(handle);
}

void CThreadImp::Sleep(double seconds)
{
    CThread::Sleep(seconds);
}

DWORD WINAPI CThreadImp::RunThread(LPVOID arg)
{
    auto* imp = static_cast<CThreadImp*>(arg);
    imp->Execute();
    delete imp;
    return 0;
}
