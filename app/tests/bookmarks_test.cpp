// The bookmarks window on a search center whose lists are filled by the
// test: row texts, executing entries, deleting, renaming, folders, drag and
// drop rules and the deferred settings write.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QKeyEvent>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "app/tests/support/tabharness.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"
#include "client/wimbrelsearchadmin.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Drives the bookmarks window through its public calls and compares the outcome with the search
// center's lists, the outline rows and the settings file. Small builders make entries on the heap,
// and the tests put the raw pointers straight into the center's lists, so the window has to be
// refreshed after they are filled. Instead of opening anything or showing a question, the window
// calls host callbacks that record what was asked for and give a prepared answer. Settings are
// written later from the event loop, so tests that check the write let the loop run first. The
// window must be closed and destroyed before the center it works on is released.
WBBookmark* SavedSearch(const std::string& text, const std::string& name = "")
{
    auto* bookmark = new WBBookmark;
    bookmark->kind = kBookmarkSearch;
    bookmark->name = name;
    bookmark->queries.push_back({text, 0xFFFFFFFFu, 4, 0});
    return bookmark;
}

// Leaves the name empty, so the row shows the last part of the path until a test sets a name.
WBBookmark* Document(const std::string& path)
{
    auto* bookmark = new WBBookmark;
    bookmark->kind = kBookmarkDocument;
    bookmark->fileName = path;
    return bookmark;
}

// Takes over the list of child pointers. The folder starts collapsed, and a test that needs it
// open sets expanded itself.
WBBookmark* Folder(const std::string& name, std::vector<WBBookmark*> children = {})
{
    auto* bookmark = new WBBookmark;
    bookmark->kind = kBookmarkDayFolder;
    bookmark->name = name;
    bookmark->subBookmarks = std::move(children);
    return bookmark;
}

// Sends the press straight to the widget, so no focus is needed and the key has been handled when
// this returns.
void Key(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
}

// One call to the host. For a search, what is the row text and flag tells whether to run it; for a
// document, what is "action path highlight" and flag tells that it is not the first of its batch.
struct Opened {
    std::string what;
    bool flag;
};

}  // namespace

