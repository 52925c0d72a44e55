// The search window whole, against a real culler serving an index that
// gleaner built: tab names and commands, the window title, moving and
// dropping tabs, the minimum height by criterion rows, the toolbar and its
// saved items, and the templates pop-up.

#include <gtest/gtest.h>

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QTabWidget>
#include <QToolBar>
#include <QPushButton>
#include <QToolButton>

#include <memory>

#include "app/searchwindow/criteria.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/bookmarks.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/tests/support/process_test_support.h"

// Drives whole search windows over an index that is built and served once for the suite, while
// each test gets its own search center, defaults and window list. A timer keeps the center working
// whenever the Qt event loop runs, so what depends on the culler or on layout is awaited by
// pumping that loop. The scratch home is shared by the suite, so a setting changed in one test can
// reach the next, and several tests put theirs back at the end.
class SearchWindowTabs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The home is made before the index and removed after it, so the index spends its whole
        // life inside the scratch home.
        sHome = std::make_unique<ScratchHome>();
        sIndex = std::make_unique<GleanedIndex>();
        // Both texts contain "plover" and only this one "harbour"; the tests count on a search for
        // "plover" giving 2 rows.
        sIndex->AddFile("harbour.txt", "the harbour wall and the plover", 1700000000);
        sIndex->AddFile("moor.txt", "a plover on the moor", 1700000000);
        sIndex->Start();
    }
    static void TearDownTestSuite()
    {
        sIndex.reset();
        sHome.reset();
    }

    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against an index that has
        // no port.
        ASSERT_NE(sIndex->Port(), 0);
        TestApplication();
        // Fixes the default locale, so texts and formats that follow it do not depend on the
        // machine's settings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mCenter = WBInitSearchCenter(nullptr, nullptr, false, false);
        mSource = sIndex->AddTo(static_cast<SearchCenter*>(mCenter));
        // The center gets its turn through WBIdle every 5 ms, but only while the event loop runs.
        // A test that waits must therefore pump the loop; a plain sleep would stall the center as
        // well.
        QObject::connect(&mIdle, &QTimer::timeout, [this] { WBIdle(mCenter); });
        mIdle.start(5);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mWindows = std::make_unique<SearchWindows>(mCenter, *mDefaults);
    }
    void TearDown() override
    {
        // The order matters: the windows use the center and go first, events they left behind are
        // handled while the center still exists, and the timer stops before the release because
        // its handler passes mCenter on.
        mWindows.reset();
        QApplication::processEvents();
        mIdle.stop();
        WBReleaseSearchCenter(mCenter);
    }

    // Passing false asks for a fresh window instead of reusing one whose selected tab is empty.
    // The new window stands last in the list, hence back(). The returned pointer is borrowed and
    // good only while the list keeps the window.
    SearchWindow* NewWindow()
    {
        mWindows->NewSearchTabController(false);
        return mWindows->Windows().back().get();
    }
    // Pumps until the source is ticked in the tab, within PumpUntil's own time limit. Tests call
    // it before they search or judge ticks, since the tick need not be there as soon as the tab
    // is.
    bool Ticked(SearchTabController* tab) { return PumpUntil([&] { return tab->CheckStateOf(mSource) == 1; }); }
    // Gives the center's own list by reference, so what a test stores here is what the templates
    // menu shows. The list holds raw pointers, and the test that fills it keeps the duty of
    // deleting the bookmarks.
    std::vector<WBBookmark*>& Templates()
    {
        return *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, kBookmarkTemplates));
    }
    static WBQuery Query(const std::string& text, unsigned fields, int op, int proximity = 0)
    {
        WBQuery query;
        query.string = text;
        query.fields = fields;
        query.searchOperator = op;
        query.proximity = proximity;
        return query;
    }

    static std::unique_ptr<ScratchHome> sHome;
    static std::unique_ptr<GleanedIndex> sIndex;
    WBSearchCenterRef mCenter = nullptr;
    SearchSource* mSource = nullptr;
    QTimer mIdle;
    // Declared before mWindows, which was handed a reference to it: members are destroyed in
    // reverse order, so the windows go first.
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<SearchWindows> mWindows;
};

