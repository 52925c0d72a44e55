/*
 * Shows how this user's starter is set to run, and changes that by running other programs: the
 * starter itself stores settings, the helper under pkexec handles the system unit.
 * openConfigWindow() comes first, as it builds the widgets the rest uses. load() fills them from
 * the settings and unit files and keeps a snapshot in mLoadedState; edits set mSettingsChanged and
 * mEdited, and apply() gives way if the stored state no longer matches the snapshot.
 * updateControls() sets what is enabled from these flags and from whether the recorded starter
 * runs; a timer repeats it through checkRunning().
 */
#include "serverconfig/serverconfig.h"

#include <signal.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/platform/filespec.h"
#include "foundation/platform/posix/processservicesimp.h"
#include "foundation/platform/posix/sockettable.h"
#include "foundation/platform/processservices.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"

namespace {

constexpr const char* kStringTable = "ServerConfig";
// The help texts of the three start modes, split at "‖"; "%@" is the login name.
constexpr const char* kRunModeHelp =
    "Wimbrel Server does not start by itself: use Start to run it.‖"
    "Wimbrel Server starts automatically when %@ logs in.‖"
    "Wimbrel Server starts automatically when this computer starts, and runs as %@.";
// Shown in the field while the port is automatic, so choosing Fixed starts from a valid number.
constexpr const char* kDefaultFixedPort = "50000";
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;
constexpr const char* kSharedDomain = "com.velmor.Wimbrel";
constexpr const char* kReportProgram = "wimbrelreport";
constexpr int kStopPollMilliseconds = 50;

// Whether pid is a running starter of this user.
bool IsOwnStarter(int pid)
{
    // stop() calls this from its waiting thread, so it must touch no widget or member of the
    // window.
    const std::vector<int> own = FindOwnProcesses(kStarterProcessName);
    return pid > 0 && std::find(own.begin(), own.end(), pid) != own.end();
}

// The running starter the settings shown record; 0 when it does not run.
// A process ID used again by another starter of this user (one with
// settings of its own) does not listen on the recorded port: not this one.
int RecordedStarter()
{
    StarterSettings settings;
    settings.ReadStarterSettings(true, false, false);
    const int pid = settings.mStarterPID;
    // Without a recorded port there is nothing to tell this starter from another by, so it counts
    // as not running.
    if (!IsOwnStarter(pid) || settings.mStarterCurrentPort <= 0)
        return 0;
    const std::vector<unsigned short> ports = ListeningPorts(pid);
    // With process 4120 and port 50000 recorded, the result is 4120 if that process listens on
    // 50000, and 0 if it listens on 50010 alone.
    return std::find(ports.begin(), ports.end(), settings.mStarterCurrentPort) != ports.end() ? pid : 0;
}
// Room a window manager's title bar takes beside the title (icon, buttons).
constexpr int kTitleBarRoom = 120;

// Follows links, so a link whose target is gone counts as absent, unlike the lstat calls in
// load(), which see the link itself.
bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string ProgramFolder(const std::string& program)
{
    const size_t slash = program.rfind('/');
    // "/opt/bin/x" gives "/opt/bin". "/x" gives an empty text, which still works for the callers
    // here, as they add "/" and a name.
    return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
}

// The help page: beside the build tree's programs, else where it is
// installed.
QString HelpPage()
{
    const QString beside =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../Resources/help/steward.html");
    if (QFileInfo::exists(beside))
        return beside;
    // Returned without a check that it exists; BuildWindow() hides the help item when it does not.
    return QStringLiteral(WIMBREL_HELP_DIR "/steward.html");
}

// A server tower on a blue tile, drawn at the size asked for.
QPixmap StewardPixmap(int side)
{
    QPixmap pixmap(side, side);
    // A new pixmap's content is undefined, so the corners outside the rounded tile have to be
    // cleared first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = side;
    QLinearGradient fill(0, 0, 0, s);
    fill.setColorAt(0, QColor(70, 140, 215));
    fill.setColorAt(1, QColor(30, 85, 160));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
    p.setBrush(QColor(255, 255, 255, 225));
    for (int unit = 0; unit < 3; ++unit) {
        // Positions are fractions of the side, so the drawing scales. The boxes start at 0.20,
        // 0.41 and 0.62 and are 0.16 high, which leaves gaps of 0.05; the lights below sit at
        // 0.28, 0.49 and 0.70, the middle of each box.
        const QRectF box(s * 0.22, s * (0.2 + unit * 0.21), s * 0.56, s * 0.16);
        p.drawRoundedRect(box, s * 0.03, s * 0.03);
    }
    p.setBrush(QColor(60, 180, 75));
    for (int unit = 0; unit < 3; ++unit)
        p.drawEllipse(QPointF(s * 0.68, s * (0.28 + unit * 0.21)), s * 0.035, s * 0.035);
    return pixmap;
}

}  // namespace

