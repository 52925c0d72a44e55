// The search tab against a real culler serving an index that gleaner built
// from files the test writes: sources outline, the search road, counts,
// result rows, sorting, Command-search, two tabs at once, the alerts.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "app/tests/support/tabharness.h"
#include "app/widgets/formatters.h"
#include "client/bookmarks.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/settings/propertylist.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/starterprotocol.h"

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kBaseDate = 1700000000;

struct FoundFile {
    const char* name;
    size_t size;
    int64_t date;
};
const FoundFile kFound[] = {
    {"alpha.txt", 1536, kBaseDate + 2 * kDaySeconds},
    {"charlie.txt", 4000, kBaseDate},
    {"bravo.txt", 12000, kBaseDate + 5 * kDaySeconds},
};

std::string Text(const FoundFile& file)
{
    std::string text = "plover notes ";
    // The word more often in bigger files, so ranks differ.
    while (text.size() + 8 < file.size)
        text += text.size() % 3 ? "filler " : "plover ";
    text.resize(file.size, ' ');
    return text;
}

} // namespace

class SearchTab : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHome = std::make_unique<ScratchHome>();
        sIndex = std::make_unique<GleanedIndex>();
        for (const FoundFile& file : kFound)
            sIndex->AddFile(file.name, Text(file), file.date);
        sIndex->AddFile("other.txt", "nothing to see here", kBaseDate);
        sIndex->Start();
    }
    static void TearDownTestSuite()
    {
        sIndex.reset();
        sHome.reset();
    }

    void SetUp() override
    {
        ASSERT_NE(sIndex->Port(), 0);
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mCenter = WBInitSearchCenter(nullptr, nullptr, false, false);
        mSource = sIndex->AddTo(static_cast<SearchCenter*>(mCenter));
        connect(&mIdle, &QTimer::timeout, [this] { WBIdle(mCenter); });
        mIdle.start(5);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
    }
    void TearDown() override
    {
        mTabs.clear();
        mWindows.clear();
        mIdle.stop();
        WBReleaseSearchCenter(mCenter);
    }
    void connect(QTimer* timer, decltype(&QTimer::timeout) signal, std::function<void()> slot)
    {
        QObject::connect(timer, signal, slot);
    }

    SearchTabController* NewTab()
    {
        auto window = std::make_unique<QMainWindow>();
        auto tab = std::make_unique<SearchTabController>(mCenter, *mDefaults, window.get());
        window->setCentralWidget(tab->View());
        window->resize(1000, 500);
        window->show();
        tab->mNewTabRequest = [this] { return NewTab(); };
        mWindows.push_back(std::move(window));
        mTabs.push_back(std::move(tab));
        return mTabs.back().get();
    }
    // The search heard from its index and its count is shown.
    static bool Finished(SearchTabController* tab)
    {
        return PumpUntil([&] { return tab->SearchFinished() && !tab->CountText().isEmpty(); });
    }
    bool Ticked(SearchTabController* tab) { return tab->CheckStateOf(mSource) == 1; }
    bool Search(SearchTabController* tab, const QString& text)
    {
        tab->CriterionField()->setText(text);
        tab->PerformSearch();
        return Finished(tab);
    }
    // The column's texts of all rows, once every row has its data.
    QStringList Column(SearchTabController* tab, int column)
    {
        ResultListModel* model = tab->ResultModel();
        QStringList texts;
        PumpUntil([&] {
            texts.clear();
            for (int row = 0; row < model->rowCount(); ++row)
                texts << model->data(model->index(row, column), Qt::DisplayRole).toString();
            return !texts.contains(QString());
        });
        return texts;
    }

    static std::unique_ptr<ScratchHome> sHome;
    static std::unique_ptr<GleanedIndex> sIndex;
    WBSearchCenterRef mCenter = nullptr;
    SearchSource* mSource = nullptr;
    QTimer mIdle;
    std::unique_ptr<UserDefaults> mDefaults;
    std::vector<std::unique_ptr<SearchTabController>> mTabs;
    std::vector<std::unique_ptr<QMainWindow>> mWindows;
};

std::unique_ptr<ScratchHome> SearchTab::sHome;
std::unique_ptr<GleanedIndex> SearchTab::sIndex;

