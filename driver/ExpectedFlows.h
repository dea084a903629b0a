// Traffic announced by a classified control connection (an FTP data port, an RTSP media
// stream) together with the class that traffic shall get.
#pragma once

#include "driver/CaptureTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace skv::capture {

// A zero field is a wildcard. An IPv6 record (ipv6 set) names its addresses in the 128-bit
// fields, where the all-zero address is the wildcard, and matches IPv6 traffic only; an IPv4
// record matches IPv4 traffic only.
struct ExpectedFlow {
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0;
    uint32_t localPort = 0;
    uint8_t serviceClass = 0;
    bool ipv6 = false;
    Ipv6Address remoteAddress6{};
    Ipv6Address localAddress6{};

    bool Matches(uint32_t remote, uint32_t remotePortValue, uint32_t local,
                 uint32_t localPortValue) const;
    bool Matches(const Ipv6Address& remote, uint32_t remotePortValue, const Ipv6Address& local,
                 uint32_t localPortValue) const;
    bool operator==(const ExpectedFlow&) const = default;
};

// One list shared by every adapter, in insertion order, at most kMaxExpectedFlows records.
// A connection remembers the record it registered by an identifier rather than a pointer, so
// a record dropped by somebody else can never be reached through a stale reference.
class ExpectedFlowList {
public:
    using Id = uint64_t;
    static constexpr Id kNone = 0;

    // Appends the record; kNone when the list is full (the record is then discarded).
    Id Add(const ExpectedFlow& flow);
    // Removes the record if it is still listed; later records move up.
    void Drop(Id id);
    void Clear();

    size_t Size() const { return count_; }
    bool Empty() const { return count_ == 0; }
    const ExpectedFlow& At(size_t index) const { return slots_[index].flow; }

    // The first record, in list order, whose non-zero fields all equal the given endpoints.
    const ExpectedFlow* FindMatch(uint32_t remote, uint32_t remotePort, uint32_t local,
                                  uint32_t localPort) const;
    // The same, among records of one class only.
    const ExpectedFlow* FindMatch(uint32_t remote, uint32_t remotePort, uint32_t local,
                                  uint32_t localPort, uint8_t serviceClass) const;

    // The same for IPv6 traffic.
    const ExpectedFlow* FindMatch(const Ipv6Address& remote, uint32_t remotePort,
                                  const Ipv6Address& local, uint32_t localPort) const;
    const ExpectedFlow* FindMatch(const Ipv6Address& remote, uint32_t remotePort,
                                  const Ipv6Address& local, uint32_t localPort,
                                  uint8_t serviceClass) const;

private:
    struct Slot {
        Id id = kNone;
        ExpectedFlow flow;
    };
    std::array<Slot, kMaxExpectedFlows> slots_{};
    size_t count_ = 0;
    Id nextId_ = 1;
};

} // namespace skv::capture