QIcon WBServerConfig::StewardIcon()
{
    QIcon icon;
    // Each size is painted by itself, so small icons are not scaled down from a large one.
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(StewardPixmap(side));
    return icon;
}

void WBServerConfig::about()
{
    QMessageBox box(QMessageBox::Information, Text("About Steward"), Text("Steward"), QMessageBox::Ok, mWnd);
    box.setObjectName("AboutPanel");
    box.setIconPixmap(StewardPixmap(64));
    box.setInformativeText(Text("Version %1\n\nSets how this computer's Wimbrel Server starts, its port and its "
                                "administrator.")
                               .arg(QStringLiteral(WIMBREL_VERSION)));
    // Runs an event loop of its own until closed, so the timer's checkRunning() goes on behind the
    // box.
    box.exec();
}

// Builds no window: that waits for the first openConfigWindow(), which tells by mWnd being null.
WBServerConfig::WBServerConfig(StewardPaths paths, QObject* parent) : QObject(parent), mPaths(std::move(paths)) {}

WBServerConfig::~WBServerConfig()
{
    // Destroying a std::thread that is still joinable ends the program. The wait is bounded, as
    // the thread started by stop() gives up after kStopWaitMilliseconds.
    if (mStopWait.joinable())
        mStopWait.join();
    // The window has no Qt parent to delete it; the widgets inside it go with it.
    delete mWnd;
}

QString WBServerConfig::Text(const char* english)
{
    // Gives the English text itself when no translation is loaded.
    return QCoreApplication::translate(kStringTable, english);
}

// ---------------------------------------------------------------- window

