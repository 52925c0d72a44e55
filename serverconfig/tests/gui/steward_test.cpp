// The server configuration window, offscreen, over the real starter. Runs in
// a private process list as an ordinary user (private-session.sh), so the
// processes it finds and stops by name are the test's own.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/filespec.h"
#include "foundation/tests/support/heldport.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"
#include "serverconfig/serverconfig.h"
#include "serverconfig/tests/support/namedprocesses.h"

// Clicks through the configuration window in this process and checks the outcome in its widgets,
// the stored settings, the login unit and the process list. The fixture supplies paths to the
// built programs but keeps the system unit folder inside a scratch home; a test opens a
// WBServerConfig on them, sets fields and clicks. Apply runs the starter, whose arguments
// LastStarterArguments gives back, Start launches it, and checkRunning makes the window look at
// the processes again. An AlertAnswer has to exist before the click that raises an alert, since
// that click returns only once the alert is closed. Shell scripts take the place of pkexec.
extern char** environ;

namespace {

// A port for the warden's fixed port, free now and below the range the
// system takes client ports from, so that no test's outgoing connection
// holds it when the warden binds it.
unsigned short FixedPortForTest()
{
    // Linux takes client ports from 32768 upwards by default, so a range that ends at 32700 stays
    // below them.
    constexpr unsigned short kFirst = 31123, kLast = 32700;
    for (unsigned short port = kFirst; port <= kLast; ++port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Binding to all addresses also fails when the port is held on just one of them. The
        // socket is closed at once, so the answer describes this moment and reserves nothing.
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free)
            return port;
    }
    return kFirst;
}

const std::string kBin = WIMBREL_BINARY_DIR "/bin";
const std::string kScreenshot = WIMBREL_BINARY_DIR "/screenshots/steward.png";
constexpr double kWaitSeconds = 60;

// Answers the next modal alert: records its texts and presses the button.
class AlertAnswer {
public:
    explicit AlertAnswer(QString button) : mButton(std::move(button))
    {
        // A modal alert runs its own event loop inside the click that raised it, so the test's
        // next line is not reached until the alert closes. The timer fires within that loop and
        // presses the button from there. While no alert is up it just tries again, and both texts
        // stay empty, which tests read as "no alert came".
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            mText = box->text();
            mInformative = box->informativeText();
            for (QAbstractButton* button : box->buttons())
                if (button->text() == mButton) {
                    // Stopped before the click, so that a second alert cannot overwrite the
                    // recorded texts.
                    mTimer.stop();
                    button->click();
                    return;
                }
        });
        mTimer.start(20);
    }
    QString mText;
    QString mInformative;

private:
    QString mButton;
    QTimer mTimer;
};

// Watches every process's command line while it lives.
class CommandLineWatch {
public:
    explicit CommandLineWatch(std::string secret) : mSecret(std::move(secret))
    {
        // Scans again and again without a pause, to catch programs that live only briefly. The
        // thread is started in the constructor's body, when the flags and the searched text are
        // already set up.
        mThread = std::thread([this] {
            while (!mStop.load()) {
                DIR* proc = opendir("/proc");
                while (dirent* entry = proc ? readdir(proc) : nullptr) {
                    const std::string line = ReadText(std::string("/proc/") + entry->d_name + "/cmdline");
                    if (line.find(mSecret) != std::string::npos)
                        mSecretSeen.store(true);
                    // Arguments in /proc/<pid>/cmdline are separated by zero bytes, so this
                    // matches a "-pass" argument followed by one that begins with "@", the form
                    // that names a file. The zero byte is added as a character because a string
                    // literal would end at it.
                    if (line.find(std::string("-pass") + '\0' + "@") != std::string::npos)
                        mFileSeen.store(true);
                }
                if (proc)
                    closedir(proc);
            }
        });
    }
    // Destroying a thread that was not joined ends the program, so a test that leaves early still
    // has to stop the watch.
    ~CommandLineWatch() { Stop(); }
    void Stop()
    {
        // May be called twice, by the test and then by the destructor: after the first join the
        // thread is no longer joinable. Once this returns, the two flags no longer change.
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
    }
    std::atomic<bool> mSecretSeen{false};
    std::atomic<bool> mFileSeen{false};

private:
    std::string mSecret;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The children of this process that have ended and wait to be reaped.
std::vector<int> ZombieChildren()
{
    std::vector<int> zombies;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const std::string stat = ReadText(std::string("/proc/") + entry->d_name + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // last ")" is the reliable mark. In "412 (warden) Z 400 1" the state is two characters
        // after it and the parent's process ID begins four after it.
        const size_t close = stat.rfind(')');
        // Skips text without a name field, or too short to hold a state and a parent, before those
        // positions are read.
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == getpid())
            zombies.push_back(std::atoi(entry->d_name));
    }
    if (proc)
        closedir(proc);
    return zombies;
}

