// The index and server panes, the locations editor, the remote file
// browser and the Files and Index preference panes against a real warden on
// 127.0.0.1 with two indexes ("Docs" running, its culler and gleaner
// started by the warden, the local index of the preferences; "Notes"
// stopped), driven through the controllers offscreen. The server is reached as
// "localhost" so that it counts as another machine: its folders are chosen
// in the remote browser, listed by the warden.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QKeyEvent>
#include <QFileDialog>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "app/admin/indexedlocations.h"
#include "app/admin/indexupdatecommands.h"
#include "app/admin/preferencepanefiles.h"
#include "app/admin/preferencepaneupdate.h"
#include "app/admin/preferences.h"
#include "app/admin/remotefilebrowser.h"
#include "app/admin/settingpanecollection.h"
#include "app/admin/settingpaneserver.h"
#include "app/admin/versionchecker.h"
#include "app/searchwindow/windowlayout.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/listserver.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/searchcount.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "app/tests/support/twoindexwarden.h"
#include "client/adminmodels.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexsettings.h"
#include "indexer/tests/support/protocolclient.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// A word only the added folder's file holds.
constexpr char kOnlyWord[] = "quetzalcoatlus";

// The Config of an index that has not run yet: three entries of one
// predefined location, then the custom folders A and B.
void WriteNotesConfig(const WardenHome& home)
{
    const std::string folder = home.Root() / "Notes.wbindex";
    mkdir(folder.c_str(), 0700);
    std::string locations;
    for (const char* path : {"/srv/mail/1", "/srv/mail/2", "/srv/mail/3"})
        locations += std::string("<Location><Enabled>true</Enabled><WBDefID>com.velmor.wimbrel.mail</WBDefID>"
                                 "<Name>Mail</Name><Comments>Mail of every account</Comments><Path>") +
                     path + "</Path></Location>";
    for (const char* path : {"A", "B"})
        locations += "<Location><Enabled>true</Enabled><Path>" + (home.Root() / path) + "</Path></Location>";
    WriteBytes(folder + "/Config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config><IndexSettings><IndexedLocations>" +
                                       locations + "</IndexedLocations></IndexSettings></Config>\n");
}

// The state letter of a process ('T' when stopped), 0 when unknown.
char State(int pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

class AdminPanes : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        TestApplication();
        LaunchSeeker();
        WriteTwoIndexSettings(mHome);
        WriteNotesConfig(mHome);
        ASSERT_NO_FATAL_FAILURE(StartWarden());
        ConnectServer(SignInSteps(WardenAddress("localhost")));
        ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
        mWindow = SettingsController::GetSettings(false);
        ASSERT_NE(mWindow, nullptr);
    }
    void TearDown() override
    {
        mAnswers.reset();
        mController.reset();
        KillCullers(TwoIndexPaths());
    }

    // Answers with OK the alerts of Docs's connection lost, as they come or
    // not, counting in notSent those saying the changes were not sent (and
    // keeping in unsentSaid what else they said).
    void AnswerConnectionLossAlerts(int& notSent, std::vector<std::string>* unsentSaid = nullptr)
    {
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{});
        mAnswers->AlsoAnswer(
            [&notSent, unsentSaid](const ModalSeen& seen) {
                notSent += seen.text == "Your changes to the index were not sent";
                if (unsentSaid && seen.text == "Your changes to the index were not sent")
                    unsentSaid->push_back(seen.informative.toStdString());
                return seen.text == "Can’t connect to the index “Docs”" ||
                       seen.text == "The index “Docs” has disconnected." ||
                       seen.text == "Your changes to the index were not sent";
            },
            Press("OK"));
    }
    // Selects an index and waits for its pane with the server's settings.
    SettingPaneCollection* SelectIndex(const QString& name, bool running)
    {
        EXPECT_TRUE(WaitForRow(name)) << name.toStdString();
        // A new pane each time, read from the server's settings.
        if (mWindow->ItemsTable()->currentItem() == Row(name))
            mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
        mWindow->ItemsTable()->setCurrentItem(Row(name));
        auto* pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
        EXPECT_NE(pane, nullptr);
        if (!pane)
            return nullptr;
        EXPECT_TRUE(PumpUntil(
            [&] {
                return mWindow->SelectedServerSettingsReceived() &&
                       (!running || (pane->RunningAndCollectionSettingsReceived() &&
                                     pane->LocationsEditor()->AllowApplyChanges()));
            },
            kServerLimitMilliseconds));
        return pane;
    }
    // The local index of the preferences: the running "Docs".
    WBCollectionRef LocalCollection()
    {
        const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
        EXPECT_TRUE(PumpUntil([&] { return WBGetUniqueCollection(center) != nullptr; }, kServerLimitMilliseconds));
        WBSourceInfos docs{};
        WBGetSourceInfos(SourceOf("Docs"), &docs);
        EXPECT_EQ(WBGetUniqueCollection(center), docs.collection);
        return WBGetUniqueCollection(center);
    }
    // Answers the steps, and with OK any alert about a lost or refused
    // connection to "Notes" whenever it comes: a status asked while its
    // culler stops or starts may list it running on a port that no longer
    // or not yet listens. An alert left open would block the test.
    static std::unique_ptr<ModalAnswerer> AnswerNotesLoss(std::vector<ModalAnswerer::Step> steps)
    {
        auto answerer = std::make_unique<ModalAnswerer>(std::move(steps));
        answerer->AlsoAnswer(
            [](const ModalSeen& seen) {
                return seen.text == "Can’t connect to the index “Notes”" ||
                       seen.text == "The index “Notes” has disconnected.";
            },
            Press("OK"));
        return answerer;
    }
    StarterSettings::Source Stored(int id) const
    {
        for (const StarterSettings::Source& source : mHome.Settings().mSources)
            if (source.mID == id)
                return source;
        return {};
    }
    // Another administrator of "Docs" (another program, logged in to its
    // culler with the administrator's password) adds a folder to its
    // locations, as read from the culler at that moment.
    void AddFolderAsAnotherAdministrator(const std::string& folder)
    {
        const StarterSettings settings = mHome.Settings();
        ProtocolClient other;
        ASSERT_TRUE(other.Open(static_cast<unsigned short>(Stored(1).mPort)));
        ReplyTree info(other.Query(Element(WimbrelProtocol::getIndexInfo, 1)));
        std::string challenge;
        XMLHelper::GetString(info.node, WimbrelProtocol::infoChallengeKey, challenge);
        mxml_node_t* login = Element(WimbrelProtocol::login, 2);
        XMLHelper::AddString(login, WimbrelProtocol::user, std::string("admin"));
        XMLHelper::AddString(login, WimbrelProtocol::passwordHash,
                             StarterSettings::ExpectedResponse(settings.HashPassword("admin-pw"), challenge));
        XMLHelper::AddBool(login, WimbrelProtocol::admin, true);
        ReplyTree logged(other.Query(login));
        bool admin = false;
        XMLHelper::GetBool(logged.node, WimbrelProtocol::admin, admin);
        ASSERT_TRUE(admin);
        ReplyTree current(other.Admin(Element(WimbrelProtocol::getSettings, 3)));
        IndexSettings wanted;
        ASSERT_TRUE(ImportSettings(current.node, wanted));
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
        wanted.mLocations.push_back(location);
        mxml_node_t* set = Element(WimbrelProtocol::setSettings, 4);
        mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, ExportSettings(wanted));
        ReplyTree done(other.Admin(set));
        bool success = false;
        XMLHelper::GetBool(done.node, WimbrelProtocol::resultSuccess, success);
        ASSERT_TRUE(success);
    }
    // The "Docs" pane's Indexed Data tab holding a folder added here, not
    // applied yet, beside one another administrator added meanwhile.
    struct EditBesideAnotherAdministrators {
        SettingPaneCollection* pane = nullptr;
        int culler = 0;
        std::string docs, own;
        std::vector<std::string> expected;  // the culler's folders, the other one's included
    };
    void MakeEditBesideAnotherAdministrators(EditBesideAnotherAdministrators& edit)
    {
        edit.docs = mHome.Root() / "Docs.wbindex";
        edit.culler = IndexerPID(edit.docs);
        ASSERT_GT(edit.culler, 0);
        edit.pane = SelectIndex("Docs", true);
        ASSERT_NE(edit.pane, nullptr);
        edit.pane->SelectTab("indexedData");
        IndexedLocationController* editor = edit.pane->LocationsEditor();
        edit.expected = DocsFolders();
        const std::string other = mHome.Root() / "Added by another";
        edit.own = mHome.Root() / "Added here";
        mkdir(other.c_str(), 0700);
        mkdir(edit.own.c_str(), 0700);
        ASSERT_NO_FATAL_FAILURE(AddFolderAsAnotherAdministrator(other));
        edit.expected.push_back(other);
        editor->mLocationsTable->AddFiles();
        editor->SetPathResult({QString::fromStdString(edit.own)});
    }
    // The custom folders of "Docs" as its culler holds them, read over
    // Seeker's own connection: after anything Seeker sent before.
    std::vector<std::string> DocsFolders()
    {
        WBSourceInfos docs{};
        WBGetSourceInfos(SourceOf("Docs"), &docs);
        std::vector<std::string> folders;
        EXPECT_TRUE(docs.collection && WBGetCollectionSettingsWithTimeout(docs.collection, 30));
        for (int32_t n = 0; n < WBCollectionSettingsCountIndexedLocations(docs.collection); ++n) {
            const char *definition = nullptr, *path = nullptr;
            if (WBCollectionSettingsIndexedLocationGetInfo(docs.collection, n, nullptr, &definition, nullptr, nullptr,
                                                           nullptr, &path, nullptr, nullptr, nullptr) &&
                (!definition || !*definition))
                folders.push_back(path ? path : "");
        }
        return folders;
    }

    QPointer<SettingsController> mWindow;
};

