/*
 * Draws collapsible sections and stacks them with animated changes of geometry. A header click
 * toggles a RootCatView and hands its new height to the parent CascadeView, which keeps it as the
 * wanted height and calls Adjust. Adjust works out the targets from the top down and starts a
 * timer if something has to move; Step then interpolates the real geometry until all records have
 * settled. A section whose height changes by other means has to be reported through ResizeView.
 */
#include "app/searchwindow/categoriesviews.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cmath>
#include <numbers>

#include "app/shell/userdefaults.h"

namespace {

constexpr char kCollapseKeyPrefix[] = "CategoryCollapse";
constexpr int kAnimationIntervalMs = 10;

QAbstractItemView* AsItemView(QWidget* view)
{
    return qobject_cast<QAbstractItemView*>(view);
}

bool HasSelectedRows(QWidget* view)
{
    QAbstractItemView* items = AsItemView(view);
    return items && items->selectionModel() && items->selectionModel()->hasSelection();
}

} // namespace

// RootCatView

RootCatView::RootCatView(const QRect& frame, const QString& key, UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), mName(key), mDefaults(defaults), mClipView(new QWidget(this))
{
    setGeometry(frame);
    mClipView->setObjectName(QStringLiteral("mClipView"));
    mClipView->setGeometry(1, 1, frame.width() - 2, frame.height() - 10);
}

// The old content is left without a parent, so its owner must delete it. A null view empties the
// section but keeps its height. Size the content first, because the section's new height is taken
// from it; a collapsed section stays at kCollapsedHeight.
void RootCatView::SetContentView(QWidget* view)
{
    if (mContentView && mContentView != view)
        mContentView->setParent(nullptr);
    mContentView = view;
    if (!view)
        return;
    view->setParent(mClipView);
    resize(width(), CalculateHeightForContentHeight(view->height()));
    PlaceContent();
    view->show();
}

// Content of height 100 gives an expanded section of 126 and a clip area of 116; starting 16 down,
// the content ends exactly at the clip's lower edge. Only its width follows the section.
void RootCatView::PlaceContent()
{
    mClipView->setGeometry(1, 1, width() - 2, height() - 10);
    if (mContentView)
        mContentView->setGeometry(0, kHeaderHeight, mClipView->width(), mContentView->height());
}

void RootCatView::resizeEvent(QResizeEvent*)
{
    PlaceContent();
}

void RootCatView::SetTitle(const QString& title)
{
    mTitle = title;
    update();
}

// Hides or shows the content and stores the state, but leaves the section's height alone;
// ClickHeader does that part through the stack. An unchanged state returns early and writes
// nothing.
void RootCatView::Expand(bool expand)
{
    if (expand == mExpanded)
        return;
    if (expand) {
        mClipView->show();
    } else {
        // Hidden rows would otherwise stay selected, and the next header click would only clear
        // them instead of expanding.
        if (QAbstractItemView* items = AsItemView(mContentView))
            items->clearSelection();
        mClipView->hide();
    }
    mExpanded = expand;
    // The stored value is inverted: true means collapsed.
    if (mDefaults)
        mDefaults->SetBool(kCollapseKeyPrefix + mName.toStdString(), !expand);
    update();
}

int RootCatView::ContentHeight() const
{
    return mContentView ? mContentView->height() : 0;
}

int RootCatView::CalculateHeightForContentHeight(int height) const
{
    return mExpanded ? height + kExpandedExtra : kCollapsedHeight;
}

QRect RootCatView::HeaderRect() const
{
    return QRect(0, 0, width(), kHeaderHeight + 1);
}

void RootCatView::ClickHeader()
{
    if (HasSelectedRows(mContentView)) {
        AsItemView(mContentView)->clearSelection();
        return;
    }
    // Toggle first: the height below is computed from the new state, for example 126 down to 24
    // for content of height 100. Under any other kind of parent the section keeps its height.
    Expand(!mExpanded);
    if (auto* cascade = qobject_cast<CascadeView*>(parentWidget()))
        cascade->ResizeView(this, CalculateHeightForContentHeight(ContentHeight()));
}

void RootCatView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !HeaderRect().contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    mTracking = true;
    mHiliteHeader = true;
    update();
}

