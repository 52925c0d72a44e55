/*
 * Shows one of three bookmark collections as a tree and edits the search center's own lists of
 * WBBookmark pointers in place. Each row keeps the address of its entry, so structural changes
 * follow one pattern: alter the list, call ReloadOutline to build new rows, then
 * NeedsWriteSettings to save from the event loop. Keys, clicks and drags reach BookmarkOutline or
 * CollectionsList, which hand them to the window; a drag passes through StartDrag, a validating
 * method and DragBookmarkItems. mReloading tells the outline's signal handlers that the code, not
 * the user, is changing rows.
 */
#include "app/bookmarks/bookmarkswindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QUrl>

#include <algorithm>
#include <functional>

#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"

namespace {

// The address of the row's WBBookmark, stored as a number. The row does not own the entry.
constexpr int kBookmarkRole = Qt::UserRole;
// Set once a row's children have been made, so Populate does not add them twice.
constexpr int kPopulatedRole = Qt::UserRole + 1;
constexpr int kNameColumn = 0;
constexpr int kTemplateColumn = 1;

// An item counts as below itself, which lets the drop check refuse a folder dropped on itself with
// the same test. A null item gives false.
bool IsBelow(const QTreeWidgetItem* item, const QTreeWidgetItem* ancestor)
{
    for (const QTreeWidgetItem* p = item; p; p = p->parent()) {
        if (p == ancestor)
            return true;
    }
    return false;
}

// The indexes leading from list to target, depth first without recursion.
bool FindPath(const std::vector<WBBookmark*>& list, const WBBookmark* target, std::vector<size_t>& path)
{
    // Each level holds a list and the index of the next entry to look at in it. For a list A, F
    // with X and Y inside F, searching Y leaves the outer index at 2 and the inner one at 1, so
    // the path is 1, 1.
    std::vector<std::pair<const std::vector<WBBookmark*>*, size_t>> stack{{&list, 0}};
    while (!stack.empty()) {
        auto& [current, index] = stack.back();
        if (index >= current->size()) {
            stack.pop_back();
            continue;
        }
        const WBBookmark* bookmark = (*current)[index];
        if (bookmark == target) {
            // Outer levels have moved past the folder they descend into.
            path.clear();
            for (size_t i = 0; i + 1 < stack.size(); ++i)
                path.push_back(stack[i].second - 1);
            path.push_back(index);
            return true;
        }
        // Must come before the push: push_back may move the stack's storage, after which index
        // refers to nothing.
        ++index;
        if (!bookmark->subBookmarks.empty())
            stack.push_back({&bookmark->subBookmarks, 0});
    }
    return false;
}

}  // namespace

// A name given by the user wins; otherwise the text comes from what the entry holds: a folder's
// date, a document's file name without its directory, or a search's first query. Other kinds, and
// a search without queries, give an empty string.
QString BookmarkDescription(const WBBookmark& bookmark)
{
    if (!bookmark.name.empty())
        return QString::fromStdString(bookmark.name);
    switch (bookmark.kind) {
    case kBookmarkDayFolder:
        return QLocale().toString(QDateTime::fromSecsSinceEpoch(bookmark.dateCreated).date(), QLocale::LongFormat);
    case kBookmarkDocument:
        return QFileInfo(QString::fromStdString(bookmark.fileName)).fileName();
    case kBookmarkSearch:
        return bookmark.queries.empty() ? QString() : QString::fromStdString(bookmark.queries.front().string);
    default:
        return QString();
    }
}

std::string BookmarkHighlightString(const WBBookmark& bookmark)
{
    // A stored highlight text is used as it is, and the queries are then not looked at.
    if (!bookmark.highlightString.empty())
        return bookmark.highlightString;
    std::string text;
    for (const WBQuery& query : bookmark.queries) {
        // Bit 0: the document text; 3 and 5 exclude words.
        if (!(query.fields & 1u) || query.searchOperator == 3 || query.searchOperator == 5)
            continue;
        if (!text.empty())
            text += ' ';
        // Operator 2 keeps its words together in quotes: a query for red and an operator 2 query
        // for blue sky give red "blue sky".
        if (query.searchOperator == 2)
            text += '"' + query.string + '"';
        else
            text += query.string;
    }
    return text;
}

