// The statistics viewer's summary page as texts: the amounts of a period in one common unit,
// the packet counts, since when data is available, and a diagram's filter lines.
#pragma once

#include "program/stats/StatPeriod.h"
#include "program/stats/StatViewData.h"

#include <QString>

#include <vector>

namespace skv {

struct TStatSummary {
    QString Title;      // the object's name and " (start - end)"
    QString UnitName;   // "bytes" before the first computation
    QString InCaption;  // "Input, KB:"
    QString OutCaption; // "Output, KB:"
    QString In, Out, PacketsIn, PacketsOut, Since;
    QString FiltersHeading; // "Filters" or "Filters (disabled in standard mode)"
    struct TFilterLine {
        QString Name;
        QString Amount; // in the summary's unit; "-" without rows
    };
    std::vector<TFilterLine> Filters; // a diagram without filters: one line "none"
    int Unit = 1;                     // the byte unit of the amounts
};

// Before anything was computed.
TStatSummary EmptySummary();

// `filterNames` pairs with the load's FilterTotals (a diagram); for a filter rule's own figures
// pass none.
TStatSummary BuildSummary(const QString& name, const TStatLoad& load, const TStatPeriod& period,
                          const std::vector<QString>& filterNames, bool driverMode);

// Date and time of a day count as the viewer shows them.
QString StatDateTimeText(double days);

} // namespace skv
