/*
 * Shows one index and lets the user start, stop, update, rebuild, compact and configure it. Name,
 * folder, background mode and sharing come from the server's settings and are filled by Load;
 * schedule and indexed locations come from the index itself, which UpdateStatus asks once it is
 * running and connected and whose answer ListenCollection loads. A timer drives UpdateStatus, and
 * answers are matched to requests by tag. Edits stay in the controls until ApplyChanges compares
 * them with the values last loaded or sent. Edits that cannot reach the index are kept and written
 * into its next answer, before the rows are loaded again.
 */
#include "app/admin/settingpanecollection.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <unistd.h>

#include <QDeadlineTimer>

#include "app/admin/indexedlocations.h"
#include "app/admin/remotefilebrowser.h"
#include "app/admin/resentupdate.h"
#include "app/admin/schedulecontrols.h"
#include "app/searchwindow/windowlayout.h"
#include "app/shell/displaynames.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/widgets/formatters.h"

namespace {

// The status is read, and the server asked, this often: a server that
// stopped or restarted shows within a second.
constexpr int kFollowMilliseconds = 500;

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// Stored as the name when the name field is empty or shows this key's localized form; ApplyChanges
// then names the file kMainIndexFileName.
constexpr char kIndexedFilesKey[] = "!WBCategorySearchSource!IndexedFiles!";
constexpr char kMainIndexFileName[] = "Main Index";
// Defaults key for the object name of the tab last picked: TabChanged writes it and UpdateStatus
// reads it.
constexpr char kTabDefault[] = "SettingsCollectionTab";
// Pause between looks while the settings are awaited.
constexpr useconds_t kSettingsPauseMicroseconds = 100000;

// Turns null into an empty string, so results that stay null in Load or ListenServer can go
// straight into a control.
QString Utf8(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

}  // namespace

// The widgets are all built before the timer starts, because UpdateStatus uses them without
// testing for null.
SettingPaneCollection::SettingPaneCollection(WBSourceRef source, SettingsController* controller, QWidget* parent)
    : SettingPane(source, 2, parent, false), mController(controller)
{
    mStatusFld = new QLabel;
    mStatusFld->setObjectName("mStatusFld");
    QFont bold = mStatusFld->font();
    bold.setBold(true);
    mStatusFld->setFont(bold);
    mStartStopBtn = new QPushButton(Tr("CollectionSettings", "Start"));
    mStartStopBtn->setObjectName("mStartStopBtn");
    connect(mStartStopBtn, &QPushButton::clicked, this, &SettingPaneCollection::StartStop);
    mIndexingStatusFld = new QLabel;
    mIndexingStatusFld->setObjectName("mIndexingStatusFld");
    mIndexingProgressBar = new QProgressBar;
    mIndexingProgressBar->setObjectName("mIndexingProgressBar");
    mIndexingProgressBar->setTextVisible(false);
    mIndexingProgressBar->setVisible(false);
    mIndexingProgressFld = new QLabel;
    mIndexingProgressFld->setObjectName("mIndexingProgressFld");
    mRemainingTimeFld = new QLabel;
    mRemainingTimeFld->setObjectName("mRemainingTimeFld");
    mUpdateDate = new QLabel;
    mUpdateDate->setObjectName("mUpdateDate");
    mNbFilesFld = new QLabel;
    mNbFilesFld->setObjectName("mNbFilesFld");
    mIndexSizeFld = new QLabel;
    mIndexSizeFld->setObjectName("mIndexSizeFld");
    mUpdateBtn = new QPushButton(Tr("CollectionSettings", "Update"));
    mUpdateBtn->setObjectName("mUpdateBtn");
    connect(mUpdateBtn, &QPushButton::clicked, this, &SettingPaneCollection::UpdateIndex);
    mRebuildBtn = new QPushButton(Tr("CollectionSettings", "Rebuild…"));
    mRebuildBtn->setObjectName("mRebuildBtn");
    connect(mRebuildBtn, &QPushButton::clicked, this, &SettingPaneCollection::RebuildIndex);
    mCompactBtn = new QPushButton(Tr("CollectionSettings", "Compact"));
    mCompactBtn->setObjectName("mCompactBtn");
    connect(mCompactBtn, &QPushButton::clicked, this, &SettingPaneCollection::CompactIndex);

    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(new QLabel(Tr("CollectionSettings", "Status:")));
    statusRow->addWidget(mStatusFld, 1);
    statusRow->addWidget(mStartStopBtn);
    mConfigRunningView = new QWidget;
    mConfigRunningView->setObjectName("mConfigRunningView");
    auto* running = new QVBoxLayout(mConfigRunningView);
    running->setContentsMargins(0, 0, 0, 0);
    auto* activity = new QHBoxLayout;
    activity->addWidget(mIndexingStatusFld);
    activity->addWidget(mIndexingProgressBar, 1);
    activity->addWidget(mRemainingTimeFld);
    running->addLayout(activity);
    running->addWidget(mIndexingProgressFld);
    auto* facts = new QFormLayout;
    facts->addRow(Tr("CollectionSettings", "Last update:"), mUpdateDate);
    facts->addRow(Tr("CollectionSettings", "Documents:"), mNbFilesFld);
    facts->addRow(Tr("CollectionSettings", "Index size:"), mIndexSizeFld);
    running->addLayout(facts);
    auto* commands = new QHBoxLayout;
    commands->addWidget(mUpdateBtn);
    commands->addWidget(mRebuildBtn);
    commands->addWidget(mCompactBtn);
    commands->addStretch();
    running->addLayout(commands);

    mIndexedLocationController = new IndexedLocationController;
    // The locations asked over a connection that ended: the next look asks
    // for the settings of the new one, and the locations after them.
    connect(mIndexedLocationController, &IndexedLocationController::settingsLost, this,
            [this] { mRunningAndCollectionSettingsReceived = false; });
    // The controller is itself the page shown in the tab, so both members point to one object, and
    // the destructor frees it through this one.
    mIndexedDataTab = mIndexedLocationController;
    mIndexedDataTab->setObjectName("indexedData");
    mTabView = new QTabWidget;
    mTabView->setObjectName("mTabView");
    // Every tab in sight: the pane is at least as wide as its tab bar.
    mTabView->setUsesScrollButtons(false);
    mTabView->addTab(BuildGeneralTab(), Tr("CollectionSettings", "General"));
    // Built here but not added: UpdateStatus inserts it, along with the indexed data page, when
    // the index's settings have been received.
    mScheduleTab = BuildScheduleTab();
    mTabView->addTab(BuildSharingTab(), Tr("CollectionSettings", "Sharing"));
    // Connected after the first tabs are in: adding a tab to an empty QTabWidget emits
    // currentChanged, and TabChanged would then apply the unfilled pane and store a tab that the
    // user did not pick.
    connect(mTabView, &QTabWidget::currentChanged, this, &SettingPaneCollection::TabChanged);
    BuildLogsWindow();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(statusRow);
    layout->addWidget(mConfigRunningView);
    layout->addWidget(mTabView, 1);

    // ShowIndexingProgress replaces this caption with Cancel while the index works, and needs the
    // first one to put it back.
    mUpdateBtnTitle = mUpdateBtn->text();
    connect(&mTimer, &QTimer::timeout, this, [this] {
        // The server is asked for its indexes on every tick: a connection
        // it dropped (stopped, restarted) shows at the next one.
        const WBSourceInfos infos = Infos();
        // Stays zeroed when the index has no parent, so the test for state 2 below fails and no
        // server is asked.
        WBSourceInfos server{};
        if (infos.parent)
            WBGetSourceInfos(infos.parent, &server);
        if (server.connectionState == 2)
            WBUpdateSourceStatus(infos.parent);
        UpdateStatus();
    });
    mTimer.start(kFollowMilliseconds);
}

QWidget* SettingPaneCollection::BuildGeneralTab()
{
    auto* tab = new QWidget;
    tab->setObjectName("general");
    mNameFld = new QLineEdit;
    mNameFld->setObjectName("mNameFld");
    mLocationPath = new GenericPathControl;
    mLocationPath->setObjectName("mLocationPath");
    // A folder dropped on the path: only while name and folder can be
    // edited and the index is on this machine; applied with the other edits.
    mLocationPath->mValidateDrop = [this](const QString&) { return mNameAndPathEditable && !mRemoteSource; };
    mChangeLocationBtn = new QPushButton(Tr("CollectionSettings", "Change…"));
    mChangeLocationBtn->setObjectName("mChangeLocationBtn");
    connect(mChangeLocationBtn, &QPushButton::clicked, this, &SettingPaneCollection::ChangeLocation);
    // The nib's title carries two variants; this box takes the second.
    mStartAutoChk = new QCheckBox(Tr("CollectionSettings", "Start automatically‖Run in background").section(QChar(0x2016), 1, 1));
    mStartAutoChk->setObjectName("mStartAutoChk");
    mViewLogsBtn = new QPushButton(Tr("CollectionSettings", "View Logs…"));
    mViewLogsBtn->setObjectName("mViewLogsBtn");
    connect(mViewLogsBtn, &QPushButton::clicked, this, &SettingPaneCollection::ViewLogs);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(mLocationPath, 1);
    folderRow->addWidget(mChangeLocationBtn);
    auto* form = new QFormLayout(tab);
    form->addRow(Tr("CollectionSettings", "Name:"), mNameFld);
    form->addRow(Tr("CollectionSettings", "Folder:"), folderRow);
    form->addRow(QString(), mStartAutoChk);
    form->addRow(QString(), mViewLogsBtn);
    return tab;
}

QWidget* SettingPaneCollection::BuildScheduleTab()
{
    auto* tab = new QWidget;
    tab->setObjectName("schedule");
    // The struct is a local, so its pointers are copied to members; the apply code reads the
    // pop-ups through them.
    const ScheduleControls schedule = ScheduleControls::Make("mSchedule");
    mScheduleEveryChk = schedule.every;
    mScheduleDayPopup = schedule.day;
    mScheduleHourPopup = schedule.hour;
    mScheduleMinutePopup = schedule.minute;
    schedule.OnChange(this, [this] { ScheduleClickEvery(); });
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(schedule.MakeLayout());
    layout->addStretch();
    // Run once by hand, since no signal has fired yet: the box starts unchecked, and the day, hour
    // and minute pop-ups have to be greyed to match.
    ScheduleClickEvery();
    return tab;
}

QWidget* SettingPaneCollection::BuildSharingTab()
{
    auto* tab = new QWidget;
    tab->setObjectName("sharing");
    // Takes the part before the separator, "Allow remote connections", whereas the box of the
    // general tab takes the part after it in its own title. Translations have to keep the
    // separator, or that other box ends up without a label.
    mSharingSharedChk = new QCheckBox(
        Tr("CollectionSettings", "Allow remote connections‖Share this index").section(QChar(0x2016), 0, 0));
    mSharingSharedChk->setObjectName("mSharingSharedChk");
    // Uses clicked rather than toggled: setChecked does not emit it, so Load can fill the box
    // without the focus jumping to the password field.
    connect(mSharingSharedChk, &QCheckBox::clicked, this, &SettingPaneCollection::ShareIndex);
    mSharingAnonymousPasswordFld = new QLineEdit;
    mSharingAnonymousPasswordFld->setObjectName("mSharingAnonymousPasswordFld");
    mSharingAnonymousPasswordFld->setEchoMode(QLineEdit::Password);
    mSharingUsersTable = new CheckTable;
    mSharingUsersTable->setObjectName("mSharingUsersTable");
    mSharingUsersTable->setMaximumHeight(90);
    mSharingSharedFolderChk = new QCheckBox(Tr("CollectionSettings", "Shared folder:"));
    mSharingSharedFolderChk->setObjectName("mSharingSharedFolderChk");
    connect(mSharingSharedFolderChk, &QCheckBox::clicked, this, &SettingPaneCollection::UpdateButtonsStatus);
    mSharingSharedFolderPathPath = new GenericPathControl;
    mSharingSharedFolderPathPath->setObjectName("mSharingSharedFolderPathPath");
    mSharingSharedFolderPathBtn = new QPushButton(Tr("CollectionSettings", "Choose…"));
    mSharingSharedFolderPathBtn->setObjectName("mSharingSharedFolderPathBtn");
    connect(mSharingSharedFolderPathBtn, &QPushButton::clicked, this, &SettingPaneCollection::SharingSetSharedFolder);
    mSharingSharedFolderNameFld = new QLineEdit;
    mSharingSharedFolderNameFld->setObjectName("mSharingSharedFolderNameFld");
    mSharingSharedFolderURLFld = new QLineEdit;
    mSharingSharedFolderURLFld->setObjectName("mSharingSharedFolderURLFld");
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(mSharingSharedFolderPathPath, 1);
    folderRow->addWidget(mSharingSharedFolderPathBtn);
    auto* form = new QFormLayout(tab);
    form->addRow(mSharingSharedChk);
    form->addRow(Tr("CollectionSettings", "Password:"), mSharingAnonymousPasswordFld);
    form->addRow(Tr("CollectionSettings", "Users:"), mSharingUsersTable);
    form->addRow(mSharingSharedFolderChk, folderRow);
    form->addRow(Tr("CollectionSettings", "Volume name:"), mSharingSharedFolderNameFld);
    form->addRow(Tr("CollectionSettings", "Auto-mount URL:"), mSharingSharedFolderURLFld);
    // What the two fields do on a client: nothing is mounted for it.
    mSharingSharedFolderHelp = new QLabel(
        Tr("CollectionSettings",
           "Searchers that have the shared folder mounted open its documents from there: the mount is found by "
           "its folder name (Volume name) or by the share it comes from (Auto-mount URL, such as "
           "smb://server/share or nfs://server/path)."));
    mSharingSharedFolderHelp->setObjectName("mSharingSharedFolderHelp");
    mSharingSharedFolderHelp->setWordWrap(true);
    QFont small = mSharingSharedFolderHelp->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    mSharingSharedFolderHelp->setFont(small);
    form->addRow(QString(), mSharingSharedFolderHelp);
    return tab;
}

void SettingPaneCollection::BuildLogsWindow()
{
    // The parent makes the window go with the pane, while Qt::Window keeps it a separate top-level
    // window.
    mLogsWnd = new QDialog(this, Qt::Window);
    mLogsWnd->setObjectName("mLogsWnd");
    mLogsWndTitleFormat = Tr("CollectionSettings", "Logs of “%1”");
    // The first value is the size of the text received, the second the size of the whole log, as
    // ListenServer fills them in.
    mLogsSizeFormat = Tr("CollectionSettings", "%1 shown of %2");
    auto makeText = [](const char* name) {
        auto* text = new QPlainTextEdit;
        text->setObjectName(name);
        text->setReadOnly(true);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        return text;
    };
    auto makeLabel = [](const char* name) {
        auto* label = new QLabel;
        label->setObjectName(name);
        return label;
    };
    mIndexerPathField = makeLabel("mIndexerPathField");
    mIndexerText = makeText("mIndexerText");
    mIndexerSizeField = makeLabel("mIndexerSizeField");
    mCrawlerPathField = makeLabel("mCrawlerPathField");
    mCrawlerText = makeText("mCrawlerText");
    mCrawlerSizeField = makeLabel("mCrawlerSizeField");
    mLogsProgress = new QProgressBar;
    mLogsProgress->setObjectName("mLogsProgress");
    // A range of 0 to 1 shows a bar at rest. ViewLogs sets 0 to 0, which Qt draws as a busy
    // indicator, and the answer or the loss of the request sets it back.
    mLogsProgress->setRange(0, 1);
    mLogsProgress->setMaximumWidth(60);
    mLogsProgress->setTextVisible(false);
    mRefreshLogsBtn = new QPushButton(Tr("CollectionSettings", "Refresh"));
    mRefreshLogsBtn->setObjectName("mRefreshLogsBtn");
    connect(mRefreshLogsBtn, &QPushButton::clicked, this, &SettingPaneCollection::ReloadLogs);
    mDisplayMoreLogsBtn = new QPushButton(Tr("CollectionSettings", "More"));
    mDisplayMoreLogsBtn->setObjectName("mDisplayMoreLogsBtn");
    connect(mDisplayMoreLogsBtn, &QPushButton::clicked, this, &SettingPaneCollection::MoreLogs);
    auto* layout = new QVBoxLayout(mLogsWnd);
    layout->addWidget(new QLabel(Tr("CollectionSettings", "Indexer log:")));
    layout->addWidget(mIndexerPathField);
    layout->addWidget(mIndexerText, 1);
    layout->addWidget(mIndexerSizeField);
    layout->addWidget(new QLabel(Tr("CollectionSettings", "Crawler log:")));
    layout->addWidget(mCrawlerPathField);
    layout->addWidget(mCrawlerText, 1);
    layout->addWidget(mCrawlerSizeField);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mLogsProgress);
    buttons->addStretch();
    buttons->addWidget(mDisplayMoreLogsBtn);
    buttons->addWidget(mRefreshLogsBtn);
    layout->addLayout(buttons);
    mLogsWnd->resize(640, 520);
    AutoSaveFrame(mLogsWnd, "Logs");
}

