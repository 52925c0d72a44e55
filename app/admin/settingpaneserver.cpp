/*
 * Lets the user edit one server's settings in a form and sends them back through the client
 * library. A one-second timer drives UpdateStatus, which fills the widgets from the library once
 * HasSettings reports that the controller received the settings. User accounts are edited one at a
 * time: mSelectedUser remembers whose data the fields hold, and TableViewSelectionDidChange writes
 * them back before it loads another row. ApplyChanges runs that same handler first, then stores
 * the name and ports and saves. The server handle is fetched from the controller at each use,
 * because the selection can move to another server.
 */
#include "app/admin/settingpaneserver.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/admin/settingpanecollection.h"
#include "app/admin/versionchecker.h"
#include "app/shell/displaynames.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"


namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

QString Utf8(const char* text)
{
    // Library getters here fill pointers that start out as nullptr, so a value that was not
    // delivered becomes an empty string.
    return QString::fromUtf8(text ? text : "");
}

}  // namespace

// The base class gets tag 1 and false for its own small form, so it installs no layout and this
// constructor can set one. The timer and Load come last because UpdateStatus touches widgets
// created above.
SettingPaneServer::SettingPaneServer(WBSourceRef source, SettingsController* controller, QWidget* parent)
    : SettingPane(source, 1, parent, false), mController(controller)
{
    auto label = [](const char* name) {
        auto* field = new QLabel;
        field->setObjectName(name);
        return field;
    };
    auto edit = [](const char* name) {
        auto* field = new QLineEdit;
        field->setObjectName(name);
        return field;
    };
    mServerSoftwareVersion = label("mServerSoftwareVersion");
    mLatestSoftwareVersion = label("mLatestSoftwareVersion");
    mServerNameFld = edit("mServerNameFld");
    mServerFixedPortChk = new QCheckBox(Tr("SettingPaneServer", "Fixed port:"));
    mServerFixedPortChk->setObjectName("mServerFixedPortChk");
    // The handler is tied to clicked, which setChecked does not emit. UpdateStatus can therefore
    // tick the box from stored settings without default ports being filled in or the restart alert
    // appearing.
    connect(mServerFixedPortChk, &QCheckBox::clicked, this, &SettingPaneServer::ServerFixedPort);
    mServerFixedPortFld = edit("mServerFixedPortFld");
    mIndexerFixedPortRangeChk = new QCheckBox(Tr("SettingPaneServer", "Indexer ports:"));
    mIndexerFixedPortRangeChk->setObjectName("mIndexerFixedPortRangeChk");
    connect(mIndexerFixedPortRangeChk, &QCheckBox::clicked, this, &SettingPaneServer::IndexerFixedPortRange);
    mIndexerFixedPortRangeFirstFld = edit("mIndexerFixedPortRangeFirstFld");
    mIndexerFixedPortRangeLastFld = edit("mIndexerFixedPortRangeLastFld");
    mUserTable = new QTableWidget(0, 1);
    mUserTable->setObjectName("mUserTable");
    mUserTable->horizontalHeader()->setVisible(false);
    mUserTable->horizontalHeader()->setStretchLastSection(true);
    mUserTable->verticalHeader()->setVisible(false);
    mUserTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mUserTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mUserTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // This signal also fires for selections made by code, so SelectUserRow and clearSelection run
    // the same commit-and-load step as a mouse click.
    connect(mUserTable, &QTableWidget::itemSelectionChanged, this, &SettingPaneServer::TableViewSelectionDidChange);
    mUserFld = edit("mUserFld");
    mPasswordFld = edit("mPasswordFld");
    mPasswordFld->setEchoMode(QLineEdit::Password);
    mAdminChk = new QCheckBox(Tr("SettingPaneServer", "Administrator"));
    mAdminChk->setObjectName("mAdminChk");
    mAddUserBtn = new QPushButton("+");
    mAddUserBtn->setObjectName("addUser");
    connect(mAddUserBtn, &QPushButton::clicked, this, &SettingPaneServer::AddUser);
    mRemoveUserBtn = new QPushButton(QString(QChar(0x2212)));
    mRemoveUserBtn->setObjectName("mRemoveUserBtn");
    connect(mRemoveUserBtn, &QPushButton::clicked, this, &SettingPaneServer::RemoveUser);
    mQuitServerBtn = new QPushButton(Tr("SettingPaneServer", "Quit Server…"));
    mQuitServerBtn->setObjectName("stop");
    connect(mQuitServerBtn, &QPushButton::clicked, this, &SettingPaneServer::Stop);
    auto* checkVersion = new QPushButton(Tr("SettingPaneServer", "Check Now"));
    checkVersion->setObjectName("checkVersion");
    connect(checkVersion, &QPushButton::clicked, this, &SettingPaneServer::CheckVersion);
    mCheckVersionBtn = checkVersion;

    auto* latest = new QHBoxLayout;
    latest->addWidget(mLatestSoftwareVersion, 1);
    latest->addWidget(checkVersion);
    auto* fixedPort = new QHBoxLayout;
    fixedPort->addWidget(mServerFixedPortChk);
    fixedPort->addWidget(mServerFixedPortFld);
    auto* range = new QHBoxLayout;
    range->addWidget(mIndexerFixedPortRangeChk);
    range->addWidget(mIndexerFixedPortRangeFirstFld);
    range->addWidget(new QLabel(QString(QChar(0x2013))));
    range->addWidget(mIndexerFixedPortRangeLastFld);
    auto* form = new QFormLayout;
    form->addRow(Tr("SettingPaneServer", "Name:"), mServerNameFld);
    form->addRow(Tr("SettingPaneServer", "Version:"), mServerSoftwareVersion);
    form->addRow(Tr("SettingPaneServer", "Latest version:"), latest);
    form->addRow(fixedPort);
    form->addRow(range);
    auto* userButtons = new QHBoxLayout;
    userButtons->addWidget(mAddUserBtn);
    userButtons->addWidget(mRemoveUserBtn);
    userButtons->addStretch();
    auto* userForm = new QFormLayout;
    userForm->addRow(Tr("SettingPaneServer", "User:"), mUserFld);
    userForm->addRow(Tr("SettingPaneServer", "Password:"), mPasswordFld);
    userForm->addRow(QString(), mAdminChk);
    auto* users = new QHBoxLayout;
    auto* userList = new QVBoxLayout;
    userList->addWidget(mUserTable);
    userList->addLayout(userButtons);
    users->addLayout(userList);
    users->addLayout(userForm);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(new QLabel(Tr("SettingPaneServer", "Users:")));
    layout->addLayout(users);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(mQuitServerBtn);
    layout->addLayout(bottom);
    layout->addStretch();

    connect(&mTimer, &QTimer::timeout, this, &SettingPaneServer::UpdateStatus);
    mTimer.start(kStatusMilliseconds);
    Load();
}

