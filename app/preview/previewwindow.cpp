/*
 * Shows files, web pages and search results in tabbed preview windows, and keeps the list that
 * owns those windows. The Open calls of the list share one path: choose or make a window, add a
 * tab, give it the find text, fill it, then show the window or take the empty tab away again. A
 * window mirrors its selected tab in title, icon and toolbar; tab changes, selection changes and
 * renames all lead to the same update, which can be suspended while a tab is being filled. The
 * find text is shared by all windows.
 */
#include "app/preview/previewwindow.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenuBar>
#include <QToolBar>

#include <algorithm>

#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"

namespace {

constexpr char kHideTabBarKey[] = "hidePreviewTabBarForSingleTab";
constexpr char kOpenDocumentsInTabsKey[] = "OpenDocumentsInTabs";
constexpr char kReverseOnControlKey[] = "OpenDocumentsInTabsReverseOnControlKey";
// The registered placement when no defaults are at hand.
constexpr long long kDefaultOpenDocumentsInTabs = 3;

// The list constructed last; its destructor clears the pointer only if no later list has taken its
// place.
PreviewWindows* gShared = nullptr;

QString& SharedFindText()
{
    // Built on the first call, so it is ready whatever the order in which other statics are
    // initialised; the reference serves reading and writing alike.
    static QString text;
    return text;
}

// Menu commands of the window (the last two go to its selected tab).
const char* const kCommands[] = {"closeTab:",     "selectNextTab:",  "selectPreviousTab:", "moveTabToNewWindow:",
                                 "mergeWindows:", "saveDocumentAs:", "printDocument:"};

// PerformCommand treats a command accepted here that is not saveDocumentAs: as printing, so a
// further tab command needs its own branch there.
bool IsTabCommand(const QString& command)
{
    return command == QLatin1String("saveDocumentAs:") || command == QLatin1String("printDocument:");
}

} // namespace

PreviewWindow::PreviewWindow(UserDefaults* defaults, PreviewWindows* owner)
    : TabbedWindowOf(defaults, kHideTabBarKey, true, kPreviewTabMimeType), mDefaults(defaults), mOwner(owner)
{
    setObjectName(QStringLiteral("PreviewWindow"));
    // The list holds each window in a unique_ptr; if Qt deleted it on closing as well, it would be
    // freed twice.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(900, 700);
    if (SearchCenterController* application = SearchCenterController::SharedInstance()) {
        MenuModel& menus = application->Menus();
        menus.BuildMenuBar(menuBar());
        // The model's commands reach the preview window in front (once per
        // model); other windows validate the same menus: ours goes last.
        static QPointer<MenuModel> wired;
        // The QPointer turns null when the model is destroyed, so a later model is wired again
        // even if it lands at the same address.
        if (wired != &menus) {
            wired = &menus;
            QStringList commands;
            for (const char* command : kCommands)
                commands << QLatin1String(command);
            RouteMenuCommands({menus.Menu("File"), menus.Menu("Window")}, commands, staticMetaObject, true);
        }
    }
    UpdateWindowTitleAndToolbar();
}

PreviewWindow::~PreviewWindow()
{
    TakeToolbarBack();
    DeleteTabs();
}

// Tabs.

void PreviewWindow::AttachTab(QObject* object, int index)
{
    auto* tab = static_cast<PreviewTabController*>(object);
    // Attaching replaces the callback set by an earlier window, so a moved tab reports to the
    // window it is in now. The index is looked up at each call because tabs can change places; it
    // is -1 when the view is not among this window's tabs.
    tab->mNamesChanged = [this, tab] {
        const int at = TabView()->indexOf(tab->View());
        if (at >= 0)
            TabView()->setTabText(at, tab->FileDisplayName());
        if (tab == SelectedPreviewTabController())
            UpdateWindowTitleAndToolbar();
    };
    TabView()->setTabText(index, tab->FileDisplayName());
}

void PreviewWindow::DetachTab(QObject* tab)
{
    if (tab == SelectedPreviewTabController())
        TakeToolbarBack();
}

void PreviewWindow::TabClosing(QObject* tab)
{
    static_cast<PreviewTabController*>(tab)->CloseTab();
}

void PreviewWindow::TabsChanged()
{
    UpdateWindowTitleAndToolbar();
}

void PreviewWindow::SelectionChanged()
{
    UpdateWindowTitleAndToolbar();
}

PreviewTabController* PreviewWindow::NewTabWithSearchTabController(PreviewSearchTab* searchTab)
{
    auto controller = std::make_unique<PreviewTabController>(searchTab, mDefaults);
    // Taken before the move: afterwards the unique_ptr is empty, while the tab itself stays at the
    // same address.
    PreviewTabController* tab = controller.get();
    AddTab(std::move(controller), tab->View(), true);
    UpdateWindowTitleAndToolbar();
    return tab;
}

PreviewTabController* PreviewWindow::SelectedPreviewTabController() const
{
    return SelectedTab();
}

