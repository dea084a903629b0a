// The daemon's parts that need no network: the capture buffer, the link messages, the
// machine settings, the Wi-Fi readings and the command line.
#include "driver/linux/CaptureLoop.h"
#include "driver/linux/LinkWatcher.h"
#include "driver/linux/MachineSettings.h"
#include "driver/linux/ServiceNotify.h"
#include "driver/linux/Wireless.h"
#include "driver/linux/Zetoxd.h"
#include "tests/driver/linux/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace skv::zetox::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Readiness for the service manager ----------------------------------------------------

// A datagram socket at a path or an abstract name (leading '@'), as service managers offer.
int NotifyListener(const std::string& address) {
    // Returns a bound descriptor that the caller must close, or -1 when the bind fails. Datagrams
    // wait in the socket until ReceiveText takes them, so a test can send first and read
    // afterwards on one thread.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The bytes are copied without a terminator and without a length check, so an address has to
    // fit sun_path (108 bytes on Linux). The zeroed structure supplies the end of a path.
    std::memcpy(addr.sun_path, address.data(), address.size());
    // Linux marks an abstract name by a zero first byte; the '@' is only its written form.
    if (address[0] == '@')
        addr.sun_path[0] = '\0';
    // A notification that never arrives must fail the test, not hang it: recv gives up after five
    // seconds and ReceiveText then returns an empty string.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The exact length matters for an abstract name, in which zero bytes count too. With sizeof
    // addr the trailing zeros would become part of the name, and a sender using the short name
    // would not reach this socket.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr),
               socklen_t(offsetof(sockaddr_un, sun_path) + address.size())) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes one datagram, so two notifications are never joined into one text. A failure or time-out
