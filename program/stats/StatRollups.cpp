/*
 * Keeps sums per hour and per day beside a statistics table, in the same database, so that a range
 * can be summed without reading each of its rows. Triggers add inserted rows to the sums and mark
 * them dirty on other changes; PrepareRollups reads that state and rebuilds everything from the
 * rows when it is stale. SplitRollupRange cuts a range into whole days, whole hours and two edges
 * of single rows. This works only while the SQL and RollupHour put a drop time into the same hour.
 */
#include "program/stats/StatRollups.h"

#include "program/foundation/Trace.h"
#include "program/stats/StatDatabase.h"
#include "program/stats/StatFiles.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace skv {

namespace {

// These names must match the triggers made in SchemaStatements, and kTriggerCount their number:
// RollupStateSql counts them, and with a mismatch even fresh rollups would read as stale.
const char* const kTriggerNames[] = {"skv_rows_added", "skv_rows_other", "skv_rows_replacing",
                                     "skv_rows_removed", "skv_rows_changed"};
constexpr int kTriggerCount = 5;

// Whether a row (its columns prefixed by `p`: "new." in a trigger) goes into the rollups.
QString Regular(const char* p) {
    // The typeof tests make the result false, not NULL, for a row with a NULL drop time or period,
    // so "when %2" and "when not %2" split the inserted rows without a gap. The upper limit has to
    // agree with kRollupDropLimit, where SplitRollupRange cuts its ranges off.
    return QStringLiteral("(typeof(%1drop_time) = 'real' and %1drop_time >= 0 and "
                          "%1drop_time < 10000000 and typeof(%1period) = 'integer' and "
                          "%1period >= 0 and typeof(%1bytes_in) in ('integer', 'null') and "
                          "typeof(%1bytes_out) in ('integer', 'null') and "
                          "typeof(%1packets_in) in ('integer', 'null') and "
                          "typeof(%1packets_out) in ('integer', 'null'))")
        .arg(QLatin1String(p));
}

// Both bucket tables share these columns after their key. UpsertBucket and Fill insert by
// position, without column names, so a change of order here has to be made there too.
const char* const kBucketColumns =
    "row_count integer not null, bytes_in integer not null, bytes_out integer not null, "
    "packets_in integer not null, packets_out integer not null, max_period integer not null, "
    "first_drop real not null, last_drop real not null";

// Adds the new row to one bucket table.
QString UpsertBucket(const char* table, const char* key, const char* keyExpr) {
    // The first row of a bucket is inserted as it is; later ones meet the key conflict and are
    // added. In the update a bare name is the stored value and "excluded" the new row's. NULL
    // amounts count as 0 because the columns are "not null".
    return QStringLiteral(
               "insert into %1 values (%3, 1, ifnull(new.bytes_in, 0), ifnull(new.bytes_out, 0), "
               "ifnull(new.packets_in, 0), ifnull(new.packets_out, 0), new.period, "
               "new.drop_time, new.drop_time) on conflict (%2) do update set "
               "row_count = row_count + 1, bytes_in = bytes_in + excluded.bytes_in, "
               "bytes_out = bytes_out + excluded.bytes_out, "
               "packets_in = packets_in + excluded.packets_in, "
               "packets_out = packets_out + excluded.packets_out, "
               "max_period = max(max_period, excluded.max_period), "
               "first_drop = min(first_drop, excluded.first_drop), "
               "last_drop = max(last_drop, excluded.last_drop);")
        .arg(QLatin1String(table), QLatin1String(key), QLatin1String(keyExpr));
}

// The statements that add the rollups to a table, in order; %1 is the table.
QStringList SchemaStatements(const QString& table) {
    const QString regular = Regular("new.");
    QStringList s;
    s << QStringLiteral("create table skv_hours (hour integer primary key, %1)")
             .arg(QLatin1String(kBucketColumns))
      << QStringLiteral("create table skv_days (day integer primary key, %1)")
             .arg(QLatin1String(kBucketColumns))
      << QStringLiteral("create table skv_meta (version integer not null, total integer not null, "
                        "irregular integer not null, row_count integer not null, "
                        "bytes_in integer not null, bytes_out integer not null, "
                        "packets_in integer not null, packets_out integer not null, "
                        "max_period integer not null, dirty integer not null)");
    // The day is taken from the hour, not from the drop time, so a day is exactly its 24 hour
    // buckets even when the product rounds across an hour's start. A drop time of 2.55 gives 61.2,
    // hour 61, and 61 / 24 = day 2.
    s << QStringLiteral("create trigger skv_rows_added after insert on %1 when %2 begin ")
                 .arg(table, regular) +
             UpsertBucket("skv_hours", "hour", "cast(new.drop_time * 24 as integer)") +
             UpsertBucket("skv_days", "day", "cast(new.drop_time * 24 as integer) / 24") +
             QStringLiteral("update skv_meta set total = total + 1, row_count = row_count + 1, "
                            "bytes_in = bytes_in + ifnull(new.bytes_in, 0), "
                            "bytes_out = bytes_out + ifnull(new.bytes_out, 0), "
                            "packets_in = packets_in + ifnull(new.packets_in, 0), "
                            "packets_out = packets_out + ifnull(new.packets_out, 0), "
                            "max_period = max(max_period, new.period); end");
    // A row without a drop time or a period lies in no range; any other odd row makes the
    // rollups unusable for the table.
    s << QStringLiteral("create trigger skv_rows_other after insert on %1 when not %2 begin "
                        "update skv_meta set total = total + 1, irregular = irregular + "
                        "(new.drop_time is not null and new.period is not null); end")
             .arg(table, regular);
    // A replacing insert removes a row without the delete trigger.
    s << QStringLiteral("create trigger skv_rows_replacing before insert on %1 when exists "
                        "(select 1 from %1 where drop_time = new.drop_time) begin "
                        "update skv_meta set dirty = 1; end")
             .arg(table);
    // A removed row is not subtracted, because max_period, first_drop and last_drop cannot be
    // undone that way. The mark makes the state stale until the next rebuild.
    s << QStringLiteral("create trigger skv_rows_removed after delete on %1 begin "
                        "update skv_meta set dirty = 1; end")
             .arg(table);
    // This covers an update of any column, for the same reason as a delete.
    s << QStringLiteral("create trigger skv_rows_changed after update on %1 begin "
                        "update skv_meta set dirty = 1; end")
             .arg(table);
    return s;
}

// Stops at the first failure and leaves the earlier statements in effect; undoing them is up to
// the transaction around the call.
bool RunAll(TStatFile& file, const QStringList& statements) {
    for (const QString& sql : statements)
        if (!file.Execute(sql))
            return false;
    return true;
}

// The zeros in skv_meta are right only for a table without rows; for one that has rows, Fill must
// follow in the same transaction.
bool CreateSchema(TStatFile& file, const QString& table) {
    return RunAll(file, SchemaStatements(table)) &&
           file.Execute(
               QStringLiteral("insert into skv_meta values (%1, 0, 0, 0, 0, 0, 0, 0, 0, 0)")
                   .arg(kRollupVersion));
}

// "if exists" lets this clear a partial set as well. A trigger left behind without skv_meta would
// make inserts into the table fail, so both callers run this inside a transaction.
bool DropSchema(TStatFile& file) {
    QStringList s;
    for (const char* name : kTriggerNames)
        s << QStringLiteral("drop trigger if exists %1").arg(QLatin1String(name));
    s << QStringLiteral("drop table if exists skv_hours")
      << QStringLiteral("drop table if exists skv_days")
      << QStringLiteral("drop table if exists skv_meta");
    return RunAll(file, s);
}

// Fills empty rollups from the rows.
bool Fill(TStatFile& file, const QString& table) {
    const QString regular = Regular("");
    QStringList s;
    // The days are summed from the hours just filled, which gives them the same key as in the
    // trigger and spares another pass over the rows. The irregular count leaves out rows with a
    // NULL drop time or period, as skv_rows_other does. Without any regular row the sums over
    // skv_days are NULL, hence the ifnull.
    s << QStringLiteral("insert into skv_hours select cast(drop_time * 24 as integer), count(*), "
                        "sum(ifnull(bytes_in, 0)), sum(ifnull(bytes_out, 0)), "
                        "sum(ifnull(packets_in, 0)), sum(ifnull(packets_out, 0)), max(period), "
                        "min(drop_time), max(drop_time) from %1 where %2 group by 1")
             .arg(table, regular)
      << QStringLiteral("insert into skv_days select hour / 24, sum(row_count), sum(bytes_in), "
                        "sum(bytes_out), sum(packets_in), sum(packets_out), max(max_period), "
                        "min(first_drop), max(last_drop) from skv_hours group by 1")
      << QStringLiteral(
             "update skv_meta set total = (select count(*) from %1), "
             "irregular = (select count(*) from %1 where drop_time is not null and "
             "period is not null and not %2), row_count = ifnull(d.n, 0), "
             "bytes_in = ifnull(d.bi, 0), bytes_out = ifnull(d.bo, 0), "
             "packets_in = ifnull(d.pi, 0), packets_out = ifnull(d.po, 0), "
             "max_period = ifnull(d.mp, 0) from (select sum(row_count) as n, sum(bytes_in) as bi, "
             "sum(bytes_out) as bo, sum(packets_in) as pi, sum(packets_out) as po, "
             "max(max_period) as mp from skv_days) as d")
             .arg(table, regular);
    return RunAll(file, s);
}

bool Rebuild(TStatFile& file, const QString& table) {
    // Takes the write lock before the rows are read, so no other connection can add a row that
    // neither Fill nor the new triggers would count.
    if (!file.Execute(QStringLiteral("begin immediate")))
        return false;
    const bool ok = DropSchema(file) && CreateSchema(file, table) && Fill(file, table) &&
                    file.Execute(QStringLiteral("commit"));
    if (!ok) {
        Trace(QStringLiteral("Statistics totals not built for ") + table + QStringLiteral(": ") +
              file.ErrorText());
        // Brings back the rollups dropped above, and also ends the transaction when the commit
        // itself failed.
        file.Execute(QStringLiteral("rollback"));
    }
    return ok;
}

// The meta row's figures that the hours and days must add up to.
struct TMeta {
    // Total counts all rows, irregular ones and those with NULLs included, so it can be compared
    // with count(*); the sums cover regular rows only.
    int64_t Total = 0, Irregular = 0;
    int64_t Sums[6] = {}; // row_count, bytes_in, bytes_out, packets_in, packets_out, max_period
};

// Sound means that the figures are kept up to date, not that they may answer: a table with
// irregular rows is Sound too.
enum class TMetaState { Sound, Stale };

TMetaState ReadMeta(TStatFile& file, const QString& table, TMeta& meta) {
    TStatStatement q(file, QStringLiteral("select %1, total, irregular, row_count, bytes_in, "
                                          "bytes_out, packets_in, packets_out, max_period "
                                          "from skv_meta")
                               .arg(RollupStateSql(table)));
    // A missing skv_meta makes the prepare fail, so a table that never had rollups takes the same
    // way as one with stale ones.
    if (!q.Prepared() || !q.Step() || q.Int(0) == 2)
        return TMetaState::Stale;
    meta.Total = q.Int(1);
    meta.Irregular = q.Int(2);
    for (int i = 0; i < 6; ++i)
        meta.Sums[i] = q.Int(3 + i);
    return TMetaState::Sound;
}

// Periods are compared by their maximum, the other figures by their sums; first_drop and last_drop
// have no counterpart in the meta row.
bool BucketsAgree(TStatFile& file, const char* bucketTable, const TMeta& meta) {
    TStatStatement q(file,
                     QStringLiteral("select ifnull(sum(row_count), 0), ifnull(sum(bytes_in), 0), "
                                    "ifnull(sum(bytes_out), 0), ifnull(sum(packets_in), 0), "
                                    "ifnull(sum(packets_out), 0), ifnull(max(max_period), 0) "
                                    "from %1")
                         .arg(QLatin1String(bucketTable)));
    if (!q.Step())
        return false;
    for (int i = 0; i < 6; ++i)
        if (q.Int(i) != meta.Sums[i])
            return false;
    return true;
}

// Counting the rows finds those added or removed while the triggers were absent, which changes
// count(*) but not the total. It has to go through the whole table, so it is done for Verify only.
bool Consistent(TStatFile& file, const QString& table, const TMeta& meta) {
    TStatStatement count(file, QStringLiteral("select count(*) from %1").arg(table));
    if (!count.Step() || count.Int(0) != meta.Total)
        return false;
    return BucketsAgree(file, "skv_hours", meta) && BucketsAgree(file, "skv_days", meta);
}

} // namespace

