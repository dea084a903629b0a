#include "program/diagrams/DiagramTypes.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/display/DrawDiagram.h"
#include "program/foundation/Settings.h"
#include "tests/program/display/DrawTestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace skv {
namespace {

using namespace test;

class TFakeWindow : public TDiagramWindow {
public:
    QRect Client{0, 0, 200, 70};
    int Outer = 70;
    void ApplyStayOnTop(bool) override {}
    void ApplyBorders(bool) override {}
    void ApplyTransparency(int) override {}
    void ApplyClickThrough(bool) override {}
    QRect ClientRect() const override { return Client; }
    int OuterHeight() const override { return Outer; }
};

class DrawWindowTest : public DrawTest {
protected:
    static QImage Blank(int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(qRgb(0, 0, 0));
        return image;
    }
    // The first row from the top whose pixel in column x is not black, or -1.
    static int TopRow(const QImage& image, int x) {
        for (int y = 0; y < image.height(); ++y)
            if (FromRgb(image.pixel(x, y)) != 0)
                return y;
        return -1;
    }
    static bool IsReceived(const QImage& image, int x, int y) {
        const TColor c = FromRgb(image.pixel(x, y));
        return c == InC || c == ShadeColor(InC, -1.5);
    }
};

TEST_F(DrawWindowTest, PaintingProcedureCommands) {
    auto d = NewDiagram(dtWindow, 80);
    TFakeWindow window;
    TDiagramCommand create{dcCreate, d.get(), &window};
    DiagramWindowProc(create);
    ASSERT_EQ(create.Result, 1);
    ASSERT_NE(create.Info, nullptr);
    TDiagramInfo* info = create.Info;
    EXPECT_EQ(info->Bounds, (TRect{0, 0, 200, 70}));
    EXPECT_EQ(info->Diagram, d.get());

    TDiagramCommand noDiagram{dcCreate};
    DiagramWindowProc(noDiagram);
    EXPECT_EQ(noDiagram.Result, 0);
    EXPECT_EQ(noDiagram.Info, nullptr);

    window.Client = QRect(0, 0, 240, 100);
    TDiagramCommand bounds{dcBounds};
    bounds.Info = info;
    DiagramWindowProc(bounds);
    EXPECT_EQ(bounds.Result, 1);
    EXPECT_EQ(info->Bounds, (TRect{0, 0, 240, 100}));

    QImage image = Blank(240, 100);
    TCanvas canvas(image);
    d->History.Fill(*d, d->DiagramLength);
    TDiagramCommand paint{dcPaint};
    paint.Info = info;
    paint.Canvas = &canvas;
    DiagramWindowProc(paint);
    EXPECT_EQ(paint.Result, 1);
    EXPECT_GT(info->FontHeight, 0); // searched once, then kept

    TDiagramCommand layout{dcLayout};
    layout.Info = info;
    DiagramWindowProc(layout);
    EXPECT_EQ(layout.Result, 1);
    EXPECT_EQ(info->FontHeight, 0);
    EXPECT_EQ(d->ScaleFloor, 30); // the text band of a 100-pixel window

    TDiagramCommand unknown{0x8140};
    unknown.Info = info;
    DiagramWindowProc(unknown);
    EXPECT_EQ(unknown.Result, 0);

    // A diagram that is not a window kind: only the background, and 0.
    d->DiagramType = IndexOfTypeId(dtGraph);
    DiagramWindowProc(paint);
    EXPECT_EQ(paint.Result, 0);
    EXPECT_EQ(CountPixels(image, BackC), 240 * 100);

    TDiagramCommand free{dcFree};
    free.Info = info;
    DiagramWindowProc(free);
    EXPECT_EQ(free.Info, nullptr);
}

TEST_F(DrawWindowTest, ScaleFloorByKind) {
    TFakeWindow window;
    window.Client = QRect(0, 0, 200, 45);
    window.Outer = 60;
    const std::pair<int32_t, int32_t> cases[] = {{dtWindow, 24}, {dtWinGr, 60}, {dtWinTxt, 0}};
    for (const auto& [kind, floor] : cases) {
        auto d = NewDiagram(kind, 80);
        d->ScaleFloor = -1;
        TDiagramCommand create{dcCreate, d.get(), &window};
        DiagramWindowProc(create);
        TDiagramCommand layout{dcLayout};
        layout.Info = create.Info;
        DiagramWindowProc(layout);
        EXPECT_EQ(d->ScaleFloor, floor) << kind;
        TDiagramCommand free{dcFree};
        free.Info = create.Info;
        DiagramWindowProc(free);
    }
}

TEST_F(DrawWindowTest, TextBandOfADiagramWindow) {
    const std::pair<int, int> cases[] = {{100, 30}, {60, 24}, {200, 48}};
    for (const auto& [height, band] : cases) {
        SCOPED_TRACE(height);
        auto d = NewDiagram(dtWindow, 60);
        d->ShowFrame = true;
        QImage image = Blank(200, height);
        ASSERT_TRUE(PaintDiagramImage(*d, image));
        EXPECT_EQ(d->ScaleFloor, band);
        // The frame colour separates the band from the graph, across the whole width.
        EXPECT_EQ(CountPixels(image, FrameC, {0, band, 200, band + 1}), 200);
        EXPECT_LT(CountPixels(image, FrameC, {0, band - 1, 200, band}), 200);
        EXPECT_LT(CountPixels(image, FrameC, {0, band + 1, 200, band + 2}), 200);
        // The band holds the text panel: received and sent colours appear in it.
        EXPECT_GT(CountPixels(image, InC, {0, 0, 200, band}), 0);
        EXPECT_GT(CountPixels(image, OutC, {0, 0, 200, band}), 0);
    }
}

TEST_F(DrawWindowTest, ColumnHeightFollowsTheValueAndTheScale) {
    // Plot 100 x 40 pixels, 50 samples: two pixels per sample.
    constexpr int32_t Max32 = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t Value;
        int32_t Scale;
        int Top; // first coloured row of a middle column
    };
    const Case cases[] = {
        {500, 1000, 30},    // half the scale: 20 of 40 rows above the base row 50
        {1000, 1000, 10},   // full
        {2000, 1000, 10},   // above the scale: cut at the top
        {1, 1000, 50},      // a little traffic stays visible on the base row
        {0, 1000, 51},      // none: only the outline below the plot
        {Max32, Max32, 10}, // the product needs 64 bits
        {Max32 / 2 + 1, Max32, 30},
        {500, 0, 10}, // a scale of 0 or below draws as 1, without dividing by 0
        {500, -5, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Value << " of " << c.Scale);
        auto d = NewDiagram(dtWinGr, 50);
        d->ShowOutput = false;
        d->DisplayScale = c.Scale;
        AddRates(*d, std::vector<TSample>(51, {c.Value, 0}));
        d->History.Fill(*d, 50);
        QImage image = Blank(120, 60);
        TCanvas canvas(image);
        TDiagramInfo info;
        info.Diagram = d.get();
        info.Canvas = &canvas;
        DrawGraph(info, {10, 10, 110, 50});
        EXPECT_EQ(TopRow(image, 60), c.Top);
        for (int y = c.Top; y <= 51; ++y)
            EXPECT_TRUE(IsReceived(image, 60, y)) << y;
        EXPECT_EQ(FromRgb(image.pixel(60, c.Top)), InC); // the outline on top
    }
}

