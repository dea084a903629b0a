// Replays captures through CountFrame as the daemon's capture thread would: the reference
// capture (SKV_REFERENCE_PCAP) with growing rule lists, today's capture of TLS, QUIC and IPv6
// (SKV_MODERN_PCAP, bench/make_modern_pcap.py) beside it, through the rule index and through the
// plain walk over every rule; the SYN flood (SKV_SYNFLOOD_PCAP) with its frames per second and
// the memory the connection table takes; and the bytes one tracked connection costs.
#include "driver/CaptureCore.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace skv::capture;

namespace {

constexpr LinkAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};
constexpr LinkAddress kGatewayMac{0x02, 0, 0, 0, 0, 0x02};
constexpr uint32_t kAdapterId = 1;

struct Frame {
    size_t offset;
    uint32_t captured;
    uint32_t length;
};

struct Capture {
    std::vector<uint8_t> bytes;
    std::vector<Frame> frames;
    uint64_t totalLength = 0;
    std::string error;
};

Capture LoadCapture(const char* variable) {
    Capture c;
    const char* path = std::getenv(variable);
    if (path == nullptr) {
        c.error = std::string(variable) + " is not set";
        return c;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path, errbuf);
    if (p == nullptr) {
        c.error = errbuf;
        return c;
    }
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(p, &header, &data) == 1) {
        // What the daemon's ring delivers: at most the snap length, the wire length.
        const uint32_t captured = std::min(header->caplen, kMaxInspectedBytes);
        c.frames.push_back({c.bytes.size(), captured, header->len});
        c.bytes.insert(c.bytes.end(), data, data + captured);
        c.totalLength += header->len;
    }
    pcap_close(p);
    if (c.frames.empty())
        c.error = std::string("no frames in ") + path;
    return c;
}

const Capture& ReferenceCapture() {
    static const Capture capture = LoadCapture("SKV_REFERENCE_PCAP");
    return capture;
}

const Capture& ModernCapture() {
    static const Capture capture = LoadCapture("SKV_MODERN_PCAP");
    return capture;
}

const Capture& SynFloodCapture() {
    static const Capture capture = LoadCapture("SKV_SYNFLOOD_PCAP");
    return capture;
}

// Bytes the process has allocated and not freed.
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

FilterRule Rule(uint8_t protocols, uint32_t group) {
    FilterRule r;
    r.protocolMask = protocols;
    r.directionMask = DIR_ALL;
    r.group = group;
    return r;
}

// Diagrams' worth of rules, six per diagram and one group for each kind: all traffic, web
// (two rules), a port range, name resolution, ARP; the last diagram may be cut short.
void AddRules(CaptureCore& core, int count) {
    auto control = core.OpenControl();
    auto counters = control.LockCounters();
    for (int d = 0; int(counters.RuleCount()) < count; ++d) {
        const uint32_t g = uint32_t(d) * 5;
        FilterRule http = Rule(PROTO_TCP, g + 2);
        http.serviceClass = service::Http;
        FilterRule https = http;
        https.serviceClass = service::Https;
        FilterRule ports = Rule(PROTO_TCP, g + 3);
        ports.portFlags = 0x30;
        ports.localPortLow = 20000;
        ports.localPortHigh = 65535;
        FilterRule dns = Rule(PROTO_UDP, g + 4);
        dns.serviceClass = service::Domain;
        for (const FilterRule& r :
             {Rule(PROTO_ALL, g + 1), http, https, ports, dns, Rule(PROTO_ARP, g + 5)})
            if (int(counters.RuleCount()) < count)
                counters.AddRule(r);
    }
}

struct Replayer {
    Replayer(RuleMatching matching, int rules) {
        CaptureOptions options = CaptureOptions::ManualAgeing();
        options.ruleMatching = matching;
        core = std::make_unique<CaptureCore>(clock, options);
        adapter->id = kAdapterId;
        adapter->linkAddress = kOwnMac;
        core->AttachAdapter(adapter);
        AddRules(*core, rules);
    }
    void Replay(const Capture& c) {
        for (const Frame& f : c.frames)
            core->CountFrame(c.bytes.data() + f.offset, f.captured, *adapter, std::nullopt,
                             f.length);
    }

    ManualCaptureClock clock;
    std::unique_ptr<CaptureCore> core;
    std::shared_ptr<AdapterContext> adapter = std::make_shared<AdapterContext>();
};

// Each iteration replays the whole capture into fresh tables.
template <RuleMatching Matching> void BM_ReplayReferenceCapture(benchmark::State& state) {
    const Capture& c = ReferenceCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto replayer = std::make_unique<Replayer>(Matching, int(state.range(0)));
        state.ResumeTiming();
        replayer->Replay(c);
        state.PauseTiming();
        replayer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.totalLength));
    state.counters["rules"] = double(state.range(0));
}
BENCHMARK(BM_ReplayReferenceCapture<RuleMatching::Indexed>)
    ->Name("BM_ReplayReferenceCapture")
    ->Arg(0)
    ->Arg(6)
    ->Arg(48)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);
