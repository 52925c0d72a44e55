// The uncaught-exception alert of the application object: Continue goes on
// with the event loop; Quit writes the search-center settings and ends the
// process with status 1. Also the bookmarks window's deferred write, which
// a process killed right after it keeps.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <QMessageBox>

#include <stdexcept>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/seeker/seekercontroller.h"
#include "app/seeker/wimbrelapp.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/wimbrelsearchadmin.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// The application object of this program is Seeker's own.
WimbrelApp* App()
{
    static int argc = 1;
    static char name[] = "seeker-test";
    static char* argv[] = {name, nullptr};
    static WimbrelApp* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* made = new WimbrelApp(argc, argv);
        QApplication::setApplicationName("Seeker");
        QApplication::setQuitOnLastWindowClosed(false);
        ModalGuard::Shared();
        return made;
    }();
    return application;
}

// Throws from its event handler.
class Thrower : public QObject {
public:
    int handled = 0;
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (++handled == 1)
            throw std::runtime_error("index 12 out of range (%d %@ 100%)");
        return true;
    }
};

WBBookmark* Named(int kind, const std::string& name)
{
    auto* bookmark = new WBBookmark;
    bookmark->kind = kind;
    bookmark->name = name;
    bookmark->queries.push_back({name, 255, 4, 0});
    return bookmark;
}

std::vector<WBBookmark*>& List(WBSearchCenterRef center, int kind)
{
    return *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kind));
}

}  // namespace

TEST(ExceptionAlert, ContinueGoesOnWithTheEventLoop)
{
    App();
    QString title, message;
    ModalAnswerer answers({[&](QWidget* window) {
        title = window->windowTitle();
        Press("Continue")(window);
    }});
    Thrower thrower;
    QEvent event(QEvent::User);
    EXPECT_FALSE(QApplication::sendEvent(&thrower, &event));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(title.toStdString(), "Internal Error!");
    message = answers.Seen()[0].text;
    EXPECT_TRUE(message.startsWith("Uncaught exception:std::runtime_error\nindex 12 out of range (%d %@ 100%)\n\n"))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith("\n\nPlease report this bug (you can copy & paste the text).")) << message.toStdString();
    // The stack names this program's frames.
    EXPECT_TRUE(message.contains("WimbrelApp") || message.contains("seeker-test") ||
                message.contains(program_invocation_short_name))
        << message.toStdString();
    // The next event is handled as usual.
    QApplication::postEvent(&thrower, new QEvent(QEvent::User));
    ASSERT_TRUE(PumpUntil([&] { return thrower.handled == 2; }, 5000));
}

namespace {

// In the child: a fault while the user has a new template; Quit chosen.
void FaultThenQuit()
{
    App();
    SeekerController controller;
    controller.ApplicationWillFinishLaunching();
    List(SearchCenterController::SearchCenterRef(), kBookmarkTemplates)
        .push_back(Named(kBookmarkSearch, "made before the fault"));
    ModalAnswerer answers({Press("Quit")});
    Thrower thrower;
    QEvent event(QEvent::User);
    QApplication::sendEvent(&thrower, &event);
    std::_Exit(3);  // not reached
}

// In the child: one bookmark deleted in the window, the deferred write
// waited for, then the process killed.
void DeleteThenKill(const std::string& settings)
{
    App();
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
    bool created = false;
    WBReadSearchCenterSettings(center, settings.c_str(), &created);
    List(center, kBookmarkBookmarks) = {Named(kBookmarkSearch, "kept one"), Named(kBookmarkSearch, "gone"),
                                        Named(kBookmarkSearch, "kept two")};
    WBWriteSearchCenterSettings(center);
    UserDefaults defaults(kSeekerDomain);
    BookmarksHost host;
    host.confirm = [](const QString&, const QString&) { return true; };
    BookmarksWindow* window = BookmarksWindow::OpenBookmarksWindow(center, defaults, host);
    window->ShowCollection(kBookmarkBookmarks);
    window->RevealBookmarks({List(center, kBookmarkBookmarks)[1]}, kBookmarkBookmarks, false);
    window->ClearSelectedBookmarks();
    PumpUntil([&] { return window->SettingsWrites() >= 1; }, 10000);
    raise(SIGKILL);
}

}  // namespace

TEST(ExceptionAlertDeathTest, QuitWritesTheSettingsAndExitsWithOne)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchHome home;
    const std::string settings = home.Root() / "home/config/com.velmor.Seeker.prefs";
    EXPECT_EXIT(FaultThenQuit(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(ReadText(settings).find("made before the fault"), std::string::npos) << ReadText(settings);
}

TEST(BookmarksDeathTest, ADeletionSurvivesAKillOnceWritten)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchHome home;
    const std::string settings = home.Root() / "center.prefs";
    EXPECT_EXIT(DeleteThenKill(settings), ::testing::KilledBySignal(SIGKILL), "");
    const std::string text = ReadText(settings);
    EXPECT_NE(text.find("kept one"), std::string::npos) << text;
    EXPECT_NE(text.find("kept two"), std::string::npos) << text;
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;
}
