// What the statistics viewer reads for one object (a diagram or a filter rule) and one period.
// Loading runs on any thread: it opens its own readers.
#pragma once

#include "program/stats/StatPeriod.h"
#include "program/stats/StatQuery.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace skv {

// A stored row with its rates in bytes per second.
struct TStatViewRow : StatRow {
    int64_t RateIn = 0;
    int64_t RateOut = 0;
    // Where the row's interval starts.
    double StartTime() const { return DropTime - Period * kStatTickDays; }
};

struct TStatLoadRequest {
    std::filesystem::path Folder;
    int64_t Id = -1;
    TStatPeriod Period;
    // A diagram's filter rules, each summed over the period.
    std::vector<int64_t> FilterIds;
};

enum class TStatLoadState { Loaded, NoTable, Damaged, Unreadable, Cancelled };

struct TStatLoad {
    TStatLoadState State = TStatLoadState::NoTable;
    StatTotals Totals;
    // In order of drop time; with no rows, one empty row at the period's start.
    std::vector<TStatViewRow> Rows;
    bool HasRows = false;
    // The largest rate x 1.15, rounded; at least 1.
    int64_t Scale = 1;
    // Per filter rule: its bytes in and out over the period, none when it has no rows.
    std::vector<std::optional<int64_t>> FilterTotals;
    // Rule tables found damaged (the store repairs or sets them aside).
    std::vector<int64_t> DamagedFilters;
};

// Reads the totals, the rows and the rules' totals. `cancel` stops it early (State then
// Cancelled); `progress` (0..100) is stored as the rows come in.
TStatLoad LoadStatistics(const TStatLoadRequest& request, const std::atomic<bool>* cancel = nullptr,
                         std::atomic<int>* progress = nullptr);

// The value axis: the largest rate x 1.15, rounded, at least 1.
int64_t GraphScale(int64_t largestRate);

} // namespace skv
