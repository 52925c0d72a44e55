// Searches through the C API over a real culler index that the real crawler
// built from a folder of the test (with dates the test set): results and
// their counts, a result limit, document data by range, contents in request
// order, re-sorting, rows asked again for their data in their location
// group, a search without criteria, an index lost while a search waits on
// it, and the texts of results listed before their index was rebuilt.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/bookmarks.h"
#include "client/search.h"
#include "client/tests/support/gleanedindex.h"
#include "client/wimbrelsearch.h"

namespace {

// The content (bit 0) and title (bit 6) fields.
constexpr uint32_t kContentAndTitle = (1u << 0) | (1u << 6);
constexpr int kFiles = 25;
constexpr int64_t kBaseDate = 1700000000;  // November 2023

struct FileFacts {
    std::string path;
    int64_t date;
    int64_t size;
};

struct Counter {
    int calls = 0;
    static void Bump(WBSearchCenterRef, void* userData) { ++static_cast<Counter*>(userData)->calls; }
};

class SearchCullerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%s/doc%02d.txt", i < 12 ? "alpha" : "beta", i);
            // Sizes, dates and names do not follow one another.
            const int64_t date = kBaseDate + ((i * 7) % kFiles) * 86400;
            std::string text = "common word" + std::to_string(i) + " ";
            text += std::string(static_cast<size_t>(((i * 11) % kFiles) * 40), 'z');
            text += "\n";
            mIndex.AddFile(name, text, date);
            mFacts[mIndex.Folder() + "/" + name] = {mIndex.Folder() + "/" + name, date,
                                                    static_cast<int64_t>(text.size())};
        }
        ASSERT_NO_FATAL_FAILURE(mIndex.Start());
        mSource = mIndex.Connect(mHarness);
        ASSERT_TRUE(mSource && mSource->IsLoggedIn());
    }

    WBSearchRef Run(const char* text, int limit, Counter* results, Counter* data = nullptr)
    {
        WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
        EXPECT_TRUE(WBSearchAddSource(search, mSource));
        WBSetSimpleSearchString(search, text, kContentAndTitle);
        WBPerformSearch(search, limit, Counter::Bump, results, data ? Counter::Bump : nullptr, data);
        return search;
    }
    bool Finished(WBSearchRef search)
    {
        bool finished = false;
        WBCountMatches(search, nullptr, nullptr, &finished, nullptr);
        return finished;
    }
    std::vector<FileFacts> Rows(WBSearchRef search)
    {
        int32_t shown = 0;
        WBCountMatches(search, &shown, nullptr, nullptr, nullptr);
        std::vector<FileFacts> rows;
        for (int32_t i = 0; i < shown; ++i) {
            const char* path = nullptr;
            int32_t date = 0;
            int64_t size = 0;
            EXPECT_TRUE(WBGetMatchInfos(search, i, false, nullptr, &path, nullptr, nullptr, nullptr, &date, &size,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
            rows.push_back({path ? path : "", date, size});
        }
        return rows;
    }

    GleanedIndex mIndex;
    CenterHarness mHarness;
    SearchSource* mSource = nullptr;
    std::map<std::string, FileFacts> mFacts;
};

TEST_F(SearchCullerTest, ResultsCountsDataContentsAndOrders)
{
    Counter results, data;
    WBSearchRef search = Run("common", 0, &results, &data);
    int32_t shown = -1, notShown = -1, error = -1;
    bool finished = true;
    WBCountMatches(search, &shown, &notShown, &finished, &error);
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(WBGetSearchWithResults(mHarness.Center()), nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; }));

    WBCountMatches(search, &shown, &notShown, &finished, &error);
    EXPECT_EQ(shown, kFiles);
    EXPECT_EQ(notShown, 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(WBGetSearchWithResults(mHarness.Center()), search);
    EXPECT_EQ(WBGetSearchWithResults(mHarness.Center()), nullptr);

    // Every hit with the path, date and size the folder has; best rank first.
    int32_t previousRank = INT32_MAX;
    for (int32_t i = 0; i < shown; ++i) {
        int32_t rank = 0, date = 0, type = -1;
        int64_t size = 0;
        const char* path = nullptr;
        WBSourceRef source = nullptr;
        ASSERT_TRUE(WBGetMatchInfos(search, i, false, &rank, &path, nullptr, nullptr, nullptr, &date, &size, &type,
                                    &source, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(mFacts.count(path)) << path;
        EXPECT_EQ(date, mFacts[path].date) << path;
        EXPECT_EQ(size, mFacts[path].size) << path;
        EXPECT_EQ(source, mSource);
        EXPECT_LE(rank, previousRank);
        previousRank = rank;
    }
    EXPECT_FALSE(WBGetMatchInfos(search, shown, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    // Re-sorting by date, size, name and folder.
    struct Order {
        WBSortCriterion criterion;
        bool reverse;
        std::function<bool(const FileFacts&, const FileFacts&)> before;
    };
    auto fileName = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    auto folder = [](const std::string& path) {
        const std::string parent = path.substr(0, path.rfind('/'));
        return parent.substr(parent.rfind('/') + 1);
    };
    const Order orders[] = {
        {kWBSortByDate, false, [](const FileFacts& a, const FileFacts& b) { return a.date <= b.date; }},
        {kWBSortByDate, true, [](const FileFacts& a, const FileFacts& b) { return a.date >= b.date; }},
        {kWBSortBySize, false, [](const FileFacts& a, const FileFacts& b) { return a.size <= b.size; }},
        {kWBSortByFileName, false,
         [&](const FileFacts& a, const FileFacts& b) { return fileName(a.path) <= fileName(b.path); }},
        {kWBSortByFolderName, true,
         [&](const FileFacts& a, const FileFacts& b) { return folder(a.path) >= folder(b.path); }},
    };
    for (const Order& order : orders) {
        Counter refined;
        WBRefineSearch(search, order.criterion, order.reverse, Counter::Bump, &refined);
        EXPECT_EQ(refined.calls, 1);
        const std::vector<FileFacts> rows = Rows(search);
        ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));
        for (size_t i = 1; i < rows.size(); ++i)
            EXPECT_TRUE(order.before(rows[i - 1], rows[i]))
                << "order " << order.criterion << " at " << i << ": " << rows[i - 1].path << " " << rows[i].path;
    }

    // Categories: every document is a plain text, and the folders come
    // below the index's location; picking a folder narrows the results.
    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    ASSERT_GE(WBCountRootCategories(search), 5);
    WBCategoryRef type = nullptr, location = nullptr;
    for (int32_t i = 0; i < WBCountRootCategories(search); ++i) {
        const char* name = nullptr;
        int32_t reaching = 0;
        WBGetCategoryInfos(WBGetRootCategory(search, i), &name, nullptr, &reaching);
        EXPECT_EQ(reaching, kFiles) << name;
        if (std::string(name) == "!WBCategoryKind!Type!")
            type = WBGetRootCategory(search, i);
        if (std::string(name) == "!WBCategoryKind!Location!")
            location = WBGetRootCategory(search, i);
    }
    ASSERT_TRUE(type && location);
    ASSERT_EQ(WBCountSubCategories(type, nullptr), 1);
    const char* typeName = nullptr;
    int32_t typeCount = 0;
    WBGetSubcategoryInfos(WBGetSubcategory(type, 0), &typeName, &typeCount, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr);
    EXPECT_STREQ(typeName, "!WBCategoryKind!Type!0!5!");
    EXPECT_EQ(typeCount, kFiles);
    // One local location whose single folders are merged down to "files",
    // which holds alpha and beta.
    ASSERT_EQ(WBCountSubCategories(location, nullptr), 1);
    WBCategoryRef files = WBGetSubcategory(location, 0);

    ASSERT_EQ(WBCountSubCategories(files, nullptr), 2);
    WBCategoryRef alpha = nullptr;
    for (int32_t i = 0; i < 2; ++i) {
        const char* name = nullptr;
        WBGetSubcategoryInfos(WBGetSubcategory(files, i), &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
        if (std::string(name) == "alpha")
            alpha = WBGetSubcategory(files, i);

    }
    ASSERT_NE(alpha, nullptr);
    EXPECT_TRUE(WBSearchAddFilteringCategory(search, alpha));
    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    for (const FileFacts& row : Rows(search))
        EXPECT_NE(row.path.find("/alpha/"), std::string::npos) << row.path;
    int32_t filtered = 0, hidden = 0;
    WBCountMatches(search, &filtered, &hidden, nullptr, nullptr);
    EXPECT_EQ(filtered, 12);
    EXPECT_EQ(hidden, 13);
    WBResetFilteringCategories(search);
    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    WBCountMatches(search, &filtered, nullptr, nullptr, nullptr);
    EXPECT_EQ(filtered, kFiles);

    // Document data by range: rows 0 to 4 lose their data and ask for it.
    const std::vector<FileFacts> before = Rows(search);
    Search* inside = static_cast<Search*>(search);
    for (int i = 0; i <= 4; ++i)
        inside->Store().SetItemDataStatus(i, WBItemStore::kStatusNone);
    EXPECT_FALSE(WBGetMatchInfos(search, 2, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(WBRequestMatchesInfos(search, 5, 4));
    EXPECT_FALSE(WBRequestMatchesInfos(search, 0, shown));
    EXPECT_TRUE(WBRequestMatchesInfos(search, 5, 9));  // data present: nothing sent
    EXPECT_FALSE(WBRequestMatchesInfos(search, 0, 4));
    EXPECT_FALSE(WBRequestMatchesInfos(search, 0, 4));  // already requested: not sent again
    ASSERT_TRUE(mHarness.PumpUntil([&] { return data.calls >= 1; }));
    mHarness.Pump();
    EXPECT_EQ(data.calls, 1);
    int32_t first = -1, last = -1;
    ASSERT_TRUE(WBIsMatchesInfoAvailable(search, &first, &last));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 4);
    EXPECT_FALSE(WBIsMatchesInfoAvailable(search, nullptr, nullptr));
    EXPECT_TRUE(WBRequestMatchesInfos(search, 0, 4));
    const std::vector<FileFacts> after = Rows(search);
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(after[i].path, before[i].path);

    // Contents come back in the order they were asked for.
    std::vector<int32_t> tags;
    for (int position : {3, 0, 7})
        tags.push_back(WBRequestMatchContent(search, position));
    EXPECT_EQ(WBRequestMatchContent(search, shown), 0);
    const int dataCalls = data.calls;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return data.calls == dataCalls + 3; }));
    std::vector<int32_t> received;
    for (int32_t tag = 0; received.size() < 3;) {
        const char* content = nullptr;
        ASSERT_TRUE(WBGetMatchContent(search, &tag, &content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        const int position = static_cast<int>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
        const std::string& path = after[std::vector<int>{3, 0, 7}[position]].path;
        const std::string word = "word" + std::to_string(std::stoi(path.substr(path.size() - 6, 2)));
        EXPECT_NE(std::string(content).find(word), std::string::npos) << content;
        received.push_back(tag);
    }
    EXPECT_EQ(received, tags);
    int32_t tag = 0;
    EXPECT_FALSE(WBGetMatchContent(search, &tag, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    // The search is in today's history.
    auto* history = static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mHarness.Center(), 0));
    ASSERT_EQ(history->size(), 1u);
    ASSERT_EQ(history->front()->subBookmarks.size(), 1u);
    EXPECT_EQ(history->front()->subBookmarks.front()->queries.front().string, "common");
    WBReleaseSearch(search);
}

// Rows whose data is asked for again get it with the location type of the
// search answer: they stay in the one location group of the index.
TEST_F(SearchCullerTest, RowsAskedAgainForTheirDataKeepTheirLocationGroup)
{
    Counter results, data;
    WBSearchRef search = Run("common", 0, &results, &data);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; })) << "the search's results";
    WBItemStore& store = static_cast<Search*>(search)->Store();
    auto requested = [&] {
        for (int i = 0; i < kFiles; ++i) {
            int status = 0;
            store.GetItemData(i, &status, nullptr);
            if (status == WBItemStore::kStatusRequested)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(mHarness.PumpUntil([&] { return !requested(); })) << "the data of the first rows";
    constexpr int kAskedAgain = 10;
    for (int i = 0; i < kAskedAgain; ++i)
        store.SetItemDataStatus(i, WBItemStore::kStatusNone);
    const int dataCalls = data.calls;
    EXPECT_FALSE(WBRequestMatchesInfos(search, 0, kAskedAgain - 1));
    ASSERT_TRUE(mHarness.PumpUntil([&] { return data.calls > dataCalls && !requested(); }))
        << "the data asked for again";
    EXPECT_TRUE(WBRequestMatchesInfos(search, 0, kAskedAgain - 1)) << "every row has its data";

    WBRefineSearch(search, kWBSortByRank, true, nullptr, nullptr);
    WBCategoryRef location = nullptr;
    for (int32_t i = 0; i < WBCountRootCategories(search); ++i) {
        const char* name = nullptr;
        WBGetCategoryInfos(WBGetRootCategory(search, i), &name, nullptr, nullptr);
        if (std::string(name) == "!WBCategoryKind!Location!")
            location = WBGetRootCategory(search, i);
    }
    ASSERT_NE(location, nullptr);
    ASSERT_EQ(WBCountSubCategories(location, nullptr), 1) << "one location group, none for the rows asked again";
    const char* name = nullptr;
    int32_t count = 0;
    WBGetSubcategoryInfos(WBGetSubcategory(location, 0), &name, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    // One chain of single groups down to the indexed folder: the rows asked
    // again split no group off on the way.
    const std::string chain = name;
    EXPECT_NE(chain.find("!WBCategoryKind!Location!Files!"), std::string::npos) << chain;
    EXPECT_TRUE(chain.size() > 8 && chain.substr(chain.size() - 8) == " | files") << chain;
    EXPECT_EQ(count, kFiles);
    WBReleaseSearch(search);
}

// A rebuilt index numbers its documents anew, so the number a result was
// listed with before the rebuild may name another document (or none) once
// it is rebuilt. A file early in the folder goes before the rebuild, so that
// the numbers of the documents after it move. The text asked for such a
// result is never another document's: the request ends without text, out
// of date.
TEST_F(SearchCullerTest, TheTextOfAResultListedBeforeARebuildIsNeverAnotherDocuments)
{
    Counter results, data;
    WBSearchRef search = Run("common", 0, &results, &data);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; })) << "the search's results";
    const std::vector<FileFacts> rows = Rows(search);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));

    mIndex.RemoveFile("alpha/doc00.txt");
    ASSERT_NO_FATAL_FAILURE(mIndex.Rebuild());
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }))
        << "the end of the connection to the culler that quit";
    // The starter gives the index's new port to the source it knows.
    ASSERT_EQ(mIndex.AddTo(mHarness.Center()), mSource);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->IsLoggedIn(); })) << "logged in to the rebuilt index";

    std::map<int32_t, size_t> rowOf;
    for (size_t row = 0; row < rows.size(); ++row) {
        const int32_t number = WBRequestMatchContent(search, static_cast<int32_t>(row));
        ASSERT_NE(number, 0) << rows[row].path;
        rowOf[number] = row;
    }
    auto awaited = [&] {
        return std::any_of(rowOf.begin(), rowOf.end(),
                           [&](const auto& entry) { return WBIsMatchContentAwaited(search, entry.first); });
    };
    std::map<int32_t, std::string> given;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        int32_t tag = 0;
        const char* content = nullptr;
        while (WBGetMatchContent(search, &tag, &content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            given[tag] = content ? content : "";
        return !awaited();
    })) << "every text request ended";
    for (const auto& [number, content] : given) {
        ASSERT_TRUE(rowOf.count(number)) << number;
        const std::string& path = rows[rowOf[number]].path;
        const std::string word = "word" + std::to_string(std::stoi(path.substr(path.size() - 6, 2))) + " ";
        EXPECT_NE(content.find(word), std::string::npos) << "the text given for " << path << ": " << content.substr(0, 20);
    }
    // Each request ended either with its document's text or as out of date.
    for (const auto& [number, row] : rowOf)
        EXPECT_NE(given.count(number) != 0, WBIsMatchContentOutOfDate(search, number)) << rows[row].path;
    WBReleaseSearch(search);

    // A result listed by the rebuilt index gets its text.
    Counter again, againData;
    search = Run("word5", 0, &again, &againData);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return again.calls == 1; })) << "the search of the rebuilt index";
    const std::vector<FileFacts> found = Rows(search);
    ASSERT_EQ(found.size(), 1u);
    const int32_t number = WBRequestMatchContent(search, 0);
    ASSERT_NE(number, 0);
    std::string content;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        int32_t tag = 0;
        const char* text = nullptr;
        if (!WBGetMatchContent(search, &tag, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            return false;
        EXPECT_EQ(tag, number);
        content = text ? text : "";
        return true;
    })) << "the text of " << found[0].path;
    EXPECT_NE(content.find("word5 "), std::string::npos) << content.substr(0, 20);
    EXPECT_FALSE(WBIsMatchContentOutOfDate(search, number));
    WBReleaseSearch(search);
}