void WBServerConfig::BuildWindow()
{
    mWnd = new QMainWindow;
    mWnd->setObjectName("WBS Config");
    mWnd->setWindowTitle(Text("Wimbrel Server Configuration"));
    mWnd->setWindowIcon(StewardIcon());
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);

    auto* startBox = new QGroupBox(Text("Start"));
    auto* startLayout = new QVBoxLayout(startBox);
    mStartAutoCheck = new QCheckBox(Text("Start Wimbrel Server automatically"));
    mDaemonCheck = new QCheckBox(Text("As a system service, when the computer starts"));
    mRunModeHelpField = new QLabel;
    mRunModeHelpField->setWordWrap(true);
    startLayout->addWidget(mStartAutoCheck);
    startLayout->addWidget(mDaemonCheck);
    startLayout->addWidget(mRunModeHelpField);
    layout->addWidget(startBox);

    auto* portBox = new QGroupBox(Text("Port"));
    auto* portLayout = new QHBoxLayout(portBox);
    mAutomaticPortRadio = new QRadioButton(Text("Automatic"));
    mFixedPortRadio = new QRadioButton(Text("Fixed:"));
    // The group makes the two buttons exclusive and reports a click on either through one signal.
    auto* matrix = new QButtonGroup(portBox);
    matrix->addButton(mAutomaticPortRadio, 1);
    matrix->addButton(mFixedPortRadio, 2);
    mFixedPortField = new QLineEdit;
    // An empty field still passes the validator as unfinished input, so apply() checks the number
    // again.
    mFixedPortField->setValidator(new QIntValidator(kLowestPort, kHighestPort, mFixedPortField));
    portLayout->addWidget(mAutomaticPortRadio);
    portLayout->addWidget(mFixedPortRadio);
    portLayout->addWidget(mFixedPortField);
    layout->addWidget(portBox);

    auto* userBox = new QGroupBox(Text("Administrator"));
    auto* userLayout = new QFormLayout(userBox);
    mAddUserCheck = new QCheckBox(Text("Add an administrator"));
    mLoginNameField = new QLineEdit;
    mPasswordField = new QLineEdit;
    mPasswordField->setEchoMode(QLineEdit::Password);
    userLayout->addRow(mAddUserCheck);
    userLayout->addRow(Text("Login name:"), mLoginNameField);
    userLayout->addRow(Text("Password:"), mPasswordField);
    mAdministratorNoteField = new QLabel(
        Text("Wimbrel Server has no administrator yet: Start is available once one is added. Type a login name "
             "and a password here, then Apply."));
    mAdministratorNoteField->setObjectName("mAdministratorNoteField");
    mAdministratorNoteField->setWordWrap(true);
    mAdministratorNoteField->setVisible(false);
    userLayout->addRow(mAdministratorNoteField);
    layout->addWidget(userBox);

    mStatusField = new QLabel;
    mApplyField = new QLabel(Text("Stop Wimbrel Server to change its settings."));
    // Its line is kept while hidden: showing it takes no room from the help.
    QSizePolicy keepRoom = mApplyField->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    mApplyField->setSizePolicy(keepRoom);
    layout->addWidget(mStatusField);
    layout->addWidget(mApplyField);

    auto* buttons = new QHBoxLayout;
    mStartButton = new QPushButton(Text("Start"));
    mStopButton = new QPushButton(Text("Stop"));
    mRevertButton = new QPushButton(Text("Revert"));
    mApplyButton = new QPushButton(Text("Apply"));
    buttons->addWidget(mStartButton);
    buttons->addWidget(mStopButton);
    buttons->addStretch();
    buttons->addWidget(mRevertButton);
    buttons->addWidget(mApplyButton);
    layout->addLayout(buttons);
    mWnd->setCentralWidget(central);

    QMenu* fileMenu = mWnd->menuBar()->addMenu(Text("&File"));
    // Closing the last window ends the application, which is Qt's default, so no separate quit is
    // needed.
    fileMenu->addAction(Text("&Quit"), QKeySequence::Quit, mWnd, [this] { mWnd->close(); });
    QMenu* helpMenu = mWnd->menuBar()->addMenu(Text("&Help"));
    QAction* help = helpMenu->addAction(Text("Steward Help"), QKeySequence::HelpContents, this, [] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(HelpPage()));
    });
    help->setObjectName("help");
    help->setVisible(QFileInfo::exists(HelpPage()));
    QAction* troubleshoot = helpMenu->addAction(Text("Troubleshooting…"), this, [this] { troubleshooting(); });
    troubleshoot->setObjectName("troubleshooting");
    // The problem-report program is not part of this product: the item
    // shows only where one is installed.
    troubleshoot->setVisible(access((ProgramFolder(mPaths.starter) + "/" + kReportProgram).c_str(), X_OK) == 0);
    helpMenu->addSeparator();
    helpMenu->addAction(Text("About Steward"), this, [this] { about(); })->setObjectName("about");

    // clicked, idClicked and textEdited are sent for the user's own actions, not for setChecked()
    // or setText(). load() can therefore fill the widgets without marking them as edited; a switch
    // to toggled or textChanged would break that.
    connect(mStartAutoCheck, &QCheckBox::clicked, this, [this] { changeStartMode(); });
    connect(mDaemonCheck, &QCheckBox::clicked, this, [this] { changeStartMode(); });
    connect(matrix, &QButtonGroup::idClicked, this, [this] { changeConnectMode(); });
    connect(mAddUserCheck, &QCheckBox::clicked, this, [this] { clickAddUser(); });
    for (QLineEdit* field : {mFixedPortField, mLoginNameField, mPasswordField})
        connect(field, &QLineEdit::textEdited, this, [this] {
            // Once both flags are set, further keystrokes skip MarkEdited(), whose
            // updateControls() looks through the running processes. Both are tested because load()
            // can set mSettingsChanged while mEdited is still false.
            if (!mSettingsChanged || !mEdited)
                MarkEdited();
        });
    connect(mRevertButton, &QPushButton::clicked, this, [this] { revert(); });
    connect(mApplyButton, &QPushButton::clicked, this, [this] { apply(); });
    connect(mStartButton, &QPushButton::clicked, this, [this] { start(); });
    connect(mStopButton, &QPushButton::clicked, this, [this] { stop(); });

    // The order of the parts matters: ModeShown() is the index, so 0 is by hand, 1 at login and 2
    // at boot.
    mRunModeHelpStrings = QString::fromUtf8(kRunModeHelp).split(QString::fromUtf8("‖"));
}

