// The application against a real warden on 127.0.0.1 with one
// administrator and two indexes, one running (its culler and gleaner started
// by the warden): connecting by address, the login dialog, the servers and
// indexes window's rows, failed logins, lost connections and refused
// addresses; File > New Search with a stopped index started from the search
// window; a failing launch; Quit; the first-run assistant; an index handed
// over to the local warden. The application runs in-process, offscreen,
// with its folders in scratch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <QMenuBar>
#include <QTreeWidget>

#include <thread>

#include "app/admin/firsttime.h"
#include "app/admin/settingscontroller.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "indexer/tests/support/indexoffolder.h"
#include "app/tests/support/twoindexwarden.h"
#include "client/launchrecord.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// A server that greets every client with a foreign welcome.
class ForeignServer {
public:
    // Binding with port 0 lets the kernel pick a free port, so test runs side by side do not
    // collide. The socket listens before the thread starts, so a client that connects as soon as
    // the constructor returns waits in the backlog instead of being refused.
    ForeignServer()
    {
        mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mSocket, 4);
        // The port is known only after bind, so it is read back from the socket and turned from
        // network to host byte order for Port().
        socklen_t length = sizeof address;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        // Clients are served one after the other. A failing accept is the loop's one way out, and
        // the destructor brings it about.
        mThread = std::thread([this] {
            for (;;) {
                const int client = accept(mSocket, nullptr, nullptr);
                if (client < 0)
                    return;
                char line[256];
                // The client's first bytes are read before anything is sent. Closing a TCP socket
                // with unread input can reset the connection, and the client could then lose the
                // welcome. What the bytes say does not matter here.
                [[maybe_unused]] ssize_t got = recv(client, line, sizeof line, 0);
                const char welcome[] = "Welcome to Foo\n";
                // The size less one leaves out the terminating null, so 15 bytes go out.
                // MSG_NOSIGNAL turns a client that has already gone into an error result; without
                // it SIGPIPE could end the whole test process.
                [[maybe_unused]] ssize_t sent = send(client, welcome, sizeof welcome - 1, MSG_NOSIGNAL);
                close(client);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which on Linux a close alone does not do. The
    // join has to come before the members go, because destroying a thread that is still joinable
    // terminates the process.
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

// Kills the servers of this test's scratch runtime folder, the starters
// first (they would launch indexes again).
void KillTestServers()
{
    // The process list is read afresh for each name, after the signals for the name before it were
    // sent. An indexer launched shortly before its warden was killed is therefore still found.
    for (const char* name : {"warden", "culler", "gleaner"})
        for (int pid : SearchCenterController::StaleServerProcesses(name))
            kill(pid, SIGKILL);
}

}  // namespace

// Gives each test a launched application and a running warden in a scratch home, but no connection
// yet. After sign-in Docs comes up as connected, while Notes stays stopped until a test starts it.
// The controller, warden, home and modal answers are members of the base fixture, shared by the
// helpers and the tests.
class ServersAndIndexes : public ServersWindowTest {
protected:
    // The bus is checked first: a failed assertion here makes the framework skip the test body,
    // though TearDown still runs. The two index entries are written before the warden starts, so
    // that it finds them.
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        // The first start (no settings file yet) stops the local servers
        // of earlier runs: the warden starts after it.
        TestApplication();
        LaunchSeeker();
        WriteTwoIndexSettings(mHome);
        // An assertion failing inside a helper returns only from that helper. This wrapper passes
        // the failure on, so that no test goes on without a warden.
        ASSERT_NO_FATAL_FAILURE(StartWarden());
    }
    // The application goes first, so it does not see its connections break. The warden goes before
    // the cullers of the known indexes, and the last call catches servers that are not listed in
    // mIndexes. It also runs after a failed test, so nothing lingers into the next one.
    void TearDown() override
    {
        mController.reset();
        mWarden.Kill();
        KillCullers(mIndexes);
        KillTestServers();
    }
    QString Address() const { return WardenAddress("127.0.0.1"); }
    // Connects by the panel and signs in through the login dialog.
    void ConnectAndSignIn(const QString& password, std::vector<ModalAnswerer::Step> after = {})
    {
        // Extra steps go behind the sign-in ones. The address panel and the login dialog take
        // places 0 and 1 in Seen(), so the first extra step answers the modal at place 2.
        std::vector<ModalAnswerer::Step> steps = SignInSteps(Address(), password);
        steps.insert(steps.end(), after.begin(), after.end());
        ConnectServer(std::move(steps));
    }

    // Indexes whose cullers the test ends.
    std::vector<std::string> mIndexes{mHome.Root() / "Docs.wbindex"};
};

// A first start with a new settings file ends what earlier runs launched
// (recorded), never the running warden that someone else started.
TEST_F(ServersAndIndexes, AFirstStartEndsOnlyTheServersEarlierRunsLaunched)
{
    // The path is asked for while the controller still exists. The file is removed only once the
    // controller is gone, so nothing written on its way out can bring the file back, and the next
    // controller really makes a first start.
    const QString settingsPath = mController->SettingsPath();
    mController.reset();
    QFile::remove(settingsPath);
    pid_t earlier = 0;
    // A sleep of ten minutes stands for a server launched earlier. It is no warden or indexer by
    // name, so being in the launch record is what must get it ended.
    const char* argv[] = {"sleep", "600", nullptr};
    ASSERT_EQ(posix_spawnp(&earlier, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    LaunchRecord::Add(earlier);
    ASSERT_EQ(LaunchRecord::Running(), std::vector<int>{earlier});

    mController = std::make_unique<SeekerController>();
    mController->ApplicationWillFinishLaunching();
    int status = 0;
    // The process is a child of this test, so it stays as a zombie until waitpid collects it.
    // WNOHANG gives 0 while it still runs, and between the checks the event loop turns for 20 ms,
    // since the pumped condition is never true.
    QDeadlineTimer deadline(kServerLimitMilliseconds);
    pid_t reaped = 0;
    while ((reaped = waitpid(earlier, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        PumpUntil([] { return false; }, 20);
    // Still 0 means the deadline passed. The process is killed here so that it does not outlive
    // the failed test by minutes.
    if (reaped == 0)
        kill(earlier, SIGKILL);
    ASSERT_EQ(reaped, earlier) << "waited in vain for the recorded process to end";
    // The recorded process must have been asked to end with SIGTERM. A normal exit, or a SIGKILL,
    // fails this check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(mWarden.Running()) << "the warden started by someone else runs on";
    EXPECT_TRUE(LaunchRecord::Running().empty());
}

// Both dialogs are answered from within the connect call's modal loops. The lambdas fill local
// variables by reference, and these are checked once the index is connected.
TEST_F(ServersAndIndexes, ConnectSignInAndSeeTheServerWithItsIndexes)
{
    QString loginShot;
    std::vector<ModalAnswerer::Step> steps{
        Fill({{"mConnectAddressFld", Address()}}, "connectOK"),
        [&](QWidget* login) {
            login->findChild<QLineEdit*>("mLoginName")->setText("admin");
            login->findChild<QLineEdit*>("mLoginPassword")->setText("admin-pw");
            // No password store answers on the test's bus: the note says
            // the password will not be remembered, or, while the store is
            // still asked, that it is being asked.
            EXPECT_FALSE(login->findChild<QCheckBox*>("mLoginRemember")->isChecked());
            EXPECT_TRUE(login->findChild<QLabel*>("mLoginRememberNote")->isVisible());
            const std::string note = login->findChild<QLabel*>("mLoginRememberNote")->text().toStdString();
            EXPECT_TRUE(note.find("this password will not be remembered") != std::string::npos ||
                        note.find("Asking the password store") != std::string::npos)
                << note;
            EXPECT_EQ(login->findChild<QLabel*>("mSecureTrustedFld")->text().toStdString(),
                      "First connection to this server: its certificate is remembered");
            // The dialog is fitted to its note texts before the picture is taken, and the picture
            // comes before the button press, which ends the dialog.
            login->adjustSize();
            loginShot = SaveScreenshot(login, "seeker-login");
            Press("loginOK")(login);
        }};
    // The answers are in place before the connect call, because the address panel may open within
    // it and would otherwise wait for a user.
    mAnswers = std::make_unique<ModalAnswerer>(steps);
    mController->ConnectServer();
    ASSERT_TRUE(WaitForStatus("Docs", "Connected") &&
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
    // Remove follows the selection: it is enabled for an index and disabled for the server row,
    // though both rows show a pane.
    EXPECT_TRUE(window->findChild<QPushButton*>("mRemoveBtn")->isEnabled());
    window->ItemsTable()->setCurrentItem(server);
    EXPECT_EQ(window->CurrentPane()->objectName().toStdString(), "SettingsServer");
    EXPECT_FALSE(window->findChild<QPushButton*>("mRemoveBtn")->isEnabled());
    // A condition that is never true makes this a plain pause with the event loop running, here
    // 200 ms for pending layout and painting before the picture.
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(window, "seeker-servers-and-indexes")));
    EXPECT_TRUE(mAnswers->Done());
}

// Four modals come in a fixed order: address panel, login, failure alert, login again. The checks
// below use these places in Seen(), so another dialog in between would shift them.
TEST_F(ServersAndIndexes, AWrongPasswordOffersRetryAndCancelSendsNothing)
{
    QString passwordOnRetry = "unset";
    ConnectAndSignIn("wrong",
                     {Press("Retry…"),
                      [&](QWidget* login) {
                          // The field is read before it is overwritten. The new text is there to
                          // be noticed: if Cancel sent it anyway, a further failure alert would
                          // raise the count of modals above four.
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
    // Without a login the server's row stays, but it has no index rows.
    EXPECT_EQ(Row("Docs"), nullptr);
}

// Both losses are made with SIGKILL, so neither process can say goodbye and the application has to
// notice the broken connection itself. The index goes first, while its server is still there.
TEST_F(ServersAndIndexes, LostIndexAndServerAreReportedOnceAndTheWindowStaysUsable)
{
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    // The pid has to be positive before it is used below: kill with 0 signals the test's own
    // process group, and negative values address groups or every process it may signal.
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);

    // A new answerer starts with an empty Seen(), so the places count from 0 again and the sign-in
    // dialogs no longer matter.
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
    // Four prepared answers are an upper bound. How many alerts come depends on which requests are
    // under way, so the test does not ask whether all of them were used.
    mWarden.Kill();
    SettingsController* window = SettingsController::GetSettings(false);
    ASSERT_NE(window, nullptr);
    window->ItemsTable()->setCurrentItem(Row("Docs"));
    // Each turn requests the server's status, so that the lost connection is found by a request.
    // The row is looked up anew every time, because a refresh of the table may have replaced or
    // removed it.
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

// The two refusals differ in time. A port out of range is refused within the call, while a foreign
// server shows itself only after the connection is made, so the two alerts come in a known order.
TEST_F(ServersAndIndexes, ForeignServersAndOutOfRangePortsAreRefused)
{
    ForeignServer foreign;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("OK"), Press("OK")});
    // 65536 is the first value above the 16-bit port range; cut to 16 bits it would become port 0.
    EXPECT_FALSE(mController->ConnectToAddress("127.0.0.1:65536"));
    // True means only that the attempt has begun. The protocol error arrives later, once the
    // foreign welcome has been read.
    EXPECT_TRUE(mController->ConnectToAddress(QString("127.0.0.1:%1").arg(foreign.Port())));
    ASSERT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, kServerLimitMilliseconds));
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "The address “127.0.0.1:65536” can’t be used.");
    EXPECT_EQ(mAnswers->Seen()[0].informative.toStdString(), "The port number must be between 1 and 65535.");
    EXPECT_EQ(mAnswers->Seen()[1].informative.toStdString(), "Protocol error");
    EXPECT_TRUE(mAnswers->Seen()[1].text.startsWith("Can’t connect to the server “"))
        << mAnswers->Seen()[1].text.toStdString();
}

// Runs through one server's list in three stages, each building on the last: an index in a new
// folder, a second one on a folder that is already there, then the removal of the first while it
// runs.
TEST_F(ServersAndIndexes, NewIndexesAreCreatedLaunchedAndSelectedAndARunningOneIsDeleted)
{
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    SettingsController* window = SettingsController::GetSettings(false);
    window->ItemsTable()->setCurrentItem(Row("Test Starter"));
    auto* add = window->findChild<QPushButton*>("mAddBtn");
    // Add may be disabled for a while after the server is selected, and clicking a disabled button
    // does nothing, so the test waits for it.
    ASSERT_TRUE(PumpUntil([&] { return add->isEnabled(); }, kServerLimitMilliseconds));

    // "New Index", created in the server's folder, launched and selected.
    QString folder;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{[&](QWidget* dialog) {
        EXPECT_EQ(dialog->findChild<QLineEdit*>("mNewCollNameField")->text().toStdString(), "New Index");
        folder = dialog->findChild<QLineEdit*>("mNewCollPathField")->text();
        Press("newCollOK")(dialog);
    }});
    // The click returns only after the dialog has closed, so the folder the lambda copied can be
    // checked on the next line.
    add->click();
    ASSERT_FALSE(folder.isEmpty());
    const std::string first = folder.toStdString() + "/New Index.wbindex";
    // Noted before the wait, so that TearDown ends this index's culler even if the wait fails.
    mIndexes.push_back(first);
    ASSERT_TRUE(WaitForStatus("New Index", "Connected")) << mHome.Log();
    EXPECT_EQ(window->ItemsTable()->currentItem(), Row("New Index"));
    EXPECT_TRUE(QFileInfo(QString::fromStdString(first)).isDir());

    // "New Index 2" on a folder that exists: Cancel keeps the dialog open,
    // Use Existing creates the index on it.
    window->ItemsTable()->setCurrentItem(Row("Test Starter"));
    ASSERT_TRUE(PumpUntil([&] { return add->isEnabled(); }, kServerLimitMilliseconds));
    // The name is foretold: with "New Index" taken, the dialog is expected to propose "New Index
    // 2". Making that very folder beforehand is what brings up the question about replacing it,
    // and secondName confirms the guess.
    const std::string second = folder.toStdString() + "/New Index 2.wbindex";
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    mIndexes.push_back(second);
    QString secondName;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{
        [&](QWidget* dialog) {
            secondName = dialog->findChild<QLineEdit*>("mNewCollNameField")->text();
            Press("newCollOK")(dialog);
        },
        Press("Cancel"), Press("newCollOK"), Press("Use Existing")});
    // After "Use Existing" the dialog is the active modal again while the
    // new index's settings are saved: a slow save can show it once more
    // before it closes by itself.
    mAnswers->AlsoAnswer(
        [&](const ModalSeen& seen) { return seen.text == "mNewCollWnd" && mAnswers->Seen().size() == 4; },
        [](QWidget*) {});
    // By the time the click returns, four modals were answered: the dialog, its question (Cancel),
    // the dialog again, and the question again (Use Existing).
    add->click();
    EXPECT_EQ(secondName.toStdString(), "New Index 2");
    ASSERT_EQ(mAnswers->Seen().size(), 4u);
    EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "“" + second + "” already exists. Do you want to replace it?");
    // With Cancel as the default, pressing Return does not replace an existing folder.
    EXPECT_EQ(mAnswers->Seen()[1].defaultButton.toStdString(), "Cancel");
    EXPECT_EQ(mAnswers->Seen()[2].text.toStdString(), "mNewCollWnd") << "Cancel keeps the dialog open";
    ASSERT_TRUE(WaitForStatus("New Index 2", "Connected")) << mHome.Log();

    // Deleting the running "New Index": it quits, then goes with its folder.
    // Deleted while it runs (a loaded machine may still be ending its launch).
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Zeroed on every turn, so that a source which is not found reads as state 0 and not
            // as the result of an earlier turn.
            WBSourceInfos infos{};
            if (WBSourceRef source = SourceOf("New Index"))
                WBGetSourceInfos(source, &infos);
            return infos.runningState == 2;
        },
        kServerLimitMilliseconds))
        << "\"New Index\" running";
    window->ItemsTable()->setCurrentItem(Row("New Index"));
    auto* remove = window->findChild<QPushButton*>("mRemoveBtn");
    ASSERT_TRUE(remove->isEnabled());
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Delete")});
    remove->click();
    EXPECT_EQ(mAnswers->Seen().at(0).text.toStdString(), "Do you really want to delete the index “New Index”?");
    // "Quitting" lasts only a short time, so it is looked for straight after the click and again
    // on each turn. The flag keeps a sighting after the status has changed or the row has gone.
    bool sawQuitting = Status("New Index") == "Quitting";
    ASSERT_TRUE(PumpAskingTheServer([&] {
        sawQuitting |= Status("New Index") == "Quitting";
        return Row("New Index") == nullptr;
    }))
        << "the deleted index's row goes: " << mHome.Log() << "\nits log:\n"
        << ReadText(first + "/WimbrelIndexer.log");
    EXPECT_TRUE(sawQuitting);
    // The row and the folder are waited for separately, as the row may go while files are still
    // being removed. On a timeout the message lists what is left in the folder.
    ASSERT_TRUE(PumpUntil([&] { return !QFileInfo::exists(QString::fromStdString(first)); }, 30000))
        << QDir(QString::fromStdString(first)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(",").toStdString()
        << "\n" << mHome.Log();
    EXPECT_NE(Row("New Index 2"), nullptr);
}

