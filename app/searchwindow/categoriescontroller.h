#pragma once
// The categories panel of a search tab: one collapsible section per root
// category of the search's result store (kind, location, language, author,
// tags, labels, source, date), under a relevance section that limits the
// number of results. Sections are matched by key across updates, so their
// views, collapsed states and scroll position survive new result sets;
// their rows (CategoryItem nodes) are made on demand and dropped at every
// update. Selecting rows makes their categories filters of the search;
// the date section (datefilter.h) filters on a range of date buckets.
//
// Category handles of the client library are valid until the store next
// recomputes its categories, which is always followed by updateCategories;
// nodes keep what they show, so drawing never reads a stale handle.
//
// Main thread only. The search tab owns the controller and outlives it.

#include <QAbstractItemModel>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/wimbrelsearch.h"

class CascadeView;
class DateFilter;
class QLabel;
class QSlider;
class QTimer;
class RootCatView;
class SearchTabController;
class UserDefaults;

// One node of a section outline.
class CategoryItem {
public:
    // category: a root category (a section's root node), a subcategory,
    // or none for the More row. The node adds itself to its parent.
    CategoryItem(WBSearchRef search, WBCategoryRef category, CategoryItem* parent);
    ~CategoryItem();
    CategoryItem(const CategoryItem&) = delete;
    CategoryItem& operator=(const CategoryItem&) = delete;

    // A root node takes its category's new handle at each update.
    void SetCategory(WBSearchRef search, WBCategoryRef category);
    bool HasChildren() const;
    // Loads the children on first need. hidden > 0: the first five are
    // shown, then the More row.
    void CountChildren(int* shown, int* hidden);
    void UnloadChildren();
    CategoryItem* Child(int index) const;
    CategoryItem* MoreItem() const { return mMoreItem.get(); }
    int IndexOf(const CategoryItem* child) const;

    WBCategoryRef Category() const { return mCategoryRef; }
    CategoryItem* Parent() const { return mParent; }
    // The node whose row list holds this one (the parent, or for the More
    // row the root it shortens).
    CategoryItem* Owner() const { return mOwner; }
    const std::string& Name() const { return mName; }
    int32_t Count() const { return mCount; }
    int32_t Rank() const { return mRank; }
    bool Filtering() const { return mFiltering; }
    bool Expanded() const { return mExpanded; }
    bool LimitChildren() const { return mLimitChildren; }
    void SetLimitChildren(bool limit) { mLimitChildren = limit; }
    bool ChildrenLoaded() const { return mChildrenLoaded; }
    int ChildCount() const { return static_cast<int>(mChildren.size()); }

private:
    void ReadInfos();

    WBSearchRef mSearchRef;
    WBCategoryRef mCategoryRef;
    std::string mName;
    CategoryItem* mParent;
    CategoryItem* mOwner;
    std::vector<std::unique_ptr<CategoryItem>> mChildren;
    bool mChildrenLoaded = false;
    bool mLimitChildren;
    std::unique_ptr<CategoryItem> mMoreItem;
    int32_t mCount = 0;
    int32_t mRank = 0;
    bool mHasSubcategories = false;
    bool mFiltering = false;
    bool mExpanded = false;
};

// The rows of one section outline: name, count and rank columns.
class CategoryModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { kName = 0, kCount = 1, kRank = 2 };
    static constexpr int kRelevanceRole = Qt::UserRole + 1;

    explicit CategoryModel(CategoryItem* root, QObject* parent = nullptr);

    CategoryItem* Root() const { return mRoot; }
    CategoryItem* ItemOf(const QModelIndex& index) const;
    QModelIndex IndexOf(CategoryItem* item) const;
    void BeginReset() { beginResetModel(); }
    void EndReset() { endResetModel(); }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    CategoryItem* mRoot;
};

// A section outline: a click on a selected row deselects it, a click below
// the rows does nothing, other mouse buttons add or remove a row.
class CategoryTable : public QTreeView {
    Q_OBJECT
public:
    explicit CategoryTable(QWidget* parent = nullptr);
    // Rows in display order (children of expanded rows included).
    std::vector<QModelIndex> ShownRows() const;
    int RowHeight() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
};

