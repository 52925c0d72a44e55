#pragma once
// SettingPaneCollection: the index pane of the servers-and-indexes window.
// Shows whether the index runs and what its indexer does, starts and stops
// it, asks for an update, a cancel, a rebuild or a compaction, and edits
// two copies of data: the index's own settings (schedule, locations,
// blacklist; read from and written to the index) and the server's settings
// of the index (name, folder, background mode, sharing, users; written to
// the starter). Edits are written by ApplyChanges, which the window runs
// when the selection moves or the window resigns, and before a start, stop
// or rebuild. Main thread only.

#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/admin/filestable.h"
#include "app/admin/schedulecontrols.h"
#include "app/admin/settingscontroller.h"

class GenericPathControl;
class IndexedLocationController;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

// A password field holding this stands for a stored password left unchanged.
inline constexpr char kPasswordPlaceholder[] = "~Wb*pw#Ph!";

class UserItem : public CheckItem {
public:
    UserItem(const QString& title, bool checked, uint32_t uid) : CheckItem(title, QString(), checked), mUID(uid) {}
    uint32_t mUID;
};

class SettingPaneCollection : public SettingPane {
    Q_OBJECT
public:
    // Bytes of each log asked for first; each More asks ten times more.
    static constexpr int32_t kFirstLogSize = 10000;
    static constexpr int kStatusMilliseconds = 1000;
    // The pane waits this long for the index settings inside a refresh.
    static constexpr int kSettingsWaitMilliseconds = 1000;

    SettingPaneCollection(WBSourceRef source, SettingsController* controller, QWidget* parent);
    ~SettingPaneCollection() override;

    void Load() override;
    void ApplyChanges() override;
    void UpdateStatus() override;
    void ListenCollection(WBCollectionRef collection, int32_t tag, bool success) override;
    void ListenServer(WBServerRef server, int32_t tag) override;
    // A request lost with its connection is asked again at the next look
    // (the logs: once the server's settings are in again).
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;
    void ServerCommandLost(WBServerRef server, int32_t tag) override;

    // Actions.
    void StartStop();
    void UpdateIndex();
    void CancelUpdate();
    void CompactIndex();
    void RebuildIndex();
    void ChangeLocation();
    void ShareIndex();
    void UpdateButtonsStatus();
    void SharingSetSharedFolder();
    void ScheduleClickEvery();
    void ViewLogs();
    void ReloadLogs() { ViewLogs(); }
    void MoreLogs();
    void SetSharedFolderPath(const QString& path);

    int32_t LogSizeTruncate() const { return mLogSizeTruncate; }
    int32_t ViewLogsTag() const { return mViewLogsTag; }
    WBRunningStateValue RunningState() const { return mRunningState; }
    bool RunningAndCollectionSettingsReceived() const { return mRunningAndCollectionSettingsReceived; }
    // The pane's read of the index's settings it listens for (0: none).
    int32_t CollectionSettingsTag() const { return mWaitingCollectionSettings ? mCollectionSettingsTag : 0; }
    IndexedLocationController* LocationsEditor() const { return mIndexedLocationController; }
    // The identifiers of the tabs shown, in order.
    QStringList TabIdentifiers() const;
    void SelectTab(const QString& identifier);