SettingPaneServer::~SettingPaneServer()
{
    mTimer.stop();
    // The shared controller can be absent, hence the test. The pane takes itself off the
    // dispatcher so that it is not called after its destruction.
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Dispatcher().RemoveCollectionListener(this);
}

WBServerRef SettingPaneServer::Server() const
{
    // mController is a QPointer and turns null when the controller is destroyed. SelectedServer
    // also returns null when the selected source no longer leads to the remembered server.
    return mController ? mController->SelectedServer() : nullptr;
}

// Gate for code that reads or writes settings: it needs a live controller, a selected server and
// an answer to the settings request. It turns false again while the controller asks for the
// settings anew.
bool SettingPaneServer::HasSettings() const
{
    return mController && mController->SelectedServer() && mController->SelectedServerSettingsReceived();
}

// Clearing mSettingsReceived makes the next UpdateStatus that finds settings fill the form again.
// Setting mSelectedUser to -1 first keeps old field contents from being written to a user.
void SettingPaneServer::Load()
{
    mSettingsReceived = false;
    mSelectedUser = -1;
    UpdateStatus();
}

void SettingPaneServer::ListenCollection(WBCollectionRef, int32_t, bool success)
{
    if (success)
        UpdateStatus();
}

void SettingPaneServer::UpdateStatus()
{
    VersionChecker* checker = VersionChecker::Shared();
    const QString official = checker ? checker->GetOfficialVersion() : QString();
    mLatestSoftwareVersion->setText(official);
    // Without the address of the version list there is nothing to check.
    const bool checkable = checker && checker->HasAddress();
    mCheckVersionBtn->setEnabled(checkable);
    mCheckVersionBtn->setToolTip(checkable ? QString()
                                           : Tr("SettingPaneServer", "No address to check for new versions is set."));
    // Past this point the form is overwritten, which must not happen on each timer tick or it
    // would wipe what the user is typing. The version label and check button above are refreshed
    // every time. If the settings are gone, the user rows go too, since ReloadUsers then counts
    // zero users.
    if (!HasSettings() || mSettingsReceived) {
        if (!HasSettings() && mUserTable->rowCount() != 0)
            ReloadUsers();
        return;
    }
    // Set before the fields are filled because TableViewSelectionDidChange, called at the end,
    // takes the settings as usable only when this is true.
    mSettingsReceived = true;
    WBServerRef server = Server();
    const char* name = nullptr;
    WBServerSettingsGetName(server, &name);
    mServerNameFld->setText(Utf8(name));
    const char *version = nullptr, *build = nullptr;
    WBServerSettingsGetSoftwareVersion(server, &version, &build);
    mServerSoftwareVersion->setText(QString("%1 (%2)").arg(Utf8(version), Utf8(build)));
    // Green marks a published version with a higher value than the server's own. If either text is
    // empty there is nothing to compare and the label stays black.
    const bool newer = !Utf8(version).isEmpty() && !official.isEmpty() &&
                       VersionChecker::GetValueFromVersion(official) >
                           VersionChecker::GetValueFromVersion(Utf8(version));
    QPalette palette = mLatestSoftwareVersion->palette();
    palette.setColor(QPalette::WindowText, newer ? QColor::fromRgbF(0, 0.5, 0, 1) : QColor(Qt::black));
    mLatestSoftwareVersion->setPalette(palette);

    int32_t first = 0, last = 0, indexerFirst = 0, indexerLast = 0;
    WBServerSettingsGetStarterPortRange(server, &first, &last);
    WBServerSettingsGetIndexersPortRange(server, &indexerFirst, &indexerLast);
    mServerFixedPortChk->setChecked(first != 0);
    mServerFixedPortFld->setEnabled(first > 0);
    mServerFixedPortFld->setText(first > 0 ? QString::number(first) : QString());
    // An indexer range counts only together with a fixed server port and in ascending order. Port
    // 50000 with 50001 to 50029 shows the range; the same range with server port 0 leaves both
    // fields blank and disabled.
    const bool range = first > 0 && indexerFirst > 0 && indexerLast >= indexerFirst;
    mIndexerFixedPortRangeChk->setChecked(range);
    mIndexerFixedPortRangeFirstFld->setEnabled(range);
    mIndexerFixedPortRangeLastFld->setEnabled(range);
    mIndexerFixedPortRangeFirstFld->setText(range ? QString::number(indexerFirst) : QString());
    mIndexerFixedPortRangeLastFld->setText(range ? QString::number(indexerLast) : QString());
    ReloadUsers();
    TableViewSelectionDidChange();
}