TEST_F(AdminPanes, AFolderChosenInTheRemoteBrowserIsIndexedAndFound)
{
    const std::string folder = mHome.Root() / "Field Notes";
    mkdir(folder.c_str(), 0700);
    WriteBytes(folder + "/sighting.txt", std::string("A ") + kOnlyWord + " flew over the ridge.\n");
    SettingPaneCollection* pane = SelectIndex("Docs", true);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->TabIdentifiers(), (QStringList{"general", "indexedData", "schedule", "sharing"}));
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Running");
    EXPECT_EQ(pane->mStartStopBtn->text().toStdString(), "Stop");
    EXPECT_EQ(CountDocuments(SourceOf("Docs"), kOnlyWord), 0);
    pane->SelectTab("indexedData");
    IndexedLocationController* editor = pane->LocationsEditor();
    EXPECT_EQ(editor->mLocationsTable->GetRemoteServer(), mWindow->SelectedServer()) << "the server is browsed";

    // Add a custom folder, then choose its path in the browser.
    editor->mLocationsTable->AddFiles();
    EXPECT_EQ(editor->CurrentTab().toStdString(), "folder");
    QString browserShot;
    std::vector<int> listed;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* window) {
        auto* browser = qobject_cast<RemoteFileBrowser*>(window);
        ASSERT_NE(browser, nullptr);
        browser->SelectPath(QString::fromStdString(folder));
        for (const RemoteFileBrowser::Column& column : browser->Columns())
            listed.push_back(static_cast<int>(column.items.size()));
        // "/" heads the volumes; each folder lists by name.
        ASSERT_FALSE(browser->Columns().empty());
        ASSERT_FALSE(browser->Columns()[0].items.empty());
        EXPECT_EQ(browser->Columns()[0].items.front().path.toStdString(), "/");
        for (size_t column = 1; column < browser->Columns().size(); ++column) {
            QStringList names;
            for (const RemoteFileBrowser::Item& item : browser->Columns()[column].items)
                names << item.displayName;
            QCollator byName;
            byName.setNumericMode(true);
            byName.setCaseSensitivity(Qt::CaseInsensitive);
            EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), byName))
                << browser->Columns()[column].path.toStdString() << ": " << names.join(", ").toStdString();
        }
        browser->resize(760, 320);
        QApplication::processEvents();
        browserShot = SaveScreenshot(browser, "seeker-remote-browser");
        Press("ok")(browser);
    }});
    editor->SetPath();
    ASSERT_TRUE(mAnswers->Done());
    EXPECT_GE(listed.size(), 3u) << "the root and each folder down to the chosen one";
    for (int count : listed)
        EXPECT_GT(count, 0);
    EXPECT_EQ(editor->mPathCtrl->GenericPath().toStdString(), folder);
    EXPECT_TRUE(QFile::exists(browserShot));
    QWidget nextBrowser;
    AutoSaveFrame(&nextBrowser, "RemoteBrowser");
    EXPECT_EQ(nextBrowser.size(), QSize(760, 320)) << "the browser's frame is kept";

    // The edit reaches the index when the selection moves.
    PumpUntil([] { return false; }, 300);
    mWindow->resize(1000, 640);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow, "seeker-index-pane")));
    mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
    EXPECT_TRUE(PumpUntil([&] { return CountDocuments(SourceOf("Docs"), kOnlyWord) == 1; }, kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/Config");
}

// The window active, as a user has it: a row added with + and its folder
// chosen with Choose…, whose browser takes the window's activation. Should
// the window apply then, the pane reads its settings again while the browser
// is up, its answer held (the culler stopped as the reading starts): the
// browser still takes input, and the folder chosen reaches the index, with
// no entry of an empty path.
TEST_F(AdminPanes, AFolderChosenWhileTheWindowIsActiveIsNotLostToTheApplyItsBrowserCauses)
{
    const std::string folder = mHome.Root() / "Chosen Folder";
    mkdir(folder.c_str(), 0700);
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    SettingPaneCollection* pane = SelectIndex("Docs", true);
    ASSERT_NE(pane, nullptr);
    pane->SelectTab("indexedData");
    IndexedLocationController* editor = pane->LocationsEditor();
    mWindow->show();
    mWindow->activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return mWindow->isActiveWindow(); }, 5000));
    const std::vector<std::string> before = DocsFolders();

    // The culler stops as the pane asks its settings again.
    struct HoldOnReading : QObject {
        int culler = 0;
        bool held = false;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled() && !held)
                held = StopProcess(culler);
            return false;
        }
    } hold;
    hold.culler = culler;
    editor->mLocationsTable->installEventFilter(&hold);
    auto* add = editor->findChild<QPushButton*>("mAddLocationBtn");
    auto* choose = editor->findChild<QPushButton*>("setPath");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(choose, nullptr);
    add->click();
    ASSERT_EQ(editor->CurrentTab().toStdString(), "folder");
    bool windowActive = true;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* window) {
        auto* browser = qobject_cast<RemoteFileBrowser*>(window);
        ASSERT_NE(browser, nullptr);
        windowActive = mWindow->isActiveWindow();
        browser->SelectPath(QString::fromStdString(folder));
        // Not left without input while the index is read again.
        ASSERT_TRUE(browser->isEnabled()) << "the browser takes input";
        Press("ok")(browser);
    }});
    choose->click();
    ASSERT_TRUE(mAnswers->Done());
    editor->mLocationsTable->removeEventFilter(&hold);
    if (hold.held)
        kill(culler, SIGCONT);
    EXPECT_FALSE(windowActive) << "the browser took the window's activation";
    ASSERT_TRUE(PumpUntil([&] { return editor->AllowApplyChanges(); }, kServerLimitMilliseconds));
    PumpUntil([] { return false; }, 300);

    // The selection moves: the pane applies.
    mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
    std::vector<std::string> expected = before;
    expected.push_back(folder);
    EXPECT_EQ(DocsFolders(), expected) << "held: " << hold.held << "\n"
                                       << ReadText(mHome.Root() / "Docs.wbindex/Config");
}

// Update right after a folder is added: the pending edit goes first, so
// the folder is indexed without the tab or the selection changing.
TEST_F(AdminPanes, UpdateIndexesAFolderJustAdded)
{
    const std::string folder = mHome.Root() / "Field Notes";
    mkdir(folder.c_str(), 0700);
    WriteBytes(folder + "/sighting.txt", std::string("A ") + kOnlyWord + " flew over the ridge.\n");
    SettingPaneCollection* pane = SelectIndex("Docs", true);
    ASSERT_NE(pane, nullptr);
    pane->SelectTab("indexedData");
    IndexedLocationController* editor = pane->LocationsEditor();
    editor->mLocationsTable->AddFiles();
    editor->SetPathResult({QString::fromStdString(folder)});
    ASSERT_TRUE(PumpUntil([&] { return pane->mUpdateBtn->isEnabled(); }, kServerLimitMilliseconds))
        << "the Update button";
    pane->mUpdateBtn->click();
    EXPECT_TRUE(PumpUntil(
        [&] { return ReadText(mHome.Root() / "Docs.wbindex/Config").find(folder) != std::string::npos; },
        kServerLimitMilliseconds))
        << "the folder in the index's Config: " << ReadText(mHome.Root() / "Docs.wbindex/Config");
    EXPECT_TRUE(PumpUntil([&] { return CountDocuments(SourceOf("Docs"), kOnlyWord) == 1; }, kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/Config");
    EXPECT_EQ(mWindow->CurrentPane(), pane) << "nothing else was selected";
}

TEST_F(AdminPanes, StartStopUpdateCancelRebuildAndLogs)
{
    // Notes indexes A, which holds enough files to watch it work.
    constexpr int kNoteCount = 6000;
    const std::string a = mHome.Root() / "A";
    mkdir(a.c_str(), 0700);
    for (int i = 0; i < kNoteCount; ++i)
        WriteBytes(a + "/note" + std::to_string(i) + ".txt", "note number " + std::to_string(i) + " of the field\n");
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Stopped");
    EXPECT_EQ(pane->mStartStopBtn->text().toStdString(), "Start");
    EXPECT_EQ(pane->TabIdentifiers(), (QStringList{"general", "sharing"}));
    mAnswers = AnswerNotesLoss({});
    pane->StartStop();
    bool sawStarting = pane->mStatusFld->text() == "Starting…";
    bool sawCancel = false, sawFilesOf = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            pane->UpdateStatus();
            sawStarting |= pane->mStatusFld->text() == "Starting…" && !pane->mStartStopBtn->isEnabled();
            sawCancel |= pane->mUpdateBtn->text() == "Cancel" && pane->mUpdateBtn->isEnabled();
            sawFilesOf |= pane->mIndexingProgressFld->text().contains(" files of ");
            return sawCancel && (sawFilesOf || pane->mIndexingStatusFld->text() == "Idle");
        },
        kServerLimitMilliseconds))
        << "cancel " << sawCancel << ", files of " << sawFilesOf;
    EXPECT_TRUE(sawFilesOf) << "\"n files of m\" while indexing";
    EXPECT_TRUE(sawStarting);
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Running");
    EXPECT_EQ(pane->mStartStopBtn->text().toStdString(), "Stop");
    EXPECT_EQ(pane->TabIdentifiers(), (QStringList{"general", "indexedData", "schedule", "sharing"}));
    EXPECT_FALSE(pane->mRebuildBtn->isEnabled()) << "not while indexing";
    // The button cancels the update.
    pane->UpdateIndex();
    ASSERT_TRUE(PumpUntil([&] { return pane->mIndexingStatusFld->text() == "Idle"; }, kServerLimitMilliseconds));
    EXPECT_EQ(pane->mUpdateBtn->text().toStdString(), "Update");
    EXPECT_TRUE(pane->mRebuildBtn->isEnabled());
    EXPECT_TRUE(pane->mCompactBtn->isEnabled());
    EXPECT_TRUE(pane->mIndexingProgressFld->text().isEmpty());
    pane->UpdateIndex();
    pane->CompactIndex();
    // The files and their folder.
    ASSERT_TRUE(PumpUntil([&] { return pane->mNbFilesFld->text() == QLocale().toString(kNoteCount + 1); }, kServerLimitMilliseconds))
        << pane->mNbFilesFld->text().toStdString();

    // Logs: both tails; More asks ten times more each time.
    EXPECT_EQ(pane->LogSizeTruncate(), 10000);
    pane->ViewLogs();
    ASSERT_TRUE(PumpUntil([&] { return pane->mLogsWnd->isVisible() && pane->ViewLogsTag() == 0; },
                          kServerLimitMilliseconds));
    EXPECT_FALSE(pane->mIndexerText->toPlainText().isEmpty());
    EXPECT_FALSE(pane->mIndexerPathField->text().isEmpty());
    EXPECT_TRUE(pane->mLogsWnd->windowTitle().contains("Notes"));
    EXPECT_FALSE(pane->mCrawlerPathField->text().isEmpty());
    EXPECT_FALSE(pane->mIndexerSizeField->text().isEmpty());
    pane->mLogsWnd->resize(600, 480);
    QWidget nextLogs;
    AutoSaveFrame(&nextLogs, "Logs");
    EXPECT_EQ(nextLogs.size(), QSize(600, 480)) << "the logs window's frame is kept";
    pane->MoreLogs();
    EXPECT_EQ(pane->LogSizeTruncate(), 100000);
    EXPECT_FALSE(pane->mRefreshLogsBtn->isEnabled()) << "while the logs are awaited";
    pane->MoreLogs();
    EXPECT_EQ(pane->LogSizeTruncate(), 1000000);
    // An answer after another index was selected goes nowhere.
    QPointer<SettingPaneCollection> old(pane);
    SettingPaneCollection* docs = SelectIndex("Docs", false);
    ASSERT_NE(docs, nullptr);
    PumpUntil([&] { return old.isNull(); }, 5000);
    PumpUntil([] { return false; }, 1500);
    EXPECT_FALSE(docs->mLogsWnd->isVisible());

    // Stop, then start again; rebuild asks first.
    pane = SelectIndex("Notes", true);
    const std::string notes = mHome.Root() / "Notes.wbindex";
    const int firstPID = IndexerPID(notes);
    pane->StartStop();
    EXPECT_TRUE(PumpUntil([&] { return pane->mStatusFld->text() == "Stopped"; }, kServerLimitMilliseconds));
    EXPECT_EQ(pane->mStartStopBtn->text().toStdString(), "Start");
    EXPECT_TRUE(pane->mStartStopBtn->isEnabled());
    EXPECT_EQ(pane->TabIdentifiers(), (QStringList{"general", "sharing"}));
    pane->StartStop();
    ASSERT_TRUE(PumpUntil([&] { return pane->RunningAndCollectionSettingsReceived(); }, kServerLimitMilliseconds));
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Running");
    mAnswers = AnswerNotesLoss({Press("Cancel")});
    pane->RebuildIndex();
    EXPECT_EQ(mAnswers->Seen().at(0).text.toStdString(), "Do you really want to rebuild the index?");
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Running");

    // Its culler killed: "Stopped" and Start enabled. The new culler may
    // record itself in the index's Config after it answers.
    int secondPID = 0;
    ASSERT_TRUE(PumpUntil([&] {
        secondPID = IndexerPID(notes);
        return secondPID > 0 && secondPID != firstPID && kill(secondPID, 0) == 0;
    }, kServerLimitMilliseconds));
    mAnswers = AnswerNotesLoss({});
    kill(secondPID, SIGKILL);
    EXPECT_TRUE(PumpUntil(
        [&] {
            if (!mWindow->CurrentPane())
                mWindow->ItemsTable()->setCurrentItem(Row("Notes"));
            pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
            if (WBSourceRef server = SourceOf("Test Starter"))
                WBUpdateSourceStatus(server);
            return pane && pane->mStatusFld->text() == "Stopped" && pane->mStartStopBtn->isEnabled();
        },
        kServerLimitMilliseconds));
}

