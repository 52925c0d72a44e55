#include "app/searchwindow/indexstatus.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "app/searchwindow/formatters.h"
#include "app/widgets/windowtimer.h"

namespace {

constexpr int kStripHeight = 24;
constexpr int32_t kStatusDiskFull = 1;
constexpr int32_t kStatusIdle = 100;
constexpr int32_t kTemporaryShownAboveKB = 1023;

QString Text(const char* key)
{
    return QCoreApplication::translate("IndexingProgress", key);
}

QLabel* NewLabel(QWidget* parent, const char* name, int stretch, QHBoxLayout* layout)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    layout->addWidget(label, stretch);
    return label;
}

} // namespace

// Timer view.

TimerView::TimerView(QWidget* parent) : QWidget(parent) {}

TimerView::~TimerView()
{
    Stop();
}

void TimerView::Awake()
{
    Timer();
    mAwaked = true;
    WindowChanged();
}

void TimerView::Timer()
{
    if (mDelegate)
        mDelegate();
}

void TimerView::Stop()
{
    mStopped = true;
    mWindowTimer.reset();
}

void TimerView::WindowChanged()
{
    QWidget* top = window();
    if (mStopped || (mWindowTimer && top == mTimerWindow))
        return;
    mWindowTimer.reset();
    const bool moved = mTimerWindow && top != mTimerWindow;
    mTimerWindow = top;
    if (mAwaked && moved)
        Timer();
    mWindowTimer = std::make_unique<WindowTimer>(top, 1.0, 15.0, -1.0, [this] { Timer(); });
}

bool TimerView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // An ancestor moving to another window shows the view again there.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        WindowChanged();
    return handled;
}

// Index status.

IndexStatus::IndexStatus(WBSearchCenterRef center, QWidget* parent)
    : mSource([center](WBIndexingProgress& progress) {
          int32_t busy = 0;
          progress.status = kStatusIdle;
          if (center)
              WBGetSyntheticIndexingProgress(center, &progress, &busy);
      }),
      mView(new TimerView(parent))
{
    mView->setObjectName(QStringLiteral("IndexStatus"));
    mView->setFixedHeight(kStripHeight);
    auto* layout = new QVBoxLayout(mView);
    layout->setContentsMargins(0, 0, 0, 0);

    mIdlePane = new QWidget(mView);
    mIdlePane->setObjectName(QStringLiteral("mIdlePane"));
    auto* idle = new QHBoxLayout(mIdlePane);
    idle->setContentsMargins(8, 2, 8, 2);
    mIdleStatus = NewLabel(mIdlePane, "mIdleStatus", 1, idle);
    mIdleItems = NewLabel(mIdlePane, "mIdleItems", 0, idle);
    mIdleItems->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    NewLabel(mIdlePane, "mIdleItemsCaption", 1, idle)->setText(Text("documents"));
    NewLabel(mIdlePane, "mIdleIndexSizeCaption", 0, idle)->setText(Text("Index size:"));
    mIdleIndexSize = NewLabel(mIdlePane, "mIdleIndexSize", 1, idle);
    mIdleDate = NewLabel(mIdlePane, "mIdleDate", 0, idle);
    mIdleStatus->setText(Text("Idle"));

    mIndexingPane = new QWidget(mView);
    mIndexingPane->setObjectName(QStringLiteral("mIndexingPane"));
    auto* indexing = new QHBoxLayout(mIndexingPane);
    indexing->setContentsMargins(8, 2, 8, 2);
    mIndexingStatus = NewLabel(mIndexingPane, "mIndexingStatus", 0, indexing);
    mIndexingProgressIndic = new QProgressBar(mIndexingPane);
    mIndexingProgressIndic->setObjectName(QStringLiteral("mIndexingProgressIndic"));
    mIndexingProgressIndic->setTextVisible(false);
    mIndexingProgressIndic->setMaximumHeight(12);
    indexing->addWidget(mIndexingProgressIndic, 2);
    mIndexingProgress = NewLabel(mIndexingPane, "mIndexingProgress", 1, indexing);
    mIndexingDuration = NewLabel(mIndexingPane, "mIndexingDuration", 1, indexing);
    mIndexingPane->hide();

    layout->addWidget(mIdlePane);
    mCurrentView = mIdlePane;
    mHeight = kStripHeight;
    mView->mDelegate = [this] { Timer(); };
    mView->Awake();
}

IndexStatus::~IndexStatus()
{
    Stop();
    delete mView;
}

void IndexStatus::Stop()
{
    if (mView)
        mView->Stop();
}