void WBServerConfig::openConfigWindow()
{
    const bool first = !mWnd;
    if (first) {
        BuildWindow();
        mTimer = new QTimer(this);
        connect(mTimer, &QTimer::timeout, this, [this] { checkRunning(); });
        mTimer->start(kCheckRunningSeconds * 1000);
    }
    // Comes after BuildWindow(), since it writes to the widgets, and runs on later calls too, so
    // that the window follows the stored settings.
    load();
    if (first) {
        // The whole title in the window manager's title bar.
        mWnd->setMinimumWidth(mWnd->fontMetrics().horizontalAdvance(mWnd->windowTitle()) + kTitleBarRoom);
        // Sizing waits for load(), which sets the help text and may show the administrator note;
        // FitToTexts() then works from the real width.
        mWnd->adjustSize();
        FitToTexts();
        // Puts centre on centre: with an available area of 1920 by 1080 and a window of 400 by
        // 500, the corner goes to (959 - 199, 539 - 249) = (760, 290).
        if (const QScreen* screen = mWnd->screen())
            mWnd->move(screen->availableGeometry().center() - mWnd->rect().center());
    }
    mWnd->show();
    mWnd->raise();
    mWnd->activateWindow();
}

// ---------------------------------------------------------------- state

void WBServerConfig::load()
{
    // While this is set, MarkChanged() returns at once.
    mLoading = true;
    StarterSettings settings;
    CFileSpec settingsFile;
    const bool fileExists = settings.GetSettingsSpec(true, false, settingsFile);
    // The read stands first in the condition, so it runs whether or not the file exists; readable
    // needs both.
    const bool readable = settings.ReadStarterSettings(true, false, false) && fileExists;

    mCurrentRunningModeInvalid = false;
    const std::string systemUnit = mPaths.SystemUnitFile();
    struct stat unitInfo {};
    // Must list the same values in the same order as StoredNow(), because apply() compares the
    // two.
    mLoadedState = {readable,
                    settings.mDisableLaunchAtStartup,
                    settings.mStarterPortRangeFirst,
                    settings.mStarterPortRangeLast,
                    settings.mUsers.empty(),
                    lstat(systemUnit.c_str(), &unitInfo) == 0};
    // A unit that runs another user's starter is not this user's mode.
    const std::string unitUser = UnitFileUser(systemUnit);
    // A unit whose user cannot be told, where unitUser is empty, is not counted as another user's
    // and so falls under mode 2 below.
    mOtherUsersSystemUnit =
        lstat(systemUnit.c_str(), &unitInfo) == 0 && !unitUser.empty() && unitUser != CurrentLoginName();
    if (!mOtherUsersSystemUnit && lstat(systemUnit.c_str(), &unitInfo) == 0) {
        mCurrentRunningMode = 2;
        // Only root may own what the system starts at boot.
        if (unitInfo.st_uid != 0 || !S_ISREG(unitInfo.st_mode))
            mSettingsChanged = mCurrentRunningModeInvalid = true;
    } else {
        // Without settings to read, starting at login is what is proposed.
        mCurrentRunningMode = readable && settings.mDisableLaunchAtStartup ? 0 : 1;
    }

    mStartAutoCheck->setChecked(mCurrentRunningMode != 0);
    mDaemonCheck->setChecked(mCurrentRunningMode == 2);

    // One bound other than 0 is enough for a fixed port, and the first bound is the one shown: a
    // range from 50000 to 50010 appears as Fixed with 50000.
    if (readable && (settings.mStarterPortRangeFirst != 0 || settings.mStarterPortRangeLast != 0)) {
        mFixedPortRadio->setChecked(true);
        mFixedPortField->setText(QString::number(settings.mStarterPortRangeFirst));
    } else {
        mAutomaticPortRadio->setChecked(true);
        mFixedPortField->setText(kDefaultFixedPort);
    }
    mLoading = false;

    // From here on mLoading is off, so that the clickAddUser() call below gets through
    // MarkChanged() and sets mSettingsChanged. That keeps Start disabled until an administrator is
    // there.
    mNoAdministrator = settings.mUsers.empty();
    mChangedByLoading = false;
    if (mNoAdministrator) {
        mAddUserCheck->setChecked(true);
        // setChecked() sends no clicked signal, hence the direct call. The flag makes
        // clickAddUser() use MarkChanged() instead of MarkEdited(), so mEdited does not claim a
        // change by the user.
        mLoadingUsers = true;
        clickAddUser();
        mLoadingUsers = false;
        // Not the user's change: once an administrator is there, the
        // window follows the settings again.
        mChangedByLoading = !mEdited;
    }

    if (mCurrentRunningMode != 0) {
        const CProcessServicesImp services(mPaths.systemUnitFolder);
        bool installed = false, matches = false, writable = false;
        services.CheckStartupProcess(CFileSpec(mPaths.starter, false), kStarterLabel, mCurrentRunningMode == 2,
                                     installed, matches, writable);
        // An entry for a different program or form is treated like a bad unit: the mode is shown
        // but has to be applied again. A missing entry changes nothing here.
        if (installed && !matches)
            mSettingsChanged = mCurrentRunningModeInvalid = true;
    }
    // Can call load() once more if an administrator was added since the read above; with one
    // found, mNoAdministrator is false and the repetition ends.
    checkRunning();
}

