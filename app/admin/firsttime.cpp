/*
 * Leads a new user from choosing folders to a first index. RunFirstTime shows the welcome window,
 * sends the chosen folders to the collection with AddLocations and watches the indexing in
 * RunProgress; IndexFolders does the last two steps for folders it is given, after waiting for the
 * server. The waiting is done in nested event loops, so the windows stay alive, and the button
 * slots mostly just set flags that the waiting code reads. The index's last update date is noted
 * before folders are added, because only a later date shows that the new folders were dealt with.
 */
#include "app/admin/firsttime.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QSet>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

#include "app/admin/settingscontroller.h"
#include "app/shell/modalscope.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/formatters.h"

namespace {

// In seconds, as the settings call takes it; the other times here are in milliseconds.
constexpr int kSettingsSeconds = 10;
constexpr int kProgressMilliseconds = 1000;
// How long the first status of the index may take to come.
constexpr int kFirstStatusMilliseconds = 10000;
// How long a server started for the first index may take to list it.
constexpr int kServerStartMilliseconds = 120000;
// Every file type, invisible files left out.
constexpr uint32_t kAllFileTypes = 0xFFFFFFFFu;

QString Text(const char* table, const char* english)
{
    return QCoreApplication::translate(table, english);
}

// Replaces the "%@" of a text one by one.
QString Fill(QString text, const QStringList& values)
{
    // Values go in from left to right: "%@ files of %@" with 5 and 20 gives "5 files of 20".
    // Values left over are dropped, and a "%@" without a value stays as it is.
    for (const QString& value : values) {
        const qsizetype at = text.indexOf(QLatin1String("%@"));
        if (at < 0)
            break;
        text.replace(at, 2, value);
    }
    return text;
}

// Runs the event loop for a while.
void Wait(int milliseconds)
{
    // Windows are painted and buttons work during the wait, so flags such as mProgressDone can
    // change before it returns.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The progress window: closing it asks first.
class ProgressDialog : public QDialog {
public:
    std::function<void()> mClose;
    // Escape and the window's close box both end up here. The base method is not called, so the
    // window stays open until the code that waits for mProgressDone hides it.
    void reject() override
    {
        if (mClose)
            mClose();
    }
};

}  // namespace

FirstTime::FirstTime(WBSearchCenterRef center, UserDefaults& defaults, bool shouldHaveLocalIndexer)
    : mCenter(center), mDefaults(defaults), mShouldHaveLocalIndexer(shouldHaveLocalIndexer)
{
}

FirstTime::~FirstTime()
{
    // Both windows are made without a parent, so no other widget deletes them.
    delete mWelcomeWnd;
    delete mProgressWnd;
}

// Above 200 the content is being indexed, below that the names. The count of names is added only
// once there is one, so the zeroed progress shown at the start gives a plain title.
QString FirstTime::ProgressTitle(const WBIndexingProgress& progress, const QString& folderName)
{
    if (progress.status > 200)
        return Fill(Text("IndexingProgress", "Indexing file content in “%@”"), {folderName});
    QString title = Fill(Text("IndexingProgress", "Indexing file names in “%@”"), {folderName});
    if (progress.itemsDone > 0)
        title += Fill(Text("IndexingProgress", " (%@)"), {IntegerFormatter::StringForIntValue(progress.itemsDone)});
    return title;
}

QString FirstTime::ProgressCaption(const WBIndexingProgress& progress)
{
    if (progress.status > 200) {
        QString caption = Fill(Text("IndexingProgress", "%@ files of %@"),
                               {IntegerFormatter::StringForIntValue(progress.itemsDone),
                                IntegerFormatter::StringForIntValue(progress.itemsTotal)});
        // The remaining time is added only when there is an estimate above zero.
        if (progress.timeRemaining > 0)
            caption = Fill(Text("IndexingProgress", "%@ - %@"),
                           {caption, DurationEstimator::StringForDuration(progress.timeRemaining)});
        return caption;
    }
    if (progress.itemsNextPhase > 0)
        return Fill(Text("IndexingProgress", "Preparing content indexing for %@ eligible files"),
                    {IntegerFormatter::StringForIntValue(progress.itemsNextPhase)});
    // A null string means there is nothing new to say; ShowProgress then leaves the former caption
    // in place.
    return QString();
}

// Ends at a status from 1 to 100, if the index was updated after the noted date or the status is
// 1, which RunProgress reports as a full disk. With 500 noted, status 50 goes on at date 500 and
// ends at 501; status 150 goes on whatever the date. Without the date, the idle state from before
// the folders were added would end the wait at once.
bool FirstTime::ProgressEnds(const WBIndexingProgress& progress, int32_t notedUpdateDate)
{
    // Status 0: no status has come yet.
    return progress.status > 0 && progress.status <= 100 &&
           (progress.lastUpdateDate > notedUpdateDate || progress.status == 1);
}

// Of these keys, FirstTimeAssistantRun is the one RunFirstTime tests to stay away on later starts.
void FirstTime::SetFirstTimeFlags()
{
    for (const char* key : {"FirstTimeAssistantRun", "Wimbrel3Flag", "Wimbrel3.2Flag"})
        mDefaults.SetBool(key, true);
    mDefaults.Synchronize();
}

// Reads the settings held for the collection, so they must have been fetched before. A location
// that is switched off, or whose details cannot be got, does not count.
bool FirstTime::HasEnabledLocation(WBCollectionRef collection) const
{
    const int32_t count = WBCollectionSettingsCountIndexedLocations(collection);
    for (int32_t location = 0; location < count; ++location) {
        bool enabled = false;
        if (WBCollectionSettingsIndexedLocationGetInfo(collection, location, &enabled, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr) &&
            enabled)
            return true;
    }
    return false;
}

void FirstTime::BuildWelcome()
{
    mWelcomeWnd = new QDialog;
    mWelcomeWnd->setObjectName("mWelcomeWnd");
    mWelcomeWnd->setWindowTitle(Text("Welcome", "Welcome"));
    auto* layout = new QVBoxLayout(mWelcomeWnd);
    // The marks "[NSApp]" here and "%@" in mWelcomeText2 are filled in by RunFirstTime, so the
    // texts must keep them until then.
    mWelcomeTitle = new QLabel(Text("Welcome", "Welcome to [NSApp]"));
    mWelcomeTitle->setObjectName("mWelcomeTitle");
    QFont big = mWelcomeTitle->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    mWelcomeTitle->setFont(big);
    auto* text = new QLabel(Text("Welcome", "Choose the folders whose documents you want to find. Their files will "
                                            "be indexed, by name first, then by content."));
    text->setWordWrap(true);
    mWelcomeText2 = new QLabel(Text("Welcome", "You can change the indexed folders later in %@."));
    mWelcomeText2->setObjectName("mWelcomeText2");
    mWelcomeText2->setWordWrap(true);
    mWelcomeFilesTable = new QListWidget;
    mWelcomeFilesTable->setObjectName("mWelcomeFilesTable");
    mSelectFolderButton = new QPushButton(Text("Welcome", "Add Folder…"));
    mSelectFolderButton->setObjectName("mSelectFolderButton");
    auto* quitButton = new QPushButton(Text("Welcome", "Quit"));
    quitButton->setObjectName("quit");
    auto* skipButton = new QPushButton(Text("Welcome", "Skip"));
    skipButton->setObjectName("skip");
    mIndexButton = new QPushButton(Text("Welcome", "Index"));
    mIndexButton->setObjectName("mIndexButton");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mSelectFolderButton);
    buttons->addStretch(1);
    buttons->addWidget(quitButton);
    buttons->addWidget(skipButton);
    buttons->addWidget(mIndexButton);
    layout->addWidget(mWelcomeTitle);
    layout->addWidget(text);
    layout->addWidget(mWelcomeFilesTable, 1);
    layout->addWidget(mWelcomeText2);
    layout->addLayout(buttons);
    mWelcomeWnd->resize(520, 360);

