#pragma once
// SeekerController: Seeker's application controller, the search-center
// controller with the windows: it makes the search and preview windows'
// owners, opens the servers window, runs the first-run assistant, makes the
// application's menu commands and sets the hooks by which a window opens
// another one it does not include. One per process, made by the program
// (and by the tests that drive the whole application).
//
// Main thread only.

#include <QString>
#include <QStringList>

#include <memory>

#include "app/shell/searchcentercontroller.h"

class ApplicationCommands;
class FirstTime;
class PreviewWindows;
class SearchTabController;
class SearchWindows;

class SeekerController : public SearchCenterController {
    Q_OBJECT
public:
    SeekerController();
    ~SeekerController() override;

    // The controller of this process as a SeekerController, else null.
    static SeekerController* SharedInstance();

    // The application was started again without documents.
    void Reopen();
    // The application-wide menu commands.
    ApplicationCommands* Commands() const { return mCommands; }
    // Opens the servers-and-indexes window.
    void Settings() override;
    // File > New Search: the selected tab of a search window whose
    // selected tab is empty, else a new search window's tab.
    SearchTabController* NewSearch();
    // The last search window in front, or a new one when none is open.
    void ShowSearchWindow();
    // The open search windows; null before start-up and after quit.
    SearchWindows* GetSearchWindows() const { return mSearchWindows.get(); }
    // The open preview windows; null before start-up and after quit.
    PreviewWindows* GetPreviewWindows() const { return mPreviewWindows.get(); }
    // The first-run assistant; force: also when it has run before.
    void RunFirstTime(bool force = false) override;
    // The assistant while it runs, else null.
    FirstTime* RunningFirstTime() const { return mFirstTime; }
    // Indexes the folders on this computer (see SearchCenterController).
    void IndexLocalFolders(const QStringList& folders) override;

protected:
    void RunFirstAid() override;
    void SearchCenterStarted() override;
    void Launched() override;
    void WindowsWillClose() override;
    bool OpenDocument(const QString& path, bool notFirstOfBatch) override;

private:
    std::unique_ptr<SearchWindows> mSearchWindows;
    std::unique_ptr<PreviewWindows> mPreviewWindows;
    FirstTime* mFirstTime = nullptr;
    ApplicationCommands* mCommands = nullptr;
};