// A result whose text is asked while its index is being rebuilt (found
// damaged, its culler started again with the rebuild under way): the index
// refuses the request, and it ends without text, said refused for the
// rebuild under way, not out of date (which says the rebuild is over).
// Once the rebuild has ended, a new search gives the text.
TEST_F(SearchCullerTest, TheTextOfAResultAskedWhileItsIndexIsBeingRebuiltIsRefusedForTheRebuild)
{
    Counter results, data;
    WBSearchRef search = Run("word3", 0, &results, &data);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; })) << "the search's results";
    ASSERT_EQ(Rows(search).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(mIndex.RestartRebuilding());
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(mIndex.AddTo(mHarness.Center()), mSource);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->IsLoggedIn(); })) << "logged in to the index rebuilt";

    const int32_t number = WBRequestMatchContent(search, 0);
    ASSERT_NE(number, 0);
    bool given = false;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        int32_t tag = 0;
        while (WBGetMatchContent(search, &tag, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            given = true;
        return !WBIsMatchContentAwaited(search, number);
    })) << "the text request ended";
    EXPECT_FALSE(given);
    EXPECT_FALSE(WBIsMatchContentOutOfDate(search, number));
    EXPECT_EQ(WBGetMatchContentError(search, number), kWBSearchErrorIndexRebuilding);
    WBReleaseSearch(search);

    ASSERT_NO_FATAL_FAILURE(mIndex.EndRebuild());
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(mIndex.AddTo(mHarness.Center()), mSource);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->IsLoggedIn(); })) << "logged in to the rebuilt index";
    Counter again;
    search = Run("word3", 0, &again);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return again.calls == 1; })) << "the search of the rebuilt index";
    ASSERT_EQ(Rows(search).size(), 1u);
    const int32_t after = WBRequestMatchContent(search, 0);
    ASSERT_NE(after, 0);
    std::string content;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        int32_t tag = 0;
        const char* text = nullptr;
        if (!WBGetMatchContent(search, &tag, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            return false;
        content = text ? text : "";
        return true;
    })) << "the text once the rebuild has ended";
    EXPECT_NE(content.find("word3 "), std::string::npos) << content.substr(0, 20);
    EXPECT_EQ(WBGetMatchContentError(search, after), kWBSearchErrorNone);
    WBReleaseSearch(search);
}

