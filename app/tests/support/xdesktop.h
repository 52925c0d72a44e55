#pragma once
// A real X desktop for the tests that look at windows as a person sees
// them: an Xvfb server on a free display (2560x1600) with the openbox window
// manager, both ended with the test program (by SIGTERM, so that the server
// removes its socket and lock file, also when the program dies). Make one
// before the QApplication: it points DISPLAY at the server and Qt at its xcb
// platform.
//
// The screenshot helpers grab the screen under a window's frame, so the
// window manager's title bar is in the picture.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

class XDesktop {
public:
    // Room for a 1920x1080 window with its frame.
    static constexpr int kScreenWidth = 2560;
    static constexpr int kScreenHeight = 1600;
    // Bounds of the start-up waits on a loaded machine.
    static constexpr int kServerStartMs = 30000;
    static constexpr double kManagerStartSeconds = 30;
    // Where the windows are shown.
    static constexpr int kFrameOrigin = 20;

    explicit XDesktop(int width = kScreenWidth, int height = kScreenHeight)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "no pipe for the X server's display number";
            return;
        }
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        mServer = Start({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                        ready[1]);
        close(ready[1]);
        const std::string display = ReadDisplay(ready[0]);
        close(ready[0]);
        if (display.empty()) {
            ADD_FAILURE() << "Xvfb gave no display number within " << kServerStartMs << " ms (is it installed?)";
            return;
        }
        mDisplay = ":" + display;
        setenv("DISPLAY", mDisplay.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        const std::string flag = mFolder.Path() + "/manager-ready";
        mManager = Start({"openbox", "--sm-disable", "--startup", "touch " + flag}, -1);
        if (!WaitFor([&] { return access(flag.c_str(), F_OK) == 0; }, kManagerStartSeconds))
            ADD_FAILURE() << "openbox did not come up on " << mDisplay << " within " << kManagerStartSeconds << " s";
        mReady = true;
    }
    ~XDesktop()
    {
        for (pid_t pid : {mManager, mServer})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool Ready() const { return mReady; }
    const std::string& Display() const { return mDisplay; }

private:
    // Runs argv with its standard output and error to the scratch folder,
    // fd 3 as passFd (if any); the child ends with this process.
    pid_t Start(const std::vector<std::string>& argv, int passFd)
    {
        const std::string log = mFolder.Path() + "/" + argv.front() + ".log";
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (passFd >= 0)
            dup2(passFd, 3);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    static std::string ReadDisplay(int fd)
    {
        std::string number;
        pollfd wait = {fd, POLLIN, 0};
        char c = 0;
        while (poll(&wait, 1, kServerStartMs) == 1 && read(fd, &c, 1) == 1 && c != '\n')
            number += c;
        return number;
    }

    ScratchFolder mFolder;
    pid_t mServer = -1;
    pid_t mManager = -1;
    std::string mDisplay;
    bool mReady = false;
};

// The desktop of the test program, made before its QApplication, ended
// when the program exits (the application is left as it is: no event is
// handled after that). Its screen has the size the first call asks for
// (each test runs in a program of its own).
inline XDesktop& TestDesktop(int width = XDesktop::kScreenWidth, int height = XDesktop::kScreenHeight)
{
    static XDesktop* desktop = new XDesktop(width, height);
    static const int ended = std::atexit([] { delete desktop; });
    (void)ended;
    TestApplication();
    return *desktop;
}

// The share of pixels that differ between two pictures of one size (1 when
// the sizes differ).
inline double PictureDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    long long differ = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column)
            differ += p[column] != q[column];
    }
    return static_cast<double>(differ) / (static_cast<double>(x.width()) * x.height());
}

// Shows window at that size (or the least its layout allows, when what it
// shows grew after the size was taken) near the screen's top left corner, and waits
// until the window manager has framed it and the screen shows what the
// window draws (a blinking cursor aside). Each wait has PumpUntil's limit:
// on a loaded machine (a sanitizer build beside a whole test run) the X
// server and the window manager may take many seconds. A wait that runs out
// is named on standard error.
inline bool ShowFramed(QWidget* window, QSize size)
{
    constexpr double kCursorShare = 0.005;
    window->resize(size);
    window->move(XDesktop::kFrameOrigin, XDesktop::kFrameOrigin);
    window->show();
    window->raise();
    window->activateWindow();
    const bool framed = PumpUntil(
        [&] {
            return window->windowHandle() && window->windowHandle()->isExposed() &&
                   window->frameGeometry() != window->geometry() &&
                   window->size() == size.expandedTo(window->minimumSize());
        });
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const bool drawn = PumpUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QRect inside = window->geometry();
            const QImage shown =
                screen->grabWindow(0, inside.x(), inside.y(), inside.width(), inside.height()).toImage();
            return PictureDifference(shown, window->grab().toImage()) < kCursorShare;
        });
    if (!framed)
        std::cerr << "ShowFramed: not framed at " << size.width() << "x" << size.height() << " (now "
                  << window->width() << "x" << window->height() << ")\n";
    if (!drawn)
        std::cerr << "ShowFramed: the screen does not show what the window draws\n";
    return framed && drawn;
}

// Saves the screen under window's frame as <build>/screenshots/<name>.png.
inline QString SaveFramedScreenshot(QWidget* window, const QString& name)
{
    const QString folder = QStringLiteral(WIMBREL_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    const QRect frame = window->frameGeometry();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(path, "PNG");
    return path;
}