// A new index given the folder of an index the server already has (its
// name and folder typed again), asked for with the server or one of its
// indexes selected: the same index is not added a second time, which would
// run two indexers on one folder; the user is told, and the dialog stays
// to choose another.
TEST_F(ServersAndIndexes, ANewIndexOnTheFolderOfAnIndexOfTheServerIsRefused)
{
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    SettingsController* window = SettingsController::GetSettings(false);
    auto* add = window->findChild<QPushButton*>("mAddBtn");
    const std::string docs = mHome.Root() / "Docs.wbindex";
    // Counts the warden's saved entries with this path, each comparison adding 0 or 1. The
    // settings are fetched anew on each call, so the count shows what the warden has written by
    // then.
    const auto onDocs = [&] {
        int count = 0;
        for (const StarterSettings::Source& source : mHome.Settings().mSources)
            count += source.mPath == docs;
        return count;
    };
    ASSERT_EQ(onDocs(), 1);
    // Both selections must lead to the same refusal. The second round starts from the state the
    // first one left, so an index added by mistake in the first also shows in the second.
    for (const char* selected : {"Test Starter", "Docs"}) {
        SCOPED_TRACE(selected);
        window->ItemsTable()->setCurrentItem(Row(selected));
        ASSERT_TRUE(PumpUntil([&] { return add->isEnabled(); }, kServerLimitMilliseconds));
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{
            [&](QWidget* dialog) {
                dialog->findChild<QLineEdit*>("mNewCollNameField")->setText("Docs");
                dialog->findChild<QLineEdit*>("mNewCollPathField")->setText(QString::fromStdString(mHome.Root().Path()));
                Press("newCollOK")(dialog);
            },
            // The folder exists: were it asked whether to use it, it is used.
            [](QWidget* alert) {
                if (DescribeModal(alert).text.contains("already exists"))
                    Press("Use Existing")(alert);
                else
                    Press("OK")(alert);
            },
            Press("newCollCancel")});
        // If the naming dialog is seen once more after the three answers, it is let pass without a
        // press and does not count as an unexpected modal.
        mAnswers->AlsoAnswer(
            [&](const ModalSeen& seen) { return seen.text == "mNewCollWnd" && mAnswers->Seen().size() == 3; },
            [](QWidget*) {});
        add->click();
        // Stops the test before place 1 is read if the dialog closed without any alert.
        ASSERT_GE(mAnswers->Seen().size(), 2u);
        EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "“" + docs + "” is already the folder of the index “Docs”");
        EXPECT_EQ(mAnswers->Seen()[1].informative.toStdString(), "Choose another name or folder.");
        EXPECT_EQ(mAnswers->Seen().size(), 3u) << "the dialog stays open";
        // Keeps asking the server for 1.5 s, so that a second entry would have time to reach the
        // settings file and the table before both are counted.
        PumpAskingTheServer([] { return false; }, 1500);
        EXPECT_EQ(onDocs(), 1) << mHome.Log();
        int rows = 0;
        for (int i = 0; i < Row("Test Starter")->childCount(); ++i)
            rows += Row("Test Starter")->child(i)->text(0) == "Docs";
        EXPECT_EQ(rows, 1);
        EXPECT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    }
}

