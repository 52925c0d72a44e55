/*
 * Shows the categories of a tab's search as collapsible sections and turns the rows the user
 * selects into filters of that search. Nodes mirror the library's categories and load their
 * children on demand; each tree section has a model whose indexes point straight at those nodes,
 * so nodes may be freed only inside a model reset. A selection change adds and removes filters,
 * refines the search once and then brings the sections up to date from it. Two counters mute the
 * selection and expansion handlers while code, not the user, changes the tables. A separate slider
 * section sets how many results the tab keeps.
 */
#include "app/searchwindow/categoriescontroller.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QToolTip>

#include <cmath>
#include <cstring>

#include "app/searchwindow/categoriesviews.h"
#include "app/searchwindow/datefilter.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/tabnotifier.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/formatters.h"

namespace {

constexpr char kCollapseKeyPrefix[] = "CategoryCollapse";
constexpr char kLanguagePrefix[] = "!WBCategoryKind!Language!";
// The largest signed 32-bit value; dividing a rank by it gives the fraction the relevance column
// draws.
constexpr double kMaxRank = 2147483647.0;
constexpr int kIndentation = 10;
// The track of a slider is its width less the knob's room.
constexpr int kSliderKnobRoom = 13;
// A limit above this becomes 0, which stands for no limit throughout the slider code.
constexpr int kMaxShownLimit = 9999;

// The key is the English text itself: Qt returns it unchanged when no translation is installed.
QString Text(const char* key)
{
    return QCoreApplication::translate("CategoriesController", key);
}

// English texts of the keys the result store makes.
struct KeyText {
    const char* key;
    const char* text;
};
const KeyText kCategoryTexts[] = {
    {"!WBCategoryKind!AgeFlat!", "Date"},
    {"!WBCategoryKind!Location!", "Location"},
    {"!WBCategoryKind!Source!", "Source"},
    {"!WBCategoryKind!Type!", "Kind"},
    {"!WBCategoryKind!Language!", "Language"},
    {"!WBCategoryKind!Tag!", "Tags"},
    {"!WBCategoryKind!Label!", "Label"},
    {"!WBCategoryKind!Author!", "Author"},
    {"!WBCategoryKind!Relevance!", "Relevance"},
    {"!WBCategoryKind!Location!UserAccount!", "My Account"},
    {"!WBCategoryKind!Location!LocalMachine!", "This Computer"},
    {"!WBCategoryKind!Location!Network!", "Network"},
    {"!WBCategoryKind!Location!Files!", "Files"},
    {"!WBCategorySearchSource!IndexedFiles!", "Indexed Files"},
    {"!WBCategoryKind!Language!Unknown!", "Unknown Language"},
    {"!WBCategoryKind!Author!Unknown!", "Unknown Author"},
    {"!WBCategoryKind!Type!0!0!", "PDF"},
    {"!WBCategoryKind!Type!0!1!", "Web Page"},
    {"!WBCategoryKind!Type!0!2!", "Word Processing"},
    {"!WBCategoryKind!Type!0!3!", "Spreadsheet"},
    {"!WBCategoryKind!Type!0!4!", "Presentation"},
    {"!WBCategoryKind!Type!0!5!", "Plain Text"},
    {"!WBCategoryKind!Type!0!6!", "Source Code"},
    {"!WBCategoryKind!Type!0!7!", "Mail Message"},
    {"!WBCategoryKind!Type!0!8!", "Chat"},
    {"!WBCategoryKind!Type!0!9!", "Contact"},
    {"!WBCategoryKind!Type!0!10!", "Calendar Event"},
    {"!WBCategoryKind!Type!0!11!", "Image"},
    {"!WBCategoryKind!Type!0!12!", "Movie"},
    {"!WBCategoryKind!Type!0!13!", "Audio"},
    {"!WBCategoryKind!Type!0!14!", "Folder"},
    {"!WBCategoryKind!Type!0!15!", "Other File"},
    {"!WBCategoryKind!Type!0!16!", "Other Document"},
    {"!WBCategoryKind!Label!0!", "No Label"},
    {"!WBCategoryKind!Label!1!", "Gray"},
    {"!WBCategoryKind!Label!2!", "Green"},
    {"!WBCategoryKind!Label!3!", "Purple"},
    {"!WBCategoryKind!Label!4!", "Blue"},
    {"!WBCategoryKind!Label!5!", "Yellow"},
    {"!WBCategoryKind!Label!6!", "Red"},
    {"!WBCategoryKind!Label!7!", "Orange"},
    {"!WBCategoryKind!AgeFlat!0DaysAgo!", "Today"},
    {"!WBCategoryKind!AgeFlat!1DaysAgo!", "Yesterday"},
    {"!WBCategoryKind!AgeFlat!2DaysAgo!", "2 days ago"},
    {"!WBCategoryKind!AgeFlat!3DaysAgo!", "3 days ago"},
    {"!WBCategoryKind!AgeFlat!4DaysAgo!", "4 days ago"},
    {"!WBCategoryKind!AgeFlat!5DaysAgo!", "5 days ago"},
    {"!WBCategoryKind!AgeFlat!6DaysAgo!", "6 days ago"},
    {"!WBCategoryKind!AgeFlat!0WeeksAgo!", "This week"},
    {"!WBCategoryKind!AgeFlat!1WeeksAgo!", "Last week"},
    {"!WBCategoryKind!AgeFlat!2WeeksAgo!", "2 weeks ago"},
    {"!WBCategoryKind!AgeFlat!3WeeksAgo!", "3 weeks ago"},
    {"!WBCategoryKind!AgeFlat!4WeeksAgo!", "4 weeks ago"},
    {"!WBCategoryKind!AgeFlat!0MonthsAgo!", "This month"},
    {"!WBCategoryKind!AgeFlat!1MonthsAgo!", "Last month"},
    {"!WBCategoryKind!AgeFlat!2MonthsAgo!", "2 months ago"},
    {"!WBCategoryKind!AgeFlat!3MonthsAgo!", "3 months ago"},
    {"!WBCategoryKind!AgeFlat!4MonthsAgo!", "4 months ago"},
    {"!WBCategoryKind!AgeFlat!5MonthsAgo!", "5 months ago"},
    {"!WBCategoryKind!AgeFlat!6MonthsAgo!", "6 months ago"},
    {"!WBCategoryKind!AgeFlat!7MonthsAgo!", "7 months ago"},
    {"!WBCategoryKind!AgeFlat!8MonthsAgo!", "8 months ago"},
    {"!WBCategoryKind!AgeFlat!9MonthsAgo!", "9 months ago"},
    {"!WBCategoryKind!AgeFlat!10MonthsAgo!", "10 months ago"},
    {"!WBCategoryKind!AgeFlat!11MonthsAgo!", "11 months ago"},
    {"!WBCategoryKind!AgeFlat!0YearsAgo!", "This year"},
    {"!WBCategoryKind!AgeFlat!1YearsAgo!", "Last year"},
    {"!WBCategoryKind!AgeFlat!2YearsAgo!", "2 years ago"},
    {"!WBCategoryKind!AgeFlat!3YearsAgo!", "3 years ago"},
    {"!WBCategoryKind!AgeFlat!4YearsAgo!", "4 years ago"},
    {"!WBCategoryKind!AgeFlat!5YearsAgo!", "5 years ago"},
    {"!WBCategoryKind!AgeFlat!6YearsAgo!", "6 years ago"},
    {"!WBCategoryKind!AgeFlat!7YearsAgo!", "7 years ago"},
    {"!WBCategoryKind!AgeFlat!8YearsAgo!", "8 years ago"},
    {"!WBCategoryKind!AgeFlat!9YearsAgo!", "9 years ago"},
    {"!WBCategoryKind!AgeFlat!10OrMoreYearsAgo!", "10 years ago or more"},
    {"!WBNameSunday!", "Sunday"},
    {"!WBNameMonday!", "Monday"},
    {"!WBNameTuesday!", "Tuesday"},
    {"!WBNameWednesday!", "Wednesday"},
    {"!WBNameThursday!", "Thursday"},
    {"!WBNameFriday!", "Friday"},
    {"!WBNameSaturday!", "Saturday"},
    {"!WBNameJanuary!", "January"},
    {"!WBNameFebruary!", "February"},
    {"!WBNameMarch!", "March"},
    {"!WBNameApril!", "April"},
    {"!WBNameMay!", "May"},
    {"!WBNameJune!", "June"},
    {"!WBNameJuly!", "July"},
    {"!WBNameAugust!", "August"},
    {"!WBNameSeptember!", "September"},
    {"!WBNameOctober!", "October"},
    {"!WBNameNovember!", "November"},
    {"!WBNameDecember!", "December"},
};

// Only a whole key matches, so "!WBCategoryKind!Type!0!0!" gives "PDF". Other text, such as an
// author's name or a language key with a code, is its own source text and comes back unchanged
// unless a translation has it.
QString CategoryText(const QString& part)
{
    const QByteArray key = part.toUtf8();
    for (const KeyText& entry : kCategoryTexts)
        if (key == entry.key)
            return QCoreApplication::translate("Categories", entry.text);
    return QCoreApplication::translate("Categories", key.constData());
}

// The preference that holds a section's collapsed state, for example
// "CategoryCollapse!WBCategoryKind!Type!".
QString CollapseKey(const std::string& key)
{
    return QString::fromLatin1(kCollapseKeyPrefix) + QString::fromStdString(key);
}

// The label and tag sections: what the Mac's file manager gives files, and
// never set here.
bool IsLeftOutSection(const std::string& key)
{
    return key == "!WBCategoryKind!Label!" || key == "!WBCategoryKind!Tag!";
}

// Exactly one item has its own sentence; zero takes the plural form.
QString SectionTitle(int32_t count, const QString& kind)
{
    if (count == 1)
        return FillFormat(Text("1 item, by %@"), {kind});
    return FillFormat(Text("%@ items, by %@"), {IntegerFormatter::StringForIntValue(count), kind});
}

} // namespace

