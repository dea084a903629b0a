#include "program/engine/CountManager.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/AdapterList.h"
#include "program/engine/ApplicationList.h"
#include "program/engine/ConnectionList.h"
#include "program/engine/DriverLink.h"
#include "program/engine/NetlinkSource.h"
#include "program/engine/ProcessList.h"
#include "program/engine/SocketOwners.h"
#include "program/engine/StatSink.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"
#include "program/foundation/Trace.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QDate>
#include <QMetaObject>
#include <QTimer>
#include <QtGlobal>
#include <cerrno>
#include <cmath>
#include <limits>

namespace skv {

namespace {

TCountManager* gCountManager = nullptr;

constexpr int TickMs = 200;
constexpr int ResetCheckTicks = 50;
constexpr int MinuteTicksPerSave = 300;
constexpr int DriverSettleMs = 300;
constexpr double SameDayEpsilon = 1e-10;

// The user's choice of interfaces for "All adapters", comma-separated (empty: the rule).
const char* const AllAdaptersSetting = "AllAdaptersInterfaces";
const char* const EngineErrorText = "Error initializing network statistics engine.";
const char* const NoInterfacesText = "Sorry, there are no network interfaces.";
const char* const NoModemStatsText = "Cannot initiate modem statistics. Please make sure that you "
                                     "have dialup networking installed.";
constexpr int CreateReadyWaitSeconds = 60;
constexpr int SwitchReadyWaitSeconds = 5;
// While the daemon is away it is asked every two seconds whether it answers again; its
// readiness is then waited for briefly.
constexpr int ReturnProbeTicks = 10;
constexpr int ReturnReadyWaitSeconds = 2;

// The dial-up counters an old system without an interface table offered. This system has
// none: starting them always fails, so such a profile ends with the modem message.
bool StartDialUpStats() {
    return false;
}
const char* const DriverLostText =
    "The capture service stopped answering. Counting goes on with the standard engine.";
constexpr int SwitchSettleMs = 100;

// Bytes or packets between two readings of a 64-bit counter; a counter that went down was
// restarted, and that interval adds nothing.
int64_t CounterDelta(uint64_t reading, int64_t mark) {
    const uint64_t last = static_cast<uint64_t>(mark);
    if (reading < last)
        return 0;
    const uint64_t delta = reading - last;
    return delta > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(delta);
}

void AddReading(TCounterReading& sum, const TIfRow& row) {
    sum.BytesIn += row.InOctets;
    sum.BytesOut += row.OutOctets;
    sum.PacketsIn += row.InPackets;
    sum.PacketsOut += row.OutPackets;
}

QDate DateOfDays(double days) {
    return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(days)));
}

double DaysOfDate(const QDate& date) {
    return static_cast<double>(QDate(1899, 12, 30).daysTo(date));
}

bool ResetDue(int periodId, double last, double now) {
    switch (periodId) {
    case 1: // the first midnight after the last reset has passed
        return std::floor(last) + 1.0 < now;
    case 2: {
        const QDate l = DateOfDays(last);
        const QDate n = DateOfDays(now);
        return std::fabs(DaysOfDate(QDate(l.year(), l.month(), 1)) -
                         DaysOfDate(QDate(n.year(), n.month(), 1))) > SameDayEpsilon;
    }
    case 3: {
        const QDate l = DateOfDays(last);
        const QDate n = DateOfDays(now);
        return std::fabs(DaysOfDate(QDate(l.year(), 1, 1)) - DaysOfDate(QDate(n.year(), 1, 1))) >
               SameDayEpsilon;
    }
    default:
        return false;
    }
}

QString DateTimeText(double days) {
    return QString::number(days, 'g', 17);
}

} // namespace

TCountManager* CountManager() {
    return gCountManager;
}

namespace {

// 100 ns units since 1601-01-01 UTC, the daemon's time stamps.
uint64_t WindowsTimeOf(std::chrono::system_clock::time_point t) {
    constexpr int64_t kFrom1601 = 116444736000000000LL;
    const int64_t units =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 10;
    return uint64_t(std::max<int64_t>(0, units + kFrom1601));
}

} // namespace

TCountManager::TCountManager(TEngineEnv env)
    : Applications(std::make_unique<TApplicationList>(WindowsTimeOf(Clock().Now()))),
      FEnv(std::move(env)) {}

std::unique_ptr<TCountManager> TCountManager::Create(bool driverMode, TEngineEnv env) {
    std::unique_ptr<TCountManager> manager(new TCountManager(std::move(env)));
    if (!manager->Initialise(driverMode))
        return nullptr;
    gCountManager = manager.get();
    return manager;
}

void TCountManager::Fail(const QString& text) {
    if (FEnv.ShowMessage)
        FEnv.ShowMessage(text);
    else
        qWarning("%s", qPrintable(text));
}

bool TCountManager::CreateAdapterList() {
    AdapterList = std::make_unique<TAdapterList>(FSource, FEnv.Driver, DriverMode);
    AdapterList->SetAllAdaptersChoice(FAllChoice);
    // The daemon needs a moment after its counters were reset; interface counters do not.
    if (DriverMode)
        FSource->Pause(DriverSettleMs);
    if (!AdapterList->Enumerate()) {
        AdapterList.reset();
        return false;
    }
    return true;
}

