/*
 * Draws the traffic history of a period as a picture and supplies the values and texts that go
 * with it. DrawStatGraph paints in layers: time bands and ticks, value lines, the areas of each
 * direction, and last the selection. Positions in time go through TGraphMapping, whose Time()
 * turns a pixel back into a time. SnapSelection widens a dragged range to whole rows,
 * SelectionSumBounds narrows a range slightly for summing, and BuildLegend turns a range and its
 * totals into text.
 */
#include "program/display/StatGraph.h"

#include "program/display/Canvas.h"
#include "program/display/DrawDiagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>

namespace skv {
namespace {

enum : int {
    sSelection = 233,
    sPeriod = 234,
    sPleaseWait = 239,
    sFrom = 273,
    sTo = 274,
    sBits = 275,
    sKilobits = 276,
    sMegabits = 277,
    sGigabits = 278,
};

constexpr double kSecondsPerDay = 86400.0;

// Base steps of the time axis by the period's length in minutes: below `Below`, `Seconds`.
struct TTimeStepRow {
    int64_t Below;
    int64_t Seconds;
};
// The first row that matches wins, so `Below` must rise from row to row. A period of 60 minutes
// falls under 61 and gets 600 seconds; from 10081 minutes on, just over a week, kLongestStep
// applies.
constexpr TTimeStepRow kTimeSteps[] = {
    {2, 15},          {5, 30},           {8, 60},        {13, 120},   {18, 180},
    {31, 300},        {61, 600},         {101, 900},     {201, 1800}, {1001, 3600},
    {2001, 6 * 3600}, {5001, 12 * 3600}, {10081, 86400},
};
constexpr int64_t kLongestStep = 2 * 86400;

// TColor holds red in the lowest byte, then green, then blue.
QColor ToQColor(TColor c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

bool CanDrawText() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// One direction's areas: polygons along the rows, closed where the rows leave a gap.
void DrawAreas(QPainter& p, const TStatGraphModel& m, const TGraphMapping& map, int baseline,
               int plotHeight, bool input, bool fill) {
    const QColor colour = ToQColor(input ? m.Input : m.Output);
    QColor variant = colour;
    variant.setAlpha(110);
    p.setPen(colour);
    p.setBrush(fill ? QBrush(variant) : Qt::NoBrush);
    QPolygon poly;
    int lastEnd = 0;
    // Brings the shape down to the baseline at the end of its last row. A filled polygon closes
    // itself along the baseline, while the outline is an open line and leaves that side undrawn.
    auto flush = [&] {
        if (poly.size() > 1) {
            poly.append(QPoint(lastEnd, baseline));
            if (fill)
                p.drawPolygon(poly);
            else
                p.drawPolyline(poly);
        }
        poly.clear();
    };
    for (const TStatViewRow& row : *m.Rows) {
        const int xs = map.X(row.StartTime());
        const int xe = map.X(row.DropTime);
        const int64_t rate = input ? row.RateIn : row.RateOut;
        // With a plot of 100 pixels and a scale of 1000, a rate of 250 is 25 high. A rate of 1
        // rounds to 0 but is raised to 1 below, so that any traffic shows, and a rate of 3000 is
        // cut to 100.
        int h =
            int(std::llround(double(rate) * plotHeight / double(std::max<int64_t>(1, m.Scale))));
        if (rate != 0)
            h = std::max(h, 1);
        h = std::min(h, plotHeight);
        // Gaps of up to 3 pixels are bridged; a wider one, or too many points, ends the shape and
        // starts another. The distance is absolute because x falls from row to row when time grows
        // to the left.
        if (!poly.isEmpty() && (std::abs(xs - lastEnd) > 3 || poly.size() >= kMaxPolygonPoints))
            flush();
        if (poly.isEmpty())
            poly.append(QPoint(xs, baseline));
        // Each row gives one point above its middle, so neighbouring rows are joined by sloping
        // lines rather than steps.
        poly.append(QPoint((xs + xe) / 2, baseline - h));
        lastEnd = xe;
    }
    flush();
}

} // namespace

int TGraphMapping::X(double t) const {
    const double length = Period.Length();
    const int plot = Width - kValueAxisWidth;
    const long x = length > 0 ? std::lround((t - Period.Start) * plot / length) : 0;
    // Times far outside the period are limited so that the result fits an int and the subtraction
    // below cannot overflow. They still land far outside the plot.
    const long limited = std::clamp<long>(x, -1000000, 1000000);
    return TimeGrowsRight ? int(limited) : int(Width - limited - 29);
}

// The inverse of X(), up to pixel rounding; the offset of 29 must be the same in both. A pixel
// outside the plot gives a time outside the period, as nothing is limited here.
double TGraphMapping::Time(int x) const {
    const int plot = std::max(1, Width - kValueAxisWidth);
    const double from = TimeGrowsRight ? x : Width - x - 29;
    return Period.Start + from * Period.Length() / plot;
}

int64_t StatTimeBaseStep(int64_t minutes) {
    for (const TTimeStepRow& row : kTimeSteps)
        if (minutes < row.Below)
            return row.Seconds;
    return kLongestStep;
}

// Doubles the base step until labels have room. One hour on 300 pixels with `minSpace` 100 starts
// at 600 seconds, which is 50 pixels, so the step becomes 1200. An empty period or plot returns
// the base step and avoids the division.
int64_t StatTimeStep(const TStatPeriod& period, int plotWidth, int minSpace) {
    const double seconds = period.Length() * kSecondsPerDay;
    int64_t step = StatTimeBaseStep(std::llround(seconds / 60));
    if (seconds <= 0 || plotWidth <= 0)
        return step;
    // The upper limit on the step ends the loop even if the spacing asked for is never reached.
    while (double(step) * plotWidth / seconds < minSpace && step < (int64_t(1) << 40))
        step *= 2;
    return step;
}

// Apart from the decimal case, the step is 16 doubled until it goes into the scale at most three
// times: a scale of 100 passes 16 and 32 (3.125 times) and ends at 64.
int64_t StatValueStep(int64_t scale) {
    if (UnitStyle() == TUnitStyle::SiIec && scale > 375)
        return DecimalScaleStep(scale);
    int64_t step = 16;
    while (double(scale) / double(step) > 3)
        step *= 2;
    return step;
}

QString StatValueLabel(int64_t bytesPerSecond) {
    const double n = double(bytesPerSecond) * 8;
    if (n == 0)
        return QStringLiteral("0");
    auto label = [](double v, int unit) {
        return QString::number(int64_t(RoundHalfEven(v))) + QLatin1Char(' ') + LoadStr(unit);
    };
    if (UnitStyle() == TUnitStyle::SiIec) {
        const TRateUnit unit = ScaleRateUnit(n);
        return QString::number(int64_t(RoundHalfEven(n / unit.Bits))) + QLatin1Char(' ') +
               unit.Text;
    }
    // The value is a whole number of bytes times 8, so 1016 is the last one below 1024 and the
    // limit of 1017 lies between them. The two larger limits also sit 7 below their unit. Exactly
    // 1024 is still written in bits.
    if (n < 1017 || n == 1024)
        return label(n, sBits);
    if (n < 1048569)
        return label(n / 1024, sKilobits);
    if (n < 1073741817)
        return label(n / 1048576, sMegabits);
    return label(n / 1073741824, sGigabits);
}

QImage DrawStatGraph(const TStatGraphModel& m, QSize size) {
    // At least one pixel each way, because a QImage of size 0 is null and cannot be painted on.
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    const QColor background = ToQColor(m.Background);
    image.fill(background);
    const bool text = CanDrawText();
    QPainter p(&image);
    const QFont font = text ? MapFont(LabelFont) : QFont();
    if (text)
        p.setFont(font);
    // Labels in black or white, whichever reads on the background.
    const QColor ink = background.lightness() > 128 ? QColor(Qt::black) : QColor(Qt::white);
    const int w = size.width();
    const int h = size.height();
    // The busy picture is finished here, before the rows, period or scale are used.
    if (m.Busy) {
        if (text) {
            p.setPen(ink);
            p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, LoadStr(sPleaseWait));
        }
        return image;
    }
    const int line = text ? QFontMetrics(font).height() : 10;
    // One text line below the plot is kept for the time labels: height 200 with a line of 15
    // leaves a plot of 184.
    const int plotHeight = std::max(1, h - line - 1);
    const int baseline = plotHeight;
    const int plotRight = w - kValueAxisWidth;
    TGraphMapping map{m.Period, w, m.TimeGrowsRight};
    const QColor grid = ToQColor(GridColor(m.Background));
    const QColor shade =
        background.lightness() > 128 ? background.darker(108) : background.lighter(130);

