/*
 * Runs the application's life around a single search-center handle: it migrates preferences,
 * creates the handle and reads its settings, then at quit writes them and releases it. In between,
 * source notifications are drained one at a time and turned into alerts or login dialogs, whose
 * answers go back to the search center as a new connection attempt. Alerts and dialogs run their
 * own event loops, so the application can quit beneath them and leave the handle null, which is
 * why it is tested again after several of them. Addresses, files and URLs handed in from outside
 * enter through separate methods.
 */
#include "app/shell/searchcentercontroller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/shell/dialogs.h"
#include "app/shell/modalscope.h"
#include "app/shell/sourcename.h"
#include "app/shell/systemutils.h"
#include "app/shell/tabbedwindow.h"
#include "app/shell/windowkeys.h"
#include "client/launchrecord.h"
#include "client/wimbrelsearchadmin.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"

// Set by the constructor and cleared by the destructor, so callers of SharedInstance must expect
// null outside that span.
SearchCenterController* SearchCenterController::sInstance = nullptr;
// Holds a search center from ApplicationWillFinishLaunching until ApplicationWillTerminate
// releases it. Null before and after, which the guards in the methods below rely on.
WBSearchCenterRef SearchCenterController::sSearchCenterRef = nullptr;

namespace {

// The table is the translation context. Placeholders such as %1 are filled by the caller after
// translation, so a translation may move them within the sentence.
QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

QString Button(const char* text)
{
    return QCoreApplication::translate("Default", text);
}

// Called by the search center with the pointer given to WBInitSearchCenter. That pointer must be
// the IdleDispatcher itself, since the cast from void* checks nothing.
void NeedIdleNotification(void*, void* userData)
{
    static_cast<IdleDispatcher*>(userData)->PostIdle();
}

// Command and Option held at start-up open the repair tool.
bool RepairKeysHeld()
{
    // Asks the keyboard for its present state instead of the state of the last event, because no
    // key event has reached the application this early. On Linux the two flags are the Ctrl and
    // Alt keys.
    const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
    return (held & Qt::ControlModifier) && (held & Qt::AltModifier);
}

// The value of one variable in a process's environment; false when it
// cannot be read or is not set.
bool ProcessEnvironmentValue(int pid, const std::string& name, std::string& value)
{
    // Linux separates the entries of this file with NUL bytes, hence the binary mode and the '\0'
    // delimiter below. It shows the environment the process was started with, not later changes.
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!environ)
        return false;
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
        // The size test keeps entry[name.size()] inside the string, and the '=' test rejects
        // longer names: for XDG_RUNTIME_DIR, an entry beginning "XDG_RUNTIME_DIRS=" does not
        // match. A variable set to nothing still returns true, with an empty value.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            value = entry.substr(name.size() + 1);
            return true;
        }
    }
    return false;
}

// Time the local starter has to send its settings for a handed-over index.
constexpr int32_t kLocalStarterSettingsSeconds = 5;
// Pause between the signals to the starters and to the crawlers.
constexpr unsigned long kKillPauseMilliseconds = 1500;
// How often an open login dialog looks at the password store's state.
constexpr int kLoginStoreWatchMilliseconds = 200;
// How long after a login a password to remember is watched for, beyond the
// store's time limits: the login itself may take a minute, and a locked
// store's prompt as long as the person takes with it (two minutes at most).
constexpr int kPasswordKeepingWaitMilliseconds = 60000 + 120000;

}  // namespace

