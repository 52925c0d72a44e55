/*
 * Keeps the tabs of a window in two places that must agree: the tab widget holds the views in
 * display order, and mControllers owns the objects behind them, matched by view. Tabs are added,
 * closed, dragged to another window or moved to a new one by changing both together, with attach,
 * detach and closing hooks around each change. A registry of live windows lets windows of one kind
 * be counted and found. Menu commands go to the active window of a given kind, which also decides
 * their titles and enabled state. An emptied window may close itself, so work that follows a move
 * must allow for that.
 */
#include "app/shell/tabbedwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

#include "app/shell/menumodel.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"

namespace {

// A window made for a dropped tab is placed so that its tab bar lies under
// the drop point: the height of the bar, and the room left of its first
// tab less this much.
constexpr int kDroppedTabBarHeight = 22;
constexpr int kDroppedTabInset = 5;

// Holds plain pointers in order of construction and owns nothing. The constructor adds a window
// and DeleteTabs removes it. As a static inside a function it exists from its first use, whatever
// the start-up order.
std::vector<TabbedWindow*>& Registry()
{
    static std::vector<TabbedWindow*> windows;
    return windows;
}

QString PanelText(const char* key)
{
    return QCoreApplication::translate("SearchPanelController", key);
}

// A tab widget that takes our tab bar.
class TabWidget : public QTabWidget {
public:
    // setTabBar is protected in QTabWidget, which is why a subclass is needed. Qt requires the bar
    // to be set before any tab is added, so it is done in the constructor, and the widget becomes
    // the bar's parent.
    TabWidget(SearchTabBar* bar, QWidget* parent) : QTabWidget(parent) { setTabBar(bar); }
};

// A null window means no tabbed window of the wanted kind is in front. The commands are then
// disabled, apart from the Close Tab case below. A title is replaced only when the window supplied
// one.
void ValidateCommands(QMenu* menu, const QStringList& commands, const TabbedWindow* window)
{
    // In front of a window without tabs, Close Tab closes that window.
    const bool untabbed = !window && QApplication::activeWindow() &&
                          !qobject_cast<TabbedWindow*>(QApplication::activeWindow());
    for (const QString& command : commands)
        if (QAction* action = MenuModel::Action(menu, command)) {
            QString title;
            if (untabbed && command == QLatin1String("closeTab:")) {
                action->setEnabled(true);
                continue;
            }
            action->setEnabled(window && window->ValidateMenuItem(command, &title));
            if (!title.isEmpty())
                action->setText(title);
        }
}

} // namespace

TabbedWindow::TabbedWindow(UserDefaults* defaults, const char* hideTabBarKey, bool hideTabBarByDefault,
                           const char* tabMimeType)
    : mDefaults(defaults), mHideTabBarKey(hideTabBarKey), mTabBar(new SearchTabBar(nullptr, tabMimeType)),
      mHideTabBarForSingleTab(hideTabBarByDefault)
{
    mTabs = new TabWidget(mTabBar, this);
    mTabs->setDocumentMode(true);
    mTabs->setTabsClosable(true);
    connect(mTabs, &QTabWidget::tabCloseRequested, this, [this](int index) {
        // CloseTab works on the selected tab, so the tab whose close button was clicked is
        // selected first.
        mTabs->setCurrentIndex(index);
        CloseTab();
    });
    setCentralWidget(mTabs);
    Registry().push_back(this);

    if (mDefaults) {
        // The default is registered before the value is read, so a user without a stored choice
        // gets hideTabBarByDefault.
        mDefaults->Register({{mHideTabBarKey, hideTabBarByDefault}});
        mHideTabBarForSingleTab = mDefaults->GetBool(mHideTabBarKey);
    }
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
    connect(mTabs, &QTabWidget::currentChanged, this, [this] { SelectionChanged(); });
    // Runs in the window that receives the drop, but the source window does the move because it
    // owns the controller. MoveTabTo then refuses a drop onto the same window or one of another
    // class.
    mTabBar->mTabDropped = [this](SearchTabBar* from, int index) {
        if (auto* source = qobject_cast<TabbedWindow*>(from->window()))
            source->MoveTabTo(index, this);
    };
    mTabBar->mTabDroppedOutside = [this](int index, const QPoint& point) { MoveTabToNewWindowAt(index, point); };
}

