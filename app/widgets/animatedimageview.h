#pragma once
// AnimatedImageView: an image view that cycles through frames only while its
// window can be seen. Its own hidden flag keeps its place in the layout but
// shows no image and runs no timer. A click on a visible view emits clicked.
//
// ProgressGear: the indexing gear. It polls the merged indexing state of all
// running indexes through a WindowTimer (1 s in front, 15 s behind, none
// while hidden), tells the application about a full disk and an updated
// blacklist, hides itself while no index works, and draws the share done as
// a faded pie over its frames.
//
// ProgressIndicatorToolTip: a busy indicator that shows its tooltip only
// while it animates.
//
// Main thread only.

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>

#include "client/wimbrelsearch.h"

class WindowTimer;

class AnimatedImageView : public QLabel {
    Q_OBJECT
public:
    explicit AnimatedImageView(QWidget* parent = nullptr);
    ~AnimatedImageView() override;

    // Replaces the frames and the delay (seconds); the frame index stays.
    void SetImages(const QVector<QImage>& images, double delay);
    // The view's own hidden flag (not the widget's).
    void SetHidden(bool hidden);
    bool IsHidden() const { return mHidden; }

    // Shows the next frame (no image past the end).
    void AnimationTimer();
    void UpdateTimer();
    bool Animating() const { return mTimer != nullptr; }
    qint64 FrameIndex() const { return mIndex; }
    const QVector<QImage>& Images() const { return mImages; }
    // The frame shown now; null when none.
    QImage ShownImage() const { return mShown; }

signals:
    void clicked(AnimatedImageView* view);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void FollowWindow();
    void Show(const QImage& image);

    QVector<QImage> mImages;
    double mDelay = 0;
    QTimer* mTimer = nullptr;
    qint64 mIndex = 0;
    bool mHidden = false;
    QImage mShown;
    QPointer<QWidget> mFollowed;
};

class ProgressGear : public AnimatedImageView {
    Q_OBJECT
public:
    // Reads the merged state; false when there is no search center.
    using StatusSource = std::function<bool(WBIndexingProgress&)>;

    explicit ProgressGear(QWidget* parent = nullptr);
    ~ProgressGear() override;

    // By default the application controller's search center.
    void SetStatusSource(StatusSource source) { mSource = std::move(source); }
    // Told of a full disk (status 1) on every step, and of an updated
    // blacklist; by default the application controller.
    std::function<void(bool)> mDiskFull;
    std::function<void()> mBlacklistUpdated;

    // One polling step.
    void Timer();
    int Percent() const { return mIndexingIndicatorPercent; }
    WindowTimer* GetWindowTimer() const { return mIndexerStatusTimer.get(); }

    // The six frames of the turning gear, 16 by 16.
    static QVector<QImage> GearFrames();
    // Percentage of the counts in steps of 5, 0 to 100.
    static int PercentFromCounts(int32_t done, int32_t total);
    // A gear frame faded over the share done.
    static QImage ComposeFrame(const QImage& gear, int percent);

protected:
    bool event(QEvent* event) override;

private:
    void WindowChanged();

    QVector<QImage> mIndexingIndicatorImages;
    int mIndexingIndicatorPercent = -1;
    std::unique_ptr<WindowTimer> mIndexerStatusTimer;
    QPointer<QWidget> mTimerWindow;
    StatusSource mSource;
};

class ProgressIndicatorToolTip : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressIndicatorToolTip(QWidget* parent = nullptr);
    // The tooltip kept for the animation.
    void SetKeptToolTip(const QString& text);
    void StartAnimation();
    void StopAnimation();
    bool IsAnimating() const { return mAnimating; }

private:
    QString mToolTip;
    bool mAnimating = false;
};
