/*
 * Runs the search windows, each a tabbed window whose tabs are search tab controllers, together
 * with the list object that owns them. The shared tab handling calls back when tabs are attached,
 * detached, changed or selected, and those hooks keep the title, the toolbar and the minimum
 * height in step with the tabs. Menu commands reach the window in front, which handles window and
 * tab commands itself and hands the rest to its selected tab. An emptied window hides and is
 * marked closed, and the list then forgets it.
 */
#include "app/searchwindow/searchwindow.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>

#include "app/searchwindow/criteria.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/animatedimageview.h"

namespace {

constexpr char kHideTabBarKey[] = "hideSearchTabBarForSingleTab";
constexpr int kLoadedMinimumHeight = 420;

QString PanelText(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// Joined with ResultActions::Commands() in SetupMenuBar to form the set of commands routed to the
// search window in front.
const char* const kCommands[] = {"newTab:", "closeTab:", "selectNextTab:", "selectPreviousTab:",
                                 "moveTabToNewWindow:", "mergeWindows:", "showTabBar:", "focusSearchField:"};

} // namespace

// One handler shared by the search windows. While it is empty, EditTemplates does nothing.
std::function<void()> SearchWindow::sEditTemplates;

SearchWindow::SearchWindow(WBSearchCenterRef center, UserDefaults& defaults, SearchWindows* owner)
    : TabbedWindowOf(&defaults, kHideTabBarKey, false, SearchTabBar::kSearchTabMimeType), mCenter(center),
      mDefaults(defaults), mOwner(owner)
{
    setObjectName(QStringLiteral("SearchWindow"));
    // The add-tab button and the gear share the corner right of the tabs.
    auto* corner = new QWidget(TabView());
    auto* cornerLayout = new QHBoxLayout(corner);
    cornerLayout->setContentsMargins(0, 0, 4, 0);
    cornerLayout->setSpacing(4);
    mAddTabButton = new QToolButton(corner);
    mAddTabButton->setObjectName(QStringLiteral("addTabButton"));
    mAddTabButton->setText(QStringLiteral("+"));
    mAddTabButton->setToolTip(QCoreApplication::translate("MainMenu", "New Tab"));
    mAddTabButton->setAutoRaise(true);
    connect(mAddTabButton, &QToolButton::clicked, this, &SearchWindow::NewTab);
    mGear = new ProgressGear(corner);
    cornerLayout->addWidget(mAddTabButton);
    cornerLayout->addWidget(mGear);
    TabView()->setCornerWidget(corner, Qt::TopRightCorner);

    setMinimumHeight(kLoadedMinimumHeight);
    resize(1000, 600);
    SetupToolbar();
    SetupMenuBar();
    // The toolbar has to exist by now, because CreateNewTab ends by validating its items.
    CreateNewTab(true);
    UpdateWindowTitle();
    mDefaultContentMinHeight = minimumHeight();
}

SearchWindow::~SearchWindow()
{
    // The tabs go while this class's members still exist, since the handlers connected in
    // AttachTab use them.
    DeleteTabs();
}

// Tabs.

void SearchWindow::AttachTab(QObject* object, int index)
{
    auto* tab = static_cast<SearchTabController*>(object);
    // Replaces the request set by an earlier window, so a tab moved here opens its new tabs here,
    // without selecting them.
    tab->mNewTabRequest = [this] { return CreateNewTab(false); };
    connect(tab, &SearchTabController::tabNameChanged, this, [this, tab](const QString& label) {
        // The index is looked up at each change because tabs can be moved; one captured at
        // connection time would go stale. A view that is no longer among the tabs gives -1.
        const int at = TabView()->indexOf(tab->View());
        if (at >= 0)
            TabView()->setTabText(at, label);
        UpdateWindowTitle();
    });
    connect(tab, &SearchTabController::criteriaCountChanged, this, &SearchWindow::AdjustWindowMinHeight);
    connect(tab->Actions(), &ResultActions::validationChanged, this, [this, tab] {
        if (tab == SelectedSearchTabController())
            ValidateToolbar();
    });
    TabView()->setTabText(index, tab->TabLabel());
}

void SearchWindow::DetachTab(QObject* tab)
{
    // The actions are an object apart from the tab, connected in AttachTab. Without this cut, a
    // tab moved to another window would still drive this window's toolbar.
    disconnect(static_cast<SearchTabController*>(tab)->Actions(), nullptr, this, nullptr);
}

void SearchWindow::TabsChanged()
{
    AdjustWindowMinHeight();
    UpdateWindowTitle();
}

void SearchWindow::SelectionChanged()
{
    UpdateWindowTitle();
    ValidateToolbar();
}

SearchTabController* SearchWindow::CreateNewTab(bool select)
{
    auto controller = std::make_unique<SearchTabController>(mCenter, mDefaults, TabView());
    SearchTabController* tab = controller.get();
    AddTab(std::move(controller), tab->View(), select);
    // Counted after AddTab, so the first tab becomes "Tab 1". The number goes in after
    // translation, which keeps the lookup key constant.
    tab->SetDefaultTabName(PanelText("Tab %d").replace(QLatin1String("%d"), QString::number(TabCount())));
    UpdateWindowTitle();
    ValidateToolbar();
    // Typing goes to the query of a new tab at once.
    if (select)
        tab->CriterionField()->setFocus(Qt::OtherFocusReason);
    return tab;
}

SearchTabController* SearchWindow::SelectedSearchTabController() const
{
    return SelectedTab();
}

// Fixes one target, the opposite of the selected tab's layout, and toggles just the tabs that
// differ from it. With a horizontal tab selected, horizontal tabs turn vertical and vertical ones
// stay; toggling each tab blindly would leave a mixture mixed.
void SearchWindow::SwitchLayoutEverywhere()
{
    SearchTabController* selected = SelectedSearchTabController();
    if (!selected || !selected->Layout())
        return;
    const int mode = selected->Layout()->Layout() == TabLayout::kHorizontal ? TabLayout::kVertical
                                                                             : TabLayout::kHorizontal;
    for (int w = 0; w < Count(); ++w)
        if (SearchWindow* window = ControllerAtIndex(w))
            for (int t = 0; t < window->TabCount(); ++t)
                if (SearchTabController* tab = window->TabAt(t); tab && tab->Layout() && tab->Layout()->Layout() != mode)
                    tab->Layout()->ToggleLayout();
}

void SearchWindow::FocusSearchField()
{
    if (SearchTabController* tab = SelectedSearchTabController()) {
        activateWindow();
        tab->CriterionField()->setFocus(Qt::ShortcutFocusReason);
        tab->CriterionField()->selectAll();
    }
}

void SearchWindow::NewTab()
{
    CreateNewTab(true);
}

TabbedWindow* SearchWindow::NewWindowForTab()
{
    if (!mOwner)
        return nullptr;
    SearchWindow* window = mOwner->NewSearchWindow();
    // A fresh window gives up its first tab for a moved one and stays.
    window->DiscardSelectedTab();
    return window;
}

bool SearchWindow::AcceptsTabDrop(const QMimeData* data)
{
    return SearchTabBar::AcceptsTabDrop(data);
}

void SearchWindow::MergeWindows()
{
    if (mOwner)
        mOwner->MergeSearchWindows();
}

void SearchWindow::WindowEmptied()
{
    hide();
    // Forgotten on the next turn, not during its own change.
    MarkClosed(true);
}

void SearchWindow::UpdateWindowTitle()
{
    QString title = QCoreApplication::translate("Localizable", "Seeker");
    SearchTabController* tab = SelectedSearchTabController();
    if (tab && !tab->TabName().isEmpty())
        title = QStringLiteral("%1 \u2014 %2").arg(title, tab->TabName());
    setWindowTitle(title);
}

bool SearchWindow::ValidateMenuItem(const QString& command, QString* title) const
{
    if (command == QLatin1String("focusSearchField:"))
        return SelectedSearchTabController() != nullptr;
    if (ResultActions::Commands().contains(command)) {
        SearchTabController* tab = SelectedSearchTabController();
        return tab && tab->ValidateMenuItem(command, title);
    }
    return TabbedWindow::ValidateMenuItem(command, title);
}

// Tries the window's own commands first, then the shared tab commands, where a true result ends
// the chain. What is left goes to the selected tab, or nowhere if there is none.
void SearchWindow::PerformCommand(const QString& command)
{
    if (command == QLatin1String("newTab:"))
        NewTab();
    else if (command == QLatin1String("focusSearchField:"))
        FocusSearchField();
    else if (command == QLatin1String("toggleLayout:"))
        SwitchLayoutEverywhere();
    else if (PerformTabCommand(command))
        return;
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
    // The menu bar above is built for each window, the routing below once for each model. The
    // QPointer turns null when its model is destroyed, so a new model at the same address is still
    // wired.
    if (wired == &menus)
        return;
    wired = &menus;
    // The model's commands go to the search window in front; the result
    // actions on to its selected tab.
    QStringList commands = ResultActions::Commands();
    for (const char* command : kCommands)
        commands << QLatin1String(command);
    RouteMenuCommands({menus.Menu("File"), menus.Menu("Edit"), menus.Menu("Window"), menus.Menu("View"),
                       menus.Menu("Go"), menus.Menu("Bookmarks")},
                      commands, staticMetaObject, false);
    // Going to the search field is a search window's key only: other
    // windows (a preview's own Find) keep theirs.
    if (QAction* find = MenuModel::Action(menus.Menu("Edit"), "focusSearchField:")) {
        auto follow = [find] { find->setEnabled(qobject_cast<SearchWindow*>(QApplication::activeWindow()) != nullptr); };
        // Queued, so the active window is read after the focus change has settled. With the action
        // as context, the connection ends when the action does.
        connect(qApp, &QApplication::focusChanged, find, follow, Qt::QueuedConnection);
        follow();
    }
}

void SearchWindow::AdjustWindowMinHeight()
{
    int rows = 0;
    for (int i = 0; i < TabCount(); ++i)
        if (SearchTabController* tab = TabAt(i))
            rows = std::max(rows, tab->CountCriteria());
    // The tab with the most criteria decides, selected or not, so switching tabs does not change
    // the minimum. Three criteria add two rows to the default height; one or none adds nothing.
    const int minimum = mDefaultContentMinHeight + (std::max(rows, 1) - 1) * kCriterionRowHeight;
    setMinimumHeight(minimum);
    // When criteria are removed the minimum falls again, but the window keeps its height.
    if (height() >= minimum)
        return;
    // Grows downwards, kept on its screen.
    QRect frame = geometry();
    frame.setHeight(minimum);
    if (QScreen* screen = this->screen()) {
        const QRect visible = screen->availableGeometry();
        if (frame.bottom() > visible.bottom())
            frame.moveBottom(visible.bottom());
        // Checked after the bottom edge, so for a window taller than the screen the top edge wins
        // and its upper part stays visible.
        if (frame.top() < visible.top())
            frame.moveTop(visible.top());
    }
    setGeometry(frame);
}

// The window list.

SearchWindows::SearchWindows(WBSearchCenterRef center, UserDefaults& defaults)
    : mCenter(center), mDefaults(defaults)
{
}

SearchWindows::~SearchWindows() = default;

// The list owns the window; the caller gets a plain pointer, good until CloseSearchWindow has the
// window forgotten.
SearchWindow* SearchWindows::NewSearchWindow()
{
    auto window = std::make_unique<SearchWindow>(mCenter, mDefaults, this);
    connect(window.get(), &TabbedWindow::closed, this,
            [this, shown = window.get()] { CloseSearchWindow(shown); });
    window->show();
    mSearchWindows.push_back(std::move(window));
    return mSearchWindows.back().get();
}

// With reuse, takes the first window whose selected tab is still virgin and brings it to the
// front; a virgin tab behind another one is not considered. Otherwise a new window supplies its
// first tab.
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
    TabbedWindow::ForgetWindow(mSearchWindows, window, this);
}

void SearchWindows::MergeSearchWindows()
{
    if (mSearchWindows.size() < 2)
        return;
    std::vector<TabbedWindow*> others;
    // The first window is the target, so the rest start at index 1: of A, B and C, the tabs of B
    // and C go to A.
    for (size_t i = 1; i < mSearchWindows.size(); ++i)
        others.push_back(mSearchWindows[i].get());
    SearchWindow::GatherTabs(mSearchWindows.front().get(), others);
}