// Wires the dispatcher, the notifier and the menu commands; the search center does not exist yet,
// so most of the dispatcher's functions test the handle when they run. Actions are found by
// command name, and a renamed command would give connect a null sender, which Qt refuses with a
// warning.
SearchCenterController::SearchCenterController()
    : mDefaults(kSeekerDomain),
      mDispatcher(CommandResultSource{
          [this] {
              if (!sSearchCenterRef)
                  return;
              WBIdle(sSearchCenterRef);
              // Told before any result is taken: its answer finds its follower.
              WBSourceRef index = nullptr;
              WBCollectionRef collection = nullptr;
              int32_t tag = 0;
              // The handle is tested on each round because a slot of queuedUpdateSent may end the
              // application, which releases the search center.
              while (sSearchCenterRef && WBGetNextQueuedUpdateSent(sSearchCenterRef, &index, &collection, &tag))
                  emit queuedUpdateSent(index, collection, tag);
          },
          [](WBCollectionRef* collection, int32_t* tag, bool* success) {
              return sSearchCenterRef && WBGetNextCollectionCommandResult(sSearchCenterRef, collection, tag, success);
          },
          [](WBServerRef* server, int32_t* tag) {
              return sSearchCenterRef && WBGetNextServerCommandResult(sSearchCenterRef, server, tag);
          },
          [](WBCollectionRef collection, int32_t tag) { return WBIsCollectionCommandPending(collection, tag); },
          [](WBServerRef server, int32_t tag) {
              return sSearchCenterRef && WBIsServerCommandPending(sSearchCenterRef, server, tag);
          }})
{
    sInstance = this;
    mSourceNotifier = new SourceNotifier([this] { SourceNotificationCallback(); }, this);
    connect(MenuModel::Action(mMenus.Menu("File"), "connectServer:"), &QAction::triggered, this,
            &SearchCenterController::ConnectServer);
    connect(MenuModel::Action(mMenus.Menu("Window"), "settings:"), &QAction::triggered, this,
            &SearchCenterController::Settings);
    // The queued connection lets the menu's own handling of the click finish before quit ends the
    // event loop.
    connect(MenuModel::Action(mMenus.Menu("File"), "terminate:"), &QAction::triggered, qApp, &QApplication::quit,
            Qt::QueuedConnection);
    connect(MenuModel::Action(mMenus.Menu("File"), "quitAppAndAgents:"), &QAction::triggered, qApp,
            &QApplication::quit, Qt::QueuedConnection);
    connect(MenuModel::Action(mMenus.Menu("File"), "performClose:"), &QAction::triggered, this, [] {
        if (QWidget* window = QApplication::activeWindow())
            window->close();
    });
    // Windows without tabs close on Close Tab (Ctrl+W) too.
    connect(MenuModel::Action(mMenus.Menu("File"), "closeTab:"), &QAction::triggered, this, [] {
        QWidget* window = QApplication::activeWindow();
        // A TabbedWindow is left out because closing it here would take its other tabs along with
        // the current one.
        if (window && !qobject_cast<TabbedWindow*>(window))
            window->close();
    });
    // And so do the windows without menus, and panels on Esc.
    WindowKeys::Install();
}

// Repeats the shutdown for the case where aboutToQuit was not delivered. After a normal quit the
// mTerminated flag makes the call return at once.
SearchCenterController::~SearchCenterController()
{
    ApplicationWillTerminate();
    if (sInstance == this)
        sInstance = nullptr;
}

SearchCenterController* SearchCenterController::SharedInstance()
{
    return sInstance;
}

WBSearchCenterRef SearchCenterController::SearchCenterRef()
{
    return sSearchCenterRef;
}

void SearchCenterController::RegisterDefaults(UserDefaults& defaults)
{
    defaults.Register({{"SearchAsYouType", false},
                       {"ResultListDoubleClick", 2LL},
                       {"ResultListSpace", 3LL},
                       {"ResultListEnter", 2LL},
                       {"ResultListCommandEnter", 0LL},
                       {"ResultListMiddleClick", 1LL}});
}

// Accepts crawler and indexer logs by exact, case-sensitive match of prefix and last extension.
// "WimbrelCrawler 2.log" is accepted; "WimbrelCrawler.log.1" is refused because its last extension
// is "1"; "WimbrelIndexer temp.log" is the one exception.
bool SearchCenterController::LogFileToCleanUp(const QString& name)
{
    if (!name.startsWith("WimbrelCrawler") && !name.startsWith("WimbrelIndexer"))
        return false;
    const qsizetype dot = name.lastIndexOf('.');
    if (dot < 0 || name.mid(dot + 1) != "log")
        return false;
    return name != "WimbrelIndexer temp.log";
}

// Runs once per user: the flag is set at the end even if the folder is missing or a file could not
// be removed, so a failed removal is not tried again at the next start.
void SearchCenterController::CleanupOldLogFiles(UserDefaults& defaults, const QString& logsFolder)
{
    if (defaults.GetBool("OldLogsCleanedUp"))
        return;
    QDir folder(logsFolder);
    if (!logsFolder.isEmpty() && folder.exists())
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (LogFileToCleanUp(name))
                folder.remove(name);
    defaults.SetBool("OldLogsCleanedUp", true);
}

// Merges the list of disabled importers into the shared domain and marks it as version 2. The
// caller synchronizes both domains afterwards.
void SearchCenterController::MigrateDisabledImporters(CPreferences& wimbrel, CPreferences& wimbrelPro)
{
    // Each key is read from the shared domain first, then from the older
    // one, which loses it.
    auto readInteger = [&](const std::string& key) {
        // Stays 0 when neither domain has the key, which the version test below takes as not yet
        // migrated.
        long long value = 0;
        if (!wimbrel.GetInteger(key, value))
            wimbrelPro.GetInteger(key, value);
        wimbrelPro.Remove(key);
        return value;
    };
    auto readArray = [&](const std::string& key) {
        std::vector<std::string> value;
        if (!wimbrel.GetStringArray(key, value))
            wimbrelPro.GetStringArray(key, value);
        wimbrelPro.Remove(key);
        return value;
    };
    // A version of 2 or more ends the migration before the list is read, so additions that the
    // user has since taken out are not put back.
    if (readInteger("DisabledMDImportersDefaultVersion") > 1)
        return;
    std::vector<std::string> disabled = readArray("DisabledMDImporters");
    // Each name is looked up first, so a list that already holds one of them does not get it
    // twice.
    for (const char* added : {"Ziplight", "Google Earth"})
        if (std::find(disabled.begin(), disabled.end(), added) == disabled.end())
            disabled.push_back(added);
    std::erase_if(disabled, [](const std::string& name) { return name == "mailTags" || name == "MailTags"; });
    wimbrel.SetStringArray("DisabledMDImporters", disabled);
    wimbrel.SetInteger("DisabledMDImportersDefaultVersion", 2);
}

