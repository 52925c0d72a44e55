// The search tab's preview against a real culler serving an index that the
// real crawler (gleaner) built from files the test writes: a selected row
// previews its local file with the hits coloured and listed by the
// information pane; with Alt held the text comes from culler with the
// metadata lines; late answers are ignored; a culler that dies while its
// answer is awaited is said in the waiting previews, which stay usable; a
// row listed before its index was rebuilt is said to be out of date.

#include <gtest/gtest.h>
#include <signal.h>

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <memory>

#include "app/preview/infoviewcontroller.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/preview/previewwindow.h"
#include "app/preview/previewviews.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/tests/support/gleanedindex.h"
#include "crawler/tests/support/pdfdocuments.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

constexpr int64_t kDate = 1700000000;

std::vector<std::pair<QString, QColor>> ColouredRuns(const QTextDocument* document)
{
    std::vector<std::pair<QString, QColor>> runs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QBrush brush = it.fragment().charFormat().background();
            if (brush.style() != Qt::NoBrush)
                runs.emplace_back(it.fragment().text(), brush.color());
        }
    return runs;
}

} // namespace

class PreviewSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHome = std::make_unique<ScratchHome>();
        sIndex = std::make_unique<GleanedIndex>();
        std::string birds = "Field notes on plovers.\n";
        for (int line = 0; line < 40; ++line)
            birds += "a line about the shore and the tide\n";
        birds += "alpha beta seen at dawn\nlater another alpha flew by\n";
        sIndex->AddFile("birds.txt", birds, kDate);
        sIndex->AddFile("second.txt", "second notes: beta and alpha together\n", kDate + 10);
        sIndex->AddFile("third.txt", "third notes: alpha beta again\n", kDate + 20);
        // A document whose title and author the crawler reads.
        sIndex->AddFile("guide.pdf",
                        PagesPdf({"Sandpipers probe the mud at low tide"},
                                 "/Title (Shorebirds of the Estuary) /Author (Ada Whimbrel) /Keywords (waders)"),
                        kDate + 30);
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
        QObject::connect(&mIdle, &QTimer::timeout, [this] { WBIdle(mCenter); });
        mIdle.start(5);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mWindow = std::make_unique<QMainWindow>();
        mTab = std::make_unique<SearchTabController>(mCenter, *mDefaults, mWindow.get());
        mWindow->setCentralWidget(mTab->View());
        mWindow->resize(1000, 700);
        mWindow->show();
        mTab->Preview()->mOptionKeyDown = [this] { return mOption; };
    }
    void TearDown() override
    {
        mTab.reset();
        mWindow.reset();
        mIdle.stop();
        WBReleaseSearchCenter(mCenter);
    }

    bool Search(const QString& text)
    {
        EXPECT_TRUE(PumpUntil([&] { return mTab->CheckStateOf(mSource) == 1; }));
        mTab->CriterionField()->setText(text);
        mTab->PerformSearch();
        return PumpUntil([&] { return mTab->SearchFinished() && !mTab->CountText().isEmpty(); });
    }
    // The row of the result whose path ends so, once its data is there.
    int RowOf(const std::string& name)
    {
        int found = -1;
        PumpUntil([&] {
            WBRequestMatchesInfos(mTab->GetSearchRef(), 0, mTab->ResultModel()->rowCount() - 1);
            for (int row = 0; row < mTab->ResultModel()->rowCount(); ++row) {
                const char* path = nullptr;
                if (WBGetMatchInfos(mTab->GetSearchRef(), row, true, nullptr, &path, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                    path && std::string(path).ends_with("/" + name))
                    found = row;
            }
            return found >= 0;
        });
        return found;
    }
    // Whether a result's path ends so, once every row's data is there.
    bool Listed(const std::string& name)
    {
        bool listed = false;
        EXPECT_TRUE(PumpUntil([&] {
            const int rows = mTab->ResultModel()->rowCount();
            WBRequestMatchesInfos(mTab->GetSearchRef(), 0, rows - 1);
            listed = false;
            for (int row = 0; row < rows; ++row) {
                const char* path = nullptr;
                if (!WBGetMatchInfos(mTab->GetSearchRef(), row, true, nullptr, &path, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ||
                    !path)
                    return false;
                listed = listed || std::string(path).ends_with("/" + name);
            }
            return true;
        }));
        return listed;
    }
    void Select(std::vector<int> rows)
    {
        QItemSelectionModel* selection = mTab->GetResultTable()->selectionModel();
        selection->clearSelection();
        for (int row : rows)
            selection->select(mTab->ResultModel()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    bool Highlighted() { return PumpUntil([&] { return mTab->Preview()->HighlightingDone(); }); }

    static std::unique_ptr<ScratchHome> sHome;
    static std::unique_ptr<GleanedIndex> sIndex;
    WBSearchCenterRef mCenter = nullptr;
    SearchSource* mSource = nullptr;
    QTimer mIdle;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<QMainWindow> mWindow;
    std::unique_ptr<SearchTabController> mTab;
    bool mOption = false;
};

std::unique_ptr<ScratchHome> PreviewSearch::sHome;
std::unique_ptr<GleanedIndex> PreviewSearch::sIndex;

TEST_F(PreviewSearch, ASelectedTextResultPreviewsItsFileWithTheHitsColouredAndListed)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha beta")));
    const int row = RowOf("birds.txt");
    ASSERT_GE(row, 0);
    Select({row});
    PreviewController* preview = mTab->Preview();
    InfoViewController* info = mTab->InfoPane();
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(Highlighted());
    EXPECT_EQ(preview->FilePath(), QString::fromStdString(sIndex->Folder() + "/birds.txt"));
    const auto runs = ColouredRuns(preview->TextView()->document());
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], std::make_pair(QStringLiteral("alpha"), HighlightColor(0)));
    EXPECT_EQ(runs[1], std::make_pair(QStringLiteral("beta"), HighlightColor(1)));
    EXPECT_EQ(runs[2], std::make_pair(QStringLiteral("alpha"), HighlightColor(0)));
    EXPECT_EQ(info->OccurrencesTitle(), QStringLiteral("1/3"));
    EXPECT_FALSE(info->PreviousButton()->isEnabled());
    info->NextButton()->click();
    EXPECT_EQ(info->OccurrencesTitle(), QStringLiteral("2/3"));
    info->NextButton()->click();
    EXPECT_EQ(info->OccurrencesTitle(), QStringLiteral("3/3"));
    EXPECT_FALSE(info->NextButton()->isEnabled());
    info->PreviousButton()->click();
    info->PreviousButton()->click();
    EXPECT_EQ(info->OccurrencesTitle(), QStringLiteral("1/3"));
    EXPECT_FALSE(info->PreviousButton()->isEnabled());
    EXPECT_EQ(info->PathText(), preview->FilePath());
    EXPECT_TRUE(info->PathIsURL()) << "a document of a mounted source";
    EXPECT_FALSE(info->SizeText().isEmpty());
    // The preview went into today's history.
    auto* history = static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, 0));
    ASSERT_NE(history, nullptr);
    bool listed = false;
    const std::function<void(const std::vector<WBBookmark*>&)> walk = [&](const std::vector<WBBookmark*>& list) {
        for (const WBBookmark* entry : list) {
            listed = listed || (entry->kind == 2 && entry->fileName == preview->FilePath().toStdString());
            walk(entry->subBookmarks);
        }
    };
    walk(*history);
    EXPECT_TRUE(listed);
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-text"));

    // A phrase shares one colour.
    ASSERT_TRUE(Search(QStringLiteral("\"alpha beta\"")));
    Select({RowOf("birds.txt")});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(Highlighted());
    const auto phrase = ColouredRuns(preview->TextView()->document());
    ASSERT_EQ(phrase.size(), 1u);
    EXPECT_EQ(phrase[0].first, QStringLiteral("alpha beta"));

    // The phrase is kept: words apart do not match it.
    EXPECT_FALSE(Listed("second.txt"));

    // Two rows: the folder they share, the summed size, "2 items".
    const int third = RowOf("third.txt");
    ASSERT_GE(third, 0);
    Select({RowOf("birds.txt"), third});
    EXPECT_EQ(info->PathText(), QString::fromStdString(sIndex->Folder()) + QStringLiteral("/\u2026"));
    EXPECT_EQ(info->KindText(), QStringLiteral("2 items"));
}

