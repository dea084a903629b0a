// Totals, filter rules with their group rule, and counter reading.
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace skv::capture::test {
namespace {

// Drives the capture core with hand-built frames and checks what its counters then hold. Most
// tests add rules, send frames through CoreHarness and read the result back by rule index, or
// under kTotalsIndex for the totals. The order of the rules matters, since a rule's index is its
// place in the list and a match can stop a later rule of the same group from counting. The first
// two CounterAccess tests send their traffic first and then work through one counter lock; the
// last feeds TrafficAccounts directly, without a frame.
const Endpoint kLocal{kOwnMac, Ip(10, 0, 0, 1), 40000};
const Endpoint kWeb{kPeerMac, Ip(192, 0, 2, 7), 80};

// The two masks must be set: a default rule matches nothing, as the "all zeros" case below shows.
// Group 0 means no group, so several such rules can all count the same frame.
FilterRule AcceptAll(uint32_t group = 0) {
    FilterRule r;
    r.protocolMask = PROTO_ALL;
    r.directionMask = DIR_ALL;
    r.group = group;
    return r;
}

TEST(FilterRuleRecord, FieldsSitAtTheirOffsets) {
    // Each byte holds its offset plus one, so an expected value names the place it was read from.
    // For example remotePortLow 0x2827 comes from bytes 38 and 39 (0x27 and 0x28), low byte first.
    // Two swapped or shifted fields cannot pass by accident.
    std::array<uint8_t, kFilterRuleSize> rec{};
    std::iota(rec.begin(), rec.end(), uint8_t(1));
    // No field of the decoded rule carries this byte, so the encoder could not restore another
    // value here and the whole-record comparison at the end would fail.
    rec[37] = 0; // reserved
    const FilterRule r = DecodeFilterRule(rec);
    EXPECT_EQ(r.adapter, 0x04030201u);
    EXPECT_EQ(r.protocolMask, 5);
    EXPECT_EQ(r.directionMask, 6);
    EXPECT_EQ(r.linkAddressFlags, 7);
    EXPECT_EQ(r.linkAddress1, (LinkAddress{8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(r.linkAddress2, (LinkAddress{14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(r.addressFlags, 20);
    EXPECT_EQ(r.remoteAddressLow, 0x18171615u);
    EXPECT_EQ(r.remoteAddressHigh, 0x1C1B1A19u);
    EXPECT_EQ(r.localAddressLow, 0x201F1E1Du);
    EXPECT_EQ(r.localAddressHigh, 0x24232221u);
    EXPECT_EQ(r.portFlags, 37);
    EXPECT_EQ(r.remotePortLow, 0x2827);
    EXPECT_EQ(r.remotePortHigh, 0x2A29);
    EXPECT_EQ(r.localPortLow, 0x2C2B);
    EXPECT_EQ(r.localPortHigh, 0x2E2D);
    EXPECT_EQ(r.serviceClass, 47);
    EXPECT_EQ(r.excludeFlag, 48);
    EXPECT_EQ(r.excludedAddress, 0x34333231u);
    EXPECT_EQ(r.group, 0x38373635u);

    // The way back is compared as a whole record, which also catches bytes the field checks above
    // do not name.
    std::array<uint8_t, kFilterRuleSize> back{};
    EncodeFilterRule(r, back);
    EXPECT_EQ(back, rec);
}

TEST(RuleMatching, EachConditionOnASentWebSegment) {
    // The frame: this machine's SYN from 10.0.0.1:40000 to 192.0.2.7:80, class http.
    using Edit = std::function<void(FilterRule&)>;
    // `edit` changes a rule that accepts everything, so a row normally tests one condition by
    // itself; "all zeros" replaces the whole rule instead. In the flag bytes the low digit
    // concerns the remote side and the high digit the local side: 1 compares with the low field
    // alone, 3 takes low and high as a range.
    struct Case {
        const char* name;
        Edit edit;
        bool counted;
    } cases[] = {
        {"all", [](FilterRule&) {}, true},
        {"all zeros", [](FilterRule& r) { r = {}; }, false},
        {"this adapter", [](FilterRule& r) { r.adapter = kAdapterId; }, true},
        {"another adapter", [](FilterRule& r) { r.adapter = kAdapterId + 1; }, false},
        {"direction in", [](FilterRule& r) { r.directionMask = DIR_IN; }, false},
        {"direction out", [](FilterRule& r) { r.directionMask = DIR_OUT; }, true},
        {"link source", [](FilterRule& r) { r.linkAddressFlags = 0x01, r.linkAddress1 = kOwnMac; },
         true},
        {"other link source",
         [](FilterRule& r) { r.linkAddressFlags = 0x01, r.linkAddress1 = kPeerMac; }, false},
        {"link destination",
         [](FilterRule& r) { r.linkAddressFlags = 0x02, r.linkAddress2 = kPeerMac; }, true},
        {"tcp", [](FilterRule& r) { r.protocolMask = PROTO_TCP; }, true},
        {"udp and icmp", [](FilterRule& r) { r.protocolMask = PROTO_UDP | PROTO_ICMP; }, false},
        {"remote equal", [](FilterRule& r) { r.addressFlags = 0x01, r.remoteAddressLow = kWeb.ip; },
         true},
        {"remote equal other",
         [](FilterRule& r) { r.addressFlags = 0x01, r.remoteAddressLow = kLocal.ip; }, false},
        {"remote range",
         [](FilterRule& r) {
             r.addressFlags = 0x03, r.remoteAddressLow = Ip(192, 0, 2, 0),
             r.remoteAddressHigh = kWeb.ip;
         },
         true},
        {"remote range above",
         [](FilterRule& r) {
             r.addressFlags = 0x03, r.remoteAddressLow = kWeb.ip + 1,
             r.remoteAddressHigh = Ip(192, 0, 2, 255);
         },
         false},
        {"local equal", [](FilterRule& r) { r.addressFlags = 0x10, r.localAddressLow = kLocal.ip; },
         true},
        {"local range",
         [](FilterRule& r) {
             r.addressFlags = 0x30, r.localAddressLow = Ip(10, 0, 0, 2),
             r.localAddressHigh = Ip(10, 0, 0, 9);
         },
         false},
        {"remote port", [](FilterRule& r) { r.portFlags = 0x01, r.remotePortLow = 80; }, true},
        {"remote port other", [](FilterRule& r) { r.portFlags = 0x01, r.remotePortLow = 81; },
         false},
        {"local port range",
         [](FilterRule& r) { r.portFlags = 0x30, r.localPortLow = 40000, r.localPortHigh = 40000; },
         true},
        {"http", [](FilterRule& r) { r.serviceClass = service::Http; }, true},
        {"https", [](FilterRule& r) { r.serviceClass = service::Https; }, false},
        {"not detected", [](FilterRule& r) { r.serviceClass = service::NotDetected; }, false},
        {"excluded remote", [](FilterRule& r) { r.excludeFlag = 1, r.excludedAddress = kWeb.ip; },
         false},
        {"exclusion of another",
         [](FilterRule& r) { r.excludeFlag = 1, r.excludedAddress = Ip(192, 0, 2, 8); }, true},
        {"exclude flag other than 1",
         [](FilterRule& r) { r.excludeFlag = 2, r.excludedAddress = kWeb.ip; }, true},
    };
    for (const auto& c : cases) {
        // A new core for each row puts the rule at index 0 with zeroed counters; with a shared
        // one, earlier rows would add to the count.
        CoreHarness h;
        FilterRule rule = AcceptAll();
        c.edit(rule);
        ASSERT_EQ(h.AddRule(rule), 0u) << c.name;
        h.Send(TcpFrame(kLocal, kWeb, TCP_SYN));
        EXPECT_EQ(h.Read(0).packetsOut, c.counted ? 1u : 0u) << c.name;
    }
}

TEST(RuleMatching, RemotePortRangeIsInclusiveAndTcpOnly) {
    CoreHarness h;
    FilterRule r;
    r.protocolMask = PROTO_TCP;
    r.directionMask = DIR_ALL;
    // Both low bits are needed for a range. With 0x01 alone the port would be compared with 1000
    // only.
    r.portFlags = 0x03;
    r.remotePortLow = 1000;
    r.remotePortHigh = 2000;
    h.AddRule(r);
    for (uint16_t port : {999, 1000, 2000, 2001})
        h.Send(TcpFrame(kLocal, {kPeerMac, kWeb.ip, port}, TCP_ACK));
    h.Send(UdpFrame(kLocal, {kPeerMac, kWeb.ip, 1500}));
    h.Send(IcmpFrame(kLocal, kWeb));
    // Ports 1000 and 2000 count, 999 and 2001 lie just outside. The UDP datagram's port 1500 is
    // inside the range, but the protocol mask turns it away, as it does the ICMP frame.
    EXPECT_EQ(h.Read(0).packetsOut, 2u);
}

TEST(RuleMatching, AGroupCountsAFrameOnce) {
    // The four rules all match the one frame, so their order decides the result. Rule 0 counts for
    // group 7, rule 1 is skipped as the same group, rule 2 counts because group 0 is never held
    // back, and rule 3 counts again. Moving the group-0 rule to the end would leave rule 3 at
    // zero.
    CoreHarness h;
    h.AddRule(AcceptAll(7));
    h.AddRule(AcceptAll(7));
    h.AddRule(AcceptAll(0));
    h.AddRule(AcceptAll(7)); // after a group-0 match the group may count again
    const Bytes frame = TcpFrame(kLocal, kWeb, TCP_SYN);
    h.Send(frame);
    // Bytes are counted at the full frame length, link header included.
    EXPECT_EQ(h.Read(0).bytesOut, frame.size());
    EXPECT_EQ(h.Read(1).packetsOut, 0u);
    EXPECT_EQ(h.Read(2).packetsOut, 1u);
    EXPECT_EQ(h.Read(3).packetsOut, 1u);
}

TEST(RuleMatching, ABroadcastUsesUpItsGroupUncounted) {
    CoreHarness h;
    h.AddRule(AcceptAll(3));
    FilterRule sameGroup = AcceptAll(3);
    sameGroup.protocolMask = PROTO_UDP;
    h.AddRule(sameGroup);
    // No earlier rule has group 4, so the zero expected here cannot come from the group rule: a
    // broadcast is left uncounted by the rule itself.
    h.AddRule(AcceptAll(4));
    const Bytes frame = UdpFrame({kPeerMac, Ip(192, 0, 2, 20), 138},
                                 {kBroadcastMac, Ip(192, 0, 2, 255), 138}, Bytes(50));
    h.Send(frame);
    // The peer sent the datagram, so the totals book it as received even though none of the rules
    // counts it.
    EXPECT_EQ(h.Read(kTotalsIndex), (TrafficCounters{1, uint32_t(frame.size()), 0, 0}));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(h.Read(i), TrafficCounters{}) << i;
}

TEST(RuleMatching, ServiceClassNeedsSocketProcessing) {
    // Port 5201 belongs to no known service, so this segment does not get the class http.
    const Endpoint unknown{kPeerMac, Ip(192, 0, 2, 7), 5201};
    for (uint32_t socketProcessing : {0u, 1u}) {
        CoreHarness h(socketProcessing);
        FilterRule web = AcceptAll();
        web.serviceClass = service::Http;
        h.AddRule(web);
        h.Send(TcpFrame(kLocal, kWeb, TCP_SYN));
        h.Send(TcpFrame(kLocal, unknown, TCP_SYN));
        h.Send(ArpFrame(kPeerMac));
        // Without socket processing the class condition is not applied and both TCP segments
        // count. With it, just the segment to port 80 has the class http. The ARP frame comes from
        // the peer and so cannot show in packetsOut.
        EXPECT_EQ(h.Read(0).packetsOut, socketProcessing ? 1u : 2u);
    }
}

TEST(RuleMatching, NonIpFramesMeetOnlyUnconditionalRules) {
    CoreHarness h;
    FilterRule arp;
    arp.protocolMask = PROTO_ARP;
    arp.directionMask = DIR_ALL;
    FilterRule arpWithAddress = arp;
    // The flag alone is enough to shut out a frame without IPv4 addresses, whatever address the
    // rule holds. The port flag and the service class below work the same way.
    arpWithAddress.addressFlags = 0x01;
    FilterRule all = AcceptAll();
    FilterRule allWithPort = AcceptAll();
    allWithPort.portFlags = 0x10;
    FilterRule allWithClass = AcceptAll();
    allWithClass.serviceClass = service::Domain;
    FilterRule ipOnly;
    // Naming the three IP protocols is not the same as PROTO_ALL: this rule takes neither frame,
    // while `all` takes both.
    ipOnly.protocolMask = PROTO_TCP | PROTO_UDP | PROTO_ICMP;
    ipOnly.directionMask = DIR_ALL;
    for (const auto& r : {arp, arpWithAddress, all, allWithPort, allWithClass, ipOnly})
        h.AddRule(r);

    // An ARP reply and an IPv6 packet, both addressed to this machine.
    h.Send(Ethernet(kOwnMac, kPeerMac, 0x0806, Bytes(28)));
    h.Send(Ethernet(kOwnMac, kPeerMac, 0x86DD, Bytes(40)));
    // In the order the rules were added: `arp` takes the ARP reply, `all` takes both frames, and
    // the others take none. Both frames are addressed to this machine's link address, so they
    // count as received and are not held back as broadcasts.
    const uint32_t expected[] = {1, 0, 2, 0, 0, 0};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(h.Read(i).packetsIn, expected[i]) << i;
}

TEST(Totals, CountByArrivalDirection) {
    struct Case {
        Bytes frame;
        // Empty leaves the direction to be worked out from the link addresses. A given value wins
        // over them, which is why `foreign` with DIR_IN is counted and `in` with DIR_OUT lands on
        // the sent side.
        std::optional<uint8_t> direction;
        TrafficCounters expected;
    };
    const Bytes in = TcpFrame(kWeb, kLocal, TCP_ACK);
    const Bytes out = TcpFrame(kLocal, kWeb, TCP_ACK);
    // Neither link address is this machine's, so without a given direction the totals stay at
    // zero.
    const Bytes foreign = TcpFrame({kPeerMac, 1, 1}, {kOtherMac, 2, 2}, TCP_ACK);
    const Bytes broadcastIn = ArpFrame(kPeerMac);
    const Bytes broadcastOut = ArpFrame(kOwnMac);
    // The three TCP frames are built alike and without payload, so one length serves all their
    // rows.
    const uint32_t n = uint32_t(in.size());
    const uint32_t a = uint32_t(broadcastIn.size());
    const Case cases[] = {
        {in, std::nullopt, {1, n, 0, 0}},
        {out, std::nullopt, {0, 0, 1, n}},
        {foreign, std::nullopt, {}},
        {broadcastIn, std::nullopt, {1, a, 0, 0}},
        {broadcastOut, std::nullopt, {0, 0, 1, a}},
        // Interfaces without link addresses say the direction themselves.
        {foreign, DIR_IN, {1, n, 0, 0}},
        {in, DIR_OUT, {0, 0, 1, n}},
    };
    for (const auto& c : cases) {
        CoreHarness h;
        h.Send(c.frame, c.direction);
        EXPECT_EQ(h.Read(kTotalsIndex), c.expected);
    }
}

TEST(Totals, ForeignTrafficReachesForeignRulesOnly) {
    CoreHarness h;
    FilterRule foreign = AcceptAll();
    foreign.directionMask = DIR_FOREIGN;
    h.AddRule(foreign);
    // A foreign TCP segment gains a side and is counted; foreign ICMP matches but has none.
    h.Send(TcpFrame({kPeerMac, Ip(10, 0, 0, 9), 5000}, {kOtherMac, Ip(10, 0, 0, 3), 80}, TCP_ACK));
    h.Send(IcmpFrame({kPeerMac, Ip(10, 0, 0, 9)}, {kOtherMac, Ip(10, 0, 0, 3)}));
    // The totals skip foreign traffic even when a rule counts it.
    EXPECT_EQ(h.Read(kTotalsIndex), TrafficCounters{});
    EXPECT_EQ(h.Read(0).packetsIn, 1u);
    EXPECT_EQ(h.Read(0).packetsOut, 0u);
}

TEST(CounterAccess, ReadAndResetFillsWholeRecordsOnly) {
    CoreHarness h;
    for (int i = 0; i < 3; ++i)
        h.AddRule(AcceptAll());
    const Bytes frame = TcpFrame(kWeb, kLocal, TCP_ACK);
    h.Send(frame);
    auto control = h.core.OpenControl();
    auto counters = control.LockCounters();

    // Room for four records of 16 bytes: the totals first, then the three rules in index order.
    std::array<uint8_t, 64> buffer{};
    // One byte short of a record. Nothing is written and nothing may be reset, or the counts would
    // be lost without anyone having read them.
    EXPECT_EQ(counters.ReadAndResetCounters(buffer.data(), 15), 0u);
    EXPECT_EQ(counters.ReadAndResetCounters(nullptr, 64), 0u);
    EXPECT_EQ(counters.ReadCounters(kTotalsIndex)->packetsIn, 1u); // nothing was reset

    // 40 bytes hold two whole records, so 32 are filled, with the totals and rule 0. Only what was
    // handed out is reset.
    EXPECT_EQ(counters.ReadAndResetCounters(buffer.data(), 40), 32u);
    // packetsIn, bytesIn, packetsOut and bytesOut, four bytes each with the low byte first. The
    // length is put into a single byte, so the frame must stay below 256 bytes.
    const uint8_t record[16] = {1, 0, 0, 0, uint8_t(frame.size()), 0, 0, 0};
    EXPECT_TRUE(std::equal(record, record + 16, buffer.begin()));
    EXPECT_TRUE(std::equal(record, record + 16, buffer.begin() + 16));
    EXPECT_EQ(counters.ReadCounters(kTotalsIndex), TrafficCounters{});
    EXPECT_EQ(counters.ReadCounters(0), TrafficCounters{});
    EXPECT_EQ(counters.ReadCounters(1)->packetsIn, 1u); // unread rules keep counting
    EXPECT_EQ(counters.ReadCounters(2)->packetsIn, 1u);

    EXPECT_EQ(counters.ReadAndResetCounters(buffer.data(), 16), 16u); // the totals alone
    EXPECT_EQ(counters.ReadAndResetCounters(buffer.data(), buffer.size()), 64u);
    // Offset 32 is the record of rule 1 and offset 48 that of rule 2. Their packet from before the
    // partial read is still there, so that read lost nothing.
    EXPECT_EQ(buffer[32], 1);
    EXPECT_EQ(buffer[48], 1);
    EXPECT_EQ(counters.ReadCounters(2), TrafficCounters{});
}

TEST(CounterAccess, RemovingResettingAndClearingRules) {
    CoreHarness h;
    for (uint32_t i = 0; i < 3; ++i) {
        FilterRule r = AcceptAll();
        r.counters.packetsIn = 99; // a caller's counters are never taken over
        // Distinct groups let all three rules count the same frame, and they tell the rules apart
        // once a removal has moved the indexes.
        r.group = i + 1;
        EXPECT_EQ(h.AddRule(r), i);
    }
    h.Send(TcpFrame(kWeb, kLocal, TCP_ACK));
    auto control = h.core.OpenControl();
    auto c = control.LockCounters();
    EXPECT_EQ(c.ReadCounters(0)->packetsIn, 1u);

    c.ResetCounters(1);
    c.ResetCounters(3); // no such rule
    EXPECT_EQ(c.ReadCounters(1), TrafficCounters{});
    EXPECT_EQ(c.ReadCounters(2)->packetsIn, 1u);
    c.ResetCounters(kTotalsIndex);
    EXPECT_EQ(c.ReadCounters(kTotalsIndex), TrafficCounters{});
    // An index past the end gives no value at all, so a caller can tell a missing rule from one
    // that has counted nothing.
    EXPECT_EQ(c.ReadCounters(3), std::nullopt);

    // The later rules move down one place: groups 2 and 3 are now at indexes 0 and 1. Index 2 was
    // valid a moment ago and no longer is, so a caller removing several rules by index should go
    // from the highest down.
    c.RemoveRule(0);
    c.RemoveRule(2); // beyond the count: ignored
    ASSERT_EQ(c.RuleCount(), 2u);
    EXPECT_EQ(c.Rule(0).group, 2u);
    EXPECT_EQ(c.Rule(1).group, 3u);
    // Counters move with their rule. The rule now at index 1 was at 2 and keeps its packet, while
    // the one reset earlier is now at 0.
    EXPECT_EQ(c.ReadCounters(1)->packetsIn, 1u);

    c.ResetAllCounters();
    EXPECT_EQ(c.ReadCounters(1), TrafficCounters{});
    c.ClearRules();
    EXPECT_EQ(c.RuleCount(), 0u);
    c.RemoveRule(0); // on an empty list
    // Indexes start from 0 again after clearing.
    EXPECT_EQ(c.AddRule(AcceptAll()), 0u);
}

TEST(CounterAccess, CountersWrapSilently) {
    TrafficAccounts accounts;
    accounts.AddRule(AcceptAll());
    // Filled in by hand, because the byte count needed for a wrap is far larger than a frame that
    // could be built here.
    FrameFacts f;
    f.packet.ipv4 = true;
    f.packet.direction = DIR_IN;
    accounts.CountRules(f, 0xFFFFFFF0u);
    accounts.CountRules(f, 0x20);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, and the 32-bit counter keeps 0x10. The packet count is not
    // affected, so whoever computes rates must allow for bytes falling back between two reads.
    EXPECT_EQ(accounts.ReadCounters(0)->bytesIn, 0x10u);
    EXPECT_EQ(accounts.ReadCounters(0)->packetsIn, 2u);
}

} // namespace
} // namespace skv::capture::test
