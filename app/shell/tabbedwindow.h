#pragma once
// TabbedWindow: a main window of tabs, one controller each (the search
// window's and the preview window's tabs). It owns the tab controllers and
// does what both kinds of window do with them: close the selected tab (the
// window with its last one; each tab has a close button), cycle the selection, move a tab to another
// window of the same kind, to a new one, or to one made where a tab was
// dropped outside every window, merge every window of its kind, and hide
// the tab bar while a single tab shows (saved under a defaults key). A
// window left without tabs closes itself and reports it (closed()).
//
// A subclass makes its tabs (AddTab) and says what differs: how a tab is
// wired to it, what follows a change of its tabs, where a new window comes
// from, how its windows merge. The open windows are kept by kind (their
// meta-object), in the order they were made.
//
// Main thread only.

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <vector>

class QMenu;
class QMimeData;
class QTabWidget;
class SearchTabBar;
class UserDefaults;

class TabbedWindow : public QMainWindow {
    Q_OBJECT
public:
    ~TabbedWindow() override;

    int TabCount() const;
    int SelectedIndex() const;
    QString TabLabel(int index) const;
    QTabWidget* TabView() const { return mTabs; }
    SearchTabBar* TabBar() const { return mTabBar; }

    // The tab commands: "closeTab:", "selectNextTab:", "selectPreviousTab:",
    // "moveTabToNewWindow:", "mergeWindows:", "showTabBar:" (its title
    // follows the tab bar's state); other commands are enabled.
    virtual bool ValidateMenuItem(const QString& command, QString* title = nullptr) const;
    virtual void PerformCommand(const QString& command);

    // Closes the selected tab, or the window when it has a single tab.
    void CloseTab();
    // Removes the selected tab in any case (an emptied window closes).
    void RemoveSelectedTab();
    void SelectNextTab();
    void SelectPreviousTab();
    // Switches hiding the tab bar for a single tab, and saves it.
    void ShowTabBar();
    bool HideTabBarForSingleTab() const { return mHideTabBarForSingleTab; }
    // Moves a tab (with its controller) to the end of another window of the
    // same kind, selected there.
    void MoveTabTo(int index, TabbedWindow* other);

    // The close is not reported (the owner closes the window itself).
    void DisableWindowWillCloseNotification() { mDisableWindowWillCloseNotification = true; }

    // For the lists that own windows: moves every tab of the others, in
    // order, to the receiver; takes a window out of a list (closed without
    // a report, deleted on the next turn).
    static void GatherTabs(TabbedWindow* receiver, const std::vector<TabbedWindow*>& others);
    template <class Window>
    static void ForgetWindow(std::vector<std::unique_ptr<Window>>& windows, Window* window, QObject* owner);

signals:
    // The window has no tab left or was closed by the user.
    void closed(TabbedWindow* window);

protected:
    // defaults: may be null (the tab bar then follows hideTabBarByDefault,
    // unsaved); tabMimeType: the drag payload type of this kind's tabs.
    TabbedWindow(UserDefaults* defaults, const char* hideTabBarKey, bool hideTabBarByDefault,
                 const char* tabMimeType);

    // The open windows of a kind, in the order they were made.
    static int CountOf(const QMetaObject& kind);
    static TabbedWindow* WindowAt(const QMetaObject& kind, int index);
    // The window in front when it is of that kind.
    static TabbedWindow* ActiveWindowOf(const QMetaObject& kind);

    // A tab at the end, owned by the window (AttachTab wires it); selected
    // on request. Returns its index.
    int AddTab(std::unique_ptr<QObject> controller, QWidget* view, bool select);
    QObject* TabObjectAt(int index) const;
    QObject* SelectedTabObject() const;

    // The selected tab (selected-tab-to-new-window) and the one dropped
    // outside (a new window at the screen point, the tab bar under it).
    TabbedWindow* MoveSelectedTabToNewWindow();
    TabbedWindow* MoveTabToNewWindowAt(int index, const QPoint& screenPoint);
    // The tab commands; false for any other.
    bool PerformTabCommand(const QString& command);
    // Removes the selected tab, even the last, leaving the window open.
    void DiscardSelectedTab();
    // Forgets the tabs (each told first) before the subclass goes.
    void DeleteTabs();
    // Marks the window closed and, on request, reports it on the next turn.
    void MarkClosed(bool report);
    // Routes the commands of the menus to the window of a kind in front,
    // and enables them by it when a menu opens. validateLast: the menus are
    // shared with other windows; ours are validated after theirs, and only
    // while one of ours is in front.
    static void RouteMenuCommands(const std::vector<QMenu*>& menus, const QStringList& commands,
                                  const QMetaObject& kind, bool validateLast);

    // What differs by kind.
    virtual void AttachTab(QObject* tab, int index) = 0;
    // The tab leaves the window (moved or closed).
    virtual void DetachTab(QObject* tab) { (void)tab; }
    // The tab is closed for good (before it is deleted).
    virtual void TabClosing(QObject* tab) { (void)tab; }
    // After tabs were added, moved or removed.
    virtual void TabsChanged() = 0;
    // After the selection changed.
    virtual void SelectionChanged() = 0;
    // A new window of the same kind, shown and without a tab; null when the
    // window belongs to no list.
    virtual TabbedWindow* NewWindowForTab() = 0;
    virtual void MergeWindows() = 0;
    // The window lost its last tab: closed by default.
    virtual void WindowEmptied();

    void closeEvent(QCloseEvent* event) override;

private:
    struct OwnedTab {
        std::unique_ptr<QObject> controller;
        QWidget* view;
    };
    std::unique_ptr<QObject> TakeTab(QObject* tab);
    void RemoveEmpty();

    UserDefaults* mDefaults;
    const char* mHideTabBarKey;
    SearchTabBar* mTabBar;
    QTabWidget* mTabs;
    std::vector<OwnedTab> mControllers;
    bool mHideTabBarForSingleTab;
    bool mCloseWhenNoTab = true;
    bool mClosed = false;
    bool mDisableWindowWillCloseNotification = false;
};

// The typed face of a kind of TabbedWindow (Window derives from it): its
// open windows and its tab controllers (Tab).
template <class Window, class Tab>
class TabbedWindowOf : public TabbedWindow {
public:
    static int Count() { return CountOf(Window::staticMetaObject); }
    static Window* ControllerAtIndex(int index)
    {
        return static_cast<Window*>(WindowAt(Window::staticMetaObject, index));
    }
    Tab* TabAt(int index) const { return static_cast<Tab*>(TabObjectAt(index)); }
    Tab* SelectedTab() const { return static_cast<Tab*>(SelectedTabObject()); }
    // The selected tab into a new window of its own.
    Window* MoveTabToNewWindow() { return static_cast<Window*>(MoveSelectedTabToNewWindow()); }
    // The tab at index dropped outside every window: a new window holding
    // it, placed at the screen point.
    Window* DropTabOutside(int index, const QPoint& screenPoint)
    {
        return static_cast<Window*>(MoveTabToNewWindowAt(index, screenPoint));
    }

protected:
    using TabbedWindow::TabbedWindow;
};

template <class Window>
void TabbedWindow::ForgetWindow(std::vector<std::unique_ptr<Window>>& windows, Window* window, QObject* owner)
{
    auto found = std::find_if(windows.begin(), windows.end(), [window](const auto& owned) { return owned.get() == window; });
    if (found == windows.end())
        return;
    std::unique_ptr<Window> owned = std::move(*found);
    windows.erase(found);
    owned->disconnect(owner);
    owned->DisableWindowWillCloseNotification();
    owned->close();
    owned.release()->deleteLater();
}
