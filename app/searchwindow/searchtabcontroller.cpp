/*
 * Runs one search tab: it builds the widgets, keeps the outline of sources with their ticks, and
 * starts, follows and sorts searches. PerformSearch has SetupSearch put the ticked sources and the
 * criteria into mSearch and then starts it; NewResultsCallback and MatchesDataCallback bring
 * results and row data to the table. SourceNotificationCallback keeps the outline in step with the
 * library. mRestoreSearchSources lists sources still to be ticked, and a search held back by
 * mPerformSearchWhenSearchSourcesReady runs once that list is empty and nothing is launching.
 * mUpdatingOutline tells the tab's own outline changes from the user's clicks.
 */
#include "app/searchwindow/searchtabcontroller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

#include "app/preview/previewcontroller.h"
#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/criteria.h"
#include "app/searchwindow/indexstatus.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/bookmarksview.h"
#include "app/shell/displaynames.h"
#include "app/shell/sourcename.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/formatters.h"
#include "app/widgets/projectimages.h"
#include "client/bookmarks.h"
#include "client/wimbrelsearchadmin.h"
#include "foundation/settings/propertylist.h"

namespace {

// Data kept on each outline row. The state is 1 for ticked, 0 for unticked and -1 for a server
// with only some of its indexes ticked; the source is the library's handle stored as an integer.
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kSourceRole = Qt::UserRole + 2;
constexpr int kKindStarter = 1;
// These belong to two different fields: kLaunchRequested and kRunning are values of runningState,
// kConnected is a value of connectionState. An index can run without being connected.
constexpr int kLaunchRequested = 1;
constexpr int kRunning = 2;
constexpr int kConnected = 2;
constexpr char kIndexStatusVisibleKey[] = "browserLayoutIndexStatusVisible";

constexpr char kColumnsSortOrderKey[] = "columnsSortOrder v2";
constexpr char kSortColumnKey[] = "sortColumn";
constexpr char kMaxResultsKey[] = "maxResults";

QString Text(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// A snapshot of the source's state at this moment. It does not follow later changes, so code that
// waits for an answer from the user must not rely on the states in it afterwards.
WBSourceInfos InfosOf(WBSourceRef source)
{
    WBSourceInfos infos{};
    WBGetSourceInfos(source, &infos);
    return infos;
}

QString NameOf(const WBSourceInfos& infos)
{
    return infos.name ? QString::fromUtf8(infos.name) : QString();
}

} // namespace

SearchTabController::SearchTabController(WBSearchCenterRef center, UserDefaults& defaults, QWidget* parent)
    : mCenter(center), mDefaults(defaults)
{
    SearchTabNotifier::Shared().AddListener(this);
    RegisterDefaults();
    BuildView(parent);
    mMaxResults = static_cast<int>(mDefaults.GetInteger(kMaxResultsKey));

    // Directions used until the user picks others: true is descending, so the best ranks and
    // latest dates come first. Stored flags replace them column by column, and the walk stops at
    // the shorter of the two stored lists.
    mColumnsSortOrder = {{"rank", true}, {"date", true}, {"size", false}, {"name", false}, {"location", false}};
    if (const PropertyListValue* stored = mDefaults.Preferences().GetValue(kColumnsSortOrderKey))
        if (stored->kind == PropertyListValue::kDict)
            for (size_t i = 0; i < stored->keys.size() && i < stored->items.size(); ++i)
                mColumnsSortOrder[QString::fromStdString(stored->keys[i])] = stored->items[i].boolean;
    QString column = QString::fromStdString(mDefaults.GetString(kSortColumnKey));
    if (ResultListModel::ColumnForID(column) < 0)
        column = QStringLiteral("rank");
    // Must come before WBNewSearch, which takes the criterion and direction set here. There is no
    // search to sort yet, hence the false.
    SortByColumnID(column, mColumnsSortOrder[column], false);

    mSearch = WBNewSearch(mCenter, mSortCriterion, mSortDescending);
    mModel->SetSearch(mSearch);
    // The last search's sources and fields, without its texts; no search.
    if (auto* history = static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, kBookmarkHistory)))
        if (!history->empty() && !history->front()->subBookmarks.empty())
            SetupWithBookmark(history->front()->subBookmarks.front(), true, true, true, false, false);
    // Registered after the last search's sources were restored. SourceNotificationCallback then
    // finds them waiting in mRestoreSearchSources and ticks just those, instead of taking the tab
    // for a fresh one and ticking every index.
    WBRegisterSourceNotification(mCenter, &SearchTabNotifier::SourceNotificationProc, UserData());
    mResultActions = std::make_unique<ResultActions>(*this, mDefaults);
}

SearchTabController::~SearchTabController()
{
    // Goes first because it holds a reference to this tab, whose other parts are taken down below.
    mResultActions.reset();
    mIndexStatus->Stop();
    SearchTabNotifier::Shared().RemoveListener(this);
    ClosePreview();
    mTabLayout.reset();
    mCategoriesController.reset();
    // The limit is stored when the tab goes, not in SetMaxResults; the constructor reads it for
    // the next tab.
    mDefaults.SetInteger(kMaxResultsKey, mMaxResults);
    // The model lets go of the handle before it is released, so that a late redraw does not read
    // from a search that is gone.
    mModel->SetSearch(nullptr);
    if (mSearch)
        WBReleaseSearch(mSearch);
    WBUnregisterSourceNotification(mCenter, UserData());
    // Deleted before mView, under which their widgets were built.
    delete mIndexStatus;
    delete mCriteria;
    delete mSimpleSearch;
    delete mView;
}

void SearchTabController::RegisterDefaults()
{
    mDefaults.Register({{kSortColumnKey, std::string("rank")},
                        {"searchOnFields", 255LL},
                        {"ComplexSearchOnFields", 255LL},
                        {"ComplexSearchOperator", 0LL},
                        {kMaxResultsKey, 1000LL},
                        {kIndexStatusVisibleKey, true}});
}

