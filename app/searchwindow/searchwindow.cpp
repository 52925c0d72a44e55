#include "app/searchwindow/searchwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

#include "app/searchwindow/criteria.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/searchtabbar.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/animatedimageview.h"

namespace {

constexpr char kHideTabBarKey[] = "hideSearchTabBarForSingleTab";
constexpr int kLoadedMinimumHeight = 420;

std::vector<SearchWindow*>& Registry()
{
    static std::vector<SearchWindow*> windows;
    return windows;
}

QString PanelText(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// A tab widget that takes our tab bar.
class SearchTabWidget : public QTabWidget {
public:
    SearchTabWidget(SearchTabBar* bar, QWidget* parent) : QTabWidget(parent) { setTabBar(bar); }
};

const char* const kCommands[] = {"newTab:", "closeTab:", "selectNextTab:", "selectPreviousTab:",
                                 "moveTabToNewWindow:", "mergeWindows:", "showTabBar:"};

} // namespace

std::function<void()> SearchWindow::sEditTemplates;

SearchWindow::SearchWindow(WBSearchCenterRef center, UserDefaults& defaults, SearchWindows* owner)
    : mCenter(center), mDefaults(defaults), mOwner(owner), mTabBar(new SearchTabBar)
{
    setObjectName(QStringLiteral("SearchWindow"));
    mTabs = new SearchTabWidget(mTabBar, this);
    mTabs->setDocumentMode(true);
    setCentralWidget(mTabs);
    Registry().push_back(this);

    mDefaults.Register({{kHideTabBarKey, false}});
    mHideTabBarForSingleTab = mDefaults.GetBool(kHideTabBarKey);
    mGear = new ProgressGear(mTabs);
    mTabs->setCornerWidget(mGear, Qt::TopRightCorner);

    connect(mTabs, &QTabWidget::currentChanged, this, [this] {
        UpdateWindowTitle();
        ValidateToolbar();
    });
    mTabBar->mTabDropped = [this](SearchTabBar* from, int index) {
        if (auto* source = qobject_cast<SearchWindow*>(from->window()))
            source->MoveTabTo(index, this);
    };
    mTabBar->mTabDroppedOutside = [this](int index, const QPoint& point) { DropTabOutside(index, point); };

    setMinimumHeight(kLoadedMinimumHeight);
    resize(1000, 600);
    SetupToolbar();
    SetupMenuBar();
    CreateNewTab(true);
    mCloseWhenNoTab = true;
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
    UpdateWindowTitle();
    mDefaultContentMinHeight = minimumHeight();
}

SearchWindow::~SearchWindow()
{
    std::erase(Registry(), this);
    // Tabs first: their views live inside the tab widget.
    mTabs->disconnect(this);
    mCloseWhenNoTab = false;
    mControllers.clear();
}

int SearchWindow::Count()
{
    return static_cast<int>(Registry().size());
}

SearchWindow* SearchWindow::ControllerAtIndex(int index)
{
    return index >= 0 && index < Count() ? Registry()[index] : nullptr;
}

// Tabs.

void SearchWindow::AttachTab(SearchTabController* tab, int index)
{
    tab->mNewTabRequest = [this] { return CreateNewTab(false); };
    connect(tab, &SearchTabController::tabNameChanged, this, [this, tab](const QString& label) {
        const int at = mTabs->indexOf(tab->View());
        if (at >= 0)
            mTabs->setTabText(at, label);
        UpdateWindowTitle();
    });
    connect(tab, &SearchTabController::criteriaCountChanged, this, &SearchWindow::AdjustWindowMinHeight);
    connect(tab->Actions(), &ResultActions::validationChanged, this, [this, tab] {
        if (tab == SelectedSearchTabController())
            ValidateToolbar();
    });
    mTabs->setTabText(index, tab->TabLabel());
}

SearchTabController* SearchWindow::CreateNewTab(bool select)
{
    auto controller = std::make_unique<SearchTabController>(mCenter, mDefaults, mTabs);
    SearchTabController* tab = controller.get();
    mControllers.push_back(std::move(controller));
    const int index = mTabs->addTab(tab->View(), QString());
    AttachTab(tab, index);
    if (select)
        mTabs->setCurrentIndex(index);
    tab->SetDefaultTabName(PanelText("Tab %d").replace(QLatin1String("%d"), QString::number(mTabs->count())));
    UpdateWindowTitle();
    ValidateToolbar();
    return tab;
}

SearchTabController* SearchWindow::SelectedSearchTabController() const
{
    return TabAt(mTabs->currentIndex());
}

int SearchWindow::TabCount() const
{
    return mTabs->count();
}

int SearchWindow::SelectedIndex() const
{
    return mTabs->currentIndex();
}

SearchTabController* SearchWindow::TabAt(int index) const
{
    QWidget* view = mTabs->widget(index);
    for (const auto& controller : mControllers)
        if (view && controller->View() == view)
            return controller.get();
    return nullptr;
}

QString SearchWindow::TabLabel(int index) const
{
    return mTabs->tabText(index);
}

void SearchWindow::MoveTabTo(int index, SearchWindow* other)
{
    SearchTabController* tab = TabAt(index);
    if (!tab || !other || other == this)
        return;
    auto owned = std::find_if(mControllers.begin(), mControllers.end(),
                              [tab](const auto& controller) { return controller.get() == tab; });
    std::unique_ptr<SearchTabController> controller = std::move(*owned);
    mControllers.erase(owned);
    mTabs->removeTab(index);
    disconnect(tab, nullptr, this, nullptr);
    disconnect(tab->Actions(), nullptr, this, nullptr);
    other->mControllers.push_back(std::move(controller));
    const int at = other->mTabs->addTab(tab->View(), QString());
    other->AttachTab(tab, at);
    other->mTabs->setCurrentIndex(at);
    other->AdjustWindowMinHeight();
    other->UpdateWindowTitle();
    AdjustWindowMinHeight();
    UpdateWindowTitle();
    RemoveEmpty();
}

void SearchWindow::RemoveEmpty()
{
    if (mTabs->count() == 0 && mCloseWhenNoTab && !mClosed) {
        mClosed = true;
        hide();
        // Forgotten on the next turn, not during its own change.
        QTimer::singleShot(0, this, [this] { emit closed(this); });
    }
}

void SearchWindow::NewTab()
{
    CreateNewTab(true);
}

void SearchWindow::CloseTab()
{
    if (mTabs->count() < 2)
        close();
    else
        RemoveSelectedTab();
}

void SearchWindow::RemoveSelectedTab()
{
    SearchTabController* tab = SelectedSearchTabController();
    if (!tab)
        return;
    // A fresh window gives up its first tab for a moved one and stays.
    mTabs->removeTab(mTabs->currentIndex());
    std::erase_if(mControllers, [tab](const auto& controller) { return controller.get() == tab; });
    AdjustWindowMinHeight();
    UpdateWindowTitle();
}

void SearchWindow::SelectNextTab()
{
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + 1) % mTabs->count());
}

