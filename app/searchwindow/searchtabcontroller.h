#pragma once
// SearchTabController: one search tab. It owns one search handle of the
// client library for its whole life and runs the search road: the ticked
// indexes of the sources outline and the criterion text fill the search,
// which is started; the library's callbacks (through SearchTabNotifier)
// become the count text, the refreshed result list and the spinner.
//
// The sources outline shows the search center's starters and indexes with
// check boxes; a new tab ticks every index as it connects, a stopped index
// that is ticked is launched after a question, and sources to select when
// they are ready wait on a list (mRestoreSearchSources).
//
// Main thread only. The search center must outlive the tab.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/preview/previewsearchtab.h"
#include "app/searchwindow/tabnotifier.h"
#include "client/wimbrelsearch.h"

class CategoriesController;
class CriteriaStack;
class SimpleSearchField;
class IndexStatus;
class InfoViewController;
class MatchesTable;
class PreviewController;
class PreviewTabController;
class WBBookmark;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class ResultActions;
class ResultListModel;
class TabLayout;
class UserDefaults;

class SearchTabController : public QObject, public SearchTabListener, public PreviewSearchTab {
    Q_OBJECT
public:
    // defaults: the application's user defaults (kept, not owned).
    SearchTabController(WBSearchCenterRef center, UserDefaults& defaults, QWidget* parent = nullptr);
    ~SearchTabController() override;

    QWidget* View() const { return mView; }
    WBSearchRef GetSearchRef() const override { return mSearch; }
    WBSearchCenterRef Center() const override { return mCenter; }
    WBSortCriterion GetSortCriterion() const { return mSortCriterion; }
    bool GetSortDescending() const { return mSortDescending; }
    MatchesTable* GetResultTable() const { return mResultTable; }
    ResultListModel* ResultModel() const { return mModel; }
    QTreeWidget* SourcesTable() const { return mSourcesTable; }
    // The first criterion row's text.
    QLineEdit* CriterionField() const;
    CriteriaStack* Criteria() const { return mCriteria; }
    // The single search field (not shown in criteria mode).
    SimpleSearchField* SimpleSearch() const { return mSimpleSearch; }
    QPushButton* SearchButton() const { return mSearchButton; }
    // Shows or hides the search button (hidden while the fields search as
    // one types); the query fields take its room.
    void ShowSearchButton(bool visible);
    bool SearchButtonVisible() const { return mSearchButtonVisible; }
    // The query area: as high as its criterion rows and their footer.
    QWidget* QueryArea() const { return mQueryArea; }
    // Criterion rows shown (1 in simple mode).
    int CountCriteria() const;
    IndexStatus* GetIndexStatus() const { return mIndexStatus; }
    CategoriesController* Categories() const { return mCategoriesController.get(); }
    TabLayout* Layout() const { return mTabLayout.get(); }
    // The user data of the tab's callbacks (WBRefineSearch of the panels).
    void* CallerRef() { return UserData(); }
    int GetMaxResults() const { return mMaxResults; }
    void SetMaxResults(int limit);
    // No rows in the result table yet (such a tab is reused).
    bool IsVirgin() const;
    bool IsProcessing() const { return mProcessing; }
    bool SearchDone() const { return mSearchDone; }
    // The current search has heard from every source.
    bool SearchFinished() const;
    QString CountText() const;
    QString TabName() const { return mCurrentTabName; }
    // The name given by the window ("Tab 2"); the tab's label is its own
    // name, else that one.
    void SetDefaultTabName(const QString& name);
    QString TabLabel() const { return mCurrentTabName.isEmpty() ? mDefaultTabName : mCurrentTabName; }

    // Toolbar items and menu commands that act on the tab and its results
    // (ResultActions); PerformCommand is false for another command.
    bool ValidateToolbarItem(const QString& identifier) const;
    void ToolbarActionWithIdentifier(const QString& identifier, bool toggleMode);
    bool ValidateMenuItem(const QString& command, QString* title = nullptr, bool* checked = nullptr) const;
    bool PerformCommand(const QString& command);
    ResultActions* Actions() const { return mResultActions.get(); }
    // Fills a search from the tab's ticked sources and criterion rows (the
    // tab's name follows the rows); false without a ticked source.
    bool FillSearch(WBSearchRef search) { return SetupSearch(search, true); }
    // Shows or hides the index status strip ("browserLayoutIndexStatusVisible").
    void ToggleIndexStatus();
    bool IndexStatusVisible() const;

    // The search road. newTab: run it in a new tab (Command held).
    void PerformSearch(bool newTab = false);
    // Asked for the tab of a Command-search; null: nothing opens.
    std::function<SearchTabController*()> mNewTabRequest;

    // Sorts by the column ("rank", "name", "date", "size", "location");
    // now: the search is refined at once.
    void SortByColumnID(const QString& id, bool descending, bool now);
    // The column clicked: its stored direction, reversed when it is the
    // sorted column already.
    void ClickColumn(int column);

    // Restores a saved search (other kinds of bookmark do nothing): its
    // criteria (texts left empty when onlyBasic), its category filters, and
    // its sources, ticked as they become ready; performSearch: searches
    // once they are.
    void SetupWithBookmark(WBBookmark* bookmark, bool sources, bool criteria, bool onlyBasic, bool categories,
                           bool performSearch);
    // Unticks every source and selects these when they are ready.
    void SetAutoselectSearchSources(const WBBookmark& bookmark);

