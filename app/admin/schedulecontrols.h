#pragma once
// The controls of an index's update schedule, shared by the index pane and
// the index update preference pane: a box (update automatically), a day
// pop-up whose tags the indexer reads (below -1 every that many minutes
// after the last update, -1 daily, 0 to 6 a weekday), and hour and minute
// pop-ups, which only a day tag above -2 uses.

#include <QString>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;
class QLayout;
class QObject;

struct ScheduleControls {
    QCheckBox* every = nullptr;
    QComboBox* day = nullptr;
    QComboBox* hour = nullptr;
    QComboBox* minute = nullptr;

    // Made without parent; object names prefix + "EveryChk", "DayPopup",
    // "HourPopup", "MinutePopup".
    static ScheduleControls Make(const QString& prefix);
    // The four in a column (box, day, "at" hour : minute).
    QLayout* MakeLayout() const;
    // Calls changed (in context) whenever the box or the day changes.
    void OnChange(QObject* context, const std::function<void()>& changed) const;
    void Show(bool enabled, int dayTag, int hourTag, int minuteTag) const;
    // What the controls show: the box (0 or 1), then the day, hour and
    // minute tags.
    std::array<int, 4> Shown() const;
    // The day pop-up follows the box; hour and minute also need a time of day.
    void UpdateEnabled() const;
};

// Selects the pop-up item with that tag (an item is added when none has it).
void SelectTag(QComboBox* popup, int tag);
int SelectedTag(const QComboBox* popup);
