// Seeker as a person uses it, in a real X server with a window manager and
// real servers: a folder typed into an index's list is indexed by Update;
// logins beside a password store that never answers or whose prompt is
// cancelled ask for the password and name what happened (never an empty
// password sent, nothing marked as kept); the login dialog in each state of
// the store; a text shown after an RTF starts from a clean format; Check
// Now without an address is disabled; the index
// pane follows its server's stop and restart (Open on a deleted file:
// desktopopen_test.cpp). Screenshots go to <build>/screenshots/desktop-*.png.
// test-labels: desktop

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QScrollBar>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/admin/indexedlocations.h"
#include "app/admin/settingpanecollection.h"
#include "app/admin/settingscontroller.h"
#include "app/preview/infoviewcontroller.h"
#include "app/preview/largetextview.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/dialogs.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/tests/support/qtsupport.h"
#include "app/widgets/formatters.h"
#include "app/tests/support/searchcount.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "client/tests/support/standinsecretservice.h"
#include "app/tests/support/twoindexwarden.h"
#include "app/tests/support/xdesktop.h"
#include "client/passwordkeeper.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/preferences.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// The password store's time limit in these tests.
constexpr int kStoreLimitMilliseconds = 1500;
// A word only the typed folder's file holds.
constexpr char kOnlyWord[] = "quetzalcoatlus";

// Seeker's settings file with a login remembered in the password store.
void WriteRememberedLogin(const std::string& identifier, const std::string& user)
{
    const QString folder = FindFolder(CBasicFileSpec::kStdPreferences, true);
    WriteBytes((folder + "/" + kSearchCenterSettingsName).toStdString(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preferences><loginInfo><source><identifier>" +
                   identifier + "</identifier><username>" + user +
                   "</username></source></loginInfo></Preferences>\n");
}

std::string SettingsText()
{
    const QString folder = FindFolder(CBasicFileSpec::kStdPreferences, true);
    return ReadText((folder + "/" + kSearchCenterSettingsName).toStdString());
}

QString LabelText(QWidget* window, const char* name)
{
    auto* label = window->findChild<QLabel*>(name);
    return label && label->isVisible() ? label->text() : QString();
}

}  // namespace

// A warden with the running "Docs" and the stopped "Notes", reached as
// "localhost" (another machine to Seeker: folders are typed or browsed).
class DesktopUse : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop().Ready());
        ASSERT_TRUE(mBus.Running());
        WriteTwoIndexSettings(mHome);
        ASSERT_NO_FATAL_FAILURE(StartWarden());
        CPreferences library("com.velmor.Wimbrel");
        library.SetInteger(PasswordKeeper::kTimeLimitKey, kStoreLimitMilliseconds);
        ASSERT_TRUE(library.Synchronize());
    }
    void TearDown() override
    {
        mAnswers.reset();
        mController.reset();
        mKeyring.reset();
        KillCullers(TwoIndexPaths());
        // The process's session-bus connection (libsecret's) would end the
        // process when the test's bus goes away.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }
    std::string Identifier() const { return "localhost:" + std::to_string(mPort); }
    // Connects through the Connect panel; the login steps follow.
    void Connect(std::vector<ModalAnswerer::Step> loginSteps)
    {
        std::vector<ModalAnswerer::Step> steps{
            Fill({{"mConnectAddressFld", QString("localhost:%1").arg(mPort)}}, "connectOK")};
        steps.insert(steps.end(), loginSteps.begin(), loginSteps.end());
        mAnswers = std::make_unique<ModalAnswerer>(std::move(steps));
        mAnswers->AlsoAnswer(
            [](const ModalSeen& seen) { return seen.text.contains("has disconnected"); }, Press("OK"));
        mController->ConnectServer();
    }
    SettingPaneCollection* SelectRunningIndex(const QString& name)
    {
        SettingsController* window = SettingsController::GetSettings(false);
        window->ItemsTable()->setCurrentItem(Row("Test Starter"));
        window->ItemsTable()->setCurrentItem(Row(name));
        SettingPaneCollection* pane = nullptr;
        EXPECT_TRUE(PumpUntil(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(window->CurrentPane());
                return pane && pane->RunningAndCollectionSettingsReceived() &&
                       pane->LocationsEditor()->AllowApplyChanges();
            },
            kServerLimitMilliseconds))
            << "the pane of " << name.toStdString();
        return pane;
    }
    // Answers a login dialog: what it said, a screenshot, then the login.
    ModalAnswerer::Step LogIn(QString* problem, QString* rememberNote, const QString& shot, bool remember)
    {
        return [=](QWidget* dialog) {
            // The note follows the store's answer while the dialog is open.
            PumpUntil([&] { return !LabelText(dialog, "mLoginRememberNote").startsWith("Asking"); }, 10000);
            *problem = LabelText(dialog, "mLoginStoreProblem");
            *rememberNote = LabelText(dialog, "mLoginRememberNote");
            ShowFramed(dialog, dialog->sizeHint());
            EXPECT_EQ(CutLabelTexts(dialog).join(" | ").toStdString(), "") << shot.toStdString();
            SaveFramedScreenshot(dialog, shot);
            if (auto* box = dialog->findChild<QCheckBox*>("mLoginRemember"); box && remember)
                box->setChecked(true);
            Fill({{"mLoginName", "admin"}, {"mLoginPassword", "admin-pw"}}, "loginOK")(dialog);
        };
    }

    std::unique_ptr<StandInSecretService> mKeyring;
};