// Stops what can call into the pane first, the timer and the dispatcher, and frees the loose pages
// last.
SettingPaneCollection::~SettingPaneCollection()
{
    mTimer.stop();
    if (SearchCenterController* app = SearchCenterController::SharedInstance()) {
        // The pane listens in two roles, to its index for the settings and to the server for the
        // logs, so both registrations are removed.
        app->Dispatcher().RemoveCollectionListener(this);
        app->Dispatcher().RemoveServerListener(this);
    }
    // The tab items out of the tab view are not its children.
    if (mTabView->indexOf(mIndexedDataTab) < 0)
        delete mIndexedDataTab;
    if (mTabView->indexOf(mScheduleTab) < 0)
        delete mScheduleTab;
}

// Asks again at each call, so a caller sees the state of that moment. Without a source the result
// is zeroed: no collection, no parent and running state 0.
WBSourceInfos SettingPaneCollection::Infos() const
{
    WBSourceInfos infos{};
    if (mSource)
        WBGetSourceInfos(mSource, &infos);
    return infos;
}

WBServerRef SettingPaneCollection::Server() const
{
    return mController ? mController->SelectedServer() : nullptr;
}

// Guards the use of the server's settings: Load, ApplyChanges and ViewLogs leave them alone until
// this is true.
bool SettingPaneCollection::ServerSettingsReceived() const
{
    return mController && mController->SelectedServer() && mController->SelectedServerSettingsReceived();
}

