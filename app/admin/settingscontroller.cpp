/*
 * Runs a window with a tree of servers and their indexes and a pane for the selected row. The
 * library reports source changes through SourceNotifier, and SourceNotificationCallback drains
 * them into rows that hold the source handle. Selecting a row applies the outgoing pane, requests
 * the settings of that row's server under a tag, and builds a new pane; ListenServer accepts the
 * answer if tag and server still match. Deleting a running index spans several notifications: quit
 * it, wait until it stops, drop its settings, then erase its folder. Terminate ends all this
 * before the window is destroyed.
 */
#include "app/admin/settingscontroller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/admin/settingpanecollection.h"
#include "app/admin/settingpaneserver.h"
#include "app/shell/displaynames.h"
#include "app/shell/sourcename.h"
#include "app/shell/modalscope.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/sourcenotifier.h"
#include "app/shell/systemutils.h"
#include "app/widgets/projectimages.h"
#include "client/wimbrelsearchadmin.h"

// A QPointer, so it empties itself when the window is deleted. closeEvent clears it earlier, which
// lets GetSettings create a new window while the closed one still awaits deletion.
QPointer<SettingsController> SettingsController::sInstance;

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// Seconds the server has for a path check, a deletion or its settings.
constexpr int32_t kServerWaitSeconds = 10;
// Looks at a deleted index's folder this often, this many times.
constexpr int kFolderDeletionPauseMilliseconds = 1000;
constexpr int kFolderDeletionTries = 10;

enum Column { kNameColumn = 0, kStatusColumn = 1, kActivityColumn = 2 };
// The window's first size: an index pane's four tabs and paths side by side
// with the list.
constexpr QSize kDefaultSize(1000, 600);
// A text field's frame and margins; the New Index folder field's widest.
constexpr int kFieldTextMargins = 16;
constexpr int kNewIndexFolderFieldMaxWidth = 520;
// Gear menu items the window enables and disables.
enum GearItem { kGearConnect = 0, kGearRemoveServer = 2, kGearNewIndex = 4, kGearDeleteIndex = 5 };

// Gives null when there is no search center yet or any more.
WBServerRef LocalStarter()
{
    const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    return center ? WBGetLocalStarter(center) : nullptr;
}

// The structure starts zeroed, so a null source yields null handles and state 0. Callers can read
// fields such as parent or connectionState without testing the source first.
WBSourceInfos InfosOf(WBSourceRef source)
{
    WBSourceInfos infos{};
    if (source)
        WBGetSourceInfos(source, &infos);
    return infos;
}

}  // namespace

// Turns the library's numbers into the text and image name shown in the list and in the plain
// pane. A server (kind 1) with running state 0 and connection state 2 is treated as running and
// reads "Connected"; an index with running state 2 and connection state 0 reads "Running". Unknown
// numbers give an empty status, so the cell stays blank.
SourceStatus StatusOfSource(int kind, int runningState, int connectionState)
{
    auto status = [](const char* text, const char* image) {
        return SourceStatus{Tr("SourceStatus", text), QString::fromLatin1(image)};
    };
    // The library keeps no running state for a server: one it talks to
    // is shown by its connection.
    if (kind == 1 && runningState == 0 && connectionState != 0)
        runningState = 2;
    switch (runningState) {
    case 0:
        return kind == 1 ? status("Not Connected", "") : status("Not Running", "status-nostatus");
    case 1:
        return status("Launching", "status-idle");
    case 2:
        switch (connectionState) {
        case 2: return status("Connected", "status-available");
        case 1: return status("Connecting", "status-idle");
        // A server that was started but is not reached (it ended, or the
        // link broke) reads as the pane says it.
        case 0: return kind == 1 ? status("Not Connected", "") : status("Running", "status-idle");
        default: return SourceStatus{};
        }
    case 3:
        return status("Failed", "status-away");
    case 4:
        return status("Quitting", "status-idle");
    default:
        return SourceStatus{};
    }
}

// Counts up from 2 until a name is free: with "Docs" and "Docs 2" taken, "Docs" becomes "Docs 3".
// The list is finite, so the loop ends.
QString MakeUniqueCollectionName(const QString& base, const QStringList& names)
{
    if (!names.contains(base))
        return base;
    for (int number = 2;; ++number) {
        const QString candidate = base + QString(" %1").arg(number);
        if (!names.contains(candidate))
            return candidate;
    }
}

// Starts in the folder already shown, or in the home folder if there is none. An empty result
// means that the user cancelled, and callers then leave their state as it was.
QString ChooseLocalFolder(QWidget* parent, const QString& shown)
{
    QFileDialog panel(parent, Tr("Admin", "Choose"), shown.isEmpty() ? QDir::homePath() : shown);
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setLabelText(QFileDialog::Accept, Tr("Admin", "Choose"));
    ModalScope modal;
    if (panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty())
        return panel.selectedFiles().first();
    return QString();
}

// With leastForm the base builds a title and a details label itself. Derived panes pass false and
// must install their own layout, since a widget takes just one.
SettingPane::SettingPane(WBSourceRef source, int tag, QWidget* parent, bool leastForm)
    : QWidget(parent), mSource(source), mTag(tag)
{
    setObjectName(tag == 2 ? "SettingsCollection" : tag == 1 ? "SettingsServer" : "SettingPane");
    if (!leastForm)
        return;
    mTitle = new QLabel(this);
    mDetails = new QLabel(this);
    QFont bold = mTitle->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    mTitle->setFont(bold);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mTitle);
    layout->addWidget(mDetails);
    layout->addStretch();
    UpdateStatus();
}

