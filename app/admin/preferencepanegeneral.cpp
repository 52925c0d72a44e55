/*
 * Shows the application's user defaults for typing, gestures and document placement as a form, and
 * writes them back. The constructor only builds the controls; Load puts the stored values into
 * them, and ApplyChanges stores what they then show. Until that call a change lives in the
 * controls alone. The pop-ups carry the stored number as item data, so both directions go by tag
 * and not by row, and GestureKey gives both the same key for a pop-up.
 */
#include "app/admin/preferencepanegeneral.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>

#include "app/admin/schedulecontrols.h"
#include "app/searchwindow/criteria.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// The tag is the number kept in the user defaults, the text an untranslated literal. Rows may be
// reordered freely, while a changed tag would give stored values another meaning: in
// kOpenInTabsModes row 0 holds tag 3 and row 2 holds tag 0.
struct PopupItem {
    int tag;
    const char* text;
};
// What a gesture on a result does.
constexpr PopupItem kResultActions[] = {
    {0, "Open"}, {1, "Show in File Manager"}, {2, "View in Seeker"}, {3, "Quick Look"}};
// Where documents viewed in Seeker go (mode 1 is read as 0 with the
// Control key reversing, so it is not offered).
constexpr PopupItem kOpenInTabsModes[] = {{3, "In a tab of the last window"},
                                         {2, "Several at once in tabs of one new window"},
                                         {0, "Each in a new window"}};

constexpr char kSearchAsYouTypeKey[] = "SearchAsYouType";
constexpr char kOpenInTabsKey[] = "OpenDocumentsInTabs";
constexpr char kReverseOnControlKeyKey[] = "OpenDocumentsInTabsReverseOnControlKey";

QComboBox* MakePopup(const char* name, const PopupItem* items, size_t count)
{
    auto* popup = new QComboBox;
    popup->setObjectName(name);
    for (size_t i = 0; i < count; ++i)
        popup->addItem(Tr("PreferencePaneGeneral", items[i].text), items[i].tag);
    return popup;
}

// Takes the count from the array's type, so it cannot fall out of step with the table: 4 for
// kResultActions, 3 for kOpenInTabsModes.
template <size_t N>
QComboBox* MakePopup(const char* name, const PopupItem (&items)[N])
{
    return MakePopup(name, items, N);
}

}  // namespace

PreferencePaneGeneral::PreferencePaneGeneral(Preferences* preferences) : PreferencePane(preferences)
{
    mView = new QWidget;
    mView->setObjectName("PreferencesGeneral");
    mSearchAsYouTypeChk = new QCheckBox(Tr("PreferencePaneGeneral", "Search as you type"));
    mSearchAsYouTypeChk->setObjectName("mSearchAsYouTypeChk");
    mDoubleClickBtn = MakePopup("mDoubleClickBtn", kResultActions);
    mEnterBtn = MakePopup("mEnterBtn", kResultActions);
    mCommandEnterBtn = MakePopup("mCommandEnterBtn", kResultActions);
    mSpaceBtn = MakePopup("mSpaceBtn", kResultActions);
    mMiddleClickBtn = MakePopup("mMiddleClickBtn", kResultActions);
    mOpenInTabsBtn = MakePopup("mOpenInTabsBtn", kOpenInTabsModes);
    mOpenInTabsLabel = new QLabel(Tr("PreferencePaneGeneral", "View documents:"));
    mOpenInTabsLabel->setObjectName("mOpenInTabsLabel");
    mReverseOnControlKeyBtn = new QCheckBox(Tr("PreferencePaneGeneral", "Control-click does the opposite"));
    mReverseOnControlKeyBtn->setObjectName("mReverseOnControlKeyBtn");
    // The clicked signal comes from the user's action and not from setChecked, so neither Load nor
    // the reset in ChangeReverseOnControlKey brings up the warning.
    connect(mReverseOnControlKeyBtn, &QCheckBox::clicked, this, &PreferencePaneGeneral::ChangeReverseOnControlKey);

    auto* form = new QFormLayout(mView);
    form->addRow(mSearchAsYouTypeChk);
    form->addRow(new QLabel(Tr("PreferencePaneGeneral", "In the result list:")));
    form->addRow(Tr("PreferencePaneGeneral", "Double-click:"), mDoubleClickBtn);
    form->addRow(Tr("PreferencePaneGeneral", "Return:"), mEnterBtn);
    form->addRow(Tr("PreferencePaneGeneral", "Ctrl+Return:"), mCommandEnterBtn);
    form->addRow(Tr("PreferencePaneGeneral", "Space:"), mSpaceBtn);
    form->addRow(Tr("PreferencePaneGeneral", "Middle-click:"), mMiddleClickBtn);
    form->addRow(mOpenInTabsLabel, mOpenInTabsBtn);
    form->addRow(QString(), mReverseOnControlKeyBtn);
    mView->setMinimumWidth(480);
}

