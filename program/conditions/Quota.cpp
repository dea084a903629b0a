/*
 * Turns a quota into stored text and back, finds the billing period around a given moment, and
 * works out how usage stands against the limit. Text enters through QuotaFromText, which refuses
 * what it can't read, while ValidateQuota applies its own, partly stricter rules to a filled
 * TQuota. PeriodAt picks calendar dates first and lets LocalMoment turn them into instants, and
 * its result is what Project measures elapsed time against. Nothing is kept between calls, so the
 * caller supplies the current time and the amounts used.
 */
#include "program/conditions/Quota.h"

#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>

namespace skv {

namespace {

// Stored text, after the version mark "Q1|", one field each, "|" after every field:
//
// | field | meaning                                        |
// |-------|------------------------------------------------|
// |  0    | enabled, 1 or 0                                |
// |  1    | limit in bytes                                 |
// |  2    | direction (TQuotaDirection)                    |
// |  3    | period kind (TQuotaPeriodKind)                 |
// |  4    | start day                                      |
// |  5    | start hour                                     |
// |  6    | start date yyyy-MM-dd, empty when none         |
// |  7    | days of a custom period                        |
// |  8    | levels, per cent, "," between them             |
// |  9    | way                                            |
// | 10    | way parameter, escaped                         |
// | 11    | metered connections only, 1 or 0               |
// | 12    | networks, each escaped, "," between them       |
const QString kVersionMark = QStringLiteral("Q1");
// QuotaFromText and QuotaToText both index fields by position, so a new field goes at the end and
// this count, the table above and both functions change together.
constexpr int kFieldCount = 13;
const QChar kSeparator = u'|';
const QChar kListSeparator = u',';

constexpr int kMaxLevel = 1000;
constexpr int kMaxDays = 366;

// "%", "|" and "," as %25, %7C and %2C, so that free text never ends a field or item early.
QString Escape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'%')
            out += QStringLiteral("%25");
        else if (c == kSeparator)
            out += QStringLiteral("%7C");
        else if (c == kListSeparator)
            out += QStringLiteral("%2C");
        else
            out += c;
    }
    return out;
}

// One pass from left to right, never looking again at what it produced: "%257C" gives "%" from
// "%25" and then plain "7C", so the result is the text "%7C" and not a separator. A "%" that
// starts no known code is kept as it is.
QString Unescape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Near the end of the text this view is shorter than three characters and so matches no
        // code.
        const QStringView code = QStringView(text).mid(i, 3);
        if (code.compare(u"%7C", Qt::CaseInsensitive) == 0)
            out += kSeparator;
        else if (code.compare(u"%2C", Qt::CaseInsensitive) == 0)
            out += kListSeparator;
        else if (code == u"%25")
            out += u'%';
        else {
            out += text.at(i);
            continue;
        }
        // The loop's own ++i passes the third character of the code.
        i += 2;
    }
    return out;
}

// The field as a whole number within low and high, both included; empty text, trailing letters and
// 64-bit overflow all fail the conversion and give nullopt.
std::optional<int64_t> Number(const QString& field, int64_t low, int64_t high) {
    bool ok = false;
    const qlonglong n = field.trimmed().toLongLong(&ok);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return n;
}

// Strictly ascending also rules out duplicates: 80, 90, 100 passes, while 80, 80 and 90, 80 do
// not.
bool LevelsValid(const std::vector<int>& levels) {
    if (levels.empty())
        return false;
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] < 1 || levels[i] > kMaxLevel)
            return false;
        if (i > 0 && levels[i] <= levels[i - 1])
            return false;
    }
    return true;
}

// used >= level % of limit, without rounding or overflow.
bool Reached(int64_t used, int64_t limit, int level) {
    // Cross-multiplied in 128 bits because a large byte count times 100 or 1000 leaves the 64-bit
    // range. With a limit of 1000 and level 80, used 800 gives 80000 >= 80000 and counts; 799
    // gives 79900 and does not.
    return static_cast<__int128>(used) * 100 >= static_cast<__int128>(limit) * level;
}

} // namespace

// The order of the checks decides which field is reported when several are wrong. StartDay,
// StartDate and Days are checked just for the period kinds that use them.
TQuotaError ValidateQuota(const TQuota& q) {
    if (q.Limit <= 0)
        return TQuotaError::Limit;
    if (q.StartHour < 0 || q.StartHour > 23)
        return TQuotaError::StartHour;
    switch (q.PeriodKind) {
    case qpDay:
        break;
    case qpWeek:
        if (q.StartDay < 1 || q.StartDay > 7)
            return TQuotaError::StartDay;
        break;
    case qpMonth:
        if (q.StartDay < 1 || q.StartDay > 28)
            return TQuotaError::StartDay;
        break;
    case qpDays:
        if (!q.StartDate.isValid())
            return TQuotaError::StartDate;
        if (q.Days < 1 || q.Days > kMaxDays)
            return TQuotaError::Days;
        break;
    default:
        // An unknown period kind has no error of its own and is reported as StartDay.
        return TQuotaError::StartDay;
    }
    if (!LevelsValid(q.Levels))
        return TQuotaError::Levels;
    return TQuotaError::None;
}