TEST_F(SearchTab, FirstFillTicksTheIndexAndAWordHeldByThreeFilesGivesThreeRows)
{
    SearchTabController* tab = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab); }));
    ASSERT_TRUE(Search(tab, "plover"));
    EXPECT_TRUE(tab->SearchDone());
    EXPECT_EQ(tab->CountText().toStdString(), "3 items found");
    EXPECT_EQ(tab->TabName().toStdString(), "plover");
    ResultListModel* model = tab->ResultModel();
    ASSERT_EQ(model->rowCount(), 3);

    tab->SortByColumnID("name", false, true);
    EXPECT_EQ(Column(tab, ResultListModel::kName), (QStringList{"alpha.txt", "bravo.txt", "charlie.txt"}));
    EXPECT_EQ(Column(tab, ResultListModel::kLocation), (QStringList{"files", "files", "files"}));
    EXPECT_EQ(Column(tab, ResultListModel::kSize), (QStringList{"1.5 kB", "12 kB", "4 kB"}));
    QStringList dates;
    for (int i : {0, 2, 1})
        dates << QLocale().toString(QDateTime::fromSecsSinceEpoch(kFound[i].date).date(), QLocale::ShortFormat);
    EXPECT_EQ(Column(tab, ResultListModel::kDate), dates);
    for (int row = 0; row < 3; ++row) {
        const double relevance = model->data(model->index(row, ResultListModel::kRank),
                                             ResultListModel::kRelevanceRole).toDouble();
        EXPECT_GT(relevance, 0.0);
        EXPECT_LE(relevance, 1.0);
        EXPECT_TRUE(model->data(model->index(row, ResultListModel::kName), Qt::ToolTipRole)
                        .toString()
                        .endsWith(QString::fromStdString(sIndex->Folder())));
    }
    SaveScreenshot(tab->View()->window(), "search-window");
}

TEST_F(SearchTab, EveryColumnSortsBothWaysAndNewTabsKeepTheDirections)
{
    SearchTabController* tab = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab); }));
    ASSERT_TRUE(Search(tab, "plover"));
    struct Case {
        int column;
        QStringList ascendingNames;
    } cases[] = {
        {ResultListModel::kName, {"alpha.txt", "bravo.txt", "charlie.txt"}},
        {ResultListModel::kDate, {"charlie.txt", "alpha.txt", "bravo.txt"}},
        {ResultListModel::kSize, {"alpha.txt", "charlie.txt", "bravo.txt"}},
    };
    for (const Case& c : cases) {
        const QString id = ResultListModel::ColumnID(c.column);
        for (bool descending : {false, true}) {
            tab->SortByColumnID(id, descending, true);
            QStringList expected = c.ascendingNames;
            if (descending)
                std::reverse(expected.begin(), expected.end());
            EXPECT_TRUE(PumpUntil([&] { return Column(tab, ResultListModel::kName) == expected; }, 20000))
                << id.toStdString() << " " << descending;
        }
    }
    // Rank and location sort too (all files share one folder; ranks differ).
    for (const char* id : {"rank", "location"})
        for (bool descending : {false, true}) {
            tab->SortByColumnID(id, descending, true);
            EXPECT_EQ(tab->GetSortDescending(), descending);
            EXPECT_EQ(Column(tab, ResultListModel::kName).size(), 3);
        }
    // A click on the sorted column reverses it.
    tab->SortByColumnID("size", true, true);
    tab->ClickColumn(ResultListModel::kSize);
    EXPECT_FALSE(tab->GetSortDescending());
    tab->ClickColumn(ResultListModel::kDate);
    EXPECT_TRUE(tab->GetSortDescending()); // its stored direction

    const PropertyListValue* stored = mDefaults->Preferences().GetValue("columnsSortOrder v2");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->kind, PropertyListValue::kDict);
    EXPECT_EQ(mDefaults->GetString("sortColumn"), "date");
    tab->SortByColumnID("size", false, false);
    tab->SortByColumnID("name", true, false);
    SearchTabController* other = NewTab();
    EXPECT_EQ(other->GetSortCriterion(), kWBSortByFileName);
    EXPECT_TRUE(other->GetSortDescending());
    other->ClickColumn(ResultListModel::kSize);
    EXPECT_FALSE(other->GetSortDescending());
}