    // An auto-default button would take Return whenever it has the focus. Without that, Return
    // goes to the one default button: Add Folder first, then Index once filesTableChanged has
    // switched over.
    for (QPushButton* button : {mSelectFolderButton, quitButton, skipButton, mIndexButton})
        button->setAutoDefault(false);
    mSelectFolderButton->setDefault(true);
    mIndexButton->setEnabled(false);
    connect(mSelectFolderButton, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(mWelcomeWnd, Text("Welcome", "Choose a Folder"),
                                                                 QDir::homePath(), QFileDialog::DontUseNativeDialog);
        // The path is empty when the chooser is cancelled.
        if (!folder.isEmpty())
            AddFolder(folder);
    });
    connect(quitButton, &QPushButton::clicked, this, &FirstTime::quit);
    connect(skipButton, &QPushButton::clicked, this, &FirstTime::skip);
    connect(mIndexButton, &QPushButton::clicked, this, &FirstTime::index);
}

void FirstTime::BuildProgress()
{
    auto* window = new ProgressDialog;
    window->mClose = [this] { closeProgress(); };
    mProgressWnd = window;
    mProgressWnd->setObjectName("mProgressWnd");
    mProgressWnd->setWindowTitle(Text("IndexingProgress", "Indexing"));
    auto* layout = new QVBoxLayout(mProgressWnd);
    mProgressTitle = new QLabel;
    mProgressTitle->setObjectName("mProgressTitle");
    mProgressBar = new QProgressBar;
    mProgressBar->setObjectName("mProgressBar");
    // A range of 0 to 0 shows a busy bar without a value, until ShowProgress knows a total.
    mProgressBar->setRange(0, 0);
    mProgressBar->setTextVisible(false);
    mProgressCaption = new QLabel;
    mProgressCaption->setObjectName("mProgressCaption");
    auto* close = new QPushButton(Text("IndexingProgress", "Start Searching"));
    close->setObjectName("closeProgress");
    close->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addWidget(mProgressTitle);
    layout->addWidget(mProgressBar);
    layout->addWidget(mProgressCaption);
    layout->addLayout(buttons);
    mProgressWnd->resize(460, 140);
    connect(close, &QPushButton::clicked, this, &FirstTime::closeProgress);
}

