// Hourly and daily totals of a statistics table, kept in the table's own file beside its rows,
// so that a sum over months reads a few hundred totals instead of every row.
//
// Tables in stat_XXXXXXXX.dat besides the rows (layout version 1):
//
//   skv_hours, one row per hour that holds rows; skv_days, the same per day:
//   | column      | type    | meaning                                                        |
//   |-------------|---------|----------------------------------------------------------------|
//   | hour / day  | integer | key: RollupHour(drop_time), and that divided by 24 for the day |
//   | row_count   | integer | rows of the bucket                                             |
//   | bytes_in .. | integer | sums of bytes_in, bytes_out, packets_in, packets_out (NULL = 0) |
//   | max_period  | integer | largest period of the bucket's rows                            |
//   | first_drop  | real    | smallest drop_time of the bucket                               |
//   | last_drop   | real    | largest drop_time of the bucket                                |
//
//   skv_meta, one row:
//   | column      | meaning                                                                |
//   |-------------|------------------------------------------------------------------------|
//   | version     | layout version; another value means the rollups are rebuilt            |
//   | total       | every row of the table (checked against count(*))                      |
//   | irregular   | rows the rollups cannot stand for (see below); above 0 the plain      |
//   |             | statements answer                                                      |
//   | row_count.. | row_count, the four sums and max_period over all rollup rows            |
//   | dirty       | 1 after a row was deleted, changed or replaced: rebuilt on next open    |
//
// A row goes into the rollups when it is regular: drop_time a real number in [0, 1e7) days,
// period an integer of 0 or more, the amounts integers or NULL. A row without a drop time or
// a period never lies in any range and is left out. Any other row is irregular; rows the
// program writes never are.
//
// Triggers on the rows table keep the rollups current in the statement (and so the
// transaction) that inserts a row, whichever program inserts it. A row is in the hour bucket
// RollupHour(drop_time) of its drop time; since a regular row's interval ends at its drop
// time, the rows of a range [from, to] are those with drop_time in [from, to], found through
// whole buckets and the rows at the two edges, plus the rows with drop_time after `to` whose
// interval reaches back into the range, which the longest period (max_period) bounds.
#pragma once

#include <QString>

#include <cstdint>

namespace skv {

class TStatFile;

inline constexpr int kRollupVersion = 1;
// Regular rows have drop times below this day number (the year 29279).
inline constexpr double kRollupDropLimit = 1e7;

enum class TRollupCheck {
    Quick,  // the layout version, the dirty mark and the triggers
    Verify, // also the row count and the sums of the hours and days against the meta row
};

struct TRollupInfo {
    // The rollups may answer: present, consistent, and the table holds no irregular row.
    bool Usable = false;
    // The longest period of a regular row, in ticks.
    int32_t MaxPeriod = 0;
};

// The hour bucket of a drop time (hours since day 0, the drop time times 24 truncated):
// the same computation as the triggers' "cast(drop_time * 24 as integer)".
int64_t RollupHour(double dropTime);
// The smallest non-negative drop time in bucket `hour` or a later one.
double RollupHourStart(int64_t hour);

// The rows with drop_time in [from, to] as whole buckets and two edges of rows.
struct TRollupSplit {
    int64_t DayBegin = 0, DayEnd = 0;     // days [DayBegin, DayEnd)
    int64_t HourBegin1 = 0, HourEnd1 = 0; // hours [HourBegin1, HourEnd1)
    int64_t HourBegin2 = 0, HourEnd2 = 0; // hours [HourBegin2, HourEnd2)
    double EdgeBegin1 = 0, EdgeEnd1 = 0;  // rows with drop_time in [EdgeBegin1, EdgeEnd1)
    double EdgeBegin2 = 0, EdgeEnd2 = -1; // rows with drop_time in [EdgeBegin2, EdgeEnd2]
};
TRollupSplit SplitRollupRange(double from, double to);

// Adds empty rollups to a table just created; part of the caller's transaction.
bool InstallRollups(TStatFile& file, int64_t id);
// An SQL expression over the file of `table`, read in the same statement as the totals: 0 when
// the rollups may answer, 1 when the table holds irregular rows (the plain statements answer),
// 2 when the rollups must be rebuilt first. Needs the rollup tables to exist.
QString RollupStateSql(const QString& table);
// An SQL expression: the longest period of a regular row, in days.
QString RollupReachSql();

// Takes the rollups out of a table that failed its check: broken rollups (a trigger that names
// a missing table) make every insert fail. They are built again from the rows on a later open.
bool DropRollups(TStatFile& file);
// Makes the rollups of an open, readable table ready: rebuilt from the rows when they are
// missing, of another layout, marked dirty or (with Verify) inconsistent. Not usable when the
// file cannot be written to rebuild them; the plain statements answer then.
TRollupInfo PrepareRollups(TStatFile& file, int64_t id, TRollupCheck check);

} // namespace skv
