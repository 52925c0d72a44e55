#pragma once
// PreviewTabController: one document of a preview window. It owns a preview
// engine (PreviewController) beside a side pane with a find field, the list
// of the hits and, for a PDF, its outline with the number of hits under each
// entry. It is the engine's occurrences controller: it lists the hits,
// counts them per outline entry, keeps the outline entry of the visible page
// in bold and the page field in step, and makes the hits of an entry the
// user chose bold in the list. It supplies the window's toolbar for its kind
// of document (previewtoolbars.cpp) and its title (path and label).
//
// A tab opened from a search tab stays bound to it (the engine takes the
// result's content from it) until one of them closes; the search tab keeps
// the list of its bound tabs and detaches them when it goes.
//
// Main thread only. The window that shows the view owns the controller.

#include <QLineEdit>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>
#include <deque>
#include <vector>

#include "app/preview/occurrence.h"
#include "app/preview/occurrencescontroller.h"
#include "app/preview/previewsearchtab.h"
#include "app/preview/previewtoolbars.h"
#include "app/preview/tocitem.h"

class MoreToolbarItem;
class PreviewController;
class PreviewWindow;
class QAction;
class QListWidget;
class QMainWindow;
class QProgressBar;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class UserDefaults;
class WBBookmark;

class PreviewTabController : public QObject, public OccurrencesController {
    Q_OBJECT
public:
    // The three toolbar kinds; none for images, movies and errors.
    enum class ToolbarKind { kNone, kPDF, kWeb, kText };
    // Toolbar identifiers (their shown items are saved under them).
    static constexpr char kPDFToolbarIdentifier[] = "PDFPreviewToolbar";
    static constexpr char kWebToolbarIdentifier[] = "HTMLPreviewToolbar";
    static constexpr char kTextToolbarIdentifier[] = "TextPreviewToolbar";
    // The PDF view's settings name of every preview tab.
    static constexpr char kDetachedDefaultsName[] = "Detached";

    // searchTab: the tab the document comes from (may be null); defaults:
    // where views and toolbars keep their settings (may be null).
    PreviewTabController(PreviewSearchTab* searchTab, UserDefaults* defaults, QObject* parent = nullptr);
    ~PreviewTabController() override;

    QWidget* View() const { return mView; }
    PreviewController* GetPreviewController() const { return mPreviewController.get(); }
    PreviewSearchTab* GetSearchTabController() const { return mSearchTabObject ? mSearchTab : nullptr; }
    // The window showing the tab, or null.
    PreviewWindow* PreviewWindowController() const;

    // Ends the binding to the search tab (the tab goes away).
    void CloseTab();
    // The search tab closes: the engine no longer takes its content.
    void DetachFromSearchTabController();

    // Filling.
    void SetSearchString(const QString& text);
    // A result row of the bound search tab, or content already at hand.
    void UpdatePreviewWithContents(const MatchContent* content, int row);
    bool UpdatePreviewWithFile(const QString& path, int displayPosition);
    bool UpdatePreviewWithURL(const QUrl& url);
    // path: the local file or empty; label: the tab's text, or empty for
    // the file's display name.
    void SetTabName(const QString& path, const QString& label);
    QString FilePath() const { return mFilePath; }
    QString TabName() const { return mTabName; }
    QString FileDisplayName() const { return mFileDisplayName; }
    // The window asks for the title: path and label.
    std::function<void()> mNamesChanged;

    // Commands. Search: the given text, else the find field's.
    void Search(const QString& text = QString());
    // 1 find field, 2 next occurrence, 3 previous occurrence.
    void CustomPerformFindPanelAction(int tag);
    // Save As through the save panel; a failure is reported and the tab
    // keeps its file.
    void SaveDocumentAs();
    // The save panel: the chosen path for the suggested one, empty when
    // cancelled; tests replace it.
    std::function<QString(const QString& suggested)> mAskSavePath;
    // The copy behind it: false with a reason when it failed.
    bool SaveCopyTo(const QString& target, QString* error);
    // A document bookmark of the shown file; the bookmarks window shows it.
    void AddBookmark();
    // Shows the bookmarks window at its bookmarks, the one added (may be
    // null) selected; set by the application, unset nothing is shown.
    static std::function<void(WBSearchCenterRef center, WBBookmark* added)> sShowBookmarks;
    void PrintDocument();
    void ToggleTextOnly(int wanted = -1);
    void GoToPageFromField();
    void ZoomToField();
    // "saveDocumentAs:", "addBookmark:", "toggleTextOnly:",
    // "customPerformFindPanelAction:" (with tag), "printDocument:".
    bool ValidateMenuItem(const QString& command, int tag = 0, QString* title = nullptr) const;

    // Side pane.
    QLineEdit* FindField() const { return mSearchField; }
    QListWidget* OccurrenceTable() const { return mResultTable; }
    QTreeWidget* OutlineView() const { return mTOCTable; }
    QWidget* OutlinePane() const { return mTOCPane; }
    QWidget* SidePane() const { return mAccessorySplitPane; }
    QSplitter* MainSplitView() const { return mMainSplitview; }
    QProgressBar* Progress() const { return mProgress; }
    bool SidePaneShown() const;
    bool SidePaneCollapsed() const;
    void SetSidePaneCollapsed(bool collapsed);
    // New splitter sizes (preview, side) after the split view's width went
    // from the old sizes' sum to width: the side pane keeps its width unless
    // it is expanded and Alt (Option) is held, when the preview keeps its.
    static std::pair<int, int> ResizedPanes(std::pair<int, int> old, int width, bool sideExpanded, bool optionHeld);

