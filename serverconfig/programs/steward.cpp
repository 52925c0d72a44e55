// steward: the server configuration window of this computer's Wimbrel Server.

#include <QApplication>
#include <QGuiApplication>

#include "foundation/platform/programusage.h"
#include "serverconfig/serverconfig.h"

// A status of 0 or more from AnswerProgramArguments() ends the program with that status; a
// negative one lets the window open.
int main(int argc, char** argv)
{
    // Answered before any window or display is needed.
    if (const int status = AnswerProgramArguments(argc, argv, "steward",
                                                  "usage: steward\n"
                                                  "  The configuration window of this computer's Wimbrel Server: "
                                                  "it shows whether\n"
                                                  "  this user's warden runs and how many indexers (culler) run, "
                                                  "and sets\n"
                                                  "  warden's start mode (by hand, at login, or as a system "
                                                  "service at boot),\n"
                                                  "  its port and an administrator. Indexes, their users and "
                                                  "sharing are set\n"
                                                  "  in Seeker. It takes no arguments.\n");
        status >= 0)
        return status;
    // Must exist before the lines below: the icon is painted into pixmaps, and
    // applicationDirPath() needs the application object.
    QApplication application(argc, argv);
    QApplication::setApplicationName("steward");
    QApplication::setApplicationDisplayName("Wimbrel Server Configuration");
    QApplication::setWindowIcon(WBServerConfig::StewardIcon());
    // Declared after the application, so it is destroyed before it, and its window goes while Qt
    // still runs.
    WBServerConfig config(StewardPaths::BesideProgram(QCoreApplication::applicationDirPath().toStdString()));
    config.openConfigWindow();
    // Each return to the program shows the state as it is now.
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &config, [&](Qt::ApplicationState state) {
        // The window is built on the first call alone; later calls read the settings again and
        // raise it. This connection ends with config, its context object.
        if (state == Qt::ApplicationActive)
            config.openConfigWindow();
    });
    return application.exec();
}
