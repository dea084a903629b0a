// Quota arithmetic with a held clock: period bounds in local time across month ends, a leap
// day and clock changes; the projection; warning levels; the stored text.
#include "program/conditions/Quota.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

const QTimeZone& Berlin() {
    static const QTimeZone zone("Europe/Berlin");
    return zone;
}

QDateTime At(int y, int m, int d, int h, int min = 0) {
    return QDateTime(QDate(y, m, d), QTime(h, min), Berlin());
}

TQuota Monthly(int day, int hour) {
    TQuota q;
    q.Enabled = true;
    q.Limit = 10'000'000'000;
    q.PeriodKind = qpMonth;
    q.StartDay = day;
    q.StartHour = hour;
    return q;
}

struct TPeriodCase {
    const char* Name;
    TQuota Quota;
    QDateTime Now;
    QDateTime Start;
    QDateTime End;
    qint64 Hours; // real length
};

TQuota Kind(int kind, int day, int hour, QDate date = {}, int days = 30) {
    TQuota q = Monthly(day, hour);
    q.PeriodKind = kind;
    q.StartDate = date;
    q.Days = days;
    return q;
}

TEST(QuotaPeriod, BoundsInLocalTime) {
    ASSERT_TRUE(Berlin().isValid());
    const TPeriodCase cases[] = {
        // The 15th at 06:00, across a month end.
        {"month, after the start", Monthly(15, 6), At(2026, 1, 20, 12), At(2026, 1, 15, 6),
         At(2026, 2, 15, 6), 31 * 24},
        {"month, across the year end", Monthly(15, 6), At(2026, 1, 2, 0), At(2025, 12, 15, 6),
         At(2026, 1, 15, 6), 31 * 24},
        {"month, an hour before the start", Monthly(15, 6), At(2026, 2, 15, 5), At(2026, 1, 15, 6),
         At(2026, 2, 15, 6), 31 * 24},
        {"month, at the start", Monthly(15, 6), At(2026, 2, 15, 6), At(2026, 2, 15, 6),
         At(2026, 3, 15, 6), 28 * 24},
        // A leap February holds 29 days.
        {"month, over a leap day", Monthly(15, 6), At(2028, 2, 29, 23), At(2028, 2, 15, 6),
         At(2028, 3, 15, 6), 29 * 24},
        // Summer time starts on 29 March 2026: that period is an hour short, and the next
        // change (25 October) makes one an hour long.
        {"month, spring change", Monthly(15, 6), At(2026, 3, 30, 6), At(2026, 3, 15, 6),
         At(2026, 4, 15, 6), 31 * 24 - 1},
        {"month, autumn change", Monthly(15, 6), At(2026, 11, 1, 6), At(2026, 10, 15, 6),
         At(2026, 11, 15, 6), 31 * 24 + 1},
        {"day", Kind(qpDay, 1, 6), At(2026, 3, 1, 5), At(2026, 2, 28, 6), At(2026, 3, 1, 6), 24},
        // 2026-03-02 is a Monday.
        {"week from Monday", Kind(qpWeek, 1, 0), At(2026, 3, 4, 12), At(2026, 3, 2, 0),
         At(2026, 3, 9, 0), 7 * 24},
        {"week from Sunday", Kind(qpWeek, 7, 0), At(2026, 3, 4, 12), At(2026, 3, 1, 0),
         At(2026, 3, 8, 0), 7 * 24},
        {"ten days from a date", Kind(qpDays, 1, 0, QDate(2026, 1, 1), 10), At(2026, 1, 25, 0),
         At(2026, 1, 21, 0), At(2026, 1, 31, 0), 10 * 24},
        {"ten days, before the date", Kind(qpDays, 1, 0, QDate(2026, 1, 1), 10),
         At(2025, 12, 25, 0), At(2025, 12, 22, 0), At(2026, 1, 1, 0), 10 * 24},
        // 02:00 does not exist on 29 March: that day's period begins when the gap ends.
        {"day at a skipped hour", Kind(qpDay, 1, 2), At(2026, 3, 29, 12),
         QDateTime(QDate(2026, 3, 29), QTime(3, 0), Berlin()), At(2026, 3, 30, 2), 23},
    };
    for (const TPeriodCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TQuotaPeriod p = PeriodAt(c.Quota, c.Now);
        EXPECT_EQ(p.Start, c.Start) << p.Start.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(p.End, c.End) << p.End.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(p.Start.secsTo(p.End), c.Hours * 3600);
    }
}

