#pragma once
// PreferencePaneGeneral: searching while typing, what the result list's
// keys and clicks do, and how documents are placed in preview windows; the
// application's user defaults. Applying writes the eight keys and tells the
// open search tabs that search as you type may have changed.

#include <string>

#include "app/admin/preferences.h"

class QComboBox;
class QLabel;

class PreferencePaneGeneral : public PreferencePane {
    Q_OBJECT
public:
    explicit PreferencePaneGeneral(Preferences* preferences);
    void Load() override;
    void ApplyChanges() override;
    // The Control-key box was clicked: switching it on asks first.
    void ChangeReverseOnControlKey();
    // Whether the user accepted the Control-click warning.
    bool ConfirmControlClick();

    QCheckBox* mSearchAsYouTypeChk;
    QComboBox* mDoubleClickBtn;
    QComboBox* mEnterBtn;
    QComboBox* mCommandEnterBtn;
    QComboBox* mSpaceBtn;
    QComboBox* mMiddleClickBtn;
    QComboBox* mOpenInTabsBtn;
    QLabel* mOpenInTabsLabel;
    QCheckBox* mReverseOnControlKeyBtn;

private:
    // The user default of a result-list gesture pop-up.
    std::string GestureKey(const QComboBox* popup) const;
};
