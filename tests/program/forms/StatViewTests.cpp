// The statistics viewer on statistics files written through the store, with the clock held.
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/forms/PeriodDialog.h"
#include "program/forms/StatView.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/Settings.h"
#include "tests/program/stats/StatTestSupport.h"
#include "tests/support/WidgetTestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QWheelEvent>

namespace skv::test {
namespace {

using std::chrono::milliseconds;
// Times here are doubles counted in days, so one second is 1/86400 and start + 5 * kSecond is five
// seconds later.
constexpr double kSecond = 1.0 / 86400;
const QString kFormsKey = QString::fromLatin1(SettingsKey) + QStringLiteral("\\Forms");

// Runs a real viewer on the manager, store and clock of TStatTest. The usual order is Create,
// Named and AddRule, OpenStore, Flush for rows, then OpenView. View is a QPointer because a closed
// viewer deletes itself, and it then turns null instead of dangling.
class StatViewTest : public TStatTest {
protected:
    void SetUp() override {
        WidgetApp();
        TStatTest::SetUp();
        // Flush names adapters by these numbers: 3 is eth1 and 4 is eth2, while the tests reach
        // eth0 as 2.
        Source.AddRow(3, "eth1");
        Source.AddRow(4, "eth2");
        // The expected texts, such as "1,000" and "2.93", depend on the default locale, so it is
        // fixed here and put back to the system's in TearDown.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    }
    void TearDown() override {
        // A test may have closed the viewer already. Otherwise it has to go before the base class
        // tears down, because it was given raw pointers to the manager and the store.
        if (View) {
            View->CloseNow();
            delete View.data();
        }
        QLocale::setDefault(QLocale::system());
        TStatTest::TearDown();
    }

    TDiagram& Named(const QString& name, const QString& adapter) {
        TDiagram& d = AddDiagram(adapter, 1);
        d.Name = name;
        return d;
    }
    // A rule under an advanced filter of the diagram.
    TUserFilter& AddRule(TDiagram& d, int id, int service) {
        // Settings are made only for the first rule, so a second call adds to the same list.
        if (!d.FilterSettings)
            d.FilterSettings = std::make_unique<TFilterSettings>();
        d.FilterSettings->SetSimple(false);
        TUserFilter rule;
        rule.ID = id;
        rule.Service = service;
        return d.FilterSettings->AddRule(rule);
    }
    // Traffic on an adapter and one flush period of ticks: one row per diagram on it.
    void Flush(int ifIndex, uint64_t in, uint64_t out, uint64_t pin = 1, uint64_t pout = 1) {
        Source.Traffic(ifIndex, in, out, pin, pout);
        // 25 ticks are five seconds of the held clock, which is why rows written by repeated calls
        // lie five seconds apart.
        Run(25);
    }

    TfrmStatView& OpenView(TDiagram* d = nullptr) {
        TStatViewEnv env;
        env.Manager = Manager.get();
        env.Store = Store.get();
        // Takes the place of the period dialog: it records the period offered and, as long as
        // Answer is empty, returns false as a cancelled dialog would. A test sets Answer to have
        // its period accepted.
        env.AskPeriod = [this](TStatPeriod& p) {
            Asked.push_back(p);
            if (!Answer)
                return false;
            p = *Answer;
            return true;
        };
        View = new TfrmStatView(env);
        View->resize(760, 460);
        View->ShowFor(d);
        Settle();
        return *View;
    }
    // Delivers what the viewer posted to itself and lets every computation finish.
    void Settle() {
        // A message can start a computation and the end of a computation can post again, so the
        // two steps alternate for up to five rounds. View is tested each time because a delivered
        // message may end the viewer.
        for (int i = 0; i < 5 && View; ++i) {
            QCoreApplication::sendPostedEvents(View);
            View->WaitForLoad();
        }
    }
    void Post(int message, int64_t wParam = 0) {
        PostMessage(View, message, wParam);
        Settle();
    }
    QTreeWidgetItem* Root() { return View->tvDiagrams->topLevelItem(0); }
    // The name must be the object name of a QLabel inside the viewer: findChild gives null for an
    // unknown one, and the text is read straight from the result.
    QString Text(const char* label) {
        return View->findChild<QLabel*>(QString::fromLatin1(label))->text();
    }
    double Now() const { return ToDateTime(Time.Now()); }

    QPointer<TfrmStatView> View;
    std::vector<TStatPeriod> Asked;
    std::optional<TStatPeriod> Answer;
};

TEST_F(StatViewTest, TreeListsDiagramsAndTheirRulesAndGreysWhatDoesNotCount) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    TDiagram& off = Named("Old link", "eth1");
    off.Enabled = false;
    TDiagram& web = Named("Web", "eth2");
    const TUserFilter& rule = AddRule(web, 4711, 1);
    OpenStore();
    TfrmStatView& v = OpenView();