QString QuotaToText(const TQuota& q) {
    QStringList levels;
    for (int level : q.Levels)
        levels << QString::number(level);
    QStringList networks;
    for (const QString& n : q.Networks)
        networks << Escape(n);
    const QString fields[kFieldCount] = {
        q.Enabled ? QStringLiteral("1") : QStringLiteral("0"),
        QString::number(q.Limit),
        QString::number(q.Direction),
        QString::number(q.PeriodKind),
        QString::number(q.StartDay),
        QString::number(q.StartHour),
        q.StartDate.isValid() ? q.StartDate.toString(Qt::ISODate) : QString(),
        QString::number(q.Days),
        levels.join(kListSeparator),
        QString::number(q.Way),
        Escape(q.WayParam),
        q.MeteredOnly ? QStringLiteral("1") : QStringLiteral("0"),
        networks.join(kListSeparator),
    };
    // The separator after the last field makes split() return one more, empty part: mark, 13
    // fields and the remainder are the 15 parts QuotaFromText asks for.
    QString text = kVersionMark + kSeparator;
    for (const QString& f : fields)
        text += f + kSeparator;
    return text;
}

// Numeric fields must be in range even when the period kind does not use them. A limit of 0 is
// accepted here although ValidateQuota refuses it.
std::optional<TQuota> QuotaFromText(const QString& text) {
    const QStringList parts = text.trimmed().split(kSeparator);
    // The mark, the fields, and what follows the last "|".
    if (parts.size() < kFieldCount + 2 || parts[0] != kVersionMark)
        return std::nullopt;
    const QStringList f = parts.mid(1);

    TQuota q;
    q.Enabled = f[0] == u"1";
    const auto limit = Number(f[1], 0, std::numeric_limits<int64_t>::max());
    const auto direction = Number(f[2], qdBoth, qdOut);
    const auto kind = Number(f[3], qpDay, qpDays);
    const auto day = Number(f[4], 1, 28);
    const auto hour = Number(f[5], 0, 23);
    const auto days = Number(f[7], 1, kMaxDays);
    const auto way = Number(f[9], 0, kWayDesktop);
    if (!limit || !direction || !kind || !day || !hour || !days || !way)
        return std::nullopt;
    q.Limit = *limit;
    q.Direction = int(*direction);
    q.PeriodKind = int(*kind);
    q.StartDay = int(*day);
    q.StartHour = int(*hour);
    q.Days = int(*days);
    q.Way = int(*way);
    if (!f[6].isEmpty()) {
        q.StartDate = QDate::fromString(f[6], Qt::ISODate);
        if (!q.StartDate.isValid())
            return std::nullopt;
    }
    // Drops the default 80, 90, 100, which would otherwise mix with the stored levels.
    q.Levels.clear();
    for (const QString& item : f[8].split(kListSeparator, Qt::SkipEmptyParts)) {
        const auto level = Number(item, 1, kMaxLevel);
        if (!level)
            return std::nullopt;
        q.Levels.push_back(int(*level));
    }
    // Stored levels may come in any order or repeated: "90,80,90" becomes 80, 90. LevelsReached
    // relies on this order for its own result.
    std::sort(q.Levels.begin(), q.Levels.end());
    q.Levels.erase(std::unique(q.Levels.begin(), q.Levels.end()), q.Levels.end());
    if (q.Levels.empty())
        return std::nullopt;
    q.WayParam = Unescape(f[10]);
    q.MeteredOnly = f[11] == u"1";
    for (const QString& item : f[12].split(kListSeparator, Qt::SkipEmptyParts))
        q.Networks << Unescape(item);
    if (q.PeriodKind == qpDays && !q.StartDate.isValid())
        return std::nullopt;
    return q;
}

// Builds the wall time in the zone, then handles the two clock changes: an hour that does not
// exist moves forward, an hour that exists twice takes its first occurrence.
QDateTime LocalMoment(QDate date, int hour, const QTimeZone& zone) {
    const QDateTime wanted(date, QTime(hour, 0), zone);
    if (!wanted.isValid()) {
        // Skipped by a change to summer time: the first minute after the gap.
        for (int minute = 1; minute <= 24 * 60; ++minute) {
            // UTC serves here as a calendar without clock changes, so adding minutes rolls cleanly
            // over midnight; the date and time it yields are then tried as wall time in the zone.
            // For a gap from 02:00 to 03:00 and hour 2, minute 60 gives 03:00.
            const QDateTime t = QDateTime(date, QTime(hour, 0), Qt::UTC).addSecs(minute * 60);
            const QDateTime local(t.date(), t.time(), zone);
            if (local.isValid())
                return local;
        }
        return QDateTime(date, QTime(0, 0), zone);
    }
    // A wall time that occurs twice (the change back): keep the earlier one.
    for (int back : {3600, 1800, 7200}) {
        // Steps back in real time. If 02:00 occurs twice and wanted is the second, one hour
        // earlier the clock also shows 02:00 and that instant is taken; on an ordinary day it
        // shows 01:00 and nothing matches.
        const QDateTime earlier = wanted.addSecs(-back);
        const QDateTime shown = earlier.toTimeZone(zone);
        if (shown.date() == date && shown.time() == QTime(hour, 0))
            return earlier.toTimeZone(zone);
    }
    return wanted;
}