TabbedWindow::~TabbedWindow()
{
    DeleteTabs();
}

// The destructor calls this as well; a second run finds no registry entry and no controllers left,
// so an earlier call does no harm. Leaving the registry comes first, so lookups made during the
// teardown no longer find this window.
void TabbedWindow::DeleteTabs()
{
    std::erase(Registry(), this);
    // Tabs first: their views live inside the tab widget.
    mTabs->disconnect(this);
    // Keeps RemoveEmpty from closing the window if a closing hook leads there during the teardown.
    mCloseWhenNoTab = false;
    // Every tab is told it is closing before any controller is destroyed, so the hooks still find
    // the full set alive.
    for (OwnedTab& tab : mControllers)
        TabClosing(tab.controller.get());
    mControllers.clear();
}

int TabbedWindow::CountOf(const QMetaObject& kind)
{
    return static_cast<int>(
        std::count_if(Registry().begin(), Registry().end(), [&kind](TabbedWindow* window) { return kind.cast(window) != nullptr; }));
}

TabbedWindow* TabbedWindow::WindowAt(const QMetaObject& kind, int index)
{
    // The index counts down only on windows of the kind, since && skips the decrement for others.
    // With index 1 the first match lowers it to 0 and the second is returned. A negative or too
    // large index gives null.
    for (TabbedWindow* window : Registry())
        if (kind.cast(window) && index-- == 0)
            return window;
    return nullptr;
}

TabbedWindow* TabbedWindow::ActiveWindowOf(const QMetaObject& kind)
{
    return qobject_cast<TabbedWindow*>(kind.cast(QApplication::activeWindow()));
}

// Tabs.

int TabbedWindow::AddTab(std::unique_ptr<QObject> controller, QWidget* view, bool select)
{
    QObject* tab = controller.get();
    // The controller is recorded before the view is added, because adding the first tab makes it
    // current and sends currentChanged at once. SelectionChanged can then already find the tab's
    // object.
    mControllers.push_back({std::move(controller), view});
    const int index = mTabs->addTab(view, QString());
    AttachTab(tab, index);
    if (select)
        mTabs->setCurrentIndex(index);
    return index;
}

// Looks the controller up by its view, because positions in mControllers do not follow tab
// positions. An index out of range has no widget and gives null.
QObject* TabbedWindow::TabObjectAt(int index) const
{
    QWidget* view = mTabs->widget(index);
    for (const OwnedTab& tab : mControllers)
        if (view && tab.view == view)
            return tab.controller.get();
    return nullptr;
}

QObject* TabbedWindow::SelectedTabObject() const
{
    return TabObjectAt(mTabs->currentIndex());
}

int TabbedWindow::TabCount() const
{
    return mTabs->count();
}

int TabbedWindow::SelectedIndex() const
{
    return mTabs->currentIndex();
}

QString TabbedWindow::TabLabel(int index) const
{
    return mTabs->tabText(index);
}

// Moves ownership out of mControllers and leaves the tab widget alone, so the caller removes the
// page itself. The tab must belong to this window; the callers here get it from TabObjectAt.
std::unique_ptr<QObject> TabbedWindow::TakeTab(QObject* tab)
{
    auto owned = std::find_if(mControllers.begin(), mControllers.end(),
                              [tab](const OwnedTab& entry) { return entry.controller.get() == tab; });
    std::unique_ptr<QObject> controller = std::move(owned->controller);
    mControllers.erase(owned);
    return controller;
}

void TabbedWindow::MoveTabTo(int index, TabbedWindow* other)
{
    QObject* tab = TabObjectAt(index);
    // The classes must match exactly, not merely share a base, so a tab never lands in another
    // kind of window. A refused move changes nothing.
    if (!tab || !other || other == this || other->metaObject() != metaObject())
        return;
    QWidget* view = mTabs->widget(index);
    // The tab is detached and its signals to this window are cut before it changes hands, so it
    // cannot go on reporting to its old window. removeTab does not delete the view, which AddTab
    // then places in the other window.
    DetachTab(tab);
    disconnect(tab, nullptr, this, nullptr);
    std::unique_ptr<QObject> controller = TakeTab(tab);
    mTabs->removeTab(index);
    other->AddTab(std::move(controller), view, true);
    other->TabsChanged();
    TabsChanged();
    // Comes last because it may close this window once its last tab has gone.
    RemoveEmpty();
}