// gives an empty string, which differs from any state the test expects.
std::string ReceiveText(int fd) {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

TEST(ServiceNotify, StatesReachPathAndAbstractSockets) {
    TempDir dir;
    // An abstract name has no file and no folder to keep it apart from others; the process id
    // keeps test runs in progress at the same time from binding the same name.
    const std::string abstract = "@skv-notify-test-" + std::to_string(::getpid());
    for (const std::string& address : {dir / "notify", abstract}) {
        const int fd = NotifyListener(address);
        ASSERT_GE(fd, 0) << address;
        // Both ways to the address are tried: here it is passed directly, and below the shorter
        // call finds it in the environment variable.
        EXPECT_TRUE(NotifyServiceManager(address, "READY=1"));
        EXPECT_EQ(ReceiveText(fd), "READY=1");
        ::setenv(kNotifySocketVariable, address.c_str(), 1);
        EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
        EXPECT_EQ(ReceiveText(fd), "STOPPING=1");
        ::close(fd);
    }
    ::unsetenv(kNotifySocketVariable);
    EXPECT_FALSE(NotifyServiceManager("READY=1")); // not started by a service manager
    // A bare '@' names nothing, a relative path is neither of the two accepted forms, and 200
    // characters do not fit sun_path. Each must be refused by the return value alone.
    for (const std::string& bad :
         std::vector<std::string>{"", "@", "relative/notify", std::string(200, '/')})
        EXPECT_FALSE(NotifyServiceManager(bad, "READY=1")) << bad;
    // The address is well formed here, but no socket exists at it, so it is the sending that
    // fails.
    EXPECT_FALSE(NotifyServiceManager(dir / "nobody-listens", "READY=1"));
}

// ---- Capture buffer ---------------------------------------------------------------------

RingFrame Frame(const Bytes& bytes, uint32_t length, uint8_t type = PACKET_HOST,
                uint16_t protocol = 0x0800) {
    // The frame borrows the bytes through a pointer, so they must outlive its use; a temporary
    // passed within one call expression lasts just long enough. The length is the size on the wire
    // and may differ from the number of bytes held.
    return RingFrame{bytes.data(), uint32_t(bytes.size()), length, type, protocol};
}

TEST(CaptureBuffer, EthernetFramesAreCutAndZeroPadded) {
    // One buffer serves all the frames of this test on purpose: what an earlier frame left behind
    // could only show up in a later one.
    CaptureBuffer buffer;
    // A full frame as the ring holds it: cut to 528 bytes, counted at its real length.
    Bytes full(528);
    // Setting the lowest bit makes each byte odd and so never zero. Any byte left over from this
    // frame is then told apart from the zero padding checked below.
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = uint8_t(i | 1);
    auto p = buffer.FromEthernet(Frame(full, 1514), false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->captured, 528u);
    EXPECT_EQ(p->frameLength, 1514u);
    EXPECT_FALSE(p->direction);
    EXPECT_EQ(Bytes(p->data, p->data + 528), full);
    EXPECT_EQ(p->data[528], 0); // the spare byte

    // A short frame after it: nothing of the long one shows through.
    const Bytes small(60, 0xAB);
    p = buffer.FromEthernet(Frame(small, 60), false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->captured, 60u);
    // The padding reaches from the end of the frame through the spare byte: 529 - 60 = 469 zeros.
    EXPECT_EQ(Bytes(p->data + 60, p->data + 529), Bytes(469, 0));

    // A frame of 100 bytes that the ring holds whole: its capture is its length plus nothing.
    EXPECT_EQ(buffer.FromEthernet(Frame(Bytes(100, 1), 100), false)->captured, 100u);
}

TEST(CaptureBuffer, WhichEthernetFramesAreIgnored) {
    CaptureBuffer buffer;
    // The ring holds 64 bytes in each case, whatever length the case claims, so the outcome
    // depends on the claimed length, the packet type and the promiscuous flag, not on the bytes
    // held.
    const Bytes bytes(64, 1);
    struct Case {
        const char* what;
        uint32_t length;
        uint8_t type;
        bool promiscuous;
        bool kept;
    };
    // The lengths sit on the limits: 14 bytes, a bare Ethernet header, is kept while 10 is not,
    // and 0xFFFFFF, the largest 24-bit number, is kept while one more is not. The promiscuous flag
    // decides only about frames addressed to another station.
    const Case cases[] = {
        {"10 bytes", 10, PACKET_HOST, false, false},
        {"0 bytes", 0, PACKET_HOST, false, false},
        {"14 bytes", 14, PACKET_HOST, false, true},
        {"over 0xFFFFFF", 0x1000000, PACKET_HOST, false, false},
        {"0xFFFFFF", 0xFFFFFF, PACKET_HOST, false, true},
        {"another station's, not promiscuous", 64, PACKET_OTHERHOST, false, false},
        {"another station's, promiscuous", 64, PACKET_OTHERHOST, true, true},
        {"sent", 64, PACKET_OUTGOING, false, true},
        {"broadcast", 64, PACKET_BROADCAST, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buffer.FromEthernet(Frame(bytes, c.length, c.type), c.promiscuous).has_value(),
                  c.kept)
            << c.what;
}

TEST(CaptureBuffer, BarePacketsGetALinkHeaderAndADirection) {
    CaptureBuffer buffer;
    const Bytes packet(60, 0x45);
    // A bare packet has no Ethernet header, so 14 bytes are put in front and counted in both
    // lengths: 60 + 14 = 74. Unlike the Ethernet frames above, it also carries a direction: 1 for
    // received, 2 for sent.
    auto p = buffer.FromBare(Frame(packet, 60, PACKET_HOST, 0x0800));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frameLength, 74u);
    EXPECT_EQ(p->captured, 74u);
    EXPECT_EQ(p->direction, uint8_t(1));
    // The made-up header has zeros for the two 6-byte addresses, then the protocol with its high
    // byte first: 0x0800 becomes 08 00.
    Bytes expected(12, 0);
    expected.push_back(0x08);
    expected.push_back(0x00);
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(Bytes(p->data, p->data + 74), expected);

    EXPECT_EQ(buffer.FromBare(Frame(packet, 60, PACKET_OUTGOING, 0x86DD))->direction, uint8_t(2));
    EXPECT_EQ(buffer.FromBare(Frame(packet, 60, PACKET_OUTGOING, 0x86DD))->data[12], 0x86);

    // 1500 bytes of packet: 1514 counted, 528 captured.
    const Bytes big(528, 0x45);
    // The added header takes its share of the capture limit: 14 bytes of header and the first 514
    // of the packet make 528. The counted length grows from 1500 to 1514.
    p = buffer.FromBare(Frame(big, 1500));
    EXPECT_EQ(p->frameLength, 1514u);
    EXPECT_EQ(p->captured, 528u);
    // The length decides here as well: 60 bytes are held, but a packet of length 0 is dropped and
    // does not become a lone header.
    EXPECT_FALSE(buffer.FromBare(Frame(packet, 0)));
}

// ---- Link messages ----------------------------------------------------------------------

class Messages {
public:
    // Each public builder appends one complete netlink message to bytes_ and returns the object,
    // so that a chain of calls reads like a datagram with several messages. The fixed structure
    // comes first in the body and the attributes follow it.
    Messages& Link(uint16_t type, int index, const std::string& name, uint16_t arphrd,
                   uint32_t flags, std::optional<std::array<uint8_t, 6>> address = {}) {
        Bytes body(sizeof(ifinfomsg), 0);
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_type = arphrd;
        info.ifi_flags = flags;
        std::memcpy(body.data(), &info, sizeof info);
        Attribute(body, IFLA_IFNAME, Bytes(name.begin(), name.end() + 1));
        if (address)
            Attribute(body, IFLA_ADDRESS, Bytes(address->begin(), address->end()));
        return Message(type, body);
    }
    // An address message; family 0 carries no address.
    Messages& Address(uint16_t type, uint8_t family = 0, int index = 0, uint32_t address = 0,
                      uint8_t prefix = 24) {
        Bytes body(sizeof(ifaddrmsg), 0);
        ifaddrmsg msg{};
        msg.ifa_family = family;
        msg.ifa_prefixlen = prefix;
        msg.ifa_index = uint32_t(index);
        std::memcpy(body.data(), &msg, sizeof msg);
        if (family == AF_INET) {
            // The number is copied in memory order. On a little-endian machine 0x0100000A
            // therefore gives the bytes 0A 00 00 01, the address 10.0.0.1.
            Bytes a(4);
            std::memcpy(a.data(), &address, 4);
            Attribute(body, IFA_ADDRESS, a);
            // The kernel uses IFA_LOCAL for the interface's own address and IFA_ADDRESS for the
            // peer on a point-to-point link; on an ordinary link both are the same, as here.
            Attribute(body, IFA_LOCAL, a);
        } else if (family == AF_INET6) {
            Attribute(body, IFA_ADDRESS, Bytes(16, 0xFE));
        }
        return Message(type, body);
    }
    // An IPv4 route of the main table (default when dstLength is 0).
    Messages& Route(uint16_t type, int oif, uint32_t gateway, uint8_t dstLength = 0,
                    uint8_t table = RT_TABLE_MAIN) {
        Bytes body(sizeof(rtmsg), 0);
        rtmsg msg{};
        msg.rtm_family = AF_INET;
        msg.rtm_dst_len = dstLength;
        msg.rtm_table = table;
        msg.rtm_type = RTN_UNICAST;
        std::memcpy(body.data(), &msg, sizeof msg);
        const auto u32 = [](uint32_t v) {
            Bytes b(4);
            std::memcpy(b.data(), &v, 4);
            return b;
        };
        Attribute(body, RTA_OIF, u32(uint32_t(oif)));
        // A gateway of 0 leaves the attribute out, as in a route to a directly connected subnet.
        // No destination is written either; only dstLength tells such a route from a default one.
        if (gateway != 0)
            Attribute(body, RTA_GATEWAY, u32(gateway));
        return Message(type, body);
    }
    Messages& Done() { return Message(NLMSG_DONE, Bytes(4, 0)); }
    const Bytes& bytes() const { return bytes_; }

private:
    // The stored length covers header and payload but not the padding, while the space taken is
    // rounded up to 4 bytes. A 6-byte hardware address has length 10 and takes 12 bytes, so the
    // next attribute starts aligned.
    static void Attribute(Bytes& body, uint16_t type, const Bytes& payload) {
        rtattr a{uint16_t(RTA_LENGTH(payload.size())), type};
        const size_t at = body.size();
        body.resize(at + RTA_SPACE(payload.size()), 0);
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
    }
    // Follows the same rule one level up: nlmsg_len counts the 16-byte header and the body, and
    // the buffer grows by the aligned size so that another message can follow directly.
    Messages& Message(uint16_t type, const Bytes& body) {
        nlmsghdr h{};
        h.nlmsg_len = uint32_t(NLMSG_LENGTH(body.size()));
        h.nlmsg_type = type;
        const size_t at = bytes_.size();
        bytes_.resize(at + NLMSG_SPACE(body.size()), 0);
        std::memcpy(bytes_.data() + at, &h, sizeof h);
        std::memcpy(bytes_.data() + at + NLMSG_LENGTH(0), body.data(), body.size());
        return *this;
    }
    Bytes bytes_;
};

struct Recorder {
    std::vector<LinkInfo> links;
    std::vector<int> gone;
    int addressChanges = 0;
    std::vector<bool> dumps;
    std::vector<AddressInfo> addresses;
    // The callbacks keep a pointer to this recorder, so it must stay in place and outlive whatever
    // holds them. They are given by position: link seen, link gone, address change, end of a dump.
    LinkEvents Events() {
        return {[this](const LinkInfo& l) { links.push_back(l); },
                [this](int i) { gone.push_back(i); }, [this] { ++addressChanges; },
                [this](bool first) { dumps.push_back(first); }};
    }
    // Records the addresses as parsed and ignores the flag passed with them. The second member
    // stays empty because no test here looks at it.
    AddressEvents Seen() {
        return {[this](const AddressInfo& a, bool) { addresses.push_back(a); }, {}};
    }
};

TEST(LinkMessages, LinksAddressesAndTheEndOfADump) {
    Recorder r;
    const std::array<uint8_t, 6> mac{2, 0, 0, 0, 0, 9};
    Messages m;
    m.Link(RTM_NEWLINK, 4, "veth0", ARPHRD_ETHER, 1, mac)
        .Link(RTM_DELLINK, 5, "tun0", ARPHRD_NONE, 0)
        .Address(RTM_NEWADDR)
        .Address(RTM_NEWADDR, AF_INET, 4, 0x0100000A)
        .Done();
    // The parser is called without a watcher, so there is no memory of earlier messages and each
    // event comes straight from the bytes.
    const auto parsed = ParseRouteMessages(m.bytes(), r.Events(), r.Seen());
    EXPECT_TRUE(parsed.dumpDone);
    ASSERT_EQ(r.links.size(), 1u);
    EXPECT_EQ(r.links[0].index, 4);
    EXPECT_EQ(r.links[0].name, "veth0");
    EXPECT_EQ(r.links[0].type, ARPHRD_ETHER);
    EXPECT_TRUE(r.links[0].hasAddress);
    EXPECT_EQ(r.links[0].address, mac);
    EXPECT_EQ(r.gone, std::vector<int>{5});
    // The parse names the IPv4 address; whether it is a change is the watcher's to say.
    ASSERT_EQ(r.addresses.size(), 1u);
    // Of the two address messages only the one with family AF_INET gets this far; the one with
    // family 0 carries no address to report.
    EXPECT_EQ(r.addresses[0].index, 4);
    EXPECT_EQ(r.addresses[0].address, 0x0100000Au);
    EXPECT_EQ(r.addressChanges, 0);

    // A message whose length runs past the buffer ends the walk without harm.
    Bytes cut = Messages().Link(RTM_NEWLINK, 6, "x", ARPHRD_ETHER, 1).bytes();
    // The header still states the old length. For this link that is 40 bytes, of which 32 remain,
    // so the parser must compare the stated length with what is left before it reads the body.
    cut.resize(cut.size() - 8);
    Recorder none;
    ParseRouteMessages(cut, none.Events());
    // Three bytes are fewer than a netlink header, so not even a length can be read from them.
    ParseRouteMessages(Bytes(3, 0xFF), none.Events());
    EXPECT_TRUE(none.links.empty());
}

TEST(LinkMessages, ADumpReportsLinksItNoLongerShowsAsGone) {
    Recorder r;
    LinkWatcher watcher(r.Events());
    // The watcher needs to know that a dump begins: only then can the end marker be used to
    // compare the links listed with the links known.
    watcher.BeginDump();
    watcher.Feed(Messages()
                     .Link(RTM_NEWLINK, 2, "a", ARPHRD_ETHER, 1)
                     .Link(RTM_NEWLINK, 3, "b", ARPHRD_ETHER, 1)
                     .bytes());
    // The end marker comes in a separate call, as the kernel may spread a dump over several
    // datagrams; what the dump has shown so far must survive between calls.
    watcher.Feed(Messages().Done().bytes());
    // This link is announced after the dump has ended. It has to join the known links all the
    // same, or the next dump could not report it as gone.
    watcher.Feed(Messages().Link(RTM_NEWLINK, 4, "c", ARPHRD_ETHER, 1).bytes());
    EXPECT_EQ(r.dumps, std::vector<bool>{true});
    EXPECT_TRUE(r.gone.empty());

    // Notifications were lost: b and c vanished meanwhile.
    watcher.BeginDump();
    watcher.Feed(Messages().Link(RTM_NEWLINK, 2, "a", ARPHRD_ETHER, 1).Done().bytes());
    // Links 2, 3 and 4 were known and the dump lists only 2, so 3 and 4 are reported when its end
    // marker is read. The flag is true for the first finished dump and false for this one.
    EXPECT_EQ(r.gone, (std::vector<int>{3, 4}));
    EXPECT_EQ(r.dumps, (std::vector<bool>{true, false}));
    // Outside a dump an end marker changes nothing.
    watcher.Feed(Messages().Done().bytes());
    EXPECT_EQ(r.dumps.size(), 2u);
}

// Address-lifetime refreshes (every DHCP renewal) and IPv6 router advertisements repeat what
// is known: only an address or default route that differs is a change of the network.
TEST(LinkMessages, OnlyRealAddressAndRouteChangesAreReported) {
    Recorder r;
    LinkWatcher watcher(r.Events());
    const uint32_t a = 0x0200000A, b = 0x0300000A, gw = 0x0100000A, gw2 = 0xFE00000A;
    // The first dumps only learn what is there.
    watcher.BeginDump(LinkWatcher::DumpKind::Addresses);
    // Addresses and routes are dumped one after the other, each with its own start and end marker.
    // Without this first picture the refreshes below would look like changes.
    watcher.Feed(Messages().Address(RTM_NEWADDR, AF_INET, 2, a).Done().bytes());
    watcher.BeginDump(LinkWatcher::DumpKind::Routes);
    watcher.Feed(Messages().Route(RTM_NEWROUTE, 2, gw).Done().bytes());
    EXPECT_EQ(r.addressChanges, 0);

    struct Step {
        const char* what;
        Messages messages;
        int changes; // reported by this step
    };
    // The order matters, as each step starts from what the earlier ones left. An address is known
    // together with its prefix: after "prefix changed" both b/24 and b/16 are known, "address
    // gone" removes b/24, and the same message again finds nothing. The gateways work likewise:
    // the new one is added beside the old, and the removal of the old one is a second change.
    // Routes with a destination prefix or in another table do not count.
    Step steps[] = {
        {"lifetime refresh", Messages().Address(RTM_NEWADDR, AF_INET, 2, a), 0},
        {"IPv6 address", Messages().Address(RTM_NEWADDR, AF_INET6, 2), 0},
        {"IPv6 address gone", Messages().Address(RTM_DELADDR, AF_INET6, 2), 0},
        {"same default route", Messages().Route(RTM_NEWROUTE, 2, gw), 0},
        {"a subnet route", Messages().Route(RTM_NEWROUTE, 2, 0, 24), 0},
        {"another table", Messages().Route(RTM_NEWROUTE, 2, gw2, 0, 100), 0},
        {"new address", Messages().Address(RTM_NEWADDR, AF_INET, 2, b), 1},
        {"its refresh", Messages().Address(RTM_NEWADDR, AF_INET, 2, b), 0},
        {"prefix changed", Messages().Address(RTM_NEWADDR, AF_INET, 2, b, 16), 1},
        {"address gone", Messages().Address(RTM_DELADDR, AF_INET, 2, b), 1},
        {"unknown address gone", Messages().Address(RTM_DELADDR, AF_INET, 2, b), 0},
        {"new gateway", Messages().Route(RTM_NEWROUTE, 2, gw2), 1},
        {"old gateway gone", Messages().Route(RTM_DELROUTE, 2, gw), 1},
    };
    for (auto& step : steps) {
        // The counter runs on through all the steps, so a step is judged by the difference it
        // makes.
        const int before = r.addressChanges;
        watcher.Feed(step.messages.bytes());
        EXPECT_EQ(r.addressChanges - before, step.changes) << step.what;
    }

    // A new dump after lost notifications: the same picture is no change, another one is.
    const int before = r.addressChanges;
    watcher.BeginDump(LinkWatcher::DumpKind::Addresses);
    // The steps left a/24 and b/16, and this dump shows just these. The prefix of 16 is needed:
    // with 24 the dump would differ from what is known.
    watcher.Feed(Messages()
                     .Address(RTM_NEWADDR, AF_INET, 2, a)
                     .Address(RTM_NEWADDR, AF_INET, 2, b, 16)
                     .Done()
                     .bytes());
    EXPECT_EQ(r.addressChanges, before);
    watcher.BeginDump(LinkWatcher::DumpKind::Addresses);
    // Now b/16 is missing, which is one change, found when the dump ends and without any removal
    // message.
    watcher.Feed(Messages().Address(RTM_NEWADDR, AF_INET, 2, a).Done().bytes());
    EXPECT_EQ(r.addressChanges, before + 1);
    // A link that went away takes its addresses along: its return is news again.
    watcher.Feed(Messages().Link(RTM_DELLINK, 2, "a", ARPHRD_ETHER, 0).bytes());
    // Were a/24 still remembered, this message would pass for a lifetime refresh and not be
    // counted.
    watcher.Feed(Messages().Address(RTM_NEWADDR, AF_INET, 2, a).bytes());
    EXPECT_EQ(r.addressChanges, before + 2);
}

// ---- Machine settings -------------------------------------------------------------------

TEST(MachineSettings, OnlyStored32BitValuesCount) {
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]\r\n";
    // The last field has a default, so the rows about other values also check that the connection
    // limit stays at 65536.
    struct Case {
        const char* values;
        uint32_t promiscuous, socketProcessing;
        size_t maxConnections = 65536;
    };
    // A value counts as a dword or as exactly four hex bytes, low byte first: 01,00,00,00 is 1,
    // while two or five bytes leave the default. Text is not converted, even when it looks like a
    // number. Names match in any letter case. The dword digits are hexadecimal, so 00001000 is
    // 4096, and a limit of ffffffff is cut to 16777216.
    const Case cases[] = {
        {"", 0, 1},
        {"\"Promiscuous\"=dword:00000001\r\n", 1, 1},
        {"\"promiscuous\"=dword:00000007\r\n", 7, 1},
        {"\"Promiscuous\"=dword:00000000\r\n", 0, 1},
        {"\"Promiscuous\"=\"1\"\r\n", 0, 1},
        {"\"Promiscuous\"=hex:01,00,00,00\r\n", 1, 1},
        {"\"Promiscuous\"=hex:01,00\r\n", 0, 1},
        {"\"SocketProcessing\"=dword:00000000\r\n", 0, 0},
        {"\"SocketProcessing\"=\"0\"\r\n", 0, 1},
        {"\"SocketProcessing\"=hex:00,00,00,00\r\n", 0, 0},
        {"\"SocketProcessing\"=hex:00,00,00,00,00\r\n", 0, 1},
        {"\"MaxConnections\"=dword:00001000\r\n", 0, 1, 4096},
        {"\"maxconnections\"=hex:01,00,00,00\r\n", 0, 1, 1},
        {"\"MaxConnections\"=dword:00000000\r\n", 0, 1, 65536},    // no table: default
        {"\"MaxConnections\"=dword:ffffffff\r\n", 0, 1, 16777216}, // the ceiling
        {"\"MaxConnections\"=\"1000\"\r\n", 0, 1, 65536},          // not a number
    };
    for (const auto& c : cases) {
        std::string warning;
        const auto s = SettingsFromHiveText(head + c.values, warning);
        EXPECT_EQ(s.promiscuous, c.promiscuous) << c.values;
        EXPECT_EQ(s.socketProcessing, c.socketProcessing) << c.values;
        EXPECT_EQ(s.maxConnections, c.maxConnections) << c.values;
        // A value of the wrong type or size falls back to its default without a word; a warning
        // here would mean that the text as a whole was not accepted.
        EXPECT_TRUE(warning.empty());
    }
    std::string warning;
    // The value is valid but stands under another key, so it must not be picked up.
    const auto other = SettingsFromHiveText(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
        "\"Promiscuous\"=dword:00000001\r\n",
        warning);
    EXPECT_EQ(other.promiscuous, 0u);
    // Without the heading line the text is no hive, so nothing in it is used, not even a line that
    // resembles a setting. The defaults apply and the warning says so.
    const auto damaged = SettingsFromHiveText("not a hive\n\"Promiscuous\"=dword:1", warning);
    EXPECT_EQ(damaged.promiscuous, 0u);
    EXPECT_EQ(damaged.socketProcessing, 1u);
    EXPECT_FALSE(warning.empty());
}