class CategoriesController : public QObject {
    Q_OBJECT
public:
    static constexpr char kRelevanceKey[] = "!WBCategoryKind!Relevance!";
    static constexpr char kDateKey[] = "!WBCategoryKind!AgeFlat!";
    // A root shortened behind the More row shows this many rows.
    static constexpr int kShortenedRows = 5;
    static constexpr int kShortenFrom = 7;
    // The relevance slider runs over log10 of the limit.
    static constexpr double kRelevanceMin = 1.0;
    static constexpr double kRelevanceMax = 4.2;
    static constexpr int kRelevanceSteps = 1000;

    CategoriesController(SearchTabController& tab, UserDefaults& defaults, QWidget* parent = nullptr);
    ~CategoriesController() override;

    // The panel: a scroll area holding the stack of sections.
    QScrollArea* View() const { return mScrollArea.data(); }
    CascadeView* Cascade() const { return mCascadeView; }
    DateFilter* Dates() const { return mDates.get(); }
    SearchTabController& Tab() const { return mTab; }

    void UpdateCategories();
    int GetPaneHeight() const;
    // Called after the panel's height changed (the tab lays its panes out).
    std::function<void()> mPaneHeightChanged;

    // Relevance limit.
    QSlider* RelevanceSlider() const { return mRelevanceSlider; }
    QLabel* RelevanceField() const { return mRelevanceField; }
    double RelevanceSliderValue() const;
    void SetRelevanceSliderValue(double value);
    int CalcMaxResults(double value) const;
    // The limit of a slider value on a track of that many points (a track
    // of 0 or less takes the value unsnapped); 0 is no limit.
    static int CalcMaxResults(double value, double min, double max, double track);
    // n rounded as the slider shows it: 0 above 9999, thousands from 2001,
    // hundreds from 201, tens below.
    static int RoundLimit(double n);
    void UpdateRelevanceField();
    // From the slider (sender): the label follows and the limit is applied
    // once the slider is released, by a call without sender.
    void RelevanceSliderAction(QObject* sender);

    // Sections.
    int SectionCount() const { return static_cast<int>(mRootCats.size()); }
    RootCatView* SectionView(int index) const;
    RootCatView* SectionView(const std::string& key) const;
    RootCatView* RelevanceView() const { return mRelevanceView; }
    CategoryTable* SectionTable(const std::string& key) const;
    CategoryModel* SectionModel(const std::string& key) const;
    void AdjustTableHeight(int section);
    // Sorts and filters the results again (the tab hears of them through
    // its results callback) and updates the panel.
    void Refine();
    // Selection changes of a section outline become filters.
    void SelectionDidChange(CategoryTable* table);

    // The display text of a key ("a | b" as "A ▸ B", "a, b" as "A, B").
    static QString LocaliseCategoryName(const std::string& key);
    static QString LocaliseCategoryName(const QString& text, const QString& separator,
                                        const QString& displaySeparator);
    static QString LocalisePart(const QString& part);

private:
    struct RootCat {
        std::unique_ptr<CategoryItem> root;
        RootCatView* view = nullptr;
        CategoryTable* table = nullptr;
        CategoryModel* model = nullptr;
    };

    CategoryTable* NewTable(CategoryItem* root);
    void RefreshSection(RootCat& record);
    int RecordOfTable(const CategoryTable* table) const;
    bool ProcessDeselectedCategories(CategoryItem* node, CategoryTable* table);
    void ItemExpandedOrCollapsed(CategoryTable* table, const QModelIndex& index, bool expanded);
    void BuildRelevancePane();

    SearchTabController& mTab;
    UserDefaults& mDefaults;
    QPointer<QScrollArea> mScrollArea;
    CascadeView* mCascadeView;
    QPointer<QWidget> mRelevancePane;
    QSlider* mRelevanceSlider = nullptr;
    QLabel* mRelevanceField = nullptr;
    QTimer* mRelevanceTimer = nullptr;
    RootCatView* mRelevanceView = nullptr;
    std::unique_ptr<DateFilter> mDates;
    std::vector<RootCat> mRootCats;
    int mCascadeItemOffset = 0;
    int mDisableNotifyOnSelectionChange = 0;
    int mDisableNotifyOnExpandCollapse = 0;
};
