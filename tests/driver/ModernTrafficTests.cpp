// Today's traffic: TLS 1.0-1.3 and QUIC recognised by their first bytes, IPv6 classified like
// IPv4 (extension headers, fragments, connections with 128-bit keys, FTP and RTSP flows),
// held against the class the capture generator gives every frame.
#include "driver/FrameParser.h"
#include "driver/PortArguments.h"
#include "driver/SecureTransport.h"
#include "tests/driver/CoreHarness.h"
#include "tests/driver/PcapReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace skv::capture::test {
namespace {

// Two digits make one byte, so "1603" becomes 0x16, 0x03. The loop runs only while a full pair is
// left, which drops an odd last digit, and std::stoi throws on a pair that does not start with a
// hex digit.
Bytes Hex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Hands on only b's pointer and length, so b must stay alive while the view is in use. A temporary
// as in View(Hex(...)) lasts to the end of the full expression, which covers the call it is passed
// to.
FrameView View(const Bytes& b) {
    return FrameView(b.data(), b.size());
}

// The first case read byte by byte: record type 0x16, record version 0x0301, record length 0x0200
// = 512, handshake type 1, handshake length 0x0001fc = 508, hello version 0x0303. The two lengths
// agree, 508 + 4 = 512. The limits are tried close to the edge: six bytes suffice and five do not,
// and 0x4801 = 18433 is one more than 2^14 + 2048. A hello of 0x1c = 28 bytes cannot hold two
// version bytes and a 32-byte random.
TEST(SecureTransport, TlsHelloRecordsOfEveryVersionAndLength) {
    struct Case {
        const char* name;
        std::string_view hex;
        bool hello;
    } cases[] = {
        {"TLS 1.3 ClientHello of 512 bytes", "1603010200010001fc0303", true},
        {"TLS 1.2 ServerHello", "16030300510200004d0303", true},
        {"TLS 1.0 ClientHello", "16030100dc010000d80301", true},
        {"SSL 3.0 hello longer than 255", "160300012c010001280300", true},
        {"record version 0x0304", "1603040200010001fc0303", true},
        {"header and type only", "160301020001", true},
        {"five bytes: no handshake type yet", "1603010200", false},
        {"application data", "1703030200010001fc0303", false},
        {"ChangeCipherSpec record", "140303000101", false},
        {"certificate, not a hello", "160303040b0b0004070004", false},
        {"record version 0x0305", "1603050200010001fc0303", false},
        {"empty record", "160301000001", false},
        {"record over 2^14 + 2048", "1603014801010000400303", false},
        {"hello too short to hold a random", "16030100200100001c0303", false},
        {"hello version major not 3", "1603010200010001fc0203", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartsTlsHello(View(Hex(c.hex))), c.hello) << c.name;
    }
}

TEST(SecureTransport, QuicHeadersAndTheirClasses) {
    // Lays out a long header: first byte, version in big-endian order, destination id length and
    // id (0xAA), source id length and id (0x55), then padding. The argument size is a minimum:
    // with ids of 8 and 8 the header takes 6 + 8 + 1 + 8 = 23 bytes and is padded to 1200.
    auto longHeader = [](uint8_t first, uint32_t version, uint8_t dcil, uint8_t scil, size_t size) {
        Bytes p{first,
                uint8_t(version >> 24),
                uint8_t(version >> 16),
                uint8_t(version >> 8),
                uint8_t(version),
                dcil};
        p.resize(6 + dcil, 0xAA);
        p.push_back(scil);
        // Taking the larger of the two keeps a small size from cutting off the source id; the
        // filler after the id has the same value as the id.
        p.resize(std::max<size_t>(p.size() + scil, size), 0x55);
        return p;
    };
    // Long headers are judged by their version, so they count as web on port 4433 too, while short
    // ones need port 443 or 853 and at least 21 bytes. An id may have 20 bytes but not 21. The cut
    // datagram announces a source id of 20 bytes and has 5 left. Bit 0x40 must be set (0x83 fails,
    // 0xC3 passes) except with version 0, where 0x80 is accepted.
    struct Case {
        const char* name;
        Bytes payload;
        uint16_t port;
        uint8_t expected;
    } cases[] = {
        {"v1 initial on 443", longHeader(0xC3, 1, 8, 8, 1200), 443, service::Https},
        {"v2 on an unknown port", longHeader(0xD1, 0x6B3343CF, 8, 0, 60), 4433, service::Https},
        {"draft 29", longHeader(0xC0, 0xFF00001D, 20, 20, 60), 4433, service::Https},
        {"version negotiation, fixed bit clear", longHeader(0x80, 0, 8, 8, 40), 4433,
         service::Https},
        {"DNS over QUIC", longHeader(0xC3, 1, 8, 8, 1200), 853, service::Domain},
        {"unknown version", longHeader(0xC3, 7, 8, 8, 1200), 443, service::Any},
        {"fixed bit clear", longHeader(0x83, 1, 8, 8, 1200), 443, service::Any},
        {"destination id of 21 bytes", longHeader(0xC3, 1, 21, 0, 80), 443, service::Any},
        {"source id past the datagram", Bytes{0xC3, 0, 0, 0, 1, 4, 1, 2, 3, 4, 20, 1, 2, 3, 4, 5},
         443, service::Any},
        {"short header on 443", Bytes(40, 0x41), 443, service::Https},
        {"short header on 853", Bytes(21, 0x5F), 853, service::Domain},
        {"short header of 20 bytes", Bytes(20, 0x41), 443, service::Any},
        {"short header elsewhere", Bytes(40, 0x41), 4433, service::Any},
        {"zeros on 443", Bytes(40, 0), 443, service::Any},
        {"empty", Bytes(), 443, service::Any},
    };
    // 50000 plays the client's port, so the port that can name a class is c.port.
    for (const auto& c : cases)
        EXPECT_EQ(QuicDatagramClass(View(c.payload), 50000, c.port), c.expected) << c.name;
}

// The flag tells whether plain text came before the hello. In these cases it decides where the
// port names no class: 9443 without plain text falls back to Https, 5222 after plain text stays
// Any. 8443, 587 and 995 keep their class in spite of it.
TEST(SecureTransport, TlsClassByPortAndUpgrade) {
    struct Case {
        uint32_t port;
        bool plainText;
        uint8_t expected;
    } cases[] = {
        {443, false, service::Https},  {8443, true, service::Https}, {853, false, service::Domain},
        {587, true, service::Smtp},    {993, false, service::Imap},  {995, true, service::Pop3},
        {9443, false, service::Https}, {5222, true, service::Any},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TlsConnectionClass(51000, c.port, c.plainText), c.expected) << c.port;
    // Two different secure ports cancel out like the port table; a straight hello is web.
    EXPECT_EQ(TlsConnectionClass(993, 853, false), service::Https);
}

// The delimiter is whatever character is repeated, '|' or '!', and it must also follow the port:
// "|||6446" is refused. Text after the closing delimiter, such as ")\r\n", does no harm. The port
// range is 1 to 65535, tried at 0, 65535 and 65536.
TEST(ExtendedFtpArguments, PassiveAndPortForms) {
    EXPECT_EQ(ParseExtendedPassive("|||6446|)\r\n"), 6446u);
    EXPECT_EQ(ParseExtendedPassive("!!!65535!)"), 65535u);
    for (std::string_view bad :
         {"|||0|)", "|||65536|)", "||6446|)", "|1||6446|)", "|||64a6|", "|||6446", "1116446|", ""})
        EXPECT_EQ(ParseExtendedPassive(bad), std::nullopt) << bad;

    // The leading number gives the family, 1 for IPv4 and 2 for IPv6, and the address has to be
    // written in that family; the bad list below has both mismatches.
    const auto v6 = ParseExtendedPort("|2|2001:db8::10|40001|\r\n");
    // An assertion that ends the test, because the lines after it dereference the optional.
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->ipv6);
    // The bytes are in network order: 0x2001 starts at index 0, and the final group 0x0010 ends at
    // index 15.
    EXPECT_EQ(v6->address6[0], 0x20);
    EXPECT_EQ(v6->address6[15], 0x10);
    EXPECT_EQ(v6->port, 40001u);
    const auto v4 = ParseExtendedPort("|1|192.0.2.7|21|");
    ASSERT_TRUE(v4);
    EXPECT_FALSE(v4->ipv6);
    EXPECT_EQ(v4->address, Ip(192, 0, 2, 7));
    for (std::string_view bad : {"|3|192.0.2.7|21|", "|1|2001:db8::1|21|", "|2|192.0.2.7|21|",
                                 "|1|192.0.2.7|0|", "|1|192.0.2|21|", "|2||21|", "|1|192.0.2.7|21",
                                 "|2|1:2:3:4:5:6:7:8:9:10:11:12:13:14:15|1|"})
        EXPECT_EQ(ParseExtendedPort(bad), std::nullopt) << bad;
}

