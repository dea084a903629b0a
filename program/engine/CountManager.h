// The counting engine's one object: it owns the adapters, colour schemes and diagrams, and on
// every 200 ms tick turns interface counters into per-diagram totals and samples, then tells
// the main window what to redraw and check.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "program/diagrams/DiagramHost.h"
#include "program/engine/InterfaceSource.h"

namespace skv {

class TAdapterList;
class TApplicationList;
class TColorSchemes;
class TConnectionList;
class TDiagram;
class TDiagramList;
class TDiagramDisplay;
class TDriverCounters;
struct TDriverCounts;
class TDriverLink;
class TFilterSettings;
class TProcessList;
class TSocketOwners;
class TStatSink;

// What the engine runs on. Missing pieces are neutral: no interface source means the
// rtnetlink source, no driver link means standard mode only, no message proc means a
// warning on the log.
struct TEngineEnv {
    TInterfaceSource* Interfaces = nullptr;
    TDriverLink* Driver = nullptr;
    std::function<void(const QString&)> ShowMessage;
    // Writes the socket processing choice where the daemon reads it at its next start.
    std::function<bool(bool)> WriteSocketProcessing;
    bool StopDriverAtExit = false; // the "/STOP" command-line switch
    // Where processes and their sockets are read (tests hand in a fixture tree).
    std::filesystem::path ProcRoot = "/proc";
};

// Raw counter readings of one diagram's adapter (or of all adapters).
struct TCounterReading {
    uint64_t BytesIn = 0;
    uint64_t BytesOut = 0;
    uint64_t PacketsIn = 0;
    uint64_t PacketsOut = 0;
};

// The engine's one object and the diagrams' host. Its 200 ms tick comes from its own timer
// (StartTicking); diagrams whose interval ended are refreshed through the diagram list's display,
// which the windows implement.
class TCountManager : public TDiagramHost {
public:
    // Null after the failure has been shown; the program then runs without a count manager.
    static std::unique_ptr<TCountManager> Create(bool driverMode, TEngineEnv env = {});
    ~TCountManager() override;
    TCountManager(const TCountManager&) = delete;
    TCountManager& operator=(const TCountManager&) = delete;

    std::unique_ptr<TDriverCounters> CounterList;
    std::unique_ptr<TAdapterList> AdapterList;
    std::unique_ptr<TColorSchemes> ColorSchemes;
    std::unique_ptr<TDiagramList> DiagramList;
    // Driver mode only: the machine's processes and the daemon's connections.
    std::unique_ptr<TProcessList> ProcessList;
    std::unique_ptr<TConnectionList> ConnectionList;
    // Traffic per application since the program's start (read in driver mode only).
    std::unique_ptr<TApplicationList> Applications;
    bool DriverMode = false;
    bool SocketProcessingOn = false;
    int BusyCount = 0;
    bool HasIfTable = false;
    QPointer<QObject> NotifyWindow;
    int MinuteTicks = 0;
    int ResetTicks = 0;
    int32_t NextIdValue = 1;

    void Timer();
    void SetNotifyWindow(QObject* window);
    bool IsIdle() const { return BusyCount == 0; }
    bool GetSocketProcessing() const { return SocketProcessingOn; }
    void SetStatistics(TStatSink* stats) { FStats = stats; }
    TStatSink* Statistics() const { return FStats; }
    void SaveAll();
    void FlushStatistics(bool force);
    void FlushStatistics(TDiagram& diagram, bool force);
    void UpdateDiagram(TDiagram& diagram) override;
    void TakeBaseline(TDiagram& diagram);
    // A diagram begins counting anew: fresh readings, or its driver counters again.
    void StartCounting(TDiagram& diagram) override;
    void StartAllDiagrams();
    // Redraws one diagram (`modify`: its tray icons exist already), or, with none, every
    // enabled diagram, opening the windows of window diagrams that have none yet.
    void RefreshDiagrams(bool modify, TDiagram* diagram);
    // Every enabled window or tray diagram after a change of the display settings.
    void RedrawAll();
    int32_t NextId(int32_t step);
    void CheckCounterReset();