TEST_F(DrawWindowTest, NewestSampleAtTheEdgeTheDirectionSettingNames) {
    for (bool rtl : {true, false}) {
        SCOPED_TRACE(rtl);
        DataRec().RightToLeft = rtl;
        auto d = NewDiagram(dtWinGr, 50);
        d->ShowOutput = false;
        d->DisplayScale = 1000;
        std::vector<TSample> rates(50, {0, 0});
        rates.back() = {1000, 0};
        AddRates(*d, rates);
        d->History.Fill(*d, 50);
        QImage image = Blank(120, 60);
        TCanvas canvas(image);
        TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
        DrawGraph(info, {10, 10, 110, 50});
        EXPECT_EQ(TopRow(image, rtl ? 110 : 10), 10);
        EXPECT_EQ(TopRow(image, rtl ? 10 : 110), 51);
        EXPECT_EQ(TopRow(image, 60), 51);
    }
}

TEST_F(DrawWindowTest, SentAreaOverReceivedKeepsTheReceivedOutline) {
    auto d = NewDiagram(dtWinGr, 50);
    d->DisplayScale = 1000;
    AddRates(*d, std::vector<TSample>(51, {500, 800}));
    d->History.Fill(*d, 50);
    QImage image = Blank(120, 60);
    TCanvas canvas(image);
    TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
    DrawGraph(info, {10, 10, 110, 50});
    EXPECT_EQ(FromRgb(image.pixel(60, 18)), OutC);                   // sent top (800)
    EXPECT_EQ(FromRgb(image.pixel(60, 25)), ShadeColor(OutC, -1.5)); // sent fill
    EXPECT_EQ(FromRgb(image.pixel(60, 30)), InC); // received outline drawn again on top
}

