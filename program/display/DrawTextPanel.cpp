// The text panel: totals and speeds, in two columns in the band of a `dtWindow` picture or in
// one column filling a `dtWinTxt` picture, with the largest font that fits.
#include "program/diagrams/Diagram.h"
#include "program/display/DrawDiagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <algorithm>
#include <vector>

namespace skv {

namespace {

// String-table entries of the panel's captions.
constexpr int MaxText = 99;
constexpr int AverageText = 97;
constexpr int IntervalText = 98;

constexpr int LargeFontFrom = 12; // from this height the panel uses the large face
constexpr int LeastFontHeight = 5;

struct TPanelLine {
    QString Text;
    TColor Color = 0;
    bool Square = false; // a colour square before the text
};

// Heights below 12 use the small face as asked, larger ones use Arial one unit taller: 11 gives
// SmallFonts 11, 12 gives Arial 13. Measuring and drawing both go through here, so the width found
// by the search holds for the painted text.
TFontSpec PanelFont(int height) {
    height = std::max(height, 1); // a panel too small for text still gets a valid font
    if (height < LargeFontFrom)
        return {TFontFace::SmallFonts, height};
    return {TFontFace::Arial, height + 1};
}

QString Caption(int index, const QString& value) {
    return LoadStr(index) + QStringLiteral(": ") + value;
}

// Takes the input colour when input is shown, otherwise the output colour.
TPanelLine MaxLine(const TDiagram& d) {
    return {Caption(MaxText, FormatSpeed(d.MaxSpeed)), d.ShowInput ? d.InColor() : d.OutColor(),
            false};
}

// Returns four lines in a fixed order, because DrawTextPanel places them by index. A hidden
// direction therefore keeps its line and is greyed to the grid colour, and the interval takes the
// fourth place when no average is shown.
std::vector<TPanelLine> TwoColumnLines(const TDiagram& d, TColor grid) {
    const TBytePair totals = FormatBytePair(d.Recv, d.Sent);
    std::vector<TPanelLine> lines;
    lines.push_back({Caption(sInput, totals.Received), d.ShowInput ? d.InColor() : grid, true});
    lines.push_back({Caption(sOutput, totals.Sent), d.ShowOutput ? d.OutColor() : grid, true});
    lines.push_back(MaxLine(d));
    if (d.ShowAverage)
        lines.push_back({Caption(AverageText, FormatSpeed(d.AverageSpeed)), d.AverageColor, true});
    else
        lines.push_back({Caption(IntervalText, d.IntervalCaption),
                         d.ShowOutput ? d.OutColor() : d.InColor(), false});
    return lines;
}

// Here hidden items are left out instead of greyed. The maximum is added unconditionally, so the
// list is never empty and DrawTextPanel can divide by its size.
std::vector<TPanelLine> OneColumnLines(const TDiagram& d) {
    const TBytePair totals = FormatBytePair(d.Recv, d.Sent);
    std::vector<TPanelLine> lines;
    if (d.ShowInput)
        lines.push_back({Caption(sInput, totals.Received), d.InColor(), true});
    if (d.ShowOutput)
        lines.push_back({Caption(sOutput, totals.Sent), d.OutColor(), true});
    if (d.ShowAverage)
        lines.push_back({Caption(AverageText, FormatSpeed(d.AverageLine)), d.AverageColor, true});
    lines.push_back(MaxLine(d));
    return lines;
}

// The largest height from `initial` down at which the widest line, with room for four more
// letters, fits into `width`; not below 5 unless the start is.
int SearchFontHeight(TCanvas& canvas, const std::vector<TPanelLine>& lines, int initial,
                     int width) {
    int height = initial;
    canvas.SetFont(PanelFont(height));
    const TPanelLine* widest = &lines.front();
    // Starts below any real width so that the first line is taken even if it measures 0; on a tie
    // the earlier line stays. The widest line is chosen once, at the starting height, and the loop
    // below measures just that one.
    int widestWidth = -1;
    for (const TPanelLine& line : lines) {
        const int w = canvas.TextWidth(line.Text);
        if (w > widestWidth) {
            widestWidth = w;
            widest = &line;
        }
    }
    const QString probe = widest->Text + QStringLiteral("oooo");
    for (;;) {
        canvas.SetFont(PanelFont(height));
        // The height is tested after the width, so a probe that still does not fit at 5 is lowered
        // once more and the search ends with 4. A start below 5 is returned at once.
        if (canvas.TextWidth(probe) <= width || height < LeastFontHeight)
            return height;
        --height;
    }
}

void DrawLine(TCanvas& canvas, const TPanelLine& line, int x, int y, int width, int height,
              int bottom) {
    canvas.SetFont(PanelFont(height));
    if (line.Square) {
        // The square scales with the text: height 10 gives s = 7, so it runs from offset 3 to 7 in
        // both directions.
        const int s = static_cast<int>(RoundHalfEven(0.7 * height));
        canvas.PenColor = line.Color;
        canvas.BrushColor = ShadeColor(line.Color, -1.5);
        canvas.Rectangle({x + s / 2, y + s / 2, x + s, y + s});
    }
    canvas.TextColor = line.Color;
    // The text starts at the same indent with or without a square, which keeps the captions of a
    // column aligned.
    DrawSplitText(canvas, {x + height + 2, y, x + width - 1, bottom}, line.Text);
}

} // namespace

// Splits at the first colon only, so a value that contains colons itself stays whole on the right.
// Both parts are drawn into the same rectangle; the spare letters in the font search keep them
// apart.
void DrawSplitText(TCanvas& canvas, const TRect& r, const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        canvas.DrawText(r, text, TCanvas::TAlign::Left);
        return;
    }
    canvas.DrawText(r, text.left(colon + 1), TCanvas::TAlign::Left);
    canvas.DrawText(r, text.mid(colon + 1), TCanvas::TAlign::Right);
}