    QTreeWidgetItem* root = Root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text(0), QStringLiteral("Diagrams"));
    // The disabled diagram keeps its place in the tree and only its colour tells it apart.
    ASSERT_EQ(root->childCount(), 3);
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("LAN"));
    EXPECT_EQ(root->child(1)->text(0), QStringLiteral("Old link"));
    EXPECT_EQ(root->child(2)->text(0), QStringLiteral("Web"));
    EXPECT_EQ(root->child(0)->childCount(), 0);
    ASSERT_EQ(root->child(2)->childCount(), 1);
    EXPECT_EQ(root->child(2)->child(0)->text(0), RuleText(rule));
    EXPECT_TRUE(root->child(2)->isExpanded());
    const QColor grey(0x80, 0x80, 0x80);
    EXPECT_NE(root->child(0)->foreground(0).color(), grey);
    EXPECT_EQ(root->child(1)->foreground(0).color(), grey);
    EXPECT_EQ(root->child(2)->child(0)->foreground(0).color(), grey); // standard mode

    // The root selects nothing; a diagram or a rule shows the summary.
    EXPECT_EQ(v.Page(), spCommon);
    v.tvDiagrams->setCurrentItem(root->child(0));
    Settle();
    EXPECT_EQ(v.SelectedDiagram(), lan.ID);
    EXPECT_EQ(v.SelectedFilter(), -1);
    EXPECT_EQ(v.Page(), spStats);
    v.tvDiagrams->setCurrentItem(root->child(2)->child(0));
    Settle();
    EXPECT_EQ(v.SelectedDiagram(), web.ID);
    EXPECT_EQ(v.SelectedFilter(), 4711);

    // Enabling repaints; a changed list is rebuilt and the object chosen again, or the root.
    off.Enabled = true;
    Post(WM_STAT_REPAINT_TREE);
    EXPECT_NE(Root()->child(1)->foreground(0).color(), grey);
    // With LAN gone, Web moves from index 2 to 1. The items are fetched through Root() again,
    // since a rebuilt tree need not keep the old ones, and the selection is followed by ID, not by
    // position.
    Manager->DiagramList->Remove(&lan);
    Post(WM_STAT_DIAGRAMS_CHANGED);
    ASSERT_EQ(Root()->childCount(), 2);
    EXPECT_EQ(v.SelectedFilter(), 4711);
    EXPECT_EQ(v.tvDiagrams->currentItem(), Root()->child(1)->child(0));
    // This removes the owner of the selected rule, so there is nothing to choose again and the
    // root with its common page takes over.
    Manager->DiagramList->Remove(&web);
    Post(WM_STAT_DIAGRAMS_CHANGED);
    EXPECT_EQ(v.tvDiagrams->currentItem(), Root());
    EXPECT_EQ(v.Page(), spCommon);
}