// CategoryItem

CategoryItem::CategoryItem(WBSearchRef search, WBCategoryRef category, CategoryItem* parent)
    : mSearchRef(search), mCategoryRef(category), mParent(category ? parent : nullptr), mOwner(parent),
      mLimitChildren(true)
{
    // A node without a category is the "More" row of its owner. It has an owner but no parent,
    // which keeps it out of the child list while the model can still place it.
    if (category)
        ReadInfos();
    else
        mName = Text("More\u2026").toStdString();
    // A subcategory puts itself into its parent's list, which owns it from then on. It must
    // therefore be made with new and never be held by anyone else.
    if (mParent)
        mParent->mChildren.emplace_back(this);
}

CategoryItem::~CategoryItem()
{
    mMoreItem.reset();
    UnloadChildren();
}

// A node without a parent is a section and is read as a root category: it gets no rank or
// filtering state and is taken to have subcategories. The name is copied, and a null one becomes
// empty.
void CategoryItem::ReadInfos()
{
    const char* name = nullptr;
    if (!mParent) {
        WBGetCategoryInfos(mCategoryRef, &name, &mExpanded, &mCount);
        mHasSubcategories = true;
    } else {
        WBGetSubcategoryInfos(mCategoryRef, &name, &mCount, &mRank, &mHasSubcategories, nullptr, &mFiltering,
                              &mExpanded, nullptr, nullptr);
    }
    mName = name ? name : "";
}

