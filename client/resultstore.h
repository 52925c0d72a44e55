#pragma once
// WBItemStore: the results of one search. One Item per found document (its
// source, document ID, rank and data word), the document data of every item
// packed into one growing data block, four string tables that share the
// repeated location texts, the root categories with their filters, and the
// sort orders in which the items are shown.
//
// Packed record of one item (host byte order, no gaps): date (8 bytes,
// signed seconds), size (4: bytes up to 0x7FFFFFFF, else whole MiB with bit
// 31 set), path, title, display name, author (each a 2-byte length and the
// UTF-8 bytes), host, account, location type, database (2-byte string-table
// indexes), item type (2), flags (1: bit 0 visible, bits 1-3 the label),
// language (1-byte length and bytes), tags (2-byte length and bytes). Texts
// longer than their length field are cut at a UTF-8 character boundary.
//
// Threads: the client thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/wimbrelmanager.h"

class Search;
class SearchSource;
class WBBookmark;
class WBItemCategory;
class WBItemRootCategory;
class WBItemSubcategory;

// A table of distinct strings numbered from 0 (at most 65,535).
class WBStringTable {
public:
    static constexpr int kMaxStrings = 65535;
    // The string's index, given a new one when unknown; a string beyond the
    // table's capacity gets kMaxStrings, which reads back empty.
    int GetIndex(const std::string& text);
    const std::string& GetString(int index) const;
    size_t Size() const { return mStrings.size(); }

private:
    std::map<std::string, int> mIndexes;
    std::vector<std::string> mStrings;
};

class WBItemStore {
public:
    enum SortBy {
        kSortNone = 0,
        kSortDocument = 1,
        kSortRank = 2,
        kSortDate = 3,
        kSortSize = 4,
        kSortLocation = 5,
        kSortType = 6,
        kSortFileName = 7,
        kSortSource = 8,
        kSortLanguage = 9,
        kSortLabel = 10,
        kSortAuthor = 11,
        kSortFolderName = 12
    };
    // Data status of an item, as the operations tell it.
    static constexpr int kStatusNone = -1;
    static constexpr int kStatusRequested = -2;
    static constexpr int kStatusPresent = -3;
    static constexpr uint32_t kDataNone = 0xFFFFFFFF;
    static constexpr uint32_t kDataRequested = 0xFFFFFFFE;
    static constexpr size_t kMaxTextLength = 65535;
    static constexpr size_t kMaxLanguageLength = 255;
    static constexpr int64_t kLargeSizeUnit = 1048576;

    struct Item {
        SearchSource* source = nullptr;
        int32_t documentID = 0;
        float rank = 0;
        uint32_t slot = 0;  // index of the document's data word
        bool SameDocument(const Item& other) const
        {
            return source == other.source && documentID == other.documentID;
        }
    };
    // The fields of a packed record, read in place (valid while the store
    // lives and no record is appended).
    struct RecordView {
        int64_t date = 0;
        int64_t size = 0;
        std::string_view path, title, displayName, author;
        uint16_t host = 0, account = 0, locationType = 0, database = 0;
        uint16_t itemType = 0;
        uint8_t flags = 0;
        std::string_view language, tags;
        int Label() const { return (flags >> 1) & 7; }
    };
    struct SortedItemList {
        std::vector<Item> items;
        int sortBy = kSortNone;
        bool reverse = false;
    };
    using DocData = WBQueryDelegate::DocData;

    // The language root category is made when multiIndex and allowLanguage
    // are set, the tag root when multiIndex is; rootOrder moves the roots
    // into the remembered order.
    WBItemStore(Search* search, bool multiIndex, bool allowLanguage, const std::vector<std::string>& rootOrder,
                const std::string& desktopFolder);
    ~WBItemStore();
    WBItemStore(const WBItemStore&) = delete;
    WBItemStore& operator=(const WBItemStore&) = delete;

    Search* GetSearch() const { return mSearch; }

    // --- Items ---
    void AddItemWithDataStatus(SearchSource* source, const WBQueryDelegate::RankedDoc& doc, int status);
    void PackDataToBuf(const DocData& data);
    void AddItemWithDataFromBuf(SearchSource* source, const WBQueryDelegate::RankedDoc& doc);
    void SetItemDataStatus(int position, int status);
    void SetItemDataWithDataFromBuf(int position);
    // Gives the packed data to a document of the store (every row of it).
    void SetDocumentDataFromBuf(const SearchSource* source, int32_t documentID);
    // Status of the item at a position of the result list (0 outside it)
    // and, for kStatusPresent, its packed record.
    void GetItemData(int position, int* status, const unsigned char** record) const;
    // A null record leaves data unchanged.
    void UnpackData(const unsigned char* record, DocData& data, bool trimDesktop) const;
    const unsigned char* Record(const Item& item) const;
    // The document's data word: a record offset, kDataRequested or kDataNone.
    uint32_t DataOf(const Item& item) const { return item.slot < mSlots.size() ? mSlots[item.slot] : kDataNone; }
    bool HasData(const Item& item) const { return DataOf(item) < kDataRequested; }
    // The documents of a data request that will not be answered, still
    // marked requested, may be asked for again.
    void ForgetDataRequest(const SearchSource* source, const std::vector<int32_t>& documentIDs);
    static void View(const unsigned char* record, RecordView& view);
    const std::string& Host(int index) const { return mHosts.GetString(index); }
    const std::string& Account(int index) const { return mAccounts.GetString(index); }
    const std::string& LocationType(int index) const { return mLocationTypes.GetString(index); }
    const std::string& Database(int index) const { return mDatabases.GetString(index); }

