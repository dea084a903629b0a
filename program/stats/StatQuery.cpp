#include "program/stats/StatQuery.h"

#include "program/foundation/Rounding.h"
#include "program/foundation/Trace.h"
#include "program/stats/StatFiles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace skv {

namespace {

// The plain statements: every row is looked at from the range's start to the end of the table.
// They answer for tables the rollups cannot stand for.
const char* const kPlainSumSql =
    "select sum(bytes_in), sum(bytes_out), sum(packets_in), sum(packets_out), max(period), "
    "max(drop_time), min(drop_time), count(period) from %1 where (drop_time >= :date_beg) and "
    "(drop_time - period * 2.314814814814e-6 <= :date_end)";
const char* const kPlainRowsSql = "select * from %1 where (drop_time >= :date_beg) and "
                                  "(drop_time - period * 2.314814814814e-6 <= :date_end) "
                                  "order by drop_time";
const char* const kPlainCountSql = "select count(*) from %1 where (drop_time >= :date_beg) and "
                                   "(drop_time - period * 2.314814814814e-6 <= :date_end)";

// The same rows through the rollups: whole days and hours, the rows at the two edges, and the
// rows after the range's end whose interval reaches back into it (the longest period bounds
// how far). The last column says whether the rollups may answer (RollupStateSql), read in the
// same transaction as the sums. %2 is that state, %3 the reach of the longest period.
const char* const kFastSumSql =
    "select sum(n), sum(bi), sum(bo), sum(pi), sum(po), max(mp), max(ld), min(fd), %2 from ("
    "select row_count as n, bytes_in as bi, bytes_out as bo, packets_in as pi, "
    "packets_out as po, max_period as mp, first_drop as fd, last_drop as ld from skv_days "
    "where day >= :day_beg and day < :day_end "
    "union all select row_count, bytes_in, bytes_out, packets_in, packets_out, max_period, "
    "first_drop, last_drop from skv_hours where hour >= :hour_beg1 and hour < :hour_end1 "
    "union all select row_count, bytes_in, bytes_out, packets_in, packets_out, max_period, "
    "first_drop, last_drop from skv_hours where hour >= :hour_beg2 and hour < :hour_end2 "
    "union all select 1, bytes_in, bytes_out, packets_in, packets_out, period, drop_time, "
    "drop_time from %1 where drop_time >= :edge_beg1 and drop_time < :edge_end1 and period >= 0 "
    "union all select 1, bytes_in, bytes_out, packets_in, packets_out, period, drop_time, "
    "drop_time from %1 where drop_time >= :edge_beg2 and drop_time <= :edge_end2 and "
    "period >= 0 "
    "union all select 1, bytes_in, bytes_out, packets_in, packets_out, period, drop_time, "
    "drop_time from %1 where drop_time > :tail_after and drop_time <= :reach + %3 and "
    "(drop_time - period * 2.314814814814e-6 <= :date_end))";
const char* const kFastRowsSql = "select * from %1 where drop_time >= :date_beg and "
                                 "drop_time <= :reach + %2 and "
                                 "(drop_time - period * 2.314814814814e-6 <= :date_end) "
                                 "order by drop_time";

// The columns of a row listing, in the order of StatRow.
const char* const kRowColumns[] = {"drop_time", "period",      "packets_in",
                                   "bytes_in",  "packets_out", "bytes_out"};
constexpr int kRowColumnCount = 6;

constexpr int kTicksPerSecond = 5;
// How much of a table file a reader maps into memory (a year of one-minute rows is 28 MB).
constexpr int64_t kReaderMapSize = int64_t(256) << 20;
// Beyond the longest period, what rounding of the statements' arithmetic could add (days).
constexpr double kReachMargin = 1e-6;

QString Sql(const char* text, int64_t id) {
    return QString::fromLatin1(text).arg(StatTableName(id));
}

// The latest drop time a row counting for a range ending at `to` can have, less the longest
// period (which the statements add).
double Reach(double to) {
    if (!std::isfinite(to))
        return to;
    return to + kReachMargin + std::fabs(to) * 1e-12;
}

bool BindRange(TStatStatement& st, double from, double to) {
    return st.Bind(":date_beg", from) && st.Bind(":date_end", to);
}

} // namespace

