/*
 * Draws small shapes through TCanvas into in-memory pictures and compares the result pixel by
 * pixel, which fixes which edge and end pixels each shape covers. Most tests make a picture, wrap
 * it in a canvas, set pen and brush colours, draw, and turn the picture into rows of letters to
 * compare. The canvas paints straight into the picture it was given, so the picture is read with
 * no closing step. Text cannot be compared by letters, so its test measures sizes and counts
 * background pixels.
 */
#include "program/display/Canvas.h"
#include "tests/program/display/DrawTestSupport.h"

#include <gtest/gtest.h>
#include <limits>

namespace skv {
namespace {

using test::PixelMap;
using Map = std::vector<std::string>;

constexpr TColor Pen = 0x0000FF;   // red
constexpr TColor Brush = 0x00FF00; // green
const test::TPalette Palette{{'-', 0}, {'P', Pen}, {'B', Brush}};

// The fill is needed because a new QImage holds uninitialised memory, and the maps expect
// untouched pixels to read as black.
QImage Blank(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 0));
    return image;
}

TEST(DrawCanvasTest, ColoursAreRedInTheLowByte) {
    // A TColor holds blue, green, red from high byte to low, the reverse of Qt's order: 0x804020
    // is red 0x20, green 0x40, blue 0x80.
    EXPECT_EQ(ToRgb(0x0000FF), qRgb(255, 0, 0));
    EXPECT_EQ(ToRgb(0x804020), qRgb(0x20, 0x40, 0x80));
    EXPECT_EQ(FromRgb(qRgb(0x20, 0x40, 0x80)), 0x804020);
    QImage image = Blank(2, 1);
    TCanvas canvas(image);
    canvas.SetPixel(1, 0, 0x00FFFF); // yellow
    EXPECT_EQ(image.pixel(1, 0), qRgb(255, 255, 0));
    EXPECT_EQ(canvas.Pixel(1, 0), 0x00FFFF);
    // -1 cannot be mistaken for black, which is 0.
    EXPECT_EQ(canvas.Pixel(2, 0), -1); // outside
}

TEST(DrawCanvasTest, LinesStopBeforeTheirEndPoint) {
    QImage image = Blank(8, 6);
    TCanvas canvas(image);
    canvas.PenColor = Pen;
    canvas.MoveTo(1, 0);
    canvas.LineTo(5, 0); // right
    // The previous line painted x 1 to 4 and left the pen on (5, 0) unpainted. This one starts by
    // painting that pixel, so joined lines leave no gap and row 0 is filled from 1 to 5.
    canvas.LineTo(5, 3); // down, from where the last line stopped
    canvas.MoveTo(7, 5);
    canvas.LineTo(3, 5); // leftwards
    canvas.MoveTo(0, 1);
    canvas.LineTo(3, 4); // diagonal
    canvas.MoveTo(7, 2);
    canvas.LineTo(7, 2); // a line of no length draws nothing
    EXPECT_EQ(PixelMap(image, Palette), (Map{
                                            "-PPPPP--",
                                            "P----P--",
                                            "-P---P--",
                                            "--P-----",
                                            "--------",
                                            "----PPPP",
                                        }));
    // Even the line of no length leaves the pen at its end point.
    EXPECT_EQ(canvas.PenPos(), QPoint(7, 2));
}

TEST(DrawCanvasTest, RectanglesLeaveOutTheirRightAndBottomEdges) {
    QImage image = Blank(8, 6);
    TCanvas canvas(image);
    canvas.PenColor = Pen;
    canvas.BrushColor = Brush;
    // The four numbers are left, top, right and bottom, with the last two exclusive: this covers
    // columns and rows 0 to 3, a pen outline around a 2 by 2 brush inside. FrameRect below draws
    // the outline alone and leaves its inside black.
    canvas.Rectangle({0, 0, 4, 4});
    canvas.FillRect({5, 0, 7, 2});
    canvas.FrameRect({4, 3, 8, 6});
    canvas.FillRect({6, 6, 6, 9}); // empty: nothing
    EXPECT_EQ(PixelMap(image, Palette), (Map{
                                            "PPPP-BB-",
                                            "PBBP-BB-",
                                            "PBBP----",
                                            "PPPPPPPP",
                                            "----P--P",
                                            "----PPPP",
                                        }));
}

