/*
 * Lets the tabs of one window kind be dragged between bars of this process. A press notes the tab,
 * and a move far enough above or below the bar turns the built-in reordering into a QDrag whose
 * payload names the bar, the tab and the process. The receiving bar resolves that payload through
 * the set of live bars and reports the tab through its mTabDropped. When no one takes the drop and
 * no window of this program lies under the pointer, the source bar calls its own
 * mTabDroppedOutside. Moving the tab itself is left to those two callbacks.
 */
#include "app/shell/searchtabbar.h"

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <set>

namespace {

// The bars alive in this process: a payload names one by address, which
// is only trusted while it is in this set.
std::set<const SearchTabBar*>& LiveBars()
{
    static std::set<const SearchTabBar*> bars;
    return bars;
}

} // namespace

SearchTabBar::SearchTabBar(QWidget* parent, const char* mimeType) : QTabBar(parent), mMimeType(mimeType)
{
    setObjectName(QStringLiteral("SearchTabBar"));
    setAcceptDrops(true);
    setMovable(true);
    setDocumentMode(true);
    setExpanding(false);
    LiveBars().insert(this);
}

SearchTabBar::~SearchTabBar()
{
    // From here on a payload that still carries this address finds no match, so a drag that
    // outlives its bar is refused.
    LiveBars().erase(this);
}

QMimeData* SearchTabBar::MimeDataForTab(int index) const
{
    auto* data = new QMimeData;
    // Three decimal numbers parted by spaces: address, tab index, process id. Tab 2 of a bar at
    // address 4096 in process 77 gives "4096 2 77", which SourceOf splits again.
    const QByteArray payload = QByteArray::number(reinterpret_cast<quintptr>(this)) + ' ' + QByteArray::number(index) +
                               ' ' + QByteArray::number(QApplication::applicationPid());
    data->setData(QLatin1String(mMimeType), payload);
    return data;
}

bool SearchTabBar::AcceptsTabDrop(const QMimeData* data, const char* mimeType)
{
    int index = -1;
    return SourceOf(data, &index, mimeType) != nullptr;
}

SearchTabBar* SearchTabBar::SourceOf(const QMimeData* data, int* index, const char* mimeType)
{
    if (!data || !data->hasFormat(QLatin1String(mimeType)))
        return nullptr;
    const QList<QByteArray> parts = data->data(QLatin1String(mimeType)).split(' ');
    // An address means something only in the process that wrote it, so a payload from another
    // running copy is turned away here.
    if (parts.size() != 3 || parts[2].toLongLong() != QApplication::applicationPid())
        return nullptr;
    bool ok = false;
    const auto address = static_cast<quintptr>(parts[0].toULongLong(&ok));
    if (!ok)
        return nullptr;
    // The number is only compared with the live bars and never followed as a pointer. The type is
    // compared as text, so equal strings stored at different places still match.
    for (const SearchTabBar* bar : LiveBars())
        if (reinterpret_cast<quintptr>(bar) == address && qstrcmp(bar->mMimeType, mimeType) == 0) {
            // The payload holds the index from the start of the drag; tabs may have gone since, so
            // it is checked against the bar's present count.
            const int at = parts[1].toInt(&ok);
            if (!ok || at < 0 || at >= bar->count())
                return nullptr;
            *index = at;
            return const_cast<SearchTabBar*>(bar);
        }
    return nullptr;
}

void SearchTabBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        mPressPosition = event->position().toPoint();
        mPressedTab = tabAt(mPressPosition);
    }
    QTabBar::mousePressEvent(event);
}

void SearchTabBar::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    // Inside the bar the tab only moves along it; leaving it starts a drag.
    const bool outside = at.y() < -QApplication::startDragDistance() ||
                         at.y() > height() + QApplication::startDragDistance();
    // Only the height counts: with a bar 30 high and a drag distance of 10, y must be below -10 or
    // above 40. Leaving at the left or right end goes on reordering.
    if (mPressedTab < 0 || !(event->buttons() & Qt::LeftButton) || !outside) {
        QTabBar::mouseMoveEvent(event);
        return;
    }
    // Reordering may have changed the index since the press, so the current tab is taken, and the
    // pressed one only when there is no current tab.
    const int index = currentIndex() >= 0 ? currentIndex() : mPressedTab;
    // Cleared before the drag so that later moves of the same press cannot start a second one.
    mPressedTab = -1;
    // End the move inside the bar before the drag takes the mouse.
    QMouseEvent release(QEvent::MouseButtonRelease, mPressPosition, event->globalPosition(), Qt::LeftButton,
                        Qt::NoButton, event->modifiers());
    QTabBar::mouseReleaseEvent(&release);

    // exec runs its own event loop, in which this bar may be deleted or lose tabs; hence the
    // guarded pointer and the new check of index afterwards.
    QPointer<SearchTabBar> self(this);
    auto* drag = new QDrag(this);
    drag->setMimeData(MimeDataForTab(index));
    if (QWidget* top = window())
        drag->setPixmap(top->grab().scaledToWidth(240, Qt::SmoothTransformation));
    const Qt::DropAction result = drag->exec(Qt::MoveAction);
    // A drop that was taken gives another result than IgnoreAction. One refused over a window of
    // this program also stops here, because topLevelAt finds that window.
    if (self && result == Qt::IgnoreAction && index < count() && mTabDroppedOutside &&
        !QApplication::topLevelAt(QCursor::pos()))
        mTabDroppedOutside(index, QCursor::pos());
}

void SearchTabBar::mouseReleaseEvent(QMouseEvent* event)
{
    mPressedTab = -1;
    QTabBar::mouseReleaseEvent(event);
}

void SearchTabBar::dragEnterEvent(QDragEnterEvent* event)
{
    if (AcceptsTabDrop(event->mimeData(), mMimeType))
        event->acceptProposedAction();
    else
        event->ignore();
}

void SearchTabBar::dragMoveEvent(QDragMoveEvent* event)
{
    if (AcceptsTabDrop(event->mimeData(), mMimeType))
        event->acceptProposedAction();
    else
        event->ignore();
}

void SearchTabBar::dropEvent(QDropEvent* event)
{
    int index = -1;
    SearchTabBar* from = SourceOf(event->mimeData(), &index, mMimeType);
    // A tab let go over its own bar is ignored: its place was already settled by the move inside
    // the bar.
    if (!from || from == this) {
        event->ignore();
        return;
    }
    // Accepting makes the source's exec return something other than IgnoreAction, so the source
    // does not also report the tab as dropped outside.
    event->acceptProposedAction();
    if (mTabDropped)
        QMetaObject::invokeMethod(
            this,
            [this, guard = QPointer<SearchTabBar>(from), index] {
                // Runs from the event loop, after the drop event has returned, so the callback may
                // change or delete bars. If this bar dies first Qt drops the call; if the source
                // bar dies, guard is null.
                if (guard && mTabDropped)
                    mTabDropped(guard, index);
            },
            Qt::QueuedConnection);
}
