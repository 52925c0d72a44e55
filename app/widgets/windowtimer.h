#pragma once
// WindowTimer: a repeating timer whose pace follows the state of a window:
// one interval while the window is the active (main) window, another while
// it is visible behind others, a third while it is hidden, minimised or the
// application is hidden. A negative interval runs no timer in that state;
// moving between states with equal intervals keeps the running timer and its
// phase. Destroying the object stops it.
//
// Main thread only.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QWidget;

class WindowTimer : public QObject {
    Q_OBJECT
public:
    // The shortest interval a timer runs at: a zero delay would spin.
    static constexpr double kMinimumDelay = 0.05;

    // Delays in seconds; callback runs on every tick.
    WindowTimer(QWidget* window, double foregroundDelay, double backgroundDelay, double hiddenDelay,
                std::function<void()> callback, QObject* parent = nullptr);
    ~WindowTimer() override;

    // Re-evaluates the window's state and reschedules.
    void UpdateTimer();
    // The running timer's interval in milliseconds, -1 when none runs.
    int Interval() const;
    // The delay of the window's present state (seconds, negative: none).
    double DelayForState() const;
    // How many platform timers were started (a kept timer keeps its phase).
    int Starts() const { return mStarts; }

    // The application is hidden as a whole (no window can be seen).
    static bool ApplicationHidden();
    // Hides or shows the application for every window timer (the Hide
    // command; the platform's own state counts as well).
    static void SetApplicationHidden(bool hidden);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> mWindow;
    double mForegroundDelay;
    double mBackgroundDelay;
    double mHiddenDelay;
    std::function<void()> mCallback;
    QTimer* mTimer = nullptr;
    int mStarts = 0;
};

// Whether a window can be seen: shown, not minimised, application not hidden.
bool WindowVisibleOnScreen(const QWidget* window);
// Notifies every window timer and animated view of an application state
// change (emitted by SetApplicationHidden).
class ApplicationVisibility : public QObject {
    Q_OBJECT
public:
    static ApplicationVisibility& Shared();
signals:
    void changed();
};
