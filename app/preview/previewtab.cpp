/*
 * Builds and runs one preview tab: the document on the left and, on the right, a collapsible pane
 * with a find field, the list of hits and the outline. The filling methods set path and names,
 * hand the document to the preview controller and end in Setup, which fits pane and toolbar to
 * what is now shown. Choosing a hit or an outline entry sends the controller to that place, while
 * positions reported to the tab mark rows. The changing-selection flags and the navigation counter
 * keep one direction from setting off the other. Rows, page cache and marks hold plain pointers
 * into the outline tree owned by mTOCRoot, so they are dropped together with it.
 */
#include "app/preview/previewtab.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QKeySequence>
#include <QTreeWidgetItemIterator>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QSaveFile>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"
#include "app/preview/previewwindow.h"
#include "app/shell/displaynames.h"
#include "app/shell/searchcentercontroller.h"
#include "client/bookmarks.h"

namespace {

// Width of the side pane when it first shows.
constexpr int kSidePaneWidth = 240;
// Copy buffer of Save As.
constexpr qint64 kCopyChunk = 1 << 20;
// Roles of an occurrence row: where its hit is and its colour.
constexpr int kHitStartRole = Qt::UserRole + 1;
constexpr int kHitLengthRole = Qt::UserRole + 2;
constexpr int kHitColorRole = Qt::UserRole + 3;
// The outline entry of an outline row.
constexpr int kEntryRole = Qt::UserRole;
// Above every point of a page (page coordinates grow downwards).
constexpr double kPageTop = -1e9;

// The key doubles as the English text, since translate() returns it unchanged when no translation
// is installed.
QString Text(const char* table, const char* key)
{
    return QCoreApplication::translate(table, key);
}

// An occurrence row: its snippet with the hit on its colour.
class SnippetDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        // The style draws the row without its text, so background, selection and focus look
        // native. The text is then painted once, by the document below.
        const QString text = item.text;
        item.text.clear();
        QStyle* style = item.widget ? item.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);
        // Both values are held inside the text, so left() and mid() cut it into three parts that
        // add up to the whole. With 10 characters, a start of 8 and a length of 5 become 8 and 2;
        // a row without the roles gives 0 and 0.
        const int start = std::clamp(index.data(kHitStartRole).toInt(), 0, static_cast<int>(text.size()));
        const int length = std::clamp(index.data(kHitLengthRole).toInt(), 0, static_cast<int>(text.size()) - start);
        const QColor color = HighlightColor(index.data(kHitColorRole).toInt());
        QTextDocument document;
        document.setDefaultFont(item.font);
        document.setDocumentMargin(2);
        // Snippets come from documents, so each part is escaped and a "<" in it stays text. The
        // four values go in by one arg() call: chained calls would replace a "%2" that happens to
        // stand in the snippet.
        document.setHtml(QStringLiteral("<span>%1<span style=\"background-color:%2\">%3</span>%4</span>")
                             .arg(text.left(start).toHtmlEscaped(), color.name(),
                                  text.mid(start, length).toHtmlEscaped(), text.mid(start + length).toHtmlEscaped()));
        painter->save();
        // The document draws from its own origin, so the painter is moved to the row's corner. The
        // clip is set after that, in the row's coordinates, and cuts off a snippet longer than the
        // row.
        painter->translate(item.rect.topLeft());
        painter->setClipRect(QRect(QPoint(0, 0), item.rect.size()));
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = item.palette;
        if (item.state & QStyle::State_Selected)
            context.palette.setColor(QPalette::Text, item.palette.color(QPalette::HighlightedText));
        document.documentLayout()->draw(painter, context);
        painter->restore();
    }
};

// A split view that tells its owner after each resize.
class PreviewSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;
    // Gets the width from before the resize and runs after the splitter has already laid out its
    // panes for the new one. May be empty.
    std::function<void(int oldWidth)> mResized;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QSplitter::resizeEvent(event);
        // The first resize of a widget has an invalid old size (-1), and there is no earlier
        // layout to carry over.
        if (mResized && event->oldSize().width() > 0)
            mResized(event->oldSize().width());
    }
};

// The row holds its entry as an integer and does not own it: the pointer is good only as long as
// the tree in mTOCRoot. A null row, or one without the data, gives null.
TOCItem* EntryOf(const QTreeWidgetItem* item)
{
    return item ? reinterpret_cast<TOCItem*>(item->data(0, kEntryRole).value<quintptr>()) : nullptr;
}

} // namespace

// Shared by all tabs and empty until someone sets it; AddBookmark tests it before the call.
std::function<void(WBSearchCenterRef, WBBookmark*)> PreviewTabController::sShowBookmarks;

