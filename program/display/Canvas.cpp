/*
 * Draws lines, shapes, pictures and text straight into the pixels of a 32-bit image. Filled and
 * straight shapes come down to Span, which clips one row and fills it, while sloping lines are
 * stepped by RawLine; only text goes through QPainter. Drawing uses the current pen, brush and
 * text colours, and MoveTo and LineTo share a pen position that Polyline and Polygon move as well.
 * Fonts are resolved late, from a height and a face to a pixel size, and the sizes found are
 * cached for the whole program. Rectangles and lines leave out their right, bottom or end
 * coordinate.
 */
#include "program/display/Canvas.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace skv {

const char* const DrawingFontFamily = "DejaVu Sans";
const char* const DrawingFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

// The first flag records that loading was attempted, so MapFont does not try again for each font;
// the second that the family is available. Neither is set while there is no GUI application, so a
// later call can still load the font.
bool gFontTried = false;
bool gFontLoaded = false;

// Font pixel size for a cell height, per height; fonts are only used on the main thread.
std::map<int, int>& CellSizeCache() {
    static std::map<int, int> cache;
    return cache;
}

// The small face is narrow, as the design's labels need: the scale column is 28 pixels wide.
constexpr int SmallFaceStretch = 80;

QFont BaseFont(int pixelSize, int stretch = QFont::Unstretched) {
    QFont font(QString::fromLatin1(DrawingFontFamily));
    font.setPixelSize(std::max(1, pixelSize));
    font.setStretch(stretch);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoSubpixelAntialias | QFont::NoFontMerging));
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setKerning(false);
    return font;
}

// The largest pixel size whose cell is at most `height` pixels high.
int PixelSizeForCell(int height) {
    if (height <= 1)
        return 1;
    auto& cache = CellSizeCache();
    auto it = cache.find(height);
    if (it != cache.end())
        return it->second;
    // A cell is usually higher than the font's pixel size, so the search starts at the height
    // itself and goes down until the measured cell fits, ending at 1 at the latest. Measuring each
    // step is slow, hence the cache.
    int size = height;
    while (size > 1 && QFontMetrics(BaseFont(size)).height() > height)
        --size;
    cache.emplace(height, size);
    return size;
}

// Fonts exist only in a GUI application; without one, text is skipped and measures 0.
bool FontsAvailable() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

} // namespace

bool LoadDrawingFont(const QString& file) {
    if (gFontLoaded)
        return true;
    if (!FontsAvailable())
        return false;
    if (!gFontTried || !file.isEmpty()) {
        gFontTried = true;
        // Sizes measured earlier may come from a substitute face, so they are dropped once the
        // real one is loaded.
        if (QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0)
            CellSizeCache().clear();
    }
    // Asking for the family also accepts a font installed on the system, even when the file is
    // missing.
    gFontLoaded = QFontDatabase::hasFamily(QString::fromLatin1(DrawingFontFamily));
    return gFontLoaded;
}

// A negative height is the pixel size itself and a positive one the height of the whole cell: -11
// gives 11 pixels, while 13 gives the largest size whose cell is at most 13 pixels high. The
// stretch changes only the width, so cell sizes can be shared by both faces.
QFont MapFont(const TFontSpec& spec) {
    if (!gFontTried)
        LoadDrawingFont();
    const int stretch =
        spec.Face == TFontFace::SmallFonts ? SmallFaceStretch : int(QFont::Unstretched);
    if (spec.Height < 0)
        return BaseFont(-spec.Height, stretch);
    return BaseFont(PixelSizeForCell(spec.Height), stretch);
}

// TColor holds red in its lowest byte, the reverse of QRgb. 0x00FF8000 gives red 0, green 0x80 and
// blue 0xFF, which is 0xFF0080FF as an opaque QRgb. The top byte of the colour is ignored.
QRgb ToRgb(TColor color) {
    const auto c = static_cast<uint32_t>(color);
    return qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                static_cast<int>((c >> 16) & 0xFF));
}