// Rows listed without their data (as when the server sent none: dropped
// here), whose data and text are asked once their index was rebuilt (a file
// early in the folder gone before, so that the numbers of the documents
// after it move): the client cannot check that a row's number still names
// its document, so neither the text nor the data of another document is
// ever given to the row.
TEST_F(SearchCullerTest, ARowListedWithoutItsDataIsNeverGivenAnotherDocumentAfterARebuild)
{
    Counter results, data;
    WBSearchRef search = Run("common", 0, &results, &data);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; })) << "the search's results";
    const std::vector<FileFacts> rows = Rows(search);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));
    WBItemStore& store = static_cast<Search*>(search)->Store();
    for (int i = 0; i < kFiles; ++i)
        store.SetItemDataStatus(i, WBItemStore::kStatusNone);

    mIndex.RemoveFile("alpha/doc00.txt");
    ASSERT_NO_FATAL_FAILURE(mIndex.Rebuild());
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->GetConnectionState() == kWBNotConnected; }))
        << "the end of the connection to the culler that quit";
    ASSERT_EQ(mIndex.AddTo(mHarness.Center()), mSource);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mSource->IsLoggedIn(); })) << "logged in to the rebuilt index";

    auto wordOf = [](const std::string& path) {
        return "word" + std::to_string(std::stoi(path.substr(path.size() - 6, 2))) + " ";
    };
    for (int row = 0; row < kFiles; ++row) {
        const int32_t number = WBRequestMatchContent(search, row);
        if (number == 0)
            continue;  // not asked
        std::string content;
        bool given = false;
        ASSERT_TRUE(mHarness.PumpUntil([&] {
            int32_t tag = 0;
            const char* text = nullptr;
            while (WBGetMatchContent(search, &tag, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                if (tag == number) {
                    content = text ? text : "";
                    given = true;
                }
            return !WBIsMatchContentAwaited(search, number);
        })) << "the text request of " << rows[row].path;
        EXPECT_TRUE(!given || content.find(wordOf(rows[row].path)) != std::string::npos)
            << "the text given for " << rows[row].path << ": " << content.substr(0, 20);
    }

    // Each row's data asked alone: a number past the rebuilt index's last
    // fails only its own request.
    auto requested = [&] {
        for (int i = 0; i < kFiles; ++i) {
            int status = 0;
            store.GetItemData(i, &status, nullptr);
            if (status == WBItemStore::kStatusRequested)
                return true;
        }
        return false;
    };
    for (int row = 0; row < kFiles; ++row)
        WBRequestMatchesInfos(search, row, row);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return !requested(); })) << "the data requests ended";
    for (int row = 0; row < kFiles; ++row) {
        const char* path = nullptr;
        if (WBGetMatchInfos(search, row, false, nullptr, &path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr)) {
            EXPECT_EQ(std::string(path ? path : ""), rows[row].path) << "the data given to row " << row;
        }
    }
    WBReleaseSearch(search);
}