class StewardTest : public ::testing::Test {
protected:
    StewardPaths Paths() const
    {
        StewardPaths paths = StewardPaths::BesideProgram(kBin);
        paths.systemUnitFolder = mHome.Root() / "system";
        // Fails harmlessly when the folder exists already, so a test may call Paths() again for a
        // second window on the same state.
        mkdir(paths.systemUnitFolder.c_str(), 0755);
        return paths;
    }
    std::string SettingsPath() const
    {
        return mHome.Root() / "home/data/Wimbrel Server/Wimbrel Starter Settings.wbsstg";
    }
    std::string UserUnit() const
    {
        return mHome.Root() / ("home/config/systemd/user/" + std::string(kStarterLabel) + ".service");
    }
    std::string RuntimeFolder() const { return mHome.Root() / "run/wimbrel"; }
    // Lets the window look at the process list until the status reads text.
    static bool WaitForStatus(WBServerConfig& config, const QString& text)
    {
        return WaitFor(
            [&] {
                // Asks for the look directly, so that the wait does not depend on the window's own
                // timer.
                config.checkRunning();
                return config.mStatusField->text() == text;
            },
            kWaitSeconds);
    }

    ScratchHome mHome;
};

// One long run through the defaults, Apply, Start, counting indexes, Stop, and a second start
// ended from outside. Each stage uses the state the one before it left, so the order matters and
// the waits between stages are mostly assertions that end the test.
TEST_F(StewardTest, FirstLookApplyStartAndStop)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    EXPECT_TRUE(config.mStartAutoCheck->isChecked());
    EXPECT_FALSE(config.mDaemonCheck->isChecked());
    EXPECT_TRUE(config.mDaemonCheck->isEnabled());
    EXPECT_TRUE(config.mAutomaticPortRadio->isChecked());
    EXPECT_EQ(config.mFixedPortField->text(), "50000");
    EXPECT_TRUE(config.mAddUserCheck->isChecked());
    // With nothing stored yet, the defaults on show count as a change still to be applied. That is
    // why Apply is offered and Start is not.
    EXPECT_TRUE(config.SettingsChanged());
    EXPECT_TRUE(config.mApplyButton->isEnabled());
    EXPECT_FALSE(config.mStartButton->isEnabled());
    EXPECT_FALSE(config.mStopButton->isEnabled());
    EXPECT_EQ(config.mStatusField->text(), "Not running");
    EXPECT_TRUE(config.mRunModeHelpField->text().contains(QString::fromStdString(CurrentLoginName())));

    const unsigned short fixedPort = FixedPortForTest();
    const std::string fixed = std::to_string(fixedPort);
    config.mFixedPortRadio->click();
    config.mFixedPortField->setText(QString::fromStdString(fixed));
    config.mLoginNameField->setText("boss");
    // The watch looks for this text in whatever command line it reads, so it must be a word that
    // other processes are unlikely to carry.
    const std::string password = "Tr0ub4dor-steward";
    config.mPasswordField->setText(QString::fromStdString(password));
    {
        CommandLineWatch watch(password);
        config.mApplyButton->click();
        // Stopped before the flag is read, so the result covers the whole Apply and cannot change
        // during the check.
        watch.Stop();
        EXPECT_FALSE(watch.mSecretSeen.load()) << "the password showed in a command line";
    }
    const std::vector<std::string>& arguments = config.LastStarterArguments();
    // Eight arguments for start mode, port range and login name, two for the password and one for
    // -quit. The assertion also guards the fixed positions used below. A fixed port is passed as a
    // range whose two ends are equal.
    ASSERT_EQ(arguments.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 8),
              (std::vector<std::string>{"-autostart", "1", "-firstport", fixed, "-lastport", fixed, "-login", "boss"}));
    EXPECT_EQ(arguments[8], "-pass");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // the password goes over as "@" and the path of a file in the run folder.
    EXPECT_EQ(arguments[9].rfind("@" + RuntimeFolder() + "/", 0), 0u) << arguments[9];
    EXPECT_EQ(arguments[10], "-quit");
    EXPECT_FALSE(PathExists(arguments[9].substr(1))) << "the password file outlived the run";

    // The starter stored what it was given, and registered itself for login.
    StarterSettings settings;
    // Read from disk apart from the window, so the checks cover what the starter stored and not
    // what the window remembers.
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    EXPECT_EQ(settings.mStarterPortRangeFirst, fixedPort);
    EXPECT_EQ(settings.mStarterPortRangeLast, fixedPort);
    EXPECT_FALSE(settings.mDisableLaunchAtStartup);
    ASSERT_EQ(settings.mUsers.size(), 1u);
    EXPECT_EQ(settings.mUsers[0].mName, "boss");
    // Only a hash is stored, so the expected value is worked out with the same settings object
    // that was read.
    EXPECT_EQ(settings.mUsers[0].mPasswordHash, settings.HashPassword(password));
    EXPECT_NE(ReadText(UserUnit()).find(kBin + "/warden"), std::string::npos) << ReadText(UserUnit());

    EXPECT_FALSE(config.SettingsChanged());
    EXPECT_FALSE(config.CurrentRunningModeInvalid());
    // The modes these tests meet are 0 for a start by hand, 1 for the login registration and 2 for
    // the system unit.
    EXPECT_EQ(config.CurrentRunningMode(), 1);
    EXPECT_TRUE(config.mFixedPortRadio->isChecked());
    EXPECT_EQ(config.mFixedPortField->text(), QString::fromStdString(fixed));
    // After a successful Apply the window keeps no password, and since a user now exists it no
    // longer asks to add one.
    EXPECT_TRUE(config.mPasswordField->text().isEmpty());
    EXPECT_FALSE(config.mAddUserCheck->isChecked());
    EXPECT_TRUE(config.mStartButton->isEnabled());
    EXPECT_FALSE(config.mApplyButton->isEnabled());

    config.mStartButton->click();
    ASSERT_TRUE(WaitForStatus(config, "Running"));
    // While the starter runs, its settings cannot be edited, applied or reverted; only Stop
    // remains.
    for (QWidget* control : std::vector<QWidget*>{config.mStartAutoCheck, config.mDaemonCheck,
                                                  config.mAutomaticPortRadio, config.mFixedPortField,
                                                  config.mAddUserCheck, config.mLoginNameField, config.mStartButton,
                                                  config.mApplyButton, config.mRevertButton})
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_TRUE(config.mStopButton->isEnabled());
    EXPECT_FALSE(config.mApplyField->isHidden());

    ScratchFolder indexerFolder;
    // Held by pointer so that the processes can be ended at a chosen point by reset(), while the
    // folder they use outlives them. The status counts them by name, although the starter did not
    // launch them.
    auto indexers = std::make_unique<NamedProcesses>(indexerFolder);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(indexers->Start(kIndexerProcessName), 0);
    ASSERT_TRUE(WaitForStatus(config, "Running (3 active indices)"));
    config.Window()->resize(config.Window()->sizeHint());
    EXPECT_TRUE(config.Window()->grab().save(QString::fromStdString(kScreenshot), "PNG"));

    // Stop ends the starter its settings record, by its process ID, and
    // nothing else of this user's that bears a server's name: another
    // starter and indexes it did not launch are left alone.
    auto others = std::make_unique<NamedProcesses>(indexerFolder);
    // A second process with the starter's name, which shows that Stop does not go by name.
    ASSERT_NE(others->Start(kStarterProcessName), 0);
    StarterSettings recordedSettings;
    recordedSettings.ReadStarterSettings(true, false, false);
    // Read before Stop is clicked, because the check afterwards looks for exactly this process ID.
    const int recorded = recordedSettings.mStarterPID;
    ASSERT_GT(recorded, 0);
    config.mStopButton->click();
    // The click returns before the starter has ended, and the button is already off, so a second
    // Stop cannot be asked for meanwhile.
    EXPECT_FALSE(config.mStopButton->isEnabled()) << "the wait is not on the window's thread";
    // The status still counts the indexes that run.
    ASSERT_TRUE(WaitForStatus(config, "Not running (3 active indices)"));
    EXPECT_TRUE(WaitFor(
        [&] {
            // Looks for the recorded process ID and not for an empty list, since the other process
            // with the same name is meant to be still there.
            const std::vector<int> left = FindOwnProcesses(kStarterProcessName);
            return std::count(left.begin(), left.end(), recorded) == 0;
        },
        kWaitSeconds))
        << "the recorded starter ended";
    EXPECT_FALSE(others->AllEnded()) << "another starter is left alone";
    EXPECT_FALSE(indexers->AllEnded()) << "indexes the starter did not launch are left alone";
    others.reset();
    indexers.reset();
    ASSERT_TRUE(WaitForStatus(config, "Not running"));
    EXPECT_TRUE(config.mStartButton->isEnabled());
    EXPECT_TRUE(config.mApplyField->isHidden());
    // The starter ends its indexers before it quits: its status can say
    // "Not running" a moment before it is reaped.
    EXPECT_TRUE(WaitFor(
        [&] {
            // The look is what reaps an ended child, so it has to be repeated inside the wait;
            // watching the process list alone would not clear the zombie.
            config.checkRunning();
            return ZombieChildren().empty();
        },
        kWaitSeconds))
        << "the stopped starter was reaped by a look at the processes";

    // Started again, then ended by another program (as Seeker may): reaped
    // by the next look at the processes.
    config.mStartButton->click();
    ASSERT_TRUE(WaitForStatus(config, "Running"));
    for (int pid : FindOwnProcesses(kStarterProcessName))
        kill(pid, SIGTERM);
    ASSERT_TRUE(WaitForStatus(config, "Not running"));
    EXPECT_TRUE(WaitFor(
        [&] {
            config.checkRunning();
            return ZombieChildren().empty();
        },
        kWaitSeconds))
        << "the ended starter was reaped";
}

