/*
 * Extends the search-center controller with Seeker's windows and assistants. SearchCenterStarted
 * creates the owners of the search and preview windows and sets the hooks that lead from one kind
 * of window to the other; WindowsWillClose undoes both. Between those two calls the owners are
 * non-null, and the public methods test them because a command can come earlier or later. The
 * first-run assistants live on the stack of the method that runs them, with mFirstTime pointing at
 * the current one and keeping a second from starting.
 */
#include "app/seeker/seekercontroller.h"

#include <QAction>
#include <QApplication>

#include "app/admin/firstaid.h"
#include "app/admin/firsttime.h"
#include "app/admin/indexupdatecommands.h"
#include "app/admin/resentupdate.h"
#include "app/admin/settingscontroller.h"
#include "app/admin/versionchecker.h"
#include "app/bookmarks/bookmarkswindow.h"
#include "app/preview/previewwindow.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/applicationcommands.h"
#include "app/widgets/projectimages.h"
#include "client/wimbrelsearchadmin.h"

SeekerController::SeekerController()
{
    QApplication::setWindowIcon(ProjectImage(QStringLiteral("Wimbrel")));
    connect(MenuModel::Action(Menus().Menu("File"), "newSearch:"), &QAction::triggered, this,
            &SeekerController::NewSearch);
    (new IndexUpdateCommands(this))->InstallMenuItems(Menus());
    // Update All's updates, lost with their connection, are sent again.
    connect(this, &SearchCenterController::queuedUpdateSent, this, &ResentUpdate::Follow);
    mCommands = new ApplicationCommands(Menus(), Defaults(), this);
}

// Termination is run here and not left to the base destructor, because by then virtual calls would
// no longer reach this class's overrides and its members would be destroyed.
SeekerController::~SeekerController()
{
    // While the windows' hooks still reach this object.
    ApplicationWillTerminate();
}

SeekerController* SeekerController::SharedInstance()
{
    // The cast gives null both when there is no controller and when the controller is of another
    // class.
    return qobject_cast<SeekerController*>(SearchCenterController::SharedInstance());
}

void SeekerController::RunFirstAid()
{
    FirstAid::Run(Defaults());
}

void SeekerController::SearchCenterStarted()
{
    // Both owners refer to state of this controller, the search center or the defaults, so they
    // are made once the center exists and released in WindowsWillClose.
    mSearchWindows = std::make_unique<SearchWindows>(SearchCenterRef(), Defaults());
    mPreviewWindows = std::make_unique<PreviewWindows>(&Defaults());
    // Detached results and previewed document bookmarks open in preview windows.
    ResultActions::sDetachDocument = [this](SearchTabController& tab, int row, const QString& highlight,
                                            bool severalDocuments) {
        // The owner is tested at call time, so a hook that runs without preview windows does
        // nothing.
        if (mPreviewWindows)
            mPreviewWindows->OpenResult(&tab, row, severalDocuments, highlight);
    };
    BookmarksWindow::sPreviewDocument = [this](const WBBookmark& bookmark, const QString& highlight, bool notFirst) {
        if (mPreviewWindows)
            mPreviewWindows->OpenFile(QString::fromStdString(bookmark.fileName), notFirst, highlight);
    };
}

void SeekerController::Launched()
{
    SetupVersionChecking();
}

void SeekerController::WindowsWillClose()
{
    // With false the result can be null, and then there is nothing to close; Settings passes true
    // and uses the result directly.
    if (SettingsController* settings = SettingsController::GetSettings(false))
        settings->Close();
    // The hooks go before the owners, so closing windows cannot open new previews through them.
    ResultActions::sDetachDocument = nullptr;
    BookmarksWindow::sPreviewDocument = nullptr;
    mPreviewWindows.reset();
    mSearchWindows.reset();
}

bool SeekerController::OpenDocument(const QString& path, bool notFirstOfBatch)
{
    // False tells the caller that the document was not opened, because the preview windows do not
    // exist yet or are already gone.
    if (!mPreviewWindows)
        return false;
    mPreviewWindows->OpenFile(path, notFirstOfBatch);
    return true;
}

void SeekerController::Reopen()
{
    // Settings opens only when the user would otherwise see nothing to work with: start-up is
    // done, no assistant is running and no search window is open. Preview windows are not counted.
    if (Initialized() && !mFirstTime && (!mSearchWindows || mSearchWindows->Windows().empty()))
        Settings();
}

SearchTabController* SeekerController::NewSearch()
{
    if (!mSearchWindows)
        return nullptr;
    return mSearchWindows->NewSearchTabController(true);
}

void SeekerController::ShowSearchWindow()
{
    if (!mSearchWindows)
        return;
    if (mSearchWindows->Windows().empty()) {
        NewSearch();
        return;
    }
    // The list is not empty here, as back() requires; the empty case has returned above.
    SearchWindow* window = mSearchWindows->Windows().back().get();
    window->show();
    window->raise();
    window->activateWindow();
}

void SeekerController::Settings()
{
    SettingsController::GetSettings(true)->Open();
}

void SeekerController::RunFirstTime(bool force)
{
    // The assistant can still be running when another request arrives, so a non-null mFirstTime
    // makes that request return at once.
    if (mFirstTime || !SearchCenterRef())
        return;
    FirstTime assistant(SearchCenterRef(), Defaults(), ShouldHaveLocalIndexer());
    mFirstTime = &assistant;
    assistant.RunFirstTime(force);
    // The pointer is cleared before the local assistant goes out of scope, otherwise
    // RunningFirstTime would hand out a dangling pointer. ProgressShown is still read from the
    // live object below.
    mFirstTime = nullptr;
    // The first indexing ends where its folders are searched.
    if (assistant.ProgressShown())
        ShowSearchWindow();
}

void SeekerController::IndexLocalFolders(const QStringList& folders)
{
    if (mFirstTime || !SearchCenterRef() || folders.isEmpty())
        return;
    // A starter that already exists is reused. The program path is held in a local string so that
    // its characters stay valid during the launch call.
    if (!WBGetLocalStarter(SearchCenterRef())) {
        const std::string program = ServerProgram().toStdString();
        WBLaunchLocalStarter(SearchCenterRef(), program.c_str(), false, nullptr, nullptr);
    }
    // The choice is stored before the assistant runs, and the same value is passed to the
    // assistant directly as true.
    SetShouldHaveLocalIndexer(true);
    FirstTime assistant(SearchCenterRef(), Defaults(), true);
    mFirstTime = &assistant;
    assistant.IndexFolders(folders);
    mFirstTime = nullptr;
    // The first indexing ends where its folders are searched.
    if (assistant.ProgressShown())
        ShowSearchWindow();
}
