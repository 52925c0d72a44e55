// Steward as a person sees it: in a real X server with a window manager,
// stopped and then running (with its "Stop Wimbrel Server" note), at its
// own size and at the window sizes of common screens. The title and the
// texts must show whole; the pictures go to <build>/screenshots/desktop-steward. Stop
// ends the starter its settings record and leaves another starter of the
// same user (its own settings and port) running, also when the record
// names that one's process ID; a second Stop while the first waits returns
// at once. Runs in a private process list (private-session.sh), like the
// window's other test.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QElapsedTimer>
#include <QPushButton>

#include <signal.h>

#include <memory>
#include <string>

#include "app/tests/support/xdesktop.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"
#include "serverconfig/serverconfig.h"
#include "starter/tests/support/wardenprocess.h"

// In a real X session libdbus keeps a message buffer of the session bus Qt
// opened; the sanitizer build would report it at exit.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

const std::string kBin = WIMBREL_BINARY_DIR "/bin";
constexpr double kWaitSeconds = 60;
// Room a window manager's title bar takes beside the title: icon, buttons.
constexpr int kTitleBarRoom = 120;
// A second Stop returns at once; the first one's wait lasts up to 10 s.
constexpr qint64 kSecondStopBoundMilliseconds = 5000;

// The texts of the shown labels that are narrower, or lower, than their
// text needs.
QStringList ClippedLabels(QWidget* window)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QStringList cut;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                             : label->minimumSizeHint().height();
        if (label->height() < needed || (!label->wordWrap() && label->width() < label->minimumSizeHint().width()))
            cut << label->text();
    }
    return cut;
}

void Look(WBServerConfig& config, const QString& name)
{
    QMainWindow* window = config.Window();
    const int title = window->fontMetrics().horizontalAdvance(window->windowTitle()) + kTitleBarRoom;
    EXPECT_GE(window->width(), title) << name.toStdString() << ": the title has room";
    EXPECT_EQ(ClippedLabels(window).join(" | ").toStdString(), "") << name.toStdString();
    EXPECT_TRUE(QFile::exists(SaveFramedScreenshot(window, "desktop-steward/" + name)));
}

// The programs of the build tree, the system's units in the home's folder.
StewardPaths PathsIn(const WardenHome& home)
{
    StewardPaths paths = StewardPaths::BesideProgram(kBin);
    paths.systemUnitFolder = home.Root() / "system";
    mkdir(paths.systemUnitFolder.c_str(), 0755);
    return paths;
}

}  // namespace

