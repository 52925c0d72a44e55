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
#include <QElapsedTimer>
#include <QDateEdit>
#include <QDialog>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QSlider>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <filesystem>
#include <functional>
#include <iostream>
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
#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/datefilter.h"
#include "app/searchwindow/indexstatus.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultactionsquicklook.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/searchwindow/tablayout.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "app/tests/support/twoindexwarden.h"
#include "app/tests/support/xdesktop.h"
#include "client/bookmarks.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

const QSize kSizes[] = {{1000, 600}, {1440, 900}, {1920, 1080}};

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

// Labels whose text is partly hidden: cut by their own width, by the bounds
// of a parent, or under another widget.
QStringList HiddenLabelTexts(QWidget* window)
{
    QStringList hidden = CutLabelTexts(window);
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || label->wordWrap() ||
            Qt::mightBeRichText(label->text()) || hidden.contains(label->text()))
            continue;
        const QRect text = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                               label->fontMetrics().size(Qt::TextSingleLine, label->text()),
                                               label->contentsRect())
                               .intersected(label->rect());
        if (!label->visibleRegion().contains(text))
            hidden << label->text();
    }
    return hidden;
}

// The info line's fields of a preview that overlap one another.
QStringList OverlappingInfoFields(QWidget* window)
{
    QStringList overlapping;
    QList<QLabel*> fields;
    for (const char* name : {"mInfoKind", "mInfoSize", "mInfoDateCreated", "mInfoDateModified"})
        if (auto* label = window->findChild<QLabel*>(name); label && label->isVisible() && !label->text().isEmpty())
            fields << label;
    for (int a = 0; a < fields.size(); ++a)
        for (int b = a + 1; b < fields.size(); ++b) {
            const auto drawn = [window](QLabel* label) {
                const QSize text = label->fontMetrics().size(Qt::TextSingleLine, label->text());
                const QRect inside = QStyle::alignedRect(label->layoutDirection(), label->alignment(), text,
                                                         label->contentsRect());
                return QRect(label->mapTo(window, inside.topLeft()), inside.size());
            };
            if (drawn(fields[a]).intersects(drawn(fields[b])))
                overlapping << fields[a]->text() + " / " + fields[b]->text();
        }
    return overlapping;
}

// The result names the table cuts to fewer than least characters: each with
// what it shows (the text's room: the column less the icon and the cell's
// margins, as the item delegate lays them out).
QStringList NamesCutBelow(MatchesTable* table, int least)
{
    QStringList cut;
    const int margin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const int icon = table->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, table);
    const int room = table->columnWidth(ResultListModel::kName) - icon - 4 * margin;
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        const QString text = table->model()->index(row, ResultListModel::kName).data().toString();
        const QString shown = table->fontMetrics().elidedText(text, Qt::ElideMiddle, room);
        if (QString(shown).remove(QChar(0x2026)).size() < std::min<qsizetype>(least, text.size()))
            cut << text + " as " + shown;
    }
    return cut;
}

// Result rows the table shows whole.
int RowsShown(MatchesTable* table)
{
    return table->viewport()->height() / table->verticalHeader()->defaultSectionSize();
}