// The index is deleted from its server (by another window of the same
// administrator, say) while its pane's apply asks whether to replace an
// existing folder. Its row stays while the question is up (the window
// follows the server's list between modal windows); the answer stores
// nothing for the deleted index (no entry comes back under the new name);
// its row then goes without its pane applying again (the question came
// back for an index that was gone), and the window stays usable.
TEST_F(AdminPanes, AnIndexDeletedWhileItsPaneAsksToReplaceAFolderIsAskedAboutOnce)
{
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    WBSourceInfos notes{};
    WBGetSourceInfos(SourceOf("Notes"), &notes);
    ASSERT_EQ(Stored(notes.sourceID).mID, notes.sourceID);
    const WBServerRef server = mWindow->SelectedServer();
    ASSERT_NE(server, nullptr);
    mkdir((mHome.Root() / "Journal.wbindex").c_str(), 0700);
    pane->mNameFld->setText("Journal");
    pane->mStartAutoChk->setChecked(true);
    bool deleted = false, replaced = false;
    const ModalAnswerer::Step deleting = [&](QWidget* question) {
        deleted = WBServerSettingsDeleteCollection(server, notes.sourceID, 30);
        WBSaveServerSettings(server);
        // The server's list no longer has it before the answer.
        QTimer::singleShot(1500, question, [&, question] {
            replaced = true;
            Press("Replace")(question);
        });
    };
    mAnswers = AnswerNotesLoss({deleting});
    pane->ApplyChanges();
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "\u201cJournal.wbindex\u201d already exists. Do you want to replace it?");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(replaced) << "answered Replace";
    EXPECT_TRUE(PumpAskingTheServer([&] { return Row("Notes") == nullptr; }, 30000));
    mAnswers.reset();
    PumpAskingTheServer([] { return false; }, 1500);
    EXPECT_EQ(Row("Notes"), nullptr);
    EXPECT_EQ(Row("Journal"), nullptr);
    // The server has taken every save sent before once it answers a read
    // sent after them (a loaded server may still be at the deletion's).
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(server, 60));
    EXPECT_EQ(Stored(notes.sourceID).mID, 0) << "nothing stored for the deleted index";
    for (const StarterSettings::Source& source : mHome.Settings().mSources)
        EXPECT_NE(source.mName, "Journal");
    // The window goes on.
    SettingPaneCollection* docs = SelectIndex("Docs", true);
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->mStatusFld->text().toStdString(), "Running");
}

// A read of the server's settings is on its way (the window asks when its
// selection moves) when an index is deleted from the server: the read's
// answer, older than the deletion, does not bring the index back into the
// copy, and the copy saved next does not bring it back on the server.
TEST_F(AdminPanes, AServerReadAnsweredAfterAnIndexIsDeletedDoesNotBringItBack)
{
    ASSERT_NE(SelectIndex("Notes", false), nullptr);
    WBSourceInfos notes{};
    WBGetSourceInfos(SourceOf("Notes"), &notes);
    ASSERT_EQ(Stored(notes.sourceID).mID, notes.sourceID);
    const WBServerRef server = mWindow->SelectedServer();
    ASSERT_NE(server, nullptr);
    // Asked before the deletion; its answer is taken after it.
    const int32_t read = WBGetServerSettings(server);
    ASSERT_NE(read, 0);
    ASSERT_TRUE(WBServerSettingsDeleteCollection(server, notes.sourceID, 30));
    const int32_t deletion = WBSaveServerSettings(server);
    ASSERT_NE(deletion, 0);
    ASSERT_TRUE(WBWaitSpecificServerCommandResultWithTimeout(server, deletion, 30));
    ASSERT_TRUE(WBWaitSpecificServerCommandResultWithTimeout(server, read, 30));
    EXPECT_EQ(Stored(notes.sourceID).mID, 0);
    const char* path = nullptr;
    WBServerSettingsGetCollectionNameAndLocation(server, notes.sourceID, nullptr, &path);
    EXPECT_STREQ(path, "") << "the deleted index is back in the copy";

    // Another setting changed and saved: the index stays deleted.
    WBSourceInfos docs{};
    WBGetSourceInfos(SourceOf("Docs"), &docs);
    const bool background = !Stored(docs.sourceID).mRunInBackground;
    WBServerSettingsSetCollectionBackgroundMode(server, docs.sourceID, background);
    const int32_t next = WBSaveServerSettings(server);
    ASSERT_NE(next, 0);
    ASSERT_TRUE(WBWaitSpecificServerCommandResultWithTimeout(server, next, 30));
    EXPECT_EQ(Stored(docs.sourceID).mRunInBackground, background);
    EXPECT_EQ(Stored(notes.sourceID).mID, 0) << "the deleted index is back on the server";
}

// A stopped index renamed so that its folder would be that of another index
// of the server (the running "Docs"): two indexers would run on one folder.
// The name is refused and said; nothing is stored, nothing moves.
TEST_F(AdminPanes, AStoppedIndexRenamedOntoTheFolderOfAnotherIndexIsRefused)
{
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->mNameFld->isEnabled());
    const std::string docs = mHome.Root() / "Docs.wbindex";
    pane->mNameFld->setText("Docs");
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[](QWidget* alert) {
        // Were it asked whether to use the folder, it is used.
        if (DescribeModal(alert).text.contains("already exists"))
            Press("Use Existing")(alert);
        else
            Press("OK")(alert);
    }});
    pane->ApplyChanges();
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "“" + docs + "” is already the folder of the index “Docs”");
    EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(), "Choose another name or folder.");
    PumpAskingTheServer([] { return false; }, 1500);
    EXPECT_EQ(Stored(2).mName, "Notes");
    EXPECT_EQ(Stored(2).mPath, mHome.Root() / "Notes.wbindex");
    EXPECT_EQ(Stored(1).mPath, docs);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(mHome.Root() / "Notes.wbindex")));
    EXPECT_EQ(Status("Docs"), "Connected");
    // The name stays as typed, to be changed: the next apply says it again.
    EXPECT_EQ(pane->mNameFld->text().toStdString(), "Docs");
    pane->mNameFld->setText("Notes");
    mAnswers.reset();
}

TEST_F(AdminPanes, AStoppedIndexIsRenamedAndItsSettingsReachTheServer)
{
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Stopped");
    EXPECT_TRUE(pane->mNameFld->isEnabled());
    EXPECT_FALSE(pane->mStartAutoChk->isChecked());

    // A name whose folder exists: Cancel keeps both, Use Existing stores
    // them without moving.
    const std::string existing = mHome.Root() / "Journal.wbindex";
    mkdir(existing.c_str(), 0700);
    pane->mNameFld->setText("Journal");
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Cancel")});
    pane->ApplyChanges();
    EXPECT_EQ(mAnswers->Seen().at(0).text.toStdString(), "“Journal.wbindex” already exists. Do you want to replace it?");
    EXPECT_EQ(mAnswers->Seen().at(0).defaultButton.toStdString(), "Cancel");
    EXPECT_TRUE(PumpUntil([&] { return Stored(2).mName == "Notes"; }, 30000));
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Use Existing")});
    pane->mStartAutoChk->setChecked(true);
    pane->ApplyChanges();
    EXPECT_TRUE(PumpUntil([&] { return Stored(2).mName == "Journal"; }, 30000));
    EXPECT_EQ(Stored(2).mPath, existing);
    EXPECT_TRUE(Stored(2).mRunInBackground);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(mHome.Root() / "Notes.wbindex"))) << "nothing moved";

    // An empty name: the default index's key and "Main Index.wbindex".
    // The folder moves, and the user is told.
    pane = SelectIndex("Journal", false);
    ASSERT_NE(pane, nullptr);
    pane->mNameFld->clear();
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK")});
    pane->ApplyChanges();
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "The index folder has been moved");
    EXPECT_NE(mAnswers->Seen()[0].informative.indexOf("Main Index.wbindex"), -1)
        << mAnswers->Seen()[0].informative.toStdString();
    EXPECT_TRUE(PumpUntil([&] { return Stored(2).mName == "!WBCategorySearchSource!IndexedFiles!"; }, 30000));
    EXPECT_EQ(Stored(2).mPath, mHome.Root() / "Main Index.wbindex");

    // Sharing: the untouched placeholder sends no password; an unticked
    // shared folder clears path, volume and URL.
    pane = SelectIndex("Indexed Files", false);
    ASSERT_NE(pane, nullptr);
    pane->mSharingSharedChk->setChecked(true);
    pane->mSharingAnonymousPasswordFld->setText("guest-pw");
    pane->mSharingSharedFolderChk->setChecked(true);
    pane->SetSharedFolderPath("/srv/share");
    pane->mSharingSharedFolderNameFld->setText("Share");
    pane->mSharingSharedFolderURLFld->setText("smb://host/Share");
    pane->mSharingUsersTable->ClickRow(1);
    pane->ApplyChanges();
    ASSERT_TRUE(PumpUntil([&] { return Stored(2).mSharedRoot == "/srv/share"; }, 30000));
    const std::string hash = Stored(2).mAnonymousPasswordHash;
    EXPECT_FALSE(hash.empty());
    EXPECT_TRUE(Stored(2).mAllowRemoteConnection);
    EXPECT_EQ(Stored(2).mUserUIDs, std::vector<int>{2});
    pane = SelectIndex("Indexed Files", false);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->mSharingAnonymousPasswordFld->text().size(), 10) << "the placeholder";
    EXPECT_TRUE(pane->mSharingSharedFolderChk->isChecked());
    pane->mSharingSharedFolderChk->setChecked(false);
    pane->ApplyChanges();
    ASSERT_TRUE(PumpUntil([&] { return Stored(2).mSharedRoot.empty(); }, 30000));
    EXPECT_EQ(Stored(2).mAnonymousPasswordHash, hash) << "the placeholder sent no password";
    EXPECT_TRUE(Stored(2).mSharedVolumeName.empty());
    EXPECT_TRUE(Stored(2).mSharedVolumeURL.empty());
}

