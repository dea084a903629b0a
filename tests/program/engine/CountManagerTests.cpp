/*
 * Drives the counting engine tick by tick against a fake interface table, driver, clock and
 * message window, then checks totals, history samples, posted messages and stored settings. A
 * typical test fills the source with rows, calls Create to build the manager and adds diagrams.
 * Traffic meant to be counted is added after that, because a diagram counts from the reading taken
 * when it starts. Ticks and Timer then move the engine on in steps of 200 ms, so five ticks make
 * one second, and a diagram's numbers change when its interval closes. The operating system
 * profile is shared state, so tests that change it set it back to Linux.
 */
#include "EngineFixture.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/AdapterList.h"

#include <QDate>
#include <QTime>

namespace skv::test {
namespace {

constexpr uint64_t Big = 5'000'000'000'000ULL; // beyond 32 bits: the counters are 64-bit

class CountManagerTest : public TEngineTest {
protected:
    // eth0 (index 2) and wlan0 (index 3), both with large running counters.
    void TwoAdapters() {
        Source.AddRow(2, "eth0");
        Source.AddRow(3, "wlan0");
        // These amounts are in place before any diagram starts, so they belong to the baseline. If
        // one of them showed up in a total, the engine would have counted the whole counter
        // instead of the change.
        Source.Traffic(2, Big, Big / 2, 1000, 500);
        Source.Traffic(3, Big / 4, 7, 10, 1);
    }
};

// "All adapters" counts each byte once, where it crosses the machine's edge: a container's
// download crosses its veth port, the bridge and the uplink; a VPN's traffic crosses the
// tunnel and, wrapped, the uplink. Each interface still counts in a diagram of its own.
TEST_F(CountManagerTest, AllAdaptersCountsEachByteOnceByLinkKind) {
    // Each row gives the link's properties and whether the rule alone, with no choice by the user,
    // includes it in the sum.
    struct TLinkCase {
        const char* Name;
        const char* Kind;
        bool Enslaved;
        bool PeerElsewhere;
        bool Counted;
    };
    const TLinkCase links[] = {
        {"eth0", "", false, false, true},       // physical
        {"ppp0", "ppp", false, false, true},    // modem
        {"br0", "bridge", false, false, false}, // the containers' bridge
        {"vethc1", "veth", true, true, false},  // a container's port on it
        {"wg0", "wireguard", false, false, false},
        {"tun0", "tun", false, false, false},
        {"eth0.7", "vlan", false, false, false}, // over a counted parent
        {"mv0", "macvlan", false, false, false},
        {"veth9", "veth", false, true, true},   // a namespace's own uplink
        {"vethx", "veth", false, false, false}, // both ends here
        {"enp2s0", "", true, false, true},      // a physical bridge port
        {"bond0", "bond", false, false, false},
    };
    // Interface indexes follow the order of the table, which the traffic below relies on: eth0 is
    // 2, br0 is 4, vethc1 is 5 and wg0 is 6.
    int index = 2;
    for (const TLinkCase& l : links) {
        TIfRow& row = Source.AddRow(index++, QString::fromLatin1(l.Name));
        row.Kind = QString::fromLatin1(l.Kind);
        row.Enslaved = l.Enslaved;
        row.PeerElsewhere = l.PeerElsewhere;
        // With an empty choice the link rule decides. With the interface named in the choice the
        // answer is yes for every row, including those the rule leaves out.
        EXPECT_EQ(CountsInAllAdapters(row, {}), l.Counted) << l.Name;
        EXPECT_TRUE(CountsInAllAdapters(row, {QString::fromLatin1(l.Name)})) << l.Name;
    }
    Create();
    TDiagram& all = AddDiagram({}, 1);
    TDiagram& port = AddDiagram("vethc1", 1);
    Ticks(1);
    // 1500 bytes of download cross vethc1, br0 and eth0; 800 cross wg0 and, as 880, eth0.
    Source.Traffic(4, 1500, 0);
    Source.Traffic(5, 1500, 0);
    Source.Traffic(2, 1500 + 880, 0);
    Source.Traffic(6, 800, 0);
    Ticks(1);
    // The sum equals what crossed eth0, 1500 + 880 = 2380. Adding br0, vethc1 and wg0 as well
    // would give 6180.
    EXPECT_EQ(all.Recv, 2380);
    EXPECT_EQ(port.Recv, 1500);
    // Items counts from zero, so this is the third row, br0.
    EXPECT_FALSE(Manager->AdapterList->Items(2).InAll);

    // The Advanced page's choice overrides the rule; what was counted stays.
    Manager->SetAllAdaptersChoice({QStringLiteral("wg0")});
    Source.Traffic(2, 880, 0);
    Source.Traffic(6, 800, 0);
    Ticks(1);
    // The choice replaces the rule instead of adding to it: 2380 + 800 from wg0 = 3180. If eth0
    // still counted, its 880 would make it 4060.
    EXPECT_EQ(all.Recv, 3180);
    EXPECT_EQ(TCountManager::AllAdaptersChoice(), QStringList{QStringLiteral("wg0")});
}

TEST_F(CountManagerTest, CreationFailuresAreShownAndLeaveNoManager) {
    struct Case {
        const char* Name;
        bool Available;
        bool FailReads;
        bool NoRows;
        QString Message;
    };
    const Case cases[] = {
        {"no counters", false, false, false, "Error initializing network statistics engine. (0)"},
        {"table unreadable", true, true, false,
         "Error initializing network statistics engine. (1)"},
        {"no interfaces", true, false, true, "Sorry, there are no network interfaces."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new source for each case keeps the flags and rows of the case before from leaking in.
        Source = TFakeSource{};
        Source.IsAvailable = c.Available;
        Source.FailReads = c.FailReads;
        if (!c.NoRows)
            Source.AddRow(2, "eth0");
        Shown.clear();
        EXPECT_EQ(Create(), nullptr);
        EXPECT_EQ(Shown, std::vector<QString>{c.Message});
        // The global accessor must not be left pointing at a manager whose creation failed.
        EXPECT_EQ(CountManager(), nullptr);
    }
    // An old system without an interface table would count its modem: this one has none.
    SetOsProfile(TOsProfile::Win95());
    Source = TFakeSource{};
    Source.IsAvailable = false;
    Shown.clear();
    EXPECT_EQ(Create(), nullptr);
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_TRUE(Shown[0].startsWith("Cannot initiate modem statistics.")) << Shown[0].toStdString();
    SetOsProfile(TOsProfile::Linux());
}

TEST_F(CountManagerTest, CreationBuildsTheEngineAndDestructionSavesIt) {
    TwoAdapters();
    DataRec().UseDriver = true;
    // The caller asks for driver mode but passes no driver, so the manager falls back and also
    // clears the UseDriver setting. The last check of this test shows that the cleared value is
    // what gets stored.
    TCountManager* m = Create(/*driverMode=*/true); // no driver link: standard mode
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(CountManager(), m);
    EXPECT_FALSE(m->DriverMode);
    EXPECT_FALSE(DataRec().UseDriver);
    EXPECT_TRUE(m->IsIdle());
    EXPECT_EQ(m->AdapterList->Count(), 2);
    EXPECT_EQ(m->ColorSchemes->Count(), 5);
    EXPECT_EQ(m->DiagramList->Count(), 0);
    EXPECT_TRUE(Shown.empty());

    Manager.reset();
    EXPECT_EQ(CountManager(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(Dir / "data" / "Corvantis" / "SKV" / "schemes.dat"));
    EXPECT_EQ(ReadSetting("UseDriver"), "FALSE");
}

TEST_F(CountManagerTest, StandardModeCountsDeltasPerAdapterAndForAllAdapters) {
    TwoAdapters();
    Create();
    TDiagram& all = AddDiagram();
    TDiagram& eth = AddDiagram("eth0");
    TDiagram& wlan = AddDiagram("WLAN"); // found by a case-insensitive part of the name
    ASSERT_EQ(eth.AdapterNo, 1);
    ASSERT_EQ(wlan.AdapterNo, 2);

    // Traffic arrives in the middle of the interval, after two of its five ticks, and must still
    // be counted in full when the interval closes.
    Ticks(2);
    Source.Traffic(2, 3000, 1000, 3, 2);
    Source.Traffic(3, 500, 250, 1, 1);
    Ticks(3); // the one-second interval closes on the fifth tick

    struct Want {
        TDiagram* D;
        int64_t In, Out, PIn, POut;
    };
    // The first entry is the sum of the other two: 3000 + 500 = 3500 bytes in and 1000 + 250 =
    // 1250 bytes out.
    for (const Want& w : {Want{&all, 3500, 1250, 4, 3}, Want{&eth, 3000, 1000, 3, 2},
                          Want{&wlan, 500, 250, 1, 1}}) {
        SCOPED_TRACE(w.D->ParameterName.toStdString());
        EXPECT_EQ(w.D->Recv, w.In);
        EXPECT_EQ(w.D->Sent, w.Out);
        EXPECT_EQ(w.D->PacketsIn, w.PIn);
        EXPECT_EQ(w.D->PacketsOut, w.POut);
        EXPECT_EQ(w.D->StatBytesIn, w.In);
        EXPECT_EQ(w.D->StatPacketsOut, w.POut);
        // A start sample, then the interval's rate (one second: bytes per second = bytes).
        ASSERT_EQ(w.D->History.Count(), 2);
        // SampleAt(0) is the newest sample, so the zero sample taken at the start has moved to
        // position 1.
        EXPECT_EQ(w.D->History.SampleAt(0), (TSample{int32_t(w.In), int32_t(w.Out)}));
        EXPECT_EQ(w.D->History.SampleAt(1), (TSample{0, 0}));
    }
}

TEST_F(CountManagerTest, ACounterThatWentDownAddsNothingAndCountsOnFromTheNewReading) {
    TwoAdapters();
    Create();
    TDiagram& eth = AddDiagram("eth0");
    Source.Traffic(2, 100, 100);
    // The reading is now 40, far below the baseline. A plain unsigned subtraction would wrap to a
    // huge number, so the engine has to notice the drop. Sent did not drop and still gains its
    // 100, which shows that each direction is judged by itself.
    Source.Row(2)->InOctets = 40; // the adapter restarted its received counter
    Ticks(5);
    EXPECT_EQ(eth.Recv, 0);
    EXPECT_EQ(eth.Sent, 100);
    EXPECT_EQ(eth.History.SampleAt(0), (TSample{0, 100}));

    // The baseline became 40 in the last interval, so the new reading of 100 gives 100 - 40 = 60.
    Source.Traffic(2, 60, 0);
    Ticks(5);
    EXPECT_EQ(eth.Recv, 60);
    EXPECT_EQ(eth.History.SampleAt(0), (TSample{60, 0}));
}

TEST_F(CountManagerTest, AFailedReadAddsNothingAndTheNextReadCountsFromTheLastGoodOne) {
    TwoAdapters();
    Create();
    TDiagram& all = AddDiagram();
    TDiagram& eth = AddDiagram("eth0");
    Source.Traffic(2, 1000, 10);
    // The 1000 bytes are already in the counter, but no tick can read them while this flag is set.
    // The baseline must stay where it was, so that the next good read yields 1000 + 500 = 1500.
    Source.FailReads = true;
    Ticks(5);
    for (TDiagram* d : {&all, &eth}) {
        EXPECT_EQ(d->Recv, 0);
        EXPECT_EQ(d->History.SampleAt(0), (TSample{0, 0}));
        EXPECT_EQ(d->History.Count(), 2); // the interval still has its sample
    }

    Source.FailReads = false;
    Source.Traffic(2, 500, 0);
    Ticks(5);
    for (TDiagram* d : {&all, &eth}) {
        EXPECT_EQ(d->Recv, 1500); // nothing lost, and never the whole counter
        EXPECT_EQ(d->Sent, 10);
    }
}

TEST_F(CountManagerTest, WithoutAStartingReadingTheFirstGoodReadIsOnlyABaseline) {
    TwoAdapters();
    Create();
    // Set before the diagram is added, so its start finds no reading to count from and MarksValid
    // stays false. The first good read then has to set the baseline without counting, or the whole
    // 5'000'000'000'000 would land in Recv.
    Source.FailReads = true;
    TDiagram& eth = AddDiagram("eth0");
    EXPECT_FALSE(eth.MarksValid);
    Source.FailReads = false;
    Ticks(5);
    EXPECT_EQ(eth.Recv, 0);
    Source.Traffic(2, 70, 0);
    Ticks(5);
    EXPECT_EQ(eth.Recv, 70);
}

TEST_F(CountManagerTest, AMissingAdapterKeepsItsTotalsAndGetsNoSamplesButIsStillRedrawn) {
    TwoAdapters();
    Create();
    // No row matches "ppp7", so the diagram has no adapter, marked by AdapterNo -1. A total it
    // already holds must survive that state.
    TDiagram& gone = AddDiagram("ppp7");
    gone.Conditions.push_back(nullptr);
    gone.Recv = 42;
    EXPECT_EQ(gone.AdapterNo, -1);
    EXPECT_TRUE(gone.AdapterMissing);
    // Taking the messages empties the queue, so the counts below cover just the five ticks that
    // follow.
    Window.Take();
    Source.Traffic(2, 100, 100);
    Ticks(5);
    EXPECT_EQ(gone.Recv, 42);
    EXPECT_EQ(gone.History.Count(), 0);
    const auto posted = Window.Take();
    EXPECT_EQ(Window.CountOf(posted, WM_DIAGRAM_TICK), 1);
    EXPECT_EQ(Window.CountOf(posted, WM_CHECK_CONDITIONS), 0);
}

TEST_F(CountManagerTest, IntervalOfOneTickSamplesEveryTickFromOneTableReadPerTick) {
    TwoAdapters();
    Create();
    TDiagram& all = AddDiagram({}, 1);
    TDiagram& eth = AddDiagram("eth0", 1);
    TDiagram& wlan = AddDiagram("wlan0", 1);
    // Kept as a starting point, since reads made while creating the manager and the diagrams are
    // not what is measured here. From then on three diagrams due on the same tick must share one
    // read.
    const int readsBefore = Source.TableReads;
    for (int tick = 1; tick <= 3; ++tick) {
        Source.Traffic(2, 100 * tick, 0);
        Manager->Timer();
        EXPECT_EQ(Source.TableReads, readsBefore + tick);
        // 200 ms of traffic: the rate is five times the amount.
        EXPECT_EQ(eth.History.SampleAt(0).In, 500 * tick);
        EXPECT_EQ(all.History.SampleAt(0).In, 500 * tick);
        EXPECT_EQ(wlan.History.SampleAt(0).In, 0);
    }
    // The total holds the plain amounts, 100 + 200 + 300 = 600, while the samples hold rates five
    // times as large.
    EXPECT_EQ(eth.Recv, 600);
}

TEST_F(CountManagerTest, AnIntervalOfZeroTicksCountsAsOneSecond) {
    TwoAdapters();
    Create();
    TDiagram& eth = AddDiagram("eth0", 0);
    Source.Traffic(2, 1234, 0);
    // Four ticks are not enough. The fifth closes the interval, after which the countdown starts
    // again at 5.
    Ticks(4);
    EXPECT_EQ(eth.Recv, 0);
    Manager->Timer();
    EXPECT_EQ(eth.Recv, 1234);
    EXPECT_EQ(eth.History.SampleAt(0).In, 1234);
    EXPECT_EQ(eth.Countdown, 5);
}

TEST_F(CountManagerTest, ConditionsAreCheckedOncePerIntervalWithTheDiagramIdentifier) {
    TwoAdapters();
    Create();
    TDiagram& eth = AddDiagram("eth0", 5);
    // The entry is null because the test looks at the posted message and not at the condition. It
    // just has to make the list non-empty.
    eth.Conditions.push_back(nullptr);
    Window.Take();
    Ticks(10);
    int checks = 0;
    for (const TPosted& m : Window.Take()) {
        if (m.Message == WM_CHECK_CONDITIONS) {
            ++checks;
            EXPECT_EQ(m.WParam, eth.ID);
            EXPECT_EQ(m.LParam, eth.ID);
        }
        if (m.Message == WM_DIAGRAM_TICK) {
            EXPECT_EQ(m.WParam, eth.ID);
            EXPECT_EQ(m.LParam, 0);
        }
    }
    // Ten ticks with an interval of five close two intervals, so two checks are due.
    EXPECT_EQ(checks, 2);
}

TEST_F(CountManagerTest, SaveMessageOnTheFirstTickThenEveryThreeHundred) {
    TwoAdapters();
    Create();
    std::vector<int> saveTicks;
    for (int tick = 1; tick <= 700; ++tick) {
        Manager->Timer();
        // Take empties the window on each pass, so a message found here was posted by this very
        // tick.
        if (Window.CountOf(Window.Take(), WM_SAVE_TICK))
            saveTicks.push_back(tick);
    }
    EXPECT_EQ(saveTicks, (std::vector<int>{1, 301, 601}));
}

TEST_F(CountManagerTest, ResetCheckOnTheFirstTickThenEveryFifty) {
    TwoAdapters();
    DataRec().ResetPeriodId = 1;
    const double day = 45000;
    // The diagram list and the clock are set up around a midnight: creation falls just before it
    // and the first tick just after it, so a daily reset is due at once.
    Time.SetNow(FromDateTime(day + 0.999)); // 23:58:34
    Create();                               // stores the creation time as the last reset
    TDiagram& d = AddDiagram();
    Time.SetNow(FromDateTime(day + 1.001)); // past midnight

    // The first tick checks at once.
    d.Recv = 100;
    Manager->Timer();
    EXPECT_EQ(d.Recv, 0);

    // The next due reset waits for the check on tick 51, then tick 101.
    Time.SetNow(FromDateTime(day + 2.001));
    d.Recv = 100;
    int resetAt = 0;
    // The clock stands still during the loop, so the reset is due from tick 2 on and its delay
    // comes from the spacing of the checks alone. The loop runs to 101 so that a reset one check
    // late would be reported by its tick number.
    for (int tick = 2; tick <= 101 && !resetAt; ++tick) {
        Manager->Timer();
        if (d.Recv == 0)
            resetAt = tick;
    }
    EXPECT_EQ(resetAt, 51);
}

// Day number of a local date and time.
double Days(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    // Days are counted from 30 December 1899 and the time of day is the fraction. For example, 15
    // March 2023 is 45000, and noon of that day is 45000.5.
    return QDate(1899, 12, 30).daysTo(QDate(y, m, d)) +
           QTime(hh, mm, ss).msecsSinceStartOfDay() / 86400000.0;
}

TEST_F(CountManagerTest, CheckCounterResetByPeriod) {
    TwoAdapters();
    Create();
    TDiagram& d = AddDiagram();
    struct Case {
        const char* Name;
        int Period;
        QString Last; // stored text; empty = absent
        double Now;
        bool Resets;
        bool StoresNow;
    };
    // Seventeen significant digits bring a double back from text exactly. The cases at midnight
    // depend on this, as a small rounding error could move the time to the day before.
    const QString midnight = QString::number(Days(2023, 3, 15), 'g', 17);
    // Resets and StoresNow differ on purpose in three cases: a last reset that lies in the future,
    // is absent or is no number clears nothing, but the current time is stored so that later
    // checks have a usable start. Period 0 neither resets nor stores here.
    const Case cases[] = {
        {"daily, 23:59 yesterday", 1, QString::number(Days(2023, 3, 14, 23, 59), 'g', 17),
         Days(2023, 3, 15, 0, 0, 30), true, true},
        {"daily, same day", 1, QString::number(Days(2023, 3, 15, 0, 1), 'g', 17),
         Days(2023, 3, 15, 23, 59), false, false},
        {"daily, last exactly at midnight", 1, midnight, Days(2023, 3, 15, 23, 59, 59), false,
         false},
        {"daily, the midnight after", 1, midnight, Days(2023, 3, 16, 0, 0, 1), true, true},
        {"monthly, next month", 2, QString::number(Days(2023, 1, 31, 23), 'g', 17),
         Days(2023, 2, 1, 0, 1), true, true},
        {"monthly, same month", 2, QString::number(Days(2023, 2, 1, 0, 1), 'g', 17),
         Days(2023, 2, 28, 23), false, false},
        {"yearly, new year", 3, QString::number(Days(2022, 12, 31, 23), 'g', 17),
         Days(2023, 1, 1, 0, 1), true, true},
        {"yearly, same year", 3, QString::number(Days(2023, 1, 2), 'g', 17), Days(2023, 12, 31, 23),
         false, false},
        {"never", 4, QString::number(Days(2020, 1, 1), 'g', 17), Days(2023, 5, 1), false, false},
        {"last reset in the future", 1, QString::number(Days(2024, 1, 1), 'g', 17),
         Days(2023, 5, 1), false, true},
        {"absent", 1, {}, Days(2023, 5, 1), false, true},
        {"not a number", 1, "abc", Days(2023, 5, 1), false, true},
        {"every start: not handled here", 0, {}, Days(2023, 5, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DataRec().ResetPeriodId = c.Period;
        // Removed first, so that a case with an absent value does not see what the previous case
        // stored.
        RegRemoveValue(THiveRoot::CurrentUser, SettingsKey, "LastCounterReset");
        if (!c.Last.isEmpty())
            WriteSetting("LastCounterReset", c.Last);
        Time.SetNow(FromDateTime(c.Now));
        d.Recv = d.Sent = d.PacketsIn = d.PacketsOut = 9;
        Manager->CheckCounterReset();
        // All four counters must be zero for this to count as a reset.
        EXPECT_EQ(d.Recv == 0 && d.Sent == 0 && d.PacketsIn == 0 && d.PacketsOut == 0, c.Resets);
        const double stored = ReadSetting("LastCounterReset").toDouble();
        // The tolerance of 1e-6 days is under a tenth of a second. When nothing is to be stored,
        // the text itself must be unchanged, which for an absent value means still empty.
        if (c.StoresNow)
            EXPECT_NEAR(stored, c.Now, 1e-6);
        else
            EXPECT_EQ(ReadSetting("LastCounterReset"), c.Last);
        // The first check stored the current time as the last reset, so a second check at the same
        // time must leave the counter alone.
        if (c.Resets) { // once: the next check finds nothing due
            d.Recv = 9;
            Manager->CheckCounterReset();
            EXPECT_EQ(d.Recv, 9);
        }
    }
}

TEST_F(CountManagerTest, StartAllDiagramsHandsOutBlocksOfTenIconIds) {
    TwoAdapters();
    Create();
    // Both diagrams are added without being started, so StartAllDiagrams hands out the first
    // identifiers: 1 to 10 for a and 11 to 20 for b. The disabled diagram gets its block too,
    // which is why the next free number is 21.
    TDiagram& a = Manager->DiagramList->Add();
    TDiagram& b = Manager->DiagramList->Add();
    b.Enabled = false;
    Manager->StartAllDiagrams();
    EXPECT_EQ(a.BaseIconId, 1);
    EXPECT_EQ(a.IconIds[9], 10);
    EXPECT_EQ(b.BaseIconId, 11);
    EXPECT_EQ(Manager->NextId(10), 21);
    EXPECT_NE(a.ID, 0);
    EXPECT_NE(a.ID, b.ID);
}

TEST_F(CountManagerTest, TheTickDoesNothingWhileBusy) {
    TwoAdapters();
    Create();
    TDiagram& d = AddDiagram();
    // A count above zero makes the tick return early. Neither the diagram's tick count nor the
    // message queue may change, even though traffic is waiting and ten ticks would close two
    // intervals.
    Manager->BusyCount = 1;
    Source.Traffic(2, 100, 0);
    Ticks(10);
    EXPECT_EQ(d.TickCount, 0);
    EXPECT_TRUE(Window.Take().empty());
}

// Records what the engine asks of a diagram window.
class TFakeWindow : public TDiagramWindow {
public:
    // One list takes the calls of all four kinds, so the test can check their order across kinds
    // as well as their values.
    std::vector<std::string> Calls;
    void ApplyStayOnTop(bool on) override { Calls.push_back(on ? "top" : "untop"); }
    void ApplyBorders(bool on) override { Calls.push_back(on ? "borders" : "noborders"); }
    void ApplyTransparency(int p) override { Calls.push_back("alpha" + std::to_string(p)); }
    void ApplyClickThrough(bool on) override { Calls.push_back(on ? "through" : "solid"); }
};

TEST_F(CountManagerTest, BroadcastsReachOnlyEnabledWindowDiagramsAndStoreTheSettings) {
    TwoAdapters();
    Create();
    TFakeWindow shown, disabled, trayWindow;
    TDiagram& w = Manager->DiagramList->Add();
    w.DiagramType = IndexOfTypeId(dtWindow);
    w.Window = &shown;
    TDiagram& off = Manager->DiagramList->Add();
    off.DiagramType = IndexOfTypeId(dtWindow);
    off.Enabled = false;
    off.Window = &disabled;
    TDiagram& tray = Manager->DiagramList->Add();
    tray.Window = &trayWindow; // a tray kind has no window to touch

    DataRec().AlwaysOnTop = true;
    Manager->SetStayOnTop(true, false); // unchanged: skipped
    // The three calls in a row separate the cases: the same value does nothing, a new value is
    // applied and stored, and a forced value reaches the window while the setting stays off.
    Manager->SetStayOnTop(false, false);
    Manager->SetStayOnTop(true, true); // forced: applied, setting kept
    EXPECT_FALSE(DataRec().AlwaysOnTop);
    Manager->SetTransparency(70);
    EXPECT_EQ(DataRec().Transparency, 70);
    Manager->SetShowBorders(true);
    // Click-through with stay-on-top off switches stay-on-top on.
    Manager->SetClickThrough(true);
    EXPECT_TRUE(DataRec().ClickThru);
    EXPECT_TRUE(DataRec().AlwaysOnTop);

    // After "borders" come "untop", "alpha70" and "solid", the stored settings applied once more.
    // The "untop" there also confirms that the forced "top" before it was not stored. Switching
    // click-through on then gives "through" and "top".
    const std::vector<std::string> want{"untop",   "top",   "alpha70", "borders", "untop",
                                        "alpha70", "solid", "through", "top"};
    EXPECT_EQ(shown.Calls, want);
    EXPECT_TRUE(disabled.Calls.empty());
    EXPECT_TRUE(trayWindow.Calls.empty());

    // Older systems lack layered windows and click-through.
    SetOsProfile(TOsProfile::NT4());
    shown.Calls.clear();
    // Under this profile the call must change neither the window nor the setting, so the
    // transparency stays at the 70 stored before.
    Manager->SetTransparency(10);
    Manager->SetClickThrough(false);
    EXPECT_TRUE(shown.Calls.empty());
    EXPECT_EQ(DataRec().Transparency, 70);
    SetOsProfile(TOsProfile::Linux());
}

TEST_F(CountManagerTest, DriverModeSamplesWholeIntervalsOfDriverCounts) {
    Source.AddRow(2, "eth0");
    Driver.AddAdapter(7, "eth0", 1);
    ASSERT_NE(Create(true, &Driver), nullptr);
    EXPECT_TRUE(Manager->DriverMode);
    EXPECT_TRUE(DataRec().UseDriver);
    TDiagram& every = AddDiagram({}, 1);
    TDiagram& second = AddDiagram("eth0", 5);
    Window.Take();
    for (int tick = 1; tick <= 5; ++tick) {
        // The second number is the bytes received in this tick. The driver hands over amounts per
        // tick, not running counters, so the engine adds them up without subtracting a baseline.
        Driver.NextTick[every.ID] = {1, 100 * tick, 1, 10};
        Driver.NextTick[second.ID] = {1, 1000, 0, 0};
        Manager->Timer();
        EXPECT_EQ(every.History.SampleAt(0).In, 500 * tick); // one tick's bytes, as a rate
    }
    // One refresh per tick serves both diagrams, although only one of them closes its interval on
    // every tick.
    EXPECT_EQ(Driver.Refreshes, 5);
    // 100 + 200 + 300 + 400 + 500 = 1500.
    EXPECT_EQ(every.Recv, 1500);
    EXPECT_EQ(every.PacketsIn, 5);
    // The five-tick diagram sums its ticks into one sample.
    EXPECT_EQ(second.Recv, 5000);
    EXPECT_EQ(second.History.SampleAt(0).In, 5000);
    // The mark stays at zero because driver counts need no earlier reading to subtract.
    EXPECT_EQ(second.InMark, 0);
    Manager.reset();
    EXPECT_EQ(Driver.Shutdowns, 1);
}

TEST_F(CountManagerTest, DriverModeFallsBackToStandardMode) {
    Source.AddRow(2, "eth0");
    struct Case {
        const char* Name;
        bool Starts;
        bool HasAdapters;
    };
    for (const Case& c :
         {Case{"daemon not ready", false, true}, Case{"no adapters", true, false}}) {
        SCOPED_TRACE(c.Name);
        // The driver lives for one pass of the loop, so the manager that was given its address is
        // destroyed at the end of the same pass, before the driver goes.
        TFakeDriver driver;
        driver.Starts = c.Starts;
        if (c.HasAdapters)
            driver.AddAdapter(7, "eth0", 1);
        ASSERT_NE(Create(true, &driver), nullptr);
        EXPECT_FALSE(Manager->DriverMode);
        EXPECT_EQ(Manager->AdapterList->Count(), 1);
        // Index 2 comes from the interface table. The driver's own adapter was added with 7, so
        // this shows which source filled the list.
        EXPECT_EQ(Manager->AdapterList->Items(0).IfIndex, 2);
        Manager.reset();
    }
}

TEST_F(CountManagerTest, WiFiSignalIsTheRoundedAverageOfTheIntervalsReadings) {
    Source.AddRow(2, "wlan0");
    Driver.AddAdapter(7, "wlan0", 1);
    Driver.Rssi[7] = -40;
    Driver.Associated[7] = true;
    ASSERT_NE(Create(true, &Driver), nullptr);
    ASSERT_TRUE(Manager->AdapterList->Items(0).IsWireless);
    TDiagram& d = Manager->DiagramList->Add();
    d.DiagramType = IndexOfTypeId(dtWiFi);
    // With two ticks per interval, the signal is worked out on every second call of Timer.
    d.SetTimeInterval(2);
    d.SetParameterName("wlan0");
    d.Start(Manager->NextId(10));

    // Readings are taken after the interval check, so each interval's sum holds the readings
    // since the previous close, divided by the interval.
    Manager->Timer(); // -40: the first reading sets the range (-41, -40]: 100 %
    Driver.Rssi[7] = -90;
    Manager->Timer(); // closes: 100 / 2; then -90 widens the range: 0 %
    EXPECT_EQ(d.WiFiSignal, 50);
    Driver.Rssi[7] = -65;
    Manager->Timer(); // 85 %
    Driver.Associated[7] = false;
    Manager->Timer(); // closes: 85 / 2 = 42.5, halves to even; then 0 % (not associated)
    EXPECT_EQ(d.WiFiSignal, 42);
    EXPECT_FALSE(d.AdapterMissing);
    // The interval that closes next holds the 0 % read after the last close and one missing
    // reading. The result must be -1 and not 0, so that a lost adapter stays distinct from one
    // that is present but not associated.
    Driver.Rssi.erase(7); // no reading at all
    Manager->Timer();
    Manager->Timer();
    EXPECT_EQ(d.WiFiSignal, -1);
    EXPECT_TRUE(d.AdapterMissing);
}

} // namespace
} // namespace skv::test