// The date boxes of a tab's categories panel take typing: a day moves its
// slider to the bucket of that day; what is not a date is not taken. The
// full range is given back after.
void TypeDates(SearchTabController* tab)
{
    DateFilter* dates = tab->Categories()->Dates();
    ASSERT_TRUE(PumpUntil([&] { return !dates->CollectDateCategories().handles.empty(); }, 10000))
        << "the date buckets";
    const DateFilter::Buckets buckets = dates->CollectDateCategories();
    const int n = static_cast<int>(buckets.handles.size());
    const auto span = [&](int bucket) {
        int32_t start = 0, end = 0;
        WBGetSubcategoryInfos(buckets.handles[bucket], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &start, &end);
        return std::pair<int64_t, int64_t>(start, end);
    };
    const auto type = [&](QDateEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    struct Case {
        int field;
        QDate day;
    } cases[] = {{1, QDate(2023, 11, 14)}, {2, QDate(2024, 1, 11)}, {1, QDate(2024, 9, 10)}};
    for (const Case& c : cases) {
        const std::string what = "field " + std::to_string(c.field) + " " + c.day.toString(Qt::ISODate).toStdString();
        QDateEdit* field = dates->DateField(c.field);
        type(field, QLocale().toString(c.day, field->displayFormat()));
        const int64_t day = c.day.startOfDay().toSecsSinceEpoch();
        const auto holds = [&] {
            const int bucket = DateFilter::BucketIndex(dates->SliderValue(c.field), n);
            const auto [start, end] = span(bucket);
            return start < day + 86400 && day < end;
        };
        EXPECT_TRUE(PumpUntil(holds, 5000)) << what << ": the slider is not on the day's bucket";
        // The box shows a day of that bucket again.
        const int64_t shown = field->date().startOfDay().toSecsSinceEpoch();
        const auto [start, end] = span(DateFilter::BucketIndex(dates->SliderValue(c.field), n));
        EXPECT_TRUE(start <= shown + 86400 && shown < end) << what << ": shows " << field->text().toStdString();
    }
    // Letters are not taken: the box keeps its date. A day after the
    // buckets is the last day they cover, in the newest bucket.
    QDateEdit* field = dates->DateField(1);
    const QDate before = field->date();
    const int slider = dates->Slider(1)->value();
    type(field, QStringLiteral("plover"));
    QApplication::processEvents();
    EXPECT_EQ(field->date(), before) << "letters gave " << field->text().toStdString();
    EXPECT_EQ(dates->Slider(1)->value(), slider) << "letters";
    type(field, QStringLiteral("1/1/2090"));
    EXPECT_TRUE(PumpUntil([&] { return DateFilter::BucketIndex(dates->SliderValue(1), n) == 0; }, 5000))
        << "a day after the buckets gave " << field->text().toStdString();
    EXPECT_EQ(field->date(), field->maximumDate()) << field->text().toStdString();
    EXPECT_EQ(DateFilter::BucketOfDay({}, before), -1);
    // The whole range again: every result, the first one previewed.
    tab->GetResultTable()->setFocus();
    dates->HistoAction(0, 1);
    // Applied now: the scheduled step finds nothing left to change.
    dates->DateTimer();
    ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && tab->ResultModel()->rowCount() == 3; }, 10000))
        << "the full range gives every result back: " << tab->ResultModel()->rowCount();
    tab->GetResultTable()->selectRow(0);
    ASSERT_TRUE(PumpUntil([&] {
        return tab->Preview()->CurrentPane() == PreviewController::Pane::kText && tab->Preview()->HighlightingDone();
    }));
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
    // Names longer than a narrow column.
    index.AddFile("copy of the harbour wall survey, second draft.txt", "the harbour wall and the plover on the stones",
                  1700000000);
    index.AddFile("moor notes from the wet weekend in the hills.txt", "a plover on the moor in the rain", 1705000000);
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
            // A new window: typing goes to its query field.
            EXPECT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == tab->CriterionField(); }, 10000))
                << layoutName.toStdString() << ": the focus is in "
                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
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
            if (mode == TabLayout::kHorizontal) {
                ASSERT_NO_FATAL_FAILURE(TypeDates(tab));
            }
            for (QSize size : kSizes) {
                const std::string shown = layoutName.toStdString() + " " + SizeName(size).toStdString();
                ASSERT_TRUE(ShowFramed(window, size)) << shown;
                // A refined list (the date filter given back) lost its
                // selection: the first result is previewed again.
                if (tab->GetResultTable()->selectionModel()->selectedRows().isEmpty()) {
                    tab->GetResultTable()->selectRow(0);
                    ASSERT_TRUE(PumpUntil([&] {
                        return tab->Preview()->CurrentPane() == PreviewController::Pane::kText &&
                               tab->Preview()->HighlightingDone();
                    })) << shown;
                    ASSERT_TRUE(ShowFramed(window, size)) << shown;
                }
                ASSERT_TRUE(PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 10000)) << shown;
                QLineEdit* field = tab->CriterionField();
                EXPECT_GE(field->width(), ThirtyCharacters(field)) << shown << ": the search field";
                EXPECT_GT(tab->Layout()->PreviewSize(), 100) << shown << ": the preview";
                EXPECT_GE(tab->GetResultTable()->width(), 300) << shown << ": the results";
                EXPECT_EQ(CutDates(tab->GetResultTable()).join(", ").toStdString(), "") << shown;
                EXPECT_EQ(HiddenLabelTexts(window).join(" | ").toStdString(), "") << shown;
                EXPECT_EQ(OverlappingInfoFields(window).join(" | ").toStdString(), "") << shown << ": the info line";
                // The columns fit: no sideways scrolling, the name elided.
                MatchesTable* table = tab->GetResultTable();
                QStringList sections;
                for (int column = 0; column < table->model()->columnCount(); ++column)
                    sections << QString::number(table->columnWidth(column));
                EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0)
                    << shown << ": the results scroll sideways, " << table->viewport()->width() << " wide, columns "
                    << sections.join(" + ").toStdString();
                EXPECT_EQ(NamesCutBelow(table, 20).join(" | ").toStdString(), "")
                    << shown << ": names cut below 20 characters, columns " << sections.join(" + ").toStdString();
                // Below the preview the results keep a third of the
                // window's height: ten rows and more at 900 high.
                const int rows = RowsShown(table);
                std::cout << "[ rows     ] " << shown << ": " << rows << " result rows, results "
                          << table->height() << " of " << window->height() << " high" << std::endl;
                if (mode == TabLayout::kVertical) {
                    EXPECT_GE(table->height(), window->height() / 3 - 2) << shown;
                    if (size.height() >= 900) {
                        EXPECT_GE(rows, 10) << shown;
                    }
                }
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
            if (mode == TabLayout::kVertical) {
                // Shrunk from 1440x900 to 1000x600, the window takes the
                // room from the results and the preview in proportion to
                // their sizes, and leaves each a few lines.
                ASSERT_TRUE(ShowFramed(window, kSizes[1]));
                ASSERT_TRUE(PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 10000));
                const int resultsBefore = tab->GetResultTable()->height();
                const int previewBefore = tab->Layout()->PreviewSize();
                ASSERT_TRUE(ShowFramed(window, kSizes[0]));
                ASSERT_TRUE(PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 10000));
                const int resultsAfter = tab->GetResultTable()->height();
                const int previewAfter = tab->Layout()->PreviewSize();
                std::cout << "[ shrink   ] results " << resultsBefore << " -> " << resultsAfter << ", preview "
                          << previewBefore << " -> " << previewAfter << std::endl;
                const double shareBefore = double(previewBefore) / (previewBefore + resultsBefore);
                const double shareAfter = double(previewAfter) / (previewAfter + resultsAfter);
                EXPECT_NEAR(shareAfter, shareBefore, 0.12) << "the preview's share of the split";
                EXPECT_LT(resultsAfter, resultsBefore + 1) << "the results gave their part";
                const int line = window->fontMetrics().lineSpacing();
                EXPECT_GE(previewAfter, 8 * line) << "the preview keeps a few lines under its info";
                EXPECT_GE(RowsShown(tab->GetResultTable()), 5) << "the results keep a few rows";
                SaveFramedScreenshot(window, "desktop-search-vertical-shrunk-to-1000x600");
                // A split the user drags is kept, and a new window takes
                // it; dragged too far it leaves the results their third.
                ASSERT_TRUE(ShowFramed(window, kSizes[0]));
                ASSERT_TRUE(PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 10000));
                QSplitter* split = tab->Layout()->SecondarySplitView();
                // What a drag of the handle leaves: the sizes, then the signal.
                const auto drag = [&](int dy) {
                    const QList<int> sizes = split->sizes();
                    split->setSizes({std::max(0, sizes[0] + dy), std::max(0, sizes[1] - dy)});
                    emit split->splitterMoved(split->sizes()[0], 1);
                    return PumpUntil([&] { return !tab->Layout()->SizesPending(); }, 5000);
                };
                ASSERT_TRUE(drag(60));
                const int dragged = tab->Layout()->PreviewSize();
                EXPECT_TRUE(PumpUntil(
                    [&] { return defaults.GetInteger("browserLayoutVerticalPreviewSize") == dragged; }, 5000))
                    << "the dragged split is saved: " << dragged;
                ASSERT_TRUE(drag(-2000));
                EXPECT_GE(tab->GetResultTable()->height(), window->height() / 3 - 2) << "dragged over the results";
                ASSERT_TRUE(drag(40));
                PumpUntil([] { return false; }, 300);
                const long long saved = defaults.GetInteger("browserLayoutVerticalPreviewSize");
                const int shownBefore = tab->Layout()->PreviewSize();
                SearchTabController* next = windows.NewSearchTabController(false);
                SearchWindow* other = windows.Windows().back().get();
                ASSERT_TRUE(ShowFramed(other, window->size()));
                ASSERT_TRUE(PumpUntil([&] { return !next->Layout()->SizesPending(); }, 10000));
                SaveFramedScreenshot(other, "desktop-search-vertical-new-window");
                EXPECT_GT(next->Layout()->PreviewSize(), 100)
                    << "a new window's preview; saved " << saved << " (shown " << shownBefore << ") then "
                    << defaults.GetInteger("browserLayoutVerticalPreviewSize")
                    << " collapsed " << defaults.GetBool("browserLayoutPreviewCollapsed") << " split "
                    << next->Layout()->SecondarySplitView()->sizes().value(0) << "+"
                    << next->Layout()->SecondarySplitView()->sizes().value(1);
                EXPECT_GE(next->GetResultTable()->height(), other->height() / 3 - 2) << "a new window's results";
                windows.CloseSearchWindow(other);
                QApplication::processEvents();
                window->activateWindow();
            }
            // The "+" button opens a tab, and typing goes to its query.
            const int tabs = window->TabCount();
            window->AddTabButton()->click();
            EXPECT_EQ(window->TabCount(), tabs + 1);
            EXPECT_EQ(window->SelectedIndex(), tabs);
            EXPECT_TRUE(PumpUntil(
                [&] { return QApplication::focusWidget() == window->SelectedSearchTabController()->CriterionField(); },
                10000))
                << "the new tab's query field has the focus";
            windows.CloseSearchWindow(window);
            QApplication::processEvents();
        }
        // The closed windows go while the defaults they save to live.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