TEST_F(StatViewTest, SummaryShowsEachRowSetInTheUnitOfItsLargerAmount) {
    Create();
    TDiagram& small = Named("Small", "eth0");
    TDiagram& kilo = Named("Kilo", "eth1");
    TDiagram& mega = Named("Mega", "eth2");
    TDiagram& quiet = Named("Quiet", "eth0");
    OpenStore();
    const double start = Now();
    // Traffic on adapters 3 and 4 is set before the Flush of adapter 2, so that one run of ticks
    // writes the rows of all three.
    Source.Traffic(3, 3000, 100, 3, 1);
    Source.Traffic(4, 0, 5 << 20, 0, 4000);
    Flush(2, 1000, 20, 12, 2);
    // Quiet shares eth0 with Small and so collected the same traffic. Its counters are cleared
    // before its table is removed, so nothing is left over that could be written as a new row.
    quiet.StatBytesIn = quiet.StatBytesOut = quiet.StatPacketsIn = quiet.StatPacketsOut = 0;
    std::filesystem::remove(Table(quiet.ID)); // a diagram without a table
    TfrmStatView& v = OpenView();

    // The larger of input and output picks the unit for both. Kilo has 3000 and 100 bytes: 3000 /
    // 1024 is 2.93 and 100 / 1024 is 0.10. Mega has 5 << 20 bytes, exactly 5.00 MB. A zero amount
    // in a table shows as 0, but a missing table shows a dash.
    const struct {
        TDiagram* Diagram;
        const char *Unit, *In, *Out, *PacketsIn, *PacketsOut;
        bool Since;
    } cases[] = {
        {&small, "bytes", "1,000", "20", "12", "2", true},
        {&kilo, "KB", "2.93", "0.10", "3", "1", true},
        {&mega, "MB", "0", "5.00", "0", "4,000", true},
        {&quiet, "bytes", "-", "-", "-", "-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Diagram->Name.toStdString());
        v.SelectObject(c.Diagram->ID);
        Settle();
        const QString unit = QString::fromLatin1(c.Unit);
        EXPECT_EQ(Text("lblInBCap"), "Input, " + unit + ":");
        EXPECT_EQ(Text("lblOutBCap"), "Output, " + unit + ":");
        EXPECT_EQ(Text("lblDInB"), QString::fromLatin1(c.In));
        EXPECT_EQ(Text("lblDOutB"), QString::fromLatin1(c.Out));
        EXPECT_EQ(Text("lblDInP"), QString::fromLatin1(c.PacketsIn));
        EXPECT_EQ(Text("lblDOutP"), QString::fromLatin1(c.PacketsOut));
        // The first row is written when the five seconds of ticks are over, and that is the time
        // shown, not the start of the traffic.
        EXPECT_EQ(Text("lblSince"),
                  c.Since ? StatDateTimeText(start + 5 * kSecond) : QStringLiteral("-"));
        EXPECT_TRUE(Text("lblDiagramName").startsWith("Diagram: " + c.Diagram->Name + " ("));
        EXPECT_EQ(Text("lblFilters"), QStringLiteral("Filters"));
        ASSERT_EQ(v.lvFilters->topLevelItemCount(), 1);
        EXPECT_EQ(v.lvFilters->topLevelItem(0)->text(0), QStringLiteral("none"));
    }
}

TEST_F(StatViewTest, FiltersInStandardModeAreLabelledAndGreyed) {
    Create();
    TDiagram& web = Named("Web", "eth0");
    const TUserFilter& rule = AddRule(web, 4711, 1);
    AddRule(web, 4712, 2);
    OpenStore();
    Flush(2, 4096, 0);
    // A rule's rows from an earlier run in driver mode.
    ASSERT_TRUE(RawInsert(Table(4711), {Now() - 60 * kSecond, 300, 5120, 0, 1, 0}));
    TfrmStatView& v = OpenView(&web);

    EXPECT_EQ(Text("lblFilters"), QStringLiteral("Filters (disabled in standard mode)"));
    EXPECT_EQ(Text("lblFUnits"), QStringLiteral("KB"));
    ASSERT_EQ(v.lvFilters->topLevelItemCount(), 2);
    EXPECT_EQ(v.lvFilters->topLevelItem(0)->text(0), RuleText(rule));
    // The 5120 bytes stored for the first rule are 5.00 KB. The second rule has no rows and gets a
    // dash instead of a zero.
    EXPECT_EQ(v.lvFilters->topLevelItem(0)->text(1), QStringLiteral("5.00"));
    EXPECT_EQ(v.lvFilters->topLevelItem(1)->text(1), QStringLiteral("-"));

    v.SelectObject(web.ID, 4711);
    Settle();
    EXPECT_TRUE(Text("lblDiagramName").startsWith("Filter: " + RuleText(rule)));
    EXPECT_EQ(Text("lblInBCap"), QStringLiteral("Input, KB:"));
    EXPECT_EQ(Text("lblDInB"), QStringLiteral("5.00"));
    // The rule's old figures stay readable but disabled. The filter list and its label are hidden,
    // as a rule has no filters of its own to list.
    EXPECT_FALSE(v.lblDInB->isEnabled());
    EXPECT_TRUE(v.lvFilters->isHidden());
    EXPECT_TRUE(v.lblFilters->isHidden());
}

TEST_F(StatViewTest, PeriodItemsStartWhereTheyShouldAndCustomAsksFirst) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    OpenStore();
    TfrmStatView& v = OpenView(&lan);
    // Read once and reused, because the clock does not move while the items are tried and each
    // period has to end exactly here.
    const double now = Now(); // Wednesday 15 March 2023, 12:00
    EXPECT_EQ(v.PeriodItem(), piMonth);
    EXPECT_NEAR(v.Period().Start, DateToDay({2023, 3, 1}), 1e-9);

    // The same Wednesday gives two week starts: Monday the 13th under the German locale and Sunday
    // the 12th under the American one. The locale therefore belongs to the case and is set before
    // the item is chosen.
    const struct {
        const char* Name;
        QLocale Locale;
        int Item;
        QDate Start;
        int Hour;
    } cases[] = {
        {"year", QLocale(QLocale::English, QLocale::UnitedKingdom), piYear, {2023, 1, 1}, 0},
        {"week, Monday first",
         QLocale(QLocale::German, QLocale::Germany),
         piWeek,
         {2023, 3, 13},
         0},
        {"week, Sunday first",
         QLocale(QLocale::English, QLocale::UnitedStates),
         piWeek,
         {2023, 3, 12},
         0},
        {"day", QLocale(QLocale::English, QLocale::UnitedKingdom), piDay, {2023, 3, 15}, 0},
        {"hour", QLocale(QLocale::English, QLocale::UnitedKingdom), piHour, {2023, 3, 15}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QLocale::setDefault(c.Locale);
        v.cbPeriod->setCurrentIndex(c.Item);
        // Setting the index from code does not emit activated, which Qt keeps for a choice by the
        // user, so the signal is sent by hand.
        emit v.cbPeriod->activated(c.Item);
        Settle();
        EXPECT_NEAR(v.Period().Start, DateToDay(c.Start) + c.Hour / 24.0, 1e-9);
        EXPECT_DOUBLE_EQ(v.Period().End, now);
        // The two period boxes have to stay in step whichever of them was used.
        EXPECT_EQ(v.cbPeriod_->currentIndex(), c.Item);
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));

    // "Custom..." asks; cancelled, the combos go back to the last other item.
    emit v.cbPeriod_->activated(piCustom);
    Settle();
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0], v.Period()); // the dialog opened on the current period
    EXPECT_EQ(v.PeriodItem(), piHour);
    EXPECT_EQ(v.cbPeriod->currentIndex(), piHour);
    EXPECT_EQ(v.cbPeriod_->currentIndex(), piHour);
    // Half a day, ending twelve hours before now. It matches no fixed item, so the viewer must
    // have taken it from the answer.
    Answer = TStatPeriod{now - 1, now - 0.5};
    emit v.cbPeriod->activated(piCustom);
    Settle();
    EXPECT_EQ(v.PeriodItem(), piCustom);
    EXPECT_EQ(v.cbPeriod_->currentIndex(), piCustom);
    EXPECT_EQ(v.Period(), *Answer);
}

