// The viewer's periods and what it reads for one object and period.
#include "StatTestSupport.h"
#include "program/stats/StatPeriod.h"
#include "program/stats/StatViewData.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace skv::test {
namespace {

// Checks how viewer periods are worked out, changed and loaded, with every time held as a day
// count whose fraction is the time of day. The first tests call the period functions directly and
// compare them with day counts built by Day() or read back by Wall(). The later ones fill table
// files through raw SQLite and then call LoadStatistics on the same folder, so a table must have
// been created before rows go into it. The base fixture supplies the folder, the count manager and
// the store.
constexpr double kWednesday = 45000.5; // 15 March 2023, 12:00
constexpr double kMinute = 1.0 / 1440;

// Adds hours and minutes as plain fractions of a day, so 10:20 is 620/1440 after the date even on
// a day when the clocks change. Expected values therefore never depend on the local zone.
double Day(int y, int m, int d, int h = 0, int min = 0) {
    return DateToDay(QDate(y, m, d)) + h / 24.0 + min * kMinute;
}

// FirstDay counts from Monday as 0. With Wednesday (2) as today, a week starting on Thursday (3)
// began 6 days back, on the 9th, while one starting on Sunday (6) began 3 days back, on the 12th.
TEST(StatPeriodTest, EachItemStartsWhereItsCalendarUnitStarts) {
    const double now = kWednesday + 35 * kMinute; // 12:35
    const struct {
        const char* Name;
        int Item;
        int FirstDay;
        double Start;
    } cases[] = {
        {"year", piYear, 0, Day(2023, 1, 1)},
        {"month", piMonth, 0, Day(2023, 3, 1)},
        {"week from Monday", piWeek, 0, Day(2023, 3, 13)},
        {"week from Sunday", piWeek, 6, Day(2023, 3, 12)},
        {"week from Wednesday: today", piWeek, 2, Day(2023, 3, 15)},
        {"week from Thursday: six days back", piWeek, 3, Day(2023, 3, 9)},
        {"day", piDay, 0, Day(2023, 3, 15)},
        {"hour", piHour, 0, Day(2023, 3, 15, 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TStatPeriod p = PeriodOfItem(c.Item, now, c.FirstDay, {});
        // The tolerance of 1e-9 days is under a tenth of a millisecond; it only absorbs rounding
        // in the sums of day fractions.
        EXPECT_NEAR(p.Start, c.Start, 1e-9);
        EXPECT_DOUBLE_EQ(p.End, now);
    }
    // The custom item hands back the given period as it is: neither bound is tied to now, which
    // lies far outside 1 to 2.
    const TStatPeriod custom{1, 2};
    EXPECT_EQ(PeriodOfItem(piCustom, now, 0, custom), custom);
}

// A day count as the wall clock reads it, worked out without any zone.
QString Wall(double days) {
    const double whole = std::floor(days);
    // Rounds rather than truncates, because a fraction such as 620/1440 may come back as slightly
    // less than 620 minutes and would then read 10:19.
    const int minutes = int(std::lround((days - whole) * 1440));
    return QDate(1899, 12, 30).addDays(qint64(whole)).toString(Qt::ISODate) +
           QTime(0, 0).addSecs(minutes * 60).toString(QStringLiteral(" HH:mm"));
}

// Days on which the clocks change: the bounds come from the calendar and the wall clock, not
// from time elapsed since a midnight that is an hour short or long, or that never happens.
TEST(StatPeriodTest, ItemsStartOnTheWallClockOnDaylightSavingDays) {
    // At 10:20 on Berlin's spring day only 9 h 20 min have passed since midnight, so an hour
    // counted from elapsed time would be one off. The 23:30 cases put the change between now and
    // the start of the day, week, month or year.
    const struct {
        const char* Zone;
        double Now;
        int Item;
        const char* Start;
    } cases[] = {
        // Berlin springs forward at 02:00 on 31 March 2024 and falls back on 27 October.
        {"Europe/Berlin", Day(2024, 3, 31, 10, 20), piHour, "2024-03-31 10:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 10, 20), piDay, "2024-03-31 00:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 23, 30), piYear, "2024-01-01 00:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 23, 30), piMonth, "2024-03-01 00:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 23, 30), piWeek, "2024-03-25 00:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 23, 30), piDay, "2024-03-31 00:00"},
        {"Europe/Berlin", Day(2024, 3, 31, 23, 30), piHour, "2024-03-31 23:00"},
        {"Europe/Berlin", Day(2024, 10, 27, 10, 20), piHour, "2024-10-27 10:00"},
        {"Europe/Berlin", Day(2024, 10, 27, 23, 30), piDay, "2024-10-27 00:00"},
        // Santiago springs forward at midnight on 8 September 2024: that day has no 00:00.
        {"America/Santiago", Day(2024, 9, 8, 10, 20), piYear, "2024-01-01 00:00"},
        {"America/Santiago", Day(2024, 9, 8, 10, 20), piMonth, "2024-09-01 00:00"},
        {"America/Santiago", Day(2024, 9, 8, 10, 20), piWeek, "2024-09-02 00:00"},
        {"America/Santiago", Day(2024, 9, 8, 10, 20), piDay, "2024-09-08 00:00"},
        {"America/Santiago", Day(2024, 9, 8, 10, 20), piHour, "2024-09-08 10:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Zone) + " " + Wall(c.Now).toStdString() + " item " +
                     std::to_string(c.Item));
        // Set before any conversion and undone at the end of each pass, so one case's zone does
        // not reach the next.
        TZoneForTest zone(c.Zone);
        const TStatPeriod p = PeriodOfItem(c.Item, c.Now, 0, {});
        EXPECT_EQ(Wall(p.Start), QString::fromLatin1(c.Start));
        EXPECT_DOUBLE_EQ(p.End, c.Now);
        // The conversion to a date and time must show the same calendar day and clock time as the
        // day count. In Wall()'s text the first 10 characters are the date and the time starts at
        // 11, after the space.
        EXPECT_EQ(DayToDateTime(c.Now).date(),
                  QDate::fromString(Wall(c.Now).left(10), Qt::ISODate));
        EXPECT_EQ(DayToDateTime(c.Now).time().toString(QStringLiteral("HH:mm")),
                  Wall(c.Now).mid(11));
    }
}

TEST(StatPeriodTest, CustomPeriodIsSwappedAndKeptBetweenFiveMinutesAnd549Days) {
    // An invalid start time or an absent end time switches the matching Use flag off. EndTime
    // still gets 00:00 then, so the flag alone tells a missing end time from a real midnight.
    auto input = [](QDate from, QTime fromTime, QDate to, std::optional<QTime> toTime) {
        TCustomPeriodInput in;
        in.StartDate = from;
        in.StartTime = fromTime;
        in.UseStartTime = fromTime.isValid();
        in.EndDate = to;
        in.EndTime = toTime.value_or(QTime(0, 0));
        in.UseEndTime = toTime.has_value();
        return in;
    };
    // Without an end time the period runs to the midnight after the end date.
    TStatPeriod p = CustomPeriod(input({2023, 3, 1}, QTime(), {2023, 3, 1}, std::nullopt));
    EXPECT_DOUBLE_EQ(p.Start, Day(2023, 3, 1));
    EXPECT_DOUBLE_EQ(p.End, Day(2023, 3, 2));
    // Reversed ends are swapped.
    p = CustomPeriod(input({2023, 3, 5}, QTime(8, 0), {2023, 3, 1}, QTime(10, 0)));
    // Each time stays with its own date when the ends are swapped: 10:00 belongs to the 1st and
    // 8:00 to the 5th.
    EXPECT_NEAR(p.Start, Day(2023, 3, 1, 10), 1e-9);
    EXPECT_NEAR(p.End, Day(2023, 3, 5, 8), 1e-9);
    // Two minutes become five around their middle.
    p = CustomPeriod(input({2023, 3, 1}, QTime(12, 0), {2023, 3, 1}, QTime(12, 2)));
    // 12:00 to 12:02 has its middle at 12:01, so the result runs from 11:58:30 to 12:03:30.
    EXPECT_NEAR(p.Length(), 5 * kMinute, 1e-9);
    EXPECT_NEAR((p.Start + p.End) / 2, Day(2023, 3, 1, 12, 1), 1e-9);
    // Two years become 549 days around their middle.
    p = CustomPeriod(input({2021, 1, 1}, QTime(), {2022, 12, 31}, std::nullopt));
    // With no end time the input ends at midnight on 1 January 2023, which makes 730 days; 90.5
    // come off each side.
    EXPECT_NEAR(p.Length(), 549, 1e-9);
    EXPECT_NEAR((p.Start + p.End) / 2, (Day(2021, 1, 1) + Day(2023, 1, 1)) / 2, 1e-9);
}

TEST(StatPeriodTest, ZoomAndScrollMoveThePeriod) {
    const TStatPeriod day{kWednesday - 0.5, kWednesday + 0.5};
    TStatPeriod p = ZoomIn(day, nullptr); // the middle third
    // The day runs from midnight to midnight, so its middle third is 8:00 to 16:00.
    EXPECT_NEAR(p.Start, day.Start + 1.0 / 3, 1e-9);
    EXPECT_NEAR(p.End, day.End - 1.0 / 3, 1e-9);
    const TStatPeriod selection{kWednesday, kWednesday + kMinute};
    p = ZoomIn(day, &selection); // to the selection, at least five minutes
    EXPECT_NEAR(p.Length(), 5 * kMinute, 1e-9);
    // The sum of the ends is twice the middle, so this checks that the one-minute selection grew
    // evenly on both sides, to 11:58 until 12:03.
    EXPECT_NEAR(p.Start + p.End, 2 * kWednesday + kMinute, 1e-9);
    // One whole length is added on each side, which triples the period around the same middle.
    EXPECT_EQ(ZoomOut(day), (TStatPeriod{day.Start - 1, day.End + 1}));

    // Zoom in needs two thirds of the period to be five minutes, or a selection.
    const TStatPeriod seven{0, 7 * kMinute}, eight{0, 8 * kMinute};
    // Two thirds of 7 minutes is about 4.67, too short without a selection; for 8 minutes it is
    // about 5.33.
    EXPECT_FALSE(CanZoomIn(seven, false));
    EXPECT_TRUE(CanZoomIn(seven, true));
    EXPECT_TRUE(CanZoomIn(eight, false));
    // Zoom out while three times the period stays within 549 days.
    EXPECT_TRUE(CanZoomOut({0, 183}));
    // Three times 200 is 600 days, over the limit, while 183 just above gives exactly 549 and is
    // still allowed.
    EXPECT_FALSE(CanZoomOut({0, 200}));

    // Both ends move by the same 0.4 days, so the length stays; the flag picks later or earlier.
    EXPECT_EQ(ShiftPeriod(day, 2, true), (TStatPeriod{day.Start + 0.4, day.End + 0.4}));
    EXPECT_EQ(ShiftPeriod(day, 2, false), (TStatPeriod{day.Start - 0.4, day.End - 0.4}));
}

class StatViewDataTest : public TStatTest {
protected:
    // The order matters: the base sets the folder and the statistics path, and OpenStore() calls
    // through Manager, which must exist by then.
    void SetUp() override {
        TStatTest::SetUp();
        Create();
        OpenStore();
    }
    // Reads the table files by folder and id, without going through Store, and with no cancel flag
    // or progress counter.
    TStatLoad LoadOf(int64_t id, TStatPeriod period, std::vector<int64_t> filters = {}) {
        TStatLoadRequest r;
        r.Folder = Folder;
        r.Id = id;
        r.Period = period;
        r.FilterIds = std::move(filters);
        return LoadStatistics(r);
    }
};

TEST_F(StatViewDataTest, RowsCarryTheirGuardedRatesAndTheScale) {
    // RawInsertAll opens the file without the flag to create it, so the table must be there first.
    ASSERT_TRUE(Store->CreateTable(42));
    const double t = kWednesday;
    ASSERT_TRUE(RawInsertAll(Table(42), {
                                            {t - 10 * kMinute, 1500, 3000000, 600, 7, 8},
                                            {t - 5 * kMinute, 1500, 1500, 3000, 1, 2},
                                            {t, 0, 999, 999, 1, 1}, // a period of 0: no rate
                                        }));
    // The last row lies exactly on the period's end and is expected too, so that bound is
    // inclusive.
    const TStatLoad load = LoadOf(42, {t - 1, t});
    ASSERT_EQ(load.State, TStatLoadState::Loaded);
    ASSERT_TRUE(load.HasRows);
    ASSERT_EQ(load.Rows.size(), 3u);
    // Period counts fifths of a second, so 1500 is 300 s.
    EXPECT_EQ(load.Rows[0].RateIn, 10000); // 3,000,000 bytes over 300 s
    EXPECT_EQ(load.Rows[0].RateOut, 2);
    EXPECT_EQ(load.Rows[1].RateOut, 10);
    EXPECT_EQ(load.Rows[2].RateIn, 0);
    EXPECT_EQ(load.Rows[2].RateOut, 0);
    // The scale here is the highest rate, 10000, plus 15 percent.
    EXPECT_EQ(load.Scale, 11500);
    // The row with a period of 0 has no rate but still counts in the totals.
    EXPECT_EQ(load.Totals.BytesIn, 3000000 + 1500 + 999);
    EXPECT_EQ(load.Totals.PacketsOut, 8 + 2 + 1);
}

TEST_F(StatViewDataTest, NothingToReadGivesOneEmptyRowAtTheStart) {
    ASSERT_TRUE(Store->CreateTable(42));
    ASSERT_TRUE(Store->CreateTable(43));
    ASSERT_TRUE(RawInsert(Table(43), {kWednesday, 1500, 10, 20, 1, 1}));
    // Ends a day before the only row of table 43. The loop thus covers an empty table, a table
    // with rows elsewhere and, with 777, no table.
    const TStatPeriod period{kWednesday - 2, kWednesday - 1};
    for (int64_t id : {42, 43, 777}) {
        SCOPED_TRACE(id);
        const TStatLoad load = LoadOf(id, period, {43, 777});
        EXPECT_EQ(load.State, id == 777 ? TStatLoadState::NoTable : TStatLoadState::Loaded);
        EXPECT_FALSE(load.HasRows);
        // HasRows is what tells this filler row from a real one, since Rows is not empty even when
        // nothing was found.
        ASSERT_EQ(load.Rows.size(), 1u);
        EXPECT_EQ(load.Rows[0].DropTime, period.Start);
        EXPECT_EQ(load.Rows[0].BytesIn, 0);
        EXPECT_EQ(load.Scale, 1);
        EXPECT_EQ(load.Totals.BytesIn, 0);
        // Rules without rows in the period, with and without a table, have no amount.
        ASSERT_EQ(load.FilterTotals.size(), 2u);
        EXPECT_FALSE(load.FilterTotals[0].has_value());
        EXPECT_FALSE(load.FilterTotals[1].has_value());
    }
    // Without a folder nothing is read, not even a table of that name in the working folder.
    TStatLoadRequest none;
    none.Id = 43;
    none.Period = {kWednesday - 1, kWednesday};
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Table 43 holds a row in this period, so a lookup relative to the working folder would find
    // it. The working folder belongs to the whole process and is put back before the result is
    // checked.
    std::filesystem::current_path(Folder);
    const TStatLoadState state = LoadStatistics(none).State;
    std::filesystem::current_path(cwd);
    EXPECT_EQ(state, TStatLoadState::NoTable);
    const TStatLoad rule = LoadOf(42, {kWednesday - 1, kWednesday}, {43});
    ASSERT_EQ(rule.FilterTotals.size(), 1u);
    // A rule's amount is both directions together: 10 bytes in plus 20 out.
    EXPECT_EQ(rule.FilterTotals[0], 30);
}

TEST_F(StatViewDataTest, DamagedTableIsReportedAndLeftForTheStore) {
    WriteFile(Table(42), "this is not a database at all, but it is long enough to look like one");
    const TStatLoad load = LoadOf(42, {kWednesday - 1, kWednesday}, {42});
    EXPECT_EQ(load.State, TStatLoadState::Damaged);
    EXPECT_FALSE(load.HasRows);
    // The same file is asked for as the object and as a rule; damage to a rule's table is listed
    // by id, apart from State.
    EXPECT_EQ(load.DamagedFilters, std::vector<int64_t>{42});
    EXPECT_TRUE(std::filesystem::exists(Table(42))); // untouched
}

TEST_F(StatViewDataTest, CancelStopsTheListing) {
    ASSERT_TRUE(Store->CreateTable(42));
    std::vector<TRawRow> rows;
    // One row a minute going back covers about a day and a half, well within the five days
    // requested below, so a full load must return all 2100.
    for (int i = 0; i < 2100; ++i)
        rows.push_back({kWednesday - i * kMinute, 300, 1, 1, 1, 1});
    ASSERT_TRUE(RawInsertAll(Table(42), rows));
    // Set before the load starts, so the outcome does not depend on timing between threads.
    std::atomic<bool> cancel{true};
    std::atomic<int> progress{0};
    TStatLoadRequest r;
    r.Folder = Folder;
    r.Id = 42;
    r.Period = {kWednesday - 5, kWednesday};
    EXPECT_EQ(LoadStatistics(r, &cancel, &progress).State, TStatLoadState::Cancelled);
    // The same request with the flag cleared must run to the end, so a cancelled load leaves
    // nothing behind that blocks the next one.
    cancel = false;
    const TStatLoad load = LoadStatistics(r, &cancel, &progress);
    EXPECT_EQ(load.Rows.size(), 2100u);
    EXPECT_EQ(progress.load(), 100);
}

} // namespace
} // namespace skv::test
