#pragma once
// WBServerConfig: the server configuration window. It shows whether this
// user's starter runs and how many indexers, and lets the user choose the
// starter's start mode (0 manual, 1 at login, 2 system service at boot), an
// automatic or a fixed port, and an administrator to add; it applies them by
// running the starter with options (the starter writes its own settings and
// its user unit), installs or removes the system unit through the privileged
// helper (pkexec), and starts and stops the starter. It never writes the
// starter settings file.
//
// Main thread only; every program it runs is waited for. The controls are
// public so that tests drive the window as a user would.

#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "serverconfig/startercontrol.h"

#include <thread>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QRadioButton;
class QTimer;

// Seconds between two looks at the process list.
inline constexpr int kCheckRunningSeconds = 5;
// Longest wait for the starter and its indexers to end after Stop.
inline constexpr int kStopWaitMilliseconds = 10000;

class WBServerConfig : public QObject {
public:
    explicit WBServerConfig(StewardPaths paths, QObject* parent = nullptr);
    ~WBServerConfig() override;

    // Actions.
    void openConfigWindow();
    void changeStartMode();
    void changeConnectMode();
    void clickAddUser();
    void revert();
    void apply();
    void start();
    void stop();
    void troubleshooting();
    // The About box: name, version, what the program does.
    void about();
    void checkRunning();
    // The program's icon, drawn at every size.
    static QIcon StewardIcon();

    QMainWindow* Window() const { return mWnd; }
    long long CurrentRunningMode() const { return mCurrentRunningMode; }
    bool CurrentRunningModeInvalid() const { return mCurrentRunningModeInvalid; }
    bool SettingsChanged() const { return mSettingsChanged; }
    // The arguments of the last starter run of apply.
    const std::vector<std::string>& LastStarterArguments() const { return mLastStarterArguments; }

    // Outlets.
    QCheckBox* mStartAutoCheck = nullptr;
    QCheckBox* mDaemonCheck = nullptr;
    QLabel* mRunModeHelpField = nullptr;
    QRadioButton* mAutomaticPortRadio = nullptr;  // the connect-mode matrix, tag 1
    QRadioButton* mFixedPortRadio = nullptr;      // tag 2
    QLineEdit* mFixedPortField = nullptr;
    QCheckBox* mAddUserCheck = nullptr;
    QLineEdit* mLoginNameField = nullptr;
    QLineEdit* mPasswordField = nullptr;
    // Why Start waits while the settings hold no administrator.
    QLabel* mAdministratorNoteField = nullptr;
    QLabel* mStatusField = nullptr;
    QLabel* mApplyField = nullptr;
    QPushButton* mRevertButton = nullptr;
    QPushButton* mApplyButton = nullptr;
    QPushButton* mStartButton = nullptr;
    QPushButton* mStopButton = nullptr;

private:
    void BuildWindow();
    void load();
    void updateControls();
    void MarkChanged();
    void FitToTexts();
    // A change the user made (not the one loading makes).
    void MarkEdited();
    int ModeShown() const;
    // Runs a program as the user, or the helper as root through pkexec;
    // its output, or nothing after a failure (already shown).
    std::optional<std::string> execute(const std::string& tool, const std::vector<std::string>& arguments,
                                       bool asRoot);
    // The helper's operation on the starter's system unit; false after a
    // failure or a cancelled password dialog.
    bool RunHelper(const std::string& operation);
    bool LaunchStarterDirectly();
    void Alert(const QString& title, const QString& message);
    static QString Text(const char* english);

    // What the window shows, as the settings file and the system unit had
    // it at the last load: another program's change is seen before Apply.
    struct StoredState {
        bool readable = false;
        bool launchAtStartupDisabled = false;
        int firstPort = 0;
        int lastPort = 0;
        bool noUsers = true;
        bool systemUnit = false;
        bool operator==(const StoredState&) const = default;
    };
    StoredState StoredNow() const;

    StewardPaths mPaths;
    StoredState mLoadedState;
    QMainWindow* mWnd = nullptr;
    QTimer* mTimer = nullptr;
    QStringList mRunModeHelpStrings;
    long long mCurrentRunningMode = 1;
    bool mCurrentRunningModeInvalid = false;
    // The system unit runs another user's starter: not this user's to remove.
    bool mOtherUsersSystemUnit = false;
    // Starters this window launched itself, reaped once they end.
    std::vector<int> mLaunchedStarters;
    bool mSettingsChanged = false;
    bool mLoading = false;
    // The settings hold no administrator: Start waits for one.
    bool mNoAdministrator = false;
    // The user changed something since the last load, apply or revert.
    bool mEdited = false;
    // The only change is the administrator box loading ticked.
    bool mChangedByLoading = false;
    bool mLoadingUsers = false;
    std::vector<std::string> mLastStarterArguments;
    // Waits for the starter Stop signalled to end, off the window's thread.
    std::thread mStopWait;
    // From Stop until its wait has ended: Stop is disabled meanwhile.
    bool mStopping = false;
};
