/*
 * Cycles a label through images with a timer that exists only while there is something to animate
 * on screen, and builds an indexing gear on top of it; a separate busy bar ties its tooltip to its
 * animation. Window events, the hidden flag and new images lead to UpdateTimer, which creates or
 * deletes the frame timer, and its ticks advance a shared frame index. The gear has a second,
 * slower timer bound to its top-level window. Each poll turns counts into a percentage, composes
 * new frames if that changed, passes them to SetImages and then sets the hidden flag from the
 * status.
 */
#include "app/widgets/animatedimageview.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

#include "app/shell/searchcentercontroller.h"
#include "app/widgets/formatters.h"
#include "app/widgets/windowtimer.h"
#include "client/wimbrelsearchadmin.h"

namespace {

constexpr int kGearSize = 16;
constexpr int kGearFrames = 6;
constexpr double kGearFrameDelay = 0.1;

QString ProgressText(const char* key)
{
    return QCoreApplication::translate("IndexingProgress", key);
}

} // namespace

// Animated view.

AnimatedImageView::AnimatedImageView(QWidget* parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    // Application-wide visibility can change without an event for this window, so the event filter
    // alone would not be enough.
    connect(&ApplicationVisibility::Shared(), &ApplicationVisibility::changed, this,
            &AnimatedImageView::UpdateTimer);
    FollowWindow();
}

AnimatedImageView::~AnimatedImageView()
{
    // A QPointer, so it is null if the window was destroyed first.
    if (mFollowed)
        mFollowed->removeEventFilter(this);
}

// Moves the event filter to the current top-level window, which changes whenever the view or one
// of its ancestors is put elsewhere. The old filter goes first, or the former window would keep
// driving this timer.
void AnimatedImageView::FollowWindow()
{
    QWidget* top = window();
    if (top == mFollowed)
        return;
    if (mFollowed)
        mFollowed->removeEventFilter(this);
    mFollowed = top;
    // A view that is its own window needs no filter for show and hide, because event() sees them
    // directly.
    if (mFollowed && mFollowed != this)
        mFollowed->installEventFilter(this);
    UpdateTimer();
}

void AnimatedImageView::Show(const QImage& image)
{
    mShown = image;
    setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}

void AnimatedImageView::SetImages(const QVector<QImage>& images, double delay)
{
    mImages = images;
    mDelay = delay;
    // UpdateTimer leaves a running timer as it is, so the old one must go for the new delay to
    // take effect.
    delete mTimer;
    mTimer = nullptr;
    // Fewer than two images never get a timer, so the picture is set here. With two or more, the
    // old picture stays until the first tick.
    if (mImages.size() < 2)
        AnimationTimer();
    else
        UpdateTimer();
}

void AnimatedImageView::SetHidden(bool hidden)
{
    // The gear calls this on every poll; without the early return each poll would also push the
    // animation one frame on.
    if (hidden == mHidden)
        return;
    mHidden = hidden;
    if (hidden)
        Show(QImage());
    else
        AnimationTimer();
    UpdateTimer();
}

// mIndex names the frame to show next, not the one on screen. With three images it runs 0, 1, 2
// and back to 0. An index left over from a longer list shows nothing once and then restarts at 0.
void AnimatedImageView::AnimationTimer()
{
    Show(mIndex < mImages.size() ? mImages[mIndex] : QImage());
    if (++mIndex >= mImages.size())
        mIndex = 0;
}

// Can be called at any time and as often as wanted: it compares the wanted state with the
// existence of mTimer and acts only on a difference. A delay of 0.1 becomes an interval of 100 ms.
void AnimatedImageView::UpdateTimer()
{
    const bool run = WindowVisibleOnScreen(window()) && !mHidden && mImages.size() >= 2 && mDelay > 0;
    if (run && !mTimer) {
        mTimer = new QTimer(this);
        mTimer->setInterval(static_cast<int>(std::lround(mDelay * 1000.0)));
        connect(mTimer, &QTimer::timeout, this, &AnimatedImageView::AnimationTimer);
        mTimer->start();
    } else if (!run && mTimer) {
        delete mTimer;
        mTimer = nullptr;
    }
}