class DesktopAdmin : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop().Ready());
        ASSERT_TRUE(mBus.Running());
        LaunchSeeker();
        WriteTwoIndexSettings(mHome);
        ASSERT_NO_FATAL_FAILURE(StartWarden());
    }
    void TearDown() override
    {
        mAnswers.reset();
        mController.reset();
        KillCullers(TwoIndexPaths());
    }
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

    // The index pane of Docs, once in place after the server's settings
    // came (a status change may have made it anew); null when it is not.
    const auto DocsPane = [&]() -> SettingPaneCollection* {
        window->ItemsTable()->setCurrentItem(Row("Docs"));
        SettingPaneCollection* pane = nullptr;
        const bool shown = PumpUntil(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(window->CurrentPane());
                return pane && pane->RunningAndCollectionSettingsReceived() && pane->isVisible();
            },
            kServerLimitMilliseconds);
        return shown ? pane : nullptr;
    };
    for (QSize size : kSizes) {
        const std::string shown = SizeName(size).toStdString();
        ASSERT_TRUE(ShowFramed(window, size)) << shown;
        window->ItemsTable()->setCurrentItem(Row("Test Starter"));
        ASSERT_TRUE(PumpUntil([&] { return window->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
        ShowFramed(window, size);
        EXPECT_EQ(CutLabelTexts(window).join(" | ").toStdString(), "") << shown << " server pane";
        SaveFramedScreenshot(window, "desktop-servers-server-" + SizeName(size));

        SettingPaneCollection* pane = DocsPane();
        ASSERT_NE(pane, nullptr) << "the index pane of Docs";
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

    // The index's Logs window closes on Ctrl+W (it has no menus) and on
    // Escape.
    for (const char* key : {"Ctrl+W", "Escape"}) {
        SettingPaneCollection* pane = DocsPane();
        ASSERT_NE(pane, nullptr) << key;
        auto* logs = pane->findChild<QDialog*>("mLogsWnd");
        ASSERT_NE(logs, nullptr);
        pane->ViewLogs();
        // Shown once the server's answer came.
        ASSERT_TRUE(PumpUntil([&] { return logs->isVisible(); }, kServerLimitMilliseconds)) << key << ": the Logs window";
        ASSERT_TRUE(ShowFramed(logs, logs->size()));
        ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == logs; }, 20000)) << key;
        if (QString(key) == "Ctrl+W")
            SaveFramedScreenshot(logs, "desktop-logs");
        QWidget* focus = QApplication::focusWidget() && QApplication::focusWidget()->window() == logs
                             ? QApplication::focusWidget()
                             : logs;
        QTest::keySequence(focus, QKeySequence(key));
        EXPECT_TRUE(PumpUntil([&] { return !logs->isVisible(); }, 10000)) << key << ": the Logs window stays";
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
    // A loaded machine's indexer may answer late; the panes, not the wait,
    // are looked at here.
    mController->Defaults().SetInteger("ServerCheckWaitSeconds", kServerLimitMilliseconds / 1000);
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

// Seeker's keys as a person presses them in a fresh home (no server): each
// does what it says where it is pressed, and the menus list it; the first
// start's window says what to do, and indexing the home folder from there
// leads to a first search.
class DesktopKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop().Ready());
        ASSERT_TRUE(mBus.Running());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mController = std::make_unique<SeekerController>();
        mController->ApplicationWillFinishLaunching();
    }
    void TearDown() override
    {
        mAnswers.reset();
        mController.reset();
        for (const char* name : {"warden", "culler", "gleaner"})
            for (int pid : SearchCenterController::StaleServerProcesses(name))
                kill(pid, SIGKILL);
    }
    // The menu item that has the key, and its menu's name; null when none.
    QAction* MenuItemFor(const QKeySequence& key, QString* menuName) const
    {
        for (QAction* top : mController->Menus().MainMenu()->actions())
            if (top->menu())
                for (QAction* item : top->menu()->actions())
                    if (item->shortcuts().contains(key)) {
                        *menuName = top->menu()->title().remove('&');
                        return item;
                    }
        return nullptr;
    }
    // Presses the key in the window in front (waited for), after it lists
    // the key in the table.
    void Press(const QString& key, QWidget* window, const QString& what)
    {
        ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == window; }, 20000))
            << what.toStdString() << ": the window is not in front";
        QString menu = "-";
        const QKeySequence sequence(key);
        if (QAction* item = MenuItemFor(sequence, &menu))
            menu += " > " + item->text();
        mTable << QString("%1 | %2 | %3").arg(key, -14).arg(what, -40).arg(menu);
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keySequence(focus, sequence);
    }
    QWidget* Focus() const { return QApplication::focusWidget(); }
    // The server of this home listens on any free port, not on the one port
    // every fresh home's server takes (another test's may hold it).
    void UseAnyFreeServerPort()
    {
        StarterSettings settings;
        settings.mDisableLaunchAtStartup = true;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
        mHome.WriteSettings(settings);
    }

    // A note in the home folder, indexed through "Index Home Folder" by the
    // server program given, and found by a search.
    void IndexTheHomeFolderNote(const std::string& serverProgram);

    WardenHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    std::unique_ptr<SeekerController> mController;
    std::unique_ptr<ModalAnswerer> mAnswers;
    QStringList mTable;
};

