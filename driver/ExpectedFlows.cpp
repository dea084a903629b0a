/*
 * Keeps announced flows in a fixed array and finds the first one that fits a packet's endpoints.
 * Live records fill the slots below count_ in insertion order, which decides the winner when
 * several fit. Lookups hand out pointers into that array, so a result must not be kept across a
 * change to the list, where slots are moved and reused.
 */
#include "driver/ExpectedFlows.h"

#include <algorithm>

namespace skv::capture {

namespace {
// Zero is a wildcard in the record only: wanted 0 accepts port 443, while wanted 21 rejects it.
bool FieldMatches(uint32_t wanted, uint32_t actual) {
    return wanted == 0 || wanted == actual;
}
bool FieldMatches(const Ipv6Address& wanted, const Ipv6Address& actual) {
    return wanted == Ipv6Address{} || wanted == actual;
}
} // namespace

bool ExpectedFlow::Matches(uint32_t remote, uint32_t remotePortValue, uint32_t local,
                           uint32_t localPortValue) const {
    // The family comes first: an IPv6 record whose 32-bit addresses stay at their default zero
    // would otherwise pass as a wildcard for IPv4 traffic.
    return !ipv6 && FieldMatches(remoteAddress, remote) &&
           FieldMatches(remotePort, remotePortValue) && FieldMatches(localAddress, local) &&
           FieldMatches(localPort, localPortValue);
}

bool ExpectedFlow::Matches(const Ipv6Address& remote, uint32_t remotePortValue,
                           const Ipv6Address& local, uint32_t localPortValue) const {
    return ipv6 && FieldMatches(remoteAddress6, remote) &&
           FieldMatches(remotePort, remotePortValue) && FieldMatches(localAddress6, local) &&
           FieldMatches(localPort, localPortValue);
}

ExpectedFlowList::Id ExpectedFlowList::Add(const ExpectedFlow& flow) {
    if (count_ == slots_.size())
        return kNone;
    // Identifiers start at 1, so none equals kNone at first, and Clear does not restart them:
    // dropping an old one later finds nothing instead of hitting a newer record.
    slots_[count_] = Slot{nextId_++, flow};
    return slots_[count_++].id;
}

void ExpectedFlowList::Drop(Id id) {
    if (id == kNone)
        return;
    auto end = slots_.begin() + ptrdiff_t(count_);
    auto it = std::find_if(slots_.begin(), end, [&](const Slot& s) { return s.id == id; });
    if (it == end)
        return;
    // Moving the tail down keeps list order: dropping 2 from 1, 2, 3 leaves 1, 3. The vacated last
    // slot keeps a stale copy that count_ hides.
    std::move(it + 1, end, it);
    --count_;
}

void ExpectedFlowList::Clear() {
    count_ = 0;
}

const ExpectedFlow* ExpectedFlowList::FindMatch(uint32_t remote, uint32_t remotePort,
                                                uint32_t local, uint32_t localPort) const {
    for (size_t i = 0; i < count_; ++i)
        if (slots_[i].flow.Matches(remote, remotePort, local, localPort))
            return &slots_[i].flow;
    return nullptr;
}

const ExpectedFlow* ExpectedFlowList::FindMatch(uint32_t remote, uint32_t remotePort,
                                                uint32_t local, uint32_t localPort,
                                                uint8_t serviceClass) const {
    for (size_t i = 0; i < count_; ++i) {
        const ExpectedFlow& f = slots_[i].flow;
        // The class must be equal, with no wildcard for zero; a fitting record of another class is
        // passed over and the search goes on.
        if (f.serviceClass == serviceClass && f.Matches(remote, remotePort, local, localPort))
            return &f;
    }
    return nullptr;
}

const ExpectedFlow* ExpectedFlowList::FindMatch(const Ipv6Address& remote, uint32_t remotePort,
                                                const Ipv6Address& local,
                                                uint32_t localPort) const {
    for (size_t i = 0; i < count_; ++i)
        if (slots_[i].flow.Matches(remote, remotePort, local, localPort))
            return &slots_[i].flow;
    return nullptr;
}

const ExpectedFlow* ExpectedFlowList::FindMatch(const Ipv6Address& remote, uint32_t remotePort,
                                                const Ipv6Address& local, uint32_t localPort,
                                                uint8_t serviceClass) const {
    for (size_t i = 0; i < count_; ++i) {
        const ExpectedFlow& f = slots_[i].flow;
        if (f.serviceClass == serviceClass && f.Matches(remote, remotePort, local, localPort))
            return &f;
    }
    return nullptr;
}

} // namespace skv::capture