// Reads afresh what load() keeps in mLoadedState and touches no widget. The recorded process ID
// and current port are left out, so a starter that merely started or stopped does not look like
// changed settings.
WBServerConfig::StoredState WBServerConfig::StoredNow() const
{
    StarterSettings settings;
    CFileSpec settingsFile;
    const bool fileExists = settings.GetSettingsSpec(true, false, settingsFile);
    const bool readable = settings.ReadStarterSettings(true, false, false) && fileExists;
    struct stat unitInfo {};
    return {readable,
            settings.mDisableLaunchAtStartup,
            settings.mStarterPortRangeFirst,
            settings.mStarterPortRangeLast,
            settings.mUsers.empty(),
            lstat(mPaths.SystemUnitFile().c_str(), &unitInfo) == 0};
}

// Returns 0 for by hand, 1 for at login and 2 for the system service. The service box counts only
// while automatic start is ticked.
int WBServerConfig::ModeShown() const
{
    if (!mStartAutoCheck->isChecked())
        return 0;
    return mDaemonCheck->isChecked() ? 2 : 1;
}

void WBServerConfig::checkRunning()
{
    // An administrator added meanwhile by other means (the starter run by
    // hand): what Start waited for is there.
    if (mNoAdministrator && mChangedByLoading && !mStopping) {
        StarterSettings settings;
        settings.ReadStarterSettings(true, false, false);
        if (!settings.mUsers.empty()) {
            // load() sets this flag but does not clear it, and it ticks the administrator box but
            // does not untick it, so both are reset here first. An edit by the user clears
            // mChangedByLoading, which keeps this branch from discarding it.
            mSettingsChanged = false;
            mAddUserCheck->setChecked(false);
            load();
            return;
        }
    }
    updateControls();
}

void WBServerConfig::updateControls()
{
    // A starter that was stopped, or that another program ended, is not
    // left a zombie of this process.
    ReapEndedChildren(mLaunchedStarters);
    const bool running = RecordedStarter() > 0;
    const size_t indexers = FindOwnProcesses(kIndexerProcessName).size();

    // Done before ModeShown() is read, so the two boxes agree. setChecked() sends no clicked
    // signal, so this does not mark an edit or call back here.
    if (!mStartAutoCheck->isChecked())
        mDaemonCheck->setChecked(false);
    const int mode = ModeShown();

    mStartAutoCheck->setEnabled(!running);
    mDaemonCheck->setEnabled(!running && mode != 0);
    mAutomaticPortRadio->setEnabled(!running);
    mFixedPortRadio->setEnabled(!running);
    mFixedPortField->setEnabled(!running);
    mAddUserCheck->setEnabled(!running);
    mLoginNameField->setEnabled(!running && mAddUserCheck->isChecked());
    mPasswordField->setEnabled(!running && mAddUserCheck->isChecked());

    QString help = mode < mRunModeHelpStrings.size() ? mRunModeHelpStrings[mode] : QString();
    const std::string login = CurrentLoginName();
    if (!login.empty())
        help.replace("%@", QString::fromStdString(login));
    mRunModeHelpField->setText(help);
    mApplyField->setVisible(running);
    const bool noteShown = mNoAdministrator && !running;
    // isVisibleTo() tells whether the note would show once the window does; isVisible() would be
    // false before the first show(). The window is measured again just when the note changes.
    if (mAdministratorNoteField->isVisibleTo(mWnd) != noteShown) {
        mAdministratorNoteField->setVisible(noteShown);
        FitToTexts();
    }

    mRevertButton->setEnabled(mSettingsChanged && !running);
    mApplyButton->setEnabled(mSettingsChanged && !running);
    // Start and Apply exclude each other: unapplied changes hold Start back, so the starter does
    // not run with settings other than those shown.
    mStartButton->setEnabled(!running && !mSettingsChanged);
    // mStopping keeps Stop disabled during the wait, although the starter still counts as running.
    mStopButton->setEnabled(running && !mStopping);

    QString status = running ? Text("Running") : Text("Not running");
    if (indexers == 1)
        status += Text(" (1 active index)");
    else if (indexers > 1)
        status += Text(" (%1 active indices)").arg(indexers);
    mStatusField->setText(status);
}

