// The actions on the results of a search tab, against a real culler serving
// an index that the real crawler (gleaner) built from files the test
// writes: opens (captured), reveals through a file manager on a private
// session bus or by opening the folder, the confirmation from ten rows on,
// the gestures and their preferences, the Quick Look panel following the
// selection, the validation of toolbar items and menu commands (mounted
// flags), drags as a URI list, moving to the trash with the index told and
// the per-file question when the trash fails, and bookmarks, templates and
// document bookmarks kept in the settings file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QToolBar>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/preview/previewcontroller.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/resultactionsquicklook.h"
#include "app/searchwindow/resultactionstrash.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/searchwindow/tablayout.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "app/tests/support/sessionbus.h"
#include "app/tests/support/tabharness.h"
#include "client/bookmarks.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Drives one search tab the way a user would and checks what reaches the desktop, the disk, the
// index and the settings. Home folder, session bus and index are shared by the suite, while each
// test gets a harness, source and tab of its own. A test searches for a word, reads the paths in
// row order, selects rows and runs a command while scripted steps answer the modal windows. What
// was opened or asked is then compared with those paths. Files trashed or deleted stay gone for
// later tests, so the destructive tests keep off the heron files, and the kestrel preview test
// must run before the kestrel trash test.
constexpr int64_t kDate = 1700000000;
// Large enough to select 9 and 10 rows, the two sides of the confirmation limit, with rows left
// over.
constexpr int kHerons = 12;
constexpr char kFileManager[] = "org.freedesktop.FileManager1";

// Stands in for the desktop's file opener: QDesktopServices calls the slot by its name, so opening
// a file records its path and starts no program.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Grows in the order of the opens until a test clears it, so a stale entry would fail the next
    // comparison.
    QStringList urls;
public slots:
    void Open(const QUrl& url) { urls << url.toLocalFile(); }
};

// A file manager on the private bus.
class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Local paths in the order received, comparable with what Paths() returns.
    QStringList shown;
public slots:
    // Reached over D-Bus under the interface name set above, so the slot's name and its two
    // parameter types are part of the contract. The second argument is ignored.
    void ShowItems(const QStringList& uris, const QString&)
    {
        for (const QString& uri : uris)
            shown << QUrl(uri).toLocalFile();
    }
};