// Points the node at the same category of a newer search. Children still loaded would keep the old
// references, so UpdateCategories unloads them first. With a null category the old name and count
// stay, but HasChildren turns false.
void CategoryItem::SetCategory(WBSearchRef search, WBCategoryRef category)
{
    mSearchRef = search;
    mCategoryRef = category;
    if (category)
        ReadInfos();
}

// Answers from the flag read earlier and loads nothing. The "More" row has no category and so no
// children.
bool CategoryItem::HasChildren() const
{
    return mCategoryRef && mHasSubcategories;
}

// The one place that loads children, on the first call after construction or UnloadChildren. It
// also decides how much of the level is shown: all of it, or the first kShortenedRows with the
// rest counted as hidden. Either pointer may be null.
void CategoryItem::CountChildren(int* shown, int* hidden)
{
    int shownCount = 0, hiddenCount = 0;
    if (mCategoryRef) {
        bool shortened = false;
        if (!mChildrenLoaded) {
            const int32_t count = WBCountSubCategories(mCategoryRef, &shortened);
            // A subcategory the library does not return is skipped, so ChildCount may be less than
            // count. The new node is not lost: its constructor gives it to this one.
            for (int32_t i = 0; i < count; ++i)
                if (WBCategoryRef sub = WBGetSubcategory(mCategoryRef, i))
                    new CategoryItem(mSearchRef, sub, this);
            mChildrenLoaded = true;
        } else {
            // The children are kept, but whether the library shortens the level is asked again
            // each time.
            WBCountSubCategories(mCategoryRef, &shortened);
        }
        shownCount = ChildCount();
        // The library shortens a section's first level; a deeper level
        // (folders of a location) is kept short here too.
        if (mLimitChildren && (shortened || mParent) && ChildCount() >= CategoriesController::kShortenFrom) {
            // Made once and kept with the node, even when the children are unloaded, so indexes
            // that point at it keep a valid address.
            if (!mMoreItem)
                mMoreItem = std::make_unique<CategoryItem>(mSearchRef, nullptr, this);
            hiddenCount = ChildCount() - CategoriesController::kShortenedRows;
            shownCount = CategoriesController::kShortenedRows;
        }
    }
    if (shown)
        *shown = shownCount;
    if (hidden)
        *hidden = hiddenCount;
}

// The next CountChildren reads the children afresh. The node's own limit setting survives, so a
// section lengthened by its "More" row stays long, while the levels below are new nodes and start
// short again.
void CategoryItem::UnloadChildren()
{
    mChildren.clear();
    mChildrenLoaded = false;
}

// Counts over all loaded children, including those the short list hides; an index out of range
// gives null.
CategoryItem* CategoryItem::Child(int index) const
{
    return index >= 0 && index < ChildCount() ? mChildren[index].get() : nullptr;
}

// The "More" row stands right below the shown rows. A child hidden by the short list still gets
// its place in the full list, so the first hidden child has the same number as the "More" row and
// callers must tell them apart.
int CategoryItem::IndexOf(const CategoryItem* child) const
{
    if (child == mMoreItem.get())
        return CategoriesController::kShortenedRows;
    for (int i = 0; i < ChildCount(); ++i)
        if (mChildren[i].get() == child)
            return i;
    return -1;
}

// CategoryModel

CategoryModel::CategoryModel(CategoryItem* root, QObject* parent) : QAbstractItemModel(parent), mRoot(root) {}

// The section's own node has no index: an invalid index stands for it, as Qt's models use it for
// the top level.
CategoryItem* CategoryModel::ItemOf(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<CategoryItem*>(index.internalPointer()) : mRoot;
}

// Looks the row up through the owner rather than the parent, so it works for the "More" row too.
// The index is in column 0.
QModelIndex CategoryModel::IndexOf(CategoryItem* item) const
{
    if (!item || item == mRoot || !item->Owner())
        return {};
    const int row = item->Owner()->IndexOf(item);
    return row < 0 ? QModelIndex() : createIndex(row, 0, item);
}

// Rows come from the shown part of the level; when some are hidden, the row after them is the
// "More" item. The first request for a level loads its children.
QModelIndex CategoryModel::index(int row, int column, const QModelIndex& parent) const
{
    CategoryItem* node = ItemOf(parent);
    if (!node || row < 0 || column < 0 || column > kRank)
        return {};
    int shown = 0, hidden = 0;
    node->CountChildren(&shown, &hidden);
    CategoryItem* child = hidden > 0 && row >= shown ? node->MoreItem() : node->Child(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex CategoryModel::parent(const QModelIndex& child) const
{
    CategoryItem* item = ItemOf(child);
    if (!child.isValid() || !item)
        return {};
    return IndexOf(item->Owner());
}

// Only column 0 has children, by Qt's convention. The "More" row adds one to a shortened level.
int CategoryModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    CategoryItem* node = ItemOf(parent);
    if (!node)
        return 0;
    int shown = 0, hidden = 0;
    node->CountChildren(&shown, &hidden);
    return hidden > 0 ? shown + 1 : shown;
}

int CategoryModel::columnCount(const QModelIndex&) const
{
    return 3;
}

// Answered without CountChildren, so a view can draw the disclosure triangle of a collapsed row
// without loading what is below it.
bool CategoryModel::hasChildren(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return false;
    CategoryItem* node = ItemOf(parent);
    return node && node->HasChildren();
}

QVariant CategoryModel::data(const QModelIndex& index, int role) const
{
    CategoryItem* item = ItemOf(index);
    if (!index.isValid() || !item)
        return {};
    // The "More" row has no category and gets neither a count nor a relevance bar.
    const bool counted = item->Category() && item->Parent();
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case kName: return CategoriesController::LocaliseCategoryName(item->Name());
        case kCount:
            if (!counted)
                return {};
            return item->Count() == 0 ? QStringLiteral("-") : IntegerFormatter::StringForIntValue(item->Count());
        default: return {};
        }
    }
    // A rank of 1073741823 gives about 0.5, half the scale.
    if (role == kRelevanceRole && index.column() == kRank && counted)
        return item->Rank() / kMaxRank;
    if (role == Qt::TextAlignmentRole && index.column() == kCount)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