TEST_F(SearchTab, CommandSearchOpensANewTabAndTwoTabsSearchingAtOnceBothFinish)
{
    SearchTabController* tab = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab); }));
    tab->CriterionField()->setText("plover");
    tab->PerformSearch(true);
    ASSERT_EQ(mTabs.size(), 2u);
    SearchTabController* opened = mTabs.back().get();
    ASSERT_TRUE(Finished(opened));
    EXPECT_EQ(opened->CountText().toStdString(), "3 items found");
    EXPECT_TRUE(tab->IsVirgin());

    tab->CriterionField()->setText("plover");
    opened->CriterionField()->setText("nothing");
    tab->PerformSearch();
    opened->PerformSearch();
    ASSERT_TRUE(Finished(tab));
    ASSERT_TRUE(Finished(opened));
    EXPECT_FALSE(tab->IsProcessing());
    EXPECT_FALSE(opened->IsProcessing());
    EXPECT_EQ(tab->CountText().toStdString(), "3 items found");
    EXPECT_EQ(opened->CountText().toStdString(), "1 item found");
}

TEST_F(SearchTab, ANewTabTakesTheLastSearchsSourcesWithoutItsTextAndDoesNotSearch)
{
    SearchTabController* first = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(first); }));
    ASSERT_TRUE(Search(first, "plover"));

    SearchTabController* next = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(next); }));
    PumpUntil([] { return false; }, 500);
    EXPECT_TRUE(next->CriterionField()->text().isEmpty());
    EXPECT_TRUE(next->CountText().isEmpty());
    EXPECT_TRUE(next->IsVirgin());
    EXPECT_FALSE(next->IsProcessing());

    // The newest search named another index: this one is left unticked,
    // where a tab without history ticks every index.
    auto* history = static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, kBookmarkHistory));
    auto* day = new WBBookmark;
    day->kind = kBookmarkDayFolder;
    auto* search = new WBBookmark;
    search->simpleSearch = false;
    search->queries = {{"egret", 255, 0, 0}};
    search->sources = {{99, 2, "Elsewhere"}};
    search->dateRun = 0;
    day->subBookmarks.push_back(search);
    history->insert(history->begin(), day);
    SearchTabController* other = NewTab();
    PumpUntil([&] { return other->SourcesTable()->topLevelItemCount() > 0; });
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(other->CheckStateOf(mSource), 0);
    EXPECT_TRUE(other->CriterionField()->text().isEmpty());
    EXPECT_GT(search->dateRun, 0) << "its run date is now";
}

TEST_F(SearchTab, WithoutATickedIndexTheAlertOffersToTickTheConnectedOne)
{
    SearchTabController* tab = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab); }));
    tab->ClickSourceCheckbox(mSource);
    ASSERT_EQ(tab->CheckStateOf(mSource), 0);
    tab->CriterionField()->setText("plover");
    {
        ModalAnswerer answers({Press("Cancel")});
        tab->PerformSearch();
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].text.toStdString(), "No index selected");
    }
    EXPECT_FALSE(tab->IsProcessing());
    EXPECT_EQ(tab->CheckStateOf(mSource), 0);
    ModalAnswerer answers({Press("OK")});
    tab->PerformSearch();
    EXPECT_EQ(tab->CheckStateOf(mSource), 1);
    ASSERT_TRUE(Finished(tab));
    EXPECT_EQ(tab->CountText().toStdString(), "3 items found");
}

// The default operator (All the Words) keeps a typed phrase a phrase; a
// criterion with nothing to search for is refused with one alert.
TEST_F(SearchTab, AllTheWordsKeepsATypedPhraseAndNothingToSearchForIsAnAlert)
{
    SearchTabController* tab = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab); }));
    ASSERT_TRUE(Search(tab, "\"see here\""));
    EXPECT_EQ(tab->CountText().toStdString(), "1 item found");
    ASSERT_TRUE(Search(tab, "\"here see\""));
    EXPECT_EQ(tab->CountText().toStdString(), "No item found");
    ASSERT_TRUE(Search(tab, "here see"));
    EXPECT_EQ(tab->CountText().toStdString(), "1 item found");
    for (const char* nothing : {"*", "\"\"", "|"}) {
        SCOPED_TRACE(nothing);
        ModalAnswerer answers({Press("OK")});
        ASSERT_TRUE(Search(tab, nothing));
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].text.toStdString(), "Nothing to search for");
        EXPECT_EQ(tab->CountText().toStdString(), "Nothing to search for");
    }
}