TEST_F(SearchCullerTest, ALimitLeavesTheRestNotShown)
{
    Counter results;
    WBSearchRef search = Run("common", 10, &results);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return results.calls == 1; }));
    int32_t shown = 0, notShown = 0;
    WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
    EXPECT_EQ(shown, 10);
    EXPECT_EQ(notShown, 15);
    WBReleaseSearch(search);
}

TEST_F(SearchCullerTest, ASearchWithoutCriteriaSendsNothingAndFinishesWithAnError)
{
    Counter results;
    const int tagBefore = mSource->GetIndexManager()->GetLastSearchTag();
    WBSearchRef search = Run("", 0, &results);
    int32_t error = 0;
    bool finished = false;
    WBCountMatches(search, nullptr, nullptr, &finished, &error);
    EXPECT_TRUE(finished);
    EXPECT_EQ(error, kWBSearchErrorOther);
    EXPECT_EQ(mSource->GetIndexManager()->GetLastSearchTag(), tagBefore);
    mHarness.PumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(results.calls, 0);
    EXPECT_TRUE(static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mHarness.Center(), 0))->empty());
    WBReleaseSearch(search);
}

TEST_F(SearchCullerTest, AnIndexKilledWhileASearchWaitsFinishesItWithAnError)
{
    // A search with results whose rows 0 to 2 ask again for their data.
    Counter earlier, earlierData;
    WBSearchRef done = Run("common", 0, &earlier, &earlierData);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return earlier.calls == 1; }));
    // The first rows' data may follow the results: let what was asked for
    // land before the rows are reset below.
    WBItemStore& store = static_cast<Search*>(done)->Store();
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        for (int i = 0; i <= 2; ++i) {
            int rowStatus = 0;
            store.GetItemData(i, &rowStatus, nullptr);
            if (rowStatus == WBItemStore::kStatusRequested)
                return false;
        }
        return true;
    }));
    const int dataCalls = earlierData.calls;
    for (int i = 0; i <= 2; ++i)
        store.SetItemDataStatus(i, WBItemStore::kStatusNone);

    // Stopped, the culler cannot answer before it is killed.
    ASSERT_TRUE(StopProcess(mIndex.Culler().Pid()));
    EXPECT_FALSE(WBRequestMatchesInfos(done, 0, 2));
    int status = 0;
    store.GetItemData(1, &status, nullptr);
    EXPECT_EQ(status, WBItemStore::kStatusRequested);
    Counter first, second;
    WBSearchRef a = Run("common", 0, &first);
    WBSearchRef b = Run("word3", 0, &second);
    mHarness.PumpUntil([] { return false; }, 0.2);
    mIndex.Culler().Kill();
    ASSERT_TRUE(mHarness.PumpUntil([&] { return Finished(a) && Finished(b); }));
    for (WBSearchRef search : {a, b}) {
        int32_t error = 0, shown = -1;
        WBCountMatches(search, &shown, nullptr, nullptr, &error);
        EXPECT_EQ(error, kWBSearchErrorOther);
        EXPECT_EQ(shown, 0);
    }
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    // The rows whose data was asked for may be asked for again.
    for (int i = 0; i <= 2; ++i) {
        store.GetItemData(i, &status, nullptr);
        EXPECT_EQ(status, WBItemStore::kStatusNone) << i;
    }
    EXPECT_EQ(earlierData.calls, dataCalls + 1);
    WBReleaseSearch(done);
    WBReleaseSearch(a);
    WBReleaseSearch(b);
}

}  // namespace
