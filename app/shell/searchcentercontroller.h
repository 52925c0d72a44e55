#pragma once
// SearchCenterController: the ground of Seeker's application controller,
// one per process. It owns the client library's search center
// (SearchCenterRef), the defaults, runs start-up and quit, the idle
// dispatch, the menu model, the source notifications with their alerts, the
// login dialog and the connect panel, and the documents and URLs handed to
// the application. It opens no window of its own: the program's controller
// (SeekerController) adds the windows through the virtual steps below, so
// that every window may reach this one without reaching the others.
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

class CPreferences;
class LoginDialog;
class ConnectDialog;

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
    bool IndexDiskFull() const { return mIndexDiskFull; }
    // Tells the user that files which troubled the indexer were blacklisted.
    void BlacklistUpdated();
    // Opens the servers-and-indexes window (none here).
    virtual void Settings() {}

    // Whether this edition runs a local index (never; tests may force it).
    bool ShouldHaveLocalIndexer() const { return mShouldHaveLocalIndexer; }
    void SetShouldHaveLocalIndexer(bool on) { mShouldHaveLocalIndexer = on; }
    // The first-run assistant; force: also when it has run before (none
    // here).
    virtual void RunFirstTime(bool force = false) { (void)force; }
    bool FirstTimeSourcesReady() const { return mFirstTimeSourcesReady; }
    // This user's warden, found from the record in its settings file (so
    // also without DNS-SD) and added as the local server, or launched (it
    // ends with this program) when none runs and its settings keep an
    // index; false when none runs and there is no index to serve.
    bool FindLocalServer();
    // Indexes the folders on this computer: this user's warden is started
    // (or the running one taken), the folders become its index's
    // locations, and the first indexing shows its progress. The way a
    // first start without any server reaches a first search (not here).
    virtual void IndexLocalFolders(const QStringList& folders) { (void)folders; }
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

signals:
    // A source changed (connected, logged in, ended...), once its alerts
    // are answered.
    void sourceChanged(WBSourceRef source);
    // An update the client library's update queue sent (Update All), told
    // in the idle step that finds it, before the step takes any result.
    void queuedUpdateSent(WBSourceRef index, WBCollectionRef collection, int32_t tag);

protected:
    // The steps of start-up and quit where the windows come in. Start-up:
    // the repair tool (Control and Alt held), once the search center runs,
    // once start-up is done. Quit: before the tabbed windows are deleted
    // and the search center released.
    virtual void RunFirstAid() {}
    virtual void SearchCenterStarted() {}
    virtual void Launched() {}
    virtual void WindowsWillClose() {}
    // A document handed to the application, shown in a window; false when
    // there is none to show it (it opens in its default application).
    virtual bool OpenDocument(const QString& path, bool notFirstOfBatch)
    {
        (void)path;
        (void)notFirstOfBatch;
        return false;
    }

private:
    void HandleSourceChange(WBSourceRef source, int reason, int launchError);
    // A server's certificate changed: both fingerprints, and a new
    // connection when the user accepts the new one.
    void AskToAcceptChangedCertificate(WBSourceRef source, const QString& name, bool server);
    // storedPasswordProblem: why the store did not give the remembered
    // password (WBGetSourceStoredPasswordProblem), 0 when it is not why.
    void RunLoginDialog(WBSourceRef source, const WBSourceInfos& infos, const QString& subject,
                        int storedPasswordProblem = 0);
    // Says once if the store did not keep a password the user asked to
    // remember (timeLimit: the store's, in milliseconds).
    void WatchPasswordKeeping(int timeLimit);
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
    QString mSettingsPath;
    bool mInitialized = false;
    bool mTerminated = false;
    bool mIndexDiskFull = false;
    bool mBlacklistAlertShown = false;
    bool mFirstSourceNotified = false;
    bool mFirstTimeSourcesReady = false;
    bool mShouldHaveLocalIndexer = false;
};
