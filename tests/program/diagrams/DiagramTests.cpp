/*
 * Checks the tables of diagram kinds and intervals and the settings logic of TDiagram that builds
 * on them. The shared fixture registers both tables before a test makes a diagram, because a
 * diagram names its kind by table position. The tests then change a diagram and compare its public
 * fields, and often its History, which has to follow the length and the interval. Lengths count
 * samples, and intervals count ticks of 200 ms.
 */
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace skv {
namespace {

class DiagramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/skv-diagram-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        // The folder is new and empty, so the scheme names used below come from the scheme list
        // itself and not from a saved file.
        Schemes = std::make_unique<TColorSchemes>(QString::fromStdString((Dir / "s.dat").string()));
        // This size comes back as MaxSize of the window kinds in the table test.
        RegisterDiagramTypes(QSize(1920, 1080));
        RegisterIntervals();
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    // A diagram of a kind (by identifier) with an interval and a length.
    static std::unique_ptr<TDiagram> Make(int32_t kindId, int interval = 5, int length = 80,
                                          int icons = 1) {
        auto d = std::make_unique<TDiagram>();
        // DiagramType holds a position in the kind table, not the identifier; an identifier that
        // is not registered would give -1.
        d->DiagramType = IndexOfTypeId(kindId);
        d->IconsCount = icons;
        d->SetTimeInterval(interval);
        d->SetDiagramLength(length);
        return d;
    }

    std::filesystem::path Dir;
    // A diagram holds a plain pointer to this list. The diagrams are locals of the test bodies, so
    // they are gone before the fixture frees it.
    std::unique_ptr<TColorSchemes> Schemes;
};

TEST_F(DiagramTest, KindAndIntervalTables) {
    struct Kind {
        int Position;
        int32_t Id;
        const char* Name;
        bool Window, Tray, Icons, WiFi, Driver;
        QSize Min, Max;
    };
    const Kind kinds[] = {
        {0, dtGraph, "Graph in the tray", false, true, true, false, false, {0, 0}, {0, 0}},
        {1, dtIcon, "Tray Icon", false, true, false, false, false, {0, 0}, {0, 0}},
        {2, dtWindow, "Diagram Window", true, false, false, false, false, {200, 70}, {1920, 1080}},
        {3,
         dtWinGr,
         "Diagram Window (no text)",
         true,
         false,
         false,
         false,
         false,
         {200, 45},
         {1920, 1080}},
        {4,
         dtWinTxt,
         "Statistics Window",
         true,
         false,
         false,
         false,
         false,
         {85, 47},
         {1920, 1080}},
        {5,
         dtInvisible,
         "Invisible (statistics purpose)",
         false,
         false,
         false,
         false,
         false,
         {0, 0},
         {0, 0}},
        {6,
         dtWiFi,
         "Wi-Fi signal strength indicator",
         false,
         true,
         false,
         true,
         true,
         {0, 0},
         {0, 0}},
    };
    // Ends the test on a different count, because the loop below reads positions 0 to 6.
    ASSERT_EQ(DiagramTypeCount(), 7);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Name);
        const TDiagramType& t = TypeAt(k.Position);
        EXPECT_EQ(t.ID, k.Id);
        EXPECT_EQ(t.ImageIndex, k.Id);
        EXPECT_EQ(t.Name, k.Name);
        EXPECT_EQ(t.IsWindow, k.Window);
        EXPECT_EQ(t.IsTray, k.Tray);
        EXPECT_EQ(t.HasIcons, k.Icons);
        EXPECT_EQ(t.IsWiFi, k.WiFi);
        EXPECT_EQ(t.NeedsDriver, k.Driver);
        EXPECT_EQ(t.MinSize, k.Min);
        EXPECT_EQ(t.MaxSize, k.Max);
        EXPECT_EQ(IndexOfTypeId(k.Id), k.Position);
    }
    EXPECT_EQ(IndexOfTypeId(9), -1);
    EXPECT_FALSE(TypeAt(6).HasReceived);
    EXPECT_FALSE(TypeAt(4).HasLength);
    EXPECT_FALSE(TypeAt(5).HasInterval);

    // The lookup goes by ticks and is exact: 7 is not offered and gives -1, while 300 ticks of 200
    // ms are one minute, at position 10.
    EXPECT_EQ(IndexOfInterval(7), -1);
    EXPECT_EQ(IndexOfInterval(300), 10);
    EXPECT_EQ(IndexOfInterval(0), 0);
    EXPECT_EQ(GetInterval(0).Caption, "Custom (seconds)");
    EXPECT_EQ(GetInterval(1).Caption, "200 Milliseconds");
    EXPECT_EQ(GetInterval(2).Caption, "1 Second");
    EXPECT_EQ(GetInterval(9).Caption, "30 Seconds");
    EXPECT_EQ(GetInterval(12).Caption, "10 Minutes");
    // 10 minutes are 600 s, and 600 / 0.2 gives 3000 ticks.
    EXPECT_EQ(GetInterval(12).Ticks, 3000);
    // Position 13 has zero ticks too, yet looking up 0 above gives position 0, the custom entry.
    EXPECT_EQ(GetInterval(13).Ticks, 0);
    EXPECT_EQ(ScaleLabels(),
              (QStringList{"Bits (b):", "Kilobits (kb):", "Auto", "Megabits (mb):"}));
}

