// Sums and listings through the hourly and daily totals answer exactly what the plain
// statements answer: for random rows and ranges, for tables an older program wrote, and for
// totals that no longer agree with their rows.
#include "StatTestSupport.h"

#include "program/stats/StatRollups.h"

#include <atomic>
#include <cmath>
#include <iomanip>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kId = 42;
constexpr double kBase = 45000.0; // 15 March 2023
constexpr double kTick = 2.314814814814e-6;

// The plain statements, run on the file without the store: the reference answer.
struct TPlain {
    StatTotals Totals;
    std::vector<TRawRow> Rows;
};

TPlain PlainAnswer(const fs::path& file, double from, double to) {
    TPlain p;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string table = file.stem().string();
    const std::string where =
        " where (drop_time >= ?1) and (drop_time - period * 2.314814814814e-6 <= ?2)";
    sqlite3_stmt* st = nullptr;
    const std::string sum = "select sum(bytes_in), sum(bytes_out), sum(packets_in), "
                            "sum(packets_out), max(period), max(drop_time), min(drop_time) from " +
                            table + where;
    if (sqlite3_prepare_v2(db, sum.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_double(st, 1, from);
        sqlite3_bind_double(st, 2, to);
        if (sqlite3_step(st) == SQLITE_ROW) {
            p.Totals.BytesIn = sqlite3_column_int64(st, 0);
            p.Totals.BytesOut = sqlite3_column_int64(st, 1);
            p.Totals.PacketsIn = sqlite3_column_int64(st, 2);
            p.Totals.PacketsOut = sqlite3_column_int64(st, 3);
            p.Totals.MaxPeriod = int32_t(sqlite3_column_int64(st, 4));
            p.Totals.LastDrop = sqlite3_column_double(st, 5);
            p.Totals.FirstDrop = sqlite3_column_double(st, 6);
        }
    }
    sqlite3_finalize(st);
    const std::string rows = "select drop_time, period, bytes_in, bytes_out, packets_in, "
                             "packets_out from " +
                             table + where + " order by drop_time";
    if (sqlite3_prepare_v2(db, rows.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_double(st, 1, from);
        sqlite3_bind_double(st, 2, to);
        while (sqlite3_step(st) == SQLITE_ROW)
            p.Rows.push_back({sqlite3_column_double(st, 0), sqlite3_column_int64(st, 1),
                              sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3),
                              sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return p;
}

testing::AssertionResult Exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    const bool ok =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    if (ok)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << error;
}

int64_t Scalar(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

// A table as the program before the totals wrote it: the rows' table alone.
void CreateOldTable(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::string sql = "create table " + file.stem().string() +
                            " (drop_time float,period integer,bytes_in largeint,"
                            "bytes_out largeint,packets_in largeint,packets_out largeint,"
                            "primary key (drop_time))";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Random rows that cluster at hour and day boundaries, with periods from none to days.
class TRowMaker {
public:
    explicit TRowMaker(uint32_t seed) : FRandom(seed) {}

    std::vector<TRawRow> Make(int count, double span) {
        const int32_t periods[] = {0,     1,     25,    300,    1500,   17999,
                                   18000, 18001, 86400, 432000, 864000, 1296000};
        std::vector<TRawRow> rows;
        while (int(rows.size()) < count) {
            double drop = kBase + Uniform(0, span);
            switch (Pick(5)) {
            case 0: // on an hour's first moment, or just before it
                drop = RollupHourStart(RollupHour(drop));
                if (Pick(2) == 0)
                    drop = std::nextafter(drop, 0.0);
                break;
            case 1: // on a day boundary
                drop = std::floor(drop) + (Pick(2) == 0 ? 0.0 : 1e-9);
                break;
            default:
                break;
            }
            if (!FDrops.insert(drop).second)
                continue;
            TRawRow r;
            r.DropTime = drop;
            r.Period = Pick(3) == 0 ? int64_t(Uniform(0, 2e6)) : periods[Pick(12)];
            r.BytesIn = int64_t(Uniform(0, 1e9));
            r.BytesOut = int64_t(Uniform(0, 1e6));
            r.PacketsIn = int64_t(Uniform(0, 1e5));
            r.PacketsOut = int64_t(Uniform(0, 1e4));
            rows.push_back(r);
        }
        return rows;
    }

    // Range ends that matter: drop times and interval starts of rows, bucket boundaries and
    // their neighbours, and plain random moments.
    double End(const std::vector<TRawRow>& rows, double span) {
        const TRawRow& r = rows[Pick(int(rows.size()))];
        switch (Pick(7)) {
        case 0:
            return r.DropTime;
        case 1:
            return r.DropTime - double(r.Period) * kTick;
        case 2:
            return std::nextafter(r.DropTime, Pick(2) == 0 ? 0.0 : 1e9);
        case 3:
            return RollupHourStart(RollupHour(kBase + Uniform(0, span)));
        case 4:
            return std::nextafter(RollupHourStart(RollupHour(kBase + Uniform(0, span))), 0.0);
        case 5:
            return std::floor(kBase + Uniform(0, span));
        default:
            return kBase + Uniform(-1, span + 1);
        }
    }

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(FRandom); }
    double Uniform(double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(FRandom);
    }

private:
    std::mt19937 FRandom;
    std::set<double> FDrops;
};

class StatRollupTest : public TStatTest {
protected:
    void SetUp() override {
        TStatTest::SetUp();
        Create();
        OpenStore();
    }

    // The store's sum and listing of [from, to] against the plain statements.
    void ExpectSameAsPlain(double from, double to) {
        SCOPED_TRACE(testing::Message()
                     << std::setprecision(17) << "range " << from << " .. " << to);
        const TPlain plain = PlainAnswer(Table(kId), from, to);
        StatTotals t;
        Store->SumRange(kId, t, from, to);
        EXPECT_EQ(t.BytesIn, plain.Totals.BytesIn);
        EXPECT_EQ(t.BytesOut, plain.Totals.BytesOut);
        EXPECT_EQ(t.PacketsIn, plain.Totals.PacketsIn);
        EXPECT_EQ(t.PacketsOut, plain.Totals.PacketsOut);
        EXPECT_EQ(t.MaxPeriod, plain.Totals.MaxPeriod);
        EXPECT_EQ(t.LastDrop, plain.Totals.LastDrop);
        EXPECT_EQ(t.FirstDrop, plain.Totals.FirstDrop);

        StatRow row;
        const int n = Store->OpenRows(kId, row, from, to);
        ASSERT_EQ(n, int(plain.Rows.size()));
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                ASSERT_TRUE(Store->NextRow());
            }
            EXPECT_EQ(row.DropTime, plain.Rows[i].DropTime);
            EXPECT_EQ(row.Period, plain.Rows[i].Period);
            EXPECT_EQ(row.BytesIn, plain.Rows[i].BytesIn);
            EXPECT_EQ(row.PacketsOut, plain.Rows[i].PacketsOut);
        }
        EXPECT_FALSE(Store->NextRow());
        Store->CloseRows();
    }

    // Whether the store's answers came through the totals (true) or the plain statements.
    bool UsesTotals() {
        TStatTableReader reader;
        if (!reader.Open(Folder, kId))
            return false;
        return Scalar(Table(kId), "select irregular from skv_meta") == 0;
    }
};

TEST_F(StatRollupTest, BucketBoundariesAgreeWithTheTruncatedProduct) {
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const int64_t hour = std::uniform_int_distribution<int64_t>(1, 240000000)(random);
        const double start = RollupHourStart(hour);
        ASSERT_EQ(RollupHour(start), hour);
        ASSERT_LT(RollupHour(std::nextafter(start, 0.0)), hour);
    }
    EXPECT_EQ(RollupHour(kBase + 0.5), int64_t(kBase) * 24 + 12);
    EXPECT_EQ(RollupHourStart(0), 0.0);
}

// The property: for random rows (written through the triggers, or by an older program and
// rolled up on first open) and random ranges, the fast answer is the plain answer.
TEST_F(StatRollupTest, FastAnswersEqualThePlainStatementsForRandomRowsAndRanges) {
    const struct {
        const char* Name;
        uint32_t Seed;
        bool OldTable;
        double Span; // days
    } cases[] = {
        {"rows through the triggers", 1, false, 40},
        {"table of an older program", 2, true, 40},
        {"a few days, dense", 3, false, 3},
        {"a year, sparse", 4, true, 365},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Table(kId));
        if (c.OldTable)
            CreateOldTable(Table(kId));
        else
            ASSERT_TRUE(Store->CreateTable(kId));
        TRowMaker maker(c.Seed);
        const std::vector<TRawRow> rows = maker.Make(400, c.Span);
        ASSERT_TRUE(RawInsertAll(Table(kId), rows));
        for (int i = 0; i < 150; ++i) {
            double from = maker.End(rows, c.Span);
            double to = maker.End(rows, c.Span);
            if (maker.Pick(10) != 0 && from > to)
                std::swap(from, to); // now and then a reversed range
            ExpectSameAsPlain(from, to);
            if (HasFailure())
                return;
        }
        EXPECT_TRUE(UsesTotals());
        EXPECT_EQ(Scalar(Table(kId), "select total from skv_meta"), int64_t(rows.size()));
    }
}