// The order matters: the layout takes the query area, sources, categories and table as finished
// parts, and the preview needs the pane that the layout provides. Signals are connected near the
// end, when the members their handlers use exist.
void SearchTabController::BuildView(QWidget* parent)
{
    mView = new QWidget(parent);
    mView->setObjectName(QStringLiteral("SearchTabView"));
    auto* layout = new QVBoxLayout(mView);
    auto* queryArea = new QWidget(mView);
    queryArea->setObjectName(QStringLiteral("mSearchViewContainer"));
    mQueryArea = queryArea;
    auto* query = new QHBoxLayout(queryArea);
    query->setContentsMargins(6, 0, 6, 0);
    mCriteria = new CriteriaStack(mDefaults, queryArea);
    mSearchButton = new QPushButton(Text("Search"), queryArea);
    mSearchButton->setObjectName(QStringLiteral("mSearchButton"));
    query->addWidget(mCriteria->View(), 1);
    // The button stands beside the first row, centred on it.
    auto* buttonColumn = new QVBoxLayout;
    // With a row 30 high and a button 24 high the top margin is 3; a button taller than the row
    // gets 0 rather than a negative margin.
    buttonColumn->setContentsMargins(
        0, std::max(0, (CriteriaStack::kRowHeight - mSearchButton->sizeHint().height()) / 2), 0, 0);
    buttonColumn->addWidget(mSearchButton);
    buttonColumn->addStretch(1);
    query->addLayout(buttonColumn);
    mSimpleSearch = new SimpleSearchField(mDefaults, mView);
    mSimpleSearch->View()->hide(); // criteria mode
    // The search button shows unless the fields search as one types.
    ShowSearchButton(!mDefaults.GetBool("SearchAsYouType"));
    connect(&SearchAsYouTypeNotifier::Shared(), &SearchAsYouTypeNotifier::searchAsYouTypeChanged, this,
            [this] { ShowSearchButton(!mDefaults.GetBool("SearchAsYouType")); });
    connect(mSimpleSearch, &SimpleSearchField::searchOnFieldsChanged, this, [this] { PerformSearch(false); });

    mSourcesTable = new QTreeWidget(mView);
    mSourcesTable->setObjectName(QStringLiteral("mSourcesTable"));
    mSourcesTable->setHeaderLabels({Text("Sources")});
    mSourcesTable->setFocusPolicy(Qt::NoFocus);
    mResultTable = new MatchesTable(mView);
    mModel = new ResultListModel(this);
    mResultTable->SetResultModel(mModel);
    mCategoriesController = std::make_unique<CategoriesController>(*this, mDefaults, mView);
    mTabLayout = std::make_unique<TabLayout>(
        TabLayout::Parts{mView, queryArea, mSourcesTable, mCategoriesController->View(), mResultTable,
                         [this] { return mCategoriesController->GetPaneHeight(); }},
        mDefaults);
    mCategoriesController->mPaneHeightChanged = [this] { mTabLayout->SmartSourcesCategoriesSplitViewAdjust(false); };
    BuildPreview(mTabLayout->PreviewPane());

    auto* status = new QHBoxLayout;
    mResultCountField = new QLabel(mView);
    mResultCountField->setObjectName(QStringLiteral("mResultCountField"));
    mProgress = new QProgressBar(mView);
    mProgress->setObjectName(QStringLiteral("mProgress"));
    // A range from 0 to 0 makes Qt draw a busy bar without a percentage, as the length of a search
    // is not known.
    mProgress->setRange(0, 0);
    mProgress->setMaximumWidth(80);
    mProgress->setTextVisible(false);
    mProgress->hide();
    status->addWidget(mResultCountField, 1);
    status->addWidget(mProgress);
    layout->addLayout(status);

    // The strip sits at the bottom of the categories panel; the layout
    // shows and hides it.
    mIndexStatus = new IndexStatus(mCenter, mView);
    mTabLayout->SetIndexStatusStrip(mIndexStatus->View(), mIndexStatus->Height());
    mIndexStatus->View()->show();

    // Control held during the click runs the search in a new tab.
    connect(mSearchButton, &QPushButton::clicked, this, [this] {
        PerformSearch(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
    });
    connect(mCriteria, &CriteriaStack::liveSearch, this, [this] { PerformSearch(false); });
    connect(mCriteria, &CriteriaStack::countChanged, this, [this](int count) {
        AdjustQueryHeight();
        emit criteriaCountChanged(count);
    });
    AdjustQueryHeight();
    connect(mResultTable->horizontalHeader(), &QHeaderView::sectionClicked, this, &SearchTabController::ClickColumn);
    // Qt sends itemChanged for changes of text, icon and data as well as for clicks, so
    // OutlineItemChanged has to sort out which ones are the user's.
    connect(mSourcesTable, &QTreeWidget::itemChanged, this, &SearchTabController::OutlineItemChanged);
}

void SearchTabController::ShowSearchButton(bool visible)
{
    // Passed on before the early return, so the simple field hears of every call, even when the
    // button here already has the wanted state.
    mSimpleSearch->ShowSearchButton(visible);
    if (visible == mSearchButtonVisible)
        return;
    mSearchButtonVisible = visible;
    // Hidden, it stays alive and its room goes to the query fields.
    mSearchButton->setHidden(!visible);
}

// isHidden() tells what was set on the field itself. isVisible() would also be false while the
// whole tab is off screen, and the height would then be chosen for the wrong mode.
void SearchTabController::AdjustQueryHeight()
{
    // Criteria mode shows the rows and their footer; simple mode the field.
    mQueryArea->setFixedHeight(mSimpleSearch->View()->isHidden() ? mCriteria->StackHeight()
                                                                 : mSimpleSearch->View()->sizeHint().height());
}

// Also true after a search that found nothing, since only the row count is looked at.
bool SearchTabController::IsVirgin() const
{
    return mModel->rowCount() == 0;
}

bool SearchTabController::SearchFinished() const
{
    bool finished = false;
    if (mSearch)
        WBCountMatches(mSearch, nullptr, nullptr, &finished, nullptr);
    return finished;
}

QString SearchTabController::CountText() const
{
    return mResultCountField->text();
}

// The limit is an argument of WBPerformSearch, so a new one takes effect by searching again; the
// same limit costs nothing.
void SearchTabController::SetMaxResults(int limit)
{
    if (limit == mMaxResults)
        return;
    mMaxResults = limit;
    PerformSearch(false);
}

void SearchTabController::SetProcessing(bool processing)
{
    mProcessing = processing;
    mProgress->setVisible(processing);
    emit processingChanged(processing);
}

// The alignment carries meaning: right-aligned text is a launch message, and SetLaunchingSources
// later clears only text aligned that way. Result counts and search errors must therefore stay on
// the left.
void SearchTabController::SetCountText(const QString& text, bool rightAligned)
{
    mResultCountField->setAlignment((rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    mResultCountField->setText(text);
}

// The search road.

bool SearchTabController::SetupSearch(WBSearchRef search, bool updateTabName)
{
    if (!search)
        return false;
    // The reset comes before the checks that can fail, so even a false answer leaves the search
    // emptied. False means that no row is shown or that no ticked source was accepted by the
    // library.
    WBResetSearch(search);
    std::vector<QTreeWidgetItem*> shown = ShownItems();
    if (shown.empty())
        return false;
    bool added = false;
    // Only state 1 counts. A partly ticked server is not added itself; its ticked indexes are, as
    // rows of their own when the server is expanded.
    for (QTreeWidgetItem* item : shown)
        if (StateOf(item) == 1 && WBSearchAddSource(search, SourceOf(item)))
            added = true;
    if (!added)
        return false;
    const bool ignoreOther = mDefaults.GetBool("IgnoreOtherMetadata");
    QString name;
    for (int i = 0; i < mCriteria->CountCriteria(); ++i) {
        ComplexSearchViewController* row = mCriteria->Row(i);
        uint32_t fields = row->GetFields();
        // The bit is taken out only when the fields are exactly one of these two sets; any other
        // choice of fields is searched as the user made it.
        if (ignoreOther && (fields == kFieldContentsAndMetadata || fields == kFieldMetadata))
            fields &= ~kOtherMetadataBit;
        const QString text = row->GetString();
        WBAddComplexSearchString(search, fields, row->GetOperator(), row->GetProximity(), text.toUtf8().constData());
        // The tab name joins the texts that are not empty: rows "red", "" and "fox" give "red
        // fox". An empty first row leaves no leading space.
        if (i == 0)
            name = text;
        else if (!text.isEmpty())
            name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + text;
    }
    if (updateTabName) {
        mCurrentTabName = name;
        emit tabNameChanged(TabLabel());
    }
    return true;
}

void SearchTabController::PerformSearch(bool newTab)
{
    if (!mSearch)
        return;
    // The first row's fields and operator are remembered in the settings, even when no search can
    // start.
    mDefaults.SetInteger("ComplexSearchOnFields", mCriteria->Row(0)->GetFields());
    mDefaults.SetInteger("ComplexSearchOperator", mCriteria->Row(0)->GetOperator());
    // A throwaway search is filled from this tab's criteria and ticks, turned into a bookmark and
    // handed to the new tab. The bookmark lives on the stack, which is enough because
    // SetupWithBookmark copies the texts and sources it needs. The probe is released whether or
    // not a tab was opened.
    if (newTab) {
        // The same search in a new tab; this tab's results stay.
        WBSearchRef probe = WBNewSearch(mCenter, mSortCriterion, mSortDescending);
        if (SetupSearch(probe, false)) {
            WBBookmark bookmark;
            WBSetBookmarkFromSearch(probe, nullptr, &bookmark);
            if (SearchTabController* other = mNewTabRequest ? mNewTabRequest() : nullptr)
                other->SetupWithBookmark(&bookmark, true, true, false, true, true);
        }
        WBReleaseSearch(probe);
        return;
    }

    mCategoriesController->UpdateCategories();
    mModel->Reload();
    SetCountText(QString(), false);
    if (!SetupSearch(mSearch, true)) {
        // The search under way, if any, ended with the reset.
        ShowLaunchesAndSearch();
        mCategoriesController->UpdateCategories();
        if (TickedSourceAwaited() || NoIndexConnected()) {
            // An index is chosen but not connected (its server gone,
            // reconnecting or launching): said so, and the search runs once
            // the sources are ready.
            SetCountText(Text("Not connected"), false);
            mModel->Reload();
            mPerformSearchWhenSearchSourcesReady = true;
            return;
        }
        // Reached when nothing could be searched and no index is being waited for. OK ticks the
        // connected indexes among the rows shown and tries once more; Cancel leaves the ticks as
        // they are.
        int answer = RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Text("No index selected"), Text("You must select at least one index in which to search."),
            Text("OK"), Text("Cancel"), QString(), 1);
        if (answer != kAlertDefaultReturn) {
            mCategoriesController->UpdateCategories();
            return;
        }
        bool ticked = false;
        for (QTreeWidgetItem* item : ShownItems()) {
            WBSourceInfos infos = InfosOf(SourceOf(item));
            // Servers are passed over here: their boxes follow from their indexes in
            // UpdateStateOfSourceAndAncestors. Indexes not connected are left out, as they could
            // not answer.
            if (StateOf(item) == 0 && infos.index && infos.connectionState == kConnected) {
                SetItemState(item, 1);
                UpdateStateOfSourceAndAncestors(item);
                ticked = true;
            }
        }
        if (!ticked || !SetupSearch(mSearch, true)) {
            mCategoriesController->UpdateCategories();
            return;
        }
    }
    // A new round may show its own "Nothing to search for" alert once.
    mRefusalShown = false;
    WBPerformSearch(mSearch, mMaxResults, &SearchTabNotifier::NewResultsProc, UserData(),
                    &SearchTabNotifier::MatchesDataProc, UserData());
    mCategoriesController->UpdateCategories();
    // The search is now today's newest history entry.
    if (BookmarksView* bookmarks = BookmarksView::Shown())
        bookmarks->RefreshBookmarks(kBookmarkHistory);
    // Under way while an index is asked: a round with nothing to search for
    // (the field cleared) asks none and has ended already.
    ShowLaunchesAndSearch();
    // The preview gets the same words as the search, joined by spaces, and looks for them at once
    // if what it shows can be searched.
    if (mPreviewController) {
        // Every criterion row's text highlights in the preview.
        QStringList texts;
        for (int i = 0; i < mCriteria->CountCriteria(); ++i)
            if (const QString text = mCriteria->Row(i)->GetString(); !text.isEmpty())
                texts.push_back(text);
        mPreviewController->SetSearchString(texts.join(QLatin1Char(' ')));
        if (mPreviewController->SearchablePreview())
            mPreviewController->StartSearching();
    }
}

// Walks the whole tree, rows under collapsed servers included, unlike ShownItems. A connected
// server alone does not count; an index must be. With no source listed at all the answer is false,
// so an outline not yet filled is not reported as disconnected.
bool SearchTabController::NoIndexConnected() const
{
    bool listed = false;
    for (QTreeWidgetItemIterator it(mSourcesTable); *it; ++it) {
        WBSourceRef source = SourceOf(*it);
        if (!source)
            continue;
        listed = true;
        const WBSourceInfos infos = InfosOf(source);
        if (infos.kind != kKindStarter && infos.connectionState == kConnected)
            return false;
    }
    return listed;
}

// Tells whether a search should wait instead of asking the user to choose an index. Connected
// sources are passed over, since nothing about them is awaited.
bool SearchTabController::TickedSourceAwaited()
{
    for (QTreeWidgetItem* item : ShownItems()) {
        WBSourceRef source = SourceOf(item);
        if (!source)
            continue;
        const WBSourceInfos infos = InfosOf(source);
        if (infos.connectionState == kConnected)
            continue;
        if (StateOf(item) == 1)
            return true;
        // A running index that lost its connection is unticked until it is
        // back: it is still the user's choice.
        if (infos.kind != kKindStarter && (infos.runningState == kRunning || infos.runningState == kLaunchRequested) &&
            IsInAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false))
            return true;
    }
    return false;
}

void SearchTabController::NewResultsCallback()
{
    DisplayNumberOfResults();
    bool finished = false;
    WBCountMatches(mSearch, nullptr, nullptr, &finished, nullptr);
    if (finished) {
        mSearchDone = true;
        SetProcessing(false);
    }
    // Every delivery: the store made its categories anew.
    mCategoriesController->UpdateCategories();
    // A selection is made of row positions, which may stand for other documents in the new
    // results. It is cleared along with the preview before the model takes up the new count.
    mResultTable->clearSelection();
    mResultTable->scrollToTop();
    UpdatePreviewForRow(-1);
    mModel->Reload();
}

// An error is shown in place of a count, and each error case returns before the counting below.
void SearchTabController::DisplayNumberOfResults()
{
    int32_t shown = 0, notShown = 0, error = 0;
    WBCountMatches(mSearch, &shown, &notShown, nullptr, &error);
    if (error == kWBSearchErrorNoLocations) {
        SetCountText(QString(), false);
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, Text("No file or folder has been indexed"),
                                               Text("Wimbrel will only find information within indexed folders."),
                                               Text("OK"), QString(), QString(), 1);
        if (SearchCenterController* app = SearchCenterController::SharedInstance())
            app->RunFirstTime(true);
        return;
    }
    if (error == kWBSearchErrorQuery) {
        QApplication::beep();
        SetCountText(Text("Incorrect search string"), false);
        return;
    }
    if (error == kWBSearchErrorIndexRebuilding) {
        SetCountText(Text("The index is being rebuilt"), false);
        return;
    }
    if (error == kWBSearchErrorNothingToFind) {
        SetCountText(Text("Nothing to search for"), false);
        // Once per search, however many indexes refuse it.
        if (!mRefusalShown) {
            mRefusalShown = true;
            RunAlertPanelWithStyleAndDefaultButton(
                kAlertWarning, Text("Nothing to search for"),
                Text("Type at least one word that is not excluded: a lone *, \"\", | or -word finds nothing."),
                Text("OK"), QString(), QString(), 1);
        }
        return;
    }
    // Added in 64 bits: 2000000000 shown and 1000000000 not shown make 3000000000, which a 32-bit
    // sum cannot hold. The formatter takes 32 bits, so the text is capped at 2147483647.
    const int64_t total = static_cast<int64_t>(shown) + notShown;
    QString text;
    if (total == 0)
        text = Text("No item found");
    else if (total == 1)
        text = Text("1 item found");
    else
        text = Text("%@ items found")
                   .replace(QLatin1String("%@"),
                            IntegerFormatter::StringForIntValue(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX))));
    // With 1000 rows shown and 234 held back by the filter or limit the text is "1000 of 1234
    // items found", apart from digit grouping.
    if (shown < total)
        text = FillFormat(Text("%@ of %@"), {IntegerFormatter::StringForIntValue(shown), text});
    SetCountText(text, false);
}

