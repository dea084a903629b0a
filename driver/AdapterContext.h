// One bound adapter as the capture core sees it: its identity, its own link address, its
// table of TCP connections and its index of the rules that can count its frames.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/ConnectionTable.h"
#include "driver/LifetimeCounters.h"
#include "driver/RuleIndex.h"

#include <cstdint>
#include <string>

namespace skv::capture {

class CaptureCore;

class AdapterContext {
public:
    uint32_t id = 0;  // non-zero, unique among bound adapters
    std::string name; // interface name
    LinkAddress linkAddress{};
    bool wan = false; // serves an interface without a link header

    // Guarded by the counters lock.
    ConnectionTable connections;  // IPv4 connections (the ones command 18 lists)
    ConnectionTable connections6; // IPv6 connections
    RuleIndex ruleIndex; // kept in step with the rules by the core while the adapter is listed
    bool trafficSeen = false;
    // Frames and bytes by service class and direction since the adapter was listed; only
    // ever grow.
    ServiceTally tally;
    uint64_t boundSince = 0; // when it was listed, 100 ns units since 1601 UTC

    // True while the adapter is in the core's adapter list. Changed only with both the
    // adapter-list guard and the counters lock held, so either one suffices to read it.
    bool Listed() const { return listed_; }

private:
    friend class CaptureCore;
    bool listed_ = false;
};

} // namespace skv::capture