TEST_F(StatViewTest, ZoomAndScrollChangeThePeriod) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    OpenStore();
    TfrmStatView& v = OpenView(&lan);
    v.SetPeriodItem(piDay, false);
    Settle();
    const TStatPeriod day = v.Period(); // 00:00 to 12:00
    v.ShowPage(spGraph);

    ASSERT_TRUE(v.btnZoomIn->isEnabled());
    // Zooming in keeps the middle third, here 04:00 to 08:00 of a period from 00:00 to 12:00.
    // Zooming out triples the length around the same middle and so returns to the whole period.
    v.btnZoomIn->click();
    Settle();
    EXPECT_EQ(v.PeriodItem(), piCustom);
    EXPECT_TRUE(Asked.empty()); // zooming never asks
    EXPECT_NEAR(v.Period().Start, day.Start + day.Length() / 3, 1e-9);
    EXPECT_NEAR(v.Period().End, day.End - day.Length() / 3, 1e-9);
    v.btnZoomOut->click();
    Settle();
    EXPECT_NEAR(v.Period().Start, day.Start, 1e-9);
    EXPECT_NEAR(v.Period().End, day.End, 1e-9);

    // Two steps to the right, then the timer: two fifths of the period later.
    v.sbTime->setValue(7);
    // The bar clamps 7 to its maximum of 5.
    EXPECT_EQ(v.sbTime->value(), 5);
    // Called directly so that the test need not wait for the timer. One step is a fifth of the
    // period, so two steps move the start from 00:00 to 04:48.
    v.ScrollTimerTimeout();
    Settle();
    EXPECT_NEAR(v.Period().Start, day.Start + day.Length() * 2 / 5, 1e-9);
    // Time growing to the left turns the direction round.
    DataRec().RightToLeft = false;
    // One more step of a fifth, 2 hours 24 minutes, takes the start from 04:48 to 07:12.
    v.sbTime->setValue(4);
    v.ScrollTimerTimeout();
    Settle();
    EXPECT_NEAR(v.Period().Start, day.Start + day.Length() * 3 / 5, 1e-9);
    // Put back at once, since the wheel check below expects the usual direction.
    DataRec().RightToLeft = true;

    // The wheel over the graph scrolls one step: turned towards the user, to later times.
    const TStatPeriod before = v.Period();
    // An angle of -120 is one notch of an ordinary mouse wheel, turned towards the user. The event
    // is sent to the graph itself, so its handling is tested along with the scrolling.
    QWheelEvent wheel(QPointF(50, 50), v.pbGraph->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(v.pbGraph, &wheel);
    v.ScrollTimerTimeout();
    Settle();
    EXPECT_NEAR(v.Period().Start, before.Start + before.Length() / 5, 1e-9);

    // 200 days cannot be zoomed out (600 > 549).
    v.SetCustomPeriod({Now() - 200, Now()});
    Settle();
    EXPECT_FALSE(v.btnZoomOut->isEnabled());
    EXPECT_FALSE(v.btnZoomOut->toolTip().isEmpty());
}

