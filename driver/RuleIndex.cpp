/*
 * Sorts rules into one list per direction and frame kind, so that a frame needs a single lookup.
 * Build and Append pass each rule to Add, which asks KindsOf for its lists and files it there as
 * always matching or as a step to walk. ListFor finds a frame's list, and Settle moves the list's
 * pending counts to its always-matching rules. Settling must come before any change: Clear
 * discards pending counts, and a newly appended rule would be credited with earlier frames.
 */
#include "driver/RuleIndex.h"

#include "driver/FilterRules.h"

#include <bit>
#include <new>

namespace skv::capture {

namespace {

// Direction byte (0x00 to 0x1F) to its slot in RuleIndex::kDirections, or -1.
constexpr std::array<int8_t, 32> kDirectionSlot = [] {
    std::array<int8_t, 32> slots{};
    // Direction 0 and combinations outside kDirections, such as 0x03, keep -1 and are not indexed.
    slots.fill(-1);
    for (size_t i = 0; i < RuleIndex::kDirections.size(); ++i)
        slots[RuleIndex::kDirections[i]] = int8_t(i);
    return slots;
}();

constexpr size_t kNegativeClassSlot = RuleIndex::kClassSlots - 1;

// The class slot of a frame's class byte, or -1 for classes the index leaves out.
int ClassSlot(uint8_t serviceClass) {
    if (serviceClass < kNegativeClassSlot)
        return serviceClass;
    if (serviceClass >= 0x80)
        return int(kNegativeClassSlot);
    return -1;
}

// There are 4 + 14 + 14 = 32 kinds, which fill the 32-bit mask exactly; one more kind would need a
// wider type here and in groupKinds_.
constexpr uint32_t Bit(size_t kind) {
    return uint32_t(1) << kind;
}

} // namespace

uint8_t FrameTestsOf(const FilterRule& r) {
    uint8_t tests = 0;
    if (r.linkAddressFlags & MATCH_LINK_SOURCE)
        tests |= rule_test::LinkSource;
    if (r.linkAddressFlags & MATCH_LINK_DESTINATION)
        tests |= rule_test::LinkDestination;
    // An IPv6-only rule always tests the frame's family with its addresses.
    if ((r.addressFlags & (MATCH_REMOTE_EQUAL | MATCH_LOCAL_EQUAL)) || r.ipv6Only)
        tests |= rule_test::Addresses;
    if (r.portFlags & (MATCH_REMOTE_EQUAL | MATCH_LOCAL_EQUAL))
        tests |= rule_test::Ports;
    if (r.excludeFlag == 1)
        tests |= rule_test::Exclusion;
    return tests;
}

uint32_t RuleIndex::KindsOf(const FilterRule& r, uint8_t direction) const {
    // Adapter 0 in a rule stands for every adapter.
    if (r.adapter != 0 && r.adapter != adapterId_)
        return 0;
    if ((r.directionMask & direction) == 0)
        return 0;
    const uint8_t mask = r.protocolMask;
    uint32_t kinds = 0;
    // Non-IPv4 frames meet only rules without address, port or class conditions.
    const bool unconditional =
        r.addressFlags == 0 && r.portFlags == 0 && r.serviceClass == 0 && !r.ipv6Only;
    if (unconditional && ((mask & PROTO_ARP) || mask == PROTO_ALL))
        kinds |= Bit(kKindArp);
    if (unconditional && mask == PROTO_ALL)
        kinds |= Bit(kKindNonIp);
    // Port conditions, and class conditions while classifying, need TCP or UDP.
    const bool classTested = socketProcessing_ && r.serviceClass != 0;
    const bool portless = r.portFlags == 0 && !classTested;
    if (portless && (mask & PROTO_ICMP))
        kinds |= Bit(kKindIcmp);
    if (portless && mask == PROTO_ALL)
        kinds |= Bit(kKindOtherIp);
    for (const auto& [bit, base] :
         {std::pair{PROTO_TCP, kKindTcp}, std::pair{PROTO_UDP, kKindUdp}}) {
        if ((mask & bit) == 0)
            continue;
        for (size_t slot = 0; slot < kClassSlots; ++slot) {
            // A tested class selects one slot: class 5 on TCP sets only bit 4 + 5 = 9. An untested
            // one sets all 14, including the negative slot, which no tested class may enter.
            const bool classOk =
                !classTested || (slot != kNegativeClassSlot && r.serviceClass == slot);
            if (classOk)
                kinds |= Bit(base + slot);
        }
    }
    return kinds;
}

bool RuleIndex::Add(const FilterRule& rule, uint16_t index) {
    std::array<uint32_t, kDirections.size()> kindsOf{};
    size_t count = 0;
    // Everything is counted before anything is stored, so a refusal leaves the lists untouched. A
    // TCP-only rule without a class, in all seven directions, costs 7 × 14 = 98 entries.
    for (size_t d = 0; d < kDirections.size(); ++d) {
        kindsOf[d] = KindsOf(rule, kDirections[d]);
        count += size_t(std::popcount(kindsOf[d]));
    }
    if (entries_ + count > kMaxRuleIndexEntries)
        return false;
    const uint8_t tests = FrameTestsOf(rule);
    std::array<uint32_t, kDirections.size()>* seen = nullptr;
    // A group's first use creates a zeroed entry. This or a push_back below can throw with the
    // rule half added, which is why callers clear the index on bad_alloc.
    if (rule.group != 0)
        seen = &groupKinds_[rule.group];
    for (size_t d = 0; d < kDirections.size(); ++d) {
        uint32_t kinds = kindsOf[d];
        // The loop shifts kinds down to zero, so the full mask is kept for the group record.
        const uint32_t added = kinds;
        for (size_t kind = 0; kinds != 0; ++kind, kinds >>= 1) {
            if ((kinds & 1) == 0)
                continue;
            List& list = lists_[d][kind];
            // Non-IPv4 frames are tested for link addresses only.
            const uint8_t left = uint8_t(tests & (kind < kKindIcmp ? rule_test::NonIp : 0xFF));
            // Only earlier rules count here. Once the group has a rule in this list, a later one
            // may be skipped, so it must be walked even with no tests left.
            const bool groupSeen = seen != nullptr && ((*seen)[d] & Bit(kind)) != 0;
            if (left == 0 && !groupSeen) {
                list.always.push_back(index);
                list.lastAlways = true;
            } else {
                // The group matched before this step is known if the previous rule always matches,
                // or if the list is still empty, when it is 0. After an always-matching rule of
                // group 7, groupBefore is 7.
                list.steps.push_back({rule.group, list.lastGroup, index, left,
                                      list.lastAlways || list.steps.empty()});
                list.lastAlways = false;
            }
            list.lastGroup = rule.group;
        }
        if (seen != nullptr)
            (*seen)[d] |= added;
    }
    entries_ += count;
    return true;
}

void RuleIndex::Build(std::span<const FilterRule> rules, uint32_t adapterId,
                      bool socketProcessing) {
    Clear();
    adapterId_ = adapterId;
    socketProcessing_ = socketProcessing;
    try {
        for (size_t i = 0; i < rules.size(); ++i) {
            if (i >= kMaxRules || !Add(rules[i], uint16_t(i))) {
                // Clear resets overBudget_, so the flag has to be set after it.
                Clear();
                overBudget_ = true;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        // overBudget_ stays false here, so the next Append tries a full build again.
        Clear();
        return;
    }
    valid_ = true;
}

void RuleIndex::Append(std::span<const FilterRule> rules, uint32_t index) {
    // Appending only lengthens the list, so a retry is left to the owner's next Build.
    if (overBudget_)
        return;
    if (!valid_ || index + 1 != rules.size()) {
        // Out of step (memory ran out before): start again from the whole list.
        Build(rules, adapterId_, socketProcessing_);
        return;
    }
    try {
        if (!Add(rules[index], uint16_t(index))) {
            Clear();
            overBudget_ = true;
        }
    } catch (const std::bad_alloc&) {
        Clear();
    }
}

void RuleIndex::Clear() {
    // adapterId_ and socketProcessing_ are kept, because Append may rebuild from them.
    for (auto& direction : lists_)
        for (auto& list : direction)
            list = List();
    // Swapping with an empty map releases the buckets too, which clear() need not do.
    std::unordered_map<uint32_t, std::array<uint32_t, kDirections.size()>>().swap(groupKinds_);
    entries_ = 0;
    valid_ = false;
    overBudget_ = false;
}

// The rules must be the ones the index was built from, in the same order. If 3 packets are
// pending, each always-matching rule gains 3; the reset then keeps a second call from adding them
// again.
void RuleIndex::Settle(std::span<FilterRule> rules) {
    for (auto& direction : lists_) {
        for (auto& list : direction) {
            if (list.pending == TrafficCounters{})
                continue;
            for (const uint16_t r : list.always) {
                TrafficCounters& c = rules[r].counters;
                c.packetsIn += list.pending.packetsIn;
                c.bytesIn += list.pending.bytesIn;
                c.packetsOut += list.pending.packetsOut;
                c.bytesOut += list.pending.bytesOut;
            }
            list.pending = {};
        }
    }
}

RuleIndex::List* RuleIndex::ListFor(const PacketSummary& p) {
    if (!valid_ || p.direction >= kDirectionSlot.size())
        return nullptr;
    const int d = kDirectionSlot[p.direction];
    if (d < 0)
        return nullptr;
    size_t kind;
    // IPv6 frames share the IP lists; the family test of IPv6-only rules is left to
    // rule_test::Addresses.
    if (!p.ipv4 && !p.ipv6) {
        kind = p.arp ? kKindArp : kKindNonIp;
    } else if (p.protocol == PROTO_TCP || p.protocol == PROTO_UDP) {
        const int slot = ClassSlot(p.serviceClass);
        if (slot < 0)
            return nullptr;
        // UDP with class 3 gives kind 18 + 3 = 21. Classes 13 to 127 have returned nullptr above.
        kind = (p.protocol == PROTO_TCP ? kKindTcp : kKindUdp) + size_t(slot);
    } else {
        kind = p.protocol == PROTO_ICMP ? kKindIcmp : kKindOtherIp;
    }
    return &lists_[size_t(d)][kind];
}

size_t RuleIndex::Entries() const {
    return entries_;
}

} // namespace skv::capture
