/*
 * Reads one statistics table over a period, giving its rows their rates, then sums the tables of
 * the filter rules over the same period. LoadStatistics opens, sums and walks the main table in
 * that order, and the first step to fail fixes the state and skips the later ones. The rules are
 * summed even when the main table is missing or damaged. The cancel flag is polled between batches
 * of rows and between rules.
 */
#include "program/stats/StatViewData.h"

#include "program/foundation/Rounding.h"
#include "program/stats/StatFiles.h"

#include <algorithm>

namespace skv {
namespace {

bool Stopped(const std::atomic<bool>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

TStatLoadState Failure(const TStatTableReader& reader) {
    return reader.Damaged() ? TStatLoadState::Damaged : TStatLoadState::Unreadable;
}

} // namespace

int64_t GraphScale(int64_t largestRate) {
    if (largestRate <= 0)
        return 1;
    const double scale = RoundHalfEven(double(largestRate) * 1.15);
    // The cap keeps the cast in range, since int64_t ends near 9.22e18 and casting a larger double
    // is undefined. A rate of 1000 gives 1150.
    if (scale >= 9.2e18)
        return int64_t(9.2e18);
    return std::max<int64_t>(1, int64_t(scale));
}

TStatLoad LoadStatistics(const TStatLoadRequest& request, const std::atomic<bool>* cancel,
                         std::atomic<int>* progress) {
    TStatLoad load;
    const double from = request.Period.Start;
    const double to = request.Period.End;
    auto placeholder = [&] {
        load.Rows.assign(1, TStatViewRow{});
        load.Rows[0].DropTime = from;
        load.Scale = 1;
    };

    TStatTableReader reader;
    if (request.Folder.empty()) {
        load.State = TStatLoadState::NoTable; // no store: never a file of the working folder
    } else if (!reader.Open(request.Folder, request.Id)) {
        // Open reports a missing file and an unreadable one alike, so the file is looked for
        // afterwards; an error in that lookup counts as no table.
        std::error_code ec;
        const bool exists = std::filesystem::exists(StatTableFile(request.Folder, request.Id), ec);
        load.State = exists ? Failure(reader) : TStatLoadState::NoTable;
    } else if (!reader.Sum(from, to, load.Totals)) {
        load.State = Failure(reader);
        load.Totals = {};
    } else {
        const int64_t count = reader.OpenRows(from, to);
        if (count < 0) {
            load.State = Failure(reader);
            load.Totals = {};
        } else {
            load.State = TStatLoadState::Loaded;
            load.Rows.reserve(size_t(std::min<int64_t>(count, 1 << 22)));
            int64_t largest = 0;
            StatRow row;
            int64_t read = 0;
            while (reader.NextRow(row)) {
                // True at every 1024th row, so shorter periods neither poll the flag nor report
                // progress here. With 5000 rows the first report is 1024 * 100 / 5000 = 20.
                if ((++read & 1023) == 0) {
                    if (Stopped(cancel)) {
                        load.State = TStatLoadState::Cancelled;
                        break;
                    }
                    if (progress && count > 0)
                        progress->store(int(std::min<int64_t>(99, read * 100 / count)),
                                        std::memory_order_relaxed);
                }
                TStatViewRow r;
                static_cast<StatRow&>(r) = row;
                // The guarded rate: a row of period 0 or below has none.
                r.RateIn = StatRate(row.BytesIn, row.Period);
                r.RateOut = StatRate(row.BytesOut, row.Period);
                largest = std::max({largest, r.RateIn, r.RateOut});
                load.Rows.push_back(r);
            }
            reader.CloseRows();
            load.HasRows = !load.Rows.empty();
            load.Scale = GraphScale(largest);
        }
    }
    // Sum filled the totals before the rows were read, so a cancel in the row loop would otherwise
    // leave full totals beside partial rows.
    if (load.State != TStatLoadState::Loaded)
        load.Totals = {};
    if (!load.HasRows) {
        load.Rows.clear();
        placeholder();
    }

    for (int64_t id : request.FilterIds) {
        if (Stopped(cancel)) {
            load.State = TStatLoadState::Cancelled;
            break;
        }
        TStatTableReader rule;
        StatTotals t;
        std::optional<int64_t> amount;
        if (!request.Folder.empty() && rule.Open(request.Folder, id)) {
            // A LastDrop of 0 is taken as no rows, which keeps an empty rule (none) apart from one
            // whose rows add up to 0 bytes.
            if (rule.Sum(from, to, t) && t.LastDrop != 0)
                amount = t.BytesIn + t.BytesOut;
        }
        if (rule.Damaged())
            load.DamagedFilters.push_back(id);
        // An entry is added even when there is no amount, so FilterTotals matches FilterIds by
        // index; after a cancel it is shorter.
        load.FilterTotals.push_back(amount);
    }
    if (progress)
        progress->store(100, std::memory_order_relaxed);
    return load;
}

} // namespace skv