// A pane shows the index's settings as they were read; another
// administrator then adds a folder to the index. The pane applies when the
// window closes, its selection moves or Update is clicked, with nothing
// changed in it, with only its schedule changed, or with a folder added,
// removed or changed in it: the folder the other added stays in the index,
// beside the pane's own edit.
TEST_F(AdminPanes, AFolderAnotherAdministratorAddedStaysWhenAPaneApplies)
{
    QPointer<Preferences> preferences;
    PreferencePaneUpdate* updatePane = nullptr;
    PreferencePaneFiles* filesPane = nullptr;
    SettingPaneCollection* indexPane = nullptr;
    const auto openPreferences = [&](const QString& paneClass) {
        preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
        preferences->show();
        PreferencePane* pane = preferences->SwitchToPreferencePane(paneClass);
        updatePane = dynamic_cast<PreferencePaneUpdate*>(pane);
        filesPane = dynamic_cast<PreferencePaneFiles*>(pane);
        if (filesPane)
            ASSERT_TRUE(PumpUntil([&] { return filesPane->mIndexedLocationController->AllowApplyChanges(); },
                                  kServerLimitMilliseconds));
        else if (updatePane)
            ASSERT_TRUE(updatePane->AllowApplyChanges());
        else
            FAIL() << paneClass.toStdString();
    };
    const auto closePreferences = [&] {
        preferences->close();
        EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000));
    };
    const auto openIndexPane = [&] {
        indexPane = SelectIndex("Docs", true);
        ASSERT_NE(indexPane, nullptr);
        indexPane->SelectTab("indexedData");
    };
    const auto selectServer = [&] { mWindow->ItemsTable()->setCurrentItem(Row("Test Starter")); };
    // Update, not Cancel: an update the other administrator's folder started may still run.
    const auto clickUpdate = [&] {
        ASSERT_TRUE(PumpUntil(
            [&] { return indexPane->mUpdateBtn->isEnabled() && indexPane->mUpdateBtn->text() != "Cancel"; },
            kServerLimitMilliseconds));
        indexPane->mUpdateBtn->click();
    };
    // The row of the last custom folder the index pane's editor shows.
    const auto lastFolderRow = [&] {
        const auto& rows = indexPane->LocationsEditor()->mLocationsTable->GetItems();
        for (int row = int(rows.size()) - 1; row >= 0; --row) {
            auto location = std::static_pointer_cast<seeker::IndexedLocation>(rows[row]);
            if (!location->mIsSeparator && location->mWBDefID.isEmpty())
                return row;
        }
        return -1;
    };
    const auto rowPath = [&](int row) {
        return std::static_pointer_cast<seeker::IndexedLocation>(
                   indexPane->LocationsEditor()->mLocationsTable->GetItems().at(row))
            ->mPath.toStdString();
    };
    const std::string ownFolder = mHome.Root() / "Added here";
    mkdir(ownFolder.c_str(), 0700);
    std::string changedFolder;
    const struct {
        const char* pane;
        std::function<void()> open;   // shows the pane, its settings read
        std::function<void(std::vector<std::string>&)> edit;  // what its user changes, and the folders then
        std::function<void()> apply;  // what makes it apply
        int every;                    // the schedule's box afterwards (-1: unchanged)
    } cases[] = {
        {"the Files preference pane, closed", [&] { openPreferences("PreferencePaneFiles"); }, nullptr,
         closePreferences, -1},
        {"the Index preference pane, closed", [&] { openPreferences("PreferencePaneUpdate"); }, nullptr,
         closePreferences, -1},
        {"the Index preference pane, its schedule changed, closed",
         [&] { openPreferences("PreferencePaneUpdate"); },
         [&](std::vector<std::string>&) { updatePane->mEveryChk->setChecked(true); }, closePreferences, 1},
        {"the index pane, the server's row selected", openIndexPane, nullptr, selectServer, -1},
        {"the index pane, its schedule changed, the server's row selected", openIndexPane,
         [&](std::vector<std::string>&) { indexPane->mScheduleEveryChk->setChecked(false); }, selectServer, 0},
        {"the index pane, Update clicked", openIndexPane, nullptr, clickUpdate, -1},
        {"the Files preference pane, a folder added in it, closed",
         [&] { openPreferences("PreferencePaneFiles"); },
         [&](std::vector<std::string>& folders) {
             RemoteFilesTable* table = filesPane->mIndexedLocationController->mLocationsTable;
             const size_t rows = table->GetItems().size();
             table->AcceptDrop({QString::fromStdString(ownFolder)});
             ASSERT_EQ(table->GetItems().size(), rows + 1);
             folders.push_back(ownFolder);
         },
         closePreferences, -1},
        {"the index pane, a folder read removed in it, the server's row selected", openIndexPane,
         [&](std::vector<std::string>& folders) {
             const int row = lastFolderRow();
             ASSERT_GE(row, 0);
             const std::string path = rowPath(row);
             ASSERT_NE(std::find(folders.begin(), folders.end(), path), folders.end()) << path;
             indexPane->LocationsEditor()->mLocationsTable->selectRow(row);
             indexPane->LocationsEditor()->mLocationsTable->RemoveSelection();
             std::erase(folders, path);
         },
         selectServer, -1},
        {"the index pane, a folder read changed in it, Update clicked", openIndexPane,
         [&](std::vector<std::string>&) {
             const int row = lastFolderRow();
             ASSERT_GE(row, 0);
             changedFolder = rowPath(row);
             IndexedLocationController* editor = indexPane->LocationsEditor();
             editor->mLocationsTable->selectRow(row);
             ASSERT_EQ(editor->CurrentTab().toStdString(), "folder");
             editor->mIndexHiddenButton->setChecked(!editor->mIndexHiddenButton->isChecked());
         },
         clickUpdate, -1},
    };
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    std::vector<std::string> expected = DocsFolders();
    int added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane);
        const std::string folder = mHome.Root() / ("Added " + std::to_string(++added));
        mkdir(folder.c_str(), 0700);
        ASSERT_NO_FATAL_FAILURE(c.open());
        ASSERT_NO_FATAL_FAILURE(AddFolderAsAnotherAdministrator(folder));
        expected.push_back(folder);
        if (c.edit) {
            ASSERT_NO_FATAL_FAILURE(c.edit(expected));
        }
        ASSERT_NO_FATAL_FAILURE(c.apply());
        EXPECT_EQ(DocsFolders(), expected) << ReadText(mHome.Root() / "Docs.wbindex/Config");
        if (c.every >= 0) {
            bool every = false;
            int32_t day = 0, hour = 0, minute = 0;
            WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
            EXPECT_EQ(every, c.every == 1) << "the schedule changed";
        }
    }
    // The pane shows the folders as the index holds them after its apply.
    ASSERT_TRUE(PumpUntil([&] { return indexPane->LocationsEditor()->AllowApplyChanges(); }, kServerLimitMilliseconds));
    mWindow->resize(1000, 640);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow, "seeker-index-pane-another-administrators-folders")));
    // The changed folder took the edit, in its own entry.
    ASSERT_FALSE(changedFolder.empty());
    EXPECT_EQ(std::count(expected.begin(), expected.end(), changedFolder), 1);
    bool changedInvisible = false;
    for (int32_t n = 0; n < WBCollectionSettingsCountIndexedLocations(collection); ++n) {
        const char* path = nullptr;
        bool invisible = false;
        if (WBCollectionSettingsIndexedLocationGetInfo(collection, n, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       &path, nullptr, nullptr, &invisible) &&
            path && path == changedFolder)
            changedInvisible = invisible;
    }
    EXPECT_TRUE(changedInvisible) << ReadText(mHome.Root() / "Docs.wbindex/Config");
}