// CategoryTable

CategoryTable::CategoryTable(QWidget* parent) : QTreeView(parent)
{
    setIndentation(kIndentation);
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table never scrolls by itself: AdjustTableHeight makes it as high as its rows, and the
    // pane's scroll area does the scrolling.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setItemDelegateForColumn(CategoryModel::kRank, new RelevanceDelegate(CategoryModel::kRelevanceRole, this));
}

// Visits the rows from top to bottom as the tree shows them: the children of expanded rows and the
// "More" rows are included, rows under a collapsed one are not.
std::vector<QModelIndex> CategoryTable::ShownRows() const
{
    std::vector<QModelIndex> rows;
    if (!model())
        return rows;
    for (QModelIndex at = model()->index(0, 0); at.isValid(); at = indexBelow(at))
        rows.push_back(at);
    return rows;
}

// Measures the first row for all of them, which holds because the table has uniform row heights.
// Without rows the hint is not positive and the font's height plus 4 is used.
int CategoryTable::RowHeight() const
{
    const int hint = sizeHintForRow(0);
    return hint > 0 ? hint : fontMetrics().height() + 4;
}

// A click works as a switch: on a selected row it takes that row out, where the base class would
// keep it selected. A left click on an unselected row follows the usual extended selection;
// another button toggles the row and leaves the others alone.
void CategoryTable::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex at = indexAt(event->position().toPoint());
    // The base class would clear the selection on a plain click here, and with it the section's
    // filters.
    if (!at.isValid())
        return; // below the last row
    if (event->button() == Qt::LeftButton) {
        // The rectangle of column 0 starts after the indentation, so an x to its left lies where
        // the triangle is drawn.
        const QRect row = visualRect(at.siblingAtColumn(0));
        if (event->position().x() < row.x()) {
            QTreeView::mousePressEvent(event); // the disclosure triangle
            return;
        }
        if (selectionModel()->isRowSelected(at.row(), at.parent()))
            selectionModel()->select(at, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        else
            QTreeView::mousePressEvent(event);
        return;
    }
    const bool selected = selectionModel()->isRowSelected(at.row(), at.parent());
    selectionModel()->select(at, (selected ? QItemSelectionModel::Deselect : QItemSelectionModel::Select) |
                                     QItemSelectionModel::Rows);
}

// A tooltip appears only for a text too wide for its cell, with 4 pixels taken off for margins.
// Outside the rows any open one is hidden.
bool CategoryTable::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex at = indexAt(help->pos());
        const QString text = at.data(Qt::DisplayRole).toString();
        if (at.isValid() && fontMetrics().horizontalAdvance(text) > visualRect(at).width() - 4)
            QToolTip::showText(help->globalPos(), text, viewport(), visualRect(at));
        else
            QToolTip::hideText();
        return true;
    }
    return QTreeView::viewportEvent(event);
}

// CategoriesController

CategoriesController::CategoriesController(SearchTabController& tab, UserDefaults& defaults, QWidget* parent)
    : QObject(parent), mTab(tab), mDefaults(defaults), mScrollArea(new QScrollArea(parent)),
      mCascadeView(new CascadeView)
{
    mScrollArea->setObjectName(QStringLiteral("mCategoriesScrollView"));
    mScrollArea->setWidgetResizable(true);
    mScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mScrollArea->setFrameShape(QFrame::NoFrame);
    mScrollArea->setBackgroundRole(QPalette::Window);
    mCascadeView->setObjectName(QStringLiteral("mCascadeView"));
    // The resizable scroll area fits the view to its width; the fixed vertical policy keeps it
    // from stretching the height as well.
    mCascadeView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The scroll area takes ownership of the cascade view, which was made without a parent.
    mScrollArea->setWidget(mCascadeView);
    BuildRelevancePane();
    mDates = std::make_unique<DateFilter>(*this);
}

CategoriesController::~CategoriesController()
{
    // The sections' views go before their nodes.
    delete mScrollArea.data();
    // The pane begins without a parent and joins a section only in the first UpdateCategories. If
    // it already went with the scroll area, the pointer is null and the delete does nothing.
    delete mRelevancePane.data();
    mRootCats.clear();
}

void CategoriesController::BuildRelevancePane()
{
    mRelevancePane = new QWidget;
    mRelevancePane->setObjectName(QStringLiteral("mRelevancePane"));
    auto* layout = new QVBoxLayout(mRelevancePane);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->setSpacing(0);
    mRelevanceSlider = new QSlider(Qt::Horizontal, mRelevancePane);
    mRelevanceSlider->setObjectName(QStringLiteral("mRelevanceSlider"));
    mRelevanceSlider->setRange(0, kRelevanceSteps);
    mRelevanceField = new QLabel(mRelevancePane);
    mRelevanceField->setObjectName(QStringLiteral("mRelevanceField"));
    mRelevanceField->setAlignment(Qt::AlignCenter);
    layout->addWidget(mRelevanceSlider);
    layout->addWidget(mRelevanceField);
    mRelevancePane->resize(200, 40);
    mRelevanceTimer = new QTimer(this);
    mRelevanceTimer->setSingleShot(true);
    // Fires on the next pass of the event loop, so a value change and a release handled together
    // apply the limit once.
    mRelevanceTimer->setInterval(0);
    connect(mRelevanceTimer, &QTimer::timeout, this, [this] { RelevanceSliderAction(nullptr); });
    // Both signals are needed: a value change during a drag only updates the text, and the release
    // then starts the timer even though the value no longer changes.
    connect(mRelevanceSlider, &QSlider::valueChanged, this, [this] { RelevanceSliderAction(mRelevanceSlider); });
    connect(mRelevanceSlider, &QSlider::sliderReleased, this, [this] { RelevanceSliderAction(mRelevanceSlider); });
    // This sets the value with signals blocked, so no limit is applied at start and the text has
    // to be updated by hand.
    SetRelevanceSliderValue(kRelevanceMax);
    UpdateRelevanceField();
}

