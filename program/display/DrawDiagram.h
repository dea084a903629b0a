// Painting of the window kinds of diagram: the filled graph of received and sent traffic, the
// time axis with its bands and clock labels, the speed scale, the average line and the text
// panel with totals and speeds. The floating window and the properties preview drive it
// through `DiagramWindowProc` and paint into an off-screen picture.
#pragma once

#include "program/display/Canvas.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>

namespace skv {

class TDiagram;
class TDiagramWindow;

// Command codes of the painting procedure (WM_APP + 313 ... 317).
enum TDiagramCommandCode : uint32_t {
    dcCreate = 0x8139, // Diagram, Window -> Info (Result 0: failed, the window must not open)
    dcBounds = 0x813A, // Info: Bounds := the window's client rectangle
    dcPaint = 0x813B,  // Info, Canvas: paints (Result 0 for a kind that is not a window kind)
    dcLayout = 0x813C, // Info: Bounds, the diagram's scale floor, and a new text size search
    dcFree = 0x813D,   // Info: frees it
};

// The painting state of one window.
struct TDiagramInfo {
    TRect Bounds;
    TCanvas* Canvas = nullptr; // of the paint in progress
    int32_t FontHeight = 0;    // text panel font height; 0 = search anew at the next paint
    TDiagram* Diagram = nullptr;
    TDiagramWindow* Window = nullptr;
};

struct TDiagramCommand {
    uint32_t Code = 0;
    TDiagram* Diagram = nullptr;      // dcCreate
    TDiagramWindow* Window = nullptr; // dcCreate
    TDiagramInfo* Info = nullptr;     // answered by dcCreate, given to the other codes
    TCanvas* Canvas = nullptr;        // dcPaint
    intptr_t Result = 0;
};

// The painting procedure of every window kind.
void DiagramWindowProc(TDiagramCommand& command);

// The dcPaint work; false (after painting the background) for a kind that is not a window kind.
bool PaintDiagramWindow(TDiagramInfo& info, TCanvas& canvas);
// The dcLayout work with a known client rectangle and outer window height.
void LayoutDiagramInfo(TDiagramInfo& info, const TRect& client, int outerHeight);

void DrawGraph(TDiagramInfo& info, const TRect& plot);
void DrawAverageLine(TDiagramInfo& info, const TRect& plot);
void DrawAxes(TDiagramInfo& info, const TRect& chart, bool topLine);
void DrawTextPanel(TDiagramInfo& info, const TRect& panel, bool twoColumns);
// The text up to and including its first ":" left-aligned, the rest right-aligned.
void DrawSplitText(TCanvas& canvas, const TRect& r, const QString& text);

// A colour that stands out against `c` (the grid is three steps from the background).
TColor ContrastColor(TColor c);
// Each channel scaled by 1 + 0.1 f, rounded halves to even and limited to 255.
TColor ShadeColor(TColor c, double f);
TColor GridColor(TColor background);

// Height of the text band of a `dtWindow` picture of a given height: 30 % within 24 ... 48.
int TextBandHeight(int height);
// Base step of the time labels, in seconds, for a span of whole minutes.
int64_t TimeLabelStep(int64_t spanMinutes);
// Time labels of an axis: the step in seconds and the distance of two labels in pixels, the
// step doubled until labels are at least `minSpace` apart; Step 0 = no labels.
struct TTimeAxis {
    int64_t Step = 0;
    int64_t Spacing = 0;
};
TTimeAxis TimeAxisOf(double spanSeconds, int pixels, int minSpace);
// Step of the speed scale in bytes per second (0 when the scale shows no labels).
int64_t ScaleStep(int64_t scale);
// The step of decimal rates (1, 2, 5 x 10^k kbit/s in bytes per second) that splits `scale`
// in at most three.
int64_t DecimalScaleStep(int64_t scale);
// A scale value in bytes per second as bits per second: "0", "256 b", "1.5 kb", "2 mb", ...
QString ScaleLabel(int64_t bytesPerSecond);
// Whole numbers, except that halves up to 4 keep their ".5".
QString FormatScaleNumber(double x);
// A time label: the clock time of a day number (with the date when `withDate`).
QString TimeLabel(double days, bool withDate);
// The widest clock text the axis makes room for.
extern const char* const TimeSampleText; // "00:00:00 PM___"

// Paints a window kind into an image as its window does: layout for the image size, the
// history's columns, then the painting. Speeds and `DisplayScale` are taken as they are.
bool PaintDiagramImage(TDiagram& diagram, QImage& image);
// The whole refresh of a window diagram into a new image: speeds, scale, columns, painting.
QImage RenderWindowDiagram(TDiagram& diagram, QSize size);

} // namespace skv