void SearchTabController::MatchesDataCallback()
{
    DeliverContent();
    // Starts as an empty range. Rows reported for an earlier, longer list do no harm, because
    // RowsChanged cuts the range to the present count.
    int32_t first = 0, last = -1;
    if (WBIsMatchesInfoAvailable(mSearch, &first, &last))
        mModel->RowsChanged(first, last);
}

void SearchTabController::SetAutoselectSearchSources(const WBBookmark& bookmark)
{
    // Unticks every row below the root, under collapsed servers too, so that no earlier tick stays
    // mixed with the bookmark's sources.
    std::function<void(QTreeWidgetItem*)> untick = [&](QTreeWidgetItem* item) {
        for (int i = 0; i < item->childCount(); ++i) {
            SetItemState(item->child(i), 0);
            untick(item->child(i));
        }
    };
    untick(mSourcesTable->invisibleRootItem());
    mRestoreSearchSources.clear();
    for (const SourceDescription& source : bookmark.sources)
        mRestoreSearchSources.push_back({source.sourceID, source.kind, QString::fromStdString(source.name), true,
                                         false});
    // Ticks the sources that are already listed and connected. The others stay in
    // mRestoreSearchSources until SourceNotificationCallback reports them.
    AutoSelectSearchSources(mSourcesTable->invisibleRootItem());
}

