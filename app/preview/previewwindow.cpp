#include "app/preview/previewwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/searchwindow/searchtabbar.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"

namespace {

constexpr char kHideTabBarKey[] = "hidePreviewTabBarForSingleTab";
constexpr char kOpenDocumentsInTabsKey[] = "OpenDocumentsInTabs";
constexpr char kReverseOnControlKey[] = "OpenDocumentsInTabsReverseOnControlKey";
// The registered placement when no defaults are at hand.
constexpr long long kDefaultOpenDocumentsInTabs = 3;

std::vector<PreviewWindow*>& Registry()
{
    static std::vector<PreviewWindow*> windows;
    return windows;
}

PreviewWindows* gShared = nullptr;

QString& SharedFindText()
{
    static QString text;
    return text;
}

QString PanelText(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// Menu commands of the window, and those its selected tab takes.
const char* const kWindowCommands[] = {"closeTab:", "selectNextTab:", "selectPreviousTab:", "moveTabToNewWindow:",
                                       "mergeWindows:"};
const char* const kTabCommands[] = {"saveDocumentAs:", "printDocument:"};

PreviewWindow* ActivePreviewWindow()
{
    return qobject_cast<PreviewWindow*>(QApplication::activeWindow());
}

void ValidatePreviewMenu(QMenu* menu)
{
    PreviewWindow* window = ActivePreviewWindow();
    if (!window)
        return;
    for (const char* command : kWindowCommands)
        if (QAction* action = MenuModel::Action(menu, command)) {
            QString title;
            action->setEnabled(window->ValidateMenuItem(QLatin1String(command), &title));
            if (!title.isEmpty())
                action->setText(title);
        }
    PreviewTabController* tab = window->SelectedPreviewTabController();
    for (const char* command : kTabCommands)
        if (QAction* action = MenuModel::Action(menu, command))
            action->setEnabled(tab && tab->ValidateMenuItem(QLatin1String(command)));
}

// The model's commands reach the preview window in front (once per model).
void WireMenuModel(MenuModel& menus)
{
    static QPointer<MenuModel> wired;
    if (wired == &menus)
        return;
    wired = &menus;
    const QList<QMenu*> menusToWire = {menus.Menu("File"), menus.Menu("Window")};
    for (QMenu* menu : menusToWire) {
        if (!menu)
            continue;
        for (const char* command : kWindowCommands)
            if (QAction* action = MenuModel::Action(menu, command))
                QObject::connect(action, &QAction::triggered, action, [command] {
                    if (PreviewWindow* window = ActivePreviewWindow())
                        window->PerformCommand(QLatin1String(command));
                });
        for (const char* command : kTabCommands)
            if (QAction* action = MenuModel::Action(menu, command))
                QObject::connect(action, &QAction::triggered, action, [command] {
                    PreviewWindow* window = ActivePreviewWindow();
                    PreviewTabController* tab = window ? window->SelectedPreviewTabController() : nullptr;
                    if (!tab)
                        return;
                    if (qstrcmp(command, "saveDocumentAs:") == 0)
                        tab->SaveDocumentAs();
                    else
                        tab->PrintDocument();
                });
        // Other windows validate the same menus: ours goes last.
        QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] {
            ValidatePreviewMenu(menu);
            QTimer::singleShot(0, menu, [menu] { ValidatePreviewMenu(menu); });
        });
    }
}

// A tab widget that takes our tab bar.
class PreviewTabWidget : public QTabWidget {
public:
    PreviewTabWidget(SearchTabBar* bar, QWidget* parent) : QTabWidget(parent) { setTabBar(bar); }
};

} // namespace