// A folder of another machine is shown as a generic path, since a file URL would name a place on
// this one. ShownFolder takes the same branch to read it back, so mRemoteSource has to be set
// before either is called.
void SettingPaneCollection::ShowFolder(const QString& folder)
{
    if (mRemoteSource)
        mLocationPath->SetGenericPath(folder);
    else
        mLocationPath->SetURL(QUrl::fromLocalFile(folder));
}

QString SettingPaneCollection::ShownFolder() const
{
    return mRemoteSource ? mLocationPath->GenericPath() : mLocationPath->URL().toLocalFile();
}

// Fills the part of the pane that the server's settings hold. Schedule and locations are left to
// ListenCollection, as they need the index itself to be running.
void SettingPaneCollection::Load()
{
    const WBSourceInfos infos = Infos();
    mNameFld->setText(DisplayNames::LocalizedSourceName(infos.name));
    // Cleared before the early return below, so that name and folder stay locked while their
    // stored values are unknown; UpdateStatus derives mNameAndPathEditable from this flag.
    mNameAndPathKnown = false;
    if (!ServerSettingsReceived()) {
        mStartAutoChk->setEnabled(false);
        UpdateStatus();
        return;
    }
    WBServerRef server = Server();
    mStartAutoChk->setEnabled(true);
    const char* path = nullptr;
    WBServerSettingsGetCollectionNameAndLocation(server, infos.sourceID, nullptr, &path);
    mCurrentIndexPath = Utf8(path);
    const char* folder = nullptr;
    WBSplitPathname(SearchCenterController::SearchCenterRef(), mCurrentIndexPath.toUtf8().constData(), &folder,
                    nullptr);
    // Set before ShowFolder and SetSharedFolderPath, which pick a file URL or a generic path by
    // it.
    mRemoteSource = !infos.local;
    ShowFolder(Utf8(folder));
    // Read back from the controls instead of kept from the server's values: ApplyChanges compares
    // against the same controls, so a name that was localized or a path that was rewritten for
    // display does not count as an edit.
    mLoadedName = mNameFld->text();
    mLoadedFolder = ShownFolder();
    mNameAndPathKnown = true;
    mStartAutoChk->setChecked(WBServerSettingsGetCollectionBackgroundMode(server, infos.sourceID));

    bool remote = false, anonymous = false, hasPassword = false;
    const char *sharedRoot = nullptr, *volumeName = nullptr, *url = nullptr;
    WBServerSettingsGetCollectionSharing(server, infos.sourceID, &remote, &anonymous, &hasPassword, &sharedRoot,
                                         &volumeName, &url);
    mSharingSharedChk->setChecked(remote);
    // The server tells only whether a password exists. The placeholder stands in for it, and
    // ApplyChanges takes a field that still holds the placeholder as unchanged.
    mSharingAnonymousPasswordFld->setText(hasPassword ? QString(kPasswordPlaceholder) : QString());

    // The index lists its allowed users by uid, so the ticks are found by looking up each server
    // user's uid in this list. An allowed uid without a matching user gets no row and is therefore
    // dropped at the next apply.
    std::vector<uint32_t> allowed;
    const int32_t uidCount = WBServerSettingsCollectionCountUserUIDs(server, infos.sourceID);
    for (int32_t i = 0; i < uidCount; ++i)
        allowed.push_back(WBServerSettingsCollectionGetUserUID(server, infos.sourceID, i));
    mUserList.clear();
    const int32_t users = WBServerSettingsCountUsers(server);
    for (int32_t i = 0; i < users; ++i) {
        uint32_t uid = 0;
        const char* name = nullptr;
        WBServerSettingsGetUser(server, i, &uid, &name, nullptr, nullptr, nullptr);
        mUserList.push_back(std::make_shared<UserItem>(Utf8(name), std::find(allowed.begin(), allowed.end(), uid) !=
                                                                        allowed.end(),
                                                       uid));
    }
    mSharingUsersTable->SetItems(std::vector<CheckItemPtr>(mUserList.begin(), mUserList.end()));

    const QString shared = Utf8(sharedRoot);
    // There is no separate flag for a shared folder: a root that is not empty is the flag. That is
    // why ApplyChanges empties the path when this box is off.
    mSharingSharedFolderChk->setChecked(!shared.isEmpty());
    SetSharedFolderPath(shared);
    mSharingSharedFolderNameFld->setText(Utf8(volumeName));
    mSharingSharedFolderURLFld->setText(Utf8(url));
    UpdateButtonsStatus();
    UpdateStatus();
}

