/*
 * Extends Qt's table and tree views with delegate hooks and adds two plain painted views. In the
 * tree, a press records the row and whether it was the only selection, the release checks that
 * record and starts a timer, and the timeout opens the editor. Another press, a double click,
 * hiding or a new parent stops the timer, so the handlers share one click record and must keep it
 * in step.
 */
#include "app/widgets/moreviews.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

namespace {

QColor White(double level)
{
    return QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level), 1.0f);
}

} // namespace

void MoreTableView::keyPressEvent(QKeyEvent* event)
{
    // On false the base class does not see the key, so it neither navigates nor starts a search.
    if (mDelegate && !mDelegate->WillHandleKeyDown(this, event)) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

MoreOutlineView::MoreOutlineView(QWidget* parent) : QTreeView(parent)
{
    mDelayedEditing.setSingleShot(true);
    connect(&mDelayedEditing, &QTimer::timeout, this, &MoreOutlineView::DelayedEditing);
}

MoreOutlineView::~MoreOutlineView()
{
    mDelayedEditing.stop();
}

// An interval of 400 ms gives 430; one of 100 ms or less counts as 300 and gives 330. The extra 30
// ms let the second press of a double click arrive before the timer fires.
int MoreOutlineView::DelayedEditingDelay()
{
    double threshold = QApplication::doubleClickInterval() / 1000.0;
    if (threshold <= 0.1)
        threshold = 0.3;
    return static_cast<int>((threshold + 0.03) * 1000.0 + 0.5);
}

bool MoreOutlineView::OnlySelectedRow(const QModelIndex& index) const
{
    if (!index.isValid() || !selectionModel())
        return false;
    const QModelIndexList rows = selectionModel()->selectedRows();
    // Row and parent are compared, not the column: the same row number under another parent is a
    // different row.
    return rows.size() == 1 && rows.front().row() == index.row() && rows.front().parent() == index.parent();
}

void MoreOutlineView::keyPressEvent(QKeyEvent* event)
{
    if (mDelegate && !mDelegate->WillHandleKeyDown(this, event)) {
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void MoreOutlineView::mousePressEvent(QMouseEvent* event)
{
    mDelayedEditing.stop();
    const QModelIndex index = indexAt(event->position().toPoint());
    const QModelIndex row = index.isValid() ? index.siblingAtColumn(0) : QModelIndex();

    if (event->button() == Qt::MiddleButton) {
        if (mMiddleAction && row.isValid()) {
            // A row inside a multiple selection leaves that selection as it is; a row outside it
            // becomes the only selection before the action runs.
            if (!selectionModel()->isRowSelected(row.row(), row.parent())) {
                selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                setCurrentIndex(row);
            }
            event->accept();
            mMiddleAction(this);
            return;
        }
        QTreeView::mousePressEvent(event);
        return;
    }

    // Cleared first, so that a press taken by the delegate or by another button leaves nothing for
    // the release to act on.
    mPressTracked = false;
    mDoubleClick = false;
    if (event->button() != Qt::LeftButton) {
        QTreeView::mousePressEvent(event);
        return;
    }
    mPressRow = row;
    // Must be read before the base class handles the press and changes the selection; otherwise
    // the click that selects a row would also start editing it.
    mPressRowWasOnlySelected = OnlySelectedRow(row);
    mPressTime = event->timestamp();
    const int column = columnAt(event->position().toPoint().x());
    // The item is invalid for a press below the last row; the delegate is still asked as long as a
    // column lies there.
    if (mDelegate && column >= 0 && !mDelegate->WillHandleMouseDown(this, event, column, row)) {
        event->accept();
        return;
    }
    mPressTracked = true;
    QTreeView::mousePressEvent(event);
}

void MoreOutlineView::mouseReleaseEvent(QMouseEvent* event)
{
    // The base class goes first, so the check below sees the selection as the click left it.
    QTreeView::mouseReleaseEvent(event);
    if (!mPressTracked || event->button() != Qt::LeftButton)
        return;
    mPressTracked = false;
    // Released 249 ms after the press is quick, 250 ms is not.
    const bool quick = event->timestamp() - mPressTime < static_cast<quint64>(kLongClickMs);
    if (mAllowSingleClickDelayedEditing && !mDoubleClick && quick && mPressRow.isValid() &&
        mPressRowWasOnlySelected && OnlySelectedRow(mPressRow))
        mDelayedEditing.start(DelayedEditingDelay());
}

void MoreOutlineView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends the second press of a double click here and not to mousePressEvent, so the timer
    // started by the first release has to be stopped here too.
    mDelayedEditing.stop();
    mDoubleClick = true;
    QTreeView::mouseDoubleClickEvent(event);
    // Its release ends a double click: no editing.
    mPressTracked = true;
}

void MoreOutlineView::DelayedEditing()
{
    if (!selectionModel())
        return;
    // The selection is read again, since it may have changed during the wait. With several rows
    // the first one returned is edited.
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    const QModelIndex item = rows.front().siblingAtColumn(0);
    // With no delegate set nothing vetoes the editing; a delegate that keeps the default answer
    // refuses it.
    if (mDelegate && !mDelegate->ShouldAutoEditTableColumn(this, 0, item))
        return;
    edit(item);
    emit delayedEditingStarted(item);
}

QMenu* MoreOutlineView::MenuForPosition(const QPoint& pos)
{
    if (!mContextualMenu)
        return nullptr;
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return nullptr;
    const QModelIndex row = index.siblingAtColumn(0);
    // As with the middle click, a selected row keeps the whole selection, so the menu can apply to
    // all of it.
    if (!selectionModel()->isRowSelected(row.row(), row.parent())) {
        selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        setCurrentIndex(row);
    }
    return mContextualMenu;
}

void MoreOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    if (QMenu* menu = MenuForPosition(event->pos())) {
        menu->popup(event->globalPos());
        event->accept();
    } else {
        // An ignored event goes on to the parent widget, which may show a menu of its own.
        event->ignore();
    }
}

void MoreOutlineView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Return or Tab ends the editing without editing the next cell.
    if (hint == QAbstractItemDelegate::EditNextItem || hint == QAbstractItemDelegate::EditPreviousItem) {
        QTreeView::closeEditor(editor, QAbstractItemDelegate::NoHint);
        // Gives the keyboard back to the tree once the editor is gone.
        setFocus();
        return;
    }
    QTreeView::closeEditor(editor, hint);
}