// The same product and truncation as "cast(drop_time * 24 as integer)" in the SQL. The negated
// test also sends NaN to hour 0, and the limit is checked before the cast to keep the product in
// range.
int64_t RollupHour(double dropTime) {
    if (!(dropTime > 0))
        return 0;
    if (dropTime >= kRollupDropLimit)
        return static_cast<int64_t>(kRollupDropLimit * 24.0);
    return static_cast<int64_t>(dropTime * 24.0);
}

// Finds the smallest double that RollupHour puts into the hour, so that "drop_time <" this value
// parts the rows exactly as the buckets do. The hour must not exceed kRollupDropLimit * 24, the
// highest that RollupHour returns, or the second loop finds no end.
double RollupHourStart(int64_t hour) {
    if (hour <= 0)
        return 0.0;
    double c = static_cast<double>(hour) / 24.0;
    // Hour * 1/24 lies within a step or two of the exact boundary of the truncated product.
    for (double p = std::nextafter(c, 0.0); RollupHour(p) >= hour; p = std::nextafter(c, 0.0))
        c = p;
    // Needed when the quotient was rounded to just below the hour's start.
    while (RollupHour(c) < hour)
        c = std::nextafter(c, HUGE_VAL);
    return c;
}

// From 1.52 to 4.3 the whole hours are 37 to 102: hours 37 to 47, days 2 and 3, then hours 96 to
// 102. Rows from 1.52 up to the start of hour 37, and from the start of hour 103 to 4.3, are read
// singly. No row may fall into two parts, or it would be counted twice.
TRollupSplit SplitRollupRange(double from, double to) {
    TRollupSplit s;
    const double lo = std::max(from, 0.0);
    const double hi = std::min(to, std::nextafter(kRollupDropLimit, 0.0));
    if (!(lo <= hi))
        return s; // also a NaN end
    const int64_t first = RollupHour(lo);
    // An hour counts as whole only when the range begins exactly at its start; otherwise the next
    // one is the first.
    const int64_t h1 = RollupHourStart(first) == lo ? first : first + 1;
    // The range includes its end, so when that is the last double of an hour, the whole hour can
    // come from its bucket.
    const int64_t h2 = RollupHour(std::nextafter(hi, HUGE_VAL));
    // No whole hour fits, as from 10:10 to 11:05. The second edge takes the entire range because
    // its end is inclusive, while the first edge stops before its end.
    if (h1 >= h2) {
        s.EdgeBegin2 = lo;
        s.EdgeEnd2 = hi;
        return s;
    }
    s.EdgeBegin1 = lo;
    s.EdgeEnd1 = RollupHourStart(h1);
    s.EdgeBegin2 = RollupHourStart(h2);
    s.EdgeEnd2 = hi;
    // Rounds up to the first whole day, where d2 rounds down: hour 37 gives 60 / 24 = 2, and hour
    // 48 gives 71 / 24 = 2 as well.
    const int64_t d1 = (h1 + 23) / 24;
    const int64_t d2 = h2 / 24;
    s.HourBegin1 = h1;
    if (d1 < d2) {
        s.HourEnd1 = d1 * 24;
        s.DayBegin = d1;
        s.DayEnd = d2;
        s.HourBegin2 = d2 * 24;
        s.HourEnd2 = h2;
    } else {
        // Without a whole day between them, all the hours form one run and the second run stays
        // unset.
        s.HourEnd1 = h2;
    }
    return s;
}