TEST_F(DesktopKeys, EachKeyDoesWhatItsMenuItemSays)
{
    SettingsController* servers = SettingsController::GetSettings(false);
    ASSERT_NE(servers, nullptr) << "the servers-and-indexes window opens at start";
    ASSERT_TRUE(ShowFramed(servers, kSizes[0]));
    SearchWindows* windows = mController->GetSearchWindows();

    Press("Ctrl+N", servers, "a new search window, its query focused");
    ASSERT_TRUE(PumpUntil([&] { return windows->Windows().size() == 1; }, 10000));
    SearchWindow* window = windows->Windows().back().get();
    ASSERT_TRUE(ShowFramed(window, kSizes[0]));
    EXPECT_TRUE(PumpUntil([&] { return Focus() == window->SelectedSearchTabController()->CriterionField(); }, 10000));

    Press("Ctrl+T", window, "a new tab, its query focused");
    ASSERT_TRUE(PumpUntil([&] { return window->TabCount() == 2; }, 10000));
    EXPECT_TRUE(PumpUntil([&] { return Focus() == window->SelectedSearchTabController()->CriterionField(); }, 10000));
    EXPECT_FALSE(window->TabView()->tabBar()->tabButton(1, QTabBar::RightSide) == nullptr) << "a close button";

    for (const char* key : {"Ctrl+F", "Ctrl+L"}) {
        window->SelectedSearchTabController()->GetResultTable()->setFocus();
        ASSERT_TRUE(PumpUntil([&] { return Focus() == window->SelectedSearchTabController()->GetResultTable(); }));
        QString menu;
        QAction* find = MenuItemFor(QKeySequence(key), &menu);
        ASSERT_NE(find, nullptr) << key;
        EXPECT_TRUE(PumpUntil([&] { return find->isEnabled(); }, 5000)) << key << ": the item follows the window in front";
        Press(key, window, "to the query field");
        EXPECT_TRUE(PumpUntil([&] { return Focus() == window->SelectedSearchTabController()->CriterionField(); }, 5000))
            << key;
    }

    const int before = window->TabAt(0)->Layout()->Layout();
    Press("Ctrl+Shift+L", window, "the other layout in every tab");
    EXPECT_TRUE(PumpUntil([&] { return window->TabAt(0)->Layout()->Layout() != before; }, 5000));
    EXPECT_NE(window->TabAt(1)->Layout()->Layout(), before);
    ShowFramed(window, kSizes[0]);
    SaveFramedScreenshot(window, "desktop-keys-layout-switched");
    // The menus that list the keys, as shown.
    for (const char* name : {"File", "Edit", "View"}) {
        QMenu* menu = mController->Menus().Menu(name);
        QMenuBar* bar = window->menuBar();
        QAction* top = menu->menuAction();
        bar->setActiveAction(top);
        ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, 5000)) << name;
        PumpUntil([] { return false; }, 300);
        QScreen* screen = window->screen();
        const QRect shown = menu->geometry().united(bar->actionGeometry(top).translated(bar->mapToGlobal(QPoint())));
        QDir().mkpath(WIMBREL_BINARY_DIR "/screenshots");
        screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height())
            .save(QString(WIMBREL_BINARY_DIR "/screenshots/desktop-menu-%1.png").arg(name), "PNG");
        menu->hide();
        bar->setActiveAction(nullptr);
        PumpUntil([&] { return !menu->isVisible(); }, 5000);
    }

    window->activateWindow();
    Press("Ctrl+W", window, "closes the tab");
    EXPECT_TRUE(PumpUntil([&] { return window->TabCount() == 1; }, 5000));
    Press("Ctrl+W", window, "closes the window with its last tab");
    EXPECT_TRUE(PumpUntil([&] { return windows->Windows().empty(); }, 5000));

    BookmarksWindow* bookmarks = BookmarksWindow::OpenBookmarksWindow(SearchCenterController::SearchCenterRef(),
                                                                      mController->Defaults(), BookmarksHost{});
    ASSERT_TRUE(ShowFramed(bookmarks, kSizes[0]));
    Press("Ctrl+W", bookmarks, "closes the bookmarks window");
    EXPECT_TRUE(PumpUntil([&] { return !bookmarks->isVisible(); }, 10000));

    for (const char* key : {"Escape", "Ctrl+W"}) {
        ASSERT_TRUE(ShowFramed(servers, kSizes[0]));
        Press("Ctrl+,", servers, "opens the preferences");
        ASSERT_TRUE(PumpUntil(
            [] { return Preferences::OpenedPreferences() && Preferences::OpenedPreferences()->isVisible(); }, 10000));
        Preferences* preferences = Preferences::OpenedPreferences();
        ShowFramed(preferences, preferences->size());
        EXPECT_EQ(preferences->windowTitle().toStdString(), "Preferences");
        // Ctrl+Q quits from there too (not pressed: the test goes on).
        bool quitKey = false;
        for (QShortcut* shortcut : preferences->findChildren<QShortcut*>())
            quitKey = quitKey || shortcut->key() == QKeySequence(QKeySequence::Quit);
        EXPECT_TRUE(quitKey) << "Ctrl+Q in the preferences";
        if (QString(key) == "Escape")
            SaveFramedScreenshot(preferences, "desktop-keys-preferences");
        Press(key, preferences, "closes the preferences");
        EXPECT_TRUE(PumpUntil([] { return Preferences::OpenedPreferences() == nullptr; }, 10000)) << key;
    }

    // A dialog closes on Escape.
    bool escaped = false;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* dialog) {
        ShowFramed(dialog, dialog->size());
        QTest::keyClick(dialog, Qt::Key_Escape);
        escaped = PumpUntil([&] { return !dialog->isVisible(); }, 5000);
    }});
    ASSERT_TRUE(ShowFramed(servers, kSizes[0]));
    Press("Ctrl+K", servers, "the Connect to Server dialog (Escape closes it)");
    EXPECT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, 10000));
    EXPECT_TRUE(escaped);

    // Quick Look closes on Escape, Ctrl+W and Space, its preview focused
    // or not.
    const std::string looked = mHome.Root() / "quick look.txt";
    WriteBytes(looked, "a plover on the sand, looked at quickly\n");
    for (const char* key : {"Escape", "Ctrl+W", "Space"}) {
        QuickLookPanel* panel = QuickLookPanel::ShowURLs({QUrl::fromLocalFile(QString::fromStdString(looked))});
        ASSERT_TRUE(ShowFramed(panel, panel->size())) << key;
        ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == panel; }, 20000))
            << key << ": Quick Look is not in front";
        QWidget* focus = QApplication::focusWidget() && QApplication::focusWidget()->window() == panel
                             ? QApplication::focusWidget()
                             : panel;
        QTest::keySequence(focus, QKeySequence(key));
        EXPECT_TRUE(PumpUntil([] { return !QuickLookPanel::IsOpen(); }, 10000))
            << key << " pressed in " << focus->metaObject()->className();
        QuickLookPanel::ClosePanel();
    }

    // A window without menus (as the Logs window) closes on Ctrl+W; a
    // dialog on Escape.
    for (const char* key : {"Ctrl+W", "Escape"}) {
        auto* logs = new QDialog(nullptr, Qt::Window);
        logs->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<QDialog> guard(logs);
        auto* text = new QPlainTextEdit(logs);
        text->setReadOnly(true);
        (new QVBoxLayout(logs))->addWidget(text);
        ASSERT_TRUE(ShowFramed(logs, QSize(600, 400)));
        text->setFocus();
        ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == logs; }, 20000)) << key;
        QTest::keySequence(QApplication::focusWidget() ? QApplication::focusWidget() : logs, QKeySequence(key));
        EXPECT_TRUE(PumpUntil([&] { return !guard || !guard->isVisible(); }, 10000)) << key;
        delete guard.data();
    }

    std::cout << "[ keys     ] key            | does                                     | listed in\n";
    for (const QString& row : mTable)
        std::cout << "[ keys     ] " << row.toStdString() << "\n";
    for (const QString& row : mTable) {
        if (!row.contains("Escape")) {
            EXPECT_FALSE(row.endsWith("| -")) << "not in the menus: " << row.toStdString();
        }
    }
}

