/*
 * Turns gestures, toolbar items, menu commands and drags on a tab's result list into actions on
 * the files behind the selected rows. Gestures look up a configured tag, commands go through
 * PerformCommand, and both end in ActOnSelection for opening, revealing, detaching, previewing and
 * trashing. That method copies each row's data with ReadRow before acting, because row numbers
 * don't stay valid while a dialog runs. SelectionChanged caches the flags that the validation
 * methods read, so it has to run after each change of selection or model reset. The tab, its table
 * and its result model are borrowed and must outlive this object.
 */
#include "app/searchwindow/resultactions.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

#include "app/preview/infoviewcontroller.h"
#include "app/preview/previewcontroller.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultactionsquicklook.h"
#include "app/searchwindow/resultactionstrash.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/bookmarksview.h"
#include "app/shell/modalscope.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/formatters.h"
#include "client/bookmarks.h"
#include "foundation/platform/filespec.h"

namespace {

// Toolbar identifiers. Five of them reach ActOnSelection; the preview and index status items are
// handled in ToolbarActionWithIdentifier, and the sources and template items are only validated
// here.
constexpr char kQuickLookItem[] = "QuickLookMatchItemID";
constexpr char kOpenItem[] = "OpenMatchItemID";
constexpr char kRevealItem[] = "RevealMatchItemID";
constexpr char kPreviewItem[] = "PreviewMatchItemID";
constexpr char kDetachItem[] = "DetachMatchItemID";
constexpr char kTrashItem[] = "MoveToTrashItemID";
constexpr char kIndexStatusItem[] = "IndexStatusItemID";
constexpr char kSourcesItem[] = "SourcesItemID";
constexpr char kTemplateItem[] = "TemplateItemID";

// The menu commands that run a toolbar action.
struct CommandItem {
    const char* command;
    const char* identifier;
};
// PerformCommand looks here first. A command added to this table also needs its identifier
// recognised by ActOnSelection, which ignores identifiers it doesn't know.
constexpr CommandItem kCommandItems[] = {
    {"contextQuickLook:", kQuickLookItem}, {"contextOpen:", kOpenItem},     {"contextReveal:", kRevealItem},
    {"contextDetach:", kDetachItem},       {"moveToTrash:", kTrashItem},
};

// Commands of the preview: the information pane's and the preview's own.
constexpr char kPreviousOccurrence[] = "goToPreviousOccurrence:";
constexpr char kNextOccurrence[] = "goToNextOccurrence:";
constexpr char kToggleTextOnly[] = "toggleTextOnly:";

// The key is the English text itself, which Qt returns when no translation is installed. The
// context string has to match the one in the translation files, hence two helpers.
QString ConfirmText(const char* key)
{
    return QCoreApplication::translate("ConfirmAction", key);
}

QString PanelText(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// The result is the search center's own list, not a copy, so an insertion by the caller changes
// the bookmarks directly. Without a center it is null.
std::vector<WBBookmark*>* BookmarkList(WBSearchCenterRef center, int kind)
{
    return center ? static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kind)) : nullptr;
}

// The method of an object answering a command "name:", or an invalid one.
QMetaMethod MethodFor(const QObject* object, const QString& command)
{
    // The last character is dropped and empty parentheses added: "printDocument:" becomes
    // "printDocument()". Only methods without parameters that Qt's meta-object system knows, such
    // as slots and invokables, can match. The command must not be empty; PreviewTarget checks for
    // the colon before calling.
    const QByteArray name = command.chopped(1).toLatin1() + "()";
    const int index = object->metaObject()->indexOfMethod(name.constData());
    return index >= 0 ? object->metaObject()->method(index) : QMetaMethod();
}

// The first object from the preview's view up its parents, within the
// preview's container, that answers.
QObject* PreviewTarget(const PreviewController* preview, const QString& command)
{
    if (!preview || !command.endsWith(QLatin1Char(':')))
        return nullptr;
    const QWidget* container = preview->GetContainerView();
    // The container is asked too, and then the walk stops, so a command never reaches the objects
    // that enclose the preview.
    for (QObject* object = preview->TargetPreview(); object; object = object->parent()) {
        if (MethodFor(object, command).isValid())
            return object;
        if (object == container)
            break;
    }
    return nullptr;
}

