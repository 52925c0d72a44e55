#pragma once
// PreferencePaneUpdate: the local index's update schedule, and its logs.
// The settings are read when the pane loads, waiting at most the server
// check time; an index that does not answer is reported and the
// preferences window closes. Nothing is sent unless the settings were read.

#include <QStringList>

#include <array>

#include "app/admin/preferences.h"
#include "app/admin/schedulecontrols.h"
#include "client/wimbrelsearch.h"

class QPushButton;

class PreferencePaneUpdate : public PreferencePane {
    Q_OBJECT
public:
    explicit PreferencePaneUpdate(Preferences* preferences);
    void Load() override;
    void ApplyChanges() override;
    void ClickEvery();
    void ViewLogs();
    bool AllowApplyChanges() const { return mAllowApplyChanges; }
    // The crawler's and the indexer's log of the local index, in that order.
    static QStringList LogPaths();

    QCheckBox* mEveryChk;
    QComboBox* mDayPopup;
    QComboBox* mHourPopup;
    QComboBox* mMinutePopup;
    QPushButton* mViewLogsBtn;

private:
    ScheduleControls Schedule() const { return {mEveryChk, mDayPopup, mHourPopup, mMinutePopup}; }

    WBCollectionRef mCollection = nullptr;
    // Its index: the collection of its next login after a restart.
    WBSourceRef mIndex = nullptr;
    bool mAllowApplyChanges = false;
    // An alert of an apply makes the window resign, which applies again.
    bool mApplying = false;
    // The schedule as read: an unchanged one is not sent.
    std::array<int, 4> mScheduleAsRead{};
};
