// zetoxd on today's traffic with real sockets over IPv4 and IPv6 in network namespaces: TLS
// 1.3 from Python's ssl module counted as encrypted web, QUIC long and short headers on UDP
// 443 likewise, an IPv6 address rule (command 41) and the IPv6 connection stream (command
// 40), each equal to what a packet tap beside the daemon saw. Skipped without root.
#include "driver/ControlIpv6.h"
#include "driver/ControlRecords.h"
#include "driver/FrameParser.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <map>

namespace skv::zetox::test {
namespace {

namespace cap = skv::capture;
using cap::TrafficCounters;

const char* const kScript = SKV_SOURCE_DIR "/tests/driver/linux/scripts/tls_pair.py";

// Gives the 16 address bytes in network order, so a result can be compared byte by byte with an
// address in the daemon's reply.
cap::Ipv6Address V6(const char* text) {
    cap::Ipv6Address a{};
    ::inet_pton(AF_INET6, text, a.data());
    return a;
}

// Shapes counters as packets/bytes so that a failed comparison prints both sides: one 142-byte
// frame in reads "1/142 in, 0/0 out".
std::string Show(const TrafficCounters& c) {
    return std::to_string(c.packetsIn) + "/" + std::to_string(c.bytesIn) + " in, " +
           std::to_string(c.packetsOut) + "/" + std::to_string(c.bytesOut) + " out";
}

// What the rules must count, worked out from the tap's frame heads: all traffic, encrypted
// web (a TCP 443 connection from its fourth frame, the ClientHello, on; every UDP 443
// datagram, all of them QUIC here) and IPv6 frames whose remote side is in fd78::/64.
class Oracle {
public:
    explicit Oracle(const cap::LinkAddress& own) : own_(own) {}