// A pane edited while its index does not answer (its culler stopped): the
// settings cannot be read again before the edit is sent, so nothing is
// sent, which the user is told; the folder another administrator added
// meanwhile stays. The edit stays in the pane: the index pane sends it
// itself once the index answers again (its connection never ended); a
// preference pane sends it at its next apply, the index answering again.
TEST_F(AdminPanes, AnEditAppliedWhileTheIndexDoesNotAnswerIsNotSentStaysAndIsSaid)
{
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    QPointer<Preferences> preferences;
    PreferencePaneUpdate* updatePane = nullptr;
    PreferencePaneFiles* filesPane = nullptr;
    SettingPaneCollection* indexPane = nullptr;
    const auto openPreferences = [&](const QString& paneClass) {
        preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
        preferences->show();
        PreferencePane* pane = preferences->SwitchToPreferencePane(paneClass);
        updatePane = dynamic_cast<PreferencePaneUpdate*>(pane);
        filesPane = dynamic_cast<PreferencePaneFiles*>(pane);
        if (filesPane)
            ASSERT_TRUE(PumpUntil([&] { return filesPane->mIndexedLocationController->AllowApplyChanges(); },
                                  kServerLimitMilliseconds));
        else
            ASSERT_TRUE(updatePane && updatePane->AllowApplyChanges());
    };
    // Dropped on a local index's table; a server's gets a row, then its path.
    const auto addOwnFolder = [&](IndexedLocationController* editor, const std::string& folder) {
        const size_t rows = editor->mLocationsTable->GetItems().size();
        if (editor->mLocationsTable->GetLocalFilesystem()) {
            editor->mLocationsTable->AcceptDrop({QString::fromStdString(folder)});
        } else {
            editor->mLocationsTable->AddFiles();
            editor->SetPathResult({QString::fromStdString(folder)});
        }
        ASSERT_EQ(editor->mLocationsTable->GetItems().size(), rows + 1);
    };
    const auto leaveIndexPane = [&] {
        mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
        indexPane = nullptr;
    };
    const auto closePreferences = [&] {
        preferences->close();
        EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000));
    };
    const struct {
        const char* pane;
        std::function<void()> open;
        bool schedule;  // the schedule changed, else a folder added
        std::function<void(const std::string&)> edit;
        std::function<void()> apply;
        std::function<void()> leave;  // the pane goes (its last apply)
        bool keeps;  // the pane sends the edit itself once the index answers
    } cases[] = {
        {"the index pane, its schedule changed",
         [&] {
             indexPane = SelectIndex("Docs", true);
             ASSERT_NE(indexPane, nullptr);
         },
         true, [&](const std::string&) { indexPane->mScheduleEveryChk->setChecked(!indexPane->mScheduleEveryChk->isChecked()); },
         [&] { indexPane->ApplyChanges(); }, leaveIndexPane, true},
        {"the index pane, a folder added",
         [&] {
             indexPane = SelectIndex("Docs", true);
             ASSERT_NE(indexPane, nullptr);
         },
         false, [&](const std::string& folder) { addOwnFolder(indexPane->LocationsEditor(), folder); },
         [&] { indexPane->ApplyChanges(); }, leaveIndexPane, true},
        {"the Index preference pane, its schedule changed", [&] { openPreferences("PreferencePaneUpdate"); }, true,
         [&](const std::string&) { updatePane->mEveryChk->setChecked(!updatePane->mEveryChk->isChecked()); },
         [&] { updatePane->ApplyChanges(); }, closePreferences, false},
        {"the Files preference pane, a folder added", [&] { openPreferences("PreferencePaneFiles"); }, false,
         [&](const std::string& folder) { addOwnFolder(filesPane->mIndexedLocationController, folder); },
         [&] { filesPane->ApplyChanges(); }, closePreferences, false},
    };
    const auto schedule = [&] {
        EXPECT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
        bool every = false;
        int32_t day = 0, hour = 0, minute = 0;
        WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
        return every;
    };
    std::vector<std::string> expected = DocsFolders();
    int added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane);
        const std::string other = mHome.Root() / ("Added by another " + std::to_string(++added));
        const std::string own = mHome.Root() / ("Added here " + std::to_string(added));
        mkdir(other.c_str(), 0700);
        mkdir(own.c_str(), 0700);
        const bool every = schedule();
        ASSERT_NO_FATAL_FAILURE(c.open());
        ASSERT_NO_FATAL_FAILURE(AddFolderAsAnotherAdministrator(other));
        expected.push_back(other);
        ASSERT_NO_FATAL_FAILURE(c.edit(own));

        // Not answering: nothing sent, and said.
        mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
        ASSERT_TRUE(StopProcess(culler));
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK")});
        c.apply();
        kill(culler, SIGCONT);
        mController->Defaults().Remove("ServerCheckWaitSeconds");
        EXPECT_EQ(DocsFolders(), expected) << ReadText(mHome.Root() / "Docs.wbindex/Config");
        EXPECT_EQ(schedule(), every);
        ASSERT_EQ(mAnswers->Seen().size(), 1u);
        EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "Your changes to the index were not sent");
        EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(),
                  c.keeps ? "The index cannot be reached now. Nothing was changed yet: your changes are kept in "
                            "this pane and sent when the index answers."
                          : "The index did not answer, so its current settings could not be read first. Nothing "
                            "was changed: apply your changes again once it answers.");
        mAnswers.reset();
        if (!c.schedule)
            expected.push_back(own);
        if (c.keeps) {
            // Answering again: the pane sends the edit it kept, unasked.
            EXPECT_TRUE(PumpUntil([&] { return DocsFolders() == expected && schedule() == (c.schedule ? !every : every); },
                                  kServerLimitMilliseconds))
                << ReadText(mHome.Root() / "Docs.wbindex/Config");
            mWindow->resize(1000, 640);
            SaveScreenshot(mWindow, "seeker-index-pane-sent-once-answering");
            EXPECT_TRUE(indexPane->RunningAndCollectionSettingsReceived());
            EXPECT_EQ(indexPane->TabIdentifiers(), (QStringList{"general", "indexedData", "schedule", "sharing"}));
        }

        // Answering again: what is still kept is sent at the next apply
        // (nothing more when the pane sent it).
        c.apply();
        EXPECT_EQ(DocsFolders(), expected) << ReadText(mHome.Root() / "Docs.wbindex/Config");
        EXPECT_EQ(schedule(), c.schedule ? !every : every);

        // Edited again, then the pane goes while the index does not
        // answer: the edit goes with it, and the user is told so.
        const std::string dropped = mHome.Root() / ("Dropped here " + std::to_string(added));
        mkdir(dropped.c_str(), 0700);
        // The index pane takes input again once it has read the rows sent.
        if (indexPane) {
            ASSERT_TRUE(PumpUntil([&] { return indexPane->LocationsEditor()->AllowApplyChanges(); },
                                  kServerLimitMilliseconds));
        }
        ASSERT_NO_FATAL_FAILURE(c.edit(dropped));
        mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
        ASSERT_TRUE(StopProcess(culler));
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK")});
        c.leave();
        kill(culler, SIGCONT);
        mController->Defaults().Remove("ServerCheckWaitSeconds");
        EXPECT_EQ(DocsFolders(), expected) << ReadText(mHome.Root() / "Docs.wbindex/Config");
        EXPECT_EQ(schedule(), c.schedule ? !every : every);
        ASSERT_EQ(mAnswers->Seen().size(), 1u);
        EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "Your changes to the index were not sent");
        EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(),
                  "The index could not be reached, so nothing was changed, and your changes were not kept: make "
                  "them again once it answers.");
        mAnswers.reset();
    }
}

// The index pane keeps an edit while its index does not answer (its
// connection up), and its copy of the index's settings lacks a folder
// another administrator added just before. Another read of the index's
// settings (another window's, say) is asked before the index answers
// again, so the pane's answer comes first and is not the one the copy
// awaits. The edit the pane then sends is written into the settings as the
// index holds them: the other administrator's folder stays.
TEST_F(AdminPanes, AKeptEditSentWhenTheIndexAnswersKeepsAnotherAdministratorsFolder)
{
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    EditBesideAnotherAdministrators edit;
    ASSERT_NO_FATAL_FAILURE(MakeEditBesideAnotherAdministrators(edit));
    SettingPaneCollection* pane = edit.pane;
    const int culler = edit.culler;
    const std::string& docs = edit.docs;
    const std::string& own = edit.own;
    std::vector<std::string>& expected = edit.expected;

    mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
    ASSERT_TRUE(StopProcess(culler));
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } goOn{culler};
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK")});
    pane->ApplyChanges();
    mController->Defaults().Remove("ServerCheckWaitSeconds");
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "Your changes to the index were not sent");
    ASSERT_NE(WBGetCollectionSettings(collection), 0);
    kill(culler, SIGCONT);
    // Read from the index's own file: a read over this client would give
    // the pane's copy a fresh answer.
    EXPECT_TRUE(PumpUntil([&] { return ReadText(docs + "/Config").find(own) != std::string::npos; },
                          kServerLimitMilliseconds))
        << "the kept edit was not sent";
    expected.push_back(own);
    EXPECT_EQ(DocsFolders(), expected) << ReadText(docs + "/Config");
    mAnswers.reset();
}

// The index pane keeps an edit while its index does not answer (its
// connection up). The index then answers the pane's read and at once stops
// answering again (busy): the answer is taken in by the client while no
// event of the window runs, the culler stopped before the pane hears it.
// The pane does not go round waiting for another read and asking again:
// it sends the edit with the settings just read (the folder another
// administrator added stays), or says it could not, and its tabs are back.
TEST_F(AdminPanes, AKeptEditIsNotHeldForEverWhenTheIndexAnswersOnceAndStopsAnsweringAgain)
{
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    EditBesideAnotherAdministrators edit;
    ASSERT_NO_FATAL_FAILURE(MakeEditBesideAnotherAdministrators(edit));
    SettingPaneCollection* pane = edit.pane;
    const int culler = edit.culler;
    const std::string& docs = edit.docs;
    const std::string& own = edit.own;
    std::vector<std::string>& expected = edit.expected;

    mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
    ASSERT_TRUE(StopProcess(culler));
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } goOn{culler};
    int notSent = 0;
    std::vector<std::string> said;
    AnswerConnectionLossAlerts(notSent, &said);
    pane->ApplyChanges();
    ASSERT_EQ(notSent, 1);
    EXPECT_EQ(said.at(0), "The index cannot be reached now. Nothing was changed yet: your changes are kept in this "
                          "pane and sent when the index answers.");

    auto* held = static_cast<Collection*>(_WBValidateCollection(collection));
    ASSERT_NE(held, nullptr);
    int asked = 0;
    for (int round = 1; round <= 3; ++round) {
        const int32_t tag = pane->CollectionSettingsTag();
        if (tag == 0)
            break;
        ++asked;
        kill(culler, SIGCONT);
        ASSERT_TRUE(WaitFor(
            [&] {
                WBIdle(center);
                return held->Results().Has(tag);
            },
            30.0));
        ASSERT_TRUE(StopProcess(culler));
        ASSERT_TRUE(PumpUntil([&] { return pane->CollectionSettingsTag() != tag; }, kServerLimitMilliseconds));
        mWindow->resize(1000, 640);
        SaveScreenshot(mWindow, QString("seeker-index-pane-answered-once-round-%1").arg(round));
    }
    EXPECT_EQ(asked, 1) << "the pane read the index again after each answer, waiting for it each time";
    EXPECT_TRUE(pane->RunningAndCollectionSettingsReceived());
    EXPECT_EQ(pane->TabIdentifiers(), (QStringList{"general", "indexedData", "schedule", "sharing"}));
    kill(culler, SIGCONT);
    mController->Defaults().Remove("ServerCheckWaitSeconds");
    // Sent, or said not sent, never silently held.
    if (notSent == 1) {
        expected.push_back(own);
        EXPECT_TRUE(PumpUntil([&] { return ReadText(docs + "/Config").find(own) != std::string::npos; },
                              kServerLimitMilliseconds))
            << "the kept edit was not sent";
    }
    EXPECT_EQ(DocsFolders(), expected) << ReadText(docs + "/Config");
    mAnswers.reset();
}

