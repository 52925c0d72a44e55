// Steward as a person sees it: in a real X server with a window manager,
// stopped and then running (with its "Stop Wimbrel Server" note), at its
// own size and at the window sizes of common screens. The title and the
// texts must show whole; the pictures go to <build>/screenshots/desktop-steward. Runs in a
// private process list (private-session.sh), like the window's other test.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <memory>
#include <string>

#include "app/tests/support/xdesktop.h"
#include "foundation/tests/support/process_test_support.h"
#include "serverconfig/serverconfig.h"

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

}  // namespace

TEST(StewardDesktop, StoppedAndRunningAtItsOwnSizeAndLarger)
{
    ScratchHome home;
    StewardPaths paths = StewardPaths::BesideProgram(kBin);
    paths.systemUnitFolder = home.Root() / "system";
    mkdir(paths.systemUnitFolder.c_str(), 0755);
    WBServerConfig config(paths);
    config.openConfigWindow();
    QMainWindow* window = config.Window();
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "stopped");

    // Apply (with an administrator), then start: the note under the status
    // shows, the help stays whole.
    config.mLoginNameField->setText("boss");
    config.mPasswordField->setText("Tr0ub4dor-steward");
    config.mApplyButton->click();
    ASSERT_TRUE(config.mStartButton->isEnabled()) << "applied";
    config.mStartButton->click();
    ASSERT_TRUE(WaitFor(
        [&] {
            config.checkRunning();
            QApplication::processEvents();
            return config.mStatusField->text() == "Running";
        },
        kWaitSeconds))
        << config.mStatusField->text().toStdString();
    ASSERT_FALSE(config.mApplyField->isHidden());
    ASSERT_TRUE(ShowFramed(window, window->size()));
    Look(config, "running");
    for (QSize size : {QSize(1000, 600), QSize(1440, 900)}) {
        ASSERT_TRUE(ShowFramed(window, size));
        Look(config, QStringLiteral("running-%1x%2").arg(size.width()).arg(size.height()));
    }
    config.mStopButton->click();
    EXPECT_TRUE(WaitFor(
        [&] {
            config.checkRunning();
            return config.mStatusField->text() == "Not running";
        },
        kWaitSeconds));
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