// A new result list or a sort leaves no row selected and the preview empty;
// the next selected row shows its own document, whatever row was shown.
TEST_F(PreviewSearch, ANewResultListOrASortEmptiesThePreviewAndTheNextRowShowsItsOwnDocument)
{
    PreviewController* preview = mTab->Preview();
    InfoViewController* info = mTab->InfoPane();
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    ASSERT_GE(mTab->ResultModel()->rowCount(), 3);
    Select({0});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    const QString first = preview->FilePath();
    EXPECT_TRUE(first.endsWith(QLatin1String(".txt"))) << first.toStdString();

    // Only the PDF holds this word: nothing is shown until a row is chosen.
    ASSERT_TRUE(Search(QStringLiteral("sandpipers")));
    ASSERT_EQ(mTab->ResultModel()->rowCount(), 1);
    EXPECT_TRUE(mTab->SelectedResultRows().empty());
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kNone);
    EXPECT_TRUE(preview->FilePath().isEmpty());
    Select({0});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kPDF; }))
        << "the PDF of row 0 after a text file was row 0";
    const QString pdf = QString::fromStdString(sIndex->Folder() + "/guide.pdf");
    EXPECT_EQ(preview->FilePath(), pdf);
    EXPECT_EQ(info->PathText(), pdf);
    ASSERT_TRUE(Highlighted());

    // Again a text file in row 0 after the PDF there.
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kNone);
    EXPECT_EQ(preview->PdfDocument(), nullptr) << "the old pages are let go";
    Select({0});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_EQ(info->PathText(), preview->FilePath());

    // A sort: no row, no preview.
    mTab->SortByColumnID(QStringLiteral("name"), false, true);
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(mTab->SelectedResultRows().empty());
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kNone);
    EXPECT_EQ(mTab->PreviewedRow(), -1);
    Select({0});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_EQ(info->PathText(), preview->FilePath());
}