void RootCatView::mouseMoveEvent(QMouseEvent* event)
{
    if (!mTracking)
        return;
    const bool inside = HeaderRect().contains(event->position().toPoint());
    if (inside != mHiliteHeader) {
        mHiliteHeader = inside;
        update();
    }
}

void RootCatView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!mTracking)
        return;
    mTracking = false;
    const bool inside = HeaderRect().contains(event->position().toPoint());
    mHiliteHeader = false;
    update();
    if (inside)
        ClickHeader();
}

void RootCatView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    const int header = kHeaderHeight;
    // Header strip.
    QLinearGradient strip(0, 1, 0, 1 + header);
    strip.setColorAt(0, mHiliteHeader ? QColor(190, 190, 190) : QColor(250, 250, 250));
    strip.setColorAt(1, mHiliteHeader ? QColor(160, 160, 160) : QColor(215, 215, 215));
    painter.fillRect(QRectF(1, 1, bounds.width() - 2, header), strip);
    // Title.
    QFont font = painter.font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(bounds.x(), bounds.y() + 1, bounds.width(), header - 1), Qt::AlignCenter, mTitle);
    // Body.
    const double depth = bounds.height() - 8 + (mExpanded ? 0 : 1);
    painter.fillRect(QRectF(bounds.x(), bounds.y() + header + 1, bounds.width(), depth - header - 1), Qt::white);
    // Lines.
    QPen pen(QColor(160, 160, 160));
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawLine(QPointF(bounds.x(), bounds.y() + 0.5), QPointF(bounds.right() + 1, bounds.y() + 0.5));
    pen.setColor(QColor(153, 153, 153));
    painter.setPen(pen);
    const QPointF frame[] = {{bounds.x() + 0.5, bounds.y() + 1},
                             {bounds.x() + 0.5, bounds.y() + depth - 0.5},
                             {bounds.x() + bounds.width() - 0.5, bounds.y() + depth - 0.5},
                             {bounds.x() + bounds.width() - 0.5, bounds.y() + 1}};
    painter.drawPolyline(frame, 4);
}

// CascadeView

CascadeView::CascadeView(QWidget* parent) : QWidget(parent)
{
    mClock.start();
    Adjust();
}

CascadeView::~CascadeView()
{
    StopTimer();
}

double CascadeView::Now() const
{
    // Never 0, which marks "no animation".
    return 1.0 + static_cast<double>(mClock.nsecsElapsed()) / 1e9;
}

// Setting 0 during a run of 0.25 seconds leaves that run alone and takes effect once Step finds
// everything settled.
void CascadeView::SetAnimationDuration(double seconds)
{
    mNextAnimationDuration = seconds;
    if (!mTimer || seconds > 0)
        mCurrentAnimationDuration = seconds;
}

QWidget* CascadeView::ViewAt(int index) const
{
    return index >= 0 && index < Count() ? mSubviews[index].view : nullptr;
}

int CascadeView::IndexOf(const QWidget* view) const
{
    for (int i = 0; i < Count(); ++i)
        if (mSubviews[i].view == view)
            return i;
    return -1;
}

bool CascadeView::Animating() const
{
    return mTimer != nullptr;
}

// The view's present height becomes its wanted height, so it must be read before the resize to 0,
// from which the view then grows. An index out of range is clamped to the nearer end.
void CascadeView::AddView(QWidget* view, int beforeIndex)
{
    view->setParent(this);
    StackRecord record;
    record.view = view;
    record.wantedHeight = static_cast<float>(view->height());
    view->resize(width() + 2, 0);
    view->show();
    const int at = std::clamp(beforeIndex, 0, Count());
    mSubviews.insert(mSubviews.begin() + at, record);
    Adjust();
}

// The view is handed back hidden and without a parent, not deleted.
void CascadeView::RemoveViewAtIndex(int index)
{
    if (index < 0 || index >= Count())
        return;
    QWidget* view = mSubviews[index].view;
    view->hide();
    view->setParent(nullptr);
    mSubviews.erase(mSubviews.begin() + index);
    Adjust();
}