    // Occurrences and outline.
    const std::deque<Occurrence>& Occurrences() const { return mOccurrences; }
    bool OccurrenceIsBold(int row) const;
    TOCItem* TOCRoot() const { return mTOCRoot.get(); }
    TOCItem* TargetTOCItem() const { return mTargetTOCItem; }
    TOCItem* HighlightedTOCItem() const { return mHighligthedTOCItem; }
    QTreeWidgetItem* OutlineItem(const TOCItem* entry) const;
    // The user chooses an outline entry (null: none).
    void ChooseTOCItem(TOCItem* entry);
    // The chosen range: from page -1 none; to page -1 the end.
    int HighlightHitsFromPage() const { return mHighlightHitsFromPage; }
    int HighlightHitsToPage() const { return mHighlightHitsToPage; }
    QLineEdit* PageField() const { return mGoToPageField; }
    QLineEdit* ZoomField() const { return mZoomToScaleField; }

    // Toolbar (previewtoolbars.cpp).
    void SetupToolbar();
    // Installs the tab's toolbar in the window (removing the one there).
    void SetToolbar(QMainWindow* window);
    QToolBar* Toolbar() const { return mToolbar; }
    ToolbarKind CurrentToolbarKind() const { return mToolbarKind; }
    static QString ToolbarIdentifier(ToolbarKind kind);
    static QStringList DefaultItemIdentifiers(ToolbarKind kind);
    static QStringList AllowedItemIdentifiers(ToolbarKind kind);
    // The item with that identifier (the first, for separators).
    QAction* ToolbarItem(const QString& identifier) const;
    QStringList VisibleToolbarItems() const;
    void SetToolbarItemVisible(const QString& identifier, bool visible);
    void ValidateToolbar();
    void ToolbarAction(const QString& identifier);
    SegmentedControl* TextOnlyControl() const { return mTogglePlainTextBtn; }
    SegmentedControl* BackForwardControl() const { return mBackForwardBtn; }

    // OccurrencesController
    void AnimateProgress(bool on) override;
    void ClearOccurrencesList() override;
    void UpdateOccurrencesWidgets(int current) override;
    void AddOccurrence(const Snippet& snippet, int page, QPointF point) override;
    void SetTOCRoot(QPdfDocument* document) override;
    void ResetHits() override;
    void AddHitForTOCItemForPage(int page, QPointF point) override;
    void ReloadTOC() override;
    void HighlightTOCItemForPage(int page, QPointF point, bool strict, bool asResponseToScroll) override;
    void SetPreviewTitle(const QString& title) override;

    // Adapts the side pane, the PDF fields and the toolbar to the shown
    // document (after every preview).
    void Setup();

private:
    void BuildView();
    void BuildToolbarControls();
    void UpdatePageToCache(int page);
    void HighlightTargetTOCItem(TOCItem* target);
    void RebuildOutline();
    void AddOutlineItems(TOCItem* parent, QTreeWidgetItem* under);
    void RefreshOutlineItem(QTreeWidgetItem* item);
    void OutlineSelectionChanged();
    void OccurrenceSelectionChanged();
    void RefreshOccurrenceRows();
    void UpdateZoomField();
    void ShowToolbarMenu(const QPoint& at);
    void SaveToolbarConfiguration() const;
    void ShowFontPanel();

    // The bound search tab, while its object lives.
    PreviewSearchTab* mSearchTab;
    QPointer<QObject> mSearchTabObject;
    UserDefaults* mDefaults;
    std::unique_ptr<PreviewController> mPreviewController;
    QString mFilePath;
    QString mTabName;
    QString mFileDisplayName;
    // A deque: a vector of many hits would be copied whole as it grows.
    std::deque<Occurrence> mOccurrences;
    std::unique_ptr<TOCItem> mTOCRoot;
    std::vector<TOCItem*> mPageToTOCCache;
    TOCItem* mTargetTOCItem = nullptr;
    TOCItem* mHighligthedTOCItem = nullptr;
    int mHighlightHitsFromPage = -1;
    QPointF mHighlightHitsFromPoint;
    int mHighlightHitsToPage = -1;
    QPointF mHighlightHitsToPoint;
    int mDisableViewToTOCNavigation = 0;
    bool mPreviewBoxRightBorderHidden = false;
    bool mChangingOccurrenceSelection = false;
    bool mChangingOutlineSelection = false;

    QPointer<QWidget> mView;
    QSplitter* mMainSplitview = nullptr;
    QWidget* mPreviewBox = nullptr;
    QWidget* mAccessorySplitPane = nullptr;
    QLineEdit* mSearchField = nullptr;
    QProgressBar* mProgress = nullptr;
    QListWidget* mResultTable = nullptr;
    QWidget* mTOCPane = nullptr;
    QTreeWidget* mTOCTable = nullptr;
    int mSideWidth = 0;

    // Toolbar and its kept controls (owned by the toolbar once it exists,
    // else by the tab).
    QPointer<QToolBar> mToolbar;
    ToolbarKind mToolbarKind = ToolbarKind::kNone;
    ToolbarItems mToolbarItems;
    std::vector<MoreToolbarItem*> mControlItems;
    QPointer<SegmentedControl> mTogglePlainTextBtn;
    QPointer<SegmentedControl> mBackForwardBtn;
    QPointer<QLineEdit> mGoToPageField;
    QPointer<QLineEdit> mZoomToScaleField;
};