void FirstTime::AddFolder(const QString& path)
{
    // "/home/docs/" and "/home/docs" become the same text, so the exact search below finds a
    // folder that is already listed.
    const QString folder = QDir::cleanPath(path);
    if (!mWelcomeFilesTable->findItems(folder, Qt::MatchExactly).isEmpty())
        return;
    mWelcomeFilesTable->addItem(folder);
    filesTableChanged();
}

void FirstTime::filesTableChanged()
{
    // The switch is made once: after the first folder the Index button is enabled and further
    // calls return here.
    if (mWelcomeFilesTable->count() == 0 || mIndexButton->isEnabled())
        return;
    // The first folder: Return now means Index.
    mSelectFolderButton->setDefault(false);
    mIndexButton->setEnabled(true);
    mIndexButton->setDefault(true);
}

void FirstTime::skip()
{
    // Index and Skip both accept the dialog; this flag is what tells them apart after exec()
    // returns.
    mSkipping = true;
    mWelcomeWnd->accept();
}

void FirstTime::index()
{
    mSkipping = false;
    mWelcomeWnd->accept();
}

void FirstTime::quit()
{
    // Only noted here; RunFirstTime quits the application after the window is gone.
    mAborted = true;
    mWelcomeWnd->reject();
}

void FirstTime::closeProgress()
{
    // Saying yes just sets the flag. The loop in RunProgress or IndexFolders sees it on its next
    // turn and hides the window, while the server goes on indexing.
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertInformational,
        Text("IndexingProgress",
             "If you begin searching now, indexing will continue in the background, and you will only find within "
             "file names and the already indexed documents."),
        Text("IndexingProgress", "Also, note that searching before indexing is finished may be much slower."),
        Text("IndexingProgress", "Search anyway"), Text("IndexingProgress", "Continue indexing"), QString(), 1);
    if (answer == kAlertDefaultReturn)
        mProgressDone = true;
}

