#pragma once
// SearchWindow: a window of search tabs (the tab mechanics are
// TabbedWindow's). Tabs are named "Tab %d" until their first search names
// them; the window title is "Seeker", followed by the selected tab's name.
// Besides the tab commands it opens new tabs and passes the result actions
// to the selected tab. A customisable toolbar ("SearchPanel Toolbar Pro 3")
// acts on the selected tab; its templates pop-up fills the tab from a saved
// template. The window's minimum height follows the largest number of
// criterion rows of its tabs. A window left without tabs hides itself and
// is forgotten by its list. A "+" button beside the tabs opens a new tab.
//
// SearchWindows keeps the application's open search windows in creation
// order and decides which tab a new search goes to; it also merges all
// windows into the first.
//
// Main thread only.

#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/shell/tabbedwindow.h"
#include "app/shell/toolbaritems.h"
#include "client/wimbrelsearch.h"

class ProgressGear;
class QAction;
class QMenu;
class QMimeData;
class QToolBar;
class QToolButton;
class SearchTabController;
class SearchWindows;
class UserDefaults;

class SearchWindow : public TabbedWindowOf<SearchWindow, SearchTabController> {
    Q_OBJECT
public:
    // The toolbar's identifier (its visible items are saved under it).
    static constexpr char kToolbarIdentifier[] = "SearchPanel Toolbar Pro 3";
    // Height added to the minimum for each criterion row after the first.
    static constexpr int kCriterionRowHeight = 33;

    // owner: the window list this window belongs to (may be null).
    SearchWindow(WBSearchCenterRef center, UserDefaults& defaults, SearchWindows* owner = nullptr);
    ~SearchWindow() override;

    // A new tab (its controller owned by the window); selected on request.
    SearchTabController* CreateNewTab(bool select);
    SearchTabController* SelectedSearchTabController() const;
    // Puts the focus in the selected tab's query field, its text selected.
    void FocusSearchField();
    // Every tab of every search window in the other layout than this
    // window's selected tab (kept for the next tabs).
    void SwitchLayoutEverywhere();
    ProgressGear* Gear() const { return mGear; }
    // The "+" button beside the tabs (a new tab, selected).
    QToolButton* AddTabButton() const { return mAddTabButton; }

    // Commands: the tab commands, "newTab:", and the result actions (to
    // the selected tab); a search window closes its last tab with itself.
    bool ValidateMenuItem(const QString& command, QString* title = nullptr) const override;
    void PerformCommand(const QString& command) override;
    void NewTab();
    void UpdateWindowTitle();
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

protected:
    void AttachTab(QObject* tab, int index) override;
    void DetachTab(QObject* tab) override;
    void TabsChanged() override;
    void SelectionChanged() override;
    TabbedWindow* NewWindowForTab() override;
    void MergeWindows() override;
    // Hidden and reported, not closed.
    void WindowEmptied() override;

private:
    void SetupToolbar();
    void ShowToolbarMenu(const QPoint& at);
    void SetupMenuBar();

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    QPointer<SearchWindows> mOwner;
    ProgressGear* mGear = nullptr;
    QToolButton* mAddTabButton = nullptr;
    int mDefaultContentMinHeight = 0;

    QToolBar* mToolbar = nullptr;
    QToolButton* mTemplatesButton = nullptr;
    QToolButton* mSourcesButton = nullptr;
    QMenu* mTemplatesMenu = nullptr;
    QAction* mTemplatesFixedFirst = nullptr;
    ToolbarItems mToolbarItems;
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
