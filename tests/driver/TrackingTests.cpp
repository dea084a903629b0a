// TCP connection tracking and the flows that FTP and RTSP control connections announce.
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

namespace skv::capture::test {
namespace {

// Sends hand-built segments through a capture core and reads back the connection entry, its state
// and class, and the list of expected flows. Conversation turns one local and one remote endpoint
// into segments in either direction, and several conversations on one harness share its
// connections and flows, which is how a control connection can name the class of a later data
// connection. Since the state depends on all segments so far, the order of calls within a test
// matters. The last test works on the flow list alone, without a core.
constexpr uint8_t SA = TCP_SYN | TCP_ACK;
constexpr uint8_t FA = TCP_FIN | TCP_ACK;
constexpr uint8_t PA = TCP_PSH | TCP_ACK;

// One TCP conversation between this machine and a peer, fed through the core.
struct Conversation {
    // A reference, so the harness must outlive the conversation.
    CoreHarness& h;
    Endpoint local;
    Endpoint remote;

    void Out(uint8_t flags, std::string_view payload = {}) {
        h.Send(TcpFrame(local, remote, flags, payload));
    }
    void In(uint8_t flags, std::string_view payload = {}) {
        h.Send(TcpFrame(remote, local, flags, payload));
    }
    // SYN, SYN+ACK and the two ACKs that finish the handshake.
    void Establish() {
        // Takes the entry through states 1, 2, 3 and 4. The local side opens, so a connection
        // opened by the peer has to be spelled out by hand.
        Out(TCP_SYN);
        In(SA);
        Out(TCP_ACK);
        In(TCP_ACK);
    }
    // Looks the entry up with the remote endpoint first. If there is none, the test is marked as
    // failed and a default entry is returned, so that the caller can go on.
    ConnectionEntry Entry() {
        auto e = h.Entry(remote, local);
        EXPECT_TRUE(e.has_value());
        return e.value_or(ConnectionEntry{});
    }
    int State() { return int(Entry().state); }
};

const Endpoint kLocal{kOwnMac, Ip(10, 0, 0, 1), 40000};
const Endpoint kWeb{kPeerMac, Ip(192, 0, 2, 7), 80};
// This port gives a connection no class, so what the tests see comes from the payload or from an
// expected flow.
const Endpoint kUnknownPort{kPeerMac, Ip(192, 0, 2, 7), 5201};

TEST(TcpTracking, HandshakeToAWebPortSettlesFromThePort) {
    CoreHarness h;
    Conversation c{h, {kOwnMac, Ip(10, 0, 0, 1), 3456}, kWeb};
    // Moves the clock off zero first, so that a last activity of 3 cannot be mistaken for a field
    // never written.
    h.clock.AdvanceTicks(3);
    c.Out(TCP_SYN);
    auto e = c.Entry();
    EXPECT_EQ(e.state, ConnectionState::SynSeen);
    EXPECT_EQ(e.serviceClass, service::Http);
    // While the connection opens, side holds a direction; after the handshake it starts again from
    // 0 and counts payloads that matched nothing.
    EXPECT_EQ(e.side, DIR_OUT);
    EXPECT_EQ(e.openingDirection, DIR_OUT);
    EXPECT_EQ(e.lastActivity, 3u);
    EXPECT_EQ(e.created, h.clock.SystemTime());
    EXPECT_EQ(e.closed, 0u);

    c.In(SA);
    EXPECT_EQ(c.State(), 2);
    c.Out(TCP_ACK);
    EXPECT_EQ(c.State(), 3);
    c.In(TCP_ACK, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(c.State(), 4);

    e = c.Entry();
    EXPECT_EQ(e.serviceClass, service::Http);
    EXPECT_EQ(e.side, 0); // nothing was inspected
    // The size of a segment without payload. Two went out (SYN, ACK) and two came in (SYN+ACK,
    // ACK), the last one carrying the 17 bytes of the status line.
    const uint32_t bare = uint32_t(TcpFrame(c.local, c.remote, TCP_SYN).size());
    EXPECT_EQ(e.packetsOut, 2u);
    EXPECT_EQ(e.bytesOut, 2u * bare);
    EXPECT_EQ(e.packetsIn, 2u);
    EXPECT_EQ(e.bytesIn, 2u * bare + 17);
}

// States are compared as numbers: 1 to 4 cover the handshake, 5 to 7 the FINs, 8 is closed. Only
// the state after the last step is checked, so longer cases build on shorter ones: "fin acked" is
// the first six steps of "orderly close" and ends in 6, and the two further steps lead to 8.
TEST(TcpTracking, StateMachine) {
    enum Side { O, I };
    struct Step {
        Side side;
        uint8_t flags;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int state;
    } cases[] = {
        {"orderly close",
         {{O, TCP_SYN},
          {I, SA},
          {O, TCP_ACK},
          {I, TCP_ACK},
          {O, FA},
          {I, TCP_ACK},
          {I, FA},
          {O, TCP_ACK}},
         8},
        {"fin acked",
         {{O, TCP_SYN}, {I, SA}, {O, TCP_ACK}, {I, TCP_ACK}, {O, FA}, {I, TCP_ACK}},
         6},
        {"both fins", {{O, TCP_SYN}, {I, SA}, {O, TCP_ACK}, {I, TCP_ACK}, {O, FA}, {I, FA}}, 7},
        {"opening side gives up", {{O, TCP_SYN}, {O, FA}}, 5},
        {"fin from the answering side during the handshake", {{O, TCP_SYN}, {I, FA}}, 1},
        {"syn+ack from the opening side", {{O, TCP_SYN}, {O, SA}}, 1},
        {"ack from the syn+ack side", {{O, TCP_SYN}, {I, SA}, {I, TCP_ACK}}, 2},
        {"syn retransmitted in the handshake", {{O, TCP_SYN}, {I, SA}, {O, TCP_ACK}, {O, SA}}, 3},
        {"reset while opening", {{O, TCP_SYN}, {I, TCP_RST | TCP_ACK}}, 8},
        {"reset when established",
         {{O, TCP_SYN}, {I, SA}, {O, TCP_ACK}, {I, TCP_ACK}, {I, TCP_RST}, {O, TCP_ACK}, {O, FA}},
         8},
        {"no reopening once closed",
         {{O, TCP_SYN}, {I, TCP_RST}, {O, TCP_SYN}, {I, SA}, {O, TCP_ACK}},
         8},
    };
    for (const auto& k : cases) {
        CoreHarness h;
        Conversation c{h, kLocal, kUnknownPort};
        for (const auto& s : k.steps)
            s.side == O ? c.Out(s.flags) : c.In(s.flags);
        EXPECT_EQ(c.State(), k.state) << k.name;
        // Repeated, late or reopening segments must land in the existing entry and not add a
        // second one.
        EXPECT_EQ(h.Connections(), 1u) << k.name;
    }
}

TEST(TcpTracking, OnlyAPlainSynOpensAnEntry) {
    struct Case {
        uint8_t flags;
        bool opens;
    } cases[] = {
        {TCP_SYN, true}, {TCP_SYN | TCP_PSH | TCP_URG, true}, {TCP_ACK, false},
        {SA, false},     {TCP_SYN | TCP_FIN, false},          {TCP_SYN | TCP_RST, false},
        {PA, false},
    };
    // PSH and URG beside SYN do no harm, while ACK, FIN or RST beside it keep the entry from being
    // made. Each case gets its own harness, so an entry from the case before cannot be counted.
    for (const auto& k : cases) {
        CoreHarness h;
        Conversation c{h, kLocal, kWeb};
        c.Out(k.flags);
        EXPECT_EQ(h.Connections(), k.opens ? 1u : 0u) << int(k.flags);
    }
}

TEST(TcpTracking, ResetKeepsTheFirstCloseTimeAndActivity) {
    CoreHarness h;
    Conversation c{h, kLocal, kWeb};
    c.Establish();
    h.clock.AdvanceTicks(5);
    // The handshake ran at tick 0 and this reset comes at tick 5: it stamps the close time but
    // leaves the last activity at 0.
    c.In(TCP_RST);
    const auto closedAt = h.clock.SystemTime();
    auto e = c.Entry();
    EXPECT_EQ(e.state, ConnectionState::Closed);
    EXPECT_EQ(e.closed, closedAt);
    EXPECT_EQ(e.lastActivity, 0u); // a reset does not count as activity

    // At tick 10 a second reset must not move the close time, while the ACK after it does count as
    // activity. The four incoming packets are SYN+ACK, ACK and the two resets.
    h.clock.AdvanceTicks(5);
    c.In(TCP_RST);
    c.Out(TCP_ACK);
    e = c.Entry();
    EXPECT_EQ(e.closed, closedAt);
    EXPECT_EQ(e.lastActivity, 10u);
    EXPECT_EQ(e.packetsIn, 4u); // segments of a closed entry are still counted into it
}

// ---- Payload inspection -----------------------------------------------------------------

TEST(PayloadInspection, KeywordsFromEitherSideIgnoringCase) {
    struct Case {
        bool fromPeer;
        const char* payload;
        uint8_t expected;
    } cases[] = {
        {false, "get /index.html HTTP/1.0\r\n", service::Http},
        {false, "GETX", service::Any},
        {true, "+OK POP3 ready\r\n", service::Pop3},
        {true, "* OK IMAP4rev1\r\n", service::Imap},
        {false, "HELO mail.test\r\n", service::Smtp},
        {false, "\x16\x03\x00\x00\x40", service::Https},
        {false, "DESCRIBE rtsp://m/a RTSP/1.0\r\n", service::Rtsp},
    };
    for (const auto& k : cases) {
        CoreHarness h;
        // "GETX" stays without a class: the letters of a keyword are not enough when the word goes
        // on.
        Conversation c{h, kLocal, kUnknownPort};
        c.Establish();
        k.fromPeer ? c.In(PA, k.payload) : c.Out(PA, k.payload);
        EXPECT_EQ(c.Entry().serviceClass, k.expected) << k.payload;
    }
}

TEST(PayloadInspection, ThePayloadThatFinishesTheHandshakeIsLookedAt) {
    CoreHarness h;
    Conversation c{h, kLocal, kUnknownPort};
    c.Out(TCP_SYN);
    c.In(SA);
    c.Out(TCP_ACK);
    // The entry is in state 3 here, so this one segment both completes the handshake and has its
    // payload inspected.
    c.Out(PA, "GROUP comp.lang.c\r\n");
    EXPECT_EQ(c.State(), 4);
    EXPECT_EQ(c.Entry().serviceClass, service::Nntp);
}

TEST(PayloadInspection, NinthFruitlessPayloadGivesUp) {
    CoreHarness h;
    Conversation c{h, kLocal, kUnknownPort};
    c.Out(TCP_SYN);
    c.In(SA);
    c.Out(TCP_ACK);
    c.Out(PA, "zzzz"); // the first look, while finishing the handshake
    for (int i = 0; i < 8; ++i)
        c.In(PA, "blob");
    auto e = c.Entry();
    EXPECT_EQ(e.serviceClass, service::Any);
    // Nine payloads have been seen but the count is 8, as the one that finished the handshake is
    // not in it. The next one is the ninth counted, and the class becomes "not detected".
    EXPECT_EQ(e.side, 8);
    c.In(PA, "blob");
    EXPECT_EQ(c.Entry().serviceClass, service::NotDetected);
    // Giving up is final: even a clear keyword no longer changes the class.
    c.Out(PA, "GET / HTTP/1.0\r\n");
    EXPECT_EQ(c.Entry().serviceClass, service::NotDetected);
}

TEST(PayloadInspection, PaddingAndFragmentsAreNotInspected) {
    CoreHarness h;
    Conversation c{h, kLocal, kUnknownPort};
    c.Establish();
    // Pure ACKs padded to the wire minimum carry no application bytes.
    for (int i = 0; i < 12; ++i)
        h.Send(Padded(TcpFrame(c.remote, c.local, TCP_ACK)));
    // Twelve frames are more than the nine counted payloads after which inspection gives up, so
    // treating padding as payload would show here.
    EXPECT_EQ(c.Entry().side, 0);
    // A later fragment of a segment is not where its payload starts.
    h.Send(Ethernet(kOwnMac, kPeerMac, 0x0800,
                    Ipv4(c.remote.ip, c.local.ip, 6,
                         TcpSegment(c.remote.port, c.local.port, PA, Text("GET / HTTP/1.0")),
                         0x0010)));
    // The fragment field 0x0010 is an offset of 16 units of 8 bytes, so this data belongs 128
    // bytes into the packet. It neither sets a class nor counts as a fruitless look.
    EXPECT_EQ(c.Entry().serviceClass, service::Any);
    EXPECT_EQ(c.Entry().side, 0);
    // "More fragments" alone still starts at offset zero.
    h.Send(Ethernet(kOwnMac, kPeerMac, 0x0800,
                    Ipv4(c.remote.ip, c.local.ip, 6,
                         TcpSegment(c.remote.port, c.local.port, PA, Text("GET / HTTP/1.0")),
                         0x2000)));
    EXPECT_EQ(c.Entry().serviceClass, service::Http);
}

// ---- Expected flows -----------------------------------------------------------------------

TEST(ExpectedFlows, PortCommandOnAConflictingPairAnnouncesTheDataConnection) {
    CoreHarness h;
    const Endpoint local{kOwnMac, Ip(10, 0, 0, 2), 80};
    const Endpoint server{kPeerMac, Ip(192, 0, 2, 7), 21};
    Conversation control{h, local, server};
    control.Establish();
    EXPECT_EQ(control.Entry().serviceClass, service::Any); // ports 21 and 80 disagree
    control.Out(PA, "USER anonymous\r\n");
    EXPECT_EQ(control.Entry().serviceClass, service::Any);
    // The last two numbers are the port, high byte first: 4 * 256 + 1 = 1025.
    control.Out(PA, "PORT 10,0,0,2,4,1\r\n");
    EXPECT_EQ(control.Entry().serviceClass, service::Ftp);

    // The remote port is left at its default because the command does not say which port the
    // server will connect from.
    ExpectedFlow announced;
    announced.remoteAddress = server.ip;
    announced.localAddress = local.ip;
    announced.localPort = 1025;
    announced.serviceClass = service::Ftp;
    ASSERT_EQ(h.Flows(), std::vector{announced});

    // The server connects back from an arbitrary port; the flow names the class.
    Conversation data{h, {kOwnMac, local.ip, 1025}, {kPeerMac, server.ip, 3000}};
    // The peer opens this one, so the handshake is written out. The class is still open at the SYN
    // and comes from the flow by the time the handshake is complete.
    data.In(TCP_SYN);
    EXPECT_EQ(data.Entry().serviceClass, service::Any);
    data.Out(SA);
    data.In(TCP_ACK);
    data.In(TCP_ACK);
    EXPECT_EQ(data.Entry().serviceClass, service::Ftp);
}

TEST(ExpectedFlows, PassiveRepliesReplaceEachOther) {
    CoreHarness h;
    Conversation control{h, kLocal, {kPeerMac, Ip(192, 0, 2, 7), 21}};
    control.Establish();
    control.In(PA, "227 Entering Passive Mode (192,0,2,9,19,137)\r\n");
    ASSERT_EQ(h.Flows().size(), 1u);
    EXPECT_EQ(h.Flows()[0].remoteAddress, Ip(192, 0, 2, 9));
    EXPECT_EQ(h.Flows()[0].remotePort, 5001u);
    EXPECT_EQ(h.Flows()[0].localAddress, 0u);

    Conversation data{h, {kOwnMac, kLocal.ip, 40001}, {kPeerMac, Ip(192, 0, 2, 9), 5001}};
    data.Establish();
    EXPECT_EQ(data.Entry().serviceClass, service::Ftp);

    control.In(PA, "227 Entering Passive Mode (192,0,2,9,19,138)\r\n");
    // The list still has one record: a control connection's new announcement takes the place of
    // its old one.
    ASSERT_EQ(h.Flows().size(), 1u);
    EXPECT_EQ(h.Flows()[0].remotePort, 5002u);

    struct Case {
        bool fromPeer;
        const char* payload;
        size_t flows;
    } cases[] = {
        {true, "227 Entering Passive Mode (1,2,3)\r\n", 0}, // malformed: the old one is gone
        {true, "227 (192,0,2,9,19,139)\r\n", 1},
        {true, "227 Entering Passive Mode\r\n", 0}, // no "("
        {true, "227 (0,0,0,0,0,0)\r\n", 0},         // a flow naming nothing
        {true, "227 (192,0,2,9,19,139)\r\n", 1},
        {true, "227 (0,0,0,0,0,80)\r\n", 0}, // any address: a wildcard
        {true, "227 (192,0,2,9,19,139)\r\n", 1},
        {true, "227 (192,0,2,9,0,0)\r\n", 0}, // any port: a wildcard
        {true, "227 (192,0,2,9,19,7", 0},     // its last byte is no text
        {false, "port 192,0,2,1,156,64\r\n", 1},
        {true, "226 Transfer complete\r\n", 1}, // other texts change nothing
        {false, "PORT 0,0,0,0,4,1\r\n", 0},
        {false, "port 192,0,2,1,156,64\r\n", 1},
        {false, "PORT 10,0,0,2,0,0\r\n", 0},
        {false, "PORT", 0},
        {false, "PORT ", 0},
    };
    // All cases run on the same control connection and depend on their order: a valid announcement
    // puts a record back so that the next bad one can be seen to remove it.
    for (const auto& k : cases) {
        k.fromPeer ? control.In(PA, k.payload) : control.Out(PA, k.payload);
        EXPECT_EQ(h.Flows().size(), k.flows) << k.payload;
    }
}

TEST(ExpectedFlows, APeerCannotAnnounceAWildcard) {
    CoreHarness h;
    Conversation control{h, kLocal, {kPeerMac, Ip(192, 0, 2, 7), 21}};
    control.Establish();
    // As a record this would match port 80 on every server and turn later web connections into
    // FTP.
    control.In(PA, "227 Entering Passive Mode (0,0,0,0,0,80)\r\n");
    EXPECT_TRUE(h.Flows().empty());
    // A later web connection to any server stays web traffic.
    Conversation web{h, {kOwnMac, kLocal.ip, 40001}, {kPeerMac, Ip(192, 0, 2, 99), 80}};
    web.Establish();
    EXPECT_EQ(web.Entry().serviceClass, service::Http);

    // A streaming control connection from a forged address 0 announces nothing either: its
    // record would cover every host talking to this one.
    Conversation forged{h, {kOwnMac, kLocal.ip, 40002}, {kPeerMac, 0, 554}};
    forged.Establish();
    forged.Out(PA, "DESCRIBE rtsp://media.test/a RTSP/1.0\r\n");
    // The connection itself still gets its class; only the record is withheld.
    EXPECT_EQ(forged.Entry().serviceClass, service::Rtsp);
    EXPECT_TRUE(h.Flows().empty());
}

TEST(ExpectedFlows, RtspMarksAllTrafficBetweenTheTwoHosts) {
    CoreHarness h;
    FilterRule streaming;
    streaming.protocolMask = PROTO_UDP | PROTO_TCP;
    streaming.directionMask = DIR_ALL;
    streaming.serviceClass = service::Rtsp;
    h.AddRule(streaming);

    const Endpoint media{kPeerMac, Ip(192, 0, 2, 40), 554};
    Conversation control{h, kLocal, media};
    control.Establish();
    control.Out(PA, "DESCRIBE rtsp://media.test/a RTSP/1.0\r\n");
    control.In(PA, "RTSP/1.0 200 OK\r\n");
    ASSERT_EQ(h.Flows().size(), 1u); // each segment replaces the record
    EXPECT_EQ(h.Flows()[0].remoteAddress, media.ip);
    EXPECT_EQ(h.Flows()[0].localAddress, kLocal.ip);
    EXPECT_EQ(h.Flows()[0].serviceClass, service::Rtsp);

    // The rule counts TCP as well, so the segments of the control connection have to be cleared
    // before the UDP frames are counted.
    h.core.OpenControl().LockCounters().ResetAllCounters();
    h.Send(UdpFrame({kPeerMac, media.ip, 30000}, {kOwnMac, kLocal.ip, 5000}, Bytes(100)));
    h.Send(UdpFrame({kPeerMac, Ip(192, 0, 2, 41), 30000}, {kOwnMac, kLocal.ip, 5000}, Bytes(100)));
    EXPECT_EQ(h.Read(0).packetsIn, 1u);

    // Port 9999 says nothing about the class, so it can only come from the record for the two
    // hosts.
    Conversation second{h, {kOwnMac, kLocal.ip, 40002}, {kPeerMac, media.ip, 9999}};
    second.Establish();
    EXPECT_EQ(second.Entry().serviceClass, service::Rtsp);
}

TEST(ExpectedFlowList, BoundedOrderedAndSafeAgainstStaleIds) {
    ExpectedFlowList list;
    std::vector<ExpectedFlowList::Id> ids;
    for (uint32_t i = 0; i < kMaxExpectedFlows; ++i) {
        // Addresses start at 1 because 0 is a wildcard; the record at position i has address i +
        // 1.
        ids.push_back(list.Add({i + 1, 0, 0, 0, service::Ftp}));
        ASSERT_NE(ids.back(), ExpectedFlowList::kNone);
    }
    EXPECT_EQ(list.Add({999, 0, 0, 0, service::Ftp}), ExpectedFlowList::kNone);
    EXPECT_EQ(list.Size(), kMaxExpectedFlows);

    list.Drop(ids[1]);
    EXPECT_EQ(list.At(0).remoteAddress, 1u);
    EXPECT_EQ(list.At(1).remoteAddress, 3u); // the gap closed in order
    // The record with address 3 now stands where the dropped one was. An id that meant a position
    // would remove it here, so the size must stay the same.
    list.Drop(ids[1]);                       // already gone
    EXPECT_EQ(list.Size(), kMaxExpectedFlows - 1);

    // Zero fields are wildcards; the first match in list order wins.
    list.Clear();
    list.Add({0, 0, 21, 0, service::Ftp});
    list.Add({7, 0, 0, 0, service::Rtsp});
    // Both records match: the first by remote port 21, the second by remote address 7. The first
    // in the list wins unless the class is asked for, which skips to the second.
    EXPECT_EQ(list.FindMatch(7, 21, 1, 2)->serviceClass, service::Ftp);
    EXPECT_EQ(list.FindMatch(7, 21, 1, 2, service::Rtsp)->serviceClass, service::Rtsp);
    // Address 8 fails the second record and port 22 the first, so nothing is found.
    EXPECT_EQ(list.FindMatch(8, 22, 1, 2), nullptr);
}

} // namespace
} // namespace skv::capture::test