// Splits the old value 1 into two settings: 0 for the choice itself and true for the reversal on
// the Control key. A second run finds 0 and changes nothing, and the registered 3 is not touched
// either.
void SearchCenterController::MigrateOpenDocumentsInTabs(UserDefaults& defaults)
{
    defaults.Register({{"OpenDocumentsInTabs", 3LL}, {"OpenDocumentsInTabsReverseOnControlKey", false}});
    if (defaults.GetInteger("OpenDocumentsInTabs") == 1) {
        defaults.SetInteger("OpenDocumentsInTabs", 0);
        defaults.SetBool("OpenDocumentsInTabsReverseOnControlKey", true);
    }
}

// Finds processes by the name in /proc, which Linux cuts to 15 characters, so a longer name would
// match nothing. Processes that end during the scan simply fail to open and are skipped.
std::vector<int> SearchCenterController::StaleServerProcesses(const std::string& name)
{
    std::vector<int> pids;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Keeps entries that are wholly a positive number: "1234" passes, while "self" and "12a"
        // stop strtol early and leave *end non-zero. This process is left out too.
        if (!end || *end || pid <= 0 || pid == getpid())
            continue;
        std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
        std::string processName;
        if (!std::getline(comm, processName) || processName != name)
            continue;
        // Only this user's processes, and only those of this session's
        // runtime folder: another session's server is not a leftover.
        std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
        std::string line;
        bool sameUser = false;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                // The Uid line lists several ids, the real one first; that first number is
                // compared with getuid().
                std::istringstream fields(line.substr(4));
                long real = -1;
                fields >> real;
                sameUser = real == static_cast<long>(getuid());
                break;
            }
        }
        if (!sameUser)
            continue;
        std::string theirRuntime;
        const bool hasRuntime = ProcessEnvironmentValue(static_cast<int>(pid), "XDG_RUNTIME_DIR", theirRuntime);
        // With a runtime folder set here, the other process must have the same one, so an
        // unreadable environment excludes it. With none set here, a process that shows one belongs
        // elsewhere and is skipped.
        if (runtime ? !hasRuntime || theirRuntime != runtime : hasRuntime)
            continue;
        pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    return pids;
}