QStringList SettingPaneCollection::TabIdentifiers() const
{
    QStringList identifiers;
    for (int i = 0; i < mTabView->count(); ++i)
        identifiers << mTabView->widget(i)->objectName();
    return identifiers;
}

// An identifier whose tab is not in view leaves the selection alone. A stored "schedule" thus has
// no effect while the index is stopped, and takes effect once that tab is inserted.
void SettingPaneCollection::SelectTab(const QString& identifier)
{
    for (int i = 0; i < mTabView->count(); ++i)
        if (mTabView->widget(i)->objectName() == identifier)
            mTabView->setCurrentIndex(i);
}

// Runs on each timer tick, after commands and after the settings arrive. It settles the running
// state first, then asks for the settings if they are missing, then adjusts the tabs, and last the
// label and buttons. It can be entered again from its own waiting loop, because the answer handled
// there ends in ListenCollection, which calls it.
void SettingPaneCollection::UpdateStatus()
{
    const WBSourceInfos infos = Infos();
    mRunningState = infos.runningState;
    // What the server listed holds only while it is connected; a running
    // index is commanded only over its own connection.
    WBSourceInfos server{};
    if (infos.parent)
        WBGetSourceInfos(infos.parent, &server);
    // An index without a parent has no server connection to lose, so it counts as connected.
    const bool serverConnected = !infos.parent || server.connectionState == 2;
    // No case of the switch below has -1, so the pane shows "Server not connected", and StartStop
    // sends no command for it.
    if (!serverConnected)
        mRunningState = -1;
    const bool indexConnected = infos.connectionState == 2;
    // A request over a connection that ended is never answered; one lost
    // when the connection ended and another came up between two looks is
    // told by the idle step (CollectionCommandLost).
    if (mRunningState != 2 || !indexConnected) {
        mRunningAndCollectionSettingsReceived = false;
        mWaitingCollectionSettings = false;
    }
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (mRunningState == 2 && indexConnected && !mRunningAndCollectionSettingsReceived &&
        !mWaitingCollectionSettings && infos.collection && app) {
        mSettingsCollection = infos.collection;
        // The collection and this tag together identify the answer; ListenCollection and
        // CollectionCommandLost ignore any other pair.
        mCollectionSettingsTag = WBGetCollectionSettings(infos.collection);
        app->Dispatcher().SetCollectionListener(this, infos.collection, mCollectionSettingsTag);
        mWaitingCollectionSettings = true;
        // Handling an answer may close the pane. The guard is tested right after each idle step,
        // before a member is touched again.
        QPointer<SettingPaneCollection> guard(this);
        // A short wait lets the tabs appear in this same call when the index answers quickly. Past
        // the deadline the waiting flag stays set, so later ticks send no second request and the
        // answer is still taken when it comes.
        const QDeadlineTimer deadline(kSettingsWaitMilliseconds);
        for (;;) {
            app->Dispatcher().DelayedIdle();
            if (!guard)
                return;
            // The flag is cleared by ListenCollection when the answer is in, or by
            // CollectionCommandLost when it will not come.
            if (!mWaitingCollectionSettings || deadline.hasExpired())
                break;
            usleep(kSettingsPauseMicroseconds);
        }
    }
    mConfigRunningView->setVisible(mRunningAndCollectionSettingsReceived);
    // Inserting, removing and selecting tabs emit currentChanged. With this flag TabChanged
    // ignores them; otherwise a tick could apply half-typed edits and overwrite the stored tab.
    mSelectingTab = true;
    if (mRunningAndCollectionSettingsReceived) {
        // Positions 1 and 2 give the order General, Indexed Data, Schedule, Sharing. The indexOf
        // tests keep later ticks from inserting the pages again.
        if (mTabView->indexOf(mIndexedDataTab) < 0)
            mTabView->insertTab(1, mIndexedDataTab, Tr("CollectionSettings", "Indexed Data"));
        if (mTabView->indexOf(mScheduleTab) < 0)
            mTabView->insertTab(2, mScheduleTab, Tr("CollectionSettings", "Schedule"));
    } else {
        for (QWidget* tab : {mIndexedDataTab, mScheduleTab})
            if (const int index = mTabView->indexOf(tab); index >= 0) {
                // removeTab does not delete the page, so edits made in it last until the index is
                // back.
                mTabView->removeTab(index);
                // Detached from the tab view as well: from here on the page belongs to nobody, and
                // the destructor deletes it if it is still out.
                tab->setParent(nullptr);
            }
    }
    if (app) {
        // Selected again at each call, so a tab that was just put back regains the selection. This
        // does not fight the user, because TabChanged stores a pick at once.
        const QString stored = QString::fromStdString(app->Defaults().GetString(kTabDefault));
        if (!stored.isEmpty())
            SelectTab(stored);
    }
    mSelectingTab = false;

    // In states 1 and 4 the button is greyed and keeps its last caption, since neither Start nor
    // Stop applies in between. The other numbered states set both the caption and the enabled
    // state.
    switch (mRunningState) {
    case 0:
    case 3:
        mStatusFld->setText(mRunningState == 0 ? Tr("CollectionSettings", "Stopped")
                                               : Tr("CollectionSettings", "Starting failed"));
        mStartStopBtn->setEnabled(true);
        mStartStopBtn->setText(Tr("CollectionSettings", "Start"));
        break;
    case 1:
        mStatusFld->setText(Tr("CollectionSettings", "Starting…"));
        mStartStopBtn->setEnabled(false);
        break;
    case 2:
        mStatusFld->setText(Tr("CollectionSettings", "Running"));
        mStartStopBtn->setEnabled(true);
        mStartStopBtn->setText(Tr("CollectionSettings", "Stop"));
        break;
    case 4:
        mStatusFld->setText(Tr("CollectionSettings", "Quitting"));
        mStartStopBtn->setEnabled(false);
        break;
    default:
        mStatusFld->setText(Tr("CollectionSettings", "Server not connected"));
        mStartStopBtn->setEnabled(false);
        break;
    }
    // Takes loaded values, a connected server and an index that is stopped or failed to start.
    // ApplyChanges tests this same flag before it renames or moves the index.
    mNameAndPathEditable = mNameAndPathKnown && serverConnected && (mRunningState == 0 || mRunningState == 3);
    mNameFld->setEnabled(mNameAndPathEditable);
    mChangeLocationBtn->setEnabled(mNameAndPathEditable);
    if (infos.collection && mRunningState == 2 && indexConnected) {
        ShowIndexingProgress(infos.collection);
    } else {
        // Nothing to command until the index answers again.
        for (QPushButton* button : {mUpdateBtn, mRebuildBtn, mCompactBtn})
            button->setEnabled(false);
    }
    // Logs lost with the server's connection, once it is back.
    if (mAskLogsAgain && ServerSettingsReceived())
        ViewLogs();
}

// Clearing the flag ends the waiting loop and lets the next UpdateStatus ask again. The loss of an
// older request is ignored, as its tag was replaced.
void SettingPaneCollection::CollectionCommandLost(WBCollectionRef collection, int32_t tag)
{
    if (collection == mSettingsCollection && tag == mCollectionSettingsTag)
        mWaitingCollectionSettings = false;
}

