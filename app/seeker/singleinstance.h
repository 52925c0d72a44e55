#pragma once
// One Seeker per session: the first registers the name com.velmor.Seeker
// on the session bus with the object /Seeker (Reopen, OpenFiles); a later
// start hands its documents (or a re-open) to it and ends. Without a
// session bus every start runs on its own (logged).
//
// The same object takes the scripting commands Search, UpdateAll and
// UpdateFolder; a bad argument is answered with the error
// kScriptErrorName carrying -10001.

#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>

inline constexpr char kSeekerBusName[] = "com.velmor.Seeker";
inline constexpr char kSeekerObjectPath[] = "/Seeker";
inline constexpr char kSeekerInterface[] = "com.velmor.Seeker";
inline constexpr char kScriptErrorName[] = "com.velmor.Seeker.Error.ScriptError";

class SingleInstance : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.velmor.Seeker")
public:
    enum Outcome { kFirst, kHandedOver, kNoBus };

    explicit SingleInstance(QObject* parent = nullptr);
    // Registers this process, or hands arguments to the one running.
    Outcome Claim(const QStringList& arguments);

public slots:
    Q_SCRIPTABLE void Reopen();
    Q_SCRIPTABLE void OpenFiles(const QStringList& arguments);
    Q_SCRIPTABLE void Search(const QString& text);
    Q_SCRIPTABLE void UpdateAll();
    // A path as text or a file URL.
    Q_SCRIPTABLE void UpdateFolder(const QDBusVariant& folder);

signals:
    void reopenRequested();
    void openRequested(const QStringList& arguments);
    void searchRequested(const QString& text);
    void updateAllRequested();
    void updateFolderRequested(const QString& path);
};