// Yields 2 when the rollups must be rebuilt, 1 when irregular rows rule them out, 0 when they may
// answer. 2 is tested first, since a stale irregular count says nothing.
QString RollupStateSql(const QString& table) {
    QStringList names;
    for (const char* name : kTriggerNames)
        names << QLatin1String(name);
    return QStringLiteral("(select case when (select count(*) from skv_meta) <> 1 or "
                          "(select count(*) from sqlite_master where type = 'trigger' and "
                          "tbl_name = '%1' and name in ('%2')) <> %3 or "
                          "(select version <> %4 or dirty <> 0 from skv_meta) then 2 "
                          "when (select irregular from skv_meta) <> 0 then 1 else 0 end)")
        .arg(table, names.join(QStringLiteral("', '")), QString::number(kTriggerCount),
             QString::number(kRollupVersion));
}

// Turns the longest period from ticks into days: 300 ticks of 200 ms are one minute, about
// 0.00069.
QString RollupReachSql() {
    return QStringLiteral("(select max_period from skv_meta) * 2.314814814814e-6");
}

bool DropRollups(TStatFile& file) {
    if (!file.Execute(QStringLiteral("begin immediate")))
        return false;
    if (DropSchema(file) && file.Execute(QStringLiteral("commit")))
        return true;
    file.Execute(QStringLiteral("rollback"));
    return false;
}