TEST_F(DrawWindowTest, AverageLineWithinThePlotOnly) {
    struct Case {
        bool Show;
        int64_t Average;
        int Row; // -1: no line
    };
    const Case cases[] = {{true, 500, 30},
                          {true, 0, -1},
                          {false, 500, -1},
                          {true, 1000, -1}, // at the very top: not drawn
                          {true, 1, 50}};
    for (const Case& c : cases) {
        auto d = NewDiagram(dtWinGr, 50);
        d->ShowAverage = c.Show;
        d->AverageLine = c.Average;
        d->DisplayScale = 1000;
        QImage image = Blank(120, 60);
        TCanvas canvas(image);
        TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
        DrawAverageLine(info, {10, 10, 110, 50});
        if (c.Row < 0) {
            EXPECT_EQ(CountPixels(image, AvgC), 0) << c.Average;
        } else {
            EXPECT_EQ(CountPixels(image, AvgC, {10, c.Row, 110, c.Row + 1}), 100) << c.Average;
            EXPECT_EQ(CountPixels(image, AvgC), 100) << c.Average;
        }
    }
}

TEST_F(DrawWindowTest, ScaleGridRowsAndLabels) {
    const TColor grid = GridColor(BackC);
    auto d = NewDiagram(dtWinGr, 300);
    d->ShowInput = false; // labels then take the sent colour
    AddRates(*d, {{0, 0}});
    QImage probe = Blank(1, 1);
    TCanvas measure(probe);
    measure.SetFont(LabelFont);
    const int labelTop = 100 - measure.TextHeight(QString::fromLatin1(TimeSampleText));
    const int h = 200;
    auto gridShare = [&](const QImage& image, int row) {
        return CountPixels(image, grid, {0, row, h, row + 1});
    };
    struct Case {
        int32_t Scale;
        std::vector<int64_t> Values; // the labelled values
    };
    const Case cases[] = {{100, {0, 32, 64, 96}}, {1000, {0, 256, 512, 768}}, {16, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Scale);
        d->DisplayScale = c.Scale;
        QImage image = Blank(228, 100);
        image.fill(ToRgb(BackC));
        TCanvas canvas(image);
        TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
        DrawAxes(info, {0, 0, 228, 100}, false);
        const int zero = labelTop - 1;
        std::vector<int> rows;
        for (int64_t v : c.Values) {
            const int z = zero - static_cast<int>(std::lround(double(v) * labelTop / c.Scale));
            rows.push_back(z == zero ? z : z + 1);
        }
        for (int row : rows)
            EXPECT_EQ(gridShare(image, row), h) << row;
        // Any other row only meets the vertical lines of the time labels.
        for (int y = 1; y < zero; ++y) {
            if (std::find(rows.begin(), rows.end(), y) == rows.end()) {
                EXPECT_LT(gridShare(image, y), 20) << y;
            }
        }
        // Labels are written right of the plot (smoothed text: any pixel off the background).
        const int labelArea = (228 - h - 1) * labelTop;
        EXPECT_EQ(CountPixels(image, BackC, {h + 1, 0, 228, labelTop}) < labelArea,
                  !c.Values.empty());
    }
}

