/*
 * Runs a callback at a pace chosen from the state of a window and of the application. Window
 * events caught by an event filter, application state changes and the shared changed signal all
 * end in UpdateTimer, which takes the delay from DelayForState and swaps the QTimer only when the
 * interval differs. The hidden flag is shared by all WindowTimer objects, so setting it
 * reschedules each of them.
 */
#include "app/widgets/windowtimer.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

bool sApplicationHidden = false;

// Negative delays must be sorted out before this call, since they come out as 50 ms just as 0
// does; 0.25 gives 250.
int Milliseconds(double seconds)
{
    return static_cast<int>(std::lround(std::max(seconds, WindowTimer::kMinimumDelay) * 1000.0));
}

} // namespace

ApplicationVisibility& ApplicationVisibility::Shared()
{
    // Never deleted, so the sender outlives timers destroyed late in shutdown.
    static ApplicationVisibility* shared = new ApplicationVisibility;
    return *shared;
}

bool WindowTimer::ApplicationHidden()
{
    return sApplicationHidden || QGuiApplication::applicationState() == Qt::ApplicationHidden ||
           QGuiApplication::applicationState() == Qt::ApplicationSuspended;
}

void WindowTimer::SetApplicationHidden(bool hidden)
{
    if (hidden == sApplicationHidden)
        return;
    sApplicationHidden = hidden;
    emit ApplicationVisibility::Shared().changed();
}

bool WindowVisibleOnScreen(const QWidget* window)
{
    return window && window->isVisible() && !window->isMinimized() && !WindowTimer::ApplicationHidden();
}

WindowTimer::WindowTimer(QWidget* window, double foregroundDelay, double backgroundDelay, double hiddenDelay,
                         std::function<void()> callback, QObject* parent)
    : QObject(parent),
      mWindow(window ? window->window() : nullptr),
      mForegroundDelay(foregroundDelay),
      mBackgroundDelay(backgroundDelay),
      mHiddenDelay(hiddenDelay),
      mCallback(std::move(callback))
{
    if (mWindow)
        mWindow->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &WindowTimer::UpdateTimer);
    connect(&ApplicationVisibility::Shared(), &ApplicationVisibility::changed, this, &WindowTimer::UpdateTimer);
    UpdateTimer();
}

WindowTimer::~WindowTimer()
{
    if (mWindow)
        mWindow->removeEventFilter(this);
    delete mTimer;
}

double WindowTimer::DelayForState() const
{
    // A destroyed window clears the QPointer and counts as hidden, so the call below never sees
    // null.
    if (!WindowVisibleOnScreen(mWindow))
        return mHiddenDelay;
    return mWindow->isActiveWindow() ? mForegroundDelay : mBackgroundDelay;
}

void WindowTimer::UpdateTimer()
{
    const double delay = DelayForState();
    // The sign is tested first because Milliseconds would turn a negative delay into a valid
    // interval.
    if (mTimer && (delay < 0 || mTimer->interval() != Milliseconds(delay))) {
        delete mTimer;
        mTimer = nullptr;
    }
    if (delay >= 0 && !mTimer) {
        mTimer = new QTimer(this);
        mTimer->setInterval(Milliseconds(delay));
        connect(mTimer, &QTimer::timeout, this, [this] {
            if (mCallback)
                mCallback();
        });
        mTimer->start();
        ++mStarts;
    }
}

int WindowTimer::Interval() const
{
    return mTimer ? mTimer->interval() : -1;
}

bool WindowTimer::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
        // After the change has been applied.
        QMetaObject::invokeMethod(this, &WindowTimer::UpdateTimer, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    // The event is only observed; the window still receives it.
    return QObject::eventFilter(watched, event);
}