// Sorting.

void SearchTabController::SortByColumnID(const QString& id, bool descending, bool now)
{
    // An unknown column ID changes nothing, neither the sort nor the settings.
    const int column = ResultListModel::ColumnForID(id);
    if (column < 0)
        return;
    mSortedColumnID = id;
    mSortCriterion = ResultListModel::ColumnSortCriterion(column);
    mSortDescending = descending;
    mColumnsSortOrder[id] = descending;
    // The settings hold all directions as one dictionary, so the whole map is written even though
    // one flag changed.
    PropertyListValue dict;
    dict.kind = PropertyListValue::kDict;
    for (const auto& [key, value] : mColumnsSortOrder) {
        PropertyListValue flag;
        flag.kind = PropertyListValue::kBool;
        flag.boolean = value;
        dict.keys.push_back(key.toStdString());
        dict.items.push_back(flag);
    }
    mDefaults.Preferences().SetValue(kColumnsSortOrderKey, dict);
    mDefaults.SetString(kSortColumnKey, id.toStdString());
    // After a sort the same position means another document, so the selection and preview cannot
    // be kept.
    mResultTable->clearSelection();
    mResultTable->scrollToTop();
    UpdatePreviewForRow(-1);
    mResultTable->horizontalHeader()->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    // With now false the choice is only recorded, as the constructor does before there is a
    // search. Otherwise the library puts the results in the new order and the model is reset to
    // match.
    if (now && mSearch) {
        WBRefineSearch(mSearch, mSortCriterion, mSortDescending, &SearchTabNotifier::NewResultsProc, UserData());
        mModel->Reload();
    }
}