TEST_F(StatViewTest, MouseSelectionSnapsToRowsAndFeedsLegendZoomAndStatus) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    OpenStore();
    const double start = Now();
    for (int i = 0; i < 24; ++i) // two minutes of rows, one every five seconds
        Flush(2, 5000, 1000);
    TfrmStatView& v = OpenView(&lan);
    // Ten minutes are shown but rows fill only the first two, which leaves empty graph for the
    // click at 300 seconds further down.
    v.SetCustomPeriod({start, start + 600 * kSecond});
    Settle();
    v.ShowPage(spGraph);
    // Lets the layout settle first, because the mapping below is built from the final width of the
    // graph.
    QCoreApplication::processEvents();
    const TGraphMapping map{v.Period(), v.pbGraph->width(), true};
    // With more than 300 pixels for 600 seconds, a five-second row is over 2.5 pixels wide, so a
    // click can hit one single row.
    ASSERT_GT(v.pbGraph->width(), 300);
    EXPECT_EQ(v.Legend().Heading, QStringLiteral("Period"));

    v.GraphMousePress(map.X(start + 32 * kSecond));
    v.GraphMouseMove(map.X(start + 51 * kSecond), true);
    EXPECT_TRUE(v.StatusText().contains(QStringLiteral(" - ")));
    v.GraphMouseRelease(map.X(start + 51 * kSecond));
    ASSERT_TRUE(v.HasSelection());
    const TStatPeriod s = v.SelectionSpan();
    // Snapped outwards to the five-second rows around the dragged span.
    const double first = (s.Start - start) / kSecond, last = (s.End - start) / kSecond;
    EXPECT_NEAR(first, std::round(first), 1e-3);
    EXPECT_NEAR(last, std::round(last), 1e-3);
    EXPECT_EQ(std::lround(first) % 5, 0);
    EXPECT_EQ(std::lround(last) % 5, 0);
    EXPECT_LE(first, 32);
    EXPECT_GE(last, 51);
    // The drag from 32 to 51 seconds would ideally snap to 30 and 55, which is five rows and
    // 25,000 bytes in. The mouse works in whole pixels, so the count is taken from the span found
    // and not fixed here.
    const int64_t rows = std::lround(last - first) / 5;
    EXPECT_EQ(v.SelectionTotals().BytesIn, rows * 5000);
    EXPECT_EQ(v.Legend().Heading, QStringLiteral("Selection"));
    EXPECT_EQ(v.Legend().From, StatDateTimeText(s.Start));
    EXPECT_TRUE(
        v.StatusText().endsWith(QStringLiteral("Input: ") + FormatBytes(buAuto, rows * 5000) +
                                QStringLiteral(" Output: ") + FormatBytes(buAuto, rows * 1000)));

    // A click inside a row selects the row; one where no row lies selects nothing.
    v.GraphMousePress(map.X(start + 12 * kSecond));
    v.GraphMouseRelease(map.X(start + 12 * kSecond));
    ASSERT_TRUE(v.HasSelection());
    EXPECT_NEAR(v.SelectionSpan().Start, start + 10 * kSecond, 1e-9);
    EXPECT_NEAR(v.SelectionSpan().End, start + 15 * kSecond, 1e-9);
    // The rows end at 120 seconds, so this click finds none and also drops the selection made
    // before.
    v.GraphMousePress(map.X(start + 300 * kSecond));
    v.GraphMouseRelease(map.X(start + 300 * kSecond));
    EXPECT_FALSE(v.HasSelection());
    EXPECT_EQ(v.Legend().Heading, QStringLiteral("Period"));

    // Zoom in goes to the selection, five minutes at least, around its middle.
    v.GraphMousePress(map.X(start + 32 * kSecond));
    v.GraphMouseRelease(map.X(start + 51 * kSecond));
    ASSERT_TRUE(v.HasSelection());
    // Copied before zooming, because ZoomIn clears the selection.
    const TStatPeriod selected = v.SelectionSpan();
    v.ZoomIn();
    Settle();
    EXPECT_NEAR(v.Period().Length(), 300 * kSecond, 1e-9);
    // Equal sums of start and end mean equal middles, whatever the two lengths are.
    EXPECT_NEAR(v.Period().Start + v.Period().End, selected.Start + selected.End, 1e-9);
    EXPECT_FALSE(v.HasSelection());

    // A refresh with 1 clears the selection; the directions never both go off.
    v.GraphMousePress(map.X(start + 32 * kSecond));
    v.GraphMouseRelease(map.X(start + 90 * kSecond));
    ASSERT_TRUE(v.HasSelection());
    Post(WM_STAT_REFRESH, 1);
    EXPECT_FALSE(v.HasSelection());
    v.btnInput->click();
    EXPECT_FALSE(v.Legend().ShowIn);
    EXPECT_EQ(v.Legend().Height(), 61);
    // Input is already off. Switching Output off as well brings Input back, and its button has to
    // follow.
    v.btnOutput->click();
    EXPECT_TRUE(v.Legend().ShowIn);
    EXPECT_FALSE(v.Legend().ShowOut);
    EXPECT_TRUE(v.btnInput->isChecked());
    v.btnLegend->click();
    EXPECT_TRUE(v.pnlLegend->isHidden());
}

