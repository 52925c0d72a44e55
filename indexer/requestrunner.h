#pragma once
// RequestRunner: a thread that runs the work handed to it while the caller
// waits, so that the work runs at the runner's priority instead of the
// caller's. The indexer thread gives way to the user's programs, a lower
// priority it cannot take back; the clients' requests it takes run on a
// runner started before it lowered its own, at the priority of the user's
// programs, so that a busy machine does not slow a search more than a
// direct read of the index. One piece of work at a time, and the caller is
// blocked until it ends: the work may touch what the caller's thread alone
// touches.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class RequestRunner {
public:
    RequestRunner() : mThread([this] { Loop(); }) {}
    ~RequestRunner()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    // Runs work on the runner's thread and returns once it has ended; what
    // it throws is thrown here. Called from work it runs, it runs it at once.
    void Run(const std::function<void()>& work)
    {
        if (std::this_thread::get_id() == mThread.get_id()) {
            work();
            return;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        mWork = &work;
        mDone = false;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mDone; });
        if (mFailure)
            std::rethrow_exception(std::exchange(mFailure, nullptr));
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [this] { return mStop || mWork != nullptr; });
            if (mWork == nullptr)
                return;
            const std::function<void()>* work = std::exchange(mWork, nullptr);
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*work)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            mFailure = failure;
            mDone = true;
            mChanged.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    const std::function<void()>* mWork = nullptr;
    std::exception_ptr mFailure;
    bool mDone = false;
    bool mStop = false;
    // Last: started once the rest is set.
    std::thread mThread;
};