// Follows one search window from the stopped index to the saved settings. Notes holds the only
// file, so a single hit proves that the index was started from the window, ran its round and was
// searched.
TEST_F(ServersAndIndexes, NewSearchStartsAStoppedIndexAndSearchesItAndQuitKeepsTheSettings)
{
    // "Notes" indexes a folder of one file once it runs.
    const std::string notesIndex = mHome.Root() / "Notes.wbindex";
    WriteIndexWithLocation(notesIndex, mHome.Root() / "notes", {{"heron.txt", "the grey heron waits\n"}});
    mIndexes.push_back(notesIndex);
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected") && Status("Notes") == "Not Running")
        << mHome.Log();

    QAction* newSearch = MenuModel::Action(mController->Menus().Menu("File"), "newSearch:");
    ASSERT_NE(newSearch, nullptr) << "File > New Search";
    newSearch->trigger();
    ASSERT_EQ(mController->GetSearchWindows()->Windows().size(), 1u);
    SearchWindow* window = mController->GetSearchWindows()->Windows().front().get();
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(MenuModel::Action(mController->Menus().Menu("File"), "connectServer:"), nullptr);
    EXPECT_FALSE(window->menuBar()->actions().isEmpty()) << "the window shows the application's menus";
    SearchTabController* tab = window->SelectedSearchTabController();
    const WBSourceRef docs = SourceOf("Docs");
    const WBSourceRef notes = SourceOf("Notes");
    // In a search tab 1 is a ticked source and 0 an unticked one. The connected Docs comes ticked
    // by itself and the stopped Notes does not.
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(docs) == 1 && tab->CheckStateOf(notes) == 0; },
                          kServerLimitMilliseconds));
    newSearch->trigger();
    EXPECT_EQ(mController->GetSearchWindows()->Windows().size(), 1u) << "the empty tab is reused";

    // Docs (nothing indexed) unticked; the stopped Notes ticked: asked, started.
    tab->ClickSourceCheckbox(docs);
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Start")});
    // The alert is answered within this click, so the count can be checked right after it without
    // running the event loop.
    tab->ClickSourceCheckbox(notes);
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "The index “Notes” is stopped");
    EXPECT_EQ(mAnswers->Seen()[0].defaultButton.toStdString(), "Start");
    // The launching text is passing, so it is sampled on each turn until the tick appears, which
    // happens only once the index has been started.
    bool sawLaunching = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            sawLaunching |= tab->CountText() == "Launching indexer";
            return tab->CheckStateOf(notes) == 1;
        },
        kServerLimitMilliseconds))
        << mHome.Log();
    EXPECT_TRUE(sawLaunching);
    EXPECT_EQ(tab->CheckStateOf(docs), 0);
    EXPECT_GT(IndexerPID(notesIndex), 0);

    // Searched until its first round has indexed the file.
    tab->CriterionField()->setText("heron");
    // A search made before the first indexing round has ended can finish without the file. It is
    // therefore repeated every half second until one item is found, and the limit checked at the
    // top of each turn keeps the loop from running on.
    for (QDeadlineTimer limit(kServerLimitMilliseconds); tab->CountText() != "1 item found";) {
        ASSERT_FALSE(limit.hasExpired()) << tab->CountText().toStdString() << "\n" << mHome.Log();
        tab->PerformSearch();
        ASSERT_TRUE(PumpUntil([&] { return tab->SearchFinished() && !tab->CountText().isEmpty(); },
                              kServerLimitMilliseconds));
        if (tab->CountText() != "1 item found")
            PumpUntil([] { return false; }, 500);
    }
    EXPECT_EQ(mAnswers->Seen().size(), 1u) << "no other alert";
    ResultListModel* model = tab->ResultModel();
    // The column is looked up by its identifier, so the check does not depend on the order of
    // columns. The name is waited for, as it may come later than the count.
    const QModelIndex name = model->index(0, ResultListModel::ColumnForID("name"));
    EXPECT_TRUE(PumpUntil([&] { return model->data(name, Qt::DisplayRole).toString() == "heron.txt"; }));
    EXPECT_TRUE(QFile::exists(SaveScreenshot(window, "seeker-new-search")));

    // Re-opening the application: nothing while a search window is open,
    // else the servers and indexes window.
    SettingsController* settingsWindow = SettingsController::GetSettings(false);
    // Hidden first, so that a visible window later on can only come from Reopen.
    settingsWindow->hide();
    mController->Reopen();
    EXPECT_FALSE(settingsWindow->isVisible());
    window->close();
    // Closing does not have to empty the list at once. Reopen goes by the open search windows, so
    // the test waits until there are none.
    ASSERT_TRUE(PumpUntil([&] { return mController->GetSearchWindows()->Windows().empty(); }));
    mController->Reopen();
    EXPECT_TRUE(settingsWindow->isVisible());

    // File > Quit ends the event loop; the settings file keeps the server
    // and the search.
    const QString settingsPath = mController->SettingsPath();
    // With the old file gone, whatever is read below must have been written while quitting.
    QFile::remove(settingsPath);
    MenuModel::Action(mController->Menus().Menu("File"), "terminate:")->trigger();
    // Guards the event loop: if Quit does not end it, the timer records a failure and leaves the
    // loop, where exec would otherwise block the whole run.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] {
        ADD_FAILURE() << "waited in vain for File > Quit to end the event loop";
        QApplication::exit(1);
    });
    bound.start(kServerLimitMilliseconds);
    QApplication::exec();
    // Quitting has taken down the search center and the search windows, though the controller
    // object itself lives on until TearDown.
    EXPECT_EQ(SearchCenterController::SearchCenterRef(), nullptr);
    EXPECT_EQ(mController->GetSearchWindows(), nullptr);
    const std::string settings = ReadText(settingsPath.toStdString());
    EXPECT_NE(settings.find("<port>" + std::to_string(mPort) + "</port>"), std::string::npos) << settings;
    EXPECT_NE(settings.find("heron"), std::string::npos) << settings;
    // The mask picks out the read rights of group and others, and zero means that neither can read
    // the file.
    EXPECT_EQ(QFile(settingsPath).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

// The launch gets as far as starting an indexer, which then fails on its path, so the error comes
// back later and not from the click itself.
TEST_F(ServersAndIndexes, AFailingLaunchIsReportedWithItsError)
{
    // The index path is a file: its indexer cannot open it.
    const std::string notesIndex = mHome.Root() / "Notes.wbindex";
    WriteBytes(notesIndex, "not an index\n");
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected") && Status("Notes") == "Not Running")
        << mHome.Log();
    SearchTabController* tab = mController->NewSearch();
    const WBSourceRef notes = SourceOf("Notes");
    ASSERT_TRUE(PumpUntil([&] { return tab->CheckStateOf(notes) == 0; }, kServerLimitMilliseconds));

    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("Start"), Press("OK")});
    tab->ClickSourceCheckbox(notes);
    ASSERT_TRUE(PumpUntil([&] { return mAnswers->Done(); }, kServerLimitMilliseconds)) << mHome.Log();
    EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "An error occurred when starting the index “Notes”");
    EXPECT_FALSE(mAnswers->Seen()[1].informative.isEmpty());
    EXPECT_EQ(mAnswers->Seen()[1].defaultButton.toStdString(), "OK");
    // The alert can be answered before the tab has caught up, so its text and its busy state are
    // waited for as well.
    EXPECT_TRUE(PumpUntil([&] { return tab->CountText() == "Launching failed" && !tab->IsProcessing(); }, 10000))
        << tab->CountText().toStdString();
    EXPECT_EQ(tab->CheckStateOf(notes), 0);
    // A second report of the same failure would come up within this pause and be counted.
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(mAnswers->Seen().size(), 2u) << "reported once";
}