// Gives each test its own center, defaults and record of host calls, and takes the window down
// between tests, since it is reached through a static Instance().
class Bookmarks : public ::testing::Test {
protected:
    void SetUp() override
    {
        mHome = std::make_unique<ScratchHome>();
        TestApplication();
        // Row texts hold dates, and the tests look for the English month name, so the locale must
        // not come from the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mSettingsPath = mHome->Root().Path() + "/center.prefs";
        mCenter = WBInitSearchCenter(nullptr, nullptr, false, true);
        bool created = false;
        // Ties the center to this path, which the deleting test reads again with a second center
        // to see what the window wrote.
        ASSERT_TRUE(WBReadSearchCenterSettings(mCenter, mSettingsPath.c_str(), &created));
        mDefaults = std::make_unique<UserDefaults>(kSeekerDomain);
        // Registers the defaults before a window opens, so a test sets just the values it depends
        // on.
        SearchCenterController::RegisterDefaults(*mDefaults);
    }
    void TearDown() override
    {
        // There is no window in a test that never called Open.
        if (BookmarksWindow* window = BookmarksWindow::Instance())
            window->Close();
        QApplication::processEvents();
        // processEvents does not deliver deferred deletes when no event loop is running, so they
        // are sent explicitly. Otherwise the window could outlive the center released on the next
        // line.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WBReleaseSearchCenter(mCenter);
    }
    std::vector<WBBookmark*>& List(int kind)
    {
        // Returns a reference to the center's own list, so assigning to it or inserting changes
        // what the window will show.
        return *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, kind));
    }
    BookmarksWindow* Open(int collection)
    {
        // The callbacks capture the fixture, which is sound because TearDown destroys the window
        // while the fixture's members still exist.
        BookmarksHost host;
        host.openSearch = [this](const WBBookmark& bookmark, bool run) {
            mOpened.push_back({BookmarkDescription(bookmark).toStdString(), run});
        };
        host.openDocument = [this](int action, const WBBookmark& bookmark, const QString& highlight, bool notFirst) {
            mOpened.push_back({std::to_string(action) + " " + bookmark.fileName + " " + highlight.toStdString(),
                               notFirst});
        };
        host.confirm = [this](const QString& title, const QString&) {
            // The title is recorded before the answer is given, so a refused question counts in
            // mQuestions too.
            mQuestions.push_back(title.toStdString());
            // Whatever this changes has happened before the window learns the answer, which puts
            // the change in the middle of the window's delete call.
            if (mWhileAsked)
                mWhileAsked();
            return mAnswer;
        };
        BookmarksWindow* window = BookmarksWindow::OpenBookmarksWindow(mCenter, *mDefaults, host);
        window->ShowCollection(collection);
        // The lists were filled behind the window's back, so it has to be told to build its rows
        // from them.
        window->RefreshBookmarks(collection);
        return window;
    }
    void Select(BookmarksWindow* window, const std::vector<WBBookmark*>& bookmarks)
    {
        // Selects through the window's own reveal call, in the collection now shown, so
        // ShowCollection has to come before this.
        window->RevealBookmarks(bookmarks, window->CurrentCollection(), false);
    }
    std::string SettingsText() const
    {
        QFile file(QString::fromStdString(mSettingsPath));
        file.open(QIODevice::ReadOnly);
        return file.readAll().toStdString();
    }

    std::unique_ptr<ScratchHome> mHome;
    std::string mSettingsPath;
    WBSearchCenterRef mCenter = nullptr;
    std::unique_ptr<UserDefaults> mDefaults;
    std::vector<Opened> mOpened;
    std::vector<std::string> mQuestions;
    // The answer given to the next question; false stands for the user declining.
    bool mAnswer = true;
    // Runs while the question is up, as the events a question lets through.
    std::function<void()> mWhileAsked;
};

TEST_F(Bookmarks, RowTextsAndHighlightStrings)
{
    WBBookmark folder;
    folder.kind = kBookmarkDayFolder;
    // The moment is 22:13 UTC, so it falls on the 14th or 15th depending on the time zone. Year
    // and month are the same in all of them, which is why the day is not checked.
    folder.dateCreated = 1700000000;  // 14 November 2023 (UTC)
    EXPECT_TRUE(BookmarkDescription(folder).contains("2023")) << BookmarkDescription(folder).toStdString();
    EXPECT_TRUE(BookmarkDescription(folder).contains("November"));
    WBBookmark empty;
    // With neither a name nor a query there is nothing to show, and the text is empty.
    empty.kind = kBookmarkSearch;
    EXPECT_EQ(BookmarkDescription(empty), "");
    // Never put into a list of the center, so the test owns it and frees it.
    std::unique_ptr<WBBookmark> document(Document("/home/ann/Notes/plan.txt"));
    EXPECT_EQ(BookmarkDescription(*document), "plan.txt");
    // A given name wins over the file name.
    document->name = "The plan";
    EXPECT_EQ(BookmarkDescription(*document), "The plan");

    WBBookmark search;
    search.queries = {{"alpha", 1, 0, 0}, {"beta gamma", 1, 2, 0}, {"not", 1, 3, 0},
                      {"title only", 2, 0, 0}, {"nophrase", 1, 5, 0}, {"delta", 0xFF, 4, 0}};
    // The query with 2 in third place comes out in quotes, and those with 3 and 5 are left out.
    // "title only" is left out too: its third number is 0 like that of alpha, but its second
    // number is 2.
    EXPECT_EQ(BookmarkHighlightString(search), "alpha \"beta gamma\" delta");
    // A highlight string stored in the bookmark replaces the one built from the queries.
    search.highlightString = "given";
    EXPECT_EQ(BookmarkHighlightString(search), "given");
    EXPECT_EQ(BookmarkHighlightString(WBBookmark()), "");
}

