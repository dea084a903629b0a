// zetoxd as it runs: as root in a network namespace, with a veth pair to a second namespace,
// counting real traffic of real sockets and hand-made frames. Skipped without root.
#include "driver/LifetimeCounters.h"
#include "tests/driver/FrameBuilder.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <map>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace skv::zetox::test {
namespace {

namespace cap = skv::capture;
using cap::TrafficCounters;

constexpr gid_t kUsers = 100;
constexpr uid_t kNobody = 65534;

// How many holders keep the interface promiscuous.
int Promiscuity(const Netns& ns, const std::string& ifname) {
    std::string text;
    ns.Exec({"ip", "-d", "link", "show", ifname}, &text);
    const size_t at = text.find("promiscuity ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 12);
}

void Add(TrafficCounters& c, bool out, uint32_t length) {
    if (out)
        c.AddOut(length);
    else
        c.AddIn(length);
}

std::string Show(const TrafficCounters& c) {
    return std::to_string(c.packetsIn) + "/" + std::to_string(c.bytesIn) + " in, " +
           std::to_string(c.packetsOut) + "/" + std::to_string(c.bytesOut) + " out";
}

// Two namespaces joined by a veth pair: "mon" (m0, 10.77.0.1, where the daemon runs) and
// "peer" (p0, 10.77.0.2 to .6).
class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string skip = MakeNamespacePair(mon_, peer_); !skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_TRUE(mon_->Ip(
            {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer_->Name()}));
        // Frames as they are on the wire: no segmentation or coalescing offloads.
        mon_->Exec({"ethtool", "-K", "m0", "tso", "off", "gso", "off", "gro", "off"});
        peer_->Exec({"ethtool", "-K", "p0", "tso", "off", "gso", "off", "gro", "off"});
        ASSERT_TRUE(mon_->Ip({"addr", "add", "10.77.0.1/24", "dev", "m0"}));
        for (int host = 2; host <= 6; ++host)
            ASSERT_TRUE(
                peer_->Ip({"addr", "add", "10.77.0." + std::to_string(host) + "/24", "dev", "p0"}));
        ASSERT_TRUE(mon_->Ip({"link", "set", "m0", "up"}));
        ASSERT_TRUE(peer_->Ip({"link", "set", "p0", "up"}));
        monMac_ = LinkAddressOf(*mon_, "m0");
        peerMac_ = LinkAddressOf(*peer_, "p0");
    }
    void TearDown() override {
        client_.Close();
        if (daemon_) {
            EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Log();
            EXPECT_FALSE(std::filesystem::exists(daemon_->ControlPath()));
        }
    }

    void StartDaemon(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--group", "users"});
        daemon_ = std::make_unique<Daemon>(*mon_, dir_, extra);
        ASSERT_TRUE(daemon_->WaitFor("ready:")) << daemon_->Log();
        ASSERT_TRUE(client_.Open(daemon_->ControlPath())) << client_.LastError();
        ASSERT_GT(client_.BindsComplete(), 0);
    }
    void WriteHive(const std::string& values) {
        std::ofstream(dir_ / "hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]\r\n"
                                         << values;
    }
    // Waits until the rule's summed counters reach at least the given packets.
    bool WaitForPackets(CounterSums& sums, uint32_t rule, uint32_t packets) {
        return Eventually([&] {
            sums.Read(client_);
            const auto c = sums.Rule(rule);
            return c.packetsIn + c.packetsOut >= packets;
        });
    }
    capture::test::Endpoint Peer(uint32_t ip, uint16_t port) { return {peerMac_, ip, port}; }
    capture::test::Endpoint Mon(uint16_t port) { return {monMac_, Ipv4("10.77.0.1"), port}; }

    TempDir dir_;
    std::unique_ptr<Netns> mon_, peer_;
    std::unique_ptr<Daemon> daemon_;
    ZetoxClient client_;
    std::array<uint8_t, 6> monMac_{}, peerMac_{};
};

// ---- Services ---------------------------------------------------------------------------

// Which service each frame belongs to: each service talks to its own peer address. The
// FTP data connection takes its class from the PORT command, which is settled after its
// handshake, so its first three frames belong to no service.
class ServiceOracle {
public:
    explicit ServiceOracle(uint16_t dataPort) : dataPort_(dataPort) {}

