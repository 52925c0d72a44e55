/*
 * Fetches a property list over the network, picks its beta or final entry and calls back when the
 * version named there is newer than both the running one and the last one announced.
 * SetupVersionChecking reads the settings and calls Check, which downloads at once, arms the
 * single timer or does neither; the timer leads through CheckNow to DownloadFinished, which can
 * arm it again. The defaults carry the last check date and the last announced version from one run
 * to the next. mReply marks the one live download, and a reply that is no longer mReply is
 * ignored.
 */
#include "app/admin/versionchecker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cstdlib>

#include "app/admin/settingpaneserver.h"
#include "app/admin/settingscontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "foundation/settings/propertylist.h"

namespace {

QPointer<VersionChecker> sVersionChecker;

constexpr char kLastNotifiedKey[] = "VersionCheckerLastNotified";
constexpr char kLastCheckDateKey[] = "VersionCheckingLastCheckDate";
constexpr uint64_t kPartLimit = 255;
// Delays before the next check after a failed and a successful one.
constexpr double kFailureRetrySeconds = 3600;
constexpr double kSuccessRetrySeconds = 86400;

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// The leading decimal number (blanks and a sign allowed), clamped to one
// byte; 0 when there is none.
uint64_t Part(const QString& text, uint64_t limit = kPartLimit)
{
    // strtoll stops at the first character that is no digit, so "4rc" gives 4, and it saturates on
    // overflow, which min then cuts to limit.
    const long long value = std::strtoll(text.toUtf8().constData(), nullptr, 10);
    return value <= 0 ? 0 : std::min<uint64_t>(uint64_t(value), limit);
}

// Keys and items are parallel lists, so the walk ends with the shorter one. The first match wins,
// and the result points into dict.
const PropertyListValue* Entry(const PropertyListValue& dict, const std::string& key)
{
    if (dict.kind != PropertyListValue::kDict)
        return nullptr;
    for (size_t i = 0; i < dict.keys.size() && i < dict.items.size(); ++i)
        if (dict.keys[i] == key)
            return &dict.items[i];
    return nullptr;
}

QString EntryText(const PropertyListValue& dict, const std::string& key)
{
    const PropertyListValue* value = Entry(dict, key);
    return value && value->kind == PropertyListValue::kString ? QString::fromStdString(value->text) : QString();
}

}  // namespace

// Cuts off the alpha or beta suffix first, then splits the rest at its dots. "3.2" gives
// 0x302000300 and "3.2b4" gives 0x302000204, so a beta sorts below its final version and a plain
// integer comparison orders versions.
uint64_t VersionChecker::GetValueFromVersion(const QString& version)
{
    if (version.isNull())
        return 0;
    QString text = version;
    text.remove(' ');
    uint64_t stage = 0x300;
    const int alpha = text.indexOf('a');
    const int beta = text.indexOf('b');
    if (alpha >= 0) {
        stage = 0x100 + Part(text.mid(alpha + 1));
        text = text.left(alpha);
    } else if (beta >= 0) {
        stage = 0x200 + Part(text.mid(beta + 1));
        text = text.left(beta);
    }
    const int dot = text.indexOf('.');
    if (dot < 0)
        return (Part(text, UINT32_MAX) << 32) + stage;
    const uint64_t major = Part(text.left(dot), UINT32_MAX);
    const QString rest = text.mid(dot + 1);
    const int second = rest.indexOf('.');
    const uint64_t minor = Part(second < 0 ? rest : rest.left(second));
    const uint64_t fix = second < 0 ? 0 : Part(rest.mid(second + 1));
    return (major << 32) + (minor << 24) + (fix << 16) + stage;
}

VersionChecker::VersionChecker(UserDefaults& defaults, const QString& runningVersion, QObject* parent)
    : QObject(parent), mDefaults(defaults), mRunningVersion(runningVersion), mNetwork(new QNetworkAccessManager(this))
{
    mTimer.setSingleShot(true);
    connect(&mTimer, &QTimer::timeout, this, &VersionChecker::TimerFired);
    const std::string notified = mDefaults.GetString(kLastNotifiedKey);
    if (!notified.empty())
        mOfficialVersion = QString::fromStdString(notified);
    mMostRecentOfCurrentAndOfficialVersion =
        GetValueFromVersion(mRunningVersion) > GetValueFromVersion(mOfficialVersion) ? mRunningVersion
                                                                                      : mOfficialVersion;
}

