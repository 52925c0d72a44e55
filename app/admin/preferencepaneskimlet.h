#pragma once
// PreferencePaneSkimlet: the System Menu pane. The quick-search program of
// the menu bar ("skimlet", outside this project, installed beside seeker)
// reads its settings from the preference domain com.velmor.Skimlet: whether
// it runs, the modifier keys that call it and how many presses. The pane is
// listed only while the program is installed, and loading it stores
// nothing. Every change is stored at once and announced on the session
// bus; switching the
// program on starts it and adds its login entry when it is installed,
// switching it off quits this session's copies (by pid, exact name) and
// removes the entry. Main thread only.

#include <QString>

#include <cstdint>
#include <vector>

#include "app/admin/preferences.h"

class QComboBox;

// The program, its preference domain and the signal that tells it its
// settings changed (path, interface and member on the session bus).
inline constexpr char kSkimletProgramName[] = "skimlet";
inline constexpr char kSkimletDomain[] = "com.velmor.Skimlet";
inline constexpr char kSkimletSignalPath[] = "/com/velmor/Skimlet";
inline constexpr char kSkimletSignalInterface[] = "com.velmor";
inline constexpr char kSkimletSignalName[] = "SkimletPrefsUpdated";

class PreferencePaneSkimlet : public PreferencePane {
    Q_OBJECT
public:
    // Modifier bits of the stored mask.
    static constexpr uint64_t kShiftLockKeyMask = 65536;
    static constexpr uint64_t kShiftKeyMask = 131072;
    static constexpr uint64_t kControlKeyMask = 262144;
    static constexpr uint64_t kOptionKeyMask = 524288;
    static constexpr uint64_t kCommandKeyMask = 1048576;
    static constexpr uint64_t kFunctionKeyMask = 8388608;

    explicit PreferencePaneSkimlet(Preferences* preferences);
    void Load() override;
    // Reads the controls, stores and announces them; the enable box (or no
    // sender) also starts or quits the program.
    void Change(QObject* sender);

    // Starts the program or quits it as the stored "enabled" says.
    static void UpdateSkimletStatus();
    // Whether a process of that name runs for this user and session; quits
    // each one when asked.
    static bool CheckRunningApplication(const QString& name, bool quit);
    // Ends a process of that exact name: 0, or an error number.
    static int QuitApplicationProcessWithPID(int pid, const QString& name);
    // Where the program is looked for: beside this program, unless set
    // (tests).
    static QString ProgramPath();
    static bool ProgramInstalled();
    static QString sProgramPath;

    QCheckBox* mSkimletChk;
    QCheckBox* mShiftKeyChk;
    QCheckBox* mShiftLockKeyChk;
    QCheckBox* mCtrlKeyChk;
    QCheckBox* mFnKeyChk;
    QCheckBox* mOptKeyChk;
    QCheckBox* mCmdKeyChk;
    QComboBox* mModifierPopup;
    bool mEnabled = true;
    uint64_t mModifierKeys = kControlKeyMask;
    uint64_t mModifierKeysCount = 2;

private:
    // Enables the controls and reads them into the members.
    void ReadControls();
    struct ModifierBox {
        QCheckBox* box;
        uint64_t mask;
    };
    std::vector<ModifierBox> ModifierBoxes() const;
};
