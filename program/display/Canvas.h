// A small drawing surface over a QImage with the pixel rules the diagram pictures are designed
// for: a line covers its start point and stops before its end point, a rectangle covers its left
// and top edges and stops before its right and bottom edges, a polygon is filled with the brush
// and then outlined with the pen. Colours are 0x00BBGGRR values. Lines, fills and polygons are
// rasterised here pixel by pixel so that the pictures are exact; only text goes through QPainter.
#pragma once

#include "program/diagrams/ColorSchemes.h"

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace skv {

// A rectangle with exclusive right and bottom edges.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TRect&) const = default;
};

// The two faces the pictures are designed with; both are drawn with the packaged font.
enum class TFontFace { SmallFonts, Arial };

// Height > 0: the cell height (ascent plus descent) in pixels; Height < 0: minus the character
// (em) height in pixels, as a point size converts at 96 dots per inch.
struct TFontSpec {
    TFontFace Face = TFontFace::SmallFonts;
    int Height = -8;
    bool operator==(const TFontSpec&) const = default;
};

// "Small Fonts" at 6 points, the face of the axis and scale labels.
constexpr TFontSpec LabelFont{TFontFace::SmallFonts, -8};

// The family every face maps to.
extern const char* const DrawingFontFamily; // "DejaVu Sans"
extern const char* const DrawingFontFile;   // the packaged file of that family

// Makes the packaged font known to the application (once; needs a QGuiApplication). Answers
// whether the family is available. Drawing calls it itself with the default file.
bool LoadDrawingFont(const QString& file = QString::fromLatin1(DrawingFontFile));

// The Qt font of a face and height: the packaged family, full hinting, grey-level smoothing
// without colour fringes and no font merging, so that text pixels are the same on every run
// with the same font and rasteriser. The small face is drawn narrower.
QFont MapFont(const TFontSpec& spec);

QRgb ToRgb(TColor color);
TColor FromRgb(QRgb rgb);

class TCanvas {
public:
    // The image must stay alive and keep its size while the canvas draws on it. It is
    // converted to a 32-bit format when it has another one.
    explicit TCanvas(QImage& image);

    QImage& Image() { return FImage; }
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }

    TColor PenColor = 0;
    TColor BrushColor = 0xFFFFFF;
    TColor TextColor = 0;

    void SetPixel(int x, int y, TColor color);
    // The colour at a point, or -1 outside the image.
    TColor Pixel(int x, int y) const;

    void MoveTo(int x, int y);
    void LineTo(int x, int y); // in the pen colour; the end point is not drawn
    QPoint PenPos() const { return FPos; }
    // Open line through the points; the last point is not drawn.
    void Polyline(const std::vector<QPoint>& points);
    // Filled with the brush (alternate rule, pixel centres), then outlined with the pen.
    void Polygon(const std::vector<QPoint>& points);

    void FillRect(const TRect& r); // brush colour
    void FillRect(const TRect& r, TColor color);
    // Outline in the pen colour and inside in the brush colour.
    void Rectangle(const TRect& r);
    // Outline only.
    void FrameRect(const TRect& r);

    // Replaces the pixels of a rectangle by those of a picture (no blending).
    void Draw(int x, int y, const QImage& picture);

    void SetFont(const TFontSpec& spec);
    const TFontSpec& Font() const { return FFontSpec; }
    int TextWidth(const QString& text) const;
    int TextHeight(const QString& text) const;
    // Transparent background; (x, y) is the top left corner of the text cell.
    void TextOut(int x, int y, const QString& text);
    // Text at (x, y), showing only what falls inside the clip rectangle.
    void TextOutClipped(const TRect& clip, int x, int y, const QString& text);
    enum class TAlign { Left, Right };
    // One line at the top of the rectangle, aligned left or right and clipped to it.
    void DrawText(const TRect& r, const QString& text, TAlign align);

private:
    void Span(int y, int x0, int x1, uint32_t rgb); // x0..x1 - 1
    void RawLine(int x0, int y0, int x1, int y1, uint32_t rgb);

    const QFont& CurrentFont() const;

    QImage& FImage;
    QPoint FPos;
    TFontSpec FFontSpec = LabelFont;
    mutable std::optional<QFont> FFont; // made on first use: a font needs the application
};

} // namespace skv