// ---- IPv6 frames by hand -------------------------------------------------------------

Ipv6Address V6(std::initializer_list<uint16_t> groups) {
    // Groups are stored high byte first, 0x2001 as 0x20, 0x01. Fewer than eight groups leave zeros
    // at the end; more than eight would write beyond the 16 bytes, as nothing checks the count.
    Ipv6Address a{};
    size_t i = 0;
    for (uint16_t g : groups) {
        a[i++] = uint8_t(g >> 8);
        a[i++] = uint8_t(g);
    }
    return a;
}

// The two first differ in the third group, 0 against 0xbeef, so kLocal6 is the lower one. The test
// of foreign segments depends on that order.
const Ipv6Address kLocal6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10});
const Ipv6Address kRemote6 = V6({0x2001, 0xdb8, 0xbeef, 0, 0, 0, 0, 0x1});

// (number, bytes) pairs, outermost first; each header's first byte is filled in.
using Extensions = std::vector<std::pair<uint8_t, Bytes>>;

// Builds the packet from the fixed header on, without the Ethernet part. The extensions are taken
// by value because their first bytes are overwritten, so a caller can use the same list again.
// Each entry needs at least one byte.
Bytes Ipv6(const Ipv6Address& src, const Ipv6Address& dst, uint8_t protocol, const Bytes& payload,
           Extensions ext = {}) {
    Bytes body;
    for (size_t i = 0; i < ext.size(); ++i) {
        // Each header names its successor and the last one names the payload's protocol. For
        // extensions 0, 43, 60 before TCP, the fixed header says 0 and the three headers say 43,
        // 60 and 6.
        ext[i].second[0] = i + 1 < ext.size() ? ext[i + 1].first : protocol;
        body.insert(body.end(), ext[i].second.begin(), ext[i].second.end());
    }
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes p(40);
    p[0] = 0x60;
    // The length field counts extension headers and payload but not the 40 bytes of the fixed
    // header. It has 16 bits, so a longer body would wrap.
    PutBe16(p, 4, uint16_t(body.size()));
    p[6] = ext.empty() ? protocol : ext[0].first;
    p[7] = 64;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The ports are named from our host's side whichever way the segment goes: out swaps ports, MAC
// addresses and IP addresses together. The direction passed to Classify is separate and has to be
// chosen to match.
Bytes Tcp6(bool out, uint16_t localPort, uint16_t remotePort, uint8_t flags,
           const Bytes& payload = {}, Extensions ext = {}) {
    const Bytes seg = out ? TcpSegment(localPort, remotePort, flags, payload)
                          : TcpSegment(remotePort, localPort, flags, payload);
    return out ? Ethernet(kPeerMac, kOwnMac, 0x86DD, Ipv6(kLocal6, kRemote6, 6, seg, ext))
               : Ethernet(kOwnMac, kPeerMac, 0x86DD, Ipv6(kRemote6, kLocal6, 6, seg, ext));
}

// The second byte gives the length in units of 8 bytes beyond the first 8: Option() has 8 bytes,
// Option(2) has 24. The first byte stays 0 until Ipv6 fills it in.
Bytes Option(uint8_t units = 0) {
    Bytes b(8 * (size_t(units) + 1), 0);
    b[1] = units;
    return b;
}

// Keeps the connections and expected flows from one frame to the next, so the order of the
// Classify calls is part of each test. The context points at this object's own table6; pass a
// Parser by reference, as Connect and Payload do.
struct Parser {
    PacketSummary Classify(const Bytes& frame, uint8_t direction) {
        // The copy is exactly as long as the frame, so a read past the end leaves the allocation,
        // where a memory checker can notice it.
        const auto copy = std::make_unique<uint8_t[]>(frame.size());
        std::copy(frame.begin(), frame.end(), copy.get());
        return ClassifyFrame(
            {copy.get(), uint32_t(frame.size()), uint32_t(frame.size()), direction}, true, context);
    }
    ManualCaptureClock clock;
    ConnectionTable table, table6;
    ExpectedFlowList flows;
    // Declared last because members are initialised in order of declaration and this one is built
    // from those above.
    TrackerContext context{table, flows, clock, &table6};
};

TEST(Ipv6Frames, ClassifiedLikeIpv4WithTheirAddresses) {
    Parser p;
    const auto syn = p.Classify(Tcp6(true, 40000, 80, TCP_SYN), DIR_OUT);
    EXPECT_TRUE(syn.ipv6);
    EXPECT_FALSE(syn.ipv4);
    EXPECT_EQ(syn.protocol, PROTO_TCP);
    EXPECT_EQ(syn.serviceClass, service::Http);
    EXPECT_EQ(syn.remoteAddress6, kRemote6);
    EXPECT_EQ(syn.localAddress6, kLocal6);
    // The 32-bit address stays 0 for IPv6. A reader of that field must look at the ipv6 flag
    // first, or it takes 0 for a real address.
    EXPECT_EQ(syn.remoteAddress, 0u);
    EXPECT_EQ(syn.remotePort, 80u);
    EXPECT_EQ(syn.localPort, 40000u);
    // The connection is remembered in the IPv6 table under its 128-bit key.
    EXPECT_EQ(p.table.Size(), 0u);
    ASSERT_EQ(p.table6.Size(), 1u);
    // The two 32-bit addresses are 0 in an IPv6 key, and the remote port comes before the local
    // one.
    ConnectionKey key{0, 0, 80, 40000, kRemote6, kLocal6, true};
    EXPECT_NE(p.table6.Find(key), nullptr);

    const auto icmp = p.Classify(
        Ethernet(kOwnMac, kPeerMac, 0x86DD, Ipv6(kRemote6, kLocal6, 58, Bytes(8))), DIR_IN);
    EXPECT_EQ(icmp.protocol, PROTO_ICMP);
    EXPECT_EQ(icmp.remoteAddress6, kRemote6);
    // Protocol 58 inside IPv4 is no ICMP.
    const auto v4 =
        p.Classify(Ethernet(kPeerMac, kOwnMac, 0x0800, Ipv4(1, 2, 58, Bytes(8))), DIR_OUT);
    EXPECT_EQ(v4.protocol, 0);
}

TEST(Ipv6Frames, ExtensionHeadersAreWalkedWithinTheBound) {
    Bytes fragment(8, 0);
    Bytes laterFragment(8, 0);
    // The offset sits above three low bits and counts units of 8 bytes: 185 stands for byte 1480
    // of the original payload.
    PutBe16(laterFragment, 2, 185 << 3);
    Bytes auth(24, 0);
    auth[1] = 4; // 4 × (4 + 2) bytes
    // The field transport is an offset from the start of the frame: 14 bytes of Ethernet and 40 of
    // fixed header give 54, and the extensions add to that, 54 + 24 = 78 for the authentication
    // header. Eight headers are still walked, the ninth makes the protocol unknown.
    struct Case {
        const char* name;
        Extensions ext;
        bool known;
        uint32_t transport;
        bool unfragmented;
    } cases[] = {
        {"none", {}, true, 54, true},
        {"hop-by-hop, routing, destination",
         {{0, Option()}, {43, Option()}, {60, Option(2)}},
         true,
         54 + 8 + 8 + 24,
         true},
        {"first fragment", {{44, fragment}}, true, 62, true},
        {"later fragment", {{44, laterFragment}}, true, 62, false},
        {"authentication", {{51, auth}}, true, 78, true},
        {"eight headers", Extensions(8, {60, Option()}), true, 54 + 64, true},
        {"nine headers", Extensions(9, {60, Option()}), false, 0, true},
    };
    for (const auto& c : cases) {
        const Bytes f = Tcp6(true, 40000, 80, TCP_SYN, {}, c.ext);
        const Ipv6Walk walk = WalkIpv6Headers(View(f));
        EXPECT_EQ(walk.known, c.known) << c.name;
        // With an unknown chain there is no protocol or offset to rely on, so those two are
        // compared only for known ones.
        if (c.known) {
            EXPECT_EQ(walk.protocol, 6) << c.name;
            EXPECT_EQ(walk.transport, c.transport) << c.name;
        }
        EXPECT_EQ(walk.unfragmented, c.unfragmented) << c.name;
        Parser p;
        const auto s = p.Classify(f, DIR_OUT);
        EXPECT_EQ(s.protocol, c.known ? PROTO_TCP : 0) << c.name;
        EXPECT_EQ(s.serviceClass, c.known ? service::Http : service::Any) << c.name;
    }
    // A chain that runs past the captured bytes leaves the protocol unknown, whatever a
    // zero-padded buffer would say.
    Bytes huge = Tcp6(true, 40000, 80, TCP_SYN, {}, {{60, Option(100)}});
    // Option(100) is 8 × 101 = 808 bytes long, which puts the TCP header at 54 + 808 = 862. That
    // has to lie beyond kMaxInspectedBytes for this case to test the cut.
    huge.resize(kMaxInspectedBytes + 100);
    EXPECT_FALSE(WalkIpv6Headers(View(huge).Prefix(kMaxInspectedBytes)).known);
    // Too short for an IPv6 header, or version 4 under the IPv6 type: not IP at all.
    Bytes shortFrame = Tcp6(true, 1, 2, TCP_SYN);
    // One byte less than the 14 + 40 = 54 that Ethernet and the fixed header need.
    shortFrame.resize(53);
    Bytes wrongVersion = Tcp6(true, 1, 2, TCP_SYN);
    // Byte 14 is the first after the Ethernet header; its upper four bits hold the version.
    wrongVersion[14] = 0x40;
    Parser p;
    for (const Bytes& f : {shortFrame, wrongVersion}) {
        const auto s = p.Classify(f, DIR_OUT);
        EXPECT_FALSE(s.ipv6);
        EXPECT_EQ(s.protocol, 0);
    }
}

TEST(Ipv6Frames, ForeignSegmentsTakeTheLowerAddressAsLocal) {
    Parser p;
    // kRemote6 (2001:db8:beef::1) is above kLocal6 (2001:db8::10).
    const Bytes seg = TcpSegment(5000, 80, TCP_SYN, {});
    const auto s = p.Classify(
        Ethernet(kOtherMac, kPeerMac, 0x86DD, Ipv6(kRemote6, kLocal6, 6, seg)), DIR_FOREIGN);
    // The lower address is the destination here, so the frame counts as incoming. The frame below
    // carries the same segment with the addresses exchanged and counts as outgoing.
    EXPECT_EQ(s.direction, DIR_FOREIGN | DIR_IN);
    EXPECT_EQ(s.localAddress6, kLocal6);
    const auto back = p.Classify(
        Ethernet(kPeerMac, kOtherMac, 0x86DD, Ipv6(kLocal6, kRemote6, 6, seg)), DIR_FOREIGN);
    EXPECT_EQ(back.direction, DIR_FOREIGN | DIR_OUT);
}

// Through the handshake (SYN, SYN+ACK, ACK) and, with established, one more ACK into the
// state where payload is inspected; the class of the last segment.
uint8_t Connect(Parser& p, uint16_t local, uint16_t remote, bool established = true) {
    p.Classify(Tcp6(true, local, remote, TCP_SYN), DIR_OUT);
    p.Classify(Tcp6(false, local, remote, TCP_SYN | TCP_ACK), DIR_IN);
    // The class is still Any at this point even for known ports, as the tests expect for 443 and
    // 587. Port 25 shows Smtp only after the further ACK of the established form.
    const uint8_t c = p.Classify(Tcp6(true, local, remote, TCP_ACK), DIR_OUT).serviceClass;
    return established ? p.Classify(Tcp6(false, local, remote, TCP_ACK), DIR_IN).serviceClass : c;
}

// Needs a Connect with the same Parser and ports before it, since the class depends on the state
// kept for that connection.
uint8_t Payload(Parser& p, uint16_t local, uint16_t remote, bool out, const Bytes& payload) {
    return p.Classify(Tcp6(out, local, remote, TCP_ACK | TCP_PSH, payload), out ? DIR_OUT : DIR_IN)
        .serviceClass;
}

// Each case takes a local port of its own, 40001 to 40005, so that it starts with a new connection
// and not with a class settled earlier.
TEST(Ipv6Frames, TlsHelloSettlesTheConnectionAndStartTlsKeepsMail) {
    Parser p;
    const Bytes hello = Hex("1603010200010001fc0303");
    // The hello as the payload that ends the handshake, and as the first inspected one.
    EXPECT_EQ(Connect(p, 40001, 443, false), service::Any);
    EXPECT_EQ(Payload(p, 40001, 443, true, hello), service::Https);
    // A hundred bytes of 0x17 are no hello, so this Https can only come from what the connection
    // remembers.
    EXPECT_EQ(Payload(p, 40001, 443, false, Bytes(100, 0x17)), service::Https);
    EXPECT_EQ(Connect(p, 40002, 9443), service::Any);
    EXPECT_EQ(Payload(p, 40002, 9443, true, hello), service::Https);
    // Mail on 25 has its class from the port; STARTTLS changes nothing.
    EXPECT_EQ(Connect(p, 40003, 25), service::Smtp);
    EXPECT_EQ(Payload(p, 40003, 25, true, Text("STARTTLS\r\n")), service::Smtp);
    EXPECT_EQ(Payload(p, 40003, 25, true, hello), service::Smtp);
    // An upgrade after plain text: mail's TLS port names it; an unknown port leaves it open,
    // even when the plain text was the payload that ended the handshake.
    EXPECT_EQ(Connect(p, 40004, 587, false), service::Any);
    EXPECT_EQ(Payload(p, 40004, 587, false, Text("220 mx.test ESMTP\r\n")), service::Any);
    EXPECT_EQ(Payload(p, 40004, 587, true, hello), service::Smtp);
    EXPECT_EQ(Connect(p, 40005, 5222, false), service::Any);
    EXPECT_EQ(Payload(p, 40005, 5222, false, Text("<stream:stream>")), service::Any);
    // Without the plain text before it, the same hello on an unknown port gives Https, as 9443
    // shows above.
    EXPECT_EQ(Payload(p, 40005, 5222, true, hello), service::Any);
}

TEST(Ipv6Frames, FtpAndRtspAnnounceFlowsOfTheirFamily) {
    Parser p;
    auto connect = [&](uint16_t local, uint16_t remote) { return Connect(p, local, remote); };
    EXPECT_EQ(connect(40000, 21), service::Ftp);
    p.Classify(
        Tcp6(false, 40000, 21, TCP_ACK, Text("229 Entering Extended Passive Mode (|||50001|)\r\n")),
        DIR_IN);
    // Ends the test if no flow was registered, because At(0) is read next.
    ASSERT_EQ(p.flows.Size(), 1u);
    EXPECT_TRUE(p.flows.At(0).ipv6);
    // The 229 reply names only a port, so the address is that of the server on the control
    // connection.
    EXPECT_EQ(p.flows.At(0).remoteAddress6, kRemote6);
    EXPECT_EQ(p.flows.At(0).remotePort, 50001u);
    // The data connection gets the class where its handshake ends.
    EXPECT_EQ(Connect(p, 40010, 50001, false), service::Any);
    EXPECT_EQ(Payload(p, 40010, 50001, false, Bytes(100, 1)), service::Ftp);
    // The same port on an IPv4 host is not announced.
    p.Classify(
        TcpFrame({kOwnMac, Ip(10, 0, 0, 1), 40011}, {kPeerMac, Ip(10, 0, 0, 2), 50001}, TCP_SYN),
        DIR_OUT);
    p.Classify(TcpFrame({kPeerMac, Ip(10, 0, 0, 2), 50001}, {kOwnMac, Ip(10, 0, 0, 1), 40011},
                        TCP_SYN | TCP_ACK),
               DIR_IN);
    p.Classify(
        TcpFrame({kOwnMac, Ip(10, 0, 0, 1), 40011}, {kPeerMac, Ip(10, 0, 0, 2), 50001}, TCP_ACK),
        DIR_OUT);
    EXPECT_EQ(p.Classify(TcpFrame({kPeerMac, Ip(10, 0, 0, 2), 50001},
                                  {kOwnMac, Ip(10, 0, 0, 1), 40011}, TCP_ACK, Bytes(100, 1)),
                         DIR_IN)
                  .serviceClass,
              service::Any);

    // EPRT replaces the connection's flow; one of the other family registers nothing.
    p.Classify(Tcp6(true, 40000, 21, TCP_ACK, Text("EPRT |1|10.0.0.1|6000|\r\n")), DIR_OUT);
    // The flow on port 50001 from the 229 reply is gone as well: the command drops the old flow
    // even when it brings no usable new one.
    EXPECT_EQ(p.flows.Size(), 0u);
    p.Classify(Tcp6(true, 40000, 21, TCP_ACK, Text("EPRT |2|2001:db8::10|6001|\r\n")), DIR_OUT);
    ASSERT_EQ(p.flows.Size(), 1u);
    // With EPRT the client is the one that listens, so the flow has the local address and port,
    // where the passive reply filled the remote ones.
    EXPECT_EQ(p.flows.At(0).localAddress6, kLocal6);
    EXPECT_EQ(p.flows.At(0).localPort, 6001u);

    // RTSP over IPv6: every datagram between the two hosts streams.
    EXPECT_EQ(connect(40020, 554), service::Rtsp);
    p.Classify(Tcp6(true, 40020, 554, TCP_ACK, Text("SETUP rtsp://m/a RTSP/1.0\r\n")), DIR_OUT);
    // The SETUP request names no ports, so 30000 and 30002 can match only through the pair of
    // hosts. The second datagram keeps the ports and changes the sender, and gets no class.
    const Bytes media = Ethernet(kOwnMac, kPeerMac, 0x86DD,
                                 Ipv6(kRemote6, kLocal6, 17, UdpDatagram(30000, 30002, Bytes(40))));
    EXPECT_EQ(p.Classify(media, DIR_IN).serviceClass, service::Rtsp);
    const Ipv6Address stranger = V6({0x2001, 0xdb8, 0xdead, 0, 0, 0, 0, 1});
    const Bytes other = Ethernet(kOwnMac, kPeerMac, 0x86DD,
                                 Ipv6(stranger, kLocal6, 17, UdpDatagram(30000, 30002, Bytes(40))));
    EXPECT_EQ(p.Classify(other, DIR_IN).serviceClass, service::Any);
}

TEST(Ipv6Frames, RulesCountThemButNeverByAnIpv4Address) {
    // Both ways of matching must give the same counts. Each pass builds a new harness, so its
    // counters start afresh.
    for (auto matching : {RuleMatching::Indexed, RuleMatching::Scan}) {
        CaptureOptions options = TestOptions();
        options.ruleMatching = matching;
        CoreHarness h(options);
        FilterRule web;
        web.protocolMask = PROTO_TCP;
        web.directionMask = DIR_ALL;
        web.serviceClass = service::Http;
        const uint32_t webRule = h.AddRule(web);
        FilterRule anyAddress = web;
        anyAddress.serviceClass = 0;
        anyAddress.addressFlags = MATCH_REMOTE_RANGE;
        // The range reaches up to the highest IPv4 address, yet the IPv6 frame must not match it,
        // although its 32-bit address field reads 0.
        anyAddress.remoteAddressHigh = 0xFFFFFFFF;
        const uint32_t addressRule = h.AddRule(anyAddress);
        FilterRule excluding = web;
        excluding.serviceClass = 0;
        excluding.excludeFlag = 1;
        // 0 is just what the 32-bit field holds for IPv6. Were it compared, the rule would leave
        // the frame out; the expected count of 1 shows that it is not.
        excluding.excludedAddress = 0;
        const uint32_t excludingRule = h.AddRule(excluding);
        const Bytes syn = Tcp6(true, 40000, 80, TCP_SYN);
        h.Send(syn);
        EXPECT_EQ(h.Read(webRule).packetsOut, 1u);
        EXPECT_EQ(h.Read(addressRule).packetsOut, 0u);
        EXPECT_EQ(h.Read(excludingRule).packetsOut, 1u);
        // The totals count the whole frame with its Ethernet header, not just the IP packet.
        EXPECT_EQ(h.Read(kTotalsIndex).bytesOut, syn.size());
        const auto lifetime = h.core.OpenControl().LockCounters().Lifetime();
        EXPECT_EQ(lifetime.connectionsTracked, 1u);
    }
}

TEST(Ipv6Connections, HostileKeysStayWithinAFewProbes) {
    // Remote addresses whose last two words are equal: their exclusive or, and so the listing
    // chain, is the same for all; only the keyed hash tells them apart.
    ConnectionTable table;
    table.Configure(kTestHashKey, kDefaultMaxConnections);
    std::vector<ConnectionKey> keys;
    std::set<size_t> chains;
    for (uint32_t i = 0; i < 20000; ++i) {
        ConnectionKey k{0, 0, 443, 0, kRemote6, kLocal6, true};
        // Writes i in big-endian order into bytes 8 to 11 and again into 12 to 15. For i = 19999 =
        // 0x4E1F both words are 00 00 4E 1F, and their exclusive or is 0, as for every other i.
        for (int w : {2, 3})
            for (int b = 0; b < 4; ++b)
                k.remoteAddress6[size_t(w * 4 + b)] = uint8_t(i >> (8 * (3 - b)));
        keys.push_back(k);
        chains.insert(ConnectionTable::ListingChainOf(k));
        ConnectionEntry e;
        e.key = k;
        // kDefaultMaxConnections has to allow at least these 20000 entries, or the test ends here.
        ASSERT_TRUE(table.Append(e));
    }
    EXPECT_EQ(chains.size(), 1u);
    size_t total = 0, worst = 0;
    for (const auto& k : keys) {
        ASSERT_NE(table.Find(k), nullptr);
        total += table.Probes(k);
        worst = std::max(worst, table.Probes(k));
    }
    // An average of 2 allows 40000 probes over the 20000 keys. The separate limit on the worst key
    // catches a single long run that the average would hide.
    EXPECT_LE(double(total) / double(keys.size()), 2.0);
    EXPECT_LE(worst, 32u);
    // The same ports and 32-bit fields in the other family are another key.
    ConnectionKey v4{0, 0, 443, 0};
    EXPECT_EQ(table.Find(v4), nullptr);
}

TEST(Ipv6Connections, AgedClearedAndCountedLikeIpv4) {
    CoreHarness h;
    // Asks for the counters anew on each call through temporaries that end with the statement, so
    // nothing is kept across the next h.Send.
    auto tracked = [&] {
        return h.core.OpenControl().LockCounters().Lifetime().connectionsTracked;
    };
    h.Send(Tcp6(true, 40000, 443, TCP_SYN));
    h.Send(TcpFrame({kOwnMac, Ip(10, 0, 0, 1), 40000}, {kPeerMac, Ip(10, 0, 0, 2), 443}, TCP_SYN));
    EXPECT_EQ(h.adapter->connections6.Size(), 1u);
    EXPECT_EQ(h.Connections(), 1u);
    // The counter covers both families, one connection each, while the tables are counted apart
    // just above.
    EXPECT_EQ(tracked(), 2u);
    // One tick more than the idle limit, so both connections are due, and the ageing call returns
    // 1 + 1 = 2.
    h.clock.AdvanceTicks(kOtherIdleTicks + 1);
    EXPECT_EQ(h.core.OpenControl().LockCounters().AgeConnections(), 2u);
    EXPECT_EQ(tracked(), 0u);

    // Classification off empties both tables and the flows, IPv6 ones included.
    h.Send(Tcp6(true, 40001, 21, TCP_SYN));
    h.Send(Tcp6(false, 40001, 21, TCP_SYN | TCP_ACK));
    h.Send(Tcp6(true, 40001, 21, TCP_ACK));
    h.Send(Tcp6(false, 40001, 21, TCP_ACK));
    h.Send(Tcp6(false, 40001, 21, TCP_ACK, Text("229 Extended Passive Mode (|||50000|)\r\n")));
    EXPECT_EQ(h.Flows().size(), 1u);
    h.core.OpenControl().LockCounters().SetSocketProcessing(0);
    EXPECT_EQ(h.adapter->connections6.Size(), 0u);
    EXPECT_TRUE(h.Flows().empty());
    // Switched on again so that the next SYN is tracked.
    h.core.OpenControl().LockCounters().SetSocketProcessing(1);

    // An adapter that leaves takes its IPv6 connections with it.
    h.Send(Tcp6(true, 40002, 443, TCP_SYN));
    EXPECT_EQ(h.adapter->connections6.Size(), 1u);
    h.core.DetachAdapter(*h.adapter);
    EXPECT_EQ(h.adapter->connections6.Size(), 0u);
    // Leaving must also give back the table's storage, which a size of 0 alone would not show.
    EXPECT_EQ(h.adapter->connections6.MemoryBytes(), 0u);
}

// ---- Today's reference capture --------------------------------------------------------

struct Truth {
    uint8_t serviceClass;
    uint8_t protocol;
    std::string scenario;
};

// Each line holds class, protocol and a scenario of one word, and belongs to the frame with the
// same index. A line that does not fit, an empty one included, makes the result false, and so does
// a file that is missing or has no lines. Entries read before a bad line stay in out.
bool ReadTruth(const std::string& path, std::vector<Truth>& out) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Read as unsigned because the stream would take a uint8_t for a character: "80" would
        // give '8'.
        unsigned c = 0, proto = 0;
        Truth t;
        if (!(fields >> c >> proto >> t.scenario))
            return false;
        t.serviceClass = uint8_t(c);
        t.protocol = uint8_t(proto);
        out.push_back(std::move(t));
    }
    return !out.empty();
}