std::unique_ptr<ScratchHome> SearchWindowTabs::sHome;
std::unique_ptr<GleanedIndex> SearchWindowTabs::sIndex;

// Takes one window from a single tab to three and back to none, checking at each stage which
// commands are allowed, since several of them depend on the number of tabs.
TEST_F(SearchWindowTabs, TabNamesCommandsAndTheirValidation)
{
    SearchWindow* window = NewWindow();
    ASSERT_EQ(window->TabCount(), 1);
    EXPECT_EQ(window->TabLabel(0).toStdString(), "Tab 1");
    EXPECT_EQ(window->windowTitle().toStdString(), "Seeker") << "a tab without a name: the bare title";
    for (const char* command : {"moveTabToNewWindow:", "selectNextTab:", "selectPreviousTab:"})
        EXPECT_FALSE(window->ValidateMenuItem(command)) << command << " with one tab";
    EXPECT_TRUE(window->ValidateMenuItem("closeTab:")) << "closes the window with its last tab";
    EXPECT_FALSE(window->ValidateMenuItem("mergeWindows:")) << "one window";
    QString title;
    EXPECT_TRUE(window->ValidateMenuItem("showTabBar:", &title));
    EXPECT_EQ(title.toStdString(), "Hide Tab Bar");
    window->PerformCommand("showTabBar:");
    EXPECT_TRUE(window->HideTabBarForSingleTab());
    // Called only for the title it writes: the text names what the next use of the command would
    // do, so it changes once the command has run.
    window->ValidateMenuItem("showTabBar:", &title);
    EXPECT_EQ(title.toStdString(), "Show Tab Bar");
    EXPECT_TRUE(mDefaults->GetBool("hideSearchTabBarForSingleTab"));
    // Toggles the setting back, so that the bar is not left hidden for single tabs in the shared
    // defaults.
    window->PerformCommand("showTabBar:");

    window->PerformCommand("newTab:");
    window->PerformCommand("newTab:");
    ASSERT_EQ(window->TabCount(), 3);
    EXPECT_EQ(window->TabLabel(1).toStdString(), "Tab 2");
    EXPECT_EQ(window->TabLabel(2).toStdString(), "Tab 3");
    EXPECT_EQ(window->SelectedIndex(), 2);
    for (const char* command : {"closeTab:", "moveTabToNewWindow:", "selectNextTab:", "selectPreviousTab:"})
        EXPECT_TRUE(window->ValidateMenuItem(command)) << command;
    EXPECT_FALSE(window->ValidateMenuItem("showTabBar:", &title)) << "several tabs";
    EXPECT_EQ(title.toStdString(), "Hide Tab Bar");

    window->PerformCommand("selectNextTab:");
    EXPECT_EQ(window->SelectedIndex(), 0) << "next on the last: the first";
    window->PerformCommand("selectPreviousTab:");
    EXPECT_EQ(window->SelectedIndex(), 2) << "previous on the first: the last";

    // A search names its tab and the window.
    SearchTabController* tab = window->SelectedSearchTabController();
    ASSERT_TRUE(Ticked(tab));
    tab->CriterionField()->setText("plover");
    tab->PerformSearch();
    // Both conditions are needed: the rows are counted only once the search has ended, and the
    // labels checked next depend on that search.
    ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && tab->ResultModel()->rowCount() == 2; }));
    EXPECT_EQ(window->TabLabel(2).toStdString(), "plover");
    EXPECT_EQ(window->windowTitle().toStdString(), "Seeker \u2014 plover");
    // Wraps from index 2 to index 0, a tab that has not searched, so the title must lose the name
    // again and not keep the last search.
    window->PerformCommand("selectNextTab:");
    EXPECT_EQ(window->windowTitle().toStdString(), "Seeker");

    // Tab 1 is selected and goes first. The second close must then find Tab 2 selected, not the
    // searched tab, for "plover" to be the one left.
    window->PerformCommand("closeTab:");
    window->PerformCommand("closeTab:");
    ASSERT_EQ(window->TabCount(), 1);
    EXPECT_EQ(window->TabLabel(0).toStdString(), "plover");
    // Close Tab by other means on the last tab closes the window.
    window->CloseTab();
    EXPECT_TRUE(PumpUntil([&] { return mWindows->Windows().empty(); }, 5000));
}