// In a low window the grid lines come closer than a line of text: only every n-th line is
// labelled, so that no label is written over its neighbour.
TEST_F(DrawWindowTest, ScaleLabelsOfALowWindowStayApart) {
    auto d = NewDiagram(dtWinGr, 300);
    d->ShowInput = false;
    AddRates(*d, {{0, 0}});
    d->DisplayScale = 1000; // lines at 0, 256, 512 and 768 bytes per second
    QImage probe = Blank(1, 1);
    TCanvas measure(probe);
    measure.SetFont(LabelFont);
    const int line = measure.TextHeight(QStringLiteral("0"));
    const int h = 200;
    for (int height : {45, 70, 100}) {
        SCOPED_TRACE(height);
        const int labelTop = height - measure.TextHeight(QString::fromLatin1(TimeSampleText));
        QImage image = Blank(228, height);
        image.fill(ToRgb(BackC));
        TCanvas canvas(image);
        TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
        DrawAxes(info, {0, 0, 228, height}, false);
        // Runs of rows with writing right of the plot, above the time labels.
        std::vector<int> runs;
        int run = 0;
        for (int y = 0; y < labelTop; ++y) {
            const bool ink = CountPixels(image, BackC, {h + 1, y, 228, y + 1}) < 228 - h - 1;
            if (ink) {
                ++run;
            } else if (run > 0) {
                runs.push_back(run);
                run = 0;
            }
        }
        if (run > 0)
            runs.push_back(run);
        EXPECT_GE(runs.size(), 2u);
        for (int r : runs)
            EXPECT_LE(r, line) << "two labels run into each other";
    }
}

TEST_F(DrawWindowTest, TimeLinesRunFromTheNewestEdge) {
    const TColor grid = GridColor(BackC);
    QImage probe = Blank(1, 1);
    TCanvas measure(probe);
    measure.SetFont(LabelFont);
    const QString sample = QString::fromLatin1(TimeSampleText);
    const int minSpace = std::max(measure.TextWidth(sample), 35);
    const int h = 200;
    const TTimeAxis axis = TimeAxisOf(300, h + 1, minSpace);
    ASSERT_GT(axis.Step, 0);
    const double perPixel = 300.0 / (h + 1);
    const double last = FixtureDay * 86400.0;
    const double next = (std::floor(last / axis.Step) + 1) * axis.Step;
    const int u = static_cast<int>(std::floor((last - next) / perPixel));
    for (bool rtl : {true, false}) {
        SCOPED_TRACE(rtl);
        DataRec().RightToLeft = rtl;
        auto d = NewDiagram(dtWinGr, 300);
        AddRates(*d, {{0, 0}});
        d->DisplayScale = 1;
        QImage image = Blank(228, 100);
        TCanvas canvas(image);
        TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
        DrawAxes(info, {0, 0, 228, 100}, false);
        // The line of the newest label time before the last sample.
        const int x =
            rtl ? h - u - static_cast<int>(axis.Spacing) : u + static_cast<int>(axis.Spacing);
        ASSERT_GT(x, 0);
        ASSERT_LT(x, h);
        EXPECT_EQ(FromRgb(image.pixel(x, 0)), grid);
        EXPECT_EQ(FromRgb(image.pixel(x, 50)), grid);
        EXPECT_NE(FromRgb(image.pixel(x + (rtl ? 1 : -1), 50)), grid);
    }
}

// A time label is shown whole inside the plot or not at all: the columns at both ends of the
// label row hold no piece of one (a cut label leaves its glyphs there), whatever the span.
TEST_F(DrawWindowTest, TimeLabelsNeverReachPastThePlot) {
    QImage probe = Blank(1, 1);
    TCanvas measure(probe);
    measure.SetFont(LabelFont);
    const int labelTop = 100 - measure.TextHeight(QString::fromLatin1(TimeSampleText));
    const int h = 228 - 28;
    auto uniform = [](const QImage& image, int x, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            if (image.pixel(x, y) != image.pixel(x, y0))
                return false;
        return true;
    };
    int labelsSeen = 0;
    for (bool rtl : {false, true})
        for (int length = 100; length <= 400; length += 23) {
            SCOPED_TRACE(testing::Message() << "rtl " << rtl << " length " << length);
            DataRec().RightToLeft = rtl;
            auto d = NewDiagram(dtWinGr, length);
            AddRates(*d, {{0, 0}});
            d->DisplayScale = 1;
            QImage image = Blank(228, 100);
            TCanvas canvas(image);
            TDiagramInfo info{{}, &canvas, 0, d.get(), nullptr};
            DrawAxes(info, {0, 0, 228, 100}, false);
            for (int x : {0, 1, h - 1})
                EXPECT_TRUE(uniform(image, x, labelTop + 1, 99)) << "column " << x;
            for (int x = 2; x < h - 1; ++x)
                labelsSeen += uniform(image, x, labelTop + 1, 99) ? 0 : 1;
        }
    EXPECT_GT(labelsSeen, 0); // the labels inside are still drawn
}

