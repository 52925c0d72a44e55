// 100,000 hits from a scripted index server: the count shows, and scrolling
// the result table from top to bottom asks document data only for the rows
// drawn. A malformed FoundDocuments answer gives a count text, no crash.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QScrollBar>
#include <QTimer>

#include <atomic>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/searchcenter.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/process_test_support.h"
#include "indexer/wimbrelprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

constexpr int kManyHits = 100000;

int TagOf(mxml_node_t* request, const char* element)
{
    mxml_node_t* inner = XMLHelper::GetElement(request, element);
    int tag = 0;
    XMLHelper::GetInt(inner ? inner : request, WP::tag, tag);
    return tag;
}

// Answers a search with hits (ids and ranks only) and document-data
// requests with the documents asked for, counting them. malformed: the
// FoundDocuments answer holds no document that can be read.
ScriptedServer::Handler ServingHits(int hits, bool malformed, std::atomic<long long>* askedRows)
{
    return [=](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("challenge"));
        } else if (name == WP::login) {
            session.Send(IndexLoginReply(true, false, 0));
        } else if (name == WP::search) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* found = mxmlNewElement(root, WP::foundDocuments);
            XMLHelper::AddInt(found, WP::tag, TagOf(request, WP::search));
            if (malformed) {
                XMLHelper::AddString(found, WP::document, "not a document");
                XMLHelper::AddString(XMLHelper::AddElement(found, WP::document), WP::rank, "-x");
            }
            for (int id = 1; id <= hits && !malformed; ++id) {
                mxml_node_t* document = XMLHelper::AddElement(found, WP::document);
                XMLHelper::AddInt(document, WP::id, id);
                XMLHelper::AddString(document, WP::rank, std::to_string(1.0 - id / (2.0 * hits)));
            }
            session.Send(root);
        } else if (name == WP::getDocData) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* data = mxmlNewElement(root, WP::documentsData);
            XMLHelper::AddInt(data, WP::tag, TagOf(request, WP::getDocData));
            mxml_node_t* asked = XMLHelper::GetElement(request, WP::getDocData);
            for (mxml_node_t* id = asked ? mxmlGetFirstChild(asked) : nullptr; id; id = mxmlGetNextSibling(id)) {
                if (mxmlGetType(id) != MXML_ELEMENT || std::string(mxmlGetElement(id)) != WP::id)
                    continue;
                int number = 0;
                XMLHelper::GetInt(id, nullptr, number);
                ++*askedRows;
                mxml_node_t* document = XMLHelper::AddElement(data, WP::document);
                XMLHelper::AddInt(document, WP::id, number);
                XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(number) + ".txt", true);
                XMLHelper::AddDateTime(document, WP::dateModified, 1600000000 + number);
                XMLHelper::AddInt64(document, WP::size, 100 + number);
            }
            session.Send(root);
        } else {
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

class ManyHits : public ::testing::Test {
protected:
    void Run(bool malformed)
    {
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        ScriptedServer server(ScriptedServer::IndexServer(ServingHits(kManyHits, malformed, &mAskedRows)));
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
