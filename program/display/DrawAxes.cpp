// The time axis (bands and clock labels under the graph, vertical lines) and the speed scale
// (horizontal grid lines and bit-rate labels right of the graph).
#include "program/diagrams/Diagram.h"
#include "program/display/DrawDiagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>
#include <algorithm>
#include <array>
#include <cmath>

namespace skv {

const char* const TimeSampleText = "00:00:00 PM___";

namespace {

constexpr int ScaleColumn = 28;   // width of the scale labels right of the plot
constexpr int MinLabelSpace = 35; // least distance of two time labels in pixels
constexpr double SecondsPerDay = 86400.0;

struct TTimeStepRow {
    int64_t UpToMinutes; // the span in whole minutes, inclusive
    int64_t StepSeconds;
};

constexpr std::array<TTimeStepRow, 13> TimeSteps{{
    {1, 15},
    {4, 30},
    {7, 60},
    {12, 120},
    {17, 180},
    {30, 300},
    {60, 600},
    {100, 900},
    {200, 1800},
    {1000, 3600},
    {2000, 6 * 3600},
    {5000, 12 * 3600},
    {10080, 86400},
}};
constexpr int64_t LongestStep = 2 * 86400;
// Beyond this the span is not a real one (a damaged length): no time labels.
constexpr int64_t LongestAxisStep = int64_t{1} << 40;

// String-table entries of the scale units.
constexpr int BitsText = 275;
constexpr int KilobitsText = 276;
constexpr int MegabitsText = 277;
constexpr int GigabitsText = 278;

// The locale's long time format without a time zone (a clock label has none).
QString TimeFormat() {
    const QString format = QLocale().timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (QChar ch : format) {
        if (ch == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && ch == QLatin1Char('t'))
            continue;
        out += ch;
    }
    return out.trimmed();
}

} // namespace

int64_t TimeLabelStep(int64_t spanMinutes) {
    for (const TTimeStepRow& row : TimeSteps)
        if (spanMinutes <= row.UpToMinutes)
            return row.StepSeconds;
    return LongestStep;
}

TTimeAxis TimeAxisOf(double spanSeconds, int pixels, int minSpace) {
    if (pixels <= 0 || !(spanSeconds > 0))
        return {};
    TTimeAxis axis;
    const double minutes = std::floor(spanSeconds / 60.0);
    axis.Step = TimeLabelStep(minutes < 1e15 ? static_cast<int64_t>(minutes) : INT64_MAX);
    const double perPixel = spanSeconds / pixels;
    auto spacing = [&] { return std::floor(double(axis.Step) / perPixel); };
    while (spacing() < minSpace) {
        if (axis.Step > LongestAxisStep)
            return {};
        axis.Step *= 2;
    }
    axis.Spacing = static_cast<int64_t>(spacing());
    return axis;
}

int64_t DecimalScaleStep(int64_t scale) {
    // 1, 2, 5 x 10^k kbit/s: 125, 250, 625 x 10^k bytes per second.
    for (int64_t power = 125; power <= INT64_MAX / 50; power *= 10)
        for (int64_t m : {1, 2, 5})
            if (scale / (power * m) <= 3)
                return power * m;
    return INT64_MAX / 50 * 5;
}

int64_t ScaleStep(int64_t scale) {
    if (scale <= 16)
        return 0;
    // SI rates read as round numbers only on decimal steps; tiny scales keep bit steps.
    if (UnitStyle() == TUnitStyle::SiIec && scale > 375)
        return DecimalScaleStep(scale);
    int64_t q = 16;
    while (scale / q > 3)
        q *= 2;
    return q;
}

QString FormatScaleNumber(double x) {
    const double whole = std::floor(x);
    const double fraction = x - whole;
    if (x > 4 || std::fabs(fraction - 0.5) > 0.05)
        return QString::number(static_cast<qlonglong>(RoundHalfEven(x)));
    return QString::number(static_cast<qlonglong>(whole)) + QStringLiteral(".5");
}

QString ScaleLabel(int64_t bytesPerSecond) {
    const double bits = static_cast<double>(bytesPerSecond) * 8.0;
    auto with = [](const QString& number, int unit) {
        return number + QLatin1Char(' ') + LoadStr(unit);
    };
    if (bits == 0)
        return QStringLiteral("0");
    if (UnitStyle() == TUnitStyle::SiIec) {
        const TRateUnit unit = ScaleRateUnit(bits);
        return FormatScaleNumber(bits / unit.Bits) + QLatin1Char(' ') + unit.Text;
    }
    if (bits >= 1073741824.0)
        return with(FormatScaleNumber(bits / 1073741824.0), GigabitsText);
    if (bits >= 1048576.0)
        return with(FormatScaleNumber(bits / 1048576.0), MegabitsText);
    if (bits > 1024.0)
        return with(FormatScaleNumber(bits / 1024.0), KilobitsText);
    return with(QString::number(static_cast<qlonglong>(bits)), BitsText);
}

QString TimeLabel(double days, bool withDate) {
    // Day numbers already hold local time: no zone conversion.
    const double wholeDays = std::floor(days);
    const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(wholeDays));
    const int ms = static_cast<int>(std::llround((days - wholeDays) * SecondsPerDay * 1000.0));
    const QDateTime at(date, QTime(0, 0).addMSecs(std::clamp(ms, 0, 86399999)));
    const QLocale locale;
    const QString time = locale.toString(at.time(), TimeFormat());
    if (!withDate)
        return time;
    return locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') + time;
}