TColor FromRgb(QRgb rgb) {
    return static_cast<TColor>(static_cast<uint32_t>(qRed(rgb)) |
                               (static_cast<uint32_t>(qGreen(rgb)) << 8) |
                               (static_cast<uint32_t>(qBlue(rgb)) << 16));
}

// The pixel methods treat each row as an array of 32-bit QRgb values, so a picture in another
// format must be converted before anything is drawn.
TCanvas::TCanvas(QImage& image) : FImage(image) {
    const QImage::Format f = FImage.format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 &&
        f != QImage::Format_ARGB32_Premultiplied)
        FImage = FImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TCanvas::SetPixel(int x, int y, TColor color) {
    if (x < 0 || y < 0 || x >= Width() || y >= Height())
        return;
    reinterpret_cast<QRgb*>(FImage.scanLine(y))[x] = ToRgb(color);
}

TColor TCanvas::Pixel(int x, int y) const {
    // Colours read from the picture have a clear top byte, so -1 cannot be mistaken for one of
    // them.
    if (x < 0 || y < 0 || x >= Width() || y >= Height())
        return -1;
    return FromRgb(reinterpret_cast<const QRgb*>(FImage.constScanLine(y))[x]);
}

void TCanvas::Span(int y, int x0, int x1, uint32_t rgb) {
    if (y < 0 || y >= Height())
        return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, Width());
    if (x0 >= x1)
        return;
    QRgb* row = reinterpret_cast<QRgb*>(FImage.scanLine(y));
    std::fill(row + x0, row + x1, rgb);
}

// A line from the start point up to, not including, the end point: one pixel per step along the
// longer axis, the other coordinate rounded (halves away from the start). Only the steps that
// fall inside the picture are visited, so far-away end points cost nothing.
void TCanvas::RawLine(int x0, int y0, int x1, int y1, uint32_t rgb) {
    // Both directions include the start and leave out the end: from 2 to 5 fills 2, 3 and 4, from
    // 5 to 2 fills 5, 4 and 3. Equal ends draw nothing.
    if (y0 == y1) { // the common case: grid lines, frames, bands
        if (x0 < x1)
            Span(y0, x0, x1, rgb);
        else if (x0 > x1)
            Span(y0, x1 + 1, x0 + 1, rgb);
        return;
    }
    // The differences are taken in 64 bits because two int coordinates can lie further apart than
    // an int can hold.
    const int64_t dx = int64_t{x1} - x0;
    const int64_t dy = int64_t{y1} - y0;
    const bool xMajor = std::llabs(dx) >= std::llabs(dy);
    const int64_t major = xMajor ? dx : dy;
    const int64_t minor = xMajor ? dy : dx;
    const int64_t steps = std::llabs(major);
    const int64_t majorStart = xMajor ? x0 : y0;
    const int64_t minorStart = xMajor ? y0 : x0;
    const int64_t majorSign = major > 0 ? 1 : -1;
    const int64_t majorLimit = xMajor ? Width() : Height();
    const int64_t minorLimit = xMajor ? Height() : Width();
    // Steps i with 0 <= majorStart + majorSign * i < majorLimit.
    int64_t from = 0;
    int64_t to = steps;
    if (majorSign > 0) {
        // For a line going right from x = -3 in a picture 10 wide, the steps 3 to 12 remain, which
        // are the pixels 0 to 9. Going left from x = 12, the other branch also keeps steps 3 to
        // 12, now from pixel 9 down to 0.
        from = std::max<int64_t>(from, -majorStart);
        to = std::min<int64_t>(to, majorLimit - majorStart);
    } else {
        from = std::max<int64_t>(from, majorStart - majorLimit + 1);
        to = std::min<int64_t>(to, majorStart + 1);
    }
    // With far-apart end points, twice the step times this difference can exceed 64 bits, so the
    // product is formed in 128 bits.
    const __int128 absMinor = minor < 0 ? -minor : minor;
    const int64_t minorSign = minor < 0 ? -1 : 1;
    for (int64_t i = from; i < to; ++i) {
        // Adding half the divisor rounds to the nearest whole number. From (0,0) to (4,2) the
        // offsets are 0, 1, 1 and 2, giving the pixels (0,0), (1,1), (2,1) and (3,2); the end
        // point (4,2) is left out.
        const auto offset = static_cast<int64_t>((2 * i * absMinor + steps) / (2 * steps));
        const int64_t m = majorStart + majorSign * i;
        const int64_t n = minorStart + minorSign * offset;
        if (n < 0 || n >= minorLimit)
            continue;
        const int x = static_cast<int>(xMajor ? m : n);
        const int y = static_cast<int>(xMajor ? n : m);
        reinterpret_cast<QRgb*>(FImage.scanLine(y))[x] = rgb;
    }
}

