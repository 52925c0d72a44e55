// seeker: the Wimbrel search application. Started again, it hands its
// documents to the running one (or asks it to show its window) and exits 0.

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QUrl>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/seeker/seekercommands.h"
#include "app/seeker/seekercontroller.h"
#include "app/seeker/singleinstance.h"
#include "app/seeker/wimbrelapp.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps a few allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

int gTerminationPipe[2] = {-1, -1};

void OnTermination(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(gTerminationPipe[1], &byte, 1);
}

// A path argument made absolute: the running Seeker may have another
// working folder.
QString AbsoluteArgument(const QString& argument)
{
    const QUrl url(argument);
    if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1)
        return argument;
    return QFileInfo(argument).absoluteFilePath();
}

// File paths (one batch) and URL arguments, as the controller takes them.
void HandArguments(SeekerController& controller, const QStringList& arguments)
{
    QStringList files;
    for (const QString& argument : arguments) {
        const QUrl url(argument);
        if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1)
            controller.OpenURL(url);
        else
            files << argument;
    }
    if (!files.isEmpty())
        controller.OpenFiles(files);
}

}  // namespace

int main(int argc, char** argv)
{
    // Avahi's compatibility layer warns on every use of it, on the terminal,
    // as it does for the other programs.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    // Answered before any window or display is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs("usage: seeker [FILE...]\n"
                       "  Seeker, Wimbrel's search window: searches the indexes of this computer\n"
                       "  and of the servers it finds or remembers. Each FILE is opened as if\n"
                       "  chosen in the window. A second seeker hands its files to the first.\n",
                       stdout);
            return 0;
        }
    }
    WimbrelApp application(argc, argv);
    QApplication::setApplicationName("Seeker");
    QApplication::setOrganizationDomain("velmor.com");
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    for (QString& argument : arguments)
        argument = AbsoluteArgument(argument);

    SingleInstance instance;
    if (instance.Claim(arguments) == SingleInstance::kHandedOver)
        return 0;

    // SIGTERM quits like the Quit command.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gTerminationPipe) == 0) {
        struct sigaction action = {};
        action.sa_handler = OnTermination;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
    }
    QSocketNotifier termination(gTerminationPipe[0], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &application, [] {
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(gTerminationPipe[0], &byte, 1);
        QApplication::quit();
    });

    SeekerController controller;
    QObject::connect(&instance, &SingleInstance::reopenRequested, &controller, &SeekerController::Reopen);
    QObject::connect(&instance, &SingleInstance::openRequested, &controller,
                     [&controller](const QStringList& documents) { HandArguments(controller, documents); });
    controller.ApplicationWillFinishLaunching();
    // This user's running server is found even where DNS-SD finds nothing.
    controller.FindLocalServer();
    SeekerCommands commands(controller, &instance);
    HandArguments(controller, arguments);
    const int status = application.exec();
    commands.Quit();
    controller.ApplicationWillTerminate();
    return status;
}