// Works on the collection's settings as last read and sends them back whole, so both callers make
// sure that they were read first.
void FirstTime::AddLocations(WBCollectionRef collection, const QStringList& folders)
{
    for (const QString& folder : folders) {
        // Gives the new number of locations, so the added one has the index count - 1: a result of
        // 3 means index 2. With 0 or less nothing was added and the folder is skipped.
        const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
        if (count <= 0)
            continue;
        // Kept in a variable so that the bytes behind constData() live through the call.
        const QByteArray path = folder.toUtf8();
        WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, path.constData(), kAllFileTypes,
                                                   false);
    }
    WBSetCollectionSettings(collection);
}

void FirstTime::ShowProgress(const WBIndexingProgress& progress, const QString& folderName)
{
    mProgressTitle->setText(ProgressTitle(progress, folderName));
    const QString caption = ProgressCaption(progress);
    if (!caption.isNull())
        mProgressCaption->setText(caption);
    if (progress.status > 200) {
        // A total of 0 would give the range 0 to 0, which is the busy bar again. The value is
        // capped at the total because QProgressBar ignores one outside its range: 12 done of 10
        // shows 10.
        mProgressBar->setRange(0, std::max(progress.itemsTotal, 1));
        mProgressBar->setValue(std::min(progress.itemsDone, progress.itemsTotal));
    }
}

void FirstTime::RunProgress(WBCollectionRef collection, const QString& folderName, int32_t notedUpdateDate)
{
    if (!mProgressWnd)
        BuildProgress();
    // All zero, so the window opens with the folder's name and no count before the first poll, one
    // second later.
    WBIndexingProgress progress{};
    ShowProgress(progress, folderName);
    mProgressWnd->setWindowModality(Qt::ApplicationModal);
    ModalScope modal;
    mProgressWnd->show();
    QEventLoop loop;
    QTimer poll;
    // The function uses local variables by reference; that holds because poll, the loop and the
    // progress all live until exec() returns.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        // Once the user has chosen to search anyway, the index is not asked again and the loop
        // just ends.
        if (!mProgressDone) {
            WBGetIndexingProgress(collection, &progress);
            if (SearchCenterController* app = SearchCenterController::SharedInstance()) {
                if (progress.blacklistUpdated)
                    app->BlacklistUpdated();
                // Told on each poll, so the message is also taken back when the disk has room
                // again.
                app->IndexerDiskFull(progress.status == 1);
            }
            ShowProgress(progress, folderName);
            mProgressDone = ProgressEnds(progress, notedUpdateDate);
        }
        if (mProgressDone)
            loop.quit();
    });
    poll.start(kProgressMilliseconds);
    // Without this, the nested loop could hold up an application that is quitting.
    connect(qApp, &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    loop.exec();
    mProgressWnd->hide();
    mProgressShown = true;
}

namespace {

// The stopped indexes of this computer's server, as the servers-and-indexes
// window lists them, are launched: the first index is not one the server
// runs by itself.
void LaunchLocalIndexes(QSet<WBSourceRef>& launched)
{
    // Without the window there is no list to go through; IndexFolders calls again on its next
    // turn.
    SettingsController* window = SettingsController::GetSettings(false);
    if (!window)
        return;
    QTreeWidget* table = window->ItemsTable();
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* server = table->topLevelItem(i);
        WBSourceInfos infos{};
        WBGetSourceInfos(server->data(0, SettingsController::kSourceRole).value<void*>(), &infos);
        const QString host = QString::fromUtf8(infos.host ? infos.host : "");
        if (host != "127.0.0.1" && host != "localhost")
            continue;
        for (int j = 0; j < server->childCount(); ++j) {
            WBSourceRef index = server->child(j)->data(0, SettingsController::kSourceRole).value<void*>();
            WBSourceInfos state{};
            WBGetSourceInfos(index, &state);
            // The caller comes by several times a second, and a launched index may go on showing
            // as stopped for a while. The set keeps it from being launched twice.
            if (state.kind == 2 && state.runningState == 0 && !launched.contains(index)) {
                launched.insert(index);
                WBLaunchSource(index, false, false);
            }
        }
    }
}

}  // namespace

