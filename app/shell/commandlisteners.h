#pragma once
// One-shot listeners for the results of administration commands, by handle
// and command tag, and the idle step that runs the client library and hands
// each result to the first matching listener. A command that can no longer
// be answered (lost with its connection) is told to its listener as lost
// instead, by the step that finds it so: the listener asks again.
//
// Listeners are guarded pointers: a listener freed without removing itself
// is skipped (its entries are dropped), never called. An entry leaves the
// registry before its call, so a nested idle step run from inside the call
// cannot deliver it a second time. Main thread only.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <vector>

#include "client/wimbrelsearch.h"

class CommandResultListener {
public:
    virtual ~CommandResultListener() = default;
    virtual void ListenCollection(WBCollectionRef, int32_t /*tag*/, bool /*success*/) {}
    virtual void ListenServer(WBServerRef, int32_t /*tag*/) {}
    // The command will never be answered: its connection ended first (the
    // handle may be gone, or another in its place).
    virtual void CollectionCommandLost(WBCollectionRef, int32_t /*tag*/) {}
    virtual void ServerCommandLost(WBServerRef, int32_t /*tag*/) {}
};

// Where the idle step takes its work: the library's idle function and its
// two command-result queues. Tests give their own.
struct CommandResultSource {
    std::function<void()> idle;
    // True and the result when the library had one.
    std::function<bool(WBCollectionRef*, int32_t*, bool*)> nextCollectionResult;
    std::function<bool(WBServerRef*, int32_t*)> nextServerResult;
    // Whether a command may still be answered; unset: always.
    std::function<bool(WBCollectionRef, int32_t)> collectionPending;
    std::function<bool(WBServerRef, int32_t)> serverPending;
};

class IdleDispatcher : public QObject {
    Q_OBJECT
public:
    // Delay that merges a burst of need-idle signals into one step.
    static constexpr int kIdleDelayMilliseconds = 10;

    explicit IdleDispatcher(CommandResultSource source, QObject* parent = nullptr);

    // Schedules one idle step kIdleDelayMilliseconds from now, unless one is
    // already pending. Main thread.
    void Idle();
    // Asks for Idle from any thread without waiting.
    void PostIdle();
    // Runs the idle step now: the library's idle function, then collection
    // results, then server results, then the commands lost.
    void DelayedIdle();

    // A listener is a QObject that implements CommandResultListener.
    void SetCollectionListener(QObject* listener, WBCollectionRef collection, int32_t tag);
    void RemoveCollectionListener(QObject* listener);
    void SetServerListener(QObject* listener, WBServerRef server, int32_t tag);
    void RemoveServerListener(QObject* listener);

    size_t CollectionListenerCount() const { return mCollectionListeners.size(); }
    size_t ServerListenerCount() const { return mServerListeners.size(); }

private:
    struct Entry {
        void* handle;
        int32_t tag;
        QPointer<QObject> listener;
    };
    // Takes the first live entry for handle and tag out of the list.
    static bool TakeEntry(std::vector<Entry>& entries, void* handle, int32_t tag, QPointer<QObject>& listener);
    // Takes out the entries whose command can no longer be answered.
    static std::vector<Entry> TakeLost(std::vector<Entry>& entries, const std::function<bool(void*, int32_t)>& pending);
    void TellLost();

    CommandResultSource mSource;
    QTimer mTimer;
    std::vector<Entry> mCollectionListeners;
    std::vector<Entry> mServerListeners;
};
