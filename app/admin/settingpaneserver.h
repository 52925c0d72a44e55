#pragma once
// SettingPaneServer: the server pane of the servers-and-indexes window.
// Shows the server's name and version beside the latest published one,
// edits its name, fixed port, indexer port range and user accounts in the
// server's settings as the client library holds them, writes them back in
// ApplyChanges, and asks the server to quit. Fields are filled once, at the
// first refresh after the server's settings arrived. Main thread only.

#include <QPointer>
#include <QTimer>

#include "app/admin/settingscontroller.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

class SettingPaneServer : public SettingPane {
    Q_OBJECT
public:
    static constexpr int kStatusMilliseconds = 1000;
    // Ports offered when the boxes are ticked.
    static constexpr int kDefaultFixedPort = 50000;
    static constexpr int kDefaultIndexerFirstPort = 50001;
    static constexpr int kDefaultIndexerLastPort = 50029;

    SettingPaneServer(WBSourceRef source, SettingsController* controller, QWidget* parent);
    ~SettingPaneServer() override;

    void Load() override;
    void ApplyChanges() override;
    void UpdateStatus() override;
    void ListenCollection(WBCollectionRef collection, int32_t tag, bool success) override;

    void ServerFixedPort();
    void IndexerFixedPortRange();
    void AddUser();
    void RemoveUser();
    void Stop();
    void CheckVersion();
    void TableViewSelectionDidChange();

    // Outlets.
    QLabel* mServerSoftwareVersion;
    QLabel* mLatestSoftwareVersion;
    QLineEdit* mServerNameFld;
    QCheckBox* mServerFixedPortChk;
    QLineEdit* mServerFixedPortFld;
    QCheckBox* mIndexerFixedPortRangeChk;
    QLineEdit* mIndexerFixedPortRangeFirstFld;
    QLineEdit* mIndexerFixedPortRangeLastFld;
    QTableWidget* mUserTable;
    QLineEdit* mUserFld;
    QLineEdit* mPasswordFld;
    QCheckBox* mAdminChk;
    QPushButton* mAddUserBtn;
    QPushButton* mRemoveUserBtn;
    QPushButton* mQuitServerBtn;
    QPushButton* mCheckVersionBtn;

private:
    WBServerRef Server() const;
    bool HasSettings() const;
    void ReloadUsers();
    void SelectUserRow(int row);
    void RestartAlert();

    QPointer<SettingsController> mController;
    QTimer mTimer;
    bool mApplyingChanges = false;
    bool mSettingsReceived = false;
    bool mReloading = false;
    int mSelectedUser = -1;
};