// Follows three controllers through a drop outside, a move by command, a drop on another bar and a
// merge. The pointers are compared each time, because a tab must travel with its controller and
// not be rebuilt in the new window.
TEST_F(SearchWindowTabs, MovingAndDroppingTabsOutsideMakesWindowsHoldingExactlyThem)
{
    SearchWindow* window = NewWindow();
    SearchTabController* first = window->SelectedSearchTabController();
    // The argument says whether the new tab becomes the selected one: here second does, and third
    // below does not.
    SearchTabController* second = window->CreateNewTab(true);
    SearchTabController* third = window->CreateNewTab(false);
    ASSERT_EQ(window->TabCount(), 3);

    // The second tab dropped outside every window.
    SearchWindow* dropped = window->DropTabOutside(1, QPoint(300, 200));
    ASSERT_NE(dropped, nullptr);
    ASSERT_EQ(dropped->TabCount(), 1);
    EXPECT_EQ(dropped->TabAt(0), second);
    // The window's left edge is the drop's x less the bar's left margin, plus 5, so the drop point
    // falls kLeftMargin - 5 pixels inside the new window. Only x is checked.
    EXPECT_EQ(dropped->pos().x(), 300 - (SearchTabBar::kLeftMargin - 5));
    ASSERT_EQ(window->TabCount(), 2);
    EXPECT_EQ(window->TabAt(0), first);
    EXPECT_EQ(window->TabAt(1), third);
    EXPECT_TRUE(window->isVisible()) << "the source window keeps its other tabs";
    EXPECT_EQ(mWindows->Windows().size(), 2u);
    EXPECT_EQ(SearchWindow::Count(), 2);
    EXPECT_TRUE(window->ValidateMenuItem("mergeWindows:"));

    // Move Tab to New Window.
    window->SelectedSearchTabController();
    // Takes the selected tab. The checks at the end still find first at index 0, so it is third
    // that travels from here on.
    SearchWindow* moved = window->MoveTabToNewWindow();
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(moved->TabCount(), 1);
    EXPECT_EQ(window->TabCount(), 1);
    EXPECT_EQ(mWindows->Windows().size(), 3u);

    // Only search tabs drop on a search window.
    auto* own = window->TabBar()->MimeDataForTab(0);
    EXPECT_TRUE(SearchWindow::AcceptsTabDrop(own));
    QMimeData preview;
    // Carries the same bytes as a real search tab under another type, so it can only be refused
    // for its type.
    preview.setData("application/x-wimbrel-preview-tab", own->data(SearchTabBar::kSearchTabMimeType));
    EXPECT_FALSE(SearchWindow::AcceptsTabDrop(&preview));
    QMimeData forged;
    // The opposite case: the right type with a payload that no bar wrote, so the type alone does
    // not let a drop in.
    forged.setData(SearchTabBar::kSearchTabMimeType, "12345 0 1");
    EXPECT_FALSE(SearchWindow::AcceptsTabDrop(&forged)) << "no live bar of this process";
    delete own;

    // A search tab dropped on another window's bar moves there.
    {
        // The events only borrow the data, so it has to live until both have been delivered.
        std::unique_ptr<QMimeData> data(moved->TabBar()->MimeDataForTab(0));
        SearchTabController* travelling = moved->TabAt(0);
        QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers before it returns, so the answer can be read from the event right
        // after. The drop's effects are awaited instead, as the tab's move and the closing of its
        // old window may finish later.
        QApplication::sendEvent(window->TabBar(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window->TabBar(), &drop);
        ASSERT_TRUE(PumpUntil([&] { return window->TabCount() == 2; }, 5000));
        EXPECT_EQ(window->TabAt(1), travelling);
        ASSERT_TRUE(PumpUntil([&] { return mWindows->Windows().size() == 2; }, 5000)) << "the emptied window closed";
        QMimeData other;
        other.setData("application/x-wimbrel-preview-tab", "1 0 1");
        QDragEnterEvent refused(QPoint(5, 5), Qt::MoveAction, &other, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window->TabBar(), &refused);
        EXPECT_FALSE(refused.isAccepted()) << "a preview tab cannot be dropped on a search window";
    }

    // Merge: every tab in the first window, the others close.
    window->PerformCommand("mergeWindows:");
    ASSERT_TRUE(PumpUntil([&] { return mWindows->Windows().size() == 1; }, 5000));
    // The first window holds first and the travelled tab, the dropped one holds second: 2 + 1 = 3,
    // with second last because its window comes later.
    EXPECT_EQ(window->TabCount(), 3);
    EXPECT_EQ(window->TabAt(0), first);
    EXPECT_EQ(window->TabAt(2), second);
}

TEST_F(SearchWindowTabs, MinimumHeightFollowsTheTabWithTheMostRows)
{
    SearchWindow* window = NewWindow();
    const int loaded = window->DefaultContentMinHeight();
    EXPECT_EQ(window->minimumHeight(), loaded);
    SearchTabController* a = window->SelectedSearchTabController();
    // Neither b nor c is selected, so the checks below show that tabs in the background count too.
    SearchTabController* b = window->CreateNewTab(false);
    SearchTabController* c = window->CreateNewTab(false);
    b->Criteria()->AddCriterion(nullptr);
    b->Criteria()->AddCriterion(nullptr);
    c->Criteria()->AddCriterion(nullptr);
    EXPECT_EQ(a->CountCriteria(), 1);
    EXPECT_EQ(b->CountCriteria(), 3);
    EXPECT_EQ(c->CountCriteria(), 2);
    // Each row beyond the first adds 33 pixels and the tab with the most rows decides: b has 3, so
    // 2 * 33 = 66. After b loses one, b and c both have 2 and the minimum falls back to 33 above
    // the start.
    EXPECT_EQ(window->minimumHeight(), loaded + 66);
    EXPECT_GE(window->height(), loaded + 66) << "the window grew";
    b->Criteria()->RemoveCriterion(nullptr);
    EXPECT_EQ(window->minimumHeight(), loaded + 33);
}

// Compares heights, widths and positions that the layout settles through the event loop, so
// changes are awaited before they are measured. Positions are mapped to the window, because the
// widgets compared sit in different parents.
TEST_F(SearchWindowTabs, TheQueryAreaIsAsHighAsItsRowsAndTheButtonGivesItsRoomWhenHidden)
{
    // Set explicitly, so the button is shown whatever the shared defaults held before.
    mDefaults->SetBool("SearchAsYouType", false);
    SearchWindow* window = NewWindow();
    SearchTabController* tab = window->SelectedSearchTabController();
    ASSERT_TRUE(Ticked(tab));
    QWidget* query = tab->QueryArea();
    QWidget* results = tab->GetResultTable();
    const int footer = tab->Criteria()->FooterView()->height();
    // The result is left unused on purpose: the comparison that follows reports the actual height
    // if the wait ran out.
    PumpUntil([&] { return query->height() == 33 + footer; }, 2000);
    EXPECT_EQ(query->height(), 33 + footer);
    const int resultsTop = results->mapTo(window, QPoint(0, 0)).y();
    // First growing, then shrinking. With 3 rows the query area is 99 plus the footer and the
    // results start 66 lower than with one row; with 2 rows it is 66 plus the footer, and they
    // start 33 lower.
    for (const int rows : {3, 2}) {
        while (tab->CountCriteria() < rows)
            tab->Criteria()->AddCriterion(nullptr);
        while (tab->CountCriteria() > rows)
            tab->Criteria()->RemoveCriterion(nullptr);
        ASSERT_TRUE(PumpUntil([&] { return query->height() == 33 * rows + footer; }, 2000)) << rows << " rows";
        EXPECT_TRUE(PumpUntil([&] { return results->mapTo(window, QPoint(0, 0)).y() == resultsTop + 33 * (rows - 1); },
                              2000))
            << "the results under " << rows << " rows";
    }

    // The button centred on the first row; hidden, its room goes to the rows.
    QPushButton* button = tab->SearchButton();
    QWidget* first = tab->Criteria()->Row(0)->View();
    ASSERT_TRUE(button->isVisible());
    // One pixel of tolerance, as the centre of a rectangle is rounded to whole pixels.
    EXPECT_LE(std::abs(button->mapTo(window, button->rect().center()).y() -
                       first->mapTo(window, first->rect().center()).y()),
              1);
    const int rowsWidth = tab->Criteria()->View()->width();
    mDefaults->SetBool("SearchAsYouType", true);
    // Storing the value and announcing it are separate steps: open tabs learn of it through this
    // signal, so it is emitted after each change of the setting.
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_FALSE(tab->SearchButtonVisible());
    ASSERT_TRUE(PumpUntil([&] { return tab->Criteria()->View()->width() > rowsWidth; }, 2000));
    EXPECT_FALSE(button->isVisible());
    EXPECT_GE(tab->Criteria()->View()->width(), rowsWidth + button->width());
    // Typing searches now; the button comes back with its room.
    tab->CriterionField()->setText("plover");
    // In Qt, setText does not emit textEdited, which is kept for typing by the user, so the signal
    // is emitted by hand to set off the search.
    emit tab->Criteria()->Row(0)->TextField()->textEdited("plover");
    EXPECT_TRUE(PumpUntil([&] { return tab->ResultModel()->rowCount() == 2; }));
    mDefaults->SetBool("SearchAsYouType", false);
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_TRUE(tab->SearchButtonVisible());
    // Back to exactly the width measured before hiding, so nothing is lost or gained over a full
    // round.
    EXPECT_TRUE(PumpUntil([&] { return tab->Criteria()->View()->width() == rowsWidth; }, 2000));
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(tab->Criteria()->Row(0)->TextField()->text().toStdString(), "plover");

    // The whole window at its default size, with rows, results and
    // categories: no text cut.
    tab->Criteria()->AddCriterion(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return query->height() == 33 * 3 + footer; }, 2000));
    // A condition that is never true makes PumpUntil run the loop for the whole 300 ms, which
    // gives the layout time to settle before texts are measured.
    PumpUntil([] { return false; }, 300);
    // Joined into one string, so that a failure prints the texts that were cut and not just their
    // number.
    EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "");
    EXPECT_TRUE(QFile::exists(SaveScreenshot(window, "search-window-rows")));
}