    // --- Orders ---
    void Sort(SortedItemList& list, int sortBy, bool reverse);
    void RemoveLowRanks(int limit);
    void CountItems(int* shown, int* notShown) const;
    // First position in [first, last) of list (sorted by date here) whose
    // date is later than date.
    int SearchDate(SortedItemList& list, int64_t date, int first, int last);
    void SetRequestedOrder(int sortBy, bool reverse)
    {
        mRequestedSort = sortBy;
        mRequestedReverse = reverse;
    }
    int RequestedSort() const { return mRequestedSort; }
    bool RequestedReverse() const { return mRequestedReverse; }

    // --- Lists ---
    SortedItemList& AllItems() { return mAllItems; }
    SortedItemList& GetResultItemList();
    int ResultCount() { return static_cast<int>(GetResultItemList().items.size()); }

    // --- Categories and filters (categories.cpp) ---
    const std::vector<WBItemRootCategory*>& RootCategories() const { return mRoots; }
    void PrepareResults(int maxResults, const WBBookmark* bookmark);
    void CategorizeAndFilter(int maxResults, const WBBookmark* bookmark);
    bool AddFilteringCategory(WBItemSubcategory* subcategory);
    bool RemoveFilteringCategory(WBItemSubcategory* subcategory);
    void ResetFilteringCategories();
    void ReorderRootCategory(WBItemRootCategory* root, bool toEnd);
    void TouchRootCategory(WBItemRootCategory* root);
    void SaveCategoriesStates(std::map<std::string, uint8_t>& states) const;
    void RestoreCategoriesStates(WBItemCategory* category, const std::map<std::string, uint8_t>& states);
    void AdjustCategoryRanks();
    void OrderRootCategoriesFromBookmark(const WBBookmark& bookmark);
    std::vector<std::string> RootCategoryNames() const;
    std::map<std::string, uint8_t>& CategoryStates() { return mCategoryStates; }
    // The search center's remembered root order, rewritten when a filter
    // moves a root (may be null).
    void SetRememberedRootOrder(std::vector<std::string>* order) { mRememberedRootOrder = order; }
    const std::string& DesktopFolder() const { return mDesktopFolder; }
    bool IsDirty() const { return mDirty; }
    WBItemRootCategory* SourceCategory() const { return mSourceRoot; }
    // Whether the category (any depth) still belongs to this store.
    bool OwnsCategory(const WBItemCategory* category) const;

private:
    friend class WBItemCategory;
    friend class WBItemSubcategory;
    friend class WBItemRootCategory;
    friend class WBCategoryRules;

    void AddItem(SearchSource* source, const WBQueryDelegate::RankedDoc& doc, const unsigned char* data,
                 size_t length, int status);
    void SetItemData(int position, uint32_t value);
    uint32_t AppendRecord(const unsigned char* data, size_t length);
    void SortByData(std::vector<Item>& items, int sortBy);
    void MakeRootCategories(bool multiIndex, bool allowLanguage, const std::vector<std::string>& rootOrder);
    WBItemRootCategory* AddRoot(const char* key);
    Search* mSearch;
    SortedItemList mAllItems;
    // The data word of each document and its (source, document ID), with
    // an open-addressing index of slot + 1 (0: empty) so that a document
    // added twice shares one slot.
    struct DocumentKey {
        const SearchSource* source;
        int32_t documentID;
    };
    std::vector<uint32_t> mSlots;
    std::vector<DocumentKey> mSlotKeys;
    std::vector<uint32_t> mSlotIndex;
    // The slot of a document, or where its index entry goes when unknown.
    size_t FindSlotEntry(const SearchSource* source, int32_t documentID) const;
    uint32_t SlotOf(const SearchSource* source, int32_t documentID, uint32_t value);
    std::vector<unsigned char> mData;
    WBStringTable mHosts, mAccounts, mLocationTypes, mDatabases;
    std::vector<unsigned char> mPackBuffer;
    bool mDirty = false;
    std::vector<WBItemRootCategory*> mRoots;
    WBItemRootCategory* mDateRoot = nullptr;
    WBItemRootCategory* mLocationRoot = nullptr;
    WBItemRootCategory* mSourceRoot = nullptr;
    WBItemRootCategory* mTypeRoot = nullptr;
    WBItemRootCategory* mLanguageRoot = nullptr;
    WBItemRootCategory* mTagRoot = nullptr;
    WBItemRootCategory* mLabelRoot = nullptr;
    WBItemRootCategory* mAuthorRoot = nullptr;
    uint32_t mRemovedCount = 0;
    std::map<std::string, uint8_t> mCategoryStates;
    int mRequestedSort = kSortRank;
    bool mRequestedReverse = false;
    std::string mDesktopFolder;
    SearchSource* mLastSource = nullptr;
    bool mHasItem = false;
    std::vector<std::string>* mRememberedRootOrder = nullptr;
    bool mInRule = false;
};

// Cuts text to at most limit bytes, at a UTF-8 character boundary.
std::string CutUTF8(const std::string& text, size_t limit);
// A rank as clients see it: rank x 2^31, 2147483647 on overflow; NaN as 0.
int32_t RankToClient(float rank);
// The file name (after the last "/") and the folder name of a path, as the
// two name orders compare them.
std::string FileNameOfPath(const std::string& path);
std::string FolderNameOfPath(const std::string& path);