TEST_F(Bookmarks, ExecutingRunsFillsAndOpens)
{
    WBBookmark* searched = SavedSearch("alpha");
    List(kBookmarkHistory).push_back(Folder("Today", {searched}));
    List(kBookmarkHistory).front()->expanded = true;
    WBBookmark* saved = SavedSearch("beta", "Saved");
    WBBookmark* a = Document("/tmp/a.txt");
    WBBookmark* b = Document("/tmp/b.txt");
    WBBookmark* c = Document("/tmp/c.txt");
    c->highlightString = "plover";
    List(kBookmarkBookmarks) = {saved, a, b, c};
    WBBookmark* model = SavedSearch("gamma");
    List(kBookmarkTemplates) = {model};

    BookmarksWindow* window = Open(kBookmarkHistory);
    ASSERT_EQ(window->Outline()->topLevelItemCount(), 1);
    EXPECT_EQ(window->Outline()->topLevelItem(0)->child(0)->text(0), "alpha");
    Select(window, {searched});
    window->ExecuteSelectedBookmarks(0, false);
    window->ExecuteSelectedBookmarks(0, true);  // Alt: only fills
    window->ShowCollection(kBookmarkTemplates);
    Select(window, {model});
    window->ExecuteSelectedBookmarks(0, false);
    window->ExecuteSelectedBookmarks(1, true);
    // Two calls for the history entry and two for the template. The history entry runs unless Alt
    // is given, while the template just fills the fields both times.
    ASSERT_EQ(mOpened.size(), 4u);
    EXPECT_EQ(mOpened[0].what, "alpha");
    EXPECT_TRUE(mOpened[0].flag);
    EXPECT_FALSE(mOpened[1].flag);
    EXPECT_EQ(mOpened[2].what, "gamma");
    EXPECT_FALSE(mOpened[2].flag);
    EXPECT_FALSE(mOpened[3].flag);

    // Three documents previewed: the lowest row first, in a window of its
    // own, the others with it.
    mOpened.clear();
    // The value set here comes back as the action number at the start of the recorded text.
    mDefaults->SetInteger("ResultListDoubleClick", 2);
    window->ShowCollection(kBookmarkBookmarks);
    Select(window, {a, b, c});
    window->ExecuteSelectedBookmarks(0, false);
    ASSERT_EQ(mOpened.size(), 3u);
    EXPECT_EQ(mOpened[0].what, "2 /tmp/c.txt plover");
    EXPECT_FALSE(mOpened[0].flag);
    // The text ends in a space because b has no highlight string, while c above brings its own
    // "plover".
    EXPECT_EQ(mOpened[1].what, "2 /tmp/b.txt ");
    EXPECT_TRUE(mOpened[1].flag);
    EXPECT_TRUE(mOpened[2].flag);

    // Space is the Enter gesture; Ctrl+Return the Command-Enter one.
    mOpened.clear();
    // Enter is set to 1 and Space to 0, so the two can be told apart: Space yields action 1 and
    // thus follows the Enter setting. Ctrl+Return yields 0, from the Command-Enter setting.
    mDefaults->SetInteger("ResultListEnter", 1);
    mDefaults->SetInteger("ResultListSpace", 0);
    mDefaults->SetInteger("ResultListCommandEnter", 0);
    Select(window, {a});
    Key(window->Outline(), Qt::Key_Space);
    Key(window->Outline(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(mOpened.size(), 2u);
    EXPECT_EQ(mOpened[0].what, "1 /tmp/a.txt ");
    EXPECT_EQ(mOpened[1].what, "0 /tmp/a.txt ");
    SaveScreenshot(window, "bookmarks-window");
}

TEST_F(Bookmarks, DeletingAsksAndReachesTheFile)
{
    WBBookmark* child = SavedSearch("child");
    WBBookmark* folder = Folder("Work", {child, SavedSearch("sibling")});
    folder->expanded = true;
    WBBookmark* kept = SavedSearch("kept");
    List(kBookmarkBookmarks) = {folder, kept};
    BookmarksWindow* window = Open(kBookmarkBookmarks);
    EXPECT_TRUE(window->ValidateCommand("addBookmarkFolder:"));
    // Nothing is selected yet, so there is nothing to delete, though a folder can be added without
    // a selection.
    EXPECT_FALSE(window->ValidateCommand("delete:"));
    // The child lies inside the folder that is also selected, so deleting the folder already takes
    // the child along, and the delete must not handle it twice.
    Select(window, {folder, child});
    EXPECT_TRUE(window->ValidateCommand("delete:"));

    mAnswer = false;
    window->ClearSelectedBookmarks();
    // After a refusal the list is as it was.
    EXPECT_EQ(List(kBookmarkBookmarks).size(), 2u);
    mAnswer = true;
    window->ClearSelectedBookmarks();
    ASSERT_EQ(mQuestions.size(), 2u);
    // Counts the selected rows, folder and child. The sibling goes with its folder but is not
    // counted.
    EXPECT_EQ(mQuestions[1], "Do you really want to delete 2 bookmark items?");
    ASSERT_EQ(List(kBookmarkBookmarks).size(), 1u);
    EXPECT_EQ(List(kBookmarkBookmarks)[0], kept);
    // The write comes after the delete call has returned, so the loop has to run until it is
    // counted; the wait has a limit, so a missing write fails the test instead of hanging it.
    ASSERT_TRUE(PumpUntil([&] { return window->SettingsWrites() == 1; }, 5000));

    // What the write put in the file is what a new center reads.
    WBSearchCenterRef again = WBInitSearchCenter(nullptr, nullptr, false, true);
    bool created = false;
    ASSERT_TRUE(WBReadSearchCenterSettings(again, mSettingsPath.c_str(), &created));
    // The second center has objects of its own, so the entry is compared by its query text and not
    // by pointer.
    auto& read = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(again, kBookmarkBookmarks));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]->queries.at(0).string, "kept");
    WBReleaseSearchCenter(again);
}

