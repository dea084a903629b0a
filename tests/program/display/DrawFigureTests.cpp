/*
 * Checks the calculations behind a diagram, without drawing one: derived colours, scale steps and
 * their labels, the height of the text band, and the spacing and wording of time labels. Most
 * tests run a table of inputs and expected results through one function, with the rows chosen
 * around the points where a rule changes. The unit style is a setting shared by the scale
 * functions, so the test that switches it also puts it back.
 */
#include "program/display/DrawDiagram.h"
#include "program/foundation/Formatting.h"
#include "tests/program/display/DrawTestSupport.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

using namespace test;

// Each part must lie in 0 to 255, or it spills into the next byte. Rgb(70, 70, 198) gives
// 0xC64646.
constexpr TColor Rgb(int r, int g, int b) {
    return r | (g << 8) | (b << 16);
}

class DrawFigureTest : public DrawTest {};

TEST_F(DrawFigureTest, ContrastAndShadeColours) {
    // Dark colours gain 70 in each part. Otherwise parts move by 30, up or down on their own:
    // (100, 230, 50) becomes (130, 200, 80).
    const std::pair<TColor, TColor> contrast[] = {
        {Rgb(0, 0, 0), Rgb(70, 70, 70)},
        {Rgb(255, 255, 255), Rgb(225, 225, 195)}, // blue steps down twice as far
        {Rgb(0, 0, 128), Rgb(70, 70, 198)},       // navy counts as dark
        {Rgb(0, 0, 129), Rgb(30, 30, 159)},
        {Rgb(100, 230, 50), Rgb(130, 200, 80)},
    };
    for (const auto& [in, out] : contrast)
        EXPECT_EQ(ContrastColor(in), out) << std::hex << in;
    // (70, 70, 198) is already the contrast of navy, so the grid colour is the contrast step
    // applied three times.
    EXPECT_EQ(GridColor(Rgb(0, 0, 128)), ContrastColor(ContrastColor(Rgb(70, 70, 198))));

    const std::pair<TColor, TColor> shade[] = {
        {Rgb(255, 255, 0), Rgb(217, 217, 0)},
        {Rgb(30, 10, 50), Rgb(26, 8, 42)}, // 25.5 and 8.5 go to the even neighbour
        {Rgb(0, 0, 0), Rgb(0, 0, 0)},
    };
    // The second argument counts tenths: -1.5 multiplies each part by 0.85, so 255 gives 216.75
    // and then 217, and 5 multiplies by 1.5.
    for (const auto& [in, out] : shade)
        EXPECT_EQ(ShadeColor(in, -1.5), out) << std::hex << in;
    EXPECT_EQ(ShadeColor(Rgb(200, 100, 250), 5), Rgb(255, 150, 255)); // limited to 255
}