int64_t StatRate(int64_t amount, int32_t period) {
    if (period <= 0)
        return 0;
    const double rate = RoundHalfEven(double(amount) * kTicksPerSecond / double(period));
    if (rate >= double(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return int64_t(rate);
}

TStatTableReader::TStatTableReader() = default;

TStatTableReader::~TStatTableReader() {
    Close();
}

bool TStatTableReader::Open(const std::filesystem::path& folder, int64_t id, TRollupCheck check) {
    Close();
    const std::filesystem::path path = StatTableFile(folder, id);
    if (path.empty() || !FFile.Open(path, false))
        return false;
    {
        // Finished before the rollups are looked at: a rebuild cannot drop a table while a
        // statement reads.
        TStatStatement probe(FFile, Sql("select max(drop_time) from %1", id));
        if (!probe.Prepared() || (probe.Step(), probe.Failed())) {
            TraceStatError(FFile);
            Close();
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        FDevice = st.st_dev;
        FInode = st.st_ino;
    }
    FPath = path;
    FId = id;
    PrepareRollups(FFile, id, check);
    return true;
}

void TStatTableReader::Close() {
    CloseRows();
    FFast.reset();
    FFile.Close();
    FId = -1;
    FMapped = false;
    FPath.clear();
    FDevice = FInode = 0;
}

bool TStatTableReader::Current() const {
    struct stat st {};
    return FFile.IsOpen() && ::stat(FPath.c_str(), &st) == 0 && uint64_t(st.st_dev) == FDevice &&
           uint64_t(st.st_ino) == FInode;
}

TStatTableReader::TFast TStatTableReader::FastSum(double from, double to, StatTotals& totals,
                                                  int64_t& rows) {
    const QString table = StatTableName(FId);
    if (!FFast)
        FFast = std::make_unique<TStatStatement>(
            FFile,
            QString::fromLatin1(kFastSumSql).arg(table, RollupStateSql(table), RollupReachSql()));
    TStatStatement& sum = *FFast;
    sum.Reset();
    const TRollupSplit s = SplitRollupRange(from, to);
    // After the range's end and not before its start, as one bound for the index.
    const double tailAfter = std::max(to, std::nextafter(from, -HUGE_VAL));
    const bool stepped =
        sum.Prepared() && sum.Bind(":date_end", to) && sum.Bind(":tail_after", tailAfter) &&
        sum.Bind(":reach", Reach(to)) && sum.Bind(":day_beg", s.DayBegin) &&
        sum.Bind(":day_end", s.DayEnd) && sum.Bind(":hour_beg1", s.HourBegin1) &&
        sum.Bind(":hour_end1", s.HourEnd1) && sum.Bind(":hour_beg2", s.HourBegin2) &&
        sum.Bind(":hour_end2", s.HourEnd2) && sum.Bind(":edge_beg1", s.EdgeBegin1) &&
        sum.Bind(":edge_end1", s.EdgeEnd1) && sum.Bind(":edge_beg2", s.EdgeBegin2) &&
        sum.Bind(":edge_end2", s.EdgeEnd2) && sum.Step();
    if (!stepped) {
        const bool busy = sum.Prepared() && FFile.Failure() == TStatFailure::Transient;
        FFast.reset();
        if (busy) {
            TraceStatError(FFile);
            return TFast::Failed; // another connection writes for longer than the wait
        }
        // Rollup tables missing or changed by hand: built again, or the plain statements.
        return TFast::Stale;
    }
    const int64_t state = sum.Int(8);
    if (state != 0) {
        sum.Reset();
        return state == 1 ? TFast::Plain : TFast::Stale;
    }
    rows = sum.Int(0);
    if (rows > 0) {
        totals.BytesIn = sum.Int(1);
        totals.BytesOut = sum.Int(2);
        totals.PacketsIn = sum.Int(3);
        totals.PacketsOut = sum.Int(4);
        totals.MaxPeriod = ClampToInt32(sum.Int(5));
        totals.LastDrop = sum.Double(6);
        totals.FirstDrop = sum.Double(7);
    }
    sum.Reset(); // no read stays open between calls
    return TFast::Answered;
}

bool TStatTableReader::PlainSum(double from, double to, StatTotals& totals, int64_t& rows) {
    TStatStatement sum(FFile, Sql(kPlainSumSql, FId));
    if (!BindRange(sum, from, to) || !sum.Step()) {
        TraceStatError(FFile);
        return false;
    }
    // Sums of no rows are NULL, which read as 0.
    totals.BytesIn = sum.Int(0);
    totals.BytesOut = sum.Int(1);
    totals.PacketsIn = sum.Int(2);
    totals.PacketsOut = sum.Int(3);
    totals.MaxPeriod = ClampToInt32(sum.Int(4));
    totals.LastDrop = sum.Double(5);
    totals.FirstDrop = sum.Double(6);
    rows = sum.Int(7);
    return true;
}

bool TStatTableReader::AnySum(double from, double to, StatTotals& totals, int64_t& rows) {
    totals = StatTotals{};
    rows = 0;
    TFast fast = FastSum(from, to, totals, rows);
    // Rollups that another program took out or that a change marked are built again once.
    if (fast == TFast::Stale && PrepareRollups(FFile, FId, TRollupCheck::Quick).Usable)
        fast = FastSum(from, to, totals, rows);
    if (fast == TFast::Answered)
        return true;
    totals = StatTotals{};
    return fast != TFast::Failed && PlainSum(from, to, totals, rows);
}

bool TStatTableReader::Sum(double from, double to, StatTotals& totals) {
    totals = StatTotals{};
    if (!FFile.IsOpen())
        return false;
    // SQLite binds NaN as NULL, and no row lies in a range with a NULL end.
    if (std::isnan(from) || std::isnan(to))
        return true;
    int64_t rows = 0;
    return AnySum(from, to, totals, rows);
}

int64_t TStatTableReader::OpenRows(double from, double to) {
    CloseRows();
    if (!FFile.IsOpen())
        return -1;
    // Listings read pages straight from the system's file cache (mapping costs more than a
    // sum reads, so sums do without).
    if (!FMapped)
        FMapped = FFile.Execute(QStringLiteral("pragma mmap_size = %1").arg(kReaderMapSize));
    if (std::isnan(from) || std::isnan(to))
        return 0;
    int64_t count = 0;
    StatTotals totals;
    TFast fast = FastSum(from, to, totals, count);
    if (fast == TFast::Stale && PrepareRollups(FFile, FId, TRollupCheck::Quick).Usable)
        fast = FastSum(from, to, totals, count);
    if (fast == TFast::Failed)
        return -1;
    if (fast == TFast::Answered) {
        FRows = std::make_unique<TStatStatement>(
            FFile, QString::fromLatin1(kFastRowsSql).arg(StatTableName(FId), RollupReachSql()));
        if (!FRows->Bind(":reach", Reach(to)))
            FRows.reset();
    } else {
        TStatStatement counter(FFile, Sql(kPlainCountSql, FId));
        if (!BindRange(counter, from, to) || !counter.Step()) {
            TraceStatError(FFile);
            return -1;
        }
        count = counter.Int(0);
        FRows = std::make_unique<TStatStatement>(FFile, Sql(kPlainRowsSql, FId));
    }
    if (!FRows || !BindRange(*FRows, from, to)) {
        TraceStatError(FFile);
        FRows.reset();
        return -1;
    }
    for (int k = 0; k < kRowColumnCount; ++k)
        FColumn[k] = -1;
    for (int c = 0; c < FRows->ColumnCount(); ++c)
        for (int k = 0; k < kRowColumnCount; ++k)
            if (FRows->ColumnName(c).compare(QLatin1String(kRowColumns[k]), Qt::CaseInsensitive) ==
                0)
                FColumn[k] = c;
    return count;
}

bool TStatTableReader::NextRow(StatRow& row) {
    if (!FRows || !FRows->Step())
        return false;
    const TStatStatement& q = *FRows;
    auto integer = [&](int k) { return FColumn[k] >= 0 ? q.Int(FColumn[k]) : 0; };
    row.DropTime = FColumn[0] >= 0 ? q.Double(FColumn[0]) : 0.0;
    row.Period = ClampToInt32(integer(1));
    row.PacketsIn = integer(2);
    row.BytesIn = integer(3);
    row.PacketsOut = integer(4);
    row.BytesOut = integer(5);
    return true;
}

void TStatTableReader::CloseRows() {
    FRows.reset();
}

} // namespace skv
