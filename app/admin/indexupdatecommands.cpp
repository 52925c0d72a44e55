/*
 * Adds the indexing menu commands and carries them out: updating one index, updating or stopping
 * all running ones, updating a folder, and rebuilding through a restart. Updating one index is a
 * chain: UpdateIndex sends through mUpdate, AskFirstStatus asks for progress behind it, and
 * ListenCollection answers the first status by asking a second. Two stored tags tell which step an
 * answer belongs to, with 0 meaning none. When a status is lost, CollectionCommandLost remembers
 * which tag it was and AskLostStatusAgain asks for it anew, waiting for sourceChanged while there
 * is no collection.
 */
#include "app/admin/indexupdatecommands.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QFileInfo>
#include <QProcess>

#include "app/admin/remotefilebrowser.h"
#include "app/admin/settingscontroller.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "foundation/settings/preferences.h"

// Replaceable; RebuildIndex calls it last and skips it when empty. The new process is started
// detached, so it outlives this one.
std::function<void()> IndexUpdateCommands::sRelaunch = [] {
    // The program starts itself again, then quits.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QCoreApplication::quit();
};

namespace {

// The English text is itself the lookup key within its table and is shown when no translation is
// found, so rewording it loses the translation.
QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

constexpr char kMaxConcurrentKey[] = "MaxConcurrentIndexUpdates";

}  // namespace

IndexUpdateCommands::IndexUpdateCommands(QObject* parent) : QObject(parent)
{
    connect(&mUpdate, &ResentUpdate::answered, this, [](bool success) {
        // Only a failure is told to the user; a successful answer passes silently.
        if (!success)
            RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, Tr("PrefsUpdate", "An error occured"), QString(),
                                                   Tr("Default", "OK"), QString(), QString(), 1);
    });
    // Lost twice: the follow-up of an update not done ends.
    connect(&mUpdate, &ResentUpdate::droppedAfterLosses, this, [this] {
        mLostStatus = nullptr;
        // With both tags at 0, a late answer matches neither step in ListenCollection and a late
        // loss is ignored by CollectionCommandLost.
        mUpdateIndexFirstGetStatusCommandTag = 0;
        mUpdateIndexSecondGetStatusCommandTag = 0;
        StopWaitingForLogin();
    });
}

// The first domain that holds the key decides, whatever kind its value has. A real 2.7 in wimbrel
// gives 2; with nothing there and 4 in wimbrelPro the result is 4; a text value in wimbrel hides
// wimbrelPro's number and gives cores.
int32_t IndexUpdateCommands::UpdateLimit(const CPreferences& wimbrel, const CPreferences& wimbrelPro, int32_t cores)
{
    const PropertyListValue* value = wimbrel.GetValue(kMaxConcurrentKey);
    if (!value)
        value = wimbrelPro.GetValue(kMaxConcurrentKey);
    if (value && (value->kind == PropertyListValue::kInteger || value->kind == PropertyListValue::kReal))
        return static_cast<int32_t>(std::strtod(value->text.c_str(), nullptr));
    return cores;
}

void IndexUpdateCommands::InstallMenuItems(MenuModel& menus)
{
    auto add = [this](QMenu* menu, const char* command, const char* title, auto handler) {
        // A menu missing from the model just goes without its command.
        if (!menu)
            return;
        QAction* action = menu->addAction(MenuModel::tr(title));
        action->setObjectName(command);
        connect(action, &QAction::triggered, this, handler);
    };
    QMenu* personal = menus.Menu("IndexingPersonal");
    add(personal, "updateIndex:", "Update Index", [this] { UpdateIndex(); });
    add(personal, "rebuildIndex:", "Rebuild Index…", [this] { RebuildIndex(); });
    QMenu* pro = menus.Menu("IndexingPro");
    add(pro, "updateRunningIndices:", "Update All Indexes", [this] { UpdateRunningIndices(); });
    add(pro, "abortUpdateRunningIndices:", "Stop Updating All Indexes", [this] { AbortUpdateRunningIndices(); });
    // The Alt key is read when the command is triggered, not when the menu is built; holding it
    // makes the browser show invisible files.
    add(pro, "updateFolder:", "Update Folder…",
        [this] { UpdateFolder(QApplication::keyboardModifiers() & Qt::AltModifier); });
}