TEST_F(StatRollupTest, RangesAtTheLimitsOfTime) {
    ASSERT_TRUE(Store->CreateTable(kId));
    TRowMaker maker(5);
    ASSERT_TRUE(RawInsertAll(Table(kId), maker.Make(100, 10)));
    const double inf = HUGE_VAL;
    const double ranges[][2] = {{-inf, inf}, {0, 1e8},          {-5, kBase}, {kBase + 10, 1e12},
                                {inf, inf},  {-inf, -inf},      {1e7, 2e7},  {kBase + 3, kBase + 3},
                                {0, 0},      {kBase + 2, kBase}};
    for (const auto& r : ranges)
        ExpectSameAsPlain(r[0], r[1]);
    StatTotals t;
    Store->SumRange(kId, t, std::nan(""), kBase + 1);
    EXPECT_EQ(t.BytesIn, 0);
}

// Rows that a foreign or damaged table may hold make the plain statements answer.
TEST_F(StatRollupTest, OddRowsAreAnsweredByThePlainStatements) {
    ASSERT_TRUE(Store->CreateTable(kId));
    TRowMaker maker(6);
    ASSERT_TRUE(RawInsertAll(Table(kId), maker.Make(60, 5)));
    const std::string table = StatTableName(kId).toStdString();
    const struct {
        const char* Name;
        std::string Drop;
        const char* Rest;
        bool Odd;
    } cases[] = {
        {"no period: lies in no range", "45002.101", "null, 5, 5, 5, 5", false},
        {"no amounts", "45002.202", "300, null, null, null, null", false},
        {"negative period", "45002.303", "-900, 7, 7, 7, 7", true},
        {"drop time as text", "'45002.4x'", "300, 9, 9, 9, 9", true},
        {"amount as a real number", "45002.505", "300, 1.5, 0, 0, 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(
            Exec(Table(kId), "insert into " + table + " values (" + c.Drop + ", " + c.Rest + ")"));
        EXPECT_EQ(UsesTotals(), !c.Odd);
        ExpectSameAsPlain(kBase, kBase + 5);
        ExpectSameAsPlain(kBase + 2.25, kBase + 2.4);
        ExpectSameAsPlain(kBase + 2.0, kBase + 2.0);
        // Taken out again, and the totals answer once more.
        ASSERT_TRUE(Exec(Table(kId), "delete from " + table + " where drop_time = " + c.Drop));
        EXPECT_TRUE(UsesTotals());
    }
}

