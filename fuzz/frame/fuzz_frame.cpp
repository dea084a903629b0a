// Any bytes as a run of captured frames through the capture core: classification, tracking,
// rule counting, ageing and clearing never read past a frame or break the tables, and the rule
// index counts exactly what the walk over every rule counts. A small connection limit lets
// the table fill, refuse and shrink within one input.
//
// Input: a sequence of records, each
//   control byte: bits 0-1 direction (0 decided from the link addresses, 1 in, 2 out,
//                 3 foreign), bits 2-4 clock ticks to advance before the frame, bit 5 the
//                 frame is counted as 1000 bytes longer than captured, bit 6 age the
//                 connections afterwards, bit 7 toggle service classification;
//   two bytes: frame length, big-endian (cut to what is left);
//   the frame, starting with its 14-byte link header.
#include "driver/CaptureCore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace skv::capture;

namespace {

constexpr LinkAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};

FilterRule Rule(uint8_t protocols, uint32_t group) {
    FilterRule r;
    r.protocolMask = protocols;
    r.directionMask = DIR_ALL;
    r.group = group;
    return r;
}

void AddRules(CaptureCore::Counters& counters) {
    counters.AddRule(Rule(PROTO_ALL, 1));
    FilterRule web = Rule(PROTO_TCP, 1);
    web.serviceClass = service::Http;
    counters.AddRule(web);
    FilterRule ports = Rule(PROTO_TCP | PROTO_UDP, 0);
    ports.portFlags = 0x33;
    ports.remotePortLow = 1;
    ports.remotePortHigh = 1024;
    ports.localPortLow = 1024;
    ports.localPortHigh = 65535;
    counters.AddRule(ports);
    FilterRule stream = Rule(PROTO_UDP, 2);
    stream.serviceClass = service::Rtsp;
    counters.AddRule(stream);
    counters.AddRule(Rule(PROTO_ARP, 2));
    FilterRule foreign = Rule(PROTO_ALL, 0);
    foreign.directionMask = DIR_FOREIGN;
    foreign.addressFlags = 0x03;
    foreign.remoteAddressHigh = 0xFFFFFFFF;
    counters.AddRule(foreign);
}

constexpr size_t kConnectionLimit = 16;

void CheckTables(CaptureCore& core) {
    auto control = core.OpenControl();
    auto counters = control.LockCounters();
    for (const auto& adapter : counters.Adapters()) {
        size_t seen = 0;
        adapter->connections.ForEach([&](const ConnectionEntry& e) {
            ++seen;
            if (e.state < ConnectionState::SynSeen || e.state > ConnectionState::Closed)
                std::abort();
            // Every listed entry is the one its key finds.
            if (adapter->connections.Find(e.key) != &e)
                std::abort();
        });
        if (seen != adapter->connections.Size() || seen > kConnectionLimit)
            std::abort();
    }
    if (counters.ExpectedFlows().Size() > kMaxExpectedFlows)
        std::abort();
}

struct Core {
    explicit Core(RuleMatching matching) {
        CaptureOptions options = CaptureOptions::ManualAgeing(HashKey{1, 2});
        options.maxConnections = kConnectionLimit;
        options.ruleMatching = matching;
        core = std::make_unique<CaptureCore>(clock, options);
        adapter->id = 1;
        adapter->linkAddress = kOwnMac;
        core->AttachAdapter(adapter);
        auto control = core->OpenControl();
        auto counters = control.LockCounters();
        AddRules(counters);
    }
    std::vector<uint8_t> Counters() {
        std::vector<uint8_t> buffer(16 * 8);
        buffer.resize(
            core->OpenControl().LockCounters().ReadAndResetCounters(buffer.data(), buffer.size()));
        return buffer;
    }
    ManualCaptureClock clock;
    std::unique_ptr<CaptureCore> core;
    std::shared_ptr<AdapterContext> adapter = std::make_shared<AdapterContext>();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core cores[] = {Core(RuleMatching::Indexed), Core(RuleMatching::Scan)};

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        const size_t wanted = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        const size_t n = std::min(wanted, size - pos);
        // An exactly sized copy, so a read past the captured bytes is caught.
        auto frame = std::make_unique<uint8_t[]>(n ? n : 1);
        if (n)
            std::memcpy(frame.get(), data + pos, n);
        pos += n;

        const uint8_t directions[] = {0, DIR_IN, DIR_OUT, DIR_FOREIGN};
        const uint8_t d = directions[control & 0x03];
        const uint32_t frameLength = uint32_t(n) + ((control & 0x20) ? 1000u : 0u);
        for (Core& c : cores) {
            c.clock.AdvanceTicks((control >> 2) & 0x07);
            c.core->CountFrame(n ? frame.get() : nullptr, uint32_t(n), *c.adapter,
                               d ? std::optional<uint8_t>(d) : std::nullopt, frameLength);
            auto guard = c.core->OpenControl();
            auto counters = guard.LockCounters();
            if (control & 0x40)
                counters.AgeConnections();
            if (control & 0x80)
                counters.SetSocketProcessing(counters.SocketProcessing() ? 0 : 1);
        }
    }
    CheckTables(*cores[0].core);
    if (cores[0].Counters() != cores[1].Counters())
        std::abort();
    return 0;
}