void SettingPaneCollection::ServerCommandLost(WBServerRef, int32_t tag)
{
    // Tag 0 means that no log request is pending: ViewLogs sets the tag, and the answer or a loss
    // clears it.
    if (tag == 0 || tag != mViewLogsTag)
        return;
    // Asked again once the server is back (or by Refresh meanwhile).
    mWaitingLogs = false;
    mLogsProgress->setRange(0, 1);
    mRefreshLogsBtn->setEnabled(true);
    mViewLogsTag = 0;
    mViewLogsSource = nullptr;
    // UpdateStatus asks again on a tick that finds the server's settings received. ViewLogs clears
    // the flag, so one loss leads to one new request.
    mAskLogsAgain = true;
}

// Called on each status update while the index is running and connected, so everything shown here
// follows the index with a delay of about one tick.
void SettingPaneCollection::ShowIndexingProgress(WBCollectionRef collection)
{
    WBIndexingProgress progress{};
    WBGetIndexingProgress(collection, &progress);
    // A date of 0 leaves the field empty, where a conversion would show a day in 1970.
    if (progress.lastUpdateDate == 0) {
        mUpdateDate->setText(QString());
    } else {
        const QString date = QLocale().toString(QDateTime::fromSecsSinceEpoch(progress.lastUpdateDate),
                                                QLocale::ShortFormat);
        // The red note needs rich text, so the date is escaped before it is put in front of the
        // markup.
        if (progress.orphanFilesNotPruned)
            mUpdateDate->setText(QString("%1<span style=\"color:red\">%2</span>")
                                     .arg(date.toHtmlEscaped(), Tr("Setting", " (locations were missing)")));
        else
            mUpdateDate->setText(date);
    }
    // A status that is not listed keeps the text shown before. The numbers are ordered, and the
    // code below relies on it: above 100 the index is working, and from 200 on the work can be
    // cancelled.
    switch (progress.status) {
    case 1: mIndexingStatusFld->setText(Tr("IndexingProgress", "Disk full")); break;
    case 100: mIndexingStatusFld->setText(Tr("IndexingProgress", "Idle")); break;
    case 200: mIndexingStatusFld->setText(Tr("IndexingProgress", "Indexing file names…")); break;
    case 201: mIndexingStatusFld->setText(Tr("IndexingProgress", "Indexing content…")); break;
    case 202: mIndexingStatusFld->setText(Tr("IndexingProgress", "Updating…")); break;
    case 203: mIndexingStatusFld->setText(Tr("IndexingProgress", "Finishing…")); break;
    default: break;
    }
    if (progress.status > 100) {
        mIndexingProgressBar->setVisible(true);
        // With 50 done of 200 the bar stands at a quarter. With a total of 0, or 300 done of 200,
        // no share can be shown, and the range 0 to 0 turns the bar into a busy indicator.
        if (progress.itemsTotal >= 1 && progress.itemsDone <= progress.itemsTotal) {
            mIndexingProgressBar->setRange(0, progress.itemsTotal);
            mIndexingProgressBar->setValue(progress.itemsDone);
        } else {
            mIndexingProgressBar->setRange(0, 0);
        }
        // Follows the same counts: nothing counted gives no text, 300 done of 200 gives "300
        // files", and 50 done of 200 gives "50 files of 200".
        if (progress.itemsTotal == 0 && progress.itemsDone == 0)
            mIndexingProgressFld->setText(QString());
        else if (progress.itemsDone > progress.itemsTotal)
            mIndexingProgressFld->setText(
                Tr("IndexingProgress", "%1 files").arg(IntegerFormatter::StringForIntValue(progress.itemsDone)));
        else
            mIndexingProgressFld->setText(Tr("IndexingProgress", "%1 files of %2")
                                              .arg(IntegerFormatter::StringForIntValue(progress.itemsDone),
                                                   IntegerFormatter::StringForIntValue(progress.itemsTotal)));
        mRemainingTimeFld->setText(progress.itemsTotal != 0 && progress.timeRemaining > 0
                                       ? DurationEstimator::StringForDuration(progress.timeRemaining)
                                       : QString());
    } else {
        mIndexingProgressBar->setVisible(false);
        mIndexingProgressFld->setText(QString());
        mRemainingTimeFld->setText(QString());
    }
    // The one button both starts and cancels. UpdateIndex decides by this caption, so it has to be
    // changed along with the status.
    mUpdateBtn->setText(progress.status < 200 ? mUpdateBtnTitle : Tr("Default", "Cancel"));
    // Idle allows an update and a status from 200 on allows the cancel; with a full disk (1)
    // neither is offered. Rebuild and compact need an idle index.
    mUpdateBtn->setEnabled(progress.status == 100 || progress.status >= 200);
    mRebuildBtn->setEnabled(progress.status == 100);
    mCompactBtn->setEnabled(progress.status == 100);
    mNbFilesFld->setText(IntegerFormatter::StringForIntValue(progress.documentCount));
    // Widened before the multiplication: 5,000,000 KB times 1024 is 5,120,000,000 bytes, which
    // does not fit in 32 bits.
    const QString size = FileSizeFormatter::StringForFileSizeShared(uint64_t(progress.indexSizeKB) * 1024);
    // The temporary part is mentioned from 1024 KB on, so a smaller one does not clutter the size.
    if (progress.compactedIndexSizeKB > 1023)
        mIndexSizeFld->setText(
            Tr("IndexingProgress", "%1 (+ %2 temporary)")
                .arg(size, FileSizeFormatter::StringForFileSizeShared(uint64_t(progress.compactedIndexSizeKB) * 1024)));
    else
        mIndexSizeFld->setText(size);
}

// Takes the index's settings when the awaited answer arrives. Edits kept from before go out first,
// since loading the rows would replace them; after that the controls, the baseline and the
// locations are filled from the answer.
void SettingPaneCollection::ListenCollection(WBCollectionRef collection, int32_t tag, bool success)
{
    if (!success || collection != mSettingsCollection || tag != mCollectionSettingsTag)
        return;
    mWaitingCollectionSettings = false;
    // On false the received flag stays off and the edits stay in the controls. Either a new answer
    // is already awaited, or the next UpdateStatus asks for one.
    if (!SendEditsKeptOverRestart(collection))
        return;
    mRunningAndCollectionSettingsReceived = true;
    // From here on the controls hold values of this index, so a difference from the baseline is an
    // edit. Earlier, the initial state of the controls would have been mistaken for one.
    mCollectionSettingsShown = true;
    const WBSourceInfos infos = Infos();
    mRemoteSource = !infos.local;
    bool enabled = false;
    int32_t day = -1, hour = 0, minute = 0;
    WBCollectionSettingsGetUpdateSettings(collection, &enabled, &day, &hour, &minute);
    Schedule().Show(enabled, day, hour, minute);
    // The baseline is read from the controls after they are filled, in the same form that later
    // comparisons use.
    mScheduleAsSent = Schedule().Shown();
    mIndexedLocationController->LoadCollection(collection, &infos);
    // The locations answer comes in the same idle pass when it can.
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        QTimer::singleShot(0, app, [app] { app->Dispatcher().DelayedIdle(); });
    // Brings the two tabs into view now. It sends no new request, because the received flag is
    // already set.
    UpdateStatus();
}