void SettingPane::UpdateStatus()
{
    // Panes without the small form have no title label to fill; they supply their own
    // UpdateStatus.
    if (!mTitle)
        return;
    const WBSourceInfos infos = InfosOf(mSource);
    mTitle->setText(SourceDisplayName(mSource, LocalStarter()));
    const SourceStatus status = StatusOfSource(infos.kind, infos.runningState, infos.connectionState);
    QStringList lines;
    lines << (mTag == 2 ? Tr("Admin", "Index") : mTag == 1 ? Tr("Admin", "Server") : QString());
    if (infos.host && *infos.host)
        lines << Tr("Admin", "Host: %1").arg(QString::fromUtf8(infos.host));
    if (!status.text.isEmpty())
        lines << Tr("Admin", "Status: %1").arg(status.text);
    // Encryption is stated only for an established connection, as the flag describes nothing
    // before that.
    if (infos.connectionState == 2)
        lines << (infos.encrypted ? Tr("Admin", "Encrypted connection") : Tr("Admin", "Clear text connection"));
    mDetails->setText(lines.join('\n'));
}

// Returns null when no window exists and create is false, so callers that only want to reach an
// open window must test the result.
SettingsController* SettingsController::GetSettings(bool create)
{
    if (!sInstance && create)
        sInstance = new SettingsController;
    return sInstance;
}

// Builds the widgets before anything can call back into them. Only then is the notifier registered
// and the timer started, because both lead to code that reads the tree, the gear items and the
// hint.
SettingsController::SettingsController()
{
    setObjectName("Admin");
    setWindowTitle(Tr("Admin", "Servers and Indexes"));
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Menus().BuildMenuBar(menuBar());

    mItemsTable = new QTreeWidget;
    mItemsTable->setObjectName("mItemsTable");
    mItemsTable->setColumnCount(3);
    mItemsTable->setHeaderLabels({Tr("Admin", "Name"), Tr("Admin", "Status"), Tr("Admin", "Activity")});
    mItemsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mItemsTable->header()->setStretchLastSection(true);
    mItemsTable->setColumnWidth(kNameColumn, 170);
    mItemsTable->setColumnWidth(kStatusColumn, 110);

    mAddBtn = new QPushButton("+");
    mAddBtn->setObjectName("mAddBtn");
    mAddBtn->setToolTip(Tr("Admin", "New Index"));
    mRemoveBtn = new QPushButton(QString(QChar(0x2212)));
    mRemoveBtn->setObjectName("mRemoveBtn");
    mRemoveBtn->setToolTip(Tr("Admin", "Delete Index"));
    mGearBtn = new QToolButton;
    mGearBtn->setObjectName("mGearBtn");
    mGearBtn->setText(QString(QChar(0x2699)));
    mGearBtn->setPopupMode(QToolButton::InstantPopup);
    auto* gear = new QMenu(mGearBtn);
    // The actions are found by position through GearItem, and separators take a position too:
    // Connect is 0, Remove Server 2, New Index 4 and Delete Index 5. An item inserted here shifts
    // those after it, so the enum must change with it.
    mGearItems << gear->addAction(Tr("Admin", "Connect to Server…"), this, &SettingsController::ConnectServer);
    mGearItems << gear->addSeparator();
    mGearItems << gear->addAction(Tr("Admin", "Remove Server"), this, &SettingsController::RemoveServer);
    mGearItems << gear->addSeparator();
    mGearItems << gear->addAction(Tr("Admin", "New Index…"), this, &SettingsController::AddCollection);
    mGearItems << gear->addAction(Tr("Admin", "Delete Index…"), this, &SettingsController::RemoveCollection);
    mGearBtn->setMenu(gear);
    connect(mAddBtn, &QPushButton::clicked, this, &SettingsController::AddCollection);
    connect(mRemoveBtn, &QPushButton::clicked, this, &SettingsController::RemoveCollection);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mAddBtn);
    buttons->addWidget(mRemoveBtn);
    buttons->addWidget(mGearBtn);
    buttons->addStretch();
    auto* left = new QVBoxLayout;
    left->addWidget(mItemsTable);
    left->addLayout(buttons);
    mContainerView = new QWidget;
    mContainerView->setObjectName("mContainerView");
    mContainerView->setLayout(new QVBoxLayout);
    mContainerView->setMinimumWidth(260);
    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    // The panes hold more than the list: they get the larger share.
    layout->addLayout(left, 2);
    layout->addWidget(mContainerView, 3);
    setCentralWidget(central);
    resize(kDefaultSize);

    BuildStartHint();
    connect(mItemsTable, &QTreeWidget::itemSelectionChanged, this, &SettingsController::SelectionChanged);
    mNotifier = new SourceNotifier([this] { SourceNotificationCallback(); }, this);
    // mNotifier is both the callback's argument and the key under which changes are fetched in
    // SourceNotificationCallback and the registration is removed in Terminate. All three must use
    // the same pointer.
    if (WBSearchCenterRef center = SearchCenterController::SearchCenterRef())
        WBRegisterSourceNotification(center, SourceNotifier::Callback, mNotifier);
    // With no row selected yet, this puts the add and remove controls in their disabled starting
    // state.
    GetSelectedServerSettings();
    connect(&mRefreshSrcTimer, &QTimer::timeout, this, &SettingsController::RefreshSrcTimer);
    mRefreshSrcTimer.start(kRefreshMilliseconds);
}