namespace {

// Gives an empty string when the process is gone or the file can't be read, so a comparison with a
// program name then fails without a separate test.
std::string ProcessName(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

void SearchCenterController::KillStarterAndCrawler()
{
    // Only what earlier runs launched themselves (they hold the old key):
    // a starter that Steward, systemd or the user runs is left alone.
    const std::vector<int> launched = LaunchRecord::Running();
    // The records are dropped before any signal is sent, so these processes are not taken up again
    // by a later call, even if one of them outlives its signal.
    LaunchRecord::Forget(launched);
    if (launched.empty())
        return;
    qInfo("ending the warden, culler and gleaner processes that earlier runs launched");
    std::vector<int> crawlers;
    bool signalled = false;
    for (int pid : launched) {
        // Crawlers are set aside so that the processes which are not crawlers get their signal and
        // a pause first. A process whose name can't be read falls into the first group.
        if (ProcessName(pid) == "gleaner")
            crawlers.push_back(pid);
        else
            signalled |= kill(pid, SIGTERM) == 0;
    }
    // The pause is taken when at least one signal was delivered, so processes that have already
    // gone cost no time. With both groups signalled the two pauses add up to 3 seconds, spent on
    // the calling thread.
    if (signalled)
        QThread::msleep(kKillPauseMilliseconds);
    signalled = false;
    for (int pid : crawlers)
        signalled |= kill(pid, SIGTERM) == 0;
    if (signalled)
        QThread::msleep(kKillPauseMilliseconds);
}

// The order matters: defaults and migrations come before the search center is created, its
// settings are read before old processes are judged by the new key, and Launched comes last, when
// the rest is in place.
void SearchCenterController::ApplicationWillFinishLaunching()
{
    CleanupOldLogFiles(mDefaults, FindFolder(CBasicFileSpec::kStdLogs, false));
    RegisterDefaults(mDefaults);
    {
        // The inner block closes both preference domains before the repair tool or the search
        // center can run.
        CPreferences wimbrel(kWimbrelDomain);
        CPreferences wimbrelPro(kWimbrelProDomain);
        MigrateDisabledImporters(wimbrel, wimbrelPro);
        wimbrel.Synchronize();
        wimbrelPro.Synchronize();
    }
    if (RepairKeysHeld())
        RunFirstAid();

    sSearchCenterRef = WBInitSearchCenter(NeedIdleNotification, &mDispatcher, true, true);
    SearchCenterStarted();
    // The notifier pointer also serves as the key for this registration: the same one must be
    // passed when changes are fetched and when the registration is removed.
    WBRegisterSourceNotification(sSearchCenterRef, SourceNotifier::Callback, mSourceNotifier);
    MenuModel::ReplaceAppNameInMenu(mMenus.MainMenu(), QCoreApplication::applicationName());
    mMenus.SetupServerMenuBar();

    const QString preferences = FindFolder(CBasicFileSpec::kStdPreferences, true);
    // Kept as a member because the warning at shutdown names the file too.
    mSettingsPath = QDir::cleanPath(preferences + "/" + kSearchCenterSettingsName);
    bool newKey = false;
    const std::string settingsPath = mSettingsPath.toStdString();
    // A failed read does not stop the launch. newKey starts out false, so it is set here or not at
    // all.
    if (!WBReadSearchCenterSettings(sSearchCenterRef, settingsPath.c_str(), &newKey))
        qWarning("search-center settings %s could not be read: kept aside, defaults used", settingsPath.c_str());
    if (newKey)
        KillStarterAndCrawler();

    if (mDefaults.GetBool("rebuildIndexAtStartup"))
        mDefaults.Remove("rebuildIndexAtStartup");
    mDefaults.Register({{"LaunchLocalIndexer", true}, {"VersionCheckingBeta", false}});
    mShouldHaveLocalIndexer = false;
    Settings();
    MigrateOpenDocumentsInTabs(mDefaults);
    mDefaults.Synchronize();
    // Quit, from the menu or by SIGTERM, ends the event loop: the settings
    // are written then.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &SearchCenterController::ApplicationWillTerminate,
            Qt::UniqueConnection);
    // Must be set before Launched: ApplicationWillTerminate returns early without it, and a quit
    // during that call would leave the settings unwritten.
    mInitialized = true;
    Launched();
}

// Looks at the explicit setting first, then beside the application, then along PATH. If none is
// found it returns the path beside the application, so the result is not empty and a failed launch
// has a path to name.
QString SearchCenterController::ServerProgram()
{
    if (!sServerProgram().isEmpty())
        return sServerProgram();
    const QString beside = QCoreApplication::applicationDirPath() + "/warden";
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString found = QStandardPaths::findExecutable("warden");
    return found.isEmpty() ? beside : found;
}

// Returns true when a local starter is already known or a launch was requested; the outcome of the
// launch itself is not waited for. False means no search center, or neither a running starter nor
// an index on disk.
bool SearchCenterController::FindLocalServer()
{
    if (!sSearchCenterRef || WBGetLocalStarter(sSearchCenterRef))
        return sSearchCenterRef != nullptr;
    StarterSettings settings;
    CFileSpec settingsFile;
    const bool recorded = settings.GetSettingsSpec(true, false, settingsFile);
    settings.ReadStarterSettings(true, false, false);
    // A recorded process id may since have been given to another program, so the id and port count
    // only if the process is still named warden.
    const bool running =
        settings.mStarterPID > 0 && settings.mStarterCurrentPort > 0 && ProcessName(settings.mStarterPID) == "warden";
    // A running starter is attached to, not started again; with none
    // running, the user's starter is launched when it keeps an index.
    // An index is kept once its folder is on disk (the first indexing made it).
    const bool keepsIndex =
        recorded && std::any_of(settings.mSources.begin(), settings.mSources.end(), [](const auto& source) {
            return !source.mPath.empty() && QFileInfo(QString::fromStdString(source.mPath)).isDir();
        });
    if (!running && !keepsIndex)
        return false;
    const std::string program = ServerProgram().toStdString();
    WBLaunchLocalStarter(sSearchCenterRef, program.c_str(), false, nullptr, nullptr);
    return true;
}

// Reached from aboutToQuit and again from the destructor; the flag lets the work happen once.
// Windows go first, then the settings are written, and the search center is released last because
// both earlier steps need it.
void SearchCenterController::ApplicationWillTerminate()
{
    if (mTerminated || !mInitialized)
        return;
    mTerminated = true;
    // The tabs release their searches while the search center lives.
    WindowsWillClose();
    // A window closed just before (its deletion still queued) goes now,
    // not after the search center its tabs release their searches to.
    std::vector<QPointer<TabbedWindow>> closing;
    // The windows are collected before any is deleted, since deleting changes the list of
    // top-level widgets. QPointer turns null if deleting one window takes another with it, and
    // deleting null does nothing.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<TabbedWindow*>(widget))
            closing.emplace_back(window);
    for (const QPointer<TabbedWindow>& window : closing)
        delete window.data();
    mDefaults.Synchronize();
    if (sSearchCenterRef) {
        // Written while the handle is still valid. A failure is logged and the shutdown goes on.
        if (!WBWriteSearchCenterSettings(sSearchCenterRef))
            qWarning("search-center settings %s could not be written", qPrintable(mSettingsPath));
        WBUnregisterSourceNotification(sSearchCenterRef, mSourceNotifier);
        WBReleaseSearchCenter(sSearchCenterRef);
        // From here on the null handle turns late callbacks, timers and menu commands into early
        // returns.
        sSearchCenterRef = nullptr;
    }
}

// Covers the reasons that need just a message; for others it returns false and leaves text
// untouched, and HandleSourceChange deals with those it knows. Pass null for text to ask merely
// whether a message exists.
bool SearchCenterController::DisconnectReasonErrorString(int reason, QString* text)
{
    const char* message = nullptr;
    switch (reason) {
    case 2: message = "The address can’t be resolved"; break;
    case 3: message = "The connection can’t be established"; break;
    case 4: message = "Protocol error"; break;
    case 17: message = "A newer version is required to connect to this server"; break;
    case 18: message = "The server version is no longer supported"; break;
    case 19:
        message = "Can’t establish a secured SSL/TLS connection because the server’s certificate verification failed";
        break;
    case 20:
        message = "Can’t establish a secured SSL/TLS connection because the server’s certificate address does not "
                  "match the expected address";
        break;
    case 21: message = "Can’t establish a secured SSL/TLS connection"; break;
    default: return false;
    }
    if (text)
        *text = Tr("Connecting", message);
    return true;
}

// Two codes have wording of their own and the rest show their number: 1008 gives "The index is
// corrupted (error 1008)."
QString SearchCenterController::ErrorDescription(int code)
{
    const QString detail = code == 1007   ? Tr("SearchCenterController",
                                               "the file seems to have been created by a newer application version")
                           : code == 1006 ? Tr("SearchCenterController", "unexpected file format")
                                          : Tr("SearchCenterController", "error %1").arg(code);
    return Tr("SearchCenterController", "The index is corrupted (%1).").arg(detail);
}

// Codes 1006 to 1010 count as corruption and go to ErrorDescription. After the three single codes,
// what is left shows its number, so 2008 becomes "Wimbrel error 2008".
QString SearchCenterController::LaunchErrorText(int code)
{
    if (code >= 1006 && code <= 1010)
        return ErrorDescription(code);
    if (code == 1017)
        return Tr("Connecting", "File permissions error.");
    if (code == 2006)
        return Tr("Connecting", "The index location is not found.");
    if (code == 2007)
        return Tr("Connecting", "The index is in use by another indexer.");
    return Tr("Connecting", "Wimbrel error %1").arg(code);
}

// One notification may stand for several changes, so the loop takes them until no source comes
// back. Removed sources are taken from the queue but neither shown to the user nor announced.
void SearchCenterController::SourceNotificationCallback()
{
    if (!sSearchCenterRef)
        return;
    for (;;) {
        WBSourceRef source = nullptr;
        bool removed = false, mountRequest = false;
        WBDisconnectReasonCode reason = 0;
        WBErrorCodeValue launchError = 0;
        WBGetSourceChangeAndUserInteractions(sSearchCenterRef, mSourceNotifier, &source, &removed, &mountRequest,
                                             &reason, &launchError);
        if (!source)
            break;
        if (!removed)
            HandleSourceChange(source, reason, launchError);
        // An alert in HandleSourceChange may have let the application quit, and the source must
        // not be announced once its search center is released.
        if (!sSearchCenterRef)
            break;
        if (!removed)
            emit sourceChanged(source);
    }
}

// Works in stages: an alert for a launch error, one for a failed or lost connection, then a
// question for reasons the user can answer. One change can show more than one alert in turn.
// Cancelling a question leaves the source as it is.
void SearchCenterController::HandleSourceChange(WBSourceRef source, int reason, int launchError)
{
    WBSourceInfos infos{};
    WBGetSourceInfos(source, &infos);
    // As the lists name it: a server without a name by its address and port.
    const QString name = SourceDisplayName(source, WBGetLocalStarter(sSearchCenterRef));
    const bool server = infos.kind == 1;
    if (launchError != 0)
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("Connecting", "An error occurred when starting the index “%1”").arg(name),
            LaunchErrorText(launchError), Button("OK"), QString(), QString(), 1);