TEST_F(Bookmarks, RenamesFoldersAndTemplateMark)
{
    WBBookmark* one = SavedSearch("one");
    WBBookmark* two = SavedSearch("two");
    List(kBookmarkTemplates) = {one, two};
    BookmarksWindow* window = Open(kBookmarkTemplates);
    QTreeWidget* outline = window->Outline();

    // Two renames in one turn of the event loop: one write.
    window->RenameBookmark(window->ItemForBookmark(one), "First");
    window->RenameBookmark(window->ItemForBookmark(two), "Second");
    // The bookmark and its row change at once; just the write to the file waits for the event
    // loop.
    EXPECT_EQ(one->name, "First");
    EXPECT_EQ(outline->topLevelItem(1)->text(0), "Second");
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(window->SettingsWrites(), 1);
    // An empty name removes the given one, and the row falls back to the query text.
    window->RenameBookmark(window->ItemForBookmark(two), "");
    EXPECT_EQ(outline->topLevelItem(1)->text(0), "two");

    Select(window, {two});
    EXPECT_TRUE(window->ValidateCommand("setGlobalSearchTemplate:"));
    window->SetGlobalSearchTemplate();
    EXPECT_TRUE(two->globalSearchTemplate);
    Select(window, {one});
    // At most one template carries the mark, so giving it to one has to take it from two.
    window->SetGlobalSearchTemplate();
    EXPECT_TRUE(one->globalSearchTemplate);
    EXPECT_FALSE(two->globalSearchTemplate);
    EXPECT_EQ(outline->topLevelItem(0)->toolTip(1), "System Menu Search Template");

    window->AddBookmarkFolder();
    ASSERT_EQ(List(kBookmarkTemplates).size(), 3u);
    // The selected row is at index 0, and the new folder goes in there, ahead of both templates,
    // and becomes the selection.
    EXPECT_EQ(List(kBookmarkTemplates)[0]->kind, kBookmarkDayFolder);
    EXPECT_TRUE(outline->topLevelItem(0)->isSelected());

    // History takes no folders and no renames.
    window->ShowCollection(kBookmarkHistory);
    EXPECT_FALSE(window->ValidateCommand("addBookmarkFolder:"));
    EXPECT_FALSE(window->ValidateCommand("setGlobalSearchTemplate:"));
}