    // Time axis: bands between ticks counted from day 0, every second one shaded.
    const QString sample = TimeLabel(m.Period.Start, true) + QStringLiteral("____");
    const int minSpace = std::max(35, text ? QFontMetrics(font).horizontalAdvance(sample) : 35);
    const int64_t step = StatTimeStep(m.Period, plotRight, minSpace);
    const double stepDays = double(step) / kSecondsPerDay;
    if (m.Period.Length() > 0 && stepDays > 0) {
        // Ticks are numbered from day 0, not from the start of the period, so a band keeps its
        // shade while the period moves. Starting at 10.3 with a step of 0.25 days gives k = 41, a
        // band that begins before the plot and is cut at its edge.
        const int64_t first = int64_t(std::floor(m.Period.Start / stepDays));
        const int64_t last = int64_t(std::ceil(m.Period.End / stepDays));
        for (int64_t k = first; k <= last && k - first < 10000; ++k) {
            const double t = double(k) * stepDays;
            const int x1 = map.X(t);
            const int x2 = map.X(t + stepDays);
            if (k % 2 == 0) {
                // x1 lies to the right of x2 when time grows to the left, hence the min and max.
                const int left = std::clamp(std::min(x1, x2), 0, plotRight);
                const int right = std::clamp(std::max(x1, x2), 0, plotRight);
                if (right > left)
                    p.fillRect(left, 0, right - left, plotHeight, shade);
            }
            // Skips the line and label only; the band has to be painted first, since it can reach
            // into the plot although its tick lies outside.
            if (t < m.Period.Start || t > m.Period.End || x1 < 0 || x1 >= plotRight)
                continue;
            p.setPen(grid);
            p.drawLine(x1, 0, x1, plotHeight);
            if (text) {
                p.setPen(ink);
                // From a step of one day on, the clock time would say nothing, so the label is the
                // date alone.
                const QString label = step < 86400
                                          ? TimeLabel(t, false)
                                          : DayToDateTime(t).date().toString(
                                                QLocale().dateFormat(QLocale::ShortFormat));
                const int tw = QFontMetrics(font).horizontalAdvance(label);
                // Centred under the tick, but moved inward at the ends so the label is not cut off
                // or run into the value axis.
                const int lx = std::clamp(x1 - tw / 2, 0, std::max(0, plotRight - tw));
                p.drawText(lx, h - QFontMetrics(font).descent() - 1, label);
            }
        }
    }

