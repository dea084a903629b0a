// The statistics viewer's graph, legend and summary figures.
#include "DrawTestSupport.h"
#include "program/display/StatGraph.h"
#include "program/display/StatSummary.h"
#include "program/foundation/Settings.h"

#include <QLocale>

namespace skv::test {
namespace {

// Times are doubles counted in days, so a minute is 1/1440 and kDay + 0.5 is half a day later.
constexpr double kMinute = 1.0 / 1440;
constexpr double kDay = 45000.0;

// dropMinute is where the row ends, and the period reaches back from there. Periods count ticks of
// a fifth of a second, so 3000 ticks are ten minutes and Row(20, 3000, 1) covers minutes 10 to 20.
TStatViewRow Row(double dropMinute, int32_t periodTicks, int64_t rateIn, int64_t rateOut = 0) {
    TStatViewRow r;
    r.DropTime = kDay + dropMinute * kMinute;
    r.Period = periodTicks;
    r.RateIn = rateIn;
    r.RateOut = rateOut;
    return r;
}

class StatGraphTest : public ::testing::Test {
protected:
    // The expected texts contain "1,234" and "2.93", so the default locale is pinned to one with
    // grouping commas and a decimal point. It belongs to the whole process, which is why TearDown
    // puts the system's locale back.
    void SetUp() override {
        ASSERT_NE(GuiApp(), nullptr);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        DataRec().ShowValuesIn = 0;
    }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(StatGraphTest, ValueAxisStepsAndLabelsInBits) {
    // Rates are in bytes, labels in bits: 10000 x 8 / 1024 is 78.1, shown as 78 kb. 128 bytes are
    // exactly 1024 bits and stay in b, while 131072 bytes, exactly 1024 kilobits, already become 1
    // mb; one byte less still rounds to 1024 kb.
    const struct {
        int64_t BytesPerSecond;
        const char* Label;
    } labels[] = {
        {0, "0"},
        {100, "800 b"},
        {127, "1016 b"},
        {128, "1024 b"},
        {129, "1 kb"},
        {10000, "78 kb"},
        {131071, "1024 kb"},
        {131072, "1 mb"},
        {134217727, "1024 mb"},
        {134217728, "1 gb"},
        {1342177280, "10 gb"},
    };
    for (const auto& c : labels)
        EXPECT_EQ(StatValueLabel(c.BytesPerSecond), QString::fromLatin1(c.Label))
            << c.BytesPerSecond;

    // The steps expected here are powers of two from 16 up, of which at most three fit in the
    // scale: 48 is 3 x 16, 49 needs 32, and 11500 lies between 3 x 2048 = 6144 and 3 x 4096 =
    // 12288.
    EXPECT_EQ(StatValueStep(1), 16);
    EXPECT_EQ(StatValueStep(48), 16);
    EXPECT_EQ(StatValueStep(49), 32);
    // A row of 1500 ticks with 3,000,000 bytes in: 10,000 bytes per second, scale 11,500; the
    // axis then counts in kilobits.
    EXPECT_EQ(GraphScale(10000), 11500);
    EXPECT_EQ(StatValueStep(11500), 4096);
    EXPECT_EQ(StatValueLabel(4096), QStringLiteral("32 kb"));
}

TEST_F(StatGraphTest, TimeAxisStepFollowsThePeriodAndTheRoomForLabels) {
    // Length of the period in minutes, then the label step in seconds. Neighbouring entries sit on
    // both sides of a change: 30 minutes still take 300 seconds, 31 take 600.
    const std::pair<int64_t, int64_t> steps[] = {
        {1, 15},        {2, 30},         {4, 30},       {5, 60},       {7, 60},       {8, 120},
        {12, 120},      {13, 180},       {17, 180},     {18, 300},     {30, 300},     {31, 600},
        {60, 600},      {61, 900},       {100, 900},    {101, 1800},   {200, 1800},   {201, 3600},
        {1000, 3600},   {1001, 21600},   {2000, 21600}, {2001, 43200}, {5000, 43200}, {5001, 86400},
        {10080, 86400}, {10081, 172800},
    };
    for (const auto& [minutes, seconds] : steps)
        EXPECT_EQ(StatTimeBaseStep(minutes), seconds) << minutes;
    // A day on 100 pixels: six hours would be 25 pixels apart, so twelve.
    EXPECT_EQ(StatTimeStep({0, 1}, 100, 35), 43200);
    EXPECT_EQ(StatTimeStep({0, 1}, 1000, 35), 21600);
}

TEST_F(StatGraphTest, TimeAndPixelsMapBothWays) {
    const TGraphMapping right{{kDay, kDay + 1}, 328, true};
    EXPECT_EQ(right.X(kDay), 0);
    EXPECT_EQ(right.X(kDay + 0.5), 150);
    EXPECT_EQ(right.X(kDay + 1), 300);
    // Of the 328 pixels, 300 carry time. Growing to the left mirrors a column as 299 - x, so half
    // a day moves from 150 to 149.
    const TGraphMapping left{{kDay, kDay + 1}, 328, false};
    EXPECT_EQ(left.X(kDay), 299);
    EXPECT_EQ(left.X(kDay + 0.5), 149);
    for (const TGraphMapping& m : {right, left})
        for (int x : {0, 10, 150, 299})
            EXPECT_EQ(m.X(m.Time(x)), x);
}

TEST_F(StatGraphTest, SelectionSnapsOutwardsToTheRowsItFallsIn) {
    const std::vector<TStatViewRow> rows = {Row(10, 3000, 1), Row(20, 3000, 1), Row(30, 3000, 1)};
    auto at = [](double minute) { return kDay + minute * kMinute; };
    TStatPeriod s = SnapSelection(rows, at(12), at(17));
    EXPECT_NEAR(s.Start, at(10), 1e-9);
    EXPECT_NEAR(s.End, at(20), 1e-9);
    // The ends are put in order first: 5 falls in the row from 0 to 10 and 25 in the row from 20
    // to 30.
    s = SnapSelection(rows, at(25), at(5)); // reversed, across two rows
    EXPECT_NEAR(s.Start, at(0), 1e-9);
    EXPECT_NEAR(s.End, at(30), 1e-9);
    // Rows that overlap by a hair (rounding) pass no snapped end on to the next one.
    std::vector<TStatViewRow> chain;
    for (int i = 1; i <= 50; ++i)
        chain.push_back(Row(i * 5, 1501, 1));
    // 1501 ticks last 300.2 seconds, so the row ending at minute 15 overlaps the next by 0.2
    // seconds. Testing the snapped end against that next row would move it to 20, then 25, and so
    // on to 250. The tolerance of 1e-5 days, 0.86 seconds, forgives the overlap but not a
    // neighbouring row.
    s = SnapSelection(chain, at(11), at(12));
    EXPECT_NEAR(s.Start, at(10), 1e-5);
    EXPECT_NEAR(s.End, at(15), 1e-5);
    s = SnapSelection(rows, at(40), at(50)); // beyond the rows: as it is
    EXPECT_NEAR(s.Start, at(40), 1e-9);
    EXPECT_NEAR(s.End, at(50), 1e-9);
}

// Counts pixels of a column that are the input colour (red on white).
int RedIn(const QImage& image, int x, int fromY, int toY) {
    int n = 0;
    for (int y = fromY; y <= toY; ++y) {
        const QColor c = image.pixelColor(x, y);
        n += c.red() > 150 && c.green() < 150 && c.blue() < 150 ? 1 : 0;
    }
    return n;
}

TEST_F(StatGraphTest, AreasFollowTheRowsAndBreakAtGaps) {
    // One hour on 328 pixels: five pixels a minute.
    const std::vector<TStatViewRow> rows = {Row(10, 3000, 100), Row(20, 3000, 100),
                                            Row(50, 3000, 50, 100)};
    TStatGraphModel m;
    m.Period = {kDay, kDay + 60 * kMinute};
    // The model keeps a pointer, so the rows must outlive the drawing.
    m.Rows = &rows;
    m.Scale = 200;
    // Colours hold red in the lowest byte and blue in the third.
    m.Background = 0x00FFFFFF;
    m.Input = 0x000000FF;  // red
    m.Output = 0x00FF0000; // blue
    // The third row sends 100 and receives 50; with the output hidden, the counts below depend on
    // the input areas alone.
    m.ShowOut = false;
    const QImage picture = DrawStatGraph(m, {328, 140});
    const int bottom = 120;                         // inside the plot, above the time labels
    EXPECT_GT(RedIn(picture, 50, 60, bottom), 10);  // 10 minutes: first row
    EXPECT_GT(RedIn(picture, 225, 60, bottom), 10); // 45 minutes: third row
    EXPECT_EQ(RedIn(picture, 150, 0, bottom), 0);   // 30 minutes: the gap
    EXPECT_EQ(RedIn(picture, 280, 0, bottom), 0);   // after the last row

    // Time growing to the left mirrors the areas.
    m.TimeGrowsRight = false;
    const QImage mirrored = DrawStatGraph(m, {328, 140});
    // Minute 10, column 50 in the first picture, moves to 299 - 50 = 249.
    EXPECT_GT(RedIn(mirrored, 328 - 50 - 29, 60, bottom), 10);
    EXPECT_EQ(RedIn(mirrored, 50, 0, bottom), 0);

    // While computing only the waiting text shows.
    m.Busy = true;
    const QImage busy = DrawStatGraph(m, {328, 140});
    for (int x = 0; x < 328; x += 7)
        ASSERT_EQ(RedIn(busy, x, 0, 139), 0) << x;

    // The selection is drawn inverted.
    m.Busy = false;
    // The direction goes back to the right because the result is compared with the first picture.
    m.TimeGrowsRight = true;
    m.SelX1 = 40;
    m.SelX2 = 60;
    const QImage selected = DrawStatGraph(m, {328, 140});
    EXPECT_NE(selected.pixel(50, 10), picture.pixel(50, 10));
    EXPECT_EQ(selected.pixel(100, 10), picture.pixel(100, 10));
}

TEST_F(StatGraphTest, LegendNamesThePeriodOrTheSelection) {
    const TStatPeriod span{kDay + 0.5, kDay + 0.75};
    TStatLegend l = BuildLegend(span, false, 3000, 10, true, true);
    EXPECT_EQ(l.Heading, QStringLiteral("Period"));
    EXPECT_EQ(l.FromCaption, QStringLiteral("From:"));
    EXPECT_EQ(l.ToCaption, QStringLiteral("To:"));
    EXPECT_EQ(l.From, StatDateTimeText(span.Start));
    EXPECT_EQ(l.To, StatDateTimeText(span.End));
    EXPECT_EQ(l.InCaption, QStringLiteral("Input:"));
    EXPECT_EQ(l.OutCaption, QStringLiteral("Output:"));
    EXPECT_EQ(l.In, QStringLiteral("2.93 KB"));
    EXPECT_EQ(l.Out, QStringLiteral("10 bytes"));
    EXPECT_EQ(l.Height(), 75);
    // Hiding the output takes one line of 14 pixels off the legend: 75 - 14 = 61.
    l = BuildLegend(span, true, 0, 0, true, false);
    EXPECT_EQ(l.Heading, QStringLiteral("Selection"));
    EXPECT_EQ(l.Height(), 61);
}

TEST_F(StatGraphTest, SummaryFiguresShareTheUnitOfTheLargerAmount) {
    const TStatPeriod period{kDay, kDay + 1};
    auto loaded = [&](int64_t in, int64_t out, double firstDrop) {
        TStatLoad l;
        l.State = TStatLoadState::Loaded;
        l.HasRows = true;
        l.Totals.BytesIn = in;
        l.Totals.BytesOut = out;
        l.Totals.PacketsIn = 1234;
        l.Totals.PacketsOut = 5;
        l.Totals.FirstDrop = firstDrop;
        l.Totals.LastDrop = firstDrop;
        return l;
    };
    // The larger of the two amounts picks the unit for both. 5 << 20 bytes out give MB, so 1024
    // bytes in shrink to 0.00; 3000 in give KB, so 100 out read 0.10. The start shown as Since
    // needs a first drop inside the period; the last case has one before it and gets a dash.
    const struct {
        const char* Name;
        TStatLoad Load;
        const char *Unit, *In, *Out, *PacketsIn;
        bool Since;
    } cases[] = {
        {"no rows", TStatLoad{}, "bytes", "-", "-", "-", false},
        {"bytes", loaded(1000, 20, kDay + 0.25), "bytes", "1,000", "20", "1,234", true},
        {"kilobytes from the input", loaded(3000, 100, kDay + 0.25), "KB", "2.93", "0.10", "1,234",
         true},
        {"megabytes from the output", loaded(1024, 5 << 20, kDay + 0.25), "MB", "0.00", "5.00",
         "1,234", true},
        {"rows from before the period", loaded(1, 1, kDay - 0.01), "bytes", "1", "1", "1,234",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TStatSummary s = BuildSummary(QStringLiteral("LAN"), c.Load, period, {}, true);
        EXPECT_EQ(s.UnitName, QString::fromLatin1(c.Unit));
        EXPECT_EQ(s.InCaption, QStringLiteral("Input, ") + QString::fromLatin1(c.Unit) + ":");
        EXPECT_EQ(s.OutCaption, QStringLiteral("Output, ") + QString::fromLatin1(c.Unit) + ":");
        EXPECT_EQ(s.In, QString::fromLatin1(c.In));
        EXPECT_EQ(s.Out, QString::fromLatin1(c.Out));
        EXPECT_EQ(s.PacketsIn, QString::fromLatin1(c.PacketsIn));
        EXPECT_EQ(s.Since, c.Since ? StatDateTimeText(kDay + 0.25) : QStringLiteral("-"));
        EXPECT_EQ(s.Title, QStringLiteral("LAN (") + StatDateTimeText(period.Start) + " - " +
                               StatDateTimeText(period.End) + ")");
    }
    EXPECT_EQ(EmptySummary().UnitName, QStringLiteral("bytes"));
}

TEST_F(StatGraphTest, FilterLinesUseTheSummaryUnit) {
    const TStatPeriod period{kDay, kDay + 1};
    TStatLoad load;
    load.HasRows = true;
    load.Totals.BytesIn = 4096;
    load.Totals.FirstDrop = kDay + 0.5;
    // Filter totals match the names by position, and one without a value shows a dash. The unit
    // comes from the 4096 bytes of the diagram, hence 5120 / 1024 = 5.00.
    load.FilterTotals = {5120, std::nullopt};
    const std::vector<QString> names = {QStringLiteral("Web"), QStringLiteral("Mail")};
    TStatSummary s = BuildSummary(QStringLiteral("LAN"), load, period, names, true);
    EXPECT_EQ(s.FiltersHeading, QStringLiteral("Filters"));
    ASSERT_EQ(s.Filters.size(), 2u);
    EXPECT_EQ(s.Filters[0].Name, QStringLiteral("Web"));
    EXPECT_EQ(s.Filters[0].Amount, QStringLiteral("5.00")); // KB, as the diagram's amounts
    EXPECT_EQ(s.Filters[1].Amount, QStringLiteral("-"));
    s = BuildSummary(QStringLiteral("LAN"), load, period, names, false);
    EXPECT_EQ(s.FiltersHeading, QStringLiteral("Filters (disabled in standard mode)"));
    // Without filters there is nothing to call disabled, so the plain heading returns even in
    // standard mode, over a single "none" line.
    s = BuildSummary(QStringLiteral("LAN"), load, period, {}, false);
    EXPECT_EQ(s.FiltersHeading, QStringLiteral("Filters"));
    ASSERT_EQ(s.Filters.size(), 1u);
    EXPECT_EQ(s.Filters[0].Name, QStringLiteral("none"));
}

} // namespace
} // namespace skv::test
