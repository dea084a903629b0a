// Which rules can match a frame, worked out once per adapter instead of for every frame. A
// frame's adapter, direction, protocol and service class decide most of a rule's tests; only
// link addresses, addresses, ports and the excluded address need the frame itself. For each
// direction and kind of frame (non-IPv4 ARP or other, ICMP, other IPv4 protocols, TCP or UDP
// by service class) the index keeps the rules that pass the decided tests, in index order, so
// that walking one list with the group rule counts exactly what walking every rule would.
//
// Within a list, a rule with no test left on the frame whose group no earlier rule of the
// list shares (or that has no group) matches every frame of the list and is never skipped:
// such rules are not walked at all. The list counts its frames once, and those counts are
// added to each such rule when the counters are settled, which the owner does before any
// counter is read or reset and before the rules change.
#pragma once

#include "driver/CaptureTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace skv::capture {

struct FilterRule;
struct PacketSummary;

// The tests of a rule that depend on the frame's own bytes, as bits.
namespace rule_test {
inline constexpr uint8_t LinkSource = 0x01;
inline constexpr uint8_t LinkDestination = 0x02;
inline constexpr uint8_t Addresses = 0x04;
inline constexpr uint8_t Ports = 0x08;
inline constexpr uint8_t Exclusion = 0x10;
// All a non-IPv4 frame is tested for: such rules have no address or port conditions, and
// the excluded address applies to IPv4 only.
inline constexpr uint8_t NonIp = LinkSource | LinkDestination;
} // namespace rule_test

// The rule's frame-dependent tests.
uint8_t FrameTestsOf(const FilterRule& rule);

class RuleIndex {
public:
    // A rule that has to be walked: it has tests left, or its group may have matched before.
    struct Step {
        uint32_t group = 0;
        uint32_t groupBefore = 0; // the last matched group here, when known in advance
        uint16_t rule = 0;        // index in the rule list
        uint8_t tests = 0;        // rule_test bits still to check on the frame
        bool knownBefore = false; // the rule before it in the list always matches
    };
    struct List {
        std::vector<Step> steps;
        std::vector<uint16_t> always; // rules that match every frame of the list
        TrafficCounters pending;      // frames of the list not yet added to those rules
        // The list's last rule, for appending.
        uint32_t lastGroup = 0;
        bool lastAlways = false;
    };

    // Frames whose direction is one of these (the ones classification gives) are indexed.
    static constexpr std::array<uint8_t, 7> kDirections{0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x10};
    // Frame kinds: two non-IPv4, two IPv4 without ports, and TCP and UDP by class slot.
    static constexpr size_t kKindArp = 0;
    static constexpr size_t kKindNonIp = 1;
    static constexpr size_t kKindIcmp = 2;
    static constexpr size_t kKindOtherIp = 3;
    static constexpr size_t kKindTcp = 4;
    // Class slots: 0 to 12 for the classes themselves, 13 for classes read as a negative
    // byte (equal to no rule's class). Classes 13 to 127 are not indexed.
    static constexpr size_t kClassSlots = 14;
    static constexpr size_t kKindUdp = kKindTcp + kClassSlots;
    static constexpr size_t kKinds = kKindUdp + kClassSlots;

    // Builds the lists for one adapter from the whole rule list. On failure to get memory, or
    // beyond kMaxRuleIndexEntries, the index is left invalid (the caller then walks every
    // rule). Settle first.
    void Build(std::span<const FilterRule> rules, uint32_t adapterId, bool socketProcessing);
    // Adds the rule that was just appended at index to the lists it belongs to. Settle first.
    void Append(std::span<const FilterRule> rules, uint32_t index);
    // Drops the lists and their memory; the index is invalid until the next Build. Settle
    // first.
    void Clear();
    // Adds the pending counts of every list to the rules that match all its frames.
    void Settle(std::span<FilterRule> rules);

    bool Valid() const { return valid_; }
    bool SocketProcessing() const { return socketProcessing_; }
    // The list for a classified frame, or nullptr when the frame is not indexed.
    List* ListFor(const PacketSummary& packet);
    // Rules over all lists, walked or not.
    size_t Entries() const;

private:
    // The kinds (as bits) of frames in the given direction that the rule can match.
    uint32_t KindsOf(const FilterRule& rule, uint8_t direction) const;
    // False, with nothing added, when the rule would take the index beyond its budget.
    bool Add(const FilterRule& rule, uint16_t index);

    bool valid_ = false;
    bool overBudget_ = false; // stays without lists until the rules are rebuilt
    size_t entries_ = 0;
    bool socketProcessing_ = true;
    uint32_t adapterId_ = 0;
    std::array<std::array<List, kKinds>, kDirections.size()> lists_;
    // For each non-zero group, the lists (direction × kKinds + kind) that hold one of its
    // rules: a later rule of the group there may be skipped.
    std::unordered_map<uint32_t, std::array<uint32_t, kDirections.size()>> groupKinds_;
};

} // namespace skv::capture
