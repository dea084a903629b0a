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
// Rows of the same moment are skipped rather than ignored, so that the rollups' guard against
// replacing inserts is not set off.
const char* const kMergeSql =
    "insert or ignore into %1 (drop_time, period, bytes_in, bytes_out, packets_in, packets_out) "
    "select drop_time, period, bytes_in, bytes_out, packets_in, packets_out from source.%1 as s "
    "where not exists (select 1 from main.%1 as t where t.drop_time = s.drop_time)";
const char* const kDetachSql = "detach database source";
const char* const kStoredSql = "select period, bytes_in, bytes_out, packets_in, packets_out "
                               "from %1 where drop_time = :drop_time";

const char* const kNoPeriodText = "Tried to flush when (period = 0) or not Diagram.Enabled";
const char* const kNoDataText = "Tried to flush when no data";
const char* const kNoTableText = "Tried to flush when no table";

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

double NowDays() {
    return ToDateTime(Clock().Now());
}

// The ticks a diagram's next row covers. The wall clock wins when it agrees with the counted
// ticks; after a suspend it does not, and a wall clock that shows no time at all never turns
// counted ticks into none.
int32_t RowPeriod(const TDiagram& d, double now) {
    const double elapsed = RoundHalfEven((now - d.LastFlush) / kStatTickDays);
    if (std::isfinite(elapsed) && elapsed > 0 &&
        std::fabs(elapsed - d.StatTicks) <= kStatClockTolerance)
        return int32_t(elapsed);
    return d.StatTicks;
}

bool HasAmounts(const TDiagram& d) {
    return d.StatBytesIn != 0 || d.StatBytesOut != 0 || d.StatPacketsIn != 0 ||
           d.StatPacketsOut != 0;
}

bool HasTraffic(const TRuleTraffic& t) {
    return t.BytesIn != 0 || t.BytesOut != 0 || t.PacketsIn != 0 || t.PacketsOut != 0;
}

// Texts for the user (message box captioned "Skyvane").
const char* const kCarriedWrittenText =
    "Statistics counted before Skyvane closed last time could not be written then (the disk "
    "was full or the statistics folder could not be reached). They were kept and have now "
    "been written.";
const char* const kCarriedWaitingText =
    "Statistics counted before Skyvane closed last time could not be written then (the disk "
    "was full or the statistics folder could not be reached). They are kept in %1 and will be "
    "written as soon as the statistics folder %2 can take them.";
const char* const kCarryDamagedText =
    "The file %1, which kept statistics that could not be written before, is damaged and was "
    "not read. It was set aside as %2.";
const char* const kDamagedSuffix = ".damaged";

} // namespace

struct TStatEngine::TRows {
    std::unique_ptr<TStatTableReader> Reader;
    StatRow* Cursor = nullptr;
    int64_t Id = -1;
};

TStatEngine::TStatEngine(TCountManager* manager) : FManager(manager) {
    const TDataRec& rec = DataRec();
    FFolder = WithSlash(rec.StatPath);
    FPeriod = rec.StatPeriod;
    FEnabled = rec.KeepStatistics;
    OpenDatabase();
    if (FEnabled)
        EnsureTables(true);
    LoadCarried();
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
    LoadCarried();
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
    FLeftBehind.clear();
    if (folder == FFolder)
        return true;
    const QString target = WithSlash(folder);
    CloseDatabase();
    // A move that cannot complete leaves everything in the old folder, which stays in use:
    // the statistics are never split between two folders.
    const bool moved = !moveFiles || MoveFiles(target, FFolder);
    if (moved)
        FFolder = target;
    DataRec().StatPath = FFolder;
    OpenDatabase();
    if (FEnabled)
        EnsureTables(false);
    LoadCarried();
    return moved;
}

bool TStatEngine::FolderHasStatistics(const QString& folder) {
    return FolderHasStatFiles(skv::FolderPath(folder));
}

// --- Opening and closing --------------------------------------------------------------------

void TStatEngine::OpenDatabase() {
    ForgetReaders();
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
    ForgetReaders();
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
    WriteCarried(); // rows of an earlier run that still wait
    return true;
}

void TStatEngine::FlushAll() {
    WriteCarried();
    if (!FManager || !FManager->DiagramList)
        return;
    for (int i = 0; i < FManager->DiagramList->Count(); ++i)
        FlushDiagram(FManager->DiagramList->Items(i));
}