bool TCountManager::Initialise(bool driverMode) {
    BusyCount = 1;
    ResetTicks = 0;
    MinuteTicks = 0;
    NextIdValue = 1;
    FSource = FEnv.Interfaces;
    if (!FSource) {
        FOwnedSource = std::make_unique<TNetlinkSource>();
        FSource = FOwnedSource.get();
    }
    HasIfTable = FSource->Available();
    if (!HasIfTable && OsProfile().Is9x && !StartDialUpStats()) {
        Fail(QString::fromLatin1(NoModemStatsText));
        return false;
    }
    if (!HasIfTable) {
        Fail(QString::fromLatin1(EngineErrorText) + QStringLiteral(" (0)"));
        return false;
    }

    FAllChoice = AllAdaptersChoice();
    if (FEnv.Driver)
        FEnv.Driver->SetReadyWait(CreateReadyWaitSeconds);
    DriverMode = driverMode && FEnv.Driver && FEnv.Driver->StartEngine();
    if (DriverMode) {
        FEnv.Driver->ClearRules();
        FEnv.Driver->ResetCounters();
    }
    if (!CreateAdapterList()) {
        Fail(QString::fromLatin1(EngineErrorText) + QStringLiteral(" (1)"));
        return false;
    }
    const TOsProfile& os = OsProfile();
    const bool onlyDialUp = os.Is9x && DataRec().UseDriverAbsent && AdapterList->Count() == 1 &&
                            AdapterList->Items(0).IsWAN;
    if (DriverMode && (AdapterList->Count() == 0 || onlyDialUp)) {
        AdapterList.reset();
        DriverMode = false;
        if (!CreateAdapterList()) {
            Fail(QString::fromLatin1(EngineErrorText) + QStringLiteral(" (1)"));
            return false;
        }
    }
    if (AdapterList->Count() == 0) {
        Fail(QString::fromLatin1(NoInterfacesText));
        return false;
    }

    // A daemon that does not answer at start leaves the choice as saved: it is taken as soon
    // as it answers (a package upgrade restarts it while programs start).
    FDriverAway = driverMode && FEnv.Driver && !DriverMode && FEnv.Driver->Installed();
    if (!FDriverAway)
        DataRec().UseDriver = DriverMode;
    // Missing means on, as the daemon has it.
    SocketProcessingOn =
        FEnv.Driver ? FEnv.Driver->ReadSocketProcessing()
                    : RegReadDWord(THiveRoot::LocalMachine, QString::fromLatin1(SettingsKey),
                                   QStringLiteral("SocketProcessing")) != 0;
    if (DriverMode) {
        CreateConnectionLists();
        CounterList = FEnv.Driver->CreateCounters(*this);
    }

    RegisterDiagramTypes();
    RegisterIntervals();
    ColorSchemes = std::make_unique<TColorSchemes>();

    DiagramList = std::make_unique<TDiagramList>(this);
    SetLoader(this, DiagramList.get());
    DiagramList->LoadDiagrams();
    SetLoader(nullptr, nullptr);

    CheckCounterReset();
    BusyCount = 0;
    FCreated = true;
    return true;
}

TCountManager::~TCountManager() {
    ++BusyCount;
    StopTicking();
    if (FCreated) {
        SaveSettings();
        SaveAll();
    }
    ColorSchemes.reset();
    DiagramList.reset();
    CounterList.reset();
    FreeConnectionLists();
    AdapterList.reset();
    if (FEnv.Driver)
        FEnv.Driver->Shutdown(FEnv.StopDriverAtExit);
    if (gCountManager == this)
        gCountManager = nullptr;
    if (LoaderHost() == this)
        SetLoader(nullptr, nullptr);
}

void TCountManager::SetNotifyWindow(QObject* window) {
    NotifyWindow = window;
    if (FEnv.Driver)
        FEnv.Driver->SetNetworkChangeTarget(window);
}

void TCountManager::RegisterAllCounters() {
    for (int i = 0; CounterList && DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (!d.FilterSettings)
            d.FilterSettings = std::make_unique<TFilterSettings>();
        if (d.Enabled && !CounterList->AddDiagram(d))
            qWarning("The filter of diagram %d does not fit into the capture service's rules; "
                     "it counts nothing.",
                     d.ID);
    }
}

bool TCountManager::FilterFits(const TDiagram& diagram, TFilterSettings& filter, int* needed,
                               int* free) {
    if (needed)
        *needed = 0;
    if (free)
        *free = 0;
    if (!FEnv.Driver)
        return true;
    std::unique_ptr<TDriverCounters> scratch;
    TDriverCounters* counters = CounterList.get();
    if (!counters) {
        // Not registered anywhere: only counted.
        scratch = FEnv.Driver->CreateCounters(*this);
        counters = scratch.get();
    }
    // The diagram being edited may replace its own records.
    const int need = counters->RecordsNeeded(diagram, filter);
    const int left = counters->FreeRecords(diagram.ID);
    if (needed)
        *needed = need;
    if (free)
        *free = left;
    return need <= left;
}