int CategoriesController::GetPaneHeight() const
{
    return mCascadeView->height();
}

RootCatView* CategoriesController::SectionView(int index) const
{
    return index >= 0 && index < SectionCount() ? mRootCats[index].view : nullptr;
}

RootCatView* CategoriesController::SectionView(const std::string& key) const
{
    for (const RootCat& record : mRootCats)
        if (record.root->Name() == key)
            return record.view;
    return nullptr;
}

CategoryTable* CategoriesController::SectionTable(const std::string& key) const
{
    for (const RootCat& record : mRootCats)
        if (record.root->Name() == key)
            return record.table;
    return nullptr;
}

CategoryModel* CategoriesController::SectionModel(const std::string& key) const
{
    for (const RootCat& record : mRootCats)
        if (record.root->Name() == key)
            return record.model;
    return nullptr;
}

// Sections move and disappear, so handlers look the position up each time instead of keeping it.
// The result is -1 for a table no longer listed.
int CategoriesController::RecordOfTable(const CategoryTable* table) const
{
    for (int i = 0; i < SectionCount(); ++i)
        if (mRootCats[i].table == table)
            return i;
    return -1;
}

// The model is a child of the table and goes with it. The root node is only borrowed and must
// outlive both.
CategoryTable* CategoriesController::NewTable(CategoryItem* root)
{
    auto* table = new CategoryTable;
    table->resize(100, 100);
    auto* model = new CategoryModel(root, table);
    table->setModel(model);
    QHeaderView* header = table->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(CategoryModel::kName, QHeaderView::Stretch);
    header->setSectionResizeMode(CategoryModel::kCount, QHeaderView::Fixed);
    header->setSectionResizeMode(CategoryModel::kRank, QHeaderView::Fixed);
    header->setMinimumSectionSize(16);
    header->resizeSection(CategoryModel::kCount, 50);
    header->resizeSection(CategoryModel::kRank, 30);
    table->setTextElideMode(Qt::ElideRight);
    // Setting a model gives the view a new selection model, so this connection has to come after
    // setModel.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this, table] { SelectionDidChange(table); });
    connect(table, &QTreeView::expanded, this,
            [this, table](const QModelIndex& index) { ItemExpandedOrCollapsed(table, index, true); });
    connect(table, &QTreeView::collapsed, this,
            [this, table](const QModelIndex& index) { ItemExpandedOrCollapsed(table, index, false); });
    return table;
}

