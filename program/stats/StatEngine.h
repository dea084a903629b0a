// The statistics store: one table per diagram and per advanced filter rule, each a SQLite file
// stat_XXXXXXXX.dat in the statistics folder, to which every flush period appends one row with
// the traffic counted since the previous row.
#pragma once

#include "program/engine/StatSink.h"
#include "program/stats/StatCarry.h"
#include "program/stats/StatQuery.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace skv {

class TCountManager;
class TDiagram;
class TStatFile;

// Ticks between flushes when the period setting is 0 (five minutes).
inline constexpr int32_t kDefaultStatPeriod = 1500;
// The wall clock replaces the counted ticks when the two agree within this many ticks.
inline constexpr int32_t kStatClockTolerance = 150;

class TStatEngine final : public TStatSink {
public:
    // Takes the folder, period and switch from the settings record, opens the store and, when
    // statistics are kept, checks every table. The manager gives the diagrams and the engine
    // mode; without one the store has no diagrams.
    explicit TStatEngine(TCountManager* manager);
    ~TStatEngine() override;
    TStatEngine(const TStatEngine&) = delete;
    TStatEngine& operator=(const TStatEngine&) = delete;

    bool Enabled() const { return FEnabled; }
    bool IsOpen() const { return FOpen; }
    // Always ends with "/".
    const QString& Folder() const { return FFolder; }
    int32_t Period() const { return FPeriod; }
    int32_t TickCount() const { return FTickCount; }

    // Settings; each records its value in the settings record.
    void SetEnabled(bool enabled);
    void SetPeriod(int32_t ticks);
    // Switches to another folder, moving the tables of current diagrams and rules when asked.
    // When some file cannot be moved, the files moved so far go back, the store stays in the
    // old folder (and so does the setting), and the answer is false; FilesLeftBehind names
    // the files that could not be moved.
    bool SetFolder(const QString& folder, bool moveFiles);
    const QStringList& FilesLeftBehind() const { return FLeftBehind; }
    static bool FolderHasStatistics(const QString& folder);

    bool Tick() override;
    void FlushDiagram(TDiagram& diagram) override;
    void FlushAll() override;
    void EnsureDiagramTables(TDiagram& diagram) override;
    void DeleteDiagramTables(TDiagram& diagram) override;

    bool TableExists(int64_t id) const override;
    void DeleteRuleTable(int64_t id) override;
    bool CreateTable(int64_t id);
    // True when the table is missing or cannot be read. A damaged table is repaired when it
    // can be, and otherwise set aside as stat_XXXXXXXX_invalid.dat for the user to inspect.
    bool CheckTable(int64_t id);
    void EnsureTables(bool check);
    void DeleteTable(int64_t id);
    // Moves the tables of current diagrams and rules, all of them or none: when one cannot
    // move, those moved go back and the answer is false.
    bool MoveFiles(const QString& newFolder, const QString& oldFolder);

    // Sums of the rows whose interval overlaps [from, to] (day numbers); a row that overlaps
    // in part counts whole. A damaged table is repaired or set aside first. (A reader on
    // another thread uses TStatTableReader.)
    void SumRange(int64_t id, StatTotals& totals, double from, double to);
    // Lists the same rows in order of drop time: answers their number and fills `row` with the
    // first; NextRow fills it with the next one. One listing at a time.
    int OpenRows(int64_t id, StatRow& row, double from, double to);
    bool NextRow();
    void CloseRows();

    void OpenDatabase();
    // Writes what every diagram counted (while statistics are kept) and closes the store.
    void CloseDatabase();
    // Closes at the program's end: what the closing flush cannot write is kept in the side
    // file (StatCarry.h) and written by the next start.
    void Finish();
    // Once: the text that tells the user about rows kept from the last run, or empty.
    QString TakeNotice();

private:
    enum class TCheck { Valid, Missing, Damaged, Unreadable };
    struct TPending {
        double DropTime = 0;
        int32_t Period = 0;
        int64_t BytesIn = 0;
        int64_t BytesOut = 0;
        int64_t PacketsIn = 0;
        int64_t PacketsOut = 0;
    };

    std::filesystem::path Dir() const;
    std::filesystem::path TableFile(int64_t id) const;
    void ForEachTable(TDiagram& diagram, const std::function<void(int64_t)>& apply) const;
    // Opens the table (in the store's folder, or in `folder`) and runs the checking
    // statements on the connection.
    TCheck Probe(int64_t id, TStatFile& file, bool thorough,
                 const std::filesystem::path& folder = {});
    // Adds the rows of a table file to the table of that name in another folder, keeping the
    // target's row where both have one at the same moment, in a transaction left open for the
    // caller to commit; null when that cannot be done.
    std::unique_ptr<TStatFile> BeginMerge(int64_t id, const std::filesystem::path& from,
                                          const std::filesystem::path& to);
    TCheck CheckAndRepair(int64_t id, bool thorough);
    bool TryInsert(int64_t id, const TPending& row, bool& damaged);
    bool WriteRow(int64_t id, const TPending& row);
    void FlushRules(TDiagram& diagram, double now, int32_t period);
    bool WritesRuleRows(const TDiagram& diagram) const;
    // A rule row's period: this flush's plus what earlier failed flushes of the rule still owe.
    int32_t RulePeriod(int64_t ruleId, int32_t period) const;
    // Opens a table that checks out, for a query.
    bool OpenQuery(int64_t id, TStatTableReader& reader);
    // A query that failed on a damaged table has the table repaired or set aside.
    void QueryFailed(int64_t id, std::unique_ptr<TStatTableReader> reader);
    // The kept reader of a table (opened when there is none, or when its file was replaced);
    // null when the table cannot be read.
    TStatTableReader* Reader(int64_t id);
    // Closes the kept readers: before the store moves, sets aside, deletes or creates files.
    void ForgetReaders();
    // A row already in the table at that moment with these amounts (written by a run that
    // ended before it could forget the row).
    bool RowStored(int64_t id, const TPending& row);
    // The side files of earlier runs: read once, their rows written when the tables can
    // take them.
    std::vector<std::filesystem::path> CarryFiles() const;
    void LoadCarried();
    void WriteCarried();
    // What the closing flush left unwritten, as rows; `clear` forgets it once it is kept.
    std::vector<TStatCarried> Unwritten(double now, std::vector<std::function<void()>>& clear);

    TCountManager* FManager = nullptr;
    QString FFolder;
    bool FEnabled = false;
    bool FOpen = false;
    int32_t FTickCount = 0;
    int32_t FPeriod = kDefaultStatPeriod;
    // Ticks a rule's pending traffic covers beyond the current flush, after its row failed
    // while the diagram's row was written.
    std::map<int64_t, int32_t> FRuleCarry;

    // Rows of earlier runs still to be written, and the side files they came from.
    std::vector<TStatCarried> FCarried;
    std::vector<std::filesystem::path> FCarrySources;
    bool FCarryLoaded = false;
    bool FCarryToTell = false;
    QString FCarryDamaged;
    QStringList FLeftBehind;

    // Readers kept open between queries (the viewer sums the same tables again and again);
    // they hold no lock between calls.
    static constexpr size_t kMaxReaders = 16;
    std::map<int64_t, std::unique_ptr<TStatTableReader>> FReaders;

    struct TRows;
    std::unique_ptr<TRows> FRows;
};

} // namespace skv
