// The servers-and-indexes window against a real warden on 127.0.0.1 with
// one administrator and two indexes, one running (its culler and gleaner
// started by the warden): connecting by address, the login dialog, the
// window's rows, failed logins, lost connections and refused addresses.
// The application runs in-process, offscreen, with its folders in scratch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QTreeWidget>

#include <thread>

#include "app/admin/settingscontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// Time for the servers to start on a loaded machine.
constexpr int kServerLimitMilliseconds = 120000;

// Administrator, reader, the running index "Docs" and the stopped "Notes".
void WriteTwoIndexSettings(const WardenHome& home)
{
    StarterSettings settings;
    settings.mName = "Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = home.Root() / "Docs.wbindex";
    docs.mRunInBackground = true;
    StarterSettings::Source notes = docs;
    notes.mID = 2;
    notes.mName = "Notes";
    notes.mPath = home.Root() / "Notes.wbindex";
    notes.mRunInBackground = false;
    settings.mSources = {docs, notes};
    settings.mHighestSrcID = 2;
    WriteUsers(home, settings);
}

// A server that greets every client with a foreign welcome.
class ForeignServer {
public:
    ForeignServer()
    {
        mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mSocket, 4);
        socklen_t length = sizeof address;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] {
            for (;;) {
                const int client = accept(mSocket, nullptr, nullptr);
                if (client < 0)
                    return;
                char line[256];
                [[maybe_unused]] ssize_t got = recv(client, line, sizeof line, 0);
                const char welcome[] = "Welcome to Foo\n";
                [[maybe_unused]] ssize_t sent = send(client, welcome, sizeof welcome - 1, MSG_NOSIGNAL);
                close(client);
            }
        });
    }
    ~ForeignServer()
    {
        shutdown(mSocket, SHUT_RDWR);
        close(mSocket);
        mThread.join();
    }
    unsigned short Port() const { return mPort; }

private:
    int mSocket = -1;
    unsigned short mPort = 0;
    std::thread mThread;
};

QTreeWidgetItem* Row(const QString& name)
{
    SettingsController* window = SettingsController::GetSettings(false);
    if (!window)
        return nullptr;
    for (QTreeWidgetItemIterator it(window->ItemsTable()); *it; ++it)
        if ((*it)->text(0) == name)
            return *it;
    return nullptr;
}

QString Status(const QString& name)
{
    QTreeWidgetItem* row = Row(name);
    return row ? row->text(1) : QString();
}

// Waits until the index shows that status. The warden can list an index
// before its launch has ended: its list is asked for again every second,
// as selecting the server in the window does.
bool WaitForIndexStatus(const QString& index, const QString& status, int milliseconds)
{
    QDeadlineTimer next(1000);
    return PumpUntil(
        [&] {
            if (Status(index) == status)
                return true;
            if (next.hasExpired()) {
                if (QTreeWidgetItem* server = Row("Test Starter"))
                    WBUpdateSourceStatus(server->data(0, SettingsController::kSourceRole).value<void*>());
                next.setRemainingTime(1000);
            }
            return false;
        },
        milliseconds);
}

}  // namespace

class ServersAndIndexes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        // The first start (no settings file yet) stops the local servers
        // of earlier runs: the warden starts after it.
        TestApplication();
        mController = std::make_unique<SearchCenterController>();
        mController->ApplicationWillFinishLaunching();
        WriteTwoIndexSettings(mHome);
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
    }
    void TearDown() override
    {
        mController.reset();
        if (const int pid = IndexerPID(mHome.Root() / "Docs.wbindex"); pid > 0)
            kill(pid, SIGKILL);
    }
    QString Address() const { return QString("127.0.0.1:%1").arg(mPort); }
    // Connects by the panel and signs in through the login dialog.
    void ConnectAndSignIn(const QString& password, std::vector<ModalAnswerer::Step> after = {})
    {
        std::vector<ModalAnswerer::Step> steps{
            Fill({{"mConnectAddressFld", Address()}}, "connectOK"),
            Fill({{"mLoginName", "admin"}, {"mLoginPassword", password}}, "loginOK")};
        steps.insert(steps.end(), after.begin(), after.end());
        mAnswers = std::make_unique<ModalAnswerer>(steps);
        mController->ConnectServer();
    }

    WardenHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    std::unique_ptr<SearchCenterController> mController;
    std::unique_ptr<ModalAnswerer> mAnswers;
};