    QString message;
    QString title;
    // A sentence fragment, placed in "Can’t connect %1" and handed to the login dialogs as well,
    // so it carries its own preposition.
    QString subject = server ? Tr("Connecting", "to the server “%1”").arg(name)
                             : Tr("Connecting", "to the index “%1”").arg(name);
    // Reason 3 for a server gives the title "Can’t connect to the server “name”" with the message
    // from the table. Reason 6 has a title alone, and for the remaining reasons the title stays
    // empty and no alert appears.
    if (DisconnectReasonErrorString(reason, &message)) {
        title = Tr("Connecting", "Can’t connect %1").arg(subject);
    } else if (reason == 6) {
        const QString peer = server ? Tr("Connecting", "The server “%1”").arg(name)
                                    : Tr("Connecting", "The index “%1”").arg(name);
        title = Tr("Connecting", "%1 has disconnected.").arg(peer);
    }
    if (!title.isEmpty())
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, title, message, Button("OK"), QString(), QString(), 1);

    switch (reason) {
    case 5:
    case 7:
    case 10: {
        const char* text = reason == 5   ? "Unknown login name, or invalid password"
                           : reason == 7 ? "The specified login name does not have administrator privileges"
                                         : "The specified login name is not authorized";
        const int answer = RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("SearchCenterController", "Login failed on “%1”").arg(name),
            Tr("SearchCenterController", text), Button("Retry…"), Button("Cancel"), QString(), 1);
        if (answer == kAlertDefaultReturn)
            RunLoginDialog(source, infos, subject);
        break;
    }
    case 8: {
        const int answer = RunCriticalAlertPanel(
            Tr("SearchCenterController", "Login failed on “%1”").arg(name),
            Tr("SearchCenterController", "An administrator is already logged in. You can force the connection, but "
                                         "this will disconnect the currently logged administrator."),
            Tr("SearchCenterController", "Force"), Button("Cancel"), QString(), 1);
        // The one connection in this controller made with true as its last argument; it follows
        // the user's choice of Force.
        if (answer == kAlertDefaultReturn)
            WBConnectSource(source, true, true);
        break;
    }
    case 9:
        RunLoginDialog(source, infos, subject);
        break;
    case kWBDisconnectStoredPasswordUnavailable:
        RunLoginDialog(source, infos, subject, WBGetSourceStoredPasswordProblem(source));
        break;
    case kWBDisconnectCertificateChanged:
        AskToAcceptChangedCertificate(source, name, server);
        break;
    case kWBDisconnectClearTextRefused: {
        const int answer = RunAlertPanelWithStyleAndDefaultButton(
            kAlertCritical, Tr("Connecting", "Can’t connect %1").arg(subject),
            Tr("Connecting", "This server used a secure encrypted connection before and now refuses one. Someone may "
                             "be trying to read your login. Nothing was sent."),
            Tr("Connecting", "Connect Without Encryption"), Button("Cancel"), QString(), -1);
        if (answer == kAlertDefaultReturn) {
            // The acceptance must precede the new attempt, which would otherwise be judged by the
            // same remembered state and refused again.
            WBAcceptSourceCertificate(source);
            WBConnectSource(source, true, false);
        }
        break;
    }
    case kWBDisconnectClearTextLogin: {
        const int answer = RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("Connecting", "The connection %1 is not encrypted").arg(subject),
            Tr("Connecting", "Clear text connection: your password would be sent without encryption."),
            Tr("Connecting", "Send Password"), Button("Cancel"), QString(), -1);
        if (answer == kAlertDefaultReturn) {
            // Permission is recorded before reconnecting, so that the attempt does not stop at the
            // same question.
            WBAllowClearTextLogin(source, true);
            WBConnectSource(source, true, false);
        }
        break;
    }
    default:
        break;
    }

    if (infos.collection && infos.connectionState == 2 && !mFirstSourceNotified &&
        WBGetUniqueCollection(sSearchCenterRef)) {
        // Once set, this flag keeps later notifications from raising mFirstTimeSourcesReady again.
        mFirstSourceNotified = true;
        mFirstTimeSourcesReady = true;
    }
}