SettingsController::~SettingsController()
{
    Terminate();
}

// Cuts the window off from timer, library and dispatcher. It is called on closing and again from
// the destructor, so the flag makes the second call do nothing. Other methods test the same flag
// to ignore events that arrive between closing and deletion.
void SettingsController::Terminate()
{
    if (mTerminated)
        return;
    mTerminated = true;
    mRefreshSrcTimer.stop();
    if (WBSearchCenterRef center = SearchCenterController::SearchCenterRef())
        WBUnregisterSourceNotification(center, mNotifier);
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Dispatcher().RemoveServerListener(this);
}

void SettingsController::Open()
{
    show();
    raise();
    activateWindow();
}

void SettingsController::Close()
{
    close();
}

void SettingsController::changeEvent(QEvent* event)
{
    // Leaving the window applies the pane's edits, so there is no separate save button.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && mCurrentSettingPane && !mTerminated &&
        !OwnModalOpen())
        mCurrentSettingPane->ApplyChanges();
    QMainWindow::changeEvent(event);
}

bool SettingsController::OwnModalOpen() const
{
    // A chooser of the pane (the folder of a row, say): an apply now reads
    // the rows again while it is up, and what it chooses would be lost. The
    // pane applies when the window is next left.
    const QWidget* modal = QApplication::activeModalWidget();
    // Only a dialog whose parent sits in this window counts. A modal dialog of another window does
    // not hold back the apply.
    return modal && modal != this && modal->parentWidget() && modal->parentWidget()->window() == this;
}

void SettingsController::closeEvent(QCloseEvent* event)
{
    // Clearing the selection runs SelectionChanged, which applies the pane's last edits. It has to
    // come before Terminate, after which SelectionChanged returns at once and the edits would be
    // lost.
    mItemsTable->clearSelection();
    Terminate();
    if (sInstance == this)
        sInstance = nullptr;
    // Deletion is deferred because this object is still handling its own close event.
    deleteLater();
    QMainWindow::closeEvent(event);
}

// Walks the whole tree and compares handles without using them, so a source that the library has
// already dropped can be looked up as well. Returns null if no row has it.
QTreeWidgetItem* SettingsController::FindItem(WBSourceRef source) const
{
    for (QTreeWidgetItemIterator it(mItemsTable); *it; ++it)
        if ((*it)->data(kNameColumn, kSourceRole).value<void*>() == source)
            return *it;
    return nullptr;
}

// The stored server may have gone or been replaced since it was selected. It is handed out only if
// the selected source still leads to it, otherwise the result is null.
WBServerRef SettingsController::SelectedServer() const
{
    return mSelectedServer && ServerForSource(mSelectedSource) == mSelectedServer ? mSelectedServer : nullptr;
}

// A server row carries the server itself, while an index row reaches it through its parent. Null
// means that there is no server handle at either level.
WBServerRef SettingsController::ServerForSource(WBSourceRef source) const
{
    if (!source)
        return nullptr;
    const WBSourceInfos infos = InfosOf(source);
    if (infos.server)
        return infos.server;
    if (infos.parent)
        return InfosOf(infos.parent).server;
    return nullptr;
}

