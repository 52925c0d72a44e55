#include "app/admin/preferencepaneupdate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/admin/indexedlocations.h"
#include "app/admin/remotefilebrowser.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/startersettings.h"

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// The indexer's log in its index folder.
constexpr char kIndexerLogName[] = "WimbrelIndexer.log";

}  // namespace

PreferencePaneUpdate::PreferencePaneUpdate(Preferences* preferences) : PreferencePane(preferences)
{
    mView = new QWidget;
    mView->setObjectName("PreferencesUpdate");
    const ScheduleControls schedule = ScheduleControls::Make("m");
    mEveryChk = schedule.every;
    mDayPopup = schedule.day;
    mHourPopup = schedule.hour;
    mMinutePopup = schedule.minute;
    schedule.OnChange(this, [this] { ClickEvery(); });
    mViewLogsBtn = new QPushButton(Tr("Preferences", "View Logs…"));
    mViewLogsBtn->setObjectName("mViewLogsBtn");
    connect(mViewLogsBtn, &QPushButton::clicked, this, &PreferencePaneUpdate::ViewLogs);
    auto* layout = new QVBoxLayout(mView);
    layout->addLayout(schedule.MakeLayout());
    layout->addSpacing(12);
    layout->addWidget(mViewLogsBtn, 0, Qt::AlignLeft);
    layout->addStretch();
    mView->setMinimumSize(420, 180);
    ClickEvery();
}

void PreferencePaneUpdate::Load()
{
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    mCollection = center ? WBGetUniqueCollection(center) : nullptr;
    mIndex = WBGetCollectionSource(mCollection);
    mAllowApplyChanges = mCollection && WBGetCollectionSettingsWithTimeout(mCollection, ServerCheckWaitSeconds());
    if (!mAllowApplyChanges) {
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, Tr("Preferences", "Can’t contact the indexer"),
                                               Tr("Preferences", "The indexer is busy, please try again later"),
                                               Tr("Default", "Cancel"), QString(), QString(), 1);
        QTimer::singleShot(0, qApp, [] { Preferences::ClosePreferences(); });
        return;
    }
    bool enabled = false;
    int32_t day = -1, hour = 0, minute = 0;
    WBCollectionSettingsGetUpdateSettings(mCollection, &enabled, &day, &hour, &minute);
    Schedule().Show(enabled, day, hour, minute);
    mScheduleAsRead = Schedule().Shown();
}

void PreferencePaneUpdate::ClickEvery()
{
    Schedule().UpdateEnabled();
}

void PreferencePaneUpdate::ApplyChanges()
{
    // Settings sent unchanged would undo what another administrator
    // changed since they were read (a folder added).
    if (mApplying || !mAllowApplyChanges || !mCollection || Schedule().Shown() == mScheduleAsRead)
        return;
    const QScopedValueRollback applying(mApplying, true);
    // The handle read at the load ends with the index's login (its culler
    // restarted): the schedule goes to its next login's.
    if (const WBCollectionRef current = CurrentCollectionOf(mCollection, mIndex))
        mCollection = current;
    // The schedule goes into the settings as the index holds them now,
    // never with the locations read when the pane loaded: unread, nothing
    // is sent and the schedule stays to be sent at the next apply.
    if (!WBGetCollectionSettingsWithTimeout(mCollection, ServerCheckWaitSeconds())) {
        AlertEditsNotSent(mPreferences && mPreferences->Closing() ? UnsentEdits::kDropped
                                                                  : UnsentEdits::kApplyAgain);
        return;
    }
    WBCollectionSettingsSetUpdateSettings(mCollection, mEveryChk->isChecked(), SelectedTag(mDayPopup),
                                          SelectedTag(mHourPopup), SelectedTag(mMinutePopup));
    if (WBSetCollectionSettings(mCollection) == 0) {
        AlertEditsNotSent(mPreferences && mPreferences->Closing() ? UnsentEdits::kDropped
                                                                  : UnsentEdits::kApplyAgain);
        return;
    }
    Load();
}

QStringList PreferencePaneUpdate::LogPaths()
{
    const QString index = QDir::cleanPath(FindFolder(CBasicFileSpec::kStdLibrary, false) + "/" +
                                          StarterSettings::kPersonalFolderName + "/" +
                                          StarterSettings::kDefaultIndexName) +
                          "/";
    return {index + CrawlerCommand::logFileName, index + kIndexerLogName};
}

void PreferencePaneUpdate::ViewLogs()
{
    // A log that does not exist yet is handed over all the same: the
    // application that opens it says so.
    for (const QString& path : LogPaths())
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
