// The counters that only grow: what the core adds per frame, that the program's
// read-and-reset counters leave them alone, the health figures, and command 24 byte for byte
// with its refusals.
#include "driver/ControlDispatcher.h"
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

namespace skv::capture::test {
namespace {

// Checks the growing counters at three levels: the core's figures after known frames, the
// dispatcher's answer to command 24, and the record set's encoder and decoder. Frames go in
// through the harness and end up in a LifetimeCounters structure, which the encoder turns into a
// header, adapter records and service rows. Byte counts cover the frame as handed to the core,
// padding included, so expectations use the built frame's size. The expected answer is written out
// by offset, and the request tests pin down which refusal goes with which input and output length.
const Endpoint kOwn{kOwnMac, Ip(10, 0, 0, 1), 3456};

class DropsHost final : public ControlHost {
public:
    void ApplyReceiveMode(AdapterContext&, bool) override {}
    AdapterReply RequestAdapter(const AdapterContext&, const AdapterRequest&) override {
        return AdapterReply::Status(request_status::InvalidOid);
    }
    // The drop figures reach the answer through the host, so a test fills in drops before it runs
    // the command.
    CaptureDrops ReadCaptureDrops() override { return drops; }
    CaptureDrops drops;
};

FrameTally Cell(const ServiceTally& t, uint8_t serviceClass, TallyDirection d) {
    return t.At(RowOfService(serviceClass), d);
}

struct LifetimeTest : ::testing::Test {
    // Returned by value, so the figures stay valid after the guard and the lock are released at
    // the end of the statement.
    LifetimeCounters Read() { return harness.core.OpenControl().LockCounters().Lifetime(); }
    Bytes Run(const Bytes& input, uint32_t out) {
        ControlRequest request;
        request.code = kCodeCommand;
        request.input = input;
        request.outputLength = out;
        return dispatcher.Dispatch(std::move(request));
    }

