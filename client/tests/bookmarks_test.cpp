// Bookmarks and history with the clock set by the test: searches filed in
// today's folder, the comparison of searches, deep copies, document
// bookmarks and their parent searches, and the clean-up by the history
// settings.

#include <gtest/gtest.h>

#include "client/bookmarks.h"
#include "client/clientclock.h"
#include "client/tests/support/storebuilder.h"
#include "client/wimbrelsearch.h"

namespace {

WBBookmark* SearchRecord(const std::string& text, int proximity = 0)
{
    auto* record = new WBBookmark();
    record->queries.push_back({text, 1, 4, proximity});
    record->sources.push_back({3, 2, "Files"});
    return record;
}

WBBookmark* DocumentRecord(const std::string& text, const std::string& file)
{
    WBBookmark* record = SearchRecord(text);
    record->kind = kBookmarkDocument;
    record->fileName = file;
    return record;
}

class BookmarksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        WBSetClientClockForTesting(kWednesdayAfternoon);
    }
    void TearDown() override { WBSetClientClockForTesting(0); }
    void At(int64_t t) { WBSetClientClockForTesting(t); }
    std::vector<WBBookmark*>& History() { return mLists.History(); }

    WBBookmarkLists mLists;
};

TEST_F(BookmarksTest, TwoSearchesTwoSecondsApartLeaveOneHistoryEntry)
{
    CenterHarness harness;
    WBSearchRef search = WBNewSearch(harness.Center(), kWBSortByRank, false);
    WBSetSimpleSearchString(search, "first", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    At(kWednesdayAfternoon + 2);
    WBResetSearch(search);
    WBSetSimpleSearchString(search, "second", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    // Much later, a new entry; and the same search again replaces its entry.
    At(kWednesdayAfternoon + 60);
    WBResetSearch(search);
    WBSetSimpleSearchString(search, "third", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    At(kWednesdayAfternoon + 120);
    WBResetSearch(search);
    WBSetSimpleSearchString(search, "second", 1);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);

    auto* history = static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(harness.Center(), 0));
    ASSERT_EQ(history->size(), 1u);
    const WBBookmark* today = history->front();
    EXPECT_EQ(today->kind, kBookmarkDayFolder);
    ASSERT_EQ(today->subBookmarks.size(), 2u);
    EXPECT_EQ(today->subBookmarks[0]->queries.front().string, "second");
    EXPECT_EQ(today->subBookmarks[1]->queries.front().string, "third");
    WBReleaseSearch(search);
}

TEST_F(BookmarksTest, CompareSearchIgnoresProximityNamesAndDates)
{
    std::unique_ptr<WBBookmark> a(SearchRecord("x", 1)), b(SearchRecord("x", 9));
    b->name = "named";
    b->dateRun = 5;
    b->categoryStates["k"] = 1;
    EXPECT_TRUE(a->CompareSearch(*b));
    a->rootCategories = {"!WBCategoryKind!Type!", "!WBCategoryKind!AgeFlat!"};
    b->rootCategories = {"!WBCategoryKind!AgeFlat!", "!WBCategoryKind!Type!"};
    EXPECT_FALSE(a->CompareSearch(*b));
    b->rootCategories = a->rootCategories;
    b->queries[0].searchOperator = 0;
    EXPECT_FALSE(a->CompareSearch(*b));
    b->queries[0].searchOperator = a->queries[0].searchOperator;
    b->sources[0].name = "Other";
    EXPECT_FALSE(a->CompareSearch(*b));
    b->sources[0].name = a->sources[0].name;
    b->simpleSearch = false;
    EXPECT_FALSE(a->CompareSearch(*b));

    // Copies are deep.
    a->subBookmarks.push_back(DocumentRecord("x", "/f"));
    WBBookmark copy(*a);
    ASSERT_EQ(copy.subBookmarks.size(), 1u);
    EXPECT_NE(copy.subBookmarks[0], a->subBookmarks[0]);
    EXPECT_EQ(copy.subBookmarks[0]->fileName, "/f");
}

TEST_F(BookmarksTest, ADocumentFilesUnderItsSearchWhenThatRanWithinADay)
{
    // The search ran at 15:00 on Wednesday; both folders hold it.
    mLists.FileSearch(SearchRecord("report"));
    At(kWednesdayAfternoon + 23 * 3600);
    mLists.AddDocumentBookmark(kBookmarkHistory, DocumentRecord("report", "/a.txt"), false);
    ASSERT_EQ(History().size(), 2u);  // Thursday's folder, in front
    ASSERT_EQ(History()[0]->subBookmarks.size(), 1u);
    // Searched for in today's folder only: none there, so a new parent.
    EXPECT_EQ(History()[0]->subBookmarks[0]->kind, kBookmarkSearch);

    // In the bookmarks list, where the search is: within a day it is found,
    // after 25 hours a new parent is made.
    WBBookmarkLists lists;
    At(kWednesdayAfternoon);
    lists.Bookmarks().push_back(SearchRecord("report"));
    At(kWednesdayAfternoon + 23 * 3600);
    lists.AddDocumentBookmark(kBookmarkBookmarks, DocumentRecord("report", "/a.txt"), false);
    ASSERT_EQ(lists.Bookmarks().size(), 1u);
    EXPECT_EQ(lists.Bookmarks()[0]->subBookmarks.size(), 1u);
    At(kWednesdayAfternoon + 25 * 3600);
    lists.AddDocumentBookmark(kBookmarkBookmarks, DocumentRecord("report", "/b.txt"), false);
    ASSERT_EQ(lists.Bookmarks().size(), 2u);
    EXPECT_EQ(lists.Bookmarks()[0]->kind, kBookmarkSearch);
    EXPECT_TRUE(lists.Bookmarks()[0]->fileName.empty());
    ASSERT_EQ(lists.Bookmarks()[0]->subBookmarks.size(), 1u);
    EXPECT_EQ(lists.Bookmarks()[0]->subBookmarks[0]->fileName, "/b.txt");
}

TEST_F(BookmarksTest, ReplacingAnEqualDocumentKeepsOneEntryWithBothSubBookmarks)
{
    WBBookmark* first = DocumentRecord("", "/a.txt");
    first->queries.clear();
    first->subBookmarks.push_back(new WBBookmark());
    mLists.AddDocumentBookmark(kBookmarkBookmarks, first, true);
    WBBookmark* second = DocumentRecord("", "/a.txt");
    second->queries.clear();
    second->subBookmarks.push_back(new WBBookmark());
    mLists.AddDocumentBookmark(kBookmarkBookmarks, second, true);
    ASSERT_EQ(mLists.Bookmarks().size(), 1u);
    EXPECT_EQ(mLists.Bookmarks()[0], second);
    EXPECT_EQ(second->subBookmarks.size(), 2u);
}

TEST_F(BookmarksTest, CleanUpFollowsTheHistorySettings)
{
    auto fill = [&] {
        At(kWednesdayAfternoon - 2 * kDay);
        mLists.FileSearch(SearchRecord("two days ago"));
        At(kWednesdayAfternoon);
        mLists.FileSearch(SearchRecord("today"));
        mLists.GetTodaysHistoryFolder()->subBookmarks[0]->subBookmarks.push_back(DocumentRecord("today", "/f"));
        mLists.AddDocumentBookmark(-1, new WBBookmark(), false);  // an entry at the top, not a day
    };
    fill();
    ASSERT_EQ(History().size(), 3u);
    mLists.Settings().days = 1;
    mLists.CleanupOldHistoryFolders();
    ASSERT_EQ(History().size(), 2u);
    EXPECT_EQ(History()[1]->subBookmarks[0]->queries[0].string, "today");

    // Searches kept without their found documents.
    mLists.Settings().keepPreviewed = mLists.Settings().keepViewed = mLists.Settings().keepOpened = false;
    mLists.CleanupOldHistoryFolders();
    EXPECT_TRUE(History()[1]->subBookmarks[0]->subBookmarks.empty());

    // Days below 1 are the default: today's folder stays.
    for (const int32_t days : {0, -1, -5, INT32_MIN}) {
        mLists.Settings().days = days;
        mLists.CleanupOldHistoryFolders();
        ASSERT_EQ(History().size(), 2u) << days;
    }
    EXPECT_EQ(History()[1]->kind, kBookmarkDayFolder);

    // Searches not kept: the day folder is left empty and goes.
    mLists.Settings() = WBHistorySettings();
    mLists.Settings().keepSearches = false;
    mLists.FileSearch(SearchRecord("gone"));
    EXPECT_EQ(History().size(), 1u);
}

}  // namespace