void TStatEngine::FlushDiagram(TDiagram& d) {
    if (!FEnabled || !FOpen)
        return;
    const double now = NowDays();
    const int32_t period = RowPeriod(d, now);
    if (period <= 0 || !d.Enabled) {
        Trace(QString::fromLatin1(kNoPeriodText));
        return;
    }
    if (!HasAmounts(d)) {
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

bool TStatEngine::WritesRuleRows(const TDiagram& d) const {
    // Rule rows are written only in driver mode, for an advanced filter.
    return FManager && FManager->DriverMode && d.FilterSettings && !d.FilterSettings->IsSimple();
}

int32_t TStatEngine::RulePeriod(int64_t ruleId, int32_t period) const {
    const auto carry = FRuleCarry.find(ruleId);
    return ClampToInt32(int64_t(period) + (carry == FRuleCarry.end() ? 0 : carry->second));
}

void TStatEngine::FlushRules(TDiagram& d, double now, int32_t period) {
    if (!WritesRuleRows(d))
        return;
    for (int i = 0; i < d.FilterSettings->RuleCount(); ++i) {
        TUserFilter& rule = d.FilterSettings->Rules(i);
        TRuleTraffic& t = rule.PendingTraffic;
        if (!HasTraffic(t))
            continue;
        const int32_t rulePeriod = RulePeriod(rule.ID, period);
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
        TraceStatError(file);
        return false;
    }
    TStatStatement insert(file, Sql(kInsertSql, id));
    if (insert.Prepared() && insert.Bind(":drop_time", row.DropTime) &&
        insert.Bind(":period", int64_t(row.Period)) && insert.Bind(":bytes_in", row.BytesIn) &&
        insert.Bind(":bytes_out", row.BytesOut) && insert.Bind(":packets_in", row.PacketsIn) &&
        insert.Bind(":packets_out", row.PacketsOut) && insert.Run())
        return true;
    TraceStatError(file);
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
    ForgetReaders();
    const fs::path path = TableFile(id);
    if (path.empty())
        return false;
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(path, ec));
    TStatFile file;
    // The table and its (empty) rollups appear together or not at all.
    if (file.Open(path, true) && file.Execute(QStringLiteral("begin immediate"))) {
        if (file.Execute(Sql(kCreateSql, id)) && InstallRollups(file, id) &&
            file.Execute(QStringLiteral("commit")))
            return true;
        TraceStatError(file);
        file.Execute(QStringLiteral("rollback"));
    } else {
        TraceStatError(file);
    }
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
    ForgetReaders();
    TCheck check;
    {
        TStatFile file;
        check = Probe(id, file, thorough);
        if (check != TCheck::Damaged)
            return check;
        // Rebuilds the index, and takes out the rollups, which are built again from the rows;
        // errors do not matter.
        if (file.IsOpen()) {
            file.Execute(Sql(kRepairSql, id));
            DropRollups(file);
        }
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
    if (CheckAndRepair(id, false) != TCheck::Valid)
        return true;
    // The rollups are checked against the rows here (at start-up), and built for a table an
    // older program wrote; a table whose rollups cannot be made is still valid.
    TStatFile file;
    if (file.Open(TableFile(id), false))
        PrepareRollups(file, id, TRollupCheck::Verify);
    return false;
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
    ForgetReaders();
    // The database file and an old index; SQLite's journal stays, and SQLite itself discards a
    // journal that belongs to no table.
    const std::vector<fs::path> files = StatCompanionFiles(Dir(), id);
    std::error_code ec;
    for (const fs::path& file : files)
        if (file.extension() != ".dat-journal")
            fs::remove(file, ec);
}

void TStatEngine::DeleteRuleTable(int64_t id) {
    FRuleCarry.erase(id);
    DeleteTable(id);
}

void TStatEngine::DeleteDiagramTables(TDiagram& diagram) {
    ForEachTable(diagram, [&](int64_t id) {
        FRuleCarry.erase(id);
        DeleteTable(id);
    });
}

bool TStatEngine::MoveFiles(const QString& newFolder, const QString& oldFolder) {
    ForgetReaders();
    FLeftBehind.clear();
    if (!FManager || !FManager->DiagramList)
        return true;
    const fs::path to = skv::FolderPath(WithSlash(newFolder));
    const fs::path from = skv::FolderPath(WithSlash(oldFolder));
    std::error_code ec;
    fs::create_directories(to, ec);
    struct TMoved {
        fs::path From, To;
    };
    std::vector<TMoved> moved;
    // Tables added to tables already in the new folder, committed once every file has moved.
    std::vector<std::unique_ptr<TStatFile>> merges;
    std::vector<fs::path> mergedSources;
    bool ok = true;
    auto failed = [&](const fs::path& file) {
        Trace(QStringLiteral("Statistics file not moved: ") +
              QString::fromStdString(file.string()));
        FLeftBehind << QString::fromStdString(file.string());
        ok = false;
    };
    auto move = [&](const fs::path& source, const fs::path& target) {
        if (MoveStatFile(source, target)) {
            moved.push_back({source, target});
            return true;
        }
        failed(source);
        return false;
    };
    auto exists = [&ec](const fs::path& file) { return fs::exists(fs::symlink_status(file, ec)); };
    for (int i = 0; i < FManager->DiagramList->Count() && ok; ++i)
        ForEachTable(FManager->DiagramList->Items(i), [&](int64_t id) {
            const std::vector<fs::path> sources = StatCompanionFiles(from, id);
            const std::vector<fs::path> targets = StatCompanionFiles(to, id);
            if (!ok || sources.empty())
                return;
            if (exists(sources[0])) {
                // Opening the table rolls back a journal a crash left, so the file moves whole.
                {
                    TStatFile file;
                    if (file.Open(sources[0], false))
                        TStatStatement(file, Sql(kCheckSql, id)).Step();
                }
                // A table already in the new folder keeps its rows and gains these.
                if (exists(targets[0])) {
                    std::unique_ptr<TStatFile> merge = BeginMerge(id, from, to);
                    if (!merge)
                        return failed(sources[0]);
                    merges.push_back(std::move(merge));
                    mergedSources.push_back(sources[0]);
                } else if (!move(sources[0], targets[0]) ||
                           (exists(sources[1]) && !move(sources[1], targets[1]))) {
                    return;
                }
            }
            if (exists(sources[2]))
                move(sources[2], targets[2]);
        });
    for (size_t i = 0; i < merges.size() && ok; ++i)
        if (!merges[i]->Execute(QStringLiteral("commit"))) {
            TraceStatError(*merges[i]);
            failed(mergedSources[i]);
        }
    for (const std::unique_ptr<TStatFile>& merge : merges) {
        merge->Execute(QStringLiteral("rollback")); // those not committed
        merge->Execute(QString::fromLatin1(kDetachSql));
    }
    merges.clear();
    if (ok) {
        for (const fs::path& source : mergedSources)
            if (!fs::remove(source, ec))
                Trace(QStringLiteral("Statistics file merged but not deleted: ") +
                      QString::fromStdString(source.string()));
        return true;
    }
    // Back into the old folder, the last move first. A table added to one in the new folder
    // and committed stays there as a copy: its source is still whole in the old folder.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        if (!MoveStatFile(it->To, it->From)) {
            Trace(QStringLiteral("Statistics file not moved back: ") +
                  QString::fromStdString(it->To.string()));
            FLeftBehind << QString::fromStdString(it->To.string());
        }
    return false;
}

std::unique_ptr<TStatFile> TStatEngine::BeginMerge(int64_t id, const fs::path& from,
                                                   const fs::path& to) {
    auto target = std::make_unique<TStatFile>();
    if (Probe(id, *target, false, to) != TCheck::Valid)
        return nullptr;
    // The rows added below go into the target's totals through its triggers.
    PrepareRollups(*target, id, TRollupCheck::Quick);
    {
        TStatStatement attach(*target, QString::fromLatin1(kAttachSql));
        if (!attach.Bind(":source", QByteArray::fromStdString(StatTableFile(from, id).string())) ||
            !attach.Run()) {
            TraceStatError(*target);
            return nullptr;
        }
    }
    if (target->Execute(QStringLiteral("begin immediate"))) {
        if (target->Execute(Sql(kMergeSql, id)))
            return target;
        TraceStatError(*target);
        target->Execute(QStringLiteral("rollback"));
    } else {
        TraceStatError(*target);
    }
    target->Execute(QString::fromLatin1(kDetachSql));
    return nullptr;
}

// --- Rows kept from the closing flush ---------------------------------------------------------

std::vector<fs::path> TStatEngine::CarryFiles() const {
    std::vector<fs::path> files{StatCarryFile(Dir())};
    const fs::path data = StatCarryFile(skv::FolderPath(GetDataFolder()));
    std::error_code ec;
    if (fs::weakly_canonical(data, ec) != fs::weakly_canonical(files[0], ec))
        files.push_back(data);
    return files;
}

void TStatEngine::LoadCarried() {
    if (FCarryLoaded || !FEnabled || !FOpen)
        return;
    FCarryLoaded = true;
    for (const fs::path& file : CarryFiles()) {
        std::vector<TStatCarried> rows;
        const TCarryRead read = ReadCarryFile(file, rows);
        if (read == TCarryRead::Missing)
            continue;
        const QString name = QString::fromStdString(file.string());
        if (read == TCarryRead::Damaged) {
            // Kept for the user to look at; nothing is taken from it.
            const fs::path aside = fs::path(file.string() + kDamagedSuffix);
            std::error_code ec;
            fs::rename(file, aside, ec);
            Trace(QStringLiteral("Statistics side file damaged: ") + name);
            FCarryDamaged = QString::fromLatin1(kCarryDamagedText)
                                .arg(name, QString::fromStdString(aside.string()));
            continue;
        }
        for (const TStatCarried& row : rows) {
            if (row.Id < 0)
                continue; // names no table
            FCarryToTell = FCarryToTell || !row.Told;
            FCarried.push_back(row);
        }
        FCarrySources.push_back(file);
    }
    WriteCarried();
}

void TStatEngine::WriteCarried() {
    if (!FEnabled || !FOpen || (FCarried.empty() && FCarrySources.empty()))
        return;
    std::vector<TStatCarried> left;
    for (const TStatCarried& r : FCarried) {
        const TPending row{r.DropTime, r.Period, r.BytesIn, r.BytesOut, r.PacketsIn, r.PacketsOut};
        // A row that is there already was written by a run that ended before it removed the
        // side file.
        if (!WriteRow(r.Id, row) && !RowStored(r.Id, row))
            left.push_back(r);
    }
    FCarried = std::move(left);
    if (!FCarried.empty())
        return;
    std::error_code ec;
    for (const fs::path& file : FCarrySources)
        fs::remove(file, ec);
    FCarrySources.clear();
}

bool TStatEngine::RowStored(int64_t id, const TPending& row) {
    TStatFile file;
    if (!file.Open(TableFile(id), false))
        return false;
    TStatStatement q(file, Sql(kStoredSql, id));
    return q.Bind(":drop_time", row.DropTime) && q.Step() && q.Int(0) == row.Period &&
           q.Int(1) == row.BytesIn && q.Int(2) == row.BytesOut && q.Int(3) == row.PacketsIn &&
           q.Int(4) == row.PacketsOut;
}

std::vector<TStatCarried> TStatEngine::Unwritten(double now,
                                                 std::vector<std::function<void()>>& clear) {
    std::vector<TStatCarried> rows;
    if (!FManager || !FManager->DiagramList)
        return rows;
    for (int i = 0; i < FManager->DiagramList->Count(); ++i) {
        TDiagram& d = FManager->DiagramList->Items(i);
        // A period of 0 would never be written; the amounts still are, over one tick.
        const int32_t period = d.StatTicks > 0 || HasAmounts(d) ? RowPeriod(d, now) : 0;
        if (HasAmounts(d)) {
            rows.push_back({d.ID, now, std::max(period, 1), false, d.StatBytesIn, d.StatBytesOut,
                            d.StatPacketsIn, d.StatPacketsOut});
            clear.push_back([&d] {
                d.StatBytesIn = d.StatBytesOut = d.StatPacketsIn = d.StatPacketsOut = 0;
                d.StatTicks = 0;
            });
        }
        if (!WritesRuleRows(d))
            continue;
        for (int k = 0; k < d.FilterSettings->RuleCount(); ++k) {
            TUserFilter& rule = d.FilterSettings->Rules(k);
            TRuleTraffic& t = rule.PendingTraffic;
            if (!HasTraffic(t))
                continue;
            const int32_t rulePeriod = RulePeriod(rule.ID, period);
            rows.push_back({rule.ID, now, std::max(rulePeriod, 1), false, Clamp64(t.BytesIn),
                            Clamp64(t.BytesOut), Clamp64(t.PacketsIn), Clamp64(t.PacketsOut)});
            const int64_t id = rule.ID;
            clear.push_back([this, &t, id] {
                t = {};
                FRuleCarry.erase(id);
            });
        }
    }
    return rows;
}

void TStatEngine::Finish() {
    const bool keeping = FEnabled && FOpen;
    CloseDatabase(); // the closing flush, and another try for rows of earlier runs
    if (!keeping)
        return;
    std::vector<std::function<void()>> clear;
    std::vector<TStatCarried> rows = FCarried;
    for (const TStatCarried& row : Unwritten(NowDays(), clear))
        rows.push_back(row);
    if (rows.empty())
        return;
    // Beside the statistics, or in the data folder when the statistics folder cannot take it
    // (a folder that is gone is not made again: it may be a drive that is not there).
    fs::path kept;
    for (const fs::path& file : CarryFiles()) {
        if (WriteCarryFile(file, rows)) {
            kept = file;
            break;
        }
    }
    if (kept.empty()) {
        Trace(QStringLiteral("Statistics could not be kept at closing: %1 rows").arg(rows.size()));
        return;
    }
    Trace(QStringLiteral("Statistics kept for the next start: ") +
          QString::fromStdString(kept.string()));
    for (const std::function<void()>& forget : clear)
        forget();
    std::error_code ec;
    for (const fs::path& file : FCarrySources)
        if (file != kept)
            fs::remove(file, ec);
    FCarrySources = {kept};
    FCarried.clear();
}

QString TStatEngine::TakeNotice() {
    QString text = FCarryDamaged;
    FCarryDamaged.clear();
    if (FCarryToTell) {
        FCarryToTell = false;
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += FCarried.empty()
                    ? QString::fromLatin1(kCarriedWrittenText)
                    : QString::fromLatin1(kCarriedWaitingText)
                          .arg(QString::fromStdString(FCarrySources.front().string()), FFolder);
        // Told: the side file says so, so that a later start does not tell again.
        if (!FCarried.empty()) {
            for (TStatCarried& row : FCarried)
                row.Told = true;
            const fs::path file = FCarrySources.front();
            if (WriteCarryFile(file, FCarried)) {
                std::error_code ec;
                for (const fs::path& other : FCarrySources)
                    if (other != file)
                        fs::remove(other, ec);
                FCarrySources = {file};
            } else {
                Trace(QStringLiteral("Statistics side file not updated"));
            }
        }
    }
    return text;
}

// --- Queries --------------------------------------------------------------------------------

bool TStatEngine::OpenQuery(int64_t id, TStatTableReader& reader) {
    if (reader.Open(Dir(), id))
        return true;
    if (!reader.Damaged())
        return false; // missing, or busy for the moment
    reader.Close();
    if (CheckAndRepair(id, false) != TCheck::Valid)
        return false;
    // After a repair the totals are checked against the rows as well.
    return reader.Open(Dir(), id, TRollupCheck::Verify);
}

TStatTableReader* TStatEngine::Reader(int64_t id) {
    if (auto it = FReaders.find(id); it != FReaders.end()) {
        if (it->second->Current())
            return it->second.get();
        FReaders.erase(it); // deleted or replaced behind the store's back
    }
    auto reader = std::make_unique<TStatTableReader>();
    if (!OpenQuery(id, *reader))
        return nullptr;
    if (FReaders.size() >= kMaxReaders)
        FReaders.erase(FReaders.begin());
    return (FReaders[id] = std::move(reader)).get();
}

void TStatEngine::ForgetReaders() {
    CloseRows();
    FReaders.clear();
}

void TStatEngine::QueryFailed(int64_t id, std::unique_ptr<TStatTableReader> reader) {
    const bool damaged = reader && reader->Damaged();
    reader.reset();
    if (damaged)
        CheckAndRepair(id, false); // repaired, or set aside
}

void TStatEngine::SumRange(int64_t id, StatTotals& totals, double from, double to) {
    totals = StatTotals{};
    TStatTableReader* reader = Reader(id);
    if (!reader || reader->Sum(from, to, totals))
        return;
    auto failed = std::move(FReaders[id]);
    FReaders.erase(id);
    QueryFailed(id, std::move(failed));
}

int TStatEngine::OpenRows(int64_t id, StatRow& row, double from, double to) {
    CloseRows();
    if (!Reader(id))
        return 0;
    // The listing takes the table's reader until CloseRows gives it back.
    auto rows = std::make_unique<TRows>();
    rows->Reader = std::move(FReaders[id]);
    FReaders.erase(id);
    rows->Id = id;
    const int64_t count = rows->Reader->OpenRows(from, to);
    if (count < 0) {
        QueryFailed(id, std::move(rows->Reader));
        return 0;
    }
    rows->Cursor = &row;
    FRows = std::move(rows);
    if (count > 0)
        NextRow();
    return int(std::min<int64_t>(count, std::numeric_limits<int>::max()));
}

bool TStatEngine::NextRow() {
    return FRows && FRows->Cursor && FRows->Reader->NextRow(*FRows->Cursor);
}

void TStatEngine::CloseRows() {
    if (!FRows)
        return;
    std::unique_ptr<TRows> rows = std::move(FRows);
    rows->Reader->CloseRows();
    if (rows->Reader->Current() && FReaders.size() < kMaxReaders)
        FReaders.emplace(rows->Id, std::move(rows->Reader));
}

} // namespace skv