// Shows both fingerprints and reconnects after an explicit acceptance; with Cancel, neither the
// remembered certificate nor the connection is touched.
void SearchCenterController::AskToAcceptChangedCertificate(WBSourceRef source, const QString& name, bool server)
{
    const char* presented = nullptr;
    const char* remembered = nullptr;
    // Either pointer may stay null and is then shown as empty text. Both are copied into strings
    // before the alert opens, so they are not read after its event loop has run.
    WBGetSourceCertificates(source, &presented, &remembered);
    const QString peer = server ? Tr("Connecting", "the server “%1”").arg(name)
                                : Tr("Connecting", "the index “%1”").arg(name);
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertCritical, Tr("Connecting", "The certificate of %1 has changed").arg(peer),
        Tr("Connecting", "Certificate changed: the server presents another certificate than the one remembered. "
                         "Someone may be trying to read your login; nothing was sent. Accept the new certificate "
                         "only if you know that it was changed on purpose.\n\n"
                         "Remembered certificate (SHA-256):\n%1\n\nPresented certificate (SHA-256):\n%2")
            .arg(QString::fromUtf8(remembered ? remembered : ""), QString::fromUtf8(presented ? presented : "")),
        Tr("Connecting", "Accept New Certificate"), Button("Cancel"), QString(), -1);
    if (answer == kAlertDefaultReturn) {
        WBAcceptSourceCertificate(source);
        WBConnectSource(source, true, false);
    }
}