TEST_F(Bookmarks, DragAndDropRules)
{
    WBBookmark* inner = Folder("Inner");
    WBBookmark* outer = Folder("Outer", {inner});
    // Only the outer folder is opened. The inner one stays collapsed, which gives the table below
    // one folder of each state.
    outer->expanded = true;
    WBBookmark* doc = Document("/tmp/d.txt");
    WBBookmark* x = SavedSearch("x");
    WBBookmark* y = SavedSearch("y");
    // The indexes used below count in this order: x is 0, y is 1, outer is 2 and doc is 3.
    List(kBookmarkBookmarks) = {x, y, outer, doc};
    WBBookmark* historySearch = SavedSearch("h");
    List(kBookmarkHistory) = {historySearch};
    BookmarksWindow* window = Open(kBookmarkBookmarks);
    // Looked up at each use, so a pointer to a row is not carried across a drop that may rebuild
    // the outline.
    auto item = [&](WBBookmark* b) { return window->ItemForBookmark(b); };

    // An index of -1 means a drop on the target row itself, other values a place among its
    // children; a null target stands for the root. Dropping x at index 0 of the expanded outer
    // folder is allowed, while dropping it on that folder's row is refused.
    struct Case {
        const char* what;
        std::vector<WBBookmark*> dragged;
        WBBookmark* target;
        int index;
        bool refused;
    } cases[] = {
        {"folder onto its own descendant", {outer}, inner, 0, true},
        {"onto an expanded folder", {x}, outer, -1, true},
        {"onto a collapsed folder", {x}, inner, -1, false},
        {"onto a saved search", {y}, x, -1, true},
        {"onto the root itself", {x}, nullptr, -1, true},
        {"between top-level rows", {x}, nullptr, 2, false},
        {"into an expanded folder", {x}, outer, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QTreeWidgetItem*> items;
        for (WBBookmark* b : c.dragged)
            items.push_back(item(b));
        // The validation judges the items of the current drag, so this has to come first for each
        // row of the table.
        window->StartDrag(items);
        QTreeWidgetItem* target = c.target ? item(c.target) : nullptr;
        EXPECT_EQ(window->ValidateOutlineDrop(target, c.index, false) == Qt::IgnoreAction, c.refused);
    }
    // A document bookmark cannot go to another collection; nothing goes to
    // History or between rows.
    window->StartDrag({item(doc)});
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkTemplates, true, false), Qt::IgnoreAction);
    window->StartDrag({item(x)});
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkHistory, true, false), Qt::IgnoreAction);
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkTemplates, false, false), Qt::IgnoreAction);
    // An entry cannot be dropped on the collection it is already in.
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkBookmarks, true, false), Qt::IgnoreAction);
    // With Alt as the last argument the drop is a copy.
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkTemplates, true, true), Qt::CopyAction);

    // The first of three moved to index 2 lands between the others.
    window->StartDrag({item(x)});
    // The index counts the rows with x still in place: 2 means before outer. Once x is gone from
    // index 0 everything moves up by one, so x ends at index 1, between y and outer.
    ASSERT_TRUE(window->AcceptOutlineDrop(nullptr, 2, false));
    ASSERT_EQ(List(kBookmarkBookmarks).size(), 4u);
    EXPECT_EQ(List(kBookmarkBookmarks)[0], y);
    EXPECT_EQ(List(kBookmarkBookmarks)[1], x);
    EXPECT_EQ(List(kBookmarkBookmarks)[2], outer);
    EXPECT_TRUE(item(x)->isSelected());

    // A folder dragged with its child moves as one.
    window->StartDrag({item(outer), item(inner)});
    // The inner folder is dropped from the drag because outer already carries it. Moved on its own
    // as well, it would be taken out of its parent.
    ASSERT_EQ(window->DraggedItems().size(), 1u);

    // Within History nothing moves; History to Templates copies even
    // without Alt.
    window->ShowCollection(kBookmarkHistory);
    window->StartDrag({item(historySearch)});
    EXPECT_EQ(window->ValidateOutlineDrop(nullptr, 1, false), Qt::IgnoreAction);
    EXPECT_EQ(window->ValidateCollectionDrop(kBookmarkTemplates, true, false), Qt::CopyAction);
    ASSERT_TRUE(window->AcceptCollectionDrop(kBookmarkTemplates, true, false));
    ASSERT_EQ(List(kBookmarkHistory).size(), 1u);
    ASSERT_EQ(List(kBookmarkTemplates).size(), 1u);
    // The copy must be a separate object, or two lists would hold the same pointer.
    EXPECT_NE(List(kBookmarkTemplates)[0], historySearch);
    EXPECT_EQ(List(kBookmarkTemplates)[0]->queries.at(0).string, "h");
    // At least one write, because the two accepted drops may share a write or get one each.
    ASSERT_TRUE(PumpUntil([&] { return window->SettingsWrites() >= 1; }, 5000));
}