void SelectOnly(MatchesTable* table, int row)
{
    // The Rows flag widens the selection to the whole row, which the isRowSelected tests elsewhere
    // depend on.
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace

// Static, so one set of hooks serves all tabs. An empty detach or Quick Look hook means the
// built-in window or panel is used; an empty bookmarks hook means there is no window to update.
ResultActions::DetachHook ResultActions::sDetachDocument;
ResultActions::QuickLookHooks ResultActions::sQuickLook;
std::function<BookmarksView*(WBSearchCenterRef, UserDefaults&)> ResultActions::sOpenBookmarksWindow;

// The table must already have its model, because the selection model connected below comes into
// being with it and setting another model would replace it.
ResultActions::ResultActions(SearchTabController& tab, UserDefaults& defaults)
    : mModifiers([] { return QGuiApplication::queryKeyboardModifiers(); }), mTab(tab), mDefaults(defaults)
{
    // Fallbacks for the gestures' tags. ActionForTag gives them their meaning, so the numbers and
    // its cases must stay in step.
    mDefaults.Register({{"ResultListDoubleClick", 2LL},
                        {"ResultListSpace", 3LL},
                        {"ResultListEnter", 2LL},
                        {"ResultListCommandEnter", 0LL},
                        {"ResultListMiddleClick", 1LL}});
    MatchesTable* table = mTab.GetResultTable();
    // Two filters are needed: key presses arrive at the table itself, mouse and context menu
    // events at its viewport.
    table->installEventFilter(this);
    table->viewport()->installEventFilter(this);
    table->setDragEnabled(true);
    table->setDragDropMode(QAbstractItemView::DragOnly);
    mTab.ResultModel()->mMimeDataForRows = [this](const std::vector<int>& rows) { return MimeDataForRows(rows); };
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ResultActions::SelectionChanged);
    // A new result list drops the selection without a selection change.
    connect(mTab.ResultModel(), &QAbstractItemModel::modelReset, this, &ResultActions::SelectionChanged);
    BuildContextMenu();
}

// The model's callback captures this object, so it is cleared before the object goes. Detached
// windows may outlive it and are told to let go; those already destroyed have become null
// pointers. The context menu has no parent and is deleted by hand.
ResultActions::~ResultActions()
{
    mTab.ResultModel()->mMimeDataForRows = nullptr;
    for (const QPointer<DetachedPreviewWindow>& window : mDetachedWindows)
        if (window)
            window->Detach();
    delete mContextMenu;
}

const QStringList& ResultActions::Commands()
{
    // Built on the first call and shared afterwards; the returned reference stays valid until the
    // program ends.
    static const QStringList commands = {"contextQuickLook:", "contextOpen:",      "contextReveal:",
                                         "contextDetach:",    "moveToTrash:",      "addBookmark:",
                                         "addTemplate:",      "addDocumentBookmark:", "printDocument:",
                                         "toggleLayout:",     "toggleIndexStatus:", kPreviousOccurrence,
                                         kNextOccurrence,     kToggleTextOnly};
    return commands;
}

// Rows.

bool ResultActions::ReadRow(int row, RowFile* file) const
{
    // Fails, leaving the output untouched, when there is no search, the row can't be read or it
    // has no path. The other strings may be null and become empty.
    WBSearchRef search = mTab.GetSearchRef();
    const char* path = nullptr;
    const char* title = nullptr;
    const char* displayName = nullptr;
    const char* author = nullptr;
    WBSourceRef source = nullptr;
    // The mount of the source's shared volume is tested again.
    if (!search || !WBGetMatchInfos(search, row, true, nullptr, &path, &title, &displayName, &author, nullptr, nullptr,
                                    nullptr, &source, nullptr, nullptr, nullptr, nullptr) ||
        !path)
        return false;
    // The search's strings are copied into the RowFile, so the result can be used after the search
    // has moved on.
    file->row = row;
    file->path = DisplayNames::ConvertPathToPosix(QString::fromUtf8(path));
    file->title = QString::fromUtf8(title ? title : "");
    file->displayName = QString::fromUtf8(displayName ? displayName : "");
    file->author = QString::fromUtf8(author ? author : "");
    file->source = source;
    // A row without a source counts as unreachable. Mounted says only that the source is there,
    // not that this file still exists, so opening and trashing look at the disk themselves.
    file->reachable = false;
    if (source) {
        WBSourceInfos infos{};
        WBGetSourceInfos(source, &infos);
        file->reachable = infos.mounted;
    }
    return true;
}