QString FileName(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

// Fixture for the tests that need a tab. The static members live for the suite, the others for one
// test.
class ResultActionsTest : public ::testing::Test {
protected:
    // The order matters: the bus is given a folder inside the scratch home, and the files are
    // added before the index starts.
    static void SetUpTestSuite()
    {
        sHome = std::make_unique<ScratchHome>();
        sBus = std::make_unique<PrivateSessionBus>(sHome->Root().Path());
        sIndex = std::make_unique<GleanedIndex>();
        // The number is padded to two digits, heron-01.txt to heron-12.txt, and each file is dated
        // i seconds after kDate, so no two herons share a date.
        for (int i = 1; i <= kHerons; ++i)
            sIndex->AddFile(QStringLiteral("heron-%1.txt").arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                            "a grey heron in the reeds, note " + std::to_string(i) + "\n", kDate + i);
        sIndex->AddFile("kestrel.txt", "a kestrel hovering over the verge\n", kDate);
        for (const char* name : {"merlin-1.txt", "merlin-2.txt", "merlin-3.txt"})
            sIndex->AddFile(name, "a merlin chasing larks\n", kDate);
        for (const char* name : {"osprey-1.txt", "osprey-2.txt"})
            sIndex->AddFile(name, "an osprey over the loch\n", kDate);
        for (const char* name : {"egret-1.txt", "egret-2.txt"})
            sIndex->AddFile(name, "an egret wading\n", kDate);
        // The name grebe-2.txt is left out on purpose: a second, scripted index supplies it later,
        // so that it sorts between files that exist.
        for (const char* name : {"grebe-1.txt", "grebe-3.txt", "grebe-4.txt"})
            sIndex->AddFile(name, "a grebe diving\n", kDate);
        sIndex->Start();
    }
    static void TearDownTestSuite()
    {
        // Reverse of the set-up: the bus keeps its files under the home, so the home goes last.
        sIndex.reset();
        sBus.reset();
        sHome.reset();
    }

    void SetUp() override
    {
        // A port of 0 means that the index did not come up; the test stops here instead of running
        // into time-outs.
        ASSERT_NE(sIndex->Port(), 0);
        mHarness = std::make_unique<TabHarness>(false);
        mSource = sIndex->AddTo(mHarness->Center());
        mTab = mHarness->Open(mSource, QSize(1000, 700));
        // Logging in happens through the event loop, so the test waits for it before it searches.
        ASSERT_TRUE(PumpUntil([&] { return mSource->IsLoggedIn(); }));
        QDesktopServices::setUrlHandler("file", &mOpened, "Open");
        // These hooks are static and would otherwise carry a lambda from one test into the next,
        // with references to locals that are gone.
        ResultActions::sDetachDocument = nullptr;
        ResultActions::sQuickLook = {};
        // Added bookmarks show in the bookmarks window, as the application
        // sets it.
        ResultActions::sOpenBookmarksWindow = [](WBSearchCenterRef center, UserDefaults& defaults) -> BookmarksView* {
            return BookmarksWindow::OpenBookmarksWindow(center, defaults, BookmarksHost{});
        };
    }
    void TearDown() override
    {
        // mOpened is a member of this fixture, so the handler must be dropped before the object
        // dies.
        QDesktopServices::unsetUrlHandler("file");
        ResultActions::sDetachDocument = nullptr;
        ResultActions::sOpenBookmarksWindow = nullptr;
        QuickLookPanel::ClosePanel();
        if (BookmarksWindow* window = BookmarksWindow::Instance())
            window->Close();
        // Detached previews are top-level windows that outlive their tab, so they are found by
        // object name and closed here.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("DetachedPreviewWindow"))
                widget->close();
        // The window was built on the harness's center and defaults, so it has to go before the
        // harness.
        mWindow.reset();
        mHarness.reset();
        // Objects released with deleteLater are destroyed now, not in the middle of the next test.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool Search(const QString& text) { return mHarness->Search(text); }
    // Every row's path once the data is there, in row order.
    QStringList Paths(SearchTabController* tab = nullptr)
    {
        tab = tab ? tab : mTab;
        QStringList paths;
        // Match details arrive asynchronously. Each round starts from an empty list, asks for all
        // rows again and gives up at the first row without a path, so the rounds never mix. After
        // a time-out the list can be short, which is why callers check its size.
        PumpUntil([&] {
            paths.clear();
            const int rows = tab->ResultModel()->rowCount();
            WBRequestMatchesInfos(tab->GetSearchRef(), 0, rows - 1);
            for (int row = 0; row < rows; ++row) {
                const char* path = nullptr;
                // The only detail wanted is the path; the other outputs are passed as null.
                if (!WBGetMatchInfos(tab->GetSearchRef(), row, false, nullptr, &path, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ||
                    !path)
                    return false;
                paths << QString::fromUtf8(path);
            }
            return true;
        });
        return paths;
    }
    void Select(std::vector<int> rows, SearchTabController* tab = nullptr)
    {
        tab = tab ? tab : mTab;
        QItemSelectionModel* selection = tab->GetResultTable()->selectionModel();
        // Clearing first makes the rows given the whole selection; an empty list therefore
        // deselects everything.
        selection->clearSelection();
        // Rows are added one at a time, so listeners see the selection grow step by step and not
        // in one change.
        for (int row : rows)
            selection->select(tab->ResultModel()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void SelectFirst(int count)
    {
        std::vector<int> rows;
        for (int row = 0; row < count; ++row)
            rows.push_back(row);
        Select(rows);
    }
    // Runs a command while the answerer takes the modal windows; what came.
    std::vector<ModalSeen> Perform(const QString& command, std::vector<ModalAnswerer::Step> steps = {})
    {
        // Must exist before the command runs, because a modal window blocks inside PerformCommand
        // until something answers it.
        ModalAnswerer answerer(std::move(steps));
        mTab->PerformCommand(command);
        // The condition is never true, so this pumps events for the full 100 ms and lets a late
        // modal window appear. The size of the result is thus the number of questions asked, and
        // an empty result means none.
        PumpUntil([] { return false; }, 100);
        return answerer.Seen();
    }
    QPoint RowCenter(int row)
    {
        MatchesTable* table = mTab->GetResultTable();
        // A point 10 pixels into column 1 and 3 pixels below the row's top edge, in viewport
        // coordinates. It depends on the current scroll position.
        return QPoint(table->columnViewportPosition(1) + 10, table->rowViewportPosition(row) + 3);
    }
    void Mouse(QEvent::Type type, Qt::MouseButton button, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Item views receive mouse events through their viewport, so the event goes there and not
        // to the table itself.
        QWidget* viewport = mTab->GetResultTable()->viewport();
        const QPoint at = RowCenter(row);
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, button, modifiers);
        QApplication::sendEvent(viewport, &event);
    }
    void Key(int key)
    {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // Sent straight to the table, so the test does not depend on which widget has the keyboard
        // focus.
        QApplication::sendEvent(mTab->GetResultTable(), &press);
    }
    // Searches again until the count of results is that.
    bool IndexForgets(const QString& text, int count)
    {
        // The index handles a deletion in its own time, so the search is repeated for up to 90
        // seconds, with a 300 ms pause before each try. The count must match exactly: too few rows
        // fail just as too many do.
        return PumpUntil(
            [&] {
                PumpUntil([] { return false; }, 300);
                return Search(text) && mTab->ResultModel()->rowCount() == count;
            },
            90000);
    }
    static std::string Folder() { return sIndex->Folder(); }
    static QString TrashFolder() { return HomeTrashFolder(); }

    static std::unique_ptr<ScratchHome> sHome;
    static std::unique_ptr<PrivateSessionBus> sBus;
    static std::unique_ptr<GleanedIndex> sIndex;
    std::unique_ptr<TabHarness> mHarness;
    // Borrowed from the harness, as is mTab: both dangle once mHarness is reset.
    SearchSource* mSource = nullptr;
    SearchTabController* mTab = nullptr;
    // Stays null except in the tests that need a whole search window.
    std::unique_ptr<SearchWindow> mWindow;
    UrlCatcher mOpened;
};

std::unique_ptr<ScratchHome> ResultActionsTest::sHome;
std::unique_ptr<PrivateSessionBus> ResultActionsTest::sBus;
std::unique_ptr<GleanedIndex> ResultActionsTest::sIndex;

TEST_F(ResultActionsTest, OpenAsksFromTenRowsAndQuickLookNeverAsks)
{
    ASSERT_TRUE(Search("heron"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), kHerons);

    SelectFirst(9);
    // The Cancel step is a trap: if a question did come up it would be answered with Cancel, and
    // both the list of questions and the list of opened files would be wrong.
    EXPECT_TRUE(Perform("contextOpen:", {Press("Cancel")}).empty()) << "9 rows: no question";
    EXPECT_EQ(mOpened.urls, paths.mid(0, 9));

    mOpened.urls.clear();
    SelectFirst(10);
    std::vector<ModalSeen> seen = Perform("contextOpen:", {Press("Cancel")});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Do you really want to open 10 items?");
    EXPECT_EQ(seen[0].defaultButton, "OK");
    EXPECT_TRUE(mOpened.urls.isEmpty()) << "cancelled";
    // The same ten rows once more, now accepted; the files must open in row order.
    ASSERT_EQ(Perform("contextOpen:", {Press("OK")}).size(), 1u);
    EXPECT_EQ(mOpened.urls, paths.mid(0, 10));

    SelectFirst(kHerons);
    EXPECT_TRUE(Perform("contextQuickLook:", {Press("Cancel")}).empty());
    ASSERT_TRUE(QuickLookPanel::IsOpen());
    EXPECT_EQ(QuickLookPanel::Instance()->URLs().size(), kHerons);
    // The panel follows the selection and previews its first file.
    Select({3});
    ASSERT_EQ(QuickLookPanel::Instance()->URLs(), QList<QUrl>{QUrl::fromLocalFile(paths[3])});
    // The preview loads after the selection change, so the file path is waited for and then
    // compared.
    EXPECT_TRUE(PumpUntil([] { return QuickLookPanel::Instance()->Preview()->FilePath() != QString(); }));
    EXPECT_EQ(QuickLookPanel::Instance()->Preview()->FilePath(), paths[3]);
    QuickLookPanel::Instance()->resize(640, 420);
    SaveScreenshot(QuickLookPanel::Instance(), "quick-look-panel");
    // The toolbar item toggles it closed; opened again at once, it stays.
    mTab->ToolbarActionWithIdentifier("QuickLookMatchItemID", true);
    EXPECT_FALSE(QuickLookPanel::IsOpen());
    mTab->ToolbarActionWithIdentifier("QuickLookMatchItemID", true);
    // Carries out pending deletions at once. If closing had scheduled the panel for deletion and
    // reopening had reused that same panel, it would disappear here and the next check would fail.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(QuickLookPanel::IsOpen());
    EXPECT_EQ(QuickLookPanel::Instance()->URLs(), QList<QUrl>{QUrl::fromLocalFile(paths[3])});
}

// The preferences map a gesture to an action by number: 0 opens, 1 reveals, 2 detaches and 3
// toggles Quick Look. The double click is set explicitly, while the middle click, Return and Space
// run on their registered defaults.
TEST_F(ResultActionsTest, GesturesRunTheActionOfTheirPreference)
{
    struct Detached {
        int row;
        QString highlight;
        bool several;
    };
    std::vector<Detached> detached;
    // Replaces the creation of a real preview window, so the test can see the arguments each row
    // was detached with.
    ResultActions::sDetachDocument = [&](SearchTabController& tab, int row, const QString& highlight, bool several) {
        EXPECT_EQ(&tab, mTab);
        detached.push_back({row, highlight, several});
    };
    FileManager manager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // The object is exported before the service name is taken, so whoever finds the name also
    // finds the object.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(kFileManager));

    ASSERT_TRUE(Search("heron"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), kHerons);
    // Set explicitly so that the double click opens, whatever its registered default.
    mHarness->Defaults().SetInteger("ResultListDoubleClick", 0);

    // A double click on a selected row opens it; with Control or Shift held
    // it is an ordinary click.
    Select({2});
    Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, 2, Qt::ControlModifier);
    EXPECT_TRUE(mOpened.urls.isEmpty());
    Mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, 2);
    EXPECT_EQ(mOpened.urls, QStringList{paths[2]});

    // A middle click selects its row alone and reveals (registered 1).
    Select({0, 1});
    // Rows 0 and 1 were selected, so finding row 5 alone shows that the click replaced the
    // selection and did not extend it.
    Mouse(QEvent::MouseButtonPress, Qt::MiddleButton, 5);
    EXPECT_EQ(mTab->SelectedResultRows(), std::vector<int>{5});
    // The reveal travels over D-Bus and comes back through the event loop, hence the wait of up to
    // 10 seconds.
    ASSERT_TRUE(PumpUntil([&] { return !manager.shown.isEmpty(); }, 10000));
    EXPECT_EQ(manager.shown, QStringList{paths[5]});

    // Return detaches each selected row (registered 2): the first without,
    // the others with several documents; Control-Return opens.
    Select({1, 4, 7});
    Key(Qt::Key_Return);
    // Rows 1, 4 and 7 give three calls in row order, with the flag for several documents false,
    // true, true.
    ASSERT_EQ(detached.size(), 3u);
    EXPECT_EQ(detached[0].row, 1);
    EXPECT_FALSE(detached[0].several);
    EXPECT_TRUE(detached[1].several && detached[2].several);
    EXPECT_EQ(detached[2].row, 7);
    EXPECT_EQ(detached[0].highlight, "heron");
    mOpened.urls.clear();
    // The action asks this hook for the modifiers, as a synthetic key event does not change the
    // state of the real keyboard. Key() itself sends no modifier. The hook stays set for the Space
    // presses below.
    mTab->Actions()->mModifiers = [] { return Qt::KeyboardModifiers(Qt::ControlModifier); };
    Select({4});
    Key(Qt::Key_Enter);
    EXPECT_EQ(mOpened.urls, QStringList{paths[4]});
    // Still three: the Control key turned the detach into an open and did not add to it.
    EXPECT_EQ(detached.size(), 3u);

    // Space toggles the Quick Look panel (registered 3).
    Key(Qt::Key_Space);
    EXPECT_TRUE(QuickLookPanel::IsOpen());
    Key(Qt::Key_Space);
    EXPECT_FALSE(QuickLookPanel::IsOpen());

    // Another number does nothing.
    mHarness->Defaults().SetInteger("ResultListSpace", 7);
    Key(Qt::Key_Space);
    EXPECT_FALSE(QuickLookPanel::IsOpen());

    // Without a file manager on the bus the folder opens.
    ASSERT_TRUE(bus.unregisterService(kFileManager));
    bus.unregisterObject("/org/freedesktop/FileManager1");
    mOpened.urls.clear();
    Select({6});
    mTab->PerformCommand("contextReveal:");
    // The fallback opens the folder that holds the file, not the file, so the catcher receives one
    // directory path.
    EXPECT_EQ(mOpened.urls, QStringList{QString::fromStdString(Folder())});
}

// SetUp cleared the detach hook, so the command creates a real window here, which is then searched
// for among the top-level widgets.
TEST_F(ResultActionsTest, DetachShowsTheRowInAPreviewWindowOfItsOwn)
{
    ASSERT_TRUE(Search("kestrel"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 1);
    Select({0});
    mTab->PerformCommand("contextDetach:");
    DetachedPreviewWindow* window = nullptr;
    // Closed windows can still be listed until they are deleted, so only a visible one counts.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<DetachedPreviewWindow*>(widget); found && found->isVisible())
            window = found;
    ASSERT_NE(window, nullptr);
    // Loading is finished when the text pane shows; path, title and search string are compared
    // after that.
    ASSERT_TRUE(PumpUntil([&] { return window->Preview()->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_EQ(window->Preview()->FilePath(), paths[0]);
    EXPECT_EQ(window->windowTitle(), paths[0]);
    EXPECT_EQ(window->Preview()->SearchString(), "kestrel");
    // The tab goes first: the window keeps its document.
    mHarness.reset();
    // The tab is destroyed by now, so the path must come from state the window holds itself. From
    // here on mTab and mSource must not be used.
    EXPECT_EQ(window->Preview()->FilePath(), paths[0]);
    window->close();
}

// Checks a table of selections twice, first with the source mounted and at the very end with it
// unmounted. The flag is never switched back on, so whatever needs reachable files has to come
// before the second pass.
TEST_F(ResultActionsTest, ValidationFollowsTheSelectionAndTheSourcesMountedFlag)
{
    // Before a search has finished, no search bookmark.
    EXPECT_FALSE(mTab->ValidateMenuItem("addBookmark:"));
    ASSERT_TRUE(Search("heron"));
    ASSERT_EQ(Paths().size(), kHerons);
    QString title;
    EXPECT_TRUE(mTab->ValidateMenuItem("addBookmark:", &title));
    EXPECT_EQ(title, "Add Search Bookmark");

    // Printing depends on the preview pane being visible, so the expected values are computed from
    // its starting state and not from an assumed one.
    const bool previewShown = mTab->Layout()->PreviewVisible();
    const QStringList toolbar = {"QuickLookMatchItemID", "PreviewMatchItemID", "OpenMatchItemID",
                                 "RevealMatchItemID",    "MoveToTrashItemID",  "DetachMatchItemID"};
    const QStringList menu = {"contextQuickLook:", "contextOpen:",  "contextReveal:", "moveToTrash:",
                              "addDocumentBookmark:", "contextDetach:", "printDocument:"};
    // One selection with the expected state of every toolbar item and menu command. The lists are
    // matched by index, so an entry added to toolbar or menu needs a value at the same place in
    // each case.
    struct Case {
        std::vector<int> rows;
        bool mounted;
        std::vector<bool> items;     // in the order of toolbar
        std::vector<bool> commands;  // in the order of menu
    };
    // With rows {0, 3} mounted, all is enabled but printing, which takes a single row. With {0}
    // unmounted, open, reveal, trash and document bookmark go off, while detach and print stay on.
    // With no row, Quick Look and the preview toggle remain.
    const Case cases[] = {
        {{}, true, {true, true, false, false, false, false}, {true, false, false, false, false, false, false}},
        {{0}, true, {true, true, true, true, true, true}, {true, true, true, true, true, true, true}},
        {{0, 3}, true, {true, true, true, true, true, true}, {true, true, true, true, true, true, false}},
        {{0}, false, {true, true, false, false, false, true}, {true, false, false, false, false, true, true}},
        {{0, 3}, false, {true, true, false, false, false, true}, {true, false, false, false, false, true, false}},
    };
    for (const Case& test : cases) {
        if (!test.mounted)
            continue;
        Select(test.rows);
        const std::string label = std::to_string(test.rows.size()) + " rows";
        for (int i = 0; i < toolbar.size(); ++i)
            EXPECT_EQ(mTab->ValidateToolbarItem(toolbar[i]), test.items[i]) << label << " " << toolbar[i].toStdString();
        // Index 6 is printDocument:, which also needs the preview pane. For row 0 with the pane
        // hidden, the table says true but the expected value becomes false.
        for (int i = 0; i < menu.size(); ++i)
            EXPECT_EQ(mTab->ValidateMenuItem(menu[i]), test.commands[i] && (i != 6 || previewShown))
                << label << " " << menu[i].toStdString();
    }
    EXPECT_TRUE(mTab->ValidateToolbarItem("IndexStatusItemID"));
    EXPECT_TRUE(mTab->ValidateToolbarItem("TemplateItemID"));
    EXPECT_FALSE(mTab->ValidateToolbarItem("zoomInItemID"));
    // The title is filled in by the validation and names what the command would do next, so it
    // changes with the current visibility.
    mTab->ValidateMenuItem("toggleIndexStatus:", &title);
    EXPECT_EQ(title, mTab->IndexStatusVisible() ? "Hide Index Status" : "Show Index Status");

    // The Preview item shows and hides the preview pane; printing needs it.
    Select({0});
    EXPECT_EQ(mTab->ValidateMenuItem("printDocument:"), previewShown);
    mTab->ToolbarActionWithIdentifier("PreviewMatchItemID", true);
    EXPECT_NE(mTab->Layout()->PreviewVisible(), previewShown);
    EXPECT_EQ(mTab->ValidateMenuItem("printDocument:"), !previewShown);
    // Toggled a second time to restore the starting state that the later checks rely on through
    // previewShown.
    mTab->ToolbarActionWithIdentifier("PreviewMatchItemID", true);
    EXPECT_EQ(mTab->Layout()->PreviewVisible(), previewShown);

    // The context menu takes the clicked row unless it is selected.
    Select({1, 2});
    EXPECT_NE(mTab->Actions()->MenuForRow(2), nullptr);
    EXPECT_EQ(mTab->SelectedResultRows(), (std::vector<int>{1, 2}));
    // Row 6 lies outside the selection {1, 2}, so asking for its menu selects it alone. Row 2
    // above was part of the selection and left it as it was.
    QMenu* context = mTab->Actions()->MenuForRow(6);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(mTab->SelectedResultRows(), std::vector<int>{6});
    EXPECT_EQ(mTab->Actions()->MenuForRow(-1), nullptr);

    // The search window enables its items by its tab's selection.
    mWindow = std::make_unique<SearchWindow>(mHarness->Center(), mHarness->Defaults());
    SearchTabController* tab = mWindow->SelectedSearchTabController();
    // The new window has a tab of its own, which must have the source ticked before it can search
    // it.
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(mSource) == 1; }));
    EXPECT_FALSE(mWindow->ToolbarItem("OpenMatchItemID")->isEnabled());
    EXPECT_TRUE(mWindow->ToolbarItem("QuickLookMatchItemID")->isEnabled());
    tab->CriterionField()->setText("heron");
    tab->PerformSearch();
    ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && !tab->IsProcessing(); }));
    ASSERT_EQ(Paths(tab).size(), kHerons);
    Select({0}, tab);
    EXPECT_TRUE(mWindow->ToolbarItem("OpenMatchItemID")->isEnabled());
    EXPECT_TRUE(mWindow->ValidateMenuItem("moveToTrash:"));
    // Deselecting must disable the items again, which shows that the window follows changes and
    // does not merely enable once.
    Select({}, tab);
    EXPECT_FALSE(mWindow->ToolbarItem("OpenMatchItemID")->isEnabled());
    EXPECT_FALSE(mWindow->ValidateMenuItem("moveToTrash:"));

    // Files of a source that is not mounted cannot be reached (last: the
    // flag stays off).
    for (const Case& test : cases) {
        if (test.mounted)
            continue;
        mSource->SetMounted(false, ""); // as when its shared volume is gone
        Select(test.rows);
        mTab->Actions()->SelectionChanged();
        const std::string label = std::to_string(test.rows.size()) + " rows, not mounted";
        for (int i = 0; i < toolbar.size(); ++i)
            EXPECT_EQ(mTab->ValidateToolbarItem(toolbar[i]), test.items[i]) << label << " " << toolbar[i].toStdString();
        for (int i = 0; i < menu.size(); ++i)
            EXPECT_EQ(mTab->ValidateMenuItem(menu[i]), test.commands[i] && (i != 6 || previewShown))
                << label << " " << menu[i].toStdString();
        // A gesture still runs, on reachable files only.
        mOpened.urls.clear();
        // Runs the action directly and so bypasses the validation: the action itself has to leave
        // out files that cannot be reached.
        mTab->Actions()->ActionForTag(ResultActions::kOpenAction);
        EXPECT_TRUE(mOpened.urls.isEmpty()) << label;
    }
}