// Brings the sections in line with the search's root categories, reusing those with the same key
// instead of building them again. Without a search the category sections all go and the relevance
// section stays.
void CategoriesController::UpdateCategories()
{
    mCascadeView->SetAnimationDuration(0);
    WBSearchRef search = mTab.GetSearchRef();
    // The sections shown: Linux files carry no colour labels or tags.
    std::vector<WBCategoryRef> roots;
    for (int32_t k = 0, count = search ? WBCountRootCategories(search) : 0; k < count; ++k) {
        WBCategoryRef category = WBGetRootCategory(search, k);
        const char* name = nullptr;
        WBGetCategoryInfos(category, &name, nullptr, nullptr);
        if (!IsLeftOutSection(name ? name : ""))
            roots.push_back(category);
    }
    const int n = static_cast<int>(roots.size());
    // The expansions below restore a state and are not the user's. While the counter is up they
    // are not written back to the library, and the pane's height is announced once at the end
    // instead of once per section.
    ++mDisableNotifyOnExpandCollapse;

    // Made on the first update and kept at the top. From then on the section at index k of
    // mRootCats is view k + 1 of the cascade.
    if (!mRelevanceView) {
        mRelevanceView = new RootCatView(QRect(0, 0, 100, 40), kRelevanceKey, &mDefaults);
        mRelevanceView->SetContentView(mRelevancePane);
        mCascadeView->AddView(mRelevanceView, 0);
        mCascadeItemOffset = 1;
    }
    int32_t shown = 0, notShown = 0;
    if (search)
        WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
    // Added in 64 bits, since two 32-bit counts can overflow. 2000000000 and 1000000000 make
    // 3000000000, which the title then caps at 2147483647.
    const int64_t total = static_cast<int64_t>(shown) + notShown;
    mRelevanceView->SetTitle(SectionTitle(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)),
                                          Text("Relevance")));

    // A slider the user is moving, or whose limit waits to be applied,
    // stays where it is.
    const int limit = mTab.GetMaxResults();
    if (!mRelevanceSlider->isSliderDown() && !mRelevanceTimer->isActive()) {
        // No limit puts the knob at the far end. Otherwise it moves only when its position stands
        // for another limit: many positions round to the same one, and moving it each time would
        // make it jump. A limit of 100 sits at the value 2.
        if (limit == 0)
            SetRelevanceSliderValue(kRelevanceMax);
        else if (CalcMaxResults(RelevanceSliderValue()) != limit)
            SetRelevanceSliderValue(std::log10(static_cast<double>(limit)));
    }
    UpdateRelevanceField();

    // Before pass k the first k records are already right, so the search for a key starts at k.
    // With sections A, B, C and roots C, A, the first pass moves C to the front, the second finds
    // A in place, and B is left at the end to be removed below.
    for (int k = 0; k < n; ++k) {
        WBCategoryRef category = roots[k];
        const char* name = nullptr;
        int32_t count = 0;
        WBGetCategoryInfos(category, &name, nullptr, &count);
        const std::string key = name ? name : "";
        int found = -1;
        for (int j = k; j < SectionCount(); ++j)
            if (mRootCats[j].root->Name() == key) {
                found = j;
                break;
            }
        if (found >= 0) {
            RootCat& record = mRootCats[found];
            // The model's indexes point at the nodes about to be freed, so the unloading must
            // happen inside the reset. The date section has no model.
            if (record.model)
                record.model->BeginReset();
            record.root->UnloadChildren();
            record.root->SetCategory(search, category);
            if (record.model)
                record.model->EndReset();
            if (found > k) {
                // The record is taken out before it is put back; as found is greater than k,
                // position k is still right after the erase. The cascade makes the same move,
                // shifted by the offset.
                RootCat moved = std::move(mRootCats[found]);
                mRootCats.erase(mRootCats.begin() + found);
                mRootCats.insert(mRootCats.begin() + k, std::move(moved));
                mCascadeView->SetAnimationDuration(1.0);
                mCascadeView->MoveViewFromIndex(mCascadeItemOffset + found, mCascadeItemOffset + k);
            }
        } else {
            RootCat record;
            record.root = std::make_unique<CategoryItem>(search, category, nullptr);
            // The date section shows the date filter's own view and has neither table nor model,
            // which later code checks for.
            if (key == kDateKey) {
                record.view = new RootCatView(QRect(0, 0, 100, 100), QString::fromStdString(key), &mDefaults);
                record.view->SetContentView(mDates->View());
            } else {
                record.table = NewTable(record.root.get());
                record.model = static_cast<CategoryModel*>(record.table->model());
                record.view = new RootCatView(QRect(0, 0, 100, 100), QString::fromStdString(key), &mDefaults);
                record.view->SetContentView(record.table);
            }
            record.view->setObjectName(QString::fromStdString(key));
            mCascadeView->AddView(record.view, mCascadeItemOffset + k);
            mRootCats.insert(mRootCats.begin() + k, std::move(record));
        }
        // Looked up again because the insertions and moves above may have shifted or reallocated
        // the vector.
        RootCat& record = mRootCats[k];
        record.view->SetTitle(SectionTitle(count, LocaliseCategoryName(key)));
        // This comes before AdjustTableHeight, since the rows it expands count towards the height.
        RefreshSection(record);
        AdjustTableHeight(k);
    }
    // What is left behind the first n records has no category in this search any more. Removing
    // from the end keeps the other positions valid.
    while (SectionCount() > n) {
        const int last = SectionCount() - 1;
        RootCatView* view = mRootCats[last].view;
        mCascadeView->RemoveViewAtIndex(mCascadeItemOffset + last);
        // The date filter's view is used again if a date section returns, so it is taken out
        // before the section's view is deleted.
        if (view->ContentView() == mDates->View())
            view->SetContentView(nullptr);
        delete view;
        mRootCats.pop_back();
    }
    mCascadeView->Adjust();
    --mDisableNotifyOnExpandCollapse;
    mDates->DateAction();
    if (mPaneHeightChanged)
        mPaneHeightChanged();
}