// Asks for a login and, when accepted, stores it on the source and reconnects.
// storedPasswordProblem lets the dialog explain why a remembered password could not be used.
void SearchCenterController::RunLoginDialog(WBSourceRef source, const WBSourceInfos& infos, const QString& subject,
                                            int storedPasswordProblem)
{
    LoginDialog dialog;
    const int store = WBPasswordStoreState(sSearchCenterRef);
    const int limit = WBPasswordStoreTimeLimit(sSearchCenterRef);
    dialog.Setup(subject, infos.loginType == 1, infos.encrypted, infos.certificateState, store);
    dialog.SetPasswordStore(store, limit);
    dialog.SetStoredPasswordProblem(storedPasswordProblem, store, limit);
    // The note on remembering follows the store while the dialog is open
    // (its first answer may come meanwhile).
    QTimer storeWatch;
    // The dialog is the context of the connection, and the timer is declared after it and so
    // destroyed first. The handle is tested because the application may quit while the dialog is
    // open.
    QObject::connect(&storeWatch, &QTimer::timeout, &dialog, [&dialog, limit] {
        if (sSearchCenterRef)
            dialog.SetPasswordStore(WBPasswordStoreState(sSearchCenterRef), limit);
    });
    storeWatch.start(kLoginStoreWatchMilliseconds);
    int result;
    {
        // The scope covers just the dialog's event loop: the modal depth has dropped again before
        // the login is handed over, so notifications held back meanwhile can be delivered.
        ModalScope modal;
        dialog.raise();
        result = dialog.exec();
    }
    storeWatch.stop();
    if (result == QDialog::Accepted) {
        const std::string user = dialog.UserName().toStdString();
        const std::string password = dialog.Password().toStdString();
        // The login has to be on the source before WBConnectSource starts the attempt that uses
        // it.
        WBSetSourceLogin(source, user.c_str(), password.c_str(), dialog.Remember());
        if (dialog.Remember())
            WatchPasswordKeeping(limit);
        // The dialog said that a clear link sends the password unprotected.
        if (!infos.encrypted)
            WBAllowClearTextLogin(source, true);
        WBConnectSource(source, true, false);
    }
    // Reached for a cancelled dialog too, so typed text is cleared whatever the answer.
    dialog.ClearPassword();
}

// Polls in the background and returns at once. The watch ends with the first problem found, with
// the end of the search center or when the time is up; the last two show no alert.
void SearchCenterController::WatchPasswordKeeping(int timeLimit)
{
    // The password is kept once the login went through: the store's answer
    // (or its silence) comes within a few of its time limits.
    auto* watch = new QTimer(this);
    auto* waited = new QElapsedTimer;
    waited->start();
    // With a limit of 5000 ms this gives 4 × 5000 + 180000 = 200000 ms. A limit below one second,
    // zero included, counts as 1000, which makes 184000 ms.
    const qint64 bound = 4LL * std::max(timeLimit, 1000) + kPasswordKeepingWaitMilliseconds;
    connect(watch, &QTimer::timeout, this, [watch, waited, bound, timeLimit] {
        const int problem = sSearchCenterRef ? WBTakePasswordKeepProblem(sSearchCenterRef) : 0;
        if (problem == 0 && sSearchCenterRef && waited->elapsed() < bound)
            return;
        // The timer must stop before the alert opens: the alert's event loop would otherwise let
        // it fire again and read the deleted clock. deleteLater is used because the timer is still
        // emitting its signal.
        watch->stop();
        watch->deleteLater();
        delete waited;
        if (problem == 0)
            return;
        // The limit is rounded up to whole seconds for display: 1500 ms reads as 2 seconds, and 0
        // as 1.
        const QString why =
            problem == kWBStoredPasswordNoAnswer
                ? Tr("Connecting", "The password store did not answer within %1 seconds.")
                      .arg(std::max(1, (timeLimit + 999) / 1000))
                : Tr("Connecting", "The password store refused to keep it, or its prompt was cancelled.");
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, Tr("Connecting", "The password was not remembered"),
                                               why + " " + Tr("Connecting", "You will be asked for it next time."),
                                               Button("OK"), QString(), QString(), 1);
    });
    watch->start(kLoginStoreWatchMilliseconds);
}