TEST_F(SearchTab, ATabClosedWhileItsSearchIsPendingDropsTheLateAnswer)
{
    SearchTabController* tab = NewTab();
    SearchTabController* closing = NewTab();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(tab) && Ticked(closing); }));
    closing->CriterionField()->setText("plover");
    closing->PerformSearch();
    mTabs.pop_back(); // the answer comes to a released search and a dead tab
    ASSERT_TRUE(Search(tab, "plover"));
    EXPECT_EQ(tab->CountText().toStdString(), "3 items found");
}

TEST_F(SearchTab, ReuseTakesOnlyASelectedEmptyTab)
{
    SearchWindows windows(mCenter, *mDefaults);
    SearchTabController* first = windows.NewSearchTabController(false);
    ASSERT_TRUE(PumpUntil([&] { return Ticked(first); }));
    ASSERT_TRUE(Search(first, "plover"));
    // The first window shows results; its second tab is empty but not selected.
    SearchTabController* hidden = windows.Windows()[0]->CreateNewTab(false);
    EXPECT_TRUE(hidden->IsVirgin());
    SearchTabController* fresh = windows.NewSearchTabController(true);
    EXPECT_NE(fresh, hidden);
    ASSERT_EQ(windows.Windows().size(), 2u);
    EXPECT_EQ(windows.NewSearchTabController(true), fresh);
    EXPECT_EQ(windows.Windows().size(), 2u);
    EXPECT_NE(windows.NewSearchTabController(false), fresh); // a new search never reuses
    EXPECT_EQ(windows.Windows().size(), 3u);
}

// Rounds typed while the culler is stopped: each new round ends the one
// before, and once the culler goes on, only the last round's answer shows.
// A window closed and a tab closed while their answers are on their way
// take nothing with them.
TEST_F(SearchTab, RoundsTypedWhileTheCullerIsStoppedShowOnlyTheLastRound)
{
    SearchWindows windows(mCenter, *mDefaults);
    SearchTabController* typed = windows.NewSearchTabController(false);
    SearchWindow* window = windows.Windows()[0].get();
    SearchTabController* closedTab = window->CreateNewTab(false);
    SearchTabController* inClosedWindow = windows.NewSearchTabController(false);
    ASSERT_EQ(windows.Windows().size(), 2u);
    SearchWindow* closedWindow = windows.Windows()[1].get();
    ASSERT_TRUE(PumpUntil([&] { return Ticked(typed) && Ticked(closedTab) && Ticked(inClosedWindow); }));
    ASSERT_TRUE(Search(typed, "plover"));
    ASSERT_EQ(typed->ResultModel()->rowCount(), 3);

    const pid_t culler = sIndex->Culler().Pid();
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } goOn{culler};
    ASSERT_TRUE(StopProcess(culler));
    inClosedWindow->CriterionField()->setText("plover");
    inClosedWindow->PerformSearch();
    closedTab->CriterionField()->setText("filler");
    closedTab->PerformSearch();
    // Typed fast: a round a few turns of the event loop after the other.
    const char* rounds[] = {"p", "pl", "plo", "plover", "s", "se", "see", "filler", "plover", "notes", "see"};
    for (const char* text : rounds) {
        typed->CriterionField()->setText(text);
        typed->PerformSearch();
        int turns = 0;
        PumpUntil([&] { return ++turns > 3; }, 1000);
    }
    EXPECT_TRUE(typed->IsProcessing());
    EXPECT_EQ(typed->ResultModel()->rowCount(), 0) << "the last round has no answer yet";
    closedWindow->close();
    window->SelectNextTab();
    ASSERT_EQ(window->SelectedSearchTabController(), closedTab);
    window->CloseTab(); // one of two: only it goes
    ASSERT_EQ(window->SelectedSearchTabController(), typed);
    SaveScreenshot(window, "search-rounds-culler-stopped");

    QStringList seen;
    kill(culler, SIGCONT);
    ASSERT_TRUE(PumpUntil([&] {
        if (!seen.contains(typed->CountText()))
            seen << typed->CountText();
        return typed->SearchFinished() && !typed->IsProcessing() && !typed->CountText().isEmpty();
    }));
    // Every earlier round's answer comes too: none may land.
    PumpUntil([&] {
        if (!seen.contains(typed->CountText()))
            seen << typed->CountText();
        return false;
    }, 1500);
    EXPECT_EQ(typed->CountText().toStdString(), "1 item found");
    EXPECT_EQ(Column(typed, ResultListModel::kName), QStringList{"other.txt"});
    seen.removeAll(QString());
    EXPECT_EQ(seen, QStringList{"1 item found"}) << seen.join(" | ").toStdString();
    EXPECT_FALSE(typed->IsProcessing());
    SaveScreenshot(window, "search-rounds-last-round");
}

