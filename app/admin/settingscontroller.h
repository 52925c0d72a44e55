#pragma once
// SettingsController: the servers-and-indexes window, one per process. An
// outline of the servers the application knows with their indexes below,
// with state and activity, a pane for the selected item, and the commands
// to create and delete indexes, connect a server and remove one the user
// added. Everything goes through the client library on the main thread;
// source changes arrive through a SourceNotifier.

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <string>

#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class SourceNotifier;

// Status column of one source: text and image name ("" for none).
struct SourceStatus {
    QString text;
    QString image;
};
SourceStatus StatusOfSource(int kind, int runningState, int connectionState);
// base, else "base 2", "base 3"... the first not in names.
QString MakeUniqueCollectionName(const QString& base, const QStringList& names);
// A folder of this machine chosen in the folder panel; empty when cancelled.
QString ChooseLocalFolder(QWidget* parent, const QString& shown);

// The pane of the selected item. The base shows its least form (what the
// item is and its state); the index and server panes derive from it.
// Panes write their edits in ApplyChanges.
class SettingPane : public QWidget, public CommandResultListener {
    Q_OBJECT
public:
    SettingPane(WBSourceRef source, int tag, QWidget* parent, bool leastForm = true);
    virtual void Load() {}
    virtual void ApplyChanges() {}
    virtual void UpdateStatus();
    WBSourceRef Source() const { return mSource; }
    // The pane is about to go: edits its last apply cannot send go with it.
    void SetGoing() { mGoing = true; }

protected:
    WBSourceRef mSource;
    int mTag;
    bool mGoing = false;

private:
    QLabel* mTitle = nullptr;
    QLabel* mDetails = nullptr;
};

class SettingsController : public QMainWindow, public CommandResultListener {
    Q_OBJECT
public:
    // Seconds between refreshes of the status columns.
    static constexpr int kRefreshMilliseconds = 5000;
    // Item data roles: the source handle and the tag (1 server, 2 index).
    static constexpr int kSourceRole = Qt::UserRole;
    static constexpr int kTagRole = Qt::UserRole + 1;

    // The window; made when create is set and there is none.
    static SettingsController* GetSettings(bool create);
    void Open();
    // Closes the window and forgets it.
    void Close();

    QTreeWidget* ItemsTable() const { return mItemsTable; }
    SettingPane* CurrentPane() const { return mCurrentSettingPane; }
    WBSourceRef SelectedSource() const { return mSelectedSource; }
    // The selected row's server while the library still has it (a server
    // that was quit or disconnected is gone at once).
    WBServerRef SelectedServer() const;
    bool SelectedServerSettingsReceived() const { return mSelectedServerSettingsReceived; }
    // The index folder named name in folder, on the server's platform.
    QString PathnameFromPath(const QString& folder, const QString& name) const;
    // Whether path is the folder of an index of the selected server other
    // than except: a second index on it would run two indexers on one
    // folder. Tells the user so when it is.
    bool RefuseFolderOfAnIndex(const std::string& path, WBSourceRef except) const;
    // The outline row of a source, or null.
    QTreeWidgetItem* FindItem(WBSourceRef source) const;

    // Commands (buttons and the gear menu).
    void AddCollection();
    void RemoveCollection();
    void ConnectServer();
    void RemoveServer();

    void ListenServer(WBServerRef server, int32_t tag) override;
    // The selected server's settings lost with its connection are asked
    // again (on the server of the new login, once there is one).
    void ServerCommandLost(WBServerRef server, int32_t tag) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The pane's edits are written when the window resigns, but not to a
    // modal window of its own.
    void changeEvent(QEvent* event) override;

private:
    SettingsController();
    ~SettingsController() override;

    void SourceNotificationCallback();
    // A modal window of this one is up (a chooser of the pane).
    bool OwnModalOpen() const;
    void SelectionChanged();
    void GetSelectedServerSettings();
    void UpdateRemoveButton();
    void RefreshRow(QTreeWidgetItem* item);
    void RefreshRows();
    void RefreshSrcTimer();
    void ShowPane(SettingPane* pane);
    // The first steps, in place of a pane while no server is listed.
    void BuildStartHint();
    void UpdateStartHint();
    void DeleteCollection(WBSourceRef source);
    void DeleteFolderWhenFree(WBSourceRef serverSource, const std::string& path, int tries);
    WBServerRef ServerForSource(WBSourceRef source) const;
    void Terminate();

    static QPointer<SettingsController> sInstance;

    QTreeWidget* mItemsTable;
    QWidget* mContainerView;
    QWidget* mStartHint = nullptr;
    QPushButton* mAddBtn;
    QPushButton* mRemoveBtn;
    QToolButton* mGearBtn;
    QList<QAction*> mGearItems;
    SourceNotifier* mNotifier;
    QTimer mRefreshSrcTimer;
    SettingPane* mCurrentSettingPane = nullptr;
    WBSourceRef mSelectedSource = nullptr;
    WBServerRef mSelectedServer = nullptr;
    bool mSelectedServerSettingsReceived = false;
    int32_t mGetServerSettingsTag = 0;
    bool mWaitingForNewCollection = false;
    WBSourceRef mDeleteItemWhenStopped = nullptr;
    // Its lost connection was made again once, for its quit to go.
    bool mDeleteItemReconnected = false;
    bool mTerminated = false;
};
