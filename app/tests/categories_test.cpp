// The categories panel of a search tab over a scripted index server whose
// answers carry chosen kinds and dates: the More row, the relevance limit
// and the date filter with its histogram.

#include <gtest/gtest.h>

#include <QDateEdit>
#include <QMouseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QSlider>
#include <QTimer>

#include <cmath>
#include <memory>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/categoriesviews.h"
#include "app/searchwindow/datefilter.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/categoriessupport.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "app/tests/support/tabharness.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

constexpr char kKind[] = "!WBCategoryKind!Type!";
// Seconds in a day. Half of it, added to a local midnight, dates a document at about noon, so a
// clock change of an hour cannot push it into a neighbouring day.
constexpr int64_t kDay = 86400;

// n documents spread over the first `kinds` item types, dated days ago.
std::vector<ScriptedHits::Doc> Documents(int n, int kinds, const std::vector<int>& daysAgo)
{
    // `kinds` and the size of `daysAgo` are used as divisors below, so neither may be zero once n
    // is positive.
    std::vector<ScriptedHits::Doc> docs;
    const int64_t now = WBClientNow();
    for (int i = 0; i < n; ++i) {
        ScriptedHits::Doc doc;
        doc.id = i + 1;
        // Ranks fall by 0.01 per document, so no two are equal and the first is the most relevant:
        // 0.9, 0.89, and 0.61 for the thirtieth.
        doc.rank = 0.9 - 0.01 * i;
        doc.path = "/docs/doc" + std::to_string(i + 1) + ".txt";
        // Kinds are dealt out in turn, so they come out even when n is a multiple of `kinds`: 12
        // documents over 3 kinds give 4 of each, 14 over 7 give 2 of each.
        doc.itemType = i % kinds;
        // Ages cycle as the kinds do: 9 documents over {1, 40, 800} give three of each age. The
        // offset is negated because the list counts days back from now.
        doc.date = WBLocalMidnight(now, -daysAgo[i % daysAgo.size()]) + kDay / 2;
        docs.push_back(doc);
    }
    return docs;
}

// Delivers the event synchronously through sendEvent, so the widget has handled it when this
// returns. `at` is in the widget's own coordinates; item views therefore need their viewport
// passed, not the view itself.
void Mouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::KeyboardModifiers modifiers = {},
           Qt::MouseButton button = Qt::LeftButton)
{
    // Qt's buttons() describes the state after the event, so a release reports none held while a
    // press, move or double click reports the button as down.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, modifiers);
    QApplication::sendEvent(widget, &event);
}

// Each test calls Start first, which builds the server, the connected source and the tab and runs
// one search. Until then mTab is null and Panel() must not be used.
class Categories : public ::testing::Test {
protected:
    // Returns void because the ASSERT_TRUE at the end needs it. A maxResults of 0 means no limit.
    void Start(std::vector<ScriptedHits::Doc> docs, long long maxResults = 1000)
    {
        // The server has to exist before the source is added, since the source is given the port
        // the server reports.
        mServer = std::make_unique<ScriptedServer>(
            ScriptedServer::IndexServer(ScriptedHits::ServingDocuments(std::move(docs))));
        mHarness = std::make_unique<TabHarness>(true);
        mSource = mHarness->Center()->AddQuerySource(1, "127.0.0.1", mServer->Port(), false, true, false, false,
                                                     false, true, false, "", "index", nullptr, false);
        mSource->Connect(false, false);
        mDefaults = &mHarness->Defaults();
        // Stored before the tab is opened and searches, so the limit is already in place for the
        // first query.
        mDefaults->SetInteger("maxResults", maxResults);
        mTab = mHarness->Open(mSource, QSize(1000, 700));
        mWindow = mHarness->Window();
        // Only the change to true is added, so mSearches goes up once when processing starts and
        // not again when it ends. Tests compare it with a value taken earlier and do not rely on
        // its absolute number.
        QObject::connect(mTab, &SearchTabController::processingChanged, [this](bool on) { mSearches += on; });
        ASSERT_TRUE(mHarness->Search("query"));
    }
    // Drops the harness while the server and the scratch home still exist. The raw pointers taken
    // from it must not be used afterwards.
    void TearDown() override { mHarness.reset(); }
    bool Done() { return mHarness->Done(); }
    CategoriesController& Panel() { return *mTab->Categories(); }
    QStringList Names(const char* key) { return SectionNames(Panel(), key); }
    // Counts the top-level rows of a section that are set as filters. Rows below them are not
    // visited, and rows without a category are skipped. The section must exist, as its model is
    // used unchecked.
    int Filtering(const char* key)
    {
        int filtering = 0;
        CategoryModel* model = Panel().SectionModel(key);
        for (int row = 0; row < model->rowCount(); ++row)
            if (CategoryItem* item = model->ItemOf(model->index(row, 0)); item && item->Category()) {
                // Starts as false for each row; the filter flag is the only output asked for, the
                // others are passed as null.
                bool on = false;
                WBGetSubcategoryInfos(item->Category(), nullptr, nullptr, nullptr, nullptr, nullptr, &on, nullptr,
                                      nullptr, nullptr);
                filtering += on;
            }
        return filtering;
    }

