#include "program/stats/StatEngine.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"
#include "program/foundation/Trace.h"
#include "program/platform/Clock.h"
#include "program/stats/StatDatabase.h"
#include "program/stats/StatFiles.h"

#include <cmath>
#include <limits>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

// The statements, with %1 for the table name (which is only ever "stat_" and digits).
const char* const kCreateSql =
    "create table %1 (drop_time float,period integer,bytes_in largeint,bytes_out largeint,"
    "packets_in largeint,packets_out largeint,primary key (drop_time))";
const char* const kInsertSql = "insert into %1 values (:drop_time, :period, :bytes_in, "
                               ":bytes_out, :packets_in, :packets_out)";
const char* const kCheckSql = "select max(drop_time) from %1";
const char* const kRepairSql = "reindex %1";
const char* const kThoroughCheckSql = "pragma quick_check";
const char* const kAttachSql = "attach database :source as source";
const char* const kMergeSql =
    "insert or ignore into %1 (drop_time, period, bytes_in, bytes_out, packets_in, packets_out) "
    "select drop_time, period, bytes_in, bytes_out, packets_in, packets_out from source.%1";
const char* const kDetachSql = "detach database source";
const char* const kSumSql =
    "select sum(bytes_in), sum(bytes_out), sum(packets_in), sum(packets_out), max(period), "
    "max(drop_time), min(drop_time), count(period) from %1 where (drop_time >= :date_beg) and "
    "(drop_time - period * 2.314814814814e-6 <= :date_end)";
const char* const kRowsSql = "select * from %1 where (drop_time >= :date_beg) and "
                             "(drop_time - period * 2.314814814814e-6 <= :date_end) "
                             "order by drop_time";
const char* const kCountSql = "select count(*) from %1 where (drop_time >= :date_beg) and "
                              "(drop_time - period * 2.314814814814e-6 <= :date_end)";

// The columns of a row listing, in the order of StatRow.
const char* const kRowColumns[] = {"drop_time", "period",      "packets_in",
                                   "bytes_in",  "packets_out", "bytes_out"};
constexpr int kRowColumnCount = 6;

constexpr int kTicksPerSecond = 5;

const char* const kNoPeriodText = "Tried to flush when (period = 0) or not Diagram.Enabled";
const char* const kNoDataText = "Tried to flush when no data";
const char* const kNoTableText = "Tried to flush when no table";
const char* const kErrorPrefix = "SQLite error: ";

QString Sql(const char* text, int64_t id) {
    return QString::fromLatin1(text).arg(StatTableName(id));
}

QString WithSlash(QString folder) {
    if (folder.isEmpty())
        folder = GetDataFolder();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

int64_t Clamp64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(v);
}

int32_t Clamp32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

void TraceError(const TStatFile& file) {
    Trace(QString::fromLatin1(kErrorPrefix) + file.ErrorText());
}

