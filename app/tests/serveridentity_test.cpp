// The application tells whom it talks to, against a real warden on
// 127.0.0.1 and a man in the middle of the tests' own, put behind the
// address the warden was met at: the login dialog of
// a first connection, the alert of a changed certificate with both
// fingerprints (accepting it on purpose logs in), the alert of a server that
// refuses TLS after it spoke TLS (nothing is sent), and the login dialog of
// a clear-text connection. Each dialog is saved as a screenshot. And a
// password store that never answers (a keyring prompt nobody answers)
// neither stops the application from painting nor holds its quit.

#include <gtest/gtest.h>

// Qt's "signals" keyword would spoil GLib's headers (Qt's may come first,
// precompiled).
#pragma push_macro("signals")
#undef signals
#include "client/tests/support/standinsecretservice.h"
#pragma pop_macro("signals")

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>


#include "app/seeker/seekercontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "client/searchcenter.h"
#include "client/tests/support/frontrelay.h"
#include "client/tests/support/tlsproxy.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

constexpr int kLoginLimitMilliseconds = 120000;

class ServerIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        TestApplication();
        mController = std::make_unique<SeekerController>();
        mController->ApplicationWillFinishLaunching();
        StarterSettings settings;
        settings.mName = StarterName();
        WriteUsers(mHome, settings);
        mWardenPort = mWarden.StartListening({});
        ASSERT_NE(mWardenPort, 0) << mWarden.Errors();
        mFront = std::make_unique<FrontRelay>(mWardenPort);
        mPort = mFront->Port();
        ASSERT_NE(mPort, 0);
        // The man in the middle's own certificate, in this process's context.
        const std::string certificate = mHome.Root() / "proxy.pem";
        const std::string key = mHome.Root() / "proxy.key";
        ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(kMinimumCertificateKeyBits, 3, 30,
                                                                certificate.c_str(), key.c_str()));
        CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    }
    void TearDown() override
    {
        mController.reset();
        mFront.reset();
        mWarden.Kill();
        CSSLConnection::TerminateSSLContext();
        // The password store's session-bus connection would end the process
        // when the test's bus goes away.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
    }

    virtual std::string StarterName() const { return "Test Starter"; }
    // The source of a starter at that port, or null.
    static SearchSource* SourceAt(unsigned short port)
    {
        auto* center = static_cast<SearchCenter*>(SearchCenterController::SearchCenterRef());
        if (!center)
            return nullptr;
        for (const std::unique_ptr<SearchSource>& source : center->Sources())
            if (source->GetPort() == port && !source->IsBeingRemoved())
                return source.get();
        return nullptr;
    }
    static bool LoggedInAt(unsigned short port)
    {
        SearchSource* source = SourceAt(port);
        return source && source->IsLoggedIn();
    }
    static ModalAnswerer::Step ConnectTo(unsigned short port)
    {
        return Fill({{"mConnectAddressFld", QString("127.0.0.1:%1").arg(port)}}, "connectOK");
    }
    static ModalAnswerer::Step SignIn() { return Fill({{"mLoginName", "admin"}, {"mLoginPassword", "admin-pw"}}, "loginOK"); }
    // A step that saves the window, checks it, then clicks the button.
    static ModalAnswerer::Step Shoot(const QString& name, QString* path, const QString& button,
                                     std::function<void(QWidget*)> check = {})
    {
        return [=](QWidget* window) {
            if (check)
                check(window);
            window->adjustSize();
            *path = SaveScreenshot(window, name);
            Press(button)(window);
        };
    }
    // The first, direct connection: the warden's certificate is remembered.
    void MeetTheWarden()
    {
        QString shot;
        ModalAnswerer answers({ConnectTo(mPort), [&](QWidget* login) {
                                   EXPECT_EQ(login->findChild<QLabel*>("mSecureTrustedFld")->text().toStdString(),
                                             "First connection to this server: its certificate is remembered");
                                   SignIn()(login);
                               }});
        mController->ConnectServer();
        ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(mPort); }, kLoginLimitMilliseconds)) << mHome.Log();
        EXPECT_TRUE(answers.Done());
    }
    // Ends the direct connection: the warden takes one administrator at a time.
    void LeaveTheWarden()
    {
        SearchSource* source = SourceAt(mPort);
        ASSERT_NE(source, nullptr);
        WBDisconnectSource(source);
        ASSERT_TRUE(PumpUntil([&] {
            return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected();
        })) << "the end of the direct connection";
    }

    WardenHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    WardenProcess mWarden{mHome};
    unsigned short mWardenPort = 0;
    // The address the application dials: the warden, or a man in the middle.
    std::unique_ptr<FrontRelay> mFront;
    unsigned short mPort = 0;
    std::unique_ptr<SeekerController> mController;
};

}  // namespace

