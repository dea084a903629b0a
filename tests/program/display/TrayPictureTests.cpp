/*
 * Checks the tray pictures pixel by pixel, mostly against maps in which a letter stands for a
 * colour. Samples added to a diagram are gathered by History.Fill, turned into bar heights by
 * TrayGraphColumns under a scale such as GetScale yields, and drawn by TrayGraphPicture. The tests
 * enter this path at different points, so bar heights, scaling and drawing can fail separately,
 * and one test runs it whole through RenderTrayDiagram. Tests that ask for columns call Fill
 * first. The single icon and the WiFi icon have their own pictures, chosen by a state or a signal
 * value.
 */
#include "program/display/TrayPictures.h"

#include "program/diagrams/DiagramTypes.h"
#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"
#include "tests/program/display/DrawTestSupport.h"

#include <gtest/gtest.h>
#include <limits>

namespace skv {
namespace {

using namespace test;
using Map = std::vector<std::string>;

// The capitals are the colours of the graph's parts plus the red of the cross; the small letters
// are greys that appear in the art of the single icon.
const TPalette TrayPalette{{'B', BackC},    {'I', InC},     {'O', OutC},     {'A', AvgC},
                           {'F', FrameC},   {'R', RedC},    {'k', 0x404040}, {'s', 0x202020},
                           {'g', 0x808080}, {'w', 0xE0E0E0}};
const TTrayColors Colors{InC, OutC, AvgC, BackC, FrameC};

class TrayPictureTest : public DrawTest {};

// The average is a height in pixels here, not a rate, and 0 draws no line.
QImage Graph(const TTrayColumns& columns, TTrayFrame frame, int32_t average, bool missing) {
    QImage picture = NewTrayPicture();
    TrayGraphPicture(picture, columns, frame, Colors, average, missing);
    return picture;
}

TEST_F(TrayPictureTest, FramesOfSeveralIconsReadAsOneFrame) {
    const Map inner(14, "FBBBBBBBBBBBBBBF");
    struct Case {
        TTrayFrame Frame;
        std::string Top, Middle, Bottom;
    };
    // Icons placed side by side must look like one box: the first leaves its right edge open, the
    // last its left edge, and the middle ones have just the top and bottom rows. A single icon is
    // closed all round.
    const Case cases[] = {
        {tfSingle, "FFFFFFFFFFFFFFFF", "FBBBBBBBBBBBBBBF", "FFFFFFFFFFFFFFFF"},
        {tfFirst, "FFFFFFFFFFFFFFFF", "FBBBBBBBBBBBBBBB", "FFFFFFFFFFFFFFFF"},
        {tfMiddle, "FFFFFFFFFFFFFFFF", "BBBBBBBBBBBBBBBB", "FFFFFFFFFFFFFFFF"},
        {tfLast, "FFFFFFFFFFFFFFFF", "BBBBBBBBBBBBBBBF", "FFFFFFFFFFFFFFFF"},
        {tfNone, "BBBBBBBBBBBBBBBB", "BBBBBBBBBBBBBBBB", "BBBBBBBBBBBBBBBB"},
    };
    for (const Case& c : cases) {
        // Empty columns, no average and no cross leave the frame as the sole drawing, so the
        // middle row repeats between the top and bottom ones.
        SCOPED_TRACE(c.Frame);
        Map want(16, c.Middle);
        want.front() = c.Top;
        want.back() = c.Bottom;
        EXPECT_EQ(PixelMap(Graph({}, c.Frame, 0, false), TrayPalette), want);
    }
}

TEST_F(TrayPictureTest, ReceivedStacksOnSentUnderTheAverageLine) {
    TTrayColumns columns{};
    columns[0] = {2, 3};  // received 2 over sent 3
    columns[1] = {5, 0};  // received only
    columns[2] = {0, 4};  // sent only
    columns[4] = {16, 1}; // taller than the picture: cut at the top
    columns[15] = {1, 0};
    // The average of 6 lies on top of six rows, in the tenth row from above, and is drawn over the
    // bar in column 4. It stops one pixel short of the right edge. Column 0 shows the stacking:
    // three rows sent at the bottom, two received above them.
    EXPECT_EQ(PixelMap(Graph(columns, tfNone, 6, false), TrayPalette), (Map{
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "AAAAAAAAAAAAAAAB",
                                                                           "BBBBIBBBBBBBBBBB",
                                                                           "IIBBIBBBBBBBBBBB",
                                                                           "IIOBIBBBBBBBBBBB",
                                                                           "OIOBIBBBBBBBBBBB",
                                                                           "OIOBIBBBBBBBBBBB",
                                                                           "OIOBOBBBBBBBBBBI",
                                                                       }));
}

TEST_F(TrayPictureTest, FramedBarsStandOnTheFrameAndTheCrossMarksAMissingAdapter) {
    TTrayColumns columns{};
    columns[0] = {3, 0};
    columns[1] = {1, 2};
    // The bottom row belongs to the frame, so bars start one row higher: column 0 fills the three
    // rows directly above it. The cross spans columns and rows 1 to 7 with its centre at 4, 4. The
    // bars keep the colours passed in, although the adapter is missing.
    EXPECT_EQ(PixelMap(Graph(columns, tfLast, 0, true), TrayPalette), (Map{
                                                                          "FFFFFFFFFFFFFFFF",
                                                                          "BRBBBBBRBBBBBBBF",
                                                                          "BBRBBBRBBBBBBBBF",
                                                                          "BBBRBRBBBBBBBBBF",
                                                                          "BBBBRBBBBBBBBBBF",
                                                                          "BBBRBRBBBBBBBBBF",
                                                                          "BBRBBBRBBBBBBBBF",
                                                                          "BRBBBBBRBBBBBBBF",
                                                                          "BBBBBBBBBBBBBBBF",
                                                                          "BBBBBBBBBBBBBBBF",
                                                                          "BBBBBBBBBBBBBBBF",
                                                                          "BBBBBBBBBBBBBBBF",
                                                                          "IIBBBBBBBBBBBBBF",
                                                                          "IOBBBBBBBBBBBBBF",
                                                                          "IOBBBBBBBBBBBBBF",
                                                                          "FFFFFFFFFFFFFFFF",
                                                                      }));
}

TEST_F(TrayPictureTest, ColumnsFollowTheDirectionAndSkipTheFrameColumn) {
    auto d = NewDiagram(dtGraph, 16);
    d->ScalingMode = 0;
    d->ScalingValue = 16; // one pixel per byte per second
    std::vector<TSample> rates;
    // Received and sent always add up to 17, so a height tells which sample a column shows and
    // whether the two directions were swapped.
    for (int i = 1; i <= 16; ++i)
        rates.push_back({i, 17 - i}); // oldest received 1, newest 16
    AddRates(*d, rates);
    struct Case {
        bool RightToLeft, Frame;
        int FirstIn, LastIn, LastOut;
    };
    // With RightToLeft set, the newest sample stands at the right. A frame hides the edge column,
    // so the samples move by one: column 0 shows the second oldest, 2, or the second newest, 15,
    // and column 15 stays empty.
    const Case cases[] = {
        {true, false, 1, 16, 1},   // oldest at the left, newest at the right
        {false, false, 16, 1, 16}, // newest at the left
        {true, true, 2, 0, 0},     // under the frame: one column further, the last one empty
        {false, true, 15, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.RightToLeft << c.Frame);
        DataRec().RightToLeft = c.RightToLeft;
        d->ShowFrame = c.Frame;
        d->History.Fill(*d, 16);
        // The first number is the height in pixels, the second the rate that fills it. With 16 for
        // both, a rate of 5 is 5 pixels high.
        const TScale scale{16, 16};
        const TTrayColumns columns = TrayGraphColumns(*d, 0, scale);
        EXPECT_EQ(columns[0].In, c.FirstIn);
        EXPECT_EQ(columns[15].In, c.LastIn);
        EXPECT_EQ(columns[15].Out, c.LastOut);
    }
    // The last case left 12 in column 3, so a zero can come just from hiding the input. The
    // history is not filled again, which shows that the switch is read when the columns are built.
    d->ShowInput = false;
    EXPECT_EQ(TrayGraphColumns(*d, 0, {16, 16})[3].In, 0);
}

TEST_F(TrayPictureTest, ColumnsOfLaterIconsAndFromALongerHistory) {
    DataRec().RightToLeft = true;
    auto d = NewDiagram(dtGraph, 64); // two samples per column over two icons of 16 columns
    d->IconsCount = 2;
    std::vector<TSample> rates(64, TSample{4, 0});
    // The last element is the newest, so 63 - 61 = 2 samples have followed this one. It is the
    // single value that differs, which makes its column easy to find.
    rates[61] = {8, 0}; // age 2
    AddRates(*d, rates);
    // The phase of the clock decides which pairs of samples share a column.
    for (int tick : {0, 1}) {
        SCOPED_TRACE(tick);
        d->TickCount = tick;
        // Filled once for the 32 columns of both icons; the icon index then picks its 16. The
        // newest samples are in the second icon because time grows to the right here.
        d->History.Fill(*d, 32);
        const TTrayColumns first = TrayGraphColumns(*d, 0, {16, 8});
        const TTrayColumns second = TrayGraphColumns(*d, 1, {16, 8});
        // The larger sample of a pair sets the height: 8 beside 4 gives 8 x 16 / 8 = 16, where
        // their mean would give 12. A pair of fours gives 8.
        EXPECT_EQ(second[15].In, 16); // the newest complete pair holds the 8
        EXPECT_EQ(second[14].In, 8);
        EXPECT_EQ(first[0].In, tick == 0 ? 8 : 0); // the oldest pair reaches past the history
    }
}

TEST_F(TrayPictureTest, ScaleOfTrayAndWindowKinds) {
    struct Case {
        int32_t Kind;
        bool Frame;
        int16_t Mode;
        int32_t Fixed;
        int64_t MaxSpeed;
        int32_t ScaleFloor;
        int32_t Height;
        int64_t Scale;
    };
    // In automatic mode the largest speed is the scale, but never less than the height for tray
    // graphs or the scale floor for windows: 10 becomes 16, and 5 becomes 30. Modes 0, 1 and 3
    // take the fixed value, even when the traffic is far above it, and a value of 0 or less turns
    // into 4, so the scale stays usable as a divisor. The frame shortens tray graphs by two rows,
    // not windows.
    const Case cases[] = {
        {dtGraph, false, 2, 16, 10, 0, 16, 16}, // automatic: never below the height
        {dtGraph, true, 2, 16, 10, 0, 14, 14},  // the frame takes two rows
        {dtGraph, false, 2, 16, 5000, 0, 16, 5000},
        {dtGraph, false, 0, 0, 5000, 0, 16, 4},   // a fixed scale of 0
        {dtGraph, false, 3, -20, 5000, 0, 16, 4}, // or below 0 (a damaged file)
        {dtGraph, false, 1, 1000, 5000, 0, 16, 1000},
        {dtWindow, false, 2, 16, 5, 30, 30, 30}, // windows use their scale floor
        {dtWinGr, true, 2, 16, 900, 45, 45, 900},
        {dtGraph, false, 9, 16, 5000, 0, 16, 16}, // an unknown mode: the height
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Kind << " mode " << c.Mode << " fixed " << c.Fixed);
        auto d = NewDiagram(c.Kind, 80);
        d->ShowFrame = c.Frame;
        d->ScalingMode = c.Mode;
        d->ScalingValue = c.Fixed;
        d->MaxSpeed = c.MaxSpeed;
        d->ScaleFloor = c.ScaleFloor;
        d->AverageSpeed = 77;
        // GetScale also sets AverageLine on the diagram. The preset 1 differs from the speed of
        // 77, so the test can tell a written value from an untouched one: an unknown mode leaves
        // it alone.
        d->AverageLine = 1;
        const TScale s = GetScale(*d);
        EXPECT_EQ(s.Height, c.Height);
        EXPECT_EQ(s.Scale, c.Scale);
        EXPECT_EQ(d->AverageLine, c.Mode <= 3 ? 77 : 1);
    }
    // Hiding the average sets the line to 0, even though a speed is known.
    auto hidden = NewDiagram(dtGraph, 80);
    hidden->ShowAverage = false;
    hidden->AverageSpeed = 77;
    GetScale(*hidden);
    EXPECT_EQ(hidden->AverageLine, 0);
}

TEST_F(TrayPictureTest, HeightsAreComputedIn64BitsAndAScaleOfZeroDrawsNothing) {
    auto d = NewDiagram(dtGraph, 16);
    AddRates(*d, std::vector<TSample>(16, {std::numeric_limits<int32_t>::max(), 3}));
    d->History.Fill(*d, 16);
    const TTrayColumns full = TrayGraphColumns(*d, 0, {16, 1});
    EXPECT_EQ(full[5].In, 16); // 2^31 x 16 does not wrap to a negative height
    // Received and sent are cut to the height separately: 3 x 16 / 1 = 48 also ends at 16.
    EXPECT_EQ(full[5].Out, 16);
    // A scale of zero or below must give empty columns and no line instead of a division by zero
    // or negative heights.
    for (int64_t scale : {0, -7}) {
        EXPECT_EQ(TrayGraphColumns(*d, 0, {16, scale}), TTrayColumns{});
        d->AverageLine = 100;
        EXPECT_EQ(TrayAverageHeight(*d, {16, scale}), 0);
    }
    // A quarter of the 64-bit maximum times 16 does not fit in 64 bits, yet the result must still
    // be the full height and not a wrapped number.
    d->AverageLine = std::numeric_limits<int64_t>::max() / 4;
    EXPECT_EQ(TrayAverageHeight(*d, {16, 1}), 16);
    d->AverageLine = 8;
    EXPECT_EQ(TrayAverageHeight(*d, {16, 16}), 8);
    d->ShowAverage = false;
    EXPECT_EQ(TrayAverageHeight(*d, {16, 16}), 0);
}

TEST_F(TrayPictureTest, ATrayGraphOverThreeIconsWithAMissingAdapter) {
    auto d = NewDiagram(dtGraph, 48);
    d->IconsCount = 3;
    d->ShowFrame = true;
    d->AdapterMissing = true;
    // Inside the frame 14 rows remain, and the scale is 1400: 100 x 14 / 1400 = 1 pixel.
    std::vector<TSample> rates(48, {100, 0}); // one pixel high
    rates.back() = {1400, 0};                 // the newest sets the scale
    AddRates(*d, rates);
    // No Fill or GetScale is called before this, so rendering has to do both steps itself. It
    // returns one picture per icon, from left to right.
    const std::vector<QImage> icons = RenderTrayDiagram(*d, OsProfile());
    ASSERT_EQ(icons.size(), 3u);
    auto at = [&](int icon, int x, int y) { return FromRgb(icons[icon].pixel(x, y)); };
    EXPECT_EQ(at(0, 0, 5), FrameC); // open to the right
    EXPECT_EQ(at(0, 15, 5), BackC);
    EXPECT_EQ(at(1, 0, 5), BackC); // top and bottom only
    EXPECT_EQ(at(1, 7, 0), FrameC);
    EXPECT_EQ(at(2, 15, 5), FrameC); // open to the left
    EXPECT_EQ(at(2, 4, 4), RedC);    // the cross on the last icon only
    EXPECT_EQ(at(0, 4, 4), BackC);
    EXPECT_EQ(at(1, 4, 4), BackC);
    // Row 14 is the lowest one inside the frame, where the one-pixel bars stand. Drawn directly
    // with TrayGraphPicture, bars kept their colours; rendered from a diagram without its adapter,
    // they turn red.
    EXPECT_EQ(at(1, 7, 14), RedC); // received bars turn red too
    EXPECT_EQ(d->MaxSpeed, 1400);
}

TEST_F(TrayPictureTest, SingleIconLightsOnBothPictures) {
    QImage modern = NewTrayPicture();
    // State 1 lights the received box, 2 the sent box and 3 both; an unlit box takes the
    // background colour. In this picture the front box at the left is the received one.
    SingleIconPicture(modern, 1, Colors, false, TOsProfile::Linux());
    EXPECT_EQ(PixelMap(modern, TrayPalette), (Map{
                                                 "......kkkkkkkk..",
                                                 "......kBBBBBBk..",
                                                 "......kBBBBBBk..",
                                                 ".kkkkkkkkBBBBk..",
                                                 ".kIIIIIIkBBBBkg.",
                                                 ".kIIIIIIkBBBBkg.",
                                                 ".kIIIIIIkkkkkkg.",
                                                 ".kIIIIIIk.gg....",
                                                 ".kIIIIIIkgggg...",
                                                 ".kkkkkkkk.......",
                                                 "....gg..........",
                                                 "....gg..........",
                                                 "..wwwwww........",
                                                 "..gggggg........",
                                                 "................",
                                                 "................",
                                             }));
    QImage older = NewTrayPicture();
    // The older profile has different art: the sent box is at the lower right, and the unlit
    // received box at the upper left.
    SingleIconPicture(older, 2, Colors, false, TOsProfile::Win98());
    EXPECT_EQ(PixelMap(older, TrayPalette), (Map{
                                                "................",
                                                "..kkkkkk........",
                                                "..kBBBBk........",
                                                "..kBBBBk........",
                                                "..kBBBBk........",
                                                "..kkkkkkg.......",
                                                ".......kkkkkkk..",
                                                ".......kOOOOOk..",
                                                ".......kOOOOOk..",
                                                ".......kOOOOOk..",
                                                ".......kOOOOOk..",
                                                ".......kkkkkkk..",
                                                "........gggggg..",
                                                "................",
                                                "................",
                                                "................",
                                            }));
    QImage both = NewTrayPicture();
    SingleIconPicture(both, 3, Colors, true, TOsProfile::Linux());
    // These two points lie inside the boxes but off the arms of the cross, so they still show the
    // light.
    EXPECT_EQ(FromRgb(both.pixel(10, 3)), OutC);
    EXPECT_EQ(FromRgb(both.pixel(6, 7)), InC);
    EXPECT_EQ(FromRgb(both.pixel(4, 4)), RedC); // the cross on top
    EXPECT_EQ(FromRgb(both.pixel(1, 1)), RedC);
}

TEST_F(TrayPictureTest, SingleIconStateFromTheShownHistory) {
    struct Case {
        TSample Last;
        int State;
    };
    const Case cases[] = {{{0, 0}, 0}, {{5, 0}, 1}, {{0, 5}, 2}, {{5, 5}, 3}};
    for (const Case& c : cases) {
        auto d = NewDiagram(dtIcon, 1);
        // The sample before it has traffic both ways; if it counted, the state would be 3 in all
        // four cases.
        AddRates(*d, {{9, 9}, c.Last}); // only the newest sample is shown
        EXPECT_EQ(SingleIconState(*d), c.State) << c.Last.In << "/" << c.Last.Out;
    }
}

TEST_F(TrayPictureTest, WiFiSignalPictures) {
    // The pairs mark the borders of the steps of 15: 59 / 15 gives 3 and 60 / 15 gives 4. The top
    // picture 6 holds up to 101. A negative signal, or one from 102 up, falls back to picture 0.
    const std::pair<int32_t, int> cases[] = {{-1, 0}, {0, 0},  {14, 0},  {15, 1},
                                             {29, 1}, {30, 2}, {59, 3},  {60, 4},
                                             {89, 5}, {90, 6}, {101, 6}, {102, 0}};
    for (const auto& [signal, index] : cases)
        EXPECT_EQ(WiFiPictureIndex(signal), index) << signal;
    QImage picture = NewTrayPicture();
    WiFiPicture(picture, 50, false);
    EXPECT_EQ(picture, SignalPicture(3));
    // Each picture lights two more columns of the wedge than the one before.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(CountPixels(SignalPicture(i), 0x00C000, {0, 13, 16, 14}), 2 * i) << i;
    WiFiPicture(picture, 50, true);
    EXPECT_EQ(FromRgb(picture.pixel(4, 4)), RedC);
}

} // namespace
} // namespace skv
