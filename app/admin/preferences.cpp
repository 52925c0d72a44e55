/*
 * Builds the preferences window and leads the ways of picking a pane (a tab, a toolbar action,
 * SwitchToPreferencePane) into ToolbarActionWithIdentifier, which finds or makes the pane, and
 * then SwitchTo, which puts its view in place. Panes stay in mLoadedPanes until the window is
 * destroyed, so values typed in a hidden pane are still there to be applied. mClosing and
 * mWasActive keep one loss of focus or one close from applying twice. The version checking pane at
 * the end edits two user defaults in the same Load, Change, ApplyChanges cycle.
 */
#include "app/admin/preferences.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/admin/preferencepanefiles.h"
#include "app/admin/preferencepanegeneral.h"
#include "app/admin/preferencepaneskimlet.h"
#include "app/admin/preferencepaneupdate.h"
#include "app/admin/versionchecker.h"
#include "app/shell/searchcentercontroller.h"

// A QPointer turns null by itself when the window is destroyed, so it cannot keep pointing at a
// dead window.
QPointer<Preferences> Preferences::sUniquePreferences;

namespace {

QString Tr(const char* text)
{
    return QCoreApplication::translate("Preferences", text);
}

constexpr char kAutomaticKey[] = "VersionCheckingAutomatic";
constexpr char kBetaKey[] = "VersionCheckingBeta";
// The address of the version list; empty: no check is made.
constexpr char kAddressKey[] = "VersionCheckingURL";

}  // namespace

PreferencePane::~PreferencePane()
{
    // The pane owns its view even while the view sits in the window's layout. Deleting the widget
    // also takes it out of its parent, so Qt does not delete it a second time.
    delete mView;
}

namespace {

template <class Pane>
PreferencePane* MakePane(Preferences* owner)
{
    return new Pane(owner);
}

}  // namespace

// The order here is the tab order. The first entry is the pane a new window opens with, and the
// last one is what an unknown identifier falls back to.
std::vector<PreferencePaneClass> Preferences::ApplicationPaneClasses()
{
    std::vector<PreferencePaneClass> panes = {
        {"PreferencePaneGeneral", "PreferencesGeneral", Tr("General"), MakePane<PreferencePaneGeneral>},
        {"PreferencePaneFiles", "PreferencesFiles", Tr("Files"), MakePane<PreferencePaneFiles>},
        {"PreferencePaneUpdate", "PreferencesUpdate", Tr("Index"), MakePane<PreferencePaneUpdate>},
        {"PreferencePaneVersionChecking", "PreferencesVersionChecking", Tr("New Versions"),
         MakePane<PreferencePaneVersionChecking>}};
    // The system menu is a program of its own, not shipped here.
    if (PreferencePaneSkimlet::ProgramInstalled())
        panes.push_back(
            {"PreferencePaneSkimlet", "PreferencesSkimlet", Tr("System Menu"), MakePane<PreferencePaneSkimlet>});
    return panes;
}

Preferences* Preferences::UniquePreferences(std::vector<PreferencePaneClass> paneClasses)
{
    // The class list counts only when a window is made; with one already open the argument is
    // ignored.
    if (!sUniquePreferences)
        sUniquePreferences = new Preferences(std::move(paneClasses));
    return sUniquePreferences;
}

Preferences* Preferences::OpenedPreferences()
{
    return sUniquePreferences;
}

void Preferences::ClosePreferences()
{
    if (sUniquePreferences)
        sUniquePreferences->close();
}