    // Members are destroyed in reverse order, so the scratch home declared first outlives both the
    // server and the harness.
    ScratchHome mHome;
    std::unique_ptr<ScriptedServer> mServer;
    std::unique_ptr<TabHarness> mHarness;
    // This pointer and the ones below are borrowed, set by Start and not deleted here.
    SearchSource* mSource = nullptr;
    UserDefaults* mDefaults = nullptr;
    QMainWindow* mWindow = nullptr;
    SearchTabController* mTab = nullptr;
    int mSearches = 0;
};

TEST_F(Categories, SixKindsAreAllShown)
{
    // Two documents for each of six kinds. Six is the largest number shown in full; the next test
    // has one kind more.
    Start(Documents(12, 6, {1}));
    EXPECT_EQ(Names(kKind).size(), 6) << Names(kKind).join(", ").toStdString();
    EXPECT_FALSE(Names(kKind).contains("More\u2026"));
}

TEST_F(Categories, SevenKindsShowFiveAndMoreWhichShowsAllSelectsNothingAndFiltersNothing)
{
    Start(Documents(14, 7, {1}));
    QStringList names = Names(kKind);
    // Five kinds plus the More row make six entries, so a seventh kind does not lengthen the list.
    ASSERT_EQ(names.size(), 6) << names.join(", ").toStdString();
    EXPECT_EQ(names.last().toStdString(), "More\u2026");
    // Text and search count are taken before the row is chosen, to show below that choosing More
    // changes neither.
    const QString count = mTab->CountText();
    const int searches = mSearches;

    CategoryTable* table = Panel().SectionTable(kKind);
    const QModelIndex more = table->ShownRows().back();
    // Selecting through the selection model takes the path of a selection change without needing a
    // mouse position.
    table->selectionModel()->select(more, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Lets queued work run first, so that a search or a selection change posted by the choice
    // would show up in the checks below.
    QCoreApplication::processEvents();
    names = Names(kKind);
    EXPECT_EQ(names.size(), 7) << names.join(", ").toStdString();
    EXPECT_FALSE(names.contains("More\u2026"));
    EXPECT_FALSE(table->selectionModel()->hasSelection());
    EXPECT_EQ(Filtering(kKind), 0);
    EXPECT_EQ(mTab->CountText(), count);
    EXPECT_EQ(mSearches, searches);
    // The section grew to its seven rows.
    EXPECT_EQ(Panel().SectionView(kKind)->ContentHeight(), 7 * table->RowHeight());
    // It stays unshortened across an update.
    Panel().UpdateCategories();
    EXPECT_EQ(Names(kKind).size(), 7);
}

TEST_F(Categories, TickingAKindFiltersAndTheHeaderClearsThenCollapses)
{
    Start(Documents(12, 3, {1}));
    EXPECT_EQ(mTab->CountText().toStdString(), "12 items found");
    CategoryTable* table = Panel().SectionTable(kKind);
    RootCatView* section = Panel().SectionView(kKind);
    EXPECT_EQ(section->Title().toStdString(), "12 items, by Kind");
    EXPECT_EQ(Panel().RelevanceView()->Title().toStdString(), "12 items, by Relevance");
    // This index is used only until the filter is set. The update that follows can rebuild the
    // rows, so later steps ask the table for its front row again.
    const QModelIndex pdf = table->ShownRows().front();
    ASSERT_EQ(pdf.data().toString().toStdString(), "PDF");
    EXPECT_EQ(pdf.siblingAtColumn(CategoryModel::kCount).data().toString().toStdString(), "4");
    table->selectionModel()->select(pdf, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The new count arrives with the answer of the server, so the text is polled for up to ten
    // seconds.
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "4 of 12 items found"; }, 10000))
        << mTab->CountText().toStdString();
    // Shown after the update that followed: still ticked, the title counts
    // before filtering.
    table = Panel().SectionTable(kKind);
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(Filtering(kKind), 1);
    EXPECT_EQ(section->Title().toStdString(), "12 items, by Kind");
    SaveScreenshot(mWindow, "categories-filtered");

    // With a filter set, the first click on the header only clears it and leaves the section open.
    // The second click finds no filter and collapses.
    section->ClickHeader();
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "12 items found"; }, 10000));
    EXPECT_TRUE(section->Expanded());
    EXPECT_EQ(Filtering(kKind), 0);
    section->ClickHeader();
    EXPECT_FALSE(section->Expanded());
    // The section moved first when filtered, so changes animate.
    EXPECT_TRUE(PumpUntil([&] { return !Panel().Cascade()->Animating(); }, 5000));
    // The height is checked only after the cascade has stopped, because it is still changing
    // during the animation.
    EXPECT_EQ(section->height(), RootCatView::kCollapsedHeight);
    EXPECT_TRUE(mDefaults->GetBool(std::string("CategoryCollapse") + kKind));

    // A collapsed section whose root holds a filter shows expanded after
    // the next update.
    section->Expand(true);
    table->selectionModel()->select(table->ShownRows().front(),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "4 of 12 items found"; }, 10000));
    // Written straight to the defaults, so the stored state says collapsed while the filter is on.
    // The update then has to let the filter win.
    mDefaults->SetBool(std::string("CategoryCollapse") + kKind, true);
    Panel().UpdateCategories();
    EXPECT_TRUE(section->Expanded());
}