// Works out the flags for the new selection, lets an open Quick Look panel follow it, and signals
// last, so that listeners validating in response see the new values.
void ResultActions::SelectionChanged()
{
    const std::vector<int> rows = mTab.SelectedResultRows();
    mDetachEnabled = !rows.empty();
    mPrintEnabled = rows.size() == 1;
    // Reachability comes from the sources' mounted flags alone.
    mFileSelectedAndAccessible = !rows.empty();
    int checked = 0;
    // Reading stops after kAccessCheckRows readable rows, which bounds the cost of selecting a
    // huge list. Rows that can't be read don't use up the limit. The first unreachable one settles
    // the answer for the whole selection.
    for (int row : rows) {
        if (checked >= kAccessCheckRows)
            break;
        RowFile file;
        if (!ReadRow(row, &file))
            continue;
        ++checked;
        if (!file.reachable) {
            mFileSelectedAndAccessible = false;
            break;
        }
    }
    // Toggle mode is off here: with it on, this call would close the panel instead of showing the
    // new selection in it.
    if (sQuickLook.isOpen ? sQuickLook.isOpen() : QuickLookPanel::IsOpen())
        ActOnSelection(QLatin1String(kQuickLookItem), false);
    emit validationChanged();
}

// Gestures.

void ResultActions::ActionForTag(int action)
{
    switch (action) {
    case kOpenAction: ActOnSelection(QLatin1String(kOpenItem), true); break;
    case kRevealAction: ActOnSelection(QLatin1String(kRevealItem), true); break;
    case kDetachAction: ActOnSelection(QLatin1String(kDetachItem), true); break;
    case kQuickLookAction: ActOnSelection(QLatin1String(kQuickLookItem), true); break;
    default: break;
    }
}

void ResultActions::DoubleClick()
{
    ActionForTag(static_cast<int>(mDefaults.GetInteger("ResultListDoubleClick")));
}

void ResultActions::OtherClick()
{
    ActionForTag(static_cast<int>(mDefaults.GetInteger("ResultListMiddleClick")));
}

void ResultActions::HitEnter()
{
    // The modifiers are asked for through mModifiers when the key is handled, not taken from the
    // event. Qt reports the Command key as ControlModifier on macOS.
    const bool command = mModifiers() & Qt::ControlModifier;
    ActionForTag(static_cast<int>(mDefaults.GetInteger(command ? "ResultListCommandEnter" : "ResultListEnter")));
}

void ResultActions::HitSpace()
{
    ActionForTag(static_cast<int>(mDefaults.GetInteger("ResultListSpace")));
}

// Returning true keeps an event from the table, so a handled Return, Space or click doesn't also
// trigger the view's own response. Whatever isn't handled goes on to the table as usual.
bool ResultActions::eventFilter(QObject* watched, QEvent* event)
{
    MatchesTable* table = mTab.GetResultTable();
    if (watched == table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            HitEnter();
            return true;
        }
        if (key->key() == Qt::Key_Space) {
            HitSpace();
            return true;
        }
        return false;
    }
    if (watched != table->viewport())
        return false;
    if (event->type() == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The event belongs to the viewport, so its position is already in the coordinates rowAt
        // expects. Below the last row the result is -1.
        const int row = table->rowAt(static_cast<int>(mouse->position().y()));
        // Control and Shift clicks extend or toggle the selection, so a quick pair of them must
        // not open anything.
        const bool plain = !(mouse->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier));
        if (mouse->button() == Qt::LeftButton && plain && row >= 0 &&
            table->selectionModel()->isRowSelected(row, QModelIndex())) {
            DoubleClick();
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const int row = table->rowAt(static_cast<int>(mouse->position().y()));
        if (mouse->button() == Qt::MiddleButton && row >= 0) {
            // A middle click inside the selection acts on all of it; outside, it first selects the
            // row under the pointer, since the action reads the selection.
            if (!table->selectionModel()->isRowSelected(row, QModelIndex()))
                SelectOnly(table, row);
            OtherClick();
            return true;
        }
    } else if (event->type() == QEvent::ContextMenu) {
        auto* context = static_cast<QContextMenuEvent*>(event);
        // popup returns at once and the menu stays open afterwards, which works because the menu
        // is a member and not a local. Over empty space there is no menu, yet the event still
        // counts as handled.
        if (QMenu* menu = MenuForRow(table->rowAt(context->pos().y())))
            menu->popup(context->globalPos());
        return true;
    }
    return false;
}

