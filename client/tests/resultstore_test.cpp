// The result store: packed records (large sizes, texts longer than their
// length fields), the result limit and the counts, ranks as clients see
// them, every sort order with items lacking data, date searches, the source
// category and the desktop trimming.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "client/tests/support/storebuilder.h"

namespace {

WBQueryDelegate::DocData Unpacked(WBItemStore& store, int position)
{
    int status = 0;
    const unsigned char* record = nullptr;
    store.GetItemData(position, &status, &record);
    EXPECT_EQ(status, WBItemStore::kStatusPresent);
    WBQueryDelegate::DocData data;
    store.UnpackData(record, data, false);
    return data;
}

TEST(ResultStore, SizesAboveTwoGigabytesAreKeptInWholeMebibytes)
{
    StoreBuilder builder;
    const struct {
        int64_t size, readBack;
    } cases[] = {{3000000000LL, 2999975936LL}, {0x7FFFFFFF, 0x7FFFFFFF}, {0, 0}, {0x80000000LL, 0x80000000LL}};
    for (const auto& c : cases) {
        DocFields fields;
        fields.path = "/x";
        fields.size = c.size;
        builder.Add(fields);
    }
    builder.Store().Sort(builder.Store().AllItems(), WBItemStore::kSortDocument, false);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Unpacked(builder.Store(), static_cast<int>(i)).size, cases[i].readBack) << cases[i].size;
}