// Restores in the fresh rows what the library remembers: expanded rows are opened and filtering
// rows selected. Then the section is opened or closed and its height set.
void CategoriesController::RefreshSection(RootCat& record)
{
    bool collapsed = mDefaults.GetBool(CollapseKey(record.root->Name()).toStdString());
    ++mDisableNotifyOnSelectionChange;
    if (CategoryTable* table = record.table) {
        QItemSelection selection;
        // Expanding a row while walking makes its children the next rows visited, so nested levels
        // are restored in the same pass.
        for (QModelIndex at = record.model->index(0, 0); at.isValid(); at = table->indexBelow(at)) {
            CategoryItem* item = record.model->ItemOf(at);
            if (!item || !item->Category())
                continue;
            if (item->Expanded() && item->HasChildren())
                table->expand(at);
            if (item->Filtering()) {
                // Name to rank spans the whole row; isRowSelected is true only when every column
                // is selected.
                selection.select(at, at.siblingAtColumn(CategoryModel::kRank));
                // A section with a filtering row opens even if it was stored as collapsed, so the
                // active filter can be seen.
                collapsed = false;
            }
        }
        table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    record.view->Expand(!collapsed);
    mCascadeView->ResizeView(record.view, record.view->CalculateHeightForContentHeight(record.view->ContentHeight()));
    --mDisableNotifyOnSelectionChange;
}

// Six rows of 18 pixels make a table 108 pixels high. The date section has no table and is left
// alone.
void CategoriesController::AdjustTableHeight(int section)
{
    if (section < 0 || section >= SectionCount() || !mRootCats[section].table)
        return;
    RootCat& record = mRootCats[section];
    const int rows = static_cast<int>(record.table->ShownRows().size());
    const int height = rows * record.table->RowHeight();
    record.table->resize(record.table->width(), height);
    mCascadeView->ResizeViewAtIndex(mCascadeItemOffset + section,
                                    record.view->CalculateHeightForContentHeight(height));
    if (mPaneHeightChanged && mDisableNotifyOnExpandCollapse == 0)
        mPaneHeightChanged();
}

// Starts the refinement with the filters now set, then fills the sections from the search. The
// counter keeps table changes made on the way from coming back as user choices and refining again.
void CategoriesController::Refine()
{
    WBRefineSearch(mTab.GetSearchRef(), mTab.GetSortCriterion(), mTab.GetSortDescending(),
                   &SearchTabNotifier::NewResultsProc, mTab.CallerRef());
    ++mDisableNotifyOnSelectionChange;
    UpdateCategories();
    --mDisableNotifyOnSelectionChange;
}

// Adds the filters of the selected rows, lengthens levels whose "More" row was chosen, then
// removes filters whose rows are no longer selected. However many filters changed, the search is
// refined once.
void CategoriesController::SelectionDidChange(CategoryTable* table)
{
    if (mDisableNotifyOnSelectionChange > 0)
        return;
    const int section = RecordOfTable(table);
    if (section < 0)
        return;
    RootCat& record = mRootCats[section];
    WBSearchRef search = mTab.GetSearchRef();
    bool changed = false;
    bool moreChosen = false;
    for (const QModelIndex& row : table->ShownRows()) {
        if (!table->selectionModel()->isRowSelected(row.row(), row.parent()))
            continue;
        CategoryItem* item = record.model->ItemOf(row);
        if (item->Category()) {
            // Rows selected earlier are passed again each time; only a true result counts as a
            // change.
            if (WBSearchAddFilteringCategory(search, item->Category()))
                changed = true;
        } else {
            moreChosen = true;
        }
    }
    if (moreChosen) {
        // Every row of that level from now on; the More row itself stays
        // unselected.
        std::vector<CategoryItem*> selected;
        // Nodes are collected rather than indexes, because the reset below makes the indexes
        // invalid. The nodes survive it, as nothing is unloaded.
        std::vector<CategoryItem*> lengthened;
        for (const QModelIndex& row : table->ShownRows()) {
            if (!table->selectionModel()->isRowSelected(row.row(), row.parent()))
                continue;
            CategoryItem* item = record.model->ItemOf(row);
            if (item->Category())
                selected.push_back(item);
            else
                lengthened.push_back(item->Owner());
        }
        ++mDisableNotifyOnSelectionChange;
        for (CategoryItem* node : lengthened)
            node->SetLimitChildren(false);
        // Makes the view ask for the row counts again, now without the limit.
        record.model->BeginReset();
        record.model->EndReset();
        // The reset collapsed the rows: the lengthened levels open again.
        for (CategoryItem* node : lengthened)
            for (CategoryItem* level = node; level && level->Owner(); level = level->Owner())
                table->expand(record.model->IndexOf(level));
        QItemSelection selection;
        for (CategoryItem* item : selected) {
            const QModelIndex at = record.model->IndexOf(item);
            selection.select(at, at.siblingAtColumn(CategoryModel::kRank));
        }
        table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        --mDisableNotifyOnSelectionChange;
        AdjustTableHeight(section);
    }
    // Must follow the lengthening, which restores the selection this call compares the filters
    // with.
    if (ProcessDeselectedCategories(record.root.get(), table))
        changed = true;
    if (changed)
        Refine();
    if (MatchesTable* results = mTab.GetResultTable())
        results->clearSelection();
}

// Walks all loaded nodes and removes each filter whose row is not both shown and selected. Returns
// whether any was removed. Levels never loaded are passed over and their filters stay.
bool CategoriesController::ProcessDeselectedCategories(CategoryItem* node, CategoryTable* table)
{
    if (!node->ChildrenLoaded() || node->ChildCount() == 0)
        return false;
    auto* model = static_cast<CategoryModel*>(table->model());
    bool changed = false;
    for (int i = 0; i < node->ChildCount(); ++i) {
        CategoryItem* child = node->Child(i);
        bool filtering = false;
        // Asked from the library, since the node's own flag dates from its loading and misses
        // filters added a moment ago.
        WBGetSubcategoryInfos(child->Category(), nullptr, nullptr, nullptr, nullptr, nullptr, &filtering, nullptr,
                              nullptr, nullptr);
        if (filtering) {
            const QModelIndex at = model->IndexOf(child);
            // A row counts as shown when its level is open and the short list does not hide it.
            // The row count alone cannot tell: the first hidden child has the number of the "More"
            // row and would pass as that one.
            const bool shown = at.isValid() && (!at.parent().isValid() || table->isExpanded(at.parent())) &&
                               child->Owner()->IndexOf(child) < model->rowCount(at.parent()) &&
                               !(node->MoreItem() && node->LimitChildren() && i >= kShortenedRows &&
                                 node->ChildCount() >= kShortenFrom);
            const bool selected = shown && table->selectionModel()->isRowSelected(at.row(), at.parent());
            if (!selected && WBSearchRemoveFilteringCategory(mTab.GetSearchRef(), child->Category()))
                changed = true;
        }
        if (ProcessDeselectedCategories(child, table))
            changed = true;
    }
    return changed;
}

// Keeps filters, the library and the heights in step with a row opening or closing. The part for
// hidden selections comes before the counter check, so it also runs for collapses made by code.
void CategoriesController::ItemExpandedOrCollapsed(CategoryTable* table, const QModelIndex& index, bool expanded)
{
    const int section = RecordOfTable(table);
    if (section < 0)
        return;
    if (!expanded) {
        // Rows hidden by the collapse are no longer selected: their filters
        // go once the collapse is over.
        QItemSelection hidden;
        for (const QModelIndex& selected : table->selectionModel()->selectedRows()) {
            // Climbs through all the ancestors, so rows more than one level below the collapsed
            // one are found too.
            for (QModelIndex up = selected.parent(); up.isValid(); up = up.parent())
                if (up == index.siblingAtColumn(0)) {
                    hidden.select(selected, selected.siblingAtColumn(CategoryModel::kRank));
                    break;
                }
        }
        if (!hidden.isEmpty()) {
            // The section may be removed before the delayed call runs; the guard is then null and
            // nothing happens.
            QPointer<CategoryTable> guard(table);
            ++mDisableNotifyOnSelectionChange;
            table->selectionModel()->select(hidden, QItemSelectionModel::Deselect);
            --mDisableNotifyOnSelectionChange;
            // Refining at once would reset the model while the view is still inside its own
            // collapse.
            QTimer::singleShot(0, this, [this, guard] {
                if (guard)
                    SelectionDidChange(guard);
            });
        }
    }
    if (mDisableNotifyOnExpandCollapse > 0)
        return;
    // The library keeps the state, and RefreshSection reads it to open the row again after the
    // next update.
    if (CategoryItem* item = mRootCats[section].model->ItemOf(index); item && item->Category())
        WBSetCategoryExpanded(item->Category(), expanded);
    AdjustTableHeight(section);
    if (expanded)
        if (ResultListModel* results = mTab.ResultModel())
            results->Reload();
}

// Relevance limit

double CategoriesController::RelevanceSliderValue() const
{
    // The slider's whole steps map evenly onto kRelevanceMin to kRelevanceMax. The result is a
    // power of ten, not a count: a value of 3 means about 1000 items.
    return kRelevanceMin + (kRelevanceMax - kRelevanceMin) * mRelevanceSlider->value() / kRelevanceSteps;
}

// The inverse of RelevanceSliderValue. Values beyond the ends are clamped to them, and one that is
// not finite, such as the logarithm of a negative limit, leaves the slider alone.
void CategoriesController::SetRelevanceSliderValue(double value)
{
    const double fraction = (value - kRelevanceMin) / (kRelevanceMax - kRelevanceMin);
    if (!std::isfinite(fraction))
        return;
    // Without the block, a position set by code would start the timer and apply itself as a new
    // limit.
    const QSignalBlocker block(mRelevanceSlider);
    mRelevanceSlider->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kRelevanceSteps)));
}