// The actions.

bool ResultActions::ConfirmAction(const QString& verb, int count) const
{
    const QString question =
        count == 1 ? FillFormat(ConfirmText("Do you really want to %@ 1 item?"), {verb})
                   : FillFormat(ConfirmText("Do you really want to %@ %@ items?"),
                                {verb, IntegerFormatter::StringForIntValue(count)});
    return RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, question, QString(), ConfirmText("OK"),
                                                  ConfirmText("Cancel"), QString(), 1) == kAlertDefaultReturn;
}

// The preview and index status items concern the tab itself and work without a selection. The
// layout is saved right after the preview is toggled so that the new state is kept.
void ResultActions::ToolbarActionWithIdentifier(const QString& identifier, bool toggleMode)
{
    if (identifier == QLatin1String(kPreviewItem)) {
        mTab.Layout()->TogglePreview();
        mTab.Layout()->SaveLayout();
    } else if (identifier == QLatin1String(kIndexStatusItem)) {
        mTab.ToggleIndexStatus();
    } else {
        ActOnSelection(identifier, toggleMode);
    }
}

// Runs one of five actions on the selected rows: confirm if needed, copy the rows' data, act file
// by file, then report problems once for the whole batch. Quick Look only collects URLs in the
// loop and shows them at the end.
void ResultActions::ActOnSelection(const QString& identifier, bool toggleMode)
{
    const bool quickLook = identifier == QLatin1String(kQuickLookItem);
    const bool open = identifier == QLatin1String(kOpenItem);
    const bool reveal = identifier == QLatin1String(kRevealItem);
    const bool detach = identifier == QLatin1String(kDetachItem);
    const bool trash = identifier == QLatin1String(kTrashItem);
    if (!quickLook && !open && !reveal && !detach && !trash)
        return;
    std::vector<int> rows = mTab.SelectedResultRows();
    // An empty selection ends trashing before any question. Quick Look goes on with an empty list,
    // which lets its panel still be closed, or shown with nothing in it.
    if (trash && rows.empty())
        return;
    // Trashing asks even for one file; opening, revealing and detaching ask only from
    // kConfirmRowCount rows up. Quick Look is never questioned, as it shows any number of files in
    // one panel.
    if ((!quickLook && static_cast<int>(rows.size()) >= kConfirmRowCount) || trash) {
        const QString verb = trash ? ConfirmText("move to the trash") : ConfirmText("open");
        if (!ConfirmAction(verb, static_cast<int>(rows.size())))
            return;
        // What is selected once the question is answered.
        rows = mTab.SelectedResultRows();
    }

    // Every row's file is read before any is acted on: a question asked on
    // the way lets results arrive, and the rows move under their numbers.
    std::vector<RowFile> files;
    for (int row : rows) {
        RowFile file;
        // Rows that can no longer be read are dropped without a message.
        if (ReadRow(row, &file))
            files.push_back(std::move(file));
    }

    QList<QUrl> urls;
    int deleteAnswer = -1;  // the answer applied to every later failure, once chosen
    bool error = false;
    bool severalDocuments = false;
    bool openFailed = false;
    QStringList missing;  // files to open that are gone since the search
    for (const RowFile& file : files) {
        const int row = file.row;
        // Files on an unmounted source are passed over by these four actions. Detaching stands
        // outside this test and also takes unreachable files.
        if (file.reachable) {
            if (quickLook) {
                urls << QUrl::fromLocalFile(file.path);
            } else if (open) {
                // A file removed since the search is skipped and named
                // afterwards. Once no launcher opened one, the others are
                // not tried.
                if (!QFileInfo::exists(file.path)) {
                    // A missing file doesn't set openFailed, so the files after it are still
                    // tried.
                    missing << file.path;
                } else if (!openFailed) {
                    openFailed = !OpenWithDefaultApplication(QUrl::fromLocalFile(file.path));
                }
            } else if (reveal) {
                RevealInFinder(file.path);
            } else if (trash) {
                TrashFile(file, &deleteAnswer, &error);
            }
        }
        if (detach) {
            const QFileInfo info(file.path);
            // Folders are revealed instead of shown in a preview window. A bundle is a folder on
            // disk but a single document to the user, so it is detached like a file.
            if (info.isDir() && !info.isBundle()) {
                RevealInFinder(file.path);
            } else {
                Detach(row, severalDocuments);
                // The first detached document is passed false and each later one true: three files
                // give false, true, true.
                severalDocuments = true;
            }
        }
    }
    // Shown after the loop, so ten missing files produce one message listing ten paths and not ten
    // messages.
    if (!missing.isEmpty())
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning,
            missing.size() == 1 ? PanelText("The document can’t be opened: it no longer exists.")
                                : PanelText("These documents can’t be opened: they no longer exist."),
            missing.join(QLatin1Char('\n')), PanelText("OK"), QString(), QString(), 1);
    if (error)
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, PanelText("An error occurred when deleting the file."),
                                               QString(), PanelText("Cancel"), QString(), QString(), 1);
    if (!quickLook)
        return;
    const bool panelOpen = sQuickLook.isOpen ? sQuickLook.isOpen() : QuickLookPanel::IsOpen();
    // Only toggle mode closes an open panel. The update from SelectionChanged comes without it and
    // falls through to show the new URLs.
    if (toggleMode && panelOpen) {
        if (sQuickLook.close)
            sQuickLook.close();
        else
            QuickLookPanel::ClosePanel();
        return;
    }
    if (sQuickLook.show)
        sQuickLook.show(urls);
    else
        QuickLookPanel::ShowURLs(urls);
    // The tab's window keeps the keyboard.
    if (QWidget* window = mTab.View()->window())
        window->activateWindow();
}

