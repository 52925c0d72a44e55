#pragma once
// The index status strip of a search tab: an idle pane (status word,
// document count, index size, date of the last update) or, while an index
// works, an indexing pane (phase, progress bar, files done, remaining
// time). TimerView, the strip's top view, refreshes it through a
// WindowTimer: every second while its window is in front, every 15 seconds
// behind, never while hidden. TargetAnimation reports a value between two
// numbers to a target as it runs (the tab shows and hides the strip with
// it).
//
// Main thread only.

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>

#include "client/wimbrelsearch.h"
#include "client/wimbrelsearchadmin.h"

class WindowTimer;

class TimerView : public QWidget {
    Q_OBJECT
public:
    explicit TimerView(QWidget* parent = nullptr);
    ~TimerView() override;
    // Called on every tick (the strip's refresh).
    std::function<void()> mDelegate;
    void Timer();
    // Ends the refresh.
    void Stop();
    WindowTimer* GetWindowTimer() const { return mWindowTimer.get(); }
    void Awake();

protected:
    bool event(QEvent* event) override;

private:
    void WindowChanged();

    std::unique_ptr<WindowTimer> mWindowTimer;
    QPointer<QWidget> mTimerWindow;
    bool mAwaked = false;
    bool mStopped = false;
};

class IndexStatus : public QObject {
    Q_OBJECT
public:
    using StatusSource = std::function<void(WBIndexingProgress&)>;

    // center: the search center whose running indexes are shown.
    IndexStatus(WBSearchCenterRef center, QWidget* parent = nullptr);
    ~IndexStatus() override;

    TimerView* View() const { return mView; }
    // Another source of the merged state (the search center's by default).
    void SetStatusSource(StatusSource source) { mSource = std::move(source); }
    // One refresh.
    void Timer();
    int Height() const { return mHeight; }
    void Stop();
    // Refreshes done so far.
    int Refreshes() const { return mRefreshes; }
    // No index of the search is connected: the strip says so rather than
    // "Idle" (set by the tab, which knows its sources).
    void SetNotConnected(bool notConnected) { mNotConnected = notConnected; }
    bool NotConnected() const { return mNotConnected; }

    bool IndexingShown() const { return mCurrentView == mIndexingPane; }
    QString StatusText() const;
    QString ItemsText() const { return IndexingShown() ? mIndexingProgress->text() : mIdleItems->text(); }
    QString IdleIndexSizeText() const { return mIdleIndexSize->text(); }
    QString IdleItemsCaptionText() const { return mIdleItemsCaption->text(); }
    QString DurationText() const { return mIndexingDuration->text(); }
    QString DateText() const { return mIdleDate->text(); }
    QProgressBar* ProgressIndicator() const { return mIndexingProgressIndic; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowPane(QWidget* pane);
    // Parts that do not fit the strip's width are left out whole (a word is
    // never cut); the strip's tooltip then says everything.
    void FitParts();

    StatusSource mSource;
    TimerView* mView;
    QWidget* mIdlePane;
    QLabel* mIdleStatus;
    QLabel* mIdleItems;
    QLabel* mIdleItemsCaption;
    QLabel* mIdleIndexSize;
    QLabel* mIdleDate;
    QWidget* mIndexingPane;
    QLabel* mIndexingStatus;
    QProgressBar* mIndexingProgressIndic;
    QLabel* mIndexingProgress;
    QLabel* mIndexingDuration;
    QWidget* mCurrentView = nullptr;
    int mHeight = 0;
    int mRefreshes = 0;
    bool mNotConnected = false;
};

// What a TargetAnimation reports to.
class TargetAnimationTarget {
public:
    virtual ~TargetAnimationTarget() = default;
    virtual void AnimationProgressValue(class TargetAnimation* animation, float value) = 0;
};

class TargetAnimation : public QVariantAnimation {
    Q_OBJECT
public:
    TargetAnimation(double seconds, const QEasingCurve& curve, float initialValue, float finalValue,
                    TargetAnimationTarget* target, QObject* parent = nullptr);
    void SetTarget(TargetAnimationTarget* target) { mTarget = target; }
    TargetAnimationTarget* Target() const { return mTarget; }
    // The value reported at a progress from 0 to 1.
    float ValueAtProgress(double progress) const;

protected:
    void updateCurrentValue(const QVariant& value) override;

private:
    float mInitialValue;
    float mFinalValue;
    TargetAnimationTarget* mTarget;
};
