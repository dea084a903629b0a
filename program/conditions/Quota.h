// A data cap on a diagram: how much may pass in a billing period, when the period starts and
// ends in local time, where the period is heading at its current pace, and which warning
// levels the amount used so far has reached. Pure arithmetic; the clock is always passed in.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <vector>

namespace skv {

// What counts against the limit, as stored.
enum TQuotaDirection : int {
    qdBoth = 0,
    qdIn = 1,
    qdOut = 2,
};

// How the period repeats, as stored.
enum TQuotaPeriodKind : int {
    qpDay = 0,
    qpWeek = 1,  // StartDay: 1 Monday ... 7 Sunday
    qpMonth = 2, // StartDay: 1-28, so that every month has it
    qpDays = 3,  // every Days days from StartDate
};

// The ways a quota warning can take: the condition ways, and the desktop notification.
inline constexpr int kWayDesktop = 7;

struct TQuota {
    bool Enabled = false;
    int64_t Limit = 0; // bytes
    int Direction = qdBoth;
    int PeriodKind = qpMonth;
    int StartDay = 1;
    int StartHour = 0;                    // 0-23, local time
    QDate StartDate;                      // qpDays only
    int Days = 30;                        // qpDays only, 1-366
    std::vector<int> Levels{80, 90, 100}; // per cent of the limit, ascending, 1-1000
    int Way = kWayDesktop;
    QString WayParam;
    // Networks: traffic counts only while one of these Wi-Fi SSIDs or connection names is
    // active, or (MeteredOnly) while a metered connection is. Neither: always.
    QStringList Networks;
    bool MeteredOnly = false;

    bool TiedToNetworks() const { return MeteredOnly || !Networks.isEmpty(); }
    bool operator==(const TQuota&) const = default;
};

// The checks the properties dialog runs before it keeps a quota; empty when valid, else the
// name of the first field in error (the dialog turns it into a message).
enum class TQuotaError { None, Limit, StartDay, StartHour, StartDate, Days, Levels };
TQuotaError ValidateQuota(const TQuota& quota);

// The stored text: a version and "|"-terminated fields; free text escaped as in conditions.
// A text that cannot be read gives no quota (nullopt); fields beyond the known ones are
// ignored so that later versions may add some.
QString QuotaToText(const TQuota& quota);
std::optional<TQuota> QuotaFromText(const QString& text);

struct TQuotaPeriod {
    QDateTime Start; // inclusive
    QDateTime End;   // exclusive
    bool operator==(const TQuotaPeriod&) const = default;
};

// The period that holds `now`, with its bounds in now's time zone. A start hour that a
// daylight-saving change skips begins when the gap ends; one that occurs twice begins at its
// first occurrence.
TQuotaPeriod PeriodAt(const TQuota& quota, const QDateTime& now);

// The wall time `hour`:00 of `date` in `zone`, as described for PeriodAt.
QDateTime LocalMoment(QDate date, int hour, const QTimeZone& zone);

struct TQuotaProjection {
    int64_t Used = 0;
    int64_t Limit = 0;
    // Linear on the real time elapsed since the period began.
    int64_t ProjectedEnd = 0;
    // When the limit is reached at the current pace: the moment it was or will be, within
    // the period; none when nothing was used yet or the pace does not reach it this period.
    std::optional<QDateTime> LimitReached;
    double Percent() const { return Limit > 0 ? 100.0 * double(Used) / double(Limit) : 0.0; }
};

TQuotaProjection Project(int64_t limit, int64_t used, const TQuotaPeriod& period,
                         const QDateTime& now);

// The levels that `used` has reached (used >= level % of limit), in ascending order.
std::vector<int> LevelsReached(const TQuota& quota, int64_t used);

// The amount a quota counts from separate received and sent amounts.
int64_t QuotaAmount(const TQuota& quota, int64_t in, int64_t out);

} // namespace skv
