#include "app/shell/windowkeys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

#include "app/shell/tabbedwindow.h"

namespace {

class CloseKeysFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || !receiver->isWidgetType())
            return false;
        // Only once the press went up to the window unhandled: a field
        // or list that uses the key keeps it.
        auto* window = static_cast<QWidget*>(receiver);
        if (!window->isWindow() || !window->isVisible() || qobject_cast<TabbedWindow*>(window))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::WindowType type = window->windowType();
        const bool panel = (type == Qt::Tool || type == Qt::Dialog || type == Qt::Sheet) &&
                           !qobject_cast<QDialog*>(window);
        const bool close = key->matches(QKeySequence::Close) ||
                           (panel && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier);
        if (!close)
            return false;
        key->accept();
        // A dialog of its own event loop ends as by Esc.
        if (auto* dialog = qobject_cast<QDialog*>(window))
            dialog->reject();
        else
            window->close();
        return true;
    }
};

}  // namespace

void WindowKeys::Install()
{
    static QPointer<CloseKeysFilter> installed;
    if (installed || !qApp)
        return;
    installed = new CloseKeysFilter(qApp);
    qApp->installEventFilter(installed);
}