// The outline: keys, clicks and drags go to the window.
class BookmarkOutline : public QTreeWidget {
public:
    explicit BookmarkOutline(BookmarksWindow* window) : QTreeWidget(window), mWindow(window) {}

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Clear:
            mWindow->ClearSelectedBookmarks();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Action 1 stands for the keyboard and picks the Enter settings for documents. The
            // event is not passed on, so the tree does not react to these keys as well.
            mWindow->ExecuteSelectedBookmarks(1, event->modifiers() & Qt::AltModifier,
                                              event->modifiers() & Qt::ControlModifier);
            return;
        default:
            QTreeWidget::keyPressEvent(event);
        }
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        if (item && event->button() == Qt::LeftButton && columnAt(event->position().toPoint().x()) == kTemplateColumn) {
            // The window's commands work on the selection, so the clicked row is made the whole
            // selection first.
            setCurrentItem(item, kNameColumn, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // This rebuilds the outline and deletes the rows, item among them, so nothing may use
            // item after the call.
            mWindow->SetGlobalSearchTemplate();
            return;
        }
        if (item && event->button() == Qt::MiddleButton) {
            setCurrentItem(item, kNameColumn, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // Action 2, the middle click, has its own setting for what happens to a document.
            mWindow->ExecuteSelectedBookmarks(2, event->modifiers() & Qt::AltModifier);
            return;
        }
        QTreeWidget::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && itemAt(event->position().toPoint())) {
            // Not passed to the base class, which would open or close a folder by itself and so
            // undo the toggle that ExecuteSelectedBookmarks makes.
            mWindow->ExecuteSelectedBookmarks(0, event->modifiers() & Qt::AltModifier);
            return;
        }
        QTreeWidget::mouseDoubleClickEvent(event);
    }
    // Replaces the base method, which would remove the dragged rows after a move. Here the window
    // alone changes the lists and builds the rows anew, so the result of exec is not needed.
    void startDrag(Qt::DropActions) override
    {
        const QList<QTreeWidgetItem*> selected = selectedItems();
        mWindow->StartDrag(std::vector<QTreeWidgetItem*>(selected.begin(), selected.end()));
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        // The data is empty and only marks the drag as one of bookmarks. The dragged rows
        // themselves are kept by the window, put there by StartDrag.
        data->setData(kBookmarkMimeType, QByteArray());
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    }
    // Where a drop at pos goes: the folder (null: the top level) and the
    // child index, -1 for a drop on the folder itself.
    void DropPlace(const QPoint& pos, QTreeWidgetItem** target, int* index) const
    {
        QTreeWidgetItem* item = itemAt(pos);
        // Below the last row the drop appends to the top level.
        if (!item) {
            *target = nullptr;
            *index = topLevelItemCount();
            return;
        }
        const QRect rect = visualItemRect(item);
        QTreeWidgetItem* parent = item->parent();
        const int row = parent ? parent->indexOfChild(item) : indexOfTopLevelItem(item);
        // The outer quarters of a row mean before and after it, the middle means into it. For a
        // row 20 high with its top at 100 and bottom at 119, y below 105 goes before, above 114
        // goes after, and 105 to 114 is on the row.
        if (pos.y() < rect.top() + rect.height() / 4) {
            *target = parent;
            *index = row;
        } else if (pos.y() > rect.bottom() - rect.height() / 4) {
            *target = parent;
            *index = row + 1;
        } else {
            *target = item;
            *index = -1;
        }
    }
    // Shared by the move and drop events so that both judge a place alike. Drags from other
    // widgets are refused, since the window holds rows only for a drag that began in this outline.
    // On success it also sets the copy or move action on the event.
    bool Validate(QDropEvent* event)
    {
        if (event->source() != this || !event->mimeData()->hasFormat(kBookmarkMimeType))
            return false;
        QTreeWidgetItem* target = nullptr;
        int index = 0;
        DropPlace(event->position().toPoint(), &target, &index);
        const Qt::DropAction action =
            mWindow->ValidateOutlineDrop(target, index, event->modifiers() & Qt::AltModifier);
        if (action == Qt::IgnoreAction)
            return false;
        event->setDropAction(action);
        return true;
    }
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        // Only the format is checked on entry; whether the place under the pointer will do is
        // decided by each move event.
        event->mimeData()->hasFormat(kBookmarkMimeType) ? event->accept() : event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        Validate(event) ? event->accept() : event->ignore();
    }
    void dropEvent(QDropEvent* event) override
    {
        // Checked again at the drop, because the pointer and the Alt key may differ from the last
        // move event. The base class is not called, so Qt moves no rows of its own.
        if (!Validate(event)) {
            event->ignore();
            return;
        }
        QTreeWidgetItem* target = nullptr;
        int index = 0;
        DropPlace(event->position().toPoint(), &target, &index);
        event->accept();
        mWindow->AcceptOutlineDrop(target, index, event->modifiers() & Qt::AltModifier);
    }

private:
    BookmarksWindow* mWindow;
};

