#pragma once
// SearchWindow: a window of search tabs (a QTabWidget whose bar hides with a
// single tab). SearchWindows keeps the application's open search windows in
// creation order and decides which tab a new search goes to; it also merges
// all windows into the first. A window left without tabs closes itself and
// is forgotten on the next turn of the event loop.
//
// Main thread only.

#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

#include "client/wimbrelsearch.h"

class QTabWidget;
class SearchTabController;
class UserDefaults;

class SearchWindow : public QMainWindow {
    Q_OBJECT
public:
    SearchWindow(WBSearchCenterRef center, UserDefaults& defaults);
    ~SearchWindow() override;

    // A new tab (its controller owned by the window); selected on request.
    SearchTabController* CreateNewTab(bool select);
    SearchTabController* SelectedSearchTabController() const;
    int TabCount() const;
    SearchTabController* TabAt(int index) const;
    // Moves a tab (with its controller) to the end of another window.
    void MoveTabTo(int index, SearchWindow* other);

signals:
    // The window has no tab left or was closed by the user.
    void closed(SearchWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void RemoveEmpty();

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    QTabWidget* mTabs;
    std::vector<std::unique_ptr<SearchTabController>> mControllers;
    bool mClosed = false;
};

class SearchWindows : public QObject {
    Q_OBJECT
public:
    SearchWindows(WBSearchCenterRef center, UserDefaults& defaults);
    ~SearchWindows() override;

    // reuse: the selected tab of the first window whose selected tab is
    // empty (that window comes to the front); else a new window's tab.
    SearchTabController* NewSearchTabController(bool reuse);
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