// Returns true only when this call removed the file. A failure sets error and nothing here clears
// it, so one bad file among many is still reported. deleteAnswer is shared by the batch: -1 means
// ask, 0 keep, 1 delete at once.
bool ResultActions::TrashFile(const RowFile& file, int* deleteAnswer, bool* error)
{
    const QFileInfo info(file.path);
    // QFileInfo follows links, so a link whose target is gone doesn't exist by the first test. The
    // second keeps such a link from being taken for a missing file, and it can still be trashed.
    if (!info.exists() && !info.isSymLink()) {
        // Gone since the search: reported once after the rows; the index
        // forgets it.
        *error = true;
        TellIndex(file);
        return false;
    }
    if (MoveToTrash(file.path).moved) {
        TellIndex(file);
        return true;
    }
    // Each failing file is asked about unless the user applied an answer
    // to all of them.
    int answer = *deleteAnswer;
    // Once "Apply to all" has stored 0 or 1, later failures skip the dialog and use that answer.
    if (answer < 0) {
        QMessageBox box(QMessageBox::Critical, QString(),
                        ConfirmText("The item can\u2019t be moved to the trash. Do you want to delete it immediately?"),
                        QMessageBox::NoButton);
        box.setTextFormat(Qt::PlainText);
        box.setInformativeText(file.path);
        QPushButton* deleteButton = box.addButton(ConfirmText("Delete"), QMessageBox::DestructiveRole);
        QPushButton* cancelButton = box.addButton(ConfirmText("Cancel"), QMessageBox::RejectRole);
        // Both Return and Escape keep the file; deleting for good takes a deliberate choice of the
        // other button.
        box.setDefaultButton(cancelButton);
        box.setEscapeButton(cancelButton);
        auto* applyToAll = new QCheckBox(ConfirmText("Apply to all"));
        applyToAll->setObjectName(QStringLiteral("applyToAll"));
        applyToAll->setChecked(false);
        // The box takes ownership of the check box, so its state must be read while the box still
        // exists.
        box.setCheckBox(applyToAll);
        {
            // The scope covers just the dialog's event loop and ends before the answer is
            // evaluated.
            ModalScope modal;
            box.exec();
        }
        // Closing the dialog in any way other than the Delete button counts as 0. With "Apply to
        // all" ticked, that refusal holds for the rest of the batch too.
        answer = box.clickedButton() == deleteButton ? 1 : 0;
        if (applyToAll->isChecked())
            *deleteAnswer = answer;
    }
    if (answer != 1) {
        *error = true;
        return false;
    }
    // Any exception from the deletion is turned into the batch's error flag, so one failing file
    // doesn't stop those after it.
    try {
        CFileSpec(file.path.toStdString(), false).Delete();
    } catch (...) {
        *error = true;
        return false;
    }
    // Told only now that the file is gone; a file the user kept, or one that couldn't be deleted,
    // is left alone in the index.
    TellIndex(file);
    return true;
}

