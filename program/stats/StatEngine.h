// The statistics store: one table per diagram and per advanced filter rule, each a SQLite file
// stat_XXXXXXXX.dat in the statistics folder, to which every flush period appends one row with
// the traffic counted since the previous row.
#pragma once

#include "program/engine/StatSink.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace skv {

class TCountManager;
class TDiagram;
class TStatFile;
class TStatStatement;

// One tick (200 ms) as a fraction of a day: turns a row's period into days.
inline constexpr double kStatTickDays = 2.314814814814e-6;
// Ticks between flushes when the period setting is 0 (five minutes).
inline constexpr int32_t kDefaultStatPeriod = 1500;
// The wall clock replaces the counted ticks when the two agree within this many ticks.
inline constexpr int32_t kStatClockTolerance = 150;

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
    // False when some file could not be moved (it stays in the old folder).
    bool SetFolder(const QString& folder, bool moveFiles);
    static bool FolderHasStatistics(const QString& folder);

    bool Tick() override;
    void FlushDiagram(TDiagram& diagram) override;
    void FlushAll() override;
    void EnsureDiagramTables(TDiagram& diagram) override;
    void DeleteDiagramTables(TDiagram& diagram) override;

    bool TableExists(int64_t id) const;
    bool CreateTable(int64_t id);
    // True when the table is missing or cannot be read. A damaged table is repaired when it
    // can be, and otherwise set aside as stat_XXXXXXXX_invalid.dat for the user to inspect.
    bool CheckTable(int64_t id);
    void EnsureTables(bool check);
    void DeleteTable(int64_t id);
    // Moves the tables of current diagrams and rules; true when every file moved.
    bool MoveFiles(const QString& newFolder, const QString& oldFolder);

    // Sums of the rows whose interval overlaps [from, to] (day numbers); a row that overlaps
    // in part counts whole.
    void SumRange(int64_t id, StatTotals& totals, double from, double to);
    // Lists the same rows in order of drop time: answers their number and fills `row` with the
    // first; NextRow fills it with the next one. One listing at a time.
    int OpenRows(int64_t id, StatRow& row, double from, double to);
    bool NextRow();
    void CloseRows();

    void OpenDatabase();
    // Writes what every diagram counted (while statistics are kept) and closes the store.
    void CloseDatabase();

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
    // target's row where both have one at the same moment, then deletes the source.
    bool MergeInto(int64_t id, const std::filesystem::path& from, const std::filesystem::path& to);
    TCheck CheckAndRepair(int64_t id, bool thorough);
    bool TryInsert(int64_t id, const TPending& row, bool& damaged);
    bool WriteRow(int64_t id, const TPending& row);
    void FlushRules(TDiagram& diagram, double now, int32_t period);
    // Opens a table that checks out, for a query on the same connection.
    bool OpenQuery(int64_t id, TStatFile& file);

    TCountManager* FManager = nullptr;
    QString FFolder;
    bool FEnabled = false;
    bool FOpen = false;
    int32_t FTickCount = 0;
    int32_t FPeriod = kDefaultStatPeriod;
    // Ticks a rule's pending traffic covers beyond the current flush, after its row failed
    // while the diagram's row was written.
    std::map<int64_t, int32_t> FRuleCarry;

    struct TRows;
    std::unique_ptr<TRows> FRows;
};

} // namespace skv