TEST_F(PreviewSearch, WithAltTheServersTextComesAndALateAnswerIsIgnored)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int birds = RowOf("birds.txt");
    const int third = RowOf("third.txt");
    ASSERT_GE(birds, 0);
    ASSERT_GE(third, 0);
    PreviewController* preview = mTab->Preview();
    mOption = true;
    Select({birds});
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    EXPECT_NE(preview->PendingContentTag(), 0);
    // Another row before the first answer: only its own answer is shown.
    Select({third});
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(Highlighted());
    const QString shown = preview->TextView()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("third notes: alpha beta again"))) << shown.toStdString();
    EXPECT_EQ(preview->FilePath(), QString());
    // The earlier row's answer, if it comes later, changes nothing.
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(preview->TextView()->toPlainText(), shown);
    EXPECT_EQ(mTab->InfoPane()->OccurrencesTitle(), QStringLiteral("1/1"));
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-server-text"));

    // A row's text asked for, then a row that shows its local file: the
    // answer to the first never replaces the file.
    Select({birds});
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    mOption = false;
    const int second = RowOf("second.txt");
    Select({second});
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kText);
    EXPECT_EQ(preview->PendingContentTag(), 0);
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(preview->FilePath(), QString::fromStdString(sIndex->Folder() + "/second.txt"));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("second notes")));
}