// The order matters: BuildView puts the controller's container view into the layout, so the
// controller comes first, and Setup needs the finished widgets, so it comes last. Without a search
// tab nothing is registered and the tab works on its own.
PreviewTabController::PreviewTabController(PreviewSearchTab* searchTab, UserDefaults* defaults, QObject* parent)
    : QObject(parent), mSearchTab(searchTab), mSearchTabObject(searchTab ? searchTab->TabObject() : nullptr),
      mDefaults(defaults)
{
    mPreviewController = std::make_unique<PreviewController>(searchTab, defaults);
    mPreviewController->SetOccurrencesController(this);
    // Returns an empty string when the user cancels, which SaveDocumentAs takes as "do nothing".
    // Being a replaceable function, it lets saving run without the panel.
    mAskSavePath = [this](const QString& suggested) {
        const QFileInfo info(suggested);
        QFileDialog panel(mView ? mView->window() : nullptr, Text("PreviewTab", "Save As"), info.path());
        panel.setObjectName(QStringLiteral("SaveAsPanel"));
        panel.setAcceptMode(QFileDialog::AcceptSave);
        // Added when the typed name has no suffix: for report.pdf, typing "copy" gives copy.pdf.
        panel.setDefaultSuffix(info.suffix());
        panel.selectFile(info.fileName());
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return QString();
        return panel.selectedFiles().constFirst();
    };
    BuildView();
    connect(mPreviewController.get(), &PreviewController::highlightingFinished, this,
            &PreviewTabController::ValidateToolbar);
    if (searchTab)
        searchTab->RegisterPreviewTab(this);
    Setup();
}

// First the search tab forgets this tab, then the controller is told to stop reporting to it, and
// only then are controller and widgets destroyed, so nothing calls into a half-destroyed tab.
// Toolbar and view are guarded pointers: one already deleted by its parent reads as null, and
// deleting null does nothing.
PreviewTabController::~PreviewTabController()
{
    CloseTab();
    mPreviewController->SetOccurrencesController(nullptr);
    mPreviewController->Close();
    mPreviewController.reset();
    delete mToolbar.data();
    delete mView.data();
}