// Needs at least one folder, as the first one names the progress window.
void FirstTime::IndexFolders(const QStringList& folders)
{
    // The server lists its index first; the window says so meanwhile.
    BuildProgress();
    mProgressTitle->setText(Text("IndexingProgress", "Starting Wimbrel Server…"));
    mProgressWnd->setWindowModality(Qt::ApplicationModal);
    WBCollectionRef collection = nullptr;
    {
        ModalScope modal;
        mProgressWnd->show();
        QDeadlineTimer deadline(kServerStartMilliseconds);
        QSet<WBSourceRef> launched;
        // Each turn launches what has stopped and then looks for the collection, every 200
        // milliseconds. It ends with a collection, when the user closes the window, or after two
        // minutes.
        while (!collection && !mProgressDone && !deadline.hasExpired()) {
            LaunchLocalIndexes(launched);
            collection = WBGetUniqueCollection(mCenter);
            // A collection whose settings cannot be read yet counts as not there, because
            // AddLocations would have nothing to add to.
            if (collection && !WBGetCollectionSettingsWithTimeout(collection, kSettingsSeconds))
                collection = nullptr;
            if (!collection)
                Wait(kProgressMilliseconds / 5);
        }
    }
    if (!collection) {
        mProgressWnd->hide();
        // A user who closed the window knows why it stopped; only a wait that ran out gets the
        // warning. The first-time flags are not set on this way out.
        if (!mProgressDone)
            RunAlertPanelWithStyleAndDefaultButton(
                kAlertWarning, Text("IndexingProgress", "Wimbrel Server did not start."),
                Text("IndexingProgress", "See its log in ~/.local/state/Wimbrel Server, or start it with Steward."),
                Text("Default", "OK"), QString(), QString(), 1);
        return;
    }
    SetFirstTimeFlags();
    WBIndexingProgress progress{};
    // Noted before AddLocations, so that an update finished before the folders were added does not
    // end the progress.
    WBGetIndexingProgress(collection, &progress);
    AddLocations(collection, folders);
    RunProgress(collection, QDir(folders.first()).dirName(), progress.lastUpdateDate);
}

void FirstTime::RunFirstTime(bool force)
{
    // force passes over the flag of an earlier run, but not over the lack of a local indexer.
    if (!mShouldHaveLocalIndexer || (mDefaults.GetBool("FirstTimeAssistantRun") && !force))
        return;
    // Nothing to set up without an index to administer.
    WBCollectionRef collection = WBGetUniqueCollection(mCenter);
    if (!collection)
        return;
    const bool settingsRead = WBGetCollectionSettingsWithTimeout(collection, kSettingsSeconds);
    // An index that already has an enabled location needs no welcome, even with force; the flags
    // are set so that the next start does not ask again.
    if (settingsRead && HasEnabledLocation(collection)) {
        SetFirstTimeFlags();
        return;
    }

    BuildWelcome();
    mWelcomeTitle->setText(mWelcomeTitle->text().replace("[NSApp]", QCoreApplication::applicationName()));
    mWelcomeText2->setText(Fill(mWelcomeText2->text(), {Text("Welcome", "the “Servers and Indexes” window")}));
    {
        ModalScope modal;
        mWelcomeWnd->exec();
    }
    mWelcomeWnd->hide();
    // Set whatever the user chose, so Skip and Quit also keep the window from coming back by
    // itself.
    SetFirstTimeFlags();
    if (mAborted) {
        // quit() has no effect before the main event loop runs. The timer holds it back until a
        // loop is there to end.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    QStringList folders;
    for (int row = 0; row < mWelcomeFilesTable->count(); ++row)
        folders << mWelcomeFilesTable->item(row)->text();
    // Settings that could not be read are not sent back: that would drop
    // what the index has.
    if (mSkipping || folders.isEmpty() || !settingsRead)
        return;

    // The update date before: the first status may take a moment to come.
    WBIndexingProgress progress{};
    QDeadlineTimer deadline(kFirstStatusMilliseconds);
    // Status 0 means that no status has come and the date is not known yet. After ten seconds it
    // goes on with the date it has.
    for (;;) {
        WBGetIndexingProgress(collection, &progress);
        if (progress.status != 0 || deadline.hasExpired())
            break;
        Wait(100);
    }
    AddLocations(collection, folders);
    RunProgress(collection, QDir(folders.first()).dirName(), progress.lastUpdateDate);
    if (QWidget* window = QApplication::activeWindow())
        QApplication::alert(window);
}