TEST(QuotaPeriod, RepeatedHourStartsAtItsFirstOccurrence) {
    // 02:30 occurs twice on 25 October 2026; the day period begins at the first (UTC 00:30).
    TQuota q = Kind(qpDay, 1, 2);
    const QDateTime now = QDateTime(QDate(2026, 10, 25), QTime(12, 0), Berlin());
    const TQuotaPeriod p = PeriodAt(q, now);
    EXPECT_EQ(p.Start.toUTC(), QDateTime(QDate(2026, 10, 25), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(p.Start.secsTo(p.End), 25 * 3600);
}

TEST(QuotaPeriod, ConsecutivePeriodsTouch) {
    // Walking a year in steps of five hours: every period ends where the next begins, and holds
    // now.
    const TQuota quotas[] = {Monthly(15, 6), Kind(qpWeek, 3, 2), Kind(qpDay, 1, 2),
                             Kind(qpDays, 1, 2, QDate(2026, 2, 27), 9)};
    for (const TQuota& q : quotas) {
        SCOPED_TRACE(QuotaToText(q).toStdString());
        QDateTime now = At(2026, 1, 1, 0);
        TQuotaPeriod last = PeriodAt(q, now);
        for (int i = 0; i < 366 * 24 / 5; ++i) {
            now = now.addSecs(5 * 3600);
            const TQuotaPeriod p = PeriodAt(q, now);
            ASSERT_LE(p.Start, now);
            ASSERT_GT(p.End, now);
            if (!(p == last)) {
                ASSERT_EQ(p.Start, last.End) << now.toString(Qt::ISODate).toStdString();
                last = p;
            }
        }
    }
}

TEST(QuotaProjection, TableOfCases) {
    // A 30-day period from 1 April 2026 00:00 (no clock change in it).
    const TQuotaPeriod period{At(2026, 4, 1, 0), At(2026, 5, 1, 0)};
    constexpr int64_t GB = 1'000'000'000;
    struct {
        int64_t Limit;
        int64_t Used;
        double Day; // days since the period began
        int64_t Projected;
        std::optional<double> ReachedDay; // days since the period began
    } const cases[] = {
        {30 * GB, 10 * GB, 10, 30 * GB, 30},           // on pace: reached at the very end
        {30 * GB, 15 * GB, 10, 45 * GB, 20},           // too fast
        {30 * GB, 5 * GB, 10, 15 * GB, std::nullopt},  // slow: not this period
        {30 * GB, 0, 10, 0, std::nullopt},             // nothing used
        {30 * GB, 30 * GB, 15, 60 * GB, 15},           // reached now
        {30 * GB, 40 * GB, 20, 60 * GB, 15},           // reached in the past
        {30 * GB, 1 * GB, 0.5, 60 * GB, 15},           // half a day in
        {30 * GB, 10 * GB, 30, 10 * GB, std::nullopt}, // the last moment
        {30 * GB, 10 * GB, 0, 10 * GB, std::nullopt},  // the first moment: no pace yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Used << " of " << c.Limit << " on day " << c.Day);
        const QDateTime now = period.Start.addSecs(qint64(c.Day * 86400));
        const TQuotaProjection p = Project(c.Limit, c.Used, period, now);
        EXPECT_EQ(p.ProjectedEnd, c.Projected);
        ASSERT_EQ(p.LimitReached.has_value(), c.ReachedDay.has_value());
        if (c.ReachedDay) {
            EXPECT_EQ(*p.LimitReached, period.Start.addSecs(qint64(*c.ReachedDay * 86400)));
        }
    }
}

TEST(QuotaProjection, UsesRealHoursAcrossAClockChange) {
    // The March period is 743 hours long: a pace of 1 MB an hour ends at 743 MB.
    const TQuota q = Monthly(15, 6);
    const QDateTime now = At(2026, 3, 31, 6); // 16 days, less the lost hour, in
    const TQuotaPeriod p = PeriodAt(q, now);
    const int64_t hours = p.Start.secsTo(now) / 3600;
    EXPECT_EQ(hours, 16 * 24 - 1);
    EXPECT_EQ(Project(1'000'000'000, hours * 1'000'000, p, now).ProjectedEnd, 743'000'000);
}

TEST(QuotaLevels, ReachedAtExactPercent) {
    TQuota q = Monthly(1, 0);
    q.Limit = 1000;
    EXPECT_EQ(LevelsReached(q, 799), std::vector<int>{});
    EXPECT_EQ(LevelsReached(q, 800), std::vector<int>{80});
    EXPECT_EQ(LevelsReached(q, 999), (std::vector<int>{80, 90}));
    EXPECT_EQ(LevelsReached(q, 5000), (std::vector<int>{80, 90, 100}));
    // No overflow near the largest limits.
    q.Limit = std::numeric_limits<int64_t>::max() / 2;
    EXPECT_EQ(LevelsReached(q, std::numeric_limits<int64_t>::max()).size(), 3u);

    EXPECT_EQ(QuotaAmount(q, 3, 4), 7);
    q.Direction = qdIn;
    EXPECT_EQ(QuotaAmount(q, 3, 4), 3);
    q.Direction = qdOut;
    EXPECT_EQ(QuotaAmount(q, 3, 4), 4);
}

TEST(QuotaText, RoundTripsEveryField) {
    TQuota q;
    q.Enabled = true;
    q.Limit = 53'687'091'200;
    q.Direction = qdOut;
    q.PeriodKind = qpDays;
    q.StartDay = 9;
    q.StartHour = 23;
    q.StartDate = QDate(2024, 2, 29);
    q.Days = 45;
    q.Levels = {50, 75, 100, 120};
    q.Way = 2;
    q.WayParam = QStringLiteral("me@example.org|%7C,x");
    q.MeteredOnly = true;
    q.Networks = {QStringLiteral("Hotel"), QStringLiteral("Caf\u00e9, 2nd|floor %")};
    const auto back = QuotaFromText(QuotaToText(q));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, q);
    EXPECT_EQ(ValidateQuota(q), TQuotaError::None);
}

TEST(QuotaText, UnreadableTextsGiveNoQuota) {
    const QString good = QuotaToText(Monthly(15, 6));
    ASSERT_TRUE(QuotaFromText(good));
    // A later version's extra field is ignored.
    EXPECT_TRUE(QuotaFromText(good + QStringLiteral("later|")));
    const QString bad[] = {
        QString(),
        QStringLiteral("Q2|") + good.mid(3), // a version this one does not know
        good.left(good.size() - 2),          // truncated
        QString(good).replace(QStringLiteral("|15|"), QStringLiteral("|29|")), // day 29
        QString(good).replace(QStringLiteral("80,90,100"), QStringLiteral("80,x")),
        QString(good).replace(QStringLiteral("80,90,100"), QString()),
        QString(good).replace(QStringLiteral("|10000000000|"), QStringLiteral("|-5|")),
    };
    for (const QString& text : bad)
        EXPECT_FALSE(QuotaFromText(text)) << text.toStdString();
}

TEST(QuotaText, ValidationNamesTheFieldInError) {
    struct {
        void (*Change)(TQuota&);
        TQuotaError Error;
    } const cases[] = {
        {[](TQuota& q) { q.Limit = 0; }, TQuotaError::Limit},
        {[](TQuota& q) { q.StartDay = 29; }, TQuotaError::StartDay},
        {[](TQuota& q) { q.StartHour = 24; }, TQuotaError::StartHour},
        {[](TQuota& q) { q.PeriodKind = qpWeek, q.StartDay = 8; }, TQuotaError::StartDay},
        {[](TQuota& q) { q.PeriodKind = qpDays; }, TQuotaError::StartDate},
        {[](TQuota& q) { q.PeriodKind = qpDays, q.StartDate = QDate(2026, 1, 1), q.Days = 0; },
         TQuotaError::Days},
        {[](TQuota& q) {
             q.Levels = {90, 80};
         },
         TQuotaError::Levels},
        {[](TQuota& q) { q.Levels = {}; }, TQuotaError::Levels},
    };
    for (const auto& c : cases) {
        TQuota q = Monthly(1, 0);
        c.Change(q);
        EXPECT_EQ(ValidateQuota(q), c.Error);
    }
}

} // namespace
} // namespace skv