void PreviewTabController::BuildView()
{
    mView = new QWidget;
    mView->setObjectName(QStringLiteral("PreviewTabView"));
    auto* layout = new QHBoxLayout(mView);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new PreviewSplitter(Qt::Horizontal, mView);
    mMainSplitview = splitter;
    mMainSplitview->setObjectName(QStringLiteral("mMainSplitview"));
    layout->addWidget(mMainSplitview);

    mPreviewBox = new QWidget(mMainSplitview);
    mPreviewBox->setObjectName(QStringLiteral("mPreviewBox"));
    auto* box = new QVBoxLayout(mPreviewBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(mPreviewController->GetContainerView());

    mAccessorySplitPane = new QWidget(mMainSplitview);
    mAccessorySplitPane->setObjectName(QStringLiteral("mAccessorySplitPane"));
    auto* side = new QVBoxLayout(mAccessorySplitPane);
    side->setContentsMargins(4, 4, 4, 4);
    mSearchField = new QLineEdit(mAccessorySplitPane);
    mSearchField->setObjectName(QStringLiteral("mSearchField"));
    mSearchField->setPlaceholderText(Text("PreviewTab", "Find"));
    mSearchField->setClearButtonEnabled(true);
    // Called without text, Search takes the words from the field.
    connect(mSearchField, &QLineEdit::returnPressed, this, [this] { Search(); });
    side->addWidget(mSearchField);
    mProgress = new QProgressBar(mAccessorySplitPane);
    mProgress->setObjectName(QStringLiteral("mProgress"));
    // An empty range makes the bar a busy indicator, as the length of a search is not known.
    mProgress->setRange(0, 0);
    mProgress->setTextVisible(false);
    mProgress->setMaximumHeight(6);
    mProgress->hide();
    side->addWidget(mProgress);

    auto* lists = new QSplitter(Qt::Vertical, mAccessorySplitPane);
    mResultTable = new QListWidget(lists);
    mResultTable->setObjectName(QStringLiteral("mResultTable"));
    // The list does not take ownership of a delegate, so the list is also made its parent.
    mResultTable->setItemDelegate(new SnippetDelegate(mResultTable));
    mResultTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // This signal also comes when code changes the row, which is why such places set
    // mChangingOccurrenceSelection first.
    connect(mResultTable, &QListWidget::currentRowChanged, this, &PreviewTabController::OccurrenceSelectionChanged);
    mTOCPane = new QWidget(lists);
    mTOCPane->setObjectName(QStringLiteral("mTOCPane"));
    auto* toc = new QVBoxLayout(mTOCPane);
    toc->setContentsMargins(0, 0, 0, 0);
    mTOCTable = new QTreeWidget(mTOCPane);
    mTOCTable->setObjectName(QStringLiteral("mTOCTable"));
    mTOCTable->setColumnCount(2);
    mTOCTable->setHeaderLabels({Text("PreviewTab", "Outline"), Text("PreviewTab", "Hits")});
    mTOCTable->header()->setStretchLastSection(false);
    mTOCTable->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    mTOCTable->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    connect(mTOCTable, &QTreeWidget::itemSelectionChanged, this, &PreviewTabController::OutlineSelectionChanged);
    // Opening or closing a row can change which ancestor has to stand in for the marked entry. The
    // work waits until the tree has finished its own handling, and mTargetTOCItem is read only
    // then, so an outline replaced in between leaves null here and not a stale pointer.
    auto remark = [this] {
        QTimer::singleShot(0, this, [this] { HighlightTargetTOCItem(mTargetTOCItem); });
    };
    connect(mTOCTable, &QTreeWidget::itemExpanded, this, remark);
    connect(mTOCTable, &QTreeWidget::itemCollapsed, this, remark);
    toc->addWidget(mTOCTable);
    mTOCPane->hide();
    side->addWidget(lists, 1);

    // Find, find next and previous, bookmark: the tab's own keys.
    const std::pair<QKeySequence, std::function<void()>> keys[] = {
        {QKeySequence::Find, [this] { CustomPerformFindPanelAction(1); }},
        {QKeySequence::FindNext, [this] { CustomPerformFindPanelAction(2); }},
        {QKeySequence::FindPrevious, [this] { CustomPerformFindPanelAction(3); }},
        {QKeySequence(QStringLiteral("Ctrl+D")), [this] { AddBookmark(); }},
    };
    for (const auto& [sequence, command] : keys) {
        auto* action = new QAction(mView);
        action->setShortcut(sequence);
        // The keys work only while the focus is inside this tab's view, so several tabs in one
        // window do not compete for them.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, command);
        mView->addAction(action);
    }

    // Fixes the order the rest of the class counts on: index 0 of sizes() is the preview, index 1
    // the side pane.
    mMainSplitview->addWidget(mPreviewBox);
    mMainSplitview->addWidget(mAccessorySplitPane);
    mMainSplitview->setStretchFactor(0, 1);
    mMainSplitview->setStretchFactor(1, 0);
    mMainSplitview->setCollapsible(0, false);
    mMainSplitview->setCollapsible(1, true);
    mMainSplitview->setSizes({600, kSidePaneWidth});
    mSideWidth = kSidePaneWidth;
    // Comes from dragging the handle, not from setSizes. A width of 0 is not kept, so that the
    // pane can reopen at the width it had before it was collapsed.
    connect(mMainSplitview, &QSplitter::splitterMoved, this, [this] {
        if (mMainSplitview->sizes().value(1) > 0)
            mSideWidth = mMainSplitview->sizes().value(1);
    });
    // By now the splitter has spread the new width in its own way, so the old layout is worked out
    // again from the old width less the handle and from mSideWidth. ResizedPanes then decides
    // which pane takes the difference.
    splitter->mResized = [this](int oldWidth) {
        const QList<int> sizes = mMainSplitview->sizes();
        const int handle = mMainSplitview->handleWidth();
        const int width = sizes.value(0) + sizes.value(1);
        const int oldPanes = std::max(0, oldWidth - handle);
        const bool expanded = SidePaneShown() && !SidePaneCollapsed();
        const bool option = (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0;
        const int side = expanded ? std::min(mSideWidth, oldPanes) : sizes.value(1);
        const auto [preview, sidePane] = ResizedPanes({oldPanes - side, side}, width, expanded, option);
        mMainSplitview->setSizes({preview, sidePane});
    };
}

// Binding.

PreviewWindow* PreviewTabController::PreviewWindowController() const
{
    // A view not yet placed in a window is its own window(), so the cast fails and the result is
    // null, as it is in a window of another kind.
    return mView ? qobject_cast<PreviewWindow*>(mView->window()) : nullptr;
}

// Only takes the tab off the search tab's list; view and controller live on until the destructor,
// which calls this again.
void PreviewTabController::CloseTab()
{
    if (PreviewSearchTab* searchTab = GetSearchTabController())
        searchTab->UnregisterPreviewTab(this);
}

// The controller lets go first, then the tab clears both of its own references. The document stays
// on show; from here on AddBookmark falls back on the shared search center.
void PreviewTabController::DetachFromSearchTabController()
{
    mPreviewController->DetachFromSearchTabController();
    mSearchTab = nullptr;
    mSearchTabObject = nullptr;
}

// Filling.

void PreviewTabController::SetSearchString(const QString& text)
{
    mPreviewController->SetSearchString(text);
    mSearchField->setText(text);
}

// Path and label come from the row's match data. With no search tab, a negative row or a failed
// lookup both stay empty, but the content is still passed to the controller.
void PreviewTabController::UpdatePreviewWithContents(const MatchContent* content, int row)
{
    mFilePath.clear();
    QString path;
    QString label;
    PreviewSearchTab* searchTab = GetSearchTabController();
    WBSearchRef search = searchTab ? searchTab->GetSearchRef() : nullptr;
    const char* itemPath = nullptr;
    const char* title = nullptr;
    const char* displayName = nullptr;
    const char* author = nullptr;
    WBSourceRef source = nullptr;
    if (search && row >= 0 &&
        WBGetMatchInfos(search, row, true, nullptr, &itemPath, &title, &displayName, &author, nullptr, nullptr,
                        nullptr, &source, nullptr, nullptr, nullptr, nullptr)) {
        SearchCenterController* application = SearchCenterController::SharedInstance();
        // Stands in when there is no application controller; it has to live as long as the
        // reference bound to it.
        DisplayNames local;
        DisplayNames& names = application ? application->Names() : local;
        label = names.DisplayNameForPath(itemPath ? itemPath : "", title ? title : "", displayName ? displayName : "",
                                         author ? author : "");
        // Cleared to zero, so a match without a source counts as not mounted.
        WBSourceInfos infos{};
        if (source)
            WBGetSourceInfos(source, &infos);
        // Only the file of a mounted source gives the tab a path. Without one, Save As does
        // nothing and no bookmark is made of the document.
        if (infos.mounted)
            path = QString::fromUtf8(itemPath ? itemPath : "");
    }
    mFilePath = path;
    SetTabName(path, label);
    mPreviewController->UpdatePreviewWithContents(content, row);
    Setup();
}

// Path and name are set before the controller tries the file and stay set when it returns false.
// Setup runs in both cases, because the earlier preview may be gone either way.
bool PreviewTabController::UpdatePreviewWithFile(const QString& path, int displayPosition)
{
    mFilePath = path;
    SetTabName(path, QString());
    const bool handled = mPreviewController->UpdatePreviewWithFile(path, displayPosition);
    Setup();
    return handled;
}

// There is no file behind a URL, so the path is cleared. The address serves as the name until
// SetPreviewTitle brings a title.
bool PreviewTabController::UpdatePreviewWithURL(const QUrl& url)
{
    mFilePath.clear();
    SetTabName(QString(), url.toString());
    const bool handled = mPreviewController->UpdatePreviewWithURL(url);
    Setup();
    return handled;
}

// The label wins; without one the name is the last part of the path, so /docs/a.pdf shows as
// a.pdf. With neither, the name is empty. The listener is told on every call, even when nothing
// changed.
void PreviewTabController::SetTabName(const QString& path, const QString& label)
{
    mTabName = path;
    mFileDisplayName = !label.isEmpty() ? label : (path.isEmpty() ? QString() : QFileInfo(path).fileName());
    if (mNamesChanged)
        mNamesChanged();
}

// A document's own title is used only when the tab has no path; a file keeps the name it was
// given.
void PreviewTabController::SetPreviewTitle(const QString& title)
{
    if (mTabName.isEmpty() && !title.isEmpty())
        SetTabName(QString(), title);
}

// Commands.

void PreviewTabController::Search(const QString& text)
{
    const QString words = text.isEmpty() ? mSearchField->text() : text;
    if (words.isEmpty())
        return;
    // Setting the same text again would still move the cursor and drop the field's undo history.
    if (mSearchField->text() != words)
        mSearchField->setText(words);
    // The old hits have to go before the search starts, since new ones are appended and found
    // again by row number.
    ClearOccurrencesList();
    mPreviewController->SetSearchString(words);
    mPreviewController->StartSearching();
    PreviewWindows::SetFindText(words);
}

void PreviewTabController::CustomPerformFindPanelAction(int tag)
{
    const int row = mResultTable->currentRow();
    switch (tag) {
    case 1:
        SetSidePaneCollapsed(false);
        mSearchField->setFocus();
        break;
    case 2:
        // Changing the current row is what moves the preview, through OccurrenceSelectionChanged.
        // With nothing selected the row is -1, so "next" goes to row 0. Neither direction wraps
        // around.
        if (row + 1 < mResultTable->count())
            mResultTable->setCurrentRow(row + 1);
        break;
    case 3:
        if (row > 0)
            mResultTable->setCurrentRow(row - 1);
        break;
    default:
        break;
    }
}

// The error pointer must not be null; it is written only when the result is false.
bool PreviewTabController::SaveCopyTo(const QString& target, QString* error)
{
    if (target.isEmpty()) {
        *error = Text("PreviewTab", "No file name was given.");
        return false;
    }
    const QFileInfo from(mFilePath);
    const QFileInfo to(target);
    // Canonical paths resolve links, so a link to the document counts as the document itself and
    // there is nothing to copy. The canonical path of a missing file is empty, hence the test for
    // existence first.
    if (to.exists() && from.canonicalFilePath() == to.canonicalFilePath())
        return true;
    QFile source(mFilePath);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    // Written aside and renamed at the end: a failed copy leaves the target
    // as it was.
    QSaveFile copy(target);
    if (!copy.open(QIODevice::WriteOnly)) {
        *error = copy.errorString();
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kCopyChunk);
        // An empty read is a failure only when the file also reports an error; otherwise it passes
        // through the write below as zero bytes.
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError) {
            *error = source.errorString();
            copy.cancelWriting();
            return false;
        }
        // Catches a short write as well as the -1 of a failed one.
        if (copy.write(chunk) != chunk.size()) {
            *error = copy.errorString();
            copy.cancelWriting();
            return false;
        }
    }
    // Only here does the copy take the target's name, and errors held back until the final flush
    // show up here too.
    if (!copy.commit()) {
        *error = copy.errorString();
        return false;
    }
    return true;
}

