// Sums and listings of the statistics store over one year of one-minute rows (525,600 rows in
// one table file): the whole year, its last day, a day a year back, and the rows of a month for
// the viewer's graph, and all the viewer reads for a month. Also what a table costs at start-up:
// building its totals the first time (a table an older program wrote) and checking them against the
// rows.
#include "program/foundation/Settings.h"
#include "program/stats/StatDatabase.h"
#include "program/stats/StatEngine.h"
#include "program/stats/StatFiles.h"
#include "program/stats/StatQuery.h"
#include "program/stats/StatRollups.h"
#include "program/stats/StatViewData.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace skv {
namespace {

constexpr int64_t kId = 42;
constexpr int kRows = 365 * 24 * 60;
constexpr int32_t kMinuteTicks = 300;
constexpr double kMinute = 1.0 / (24 * 60);
constexpr double kFirstDrop = 45000.0; // 15 March 2023, midnight
constexpr double kLastDrop = kFirstDrop + (kRows - 1) * kMinute;

// The store and its one table, written once for all benchmarks as an older program wrote it
// (rows only); the first check builds its totals.
class TYearOfRows {
public:
    TYearOfRows() {
        char tmpl[] = "/tmp/skv-bench-stats-XXXXXX";
        FDir = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (FDir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (FDir / "config").c_str(), 1);
        DataRec().StatPath = QString::fromStdString(FDir.string()) + QLatin1Char('/');
        DataRec().KeepStatistics = true;
        Store = std::make_unique<TStatEngine>(nullptr);
        Fill(StatTableFile(FDir, kId));
        Store->CheckTable(kId);
    }
    ~TYearOfRows() {
        Store.reset();
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }

    std::filesystem::path File() const { return StatTableFile(FDir, kId); }
    std::unique_ptr<TStatEngine> Store;

private:
    static void Fill(const std::filesystem::path& file) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        const std::string table = file.stem().string();
        const std::string create =
            "create table " + table +
            " (drop_time float,period integer,bytes_in largeint,bytes_out largeint,"
            "packets_in largeint,packets_out largeint,primary key (drop_time))";
        sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "insert into " + table + " values (?,?,?,?,?,?)";
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_double(st, 1, kFirstDrop + i * kMinute);
            sqlite3_bind_int(st, 2, kMinuteTicks);
            sqlite3_bind_int64(st, 3, 1000000 + i);
            sqlite3_bind_int64(st, 4, 250000 + i);
            sqlite3_bind_int64(st, 5, 900 + i % 100);
            sqlite3_bind_int64(st, 6, 400 + i % 50);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::filesystem::path FDir;
};

TYearOfRows& Year() {
    static TYearOfRows year;
    return year;
}

void SumRange(benchmark::State& state, double from, double to) {
    TStatEngine& store = *Year().Store;
    StatTotals totals;
    for (auto _ : state) {
        store.SumRange(kId, totals, from, to);
        benchmark::DoNotOptimize(totals);
    }
    if (totals.BytesIn == 0)
        state.SkipWithError("no rows summed");
}

void BM_SumRangeYear(benchmark::State& state) {
    SumRange(state, kFirstDrop, kLastDrop);
}
void BM_SumRangeLastDay(benchmark::State& state) {
    SumRange(state, kLastDrop - 1.0, kLastDrop);
}
void BM_SumRangeDayAYearBack(benchmark::State& state) {
    SumRange(state, kFirstDrop, kFirstDrop + 1.0);
}

// A reader opened for one sum, as a worker thread that keeps no reader does it: the connection,
// the table's check and the check of its totals come with every call.
void BM_OpenReaderAndSumDay(benchmark::State& state) {
    TYearOfRows& year = Year();
    StatTotals totals;
    for (auto _ : state) {
        TStatTableReader reader;
        reader.Open(year.File().parent_path(), kId);
        reader.Sum(kFirstDrop, kFirstDrop + 1.0, totals);
        benchmark::DoNotOptimize(totals);
    }
    if (totals.BytesIn == 0)
        state.SkipWithError("no rows summed");
}

// What the viewer reads for its graph: every row of the range, with the rates.
void ListRows(benchmark::State& state, double from, double to) {
    TStatEngine& store = *Year().Store;
    StatRow row;
    int64_t rows = 0;
    for (auto _ : state) {
        const int n = store.OpenRows(kId, row, from, to);
        int64_t rate = StatRate(row.BytesIn, row.Period);
        for (int i = 1; i < n; ++i) {
            store.NextRow();
            rate += StatRate(row.BytesIn, row.Period);
        }
        benchmark::DoNotOptimize(rate);
        store.CloseRows();
        rows += n;
    }
    state.SetItemsProcessed(rows);
}

void BM_ListRowsLastDay(benchmark::State& state) {
    ListRows(state, kLastDrop - 1.0, kLastDrop);
}
void BM_ListRowsLastMonth(benchmark::State& state) {
    ListRows(state, kLastDrop - 30.0, kLastDrop);
}
void BM_ListRowsMonthAYearBack(benchmark::State& state) {
    ListRows(state, kFirstDrop + 10.0, kFirstDrop + 40.0);
}

// What the viewer's worker does for a period: its own reader, the totals, every row with its
// rates, the scale.
void BM_ViewerLoadLastMonth(benchmark::State& state) {
    TYearOfRows& year = Year();
    TStatLoadRequest request;
    request.Folder = year.File().parent_path();
    request.Id = kId;
    request.Period = {kLastDrop - 30.0, kLastDrop};
    int64_t rows = 0;
    for (auto _ : state) {
        const TStatLoad load = LoadStatistics(request);
        if (load.State != TStatLoadState::Loaded)
            state.SkipWithError("not loaded");
        rows += int64_t(load.Rows.size());
        benchmark::DoNotOptimize(load.Scale);
    }
    state.SetItemsProcessed(rows);
}

// The start-up check of one table: the totals against the rows.
void BM_CheckTable(benchmark::State& state) {
    TStatEngine& store = *Year().Store;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.CheckTable(kId));
}

// The first open of a year's table that an older program wrote: its totals are built.
void BM_BuildTotals(benchmark::State& state) {
    TYearOfRows& year = Year();
    for (auto _ : state) {
        state.PauseTiming();
        {
            TStatFile file;
            file.Open(year.File(), false);
            DropRollups(file);
        }
        state.ResumeTiming();
        year.Store->CheckTable(kId);
    }
}

BENCHMARK(BM_SumRangeYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumRangeLastDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumRangeDayAYearBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenReaderAndSumDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListRowsLastDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListRowsLastMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRowsMonthAYearBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewerLoadLastMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTotals)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace skv
