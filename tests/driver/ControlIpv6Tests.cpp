// Commands 40 and 41 byte for byte: the IPv6 connection stream with its paging, and rules with
// IPv6 address conditions; command 18 keeps listing IPv4 connections only.
#include "driver/ControlDispatcher.h"
#include "driver/ControlIpv6.h"
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

namespace skv::capture::test {
namespace {

// Sends hand-made IPv6 frames through a capture core and compares what the control dispatcher
// answers, down to single bytes. Frames enter through the harness and change connections and rule
// counters; command bytes go in a ControlRequest to the dispatcher, which works on that same core.
// Tests therefore send their frames before they query the results. The stub host ignores receive
// mode changes and refuses adapter requests. The last test does without core and dispatcher and
// takes the IPv6 rule record through its encoder and decoder.
class NoHost final : public ControlHost {
public:
    void ApplyReceiveMode(AdapterContext&, bool) override {}
    AdapterReply RequestAdapter(const AdapterContext&, const AdapterRequest&) override {
        return AdapterReply::Status(request_status::NotSupported);
    }
};

// Only the first and last 16-bit groups are set, in network order: V6(0x2001, 0x10) gives 20 01,
// twelve zero bytes, then 00 10.
Ipv6Address V6(uint16_t first, uint16_t last) {
    Ipv6Address a{};
    a[0] = uint8_t(first >> 8);
    a[1] = uint8_t(first);
    a[14] = uint8_t(last >> 8);
    a[15] = uint8_t(last);
    return a;
}

const Ipv6Address kOwn6 = V6(0x2001, 0x10);

uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32;
}

// Source is the remote and destination kOwn6, with the adapter's own MAC as link destination, so
// the core sees an arriving frame. Its size is 14 + 40 + 20 = 74 bytes.
Bytes Syn6(const Ipv6Address& remote, uint16_t remotePort, uint16_t localPort = 3456) {
    Bytes ip(40);
    ip[0] = 0x60;
    const Bytes seg = TcpSegment(remotePort, localPort, TCP_SYN, {});
    PutBe16(ip, 4, uint16_t(seg.size()));
    ip[6] = 6;
    ip[7] = 64;
    std::copy(remote.begin(), remote.end(), ip.begin() + 8);
    std::copy(kOwn6.begin(), kOwn6.end(), ip.begin() + 24);
    ip.insert(ip.end(), seg.begin(), seg.end());
    return Ethernet(kOwnMac, kPeerMac, 0x86DD, ip);
}

struct Ipv6Commands : ::testing::Test {
    Bytes Run(const Bytes& input, uint32_t out) {
        ControlRequest request;
        request.code = kCodeCommand;
        request.input = input;
        request.outputLength = out;
        return dispatcher.Dispatch(std::move(request));
    }
    Bytes Stream(ControlCommand c, uint32_t first, uint32_t out) {
        // Command byte, three zero bytes, then the start number as a little-endian word at offset
        // 4.
        Bytes in = {static_cast<uint8_t>(c), 0, 0, 0, 0, 0, 0, 0};
        PutLe32(in.data() + 4, first);
        return Run(in, out);
    }
    Bytes Rule6(const FilterRule& r) {
        Bytes in(kRule6Input);
        in[0] = static_cast<uint8_t>(ControlCommand::AddRule6);
        // The plain rule record follows the command byte and the IPv6 record follows that one; an
        // IPv6 rule carries both.
        EncodeFilterRule(r, std::span<uint8_t, kFilterRuleSize>(in.data() + 1, kFilterRuleSize));
        EncodeFilterRule6(r, std::span<uint8_t, kFilterRule6Size>(in.data() + 1 + kFilterRuleSize,
                                                                  kFilterRule6Size));
        return in;
    }

