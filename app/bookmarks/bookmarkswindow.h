#pragma once
// BookmarksWindow: the one window of the search center's history, templates
// and bookmarks. The collections list on the left picks the list shown in
// the outline on the right; the window works on the client library's lists
// in place (WBGetBookmarks) and writes the settings file on the next turn of
// the event loop after a change, so that several edits make one write.
//
// Outline items are built lazily: a folder's children are made when it is
// first expanded, so a long history or deep folders open quickly. An item
// keeps its bookmark's address (ItemBookmark); the item's parent stands for
// the enclosing folder.
//
// What leaves the window (search tabs, documents, the delete question) goes
// through BookmarksHost, filled by the application controller.
//
// Main thread only. The search center must outlive the window.

#include <QMainWindow>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "app/shell/bookmarksview.h"
#include "client/bookmarks.h"
#include "client/wimbrelsearch.h"

class QListWidget;
class QTreeWidget;
class QTreeWidgetItem;
class UserDefaults;

// Private MIME type of dragged bookmarks; the data is empty, the drop uses
// the items of the drag in progress.
inline constexpr char kBookmarkMimeType[] = "application/x-wimbrel-bookmark";

struct BookmarksHost {
    // A search tab (reused when empty) filled from a saved search; run when
    // performSearch is set. The tab marks the bookmark as run.
    std::function<void(WBBookmark& bookmark, bool performSearch)> openSearch;
    // A document: action 0 open, 1 reveal, 2 preview; notFirst is set for
    // the documents after the first of one execution.
    std::function<void(int action, const WBBookmark& bookmark, const QString& highlight, bool notFirst)>
        openDocument;
    // The delete question; true goes on. Unset: a message box.
    std::function<bool(const QString& title, const QString& message)> confirm;
};

// Row text: the name, else a folder's creation date, a document's file
// name, a search's first query.
QString BookmarkDescription(const WBBookmark& bookmark);
// The words to highlight in a bookmarked document.
std::string BookmarkHighlightString(const WBBookmark& bookmark);

class BookmarksWindow : public QMainWindow, public BookmarksView {
    Q_OBJECT
public:
    // Creates the window when none is open, then raises it.
    static BookmarksWindow* OpenBookmarksWindow(WBSearchCenterRef center, UserDefaults& defaults,
                                                BookmarksHost host);
    // The open window, or null.
    static BookmarksWindow* Instance() { return sBookmarksWindow; }
    // Shows a bookmarked document (file name, position, highlight) in a
    // preview window; notFirst: after the first document of one execution.
    // Set by the preview windows; unset, the preview action opens the
    // document in its default application.
    static std::function<void(const WBBookmark& bookmark, const QString& highlight, bool notFirst)> sPreviewDocument;

    // Reloads the outline when that collection is shown.
    void RefreshBookmarks(int collection) override;
    // Shows the collection, selects the bookmarks, optionally edits the
    // name of the single one.
    void RevealBookmarks(const std::vector<WBBookmark*>& bookmarks, int collection, bool startEditing) override;
    // One write of the settings file on the next turn of the event loop.
    void NeedsWriteSettings() override;
    // Saves the shown collection and deletes the window (later).
    void Close();

    int CurrentCollection() const { return mCurrentCollection; }
    void ShowCollection(int collection);
    QTreeWidget* Outline() const { return mOutline; }
    QListWidget* Collections() const { return mCollections; }
    int SettingsWrites() const { return mSettingsWrites; }
    static WBBookmark* ItemBookmark(const QTreeWidgetItem* item);
    // The outline item of that bookmark (built on the way), or null.
    QTreeWidgetItem* ItemForBookmark(const WBBookmark* bookmark);

    // Commands.
    // action 0 double click, 1 Return/Enter/Space, 2 middle click; option:
    // Alt held (a saved search then only fills its tab); command: Ctrl held.
    void ExecuteSelectedBookmarks(int action, bool option, bool command = false);
    void ClearSelectedBookmarks();
    void AddBookmarkFolder();
    void SetGlobalSearchTemplate();
    void RenameBookmark(QTreeWidgetItem* item, const QString& name);
    // Menu validation of "addBookmarkFolder:", "delete:",
    // "setGlobalSearchTemplate:"; every other command is enabled.
    bool ValidateCommand(const QString& command) const;

    // Drag and drop. A drag starts with the items' minimal cover.
    void StartDrag(const std::vector<QTreeWidgetItem*>& items);
    // Drop into the outline: target null for the top level, index -1 for a
    // drop on the target itself. IgnoreAction when refused.
    Qt::DropAction ValidateOutlineDrop(QTreeWidgetItem* target, int index, bool option) const;
    bool AcceptOutlineDrop(QTreeWidgetItem* target, int index, bool option);
    // Drop on a collections row (onRow false: between rows).
    Qt::DropAction ValidateCollectionDrop(int row, bool onRow, bool option) const;
    bool AcceptCollectionDrop(int row, bool onRow, bool option);
    const std::vector<QTreeWidgetItem*>& DraggedItems() const { return mDraggedItems; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    BookmarksWindow(WBSearchCenterRef center, UserDefaults& defaults, BookmarksHost host);
    ~BookmarksWindow() override;

    std::vector<WBBookmark*>& List(int collection) const;
    std::vector<WBBookmark*>& SiblingList(const QTreeWidgetItem* item) const;
    void ReloadOutline();
    void Populate(QTreeWidgetItem* item);
    QTreeWidgetItem* MakeItem(WBBookmark* bookmark, QTreeWidgetItem* parent);
    void UpdateItem(QTreeWidgetItem* item);
    std::vector<QTreeWidgetItem*> SelectedItemsInOrder() const;
    void DragBookmarkItems(bool copy, QTreeWidgetItem* target, int index, std::vector<WBBookmark*>* destination);
    void WriteSettings();

    static BookmarksWindow* sBookmarksWindow;

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    BookmarksHost mHost;
    QListWidget* mCollections;
    QTreeWidget* mOutline;
    int mCurrentCollection = 0;
    std::vector<QTreeWidgetItem*> mDraggedItems;
    QTimer mWriteTimer;
    int mSettingsWrites = 0;
    bool mReloading = false;
    bool mClosing = false;
};