// Suspensions are counted and may nest: after two of them the first resume brings the count from 2
// to 1 and changes nothing, the second reaches 0 and updates. Each needs its resume, or the title
// stays frozen.
void PreviewWindow::SuspendSettingWindowTitleAndToolbar()
{
    ++mSuspendUpdateWindowTitleAndToolbar;
}

void PreviewWindow::ResumeSettingWindowTitleAndToolbar()
{
    // A resume without a suspension is ignored, so the count never goes below zero.
    if (mSuspendUpdateWindowTitleAndToolbar == 0)
        return;
    if (--mSuspendUpdateWindowTitleAndToolbar == 0)
        UpdateWindowTitleAndToolbar();
}

// The title comes from the tab's path if it has one, else from its display name, else it is the
// application's name. A path /docs/a.txt gives "a.txt", a dash and "/docs", with the separators of
// the platform.
void PreviewWindow::UpdateWindowTitleAndToolbar()
{
    if (mSuspendUpdateWindowTitleAndToolbar > 0) {
        mNeedUpdateWindowTitleAndToolbar = true;
        return;
    }
    ++mTitleAndToolbarUpdates;
    PreviewTabController* tab = SelectedPreviewTabController();
    const QString path = tab ? tab->TabName() : QString();
    const QString label = tab ? tab->FileDisplayName() : QString();
    if (!path.isEmpty()) {
        // The file's name and folder, and its icon as the window's.
        const QFileInfo info(path);
        setWindowFilePath(path);
        setWindowTitle(QStringLiteral("%1 \u2014 %2").arg(info.fileName(), QDir::toNativeSeparators(info.path())));
        setWindowIcon(QFileIconProvider().icon(info));
    } else {
        setWindowFilePath(QString());
        setWindowIcon(QIcon());
        setWindowTitle(!label.isEmpty() ? label : QCoreApplication::translate("Localizable", "Seeker"));
    }
    if (tab) {
        tab->SetToolbar(this);
        // Remembered so that TakeToolbarBack can find the toolbar when the tab leaves or the
        // window is destroyed.
        mInstalledToolbar = tab->Toolbar();
    } else {
        TakeToolbarBack();
    }
    mNeedUpdateWindowTitleAndToolbar = false;
}

// The installed toolbar belongs to its tab: it leaves the window before the
// tab does.
void PreviewWindow::TakeToolbarBack()
{
    if (auto* toolbar = qobject_cast<QToolBar*>(mInstalledToolbar.data())) {
        removeToolBar(toolbar);
        // removeToolBar only hides the toolbar and takes it out of the layout; it would remain a
        // child of the window and be deleted with it.
        toolbar->setParent(nullptr);
    }
    mInstalledToolbar = nullptr;
}

TabbedWindow* PreviewWindow::NewWindowForTab()
{
    // Passing false asks for a new window in every case, whatever the tab settings say.
    return mOwner ? mOwner->NewOrExistingPreviewWindowController(false) : nullptr;
}

bool PreviewWindow::AcceptsTabDrop(const QMimeData* data)
{
    return SearchTabBar::AcceptsTabDrop(data, kPreviewTabMimeType);
}

void PreviewWindow::MergeWindows()
{
    if (mOwner)
        mOwner->MergePreviewWindows();
}

bool PreviewWindow::ValidateMenuItem(const QString& command, QString* title) const
{
    // Tab commands are disabled when no tab is selected, and their title is left as it is.
    if (IsTabCommand(command)) {
        PreviewTabController* tab = SelectedPreviewTabController();
        return tab && tab->ValidateMenuItem(command);
    }
    return TabbedWindow::ValidateMenuItem(command, title);
}

void PreviewWindow::PerformCommand(const QString& command)
{
    PreviewTabController* tab = SelectedPreviewTabController();
    if (!IsTabCommand(command))
        PerformTabCommand(command);
    else if (tab && command == QLatin1String("saveDocumentAs:"))
        tab->SaveDocumentAs();
    else if (tab)
        tab->PrintDocument();
}

// The window list.

PreviewWindows::PreviewWindows(UserDefaults* defaults) : mDefaults(defaults)
{
    // Asks the window system for the keys held now, where keyboardModifiers() would give the state
    // as of the last event received.
    mModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    gShared = this;
}

PreviewWindows::~PreviewWindows()
{
    if (gShared == this)
        gShared = nullptr;
    for (auto& window : mPreviewWindows) {
        // Disconnected before closing: the closed signal would otherwise run ClosePreviewWindow,
        // which works on the very list this loop walks.
        window->disconnect(this);
        window->DisableWindowWillCloseNotification();
        window->close();
    }
    mPreviewWindows.clear();
}

PreviewWindows* PreviewWindows::Shared()
{
    return gShared;
}

PreviewWindow* PreviewWindows::NewOrExistingPreviewWindowController(bool reuse)
{
    // Reuse takes the last window of the list, which need not be the one in front; with an empty
    // list a new window is made all the same.
    if (reuse && !mPreviewWindows.empty()) {
        PreviewWindow* window = mPreviewWindows.back().get();
        window->show();
        window->raise();
        window->activateWindow();
        return window;
    }
    auto window = std::make_unique<PreviewWindow>(mDefaults, this);
    connect(window.get(), &TabbedWindow::closed, this, [this, shown = window.get()] { ClosePreviewWindow(shown); });
    window->show();
    mPreviewWindows.push_back(std::move(window));
    return mPreviewWindows.back().get();
}