TEST_F(ServersAndIndexes, ConnectSignInAndSeeTheServerWithItsIndexes)
{
    QString loginShot;
    std::vector<ModalAnswerer::Step> steps{
        Fill({{"mConnectAddressFld", Address()}}, "connectOK"),
        [&](QWidget* login) {
            login->findChild<QLineEdit*>("mLoginName")->setText("admin");
            login->findChild<QLineEdit*>("mLoginPassword")->setText("admin-pw");
            // No password store answers on the test's bus: nothing offers to
            // remember the password.
            EXPECT_FALSE(login->findChild<QCheckBox*>("mLoginRemember")->isVisible());
            EXPECT_EQ(login->findChild<QLabel*>("mSecureTrustedFld")->text().toStdString(),
                      "The server’s certificate could not be verified");
            login->adjustSize();
            loginShot = SaveScreenshot(login, "seeker-login");
            Press("loginOK")(login);
        }};
    mAnswers = std::make_unique<ModalAnswerer>(steps);
    mController->ConnectServer();
    ASSERT_TRUE(WaitForIndexStatus("Docs", "Connected", kServerLimitMilliseconds) &&
                Status("Notes") == "Not Running")
        << "Docs: " << Status("Docs").toStdString() << ", Notes: " << Status("Notes").toStdString() << "\n"
        << mHome.Log();
    ASSERT_EQ(mAnswers->Seen().size(), 2u);
    EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "mLoginWnd") << "the login dialog (a login is required)";
    EXPECT_TRUE(QFile::exists(loginShot));

    QTreeWidgetItem* server = Row("Test Starter");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->text(1).toStdString(), "Connected");
    EXPECT_EQ(server->childCount(), 2);
    EXPECT_TRUE(server->isExpanded());
    EXPECT_EQ(Row("Docs")->parent(), server);

    SettingsController* window = SettingsController::GetSettings(false);
    window->ItemsTable()->setCurrentItem(Row("Docs"));
    ASSERT_NE(window->CurrentPane(), nullptr);
    EXPECT_EQ(window->CurrentPane()->objectName().toStdString(), "SettingsCollection");
    EXPECT_TRUE(window->findChild<QPushButton*>("mRemoveBtn")->isEnabled());
    window->ItemsTable()->setCurrentItem(server);
    EXPECT_EQ(window->CurrentPane()->objectName().toStdString(), "SettingsServer");
    EXPECT_FALSE(window->findChild<QPushButton*>("mRemoveBtn")->isEnabled());
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(window, "seeker-servers-and-indexes")));
    EXPECT_TRUE(mAnswers->Done());
}

TEST_F(ServersAndIndexes, AWrongPasswordOffersRetryAndCancelSendsNothing)
{
    QString passwordOnRetry = "unset";
    ConnectAndSignIn("wrong",
                     {Press("Retry…"),
                      [&](QWidget* login) {
                          passwordOnRetry = login->findChild<QLineEdit*>("mLoginPassword")->text();
                          login->findChild<QLineEdit*>("mLoginPassword")->setText("typed, then cancelled");
                          Press("loginCancel")(login);
                      }});
    ASSERT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, kServerLimitMilliseconds)) << mHome.Log();
    ASSERT_EQ(mAnswers->Seen().size(), 4u);
    EXPECT_EQ(mAnswers->Seen()[2].text.toStdString(), "Login failed on “Test Starter”");
    EXPECT_EQ(mAnswers->Seen()[2].informative.toStdString(), "Unknown login name, or invalid password");
    EXPECT_EQ(mAnswers->Seen()[2].defaultButton.toStdString(), "Retry…");
    EXPECT_EQ(mAnswers->Seen()[3].text.toStdString(), "mLoginWnd");
    EXPECT_TRUE(passwordOnRetry.isEmpty()) << "the password is not kept";
    // Nothing more happens: no new connection, no alert.
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(mAnswers->Seen().size(), 4u);
    EXPECT_EQ(Status("Test Starter").toStdString(), "Not Connected");
    EXPECT_EQ(Row("Docs"), nullptr);
}

TEST_F(ServersAndIndexes, LostIndexAndServerAreReportedOnceAndTheWindowStaysUsable)
{
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForIndexStatus("Docs", "Connected", kServerLimitMilliseconds)) << mHome.Log();
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);

    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK")});
    kill(culler, SIGKILL);
    ASSERT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, kServerLimitMilliseconds));
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "The index “Docs” has disconnected.");
    EXPECT_TRUE(mAnswers->Seen()[0].informative.isEmpty());
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(mAnswers->Seen().size(), 1u) << "reported once";

    // The warden goes: whatever the next request finds is answered, and
    // the window goes on showing the server.
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>(4, Press("OK")));
    mWarden.Kill();
    SettingsController* window = SettingsController::GetSettings(false);
    ASSERT_NE(window, nullptr);
    window->ItemsTable()->setCurrentItem(Row("Docs"));
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (QTreeWidgetItem* server = Row("Test Starter"))
                WBUpdateSourceStatus(server->data(0, SettingsController::kSourceRole).value<void*>());
            return Status("Test Starter") == "Not Connected";
        },
        kServerLimitMilliseconds));
    ASSERT_NE(Row("Test Starter"), nullptr);
    window->ItemsTable()->setCurrentItem(Row("Test Starter"));
    EXPECT_NE(window->CurrentPane(), nullptr);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ServersAndIndexes, ForeignServersAndOutOfRangePortsAreRefused)
{
    ForeignServer foreign;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK"), Press("OK")});
    EXPECT_FALSE(mController->ConnectToAddress("127.0.0.1:65536"));
    EXPECT_TRUE(mController->ConnectToAddress(QString("127.0.0.1:%1").arg(foreign.Port())));
    ASSERT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, kServerLimitMilliseconds));
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "The address “127.0.0.1:65536” can’t be used.");
    EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(), "The port number must be between 1 and 65535.");
    EXPECT_EQ(mAnswers->Seen()[1].informative.toStdString(), "Protocol error");
    EXPECT_TRUE(mAnswers->Seen()[1].text.startsWith("Can’t connect to the server “"))
        << mAnswers->Seen()[1].text.toStdString();
}