Preferences::Preferences(std::vector<PreferencePaneClass> paneClasses) : mPaneClasses(std::move(paneClasses))
{
    setObjectName("Preferences");
    // close() therefore ends in the object's deletion, and callers must not keep the pointer
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    move(100, 100);
    setWindowTitle(Tr("Preferences"));
    // The panes' items: shown as tabs above the pane, kept as the actions
    // of a toolbar that stays hidden.
    mToolbar = addToolBar("Preferences Toolbar");
    mToolbar->setObjectName("Preferences Toolbar");
    mToolbar->setMovable(false);
    mToolbar->hide();
    mTabBar = new QTabBar;
    mTabBar->setObjectName("mPaneTabs");
    mTabBar->setDocumentMode(true);
    mTabBar->setExpanding(false);
    for (const PreferencePaneClass& paneClass : mPaneClasses) {
        QAction* item = mToolbar->addAction(paneClass.title);
        item->setObjectName(paneClass.identifier);
        item->setCheckable(true);
        item->setToolTip(paneClass.title);
        const QString identifier = paneClass.identifier;
        connect(item, &QAction::triggered, this, [this, identifier] { ToolbarActionWithIdentifier(identifier); });
        mTabBar->addTab(paneClass.title);
    }
    // Connected after the tabs are added, because the first addTab makes that tab current and
    // would emit currentChanged. The opening pane is chosen explicitly at the end of the
    // constructor instead.
    connect(mTabBar, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(mPaneClasses.size()))
            ToolbarActionWithIdentifier(mPaneClasses[index].identifier);
    });
    // The keys of a window that is no document: close it, or quit.
    for (const QKeySequence& key : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &QWidget::close);
    // Queued, so that quitting starts from the event loop and not inside the shortcut's own key
    // handling.
    connect(new QShortcut(QKeySequence::Quit, this), &QShortcut::activated, qApp, &QApplication::quit,
            Qt::QueuedConnection);
    setCentralWidget(new QWidget);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(mTabBar);
    centralWidget()->setLayout(column);
    if (!mPaneClasses.empty())
        ToolbarActionWithIdentifier(mPaneClasses.front().identifier);
}

Preferences::~Preferences()
{
    // This runs before the base class deletes the child widgets, so the views still exist when
    // their panes are closed and deleted.
    for (PreferencePane* pane : mLoadedPanes) {
        pane->Close();
        delete pane;
    }
}

void Preferences::ToolbarActionWithIdentifier(const QString& identifier)
{
    if (mPaneClasses.empty())
        return;
    for (QAction* item : mToolbar->actions())
        item->setChecked(item->objectName() == identifier);
    {
        // Without the blocker, setCurrentIndex would emit currentChanged and enter this method
        // again.
        const QSignalBlocker quiet(mTabBar);
        for (size_t i = 0; i < mPaneClasses.size(); ++i)
            if (mPaneClasses[i].identifier == identifier)
                mTabBar->setCurrentIndex(static_cast<int>(i));
    }
    // Starts at the last class, so an identifier that matches nothing shows that pane. With four
    // classes the fallback is index 3.
    int index = static_cast<int>(mPaneClasses.size()) - 1;
    for (size_t i = 0; i < mPaneClasses.size(); ++i)
        if (mPaneClasses[i].identifier == identifier) {
            index = static_cast<int>(i);
            break;
        }
    // mLoadedPanes and mLoadedClassIndexes run in parallel. After opening class 0 and then class 2
    // the indexes are {0, 2}, and the pane of class 2 is at position 1.
    for (size_t i = 0; i < mLoadedPanes.size(); ++i)
        if (mLoadedClassIndexes[i] == index) {
            SwitchTo(mLoadedPanes[i], mPaneClasses[index]);
            return;
        }
    PreferencePane* pane = mPaneClasses[index].make(this);
    // The pane joins the list only after Load. If the window loses focus meanwhile, for instance
    // to an alert, ApplyChanges does not reach a half-loaded pane.
    pane->Load();
    mLoadedPanes.push_back(pane);
    mLoadedClassIndexes.push_back(index);
    SwitchTo(pane, mPaneClasses[index]);
}

PreferencePane* Preferences::SwitchToPreferencePane(const QString& className)
{
    // An unknown class name switches nothing, and the pane already shown is returned. The result
    // alone does not prove that the switch took place.
    for (const PreferencePaneClass& paneClass : mPaneClasses)
        if (paneClass.className == className) {
            ToolbarActionWithIdentifier(paneClass.identifier);
            break;
        }
    return mCurrentPrefPane;
}