TEST_F(DesktopKeys, AFirstStartWithoutAServerLeadsToAFirstSearch)
{
    const std::string notes = mHome.Root() / "home/notes";
    ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
    WriteBytes(notes + "/estuary.txt", "a grey plover and a curlew on the estuary mud\n");
    UseAnyFreeServerPort();
    EXPECT_FALSE(mController->FindLocalServer()) << "no server runs";

    SettingsController* servers = SettingsController::GetSettings(false);
    ASSERT_NE(servers, nullptr);
    ASSERT_TRUE(ShowFramed(servers, kSizes[0]));
    QWidget* hint = servers->findChild<QWidget*>("mStartHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible()) << "the first start says what to do";
    EXPECT_EQ(HiddenLabelTexts(servers).join(" | ").toStdString(), "");
    SaveFramedScreenshot(servers, "desktop-first-start");

    SearchCenterController::SetServerProgram(QString::fromStdString(kWardenProgram));
    QString progressShot;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* progress) {
        ShowFramed(progress, progress->size());
        progressShot = SaveFramedScreenshot(progress, "desktop-first-start-indexing");
    }});
    servers->findChild<QPushButton*>("indexHomeFolder")->click();
    EXPECT_TRUE(mAnswers->Done()) << "the first indexing shows its progress";
    EXPECT_TRUE(QFile::exists(progressShot));
    // The first indexing ends in a search window.
    EXPECT_TRUE(PumpUntil([&] { return !mController->GetSearchWindows()->Windows().empty(); }, 10000))
        << "no search window after the first indexing";
    EXPECT_TRUE(PumpUntil([&] { return !hint->isVisible(); }, 20000)) << "the local server listed";

    SearchTabController* tab = mController->NewSearch();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return tab->SourcesTable()->topLevelItemCount() > 0; }, kServerLimitMilliseconds));
    tab->CriterionField()->setText("plover");
    bool found = false;
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
        tab->PerformSearch();
        PumpUntil([&] { return tab->SearchFinished(); }, 20000);
        found = tab->ResultModel()->rowCount() > 0;
        if (!found)
            PumpUntil([] { return false; }, 1000);
    }
    EXPECT_TRUE(found) << "the first search finds the home folder's note";
    SearchWindow* window = mController->GetSearchWindows()->Windows().back().get();
    ShowFramed(window, kSizes[1]);
    SaveFramedScreenshot(window, "desktop-first-search");
    SearchCenterController::SetServerProgram(QString());
}