// beforeIndex counts in the stack as it is before the move. With A, B, C, moving 0 before 2 erases
// A, lowers the target to 1 and gives B, A, C.
void CascadeView::MoveViewFromIndex(int from, int beforeIndex)
{
    if (from < 0 || from >= Count())
        return;
    int before = std::clamp(beforeIndex, 0, Count());
    StackRecord record = mSubviews[from];
    mSubviews.erase(mSubviews.begin() + from);
    if (from < before)
        --before;
    mSubviews.insert(mSubviews.begin() + before, record);
    record.view->raise();
    Adjust();
}

void CascadeView::ResizeView(QWidget* view, int height)
{
    for (int i = 0; i < Count(); ++i)
        if (mSubviews[i].view == view)
            ResizeViewAtIndex(i, height);
}

void CascadeView::ResizeViewAtIndex(int index, int height)
{
    if (index < 0 || index >= Count())
        return;
    mSubviews[index].wantedHeight = static_cast<float>(height);
    Adjust();
}

void CascadeView::Adjust()
{
    float y = -1; // the first view hides its top border line above the stack
    const double now = Now();
    for (StackRecord& record : mSubviews) {
        const QRect frame = record.view->geometry();
        if (!(record.placed && frame.y() == static_cast<int>(y) &&
              frame.height() == static_cast<int>(record.wantedHeight))) {
            // A record restarts from its present geometry, so a change in mid-flight goes on
            // without a jump. A view not yet placed starts at its target y, and only its height
            // grows.
            record.startY = record.placed ? static_cast<float>(frame.y()) : y;
            record.startHeight = static_cast<float>(frame.height());
            record.startTime = now;
            record.endTime = now + mCurrentAnimationDuration;
            record.endY = y;
            record.endHeight = record.wantedHeight;
            record.placed = true;
            if (!mTimer) {
                mTimer = new QTimer(this);
                connect(mTimer, &QTimer::timeout, this, &CascadeView::Step);
                mTimer->start(kAnimationIntervalMs);
            }
        }
        y += record.wantedHeight;
    }
    // Since y starts at -1, the result is one less than the sum: 126 and 24 give 149. An empty
    // stack gives -1, raised to 0 below. The stack takes its final height at once, while the views
    // may still be moving.
    const int height = static_cast<int>(y);
    if (this->height() != height || minimumHeight() != height) {
        setFixedHeight(std::max(height, 0));
        update();
    }
    // With no duration the end times are already reached, so this call places the views and stops
    // the timer before its first tick.
    if (mTimer && mCurrentAnimationDuration == 0)
        Step();
}

void CascadeView::Step()
{
    const double now = Now();
    bool still = false;
    for (StackRecord& record : mSubviews) {
        if (record.startTime == 0)
            continue;
        double p = 1;
        if (now >= record.endTime) {
            record.startTime = record.endTime = 0;
        } else {
            const float t = static_cast<float>((now - record.startTime) / (record.endTime - record.startTime));
            // Cosine ease: t = 0.25 gives p of about 0.15 and t = 0.5 gives 0.5, so a height going
            // from 24 to 126 is 75 halfway.
            p = (1 - std::cos(std::numbers::pi_v<float> * t)) / 2;
            still = true;
        }
        const int height = static_cast<int>(record.startHeight + (record.endHeight - record.startHeight) * p);
        const int y = static_cast<int>(record.startY + (record.endY - record.startY) * p);
        const QRect frame = record.view->geometry();
        if (frame.y() != y || frame.height() != height || frame.x() != -1 || frame.width() != width() + 2) {
            // One pixel beyond the stack on each side, so that the sections' left and right lines
            // are clipped.
            record.view->setGeometry(-1, y, width() + 2, height);
            update();
        }
    }
    if (!still) {
        StopTimer();
        mCurrentAnimationDuration = mNextAnimationDuration;
    }
}

void CascadeView::StopTimer()
{
    if (!mTimer)
        return;
    mTimer->stop();
    // Step runs from this timer's own timeout, so the timer must outlive the call. The null
    // pointer tells Adjust to make a new one.
    mTimer->deleteLater();
    mTimer = nullptr;
}

void CascadeView::resizeEvent(QResizeEvent*)
{
    for (StackRecord& record : mSubviews) {
        QRect frame = record.view->geometry();
        if (frame.width() != width() + 2)
            record.view->setGeometry(-1, frame.y(), width() + 2, frame.height());
    }
}