// Its own index: the culler is killed.
TEST(SearchTabLostIndex, AKilledCullerEndsTheSearchAndTheRowsStayUsable)
{
    ScratchHome home;
    GleanedIndex index;
    for (const FoundFile& file : kFound)
        index.AddFile(file.name, Text(file), file.date);
    index.Start();
    TestApplication();
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    SearchSource* source = index.AddTo(static_cast<SearchCenter*>(center));
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [center] { WBIdle(center); });
    idle.start(5);
    {
        UserDefaults defaults("com.velmor.Seeker");
        SearchTabController tab(center, defaults);
        ASSERT_TRUE(PumpUntil([&] { return tab.CheckStateOf(source) == 1; })) << "never ticked";
        tab.CriterionField()->setText("plover");
        tab.PerformSearch();
        ASSERT_TRUE(PumpUntil([&] { return tab.SearchFinished() && !tab.CountText().isEmpty(); }));
        ResultListModel* model = tab.ResultModel();
        ASSERT_EQ(model->rowCount(), 3);

        // Killed before the search leaves: the client meets the closed
        // connection on this search whatever the machine's load.
        index.Culler().Kill();
        tab.PerformSearch();
        ASSERT_TRUE(PumpUntil([&] { return tab.SearchFinished() && !tab.IsProcessing(); }))
            << "finished " << tab.SearchFinished() << " processing " << tab.IsProcessing() << " count "
            << tab.CountText().toStdString() << " tick " << tab.CheckStateOf(source);
        EXPECT_FALSE(tab.CountText().isEmpty());
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < ResultListModel::kColumnCount; ++column)
                model->data(model->index(row, column), Qt::DisplayRole);
        // The index went away: the outline unticks it.
        EXPECT_TRUE(PumpUntil([&] { return tab.CheckStateOf(source) == 0; }))
            << "tick " << tab.CheckStateOf(source) << " count " << tab.CountText().toStdString();
    }
    idle.stop();
    WBReleaseSearchCenter(center);
}

namespace {

// Holds an index server's answers to searches until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;

    int Held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

ScriptedServer::Handler Holding(std::shared_ptr<Gate> gate, ScriptedServer::Handler answer)
{
    return [=](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WimbrelProtocol::search) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->held;
            gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        }
        answer(session, request);
    };
}

} // namespace

// An index whose answers to searches are held until the test lets them go,
// beside another that answers at once.
class SearchTabHeldAnswer : public ::testing::Test {
protected:

    void SetUp() override
    {
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mCenter = WBInitSearchCenter(nullptr, nullptr, false, false);
        mHeldSource = AddIndex(mHeldServer, 1, "Held");
        QObject::connect(&mIdle, &QTimer::timeout, [this] { WBIdle(mCenter); });
        mIdle.start(5);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mWindow = std::make_unique<QMainWindow>();
        mTab = std::make_unique<SearchTabController>(mCenter, *mDefaults, mWindow.get());
        mWindow->setCentralWidget(mTab->View());
        mWindow->resize(900, 500);
        mWindow->show();
        ASSERT_TRUE(PumpUntil([&] { return mTab->CheckStateOf(mHeldSource) == 1 && mHeldSource->IsLoggedIn(); }));
        // The tab takes the index's last changes before the search.
        PumpUntil([] { return false; }, 300);
    }
    void TearDown() override
    {
        Release();
        mTab.reset();
        mWindow.reset();
        mIdle.stop();
        WBReleaseSearchCenter(mCenter);
    }
    SearchSource* AddIndex(ScriptedServer& server, int sourceID, const char* name)
    {
        SearchSource* source = static_cast<SearchCenter*>(mCenter)->AddQuerySource(
            sourceID, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", name, nullptr,
            false);
        source->Connect(false, false);
        return source;
    }
    // Searches in the tab; true once the held index has the search.
    bool SearchHeld()
    {
        const int before = mGate->Held();
        mTab->CriterionField()->setText("query");
        mTab->PerformSearch();
        return PumpUntil([&] { return mGate->Held() > before; });
    }
    void Release() { mGate->Open(); }

