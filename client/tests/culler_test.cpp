// The index-server client against a real culler: administrator login with
// the local login key, a search with its document data, document data by
// ID, and quitting the index.

#include <gtest/gtest.h>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/tests/support/centertest.h"
#include "client/wimbrelmanager.h"
#include "indexer/tests/support/cullerindex.h"
#include "indexer/tests/support/cullerprocess.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Writes a five-document index, launches a culler process on it and connects a search center to
// the port the culler reports. Nothing arrives by itself: replies are handled while PumpUntil
// idles the center, and RecordingCenter keeps them in vectors that the tests compare whole. Each
// test therefore starts a request, pumps until the closing callback or state change shows, and
// only then checks the results.
constexpr char kLocalKey[] = "culler-test-key";
constexpr int kSourceID = 12;
// The content (bit 0) and title (bit 6) fields.
constexpr unsigned kContentAndTitle = (1u << 0) | (1u << 6);

// A search center that records the replies it routes.
class RecordingCenter : public SearchCenter {
public:
    RecordingCenter() : SearchCenter(nullptr, nullptr, false, false) {}
    void WillReceiveMatches(WBWimbrelManager*, int tag) override { matchTags.push_back(tag); }
    // Pushes to ids, paths and titles together, even when data is null, so one position in all
    // three describes the same match.
    void ReceiveMatch(const RankedDoc* doc, const DocData* data) override
    {
        ids.push_back(doc->id);
        paths.push_back(data ? data->path : std::string("(none)"));
        titles.push_back(data ? data->title : std::string());
    }
    // Error 0 is recorded too, so a non-empty errors means the search has ended, whether it
    // succeeded or not.
    void DidReceiveMatches(int, int error) override { errors.push_back(error); }
    void WillReceiveDocData(WBWimbrelManager*, int tag, int) override { dataTags.push_back(tag); }
    void ReceiveDocData(int, int id, const DocData& data) override { dataPaths.push_back(std::to_string(id) + data.path); }
    void DidReceiveDocData(int count, int) override { dataCounts.push_back(count); }

    std::vector<int> matchTags, ids, errors, dataTags, dataCounts;
    std::vector<std::string> paths, titles, dataPaths;
};

class CullerClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CullerIndexWriter index(mCuller.IndexPath());
        for (int i = 0; i < 5; ++i) {
            const std::string path = "/docs/file" + std::to_string(i) + ".txt";
            const std::string title = "Title" + std::to_string(i);
            DocDataFields data;
            // The c_str() pointers are valid only while path and title live, so Add has to run
            // within this iteration.
            data.mPath = path.c_str();
            data.mTitle = title.c_str();
            data.mFileSize = 100 + i;
            data.mItemType = 5;
            // Document 3 gets "common word3 alpha"; the other four lack "alpha", so a search for
            // it has exactly one match.
            index.Add("common word" + std::to_string(i) + (i == 3 ? " alpha" : ""), title, data);
        }
        index.Finish(CullerIndexWriter::WithLocation("/docs", "Docs"));
        IndexerParams params = mCuller.DefaultParams();
        params.sourceID = kSourceID;
        params.localLoginKey = kLocalKey;
        const auto bytes = mCuller.Launch(params);
        // A fatal failure here makes gtest skip the test body but still run TearDown.
        ASSERT_TRUE(bytes.has_value());
        ASSERT_TRUE(ParseIndexerResult(*bytes, mResult));
        ASSERT_TRUE(mResult.levels.empty());

        mCenter.SetLocalLoginKey(kLocalKey);
        mSource = mCenter.AddQuerySource(kSourceID, "127.0.0.1", mResult.queryPort, false, true, false, false, false,
                                         true, false, "", "Docs", nullptr, false);
        mSource->Connect(true, false);
        ASSERT_TRUE(PumpUntil([&] { return mSource->IsLoggedIn(); }));
    }
    void TearDown() override
    {
        mCuller.Terminate();
        EXPECT_TRUE(mCuller.WaitForExit());
    }
    // Idles the center before each look at the condition, and returns false once the wait runs
    // out.
    bool PumpUntil(const std::function<bool()>& condition)
    {
        return WaitFor(
            [&] {
                mCenter.IdleAll();
                return condition();
            },
            kClientWaitSeconds);
    }

    CullerProcess mCuller;
    IndexerResult mResult;
    RecordingCenter mCenter;
    // Owned by mCenter, so it must not be deleted here.
    SearchSource* mSource = nullptr;
};

}  // namespace

TEST_F(CullerClientTest, SearchesAndDocumentDataComeBackToTheDelegate)
{
    EXPECT_TRUE(mSource->IsAdministrator());
    ASSERT_NE(mSource->GetCollection(), nullptr);
    WBWimbrelManager* manager = mSource->GetIndexManager();

    int tag = 0;
    manager->Search({{"alpha", kContentAndTitle, 0, 0}}, 0, true, &tag);
    ASSERT_TRUE(PumpUntil([&] { return !mCenter.errors.empty(); }));
    EXPECT_EQ(mCenter.matchTags, std::vector<int>{tag});
    EXPECT_EQ(mCenter.errors, std::vector<int>{0});
    // Stops the test on a mismatch, because ids[0] is read below and exists only if a match was
    // recorded.
    ASSERT_EQ(mCenter.paths, std::vector<std::string>{"/docs/file3.txt"});
    EXPECT_EQ(mCenter.titles, std::vector<std::string>{"Title3"});

    const int dataTag = manager->GetDocData({mCenter.ids[0]});
    ASSERT_TRUE(PumpUntil([&] { return !mCenter.dataCounts.empty(); }));
    EXPECT_EQ(mCenter.dataTags, std::vector<int>{dataTag});
    EXPECT_EQ(mCenter.dataPaths, std::vector<std::string>{std::to_string(mCenter.ids[0]) + "/docs/file3.txt"});
    EXPECT_EQ(mCenter.dataCounts, std::vector<int>{1});

    const int statusTag = manager->SendAdminCommand(WimbrelProtocol::getIndexStatus);
    ASSERT_TRUE(PumpUntil([&] { return mSource->GetCollection()->Results().Count() == 1; }));
    // Take hands the reply tree to the caller, which is why the test deletes it.
    mxml_node_t* status = mSource->GetCollection()->Results().Take(statusTag);
    ASSERT_NE(status, nullptr);
    mxmlDelete(status);
}

TEST_F(CullerClientTest, QuittingTheIndexStopsItAndMarksItStoppedByTheUser)
{
    WBQuitSource(mSource, true, false);
    // Checked before any pumping: the quit request itself changes the state, while the
    // disconnection needs idling.
    EXPECT_EQ(mSource->GetRunningState(), kWBRunningQuitRequested);
    EXPECT_TRUE(mCenter.IsInactive(kSourceID));
    ASSERT_TRUE(PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }));
    EXPECT_EQ(mSource->GetRunningState(), kWBRunningStopped);
    EXPECT_EQ(mSource->GetDisconnectReason(true), kWBReasonByUser);
    EXPECT_EQ(mSource->GetCollection(), nullptr);
    // Runs before TearDown calls Terminate, so it passes only if the quit request itself ended the
    // process.
    EXPECT_TRUE(mCuller.WaitForExit());
}