TEST_F(Categories, TheRelevanceSliderSetsTheLimitOnceAndAnUnchangedLimitSearchesNothing)
{
    // The limit of 0 lets all 30 documents through at first, so that a limit of 10 is a visible
    // change.
    Start(Documents(30, 2, {1}), 0);
    QSlider* slider = Panel().RelevanceSlider();
    // A limit of 0: the slider at its end.
    EXPECT_EQ(slider->value(), slider->maximum());
    EXPECT_EQ(Panel().RelevanceField()->text().toStdString(), "Show all items");

    int searches = mSearches;
    Panel().SetRelevanceSliderValue(1.0); // 10
    slider->setValue(slider->value() + 1); // a user's step: the limit follows
    const int limit = Panel().CalcMaxResults(Panel().RelevanceSliderValue());
    EXPECT_EQ(limit, 10);
    EXPECT_EQ(Panel().RelevanceField()->text().toStdString(), "10 most relevant items");
    // The limit reaches the tab some time after the slider moves, so it is waited for before the
    // search itself is.
    ASSERT_TRUE(PumpUntil([&] { return mTab->GetMaxResults() == 10; }, 5000));
    ASSERT_TRUE(Done());
    // The slider was moved twice, yet just one search may have started.
    EXPECT_EQ(mSearches, searches + 1);
    EXPECT_EQ(mTab->CountText().toStdString(), "10 of 30 items found");
    // The title keeps counting the 30 items found before the limit, while the tab's text counts
    // the 10 shown.
    EXPECT_EQ(Panel().RelevanceView()->Title().toStdString(), "30 items, by Relevance");

    // Another value giving the same limit searches nothing.
    searches = mSearches;
    // One step back lands on the value set for 1.0, which maps to 10 as well.
    slider->setValue(slider->value() - 1);
    // The condition never holds, so this pumps events for the full 300 ms and gives a delayed
    // search time to start.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(mTab->GetMaxResults(), 10);
    EXPECT_EQ(mSearches, searches);
    // An update leaves a slider that already maps to the limit alone.
    const int value = slider->value();
    // Several slider values share the limit of 10. The update must not move the slider to another
    // one of them.
    Panel().UpdateCategories();
    EXPECT_EQ(slider->value(), value);
}

