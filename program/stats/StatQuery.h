// Reading a statistics table: the sums over a range of time and the rows of a range, found
// through the index on drop_time at both ends and, for whole hours and days, through the
// table's rollups (StatRollups.h).
#pragma once

#include "program/stats/StatDatabase.h"
#include "program/stats/StatRollups.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace skv {

// One tick (200 ms) as a fraction of a day: turns a row's period into days.
inline constexpr double kStatTickDays = 2.314814814814e-6;

// The sums over a range; all zero when nothing lies in it.
struct StatTotals {
    int32_t MaxPeriod = 0;
    int64_t PacketsIn = 0;
    int64_t BytesIn = 0;
    int64_t PacketsOut = 0;
    int64_t BytesOut = 0;
    double LastDrop = 0;
    double FirstDrop = 0;
};

// One stored row.
struct StatRow {
    double DropTime = 0;
    int32_t Period = 0;
    int64_t PacketsIn = 0;
    int64_t BytesIn = 0;
    int64_t PacketsOut = 0;
    int64_t BytesOut = 0;
};

// Bytes per second of an amount counted over `period` ticks; 0 for a period of 0 or below,
// which a damaged or foreign table may hold.
int64_t StatRate(int64_t amount, int32_t period);

// One table file opened for reading. Each reader has its own connection, so a reader may live
// on any thread (the viewer reads on a worker while the main thread writes rows); one reader
// is used by one thread at a time. A reader may be kept open: it holds no lock between calls,
// sees the rows written since, and Current() tells whether its file is still the table's.
//
// A row counts for a range [from, to] (day numbers) when its interval
// [drop_time - period, drop_time] overlaps it; a row that overlaps in part counts whole.
class TStatTableReader {
public:
    TStatTableReader();
    ~TStatTableReader();
    TStatTableReader(const TStatTableReader&) = delete;
    TStatTableReader& operator=(const TStatTableReader&) = delete;

    // Opens stat_XXXXXXXX.dat in the folder and makes its rollups ready (built when missing;
    // with Verify also checked against the rows). False when the table is missing or cannot
    // be read; Damaged() then tells whether the file is damaged, which the reader leaves as
    // it is (the store repairs it or sets it aside).
    bool Open(const std::filesystem::path& folder, int64_t id,
              TRollupCheck check = TRollupCheck::Quick);
    void Close();
    bool IsOpen() const { return FFile.IsOpen(); }
    // The file at the table's path is still the one this reader opened.
    bool Current() const;
    // The last failure came from a damaged file.
    bool Damaged() const { return FFile.Failure() == TStatFailure::Damaged; }

    // Fills `totals` (zero when nothing lies in the range); false when the table cannot be
    // read, with `totals` zero.
    bool Sum(double from, double to, StatTotals& totals);
    // Lists the rows of the range in order of drop time: answers their number, or -1 when the
    // table cannot be read; NextRow fills `row` with the next one, false past the end.
    int64_t OpenRows(double from, double to);
    bool NextRow(StatRow& row);
    void CloseRows();

private:
    // Answered; the rollups need a rebuild; the plain statements must answer; the file was
    // busy for longer than the wait.
    enum class TFast { Answered, Stale, Plain, Failed };
    TFast FastSum(double from, double to, StatTotals& totals, int64_t& rows);
    bool AnySum(double from, double to, StatTotals& totals, int64_t& rows);
    bool PlainSum(double from, double to, StatTotals& totals, int64_t& rows);

    TStatFile FFile;
    int64_t FId = -1;
    std::filesystem::path FPath;
    uint64_t FDevice = 0, FInode = 0;
    bool FMapped = false;
    std::unique_ptr<TStatStatement> FFast;
    std::unique_ptr<TStatStatement> FRows;
    int FColumn[6] = {-1, -1, -1, -1, -1, -1};
};

} // namespace skv