TEST_F(SearchWindowTabs, ToolbarShowsTheDefaultItemsAndKeepsAHiddenOneAfterARestart)
{
    SearchWindow* window = NewWindow();
    QStringList defaults = SearchWindow::DefaultToolbarItems();
    EXPECT_EQ(window->VisibleToolbarItems(), defaults);
    EXPECT_EQ(window->Toolbar()->objectName().toStdString(), "SearchPanel Toolbar Pro 3");
    // Only the first seven names are spelled out here; the comparison above covers the full list
    // against the visible items.
    EXPECT_EQ(defaults.mid(0, 7), (QStringList{"SourcesItemID", "TemplateItemID", "IndexStatusItemID",
                                               "NSToolbarFlexibleSpaceItem", "DetachMatchItemID", "OpenMatchItemID",
                                               "RevealMatchItemID"}));
    EXPECT_FALSE(window->ToolbarItem("MoveToTrashItemID")->isVisible()) << "allowed, not a default";
    for (const char* zoom : {"zoomInItemID", "zoomOutItemID", "zoomActualItemID"})
        EXPECT_EQ(window->ToolbarItem(zoom), nullptr) << zoom << ": nothing to zoom in a search window";
    // Every item's icon at the toolbar's one size, its text under it.
    for (QAction* item : window->Toolbar()->actions()) {
        auto* button = qobject_cast<QToolButton*>(window->Toolbar()->widgetForAction(item));
        // Separators and spacers in a toolbar are not tool buttons, so the cast gives null for
        // them and they have no icon or text to check.
        if (!button)
            continue;
        EXPECT_EQ(button->iconSize(), window->Toolbar()->iconSize()) << button->text().toStdString();
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon) << button->text().toStdString();
    }
    EXPECT_TRUE(window->TemplatesButton()->isEnabled());
    EXPECT_TRUE(window->ToolbarItem("IndexStatusItemID")->isEnabled());

    // The index status item toggles the strip of the selected tab.
    SearchTabController* tab = window->SelectedSearchTabController();
    // The starting state is read, not assumed. Triggering twice proves the item toggles both ways
    // and leaves the strip as it was found.
    const bool shown = tab->IndexStatusVisible();
    window->ToolbarItem("IndexStatusItemID")->trigger();
    EXPECT_NE(tab->IndexStatusVisible(), shown);
    window->ToolbarItem("IndexStatusItemID")->trigger();
    EXPECT_EQ(tab->IndexStatusVisible(), shown);

    window->SetToolbarItemVisible("OpenMatchItemID", false);
    window->SetToolbarItemVisible("MoveToTrashItemID", true);
    // The windows must go before mDefaults is replaced below, because SearchWindows was given a
    // reference to that object.
    mWindows.reset();
    QApplication::processEvents();

    // A restart: new defaults read from the file, a new window.
    mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
    mWindows = std::make_unique<SearchWindows>(mCenter, *mDefaults);
    SearchWindow* again = NewWindow();
    EXPECT_FALSE(again->ToolbarItem("OpenMatchItemID")->isVisible());
    EXPECT_TRUE(again->ToolbarItem("MoveToTrashItemID")->isVisible());
    // Turns the default list into the expected one: the hidden item drops out, and the added one
    // appears directly after RevealMatchItemID, so its place is checked along with its presence.
    defaults.removeAll("OpenMatchItemID");
    defaults.insert(defaults.indexOf("RevealMatchItemID") + 1, "MoveToTrashItemID");
    EXPECT_EQ(again->VisibleToolbarItems(), defaults);
    // Puts both items back, so the changed toolbar does not stay in the shared defaults.
    again->SetToolbarItemVisible("OpenMatchItemID", true);
    again->SetToolbarItemVisible("MoveToTrashItemID", false);
}

