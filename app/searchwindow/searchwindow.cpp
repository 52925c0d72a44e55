#include "app/searchwindow/searchwindow.h"

#include <QCloseEvent>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/searchcentercontroller.h"

SearchWindow::SearchWindow(WBSearchCenterRef center, UserDefaults& defaults)
    : mCenter(center), mDefaults(defaults), mTabs(new QTabWidget(this))
{
    setObjectName(QStringLiteral("SearchWindow"));
    setWindowTitle(tr("Search"));
    mTabs->setTabBarAutoHide(true);
    mTabs->setDocumentMode(true);
    setCentralWidget(mTabs);
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Menus().BuildMenuBar(menuBar());
    resize(1000, 600);
    CreateNewTab(true);
}

SearchWindow::~SearchWindow()
{
    // Tabs first: their views live inside the tab widget.
    mControllers.clear();
}

SearchTabController* SearchWindow::CreateNewTab(bool select)
{
    auto controller = std::make_unique<SearchTabController>(mCenter, mDefaults, mTabs);
    SearchTabController* tab = controller.get();
    tab->mNewTabRequest = [this] { return CreateNewTab(false); };
    const int index = mTabs->addTab(tab->View(), tr("Search"));
    connect(tab, &SearchTabController::tabNameChanged, this, [this, tab](const QString& name) {
        const int at = mTabs->indexOf(tab->View());
        if (at >= 0)
            mTabs->setTabText(at, name.isEmpty() ? tr("Search") : name);
    });
    if (select)
        mTabs->setCurrentIndex(index);
    mControllers.push_back(std::move(controller));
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

SearchTabController* SearchWindow::TabAt(int index) const
{
    QWidget* view = mTabs->widget(index);
    for (const auto& controller : mControllers)
        if (view && controller->View() == view)
            return controller.get();
    return nullptr;
}

void SearchWindow::MoveTabTo(int index, SearchWindow* other)
{
    SearchTabController* tab = TabAt(index);
    if (!tab || other == this)
        return;
    const QString label = mTabs->tabText(index);
    auto owned = std::find_if(mControllers.begin(), mControllers.end(),
                              [tab](const auto& controller) { return controller.get() == tab; });
    std::unique_ptr<SearchTabController> controller = std::move(*owned);
    mControllers.erase(owned);
    mTabs->removeTab(index);
    disconnect(tab, nullptr, this, nullptr);
    other->mTabs->addTab(tab->View(), label);
    tab->mNewTabRequest = [other] { return other->CreateNewTab(false); };
    connect(tab, &SearchTabController::tabNameChanged, other, [other, tab](const QString& name) {
        const int at = other->mTabs->indexOf(tab->View());
        if (at >= 0)
            other->mTabs->setTabText(at, name.isEmpty() ? tr("Search") : name);
    });
    other->mControllers.push_back(std::move(controller));
    RemoveEmpty();
}

void SearchWindow::RemoveEmpty()
{
    if (mTabs->count() == 0 && !mClosed) {
        mClosed = true;
        hide();
        // Forgotten on the next turn, not during its own change.
        QTimer::singleShot(0, this, [this] { emit closed(this); });
    }
}

void SearchWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (!mClosed) {
        mClosed = true;
        QTimer::singleShot(0, this, [this] { emit closed(this); });
    }
}

SearchWindows::SearchWindows(WBSearchCenterRef center, UserDefaults& defaults)
    : mCenter(center), mDefaults(defaults)
{
}

SearchWindows::~SearchWindows() = default;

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
    auto window = std::make_unique<SearchWindow>(mCenter, mDefaults);
    connect(window.get(), &SearchWindow::closed, this, &SearchWindows::CloseSearchWindow);
    window->show();
    mSearchWindows.push_back(std::move(window));
    return mSearchWindows.back()->SelectedSearchTabController();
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