TEST_F(DrawFigureTest, ScaleStepsAndLabels) {
    // The step is the largest power of two within half the scale, but at least 16: 1000 halves to
    // 500 and gives 256. A scale of 16 gets no step.
    const std::pair<int64_t, int64_t> steps[] = {{16, 0},  {17, 16},  {63, 16},   {64, 32},
                                                 {65, 32}, {100, 32}, {1000, 256}};
    for (const auto& [scale, step] : steps)
        EXPECT_EQ(ScaleStep(scale), step) << scale;

    // Values are bytes and labels are bits: 192 * 8 = 1536 b, or 1.5 kb. Exactly 1024 b keeps the
    // smaller unit, while 1024 kb (131072) already reads 1 mb.
    const std::pair<int64_t, const char*> labels[] = {
        {0, "0"},           {32, "256 b"},       {128, "1024 b"},     {129, "1 kb"},
        {192, "1.5 kb"},    {320, "2.5 kb"},     {640, "5 kb"},       {131072, "1 mb"},
        {196608, "1.5 mb"}, {134217728, "1 gb"}, {402653184, "3 gb"},
    };
    for (const auto& [value, text] : labels)
        EXPECT_EQ(ScaleLabel(value), QString::fromLatin1(text)) << value;

    // A half survives close to .5 in small numbers: 2.52 gives 2.5, but 3.44 and 4.52 go to whole
    // numbers.
    const std::pair<double, const char*> numbers[] = {{2.52, "2.5"}, {2.6, "3"},    {4.52, "5"},
                                                      {1.5, "1.5"},  {0.46, "0.5"}, {3.44, "3"}};
    for (const auto& [x, text] : numbers)
        EXPECT_EQ(FormatScaleNumber(x), QString::fromLatin1(text)) << x;

    // SI rates: decimal steps (1, 2, 5 x 10^k kbit/s) and 1000-based labels.
    SetUnitStyle(TUnitStyle::SiIec);
    // 125 bytes make 1 kbit. Up to 375 (3 kbit/s) the steps stay powers of two; from 376 they are
    // decimal, so 4000000 (32 Mbit/s) gets 10 Mbit/s.
    const std::pair<int64_t, int64_t> siSteps[] = {
        {100, 32}, {375, 128}, {376, 125}, {1000, 625}, {1250000, 625000}, {4000000, 1250000}};
    for (const auto& [scale, step] : siSteps)
        EXPECT_EQ(ScaleStep(scale), step) << scale;
    const std::pair<int64_t, const char*> siLabels[] = {
        {0, "0"},
        {32, "256 bit/s"},
        {125, "1 kbit/s"},
        {625, "5 kbit/s"},
        {187500, "1.5 Mbit/s"},
        {2500000, "20 Mbit/s"},
        {125000000, "1 Gbit/s"},
    };
    for (const auto& [value, text] : siLabels)
        EXPECT_EQ(ScaleLabel(value), QString::fromLatin1(text)) << value;
    // Later classic expectations depend on this reset.
    SetUnitStyle(TUnitStyle::Classic);
}

TEST_F(DrawFigureTest, TextBandIsThirtyPercentWithinLimits) {
    // 60 would give 18 and is raised to 24, 200 would give 60 and is cut to 48, and 129 gives
    // 38.7, rounded to 39.
    const std::pair<int, int> cases[] = {{100, 30}, {60, 24}, {200, 48}, {0, 24}, {129, 39}};
    for (const auto& [height, band] : cases)
        EXPECT_EQ(TextBandHeight(height), band) << height;
}

TEST_F(DrawFigureTest, TimeLabelStepGrowsWithTheSpanAndDoublesUntilTheLabelsFit) {
    const std::pair<int64_t, int64_t> base[] = {
        {0, 15},       {1, 15},       {2, 30},        {4, 30},        {5, 60},     {12, 120},
        {13, 180},     {30, 300},     {31, 600},      {100, 900},     {200, 1800}, {1000, 3600},
        {2000, 21600}, {5000, 43200}, {10080, 86400}, {10081, 172800}};
    for (const auto& [minutes, seconds] : base)
        EXPECT_EQ(TimeLabelStep(minutes), seconds) << minutes;

    // Ten minutes over 600 pixels: 2-minute labels are 120 pixels apart and fit.
    EXPECT_EQ(TimeAxisOf(600, 600, 50).Step, 120);
    EXPECT_EQ(TimeAxisOf(600, 600, 50).Spacing, 120);
    // Over 200 pixels they are 40 apart, too close for 50: 4 minutes, 80 pixels.
    EXPECT_EQ(TimeAxisOf(600, 200, 50).Step, 240);
    EXPECT_EQ(TimeAxisOf(600, 200, 50).Spacing, 80);
    // At 10 seconds a pixel, 120 doubles to 240 and 480, still 48 pixels apart, so it takes 960.
    EXPECT_EQ(TimeAxisOf(600, 60, 50).Step, 960);
    // No room or no span: no labels.
    EXPECT_EQ(TimeAxisOf(600, 0, 50).Step, 0);
    EXPECT_EQ(TimeAxisOf(0, 600, 50).Step, 0);
    EXPECT_EQ(TimeAxisOf(1e30, 600, 50).Step, 0);
}

TEST_F(DrawFigureTest, TimeLabelsReadTheLocalDayNumber) {
    EXPECT_EQ(TimeLabel(FixtureDay, false), QStringLiteral("2:37:21 PM"));
    // The whole part counts days from 30 December 1899, and a zero fraction is midnight. The flag
    // puts the date in front.
    EXPECT_EQ(TimeLabel(45356.0, true), QStringLiteral("3/5/24 12:00:00 AM"));
}

} // namespace
} // namespace skv