TEST_F(StewardTest, ManualStartRemovesTheLoginRegistration)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    config.mAddUserCheck->click();  // no administrator this time
    config.mApplyButton->click();
    // Without an administrator to add there is neither -login nor -pass, and the automatic port is
    // passed as a range from 0 to 0.
    EXPECT_EQ(config.LastStarterArguments(),
              (std::vector<std::string>{"-autostart", "1", "-firstport", "0", "-lastport", "0", "-quit"}));
    ASSERT_TRUE(PathExists(UserUnit()));
    EXPECT_EQ(config.CurrentRunningMode(), 1);
    // No user yet: the window asks for an administrator again.
    EXPECT_TRUE(config.mAddUserCheck->isChecked());

    config.mAddUserCheck->click();
    config.mStartAutoCheck->click();
    EXPECT_FALSE(config.mDaemonCheck->isEnabled());
    EXPECT_TRUE(config.mRunModeHelpField->text().contains("does not start by itself"));
    config.mApplyButton->click();
    // Position 1 holds the value that follows -autostart. With "0" the starter takes away the
    // login unit that the first Apply made.
    EXPECT_EQ(config.LastStarterArguments()[1], "0");
    EXPECT_FALSE(PathExists(UserUnit()));
    EXPECT_EQ(config.CurrentRunningMode(), 0);
    EXPECT_FALSE(config.mStartAutoCheck->isChecked());
    EXPECT_TRUE(config.mAutomaticPortRadio->isChecked());
}

