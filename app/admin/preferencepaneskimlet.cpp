/*
 * Edits the settings of a separate program that learns of changes through its preference domain
 * and a session-bus signal. A click reaches Change, which reads all controls into the members,
 * stores the three keys, synchronizes and then posts the signal. For the enable box it goes on to
 * UpdateSkimletStatus, which reads the domain anew instead of the members, so the storing has to
 * come first. Load runs the other way, from the domain into the controls.
 */
#include "app/admin/preferencepaneskimlet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cerrno>

#include "app/admin/schedulecontrols.h"
#include "app/shell/searchcentercontroller.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/posix/processservicesimp.h"
#include "foundation/platform/processservices.h"
#include "foundation/settings/preferences.h"

QString PreferencePaneSkimlet::sProgramPath;

namespace {

QString Tr(const char* text)
{
    return QCoreApplication::translate("PreferencesSkimlet", text);
}

constexpr char kEnabledKey[] = "enabled";
constexpr char kModifierKeysKey[] = "modifierKeys";
constexpr char kModifierKeysCountKey[] = "modifierKeysCount";
// The start-up registration's label.
constexpr char kSkimletLabel[] = "com.velmor.Skimlet";

struct CountItem {
    int tag;
    const char* text;
};
constexpr CountItem kPressCounts[] = {{1, "Press once"}, {2, "Press twice"}, {3, "Press three times"}};

// The signal has no arguments: a receiver learns only that something changed and has to read the
// domain itself. Without a session bus nothing is sent, and the settings stay stored all the same.
void PostPrefsUpdated()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.send(QDBusMessage::createSignal(kSkimletSignalPath, kSkimletSignalInterface, kSkimletSignalName));
}

}  // namespace

PreferencePaneSkimlet::PreferencePaneSkimlet(Preferences* preferences) : PreferencePane(preferences)
{
    mView = new QWidget;
    mView->setObjectName("PreferencesSkimlet");
    mSkimletChk = new QCheckBox(Tr("Show the Wimbrel System Menu"));
    mSkimletChk->setObjectName("mSkimletChk");
    // Command, Option and Control as this system's keyboard names them.
    auto box = [](const char* name, const char* text) {
        auto* check = new QCheckBox(Tr(text));
        check->setObjectName(name);
        return check;
    };
    mShiftKeyChk = box("mShiftKeyChk", "Shift");
    mShiftLockKeyChk = box("mShiftLockKeyChk", "Caps Lock");
    // The label names the key on this keyboard, the mask keeps the stored meaning: the box reading
    // Meta stands for kControlKeyMask, the one reading Ctrl for kCommandKeyMask.
    mCtrlKeyChk = box("mCtrlKeyChk", "Meta");
    mFnKeyChk = box("mFnKeyChk", "Fn");
    mOptKeyChk = box("mOptKeyChk", "Alt");
    mCmdKeyChk = box("mCmdKeyChk", "Ctrl");
    mModifierPopup = new QComboBox;
    mModifierPopup->setObjectName("mModifierPopup");
    for (const CountItem& item : kPressCounts)
        mModifierPopup->addItem(Tr(item.text), item.tag);

    // The clicked and activated signals report the user's actions only, so setting the controls
    // from code, as Load does, does not run Change.
    connect(mSkimletChk, &QCheckBox::clicked, this, [this] { Change(mSkimletChk); });
    for (const ModifierBox& modifier : ModifierBoxes()) {
        // The pointer is copied because the vector behind the loop variable is a temporary that is
        // gone when a click arrives.
        QCheckBox* check = modifier.box;
        connect(check, &QCheckBox::clicked, this, [this, check] { Change(check); });
    }
    connect(mModifierPopup, &QComboBox::activated, this, [this] { Change(mModifierPopup); });

    // Fn and Caps Lock are no modifiers on this system's keyboards: their
    // boxes only keep the stored bits.
    auto* keys = new QHBoxLayout;
    for (QCheckBox* shown : {mShiftKeyChk, mCtrlKeyChk, mOptKeyChk, mCmdKeyChk})
        keys->addWidget(shown);
    mShiftLockKeyChk->hide();
    mFnKeyChk->hide();
    keys->addStretch();
    auto* form = new QFormLayout;
    form->addRow(Tr("Call it with:"), keys);
    form->addRow(QString(), mModifierPopup);
    auto* layout = new QVBoxLayout(mView);
    layout->addWidget(mSkimletChk);
    layout->addLayout(form);
    layout->addStretch();
    mView->setMinimumSize(480, 140);
}