// Returns true when nothing is left to send, so that the caller may load the rows; false means
// that the edits are still only in the pane.
bool SettingPaneCollection::SendEditsKeptOverRestart(WBCollectionRef collection)
{
    if (!mCollectionSettingsShown)
        return true;
    // Reading the rows again would drop what was edited before the index
    // went (its culler restarted, an apply meanwhile could not send).
    const bool scheduleEdited = Schedule().Shown() != mScheduleAsSent;
    const bool locationsEdited = mIndexedLocationController->Edited();
    if (!scheduleEdited && !locationsEdited)
        return true;
    // Written into the settings as the index holds them now: the answer
    // just heard, when the copy holds it (reading again would hold the
    // window each time a busy index answers). When another read was asked
    // after the pane's, the copy may be older and would undo what another
    // administrator changed: it is read again.
    if (WBCollectionSettingsReadTag(collection) != mCollectionSettingsTag &&
        !WBGetCollectionSettingsWithTimeout(collection, ServerCheckWaitSeconds())) {
        // Still kept: sent with the index's next answer.
        if (!ReadSettingsToSendEdits(collection))
            AlertEditsNotSent(UnsentEdits::kKeptInPane);
        return false;
    }
    // Each part is written only if it was edited here, so the other part keeps the value that the
    // index holds.
    if (locationsEdited)
        mIndexedLocationController->WriteEditsInto(collection);
    if (scheduleEdited)
        WBCollectionSettingsSetUpdateSettings(collection, mScheduleEveryChk->isChecked(),
                                              SelectedTag(mScheduleDayPopup), SelectedTag(mScheduleHourPopup),
                                              SelectedTag(mScheduleMinutePopup));
    // A non-zero return counts as sent, and the baselines move with it. The index's reply to this
    // command is not waited for.
    if (WBSetCollectionSettings(collection) != 0) {
        mScheduleAsSent = Schedule().Shown();
        mIndexedLocationController->EditsSent();
        return true;
    }
    // Kept in the pane, which reads the index again at its next status.
    AlertEditsNotSent(UnsentEdits::kKeptInPane);
    return false;
}

// Asks for the settings without waiting, so that their answer carries the edits: it arrives in
// ListenCollection, which calls SendEditsKeptOverRestart. False means that no request went out and
// no answer will come, so the caller has to tell the user.
bool SettingPaneCollection::ReadSettingsToSendEdits(WBCollectionRef collection)
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    const int32_t tag = app ? WBGetCollectionSettings(collection) : 0;
    if (tag == 0)
        return false;
    mSettingsCollection = collection;
    // Replaces the tag of the request before, whose answer is ignored from now on. The waiting
    // flag set below also keeps UpdateStatus from asking a second time.
    mCollectionSettingsTag = tag;
    app->Dispatcher().SetCollectionListener(this, collection, tag);
    mWaitingCollectionSettings = true;
    return true;
}

// Works in two independent halves: schedule and locations go to the index over its own connection,
// then name, folder, background mode and sharing go to the server. A failure in the first half
// does not stop the second.
void SettingPaneCollection::ApplyChanges()
{
    // Alerts and waits in here can let other events in, such as a change of tab that applies as
    // well. The inner call returns at once and leaves the work to the outer one.
    if (mApplyingChanges)
        return;
    mApplyingChanges = true;
    const WBSourceInfos infos = Infos();
    if (mRunningAndCollectionSettingsReceived && infos.collection) {
        // Only what was edited here is written, into the settings read
        // again just before, and nothing is sent when nothing was: the
        // settings as read would undo what another administrator changed
        // since. Edits not sent stay, to be sent with the index's next
        // answer to the pane or at the next apply.
        const bool scheduleEdited = Schedule().Shown() != mScheduleAsSent;
        using Apply = IndexedLocationController::Apply;
        // From here the result speaks for the schedule too. If the locations were unchanged but
        // the schedule was edited, the settings are read just below and the value becomes kWritten
        // or kNotRead; kUnchanged then means that there is nothing to send.
        Apply locations = mIndexedLocationController->ApplyChangesForCollection(infos.collection);
        if (scheduleEdited && locations == Apply::kUnchanged)
            locations = WBGetCollectionSettingsWithTimeout(infos.collection, ServerCheckWaitSeconds())
                            ? Apply::kWritten
                            : Apply::kNotRead;
        bool sent = false;
        // The copy was just read and holds any edited locations, so the schedule is added to it
        // and both go out in one command.
        if (locations == Apply::kWritten) {
            if (scheduleEdited)
                WBCollectionSettingsSetUpdateSettings(infos.collection, mScheduleEveryChk->isChecked(),
                                                      SelectedTag(mScheduleDayPopup), SelectedTag(mScheduleHourPopup),
                                                      SelectedTag(mScheduleMinutePopup));
            sent = WBSetCollectionSettings(infos.collection) != 0;
        }
        if (sent) {
            // Moved only after a successful send, so edits that did not go out still differ from
            // the baseline and are found by the next apply.
            mScheduleAsSent = Schedule().Shown();
            mIndexedLocationController->EditsSent();
            // The rows as the index holds them now, another administrator's too.
            mIndexedLocationController->LoadCollection(infos.collection, &infos);
        } else if (locations == Apply::kNotRead && !mGoing && ReadSettingsToSendEdits(infos.collection)) {
            // Its connection is up but the index did not answer in time: its
            // answer, when it comes, carries the edits.
            AlertEditsNotSent(UnsentEdits::kKeptInPane);
        } else if (locations != Apply::kUnchanged) {
            // Reached when the send failed, or when the settings were not read and no later answer
            // can be awaited. A pane that is going cannot keep the edits, so the user is told that
            // they are dropped.
            AlertEditsNotSent(mGoing ? UnsentEdits::kDropped : UnsentEdits::kApplyAgain);
        }
    } else if (mCollectionSettingsShown &&
               (Schedule().Shown() != mScheduleAsSent || mIndexedLocationController->Edited())) {
        // The index is not running or not answering (its culler ended): the
        // edits stay, to be sent when it is back, unless the pane goes.
        AlertEditsNotSent(mGoing ? UnsentEdits::kDropped : UnsentEdits::kKeptInPane);
    }
    WBServerRef server = Server();
    if (ServerSettingsReceived()) {
        const QString folder = ShownFolder();
        const QString name = mNameFld->text();
        const bool renamed = name != mLoadedName;
        // Compared with what Load showed, so an untouched name and folder never start a move.
        if (mNameAndPathEditable && (renamed || folder != mLoadedFolder)) {
            QString fileName = name, storedName = name;
            // An empty field and the localized default name both mean the main index, which is
            // stored under its key and not under the text shown.
            if (name.isEmpty() || name == DisplayNames::LocalizedSourceName(kIndexedFilesKey)) {
                fileName = kMainIndexFileName;
                storedName = kIndexedFilesKey;
            }
            // Comes after the block above and overrides it: when only the folder changed, the file
            // name and the stored name both stay as they were, whatever the field shows.
            if (!renamed) {
                // Moved to another folder: the folder keeps its own name.
                fileName = QFileInfo(mCurrentIndexPath).fileName();
                // The suffix has 8 characters, so "Work.wbindex" becomes "Work", the same form as
                // a name typed in the field.
                if (fileName.endsWith(QLatin1String(".wbindex")))
                    fileName.chop(8);
                storedName = Utf8(infos.name);
            }
            const QString newPath = mController->PathnameFromPath(folder, fileName);
            if (newPath != mCurrentIndexPath) {
                // Filled in by the server's check of the new place. If the folder is refused, the
                // check gets no answer in time, or the place is not a new one, the move is
                // skipped, but the settings further down are still written.
                bool changed = false, currentExists = false, newExists = false;
                const std::string path = newPath.toStdString();
                if (!mController->RefuseFolderOfAnIndex(path, mSource) &&
                    WBServerSettingsCheckNewCollectionLocation(server, infos.sourceID, path.c_str(), &changed,
                                                               &currentExists, &newExists,
                                                               ServerCheckWaitSeconds()) &&
                    changed) {
                    // By default an existing index is moved and nothing is replaced. Replace moves
                    // it over the file found there, Use Existing points to that file and leaves
                    // the old one where it is, and Cancel stores nothing.
                    bool move = currentExists, replace = false, store = true;
                    if (newExists) {
                        const int answer = RunCriticalAlertPanel(
                            Tr("Setting", "“%1” already exists. Do you want to replace it?")
                                .arg(QFileInfo(newPath).fileName()),
                            QString(), Tr("Setting", "Replace"), Tr("Setting", "Use Existing"),
                            Tr("Default", "Cancel"), 0);
                        if (answer == kAlertDefaultReturn) {
                            replace = true;
                        } else if (answer == kAlertAlternateReturn) {
                            move = false;
                        } else {
                            store = false;
                        }
                    }
                    if (store &&
                        WBServerSettingsSetCollectionNameAndLocation(server, infos.sourceID,
                                                                     storedName.toUtf8().constData(), path.c_str(),
                                                                     move, replace)) {
                        // Kept for the message below, since the current path is overwritten next.
                        // The baselines change only here, after success: following a Cancel the
                        // fields still differ, and the next apply asks again.
                        const QString oldPath = mCurrentIndexPath;
                        mCurrentIndexPath = newPath;
                        mLoadedName = name;
                        mLoadedFolder = folder;
                        if (move)
                            RunAlertPanelWithStyleAndDefaultButton(
                                kAlertInformational, Tr("Setting", "The index folder has been moved"),
                                Tr("Setting", "“%1” is now “%2”. Programs that use the old path no longer find "
                                              "this index there.")
                                    .arg(oldPath, newPath),
                                Tr("Default", "OK"), QString(), QString(), 1);
                    }
                }
            }
        }
        // From here on the values are written at each apply, edited or not, as no baseline is kept
        // for them.
        WBServerSettingsSetCollectionBackgroundMode(server, infos.sourceID, mStartAutoChk->isChecked());
        // An empty root is what marks the folder as not shared, so the fields are cleared before
        // they are read below.
        if (!mSharingSharedFolderChk->isChecked()) {
            SetSharedFolderPath(QString(""));
            mSharingSharedFolderNameFld->clear();
            mSharingSharedFolderURLFld->clear();
        }
        const QString password = mSharingAnonymousPasswordFld->text();
        // An untouched placeholder is passed along with a flag saying that the password is not to
        // be set. A field that the user emptied differs from the placeholder and does count as a
        // change.
        const bool unchanged = password == QString(kPasswordPlaceholder);
        const QString sharedRoot = mRemoteSource ? mSharingSharedFolderPathPath->GenericPath()
                                                 : mSharingSharedFolderPathPath->URL().toLocalFile();
        WBServerSettingsSetCollectionSharing(server, infos.sourceID, mSharingSharedChk->isChecked(), false, !unchanged,
                                             password.toUtf8().constData(), sharedRoot.toUtf8().constData(),
                                             mSharingSharedFolderNameFld->text().toUtf8().constData(),
                                             mSharingSharedFolderURLFld->text().toUtf8().constData());
        // Ticked users are written from position 0 on, over the old entries, and the rest is cut
        // off. With 5 stored and 3 ticked, positions 0 to 2 are overwritten and position 3 is
        // removed twice.
        int32_t position = 0;
        for (const auto& user : mUserList)
            if (user->mChecked)
                WBServerSettingsCollectionSetUserUID(server, infos.sourceID, position++, user->mUID);
        while (WBServerSettingsCollectionCountUserUIDs(server, infos.sourceID) > position)
            WBServerSettingsCollectionRemoveUserUID(server, infos.sourceID, position);
        // One save follows the whole group of changes, so it has to stay after the last of them.
        WBSaveServerSettings(server);
    }
    // Each path past the test at the top gets here. A return added in between would leave the flag
    // set and turn later applies into no-ops.
    mApplyingChanges = false;
}