TEST_F(StatRollupTest, TableOfAnOlderProgramGetsItsTotalsOnFirstOpen) {
    CreateOldTable(Table(kId));
    ASSERT_TRUE(RawInsert(Table(kId), {kBase + 0.5, 1500, 100, 10, 1, 2}));
    ASSERT_TRUE(RawInsert(Table(kId), {kBase + 1.5, 300, 20, 2, 3, 4}));
    EXPECT_EQ(Scalar(Table(kId), "select count(*) from sqlite_master where name = 'skv_meta'"), 0);
    EXPECT_FALSE(Store->CheckTable(kId)); // as at start-up
    EXPECT_EQ(Scalar(Table(kId), "select total from skv_meta"), 2);
    EXPECT_EQ(Scalar(Table(kId), "select count(*) from skv_days"), 2);
    EXPECT_EQ(RawRows(Table(kId)).size(), 2u); // the rows as they were

    // Rows written later go into the totals with the row.
    ASSERT_TRUE(RawInsert(Table(kId), {kBase + 2.5, 300, 3, 0, 0, 0}));
    EXPECT_EQ(Scalar(Table(kId), "select bytes_in from skv_meta"), 123);
    ExpectSameAsPlain(kBase, kBase + 3);
}

// Totals changed behind the store's back: a deletion, a change or a replacing insert marks
// them, missing triggers or another layout show at every open, and totals edited by hand show
// at the start-up check. Each time they are rebuilt from the rows.
TEST_F(StatRollupTest, TotalsThatDisagreeWithTheRowsAreRebuilt) {
    const std::string t = StatTableName(kId).toStdString();
    const struct {
        const char* Name;
        std::string Sql;
        bool AtStartUp;
    } cases[] = {
        {"row deleted",
         "delete from " + t + " where drop_time = (select min(drop_time) from " + t + ")", false},
        {"row changed", "update " + t + " set bytes_in = bytes_in + 1000", false},
        {"replacing insert",
         "insert or replace into " + t + " select drop_time, period, 1, 1, 1, 1 from " + t +
             " limit 1",
         false},
        {"trigger gone",
         "drop trigger skv_rows_added; insert into " + t + " values (45001.3, 300, 77, 0, 0, 0)",
         false},
        {"another layout", "update skv_meta set version = 99", false},
        {"hour totals edited", "update skv_hours set bytes_in = bytes_in + 5", true},
        {"row added without totals",
         "drop trigger skv_rows_added; drop trigger skv_rows_replacing; insert into " + t +
             " values (45001.4, 300, 77, 0, 0, 0); create trigger skv_rows_added after insert on " +
             t + " begin select 1; end; create trigger skv_rows_replacing after insert on " + t +
             " begin select 1; end",
         true},
        {"day totals gone", "drop table skv_days", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Table(kId));
        ASSERT_TRUE(Store->CreateTable(kId));
        TRowMaker maker(11);
        ASSERT_TRUE(RawInsertAll(Table(kId), maker.Make(80, 4)));
        ASSERT_TRUE(Exec(Table(kId), c.Sql));
        if (c.AtStartUp) {
            EXPECT_FALSE(Store->CheckTable(kId));
        }
        ExpectSameAsPlain(kBase, kBase + 4);
        ExpectSameAsPlain(kBase + 1.25, kBase + 2.75);
        EXPECT_TRUE(UsesTotals());
        EXPECT_EQ(Scalar(Table(kId), "select total from skv_meta"),
                  Scalar(Table(kId), "select count(*) from " + t));
    }
}

