/*
 * Fixes the time zone and clock first, then creates the sources and a store, so that the store
 * never works with the real time. Adding packs a document into the store's buffer and turns it
 * into an item with the next ID; the lookups read items and categories back for comparison. Zone
 * and clock belong to the whole process, not to one builder, so builders alive at the same time
 * affect each other.
 */
#pragma once
// Result stores that the tests fill themselves: two unconnected index
// sources of a search center, documents made from a few fields, and the
// library's clock and time zone set by the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/categories.h"
#include "client/clientclock.h"
#include "client/resultstore.h"
#include "client/tests/support/centertest.h"

// Wednesday 9 December 2026, 00:00 UTC, and 15:00 that day.
inline constexpr int64_t kWednesdayMidnight = 1796774400;
inline constexpr int64_t kWednesdayAfternoon = kWednesdayMidnight + 15 * 3600;
// Exact in UTC, which has no daylight saving: kWednesdayAfternoon - 2 * kDay is 15:00 on Monday.
inline constexpr int64_t kDay = 86400;

struct DocFields {
    // Not explicit, so a test can write Add({"/a.txt"}) and give only the leading fields. The
    // default date is 14:00 on the Wednesday, an hour before the fixed clock and on the same day.
    DocFields(std::string path = "", int64_t date = kWednesdayAfternoon - 3600, int64_t size = 10, uint16_t type = 5,
              std::string tags = "", std::string author = "", std::string host = kLocationLocalMachine,
              std::string database = "files")
        : path(std::move(path)), date(date), size(size), type(type), tags(std::move(tags)), author(std::move(author)),
          host(std::move(host)), database(std::move(database))
    {
    }
    std::string path;
    int64_t date;
    int64_t size;
    uint16_t type;
    std::string tags;
    std::string author;
    std::string host;
    std::string database;
};

class StoreBuilder {
public:
    explicit StoreBuilder(bool multiIndex = false, const std::string& desktop = "/home/ann/Desktop/")
    {
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take up the new zone,
        // which localtime_r need not do itself.
        tzset();
        WBSetClientClockForTesting(kWednesdayAfternoon);
        mA = mHarness.AddIndex(1, 1);
        mA->SetName("A");
        mB = mHarness.AddIndex(2, 2);
        mB->SetName("B");
        mStore = std::make_unique<WBItemStore>(nullptr, multiIndex, true, std::vector<std::string>(), desktop);
    }
    ~StoreBuilder() { WBSetClientClockForTesting(0); }

    WBItemStore& Store() { return *mStore; }
    SearchSource* A() const { return mA; }
    SearchSource* B() const { return mB; }

    void Add(const DocFields& fields, float rank = 0.5f, SearchSource* source = nullptr)
    {
        WBQueryDelegate::DocData data;
        data.path = fields.path;
        data.dateModified = fields.date;
        data.size = fields.size;
        data.itemType = fields.type;
        data.tags = fields.tags;
        data.author = fields.author;
        data.host = fields.host;
        data.locationType = "file";
        data.database = fields.database;
        // The buffer lives in the store, so nothing may pack another document between these two
        // calls.
        mStore->PackDataToBuf(data);
        // Both sources and both add methods draw on one counter: a first item in A and a second in
        // B get IDs 1 and 2. LastID is 0 until something is added.
        mStore->AddItemWithDataFromBuf(source ? source : mA, {++mNextID, rank});
    }
    void AddWithoutData(float rank = 0.5f, SearchSource* source = nullptr)
    {
        mStore->AddItemWithDataStatus(source ? source : mA, {++mNextID, rank}, WBItemStore::kStatusNone);
    }
    int LastID() const { return mNextID; }

    // The paths of a list of items.
    std::vector<std::string> Paths(const std::vector<WBItemStore::Item>& items)
    {
        std::vector<std::string> paths;
        for (const WBItemStore::Item& item : items) {
            WBQueryDelegate::DocData data;
            mStore->UnpackData(mStore->Record(item), data, false);
            // An item without data still takes its place as "(none)", so positions in the result
            // match those in the list.
            paths.push_back(mStore->HasData(item) ? data.path : "(none)");
        }
        return paths;
    }
    std::vector<std::string> ResultPaths() { return Paths(mStore->GetResultItemList().items); }

    // Needs the whole name, unlike Find, and gives null when no root has it.
    WBItemRootCategory* Root(const char* key)
    {
        for (WBItemRootCategory* root : mStore->RootCategories())
            if (root->Name() == key)
                return root;
        return nullptr;
    }
    // The first subcategory (any depth) whose name starts with prefix.
    WBItemSubcategory* Find(WBItemCategory* category, const std::string& prefix)
    {
        // Goes depth first: a subcategory's descendants are tried before its next sibling. With X
        // holding "Ab" and then a sibling "Ac", the prefix "A" finds "Ab". The starting category
        // itself is not tested.
        for (WBItemSubcategory* sub : category->Subcategories()) {
            if (sub->Name().compare(0, prefix.size(), prefix) == 0)
                return sub;
            if (WBItemSubcategory* deeper = Find(sub, prefix))
                return deeper;
        }
        return nullptr;
    }

private:
    // Declared before mStore so that it is destroyed after it, as the store's items were added
    // with sources obtained from this harness.
    CenterHarness mHarness;
    SearchSource* mA;
    SearchSource* mB;
    std::unique_ptr<WBItemStore> mStore;
    int mNextID = 0;
};
