#include "program/engine/CounterList.h"

#include "driver/CaptureTypes.h"
#include "driver/FilterRules.h"
#include "program/diagrams/Diagram.h"
#include "program/engine/AdapterList.h"
#include "program/engine/CountManager.h"
#include "program/engine/DriverClient.h"
#include "program/filters/FilterSettings.h"

#include <algorithm>
#include <optional>

namespace skv {

namespace {

constexpr uint8_t kAllProtocols = 15;
constexpr uint8_t kAllDirections = 0x1F;
constexpr uint8_t kDirectionIn = 0x01;
constexpr uint8_t kDirectionOut = 0x02;

capture::FilterRule DefaultRule() {
    capture::FilterRule r;
    r.protocolMask = kAllProtocols;
    r.directionMask = kAllDirections;
    return r;
}

// Non-zero and distinct per diagram: the daemon counts a frame once per group.
uint32_t GroupOf(const TDiagram& diagram) {
    return diagram.ID > 0 ? static_cast<uint32_t>(diagram.ID) : 0x7FFFFFFFu;
}

bool HasHardwareAddress(const std::array<uint8_t, 8>& mac) {
    return std::any_of(mac.begin(), mac.begin() + 6, [](uint8_t b) { return b != 0; });
}

// An absent or empty list is one entry that restricts nothing; lists are walked from their
// last entry to their first.
template <typename Entry, typename List>
std::vector<std::optional<Entry>> Walk(const std::optional<List>& list) {
    std::vector<std::optional<Entry>> out;
    if (list)
        for (auto it = list->Entries().rbegin(); it != list->Entries().rend(); ++it)
            out.emplace_back(*it);
    if (out.empty())
        out.emplace_back(std::nullopt);
    return out;
}

// One address condition of a rule's record: none, an IPv4 entry or an IPv6 one.
struct TAddressCondition {
    std::optional<TIPEntry> V4;
    std::optional<TIP6Entry> V6;
};

// The IPv4 entries from the last to the first, then the IPv6 ones likewise. Only a list
// without entries of either family restricts nothing: an IPv6-only list must never become
// an IPv4 record without an address.
std::vector<TAddressCondition> WalkAddresses(const std::optional<TIPFilter>& list) {
    std::vector<TAddressCondition> out;
    if (list) {
        for (auto it = list->Entries().rbegin(); it != list->Entries().rend(); ++it)
            out.push_back({*it, std::nullopt});
        for (auto it = list->Entries6().rbegin(); it != list->Entries6().rend(); ++it)
            out.push_back({std::nullopt, *it});
    }
    if (out.empty())
        out.emplace_back();
    return out;
}

} // namespace

TCounterList::TCounterList(TCountManager& manager, TDriverClient& driver)
    : FManager(manager), FDriver(driver) {}

TCounterList::~TCounterList() {
    Clear();
}

bool TCounterList::Add(std::unique_ptr<TCounterInfo> counter) {
    if (counter->Index < 0) {
        capture::FilterRule rule =
            capture::DecodeFilterRule(std::span<const uint8_t, 56>(counter->Record));
        rule.group = GroupOf(*counter->Diagram);
        capture::EncodeFilterRule(rule, std::span<uint8_t, 56>(counter->Record));
        counter->Index = counter->Record6 ? FDriver.AddRule6(counter->Record, *counter->Record6)
                                          : FDriver.AddRule(counter->Record);
        // A record the daemon refused is not kept: it could count nothing, and keeping it
        // would part the list positions from the daemon's table.
        if (counter->Index < 0)
            return false;
    }
    FItems.push_back(std::move(counter));
    return true;
}

void TCounterList::Build(const TDiagram& diagram, TFilterSettings& filter,
                         std::vector<TPendingRecord>& out) const {
    const TAdapterList* adapters = FManager.AdapterList.get();
    if (!adapters || diagram.AdapterNo < 0 || diagram.AdapterNo > adapters->Count())
        return;
    const bool exclude = filter.ExcludeLocal();
    const bool services = FManager.SocketProcessingOn;
    const int k = diagram.AdapterNo;
    // "All adapters" is one record for any adapter while every adapter counts in it; else
    // one per adapter that does (tunnels, bridges and veth ports count where they cross the
    // machine's edge, not once more on their own).
    const bool anyAdapter = k == 0 && adapters->AllInAll();
    const auto wanted = [&](int i) { return k == 0 ? adapters->Items(i).InAll : i == k - 1; };
    const auto add = [&out](const capture::FilterRule& rule, TUserFilter* userRule) {
        out.push_back({rule, userRule});
    };
    // Frames from and to each gateway whose hardware address is known, the gateway's own
    // address excluded.
    const auto gatewayPairs = [&add](const TAdapter& adapter, const capture::FilterRule& base,
                                     TUserFilter* rule) {
        for (int i = 0; i < TAdapter::MaxGateways; ++i) {
            const uint32_t gateway = adapter.Gateways[i];
            if (gateway == 0)
                break;
            const auto& mac = adapter.GatewayMacs[i];
            if (!HasHardwareAddress(mac))
                continue;
            capture::FilterRule in = base;
            in.directionMask = kDirectionIn;
            in.linkAddressFlags = capture::MATCH_LINK_SOURCE;
            std::copy(mac.begin(), mac.begin() + 6, in.linkAddress1.begin());
            in.excludeFlag = 1;
            in.excludedAddress = TIPFilter::HostOrder(gateway);
            capture::FilterRule outRule = in;
            outRule.directionMask = kDirectionOut;
            outRule.linkAddressFlags = capture::MATCH_LINK_DESTINATION;
            std::copy(mac.begin(), mac.begin() + 6, outRule.linkAddress2.begin());
            add(in, rule);
            add(outRule, rule);
        }
    };

    if (filter.IsSimple()) {
        capture::FilterRule base = DefaultRule();
        if (services)
            base.serviceClass = static_cast<uint8_t>(filter.GetService() & 0xFF);
        if (!exclude && anyAdapter) {
            add(base, nullptr);
            return;
        }
        for (int i = 0; i < adapters->Count(); ++i) {
            if (!wanted(i))
                continue;
            if (!exclude) {
                capture::FilterRule c = base;
                c.adapter = adapters->Items(i).DriverId;
                add(c, nullptr);
                continue;
            }
            const TAdapter& a = adapters->Items(i);
            capture::FilterRule c = base;
            c.adapter = a.DriverId;
            if (a.IsWAN)
                add(c, nullptr);
            else
                gatewayPairs(a, c, nullptr);
        }
        return;
    }

    for (int i = 0; i < adapters->Count(); ++i) {
        if (!anyAdapter && !wanted(i))
            continue;
        const TAdapter& a = adapters->Items(i);
        for (int r = 0; r < filter.RuleCount(); ++r) {
            TUserFilter& rule = filter.Rules(r);
            // A list still waiting for a name counts nothing until it resolves.
            if (rule.MatchesNothing())
                continue;
            const auto addressesList = WalkAddresses(rule.IPFilter);
            const auto remotePorts = Walk<TPortEntry>(rule.PortRemoteFilter);
            const auto localPorts = Walk<TPortEntry>(rule.PortLocalFilter);
            for (const auto& local : localPorts)
                for (const auto& remote : remotePorts)
                    for (const auto& address : addressesList) {
                        capture::FilterRule c = DefaultRule();
                        if (exclude || !anyAdapter)
                            c.adapter = a.DriverId;
                        if (services)
                            c.serviceClass = static_cast<uint8_t>(rule.Service & 0xFF);
                        c.protocolMask = static_cast<uint8_t>(rule.Protocol);
                        if (address.V4) {
                            c.addressFlags = static_cast<uint8_t>(address.V4->Kind);
                            c.remoteAddressLow = TIPFilter::HostOrder(address.V4->First);
                            c.remoteAddressHigh = TIPFilter::HostOrder(address.V4->Second);
                        } else if (address.V6) {
                            // Matches IPv6 frames only, as an IPv4 address matches IPv4 ones.
                            c.ipv6Only = true;
                            c.address6Flags = static_cast<uint8_t>(address.V6->Kind);
                            c.remoteAddress6Low = address.V6->First;
                            c.remoteAddress6High = address.V6->Second;
                        }
                        c.portFlags = static_cast<uint8_t>((remote ? remote->Kind : 0) |
                                                           (local ? local->Kind : 0));
                        if (remote) {
                            c.remotePortLow = remote->First;
                            c.remotePortHigh = remote->Second;
                        }
                        if (local) {
                            c.localPortLow = local->First;
                            c.localPortHigh = local->Second;
                        }
                        if (exclude && !a.IsWAN)
                            gatewayPairs(a, c, &rule);
                        else
                            add(c, &rule);
                    }
        }
        if (!exclude && anyAdapter)
            break;
    }
}

int TCounterList::RecordsNeeded(const TDiagram& diagram, TFilterSettings& filter) const {
    std::vector<TPendingRecord> records;
    Build(diagram, filter, records);
    return static_cast<int>(records.size());
}

int TCounterList::FreeRecords(int32_t exceptId) const {
    int used = 0;
    for (const auto& c : FItems)
        if (exceptId == 0 || c->Diagram->ID != exceptId)
            ++used;
    return static_cast<int>(capture::kMaxRules) - used;
}

bool TCounterList::AddDiagram(TDiagram& diagram) {
    if (!diagram.Enabled || !diagram.FilterSettings || !FManager.DriverMode)
        return true;
    std::vector<TPendingRecord> records;
    Build(diagram, *diagram.FilterSettings, records);
    // A filter counts whole or not at all: a part of its records would count a part of its
    // traffic, silently.
    if (static_cast<int>(records.size()) > FreeRecords(0))
        return false;
    for (const TPendingRecord& r : records) {
        auto c = std::make_unique<TCounterInfo>();
        capture::EncodeFilterRule(r.Rule, std::span<uint8_t, 56>(c->Record));
        if (r.Rule.ipv6Only) {
            c->Record6.emplace();
            capture::EncodeFilterRule6(r.Rule, *c->Record6);
        }
        c->Diagram = &diagram;
        c->Rule = r.UserRule;
        if (!Add(std::move(c))) {
            RemoveDiagram(diagram);
            return false;
        }
    }
    return true;
}

void TCounterList::RemoveDiagram(TDiagram& diagram) {
    std::vector<int> removed;
    for (int i = Count() - 1; i >= 0; --i) {
        if (FItems[i]->Diagram != &diagram)
            continue;
        if (FItems[i]->Index >= 0) {
            FDriver.RemoveRule(FItems[i]->Index);
            removed.push_back(FItems[i]->Index);
        }
        FItems.erase(FItems.begin() + i);
    }
    if (removed.empty())
        return;
    // The daemon closes each gap: a later record moves down once per removed record below it.
    std::sort(removed.begin(), removed.end());
    for (auto& c : FItems) {
        const auto below = std::lower_bound(removed.begin(), removed.end(), c->Index);
        c->Index -= static_cast<int>(below - removed.begin());
    }
}

void TCounterList::RefreshCounters() {
    // Counts are deltas: a counter that got nothing on this read adds nothing (what the
    // daemon did not deliver stays there and arrives on a later read).
    for (auto& c : FItems)
        c->PacketsIn = c->BytesIn = c->PacketsOut = c->BytesOut = 0;
    if (!FDriver.ReadCounters(FReply))
        return;
    FTotals = FReply[0];
    bool shortReply = false;
    for (auto& c : FItems) {
        const size_t at = static_cast<size_t>(c->Index) + 1;
        if (at >= FReply.size()) {
            shortReply = true;
            break;
        }
        c->PacketsIn = FReply[at][0];
        c->BytesIn = FReply[at][1];
        c->PacketsOut = FReply[at][2];
        c->BytesOut = FReply[at][3];
    }
    if (shortReply)
        FDriver.GrowReplyBuffer();
}

TDriverCounts TCounterList::TakeDiagramCounts(TDiagram& diagram) {
    TDriverCounts sum;
    for (auto& c : FItems) {
        if (c->Diagram != &diagram)
            continue;
        sum.PacketsIn += c->PacketsIn;
        sum.BytesIn += c->BytesIn;
        sum.PacketsOut += c->PacketsOut;
        sum.BytesOut += c->BytesOut;
        if (c->Rule) {
            TRuleTraffic& t = c->Rule->PendingTraffic;
            t.BytesIn += c->BytesIn;
            t.BytesOut += c->BytesOut;
            t.PacketsIn += c->PacketsIn;
            t.PacketsOut += c->PacketsOut;
        }
        // Taken once: a second update in the same tick adds nothing.
        c->PacketsIn = c->BytesIn = c->PacketsOut = c->BytesOut = 0;
    }
    diagram.StatBytesIn += sum.BytesIn;
    diagram.StatBytesOut += sum.BytesOut;
    diagram.StatPacketsIn += sum.PacketsIn;
    diagram.StatPacketsOut += sum.PacketsOut;
    return sum;
}

void TCounterList::ResetValues() {
    FDriver.ResetCounters();
    FTotals = {};
    for (auto& c : FItems)
        c->PacketsIn = c->BytesIn = c->PacketsOut = c->BytesOut = 0;
}

void TCounterList::Clear() {
    while (!FItems.empty()) {
        if (FItems.back()->Index >= 0)
            FDriver.RemoveRule(FItems.back()->Index);
        FItems.pop_back();
    }
}

} // namespace skv
