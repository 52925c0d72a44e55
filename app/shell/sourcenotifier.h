#pragma once
// Carries the client library's source-change callbacks to the main thread.
// The callback may come from any thread and only posts; the handler runs
// on the main thread, never while a modal dialog or alert is up (it waits
// for the end of the last one), and never inside itself: a notification
// that arrives while the handler runs makes it run again afterwards.
//
// The library's callback takes the notifier as its user data. The owner
// unregisters from the library before the notifier dies; a posted call to
// a dead notifier is dropped by Qt.

#include <QObject>

#include <functional>

class SourceNotifier : public QObject {
    Q_OBJECT
public:
    explicit SourceNotifier(std::function<void()> handler, QObject* parent = nullptr);

    // The library's callback (any thread).
    static void Callback(void* center, void* userData);
    // Whether a notification waits for the end of a modal loop.
    bool Pending() const { return mPending; }

public slots:
    void Deliver();

private:
    std::function<void()> mHandler;
    bool mPending = false;
    bool mRunning = false;
};