void Preferences::SwitchTo(PreferencePane* pane, const PreferencePaneClass&)
{
    if (pane == mCurrentPrefPane)
        return;
    mCurrentPrefPane = pane;
    if (mCurrentView) {
        centralWidget()->layout()->removeWidget(mCurrentView);
        // Hidden, not deleted: the pane still owns the view and shows it again when chosen.
        mCurrentView->hide();
    }
    mCurrentView = pane->View();
    // The new size keeps the top edge where it was.
    const QRect before = geometry();
    centralWidget()->layout()->addWidget(mCurrentView);
    mCurrentView->show();
    // Takes the largest of hint, minimum hint and minimum size, then adds the tab bar. A view
    // hinting 400 by 100 with a minimum of 420 by 120 gives 420 by 120; under a tab bar of 500 by
    // 30 the window becomes 500 by 150.
    const QSize content =
        mCurrentView->sizeHint().expandedTo(mCurrentView->minimumSizeHint()).expandedTo(mCurrentView->minimumSize());
    const int height = content.height() + mTabBar->sizeHint().height();
    const int width = std::max(content.width(), mTabBar->sizeHint().width());
    setFixedSize(width, height);
    setGeometry(before.x(), before.y(), width, height);
}

void Preferences::ApplyChanges()
{
    for (PreferencePane* pane : mLoadedPanes)
        pane->ApplyChanges();
}

void Preferences::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange) {
        // Once per resignation.
        const bool active = isActiveWindow();
        // A closing window also loses activation, but closeEvent has applied the changes by then.
        if (mWasActive && !active && !mClosing)
            ApplyChanges();
        mWasActive = active;
    }
    QMainWindow::changeEvent(event);
}

void Preferences::closeEvent(QCloseEvent* event)
{
    if (!mClosing) {
        // Set before applying, so that an alert raised by a pane, which takes the focus away, does
        // not start a second round.
        mClosing = true;
        ApplyChanges();
    }
    // Deletion on close happens later, from the event loop. Clearing the pointer now lets a
    // request made in between get a new window.
    if (sUniquePreferences == this)
        sUniquePreferences = nullptr;
    QMainWindow::closeEvent(event);
}

PreferencePaneVersionChecking::PreferencePaneVersionChecking(Preferences* preferences) : PreferencePane(preferences)
{
    mView = new QWidget;
    mView->setObjectName("PreferencesVersionChecking");
    mVersCheckingChk = new QCheckBox(Tr("Check for new versions automatically"));
    mVersCheckingChk->setObjectName("mVersCheckingChk");
    mBetaVersCheckingChk = new QCheckBox(Tr("Include beta versions"));
    mBetaVersCheckingChk->setObjectName("mBetaVersCheckingChk");
    connect(mVersCheckingChk, &QCheckBox::toggled, this, &PreferencePaneVersionChecking::Change);
    auto* layout = new QVBoxLayout(mView);
    layout->addWidget(mVersCheckingChk);
    layout->addWidget(mBetaVersCheckingChk);
    layout->addStretch();
    mView->setMinimumSize(420, 120);
}

void PreferencePaneVersionChecking::Load()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app)
        return;
    UserDefaults& defaults = app->Defaults();
    // Without an address no check can be made: the boxes show that.
    mHasAddress = !defaults.GetString(kAddressKey).empty();
    mVersCheckingChk->setEnabled(mHasAddress);
    // An automatic setting that was never stored counts as on: with an address, a missing key
    // ticks the box and a stored false leaves it unticked.
    mVersCheckingChk->setChecked(mHasAddress &&
                                 (!defaults.HasUserValue(kAutomaticKey) || defaults.GetBool(kAutomaticKey)));
    mBetaVersCheckingChk->setChecked(mHasAddress && defaults.GetBool(kBetaKey));
    // toggled fires only on a real change, so the beta box is brought in line here as well. With
    // automatic stored as false and beta as true, the beta box is ticked above and cleared again
    // by this call.
    Change();
}

void PreferencePaneVersionChecking::Change()
{
    const bool on = mVersCheckingChk->isChecked();
    if (!on)
        mBetaVersCheckingChk->setChecked(false);
    mBetaVersCheckingChk->setEnabled(on);
}

void PreferencePaneVersionChecking::ApplyChanges()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    // Without an address the boxes are unticked whatever was stored, so saving them would
    // overwrite the user's earlier choice.
    if (!app || !mHasAddress)
        return;
    app->Defaults().SetBool(kAutomaticKey, mVersCheckingChk->isChecked());
    app->Defaults().SetBool(kBetaKey, mBetaVersCheckingChk->isChecked());
    app->Defaults().Synchronize();
    SetupVersionChecking();
}
