#pragma once
// CThread: base class of every worker thread.
//
// The owner creates a thread object with new, which stores it into the
// owner's reference, and calls Start. The thread runs Run on its own system
// thread; when Run returns, the object clears the owner's reference under the
// owner's mutex, deletes itself and posts the end semaphore. The owner never
// deletes a started thread; an owner that reads its reference under its mutex
// sees either a live thread or null.
//
// Kill is a cooperative stop: it marks the thread, and the thread ends at its
// next call of Yield (which unwinds Run with a CThread::Killed, a type that is
// not a std::exception, so the exception guards let it pass). A killed thread
// ends like any other: its reference is cleared and its end semaphore posted.

#include <atomic>
#include <cstdint>

class CMutex;
class CSemaphore;
class CBasicThreadImp;

class CThread {
public:
    // Opaque reference of a system thread; 0 is no thread.
    using ThreadRef = std::uintptr_t;

    // Thrown by Yield in a thread that Kill has marked; caught where the
    // thread's Run is called.
    struct Killed {};

    // Each of the three may be null. Sets *externalRef to the new thread
    // (the caller serialises this with its own mutex where it must). The
    // thread does not run until Start.
    CThread(CThread** externalRef, CMutex* ownerMutex, CSemaphore* endSemaphore);
    virtual ~CThread();

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The thread's work.
    virtual void Run() = 0;
    // Called once Run has returned: clears the owner's reference under the
    // owner's mutex, deletes this object and posts the end semaphore.
    // Overrides that do more must end by calling this one.
    virtual void DeleteAndClearExternalRef();

    // Starts the system thread ('thre' what 3 or 100, when 1 on failure).
    void Start();
    // Asks the thread to end at its next Yield.
    void Kill();

    // Sleeps the calling thread (negative or zero: returns at once).
    static void Sleep(double seconds);
    // Stop point of the calling thread: throws CThread::Killed when Kill was
    // called for it. Does not give up the processor.
    static void Yield();
    static ThreadRef GetCurrentThreadRef();

private:
    CThread** mExternalRef;
    CMutex* mOwnerMutex;
    CSemaphore* mEndSemaphore;
    CBasicThreadImp* mImp;
};

// Starts one process-wide thread under `mutex`: unless `ref` already holds
// a live thread, `make(&ref, &mutex)` builds one (which stores itself into
// ref) and it is started. A thread that cannot start leaves ref null.
void StartThreadOnce(CThread*& ref, CMutex& mutex, CThread* (*make)(CThread** ref, CMutex* mutex));

// The platform side of a thread. The implementation owns its CThread once
// started: deleting the implementation calls the thread's
// DeleteAndClearExternalRef, which deletes the thread.
class CBasicThreadImp {
public:
    explicit CBasicThreadImp(CThread* thread);
    virtual ~CBasicThreadImp();

    CBasicThreadImp(const CBasicThreadImp&) = delete;
    CBasicThreadImp& operator=(const CBasicThreadImp&) = delete;

    virtual void Start() = 0;
    virtual void Kill();
    // Calls the owning thread's Run.
    virtual void Run();

    // Runs Run on the calling system thread as the current thread; a Killed
    // unwinding from it ends Run like a return. Called by the platform's
    // thread entry, which then deletes the implementation.
    void Execute();

    bool KillRequested() const { return mKillRequested.load(std::memory_order_acquire); }
    bool Started() const { return mStarted; }
    // Lets the thread object go without a call back (for a thread object
    // deleted before it was started).
    void ReleaseThread() { mThread = nullptr; }

protected:
    void SetStarted(bool started) { mStarted = started; }

private:
    CThread* mThread;
    std::atomic<bool> mKillRequested{false};
    bool mStarted = false;
};

// Provided by the platform layer.
CBasicThreadImp* NewThreadImp(CThread* thread);
void PlatformSleepMicroseconds(long long microseconds);
CThread::ThreadRef PlatformCurrentThreadRef();