TEST_F(PreviewSearch, WithAltADocumentsMetadataLinesComeBeforeItsText)
{
    ASSERT_TRUE(Search(QStringLiteral("sandpipers")));
    const int guide = RowOf("guide.pdf");
    ASSERT_GE(guide, 0);
    PreviewController* preview = mTab->Preview();
    mOption = true;
    Select({guide});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(Highlighted());
    const QString shown = preview->TextView()->toPlainText();
    const QStringList lines = shown.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 5) << shown.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Title: Shorebirds of the Estuary"));
    EXPECT_EQ(lines[1], QStringLiteral("People: Ada Whimbrel"));
    EXPECT_EQ(lines[2], QStringLiteral("Keywords: waders"));
    EXPECT_TRUE(shown.contains(QStringLiteral("Sandpipers probe the mud"))) << shown.toStdString();
    // The labels are bold; the hit in the text is coloured.
    const QTextBlock first = preview->TextView()->document()->begin();
    EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(mTab->InfoPane()->OccurrencesTitle(), QStringLiteral("1/1"));
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-server-metadata"));

    // Without Alt the local file shows, without the lines.
    mOption = false;
    Select({});
    Select({guide});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kPDF; }));
}

// The culler killed while it prepares texts (stopped first, so that no
// answer comes before): the search tab's preview and a preview window's tab
// waiting through it say that the text could not be had, instead of waiting
// for ever, and both stay usable.
TEST_F(PreviewSearch, ACullerKilledWhileItsTextIsAwaitedIsSaidAndThePreviewsStayUsable)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int birds = RowOf("birds.txt");
    const int second = RowOf("second.txt");
    const int third = RowOf("third.txt");
    ASSERT_GE(birds, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    PreviewController* preview = mTab->Preview();
    PreviewWindows windows(mDefaults.get());
    PreviewWindow* window = windows.NewOrExistingPreviewWindowController(false);
    PreviewTabController* tab = window->NewTabWithSearchTabController(mTab.get());
    PreviewController* tabPreview = tab->GetPreviewController();
    tabPreview->mOptionKeyDown = [] { return true; };
    ASSERT_TRUE(StopProcess(sIndex->Culler().Pid()));
    mOption = true;
    Select({birds});
    tab->UpdatePreviewWithContents(nullptr, third);
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    ASSERT_EQ(tabPreview->CurrentPane(), PreviewController::Pane::kWaiting);
    ASSERT_NE(preview->PendingContentTag(), 0);
    ASSERT_NE(tabPreview->PendingContentTag(), 0);
    sIndex->Culler().Kill();
    int turns = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            ++turns;
            return preview->CurrentPane() == PreviewController::Pane::kError &&
                   tabPreview->CurrentPane() == PreviewController::Pane::kError;
        },
        20000))
        << "panes " << int(preview->CurrentPane()) << " " << int(tabPreview->CurrentPane());
    EXPECT_GT(turns, 1) << "the window kept answering";
    EXPECT_EQ(preview->ErrorText(), PreviewController::TextNotSentText());
    EXPECT_EQ(tabPreview->ErrorText(), PreviewController::TextNotSentText());
    EXPECT_EQ(preview->PendingContentTag(), 0);
    EXPECT_EQ(tabPreview->PendingContentTag(), 0);
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-text-not-had"));
    // Another row replaces it with its local file; the preview window's tab
    // still searches its pane.
    mOption = false;
    Select({second});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("second notes")));
    tab->Search(QStringLiteral("alpha"));
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(tabPreview->CurrentPane(), PreviewController::Pane::kError);
}