// Rebuilds the rows from the settings and restores the current row if it still exists. mReloading
// mutes TableViewSelectionDidChange meanwhile: the row changes made here would otherwise reenter
// it and write fields to a user in mid-rebuild.
void SettingPaneServer::ReloadUsers()
{
    mReloading = true;
    const int selected = mUserTable->currentRow();
    const int32_t count = HasSettings() ? WBServerSettingsCountUsers(Server()) : 0;
    mUserTable->setRowCount(count);
    for (int32_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        WBServerSettingsGetUser(Server(), i, nullptr, &name, nullptr, nullptr, nullptr);
        mUserTable->setItem(i, 0, new QTableWidgetItem(Utf8(name)));
    }
    if (selected >= 0 && selected < count)
        mUserTable->selectRow(selected);
    mReloading = false;
}

void SettingPaneServer::ApplyChanges()
{
    // Guards against a nested call, for example when an event during the save asks for another
    // apply.
    if (mApplyingChanges)
        return;
    mApplyingChanges = true;
    // The user being edited lives only in the fields until the selection handler stores it, so
    // this has to precede the save. The direct call covers the case where nothing was selected and
    // clearing emits no signal.
    mUserTable->clearSelection();
    TableViewSelectionDidChange();
    if (HasSettings() && mSettingsReceived) {
        WBServerRef server = Server();
        WBServerSettingsSetName(server, mServerNameFld->text().toUtf8().constData());
        // toInt gives 0 for text that is not a number, and 0 stands for no fixed port, the same as
        // an unticked box. The port is stored as a range of one, so 50000 becomes 50000 to 50000.
        const int port = mServerFixedPortChk->isChecked() ? mServerFixedPortFld->text().toInt() : 0;
        WBServerSettingsSetStarterPortRange(server, port, port);
        const int first = mIndexerFixedPortRangeFirstFld->text().toInt();
        const int last = mIndexerFixedPortRangeLastFld->text().toInt();
        // The same rule as in UpdateStatus, applied on the way out. A range typed as 50010 to
        // 50001 fails last >= first and is stored as 0 to 0.
        if (port > 0 && mIndexerFixedPortRangeChk->isChecked() && first > 0 && last >= first)
            WBServerSettingsSetIndexersPortRange(server, first, last);
        else
            WBServerSettingsSetIndexersPortRange(server, 0, 0);
        WBSaveServerSettings(server);
    }
    mApplyingChanges = false;
}

