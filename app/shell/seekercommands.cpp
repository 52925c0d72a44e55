/*
 * Connects the Window menu's bookmarks command and the requests of the single-instance object to
 * the search windows, which it creates and owns. The search center handle is taken at
 * construction, so the application controller must have started by then. Quit stores whether the
 * bookmarks window was open, and the next construction reads that to open it again.
 */
#include "app/shell/seekercommands.h"

#include <QAction>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/scripting.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/singleinstance.h"

SeekerCommands::SeekerCommands(SearchCenterController& controller, SingleInstance* instance)
    : mController(controller),
      mWindows(std::make_unique<SearchWindows>(SearchCenterController::SearchCenterRef(), controller.Defaults()))
{
    if (QAction* action = MenuModel::Action(controller.Menus().Menu("Window"), "bookmarksWindow:"))
        connect(action, &QAction::triggered, this, &SeekerCommands::OpenBookmarksWindow);
    if (instance) {
        connect(instance, &SingleInstance::searchRequested, this, [this](const QString& text) {
            ScriptSearch(SearchCenterController::SearchCenterRef(), *mWindows, text);
        });
        connect(instance, &SingleInstance::updateAllRequested, this,
                [] { ScriptUpdateAll(SearchCenterController::SearchCenterRef()); });
        connect(instance, &SingleInstance::updateFolderRequested, this,
                [](const QString& path) { ScriptUpdateFolder(SearchCenterController::SearchCenterRef(), path); });
    }
    // Comes last because the bookmarks window opens its searches in mWindows.
    if (controller.Defaults().GetBool("BookmarksWindowOpened"))
        OpenBookmarksWindow();
}

SeekerCommands::~SeekerCommands()
{
    Quit();
}

void SeekerCommands::OpenBookmarksWindow()
{
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    if (!center)
        return;
    BookmarksHost host;
    host.openSearch = [this](const WBBookmark& bookmark, bool performSearch) {
        OpenSavedSearch(*mWindows, bookmark, performSearch);
    };
    BookmarksWindow::OpenBookmarksWindow(center, mController.Defaults(), host);
}

void SeekerCommands::Quit()
{
    // mWindows doubles as the mark that Quit has not run. Without this test the destructor's
    // second call would find the bookmarks window closed and overwrite a stored true with false.
    if (!mWindows)
        return;
    mController.Defaults().SetBool("BookmarksWindowOpened", BookmarksWindow::Instance() != nullptr);
    // Closed before the search windows go, since its openSearch callback uses *mWindows.
    if (BookmarksWindow* window = BookmarksWindow::Instance())
        window->Close();
    mWindows.reset();
}