// The culler killed while its results are shown, and the tab told: a row
// then previewed with its text from the index (Alt held), in the search
// tab and in a preview window's tab, says at once that the text could not
// be obtained, where it waited for an answer never asked for. Its file
// still opens in the preview without Alt.
TEST_F(PreviewSearch, ARowPreviewedAfterItsCullerIsGoneSaysItsTextCannotBeHad)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int birds = RowOf("birds.txt");
    const int third = RowOf("third.txt");
    ASSERT_GE(birds, 0);
    ASSERT_GE(third, 0);
    const int rows = mTab->ResultModel()->rowCount();
    sIndex->Culler().Kill();
    ASSERT_TRUE(PumpUntil([&] { return mTab->CheckStateOf(mSource) == 0; }, 20000)) << "the index never went";
    ASSERT_EQ(mTab->ResultModel()->rowCount(), rows) << "the rows stay";

    PreviewController* preview = mTab->Preview();
    PreviewWindows windows(mDefaults.get());
    PreviewWindow* window = windows.NewOrExistingPreviewWindowController(false);
    PreviewTabController* tab = window->NewTabWithSearchTabController(mTab.get());
    PreviewController* tabPreview = tab->GetPreviewController();
    tabPreview->mOptionKeyDown = [] { return true; };
    mOption = true;
    Select({birds});
    tab->UpdatePreviewWithContents(nullptr, third);
    // Said at once, or once a try to connect again under way fails.
    PumpUntil([&] {
        return preview->CurrentPane() == PreviewController::Pane::kError &&
               tabPreview->CurrentPane() == PreviewController::Pane::kError;
    }, 20000);
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kError) << int(preview->CurrentPane());
    EXPECT_EQ(preview->ErrorText(), PreviewController::TextNotSentText());
    EXPECT_EQ(tabPreview->CurrentPane(), PreviewController::Pane::kError) << int(tabPreview->CurrentPane());
    EXPECT_EQ(tabPreview->ErrorText(), PreviewController::TextNotSentText());
    EXPECT_EQ(preview->PendingContentTag(), 0);
    EXPECT_EQ(tabPreview->PendingContentTag(), 0);
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-index-gone"));

    mOption = false;
    Select({third});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("third notes")));
}

// A row listed before its index was rebuilt, previewed with its text from
// the index (Alt held), says that it is out of date and to search again:
// its file went before the rebuild, so its document number names another
// document, or none, in the rebuilt index. A new search previews the rows
// it lists with their own texts.
TEST_F(PreviewSearch, ARowListedBeforeItsIndexWasRebuiltSaysItIsOutOfDate)
{
    ASSERT_TRUE(Search(QStringLiteral("notes")));
    const int birds = RowOf("birds.txt");
    ASSERT_GE(birds, 0);
    sIndex->RemoveFile("birds.txt");
    ASSERT_NO_FATAL_FAILURE(sIndex->Rebuild());
    ASSERT_TRUE(PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }, 20000))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(sIndex->AddTo(static_cast<SearchCenter*>(mCenter)), mSource);
    ASSERT_TRUE(PumpUntil([&] { return mSource->IsLoggedIn(); }, 20000)) << "logged in to the rebuilt index";

    PreviewController* preview = mTab->Preview();
    mOption = true;
    Select({birds});
    ASSERT_TRUE(PumpUntil([&] {
        return preview->CurrentPane() != PreviewController::Pane::kWaiting && preview->PendingContentTag() == 0;
    }, 20000));
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kError) << int(preview->CurrentPane());
    EXPECT_EQ(preview->ErrorText().toStdString(), "This result is out of date: its index was rebuilt since the "
                                                  "search. Search again to preview it.");
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-out-of-date"));

    ASSERT_TRUE(Search(QStringLiteral("notes")));
    const int third = RowOf("third.txt");
    ASSERT_GE(third, 0);
    Select({third});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }, 20000));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("third notes")));
}