TEST_F(StewardTest, AnEmptyLoginNameAppliesNothing)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    ASSERT_TRUE(config.mAddUserCheck->isChecked());
    {
        // The block ends the answer's timer together with the alert it waits for, so it cannot
        // answer one raised later in the test.
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        EXPECT_EQ(answer.mText, "The Login Name should not be empty");
    }
    // The name is checked before anything runs: no starter arguments, no settings file, and the
    // change still waits to be applied.
    EXPECT_TRUE(config.LastStarterArguments().empty());
    EXPECT_FALSE(PathExists(SettingsPath()));
    EXPECT_TRUE(config.SettingsChanged());
}

TEST_F(StewardTest, AMissingStarterCannotBeRun)
{
    StewardPaths paths = Paths();
    paths.starter = mHome.Root() / "no-warden";
    WBServerConfig config(paths);
    config.openConfigWindow();
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("pw");
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        EXPECT_EQ(answer.mText, "Can't execute command");
        EXPECT_EQ(answer.mInformative, QString::fromStdString("Path = " + paths.starter));
    }
    EXPECT_TRUE(config.SettingsChanged());
    // The arguments stay empty when the program could not be run, so they cannot be mistaken for
    // those of a completed run.
    EXPECT_TRUE(config.LastStarterArguments().empty());
}

TEST_F(StewardTest, ADamagedSettingsFileShowsTheDefaultsAndStaysAsItIs)
{
    StarterSettings settings;
    CFileSpec spec;
    settings.GetSettingsSpec(true, false, spec);  // makes the folder
    // Cut off in the middle of an element. The 1 it holds must not reach the port field, which is
    // expected to show 50000.
    const std::string damaged = "<?xml version=\"1.0\"?><Settings><StarterFixedPort>1";
    WriteBytes(SettingsPath(), damaged);
    WBServerConfig config(Paths());
    config.openConfigWindow();
    EXPECT_TRUE(config.mAutomaticPortRadio->isChecked());
    EXPECT_EQ(config.mFixedPortField->text(), "50000");
    EXPECT_TRUE(config.mAddUserCheck->isChecked());
    EXPECT_EQ(config.CurrentRunningMode(), 1);
    // A look and a revert are the two actions tried on the unreadable file. Comparing the bytes
    // afterwards shows that neither replaced it with the defaults.
    config.checkRunning();
    config.revert();
    EXPECT_EQ(ReadBytes(SettingsPath()), damaged);
}

