// 100,000 hits from a scripted index server: the count shows, and scrolling
// the result table from top to bottom asks document data only for the rows
// drawn. A malformed FoundDocuments answer gives a count text, no crash. A
// new search typed while such an answer still arrives shows only its own.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QScrollBar>
#include <QTimer>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/scriptedhits.h"
#include "client/searchcenter.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Doubles as the number of hits the server holds and as the maxResults preference, so the tab asks
// for as many as exist and the count text can be checked exactly.
constexpr int kManyHits = 100000;

class ManyHits : public ::testing::Test {
protected:
    // Both tests share this path: a scripted server, a search center with one query source, and a
    // tab in a window. The window and tab live in an inner block, so they are gone before the
    // timer stops and the center is released.
    void Run(bool malformed)
    {
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The handler adds to mAskedRows as the client asks for rows, so the figure is taken on
        // the server's side of the connection and not from the table's own bookkeeping.
        ScriptedServer server(ScriptedServer::IndexServer(ScriptedHits::ServingHits(kManyHits, malformed, &mAskedRows)));
        WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
        SearchSource* source = static_cast<SearchCenter*>(center)->AddQuerySource(
            1, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", "index", nullptr, false);
        source->Connect(false, false);
        // Drives the search center: WBIdle runs every 5 ms, but only while an event loop turns,
        // that is inside PumpUntil and processEvents. A plain blocking wait in the test would stop
        // the client too.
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
            // Whatever the malformed answer does to the parsing, the search has to end: a count
            // text is shown, no rows are listed and the tab is no longer processing.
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
        // At least 1, since a page step of 0 would leave the loop below at the same value for
        // ever.
        const int page = std::max(1, bar->pageStep());
        // Jumps 40 pages at a time and clamps the last jump to the end. With a page step of 20 and
        // a maximum of 99,980, value goes 0, 800, and so on to 99,200, then 100,000, which sets
        // the bar to 99,980 and ends the loop.
        for (int value = 0;; value += page * 40) {
            bar->setValue(std::min(value, bar->maximum()));
            // Paints at once, so each stop really draws its rows; update() could merge several
            // stops into one paint. The processEvents after it lets the idle timer and the
            // requests run.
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
        // Row data comes from the server after the row is asked for, so the name is polled until
        // it is there.
        EXPECT_TRUE(PumpUntil([&] {
            return !model->data(model->index(last, ResultListModel::kName), Qt::DisplayRole).toString().isEmpty();
        }));
        RecordProperty("askedRows", std::to_string(mAskedRows.load()));
        RecordProperty("drawnRows", std::to_string(table->DrawnRows()));
        EXPECT_GT(mAskedRows.load(), 0);
        // Two bounds: no row is asked for without being drawn, and the total stays under 100,000 /
        // 10 = 10,000, which also fails if the table itself draws far too many rows.
        EXPECT_LE(mAskedRows.load(), table->DrawnRows());
        EXPECT_LT(mAskedRows.load(), kManyHits / 10);
    }

    ScratchHome mHome;
    // Atomic because the server's handler counts while the test's thread reads.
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

// The answer to a search of many hits still arriving (half of it sent, the
// rest held) when the user types a new search: once both answers are in,
// the tab shows the new search's count and rows, never the earlier one's,
// and nothing is left under way.
TEST(ManyHitsArriving, ANewSearchTypedWhileALongAnswerArrivesShowsOnlyItsOwnRows)
{
    TestApplication();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ScratchHome home;
    std::atomic<long long> askedRows{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Shared by the handler and the test under mutex, as is searches: halfSent tells the test that
    // the first part is out, open tells the handler to send the rest.
    bool halfSent = false, open = false;
    int searches = 0;
    // The answer is kept as the text before and after the tag, so that each search can have its
    // own tag put between them. It is built once, ahead of the search, as it is long.
    const auto longAnswer = std::make_shared<const std::pair<std::string, std::string>>(
        ScriptedHits::HitsAnswerText(kManyHits, false));
    const auto shortAnswer =
        std::make_shared<const std::pair<std::string, std::string>>(ScriptedHits::HitsAnswerText(2, false));
    const ScriptedServer::Handler hits = ScriptedHits::ServingHits(2, false, &askedRows);
    ScriptedServer server(ScriptedServer::IndexServer([&, hits](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) != WimbrelProtocol::search) {
            hits(session, request);
            return;
        }
        const std::string tag = std::to_string(ScriptedHits::TagOf(request, WimbrelProtocol::search));
        std::unique_lock<std::mutex> lock(mutex);
        // The first search gets the long answer in two parts, any later one the two hits at once.
        // The two answers thus differ in their count, which tells the test whose result is
        // showing.
        if (++searches > 1) {
            session.SendText(shortAnswer->first + tag + shortAnswer->second);
            return;
        }
        // The first answer in two parts, the second held.
        const std::string text = longAnswer->first + tag + longAnswer->second;
        char header[kXMLHeaderBufferSize];
        std::string unused;
        // Called for the header alone, which announces the whole length. The text then goes out by
        // hand in two pieces, which SendText would not allow: 1,001 bytes would be sent as 500 and
        // 501.
        XMLHelper::Compress(XMLHelper::kNoCompression, text.data(), static_cast<unsigned int>(text.size()), unused,
                            header);
        CNetConnection* connection = session.Connection();
        const unsigned int half = static_cast<unsigned int>(text.size() / 2);
        connection->SendData(header, static_cast<unsigned int>(std::strlen(header)), 10);
        connection->SendData(text.data(), half, 10);
        halfSent = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can see halfSent and set open. The predicate
        // covers a release that comes before the wait, and the 60 seconds end it if the test stops
        // early and never releases.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
        connection->SendData(text.data() + half, static_cast<unsigned int>(text.size()) - half, 10);
    }));
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    SearchSource* source = static_cast<SearchCenter*>(center)->AddQuerySource(
        1, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", "index", nullptr, false);
    source->Connect(false, false);
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [center] { WBIdle(center); });
    idle.start(5);
    // Can be called more than once: open just stays true.
    const auto release = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    };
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
        // Polls instead of waiting on the condition variable, because this thread has to keep the
        // event loop and with it WBIdle going.
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return halfSent;
        }));
        // A few turns for the client to read what came.
        PumpUntil([] { return false; }, 300);
        // The new search starts before the release, so the rest of the long answer reaches a
        // client that has already moved on to another search.
        tab.CriterionField()->setText("other");
        tab.PerformSearch();
        release();
        QStringList seen;
        // Notes each different count text as it polls, so that an earlier count that shows only
        // for a moment is caught as well.
        ASSERT_TRUE(PumpUntil([&] {
            if (!seen.contains(tab.CountText()))
                seen << tab.CountText();
            return tab.SearchFinished() && !tab.IsProcessing() && !tab.CountText().isEmpty();
        }));
        // One more second of watching, for a late result of the first search that would replace
        // the right one after the tab says it is finished.
        PumpUntil([&] {
            if (!seen.contains(tab.CountText()))
                seen << tab.CountText();
            return false;
        }, 1000);
        EXPECT_EQ(tab.CountText().toStdString(), "2 items found");
        EXPECT_EQ(tab.ResultModel()->rowCount(), 2);
        EXPECT_FALSE(tab.IsProcessing());
        // The count text may be blank between searches; blanks are no one's result and are dropped
        // before the comparison.
        seen.removeAll(QString());
        EXPECT_EQ(seen, QStringList{"2 items found"}) << seen.join(" | ").toStdString();
        SaveScreenshot(&window, "search-new-round-over-long-answer");
    }
    release();
    idle.stop();
    WBReleaseSearchCenter(center);
}