// A row previewed with its text from the index (Alt held) while the index
// is being rebuilt (found damaged; its culler started again with the rebuild
// under way, which refuses the index's documents) says that the rebuild is
// under way, not that it is over. Once it has ended, a new search previews
// the row.
TEST_F(PreviewSearch, ARowPreviewedWhileItsIndexIsBeingRebuiltSaysTheRebuildIsUnderWay)
{
    ASSERT_TRUE(Search(QStringLiteral("third")));
    const int third = RowOf("third.txt");
    ASSERT_GE(third, 0);
    ASSERT_NO_FATAL_FAILURE(sIndex->RestartRebuilding());
    ASSERT_TRUE(PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }, 20000))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(sIndex->AddTo(static_cast<SearchCenter*>(mCenter)), mSource);
    ASSERT_TRUE(PumpUntil([&] { return mSource->IsLoggedIn(); }, 20000)) << "logged in to the index rebuilt";

    PreviewController* preview = mTab->Preview();
    mOption = true;
    Select({third});
    ASSERT_TRUE(PumpUntil([&] {
        return preview->CurrentPane() != PreviewController::Pane::kWaiting && preview->PendingContentTag() == 0;
    }, 20000));
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kError) << int(preview->CurrentPane());
    EXPECT_EQ(preview->ErrorText().toStdString(), "The index of this result is being rebuilt. Search again to "
                                                  "preview it once the rebuild has ended.");
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-index-being-rebuilt"));

    ASSERT_NO_FATAL_FAILURE(sIndex->EndRebuild());
    ASSERT_TRUE(PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }, 20000))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(sIndex->AddTo(static_cast<SearchCenter*>(mCenter)), mSource);
    ASSERT_TRUE(PumpUntil([&] { return mSource->IsLoggedIn(); }, 20000)) << "logged in to the rebuilt index";
    ASSERT_TRUE(Search(QStringLiteral("third")));
    ASSERT_EQ(mTab->ResultModel()->rowCount(), 1);
    Select({RowOf("third.txt")});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }, 20000));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("third notes")));
}

