// The engine in driver mode against the real capture daemon: zetoxd runs as root in a network
// namespace with a veth pair to a second one, real sockets talk HTTP and DNS across it, and
// the diagrams' totals must equal what an independent packet socket saw. Skipped without root.
#include "program/engine/DriverClient.h"
#include "program/engine/NetlinkSource.h"
#include "program/filters/FilterSettings.h"

#include "tests/driver/linux/NetnsHarness.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/program/filters/FilterTestResolver.h"

#include <thread>

namespace skv::test {
namespace {

using zetox::test::Eventually;
using zetox::test::Fd;
using zetox::test::Netns;

struct TSeen {
    int64_t BytesIn = 0, BytesOut = 0, PacketsIn = 0, PacketsOut = 0;
    void Add(bool out, int64_t length) {
        (out ? BytesOut : BytesIn) += length;
        ++(out ? PacketsOut : PacketsIn);
    }
};

// Every frame of m0 as a second packet socket sees it, sorted into web (TCP port 80) and
// DNS (UDP port 53).
class TTap {
public:
    explicit TTap(const Netns& ns) {
        FFd = ns.Enter([] {
            Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_ALL);
            at.sll_ifindex = static_cast<int>(if_nametoindex("m0"));
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
            return fd;
        });
    }
    void Drain() {
        for (;;) {
            uint8_t head[64];
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(FFd.get(), head, sizeof head, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return;
            All.Add(from.sll_pkttype == PACKET_OUTGOING, n);
            if (n < 38 || head[12] != 0x08 || head[13] != 0x00)
                continue;
            const bool out = from.sll_pkttype == PACKET_OUTGOING;
            const size_t t = 14 + size_t(head[14] & 0x0F) * 4;
            const uint16_t src = uint16_t(head[t] << 8 | head[t + 1]);
            const uint16_t dst = uint16_t(head[t + 2] << 8 | head[t + 3]);
            if (head[23] == 6 && (src == 80 || dst == 80))
                Web.Add(out, n);
            else if (head[23] == 17 && (src == 53 || dst == 53))
                Dns.Add(out, n);
        }
    }
    TSeen Web, Dns, All;

private:
    Fd FFd;
};

class DaemonEngineTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        if (!zetox::test::IsRoot())
            GTEST_SKIP() << "needs root for network namespaces and the daemon";
        Mon = std::make_unique<Netns>();
        Peer = std::make_unique<Netns>();
        if (!Mon->Ok() || !Peer->Ok())
            GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(Mon->Ip(
            {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", Peer->Name()}));
        Mon->Exec({"ethtool", "-K", "m0", "tso", "off", "gso", "off", "gro", "off"});
        Peer->Exec({"ethtool", "-K", "p0", "tso", "off", "gso", "off", "gro", "off"});
        ASSERT_TRUE(Mon->Ip({"addr", "add", "10.78.0.1/24", "dev", "m0"}));
        ASSERT_TRUE(Peer->Ip({"addr", "add", "10.78.0.2/24", "dev", "p0"}));
        ASSERT_TRUE(Mon->Ip({"link", "set", "m0", "up"}));
        ASSERT_TRUE(Peer->Ip({"link", "set", "p0", "up"}));
        // Service classes are part of the daemon's work only with socket processing on.
        std::ofstream(DaemonDir / "hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]"
                                                 "\r\n\"SocketProcessing\"=dword:00000001\r\n";
        Daemon = std::make_unique<zetox::test::Daemon>(*Mon, DaemonDir);
        ASSERT_TRUE(Daemon->WaitFor("ready:")) << Daemon->Log();
    }
    void TearDown() override {
        Manager.reset();
        Client.reset();
        Daemon.reset();
        Peer.reset();
        Mon.reset();
        TEngineTest::TearDown();
    }

    TDiagram& AddFiltered(const char* filter) {
        TDiagram& d = Manager->DiagramList->Add();
        d.SetTimeInterval(1);
        TTableResolver resolver;
        d.FilterSettings = std::make_unique<TFilterSettings>(
            TFilterSettings::FromText(QString::fromLatin1(filter), resolver));
        d.Start(Manager->NextId(10));
        return d;
    }

    // One HTTP exchange and one DNS question and answer over real sockets.
    void Exchange() {
        Fd listener = Peer->Enter([] {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int one = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in at{AF_INET, htons(80), {htonl(zetox::test::Ipv4("10.78.0.2"))}, {}};
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
            ::listen(fd.get(), 1);
            return fd;
        });
        Fd dnsServer = Peer->Enter([] {
            Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{AF_INET, htons(53), {htonl(zetox::test::Ipv4("10.78.0.2"))}, {}};
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
            return fd;
        });
        std::thread server([&] {
            const int c = ::accept(listener.get(), nullptr, nullptr);
            char buf[512];
            ::recv(c, buf, sizeof buf, 0);
            const std::string body(3000, 'w');
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(dnsServer.get(), buf, sizeof buf, 0, (sockaddr*)&from, &len);
            if (n > 0)
                ::sendto(dnsServer.get(), buf, size_t(n), 0, (sockaddr*)&from, len);
        });
        Mon->Enter([] {
            sockaddr_in to{AF_INET, htons(80), {htonl(zetox::test::Ipv4("10.78.0.2"))}, {}};
            Fd web(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::connect(web.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
            const std::string get = "GET / HTTP/1.0\r\nHost: peer\r\n\r\n";
            ::send(web.get(), get.data(), get.size(), MSG_NOSIGNAL);
            char buf[4096];
            while (::recv(web.get(), buf, sizeof buf, 0) > 0) {
            }
            Fd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            to.sin_port = htons(53);
            const std::string question(40, 'q');
            ::sendto(dns.get(), question.data(), question.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::recv(dns.get(), buf, sizeof buf, 0);
        });
        server.join();
    }

    zetox::test::TempDir DaemonDir;
    std::unique_ptr<Netns> Mon, Peer;
    std::unique_ptr<zetox::test::Daemon> Daemon;
    std::unique_ptr<TDriverClient> Client;
};

bool Same(const TDiagram& d, const TSeen& s) {
    return d.Recv == s.BytesIn && d.Sent == s.BytesOut && d.PacketsIn == s.PacketsIn &&
           d.PacketsOut == s.PacketsOut;
}

TEST_F(DaemonEngineTest, WebAndRemotePortDiagramsCountWhatCrossedTheWire) {
    TDriverClientOptions options;
    options.SocketPath = Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode) << Daemon->Log();
    Manager->SocketProcessingOn = true;
    TDiagram& web = AddFiltered("SimpleFilter:1|0");
    TDiagram& dns = AddFiltered("AdvancedFilter:0:ID=5|Service=0|Protocol=4|PortRemoteFilter=53");
    TTap tap(*Mon);
    Ticks(1);
    Exchange();
    const bool settled = Eventually([&] {
        Ticks(1);
        tap.Drain();
        return web.PacketsIn > 0 && Same(web, tap.Web) && Same(dns, tap.Dns);
    });
    EXPECT_TRUE(settled) << "web " << web.Recv << "/" << web.Sent << " seen " << tap.Web.BytesIn
                         << "/" << tap.Web.BytesOut << "; dns " << dns.Recv << "/" << dns.Sent
                         << " seen " << tap.Dns.BytesIn << "/" << tap.Dns.BytesOut;
    EXPECT_GT(tap.Web.BytesIn, 3000);
    EXPECT_EQ(tap.Dns.PacketsIn, 1);
}

// Both engines see the namespace's m0: the interface table through rtnetlink, the daemon
// through its capture. The totals of an all-traffic diagram go on exactly across switches.
TEST_F(DaemonEngineTest, SwitchingEnginesBothWaysKeepsTheTotalsExact) {
    Mon->Enter([&] {
        TNetlinkSource netlink;
        TDriverClientOptions options;
        options.SocketPath = Daemon->ControlPath();
        Client = std::make_unique<TDriverClient>(options);
        TEngineEnv env;
        env.Interfaces = &netlink;
        env.Driver = Client.get();
        env.ShowMessage = [this](const QString& text) { Shown.push_back(text); };
        Manager = TCountManager::Create(false, std::move(env));
        ASSERT_TRUE(Manager);
        TDiagram& all = AddFiltered("SimpleFilter:0|0");
        TTap tap(*Mon);
        Ticks(1);
        const auto exchangeAndSettle = [&](const char* phase) {
            Exchange();
            EXPECT_TRUE(Eventually([&] {
                Ticks(1);
                tap.Drain();
                return Same(all, tap.All);
            })) << phase
                << ": " << all.Recv << "/" << all.Sent << " seen " << tap.All.BytesIn << "/"
                << tap.All.BytesOut;
        };
        exchangeAndSettle("standard");
        EXPECT_EQ(Manager->SetDriverMode(true).back(), QLatin1Char('g'));
        ASSERT_TRUE(Manager->DriverMode);
        exchangeAndSettle("driver");
        Manager->SetDriverMode(false);
        ASSERT_FALSE(Manager->DriverMode);
        exchangeAndSettle("standard again");
        EXPECT_GT(tap.All.PacketsIn, 20);
        EXPECT_TRUE(Shown.empty());
        Manager.reset();
    });
}

TEST_F(DaemonEngineTest, ADaemonKilledWhileCountingIsReportedOnceAndTotalsStay) {
    TDriverClientOptions options;
    options.SocketPath = Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode);
    Manager->SocketProcessingOn = true;
    TDiagram& web = AddFiltered("SimpleFilter:1|0");
    TTap tap(*Mon);
    Ticks(1);
    Exchange();
    ASSERT_TRUE(Eventually([&] {
        Ticks(1);
        tap.Drain();
        return web.PacketsIn > 0 && Same(web, tap.Web);
    }));
    const int64_t recv = web.Recv;
    ::kill(Daemon->Pid(), SIGKILL);
    Daemon->Wait();
    Ticks(3);
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_EQ(Shown.size(), 1u);
    EXPECT_EQ(web.Recv, recv);
    Source.AddRow(9, "m0");
    Ticks(2);
    Source.Traffic(9, 700, 300);
    Ticks(5);
    EXPECT_EQ(web.Recv, recv + 700); // the interface table counts on
    EXPECT_EQ(Shown.size(), 1u);
}

} // namespace
} // namespace skv::test