void MoreOutlineView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ParentChange)
        mDelayedEditing.stop();
    QTreeView::changeEvent(event);
}

void MoreOutlineView::hideEvent(QHideEvent* event)
{
    mDelayedEditing.stop();
    QTreeView::hideEvent(event);
}

// Gradient view.

GradientView::GradientView(QWidget* parent) : QWidget(parent), mStartColor(White(0.83)), mStopColor(White(0.75)) {}

void GradientView::SetColors(const QColor& start, const QColor& stop)
{
    mStartColor = start;
    mStopColor = stop;
    // Left on, the next paint would overwrite both colours.
    mUseLeopardGradient = false;
    update();
}

void GradientView::SetUseLeopardGradient(bool use)
{
    mUseLeopardGradient = use;
    update();
}

void GradientView::paintEvent(QPaintEvent*)
{
    if (mUseLeopardGradient) {
        const bool key = window()->isActiveWindow();
        // The automatic colours are stored in the same fields, so StartColor and StopColor return
        // what was last painted, and switching the mode off keeps them.
        mStartColor = White(key ? 0.7725 : 0.9137);
        mStopColor = White(key ? 0.5921 : 0.8117);
    }
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomLeft());
    gradient.setColorAt(0, mStartColor);
    gradient.setColorAt(1, mStopColor);
    painter.fillRect(rect(), gradient);
}

void GradientView::changeEvent(QEvent* event)
{
    // The automatic colours depend on the window being active, so a change needs a repaint.
    if (event->type() == QEvent::ActivationChange)
        update();
    QWidget::changeEvent(event);
}

// Colour view.

ColorView::ColorView(QWidget* parent) : QWidget(parent)
{
    // Qt then does not clear the background first, so paintEvent has to fill the whole exposed
    // area.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ColorView::SetColor(const QColor& color)
{
    mColor = color;
    update();
}

void ColorView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), mColor);
}