    // Totals and per-connection positions persist between calls, so successive batches may be fed,
    // but each frame must come once and in capture order.
    void Feed(const std::vector<FrameTap::Frame>& frames) {
        for (const auto& f : frames) {
            const cap::FrameView v(f.head.data(), f.head.size());
            const uint8_t d = cap::DecideDirection(v, own_);
            // A frame with neither bit set is left out of every total; one with both would count
            // as sent, since Add looks at out alone.
            const bool in = d & cap::DIR_IN, out = d & cap::DIR_OUT;
            if (!in && !out)
                continue;
            Add(all_, out, f.length);
            const uint16_t type = v.Be16(12);
            uint8_t protocol = 0;
            size_t transport = 0;
            bool family6 = false;
            if (type == 0x0800) {
                protocol = v.U8(23);
                // The low four bits give the IPv4 header length in 32-bit words: 0x45 means 5, so
                // the ports start at 14 + 20 = 34.
                transport = 14 + 4 * size_t(v.U8(14) & 0x0F);
            } else if (type == 0x86DD) {
                family6 = true;
                protocol = v.U8(20);
                // 14 bytes of Ethernet and the fixed 40-byte IPv6 header. With an extension header
                // in between, protocol would be neither 6 nor 17 and the port tests below would
                // not match.
                transport = 54;
                // The source address lies at 14 + 8 = 22 and the destination 16 bytes on, at 38;
                // the remote side is the destination of a sent frame and the source of a received
                // one.
                const size_t remoteAt = out ? 38 : 22;
                if (v.U8(remoteAt) == 0xFD && v.U8(remoteAt + 1) == 0x78 &&
                    v.Be32(remoteAt + 2) == 0 && v.Be16(remoteAt + 6) == 0)
                    Add(ipv6_, out, f.length);
            }
            // For other frame types, such as ARP, transport is still 0 and these are not ports,
            // but protocol 0 matches neither test below.
            const uint16_t source = v.Be16(transport), destination = v.Be16(transport + 2);
            if (protocol == 17 && (source == 443 || destination == 443))
                Add(https_, out, f.length);
            if (protocol == 6 && (source == 443 || destination == 443)) {
                const uint32_t client = uint32_t(source == 443 ? destination : source);
                // The old count is compared: frames one to three (SYN, SYN-ACK, ACK) see 0, 1 and
                // 2 and are passed over, and the fourth sees 3. The family is part of the key
                // because an IPv4 and an IPv6 connection may use the same client port.
                if (seen_[{family6, client}]++ >= 3)
                    Add(https_, out, f.length);
                // Unlike https_, this includes the three handshake frames, as the connection's own
                // record is expected to.
                if (family6)
                    Add(web6_[client], out, f.length);
            }
        }
    }
    TrafficCounters all_, https_, ipv6_;
    std::map<uint32_t, TrafficCounters> web6_; // IPv6 443 connections by client port

private:
    static void Add(TrafficCounters& c, bool out, uint32_t length) {
        if (out)
            c.AddOut(length);
        else
            c.AddIn(length);
    }
    cap::LinkAddress own_;
    std::map<std::pair<bool, uint32_t>, int> seen_;
};

// A veth pair joins m0, on the daemon's side, to p0 on the peer's, each with an IPv4 and an IPv6
// address.
class TodaysTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string skip = MakeNamespacePair(mon_, peer_); !skip.empty())
            GTEST_SKIP() << skip;
        // Done before the links exist, because a new interface takes its setting from "default".
        for (const Netns* ns : {mon_.get(), peer_.get()})
            ns->Enter([] {
                for (const char* key : {"all", "default"})
                    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + key + "/disable_ipv6")
                        << "0";
            });
        ASSERT_TRUE(mon_->Ip(
            {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer_->Name()}));
        // With offloads on, the kernel may hand over several segments joined as one large frame,
        // and the counts would no longer be those of frames on the wire.
        mon_->Exec({"ethtool", "-K", "m0", "tso", "off", "gso", "off", "gro", "off"});
        peer_->Exec({"ethtool", "-K", "p0", "tso", "off", "gso", "off", "gro", "off"});
        // No link-local addresses: no duplicate detection or router solicitations on the link.
        ASSERT_TRUE(mon_->Ip({"link", "set", "m0", "addrgenmode", "none"}));
        ASSERT_TRUE(peer_->Ip({"link", "set", "p0", "addrgenmode", "none"}));
        ASSERT_TRUE(mon_->Ip({"addr", "add", "10.78.0.1/24", "dev", "m0"}));
        ASSERT_TRUE(peer_->Ip({"addr", "add", "10.78.0.2/24", "dev", "p0"}));
        // nodad makes the address usable at once; a tentative one could not be bound yet.
        ASSERT_TRUE(mon_->Ip({"addr", "add", "fd78::1/64", "dev", "m0", "nodad"}));
        ASSERT_TRUE(peer_->Ip({"addr", "add", "fd78::2/64", "dev", "p0", "nodad"}));
        ASSERT_TRUE(mon_->Ip({"link", "set", "m0", "up"}));
        ASSERT_TRUE(peer_->Ip({"link", "set", "p0", "up"}));
        monMac_ = LinkAddressOf(*mon_, "m0");
    }
    // Runs after a skipped or failed SetUp too, when there is no daemon to stop.
    void TearDown() override {
        client_.Close();
        if (daemon_) {
            EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Log();
        }
    }

    // Members are destroyed in reverse order, so the folder and the namespaces outlast the daemon
    // that uses them.
    TempDir dir_;
    std::unique_ptr<Netns> mon_, peer_;
    std::unique_ptr<Daemon> daemon_;
    ZetoxClient client_;
    cap::LinkAddress monMac_{};
};

// A UDP socket of the family of `ip` inside the namespace, bound to ip:port.
Fd UdpSocket(const Netns& ns, const char* ip, uint16_t port) {
    // A socket stays in the namespace it was created in, so the caller can use it after Enter
    // returns.
    return ns.Enter([&] {
        const bool v6 = std::strchr(ip, ':') != nullptr;
        Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // A lost datagram then fails the receive after 5 seconds instead of hanging the test.
        timeval timeout{5, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (v6) {
            sockaddr_in6 at{};
            at.sin6_family = AF_INET6;
            at.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &at.sin6_addr);
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
        } else {
            const sockaddr_in at = Address(ip, port);
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
        }
        return fd;
    });
}