namespace {

// Whether a search for word in a new tab finds a document, tried again while
// the index comes up; false at once when giveUp() holds (a dialog came).
bool SearchFinds(SeekerController& controller, const QString& word,
                 const std::function<bool()>& giveUp = [] { return false; })
{
    SearchTabController* tab = controller.NewSearch();
    // An index ticked, as a new tab ticks the user's own.
    auto ticked = [&] {
        for (QTreeWidgetItemIterator it(tab->SourcesTable()); *it; ++it)
            if ((*it)->parent() && (*it)->checkState(0) == Qt::Checked)
                return true;
        return false;
    };
    if (!tab || !PumpUntil([&] { return ticked() || giveUp(); }, kServerLimitMilliseconds) || giveUp()) {
        std::string shown;
        for (QTreeWidgetItemIterator it(tab->SourcesTable()); tab && *it; ++it)
            shown += (*it)->text(0).toStdString() + " " + std::to_string((*it)->checkState(0)) + "\n";
        ADD_FAILURE() << "no index ticked in the new tab:\n" << shown;
        return false;
    }
    tab->CriterionField()->setText(word);
    for (int attempt = 0; attempt < 60 && !giveUp(); ++attempt) {
        tab->PerformSearch();
        PumpUntil([&] { return tab->SearchFinished() || giveUp(); }, 20000);
        if (tab->ResultModel()->rowCount() > 0)
            return true;
        PumpUntil(giveUp, 1000);
    }
    return false;
}

// This session's warden, culler and gleaner processes, as "name pid" lines.
std::string ServerProcessesLeft()
{
    std::string left;
    for (const char* name : {"warden", "culler", "gleaner"})
        for (int pid : SearchCenterController::StaleServerProcesses(name))
            left += std::string(name) + " " + std::to_string(pid) + "\n";
    return left;
}

}  // namespace

void DesktopKeys::IndexTheHomeFolderNote(const std::string& serverProgram)
{
    const std::string notes = mHome.Root() / "home/notes";
    ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
    WriteBytes(notes + "/estuary.txt", "a grey plover and a curlew on the estuary mud\n");
    UseAnyFreeServerPort();
    SearchCenterController::SetServerProgram(QString::fromStdString(serverProgram));
    SettingsController* servers = SettingsController::GetSettings(false);
    ASSERT_NE(servers, nullptr);
    ASSERT_TRUE(ShowFramed(servers, kSizes[0]));
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[](QWidget*) {}});
    servers->findChild<QPushButton*>("indexHomeFolder")->click();
    ASSERT_TRUE(SearchFinds(*mController, "plover")) << mHome.Log();
}

