/*
 * Implements condition waits on a pthread condition variable that measures time on the monotonic
 * clock. Timed waits turn their length into one absolute deadline, which MonotonicDeadline reads
 * from that same clock, so setting the system time neither shortens nor stretches them. The caller
 * holds the mutex it passes in; a wait releases it while sleeping and holds it again on return.
 * Failures other than a time-out go to ThrowOSThreadException.
 */
#include "foundation/platform/posix/conditionimp.h"

#include <cerrno>
#include <ctime>

#include "foundation/platform/posix/muteximp.h"
#include "foundation/platform/posix/threaderror.h"
#include "foundation/platform/threaderrors.h"

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
constexpr long kNanosecondsPerMicrosecond = 1'000;
constexpr long kNanosecondsPerSecond = 1'000'000'000;
// Longest time-out, so the deadline cannot overflow (about 290 years).
constexpr long long kMaxWaitMicroseconds = 9'000'000'000'000'000LL;

// The cast is unchecked: the mutex's implementation object must be a CMutexImp.
pthread_mutex_t* NativeMutex(CMutex& mutex)
{
    return static_cast<CMutexImp*>(mutex.GetImp())->Native();
}

timespec MonotonicDeadline(long long microseconds)
{
    // A negative time-out becomes a deadline of now.
    if (microseconds < 0)
        microseconds = 0;
    if (microseconds > kMaxWaitMicroseconds)
        microseconds = kMaxWaitMicroseconds;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(microseconds / kMicrosecondsPerSecond);
    // The remainder adds at most 999,999,000 ns to a clock value below one second, so a single
    // carry is enough. With 2,500,000 microseconds and a clock at 700,000,000 ns, the sum
    // 1,200,000,000 becomes 200,000,000 and one second more.
    deadline.tv_nsec += static_cast<long>(microseconds % kMicrosecondsPerSecond) * kNanosecondsPerMicrosecond;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_nsec -= kNanosecondsPerSecond;
        ++deadline.tv_sec;
    }
    return deadline;
}

} // namespace

CBasicConditionImp* NewConditionImp()
{
    return new CConditionImp();
}

CConditionImp::CConditionImp()
{
    pthread_condattr_t attributes;
    int err = pthread_condattr_init(&attributes);
    if (err == 0) {
        // The clock must be set before pthread_cond_init, which reads the attributes; afterwards
        // they can be destroyed.
        err = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        if (err == 0)
            err = pthread_cond_init(&mCondition, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    if (err != 0)
        ThrowOSThreadException(err, ThreadError::kWhenConditionCreate);
}

CConditionImp::~CConditionImp()
{
    // A destructor must not throw; waiters still present are a caller's fault.
    pthread_cond_destroy(&mCondition);
}

void CConditionImp::Signal()
{
    if (int err = pthread_cond_signal(&mCondition))
        ThrowOSThreadException(err, ThreadError::kWhenConditionSignal);
}

void CConditionImp::Broadcast()
{
    if (int err = pthread_cond_broadcast(&mCondition))
        ThrowOSThreadException(err, ThreadError::kWhenConditionSignal);
}

// May return without a signal, so callers test their condition in a loop.
void CConditionImp::Wait(CMutex& mutex)
{
    if (int err = pthread_cond_wait(&mCondition, NativeMutex(mutex)))
        ThrowOSThreadException(err, ThreadError::kWhenConditionWait);
}

bool CConditionImp::TimedWait(CMutex& mutex, long long microseconds)
{
    timespec deadline = MonotonicDeadline(microseconds);
    // True means woken, perhaps for no reason; false means that the deadline passed.
    int err = pthread_cond_timedwait(&mCondition, NativeMutex(mutex), &deadline);
    if (err == ETIMEDOUT)
        return false;
    if (err != 0)
        ThrowOSThreadException(err, ThreadError::kWhenConditionWait);
    return true;
}