double NowDays() {
    return ToDateTime(Clock().Now());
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

struct TStatEngine::TRows {
    TStatFile File;
    std::unique_ptr<TStatStatement> Query;
    StatRow* Cursor = nullptr;
    int Column[kRowColumnCount] = {-1, -1, -1, -1, -1, -1};
};

TStatEngine::TStatEngine(TCountManager* manager) : FManager(manager) {
    const TDataRec& rec = DataRec();
    FFolder = WithSlash(rec.StatPath);
    FPeriod = rec.StatPeriod;
    FEnabled = rec.KeepStatistics;
    OpenDatabase();
    if (FEnabled)
        EnsureTables(true);
}

TStatEngine::~TStatEngine() {
    CloseRows();
}

fs::path TStatEngine::Dir() const {
    return skv::FolderPath(FFolder);
}

fs::path TStatEngine::TableFile(int64_t id) const {
    return StatTableFile(Dir(), id);
}

void TStatEngine::ForEachTable(TDiagram& diagram, const std::function<void(int64_t)>& apply) const {
    apply(diagram.ID);
    if (!diagram.FilterSettings)
        return;
    for (int i = 0; i < diagram.FilterSettings->RuleCount(); ++i)
        apply(diagram.FilterSettings->Rules(i).ID);
}

// --- Settings -------------------------------------------------------------------------------

void TStatEngine::SetEnabled(bool enabled) {
    if (enabled == FEnabled)
        return;
    FEnabled = enabled; // cleared before closing, so switching off writes nothing
    CloseDatabase();
    OpenDatabase();
    if (FEnabled)
        EnsureTables(false);
    DataRec().KeepStatistics = FEnabled;
}

void TStatEngine::SetPeriod(int32_t ticks) {
    if (ticks == FPeriod)
        return;
    FTickCount = 0;
    FPeriod = ticks;
    DataRec().StatPeriod = ticks;
}

bool TStatEngine::SetFolder(const QString& folder, bool moveFiles) {
    if (folder == FFolder)
        return true;
    const QString target = WithSlash(folder);
    CloseDatabase();
    const bool moved = !moveFiles || MoveFiles(target, FFolder);
    FFolder = target;
    DataRec().StatPath = FFolder;
    OpenDatabase();
    if (FEnabled)
        EnsureTables(false);
    return moved;
}

bool TStatEngine::FolderHasStatistics(const QString& folder) {
    return FolderHasStatFiles(skv::FolderPath(folder));
}

// --- Opening and closing --------------------------------------------------------------------

void TStatEngine::OpenDatabase() {
    FTickCount = 0;
    if (!FEnabled)
        return;
    FFolder = WithSlash(FFolder);
    const fs::path dir = Dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder that is there and can be read opens; one that cannot be written still opens,
    // and its flushes fail and keep their counts until it can.
    if (fs::is_directory(dir, ec) && ::access(dir.c_str(), R_OK | X_OK) == 0) {
        FOpen = true;
        return;
    }
    Trace(QStringLiteral("Statistics folder unusable: ") + FFolder);
    FEnabled = false;
    DataRec().KeepStatistics = false;
    WriteBoolSetting(QStringLiteral("KeepStatistics"), false);
}

void TStatEngine::CloseDatabase() {
    CloseRows();
    if (FOpen) {
        FlushAll();
        FOpen = false;
    }
    TDataRec& rec = DataRec();
    rec.StatPath = FFolder;
    rec.KeepStatistics = FEnabled;
}

// --- Flushing -------------------------------------------------------------------------------

bool TStatEngine::Tick() {
    if (!FEnabled)
        return false;
    const int32_t period = FPeriod > 0 ? FPeriod : kDefaultStatPeriod;
    if (++FTickCount < period)
        return false;
    FTickCount = 0;
    return true;
}

void TStatEngine::FlushAll() {
    if (!FManager || !FManager->DiagramList)
        return;
    for (int i = 0; i < FManager->DiagramList->Count(); ++i)
        FlushDiagram(FManager->DiagramList->Items(i));
}

void TStatEngine::FlushDiagram(TDiagram& d) {
    if (!FEnabled || !FOpen)
        return;
    const double now = NowDays();
    int32_t period = d.StatTicks;
    // The wall clock wins when it agrees with the counted ticks; after a suspend it does not,
    // and a wall clock that shows no time at all never turns counted ticks into none.
    const double elapsed = RoundHalfEven((now - d.LastFlush) / kStatTickDays);
    if (std::isfinite(elapsed) && elapsed > 0 && std::fabs(elapsed - period) <= kStatClockTolerance)
        period = int32_t(elapsed);
    if (period <= 0 || !d.Enabled) {
        Trace(QString::fromLatin1(kNoPeriodText));
        return;
    }
    if (d.StatBytesIn == 0 && d.StatBytesOut == 0 && d.StatPacketsIn == 0 &&
        d.StatPacketsOut == 0) {
        // Nothing written: the tick count keeps growing and the next row covers this interval.
        Trace(QString::fromLatin1(kNoDataText));
        return;
    }
    const TPending row{
        now, period, d.StatBytesIn, d.StatBytesOut, d.StatPacketsIn, d.StatPacketsOut};
    // A row that cannot be written keeps the amounts, the tick count and the time of the last
    // row, so that the next flush writes all of it.
    if (!WriteRow(d.ID, row))
        return;
    d.StatTicks = 0;
    d.LastFlush = now;
    d.StatBytesIn = d.StatBytesOut = d.StatPacketsIn = d.StatPacketsOut = 0;
    FlushRules(d, now, period);
}

void TStatEngine::FlushRules(TDiagram& d, double now, int32_t period) {
    if (!FManager || !FManager->DriverMode || !d.FilterSettings || d.FilterSettings->IsSimple())
        return;
    for (int i = 0; i < d.FilterSettings->RuleCount(); ++i) {
        TUserFilter& rule = d.FilterSettings->Rules(i);
        TRuleTraffic& t = rule.PendingTraffic;
        if (t.BytesIn == 0 && t.BytesOut == 0 && t.PacketsIn == 0 && t.PacketsOut == 0)
            continue;
        const auto carry = FRuleCarry.find(rule.ID);
        const int32_t rulePeriod =
            Clamp32(int64_t(period) + (carry == FRuleCarry.end() ? 0 : carry->second));
        const TPending row{now,
                           rulePeriod,
                           Clamp64(t.BytesIn),
                           Clamp64(t.BytesOut),
                           Clamp64(t.PacketsIn),
                           Clamp64(t.PacketsOut)};
        if (WriteRow(rule.ID, row)) {
            t = {};
            FRuleCarry.erase(rule.ID);
        } else {
            FRuleCarry[rule.ID] = rulePeriod;
        }
    }
}

bool TStatEngine::WriteRow(int64_t id, const TPending& row) {
    if (!TableExists(id) && !CreateTable(id)) {
        Trace(QString::fromLatin1(kNoTableText));
        return false;
    }
    bool damaged = false;
    if (TryInsert(id, row, damaged))
        return true;
    if (!damaged)
        return false;
    // The table went bad while the program ran: repaired, or set aside and replaced, and the
    // row tried once more. A table that cannot be set aside is tried again on the next flush.
    const TCheck check = CheckAndRepair(id, true);
    if (check == TCheck::Unreadable)
        return false;
    if (check != TCheck::Valid && !CreateTable(id))
        return false;
    return TryInsert(id, row, damaged);
}

bool TStatEngine::TryInsert(int64_t id, const TPending& row, bool& damaged) {
    damaged = false;
    TStatFile file;
    if (!file.Open(TableFile(id), false)) {
        TraceError(file);
        return false;
    }
    TStatStatement insert(file, Sql(kInsertSql, id));
    if (insert.Prepared() && insert.Bind(":drop_time", row.DropTime) &&
        insert.Bind(":period", int64_t(row.Period)) && insert.Bind(":bytes_in", row.BytesIn) &&
        insert.Bind(":bytes_out", row.BytesOut) && insert.Bind(":packets_in", row.PacketsIn) &&
        insert.Bind(":packets_out", row.PacketsOut) && insert.Run())
        return true;
    TraceError(file);
    damaged = file.Failure() == TStatFailure::Damaged;
    return false;
}

// --- Tables ---------------------------------------------------------------------------------

bool TStatEngine::TableExists(int64_t id) const {
    const fs::path file = TableFile(id);
    std::error_code ec;
    return !file.empty() && fs::exists(file, ec);
}

bool TStatEngine::CreateTable(int64_t id) {
    const fs::path path = TableFile(id);
    if (path.empty())
        return false;
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(path, ec));
    TStatFile file;
    if (file.Open(path, true) && file.Execute(Sql(kCreateSql, id)))
        return true;
    TraceError(file);
    file.Close();
    if (!existed)
        fs::remove(path, ec); // no empty file that would pass for a table
    return false;
}