void TCountManager::CreateConnectionLists() {
    if (!FSocketOwners)
        FSocketOwners = std::make_unique<TSocketOwners>(FEnv.ProcRoot);
    // Owners are found only where the system can name a connection's process.
    if (OsProfile().IsXPPlus)
        ProcessList = std::make_unique<TProcessList>(FEnv.ProcRoot);
    TConnectionSources sources;
    sources.Read = [this](std::vector<TDriverConnection>& list) {
        return FEnv.Driver && FEnv.Driver->GetConnectionList(list);
    };
    sources.AdapterName = [this](uint32_t id) {
        const int index = AdapterList ? AdapterList->IndexOfDriverId(id) : -1;
        return index >= 0 ? AdapterList->Items(index).Name : QString();
    };
    sources.Owners = OsProfile().IsXPPlus ? FSocketOwners.get() : nullptr;
    ConnectionList = std::make_unique<TConnectionList>(std::move(sources));
}

void TCountManager::FreeConnectionLists() {
    ProcessList.reset();
    ConnectionList.reset();
}

void TCountManager::LeaveDriverMode(bool daemonGone) {
    // What the daemon counted since the last tick is in the totals before its rules go.
    if (DriverMode && CounterList && !daemonGone)
        AbsorbDriverCounts();
    DriverMode = false;
    CounterList.reset();
    FreeConnectionLists();
    if (FEnv.Driver) {
        // A daemon that went away is not talked to again: a stopped one would only make the
        // interface thread wait for its answers.
        if (daemonGone)
            FEnv.Driver->Disconnect();
        else
            FEnv.Driver->Shutdown(false);
    }
    AdapterList.reset();
    if (!CreateAdapterList())
        AdapterList = std::make_unique<TAdapterList>(FSource, nullptr, false);
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        d.RefreshAdapter();
        // Interface counters start from here: what came before is in the totals already.
        TakeBaseline(d);
    }
}

void TCountManager::AbsorbDriverCounts() {
    if (!CounterList)
        return;
    CounterList->RefreshCounters();
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (d.Enabled && d.AdapterNo >= 0)
            UpdateDriver(d, false);
    }
}

bool TCountManager::EnterDriverMode(int readyWaitSeconds) {
    if (!FEnv.Driver)
        return false;
    FEnv.Driver->SetReadyWait(readyWaitSeconds);
    if (!FEnv.Driver->StartEngine()) {
        SwitchTrace += QLatin1Char('3');
        return false;
    }
    SwitchTrace += QStringLiteral("24");
    FEnv.Driver->ClearRules();
    FEnv.Driver->ResetCounters();
    SwitchTrace += QLatin1Char('5');
    FSource->Pause(SwitchSettleMs);
    SwitchTrace += QStringLiteral("78");
    // The daemon's adapters are listed before anything of the running engine is let go, so
    // that a switch that fails here leaves standard counting untouched.
    auto adapters = std::make_unique<TAdapterList>(FSource, FEnv.Driver, true);
    adapters->SetAllAdaptersChoice(FAllChoice);
    FSource->Pause(DriverSettleMs);
    if (!adapters->Enumerate() || adapters->Count() == 0) {
        SwitchTrace += QLatin1Char('9');
        FEnv.Driver->Shutdown(false);
        return false;
    }
    SwitchTrace += QLatin1Char('0');
    // The interval in flight goes on: its bytes up to now are counted and become the bytes
    // of the interval that driver mode keeps in the marks.
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        TCounterReading flight;
        if (d.Enabled && d.AdapterNo >= 0 && d.MarksValid)
            if (const std::optional<TCounterReading> r = ReadCounters(d)) {
                flight.BytesIn = uint64_t(CounterDelta(r->BytesIn, d.InMark));
                flight.BytesOut = uint64_t(CounterDelta(r->BytesOut, d.OutMark));
                flight.PacketsIn = uint64_t(CounterDelta(r->PacketsIn, d.PacketsInMark));
                flight.PacketsOut = uint64_t(CounterDelta(r->PacketsOut, d.PacketsOutMark));
            }
        if (FDriverAway && IsFiltered(d))
            flight = {}; // it counts nothing while the daemon is away
        AddCounts(d, int64_t(flight.BytesIn), int64_t(flight.BytesOut), int64_t(flight.PacketsIn),
                  int64_t(flight.PacketsOut));
        d.InMark = int64_t(flight.BytesIn);
        d.OutMark = int64_t(flight.BytesOut);
        d.PacketsInMark = d.PacketsOutMark = 0;
        d.MarksValid = false;
    }
    DriverMode = true;
    CounterList.reset();
    FreeConnectionLists();
    AdapterList = std::move(adapters);
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i)
        DiagramList->Items(i).RefreshAdapter();
    SocketProcessingOn = FEnv.Driver->ReadSocketProcessing();
    CreateConnectionLists();
    CounterList = FEnv.Driver->CreateCounters(*this);
    SwitchTrace += QStringLiteral("bcd");
    RegisterAllCounters();
    SwitchTrace += QStringLiteral("ef");
    FDriverAway = false;
    return true;
}