// Each kind first picks the latest start date not after today, then goes back one period if
// today's start hour is still to come. With start hour 6, 05:00 on the 10th belongs to the period
// from the 9th at 06:00 to the 10th at 06:00.
TQuotaPeriod PeriodAt(const TQuota& q, const QDateTime& now) {
    const QTimeZone zone = now.timeZone();
    const QDateTime local = now.toTimeZone(zone);
    const QDate today = local.date();
    const int hour = std::clamp(q.StartHour, 0, 23);
    auto at = [&](QDate d) { return LocalMoment(d, hour, zone); };

    QDate start;
    QDate end;
    switch (q.PeriodKind) {
    case qpDay:
        start = today;
        if (now < at(start))
            start = start.addDays(-1);
        end = start.addDays(1);
        break;
    case qpWeek: {
        const int first = std::clamp(q.StartDay, 1, 7);
        // Days since the last first day of the week, 0 to 6. On a Wednesday (3) with Monday (1) it
        // is 2; with Sunday (7) it is (3 - 7 + 7) % 7 = 3.
        start = today.addDays(-((today.dayOfWeek() - first + 7) % 7));
        if (now < at(start))
            start = start.addDays(-7);
        end = start.addDays(7);
        break;
    }
    case qpDays: {
        const QDate origin = q.StartDate.isValid() ? q.StartDate : today;
        const int length = std::clamp(q.Days, 1, kMaxDays);
        // Whole periods between the origin and today, by calendar days so that no clock
        // change shifts them; floor also before the origin.
        const qint64 days = origin.daysTo(today);
        // Integer division cuts toward zero, so negative counts are rounded up before the sign is
        // put back. With length 30, one day before the origin gives -((1 + 29) / 30) = -1, a start
        // 30 days before the origin.
        qint64 k = days >= 0 ? days / length : -((-days + length - 1) / length);
        start = origin.addDays(k * length);
        if (now < at(start))
            start = start.addDays(-length);
        end = start.addDays(length);
        break;
    }
    case qpMonth:
    default: {
        const int day = std::clamp(q.StartDay, 1, 28);
        // A day of at most 28 exists in every month, so addMonths never has to shorten it.
        start = QDate(today.year(), today.month(), day);
        if (now < at(start))
            start = start.addMonths(-1);
        end = start.addMonths(1);
        break;
    }
    }
    // Both ends are converted separately, so a one-day period may last 23 or 25 real hours across
    // a clock change.
    return {at(start), at(end)};
}

TQuotaProjection Project(int64_t limit, int64_t used, const TQuotaPeriod& period,
                         const QDateTime& now) {
    TQuotaProjection p;
    p.Used = std::max<int64_t>(0, used);
    p.Limit = limit;
    const double length = double(period.Start.secsTo(period.End));
    // A now before the period counts as no time elapsed, one after it as the full length.
    const double elapsed = std::clamp(double(period.Start.secsTo(now)), 0.0, length);
    if (elapsed <= 0 || length <= 0) {
        p.ProjectedEnd = p.Used;
    } else {
        const double projected = std::round(double(p.Used) * length / elapsed);
        // Converting a double beyond the int64_t range is undefined, so the value is capped before
        // the cast. Rounding never takes the projection below what is already used.
        p.ProjectedEnd = projected >= 9.0e18 ? std::numeric_limits<int64_t>::max()
                                             : std::max(p.Used, int64_t(projected));
    }
    if (p.Used > 0 && limit > 0 && elapsed > 0) {
        // Same pace, solved for time: 100 used after 10 of 30 days projects 300, and a limit of
        // 200 is reached on day 20. When the limit is already passed, this is less than elapsed
        // and gives a past moment.
        const double reachedAt = elapsed * double(limit) / double(p.Used);
        if (reachedAt <= length)
            p.LimitReached = period.Start.addSecs(qint64(std::ceil(reachedAt)));
    }
    return p;
}

std::vector<int> LevelsReached(const TQuota& q, int64_t used) {
    std::vector<int> reached;
    // With a limit of 0 the test in Reached would hold for any level, so no limit means no levels.
    if (q.Limit <= 0)
        return reached;
    for (int level : q.Levels)
        if (Reached(used, q.Limit, level))
            reached.push_back(level);
    return reached;
}

int64_t QuotaAmount(const TQuota& q, int64_t in, int64_t out) {
    switch (q.Direction) {
    case qdIn:
        return in;
    case qdOut:
        return out;
    // qdBoth and any unknown direction count both amounts.
    default:
        return in + out;
    }
}

} // namespace skv