void TCanvas::MoveTo(int x, int y) {
    FPos = QPoint(x, y);
}

void TCanvas::LineTo(int x, int y) {
    RawLine(FPos.x(), FPos.y(), x, y, ToRgb(PenColor));
    FPos = QPoint(x, y);
}

void TCanvas::Polyline(const std::vector<QPoint>& points) {
    if (points.empty())
        return;
    MoveTo(points.front().x(), points.front().y());
    for (size_t i = 1; i < points.size(); ++i)
        LineTo(points[i].x(), points[i].y());
}

void TCanvas::Polygon(const std::vector<QPoint>& points) {
    const size_t n = points.size();
    if (n == 0)
        return;
    // Fill: a pixel belongs to the inside when its centre does (alternate rule). Vertices are
    // whole numbers, so a row's centre line never passes through one.
    int minY = points[0].y();
    int maxY = minY;
    for (const QPoint& p : points) {
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    minY = std::max(minY, 0);
    maxY = std::min(maxY, Height());
    const uint32_t fill = ToRgb(BrushColor);
    std::vector<double> crossings;
    crossings.reserve(n);
    for (int y = minY; y < maxY; ++y) {
        const double yc = y + 0.5;
        crossings.clear();
        for (size_t i = 0; i < n; ++i) {
            const QPoint a = points[i];
            const QPoint b = points[(i + 1) % n];
            if (a.y() == b.y())
                continue;
            const bool spans = (a.y() < yc) != (b.y() < yc);
            if (!spans)
                continue;
            crossings.push_back(a.x() + (yc - a.y()) * (b.x() - a.x()) / double(b.y() - a.y()));
        }
        // A closed outline crosses a row's centre line an even number of times, so the sorted
        // crossings pair up as entry and exit of an inside stretch.
        std::sort(crossings.begin(), crossings.end());
        for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
            // Pixels whose centre x + 0.5 lies in [from, to).
            const double from = std::ceil(crossings[i] - 0.5);
            // Crossings at 2.5 and 5.5 give the pixels 2, 3 and 4, since the centre 5.5 no longer
            // counts. Shapes that share an edge therefore do not fill a pixel twice.
            const double to = std::ceil(crossings[i + 1] - 0.5);
            // Limiting the values while they are still doubles keeps the conversion to int in
            // range; Span does the exact clipping.
            const double lo = std::max(from, -1.0);
            const double hi = std::min(to, double(Width()) + 1);
            if (lo < hi)
                Span(y, static_cast<int>(lo), static_cast<int>(hi), fill);
        }
    }
    // Outline: every edge including its start point, so every vertex is drawn.
    const uint32_t pen = ToRgb(PenColor);
    for (size_t i = 0; i < n; ++i) {
        const QPoint a = points[i];
        const QPoint b = points[(i + 1) % n];
        if (a == b)
            continue;
        RawLine(a.x(), a.y(), b.x(), b.y(), pen);
    }
    // A single point has no edge to another point, so the loop above draws nothing and the pixel
    // is set here.
    if (n == 1)
        SetPixel(points[0].x(), points[0].y(), PenColor);
    MoveTo(points.front().x(), points.front().y());
}