// Results opened in preview windows stay bound to their search tab: the
// server's text comes through it (the text toolbar's zoom waits for it); a
// tab still waiting for it when the search tab closes says it will not come;
// when the server dies and the search tab closes the preview tabs stay
// usable without them.
TEST_F(PreviewSearch, ResultsInPreviewWindowsTakeTheirTextThroughTheSearchTabAndOutliveIt)
{
    mDefaults->Register({{"OpenDocumentsInTabs", 3LL}, {"OpenDocumentsInTabsReverseOnControlKey", false}});
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int second = RowOf("second.txt");
    const int third = RowOf("third.txt");
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    PreviewWindows windows(mDefaults.get());
    PreviewWindow* window = windows.NewOrExistingPreviewWindowController(false);
    window->SuspendSettingWindowTitleAndToolbar();
    PreviewTabController* awaited = window->NewTabWithSearchTabController(mTab.get());
    awaited->GetPreviewController()->mOptionKeyDown = [] { return true; };
    awaited->SetSearchString(QStringLiteral("alpha"));
    awaited->UpdatePreviewWithContents(nullptr, second);
    window->ResumeSettingWindowTitleAndToolbar();
    ASSERT_EQ(awaited->GetPreviewController()->CurrentPane(), PreviewController::Pane::kWaiting);
    EXPECT_EQ(awaited->FileDisplayName(), QStringLiteral("second.txt"));
    EXPECT_EQ(awaited->FilePath(), QString::fromStdString(sIndex->Folder() + "/second.txt"));
    EXPECT_EQ(awaited->CurrentToolbarKind(), PreviewTabController::ToolbarKind::kText);
    EXPECT_FALSE(awaited->ToolbarItem(kZoomInItemID)->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return awaited->GetPreviewController()->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(PumpUntil([&] { return awaited->GetPreviewController()->HighlightingDone(); }));
    EXPECT_TRUE(awaited->ToolbarItem(kZoomInItemID)->isEnabled());
    EXPECT_EQ(awaited->OccurrenceTable()->count(), 1);

    // The entry point of the result actions: the most recent window.
    PreviewTabController* local = windows.OpenResult(mTab.get(), third, true, QStringLiteral("beta"));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->PreviewWindowController(), window);
    EXPECT_EQ(window->TabCount(), 2);
    ASSERT_TRUE(PumpUntil([&] { return local->GetPreviewController()->HighlightingDone(); }));
    EXPECT_EQ(local->GetPreviewController()->FilePath(), QString::fromStdString(sIndex->Folder() + "/third.txt"));
    EXPECT_EQ(window->windowFilePath(), QString::fromStdString(sIndex->Folder() + "/third.txt"));
    EXPECT_EQ(local->GetSearchTabController(), mTab.get());

    // The index server stops with a text asked through the search tab,
    // which goes: the tab waiting for it says it will not come. Then the
    // server dies; the preview tabs stay and still search.
    ASSERT_TRUE(StopProcess(sIndex->Culler().Pid()));
    PreviewTabController* late = window->NewTabWithSearchTabController(mTab.get());
    late->GetPreviewController()->mOptionKeyDown = [] { return true; };
    late->UpdatePreviewWithContents(nullptr, third);
    ASSERT_EQ(late->GetPreviewController()->CurrentPane(), PreviewController::Pane::kWaiting);
    mTab.reset();
    EXPECT_EQ(late->GetPreviewController()->CurrentPane(), PreviewController::Pane::kError);
    EXPECT_EQ(late->GetPreviewController()->ErrorText(), PreviewController::TextNotSentText());
    sIndex->Culler().Kill();
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(local->GetSearchTabController(), nullptr);
    EXPECT_EQ(awaited->GetSearchTabController(), nullptr);
    EXPECT_EQ(late->GetSearchTabController(), nullptr);
    local->Search(QStringLiteral("notes"));
    ASSERT_TRUE(PumpUntil([&] { return local->GetPreviewController()->HighlightingDone(); }));
    EXPECT_EQ(local->OccurrenceTable()->count(), 1);
    window->TabView()->setCurrentIndex(0);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("second.txt \u2014 ") + QString::fromStdString(sIndex->Folder()));
}

// A preview window closed while its tab waits for the server's text (the
// culler stopped, so that no answer comes before), the search tab's own
// preview waiting too: once the culler goes on, the text awaited by the
// window that went reaches nothing of it, and the search tab's preview
// shows its own row's text.
TEST_F(PreviewSearch, APreviewWindowClosedWhileItsTextIsOnItsWayTakesNothingWithIt)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int second = RowOf("second.txt");
    const int third = RowOf("third.txt");
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    PreviewController* preview = mTab->Preview();
    PreviewWindows windows(mDefaults.get());
    PreviewWindow* window = windows.NewOrExistingPreviewWindowController(false);
    PreviewTabController* tab = window->NewTabWithSearchTabController(mTab.get());
    tab->GetPreviewController()->mOptionKeyDown = [] { return true; };
    const pid_t culler = sIndex->Culler().Pid();
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } goOn{culler};
    ASSERT_TRUE(StopProcess(culler));
    tab->UpdatePreviewWithContents(nullptr, third);
    ASSERT_EQ(tab->GetPreviewController()->CurrentPane(), PreviewController::Pane::kWaiting);
    mOption = true;
    Select({second});
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    window->close();
    ASSERT_TRUE(PumpUntil([&] { return windows.Windows().empty(); }, 5000)) << "the window stays";

    kill(culler, SIGCONT);
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    ASSERT_TRUE(Highlighted());
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("second notes")))
        << preview->TextView()->toPlainText().toStdString();
    // The closed window's text, come meanwhile or later, changes nothing.
    PumpUntil([] { return false; }, 1000);
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("second notes")));
    EXPECT_EQ(preview->PendingContentTag(), 0);
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-window-closed-text-on-its-way"));
}