void WBServerConfig::FitToTexts()
{
    // Qt's smallest window leaves out what wrapped texts need for their
    // height: the window is kept as high as they need at its smallest width,
    // and grows when a note shows.
    QWidget* central = mWnd->centralWidget();
    QLayout* layout = central->layout();
    // Drops the sizes the layout has cached, so that a note just shown or hidden is measured.
    layout->invalidate();
    layout->activate();
    // The height the window needs beyond the central widget, such as the menu bar.
    const int frame = mWnd->height() - central->height();
    // The least width the central widget can get. With a window minimum of 400, both window and
    // central widget 420 wide and a layout minimum of 350, it is max(350, 400 - 0) = 400. Wrapped
    // texts are tallest there, so a height that fits at 400 also fits when wider.
    const int narrowest = std::max(layout->totalMinimumSize().width(), mWnd->minimumWidth() - (mWnd->width() - central->width()));
    const int needed =
        (layout->hasHeightForWidth() ? layout->totalHeightForWidth(narrowest) : layout->totalMinimumSize().height()) +
        frame;
    mWnd->setMinimumHeight(needed);
    // Grows the window when needed but does not shrink it, so a height the user chose is kept.
    if (mWnd->height() < needed)
        mWnd->resize(mWnd->width(), needed);
}

void WBServerConfig::MarkChanged()
{
    // Filling the widgets is not a change.
    if (mLoading)
        return;
    mSettingsChanged = true;
    updateControls();
}

void WBServerConfig::MarkEdited()
{
    // Set before MarkChanged(), whose updateControls() renews the controls. Clearing
    // mChangedByLoading stops checkRunning() from reloading over what the user has begun.
    mEdited = true;
    mChangedByLoading = false;
    MarkChanged();
}

void WBServerConfig::changeStartMode()
{
    // The updateControls() this leads to also unticks the service box when automatic start is off,
    // and changes the help text to the new mode.
    MarkEdited();
}

void WBServerConfig::changeConnectMode()
{
    MarkEdited();
}

void WBServerConfig::clickAddUser()
{
    // Loading ticks the box itself when the settings hold no user.
    if (mLoading || mLoadingUsers)
        MarkChanged();
    else
        MarkEdited();
}

void WBServerConfig::revert()
{
    // Both flags go before load(): it may set mSettingsChanged again for a bad unit or a missing
    // administrator, and it works out mChangedByLoading from mEdited.
    mSettingsChanged = false;
    mEdited = false;
    load();
}

// ---------------------------------------------------------------- apply

