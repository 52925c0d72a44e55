// Seeker's windows as a person sees them: in a real X server with a window
// manager, at the window sizes of common screens (1000x600, 1440x900,
// 1920x1080) and in both search-tab layouts. Each window is checked for the
// geometry that matters (the search field's room, whole dates, labels not
// cut) and saved, frame and all, under <build>/screenshots/desktop-*.png.
// test-labels: desktop

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <memory>
#include <string>
#include <vector>

#include "app/admin/preferences.h"
#include "app/admin/settingpanecollection.h"
#include "app/admin/settingscontroller.h"
#include "app/bookmarks/bookmarkswindow.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/preview/previewwindow.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "app/tests/support/twoindexwarden.h"
#include "app/tests/support/xdesktop.h"
#include "client/bookmarks.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

const QSize kSizes[] = {{1000, 600}, {1440, 900}, {1920, 1080}};
constexpr int kServerLimitMilliseconds = 120000;

QString SizeName(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Room for 30 average characters.
int ThirtyCharacters(const QWidget* field)
{
    return field->fontMetrics().averageCharWidth() * 30;
}

// The texts of the date column's rows that do not fit it.
QStringList CutDates(MatchesTable* table)
{
    QStringList cut;
    const int width = table->columnWidth(ResultListModel::kDate);
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        const QString text = table->model()->index(row, ResultListModel::kDate).data().toString();
        if (table->fontMetrics().horizontalAdvance(text) + 8 > width)
            cut << text;
    }
    return cut;
}

}  // namespace

// The search window over an index the crawler built, with results and a
// preview, at each size in each layout; a preview width saved by a wider
// window does not starve a new smaller one.
TEST(DesktopWindows, TheSearchWindowAtEachSizeInBothLayouts)
{
    ASSERT_TRUE(TestDesktop().Ready());
    ScratchHome home;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GleanedIndex index;
    index.AddFile("harbour.txt", "the harbour wall and the plover on the stones", 1700000000);
    index.AddFile("moor notes.txt", "a plover on the moor in the rain", 1705000000);
    index.AddFile("estuary/september.txt", "plover, curlew and redshank on the mud", 1726000000);
    ASSERT_NO_FATAL_FAILURE(index.Start());

    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    SearchSource* source = index.AddTo(static_cast<SearchCenter*>(center));
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [center] { WBIdle(center); });
    idle.start(5);
    UserDefaults defaults("com.velmor.Seeker");
    {
        SearchWindows windows(center, defaults);
        for (int mode : {TabLayout::kHorizontal, TabLayout::kVertical}) {
            const QString layoutName = mode == TabLayout::kHorizontal ? "horizontal" : "vertical";
            defaults.SetInteger("browserLayoutMode", mode);
            // As left by a wide window whose preview was widened.
            defaults.SetInteger("browserLayoutHorizontalPreviewSize", 900);
            defaults.SetInteger("browserLayoutVerticalPreviewSize", 700);
            windows.NewSearchTabController(false);
            SearchWindow* window = windows.Windows().back().get();
            SearchTabController* tab = window->SelectedSearchTabController();
            ASSERT_TRUE(ShowFramed(window, kSizes[0])) << layoutName.toStdString();
            ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(source) == 1; })) << "the index ticked";
            tab->CriterionField()->setText("plover");
            tab->PerformSearch();
            ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && tab->ResultModel()->rowCount() == 3; }))
                << "three results for plover";
            tab->GetResultTable()->selectRow(0);
            ASSERT_TRUE(PumpUntil([&] {
                return tab->Preview()->CurrentPane() == PreviewController::Pane::kText &&
                       tab->Preview()->HighlightingDone();
            })) << "the first result previewed";
            for (QSize size : kSizes) {
                const std::string shown = layoutName.toStdString() + " " + SizeName(size).toStdString();
                ASSERT_TRUE(ShowFramed(window, size)) << shown;
                ASSERT_TRUE(PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 10000)) << shown;
                QLineEdit* field = tab->CriterionField();
                EXPECT_GE(field->width(), ThirtyCharacters(field)) << shown << ": the search field";
                EXPECT_GT(tab->Layout()->PreviewSize(), 100) << shown << ": the preview";
                EXPECT_GE(tab->GetResultTable()->width(), 300) << shown << ": the results";
                EXPECT_EQ(CutDates(tab->GetResultTable()).join(", ").toStdString(), "") << shown;
                EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "") << shown;
                EXPECT_TRUE(window->AddTabButton()->isVisible()) << shown << ": the + button";
                // Every toolbar item's icon at the one size.
                for (QAction* item : window->Toolbar()->actions()) {
                    auto* button = qobject_cast<QToolButton*>(window->Toolbar()->widgetForAction(item));
                    if (button && button->isVisible()) {
                        EXPECT_EQ(button->iconSize(), window->Toolbar()->iconSize()) << button->text().toStdString();
                    }
                }
                SaveFramedScreenshot(window, "desktop-search-" + layoutName + "-" + SizeName(size));
            }
            // The "+" button opens a tab.
            const int tabs = window->TabCount();
            window->AddTabButton()->click();
            EXPECT_EQ(window->TabCount(), tabs + 1);
            EXPECT_EQ(window->SelectedIndex(), tabs);
            windows.CloseSearchWindow(window);
            QApplication::processEvents();
        }
    }
    idle.stop();
    WBReleaseSearchCenter(center);
}

