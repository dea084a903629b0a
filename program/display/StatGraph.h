// The statistics viewer's graph: the rates of the loaded rows over the period as areas, the
// time and value axes, the mouse selection's mapping and the legend's texts. Drawn into an
// image that the window copies on paint.
#pragma once

#include "program/diagrams/ColorSchemes.h"
#include "program/stats/StatPeriod.h"
#include "program/stats/StatViewData.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace skv {

// Pixels at the right of the plot for the value axis.
inline constexpr int kValueAxisWidth = 28;
// Points sent in one drawing call at most.
inline constexpr int kMaxPolygonPoints = 120000;

// Time and pixels: x grows with time when time grows to the right, else the other way.
struct TGraphMapping {
    TStatPeriod Period;
    int Width = 0;
    bool TimeGrowsRight = true;
    int X(double t) const;
    double Time(int x) const;
};

// The time axis step in seconds for a period of `minutes` (rounded) before any doubling.
int64_t StatTimeBaseStep(int64_t minutes);
// The step doubled until two ticks are at least `minSpace` pixels apart.
int64_t StatTimeStep(const TStatPeriod& period, int plotWidth, int minSpace);
// The value axis step in bytes per second: from 16, doubled while scale / step > 3.
int64_t StatValueStep(int64_t scale);
// A rate in bytes per second as bits per second: "0", "512 b", "10 kb", "3 mb", "1 gb".
QString StatValueLabel(int64_t bytesPerSecond);

struct TStatGraphModel {
    TStatPeriod Period;
    const std::vector<TStatViewRow>* Rows = nullptr;
    int64_t Scale = 1;
    bool ShowIn = true;
    bool ShowOut = true;
    bool TimeGrowsRight = true;
    bool Busy = false;     // "Please wait..." only
    TColor Background = 0; // 0x00BBGGRR
    TColor Input = 0;
    TColor Output = 0;
    // The mouse selection in pixels, drawn inverted; none when X1 > X2.
    int SelX1 = 0, SelX2 = -1;
};

// The picture of the graph for an image of `size`.
QImage DrawStatGraph(const TStatGraphModel& model, QSize size);

// A selection's ends snapped outwards to the intervals of the rows they fall in, as times.
TStatPeriod SnapSelection(const std::vector<TStatViewRow>& rows, double t1, double t2);
// The bounds to sum for a snapped selection so that the rows inside it count and the rows that
// only touch its ends do not: a millisecond inside each end, far less than a row (200 ms at
// least) and far more than the rounding of row boundaries.
TStatPeriod SelectionSumBounds(const TStatPeriod& span);

// The legend: "Period" or "Selection", the two ends, and the amounts of the shown directions.
struct TStatLegend {
    QString Heading;
    QString FromCaption, From, ToCaption, To;
    QString InCaption, In, OutCaption, Out;
    bool ShowIn = true, ShowOut = true;
    int Height() const { return ShowIn && ShowOut ? 75 : 61; }
};
TStatLegend BuildLegend(const TStatPeriod& span, bool selection, int64_t bytesIn, int64_t bytesOut,
                        bool showIn, bool showOut);

} // namespace skv
