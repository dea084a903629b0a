// Replays the reference capture (SKV_REFERENCE_PCAP) through CountFrame with a set of filter
// rules, as the daemon's capture thread would: frames/s and bytes/s of the capture core.
#include "driver/CaptureCore.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace skv::capture;

namespace {

constexpr LinkAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};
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

const Capture& ReferenceCapture() {
    static const Capture capture = [] {
        Capture c;
        const char* path = std::getenv("SKV_REFERENCE_PCAP");
        if (path == nullptr) {
            c.error = "SKV_REFERENCE_PCAP is not set";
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
            c.error = "no frames in the reference capture";
        return c;
    }();
    return capture;
}

FilterRule Rule(uint8_t protocols, uint32_t group) {
    FilterRule r;
    r.protocolMask = protocols;
    r.directionMask = DIR_ALL;
    r.group = group;
    return r;
}

// A few diagrams' worth of rules, one group each: all traffic, web (two rules), a port
// range, name resolution, ARP.
void AddRules(CaptureCore& core, int diagrams) {
    auto control = core.OpenControl();
    auto counters = control.LockCounters();
    for (int d = 0; d < diagrams; ++d) {
        const uint32_t g = uint32_t(d) * 5;
        counters.AddRule(Rule(PROTO_ALL, g + 1));
        FilterRule http = Rule(PROTO_TCP, g + 2);
        http.serviceClass = service::Http;
        counters.AddRule(http);
        FilterRule https = http;
        https.serviceClass = service::Https;
        counters.AddRule(https);
        FilterRule ports = Rule(PROTO_TCP, g + 3);
        ports.portFlags = 0x30;
        ports.localPortLow = 20000;
        ports.localPortHigh = 65535;
        counters.AddRule(ports);
        FilterRule dns = Rule(PROTO_UDP, g + 4);
        dns.serviceClass = service::Domain;
        counters.AddRule(dns);
        counters.AddRule(Rule(PROTO_ARP, g + 5));
    }
}

void Replay(CaptureCore& core, AdapterContext& adapter, const Capture& c) {
    for (const Frame& f : c.frames)
        core.CountFrame(c.bytes.data() + f.offset, f.captured, adapter, std::nullopt, f.length);
}

// Each iteration replays the whole capture into fresh tables.
void BM_ReplayReferenceCapture(benchmark::State& state) {
    const Capture& c = ReferenceCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    ManualCaptureClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        auto core = std::make_unique<CaptureCore>(clock, CaptureOptions::ManualAgeing());
        auto adapter = std::make_shared<AdapterContext>();
        adapter->id = kAdapterId;
        adapter->linkAddress = kOwnMac;
        core->AttachAdapter(adapter);
        AddRules(*core, int(state.range(0)));
        state.ResumeTiming();
        Replay(*core, *adapter, c);
        state.PauseTiming();
        core.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.totalLength));
    state.counters["rules"] = double(state.range(0) * 6);
}
BENCHMARK(BM_ReplayReferenceCapture)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The same replay with every connection already in the table, as when traffic keeps flowing.
void BM_ReplayIntoFullTables(benchmark::State& state) {
    const Capture& c = ReferenceCapture();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    ManualCaptureClock clock;
    CaptureCore core(clock, CaptureOptions::ManualAgeing());
    auto adapter = std::make_shared<AdapterContext>();
    adapter->id = kAdapterId;
    adapter->linkAddress = kOwnMac;
    core.AttachAdapter(adapter);
    AddRules(core, 1);
    Replay(core, *adapter, c);
    for (auto _ : state)
        Replay(core, *adapter, c);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.frames.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.totalLength));
    state.counters["connections"] = double(adapter->connections.Size());
}
BENCHMARK(BM_ReplayIntoFullTables)->Unit(benchmark::kMillisecond);

} // namespace
