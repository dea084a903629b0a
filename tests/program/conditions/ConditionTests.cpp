/*
 * Tests conditions from their stored text to the notification they cause. ConditionsFromText and
 * ConditionsToText convert a list to and from fields separated by bars, IsMet compares measures
 * with one condition, ConditionText and AchievedText word it, and CheckConditions goes through a
 * subject's list and posts an event for a condition that is met. IsMet and CheckConditions change
 * the conditions they are given: a duration is tracked in DuringSince, and a condition marked Once
 * is disabled after it fires. The order and number of calls in a test therefore matter, as does
 * the manual clock.
 */
#include "program/conditions/ConditionCheck.h"
#include "program/platform/Clock.h"
#include "program/platform/PostedEvents.h"
#include "tests/program/notify/NotifyTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <ctime>

namespace skv {
namespace {

using namespace std::chrono_literals;

// The fields from Way to Units stand in the order of the stored text: way, its parameter, measured
// value, kind, two limits, once, enabled, units.
struct TStoredCase {
    const char* Name;
    const char* Text;
    int Count;
    // The first condition read, when Count > 0.
    int Way = 0;
    const char* WayParam = "";
    int Param = 0, Kind = 0;
    int64_t Value1 = 0, Value2 = 0;
    bool Once = false, Enabled = false;
    int Units = 0;
};

TEST(ConditionStoredFormTest, ReadsTheStoredText) {
    // A condition takes nine fields, and a remainder with fewer is dropped; only the bar after the
    // very last field may be missing. Unreadable text gives way 1, limit -1, false and unit 0. An
    // empty measured value or a kind of 99999, too large for 16 bits, drops the condition, yet its
    // nine fields are still consumed, so the next one is read from the right place.
    const TStoredCase cases[] = {
        {"default with a caption", "1|Skyvane|2|2|1048576|2097152|1|1|2|", 1, 1, "Skyvane", 2, 2,
         1048576, 2097152, true, true, 2},
        {"truncated last condition", "0|ding.wav|1|0|10|20|0|1|0|6|/bin/true|3|", 1, 0, "ding.wav",
         1, 0, 10, 20, false, true, 0},
        {"last field without its bar", "6|run|0|4|5|30|0|0|3", 1, 6, "run", 0, 4, 5, 30, false,
         false, 3},
        {"fewer than nine fields", "1|Skyvane|2|2", 0},
        {"blanks and line breaks between conditions",
         "  1|a|0|2|1|2|1|1|2|\r\n 1|b|0|2|1|2|1|1|2|  ", 2, 1, "a", 0, 2, 1, 2, true, true, 2},
        {"unreadable numbers take their defaults", "x|p|3|1|big|7|yes|1|z|", 1, 1, "p", 3, 1, -1, 7,
         false, true, 0},
        {"a condition without a measured value is skipped, the next one read",
         "1|bad||2|1|2|1|1|2|1|good|1|5|1|2|1|1|1|", 1, 1, "good", 1, 5, 1, 2, true, true, 1},
        {"a kind out of its number range is skipped", "1|bad|0|99999|1|2|1|1|2|", 0},
        {"empty text", "   ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TConditionList list = ConditionsFromText(QString::fromUtf8(c.Text));
        ASSERT_EQ(int(list.size()), c.Count);
        if (c.Count == 0)
            continue;
        const TCondition& f = *list.front();
        EXPECT_EQ(f.Way, c.Way);
        EXPECT_EQ(f.WayParam, QString::fromUtf8(c.WayParam));
        EXPECT_EQ(f.Param, c.Param);
        EXPECT_EQ(f.Kind, c.Kind);
        EXPECT_EQ(f.Value1, c.Value1);
        EXPECT_EQ(f.Value2, c.Value2);
        EXPECT_EQ(f.Once, c.Once);
        EXPECT_EQ(f.Enabled, c.Enabled);
        EXPECT_EQ(f.Units, c.Units);
        // The start of a duration is not part of the stored text, so a condition just read has no
        // clock running; -1 marks that.
        EXPECT_EQ(f.DuringSince, -1);
    }
}

TEST(ConditionStoredFormTest, WritesNineFieldsEachWithItsBar) {
    // The first condition is left at its defaults apart from WayParam, so the expected text also
    // pins those defaults: more than 1048576 bytes received and sent, once, enabled, shown in MB.
    TConditionList list{std::make_shared<TCondition>(), std::make_shared<TCondition>()};
    list[0]->WayParam = QStringLiteral("Skyvane");
    list[1]->Way = nwExecute;
    list[1]->WayParam = QStringLiteral("/usr/bin/logger");
    list[1]->Kind = ckLessDuring;
    list[1]->Value1 = -5;
    // Larger than 32 bits can hold, so a narrower conversion on the way to the text would show.
    list[1]->Value2 = 9000000000;
    list[1]->Once = false;
    list[1]->Enabled = false;
    list[1]->Units = 0;
    EXPECT_EQ(ConditionsToText(list), QStringLiteral("1|Skyvane|0|2|1048576|2097152|1|1|2|"
                                                     "6|/usr/bin/logger|0|4|-5|9000000000|0|0|0|"));
}

TEST(ConditionStoredFormTest, BarsAndPercentsInTheParameterKeepTheFieldsInPlace) {
    TConditionList list{std::make_shared<TCondition>(), std::make_shared<TCondition>()};
    // Holds the separator, a literal %7C and a lone percent sign. They must come back unchanged,
    // so an escaped bar and a typed %7C have to stay distinct in the text.
    list[0]->WayParam = QStringLiteral("a|b|c %7C 100%");
    list[0]->Value1 = 77;
    list[1]->WayParam = QStringLiteral("second");
    const QString text = ConditionsToText(list);
    // Two conditions of nine fields give 18 bars; the two inside the parameter would make it 20 if
    // they were written as they are.
    EXPECT_EQ(text.count(u'|'), 18);
    const TConditionList back = ConditionsFromText(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->WayParam, list[0]->WayParam);
    EXPECT_EQ(back[0]->Value1, 77);
    EXPECT_EQ(back[1]->WayParam, QStringLiteral("second"));
}

struct TMetCase {
    const char* Name;
    TMeasures Measures;
    int16_t Param, Kind;
    int64_t Value1, Value2;
    int Units;
    bool Met;
};

TEST(ConditionIsMetTest, ComparesEachMeasuredValue) {
    // In order: received, sent, average speed and maximum speed, so the total is 600 + 500 = 1100.
    const TMeasures m{600, 500, 100, 250};
    constexpr int64_t MB = 1048576;
    // Between includes both limits, while less and more exclude theirs. Equal is exact in bytes
    // but otherwise compares two decimals in the chosen unit, with ties going to the even digit:
    // 128 / 1024 = 0.125 becomes 0.12 and matches 123 bytes (0.1201), not 133 (0.1299), while 384
    // bytes (0.375) become 0.38. An unknown unit is not equal even for the same number. In the
    // last row the halves add up to INT64_MAX - 1, which still fits and is one above the limit.
    const TMetCase cases[] = {
        {"between, at the minimum", m, cpReceived, ckBetween, 600, 700, 0, true},
        {"between, at the maximum", m, cpReceived, ckBetween, 500, 600, 0, true},
        {"between, one below", m, cpReceived, ckBetween, 601, 700, 0, false},
        {"between, one above", m, cpReceived, ckBetween, 500, 599, 0, false},
        {"less, equal is not less", m, cpSent, ckLess, 500, 0, 0, false},
        {"less", m, cpSent, ckLess, 501, 0, 0, true},
        {"more, equal is not more", m, cpTotal, ckMore, 1100, 0, 0, false},
        {"more, received plus sent", m, cpTotal, ckMore, 1099, 0, 0, true},
        {"average speed", m, cpAverageSpeed, ckMore, 99, 0, 0, true},
        {"maximum speed", m, cpMaxSpeed, ckLess, 250, 0, 0, false},
        {"equal in bytes is exact", m, cpReceived, ckEqual, 601, 0, 0, false},
        {"equal 1.5 MB", {1572864, 0, 0, 0}, cpReceived, ckEqual, 3 * MB / 2, 0, 2, true},
        {"one byte more still reads 1.50 MB",
         {1572865, 0, 0, 0},
         cpReceived,
         ckEqual,
         3 * MB / 2,
         0,
         2,
         true},
        {"1.51 MB is not 1.50 MB",
         {1583350, 0, 0, 0},
         cpReceived,
         ckEqual,
         3 * MB / 2,
         0,
         2,
         false},
        {"12.5 KB rounds down to even 12", {128, 0, 0, 0}, cpReceived, ckEqual, 123, 0, 1, true},
        {"12.5 KB is not 12.99 KB", {128, 0, 0, 0}, cpReceived, ckEqual, 133, 0, 1, false},
        {"37.5 KB rounds up to even 38", {384, 0, 0, 0}, cpReceived, ckEqual, 389, 0, 1, true},
        {"37.5 KB is not 37.01 KB", {384, 0, 0, 0}, cpReceived, ckEqual, 379, 0, 1, false},
        {"equal in GB",
         {int64_t(5) << 30, 0, 0, 0},
         cpReceived,
         ckEqual,
         (int64_t(5) << 30) + 1,
         0,
         3,
         true},
        {"equal with an unknown unit", m, cpReceived, ckEqual, 600, 0, 4, false},
        {"unknown kind", m, cpReceived, 6, 0, 0, 0, false},
        {"huge totals do not overflow",
         {INT64_MAX / 2, INT64_MAX / 2, 0, 0},
         cpTotal,
         ckMore,
         INT64_MAX - 2,
         0,
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TCondition cond;
        cond.Param = c.Param;
        cond.Kind = c.Kind;
        cond.Value1 = c.Value1;
        cond.Value2 = c.Value2;
        cond.Units = c.Units;
        const TMetResult r = IsMet(c.Measures, &cond);
        EXPECT_EQ(r.Met, c.Met);
        // The measured value is returned whether or not the condition is met, and for an unknown
        // kind as well.
        EXPECT_EQ(r.Value, MeasuredValue(c.Measures, c.Param));
    }
}

TEST(ConditionIsMetTest, MissingOrDisabledConditionIsNotMet) {
    const TMeasures m{10, 0, 0, 0};
    EXPECT_FALSE(IsMet(m, nullptr).Met);
    TCondition c;
    c.Kind = ckMore;
    c.Param = cpReceived;
    // 10 received bytes are more than 0, so this condition would be met if it were enabled; the
    // result hangs on Enabled alone.
    c.Value1 = 0;
    c.Enabled = false;
    EXPECT_FALSE(IsMet(m, &c).Met);
}

// Puts a manual clock in place of the real one, so that durations pass only through Advance.
class ConditionDuringTest : public ::testing::Test {
protected:
    TManualClock FClock;
    void SetUp() override { SetClock(&FClock); }
    void TearDown() override { SetClock(nullptr); }
};

TEST_F(ConditionDuringTest, FiresAfterTheDurationAndStartsAgain) {
    TCondition c;
    c.Param = cpAverageSpeed;
    c.Kind = ckLessDuring;
    c.Value1 = 1000;
    c.Value2 = 10;
    // An average speed of 10 stays below the limit of 1000 in every step, so only the elapsed time
    // decides.
    const TMeasures low{0, 0, 10, 0};
    struct TStep {
        std::chrono::milliseconds Advance;
        bool Met;
    };
    // Elapsed seconds round to the nearest, halves to even: 9.5 s counts as 10.
    const TStep steps[] = {
        {0ms, false},    // the clock starts
        {9400ms, false}, // 9.4 s
        {100ms, true},   // 9.5 s: fires, the clock stops
        {500ms, false},  // starts again
        {9000ms, false}, // 9.0 s
        {1500ms, true},  // 10.5 s rounds to 10
    };
    // After firing, the clock starts again at the next check and not at the moment of firing.
    // Counted from the firing, the fifth step would be at 0.5 + 9.0 = 9.5 s and would fire
    // already.
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        FClock.Advance(steps[i].Advance);
        // Called exactly once per step, because a call can itself start or stop the clock.
        EXPECT_EQ(IsMet(low, &c).Met, steps[i].Met);
    }
}

TEST_F(ConditionDuringTest, AValueThatStopsHoldingResetsTheClock) {
    TCondition c;
    c.Param = cpReceived;
    c.Kind = ckMoreDuring;
    c.Value1 = 100;
    c.Value2 = 5;
    const TMeasures above{101, 0, 0, 0};
    const TMeasures equal{100, 0, 0, 0};
    EXPECT_FALSE(IsMet(above, &c).Met);
    FClock.Advance(4s);
    EXPECT_FALSE(IsMet(equal, &c).Met); // equal does not hold for MORE: reset
    EXPECT_EQ(c.DuringSince, -1);
    FClock.Advance(2s);
    // Without the reset this check would come 4 + 2 = 6 s after the first one and would already
    // exceed the 5 s limit. Counted from here, 4 s is too short and 5 s is enough.
    EXPECT_FALSE(IsMet(above, &c).Met); // starts again here
    FClock.Advance(4s);
    EXPECT_FALSE(IsMet(above, &c).Met);
    FClock.Advance(1s);
    EXPECT_TRUE(IsMet(above, &c).Met);
}

TEST(ConditionTextTest, DescribesEachKindInItsUnit) {
    test::EnsureApp();
    struct TTextCase {
        int16_t Param, Kind;
        int64_t Value1, Value2;
        int Units;
        int64_t Current;
        const char* Condition;
        const char* Achieved;
    };
    constexpr int64_t MB = 1048576;
    // Speeds are kept in bytes and shown in bits, so 128 with the KB unit reads 128 * 8 / 1024 =
    // 1.00 kbps. The kinds with a duration leave the current value out of the achieved text. An
    // unknown measured value gets an empty name, and an unknown kind makes both texts empty.
    const TTextCase cases[] = {
        {cpReceived, ckBetween, MB, 2 * MB, 2, 3 * MB / 2,
         "When 'Received data' is between 1.00 MB and 2.00 MB",
         "'Received data' = 1.50 MB which is between 1.00 MB and 2.00 MB"},
        {cpSent, ckLess, 2048, 0, 1, 1024, "When 'Sent data' is less than 2.00 KB",
         "'Sent data' = 1.00 KB which is less than 2.00 KB"},
        {cpTotal, ckMore, 1048576, 0, 0, 2000000,
         "When 'Received and sent' is more than 1048576 bytes",
         "'Received and sent' = 2000000 bytes which is more than 1048576 bytes"},
        {cpAverageSpeed, ckEqual, 128, 0, 1, 128, "When 'Average speed' is equal to 1.00 kbps",
         "'Average speed' = 1.00 kbps which is equal to 1.00 kbps"},
        {cpMaxSpeed, ckLessDuring, 1, 30, 0, 0,
         "When 'Maximum speed' is less than 8 bps during 30 seconds",
         "'Maximum speed' is less than 8 bps during 30 seconds"},
        {cpMaxSpeed, ckMoreDuring, MB, 10, 2, 0,
         "When 'Maximum speed' is more than 8.00 mbps during 10 seconds",
         "'Maximum speed' is more than 8.00 mbps during 10 seconds"},
        {9, ckMore, 0, 0, 0, 5, "When '' is more than 0", "'' = 5 bytes which is more than 0"},
        {cpReceived, 8, 0, 0, 0, 0, "", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Condition);
        TCondition c;
        c.Param = t.Param;
        c.Kind = t.Kind;
        c.Value1 = t.Value1;
        c.Value2 = t.Value2;
        c.Units = t.Units;
        EXPECT_EQ(ConditionText(c), QString::fromUtf8(t.Condition));
        EXPECT_EQ(AchievedText(c, t.Current), QString::fromUtf8(t.Achieved));
    }
}

// Fixes the time zone as well as the clock, since the notification text contains a local time that
// is compared below.
class CheckConditionsTest : public ::testing::Test {
protected:
    TManualClock FClock;
    test::TEventCatcher FMain;
    void SetUp() override {
        test::EnsureApp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        FClock.SetNow(std::chrono::system_clock::from_time_t(1780000496)); // 2026-05-28 20:34:56
        SetClock(&FClock);
    }
    void TearDown() override {
        SetClock(nullptr);
        ::unsetenv("TZ");
        ::tzset();
    }
    // CheckConditions posts its events, so they reach the catcher only when the queue is delivered
    // here. The returned list holds what has been caught since the test began.
    std::vector<test::TCaught> Posted() {
        QCoreApplication::sendPostedEvents(&FMain);
        return FMain.Events;
    }
};

TEST_F(CheckConditionsTest, AOnceConditionNotifiesOnceAndIsThenDisabled) {
    auto once = std::make_shared<TCondition>();
    once->Param = cpReceived;
    once->Value1 = 1048576;
    auto quiet = std::make_shared<TCondition>();
    quiet->Param = cpSent;
    // The condition that is not met comes first, which shows that the check goes on past it.
    // Nothing was sent, so it does not fire and stays enabled although it is marked Once by
    // default.
    TConditionList list{quiet, once};
    const TConditionSubject subject{42, QStringLiteral("Net"), {2097152, 0, 0, 0}, &list};

    EXPECT_EQ(CheckConditions(subject, &FMain), 1);
    EXPECT_FALSE(once->Enabled);
    EXPECT_TRUE(quiet->Enabled);
    // The measures have not changed; the count drops to 0 because the first check disabled the
    // condition.
    EXPECT_EQ(CheckConditions(subject, &FMain), 0);

    const auto events = Posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, WM_NOTIFY_CONDITION);
    EXPECT_EQ(events[0].WParam, 42);
    // The event carries the condition's number, and the subject's 42 travels in WParam.
    EXPECT_EQ(uint64_t(events[0].LParam), once->Number());
    const QStringList lines = events[0].Text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 2);
    // Only the year and the closing time are checked, which leaves the order and style of the date
    // open.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("2026"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("20:34:56"))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral(
                            "Diagram 'Net': 'Received data' = 2.00 MB which is more than 1.00 MB"));
}

TEST_F(CheckConditionsTest, AConditionThatStaysOnNotifiesEachTimeAndTheLogGetsItsExtraLine) {
    auto c = std::make_shared<TCondition>();
    c->Once = false;
    c->Way = nwEventLog;
    c->WayParam = QStringLiteral("check the uplink");
    TConditionList list{c};
    // The condition keeps its default measured value, the total, so 0 received and 3145728 sent
    // bytes make 3.00 MB.
    const TConditionSubject subject{7, QStringLiteral("Up"), {0, 3145728, 0, 0}, &list};
    EXPECT_EQ(CheckConditions(subject, &FMain), 1);
    EXPECT_EQ(CheckConditions(subject, &FMain), 1);
    const auto events = Posted();
    ASSERT_EQ(events.size(), 2u);
    // For the event log way, WayParam is added as a line of its own after the message. The second
    // event is the one examined, so the repeat must carry the full text too.
    EXPECT_TRUE(events[1].Text.endsWith(
        QStringLiteral("'Received and sent' = 3.00 MB which is more than 1.00 MB\r\n"
                       "check the uplink")));
}

} // namespace
} // namespace skv
