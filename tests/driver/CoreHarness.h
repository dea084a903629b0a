// A capture core with one listed adapter and a manual clock, fed with hand-made frames.
#pragma once

#include "driver/CaptureCore.h"
#include "tests/driver/FrameBuilder.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace skv::capture::test {

inline constexpr uint32_t kAdapterId = 7;
// A fixed hash key, so that every run lays out the connection tables the same way.
inline constexpr HashKey kTestHashKey{0x0706050403020100, 0x0F0E0D0C0B0A0908};

inline CaptureOptions TestOptions(uint32_t socketProcessing = 1, bool worker = false) {
    CaptureOptions options;
    options.socketProcessing = socketProcessing;
    options.ageingWorker = worker;
    options.hashKey = kTestHashKey;
    return options;
}

struct CoreHarness {
    explicit CoreHarness(uint32_t socketProcessing = 1, bool worker = false)
        : CoreHarness(TestOptions(socketProcessing, worker)) {}
    explicit CoreHarness(const CaptureOptions& options) : core(clock, options) {
        adapter->id = kAdapterId;
        adapter->name = "eth0";
        adapter->linkAddress = kOwnMac;
        core.AttachAdapter(adapter);
    }

    // Hands the frame over as the receive path does: the counted length is the frame's, the
    // captured bytes are an exactly sized copy so that any read past them is caught.
    void Send(const Bytes& frame, std::optional<uint8_t> direction = std::nullopt) {
        const uint32_t captured = uint32_t(std::min<size_t>(frame.size(), kMaxInspectedBytes));
        const auto copy = std::make_unique<uint8_t[]>(captured);
        std::copy_n(frame.begin(), captured, copy.get());
        core.CountFrame(copy.get(), captured, *adapter, direction, uint32_t(frame.size()));
    }

    std::optional<ConnectionEntry> Entry(const Endpoint& remote, const Endpoint& local) {
        auto control = core.OpenControl();
        auto counters = control.LockCounters();
        const auto* e = adapter->connections.Find({remote.ip, local.ip, remote.port, local.port});
        return e ? std::optional(*e) : std::nullopt;
    }
    size_t Connections() {
        auto control = core.OpenControl();
        auto counters = control.LockCounters();
        return adapter->connections.Size();
    }
    std::vector<ExpectedFlow> Flows() {
        auto control = core.OpenControl();
        auto counters = control.LockCounters();
        std::vector<ExpectedFlow> out;
        for (size_t i = 0; i < counters.ExpectedFlows().Size(); ++i)
            out.push_back(counters.ExpectedFlows().At(i));
        return out;
    }
    uint32_t AddRule(const FilterRule& rule) {
        return core.OpenControl().LockCounters().AddRule(rule);
    }
    TrafficCounters Read(uint32_t index) {
        return core.OpenControl().LockCounters().ReadCounters(index).value_or(TrafficCounters{});
    }

    ManualCaptureClock clock;
    CaptureCore core;
    std::shared_ptr<AdapterContext> adapter = std::make_shared<AdapterContext>();
};

} // namespace skv::capture::test