TEST_F(DrawWindowTest, TextPanelFontIsTheLargestThatFitsAndIsKept) {
    auto d = NewDiagram(dtWinTxt, 1);
    d->Recv = 123456789; // "Input: 117.74 MB" is the widest line
    d->Sent = 0;
    d->MaxSpeed = 987654;
    QImage image = Blank(85, 47);
    TCanvas canvas(image);
    TDiagramInfo info{{0, 0, 85, 47}, &canvas, 0, d.get(), nullptr};
    DrawTextPanel(info, info.Bounds, false);
    const int found = info.FontHeight;
    ASSERT_GE(found, 5);
    // The widest line with four letters more fits at that height and not one higher.
    const QString widest = QStringLiteral("Input: 117.74 MB") + QStringLiteral("oooo");
    auto widthAt = [&](int height) {
        canvas.SetFont(height < 12 ? TFontSpec{TFontFace::SmallFonts, height}
                                   : TFontSpec{TFontFace::Arial, height + 1});
        return canvas.TextWidth(widest);
    };
    EXPECT_LE(widthAt(found), 85 - 4);
    const int initial = static_cast<int>(std::lround((47.0 - 4) / 4));
    if (found < initial) {
        EXPECT_GT(widthAt(found + 1), 85 - 4);
    }
    // A chosen height is used until the next layout.
    info.FontHeight = 7;
    DrawTextPanel(info, info.Bounds, false);
    EXPECT_EQ(info.FontHeight, 7);
}

TEST_F(DrawWindowTest, TextPanelLinesFollowWhatIsShown) {
    auto d = NewDiagram(dtWinTxt, 1);
    d->ShowOutput = false;
    d->ShowAverage = false;
    QImage image = Blank(150, 60);
    ASSERT_TRUE(PaintDiagramImage(*d, image));
    EXPECT_GT(CountPixels(image, InC), 0);
    EXPECT_EQ(CountPixels(image, OutC), 0);
    EXPECT_EQ(CountPixels(image, AvgC), 0);
    // Two lines (received, maximum) share the height: the received square sits in the top half.
    EXPECT_GT(CountPixels(image, ShadeColor(InC, -1.5), {0, 0, 150, 30}), 0);
    EXPECT_EQ(CountPixels(image, ShadeColor(InC, -1.5), {0, 30, 150, 60}), 0);
}

TEST_F(DrawWindowTest, AMissingAdapterTurnsEveryKindRed) {
    for (int32_t kind : {dtWindow, dtWinGr, dtWinTxt}) {
        SCOPED_TRACE(kind);
        auto d = NewDiagram(kind, 60);
        d->AdapterMissing = true;
        d->DisplayScale = 1000;
        AddRates(*d, std::vector<TSample>(61, {400, 300}));
        QImage image = Blank(200, 80);
        ASSERT_TRUE(PaintDiagramImage(*d, image));
        EXPECT_EQ(CountPixels(image, InC), 0);
        EXPECT_EQ(CountPixels(image, OutC), 0);
        EXPECT_GT(CountPixels(image, RedC), 0);
        if (kind != dtWinTxt) {
            EXPECT_GT(CountPixels(image, ShadeColor(RedC, -1.5)), 100); // the graph's area
        }
    }
}

TEST_F(DrawWindowTest, TinyPicturesPaintWithoutFailing) {
    for (int32_t kind : {dtWindow, dtWinGr, dtWinTxt}) {
        for (QSize size : {QSize(1, 1), QSize(30, 8), QSize(200, 8)}) {
            SCOPED_TRACE(testing::Message() << kind << " " << size.width() << "x" << size.height());
            auto d = NewDiagram(kind, 300);
            d->ShowFrame = true;
            AddRates(*d, std::vector<TSample>(300, {5000, 100}));
            QImage image = RenderWindowDiagram(*d, size);
            EXPECT_EQ(image.size(), size);
        }
    }
    // A plot too low for the scale gets no scale labels (no label colour right of the plot).
    auto d = NewDiagram(dtWinGr, 300);
    AddRates(*d, std::vector<TSample>(300, {5000, 100}));
    const QImage low = RenderWindowDiagram(*d, {200, 8});
    EXPECT_EQ(CountPixels(low, InC, {173, 0, 200, 8}), 0);
}

} // namespace
} // namespace skv