void SearchWindow::SelectPreviousTab()
{
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + mTabs->count() - 1) % mTabs->count());
}

SearchWindow* SearchWindow::MoveTabToNewWindow()
{
    if (!mOwner || mTabs->count() < 1)
        return nullptr;
    const int index = mTabs->currentIndex();
    SearchWindow* window = mOwner->NewSearchWindow();
    window->RemoveSelectedTab();
    MoveTabTo(index, window);
    return window;
}

SearchWindow* SearchWindow::DropTabOutside(int index, const QPoint& screenPoint)
{
    if (!mOwner || index < 0 || index >= mTabs->count())
        return nullptr;
    SearchWindow* window = mOwner->NewSearchWindow();
    window->RemoveSelectedTab();
    const int above = std::max(0, window->frameGeometry().height() - window->mTabs->height() - 22);
    window->move(screenPoint.x() - (SearchTabBar::kLeftMargin - 5), screenPoint.y() - above);
    MoveTabTo(index, window);
    return window;
}

bool SearchWindow::AcceptsTabDrop(const QMimeData* data)
{
    return SearchTabBar::AcceptsTabDrop(data);
}

void SearchWindow::ShowTabBar()
{
    mHideTabBarForSingleTab = !mHideTabBarForSingleTab;
    mDefaults.SetBool(kHideTabBarKey, mHideTabBarForSingleTab);
    mDefaults.Synchronize();
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
}

void SearchWindow::UpdateWindowTitle()
{
    QString title = QCoreApplication::translate("Localizable", "Seeker");
    SearchTabController* tab = SelectedSearchTabController();
    if (tab && !tab->TabName().isEmpty())
        title = QStringLiteral("%1 \uFF0D %2").arg(title, tab->TabName());
    setWindowTitle(title);
}

bool SearchWindow::ValidateMenuItem(const QString& command, QString* title) const
{
    const int tabs = mTabs->count();
    if (command == QLatin1String("closeTab:") || command == QLatin1String("moveTabToNewWindow:") ||
        command == QLatin1String("selectNextTab:") || command == QLatin1String("selectPreviousTab:"))
        return tabs > 1;
    if (command == QLatin1String("mergeWindows:"))
        return Count() > 1;
    if (command == QLatin1String("showTabBar:")) {
        if (title)
            *title = mHideTabBarForSingleTab && tabs <= 1 ? PanelText("Show Tab Bar") : PanelText("Hide Tab Bar");
        return tabs <= 1;
    }
    if (ResultActions::Commands().contains(command)) {
        SearchTabController* tab = SelectedSearchTabController();
        return tab && tab->ValidateMenuItem(command, title);
    }
    return true;
}

void SearchWindow::PerformCommand(const QString& command)
{
    if (command == QLatin1String("newTab:"))
        NewTab();
    else if (command == QLatin1String("closeTab:"))
        CloseTab();
    else if (command == QLatin1String("selectNextTab:"))
        SelectNextTab();
    else if (command == QLatin1String("selectPreviousTab:"))
        SelectPreviousTab();
    else if (command == QLatin1String("moveTabToNewWindow:"))
        MoveTabToNewWindow();
    else if (command == QLatin1String("mergeWindows:")) {
        if (mOwner)
            mOwner->MergeSearchWindows();
    } else if (command == QLatin1String("showTabBar:"))
        ShowTabBar();
    else if (SearchTabController* tab = SelectedSearchTabController())
        tab->PerformCommand(command);
}