void ResultActions::TellIndex(const RowFile& file) const
{
    // Rows without a source have no index to inform. The source's details are fetched anew here
    // because RowFile keeps only the handle and the mounted result.
    if (!file.source)
        return;
    WBSourceInfos infos{};
    WBGetSourceInfos(file.source, &infos);
    // The handle exists only while the user administers the index.
    if (infos.collection)
        WBUpdatePath(infos.collection, file.path.toUtf8().constData(), true);
}

QString ResultActions::HighlightText() const
{
    // An empty string when the tab has no preview.
    return mTab.Preview() ? mTab.Preview()->SearchString() : QString();
}

void ResultActions::Detach(int row, bool severalDocuments)
{
    // The hook replaces the built-in window completely and is the only user of severalDocuments.
    if (sDetachDocument) {
        sDetachDocument(mTab, row, HighlightText(), severalDocuments);
        return;
    }
    auto* window = new DetachedPreviewWindow(mTab, mDefaults, row, HighlightText());
    // Windows that have since been destroyed leave null entries; clearing them before each
    // addition keeps the list from growing. The list only tracks windows, so the destructor can
    // detach them.
    std::erase_if(mDetachedWindows, [](const QPointer<DetachedPreviewWindow>& kept) { return kept.isNull(); });
    mDetachedWindows.emplace_back(window);
    window->show();
}

// Validation.

bool ResultActions::ValidateToolbarItem(const QString& identifier) const
{
    // Quick Look stays enabled without a selection so that an open panel can still be closed.
    // Unknown identifiers end up disabled, whereas ValidateMenuItem enables commands it doesn't
    // know.
    if (identifier == QLatin1String(kQuickLookItem) || identifier == QLatin1String(kPreviewItem))
        return true;
    if (identifier == QLatin1String(kOpenItem) || identifier == QLatin1String(kRevealItem) ||
        identifier == QLatin1String(kTrashItem))
        return mFileSelectedAndAccessible;
    if (identifier == QLatin1String(kDetachItem))
        return mDetachEnabled;
    return identifier == QLatin1String(kIndexStatusItem) || identifier == QLatin1String(kSourcesItem) ||
           identifier == QLatin1String(kTemplateItem);
}

// Only reads flags and the tab's state, so it can be called each time a menu opens. title and
// checked may be null and are written only for commands whose text or tick depends on that state.
bool ResultActions::ValidateMenuItem(const QString& command, QString* title, bool* checked) const
{
    const bool paneExpanded = mTab.Layout() && mTab.Layout()->PreviewVisible();
    if (command == QLatin1String(kPreviousOccurrence))
        return mTab.InfoPane() && mTab.InfoPane()->CanGoToPreviousOccurrence();
    if (command == QLatin1String(kNextOccurrence))
        return mTab.InfoPane() && mTab.InfoPane()->CanGoToNextOccurrence();
    // Needs the preview on screen, the same condition PerformCommand applies before it toggles.
    if (command == QLatin1String(kToggleTextOnly))
        return paneExpanded && mTab.Preview() && mTab.Preview()->TextOnlyToggleable();
    if (command == QLatin1String("contextQuickLook:"))
        return true;
    if (command == QLatin1String("contextOpen:") || command == QLatin1String("contextReveal:") ||
        command == QLatin1String("moveToTrash:") || command == QLatin1String("addDocumentBookmark:"))
        return mFileSelectedAndAccessible;
    if (command == QLatin1String("contextDetach:"))
        return mDetachEnabled;
    if (command == QLatin1String("printDocument:"))
        return mPrintEnabled && paneExpanded;
    if (command == QLatin1String("addBookmark:")) {
        if (title)
            *title = PanelText("Add Search Bookmark");
        return mTab.SearchDone();
    }
    if (command == QLatin1String("toggleLayout:")) {
        const bool horizontal = mTab.Layout() && mTab.Layout()->Layout() == TabLayout::kHorizontal;
        if (checked)
            *checked = horizontal;
        // The title names the layout the command would switch to, while the tick reports the
        // present one: side by side gives "Preview Below Results" and a tick.
        if (title)
            *title = horizontal ? PanelText("Preview Below Results") : PanelText("Preview Beside Results");
        return true;
    }
    if (command == QLatin1String("toggleIndexStatus:")) {
        if (title)
            *title = mTab.IndexStatusVisible() ? PanelText("Hide Index Status") : PanelText("Show Index Status");
        return true;
    }
    return true;
}

