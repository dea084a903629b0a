// Owners of TCP connections: real sockets found by pid and program path through both socket
// tables, a fixture proc tree for the text tables and the carried owners of the connection
// list, and the name service's queue, cache and time-out.
#include "program/engine/ConnectionList.h"
#include "program/engine/HostNames.h"
#include "program/engine/ProcessList.h"
#include "program/engine/SocketOwners.h"
#include "program/platform/PostedEvents.h"

#include "tests/driver/linux/TestSupport.h"
#include "tests/program/engine/EngineFixture.h"

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skv::test {
namespace {

TIpAddress V4(uint32_t a) {
    return TIpAddress::FromV4(a);
}

namespace fs = std::filesystem;
using zetox::test::Eventually;
using zetox::test::TempDir;

constexpr uint32_t kLoopback = 0x7F000001;

// Gives the port in host byte order. The buffer is the larger IPv6 form, so an IPv4 address fits
// in it too, and it starts zeroed so that a failed call gives port 0.
uint16_t PortOf(int fd, bool peer) {
    // The port sits at the same offset in both families' addresses.
    sockaddr_in6 a{};
    socklen_t n = sizeof a;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin6_port);
}

// A listener on 127.0.0.1 (::1 for AF_INET6) and one connection to it, in a child process
// that holds them until the test lets it go.
class TSocketChild {
public:
    // Forks a child that listens, connects to itself and accepts, then sends its two ports back
    // and waits. The constructor returns once the ports have arrived, so a test can look for the
    // sockets at once. If the child fails to bind, both ports stay 0, which callers have to check.
    explicit TSocketChild(int family = AF_INET) {
        // Two pipes, one for each direction: ports carries the port numbers from child to parent,
        // and release tells the child to end. Each side closes the ends it doesn't use, because a
        // read sees end of file only when no write end is left open.
        int ports[2], release[2];
        if (::pipe(ports) != 0 || ::pipe(release) != 0)
            return;
        Pid = ::fork();
        if (Pid == 0) {
            ::close(ports[0]);
            ::close(release[1]);
            const int listener = ::socket(family, SOCK_STREAM, 0);
            // Zeroed, so the port in it is 0 and bind lets the kernel pick a free one. Tests
            // running side by side then don't collide; getsockname fetches the number picked.
            sockaddr_storage at{};
            socklen_t n = 0;
            if (family == AF_INET6) {
                auto* a6 = reinterpret_cast<sockaddr_in6*>(&at);
                a6->sin6_family = AF_INET6;
                a6->sin6_addr = in6addr_loopback;
                n = sizeof *a6;
            } else {
                auto* a4 = reinterpret_cast<sockaddr_in*>(&at);
                a4->sin_family = AF_INET;
                a4->sin_addr.s_addr = htonl(kLoopback);
                n = sizeof *a4;
            }
            // Kept apart because getsockname overwrites n with the length it returns, while bind
            // and connect both need the family's exact address size.
            const socklen_t size = n;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0)
                ::_exit(1);
            ::listen(listener, 4);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &n);
            // One thread can connect before it accepts, since the kernel completes the handshake
            // from the listen backlog.
            const int client = ::socket(family, SOCK_STREAM, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&at), size);
            // Without the accept, the server end of the connection would belong to no descriptor,
            // and the lookup of the accepted end could not lead to this process. The descriptor
            // stays open until the child exits.
            const int accepted = ::accept(listener, nullptr, nullptr);
            (void)accepted;
            // Both are local ports: the one the listener got and the one the kernel gave the
            // client. The accepted socket shares the listener's port, so these two numbers
            // describe all three sockets.
            const uint16_t p[2] = {PortOf(listener, false), PortOf(client, false)};
            (void)!::write(ports[1], p, sizeof p);
            // No byte is ever sent. The read returns 0 when the parent closes its end in End, and
            // the child then leaves by _exit so that the forked copy of the test program runs no
            // exit handlers and doesn't flush inherited output a second time.
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ports[1]);
        ::close(release[0]);
        // Kept open for as long as the child should hold its sockets; closing it is the signal to
        // end.
        FRelease = release[1];
        uint16_t p[2] = {};
        // A child that left early closes the pipe without writing, so the read gives 0 and the
        // ports keep their 0. Four bytes are far below the size a pipe writes in one piece, so a
        // short read needs no loop.
        if (::read(ports[0], p, sizeof p) == ssize_t(sizeof p)) {
            ListenPort = p[0];
            ClientPort = p[1];
        }
        ::close(ports[0]);
    }
    ~TSocketChild() { End(); }
    // The order matters: waiting before closing the pipe would block for good, as the child is
    // itself waiting for that close. The wait also reaps the child, so its entry has left /proc
    // when End returns. A second call, such as the destructor's after an explicit one, finds both
    // fields at -1 and does nothing.
    void End() {
        if (FRelease >= 0) {
            ::close(FRelease);
            FRelease = -1;
        }
        if (Pid > 0) {
            int status = 0;
            ::waitpid(Pid, &status, 0);
            Pid = -1;
        }
    }

    // -1 until the fork and again after End, which keeps the child from being waited for twice.
    // The ports, in contrast, keep their values after End.
    pid_t Pid = -1;
    uint16_t ListenPort = 0;
    uint16_t ClientPort = 0;