    // Switches the engine while the program runs and answers the steps taken (empty when the
    // engine already was as asked); DriverMode then tells the engine reached. Totals go on.
    QString SetDriverMode(bool on);
    // Rebuilds adapters and driver counters after the daemon reported a network change.
    void NetConfigChanged();
    // Re-registers the driver counters of every enabled diagram.
    void RebuildCounters(bool clear);
    void SetSocketProcessing(bool on);
    // The filter's rule records fit into the capture service's table beside those of the
    // other diagrams (a filter is registered whole or not at all).
    bool FilterFits(const TDiagram& diagram, TFilterSettings& filter, int* needed = nullptr,
                    int* free = nullptr);
    QString SwitchTrace;
    // Whether traffic per application can be shown, or why not.
    enum class TApplicationsState { Available, EngineOff, NotCounted, NoMeans };
    TApplicationsState ApplicationsState() const;
    // Ticks between two reads of the per-application counters while no application diagram
    // runs; one tick while one does.
    static constexpr int ApplicationReadTicks = 5;
    // Driver mode is wanted but the daemon is away; it is taken back when it answers.
    bool DriverAway() const { return FDriverAway; }
    // The interfaces "All adapters" counts when the user chose them (empty: by link kind).
    static QStringList AllAdaptersChoice();
    void SetAllAdaptersChoice(const QStringList& chosen);
    // The daemon's socket refused this user (not in the socket's group).
    bool DriverAccessDenied() const;

    void SetStayOnTop(bool on, bool force);
    void SetShowBorders(bool on);
    void SetTransparency(int percent);
    void SetClickThrough(bool on);

    TInterfaceSource& Interfaces() const { return *FSource; }

    // The 200 ms timer that drives Timer(); `paused` (when given) holds the tick while the
    // program is busy with something the tick must not interleave with.
    void StartTicking(std::function<bool()> paused = {});
    void StopTicking();

    // The diagrams' host.
    const TAdapterDirectory* Adapters() const override;
    TColorSchemes* Schemes() const override { return ColorSchemes.get(); }
    int32_t NextIconId(int32_t count) override { return NextId(count); }
    void DiagramEnabled(TDiagram& diagram) override;
    void DiagramStopping(TDiagram& diagram) override { FlushStatistics(diagram, true); }
    void DiagramStopped(TDiagram& diagram) override;
    void DiagramRemoving(TDiagram& diagram) override;
    void DiagramDeleted(TDiagram& diagram) override;

private:
    explicit TCountManager(TEngineEnv env);
    bool Initialise(bool driverMode);
    bool CreateAdapterList();
    void RegisterAllCounters();
    // Standard mode from here; `daemonGone`: the daemon is not talked to any more.
    void LeaveDriverMode(bool daemonGone);
    // Starts the daemon's engine and moves every diagram over, the interval in flight
    // included; false (and nothing changed) when the daemon cannot serve.
    bool EnterDriverMode(int readyWaitSeconds);
    // The daemon's counts so far into the diagrams' totals, without closing an interval.
    void AbsorbDriverCounts();
    void TryDriverReturn();
    static bool IsFiltered(const TDiagram& diagram);
    static void AddCounts(TDiagram& d, int64_t bytesIn, int64_t bytesOut, int64_t packetsIn,
                          int64_t packetsOut);
    void ReadApplications();
    bool AnyApplicationDiagram() const;
    // An application diagram's bytes since its last update: the growth of its application's
    // totals (they never go down), added to its pending statistics like driver counts.
    TDriverCounts TakeApplicationCounts(TDiagram& diagram);
    void CreateConnectionLists();
    void FreeConnectionLists();
    void CheckDriverLink();
    void Fail(const QString& text);
    void UpdateListed(TDiagram& diagram);
    void UpdateStandard(TDiagram& diagram);
    void UpdateDriver(TDiagram& diagram, bool inTick);
    std::optional<TCounterReading> ReadCounters(const TDiagram& diagram);
    void PostNotify(int message, int64_t wParam, int64_t lParam);
    // A notice about the engine, shown without holding up counting.
    void ShowNotice(const QString& text);
    template <class F> void ForEachWindow(F&& apply);
    TDiagramDisplay* Display() const;

    TEngineEnv FEnv;
    std::unique_ptr<TInterfaceSource> FOwnedSource;
    std::unique_ptr<TSocketOwners> FSocketOwners;
    TInterfaceSource* FSource = nullptr;
    TStatSink* FStats = nullptr;
    // Within one tick every diagram sees the same reading of the interface table.
    enum class TTickState { Unread, Ok, Failed };
    bool FInTick = false;
    TTickState FTickState = TTickState::Unread;
    std::vector<TIfRow> FTickRows;
    bool FCreated = false;
    bool FReportLinkLost = false;
    // The daemon went away under driver mode (or did not answer at a start that wanted it):
    // standard counting for this run until it answers again.
    bool FDriverAway = false;
    int FAwayTicks = 0;
    std::unique_ptr<QTimer> FTickTimer;
    std::function<bool()> FTickPaused;
    QObject FNotices; // the context of notices waiting to be shown
    QStringList FAllChoice;
    int FApplicationTicks = ApplicationReadTicks - 1; // the first tick reads
    // Per application diagram: its application's totals (in, out) when it last took them.
    std::map<int32_t, std::pair<uint64_t, uint64_t>> FApplicationMarks;
};

// The one count manager of the process, or none.
TCountManager* CountManager();

} // namespace skv
