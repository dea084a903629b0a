/*
 * Turns list items, dialog input, zoom and scroll steps into periods counted in days, the fraction
 * being wall-clock time. CustomPeriod and ZoomIn pass their result through ClampPeriod; ZoomOut
 * and ShiftPeriod do not, so CanZoomOut has to be asked before ZoomOut. Nothing here keeps state.
 */
#include "program/stats/StatPeriod.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace skv {
namespace {

const QDate kDayZero(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
// Comparisons of lengths made of day fractions.
constexpr double kSlack = 1e-9;

} // namespace

QDateTime DayToDateTime(double days) {
    // The fraction is a wall-clock time, not time elapsed since midnight: on a day with a
    // daylight-saving change the two differ by the shift, and a midnight may not exist at
    // all. So date and time are built apart and held without any zone.
    double whole = std::floor(days);
    int64_t ms = std::llround((days - whole) * kMsPerDay);
    // Rounding to milliseconds can carry a fraction just below 1 up to 86400000, which is no valid
    // QTime, so it becomes midnight of the next day.
    if (ms >= static_cast<int64_t>(kMsPerDay)) {
        whole += 1;
        ms = 0;
    }
    return QDateTime(kDayZero.addDays(static_cast<qint64>(whole)),
                     QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)), Qt::UTC);
}

double DateToDay(QDate date) {
    return static_cast<double>(kDayZero.daysTo(date));
}

double DateTimeToDay(const QDateTime& at) {
    return DateToDay(at.date()) + at.time().msecsSinceStartOfDay() / kMsPerDay;
}

int LocaleFirstDayOfWeek() {
    return static_cast<int>(QLocale().firstDayOfWeek()) - 1;
}

TStatPeriod PeriodOfItem(int item, double now, int firstDay, const TStatPeriod& custom) {
    const QDateTime at = DayToDateTime(now);
    const QDate today = at.date();
    switch (item) {
    case piYear:
        return {DateToDay(QDate(today.year(), 1, 1)), now};
    case piMonth:
        return {DateToDay(QDate(today.year(), today.month(), 1)), now};
    case piWeek: {
        const int weekday = today.dayOfWeek() - 1; // 0 Monday ... 6 Sunday
        // On a Wednesday (2) with weeks from Sunday (6), 2 - 6 = -4 becomes 3 days back; the + 7
        // is needed because % keeps the minus sign.
        const int back = ((weekday - std::clamp(firstDay, 0, 6)) % 7 + 7) % 7;
        return {DateToDay(today.addDays(-back)), now};
    }
    case piDay:
        return {DateToDay(today), now};
    case piHour:
        return {DateToDay(today) + at.time().hour() / 24.0, now};
    default:
        return custom;
    }
}

TStatPeriod ClampPeriod(TStatPeriod p) {
    if (p.End < p.Start)
        std::swap(p.Start, p.End);
    const double middle = (p.Start + p.End) / 2;
    // The slack keeps a 5-minute period whose length comes out a rounding error short from being
    // rebuilt.
    if (p.Length() < kMinPeriodDays - kSlack)
        return {middle - kMinPeriodDays / 2, middle + kMinPeriodDays / 2};
    if (p.Length() > kMaxPeriodDays + kSlack)
        return {middle - kMaxPeriodDays / 2, middle + kMaxPeriodDays / 2};
    return p;
}

TStatPeriod CustomPeriod(const TCustomPeriodInput& in) {
    TStatPeriod p;
    p.Start = DateToDay(in.StartDate);
    if (in.UseStartTime)
        p.Start += in.StartTime.msecsSinceStartOfDay() / kMsPerDay;
    p.End = DateToDay(in.EndDate);
    // Without an end time the end date counts whole: equal dates, both without times, give one
    // day.
    p.End += in.UseEndTime ? in.EndTime.msecsSinceStartOfDay() / kMsPerDay : 1.0;
    return ClampPeriod(p);
}

bool CanZoomIn(const TStatPeriod& period, bool hasSelection) {
    // Without a selection 7.5 minutes is the shortest period that passes; its third, 2.5 minutes,
    // is widened to 5 by ClampPeriod.
    return hasSelection || period.Length() * 2 / 3 >= kMinPeriodDays - kSlack;
}

TStatPeriod ZoomIn(const TStatPeriod& period, const TStatPeriod* selection) {
    if (selection)
        return ClampPeriod(*selection);
    const double third = period.Length() / 3;
    return ClampPeriod({period.Start + third, period.End - third});
}

bool CanZoomOut(const TStatPeriod& period) {
    // Zooming out triples the length, so 183 days is the longest that passes: 3 * 183 = 549.
    return period.Length() * 3 <= kMaxPeriodDays + kSlack;
}

TStatPeriod ZoomOut(const TStatPeriod& period) {
    const double length = period.Length();
    return {period.Start - length, period.End + length};
}

TStatPeriod ShiftPeriod(const TStatPeriod& period, int steps, bool timeGrowsRight) {
    const double by = period.Length() / 5 * steps * (timeGrowsRight ? 1 : -1);
    return {period.Start + by, period.End + by};
}

} // namespace skv