std::vector<PreferencePaneSkimlet::ModifierBox> PreferencePaneSkimlet::ModifierBoxes() const
{
    return {{mShiftKeyChk, kShiftKeyMask}, {mShiftLockKeyChk, kShiftLockKeyMask}, {mCtrlKeyChk, kControlKeyMask},
            {mOptKeyChk, kOptionKeyMask},  {mCmdKeyChk, kCommandKeyMask},         {mFnKeyChk, kFunctionKeyMask}};
}

void PreferencePaneSkimlet::Load()
{
    const CPreferences domain(kSkimletDomain);
    // Missing keys read as enabled, Control and two presses. Each default is set again after a
    // failed read, so nothing depends on what the call left in the variable.
    bool enabled = true;
    long long keys = static_cast<long long>(kControlKeyMask), count = 2;
    if (!domain.GetBool(kEnabledKey, enabled))
        enabled = true;
    if (!domain.GetInteger(kModifierKeysKey, keys))
        keys = static_cast<long long>(kControlKeyMask);
    if (!domain.GetInteger(kModifierKeysCountKey, count))
        count = 2;
    mSkimletChk->setChecked(enabled);
    // A box is checked when its bit is set: 786432 is 262144 + 524288 and checks the Control and
    // Option boxes.
    for (const ModifierBox& modifier : ModifierBoxes())
        modifier.box->setChecked((static_cast<uint64_t>(keys) & modifier.mask) != 0);
    SelectTag(mModifierPopup, static_cast<int>(count));
    // Viewing the pane stores nothing.
    ReadControls();
}

void PreferencePaneSkimlet::ReadControls()
{
    mEnabled = mSkimletChk->isChecked();
    mModifierKeys = 0;
    for (const ModifierBox& modifier : ModifierBoxes()) {
        modifier.box->setEnabled(mEnabled);
        // Adding works like OR here, since each mask is a different single bit and occurs once:
        // Shift and Control give 131072 + 262144 = 393216. A disabled box still counts, so
        // switching the program off keeps the stored keys.
        if (modifier.box->isChecked())
            mModifierKeys += modifier.mask;
    }
    mModifierPopup->setEnabled(mEnabled);
    mModifierKeysCount = static_cast<uint64_t>(SelectedTag(mModifierPopup));
}

void PreferencePaneSkimlet::Change(QObject* sender)
{
    ReadControls();

    CPreferences domain(kSkimletDomain);
    domain.SetBool(kEnabledKey, mEnabled);
    domain.SetInteger(kModifierKeysKey, static_cast<long long>(mModifierKeys));
    domain.SetInteger(kModifierKeysCountKey, static_cast<long long>(mModifierKeysCount));
    domain.Synchronize();
    PostPrefsUpdated();
    if (!sender || sender == mSkimletChk)
        UpdateSkimletStatus();
}

bool PreferencePaneSkimlet::ProgramInstalled()
{
    return QFileInfo(ProgramPath()).isExecutable();
}

QString PreferencePaneSkimlet::ProgramPath()
{
    return sProgramPath.isEmpty() ? QCoreApplication::applicationDirPath() + "/" + kSkimletProgramName
                                  : sProgramPath;
}

void PreferencePaneSkimlet::UpdateSkimletStatus()
{
    bool enabled = true;
    if (!CPreferences(kSkimletDomain).GetBool(kEnabledKey, enabled))
        enabled = true;
    const QString program = ProgramPath();
    const std::string path = program.toStdString();
    const QString name = QFileInfo(program).fileName();
    const CFileSpec spec(path, false);
    // Switching off comes before the check for an installed program, so running copies and the
    // start-up entry are dealt with even when the file is gone.
    if (!enabled) {
        CheckRunningApplication(name, true);
        GetProcessServices()->UninstallStartupProcess(spec, kSkimletLabel, false);
        return;
    }
    // Errors of starting the program are not reported; a program that is
    // not installed is neither started nor registered.
    if (!QFileInfo(program).isExecutable())
        return;
    // The program is started only when no copy runs, while the login entry is added in both cases.
    if (!CheckRunningApplication(name, false))
        GetProcessServices()->LaunchProcess(spec, true);
    CProcessServicesImp().SSTryAddDeleteUserLoginItem(path, true, nullptr);
}

bool PreferencePaneSkimlet::CheckRunningApplication(const QString& name, bool quit)
{
    // The list is taken before any process is asked to quit, so the result tells whether one was
    // running at the call, even if it has ended since.
    const std::vector<int> pids = SearchCenterController::StaleServerProcesses(name.toStdString());
    if (quit)
        for (int pid : pids)
            QuitApplicationProcessWithPID(pid, name);
    return !pids.empty();
}

int PreferencePaneSkimlet::QuitApplicationProcessWithPID(int pid, const QString& name)
{
    // Each failure becomes EPERM whatever its cause; CheckRunningApplication ignores the result.
    return GetProcessServices()->KillProcess(pid, name.toStdString()) ? 0 : EPERM;
}