    // Ticks (1) or unticks (0) a source's node as the check box does.
    void ClickSourceCheckbox(WBSourceRef source);
    // Sources to select when they are ready.
    void AddAutoselectSearchSources(int id, int kind, const QString& name, bool selectSelf, bool selectChildren);
    bool IsInAutoselectSearchSources(int id, int kind, const QString& name, bool selectSelf,
                                     bool selectChildren) const;
    // The check state of a source's node: 0, 1, -1 (mixed); -2 no node.
    int CheckStateOf(WBSourceRef source) const;

    // Callbacks delivered by the notifier.
    WBSearchRef ListenerSearch() const override { return mSearch; }
    void SourceNotificationCallback() override;
    void NewResultsCallback() override;
    void MatchesDataCallback() override;

    // Preview (searchtabpreview.cpp): objects that take the content the
    // server sends (each keeps the tag it asked for), the selected rows, the
    // tab's preview engine and information pane. UpdatePreview previews the
    // one selected row.
    void RegisterContentReceiver(ContentReceiver* receiver) override;
    void UnregisterContentReceiver(ContentReceiver* receiver) override;
    std::vector<int> SelectedResultRows() const override;
    PreviewController* Preview() const { return mPreviewController; }
    InfoViewController* InfoPane() const { return mInfoViewController; }
    void UpdatePreview();
    // Previews that row (-1: nothing) unless it is the one shown.
    void UpdatePreviewForRow(int row);
    int PreviewedRow() const { return mPreviewedRow; }
    // Preview tabs of preview windows opened from this tab: detached when
    // it closes.
    void RegisterPreviewTab(PreviewTabController* tab) override;
    void UnregisterPreviewTab(PreviewTabController* tab) override;
    QObject* TabObject() override { return this; }

signals:
    void processingChanged(bool processing);
    void tabNameChanged(const QString& name);
    // Criterion rows were added or removed.
    void criteriaCountChanged(int count);

private:
    struct RestoreSrc {
        int id;
        int kind;
        QString name;
        bool selectSelf;
        bool selectChildren;
    };

    // The user data of the library's callbacks: the notifier's listener.
    void* UserData() { return static_cast<SearchTabListener*>(this); }
    void BuildView(QWidget* parent);
    void RegisterDefaults();
    bool SetupSearch(WBSearchRef search, bool updateTabName);
    void DisplayNumberOfResults();
    void SetProcessing(bool processing);
    void SetCountText(const QString& text, bool rightAligned);
    void AdjustQueryHeight();

    // Sources outline.
    QTreeWidgetItem* FindItem(QTreeWidgetItem* under, WBSourceRef source) const;
    QTreeWidgetItem* NewItem(QTreeWidgetItem* parent, WBSourceRef source);
    static WBSourceRef SourceOf(const QTreeWidgetItem* item);
    int StateOf(const QTreeWidgetItem* item) const;
    void SetItemState(QTreeWidgetItem* item, int state);
    void ShowItem(QTreeWidgetItem* item);
    void SetState(int state, bool explicitly, QTreeWidgetItem* item, bool ignoringUnavailable);
    void UpdateStateOfSourceAndAncestors(QTreeWidgetItem* item);
    void AutoSelectSearchSources(QTreeWidgetItem* item);
    // The launches under way or failed in the count field; the progress
    // shows while an indexer launches or the search waits on an index.
    void SetLaunchingSources(int launching, int failed);
    void ShowLaunchesAndSearch();
    bool Matches(const RestoreSrc& entry, const WBSourceInfos& infos) const;
    std::vector<QTreeWidgetItem*> ShownItems() const;
    // A shown source ticked, or unticked while it reconnects, is not
    // connected yet (or any more).
    bool TickedSourceAwaited();
    // Sources are listed, and not one index among them is connected (its
    // server gone or not reached yet).
    bool NoIndexConnected() const;
    void OutlineItemChanged(QTreeWidgetItem* item);
    // Fills the layout's preview pane.
    void BuildPreview(QWidget* pane);
    void ClosePreview();
    void DeliverContent();

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    WBSearchRef mSearch = nullptr;
    WBSortCriterion mSortCriterion = kWBSortByRank;
    bool mSortDescending = true;
    QString mSortedColumnID;
    int mMaxResults = 1000;
    bool mSearchDone = false;
    // The alert of a refused query was shown for the current search.
    bool mRefusalShown = false;
    bool mProcessing = false;
    bool mPerformSearchWhenSearchSourcesReady = false;
    bool mUpdatingOutline = false;
    QString mCurrentTabName;
    QString mDefaultTabName;
    std::map<QString, bool> mColumnsSortOrder;
    std::vector<RestoreSrc> mRestoreSearchSources;

    QPointer<QWidget> mView;
    CriteriaStack* mCriteria = nullptr;
    SimpleSearchField* mSimpleSearch = nullptr;
    IndexStatus* mIndexStatus = nullptr;
    QPushButton* mSearchButton = nullptr;
    bool mSearchButtonVisible = true;
    QWidget* mQueryArea = nullptr;
    QLabel* mResultCountField = nullptr;
    QProgressBar* mProgress = nullptr;
    QTreeWidget* mSourcesTable = nullptr;
    MatchesTable* mResultTable = nullptr;
    ResultListModel* mModel = nullptr;
    std::unique_ptr<CategoriesController> mCategoriesController;
    std::unique_ptr<TabLayout> mTabLayout;

    std::vector<ContentReceiver*> mContentReceivers;
    PreviewController* mPreviewController = nullptr;
    InfoViewController* mInfoViewController = nullptr;
    int mPreviewedRow = -1;
    std::unique_ptr<ResultActions> mResultActions;
    std::vector<PreviewTabController*> mPreviewTabs;
};