// Rows far narrower than a pixel (a long period): the selection's total is the total of the
// span its legend names, edge pixels included, and the viewer opens with the box showing the
// period its figures are for.
TEST_F(StatViewTest, SelectionTotalIsTheTotalOfTheSpanItNames) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    OpenStore();
    const double now = Now();
    // The store may have made the table already, so it is created only when the file is missing.
    if (!std::filesystem::exists(Table(lan.ID))) {
        ASSERT_TRUE(Store->CreateTable(lan.ID));
    }
    std::vector<TRawRow> rows;
    // The first row is written at now - 3599 seconds and the last at now. Each covers the second
    // before its time, so together they fill the hour without gaps.
    for (int i = 0; i < 3600; ++i) // the last hour, one row a second
        rows.push_back({now - (3599 - i) * kSecond, 5, 5000, 1000, 1, 1});
    ASSERT_TRUE(RawInsertAll(Table(lan.ID), rows));
    TfrmStatView& v = OpenView(&lan);
    EXPECT_EQ(v.PeriodItem(), piMonth);
    EXPECT_EQ(v.cbPeriod->currentIndex(), piMonth);
    EXPECT_EQ(v.cbPeriod_->currentIndex(), piMonth);

    v.SetCustomPeriod({now - 3600 * kSecond, now});
    Settle();
    v.ShowPage(spGraph);
    QCoreApplication::processEvents();
    ASSERT_GT(v.pbGraph->width(), 300); // several rows to a pixel
    // A span of ten pixels and a narrow one of three, where the edge pixels make up most of the
    // total.
    for (const int width : {10, 3}) {
        SCOPED_TRACE(width);
        v.GraphMousePress(100);
        v.GraphMouseRelease(100 + width);
        ASSERT_TRUE(v.HasSelection());
        const TStatPeriod s = v.SelectionSpan();
        // Counts the rows that lie wholly inside the span, from one second before DropTime up to
        // DropTime. The slack of 1e-9 days is about 0.09 milliseconds, enough for rounding but far
        // less than a row.
        int64_t inSpan = 0;
        for (const TRawRow& r : rows)
            if (r.DropTime - kSecond > s.Start - 1e-9 && r.DropTime < s.End + 1e-9)
                ++inSpan;
        // Rows last one second each, so the length in seconds must equal their number. A row cut
        // in half at an edge would show up here.
        EXPECT_NEAR((s.End - s.Start) / kSecond, double(inSpan), 1e-3);
        EXPECT_EQ(v.SelectionTotals().BytesIn, inSpan * 5000);
        EXPECT_EQ(v.SelectionTotals().BytesOut, inSpan * 1000);
        EXPECT_EQ(v.Legend().In, FormatBytes(buAuto, inSpan * 5000));
        EXPECT_EQ(v.Legend().From, StatDateTimeText(s.Start));
        EXPECT_EQ(v.Legend().To, StatDateTimeText(s.End));
    }
}

TEST_F(StatViewTest, DamagedTableIsSetAsideAndTheViewerGoesOn) {
    Create();
    TDiagram& broken = Named("Broken", "eth0");
    TDiagram& fine = Named("Fine", "eth1");
    OpenStore();
    Flush(3, 700, 7);
    // Replaces the whole table with bytes that are no table, before the viewer opens on it.
    WriteFile(Table(broken.ID), std::string(4096, 'x'));
    TfrmStatView& v = OpenView(&broken);

    EXPECT_EQ(Text("lblDInB"), QStringLiteral("-"));
    EXPECT_EQ(Text("lblSince"), QStringLiteral("-"));
    EXPECT_TRUE(v.StatusText().contains(QStringLiteral("damaged")));
    EXPECT_TRUE(v.StatusText().contains(QStringLiteral("set aside")));
    // The damaged table has to be found on disk under its old stem with _invalid.dat added.
    EXPECT_TRUE(
        std::filesystem::exists(Folder / (Table(broken.ID).stem().string() + "_invalid.dat")));

    v.SelectObject(fine.ID);
    Settle();
    EXPECT_EQ(Text("lblDInB"), QStringLiteral("700"));
    // The next rows of the broken diagram go to a new table, which the viewer reads.
    Flush(2, 300, 3);
    v.SelectObject(broken.ID);
    Settle();
    // Exactly the 300 bytes of the new row: nothing from the damaged table is counted.
    EXPECT_EQ(Text("lblDInB"), QStringLiteral("300"));
}