// After a successful save the tab goes over to the copy: later saves and bookmarks refer to the
// new file, though the preview is not loaded again. A cancelled or failed save leaves path and
// name alone.
void PreviewTabController::SaveDocumentAs()
{
    if (mFilePath.isEmpty())
        return;
    const QString target = mAskSavePath(mFilePath);
    if (target.isEmpty())
        return;
    QString error;
    if (!SaveCopyTo(target, &error)) {
        QMessageBox alert(QMessageBox::Warning, Text("PreviewTab", "The document could not be saved."),
                          Text("PreviewTab", "The document could not be saved."), QMessageBox::Ok,
                          mView ? mView->window() : nullptr);
        alert.setInformativeText(QStringLiteral("%1\n%2").arg(QDir::toNativeSeparators(target), error));
        alert.exec();
        return;
    }
    mFilePath = target;
    SetTabName(target, QString());
}

// Uses the search tab's center if there is one, else the shared one. Without a path or name no
// bookmark is made, but the bookmarks are still shown, with a null bookmark.
void PreviewTabController::AddBookmark()
{
    PreviewSearchTab* searchTab = GetSearchTabController();
    WBSearchCenterRef center = searchTab ? searchTab->Center() : nullptr;
    if (!center)
        center = SearchCenterController::SearchCenterRef();
    if (!center)
        return;
    WBBookmark* bookmark = nullptr;
    if (!mFilePath.isEmpty() && !mFileDisplayName.isEmpty()) {
        bookmark = new WBBookmark;
        // The search fills the bookmark first, so that the document's own values set below win
        // where both give one.
        if (searchTab && searchTab->GetSearchRef())
            WBSetBookmarkFromSearch(searchTab->GetSearchRef(), nullptr, bookmark);
        bookmark->kind = kBookmarkDocument;
        bookmark->fileName = mFilePath.toStdString();
        bookmark->name = mFileDisplayName.toStdString();
        bookmark->position = mPreviewController->CurrentPosition();
        bookmark->highlightString = mSearchField->text().toStdString();
        WBAddDocumentBookmark(center, kBookmarkBookmarks, bookmark, false);
    }
    // The bookmark is used again after it was added, so WBAddDocumentBookmark must leave it alive.
    if (sShowBookmarks)
        sShowBookmarks(center, bookmark);
}

