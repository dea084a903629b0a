/*
 * Renders a tray diagram's current figures into 16x16 images, one per icon. RenderTrayDiagram
 * picks the path by kind; for a graph, RefreshSpeeds must run before GetScale, which reads the
 * maximum and copies the average, and the history's Fill must run before TrayGraphColumns, which
 * reads the prepared display. These steps pass results through the TDiagram itself, while the
 * drawing functions take ready values and a bitmap. The single icon and the Wi-Fi indicator start
 * from fixed pictures and need no scale.
 */
#include "program/display/TrayPictures.h"

#include "program/diagrams/Diagram.h"
#include "program/display/Canvas.h"
#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"

#include <algorithm>
#include <array>

namespace skv {

namespace {

constexpr int FramedHeight = 14;
constexpr int UnframedHeight = 16;
constexpr int32_t EmptyFixedScale = 4; // a fixed scale of 0 or below
constexpr int MaxIcons = 8;

// The two lights of the single icon; the sent light of the modern picture is L-shaped.
struct TLights {
    TRect Received;
    std::array<TRect, 2> Sent;
    // How many entries of Sent are in use; the older picture leaves the second one empty.
    int SentParts;
};

// Right and bottom edges are exclusive: {2, 4, 8, 9} covers columns 2 to 7 and rows 4 to 8,
// exactly the front screen in the art. Moving a screen there means changing these too.
constexpr TLights ModernLights{{2, 4, 8, 9}, {{{7, 1, 9, 3}, {9, 1, 13, 6}}}, 2};
constexpr TLights OlderLights{{3, 2, 7, 5}, {{{8, 7, 13, 11}, {}}}, 1};

struct TSignalRow {
    int32_t From; // inclusive
    int32_t To;   // inclusive
    int Picture;
};

// The ranges join without gaps; a signal below 15, including -1, or above 101 matches no row and
// gets picture 0.
constexpr std::array<TSignalRow, 6> SignalRows{{
    {15, 29, 1},
    {30, 44, 2},
    {45, 59, 3},
    {60, 74, 4},
    {75, 89, 5},
    {90, 101, 6},
}};

int32_t ClampHeight(int64_t h) {
    // Anything taller than the picture draws the same as the full height.
    return static_cast<int32_t>(std::clamp<int64_t>(h, 0, TrayIconSize));
}

// Columns and frames both use this clamp, so they agree on which icon is the last.
int IconCountOf(const TDiagram& d) {
    return std::clamp(d.IconsCount, 1, MaxIcons);
}

} // namespace

TScale GetScale(TDiagram& d) {
    TScale s;
    if (d.Type().ID == dtGraph)
        s.Height = d.ShowFrame ? FramedHeight : UnframedHeight;
    else if (d.IsWindow())
        s.Height = d.ScaleFloor;
    else
        s.Height = UnframedHeight;
    switch (d.ScalingMode) {
    case 0:
    case 1:
    case 3:
        s.Scale = d.ScalingValue > 0 ? d.ScalingValue : EmptyFixedScale;
        break;
    case 2:
        // The scale never drops below one unit per pixel: a maximum of 5 at height 16 gives a
        // scale of 16, so little traffic stays low instead of filling the icon.
        s.Scale = std::max<int64_t>(d.MaxSpeed, s.Height);
        break;
    default:
        // An unknown mode returns early and leaves AverageLine as it was.
        s.Scale = s.Height;
        return s;
    }
    if (d.ShowAverage)
        d.AverageLine = d.AverageSpeed;
    return s;
}

void RefreshSpeeds(TDiagram& d) {
    d.MaxSpeed = d.History.Max(d);
    if (!d.ShowAverage)
        return;
    d.AverageSpeed = d.History.Average(d);
    // Without this, a nonzero average would lift a zero maximum in the next step.
    if (d.MaxSpeed == 0)
        d.AverageSpeed = 0;
    // Raising the maximum keeps the average line within an automatic scale: maximum 100 and
    // average 150 give 150.
    if (d.AverageSpeed > d.MaxSpeed)
        d.MaxSpeed = d.AverageSpeed;
}

TTrayColumns TrayGraphColumns(const TDiagram& d, int icon, const TScale& scale) {
    TTrayColumns columns{};
    if (scale.Scale <= 0)
        return columns;
    const std::vector<TSample>& display = d.History.Display();
    const int n = IconCountOf(d) * TrayColumns;
    const bool rtl = DataRec().RightToLeft;
    for (int j = 0; j < TrayColumns; ++j) {
        const int c = TrayColumns * icon + j + (d.ShowFrame ? 1 : 0);
        if (c >= n)
            continue;
        // Counts columns across all icons, with display entry 0 at the far right, or at the far
        // left for right-to-left. With two unframed icons n is 32: the last column of icon 1 has c
        // = 31 and takes entry 0, the first of icon 0 takes entry 31.
        const int index = rtl ? c : n - c - 1;
        if (index < 0 || index >= static_cast<int>(display.size()))
            continue;
        const TSample s = display[index];
        // Widened to 64 bits before multiplying; the division rounds down, so 300 at height 16 and
        // scale 1000 gives 4 pixels.
        if (d.ShowInput)
            columns[j].In = ClampHeight(int64_t{s.In} * scale.Height / scale.Scale);
        if (d.ShowOutput)
            columns[j].Out = ClampHeight(int64_t{s.Out} * scale.Height / scale.Scale);
    }
    return columns;
}

int32_t TrayAverageHeight(const TDiagram& d, const TScale& scale) {
    if (!d.ShowAverage || scale.Scale <= 0)
        return 0;
    // The average is a 64-bit figure: the product is taken wider still.
    const __int128 h = static_cast<__int128>(d.AverageLine) * scale.Height / scale.Scale;
    // Clamped while still 128 bits wide, since narrowing a huge value first could change it; a
    // negative height ends as 0.
    return ClampHeight(static_cast<int64_t>(std::clamp<__int128>(h, -1, TrayIconSize)));
}

TTrayFrame TrayFrameOf(const TDiagram& d, int icon) {
    if (!d.ShowFrame)
        return tfNone;
    const int count = IconCountOf(d);
    // Tested first because a lone icon is both the first and the last.
    if (count == 1)
        return tfSingle;
    if (icon == 0)
        return tfFirst;
    if (icon == count - 1)
        return tfLast;
    return tfMiddle;
}

TTrayColors TrayColorsOf(const TDiagram& d) {
    return {d.InColor(), d.OutColor(), d.AverageColor, d.BackgroundColor, d.FrameColor};
}

QImage NewTrayPicture() {
    QImage image(TrayIconSize, TrayIconSize, QImage::Format_ARGB32);
    image.fill(qRgb(0, 0, 0));
    return image;
}

void DrawMissingCross(QImage& bitmap) {
    TCanvas canvas(bitmap);
    canvas.PenColor = CrossColor;
    canvas.MoveTo(7, 1);
    canvas.LineTo(0, 8);
    canvas.MoveTo(1, 1);
    canvas.LineTo(8, 8);
}

void TrayGraphPicture(QImage& bitmap, const TTrayColumns& columns, TTrayFrame frame,
                      const TTrayColors& colors, int32_t averageHeight, bool missing) {
    TCanvas canvas(bitmap);
    // With a frame, row 15 belongs to its bottom edge, and a full bar of 14 pixels fills rows 14
    // to 1, leaving row 0 for the top edge.
    const int b = frame != tfNone ? 14 : 15; // bottom row of the bars
    canvas.FillRect({0, 0, canvas.Width(), canvas.Height()}, colors.Background);
    canvas.PenColor = colors.Out;
    for (int x = 0; x < TrayColumns; ++x)
        if (columns[x].Out > 0) {
            canvas.MoveTo(x, b);
            canvas.LineTo(x, b - columns[x].Out);
        }
    canvas.PenColor = colors.In; // received stacks on sent
    for (int x = 0; x < TrayColumns; ++x) {
        // With b = 15, 3 pixels sent and 5 received, the received part starts at row 12, directly
        // above the sent part.
        const int base = b - std::max(0, columns[x].Out);
        canvas.MoveTo(x, base);
        canvas.LineTo(x, base - std::max(0, columns[x].In));
    }
    if (averageHeight > 0) {
        canvas.PenColor = colors.Average;
        canvas.MoveTo(0, b - averageHeight);
        canvas.LineTo(15, b - averageHeight);
    }
    // Drawn after the bars and the average line, so the frame covers them where they meet.
    canvas.PenColor = colors.Frame;
    switch (frame) {
    case tfSingle:
        canvas.FrameRect({0, 0, 16, 16});
        break;
    case tfFirst:
        canvas.MoveTo(16, 0);
        canvas.LineTo(0, 0);
        canvas.LineTo(0, 15);
        canvas.LineTo(16, 15);
        break;
    case tfLast:
        canvas.MoveTo(0, 0);
        canvas.LineTo(15, 0);
        canvas.LineTo(15, 15);
        canvas.LineTo(-1, 15);
        break;
    case tfMiddle:
        canvas.MoveTo(0, 0);
        canvas.LineTo(16, 0);
        canvas.MoveTo(16, 15);
        canvas.LineTo(-1, 15);
        break;
    case tfNone:
        break;
    }
    if (missing)
        DrawMissingCross(bitmap);
}

void SingleIconPicture(QImage& bitmap, int state, const TTrayColors& colors, bool missing,
                       const TOsProfile& profile) {
    const bool modern = profile.Is2000Plus;
    {
        TCanvas canvas(bitmap);
        canvas.Draw(0, 0, ProgramTrayPicture(modern));
        const TLights& lights = modern ? ModernLights : OlderLights;
        // States 1 and 2 add up to 3, so each light is lit in two states; an unlit one is painted
        // in the background colour.
        const TColor received = (state == 1 || state == 3) ? colors.In : colors.Background;
        const TColor sent = (state == 2 || state == 3) ? colors.Out : colors.Background;
        canvas.PenColor = canvas.BrushColor = received;
        canvas.Rectangle(lights.Received);
        canvas.PenColor = canvas.BrushColor = sent;
        for (int i = 0; i < lights.SentParts; ++i)
            canvas.Rectangle(lights.Sent[i]);
    }
    if (missing)
        DrawMissingCross(bitmap);
}

int WiFiPictureIndex(int32_t signal) {
    for (const TSignalRow& row : SignalRows)
        if (signal >= row.From && signal <= row.To)
            return row.Picture;
    return 0;
}

void WiFiPicture(QImage& bitmap, int32_t signal, bool missing) {
    {
        TCanvas canvas(bitmap);
        canvas.Draw(0, 0, SignalPicture(WiFiPictureIndex(signal)));
    }
    if (missing)
        DrawMissingCross(bitmap);
}

int SingleIconState(const TDiagram& d) {
    int64_t in = 0;
    int64_t out = 0;
    d.History.Sums(&in, &out);
    // Received adds 1 and sent adds 2: sums of 0 in and 500 out give state 2.
    return (in >= 1 ? 1 : 0) + (out > 0 ? 2 : 0);
}

std::vector<QImage> RenderTrayDiagram(TDiagram& d, const TOsProfile& profile) {
    std::vector<QImage> pictures;
    switch (d.Type().ID) {
    case dtGraph: {
        RefreshSpeeds(d);
        const TScale scale = GetScale(d);
        const int32_t average = TrayAverageHeight(d, scale);
        const int count = IconCountOf(d);
        d.History.Fill(d, count * TrayColumns);
        const TTrayColors colors = TrayColorsOf(d);
        for (int i = 0; i < count; ++i) {
            QImage picture = NewTrayPicture();
            TrayGraphPicture(picture, TrayGraphColumns(d, i, scale), TrayFrameOf(d, i), colors,
                             average, d.AdapterMissing && i == count - 1);
            pictures.push_back(std::move(picture));
        }
        break;
    }
    case dtIcon: {
        // The lights follow the history's sums, not these speeds; the call still updates the
        // figures kept in the diagram.
        RefreshSpeeds(d);
        QImage picture = NewTrayPicture();
        SingleIconPicture(picture, SingleIconState(d), TrayColorsOf(d), d.AdapterMissing, profile);
        pictures.push_back(std::move(picture));
        break;
    }
    case dtWiFi: {
        RefreshSpeeds(d);
        QImage picture = NewTrayPicture();
        WiFiPicture(picture, d.WiFiSignal, d.AdapterMissing);
        pictures.push_back(std::move(picture));
        break;
    }
    default:
        break;
    }
    return pictures;
}

} // namespace skv