void IndexUpdateCommands::UpdateRunningIndices()
{
    // Starts at 1 and is checked again below, so a count left unset or reported as 0 still gives a
    // limit of 1 when no preference is stored.
    int32_t cores = 1;
    SystemCountCPUCores(&cores, nullptr, nullptr, nullptr);
    const CPreferences wimbrel(kWimbrelDomain);
    const CPreferences wimbrelPro(kWimbrelProDomain);
    if (WBSearchCenterRef center = SearchCenterController::SearchCenterRef())
        WBUpdateAllRunningIndices(center, UpdateLimit(wimbrel, wimbrelPro, cores > 0 ? cores : 1));
}

void IndexUpdateCommands::AbortUpdateRunningIndices()
{
    if (WBSearchCenterRef center = SearchCenterController::SearchCenterRef())
        WBAbortUpdateAllRunningIndices(center);
}

void IndexUpdateCommands::UpdateFolder(bool showInvisible)
{
    SettingsController* settings = SettingsController::GetSettings(false);
    WBServerRef server = settings ? settings->SelectedServer() : nullptr;
    if (!server) {
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning,
                                               Tr("SearchCenterController", "You must first select a server."),
                                               QString(), Tr("Default", "Cancel"), QString(), QString(), 1);
        return;
    }
    const QString path =
        RemoteFileBrowser::Choose(false, true, false, false, false, showInvisible, server, QString(""), settings);
    // Only a null path stops here; an empty but non-null one would go on to the update.
    if (path.isNull())
        return;
    if (!WBUpdatePathForRelevantCollections(SearchCenterController::SearchCenterRef(), server,
                                            path.toUtf8().constData()))
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning, Tr("SearchCenterController", "This folder is not part of an existing index"),
            Tr("SearchCenterController",
               "Use this command to perform a partial index update for the contents of a specific folder."),
            Tr("Default", "Cancel"), QString(), QString(), 1);
}

void IndexUpdateCommands::UpdateIndex()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    if (!app || !center)
        return;
    // Drops what is left of an earlier chain, so that its pending retry does not ask for a status
    // alongside the new update.
    mLostStatus = nullptr;
    StopWaitingForLogin();
    // Looks the collection up at each call instead of capturing it, because a new login can bring
    // a different handle.
    auto administrable = [](bool*) -> WBCollectionRef {
        WBSearchCenterRef now = SearchCenterController::SearchCenterRef();
        return now ? WBGetUniqueCollection(now) : nullptr;
    };
    mUpdate.Send(administrable, [this](SearchCenterController& sender, WBCollectionRef collection) {
        AskFirstStatus(sender, collection);
    });
}

void IndexUpdateCommands::AskFirstStatus(SearchCenterController& app, WBCollectionRef collection)
{
    // A status lost behind an update sent again is asked anew here.
    mLostStatus = nullptr;
    // Zeroed first, so blacklistUpdated reads false unless the call sets it.
    WBIndexingProgress progress{};
    mUpdateIndexFirstGetStatusCommandTag = WBGetIndexingProgress(collection, &progress);
    if (progress.blacklistUpdated)
        app.BlacklistUpdated();
    app.Dispatcher().SetCollectionListener(this, collection, mUpdateIndexFirstGetStatusCommandTag);
}

