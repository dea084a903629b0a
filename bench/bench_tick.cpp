// The cost of one count-manager tick with 50 enabled diagrams, reported per diagram:
// every diagram closes its interval on every tick (200 ms), the worst case of the engine.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/AdapterList.h"
#include "program/engine/CountManager.h"
#include "program/engine/InterfaceSource.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <stdlib.h>

namespace skv {
namespace {

constexpr int DiagramCount = 50;

// Four adapters whose counters grow on every read.
class TCountingSource : public TInterfaceSource {
public:
    TCountingSource() {
        const char* names[] = {"eth0", "eth1", "wlan0", "ppp0"};
        for (int i = 0; i < 4; ++i) {
            TIfRow r;
            r.IfIndex = i + 2;
            r.Name = names[i];
            FRows.push_back(r);
        }
    }
    bool Available() override { return true; }
    bool ReadTable(std::vector<TIfRow>& rows) override {
        Grow();
        rows = FRows;
        return true;
    }
    bool ReadEntry(int ifIndex, TIfRow& row) override {
        Grow();
        for (const TIfRow& r : FRows)
            if (r.IfIndex == ifIndex) {
                row = r;
                return true;
            }
        return false;
    }
    bool ReadAdapters(std::vector<TOsAdapter>&) override { return false; }
    bool ReadArpTable(std::vector<TArpRow>&) override { return false; }
    void SendEcho(uint32_t, int) override {}
    void Pause(int) override {}

private:
    void Grow() {
        for (TIfRow& r : FRows) {
            r.InOctets += 1500;
            r.OutOctets += 400;
            ++r.InPackets;
            ++r.OutPackets;
        }
    }
    std::vector<TIfRow> FRows;
};

// Private folders, a session secret store and an application object for posted messages.
struct TBenchEnv {
    TBenchEnv() {
        char tmpl[] = "/tmp/skv-bench-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", (Dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
        ::setenv("SKV_MACHINE_DIR", (Dir / "machine").c_str(), 1);
        SetSecretStore(&Secrets);
        DataRec() = TDataRec{};
    }
    ~TBenchEnv() {
        SetSecretStore(nullptr);
        std::filesystem::remove_all(Dir);
    }
    std::filesystem::path Dir;
    TSessionSecretStore Secrets;
};

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "bench_tick";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// 50 diagrams: every fifth watches all adapters, the others one adapter each in turn.
void RunTicks(benchmark::State& state, TInterfaceSource* source, int interval) {
    App();
    TBenchEnv env;
    TEngineEnv engine;
    engine.Interfaces = source;
    engine.ShowMessage = [](const QString&) {};
    std::unique_ptr<TCountManager> manager = TCountManager::Create(false, std::move(engine));
    if (!manager) {
        state.SkipWithError("no network interfaces to count");
        return;
    }
    QObject window;
    manager->SetNotifyWindow(&window);
    const int adapters = manager->AdapterList->Count();
    for (int i = 0; i < DiagramCount; ++i) {
        TDiagram& d = manager->DiagramList->Add();
        d.SetTimeInterval(interval);
        const int adapter = i % 5 == 0 ? 0 : i % adapters + 1;
        d.SetParameterName(adapter == 0 ? QString()
                                        : manager->AdapterList->Items(adapter - 1).Name);
    }
    manager->StartAllDiagrams();
    for (auto _ : state) {
        manager->Timer();
        QCoreApplication::sendPostedEvents(); // the event loop delivers what the tick posted
    }
    state.counters["per_diagram"] = benchmark::Counter(
        DiagramCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    manager.reset();
}

// In-memory counters: the engine's own cost.
void BM_TickInMemory(benchmark::State& state) {
    TCountingSource source;
    RunTicks(state, &source, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_TickInMemory)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// The machine's own interfaces through rtnetlink: the cost the user's desktop pays.
void BM_TickNetlink(benchmark::State& state) {
    RunTicks(state, nullptr, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_TickNetlink)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace skv