TEST_F(DiagramTest, NewDiagramDefaults) {
    TDiagram d;
    EXPECT_EQ(d.DiagramLength, 80);
    EXPECT_EQ(d.History.Length(), 80);
    EXPECT_EQ(d.History.Interval(), 5);
    EXPECT_EQ(d.ParameterName, "All adapters");
    // 0 goes with all adapters; a named adapter that cannot be found gets -1 instead.
    EXPECT_EQ(d.AdapterNo, 0);
    EXPECT_FALSE(d.AdapterMissing);
    EXPECT_EQ(d.ColorScheme, "<Default>");
    EXPECT_EQ(d.LastIconState, -1);
    EXPECT_EQ(d.ScalingMode, 2);
    EXPECT_EQ(d.ScalingValue, 16);
    EXPECT_EQ(d.IntervalCaption, "1 Seconds");
    EXPECT_TRUE(d.Enabled && d.ShowInput && d.ShowOutput && d.ShowAverage);
    EXPECT_FALSE(d.ShowFrame);
}

// For a window, length times interval gives a span, the nearest offered span replaces it, and that
// is turned back into samples. 1000 samples of 200 ms are 200 s, the nearest offer is 180 s, and
// 180 / 0.2 gives 900. The tray icon and Wi-Fi kinds end at a length of 1.
TEST_F(DiagramTest, NormaliseLengthSnapsToTheOfferedSpans) {
    struct Case {
        const char* Name;
        int32_t Kind;
        int Interval, Length, Icons;
        int Expected;
    };
    const Case cases[] = {
        // 80 s: candidates 30 s, 1 min, 3 min, 10 min; 1 min is nearest.
        {"window 80 s", dtWindow, 5, 80, 1, 60},
        {"window, tie goes to the shorter", dtWindow, 5, 120, 1, 60}, // 2 min: 1 and 3 min
        {"window 200 ms", dtWindow, 1, 1000, 1, 900},                 // 200 s: 3 min of 200 ms
        {"window 10 min interval", dtWindow, 3000, 50, 1, 36},        // 500 min: 6 h of 10 min
        {"graph, 2 icons, 32 samples", dtGraph, 5, 30, 2, 32},
        {"graph, 2 icons, 2048 samples", dtGraph, 5, 1500, 2, 2048},
        {"graph, 2 icons, longest", dtGraph, 5, 99999, 2, 32768},
        {"icon", dtIcon, 5, 80, 1, 1},
        {"wifi", dtWiFi, 5, 80, 1, 1},
        {"window, zero length", dtWindow, 5, 0, 1, 180}, // 300 samples, then 3 min
        {"window, damaged interval", dtWindow, 0, 80, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto d = Make(c.Kind, c.Interval, c.Length, c.Icons);
        // Make went through the setter, which raises 0 to 1, so the zero has to be written past
        // it.
        if (c.Length == 0)
            d->DiagramLength = 0; // as a damaged file leaves it
        d->NormaliseLength();
        EXPECT_EQ(d->DiagramLength, c.Expected);
        // The history has to be resized together with the field, or the two would disagree on the
        // number of samples.
        EXPECT_EQ(d->History.Length(), c.Expected);
    }
}

TEST_F(DiagramTest, LengthStaysBetweenOneAndTheLongestOfferedSpan) {
    auto d = Make(dtWindow);
    d->SetDiagramLength(0);
    EXPECT_EQ(d->DiagramLength, 1);
    d->SetDiagramLength(-5);
    EXPECT_EQ(d->DiagramLength, 1);
    EXPECT_EQ(d->History.Length(), 1);
    // A damaged file's length must not make a display of billions of columns.
    d->SetDiagramLength(INT32_MAX);
    EXPECT_EQ(d->DiagramLength, MaxDiagramLength);
    EXPECT_EQ(d->History.Length(), MaxDiagramLength);
    // Nothing is compared after this call; the point is that filling works at the largest length.
    d->History.Fill(*d, d->DiagramLength);
    // One below the limit is kept as it is, so the setter only clamps and does not snap as
    // NormaliseLength does.
    d->SetDiagramLength(MaxDiagramLength - 1);
    EXPECT_EQ(d->DiagramLength, MaxDiagramLength - 1);
}

TEST_F(DiagramTest, ColorSchemeFallsBackToTheFirstScheme) {
    TDiagram d;
    d.SetColorScheme("Silver Tray"); // no list: only the name
    EXPECT_EQ(d.ColorScheme, "Silver Tray");
    EXPECT_EQ(d.InputColor, 0);

    d.Schemes = Schemes.get();
    // Setting the same name again has to load the colours now that there is a list; it must not be
    // skipped as unchanged.
    d.SetColorScheme("Silver Tray");
    EXPECT_EQ(d.InputColor, 0xFF0000);
    EXPECT_EQ(d.FrameColor, 0x808080);
    // An unknown name is replaced as well, so the diagram does not keep a scheme that is not
    // there.
    d.SetColorScheme("Gone");
    EXPECT_EQ(d.ColorScheme, "<Default>");
    EXPECT_EQ(d.BackgroundColor, 0x800000);

    d.AdapterMissing = true;
    // A missing adapter overrides the scheme: both getters give 255 whatever colours were loaded.
    EXPECT_EQ(d.InColor(), 255);
    EXPECT_EQ(d.OutColor(), 255);
}

TEST_F(DiagramTest, AdapterNamesIdsAndDisplayTexts) {
    TDiagramList list; // no count manager: named adapters cannot be found
    // This reference is used again after the second Add, so the list must not move its diagrams
    // when it grows.
    TDiagram& d = list.Add();
    d.SetParameterName("eth0");
    EXPECT_EQ(d.ParameterName, "eth0");
    EXPECT_EQ(d.AdapterNo, -1);
    EXPECT_TRUE(d.AdapterMissing);
    d.SetParameterName("");
    EXPECT_EQ(d.ParameterName, "All adapters");
    EXPECT_EQ(d.ParameterDisplayName(), "All adapters");
    EXPECT_EQ(d.AdapterNo, 0);
    EXPECT_FALSE(d.AdapterMissing);

    EXPECT_GE(d.ID, 50); // an identifier from the list
    EXPECT_LE(d.ID, 99999949);
    d.ID = 1234;
    // The number is padded with zeros to eight digits, but a longer one is not cut, as the next
    // case shows.
    EXPECT_EQ(d.IdText(), "00001234");
    d.ID = 123456789;
    EXPECT_EQ(d.IdText(), "123456789");

    TDiagram& wifi = list.Add();
    wifi.DiagramType = IndexOfTypeId(dtWiFi);
    wifi.WiFiSignal = -1;
    wifi.SetParameterName("");
    // For the Wi-Fi kind the flag follows the signal, so even the empty name, which clears it for
    // other kinds, leaves it set.
    EXPECT_TRUE(wifi.AdapterMissing); // no signal
    EXPECT_EQ(d.GetWiFiSignal(), -1); // not a Wi-Fi kind
}

TEST_F(DiagramTest, AssignCopiesSettingsButNotTotalsOrHistory) {
    auto source = Make(dtWindow, 25, 120);
    source->Name = "Uplink";
    source->ShowFrame = true;
    source->ScalingMode = 1;
    source->IconsCount = 3;
    source->ID = 77;
    source->Recv = 999;
    source->WindowX = 40;
    // Gives the source a sample, so that the empty history of the copy at the end proves
    // something.
    source->History.AddSample(5, 5);
    TDiagram copy;
    copy.Schemes = Schemes.get();
    // The source has no scheme list, so only the name is set; the copy has to find the colours in
    // its own list.
    source->ColorScheme = "Indicator";
    copy.Assign(*source);
    EXPECT_EQ(copy.Name, "Uplink");
    EXPECT_EQ(copy.DiagramLength, 120);
    EXPECT_EQ(copy.TimeInterval, 25);
    // The history takes over interval and length although its samples stay behind.
    EXPECT_EQ(copy.History.Interval(), 25);
    EXPECT_EQ(copy.History.Length(), 120);
    EXPECT_EQ(copy.ColorScheme, "Indicator");
    EXPECT_EQ(copy.InputColor, 0x00FF00);
    EXPECT_TRUE(copy.ShowFrame);
    EXPECT_EQ(copy.ScalingMode, 1);
    EXPECT_EQ(copy.IconsCount, 3);
    EXPECT_EQ(copy.ID, 77);
    EXPECT_EQ(copy.Recv, 0);
    EXPECT_EQ(copy.WindowX, 0);
    EXPECT_EQ(copy.History.Count(), 0);
}

} // namespace
} // namespace skv