// Without defaults the setting is 3 and nothing is reversed, so an open window is reused. Qt's
// MetaModifier is the Control key on macOS; it counts only if the reversing default is on.
PreviewWindow* PreviewWindows::NewOrExistingPreviewWindowControllerForMultipleDocs(bool notFirstOfBatch)
{
    const long long setting = mDefaults ? mDefaults->GetInteger(kOpenDocumentsInTabsKey) : kDefaultOpenDocumentsInTabs;
    const bool reverseOnControl = mDefaults && mDefaults->GetBool(kReverseOnControlKey);
    const bool control = mModifiers && (mModifiers() & Qt::MetaModifier);
    return NewOrExistingPreviewWindowController(
        ReusePreviewWindow(setting, notFirstOfBatch, control && reverseOnControl));
}

void PreviewWindows::ClosePreviewWindow(PreviewWindow* window)
{
    TabbedWindow::ForgetWindow(mPreviewWindows, window, this);
}

void PreviewWindows::MergePreviewWindows()
{
    const int count = PreviewWindow::Count();
    if (count < 2)
        return;
    // Collected before any tab moves, so that the indexes hold while they are read; the tabs
    // gather in window 0.
    std::vector<TabbedWindow*> others;
    for (int i = 1; i < count; ++i)
        others.push_back(PreviewWindow::ControllerAtIndex(i));
    TabbedWindow::GatherTabs(PreviewWindow::ControllerAtIndex(0), others);
}

PreviewTabController* PreviewWindows::Open(bool notFirstOfBatch, const QString& searchText,
                                           const std::function<bool(PreviewTabController*)>& fill,
                                           PreviewSearchTab* searchTab)
{
    // A guarded pointer, because the window may be destroyed while fill runs; Open then returns
    // null without touching the window or the tab.
    QPointer<PreviewWindow> window = NewOrExistingPreviewWindowControllerForMultipleDocs(notFirstOfBatch);
    // Held until the tab is filled, so that title and toolbar are not set for a tab that is still
    // empty.
    window->SuspendSettingWindowTitleAndToolbar();
    PreviewTabController* tab = window->NewTabWithSearchTabController(searchTab);
    // An empty search text falls back to the shared find text; if that is empty too, the tab gets
    // no search string.
    const QString text = searchText.isEmpty() ? FindText() : searchText;
    if (!text.isEmpty())
        tab->SetSearchString(text);
    const bool shown = fill(tab);
    if (!window)
        return nullptr;
    window->ResumeSettingWindowTitleAndToolbar();
    if (shown) {
        window->show();
        window->raise();
        return tab;
    }
    // Nothing to show: no empty tab stays behind.
    if (window->SelectedPreviewTabController() == tab)
        window->CloseTab();
    return nullptr;
}

PreviewTabController* PreviewWindows::OpenFile(const QString& path, bool notFirstOfBatch, const QString& searchText)
{
    return Open(notFirstOfBatch, searchText,
                [path](PreviewTabController* tab) { return tab->UpdatePreviewWithFile(path, -1); });
}

PreviewTabController* PreviewWindows::OpenURL(const QUrl& url, bool notFirstOfBatch, const QString& searchText)
{
    return Open(notFirstOfBatch, searchText, [url](PreviewTabController* tab) { return tab->UpdatePreviewWithURL(url); });
}

PreviewTabController* PreviewWindows::OpenResult(PreviewSearchTab* searchTab, int row, bool notFirstOfBatch,
                                                 const QString& searchText)
{
    return Open(
        notFirstOfBatch, searchText,
        [row](PreviewTabController* tab) {
            // Success is judged by the pane the tab ends up with: no pane means nothing to show,
            // and Open removes the tab.
            tab->UpdatePreviewWithContents(nullptr, row);
            return tab->GetPreviewController()->CurrentPane() != PreviewController::Pane::kNone;
        },
        searchTab);
}

QString PreviewWindows::FindText()
{
    return SharedFindText();
}

// The text is always kept in the process, which is where FindText reads it; the system's find
// buffer gets a copy only on platforms that have one.
void PreviewWindows::SetFindText(const QString& text)
{
    SharedFindText() = text;
    if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && clipboard->supportsFindBuffer())
        clipboard->setText(text, QClipboard::FindBuffer);
}

// With setting 2 a batch of three files passes false, true, true: the first gets a new window and
// the others join it. Reversal turns 0 into reuse and 2 and 3 into a new window each time; any
// other value, 1 included, gives a new window, reversed or not.
bool ReusePreviewWindow(long long openDocumentsInTabs, bool notFirstOfBatch, bool reversed)
{
    switch (openDocumentsInTabs) {
    case 0: return reversed;
    case 2: return notFirstOfBatch && !reversed;
    case 3: return !reversed;
    default: return false;
    }
}
