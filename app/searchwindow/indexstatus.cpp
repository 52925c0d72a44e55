/*
 * Shows the state of the index in a small strip that swaps between an idle pane and an indexing
 * pane, and supplies an animation that reports eased values to a target. TimerView drives the
 * strip: its window timer calls a delegate, which runs IndexStatus::Timer. That reads the progress
 * from mSource, picks the pane, sets the texts and finishes with FitParts, which hides what does
 * not fit the width. Moving the view to another window renews the timer, and Stop ends the
 * refreshes. TargetAnimation works independently of the strip.
 */
#include "app/searchwindow/indexstatus.h"

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QStringList>
#include <QVBoxLayout>

#include "app/widgets/formatters.h"
#include "app/widgets/windowtimer.h"

namespace {

constexpr int kMargin = 8;
constexpr int kBarHeight = 10;
constexpr int kSpacing = 4;
constexpr int32_t kStatusDiskFull = 1;
// Also the dividing line: Timer treats a status above it as indexing and the rest as idle.
constexpr int32_t kStatusIdle = 100;
// The comparison is "greater than", so a temporary size is shown from 1024 KB on.
constexpr int32_t kTemporaryShownAboveKB = 1023;

// The English text is itself the translation key, so changing a text in this file also detaches it
// from its translations.
QString Text(const char* key)
{
    return QCoreApplication::translate("IndexingProgress", key);
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// A pane of the strip: a grid whose first line holds a status text and, on
// the right, a second text.
QGridLayout* NewPane(QWidget* view, const char* name, QWidget*& pane, QLabel*& status, const char* statusName,
                     QLabel*& right, const char* rightName)
{
    // The pane and both labels are handed back through the reference parameters and belong to
    // their parents. Callers add their further lines from row 1 on, across both columns.
    pane = new QWidget(view);
    pane->setObjectName(QLatin1String(name));
    auto* grid = new QGridLayout(pane);
    grid->setContentsMargins(kMargin, kMargin / 2, kMargin, kMargin / 2);
    grid->setVerticalSpacing(1);
    grid->setHorizontalSpacing(kSpacing);
    // The second column takes the spare width, which keeps the right text at the right edge.
    grid->setColumnStretch(1, 1);
    status = NewLabel(pane, statusName);
    right = NewLabel(pane, rightName);
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(status, 0, 0);
    grid->addWidget(right, 0, 1);
    return grid;
}

} // namespace

// Timer view.

TimerView::TimerView(QWidget* parent) : QWidget(parent) {}

TimerView::~TimerView()
{
    Stop();
}

// Fills the view at once instead of waiting for the first tick, so the delegate must be set before
// this call.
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
    // WindowChanged makes no timer while this is set, so a later show or change of parent does not
    // start the refreshes again.
    mStopped = true;
    mWindowTimer.reset();
}

// Ties the timer to the window the view is in now. A timer that already belongs to this window is
// kept, so repeated show events do not restart it.
void TimerView::WindowChanged()
{
    QWidget* top = window();
    if (mStopped || (mWindowTimer && top == mTimerWindow))
        return;
    mWindowTimer.reset();
    // Worked out before mTimerWindow is overwritten. The first window does not count as a move,
    // because Awake has just refreshed the view itself.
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
          // Without a center the progress stays idle, and Timer then shows no figures. The lambda
          // keeps the center and uses it on each refresh, so it must stay valid as long as
          // refreshes run.
          progress.status = kStatusIdle;
          if (center)
              WBGetSyntheticIndexingProgress(center, &progress, &busy);
      }),
      mView(new TimerView(parent))
{
    mView->setObjectName(QStringLiteral("IndexStatus"));
    auto* layout = new QVBoxLayout(mView);
    layout->setContentsMargins(0, 0, 0, 0);

    // Three lines, so that the texts fit the width of the categories pane:
    // status and date; documents; index size.
    QGridLayout* idle = NewPane(mView, "mIdlePane", mIdlePane, mIdleStatus, "mIdleStatus", mIdleDate, "mIdleDate");
    auto* items = new QHBoxLayout;
    items->setSpacing(kSpacing);
    mIdleItems = NewLabel(mIdlePane, "mIdleItems");
    items->addWidget(mIdleItems);
    mIdleItemsCaption = NewLabel(mIdlePane, "mIdleItemsCaption", Text("documents"));
    items->addWidget(mIdleItemsCaption);
    items->addStretch(1);
    idle->addLayout(items, 1, 0, 1, 2);
    // The size alone on its line: with a temporary size it takes the width.
    mIdleIndexSize = NewLabel(mIdlePane, "mIdleIndexSize");
    mIdleIndexSize->setToolTip(Text("Index size"));
    idle->addWidget(mIdleIndexSize, 2, 0, 1, 2);
    mIdleStatus->setText(Text("Idle"));

    // Phase and remaining time; the bar; files done.
    QGridLayout* indexing = NewPane(mView, "mIndexingPane", mIndexingPane, mIndexingStatus, "mIndexingStatus",
                                    mIndexingDuration, "mIndexingDuration");
    mIndexingProgressIndic = new QProgressBar(mIndexingPane);
    mIndexingProgressIndic->setObjectName(QStringLiteral("mIndexingProgressIndic"));
    mIndexingProgressIndic->setTextVisible(false);
    mIndexingProgressIndic->setFixedHeight(kBarHeight);
    indexing->addWidget(mIndexingProgressIndic, 1, 0, 1, 2);
    mIndexingProgress = NewLabel(mIndexingPane, "mIndexingProgress");
    indexing->addWidget(mIndexingProgress, 2, 0, 1, 2);
    mIndexingPane->hide();

    // Only the current pane is in the layout; ShowPane exchanges it for the other one.
    layout->addWidget(mIdlePane);
    mCurrentView = mIdlePane;
    // Both panes take the strip's height.
    mHeight = std::max(mIdlePane->sizeHint().height(), mIndexingPane->sizeHint().height());
    // Fixed at the taller pane, so switching panes does not shift what lies around the strip.
    mView->setFixedHeight(mHeight);
    // The delegate and the filter come last but before Awake, which runs Timer immediately and
    // needs all labels, the bar and mCurrentView in place.
    mView->mDelegate = [this] { Timer(); };
    mView->installEventFilter(this);
    mView->Awake();
}