// The same call is made under changing conditions: no local index allowed, forced, not forced,
// with a folder, and forced again once a folder is indexed. Each stage relies on the flags and
// settings the one before it left.
TEST_F(ServersAndIndexes, TheFirstRunAssistantAddsAFolderAndFollowsTheFirstRound)
{
    ConnectAndSignIn("admin-pw");
    ASSERT_TRUE(WaitForStatus("Docs", "Connected")) << mHome.Log();
    // This edition runs no local index: the assistant returns at once.
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("skip")});
    // The prepared answer is a safety net. Should the assistant show after all, it is skipped and
    // recorded in Seen() and does not block the test.
    mController->RunFirstTime(true);
    EXPECT_TRUE(mAnswers->Seen().empty());
    // Returning early must leave the flag unset, or the assistant would count as done without
    // having been shown.
    EXPECT_FALSE(mController->Defaults().GetBool("FirstTimeAssistantRun"));

    mController->SetShouldHaveLocalIndexer(true);
    const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    // The index to be set up is not known at once after the switch, so it is waited for before the
    // reference is taken.
    ASSERT_TRUE(PumpUntil([&] { return WBGetUniqueCollection(center) != nullptr; }, kServerLimitMilliseconds));
    const WBCollectionRef collection = WBGetUniqueCollection(center);
    WBIndexingProgress before{};
    // This is the baseline for the date compared at the end. Left at zero, it would let any date
    // at all pass as newer.
    ASSERT_TRUE(PumpUntil([&] {
        WBGetIndexingProgress(collection, &before);
        return before.status != 0;
    }));
    // Skip: the defaults are set, nothing is indexed; not forced, it does
    // not come back.
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("skip")});
    mController->RunFirstTime(true);
    ASSERT_EQ(mAnswers->Seen().size(), 1u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "mWelcomeWnd");
    EXPECT_TRUE(mController->Defaults().GetBool("FirstTimeAssistantRun"));
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("skip")});
    // False respects the flag the skipped run has just set, where true overrides it.
    mController->RunFirstTime(false);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(mAnswers->Seen().empty());
    // The settings are fetched from the index before the locations are counted, so the zero is the
    // index's own answer.
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    EXPECT_EQ(WBCollectionSettingsCountIndexedLocations(collection), 0);

    const std::string folder = mHome.Root() / "papers";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    WriteBytes(folder + "/egret.txt", "a little egret on the shore\n");

    bool indexWasDisabled = false;
    QString title, welcomeShot, progressShot;
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{
        [&](QWidget* welcome) {
            // The button's state is noted before a folder is added and checked again after it,
            // which shows that the folder is what enables it.
            auto* index = welcome->findChild<QPushButton*>("mIndexButton");
            indexWasDisabled = !index->isEnabled();
            title = welcome->findChild<QLabel*>("mWelcomeTitle")->text();
            // The folder is given to the running assistant directly, without a file chooser. This
            // works only from inside the step, while the assistant is open.
            mController->RunningFirstTime()->AddFolder(QString::fromStdString(folder));
            EXPECT_TRUE(index->isEnabled() && index->isDefault());
            welcomeShot = SaveScreenshot(welcome, "seeker-first-run");
            index->click();
        },
        [&](QWidget* progress) { progressShot = SaveScreenshot(progress, "seeker-first-run-progress"); }});
    // Returns once the whole assistant has ended. The step for the progress window presses
    // nothing, so that window has to close by itself when the round is over.
    mController->RunFirstTime(true);
    EXPECT_TRUE(mAnswers->Done());
    ASSERT_EQ(mAnswers->Seen().size(), 2u);
    EXPECT_EQ(mAnswers->Seen()[0].text.toStdString(), "mWelcomeWnd");
    EXPECT_EQ(mAnswers->Seen()[1].text.toStdString(), "mProgressWnd");
    EXPECT_TRUE(indexWasDisabled) << "no folder yet";
    EXPECT_EQ(title.toStdString(), "Welcome to Seeker");
    EXPECT_TRUE(QFile::exists(welcomeShot) && QFile::exists(progressShot));
    EXPECT_TRUE(mController->Defaults().GetBool("FirstTimeAssistantRun"));
    EXPECT_TRUE(mController->Defaults().GetBool("Wimbrel3.2Flag"));

    // The round has ended with a newer date; the folder is the index's.
    WBIndexingProgress after{};
    WBGetIndexingProgress(collection, &after);
    EXPECT_LE(after.status, 100);
    EXPECT_GT(after.lastUpdateDate, before.lastUpdateDate);
    ASSERT_TRUE(WBGetCollectionSettingsWithTimeout(collection, 30));
    bool found = false;
    // Goes through all locations and asks only for the enabled state and the path, passing null
    // for the rest. The path is tested before the comparison, since comparing a string with a null
    // pointer is undefined.
    for (int32_t location = 0; location < WBCollectionSettingsCountIndexedLocations(collection); ++location) {
        const char* path = nullptr;
        bool enabled = false;
        WBCollectionSettingsIndexedLocationGetInfo(collection, location, &enabled, nullptr, nullptr, nullptr, nullptr,
                                                   &path, nullptr, nullptr, nullptr);
        found = found || (enabled && path && folder == path);
    }
    EXPECT_TRUE(found);

    // Forced again: an enabled location exists, nothing shows.
    mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{Press("skip")});
    mController->RunFirstTime(true);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(mAnswers->Seen().empty());
}