    // Value axis: lines at multiples of the step, labels in bits per second at the right.
    const int64_t valueStep = StatValueStep(m.Scale);
    for (int64_t v = 0; v <= m.Scale && v / valueStep < 1000; v += valueStep) {
        const int y = baseline - int(std::llround(double(v) * plotHeight / double(m.Scale)));
        p.setPen(grid);
        p.drawLine(0, y, plotRight, y);
        if (text) {
            p.setPen(ink);
            // Keeps the top label from being cut by the picture's edge and the bottom one from
            // dropping below the baseline.
            const int ty = std::clamp(y + line / 3, line - 2, baseline);
            p.drawText(plotRight + 2, ty, StatValueLabel(v));
        }
    }
    p.setPen(grid);
    p.drawLine(plotRight, 0, plotRight, plotHeight);
    p.drawLine(0, baseline, plotRight, baseline);

    if (m.Rows && !m.Rows->empty()) {
        // Rows may begin before the period or end after it; the clip keeps them off the value
        // axis. The extra pixel includes the baseline.
        p.setClipRect(0, 0, plotRight, plotHeight + 1);
        if (m.ShowIn)
            DrawAreas(p, m, map, baseline, plotHeight, true, true);
        if (m.ShowOut)
            DrawAreas(p, m, map, baseline, plotHeight, false, true);
        // Both shown: the input's outline again, so it stays visible over the output.
        if (m.ShowIn && m.ShowOut)
            DrawAreas(p, m, map, baseline, plotHeight, true, false);
        p.setClipping(false);
    }