void PreviewTabController::PrintDocument()
{
    mPreviewController->PrintDocument();
}

// The outline is cleared before the switch, since its entries point into the view being left.
void PreviewTabController::ToggleTextOnly(int wanted)
{
    SetTOCRoot(nullptr);
    mPreviewController->ToggleTextOnly(wanted);
    Setup();
}

// The field counts pages from 1, CurrentPage from 0. In a document of 10 pages "10" is accepted;
// "0", "11" or "abc" put the current page's number back.
void PreviewTabController::GoToPageFromField()
{
    if (MorePDFView* view = mPreviewController->PdfView(); view && mGoToPageField) {
        bool ok = false;
        const int number = mGoToPageField->text().trimmed().toInt(&ok);
        if (ok && number >= 1 && number <= view->PageCount())
            view->GoToOtherPage(number);
        else
            mGoToPageField->setText(QString::number(view->CurrentPage() + 1));
    }
}

void PreviewTabController::ZoomToField()
{
    if (MorePDFView* view = mPreviewController->PdfView(); view && mZoomToScaleField) {
        view->ZoomToField(mZoomToScaleField->text());
        UpdateZoomField();
    }
}

// A scale of 1.25 shows as 125. The field is left alone while it has the focus, so what the user
// is typing is not overwritten.
void PreviewTabController::UpdateZoomField()
{
    if (MorePDFView* view = mPreviewController->PdfView(); view && mZoomToScaleField && !mZoomToScaleField->hasFocus())
        mZoomToScaleField->setText(QString::number(qRound(view->ScaleFactor() * 100)));
}

// Commands not named here are enabled. The title may be null and is written only for the bookmark
// command. With 5 hits and the last one selected, "next" is off and "previous" on.
bool PreviewTabController::ValidateMenuItem(const QString& command, int tag, QString* title) const
{
    if (command == QLatin1String("toggleTextOnly:"))
        return mPreviewController->TextOnlyToggleable();
    if (command == QLatin1String("saveDocumentAs:"))
        return !mFilePath.isEmpty();
    if (command == QLatin1String("customPerformFindPanelAction:")) {
        const int row = mResultTable->currentRow();
        switch (tag) {
        case 1: return true;
        case 2: return row >= 0 && row + 1 < mResultTable->count();
        case 3: return row > 0;
        default: return false;
        }
    }
    if (command == QLatin1String("addBookmark:")) {
        if (title)
            *title = Text("SearchPanelController", "Add Document Bookmark");
        return !mFilePath.isEmpty() && !mFileDisplayName.isEmpty();
    }
    return true;
}

// Side pane.

bool PreviewTabController::SidePaneShown() const
{
    // Asks for the pane's own hidden state: isVisible() would also be false while the window
    // itself is not yet shown.
    return !mAccessorySplitPane->isHidden();
}

bool PreviewTabController::SidePaneCollapsed() const
{
    // A hidden pane has size 0 too, so this tells a collapsed pane apart only together with
    // SidePaneShown.
    return mMainSplitview->sizes().value(1) == 0;
}