// The same through the plain walk over every rule, for comparison.
BENCHMARK(BM_ReplayReferenceCapture<RuleMatching::Scan>)
    ->Name("BM_ReplayReferenceCaptureScan")
    ->Arg(6)
    ->Arg(48)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

// Today's capture into fresh tables, to hold its frames per second against the reference
// capture's.
void BM_ReplayModernCapture(benchmark::State& state) {
    const Capture& c = ModernCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto replayer = std::make_unique<Replayer>(RuleMatching::Indexed, int(state.range(0)));
        state.ResumeTiming();
        replayer->Replay(c);
        state.PauseTiming();
        replayer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.totalLength));
    state.counters["rules"] = double(state.range(0));
}
BENCHMARK(BM_ReplayModernCapture)->Arg(0)->Arg(6)->Arg(48)->Unit(benchmark::kMillisecond);

// The same replay with every connection already in the table, as when traffic keeps flowing.
void BM_ReplayIntoFullTables(benchmark::State& state) {
    const Capture& c = ReferenceCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    Replayer replayer(RuleMatching::Indexed, 6);
    replayer.Replay(c);
    for (auto _ : state)
        replayer.Replay(c);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.totalLength));
    state.counters["connections"] = double(replayer.adapter->connections.Size());
}
BENCHMARK(BM_ReplayIntoFullTables)->Unit(benchmark::kMillisecond);

// The SYN flood into fresh tables with six rules: frames per second, the connections the
// limit lets in, and the memory the table holds at its fullest and after ageing.
void BM_ReplaySynFlood(benchmark::State& state) {
    const Capture& c = SynFloodCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    size_t tracked = 0, tableBytes = 0, heapBytes = 0, agedBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto replayer = std::make_unique<Replayer>(RuleMatching::Indexed, 6);
        const size_t heapBefore = HeapInUse();
        state.ResumeTiming();
        replayer->Replay(c);
        state.PauseTiming();
        // Nothing ages during the replay, so the table is at its fullest now.
        heapBytes = HeapInUse() - heapBefore;
        tracked = replayer->adapter->connections.Size();
        tableBytes = replayer->adapter->connections.MemoryBytes();
        replayer->clock.AdvanceTicks(kOtherIdleTicks + 1);
        replayer->core->OpenControl().LockCounters().AgeConnections();
        agedBytes = replayer->adapter->connections.MemoryBytes();
        replayer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.counters["tracked"] = double(tracked);
    state.counters["table_MB"] = double(tableBytes) / (1 << 20);
    state.counters["heap_MB"] = double(heapBytes) / (1 << 20);
    state.counters["aged_table_B"] = double(agedBytes);
}
BENCHMARK(BM_ReplaySynFlood)->Unit(benchmark::kMillisecond);

// Opens n connections (a SYN each from distinct sources) and reports the memory per tracked
// connection: the table's own blocks and index, and the heap it grew by.
void BM_TrackedConnectionMemory(benchmark::State& state) {
    const auto n = size_t(state.range(0));
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> f(54, 0);
        std::copy(kOwnMac.begin(), kOwnMac.end(), f.begin());
        std::copy(kGatewayMac.begin(), kGatewayMac.end(), f.begin() + 6);
        f[12] = 0x08;
        f[14] = 0x45;
        f[17] = 40;
        f[23] = 6;
        const uint32_t source = 0xC6120000 + i; // 198.18.0.0 on
        for (int k = 0; k < 4; ++k) {
            f[26 + k] = uint8_t(source >> (24 - 8 * k));
            f[30 + k] = uint8_t(0xC000020A >> (24 - 8 * k)); // 192.0.2.10
        }
        f[34] = 0x9C; // source port 40000
        f[35] = 0x40;
        f[37] = 80;
        f[46] = 5 << 4;
        f[47] = TCP_SYN;
        frames.push_back(std::move(f));
    }
    double perEntry = 0, perEntryHeap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto replayer = std::make_unique<Replayer>(RuleMatching::Indexed, 0);
        const size_t heapBefore = HeapInUse();
        state.ResumeTiming();
        for (const auto& f : frames)
            replayer->core->CountFrame(f.data(), uint32_t(f.size()), *replayer->adapter,
                                       std::nullopt, 60);
        state.PauseTiming();
        perEntry = double(replayer->adapter->connections.MemoryBytes()) / double(n);
        perEntryHeap = double(HeapInUse() - heapBefore) / double(n);
        replayer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    state.counters["table_B_per_conn"] = perEntry;
    state.counters["heap_B_per_conn"] = perEntryHeap;
}
BENCHMARK(BM_TrackedConnectionMemory)
    ->Arg(4096)
    ->Arg(40000)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

} // namespace
