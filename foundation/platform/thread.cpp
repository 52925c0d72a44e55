/*
 * Ties a thread object to its platform implementation and settles which one deletes the other. The
 * implementation's destructor deletes the thread through DeleteAndClearExternalRef, unless the
 * thread was deleted unstarted and cut that link first. Execute records the running implementation
 * per system thread, which is how the static Yield finds its kill flag.
 */
#include "foundation/platform/thread.h"

#include <cmath>

#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"

namespace {

// The implementation whose Run the calling system thread is running.
thread_local CBasicThreadImp* tCurrentThread = nullptr;

// Longest single sleep, so the conversion to microseconds cannot overflow
// (about 292,000 years).
constexpr double kMaxSleepSeconds = 9.2e12;

} // namespace

CThread::CThread(CThread** externalRef, CMutex* ownerMutex, CSemaphore* endSemaphore)
    : mExternalRef(externalRef), mOwnerMutex(ownerMutex), mEndSemaphore(endSemaphore),
      mImp(NewThreadImp(this))
{
    if (mExternalRef != nullptr)
        *mExternalRef = this;
}

CThread::~CThread()
{
    // A started thread is deleted by its implementation; an unstarted one
    // still owns its implementation.
    if (mImp != nullptr && !mImp->Started()) {
        // Without this the implementation's destructor would delete this thread a second time.
        mImp->ReleaseThread();
        delete mImp;
    }
}

void CThread::DeleteAndClearExternalRef()
{
    // Copied because the members are gone after delete this. The semaphore is posted last, so a
    // waiter it wakes finds the reference cleared and the mutex released.
    CMutex* mutex = mOwnerMutex;
    CSemaphore* endSemaphore = mEndSemaphore;
    CThread** externalRef = mExternalRef;
    if (mutex != nullptr)
        mutex->Lock();
    if (externalRef != nullptr)
        *externalRef = nullptr;
    delete this;
    if (mutex != nullptr)
        mutex->Unlock();
    if (endSemaphore != nullptr)
        endSemaphore->Post();
}

void CThread::Start()
{
    mImp->Start();
}

void StartThreadOnce(CThread*& ref, CMutex& mutex, CThread* (*make)(CThread** ref, CMutex* mutex))
{
    CMutexLocker hold(mutex);
    if (ref)
        return;
    CThread* thread = make(&ref, &mutex);
    try {
        thread->Start();
    } catch (...) {
        ref = nullptr;
    }
}

void CThread::Kill()
{
    mImp->Kill();
}

void CThread::Sleep(double seconds)
{
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0))
        return;
    if (seconds > kMaxSleepSeconds)
        seconds = kMaxSleepSeconds;
    PlatformSleepMicroseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

void CThread::Yield()
{
    // A system thread not running inside Execute has no current implementation, so Yield does
    // nothing there.
    if (tCurrentThread != nullptr && tCurrentThread->KillRequested())
        throw Killed();
}

CThread::ThreadRef CThread::GetCurrentThreadRef()
{
    return PlatformCurrentThreadRef();
}

CBasicThreadImp::CBasicThreadImp(CThread* thread) : mThread(thread) {}

CBasicThreadImp::~CBasicThreadImp()
{
    if (mThread != nullptr)
        mThread->DeleteAndClearExternalRef();
}

void CBasicThreadImp::Kill()
{
    mKillRequested.store(true, std::memory_order_release);
}

void CBasicThreadImp::Run()
{
    mThread->Run();
}

void CBasicThreadImp::Execute()
{
    tCurrentThread = this;
    try {
        Run();
    } catch (const CThread::Killed&) {
    }
    tCurrentThread = nullptr;
}