TEST_F(ResultActionsTest, DraggedRowsAreAListOfFileUrls)
{
    ASSERT_TRUE(Search("heron"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), kHerons);
    ResultListModel* model = mTab->ResultModel();
    EXPECT_TRUE(model->flags(model->index(0, 1)) & Qt::ItemIsDragEnabled);
    // Two cells of row 4 come before one of row 1, yet the drag must carry two URLs, row 1 and
    // then row 4: one per row, in row order and not in index order.
    const QModelIndexList indexes = {model->index(4, 0), model->index(4, 2), model->index(1, 1)};
    // The caller owns the data that mimeData returns.
    std::unique_ptr<QMimeData> data(model->mimeData(indexes));
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->hasFormat("text/uri-list"));
    EXPECT_EQ(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(paths[1]), QUrl::fromLocalFile(paths[4])}));
    mSource->SetMounted(false, "");
    EXPECT_EQ(std::unique_ptr<QMimeData>(model->mimeData(indexes)), nullptr) << "nothing reachable: no drag";
}

// Goes through the whole life of a trashed file: the question, the move, the info record beside it
// and the removal from the index.
TEST_F(ResultActionsTest, MoveToTrashPutsTheFileInTheTrashAndTheIndexForgetsIt)
{
    ASSERT_TRUE(Search("kestrel"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 1);
    Select({0});
    // Always asked, also for one item; Cancel keeps the file.
    std::vector<ModalSeen> seen = Perform("moveToTrash:", {Press("Cancel")});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Do you really want to move to the trash 1 item?");
    EXPECT_TRUE(QFile::exists(paths[0]));
    // Exactly one modal window means that the move itself succeeded, since a failure would ask a
    // second question.
    ASSERT_EQ(Perform("moveToTrash:", {Press("OK")}).size(), 1u) << "no other question";
    EXPECT_FALSE(QFile::exists(paths[0]));
    const QString trashed = TrashFolder() + "/files/kestrel.txt";
    EXPECT_TRUE(QFile::exists(trashed));
    QFile info(TrashFolder() + "/info/kestrel.txt.trashinfo");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    const QString record = QString::fromUtf8(info.readAll());
    // The record stores the path percent-encoded with its slashes kept, so a space would become
    // %20 while / stays as it is.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(paths[0], "/"));
    // The pattern is anchored at both ends, so an additional line or a missing final newline
    // fails. A date such as 2024-01-31T09:05:00 matches; one with a time zone does not.
    EXPECT_TRUE(QRegularExpression("^\\[Trash Info\\]\nPath=" + QRegularExpression::escape(encoded) +
                                   "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$")
                    .match(record)
                    .hasMatch())
        << record.toStdString();
    // The index learns of the removal asynchronously; its log is printed if the count never
    // reaches 0.
    EXPECT_TRUE(IndexForgets("kestrel", 0)) << sIndex->Culler().Log();
}

TEST_F(ResultActionsTest, AFailedTrashAsksPerFileAndDeleteTellsTheIndex)
{
    // A trash that cannot be made: its place is taken by a file.
    std::filesystem::remove_all(TrashFolder().toStdString());
    // Creates the parent folder only, so that a plain file can then be written where the trash
    // folder would be and every attempt to create it fails.
    QDir().mkpath(QFileInfo(TrashFolder()).path());
    WriteBytes(TrashFolder().toStdString(), "not a folder");
    ASSERT_TRUE(Search("merlin"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 3);
    SelectFirst(3);
    // Chooses Cancel for this file and all that follow, after checking that the box starts
    // unticked.
    auto applyToAllAndCancel = [](QWidget* box) {
        auto* check = box->findChild<QCheckBox*>("applyToAll");
        ASSERT_NE(check, nullptr);
        EXPECT_FALSE(check->isChecked()) << "off by default";
        check->setChecked(true);
        Press("Cancel")(box);
    };
    // The answers in order: OK confirms the command, Delete removes the first file for good, the
    // ticked box with Cancel keeps the second and third, and the last step dismisses the closing
    // error alert.
    const std::vector<ModalSeen> seen =
        Perform("moveToTrash:", {Press("OK"), Press("Delete"), applyToAllAndCancel, Press("Cancel")});
    // The blocking file is removed before any assertion can leave the test, so later tests get a
    // working trash.
    std::filesystem::remove(TrashFolder().toStdString());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].text, "The item can\u2019t be moved to the trash. Do you want to delete it immediately?");
    EXPECT_EQ(seen[1].informative, paths[0]);
    EXPECT_EQ(seen[1].defaultButton, "Cancel");
    EXPECT_EQ(seen[2].informative, paths[1]) << "asked again for the second file";
    EXPECT_EQ(seen[3].text, "An error occurred when deleting the file.") << "the third file kept, not asked";
    EXPECT_FALSE(QFile::exists(paths[0]));
    EXPECT_TRUE(QFile::exists(paths[1]));
    EXPECT_TRUE(QFile::exists(paths[2]));
    // One of three merlins was deleted outright, so two remain: direct deletion has to reach the
    // index just as trashing does.
    EXPECT_TRUE(IndexForgets("merlin", 2)) << sIndex->Culler().Log();
}