    void Feed(const std::vector<FrameTap::Frame>& frames) {
        static const std::map<uint32_t, uint8_t> kServiceOfPeer = {
            {Ipv4("10.77.0.2"), cap::service::Http},
            {Ipv4("10.77.0.3"), cap::service::Ftp},
            {Ipv4("10.77.0.4"), cap::service::Domain},
            {Ipv4("10.77.0.5"), cap::service::Netbios},
            {Ipv4("10.77.0.6"), cap::service::Rtsp}};
        for (const auto& f : frames) {
            if (f.head.size() < 38 || f.head[12] != 0x08 || f.head[13] != 0x00)
                continue;
            const size_t t = 14 + size_t(f.head[14] & 0x0F) * 4;
            const uint32_t peer = Le32Be(f.head.data() + (f.out ? 30 : 26));
            const auto it = kServiceOfPeer.find(peer);
            if (it == kServiceOfPeer.end())
                continue;
            if (f.head[23] == 6 && t + 4 <= f.head.size()) {
                const size_t localPortAt = f.out ? t : t + 2;
                const uint16_t localPort =
                    uint16_t(f.head[localPortAt] << 8 | f.head[localPortAt + 1]);
                if (localPort == dataPort_ && dataFrames_++ < 3)
                    continue;
            }
            Add(counts_[it->second], f.out, f.length);
        }
    }
    TrafficCounters Of(uint8_t service) const {
        const auto it = counts_.find(service);
        return it == counts_.end() ? TrafficCounters{} : it->second;
    }

private:
    static uint32_t Le32Be(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint16_t dataPort_;
    int dataFrames_ = 0;
    std::map<uint8_t, TrafficCounters> counts_;
};

TEST_F(TwoHosts, ServiceCountsMatchWhatWasSent) {
    StartDaemon();
    const uint8_t services[] = {cap::service::Http, cap::service::Ftp, cap::service::Domain,
                                cap::service::Netbios, cap::service::Rtsp};
    for (uint32_t i = 0; i < std::size(services); ++i)
        ASSERT_EQ(AddRule(client_, ServiceRule(services[i])), i);
    FrameTap tap(*mon_, "m0");

    // Web: a request and a 3000-byte answer.
    {
        const Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.2", 80);
        const Fd c = Connect(*mon_, "10.77.0.1", "10.77.0.2", 80);
        const Fd s = Accept(listener);
        ASSERT_TRUE(Say(c, s, "GET /index.html HTTP/1.0\r\nHost: peer\r\n\r\n"));
        ASSERT_TRUE(SendAll(s, Bytes(3000, 'h')));
        ASSERT_EQ(Receive(c, 3000), 3000u);
    }
    // File transfer in active mode: the server connects back from a port of no service.
    const Fd dataListener = BoundSocket(*mon_, SOCK_STREAM, "10.77.0.1", 0);
    const uint16_t dataPort = LocalPort(dataListener.get());
    {
        const Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.3", 21);
        const Fd c = Connect(*mon_, "10.77.0.1", "10.77.0.3", 21);
        const Fd s = Accept(listener);
        ASSERT_TRUE(Say(s, c, "220 ready\r\n"));
        const std::string port = "PORT 10,77,0,1," + std::to_string(dataPort >> 8) + "," +
                                 std::to_string(dataPort & 0xFF) + "\r\n";
        ASSERT_TRUE(Say(c, s, port));
        ASSERT_TRUE(Say(s, c, "200 PORT command successful\r\n"));
        {
            const Fd data = Connect(*peer_, "10.77.0.3", "10.77.0.1", dataPort);
            const Fd accepted = Accept(dataListener);
            ASSERT_TRUE(SendAll(data, Bytes(5000, 'f')));
            ASSERT_EQ(Receive(accepted, 5000), 5000u);
        }
        ASSERT_TRUE(Say(s, c, "226 Transfer complete\r\n"));
    }
    // Name resolution and Windows networking over UDP, and a session on 139.
    {
        const Fd server = BoundSocket(*peer_, SOCK_DGRAM, "10.77.0.4", 53);
        const Fd nbServer = BoundSocket(*peer_, SOCK_DGRAM, "10.77.0.5", 137);
        const Fd c = BoundSocket(*mon_, SOCK_DGRAM, "10.77.0.1", 0);
        for (const auto& [to, fd, size] : {std::tuple{"10.77.0.4", &server, 40},
                                           {"10.77.0.4", &server, 60},
                                           {"10.77.0.5", &nbServer, 50}}) {
            const auto at = Address(to, to[8] == '4' ? 53 : 137);
            const Bytes query(size_t(size), 'q');
            ASSERT_EQ(::sendto(c.get(), query.data(), query.size(), 0,
                               reinterpret_cast<const sockaddr*>(&at), sizeof at),
                      ssize_t(query.size()));
            sockaddr_in from{};
            socklen_t length = sizeof from;
            Bytes got(512);
            const ssize_t n = ::recvfrom(fd->get(), got.data(), got.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            ASSERT_GT(n, 0);
            const Bytes answer(120, 'a');
            ::sendto(fd->get(), answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), length);
            ASSERT_EQ(::recv(c.get(), got.data(), got.size(), 0), 120);
        }
        const Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.5", 139);
        const Fd session = Connect(*mon_, "10.77.0.1", "10.77.0.5", 139);
        const Fd s = Accept(listener);
        ASSERT_TRUE(SendAll(session, Bytes(72, 's')));
        ASSERT_EQ(Receive(s, 72), 72u);
    }
    // Streaming: a control session, then media datagrams on ports of no service.
    {
        const Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.6", 554);
        const Fd c = Connect(*mon_, "10.77.0.1", "10.77.0.6", 554);
        const Fd s = Accept(listener);
        const std::string describe = "DESCRIBE rtsp://10.77.0.6/a RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        ASSERT_TRUE(Say(c, s, describe));
        ASSERT_TRUE(Say(s, c, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));
        const Fd media = BoundSocket(*peer_, SOCK_DGRAM, "10.77.0.6", 40000);
        const Fd player = BoundSocket(*mon_, SOCK_DGRAM, "10.77.0.1", 40002);
        const auto to = Address("10.77.0.1", 40002);
        Bytes got(2048);
        for (int i = 0; i < 5; ++i) {
            const Bytes packet(1000, uint8_t(i));
            ::sendto(media.get(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ASSERT_EQ(::recv(player.get(), got.data(), got.size(), 0), 1000);
        }
    }

    ServiceOracle oracle(dataPort);
    CounterSums sums;
    const bool settled = Eventually([&] {
        oracle.Feed(tap.Drain());
        sums.Read(client_);
        for (uint32_t i = 0; i < std::size(services); ++i)
            if (!(sums.Rule(i) == oracle.Of(services[i])))
                return false;
        return true;
    });
    for (uint32_t i = 0; i < std::size(services); ++i) {
        EXPECT_GT(oracle.Of(services[i]).packetsIn, 0u);
        EXPECT_GT(oracle.Of(services[i]).packetsOut, 0u);
        EXPECT_EQ(Show(sums.Rule(i)), Show(oracle.Of(services[i])))
            << "service " << int(services[i]);
    }
    EXPECT_TRUE(settled);

    // The web connection's own record carries the same counts and its class.
    bool webSeen = false, dataSeen = false;
    for (const auto& c : ListConnections(client_)) {
        if (c.remote == Ipv4("10.77.0.2") && c.remotePort == 80) {
            webSeen = true;
            EXPECT_EQ(c.serviceClass, cap::service::Http);
            const auto web = oracle.Of(cap::service::Http);
            EXPECT_EQ(c.packetsIn, web.packetsIn);
            EXPECT_EQ(c.bytesIn, web.bytesIn);
            EXPECT_EQ(c.packetsOut, web.packetsOut);
            EXPECT_EQ(c.bytesOut, web.bytesOut);
        }
        if (c.localPort == dataPort) {
            dataSeen = true;
            EXPECT_EQ(c.serviceClass, cap::service::Ftp);
        }
    }
    EXPECT_TRUE(webSeen);
    EXPECT_TRUE(dataSeen);
}

// ---- Frames -----------------------------------------------------------------------------

TEST_F(TwoHosts, AFullFrameCountsItsWholeLength) {
    StartDaemon();
    cap::FilterRule rule = ServiceRule(0);
    rule.protocolMask = cap::PROTO_UDP;
    rule.portFlags = cap::MATCH_REMOTE_EQUAL;
    rule.remotePortLow = 4321;
    ASSERT_EQ(AddRule(client_, rule), 0u);
    const Bytes frame =
        capture::test::UdpFrame(Peer(Ipv4("10.77.0.2"), 4321), Mon(4322), Bytes(1472, 0x5A));
    ASSERT_EQ(frame.size(), 1514u);
    ASSERT_TRUE(SendFrame(*peer_, "p0", frame));
    CounterSums sums;
    ASSERT_TRUE(WaitForPackets(sums, 0, 1));
    EXPECT_EQ(Show(sums.Rule(0)), Show(TrafficCounters{1, 1514, 0, 0}));
}

TEST_F(TwoHosts, ForeignFramesCountOnlyWhilePromiscuous) {
    StartDaemon();
    cap::FilterRule foreign = ServiceRule(0);
    foreign.directionMask = cap::DIR_FOREIGN;
    ASSERT_EQ(AddRule(client_, foreign), 0u);
    cap::FilterRule marker = ServiceRule(0);
    marker.protocolMask = cap::PROTO_UDP;
    marker.portFlags = cap::MATCH_REMOTE_EQUAL;
    marker.remotePortLow = 4999;
    ASSERT_EQ(AddRule(client_, marker), 1u);

    const capture::test::Endpoint stranger{{0x02, 0, 0, 0, 0, 0x77}, Ipv4("10.77.0.50"), 1234};
    const capture::test::Endpoint other{{0x02, 0, 0, 0, 0, 0x99}, Ipv4("10.77.0.51"), 80};
    const Bytes foreignFrame = capture::test::TcpFrame(stranger, other, cap::TCP_SYN);
    const Bytes markerFrame = capture::test::UdpFrame(Peer(Ipv4("10.77.0.2"), 4999), Mon(4998));
    CounterSums sums;
    // Each round: three frames for other stations, then a marker that tells when the
    // daemon has seen them.
    const auto round = [&](uint32_t markers) {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(SendFrame(*peer_, "p0", foreignFrame));
        EXPECT_TRUE(SendFrame(*peer_, "p0", markerFrame));
        EXPECT_TRUE(WaitForPackets(sums, 1, markers));
        return sums.Rule(0).packetsIn + sums.Rule(0).packetsOut;
    };
    const auto linkIsPromiscuous = [&] { return Promiscuity(*mon_, "m0") > 0; };

    EXPECT_EQ(round(1), 0u);
    EXPECT_FALSE(linkIsPromiscuous());
    ASSERT_TRUE(client_.Command(cap::ControlCommand::SetPromiscuous, Bytes{1, 0}, 0).Ok());
    EXPECT_TRUE(linkIsPromiscuous());
    EXPECT_EQ(round(2), 3u);
    ASSERT_TRUE(client_.Command(cap::ControlCommand::SetPromiscuous, Bytes{0, 0}, 0).Ok());
    EXPECT_FALSE(linkIsPromiscuous());
    EXPECT_EQ(round(3), 3u);
}

TEST_F(TwoHosts, StartUpSettingsComeFromTheMachineHive) {
    WriteHive("\"Promiscuous\"=dword:00000001\r\n\"SocketProcessing\"=dword:00000000\r\n");
    StartDaemon();
    EXPECT_EQ(Promiscuity(*mon_, "m0"), 1);
    ASSERT_EQ(AddRule(client_, ServiceRule(cap::service::Http)), 0u);
    cap::FilterRule foreign = ServiceRule(0);
    foreign.directionMask = cap::DIR_FOREIGN;
    ASSERT_EQ(AddRule(client_, foreign), 1u);

    // Without classification a web rule narrows nothing and no connection is tracked.
    CounterSums sums;
    ASSERT_TRUE(
        SendFrame(*peer_, "p0", capture::test::UdpFrame(Peer(Ipv4("10.77.0.2"), 7), Mon(7))));
    ASSERT_TRUE(WaitForPackets(sums, 0, 1));
    {
        const Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.2", 80);
        const Fd c = Connect(*mon_, "10.77.0.1", "10.77.0.2", 80);
        ASSERT_GE(c.get(), 0);
        const Fd s = Accept(listener);
    }
    EXPECT_TRUE(ListConnections(client_).empty());

    // Classification switched on at run time; a frame between two other stations arrives
    // because the adapter is promiscuous, and is counted from the lower address's side.
    ASSERT_TRUE(client_.Command(cap::ControlCommand::SetSocketProcessing, Bytes{1, 0}, 0).Ok());
    const capture::test::Endpoint stranger{{0x02, 0, 0, 0, 0, 0x77}, Ipv4("10.77.0.50"), 1234};
    const capture::test::Endpoint other{{0x02, 0, 0, 0, 0, 0x99}, Ipv4("10.77.0.51"), 80};
    ASSERT_TRUE(SendFrame(*peer_, "p0", capture::test::TcpFrame(stranger, other, cap::TCP_SYN)));
    ASSERT_TRUE(WaitForPackets(sums, 1, 1));
    EXPECT_EQ(sums.Rule(1).packetsOut, 1u); // 10.77.0.50 is the lower address: the local side
}

TEST_F(TwoHosts, TheConnectionLimitComesFromTheMachineHive) {
    WriteHive("\"MaxConnections\"=dword:00000002\r\n");
    StartDaemon();
    ASSERT_EQ(AddRule(client_, ServiceRule(cap::service::Http)), 0u);
    // Three openings to this machine's web port: the third is web traffic all the same, but
    // the table holds two.
    for (uint16_t port = 5001; port <= 5003; ++port)
        ASSERT_TRUE(SendFrame(
            *peer_, "p0",
            capture::test::TcpFrame(Peer(Ipv4("10.77.0.2"), port), Mon(80), cap::TCP_SYN)));
    CounterSums sums;
    EXPECT_TRUE(Eventually([&] {
        sums.Read(client_);
        return sums.Rule(0).packetsIn >= 3;
    }));
    EXPECT_EQ(sums.Rule(0).packetsIn, 3u);
    EXPECT_EQ(ListConnections(client_).size(), 2u);
}

// ---- Adapters ---------------------------------------------------------------------------

TEST_F(TwoHosts, AdaptersThatComeAndGoSetTheEvent) {
    StartDaemon();
    ZetoxEvent event;
    ASSERT_TRUE(client_.SetNotifyEvent(&event));
    const auto waitUntil = [&](const std::function<bool()>& listed) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool signalled = false;
        while (std::chrono::steady_clock::now() < end) {
            if (listed() && signalled)
                return true;
            signalled = event.Wait(std::chrono::milliseconds(500)) || signalled;
        }
        return false;
    };

    ASSERT_TRUE(mon_->Ip({"link", "add", "x0", "type", "veth", "peer", "name", "x1"}));
    EXPECT_FALSE(FindAdapter(client_, "x0")); // down: not bound
    ASSERT_TRUE(mon_->Ip({"link", "set", "x0", "up"}));
    ASSERT_TRUE(waitUntil([&] { return FindAdapter(client_, "x0").has_value(); }));
    const auto x0 = FindAdapter(client_, "x0");
    EXPECT_EQ(x0->address, LinkAddressOf(*mon_, "x0"));
    EXPECT_FALSE(x0->wan);
    EXPECT_NE(x0->id, FindAdapter(client_, "m0")->id);

    ASSERT_TRUE(mon_->Ip({"link", "del", "x0"}));
    ASSERT_TRUE(waitUntil([&] { return !FindAdapter(client_, "x0").has_value(); }));
    EXPECT_TRUE(FindAdapter(client_, "m0").has_value());

    // Released: later changes set nothing.
    ASSERT_TRUE(client_.SetNotifyEvent(nullptr));
    event.Wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(mon_->Ip({"link", "add", "x2", "type", "veth", "peer", "name", "x3"}));
    ASSERT_TRUE(mon_->Ip({"link", "set", "x2", "up"}));
    ASSERT_TRUE(Eventually([&] { return FindAdapter(client_, "x2").has_value(); }));
    EXPECT_FALSE(event.Wait(std::chrono::milliseconds(0)));
}

// Whether the daemon's control thread sits in a write, as it does when a write to a client's
// descriptor blocks.
bool InWrite(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_write;
}

// Holders of the event that try to make the daemon wait while addresses keep changing:
// an eventfd that a thread fills to its limit (and stops emptying once the daemon writes),
// then the socket end, set blocking, its queue full and never read. The control thread must
// answer command 20 throughout.
TEST_F(TwoHosts, NoEventHolderStallsTheControlThread) {
    StartDaemon();
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        const std::string batch = dir_ / "churn.batch";
        {
            std::ofstream out(batch);
            for (const char* verb : {"add", "del"})
                for (int i = 1; i <= 100; ++i)
                    out << "addr " << verb << " 10.88.0." << i << "/32 dev m0\n";
        }
        while (!stop)
            mon_->Ip({"-batch", batch});
    });
    std::atomic<int64_t> longestMs = 0;
    std::thread prober([&] {
        ZetoxClient probe;
        probe.SetTimeout(std::chrono::seconds(5));
        while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            if (!probe.IsOpen())
                probe.Open(daemon_->ControlPath());
            const uint8_t version[] = {20};
            probe.Request(cap::kCodeCommand, version, 4);
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            longestMs = std::max<int64_t>(longestMs, ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto runFor = [&](std::chrono::seconds span, const std::function<void()>& step) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            step();
    };
    const uint8_t hold[] = {1, 0, 0, 0};

    // The eventfd: blocking, refilled to its limit right after each read.
    const int counter = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(counter, 0);
    client_.Command(cap::ControlCommand::SetNotificationEvent, hold, 0, counter);
    const pollfd readable{counter, POLLIN, 0};
    const auto phaseEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    runFor(std::chrono::seconds(15), [&] {
        pollfd p = readable;
        if (::poll(&p, 1, 0) == 1) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(counter, &value, sizeof value);
        }
        const uint64_t full = 0xfffffffffffffffe;
        [[maybe_unused]] ssize_t n = ::write(counter, &full, sizeof full);
        // Once the daemon waits in a write, stop reading for as long as it stays there.
        while (InWrite(daemon_->Pid()) && std::chrono::steady_clock::now() < phaseEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    if (pollfd p = readable; ::poll(&p, 1, 0) == 1) { // lets a daemon that waits go on
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(counter, &value, sizeof value);
    }
    const int64_t withEventFd = longestMs.exchange(0);

    // The socket end: its description made blocking, its peer's queue full.
    ZetoxEvent event;
    ASSERT_TRUE(client_.SetNotifyEvent(&event));
    ::fcntl(event.PeerFd(), F_SETFL, 0);
    const uint8_t byte = 0;
    while (::send(event.PeerFd(), &byte, 1, MSG_DONTWAIT) == 1) {
    }
    runFor(std::chrono::seconds(15),
           [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    stop = true;
    churn.join();
    prober.join();
    EXPECT_LT(withEventFd, 1000);
    EXPECT_LT(longestMs.load(), 1000);
    ::close(counter);
}

// Frames sent from an interface of the namespace in batches, as fast as asked.
class FrameBlaster {
public:
    FrameBlaster(const Netns& ns, const std::string& ifname) {
        fd_ = ns.Enter([] { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); });
        to_.sll_family = AF_PACKET;
        to_.sll_ifindex = ns.Enter([&] { return int(if_nametoindex(ifname.c_str())); });
        to_.sll_halen = 6;
    }
    ~FrameBlaster() { ::close(fd_); }
    // Sends every frame once; the number the kernel took.
    size_t Send(const std::vector<Bytes>& frames) {
        std::vector<iovec> iov(frames.size());
        std::vector<mmsghdr> msgs(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            iov[i] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &to_;
            msgs[i].msg_hdr.msg_namelen = sizeof to_;
        }
        size_t sent = 0;
        while (sent < msgs.size()) {
            const int n = ::sendmmsg(fd_, msgs.data() + sent, unsigned(msgs.size() - sent), 0);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        return sent;
    }

private:
    int fd_ = -1;
    sockaddr_ll to_{};
};

// A capture file of Ethernet frames, for the load generator.
void WriteCapture(const std::filesystem::path& path, const std::vector<Bytes>& frames) {
    std::ofstream out(path, std::ios::binary);
    const auto word = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto half = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    word(0xa1b2c3d4); // microsecond timestamps, this machine's byte order
    half(2);
    half(4);
    word(0);
    word(0);
    word(65535);
    word(1); // Ethernet
    for (const auto& f : frames) {
        word(0);
        word(0);
        word(uint32_t(f.size()));
        word(uint32_t(f.size()));
        out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
}

// The frames the load generator sent and the seconds it took, from its last line.
std::pair<uint64_t, double> ReplayFigures(const std::string& log) {
    const size_t at = log.rfind("sent ");
    unsigned long long sent = 0;
    double seconds = 0;
    if (at == std::string::npos ||
        std::sscanf(log.c_str() + at, "sent %llu frames in %lf s", &sent, &seconds) != 2)
        return {0, 1};
    return {sent, seconds};
}

std::optional<cap::LifetimeCounters> Lifetime(ZetoxClient& client) {
    const uint8_t version = cap::kLifetimeVersion;
    const auto reply = client.Command(cap::ControlCommand::ReadLifetimeCounters,
                                      std::span<const uint8_t>(&version, 1), 1u << 20);
    return reply.Ok() ? cap::DecodeLifetimeCounters(reply.data) : std::nullopt;
}

// Two callers listing a full table (65,536 connections, as SYNs from anywhere make it) page
// after page, as fast as they can, while 50,000 frames a second arrive: no page holds the
// counters lock for longer than its own records take, and the capture keeps up without
// losing a frame.
TEST_F(TwoHosts, ListingAFullTableKeepsTheCaptureGoing) {
    StartDaemon();
    FrameBlaster blaster(*peer_, "p0");
    // The table filled in batches the ring takes without loss.
    constexpr uint32_t kConnections = 65536;
    for (uint32_t at = 0; at < kConnections; at += 2048) {
        std::vector<Bytes> syns;
        for (uint32_t i = at; i < at + 2048; ++i)
            syns.push_back(cap::test::TcpFrame(
                Peer(Ipv4("10.78.0.0") + (i >> 10), uint16_t(20000 + (i & 1023))), Mon(80),
                cap::TCP_SYN));
        ASSERT_EQ(blaster.Send(syns), syns.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(Eventually([&] {
        const auto l = Lifetime(client_);
        return l && l->connectionsTracked >= kConnections;
    })) << Lifetime(client_).value_or(cap::LifetimeCounters{}).connectionsTracked;
    const auto before = Lifetime(client_);
    ASSERT_TRUE(before);

    std::atomic<bool> stop = false;
    std::atomic<uint64_t> pages = 0;
    std::vector<std::thread> listers;
    for (int n = 0; n < 2; ++n)
        listers.emplace_back([&] {
            ZetoxClient lister;
            if (!lister.Open(daemon_->ControlPath()))
                return;
            uint32_t first = 0;
            while (!stop) {
                uint8_t in[7] = {0,
                                 0,
                                 0,
                                 uint8_t(first),
                                 uint8_t(first >> 8),
                                 uint8_t(first >> 16),
                                 uint8_t(first >> 24)};
                const auto reply = lister.Command(cap::ControlCommand::ListConnections, in, 4096);
                if (!reply.Ok() || reply.data.size() < 8)
                    return;
                first = Le32(reply.data.data() + reply.data.size() - 4);
                ++pages;
            }
        });
    // 50,000 frames a second, from a generator of their own: a link does not slow down when
    // this machine is busy. For at least 5 seconds, and until the callers have listed the
    // table twice between them: on a machine shared with many busy processes they get
    // through fewer pages a second, which must not cut their load short.
    constexpr uint32_t kPagesOfTwoListings = 2 * 1311;
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 500; ++i)
        frames.push_back(cap::test::UdpFrame(Peer(Ipv4("10.77.0.2"), uint16_t(30000 + i)),
                                             Mon(9999), Bytes(18, 0)));
    WriteCapture(dir_ / "udp.pcap", frames);
    Daemon generator(*peer_,
                     {SKV_LOADGEN_PATH, "--interface", "p0", "--rate", "50000", "--count",
                      "1500000", dir_ / "udp.pcap"},
                     "", {});
    ASSERT_TRUE(generator.WaitFor("sending")) << generator.Log();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5) ||
           (pages < kPagesOfTwoListings &&
            std::chrono::steady_clock::now() - start < std::chrono::seconds(30)))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int generated = generator.Stop();
    const auto [sent, seconds] = ReplayFigures(generator.Log());
    stop = true;
    for (auto& t : listers)
        t.join();
    // Until the capture has taken what reached the ring (the link may drop some before it).
    uint64_t seen = 0;
    ASSERT_TRUE(Eventually([&] {
        const auto l = Lifetime(client_);
        const bool settled = l && l->framesSeen == seen;
        seen = l ? l->framesSeen : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return settled;
    }));
    const auto after = Lifetime(client_);
    ASSERT_TRUE(after);
    // Each caller got through whole listings: a page costs its own records. (Walking the
    // stream from its start, two callers managed 868 pages together in 5 s here, a third of
    // one listing each, and the capture lost 28-48 % of the frames.)
    EXPECT_GT(pages.load(), kPagesOfTwoListings);
    // No frame is lost, even on a busy machine: the capture thread runs ahead of the callers
    // and of ordinary processes, and the ring bridges the pauses that remain (a wait for the
    // counters lock while its holder waits for a CPU).
    const uint64_t drops = after->ringDrops - before->ringDrops;
    EXPECT_EQ(drops, 0u) << sent << " frames in " << seconds << " s, " << pages << " pages listed, "
                         << after->framesSeen - before->framesSeen << " seen";
    RecordProperty("ring_drops", std::to_string(drops));
    RecordProperty("pages", std::to_string(pages.load()));
    RecordProperty("frames_per_second", std::to_string(uint64_t(double(sent) / seconds)));
    EXPECT_EQ(generated, 0) << generator.Log();
    EXPECT_GE(sent, 250000u) << generator.Log();
    EXPECT_GE(double(sent) / seconds, 45000.0) << generator.Log();
}

// DHCP renewals refresh an address's lifetime and router advertisements refresh IPv6
// addresses every few seconds: neither is a change of the network. A new address or default
// gateway is.
TEST_F(TwoHosts, OnlyRealAddressChangesSetTheEvent) {
    // IPv6 on m0 for this test: the addresses router advertisements bring.
    mon_->Enter([] { std::ofstream("/proc/sys/net/ipv6/conf/m0/disable_ipv6") << "0"; });
    StartDaemon();
    ZetoxEvent event;
    ASSERT_TRUE(client_.SetNotifyEvent(&event));
    event.Wait(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(mon_->Ip({"addr", "change", "10.77.0.1/24", "dev", "m0", "valid_lft", "3600",
                              "preferred_lft", "3600"}));
    ASSERT_TRUE(mon_->Ip({"-6", "addr", "add", "fd77::1/64", "dev", "m0", "valid_lft", "600",
                          "preferred_lft", "600"}));
    ASSERT_TRUE(mon_->Ip({"-6", "addr", "change", "fd77::1/64", "dev", "m0", "valid_lft", "900",
                          "preferred_lft", "900"}));
    EXPECT_FALSE(event.Wait(std::chrono::milliseconds(1500))) << daemon_->Log();

    ASSERT_TRUE(mon_->Ip({"addr", "add", "10.77.0.9/24", "dev", "m0"}));
    EXPECT_TRUE(event.Wait(std::chrono::seconds(5)));
    ASSERT_TRUE(mon_->Ip({"route", "add", "default", "via", "10.77.0.2"}));
    EXPECT_TRUE(event.Wait(std::chrono::seconds(5)));
    ASSERT_TRUE(client_.SetNotifyEvent(nullptr));
}

// A link without a link header (a tun device standing in for a tunnel): a WAN context,
// received packets in and sent packets out.
TEST_F(TwoHosts, ALinkWithoutHeaderIsAWanContext) {
    StartDaemon();
    const Fd tun = mon_->Enter([] {
        Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "skvtun0", IFNAMSIZ - 1);
        if (::ioctl(fd.get(), TUNSETIFF, &request) != 0)
            return Fd();
        return fd;
    });
    ASSERT_GE(tun.get(), 0);
    ASSERT_TRUE(mon_->Ip({"addr", "add", "10.88.0.1", "peer", "10.88.0.2", "dev", "skvtun0"}));
    ASSERT_TRUE(mon_->Ip({"link", "set", "skvtun0", "up"}));
    std::optional<AdapterRecord> wan;
    ASSERT_TRUE(Eventually([&] { return (wan = FindAdapter(client_, "skvtun0")).has_value(); }));
    EXPECT_TRUE(wan->wan);
    EXPECT_EQ(wan->address, (std::array<uint8_t, 6>{}));

    cap::FilterRule in = ServiceRule(0);
    in.adapter = wan->id;
    in.protocolMask = cap::PROTO_UDP;
    in.directionMask = cap::DIR_IN;
    cap::FilterRule out = in;
    out.directionMask = cap::DIR_OUT;
    ASSERT_EQ(AddRule(client_, in), 0u);
    ASSERT_EQ(AddRule(client_, out), 1u);

    const Fd receiver = BoundSocket(*mon_, SOCK_DGRAM, "10.88.0.1", 5001);
    // A datagram arriving through the tunnel: 128 bytes of packet, 142 counted.
    Bytes packet = capture::test::Ipv4(Ipv4("10.88.0.2"), Ipv4("10.88.0.1"), 17,
                                       capture::test::UdpDatagram(5000, 5001, Bytes(100, 'w')));
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = uint8_t(~sum >> 8);
    packet[11] = uint8_t(~sum);
    ASSERT_EQ(::write(tun.get(), packet.data(), packet.size()), ssize_t(packet.size()));
    // And one leaving through it: 228 bytes of packet, 242 counted.
    const Fd sender = BoundSocket(*mon_, SOCK_DGRAM, "10.88.0.1", 0);
    const auto to = Address("10.88.0.2", 5002);
    const Bytes payload(200, 's');
    ASSERT_EQ(::sendto(sender.get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              200);

    CounterSums sums;
    EXPECT_TRUE(Eventually([&] {
        sums.Read(client_);
        return sums.Rule(0).packetsIn == 1 && sums.Rule(1).packetsOut == 1;
    }));
    EXPECT_EQ(Show(sums.Rule(0)), Show(TrafficCounters{1, 142, 0, 0}));
    EXPECT_EQ(Show(sums.Rule(1)), Show(TrafficCounters{0, 0, 1, 242}));
}

// ---- Access and start-up ----------------------------------------------------------------

TEST_F(TwoHosts, OnlyRootAndMembersOfTheGroupAreServed) {
    StartDaemon();
    const std::string path = daemon_->ControlPath();
    const auto ask = [&] {
        ZetoxClient client;
        if (!client.Open(path))
            return client.LastError() == EACCES ? 10 : 11;
        const auto reply = client.Command(cap::ControlCommand::GetVersion, {}, 4);
        return reply.Ok() && reply.data == Bytes{0x12, 0, 8, 2} ? 0
               : reply.status == EACCES                         ? 20
                                                                : 21;
    };
    EXPECT_EQ(RunAs(kNobody, kNobody, {}, ask), 10);
    EXPECT_EQ(RunAs(kNobody, kNobody, {kUsers}, ask), 0);
    ::chmod(path.c_str(), 0666); // past the socket's mode, the daemon's own check remains
    EXPECT_EQ(RunAs(kNobody, kNobody, {}, ask), 20);
    EXPECT_TRUE(daemon_->WaitFor("refused a connection from uid 65534"));
}

TEST_F(TwoHosts, StartUpProblemsEndTheDaemonWithAMessage) {
    StartDaemon();
    {
        Daemon second(*mon_, dir_);
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Log().find("already listening on " + daemon_->ControlPath()),
                  std::string::npos)
            << second.Log();
    }
    // The first one is still there.
    EXPECT_EQ(client_.Command(cap::ControlCommand::GetVersion, {}, 4).data, (Bytes{0x12, 0, 8, 2}));

    TempDir other;
    {
        Daemon unprivileged(*mon_, other, {}, kNobody);
        EXPECT_EQ(unprivileged.Wait(), 1);
        EXPECT_NE(unprivileged.Log().find("capturing needs root"), std::string::npos)
            << unprivileged.Log();
    }
    {
        Daemon noGroup(*mon_, other, {"--group", "no-such-group-skv"});
        EXPECT_EQ(noGroup.Wait(), 1);
        EXPECT_NE(noGroup.Log().find("the group no-such-group-skv does not exist"),
                  std::string::npos)
            << noGroup.Log();
    }
    EXPECT_FALSE(std::filesystem::exists(other / "control"));
}

} // namespace
} // namespace skv::zetox::test