VersionChecker::~VersionChecker()
{
    StopChecking();
}

VersionChecker* VersionChecker::Shared()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!sVersionChecker && app)
        sVersionChecker = new VersionChecker(app->Defaults(), kApplicationVersion, app);
    return sVersionChecker;
}

void VersionChecker::ReleaseShared()
{
    delete sVersionChecker.data();
}

// Takes over the new settings before looking at check, so the address is there for a later
// CheckNow even when automatic checks are off. A download already running is left to finish and
// then uses the callback and delays set here.
void VersionChecker::Check(bool check, bool ignoreBeta, const QUrl& url, Callback newVersion,
                           double failureRetryDelay, double successRetryDelay)
{
    mURL = url;
    mIgnoreBeta = ignoreBeta;
    mNewVersion = std::move(newVersion);
    mFailureRetryDelay = failureRetryDelay;
    mSuccessRetryDelay = successRetryDelay;
    mTimer.stop();
    if (!check)
        return;
    const long long last = mDefaults.GetInteger(kLastCheckDateKey);
    // With a last check at 1000000 and a delay of 86400 the next is due at 1086400; at 1050000
    // that leaves 36400 seconds. Without a stored date due is 0, which lies in the past, so the
    // check runs at once.
    const double due =
        last > 0 && mDefaults.HasUserValue(kLastCheckDateKey) ? double(last) + successRetryDelay : 0;
    const double remaining = due - double(QDateTime::currentSecsSinceEpoch());
    if (remaining <= 0)
        TimerFired();
    else
        ScheduleAfter(remaining);
}

// The timer takes an int of milliseconds, so waits above INT32_MAX, about 24.8 days, are cut to it
// before the conversion, which would be undefined for a larger double.
void VersionChecker::ScheduleAfter(double seconds)
{
    // The kept timer: StopChecking cancels it, whatever armed it.
    mTimer.start(int(std::min(seconds * 1000.0, double(INT32_MAX))));
}

void VersionChecker::TimerFired()
{
    // No reachability probe: the download itself tells.
    CheckNow();
}

void VersionChecker::CheckNow()
{
    // A second request while one runs would overwrite mReply and orphan the first. Without a
    // usable address nothing is sent and no retry is armed.
    if (mReply || !mURL.isValid() || mURL.isEmpty())
        return;
    mTimer.stop();
    QNetworkRequest request(mURL);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kDownloadTimeoutMilliseconds);
    QNetworkReply* reply = mNetwork->get(request);
    mReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { DownloadFinished(reply); });
}

void VersionChecker::StopChecking()
{
    mTimer.stop();
    if (QNetworkReply* reply = mReply) {
        // abort can emit finished at once, so mReply is cleared and the connection cut before it.
        // Cancelling therefore runs no DownloadFinished, arms no retry and does not call the done
        // callback.
        mReply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void VersionChecker::DownloadFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != mReply)
        return;
    mReply = nullptr;
    if (reply->error() != QNetworkReply::NoError) {
        DownloadFailed();
        return;
    }
    // Each download has its own body.
    const QByteArray body = reply->readAll();
    // Stored for a download that arrives even when its body does not parse. A failed download
    // leaves the old date, so it does not put off the check at the next start.
    mDefaults.SetInteger(kLastCheckDateKey, QDateTime::currentSecsSinceEpoch());
    PropertyListValue root;
    if (ParsePropertyList(body.toStdString(), root)) {
        const PropertyListValue* entry = mIgnoreBeta ? nullptr : Entry(root, "beta");
        if (!entry || entry->kind != PropertyListValue::kDict)
            entry = Entry(root, "final");
        if (entry && entry->kind == PropertyListValue::kDict) {
            mOfficialVersion = EntryText(*entry, "version");
            mOfficialVersionURL = QUrl(EntryText(*entry, "URL"));
            if (GetValueFromVersion(mOfficialVersion) > GetValueFromVersion(mMostRecentOfCurrentAndOfficialVersion))
                mMostRecentOfCurrentAndOfficialVersion = mOfficialVersion;
        }
    }
    const uint64_t official = GetValueFromVersion(mOfficialVersion);
    const std::string notified = mDefaults.GetString(kLastNotifiedKey);
    const uint64_t lastNotified = notified.empty() ? 0 : GetValueFromVersion(QString::fromStdString(notified));
    // With 3.2 running and 3.3 announced, a list naming 3.3 stays quiet and one naming 3.4 calls
    // back.
    if (!mOfficialVersion.isEmpty() && official > lastNotified && official > GetValueFromVersion(mRunningVersion)) {
        // Written out before the callback, which may block in an alert: the version counts as
        // announced even if the program ends while the alert is up.
        mDefaults.SetString(kLastNotifiedKey, mOfficialVersion.toStdString());
        mDefaults.Synchronize();
        if (mNewVersion)
            mNewVersion(this);
    }
    mDefaults.Synchronize();
    Done();
    if (mSuccessRetryDelay > 0)
        ScheduleAfter(mSuccessRetryDelay);
}

