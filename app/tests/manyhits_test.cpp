// 100,000 hits from a scripted index server: the count shows, and scrolling
// the result table from top to bottom asks document data only for the rows
// drawn. A malformed FoundDocuments answer gives a count text, no crash.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QScrollBar>
#include <QTimer>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "client/searchcenter.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

constexpr int kManyHits = 100000;

class ManyHits : public ::testing::Test {
protected:
    void Run(bool malformed)
    {
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        ScriptedServer server(ScriptedServer::IndexServer(ScriptedHits::ServingHits(kManyHits, malformed, &mAskedRows)));
        WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
        SearchSource* source = static_cast<SearchCenter*>(center)->AddQuerySource(
            1, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", "index", nullptr, false);
        source->Connect(false, false);
        QTimer idle;
        QObject::connect(&idle, &QTimer::timeout, [center] { WBIdle(center); });
        idle.start(5);
        {
            UserDefaults defaults("com.velmor.Seeker");
            defaults.SetInteger("maxResults", kManyHits);
            QMainWindow window;
            SearchTabController tab(center, defaults, &window);
            window.setCentralWidget(tab.View());
            window.resize(900, 500);
            window.show();
            ASSERT_TRUE(PumpUntil([&] { return tab.CheckStateOf(source) == 1; }));
            tab.CriterionField()->setText("query");
            tab.PerformSearch();
            ASSERT_TRUE(PumpUntil([&] { return tab.SearchFinished() && !tab.CountText().isEmpty(); }));
            if (malformed) {
                EXPECT_FALSE(tab.IsProcessing());
                EXPECT_EQ(tab.ResultModel()->rowCount(), 0) << tab.CountText().toStdString();
            } else {
                Scroll(tab);
            }
        }
        idle.stop();
        WBReleaseSearchCenter(center);
    }

    void Scroll(SearchTabController& tab)
    {
        EXPECT_EQ(tab.CountText().toStdString(), "100,000 items found");
        MatchesTable* table = tab.GetResultTable();
        ASSERT_EQ(tab.ResultModel()->rowCount(), kManyHits);
        QScrollBar* bar = table->verticalScrollBar();
        const int page = std::max(1, bar->pageStep());
        for (int value = 0;; value += page * 40) {
            bar->setValue(std::min(value, bar->maximum()));
            table->viewport()->repaint();
            QCoreApplication::processEvents();
            if (value >= bar->maximum())
                break;
        }
        int first = 0, last = -1;
        table->VisibleRows(&first, &last);
        EXPECT_EQ(last, kManyHits - 1);
        // The last drawn rows get their data.
        ResultListModel* model = tab.ResultModel();
        EXPECT_TRUE(PumpUntil([&] {
            return !model->data(model->index(last, ResultListModel::kName), Qt::DisplayRole).toString().isEmpty();
        }));
        RecordProperty("askedRows", std::to_string(mAskedRows.load()));
        RecordProperty("drawnRows", std::to_string(table->DrawnRows()));
        EXPECT_GT(mAskedRows.load(), 0);
        EXPECT_LE(mAskedRows.load(), table->DrawnRows());
        EXPECT_LT(mAskedRows.load(), kManyHits / 10);
    }

    ScratchHome mHome;
    std::atomic<long long> mAskedRows{0};
};

} // namespace

TEST_F(ManyHits, OnlyDrawnRowsAreAskedFor)
{
    Run(false);
}

TEST_F(ManyHits, AMalformedAnswerGivesACountTextAndNoRows)
{
    Run(true);
}