PreviewWindow::PreviewWindow(UserDefaults* defaults, PreviewWindows* owner)
    : mDefaults(defaults), mOwner(owner), mTabBar(new SearchTabBar(nullptr, kPreviewTabMimeType))
{
    setObjectName(QStringLiteral("PreviewWindow"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    mTabs = new PreviewTabWidget(mTabBar, this);
    mTabs->setDocumentMode(true);
    setCentralWidget(mTabs);
    Registry().push_back(this);

    if (mDefaults) {
        mDefaults->Register({{kHideTabBarKey, true}});
        mHideTabBarForSingleTab = mDefaults->GetBool(kHideTabBarKey);
    }
    mCloseWhenNoTab = true;
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
    connect(mTabs, &QTabWidget::currentChanged, this, &PreviewWindow::UpdateWindowTitleAndToolbar);
    mTabBar->mTabDropped = [this](SearchTabBar* from, int index) {
        if (auto* source = qobject_cast<PreviewWindow*>(from->window()))
            source->MoveTabTo(index, this);
    };
    mTabBar->mTabDroppedOutside = [this](int index, const QPoint& point) { DropTabOutside(index, point); };
    resize(900, 700);
    if (SearchCenterController* application = SearchCenterController::SharedInstance()) {
        application->Menus().BuildMenuBar(menuBar());
        WireMenuModel(application->Menus());
    }
    UpdateWindowTitleAndToolbar();
}

PreviewWindow::~PreviewWindow()
{
    std::erase(Registry(), this);
    mTabs->disconnect(this);
    mCloseWhenNoTab = false;
    TakeToolbarBack();
    for (auto& controller : mControllers)
        controller->CloseTab();
    mControllers.clear();
}

int PreviewWindow::Count()
{
    return static_cast<int>(Registry().size());
}

PreviewWindow* PreviewWindow::ControllerAtIndex(int index)
{
    return index >= 0 && index < Count() ? Registry()[static_cast<size_t>(index)] : nullptr;
}

// Tabs.

void PreviewWindow::AttachTab(PreviewTabController* tab, int index)
{
    tab->mNamesChanged = [this, tab] {
        const int at = mTabs->indexOf(tab->View());
        if (at >= 0)
            mTabs->setTabText(at, tab->FileDisplayName());
        if (tab == SelectedPreviewTabController())
            UpdateWindowTitleAndToolbar();
    };
    mTabs->setTabText(index, tab->FileDisplayName());
}

PreviewTabController* PreviewWindow::NewTabWithSearchTabController(SearchTabController* searchTab)
{
    auto controller = std::make_unique<PreviewTabController>(searchTab, mDefaults);
    PreviewTabController* tab = controller.get();
    mControllers.push_back(std::move(controller));
    const int index = mTabs->addTab(tab->View(), QString());
    AttachTab(tab, index);
    mTabs->setCurrentIndex(index);
    UpdateWindowTitleAndToolbar();
    return tab;
}

PreviewTabController* PreviewWindow::SelectedPreviewTabController() const
{
    return TabAt(mTabs->currentIndex());
}

PreviewTabController* PreviewWindow::TabAt(int index) const
{
    QWidget* view = mTabs->widget(index);
    for (const auto& controller : mControllers)
        if (view && controller->View() == view)
            return controller.get();
    return nullptr;
}

int PreviewWindow::TabCount() const
{
    return mTabs->count();
}

int PreviewWindow::SelectedIndex() const
{
    return mTabs->currentIndex();
}

void PreviewWindow::SuspendSettingWindowTitleAndToolbar()
{
    ++mSuspendUpdateWindowTitleAndToolbar;
}

void PreviewWindow::ResumeSettingWindowTitleAndToolbar()
{
    if (mSuspendUpdateWindowTitleAndToolbar == 0)
        return;
    if (--mSuspendUpdateWindowTitleAndToolbar == 0)
        UpdateWindowTitleAndToolbar();
}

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
        toolbar->setParent(nullptr);
    }
    mInstalledToolbar = nullptr;
}

void PreviewWindow::CloseTab()
{
    if (mTabs->count() < 2)
        close();
    else
        RemoveSelectedTab();
}