// Moves the editor from one user to another. The order matters: mSelectedUser still names the
// previous row while the fields are written back, and only then is it replaced by the row selected
// now.
void SettingPaneServer::TableViewSelectionDidChange()
{
    if (mReloading)
        return;
    WBServerRef server = Server();
    const bool settings = HasSettings() && mSettingsReceived;
    // The upper bound protects against an index left over from a longer user list.
    if (settings && mSelectedUser >= 0 && mSelectedUser < WBServerSettingsCountUsers(server)) {
        const QString password = mPasswordFld->text();
        // The boolean says whether the password was edited. A field still holding the placeholder
        // means the stored password stays, and the placeholder text is not taken as a new one.
        WBServerSettingsSetUser(server, mSelectedUser, mUserFld->text().toUtf8().constData(),
                                password != QString(kPasswordPlaceholder), password.toUtf8().constData(),
                                mAdminChk->isChecked(), mAdminChk->isChecked());
        // The name just stored may differ from the one in the list, so the rows are read again.
        ReloadUsers();
    }
    const QList<QTableWidgetSelectionRange> ranges = mUserTable->selectedRanges();
    mSelectedUser = ranges.isEmpty() ? -1 : ranges.first().topRow();
    if (settings && mSelectedUser >= 0) {
        const char* name = nullptr;
        bool hasPassword = false, admin = false;
        WBServerSettingsGetUser(server, mSelectedUser, nullptr, &name, &hasPassword, &admin, nullptr);
        mUserFld->setText(Utf8(name));
        // The library reports here only whether a password exists, so the placeholder stands in
        // for it; an empty field means there is none.
        mPasswordFld->setText(hasPassword ? QString(kPasswordPlaceholder) : QString());
        mAdminChk->setChecked(admin);
        for (QWidget* widget : {static_cast<QWidget*>(mUserFld), static_cast<QWidget*>(mPasswordFld),
                                static_cast<QWidget*>(mAdminChk), static_cast<QWidget*>(mRemoveUserBtn)})
            widget->setEnabled(true);
        mUserFld->selectAll();
        mUserFld->setFocus();
        // The last administrator must keep that right and cannot be removed, or nobody could
        // administer the server. With one administrator among three users, selecting that user
        // disables the box and the remove button; with two, both stay enabled.
        int administrators = 0;
        const int32_t count = WBServerSettingsCountUsers(server);
        for (int32_t i = 0; i < count; ++i) {
            bool isAdmin = false;
            WBServerSettingsGetUser(server, i, nullptr, nullptr, nullptr, &isAdmin, nullptr);
            administrators += isAdmin;
        }
        if (admin && administrators == 1) {
            mAdminChk->setEnabled(false);
            mRemoveUserBtn->setEnabled(false);
        }
    } else {
        mUserFld->clear();
        mPasswordFld->clear();
        mAdminChk->setChecked(false);
        for (QWidget* widget : {static_cast<QWidget*>(mUserFld), static_cast<QWidget*>(mPasswordFld),
                                static_cast<QWidget*>(mAdminChk), static_cast<QWidget*>(mRemoveUserBtn)})
            widget->setEnabled(false);
    }
}

// A row outside the table, including -1 for an empty list, clears the selection.
void SettingPaneServer::SelectUserRow(int row)
{
    if (row >= 0 && row < mUserTable->rowCount())
        mUserTable->selectRow(row);
    else
        mUserTable->clearSelection();
}