void SearchTabController::ClickColumn(int column)
{
    const QString id = QString::fromLatin1(ResultListModel::ColumnID(column));
    // A different column takes the direction it last had, and the sorted one is turned round. From
    // rank descending, a first click on name sorts ascending by default, a second descending, and
    // a click on rank goes back to descending.
    bool descending = mColumnsSortOrder[id];
    if (id == mSortedColumnID)
        descending = !mSortDescending;
    SortByColumnID(id, descending, true);
}

// Sources outline.

WBSourceRef SearchTabController::SourceOf(const QTreeWidgetItem* item)
{
    // The outline's invisible root carries no handle and gives null; AutoSelectSearchSources
    // relies on that to pass over it and go on to its children.
    return item ? reinterpret_cast<WBSourceRef>(item->data(0, kSourceRole).value<quintptr>()) : nullptr;
}

int SearchTabController::StateOf(const QTreeWidgetItem* item) const
{
    return item->data(0, kStateRole).toInt();
}

void SearchTabController::SetItemState(QTreeWidgetItem* item, int state)
{
    // The former value is put back instead of false. ShowItem sets the same flag inside this call,
    // and clearing it there would let the outer caller's remaining changes pass for clicks.
    const bool updating = mUpdatingOutline;
    mUpdatingOutline = true;
    item->setData(0, kStateRole, state);
    ShowItem(item);
    mUpdatingOutline = updating;
}

// Draws the row from the stored state and the library's present infos. The check box follows the
// state, never the other way round, so a state must be set before this is called. A source that is
// not connected is shown in the placeholder colour.
void SearchTabController::ShowItem(QTreeWidgetItem* item)
{
    const bool updating = mUpdatingOutline;
    mUpdatingOutline = true;
    const int state = StateOf(item);
    item->setCheckState(0, state == 1 ? Qt::Checked : state == -1 ? Qt::PartiallyChecked : Qt::Unchecked);
    WBSourceInfos infos = InfosOf(SourceOf(item));
    item->setText(0, SourceDisplayName(SourceOf(item), mCenter ? WBGetLocalStarter(mCenter) : nullptr));
    item->setIcon(0, ProjectImage(infos.kind == 1 ? QStringLiteral("Machine") : QStringLiteral("Index")));
    item->setForeground(0, infos.connectionState == kConnected ? QApplication::palette().text()
                                                               : QApplication::palette().placeholderText());
    mUpdatingOutline = updating;
}

// Searches depth first through all levels below the given item, collapsed ones included, but does
// not test that item itself. Callers use it to look a row up again by its source after a question,
// when an old pointer may be stale.
QTreeWidgetItem* SearchTabController::FindItem(QTreeWidgetItem* under, WBSourceRef source) const
{
    for (int i = 0; i < under->childCount(); ++i) {
        QTreeWidgetItem* child = under->child(i);
        if (SourceOf(child) == source)
            return child;
        if (QTreeWidgetItem* found = FindItem(child, source))
            return found;
    }
    return nullptr;
}

QTreeWidgetItem* SearchTabController::NewItem(QTreeWidgetItem* parent, WBSourceRef source)
{
    const bool updating = mUpdatingOutline;
    mUpdatingOutline = true;
    auto* item = new QTreeWidgetItem(parent);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    // The source and state must be on the row before ShowItem, which reads both.
    item->setData(0, kSourceRole, QVariant::fromValue(reinterpret_cast<quintptr>(source)));
    item->setData(0, kStateRole, 0);
    ShowItem(item);
    mUpdatingOutline = updating;
    return item;
}

// Lists rows from top to bottom as the user sees them. With server A open over X and Y, and server
// B closed over Z, the result is A, X, Y, B. What is not listed here takes no part in a search.
std::vector<QTreeWidgetItem*> SearchTabController::ShownItems() const
{
    std::vector<QTreeWidgetItem*> shown;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        for (int i = 0; i < item->childCount(); ++i) {
            shown.push_back(item->child(i));
            if (item->child(i)->isExpanded())
                walk(item->child(i));
        }
    };
    walk(mSourcesTable->invisibleRootItem());
    return shown;
}