// On a screen of 1920x1080, every window opens wholly on it, frame and
// all, where and as large as it opens by itself: the first search window,
// the servers window, a preview window and the bookmarks window.
class DesktopScreen : public DesktopKeys, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop(1920, 1080).Ready());
        DesktopKeys::SetUp();
    }
    // Waits until the window manager framed the shown window; whether its
    // frame is on the screen, else where it passes.
    std::string Outside(QWidget* window, const QString& name)
    {
        PumpUntil([&] {
            return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed() &&
                   window->frameGeometry() != window->geometry();
        },
                  20000);
        // Settled: the window manager's move and the window's own layout.
        PumpUntil([] { return false; }, 500);
        const QRect frame = window->frameGeometry();
        const QRect screen = window->screen()->availableGeometry();
        SaveFramedScreenshot(window, QString("desktop-1080-layout%1-%2").arg(GetParam()).arg(name));
        std::cout << name.toStdString() << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                  << frame.height() << "\n";
        if (screen.contains(frame))
            return std::string();
        return QString("%1: frame %2,%3 %4x%5 on a screen of %6x%7")
            .arg(name)
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height())
            .arg(screen.width())
            .arg(screen.height())
            .toStdString();
    }
};

TEST_P(DesktopScreen, EveryWindowOpensWhollyOnAScreenOf1080Pixels)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1920, 1080))
        << "the program's screen was made for another test: run this one alone";
    // The search tabs' layout the user chose last.
    mController->Defaults().SetInteger("browserLayoutMode", GetParam());
    // Another program's window across the top of the screen (a terminal,
    // Steward): the window manager puts a new window below it, as low as
    // the screen lets it.
    QWidget other;
    other.setWindowTitle("another program");
    ASSERT_TRUE(ShowFramed(&other, QSize(1880, 440)));
    // A first start: the servers window, the first indexing, the first
    // search window it ends in.
    const std::string notes = mHome.Root() / "home/notes";
    ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
    WriteBytes(notes + "/estuary.txt", "a grey plover and a curlew on the estuary mud\n");
    UseAnyFreeServerPort();
    SettingsController* servers = SettingsController::GetSettings(false);
    ASSERT_NE(servers, nullptr);
    servers->Open();
    EXPECT_EQ(Outside(servers, "servers-window"), "");
    SearchCenterController::SetServerProgram(QString::fromStdString(kWardenProgram));
    std::string progressOutside = "not shown";
    mAnswers = std::make_unique<ModalAnswerer>(
        std::vector<ModalAnswerer::Step>{[&](QWidget* progress) { progressOutside = Outside(progress, "first-indexing"); }});
    servers->findChild<QPushButton*>("indexHomeFolder")->click();
    EXPECT_TRUE(mAnswers->Done());
    EXPECT_EQ(progressOutside, "");
    ASSERT_TRUE(PumpUntil([&] { return !mController->GetSearchWindows()->Windows().empty(); }, 20000))
        << "no search window after the first indexing";
    SearchWindow* window = mController->GetSearchWindows()->Windows().back().get();
    EXPECT_EQ(Outside(window, "first-search-window"), "");
    // Its first search.
    ASSERT_TRUE(SearchFinds(*mController, "plover")) << mHome.Log();
    EXPECT_EQ(Outside(window, "first-search-window-found"), "");

    const std::string path = mHome.Root() / "field notes.txt";
    WriteBytes(path, "Field notes: a plover ran along the tide line.\n");
    PreviewTabController* preview =
        mController->GetPreviewWindows()->OpenFile(QString::fromStdString(path), false, "plover");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(Outside(preview->PreviewWindowController(), "preview-window"), "");

    BookmarksWindow* bookmarks = BookmarksWindow::OpenBookmarksWindow(SearchCenterController::SearchCenterRef(),
                                                                      mController->Defaults(), BookmarksHost{});
    ASSERT_NE(bookmarks, nullptr);
    EXPECT_EQ(Outside(bookmarks, "bookmarks-window"), "");
    bookmarks->Close();
    SearchCenterController::SetServerProgram(QString());
}

// Both layouts of the search tabs: horizontal (0) and vertical (1).
INSTANTIATE_TEST_SUITE_P(Layout, DesktopScreen, ::testing::Values(0, 1));

// The home folder indexed through the window is found again at every start:
// the warden Seeker launched ends with it (and its indexes with it), the
// next start launches it again; a warden started by hand is taken and
// logged in to with its key, without a login dialog.
TEST_F(DesktopKeys, TheIndexOfTheHomeFolderIsFoundAgainAtEachStart)
{
    ASSERT_NO_FATAL_FAILURE(IndexTheHomeFolderNote(kWardenProgram));

    auto quit = [&] {
        mAnswers.reset();
        mController->ApplicationWillTerminate();
        mController.reset();
    };
    // Any dialog after a start (a login asked for) fails the test at once,
    // with its text, rather than leave the searches waiting behind it.
    QStringList dialogs;
    auto dialogCame = [&] { return !dialogs.isEmpty(); };
    auto start = [&] {
        mController = std::make_unique<SeekerController>();
        mController->ApplicationWillFinishLaunching();
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{});
        mAnswers->AlsoAnswer([](const ModalSeen&) { return true; }, [&](QWidget* dialog) {
            const ModalSeen seen = DescribeModal(dialog);
            dialogs << seen.kind + ": " + seen.text + " " + seen.informative;
            CloseModal(dialog);
        });
        return mController->FindLocalServer();
    };
    quit();
    EXPECT_TRUE(PumpUntil([] { return ServerProcessesLeft().empty(); }, 30000))
        << "left after the quit:\n" << ServerProcessesLeft();

    ASSERT_TRUE(start()) << "the warden keeping the index is launched again";
    ASSERT_NE(mController->GetSearchWindows(), nullptr);
    EXPECT_TRUE(SearchFinds(*mController, "plover", dialogCame)) << mHome.Log();
    EXPECT_EQ(dialogs.join("\n").toStdString(), "") << "no dialog at the second start";
    SearchWindow* window = mController->GetSearchWindows()->Windows().back().get();
    ShowFramed(window, kSizes[1]);
    SaveFramedScreenshot(window, "desktop-second-start-search");
    quit();
    EXPECT_TRUE(PumpUntil([] { return ServerProcessesLeft().empty(); }, 30000))
        << "left after the second quit:\n" << ServerProcessesLeft();

    WardenProcess byHand(mHome);
    ASSERT_NE(byHand.StartListening({}), 0) << byHand.Errors();
    ASSERT_TRUE(start()) << "the warden started by hand is found";
    EXPECT_TRUE(SearchFinds(*mController, "plover", dialogCame)) << mHome.Log();
    EXPECT_EQ(dialogs.join("\n").toStdString(), "") << "no dialog with a warden started by hand";
    EXPECT_EQ(mHome.Log().find("error 3000"), std::string::npos) << "no empty login:\n" << mHome.Log();
    quit();
    EXPECT_FALSE(byHand.Reap()) << "a warden started by hand stays";
    SearchCenterController::SetServerProgram(QString());
}