// The modal scope ends before the address is used, so an alert about a bad address is not nested
// inside the dialog's scope.
void SearchCenterController::ConnectServer()
{
    ConnectDialog dialog;
    int result;
    {
        ModalScope modal;
        result = dialog.exec();
    }
    if (result == QDialog::Accepted)
        ConnectToAddress(dialog.Address());
}

// True means that the source was handed to the search center, not that a connection was made;
// later failures arrive as source notifications. Without a search center it returns false and
// shows no alert.
bool SearchCenterController::ConnectToAddress(const QString& text)
{
    ServerAddress address;
    // Spaces around the address are dropped for parsing, while the alert quotes the text as typed.
    // An empty host decides which of the two explanations is shown.
    if (!ParseServerAddress(text.trimmed(), address) || address.host.isEmpty()) {
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("Connecting", "The address “%1” can’t be used.").arg(text),
            address.host.isEmpty() ? Tr("Connecting", "Type the name or address of the server.")
                                   : Tr("Connecting", "The port number must be between 1 and 65535."),
            Button("OK"), QString(), QString(), 1);
        return false;
    }
    if (!sSearchCenterRef)
        return false;
    const std::string host = address.host.toStdString();
    WBAddSource(sSearchCenterRef, host.c_str(), address.port, true, true, true);
    return true;
}

void SearchCenterController::IndexerDiskFull(bool full)
{
    if (full == mIndexDiskFull)
        return;
    // Stored before the alert opens, so repeated reports of a full disk during the alert return at
    // the test above. The alert can appear again once the disk has been reported as not full.
    mIndexDiskFull = full;
    if (full)
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("SearchCenterController", "The disk is almost full."),
            Tr("SearchCenterController",
               "Indexing has been stopped. You can update the index manually after having made room on your disk."),
            Button("OK"), QString(), QString(), 1);
}

void SearchCenterController::BlacklistUpdated()
{
    // The status is read every second: one alert at a time.
    if (mBlacklistAlertShown)
        return;
    // Guards against calls arriving through the alert's own event loop. It is cleared after the
    // alert closes, so a later update can show a new one.
    mBlacklistAlertShown = true;
    RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning, Tr("Blacklist", "Some files have not been indexed"),
        Tr("Blacklist", "The files that have caused troubles to the indexer have been added to the blacklist. "
                        "Wimbrel will ignore them."),
        Button("OK"), QString(), QString(), 1);
    mBlacklistAlertShown = false;
}

void SearchCenterController::OpenFiles(const QStringList& paths)
{
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths[i];
        // Compares the part after the last dot, in exact case: "Mail.2020.wbindex" is an index,
        // while "Mail.WBINDEX" is opened as a document.
        if (QFileInfo(path).suffix() == "wbindex") {
            HandleWbindex(path);
            continue;
        }
        // Documents open in preview windows, a batch under the placement
        // policy; before start-up in their default application.
        if (!OpenDocument(QFileInfo(path).absoluteFilePath(), i > 0))
            QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
}

void SearchCenterController::HandleWbindex(const QString& path)
{
    // Another program handed the index over: only the user's answer makes
    // it an index of the local server.
    const QString name = QFileInfo(path).completeBaseName();
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning, Tr("SearchCenterController", "Add the index “%1” to this computer’s server?").arg(name),
        Tr("SearchCenterController", "The index at “%1” will be served and updated by the local server.").arg(path),
        Tr("SearchCenterController", "Add Index"), Button("Cancel"), QString(), -1);
    // Tested after the alert, not before, because the application may have quit while the question
    // was open.
    if (answer != kAlertDefaultReturn || !sSearchCenterRef)
        return;
    WBServerRef server = WBGetLocalStarter(sSearchCenterRef);
    // The server's current settings must be here before a collection is added to them. This waits
    // up to 5 seconds and gives up without changing them if they do not come.
    if (!server || !WBGetServerSettingsWithTimeout(server, kLocalStarterSettingsSeconds))
        return;
    const std::string nameText = name.toStdString();
    const std::string pathText = path.toStdString();
    WBServerSettingsNewCollection(server, nameText.c_str(), pathText.c_str());
    WBSaveServerSettings(server);
}

// Local files take the same path as files opened by name, so an index given as a URL still asks
// the user before it is added.
void SearchCenterController::OpenURL(const QUrl& url)
{
    if (url.isLocalFile()) {
        OpenFiles({url.toLocalFile()});
        return;
    }
    // Remote pages go to the browser; other schemes are ignored.
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https")
        QDesktopServices::openUrl(url);
    else
        qWarning("URL %s ignored", qPrintable(url.toString()));
}
