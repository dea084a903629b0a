// One count-manager tick in driver mode: 50 diagrams with 200 rule records between them, the
// counters read in one control request and spread over the diagrams and their rules. The
// daemon's end is the protocol's table-driven stand-in on its own thread, so a tick includes
// one real socket round trip. And the rebuild a real network change needs (an adapter added or
// removed) with the same diagrams: what it holds up the interface thread for.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/engine/DriverClient.h"
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"
#include "tests/program/engine/FakeControlHost.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <stdlib.h>

namespace skv {
namespace {

constexpr int DiagramCount = 50;
constexpr int RulesPerDiagram = 4;

// Counters come from the daemon; the interface table only has to exist.
class TQuietSource : public TInterfaceSource {
public:
    bool Available() override { return true; }
    bool ReadTable(std::vector<TIfRow>& rows) override {
        TIfRow row;
        row.IfIndex = 2;
        row.Name = QStringLiteral("eth0");
        rows.assign(1, row);
        return true;
    }
    bool ReadEntry(int, TIfRow&) override { return false; }
    bool ReadAdapters(std::vector<TOsAdapter>&) override { return false; }
    bool ReadArpTable(std::vector<TArpRow>&) override { return false; }
    void SendEcho(uint32_t, int) override {}
    void Pause(int) override {}
};

class TNoNames : public TNameResolver {
public:
    THostLookup LookupHost(const std::string&) override { return {}; }
    int LookupService(const std::string&) override { return 0; }
};

// Driver mode with the diagrams above against the stand-in daemon; `run` gets the manager and
// the daemon's end.
template <class F> void WithDriverMode(benchmark::State& state, F&& run) {
    static int argc = 1;
    static char name[] = "bench_driver_tick";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    char tmpl[] = "/tmp/skv-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("SKV_MACHINE_DIR", (dir / "machine").c_str(), 1);
    TSessionSecretStore secrets;
    SetSecretStore(&secrets);
    DataRec() = TDataRec{};
    {
        test::TFakeControlHost host(dir / "control");
        host.Adapters = {{11, "eth0", {2, 0, 0, 0, 0, 1}, false}};
        TDriverClientOptions options;
        options.SocketPath = (dir / "control").string();
        options.Pause = [](int) {};
        TDriverClient client(options);
        TQuietSource source;
        TEngineEnv env;
        env.Interfaces = &source;
        env.Driver = &client;
        std::unique_ptr<TCountManager> manager = TCountManager::Create(true, std::move(env));
        if (!manager || !manager->DriverMode) {
            state.SkipWithError("driver mode did not start");
            return;
        }
        TNoNames names;
        for (int i = 0; i < DiagramCount; ++i) {
            TDiagram& d = manager->DiagramList->Add();
            d.SetTimeInterval(1);
            QString text = QStringLiteral("AdvancedFilter:0");
            for (int r = 0; r < RulesPerDiagram; ++r)
                text += QStringLiteral(":ID=%1|Service=0|Protocol=15|PortRemoteFilter=%2")
                            .arg(1000 + i * RulesPerDiagram + r)
                            .arg(1 + r);
            d.FilterSettings =
                std::make_unique<TFilterSettings>(TFilterSettings::FromText(text, names));
        }
        manager->StartAllDiagrams();
        run(*manager, host);
        manager.reset();
    }
    SetSecretStore(nullptr);
    std::filesystem::remove_all(dir);
}

void BM_DriverTick(benchmark::State& state) {
    WithDriverMode(state, [&state](TCountManager& manager, test::TFakeControlHost& host) {
        const size_t rules = host.Rules.size();
        for (auto _ : state) {
            state.PauseTiming();
            for (size_t r = 0; r < rules; ++r)
                host.Count(r, {3, 4500, 2, 800});
            state.ResumeTiming();
            manager.Timer();
        }
        state.counters["rules"] = double(rules);
    });
}
BENCHMARK(BM_DriverTick)->Unit(benchmark::kMicrosecond);

// An adapter comes and goes (a USB dongle, a VPN's tun device): each change lists the daemon's
// adapters, reads what the old records counted, and registers every diagram's records anew.
void BM_NetworkChangeRebuild(benchmark::State& state) {
    WithDriverMode(state, [&state](TCountManager& manager, test::TFakeControlHost& host) {
        bool added = false;
        for (auto _ : state) {
            state.PauseTiming();
            {
                std::lock_guard<std::mutex> l(host.Lock);
                if (added)
                    host.Adapters.pop_back();
                else
                    host.Adapters.push_back({12, "eth1", {2, 0, 0, 0, 0, 2}, false});
            }
            added = !added;
            state.ResumeTiming();
            manager.NetConfigChanged();
        }
        std::lock_guard<std::mutex> l(host.Lock);
        state.counters["rules"] = double(host.Rules.size());
    });
}
BENCHMARK(BM_NetworkChangeRebuild)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace skv