TStatEngine::TCheck TStatEngine::Probe(int64_t id, TStatFile& file, bool thorough,
                                       const fs::path& folder) {
    const fs::path path = folder.empty() ? TableFile(id) : StatTableFile(folder, id);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
        return TCheck::Missing;
    auto failed = [&file] {
        return file.Failure() == TStatFailure::Damaged ? TCheck::Damaged : TCheck::Unreadable;
    };
    if (!file.Open(path, false))
        return failed();
    {
        TStatStatement check(file, Sql(kCheckSql, id));
        if (!check.Prepared() || (check.Step(), check.Failed()))
            return failed();
    }
    {
        // Preparing the insert proves that the table has the columns a flush writes.
        TStatStatement insert(file, Sql(kInsertSql, id));
        if (!insert.Prepared())
            return failed();
    }
    if (thorough) {
        // Reads every page; "ok" is its whole answer for a sound file.
        TStatStatement check(file, QString::fromLatin1(kThoroughCheckSql));
        const bool row = check.Step();
        if (check.Failed())
            return failed();
        if (!row || check.Text(0) != QLatin1String("ok"))
            return TCheck::Damaged;
    }
    return TCheck::Valid;
}

TStatEngine::TCheck TStatEngine::CheckAndRepair(int64_t id, bool thorough) {
    TCheck check;
    {
        TStatFile file;
        check = Probe(id, file, thorough);
        if (check != TCheck::Damaged)
            return check;
        if (file.IsOpen())
            file.Execute(Sql(kRepairSql, id)); // rebuilds the index; its errors do not matter
    }
    {
        TStatFile file;
        check = Probe(id, file, thorough);
    }
    if (check != TCheck::Damaged)
        return check;
    Trace(QStringLiteral("Statistics table set aside: ") + StatTableName(id));
    SetAsideTable(Dir(), id);
    return TCheck::Damaged;
}