TEST(MachineSettings, ReadFromTheMachineFolder) {
    TempDir dir;
    std::string warning;
    // A missing file is an ordinary state and not a fault: defaults, and no warning.
    EXPECT_EQ(ReadMachineSettings(dir.Path(), warning).socketProcessing, 1u); // no file
    EXPECT_TRUE(warning.empty());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before it is read below.
    std::ofstream(dir / "hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]\r\n"
                                       "\"Promiscuous\"=dword:00000001\r\n"
                                       "\"SocketProcessing\"=dword:00000000\r\n";
    const auto s = ReadMachineSettings(dir.Path(), warning);
    EXPECT_EQ(s.promiscuous, 1u);
    EXPECT_EQ(s.socketProcessing, 0u);
    EXPECT_TRUE(warning.empty());

    // A hive the daemon's user may not read: the defaults, and a word about it.
    if (!IsRoot())
        GTEST_SKIP() << "needs root to read as another user";
    ::chmod((dir / "hklm.reg").c_str(), 0600);
    // Root can read the file whatever its mode, so the reading has to be done as another user. The
    // three conditions are folded into one number, 0 for success, because that is what RunAs hands
    // back for comparison.
    EXPECT_EQ(RunAs(65534, 65534, {},
                    [&] {
                        std::string note;
                        const auto d = ReadMachineSettings(dir.Path(), note);
                        return d.promiscuous == 0 && d.socketProcessing == 1 &&
                                       note.find("cannot read") != std::string::npos
                                   ? 0
                                   : 1;
                    }),
              0);
}

// ---- Wi-Fi readings ---------------------------------------------------------------------

Bytes Attr(uint16_t type, const Bytes& payload) {
    // Lays out one attribute as length, type and payload. An attribute can itself be the payload
    // of another, which is how the nested station information below is made.
    Bytes a(4 + payload.size());
    // The length is taken before the padding is added: a payload of one byte has length 5 but
    // fills 8 bytes, so that the next attribute starts on a multiple of 4.
    const uint16_t length = uint16_t(a.size());
    std::memcpy(a.data(), &length, 2);
    std::memcpy(a.data() + 2, &type, 2);
    std::copy(payload.begin(), payload.end(), a.begin() + 4);
    a.resize((a.size() + 3) & ~size_t(3), 0);
    return a;
}

TEST(Wireless, StationDumpGivesAccessPointAndSignal) {
    Bytes attributes = Attr(NL80211_ATTR_IFINDEX, {3, 0, 0, 0});
    const Bytes mac = Attr(NL80211_ATTR_MAC, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    // The signal is a signed byte in dBm: 0xC8 is 200, and 200 - 256 = -56.
    const Bytes info = Attr(NL80211_ATTR_STA_INFO, Attr(NL80211_STA_INFO_SIGNAL, {0xC8})); // -56
    attributes.insert(attributes.end(), mac.begin(), mac.end());
    attributes.insert(attributes.end(), info.begin(), info.end());
    const auto station = ParseStationAttributes(attributes);
    ASSERT_TRUE(station);
    EXPECT_EQ(station->address, (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(station->signal, -56);

    // The signal alone is not enough: without the access point's address there is no station to
    // report.
    EXPECT_FALSE(ParseStationAttributes(info));                    // no address
    // The first two bytes, low byte first, claim a length of 0x7FFF, or 32767, in a buffer of
    // four.
    EXPECT_FALSE(ParseStationAttributes(Bytes{0xFF, 0x7F, 1, 0})); // a length past the end
}

TEST(Wireless, WirelessExtensionsLevel) {
    // The text has the layout of /proc/net/wireless: two heading lines, then a line per interface.
    // The level is the third column after the name, and its number may end in a dot or stand
    // behind an indented name.
    const std::string text =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
        "wlan0: 0000   54.  -56.  -256        0      0      0      0     47        0\n"
        " wlp2s0: 0000   70  -40  -256        0      0      0      0      0        0\n";
    EXPECT_EQ(ParseProcWirelessLevel(text, "wlan0"), -56);
    EXPECT_EQ(ParseProcWirelessLevel(text, "wlp2s0"), -40);
    // The whole name up to the colon must match; a mere beginning such as "wlan" must not find
    // wlan0.
    EXPECT_FALSE(ParseProcWirelessLevel(text, "wlan"));
    // The line ends after the status column, so there is no level to read and the result is empty.
    EXPECT_FALSE(ParseProcWirelessLevel("wlan0: 0000\n", "wlan0"));
}

TEST(Wireless, AnUnansweredQueryEndsAtItsDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    Bytes buffer(64);
    // Cleared first, so that the ETIMEDOUT checked below can only come from this call.
    errno = 0;
    // The deadline is already reached when the call starts. The other end stays open and silent,
    // so without a deadline this would wait for ever.
    EXPECT_EQ(ReceiveBefore(fds[0], buffer, std::chrono::steady_clock::now()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(::send(fds[1], "abc", 3, 0), 3);
    // With the deadline past, a datagram that is already queued is still delivered: the socket has
    // to be looked at before the time-out is reported.
    EXPECT_EQ(ReceiveBefore(fds[0], buffer, std::chrono::steady_clock::now()), 3);
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- Command line -----------------------------------------------------------------------

TEST(DaemonOptions, CommandLine) {
    std::string error;
    // An empty command line is valid and gives the defaults, with no group set.
    auto o = ParseDaemonOptions({}, error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->controlPath, "/run/zetox/control");
    EXPECT_FALSE(o->group);
    EXPECT_FALSE(o->foreground);

    // A value may follow its option as the next argument or after an equals sign; both forms are
    // mixed here. The group stays a name at this stage.
    o = ParseDaemonOptions(
        {"--control", "/tmp/c", "--group=users", "--machine-dir", "/tmp/m", "--foreground"}, error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->controlPath, "/tmp/c");
    EXPECT_EQ(o->group, "users");
    EXPECT_EQ(o->machineDir, "/tmp/m");
    EXPECT_TRUE(o->foreground);

    // In turn: an option whose value is missing, an empty value, an unknown option, a word that is
    // no option, and a switch given a value it does not take.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--control"},
                                                {"--group="},
                                                {"--verbose"},
                                                {"control"},
                                                {"--foreground=yes"}}) {
        // Emptied before each call, so that a message left from the previous bad line cannot pass
        // for this one's.
        error.clear();
        EXPECT_FALSE(ParseDaemonOptions(bad, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace skv::zetox::test