TEST(StewardDesktop, StoppedAndRunningAtItsOwnSizeAndLarger)
{
    WardenHome home;
    const StewardPaths paths = PathsIn(home);
    WBServerConfig config(paths);
    config.openConfigWindow();
    QMainWindow* window = config.Window();
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "stopped");

    // Another starter of this user, with settings, log and port of its own.
    WardenHome otherHome;
    std::unique_ptr<WardenProcess> other;
    unsigned short otherPort = 0;
    {
        WriteUsers(otherHome);
        other = std::make_unique<WardenProcess>(otherHome);
        otherPort = other->StartListening({});
    }
    ASSERT_GT(otherPort, 0) << otherHome.Log();
    // Steward's own settings again (the other home's stay its starter's).
    ScopedEnv data("XDG_DATA_HOME", (home.Root() / "home/data").c_str());
    ScopedEnv state("XDG_STATE_HOME", (home.Root() / "home/state").c_str());
    ScopedEnv configFolder("XDG_CONFIG_HOME", (home.Root() / "home/config").c_str());
    ScopedEnv homeFolder("HOME", (home.Root() / "home").c_str());
    auto runningState = [&] {
        config.checkRunning();
        QApplication::processEvents();
        return config.mStatusField->text();
    };
    EXPECT_EQ(runningState().toStdString(), "Not running") << "the other starter is not the one shown";

    // Apply (with an administrator), then start: the note under the status
    // shows, the help stays whole.
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("Tr0ub4dor-steward");
    config.mApplyButton->click();
    ASSERT_TRUE(config.mStartButton->isEnabled()) << "applied";
    config.mStartButton->click();
    ASSERT_TRUE(WaitFor([&] { return runningState() == "Running"; }, kWaitSeconds))
        << config.mStatusField->text().toStdString();
    ASSERT_FALSE(config.mApplyField->isHidden());
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "running");
    for (QSize size : {QSize(1000, 600), QSize(1440, 900)}) {
        ASSERT_TRUE(ShowFramed(window, size));
        Look(config, QStringLiteral("running-%1x%2").arg(size.width()).arg(size.height()));
    }

    // Stop while the recorded starter cannot end (held stopped): the window
    // does not wait, and a second Stop returns at once.
    const int recorded = home.Settings().mStarterPID;
    ASSERT_GT(recorded, 0);
    ASSERT_EQ(kill(recorded, SIGSTOP), 0);
    config.mStopButton->click();
    EXPECT_FALSE(config.mStopButton->isEnabled()) << "the wait is not on the window's thread";
    QElapsedTimer second;
    second.start();
    config.stop();
    EXPECT_LT(second.elapsed(), kSecondStopBoundMilliseconds) << "the second Stop waited for the first";
    EXPECT_FALSE(config.mStopButton->isEnabled()) << "Stop stays disabled while its wait goes on";
    ASSERT_EQ(kill(recorded, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return runningState() == "Not running"; }, kWaitSeconds))
        << config.mStatusField->text().toStdString();
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "stopped-other-running");
    EXPECT_FALSE(other->Reap()) << "the other starter is left alone: " << otherHome.Log();

    // The record names the other starter's process ID (as a reused ID
    // would) with a port it does not listen on: not the starter shown.
    StarterSettings reused = home.Settings();
    reused.mStarterPID = other->Pid();
    reused.mStarterCurrentPort = static_cast<unsigned short>(otherPort == 65535 ? 65534 : otherPort + 1);
    home.WriteSettings(reused);
    EXPECT_EQ(runningState().toStdString(), "Not running");
    EXPECT_FALSE(config.mStopButton->isEnabled());
    config.stop();
    // A signal sent would end it within this while.
    QElapsedTimer settle;
    settle.start();
    WaitFor([&] { return other->Reap() || (runningState() == "Not running" && settle.elapsed() > 2000); },
            kWaitSeconds);
    EXPECT_FALSE(other->Reap()) << "a reused process ID stops nothing: " << otherHome.Log();
    EXPECT_EQ(otherHome.Log().find("Stopping Starter"), std::string::npos) << otherHome.Log();
}