// Only watches: the resize still reaches the view, after the texts have been fitted to the new
// width.
bool IndexStatus::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mView && event->type() == QEvent::Resize)
        FitParts();
    return QObject::eventFilter(watched, event);
}

// Decides from the text widths which labels are visible, so it has to run after each change of a
// text or of the width. Before the view has a usable width it leaves everything as it is.
void IndexStatus::FitParts()
{
    const int room = mView->width() - 2 * kMargin;
    if (room <= 0)
        return;
    auto needs = [](QLabel* label) {
        return label->text().isEmpty() ? 0 : label->fontMetrics().horizontalAdvance(label->text()) + 2;
    };
    // Each line: its first part always, the next ones while they fit; the
    // count and its word go together or not at all.
    struct Line {
        std::vector<QLabel*> parts;
        bool together;
    };
    // The lines of both panes are fitted, including those of the pane not shown.
    const std::vector<Line> lines = {{{mIdleStatus, mIdleDate}, false},
                                     {{mIdleItems, mIdleItemsCaption}, true},
                                     {{mIdleIndexSize}, false},
                                     {{mIndexingStatus, mIndexingDuration}, false},
                                     {{mIndexingProgress}, false}};
    QStringList whole;
    bool leftOut = false;
    for (const Line& entry : lines) {
        const std::vector<QLabel*>& line = entry.parts;
        int total = 0;
        for (size_t i = 0; i < line.size(); ++i)
            total += (i == 0 ? 0 : kSpacing) + needs(line[i]);
        const bool allFit = total <= room;
        int used = 0;
        QStringList texts;
        for (size_t i = 0; i < line.size(); ++i) {
            QLabel* label = line[i];
            const int width = needs(label);
            // With room for 100 and widths of 60 and 50, the second part would end at 60 + 4 + 50
            // = 114 and is hidden, while the first stays. In a line kept together the same widths
            // hide both.
            const bool fits = entry.together ? allFit : i == 0 || used + kSpacing + width <= room;
            // A label keeps the width of its whole text, never less.
            label->setMinimumWidth(fits ? width : 0);
            label->setVisible(fits);
            // An empty label takes no width and does not count as left out.
            leftOut = leftOut || (!fits && width > 0);
            // The width is added even for a hidden part, so a later, shorter part does not slip
            // into its place.
            used += (i == 0 ? 0 : kSpacing) + width;
            if (!label->text().isEmpty())
                texts << label->text();
        }
        // Only the lines of the pane on show go into the tooltip, with their hidden parts
        // included.
        if (!texts.isEmpty() && line.front()->parentWidget() == mCurrentView)
            whole << texts.join(QLatin1Char(' '));
    }
    mView->setToolTip(leftOut ? whole.join(QLatin1Char('\n')) : QString());
}

IndexStatus::~IndexStatus()
{
    // Ends the timer before the view goes, so that no refresh reaches widgets being destroyed.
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
    // The cast relies on the QVBoxLayout set in the constructor.
    auto* layout = static_cast<QVBoxLayout*>(mView->layout());
    layout->removeWidget(mCurrentView);
    // Taking the pane out of the layout does not hide it; as a child of the view it would still be
    // drawn.
    mCurrentView->hide();
    layout->addWidget(pane);
    pane->show();
    mCurrentView = pane;
}