// Shows a hidden pane first, even when it is to be collapsed. Expanding a pane that already has a
// width changes nothing.
void PreviewTabController::SetSidePaneCollapsed(bool collapsed)
{
    if (!SidePaneShown())
        mAccessorySplitPane->show();
    const QList<int> sizes = mMainSplitview->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (collapsed) {
        if (sizes.value(1) > 0)
            mSideWidth = sizes.value(1);
        mMainSplitview->setSizes({total, 0});
    } else if (sizes.value(1) == 0) {
        // The pane gets its remembered width but at most half of the room: with 240 remembered, a
        // total of 840 gives 600 and 240, a total of 400 gives 200 and 200.
        const int side = std::min(mSideWidth > 0 ? mSideWidth : kSidePaneWidth, std::max(total / 2, 1));
        mMainSplitview->setSizes({total - side, side});
    }
    mMainSplitview->update();
}

// The preview takes the whole change, unless the side pane is open and the option key held. From
// 600 and 240, a new width of 940 gives 700 and 240, or 600 and 340 with the key. No pane goes
// below 0.
std::pair<int, int> PreviewTabController::ResizedPanes(std::pair<int, int> old, int width, bool sideExpanded,
                                                      bool optionHeld)
{
    const int change = width - (old.first + old.second);
    if (sideExpanded && optionHeld)
        return {old.first, std::max(0, old.second + change)};
    return {std::max(0, old.first + change), old.second};
}

// Occurrences.

void PreviewTabController::AnimateProgress(bool on)
{
    mProgress->setVisible(on);
}

// Row n of the table is mOccurrences[n], so both are emptied together. The flag keeps row changes
// during the clearing from moving the preview.
void PreviewTabController::ClearOccurrencesList()
{
    mOccurrences = std::deque<Occurrence>();
    mChangingOccurrenceSelection = true;
    mResultTable->clear();
    mChangingOccurrenceSelection = false;
}

// The occurrence is stored before its row is made, because OccurrenceIsBold looks it up by index.
void PreviewTabController::AddOccurrence(const Snippet& snippet, int page, QPointF point)
{
    mOccurrences.push_back({snippet, page, point});
    auto* row = new QListWidgetItem(snippet.text);
    row->setData(kHitStartRole, snippet.hitStart);
    row->setData(kHitLengthRole, snippet.hitLength);
    row->setData(kHitColorRole, snippet.colorIndex);
    if (OccurrenceIsBold(static_cast<int>(mOccurrences.size()) - 1)) {
        QFont font = row->font();
        font.setBold(true);
        row->setFont(font);
    }
    mChangingOccurrenceSelection = true;
    mResultTable->addItem(row);
    mChangingOccurrenceSelection = false;
}

// Marks the current hit without jumping to it again, which the flag prevents. An index outside the
// list changes no row and only refreshes the toolbar.
void PreviewTabController::UpdateOccurrencesWidgets(int current)
{
    if (current >= 0 && current < mResultTable->count()) {
        mChangingOccurrenceSelection = true;
        mResultTable->setCurrentRow(current);
        mResultTable->scrollToItem(mResultTable->item(current));
        mChangingOccurrenceSelection = false;
    }
    ValidateToolbar();
}

// Bold marks the hits inside the chosen outline entry. A negative first page means that no range
// is set; a negative last page means that it runs to the end of the document.
bool PreviewTabController::OccurrenceIsBold(int row) const
{
    if (mHighlightHitsFromPage < 0 || row < 0 || static_cast<size_t>(row) >= mOccurrences.size())
        return false;
    const int toPage = mHighlightHitsToPage < 0 ? INT_MAX : mHighlightHitsToPage;
    return mOccurrences[static_cast<size_t>(row)].IsInRange(mHighlightHitsFromPage, mHighlightHitsFromPoint, toPage,
                                                            mHighlightHitsToPoint);
}

void PreviewTabController::RefreshOccurrenceRows()
{
    for (int row = 0; row < mResultTable->count(); ++row) {
        QListWidgetItem* item = mResultTable->item(row);
        QFont font = item->font();
        // Setting a font repaints the row, so only rows whose state changed are touched.
        if (font.bold() != OccurrenceIsBold(row)) {
            font.setBold(OccurrenceIsBold(row));
            item->setFont(font);
        }
    }
}

// While the counter is up, the scrolling caused by the jump does not move the mark in the outline;
// see HighlightTOCItemForPage.
void PreviewTabController::OccurrenceSelectionChanged()
{
    const int row = mResultTable->currentRow();
    if (mChangingOccurrenceSelection || row < 0)
        return;
    mChangingOccurrenceSelection = true;
    ++mDisableViewToTOCNavigation;
    mPreviewController->GoToOccurrence(row);
    --mDisableViewToTOCNavigation;
    mChangingOccurrenceSelection = false;
    ValidateToolbar();
}

// Outline.