    ScratchHome mHome;
    std::atomic<long long> mAskedRows{0};
    std::shared_ptr<Gate> mGate = std::make_shared<Gate>();
    ScriptedServer mHeldServer{
        ScriptedServer::IndexServer(Holding(mGate, ScriptedHits::ServingHits(3, false, &mAskedRows)))};
    ScriptedServer mOtherServer{ScriptedServer::IndexServer(ScriptedHits::ServingHits(2, false, &mAskedRows))};
    WBSearchCenterRef mCenter = nullptr;
    SearchSource* mHeldSource = nullptr;
    QTimer mIdle;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<QMainWindow> mWindow;
    std::unique_ptr<SearchTabController> mTab;
};

// Another index coming while the search waits on the held one: the tab
// still shows the search under way until the held answer has come.
TEST_F(SearchTabHeldAnswer, ASourceChangeWhileTheSearchWaitsKeepsItShownUnderWay)
{
    ASSERT_TRUE(SearchHeld());
    EXPECT_TRUE(mTab->IsProcessing());
    SearchSource* other = AddIndex(mOtherServer, 2, "Other");
    ASSERT_TRUE(PumpUntil([&] { return mTab->CheckStateOf(other) == 0 && other->IsLoggedIn(); }));
    // The tab takes the other index's last changes.
    PumpUntil([] { return false; }, 300);
    EXPECT_FALSE(mTab->SearchFinished());
    EXPECT_TRUE(mTab->IsProcessing()) << "the search still waits on the held index";
    Release();
    ASSERT_TRUE(PumpUntil([&] { return mTab->SearchFinished() && !mTab->IsProcessing(); }));
    EXPECT_EQ(mTab->CountText().toStdString(), "3 items found");
}

// The search under way ended by a new search that has no index to ask
// (the alert cancelled): nothing is under way any more, and the held answer
// arriving late is not shown.
TEST_F(SearchTabHeldAnswer, ASearchEndedWithoutAnIndexIsNoLongerShownUnderWay)
{
    ASSERT_TRUE(SearchHeld());
    EXPECT_TRUE(mTab->IsProcessing());
    mTab->ClickSourceCheckbox(mHeldSource);
    ASSERT_EQ(mTab->CheckStateOf(mHeldSource), 0);
    {
        ModalAnswerer answers({Press("Cancel")});
        mTab->PerformSearch();
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].text.toStdString(), "No index selected");
    }
    EXPECT_TRUE(mTab->SearchFinished());
    EXPECT_FALSE(mTab->IsProcessing()) << "the search that was under way has ended";
    Release();
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(mTab->ResultModel()->rowCount(), 0);
    EXPECT_FALSE(mTab->IsProcessing());
}

// The search field cleared while the held index still works on the search
// (a new round with nothing to search for): nothing is under way any more,
// the tab shows no row and no count, and the held answer arriving late
// changes none of it.
TEST_F(SearchTabHeldAnswer, ASearchClearedWhileItsAnswerIsHeldEndsAndTakesNoLateRow)
{
    ASSERT_TRUE(SearchHeld());
    EXPECT_TRUE(mTab->IsProcessing());
    mTab->CriterionField()->setText(QString());
    mTab->PerformSearch();
    EXPECT_TRUE(mTab->SearchFinished());
    EXPECT_FALSE(mTab->IsProcessing()) << "the cleared round has no index to wait for";
    Release();
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(mTab->ResultModel()->rowCount(), 0);
    EXPECT_TRUE(mTab->CountText().isEmpty()) << mTab->CountText().toStdString();
    EXPECT_FALSE(mTab->IsProcessing());
    // The next round is served as ever.
    ASSERT_TRUE(SearchHeld());
    EXPECT_TRUE(mTab->IsProcessing());
    ASSERT_TRUE(PumpUntil([&] { return mTab->SearchFinished() && !mTab->IsProcessing(); }));
    EXPECT_EQ(mTab->CountText().toStdString(), "3 items found");
    EXPECT_EQ(mTab->ResultModel()->rowCount(), 3);
}