// Answers -2 for a source without a row, as -1 already means partly ticked.
int SearchTabController::CheckStateOf(WBSourceRef source) const
{
    QTreeWidgetItem* item = FindItem(mSourcesTable->invisibleRootItem(), source);
    return item ? StateOf(item) : -2;
}

void SearchTabController::OutlineItemChanged(QTreeWidgetItem* item)
{
    if (mUpdatingOutline)
        return;
    const int state = StateOf(item);
    const Qt::CheckState shown = state == 1 ? Qt::Checked : state == -1 ? Qt::PartiallyChecked : Qt::Unchecked;
    // A change that leaves box and state in agreement was no click on the box. After a click they
    // differ, because Qt has toggled the box while the state is still the old one.
    if (item->checkState(0) == shown)
        return;
    ShowItem(item); // the state follows the check box click below, not Qt's toggle
    ClickSourceCheckbox(SourceOf(item));
}

void SearchTabController::ClickSourceCheckbox(WBSourceRef source)
{
    QTreeWidgetItem* item = FindItem(mSourcesTable->invisibleRootItem(), source);
    if (!item)
        return;
    // Only an unticked row becomes ticked; a partly ticked server is cleared by the first click
    // and filled by the next. The click counts as explicit, so unticking also ends any wait for
    // the source.
    SetState(StateOf(item) == 0 ? 1 : 0, true, item, false);
    // A question asked on the way may have let the row go.
    if ((item = FindItem(mSourcesTable->invisibleRootItem(), source)))
        UpdateStateOfSourceAndAncestors(item);
}

// Kind and name together are accepted in place of the id, so a source that comes back under
// another id is still recognised.
bool SearchTabController::Matches(const RestoreSrc& entry, const WBSourceInfos& infos) const
{
    return entry.id == infos.sourceID || (entry.kind == infos.kind && entry.name == NameOf(infos));
}

// Applies a state to a row and then to everything below it. Ticking may connect a source or ask
// the user about a stopped one, and rows can disappear while that question is up, so callers must
// look their row up again before using it.
void SearchTabController::SetState(int state, bool explicitly, QTreeWidgetItem* item, bool ignoringUnavailable)
{
    WBSourceRef source = SourceOf(item);
    // The status is refreshed first, since the infos read next decide between connecting, asking
    // and leaving alone.
    WBUpdateSourceStatus(source);
    WBSourceInfos infos = InfosOf(source);
    // Without this an index the user has just unticked would be ticked again at the next source
    // notification.
    if (state == 0 && explicitly)
        std::erase_if(mRestoreSearchSources,
                      [&](const RestoreSrc& entry) { return entry.selectSelf && Matches(entry, infos); });
    if (state == 1) {
        if (infos.kind == kKindStarter) {
            SetItemState(item, 1);
            // The server's indexes may not be listed yet. With selectChildren noted,
            // SourceNotificationCallback puts each one that appears under it on the waiting list.
            AddAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), false, true);
            WBConnectSource(source, true, false);
        } else if (infos.runningState != kRunning) {
            const QString name = DisplayNames::LocalizedSourceName(infos.name);
            int answer = RunAlertPanelWithStyleAndDefaultButton(
                kAlertWarning, Text("The index \u201c%@\u201d is stopped").replace(QLatin1String("%@"), name),
                QString(), QCoreApplication::translate("Setting", "Start"), Text("Cancel"), QString(), 1);
            // The outline changes while the question is up: an index
            // gone meanwhile (its row deleted) is neither launched nor
            // looked at again.
            item = FindItem(mSourcesTable->invisibleRootItem(), source);
            if (!item)
                return;
            if (answer == kAlertDefaultReturn) {
                // The row is not ticked yet. The entry waits until the launched index is
                // connected, and AutoSelectSearchSources then ticks it.
                AddAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false);
                WBLaunchSource(source, false, false);
            }
        } else if (!ignoringUnavailable || infos.connectionState == kConnected) {
            // An index clicked on its own is ticked even before it is connected. Ticked along with
            // its server, it is left out unless it is connected.
            SetItemState(item, 1);
            WBConnectSource(source, true, false);
        }
    } else {
        SetItemState(item, state);
    }
    // Children by their sources: the question of one may remove rows.
    std::vector<WBSourceRef> children;
    for (int i = 0; i < item->childCount(); ++i)
        children.push_back(SourceOf(item->child(i)));
    for (WBSourceRef child : children)
        if (QTreeWidgetItem* found = FindItem(mSourcesTable->invisibleRootItem(), child))
            SetState(state, explicitly, found, state == 1);
}

// Climbs from the row to the top and works out each server's box from its direct children; index
// rows on the way are left alone. The second counter takes in ticked children too: with two of
// three ticked the counts are 2 and 2, which gives -1. A server without children gets 0.
void SearchTabController::UpdateStateOfSourceAndAncestors(QTreeWidgetItem* item)
{
    for (; item && item != mSourcesTable->invisibleRootItem(); item = item->parent()) {
        if (InfosOf(SourceOf(item)).kind != kKindStarter)
            continue;
        int ticked = 0, partly = 0;
        for (int i = 0; i < item->childCount(); ++i) {
            const int state = StateOf(item->child(i));
            ticked += state == 1;
            partly += state != 0;
        }
        const int count = item->childCount();
        SetItemState(item, count > 0 && ticked == count ? 1 : partly > 0 ? -1 : 0);
    }
}

void SearchTabController::AddAutoselectSearchSources(int id, int kind, const QString& name, bool selectSelf,
                                                    bool selectChildren)
{
    // One entry per source: a second request only adds its flags to the entry there is, and never
    // takes one away.
    for (RestoreSrc& entry : mRestoreSearchSources)
        if (entry.id == id || (entry.kind == kind && entry.name == name)) {
            entry.selectSelf = entry.selectSelf || selectSelf;
            entry.selectChildren = entry.selectChildren || selectChildren;
            return;
        }
    mRestoreSearchSources.push_back({id, kind, name, selectSelf, selectChildren});
    // Tried at once, so a source already connected is ticked and its entry may be gone again when
    // this returns.
    AutoSelectSearchSources(mSourcesTable->invisibleRootItem());
}

