// Traffic accounting: the global totals, the ordered filter rules with their own counters,
// and the matching of a classified frame against them.
//
// Rule record, 56 bytes, little-endian, as command 2 brings it (the rule's counters are not
// part of it). Addresses and ports are numbers in host order.
//
//   OFFSET  SIZE  MEANING
//        0     4  adapter identifier, 0 for every adapter
//        4     1  protocol mask: 0x01 ICMP, 0x02 TCP, 0x04 UDP, 0x08 ARP; 0x0F every frame
//        5     1  direction mask: 0x01 in, 0x02 out, 0x04 foreign, 0x08 in broadcast,
//                 0x10 out broadcast
//        6     1  link address flags: 0x01 source must be link address 1, 0x02 destination
//                 must be link address 2
//        7     6  link address 1
//       13     6  link address 2
//       19     1  address flags: 0x01 remote equal, 0x03 remote range, 0x10 local equal,
//                 0x30 local range
//       20     4  remote address low (the address itself when equal)
//       24     4  remote address high
//       28     4  local address low
//       32     4  local address high
//       36     1  port flags, the same bits for ports (a non-zero value needs TCP or UDP)
//       37     1  zero (ignored)
//       38     2  remote port low
//       40     2  remote port high
//       42     2  local port low
//       44     2  local port high
//       46     1  service class, 0 for any (tested only while classification is on)
//       47     1  exclude flag: 1 excludes frames whose remote address is the next field
//       48     4  excluded address
//       52     4  group: non-zero groups count a frame at most once among their rules
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/FrameParser.h"
#include "driver/RuleIndex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace skv::capture {

// Address and port condition bits (the same meaning in both flag bytes).
inline constexpr uint8_t MATCH_REMOTE_EQUAL = 0x01;
inline constexpr uint8_t MATCH_REMOTE_RANGE = 0x03;
inline constexpr uint8_t MATCH_LOCAL_EQUAL = 0x10;
inline constexpr uint8_t MATCH_LOCAL_RANGE = 0x30;
// Link address condition bits.
inline constexpr uint8_t MATCH_LINK_SOURCE = 0x01;
inline constexpr uint8_t MATCH_LINK_DESTINATION = 0x02;

struct FilterRule {
    uint32_t adapter = 0; // adapter identifier, 0 = every adapter
    uint8_t protocolMask = 0;
    uint8_t directionMask = 0;
    uint8_t linkAddressFlags = 0;
    LinkAddress linkAddress1{}; // compared with the source link address
    LinkAddress linkAddress2{}; // compared with the destination link address
    uint8_t addressFlags = 0;
    uint32_t remoteAddressLow = 0;
    uint32_t remoteAddressHigh = 0;
    uint32_t localAddressLow = 0;
    uint32_t localAddressHigh = 0;
    uint8_t portFlags = 0;
    uint16_t remotePortLow = 0;
    uint16_t remotePortHigh = 0;
    uint16_t localPortLow = 0;
    uint16_t localPortHigh = 0;
    uint8_t serviceClass = 0; // 0 = any
    uint8_t excludeFlag = 0;  // 1: the excluded remote address never matches
    uint32_t excludedAddress = 0;
    uint32_t group = 0; // non-zero: counts each frame at most once per group
    // Set by the IPv6 rule command (41): the rule matches IPv6 frames only, and these
    // address conditions (the address flag bits) test their 128-bit addresses.
    bool ipv6Only = false;
    uint8_t address6Flags = 0;
    Ipv6Address remoteAddress6Low{};
    Ipv6Address remoteAddress6High{};
    Ipv6Address localAddress6Low{};
    Ipv6Address localAddress6High{};
    TrafficCounters counters;
};

// The IPv6 part of command 41's input, after the 56-byte rule record. Addresses are the 16
// bytes in network order (as written on the wire), compared as 128-bit numbers.
//
//   OFFSET  SIZE  MEANING
//        0     1  IPv6 address flags: 0x01 remote equal, 0x03 remote range, 0x10 local
//                 equal, 0x30 local range
//        1    16  remote address low (the address itself when equal)
//       17    16  remote address high
//       33    16  local address low
//       49    16  local address high
inline constexpr size_t kFilterRule6Size = 65;
// Reads the IPv6 part into a rule decoded from the 56-byte record and marks it IPv6-only.
void DecodeFilterRule6(std::span<const uint8_t, kFilterRule6Size> record, FilterRule& rule);
void EncodeFilterRule6(const FilterRule& rule, std::span<uint8_t, kFilterRule6Size> record);

// The 56-byte little-endian rule record the program sends (the counters are not part of it).
FilterRule DecodeFilterRule(std::span<const uint8_t, kFilterRuleSize> record);
void EncodeFilterRule(const FilterRule& rule, std::span<uint8_t, kFilterRuleSize> record);

// Everything about one frame that a rule can test.
struct FrameFacts {
    PacketSummary packet;
    LinkAddress source{};
    LinkAddress destination{};
    uint32_t adapterId = 0;
    bool socketProcessing = true;
};

// Whether the rule accepts the frame, group aside.
bool RuleMatches(const FilterRule& rule, const FrameFacts& frame);

// The totals and the rule array with its counters. Not thread-safe: the owner holds the
// counters lock around every call.
class TrafficAccounts {
public:
    // Totals count by arrival direction; foreign frames never reach them.
    void CountTotals(uint8_t arrivalDirection, uint32_t frameLength);
    // Offers the frame to every rule in index order; a rule of a group that has just matched
    // is skipped, so a group counts a frame at most once.
    void CountRules(const FrameFacts& frame, uint32_t frameLength);
    // The same, offering the frame only to the rules the adapter's index names for it (and
    // to every rule when the index cannot say). Counts the index holds back reach the rules
    // when it is settled.
    void CountRules(const FrameFacts& frame, uint32_t frameLength, RuleIndex& index);
    // Adds what the index held back to the rules' counters.
    void Settle(RuleIndex& index);

    // The new rule's index, or kRuleRejected when the list holds kMaxRules rules or the
    // array cannot grow.
    uint32_t AddRule(const FilterRule& rule);
    // Later rules move one index down; a bad index is ignored.
    void RemoveRule(uint32_t index);
    void ClearRules();
    void ResetAllCounters();
    // kTotalsIndex resets the totals; a bad index is ignored.
    void ResetCounters(uint32_t index);
    // Writes the totals and then each rule's counters, 16 bytes each, while a whole record
    // fits, and zeroes what it wrote. Answers the bytes written.
    size_t ReadAndResetCounters(uint8_t* buffer, size_t length);
    // The totals (kTotalsIndex) or one rule's counters; none for a bad index.
    std::optional<TrafficCounters> ReadCounters(uint32_t index) const;

    size_t RuleCount() const { return rules_.size(); }
    size_t Capacity() const { return capacity_; }
    const FilterRule& Rule(size_t index) const { return rules_[index]; }
    std::span<const FilterRule> Rules() const { return rules_; }
    const TrafficCounters& Totals() const { return totals_; }

private:
    void Count(FilterRule& rule, uint8_t direction, uint32_t frameLength);

    TrafficCounters totals_;
    std::vector<FilterRule> rules_;
    size_t capacity_ = 0;
};

} // namespace skv::capture
