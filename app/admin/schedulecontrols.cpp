/*
 * Builds the four widgets of an index's schedule, stores an integer tag as the data of each pop-up
 * item, and translates between those tags and what is on screen. Show puts stored values into the
 * controls and Shown reads them back in the same order, so two results of Shown can be compared to
 * find an edit. The struct holds nothing but the widget pointers.
 */
#include "app/admin/schedulecontrols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QString Tr(const char* text)
{
    return QCoreApplication::translate("CollectionSettings", text);
}

struct ScheduleDay {
    int tag;
    const char* text;
};
constexpr ScheduleDay kScheduleDays[] = {
    {-5, "Every 5 minutes"}, {-15, "Every 15 minutes"}, {-30, "Every 30 minutes"}, {-60, "Every hour"},
    {-360, "Every 6 hours"}, {-1, "Every day"},         {0, "Every Sunday"},       {1, "Every Monday"},
    {2, "Every Tuesday"},    {3, "Every Wednesday"},    {4, "Every Thursday"},     {5, "Every Friday"},
    {6, "Every Saturday"}};
// The lowest day tag that has a time of day (daily).
constexpr int kDailyTag = -1;

}  // namespace

ScheduleControls ScheduleControls::Make(const QString& prefix)
{
    ScheduleControls controls;
    controls.every = new QCheckBox(Tr("Update the index automatically"));
    controls.every->setObjectName(prefix + "EveryChk");
    controls.day = new QComboBox;
    controls.day->setObjectName(prefix + "DayPopup");
    for (const ScheduleDay& day : kScheduleDays)
        controls.day->addItem(Tr(day.text), day.tag);
    controls.hour = new QComboBox;
    controls.hour->setObjectName(prefix + "HourPopup");
    for (int hour = 0; hour < 24; ++hour)
        controls.hour->addItem(QString::asprintf("%02d", hour), hour);
    controls.minute = new QComboBox;
    controls.minute->setObjectName(prefix + "MinutePopup");
    for (int minute = 0; minute < 60; ++minute)
        controls.minute->addItem(QString::asprintf("%02d", minute), minute);
    return controls;
}

QLayout* ScheduleControls::MakeLayout() const
{
    auto* time = new QHBoxLayout;
    time->addWidget(new QLabel(Tr("at")));
    time->addWidget(hour);
    time->addWidget(new QLabel(":"));
    time->addWidget(minute);
    time->addStretch();
    auto* layout = new QVBoxLayout;
    layout->addWidget(every);
    layout->addWidget(day);
    layout->addLayout(time);
    return layout;
}

// Hour and minute are left unconnected, as the enabled state does not depend on them; their values
// are read with Shown.
void ScheduleControls::OnChange(QObject* context, const std::function<void()>& changed) const
{
    QObject::connect(every, &QCheckBox::toggled, context, changed);
    QObject::connect(day, &QComboBox::currentIndexChanged, context, changed);
}

void ScheduleControls::Show(bool enabled, int dayTag, int hourTag, int minuteTag) const
{
    every->setChecked(enabled);
    SelectTag(day, dayTag);
    SelectTag(hour, hourTag);
    SelectTag(minute, minuteTag);
    // Needed even with the signals connected: setting a value that is already shown emits nothing.
    UpdateEnabled();
}

std::array<int, 4> ScheduleControls::Shown() const
{
    return {every->isChecked() ? 1 : 0, SelectedTag(day), SelectedTag(hour), SelectedTag(minute)};
}

void ScheduleControls::UpdateEnabled() const
{
    const bool on = every->isChecked();
    day->setEnabled(on);
    // Interval tags such as -30 fail this test and grey out the time, while -1 and 0 to 6 pass.
    const bool time = on && SelectedTag(day) >= kDailyTag;
    hour->setEnabled(time);
    minute->setEnabled(time);
}

void SelectTag(QComboBox* popup, int tag)
{
    int index = popup->findData(tag);
    // A stored tag outside the list, say -45, gets an item labelled "-45", so Shown returns it
    // unchanged.
    if (index < 0) {
        popup->addItem(QString::number(tag), tag);
        index = popup->count() - 1;
    }
    popup->setCurrentIndex(index);
}

// Without a selection the data is invalid and toInt gives 0, which the day pop-up also uses for
// Sunday.
int SelectedTag(const QComboBox* popup)
{
    return popup->currentData().toInt();
}