void DrawTextPanel(TDiagramInfo& info, const TRect& panel, bool twoColumns) {
    if (!info.Canvas || !info.Diagram)
        return;
    TCanvas& canvas = *info.Canvas;
    const TDiagram& d = *info.Diagram;
    const int left = panel.Left;
    const int top = panel.Top;
    const int right = panel.Right;
    const int bottom = panel.Bottom;
    // The panel's right and bottom edges belong to it, hence the + 1 for the fill.
    canvas.FillRect({left, top, right + 1, bottom + 1}, d.BackgroundColor);

    if (twoColumns) {
        const std::vector<TPanelLine> lines = TwoColumnLines(d, GridColor(d.BackgroundColor));
        // Division rounded down for negative values too: -3 gives -2 where plain C++ division
        // gives -1. A panel with right - left = 207 gets columns 100 wide, starting at offsets 2
        // and 106.
        const int width = (right - left - 7) / 2 - ((right - left - 7) % 2 < 0 ? 1 : 0);
        // The height found is kept in `info` for later paints, so the font does not change with
        // every new value; setting it to 0 starts a new search.
        if (info.FontHeight == 0)
            info.FontHeight = SearchFontHeight(
                canvas, lines, static_cast<int>(RoundHalfEven((bottom - top - 2) / 2.0)), width);
        const int height = info.FontHeight;
        // Shares the spare height among the gaps above, between and below the rows. With bottom -
        // top = 40 and height 15, a is 4, so the rows start at offsets 4 and 22.
        const int a = (bottom - top - 2 * height + 1) / 3 + 1;
        const int row1 = top + a;
        const int row2 = top + 2 * a + height - 1;
        const int col1 = left + 2;
        const int col2 = left + width + 6;
        DrawLine(canvas, lines[0], col1, row1, width, height, bottom);
        DrawLine(canvas, lines[1], col1, row2, width, height, bottom);
        DrawLine(canvas, lines[2], col2, row1, width, height, bottom);
        DrawLine(canvas, lines[3], col2, row2, width, height, bottom);
        return;
    }

    const std::vector<TPanelLine> lines = OneColumnLines(d);
    const int k = static_cast<int>(lines.size());
    const int width = right - left - 4;
    if (info.FontHeight == 0)
        info.FontHeight = SearchFontHeight(
            canvas, lines, static_cast<int>(RoundHalfEven(double(bottom - top - k) / k)), width);
    const int height = info.FontHeight;
    // Each line takes its height plus gap + 1. For 100 pixels, 4 lines and height 20 the gap is 4,
    // so lines start at offsets 2, 27, 52 and 77.
    const int gap = (bottom - top - k * height - k + 1) / k;
    for (int i = 0; i < k; ++i)
        DrawLine(canvas, lines[i], left + 2, top + (gap + 1) / 2 + i * height + (gap + 1) * i,
                 width, height, bottom);
}

} // namespace skv