QString TCountManager::SetDriverMode(bool on) {
    SwitchTrace.clear();
    if (on == DriverMode) {
        // Standard mode asked while the daemon is away: no return to it any more.
        if (!on)
            FDriverAway = false;
        return SwitchTrace;
    }
    ++BusyCount;
    FlushStatistics(true);
    // The user chose: no return to the daemon behind their back.
    FDriverAway = false;
    if (on) {
        SwitchTrace += QLatin1Char('1');
        // A switch that fails leaves the engine as it was, the interval in flight included.
        EnterDriverMode(SwitchReadyWaitSeconds);
    } else {
        LeaveDriverMode(false);
    }
    SwitchTrace += QLatin1Char('g');
    DataRec().UseDriver = DriverMode;
    --BusyCount;
    return SwitchTrace;
}

bool TCountManager::IsFiltered(const TDiagram& d) {
    const TFilterSettings* f = d.FilterSettings.get();
    return f && !(f->IsSimple() && f->GetService() == 0 && !f->ExcludeLocal());
}

void TCountManager::AddCounts(TDiagram& d, int64_t bytesIn, int64_t bytesOut, int64_t packetsIn,
                              int64_t packetsOut) {
    d.Recv += bytesIn;
    d.Sent += bytesOut;
    d.PacketsIn += packetsIn;
    d.PacketsOut += packetsOut;
    d.StatBytesIn += bytesIn;
    d.StatBytesOut += bytesOut;
    d.StatPacketsIn += packetsIn;
    d.StatPacketsOut += packetsOut;
}

void TCountManager::RebuildCounters(bool clear) {
    if (!DriverMode || !CounterList)
        return;
    ++BusyCount;
    // What the old records counted is counted before they go.
    AbsorbDriverCounts();
    FlushStatistics(true);
    if (clear) {
        for (int i = 0; DiagramList && i < DiagramList->Count(); ++i)
            CounterList->RemoveDiagram(DiagramList->Items(i));
        CounterList = FEnv.Driver->CreateCounters(*this);
        FEnv.Driver->ResetCounters();
        FEnv.Driver->ClearRules();
    }
    RegisterAllCounters();
    --BusyCount;
}

void TCountManager::SetSocketProcessing(bool on) {
    if (on == SocketProcessingOn)
        return;
    SocketProcessingOn = on;
    FlushStatistics(true);
    // For the daemon's next start, where the user may write it.
    if (FEnv.WriteSocketProcessing)
        FEnv.WriteSocketProcessing(on);
    if (DriverMode) {
        // The running daemon classifies from now on; its records follow.
        FEnv.Driver->SetSocketProcessing(on);
        RebuildCounters(true);
    }
}

namespace {

// Two listings show the same adapters: same identifiers, names, link addresses, kinds and
// gateways. A gateway's hardware address that could not be learned this time is no change
// (its neighbour entry may just have aged out); one learned anew is.
bool SameAdapters(const TAdapterList& now, const TAdapterList& fresh) {
    if (now.Count() != fresh.Count())
        return false;
    for (int i = 0; i < now.Count(); ++i) {
        const TAdapter& a = now.Items(i);
        const TAdapter& b = fresh.Items(i);
        if (a.DriverId != b.DriverId || a.Name != b.Name || a.MacAddress != b.MacAddress ||
            a.IsWAN != b.IsWAN || a.IfIndex != b.IfIndex || a.Gateways != b.Gateways ||
            a.InAll != b.InAll)
            return false;
        const std::array<uint8_t, 8> unknown{};
        for (int g = 0; g < TAdapter::MaxGateways; ++g)
            if (b.GatewayMacs[g] != unknown && b.GatewayMacs[g] != a.GatewayMacs[g])
                return false;
    }
    return true;
}

} // namespace

void TCountManager::NetConfigChanged() {
    if (!DriverMode || !FEnv.Driver)
        return;
    // A fresh listing to compare with; the adapters in use stay unless it differs.
    auto fresh = std::make_unique<TAdapterList>(FSource, FEnv.Driver, true);
    fresh->SetAllAdaptersChoice(FAllChoice);
    const std::optional<bool> listed = fresh->Enumerate();
    if (FEnv.Driver->LinkLost()) {
        CheckDriverLink();
        return;
    }
    if (!listed || (AdapterList && SameAdapters(*AdapterList, *fresh)))
        return;
    // The one place a network change costs a rebuild; the trace shows how often it happens.
    Trace(QStringLiteral("Network change: the adapters differ, counters registered anew"));
    ++BusyCount;
    // Counted so far is counted: the daemon's counts go to the diagrams before their rules
    // are replaced, and the statistics are flushed with them. History and totals stay.
    AbsorbDriverCounts();
    FlushStatistics(true);
    if (fresh->Count() == 0) {
        // The daemon has no adapters left: the interface table still counts.
        LeaveDriverMode(false);
        DataRec().UseDriver = DriverMode;
        --BusyCount;
        return;
    }
    for (int i = 0; CounterList && DiagramList && i < DiagramList->Count(); ++i)
        CounterList->RemoveDiagram(DiagramList->Items(i));
    CounterList.reset();
    FreeConnectionLists();
    AdapterList = std::move(fresh);
    CounterList = FEnv.Driver->CreateCounters(*this);
    CreateConnectionLists();
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i)
        DiagramList->Items(i).RefreshAdapter();
    RegisterAllCounters();
    --BusyCount;
}