    CoreHarness harness;
    NoHost host;
    ControlState state;
    // Built from the three members above, so it has to be declared after them: members are
    // initialised in declaration order.
    ControlDispatcher dispatcher{harness.core, host, state};
};

TEST_F(Ipv6Commands, ConnectionsOfEachFamilyInTheirOwnStream) {
    harness.Send(Syn6(V6(0x2001, 0x99), 443));
    harness.Send(
        TcpFrame({kPeerMac, Ip(10, 0, 0, 9), 80}, {kOwnMac, Ip(10, 0, 0, 1), 3456}, TCP_SYN));
    // Command 18 as before: one IPv4 record.
    EXPECT_EQ(Stream(ControlCommand::ListConnections, 0, 4096).size(),
              4u + kConnectionRecordSize + 24);

    const Bytes s = Stream(ControlCommand::ListConnections6, 0, 4096);
    // With a 112-byte record this is 140 bytes: the adapter number, one record, and a closing
    // block of 24.
    ASSERT_EQ(s.size(), 4u + kConnection6RecordSize + 24);
    EXPECT_EQ(GetLe32(s.data()), kAdapterId);
    const uint8_t* r = s.data() + 4;
    Ipv6Address remote, local;
    std::copy_n(r, 16, remote.begin());
    std::copy_n(r + 16, 16, local.begin());
    EXPECT_EQ(remote, V6(0x2001, 0x99));
    EXPECT_EQ(local, kOwn6);
    EXPECT_EQ(GetLe32(r + 32), 443u);
    EXPECT_EQ(GetLe32(r + 36), 3456u);
    EXPECT_EQ(r[40], 1);            // SynSeen
    EXPECT_EQ(r[42], service::Any); // 443 is settled by the hello, not the port
    EXPECT_EQ(r[48], DIR_IN);
    EXPECT_EQ(GetLe32(r + 72), 1u); // packets in
    // Bytes are counted for the whole frame with its Ethernet header, 74 here.
    EXPECT_EQ(GetLe64(r + 56), Syn6(V6(0x2001, 0x99), 443).size());
    EXPECT_EQ(Bytes(r + 96, r + 112), Bytes(16, 0));
    // The last four bytes of the closing block carry the number to resume at; zero says that
    // nothing is left.
    EXPECT_EQ(Bytes(s.end() - 24, s.end()), Bytes(24, 0));
}

TEST_F(Ipv6Commands, StreamPagesResumeAndShortRequestsAnswerNothing) {
    for (uint16_t i = 1; i <= 5; ++i)
        harness.Send(Syn6(V6(0x2001, i), uint16_t(5000 + i)));
    harness.Send(Syn6(Ipv6Address{}, 7000)); // numbered, never written
    const Bytes whole = Stream(ControlCommand::ListConnections6, 0, 4096);
    ASSERT_EQ(whole.size(), 4u + 5 * kConnection6RecordSize + 24);

    // 300 bytes hold two records: 4 + 144 < 300 and 116 + 144 < 300, but not 228 + 144.
    Bytes records;
    uint32_t first = 0;
    int pages = 0;
    do {
        const Bytes page = Stream(ControlCommand::ListConnections6, first, 300);
        ASSERT_LE(page.size(), 300u);
        // 28 is the 4-byte adapter number plus the closing block, so a page with two records has
        // 28 + 224 = 252 bytes.
        const size_t count = (page.size() - 28) / kConnection6RecordSize;
        EXPECT_LE(count, 2u);
        records.insert(records.end(), page.begin() + 4,
                       page.begin() + 4 + long(count * kConnection6RecordSize));
        // The page limit ends the loop if the resume number never gets to zero, and the check
        // after the loop then fails.
        first = GetLe32(page.data() + page.size() - 4);
    } while (first != 0 && ++pages < 10);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(records, Bytes(whole.begin() + 4, whole.end() - 24));

    EXPECT_TRUE(Run({40, 0, 0, 0, 0, 0, 0}, 4096).empty());
    EXPECT_TRUE(Stream(ControlCommand::ListConnections6, 0, 7).empty());
}

TEST_F(Ipv6Commands, RulesMatchIpv6AddressesAndRangesOnly) {
    FilterRule r;
    r.protocolMask = PROTO_ALL;
    r.directionMask = DIR_ALL;
    r.address6Flags = MATCH_REMOTE_RANGE;
    r.remoteAddress6Low = V6(0x2001, 0);
    r.remoteAddress6High = V6(0x2001, 0xFF);
    const Bytes answer = Run(Rule6(r), 4);
    ASSERT_EQ(answer.size(), 4u);
    const uint32_t range = GetLe32(answer.data());
    FilterRule any6;
    any6.protocolMask = PROTO_ALL;
    any6.directionMask = DIR_ALL;
    const uint32_t everyIpv6 = GetLe32(Run(Rule6(any6), 4).data());
    FilterRule v4 = any6;
    v4.addressFlags = MATCH_REMOTE_EQUAL; // IPv4 conditions on an IPv6 rule match nothing
    const uint32_t never = GetLe32(Run(Rule6(v4), 4).data());

    harness.Send(Syn6(V6(0x2001, 0x10), 80));  // inside the range
    harness.Send(Syn6(V6(0x2001, 0x100), 80)); // above it
    harness.Send(Syn6(V6(0x2002, 0x1), 80));   // above it in the first group
    // 32.1 is 20 01 in hex, the same leading bytes as the rule's range, so a comparison that
    // ignored the address family would show up.
    harness.Send(TcpFrame({kPeerMac, Ip(32, 1, 0, 0), 80}, {kOwnMac, Ip(10, 0, 0, 1), 1},
                          TCP_SYN)); // IPv4 never
    harness.Send(ArpFrame(kPeerMac));
    EXPECT_EQ(harness.Read(range).packetsIn, 1u);
    EXPECT_EQ(harness.Read(everyIpv6).packetsIn, 3u);
    EXPECT_EQ(harness.Read(never).packetsIn, 0u);

    // Short input or output: nothing added.
    Bytes shortInput = Rule6(r);
    shortInput.pop_back();
    EXPECT_TRUE(Run(shortInput, 4).empty());
    EXPECT_TRUE(Run(Rule6(r), 3).empty());
    // The refused requests left the count at the three rules added above.
    EXPECT_EQ(harness.core.OpenControl().LockCounters().RuleCount(), 3u);
}

TEST(FilterRule6, RecordRoundTrip) {
    FilterRule r;
    r.address6Flags = MATCH_LOCAL_EQUAL | MATCH_REMOTE_RANGE;
    r.remoteAddress6Low = V6(1, 2);
    r.remoteAddress6High = V6(3, 4);
    r.localAddress6Low = V6(5, 6);
    r.localAddress6High = V6(7, 8);
    std::array<uint8_t, kFilterRule6Size> record{};
    EncodeFilterRule6(r, record);
    // Byte 0 holds the flags and four 16-byte addresses follow from byte 1. The low remote address
    // 1::2 fills bytes 1 to 16, and the last byte of the high local address falls on 1 + 3 * 16 +
    // 15 = 64.
    EXPECT_EQ(record[0], 0x13);
    EXPECT_EQ(record[1], 0x00);
    EXPECT_EQ(record[2], 0x01);
    EXPECT_EQ(record[16], 0x02);
    EXPECT_EQ(record[64], 0x08);
    FilterRule back;
    DecodeFilterRule6(record, back);
    // Nothing here sets this on r; decoding an IPv6 record is what marks the rule.
    EXPECT_TRUE(back.ipv6Only);
    EXPECT_EQ(back.address6Flags, r.address6Flags);
    EXPECT_EQ(back.remoteAddress6High, r.remoteAddress6High);
    EXPECT_EQ(back.localAddress6Low, r.localAddress6Low);
}

} // namespace
} // namespace skv::capture::test