    CoreHarness harness;
    DropsHost host;
    ControlState state;
    ControlDispatcher dispatcher{harness.core, host, state};
};

TEST_F(LifetimeTest, FramesCountByServiceAndArrivalDirection) {
    const Endpoint web{kPeerMac, Ip(10, 0, 0, 2), 80};
    const Endpoint dns{kPeerMac, Ip(10, 0, 0, 3), 53};
    const Bytes syn = TcpFrame(kOwn, web, TCP_SYN);
    // Arriving frames get the 60-byte minimum while the sent SYN keeps its 54, so the byte counts
    // of the two directions differ.
    const Bytes synAck = Padded(TcpFrame(web, kOwn, TCP_SYN | TCP_ACK));
    const Bytes query = UdpFrame(kOwn, dns, Bytes(30));
    const Bytes arp = Padded(ArpFrame(kPeerMac));
    // Neither end is the adapter's own MAC, hence Foreign, and ICMP has no ports, hence the Any
    // row.
    const Bytes foreign =
        Padded(IcmpFrame({kPeerMac, Ip(10, 0, 0, 2), 0}, {kOtherMac, Ip(10, 0, 0, 9), 0}));
    harness.Send(syn);
    harness.Send(synAck);
    harness.Send(query);
    harness.Send(arp);
    harness.Send(foreign);

    const auto c = Read();
    ASSERT_EQ(c.adapters.size(), 1u);
    const ServiceTally& t = c.adapters[0].tally;
    EXPECT_EQ(Cell(t, service::Http, TallyDirection::Out), (FrameTally{1, syn.size()}));
    EXPECT_EQ(Cell(t, service::Http, TallyDirection::In), (FrameTally{1, synAck.size()}));
    EXPECT_EQ(Cell(t, service::Domain, TallyDirection::Out), (FrameTally{1, query.size()}));
    // A broadcast from another station counts as received, as in the totals.
    EXPECT_EQ(Cell(t, service::Any, TallyDirection::In), (FrameTally{1, arp.size()}));
    EXPECT_EQ(Cell(t, service::Any, TallyDirection::Foreign), (FrameTally{1, foreign.size()}));
    EXPECT_EQ(t.Frames(), 5u);
    EXPECT_EQ(c.framesSeen, 5u);
    // The SYN opens the connection and its answer finds it again; the UDP, ARP and ICMP frames add
    // none.
    EXPECT_EQ(c.connectionsTracked, 1u);
    EXPECT_EQ(c.adapters[0].connectionsTracked, 1u);
}

// IPv6 frames count in their service rows and their adapter as IPv4 ones do.
TEST_F(LifetimeTest, IPv6FramesCountByServiceAndArrivalDirection) {
    Ipv6Address own{}, peer{};
    own[0] = peer[0] = 0xfd;
    own[15] = 1;
    peer[15] = 2;
    const auto frame = [](const LinkAddress& dstMac, const LinkAddress& srcMac,
                          const Ipv6Address& src, const Ipv6Address& dst, uint8_t protocol,
                          const Bytes& segment) {
        Bytes p(40);
        p[0] = 0x60;
        PutBe16(p, 4, uint16_t(segment.size()));
        p[6] = protocol;
        p[7] = 64;
        std::copy(src.begin(), src.end(), p.begin() + 8);
        std::copy(dst.begin(), dst.end(), p.begin() + 24);
        p.insert(p.end(), segment.begin(), segment.end());
        return Ethernet(dstMac, srcMac, 0x86DD, p);
    };
    const Bytes syn = frame(kPeerMac, kOwnMac, own, peer, 6, TcpSegment(3456, 80, TCP_SYN, {}));
    const Bytes synAck =
        frame(kOwnMac, kPeerMac, peer, own, 6, TcpSegment(80, 3456, TCP_SYN | TCP_ACK, {}));
    const Bytes query = frame(kPeerMac, kOwnMac, own, peer, 17, UdpDatagram(3457, 53, Bytes(30)));
    harness.Send(syn);
    harness.Send(synAck);
    harness.Send(query);

    const auto c = Read();
    ASSERT_EQ(c.adapters.size(), 1u);
    const ServiceTally& t = c.adapters[0].tally;
    EXPECT_EQ(Cell(t, service::Http, TallyDirection::Out), (FrameTally{1, syn.size()}));
    EXPECT_EQ(Cell(t, service::Http, TallyDirection::In), (FrameTally{1, synAck.size()}));
    EXPECT_EQ(Cell(t, service::Domain, TallyDirection::Out), (FrameTally{1, query.size()}));
    EXPECT_EQ(t.Frames(), 3u);
    EXPECT_EQ(c.framesSeen, 3u);
    EXPECT_EQ(c.connectionsTracked, 1u);
}

TEST_F(LifetimeTest, ReadAndResetLeavesThemAndTheyLeaveReadAndReset) {
    const Endpoint web{kPeerMac, Ip(10, 0, 0, 2), 80};
    FilterRule all;
    all.protocolMask = PROTO_ALL;
    all.directionMask = DIR_ALL;
    harness.AddRule(all);
    const Bytes frame = Padded(TcpFrame(web, kOwn, TCP_ACK));
    harness.Send(frame);
    // Sixteen bytes for the totals and sixteen for the one rule.
    Bytes buffer(32);
    EXPECT_EQ(harness.core.OpenControl().LockCounters().ReadAndResetCounters(buffer.data(), 32),
              32u);
    harness.Send(frame);
    // The first frame was reset by the read and the second is wiped here, so the resettable
    // counters end with the third alone: 1 packet, 60 bytes.
    harness.core.OpenControl().LockCounters().ResetAllCounters();
    harness.Send(frame);

    // The lifetime figures saw all three frames; reading them resets nothing either.
    EXPECT_EQ(Cell(Read().adapters[0].tally, service::Http, TallyDirection::In),
              (FrameTally{3, 3 * frame.size()}));
    EXPECT_EQ(Read().framesSeen, 3u);
    EXPECT_EQ(harness.Read(kTotalsIndex), (TrafficCounters{1, uint32_t(frame.size()), 0, 0}));
    EXPECT_EQ(harness.Read(0), (TrafficCounters{1, uint32_t(frame.size()), 0, 0}));
}

TEST(LifetimeCore, ConnectionsRefusedAtTheLimitOutliveTheirAdapter) {
    CaptureOptions options = TestOptions();
    options.maxConnections = 2;
    CoreHarness harness(options);
    // Five source ports make five connections: two fill the table and three are refused.
    for (uint16_t port = 1000; port < 1005; ++port)
        harness.Send(TcpFrame({kPeerMac, Ip(10, 0, 0, 2), port}, kOwn, TCP_SYN));
    {
        const auto c = harness.core.OpenControl().LockCounters().Lifetime();
        EXPECT_EQ(c.connectionsTracked, 2u);
        EXPECT_EQ(c.connectionsUntracked, 3u);
        EXPECT_EQ(c.adapters[0].connectionsUntracked, 3u);
    }
    // Ageing and clearing make room but do not undo what was refused.
    harness.core.OpenControl().LockCounters().ClearConnectionTables();
    // Fits in the emptied table, so the refused count stays at three.
    harness.Send(TcpFrame({kPeerMac, Ip(10, 0, 0, 2), 2000}, kOwn, TCP_SYN));
    EXPECT_EQ(harness.core.OpenControl().LockCounters().Lifetime().connectionsUntracked, 3u);

    harness.core.DetachAdapter(*harness.adapter);
    const auto after = harness.core.OpenControl().LockCounters().Lifetime();
    EXPECT_TRUE(after.adapters.empty());
    // The adapter's own record is gone, so the core has to keep this sum apart from the adapters.
    EXPECT_EQ(after.connectionsUntracked, 3u);
    EXPECT_EQ(after.connectionsTracked, 0u);
    // Five frames before the clearing and one after.
    EXPECT_EQ(after.framesSeen, 6u);
}

// Writes little-endian values at fixed offsets of an expected answer, so that the layout is
// checked against the table in the header rather than against the encoder.
struct Expected {
    // Starts as zeros, so offsets that a test leaves unwritten are expected to be zero in the
    // answer.
    explicit Expected(size_t size) : bytes(size, 0) {}
    void U16(size_t at, uint16_t v) {
        for (size_t i = 0; i < 2; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    void U32(size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    void U64(size_t at, uint64_t v) {
        for (size_t i = 0; i < 8; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    Bytes bytes;
};

TEST_F(LifetimeTest, CommandAnswersTheRecordSetByteForByte) {
    // Lets five seconds pass before the second adapter is attached, so that its start time differs
    // from the first one's.
    harness.clock.Advance(std::chrono::seconds(5));
    auto second = std::make_shared<AdapterContext>();
    second->id = 9;
    second->name = "tun-with-a-name-longer-than-the-field-allows-0123456789abcdefghijkl";
    second->wan = true;
    ASSERT_TRUE(harness.core.AttachAdapter(second));

    const Endpoint web{kPeerMac, Ip(10, 0, 0, 2), 80};
    const Bytes in = Padded(TcpFrame(web, kOwn, TCP_SYN)); // opens a connection
    const Bytes out = TcpFrame(kOwn, web, TCP_ACK, "GET / HTTP/1.0\r\n\r\n");
    harness.Send(in);
    harness.Send(out);
    harness.Send(out);
    const Bytes mms = UdpFrame({kPeerMac, Ip(10, 0, 0, 4), 5005}, kOwn, Bytes(100));
    const auto copy = mms;
    // The direction is passed in, since this adapter has no link address set to tell it from.
    harness.core.CountFrame(copy.data(), uint32_t(copy.size()), *second, DIR_IN,
                            uint32_t(copy.size()));
    host.drops.total = 0x0102030405060708;
    // Listed in another order than the adapters and with an unknown number: 77 must go to adapter
    // 9, 5 to adapter 7, and 99 to neither. The total is a figure of its own, not the sum.
    host.drops.byAdapter = {{9, 77}, {kAdapterId, 5}, {1234, 99}};

    // 888 bytes for an adapter, so the two make an answer of 64 + 2 * 888 = 1840.
    constexpr size_t kPerAdapter = 104 + 14 * 56;
    Expected e(64 + 2 * kPerAdapter);
    // Bytes 0 to 3 stay zero, the status of success. Then come the version, the sizes of header,
    // adapter record and row, and the row count, by which a reader steps through the set.
    e.U16(4, 1);
    e.U16(6, 64);
    e.U16(8, 104);
    e.U16(10, 56);
    e.U16(12, 14);
    e.U32(16, 2);
    e.U32(20, 0);
    // Three frames on the first adapter and one on the second.
    e.U64(24, 4);
    e.U64(32, 0x0102030405060708);
    e.U64(40, 1);
    e.U64(48, 0);
    const uint64_t start = ManualCaptureClock::kUnixEpochAsFileTime;
    e.U64(56, start);

    size_t a = 64;
    e.U32(a, kAdapterId);
    const std::string eth0 = "eth0";
    std::copy(eth0.begin(), eth0.end(), e.bytes.begin() + long(a + 8));
    e.U64(a + 72, start);
    e.U64(a + 80, 5);
    e.U64(a + 88, 1);
    // Rows 0 to 12 are labelled with their own number, the fourteenth with 0xFF.
    for (size_t row = 0; row < 14; ++row)
        e.bytes[a + 104 + row * 56] = row < 13 ? uint8_t(row) : 0xFF;
    // Within a row, packets and bytes received stand at 8 and 16, packets and bytes sent at 24 and
    // 32.
    const size_t http = a + 104 + 1 * 56;
    e.U64(http + 8, 1);
    e.U64(http + 16, in.size());
    e.U64(http + 24, 2);
    e.U64(http + 32, 2 * out.size());

    a += kPerAdapter;
    e.U32(a, 9);
    e.U32(a + 4, 1);
    // The name field has 64 bytes, from 8 to 71; cutting at 63 leaves a closing zero.
    const std::string cut = second->name.substr(0, 63);
    std::copy(cut.begin(), cut.end(), e.bytes.begin() + long(a + 8));
    // Five seconds in units of 100 ns.
    e.U64(a + 72, start + 50000000);
    e.U64(a + 80, 77);
    for (size_t row = 0; row < 14; ++row)
        e.bytes[a + 104 + row * 56] = row < 13 ? uint8_t(row) : 0xFF;
    const size_t mmsRow = a + 104 + 12 * 56;
    e.U64(mmsRow + 8, 1);
    e.U64(mmsRow + 16, mms.size());

    const Bytes request = {24, 1};
    EXPECT_EQ(Run(request, uint32_t(e.bytes.size())), e.bytes);
    // A caller that reads later versions gets the newest this side writes.
    EXPECT_EQ(Run({24, 7, 0xEE, 0xEE}, 1 << 20), e.bytes);

    const auto decoded = DecodeLifetimeCounters(e.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->adapters.size(), 2u);
    // The cut name is what the record holds; the full one cannot come back.
    EXPECT_EQ(decoded->adapters[1].name, cut);
    EXPECT_TRUE(decoded->adapters[1].wan);
    EXPECT_EQ(decoded->ringDrops, 0x0102030405060708u);
    EXPECT_EQ(EncodeLifetimeCounters(*decoded), e.bytes);
}

TEST_F(LifetimeTest, ShortOrHostileRequestsGetAStatus) {
    // 64 + 888 = 952 bytes, for the single attached adapter.
    const uint32_t needed = uint32_t(LifetimeRecordSize(1));
    struct Case {
        const char* what;
        Bytes input;
        uint32_t out;
        Bytes answer;
    };
    const Bytes notRecognised = {0x01, 0x00, 0x01, 0x00};
    const Bytes tooShort = {0x16, 0x00, 0x01, 0xC0};
    // An output of needed - 1 bytes has room for the size after the status; one of seven does not
    // and gets the bare status.
    Bytes tooShortWithSize = tooShort;
    for (int i = 0; i < 4; ++i)
        tooShortWithSize.push_back(uint8_t(needed >> (8 * i)));
    const Case cases[] = {
        {"no room even for a status", {24, 1}, 3, {}},
        {"no version byte", {24}, 64, notRecognised},
        {"version 0", {24, 0}, 4096, notRecognised},
        {"one byte short of the set", {24, 1}, needed - 1, tooShortWithSize},
        {"room for the status alone", {24, 1}, 7, tooShort},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.input, c.out), c.answer) << c.what;
    EXPECT_EQ(Run({24, 1}, needed).size(), needed);
}

TEST(LifetimeRecords, DamagedRecordSetsAreRefused) {
    LifetimeCounters c;
    // Two adapters, so that finding the second depends on the sizes read from the header.
    c.adapters.resize(2);
    c.adapters[0].name = "a";
    c.adapters[1].tally.Add(service::Https, TallyDirection::Out, 1500);
    const Bytes good = EncodeLifetimeCounters(c);
    ASSERT_EQ(DecodeLifetimeCounters(good), c);

    Bytes truncated(good.begin(), good.end() - 1);
    Bytes hugeCount = good;
    // A count that must fail against the real length, even if multiplying it by the record size
    // were to overflow.
    PutLe32(hugeCount.data() + 16, 0xFFFFFFFF);
    Bytes smallRow = good;
    PutLe16(smallRow.data() + 10, 55);
    Bytes failed = good;
    PutLe32(failed.data(), request_status::BufferTooShort);
    for (const Bytes& bad : {truncated, hugeCount, smallRow, failed, Bytes(10)})
        EXPECT_FALSE(DecodeLifetimeCounters(bad).has_value());

    // A later version's longer parts are skipped; its fields of version 1 still read.
    Bytes later(64 + 2 * (112 + 14 * 64), 0);
    std::copy_n(good.begin(), 64, later.begin());
    PutLe16(later.data() + 4, 2);
    PutLe16(later.data() + 6, 64);
    PutLe16(later.data() + 8, 112);
    PutLe16(later.data() + 10, 64);
    // Second adapter, third row: 64 + 1008 + 112 + 128 = 1312. A reader that kept to the version 1
    // sizes would look elsewhere and miss it.
    const size_t row = 64 + (112 + 14 * 64) + 112 + 2 * 64;
    later[row] = service::Https;
    PutLe64(later.data() + row + 24, 1);
    PutLe64(later.data() + row + 32, 1500);
    const auto read = DecodeLifetimeCounters(later);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->adapters[1].tally, c.adapters[1].tally);
}

} // namespace
} // namespace skv::capture::test
