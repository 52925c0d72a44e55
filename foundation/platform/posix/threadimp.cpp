/*
 * Runs a CThread on a detached pthread and supplies the platform's sleep and thread identity.
 * Start hands the object to Entry, which executes it and then deletes it, so it must come from
 * new.
 */
#include "foundation/platform/posix/threadimp.h"

#include <cerrno>
#include <ctime>

#include "foundation/platform/posix/threaderror.h"
#include "foundation/platform/threaderrors.h"

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
constexpr long kNanosecondsPerMicrosecond = 1'000;

} // namespace

CBasicThreadImp* NewThreadImp(CThread* thread)
{
    return new CThreadImp(thread);
}

void PlatformSleepMicroseconds(long long microseconds)
{
    if (microseconds <= 0)
        return;
    timespec left;
    left.tv_sec = static_cast<time_t>(microseconds / kMicrosecondsPerSecond);
    // 1,500,000 microseconds become 1 s and 500,000 * 1,000 = 500,000,000 ns, below the one-second
    // limit of tv_nsec.
    left.tv_nsec = static_cast<long>(microseconds % kMicrosecondsPerSecond) * kNanosecondsPerMicrosecond;
    // An interrupted nanosleep writes the remaining time into left, so a signal neither shortens
    // nor restarts the sleep.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

CThread::ThreadRef PlatformCurrentThreadRef()
{
    return static_cast<CThread::ThreadRef>(pthread_self());
}

CThreadImp::CThreadImp(CThread* thread) : CBasicThreadImp(thread) {}

void CThreadImp::Start()
{
    SetStarted(true);
    // Once the thread runs it may end and delete this object at any time.
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, &CThreadImp::Entry, this);
    if (err != 0) {
        // Only after a failed create is the object still ours to change.
        SetStarted(false);
        ThrowOSThreadException(err, ThreadError::kWhenThreadStart);
    }
}

void CThreadImp::Sleep(double seconds)
{
    CThread::Sleep(seconds);
}

void* CThreadImp::Entry(void* arg)
{
    auto* imp = static_cast<CThreadImp*>(arg);
    imp->Execute();
    pthread_detach(pthread_self());
    delete imp;
    return nullptr;
}
