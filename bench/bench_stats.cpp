// Sums and listings of the statistics store over one year of one-minute rows (525,600 rows in
// one table file): the whole year, its last day, and a day a year back.
#include "program/foundation/Settings.h"
#include "program/stats/StatEngine.h"
#include "program/stats/StatFiles.h"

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

// The store and its one table, written once for all benchmarks.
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
        Store->CreateTable(kId);
        Fill(StatTableFile(FDir, kId));
    }
    ~TYearOfRows() {
        Store.reset();
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }

    std::unique_ptr<TStatEngine> Store;

private:
    static void Fill(const std::filesystem::path& file) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "insert into " + file.stem().string() + " values (?,?,?,?,?,?)";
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

// What the viewer's list of one day reads: 1,440 rows.
void BM_ListRowsLastDay(benchmark::State& state) {
    TStatEngine& store = *Year().Store;
    StatRow row;
    int64_t rows = 0;
    for (auto _ : state) {
        const int n = store.OpenRows(kId, row, kLastDrop - 1.0, kLastDrop);
        for (int i = 1; i < n; ++i)
            store.NextRow();
        store.CloseRows();
        rows += n;
    }
    state.SetItemsProcessed(rows);
}

BENCHMARK(BM_SumRangeYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumRangeLastDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumRangeDayAYearBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRowsLastDay)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace skv
