#pragma once
// SearchWindow: a window of search tabs. Tabs are named "Tab %d" until
// their first search names them; the window title is "Seeker", followed by
// the selected tab's name. The tab commands (new, close, next, previous,
// move to a new window, merge all windows, show or hide the tab bar) are
// validated by the window; tabs are dragged between search windows or out
// into a new one. A customisable toolbar ("SearchPanel Toolbar Pro 3") acts
// on the selected tab; its templates pop-up fills the tab from a saved
// template. The window's minimum height follows the largest number of
// criterion rows of its tabs. A window left without tabs closes itself.
//
// SearchWindows keeps the application's open search windows in creation
// order and decides which tab a new search goes to; it also merges all
// windows into the first.
//
// Main thread only.

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "client/wimbrelsearch.h"

class ProgressGear;
class QAction;
class QMenu;
class QMimeData;
class QTabWidget;
class QToolBar;
class QToolButton;
class SearchTabBar;
class SearchTabController;
class SearchWindows;
class UserDefaults;

class SearchWindow : public QMainWindow {
    Q_OBJECT
public:
    // The toolbar's identifier (its visible items are saved under it).
    static constexpr char kToolbarIdentifier[] = "SearchPanel Toolbar Pro 3";
    // Height added to the minimum for each criterion row after the first.
    static constexpr int kCriterionRowHeight = 33;

    // owner: the window list this window belongs to (may be null).
    SearchWindow(WBSearchCenterRef center, UserDefaults& defaults, SearchWindows* owner = nullptr);
    ~SearchWindow() override;

    // The open search windows, in the order they were made.
    static int Count();
    static SearchWindow* ControllerAtIndex(int index);

    // A new tab (its controller owned by the window); selected on request.
    SearchTabController* CreateNewTab(bool select);
    SearchTabController* SelectedSearchTabController() const;
    int TabCount() const;
    int SelectedIndex() const;
    SearchTabController* TabAt(int index) const;
    QString TabLabel(int index) const;
    // Moves a tab (with its controller) to the end of another window.
    void MoveTabTo(int index, SearchWindow* other);
    QTabWidget* TabView() const { return mTabs; }
    SearchTabBar* TabBar() const { return mTabBar; }
    ProgressGear* Gear() const { return mGear; }

    // Commands ("newTab:", "closeTab:", "selectNextTab:",
    // "selectPreviousTab:", "moveTabToNewWindow:", "mergeWindows:",
    // "showTabBar:"): whether one is enabled (and its title), and running it.
    bool ValidateMenuItem(const QString& command, QString* title = nullptr) const;
    void PerformCommand(const QString& command);
    void NewTab();
    // Closes the selected tab, or the window when it has a single tab.
    void CloseTab();
    void SelectNextTab();
    void SelectPreviousTab();
    // The selected tab into a new window of its own.
    SearchWindow* MoveTabToNewWindow();
    void ShowTabBar();
    bool HideTabBarForSingleTab() const { return mHideTabBarForSingleTab; }
    void UpdateWindowTitle();

    // The tab at index dropped outside every window: a new window holding
    // it, placed at the screen point.
    SearchWindow* DropTabOutside(int index, const QPoint& screenPoint);
    static bool AcceptsTabDrop(const QMimeData* data);

    // Minimum height: the loaded one plus a row height per criterion row
    // after the first of the tab that has the most.
    void AdjustWindowMinHeight();
    int DefaultContentMinHeight() const { return mDefaultContentMinHeight; }

    // Toolbar.
    QToolBar* Toolbar() const { return mToolbar; }
    static QStringList DefaultToolbarItems();
    static QStringList AllowedToolbarItems();
    // The identifiers shown now, in order (spaces as "NSToolbarSpaceItem"
    // and "NSToolbarFlexibleSpaceItem").
    QStringList VisibleToolbarItems() const;
    // Shows or hides an item as the toolbar's context menu does, and saves.
    void SetToolbarItemVisible(const QString& identifier, bool visible);
    QAction* ToolbarItem(const QString& identifier) const;
    // Enables every item by the selected tab (templates: always).
    void ValidateToolbar();
    void ToolbarAction(const QString& identifier);

    // Templates pop-up: refilled from the search center's templates.
    QToolButton* TemplatesButton() const { return mTemplatesButton; }
    QMenu* TemplatesMenu() const { return mTemplatesMenu; }
    void FillTemplatesMenu();
    void ExecuteTemplate(QAction* item);
    void EditTemplates();
    // Opens the templates list of the bookmarks window; unset: the item is
    // disabled.
    static std::function<void()> sEditTemplates;

    // The close is not reported (the owner closes the window itself).
    void DisableWindowWillCloseNotification() { mDisableWindowWillCloseNotification = true; }

signals:
    // The window has no tab left or was closed by the user.
    void closed(SearchWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void RemoveEmpty();
    // Removes the selected tab even when it is the last.
    void RemoveSelectedTab();
    void AttachTab(SearchTabController* tab, int index);
    void SetupToolbar();
    void ApplyToolbarConfiguration(const QStringList& visible);
    void SaveToolbarConfiguration() const;
    void ShowToolbarMenu(const QPoint& at);
    void SetupMenuBar();

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    QPointer<SearchWindows> mOwner;
    QTabWidget* mTabs;
    SearchTabBar* mTabBar;
    ProgressGear* mGear = nullptr;
    std::vector<std::unique_ptr<SearchTabController>> mControllers;
    bool mClosed = false;
    bool mHideTabBarForSingleTab = false;
    bool mCloseWhenNoTab = false;
    bool mDisableWindowWillCloseNotification = false;
    int mDefaultContentMinHeight = 0;

    QToolBar* mToolbar = nullptr;
    QToolButton* mTemplatesButton = nullptr;
    QToolButton* mSourcesButton = nullptr;
    QMenu* mTemplatesMenu = nullptr;
    QAction* mTemplatesFixedFirst = nullptr;
    std::vector<std::pair<QString, QAction*>> mToolbarItems;
};

class SearchWindows : public QObject {
    Q_OBJECT
public:
    SearchWindows(WBSearchCenterRef center, UserDefaults& defaults);
    ~SearchWindows() override;

    // reuse: the selected tab of the first window whose selected tab is
    // empty (that window comes to the front); else a new window's tab.
    SearchTabController* NewSearchTabController(bool reuse);
    // A new window (shown), kept in the list.
    SearchWindow* NewSearchWindow();
    // Forgets a window (closing it when still open).
    void CloseSearchWindow(SearchWindow* window);
    // Moves the tabs of every window but the first, in order, into the
    // first; the emptied windows close.
    void MergeSearchWindows();
    const std::vector<std::unique_ptr<SearchWindow>>& Windows() const { return mSearchWindows; }

private:
    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    std::vector<std::unique_ptr<SearchWindow>> mSearchWindows;
};

// Whether a document opened from the results goes to the most recent
// preview window, by "OpenDocumentsInTabs": 0 only when reversed (Control
// held with "OpenDocumentsInTabsReverseOnControlKey" set), 2 for the
// documents after the first of a batch unless reversed, 3 unless reversed,
// any other value never.
bool ReusePreviewWindow(long long openDocumentsInTabs, bool notFirstOfBatch, bool reversed);
