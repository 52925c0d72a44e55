#pragma once
// The category tree of a search's results: one root category per kind of
// grouping (date, location, source, type, language, tag, label, author),
// each with subcategories that name groups of items. A range subcategory
// holds the positions [first, last) of its root's items before filtering,
// sorted by its own order; a list subcategory holds copies of its items.
// Categories belong to their store; a parent owns its subcategories.
//
// Threads: the client thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "client/resultstore.h"

// Root category keys.
inline constexpr char kCategoryDate[] = "!WBCategoryKind!AgeFlat!";
inline constexpr char kCategoryLocation[] = "!WBCategoryKind!Location!";
inline constexpr char kCategorySource[] = "!WBCategoryKind!Source!";
inline constexpr char kCategoryType[] = "!WBCategoryKind!Type!";
inline constexpr char kCategoryLanguage[] = "!WBCategoryKind!Language!";
inline constexpr char kCategoryTag[] = "!WBCategoryKind!Tag!";
inline constexpr char kCategoryLabel[] = "!WBCategoryKind!Label!";
inline constexpr char kCategoryAuthor[] = "!WBCategoryKind!Author!";
// The separator of several values in one text field (U+2016 U+2182 U+2016).
inline constexpr char kMetadataSeparator[] = "\xE2\x80\x96\xE2\x86\x82\xE2\x80\x96";
// Bits of a saved category state.
inline constexpr uint8_t kStateExpanded = 1;
inline constexpr uint8_t kStateFiltering = 2;

class WBItemCategory {
public:
    WBItemCategory(std::string name, WBItemStore* store) : mName(std::move(name)), mStore(store) {}
    virtual ~WBItemCategory();
    WBItemCategory(const WBItemCategory&) = delete;
    WBItemCategory& operator=(const WBItemCategory&) = delete;

    virtual WBItemRootCategory* GetRoot() = 0;
    virtual WBItemCategory* GetParent() = 0;
    virtual void GetHierarchicalName(std::string& name) const = 0;
    virtual bool IsRoot() const = 0;

    const std::string& Name() const { return mName; }
    float Rank() const { return mRank; }
    WBItemStore* Store() const { return mStore; }
    std::vector<WBItemSubcategory*>& Subcategories() { return mSubcategories; }
    bool OrderedByRank() const { return mOrderedByRank; }
    bool Expanded() const { return mExpanded; }
    void SetExpanded(bool expanded) { mExpanded = expanded; }

    WBItemSubcategory* FindSubcategoryNamed(const std::string& name) const;
    void DeleteSubcategories();
    void RemoveEmptySubcategories();
    void MergeUniqueSubcategories();
    // Highest rank first (stable).
    void SortSubcategoriesByRank();

protected:
    friend class WBItemStore;
    friend class WBCategoryRules;
    friend class WBItemSubcategory;

    std::string mName;
    float mRank = 0;
    WBItemStore* mStore;
    std::vector<WBItemSubcategory*> mSubcategories;
    bool mOrderedByRank = false;
    bool mExpanded = false;
};

class WBItemRootCategory : public WBItemCategory {
public:
    WBItemRootCategory(const std::string& name, WBItemStore* store) : WBItemCategory(name, store)
    {
        mExpanded = true;
    }

    WBItemRootCategory* GetRoot() override { return this; }
    WBItemCategory* GetParent() override { return nullptr; }
    void GetHierarchicalName(std::string& name) const override { name = mName; }
    bool IsRoot() const override { return true; }

    WBItemStore::SortedItemList& GetItemsBeforeFiltering();
    WBItemStore::SortedItemList& GetItemsAfterFiltering();
    std::vector<WBItemSubcategory*>& Filtering() { return mFiltering; }
    WBItemStore::SortedItemList& FilteredList() { return mFilteredList; }
    bool IsCategorised() const { return mCategorised; }

private:
    friend class WBItemStore;
    friend class WBCategoryRules;

    std::vector<WBItemSubcategory*> mFiltering;
    WBItemStore::SortedItemList mFilteredList;
    bool mFilteredUpToDate = false;
    bool mCategorised = false;
};

class WBItemSubcategory : public WBItemCategory {
public:
    enum Kind { kRange = 0, kList = 1 };

    // A range subcategory over [first, last), appended to parent.
    WBItemSubcategory(const std::string& name, WBItemStore* store, WBItemCategory* parent, int sortBy, int first,
                      int last, bool expandable);
    // A list subcategory holding a copy of list, appended to parent.
    WBItemSubcategory(const std::string& name, WBItemStore* store, WBItemCategory* parent,
                      const WBItemStore::SortedItemList& list);

    WBItemRootCategory* GetRoot() override { return mParent->GetRoot(); }
    WBItemCategory* GetParent() override { return mParent; }
    void GetHierarchicalName(std::string& name) const override;
    bool IsRoot() const override { return false; }

    int Count() const { return mKind == kList ? static_cast<int>(mList.items.size()) : mLast - mFirst; }
    void SetIndexes(int first, int last);
    // This subcategory's items, in the order they are counted.
    std::vector<WBItemStore::Item> Items();

    Kind GetKind() const { return mKind; }
    int SortBy() const { return mSortBy; }
    int First() const { return mFirst; }
    int Last() const { return mLast; }
    WBItemStore::SortedItemList& List() { return mList; }
    bool Expandable() const { return mExpandable; }
    bool Built() const { return mBuilt; }
    bool Filtering() const { return mFiltering; }
    const std::string& FolderPath() const { return mFolderPath; }
    int64_t Start() const { return mStart; }
    int64_t EffectiveEnd() const { return mEffectiveEnd; }
    int64_t NominalEnd() const { return mNominalEnd; }
    int64_t EndInUse() const { return mEndInUse; }
    int NominalEndPosition() const { return mNominalEndPosition; }

private:
    friend class WBItemStore;
    friend class WBItemCategory;
    friend class WBCategoryRules;

    Kind mKind;
    int mSortBy = 0;
    int mFirst = 0;
    int mLast = 0;
    WBItemStore::SortedItemList mList;
    WBItemCategory* mParent;
    bool mExpandable = false;
    bool mBuilt = false;
    std::string mFolderPath;
    bool mFiltering = false;
    int mNominalEndPosition = 0;
    int64_t mStart = 0;
    int64_t mEffectiveEnd = 0;
    int64_t mNominalEnd = 0;
    int64_t mEndInUse = 0;
};

// The rules that fill each kind of root category.
class WBCategoryRules {
public:
    static void Categorize(WBItemStore& store, WBItemRootCategory* root);
    // Builds the folder subcategories of a subcategory (resort: the list
    // goes back to the search's requested order afterwards).
    static void CategorizeDeeper(WBItemSubcategory* subcategory, bool resort);

    static void RunRule(WBItemStore& store, WBItemRootCategory* root, int sortBy);
    static void SourceRule(WBItemStore& store, WBItemRootCategory* root);
    static void TagRule(WBItemStore& store, WBItemRootCategory* root);
    static void LocationRule(WBItemStore& store, WBItemRootCategory* root);
    static void DateRule(WBItemStore& store, WBItemRootCategory* root);
};

// A path as a slash path: "C:\Data\x.doc" -> "/C:/Data/x.doc".
std::string ConvertPathToPosix(const std::string& path);
// The folder name of path right below prefix (empty when none follows).
std::string GetFolderNameAfterPrefix(const std::string& path, const std::string& prefix);