void PreviewWindow::RemoveSelectedTab()
{
    PreviewTabController* tab = SelectedPreviewTabController();
    if (!tab)
        return;
    TakeToolbarBack();
    mTabs->removeTab(mTabs->currentIndex());
    auto owned = std::find_if(mControllers.begin(), mControllers.end(),
                              [tab](const auto& controller) { return controller.get() == tab; });
    std::unique_ptr<PreviewTabController> controller = std::move(*owned);
    mControllers.erase(owned);
    controller->CloseTab();
    controller.reset();
    UpdateWindowTitleAndToolbar();
    RemoveEmpty();
}

void PreviewWindow::SelectNextTab()
{
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + 1) % mTabs->count());
}

void PreviewWindow::SelectPreviousTab()
{
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + mTabs->count() - 1) % mTabs->count());
}

void PreviewWindow::ShowTabBar()
{
    mHideTabBarForSingleTab = !mHideTabBarForSingleTab;
    if (mDefaults) {
        mDefaults->SetBool(kHideTabBarKey, mHideTabBarForSingleTab);
        mDefaults->Synchronize();
    }
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
}

void PreviewWindow::MoveTabTo(int index, PreviewWindow* other)
{
    PreviewTabController* tab = TabAt(index);
    if (!tab || !other || other == this)
        return;
    if (tab == SelectedPreviewTabController())
        TakeToolbarBack();
    auto owned = std::find_if(mControllers.begin(), mControllers.end(),
                              [tab](const auto& controller) { return controller.get() == tab; });
    std::unique_ptr<PreviewTabController> controller = std::move(*owned);
    mControllers.erase(owned);
    mTabs->removeTab(index);
    other->mControllers.push_back(std::move(controller));
    const int at = other->mTabs->addTab(tab->View(), QString());
    other->AttachTab(tab, at);
    other->mTabs->setCurrentIndex(at);
    other->UpdateWindowTitleAndToolbar();
    UpdateWindowTitleAndToolbar();
    RemoveEmpty();
}

void PreviewWindow::RemoveEmpty()
{
    if (mTabs->count() == 0 && mCloseWhenNoTab && !mClosed)
        close();
}

PreviewWindow* PreviewWindow::MoveTabToNewWindow()
{
    if (!mOwner || mTabs->count() < 1)
        return nullptr;
    const int index = mTabs->currentIndex();
    PreviewWindow* window = mOwner->NewOrExistingPreviewWindowController(false);
    MoveTabTo(index, window);
    return window;
}

PreviewWindow* PreviewWindow::DropTabOutside(int index, const QPoint& screenPoint)
{
    if (!mOwner || index < 0 || index >= mTabs->count())
        return nullptr;
    PreviewWindow* window = mOwner->NewOrExistingPreviewWindowController(false);
    const int above = std::max(0, window->frameGeometry().height() - window->mTabs->height() - 22);
    window->move(screenPoint.x() - (SearchTabBar::kLeftMargin - 5), screenPoint.y() - above);
    MoveTabTo(index, window);
    return window;
}

bool PreviewWindow::AcceptsTabDrop(const QMimeData* data)
{
    return SearchTabBar::AcceptsTabDrop(data, kPreviewTabMimeType);
}

bool PreviewWindow::ValidateMenuItem(const QString& command, QString* title) const
{
    const int tabs = mTabs->count();
    if (command == QLatin1String("closeTab:"))
        return tabs > 0;
    if (command == QLatin1String("moveTabToNewWindow:") || command == QLatin1String("selectNextTab:") ||
        command == QLatin1String("selectPreviousTab:"))
        return tabs > 1;
    if (command == QLatin1String("mergeWindows:"))
        return Count() > 1;
    if (command == QLatin1String("showTabBar:")) {
        if (title)
            *title = mHideTabBarForSingleTab && tabs <= 1 ? PanelText("Show Tab Bar") : PanelText("Hide Tab Bar");
        return tabs <= 1;
    }
    return true;
}