TEST_F(StatViewTest, ClosingWaitsForTheComputationAndKeepsTheChoices) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    TColorScheme night;
    night.Name = QStringLiteral("Night");
    night.BackgroundColor = 0x00101010;
    Manager->ColorSchemes->Add(night);
    OpenStore();
    Flush(2, 100, 100);
    TfrmStatView& v = OpenView(&lan);
    Post(WM_STAT_SCHEMES_CHANGED);
    // Index 0 belongs to <Default>, so an added scheme is found at 1 or later, and findText would
    // give -1 for a missing one.
    ASSERT_GE(v.cbScheme->findText(QStringLiteral("Night")), 1);
    EXPECT_EQ(v.cbScheme->itemText(0), QStringLiteral("<Default>"));
    v.ChooseScheme(QStringLiteral("Night"));

    // A refresh starts reading: the window stays until it is done.
    PostMessage(&v, WM_STAT_REFRESH);
    // Post() is not used here because it would wait for the computation, and the test needs to see
    // the viewer while it is still computing.
    QCoreApplication::sendPostedEvents(&v);
    ASSERT_TRUE(v.Computing());
    // The request is refused, not queued: after the computation the test has to call close()
    // again.
    EXPECT_FALSE(v.close());
    EXPECT_TRUE(v.isVisible());
    // Meanwhile zooming waits, and after a moment the progress shows.
    EXPECT_FALSE(v.pbProgress->isVisibleTo(&v));
    // Called directly instead of waiting for the moment to pass.
    v.ShowProgress();
    EXPECT_TRUE(v.pbProgress->isVisibleTo(&v));
    EXPECT_FALSE(v.btnZoomOut->isEnabled());
    v.WaitForLoad();
    EXPECT_FALSE(v.pbProgress->isVisibleTo(&v));
    EXPECT_TRUE(v.btnZoomOut->isEnabled());
    EXPECT_TRUE(v.close());
    // A deferred delete normally waits for the event loop, so it is delivered by hand. From here
    // on v refers to a deleted window and must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(View.isNull());
    EXPECT_EQ(TfrmStatView::Instance(), nullptr);
    EXPECT_EQ(RegReadString(THiveRoot::CurrentUser, kFormsKey, "frmStatView.ColorScheme"),
              QStringLiteral("Night"));
    EXPECT_GT(RegReadDWord(THiveRoot::CurrentUser, kFormsKey, "frmStatView.pnlTree"), 0);

    // The next viewer takes the scheme back; a scheme that is gone falls back to the default.
    TfrmStatView& again = OpenView(&lan);
    EXPECT_EQ(again.SchemeName(), QStringLiteral("Night"));
    // Night was added last, so the last index is the one to delete while the viewer is using it.
    Manager->ColorSchemes->Delete(Manager->ColorSchemes->Count() - 1);
    Post(WM_STAT_SCHEMES_CHANGED, 1);
    EXPECT_EQ(again.SchemeName(), QStringLiteral("<Default>"));
    // A refresh while nothing is selected reads nothing.
    again.SelectObject(-1);
    Settle();
    // Delivered without Settle again, so that a computation started by mistake would still be seen
    // running.
    PostMessage(&again, WM_STAT_REFRESH);
    QCoreApplication::sendPostedEvents(&again);
    EXPECT_FALSE(again.Computing());
}

TEST_F(StatViewTest, OpeningAgainBringsTheOneViewerToTheDiagram) {
    Create();
    TDiagram& lan = Named("LAN", "eth0");
    TDiagram& wan = Named("WAN", "eth1");
    OpenStore();
    TStatViewEnv env;
    env.Manager = Manager.get();
    env.Store = Store.get();
    // Kept in View so that TearDown closes and deletes this window too, though OpenView did not
    // make it.
    View = OpenStatView(env, &lan);
    Settle();
    EXPECT_EQ(View->SelectedDiagram(), lan.ID);
    // The same pointer comes back, so no second window was made, and the one there moves to WAN.
    EXPECT_EQ(OpenStatView(env, &wan), View.data());
    Settle();
    EXPECT_EQ(View->SelectedDiagram(), wan.ID);
    // Without a diagram the open viewer keeps its selection.
    EXPECT_EQ(OpenStatView(env, nullptr), View.data());
    Settle();
    EXPECT_EQ(View->SelectedDiagram(), wan.ID);
}

} // namespace
} // namespace skv::test

namespace skv::test {
namespace {

// Eight hours of five-minute rows of a diagram with two rules, in driver mode, for the notes.
TEST_F(StatViewTest, PagesRenderForTheNotes) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Set before Create so that everything starts at 06:00. The 96 steps of five minutes below
    // then end at 14:00.
    Time.SetNow(FromDateTime(45000.0 + 6.0 / 24));
    Driver.AddAdapter(7, "eth0", 1);
    // Created with the driver, so the rules count and are not greyed as in standard mode.
    ASSERT_NE(Create(true, &Driver), nullptr);
    TDiagram& d = Named("Office uplink", {});
    TUserFilter& web = AddRule(d, 4711, 1);
    TUserFilter& secure = AddRule(d, 4712, 2);
    Named("Home server", {}).Enabled = false;
    OpenStore();
    for (int i = 0; i < 96; ++i) {
        Time.Advance(milliseconds(300000));
        // The clock has already advanced, so the six skipped steps leave a gap of half an hour in
        // the rows.
        if (i >= 40 && i < 46)
            continue; // the machine slept
        const double hour = 6 + i / 12.0;
        // Stays between 0.10 and 1.00, so the load swells and fades but never reaches zero.
        const double busy = 0.55 + 0.45 * std::sin((hour - 8) / 24 * 2 * M_PI * 2.5);
        // The remainder adds a ripple between 0.8 and about 1.18 that is the same on each run. The
        // salt shifts it, so the curves do not move in step.
        const auto wave = [&](double scale, int salt) {
            return uint64_t(scale * busy * (0.8 + 0.4 * ((i * 37 + salt * 11) % 17) / 17.0));
        };
        // 1500 ticks are 300 seconds at five ticks a second, matching the step of the clock above.
        // The counters are filled by hand because no ticks are run here.
        d.StatTicks = 1500;
        d.StatBytesIn = wave(90e6, 1);
        d.StatBytesOut = wave(22e6, 2);
        d.StatPacketsIn = d.StatBytesIn / 1200;
        d.StatPacketsOut = d.StatBytesOut / 400;
        // The two rules are scaled to 75 of the diagram's 90 million bytes in, so part of the
        // traffic belongs to neither.
        web.PendingTraffic = {wave(30e6, 3), wave(4e6, 4), 100, 50};
        secure.PendingTraffic = {wave(45e6, 5), wave(9e6, 6), 100, 50};
        Store->FlushDiagram(d);
    }
    TfrmStatView& v = OpenView(&d);
    v.resize(820, 480);
    v.SetPeriodItem(piDay, false);
    Settle();
    QCoreApplication::processEvents();
    // The picture goes to the build folder and is not compared with anything; the check is only
    // that it could be saved.
    EXPECT_TRUE(v.grab().toImage().save(QStringLiteral(SKV_BINARY_DIR "/stats-summary.png")));