TEST_F(Bookmarks, DeepFoldersAndLongHistoryOpen)
{
    // Builds a chain of 10000 nested folders, "0" to "9999", from the top down in a loop. Code
    // that recurses once per level would need a stack that deep.
    WBBookmark* top = Folder("0");
    WBBookmark* at = top;
    for (int depth = 1; depth < 10000; ++depth) {
        at->subBookmarks.push_back(Folder(std::to_string(depth)));
        // Stays valid as the lists grow, since they hold pointers and not the bookmarks
        // themselves.
        at = at->subBookmarks.back();
    }
    List(kBookmarkBookmarks) = {top};
    auto* day = Folder("Today");
    // So many rows under one folder make any work that grows with the square of their number show
    // up as a very long run.
    for (int i = 0; i < 100000; ++i)
        day->subBookmarks.push_back(SavedSearch("s" + std::to_string(i)));
    List(kBookmarkHistory) = {day};
    BookmarksWindow* window = Open(kBookmarkBookmarks);
    EXPECT_EQ(window->Outline()->topLevelItemCount(), 1);
    window->ShowCollection(kBookmarkHistory);
    EXPECT_EQ(window->Outline()->topLevelItemCount(), 1);
}

// A search filed in the history while the question to delete history items
// is up (a tab whose index answered, a script's search): the outline is
// made anew under the question. The items chosen go, and nothing else.
TEST(BookmarksHistory, ASearchFiledWhileTheDeleteQuestionIsUpDeletesOnlyTheChosenItems)
{
    ScratchHome home;
    TabHarness harness(false);
    std::atomic<long long> asked{0};
    ScriptedServer index(ScriptedServer::IndexServer(ScriptedHits::ServingHits(2, false, &asked)));
    SearchSource* source = harness.Center()->AddQuerySource(0x150001, "127.0.0.1", index.Port(), false, true, false,
                                                            false, false, true, false, "", "Index", nullptr, false);
    source->Connect(false, false);
    SearchTabController* tab = harness.Open(source, QSize(900, 500));

    const int64_t now = WBClientNow();
    WBBookmark* first = SavedSearch("first");
    WBBookmark* second = SavedSearch("second");
    WBBookmark* kept = SavedSearch("kept");
    for (WBBookmark* entry : {first, second, kept})
        entry->dateCreated = now - 600;
    WBBookmark* today = Folder("", {first, second, kept});
    // The folder carries the current time, so the search made during the question is filed in it
    // and not in another day's folder; the last check relies on that.
    today->dateCreated = now;
    today->expanded = true;
    auto& history = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(harness.Center(), kBookmarkHistory));
    history.insert(history.begin(), today);

    std::vector<std::string> questions;
    BookmarksHost host;
    // Runs inside ClearSelectedBookmarks. The search files a new entry, and the outline is rebuilt
    // before the answer true gets back to the delete.
    host.confirm = [&](const QString& title, const QString&) {
        questions.push_back(title.toStdString());
        tab->CriterionField()->setText("plover");
        tab->PerformSearch();
        return true;
    };
    BookmarksWindow* window = BookmarksWindow::OpenBookmarksWindow(harness.Center(), harness.Defaults(), host);
    window->ShowCollection(kBookmarkHistory);
    window->RefreshBookmarks(kBookmarkHistory);
    window->RevealBookmarks({first, second}, kBookmarkHistory, false);
    ASSERT_TRUE(window->ValidateCommand("delete:"));
    window->ClearSelectedBookmarks();
    // The wording follows the collection: history items here, bookmark items in the other lists.
    ASSERT_EQ(questions, std::vector<std::string>{"Do you really want to delete 2 history items?"});
    std::vector<std::string> left;
    for (const WBBookmark* entry : today->subBookmarks)
        left.push_back(entry->queries.empty() ? "" : entry->queries.front().string);
    // The new search is filed at the front of the folder, where "first" stood before. A delete
    // that went by row position would have taken it.
    EXPECT_EQ(left, (std::vector<std::string>{"plover", "kept"}));
    ASSERT_TRUE(harness.Done());
    // There is no fixture to do this, so the window is closed and destroyed here, while the
    // harness with its center and the locals captured by the host still exist.
    window->Close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// While the delete question is up, a chosen history entry is dropped and the