QStringList TCountManager::AllAdaptersChoice() {
    QStringList chosen;
    for (const QString& name : ReadSetting(QString::fromLatin1(AllAdaptersSetting))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!name.trimmed().isEmpty())
            chosen.append(name.trimmed());
    return chosen;
}

void TCountManager::SetAllAdaptersChoice(const QStringList& chosen) {
    if (chosen == FAllChoice)
        return;
    WriteSetting(QString::fromLatin1(AllAdaptersSetting), chosen.join(QLatin1Char(',')));
    ++BusyCount;
    if (DriverMode) {
        AbsorbDriverCounts();
        FAllChoice = chosen;
        if (AdapterList) {
            AdapterList->SetAllAdaptersChoice(chosen);
            AdapterList->Enumerate();
        }
        --BusyCount;
        RebuildCounters(true);
        return;
    }
    // The sums of "All adapters" change their parts: what was counted up to now goes to the
    // totals, and the readings start again from the new parts.
    std::vector<TDiagram*> all;
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (!d.Enabled || d.AdapterNo != 0 || !d.MarksValid)
            continue;
        if (const std::optional<TCounterReading> r = ReadCounters(d))
            AddCounts(d, CounterDelta(r->BytesIn, d.InMark), CounterDelta(r->BytesOut, d.OutMark),
                      CounterDelta(r->PacketsIn, d.PacketsInMark),
                      CounterDelta(r->PacketsOut, d.PacketsOutMark));
        all.push_back(&d);
    }
    FAllChoice = chosen;
    if (AdapterList) {
        AdapterList->SetAllAdaptersChoice(chosen);
        AdapterList->Enumerate();
    }
    for (TDiagram* d : all)
        TakeBaseline(*d);
    --BusyCount;
}

void TCountManager::CheckDriverLink() {
    if (!DriverMode || !FEnv.Driver || !FEnv.Driver->LinkLost())
        return;
    // For this run only: the saved choice stays, and the daemon is taken back as soon as it
    // answers again. Reported once, after the tick; the totals stay.
    ++BusyCount;
    FlushStatistics(true);
    LeaveDriverMode(true);
    FDriverAway = true;
    FAwayTicks = 0;
    --BusyCount;
    FReportLinkLost = true;
}

void TCountManager::TryDriverReturn() {
    if (!FDriverAway || !FEnv.Driver || ++FAwayTicks < ReturnProbeTicks)
        return;
    FAwayTicks = 0;
    // A quick question first, so that a daemon that is not there (or stopped) costs the
    // tick next to nothing.
    if (!FEnv.Driver->Answers())
        return;
    ++BusyCount;
    FlushStatistics(true);
    SwitchTrace.clear();
    if (EnterDriverMode(ReturnReadyWaitSeconds))
        qInfo("The capture service answers again; counting goes on in driver mode.");
    --BusyCount;
}

void TCountManager::ShowNotice(const QString& text) {
    if (!FEnv.ShowMessage)
        return;
    // Shown from the event loop after the tick, never inside it: the box's own loop then
    // goes on running the tick, and counting goes on while it is open.
    QMetaObject::invokeMethod(
        &FNotices, [show = FEnv.ShowMessage, text] { show(text); }, Qt::QueuedConnection);
}

bool TCountManager::DriverAccessDenied() const {
    const int error = FEnv.Driver ? FEnv.Driver->LastConnectError() : 0;
    return error == EACCES || error == EPERM;
}

void TCountManager::PostNotify(int message, int64_t wParam, int64_t lParam) {
    if (NotifyWindow)
        PostMessage(NotifyWindow.data(), message, wParam, lParam);
}

void TCountManager::SaveAll() {
    if (ColorSchemes)
        ColorSchemes->Save();
    if (DiagramList)
        DiagramList->SaveDiagrams();
}

void TCountManager::FlushStatistics(bool force) {
    if (FStats && (force || IsIdle()))
        FStats->FlushAll();
}

void TCountManager::FlushStatistics(TDiagram& diagram, bool force) {
    if (FStats && (force || IsIdle()))
        FStats->FlushDiagram(diagram);
}

int32_t TCountManager::NextId(int32_t step) {
    const int32_t id = NextIdValue;
    NextIdValue += step;
    return id;
}

void TCountManager::StartAllDiagrams() {
    if (!DiagramList)
        return;
    for (int i = 0; i < DiagramList->Count(); ++i)
        DiagramList->Items(i).Start(NextId(10));
}

TDiagramDisplay* TCountManager::Display() const {
    return DiagramList ? DiagramList->Display : nullptr;
}