// A server without a name of its own on 127.0.0.1, listed beside another
// of that address (the warden itself, met directly first): the dialogs
// name each by its address and port.
class NamelessServer : public ServerIdentity {
protected:
    std::string StarterName() const override { return std::string(); }
};

TEST_F(NamelessServer, TheLoginDialogNamesItByItsAddressAndPort)
{
    ModalAnswerer direct({Fill({{"mConnectAddressFld", QString("127.0.0.1:%1").arg(mWardenPort)}}, "connectOK"),
                          SignIn()});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(mWardenPort); }, kLoginLimitMilliseconds)) << mHome.Log();
    SearchSource* first = SourceAt(mWardenPort);
    ASSERT_NE(first, nullptr);
    WBDisconnectSource(first);
    ASSERT_TRUE(PumpUntil([&] { return first->GetConnectionState() == kWBNotConnected && !first->GetManager()->IsConnected(); }));

    QString title;
    ModalAnswerer answers({ConnectTo(mPort), [&](QWidget* login) {
                               title = login->findChild<QLabel*>("mLoginTitle")->text();
                               SignIn()(login);
                           }});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(mPort); }, kLoginLimitMilliseconds)) << mHome.Log();
    EXPECT_TRUE(answers.Done());
    EXPECT_EQ(title.toStdString(),
              QString("Enter your name and password to connect to the server “127.0.0.1:%1”.").arg(mPort).toStdString());
}

TEST_F(ServerIdentity, AChangedCertificateShowsBothFingerprintsAndIsAcceptedOnlyOnPurpose)
{
    ASSERT_NO_FATAL_FAILURE(MeetTheWarden());
    const std::string remembered = SourceAt(mPort)->GetPresentedCertificate();
    ASSERT_NO_FATAL_FAILURE(LeaveTheWarden());
    // As in a later run: the password typed then is not kept.
    WBSetSourceLogin(SourceAt(mPort), "", "", false);
    TLSProxy proxy(mWardenPort, TLSProxy::Mode::kOwnCertificate);
    mFront->Retarget(proxy.Port());
    QString alertShot, loginShot;
    ModalAnswerer answers(
        {ConnectTo(mPort),
         Shoot("seeker-alert-certificate-changed", &alertShot, "Accept New Certificate",
               [&](QWidget*) { EXPECT_EQ(proxy.ClientText().find("PasswordHash"), std::string::npos); }),
         Shoot("seeker-login-accepted-certificate", &loginShot, "loginOK", [](QWidget* login) {
             login->findChild<QLineEdit*>("mLoginName")->setText("admin");
             login->findChild<QLineEdit*>("mLoginPassword")->setText("admin-pw");
         })});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(mPort); }, kLoginLimitMilliseconds)) << mHome.Log();
    ASSERT_EQ(answers.Seen().size(), 3u);
    const ModalSeen& alert = answers.Seen()[1];
    EXPECT_EQ(alert.text.toStdString(), "The certificate of the server “Test Starter” has changed");
    const std::string presented = SourceAt(mPort)->GetPresentedCertificate();
    EXPECT_NE(presented, remembered);
    EXPECT_NE(alert.informative.toStdString().find("Certificate changed"), std::string::npos);
    EXPECT_NE(alert.informative.toStdString().find(remembered), std::string::npos) << alert.informative.toStdString();
    EXPECT_NE(alert.informative.toStdString().find(presented), std::string::npos);
    EXPECT_EQ(alert.defaultButton.toStdString(), "Cancel") << "accepting is never the default";
    EXPECT_EQ(answers.Seen()[2].text.toStdString(), "mLoginWnd");
    EXPECT_TRUE(QFile::exists(alertShot));
    EXPECT_TRUE(QFile::exists(loginShot));
}