void TabbedWindow::RemoveEmpty()
{
    if (mTabs->count() == 0 && mCloseWhenNoTab && !mClosed)
        WindowEmptied();
}

void TabbedWindow::WindowEmptied()
{
    close();
}

void TabbedWindow::CloseTab()
{
    // With one tab or none the whole window closes and the tab stays in place, so closing passes
    // through closeEvent. Otherwise just the selected tab goes.
    if (mTabs->count() < 2)
        close();
    else
        RemoveSelectedTab();
}

void TabbedWindow::RemoveSelectedTab()
{
    DiscardSelectedTab();
    RemoveEmpty();
}

// Unlike RemoveSelectedTab, this can leave the window open with no tabs.
void TabbedWindow::DiscardSelectedTab()
{
    QObject* tab = SelectedTabObject();
    if (!tab)
        return;
    DetachTab(tab);
    disconnect(tab, nullptr, this, nullptr);
    mTabs->removeTab(mTabs->currentIndex());
    std::unique_ptr<QObject> controller = TakeTab(tab);
    // The hook runs while the controller is still alive but no longer listed. The controller is
    // destroyed before TabsChanged, so that call sees the final set of tabs.
    TabClosing(controller.get());
    controller.reset();
    TabsChanged();
}

void TabbedWindow::SelectNextTab()
{
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + 1) % mTabs->count());
}

void TabbedWindow::SelectPreviousTab()
{
    // Adding the count first keeps the remainder from going negative: from tab 0 of 3, (0 + 3 - 1)
    // % 3 selects tab 2. The count test avoids a division by zero.
    if (mTabs->count() > 0)
        mTabs->setCurrentIndex((mTabs->currentIndex() + mTabs->count() - 1) % mTabs->count());
}

TabbedWindow* TabbedWindow::MoveSelectedTabToNewWindow()
{
    if (mTabs->count() < 1)
        return nullptr;
    const int index = mTabs->currentIndex();
    TabbedWindow* window = NewWindowForTab();
    if (window)
        MoveTabTo(index, window);
    return window;
}

TabbedWindow* TabbedWindow::MoveTabToNewWindowAt(int index, const QPoint& screenPoint)
{
    // The index is checked before a window is made, so a bad one does not leave an empty window
    // behind.
    if (index < 0 || index >= mTabs->count())
        return nullptr;
    TabbedWindow* window = NewWindowForTab();
    if (!window)
        return nullptr;
    const int above = std::max(0, window->frameGeometry().height() - window->mTabs->height() - kDroppedTabBarHeight);
    window->move(screenPoint.x() - (SearchTabBar::kLeftMargin - kDroppedTabInset), screenPoint.y() - above);
    MoveTabTo(index, window);
    return window;
}

void TabbedWindow::GatherTabs(TabbedWindow* receiver, const std::vector<TabbedWindow*>& others)
{
    // MoveTabTo may close a window it has emptied, and closing can delete it. The guarded pointers
    // turn null in that case and the inner loop stops.
    const std::vector<QPointer<TabbedWindow>> guarded(others.begin(), others.end());
    // Taking tab 0 each time keeps the tabs in their order. The receiver must not be among the
    // others and must be of their class: MoveTabTo refuses such moves, and the loop ends only when
    // the count falls.
    for (const QPointer<TabbedWindow>& window : guarded)
        while (window && window->TabCount() > 0)
            window->MoveTabTo(0, receiver);
}

// Flips the choice for this window and stores it at once when there are defaults. Auto-hide
// affects the bar only while there are fewer than two tabs.
void TabbedWindow::ShowTabBar()
{
    mHideTabBarForSingleTab = !mHideTabBarForSingleTab;
    if (mDefaults) {
        mDefaults->SetBool(mHideTabBarKey, mHideTabBarForSingleTab);
        mDefaults->Synchronize();
    }
    mTabs->setTabBarAutoHide(mHideTabBarForSingleTab);
}

// Commands.

