// skyvane_application_bytes_total: which applications get series of their own, and an
// "other" that stays a counter while applications move in and out of the top 20.
#include "driver/exporter/ApplicationCollector.h"

#include <gtest/gtest.h>

#include <map>

namespace skv::exporter {
namespace {

namespace cap = skv::capture;
using Clock = ApplicationRanking::Clock;
using std::chrono::minutes;

cap::ApplicationEntry Entry(uint64_t id, uint64_t in, uint64_t out, std::string path) {
    cap::ApplicationEntry e;
    e.cgroupId = id;
    e.bytesIn = in;
    e.bytesOut = out;
    e.path = std::move(path);
    return e;
}

// One cgroup per application, bytes in = bytes, bytes out = 1.
ApplicationsReading Reading(const std::map<std::string, uint64_t>& bytes, uint64_t start = 1) {
    ApplicationsReading r;
    r.daemonStart = start;
    r.entries.push_back(Entry(0, 7, 0, "other"));
    uint64_t id = 100;
    for (const auto& [name, b] : bytes)
        r.entries.push_back(Entry(id++, b, 1, "system.slice/" + name + ".service"));
    return r;
}

std::map<std::string, ApplicationSeries> ByName(const std::vector<ApplicationSeries>& s) {
    std::map<std::string, ApplicationSeries> out;
    for (const auto& x : s)
        out[x.application] = x;
    return out;
}

TEST(ApplicationRanking, TwentyBusiestGetSeriesAndTheRestAddUpUnderOther) {
    std::map<std::string, uint64_t> bytes;
    for (int i = 1; i <= 25; ++i)
        bytes["svc" + std::to_string(100 + i)] = uint64_t(i) * 1000;
    ApplicationsReading reading = Reading(bytes);
    // Two launches of one application add up under its key.
    reading.entries.push_back(Entry(900, 40000, 0, "user.slice/app-gnome-firefox-11.scope"));
    reading.entries.push_back(Entry(901, 50000, 0, "user.slice/app-gnome-firefox-12.scope"));
    ApplicationRanking ranking;
    const auto series = ranking.Update(reading, Clock::time_point{});
    ASSERT_EQ(series.size(), 21u);
    EXPECT_EQ(series.back().application, "other");
    const auto s = ByName(series);
    EXPECT_EQ(s.at("firefox").bytesIn, 90000u);
    EXPECT_FALSE(s.contains("svc106")); // the six smallest services
    EXPECT_TRUE(s.contains("svc107"));
    // "other": the daemon's own bucket and the six services left out.
    EXPECT_EQ(s.at("other").bytesIn, 7u + 21000u);
    EXPECT_EQ(s.at("other").bytesOut, 6u);
    const auto families = ApplicationFamilies(series);
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].name, "skyvane_application_bytes_total");
    EXPECT_EQ(families[0].metric.size(), 42u);
}

TEST(ApplicationRanking, TheLastHourDecidesAndOtherNeverGoesBack) {
    std::map<std::string, uint64_t> bytes;
    for (int i = 0; i < 20; ++i)
        bytes["busy" + std::to_string(10 + i)] = 1000000;
    bytes["late"] = 10;
    ApplicationRanking ranking;
    Clock::time_point t{};
    auto s = ByName(ranking.Update(Reading(bytes), t));
    EXPECT_FALSE(s.contains("late"));
    uint64_t other = s.at("other").bytesIn;
    // Over the next two hours only "late" and busy10 move; the other busy ones sit still.
    for (int m = 1; m <= 120; ++m) {
        bytes["late"] += 1000;
        bytes["busy10"] += 10;
        s = ByName(ranking.Update(Reading(bytes), t + minutes(m)));
        ASSERT_GE(s.at("other").bytesIn, other) << m;
        other = s.at("other").bytesIn;
    }
    // An hour on, idle busy29 (last by name among the idle) has made room for it.
    ASSERT_TRUE(s.contains("late"));
    EXPECT_EQ(s.at("late").bytesIn, 10u + 120000u);
    EXPECT_FALSE(s.contains("busy29"));
    EXPECT_TRUE(s.contains("busy10"));
    EXPECT_EQ(s.size(), 21u);
}

TEST(ApplicationRanking, ARestartedDaemonDoesNotTakeOtherBack) {
    std::map<std::string, uint64_t> bytes;
    for (int i = 0; i < 22; ++i)
        bytes["s" + std::to_string(10 + i)] = 5000 + uint64_t(i);
    ApplicationRanking ranking;
    const uint64_t before =
        ByName(ranking.Update(Reading(bytes, 1), Clock::time_point{})).at("other").bytesIn;
    for (auto& [name, b] : bytes)
        b = 3; // counted from zero again
    const auto after = ByName(ranking.Update(Reading(bytes, 2), Clock::time_point{} + minutes(1)));
    EXPECT_GE(after.at("other").bytesIn, before);
}

} // namespace
} // namespace skv::exporter
