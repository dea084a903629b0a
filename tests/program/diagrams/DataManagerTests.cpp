#include "program/diagrams/DataManager.h"

#include <gtest/gtest.h>

#include <limits>

namespace skv {
namespace {

constexpr TSampleView InOnly{true, false, false, 0};
constexpr TSampleView Both{true, true, false, 0};
constexpr TSampleView BothTray{true, true, true, 0};

// A history of the given length whose samples, oldest first, are (in, out) with interval 5.
TDataManager HistoryOf(int length, std::initializer_list<TSample> oldestFirst) {
    TDataManager h;
    h.SetLength(length);
    for (const TSample& s : oldestFirst)
        h.AddSample(s.In, s.Out);
    return h;
}

TEST(DataManagerTest, AddSampleStoresTheRateOfOneInterval) {
    struct Case {
        int Interval;
        int64_t In, Out;
        TSample Stored;
    };
    const int32_t max = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {5, 1000, 0, {1000, 0}}, // one second
        {1, 300, 0, {1500, 0}},  // 200 ms
        {2, 3, 1, {8, 2}},       // 7.5 and 2.5: halves to even
        {10, 5, 15, {2, 8}},     // 2.5 and 7.5
        {0, 700, 0, {700, 0}},   // a damaged interval counts as one second
        {-3, 700, 0, {700, 0}},
        {1, int64_t{1} << 40, -(int64_t{1} << 40), {max, std::numeric_limits<int32_t>::min()}},
        {3000, int64_t{1} << 42, 0, {max, 0}}, // 2^42 bytes in ten minutes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Interval);
        TDataManager h;
        h.SetInterval(c.Interval);
        h.AddSample(c.In, c.Out);
        EXPECT_EQ(h.SampleAt(0), c.Stored);
    }
}

TEST(DataManagerTest, TheRingKeepsTheNewest1203Samples) {
    TDataManager h;
    EXPECT_EQ(h.Pos(), -1);
    for (int i = 1; i <= 1204; ++i)
        h.AddSample(i, 0);
    EXPECT_EQ(h.Count(), 1203);
    EXPECT_EQ(h.Pos(), 0); // wrapped after slot 1202
    EXPECT_EQ(h.SampleAt(0).In, 1204);
    EXPECT_EQ(h.SampleAt(1202).In, 2); // sample 1 was overwritten
    EXPECT_EQ(h.SampleAt(1203), TSample{});
    EXPECT_EQ(h.SampleAt(-1), TSample{});

    h.SetLength(7);
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
    EXPECT_EQ(h.Pos(), -1);
    EXPECT_EQ(h.SampleAt(0), TSample{});
    EXPECT_EQ(h.Length(), 7);
}

TEST(DataManagerTest, AverageMaxAndSampleLeaving) {
    // Ages 0..4 hold 10, 20, 30, 40, 50.
    const TDataManager h = HistoryOf(4, {{50, 5}, {40, 4}, {30, 3}, {20, 2}, {10, 1}});
    EXPECT_EQ(h.Average(InOnly), 25); // over the newest four
    EXPECT_EQ(h.Max(InOnly), 50);     // one sample more than the average
    EXPECT_EQ(h.SampleLeaving(), (TSample{50, 5}));
    EXPECT_EQ(h.Average(Both), 28); // (100 + 10) / 4 = 27.5, halves to even
    EXPECT_EQ(h.Max(Both), 50);     // the larger direction
    EXPECT_EQ(h.Max(BothTray), 55); // the tray graph stacks them
    EXPECT_EQ(h.Max(TSampleView{false, true, false, 0}), 5);
    EXPECT_EQ(h.Max(TSampleView{false, false, false, 0}), 0);
    int64_t in = 0, out = 0;
    EXPECT_EQ(h.Sums(&in, &out), 110);
    EXPECT_EQ(in, 100);
    EXPECT_EQ(out, 10);
}

TEST(DataManagerTest, YoungShortAndEmptyHistories) {
    // Missing samples count as zero.
    EXPECT_EQ(HistoryOf(10, {{30, 0}, {30, 0}, {30, 0}}).Average(InOnly), 9);
    // Length 1: the newest sample itself, and the leaving one is age 1.
    const TDataManager one = HistoryOf(1, {{7, 0}, {9, 0}});
    EXPECT_EQ(one.Average(InOnly), 9);
    EXPECT_EQ(one.SampleLeaving(), (TSample{7, 0}));
    EXPECT_EQ(HistoryOf(2, {{7, 0}, {9, 0}}).SampleLeaving(), TSample{});

    TDataManager empty;
    empty.SetLength(80);
    EXPECT_EQ(empty.Average(Both), 0);
    EXPECT_EQ(empty.Max(Both), 0);
    EXPECT_EQ(empty.Sums(), 0);
    empty.Fill(Both, 80);
    EXPECT_EQ(empty.Display(), std::vector<TSample>(80));

    // Negative lengths from a damaged file read as nothing shown.
    const TDataManager negative = HistoryOf(-3, {{7, 7}});
    EXPECT_EQ(negative.Average(Both), 0);
    EXPECT_EQ(negative.Max(Both), 0);
    EXPECT_EQ(negative.Sums(), 0);
    EXPECT_EQ(negative.SampleLeaving(), TSample{});
}

TEST(DataManagerTest, SumsAndAveragesDoNotOverflow) {
    const int32_t max = std::numeric_limits<int32_t>::max();
    TDataManager h;
    h.SetLength(3);
    h.SetInterval(1);
    for (int i = 0; i < 3; ++i)
        h.AddSample(int64_t{1} << 40, int64_t{1} << 40); // clamped to the ring's range
    EXPECT_EQ(h.Sums(), int64_t{max} * 6);
    EXPECT_EQ(h.Average(Both), int64_t{max} * 2);
    EXPECT_EQ(h.Max(BothTray), int64_t{max} * 2);
}

// A history whose sample of age a is (100 + a, a), for ages 0 .. count - 1.
TDataManager ByAge(int length, int count) {
    TDataManager h;
    h.SetLength(length);
    for (int age = count - 1; age >= 0; --age)
        h.AddSample(100 + age, age);
    return h;
}

std::vector<int32_t> Ins(const TDataManager& h) {
    std::vector<int32_t> out;
    for (const TSample& s : h.Display())
        out.push_back(s.In);
    return out;
}

TEST(DataManagerTest, FillWithOneColumnPerSample) {
    TDataManager h = ByAge(5, 3);
    h.Fill(Both, 5);
    // Right-aligned, oldest first; the leading columns stay empty.
    EXPECT_EQ(Ins(h), (std::vector<int32_t>{0, 0, 102, 101, 100}));
    h = ByAge(4, 10);
    h.Fill(Both, 4);
    EXPECT_EQ(Ins(h), (std::vector<int32_t>{103, 102, 101, 100}));
}

TEST(DataManagerTest, FillGroupsSamplesPerColumnWithTheTickPhase) {
    // L = 32, N = 16: two samples per column; column k covers ages 2k - 1 + c and 2k + c with
    // c = TickCount mod 2, so a column's maximum is its older sample.
    for (int tickCount : {0, 1, 2, 3}) {
        SCOPED_TRACE(tickCount);
        TDataManager h = ByAge(32, 40);
        h.Fill(TSampleView{true, true, true, tickCount}, 16);
        ASSERT_EQ(h.Display().size(), 16u);
        for (int k = 1; k <= 16; ++k) {
            const int oldest = 2 * k + tickCount % 2;
            EXPECT_EQ(h.Display()[16 - k], (TSample{100 + oldest, oldest})) << "column " << k;
        }
    }
    // TickCount 0: column 1 covers ages 1 and 2; TickCount 1: ages 2 and 3.
    TDataManager h = ByAge(32, 40);
    h.Fill(TSampleView{true, true, true, 0}, 16);
    EXPECT_EQ(h.Display()[15].In, 102);
    h.Fill(TSampleView{true, true, true, 1}, 16);
    EXPECT_EQ(h.Display()[15].In, 103);

    // L = 5, N = 2: x = 2.5, three samples per column; reads beyond the history give zero.
    h = ByAge(5, 4);
    h.Fill(TSampleView{true, true, true, 0}, 2);
    EXPECT_EQ(Ins(h), (std::vector<int32_t>{0, 103})); // column 2: ages 4..6; column 1: 2..4
}

TEST(DataManagerTest, FillSpreadsOneSampleOverSeveralColumns) {
    TDataManager h = ByAge(2, 5);
    h.Fill(Both, 4); // x = 0.5: column k shows age ceil(k / 2) - 1
    EXPECT_EQ(Ins(h), (std::vector<int32_t>{101, 101, 100, 100}));
    h.Fill(Both, 0);
    EXPECT_TRUE(h.Display().empty());
    h.Fill(Both, -4);
    EXPECT_TRUE(h.Display().empty());
}

} // namespace
} // namespace skv