// Takes every pending change in one call, then updates the selection, the pane and the buttons
// once. Rows to select or expand are collected during the loop, so that panes are built from a
// tree that already holds all changes.
void SettingsController::SourceNotificationCallback()
{
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    if (!center || mTerminated)
        return;
    bool applied = false;
    QTreeWidgetItem* select = nullptr;
    QList<QTreeWidgetItem*> expand;
    for (;;) {
        WBSourceRef source = nullptr;
        bool removed = false;
        WBGetSourceChange(center, mNotifier, &source, &removed);
        // A null source marks the end of the queue.
        if (!source)
            break;
        QTreeWidgetItem* item = FindItem(source);
        if (removed) {
            // The handle may be gone already: only compared from here on.
            if (item) {
                if (mDeleteItemWhenStopped == source)
                    mDeleteItemWhenStopped = nullptr;
                // The pane of an index that went has nothing to apply to:
                // it goes before the selection moves, which would apply it.
                for (QTreeWidgetItem* selected : mItemsTable->selectedItems())
                    for (QTreeWidgetItem* above = selected; above; above = above->parent())
                        if (above == item)
                            ShowPane(nullptr);
                item->setSelected(false);
                delete item;
                applied = true;
            }
            continue;
        }
        const WBSourceInfos infos = InfosOf(source);
        QTreeWidgetItem* parent = nullptr;
        if (infos.parent) {
            parent = FindItem(infos.parent);
            // An index has no place in the tree without its server's row, so it is not listed.
            if (!parent)
                continue;
        }
        if (!item) {
            item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(mItemsTable);
            item->setData(kNameColumn, kSourceRole, QVariant::fromValue<void*>(source));
            // Tag 0 means that the kind is not known yet. It becomes 1 or 2 below, and
            // SelectionChanged picks the pane by it.
            item->setData(kNameColumn, kTagRole, 0);
            if (parent)
                expand << parent;
            // AddCollection sets this flag after saving. The next row to appear is taken as the
            // new index: it is launched, and selected once the loop is done. Clearing the flag
            // limits this to one row.
            if (mWaitingForNewCollection) {
                mWaitingForNewCollection = false;
                WBLaunchSource(source, false, false);
                select = item;
            }
        }
        // A running index being deleted is connected again (once) whatever
        // ended its connection: its quit goes once it is logged in.
        if (infos.runningState == 2 && infos.connectionState == 0) {
            // For reasons 0 and 1 the index is connected again on each such change. For other
            // reasons that happens only for an index being deleted, and mDeleteItemReconnected
            // keeps it from repeating endlessly.
            if (infos.disconnectReason == 0 || infos.disconnectReason == 1) {
                WBConnectSource(source, true, false);
            } else if (mDeleteItemWhenStopped == source && !mDeleteItemReconnected) {
                mDeleteItemReconnected = true;
                WBConnectSource(source, true, false);
            }
        }
        if (infos.kind == 2 || infos.kind == 1)
            item->setData(kNameColumn, kTagRole, infos.kind);
        if (mDeleteItemWhenStopped == source && (infos.runningState == 0 || infos.runningState == 3)) {
            // Cleared before the deletion starts so that further changes of this source do not
            // start it a second time.
            mDeleteItemWhenStopped = nullptr;
            DeleteCollection(source);
        } else if (mDeleteItemWhenStopped == source && infos.runningState == 2 && infos.collection) {
            // Deleted before its login was through: the quit goes now.
            WBQuitSource(source, false, false);
        }
        RefreshRow(item);
        applied = true;
    }
    if (applied) {
        for (QTreeWidgetItem* parent : expand)
            parent->setExpanded(true);
        // If nothing is selected, the first connected server is chosen. A new index takes
        // precedence, as select is already set then.
        if (!select && mItemsTable->selectedItems().isEmpty()) {
            for (int i = 0; i < mItemsTable->topLevelItemCount(); ++i) {
                QTreeWidgetItem* top = mItemsTable->topLevelItem(i);
                if (InfosOf(top->data(kNameColumn, kSourceRole).value<void*>()).connectionState == 2) {
                    select = top;
                    break;
                }
            }
        }
        // This runs SelectionChanged, which builds the pane for the row, so the checks on the
        // current pane below see the new one.
        if (select)
            mItemsTable->setCurrentItem(select);
        RefreshRows();
    }
    // A pane whose row went away shows nothing any more.
    if (mCurrentSettingPane && !FindItem(mCurrentSettingPane->Source()))
        ShowPane(nullptr);
    if (mCurrentSettingPane)
        mCurrentSettingPane->UpdateStatus();
    UpdateRemoveButton();
    UpdateStartHint();
    // The selected server's settings are asked for once it can answer
    // (logged in), and again when the selection names another server.
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    WBSourceRef selectedSource =
        selected.isEmpty() ? nullptr : selected.first()->data(kNameColumn, kSourceRole).value<void*>();
    // Tag 0 means that no settings request stands for the selected server. The test keeps an
    // ordinary status change from sending the request again and disabling the controls.
    if (ServerForSource(selectedSource) != mSelectedServer || (mSelectedServer && mGetServerSettingsTag == 0))
        GetSelectedServerSettings();
}

