/*
 * Converts filter rules to and from their wire records, tests frames against them and keeps the
 * totals and per-rule counters. A frame is counted either by offering it to the whole rule array
 * through RuleMatches, or by walking a RuleIndex list whose steps name the tests still open for
 * that frame. Both paths must reach the same verdict, so a change to a condition in RuleMatches
 * has to be carried into FrameTestsPass as well. The indexed path may hold counts back in the
 * index until Settle moves them into the rules.
 */
#include "driver/FilterRules.h"

#include <algorithm>
#include <new>

namespace skv::capture {

namespace {

// Byte offsets of the rule record.
constexpr size_t kOffAdapter = 0;
constexpr size_t kOffProtocolMask = 4;
constexpr size_t kOffDirectionMask = 5;
constexpr size_t kOffLinkFlags = 6;
constexpr size_t kOffLinkAddress1 = 7;
constexpr size_t kOffLinkAddress2 = 13;
constexpr size_t kOffAddressFlags = 19;
constexpr size_t kOffRemoteAddressLow = 20;
constexpr size_t kOffRemoteAddressHigh = 24;
constexpr size_t kOffLocalAddressLow = 28;
constexpr size_t kOffLocalAddressHigh = 32;
constexpr size_t kOffPortFlags = 36;
// Byte 37, between the port flags and this field, belongs to no field.
constexpr size_t kOffRemotePortLow = 38;
constexpr size_t kOffRemotePortHigh = 40;
constexpr size_t kOffLocalPortLow = 42;
constexpr size_t kOffLocalPortHigh = 44;
constexpr size_t kOffServiceClass = 46;
constexpr size_t kOffExcludeFlag = 47;
constexpr size_t kOffExcludedAddress = 48;
constexpr size_t kOffGroup = 52;

// An equality or range test selected by a flags byte; the remote and local halves use the
// low and high nibble.
bool WithinCondition(uint8_t flags, uint8_t equalBit, uint8_t rangeBits, uint32_t value,
                     uint32_t low, uint32_t high) {
    // The range bits contain the equal bit (0x03 and 0x01), so the range has to be tested first or
    // it would be taken for equality. Flags 0x13 mean a remote range and a local equality. Both
    // bounds are inclusive, and a low above the high matches nothing.
    if ((flags & rangeBits) == rangeBits)
        return value >= low && value <= high;
    if (flags & equalBit)
        return value == low;
    return true;
}

bool WithinCondition6(uint8_t flags, uint8_t equalBit, uint8_t rangeBits, const Ipv6Address& value,
                      const Ipv6Address& low, const Ipv6Address& high) {
    // Addresses are in network order, most significant byte first, so comparing them in byte order
    // compares them as 128-bit numbers.
    if ((flags & rangeBits) == rangeBits)
        return value >= low && value <= high;
    if (flags & equalBit)
        return value == low;
    return true;
}

// The address tests of a rule on an IP frame: IPv4 conditions fail on IPv6 frames, an
// IPv6-only rule fails on everything else.
bool AddressesPass(const FilterRule& r, const PacketSummary& p) {
    // An IPv6-only rule that also carries an IPv4 address condition matches nothing, as no frame
    // can meet both.
    if (r.ipv6Only)
        return p.ipv6 &&
               WithinCondition6(r.address6Flags, MATCH_REMOTE_EQUAL, MATCH_REMOTE_RANGE,
                                p.remoteAddress6, r.remoteAddress6Low, r.remoteAddress6High) &&
               WithinCondition6(r.address6Flags, MATCH_LOCAL_EQUAL, MATCH_LOCAL_RANGE,
                                p.localAddress6, r.localAddress6Low, r.localAddress6High) &&
               (r.addressFlags & (MATCH_REMOTE_EQUAL | MATCH_LOCAL_EQUAL)) == 0;
    // A rule without IPv4 address conditions still accepts IPv6 frames. Looking at the equal bits
    // is enough, since a range sets them too.
    if (p.ipv6)
        return (r.addressFlags & (MATCH_REMOTE_EQUAL | MATCH_LOCAL_EQUAL)) == 0;
    return WithinCondition(r.addressFlags, MATCH_REMOTE_EQUAL, MATCH_REMOTE_RANGE, p.remoteAddress,
                           r.remoteAddressLow, r.remoteAddressHigh) &&
           WithinCondition(r.addressFlags, MATCH_LOCAL_EQUAL, MATCH_LOCAL_RANGE, p.localAddress,
                           r.localAddressLow, r.localAddressHigh);
}

bool ProtocolAccepted(uint8_t mask, uint8_t protocolBit) {
    if (protocolBit == PROTO_ICMP || protocolBit == PROTO_TCP || protocolBit == PROTO_UDP)
        return (mask & protocolBit) != 0;
    // Other IP protocols have no mask bit of their own, so only a mask for every frame takes them:
    // 0x07 accepts ICMP, TCP and UDP but nothing else.
    return mask == PROTO_ALL;
}

bool NonIpMatches(const FilterRule& r, const PacketSummary& p) {
    if (r.ipv6Only)
        return false;
    // ARP needs its bit, other non-IP frames the full mask. Such frames have no address, port or
    // class, so a rule with a condition on one of these rejects them. The class condition counts
    // here even while classification is off, unlike for IP frames.
    const bool protocolOk = (p.arp && (r.protocolMask & PROTO_ARP)) || r.protocolMask == PROTO_ALL;
    return protocolOk && r.addressFlags == 0 && r.portFlags == 0 && r.serviceClass == 0;
}

// The rule's frame-dependent tests (rule_test bits) on a frame whose adapter, direction,
// protocol and class the rule is known to accept; inlined into the indexed walk, where they
// run for every step.
[[gnu::always_inline]] inline bool FrameTestsPass(const FilterRule& r, uint8_t tests,
                                                  const FrameFacts& frame) {
    const PacketSummary& p = frame.packet;
    if ((tests & rule_test::LinkSource) && frame.source != r.linkAddress1)
        return false;
    if ((tests & rule_test::LinkDestination) && frame.destination != r.linkAddress2)
        return false;
    if ((tests & rule_test::Addresses) && !AddressesPass(r, p))
        return false;
    // RuleMatches also demands TCP or UDP at this point; here the rule's acceptance of the
    // protocol is already settled.
    if ((tests & rule_test::Ports) &&
        (!WithinCondition(r.portFlags, MATCH_REMOTE_EQUAL, MATCH_REMOTE_RANGE, p.remotePort,
                          r.remotePortLow, r.remotePortHigh) ||
         !WithinCondition(r.portFlags, MATCH_LOCAL_EQUAL, MATCH_LOCAL_RANGE, p.localPort,
                          r.localPortLow, r.localPortHigh)))
        return false;
    if ((tests & rule_test::Exclusion) && !p.ipv6 && p.remoteAddress == r.excludedAddress)
        return false;
    return true;
}

} // namespace

// Takes the bytes as they come, without checking flags or ranges. Fields the record lacks keep
// their defaults, so the rule starts with zero counters and is not IPv6-only until
// DecodeFilterRule6 marks it.
FilterRule DecodeFilterRule(std::span<const uint8_t, kFilterRuleSize> rec) {
    const uint8_t* p = rec.data();
    FilterRule r;
    r.adapter = GetLe32(p + kOffAdapter);
    r.protocolMask = p[kOffProtocolMask];
    r.directionMask = p[kOffDirectionMask];
    r.linkAddressFlags = p[kOffLinkFlags];
    std::copy_n(p + kOffLinkAddress1, r.linkAddress1.size(), r.linkAddress1.begin());
    std::copy_n(p + kOffLinkAddress2, r.linkAddress2.size(), r.linkAddress2.begin());
    r.addressFlags = p[kOffAddressFlags];
    r.remoteAddressLow = GetLe32(p + kOffRemoteAddressLow);
    r.remoteAddressHigh = GetLe32(p + kOffRemoteAddressHigh);
    r.localAddressLow = GetLe32(p + kOffLocalAddressLow);
    r.localAddressHigh = GetLe32(p + kOffLocalAddressHigh);
    r.portFlags = p[kOffPortFlags];
    r.remotePortLow = GetLe16(p + kOffRemotePortLow);
    r.remotePortHigh = GetLe16(p + kOffRemotePortHigh);
    r.localPortLow = GetLe16(p + kOffLocalPortLow);
    r.localPortHigh = GetLe16(p + kOffLocalPortHigh);
    r.serviceClass = p[kOffServiceClass];
    r.excludeFlag = p[kOffExcludeFlag];
    r.excludedAddress = GetLe32(p + kOffExcludedAddress);
    r.group = GetLe32(p + kOffGroup);
    return r;
}

void EncodeFilterRule(const FilterRule& r, std::span<uint8_t, kFilterRuleSize> rec) {
    uint8_t* p = rec.data();
    // Clears byte 37, which no field below writes.
    std::fill(rec.begin(), rec.end(), uint8_t(0));
    PutLe32(p + kOffAdapter, r.adapter);
    p[kOffProtocolMask] = r.protocolMask;
    p[kOffDirectionMask] = r.directionMask;
    p[kOffLinkFlags] = r.linkAddressFlags;
    std::copy(r.linkAddress1.begin(), r.linkAddress1.end(), p + kOffLinkAddress1);
    std::copy(r.linkAddress2.begin(), r.linkAddress2.end(), p + kOffLinkAddress2);
    p[kOffAddressFlags] = r.addressFlags;
    PutLe32(p + kOffRemoteAddressLow, r.remoteAddressLow);
    PutLe32(p + kOffRemoteAddressHigh, r.remoteAddressHigh);
    PutLe32(p + kOffLocalAddressLow, r.localAddressLow);
    PutLe32(p + kOffLocalAddressHigh, r.localAddressHigh);
    p[kOffPortFlags] = r.portFlags;
    PutLe16(p + kOffRemotePortLow, r.remotePortLow);
    PutLe16(p + kOffRemotePortHigh, r.remotePortHigh);
    PutLe16(p + kOffLocalPortLow, r.localPortLow);
    PutLe16(p + kOffLocalPortHigh, r.localPortHigh);
    p[kOffServiceClass] = r.serviceClass;
    p[kOffExcludeFlag] = r.excludeFlag;
    PutLe32(p + kOffExcludedAddress, r.excludedAddress);
    PutLe32(p + kOffGroup, r.group);
}

void DecodeFilterRule6(std::span<const uint8_t, kFilterRule6Size> rec, FilterRule& r) {
    const uint8_t* p = rec.data();
    r.ipv6Only = true;
    r.address6Flags = p[0];
    Ipv6Address* fields[] = {&r.remoteAddress6Low, &r.remoteAddress6High, &r.localAddress6Low,
                             &r.localAddress6High};
    // The array follows the record's order, which puts the four addresses at offsets 1, 17, 33 and
    // 49.
    for (size_t i = 0; i < 4; ++i)
        std::copy_n(p + 1 + 16 * i, 16, fields[i]->begin());
}

void EncodeFilterRule6(const FilterRule& r, std::span<uint8_t, kFilterRule6Size> rec) {
    uint8_t* p = rec.data();
    p[0] = r.address6Flags;
    const Ipv6Address* fields[] = {&r.remoteAddress6Low, &r.remoteAddress6High, &r.localAddress6Low,
                                   &r.localAddress6High};
    // Flags and addresses fill all 1 + 4 * 16 = 65 bytes, so no clearing is needed. The IPv6-only
    // mark is not stored; decoding sets it again.
    for (size_t i = 0; i < 4; ++i)
        std::copy(fields[i]->begin(), fields[i]->end(), p + 1 + 16 * i);
}

// Every condition must hold, and the first that fails ends the test. The adapter, direction and
// link address tests come before the split by protocol, so they bind ARP and other non-IP frames
// too.
bool RuleMatches(const FilterRule& r, const FrameFacts& frame) {
    const PacketSummary& p = frame.packet;
    if (r.adapter != 0 && r.adapter != frame.adapterId)
        return false;
    if ((r.directionMask & p.direction) == 0)
        return false;
    if ((r.linkAddressFlags & MATCH_LINK_SOURCE) && frame.source != r.linkAddress1)
        return false;
    if ((r.linkAddressFlags & MATCH_LINK_DESTINATION) && frame.destination != r.linkAddress2)
        return false;
    if (!p.ipv4 && !p.ipv6)
        return NonIpMatches(r, p);
    if (!ProtocolAccepted(r.protocolMask, p.protocol))
        return false;
    if (!AddressesPass(r, p))
        return false;
    const bool portful = p.protocol == PROTO_TCP || p.protocol == PROTO_UDP;
    // Any non-zero flags byte restricts the rule to TCP and UDP, because other frames have no
    // ports to compare.
    if (r.portFlags != 0) {
        if (!portful)
            return false;
        if (!WithinCondition(r.portFlags, MATCH_REMOTE_EQUAL, MATCH_REMOTE_RANGE, p.remotePort,
                             r.remotePortLow, r.remotePortHigh) ||
            !WithinCondition(r.portFlags, MATCH_LOCAL_EQUAL, MATCH_LOCAL_RANGE, p.localPort,
                             r.localPortLow, r.localPortHigh))
            return false;
    }
    if (frame.socketProcessing && r.serviceClass != 0) {
        // The frame's class is a signed byte: "not detected" (0xFF) equals no rule's class.
        if (!portful || int(int8_t(p.serviceClass)) != int(r.serviceClass))
            return false;
    }
    // Only the value 1 turns the exclusion on. The excluded address is an IPv4 one, so IPv6 frames
    // are never excluded.
    if (r.excludeFlag == 1 && !p.ipv6 && p.remoteAddress == r.excludedAddress)
        return false;
    return true;
}

// Broadcasts are counted here with their direction, while the per-rule counters leave them out.
void TrafficAccounts::CountTotals(uint8_t arrivalDirection, uint32_t frameLength) {
    if (arrivalDirection & (DIR_IN | DIR_IN_BROADCAST))
        totals_.AddIn(frameLength);
    else if (arrivalDirection & (DIR_OUT | DIR_OUT_BROADCAST))
        totals_.AddOut(frameLength);
}

// Tests the plain in and out bits only. A rule may match a broadcast or foreign frame through its
// direction mask, yet its counters stay as they are.
void TrafficAccounts::Count(FilterRule& rule, uint8_t direction, uint32_t frameLength) {
    if (direction & DIR_IN)
        rule.counters.AddIn(frameLength);
    else if (direction & DIR_OUT)
        rule.counters.AddOut(frameLength);
}

void TrafficAccounts::CountRules(const FrameFacts& frame, uint32_t frameLength) {
    // Holds the group of the latest matching rule. With groups 7, 7, 0 and a frame that fits all
    // three, the first rule counts, the second is skipped, and the third counts and sets this back
    // to 0. A rule that does not match leaves it alone, and rules of group 0 are never skipped.
    uint32_t lastGroup = 0;
    for (auto& rule : rules_) {
        if (rule.group != 0 && rule.group == lastGroup)
            continue;
        if (!RuleMatches(rule, frame))
            continue;
        Count(rule, frame.packet.direction, frameLength);
        // Even an uncounted broadcast uses up its group's turn.
        lastGroup = rule.group;
    }
}

void TrafficAccounts::CountRules(const FrameFacts& frame, uint32_t frameLength, RuleIndex& index) {
    // An index prepared for the other classification setting would apply the wrong class tests, so
    // the full walk is used then, as it is when the index has no list for the packet. Step numbers
    // are positions in rules_, so the index must reflect the present rule order.
    RuleIndex::List* list =
        index.SocketProcessing() == frame.socketProcessing ? index.ListFor(frame.packet) : nullptr;
    if (list == nullptr) {
        CountRules(frame, frameLength);
        return;
    }
    // A rule left out of the list could not have matched, so it would not have moved the
    // last matched group either: the walk counts exactly what the full one does.
    auto walk = [&](auto count) {
        uint32_t lastGroup = 0;
        for (const RuleIndex::Step& s : list->steps) {
            // The step brings the group that counts as last matched at this point, replacing what
            // the walk remembered from its own steps.
            if (s.knownBefore)
                lastGroup = s.groupBefore;
            if (s.group != 0 && s.group == lastGroup)
                continue;
            // With no tests left the step matches outright, without running any frame test.
            if (s.tests != 0 && !FrameTestsPass(rules_[s.rule], s.tests, frame))
                continue;
            count(rules_[s.rule].counters);
            lastGroup = s.group;
        }
        // One count per frame goes into pending on behalf of the rules in always, instead of one
        // for each of them. It is added at most once however many steps matched.
        if (!list->always.empty())
            count(list->pending);
    };
    // The direction is chosen once, ahead of the loop, with in taking precedence over out just as
    // in Count.
    const uint8_t direction = frame.packet.direction;
    if (direction & DIR_IN)
        walk([&](TrafficCounters& c) { c.AddIn(frameLength); });
    else if (direction & DIR_OUT)
        walk([&](TrafficCounters& c) { c.AddOut(frameLength); });
    else
        walk([](TrafficCounters&) {}); // uncounted, but groups still take their turn
}

// Until this runs, the rules' counters lack what the index holds back, so it belongs before
// reading or resetting them and before rules change position.
void TrafficAccounts::Settle(RuleIndex& index) {
    index.Settle(rules_);
}

uint32_t TrafficAccounts::AddRule(const FilterRule& rule) {
    if (rules_.size() >= kMaxRules)
        return kRuleRejected;
    // The limit kept in capacity_ rises in steps of kRuleGrowth, from 0 for the first rule. The
    // larger array is built aside and swapped in, so a failed allocation leaves the present rules
    // and their counters untouched.
    if (rules_.size() == capacity_) {
        try {
            std::vector<FilterRule> grown;
            grown.reserve(capacity_ + kRuleGrowth);
            grown.assign(rules_.begin(), rules_.end());
            rules_.swap(grown);
            capacity_ += kRuleGrowth;
        } catch (const std::bad_alloc&) {
            // The capacity stays; the rule is refused below.
        }
    }
    // True only after a failed growth. Past this check the reserved storage has room, so push_back
    // does not have to allocate outside the try block.
    if (rules_.size() >= capacity_)
        return kRuleRejected;
    FilterRule added = rule;
    // Counters that came with the caller's copy are dropped; a new rule starts from zero.
    added.counters = {};
    rules_.push_back(added);
    return uint32_t(rules_.size() - 1);
}

// Erasing keeps the order of the remaining rules, on which group counting depends, but lowers
// later indexes: with rules 0, 1, 2, removing 1 turns 2 into 1. The reserved storage stays for
// later additions.
void TrafficAccounts::RemoveRule(uint32_t index) {
    if (index < rules_.size())
        rules_.erase(rules_.begin() + ptrdiff_t(index));
}

void TrafficAccounts::ClearRules() {
    // Swapping with an empty vector gives the storage back, which clear() would not do. The limit
    // must drop to 0 with it, or AddRule would skip its guarded growth.
    std::vector<FilterRule>().swap(rules_);
    capacity_ = 0;
}

// Counts still held back in an index are not reached here and would be added by the next Settle.
void TrafficAccounts::ResetAllCounters() {
    totals_ = {};
    for (auto& rule : rules_)
        rule.counters = {};
}

void TrafficAccounts::ResetCounters(uint32_t index) {
    if (index == kTotalsIndex)
        totals_ = {};
    else if (index < rules_.size())
        rules_[index].counters = {};
}

// Each counter is zeroed only after it has been written out, so what does not fit is kept. With 40
// bytes and 16-byte records, the totals and the first rule are taken, 32 is returned, and later
// rules keep their counts. A null or too short buffer resets nothing.
size_t TrafficAccounts::ReadAndResetCounters(uint8_t* buffer, size_t length) {
    if (buffer == nullptr || length < kCountersRecordSize)
        return 0;
    size_t written = 0;
    auto take = [&](TrafficCounters& c) {
        EncodeCounters(c, buffer + written);
        written += kCountersRecordSize;
        c = {};
    };
    take(totals_);
    for (auto& rule : rules_) {
        if (length - written < kCountersRecordSize)
            break;
        take(rule.counters);
    }
    return written;
}

// Returns a copy and leaves the counters running, unlike ReadAndResetCounters.
std::optional<TrafficCounters> TrafficAccounts::ReadCounters(uint32_t index) const {
    if (index == kTotalsIndex)
        return totals_;
    if (index < rules_.size())
        return rules_[index].counters;
    return std::nullopt;
}

} // namespace skv::capture