void AnimatedImageView::mousePressEvent(QMouseEvent* event)
{
    // The click goes nowhere else.
    event->accept();
    // While the hidden flag is set the click is still swallowed, but nobody is told.
    if (!mHidden)
        emit clicked(this);
}

bool AnimatedImageView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        // A filter runs before the window itself handles the event, so its state may still be the
        // old one. The queued call looks at it afterwards.
        QMetaObject::invokeMethod(this, &AnimatedImageView::UpdateTimer, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QLabel::eventFilter(watched, event);
}

bool AnimatedImageView::event(QEvent* event)
{
    // The base class goes first, so that the checks below see the state after the event.
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::ParentChange)
        FollowWindow();
    else if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
        UpdateTimer();
    return handled;
}

// Indexing gear.

ProgressGear::ProgressGear(QWidget* parent) : AnimatedImageView(parent)
{
    setObjectName(QStringLiteral("ProgressGear"));
    setFixedSize(kGearSize + 4, kGearSize + 4);
    mSource = [](WBIndexingProgress& progress) {
        WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
        if (!center)
            return false;
        int32_t busy = 0;
        WBGetSyntheticIndexingProgress(center, &progress, &busy);
        return true;
    };
    mDiskFull = [](bool full) {
        if (SearchCenterController* controller = SearchCenterController::SharedInstance())
            controller->IndexerDiskFull(full);
    };
    mBlacklistUpdated = [] {
        if (SearchCenterController* controller = SearchCenterController::SharedInstance())
            controller->BlacklistUpdated();
    };
    mIndexingIndicatorImages = GearFrames();
    SetImages(mIndexingIndicatorImages, kGearFrameDelay);
    // Differs from every real percentage, so the first poll that yields one composes frames, even
    // at 0.
    mIndexingIndicatorPercent = -1;
    Timer();
    WindowChanged();
}

ProgressGear::~ProgressGear() = default;

QVector<QImage> ProgressGear::GearFrames()
{
    QVector<QImage> frames;
    for (int frame = 0; frame < kGearFrames; ++frame) {
        QImage image(kGearSize, kGearSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(kGearSize / 2.0, kGearSize / 2.0);
        // Eight teeth: a sixth of a tooth's period per frame.
        painter.rotate(frame * 45.0 / kGearFrames);
        QPainterPath gear;
        gear.addEllipse(QPointF(0, 0), 5.5, 5.5);
        for (int tooth = 0; tooth < 8; ++tooth) {
            QPainterPath block;
            // The block reaches from 8 to 4 units off the centre and so overlaps the body of
            // radius 5.5; united() then leaves a single outline without gaps.
            block.addRect(QRectF(-1.5, -8, 3, 4));
            gear = gear.united(QTransform().rotate(tooth * 45.0).map(block));
        }
        QPainterPath hole;
        hole.addEllipse(QPointF(0, 0), 2.2, 2.2);
        painter.fillPath(gear.subtracted(hole), QColor(60, 60, 60));
        frames.push_back(image);
    }
    return frames;
}

int ProgressGear::PercentFromCounts(int32_t done, int32_t total)
{
    if (total == 0)
        return 0;
    const float quotient = static_cast<float>(static_cast<double>(done) / total);
    // Rounds to the nearest twentieth: 1 of 3 gives 6.67, plus 0.5 is cut to 7, hence 35 percent.
    // 98 of 100 already gives 100. The clamp covers counts where done exceeds total or is
    // negative.
    const double steps = std::trunc(20.0f * quotient + 0.5);
    return static_cast<int>(std::clamp(5.0 * steps, 0.0, 100.0));
}

// Builds a mask first and then draws the gear through it. The mask is one fifth opaque (51 of 255)
// over the share done and fully opaque over the rest. At 25 percent the pie starts at 0 degrees
// and spans -270, so the quarter from twelve to three o'clock is faint.
QImage ProgressGear::ComposeFrame(const QImage& gear, int percent)
{
    QImage image(kGearSize, kGearSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 255, 255, 51));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Replaces the faint background instead of blending with it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // From twelve o'clock turned clockwise by the share done, clockwise
    // back to twelve o'clock (Qt's angles run counter-clockwise from three).
    const double startDegrees = 90.0 - 3.6 * percent;
    const double spanDegrees = -(360.0 - 3.6 * percent);
    if (percent <= 0)
        painter.drawEllipse(QRectF(0, 0, kGearSize, kGearSize));
    else if (percent < 100)
        painter.drawPie(QRectF(0, 0, kGearSize, kGearSize), static_cast<int>(std::lround(startDegrees * 16)),
                        static_cast<int>(std::lround(spanDegrees * 16)));
    // Keeps the gear's colours but scales them by the opacity already in the image, which is what
    // applies the mask.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.drawImage(0, 0, gear);
    return image;
}