// The warden Seeker launched crashes (and cannot be started for a while): a
// search says "Not connected" in the result list and the status strip, not
// a count; once the warden can start again Seeker launches it again by
// itself and the same search finds the note.
TEST_F(DesktopKeys, AnEndedLocalServerIsSaidNotConnectedAndLaunchedAgain)
{
    // The programs through links of the test's own; the warden's is taken
    // away and put back.
    const std::string bin = mHome.Root() / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    for (const std::filesystem::directory_entry& program :
         std::filesystem::directory_iterator(std::filesystem::path(kWardenProgram).parent_path()))
        ASSERT_EQ(symlink(program.path().c_str(), (bin + "/" + program.path().filename().string()).c_str()), 0);
    const std::string link = bin + "/warden";
    ASSERT_NO_FATAL_FAILURE(IndexTheHomeFolderNote(link));
    mAnswers.reset();

    SearchTabController* tab = mController->NewSearch();
    ASSERT_NE(tab, nullptr);
    SearchWindow* window = mController->GetSearchWindows()->Windows().back().get();
    ASSERT_TRUE(ShowFramed(window, kSizes[1]));
    tab->CriterionField()->setText("plover");
    tab->PerformSearch();
    ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && tab->ResultModel()->rowCount() > 0; },
                          kServerLimitMilliseconds));
    // The servers listed, as the list names them: the local one keeps its
    // name whatever its state.
    auto servers = [&] {
        QStringList names;
        for (int i = 0; i < tab->SourcesTable()->topLevelItemCount(); ++i)
            names << tab->SourcesTable()->topLevelItem(i)->text(0);
        return names.join(" | ").toStdString();
    };
    EXPECT_EQ(servers(), "This computer");

    // The server's end is told (once for it, once for its index).
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{});
    int disconnected = 0;
    // Under a slow build the search can also run while the index of the
    // warden launched again is listed but not yet chosen again: the window
    // asks, and OK chooses the connected index.
    int chooseAgain = 0;
    mAnswers->AlsoAnswer(
        [](const ModalSeen& seen) {
            return seen.text.contains("has disconnected") || seen.text.contains("No index selected");
        },
        [&](QWidget* alert) {
            ++(DescribeModal(alert).text.contains("No index selected") ? chooseAgain : disconnected);
            ::Press("OK")(alert);
        });
    ASSERT_EQ(unlink(link.c_str()), 0);
    const int warden = mHome.Settings().mStarterPID;
    ASSERT_GT(warden, 0);
    // The server crashes whole: its indexers first (a warden's indexer
    // outlives it), then the warden.
    for (const StarterSettings::Source& source : mHome.Settings().mSources)
        KillIndexerOf(source.mPath);
    ASSERT_EQ(kill(warden, SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return kill(warden, 0) != 0; }, kServerLimitMilliseconds)) << "the warden ended";
    IndexStatus* status = tab->GetIndexStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(PumpUntil(
        [&] {
            if (tab->SearchFinished() || tab->CountText().isEmpty())
                tab->PerformSearch();
            PumpUntil([] { return false; }, 200);
            return tab->CountText() == "Not connected" && status->StatusText() == "Not connected";
        },
        kServerLimitMilliseconds))
        << "the list says \"" << tab->CountText().toStdString() << "\", the strip \""
        << status->StatusText().toStdString() << "\"";
    EXPECT_EQ(tab->ResultModel()->rowCount(), 0) << "no results of an earlier search";
    EXPECT_GT(disconnected, 0);
    EXPECT_EQ(servers(), "This computer") << "ended, and while it is launched again";
    ShowFramed(window, kSizes[1]);
    SaveFramedScreenshot(window, "desktop-local-server-not-connected");

    ASSERT_EQ(symlink(kWardenProgram.c_str(), link.c_str()), 0);
    QElapsedTimer back;
    back.start();
    EXPECT_TRUE(PumpUntil(
        [&] {
            if (tab->SearchFinished() || tab->CountText() == "Not connected")
                tab->PerformSearch();
            PumpUntil([] { return false; }, 200);
            return tab->SearchFinished() && tab->ResultModel()->rowCount() > 0;
        },
        kServerLimitMilliseconds))
        << "launched again and found: \"" << tab->CountText().toStdString() << "\"\n" << mHome.Log();
    std::cout << "the note was found again " << back.elapsed() << " ms after the warden could start again"
              << (chooseAgain > 0 ? ", the index chosen again in an alert" : "") << "\n";
    EXPECT_NE(status->StatusText().toStdString(), "Not connected");
    EXPECT_EQ(servers(), "This computer");
    ShowFramed(window, kSizes[1]);
    SaveFramedScreenshot(window, "desktop-local-server-launched-again");
    SearchCenterController::SetServerProgram(QString());
}