// Acts on the state that UpdateStatus last showed, so the click does what the button said.
void SettingPaneCollection::StartStop()
{
    switch (mRunningState) {
    case 2:
        // Edits go first, while the index's connection is still there to carry them.
        ApplyChanges();
        WBQuitSource(mSource, false, false);
        break;
    case 1:
    case 4:
        ApplyChanges();
        QApplication::beep();
        break;
    case 0:
    case 3: {
        // Name and folder can be edited in these two states, so a rename or move is applied before
        // the index is launched.
        ApplyChanges();
        bool rebuild = false;
        const Qt::KeyboardModifiers both = Qt::AltModifier | Qt::ControlModifier;
        QString question;
        // The state is asked anew, as the apply above may have shown alerts or waited for the
        // server in the meantime.
        if (Infos().runningState == 3)
            question = Tr("Setting", "This index previously failed to start. Do you want to rebuild it?");
        else if ((QApplication::keyboardModifiers() & both) == both)
            question = Tr("Setting", "Do you really want to rebuild the index?");
        // Without a question the index is launched as it is. With one, Start is the default
        // button, and a rebuild takes the explicit choice of the other.
        if (!question.isEmpty())
            rebuild = RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, question, QString(),
                                                             Tr("Setting", "Start"), Tr("Setting", "Rebuild"),
                                                             QString(), 1) == kAlertAlternateReturn;
        WBLaunchSource(mSource, rebuild, false);
        break;
    }
    default:
        break;
    }
    UpdateStatus();
}

void SettingPaneCollection::UpdateIndex()
{
    const WBSourceInfos infos = Infos();
    if (!infos.collection)
        return;
    // The caption decides and not the current status: if the indexing ended since the last tick, a
    // click on Cancel does not start a new update.
    if (mUpdateBtn->text() == Tr("Default", "Cancel")) {
        CancelUpdate();
        return;
    }
    // The pane's pending edits (a folder just added) go first. Followed
    // past the pane: lost with its connection, it is sent again.
    ApplyChanges();
    ResentUpdate::SendToIndexOf(mSource);
}

void SettingPaneCollection::CancelUpdate()
{
    // The collection is fetched and tested in one step, so nothing happens when the index went
    // away since the button was enabled.
    if (WBCollectionRef collection = Infos().collection)
        WBAbortUpdateIndex(collection);
}

void SettingPaneCollection::CompactIndex()
{
    if (WBCollectionRef collection = Infos().collection)
        WBCompactIndex(collection);
}

void SettingPaneCollection::RebuildIndex()
{
    if (!Infos().collection)
        return;
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning, Tr("Setting", "Do you really want to rebuild the index?"), Tr("Setting", "This can take a while."),
        Tr("Setting", "Rebuild"), Tr("Default", "Cancel"), QString(), 1);
    if (answer != kAlertDefaultReturn)
        return;
    // Applied after the question, so that Cancel leaves everything alone, and before the command,
    // so that the rebuild is sent after the edited settings.
    ApplyChanges();
    WBRebuildIndex(mSource);
}

// Returns an empty string when there is nothing to choose from, as with a remote index whose
// server is gone; callers treat empty as no change. Whether a new folder may be made is passed on
// only to the remote browser.
QString SettingPaneCollection::ChooseFolder(const QString& shown, bool allowNewFolder)
{
    if (!mRemoteSource)
        return ChooseLocalFolder(this, shown);
    if (!Server())
        return QString();
    return RemoteFileBrowser::Choose(false, true, false, false, allowNewFolder,
                                     QApplication::keyboardModifiers() & Qt::AltModifier, Server(), shown, this);
}