void WBServerConfig::apply()
{
    // The checks of the input come first and run no program, so a refusal leaves the stored
    // settings and the window's entries as they are.
    const bool addUser = mAddUserCheck->isChecked();
    const std::string login = mLoginNameField->text().toStdString();
    const std::string password = mPasswordField->text().toStdString();
    if (addUser && login.empty()) {
        Alert(Text("The Login Name should not be empty"), QString());
        return;
    }
    if (addUser && password.empty()) {
        Alert(Text("The Password should not be empty"), QString());
        return;
    }
    std::string fixedPort;
    if (mFixedPortRadio->isChecked()) {
        bool ok = false;
        // An empty text gives 0 with ok false, so it is refused as well.
        const int port = mFixedPortField->text().toInt(&ok);
        if (!ok || port < kLowestPort || port > kHighestPort) {
            Alert(Text("The port should be a number from 1 to 65535"), QString());
            return;
        }
        // Going through the number drops leading zeros: "0080" becomes "80". With Automatic
        // chosen, fixedPort stays empty.
        fixedPort = std::to_string(port);
    }
    const int mode = ModeShown();
    // Started since the window last looked (at login, by a client): its
    // settings change only while it is stopped.
    if (RecordedStarter() > 0) {
        Alert(Text("Wimbrel Server is running"), Text("Stop Wimbrel Server to change its settings, then Apply."));
        updateControls();
        return;
    }
    // Another program (a second window, the starter run by hand) changed
    // what this window shows: applying it would undo that change unseen.
    if (StoredNow() != mLoadedState) {
        Alert(Text("The settings were changed by another program"),
              Text("The window now shows them: make your changes again, then Apply."));
        revert();
        return;
    }

    // A failed or cancelled privileged step stops here: the window stays
    // changed, so the mode asked for is never taken as applied.
    if (mode == 2 && (mCurrentRunningMode != 2 || mCurrentRunningModeInvalid)) {
        if (!RunHelper("install"))
            return;
    } else if (mode != 2 && (mCurrentRunningMode == 2 || mCurrentRunningModeInvalid) &&
               Exists(mPaths.SystemUnitFile()) && !mOtherUsersSystemUnit) {
        if (!RunHelper("remove"))
            return;
    }

    // The starter gets the path of a file instead of the password, because other users can read a
    // command line in the process list. The object has to stay in scope until execute() below has
    // returned.
    OneShotSecretFile passwordFile;
    if (addUser) {
        std::string reason;
        if (!passwordFile.Create(password, reason)) {
            Alert(Text("The password could not be handed to Wimbrel Server"), QString::fromStdString(reason));
            return;
        }
    }
    const std::vector<std::string> arguments =
        StarterApplyArguments(mode, fixedPort, addUser ? login : std::string(), passwordFile.Path());
    if (!execute(mPaths.starter, arguments, false)) {
        // A starter run that failed may have stored part of what this window
        // gave it: not another program's change.
        mLoadedState = StoredNow();
        return;
    }
    mLastStarterArguments = arguments;
    // The administrator is added: the next apply adds no one unless asked.
    mPasswordField->clear();
    if (addUser) {
        mAddUserCheck->setChecked(false);
        mLoginNameField->clear();
    }

    // Cleared before load(), which sets them again if the unit or the administrator still needs
    // attention.
    mCurrentRunningModeInvalid = false;
    mSettingsChanged = false;
    mEdited = false;
    load();
}

bool WBServerConfig::RunHelper(const std::string& operation)
{
    // The order is the helper's own: operation, label, program, user. has_value() is the test
    // because a success with empty output is still a success.
    return execute(mPaths.helper, {operation, kStarterLabel, mPaths.starter, CurrentLoginName()}, true)
        .has_value();
}