// True when the kernel took the whole datagram; the colon in the address picks the family, and the
// length passed must fit that family.
bool SendTo(const Fd& fd, const char* ip, uint16_t port, const Bytes& data) {
    sockaddr_storage to{};
    socklen_t length;
    if (std::strchr(ip, ':') != nullptr) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip, &a->sin6_addr);
        length = sizeof *a;
    } else {
        *reinterpret_cast<sockaddr_in*>(&to) = Address(ip, port);
        length = sizeof(sockaddr_in);
    }
    return ::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    length) == ssize_t(data.size());
}

// A long header of 23 bytes: the first byte, version 1, then two 8-byte connection IDs, each after
// its length. The rest is filled with 0x5A; a size below 23 would cut the header.
Bytes QuicLong(uint8_t first, size_t size) {
    Bytes p{first, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    p.resize(size, 0x5A);
    return p;
}

TEST_F(TodaysTraffic, TlsQuicAndIpv6CountAsTheTapSaw) {
    daemon_ = std::make_unique<Daemon>(*mon_, dir_, std::vector<std::string>{"--group", "users"});
    ASSERT_TRUE(daemon_->WaitFor("ready:")) << daemon_->Log();
    ASSERT_TRUE(client_.Open(daemon_->ControlPath())) << client_.LastError();
    // Rules are numbered in the order they are added, and the comparisons below rely on it: 0 is
    // encrypted web, 1 all traffic, 2 the IPv6 range.
    ASSERT_EQ(AddRule(client_, ServiceRule(cap::service::Https)), 0u);
    ASSERT_EQ(AddRule(client_, ServiceRule(0)), 1u);
    // Command 41: every frame whose remote side is in fd78::/64.
    cap::FilterRule v6 = ServiceRule(0);
    // Low and high differ in the last 64 bits, all zeros against all ones, which spans the /64
    // that Oracle tests by its first eight bytes.
    v6.address6Flags = cap::MATCH_REMOTE_RANGE;
    v6.remoteAddress6Low = V6("fd78::");
    v6.remoteAddress6High = V6("fd78::ffff:ffff:ffff:ffff");
    // The command takes the ordinary rule record with the IPv6 part directly behind it.
    Bytes record(cap::kFilterRuleSize + cap::kFilterRule6Size);
    cap::EncodeFilterRule(
        v6, std::span<uint8_t, cap::kFilterRuleSize>(record.data(), cap::kFilterRuleSize));
    cap::EncodeFilterRule6(v6, std::span<uint8_t, cap::kFilterRule6Size>(
                                   record.data() + cap::kFilterRuleSize, cap::kFilterRule6Size));
    const auto added = client_.Command(cap::ControlCommand::AddRule6, record, 4);
    ASSERT_TRUE(added.Ok());
    ASSERT_EQ(added.data.size(), 4u);
    ASSERT_EQ(Le32(added.data.data()), 2u);
    // Opened before any test traffic: a frame the daemon counted but the tap missed would keep the
    // totals apart for good.
    FrameTap tap(*mon_, "m0");

    // TLS 1.3 over both families.
    std::string serverOutput, clientOutput;
    const std::string cert = (dir_.Path() / "peer.crt").string();
    const std::string key = (dir_.Path() / "peer.key").string();
    ASSERT_EQ(Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                     "-subj", "/CN=peer", "-days", "1"},
                    &serverOutput),
              0)
        << serverOutput;
    // Written by the server thread and read after join, so it needs no lock.
    bool served = false;
    std::thread server([&] {
        served = peer_->Exec({"python3", kScript, "server", cert, key, "10.78.0.2", "fd78::2"},
                             &serverOutput);
    });
    // The result is kept and asserted after join: a failed ASSERT returns at once, and destroying
    // a thread still joinable ends the whole process.
    const bool fetched =
        mon_->Exec({"python3", kScript, "client", "10.78.0.2", "fd78::2"}, &clientOutput);
    server.join();
    ASSERT_TRUE(fetched) << clientOutput;
    ASSERT_TRUE(served) << serverOutput;

    // QUIC over both families: an Initial each way, then short-header packets.
    for (const char* peerIp : {"10.78.0.2", "fd78::2"}) {
        const bool family6 = std::strchr(peerIp, ':') != nullptr;
        const Fd browser = UdpSocket(*mon_, family6 ? "fd78::1" : "10.78.0.1", 0);
        // Bound before the first datagram goes out, so that there is a socket to receive it.
        const Fd site = UdpSocket(*peer_, peerIp, 443);
        ASSERT_TRUE(SendTo(browser, peerIp, 443, QuicLong(0xC3, 1200)));
        Bytes got(2048);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // The sender's address is kept because the browser's port was chosen by the kernel and the
        // answers must go there.
        ASSERT_EQ(::recvfrom(site.get(), got.data(), got.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length),
                  1200);
        // 0xC1 has the top bit set, a long header; 0x41, 0x43 and 0x42 have it clear, short
        // headers. The largest, 1300 bytes, still fits one frame.
        const Bytes answers[] = {QuicLong(0xC1, 1200), Bytes(900, 0x41), Bytes(40, 0x43),
                                 Bytes(1300, 0x42)};
        for (const Bytes& a : answers) {
            ASSERT_EQ(::sendto(site.get(), a.data(), a.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), length),
                      ssize_t(a.size()));
            ASSERT_EQ(::recv(browser.get(), got.data(), got.size(), 0), ssize_t(a.size()));
        }
    }

    Oracle oracle(monMac_);
    CounterSums sums;
    // The daemon may lag behind the tap, so both are read again until all three rules agree. The
    // outcome is checked last, after the comparisons that show the numbers.
    const bool settled = Eventually([&] {
        oracle.Feed(tap.Drain());
        sums.Read(client_);
        return sums.Rule(0) == oracle.https_ && sums.Rule(1) == oracle.all_ &&
               sums.Rule(2) == oracle.ipv6_;
    });
    // Guards against an agreement of empty counters, where zero equals zero.
    EXPECT_GT(oracle.https_.packetsIn, 20u);
    EXPECT_GT(oracle.ipv6_.packetsOut, 10u);
    EXPECT_EQ(Show(sums.Rule(0)), Show(oracle.https_));
    EXPECT_EQ(Show(sums.Rule(1)), Show(oracle.all_));
    EXPECT_EQ(Show(sums.Rule(2)), Show(oracle.ipv6_));
    EXPECT_TRUE(settled);

    // The IPv6 TLS connection in command 40's stream, with its class and counts.
    const Bytes in(7, 0); // three bytes of padding and a first index of 0 after the command
    const auto stream = client_.Command(cap::ControlCommand::ListConnections6, in, 65536);
    ASSERT_TRUE(stream.Ok());
    ASSERT_GE(stream.data.size(), 4u + cap::kConnection6RecordSize + 24);
    // Exactly one such connection must exist for begin() to be the one compared with the first
    // record.
    ASSERT_EQ(oracle.web6_.size(), 1u);
    const auto& [clientPort, web] = *oracle.web6_.begin();
    // Skips the four bytes before the first record. In it the remote address and port precede the
    // local ones, and the peer is the remote side.
    const uint8_t* r = stream.data.data() + 4;
    EXPECT_TRUE(std::equal(r, r + 16, V6("fd78::2").begin()));
    EXPECT_TRUE(std::equal(r + 16, r + 32, V6("fd78::1").begin()));
    EXPECT_EQ(Le32(r + 32), 443u);
    EXPECT_EQ(Le32(r + 36), clientPort);
    EXPECT_EQ(r[42], cap::service::Https);
    // Compared with web6_, not https_, because the record covers the connection from its first
    // SYN.
    EXPECT_EQ(Le32(r + 72), web.packetsIn);
    EXPECT_EQ(Le32(r + 76), web.packetsOut);
    EXPECT_EQ(Le32(r + 56), web.bytesIn);
    EXPECT_EQ(Le32(r + 64), web.bytesOut);
}

} // namespace
} // namespace skv::zetox::test