TEST_F(Categories, TheDateSlidersFilterOnBucketsAndTheFullRangeIsNoFilter)
{
    // Three documents for each of the ages 1, 40 and 800 days.
    Start(Documents(9, 1, {1, 40, 800}));
    DateFilter* dates = Panel().Dates();
    const DateFilter::Buckets buckets = dates->CollectDateCategories();
    const int n = static_cast<int>(buckets.handles.size());
    ASSERT_GT(n, 20);
    // Both ends: no filter, nothing highlighted.
    EXPECT_TRUE(dates->WillSelectDateCategories().empty());
    EXPECT_EQ(dates->Histogram()->From(), -1);
    int total = 0;
    for (int32_t count : dates->Histogram()->Counts())
        total += count;
    // Every document has to land in exactly one bucket, the 800-day-old ones included.
    EXPECT_EQ(total, 9);
    EXPECT_EQ(dates->TextField(2)->text().toStdString(), "Today");

    // Both on the bucket of yesterday: its first and last day.
    const double yesterday = 1.0 - 1.5 / n;
    // Position 1.0 is the newest end and each bucket is 1/n wide, so the middle of bucket i lies
    // at 1 - (i + 0.5)/n. With n = 30, bucket 1 has its middle at 0.95.
    ASSERT_EQ(DateFilter::BucketIndex(yesterday, n), 1);
    dates->HistoAction(yesterday, yesterday);
    EXPECT_EQ(dates->Histogram()->From(), 1);
    EXPECT_EQ(dates->Histogram()->To(), 1);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the word.
    EXPECT_EQ(dates->TextField(1)->text().toStdString().rfind("Yesterday", 0), 0u);
    // Taken from the same clock that dated the documents, so both agree on which day is yesterday.
    const QDate day = QDateTime::fromSecsSinceEpoch(WBClientNow()).date().addDays(-1);
    EXPECT_EQ(dates->DateField(1)->date(), day);
    EXPECT_EQ(dates->DateField(2)->date(), day);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "3 of 9 items found"; }, 10000))
        << mTab->CountText().toStdString();
    // Nine is the length of "Yesterday"; the rest of the label is covered by the check of its
    // ending.
    EXPECT_EQ(dates->LabelForDateValue(yesterday, true).toStdString().substr(0, 9), "Yesterday");
    EXPECT_TRUE(dates->LabelForDateValue(yesterday, true).endsWith(": 3 items"));

    // A double click selects everything: the filter goes.
    dates->HistoAction(0, 1);
    EXPECT_TRUE(dates->WillSelectDateCategories().empty());
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "9 items found"; }, 10000))
        << mTab->CountText().toStdString();
    EXPECT_EQ(dates->Histogram()->From(), -1);
}

TEST_F(Categories, ASearchWithoutResultsHasAnEmptyHistogramAndNoFilter)
{
    Start({});
    DateFilter* dates = Panel().Dates();
    EXPECT_EQ(mTab->CountText().toStdString(), "No item found");
    // An empty list of counts passes as well: the histogram may have no buckets or only empty
    // ones.
    for (int32_t count : dates->Histogram()->Counts())
        EXPECT_EQ(count, 0);
    EXPECT_TRUE(dates->WillSelectDateCategories().empty());
    // Moving the sliders over an empty result must be harmless. The pump after it leaves time for
    // a search that would change the text.
    dates->HistoAction(0.5, 0.5);
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(mTab->CountText().toStdString(), "No item found");
}