TEST_F(ResultActionsTest, RemovedFilesAreNamedByOpenAndReportedOnceByTrash)
{
    ASSERT_TRUE(Search("osprey"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 2);
    // Removed behind the application's back, so neither the tab nor the index has been told.
    for (const QString& path : paths)
        ASSERT_TRUE(QFile::remove(path));
    // Leaves 1.5 seconds in which the removal could have been noticed; the search that follows
    // must still find both rows.
    PumpUntil([] { return false; }, 1500);
    ASSERT_TRUE(Search("osprey"));
    ASSERT_EQ(Paths().size(), 2) << "the index keeps them until it is told";
    SelectFirst(2);
    const std::vector<ModalSeen> opened = Perform("contextOpen:", {Press("OK")});
    ASSERT_EQ(opened.size(), 1u) << "one alert names the missing files";
    EXPECT_EQ(opened[0].text, "These documents can’t be opened: they no longer exist.");
    for (const QString& path : paths)
        EXPECT_TRUE(opened[0].informative.contains(path)) << opened[0].informative.toStdString();
    EXPECT_TRUE(mOpened.urls.isEmpty());
    // Two files are missing but a single error follows the confirmation, and that error does not
    // stop the index from being told about both.
    const std::vector<ModalSeen> seen = Perform("moveToTrash:", {Press("OK"), Press("Cancel")});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "An error occurred when deleting the file.");
    EXPECT_TRUE(IndexForgets("osprey", 0)) << "the index is told of the missing files";
}