// "+", a path typed into the new row, Return, Update: the folder reaches
// the index's settings and its file is found.
TEST_F(DesktopUse, AFolderTypedIntoTheListIsIndexedByUpdate)
{
    const std::string folder = mHome.Root() / "Typed Notes";
    mkdir(folder.c_str(), 0700);
    WriteBytes(folder + "/sighting.txt", std::string("A ") + kOnlyWord + " over the ridge.\n");
    LaunchSeeker();
    Connect({Fill({{"mLoginName", "admin"}, {"mLoginPassword", "admin-pw"}}, "loginOK")});
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    SettingsController* window = SettingsController::GetSettings(false);
    ASSERT_TRUE(ShowFramed(window, QSize(1000, 640)));
    SettingPaneCollection* pane = SelectRunningIndex("Docs");
    ASSERT_NE(pane, nullptr);
    pane->SelectTab("indexedData");
    IndexedLocationController* editor = pane->LocationsEditor();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == window; }, 20000)) << "the window in front";

    editor->mLocationsTable->AddFiles();
    QLineEdit* field = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        return field && editor->mLocationsTable->isAncestorOf(field);
    }, 10000))
        << "the new row's path is edited";
    QTest::keyClicks(field, QString::fromStdString(folder));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(PumpUntil([&] { return editor->mLocationsTable->GetItems().back()->mPath.toStdString() == folder; },
                          10000));
    EXPECT_EQ(editor->mPathCtrl->GenericPath().toStdString(), folder) << "the path field shows the typed path";
    SaveFramedScreenshot(window, "desktop-typed-folder");

    ASSERT_TRUE(PumpUntil([&] { return pane->mUpdateBtn->isEnabled(); }, kServerLimitMilliseconds));
    pane->mUpdateBtn->click();
    EXPECT_TRUE(PumpUntil(
        [&] { return ReadText(mHome.Root() / "Docs.wbindex/Config").find(folder) != std::string::npos; },
        kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/Config");
    EXPECT_EQ(ReadText(mHome.Root() / "Docs.wbindex/Config").find("<Path />"), std::string::npos)
        << "no empty path";
    EXPECT_TRUE(PumpUntil([&] { return CountDocuments(SourceOf("Docs"), kOnlyWord) == 1; }, kServerLimitMilliseconds))
        << ReadText(mHome.Root() / "Docs.wbindex/Config");
}

// A keyring that never answers: the remembered login's password is given
// up after the time limit and the dialog asks for it, saying why; no empty
// password reaches the server, and the store is not asked to keep more.
TEST_F(DesktopUse, AKeyringThatNeverAnswersBringsTheLoginDialogWithTheReason)
{
    mKeyring = std::make_unique<StandInSecretService>(StandInSecretService::Mode::kSilent);
    WriteRememberedLogin(Identifier(), "admin");
    LaunchSeeker();
    QString problem, note;
    Connect({LogIn(&problem, &note, "desktop-login-store-silent", true)});
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    ASSERT_TRUE(mAnswers->Done()) << "the login dialog came";
    EXPECT_EQ(problem.toStdString(), "The password store did not answer within 2 seconds: enter the password.");
    EXPECT_EQ(note.toStdString(),
              "The password store did not answer within 2 seconds: this password will not be remembered.");
    EXPECT_GT(mKeyring->Calls(), 0) << "the keyring was asked";
    EXPECT_EQ(mHome.Log().find("login failed"), std::string::npos) << "no empty password sent: " << mHome.Log();
    EXPECT_EQ(WBPasswordStoreState(SearchCenterController::SearchCenterRef()), kWBPasswordStoreSilent);
    EXPECT_EQ(SettingsText().find("<identifier>" + Identifier()), std::string::npos)
        << "not marked as kept: " << SettingsText();
}

// A locked keyring whose prompts are cancelled: the dialog says the store
// is locked and names the cancelled prompt; keeping the new password is
// cancelled too, which is said once, and then nothing says that the store
// keeps it.
TEST_F(DesktopUse, ACancelledKeyringPromptIsNamedAndLeavesNothingMarkedAsKept)
{
    mKeyring = std::make_unique<StandInSecretService>(StandInSecretService::Mode::kCancelling);
    WriteRememberedLogin(Identifier(), "admin");
    LaunchSeeker();
    QString problem, note;
    Connect({LogIn(&problem, &note, "desktop-login-store-cancelled", true)});
    std::vector<std::string> notKept;
    mAnswers->AlsoAnswer(
        [](const ModalSeen& seen) {
            return seen.text.contains("has disconnected") || seen.text.contains("was not remembered");
        },
        [&](QWidget* alert) {
            if (auto* box = qobject_cast<QMessageBox*>(alert); box && box->text().contains("was not remembered"))
                notKept.push_back((box->text() + " " + box->informativeText()).toStdString());
            Press("OK")(alert);
        });
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    ASSERT_TRUE(mAnswers->Done()) << "the login dialog came";
    EXPECT_EQ(problem.toStdString(), "The password store’s prompt was cancelled: enter the password.");
    EXPECT_EQ(note.toStdString(), "The password store is locked: to remember this password, it will ask you to unlock it.")
        << "the store answers, locked";
    EXPECT_EQ(mHome.Log().find("login failed"), std::string::npos) << "no empty password sent: " << mHome.Log();
    // Keeping the typed password: its prompt is cancelled as well.
    EXPECT_TRUE(PumpUntil(
        [&] { return WBPasswordStoreState(SearchCenterController::SearchCenterRef()) == kWBPasswordStoreRefused; },
        30000));
    EXPECT_GE(mKeyring->PromptsDismissed(), 2);
    EXPECT_TRUE(PumpUntil([&] { return SettingsText().find("<identifier>" + Identifier()) == std::string::npos; },
                          10000))
        << "not marked as kept: " << SettingsText();
    EXPECT_TRUE(PumpUntil([&] { return !notKept.empty(); }, 30000)) << "the failure to keep it is said";
    ASSERT_EQ(notKept.size(), 1u);
    EXPECT_EQ(notKept[0], "The password was not remembered The password store refused to keep it, or its prompt was "
                          "cancelled. You will be asked for it next time.");
}

// A locked keyring and a login never kept before: Remember ticked, the
// keyring's unlock prompt (to keep the password) cancelled, at once or
// after the person looked at it longer than the store's time limit (a
// prompt is not a store that does not answer). That the password was not
// kept is said once, when the prompt ended, and nothing says that the
// store keeps it.
class DesktopUnlockCancelled : public DesktopUse, public ::testing::WithParamInterface<int> {};

TEST_P(DesktopUnlockCancelled, WhenKeepingANewPasswordIsSaidOnce)
{
    const int promptShown = GetParam();
    mKeyring = std::make_unique<StandInSecretService>(
        StandInSecretService::Mode::kCancelling,
        StandInSecretService::Options{false, std::chrono::milliseconds(promptShown)});
    LaunchSeeker();
    QString problem, note;
    Connect({LogIn(&problem, &note, QString("desktop-login-new-cancelled-%1ms").arg(promptShown), true)});
    std::vector<std::string> notKept;
    QElapsedTimer sinceLogin;
    sinceLogin.start();
    qint64 saidAfter = -1;
    mAnswers->AlsoAnswer(
        [](const ModalSeen& seen) {
            return seen.text.contains("has disconnected") || seen.text.contains("was not remembered");
        },
        [&](QWidget* alert) {
            if (auto* box = qobject_cast<QMessageBox*>(alert); box && box->text().contains("was not remembered")) {
                notKept.push_back((box->text() + " " + box->informativeText()).toStdString());
                saidAfter = sinceLogin.elapsed();
            }
            Press("OK")(alert);
        });
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    ASSERT_TRUE(mAnswers->Done()) << "the login dialog came";
    EXPECT_EQ(problem.toStdString(), "");
    EXPECT_EQ(note.toStdString(),
              "The password store is locked: to remember this password, it will ask you to unlock it.");
    EXPECT_TRUE(PumpUntil([&] { return !notKept.empty(); }, 50000)) << "the failure to keep it is said";
    EXPECT_TRUE(PumpUntil([&] { return mKeyring->PromptsDismissed() >= 1; }, 30000));
    // Said once: nothing more comes after the prompt ended.
    PumpUntil([] { return false; }, promptShown + 3 * kStoreLimitMilliseconds);
    ASSERT_EQ(notKept.size(), 1u);
    // Said when the prompt ended, for what happened: a prompt the person
    // looks at is no store that does not answer.
    EXPECT_EQ(notKept[0], "The password was not remembered The password store refused to keep it, or its prompt was "
                          "cancelled. You will be asked for it next time.");
    EXPECT_GE(saidAfter, promptShown);
    std::cout << "prompt shown " << promptShown << " ms: said " << saidAfter << " ms after the dialog: " << notKept[0]
              << "\n";
    EXPECT_EQ(SettingsText().find("<identifier>" + Identifier()), std::string::npos)
        << "not marked as kept: " << SettingsText();
    EXPECT_EQ(mHome.Log().find("login failed"), std::string::npos) << mHome.Log();
}

INSTANTIATE_TEST_SUITE_P(PromptShownMilliseconds, DesktopUnlockCancelled,
                         ::testing::Values(0, 3 * kStoreLimitMilliseconds));

// The index pane follows its server: stopped, the pane says so within a
// second and offers nothing to click; restarted and connected again, the
// index the server launched again is running with its commands, and so is
// the index started again after it ended alone. Check Now waits for a
// version-list address.
TEST_F(DesktopUse, TheIndexPaneFollowsItsServerAndCheckNowNeedsAnAddress)
{
    LaunchSeeker();
    Connect({Fill({{"mLoginName", "admin"}, {"mLoginPassword", "admin-pw"}}, "loginOK")});
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    SettingsController* window = SettingsController::GetSettings(false);
    ASSERT_TRUE(ShowFramed(window, QSize(1000, 640)));

    window->ItemsTable()->setCurrentItem(Row("Test Starter"));
    ASSERT_TRUE(PumpUntil([&] { return window->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
    auto* check = window->CurrentPane()->findChild<QPushButton*>("checkVersion");
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->isEnabled()) << "no version-list address is set";
    EXPECT_FALSE(check->toolTip().isEmpty()) << "the tooltip says why";

    SettingPaneCollection* pane = SelectRunningIndex("Docs");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Running");
    EXPECT_TRUE(pane->mStartStopBtn->isEnabled());

    mWarden.Signal(SIGTERM);
    QElapsedTimer stopped;
    stopped.start();
    // The server ends its index first (the pane may say so on the way).
    ASSERT_TRUE(
        PumpUntil([&] { return pane->mStatusFld->text() == "Server not connected"; }, kServerLimitMilliseconds))
        << "the pane follows the server's stop: " << pane->mStatusFld->text().toStdString();
    std::cout << "the pane followed the server's stop after " << stopped.elapsed() << " ms\n";
    EXPECT_EQ(pane->mStatusFld->text().toStdString(), "Server not connected");
    EXPECT_FALSE(pane->mStartStopBtn->isEnabled());
    EXPECT_FALSE(pane->mUpdateBtn->isEnabled());
    SaveFramedScreenshot(window, "desktop-index-pane-server-stopped");

    // The server again on its port; connected again, the pane runs.
    ASSERT_TRUE(mWarden.WaitForExit()) << "the server quit";
    const size_t logged = mHome.Log().size();
    mWarden.Start({"-port", std::to_string(mPort), "-autostart", "0"});
    ASSERT_TRUE(PumpUntil(
        [&] {
            return mHome.Log().find("starter server port = " + std::to_string(mPort), logged) != std::string::npos;
        },
        kServerLimitMilliseconds))
        << mHome.Log();
    WBConnectSource(SourceOf("Test Starter"), true, false);
    // The server launched its index again: the pane shows it running and
    // connected (Update enabled) with nothing clicked.
    QElapsedTimer running;
    EXPECT_TRUE(PumpUntil(
        [&] {
            if (!Row("Test Starter"))
                return false;
            auto* current = qobject_cast<SettingPaneCollection*>(window->CurrentPane());
            if (!current) {
                window->ItemsTable()->setCurrentItem(Row("Docs"));
                return false;
            }
            pane = current;
            if (pane->mStatusFld->text() != "Running")
                return false;
            if (!running.isValid())
                running.start();
            return pane->mStartStopBtn->isEnabled() && pane->mUpdateBtn->isEnabled() &&
                   !pane->mUpdateBtn->visibleRegion().isEmpty();
        },
        kServerLimitMilliseconds))
        << "running and connected again: " << pane->mStatusFld->text().toStdString();
    std::cout << "Update was shown and enabled " << running.elapsed() << " ms after the pane said Running\n";
    EXPECT_TRUE(pane->RunningAndCollectionSettingsReceived());
    QApplication::processEvents();
    SaveFramedScreenshot(window, "desktop-index-pane-server-restarted");

    // The indexer alone ends while the server stays: stopped, then started
    // again, the pane follows and Update comes back.
    const int pid = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(PumpUntil([&] { return pane->mStatusFld->text() == "Stopped"; }, kServerLimitMilliseconds))
        << "the pane follows the index's end: " << pane->mStatusFld->text().toStdString();
    EXPECT_FALSE(pane->mUpdateBtn->isEnabled());
    ASSERT_TRUE(pane->mStartStopBtn->isEnabled());
    pane->mStartStopBtn->click();
    QElapsedTimer started;
    started.start();
    EXPECT_TRUE(PumpUntil(
        [&] {
            return pane->mStatusFld->text() == "Running" && pane->mStartStopBtn->isEnabled() &&
                   pane->mUpdateBtn->isEnabled() && !pane->mUpdateBtn->visibleRegion().isEmpty();
        },
        kServerLimitMilliseconds))
        << "running and connected again: " << pane->mStatusFld->text().toStdString();
    std::cout << "Update was shown and enabled " << started.elapsed() << " ms after Start\n";
    QApplication::processEvents();
    SaveFramedScreenshot(window, "desktop-index-pane-index-restarted");
    EXPECT_NE(IndexerPID(mHome.Root() / "Docs.wbindex"), pid);
}

// The login dialog in each state of the password store, with the reasons a
// remembered password did not come: every text whole.
TEST(DesktopLogin, TheLoginDialogInEachStateOfTheStore)
{
    ASSERT_TRUE(TestDesktop().Ready());
    struct Case {
        const char* name;
        int store;
        int problem;
        const char* note;
        const char* problemText;
    };
    const Case cases[] = {
        {"asking", kWBPasswordStoreAsking, 0, "Asking the password store whether it can keep this password…", ""},
        {"present", kWBPasswordStorePresent, 0, "", ""},
        {"store-locked", kWBPasswordStoreLocked, 0,
         "The password store is locked: to remember this password, it will ask you to unlock it.", ""},
        {"absent", kWBPasswordStoreAbsent, kWBStoredPasswordNone,
         "No password store answers on this desktop: this password will not be remembered.",
         "No password store answers on this desktop to give the remembered password: enter the password."},
        {"refused", kWBPasswordStoreRefused, kWBStoredPasswordFailed,
         "The password store refused to keep passwords: this password will not be remembered.",
         "The password store could not give the remembered password: enter the password."},
        {"silent", kWBPasswordStoreSilent, kWBStoredPasswordNoAnswer,
         "The password store did not answer within 5 seconds: this password will not be remembered.",
         "The password store did not answer within 5 seconds: enter the password."},
        {"locked", kWBPasswordStorePresent, kWBStoredPasswordLocked, "",
         "The password store is locked and could not be opened: enter the password."},
        {"cancelled", kWBPasswordStorePresent, kWBStoredPasswordCancelled, "",
         "The password store’s prompt was cancelled: enter the password."},
        {"none", kWBPasswordStorePresent, kWBStoredPasswordNone, "",
         "The password store holds no password for this login: enter the password."},
    };
    // Each style of the toolkit (Fusion, the default on a desktop without
    // a theme of its own, and Windows), at the dialog's own size and at the
    // smallest one it lets a person make; a state that follows another
    // (the store's answer while the dialog is open) too.
    const QString beforeName = QApplication::style()->name();
    for (const QString& styleName : QStyleFactory::keys()) {
        QApplication::setStyle(styleName);
        for (const Case& c : cases) {
            const QString shot = QString("desktop-login-%1-%2").arg(styleName.toLower(), c.name);
            SCOPED_TRACE(shot.toStdString());
            LoginDialog dialog;
            dialog.Setup("to the server “127.0.0.1:50123”", false, true, kWBCertificateStateFirstUse,
                         kWBPasswordStoreAsking);
            dialog.SetPasswordStore(kWBPasswordStoreAsking, 5000);
            ASSERT_TRUE(ShowFramed(&dialog, dialog.sizeHint()));
            dialog.SetPasswordStore(c.store, 5000);
            dialog.SetStoredPasswordProblem(c.problem, c.store, 5000);
            QApplication::processEvents();
            EXPECT_EQ(LabelText(&dialog, "mLoginRememberNote").toStdString(), c.note);
            EXPECT_EQ(LabelText(&dialog, "mLoginStoreProblem").toStdString(), c.problemText);
            // Only a password store that said it is there remembers a password.
            const bool canRemember = c.store == kWBPasswordStorePresent || c.store == kWBPasswordStoreLocked;
            EXPECT_EQ(dialog.findChild<QCheckBox*>("mLoginRemember")->isVisible(), canRemember);
            EXPECT_EQ(SquashedWidgets(&dialog).join(" | ").toStdString(), "") << "grown with its state";
            ASSERT_TRUE(ShowFramed(&dialog, dialog.sizeHint()));
            EXPECT_EQ(SquashedWidgets(&dialog).join(" | ").toStdString(), "") << "at its own size";
            SaveFramedScreenshot(&dialog, shot);
            // The smallest size: what the window manager lets a person make.
            dialog.resize(1, 1);
            QApplication::processEvents();
            const QSize smallest = dialog.size().expandedTo(dialog.minimumSize());
            ASSERT_TRUE(ShowFramed(&dialog, smallest));
            EXPECT_EQ(SquashedWidgets(&dialog).join(" | ").toStdString(), "") << "at its smallest size";
            // On the screen: each field as high as its text needs, with the
            // whole of its frame shown.
            const QRect inside = dialog.geometry();
            const QImage screen = dialog.screen()
                                      ->grabWindow(0, inside.x(), inside.y(), inside.width(), inside.height())
                                      .toImage();
            for (const char* name : {"mLoginName", "mLoginPassword"}) {
                auto* field = dialog.findChild<QLineEdit*>(name);
                if (!field->isVisible())
                    continue;
                const QRect at(field->mapTo(&dialog, QPoint(0, 0)), field->size());
                EXPECT_GE(at.height(), field->fontMetrics().height() + 4) << name;
                EXPECT_TRUE(QRect(QPoint(0, 0), screen.size()).contains(at)) << name;
                EXPECT_LT(PictureDifference(screen.copy(at), field->grab().toImage()), 0.01) << name;
            }
            SaveFramedScreenshot(&dialog, shot + "-smallest");
            dialog.hide();
        }
    }
    QApplication::setStyle(beforeName);
}

// The Connect panel in each style at its smallest size: nothing squashed.
TEST(DesktopLogin, TheConnectPanelAtItsSmallestSize)
{
    ASSERT_TRUE(TestDesktop().Ready());
    const QString beforeName = QApplication::style()->name();
    for (const QString& styleName : QStyleFactory::keys()) {
        SCOPED_TRACE(styleName.toStdString());
        QApplication::setStyle(styleName);
        ConnectDialog dialog;
        ASSERT_TRUE(ShowFramed(&dialog, dialog.sizeHint().expandedTo(dialog.minimumSize())))
            << dialog.sizeHint().width() << "x" << dialog.sizeHint().height() << " " << dialog.size().width() << "x"
            << dialog.size().height();
        dialog.resize(1, 1);
        QApplication::processEvents();
        ASSERT_TRUE(ShowFramed(&dialog, dialog.size().expandedTo(dialog.minimumSize())));
        EXPECT_EQ(SquashedWidgets(&dialog).join(" | ").toStdString(), "");
        SaveFramedScreenshot(&dialog, QString("desktop-connect-%1-smallest").arg(styleName.toLower()));
        dialog.hide();
    }
    QApplication::setStyle(beforeName);
}

// A plain text shown after an RTF whose bold yellow hit held the cursor:
// the text has the plain-text font, no weight, no background, and only its
// own hits are coloured; so has a large text loaded in steps.
TEST(DesktopPreview, ATextAfterAnRtfStartsFromACleanFormat)
{
    ASSERT_TRUE(TestDesktop().Ready());
    ScratchHome home;
    const std::string rtf = home.Root() / "styled.rtf";
    WriteBytes(rtf, "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red200\\green0\\blue0;}\\f0\\fs40 Plain "
                    "{\\b\\cf1 bold godwit run} then {\\i leaning} back\\par}");
    const std::string small = home.Root() / "notes.txt";
    WriteBytes(small, "the tide line\na godwit on the mud\nand the rest of the day\n");
    const std::string large = home.Root() / "large.txt";
    std::string text = "the tide line\n";
    while (text.size() < 2 * 1024 * 1024)
        text += "the tide comes in over the flats and goes out again\n";
    text += "a godwit at the end\n";
    WriteBytes(large, text);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* info = new InfoViewController(nullptr, &window);
    PreviewController preview(nullptr, nullptr);
    preview.SetOccurrencesController(info);
    info->SetPreviewController(&preview);
    layout->addWidget(info->GetView());
    layout->addWidget(preview.GetContainerView(), 1);
    ASSERT_TRUE(ShowFramed(&window, QSize(900, 600)));
    preview.SetSearchString(QStringLiteral("godwit"));

    for (const std::string& plain : {small, large}) {
        SCOPED_TRACE(plain);
        ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(rtf), -1));
        ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }));
        MoreTextView* view = preview.TextView();
        ASSERT_FALSE(view->DisplaysPlainText());
        // The user clicks into the bold, coloured, highlighted hit.
        const int at = view->document()->toPlainText().indexOf("godwit") + 2;
        QTextCursor inHit(view->document());
        inHit.setPosition(at);
        const QPoint point = view->cursorRect(inHit).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
        ASSERT_TRUE(view->currentCharFormat().fontWeight() >= QFont::Bold) << "the cursor is in the hit";
        ShowFramed(&window, QSize(900, 600));
        SaveFramedScreenshot(&window, "desktop-preview-rtf");

        ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(plain), -1));
        ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }, 60000));
        if (plain == large) {
            // The large-text pane draws the text in the plain-text font and
            // marks nothing but its hits.
            MoreLargeTextView* shown = preview.LargeTextView();
            ASSERT_NE(shown, nullptr);
            ASSERT_EQ(shown->Hits().size(), 1u);
            const Hit& hit = shown->Hits()[0];
            EXPECT_EQ(shown->Text().mid(hit.start, hit.length), QStringLiteral("godwit"));
            EXPECT_EQ(shown->PlainTextFont().family(), StoredPlainTextFont(nullptr).family());
            EXPECT_FALSE(shown->HasSelection());
            ShowFramed(&window, QSize(900, 600));
            SaveFramedScreenshot(&window, "desktop-preview-large-text-after-rtf");
            continue;
        }
        view = preview.TextView();
        ASSERT_TRUE(view->DisplaysPlainText());
        QTextDocument* document = view->document();
        int coloured = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                const bool hit = it.fragment().text() == QStringLiteral("godwit");
                if (hit) {
                    ++coloured;
                    EXPECT_NE(format.background().style(), Qt::NoBrush);
                    continue;
                }
                ASSERT_EQ(format.background().style(), Qt::NoBrush) << it.fragment().text().left(40).toStdString();
                ASSERT_LT(format.fontWeight(), QFont::Bold) << it.fragment().text().left(40).toStdString();
                ASSERT_FALSE(format.foreground().color() == QColor(200, 0, 0));
                ASSERT_NE(format.fontPointSize(), 20.0);
            }
        EXPECT_EQ(coloured, 1) << "only the text's own hit";
        EXPECT_EQ(document->defaultFont().family(), view->PlainTextFont().family());
        ShowFramed(&window, QSize(900, 600));
        SaveFramedScreenshot(&window, "desktop-preview-text-after-rtf");
    }
}