TEST_F(Categories, TheHistogramSelectsBucketsWithTheMouse)
{
    Start(Documents(9, 1, {1, 40, 800}));
    DateFilter* dates = Panel().Dates();
    HistoView* histogram = dates->Histogram();
    const int n = static_cast<int>(histogram->Counts().size());
    ASSERT_GT(n, 20);
    const int width = histogram->width();
    // More pixels than buckets, so each bucket can be hit by its middle. With 30 buckets on 300
    // pixels, bucket 0 is aimed at x = 295 and bucket 1 at x = 285.
    ASSERT_GT(width, n);
    // The x of the middle of bucket i (bucket 0 at the right edge).
    auto x = [&](int i) { return static_cast<int>((n - 1 - i + 0.5) * width / n); };

    // A click: both sliders on the bucket under the mouse.
    Mouse(histogram, QEvent::MouseButtonPress, QPoint(x(1), 5));
    Mouse(histogram, QEvent::MouseButtonRelease, QPoint(x(1), 5));
    EXPECT_EQ(histogram->From(), 1);
    EXPECT_EQ(histogram->To(), 1);
    // A drag moves both along; with Shift the first end stays.
    Mouse(histogram, QEvent::MouseButtonPress, QPoint(x(3), 5));
    Mouse(histogram, QEvent::MouseMove, QPoint(x(5), 5));
    EXPECT_EQ(histogram->From(), 5);
    EXPECT_EQ(histogram->To(), 5);
    // Shift holds the end at bucket 5 and moves the other to 8, so the selection becomes a range.
    Mouse(histogram, QEvent::MouseMove, QPoint(x(8), 5), Qt::ShiftModifier);
    Mouse(histogram, QEvent::MouseButtonRelease, QPoint(x(8), 5), Qt::ShiftModifier);
    EXPECT_EQ(histogram->From(), 5);
    EXPECT_EQ(histogram->To(), 8);
    // The sliders must agree with the highlighted range; they are compared by bucket because their
    // exact positions within one do not matter.
    EXPECT_EQ(DateFilter::BucketIndex(dates->SliderValue(1), n), 5);
    EXPECT_EQ(DateFilter::BucketIndex(dates->SliderValue(2), n), 8);
    // What buckets 5 to 8 hold depends on how the dates are divided, so the expected count is
    // summed from the histogram itself.
    int inRange = 0;
    for (int i = 5; i <= 8; ++i)
        inRange += histogram->Counts()[i];
    const QString filtered = QString("%1 of 9 items found").arg(inRange);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == filtered; }, 10000)) << mTab->CountText().toStdString();
    // A double click selects everything: no filter.
    Mouse(histogram, QEvent::MouseButtonDblClick, QPoint(x(2), 5));
    Mouse(histogram, QEvent::MouseButtonRelease, QPoint(x(2), 5));
    EXPECT_EQ(histogram->From(), -1);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "9 items found"; }, 10000))
        << mTab->CountText().toStdString();
}