// The collections list accepts bookmarks dropped on a row.
class CollectionsList : public QListWidget {
public:
    explicit CollectionsList(BookmarksWindow* window) : QListWidget(window), mWindow(window) {}

protected:
    // Fills row and onRow only when it returns true; off the rows they become -1 and false. The
    // drag must come from this window's outline, whose rows the window has remembered.
    bool Place(QDropEvent* event, int* row, bool* onRow) const
    {
        if (!event->mimeData()->hasFormat(kBookmarkMimeType) || event->source() != mWindow->Outline())
            return false;
        const QPoint pos = event->position().toPoint();
        // The class name is needed below because the parameter row hides the member function of
        // that name.
        QListWidgetItem* item = itemAt(pos);
        *row = item ? QListWidget::row(item) : -1;
        *onRow = item != nullptr;
        return true;
    }
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        event->mimeData()->hasFormat(kBookmarkMimeType) ? event->accept() : event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        int row = -1;
        bool onRow = false;
        Qt::DropAction action = Qt::IgnoreAction;
        if (Place(event, &row, &onRow))
            action = mWindow->ValidateCollectionDrop(row, onRow, event->modifiers() & Qt::AltModifier);
        if (action == Qt::IgnoreAction) {
            event->ignore();
            return;
        }
        event->setDropAction(action);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override
    {
        int row = -1;
        bool onRow = false;
        const bool option = event->modifiers() & Qt::AltModifier;
        // Place has to run first: it supplies the row and onRow that the validation then reads.
        if (!Place(event, &row, &onRow) || mWindow->ValidateCollectionDrop(row, onRow, option) == Qt::IgnoreAction) {
            event->ignore();
            return;
        }
        event->setDropAction(mWindow->ValidateCollectionDrop(row, onRow, option));
        event->accept();
        mWindow->AcceptCollectionDrop(row, onRow, option);
    }

private:
    BookmarksWindow* mWindow;
};

// Null when no window is open, and from the moment one starts to close.
BookmarksWindow* BookmarksWindow::sBookmarksWindow = nullptr;
// Used for previewing a document when the host supplies no openDocument.
std::function<void(const WBBookmark&, const QString&, bool)> BookmarksWindow::sPreviewDocument;

// The arguments count only when a window is made; while one is open they are ignored and that
// window is brought to the front.
BookmarksWindow* BookmarksWindow::OpenBookmarksWindow(WBSearchCenterRef center, UserDefaults& defaults,
                                                      BookmarksHost host)
{
    if (!sBookmarksWindow)
        sShown = sBookmarksWindow = new BookmarksWindow(center, defaults, std::move(host));
    sBookmarksWindow->show();
    sBookmarksWindow->raise();
    sBookmarksWindow->activateWindow();
    return sBookmarksWindow;
}

BookmarksWindow::BookmarksWindow(WBSearchCenterRef center, UserDefaults& defaults, BookmarksHost host)
    : mCenter(center), mDefaults(defaults), mHost(std::move(host))
{
    setObjectName("BookmarksWindow");
    setWindowTitle(tr("Bookmarks"));
    // Close deletes the window itself with deleteLater, so Qt must not delete it on closing too.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The application's menus, and with them the window shortcuts.
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Menus().BuildMenuBar(menuBar());
    mDefaults.Register({{"BookmarksCollection", 0LL}});
    // The stored number is used as a list row and as a collection index, so a value outside 0 to 2
    // is pulled into that range.
    mCurrentCollection = static_cast<int>(std::clamp(mDefaults.GetInteger("BookmarksCollection"), 0LL, 2LL));

    auto* split = new QSplitter(this);
    mCollections = new CollectionsList(this);
    mCollections->setObjectName("collections");
    mCollections->setAcceptDrops(true);
    QStyle* style = QApplication::style();
    mCollections->addItem(new QListWidgetItem(style->standardIcon(QStyle::SP_FileDialogDetailedView), tr("History")));
    mCollections->addItem(new QListWidgetItem(style->standardIcon(QStyle::SP_DirIcon), tr("Templates")));
    mCollections->addItem(new QListWidgetItem(style->standardIcon(QStyle::SP_DirIcon), tr("Bookmarks")));
    // Set before the signals are connected, so this does not load the outline; the call at the end
    // of the constructor does.
    mCollections->setCurrentRow(mCurrentCollection);

    mOutline = new BookmarkOutline(this);
    mOutline->setObjectName("bookmarks");
    mOutline->setColumnCount(2);
    mOutline->setHeaderLabels({tr("Name"), QString()});
    mOutline->header()->setStretchLastSection(false);
    mOutline->header()->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    mOutline->header()->setSectionResizeMode(kTemplateColumn, QHeaderView::Fixed);
    mOutline->header()->resizeSection(kTemplateColumn, 24);
    mOutline->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mOutline->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    mOutline->setDragEnabled(true);
    mOutline->setAcceptDrops(true);
    mOutline->setDropIndicatorShown(true);
    mOutline->setDragDropMode(QAbstractItemView::DragDrop);

    split->addWidget(mCollections);
    split->addWidget(mOutline);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({150, 450});
    setCentralWidget(split);
    resize(600, 400);

    mWriteTimer.setSingleShot(true);
    // With an interval of 0 the write happens when control returns to the event loop, so several
    // changes made in one go lead to a single write.
    mWriteTimer.setInterval(0);
    connect(&mWriteTimer, &QTimer::timeout, this, &BookmarksWindow::WriteSettings);
    connect(mCollections, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1 means that no row is current. Choosing the collection already shown does not
        // rebuild the outline.
        if (row < 0 || row > 2 || row == mCurrentCollection)
            return;
        mCurrentCollection = row;
        ReloadOutline();
    });
    connect(mOutline, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        // Children are made on the first opening, including openings made by code, so this comes
        // before the mReloading test. Only the stored state is left alone during a reload.
        Populate(item);
        if (WBBookmark* bookmark = ItemBookmark(item); bookmark && !mReloading && !bookmark->expanded) {
            bookmark->expanded = true;
            NeedsWriteSettings();
        }
    });
    connect(mOutline, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (WBBookmark* bookmark = ItemBookmark(item); bookmark && !mReloading && bookmark->expanded) {
            bookmark->expanded = false;
            NeedsWriteSettings();
        }
    });
    connect(mOutline, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // This signal also comes from text and icons set by code. Without the mReloading test a
        // description, such as a folder's date, would be stored as the entry's name.
        if (!mReloading && column == kNameColumn)
            RenameBookmark(item, item->text(kNameColumn));
    });
    ReloadOutline();
}