// A row whose document the index forgot after the search (its file moved
// to the trash from the list): its preview, local or the server's text,
// says so at once and the next row previews its own text.
TEST_F(ResultActionsTest, ARowWhoseDocumentTheIndexForgotSinceTheSearchPreviewsWithoutWaiting)
{
    ASSERT_TRUE(Search("egret"));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 2);
    // The two egrets have equal dates and the same text, so their order is not assumed. The victim
    // is found by name, and the survivor is then row 1 - gone.
    const int gone = paths[0].endsWith("egret-1.txt") ? 0 : 1;
    Select({gone});
    ASSERT_EQ(Perform("moveToTrash:", {Press("OK")}).size(), 1u);
    ASSERT_FALSE(QFile::exists(paths[gone]));
    // Another tab sees the index forget it; this one keeps its rows.
    QMainWindow probeWindow;
    // Built on the same center but with a result list of its own, so it can search again without
    // refreshing the rows of mTab. Its window is declared first and thus outlives it.
    SearchTabController probe(mHarness->Center(), mHarness->Defaults(), &probeWindow);
    ASSERT_TRUE(PumpUntil([&] { return probe.CheckStateOf(mSource) == 1; }));
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Each round is a complete new search, repeated until the one remaining egret is all
            // that is found.
            probe.CriterionField()->setText("egret");
            probe.PerformSearch();
            return PumpUntil([&] { return probe.SearchFinished() && !probe.CountText().isEmpty(); }) &&
                   probe.ResultModel()->rowCount() == 1;
        },
        90000))
        << sIndex->Culler().Log();
    // The stale row must still be listed here, or the rest of the test would check nothing.
    ASSERT_EQ(mTab->ResultModel()->rowCount(), 2);

    PreviewController* preview = mTab->Preview();
    bool option = false;
    // Option held asks for the server's text, not held for the local file. The hook reads the
    // local variable by reference, so changing option switches the mode.
    preview->mOptionKeyDown = [&option] { return option; };
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "the server's text" : "the local file");
        option = server;
        // The row may be selected already; clearing first makes the next call a real change that
        // loads the preview again in the new mode.
        Select({});
        Select({gone});
        EXPECT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kError; }, 30000))
            << static_cast<int>(preview->CurrentPane());
        // The local file is gone; the server sends an empty text.
        EXPECT_EQ(preview->ErrorText().toStdString(),
                  server ? "No preview available for this file type"
                         : "This file has been moved, renamed, deleted, or is not mounted");
        // The surviving row has to recover from the error pane, which shows that the failed
        // request does not block the next one.
        Select({1 - gone});
        EXPECT_TRUE(PumpUntil([&] {
            return preview->CurrentPane() == PreviewController::Pane::kText &&
                   preview->TextView()->toPlainText().contains("an egret wading");
        }, 30000)) << static_cast<int>(preview->CurrentPane());
    }
    SaveScreenshot(mTab->View()->window(), "preview-forgotten-document");
    // The hook refers to a local variable, and the preview lives on until TearDown.
    preview->mOptionKeyDown = nullptr;
}