TEST_F(Categories, AClickOnASelectedRowDeselectsItAndExpandedRowsStayExpanded)
{
    // The paths are rewritten so that odd indexes go to alpha and even ones to beta, three
    // documents each under /docs.
    std::vector<ScriptedHits::Doc> docs = Documents(6, 2, {1});
    for (size_t i = 0; i < docs.size(); ++i)
        docs[i].path = std::string("/docs/") + (i % 2 ? "alpha" : "beta") + "/doc" + std::to_string(i) + ".txt";
    Start(docs);
    const char* location = "!WBCategoryKind!Location!";
    CategoryTable* table = Panel().SectionTable(location);
    // The folder row shows its two subfolders.
    ASSERT_EQ(table->ShownRows().size(), 3u);
    const QModelIndex folder = table->ShownRows().front();
    ASSERT_TRUE(table->model()->hasChildren(folder));
    // Three rows of equal height are shown, so collapsing to the folder row alone must leave a
    // third of this.
    const int before = Panel().SectionView(location)->ContentHeight();
    table->collapse(folder);
    EXPECT_EQ(table->ShownRows().size(), 1u);
    EXPECT_EQ(Panel().SectionView(location)->ContentHeight(), before / 3);
    // Kept in the store: collapsed after the next update too.
    Panel().UpdateCategories();
    table = Panel().SectionTable(location);
    EXPECT_EQ(table->ShownRows().size(), 1u);
    table->expand(table->ShownRows().front());
    Panel().UpdateCategories();
    EXPECT_EQ(table->ShownRows().size(), 3u);

    // A click selects a row (a filter), a second click deselects it.
    const QModelIndex alpha = table->ShownRows()[1];
    // visualRect is given in viewport coordinates, which is why the clicks are sent to the
    // viewport.
    const QPoint at = table->visualRect(alpha).center();
    Mouse(table->viewport(), QEvent::MouseButtonPress, at);
    Mouse(table->viewport(), QEvent::MouseButtonRelease, at);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "3 of 6 items found"; }, 10000))
        << mTab->CountText().toStdString();
    // Table, row and position are fetched again because the filter caused an update that may have
    // rebuilt the rows.
    table = Panel().SectionTable(location);
    const QPoint again = table->visualRect(table->ShownRows()[1]).center();
    Mouse(table->viewport(), QEvent::MouseButtonPress, again);
    Mouse(table->viewport(), QEvent::MouseButtonRelease, again);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "6 items found"; }, 10000))
        << mTab->CountText().toStdString();
    // The other mouse buttons add and remove rows.
    const QPoint first = table->visualRect(table->ShownRows()[1]).center();
    // Each middle press adds its row to the selection and leaves the other ticked, where a plain
    // left click would replace it.
    Mouse(table->viewport(), QEvent::MouseButtonPress, first, {}, Qt::MiddleButton);
    const QPoint second = table->visualRect(table->ShownRows()[2]).center();
    Mouse(table->viewport(), QEvent::MouseButtonPress, second, {}, Qt::MiddleButton);
    // Both subfolders filter: every item, and both rows ticked after the
    // update that followed.
    EXPECT_TRUE(PumpUntil([&] { return Panel().SectionTable(location)->selectionModel()->selectedRows().size() == 2; },
                          10000));
    // Both subfolders together hold all 6 items, so the text is the same as without a filter. That
    // is why the wait above watches the ticked rows and not the text.
    EXPECT_EQ(mTab->CountText().toStdString(), "6 items found");
}

TEST_F(Categories, ManyFoldersShowFiveAndMoreAndNoLabelOrTagSection)
{
    std::vector<ScriptedHits::Doc> docs = Documents(30, 2, {1});
    // Starting at 10 keeps every number at two digits, folder10 to folder39, each holding one
    // document.
    for (size_t i = 0; i < docs.size(); ++i)
        docs[i].path = "/docs/folder" + std::to_string(i + 10) + "/doc.txt";
    Start(docs);
    const char* location = "!WBCategoryKind!Location!";
    CategoryTable* table = Panel().SectionTable(location);
    ASSERT_NE(table, nullptr);
    // The parent folder, five of its thirty folders, then More.
    QStringList names = Names(location);
    ASSERT_EQ(names.size(), 7) << names.join(", ").toStdString();
    EXPECT_EQ(names.last().toStdString(), "More\u2026");
    // Choosing More shows every folder; nothing filters.
    const QModelIndex more = table->ShownRows().back();
    table->selectionModel()->select(more, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Read straight after the selection without pumping events, so the full list has to be in
    // place as soon as More is selected.
    names = Names(location);
    // The parent folder and its thirty subfolders; the More row itself is gone.
    EXPECT_EQ(names.size(), 31) << names.join(", ").toStdString();
    EXPECT_FALSE(names.contains("More\u2026"));
    EXPECT_EQ(mTab->CountText().toStdString(), "30 items found");

    // The scripted documents are given neither labels nor tags, and such a section is left out
    // altogether, not shown empty: its view is null.
    for (const char* leftOut : {"!WBCategoryKind!Label!", "!WBCategoryKind!Tag!"})
        EXPECT_EQ(Panel().SectionView(leftOut), nullptr) << leftOut;
}

} // namespace