// Rewrites the whole row from the library's current state, so it can be called at any time and
// keeps nothing from the last call. The image names are stored beside the icons under
// Qt::UserRole.
void SettingsController::RefreshRow(QTreeWidgetItem* item)
{
    const WBSourceInfos infos = InfosOf(item->data(kNameColumn, kSourceRole).value<void*>());
    item->setText(kNameColumn,
                  SourceDisplayName(item->data(kNameColumn, kSourceRole).value<void*>(), LocalStarter()));
    item->setIcon(kNameColumn, ProjectImage(infos.kind == 1 ? QStringLiteral("Machine") : QStringLiteral("Index")));
    const SourceStatus status = StatusOfSource(infos.kind, infos.runningState, infos.connectionState);
    item->setText(kStatusColumn, status.text);
    item->setData(kStatusColumn, Qt::UserRole, status.image);
    item->setIcon(kStatusColumn, ProjectImage(status.image));
    QString activity, image;
    // The activity needs the index's own collection handle and its server. For other rows both
    // strings stay empty, which clears whatever the cell showed before.
    if (infos.collection && infos.parentServer) {
        bool shared = false;
        WBServerSettingsGetCollectionSharing(infos.parentServer, infos.sourceID, &shared, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
        WBIndexingProgress progress{};
        WBGetIndexingProgress(infos.collection, &progress);
        // Indexing states take precedence over sharing: a shared index that is updating (202)
        // reads "Updating…" and returns to "Shared" when the status matches no case. Status 204
        // shows the image without a text.
        switch (progress.status) {
        case 1: activity = Tr("IndexingProgress", "Disk full"); image = "status-away"; break;
        case 200: activity = Tr("IndexingProgress", "Indexing file names…"); image = "indexing1"; break;
        case 201: activity = Tr("IndexingProgress", "Indexing content…"); image = "indexing1"; break;
        case 202: activity = Tr("IndexingProgress", "Updating…"); image = "indexing1"; break;
        case 203: activity = Tr("IndexingProgress", "Finishing…"); image = "indexing1"; break;
        case 204: image = "indexing1"; break;
        default:
            if (shared) {
                activity = Tr("SourceActivity", "Shared");
                image = "ActivitySharing";
            }
        }
    }
    item->setText(kActivityColumn, activity);
    item->setData(kActivityColumn, Qt::UserRole, image);
    item->setIcon(kActivityColumn, ProjectImage(image));
}

// Polls because indexing progress is read only when a row is refreshed.
void SettingsController::RefreshSrcTimer()
{
    RefreshRows();
    UpdateStartHint();
    // An index listed as running before its server knew its port is not
    // connected yet: the server is asked for its list again.
    for (int i = 0; i < mItemsTable->topLevelItemCount(); ++i) {
        QTreeWidgetItem* server = mItemsTable->topLevelItem(i);
        WBSourceRef serverSource = server->data(kNameColumn, kSourceRole).value<void*>();
        // Only a connected server is asked. One waiting index is enough to ask, and the break
        // keeps it to one request per server and tick.
        if (InfosOf(serverSource).connectionState != 2)
            continue;
        for (int j = 0; j < server->childCount(); ++j) {
            const WBSourceInfos infos = InfosOf(server->child(j)->data(kNameColumn, kSourceRole).value<void*>());
            if (infos.runningState == 2 && infos.connectionState == 0) {
                WBUpdateSourceStatus(serverSource);
                break;
            }
        }
    }
}

void SettingsController::RefreshRows()
{
    for (QTreeWidgetItemIterator it(mItemsTable); *it; ++it)
        RefreshRow(*it);
}

// Replaces the pane but does not apply it: callers that want the edits kept must call ApplyChanges
// first. The old pane is deleted later because the call can come from within one of its own
// events. Null leaves the container empty and may bring up the start hint.
void SettingsController::ShowPane(SettingPane* pane)
{
    if (mCurrentSettingPane == pane)
        return;
    if (mCurrentSettingPane) {
        mCurrentSettingPane->hide();
        mContainerView->layout()->removeWidget(mCurrentSettingPane);
        mCurrentSettingPane->deleteLater();
    }
    mCurrentSettingPane = pane;
    if (pane)
        mContainerView->layout()->addWidget(pane);
    UpdateStartHint();
}

// Builds the help shown in place of a pane while the list is empty. It lives in the same container
// as the panes, so it needs mContainerView with its layout and a finished tree.
void SettingsController::BuildStartHint()
{
    mStartHint = new QWidget(mContainerView);
    mStartHint->setObjectName("mStartHint");
    auto* title = new QLabel(Tr("Admin", "No index yet"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    auto* text = new QLabel(Tr("Admin",
                               "Seeker finds documents in the indexes that a Wimbrel server keeps. Index your home "
                               "folder, or the folders you choose, on this computer; or connect to a server that "
                               "keeps indexes already."));
    text->setWordWrap(true);
    auto* home = new QPushButton(Tr("Admin", "Index Home Folder"));
    home->setObjectName("indexHomeFolder");
    home->setDefault(true);
    auto* choose = new QPushButton(Tr("Admin", "Choose Folders…"));
    choose->setObjectName("chooseFolders");
    auto* connectServer = new QPushButton(Tr("Admin", "Connect to Server…"));
    connectServer->setObjectName("connectServer");
    auto* layout = new QVBoxLayout(mStartHint);
    layout->addWidget(title);
    layout->addWidget(text);
    for (QPushButton* button : {home, choose, connectServer}) {
        auto* row = new QHBoxLayout;
        row->addWidget(button);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addStretch(1);
    mContainerView->layout()->addWidget(mStartHint);
    // The lambda is captured by value in the two connections below, since this local is gone when
    // a button is clicked.
    auto indexFolders = [](const QStringList& folders) {
        if (SearchCenterController* app = SearchCenterController::SharedInstance())
            app->IndexLocalFolders(folders);
    };
    connect(home, &QPushButton::clicked, this, [indexFolders] { indexFolders({QDir::homePath()}); });
    connect(choose, &QPushButton::clicked, this, [this, indexFolders] {
        const QString folder = ChooseLocalFolder(this, QDir::homePath());
        if (!folder.isEmpty())
            indexFolders({folder});
    });
    connect(connectServer, &QPushButton::clicked, this, &SettingsController::ConnectServer);
    UpdateStartHint();
}

void SettingsController::UpdateStartHint()
{
    // The hint and a pane share the container, so the hint shows only if there is neither a pane
    // nor a server row. The first server to appear hides it.
    if (mStartHint)
        mStartHint->setVisible(!mCurrentSettingPane && mItemsTable->topLevelItemCount() == 0);
}

// Swaps the pane to match the selection. The old pane must be applied before
// GetSelectedServerSettings runs: that call clears mSelectedServer and the received flag, after
// which SettingPaneServer finds no settings and would save nothing.
void SettingsController::SelectionChanged()
{
    if (mTerminated)
        return;
    if (mCurrentSettingPane) {
        mCurrentSettingPane->SetGoing();
        mCurrentSettingPane->ApplyChanges();
    }
    ShowPane(nullptr);
    GetSelectedServerSettings();
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    if (!selected.isEmpty()) {
        QTreeWidgetItem* item = selected.first();
        item->setExpanded(true);
        WBSourceRef source = item->data(kNameColumn, kSourceRole).value<void*>();
        if (source) {
            WBUpdateSourceStatus(source);
            const WBSourceInfos infos = InfosOf(source);
            // Servers are connected on selection whatever their state. An index is connected only
            // while it runs, since a stopped one has nothing to answer.
            if (infos.kind == 1 || (infos.kind == 2 && infos.runningState == 2))
                WBConnectSource(source, true, false);
        }
        if (!mCurrentSettingPane) {
            const int tag = item->data(kNameColumn, kTagRole).toInt();
            SettingPane* pane = nullptr;
            // The index pane needs a server to read from. Without one, or with a kind still
            // unknown, the row gets the plain pane with name, host and status.
            if (tag == 2 && SelectedServer())
                pane = new SettingPaneCollection(source, this, mContainerView);
            else if (tag == 1)
                pane = new SettingPaneServer(source, this, mContainerView);
            else
                pane = new SettingPane(source, tag, mContainerView);
            ShowPane(pane);
            // Loading follows ShowPane so that the pane is already the current one while it reads
            // its data.
            pane->Load();
        }
    }
    // GetSelectedServerSettings disabled the remove controls above; they are set again here for
    // the new row.
    UpdateRemoveButton();
}

// Forgets the previous server and asks the selected one for its settings. New Index stays disabled
// until ListenServer gets the answer, because its dialog reads those settings. With no server the
// tag stays 0, and SourceNotificationCallback asks again when one turns up.
void SettingsController::GetSelectedServerSettings()
{
    mRemoveBtn->setEnabled(false);
    mGearItems[kGearDeleteIndex]->setEnabled(false);
    mSelectedServer = nullptr;
    mSelectedSource = nullptr;
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    if (!selected.isEmpty()) {
        mSelectedSource = selected.first()->data(kNameColumn, kSourceRole).value<void*>();
        mSelectedServer = ServerForSource(mSelectedSource);
    }
    mAddBtn->setEnabled(false);
    mGearItems[kGearNewIndex]->setEnabled(false);
    mSelectedServerSettingsReceived = false;
    mGetServerSettingsTag = 0;
    if (mSelectedServer) {
        mGetServerSettingsTag = WBGetServerSettings(mSelectedServer);
        // Registered with the tag so that the answer can be told apart from that of an earlier
        // request.
        if (SearchCenterController* app = SearchCenterController::SharedInstance())
            app->Dispatcher().SetServerListener(this, mSelectedServer, mGetServerSettingsTag);
    }
}

void SettingsController::ListenServer(WBServerRef server, int32_t tag)
{
    // Both must match. An answer for a server the user has already left would otherwise enable New
    // Index before the selected server's settings are there.
    if (tag == mGetServerSettingsTag && server == mSelectedServer) {
        mSelectedServerSettingsReceived = true;
        mAddBtn->setEnabled(true);
        mGearItems[kGearNewIndex]->setEnabled(true);
        // The index pane reads the server's settings of its index again.
        if (qobject_cast<SettingPaneCollection*>(mCurrentSettingPane))
            mCurrentSettingPane->Load();
    }
    if (mCurrentSettingPane)
        mCurrentSettingPane->UpdateStatus();
    UpdateRemoveButton();
}

void SettingsController::ServerCommandLost(WBServerRef server, int32_t tag)
{
    // A lost request matters only if it is the current one. An older tag was superseded by a later
    // request, which is still under way.
    if (tag != mGetServerSettingsTag || server != mSelectedServer || mTerminated)
        return;
    // Without a server now, the source change of the next login asks.
    GetSelectedServerSettings();
    UpdateRemoveButton();
}

// An index can be deleted while stopped (0), running (2) or failed (3), the states that
// RemoveCollection handles. While launching (1) or quitting (4) the button stays disabled. The
// code calls this after GetSelectedServerSettings, which switches the controls off.
void SettingsController::UpdateRemoveButton()
{
    bool deletable = false, removable = false;
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    if (!selected.isEmpty()) {
        if (WBSourceRef source = selected.first()->data(kNameColumn, kSourceRole).value<void*>()) {
            const WBSourceInfos infos = InfosOf(source);
            deletable = infos.kind == 2 &&
                        (infos.runningState == 0 || infos.runningState == 2 || infos.runningState == 3);
            removable = infos.removable;
        }
    }
    mRemoveBtn->setEnabled(deletable);
    mGearItems[kGearDeleteIndex]->setEnabled(deletable);
    mGearItems[kGearRemoveServer]->setEnabled(removable);
}

// Asks for a name and folder, then adds the index to the server's settings. The row is not created
// here: it arrives through SourceNotificationCallback, which launches and selects it.
void SettingsController::AddCollection()
{
    WBServerRef server = SelectedServer();
    // Without received settings there is neither a unique name nor a folder to propose.
    if (!server || !mSelectedServerSettingsReceived) {
        QApplication::beep();
        return;
    }
    const bool remote = !InfosOf(mSelectedSource).local;
    const char* unique = nullptr;
    const std::string base = Tr("Admin", "New Index").toStdString();
    WBServerSettingsMakeUniqueCollectionName(server, base.c_str(), &unique);

    QDialog dialog(this);
    dialog.setObjectName("mNewCollWnd");
    dialog.setWindowTitle(Tr("Admin", "New Index"));
    auto* name = new QLineEdit(QString::fromUtf8(unique ? unique : base.c_str()), &dialog);
    name->setObjectName("mNewCollNameField");
    const char* wimbrelFolder = WBServerSettingsGetWimbrelFolder(server);
    auto* folder = new QLineEdit(QString::fromUtf8(wimbrelFolder ? wimbrelFolder : ""), &dialog);
    folder->setObjectName("mNewCollPathField");
    // Wide enough for the proposed folder (within reason), whole in its tooltip.
    folder->setMinimumWidth(std::min(folder->fontMetrics().horizontalAdvance(folder->text()) + kFieldTextMargins,
                                     kNewIndexFolderFieldMaxWidth));
    folder->setToolTip(folder->text());
    connect(folder, &QLineEdit::textChanged, folder, &QLineEdit::setToolTip);
    auto* choose = new QPushButton(Tr("Admin", "Choose…"), &dialog);
    choose->setObjectName("mNewCollChangePathBtn");
    // Folders of a remote server are typed until the remote browser exists.
    choose->setEnabled(!remote);
    // Capturing by reference works because exec below keeps this function, and with it the locals,
    // alive while the dialog is open.
    connect(choose, &QPushButton::clicked, &dialog, [&] {
        const QString chosen = ChooseLocalFolder(&dialog, folder->text());
        if (!chosen.isEmpty())
            folder->setText(chosen);
    });
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folder);
    folderRow->addWidget(choose);
    auto* form = new QFormLayout(&dialog);
    form->addRow(Tr("Admin", "Name:"), name);
    form->addRow(Tr("Admin", "Folder:"), folderRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("newCollOK");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("newCollCancel");
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Each return before accept leaves the dialog open with its text, so the user can correct the
    // entry and press OK again.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        if (name->text().trimmed().isEmpty() || folder->text().trimmed().isEmpty()) {
            QApplication::beep();
            return;
        }
        const std::string path = PathnameFromPath(folder->text().trimmed(), name->text().trimmed()).toStdString();
        // Comes before the question about an existing path, since "Replace" would erase the folder
        // of an index that is in use.
        if (RefuseFolderOfAnIndex(path, nullptr))
            return;
        bool exists = true;
        if (!WBServerCheckPath(server, path.c_str(), &exists, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               kServerWaitSeconds))
            exists = true;  // a failed check counts as an existing path
        // Cancel goes back to the dialog, "Use Existing" falls through and keeps the files, and
        // "Replace" must delete them successfully before the index is added.
        if (exists) {
            const int answer = RunCriticalAlertPanel(
                Tr("Setting", "“%1” already exists. Do you want to replace it?").arg(QString::fromStdString(path)),
                QString(), Tr("Setting", "Replace"), Tr("Setting", "Use Existing"), Tr("Default", "Cancel"), 0);
            if (answer == kAlertOtherReturn)
                return;
            if (answer == kAlertDefaultReturn && !WBServerDeletePath(server, path.c_str(), kServerWaitSeconds)) {
                RunAlertPanelWithStyleAndDefaultButton(kAlertWarning,
                                                       Tr("Setting", "The file can’t be deleted from the server"),
                                                       QString(), Tr("Default", "Cancel"), QString(), QString(), 1);
                return;
            }
        }
        const std::string nameText = name->text().trimmed().toStdString();
        // The new entry exists only in the local copy of the settings until the save sends it to
        // the server.
        WBServerSettingsNewCollection(server, nameText.c_str(), path.c_str());
        WBSaveServerSettings(server);
        mWaitingForNewCollection = true;
        dialog.accept();
    });
    form->addRow(buttons);
    name->setFocus();
    name->selectAll();
    ModalScope modal;
    dialog.exec();
}

// Returns true after telling the user that another index of the same server already has this
// folder. With no server or server row there is nothing to compare, and the answer is false. The
// except argument leaves out one index, so that it does not collide with its own folder.
bool SettingsController::RefuseFolderOfAnIndex(const std::string& path, WBSourceRef except) const
{
    WBServerRef server = SelectedServer();
    WBSourceRef serverSource = mSelectedSource;
    // If an index is selected, its siblings are found under its parent, so the search starts from
    // the server's row in both cases.
    if (serverSource && InfosOf(serverSource).index)
        serverSource = InfosOf(serverSource).parent;
    QTreeWidgetItem* serverItem = serverSource ? FindItem(serverSource) : nullptr;
    if (!server || !serverItem)
        return false;
    // Both sides are normalised as text before comparing: "/data/x/../docs.wbindex" and
    // "/data/docs.wbindex" count as the same folder. cleanPath does not resolve symbolic links.
    const QString wanted = QDir::cleanPath(QString::fromStdString(path));
    for (int i = 0; i < serverItem->childCount(); ++i) {
        const WBSourceRef index = serverItem->child(i)->data(kNameColumn, kSourceRole).value<void*>();
        if (!index || index == except)
            continue;
        const char* indexName = nullptr;
        const char* indexPath = nullptr;
        WBServerSettingsGetCollectionNameAndLocation(server, InfosOf(index).sourceID, &indexName, &indexPath);
        if (!indexPath || !*indexPath || QDir::cleanPath(QString::fromUtf8(indexPath)) != wanted)
            continue;
        RunAlertPanelWithStyleAndDefaultButton(
            kAlertWarning,
            Tr("Admin", "“%1” is already the folder of the index “%2”")
                .arg(QString::fromStdString(path), QString::fromUtf8(indexName ? indexName : "")),
            Tr("Admin", "Choose another name or folder."), Tr("Default", "OK"), QString(), QString(), 1);
        return true;
    }
    return false;
}

// The library joins folder and name, and the suffix is added afterwards, so the name "Docs" ends
// as "Docs.wbindex". The joined text is copied into a QString at once, because the pointer belongs
// to the library.
QString SettingsController::PathnameFromPath(const QString& folder, const QString& name) const
{
    const std::string folderText = folder.toStdString();
    const std::string nameText = name.toStdString();
    const char* joined = nullptr;
    WBConcatPathAndFilename(SearchCenterController::SearchCenterRef(), folderText.c_str(), nameText.c_str(), &joined);
    return QString::fromUtf8(joined ? joined : "") + ".wbindex";
}

// Confirms, then deletes at once or after the index has stopped. A running index still uses its
// files, so it is only told to quit here, and SourceNotificationCallback calls DeleteCollection
// when it reports state 0 or 3.
void SettingsController::RemoveCollection()
{
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    if (selected.isEmpty())
        return;
    WBSourceRef source = selected.first()->data(kNameColumn, kSourceRole).value<void*>();
    if (!source)
        return;
    const WBSourceInfos infos = InfosOf(source);
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning,
        Tr("Admin", "Do you really want to delete the index “%1”?").arg(DisplayNames::LocalizedSourceName(infos.name)),
        Tr("Admin", "Its index file will be erased, and its settings deleted."), Tr("Default", "Delete"),
        Tr("Default", "Cancel"), QString(), 0);
    if (answer != kAlertDefaultReturn)
        return;
    if (infos.runningState == 0 || infos.runningState == 3) {
        DeleteCollection(source);
    } else if (infos.runningState == 2) {
        mDeleteItemWhenStopped = source;
        // If the connection is already down, the one reconnection allowed for a deletion is used
        // up here, and SourceNotificationCallback will not add another. If it is up, the flag is
        // false and one remains.
        mDeleteItemReconnected = infos.connectionState == 0;
        // Not logged in to it (its connection lost): its quit goes once it is.
        if (infos.connectionState == 0)
            WBConnectSource(source, true, false);
        WBQuitSource(source, false, false);
    }
}