// next entry filed takes its memory (as an allocator hands back what was just
// freed). Only what was chosen goes: the entry now at its address stays.
TEST_F(Bookmarks, AnEntryFiledWhereAChosenOneWasWhileTheQuestionIsUpStays)
{
    WBBookmark* first = SavedSearch("first");
    WBBookmark* second = SavedSearch("second");
    WBBookmark* kept = SavedSearch("kept");
    for (WBBookmark* entry : {first, second, kept})
        entry->dateCreated -= 600;
    WBBookmark* today = Folder("", {first, second, kept});
    today->expanded = true;
    List(kBookmarkHistory).push_back(today);
    BookmarksWindow* window = Open(kBookmarkHistory);
    Select(window, {first, second});
    ASSERT_TRUE(window->ValidateCommand("delete:"));
    mWhileAsked = [&] {
        std::vector<WBBookmark*>& entries = today->subBookmarks;
        // The pointer leaves the list before the object is destroyed, so the list never holds a
        // dead entry.
        entries.erase(std::find(entries.begin(), entries.end(), first));
        std::unique_ptr<WBBookmark> filed(SavedSearch("filed"));
        // Destroys the object but keeps its memory, so the new entry is certain to get the same
        // address without relying on the allocator. The memory still comes from a plain new, so it
        // can later be deleted in the normal way.
        first->~WBBookmark();
        entries.insert(entries.begin(), new (first) WBBookmark(*filed));
        // Rebuilds the outline, so the window now has a row for the new entry at the old address.
        window->RefreshBookmarks(kBookmarkHistory);
    };
    window->ClearSelectedBookmarks();
    ASSERT_EQ(mQuestions, std::vector<std::string>{"Do you really want to delete 2 history items?"});
    std::vector<std::string> left;
    for (const WBBookmark* entry : today->subBookmarks)
        left.push_back(entry->queries.empty() ? "" : entry->queries.front().string);
    // The pointer first now leads to "filed". A delete that compared just addresses would remove
    // it along with second and leave "kept" alone.
    EXPECT_EQ(left, (std::vector<std::string>{"filed", "kept"}));
}