void DrawAxes(TDiagramInfo& info, const TRect& chart, bool topLine) {
    if (!info.Canvas || !info.Diagram)
        return;
    TCanvas& canvas = *info.Canvas;
    const TDiagram& d = *info.Diagram;
    const int left = chart.Left;
    const int top = chart.Top;
    const int right = chart.Right;
    const int bottom = chart.Bottom;
    const int h = right - ScaleColumn;
    const TColor grid = GridColor(d.BackgroundColor);

    canvas.PenColor = grid;
    canvas.BrushColor = d.BackgroundColor;
    canvas.SetFont(LabelFont);
    const QString sample = QString::fromLatin1(TimeSampleText);
    const int labelTop = bottom - canvas.TextHeight(sample);

    // Time labels.
    const double span = double(std::max(1, d.DiagramLength)) * d.EffectiveInterval() * 0.2;
    const int pixels = h - left + 1;
    const TTimeAxis axis =
        TimeAxisOf(span, pixels, std::max(canvas.TextWidth(sample), MinLabelSpace));
    if (axis.Step > 0) {
        const int64_t e = axis.Step;
        const int64_t n = axis.Spacing;
        const double perPixel = span / pixels;
        const double last = d.History.LastAdd() * SecondsPerDay;
        const int64_t first = static_cast<int64_t>(std::floor(last / double(e))) + 1;
        const double firstTime = double(first) * double(e);
        const int64_t u = static_cast<int64_t>(std::floor((last - firstTime) / perPixel));
        const bool rtl = DataRec().RightToLeft;
        int64_t x = rtl ? h - u : left + u;
        const bool withDate = e >= 86400;
        for (int64_t label = first;; --label) {
            if (rtl ? x + n <= left : x > h)
                break;
            const int xi = static_cast<int>(x);
            // Odd multiples of the step carry a band, so a band stays with its time.
            const bool band = (label % 2) != 0;
            if (band)
                canvas.FillRect({xi, labelTop, static_cast<int>(x + n), bottom}, grid);
            canvas.TextColor = band ? d.BackgroundColor : grid;
            // A label that would reach past either end of the plot is left out rather than
            // shown cut (fonts differ in width from the sample the spacing is taken from).
            const QString text = TimeLabel(double(label) * double(e) / SecondsPerDay, withDate);
            if (xi + 2 >= left && xi + 2 + canvas.TextWidth(text) < h)
                canvas.TextOut(xi + 2, labelTop, text);
            canvas.PenColor = grid;
            canvas.MoveTo(xi, bottom);
            canvas.LineTo(xi, top - 1);
            x += rtl ? -n : n;
        }
    }

    canvas.PenColor = grid;
    canvas.MoveTo(h, top);
    canvas.LineTo(h, bottom);
    canvas.FillRect({h + 1, top, right, bottom}, d.BackgroundColor);

    // Speed scale.
    const int64_t scale = d.DisplayScale;
    const int64_t q = ScaleStep(scale);
    const int64_t height = int64_t{labelTop} - top; // rows from the top to the zero row
    if (q > 0 && height > 0) {
        canvas.TextColor = d.ShowInput ? d.InColor() : d.OutColor();
        const int zero = labelTop - 1;
        const int halfDigit = canvas.TextHeight(QStringLiteral("0")) / 2;
        const int64_t labelSpan = DivRoundHalfEven(q * height, scale);
        // Grid lines closer than a line of text label every n-th line only, so that no label
        // is drawn over its neighbour in a low window.
        const int64_t lineHeight = canvas.TextHeight(QStringLiteral("0"));
        const int64_t every = labelSpan >= lineHeight ? 1
                              : labelSpan > 0         ? (lineHeight + labelSpan - 1) / labelSpan
                                                      : INT64_MAX;
        int64_t index = 0;
        for (int64_t v = 0; v <= scale; v += q, ++index) {
            const int64_t z = zero - DivRoundHalfEven(v * height, scale);
            if (z < top)
                break;
            const int zi = static_cast<int>(z);
            if (zi != top) {
                const int row = zi == zero ? zi : zi + 1;
                canvas.PenColor = grid;
                canvas.MoveTo(left, row);
                canvas.LineTo(h, row);
            }
            if (index % every != 0)
                continue;
            const TRect box{h + 2, std::max(top, zi - 1 - halfDigit), right + 1,
                            static_cast<int>(std::min<int64_t>(z + labelSpan * every, bottom))};
            canvas.DrawText(box, ScaleLabel(v), TCanvas::TAlign::Left);
        }
    }

    if (topLine) {
        canvas.PenColor = grid;
        canvas.MoveTo(left, top);
        canvas.LineTo(h, top);
    }
}

} // namespace skv