// A second index answers while a file that cannot go to the trash is asked
// about: its row comes between the selected rows, which move. The answer
// (Delete, for all) goes to the files selected, never to the one that
// moved into a selected row's place.
TEST_F(ResultActionsTest, RowsMovedByALateAnswerWhileAFailedTrashIsAskedAboutAreNotDeleted)
{
    // Holds back the second index's answer. The server's handler and the test both use the two
    // flags, so they are read and written under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        // Set when the search request has arrived, which tells the test that the answer is now
        // being withheld.
        bool held = false;
    };
    // Shared ownership, because the handler and the release function each keep the gate and
    // neither can tell which of them is done last.
    auto gate = std::make_shared<Gate>();
    ScriptedHits::Doc late;
    late.id = 7;
    // No such file exists on disk; what matters is the name, which sorts between grebe-1.txt and
    // grebe-3.txt.
    late.path = "/nowhere/grebe-2.txt";
    const ScriptedServer::Handler answer = ScriptedHits::ServingDocuments({late});
    // Search requests wait for the gate, at most 60 seconds, and are then answered; other
    // requests, such as those needed to log in, pass straight through.
    ScriptedServer server(ScriptedServer::IndexServer([gate, answer](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WimbrelProtocol::search) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->held = true;
            gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        }
        answer(session, request);
    }));
    auto release = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    // Opens the gate on any way out of the test, including a failed assertion. It is declared
    // after the server and so destroyed before it, which frees a waiting handler before the server
    // shuts down.
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    SearchSource* other = mHarness->Center()->AddQuerySource(0x140001, "127.0.0.1", server.Port(), false, true, false,
                                                             false, false, true, false, "", "Other", nullptr, false);
    other->Connect(false, false);
    // The added source starts unticked, so it has to be ticked by a click to take part in the
    // search.
    ASSERT_TRUE(PumpUntil([&] { return other->IsLoggedIn() && mTab->CheckStateOf(other) == 0; }));
    mTab->ClickSourceCheckbox(other);
    ASSERT_EQ(mTab->CheckStateOf(other), 1);

    // By name: the late row comes second.
    mTab->SortByColumnID("name", false, true);
    mTab->CriterionField()->setText("grebe");
    // Started directly and not through Search(), because this search cannot finish while the gate
    // is closed.
    mTab->PerformSearch();
    // Both conditions are needed: the real index has delivered its three rows, and the other one
    // is held at the gate.
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->held && mTab->ResultModel()->rowCount() == 3;
    }));
    const QStringList paths = Paths();
    ASSERT_EQ(paths.size(), 3);
    ASSERT_TRUE(paths[0].endsWith("grebe-1.txt") && paths[1].endsWith("grebe-3.txt") && paths[2].endsWith("grebe-4.txt"))
        << paths.join(" ").toStdString();

    // A trash that cannot be made: its place is taken by a file.
    std::filesystem::remove_all(TrashFolder().toStdString());
    QDir().mkpath(QFileInfo(TrashFolder()).path());
    WriteBytes(TrashFolder().toStdString(), "not a folder");
    // Selects grebe-1 and grebe-4. When grebe-2 arrives as row 1, grebe-3 moves from row 1 to row
    // 2 and grebe-4 from row 2 to row 3, so a deletion by remembered row number would hit grebe-3.
    Select({0, 2});
    // Runs while the question is open: it lets the late answer in, waits until the table has four
    // rows, and then answers Delete for all.
    auto lateAnswerThenDeleteAll = [&](QWidget* box) {
        release();
        EXPECT_TRUE(PumpUntil([&] { return mTab->ResultModel()->rowCount() == 4; }));
        auto* check = box->findChild<QCheckBox*>("applyToAll");
        ASSERT_NE(check, nullptr);
        check->setChecked(true);
        Press("Delete")(box);
    };
    const std::vector<ModalSeen> seen = Perform("moveToTrash:", {Press("OK"), lateAnswerThenDeleteAll});
    // Removed before the assertions, so a failure here leaves no blocked trash for the tests that
    // follow.
    std::filesystem::remove(TrashFolder().toStdString());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text.toStdString(), "Do you really want to move to the trash 2 items?");
    EXPECT_EQ(seen[1].informative, paths[0]);
    EXPECT_FALSE(QFile::exists(paths[0]));
    EXPECT_TRUE(QFile::exists(paths[1])) << "not selected";
    EXPECT_FALSE(QFile::exists(paths[2])) << "selected and answered for";
}