// A detached preview window and the bookmarks window at each size.
TEST(DesktopWindows, ThePreviewAndBookmarksWindowsAtEachSize)
{
    ASSERT_TRUE(TestDesktop().Ready());
    ScratchHome home;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::string text = "Field notes from the estuary.\n";
    for (int line = 0; line < 80; ++line)
        text += "Line " + std::to_string(line) + ": a plover ran along the tide line and the heron waited.\n";
    const std::string path = home.Root() / "field notes.txt";
    WriteBytes(path, text);

    UserDefaults defaults("com.velmor.Seeker");
    defaults.Register({{"OpenDocumentsInTabs", 3LL}, {"OpenDocumentsInTabsReverseOnControlKey", false}});
    {
        PreviewWindows previews(&defaults);
        PreviewTabController* tab = previews.OpenFile(QString::fromStdString(path), false, "plover");
        ASSERT_NE(tab, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return tab->GetPreviewController()->HighlightingDone(); }));
        PreviewWindow* window = tab->PreviewWindowController();
        ASSERT_NE(window, nullptr);
        for (QSize size : kSizes) {
            ASSERT_TRUE(ShowFramed(window, size)) << SizeName(size).toStdString();
            EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "") << SizeName(size).toStdString();
            SaveFramedScreenshot(window, "desktop-preview-window-" + SizeName(size));
        }
    }

    const std::string settings = home.Root() / "center.prefs";
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
    bool created = false;
    ASSERT_TRUE(WBReadSearchCenterSettings(center, settings.c_str(), &created));
    BookmarksWindow* bookmarks = BookmarksWindow::OpenBookmarksWindow(center, defaults, BookmarksHost{});
    ASSERT_NE(bookmarks, nullptr);
    bookmarks->ShowCollection(kBookmarkTemplates);
    for (QSize size : kSizes) {
        ASSERT_TRUE(ShowFramed(bookmarks, size)) << SizeName(size).toStdString();
        SaveFramedScreenshot(bookmarks, "desktop-bookmarks-" + SizeName(size));
    }
    bookmarks->Close();
    QApplication::processEvents();
    WBReleaseSearchCenter(center);
}

// The servers-and-indexes window over a real warden: the Connect panel,
// the server pane and each tab of an index pane at each size; the
// preferences' panes; the bookmarks window's menus and Ctrl+W.
class DesktopAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop().Ready());
        ASSERT_TRUE(mBus.Running());
        mController = std::make_unique<SearchCenterController>();
        mController->ApplicationWillFinishLaunching();
        WriteTwoIndexSettings(mHome);
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
    }
    void TearDown() override
    {
        mAnswers.reset();
        mController.reset();
        for (const char* index : {"Docs.wbindex", "Notes.wbindex"})
            if (const int pid = IndexerPID(mHome.Root() / index); pid > 0)
                kill(pid, SIGKILL);
    }
    QTreeWidgetItem* Row(const QString& name) const
    {
        SettingsController* window = SettingsController::GetSettings(false);
        if (!window)
            return nullptr;
        for (QTreeWidgetItemIterator it(window->ItemsTable()); *it; ++it)
            if ((*it)->text(0) == name)
                return *it;
        return nullptr;
    }
    bool WaitForStatus(const QString& row, const QString& status)
    {
        QDeadlineTimer next(1000);
        return PumpUntil(
            [&] {
                if (Row(row) && Row(row)->text(1) == status)
                    return true;
                if (next.hasExpired() && Row("Test Starter")) {
                    WBUpdateSourceStatus(Row("Test Starter")->data(0, SettingsController::kSourceRole).value<void*>());
                    next.setRemainingTime(1000);
                }
                return false;
            },
            kServerLimitMilliseconds);
    }

    WardenHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    std::unique_ptr<SearchCenterController> mController;
    std::unique_ptr<ModalAnswerer> mAnswers;
};