void PreviewTabController::SetTOCRoot(QPdfDocument* document)
{
    // Frees every entry, so all that points into the tree is cleared with it: page cache, target,
    // mark and, in RebuildOutline, the rows. A null document stops at that and leaves the outline
    // empty.
    mTOCRoot.reset();
    mPageToTOCCache.clear();
    mTargetTOCItem = nullptr;
    mHighligthedTOCItem = nullptr;
    mHighlightHitsFromPage = -1;
    if (document) {
        const TOCItem::Outline outline = TOCItem::OutlineOf(document);
        mTOCRoot = TOCItem::FromOutline(outline);
    }
    RebuildOutline();
    // A single top entry would show as one closed line, so it is opened.
    if (mTOCRoot && mTOCRoot->Children().size() == 1)
        if (QTreeWidgetItem* only = OutlineItem(mTOCRoot->Children().front().get()))
            only->setExpanded(true);
}

void PreviewTabController::RebuildOutline()
{
    // Clearing the tree can change its selection, which must not be taken for a choice by the
    // user.
    mChangingOutlineSelection = true;
    mTOCTable->clear();
    if (mTOCRoot)
        AddOutlineItems(mTOCRoot.get(), nullptr);
    mChangingOutlineSelection = false;
}

// Goes down the tree depth first, so rows stand in reading order. The root has no row of its own;
// its children become the top rows.
void PreviewTabController::AddOutlineItems(TOCItem* parent, QTreeWidgetItem* under)
{
    for (const auto& child : parent->Children()) {
        auto* item = under ? new QTreeWidgetItem(under) : new QTreeWidgetItem(mTOCTable);
        item->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(child.get())));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        RefreshOutlineItem(item);
        AddOutlineItems(child.get(), item);
    }
}

// Walks all rows and compares pointers only, so the entry is not read. The root, null and entries
// without a row give null.
QTreeWidgetItem* PreviewTabController::OutlineItem(const TOCItem* entry) const
{
    if (!entry)
        return nullptr;
    for (QTreeWidgetItemIterator it(mTOCTable); *it; ++it)
        if (EntryOf(*it) == entry)
            return *it;
    return nullptr;
}

void PreviewTabController::RefreshOutlineItem(QTreeWidgetItem* item)
{
    const TOCItem* entry = EntryOf(item);
    if (!entry)
        return;
    item->setText(0, entry->Label());
    // An entry with 3 hits of its own and 4 below it shows 7, so a closed row still tells of hits
    // inside it. The cast comes before the addition and makes the sum 64 bits wide.
    item->setText(1, QLocale().toString(static_cast<qulonglong>(entry->SelfHits()) + entry->DescendantsHits()));
    QFont font = item->font(0);
    font.setBold(entry == mHighligthedTOCItem);
    item->setFont(0, font);
}

void PreviewTabController::ResetHits()
{
    if (!mTOCRoot)
        return;
    mTOCRoot->ResetHits();
    ReloadTOC();
}

// Only counts; the rows show the new numbers after ReloadTOC, which spares a walk over the tree
// for each hit.
void PreviewTabController::AddHitForTOCItemForPage(int page, QPointF point)
{
    if (!mTOCRoot || page < 0)
        return;
    UpdatePageToCache(page);
    TOCItem* top = mPageToTOCCache[static_cast<size_t>(page)];
    if (TOCItem* entry = top ? top->FindTOCItem(page, point) : nullptr)
        entry->AddHits(1);
}

void PreviewTabController::ReloadTOC()
{
    for (QTreeWidgetItemIterator it(mTOCTable); *it; ++it)
        RefreshOutlineItem(*it);
}

// Entry i of the cache is the outline entry found for a point above everything on page i, from
// which exact lookups start. It is filled in page order, each search starting at the previous
// page's entry, or at the root when that is null. With 3 pages cached, asking for page 5 adds 3, 4
// and 5. Needs a root, which both callers check.
void PreviewTabController::UpdatePageToCache(int page)
{
    while (static_cast<int>(mPageToTOCCache.size()) <= page) {
        const size_t i = mPageToTOCCache.size();
        TOCItem* start = i > 0 && mPageToTOCCache[i - 1] ? mPageToTOCCache[i - 1] : mTOCRoot.get();
        mPageToTOCCache.push_back(start->FindTOCItem(static_cast<int>(i), QPointF(0, kPageTop)));
    }
}

// A report that comes from scrolling is ignored for the outline while the tab itself is making a
// jump; page field and toolbar follow in any case.
void PreviewTabController::HighlightTOCItemForPage(int page, QPointF point, bool strict, bool asResponseToScroll)
{
    if (!(asResponseToScroll && mDisableViewToTOCNavigation > 0) && mTOCRoot && page >= 0) {
        UpdatePageToCache(page);
        TOCItem* top = mPageToTOCCache[static_cast<size_t>(page)];
        TOCItem* target = top ? top->FindTOCItem(page, point) : nullptr;
        if (!target) {
            // Nothing covers a place before the first entry, so the first one is marked.
            if (!mTOCRoot->Children().empty())
                target = mTOCRoot->Children().front().get();
        } else if (!strict && target->NextFlat() && target->NextFlat()->DestinationPage() == page) {
            // Unless the caller is strict, an entry that begins further down the same page is
            // preferred: if chapter 3 starts on the page where chapter 2 ends, chapter 3 is
            // marked.
            target = target->NextFlat();
        }
        HighlightTargetTOCItem(target);
    }
    if (mGoToPageField)
        mGoToPageField->setText(QString::number(page + 1));
    ValidateToolbar();
}

