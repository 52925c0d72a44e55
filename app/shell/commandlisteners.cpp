/*
 * Runs the client library in steps on the event loop and hands each command result to whoever
 * registered for its handle and tag. Idle starts a single-shot timer whose timeout runs
 * DelayedIdle; PostIdle queues the same request to the dispatcher's own thread. A step lets the
 * library work, drains the collection queue, then the server queue, and ends with the commands
 * that can no longer be answered. Both listener lists are changed before a listener is called,
 * because the call may register again.
 */
#include "app/shell/commandlisteners.h"

#include <QMetaObject>

#include <algorithm>

IdleDispatcher::IdleDispatcher(CommandResultSource source, QObject* parent)
    : QObject(parent), mSource(std::move(source))
{
    mTimer.setSingleShot(true);
    mTimer.setInterval(kIdleDelayMilliseconds);
    connect(&mTimer, &QTimer::timeout, this, &IdleDispatcher::DelayedIdle);
}

void IdleDispatcher::Idle()
{
    // A pending step is not pushed back: under a steady stream of signals it
    // would never run.
    if (!mTimer.isActive())
        mTimer.start();
}

void IdleDispatcher::PostIdle()
{
    // A QTimer can only be started from its own thread, so the call is queued to the thread the
    // dispatcher lives in.
    QMetaObject::invokeMethod(this, &IdleDispatcher::Idle, Qt::QueuedConnection);
}

bool IdleDispatcher::TakeEntry(std::vector<Entry>& entries, void* handle, int32_t tag, QPointer<QObject>& listener)
{
    // Entries of freed listeners go first: nobody can be called for them.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.listener.isNull(); }),
                  entries.end());
    // With two entries for the same handle and tag, the one registered first gets this result and
    // the other waits for the next.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->handle == handle && it->tag == tag) {
            listener = it->listener;
            entries.erase(it);
            return true;
        }
    }
    return false;
}

void IdleDispatcher::DelayedIdle()
{
    // Functions of the source may be unset; calling an empty std::function would throw.
    if (mSource.idle)
        mSource.idle();
    WBCollectionRef collection = nullptr;
    int32_t tag = 0;
    bool success = false;
    // The result has left the library's queue by now, so one without a matching entry is dropped.
    while (mSource.nextCollectionResult && mSource.nextCollectionResult(&collection, &tag, &success)) {
        QPointer<QObject> listener;
        if (TakeEntry(mCollectionListeners, collection, tag, listener) && listener)
            if (auto* target = dynamic_cast<CommandResultListener*>(listener.data()))
                target->ListenCollection(collection, tag, success);
    }
    WBServerRef server = nullptr;
    while (mSource.nextServerResult && mSource.nextServerResult(&server, &tag)) {
        QPointer<QObject> listener;
        if (TakeEntry(mServerListeners, server, tag, listener) && listener)
            if (auto* target = dynamic_cast<CommandResultListener*>(listener.data()))
                target->ListenServer(server, tag);
    }
    // Comes after both queues, so that a result already waiting there reaches its listener before
    // its command is looked at as lost.
    TellLost();
}

std::vector<IdleDispatcher::Entry> IdleDispatcher::TakeLost(std::vector<Entry>& entries,
                                                            const std::function<bool(void*, int32_t)>& pending)
{
    std::vector<Entry> lost;
    if (!pending)
        return lost;
    for (auto it = entries.begin(); it != entries.end();) {
        if (!it->listener.isNull() && pending(it->handle, it->tag)) {
            ++it;
            continue;
        }
        // A freed listener's entry is erased too, but not reported.
        if (!it->listener.isNull())
            lost.push_back(*it);
        it = entries.erase(it);
    }
    return lost;
}

void IdleDispatcher::TellLost()
{
    // Taken out before any call: a listener asks again from its call, and
    // may run a nested step.
    const std::vector<Entry> collections = TakeLost(mCollectionListeners, mSource.collectionPending);
    const std::vector<Entry> servers = TakeLost(mServerListeners, mSource.serverPending);
    // The copies hold guarded pointers: a listener freed by an earlier call in these loops reads
    // as null, the cast gives null, and it is skipped.
    for (const Entry& entry : collections)
        if (auto* target = dynamic_cast<CommandResultListener*>(entry.listener.data()))
            target->CollectionCommandLost(entry.handle, entry.tag);
    for (const Entry& entry : servers)
        if (auto* target = dynamic_cast<CommandResultListener*>(entry.listener.data()))
            target->ServerCommandLost(entry.handle, entry.tag);
}

void IdleDispatcher::SetCollectionListener(QObject* listener, WBCollectionRef collection, int32_t tag)
{
    // Duplicates are kept: each entry answers one result, so a listener that waits for two
    // registers twice.
    mCollectionListeners.push_back({collection, tag, listener});
}

void IdleDispatcher::RemoveCollectionListener(QObject* listener)
{
    // Drops every entry of this listener, whatever its handle and tag.
    std::erase_if(mCollectionListeners, [&](const Entry& e) { return e.listener == listener; });
}

void IdleDispatcher::SetServerListener(QObject* listener, WBServerRef server, int32_t tag)
{
    mServerListeners.push_back({server, tag, listener});
}

void IdleDispatcher::RemoveServerListener(QObject* listener)
{
    std::erase_if(mServerListeners, [&](const Entry& e) { return e.listener == listener; });
}