// An edit made while the index pane reads its index again after an apply
// sent something (the answer held back: the culler stopped right after the
// send), then applied before the answer comes, is never lost without a
// word: the pane either takes no input until the answer, or sends the
// edit, or keeps it and says so. Once the answer is in, the same edit is
// taken and sent.
TEST_F(AdminPanes, AnEditMadeWhileThePaneReadsItsIndexAgainIsNeverLostSilently)
{
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    // The folder's entry as the culler holds it: enabled, invisible files.
    const auto onIndex = [&](const std::string& folder) {
        std::pair<bool, bool> state{false, false};
        EXPECT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
        for (int32_t n = 0; n < WBCollectionSettingsCountIndexedLocations(collection); ++n) {
            const char* path = nullptr;
            bool enabled = false, invisible = false;
            if (WBCollectionSettingsIndexedLocationGetInfo(collection, n, &enabled, nullptr, nullptr, nullptr, nullptr,
                                                           &path, nullptr, nullptr, &invisible) &&
                path && path == folder)
                state = {enabled, invisible};
        }
        return state;
    };
    const auto rowOf = [](IndexedLocationController* editor, const std::string& folder) {
        const auto& rows = editor->mLocationsTable->GetItems();
        for (int row = 0; row < int(rows.size()); ++row)
            if (rows[row]->mPath.toStdString() == folder)
                return row;
        return -1;
    };
    const auto row = [](IndexedLocationController* editor, int at) {
        return std::static_pointer_cast<seeker::IndexedLocation>(editor->mLocationsTable->GetItems().at(at));
    };
    // What the user does to the folder's row, selected: only through input
    // a widget that takes none ignores.
    const struct {
        const char* edit;
        std::function<void(IndexedLocationController*)> act;
        bool invisible;  // the edit toggles the invisible files, else the box
    } cases[] = {
        {"the folder's box ticked with the space bar",
         [](IndexedLocationController* editor) {
             QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
             QApplication::sendEvent(editor->mLocationsTable, &space);
         },
         false},
        {"the folder's invisible files box clicked",
         [](IndexedLocationController* editor) { editor->mIndexHiddenButton->click(); }, true},
    };
    const std::string shared = mHome.Root() / "Edited";
    mkdir(shared.c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(AddFolderAsAnotherAdministrator(shared));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        SettingPaneCollection* pane = SelectIndex("Docs", true);
        ASSERT_NE(pane, nullptr);
        pane->SelectTab("indexedData");
        IndexedLocationController* editor = pane->LocationsEditor();
        std::string folder;
        for (const auto& item : editor->mLocationsTable->GetItems()) {
            auto location = std::static_pointer_cast<seeker::IndexedLocation>(item);
            if (!location->mIsSeparator && location->mWBDefID.isEmpty())
                folder = location->mPath.toStdString();
        }
        ASSERT_FALSE(folder.empty());
        const std::pair<bool, bool> before = onIndex(folder);
        const auto edited = [&](const std::pair<bool, bool>& state) {
            return c.invisible ? state.second != before.second : state.first != before.first;
        };
        const auto editedRow = [&] {
            const int at = rowOf(editor, folder);
            return at >= 0 && (c.invisible ? row(editor, at)->mIndexInvisibleFiles != before.second
                                           : row(editor, at)->mSelected != before.first);
        };
        editor->mLocationsTable->selectRow(rowOf(editor, folder));
        ASSERT_EQ(editor->CurrentTab().toStdString(), "folder");

        // The schedule changed and applied: sent, then read again; its
        // answer waits.
        pane->mScheduleEveryChk->click();
        pane->ApplyChanges();
        ASSERT_TRUE(StopProcess(culler));
        c.act(editor);
        const bool taken = c.invisible ? editor->mIndexHiddenButton->isChecked() != before.second : editedRow();
        mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{});
        mAnswers->AlsoAnswer(
            [](const ModalSeen& seen) { return seen.text == "Your changes to the index were not sent"; },
            Press("OK"));
        pane->ApplyChanges();
        mWindow->resize(1000, 640);
        EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow, "seeker-index-pane-reading-again")));
        kill(culler, SIGCONT);
        mController->Defaults().Remove("ServerCheckWaitSeconds");
        ASSERT_TRUE(PumpUntil([&] { return editor->AllowApplyChanges(); }, kServerLimitMilliseconds));
        pane->ApplyChanges();
        const bool said = !mAnswers->Seen().empty();
        mAnswers.reset();
        if (taken) {
            EXPECT_TRUE(edited(onIndex(folder)) || (said && editedRow()))
                << "the edit was taken, then neither sent nor kept and said";
        }

        // The answer in: the pane takes the edit, and sends it.
        if (!edited(onIndex(folder))) {
            EXPECT_TRUE(editor->mLocationsTable->isEnabled());
            EXPECT_TRUE(editor->mIndexHiddenButton->isEnabled());
            editor->mLocationsTable->selectRow(rowOf(editor, folder));
            c.act(editor);
            EXPECT_TRUE(editedRow() || c.invisible);
            pane->ApplyChanges();
            EXPECT_TRUE(edited(onIndex(folder))) << ReadText(mHome.Root() / "Docs.wbindex/Config");
        }
    }
}

// A folder added in the index pane and its schedule changed when the
// index's culler ends (killed) and is started again (by another window,
// say): before the pane applied, or after an apply made while the culler
// stopped answering, which said that nothing was sent. The pane reads the
// index again once it is back; its edits are not dropped without a word:
// they reach the index, or they stay in the pane and the user was told.
TEST_F(AdminPanes, EditsMadeBeforeTheCullerRestartsAreNotDroppedWithoutAWord)
{
    const std::string docs = mHome.Root() / "Docs.wbindex";
    const auto schedule = [&] {
        WBSourceInfos infos{};
        WBGetSourceInfos(SourceOf("Docs"), &infos);
        EXPECT_TRUE(infos.collection && WBGetCollectionSettingsWithTimeout(infos.collection, 30));
        bool every = false;
        int32_t day = 0, hour = 0, minute = 0;
        if (infos.collection)
            WBCollectionSettingsGetUpdateSettings(infos.collection, &every, &day, &hour, &minute);
        return every;
    };
    const struct {
        const char* order;
        bool applyWhileStopped;
        bool applyWhileEnded;   // the window left (the pane stays) while the index is ended
        bool leftWhileStopped;  // the selection moves while the index is stopped
    } cases[] = {
        {"restarted before the pane applies", false, false, false},
        {"restarted after an apply that could not send", true, false, false},
        {"restarted after an apply while the index was ended", false, true, false},
        {"the pane left while the index is stopped", false, false, true},
    };
    const std::string keptInPane = "The index cannot be reached now. Nothing was changed yet: your changes are "
                                   "kept in this pane and sent when the index answers.";
    int added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const int culler = IndexerPID(docs);
        ASSERT_GT(culler, 0);
        ASSERT_NE(LocalCollection(), nullptr);
        const bool every = schedule();
        SettingPaneCollection* pane = SelectIndex("Docs", true);
        ASSERT_NE(pane, nullptr);
        pane->SelectTab("indexedData");
        IndexedLocationController* editor = pane->LocationsEditor();
        const std::string folder = mHome.Root() / ("Added before the restart " + std::to_string(++added));
        mkdir(folder.c_str(), 0700);
        std::vector<std::string> expected = DocsFolders();
        const size_t rows = editor->mLocationsTable->GetItems().size();
        editor->mLocationsTable->AddFiles();
        editor->SetPathResult({QString::fromStdString(folder)});
        ASSERT_EQ(editor->mLocationsTable->GetItems().size(), rows + 1);
        pane->mScheduleEveryChk->setChecked(!every);

        // The alerts of the connection's loss come or not as it goes.
        int notSent = 0;
        std::vector<std::string> unsentSaid;
        AnswerConnectionLossAlerts(notSent, &unsentSaid);
        if (c.applyWhileStopped) {
            mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
            ASSERT_TRUE(StopProcess(culler));
            pane->ApplyChanges();
            mController->Defaults().Remove("ServerCheckWaitSeconds");
            ASSERT_EQ(notSent, 1) << "the apply said that nothing was sent";
        }
        // The culler ends; the pane sees the index stopped, then it is
        // started again and the pane reads it.
        kill(culler, SIGKILL);
        ASSERT_TRUE(PumpAskingTheServer(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
                return pane && pane->mStatusFld->text() == "Stopped";
            },
            kServerLimitMilliseconds))
            << (pane ? pane->mStatusFld->text().toStdString() : "no pane");
        ASSERT_EQ(pane->LocationsEditor(), editor) << "the same pane";
        if (c.applyWhileEnded) {
            // The pane stays with its edits, and says it sends them itself.
            pane->ApplyChanges();
            ASSERT_EQ(unsentSaid, std::vector<std::string>{keptInPane});
        }
        if (c.leftWhileStopped) {
            // The pane goes with its edits: the user is told they were not
            // sent, and not kept.
            mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
            PumpUntil([] { return false; }, 300);
            EXPECT_EQ(notSent, 1) << "the edits of a pane left while its index is stopped are said unsent";
            EXPECT_EQ(unsentSaid,
                      std::vector<std::string>{"The index could not be reached, so nothing was changed, and your "
                                               "changes were not kept: make them again once it answers."});
            WBLaunchSource(SourceOf("Docs"), false, false);
            ASSERT_TRUE(PumpAskingTheServer([&] { return Status("Docs") == "Connected"; }, kServerLimitMilliseconds));
            mAnswers.reset();
            continue;
        }
        WBLaunchSource(SourceOf("Docs"), false, false);
        ASSERT_TRUE(PumpAskingTheServer(
            [&] { return pane->RunningAndCollectionSettingsReceived() && editor->AllowApplyChanges(); },
            kServerLimitMilliseconds));
        ASSERT_NE(IndexerPID(docs), culler);
        PumpUntil([] { return false; }, 300);
        bool kept = false;
        for (const auto& item : editor->mLocationsTable->GetItems())
            kept |= item->mPath.toStdString() == folder;
        const bool keptSchedule = pane->mScheduleEveryChk->isChecked() != every;
        mWindow->resize(1000, 640);
        SaveScreenshot(mWindow, "seeker-index-pane-after-restart");
        if (c.applyWhileEnded) {
            // As said: sent by the pane once the index answers, before it is left.
            EXPECT_TRUE(PumpUntil([&] {
                const std::vector<std::string> now = DocsFolders();
                return std::find(now.begin(), now.end(), folder) != now.end();
            }, kServerLimitMilliseconds)) << ReadText(docs + "/Config");
            EXPECT_EQ(unsentSaid, std::vector<std::string>{keptInPane});
        }

        // The selection moves: the pane applies.
        mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
        PumpUntil([] { return false; }, 300);
        const bool said = notSent > 0;
        mAnswers.reset();
        const std::vector<std::string> now = DocsFolders();
        const bool sent = std::find(now.begin(), now.end(), folder) != now.end();
        EXPECT_TRUE(sent || (said && kept)) << "the folder added was neither sent nor kept and said unsent\n"
                                            << ReadText(docs + "/Config");
        if (sent) {
            expected.push_back(folder);
            EXPECT_EQ(now, expected);
        }
        EXPECT_TRUE(schedule() != every || (said && keptSchedule))
            << "the schedule changed was neither sent nor kept and said unsent";
    }
}

// The Files and Index preference panes edited (a folder added, the
// schedule changed) while the local index's culler ends and is started
// again: an apply once the index is back sends the edit; should an apply
// say it was not sent, the next one, the index answering, sends it.
TEST_F(AdminPanes, APreferencePaneEditedOverItsIndexsRestartIsSentOnceTheIndexIsBack)
{
    const std::string docs = mHome.Root() / "Docs.wbindex";
    const std::string folder = mHome.Root() / "Added over the restart";
    mkdir(folder.c_str(), 0700);
    const auto schedule = [&] {
        const WBCollectionRef collection = LocalCollection();
        EXPECT_TRUE(collection && WBGetCollectionSettingsWithTimeout(collection, 30));
        bool every = false;
        int32_t day = 0, hour = 0, minute = 0;
        if (collection)
            WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
        return every;
    };
    const struct {
        const char* pane;
        bool files;  // a folder added in the Files pane, else the Index pane's schedule changed
    } cases[] = {{"PreferencePaneFiles", true}, {"PreferencePaneUpdate", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane);
        const int culler = IndexerPID(docs);
        ASSERT_GT(culler, 0);
        ASSERT_NE(LocalCollection(), nullptr);
        const bool every = schedule();
        QPointer<Preferences> preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
        preferences->show();
        PreferencePane* pane = preferences->SwitchToPreferencePane(c.pane);
        auto* filesPane = dynamic_cast<PreferencePaneFiles*>(pane);
        auto* updatePane = dynamic_cast<PreferencePaneUpdate*>(pane);
        if (c.files) {
            ASSERT_NE(filesPane, nullptr);
            IndexedLocationController* editor = filesPane->mIndexedLocationController;
            ASSERT_TRUE(PumpUntil([&] { return editor->AllowApplyChanges(); }, kServerLimitMilliseconds));
            const size_t rows = editor->mLocationsTable->GetItems().size();
            if (editor->mLocationsTable->GetLocalFilesystem()) {
                editor->mLocationsTable->AcceptDrop({QString::fromStdString(folder)});
            } else {
                editor->mLocationsTable->AddFiles();
                editor->SetPathResult({QString::fromStdString(folder)});
            }
            ASSERT_EQ(editor->mLocationsTable->GetItems().size(), rows + 1);
        } else {
            ASSERT_NE(updatePane, nullptr);
            ASSERT_TRUE(updatePane->AllowApplyChanges());
            updatePane->mEveryChk->setChecked(!every);
        }

        int notSent = 0;
        AnswerConnectionLossAlerts(notSent);
        kill(culler, SIGKILL);
        ASSERT_TRUE(PumpAskingTheServer([&] { return Status("Docs") == "Not Running"; }, kServerLimitMilliseconds))
            << Status("Docs").toStdString();
        WBLaunchSource(SourceOf("Docs"), false, false);
        ASSERT_TRUE(PumpAskingTheServer(
            [&] {
                // The new login's handle may take the old one's address.
                const WBCollectionRef now = WBGetUniqueCollection(SearchCenterController::SearchCenterRef());
                const int pid = IndexerPID(docs);
                return now && pid > 0 && pid != culler && WBGetCollectionSettingsWithTimeout(now, 1);
            },
            kServerLimitMilliseconds));
        ASSERT_NE(IndexerPID(docs), culler);

        // Applied with the index back; once more should it say unsent.
        pane->ApplyChanges();
        if (notSent > 0)
            pane->ApplyChanges();
        mAnswers.reset();
        if (c.files) {
            const std::vector<std::string> now = DocsFolders();
            EXPECT_NE(std::find(now.begin(), now.end(), folder), now.end())
                << "said unsent " << notSent << " times\n" << ReadText(docs + "/Config");
        } else {
            EXPECT_NE(schedule(), every) << "said unsent " << notSent << " times";
        }
        preferences->close();
        EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000));
    }
}

