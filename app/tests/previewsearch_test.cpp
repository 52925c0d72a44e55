// The search tab's preview against a real culler serving an index that the
// real crawler (gleaner) built from files the test writes: a selected row
// previews its local file with the hits coloured and listed by the
// information pane; with Alt held the text comes from culler with the
// metadata lines; late answers are ignored; a culler that dies while its
// answer is awaited leaves the waiting pane and the tab usable.

#include <gtest/gtest.h>
#include <signal.h>

#include <QItemSelectionModel>
#include <QLineEdit>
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
#include "app/preview/previewviews.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/tests/support/gleanedindex.h"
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
        auto* center = static_cast<SearchCenter*>(mCenter);
        center->SetLocalLoginKey(GleanedIndex::kLocalKey);
        mSource = center->AddQuerySource(GleanedIndex::kSourceID, "127.0.0.1", sIndex->Port(), false, true, false,
                                         false, false, true, false, "", "Files", nullptr, false);
        mSource->Connect(true, false);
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

    // A phrase shares one colour; a new search re-highlights the shown file.
    mTab->CriterionField()->setText(QStringLiteral("\"alpha beta\""));
    mTab->PerformSearch();
    ASSERT_TRUE(Highlighted());
    const auto phrase = ColouredRuns(preview->TextView()->document());
    ASSERT_EQ(phrase.size(), 1u);
    EXPECT_EQ(phrase[0].first, QStringLiteral("alpha beta"));

    // Two rows: the folder they share, the summed size, "2 items".
    const int second = RowOf("second.txt");
    ASSERT_GE(second, 0);
    Select({row, second});
    EXPECT_EQ(info->PathText(), QString::fromStdString(sIndex->Folder()) + QStringLiteral("/\u2026"));
    EXPECT_EQ(info->KindText(), QStringLiteral("2 items"));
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

TEST_F(PreviewSearch, ACullerThatDiesWhileItsTextIsAwaitedLeavesTheWaitingPane)
{
    ASSERT_TRUE(Search(QStringLiteral("alpha")));
    const int birds = RowOf("birds.txt");
    const int second = RowOf("second.txt");
    ASSERT_GE(birds, 0);
    ASSERT_GE(second, 0);
    PreviewController* preview = mTab->Preview();
    // Stopped first, so that the answer cannot come before it dies.
    ASSERT_TRUE(StopProcess(sIndex->Culler().Pid()));
    mOption = true;
    Select({birds});
    ASSERT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    sIndex->Culler().Kill();
    // The window keeps answering; the waiting pane stays.
    int turns = 0;
    PumpUntil([&] { return ++turns > 100000; }, 2000);
    EXPECT_GT(turns, 10);
    EXPECT_EQ(preview->CurrentPane(), PreviewController::Pane::kWaiting);
    // Another row replaces it with its local file.
    mOption = false;
    Select({second});
    ASSERT_TRUE(PumpUntil([&] { return preview->CurrentPane() == PreviewController::Pane::kText; }));
    EXPECT_TRUE(preview->TextView()->toPlainText().contains(QStringLiteral("second notes")));
}