void TCountManager::RefreshDiagrams(bool modify, TDiagram* diagram) {
    TDiagramDisplay* display = Display();
    if (!display)
        return;
    if (diagram) {
        display->Refresh(*diagram, modify, false);
        return;
    }
    for (int i = 0; i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (!d.Enabled)
            continue;
        if (!modify && d.IsWindow() && !d.Window)
            display->OpenWindow(d);
        display->Refresh(d, modify, false);
    }
}

void TCountManager::RedrawAll() {
    TDiagramDisplay* display = Display();
    for (int i = 0; display && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (d.Enabled && (d.IsWindow() || d.IsTray()))
            display->Refresh(d, true, true);
    }
}

void TCountManager::StartTicking(std::function<bool()> paused) {
    FTickPaused = std::move(paused);
    if (!FTickTimer) {
        FTickTimer = std::make_unique<QTimer>();
        FTickTimer->setInterval(TickMs);
        QObject::connect(FTickTimer.get(), &QTimer::timeout, [this] {
            if (!FTickPaused || !FTickPaused())
                Timer();
        });
    }
    FTickTimer->start();
}

void TCountManager::StopTicking() {
    if (FTickTimer)
        FTickTimer->stop();
}

const TAdapterDirectory* TCountManager::Adapters() const {
    return AdapterList.get();
}

void TCountManager::DiagramEnabled(TDiagram& diagram) {
    if (FStats)
        FStats->EnsureDiagramTables(diagram);
}

void TCountManager::DiagramStopped(TDiagram& diagram) {
    if (DriverMode && CounterList)
        CounterList->RemoveDiagram(diagram);
}

void TCountManager::DiagramRemoving(TDiagram& diagram) {
    // The driver's counters point at the diagram and its rules: they go before it does.
    if (CounterList)
        CounterList->RemoveDiagram(diagram);
}

void TCountManager::DiagramDeleted(TDiagram& diagram) {
    if (FStats)
        FStats->DeleteDiagramTables(diagram);
}

void TCountManager::StartCounting(TDiagram& diagram) {
    // An application diagram counts from its application's totals as they are now.
    FApplicationMarks.erase(diagram.ID);
    if (diagram.FilterSettings && diagram.FilterSettings->IsApplication()) {
        const TApplicationRow* row = Applications->Find(diagram.FilterSettings->Application());
        FApplicationMarks[diagram.ID] =
            row ? std::pair{row->TotalIn, row->TotalOut} : std::pair<uint64_t, uint64_t>{0, 0};
    }
    if (DriverMode) {
        if (!diagram.FilterSettings)
            diagram.FilterSettings = std::make_unique<TFilterSettings>();
        if (CounterList) {
            CounterList->RemoveDiagram(diagram);
            if (diagram.Enabled && !CounterList->AddDiagram(diagram))
                qWarning("The filter of diagram %d does not fit into the capture service's "
                         "rules; it counts nothing.",
                         diagram.ID);
        }
        return;
    }
    TakeBaseline(diagram);
}

void TCountManager::Timer() {
    if (!IsIdle())
        return;
    TryDriverReturn();
    if (DriverMode && CounterList)
        CounterList->RefreshCounters();
    ReadApplications();
    CheckDriverLink();
    const bool flushDue = FStats && FStats->Tick();
    if (AdapterList)
        AdapterList->UpdateWiFi();

    FInTick = true;
    FTickState = TTickState::Unread;
    std::vector<int32_t> intervalEnded;
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (!d.Enabled)
            continue;
        const bool wifi = d.IsWiFi() || (d.AdapterNo > 0 && d.AdapterIsWireless);
        --d.Countdown;
        ++d.TickCount;
        ++d.StatTicks;
        if (d.Countdown <= 0) {
            d.Countdown = d.EffectiveInterval();
            if (!DriverMode) {
                UpdateListed(d);
            } else if (wifi) {
                if (d.WiFiSignalSum < 0) {
                    d.WiFiSignal = -1;
                    d.AdapterMissing = true;
                } else {
                    d.WiFiSignal = RoundToInt32(double(d.WiFiSignalSum) / d.EffectiveInterval());
                    d.WiFiSignalSum = 0;
                    d.AdapterMissing = false;
                }
            }
            PostNotify(WM_DIAGRAM_TICK, d.ID, 0);
            intervalEnded.push_back(d.ID);
        }
        if (DriverMode) {
            UpdateListed(d);
            if (wifi) {
                const int32_t p = AdapterList ? AdapterList->SignalOf(d.AdapterNo) : -1;
                if (p < 0)
                    d.WiFiSignalSum = -1;
                else if (d.WiFiSignalSum >= 0)
                    d.WiFiSignalSum += p;
                else
                    d.WiFiSignalSum = p;
            }
        }
        if (flushDue)
            FStats->FlushDiagram(d);
    }
    FInTick = false;
    FTickRows.clear();

    // After the whole tick, as the posted refresh used to run: every sample of this tick is in.
    if (TDiagramDisplay* display = Display())
        for (int32_t id : intervalEnded)
            if (TDiagram* d = DiagramList->FindById(id); d && d->Enabled)
                display->Refresh(*d, true, false);

    if (flushDue)
        PostNotify(WM_REFRESHDATA, 0, 0);
    if (ResetTicks >= ResetCheckTicks || ResetTicks == 0) {
        ResetTicks = 0;
        CheckCounterReset();
    }
    ++ResetTicks;
    if (MinuteTicks >= MinuteTicksPerSave || MinuteTicks == 0) {
        MinuteTicks = 0;
        PostNotify(WM_SAVE_TICK, 0, 0);
    }
    ++MinuteTicks;
    if (FReportLinkLost) {
        FReportLinkLost = false;
        qWarning("%s", DriverLostText);
        ShowNotice(QString::fromLatin1(DriverLostText));
    }
}