    // Outlets.
    QTabWidget* mTabView;
    QLineEdit* mNameFld;
    GenericPathControl* mLocationPath;
    QPushButton* mChangeLocationBtn;
    QCheckBox* mStartAutoChk;
    QPushButton* mViewLogsBtn;
    QLabel* mStatusFld;
    QPushButton* mStartStopBtn;
    QWidget* mConfigRunningView;
    QPushButton* mUpdateBtn;
    QPushButton* mRebuildBtn;
    QPushButton* mCompactBtn;
    QLabel* mUpdateDate;
    QLabel* mIndexingStatusFld;
    QLabel* mIndexingProgressFld;
    QProgressBar* mIndexingProgressBar;
    QLabel* mRemainingTimeFld;
    QLabel* mNbFilesFld;
    QLabel* mIndexSizeFld;
    QCheckBox* mScheduleEveryChk;
    QComboBox* mScheduleDayPopup;
    QComboBox* mScheduleHourPopup;
    QComboBox* mScheduleMinutePopup;
    QCheckBox* mSharingSharedChk;
    QLineEdit* mSharingAnonymousPasswordFld;
    CheckTable* mSharingUsersTable;
    QCheckBox* mSharingSharedFolderChk;
    GenericPathControl* mSharingSharedFolderPathPath;
    QPushButton* mSharingSharedFolderPathBtn;
    QLineEdit* mSharingSharedFolderNameFld;
    QLineEdit* mSharingSharedFolderURLFld;
    QLabel* mSharingSharedFolderHelp;
    QDialog* mLogsWnd;
    QLabel* mIndexerPathField;
    QPlainTextEdit* mIndexerText;
    QLabel* mIndexerSizeField;
    QLabel* mCrawlerPathField;
    QPlainTextEdit* mCrawlerText;
    QLabel* mCrawlerSizeField;
    QProgressBar* mLogsProgress;
    QPushButton* mRefreshLogsBtn;
    QPushButton* mDisplayMoreLogsBtn;

private:
    WBSourceInfos Infos() const;
    WBServerRef Server() const;
    bool ServerSettingsReceived() const;
    void ShowFolder(const QString& folder);
    QString ShownFolder() const;
    ScheduleControls Schedule() const
    {
        return {mScheduleEveryChk, mScheduleDayPopup, mScheduleHourPopup, mScheduleMinutePopup};
    }
    // A folder of the index's machine chosen by the user; empty when none.
    QString ChooseFolder(const QString& shown, bool allowNewFolder);
    void ShowIndexingProgress(WBCollectionRef collection);
    // The index answered the pane's read (its connection came again, or it
    // answers again after an apply it did not answer): the edits the pane
    // kept are written into its settings as just read, and sent. False
    // when they could not be sent: asked again, or said.
    bool SendEditsKeptOverRestart(WBCollectionRef collection);
    // Asks the index for its settings, the pane listening: the edits kept
    // are sent with the answer. False when it could not be asked.
    bool ReadSettingsToSendEdits(WBCollectionRef collection);
    void TabChanged(int index);
    QWidget* BuildGeneralTab();
    QWidget* BuildScheduleTab();
    QWidget* BuildSharingTab();
    void BuildLogsWindow();

    QPointer<SettingsController> mController;
    IndexedLocationController* mIndexedLocationController;
    QWidget* mIndexedDataTab;
    QWidget* mScheduleTab;
    WBRunningStateValue mRunningState = 0;
    bool mWaitingCollectionSettings = false;
    bool mRunningAndCollectionSettingsReceived = false;
    // The schedule as read, or as last sent: an unchanged one is not sent.
    std::array<int, 4> mScheduleAsSent{};
    // The index's settings were shown once: edits of the pane may be kept
    // over the index's restart.
    bool mCollectionSettingsShown = false;
    int32_t mCollectionSettingsTag = 0;
    WBCollectionRef mSettingsCollection = nullptr;
    bool mNameAndPathKnown = false;
    bool mNameAndPathEditable = false;
    QString mCurrentIndexPath;
    // The name and folder as loaded: the index folder moves only when the
    // user changed one of them.
    QString mLoadedName;
    QString mLoadedFolder;
    bool mRemoteSource = false;
    bool mApplyingChanges = false;
    bool mSelectingTab = false;
    std::vector<std::shared_ptr<UserItem>> mUserList;
    QString mUpdateBtnTitle;
    int32_t mViewLogsTag = 0;
    WBSourceRef mViewLogsSource = nullptr;
    QString mLogsWndTitleFormat;
    QString mLogsSizeFormat;
    int32_t mLogSizeTruncate = kFirstLogSize;
    bool mWaitingLogs = false;
    // The logs asked were lost with the server's connection.
    bool mAskLogsAgain = false;
    QTimer mTimer;
};
