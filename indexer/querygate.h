#pragma once
// QueryGate: what lets the clients' queries run on their sessions' threads
// beside the indexer thread. The indexer thread holds it exclusively while it
// changes what a query reads besides the engine (settings, starter settings,
// the engine object, rebuild flags, status figures), which is all the time
// but while it waits for work or runs an engine operation alone
// (QueryGate::Opening); a query holds it shared. A thread waiting for it
// exclusively goes before threads that would share it: a stream of queries
// never starves the indexer thread.
//
// Threads: any. Opening is a no-op on a thread that does not hold the gate
// exclusively (the test harnesses that drive the handlers on threads of
// their own).

#include <condition_variable>
#include <mutex>
#include <thread>

class QueryGate {
public:
    QueryGate() = default;
    QueryGate(const QueryGate&) = delete;
    QueryGate& operator=(const QueryGate&) = delete;

    void LockExclusive()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWritersWaiting;
        mChanged.wait(lock, [this] { return !mWriter && mReaders == 0; });
        --mWritersWaiting;
        mWriter = true;
        mOwner = std::this_thread::get_id();
    }
    void UnlockExclusive()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mWriter = false;
            mOwner = std::thread::id();
        }
        mChanged.notify_all();
    }
    void LockShared()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mReadersWaiting;
        mChanged.wait(lock, [this] { return !mWriter && mWritersWaiting == 0; });
        --mReadersWaiting;
        ++mReaders;
        // LetWaitingQueriesIn waits for the last of them to be in.
        if (mReadersWaiting == 0)
            mChanged.notify_all();
    }
    // The exclusive holder, between two pieces of its own work, lets the
    // queries already waiting run and takes the gate back once they are
    // done: a query waits for one piece of work at most, however many are
    // queued behind it.
    void LetWaitingQueriesIn()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mWriter || mOwner != std::this_thread::get_id() || mReadersWaiting == 0)
            return;
        mWriter = false;
        mOwner = std::thread::id();
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReadersWaiting == 0; });
        ++mWritersWaiting;
        mChanged.wait(lock, [this] { return !mWriter && mReaders == 0; });
        --mWritersWaiting;
        mWriter = true;
        mOwner = std::this_thread::get_id();
    }
    int QueriesWaiting()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReadersWaiting;
    }
    void UnlockShared()
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            last = --mReaders == 0;
        }
        if (last)
            mChanged.notify_all();
    }
    bool HeldExclusivelyByCaller()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWriter && mOwner == std::this_thread::get_id();
    }

    // Held shared for its lifetime.
    class Shared {
    public:
        explicit Shared(QueryGate& gate) : mGate(gate) { mGate.LockShared(); }
        ~Shared() { mGate.UnlockShared(); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        QueryGate& mGate;
    };

    // Let go by the exclusive holder for its lifetime, taken back at its end.
    // Whatever runs meanwhile touches nothing a query reads but the engine.
    class Opening {
    public:
        explicit Opening(QueryGate& gate) : mGate(gate), mHeld(gate.HeldExclusivelyByCaller())
        {
            if (mHeld)
                mGate.UnlockExclusive();
        }
        ~Opening()
        {
            if (mHeld)
                mGate.LockExclusive();
        }
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;

    private:
        QueryGate& mGate;
        const bool mHeld;
    };

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mReaders = 0;
    int mReadersWaiting = 0;
    int mWritersWaiting = 0;
    bool mWriter = false;
    std::thread::id mOwner;
};