// Stands outside the fixture because here the application launches the warden itself and takes it
// as its local one. Home, bus and controller are therefore made by hand, and the servers are ended
// by hand too.
TEST(LocalWarden, AnIndexHandedOverIsAddedOnlyOnceConfirmed)
{
    WardenHome home;
    PrivateSessionBus bus(home.Root().Path());
    ASSERT_TRUE(bus.Running());
    StarterSettings settings;
    settings.mName = "Local Starter";
    settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
    settings.mDisableLaunchAtStartup = true;
    WriteUsers(home, settings);
    TestApplication();
    SeekerController controller;
    controller.ApplicationWillFinishLaunching();
    const WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    // The launch only begins here. The local server is known to the application some time later,
    // hence the wait for it.
    WBLaunchLocalStarter(center, kWardenProgram.c_str(), false, nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return WBGetLocalStarter(center) != nullptr; }, kServerLimitMilliseconds))
        << home.Log();
    // The application waits 5 s for the settings: the warden has answered
    // once before (its start-up work done on a loaded machine).
    ASSERT_TRUE(WBGetServerSettingsWithTimeout(WBGetLocalStarter(center), 60)) << home.Log();
    // An empty folder is enough, as nothing is searched. The index takes its name from the folder
    // without the ending, so "Archive.wbindex" becomes "Archive".
    const std::string archive = home.Root() / "Archive.wbindex";
    ASSERT_EQ(mkdir(archive.c_str(), 0700), 0);
    // Name and path both have to match in the warden's saved settings. These are fetched anew on
    // each call, which makes the check usable for polling.
    auto hasArchive = [&] {
        for (const StarterSettings::Source& source : home.Settings().mSources)
            if (source.mName == "Archive" && source.mPath == archive)
                return true;
        return false;
    };

    ModalAnswerer cancelled({Press("Cancel")});
    controller.OpenFiles({QString::fromStdString(archive)});
    ASSERT_EQ(cancelled.Seen().size(), 1u);
    EXPECT_EQ(cancelled.Seen()[0].text.toStdString(), "Add the index “Archive” to this computer’s server?");
    EXPECT_EQ(cancelled.Seen()[0].defaultButton.toStdString(), "Cancel");
    // Gives an addition made despite Cancel a second to reach the settings before they are
    // checked.
    PumpUntil([] { return false; }, 1000);
    EXPECT_FALSE(hasArchive());

    // The application gives the warden 5 s for its settings; on a loaded
    // machine that can pass, and the file is handed over again.
    for (int attempt = 0; attempt < 3 && !hasArchive(); ++attempt) {
        // Each attempt asks for confirmation again and so needs its own answer. The loop condition
        // stops further attempts once the index is listed, so it is not handed over a second time
        // after it was added.
        ModalAnswerer confirmed({Press("Add Index")});
        controller.OpenFiles({QString::fromStdString(archive)});
        EXPECT_TRUE(confirmed.Done());
        // The result of this wait is not checked here: a timeout just leads to the next attempt,
        // and the check after the loop decides.
        WaitFor(hasArchive, 20);
    }
    EXPECT_TRUE(hasArchive()) << ReadText(home.SettingsPath());

    // The application ends before its servers are killed, so that it does not meet broken
    // connections while it is still working.
    controller.ApplicationWillTerminate();
    KillTestServers();
}