// Changes only what is shown. The index is moved by a later ApplyChanges, which finds the folder
// different from the one loaded.
void SettingPaneCollection::ChangeLocation()
{
    const QString chosen = ChooseFolder(ShownFolder(), true);
    if (!chosen.isEmpty())
        ShowFolder(chosen);
}

// Two levels: the password, users and folder box follow the sharing box, and the folder's button
// and fields need both boxes. Load calls it directly, since setChecked does not emit clicked.
void SettingPaneCollection::UpdateButtonsStatus()
{
    const bool shared = mSharingSharedChk->isChecked();
    const bool folder = shared && mSharingSharedFolderChk->isChecked();
    mSharingAnonymousPasswordFld->setEnabled(shared);
    mSharingUsersTable->setEnabled(shared);
    mSharingSharedFolderChk->setEnabled(shared);
    mSharingSharedFolderPathBtn->setEnabled(folder);
    mSharingSharedFolderNameFld->setEnabled(folder);
    mSharingSharedFolderURLFld->setEnabled(folder);
}

// The focus goes to the password only when sharing was just switched on and the field can be seen.
void SettingPaneCollection::ShareIndex()
{
    UpdateButtonsStatus();
    if (mSharingSharedChk->isChecked() && mSharingAnonymousPasswordFld->isVisible())
        mSharingAnonymousPasswordFld->setFocus();
}

void SettingPaneCollection::SharingSetSharedFolder()
{
    QString shown = mRemoteSource ? mSharingSharedFolderPathPath->GenericPath()
                                  : mSharingSharedFolderPathPath->URL().toLocalFile();
    const QString chosen = ChooseFolder(shown, false);
    if (chosen.isEmpty())
        return;
    SetSharedFolderPath(chosen);
    // Both stay null without a server or a suggestion, and the fields are then emptied, so that
    // the values of the folder chosen before do not stay beside the new one.
    const char *volume = nullptr, *url = nullptr;
    if (Server())
        WBSuggestVolumeNameAndURLForSharedPath(Server(), chosen.toUtf8().constData(), &volume, &url);
    mSharingSharedFolderNameFld->setText(Utf8(volume));
    mSharingSharedFolderURLFld->setText(Utf8(url));
    RunAlertPanelWithStyleAndDefaultButton(
        kAlertInformational, Tr("Setting", "Please verify the automatic settings"),
        Tr("Setting", "“Volume Name” and “Auto-mount URL” have been set automatically, but you should make sure that "
                      "their values are correct"),
        Tr("Default", "OK"), QString(), QString(), 1);
}

// Sets the path in the form that the machine calls for. ApplyChanges reads it back by the same
// flag, mRemoteSource.
void SettingPaneCollection::SetSharedFolderPath(const QString& path)
{
    if (!mRemoteSource) {
        mSharingSharedFolderPathPath->SetURL(path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path));
        return;
    }
    // The root of a remote machine is shown under the display name its server gives. If the server
    // does not answer in time or gives no name, the plain path is shown as for other folders.
    if (path == "/" && Server()) {
        const char* display = nullptr;
        if (WBServerCheckPath(Server(), "/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &display,
                              ServerCheckWaitSeconds()) &&
            display && *display) {
            mSharingSharedFolderPathPath->SetGenericPath(path, QString::fromUtf8(display));
            return;
        }
    }
    mSharingSharedFolderPathPath->SetGenericPath(path);
}

void SettingPaneCollection::ScheduleClickEvery()
{
    Schedule().UpdateEnabled();
}

// Sends the request and returns; ListenServer fills and opens the window when the answer comes. It
// also serves Refresh, More and the repeat after a loss.
void SettingPaneCollection::ViewLogs()
{
    if (!ServerSettingsReceived())
        return;
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app)
        return;
    mAskLogsAgain = false;
    mWaitingLogs = true;
    mLogsProgress->setRange(0, 0);
    // The tag and the source are kept to recognise the answer. A newer request replaces the tag,
    // so an answer to an older one is ignored.
    mViewLogsTag = WBRequestSourceLogs(mSource, mLogSizeTruncate);
    mViewLogsSource = mSource;
    app->Dispatcher().SetServerListener(this, Server(), mViewLogsTag);
    // Both buttons stay off while a request is pending: the answer turns Refresh on again and More
    // only if text was cut, and a loss turns on Refresh alone.
    mRefreshLogsBtn->setEnabled(false);
    mDisplayMoreLogsBtn->setEnabled(false);
}

// The limit is not set back, so a later Refresh keeps the longer text. More is offered only while
// a log is longer than what was received.
void SettingPaneCollection::MoreLogs()
{
    mLogSizeTruncate *= 10;
    ViewLogs();
}

// Takes the answer to the latest log request, fills both halves of the window and brings it to the
// front.
void SettingPaneCollection::ListenServer(WBServerRef, int32_t tag)
{
    if (tag == 0 || tag != mViewLogsTag || mSource != mViewLogsSource)
        return;
    mWaitingLogs = false;
    mLogsProgress->setRange(0, 1);
    const char *indexerPath = nullptr, *indexerTail = nullptr, *crawlerPath = nullptr, *crawlerTail = nullptr;
    int32_t indexerSize = 0, crawlerSize = 0;
    WBGetSourceLogs(mSource, &indexerPath, &indexerSize, &indexerTail, &crawlerPath, &crawlerSize, &crawlerTail);
    bool more = false;
    auto show = [&](QLabel* pathField, QPlainTextEdit* text, QLabel* sizeField, const char* path, int32_t size,
                    const char* tail) {
        // Kept as bytes, because its length is compared with the log's size in bytes below;
        // decoded text would count characters.
        const QByteArray bytes(tail ? tail : "");
        pathField->setText(Utf8(path));
        text->setPlainText(QString::fromUtf8(bytes));
        // The text received is the end of the log, so the view is scrolled down to its last lines.
        text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
        sizeField->setText(mLogsSizeFormat.arg(FileSizeFormatter::StringForFileSizeShared(bytes.size()),
                                               FileSizeFormatter::StringForFileSizeShared(size > 0 ? size : 0)));
        // Collected over both logs: one that was cut is enough to offer More.
        more |= bytes.size() < size;
    };
    show(mIndexerPathField, mIndexerText, mIndexerSizeField, indexerPath, indexerSize, indexerTail);
    show(mCrawlerPathField, mCrawlerText, mCrawlerSizeField, crawlerPath, crawlerSize, crawlerTail);
    mRefreshLogsBtn->setEnabled(true);
    mDisplayMoreLogsBtn->setEnabled(more);
    mLogsWnd->setWindowTitle(mLogsWndTitleFormat.arg(DisplayNames::LocalizedSourceName(Infos().name)));
    mLogsWnd->show();
    mLogsWnd->raise();
    // Cleared last, so a repeated answer or a late loss for this request finds no match.
    mViewLogsTag = 0;
    mViewLogsSource = nullptr;
}

// Picking another tab applies the pending edits. Changes made by UpdateStatus are skipped, as is
// -1, which QTabWidget reports when no tab is left.
void SettingPaneCollection::TabChanged(int index)
{
    if (mSelectingTab || index < 0)
        return;
    ApplyChanges();
    // Stored by object name and not by position, since positions shift: Sharing is at 1 while the
    // index is stopped and at 3 with the two other tabs in view.
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Defaults().SetString(kTabDefault, mTabView->widget(index)->objectName().toStdString());
}