void ProgressGear::Timer()
{
    WBIndexingProgress progress{};
    // Without a state the gear, its tooltip and its hidden flag stay as the last poll left them.
    if (!mSource || !mSource(progress))
        return;
    if (progress.blacklistUpdated && mBlacklistUpdated)
        mBlacklistUpdated();
    // Reported on every poll, also as false, so the receiver learns when the condition ends.
    if (mDiskFull)
        mDiskFull(progress.status == 1);

    QString tip;
    const QString total = IntegerFormatter::StringForIntValue(progress.itemsTotal);
    const QString done = IntegerFormatter::StringForIntValue(progress.itemsDone);
    auto format = [&](const char* key) {
        // The total comes first: 5 of 20 reads "Indexing 20 files, 5 done".
        return FillFormat(ProgressText(key), {total, done});
    };
    int percent = -2; // frames left as they are
    switch (progress.status) {
    case 200:
        tip = ProgressText("Indexing file names\u2026");
        percent = 0;
        break;
    case 201:
        tip = format("Indexing %@ files, %@ done");
        break;
    case 202:
        tip = format("Updating %@ files, %@ done");
        break;
    case 204:
        tip = format("Processing %@ files, %@ done");
        break;
    default:
        break;
    }
    // Also covers codes without a text of their own, such as 203: the pie moves on while the
    // tooltip is empty.
    if (progress.status > 200 && percent == -2)
        percent = PercentFromCounts(progress.itemsDone, progress.itemsTotal);
    // SetImages restarts the frame timer, so it is called only for a new value. The frames are
    // composed from the plain gears each time, so the fading does not add up.
    if (percent >= 0 && percent != mIndexingIndicatorPercent) {
        mIndexingIndicatorPercent = percent;
        QVector<QImage> frames;
        for (const QImage& gear : mIndexingIndicatorImages)
            frames.push_back(ComposeFrame(gear, percent));
        SetImages(frames, kGearFrameDelay);
    }
    // Comes after SetImages, so a gear that reappears shows the new frames. Statuses below 101,
    // including 1 for a full disk, hide it.
    SetHidden(progress.status < 101);
    setToolTip(tip);
}

void ProgressGear::WindowChanged()
{
    QWidget* top = window();
    // mTimerWindow becomes null when its window dies, so a new window at the same address is not
    // taken for the old one.
    if (mIndexerStatusTimer && top == mTimerWindow)
        return;
    mIndexerStatusTimer.reset();
    mTimerWindow = top;
    Timer();
    mIndexerStatusTimer = std::make_unique<WindowTimer>(top, 1.0, 15.0, -1.0, [this] { Timer(); });
}

bool ProgressGear::event(QEvent* event)
{
    const bool handled = AnimatedImageView::event(event);
    if (event->type() == QEvent::ParentChange)
        WindowChanged();
    return handled;
}

// Progress indicator with tooltip.

ProgressIndicatorToolTip::ProgressIndicatorToolTip(QWidget* parent) : QProgressBar(parent)
{
    setRange(0, 0);
    setTextVisible(false);
}

void ProgressIndicatorToolTip::SetKeptToolTip(const QString& text)
{
    mToolTip = text;
    setToolTip(mAnimating ? mToolTip : QString());
}

void ProgressIndicatorToolTip::StartAnimation()
{
    mAnimating = true;
    setRange(0, 0);
    setToolTip(mToolTip);
}

void ProgressIndicatorToolTip::StopAnimation()
{
    mAnimating = false;
    // A range of 0 to 0 is QProgressBar's busy state; 0 to 1 at value 0 is an empty bar at rest.
    // mToolTip survives for the next start.
    setRange(0, 1);
    setValue(0);
    setToolTip(QString());
}