bool TStatEngine::CheckTable(int64_t id) {
    return CheckAndRepair(id, false) != TCheck::Valid;
}

void TStatEngine::EnsureTables(bool check) {
    if (!FEnabled || !FManager || !FManager->DiagramList)
        return;
    for (int i = 0; i < FManager->DiagramList->Count(); ++i)
        ForEachTable(FManager->DiagramList->Items(i), [&](int64_t id) {
            if (!TableExists(id) || (check && CheckTable(id)))
                CreateTable(id);
        });
}

void TStatEngine::EnsureDiagramTables(TDiagram& diagram) {
    ForEachTable(diagram, [&](int64_t id) {
        FRuleCarry.erase(id); // the diagram starts counting anew
        if (FEnabled && !TableExists(id))
            CreateTable(id);
    });
}

void TStatEngine::DeleteTable(int64_t id) {
    // The database file and an old index; SQLite's journal stays, and SQLite itself discards a
    // journal that belongs to no table.
    const std::vector<fs::path> files = StatCompanionFiles(Dir(), id);
    std::error_code ec;
    for (const fs::path& file : files)
        if (file.extension() != ".dat-journal")
            fs::remove(file, ec);
}

void TStatEngine::DeleteDiagramTables(TDiagram& diagram) {
    ForEachTable(diagram, [&](int64_t id) {
        FRuleCarry.erase(id);
        DeleteTable(id);
    });
}

bool TStatEngine::MoveFiles(const QString& newFolder, const QString& oldFolder) {
    if (!FManager || !FManager->DiagramList)
        return true;
    const fs::path to = skv::FolderPath(WithSlash(newFolder));
    const fs::path from = skv::FolderPath(WithSlash(oldFolder));
    std::error_code ec;
    fs::create_directories(to, ec);
    bool all = true;
    auto move = [&](const fs::path& source, bool moved) {
        if (!moved) {
            Trace(QStringLiteral("Statistics file not moved: ") +
                  QString::fromStdString(source.string()));
            all = false;
        }
        return moved;
    };
    for (int i = 0; i < FManager->DiagramList->Count(); ++i)
        ForEachTable(FManager->DiagramList->Items(i), [&](int64_t id) {
            const std::vector<fs::path> sources = StatCompanionFiles(from, id);
            const std::vector<fs::path> targets = StatCompanionFiles(to, id);
            if (sources.empty())
                return;
            if (fs::exists(fs::symlink_status(sources[0], ec))) {
                // Opening the table rolls back a journal a crash left, so the file moves whole.
                {
                    TStatFile file;
                    if (file.Open(sources[0], false))
                        TStatStatement(file, Sql(kCheckSql, id)).Step();
                }
                // A table already in the new folder keeps its rows and gains these.
                if (fs::exists(fs::symlink_status(targets[0], ec))) {
                    move(sources[0], MergeInto(id, from, to));
                } else if (move(sources[0], MoveStatFile(sources[0], targets[0])) &&
                           fs::exists(fs::symlink_status(sources[1], ec))) {
                    move(sources[1], MoveStatFile(sources[1], targets[1]));
                }
            }
            if (fs::exists(fs::symlink_status(sources[2], ec)))
                move(sources[2], MoveStatFile(sources[2], targets[2]));
        });
    return all;
}