BookmarksWindow::~BookmarksWindow()
{
    // A new window may have been opened after this one began to close, and its pointer must
    // survive this destructor.
    if (sBookmarksWindow == this)
        sShown = sBookmarksWindow = nullptr;
}

// Returns the center's own list by reference, so inserting or erasing here changes the collection
// itself. Rows do not follow until ReloadOutline runs.
std::vector<WBBookmark*>& BookmarksWindow::List(int collection) const
{
    return *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(mCenter, collection));
}

// The list that holds the item's entry: its parent folder's, or the current collection for a
// top-level row. It relies on the rows still matching the collection on show.
std::vector<WBBookmark*>& BookmarksWindow::SiblingList(const QTreeWidgetItem* item) const
{
    if (item->parent())
        return ItemBookmark(item->parent())->subBookmarks;
    return List(mCurrentCollection);
}

// Null for a null item or one without an address. The address is good only while the entry exists,
// which is why the rows are rebuilt after entries are deleted.
WBBookmark* BookmarksWindow::ItemBookmark(const QTreeWidgetItem* item)
{
    return item ? reinterpret_cast<WBBookmark*>(item->data(kNameColumn, kBookmarkRole).value<quintptr>()) : nullptr;
}

// Makes one row without its children. It does not touch the lists, and the row belongs to the
// parent or the outline it is added to.
QTreeWidgetItem* BookmarksWindow::MakeItem(WBBookmark* bookmark, QTreeWidgetItem* parent)
{
    auto* item = new QTreeWidgetItem;
    item->setData(kNameColumn, kBookmarkRole, QVariant::fromValue(reinterpret_cast<quintptr>(bookmark)));
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
    // History entries cannot be renamed, so their rows do not open an editor.
    if (mCurrentCollection != kBookmarkHistory)
        flags |= Qt::ItemIsEditable;
    if (bookmark->kind == kBookmarkDayFolder)
        flags |= Qt::ItemIsDropEnabled;
    item->setFlags(flags);
    // The expansion mark has to be forced, as the row has no child rows until it is opened;
    // without it a filled folder would look like a leaf and could not be opened.
    const bool expandable = bookmark->kind == kBookmarkDayFolder || !bookmark->subBookmarks.empty();
    item->setChildIndicatorPolicy(expandable ? QTreeWidgetItem::ShowIndicator
                                             : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    UpdateItem(item);
    if (parent)
        parent->addChild(item);
    else
        mOutline->addTopLevelItem(item);
    return item;
}

void BookmarksWindow::UpdateItem(QTreeWidgetItem* item)
{
    const WBBookmark* bookmark = ItemBookmark(item);
    // The old value is put back at the end, so a call from inside a reload does not switch the
    // guard off too early.
    const bool reloading = mReloading;
    mReloading = true;
    item->setText(kNameColumn, BookmarkDescription(*bookmark));
    QStyle* style = QApplication::style();
    switch (bookmark->kind) {
    case kBookmarkDocument:
    {
        const QFileInfo file(QString::fromStdString(bookmark->fileName));
        // A file that is gone, or has no icon of its own, gets the general file icon.
        QIcon icon = file.exists() ? QFileIconProvider().icon(file) : QIcon();
        item->setIcon(kNameColumn, icon.isNull() ? style->standardIcon(QStyle::SP_FileIcon) : icon);
        break;
    }
    case kBookmarkSearch:
        item->setIcon(kNameColumn, style->standardIcon(QStyle::SP_FileDialogContentsView));
        break;
    case kBookmarkDayFolder:
        item->setIcon(kNameColumn, style->standardIcon(QStyle::SP_DirIcon));
        break;
    default:
        item->setIcon(kNameColumn, QIcon());
    }
    item->setIcon(kTemplateColumn, bookmark->globalSearchTemplate ? style->standardIcon(QStyle::SP_DialogApplyButton)
                                                                  : QIcon());
    item->setToolTip(kTemplateColumn, bookmark->globalSearchTemplate ? tr("System Menu Search Template") : QString());
    mReloading = reloading;
}

// Makes the child rows of one level, once. The mark stays set, so entries added to the folder
// later show up only after ReloadOutline has made a fresh row.
void BookmarksWindow::Populate(QTreeWidgetItem* item)
{
    if (item->data(kNameColumn, kPopulatedRole).toBool())
        return;
    const bool reloading = mReloading;
    mReloading = true;
    item->setData(kNameColumn, kPopulatedRole, true);
    for (WBBookmark* child : ItemBookmark(item)->subBookmarks)
        MakeItem(child, item);
    mReloading = reloading;
}

void BookmarksWindow::ReloadOutline()
{
    mReloading = true;
    // These point at rows that the next line deletes.
    mDraggedItems.clear();
    mOutline->clear();
    std::vector<QTreeWidgetItem*> expand;
    for (WBBookmark* bookmark : List(mCurrentCollection)) {
        QTreeWidgetItem* item = MakeItem(bookmark, nullptr);
        if (bookmark->expanded)
            expand.push_back(item);
    }
    // Expanded folders open with their expanded children, without recursion.
    while (!expand.empty()) {
        // Each folder is filled before its children are looked at, as they have no rows until
        // then. A folder whose parent is closed is not reached here; it keeps its stored state.
        QTreeWidgetItem* item = expand.back();
        expand.pop_back();
        Populate(item);
        item->setExpanded(true);
        for (int i = 0; i < item->childCount(); ++i) {
            if (ItemBookmark(item->child(i))->expanded)
                expand.push_back(item->child(i));
        }
    }
    mOutline->clearSelection();
    mReloading = false;
}

void BookmarksWindow::ShowCollection(int collection)
{
    // The row change signal does the rest: it sets mCurrentCollection and reloads before this call
    // returns.
    mCollections->setCurrentRow(collection);
}

void BookmarksWindow::RefreshBookmarks(int collection)
{
    if (collection == mCurrentCollection)
        ReloadOutline();
}

// Turns the entry's path in the lists into a row, opening the folders on the way. For the path 2,
// 0 it takes the third top-level row, fills and opens it, and returns its first child. The rows
// must match the lists, so call it after ReloadOutline, not between a list change and the reload.
QTreeWidgetItem* BookmarksWindow::ItemForBookmark(const WBBookmark* bookmark)
{
    std::vector<size_t> path;
    if (!FindPath(List(mCurrentCollection), bookmark, path))
        return nullptr;
    QTreeWidgetItem* item = nullptr;
    for (size_t index : path) {
        if (item) {
            Populate(item);
            item->setExpanded(true);
            item = item->child(static_cast<int>(index));
        } else {
            item = mOutline->topLevelItem(static_cast<int>(index));
        }
        if (!item)
            return nullptr;
    }
    return item;
}

void BookmarksWindow::RevealBookmarks(const std::vector<WBBookmark*>& bookmarks, int collection, bool startEditing)
{
    // Switched first, because ItemForBookmark searches the current collection only. Entries not
    // found there are passed over.
    if (collection != mCurrentCollection)
        ShowCollection(collection);
    mOutline->clearSelection();
    QTreeWidgetItem* found = nullptr;
    for (const WBBookmark* bookmark : bookmarks) {
        if (QTreeWidgetItem* item = ItemForBookmark(bookmark)) {
            item->setSelected(true);
            mOutline->scrollToItem(item);
            found = item;
        }
    }
    // The editor opens only for a single entry, since just one name can be edited at a time.
    if (startEditing && bookmarks.size() == 1 && found)
        mOutline->editItem(found, kNameColumn);
}

// Walks the tree rather than asking for selectedItems, whose order is not fixed. A folder comes
// before its children.
std::vector<QTreeWidgetItem*> BookmarksWindow::SelectedItemsInOrder() const
{
    std::vector<QTreeWidgetItem*> items;
    for (QTreeWidgetItemIterator it(mOutline, QTreeWidgetItemIterator::Selected); *it; ++it)
        items.push_back(*it);
    return items;
}

// Goes from the lowest selected row up. Folders toggle and documents open during the walk;
// searches are collected and started after it.
void BookmarksWindow::ExecuteSelectedBookmarks(int action, bool option, bool command)
{
    const std::vector<QTreeWidgetItem*> items = SelectedItemsInOrder();
    // Searches run after the walk: running one files it in the history,
    // which may delete the entry it repeats and reloads the outline.
    std::vector<std::pair<WBBookmark, bool>> searches;
    bool first = true;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        WBBookmark* bookmark = ItemBookmark(*it);
        // True for all but the first entry handled, whatever the kinds, and passed on with each
        // document.
        const bool notFirst = !first;
        first = false;
        switch (bookmark->kind) {
        case kBookmarkDayFolder:
            (*it)->setExpanded(!(*it)->isExpanded());
            break;
        case kBookmarkSearch:
            bookmark->UpdateDateRun();
            // A copy, made after the run date is updated so that it carries the new date.
            // Templates are opened without being run; elsewhere the Alt key holds the search back.
            searches.emplace_back(*bookmark, mCurrentCollection == kBookmarkTemplates ? false : !option);
            break;
        case kBookmarkDocument: {
            const char* key = action == 2 ? "ResultListMiddleClick"
                              : action == 1 ? (command ? "ResultListCommandEnter" : "ResultListEnter")
                                            : "ResultListDoubleClick";
            const long long what = mDefaults.GetInteger(key);
            // A setting outside 0 to 2 makes the click or key do nothing for documents.
            if (what < 0 || what > 2)
                break;
            const QString highlight = QString::fromStdString(BookmarkHighlightString(*bookmark));
            if (mHost.openDocument) {
                mHost.openDocument(static_cast<int>(what), *bookmark, highlight, notFirst);
            } else {
                const QString path = QString::fromStdString(bookmark->fileName);
                // 0 opens the file, 1 shows it in its folder and 2 previews it, or opens it when
                // there is no previewer.
                if (what == 0)
                    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
                else if (what == 1)
                    RevealInFinder(path);
                else if (sPreviewDocument)
                    sPreviewDocument(*bookmark, highlight, notFirst);
                else
                    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
            }
            break;
        }
        default:
            break;
        }
    }
    for (auto& [search, performSearch] : searches)
        if (mHost.openSearch)
            mHost.openSearch(search, performSearch);
}