private:
    int FRelease = -1;
};

// TSocketChild forks without starting another program, so the child's executable is the test
// binary itself and this path is the one expected for it.
std::string SelfExe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Runs the same questions through the netlink table and the text table, so that the two ways of
// reading sockets can't drift apart in their answers.
TEST(SocketOwnersTest, ListeningAndConnectedSocketsAreFoundByPidAndPathInBothTables) {
    TSocketChild child;
    ASSERT_GT(child.Pid, 0);
    ASSERT_NE(child.ListenPort, 0);
    struct TCase {
        const char* Name;
        // A factory and not a finished table, because TSocketOwners takes ownership of the one it
        // is given.
        std::function<std::unique_ptr<TSocketTable>()> Make;
    };
    const TCase cases[] = {
        {"sock_diag", [] { return std::make_unique<TSockDiagTable>(); }},
        {"proc text", [] { return std::make_unique<TProcNetTable>("/proc"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSocketOwners owners("/proc", c.Make());
        // A remote end of 0 and port 0 asks for the listening socket, which has no peer.
        EXPECT_EQ(owners.FindPid(kLoopback, child.ListenPort, 0, 0), child.Pid);
        EXPECT_EQ(owners.FindPid(kLoopback, child.ClientPort, kLoopback, child.ListenPort),
                  child.Pid);
        // The accepted end.
        EXPECT_EQ(owners.FindPid(kLoopback, child.ListenPort, kLoopback, child.ClientPort),
                  child.Pid);
        // The local end exists, but its peer has another port. The remote end must match as well,
        // or a connection could be credited to the wrong process.
        EXPECT_EQ(owners.FindPid(kLoopback, child.ClientPort, kLoopback, 1), -1);
        // Four questions, one of them without an answer, share a single reading of the table and a
        // single scan of the fd folders. A miss doesn't cause another reading.
        EXPECT_EQ(owners.TableReads(), 1);
        EXPECT_EQ(owners.InodeScans(), 1);
    }
    TProcessList processes;
    processes.Refresh();
    const TProcessInfo* p = processes.FindPid(child.Pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ExePath.toStdString(), SelfExe());
    EXPECT_EQ(p->ExeName.toStdString(), fs::path(SelfExe()).filename().string());

    // Once the owner has ended its sockets are gone and nothing names it.
    child.End();
    // A new object, because the earlier ones answer from the snapshot they took while the child
    // was alive.
    TSocketOwners after;
    EXPECT_EQ(after.FindPid(kLoopback, child.ListenPort, 0, 0), -1);
    processes.Refresh();
    EXPECT_EQ(processes.FindPid(child.Pid), nullptr);
}

// Parses into the 16 address bytes in network order. The result of inet_pton isn't checked, so the
// text must be a valid IPv6 address.
TIpAddress Ip6(const char* text) {
    TIpAddress a;
    ::inet_pton(AF_INET6, text, a.Bytes.data());
    return a;
}

TEST(SocketOwnersTest, Ipv6SocketsAreFoundByTheirWholeAddressesInBothTables) {
    TSocketChild child(AF_INET6);
    // The child couldn't bind to ::1, so it reported no ports.
    if (child.ListenPort == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const TIpAddress loopback = Ip6("::1"), other = Ip6("2001:db8::1");
    struct TCase {
        const char* Name;
        std::function<std::unique_ptr<TSocketTable>()> Make;
    };
    const TCase cases[] = {
        {"sock_diag", [] { return std::make_unique<TSockDiagTable>(); }},
        {"proc text", [] { return std::make_unique<TProcNetTable>("/proc"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSocketOwners owners("/proc", c.Make());
        EXPECT_EQ(owners.FindPid6(loopback, child.ClientPort, loopback, child.ListenPort),
                  child.Pid);
        EXPECT_EQ(owners.FindPid6(loopback, child.ListenPort, loopback, child.ClientPort),
                  child.Pid);
        // A local address other than the socket's is accepted as the loopback rule says; a
        // remote one must be equal in all 128 bits.
        EXPECT_EQ(owners.FindPid6(other, child.ClientPort, loopback, child.ListenPort), child.Pid);
        EXPECT_EQ(owners.FindPid6(loopback, child.ClientPort, other, child.ListenPort), -1);
        // ::2 differs from ::1 in the lowest two bits alone, so a comparison that stops short of
        // the last byte would wrongly find the child here.
        EXPECT_EQ(owners.FindPid6(loopback, child.ClientPort, Ip6("::2"), child.ListenPort), -1);
        // Nor is an IPv4 connection with the same ports.
        EXPECT_EQ(owners.FindPid(kLoopback, child.ClientPort, kLoopback, child.ListenPort), -1);
        // The IPv4 and IPv6 questions are answered from the same snapshot.
        EXPECT_EQ(owners.TableReads(), 1);
    }
}

// The other user may list the pid but not read the fd folder or the exe link of root's process.
// The expected outcome is thus a process that is listed, without a path, and a socket without an
// owner.
TEST(SocketOwnersTest, AnotherUsersProcessHasNoOwnerAndNoNames) {
    if (!zetox::test::IsRoot())
        GTEST_SKIP() << "needs root to look as another user";
    TSocketChild child; // root's
    ASSERT_GT(child.Pid, 0);
    const pid_t pid = child.Pid;
    const uint16_t port = child.ListenPort;
    const int seen = zetox::test::RunAs(65534, 65534, {}, [pid, port] {
        TSocketOwners owners;
        TProcessList processes;
        processes.Refresh();
        const TProcessInfo* p = processes.FindPid(pid);
        const bool listed = p != nullptr;
        const bool named = p && !p->ExePath.isEmpty();
        // The callback hands back one number, so the three findings are packed into bits, with 0
        // as the wanted result. A 5, for example, would mean that the owner was found (1) and the
        // path was readable (4).
        return (owners.FindPid(kLoopback, port, 0, 0) == -1 ? 0 : 1) | (listed ? 0 : 2) |
               (named ? 4 : 0);
    });
    EXPECT_EQ(seen, 0) << "bit 1: owner found, 2: pid not listed, 4: path readable";
}

TEST(SocketOwnersTest, ScanOfManyProcessesGivesSharedSocketsToTheLowestPid) {
    // Enough processes that the scan shares them out among workers; the shared socket's
    // holders are spread so that any worker may see one of them first.
    TempDir root;
    constexpr int kProcesses = 80;
    constexpr uint64_t kShared = 9999;
    for (int p = 0; p < kProcesses; ++p) {
        // 37 and 80 share no factor, so the pids 300 to 379 each come up exactly once, in the
        // order 300, 337, 374, 331 and so on.
        const int pid = 300 + (p * 37) % kProcesses; // created out of order
        const fs::path fd = root.Path() / std::to_string(pid) / "fd";
        fs::create_directories(fd);
        // The link targets don't exist and needn't: the scan reads the text of the link. Each
        // process gets a private inode, 1300 for pid 300 up to 1379 for pid 379.
        fs::create_symlink("socket:[" + std::to_string(1000 + pid) + "]", fd / "3");
        fs::create_symlink("/dev/null", fd / "0");
        fs::create_symlink("socket:[]", fd / "4");    // no inode
        fs::create_symlink("pipe:[12345]", fd / "5"); // not a socket
        // Holders of the shared socket are 302, 305 and so on up to 377, since 302 is the first
        // pid here that leaves 2 when divided by 3.
        if (pid % 3 == 2)
            fs::create_symlink("socket:[" + std::to_string(kShared) + "]", fd / "7");
    }
    // A folder whose name isn't a number, as the real proc tree has; it must not be taken for a
    // process.
    fs::create_directories(root.Path() / "self");
    fs::create_directories(root.Path() / "12"); // ended: no fd folder

    const auto owners = ScanSocketInodes(root.Path());
    // 80 private sockets plus the shared one. A larger count would mean that the empty inode or
    // the pipe had been let in.
    EXPECT_EQ(owners.size(), size_t(kProcesses + 1));
    for (int pid = 300; pid < 300 + kProcesses; ++pid) {
        const auto it = owners.find(uint64_t(1000 + pid));
        ASSERT_NE(it, owners.end()) << pid;
        EXPECT_EQ(it->second, pid);
    }
    ASSERT_TRUE(owners.count(kShared));
    // The lowest holder wins whichever worker reports first, so the answer doesn't change from run
    // to run.
    EXPECT_EQ(owners.at(kShared), 302);
    EXPECT_FALSE(owners.count(12345));
    // A folder that can't be opened gives an empty map and not an exception.
    EXPECT_TRUE(ScanSocketInodes(root.Path() / "missing").empty());

    // Read ahead on workers: the same answers; a refresh or an end while the workers run
    // drops their answer, and the next question reads afresh.
    class TRows : public TSocketTable {
    public:
        // Replaces whatever the vector held. Local port and pid are the same number here, as row p
        // carries inode 1000 + p: a question for port 345 leads to inode 1345 and so to pid 345.
        // Port 1 leads to the shared socket.
        bool Read(std::vector<TSocketRow>& rows) override {
            rows.clear();
            for (uint16_t p = 300; p < 300 + kProcesses; ++p)
                rows.push_back(
                    {0x0A000005, p, 0x01020304, 80, uint64_t(1000 + p), 0, false, {}, {}});
            rows.push_back({0x0A000005, 1, 0x01020304, 80, kShared, 0, false, {}, {}});
            return true;
        }
    };
    // Declared after root and so destroyed before it: the workers are done with before the folder
    // they read is removed.
    TSocketOwners ahead(root.Path(), std::make_unique<TRows>());
    ahead.Prefetch();
    ahead.Prefetch(); // already running
    EXPECT_EQ(ahead.FindPid(0x0A000005, 1, 0x01020304, 80), 302);
    EXPECT_EQ(ahead.FindPid(0x0A000005, 345, 0x01020304, 80), 345);
    // Two calls to Prefetch and two questions still make one reading; the questions take over what
    // the workers fetched.
    EXPECT_EQ(ahead.TableReads(), 1);
    EXPECT_EQ(ahead.InodeScans(), 1);
    ahead.Prefetch(); // both are read
    EXPECT_EQ(ahead.InodeScans(), 1);
    ahead.Invalidate();
    ahead.Prefetch();
    ahead.Invalidate();
    EXPECT_EQ(ahead.FindPid(0x0A000005, 379, 0x01020304, 80), 379);
    // One scan from the first round, one from the read-ahead that was dropped and one for the
    // question after it. A dropped scan still counts.
    EXPECT_EQ(ahead.InodeScans(), 3);
    ahead.Invalidate();
    ahead.Prefetch(); // still running when the owners go
}

TEST(SocketOwnersTest, TextTableLinesParseOrAreRefused) {
    struct TCase {
        const char* Line;
        bool V6;
        bool Ok;
        uint32_t Local;
        uint16_t LocalPort;
        uint32_t Remote;
        uint16_t RemotePort;
        uint64_t Inode;
        const char* Local6 = nullptr; // an IPv6 row's addresses
        const char* Remote6 = nullptr;
    };
    const TCase cases[] = {
        {"   0: 0500000A:C738 22D8B85D:0050 01 00000000:00000000 00:00000000 00000000  1000 "
         "       0 777 1 0000000000000000 20 4 30 10 -1",
         false, true, 0x0A000005, 51000, 0x5DB8D822, 80, 777},
        {"   1: 0000000000000000FFFF00000600000A:C739 0000000000000000FFFF00002300000A:006E 01 "
         "00000000:00000000 00:00000000 00000000     0        0 888 1 0 20 4 30 10 -1",
         true, true, 0x0A000006, 51001, 0x0A000023, 110, 888},
        // Real IPv6 connections: ::1 to ::1, and 2001:db8::5 to 2001:db8::1 (each word printed
        // as the machine holds it).
        {"   2: 00000000000000000000000001000000:0016 00000000000000000000000001000000:C000 01 "
         "00000000:00000000 00:00000000 00000000     0        0 999 1 0 20 4 30 10 -1",
         true, true, 0, 22, 0, 0xC000, 999, "::1", "::1"},
        {"   4: B80D0120000000000000000005000000:C350 B80D0120000000000000000001000000:01BB 01 "
         "00000000:00000000 00:00000000 00000000     0        0 998 1 0 20 4 30 10 -1",
         true, true, 0, 50000, 0, 443, 998, "2001:db8::5", "2001:db8::1"},
        {"   5: B80D012000000000000000000500000:C350 B80D0120000000000000000001000000:01BB 01",
         true, false, 0, 0, 0, 0, 0},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         false, false, 0, 0, 0, 0, 0},
        {"   3: 0500000A:1FFFF 22D8B85D:0050 01", false, false, 0, 0, 0, 0, 0},
        {"", false, false, 0, 0, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        TSocketRow row;
        ASSERT_EQ(ParseProcNetLine(c.Line, c.V6, row), c.Ok);
        if (!c.Ok)
            continue;
        // For a real IPv6 row both of these are 0, and its addresses are in Local6 and Remote6
        // instead.
        EXPECT_EQ(row.LocalAddr, c.Local);
        EXPECT_EQ(row.LocalPort, c.LocalPort);
        EXPECT_EQ(row.RemoteAddr, c.Remote);
        EXPECT_EQ(row.RemotePort, c.RemotePort);
        EXPECT_EQ(row.Inode, c.Inode);
        EXPECT_EQ(row.V6, c.Local6 != nullptr);
        if (c.Local6) {
            EXPECT_EQ(row.Local6, Ip6(c.Local6));
            EXPECT_EQ(row.Remote6, Ip6(c.Remote6));
        }
    }
}

// A proc tree: net/tcp and net/tcp6, processes 4242 (a program that exists) and 5000 (one
// whose file is gone), each holding one socket.
class ProcTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        fs::create_directories(Root.Path() / "net");
        std::ofstream(Root.Path() / "net/tcp")
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid "
               " timeout inode\n"
               "   0: 0500000A:C738 22D8B85D:0050 01 00000000:00000000 00:00000000 00000000  1000 "
               "       0 777 1 0 20 4 30 10 -1\n"
               "   1: 0500000A:C73A 22D8B85D:0050 06 00000000:00000000 00:00000000 00000000     0 "
               "       0 0 1 0 20 4 30 10 -1\n";
        std::ofstream(Root.Path() / "net/tcp6")
            << "  sl  local_address                         remote_address                        "
               "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0000000000000000FFFF00000500000A:C739 0000000000000000FFFF00002300000A:006E "
               "01 00000000:00000000 00:00000000 00000000     0        0 888 1 0 20 4 30 10 -1\n";
        AddProcess(4242, "/usr/bin/env", 777);
        AddProcess(5000, "/nonexistent/mailer", 888);
    }
    // Builds the parts of a process folder that the lookups read. The inode must equal the one in
    // a table row, as that number is the sole link between a connection and its process.
    void AddProcess(int pid, const char* exe, uint64_t inode) {
        const fs::path dir = Root.Path() / std::to_string(pid);
        fs::create_directories(dir / "fd");
        fs::create_symlink(exe, dir / "exe");
        fs::create_symlink("/dev/null", dir / "fd/0");
        fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd/3");
    }

    TempDir Root;
};

// Packs a connection the way the driver hands it over. Addresses and ports are given in host byte
// order, the same form FindPid takes.
TDriverConnection Record(uint32_t adapter, uint32_t remote, uint16_t remotePort, uint32_t local,
                         uint16_t localPort, uint8_t direction) {
    TDriverConnection c;
    c.AdapterId = adapter;
    // Stores a value as four bytes, lowest first, whatever the machine's own order: 0x0A000005
    // becomes 05 00 00 0A. Ports go through it as well and take four bytes; State and Direction
    // below are single bytes.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            c.Record[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(conn_record::RemoteAddr, remote);
    put(conn_record::LocalAddr, local);
    put(conn_record::RemotePort, remotePort);
    put(conn_record::LocalPort, localPort);
    c.Record[conn_record::State] = 4;
    c.Record[conn_record::Direction] = direction;
    return c;
}

TEST_F(ProcTreeTest, OwnersAreCarriedAndOnlyUnknownOnesAreLookedUpAgain) {
    TSocketOwners owners(Root.Path(), std::make_unique<TProcNetTable>(Root.Path()));
    std::vector<TDriverConnection> records = {
        Record(7, 0x5DB8D822, 80, 0x0A000005, 51000, 2),  // 4242's
        Record(7, 0x0A000023, 110, 0x0A000005, 51001, 2), // 5000's, through tcp6
        Record(9, 0x5DB8D822, 80, 0x0A000005, 51002, 2),  // time-wait: no inode
        Record(9, 0x01020304, 443, 0x0A000005, 40000, 2), // in no table
    };
    int adapterCalls = 0;
    TConnectionSources sources;
    // Captures records by reference, so the test can change the vector between refreshes and the
    // list sees the new state.
    sources.Read = [&](std::vector<TDriverConnection>& out) {
        out = records;
        return true;
    };
    sources.AdapterName = [&](uint32_t id) {
        ++adapterCalls;
        return id == 7 ? QStringLiteral("eth0") : QString();
    };
    // A plain pointer: the owners are declared before the list and outlive it.
    sources.Owners = &owners;
    TConnectionList list(sources);

    list.Refresh();
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(adapterCalls, 2) << "consecutive records of one adapter look it up once";
    EXPECT_EQ(list.Items(0).AdapterName, QStringLiteral("eth0"));
    EXPECT_EQ(list.Items(2).AdapterName, QString());
    std::vector<int32_t> pids;
    for (int i = 0; i < list.Count(); ++i)
        pids.push_back(list.ResolvePid(list.Items(i)));
    EXPECT_EQ(pids, (std::vector<int32_t>{4242, 5000, -1, -1}));
    // The four lookups share one snapshot, including the two that found nobody.
    EXPECT_EQ(owners.TableReads(), 1);

    // Known owners are carried; the unknown ones send the next refresh to the tables again.
    list.Refresh();
    EXPECT_EQ(list.Items(0).Pid, 4242);
    EXPECT_EQ(list.Items(1).Pid, 5000);
    EXPECT_EQ(list.Items(3).Pid, -1);
    // The last two entries still have no owner, and a socket may have found one since, so the
    // refresh dropped the old snapshot and read the tables again.
    EXPECT_EQ(owners.TableReads(), 2);

    // Leaves just the two connections whose owners are already known.
    records.resize(2);
    list.Refresh();
    EXPECT_EQ(owners.TableReads(), 2) << "every listed owner is known: no table read";
    EXPECT_EQ(list.Count(), 2);

    TProcessList processes(Root.Path());
    processes.Refresh();
    // The net folder isn't counted as a process.
    ASSERT_EQ(processes.Count(), 2);
    EXPECT_EQ(processes.FindPid(4242)->ExeName, QStringLiteral("env"));
    // The path comes from the exe link even though the program file is gone.
    EXPECT_EQ(processes.FindPid(5000)->ExePath, QStringLiteral("/nonexistent/mailer"));

    // A failed read leaves an empty list.
    sources.Read = [](std::vector<TDriverConnection>&) { return false; };
    TConnectionList failing(sources);
    failing.Refresh();
    EXPECT_EQ(failing.Count(), 0);
}

TDriverConnection Record6(uint32_t adapter, const char* remote, uint16_t remotePort,
                          const char* local, uint16_t localPort) {
    // The IPv4 address fields are left at 0, so just the ports, state and direction come from the
    // plain record. Code that compared those fields alone would see two IPv6 connections with
    // equal ports as one.
    TDriverConnection c = Record(adapter, 0, remotePort, 0, localPort, 2);
    c.Ip6 = true;
    c.Remote6 = Ip6(remote).Bytes;
    c.Local6 = Ip6(local).Bytes;
    return c;
}

TEST_F(ProcTreeTest, Ipv6ConnectionsGetTheirTextsAndOwnersAndAreToldApartByWholeAddresses) {
    // Appends, so the v4-mapped row from SetUp stays for the last record below. The new row is
    // 2001:db8::5 port 50000 (C350) to 2001:db8::1 port 443 (01BB), and its inode 999 belongs to
    // process 6000.
    std::ofstream(Root.Path() / "net/tcp6", std::ios::app)
        << "   1: B80D0120000000000000000005000000:C350 B80D0120000000000000000001000000:01BB "
           "01 00000000:00000000 00:00000000 00000000     0        0 999 1 0 20 4 30 10 -1\n";
    AddProcess(6000, "/nonexistent/browser", 999);
    TSocketOwners owners(Root.Path(), std::make_unique<TProcNetTable>(Root.Path()));
    // Two connections that differ only in the remote address's last bits, an IPv4 one with
    // the same ports, and the table's IPv4 connection seen with v4-mapped addresses.
    std::vector<TDriverConnection> records = {
        Record6(7, "2001:db8::1", 443, "2001:db8::5", 50000),
        Record6(7, "2001:db8::2", 443, "2001:db8::5", 50000),
        Record(7, 0x5DB8D822, 443, 0x0A000005, 50000, 2),
        Record6(7, "::ffff:10.0.0.35", 110, "::ffff:10.0.0.5", 51001),
    };
    TConnectionSources sources;
    sources.Read = [&](std::vector<TDriverConnection>& out) {
        out = records;
        return true;
    };
    sources.Owners = &owners;
    TConnectionList list(sources);
    list.Refresh();
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items(0).RemoteAddr, QStringLiteral("2001:db8::1"));
    EXPECT_EQ(list.Items(0).LocalAddr, QStringLiteral("2001:db8::5"));
    EXPECT_EQ(list.Items(0).RemotePortText, QStringLiteral("443 (https)"));
    EXPECT_EQ(list.Items(0).LocalPortText, QStringLiteral("50000"));
    // A v4-mapped address is shown in plain IPv4 form.
    EXPECT_EQ(list.Items(3).RemoteAddr, QStringLiteral("10.0.0.35"));
    std::vector<int32_t> pids;
    for (int i = 0; i < list.Count(); ++i)
        pids.push_back(list.ResolvePid(list.Items(i)));
    // The second record differs from the table row in its remote address and the third in its
    // family, so neither may inherit pid 6000 through the equal ports. The fourth is found through
    // the v4-mapped row.
    EXPECT_EQ(pids, (std::vector<int32_t>{6000, -1, -1, 5000}));

    // Reordered, each entry keeps its own texts and owner: the two IPv6 ones share their
    // ports and differ in one address bit.
    std::swap(records[0], records[1]);
    // The two swaps turn the order 1, 2, 3, 4 into 2, 3, 1, 4. Data carried over by position would
    // now show up on the wrong entries.
    std::swap(records[1], records[2]);
    list.Refresh();
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items(0).RemoteAddr, QStringLiteral("2001:db8::2"));
    EXPECT_EQ(list.Items(0).Pid, -1);
    EXPECT_EQ(list.Items(1).RemoteAddr, QStringLiteral("93.184.216.34"));
    EXPECT_EQ(list.Items(2).RemoteAddr, QStringLiteral("2001:db8::1"));
    EXPECT_EQ(list.Items(2).Pid, 6000);
}

// Answers posted by the name service.
class TReplies : public QObject {
public:
    struct TReply {
        int Message;
        QString Name;
        int64_t Parameter;
    };
    // Takes the two host name messages and leaves other events to QObject. The cast relies on
    // these two event types being posted as TPostedEvent. The fields are copied because Qt deletes
    // a posted event once it has been delivered.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Type(WM_HOST_NAME_REMOTE) ||
            e->type() == QEvent::Type(WM_HOST_NAME_LOCAL)) {
            const auto* m = static_cast<TPostedEvent*>(e);
            Got.push_back({m->Message, m->Text, m->LParam});
            return true;
        }
        return QObject::event(e);
    }
    // Replies are delivered in the thread this object lives in, while processEvents runs. The wait
    // therefore has to pump events itself, and Got needs no lock.
    bool WaitFor(size_t count) {
        return Eventually([&] {
            QCoreApplication::processEvents();
            return Got.size() >= count;
        });
    }
    std::vector<TReply> Got;
};

TEST(HostNamesTest, EachAddressIsAskedOnceAndANameServerThatNeverAnswersDelaysNobody) {
    EnsureApp();
    // Declared outside the block below, like the call counter, so that both outlive the name
    // service whose resolver uses them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the resolver counts in a thread of the service while the test reads the
    // number.
    std::atomic<int> blackHoleCalls{0};
    THostNames::TOptions options;
    options.TimeoutMs = 50;
    options.Resolver = [released, &blackHoleCalls](const TIpAddress& ip) -> QString {
        const uint32_t a = ip.V4();
        if (a == 0x0A000099) {
            ++blackHoleCalls;
            released.wait(); // a name server that never answers
            return QStringLiteral("late.example");
        }
        // An empty string is the answer for an address without a name.
        return a == 0x0A000001 ? QStringLiteral("one.example") : QString();
    };
    {
        THostNames names(options);
        TReplies replies;
        // The request returns at once, and the cache answers nothing yet.
        EXPECT_TRUE(names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(0x0A000099), 99));
        EXPECT_FALSE(names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(0x0A000099), 99))
            << "the same request is already waiting";
        // Looks in the cache alone: it neither waits nor asks the resolver.
        EXPECT_EQ(names.LookupHostName(V4(0x0A000099)), QString());
        EXPECT_TRUE(names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(0x0A000001), 1));
        EXPECT_TRUE(names.RequestHostName(&replies, WM_HOST_NAME_LOCAL, V4(0x0A000002), 2));
        ASSERT_TRUE(replies.WaitFor(3));
        // The unanswered one gave up after its time-out; the others were served after it.
        EXPECT_EQ(replies.Got[0].Parameter, 99);
        EXPECT_EQ(replies.Got[0].Name, QString());
        EXPECT_EQ(replies.Got[1].Name, QStringLiteral("one.example"));
        EXPECT_EQ(replies.Got[2].Message, int(WM_HOST_NAME_LOCAL));
        EXPECT_EQ(replies.Got[2].Name, QString());
        EXPECT_EQ(names.LookupHostName(V4(0x0A000001)), QStringLiteral("one.example"));
        // An address without a name is remembered too. LookupHostName gives an empty string both
        // for that and for an unknown address, so IsCached is needed to tell them apart.
        EXPECT_TRUE(names.IsCached(V4(0x0A000002)));

        // Asked again: answered from the cache, the resolver is not asked twice.
        const int calls = names.ResolverCalls();
        names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(0x0A000001), 1);
        names.RequestHostName(&replies, WM_HOST_NAME_LOCAL, V4(0x0A000002), 2);
        names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(0x0A000099), 99);
        // Three more replies on top of the first three: a cached answer is still posted to the
        // receiver, even when it is empty.
        ASSERT_TRUE(replies.WaitFor(6));
        // The address that timed out was asked again as well, so a time-out also leaves an entry
        // that spares the resolver a second call.
        EXPECT_EQ(names.ResolverCalls(), calls);
        EXPECT_EQ(blackHoleCalls.load(), 1);

        // The late answer still reaches the cache and the window that asked.
        release.set_value();
        ASSERT_TRUE(replies.WaitFor(7));
        EXPECT_EQ(replies.Got[6].Name, QStringLiteral("late.example"));
        // The late name has replaced the empty entry that the time-out left.
        EXPECT_EQ(names.LookupHostName(V4(0x0A000099)), QStringLiteral("late.example"));
        // The receiver is declared after the service and so destroyed first; this ends its
        // requests before then, so that no reply goes to a dead object.
        names.Forget(&replies);
    }
}