    v.ShowPage(spGraph);
    QCoreApplication::processEvents();
    const TGraphMapping map{v.Period(), v.pbGraph->width(), true};
    // Drags from 11:00 to 12:30, well after the gap in the rows.
    v.GraphMousePress(map.X(45000.0 + 11.0 / 24));
    v.GraphMouseRelease(map.X(45000.0 + 12.5 / 24));
    ASSERT_TRUE(v.HasSelection());
    QCoreApplication::processEvents();
    EXPECT_TRUE(v.grab().toImage().save(QStringLiteral(SKV_BINARY_DIR "/stats-graph.png")));
}

} // namespace
} // namespace skv::test

namespace skv::test {
namespace {

TEST(PeriodDialogTest, FieldsShowThePeriodAndGiveItBack) {
    WidgetApp();
    TfrmPeriod dialog;
    const double start = DateToDay({2023, 3, 1}) + 10.5 / 24; // 10:30
    const double end = DateToDay({2023, 3, 3});               // midnight: the 2nd, no time
    dialog.SetPeriod({start, end});
    EXPECT_TRUE(dialog.cbStartTime->isChecked());
    EXPECT_EQ(dialog.dtStartTime->time(), QTime(10, 30));
    EXPECT_FALSE(dialog.cbEndTime->isChecked());
    EXPECT_FALSE(dialog.dtEndTime->isEnabled());
    // An end at midnight is shown as the day before with its time switched off. Period() turns
    // that back into midnight of the 3rd.
    EXPECT_EQ(dialog.dtEndDate->date(), QDate(2023, 3, 2));
    EXPECT_NEAR(dialog.Period().Start, start, 1e-9);
    EXPECT_NEAR(dialog.Period().End, end, 1e-9);

    // Two minutes the wrong way round: swapped and widened to five.
    dialog.dtEndDate->setDate({2023, 3, 1});
    dialog.cbEndTime->setChecked(true);
    dialog.dtEndTime->setTime(QTime(10, 28));
    EXPECT_NEAR(dialog.Period().Length(), 5.0 / 1440, 1e-9);
    // The end is now 10:28 and the start 10:30. Swapped, they have their middle at 10:29, and 2.5
    // minutes to each side give 10:26:30 to 10:31:30, so the start is 3.5 minutes before the old
    // one.
    EXPECT_NEAR(dialog.Period().Start, start - 3.5 / 1440, 1e-9);
}

// On the days the clocks change the fields show the wall clock of the period's ends, and OK
// gives the same period back (not one shifted by the hour the change adds or takes).
TEST(PeriodDialogTest, DaylightSavingDaysShowAndGiveBackTheWallClock) {
    WidgetApp();
    // One day when the clocks go forward, one when they go back, and one in Santiago where they go
    // forward at midnight, so that 00:00 does not exist on that day.
    const struct {
        const char* Zone;
        QDate Date;
        QTime Start, End;
    } cases[] = {
        {"Europe/Berlin", {2024, 3, 31}, QTime(10, 30), QTime(23, 15)},
        {"Europe/Berlin", {2024, 10, 27}, QTime(9, 0), QTime(22, 45)},
        {"America/Santiago", {2024, 9, 8}, QTime(1, 30), QTime(20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Zone);
        // Declared before the dialog, so the zone is in force when the dialog is made and until it
        // is destroyed.
        TZoneForTest zone(c.Zone);
        const double day = DateToDay(c.Date);
        // The fraction comes from the clock reading and not from the time elapsed since midnight:
        // 10:30 is 37,800,000 / 86,400,000, or 0.4375, even on a day of 23 hours.
        const TStatPeriod period{day + c.Start.msecsSinceStartOfDay() / 86400000.0,
                                 day + c.End.msecsSinceStartOfDay() / 86400000.0};
        TfrmPeriod dialog;
        dialog.SetPeriod(period);
        EXPECT_EQ(dialog.dtStartDate->date(), c.Date);
        EXPECT_EQ(dialog.dtStartTime->time(), c.Start);
        EXPECT_EQ(dialog.dtEndDate->date(), c.Date);
        EXPECT_EQ(dialog.dtEndTime->time(), c.End);
        EXPECT_NEAR(dialog.Period().Start, period.Start, 1e-9);
        EXPECT_NEAR(dialog.Period().End, period.End, 1e-9);
    }
}

} // namespace
} // namespace skv::test
