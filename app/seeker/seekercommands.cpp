/*
 * Wires Seeker's commands together: bus requests, the Window menu's bookmarks item and hooks set
 * on other window classes all end in handlers here. Bus signals are passed to the scripting
 * functions, with the search center and search windows looked up when a request arrives, not when
 * the connection is made. The static hooks capture this object, so they are set in the constructor
 * and cleared in the destructor. Quit does its work once, whether it is called directly or from
 * the destructor.
 */
#include "app/seeker/seekercommands.h"

#include <QAction>
#include <QApplication>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/preview/previewtab.h"
#include "app/searchwindow/resultactions.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/applicationcommands.h"
#include "app/seeker/scripting.h"
#include "app/seeker/singleinstance.h"
#include "app/seeker/seekercontroller.h"

SeekerCommands::SeekerCommands(SeekerController& controller, SingleInstance* instance)
    : mController(controller), mRewriter(std::make_unique<EventRewriter>(controller.Defaults()))
{
    // On the application object the filter sees events before the widgets they are meant for. The
    // rewriter is owned here and removed from the application before it is destroyed.
    qApp->installEventFilter(mRewriter.get());
    if (QAction* action = MenuModel::Action(controller.Menus().Menu("Window"), "bookmarksWindow:"))
        connect(action, &QAction::triggered, this, &SeekerCommands::OpenBookmarksWindow);
    if (instance) {
        connect(instance, &SingleInstance::searchRequested, this, [this](const QString& text) {
            // The windows exist only between start-up and quit, so a search that arrives outside
            // that time is dropped.
            if (SearchWindows* windows = mController.GetSearchWindows())
                ScriptSearch(SearchCenterController::SearchCenterRef(), *windows, text);
        });
        connect(instance, &SingleInstance::updateAllRequested, this,
                [] { ScriptUpdateAll(SearchCenterController::SearchCenterRef()); });
        connect(instance, &SingleInstance::updateFolderRequested, this,
                [](const QString& path) { ScriptUpdateFolder(SearchCenterController::SearchCenterRef(), path); });
    }
    // The setting is written by Quit, so a bookmarks window left open at the last quit comes back.
    if (controller.Defaults().GetBool("BookmarksWindowOpened"))
        OpenBookmarksWindow();
    // Bookmarks added from a search tab open the window with its host.
    ResultActions::sOpenBookmarksWindow = [this](WBSearchCenterRef, UserDefaults&) {
        OpenBookmarksWindow();
        // This can be null, because OpenBookmarksWindow opens nothing while there is no search
        // center.
        return BookmarksWindow::Instance();
    };
    // ... and so do bookmarks added from a preview tab, the added one shown.
    PreviewTabController::sShowBookmarks = [this](WBSearchCenterRef center, WBBookmark* added) {
        if (!BookmarksWindow::Instance())
            OpenBookmarksWindow();
        BookmarksWindow* window = BookmarksWindow::Instance();
        // OpenBookmarksWindow gives up without a shared search center. The window is then opened
        // on the center the preview tab passed, with an empty host that has no openSearch
        // callback.
        if (!window)
            window = BookmarksWindow::OpenBookmarksWindow(center, mController.Defaults(), BookmarksHost());
        // The list is refreshed first so that the added bookmark has a row to reveal.
        window->RefreshBookmarks(kBookmarkBookmarks);
        if (added)
            window->RevealBookmarks({added}, kBookmarkBookmarks, true);
        window->NeedsWriteSettings();
    };
    // Edit Templates… shows the templates list.
    SearchWindow::sEditTemplates = [this] {
        OpenBookmarksWindow();
        if (BookmarksWindow* window = BookmarksWindow::Instance())
            window->RevealBookmarks({}, kBookmarkTemplates, false);
    };
}

SeekerCommands::~SeekerCommands()
{
    // The hooks are static and would outlive this object, leaving their captured pointer dangling.
    ResultActions::sOpenBookmarksWindow = nullptr;
    PreviewTabController::sShowBookmarks = nullptr;
    SearchWindow::sEditTemplates = nullptr;
    Quit();
    qApp->removeEventFilter(mRewriter.get());
}

void SeekerCommands::OpenBookmarksWindow()
{
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    if (!center)
        return;
    BookmarksHost host;
    // Opening a saved search goes back through the controller, which keeps the bookmarks window
    // independent of the search windows. The windows are looked up at each call because they may
    // be gone by then.
    host.openSearch = [this](WBBookmark& bookmark, bool performSearch) {
        if (SearchWindows* windows = mController.GetSearchWindows())
            OpenSavedSearch(*windows, bookmark, performSearch);
    };
    BookmarksWindow::OpenBookmarksWindow(center, mController.Defaults(), host);
}

void SeekerCommands::Quit()
{
    // The destructor calls Quit again after an explicit one. A second pass could find the window
    // already closed and replace a recorded true with false.
    if (mQuit)
        return;
    mQuit = true;
    // This must come before Close, since it records whether the window is open.
    mController.Defaults().SetBool("BookmarksWindowOpened", BookmarksWindow::Instance() != nullptr);
    if (BookmarksWindow* window = BookmarksWindow::Instance())
        window->Close();
}