TEST_F(AdminPanes, LocationsScheduleAndTheEditorsRows)
{
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    pane->StartStop();
    ASSERT_TRUE(PumpUntil(
        [&] {
            pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
            return pane && pane->RunningAndCollectionSettingsReceived() &&
                   pane->LocationsEditor()->AllowApplyChanges();
        },
        kServerLimitMilliseconds))
        << mHome.Log();
    IndexedLocationController* editor = pane->LocationsEditor();
    const auto& rows = editor->mLocationsTable->GetItems();
    ASSERT_EQ(rows.size(), 5u) << "separator, Mail (three entries), separator, A, B";
    auto mail = std::static_pointer_cast<seeker::IndexedLocation>(rows[1]);
    EXPECT_EQ(mail->mLabel.toStdString(), "Mail");
    EXPECT_EQ(mail->mLocationIndexes, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_FALSE(mail->mRemovable);
    EXPECT_TRUE(rows[2]->mIsSeparator);

    // A predefined row shows its comments; A loses two types; then A goes.
    editor->mLocationsTable->selectRow(1);
    EXPECT_EQ(editor->CurrentTab().toStdString(), "icon");
    EXPECT_EQ(editor->mCommentsField->text().toStdString(), "Mail of every account");
    editor->mLocationsTable->selectRow(3);
    EXPECT_EQ(editor->CurrentTab().toStdString(), "folder");
    editor->mTypesTable->ClickRow(0);  // PDF, type 0
    editor->mTypesTable->ClickRow(5);  // plain text, type 5
    editor->mLocationsTable->selectRow(4);
    auto a = std::static_pointer_cast<seeker::IndexedLocation>(rows[3]);
    EXPECT_EQ(a->mFileTypes, ~((1u << 0) | (1u << 5)));
    editor->mLocationsTable->selectRow(3);
    editor->mLocationsTable->RemoveSelection();
    mail->mSelected = false;
    // Schedule: every 5 minutes leaves no time of day; every day needs one.
    pane->mScheduleEveryChk->setChecked(true);
    pane->mScheduleDayPopup->setCurrentIndex(pane->mScheduleDayPopup->findData(-5));
    EXPECT_FALSE(pane->mScheduleHourPopup->isEnabled());
    EXPECT_FALSE(pane->mScheduleMinutePopup->isEnabled());
    pane->mScheduleDayPopup->setCurrentIndex(pane->mScheduleDayPopup->findData(-1));
    EXPECT_TRUE(pane->mScheduleHourPopup->isEnabled());
    pane->mScheduleHourPopup->setCurrentIndex(pane->mScheduleHourPopup->findData(4));
    pane->mScheduleMinutePopup->setCurrentIndex(pane->mScheduleMinutePopup->findData(30));
    // The edits in the settings the pane sends.
    WBSourceInfos infos{};
    WBGetSourceInfos(SourceOf("Notes"), &infos);
    WBCollectionRef collection = infos.collection;
    ASSERT_NE(collection, nullptr);
    editor->ApplyChangesForCollection(collection);
    ASSERT_EQ(WBCollectionSettingsCountIndexedLocations(collection), 4);
    bool enabled = true;
    const char* path = nullptr;
    for (int32_t n = 0; n < 3; ++n) {
        WBCollectionSettingsIndexedLocationGetInfo(collection, n, &enabled, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
        EXPECT_FALSE(enabled) << "every entry of the switched-off row";
    }
    WBCollectionSettingsIndexedLocationGetInfo(collection, 3, &enabled, nullptr, nullptr, nullptr, nullptr, &path,
                                               nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(path), mHome.Root() / "B") << "B took A's place";
    pane->ApplyChanges();

    // Read back from the index, which drops switched-off predefined entries.
    PumpUntil([] { return false; }, 500);
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 10));
    ASSERT_EQ(WBCollectionSettingsCountIndexedLocations(collection), 1);
    WBCollectionSettingsIndexedLocationGetInfo(collection, 0, &enabled, nullptr, nullptr, nullptr, nullptr, &path,
                                               nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(path), mHome.Root() / "B");
    bool every = false;
    int32_t day = 0, hour = 0, minute = 0;
    WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
    EXPECT_TRUE(every);
    EXPECT_EQ(day, -1);
    EXPECT_EQ(hour, 4);
    EXPECT_EQ(minute, 30);
    // The schedule reaches the warden's settings of the index too.
    EXPECT_TRUE(PumpUntil([&] { return Stored(2).mScheduledUpdate; }, 30000));
    EXPECT_EQ(Stored(2).mScheduledDay, -1);
    EXPECT_EQ(Stored(2).mScheduledHour, 4);
    EXPECT_EQ(Stored(2).mScheduledMinute, 30);
}

