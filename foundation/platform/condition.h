#pragma once
// CCondition: a condition variable used with a CMutex the caller holds.
//
// Waits release the mutex whole (also a recursive one held several times)
// and take it back before returning. Timed waits run on a monotonic clock, so
// setting the system clock neither shortens nor stretches them. Wake-ups may be
// spurious: callers wait in a loop on their own predicate.
// 'thre' errors: when 9 (creation), 10 (destruction), 11 (signal), 12 (wait).

class CMutex;
class CBasicConditionImp;

class CCondition {
public:
    CCondition();
    ~CCondition();

    CCondition(const CCondition&) = delete;
    CCondition& operator=(const CCondition&) = delete;

    // Wakes one waiter.
    void Signal();
    // Wakes every waiter.
    void Broadcast();
    // REQUIRES: mutex held by the caller.
    void Wait(CMutex& mutex);
    // False when the time ran out. REQUIRES: mutex held by the caller.
    bool TimedWait(CMutex& mutex, long long microseconds);

private:
    CBasicConditionImp* mImp;
};

// The platform side of a condition: one system condition variable. The mutex
// given is the system mutex inside the CMutex's implementation.
class CBasicConditionImp {
public:
    virtual ~CBasicConditionImp() = default;
    virtual void Signal() = 0;
    virtual void Wait(CMutex& mutex) = 0;
    virtual bool TimedWait(CMutex& mutex, long long microseconds) = 0;
    virtual void Broadcast() = 0;
};

// Provided by the platform layer.
CBasicConditionImp* NewConditionImp();