void PreviewWindow::PerformCommand(const QString& command)
{
    if (command == QLatin1String("closeTab:"))
        CloseTab();
    else if (command == QLatin1String("selectNextTab:"))
        SelectNextTab();
    else if (command == QLatin1String("selectPreviousTab:"))
        SelectPreviousTab();
    else if (command == QLatin1String("moveTabToNewWindow:"))
        MoveTabToNewWindow();
    else if (command == QLatin1String("mergeWindows:")) {
        if (mOwner)
            mOwner->MergePreviewWindows();
    } else if (command == QLatin1String("showTabBar:"))
        ShowTabBar();
}

void PreviewWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (!mClosed) {
        mClosed = true;
        if (!mDisableWindowWillCloseNotification)
            QTimer::singleShot(0, this, [this] { emit closed(this); });
    }
}

// The window list.

PreviewWindows::PreviewWindows(UserDefaults* defaults) : mDefaults(defaults)
{
    mModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    gShared = this;
}

PreviewWindows::~PreviewWindows()
{
    if (gShared == this)
        gShared = nullptr;
    for (auto& window : mPreviewWindows) {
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
    if (reuse && !mPreviewWindows.empty()) {
        PreviewWindow* window = mPreviewWindows.back().get();
        window->show();
        window->raise();
        window->activateWindow();
        return window;
    }
    auto window = std::make_unique<PreviewWindow>(mDefaults, this);
    connect(window.get(), &PreviewWindow::closed, this, &PreviewWindows::ClosePreviewWindow);
    window->show();
    mPreviewWindows.push_back(std::move(window));
    return mPreviewWindows.back().get();
}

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
    auto found = std::find_if(mPreviewWindows.begin(), mPreviewWindows.end(),
                              [window](const auto& owned) { return owned.get() == window; });
    if (found == mPreviewWindows.end())
        return;
    std::unique_ptr<PreviewWindow> owned = std::move(*found);
    mPreviewWindows.erase(found);
    owned->disconnect(this);
    owned->DisableWindowWillCloseNotification();
    owned->close();
    owned.release()->deleteLater();
}

void PreviewWindows::MergePreviewWindows()
{
    const int count = PreviewWindow::Count();
    if (count < 2)
        return;
    PreviewWindow* receiver = PreviewWindow::ControllerAtIndex(0);
    std::vector<QPointer<PreviewWindow>> others;
    for (int i = 1; i < count; ++i)
        others.emplace_back(PreviewWindow::ControllerAtIndex(i));
    for (const QPointer<PreviewWindow>& window : others)
        while (window && window->TabCount() > 0)
            window->MoveTabTo(0, receiver);
}

PreviewTabController* PreviewWindows::Open(bool notFirstOfBatch, const QString& searchText,
                                           const std::function<bool(PreviewTabController*)>& fill,
                                           SearchTabController* searchTab)
{
    QPointer<PreviewWindow> window = NewOrExistingPreviewWindowControllerForMultipleDocs(notFirstOfBatch);
    window->SuspendSettingWindowTitleAndToolbar();
    PreviewTabController* tab = window->NewTabWithSearchTabController(searchTab);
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

PreviewTabController* PreviewWindows::OpenResult(SearchTabController* searchTab, int row, bool notFirstOfBatch,
                                                 const QString& searchText)
{
    return Open(
        notFirstOfBatch, searchText,
        [row](PreviewTabController* tab) {
            tab->UpdatePreviewWithContents(nullptr, row);
            return tab->GetPreviewController()->CurrentPane() != PreviewController::Pane::kNone;
        },
        searchTab);
}

QString PreviewWindows::FindText()
{
    return SharedFindText();
}

void PreviewWindows::SetFindText(const QString& text)
{
    SharedFindText() = text;
    if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && clipboard->supportsFindBuffer())
        clipboard->setText(text, QClipboard::FindBuffer);
}
