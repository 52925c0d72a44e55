// steward: the server configuration window of this computer's Wimbrel Server.

#include <QApplication>
#include <QGuiApplication>

#include "serverconfig/serverconfig.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("steward");
    QApplication::setApplicationDisplayName("Wimbrel Server Configuration");
    QApplication::setWindowIcon(WBServerConfig::StewardIcon());
    WBServerConfig config(StewardPaths::BesideProgram(QCoreApplication::applicationDirPath().toStdString()));
    config.openConfigWindow();
    // Each return to the program shows the state as it is now.
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &config, [&](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            config.openConfigWindow();
    });
    return application.exec();
}