namespace SearchTabStarter {

constexpr int kStarterID = 0x130000;
constexpr int kDocsID = kStarterID | 1;
constexpr int kNotesID = kStarterID | 2;

// A starter listing "Docs" running on docsPort (while docsListed, when
// given) and, while notesListed, "Notes" stopped; any command succeeds.
ScriptedServer::Handler Starter(std::atomic<unsigned short>* docsPort, std::atomic<bool>* notesListed,
                                std::atomic<bool>* docsListed = nullptr)
{
    namespace SP = StarterProtocol;
    return [=](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == SP::getPublicInfos) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
            XMLHelper::AddInt(root, SP::starterID, kStarterID);
            XMLHelper::AddInt(root, SP::productType, SP::starterProductType);
            XMLHelper::AddString(root, SP::name, std::string("Lab"));
            XMLHelper::AddString(root, SP::softwareVersion, std::string("9.1"));
            XMLHelper::AddString(root, SP::softwareBuildNumber, std::string("77"));
            XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
            XMLHelper::AddString(root, SP::challengeKey, std::string("StarterKey"));
            session.Send(root);
        } else if (name == SP::login) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
            XMLHelper::AddBool(root, SP::logged, true);
            XMLHelper::AddBool(root, SP::admin, true);
            XMLHelper::AddInt(root, SP::error, 0);
            session.Send(root);
        } else if (name == SP::getSources) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult);
            mxml_node_t* source = nullptr;
            if (!docsListed || docsListed->load()) {
                source = mxmlNewElement(root, SP::source);
                XMLHelper::AddInt(source, SP::sourceKind, 1);
                XMLHelper::AddInt(source, SP::sourceID, kDocsID);
                XMLHelper::AddString(source, SP::sourceName, std::string("Docs"));
                XMLHelper::AddInt(source, SP::sourcePort, docsPort->load());
                XMLHelper::AddBool(source, SP::sourceRunning, true);
            }
            if (notesListed->load()) {
                source = mxmlNewElement(root, SP::source);
                XMLHelper::AddInt(source, SP::sourceKind, 1);
                XMLHelper::AddInt(source, SP::sourceID, kNotesID);
                XMLHelper::AddString(source, SP::sourceName, std::string("Notes"));
                XMLHelper::AddInt(source, SP::sourcePort, 0);
                XMLHelper::AddBool(source, SP::sourceRunning, false);
            }
            session.Send(root);
        } else {
            int tag = 0;
            XMLHelper::GetInt(request, SP::commandTag, tag);
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::starterAdminResult);
            mxml_node_t* result = XMLHelper::AddElement(root, SP::result);
            XMLHelper::AddInt(result, SP::resultTag, tag);
            XMLHelper::AddBool(result, SP::resultSuccess, true);
            session.Send(root);
        }
    };
}

} // namespace SearchTabStarter