// pkexec stand-ins: one that records its arguments, says a message on its
// standard error and exits with a status.
std::string FakePkexec(const ScratchFolder& folder, int status, const std::string& message = std::string())
{
    // The name is made from the status and the message's length, so the cases that share status
    // 127 still get scripts of their own. All of them append to one log, which therefore collects
    // the calls in order.
    const std::string path = folder / ("pkexec-" + std::to_string(status) + "-" + std::to_string(message.size()));
    const std::string log = folder / "pkexec.log";
    // The log's path and the message are put between single quotes in the script, so neither may
    // contain one.
    WriteBytes(path, "#!/bin/sh\necho \"$@\" >> '" + log + "'\nprintf '%s\\n' '" + message + "' >&2\nexit " +
                         std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

TEST_F(StewardTest, AFailedPrivilegedStepStopsTheApply)
{
    ScratchFolder tools;
    StewardPaths paths = Paths();
    // pkexec's status and message; the reason the alert gives, in words.
    struct Case {
        int status;
        std::string message;
        std::string reason;  // empty: no alert
    };
    // Status 127 appears with three different messages and three different reasons, so the window
    // has to go by pkexec's words and not by the status alone. A cancelled request is the user's
    // own choice and raises no alert.
    const Case cases[] = {
        {kAuthorizationCancelled, "", ""},
        {127, "Error executing command as another user: Not authorized", "You are not authorised to make this change."},
        {127, "Error executing command as another user: No authentication agent found.",
         "No polkit authentication agent is running"},
        {127, "Error getting authority: Error initializing authority: Could not connect: No such file or directory",
         "The polkit service, which grants administrator rights, does not answer."},
        {1, "helper: refused", "The privileged step failed (exit status 1)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        paths.pkexec = FakePkexec(tools, c.status, c.message);
        WBServerConfig config(paths);
        config.openConfigWindow();
        // Asking for the system unit is what makes Apply need pkexec.
        config.mDaemonCheck->click();
        config.mLoginNameField->setText("boss");
        config.mPasswordField->setText("pw");
        {
            // Set up for the cancelled case too: its text then has to stay empty, which proves
            // that no alert came.
            AlertAnswer answer("Cancel");
            config.mApplyButton->click();
            EXPECT_EQ(answer.mText, c.reason.empty() ? "" : "An authorization error occurred") << c.status;
            if (!c.reason.empty()) {
                // The alert opens with the explanation and closes with pkexec's own words, so both
                // ends are checked and the text between them is left free.
                EXPECT_TRUE(answer.mInformative.startsWith(QString::fromStdString(c.reason)))
                    << answer.mInformative.toStdString();
                EXPECT_TRUE(answer.mInformative.endsWith(QString::fromStdString("pkexec: " + c.message)))
                    << answer.mInformative.toStdString();
            }
        }
        EXPECT_TRUE(config.SettingsChanged()) << c.status;
        EXPECT_TRUE(config.mDaemonCheck->isChecked()) << c.status;
        // The privileged step comes before the starter's run, so its failure has to leave no
        // starter arguments and no settings file behind.
        EXPECT_TRUE(config.LastStarterArguments().empty()) << c.status;
        EXPECT_FALSE(PathExists(SettingsPath())) << "the starter ran after a failed privileged step";
    }
    // The helper's install request as the script logs it: program, verb, label, starter and user,
    // joined by single spaces.
    const std::string request = paths.helper + " install " + kStarterLabel + " " + paths.starter + " " +
                                CurrentLoginName() + "\n";
    std::string requests;
    // One line for each case, five in all, so a request that was repeated after a failure would
    // show up here.
    for (size_t k = 0; k < std::size(cases); ++k)
        requests += request;
    EXPECT_EQ(ReadText(tools / "pkexec.log"), requests);

    // No pkexec at all: said so in words.
    paths.pkexec = tools / "no-such-pkexec";
    WBServerConfig config(paths);
    config.openConfigWindow();
    config.mDaemonCheck->click();
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("pw");
    // Stays in force until the test ends, since only one more alert is expected.
    AlertAnswer answer("Cancel");
    config.mApplyButton->click();
    EXPECT_EQ(answer.mText, "An authorization error occurred");
    EXPECT_TRUE(answer.mInformative.startsWith("pkexec, which asks for the administrator's rights, could not be run."))
        << answer.mInformative.toStdString();
}

// A system unit that runs another user's starter: this user's own starter
// still takes a port change, without any privileged step.
TEST_F(StewardTest, AnotherUsersSystemUnitDoesNotStopAPortChange)
{
    ScratchFolder tools;
    StewardPaths paths = Paths();
    paths.pkexec = FakePkexec(tools, 127, "Error executing command as another user: Not authorized");
    // The unit carries the starter's label but names another program and another user, so the
    // label alone must not make the window report mode 2.
    WriteBytes(paths.SystemUnitFile(), "[Unit]\nDescription=" + std::string(kStarterLabel) +
                                           "\n\n[Service]\nExecStart=/opt/other/warden\nUser=someone-else\n");
    WBServerConfig config(paths);
    config.openConfigWindow();
    EXPECT_NE(config.CurrentRunningMode(), 2);
    EXPECT_FALSE(config.CurrentRunningModeInvalid());
    // A port another program holds fails the starter's run, which is said.
    const unsigned short port = FixedPortForTest();
    config.mFixedPortRadio->click();
    config.mFixedPortField->setText(QString::number(port));
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("pw");
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        // An empty text means that no alert came; if one did, its explanation is printed to show
        // why the run failed.
        EXPECT_EQ(answer.mText, "") << answer.mInformative.toStdString();
    }
    EXPECT_FALSE(config.LastStarterArguments().empty()) << "the starter applied the change";
    StarterSettings settings;
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    EXPECT_EQ(settings.mStarterPortRangeFirst, port);
    EXPECT_FALSE(PathExists(tools / "pkexec.log")) << "no privileged step";
    EXPECT_TRUE(PathExists(paths.SystemUnitFile()));
}

TEST_F(StewardTest, ASystemUnitNotOwnedByRootMustBeWrittenAgain)
{
    StewardPaths paths = Paths();
    // Written by the test, so the file belongs to the user running it and not to root.
    WriteBytes(paths.SystemUnitFile(), "[Unit]\nDescription=" + std::string(kStarterLabel) + "\n");
    WBServerConfig config(paths);
    config.openConfigWindow();
    EXPECT_EQ(config.CurrentRunningMode(), 2);
    EXPECT_TRUE(config.mDaemonCheck->isChecked());
    // When the tests run as root the file does belong to root, so the mode may then be valid and
    // the second half lets the check pass.
    EXPECT_TRUE(config.CurrentRunningModeInvalid() || getuid() == 0);
    EXPECT_TRUE(config.SettingsChanged());
}

// Apply runs the starter with -quit. A starter started since the window
// last looked (at login, by a client) is never written over, and a starter
// run that fails is said, never taken as applied.
TEST_F(StewardTest, AnApplyTheStarterCannotTakeIsSaidAndLeavesTheWindowChanged)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    // The window's last look comes before the starter is launched, so its idea of what is running
    // is out of date when Apply is clicked.
    config.checkRunning();
    ASSERT_TRUE(config.mApplyButton->isEnabled());

    // A starter starts after the window's look.
    std::string program = kBin + "/warden";
    // Port 0 leaves the choice of port to the starter. Start mode 0 differs from what the window
    // shows, and the later part of the test depends on that difference.
    std::vector<std::string> arguments{program, "-port", "0", "-autostart", "0"};
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must not change until the process is
    // started. The list ends with a null pointer, as posix_spawn requires.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ChildProcess warden;
    warden.Adopt(pid);
    // Waits until the starter has recorded both its process ID and its port. Taking the bytes
    // below any earlier could catch a file that the starter is still going to change.
    ASSERT_TRUE(WaitFor(
        [&] {
            StarterSettings settings;
            settings.ReadStarterSettings(true, false, false);
            return settings.mStarterPID == pid && settings.mStarterCurrentPort != 0;
        },
        kWaitSeconds));
    const std::string recorded = ReadBytes(SettingsPath());
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("pw");
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        EXPECT_EQ(answer.mText, "Wimbrel Server is running");
        EXPECT_EQ(answer.mInformative, "Stop Wimbrel Server to change its settings, then Apply.");
    }
    EXPECT_TRUE(config.LastStarterArguments().empty());
    EXPECT_EQ(ReadBytes(SettingsPath()), recorded) << "the running starter's record was written over";
    // Apply itself noticed the running starter: the button and the status have changed without
    // another checkRunning from the test.
    EXPECT_FALSE(config.mApplyButton->isEnabled());
    EXPECT_EQ(config.mStatusField->text(), "Running");
    warden.Signal(SIGTERM);
    ASSERT_TRUE(warden.WaitForExit(kWaitSeconds));
    // The window has to learn that the starter ended before Apply can be clicked again.
    config.checkRunning();
    // That starter stored its own start mode: the window shows it before
    // applying anything over it.
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        // This is a different refusal from the one before: nothing runs now, but the stored
        // settings are no longer those the window loaded.
        EXPECT_EQ(answer.mText, "The settings were changed by another program");
    }
    EXPECT_TRUE(config.LastStarterArguments().empty());
    // The start mode now shows what the other starter stored with -autostart 0, while the login
    // name typed here is kept.
    EXPECT_FALSE(config.mStartAutoCheck->isChecked());
    EXPECT_EQ(config.mLoginNameField->text(), "boss");

    // The fixed port asked for is taken by another program: the starter's
    // sentence is shown and the window keeps what was asked.
    HeldPort taken(INADDR_ANY);
    ASSERT_NE(taken.Port(), 0);
    const std::string port = std::to_string(taken.Port());
    config.mFixedPortRadio->click();
    config.mFixedPortField->setText(QString::fromStdString(port));
    ASSERT_TRUE(config.mApplyButton->isEnabled());
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        EXPECT_EQ(answer.mText, "The settings could not be applied");
        EXPECT_TRUE(answer.mInformative.startsWith(QString::fromStdString("warden: cannot listen on port " + port)))
            << answer.mInformative.toStdString();
    }
    taken.Release();
    // A failed run leaves the request waiting: the port choice and the login name are still there,
    // and Start stays off until they are applied.
    EXPECT_TRUE(config.SettingsChanged());
    EXPECT_TRUE(config.mFixedPortRadio->isChecked());
    EXPECT_EQ(config.mLoginNameField->text(), "boss");
    EXPECT_FALSE(config.mStartButton->isEnabled());

    // Free again, the same Apply goes through.
    {
        AlertAnswer answer("Cancel");
        config.mApplyButton->click();
        // The same click with the same fields succeeds once the port is free, without anything
        // being typed again.
        EXPECT_EQ(answer.mText, "");
    }
    EXPECT_FALSE(config.SettingsChanged());
    StarterSettings settings;
    ASSERT_TRUE(settings.ReadStarterSettings(true, false, false));
    EXPECT_NE(settings.SearchUserWithName("boss"), nullptr);
    EXPECT_EQ(std::to_string(settings.mStarterPortRangeFirst), port);
}