void TCountManager::ReadApplications() {
    if (!DriverMode || !FEnv.Driver || FDriverAway)
        return;
    if (++FApplicationTicks < ApplicationReadTicks && !AnyApplicationDiagram())
        return;
    FApplicationTicks = 0;
    if (std::optional<capture::ApplicationsPage> snapshot = FEnv.Driver->ReadApplications())
        Applications->Update(*snapshot);
    else
        Applications->NoAnswer();
}

bool TCountManager::AnyApplicationDiagram() const {
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        const TDiagram& d = DiagramList->Items(i);
        if (d.Enabled && d.FilterSettings && d.FilterSettings->IsApplication())
            return true;
    }
    return false;
}

TDriverCounts TCountManager::TakeApplicationCounts(TDiagram& d) {
    const TApplicationRow* row = Applications->Find(d.FilterSettings->Application());
    const std::pair<uint64_t, uint64_t> now =
        row ? std::pair{row->TotalIn, row->TotalOut} : std::pair<uint64_t, uint64_t>{0, 0};
    auto [mark, added] = FApplicationMarks.try_emplace(d.ID, now);
    TDriverCounts c;
    if (!added) {
        c.BytesIn = int64_t(now.first - mark->second.first);
        c.BytesOut = int64_t(now.second - mark->second.second);
        mark->second = now;
    }
    d.StatBytesIn += c.BytesIn;
    d.StatBytesOut += c.BytesOut;
    return c;
}

TCountManager::TApplicationsState TCountManager::ApplicationsState() const {
    if (!DriverMode || FDriverAway)
        return TApplicationsState::EngineOff;
    // A daemon that does not know the command answers nothing.
    if (!Applications->Answered())
        return TApplicationsState::NotCounted;
    if (Applications->Source() == capture::ApplicationSource::None)
        return TApplicationsState::NoMeans;
    return TApplicationsState::Available;
}

void TCountManager::UpdateDiagram(TDiagram& diagram) {
    if (DiagramList && DiagramList->Contains(&diagram))
        UpdateListed(diagram);
}

void TCountManager::UpdateListed(TDiagram& diagram) {
    if (diagram.AdapterNo < 0)
        return;
    if (DriverMode)
        UpdateDriver(diagram, true);
    else
        UpdateStandard(diagram);
    if (!diagram.Conditions.empty())
        PostNotify(WM_CHECK_CONDITIONS, diagram.ID, diagram.ID);
}

std::optional<TCounterReading> TCountManager::ReadCounters(const TDiagram& diagram) {
    if (!HasIfTable || !AdapterList || diagram.AdapterNo < 0 ||
        diagram.AdapterNo > AdapterList->Count())
        return std::nullopt;
    const std::vector<TIfRow>* table = nullptr;
    std::vector<TIfRow> fresh;
    if (FInTick) {
        if (FTickState == TTickState::Unread)
            FTickState = FSource->ReadTable(FTickRows) ? TTickState::Ok : TTickState::Failed;
        if (FTickState == TTickState::Failed)
            return std::nullopt;
        table = &FTickRows;
    }
    TCounterReading r;
    if (diagram.AdapterNo == 0) {
        if (!table) {
            if (!FSource->ReadTable(fresh))
                return std::nullopt;
            table = &fresh;
        }
        for (const TIfRow& row : *table)
            if (CountsInAllAdapters(row, FAllChoice))
                AddReading(r, row);
        return r;
    }
    const int ifIndex = AdapterList->Items(diagram.AdapterNo - 1).IfIndex;
    if (table) {
        for (const TIfRow& row : *table)
            if (row.IfIndex == ifIndex) {
                AddReading(r, row);
                return r;
            }
        return std::nullopt;
    }
    TIfRow row;
    if (!FSource->ReadEntry(ifIndex, row))
        return std::nullopt;
    AddReading(r, row);
    return r;
}

