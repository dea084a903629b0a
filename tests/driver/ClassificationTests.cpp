// Direction, port, keyword and FTP-argument decisions, and how the parser reads whole frames.
#include "driver/FrameParser.h"
#include "driver/PortArguments.h"
#include "driver/ServiceTables.h"
#include "tests/driver/FrameBuilder.h"

#include <gtest/gtest.h>

#include <memory>

namespace skv::capture::test {
namespace {

// Checks the classifier from its single decisions up to whole frames. Direction, port class,
// keyword and port arguments are tested as plain functions over tables of cases. The ClassifyFrame
// tests then pass built frames through Parser, which holds the connection table, expected flows
// and clock the classifier works on. That state lasts as long as the Parser, so a check of the
// table size covers all frames classified before it in the same test.
TEST(DecideDirection, GroupPrefixesUnicastAndForeign) {
    // A known group prefix in the destination makes the frame a broadcast, and the source then
    // decides between out and in. The prefix 33:33 is not among them, so such a frame from the
    // peer goes to an address that is not ours and is foreign.
    const LinkAddress multicastV4{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const LinkAddress multicastV6{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    struct Case {
        LinkAddress dst, src;
        uint8_t expected;
    } cases[] = {
        {multicastV4, kOwnMac, DIR_OUT_BROADCAST},
        {multicastV4, kPeerMac, DIR_IN_BROADCAST},
        {kBroadcastMac, kPeerMac, DIR_IN_BROADCAST},
        {{0x09, 0x00, 0x07, 0, 0, 0}, kPeerMac, DIR_IN_BROADCAST},
        {{0xAB, 0x00, 0x00, 0, 0, 0}, kOwnMac, DIR_OUT_BROADCAST},
        {{0xC0, 0x00, 0x00, 0, 0, 0}, kPeerMac, DIR_IN_BROADCAST},
        {{0x01, 0x80, 0xC2, 0, 0, 0}, kPeerMac, DIR_IN_BROADCAST},
        // Other multicast prefixes are judged as unicast.
        {multicastV6, kPeerMac, DIR_FOREIGN},
        {multicastV6, kOwnMac, DIR_OUT},
        {kOwnMac, kPeerMac, DIR_IN},
        {kPeerMac, kOwnMac, DIR_OUT},
        {kPeerMac, kOtherMac, DIR_FOREIGN},
    };
    for (const auto& c : cases) {
        // A bare link header is enough, since the decision uses the two addresses alone.
        const Bytes f = Ethernet(c.dst, c.src, 0x0800, {});
        EXPECT_EQ(DecideDirection(FrameView(f.data(), f.size()), kOwnMac), c.expected)
            << int(c.dst[0]) << ":" << int(c.dst[1]);
    }
}

TEST(DecideDirection, ShortCaptureReadsOnlyWhatIsThere) {
    // Seven bytes: the source address is mostly missing and reads as zeros.
    const auto f = std::make_unique<uint8_t[]>(7);
    // Fills the destination; the seventh byte stays zero because make_unique clears the array. The
    // destination is ours and the source is not, hence DIR_IN.
    std::copy_n(kOwnMac.begin(), 6, f.get());
    EXPECT_EQ(DecideDirection(FrameView(f.get(), 7), kOwnMac), DIR_IN);
    // With no bytes at all both addresses read as zeros and neither is ours.
    EXPECT_EQ(DecideDirection(FrameView(nullptr, 0), kOwnMac), DIR_FOREIGN);
}

TEST(PortClass, TcpAndUdpCombination) {
    // One known port decides the class, whichever side it is on. Two known ports must agree: 445
    // and 139 are both netbios, while 53 and 1755 differ and give Any. TCP and UDP know different
    // ports, so 194 with 5005 is irc over TCP but mms over UDP. For UDP the rtsp range ends at
    // 6999, and 7000 is outside.
    struct Case {
        uint32_t src, dst;
        uint8_t tcp, udp;
    } cases[] = {
        {3456, 80, service::Http, service::Any},    {8080, 40000, service::Http, service::Any},
        {21, 80, service::Any, service::Any}, // two well-known ports disagree
        {80, 80, service::Http, service::Any},      {53, 53, service::Domain, service::Domain},
        {53, 1755, service::Any, service::Any},     {40000, 1755, service::Mms, service::Mms},
        {5000, 6800, service::Any, service::Rtsp},  {5000, 6770, service::Any, service::Rtsp},
        {6999, 5000, service::Any, service::Rtsp},  {5000, 7000, service::Any, service::Any},
        {7070, 7071, service::Rtsp, service::Rtsp}, {445, 139, service::Netbios, service::Netbios},
        {194, 5005, service::Irc, service::Mms},    {0, 0, service::Any, service::Any},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TcpPortClass(c.src, c.dst), c.tcp) << c.src << "->" << c.dst;
        EXPECT_EQ(UdpPortClass(c.src, c.dst), c.udp) << c.src << "->" << c.dst;
    }
}

TEST(KeywordClass, UpperCasedFourByteMatch) {
    // All four bytes count, including the blank after a short word, so "GETX" and "GET" followed
    // by a zero byte both miss. Letters are raised to upper case before comparing.
    struct Case {
        PayloadWord word;
        int index; // -1: no match
    } cases[] = {
        {{'g', 'e', 't', ' '}, 0},
        {{'G', 'E', 'T', 'X'}, -1},
        {{'G', 'E', 'T', '\0'}, -1},
        {{'p', 'O', 'r', 'T'}, 6},
        {{'i', 'h', 'a', 'v'}, 26}, // the first of the two equal entries
        {{'*', ' ', 'o', 'k'}, 31},
        {{'-', 'e', 'r', 'r'}, 17},
        {{0x16, 0x03, 0x00, 0x00}, 35},
        {{0x16, 0x03, 0x01, 0x00}, -1},
        {{0x80, 0x4C, 0x01, 0x03}, 36},
        {{0x80, 0x6C, 0x01, 0x03}, 36}, // 'l' is upper-cased inside a signature too
        {{0xE7, 'E', 'T', ' '}, -1},    // bytes above 0x7F stay
    };
    for (const auto& c : cases) {
        // Index 0 is a real match, so the result is an optional and must be tested for a value,
        // not for zero.
        const auto hit = KeywordClass(c.word);
        EXPECT_EQ(hit ? int(*hit) : -1, c.index) << c.word[0] << c.word[1];
    }
    // Ties two of the indexes above to their meaning; inserting a row into KeywordTable would
    // shift them.
    EXPECT_EQ(KeywordTable[35].serviceClass, service::Https);
    EXPECT_EQ(KeywordTable[6].serviceClass, service::Ftp);
}

TEST(ParsePortArguments, SixNumbersOrNothing) {
    using namespace std::string_view_literals;
    // The first four numbers make the address and the last two the port, high part first: 19 * 256
    // + 137 = 5001. Values are not limited to a byte: 99999999999 keeps its low 32 bits,
    // 1215752191, and -1 shifted up by 24 bits becomes 0xFF000000. The row with a zero byte needs
    // the sv suffix, or its text would end at that byte and the rest would never reach the parser.
    struct Case {
        std::string_view text;
        std::optional<PortArguments> expected;
    } cases[] = {
        {"192,168,0,1,19,137", PortArguments{Ip(192, 168, 0, 1), 5001}},
        {" 10, 0,0,2,4,1)\r", PortArguments{Ip(10, 0, 0, 2), 1025}},
        {"1,2,3,4,5,6,7", PortArguments{Ip(1, 2, 3, 4), 5 * 256 + 6}},
        {"1,,2,3,4,5", PortArguments{Ip(1, 0, 2, 3), 4 * 256 + 5}}, // an empty number is 0
        {"+1,2,3,4,0,21", PortArguments{Ip(1, 2, 3, 4), 21}},
        {"1,2,3,4,5", std::nullopt},
        {"1,2,3,4,5,", std::nullopt}, // a comma at the end starts nothing
        {"1,2,3\0,4,5,6"sv, std::nullopt},
        {"", std::nullopt},
        // No range checks: parts overlap, wrap and go negative without harm.
        {"300,0,0,1,1,0", PortArguments{(300u << 24) | 1u, 256}},
        {"-1,0,0,0,0,99999999999", PortArguments{0xFF000000u, 1215752191u}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsePortArguments(c.text), c.expected) << c.text;
}

// ---- Whole frames -------------------------------------------------------------------------

const Endpoint kLocal{kOwnMac, Ip(10, 0, 0, 1), 40000};
const Endpoint kRemote{kPeerMac, Ip(192, 0, 2, 7), 80};

// Classifies frames one after another against the same tables, so a SYN sent first is known to the
// segments that follow. A test that needs empty tables makes a new Parser.
struct Parser {
    // The direction is taken as given, not worked out from the link addresses. A `frameLength` of
    // 0 means the whole frame was captured; a larger value plays a capture that was cut short.
    PacketSummary Classify(const Bytes& frame, uint8_t direction, bool socketProcessing = true,
                           uint32_t frameLength = 0) {
        // An exactly sized copy: reading past the captured bytes would be caught.
        const auto copy = std::make_unique<uint8_t[]>(frame.size());
        std::copy(frame.begin(), frame.end(), copy.get());
        FrameInput in{copy.get(), uint32_t(frame.size()),
                      frameLength ? frameLength : uint32_t(frame.size()), direction};
        return ClassifyFrame(in, socketProcessing, context);
    }
    ManualCaptureClock clock;
    ConnectionTable table;
    ExpectedFlowList flows;
    // Built from the three members above and so must stay below them, as members are initialised
    // in the order of declaration.
    TrackerContext context{table, flows, clock};
};

TEST(ClassifyFrame, EndpointsFollowTheDirection) {
    Parser p;
    const auto sent = p.Classify(TcpFrame(kLocal, kRemote, TCP_SYN), DIR_OUT);
    EXPECT_TRUE(sent.ipv4);
    EXPECT_EQ(sent.protocol, PROTO_TCP);
    EXPECT_EQ(sent.direction, DIR_OUT);
    EXPECT_EQ(sent.remoteAddress, kRemote.ip);
    EXPECT_EQ(sent.localAddress, kLocal.ip);
    EXPECT_EQ(sent.remotePort, 80u);
    EXPECT_EQ(sent.localPort, 40000u);
    EXPECT_EQ(sent.serviceClass, service::Http);

    // The sender is now the remote side, so port 80 is remote again although it is the source port
    // this time.
    const auto received = p.Classify(UdpFrame(kRemote, kLocal), DIR_IN);
    EXPECT_EQ(received.protocol, PROTO_UDP);
    EXPECT_EQ(received.remoteAddress, kRemote.ip);
    EXPECT_EQ(received.remotePort, 80u);
    EXPECT_EQ(received.localPort, 40000u);

    const auto icmp = p.Classify(IcmpFrame(kLocal, kRemote), DIR_OUT_BROADCAST);
    EXPECT_EQ(icmp.protocol, PROTO_ICMP);
    EXPECT_EQ(icmp.remoteAddress, kLocal.ip); // a broadcast has the source as remote side
    EXPECT_EQ(icmp.remotePort, 0u);

    const auto gre =
        p.Classify(Ethernet(kPeerMac, kOwnMac, 0x0800, Ipv4(1, 2, 47, Bytes(8))), DIR_OUT);
    // Protocol 47 is none of those told apart here, so `protocol` is 0, but the frame is still
    // IPv4 and its addresses are filled in.
    EXPECT_TRUE(gre.ipv4);
    EXPECT_EQ(gre.protocol, 0);
    EXPECT_EQ(gre.remoteAddress, 2u);
}

TEST(ClassifyFrame, ForeignTcpTakesTheLowerAddressAsLocal) {
    Parser p;
    const Endpoint a{kPeerMac, Ip(10, 0, 0, 9), 5000};
    const Endpoint b{kOtherMac, Ip(10, 0, 0, 3), 80};
    const auto s = p.Classify(TcpFrame(a, b, TCP_SYN), DIR_FOREIGN);
    EXPECT_EQ(s.direction, DIR_FOREIGN | DIR_IN);
    EXPECT_EQ(s.localAddress, b.ip);
    EXPECT_EQ(s.remoteAddress, a.ip);
    ASSERT_NE(p.table.Find({a.ip, b.ip, 5000, 80}), nullptr);
    // The connection keeps the direction passed in, without the DIR_IN that the summary gained.
    EXPECT_EQ(p.table.Find({a.ip, b.ip, 5000, 80})->openingDirection, DIR_FOREIGN);

    // UDP with no expected flows keeps the plain foreign direction: the source is remote.
    const auto u = p.Classify(UdpFrame(b, a), DIR_FOREIGN);
    EXPECT_EQ(u.direction, DIR_FOREIGN);
    EXPECT_EQ(u.remoteAddress, b.ip);
}

TEST(ClassifyFrame, NonIpv4AndMalformedHeaders) {
    Parser p;
    // A valid frame that the rows below spoil in one place. The first row keeps 33 bytes, one less
    // than a link header of 14 and the smallest IPv4 header of 20.
    Bytes tcp = TcpFrame(kLocal, kRemote, TCP_SYN);
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t frameLength;
        bool ipv4, arp;
    } cases[] = {
        {"33-byte frame", Bytes(tcp.begin(), tcp.begin() + 33), 0, false, false},
        {"arp", ArpFrame(kPeerMac), 0, false, true},
        {"ipv6", Ethernet(kPeerMac, kOwnMac, 0x86DD, Bytes(40)), 0, false, false},
        {"version 6 in an IPv4 frame",
         [&] {
             Bytes f = tcp;
             // Byte 14 is the first of the IP header: version in the high half, header length in
             // 4-byte words in the low half. Here that is version 6 under the IPv4 frame type.
             f[14] = 0x65;
             return f;
         }(),
         0, false, false},
        {"header length 16",
         [&] {
             Bytes f = tcp;
             // Version 4 with 4 words, or 16 bytes, below the minimum of 20.
             f[14] = 0x44;
             return f;
         }(),
         0, false, false},
        {"header longer than the frame",
         [&] {
             Bytes f = tcp;
             // 15 words are 60 bytes, which with the link header need 74, more than the 60 given
             // as the frame's length.
             f[14] = 0x4F;
             return f;
         }(),
         60, false, false},
        // The length counted decides, not the bytes captured: a truncated capture is still
        // IPv4, its missing bytes read as zeros.
        {"truncated capture", Bytes(tcp.begin(), tcp.begin() + 20), 1500, true, false},
    };
    for (auto& c : cases) {
        const auto s = p.Classify(c.frame, DIR_OUT, true, c.frameLength);
        EXPECT_EQ(s.ipv4, c.ipv4) << c.name;
        EXPECT_EQ(s.arp, c.arp) << c.name;
        if (!c.ipv4) {
            // ARP is the one non-IPv4 frame here that gets a protocol; ports and class stay zero
            // for all of them.
            EXPECT_EQ(s.protocol, c.arp ? PROTO_ARP : 0) << c.name;
            EXPECT_EQ(s.remotePort, 0u) << c.name;
            EXPECT_EQ(s.serviceClass, 0) << c.name;
        }
    }
    // Holds for the truncated capture too: its protocol byte, at 23, is beyond the 20 captured
    // bytes and reads as zero, so the frame is not taken for TCP.
    EXPECT_EQ(p.table.Size(), 0u);
}

TEST(ClassifyFrame, TcpHeaderBeyondTheCaptureIsNotTracked) {
    Parser p;
    Bytes f = TcpFrame(kLocal, kRemote, TCP_SYN);
    // Index 46 is the byte with the TCP header length, after 14 bytes of link and 20 of IP header.
    // The payload would start at 14 + 20 + 60 = 94.
    f[14 + 20 + 12] = 0xF0; // data offset 60 bytes: the payload would start past the end
    const auto s = p.Classify(f, DIR_OUT);
    EXPECT_EQ(s.protocol, PROTO_TCP);
    // Port 80 would normally make this http, but a segment with an impossible header gets neither
    // a class nor a table entry.
    EXPECT_EQ(s.serviceClass, service::Any);
    EXPECT_EQ(p.table.Size(), 0u);

    // An options-bearing IPv4 header moves the transport header along.
    const Bytes withOptions =
        Ethernet(kPeerMac, kOwnMac, 0x0800,
                 Ipv4(kLocal.ip, kRemote.ip, 6, TcpSegment(40000, 25, TCP_SYN, {}), 0, 6));
    // Port 25 is found only if the parser goes by the header's own length; a fixed 20 bytes would
    // read the options as ports.
    EXPECT_EQ(p.Classify(withOptions, DIR_OUT).serviceClass, service::Smtp);
}

TEST(ClassifyFrame, SocketProcessingOffLeavesClassAndTablesAlone) {
    Parser p;
    const auto s = p.Classify(TcpFrame(kLocal, kRemote, TCP_SYN), DIR_OUT, false);
    EXPECT_EQ(s.serviceClass, service::Any);
    // Ports are still read with socket processing off, so port rules keep working; just the class
    // and the tracking are left out.
    EXPECT_EQ(s.remotePort, 80u);
    EXPECT_EQ(p.table.Size(), 0u);
    const Endpoint dns{kPeerMac, Ip(192, 0, 2, 53), 53};
    EXPECT_EQ(p.Classify(UdpFrame(kLocal, dns), DIR_OUT, false).serviceClass, service::Any);
    // The same datagram as the line above: only the switch makes the difference.
    EXPECT_EQ(p.Classify(UdpFrame(kLocal, dns), DIR_OUT, true).serviceClass, service::Domain);
}

TEST(ClassifyFrame, EveryPrefixOfAFrameIsSafe) {
    // Each truncation of a TCP segment with payload and IP options, counted as a full-size
    // frame, must classify without reading past the captured bytes.
    Bytes full = Ethernet(kPeerMac, kOwnMac, 0x0800,
                          Ipv4(kLocal.ip, kRemote.ip, 6,
                               TcpSegment(40000, 21, TCP_ACK, Text("PORT 1,2,3,4,5,6\r\n")), 0, 7));
    // Runs from no bytes to the whole frame, both included. There is nothing to expect from the
    // results; a read past the exact copy shows up as a memory error.
    for (size_t n = 0; n <= full.size(); ++n) {
        Parser p;
        // Opens the FTP connection first, so the prefixes that still hold addresses and ports
        // belong to a known connection. The new Parser in each round keeps one prefix from
        // affecting the next.
        p.Classify(TcpFrame(kLocal, {kPeerMac, kRemote.ip, 21}, TCP_SYN), DIR_OUT);
        // The counted length of 1500 gets short prefixes past the length check; with their real
        // size, those under 34 bytes would be turned away at once.
        p.Classify(Bytes(full.begin(), full.begin() + ptrdiff_t(n)), DIR_OUT, true, 1500);
    }
}

} // namespace
} // namespace skv::capture::test