TEST_F(AdminPanes, TheServerPaneEditsPortsUsersAndQuitsTheServer)
{
    // A newer published version is shown in green beside the server's.
    ListServer published;
    published.mBody = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>final</key><dict><key>version</key>"
                      "<string>9.1</string><key>URL</key><string>https://example.invalid/</string></dict></dict></plist>";
    bool checked = false;
    VersionChecker::Shared()->SetCheckingDone([&](VersionChecker*) { checked = true; });
    VersionChecker::Shared()->Check(true, true, published.Url(), nullptr, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return checked; }, 30000));
    // A new pane, filled after the check.
    mWindow->ItemsTable()->setCurrentItem(Row("Docs"));
    mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
    auto* pane = qobject_cast<SettingPaneServer*>(mWindow->CurrentPane());
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return pane->mServerNameFld->text() == "Test Starter"; }, kServerLimitMilliseconds))
        << mHome.Log();
    EXPECT_TRUE(pane->mServerSoftwareVersion->text().startsWith("3.2 ("));
    EXPECT_EQ(pane->mLatestSoftwareVersion->text().toStdString(), "9.1");
    EXPECT_EQ(pane->mLatestSoftwareVersion->palette().color(QPalette::WindowText), QColor::fromRgbF(0, 0.5, 0, 1));
    EXPECT_EQ(pane->mUserTable->rowCount(), 2);

    // The port off clears the range; the range on turns the port on.
    pane->mServerFixedPortChk->setChecked(false);
    pane->ServerFixedPort();
    EXPECT_TRUE(pane->mServerFixedPortFld->text().isEmpty());
    EXPECT_FALSE(pane->mIndexerFixedPortRangeChk->isChecked());
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK"), Press("OK")});
    pane->mIndexerFixedPortRangeChk->setChecked(true);
    pane->IndexerFixedPortRange();
    ASSERT_EQ(mAnswers->Seen().size(), 2u) << "the restart alert twice";
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(),
              "You will need to stop then start the server again for this setting to be applied.");
    EXPECT_TRUE(pane->mServerFixedPortChk->isChecked());
    EXPECT_EQ(pane->mServerFixedPortFld->text().toStdString(), "50000");
    EXPECT_EQ(pane->mIndexerFixedPortRangeFirstFld->text().toStdString(), "50001");
    EXPECT_EQ(pane->mIndexerFixedPortRangeLastFld->text().toStdString(), "50029");
    pane->mServerNameFld->setText("Renamed Starter");
    pane->ApplyChanges();
    ASSERT_TRUE(PumpUntil([&] { return mHome.Settings().mName == "Renamed Starter"; }, 30000));
    EXPECT_EQ(mHome.Settings().mStarterPortRangeFirst, 50000);
    EXPECT_EQ(mHome.Settings().mIndexerPortRangeFirst, 50001);
    EXPECT_EQ(mHome.Settings().mIndexerPortRangeLast, 50029);
    pane->mServerFixedPortChk->setChecked(false);
    pane->ServerFixedPort();
    pane->ApplyChanges();
    ASSERT_TRUE(PumpUntil([&] { return mHome.Settings().mIndexerPortRangeFirst == 0; }, 30000));
    EXPECT_EQ(mHome.Settings().mIndexerPortRangeLast, 0);

    // The sole administrator can be neither demoted nor removed.
    pane->mUserTable->selectRow(0);
    EXPECT_EQ(pane->mUserFld->text().toStdString(), "admin");
    EXPECT_EQ(pane->mPasswordFld->text().size(), 10);
    EXPECT_FALSE(pane->mAdminChk->isEnabled());
    EXPECT_FALSE(pane->mRemoveUserBtn->isEnabled());
    pane->mUserTable->selectRow(1);
    EXPECT_TRUE(pane->mRemoveUserBtn->isEnabled());
    pane->mAdminChk->setChecked(true);
    pane->mUserTable->selectRow(0);
    EXPECT_TRUE(pane->mAdminChk->isEnabled()) << "two administrators";
    mWindow->resize(1000, 640);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow, "seeker-server-pane")));

    // Quit asks, then the indexes are asked to quit and the warden quits. Only
    // an index the administrator is signed in to can be asked.
    WBSourceInfos docs{};
    ASSERT_TRUE(PumpUntil(
        [&] {
            WBGetSourceInfos(SourceOf("Docs"), &docs);
            return docs.collection != nullptr;
        },
        kServerLimitMilliseconds));
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Quit")});
    pane->Stop();
    EXPECT_TRUE(mAnswers->Seen().at(0).text.startsWith("Do you really want to quit Wimbrel Server on “"));
    WBGetSourceInfos(SourceOf("Docs"), &docs);
    EXPECT_EQ(docs.runningState, 4) << "the index was asked to quit";
    // The application ends at once: what was asked is still delivered.
    mAnswers.reset();
    mController.reset();
    EXPECT_TRUE(PumpUntil([&] { return mWarden.Reap(); }, kServerLimitMilliseconds)) << mHome.Log();
    // The index ends too.
    EXPECT_TRUE(PumpUntil([&] { const char state = State(culler); return state == 0 || state == 'Z'; },
                          kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/WimbrelIndexer.log");
}

TEST_F(AdminPanes, UpdateCommandsAndASilentServer)
{
    IndexUpdateCommands commands;
    // A folder outside every index of the selected server.
    mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
    ASSERT_TRUE(PumpUntil([&] { return mWindow->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
    const std::string outside = mHome.Root() / "Elsewhere";
    mkdir(outside.c_str(), 0700);
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{
        [&](QWidget* window) {
            auto* browser = qobject_cast<RemoteFileBrowser*>(window);
            ASSERT_NE(browser, nullptr);
            browser->SelectPath(QString::fromStdString(outside));
            Press("ok")(window);
        },
        Press("Cancel")});
    commands.UpdateFolder(false);
    ASSERT_EQ(mAnswers->Seen().size(), 2u);
    EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "This folder is not part of an existing index");
    commands.UpdateRunningIndices();
    commands.AbortUpdateRunningIndices();

    // The warden stops answering: the listing ends after the wait with an
    // empty column, and the browser stays usable.
    // (The other tests keep the full wait, so that a busy machine's
    // listings come whole.)
    mController->Defaults().SetInteger("FolderListingWaitSeconds", 3);
    mWarden.Signal(SIGSTOP);
    ASSERT_TRUE(PumpUntil([&] { return State(mWarden.Pid()) == 'T'; }, 10000)) << "the warden stops";
    RemoteFileBrowser browser(false, true, false, false, true, false, mWindow->SelectedServer());
    browser.BrowserSelectionChanged();
    ASSERT_EQ(browser.Columns().size(), 1u);
    EXPECT_TRUE(browser.Columns()[0].items.empty());
    EXPECT_FALSE(browser.OKButton()->isEnabled());
    mWarden.Signal(SIGCONT);

    // No server selected.
    mWindow->ItemsTable()->clearSelection();
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Cancel")});
    commands.UpdateFolder(false);
    EXPECT_EQ(mAnswers->Seen().at(0).text.toStdString(), "You must first select a server.");
}

TEST_F(AdminPanes, TheFilesPreferencePaneAddsAFolderThatTheLocalIndexCrawls)
{
    const std::string folder = mHome.Root() / "Field Notes";
    mkdir(folder.c_str(), 0700);
    WriteBytes(folder + "/sighting.txt", std::string("A ") + kOnlyWord + " flew over the ridge.\n");
    ASSERT_NE(LocalCollection(), nullptr);
    EXPECT_EQ(CountDocuments(SourceOf("Docs"), kOnlyWord), 0);

    MenuModel::Action(mController->Menus().Menu("Edit"), "getPreferences:")->trigger();
    ASSERT_NE(Preferences::OpenedPreferences(), nullptr);
    QPointer<Preferences> preferences = Preferences::OpenedPreferences();
    auto* pane = dynamic_cast<PreferencePaneFiles*>(preferences->SwitchToPreferencePane("PreferencePaneFiles"));
    ASSERT_NE(pane, nullptr);
    IndexedLocationController* editor = pane->mIndexedLocationController;
    ASSERT_TRUE(PumpUntil([&] { return editor->AllowApplyChanges(); }, kServerLimitMilliseconds));
    const size_t rows = editor->mLocationsTable->GetItems().size();

    // The folder is chosen in this machine's open panel.
    preferences->show();
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* window) {
        auto* panel = qobject_cast<QFileDialog*>(window);
        ASSERT_NE(panel, nullptr);
        auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(folder));
        static_cast<QDialog*>(panel)->accept();
    }});
    editor->mLocationsTable->AddFiles();
    ASSERT_TRUE(mAnswers->Done());
    ASSERT_EQ(editor->mLocationsTable->GetItems().size(), rows + 1);
    EXPECT_EQ(editor->mLocationsTable->GetItems().back()->mPath.toStdString(), folder);
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences-files")));

    // Closing the window sends the locations; the index crawls the folder.
    preferences->close();
    EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000));
    EXPECT_TRUE(PumpUntil([&] { return CountDocuments(SourceOf("Docs"), kOnlyWord) == 1; }, kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/Config");
}

// An index registered with an empty name (or the default index's name) by
// another client: selecting it, applying and starting it from its pane
// leave its folder where it is.
TEST_F(AdminPanes, AnIndexWithAnEmptyNameIsStartedWhereItIsAndNotMoved)
{
    SettingPaneCollection* pane = SelectIndex("Notes", false);
    ASSERT_NE(pane, nullptr);
    const std::string notes = mHome.Root() / "Notes.wbindex";
    WBServerRef server = mWindow->SelectedServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(WBServerSettingsSetCollectionNameAndLocation(server, 2, "", notes.c_str(), false, false));
    WBSaveServerSettings(server);
    ASSERT_TRUE(PumpUntil([&] { return Stored(2).mName.empty(); }, 30000));

    for (const char* name : {"", "!WBCategorySearchSource!IndexedFiles!"}) {
        SCOPED_TRACE(name);
        if (*name) {
            ASSERT_TRUE(WBServerSettingsSetCollectionNameAndLocation(server, 2, name, notes.c_str(), false, false));
            WBSaveServerSettings(server);
            ASSERT_TRUE(PumpUntil([&] { return Stored(2).mName == name; }, 30000));
        }
        // The row of the index with ID 2 once the server lists it under the
        // default index's name, then a new pane of it.
        QTreeWidgetItem* row = nullptr;
        QDeadlineTimer next(0);
        ASSERT_TRUE(PumpUntil(
            [&] {
                if (next.hasExpired()) {
                    if (WBSourceRef starter = SourceOf("Test Starter"))
                        WBUpdateSourceStatus(starter);
                    next.setRemainingTime(1000);
                }
                for (QTreeWidgetItemIterator it(mWindow->ItemsTable()); *it; ++it) {
                    WBSourceInfos infos{};
                    auto source = static_cast<WBSourceRef>((*it)->data(0, SettingsController::kSourceRole).value<void*>());
                    if (source)
                        WBGetSourceInfos(source, &infos);
                    // An empty name is listed as the default index's.
                    if (source && infos.kind == 2 && infos.sourceID == 2 && infos.name &&
                        std::string(infos.name) == "!WBCategorySearchSource!IndexedFiles!")
                        row = *it;
                }
                return row != nullptr;
            },
            kServerLimitMilliseconds))
            << "the row of the index named \"" << name << "\"";
        mWindow->ItemsTable()->setCurrentItem(Row("Test Starter"));
        mWindow->ItemsTable()->setCurrentItem(row);
        pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return mWindow->SelectedServerSettingsReceived() && pane->mNameFld->isEnabled(); },
                              kServerLimitMilliseconds))
            << "the pane's server settings";
        pane->ApplyChanges();
        PumpUntil([] { return false; }, 300);
        EXPECT_EQ(Stored(2).mPath, notes);
        EXPECT_EQ(Stored(2).mName, name);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(notes)));
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(mHome.Root() / "Main Index.wbindex")));
    }

    // Started from its pane: it runs from its own folder.
    pane->StartStop();
    ASSERT_TRUE(PumpUntil([&] { return IndexerPID(notes) > 0; }, kServerLimitMilliseconds)) << mHome.Log();
    EXPECT_EQ(Stored(2).mPath, notes);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(mHome.Root() / "Main Index.wbindex")));
}

TEST_F(AdminPanes, TheIndexPreferencePaneGivesUpOnAStoppedIndexerAndSetsTheSchedule)
{
    mController->Defaults().SetInteger("ServerCheckWaitSeconds", 2);
    const WBCollectionRef collection = LocalCollection();
    ASSERT_NE(collection, nullptr);
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    const std::string config = mHome.Root() / "Docs.wbindex/Config";
    const std::string before = ReadText(config);

    // The indexer stops answering: the alert after the wait, the window
    // closes, nothing is written.
    ASSERT_TRUE(StopProcess(culler));
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Cancel")});
    QPointer<Preferences> preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    preferences->show();
    auto* pane = dynamic_cast<PreferencePaneUpdate*>(preferences->SwitchToPreferencePane("PreferencePaneUpdate"));
    ASSERT_NE(pane, nullptr);
    EXPECT_FALSE(pane->AllowApplyChanges());
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "Can’t contact the indexer");
    EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(), "The indexer is busy, please try again later");
    EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000)) << "the window closes";
    EXPECT_EQ(Preferences::OpenedPreferences(), nullptr);
    kill(culler, SIGCONT);
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    bool every = true;
    int32_t day = 0, hour = 0, minute = 0;
    WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
    EXPECT_FALSE(every);
    EXPECT_EQ(ReadText(config), before);
    EXPECT_FALSE(Stored(1).mScheduledUpdate);

    // Running: the schedule reaches the index settings and reads back. The
    // indexer just woke gets the full wait (a loaded machine is slow).
    mController->Defaults().Remove("ServerCheckWaitSeconds");
    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneUpdate*>(preferences->SwitchToPreferencePane("PreferencePaneUpdate"));
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->AllowApplyChanges());
    EXPECT_FALSE(pane->mEveryChk->isChecked());
    EXPECT_FALSE(pane->mDayPopup->isEnabled());
    pane->mEveryChk->setChecked(true);
    pane->mDayPopup->setCurrentIndex(pane->mDayPopup->findData(-5));
    EXPECT_TRUE(pane->mDayPopup->isEnabled());
    EXPECT_FALSE(pane->mHourPopup->isEnabled());
    EXPECT_FALSE(pane->mMinutePopup->isEnabled());
    pane->mDayPopup->setCurrentIndex(pane->mDayPopup->findData(-1));
    EXPECT_TRUE(pane->mHourPopup->isEnabled());
    EXPECT_TRUE(pane->mMinutePopup->isEnabled());
    pane->mHourPopup->setCurrentIndex(pane->mHourPopup->findData(4));
    pane->mMinutePopup->setCurrentIndex(pane->mMinutePopup->findData(30));
    preferences->show();
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences-index")));
    pane->ApplyChanges();
    EXPECT_TRUE(pane->AllowApplyChanges()) << "read back";
    EXPECT_TRUE(pane->mEveryChk->isChecked());
    EXPECT_EQ(pane->mDayPopup->currentData().toInt(), -1);
    EXPECT_EQ(pane->mHourPopup->currentData().toInt(), 4);
    EXPECT_EQ(pane->mMinutePopup->currentData().toInt(), 30);
    preferences->close();
    EXPECT_TRUE(PumpUntil([&] { return preferences.isNull(); }, 5000));
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    WBCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
    EXPECT_TRUE(every);
    EXPECT_EQ(day, -1);
    EXPECT_EQ(hour, 4);
    EXPECT_EQ(minute, 30);
    EXPECT_TRUE(PumpUntil([&] { return Stored(1).mScheduledUpdate; }, 30000));
    EXPECT_EQ(Stored(1).mScheduledHour, 4);
    EXPECT_EQ(Stored(1).mScheduledMinute, 30);
}