void TCountManager::UpdateStandard(TDiagram& d) {
    int64_t bytesIn = 0, bytesOut = 0, packetsIn = 0, packetsOut = 0;
    // A failed read adds nothing and keeps the last readings; without earlier readings the
    // first good one is only a starting point.
    if (const std::optional<TCounterReading> r = ReadCounters(d)) {
        if (d.MarksValid) {
            bytesIn = CounterDelta(r->BytesIn, d.InMark);
            bytesOut = CounterDelta(r->BytesOut, d.OutMark);
            packetsIn = CounterDelta(r->PacketsIn, d.PacketsInMark);
            packetsOut = CounterDelta(r->PacketsOut, d.PacketsOutMark);
        }
        d.InMark = static_cast<int64_t>(r->BytesIn);
        d.OutMark = static_cast<int64_t>(r->BytesOut);
        d.PacketsInMark = static_cast<int64_t>(r->PacketsIn);
        d.PacketsOutMark = static_cast<int64_t>(r->PacketsOut);
        d.MarksValid = true;
    }
    // While the daemon is away a filtered diagram counts nothing (the interface counters
    // know no filter) and its history shows the gap.
    // Interface counters know no application either.
    if ((FDriverAway && IsFiltered(d)) || (d.FilterSettings && d.FilterSettings->IsApplication()))
        bytesIn = bytesOut = packetsIn = packetsOut = 0;
    AddCounts(d, bytesIn, bytesOut, packetsIn, packetsOut);
    d.History.AddSample(bytesIn, bytesOut);
}

void TCountManager::UpdateDriver(TDiagram& d, bool inTick) {
    if (!CounterList)
        return;
    const bool application = d.FilterSettings && d.FilterSettings->IsApplication();
    const TDriverCounts c =
        application ? TakeApplicationCounts(d) : CounterList->TakeDiagramCounts(d);
    d.Recv += c.BytesIn;
    d.Sent += c.BytesOut;
    d.PacketsIn += c.PacketsIn;
    d.PacketsOut += c.PacketsOut;
    if (inTick && d.Countdown == d.EffectiveInterval()) {
        // The interval closed on this tick: one sample of its whole bytes.
        d.History.AddSample(c.BytesIn + d.InMark, c.BytesOut + d.OutMark);
        d.InMark = d.OutMark = d.PacketsInMark = d.PacketsOutMark = 0;
    } else {
        d.InMark += c.BytesIn;
        d.OutMark += c.BytesOut;
    }
}

void TCountManager::TakeBaseline(TDiagram& diagram) {
    if (DriverMode)
        return;
    std::optional<TCounterReading> r;
    if (DiagramList && DiagramList->Contains(&diagram))
        r = ReadCounters(diagram);
    diagram.MarksValid = r.has_value();
    diagram.InMark = r ? static_cast<int64_t>(r->BytesIn) : 0;
    diagram.OutMark = r ? static_cast<int64_t>(r->BytesOut) : 0;
    diagram.PacketsInMark = r ? static_cast<int64_t>(r->PacketsIn) : 0;
    diagram.PacketsOutMark = r ? static_cast<int64_t>(r->PacketsOut) : 0;
}

void TCountManager::CheckCounterReset() {
    const int periodId = DataRec().ResetPeriodId;
    if (periodId <= 0)
        return;
    bool ok = false;
    double last = ReadSetting(QStringLiteral("LastCounterReset")).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(last))
        last = -1;
    const double now = ToDateTime(Clock().Now());
    if (last < 0 || last > now) {
        WriteSetting(QStringLiteral("LastCounterReset"), DateTimeText(now));
        return;
    }
    if (!ResetDue(periodId, last, now))
        return;
    WriteSetting(QStringLiteral("LastCounterReset"), DateTimeText(now));
    if (DiagramList)
        DiagramList->ResetAllTotals();
}

template <class F> void TCountManager::ForEachWindow(F&& apply) {
    for (int i = 0; DiagramList && i < DiagramList->Count(); ++i) {
        TDiagram& d = DiagramList->Items(i);
        if (d.Enabled && d.IsWindow() && d.Window)
            apply(*d.Window);
    }
}

void TCountManager::SetStayOnTop(bool on, bool force) {
    TDataRec& rec = DataRec();
    if (on == rec.AlwaysOnTop && !force)
        return;
    if (!force)
        rec.AlwaysOnTop = on;
    ForEachWindow([on](TDiagramWindow& w) { w.ApplyStayOnTop(on); });
}

void TCountManager::SetShowBorders(bool on) {
    TDataRec& rec = DataRec();
    if (on == rec.ShowBorders)
        return;
    rec.ShowBorders = on;
    ForEachWindow([&rec, on](TDiagramWindow& w) {
        w.ApplyBorders(on);
        w.ApplyStayOnTop(rec.AlwaysOnTop);
        w.ApplyTransparency(rec.Transparency);
        w.ApplyClickThrough(rec.ClickThru);
    });
}

void TCountManager::SetTransparency(int percent) {
    if (!OsProfile().Is2000Plus)
        return;
    DataRec().Transparency = static_cast<int16_t>(percent);
    ForEachWindow([percent](TDiagramWindow& w) { w.ApplyTransparency(percent); });
}

void TCountManager::SetClickThrough(bool on) {
    if (!OsProfile().IsXPPlus)
        return;
    TDataRec& rec = DataRec();
    rec.ClickThru = on;
    ForEachWindow([on](TDiagramWindow& w) { w.ApplyClickThrough(on); });
    if (on && !rec.AlwaysOnTop)
        SetStayOnTop(true, false);
}

} // namespace skv