TEST(ModernCapture, EveryFrameGetsTheGeneratorsClass) {
#ifndef SKV_MODERN_PCAP
    GTEST_SKIP() << "no generator for today's capture in this build";
#else
    PcapCapture capture;
    std::vector<Truth> truth;
    ASSERT_TRUE(ReadPcapFile(SKV_MODERN_PCAP, capture));
    ASSERT_TRUE(ReadTruth(std::string(SKV_MODERN_PCAP) + ".truth", truth));
    // The loop uses one index for both lists, so unequal lengths must end the test first.
    ASSERT_EQ(capture.frames.size(), truth.size());

    // One Parser serves the whole capture, since the class of a later frame can depend on the
    // handshake and announcements before it. The frames have to stay in order.
    Parser p;
    std::map<std::string, int> wrong;
    std::map<uint8_t, uint64_t> expected, counted;
    for (size_t i = 0; i < truth.size(); ++i) {
        const auto& f = capture.frames[i];
        const auto copy = std::make_unique<uint8_t[]>(f.captured);
        std::copy_n(capture.Data(f), f.captured, copy.get());
        const uint8_t direction = DecideDirection(FrameView(copy.get(), f.captured), kOwnMac);
        // Captured and original length are passed separately, as a capture may hold fewer bytes
        // than the frame had.
        const auto s =
            ClassifyFrame({copy.get(), f.captured, f.length, direction}, true, p.context);
        ++expected[truth[i].serviceClass];
        ++counted[s.serviceClass];
        if (s.serviceClass != truth[i].serviceClass || s.protocol != truth[i].protocol) {
            // Only the first mismatch of a scenario is printed, while the count goes on, so one
            // broken scenario does not flood the output.
            if (wrong[truth[i].scenario]++ == 0)
                ADD_FAILURE() << "frame " << i << " (" << truth[i].scenario << "): class "
                              << int(s.serviceClass) << " protocol " << int(s.protocol)
                              << ", expected " << int(truth[i].serviceClass) << " "
                              << int(truth[i].protocol);
        }
    }
    EXPECT_TRUE(wrong.empty());
    // Compares the number of frames per class. Two swapped frames would leave these totals equal,
    // which is why each frame is checked in the loop as well.
    EXPECT_EQ(counted, expected);
    // Both families were tracked.
    EXPECT_GT(p.table.Size(), 0u);
    EXPECT_GT(p.table6.Size(), 0u);
#endif
}

} // namespace
} // namespace skv::capture::test