bool TStatEngine::MergeInto(int64_t id, const fs::path& from, const fs::path& to) {
    TStatFile target;
    if (Probe(id, target, false, to) != TCheck::Valid)
        return false;
    {
        TStatStatement attach(target, QString::fromLatin1(kAttachSql));
        if (!attach.Bind(":source", QByteArray::fromStdString(StatTableFile(from, id).string())) ||
            !attach.Run()) {
            TraceError(target);
            return false;
        }
    }
    const bool merged = target.Execute(Sql(kMergeSql, id));
    if (!merged)
        TraceError(target);
    target.Execute(QString::fromLatin1(kDetachSql));
    target.Close();
    std::error_code ec;
    return merged && fs::remove(StatTableFile(from, id), ec);
}

// --- Queries --------------------------------------------------------------------------------

bool TStatEngine::OpenQuery(int64_t id, TStatFile& file) {
    TCheck check = Probe(id, file, false);
    if (check == TCheck::Damaged) {
        file.Close();
        check = CheckAndRepair(id, false);
        if (check == TCheck::Valid)
            file.Open(TableFile(id), false);
    }
    return check == TCheck::Valid && file.IsOpen();
}

void TStatEngine::SumRange(int64_t id, StatTotals& totals, double from, double to) {
    totals = StatTotals{};
    TStatFile file;
    if (!OpenQuery(id, file))
        return;
    TStatStatement sum(file, Sql(kSumSql, id));
    if (!sum.Bind(":date_beg", from) || !sum.Bind(":date_end", to) || !sum.Step()) {
        TraceError(file);
        return;
    }
    // Sums of no rows are NULL, which read as 0.
    totals.BytesIn = sum.Int(0);
    totals.BytesOut = sum.Int(1);
    totals.PacketsIn = sum.Int(2);
    totals.PacketsOut = sum.Int(3);
    totals.MaxPeriod = Clamp32(sum.Int(4));
    totals.LastDrop = sum.Double(5);
    totals.FirstDrop = sum.Double(6);
}

int TStatEngine::OpenRows(int64_t id, StatRow& row, double from, double to) {
    CloseRows();
    auto rows = std::make_unique<TRows>();
    if (!OpenQuery(id, rows->File))
        return 0;
    int64_t count = 0;
    {
        TStatStatement counter(rows->File, Sql(kCountSql, id));
        if (!counter.Bind(":date_beg", from) || !counter.Bind(":date_end", to) || !counter.Step()) {
            TraceError(rows->File);
            return 0;
        }
        count = counter.Int(0);
    }
    rows->Query = std::make_unique<TStatStatement>(rows->File, Sql(kRowsSql, id));
    if (!rows->Query->Bind(":date_beg", from) || !rows->Query->Bind(":date_end", to)) {
        TraceError(rows->File);
        return 0;
    }
    for (int c = 0; c < rows->Query->ColumnCount(); ++c)
        for (int k = 0; k < kRowColumnCount; ++k)
            if (rows->Query->ColumnName(c).compare(QLatin1String(kRowColumns[k]),
                                                   Qt::CaseInsensitive) == 0)
                rows->Column[k] = c;
    rows->Cursor = &row;
    FRows = std::move(rows);
    if (count > 0)
        NextRow();
    return int(std::min<int64_t>(count, std::numeric_limits<int>::max()));
}

bool TStatEngine::NextRow() {
    if (!FRows || !FRows->Cursor || !FRows->Query->Step())
        return false;
    const TStatStatement& q = *FRows->Query;
    const int* col = FRows->Column;
    auto integer = [&](int k) { return col[k] >= 0 ? q.Int(col[k]) : 0; };
    StatRow& row = *FRows->Cursor;
    row.DropTime = col[0] >= 0 ? q.Double(col[0]) : 0.0;
    row.Period = Clamp32(integer(1));
    row.PacketsIn = integer(2);
    row.BytesIn = integer(3);
    row.PacketsOut = integer(4);
    row.BytesOut = integer(5);
    return true;
}

void TStatEngine::CloseRows() {
    FRows.reset();
}

} // namespace skv
