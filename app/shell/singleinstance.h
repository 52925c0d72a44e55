#pragma once
// One Seeker per session: the first registers the name com.velmor.Seeker
// on the session bus with the object /Seeker (Reopen, OpenFiles); a later
// start hands its documents (or a re-open) to it and ends. Without a
// session bus every start runs on its own (logged).

#include <QObject>
#include <QStringList>

inline constexpr char kSeekerBusName[] = "com.velmor.Seeker";
inline constexpr char kSeekerObjectPath[] = "/Seeker";
inline constexpr char kSeekerInterface[] = "com.velmor.Seeker";

class SingleInstance : public QObject {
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

signals:
    void reopenRequested();
    void openRequested(const QStringList& arguments);
};