TEST(ResultStore, TextsLongerThanTheirFieldsAreCutAtACharacterBoundary)
{
    StoreBuilder builder;
    WBQueryDelegate::DocData data;
    data.path = std::string(70000, 'p');
    data.title = "a";
    while (data.title.size() < 70000)
        data.title += "\xE2\x82\xAC";  // 3 bytes
    data.language = std::string(255, 'l') + "\xC3\xA9";
    data.tags = "tag";
    builder.Store().PackDataToBuf(data);
    builder.Store().AddItemWithDataFromBuf(builder.A(), {1, 0.5f});
    const WBQueryDelegate::DocData back = Unpacked(builder.Store(), 0);
    EXPECT_EQ(back.path, std::string(65535, 'p'));
    EXPECT_EQ(back.title, data.title.substr(0, 1 + 3 * 21844));
    EXPECT_EQ(back.language, std::string(255, 'l'));
    EXPECT_EQ(back.tags, "tag");
    EXPECT_EQ(CutUTF8("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
}

TEST(ResultStore, ALimitKeepsTheBestRanksAndCountsTheRestNotShown)
{
    for (int limit : {0, 25, 10}) {
        StoreBuilder builder;
        for (int i = 0; i < 25; ++i)
            builder.Add({"/d" + std::to_string(i)}, static_cast<float>((i * 7) % 25) / 25.0f);
        builder.Store().RemoveLowRanks(limit);
        int shown = 0, notShown = 0;
        builder.Store().CountItems(&shown, &notShown);
        const int kept = limit == 0 ? 25 : limit;
        EXPECT_EQ(shown, kept);
        EXPECT_EQ(notShown, 25 - kept);
        float lowest = 1;
        for (const WBItemStore::Item& item : builder.Store().AllItems().items)
            lowest = std::min(lowest, item.rank);
        EXPECT_FLOAT_EQ(lowest, static_cast<float>(25 - kept) / 25.0f);
    }
}

TEST(ResultStore, RanksReachClientsAsScaledIntegers)
{
    EXPECT_EQ(RankToClient(1.0f), 2147483647);
    EXPECT_EQ(RankToClient(0.5f), 1073741824);
    EXPECT_EQ(RankToClient(0.0f), 0);
    EXPECT_EQ(RankToClient(std::nanf("")), 0);
    EXPECT_EQ(RankToClient(std::numeric_limits<float>::infinity()), 2147483647);
}

// Every order, both directions, over items of which some have no data and
// some ranks are NaN: a strict weak order puts the items with data in order
// and those without last.
TEST(ResultStore, EveryOrderSortsItemsWithDataAndPutsTheOthersLast)
{
    StoreBuilder builder;
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        SearchSource* source = i % 2 ? builder.A() : builder.B();
        const float rank = i % 17 == 0 ? std::nanf("") : static_cast<float>(random() % 100) / 100.0f;
        if (i % 5 == 0) {
            builder.AddWithoutData(rank, source);
            continue;
        }
        DocFields fields;
        fields.path = "/f" + std::to_string(random() % 7) + "/n" + std::to_string(random() % 13) + ".txt";
        fields.date = kWednesdayMidnight - static_cast<int64_t>(random() % 1000) * 3600;
        fields.size = random() % 50;
        fields.type = static_cast<uint16_t>(random() % 4);
        fields.author = std::string(1, static_cast<char>('a' + random() % 5));
        fields.host = random() % 2 ? kLocationLocalMachine : kLocationNetwork;
        builder.Add(fields, rank, source);
    }
    WBItemStore& store = builder.Store();
    for (int sortBy = WBItemStore::kSortDocument; sortBy <= WBItemStore::kSortFolderName; ++sortBy) {
        for (bool reverse : {false, true}) {
            store.Sort(store.AllItems(), sortBy, reverse);
            const auto& items = store.AllItems().items;
            ASSERT_EQ(items.size(), 300u);
            const bool byData = sortBy >= WBItemStore::kSortDate && sortBy != WBItemStore::kSortSource;
            if (!byData)
                continue;
            auto hasData = [&](auto& item) { return store.HasData(item); };
            auto firstMissing = std::find_if_not(items.begin(), items.end(), hasData);
            EXPECT_EQ(std::count_if(firstMissing, items.end(), hasData), 0)
                << "order " << sortBy;
            // Sorting again the other way and back gives the same list.
            const std::vector<WBItemStore::Item> once = items;
            store.Sort(store.AllItems(), sortBy, !reverse);
            store.Sort(store.AllItems(), sortBy, reverse);
            for (size_t i = 0; i < once.size(); ++i)
                EXPECT_TRUE(once[i].SameDocument(store.AllItems().items[i])) << "order " << sortBy;
        }
    }
    // Ranks: NaN counts as 0.
    store.Sort(store.AllItems(), WBItemStore::kSortRank, false);
    EXPECT_TRUE(std::is_sorted(store.AllItems().items.begin(), store.AllItems().items.end(),
                               [](auto& a, auto& b) { return a.rank < b.rank; }));
}

TEST(ResultStore, NameOrdersCompareTheFileAndTheFolderName)
{
    EXPECT_EQ(FolderNameOfPath("/a/b/c.txt"), "b");
    EXPECT_EQ(FolderNameOfPath("/c.txt"), "");
    EXPECT_EQ(FileNameOfPath("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(FileNameOfPath("c.txt"), "c.txt");

    StoreBuilder builder;
    for (const char* path : {"/z/B.txt", "/y/a.txt", "/x/c.txt"})
        builder.Add({path});
    builder.Store().Sort(builder.Store().AllItems(), WBItemStore::kSortFileName, false);
    EXPECT_EQ(builder.ResultPaths(), (std::vector<std::string>{"/y/a.txt", "/z/B.txt", "/x/c.txt"}));
    builder.Store().Sort(builder.Store().AllItems(), WBItemStore::kSortFolderName, false);
    EXPECT_EQ(builder.ResultPaths(), (std::vector<std::string>{"/x/c.txt", "/y/a.txt", "/z/B.txt"}));
}

TEST(ResultStore, AnItemAtMidnightLiesBeforeThePositionSearchedForMidnight)
{
    StoreBuilder builder;
    for (int64_t date : {kWednesdayMidnight - 1, kWednesdayMidnight, kWednesdayMidnight + 1})
        builder.Add({"/d", date});
    WBItemStore& store = builder.Store();
    EXPECT_EQ(store.SearchDate(store.AllItems(), kWednesdayMidnight, 0, 3), 2);
    EXPECT_EQ(store.SearchDate(store.AllItems(), kWednesdayMidnight - 2, 0, 3), 0);
    EXPECT_EQ(store.SearchDate(store.AllItems(), kWednesdayMidnight + 5, 0, 3), 3);
}

TEST(ResultStore, TheSourceCategoryComesWithTheFirstResultOfASecondSource)
{
    StoreBuilder builder;
    builder.Add({"/a"}, 0.5f, builder.A());
    builder.Add({"/b"}, 0.5f, builder.A());
    EXPECT_EQ(builder.Store().SourceCategory(), nullptr);
    builder.Add({"/c"}, 0.5f, builder.B());
    ASSERT_NE(builder.Store().SourceCategory(), nullptr);
    EXPECT_EQ(builder.Store().RootCategories().back(), builder.Store().SourceCategory());
}

TEST(ResultStore, DesktopPathsOfTheUsersAccountAreTrimmedOnRequest)
{
    StoreBuilder builder;
    DocFields fields;
    fields.path = "/home/ann/Desktop/notes/x.txt";
    fields.host = kLocationUserAccount;
    builder.Add(fields);
    int status = 0;
    const unsigned char* record = nullptr;
    builder.Store().GetItemData(0, &status, &record);
    WBQueryDelegate::DocData data;
    builder.Store().UnpackData(record, data, true);
    EXPECT_EQ(data.path, "/notes/x.txt");
    builder.Store().UnpackData(record, data, false);
    EXPECT_EQ(data.path, "/home/ann/Desktop/notes/x.txt");
    builder.Store().GetItemData(1, &status, &record);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record, nullptr);
}

// What an item shows through one list of the store, as a text: its path,
// "(requested)" or "(none)".
std::string Shown(const WBItemStore& store, const WBItemStore::Item& item)
{
    const uint32_t data = store.DataOf(item);
    if (data == WBItemStore::kDataRequested)
        return "(requested)";
    WBQueryDelegate::DocData unpacked;
    store.UnpackData(store.Record(item), unpacked, false);
    return data == WBItemStore::kDataNone ? "(none)" : unpacked.path;
}

// Every copy of a document in the lists of a category tree: the root's
// filtered list and every subcategory's items, below any depth.
void CollectCopies(WBItemStore& store, WBItemCategory* category, int32_t id, std::vector<std::string>& seen)
{
    for (WBItemSubcategory* sub : category->Subcategories()) {
        for (const WBItemStore::Item& item : sub->Items())
            if (item.documentID == id)
                seen.push_back(Shown(store, item));
        CollectCopies(store, sub, id, seen);
    }
}

// Data set at a row of a filtered list sorted by date reaches every copy of
// the document (all items, each root's filtered list and subcategories, the
// same document added a second time), and the orders by data see it once the
// filter goes.
TEST(ResultStore, DataSetAtARowIsSeenThroughEveryListHoldingItsDocument)
{
    const struct {
        const char* name;
        int status;  // kStatusPresent: new data with the path below
        const char* path;
        bool forget;  // the request is then given up
        const char* shown;
        bool firstByDate;  // else last
    } cases[] = {
        {"new data", WBItemStore::kStatusPresent, "/w/x/later.txt", false, "/w/x/later.txt", true},
        {"requested", WBItemStore::kStatusRequested, nullptr, false, "(requested)", false},
        {"requested, then given up", WBItemStore::kStatusRequested, nullptr, true, "(none)", false},
        {"none", WBItemStore::kStatusNone, nullptr, false, "(none)", false},
    };
    const std::string sep = kMetadataSeparator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBuilder builder(true);
        WBItemStore& store = builder.Store();
        builder.Add({"/w/x/a.txt", kWednesdayMidnight - 5 * kDay, 1, 5, "red"}, 0.9f);
        builder.Add({"/w/x/target.txt", kWednesdayMidnight - 2 * kDay, 1, 5, sep + "red" + sep + "blue"}, 0.5f);
        const int32_t target = builder.LastID();
        builder.Add({"/w/y/b.txt", kWednesdayMidnight - kDay, 1, 5, "blue"}, 0.7f);
        builder.Add({"/w/y/c.pdf", kWednesdayMidnight + 60, 1, 0, "red"}, 0.3f);
        builder.AddWithoutData(0.2f);
        // The target again, as a second run of the search gives it.
        store.AddItemWithDataStatus(builder.A(), {target, 0.4f}, WBItemStore::kStatusNone);

        store.PrepareResults(0, nullptr);
        WBItemRootCategory* type = builder.Root(kCategoryType);
        // The last run of a type with data is a category though rows without data follow.
        WBItemSubcategory* text = type->FindSubcategoryNamed("!WBCategoryKind!Type!0!5!");
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(store.AddFilteringCategory(text));
        store.SetRequestedOrder(WBItemStore::kSortDate, true);
        store.PrepareResults(0, nullptr);
        const auto& shown = store.GetResultItemList().items;
        ASSERT_EQ(shown.size(), 3u);  // a filtered list holds a document once
        const auto row = std::find_if(shown.begin(), shown.end(), [&](auto& item) { return item.documentID == target; });
        ASSERT_NE(row, shown.end());
        const int position = static_cast<int>(row - shown.begin());
        ASSERT_EQ(Shown(store, *row), "/w/x/target.txt");

        if (c.status == WBItemStore::kStatusPresent) {
            WBQueryDelegate::DocData data;
            data.path = c.path;
            data.dateModified = kWednesdayAfternoon;
            data.itemType = 5;
            store.PackDataToBuf(data);
            store.SetItemDataWithDataFromBuf(position);
        } else {
            store.SetItemDataStatus(position, c.status);
        }
        if (c.forget)
            store.ForgetDataRequest(builder.A(), {target});

        std::vector<std::string> seen;
        for (const auto& item : store.AllItems().items)
            if (item.documentID == target)
                seen.push_back(Shown(store, item));
        for (WBItemRootCategory* root : store.RootCategories()) {
            for (const auto& item : root->FilteredList().items)
                if (item.documentID == target)
                    seen.push_back(Shown(store, item));
            CollectCopies(store, root, target, seen);
        }
        // Two copies in all items and in the picked type, one in the type's
        // filtered list and in each category of the other roots it reaches.
        EXPECT_EQ(seen.size(), 13u);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), c.shown), static_cast<long>(seen.size()))
            << ::testing::PrintToString(seen);

        store.ResetFilteringCategories();
        store.PrepareResults(0, nullptr);
        const auto& all = store.GetResultItemList().items;
        ASSERT_EQ(all.size(), 6u);
        const size_t at = c.firstByDate ? 0 : all.size() - 3;  // before the two copies, the row without data
        for (size_t k : {at, at + 1}) {
            EXPECT_EQ(all[k].documentID, target) << k;
            EXPECT_EQ(Shown(store, all[k]), c.shown) << k;
        }
    }
}

}  // namespace