// Returns the tool's output on success. Otherwise the result is empty and the user has already
// been told why, except after a cancelled authorization, so callers show no message of their own.
std::optional<std::string> WBServerConfig::execute(const std::string& tool, const std::vector<std::string>& arguments,
                                                   bool asRoot)
{
    // Checked before anything is run; false and -1 stand for a pkexec that did not start.
    if (asRoot && !Exists(mPaths.pkexec)) {
        const PrivilegedFailure failure = DescribePkexecFailure(false, -1, std::string());
        Alert(Text("An authorization error occurred"), QString::fromStdString(failure.reason + "\n" + failure.remedy));
        return std::nullopt;
    }
    for (const std::string& path : std::vector{tool}) {
        if (!Exists(path)) {
            Alert(Text("Can't execute command"), Text("Path = %1").arg(QString::fromStdString(path)));
            return std::nullopt;
        }
    }
    if (!asRoot) {
        const ToolResult result = RunTool(tool, arguments);
        if (!result.started) {
            Alert(Text("Can't execute command"), Text("Path = %1").arg(QString::fromStdString(tool)));
            return std::nullopt;
        }
        if (result.exitStatus != 0) {
            // The program's own sentence says what failed and what to do.
            Alert(Text("The settings could not be applied"), QString::fromLocal8Bit(result.errors).trimmed());
            return std::nullopt;
        }
        return result.output;
    }
    // pkexec takes the program to run as its first argument, followed by that program's own
    // arguments.
    std::vector<std::string> all{tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ToolResult result = RunTool(mPaths.pkexec, all);
    if (result.started && result.exitStatus == 0)
        return result.output;
    // A cancelled authorization is the user's own choice and gets no message.
    if (!result.started || result.exitStatus != kAuthorizationCancelled) {
        // What failed and why, what the user can do, and pkexec's own words.
        const PrivilegedFailure failure = DescribePkexecFailure(result.started, result.exitStatus, result.errors);
        QString message = QString::fromStdString(failure.reason + "\n" + failure.remedy);
        const QString said = QString::fromLocal8Bit(result.errors).trimmed();
        if (!said.isEmpty())
            message += "\n\n" + Text("pkexec: %1").arg(said);
        Alert(Text("An authorization error occurred"), message);
    }
    return std::nullopt;
}

void WBServerConfig::Alert(const QString& title, const QString& message)
{
    // NoButton leaves out the standard buttons, so the one added below is the single way to
    // answer; exec() holds the caller until the box is closed.
    QMessageBox alert(QMessageBox::Warning, mWnd ? mWnd->windowTitle() : QString(), title, QMessageBox::NoButton,
                      mWnd);
    alert.setInformativeText(message);
    alert.addButton(Text("Cancel"), QMessageBox::RejectRole);
    alert.exec();
}

// ---------------------------------------------------------------- start, stop

void WBServerConfig::start()
{
    // Takes in what changed since the last look, so the choice below starts from the current
    // files.
    load();
    bool started = false;
    if (mPaths.SystemdRuns()) {
        const CProcessServicesImp services(mPaths.systemUnitFolder);
        const std::string unit = std::string(kStarterLabel) + ".service";
        // A user unit is tried first, as it needs no authorization. The daemon-reload makes
        // systemd read a unit file written or changed since it last looked.
        if (Exists(services.UnitFolder(false) + "/" + unit)) {
            RunTool(mPaths.systemctl, {"--user", "daemon-reload"});
            const ToolResult result = RunTool(mPaths.systemctl, {"--user", "start", unit});
            started = result.started && result.exitStatus == 0;
        } else if (Exists(mPaths.SystemUnitFile())) {
            started = RunHelper("start");
        }
    }
    // Reached without systemd, without a unit, or when the unit could not be started: the starter
    // then runs as a child of this program.
    if (!started)
        LaunchStarterDirectly();
    // The starter may not have recorded its port yet and can still show as not running; the
    // timer's next check catches up.
    updateControls();
}

bool WBServerConfig::LaunchStarterDirectly()
{
    if (!Exists(mPaths.starter)) {
        Alert(Text("Can't execute command"), Text("Path = %1").arg(QString::fromStdString(mPaths.starter)));
        return false;
    }
    const int pid = GetProcessServices()->LaunchProcess(CFileSpec(mPaths.starter, false), {}, true);
    // Kept so that updateControls() can collect the child's exit status once it ends. A starter
    // run by systemd is no child of this process and is not listed.
    if (pid > 0)
        mLaunchedStarters.push_back(pid);
    return pid != 0;
}

void WBServerConfig::stop()
{
    // A second click while the first waits does nothing: the window's
    // thread never waits for the starter.
    if (mStopping)
        return;
    // Only the starter of the settings shown, by the process ID it recorded
    // there: it stops the indexes it launched; any other starter of this
    // user, with settings of its own, is left alone.
    const int pid = RecordedStarter();
    // The test matters: kill() with 0 signals the caller's whole process group, this program
    // included. With no starter found, the thread below ends its loop at once and just has the
    // window loaded again.
    if (pid > 0)
        kill(pid, SIGTERM);
    mStopping = true;
    mStopButton->setEnabled(false);
    // The wait before has ended (it cleared mStopping): its thread is done.
    if (mStopWait.joinable())
        mStopWait.join();
    QPointer<WBServerConfig> self(this);
    mStopWait = std::thread([self, pid] {
        QElapsedTimer waited;
        waited.start();
        // Ends when the starter is gone or when kStopWaitMilliseconds have passed; no stronger
        // signal follows.
        while (pid > 0 && waited.elapsed() < kStopWaitMilliseconds && IsOwnStarter(pid))
            QThread::msleep(kStopPollMilliseconds);
        // Widgets may be used only in the window's thread, so the result is queued there instead
        // of being handled in this one.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self)
                    return;
                // Cleared before updateControls(), so that Stop is available again if the starter
                // outlived the wait.
                self->mStopping = false;
                self->updateControls();
                self->load();
            },
            Qt::QueuedConnection);
    });
}

// ---------------------------------------------------------------- troubleshooting

void WBServerConfig::troubleshooting()
{
    CPreferences shared(kSharedDomain);
    shared.SetString("relaunchAppName", QCoreApplication::applicationName().toStdString());
    shared.SetBool("dontQuitApp", true);
    // Writes the two values out before the report program starts, since that is a separate process
    // and reads what is stored.
    shared.Synchronize();
    // The problem-report program is not part of this product: without it
    // nothing happens.
    const std::string report = ProgramFolder(mPaths.starter) + "/" + kReportProgram;
    if (access(report.c_str(), X_OK) == 0)
        RunTool(report, {});
}