TEST(HostNamesTest, QueueAndCacheAreBounded) {
    EnsureApp();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    THostNames::TOptions options;
    options.QueueLimit = 3;
    options.CacheLimit = 2;
    // Long enough that the blocked resolver doesn't time out while the ten requests are made,
    // which would free places in the queue.
    options.TimeoutMs = 10000;
    options.Resolver = [released](const TIpAddress& ip) {
        const uint32_t a = ip.V4();
        released.wait();
        return QStringLiteral("h%1").arg(a);
    };
    THostNames names(options);
    TReplies replies;
    int accepted = 0;
    for (uint32_t a = 1; a <= 10; ++a)
        accepted += names.RequestHostName(&replies, WM_HOST_NAME_REMOTE, V4(a), a) ? 1 : 0;
    // One is being served (it may already have left the queue), three wait.
    EXPECT_LE(accepted, 4);
    // Three are accepted if the queue fills before the service takes its first request, four if
    // one has been taken out by then. Both are right, so the later steps use the number counted.
    EXPECT_GE(accepted, 3);
    release.set_value();
    ASSERT_TRUE(replies.WaitFor(size_t(accepted)));
    // At least three names were resolved, but the cache holds no more than its limit of 2.
    EXPECT_EQ(names.CacheCount(), 2) << "the oldest entries made room";
    EXPECT_EQ(names.LookupHostName(V4(uint32_t(accepted))), QStringLiteral("h%1").arg(accepted));
    names.Forget(&replies);
}

} // namespace
} // namespace skv::test
