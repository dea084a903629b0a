/*
 * Checks the conversion between system time and fractional local day numbers, and replacing the
 * current clock with one moved by hand.
 */
#include "program/platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace skv {
namespace {

TEST(ClockTest, DateTimeDaysFollowTheLocalCalendar) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    auto noon = std::chrono::system_clock::from_time_t(::mktime(&t));
    double days = ToDateTime(noon);
    // The whole part is the local date and .5 its noon; counted in UTC, where it is 11:00, the
    // result would be about 46371.458.
    EXPECT_DOUBLE_EQ(days, 46371.5); // 2026-12-15 12:00 local
    auto back = FromDateTime(days);
    EXPECT_NEAR(std::chrono::duration<double>(back - noon).count(), 0.0, 0.001);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    TManualClock clock;
    SetClock(&clock);
    EXPECT_EQ(Clock().MonotonicMs(), 0);
    clock.Advance(std::chrono::milliseconds(200));
    EXPECT_EQ(Clock().MonotonicMs(), 200);
    SetClock(nullptr);
    EXPECT_NE(&Clock(), &clock);
}

} // namespace
} // namespace skv
