/*
 * Turns callbacks from any thread into handler runs on the notifier's thread. Callback posts
 * Deliver, which either runs the handler or sets mPending; the flag is taken up by the running
 * loop or by the end of the last modal dialog. Several notifications that arrive while it waits
 * merge into one run.
 */
#include "app/shell/sourcenotifier.h"

#include <QMetaObject>
#include <QTimer>

#include "app/shell/modalscope.h"

SourceNotifier::SourceNotifier(std::function<void()> handler, QObject* parent)
    : QObject(parent), mHandler(std::move(handler))
{
    connect(&ModalTracker::Instance(), &ModalTracker::ended, this, [this] {
        // While the handler runs nothing is scheduled, as Deliver's own loop looks at mPending
        // once the handler returns. The zero timer lets the code that ended the dialog finish
        // first.
        if (mPending && !mRunning)
            QTimer::singleShot(0, this, &SourceNotifier::Deliver);
    });
}

void SourceNotifier::Callback(void*, void* userData)
{
    QMetaObject::invokeMethod(static_cast<SourceNotifier*>(userData), "Deliver", Qt::QueuedConnection);
}

void SourceNotifier::Deliver()
{
    if (mRunning || ModalTracker::Instance().Depth() > 0) {
        mPending = true;
        return;
    }
    mRunning = true;
    do {
        // Cleared before the handler, so that a notification arriving during it sets the flag
        // again and causes another round. If a dialog is still up then, the flag stays set for the
        // ended signal.
        mPending = false;
        mHandler();
    } while (mPending && ModalTracker::Instance().Depth() == 0);
    mRunning = false;
}