// Tries the table of selection commands, then the tab's own, then whatever the visible preview
// answers. The result says whether someone took the command, not whether the action succeeded.
bool ResultActions::PerformCommand(const QString& command)
{
    for (const CommandItem& item : kCommandItems)
        if (command == QLatin1String(item.command)) {
            ActOnSelection(QLatin1String(item.identifier), true);
            return true;
        }
    if (command == QLatin1String("addBookmark:"))
        AddBookmarkToCollection(kBookmarkBookmarks);
    else if (command == QLatin1String("addTemplate:"))
        AddBookmarkToCollection(kBookmarkTemplates);
    else if (command == QLatin1String("addDocumentBookmark:"))
        AddDocumentBookmark();
    else if (command == QLatin1String("printDocument:") && mTab.Preview())
        mTab.Preview()->PrintDocument();
    else if (command == QLatin1String("toggleLayout:") && mTab.Layout())
        mTab.Layout()->ToggleLayout();
    else if (command == QLatin1String("toggleIndexStatus:"))
        mTab.ToggleIndexStatus();
    else if (command == QLatin1String(kPreviousOccurrence) && mTab.InfoPane())
        mTab.InfoPane()->GoToPreviousOccurrence();
    else if (command == QLatin1String(kNextOccurrence) && mTab.InfoPane())
        mTab.InfoPane()->GoToNextOccurrence();
    else if (command == QLatin1String(kToggleTextOnly) && mTab.Preview() && mTab.Layout()->PreviewVisible())
        mTab.Preview()->ToggleTextOnly();
    else if (mTab.Preview() && mTab.Layout()->PreviewVisible()) {
        // Commands not matched above arrive here, and so do those whose extra condition failed,
        // such as an occurrence command without an information pane. Without a method of that name
        // in the preview, the command is refused.
        QObject* target = PreviewTarget(mTab.Preview(), command);
        if (!target)
            return false;
        MethodFor(target, command).invoke(target);
    } else {
        return false;
    }
    return true;
}

// Drags.

bool ResultActions::WriteRows(const std::vector<int>& rows, QMimeData* data) const
{
    QList<QUrl> urls;
    for (int row : rows) {
        RowFile file;
        if (ReadRow(row, &file) && file.reachable)
            urls << QUrl::fromLocalFile(file.path);
    }
    if (urls.isEmpty())
        return false;
    data->setUrls(urls);
    return true;
}

// Called by the result model when a drag starts. Null means there is nothing to drag; otherwise
// the caller receives the new object and must dispose of it.
QMimeData* ResultActions::MimeDataForRows(const std::vector<int>& rows) const
{
    auto* data = new QMimeData;
    if (WriteRows(rows, data))
        return data;
    delete data;
    return nullptr;
}

// Bookmarks.

BookmarksView* ResultActions::OpenBookmarksWindow() const
{
    WBSearchCenterRef center = mTab.Center();
    if (sOpenBookmarksWindow)
        return sOpenBookmarksWindow(center, mDefaults);
    return nullptr;
}

// Saves the tab's search as a bookmark or a template. Nothing happens without a bookmark list or
// before the tab has a search.
void ResultActions::AddBookmarkToCollection(int kind)
{
    std::vector<WBBookmark*>* list = BookmarkList(mTab.Center(), kind);
    if (!list || !mTab.GetSearchRef())
        return;
    auto* bookmark = new WBBookmark;
    if (kind == kBookmarkTemplates) {
        // The tab's current sources and rows, the categories of its search.
        WBSearchRef scratch = WBNewSearch(mTab.Center(), mTab.GetSortCriterion(), mTab.GetSortDescending());
        mTab.FillSearch(scratch);
        WBSetBookmarkFromSearch(scratch, mTab.GetSearchRef(), bookmark);
        WBReleaseSearch(scratch);
        // Tested before the insertion below, while the list can still be empty: the first template
        // becomes the global one, later ones don't.
        if (list->empty())
            bookmark->globalSearchTemplate = true;
    } else {
        WBSetBookmarkFromSearch(mTab.GetSearchRef(), nullptr, bookmark);
    }
    // New entries go to the front. The list keeps this raw pointer, so the bookmark must not be
    // deleted here.
    list->insert(list->begin(), bookmark);
    if (BookmarksView* window = OpenBookmarksWindow()) {
        window->RefreshBookmarks(kind);
        window->RevealBookmarks({bookmark}, kind, true);
        window->NeedsWriteSettings();
    }
}

