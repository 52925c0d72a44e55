#pragma once
// SearchCenterController: the application controller of Seeker, one per
// process. It owns the client library's search center (SearchCenterRef),
// runs start-up and quit, the idle dispatch, the menu model, the source
// notifications with their alerts, the login dialog and the connect panel,
// and the documents and URLs handed to the application.
//
// Main thread only; the library's callbacks only post to it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/commandlisteners.h"
#include "app/shell/displaynames.h"
#include "app/shell/menumodel.h"
#include "app/shell/sourcenotifier.h"
#include "app/shell/userdefaults.h"
#include "client/wimbrelsearch.h"

class ApplicationCommands;
class CPreferences;
class FirstTime;
class LoginDialog;
class PreviewWindows;
class ConnectDialog;
class SearchTabController;
class SearchWindows;

// The application's domain and the search-center settings file name.
inline constexpr char kSeekerDomain[] = "com.velmor.Seeker";
inline constexpr char kSearchCenterSettingsName[] = "com.velmor.Seeker.prefs";
inline constexpr char kWimbrelDomain[] = "com.velmor.Wimbrel";
inline constexpr char kWimbrelProDomain[] = "com.velmor.WimbrelPro";

class SearchCenterController : public QObject {
    Q_OBJECT
public:
    SearchCenterController();
    ~SearchCenterController() override;

    static SearchCenterController* SharedInstance();
    // The search-center handle; null before start-up and after quit.
    static WBSearchCenterRef SearchCenterRef();

    // Start-up: defaults, migrations, search center, settings, log clean-up,
    // menu bar, first window.
    void ApplicationWillFinishLaunching();
    // Quit: closes the windows, writes the settings, releases the search
    // center. Runs once.
    void ApplicationWillTerminate();
    // The application was started again without documents.
    void Reopen();
    // Documents and URLs handed to the application.
    void OpenFiles(const QStringList& paths);
    void OpenURL(const QUrl& url);

    bool Initialized() const { return mInitialized; }
    IdleDispatcher& Dispatcher() { return mDispatcher; }
    MenuModel& Menus() { return mMenus; }
    UserDefaults& Defaults() { return mDefaults; }
    DisplayNames& Names() { return mNames; }
    QString SettingsPath() const { return mSettingsPath; }

    // Source notifications: the handler drains this controller's queue.
    void SourceNotificationCallback();
    // The connect-to-server panel, run modally; then ConnectToAddress.
    void ConnectServer();
    // Adds (and connects) the starter at a typed address; false (with an
    // alert) when the address is refused.
    bool ConnectToAddress(const QString& text);
    // The indexer's disk-full state; an alert when it becomes full.
    void IndexerDiskFull(bool full);
    // Tells the user that files which troubled the indexer were blacklisted.
    void BlacklistUpdated();
    // The application-wide menu commands.
    ApplicationCommands* Commands() const { return mCommands; }
    // Opens the servers-and-indexes window.
    void Settings();
    // File > New Search: the selected tab of a search window whose
    // selected tab is empty, else a new search window's tab.
    SearchTabController* NewSearch();
    // The open search windows; null before start-up and after quit.
    SearchWindows* GetSearchWindows() const { return mSearchWindows.get(); }
    // The open preview windows; null before start-up and after quit.
    PreviewWindows* GetPreviewWindows() const { return mPreviewWindows.get(); }

    // Whether this edition runs a local index (never; tests may force it).
    bool ShouldHaveLocalIndexer() const { return mShouldHaveLocalIndexer; }
    void SetShouldHaveLocalIndexer(bool on) { mShouldHaveLocalIndexer = on; }
    // The first-run assistant; force: also when it has run before.
    void RunFirstTime(bool force = false);
    // The assistant while it runs, else null.
    FirstTime* RunningFirstTime() const { return mFirstTime; }
    bool FirstTimeSourcesReady() const { return mFirstTimeSourcesReady; }
    // This user's warden, found from the record in its settings file (so
    // also without DNS-SD) and added as the local server; false when none
    // runs.
    bool FindLocalServer();
    // Indexes the folders on this computer: this user's warden is started
    // (or the running one taken), the folders become its index's
    // locations, and the first indexing shows its progress. The way a
    // first start without any server reaches a first search.
    void IndexLocalFolders(const QStringList& folders);
    // The warden program started for a local index: beside this program,
    // else found on the PATH; tests set their own.
    static QString ServerProgram();
    static void SetServerProgram(const QString& path) { sServerProgram() = path; }

    // Texts of disconnect reasons and launch errors.
    static bool DisconnectReasonErrorString(int reason, QString* text);
    static QString ErrorDescription(int code);
    static QString LaunchErrorText(int code);

    // Start-up steps, open for tests.
    static void CleanupOldLogFiles(UserDefaults& defaults, const QString& logsFolder);
    static bool LogFileToCleanUp(const QString& name);
    static void MigrateDisabledImporters(CPreferences& wimbrel, CPreferences& wimbrelPro);
    static void MigrateOpenDocumentsInTabs(UserDefaults& defaults);
    static void RegisterDefaults(UserDefaults& defaults);
    // This user's processes with exactly that name that share this
    // process's runtime folder (earlier runs of the local servers).
    static std::vector<int> StaleServerProcesses(const std::string& name);
    void KillStarterAndCrawler();

private:
    void HandleSourceChange(WBSourceRef source, int reason, int launchError);
    // A server's certificate changed: both fingerprints, and a new
    // connection when the user accepts the new one.
    void AskToAcceptChangedCertificate(WBSourceRef source, const QString& name, bool server);
    // storedPasswordProblem: why the store did not give the remembered
    // password (WBGetSourceStoredPasswordProblem), 0 when it is not why.
    void RunLoginDialog(WBSourceRef source, const WBSourceInfos& infos, const QString& subject,
                        int storedPasswordProblem = 0);
    void HandleWbindex(const QString& path);

    static QString& sServerProgram()
    {
        static QString path;
        return path;
    }
    static SearchCenterController* sInstance;
    static WBSearchCenterRef sSearchCenterRef;

    UserDefaults mDefaults;
    DisplayNames mNames;
    MenuModel mMenus;
    IdleDispatcher mDispatcher;
    SourceNotifier* mSourceNotifier;
    std::unique_ptr<SearchWindows> mSearchWindows;
    std::unique_ptr<PreviewWindows> mPreviewWindows;
    FirstTime* mFirstTime = nullptr;
    QString mSettingsPath;
    bool mInitialized = false;
    bool mTerminated = false;
    bool mIndexDiskFull = false;
    bool mBlacklistAlertShown = false;
    ApplicationCommands* mCommands = nullptr;
    bool mFirstSourceNotified = false;
    bool mFirstTimeSourcesReady = false;
    bool mShouldHaveLocalIndexer = false;
};
