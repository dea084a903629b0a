// Two network namespaces joined by a veth pair (m0 10.78.0.1, p0 10.78.0.2), real HTTP and
// DNS traffic between them, and an independent packet socket on m0 that sorts what it sees.
// Shared by the tests that run the engine or the whole program against the capture daemon.
#pragma once

#include "program/diagrams/Diagram.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace skv::test {

using zetox::test::Fd;
using zetox::test::Netns;

struct TSeen {
    int64_t BytesIn = 0, BytesOut = 0, PacketsIn = 0, PacketsOut = 0;
    void Add(bool out, int64_t length) {
        (out ? BytesOut : BytesIn) += length;
        ++(out ? PacketsOut : PacketsIn);
    }
};

// Every frame of m0 as a second packet socket sees it, sorted into web (TCP port 80), DNS
// (UDP port 53) and IPv6 multicast.
class TTap {
public:
    explicit TTap(const Netns& ns) {
        FFd = ns.Enter([] {
            Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
            // Room for every frame of a long run: the tap is drained only at its end.
            const int room = 16 << 20;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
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
            if (n >= 14 && head[0] == 0x33 && head[1] == 0x33)
                Multicast6.Add(from.sll_pkttype == PACKET_OUTGOING, n);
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
    // Multicast6: frames to an IPv6 group address (router advertisements, MLD, ...).
    TSeen Web, Dns, All, Multicast6;

private:
    Fd FFd;
};

// A machine hive in `dir` that turns socket processing on: service classes are part of the
// daemon's work only then.
inline void WriteSocketProcessingOn(const std::filesystem::path& dir) {
    std::ofstream(dir / "hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]"
                                       "\r\n\"SocketProcessing\"=dword:00000001\r\n";
}

// m0 (10.78.0.1) in `mon`, p0 (10.78.0.2) in `peer`.
inline bool JoinWithVeth(const Netns& Mon, const Netns& Peer) {
    return zetox::test::JoinWithVeth(Mon, Peer, "10.78.0.1/24", "10.78.0.2/24");
}

// zetoxd with socket processing on, in `Mon`, which the veth pair above joins to `Peer`.
struct TDaemonRig {
    // `skip` names what this machine lacks (root, namespaces); a failed set-up is a fatal
    // failure of the calling test.
    void Start(std::string& skip) {
        skip = zetox::test::MakeNamespacePair(Mon, Peer);
        if (!skip.empty())
            return;
        ASSERT_TRUE(JoinWithVeth(*Mon, *Peer));
        WriteSocketProcessingOn(DaemonDir.Path());
        Daemon = std::make_unique<zetox::test::Daemon>(*Mon, DaemonDir);
        ASSERT_TRUE(Daemon->WaitFor("ready:")) << Daemon->Log();
    }
    // The daemon first, then the namespaces; its folder goes with the rig.
    void Stop() {
        Daemon.reset();
        Peer.reset();
        Mon.reset();
    }

    zetox::test::TempDir DaemonDir;
    std::unique_ptr<Netns> Mon, Peer;
    std::unique_ptr<zetox::test::Daemon> Daemon;
};

// One HTTP exchange and one DNS question and answer over real sockets.
inline void ExchangeWebAndDns(const Netns& Mon, const Netns& Peer) {
    Fd listener = Peer.Enter([] {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{AF_INET, htons(80), {htonl(zetox::test::Ipv4("10.78.0.2"))}, {}};
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd.get(), 1);
        return fd;
    });
    Fd dnsServer = Peer.Enter([] {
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
        const ssize_t n = ::recvfrom(dnsServer.get(), buf, sizeof buf, 0, (sockaddr*)&from, &len);
        if (n > 0)
            ::sendto(dnsServer.get(), buf, size_t(n), 0, (sockaddr*)&from, len);
    });
    Mon.Enter([] {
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
        ::sendto(dns.get(), question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        ::recv(dns.get(), buf, sizeof buf, 0);
    });
    server.join();
}

inline bool Same(const TDiagram& d, const TSeen& s) {
    return d.Recv == s.BytesIn && d.Sent == s.BytesOut && d.PacketsIn == s.PacketsIn &&
           d.PacketsOut == s.PacketsOut;
}

} // namespace skv::test