// Adds one bookmark for each selected row that can be read. The bookmarks window is refreshed
// once, after the last one, and not at all if none was made.
void ResultActions::AddDocumentBookmark()
{
    const std::vector<int> rows = mTab.SelectedResultRows();
    // A position in the document makes sense only if the visible preview is showing the one
    // selected file. In other cases each bookmark gets -1.
    const bool single = rows.size() == 1 && mTab.Layout() && mTab.Layout()->PreviewVisible() && mTab.Preview();
    std::vector<WBBookmark*> added;
    for (int row : rows) {
        RowFile file;
        if (!ReadRow(row, &file))
            continue;
        auto* bookmark = new WBBookmark;
        WBSetBookmarkFromSearch(mTab.GetSearchRef(), nullptr, bookmark);
        // Set after the bookmark has been filled from the search, so that the kind, file and name
        // of the document are the ones that stand.
        bookmark->kind = kBookmarkDocument;
        bookmark->fileName = file.path.toStdString();
        bookmark->name = mNames
                             .DisplayNameForPath(file.path.toUtf8().constData(), file.title.toUtf8().constData(),
                                                 file.displayName.toUtf8().constData(), file.author.toUtf8().constData())
                             .toStdString();
        bookmark->position = single ? mTab.Preview()->CurrentPosition() : -1;
        WBAddDocumentBookmark(mTab.Center(), kBookmarkBookmarks, bookmark, false);
        added.push_back(bookmark);
    }
    if (added.empty())
        return;
    if (BookmarksView* window = OpenBookmarksWindow()) {
        window->RefreshBookmarks(kBookmarkBookmarks);
        window->RevealBookmarks(added, kBookmarkBookmarks, true);
        window->NeedsWriteSettings();
    }
}

// The context menu of the result list.

void ResultActions::BuildContextMenu()
{
    mContextMenu = new QMenu;
    mContextMenu->setObjectName(QStringLiteral("mContextualMenu"));
    struct Entry {
        const char* command;
        const char* title;
    };
    const Entry entries[] = {{"contextOpen:", "Open"},
                             {"contextReveal:", "Show in File Manager"},
                             {"contextDetach:", "View in Seeker"},
                             {"contextQuickLook:", "Quick Look"},
                             {"", ""},
                             {"addDocumentBookmark:", "Add Document Bookmark"},
                             {"", ""},
                             {"moveToTrash:", "Move to Trash"}};
    for (const Entry& entry : entries) {
        if (!*entry.command) {
            mContextMenu->addSeparator();
            continue;
        }
        QAction* action = mContextMenu->addAction(PanelText(entry.title));
        const QString command = QLatin1String(entry.command);
        // The object name carries the command, and validation reads it back from there. Renaming
        // an action would therefore break its enabling.
        action->setObjectName(command);
        // The command is captured by value, because the loop's variable is gone by the time the
        // entry is chosen.
        connect(action, &QAction::triggered, this, [this, command] { PerformCommand(command); });
    }
    // Validates again at the moment of opening, which also covers a popup that didn't come through
    // MenuForRow.
    connect(mContextMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction* action : mContextMenu->actions())
            if (!action->isSeparator())
                action->setEnabled(ValidateMenuItem(action->objectName()));
    });
}

// Returns the shared menu, which this object keeps, or null when the row is outside the list.
// Clicking inside a selection of five rows keeps all five; clicking elsewhere leaves only that row
// selected.
QMenu* ResultActions::MenuForRow(int row)
{
    MatchesTable* table = mTab.GetResultTable();
    if (row < 0 || row >= mTab.ResultModel()->rowCount())
        return nullptr;
    if (!table->selectionModel()->isRowSelected(row, QModelIndex()))
        SelectOnly(table, row);
    // Has to follow the selection above: SelectOnly makes SelectionChanged run at once, and the
    // entries are judged by the flags it sets.
    for (QAction* action : mContextMenu->actions())
        if (!action->isSeparator())
            action->setEnabled(ValidateMenuItem(action->objectName()));
    return mContextMenu;
}