bool TabbedWindow::ValidateMenuItem(const QString& command, QString* title) const
{
    const int tabs = mTabs->count();
    if (command == QLatin1String("closeTab:"))
        return tabs > 0;
    if (command == QLatin1String("moveTabToNewWindow:") || command == QLatin1String("selectNextTab:") ||
        command == QLatin1String("selectPreviousTab:"))
        return tabs > 1;
    if (command == QLatin1String("mergeWindows:"))
        return CountOf(*metaObject()) > 1;
    if (command == QLatin1String("showTabBar:")) {
        // The bar is hidden only when the choice is on and there is at most one tab, so that is
        // when the item offers to show it. With two or more tabs the bar stays visible and the
        // item is disabled.
        if (title)
            *title = mHideTabBarForSingleTab && tabs <= 1 ? PanelText("Show Tab Bar") : PanelText("Hide Tab Bar");
        return tabs <= 1;
    }
    return true;
}

void TabbedWindow::PerformCommand(const QString& command)
{
    PerformTabCommand(command);
}

// Returns false for a command it does not know, so a caller can tell that nothing was done.
bool TabbedWindow::PerformTabCommand(const QString& command)
{
    if (command == QLatin1String("closeTab:"))
        CloseTab();
    else if (command == QLatin1String("selectNextTab:"))
        SelectNextTab();
    else if (command == QLatin1String("selectPreviousTab:"))
        SelectPreviousTab();
    else if (command == QLatin1String("moveTabToNewWindow:"))
        MoveSelectedTabToNewWindow();
    else if (command == QLatin1String("mergeWindows:"))
        MergeWindows();
    else if (command == QLatin1String("showTabBar:"))
        ShowTabBar();
    else
        return false;
    return true;
}

void TabbedWindow::RouteMenuCommands(const std::vector<QMenu*>& menus, const QStringList& commands,
                                     const QMetaObject& kind, bool validateLast)
{
    // The lambdas keep this pointer for as long as the menus live, so kind must be a class's
    // static meta-object and not a temporary.
    const QMetaObject* ours = &kind;
    // The keys follow the window in front and what a command changed, not
    // only the last menu opened.
    std::vector<QPointer<QMenu>> guarded(menus.begin(), menus.end());
    // Menus are held through guarded pointers, as a queued or delayed call may come after one is
    // deleted. With no window of the kind in front, the items are left as they are.
    auto revalidate = [guarded, ours, commands] {
        if (TabbedWindow* window = ActiveWindowOf(*ours))
            for (const QPointer<QMenu>& menu : guarded)
                if (menu)
                    ValidateCommands(menu, commands, window);
    };
    // Queued: a focus change also comes from a window being deleted.
    if (!menus.empty() && menus.front())
        QObject::connect(qApp, &QApplication::focusChanged, menus.front(), revalidate, Qt::QueuedConnection);
    for (QMenu* menu : menus) {
        if (!menu)
            continue;
        for (const QString& command : commands)
            if (QAction* action = MenuModel::Action(menu, command))
                connect(action, &QAction::triggered, action, [ours, command, revalidate] {
                    if (TabbedWindow* window = ActiveWindowOf(*ours)) {
                        window->PerformCommand(command);
                        // The command may have closed the window or brought another to the front,
                        // so the check waits for the event loop and looks up the active window
                        // afresh.
                        QTimer::singleShot(0, qApp, revalidate);
                    }
                });
        if (!validateLast) {
            // Here the window may be null, which disables the commands when another kind of window
            // is in front.
            connect(menu, &QMenu::aboutToShow, menu,
                    [menu, ours, commands] { ValidateCommands(menu, commands, ActiveWindowOf(*ours)); });
            continue;
        }
        auto validate = [menu, ours, commands] {
            if (TabbedWindow* window = ActiveWindowOf(*ours))
                ValidateCommands(menu, commands, window);
        };
        // Validates at once and again from the event loop, after the menu's other aboutToShow
        // handlers have run, so this state wins over theirs. Without a window of the kind in
        // front, theirs stands.
        connect(menu, &QMenu::aboutToShow, menu, [menu, validate] {
            validate();
            QTimer::singleShot(0, menu, validate);
        });
    }
}

// Closing.

void TabbedWindow::MarkClosed(bool report)
{
    mClosed = true;
    // The signal is sent from the event loop, outside closeEvent, so a receiver may delete the
    // window. If the window is destroyed first, the timer is dropped and nothing is sent.
    if (report)
        QTimer::singleShot(0, this, [this] { emit closed(this); });
}

void TabbedWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // A window can get more than one close event; the flag makes sure the closing is reported at
    // most once from here.
    if (!mClosed)
        MarkClosed(!mDisableWindowWillCloseNotification);
}