TEST(DrawCanvasTest, PolygonsAreFilledThenOutlinedThroughEveryVertex) {
    QImage image = Blank(9, 7);
    TCanvas canvas(image);
    canvas.PenColor = Pen;
    canvas.BrushColor = Brush;
    // A graph-like shape: a flat top, a step, and the base below.
    canvas.Polygon({{0, 6}, {0, 1}, {4, 1}, {4, 3}, {8, 3}, {8, 6}});
    // Unlike Rectangle, the outline includes the largest coordinates, column 8 and row 6. The base
    // row shows that the shape closes itself from the last vertex back to the first.
    EXPECT_EQ(PixelMap(image, Palette), (Map{
                                            "---------",
                                            "PPPPP----",
                                            "PBBBP----",
                                            "PBBBPPPPP",
                                            "PBBBBBBBP",
                                            "PBBBBBBBP",
                                            "PPPPPPPPP",
                                        }));
}

TEST(DrawCanvasTest, PolylineLeavesOutItsLastPointAndClipsToThePicture) {
    QImage image = Blank(5, 3);
    TCanvas canvas(image);
    canvas.PenColor = Pen;
    // Columns -3 to -1 are cut off. The corner (2, 0) is painted as the start of the second
    // segment, while the final point (2, 2) stays black.
    canvas.Polyline({{-3, 0}, {2, 0}, {2, 2}});
    EXPECT_EQ(PixelMap(image, Palette), (Map{
                                            "PPP--",
                                            "--P--",
                                            "-----",
                                        }));
    // Far-away points neither crash nor draw outside.
    constexpr int Far = std::numeric_limits<int>::max() / 2;
    // With Far at half the int maximum, a side of 2 * Far still fits an int, but products of such
    // lengths do not.
    canvas.Polygon({{-Far, -Far}, {Far, -Far}, {Far, Far}});
    canvas.MoveTo(-Far, 1);
    canvas.LineTo(Far, 1);
    EXPECT_EQ(image.width(), 5);
}

TEST(DrawCanvasTest, DrawCopiesPicturePixelsAndKeepsTransparency) {
    QImage target(4, 2, QImage::Format_ARGB32);
    target.fill(qRgb(0, 0, 0));
    QImage picture(2, 2, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    picture.setPixel(0, 0, ToRgb(Pen));
    TCanvas canvas(target);
    // Column 1 of the picture would land on x = 4 and is dropped. The transparent pixel replaces
    // the opaque black at (3, 1), so pixels are copied, not blended; both pictures need ARGB32 to
    // hold that alpha.
    canvas.Draw(3, 0, picture); // half outside
    EXPECT_EQ(PixelMap(target, Palette), (Map{"---P", "---."}));
}

TEST(DrawCanvasTest, TextIsMeasuredInThePackagedFontAndClipped) {
    ASSERT_NE(test::GuiApp(), nullptr);
    EXPECT_EQ(MapFont(LabelFont).family(), QString::fromLatin1(DrawingFontFamily));
    QImage image = Blank(60, 20);
    TCanvas canvas(image);
    // A positive height is the cell height: every size keeps within it.
    for (int h : {6, 9, 13, 20}) {
        canvas.SetFont({TFontFace::Arial, h});
        EXPECT_LE(canvas.TextHeight(QStringLiteral("Xg")), h) << h;
        EXPECT_GE(canvas.TextHeight(QStringLiteral("Xg")), h - 3) << h;
    }
    canvas.SetFont({TFontFace::Arial, 14});
    canvas.TextColor = Pen;
    const QString text = QStringLiteral("Wide text here");
    // The box below is 20 pixels wide, so the text must be wider for the clipping checks to mean
    // anything.
    ASSERT_GT(canvas.TextWidth(text), 20);
    canvas.DrawText({5, 2, 25, 18}, text, TCanvas::TAlign::Left);
    EXPECT_GT(test::CountPixels(image, 0, {5, 2, 25, 18}), 0);
    EXPECT_EQ(test::CountPixels(image, 0, {0, 0, 5, 20}), 5 * 20);    // nothing left of it
    EXPECT_EQ(test::CountPixels(image, 0, {25, 0, 60, 20}), 35 * 20); // nothing right of it
    // The box has 20 * 16 pixels, so fewer black ones than that means some text was painted.
    EXPECT_LT(test::CountPixels(image, 0, {5, 2, 25, 18}), 20 * 16);
}

} // namespace
} // namespace skv