QString IndexStatus::StatusText() const
{
    return IndexingShown() ? mIndexingStatus->text() : mIdleStatus->text();
}

void IndexStatus::ShowPane(QWidget* pane)
{
    if (mCurrentView == pane)
        return;
    auto* layout = static_cast<QVBoxLayout*>(mView->layout());
    layout->removeWidget(mCurrentView);
    mCurrentView->hide();
    layout->addWidget(pane);
    pane->show();
    mCurrentView = pane;
}

void IndexStatus::Timer()
{
    WBIndexingProgress progress{};
    progress.status = kStatusIdle;
    if (mSource)
        mSource(progress);
    ++mRefreshes;
    const QString date = progress.lastUpdateDate != 0
                             ? QLocale().toString(QDateTime::fromSecsSinceEpoch(progress.lastUpdateDate),
                                                  QStringLiteral("dd MMM, HH:mm"))
                             : QString();
    mIdleDate->setText(date);

    if (progress.status > kStatusIdle) {
        ShowPane(mIndexingPane);
        const char* phase = nullptr;
        switch (progress.status) {
        case 200: phase = "Indexing file names\u2026"; break;
        case 201: phase = "Indexing content\u2026"; break;
        case 202: phase = "Updating\u2026"; break;
        case 203: phase = "Finishing\u2026"; break;
        case 204: phase = "Processing\u2026"; break;
        default: break;
        }
        if (phase)
            mIndexingStatus->setText(Text(phase));
        const int32_t total = progress.itemsTotal;
        const int32_t done = progress.itemsDone;
        if (total > 0 && done <= total) {
            mIndexingProgressIndic->setRange(0, total);
            mIndexingProgressIndic->setValue(done);
        } else {
            mIndexingProgressIndic->setRange(0, 0);
        }
        QString files;
        if (total == 0 && done == 0)
            files.clear();
        else if (done > total)
            files = FillFormat(Text("%@ files"), {IntegerFormatter::StringForIntValue(done)});
        else
            files = FillFormat(Text("%@ files of %@"), {IntegerFormatter::StringForIntValue(done),
                                                                IntegerFormatter::StringForIntValue(total)});
        mIndexingProgress->setText(files);
        mIndexingDuration->setText(total != 0 && progress.timeRemaining != 0
                                       ? DurationEstimator::StringForDuration(progress.timeRemaining)
                                       : QString());
        return;
    }

    ShowPane(mIdlePane);
    if (progress.status == kStatusIdle)
        mIdleStatus->setText(Text("Idle"));
    else if (progress.status == kStatusDiskFull)
        mIdleStatus->setText(Text("Disk full"));
    mIdleItems->setText(IntegerFormatter::StringForIntValue(progress.documentCount));
    QString size = FileSizeFormatter::StringForFileSizeShared(static_cast<uint64_t>(progress.indexSizeKB) * 1024);
    if (progress.compactedIndexSizeKB > kTemporaryShownAboveKB)
        size = FillFormat(Text("%@ (+ %@ temporary)"),
                                  {size, FileSizeFormatter::StringForFileSizeShared(
                                             static_cast<uint64_t>(progress.compactedIndexSizeKB) * 1024)});
    mIdleIndexSize->setText(size);
}

// Target animation.

TargetAnimation::TargetAnimation(double seconds, const QEasingCurve& curve, float initialValue, float finalValue,
                                 TargetAnimationTarget* target, QObject* parent)
    : QVariantAnimation(parent), mInitialValue(initialValue), mFinalValue(finalValue), mTarget(target)
{
    setDuration(static_cast<int>(seconds * 1000.0 + 0.5));
    setEasingCurve(curve);
    setStartValue(0.0);
    setEndValue(1.0);
}

float TargetAnimation::ValueAtProgress(double progress) const
{
    if (progress <= 0)
        return mInitialValue;
    if (progress >= 1)
        return mFinalValue;
    return mInitialValue + static_cast<float>(easingCurve().valueForProgress(progress)) * (mFinalValue - mInitialValue);
}

void TargetAnimation::updateCurrentValue(const QVariant& value)
{
    // Setting the values reports nothing: only a running animation and its end.
    if (state() == QAbstractAnimation::Stopped && currentTime() < duration())
        return;
    // The value runs from 0 to 1 along the curve.
    const double eased = value.toDouble();
    const float reported = currentTime() <= 0          ? mInitialValue
                           : currentTime() >= duration() ? mFinalValue
                                                         : mInitialValue + static_cast<float>(eased) * (mFinalValue - mInitialValue);
    if (mTarget)
        mTarget->AnimationProgressValue(this, reported);
}