namespace {

// The share of the pixels on the screen in a rectangle of a widget that
// have a colour.
double ShareOfColour(QWidget* widget, QRect rect, QColor colour)
{
    const QPoint origin = widget->mapToGlobal(rect.topLeft());
    QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    const QImage shown =
        screen->grabWindow(0, origin.x(), origin.y(), rect.width(), rect.height()).toImage().convertToFormat(
            QImage::Format_RGB32);
    const QRgb wanted = colour.rgb();
    const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    long long matching = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb pixel = shown.pixel(x, y);
            matching += near(qRed(pixel), qRed(wanted)) && near(qGreen(pixel), qGreen(wanted)) &&
                        near(qBlue(pixel), qBlue(wanted));
        }
    return shown.isNull() ? 0 : static_cast<double>(matching) / (static_cast<double>(shown.width()) * shown.height());
}

void SendDrag(QWidget* viewport, QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::mousePress(viewport, Qt::LeftButton, modifiers, from);
    QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, modifiers, to);
}

}  // namespace

// A large text in the large-text pane as a person uses it: it shows, a hit
// far down is stepped to and drawn on its colour, a drag, a double click
// and Select All select and Ctrl+C copies, the keys scroll, zoom changes
// the rows in view and another search marks its own hits.
TEST(DesktopPreview, ALargeTextStepsToAMarkedHitAndCopiesASelection)
{
    ASSERT_TRUE(TestDesktop().Ready());
    ScratchHome home;
    const std::string path = home.Root() / "survey.txt";
    std::string text;
    for (int line = 0; text.size() < 3 * 1024 * 1024; ++line)
        text += "line " + std::to_string(line) +
                (line % 7 == 3 ? ": a godwit probes the mud at low tide\n" : ": the tide comes in over the flats\n");
    WriteBytes(path, text);
    const QString whole = QString::fromStdString(text);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* info = new InfoViewController(nullptr, &window);
    PreviewController preview(nullptr, nullptr);
    preview.SetOccurrencesController(info);
    info->SetPreviewController(&preview);
    layout->addWidget(info->GetView());
    layout->addWidget(preview.GetContainerView(), 1);
    ASSERT_TRUE(ShowFramed(&window, QSize(900, 600)));
    preview.SetSearchString(QStringLiteral("godwit"));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(path), -1));
    ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }, 60000));
    MoreLargeTextView* view = preview.LargeTextView();
    ASSERT_NE(view, nullptr);
    const std::vector<Hit> hits(view->Hits().begin(), view->Hits().end());
    ASSERT_GT(hits.size(), 5000u);
    EXPECT_EQ(info->OccurrenceCount(), static_cast<int>(hits.size()));
    EXPECT_EQ(info->OccurrencesTitle().toStdString(), "1/" + IntegerFormatter::StringForIntValue(static_cast<int>(hits.size())).toStdString());

    // Stepping: next twice, then a hit far down; each is in view, on its
    // colour on the screen.
    info->NextButton()->click();
    info->NextButton()->click();
    EXPECT_EQ(preview.CurrentOccurrence(), 2);
    const int far = static_cast<int>(hits.size()) - 100;
    preview.GoToOccurrence(far);
    for (int index : {far}) {
        const Hit& hit = hits[static_cast<size_t>(index)];
        const QRect place = view->TextRect(hit.start, hit.start + hit.length);
        ASSERT_TRUE(view->viewport()->rect().contains(place)) << index;
        EXPECT_TRUE(PumpUntil(
            [&] { return ShareOfColour(view->viewport(), place, HighlightColor(hit.term)) > 0.3; }, 20000))
            << "hit " << index;
        SaveFramedScreenshot(&window, "desktop-preview-large-text-hit");
        // The text beside it is not marked.
        const QRect beside = view->TextRect(hit.start - 12, hit.start - 2);
        EXPECT_LT(ShareOfColour(view->viewport(), beside, HighlightColor(hit.term)), 0.01) << "hit " << index;
    }

    // A drag over the hit selects it; Ctrl+C copies it, before a window's
    // own Copy shortcut takes the key.
    QAction windowCopy(&window);
    windowCopy.setShortcut(QKeySequence::Copy);
    window.addAction(&windowCopy);
    int windowCopies = 0;
    QObject::connect(&windowCopy, &QAction::triggered, [&] { ++windowCopies; });
    const Hit& hit = hits[static_cast<size_t>(far)];
    const QRect place = view->TextRect(hit.start, hit.start + hit.length);
    view->setFocus();
    SendDrag(view->viewport(), QPoint(place.left() + 1, place.center().y()),
             QPoint(place.right() + 1, place.center().y()));
    EXPECT_EQ(view->Selection(), QStringLiteral("godwit"));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("godwit"));
    EXPECT_EQ(windowCopies, 0);
    // (The screen shows it once the window's repaint reached the server.)
    EXPECT_TRUE(PumpUntil(
        [&] { return ShareOfColour(view->viewport(), place, view->palette().color(QPalette::Highlight)) > 0.3; },
        20000))
        << "the selection is drawn over the hit";
    SaveFramedScreenshot(&window, "desktop-preview-large-text-selection");
    // Shift+click on the next row's start takes the line end along.
    const int nextRow = whole.indexOf(QLatin1Char('\n'), hit.start) + 1;
    const QRect next = view->TextRect(nextRow, nextRow + 1);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(next.left(), next.center().y()));
    EXPECT_EQ(view->Selection(), whole.mid(hit.start, nextRow - hit.start));
    EXPECT_EQ(view->SelectedText(), whole.mid(hit.start, nextRow - hit.start - 1) + QLatin1Char(' '));
    // A double click takes the word under the pointer.
    const int probes = whole.indexOf(QStringLiteral("probes"), hit.start);
    const QRect word = view->TextRect(probes + 2, probes + 3);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, word.center());
    EXPECT_EQ(view->Selection(), QStringLiteral("probes"));

    // Keys: a page down moves a screen, Ctrl+Home and Ctrl+End go to the
    // ends; Select All and Copy take the whole text.
    QScrollBar* rows = view->verticalScrollBar();
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(rows->value(), 0);
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_EQ(rows->value(), rows->pageStep());
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(rows->value(), rows->maximum());
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().size(), whole.size());

    // Zoom: larger rows, fewer of them in view.
    const int pageBefore = rows->pageStep();
    view->ZoomIn();
    view->ZoomIn();
    EXPECT_LT(rows->pageStep(), pageBefore);
    view->ZoomActualSize();
    EXPECT_EQ(rows->pageStep(), pageBefore);

    // Another search marks its own hits.
    preview.SetSearchString(QStringLiteral("probes tide"));
    preview.StartSearching();
    ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }, 60000));
    HitFinder finder;
    finder.SetSearchString(QStringLiteral("probes tide"));
    EXPECT_EQ(view->Hits().size(), finder.Find(whole).size());
    EXPECT_EQ(info->OccurrenceCount(), static_cast<int>(view->Hits().size()));
}