void SettingPaneServer::AddUser()
{
    if (!HasSettings() || !mSettingsReceived)
        return;
    WBServerRef server = Server();
    // Writing at the index equal to the count appends: with users 0 to 2, the new one gets index
    // 3. Existing indexes do not shift, so edits pending for the previous user still reach the
    // right one when the new row is selected.
    const int32_t index = WBServerSettingsCountUsers(server);
    WBServerSettingsSetUser(server, index, "", true, "", false, false);
    ReloadUsers();
    SelectUserRow(index);
}

void SettingPaneServer::RemoveUser()
{
    if (!HasSettings() || !mSettingsReceived || mSelectedUser < 0)
        return;
    // Copied first because clearing the selection runs the handler, which reassigns mSelectedUser.
    // Pending edits are thus written while the index still belongs to this user.
    const int index = mSelectedUser;
    mUserTable->clearSelection();
    WBServerSettingsRemoveUser(Server(), index);
    ReloadUsers();
    const int count = mUserTable->rowCount();
    // The next user moves up into the removed index. Removing row 2 of 3 leaves two rows, so row 1
    // is asked for; removing the sole user gives -1.
    SelectUserRow(index < count ? index : count - 1);
}

void SettingPaneServer::RestartAlert()
{
    RunAlertPanelWithStyleAndDefaultButton(
        kAlertInformational,
        Tr("SettingPaneServer", "You will need to stop then start the server again for this setting to be applied."),
        QString(), Tr("Default", "OK"), QString(), QString(), 1);
}

void SettingPaneServer::ServerFixedPort()
{
    if (mServerFixedPortChk->isChecked()) {
        mServerFixedPortFld->setEnabled(true);
        mServerFixedPortFld->setText(QString::number(kDefaultFixedPort));
        mServerFixedPortFld->selectAll();
        mServerFixedPortFld->setFocus();
        RestartAlert();
        return;
    }
    // The indexer range depends on the fixed server port, so dropping the port drops the range as
    // well.
    mServerFixedPortFld->setEnabled(false);
    mServerFixedPortFld->clear();
    mIndexerFixedPortRangeChk->setChecked(false);
    for (QLineEdit* field : {mIndexerFixedPortRangeFirstFld, mIndexerFixedPortRangeLastFld}) {
        field->setEnabled(false);
        field->clear();
    }
}

void SettingPaneServer::IndexerFixedPortRange()
{
    if (!mIndexerFixedPortRangeChk->isChecked()) {
        for (QLineEdit* field : {mIndexerFixedPortRangeFirstFld, mIndexerFixedPortRangeLastFld}) {
            field->setEnabled(false);
            field->clear();
        }
        return;
    }
    // setChecked emits no clicked signal, so the handler is called by hand to enable the port
    // field and put in its default.
    if (!mServerFixedPortChk->isChecked()) {
        mServerFixedPortChk->setChecked(true);
        ServerFixedPort();
    }
    mIndexerFixedPortRangeFirstFld->setEnabled(true);
    mIndexerFixedPortRangeFirstFld->setText(QString::number(kDefaultIndexerFirstPort));
    mIndexerFixedPortRangeFirstFld->selectAll();
    mIndexerFixedPortRangeFirstFld->setFocus();
    mIndexerFixedPortRangeLastFld->setEnabled(true);
    mIndexerFixedPortRangeLastFld->setText(QString::number(kDefaultIndexerLastPort));
    RestartAlert();
}

void SettingPaneServer::Stop()
{
    WBSourceInfos infos{};
    WBGetSourceInfos(mSource, &infos);
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning,
        Tr("SettingPaneServer", "Do you really want to quit Wimbrel Server on “%1”?")
            .arg(DisplayNames::LocalizedSourceName(infos.name)),
        Tr("SettingPaneServer",
           "Seeker cannot start it again: to do so, run warden on the server (for example in an ssh session), or "
           "start it with Steward there."),
        Tr("SettingPaneServer", "Quit"), Tr("Default", "Cancel"), QString(), -1);
    // Cancel, or any answer other than the default button, leaves the server running.
    if (answer == kAlertDefaultReturn)
        WBQuitSource(mSource, false, true);
}

void SettingPaneServer::CheckVersion()
{
    // Nothing is shown from here: UpdateStatus reads the published version from the checker on its
    // next tick.
    if (VersionChecker* checker = VersionChecker::Shared())
        checker->CheckNow();
}
