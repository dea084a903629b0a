// Sums and row listings over ranges of time.
#include "StatTestSupport.h"

namespace skv::test {
namespace {

// Checks the store's range queries against a table filled directly with known rows: sums, row
// listings, rates, and the reader kept between calls. Times are day numbers with the time of day
// as a fraction. A row carries its drop time, the end of its interval, and a period in 200 ms
// ticks that reaches back to the start; a range takes in the row when the two overlap, ends
// included.
constexpr int64_t kId = 42;
constexpr double kDay = 45000.0; // 15 March 2023

// At(12, 5) is 45000 + 43500 / 86400, about 45000.50347.
double At(int h, int m, int s = 0) {
    return kDay + (h * 3600 + m * 60 + s) / 86400.0;
}

class StatQueryTest : public TStatTest {
protected:
    void SetUp() override {
        TStatTest::SetUp();
        Create();
        OpenStore();
        ASSERT_TRUE(Store->CreateTable(kId));
    }
    // A failed assertion here leaves only this helper, and the test body runs on.
    void Insert(const TRawRow& row) { ASSERT_TRUE(RawInsert(Table(kId), row)); }
};

TEST_F(StatQueryTest, SumRangeCountsEveryRowThatOverlapsTheRange) {
    Insert({At(12, 5), 1500, 100, 10, 1, 2}); // covers 12:00-12:05
    Insert({At(12, 10), 1500, 20, 2, 3, 4});  // 12:05-12:10
    Insert({At(13, 0), 300, 3, 0, 5, 6});     // 12:59-13:00
    // 1500 ticks are five minutes, 300 one minute. Both ends count: from 11:55 to 12:00 takes the
    // first row because it starts at 12:00, giving 100, while 12:05:01 is past its drop time and
    // leaves 20.
    const struct {
        const char* Name;
        double From, To;
        int64_t BytesIn;
    } cases[] = {
        {"partly overlapped rows count whole", At(12, 4), At(12, 6), 120},
        {"range starts at the drop time", At(12, 5), At(12, 5, 30), 120},
        {"range ends where the interval starts", At(11, 55), At(12, 0), 100},
        {"a second after the drop time", At(12, 5, 1), At(12, 6), 20},
        {"a second before the interval", At(11, 0), At(11, 59, 59), 0},
        {"the whole day", kDay, kDay + 1, 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        StatTotals t;
        Store->SumRange(kId, t, c.From, c.To);
        EXPECT_EQ(t.BytesIn, c.BytesIn);
    }

    StatTotals t;
    Store->SumRange(kId, t, At(12, 0), At(13, 0));
    EXPECT_EQ(t.BytesIn, 123);
    EXPECT_EQ(t.BytesOut, 12);
    EXPECT_EQ(t.PacketsIn, 9);
    EXPECT_EQ(t.PacketsOut, 12);
    EXPECT_EQ(t.MaxPeriod, 1500);
    EXPECT_DOUBLE_EQ(t.LastDrop, At(13, 0));
    EXPECT_DOUBLE_EQ(t.FirstDrop, At(12, 5));
}

TEST_F(StatQueryTest, NothingToSumGivesZeros) {
    Insert({At(12, 5), 1500, 100, 10, 1, 2});
    auto zero = [](const StatTotals& t) {
        return t.MaxPeriod == 0 && t.PacketsIn == 0 && t.BytesIn == 0 && t.PacketsOut == 0 &&
               t.BytesOut == 0 && t.LastDrop == 0 && t.FirstDrop == 0;
    };
    StatTotals t;
    // A leftover value shows that SumRange clears the result even when it finds nothing.
    t.BytesIn = 99;
    Store->SumRange(kId, t, At(14, 0), At(15, 0)); // empty range
    EXPECT_TRUE(zero(t));
    t.BytesIn = 99;
    Store->SumRange(777, t, kDay, kDay + 1); // no such table
    EXPECT_TRUE(zero(t));
    EXPECT_FALSE(Store->TableExists(777)); // and none is made
    WriteFile(Table(kId), "not a database");
    t.BytesIn = 99;
    Store->SumRange(kId, t, kDay, kDay + 1);
    EXPECT_TRUE(zero(t));
}

TEST_F(StatQueryTest, RowsAreListedInOrderOfDropTime) {
    Insert({At(12, 10), 1500, 20, 2, 3, 4});
    Insert({At(9, 0), 300, 1, 1, 1, 1});
    Insert({At(12, 5), 1500, 100, 10, 1, 2});
    StatRow row;
    // OpenRows already fills the record with the first row, so two rows need one NextRow. The 9:00
    // row lies outside the range.
    ASSERT_EQ(Store->OpenRows(kId, row, At(12, 0), At(13, 0)), 2);
    EXPECT_DOUBLE_EQ(row.DropTime, At(12, 5));
    EXPECT_EQ(row.Period, 1500);
    EXPECT_EQ(row.BytesIn, 100);
    EXPECT_EQ(row.BytesOut, 10);
    EXPECT_EQ(row.PacketsIn, 1);
    EXPECT_EQ(row.PacketsOut, 2);
    ASSERT_TRUE(Store->NextRow());
    EXPECT_DOUBLE_EQ(row.DropTime, At(12, 10));
    EXPECT_EQ(row.BytesIn, 20);
    EXPECT_EQ(row.PacketsOut, 4);
    EXPECT_FALSE(Store->NextRow()); // past the end the record stays as it was
    EXPECT_EQ(row.BytesIn, 20);
    Store->CloseRows();
    EXPECT_FALSE(Store->NextRow());

    StatRow none;
    EXPECT_EQ(Store->OpenRows(kId, none, At(20, 0), At(21, 0)), 0);
    EXPECT_EQ(Store->OpenRows(777, none, kDay, kDay + 1), 0);
    EXPECT_FALSE(Store->NextRow());
}

TEST_F(StatQueryTest, RowsWithoutAPeriodGiveNoRate) {
    Insert({At(12, 0), 0, 5000, 0, 1, 0});
    // A negative period puts the computed start after the drop time, here by 5 seconds, at
    // 12:01:05; the range of the whole day still includes it.
    Insert({At(12, 1), -25, 5000, 0, 1, 0});
    StatRow row;
    ASSERT_EQ(Store->OpenRows(kId, row, kDay, kDay + 1), 2);
    EXPECT_EQ(StatRate(row.BytesIn, row.Period), 0);
    ASSERT_TRUE(Store->NextRow());
    EXPECT_EQ(StatRate(row.BytesIn, row.Period), 0);
    StatTotals t;
    Store->SumRange(kId, t, kDay, kDay + 1);
    // The larger of 0 and -25 is 0, so the sum has no period to divide by either.
    EXPECT_EQ(StatRate(t.BytesIn, t.MaxPeriod), 0);
    EXPECT_EQ(StatRate(1500, 1500), 5); // 1500 bytes in 5 minutes
    EXPECT_EQ(StatRate(1000, 1), 5000); // one tick is 200 ms
}

// The store keeps a table's reader open between queries: it sees rows written since, and a file
// put in the table's place (a backup copied back) is read anew.
TEST_F(StatQueryTest, KeptReadersSeeNewRowsAndReplacedFiles) {
    Insert({At(12, 5), 1500, 100, 10, 1, 2});
    StatTotals t;
    Store->SumRange(kId, t, kDay, kDay + 1);
    EXPECT_EQ(t.BytesIn, 100);
    Insert({At(13, 0), 300, 5, 0, 0, 0});
    Store->SumRange(kId, t, kDay, kDay + 1);
    EXPECT_EQ(t.BytesIn, 105);

    std::filesystem::create_directory(Dir / "backup");
    const std::filesystem::path copy = StatTableFile(Dir / "backup", kId);
    std::filesystem::copy_file(Table(kId), copy);
    // The extra row is in the copy alone: a reader still on the old file would give 105, not 1105.
    ASSERT_TRUE(RawInsert(copy, {At(14, 0), 300, 1000, 0, 0, 0}));
    std::filesystem::rename(copy, Table(kId));
    Store->SumRange(kId, t, kDay, kDay + 1);
    EXPECT_EQ(t.BytesIn, 1105);
    StatRow row;
    EXPECT_EQ(Store->OpenRows(kId, row, kDay, kDay + 1), 3);
    Store->CloseRows();

    std::filesystem::remove(Table(kId));
    // An open descriptor can still read a deleted file, so a sum of 0 shows that the kept reader
    // was not used again.
    Store->SumRange(kId, t, kDay, kDay + 1);
    EXPECT_EQ(t.BytesIn, 0);
}

} // namespace
} // namespace skv::test