// Marks the entry or, when it sits in a closed row, the ancestor that stands for it. With 2 open
// and 2.1 closed, target 2.1.3 puts the mark on 2.1. The real target is kept, so opening 2.1 moves
// the mark down again. Null removes the mark.
void PreviewTabController::HighlightTargetTOCItem(TOCItem* target)
{
    mTargetTOCItem = target;
    TOCItem* bold = target;
    while (bold && bold->Parent() && bold->Parent() != mTOCRoot.get()) {
        QTreeWidgetItem* parentRow = OutlineItem(bold->Parent());
        if (parentRow && parentRow->isExpanded())
            break;
        bold = bold->Parent();
    }
    if (bold == mHighligthedTOCItem)
        return;
    // RefreshOutlineItem compares with mHighligthedTOCItem to choose the font, so the member has
    // to change before either row is refreshed.
    QTreeWidgetItem* oldRow = OutlineItem(mHighligthedTOCItem);
    mHighligthedTOCItem = bold;
    if (oldRow)
        RefreshOutlineItem(oldRow);
    if (QTreeWidgetItem* row = OutlineItem(bold)) {
        RefreshOutlineItem(row);
        mTOCTable->scrollToItem(row);
    }
}

// Selects the row, which also makes the preview go there through OutlineSelectionChanged, unlike
// the mark above. A null entry clears the selection and with it the bold range.
void PreviewTabController::ChooseTOCItem(TOCItem* entry)
{
    if (QTreeWidgetItem* row = OutlineItem(entry))
        mTOCTable->setCurrentItem(row);
    else
        mTOCTable->clearSelection();
}

void PreviewTabController::OutlineSelectionChanged()
{
    if (mChangingOutlineSelection)
        return;
    const QList<QTreeWidgetItem*> selected = mTOCTable->selectedItems();
    TOCItem* entry = selected.isEmpty() ? nullptr : EntryOf(selected.front());
    if (!entry) {
        // With no entry chosen there is no range, and the bold rows go back to normal.
        mHighlightHitsFromPage = -1;
        RefreshOccurrenceRows();
        return;
    }
    ++mDisableViewToTOCNavigation;
    mPreviewController->GoToPage(entry->DestinationPage(), entry->DestinationPoint());
    --mDisableViewToTOCNavigation;
    mHighlightHitsFromPage = entry->DestinationPage();
    mHighlightHitsFromPoint = entry->DestinationPoint();
    // The range ends where the next entry after the whole subtree begins: for chapter 2 with 2.1
    // and 2.2 that is the start of chapter 3. After the last entry it is open to the end.
    if (TOCItem* after = entry->LastDescendant()->NextFlat()) {
        mHighlightHitsToPage = after->DestinationPage();
        mHighlightHitsToPoint = after->DestinationPoint();
    } else {
        mHighlightHitsToPage = -1;
        mHighlightHitsToPoint = QPointF();
    }
    // The first occurrence of the range at the top of the list.
    if (mResultTable->count() > 0) {
        // If no hit lies in the range, the list stays at its end.
        mResultTable->scrollToBottom();
        for (int row = 0; row < mResultTable->count(); ++row)
            if (OccurrenceIsBold(row)) {
                mResultTable->scrollToItem(mResultTable->item(row), QAbstractItemView::PositionAtTop);
                break;
            }
    }
    // The loop above reads the range, not the fonts, so it can run before the rows are redrawn.
    RefreshOccurrenceRows();
}

// Adapting the tab to the document.

void PreviewTabController::Setup()
{
    // Runs after each change of document or view, so every step here must bear repeating. The
    // outline shows only when it has entries.
    mTOCPane->setVisible(mTOCRoot && !mTOCRoot->Children().empty());
    const bool searchable = mPreviewController->SearchablePreview();
    if (searchable != SidePaneShown()) {
        mAccessorySplitPane->setVisible(searchable);
        mPreviewBoxRightBorderHidden = !searchable;
    }
    // Opens the pane again for each searchable document, even if the user had collapsed it for the
    // one before.
    if (searchable)
        SetSidePaneCollapsed(false);
    if (MorePDFView* view = mPreviewController->PdfView()) {
        if (view->DefaultsName() != QLatin1String(kDetachedDefaultsName))
            view->SetDefaultsName(QLatin1String(kDetachedDefaultsName));
        // The same view can pass through here many times; without the unique connection each page
        // change would refresh the toolbar once per pass.
        connect(view, &MorePDFView::pageChanged, this, &PreviewTabController::ValidateToolbar, Qt::UniqueConnection);
    }
    SetupToolbar();
    // Comes after SetupToolbar, so the values go into the fields of the toolbar as it now stands.
    if (MorePDFView* view = mPreviewController->PdfView()) {
        if (mGoToPageField)
            mGoToPageField->setText(QString::number(view->CurrentPage() + 1));
        UpdateZoomField();
    }
    if (mNamesChanged)
        mNamesChanged();
}