    // SelX1 greater than SelX2 means no selection; equal values mark one column, as both ends are
    // included. XOR with white inverts what lies beneath, so it must be painted last.
    if (m.SelX1 <= m.SelX2) {
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p.fillRect(QRect(QPoint(m.SelX1, 0), QPoint(m.SelX2, plotHeight)), Qt::white);
    }
    return image;
}

// Moves each end outward to the edge of the row it falls in. For rows 10 to 11 and 11 to 12, a
// drag from 10.4 to 11.5 becomes 10 to 12. An end that lies in a gap stays where it is.
TStatPeriod SnapSelection(const std::vector<TStatViewRow>& rows, double t1, double t2) {
    if (t2 < t1)
        std::swap(t1, t2);
    // Compared with the ends as dragged: rows that touch would otherwise pass a snapped end on
    // from one to the next (their boundaries differ by rounding).
    TStatPeriod snapped{t1, t2};
    for (const TStatViewRow& row : rows) {
        if (row.Period <= 0)
            continue;
        // The start belongs to the row that begins there and the end to the row that finishes
        // there, so a range ending exactly on a border does not pull in the next row.
        if (row.StartTime() <= t1 && t1 < row.DropTime)
            snapped.Start = std::min(snapped.Start, row.StartTime());
        if (row.StartTime() < t2 && t2 <= row.DropTime)
            snapped.End = std::max(snapped.End, row.DropTime);
    }
    return snapped;
}

// Moves both ends in by a millisecond, so that they no longer lie on a border shared with a
// neighbouring row. A range of two milliseconds or less is only put in order, since its ends would
// meet or cross.
TStatPeriod SelectionSumBounds(const TStatPeriod& span) {
    constexpr double kInside = 1.0 / 86400000.0; // one millisecond in days
    const double start = std::min(span.Start, span.End), end = std::max(span.Start, span.End);
    if (end - start <= 2 * kInside)
        return {start, end};
    return {start + kInside, end - kInside};
}

// Both totals are filled in even for a hidden direction; `ShowIn` and `ShowOut` are passed along
// for the user of the legend to decide.
TStatLegend BuildLegend(const TStatPeriod& span, bool selection, int64_t bytesIn, int64_t bytesOut,
                        bool showIn, bool showOut) {
    TStatLegend l;
    l.Heading = LoadStr(selection ? sSelection : sPeriod);
    l.FromCaption = LoadStr(sFrom) + QLatin1Char(':');
    l.ToCaption = LoadStr(sTo) + QLatin1Char(':');
    l.From = TimeLabel(span.Start, true);
    l.To = TimeLabel(span.End, true);
    l.InCaption = LoadStr(sInput) + QLatin1Char(':');
    l.OutCaption = LoadStr(sOutput) + QLatin1Char(':');
    l.In = FormatBytes(buAuto, bytesIn);
    l.Out = FormatBytes(buAuto, bytesOut);
    l.ShowIn = showIn;
    l.ShowOut = showOut;
    return l;
}

} // namespace skv
