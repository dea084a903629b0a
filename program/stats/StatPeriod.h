// Periods of the statistics viewer as day counts (days since 30 December 1899, local time):
// the items of the period list, a custom period as the user enters it, zoom and scrolling.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace skv {

// The period list, in the order the viewer shows it.
enum TPeriodItem : int { piYear = 0, piMonth, piWeek, piDay, piHour, piCustom, piCount };

struct TStatPeriod {
    double Start = 0;
    double End = 0;
    double Length() const { return End - Start; }
    bool operator==(const TStatPeriod&) const = default;
};

// Bounds of a custom period, in days.
inline constexpr double kMinPeriodDays = 5.0 / 1440.0;
inline constexpr double kMaxPeriodDays = 549.0;

// Day counts and calendar values without any zone conversion (day counts hold local wall
// time). DayToDateTime answers the date and wall time held as UTC, so that no zone's gap or
// repeated hour moves it; read its date() and time().
QDateTime DayToDateTime(double days);
double DateTimeToDay(const QDateTime& at);
double DateToDay(QDate date);

// The first day of the week of the user's locale (the default locale, the system's unless set):
// 0 Monday ... 6 Sunday.
int LocaleFirstDayOfWeek();

// The period an item stands for at `now`; `custom` answers for piCustom. `firstDay` is the
// week's first day, 0 Monday ... 6 Sunday.
TStatPeriod PeriodOfItem(int item, double now, int firstDay, const TStatPeriod& custom);

// A period kept between 5 minutes and 549 days, centred on its middle; ends swapped first
// when reversed.
TStatPeriod ClampPeriod(TStatPeriod period);

// What the custom period dialog holds.
struct TCustomPeriodInput {
    QDate StartDate;
    QTime StartTime;
    bool UseStartTime = false;
    QDate EndDate;
    QTime EndTime;
    bool UseEndTime = false;
};
// The start date (with its time when checked) to the end date with its time, or to the
// midnight after the end date; then clamped.
TStatPeriod CustomPeriod(const TCustomPeriodInput& input);

// Zoom in: to the selection when there is one, else to the middle third; at least 5 minutes.
bool CanZoomIn(const TStatPeriod& period, bool hasSelection);
TStatPeriod ZoomIn(const TStatPeriod& period, const TStatPeriod* selection);
// Zoom out: the period's own length added on both sides, while that stays within 549 days.
bool CanZoomOut(const TStatPeriod& period);
TStatPeriod ZoomOut(const TStatPeriod& period);
// Scrolling: each step moves the period by a fifth of its length; with time growing to the
// left the steps go the other way.
TStatPeriod ShiftPeriod(const TStatPeriod& period, int steps, bool timeGrowsRight);

} // namespace skv