// Applies two saved searches from the menu and a simple one directly, checking what each fills in
// and that the two from the menu start no search. The second also has to clear what the first
// left: extra rows and the ticked source.
TEST_F(SearchWindowTabs, TemplatesFillTheTabWithoutSearching)
{
    auto* named = new WBBookmark;
    named->kind = kBookmarkSearch;
    named->name = "Harbour walls";
    named->simpleSearch = false;
    named->queries = {Query("harbour", kFieldContentsAndMetadata, kOperatorAllWords),
                      Query("wall", kFieldName, kOperatorProximity, 30),
                      Query("draft", kFieldKeywords, kOperatorNoneOfTheWords)};
    named->sources = {{GleanedIndex::kSourceID, 2, "Files"}};
    auto* unnamed = new WBBookmark;
    unnamed->kind = kBookmarkSearch;
    unnamed->simpleSearch = false;
    // Its name stays empty, so the menu has to take the title from the query text, "plover".
    unnamed->queries = {Query("plover", kFieldContentsAndMetadata, kOperatorExactPhrase)};
    // Sources that no longer exist.
    unnamed->sources = {{9876, 2, "Gone"}};
    Templates() = {named, unnamed};

    SearchWindow* window = NewWindow();
    SearchTabController* tab = window->SelectedSearchTabController();
    ASSERT_TRUE(Ticked(tab));
    QMenu* menu = window->TemplatesMenu();
    // The menu is filled when it is about to show; emitting the signal stands in for opening it.
    emit menu->aboutToShow();
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << action->text();
    EXPECT_EQ(titles.mid(0, 2), (QStringList{"Harbour walls", "plover"}));
    EXPECT_EQ(titles.size(), 5) << "a separator and the two fixed items follow";
    emit menu->aboutToShow();
    EXPECT_EQ(menu->actions().size(), 5) << "refilled, not added again";

    menu->actions()[0]->trigger();
    ASSERT_EQ(tab->CountCriteria(), 3);
    EXPECT_EQ(tab->Criteria()->Row(0)->GetString().toStdString(), "harbour");
    EXPECT_EQ(tab->Criteria()->Row(1)->GetOperator(), kOperatorProximity);
    EXPECT_TRUE(tab->Criteria()->Row(1)->SliderShown());
    // The proximity passes through a slider and may come back rounded to one of its steps, so a
    // stored 30 is accepted as anything from 30 to 34.
    EXPECT_GE(tab->Criteria()->Row(1)->GetProximity(), 30);
    EXPECT_LE(tab->Criteria()->Row(1)->GetProximity(), 34);
    EXPECT_EQ(tab->Criteria()->Row(2)->GetOperator(), kOperatorNoneOfTheWords);
    // Filling by template counts like adding rows by hand: 3 rows are 2 beyond the first, 2 * 33 =
    // 66.
    EXPECT_EQ(window->minimumHeight(), window->DefaultContentMinHeight() + 66);
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(mSource) == 1; }));
    // Runs the loop for 300 ms, so that a search started by mistake would have time to show in the
    // two checks that follow.
    PumpUntil([] { return false; }, 300);
    EXPECT_FALSE(tab->IsProcessing()) << "the user starts the search";
    EXPECT_TRUE(tab->IsVirgin());
    window->resize(1000, 640);
    SaveScreenshot(window, "search-window-template");

    menu->actions()[1]->trigger();
    ASSERT_EQ(tab->CountCriteria(), 1);
    EXPECT_EQ(tab->CriterionField()->text().toStdString(), "plover");
    EXPECT_EQ(tab->Criteria()->Row(0)->GetOperator(), kOperatorExactPhrase);
    PumpUntil([] { return false; }, 300);
    // The first template had ticked the source. The second names only an id that matches none, so
    // the old tick must go and not carry over.
    EXPECT_EQ(tab->CheckStateOf(mSource), 0) << "a source that is gone ticks nothing";
    EXPECT_FALSE(tab->IsProcessing());

    // A saved simple search fills the single field and leaves the rows.
    auto* simple = new WBBookmark;
    simple->kind = kBookmarkSearch;
    simple->simpleSearch = true;
    simple->queries = {Query("lantern", kFieldFilename, kOperatorAllWords)};
    tab->SetupWithBookmark(simple, false, true, false, false, false);
    EXPECT_EQ(tab->SimpleSearch()->Field()->text().toStdString(), "lantern");
    EXPECT_EQ(tab->SimpleSearch()->SearchOnFields(), static_cast<uint32_t>(kFieldFilename));
    EXPECT_EQ(tab->CriterionField()->text().toStdString(), "plover");
    delete simple;
    // Sets the stored choice of fields to contents and metadata, so the file name choice of the
    // simple search does not stay behind.
    mDefaults->SetInteger("searchOnFields", kFieldContentsAndMetadata);

    // Search as you type hides the tab's search button.
    EXPECT_TRUE(tab->SearchButton()->isVisible());
    mDefaults->SetBool("SearchAsYouType", true);
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_FALSE(tab->SearchButton()->isVisible());
    // The row's own button must not appear in place of the tab's hidden one.
    EXPECT_FALSE(tab->Criteria()->Row(0)->SearchButtonVisible());
    mDefaults->SetBool("SearchAsYouType", false);
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_TRUE(tab->SearchButton()->isVisible());

    // A position outside the list does nothing.
    QAction stray("stray");
    // This action was never put in the menu, so it matches no template and the single row must
    // stay.
    window->ExecuteTemplate(&stray);
    EXPECT_EQ(tab->CountCriteria(), 1);
    // Emptied before the deletes, so that the center's list never holds pointers to bookmarks that
    // are gone.
    Templates().clear();
    delete named;
    delete unnamed;
}