void SearchWindow::SetupMenuBar()
{
    SearchCenterController* application = SearchCenterController::SharedInstance();
    if (!application)
        return;
    MenuModel& menus = application->Menus();
    menus.BuildMenuBar(menuBar());
    // Once per menu model (a new application controller has new menus).
    static QPointer<MenuModel> wired;
    if (wired == &menus)
        return;
    wired = &menus;
    // The model's commands go to the search window in front; the result
    // actions on to its selected tab.
    auto active = [] { return qobject_cast<SearchWindow*>(QApplication::activeWindow()); };
    QStringList commands = ResultActions::Commands();
    for (const char* command : kCommands)
        commands << QLatin1String(command);
    const std::vector<QMenu*> windowMenus = {menus.Menu("File"), menus.Menu("Window"), menus.Menu("View"),
                                             menus.Menu("Go"), menus.Menu("Bookmarks")};
    for (const QString& command : commands)
        for (QMenu* menu : windowMenus)
            if (QAction* action = menu ? MenuModel::Action(menu, command) : nullptr)
                QObject::connect(action, &QAction::triggered, action, [active, command] {
                    if (SearchWindow* window = active())
                        window->PerformCommand(command);
                });
    for (QMenu* menu : windowMenus)
        if (menu)
            QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, active, commands] {
                SearchWindow* window = active();
                for (const QString& command : commands)
                    if (QAction* action = MenuModel::Action(menu, command)) {
                        QString title;
                        action->setEnabled(window && window->ValidateMenuItem(command, &title));
                        if (!title.isEmpty())
                            action->setText(title);
                    }
            });
}

void SearchWindow::AdjustWindowMinHeight()
{
    int rows = 0;
    for (int i = 0; i < mTabs->count(); ++i)
        if (SearchTabController* tab = TabAt(i))
            rows = std::max(rows, tab->CountCriteria());
    const int minimum = mDefaultContentMinHeight + (std::max(rows, 1) - 1) * kCriterionRowHeight;
    setMinimumHeight(minimum);
    if (height() >= minimum)
        return;
    // Grows downwards, kept on its screen.
    QRect frame = geometry();
    frame.setHeight(minimum);
    if (QScreen* screen = this->screen()) {
        const QRect visible = screen->availableGeometry();
        if (frame.bottom() > visible.bottom())
            frame.moveBottom(visible.bottom());
        if (frame.top() < visible.top())
            frame.moveTop(visible.top());
    }
    setGeometry(frame);
}

void SearchWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (!mClosed) {
        mClosed = true;
        if (!mDisableWindowWillCloseNotification)
            QTimer::singleShot(0, this, [this] { emit closed(this); });
    }
}

// The window list.

SearchWindows::SearchWindows(WBSearchCenterRef center, UserDefaults& defaults)
    : mCenter(center), mDefaults(defaults)
{
}

SearchWindows::~SearchWindows() = default;

SearchWindow* SearchWindows::NewSearchWindow()
{
    auto window = std::make_unique<SearchWindow>(mCenter, mDefaults, this);
    connect(window.get(), &SearchWindow::closed, this, &SearchWindows::CloseSearchWindow);
    window->show();
    mSearchWindows.push_back(std::move(window));
    return mSearchWindows.back().get();
}

SearchTabController* SearchWindows::NewSearchTabController(bool reuse)
{
    if (reuse)
        for (const auto& window : mSearchWindows) {
            SearchTabController* tab = window->SelectedSearchTabController();
            if (tab && tab->IsVirgin()) {
                window->show();
                window->raise();
                window->activateWindow();
                return tab;
            }
        }
    return NewSearchWindow()->SelectedSearchTabController();
}

void SearchWindows::CloseSearchWindow(SearchWindow* window)
{
    auto found = std::find_if(mSearchWindows.begin(), mSearchWindows.end(),
                              [window](const auto& owned) { return owned.get() == window; });
    if (found == mSearchWindows.end())
        return;
    std::unique_ptr<SearchWindow> owned = std::move(*found);
    mSearchWindows.erase(found);
    owned->disconnect(this);
    owned->DisableWindowWillCloseNotification();
    owned->close();
    owned.release()->deleteLater();
}

void SearchWindows::MergeSearchWindows()
{
    if (mSearchWindows.size() < 2)
        return;
    SearchWindow* receiver = mSearchWindows.front().get();
    std::vector<SearchWindow*> others;
    for (size_t i = 1; i < mSearchWindows.size(); ++i)
        others.push_back(mSearchWindows[i].get());
    for (SearchWindow* window : others)
        while (window->TabCount() > 0)
            window->MoveTabTo(0, receiver);
}

bool ReusePreviewWindow(long long openDocumentsInTabs, bool notFirstOfBatch, bool reversed)
{
    switch (openDocumentsInTabs) {
    case 0: return reversed;
    case 2: return notFirstOfBatch && !reversed;
    case 3: return !reversed;
    default: return false;
    }
}