TEST_F(ResultActionsTest, SearchesTemplatesAndDocumentsAreBookmarkedAndKept)
{
    const std::string settings = sHome->Root().Path() + "/bookmarks.prefs";
    bool created = false;
    // Ties the center to this settings file; the bookmarks added below are read back from the same
    // path at the end.
    ASSERT_TRUE(WBReadSearchCenterSettings(mHarness->Center(), settings.c_str(), &created));
    mWindow = std::make_unique<SearchWindow>(mHarness->Center(), mHarness->Defaults());
    SearchTabController* tab = mWindow->SelectedSearchTabController();
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(mSource) == 1; }));
    tab->CriterionField()->setText("heron");
    tab->PerformSearch();
    ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && !tab->IsProcessing(); }));
    const QStringList paths = Paths(tab);
    ASSERT_EQ(paths.size(), kHerons);

    // The templates pop-up's New Template.
    QAction* newTemplate = nullptr;
    for (QAction* action : mWindow->TemplatesMenu()->actions())
        if (action->objectName() == "newTemplate:")
            newTemplate = action;
    ASSERT_NE(newTemplate, nullptr);
    EXPECT_TRUE(newTemplate->isEnabled());
    newTemplate->trigger();
    // A reference to the center's own list, not a copy, so the second template shows up in it
    // without asking again.
    auto& templates = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mHarness->Center(), kBookmarkTemplates));
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_TRUE(templates[0]->globalSearchTemplate) << "the first template";
    ASSERT_EQ(templates[0]->queries.size(), 1u);
    EXPECT_EQ(templates[0]->queries[0].string, "heron");
    EXPECT_FALSE(templates[0]->sources.empty());
    BookmarksWindow* bookmarksWindow = BookmarksWindow::Instance();
    ASSERT_NE(bookmarksWindow, nullptr);
    EXPECT_EQ(bookmarksWindow->CurrentCollection(), kBookmarkTemplates);
    tab->PerformCommand("addTemplate:");
    ASSERT_EQ(templates.size(), 2u);
    // The entry at index 0 was global when it was the only template; with a second one added, the
    // entry there must not be.
    EXPECT_FALSE(templates[0]->globalSearchTemplate);

    ASSERT_TRUE(mWindow->ValidateMenuItem("addBookmark:"));
    mWindow->PerformCommand("addBookmark:");
    auto& bookmarks = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mHarness->Center(), kBookmarkBookmarks));
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks[0]->kind, kBookmarkSearch);
    EXPECT_EQ(bookmarks[0]->queries[0].string, "heron");

    Select({2, 5}, tab);
    mWindow->PerformCommand("addDocumentBookmark:");
    std::vector<std::string> files;
    // Collects document entries at any depth, since they may sit below a parent entry. It is a
    // std::function because a lambda cannot call itself by name otherwise.
    const std::function<void(const std::vector<WBBookmark*>&)> walk = [&](const std::vector<WBBookmark*>& list) {
        for (const WBBookmark* entry : list) {
            if (entry->kind == kBookmarkDocument) {
                files.push_back(entry->fileName);
                EXPECT_EQ(entry->name, FileName(QString::fromStdString(entry->fileName)).toStdString());
                EXPECT_EQ(entry->position, -1) << "two rows";
            }
            walk(entry->subBookmarks);
        }
    };
    walk(bookmarks);
    // Both lists are sorted, so the test does not depend on the order in which the bookmarks were
    // added.
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {paths[2].toStdString(), paths[5].toStdString()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(BookmarksWindow::Instance()->CurrentCollection(), kBookmarkBookmarks);

    // Written once the event loop turns; a new center reads them back.
    ASSERT_TRUE(PumpUntil([&] { return BookmarksWindow::Instance()->SettingsWrites() > 0; }, 5000));
    BookmarksWindow::Instance()->Close();
    // A separate center that shares no memory with the first, so what it holds can only have come
    // from the file.
    WBSearchCenterRef reader = WBInitSearchCenter(nullptr, nullptr, false, false);
    ASSERT_TRUE(WBReadSearchCenterSettings(reader, settings.c_str(), &created));
    auto& readTemplates = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(reader, kBookmarkTemplates));
    auto& readBookmarks = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(reader, kBookmarkBookmarks));
    EXPECT_EQ(readTemplates.size(), 2u);
    // walk appends, so the earlier results must go before the second pass. That pass also repeats
    // the name and position checks on the entries read back.
    files.clear();
    walk(readBookmarks);
    EXPECT_EQ(files.size(), 2u);
    // Released by hand, as no smart pointer owns it; the two references into it are invalid
    // afterwards.
    WBReleaseSearchCenter(reader);
}