// A stopped index ticked in the outline brings a question (start it?); the
// starter, asked for its indexes as the question comes, no longer lists it
// (deleted meanwhile by another administrator): its row goes while the
// question is up. The answer must not touch the row that went, and the
// outline stays usable.
TEST(SearchTabRemovedIndex, AnIndexRemovedWhileItsStartQuestionIsUpLeavesTheOutlineUsable)
{
    ScratchHome home;
    std::atomic<long long> asked{0};
    ScriptedServer docs(ScriptedServer::IndexServer(ScriptedHits::ServingHits(3, false, &asked)));
    std::atomic<unsigned short> docsPort{docs.Port()};
    std::atomic<bool> notesListed{true};
    ScriptedServer starterServer(ScriptedServer::Starter(SearchTabStarter::Starter(&docsPort, &notesListed)));
    for (const char* answer : {"Cancel", "Start"}) {
        SCOPED_TRACE(answer);
        notesListed = true;
        TabHarness harness(true);
        WBSearchCenterRef center = harness.Center();
        WBSourceRef starter = WBAddSource(center, "127.0.0.1", starterServer.Port(), true, false, true);
        ASSERT_NE(starter, nullptr);
        WBSetSourceLogin(starter, "admin", "admin-pw", false);
        WBAllowClearTextLogin(starter, true); // the scripted servers speak clear text
        WBConnectSource(starter, true, false);
        SearchSource* docsSource = nullptr;
        SearchSource* notesSource = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            for (SearchSource* child : static_cast<SearchSource*>(starter)->GetChildren())
                (child->GetName() == "Docs" ? docsSource : notesSource) = child;
            return docsSource && notesSource;
        }));
        SearchTabController* tab = harness.Open(docsSource, QSize(900, 500));
        ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(notesSource) == 0; }));

        notesListed = false;
        ModalAnswerer answers({[&](QWidget* question) {
            // The row goes while the question is up; answered on a later
            // turn of the question's own loop.
            EXPECT_TRUE(PumpUntil([&] { return tab->CheckStateOf(notesSource) == -2; }, 20000));
            QTimer::singleShot(100, question, [question, answer] { Press(answer)(question); });
        }});
        tab->ClickSourceCheckbox(notesSource);
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].text.toStdString(), "The index \u201cNotes\u201d is stopped");
        EXPECT_EQ(tab->CheckStateOf(notesSource), -2);
        EXPECT_EQ(tab->CheckStateOf(docsSource), 1);
        EXPECT_EQ(tab->CheckStateOf(starter), 1) << "its one index left is ticked";
        // The outline and the search go on.
        ASSERT_TRUE(harness.Search("plover"));
        EXPECT_EQ(tab->CountText().toStdString(), "3 items found");
    }
}

// The index searched is deleted on its server (by another administrator)
// while its answer is held: the starter, asked for its indexes, no longer
// lists it and its row goes from the outline. The search ends instead of
// showing itself under way for ever, and the answer arriving late from the
// index that went brings no row.
TEST(SearchTabRemovedIndex, AnIndexDeletedWhileItsSearchRunsEndsTheSearch)
{
    ScratchHome home;
    std::atomic<long long> asked{0};
    auto gate = std::make_shared<Gate>();
    ScriptedServer docs(ScriptedServer::IndexServer(Holding(gate, ScriptedHits::ServingHits(3, false, &asked))));
    std::atomic<unsigned short> docsPort{docs.Port()};
    std::atomic<bool> notesListed{false};
    std::atomic<bool> docsListed{true};
    ScriptedServer starterServer(
        ScriptedServer::Starter(SearchTabStarter::Starter(&docsPort, &notesListed, &docsListed)));
    TabHarness harness(true);
    WBSourceRef starter = WBAddSource(harness.Center(), "127.0.0.1", starterServer.Port(), true, false, true);
    ASSERT_NE(starter, nullptr);
    WBSetSourceLogin(starter, "admin", "admin-pw", false);
    WBAllowClearTextLogin(starter, true); // the scripted servers speak clear text
    WBConnectSource(starter, true, false);
    SearchSource* docsSource = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        for (SearchSource* child : static_cast<SearchSource*>(starter)->GetChildren())
            if (child->GetName() == "Docs")
                docsSource = child;
        return docsSource && docsSource->IsLoggedIn();
    }));
    SearchTabController* tab = harness.Open(docsSource, QSize(900, 500));
    PumpUntil([] { return false; }, 300);

    tab->CriterionField()->setText("query");
    tab->PerformSearch();
    ASSERT_TRUE(PumpUntil([&] { return gate->Held() > 0; }));
    EXPECT_TRUE(tab->IsProcessing());
    docsListed = false;
    WBUpdateSourceStatus(starter);
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(docsSource) == -2; }, 20000)) << "the index never went";
    EXPECT_TRUE(PumpUntil([&] { return tab->SearchFinished() && !tab->IsProcessing(); }, 20000))
        << "finished " << tab->SearchFinished() << " processing " << tab->IsProcessing() << " count "
        << tab->CountText().toStdString();
    SaveScreenshot(harness.Window(), "search-index-deleted-while-searching");
    gate->Open();
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(tab->ResultModel()->rowCount(), 0);
    EXPECT_FALSE(tab->IsProcessing());
}