bool SearchTabController::IsInAutoselectSearchSources(int id, int kind, const QString& name, bool selectSelf,
                                                      bool selectChildren) const
{
    // The first matching entry decides. True needs at least one flag that is both asked for and
    // set in the entry.
    for (const RestoreSrc& entry : mRestoreSearchSources)
        if (entry.id == id || (entry.kind == kind && entry.name == name))
            return (selectSelf && entry.selectSelf) || (selectChildren && entry.selectChildren);
    return false;
}

// Walks the outline and settles the waiting entries that each row can satisfy. An entry is erased
// once it is settled, which is what lets a held search start.
void SearchTabController::AutoSelectSearchSources(QTreeWidgetItem* item)
{
    if (WBSourceRef source = SourceOf(item)) {
        WBSourceInfos infos = InfosOf(source);
        for (auto entry = mRestoreSearchSources.begin(); entry != mRestoreSearchSources.end();) {
            if (!entry->selectSelf || !Matches(*entry, infos)) {
                ++entry;
                continue;
            }
            if (infos.kind != kKindStarter) {
                // Not ready yet: the entry stays, and a later notification tries it again.
                if (infos.connectionState != kConnected) {
                    ++entry;
                    continue;
                }
                SetItemState(item, 1);
            } else if (infos.connectionState != 0) {
                SetItemState(item, 1);
            } else {
                // The server is asked to connect, and its own flag is dropped so that later passes
                // do not ask again. The entry lives on only if it still wants the children and
                // none is listed.
                entry->selectSelf = false;
                WBConnectSource(source, true, false);
            }
            // An entry left asking for nothing would hold back the search
            // that waits for the list to empty.
            if (infos.kind != kKindStarter || item->childCount() > 0 || (!entry->selectSelf && !entry->selectChildren))
                entry = mRestoreSearchSources.erase(entry);
            else
                ++entry;
            UpdateStateOfSourceAndAncestors(item);
            item->setExpanded(true);
        }
    }
    for (int i = 0; i < item->childCount(); ++i)
        AutoSelectSearchSources(item->child(i));
}

void SearchTabController::SourceNotificationCallback()
{
    QTreeWidgetItem* root = mSourcesTable->invisibleRootItem();
    // A tab with nothing ticked and nothing waiting is being filled for the first time, and its
    // new indexes are all to be ticked. This is settled before the loop, because the loop itself
    // adds to the waiting list.
    bool firstFill = mRestoreSearchSources.empty();
    for (QTreeWidgetItem* item : ShownItems())
        if (StateOf(item) == 1)
            firstFill = false;
    bool changed = false;
    std::vector<QTreeWidgetItem*> toExpand;
    // Changes are taken one by one until the library hands back no source. One notification may
    // stand for several changes, so stopping early would leave some unread.
    for (;;) {
        WBSourceRef source = nullptr;
        bool removed = false;
        WBGetSourceChange(mCenter, UserData(), &source, &removed);
        if (!source)
            break;
        changed = true;
        QTreeWidgetItem* parent = root;
        WBSourceInfos infos = InfosOf(source);
        if (infos.parent) {
            parent = FindItem(root, infos.parent);
            if (!parent)
                continue; // no place in the tree
        }
        QTreeWidgetItem* item = FindItem(parent, source);
        if (removed) {
            // A ticked index that goes (its server ended and was launched
            // again) is ticked again when it comes back.
            if (item && StateOf(item) == 1 && infos.kind != kKindStarter &&
                !IsInAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false))
                mRestoreSearchSources.push_back({infos.sourceID, infos.kind, NameOf(infos), true, false});
            // Noted before the delete, after which the pointer says nothing useful. Deleting the
            // item takes its row out of the tree, so the parent's box is then worked out from the
            // rows left.
            const bool listed = item != nullptr;
            delete item;
            // The server's box follows the indexes it has left.
            if (listed && parent != root)
                UpdateStateOfSourceAndAncestors(parent);
            continue;
        }
        if (!item) {
            item = NewItem(parent, source);
            // Opened after the loop. Under a closed parent the new rows would be missing from
            // ShownItems and so from the search.
            toExpand.push_back(parent);
            if (firstFill && infos.kind != kKindStarter)
                AddAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false);
        }
        // An index that lost its connection is unticked, but its tick is first moved to the
        // waiting list. The state is read before SetState clears it, and since that call is not
        // explicit it leaves the new entry in place.
        if (infos.kind != kKindStarter && infos.connectionState != kConnected) {
            if (StateOf(item) == 1)
                AddAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false);
            SetState(0, false, item, false);
        }
        ShowItem(item);
        UpdateStateOfSourceAndAncestors(item);
        // A server ticked by the user passes its tick on to indexes that appear later.
        if (WBSourceRef parentSource = SourceOf(parent)) {
            WBSourceInfos parentInfos = InfosOf(parentSource);
            if (IsInAutoselectSearchSources(parentInfos.sourceID, parentInfos.kind, NameOf(parentInfos), false, true))
                AddAutoselectSearchSources(infos.sourceID, infos.kind, NameOf(infos), true, false);
        }
    }
    int32_t stopped = 0, launching = 0, running = 0, failed = 0, quitting = 0;
    WBGetSyntheticSourceInfo(mCenter, &stopped, &launching, &running, &failed, &quitting);
    // Comes before the early return because launch counts can change without any change in the
    // list of sources.
    SetLaunchingSources(launching, failed);
    if (!changed)
        return;
    const bool notConnected = NoIndexConnected();
    if (notConnected != mIndexStatus->NotConnected()) {
        mIndexStatus->SetNotConnected(notConnected);
        mIndexStatus->Timer();
    }
    for (QTreeWidgetItem* parent : toExpand)
        parent->setExpanded(true);
    if (root->childCount() > 0)
        root->child(0)->setExpanded(true);
    // Runs before the test below, since it may settle the last waiting entries and so free the
    // held search.
    if (!mRestoreSearchSources.empty())
        AutoSelectSearchSources(root);
    if (mPerformSearchWhenSearchSourcesReady && running > 0 && launching == 0 && mRestoreSearchSources.empty()) {
        // Cleared before the call, because PerformSearch may set it again if the sources turn out
        // not to be ready after all.
        mPerformSearchWhenSearchSourcesReady = false;
        PerformSearch(false);
    }
}

