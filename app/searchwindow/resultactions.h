#pragma once
// ResultActions: what the user does with the found documents of one search
// tab. The selected rows are opened (default application), revealed (file
// manager), shown in a detached preview window or the Quick Look panel,
// moved to the trash (the index is told), dragged as a list of file URLs,
// or kept as bookmarks; the tab's search is saved as a bookmark or a
// template. The result list's gestures (double click, middle click, Return
// or Enter, Space) run the action their user default names (0 open,
// 1 reveal, 2 detach, 3 Quick Look). The object also validates the toolbar
// items and menu commands of these actions and passes the preview's
// commands on to it.
//
// A source's files are reachable when its mounted flag is set (its
// documents are local, or its shared volume is mounted), whatever the
// local-indexer switch says.
//
// Detach, Quick Look and the bookmarks window go through replaceable hooks
// so that the application can install its own preview windows.
//
// Owned by its SearchTabController, which outlives it. Main thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

#include "app/shell/displaynames.h"
#include "client/wimbrelsearch.h"

class BookmarksView;
class DetachedPreviewWindow;
class QMenu;
class QMimeData;
class SearchTabController;
class UserDefaults;
class WBBookmark;

class ResultActions : public QObject {
    Q_OBJECT
public:
    // Action numbers of the gesture preferences.
    enum Action { kOpenAction = 0, kRevealAction = 1, kDetachAction = 2, kQuickLookAction = 3 };
    // From this many selected rows on, every action but Quick Look asks.
    static constexpr int kConfirmRowCount = 10;
    // Rows checked for reachability when the selection changes.
    static constexpr int kAccessCheckRows = 99;
    // Delay of the preview update after a selection change.
    static constexpr int kPreviewDelayMs = 250;

    // One result row shown in a preview window: the tab, the row, the text
    // to highlight, and whether it follows the first document of the action.
    using DetachHook =
        std::function<void(SearchTabController& tab, int row, const QString& highlight, bool severalDocuments)>;
    // The Quick Look panel: open state, close, show file URLs.
    struct QuickLookHooks {
        std::function<bool()> isOpen;
        std::function<void()> close;
        std::function<void(const QList<QUrl>& urls)> show;
    };
    // Defaults: a plain preview window per row; the floating QuickLookPanel;
    // no bookmarks window (the application opens it).
    static DetachHook sDetachDocument;
    static QuickLookHooks sQuickLook;
    static std::function<BookmarksView*(WBSearchCenterRef center, UserDefaults& defaults)> sOpenBookmarksWindow;

    ResultActions(SearchTabController& tab, UserDefaults& defaults);
    ~ResultActions() override;

    // Toolbar items handled by the tab.
    bool ValidateToolbarItem(const QString& identifier) const;
    void ToolbarActionWithIdentifier(const QString& identifier, bool toggleMode);
    // Menu commands ("contextOpen:", "moveToTrash:", "addBookmark:"...):
    // whether enabled, with the title and tick for those that change them.
    // Commands of the preview (occurrences, text only) go to it.
    bool ValidateMenuItem(const QString& command, QString* title = nullptr, bool* checked = nullptr) const;
    // False when the command is not one of the tab's.
    bool PerformCommand(const QString& command);
    static const QStringList& Commands();

    // Gestures of the result list.
    void ActionForTag(int action);
    void DoubleClick();
    void OtherClick();
    void HitEnter();
    void HitSpace();

    // Selection flags.
    void SelectionChanged();
    bool DetachEnabled() const { return mDetachEnabled; }
    bool PrintEnabled() const { return mPrintEnabled; }
    bool FileSelectedAndAccessible() const { return mFileSelectedAndAccessible; }

    // The drag of rows: file URLs of the reachable ones; false (nothing
    // written) when there is none.
    bool WriteRows(const std::vector<int>& rows, QMimeData* data) const;
    QMimeData* MimeDataForRows(const std::vector<int>& rows) const;

    // Saved searches: 1 a template, 2 a bookmark.
    void AddBookmarkToCollection(int kind);
    void AddDocumentBookmark();

    QMenu* ContextMenu() const { return mContextMenu; }
    // The context menu for a click at a row (-1: outside the rows: none).
    QMenu* MenuForRow(int row);
    // The keys held now (Control stands for Command); tests replace it.
    std::function<Qt::KeyboardModifiers()> mModifiers;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The flags that enable the toolbar items changed.
    void validationChanged();

private:
    struct RowFile {
        int row = -1;
        QString path;
        QString title;
        QString displayName;
        QString author;
        WBSourceRef source = nullptr;
        bool reachable = false;
    };
    bool ReadRow(int row, RowFile* file) const;
    bool ConfirmAction(const QString& verb, int count) const;
    void ActOnSelection(const QString& identifier, bool toggleMode);
    // The trash for one file: true when the file left its place.
    bool TrashFile(const RowFile& file, int* askAnswer, bool* error);
    void TellIndex(const RowFile& file) const;
    void Detach(int row, bool severalDocuments);
    BookmarksView* OpenBookmarksWindow() const;
    void BuildContextMenu();
    QString HighlightText() const;

    SearchTabController& mTab;
    UserDefaults& mDefaults;
    mutable DisplayNames mNames;
    bool mDetachEnabled = false;
    bool mPrintEnabled = false;
    bool mFileSelectedAndAccessible = false;
    QMenu* mContextMenu = nullptr;
    std::vector<QPointer<DetachedPreviewWindow>> mDetachedWindows;
};