void VersionChecker::DownloadFailed()
{
    // Armed before Done, so a done callback already sees CheckPending and can cancel the retry
    // with StopChecking.
    if (mFailureRetryDelay > 0)
        ScheduleAfter(mFailureRetryDelay);
    Done();
}

void VersionChecker::Done()
{
    // The callback serves once. It is taken out before the call, so it may set a new one for the
    // next check without that being wiped.
    if (Callback done = std::exchange(mCheckingDone, nullptr))
        done(this);
}

void ShowNewVersionAlert(VersionChecker* checker, const std::function<void(const QUrl&)>& opener)
{
    if (!checker)
        return;
    const QString program = QCoreApplication::applicationName().isEmpty() ? QString("Seeker")
                                                                         : QCoreApplication::applicationName();
    const int answer = RunAlertPanelWithStyleAndDefaultButton(
        kAlertInformational, Tr("VersionChecking", "A new version of Wimbrel is available!"),
        Tr("VersionChecking", "%1 version %2.").arg(program, checker->GetOfficialVersion()),
        Tr("VersionChecking", "More info…"), Tr("Default", "Cancel"), QString(), 1);
    const QUrl page = checker->GetOfficialURL();
    // Only web pages are opened.
    if (answer == kAlertDefaultReturn && (page.scheme() == "http" || page.scheme() == "https")) {
        if (opener)
            opener(page);
        else
            QDesktopServices::openUrl(page);
    }
    if (SettingsController* settings = SettingsController::GetSettings(false))
        if (auto* pane = qobject_cast<SettingPaneServer*>(settings->CurrentPane()))
            pane->UpdateStatus();
}

void SetupVersionChecking()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    VersionChecker* checker = VersionChecker::Shared();
    if (!app || !checker)
        return;
    UserDefaults& defaults = app->Defaults();
    const QString running = kApplicationVersion;
    const bool beta = running.contains('b') || running.contains('a') || running.contains('d') ||
                      defaults.GetBool("VersionCheckingBeta");
    QString address = QString::fromStdString(defaults.GetString("VersionCheckingURL"));
    // arg fills the lowest-numbered place left, so %1 goes first and each is tested for: an
    // address with %2 alone would otherwise get the major version there. With system version 14.5,
    // "list-%1-%2" becomes "list-14-5".
    if (address.contains("%1"))
        address = address.arg(GetSystemVersionMajor());
    if (address.contains("%2"))
        address = address.arg(GetSystemVersionMinor());
    const bool automatic =
        !defaults.HasUserValue("VersionCheckingAutomatic") || defaults.GetBool("VersionCheckingAutomatic");
    checker->Check(automatic && !address.isEmpty(), !beta, QUrl(address),
                   [](VersionChecker* found) { ShowNewVersionAlert(found); }, kFailureRetrySeconds,
                   kSuccessRetrySeconds);
}