// Starts no search itself: it brings the launch message and the progress bar up to date with the
// library's counts.
void SearchTabController::ShowLaunchesAndSearch()
{
    int32_t stopped = 0, launching = 0, running = 0, failed = 0, quitting = 0;
    WBGetSyntheticSourceInfo(mCenter, &stopped, &launching, &running, &failed, &quitting);
    SetLaunchingSources(launching, failed);
}

void SearchTabController::SetLaunchingSources(int launching, int failed)
{
    // A search still waiting on an index stays shown under way.
    const bool searching = !SearchFinished();
    // A failure is shown ahead of launches still going on: with one failed and two launching the
    // text is "Launching failed".
    if (failed > 0) {
        SetCountText(Text("Launching failed"), true);
        SetProcessing(searching);
    } else if (launching > 0) {
        SetCountText(launching == 1 ? Text("Launching indexer")
                                    : Text("Launching %d indexers").replace(QLatin1String("%d"),
                                                                            QString::number(launching)),
                     true);
        SetProcessing(true);
    } else {
        // Only an old launch message is wiped; a result count, aligned left, stays.
        if (mResultCountField->alignment() & Qt::AlignRight)
            SetCountText(QString(), false);
        SetProcessing(searching);
    }
}

// Criteria, naming, bookmarks and toolbar items.

QLineEdit* SearchTabController::CriterionField() const
{
    return mCriteria->Row(0)->TextField();
}

int SearchTabController::CountCriteria() const
{
    return mCriteria->CountCriteria();
}

void SearchTabController::SetDefaultTabName(const QString& name)
{
    mDefaultTabName = name;
    emit tabNameChanged(TabLabel());
}

// The flags choose which parts of the bookmark are taken over, and onlyBasic restores the fields
// with empty texts. performSearch has an effect only together with sources, as the method ends
// before it otherwise.
void SearchTabController::SetupWithBookmark(WBBookmark* bookmark, bool sources, bool criteria, bool onlyBasic,
                                            bool categories, bool performSearch)
{
    if (!bookmark || bookmark->kind != kBookmarkSearch)
        return;
    bookmark->UpdateDateRun();
    // The single search field is not shown in criteria mode: a simple
    // search fills it and leaves the rows as they are.
    if (criteria && bookmark->simpleSearch && !bookmark->queries.empty()) {
        const WBQuery& query = bookmark->queries.front();
        mSimpleSearch->SetSearchOnFields(query.fields);
        mSimpleSearch->Field()->setText(onlyBasic ? QString() : QString::fromStdString(query.string));
    } else if (criteria) {
        // The rows are brought to the number of queries by adding and removing at the end: three
        // queries on a single row add two. At least one row stays, which the uses of Row(0) depend
        // on.
        const int wanted = std::max<int>(1, static_cast<int>(bookmark->queries.size()));
        while (mCriteria->CountCriteria() < wanted)
            mCriteria->AddCriterion(mCriteria->Row(mCriteria->CountCriteria() - 1)->View());
        while (mCriteria->CountCriteria() > wanted)
            mCriteria->RemoveCriterion(mCriteria->Row(mCriteria->CountCriteria() - 1)->View());
        for (size_t i = 0; i < bookmark->queries.size(); ++i) {
            const WBQuery& query = bookmark->queries[i];
            mCriteria->Row(static_cast<int>(i))
                ->SetupFields(query.fields, query.searchOperator, query.proximity,
                              onlyBasic ? QString() : QString::fromStdString(query.string));
        }
    }
    if (categories)
        WBSetFilteringCategoriesFromBookmark(mSearch, bookmark);
    if (!sources)
        return;
    // A bookmark without sources leaves the present ticks alone.
    if (!bookmark->sources.empty())
        SetAutoselectSearchSources(*bookmark);
    // Also cancels a search still held back from earlier when this call asks for none.
    mPerformSearchWhenSearchSourcesReady = performSearch;
    int32_t stopped = 0, launching = 0, running = 0, failed = 0, quitting = 0;
    WBGetSyntheticSourceInfo(mCenter, &stopped, &launching, &running, &failed, &quitting);
    // Searches at once if no source is awaited or launching; otherwise the flag stays set and
    // SourceNotificationCallback starts the search later. It is cleared first for the same reason
    // as there.
    if (mPerformSearchWhenSearchSourcesReady && mSourcesTable->invisibleRootItem()->childCount() > 0 && running > 0 &&
        launching == 0 && mRestoreSearchSources.empty()) {
        mPerformSearchWhenSearchSourcesReady = false;
        PerformSearch(false);
    }
}

// Toolbar and menu calls go to mResultActions, which is made at the very end of the constructor,
// so they need a fully built tab.
bool SearchTabController::ValidateToolbarItem(const QString& identifier) const
{
    return mResultActions->ValidateToolbarItem(identifier);
}

void SearchTabController::ToolbarActionWithIdentifier(const QString& identifier, bool toggleMode)
{
    mResultActions->ToolbarActionWithIdentifier(identifier, toggleMode);
}

bool SearchTabController::ValidateMenuItem(const QString& command, QString* title, bool* checked) const
{
    return mResultActions->ValidateMenuItem(command, title, checked);
}

bool SearchTabController::PerformCommand(const QString& command)
{
    return mResultActions->PerformCommand(command);
}

bool SearchTabController::IndexStatusVisible() const
{
    return mTabLayout->IndexStatusVisible();
}

void SearchTabController::ToggleIndexStatus()
{
    mTabLayout->ToggleIndexStatus();
    if (mTabLayout->IndexStatusVisible())
        mIndexStatus->Timer();
}
