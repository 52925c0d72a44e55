/*
 * Decides which process is Seeker for the session and turns bus calls into Qt signals. Claim
 * either takes the bus name and exports this object, or sends its arguments to the process that
 * holds the name. The exported slots do no work of their own beyond checking the folder argument;
 * whoever connects to the signals does. The caller of Claim must act on its outcome, since nothing
 * here ends the process.
 */
#include "app/seeker/singleinstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDebug>

#include "app/seeker/scripting.h"

// Seconds a second start waits for the running one to answer.
constexpr int kHandOverTimeoutMilliseconds = 25000;

SingleInstance::SingleInstance(QObject* parent) : QObject(parent)
{
    // Known by name to the meta-type system, UpdateFolder's argument type
    // lets the bus's introspection list the method.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
}

SingleInstance::Outcome SingleInstance::Claim(const QStringList& arguments)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qInfo("no session bus: Seeker runs without the single-instance check");
        return kNoBus;
    }
    // Registration fails when another process owns the name, and that decides who is first. Only
    // slots marked Q_SCRIPTABLE are exported, so other public slots stay out of reach of the bus.
    if (bus.registerService(kSeekerBusName)) {
        bus.registerObject(kSeekerObjectPath, this, QDBusConnection::ExportScriptableSlots);
        return kFirst;
    }
    QDBusMessage call = arguments.isEmpty()
                            ? QDBusMessage::createMethodCall(kSeekerBusName, kSeekerObjectPath, kSeekerInterface,
                                                             "Reopen")
                            : QDBusMessage::createMethodCall(kSeekerBusName, kSeekerObjectPath, kSeekerInterface,
                                                             "OpenFiles");
    // The whole list travels as one string-array argument, matching the signature of OpenFiles;
    // Reopen takes none.
    if (!arguments.isEmpty())
        call << arguments;
    // The call blocks until a reply or the timeout. An error is logged, and the outcome is still
    // kHandedOver because the name belongs to another process.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kHandOverTimeoutMilliseconds);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qWarning("the running Seeker did not answer: %s", qPrintable(reply.errorMessage()));
    return kHandedOver;
}

void SingleInstance::Reopen()
{
    emit reopenRequested();
}

void SingleInstance::OpenFiles(const QStringList& arguments)
{
    emit openRequested(arguments);
}

void SingleInstance::Search(const QString& text)
{
    emit searchRequested(text);
}

void SingleInstance::UpdateAll()
{
    emit updateAllRequested();
}

void SingleInstance::UpdateFolder(const QDBusVariant& folder)
{
    QString path;
    if (!ScriptFolderPath(folder.variant(), &path)) {
        // An error reply needs a bus message to answer, which a direct C++ call does not have. The
        // text starts with the number, as in "-10001: the folder must be...". No signal is emitted
        // for a bad argument.
        if (calledFromDBus())
            sendErrorReply(kScriptErrorName, QString::number(kScriptErrorBadArgument) +
                                                 ": the folder must be a path or a file URL");
        return;
    }
    emit updateFolderRequested(path);
}