TEST_F(DesktopAdmin, TheServersAndIndexesWindowItsPanesAndThePreferences)
{
    QStringList connectCut;
    QString connectShot;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{
        [&](QWidget* panel) {
            ShowFramed(panel, panel->size());
            connectCut = CutLabelTexts(panel);
            connectShot = SaveFramedScreenshot(panel, "desktop-connect-to-server");
            Fill({{"mConnectAddressFld", QString("localhost:%1").arg(mPort)}}, "connectOK")(panel);
        },
        Fill({{"mLoginName", "admin"}, {"mLoginPassword", "admin-pw"}}, "loginOK")});
    mController->ConnectServer();
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    EXPECT_EQ(connectCut.join(" | ").toStdString(), "") << "the Connect to Server panel's texts";
    EXPECT_TRUE(QFile::exists(connectShot));
    SettingsController* window = SettingsController::GetSettings(false);
    ASSERT_NE(window, nullptr);

    // Each row draws its images: the machine or index, its status light.
    for (const QString name : {"Test Starter", "Docs"}) {
        QTreeWidgetItem* row = Row(name);
        ASSERT_NE(row, nullptr) << name.toStdString();
        EXPECT_FALSE(row->icon(0).isNull()) << name.toStdString();
        EXPECT_FALSE(row->icon(1).isNull()) << name.toStdString() << " " << row->text(1).toStdString();
    }

    for (QSize size : kSizes) {
        const std::string shown = SizeName(size).toStdString();
        ASSERT_TRUE(ShowFramed(window, size)) << shown;
        window->ItemsTable()->setCurrentItem(Row("Test Starter"));
        ASSERT_TRUE(PumpUntil([&] { return window->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
        ShowFramed(window, size);
        EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "") << shown << " server pane";
        SaveFramedScreenshot(window, "desktop-servers-server-" + SizeName(size));

        window->ItemsTable()->setCurrentItem(Row("Docs"));
        // The pane in place once the server's settings came (a status
        // change may have made it anew).
        SettingPaneCollection* pane = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(window->CurrentPane());
                return pane && pane->RunningAndCollectionSettingsReceived() && pane->isVisible();
            },
            kServerLimitMilliseconds))
            << "the index pane of Docs";
        for (const QString& identifier : pane->TabIdentifiers()) {
            pane->SelectTab(identifier);
            ShowFramed(window, size);
            if (auto* tabs = pane->findChild<QTabWidget*>("mTabView")) {
                EXPECT_TRUE(PumpUntil([&] { return tabs->tabBar()->sizeHint().width() <= tabs->tabBar()->width(); },
                                      10000))
                    << shown << ": the tab bar scrolls, " << tabs->tabBar()->width() << " wide";
            }
            EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "") << shown << " " << identifier.toStdString();
            SaveFramedScreenshot(window, "desktop-servers-index-" + identifier + "-" + SizeName(size));
        }
    }

    // The New Index dialog shows its whole folder.
    window->ItemsTable()->setCurrentItem(Row("Test Starter"));
    ASSERT_TRUE(PumpUntil([&] { return window->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
    QString folderShown, folderWhole;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* dialog) {
        ShowFramed(dialog, dialog->size());
        auto* folder = dialog->findChild<QLineEdit*>("mNewCollPathField");
        if (folder && folder->fontMetrics().horizontalAdvance(folder->text()) < folder->width() - 8)
            folderShown = folder->text();
        folderWhole = folder ? folder->text() : QString();
        SaveFramedScreenshot(dialog, "desktop-new-index");
        Press("newCollCancel")(dialog);
    }});
    window->AddCollection();
    ASSERT_TRUE(mAnswers->Done()) << "the New Index dialog";
    EXPECT_FALSE(folderWhole.isEmpty());
    EXPECT_EQ(folderShown, folderWhole) << "the folder field shows the whole path";

    // The preferences: one window, each pane at its own size; the Index
    // pane reads the local index ("Docs").
    const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    ASSERT_TRUE(PumpUntil([&] { return WBGetUniqueCollection(center) != nullptr; }, kServerLimitMilliseconds));
    Preferences* preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    ASSERT_TRUE(ShowFramed(preferences, preferences->size()));
    for (QAction* item : preferences->Toolbar()->actions()) {
        item->trigger();
        ASSERT_NE(Preferences::OpenedPreferences(), nullptr) << item->text().toStdString();
        ShowFramed(preferences, preferences->size());
        EXPECT_EQ(CutLabelTexts(preferences).join(" | ").toStdString(), "") << item->text().toStdString();
        SaveFramedScreenshot(preferences, "desktop-preferences-" + item->objectName());
    }
    preferences->close();

    // The bookmarks window has the menus: their close shortcut closes it.
    BookmarksWindow* bookmarks = BookmarksWindow::OpenBookmarksWindow(SearchCenterController::SearchCenterRef(),
                                                                      mController->Defaults(), BookmarksHost{});
    ASSERT_NE(bookmarks, nullptr);
    ASSERT_TRUE(ShowFramed(bookmarks, kSizes[0]));
    EXPECT_FALSE(bookmarks->menuBar()->actions().isEmpty());
    ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == bookmarks; }, 20000))
        << "the bookmarks window in front";
    // Close Tab where the menus have it (Ctrl+W), else Close Window.
    QMenu* file = mController->Menus().Menu("File");
    QAction* close = MenuModel::Action(file, "closeTab:");
    if (!close || !file->actions().contains(close))
        close = MenuModel::Action(file, "performClose:");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->isEnabled());
    QTest::keySequence(bookmarks, close->shortcut());
    EXPECT_TRUE(PumpUntil([&] { return !bookmarks->isVisible(); }, 10000))
        << "closed by " << close->shortcut().toString().toStdString();
}