// Needs no tab, bus or index, so it stands outside the fixture and works on a scratch folder with
// a made-up user number, 1234.
TEST(Trash, ATopdirTrashIsTheStickySharedFolderOrOneOfTheUsersOwn)
{
    ScratchFolder top;
    const QString root = QString::fromStdString(top.Path());
    EXPECT_EQ(TopdirTrashFolder(root, 1234), root + "/.Trash-1234") << "no shared trash";
    ASSERT_EQ(mkdir((top.Path() + "/.Trash").c_str(), 0777), 0);
    EXPECT_EQ(TopdirTrashFolder(root, 1234), root + "/.Trash-1234") << "a shared trash without the sticky bit";
    // Sets the sticky bit on the existing folder; unlike the mode given to mkdir, the mode given
    // to chmod is not reduced by the umask.
    ASSERT_EQ(chmod((top.Path() + "/.Trash").c_str(), 01777), 0);
    EXPECT_EQ(TopdirTrashFolder(root, 1234), root + "/.Trash/1234");
    struct stat info {};
    // The user's folder was never made by the test, so finding it with mode 0700 shows that asking
    // for the path also creates it, closed to other users.
    ASSERT_EQ(stat((top.Path() + "/.Trash/1234").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Names already in the trash are not reused.
    ScopedEnv data("XDG_DATA_HOME", (top.Path() + "/data").c_str());
    for (int i = 0; i < 2; ++i)
        WriteBytes(top.Path() + "/same.txt", "copy " + std::to_string(i));
    const TrashResult first = MoveToTrash(root + "/same.txt");
    ASSERT_TRUE(first.moved) << first.error.toStdString();
    WriteBytes(top.Path() + "/same.txt", "second");
    const TrashResult second = MoveToTrash(root + "/same.txt");
    ASSERT_TRUE(second.moved) << second.error.toStdString();
    EXPECT_EQ(FileName(first.trashedPath), "same.txt");
    // The counter goes before the extension and starts at 2: same.txt, then same.2.txt. The info
    // record takes the same new name, which keeps the pair together.
    EXPECT_EQ(FileName(second.trashedPath), "same.2.txt");
    EXPECT_EQ(FileName(second.infoPath), "same.2.txt.trashinfo");
    // The content proves that the second file was stored under the new name and did not take the
    // place of the first.
    EXPECT_EQ(ReadText(second.trashedPath.toStdString()), "second");
    // A missing file is reported through the result, with moved false and a message.
    const TrashResult missing = MoveToTrash(root + "/none.txt");
    EXPECT_FALSE(missing.moved);
    EXPECT_FALSE(missing.error.isEmpty());
}

#include "resultactions_test.moc"
