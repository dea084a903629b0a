// Binds the capture to interfaces as they come up and lets go of them as they go down or
// away: each bound interface gets an adapter context in the core's list and a ring in the
// capture loop. It also answers the program's requests to an adapter.
#pragma once

#include "driver/CaptureCore.h"
#include "driver/ControlDispatcher.h"
#include "driver/linux/CaptureLoop.h"
#include "driver/linux/LinkWatcher.h"
#include "driver/linux/PacketRing.h"
#include "driver/linux/Wireless.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace skv::zetox {

// How an interface of this hardware type is captured: with its Ethernet header, as a bare
// link (a WAN context), or not at all.
std::optional<LinkKind> KindOfLink(uint16_t arphrdType, uint32_t flags);

class AdapterBinder final : public capture::ControlHost {
public:
    using RingOpener = std::function<std::unique_ptr<PacketRing>(const RingOptions&, int& error)>;

    AdapterBinder(capture::CaptureCore& core, CaptureLoop& loop, capture::ControlState& state,
                  WirelessSource& wireless, RingOpener opener = &PacketRing::Open);
    ~AdapterBinder() override;

    // Link events (from the link watcher, on the control thread).
    void LinkChanged(const LinkInfo& link);
    void LinkGone(int index);
    void AddressChanged();
    void DumpDone(bool first);
    void UnbindAll();

    size_t BoundCount() const { return bound_.size(); }
    // How long an adapter request may wait for the system.
    void SetRequestBudget(std::chrono::milliseconds budget) { requestBudget_ = budget; }

    // ControlHost
    void ApplyReceiveMode(capture::AdapterContext& adapter, bool promiscuous) override;
    capture::AdapterReply RequestAdapter(const capture::AdapterContext& adapter,
                                         const capture::AdapterRequest& request) override;
    capture::CaptureDrops ReadCaptureDrops() override;

private:
    struct Bound {
        std::shared_ptr<capture::AdapterContext> adapter;
        uint64_t ring = 0;
        LinkKind kind = LinkKind::Ethernet;
        uint16_t type = 0;
    };
    void Bind(const LinkInfo& link, LinkKind kind);
    void Unbind(int index);
    const Bound* FindById(uint32_t id, int* index) const;

    capture::CaptureCore& core_;
    CaptureLoop& loop_;
    capture::ControlState& state_;
    WirelessSource& wireless_;
    RingOpener opener_;
    std::map<int, Bound> bound_; // by interface index
    uint32_t nextId_ = 1;        // never reused while the daemon runs
    std::chrono::milliseconds requestBudget_{1000};
};

} // namespace skv::zetox
