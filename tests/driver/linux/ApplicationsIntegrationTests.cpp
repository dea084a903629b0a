// Traffic per application with the real daemon: processes in their own cgroups (one of them
// a "container" in another network namespace behind a veth) download over TCP, exchange UDP
// on port 443 and hold a 50 ms connection; command 42 must answer, per cgroup, exactly the
// frames and bytes a packet tap saw for that cgroup's ports.
#include "driver/ApplicationRecords.h"
#include "driver/linux/CgroupTraffic.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/mount.h>

namespace skv::zetox::test {
namespace {

namespace fs = std::filesystem;
namespace cap = capture;

constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kQuicPort = 443;
// Large enough to need many TCP segments, so a miscount per frame adds up to a visible difference.
constexpr size_t kDownload = 200000;
constexpr int kDatagrams = 12;

// A child cgroup made for the test and removed with it (once its processes have ended).
class Cgroup {
public:
    // A folder that cannot be made does not throw: the error goes to ec_, the stat then fails and
    // the id stays 0.
    Cgroup(const fs::path& root, const std::string& relative) : path_(root / relative) {
        fs::create_directories(path_, ec_);
        struct stat st {};
        // The inode number of the folder is the kernel's id for the cgroup, and the key by which
        // the tests find its entry in the daemon's list.
        id_ = ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    ~Cgroup() { Remove(); }
    // May run twice, once from a test and once from the destructor; the second rmdir simply fails.
    // The child must go first, and the parent's rmdir has no effect while another cgroup is left
    // in the slice. A cgroup that still has processes cannot be removed.
    void Remove() {
        // The test's slice goes with its last cgroup.
        ::rmdir(path_.c_str());
        ::rmdir(path_.parent_path().c_str());
    }
    uint64_t Id() const { return id_; }
    // The path, like the id, stays readable after Remove, so a test can still look up the entry of
    // a removed cgroup.
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    std::error_code ec_;
    uint64_t id_ = 0;
};

// The servers: a TCP download (the server closes first, so the client's side never waits
// in TIME_WAIT) and a UDP echo on port 443, in one namespace.
class Servers {
public:
    // The sockets are made in the given namespace and stay there, so the two threads can serve
    // them without entering it.
    Servers(const Netns& ns, const char* ip)
        : tcp_(BoundSocket(ns, SOCK_STREAM, ip, kTcpPort)),
          udp_(BoundSocket(ns, SOCK_DGRAM, ip, kQuicPort)) {
        // Serves one connection at a time. The client's first byte picks the answer: 'D' for
        // 200000 bytes, 'S' for 100 bytes after 50 ms, 'U' to take an upload and send nothing
        // back.
        tcpThread_ = std::thread([this] {
            for (;;) {
                Fd c = Accept(tcp_);
                // The destructor's shutdown makes the accept return; a bad descriptor or stop_
                // then ends the thread.
                if (c.get() < 0 || stop_)
                    return;
                char what = 0;
                if (::recv(c.get(), &what, 1, 0) != 1)
                    continue;
                if (what == 'U') {
                    Receive(c, 0); // the upload, until the client's FIN
                    continue;      // then the server's FIN
                }
                if (what == 'S')
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // After this c goes out of scope and closes, which sends the server's FIN and
                // tells the client that the data is complete.
                SendAll(c, Bytes(what == 'D' ? kDownload : 100, 0x5A));
            }
        });
        udpThread_ = std::thread([this] {
            std::vector<uint8_t> buffer(2048);
            while (!stop_) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(udp_.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                // The echo is 100 bytes longer than the request, so bytes in and out differ and
                // swapped directions would show. The largest request is 1011 bytes, and 1111 still
                // fits the buffer of 2048.
                if (n > 0)
                    ::sendto(udp_.get(), buffer.data(), size_t(n) + 100, 0,
                             reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~Servers() {
        // Set before the shutdowns, so a thread that they wake sees it and leaves. The joins come
        // before the members are destroyed, because the threads use the sockets until then.
        stop_ = true;
        ::shutdown(tcp_.get(), SHUT_RDWR);
        ::shutdown(udp_.get(), SHUT_RDWR);
        tcpThread_.join();
        udpThread_.join();
    }
    bool Ok() const { return tcp_.get() >= 0 && udp_.get() >= 0; }

private:
    Fd tcp_, udp_;
    std::atomic<bool> stop_{false};
    std::thread tcpThread_, udpThread_;
};

// Bits, so one client can be given several kinds of work, such as kTcp | kShort.
enum Work : unsigned { kTcp = 1, kShort = 2, kUdp = 4, kUpload = 8 };

// Client work run by a child process that first moves itself into the cgroup and the
// namespace; it reports the local port of every socket it used. The process ends before
// its cgroup is read, so only the kernel could have seen its short connection.
class Client {
public:
    // Returns when the child has ended and been reaped, so clients made one after another do not
    // overlap. If the pipe cannot be made, Ok() stays false and the set of ports empty.
    Client(const Cgroup& cgroup, const Netns& ns, const char* server, unsigned work) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The parent must close its write end as well, or its read loop would never see the end of
        // the pipe. The child leaves by _exit, so it does not run the exit handlers of the test
        // program it was forked from.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::_exit(Run(cgroup, ns, server, work, fds[1]));
        }
        ::close(fds[1]);
        uint16_t port = 0;
        // Each port is written as two bytes in one go. The loop ends when the child's exit closes
        // the last write end.
        while (::read(fds[0], &port, sizeof port) == sizeof port)
            ports_.insert(port);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child killed by a signal counts as failed, like one that returned a code from 10 to
        // 17.
        ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool Ok() const { return ok_; }
    const std::set<uint16_t>& Ports() const { return ports_; }

private:
    // The order is essential: a socket belongs to the cgroup and the namespace its process is in
    // when it is created, so both moves come before the first socket. Each kind of failure has its
    // own exit code.
    static int Run(const Cgroup& cgroup, const Netns& ns, const char* server, unsigned work,
                   int report) {
        const std::string pid = std::to_string(::getpid());
        const int procs = ::open((cgroup.Path() / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, pid.data(), pid.size()) != ssize_t(pid.size()))
            return 10;
        ::close(procs);
        // If the open fails, the descriptor of -1 makes setns fail too, so one check covers both.
        const int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (::setns(target, CLONE_NEWNET) != 0)
            return 11;
        // Must be called after connect, which is what gives the socket its local port.
        const auto tell = [&](int fd) {
            sockaddr_in a{};
            socklen_t length = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
            const uint16_t port = ntohs(a.sin_port);
            return ::write(report, &port, sizeof port) == sizeof port;
        };
        const sockaddr_in tcpTo = Address(server, kTcpPort);
        // Both downloads follow the same steps and differ in the request byte and in the number of
        // bytes that must arrive before the server's FIN.
        for (const auto& [flag, what, size] :
             {std::tuple{kTcp, 'D', kDownload}, std::tuple{kShort, 'S', size_t(100)}}) {
            if ((work & flag) == 0)
                continue;
            Fd s = Bounded(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
            if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo) != 0 ||
                !tell(s.get()) || !SendAll(s, Bytes(1, uint8_t(what))))
                return 12;
            // Until the server's FIN, then the close from this side.
            if (Receive(s, 0) != size)
                return 13;
        }
        if ((work & kUpload) != 0) {
            Fd s = Bounded(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
            if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo) != 0 ||
                !tell(s.get()) || !SendAll(s, Bytes(1, uint8_t('U'))) ||
                !SendAll(s, Bytes(kDownload, 0x33)))
                return 16;
            // The socket stays open through FIN_WAIT2, so the server's FIN reaches it.
            ::shutdown(s.get(), SHUT_WR);
            // The server answers an upload with nothing but its FIN, so zero bytes is the expected
            // result.
            if (Receive(s, 0) != 0)
                return 17;
        }
        if ((work & kUdp) != 0) {
            Fd s = Bounded(Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
            const sockaddr_in to = Address(server, kQuicPort);
            // Connecting a UDP socket sends nothing; it fixes the peer and assigns the local port
            // that tell reports.
            if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
                !tell(s.get()))
                return 14;
            std::vector<uint8_t> buffer(2048);
            // Each datagram waits for its echo before the next one goes out. The sizes run from
            // 1000 to 1011 bytes, so no two are alike.
            for (int i = 0; i < kDatagrams; ++i) {
                if (::send(s.get(), buffer.data(), 1000 + size_t(i), 0) <= 0 ||
                    ::recv(s.get(), buffer.data(), buffer.size(), 0) <= 0)
                    return 15;
            }
        }
        return 0;
    }

    pid_t pid_ = -1;
    bool ok_ = false;
    std::set<uint16_t> ports_;
};

// The tap's figures, with the same four names as in the daemon's entries so they can be compared
// one by one.
struct Counted {
    uint64_t bytesIn = 0, bytesOut = 0, packetsIn = 0, packetsOut = 0;
};

// What the tap saw for the given local ports: frames from them are out, frames to them in.
Counted TapCount(const std::vector<FrameTap::Frame>& frames, const std::set<uint16_t>& ports) {
    Counted c;
    for (const auto& f : frames) {
        // 38 bytes are the Ethernet header (14), a plain IPv4 header (20) and the two ports (4).
        // Bytes 12 and 13 must say IPv4, and byte 23 is the protocol field, 9 bytes into the IP
        // header. ARP and IPv6 frames drop out here.
        if (f.head.size() < 38 || f.head[12] != 0x08 || f.head[13] != 0x00 ||
            (f.head[23] != IPPROTO_TCP && f.head[23] != IPPROTO_UDP))
            continue;
        // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20
        // bytes, so the ports start at 14 + 20 = 34.
        const size_t t = 14 + size_t(f.head[14] & 0x0F) * 4;
        const uint16_t source = uint16_t(f.head[t] << 8 | f.head[t + 1]);
        const uint16_t destination = uint16_t(f.head[t + 2] << 8 | f.head[t + 3]);
        if (ports.contains(source)) {
            // The length is that of the frame and not of the captured head, with the Ethernet
            // header included, because the daemon's bytes must match it exactly.
            c.bytesOut += f.length;
            ++c.packetsOut;
        } else if (ports.contains(destination)) {
            c.bytesIn += f.length;
            ++c.packetsIn;
        }
    }
    return c;
}

// Collects the list page by page. Each request carries the position to go on from, and the reply
// gives the next one, with 0 for the end. A page that cannot be decoded ends the loop with what
// was gathered so far, and source is left alone if that was the first.
std::vector<cap::ApplicationEntry> ListApplications(ZetoxClient& client,
                                                    cap::ApplicationSource* source) {
    std::vector<cap::ApplicationEntry> all;
    uint32_t first = 0;
    // The bound keeps a daemon that never answers with 0 from hanging the test.
    for (int pages = 0; pages < 100; ++pages) {
        // Three zero bytes, then the position as a 32-bit little-endian number.
        Bytes parameters = {0,
                            0,
                            0,
                            uint8_t(first),
                            uint8_t(first >> 8),
                            uint8_t(first >> 16),
                            uint8_t(first >> 24)};
        const auto reply = client.Command(cap::ControlCommand::ListApplications, parameters, 8192);
        const auto page = cap::DecodeApplicationsPage(reply.data);
        if (!page)
            break;
        *source = page->source;
        all.insert(all.end(), page->entries.begin(), page->entries.end());
        first = page->resume;
        if (first == 0)
            break;
    }
    return all;
}

// The pointer goes into the caller's vector, so it must be looked up again after the list is
// replaced.
const cap::ApplicationEntry* Find(const std::vector<cap::ApplicationEntry>& all, uint64_t id) {
    for (const auto& e : all)
        if (e.cgroupId == id)
            return &e;
    return nullptr;
}

// A tap that also reads each skb's segmentation offload (PACKET_VNET_HDR): a frame it sees
// may stand for several on the wire.
class OffloadTap {
public:
    OffloadTap(const Netns& ns, const std::string& ifname) {
        // Both the socket and the interface index belong to a namespace, so they are obtained
        // inside it. The descriptor keeps working after the return to the test's own namespace.
        fd_ = ns.Enter([&] {
            Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
            // 8 MiB of receive buffer, because the frames wait in the socket until Count reads
            // them after the traffic has ended.
            const int size = 8 << 20, one = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            ::setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one);
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_ALL);
            at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
            return fd;
        });
    }
    // Wire frames and bytes for the given local ports, and how many skbs were offloads.
    Counted Count(const std::set<uint16_t>& ports, int* offloaded) {
        Counted c;
        std::vector<uint8_t> buffer(256);
        for (;;) {
            // With MSG_TRUNC the result is the full length of the frame, although at most 256
            // bytes are copied. The headers are all that is read from the buffer.
            const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
            if (n < 0)
                return c;
            constexpr size_t kVnet = 10; // flags, gso type, hdr len, gso size, csum start, offset
            const uint8_t* f = buffer.data() + kVnet;
            const size_t length = size_t(n) - kVnet;
            if (f[12] != 0x08 || f[13] != 0x00 || f[23] != IPPROTO_TCP)
                continue;
            const size_t ip = size_t(f[14] & 0x0F) * 4;
            // The upper four bits of byte 12 of the TCP header give its length in 32-bit words:
            // 0x80 means 8 * 4 = 32 bytes.
            const size_t tcp = size_t(f[14 + ip + 12] >> 4) * 4;
            const uint16_t gsoSize = uint16_t(buffer[4] | buffer[5] << 8);
            const size_t headers = 14 + ip + tcp;
            const size_t payload = length - headers;
            uint64_t segments = 1;
            if (buffer[1] != 0 && gsoSize != 0 && payload > gsoSize) { // VIRTIO_NET_HDR_GSO_*
                // Rounds up, as the last segment may be short: with a segment size of 1448, a
                // payload of 14480 makes 10 segments and 14481 makes 11.
                segments = (payload + gsoSize - 1) / gsoSize;
                ++*offloaded;
            }
            // The payload counts once and the headers once per segment: 14480 bytes in 10 segments
            // with 66 bytes of headers are 14480 + 660 = 15140 on the wire.
            const uint64_t bytes = payload + segments * headers;
            const uint16_t source = uint16_t(f[14 + ip] << 8 | f[15 + ip]);
            const uint16_t destination = uint16_t(f[16 + ip] << 8 | f[17 + ip]);
            if (ports.contains(source)) {
                c.bytesOut += bytes;
                c.packetsOut += segments;
            } else if (ports.contains(destination)) {
                c.bytesIn += bytes;
                c.packetsIn += segments;
            }
        }
    }

private:
    Fd fd_;
};

TEST(ApplicationsIntegration, EachCgroupCountsExactlyTheFramesOfItsSockets) {
#ifndef SKV_HAVE_BPF
    GTEST_SKIP() << "zetoxd is built without libbpf";
#endif
    std::unique_ptr<Netns> mon, peer;
    if (const auto why = MakeNamespacePair(mon, peer); !why.empty())
        GTEST_SKIP() << why;
    Netns container;
    ASSERT_TRUE(container.Ok());
    ASSERT_TRUE(JoinWithVeth(*mon, *peer, "10.78.0.1/24", "10.78.0.2/24"));
    // The container's veth: c0 inside, h1 on the host side.
    ASSERT_TRUE(mon->Ip(
        {"link", "add", "h1", "type", "veth", "peer", "name", "c0", "netns", container.Name()}));
    // With the offloads off, each frame at the tap is one wire frame, so the plain FrameTap can be
    // compared with the daemon's counts.
    mon->Exec({"ethtool", "-K", "h1", "tso", "off", "gso", "off", "gro", "off"});
    container.Exec({"ethtool", "-K", "c0", "tso", "off", "gso", "off", "gro", "off"});
    ASSERT_TRUE(mon->Ip({"addr", "add", "10.79.0.1/24", "dev", "h1"}) &&
                container.Ip({"addr", "add", "10.79.0.2/24", "dev", "c0"}) &&
                mon->Ip({"link", "set", "h1", "up"}) && container.Ip({"link", "set", "c0", "up"}));

    Cgroup2 hierarchy;
    if (hierarchy.Root().empty())
        GTEST_SKIP() << "cannot mount cgroup2 here";
    // The process id in the name keeps two runs on one machine out of each other's cgroups.
    const std::string slice = "skvt" + std::to_string(::getpid()) + ".slice";
    Cgroup browser(hierarchy.Root(), slice + "/app-test-browser-7.scope");
    Cgroup docker(
        hierarchy.Root(),
        slice + "/docker-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.scope");
    ASSERT_NE(browser.Id(), 0u);
    ASSERT_NE(docker.Id(), 0u);

    TempDir dir;
    Daemon daemon(*mon, dir);
    // No traffic may start before the daemon is ready, or the taps would see frames that it
    // missed.
    ASSERT_TRUE(daemon.WaitFor("ready:")) << daemon.Log();
    // Makes sure that counting per cgroup is active, so that a failure below is about the counts
    // and not about a missing source.
    ASSERT_NE(daemon.Log().find("counted per cgroup"), std::string::npos) << daemon.Log();

    // Each tap sits where one application's ports appear: p0 is the far end of the host's link, c0
    // the container's own interface. Both are opened before the first connection.
    FrameTap hostTap(*peer, "p0");
    FrameTap containerTap(container, "c0");
    std::set<uint16_t> browserPorts, dockerPorts;
    {
        Servers outside(*peer, "10.78.0.2");
        Servers host(*mon, "10.79.0.1");
        ASSERT_TRUE(outside.Ok() && host.Ok());
        // Two processes of one application, and the container's one.
        Client downloads(browser, *mon, "10.78.0.2", kTcp | kShort);
        Client quic(browser, *mon, "10.78.0.2", kUdp);
        Client inside(docker, container, "10.79.0.1", kTcp | kShort | kUdp);
        ASSERT_TRUE(downloads.Ok() && quic.Ok() && inside.Ok());
        browserPorts = downloads.Ports();
        browserPorts.insert(quic.Ports().begin(), quic.Ports().end());
        dockerPorts = inside.Ports();
        // One port each for the download, the short connection and UDP. A lost report or a number
        // used twice would show here and not as a puzzling difference in the counts.
        ASSERT_EQ(browserPorts.size(), 3u);
        ASSERT_EQ(dockerPorts.size(), 3u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last ACKs
    const Counted browserTap = TapCount(hostTap.Drain(), browserPorts);
    const Counted dockerTap = TapCount(containerTap.Drain(), dockerPorts);
    // Headers come on top of the payload, so a complete download exceeds 200000 bytes. Without
    // this check two empty counts could agree.
    ASSERT_GT(browserTap.bytesIn, kDownload);
    ASSERT_GT(dockerTap.bytesIn, kDownload);

    ZetoxClient client;
    ASSERT_TRUE(client.Open(daemon.ControlPath()));
    cap::ApplicationSource source{};
    // The clients have ended by now, so these counts must outlast the processes that caused them.
    auto all = ListApplications(client, &source);
    EXPECT_EQ(source, cap::ApplicationSource::Kernel);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().cgroupId, 0u);
    const struct {
        const Cgroup& cgroup;
        Counted tap;
        const char* key;
    } expected[] = {{browser, browserTap, "test-browser"},
                    {docker, dockerTap, "docker-0123456789ab"}};
    for (const auto& x : expected) {
        const cap::ApplicationEntry* e = Find(all, x.cgroup.Id());
        ASSERT_NE(e, nullptr) << x.key;
        ::testing::Test::RecordProperty(
            std::string(x.key) + "_in_out",
            std::to_string(e->bytesIn) + "/" + std::to_string(e->bytesOut) + " bytes, " +
                std::to_string(e->packetsIn) + "/" + std::to_string(e->packetsOut) + " packets");
        EXPECT_EQ(e->bytesIn, x.tap.bytesIn) << x.key;
        EXPECT_EQ(e->bytesOut, x.tap.bytesOut) << x.key;
        EXPECT_EQ(e->packetsIn, x.tap.packetsIn) << x.key;
        EXPECT_EQ(e->packetsOut, x.tap.packetsOut) << x.key;
        EXPECT_EQ(e->path, fs::relative(x.cgroup.Path(), hierarchy.Root()).string());
        EXPECT_EQ(cap::ApplicationKeyFromCgroup(e->path), x.key);
        // The cgroups are empty but still exist: a cgroup without processes is not yet gone.
        EXPECT_EQ(e->flags, 0u);
        EXPECT_NE(e->firstSeen, 0u);
        EXPECT_GE(e->lastActivity, e->firstSeen);
    }

    // Once the cgroups are gone their counts stay, flagged.
    browser.Remove();
    docker.Remove();
    all = ListApplications(client, &source);
    for (const auto& x : expected) {
        const cap::ApplicationEntry* e = Find(all, x.cgroup.Id());
        ASSERT_NE(e, nullptr) << x.key;
        EXPECT_EQ(e->flags, cap::kApplicationGone) << x.key;
        EXPECT_EQ(e->bytesIn, x.tap.bytesIn) << x.key;
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

// With segmentation offloads on, the sockets hand the kernel skbs of many frames each way; each
// counts as the frames it becomes on the wire, headers repeated.
TEST(ApplicationsIntegration, OffloadedSkbsCountAsTheirWireFrames) {
#ifndef SKV_HAVE_BPF
    GTEST_SKIP() << "zetoxd is built without libbpf";
#endif
    std::unique_ptr<Netns> mon, peer;
    if (const auto why = MakeNamespacePair(mon, peer); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(mon->Ip(
        {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer->Name()}));
    // Both ends are switched on, because each end makes the large skbs for the direction it sends
    // in.
    for (const auto& [ns, name] : {std::pair{mon.get(), "m0"}, std::pair{peer.get(), "p0"}})
        ns->Exec({"ethtool", "-K", name, "tso", "on", "gso", "on"});
    ASSERT_TRUE(mon->Ip({"addr", "add", "10.80.0.1/24", "dev", "m0"}) &&
                peer->Ip({"addr", "add", "10.80.0.2/24", "dev", "p0"}) &&
                mon->Ip({"link", "set", "m0", "up"}) && peer->Ip({"link", "set", "p0", "up"}));
    Cgroup2 hierarchy;
    if (hierarchy.Root().empty())
        GTEST_SKIP() << "cannot mount cgroup2 here";
    Cgroup app(hierarchy.Root(), "skvt" + std::to_string(::getpid()) + "o.slice/bulk.service");
    TempDir dir;
    Daemon daemon(*mon, dir);
    ASSERT_TRUE(daemon.WaitFor("ready:")) << daemon.Log();

    // On p0 the tap sees the client's frames arrive and the server's leave, so one tap covers both
    // directions.
    OffloadTap tap(*peer, "p0");
    std::set<uint16_t> ports;
    {
        Servers outside(*peer, "10.80.0.2");
        ASSERT_TRUE(outside.Ok());
        // The download brings large skbs in and the upload sends them out, so the counting is
        // tested both ways.
        Client bulk(app, *mon, "10.80.0.2", kTcp | kUpload);
        ASSERT_TRUE(bulk.Ok());
        ports = bulk.Ports();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int offloaded = 0;
    const Counted wire = tap.Count(ports, &offloaded);
    // Without a single offloaded skb the comparison would prove nothing about segmentation, so the
    // test is skipped and not passed.
    if (offloaded == 0)
        GTEST_SKIP() << "the veth pair made no offloaded skbs here";

    ZetoxClient client;
    ASSERT_TRUE(client.Open(daemon.ControlPath()));
    cap::ApplicationSource source{};
    const auto all = ListApplications(client, &source);
    const cap::ApplicationEntry* e = Find(all, app.Id());
    ASSERT_NE(e, nullptr);
    ::testing::Test::RecordProperty("offloaded_skbs", offloaded);
    // Packets are compared as wire segments: an skb that stands for 10 frames must have counted as
    // 10 at the daemon.
    EXPECT_EQ(e->packetsIn, wire.packetsIn);
    EXPECT_EQ(e->packetsOut, wire.packetsOut);
    EXPECT_EQ(e->bytesIn, wire.bytesIn);
    EXPECT_EQ(e->bytesOut, wire.bytesOut);
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

// The daemon holds the hierarchy it found by a descriptor: the mount point it took (here one
// that another mount of the hierarchy outlives) going away lazily leaves it naming cgroups.
// Before, every walk after the unmount found nothing and no cgroup got a name.
TEST(ApplicationsIntegration, AMountPointThatGoesAwayLeavesCgroupsNamed) {
#ifndef SKV_HAVE_BPF
    GTEST_SKIP() << "zetoxd is built without libbpf";
#endif
    std::unique_ptr<Netns> mon, peer;
    if (const auto why = MakeNamespacePair(mon, peer); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(mon->Ip(
        {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer->Name()}));
    ASSERT_TRUE(mon->Ip({"addr", "add", "10.81.0.1/24", "dev", "m0"}) &&
                peer->Ip({"addr", "add", "10.81.0.2/24", "dev", "p0"}) &&
                mon->Ip({"link", "set", "m0", "up"}) && peer->Ip({"link", "set", "p0", "up"}));
    // Both mounts show the same cgroups, as the kernel has a single cgroup2 hierarchy. The first
    // is held by pointer so that it can be dropped in the middle of the test.
    auto first = std::make_unique<Cgroup2>();
    Cgroup2 second;
    if (first->Root().empty() || second.Root().empty())
        GTEST_SKIP() << "cannot mount cgroup2 here";
    TempDir dir;
    Daemon daemon(*mon, dir);
    ASSERT_TRUE(daemon.WaitFor("ready:")) << daemon.Log();
    // The test has a meaning only if the daemon chose the mount that is about to go away.
    if (daemon.Log().find("per cgroup below " + first->Root().string()) == std::string::npos)
        GTEST_SKIP() << "the daemon took another mount of the hierarchy: " << daemon.Log();
    first.reset();

    // Made after the first mount is gone and through the second, so the daemon cannot have learned
    // its name earlier.
    Cgroup app(second.Root(), "skvt" + std::to_string(::getpid()) + "m.slice/late.service");
    {
        Servers outside(*peer, "10.81.0.2");
        ASSERT_TRUE(outside.Ok());
        Client late(app, *mon, "10.81.0.2", kTcp);
        ASSERT_TRUE(late.Ok());
    }
    ZetoxClient client;
    ASSERT_TRUE(client.Open(daemon.ControlPath()));
    cap::ApplicationSource source{};
    const auto all = ListApplications(client, &source);
    const cap::ApplicationEntry* e = Find(all, app.Id());
    ASSERT_NE(e, nullptr);
    // Compares the end of the path, which is enough to show that the cgroup got its name after the
    // unmount.
    EXPECT_TRUE(e->path.ends_with("m.slice/late.service")) << e->path;
    EXPECT_GT(e->bytesIn, 0u);
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

} // namespace
} // namespace skv::zetox::test