// The viewer reads on a worker while the main thread writes rows: every sum it sees is the sum
// of the rows written so far, and none fails.
TEST_F(StatRollupTest, ReaderOnAnotherThreadSeesWholeRows) {
    ASSERT_TRUE(Store->CreateTable(kId));
    constexpr int kRows = 60;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0}, reads{0};
    std::thread worker([&] {
        TStatTableReader reader;
        while (!done) {
            StatTotals t;
            if (!reader.Open(Folder, kId) || !reader.Sum(kBase, kBase + 1, t))
                ++failures;
            // Row i carries i bytes and one packet: the sums of a prefix of rows.
            else if (t.BytesIn != t.PacketsIn * (t.PacketsIn + 1) / 2)
                ++torn;
            ++reads;
        }
    });
    // Commits without waiting for the disk, so that a slow disk on a busy machine does not
    // hold the readers beyond their wait.
    const std::string table = StatTableName(kId).toStdString();
    for (int i = 1; i <= kRows; ++i)
        ASSERT_TRUE(Exec(Table(kId), "pragma busy_timeout = 5000; pragma synchronous = off; "
                                     "insert into " +
                                         table + " values (" + std::to_string(kBase) + " + " +
                                         std::to_string(i) + " / 1440.0, 300, " +
                                         std::to_string(i) + ", 0, 1, 0)"));
    while (reads < 5)
        std::this_thread::yield();
    done = true;
    worker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    TStatTableReader reader;
    StatTotals t;
    ASSERT_TRUE(reader.Open(Folder, kId));
    ASSERT_TRUE(reader.Sum(kBase, kBase + 1, t));
    EXPECT_EQ(t.PacketsIn, kRows);
    EXPECT_EQ(reader.OpenRows(kBase, kBase + 1), kRows);
    StatRow row;
    EXPECT_TRUE(reader.NextRow(row));
    EXPECT_EQ(StatRate(row.BytesIn, row.Period), 0); // 1 byte in a minute, rounded
}

} // namespace
} // namespace skv::test
