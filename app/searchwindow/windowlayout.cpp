/*
 * Remembers window frames in the settings and arranges a family of windows so that a new one does
 * not cover another exactly. AddWindow restores the saved frame, compares its corner with the
 * frames Family collects, and asks CascadePosition for a free place when the corner is taken.
 * RemoveWindow saves the frame once the family is empty. ManagedWindow turns an Option close into
 * PerformCloseAll, whose ClosingAll flag keeps the closes it causes from starting it again.
 */
#include "app/searchwindow/windowlayout.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kCascadeStep = 22;
constexpr int kNearPixels = 2;

// Tests each axis by itself: (100,100) and (102,98) are near, (100,100) and (103,100) are not.
bool Near(const QPoint& a, const QPoint& b)
{
    return std::abs(a.x() - b.x()) <= kNearPixels && std::abs(a.y() - b.y()) <= kNearPixels;
}

QString SettingsKey(const QString& name)
{
    return QStringLiteral("WindowLayout/") + name;
}

// Saves the watched window's frame whenever it changes.
class FrameSaver : public QObject {
public:
    FrameSaver(QWidget* window, const QString& name) : QObject(window), mWindow(window), mName(name) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // Moves and resizes while the window is hidden are not saved, so setting it up leaves the
        // stored frame alone. A hide is saved without this test.
        const bool changed = (type == QEvent::Move || type == QEvent::Resize) && mWindow->isVisible();
        if (watched == mWindow && (changed || type == QEvent::Hide))
            QSettings().setValue(SettingsKey(mName), mWindow->saveGeometry());
        return false;
    }

private:
    QWidget* mWindow;
    QString mName;
};

} // namespace

void AutoSaveFrame(QWidget* window, const QString& autoSaveName)
{
    const QByteArray saved = QSettings().value(SettingsKey(autoSaveName)).toByteArray();
    if (!saved.isEmpty())
        window->restoreGeometry(saved);
    // Installed after the restore, so the restore itself does not pass through the filter. The
    // window is the filter's parent and deletes it.
    window->installEventFilter(new FrameSaver(window, autoSaveName));
}

// Tries one candidate per member, in the order they were added. On a 1440x900 screen at 0,0, an
// 800x600 member at (100,290) gives (122,312); 312 + 600 passes 900, so the candidate becomes
// (122,0). An empty family gives none.
std::optional<QPoint> WindowLayout::CascadePosition(const std::vector<Placed>& family)
{
    for (const Placed& other : family) {
        const QRect& screen = other.screen;
        int x = other.frame.x() + kCascadeStep;
        int top = other.frame.y() + kCascadeStep;
        if (top + other.frame.height() > screen.y() + screen.height())
            top = screen.y();
        if (x + other.frame.width() > screen.x() + screen.width())
            x = screen.x();
        const QPoint candidate(x, top);
        const bool taken = std::any_of(family.begin(), family.end(),
                                       [&](const Placed& placed) { return placed.frame.topLeft() == candidate; });
        if (!taken)
            return candidate;
    }
    return std::nullopt;
}

std::vector<WindowLayout::Placed> WindowLayout::Family() const
{
    std::vector<Placed> family;
    for (const QPointer<QWidget>& window : mWindows) {
        if (!window)
            continue;
        QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        family.push_back({window->geometry(), screen ? screen->availableGeometry() : QRect()});
    }
    return family;
}

void WindowLayout::AddWindow(QWidget* window)
{
    const QByteArray saved = QSettings().value(SettingsKey(mAutoSaveName)).toByteArray();
    if (!saved.isEmpty())
        window->restoreGeometry(saved);
    // Collected before the window joins the list; otherwise its own corner would count as taken.
    const std::vector<Placed> family = Family();
    const QPoint corner = window->geometry().topLeft();
    const bool taken = std::any_of(family.begin(), family.end(),
                                   [&](const Placed& placed) { return placed.frame.topLeft() == corner; });
    if (taken)
        if (std::optional<QPoint> position = CascadePosition(family))
            window->setGeometry(QRect(*position, window->geometry().size()));
    mWindows.emplace_back(window);
}

void WindowLayout::RemoveWindow(QWidget* window)
{
    // Members already destroyed go too, so they cannot keep the list from becoming empty. The
    // window must still be alive here, since its geometry may be read below.
    std::erase_if(mWindows, [window](const QPointer<QWidget>& member) { return !member || member == window; });
    if (mWindows.empty())
        QSettings().setValue(SettingsKey(mAutoSaveName), window->saveGeometry());
}

QWidget* WindowLayout::FindWindowAtPosition(const QPoint& point) const
{
    for (const QPointer<QWidget>& window : mWindows)
        if (window && Near(window->geometry().topLeft(), point))
            return window;
    return nullptr;
}

void WindowLayout::PerformCloseAll()
{
    mClosingAll = true;
    // A copy, because a close may lead to RemoveWindow and change mWindows during the loop. A
    // window destroyed meanwhile reads as null in the copy.
    const std::vector<QPointer<QWidget>> windows = mWindows;
    for (auto window = windows.rbegin(); window != windows.rend(); ++window)
        if (*window)
            (*window)->close();
    mClosingAll = false;
}

void ManagedWindow::CloseButton(bool optionHeld)
{
    if (optionHeld && mWindowLayout && !mWindowLayout->ClosingAll())
        mWindowLayout->PerformCloseAll();
    else
        close();
}

void ManagedWindow::closeEvent(QCloseEvent* event)
{
    // The close button of the frame, with the keyboard's Option state.
    const bool option = QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
    // Option is usually still down while PerformCloseAll runs. Without the ClosingAll test each of
    // its closes would be ignored here and start another round.
    if (option && mWindowLayout && !mWindowLayout->ClosingAll()) {
        event->ignore();
        mWindowLayout->PerformCloseAll();
        return;
    }
    QWidget::closeEvent(event);
}
