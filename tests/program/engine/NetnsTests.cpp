// Real interface counters: two network namespaces joined by a veth pair, real datagrams, and
// the kernel's own statistics (as `ip -s -j` reports them) to compare against.
#include "EngineFixture.h"

#include "program/engine/AdapterList.h"
#include "program/engine/NetlinkSource.h"
#include "tests/support/RunProgram.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the rtnetlink source and the engine above it against a real kernel. The fixture builds
// two namespaces with the ip tool and joins them by a veth pair; a guard moves the test thread
// into one of them while the engine reads its interfaces. One test sends datagrams and compares
// the diagrams with the growth of the kernel's own counters, the other checks links, gateway and
// hardware addresses. Root is needed, and without it the tests are skipped.
extern char** environ;

namespace skv::test {
namespace {

// The calling thread joins a named network namespace until the guard goes.
class TInNamespace {
public:
    explicit TInNamespace(const std::string& name) {
        // The way back must be opened before the switch. The thread-self path is used because
        // setns moves only the calling thread, not the process.
        FOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // The ip tool keeps a handle for each named namespace under this folder, so the name must
        // have been created with ip netns add.
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        FOk = FOriginal >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~TInNamespace() {
        // Goes back only if the switch took place; after a failure the thread never left its
        // namespace.
        if (FOk)
            setns(FOriginal, CLONE_NEWNET);
        if (FOriginal >= 0)
            close(FOriginal);
    }
    bool Ok() const { return FOk; }

private:
    int FOriginal = -1;
    bool FOk = false;
};

struct TKernelStats {
    // Stats fills this by position, so the order of the fields must not change: received before
    // sent, bytes before packets.
    uint64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0;
};

struct TDatagramSocket {
    int Fd = -1;
    ~TDatagramSocket() {
        if (Fd >= 0)
            close(Fd);
    }
};

// Port and address are stored in network byte order, as the socket calls expect; inet_addr already
// returns it that way.
sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

// Two namespaces, A (vA 10.213.0.1, loopback up) and B (vB 10.213.0.2), without IPv6 so
// that the link stays silent unless we send.
class NetnsTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        // A skip in SetUp omits the test body, but TearDown still runs and must cope with names
        // that were never set.
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        // The process id keeps runs that happen at the same time from colliding, as namespace
        // names are shared by the whole machine.
        const std::string pid = std::to_string(getpid());
        A = "skvA" + pid;
        B = "skvB" + pid;
        if (RunProgram({"ip", "netns", "add", A}) != 0) {
            // An empty name tells TearDown that there is no namespace A to delete.
            A.clear();
            GTEST_SKIP() << "cannot create network namespaces here";
        }
        ASSERT_EQ(RunProgram({"ip", "netns", "add", B}), 0);
        // Done before the veth pair exists, so that the default setting already covers the new
        // interfaces when they appear.
        for (const std::string& ns : {A, B})
            ASSERT_EQ(RunProgram({"ip", "netns", "exec", ns, "sysctl", "-qw",
                                  "net.ipv6.conf.all.disable_ipv6=1",
                                  "net.ipv6.conf.default.disable_ipv6=1"}),
                      0);
        ASSERT_EQ(RunProgram({"ip", "link", "add", "vA", "netns", A, "type", "veth", "peer", "name",
                              "vB", "netns", B}),
                  0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "addr", "add", "10.213.0.1/24", "dev", "vA"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "addr", "add", "10.213.0.2/24", "dev", "vB"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "link", "set", "lo", "up"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "link", "set", "vA", "up"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "link", "set", "vB", "up"}), 0);
    }
    void TearDown() override {
        // The manager is destroyed while the namespace whose interfaces it reads still exists. The
        // base class resets it again, which then has no effect.
        Manager.reset();
        if (!B.empty())
            RunProgram({"ip", "netns", "del", B});
        if (!A.empty())
            RunProgram({"ip", "netns", "del", A});
        TEngineTest::TearDown();
    }

    // Yields an empty object when the command fails or lists nothing, and Stats then reads all its
    // counters as 0.
    QJsonObject Link(const std::string& ns, const char* dev) {
        std::string json;
        if (RunProgram({"ip", "-n", ns, "-s", "-j", "link", "show", "dev", dev}, &json) != 0)
            return {};
        const QJsonArray links = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
        return links.isEmpty() ? QJsonObject{} : links.first().toObject();
    }
    TKernelStats Stats(const std::string& ns, const char* dev) {
        const QJsonObject s = Link(ns, dev)["stats64"].toObject();
        const QJsonObject rx = s["rx"].toObject();
        const QJsonObject tx = s["tx"].toObject();
        // JSON numbers arrive as doubles, which are exact up to 2^53, far above the traffic of
        // these tests.
        return {uint64_t(rx["bytes"].toDouble()), uint64_t(tx["bytes"].toDouble()),
                uint64_t(rx["packets"].toDouble()), uint64_t(tx["packets"].toDouble())};
    }

    // A UDP socket bound in a namespace; it keeps that namespace whatever thread uses it.
    void Bind(TDatagramSocket& s, const std::string& ns, const char* ip, uint16_t port) {
        // The guard ends with this function, but a socket belongs to the namespace it was created
        // in, so it stays there. A failed assertion here leaves only the helper, not the calling
        // test.
        TInNamespace in(ns);
        ASSERT_TRUE(in.Ok());
        s.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s.Fd, 0);
        const sockaddr_in a = Address(ip, port);
        ASSERT_EQ(bind(s.Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    // Sends datagrams of the given sizes and waits until each has arrived.
    void Exchange(TDatagramSocket& from, TDatagramSocket& to, const char* toIp, uint16_t port,
                  std::initializer_list<size_t> sizes) {
        const sockaddr_in a = Address(toIp, port);
        // Larger than any size sent here (at most 1400), so recv reports the true length of a
        // datagram instead of a truncated one.
        std::vector<char> payload(2000, 'x');
        for (size_t size : sizes) {
            ASSERT_EQ(sendto(from.Fd, payload.data(), size, 0,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a),
                      ssize_t(size));
            // Waiting for each arrival means the receiving side has handled the datagram before
            // the counters are read again.
            pollfd p{to.Fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "datagram of " << size << " bytes lost";
            ASSERT_EQ(recv(to.Fd, payload.data(), payload.size(), 0), ssize_t(size));
        }
    }

    std::string A, B;
};

TEST_F(NetnsTest, DiagramsCountTheKernelsCounterDeltasWithoutLoopback) {
    TDatagramSocket inA, inB, loopA, loopA2;
    Bind(inA, A, "10.213.0.1", 4001);
    Bind(inB, B, "10.213.0.2", 4002);
    Bind(loopA, A, "127.0.0.1", 4003);
    Bind(loopA2, A, "127.0.0.1", 4004);

    // Has to come before Create, so that the source sees the interfaces of A and not those of the
    // host.
    TInNamespace in(A);
    ASSERT_TRUE(in.Ok());
    TEngineEnv env; // the real rtnetlink source
    env.ShowMessage = [this](const QString& text) { Shown.push_back(text); };
    Manager = TCountManager::Create(false, std::move(env));
    ASSERT_NE(Manager, nullptr) << (Shown.empty() ? "" : Shown.front().toStdString());
    ASSERT_EQ(Manager->AdapterList->Count(), 1); // loopback is not an adapter
    EXPECT_EQ(Manager->AdapterList->Items(0).Name, "vA");

    TDiagram& all = AddDiagram({}, 5);
    TDiagram& veth = AddDiagram("vA", 5);
    ASSERT_EQ(veth.AdapterNo, 1);
    // Read after the diagrams start and before any datagram is sent; traffic in between would
    // reach only the diagrams and break the equality below.
    const TKernelStats before = Stats(A, "vA");
    const TKernelStats loBefore = Stats(A, "lo");

    Exchange(inB, inA, "10.213.0.1", 4001, {100, 1000, 1400, 1});
    Exchange(inA, inB, "10.213.0.2", 4002, {300, 7});
    Exchange(loopA, loopA2, "127.0.0.1", 4004, {1200, 1200, 1200});

    const TKernelStats after = Stats(A, "vA");
    const TKernelStats loAfter = Stats(A, "lo");
    ASSERT_GT(loAfter.RxBytes, loBefore.RxBytes + 3600); // loopback did carry traffic
    const int64_t rx = int64_t(after.RxBytes - before.RxBytes);
    const int64_t tx = int64_t(after.TxBytes - before.TxBytes);
    // 2501 is the payload alone, 100 + 1000 + 1400 + 1, and 307 is 300 + 7. The interface also
    // counts headers, so the real growth has to be larger.
    ASSERT_GT(rx, 2501);
    ASSERT_GT(tx, 307);

    // Five ticks complete one interval for diagrams created with interval 5, so exactly one new
    // sample holds all the traffic.
    Ticks(5);
    // vA is the only adapter, so the diagram over all adapters must show the same figures; the
    // 3600 loopback bytes may appear in neither.
    for (TDiagram* d : {&all, &veth}) {
        SCOPED_TRACE(d->ParameterName.toStdString());
        EXPECT_EQ(d->Recv, rx);
        EXPECT_EQ(d->Sent, tx);
        EXPECT_EQ(d->PacketsIn, int64_t(after.RxPackets - before.RxPackets));
        EXPECT_EQ(d->PacketsOut, int64_t(after.TxPackets - before.TxPackets));
        // One-second interval: the sample's rate is the interval's bytes.
        EXPECT_EQ(d->History.SampleAt(0), (TSample{int32_t(rx), int32_t(tx)}));
    }

    // A quiet interval adds nothing.
    Ticks(5);
    EXPECT_EQ(veth.Recv, rx);
    EXPECT_EQ(veth.History.SampleAt(0), (TSample{0, 0}));
}

TEST_F(NetnsTest, SourceReadsLinksGatewaysAndTheGatewaysHardwareAddress) {
    // The default route makes B's end of the link the gateway of vA, whose address and hardware
    // address are checked at the end.
    ASSERT_EQ(
        RunProgram({"ip", "-n", A, "route", "add", "default", "via", "10.213.0.2", "dev", "vA"}),
        0);
    const QString macA = Link(A, "vA")["address"].toString();
    const QString macB = Link(B, "vB")["address"].toString();
    ASSERT_FALSE(macB.isEmpty());

    TInNamespace in(A);
    ASSERT_TRUE(in.Ok());
    TNetlinkSource source;
    std::vector<TIfRow> rows;
    ASSERT_TRUE(source.ReadTable(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Name, "vA");
    EXPECT_FALSE(rows[0].IsWAN);
    TIfRow entry;
    ASSERT_TRUE(source.ReadEntry(rows[0].IfIndex, entry));
    EXPECT_EQ(entry.Name, "vA");
    EXPECT_FALSE(source.ReadEntry(1, entry)); // loopback
    // An index no interface is expected to have must fail as well, not only one that is filtered
    // out.
    EXPECT_FALSE(source.ReadEntry(9999, entry));

    // The daemon reports vA by its link address; the operating system adds the rest.
    TFakeDriver driver;
    // The reference points into the fake driver's list, so the edits below change what the list
    // will report. The tail of 0 is only a filler until the real address is copied in.
    TDriverAdapterInfo& info = driver.AddAdapter(5, "vA", 0);
    info.DeviceName = "vA";
    // The ip tool prints six hex pairs joined by colons. The count is asserted before the loop
    // indexes them.
    const QStringList bytes = macA.split(':');
    ASSERT_EQ(bytes.size(), 6);
    for (int i = 0; i < 6; ++i)
        info.Mac[i] = uint8_t(bytes[i].toUInt(nullptr, 16));
    TAdapterList list(&source, &driver, true);
    // This test has sent nothing to the gateway, so its hardware address has to be found out
    // during the enumeration.
    ASSERT_EQ(list.Enumerate(), true);
    const TAdapter& a = list.Items(0);
    EXPECT_EQ(a.IfIndex, rows[0].IfIndex);
    EXPECT_EQ(a.Description, "vA");
    // Both sides are in network byte order, so they compare without conversion. The next slot is 0
    // because there is only one gateway.
    EXPECT_EQ(a.Gateways[0], inet_addr("10.213.0.2"));
    EXPECT_EQ(a.Gateways[1], 0u);
    QStringList gatewayMac;
    // Two lowercase digits per byte give the same text form as the ip tool, so the strings can be
    // compared directly.
    for (int i = 0; i < 6; ++i)
        gatewayMac << QString::asprintf("%02x", a.GatewayMacs[0][i]);
    EXPECT_EQ(gatewayMac.join(':'), macB);
}

} // namespace
} // namespace skv::test