TEST_F(ServerIdentity, ClearTextAfterTLSIsRefusedAndNothingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(MeetTheWarden());
    ASSERT_NO_FATAL_FAILURE(LeaveTheWarden());
    TLSProxy proxy(mWardenPort, TLSProxy::Mode::kRefuseTLS);
    mFront->Retarget(proxy.Port());
    QString shot;
    ModalAnswerer answers({ConnectTo(mPort), Shoot("seeker-alert-clear-text-refused", &shot, "Cancel")});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return answers.Done(); }, kLoginLimitMilliseconds)) << mHome.Log();
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[1].text.toStdString(), "Can’t connect to the server “Test Starter”");
    EXPECT_NE(answers.Seen()[1].informative.toStdString().find("refuses"), std::string::npos);
    EXPECT_EQ(answers.Seen()[1].defaultButton.toStdString(), "Cancel");
    EXPECT_TRUE(QFile::exists(shot));
    // Cancelled: no login dialog, nothing sent.
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(answers.Seen().size(), 2u);
    EXPECT_FALSE(LoggedInAt(mPort));
    EXPECT_EQ(proxy.ClientText().find("PasswordHash"), std::string::npos) << proxy.ClientText();
}

TEST_F(ServerIdentity, AClearTextLoginSaysSoBeforeThePasswordGoes)
{
    TLSProxy proxy(mWardenPort, TLSProxy::Mode::kRefuseTLS);
    QString shot;
    ModalAnswerer answers({ConnectTo(proxy.Port()), Shoot("seeker-login-clear-text-connection", &shot, "loginOK",
                                                          [](QWidget* login) {
                                                              EXPECT_EQ(login->findChild<QLabel*>("mSecureConnectionFld")
                                                                            ->text()
                                                                            .toStdString(),
                                                                        "Clear text connection");
                                                              EXPECT_EQ(login->findChild<QLabel*>("mSecureTrustedFld")
                                                                            ->text()
                                                                            .toStdString(),
                                                                        "Your password will be sent without "
                                                                        "encryption.");
                                                              login->findChild<QLineEdit*>("mLoginName")
                                                                  ->setText("admin");
                                                              login->findChild<QLineEdit*>("mLoginPassword")
                                                                  ->setText("admin-pw");
                                                          })});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(proxy.Port()); }, kLoginLimitMilliseconds)) << mHome.Log();
    EXPECT_TRUE(answers.Done());
    EXPECT_TRUE(QFile::exists(shot));
}

TEST_F(ServerIdentity, AKeyringThatNeverAnswersNeitherStopsPaintingNorHoldsTheQuit)
{
    StandInSecretService keyring(StandInSecretService::Mode::kSilent);
    ModalAnswerer answers({ConnectTo(mPort), [](QWidget* login) {
                               login->findChild<QCheckBox*>("mLoginRemember")->setChecked(true);
                               SignIn()(login);
                           }});
    mController->ConnectServer();
    ASSERT_TRUE(PumpUntil([&] { return LoggedInAt(mPort); }, kLoginLimitMilliseconds)) << mHome.Log();
    // The password goes to the store, which keeps the call unanswered ...
    ASSERT_TRUE(PumpUntil([&] { return keyring.Calls() > 0; }, kLoginLimitMilliseconds)) << "the store's call";
    // ... while the application's event loop goes on.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(PumpUntil([&] { return ticked; })) << "a timer while the store does not answer";
    ASSERT_TRUE(WBWriteSearchCenterSettings(SearchCenterController::SearchCenterRef()))
        << "another settings write while the store does not answer";
    const std::string settings = ReadText(mController->SettingsPath().toStdString());
    EXPECT_EQ(settings.find("<password>"), std::string::npos) << "nothing decryptable beside a store";

    // Quit ends at once: a watchdog names what it waited for.
    std::atomic<bool> quit{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!quit.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!quit.load()) {
            std::fprintf(stderr, "quitting waited for the password store\n");
            std::abort();
        }
    });
    mController->ApplicationWillTerminate();
    quit.store(true);
    watchdog.join();
    EXPECT_EQ(SearchCenterController::SearchCenterRef(), nullptr);
    EXPECT_EQ(keyring.Calls() > 0, true);
}