void IndexUpdateCommands::ListenCollection(WBCollectionRef collection, int32_t tag, bool success)
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    // Answers for any collection but the current one are dropped, failures included.
    if (!app || !center || collection != WBGetUniqueCollection(center))
        return;
    // The test for 0 matters because an idle tag member is 0 too. For example, an answer to first
    // tag 7 asks again and stores 8 as the second; the answer to 8 then takes the other branch.
    if (tag != 0 && tag == mUpdateIndexFirstGetStatusCommandTag) {
        WBIndexingProgress progress{};
        mUpdateIndexSecondGetStatusCommandTag = WBGetIndexingProgress(collection, &progress);
        if (progress.blacklistUpdated)
            app->BlacklistUpdated();
        app->Dispatcher().SetCollectionListener(this, collection, mUpdateIndexSecondGetStatusCommandTag);
    } else if (tag != 0 && tag == mUpdateIndexSecondGetStatusCommandTag) {
        app->IndexerDiskFull(false);
    }
    // Reached after either step, so a failed first status is reported although the second has
    // already been asked.
    if (!success)
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, Tr("PrefsUpdate", "An error occured"), QString(),
                                               Tr("Default", "OK"), QString(), QString(), 1);
}

void IndexUpdateCommands::CollectionCommandLost(WBCollectionRef, int32_t tag)
{
    if (tag == 0)
        return;
    // Keeps the address of the member, not its value, so the retry can store the new tag in the
    // same step. A later loss replaces an earlier one.
    if (tag == mUpdateIndexFirstGetStatusCommandTag)
        mLostStatus = &mUpdateIndexFirstGetStatusCommandTag;
    else if (tag == mUpdateIndexSecondGetStatusCommandTag)
        mLostStatus = &mUpdateIndexSecondGetStatusCommandTag;
    else
        return;
    // After every loss of this idle step is told: the update, told before
    // the status behind it, brings its own status when sent again.
    QMetaObject::invokeMethod(this, &IndexUpdateCommands::AskLostStatusAgain, Qt::QueuedConnection);
}

void IndexUpdateCommands::AskLostStatusAgain()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    // A lost update outranks a lost status: sending it again leads back to AskFirstStatus, which
    // restarts the chain.
    if (mUpdate.Lost())
        mLostStatus = nullptr;
    if (!app || !center || !mLostStatus) {
        StopWaitingForLogin();
        return;
    }
    WBCollectionRef collection = WBGetUniqueCollection(center);
    if (!collection) {
        // Not logged in again yet.
        if (!mLoginWait)
            mLoginWait =
                connect(app, &SearchCenterController::sourceChanged, this, &IndexUpdateCommands::AskLostStatusAgain);
        // mLostStatus stays set, so the next sourceChanged runs this again. The mLoginWait test
        // above keeps repeated calls from adding a second connection.
        return;
    }
    StopWaitingForLogin();
    // Only the tag is needed here, so no progress is read. It must be written through mLostStatus
    // before that pointer is cleared.
    const int32_t tag = WBGetIndexingProgress(collection, nullptr);
    *mLostStatus = tag;
    mLostStatus = nullptr;
    app->Dispatcher().SetCollectionListener(this, collection, tag);
}

// Does nothing when no wait is active, so callers need not check first.
void IndexUpdateCommands::StopWaitingForLogin()
{
    if (mLoginWait) {
        disconnect(mLoginWait);
        mLoginWait = {};
    }
}

void IndexUpdateCommands::RebuildIndex()
{
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning, Tr("SearchCenterController", "Do you wish to reindex all your documents?"),
        Tr("SearchCenterController", "This may take a while."), Tr("Default", "OK"), Tr("Default", "Cancel"),
        QString(), 1);
    if (answer != kAlertDefaultReturn)
        return;
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app)
        return;
    // Both settings are stored and synchronized before the relaunch, since the new process may
    // start reading them while this one is still quitting.
    app->Defaults().SetBool("rebuildIndexAtStartup", true);
    app->Defaults().Synchronize();
    CPreferences wimbrel(kWimbrelDomain);
    // Only the file name is kept: a program at /opt/bin/foo stores "foo".
    wimbrel.SetString("relaunchAppName", QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString());
    wimbrel.Synchronize();
    if (sRelaunch)
        sRelaunch();
}