// Neither fills the sums nor opens a transaction: the table must still be empty and without
// rollups, and a caller that wants all or nothing has to open the transaction itself.
bool InstallRollups(TStatFile& file, int64_t id) {
    const QString table = StatTableName(id);
    return !table.isEmpty() && CreateSchema(file, table);
}

TRollupInfo PrepareRollups(TStatFile& file, int64_t id, TRollupCheck check) {
    const QString table = StatTableName(id);
    if (table.isEmpty() || !file.IsOpen())
        return {};
    TMeta meta;
    bool sound = ReadMeta(file, table, meta) == TMetaState::Sound;
    if (sound && check == TRollupCheck::Verify)
        sound = Consistent(file, table, meta);
    if (!sound) {
        // The meta row is read again because the figures returned below must come from the new
        // rollups.
        if (!Rebuild(file, table) || ReadMeta(file, table, meta) != TMetaState::Sound)
            return {};
        Trace(QStringLiteral("Statistics totals built for ") + table);
    }
    TRollupInfo info;
    // Irregular rows do not lead to a rebuild, which would only count the same rows again.
    info.Usable = meta.Irregular == 0;
    // The triggers accept any integer period from 0 up, so the longest may not fit 32 bits.
    info.MaxPeriod = int32_t(std::clamp<int64_t>(meta.Sums[5], 0, INT32_MAX));
    return info;
}

} // namespace skv