// A starter started by hand, with no administrator in its settings (the
// common case): after Stop, the window says next to the administrator box
// why Start waits, also after Revert and after an Apply without one; Start
// is usable at once when an administrator is applied, or when one is added
// by other means while the window is open.
TEST(StewardDesktop, StopThenStartWithoutAnAdministrator)
{
    WardenHome home;
    const StewardPaths paths = PathsIn(home);
    WardenProcess byHand(home);
    ASSERT_GT(byHand.StartListening({}), 0) << home.Log();
    ASSERT_TRUE(WaitFor([&] { return home.Settings().mStarterPID == byHand.Pid(); }, kWaitSeconds));
    ASSERT_TRUE(home.Settings().mUsers.empty());

    WBServerConfig config(paths);
    config.openConfigWindow();
    QMainWindow* window = config.Window();
    auto runningState = [&] {
        config.checkRunning();
        QApplication::processEvents();
        return config.mStatusField->text();
    };
    ASSERT_EQ(runningState().toStdString(), "Running");
    config.mStopButton->click();
    ASSERT_TRUE(WaitFor([&] { return runningState() == "Not running"; }, kWaitSeconds))
        << config.mStatusField->text().toStdString();
    ASSERT_TRUE(byHand.WaitForExit());

    // The note sits in the administrator box, beside its fields.
    auto note = [&]() -> QString {
        QApplication::processEvents();
        QLabel* shown = config.mAdministratorNoteField;
        return shown && shown->isVisible() ? shown->text() : QString();
    };
    const std::string needed = "Wimbrel Server has no administrator yet";
    ASSERT_TRUE(ShowFramed(window, window->size()));
    EXPECT_FALSE(config.mStartButton->isEnabled());
    EXPECT_NE(note().toStdString().find(needed), std::string::npos) << note().toStdString();
    ASSERT_NE(config.mAdministratorNoteField, nullptr);
    EXPECT_EQ(config.mAdministratorNoteField->parentWidget(), config.mAddUserCheck->parentWidget());
    Look(config, "stopped-no-administrator");

    // Revert, and Apply with the box unticked, come back to the same
    // state: the note stays.
    config.mRevertButton->click();
    EXPECT_NE(note().toStdString().find(needed), std::string::npos) << "after Revert";
    EXPECT_FALSE(config.mStartButton->isEnabled());
    config.mAddUserCheck->click();
    ASSERT_FALSE(config.mAddUserCheck->isChecked());
    EXPECT_NE(note().toStdString().find(needed), std::string::npos) << "unticked";
    config.mApplyButton->click();
    EXPECT_NE(note().toStdString().find(needed), std::string::npos) << "after Apply without an administrator";
    EXPECT_FALSE(config.mStartButton->isEnabled());
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "applied-no-administrator");

    // An administrator added by other means while the window is open (the
    // starter run by hand): Start is usable at the next look.
    WardenProcess adding(home);
    const std::string secret = home.SecretFile("pass", "Tr0ub4dor-steward");
    ASSERT_EQ(adding.RunToEnd({"-login", "boss", "-pass", "@" + secret, "-quit"}), 0) << adding.Errors();
    ASSERT_FALSE(home.Settings().mUsers.empty()) << adding.Output() << adding.Errors();
    EXPECT_TRUE(WaitFor([&] { return runningState() == "Not running" && config.mStartButton->isEnabled(); },
                        kCheckRunningSeconds * 3))
        << "Start waits for nothing now";
    EXPECT_EQ(note().toStdString(), "");
    EXPECT_FALSE(config.mAddUserCheck->isChecked()) << "no other administrator is proposed";
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "stopped-administrator-added");
    config.mStartButton->click();
    EXPECT_TRUE(WaitFor([&] { return runningState() == "Running"; }, kWaitSeconds))
        << config.mStatusField->text().toStdString();
    config.stop();
    EXPECT_TRUE(WaitFor([&] { return runningState() == "Not running"; }, kWaitSeconds));
}

// Applying an administrator typed into the fields makes Start usable at
// once.
TEST(StewardDesktop, AnAdministratorAppliedMakesStartUsable)
{
    WardenHome home;
    const StewardPaths paths = PathsIn(home);
    WBServerConfig config(paths);
    config.openConfigWindow();
    ASSERT_TRUE(ShowFramed(config.Window(), config.Window()->size()));
    ASSERT_NE(config.mAdministratorNoteField, nullptr);
    EXPECT_TRUE(config.mAdministratorNoteField->isVisible());
    EXPECT_FALSE(config.mStartButton->isEnabled());
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("Tr0ub4dor-steward");
    config.mApplyButton->click();
    EXPECT_TRUE(config.mStartButton->isEnabled());
    EXPECT_FALSE(config.mAdministratorNoteField->isVisible());
}

int main(int argc, char** argv)
{
    // The X server before the application that draws on it.
    static XDesktop desktop;
    QApplication application(argc, argv);
    QApplication::setApplicationName("steward");
    ::testing::InitGoogleTest(&argc, argv);
    if (!desktop.Ready())
        return 1;
    return RUN_ALL_TESTS();
}
