#pragma once
// Table and outline views that let their delegates intercept keys and
// clicks (MoreTableView, MoreOutlineView); the outline view adds a
// middle-click action, editing that starts on a single click on the only
// selected row after the double-click time, and a contextual menu. Simple
// views: GradientView (a vertical two-colour gradient that follows whether
// its window is active), FlippedView (top-left origin, as every Qt widget
// has) and ColorView (one opaque colour).
//
// Main thread only.

#include <QColor>
#include <QMenu>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <functional>

class MoreTableView;
class MoreOutlineView;

class MoreTableDelegate {
public:
    virtual ~MoreTableDelegate() = default;
    // True: the table handles the key the usual way; false: consumed.
    virtual bool WillHandleKeyDown(MoreTableView* table, QKeyEvent* event) = 0;
};

class MoreTableView : public QTableView {
    Q_OBJECT
public:
    explicit MoreTableView(QWidget* parent = nullptr) : QTableView(parent) {}
    void SetMoreDelegate(MoreTableDelegate* delegate) { mDelegate = delegate; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    MoreTableDelegate* mDelegate = nullptr;
};

// Questions of a MoreOutlineView; the defaults answer as a delegate that
// does not implement the question.
class MoreOutlineDelegate {
public:
    virtual ~MoreOutlineDelegate() = default;
    virtual bool WillHandleKeyDown(MoreOutlineView*, QKeyEvent*) { return true; }
    virtual bool WillHandleMouseDown(MoreOutlineView*, QMouseEvent*, int /*column*/, const QModelIndex& /*item*/)
    {
        return true;
    }
    // Without an answer no delayed editing starts.
    virtual bool ShouldAutoEditTableColumn(MoreOutlineView*, int /*column*/, const QModelIndex& /*item*/)
    {
        return false;
    }
};

class MoreOutlineView : public QTreeView {
    Q_OBJECT
public:
    // A click must end within this time to start the delayed editing.
    static constexpr int kLongClickMs = 250;

    explicit MoreOutlineView(QWidget* parent = nullptr);
    ~MoreOutlineView() override;

    void SetMoreDelegate(MoreOutlineDelegate* delegate) { mDelegate = delegate; }
    void SetMiddleAction(std::function<void(MoreOutlineView*)> action) { mMiddleAction = std::move(action); }
    bool HasMiddleAction() const { return static_cast<bool>(mMiddleAction); }
    void SetAllowSingleClickDelayedEditing(bool allow) { mAllowSingleClickDelayedEditing = allow; }
    bool AllowSingleClickDelayedEditing() const { return mAllowSingleClickDelayedEditing; }
    void SetContextualMenu(QMenu* menu) { mContextualMenu = menu; }

    // The wait before a delayed editing starts, in milliseconds.
    static int DelayedEditingDelay();
    bool DelayedEditingPending() const { return mDelayedEditing.isActive(); }
    // Starts the delayed editing now.
    void DelayedEditing();
    // The contextual menu for a click at pos (viewport coordinates), null
    // when none; selects the row under it.
    QMenu* MenuForPosition(const QPoint& pos);

signals:
    // Editing of the first column started by a single click.
    void delayedEditingStarted(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool OnlySelectedRow(const QModelIndex& index) const;

    MoreOutlineDelegate* mDelegate = nullptr;
    std::function<void(MoreOutlineView*)> mMiddleAction;
    bool mAllowSingleClickDelayedEditing = false;
    QPointer<QMenu> mContextualMenu;
    QTimer mDelayedEditing;
    // The click being handled.
    QPersistentModelIndex mPressRow;
    bool mPressRowWasOnlySelected = false;
    quint64 mPressTime = 0;
    bool mPressTracked = false;
    bool mDoubleClick = false;
};

class GradientView : public QWidget {
    Q_OBJECT
public:
    explicit GradientView(QWidget* parent = nullptr);
    // Fixed colours; the automatic ones are switched off.
    void SetColors(const QColor& start, const QColor& stop);
    void SetUseLeopardGradient(bool use);
    QColor StartColor() const { return mStartColor; }
    QColor StopColor() const { return mStopColor; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QColor mStartColor;
    QColor mStopColor;
    bool mUseLeopardGradient = true;
};

class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(QWidget* parent = nullptr) : QWidget(parent) {}
    static constexpr bool IsFlipped() { return true; }
};

class ColorView : public QWidget {
    Q_OBJECT
public:
    explicit ColorView(QWidget* parent = nullptr);
    void SetColor(const QColor& color);
    QColor Color() const { return mColor; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor mColor = Qt::white;
};
