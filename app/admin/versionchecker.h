#pragma once
// VersionChecker: now and then downloads a small published property list
// that names the newest version ("beta" and "final" entries, each with
// "version" and "URL"), compares packed version numbers and tells its
// client once per published version that is newer than the running one.
// One per process (Shared). One download at a time, each with its own
// buffer; StopChecking cancels every pending check and the download.
// Main thread only.
//
// Packed value: major << 32 | minor << 24 | fix << 16 | stage << 8 | substage,
// stage 1 alpha, 2 beta, 3 final. Parts above 255 are clamped to 255 and
// negative ones to 0, so no part carries into the next.

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <functional>

class QNetworkAccessManager;

class UserDefaults;

// The version of the running application.
inline constexpr char kApplicationVersion[] = "3.2";

class VersionChecker : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(VersionChecker*)>;
    // Seconds of a download before it counts as failed.
    static constexpr int kDownloadTimeoutMilliseconds = 60000;

    // defaults: where the last notified version and the last check date
    // live; runningVersion: the application's version.
    VersionChecker(UserDefaults& defaults, const QString& runningVersion, QObject* parent = nullptr);
    ~VersionChecker() override;

    // The process-wide checker, made on first use with the application's
    // defaults; null without an application controller.
    static VersionChecker* Shared();
    static void ReleaseShared();

    static uint64_t GetValueFromVersion(const QString& version);
    static int GetMajorVersionFromValue(uint64_t value) { return int(value >> 32); }
    static int GetMinorVersionFromValue(uint64_t value) { return int((value >> 24) & 0xFF); }
    static int GetFixVersionFromValue(uint64_t value) { return int((value >> 16) & 0xFF); }
    static int GetStageVersionFromValue(uint64_t value) { return int((value >> 8) & 0xFF); }
    static int GetSubStageVersionFromValue(uint64_t value) { return int(value & 0xFF); }

    // Schedules checks (none when check is false) after the stored last
    // check date plus the success delay; delays of 0 or less: no further
    // check after a failure or a success.
    void Check(bool check, bool ignoreBeta, const QUrl& url, Callback newVersion, double failureRetryDelay,
               double successRetryDelay);
    // Downloads now, unless a download is running.
    void CheckNow();
    void StopChecking();
    void SetCheckingDone(Callback done) { mCheckingDone = std::move(done); }

    QString GetMostRecentOfCurrentAndOfficialVersion() const { return mMostRecentOfCurrentAndOfficialVersion; }
    QString GetOfficialVersion() const { return mOfficialVersion; }
    QUrl GetOfficialURL() const { return mOfficialVersionURL; }
    bool CheckPending() const { return mTimer.isActive() || mReply; }
    // Whether there is an address to check (CheckNow does nothing without).
    bool HasAddress() const { return mURL.isValid() && !mURL.isEmpty(); }

private:
    void TimerFired();
    void DownloadFinished(QNetworkReply* reply);
    void DownloadFailed();
    void ScheduleAfter(double seconds);
    void Done();

    UserDefaults& mDefaults;
    QString mRunningVersion;
    QUrl mURL;
    bool mIgnoreBeta = false;
    Callback mNewVersion;
    Callback mCheckingDone;
    double mFailureRetryDelay = 0;
    double mSuccessRetryDelay = 0;
    QTimer mTimer;
    QNetworkAccessManager* mNetwork;
    QPointer<QNetworkReply> mReply;
    QString mMostRecentOfCurrentAndOfficialVersion;
    QString mOfficialVersion;
    QUrl mOfficialVersionURL;
};

// The new-version alert: "More info…" opens the version's page when it is
// an http or https address; opener receives it (the browser by default).
void ShowNewVersionAlert(VersionChecker* checker, const std::function<void(const QUrl&)>& opener = {});

// Starts the shared checker from the application's settings: the list's
// address "VersionCheckingURL" (empty: no check, nothing sent; "%1" and
// "%2" take the system's major and minor version), the automatic-check flag
// "VersionCheckingAutomatic" and "VersionCheckingBeta".
void SetupVersionChecking();
