/*
 * Turns the figures of a period into the texts of the summary page. BuildSummary starts from the
 * placeholders of EmptySummary and replaces what the load can back, so a period without rows keeps
 * dashes for its amounts and packet counts. The unit chosen for the two totals is then reused for
 * the filter lines.
 */
#include "program/display/StatSummary.h"

#include "program/display/DrawDiagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

namespace skv {
namespace {

enum : int {
    sFilters = 235,
    sFiltersDisabled = 236,
    sNone = 237,
};

const QString kNoValue = QStringLiteral("-");

QString Caption(int text, const QString& unit) {
    return LoadStr(text) + QStringLiteral(", ") + unit + QLatin1Char(':');
}

} // namespace

QString StatDateTimeText(double days) {
    return TimeLabel(days, true);
}

TStatSummary EmptySummary() {
    TStatSummary s;
    s.UnitName = LoadStr(sUnitBytes).toLower();
    s.InCaption = Caption(sInput, s.UnitName);
    s.OutCaption = Caption(sOutput, s.UnitName);
    s.In = s.Out = s.PacketsIn = s.PacketsOut = s.Since = kNoValue;
    s.FiltersHeading = LoadStr(sFilters);
    return s;
}

TStatSummary BuildSummary(const QString& name, const TStatLoad& load, const TStatPeriod& period,
                          const std::vector<QString>& filterNames, bool driverMode) {
    TStatSummary s = EmptySummary();
    s.Title = name + QStringLiteral(" (") + StatDateTimeText(period.Start) + QStringLiteral(" - ") +
              StatDateTimeText(period.End) + QLatin1Char(')');
    const StatTotals& t = load.Totals;
    QString unit;
    const TBytePair pair = FormatBytePair(t.BytesIn, t.BytesOut, &unit);
    s.Unit = pair.Unit;
    if (!unit.isEmpty()) // both zero: the unit keeps its first name
        s.UnitName = unit;
    s.InCaption = Caption(sInput, s.UnitName);
    s.OutCaption = Caption(sOutput, s.UnitName);
    if (load.HasRows) {
        s.In = pair.Received;
        s.Out = pair.Sent;
        s.PacketsIn = FormatCount(t.PacketsIn);
        s.PacketsOut = FormatCount(t.PacketsOut);
        // Both ends count as inside the period; a first drop outside it leaves the dash.
        if (t.FirstDrop >= period.Start && t.FirstDrop <= period.End)
            s.Since = StatDateTimeText(t.FirstDrop);
    }
    // The disabled heading needs both standard mode and at least one filter; a list with only the
    // "none" line keeps the plain one.
    s.FiltersHeading = LoadStr(!driverMode && !filterNames.empty() ? sFiltersDisabled : sFilters);
    for (size_t i = 0; i < filterNames.size(); ++i) {
        // FilterTotals may be shorter than the names or hold no value for one; either way the line
        // stays, with a dash as its amount.
        const std::optional<int64_t> amount =
            i < load.FilterTotals.size() ? load.FilterTotals[i] : std::nullopt;
        s.Filters.push_back(
            {filterNames[i], amount ? FormatBytes(s.Unit, nullptr, &unit, *amount) : kNoValue});
    }
    if (filterNames.empty())
        s.Filters.push_back({LoadStr(sNone), QString()});
    return s;
}

} // namespace skv