void PreferencePaneGeneral::Load()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app)
        return;
    UserDefaults& defaults = app->Defaults();
    mSearchAsYouTypeChk->setChecked(defaults.GetBool(kSearchAsYouTypeKey));
    for (QComboBox* popup : {mDoubleClickBtn, mEnterBtn, mCommandEnterBtn, mSpaceBtn, mMiddleClickBtn})
        SelectTag(popup, static_cast<int>(defaults.GetInteger(GestureKey(popup))));
    SelectTag(mOpenInTabsBtn, static_cast<int>(defaults.GetInteger(kOpenInTabsKey)));
    mReverseOnControlKeyBtn->setChecked(defaults.GetBool(kReverseOnControlKeyKey));
}

// Pop-ups are told apart by pointer, and one that matches none of the first four gets the
// middle-click key. A further gesture pop-up needs a branch here, or it would share that key, and
// a place in the loops of both Load and ApplyChanges.
std::string PreferencePaneGeneral::GestureKey(const QComboBox* popup) const
{
    return popup == mDoubleClickBtn    ? "ResultListDoubleClick"
           : popup == mEnterBtn        ? "ResultListEnter"
           : popup == mCommandEnterBtn ? "ResultListCommandEnter"
           : popup == mSpaceBtn        ? "ResultListSpace"
                                       : "ResultListMiddleClick";
}

void PreferencePaneGeneral::ChangeReverseOnControlKey()
{
    // The box already has its new state when the click arrives, so a refusal has to clear it
    // again. Switching it off skips the question.
    if (mReverseOnControlKeyBtn->isChecked() && !ConfirmControlClick())
        mReverseOnControlKeyBtn->setChecked(false);
}

bool PreferencePaneGeneral::ConfirmControlClick()
{
    // Only the OK button counts as consent; every other result of the alert is taken as a refusal.
    return RunAlertPanelWithStyleAndDefaultButton(
               kAlertWarning, Tr("PreferencePaneGeneral", "Control-clicking will no longer display contextual menus"),
               Tr("PreferencePaneGeneral", "To display contextual menus, you may need to enable the secondary button "
                                           "or right-click in the Mouse or Trackpad System Preference."),
               Tr("Default", "OK"), Tr("Default", "Cancel"), QString(), 1) == kAlertDefaultReturn;
}

void PreferencePaneGeneral::ApplyChanges()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app)
        return;
    UserDefaults& defaults = app->Defaults();
    defaults.SetBool(kSearchAsYouTypeKey, mSearchAsYouTypeChk->isChecked());
    for (QComboBox* popup : {mDoubleClickBtn, mEnterBtn, mCommandEnterBtn, mSpaceBtn, mMiddleClickBtn})
        defaults.SetInteger(GestureKey(popup), SelectedTag(popup));
    defaults.SetInteger(kOpenInTabsKey, SelectedTag(mOpenInTabsBtn));
    defaults.SetBool(kReverseOnControlKeyKey, mReverseOnControlKeyBtn->isChecked());
    defaults.Synchronize();
    // The signal goes out after the values are set, so a listener that reads the default in its
    // slot finds the new one. It is sent on each apply, changed or not.
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
}