// Removes the index from its server's settings first and from the disk second. If the server
// refuses the deletion the method stops there, so a folder is not erased while its index is still
// listed.
void SettingsController::DeleteCollection(WBSourceRef source)
{
    const WBSourceInfos infos = InfosOf(source);
    if (!infos.parent)
        return;
    WBServerRef server = InfosOf(infos.parent).server;
    if (!server)
        return;
    const char* location = nullptr;
    WBServerSettingsGetCollectionNameAndLocation(server, infos.sourceID, nullptr, &location);
    // Read and copied before the deletion, because afterwards the settings no longer have an entry
    // to ask for the location.
    const std::string path = location ? location : "";
    if (!WBServerSettingsDeleteCollection(server, infos.sourceID, kServerWaitSeconds))
        return;
    WBSaveServerSettings(server);
    // An indexer that has just answered its quit may still be closing its
    // files: the folder is looked at again until it is gone.
    if (!path.empty())
        DeleteFolderWhenFree(infos.parent, path, kFolderDeletionTries);
}

// Each round waits a second, checks that the folder exists, tries to delete it and schedules the
// next round with one try less. The deletion's own result is not used: the next check shows
// whether it worked. Starting from 10 there are at most ten attempts. The chain also ends if the
// check fails or the server is gone.
void SettingsController::DeleteFolderWhenFree(WBSourceRef serverSource, const std::string& path, int tries)
{
    // The path is captured by value, since the caller's string is gone by the time this runs.
    // Passing this as context drops the call if the window is deleted first.
    QTimer::singleShot(kFolderDeletionPauseMilliseconds, this, [this, serverSource, path, tries] {
        // The server may have gone meanwhile.
        if (mTerminated || !FindItem(serverSource))
            return;
        WBServerRef server = InfosOf(serverSource).server;
        bool exists = false;
        if (!server || !WBServerCheckPath(server, path.c_str(), &exists, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, kServerWaitSeconds) ||
            !exists)
            return;
        WBServerDeletePath(server, path.c_str(), kServerWaitSeconds);
        if (tries > 1)
            DeleteFolderWhenFree(serverSource, path, tries - 1);
    });
}

void SettingsController::ConnectServer()
{
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->ConnectServer();
}

void SettingsController::RemoveServer()
{
    const QList<QTreeWidgetItem*> selected = mItemsTable->selectedItems();
    if (selected.isEmpty())
        return;
    // The row is not touched here: SourceNotificationCallback deletes it when the library reports
    // the source as removed.
    if (WBSourceRef source = selected.first()->data(kNameColumn, kSourceRole).value<void*>())
        WBRemoveSource(source);
}