// Start, where the starter ends right after it was started (its fixed port
// was taken meanwhile by another program): the window never shows it
// running, leaves Start usable, and the ended starter is reaped.
TEST_F(StewardTest, AStarterThatEndsRightAfterItsStartIsNotShownRunning)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    const unsigned short fixedPort = FixedPortForTest();
    config.mFixedPortRadio->click();
    config.mFixedPortField->setText(QString::number(fixedPort));
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("pw");
    config.mApplyButton->click();
    ASSERT_FALSE(config.SettingsChanged());
    ASSERT_TRUE(config.mStartButton->isEnabled());

    // Takes the port only after Apply has stored it, so the starter fails when it is launched and
    // not while the settings are being applied.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fixedPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // Counted before the start, so that a return to this number shows that the new starter has
    // ended, whatever else bears its name.
    const size_t before = FindOwnProcesses(kStarterProcessName).size();
    config.mStartButton->click();
    bool everRunning = false;
    EXPECT_TRUE(WaitFor(
        [&] {
            config.checkRunning();
            // Remembered over all the looks, because a status that said "Running" for just one of
            // them would be gone by the time the wait ends.
            everRunning = everRunning || config.mStatusField->text().startsWith("Running");
            return FindOwnProcesses(kStarterProcessName).size() == before && ZombieChildren().empty();
        },
        kWaitSeconds))
        << "the starter that ended was reaped";
    close(taken);
    EXPECT_FALSE(everRunning);
    EXPECT_EQ(config.mStatusField->text(), "Not running");
    EXPECT_TRUE(config.mStartButton->isEnabled());
    EXPECT_FALSE(config.mStopButton->isEnabled());
}