void BookmarksWindow::ClearSelectedBookmarks()
{
    const std::vector<QTreeWidgetItem*> items = SelectedItemsInOrder();
    if (items.empty())
        return;
    // Each chosen entry by its address and what it holds: one dropped while
    // the question is up may leave its address to an entry filed since.
    struct Chosen {
        // Only compared, not followed, since the entry behind it may be gone by the time it is
        // used.
        const WBBookmark* at;
        int32_t kind;
        int64_t dateCreated;
        std::string name;
        std::string fileName;
        std::vector<std::string> queries;
        // Takes an entry that is in the lists now. The address is compared first; the contents
        // then tell the chosen entry from a new one that was given the same address.
        bool Is(const WBBookmark* entry) const
        {
            if (entry != at || entry->kind != kind || entry->dateCreated != dateCreated || entry->name != name ||
                entry->fileName != fileName || entry->queries.size() != queries.size())
                return false;
            for (size_t i = 0; i < queries.size(); ++i)
                if (entry->queries[i].string != queries[i])
                    return false;
            return true;
        }
    };
    std::vector<Chosen> chosen;
    for (const QTreeWidgetItem* item : items) {
        const WBBookmark* bookmark = ItemBookmark(item);
        if (!bookmark)
            continue;
        Chosen entry{bookmark, bookmark->kind, bookmark->dateCreated, bookmark->name, bookmark->fileName, {}};
        for (const WBQuery& query : bookmark->queries)
            entry.queries.push_back(query.string);
        chosen.push_back(std::move(entry));
    }
    // Indexed by collection, so the order must match the rows of the collections list.
    static const char* const kWords[] = {"history items", "template items", "bookmark items"};
    const QString title = tr("Do you really want to delete %1 %2?")
                              .arg(QLocale().toString(static_cast<qlonglong>(items.size())),
                                   tr(kWords[mCurrentCollection]));
    const QString message = tr("There is no undo available.");
    bool go = false;
    if (mHost.confirm) {
        go = mHost.confirm(title, message);
    } else {
        QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
        box.setInformativeText(message);
        QPushButton* remove = box.addButton(tr("Delete"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(remove);
        // exec runs an event loop, so rows and entries may vanish while it waits. From here on
        // only the copies in chosen are used, not items.
        box.exec();
        // Cancel or closing the box leaves another button or none, and both count as no.
        go = box.clickedButton() == remove;
    }
    if (!go)
        return;
    // From the last row up: a selected child goes before its folder. Each
    // is looked for in the lists as they are now: while the question was
    // up a search filed in the history may have made the outline anew (its
    // rows deleted) and merged or dropped entries.
    std::function<bool(std::vector<WBBookmark*>&, const Chosen&)> remove =
        [&remove](std::vector<WBBookmark*>& list, const Chosen& bookmark) {
            for (auto entry = list.begin(); entry != list.end(); ++entry) {
                if (bookmark.Is(*entry)) {
                    delete *entry;
                    list.erase(entry);
                    return true;
                }
                if (remove((*entry)->subBookmarks, bookmark))
                    return true;
            }
            return false;
        };
    // An entry that is no longer found is skipped.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
        remove(List(mCurrentCollection), *it);
    ReloadOutline();
    NeedsWriteSettings();
}

void BookmarksWindow::AddBookmarkFolder()
{
    if (mCurrentCollection == kBookmarkHistory)
        return;
    // The list takes over the folder once it is inserted, so it is not deleted here.
    auto* folder = new WBBookmark;
    folder->kind = kBookmarkDayFolder;
    std::vector<WBBookmark*>& list = List(mCurrentCollection);
    list.insert(list.begin(), folder);
    // The new folder needs a row before RevealBookmarks can find it, select it and open the name
    // editor.
    ReloadOutline();
    RevealBookmarks({folder}, mCurrentCollection, true);
    NeedsWriteSettings();
}

void BookmarksWindow::SetGlobalSearchTemplate()
{
    const std::vector<QTreeWidgetItem*> items = SelectedItemsInOrder();
    if (mCurrentCollection != kBookmarkTemplates || items.empty())
        return;
    for (WBBookmark* bookmark : List(kBookmarkTemplates))
        bookmark->globalSearchTemplate = false;
    for (QTreeWidgetItem* item : items)
        ItemBookmark(item)->globalSearchTemplate = true;
    // Comes after the flags are set, because it deletes the rows that items points to.
    ReloadOutline();
    NeedsWriteSettings();
}

// Clearing the name is allowed: UpdateItem then shows the description again, so a document at
// /docs/report.txt reads report.txt. That text change is guarded by mReloading and does not come
// back here as another rename.
void BookmarksWindow::RenameBookmark(QTreeWidgetItem* item, const QString& name)
{
    WBBookmark* bookmark = ItemBookmark(item);
    if (!bookmark || mCurrentCollection == kBookmarkHistory)
        return;
    bookmark->name = name.toStdString();
    UpdateItem(item);
    NeedsWriteSettings();
}

// Tells whether a menu command applies to the current state. Commands not named here are allowed.
bool BookmarksWindow::ValidateCommand(const QString& command) const
{
    if (command == "addBookmarkFolder:")
        return mCurrentCollection != kBookmarkHistory;
    if (command == "delete:")
        return !mOutline->selectedItems().isEmpty();
    if (command == "setGlobalSearchTemplate:")
        return mCurrentCollection == kBookmarkTemplates && mOutline->selectedItems().size() == 1;
    return true;
}

void BookmarksWindow::StartDrag(const std::vector<QTreeWidgetItem*>& items)
{
    // The minimal cover: the items with no ancestor among the items, in
    // display order.
    mDraggedItems.clear();
    // Going through the whole outline gives the display order, which the given items need not
    // have.
    for (QTreeWidgetItemIterator it(mOutline); *it; ++it) {
        if (std::find(items.begin(), items.end(), *it) == items.end())
            continue;
        bool covered = false;
        // If a folder and an entry inside it are both selected, only the folder is kept: it takes
        // its contents along, and moving the entry too would pull it out of the folder.
        for (QTreeWidgetItem* p = (*it)->parent(); p && !covered; p = p->parent())
            covered = std::find(items.begin(), items.end(), p) != items.end();
        if (!covered)
            mDraggedItems.push_back(*it);
    }
}

// Decides between copy, move and refusal without changing anything. The target is a folder or null
// for the top level, and the index is a child position or -1 for the folder itself.
Qt::DropAction BookmarksWindow::ValidateOutlineDrop(QTreeWidgetItem* target, int index, bool option) const
{
    // The order of the history cannot be changed by dragging.
    if (mDraggedItems.empty() || mCurrentCollection == kBookmarkHistory)
        return Qt::IgnoreAction;
    if (!target && index == -1)
        return Qt::IgnoreAction;
    if (target && ItemBookmark(target)->kind != kBookmarkDayFolder)
        return Qt::IgnoreAction;
    // An open folder shows its rows, so the drop has to name a place among them.
    if (target && index == -1 && target->isExpanded())
        return Qt::IgnoreAction;
    // A folder put inside itself or one of its own subfolders would leave the tree and hang in a
    // loop. Copies are refused there too.
    for (const QTreeWidgetItem* dragged : mDraggedItems) {
        if (target && IsBelow(target, dragged))
            return Qt::IgnoreAction;
    }
    return option ? Qt::CopyAction : Qt::MoveAction;
}

bool BookmarksWindow::AcceptOutlineDrop(QTreeWidgetItem* target, int index, bool option)
{
    // Asked again, so the drop stands on its own check even when called without an earlier
    // validation.
    const Qt::DropAction action = ValidateOutlineDrop(target, index, option);
    if (action == Qt::IgnoreAction)
        return false;
    DragBookmarkItems(action == Qt::CopyAction, target, index, nullptr);
    return true;
}

// Accepts a drop on the row of another collection except the history, and refuses it when a
// dragged entry is a document.
Qt::DropAction BookmarksWindow::ValidateCollectionDrop(int row, bool onRow, bool option) const
{
    if (mDraggedItems.empty() || row < 0 || row > 2 || row == mCurrentCollection || row == kBookmarkHistory ||
        !onRow)
        return Qt::IgnoreAction;
    for (const QTreeWidgetItem* dragged : mDraggedItems) {
        if (ItemBookmark(dragged)->kind == kBookmarkDocument)
            return Qt::IgnoreAction;
    }
    // Out of the history entries are copied, so dragging one into the templates or bookmarks does
    // not take it from the history.
    return option || mCurrentCollection == kBookmarkHistory ? Qt::CopyAction : Qt::MoveAction;
}

bool BookmarksWindow::AcceptCollectionDrop(int row, bool onRow, bool option)
{
    const Qt::DropAction action = ValidateCollectionDrop(row, onRow, option);
    if (action == Qt::IgnoreAction)
        return false;
    // Index 0 puts the entries at the front of the other collection, in the order they were
    // dragged.
    DragBookmarkItems(action == Qt::CopyAction, nullptr, 0, &List(row));
    return true;
}

// Puts the dragged entries, or copies of them, into one list as a block in display order. The rows
// stay as they were until the reload at the end, so parent and SiblingList remain usable in the
// loop. A destination is another collection's list and takes precedence over target.
void BookmarksWindow::DragBookmarkItems(bool copy, QTreeWidgetItem* target, int index,
                                        std::vector<WBBookmark*>* destination)
{
    // A drop on a closed folder itself becomes its first child.
    if (index < 0)
        index = 0;
    // This reference stays good while entries move: the lists hold pointers, so erasing one does
    // not shift the folder that owns this list.
    std::vector<WBBookmark*>& into =
        destination ? *destination : target ? ItemBookmark(target)->subBookmarks : List(mCurrentCollection);
    std::vector<WBBookmark*> inserted;
    const std::vector<QTreeWidgetItem*> dragged = mDraggedItems;
    for (QTreeWidgetItem* item : dragged) {
        WBBookmark* bookmark = ItemBookmark(item);
        if (copy) {
            bookmark = new WBBookmark(*bookmark);
        } else {
            std::vector<WBBookmark*>& from = SiblingList(item);
            auto found = std::find(from.begin(), from.end(), bookmark);
            if (found == from.end())
                continue;
            const int position = static_cast<int>(found - from.begin());
            from.erase(found);
            // Taking an entry out ahead of the drop place shifts that place down by one, but only
            // within the same list. With A, B, C, D and A dropped at 3, before D, the index
            // becomes 2 and the result is B, C, A, D.
            if (!destination && item->parent() == target && position < index)
                --index;
        }
        // Keeps the position within the list, so an index past its end appends.
        const int at = std::min(index, static_cast<int>(into.size()));
        into.insert(into.begin() + at, bookmark);
        inserted.push_back(bookmark);
        // The next entry goes right after this one. Dropping A and C of A, B, C, D at 4 gives B,
        // C, D, A and then B, D, A, C.
        index = at + 1;
    }
    ReloadOutline();
    // Entries sent to another collection have no rows in this outline to select. For the others
    // ItemForBookmark also opens the folder they landed in.
    if (!destination) {
        for (const WBBookmark* bookmark : inserted) {
            if (QTreeWidgetItem* item = ItemForBookmark(bookmark))
                item->setSelected(true);
        }
    }
    NeedsWriteSettings();
}

void BookmarksWindow::NeedsWriteSettings()
{
    // Starting a running timer restarts it, so a further change does not add a second write.
    mWriteTimer.start();
}

void BookmarksWindow::WriteSettings()
{
    // For the direct call from Close: without it the pending timer would write the same settings
    // again.
    mWriteTimer.stop();
    ++mSettingsWrites;
    WBWriteSearchCenterSettings(mCenter);
}

void BookmarksWindow::Close()
{
    // closeEvent may queue this more than once before the window is deleted.
    if (mClosing)
        return;
    mClosing = true;
    // A pending write is made now rather than lost.
    if (mWriteTimer.isActive())
        WriteSettings();
    // Read back by the constructor, so the next window opens on the same collection.
    mDefaults.SetInteger("BookmarksCollection", mCurrentCollection);
    // Cleared now and not only in the destructor, so that opening the window again before the
    // deletion makes a new one instead of showing this one.
    if (sBookmarksWindow == this)
        sShown = sBookmarksWindow = nullptr;
    hide();
    deleteLater();
}

void BookmarksWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    // Put off to the event loop so that the close event is finished first. With this as the
    // context the call is dropped if the window is deleted before then.
    QTimer::singleShot(0, this, &BookmarksWindow::Close);
}