// Rounds to a step that grows with the number: 37 gives 40, 250 gives 300 and 2600 gives 3000.
// Above kMaxShownLimit the result is 0, no limit, so 10000 means all items while 9999 still rounds
// to 10000. A number below 5 rounds to 0 as well.
int CategoriesController::RoundLimit(double n)
{
    if (!(n <= kMaxShownLimit)) // also a NaN
        return 0;
    const int value = static_cast<int>(n);
    if (value >= 2001)
        return (value + 500) / 1000 * 1000;
    if (value >= 201)
        return (value + 50) / 100 * 100;
    return (value + 5) / 10 * 10;
}

// Snaps the value to a whole pixel of the track before raising ten to it. From 1 to 4 on a track
// of 100 pixels, the value 2 falls on pixel 33, which is 1.99; that gives 97.7 and rounds to 100.
// Without a track or a range the value is used as it is.
int CategoriesController::CalcMaxResults(double value, double min, double max, double track)
{
    double exponent = value;
    if (track > 0 && max > min) {
        const double pixel = std::floor((value - min) / (max - min) * track + 0.5);
        exponent = static_cast<float>(min + (max - min) * pixel / track);
    }
    return RoundLimit(std::pow(10.0, exponent));
}

// The track follows the slider's present width, so after a resize the same position can stand for
// a slightly different limit.
int CategoriesController::CalcMaxResults(double value) const
{
    return CalcMaxResults(value, kRelevanceMin, kRelevanceMax, mRelevanceSlider->width() - kSliderKnobRoom);
}

void CategoriesController::UpdateRelevanceField()
{
    const int limit = CalcMaxResults(RelevanceSliderValue());
    mRelevanceField->setText(limit == 0 ? Text("Show all items")
                                        : FillFormat(Text("%@ most relevant items"), {IntegerFormatter::StringForIntValue(limit)}));
}

// Called in two ways: with the slider, it updates the text and schedules the limit; with null,
// from the timer, it applies the limit to the tab.
void CategoriesController::RelevanceSliderAction(QObject* sender)
{
    UpdateRelevanceField();
    if (!sender) {
        mTab.SetMaxResults(CalcMaxResults(RelevanceSliderValue()));
        return;
    }
    // The limit applies once the slider is let go.
    if (!mRelevanceSlider->isSliderDown())
        mRelevanceTimer->start();
}

// Display texts

QString CategoriesController::LocalisePart(const QString& part)
{
    // Keys in the table are done after this step. A language key with a code is not listed and
    // still has its prefix: "!WBCategoryKind!Language!fr!" is cut to "fr" and shown as "French".
    QString text = CategoryText(part);
    if (text.startsWith(QLatin1String(kLanguagePrefix))) {
        QString code = text.mid(static_cast<int>(std::strlen(kLanguagePrefix)));
        if (code.endsWith('!'))
            code.chop(1);
        const QLocale locale(code);
        // Qt falls back to the C locale for a name it does not know; the bare code is then shown
        // instead.
        if (locale.language() != QLocale::C && code.size() >= 2) {
            const QString name = QLocale::languageToString(locale.language());
            if (!name.isEmpty())
                return name;
        }
        return code;
    }
    return text;
}

// Translates each part between separators by itself and joins them with the display separator. An
// empty part adds neither text nor a separator.
QString CategoriesController::LocaliseCategoryName(const QString& text, const QString& separator,
                                                   const QString& displaySeparator)
{
    QString built;
    for (const QString& part : text.split(separator)) {
        const QString shown = LocalisePart(part);
        if (!built.isEmpty() && !shown.isEmpty())
            built += displaySeparator;
        built += shown;
    }
    return built;
}

// The first pass handles the levels of a path, the second the parts of a list. "!WBNameMonday!,
// !WBNameMay!" matches no key as a whole and passes the first unchanged; the second makes it
// "Monday, May".
QString CategoriesController::LocaliseCategoryName(const std::string& key)
{
    const QString first = LocaliseCategoryName(QString::fromStdString(key), QStringLiteral(" | "),
                                               QStringLiteral(" \u25B8 "));
    return LocaliseCategoryName(first, QStringLiteral(", "), QStringLiteral(", "));
}