void TCanvas::FillRect(const TRect& r) {
    FillRect(r, BrushColor);
}

void TCanvas::FillRect(const TRect& r, TColor color) {
    const uint32_t rgb = ToRgb(color);
    for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, Height()); ++y)
        Span(y, r.Left, r.Right, rgb);
}

void TCanvas::FrameRect(const TRect& r) {
    if (r.Right <= r.Left || r.Bottom <= r.Top)
        return;
    const uint32_t pen = ToRgb(PenColor);
    Span(r.Top, r.Left, r.Right, pen);
    Span(r.Bottom - 1, r.Left, r.Right, pen);
    for (int y = r.Top; y < r.Bottom; ++y) {
        Span(y, r.Left, r.Left + 1, pen);
        Span(y, r.Right - 1, r.Right, pen);
    }
}

void TCanvas::Rectangle(const TRect& r) {
    // The fill leaves out the one-pixel border that FrameRect draws. In a rectangle up to 2 pixels
    // wide or high nothing remains inside and only the frame appears.
    FillRect({r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1}, BrushColor);
    FrameRect(r);
}

// Pixels are copied as they are, without blending, so transparent parts of the picture replace
// what was there. Both pictures need the same format for the raw copy, and whatever falls outside
// the target is skipped.
void TCanvas::Draw(int x, int y, const QImage& picture) {
    const QImage src =
        picture.format() == FImage.format() ? picture : picture.convertToFormat(FImage.format());
    for (int row = 0; row < src.height(); ++row) {
        const int ty = y + row;
        if (ty < 0 || ty >= Height())
            continue;
        const QRgb* from = reinterpret_cast<const QRgb*>(src.constScanLine(row));
        QRgb* to = reinterpret_cast<QRgb*>(FImage.scanLine(ty));
        for (int col = 0; col < src.width(); ++col) {
            const int tx = x + col;
            if (tx >= 0 && tx < Width())
                to[tx] = from[col];
        }
    }
}

// Only notes the wish and drops the resolved font; CurrentFont builds the new one when text is
// first measured or drawn. Setting the same font again keeps the resolved one.
void TCanvas::SetFont(const TFontSpec& spec) {
    if (spec == FFontSpec && FFont)
        return;
    FFontSpec = spec;
    FFont.reset();
}

const QFont& TCanvas::CurrentFont() const {
    if (!FFont)
        FFont = MapFont(FFontSpec);
    return *FFont;
}

int TCanvas::TextWidth(const QString& text) const {
    if (!FontsAvailable())
        return 0;
    return QFontMetrics(CurrentFont()).horizontalAdvance(text);
}

int TCanvas::TextHeight(const QString&) const {
    if (!FontsAvailable())
        return 0;
    return QFontMetrics(CurrentFont()).height();
}

void TCanvas::TextOutClipped(const TRect& clip, int x, int y, const QString& text) {
    if (text.isEmpty() || clip.Right <= clip.Left || clip.Bottom <= clip.Top || !FontsAvailable())
        return;
    const QFont& font = CurrentFont();
    QPainter painter(&FImage);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setClipRect(QRect(clip.Left, clip.Top, clip.Width(), clip.Height()));
    painter.setFont(font);
    painter.setPen(QColor::fromRgb(ToRgb(TextColor)));
    // Callers give the top of the text, but QPainter expects the baseline, so the ascent is added:
    // top 10 with ascent 11 draws at 21.
    painter.drawText(x, y + QFontMetrics(font).ascent(), text);
}

void TCanvas::TextOut(int x, int y, const QString& text) {
    TextOutClipped({0, 0, Width(), Height()}, x, y, text);
}

// Text wider than the rectangle is cut at its end when aligned left. Otherwise it starts left of
// the rectangle and loses its beginning.
void TCanvas::DrawText(const TRect& r, const QString& text, TAlign align) {
    const int x = align == TAlign::Left ? r.Left : r.Right - TextWidth(text);
    TextOutClipped(r, x, r.Top, text);
}

} // namespace skv