// Types a fixed port as the user would.
void TypePort(WBServerConfig& config, unsigned short port)
{
    config.mFixedPortField->setText(QString::number(port));
    // In Qt setText emits textChanged but not textEdited, which is kept for typing by the user, so
    // the signal is sent by hand.
    emit config.mFixedPortField->textEdited(config.mFixedPortField->text());
}

// Two windows on the same settings: what the second applied while the first
// still shows the older values is never written over by the first's Apply
// without a word; the first says so and shows them, and applies once asked
// again.
TEST_F(StewardTest, SettingsAnotherWindowAppliedMeanwhileAreNotWrittenOver)
{
    const unsigned short firstPort = FixedPortForTest();
    const unsigned short otherPort = firstPort + 1;
    struct Case {
        const char* name;
        // The other window's change, then this window's own.
        void (*other)(WBServerConfig&, unsigned short);
        void (*own)(WBServerConfig&, unsigned short);
        bool manual;        // the start mode stored at the end
        unsigned short port;  // the port stored at the end
    };
    // With a first port of 31123 the other window uses 31124, and in the second case this window
    // then asks for 31125. The start mode ends up manual in both cases, changed once by this
    // window and once by the other.
    const Case cases[] = {
        {"the other changed the port, this one the start mode",
         [](WBServerConfig& other, unsigned short port) { TypePort(other, port); },
         [](WBServerConfig& own, unsigned short) { own.mStartAutoCheck->click(); }, true, otherPort},
        {"the other changed the start mode, this one the port",
         [](WBServerConfig& other, unsigned short) { other.mStartAutoCheck->click(); },
         [](WBServerConfig& own, unsigned short port) { TypePort(own, port + 1); },
         true, static_cast<unsigned short>(otherPort + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the settings file and the login unit each case begins from the defaults. On the
        // first pass there is nothing to delete, and the calls simply fail.
        unlink(SettingsPath().c_str());
        unlink(UserUnit().c_str());
        WBServerConfig first(Paths());
        first.openConfigWindow();
        first.mFixedPortRadio->click();
        first.mFixedPortField->setText(QString::number(firstPort));
        first.mLoginNameField->setText("boss");
        first.mPasswordField->setText("pw");
        first.mApplyButton->click();
        ASSERT_FALSE(first.SettingsChanged());
        // A copy, because it is compared later with what the same window then reports.
        const std::vector<std::string> firstArguments = first.LastStarterArguments();

        WBServerConfig second(Paths());
        second.openConfigWindow();
        c.other(second, otherPort);
        second.mApplyButton->click();
        ASSERT_FALSE(second.SettingsChanged());

        // This look must not hide the other window's change: the alert below still has to come.
        first.checkRunning();  // the window's timer
        c.own(first, otherPort);
        {
            AlertAnswer answer("Cancel");
            first.mApplyButton->click();
            EXPECT_EQ(answer.mText, "The settings were changed by another program");
            EXPECT_EQ(answer.mInformative, "The window now shows them: make your changes again, then Apply.");
        }
        EXPECT_EQ(first.LastStarterArguments(), firstArguments) << "the starter ran over the other's change";
        StarterSettings stored;
        ASSERT_TRUE(stored.ReadStarterSettings(true, false, false));
        EXPECT_EQ(first.mStartAutoCheck->isChecked(), !stored.mDisableLaunchAtStartup);
        EXPECT_EQ(first.mFixedPortField->text(), QString::number(stored.mStarterPortRangeFirst));
        // The window has dropped its own change and shows the stored values. The second call of
        // own therefore starts from those again; for the start mode, a click that had been kept
        // would now be undone.
        EXPECT_FALSE(first.SettingsChanged());

        // Made again over what is shown, the change goes through.
        c.own(first, otherPort);
        {
            AlertAnswer answer("Cancel");
            first.mApplyButton->click();
            EXPECT_EQ(answer.mText, "");
        }
        EXPECT_FALSE(first.SettingsChanged());
        ASSERT_TRUE(stored.ReadStarterSettings(true, false, false));
        // Both changes have to be in the final settings, the other window's and this one's,
        // whichever of them was the port.
        EXPECT_EQ(stored.mDisableLaunchAtStartup, c.manual);
        EXPECT_EQ(stored.mStarterPortRangeFirst, c.port);
        EXPECT_EQ(stored.mStarterPortRangeLast, c.port);
        EXPECT_NE(stored.SearchUserWithName("boss"), nullptr);
    }
}

TEST_F(StewardTest, TroubleshootingLeavesTheRelaunchKeysForTheReportProgram)
{
    WBServerConfig config(Paths());
    config.openConfigWindow();
    config.troubleshooting();  // the report program is not installed: nothing runs
    std::string name;
    // Starts as false, so the true expected below can only come from the stored key.
    bool wait = false;
    const CPreferences shared("com.velmor.Wimbrel");
    EXPECT_TRUE(shared.GetString("relaunchAppName", name));
    EXPECT_EQ(name, "steward");
    EXPECT_TRUE(shared.GetBool("dontQuitApp", wait));
    EXPECT_TRUE(wait);
}

TEST_F(StewardTest, TheProgramShowsTheStateAndWritesNothing)
{
    StarterSettings settings;
    CFileSpec spec;
    settings.GetSettingsSpec(true, false, spec);
    const std::string damaged = "not a settings file";
    WriteBytes(SettingsPath(), damaged);
    // The folder serves as a sign that the program got as far as loading its settings, so the test
    // need not guess how long that takes.
    const std::string marker = mHome.Root() / "home/config/systemd/user";  // made by the first load
    std::string program = kBin + "/steward";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // The child gets this process's environment, so it works in the same scratch home and meets
    // the damaged file.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    ChildProcess steward;
    steward.Adopt(pid);
    // The wait also ends if the program quits early, which saves the full minute; the next check
    // then tells the two outcomes apart.
    EXPECT_TRUE(WaitFor([&] { return PathExists(marker) || steward.Reap(); }, kWaitSeconds));
    EXPECT_FALSE(steward.Reap()) << "steward ended by itself";
    steward.Signal(SIGTERM);
    ASSERT_TRUE(steward.WaitForExit(kWaitSeconds));
    EXPECT_EQ(ReadBytes(SettingsPath()), damaged);
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget is made, so one is created here and shared
    // by all the tests.
    QApplication application(argc, argv);
    QApplication::setApplicationName("steward");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
