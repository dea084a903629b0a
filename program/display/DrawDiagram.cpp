/*
 * Paints a diagram into a window or an image. DiagramWindowProc takes the commands that create,
 * lay out, paint and free a TDiagramInfo; PaintDiagramWindow splits its bounds by diagram type and
 * hands the parts to the drawing routines. DrawGraph, DrawAxes and DrawAverageLine find their
 * target in info.Canvas, which PaintDiagramWindow therefore sets first. RenderWindowDiagram and
 * PaintDiagramImage reach the same painting without a window, after bringing the scale and the
 * history up to date.
 */
#include "program/display/DrawDiagram.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/display/TrayPictures.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace skv {

namespace {

TRect ToRect(const QRect& r) {
    // QRect's own right() and bottom() are inclusive, hence the sums with width and height.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

TRect ClientOf(const TDiagramInfo& info) {
    // Without a window, as when painting an image, the bounds already stored are kept.
    return info.Window ? ToRect(info.Window->ClientRect()) : info.Bounds;
}

int OuterHeightOf(const TDiagramInfo& info, const TRect& client) {
    return info.Window ? info.Window->OuterHeight() : client.Height();
}

// Rounds towards minus infinity, where plain division rounds towards zero: -7 by 2 gives -4, not
// -3. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Scales below 1 (a damaged file, an empty history) draw as 1 instead of dividing by zero.
int64_t SafeScale(int64_t scale) {
    return std::max<int64_t>(scale, 1);
}

// The label font's cell height: the time row under the graph.
int LabelHeight(TCanvas& canvas) {
    canvas.SetFont(LabelFont);
    return canvas.TextHeight(QString::fromLatin1(TimeSampleText));
}

// Draws the chart part (graph, axes, average) of the two graph kinds.
void PaintChart(TDiagramInfo& info, TCanvas& canvas, const TRect& chart, bool topLine) {
    const int labelHeight = LabelHeight(canvas);
    // 28 is the column DrawAxes keeps for the scale labels. With the 2 taken off below,
    // plot.Bottom + 1 is the row where DrawAxes puts the zero of the scale.
    const TRect plot{chart.Left, chart.Top, chart.Right - 28, chart.Bottom - labelHeight - 2};
    // The graph comes first: its polygon runs one step past the plot on the right, and DrawAxes
    // then fills the scale column with the background again.
    DrawGraph(info, plot);
    DrawAxes(info, chart, topLine);
    DrawAverageLine(info, plot);
}

} // namespace

TColor ContrastColor(TColor c) {
    const int r = c & 0xFF;
    const int g = (c >> 8) & 0xFF;
    const int b = (c >> 16) & 0xFF;
    // Dark colours take the larger shift. Blue at 128 alone sums to exactly 128, just missing the
    // first test, so it is named separately.
    const int s = (r + g + b < 128 || (r == 0 && g == 0 && b == 128)) ? 70 : 30;
    // A channel goes up while the result stays below 255 and down otherwise, so none spills into
    // its neighbour's byte.
    const int nr = 255 - s > r ? r + s : r - s;
    const int ng = 255 - s > g ? g + s : g - s;
    const int nb = 255 - s > b ? b + s : b - 2 * s;
    return nr | (ng << 8) | (nb << 16);
}

TColor ShadeColor(TColor c, double f) {
    // The factor in millionths, so that 0.85 x 30 is exactly the half 25.5 and rounds to even.
    const int64_t factor = std::llround((1.0 + 0.1 * f) * 1e6);
    auto channel = [factor](int v) {
        const int64_t scaled = DivRoundHalfEven(int64_t{v} * factor, 1000000);
        // A factor above 1 can carry a bright channel past 255, which would run into the next
        // byte.
        return static_cast<int>(std::clamp<int64_t>(scaled, 0, 255));
    };
    return channel(c & 0xFF) | (channel((c >> 8) & 0xFF) << 8) | (channel((c >> 16) & 0xFF) << 16);
}

TColor GridColor(TColor background) {
    // Black, for example, goes through 70 and 100 to 130 in each channel.
    return ContrastColor(ContrastColor(ContrastColor(background)));
}

int TextBandHeight(int height) {
    // Three tenths of the height, held within 24 ... 48: a height of 99 gives 30, 79 or less gives
    // 24.
    return std::clamp((3 * (height + 1)) / 10, 24, 48);
}

void LayoutDiagramInfo(TDiagramInfo& info, const TRect& client, int outerHeight) {
    info.Bounds = client;
    info.FontHeight = 0;
    if (!info.Diagram)
        return;
    TDiagram& d = *info.Diagram;
    // The floor is stored in the diagram, not in the info, so it outlasts the info and needs a new
    // layout when the size changes.
    switch (d.Type().ID) {
    case dtWindow:
        d.ScaleFloor = TextBandHeight(client.Bottom - client.Top);
        break;
    case dtWinGr:
        d.ScaleFloor = outerHeight;
        break;
    default:
        d.ScaleFloor = 0;
        break;
    }
}

// Result stays 0 when a command lacks what it needs or its code is unknown. The info made by
// dcCreate lives until dcFree deletes it.
void DiagramWindowProc(TDiagramCommand& command) {
    command.Result = 0;
    switch (command.Code) {
    case dcCreate:
        if (!command.Diagram)
            return;
        command.Info = new TDiagramInfo{};
        command.Info->Diagram = command.Diagram;
        command.Info->Window = command.Window;
        command.Info->Bounds = ClientOf(*command.Info);
        command.Result = 1;
        return;
    case dcBounds:
        if (!command.Info)
            return;
        // Only the bounds are renewed here; ScaleFloor waits for dcLayout.
        command.Info->Bounds = ClientOf(*command.Info);
        command.Result = 1;
        return;
    case dcPaint:
        if (!command.Info || !command.Canvas)
            return;
        command.Result = PaintDiagramWindow(*command.Info, *command.Canvas) ? 1 : 0;
        return;
    case dcLayout: {
        if (!command.Info)
            return;
        const TRect client = ClientOf(*command.Info);
        LayoutDiagramInfo(*command.Info, client, OuterHeightOf(*command.Info, client));
        command.Result = 1;
        return;
    }
    case dcFree:
        delete command.Info;
        // Clearing the pointer makes a second dcFree harmless, since deleting null does nothing.
        command.Info = nullptr;
        command.Result = 1;
        return;
    default:
        return;
    }
}

bool PaintDiagramWindow(TDiagramInfo& info, TCanvas& canvas) {
    info.Canvas = &canvas;
    const TRect b = info.Bounds;
    TDiagram* diagram = info.Diagram;
    // The background is filled even where nothing else follows: without a diagram or for a type
    // not handled below, the answer is false.
    canvas.FillRect(b, diagram ? diagram->BackgroundColor : 0);
    if (!diagram)
        return false;
    const TDiagram& d = *diagram;
    const int f = d.ShowFrame ? 1 : 0;
    const TRect inner{b.Left + f, b.Top + f, b.Right - f, b.Bottom - f};
    switch (d.Type().ID) {
    case dtWindow: {
        const int band = TextBandHeight(b.Bottom - b.Top);
        // With a frame and a band of 30, the text panel's Bottom is b.Top + 28, the dividing line
        // is at b.Top + 30 and the chart starts at b.Top + 31. Without a frame DrawAxes draws the
        // dividing line, hence the last argument.
        PaintChart(info, canvas, {b.Left + f, b.Top + band + f, b.Right - f, b.Bottom - f},
                   !d.ShowFrame);
        if (d.ShowFrame) {
            canvas.PenColor = d.FrameColor;
            canvas.MoveTo(b.Left, b.Top + band);
            canvas.LineTo(b.Right, b.Top + band);
        }
        DrawTextPanel(info, {b.Left + f, b.Top + f, b.Right - f, b.Top + band - f - 1}, true);
        break;
    }
    case dtWinGr:
        PaintChart(info, canvas, inner, false);
        break;
    case dtWinTxt:
        DrawTextPanel(info, inner, false);
        break;
    default:
        return false;
    }
    if (d.ShowFrame) {
        canvas.PenColor = d.FrameColor;
        // The frame comes last, so that it covers what the graph drew on the left edge, where its
        // polygon starts outside the plot.
        canvas.FrameRect(b);
    }
    return true;
}

void DrawGraph(TDiagramInfo& info, const TRect& plot) {
    if (!info.Canvas || !info.Diagram)
        return;
    TCanvas& canvas = *info.Canvas;
    const TDiagram& d = *info.Diagram;
    const int x0 = plot.Left;
    const int y0 = plot.Top;
    const int x1 = plot.Right;
    const int y1 = plot.Bottom;
    const int64_t length = std::max(1, d.DiagramLength);
    const int64_t scale = SafeScale(d.DisplayScale);
    const int64_t range = int64_t{y1} - y0;
    const std::vector<TSample>& display = d.History.Display();
    const int64_t width = int64_t{x1} - x0;
    // nearest(k x step) with step = width / length, exactly.
    auto at = [&](int64_t k) { return static_cast<int>(DivRoundHalfEven(k * width, length)); };
    // Rounding each product afresh keeps errors from adding up: width 100 and length 30 give 3 for
    // k = 1, 10 for k = 3 and exactly 100 for k = 30.
    const int step = at(1);
    auto yOf = [&](int64_t v) {
        // With a range of 100 and a scale of 1000, a sample of 250 rises 25 rows and one of 5
        // stays on y1, still a row above an empty column. Samples over the scale are held at y0.
        int64_t y = y1 - FloorDiv(v * range, scale);
        y = std::clamp<int64_t>(y, y0, int64_t{y1} + 1);
        if (y == y1 && v <= 0)
            return y1 + 1; // an empty column lies below the plot
        return static_cast<int>(y);
    };
    auto column = [&](int64_t k) -> TSample { // display column k = 1 ... length, oldest first
        // Columns beyond the stored samples count as empty, so the polygon spans the full width.
        return k - 1 < static_cast<int64_t>(display.size()) ? display[k - 1] : TSample{};
    };
    const TSample leaving = d.History.SampleLeaving();
    auto points = [&](bool in) {
        auto value = [in](const TSample& s) { return int64_t{in ? s.In : s.Out}; };
        std::vector<QPoint> p;
        p.reserve(length + 3);
        // This point and the last one lie a step outside the plot on the row of an empty column,
        // so the polygon closes along its base.
        p.emplace_back(x0 - step, y1 + 1);
        // Here the newest column ends at x1 and the leaving sample sits at x0; the other branch
        // mirrors this, with the newest at x0 and the leaving one at x1.
        if (DataRec().RightToLeft) {
            p.emplace_back(x0, yOf(value(leaving)));
            for (int64_t k = 1; k <= length; ++k)
                p.emplace_back(x0 + at(k), yOf(value(column(k))));
        } else {
            for (int64_t k = 1; k <= length; ++k)
                p.emplace_back(x0 + at(k) - step, yOf(value(column(length - k + 1))));
            p.emplace_back(x1, yOf(value(leaving)));
        }
        p.emplace_back(x1 + step, y1 + 1);
        return p;
    };
    std::vector<QPoint> received;
    if (d.ShowInput) {
        received = points(true);
        canvas.PenColor = d.InColor();
        canvas.BrushColor = ShadeColor(d.InColor(), -1.5);
        canvas.Polygon(received);
    }
    if (d.ShowOutput) {
        canvas.PenColor = d.OutColor();
        canvas.BrushColor = ShadeColor(d.OutColor(), -1.5);
        canvas.Polygon(points(false));
        if (d.ShowInput) { // keep the received outline visible over the sent area
            canvas.PenColor = d.InColor();
            canvas.Polyline(received);
        }
    }
}

void DrawAverageLine(TDiagramInfo& info, const TRect& plot) {
    if (!info.Canvas || !info.Diagram)
        return;
    const TDiagram& d = *info.Diagram;
    if (!d.ShowAverage || d.AverageLine == 0)
        return;
    // The average is a 64-bit figure: the product is taken wider still.
    const __int128 rise = static_cast<__int128>(int64_t{plot.Bottom} - plot.Top) * d.AverageLine /
                          SafeScale(d.DisplayScale);
    const __int128 y = plot.Bottom - rise;
    // An average above the scale is left out, not held at the top as a sample is; one equal to the
    // scale falls on plot.Top and is left out too.
    if (y <= plot.Top || y > plot.Bottom)
        return;
    TCanvas& canvas = *info.Canvas;
    canvas.PenColor = d.AverageColor;
    canvas.MoveTo(plot.Left, static_cast<int>(y));
    canvas.LineTo(plot.Right, static_cast<int>(y));
}

// Paints with the DisplayScale the diagram already has, so a caller that needs a current one sets
// it first.
bool PaintDiagramImage(TDiagram& diagram, QImage& image) {
    TDiagramInfo info;
    info.Diagram = &diagram;
    const TRect client{0, 0, image.width(), image.height()};
    LayoutDiagramInfo(info, client, client.Height());
    // Has to precede the painting, because DrawGraph reads the history's display columns.
    diagram.History.Fill(diagram, diagram.DiagramLength);
    TCanvas canvas(image);
    return PaintDiagramWindow(info, canvas);
}

QImage RenderWindowDiagram(TDiagram& diagram, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    TDiagramInfo info;
    info.Diagram = &diagram;
    // This info is dropped at the end; what the call leaves behind is ScaleFloor in the diagram,
    // in place before GetScale runs.
    LayoutDiagramInfo(info, {0, 0, size.width(), size.height()}, size.height());
    RefreshSpeeds(diagram);
    const TScale scale = GetScale(diagram);
    // Clamped before the cast, which could not hold a larger scale in 32 bits; the lower end keeps
    // the divisor at 1 or more.
    diagram.DisplayScale = static_cast<int32_t>(std::clamp<int64_t>(scale.Scale, 1, INT32_MAX));
    PaintDiagramImage(diagram, image);
    return image;
}

} // namespace skv