// One refresh with three outcomes: not connected, indexing, or idle. Each one sets its texts and
// ends with FitParts, because new texts change what fits.
void IndexStatus::Timer()
{
    WBIndexingProgress progress{};
    progress.status = kStatusIdle;
    if (mSource)
        mSource(progress);
    ++mRefreshes;
    const QString date = progress.lastUpdateDate != 0
                             ? QLocale().toString(QDateTime::fromSecsSinceEpoch(progress.lastUpdateDate),
                                                  QLocale::ShortFormat)
                             : QString();
    mIdleDate->setText(date);

    // Comes before the status is looked at, so it wins over whatever the source reported, and it
    // clears the date set just above.
    if (mNotConnected) {
        ShowPane(mIdlePane);
        mIdleStatus->setText(Text("Not connected"));
        mIdleDate->clear();
        mIdleItems->clear();
        mIdleItemsCaption->clear();
        mIdleIndexSize->clear();
        FitParts();
        return;
    }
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
        // A status without a text of its own leaves the previous phase standing.
        if (phase)
            mIndexingStatus->setText(Text(phase));
        const int32_t total = progress.itemsTotal;
        const int32_t done = progress.itemsDone;
        // A range of 0 to 0 turns the bar into a busy indicator, used when the total is unknown or
        // already exceeded. With 50 of 200 done the bar stands at a quarter; with 250 of 200 it is
        // busy and the text below gives only "250 files".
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
        // The remaining time needs a total as well; without one the label stays empty.
        mIndexingDuration->setText(total != 0 && progress.timeRemaining != 0
                                       ? DurationEstimator::StringForDuration(progress.timeRemaining)
                                       : QString());
        FitParts();
        return;
    }

    ShowPane(mIdlePane);
    // Other values below idle keep the text that was there.
    if (progress.status == kStatusIdle)
        mIdleStatus->setText(Text("Idle"));
    else if (progress.status == kStatusDiskFull)
        mIdleStatus->setText(Text("Disk full"));
    // No index has told its figures yet: nothing rather than zeros.
    const bool known = progress.documentCount > 0 || progress.indexSizeKB > 0 || progress.lastUpdateDate != 0;
    if (!known) {
        mIdleItems->clear();
        mIdleItemsCaption->clear();
        mIdleIndexSize->clear();
        FitParts();
        return;
    }
    mIdleItems->setText(IntegerFormatter::StringForIntValue(progress.documentCount));
    mIdleItemsCaption->setText(progress.documentCount == 1 ? Text("document") : Text("documents"));
    // Widened to 64 bits before multiplying: 3,000,000 KB are 3,072,000,000 bytes, more than a
    // signed 32-bit number holds.
    QString size = FileSizeFormatter::StringForFileSizeShared(static_cast<uint64_t>(progress.indexSizeKB) * 1024);
    if (progress.compactedIndexSizeKB > kTemporaryShownAboveKB)
        size = FillFormat(Text("%@ (+ %@ temporary)"),
                                  {size, FileSizeFormatter::StringForFileSizeShared(
                                             static_cast<uint64_t>(progress.compactedIndexSizeKB) * 1024)});
    mIdleIndexSize->setText(size);
    FitParts();
}

// Target animation.

TargetAnimation::TargetAnimation(double seconds, const QEasingCurve& curve, float initialValue, float finalValue,
                                 TargetAnimationTarget* target, QObject* parent)
    : QVariantAnimation(parent), mInitialValue(initialValue), mFinalValue(finalValue), mTarget(target)
{
    // Seconds become whole milliseconds; the added half rounds to the nearest instead of cutting
    // off.
    setDuration(static_cast<int>(seconds * 1000.0 + 0.5));
    setEasingCurve(curve);
    // The animation itself runs from 0 to 1, and the target's range is applied when a value is
    // reported.
    setStartValue(0.0);
    setEndValue(1.0);
}

// The ends return the exact values without asking the curve. From 10 to 20 on a linear curve,
// progress 0.5 gives 15.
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
    // The value passed in has already been through the easing curve, so the curve is not applied
    // again here. At the start and the end the exact values are reported, free of rounding and of
    // curves that do not finish at 1.
    const float reported = currentTime() <= 0          ? mInitialValue
                           : currentTime() >= duration() ? mFinalValue
                                                         : mInitialValue + static_cast<float>(eased) * (mFinalValue - mInitialValue);
    // A null target is allowed; the animation then runs without reporting. Passing this lets one
    // target tell several animations apart.
    if (mTarget)
        mTarget->AnimationProgressValue(this, reported);
}
