/*
 * Runs TDriverClient and TCountManager against TFakeControlHost, which plays the capture daemon on
 * a socket in the test's own folder. A test adds diagrams, compares the rule records that arrive
 * at the host with expected bytes, feeds counts in with Host->Count, runs Ticks and reads the
 * diagram's totals. In standard mode the counts come from the fixture's Source instead, so the
 * switching tests feed both sides to see which one is read. Record index ties the two ends
 * together: Count(n) credits the n-th record in Host->Rules, and the group in that record is the
 * diagram's ID. Options has to be set up before a client is built from it, and the host's tables
 * are mostly read under Host->Lock, which is released before the next call that sends commands.
 */
#include "program/engine/AdapterList.h"
#include "program/engine/ConnectionList.h"
#include "program/engine/CounterList.h"
#include "program/engine/DriverClient.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/Settings.h"
#include "program/platform/PostedEvents.h"

#include "tests/program/engine/EngineFixture.h"
#include "tests/program/engine/FakeControlHost.h"
#include "tests/program/filters/FilterTestResolver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace skv::test {
namespace {

using TMac = std::array<uint8_t, 6>;
constexpr TMac kEthMac{0x02, 0, 0, 0, 0, 0x01};
constexpr TMac kGwMac1{0xaa, 0xbb, 0xcc, 0, 0, 0x01};
constexpr TMac kGwMac2{0xaa, 0xbb, 0xcc, 0, 0, 0x02};
constexpr uint32_t kGw1 = 0xC0A80101; // 192.168.1.1
constexpr uint32_t kGw2 = 0xC0A801FE; // 192.168.1.254
constexpr uint32_t kEthId = 11;
constexpr uint32_t kPppId = 12;

// A rule record as the daemon's layout table describes it, written field by field.
struct TRec {
    // The defaults describe a record without conditions: the first case of the byte test expects
    // TRec{} for a plain filter on no particular adapter. A test therefore names just the fields
    // in which its record differs, and Adapter 0 stands for no single adapter.
    uint32_t Adapter = 0;
    uint8_t Protocols = 15;
    uint8_t Directions = 0x1F;
    uint8_t LinkFlags = 0;
    TMac Link1{};
    TMac Link2{};
    uint8_t AddressFlags = 0;
    uint32_t RemoteLow = 0;
    uint32_t RemoteHigh = 0;
    uint8_t PortFlags = 0;
    uint16_t RemotePortLow = 0, RemotePortHigh = 0, LocalPortLow = 0, LocalPortHigh = 0;
    uint8_t Service = 0;
    uint8_t Exclude = 0;
    uint32_t Excluded = 0;
};

// Lays a record out at fixed offsets instead of copying the struct, because TRec has its own
// padding and field order. The group is a separate argument, since a diagram's ID is known only
// after the diagram has been started.
std::array<uint8_t, 56> Bytes(const TRec& r, uint32_t group) {
    // The zero fill matters: bytes 28 to 35 and byte 37 are not written below, yet the tests
    // compare the full 56 bytes.
    std::array<uint8_t, 56> b{};
    // Writes the low n bytes of v, lowest first, whatever the byte order of the machine. Port 443
    // (0x01BB) at offset 38 becomes BB 01.
    auto le = [&b](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    le(0, r.Adapter, 4);
    b[4] = r.Protocols;
    b[5] = r.Directions;
    b[6] = r.LinkFlags;
    std::copy(r.Link1.begin(), r.Link1.end(), b.begin() + 7);
    std::copy(r.Link2.begin(), r.Link2.end(), b.begin() + 13);
    b[19] = r.AddressFlags;
    le(20, r.RemoteLow, 4);
    le(24, r.RemoteHigh, 4);
    b[36] = r.PortFlags;
    le(38, r.RemotePortLow, 2);
    le(40, r.RemotePortHigh, 2);
    le(42, r.LocalPortLow, 2);
    le(44, r.LocalPortHigh, 2);
    b[46] = r.Service;
    b[47] = r.Exclude;
    le(48, r.Excluded, 4);
    le(52, group, 4);
    return b;
}

// The in and out records of one gateway built from a base record.
std::vector<TRec> Pair(TRec base, uint32_t gateway, const TMac& mac) {
    // A filter that leaves local traffic out needs two records for each gateway, one per
    // direction. Both carry the gateway's own address in Excluded.
    TRec in = base;
    in.Directions = 1;
    in.LinkFlags = 1;
    in.Link1 = mac;
    in.Exclude = 1;
    in.Excluded = gateway;
    // The copy is taken after Link1 is set, so the out record holds the hardware address in both
    // link fields, while LinkFlags 2 instead of 1 tells the two records apart. Building it from
    // base would leave Link1 zero and the byte comparison would fail.
    TRec out = in;
    out.Directions = 2;
    out.LinkFlags = 2;
    out.Link2 = mac;
    return {in, out};
}

// Keeps the order of the parts, which is significant: the expected list is compared with the
// host's table position by position.
std::vector<TRec> Join(std::initializer_list<std::vector<TRec>> parts) {
    std::vector<TRec> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Holds the fake daemon, the client and the options between them. The manager and the interface
// table come from the base fixture, and a test chooses the starting mode by calling CreateDriver
// or Create(false, ...) itself.
class DriverModeTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        Host = std::make_unique<TFakeControlHost>(Dir / "control");
        // The two adapters are known on both sides by the same names but under different numbers:
        // eth0 is 11 to the daemon and 2 in the interface table, ppp0 is 12 and 3. Records are
        // expected with the daemon's number, Source.Traffic takes the other.
        Host->Adapters = {{kEthId, "eth0", kEthMac, false}, {kPppId, "ppp0", {}, true}};
        Source.AddRow(2, "eth0");
        Source.AddRow(3, "ppp0");
        TOsAdapter eth;
        eth.IfIndex = 2;
        eth.Name = "eth0";
        eth.Mac = kEthMac;
        eth.Gateways = {htonl(kGw1), htonl(kGw2)};
        Source.Adapters.push_back(eth);
        // A record that leaves local traffic out needs the gateway's hardware address, which is
        // found through these ARP rows. eth0 gets two gateways with a row each, ppp0 gets none, so
        // one fixture covers both the paired and the whole-adapter records.
        for (auto [gw, mac] : {std::pair{kGw1, kGwMac1}, std::pair{kGw2, kGwMac2}}) {
            TArpRow row;
            row.IfIndex = 2;
            row.Address = htonl(gw);
            std::copy(mac.begin(), mac.end(), row.PhysAddr.begin());
            Source.Arp.push_back(row);
        }
        Options.SocketPath = (Dir / "control").string();
        // Waiting is recorded and not slept through, so a test of a five-second timeout ends at
        // once and can count the pauses that were asked for.
        Options.Pause = [this](int ms) { Paused.push_back(ms); };
        Options.NetworkSettleMs = 0;
    }
    // The manager was given a plain pointer to the client, so it goes first. It belongs to the
    // base class and would otherwise outlive Client, a member of this one. The host goes after the
    // client, so that it is still there to answer whatever the client sends on closing.
    void TearDown() override {
        Manager.reset();
        Client.reset();
        Host.reset();
        TEngineTest::TearDown();
    }

    // The client is built from Options as they stand at this call, so a test that needs its own
    // StartService or ReadyWaitSeconds sets it beforehand. With no daemon to talk to this still
    // returns a manager, with DriverMode false.
    TCountManager* CreateDriver() {
        Client = std::make_unique<TDriverClient>(Options);
        return Create(true, Client.get());
    }

    // Interval, adapter and filter are set before Start, because in driver mode the records are
    // registered by the time this returns: tests look at Host->Rules right after it. An empty
    // adapter name means all adapters. The interval of 1 makes each tick close a sample.
    TDiagram& AddFiltered(const char* filter, const QString& adapter = {}) {
        TDiagram& d = Manager->DiagramList->Add();
        d.SetTimeInterval(1);
        d.SetParameterName(adapter);
        TTableResolver resolver;
        d.FilterSettings = std::make_unique<TFilterSettings>(
            TFilterSettings::FromText(QString::fromLatin1(filter), resolver));
        d.Start(Manager->NextId(10));
        return d;
    }

    // The cast to a reference throws std::bad_cast if the manager holds another kind of counter
    // list, so a wrong set-up stops the test here and not at a later null pointer.
    TCounterList& Counters() { return dynamic_cast<TCounterList&>(*Manager->CounterList); }

    TDriverClientOptions Options;
    // One entry for each pause asked for, in milliseconds. Tests clear it before the step whose
    // waiting they measure.
    std::vector<int> Paused;
    std::unique_ptr<TFakeControlHost> Host;
    std::unique_ptr<TDriverClient> Client;
};

TEST_F(DriverModeTest, FiltersBecomeRuleRecordsByteForByte) {
    const TRec eth{.Adapter = kEthId};
    struct TCase {
        const char* Filter;
        const char* Adapter;
        std::vector<TRec> Records;
    };
    const std::vector<TCase> cases = {
        {"SimpleFilter:0|0", "", {TRec{}}},
        {"SimpleFilter:1|0", "eth0", {TRec{.Adapter = kEthId, .Service = 1}}},
        // Local traffic left out: only frames exchanged with a gateway's hardware address.
        {"SimpleFilter:2|1", "eth0",
         Join({Pair({.Adapter = kEthId, .Service = 2}, kGw1, kGwMac1),
               Pair({.Adapter = kEthId, .Service = 2}, kGw2, kGwMac2)})},
        // Every adapter: the dial-up adapter has no gateway and counts whole.
        {"SimpleFilter:0|1", "",
         Join({Pair(eth, kGw1, kGwMac1), Pair(eth, kGw2, kGwMac2), {TRec{.Adapter = kPppId}}})},
        // Addresses vary fastest, each list from its last entry.
        {"AdvancedFilter:0:ID=5|Service=1|Protocol=2|IPFilter=10.0.0.1,10.0.0.2,10.0.0.3"
         "|PortRemoteFilter=80,443",
         "",
         [] {
             // Three addresses and two ports multiply to six records. Taken from the end of each
             // list, the order is port 443 with .3, .2, .1 and then port 80 with .3, .2, .1.
             std::vector<TRec> v;
             for (uint16_t port : {443, 80})
                 for (uint32_t last : {3u, 2u, 1u})
                     v.push_back({.Protocols = 2,
                                  .AddressFlags = 1,
                                  .RemoteLow = 0x0A000000 | last,
                                  .PortFlags = 1,
                                  .RemotePortLow = port,
                                  .Service = 1});
             return v;
         }()},
        {"AdvancedFilter:0:ID=6|Service=0|Protocol=4|IPFilter=10.0.0.9-10.0.0.1"
         "|PortLocalFilter=1000-2000",
         "eth0",
         {TRec{.Adapter = kEthId,
               .Protocols = 4,
               .AddressFlags = 3,
               .RemoteLow = 0x0A000001,
               .RemoteHigh = 0x0A000009,
               .PortFlags = 48,
               .LocalPortLow = 1000,
               .LocalPortHigh = 2000}}},
        {"AdvancedFilter:1:ID=7|Service=8|Protocol=4|PortRemoteFilter=53", "eth0",
         [] {
             // The leading 1 in this advanced filter leaves local traffic out, as the second
             // number does in a simple one. The single condition therefore turns into four
             // records, an in and an out record for each of the two gateways.
             const TRec base{.Adapter = kEthId,
                             .Protocols = 4,
                             .PortFlags = 1,
                             .RemotePortLow = 53,
                             .Service = 8};
             return Join({Pair(base, kGw1, kGwMac1), Pair(base, kGw2, kGwMac2)});
         }()},
        // Lists waiting for a name count nothing: no record at all, never "any".
        {"AdvancedFilter:0:ID=8|Service=0|Protocol=15|IPFilter=offline.example"
         ":ID=9|Service=0|Protocol=15|PortRemoteFilter=unknownsvc:ID=10|Service=0|Protocol=6",
         "",
         {TRec{.Protocols = 6}}},
    };
    ASSERT_TRUE(CreateDriver());
    ASSERT_TRUE(Manager->DriverMode);
    // Set by hand because several cases expect a Service in their records, and with this off the
    // field is left 0.
    Manager->SocketProcessingOn = true;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Filter);
        TDiagram& d = AddFiltered(c.Filter, QString::fromLatin1(c.Adapter));
        // Built after AddFiltered, since the group in the last four bytes is the ID the diagram
        // has just been given.
        std::vector<std::array<uint8_t, 56>> expected;
        for (const TRec& r : c.Records)
            expected.push_back(Bytes(r, uint32_t(d.ID)));
        {
            std::lock_guard<std::mutex> l(Host->Lock);
            EXPECT_EQ(Host->Rules, expected);
        }
        // Takes the case's records out of the host's table, so the next case is again compared
        // from record 0. It is called after the block above has released the lock.
        Counters().Clear();
    }
}

TEST_F(DriverModeTest, WithoutSocketProcessingNoServiceIsWritten) {
    ASSERT_TRUE(CreateDriver());
    Manager->SocketProcessingOn = false;
    TDiagram& d = AddFiltered("SimpleFilter:1|0", "eth0");
    std::lock_guard<std::mutex> l(Host->Lock);
    ASSERT_EQ(Host->Rules.size(), 1u);
    // The filter asks for service 1, yet the record equals that of an unfiltered diagram on eth0:
    // Service is 0.
    EXPECT_EQ(Host->Rules[0], Bytes(TRec{.Adapter = kEthId}, uint32_t(d.ID)));
}

// Follows counts larger than 32 bits hold in sum. Three deltas of 0xF0000000 make 12,079,595,520,
// while an unsigned 32-bit total ends at 4,294,967,295, so a narrow sum anywhere on the way would
// show.
TEST_F(DriverModeTest, CountsReachDiagramsAndRulesAsWideDeltas) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& a =
        AddFiltered("AdvancedFilter:0:ID=5|Service=0|Protocol=15|PortRemoteFilter=80,443");
    TDiagram& b = AddFiltered("SimpleFilter:0|0");
    // The two ports give the first diagram records 0 and 1, and the second diagram gets record 2.
    // Records 0 and 1 belong to one filter rule, so their counts must come together in Rules(0).
    ASSERT_EQ(Counters().Count(), 3);
    EXPECT_NE(Host->Rules[0][52], Host->Rules[2][52]); // groups differ per diagram

    // The four numbers are packets in, bytes in, packets out and bytes out. The first tick brings
    // two of the large deltas, through records 0 and 1, and the second tick brings the third
    // through record 0 alone.
    Host->Count(0, {1, 0xF0000000u, 2, 100});
    Host->Count(1, {1, 0xF0000000u, 0, 0});
    Host->Count(2, {7, 700, 8, 800});
    Ticks(1);
    Host->Count(0, {1, 0xF0000000u, 0, 0});
    Ticks(1);
    Ticks(1); // nothing new: nothing added again
    const TUserFilter& rule = a.FilterSettings->Rules(0);
    EXPECT_EQ(rule.PendingTraffic.BytesIn, 3 * uint64_t(0xF0000000u));
    EXPECT_EQ(rule.PendingTraffic.PacketsIn, 3u);
    EXPECT_EQ(rule.PendingTraffic.BytesOut, 100u);
    EXPECT_EQ(a.Recv, 3 * int64_t(0xF0000000u));
    EXPECT_EQ(a.StatBytesIn, 3 * int64_t(0xF0000000u));
    EXPECT_EQ(a.PacketsOut, 2);
    EXPECT_EQ(b.Recv, 700);
    EXPECT_EQ(b.Sent, 800);
    EXPECT_EQ(b.StatPacketsIn, 7);

    // Withdrawing the first diagram moves the second's record to the front of the table.
    Manager->CounterList->RemoveDiagram(a);
    // With both records of the first diagram gone, the second's moves from index 2 to 0. The
    // client has to renumber it in step with the host, or the next counts would be credited to the
    // wrong place: 700 + 50 and 800 + 60 are expected.
    ASSERT_EQ(Counters().Count(), 1);
    EXPECT_EQ(Counters().Items(0).Index, 0);
    Host->Count(0, {1, 50, 1, 60});
    Ticks(1);
    EXPECT_EQ(b.Recv, 750);
    EXPECT_EQ(b.Sent, 860);
}

TEST_F(DriverModeTest, AShortAnswerGrowsTheBufferAndLosesOrRepeatsNothing) {
    ASSERT_TRUE(CreateDriver());
    QString list;
    for (int i = 1; i <= 300; ++i)
        list += QStringLiteral("10.0.%1.%2,").arg(i / 200).arg(i % 200 + 1);
    list.chop(1);
    const QByteArray filter =
        ("AdvancedFilter:0:ID=5|Service=0|Protocol=15|IPFilter=" + list).toLatin1();
    TDiagram& d = AddFiltered(filter.constData());
    ASSERT_EQ(Counters().Count(), 300);
    for (size_t i = 0; i < 300; ++i)
        Host->Count(i, {1, 10, 0, 0});
    EXPECT_EQ(Client->ReplyBufferSize(), 4096u);
    // An entry takes 16 bytes, so 4,096 bytes hold 256 entries, the first of which is the totals.
    // That leaves 255 rules at 10 bytes each, or 2,550. The short answer makes the buffer double
    // for the next tick, which delivers the other 45 rules and must not repeat the first 255.
    Ticks(1); // 255 rules fit after the totals
    EXPECT_EQ(d.Recv, 2550);
    EXPECT_EQ(Client->ReplyBufferSize(), 8192u);
    Ticks(1);
    EXPECT_EQ(d.Recv, 3000);
    EXPECT_EQ(d.PacketsIn, 300);
    // A further tick without new counts, to show that the rules read twice are not added twice.
    Ticks(1);
    EXPECT_EQ(d.Recv, 3000);
}

TEST_F(DriverModeTest, TheBufferStopsGrowingAtItsLargestSize) {
    TDriverClient client(Options);
    int grown = 0;
    while (client.GrowReplyBuffer())
        ++grown;
    // The steps are 4,096, 8,192, 16,384, 32,768, 65,536 and finally 65,552, which is 4,097
    // entries of 16 bytes. The last step is cut to the limit and is not a doubling.
    EXPECT_EQ(grown, 5); // 4 KiB up to the totals and 4,096 rules
    EXPECT_EQ(client.ReplyBufferSize(), TDriverClient::kLargestReply);
}

// The host refuses the first diagram's record, so the second diagram's record becomes number 0
// there. If the client kept a place for the refused one, its numbering would be one ahead and the
// count for record 0 would go to the wrong diagram.
TEST_F(DriverModeTest, ARefusedRecordIsNotKeptAndLaterOnesStayInStep) {
    ASSERT_TRUE(CreateDriver());
    Host->RefuseRules = true;
    TDiagram& a = AddFiltered("SimpleFilter:0|0");
    Host->RefuseRules = false;
    TDiagram& b = AddFiltered("SimpleFilter:0|0");
    ASSERT_EQ(Counters().Count(), 1);
    Host->Count(0, {1, 10, 1, 20});
    Ticks(1);
    EXPECT_EQ(a.Recv, 0);
    EXPECT_EQ(b.Recv, 10);
}

TEST_F(DriverModeTest, NoDaemonMeansStandardModeAtOnce) {
    Host->Stop();
    // Both are atomic because the start callback is expected to run on a thread other than the one
    // that reads them here.
    std::atomic<int> starts{0};
    std::atomic<bool> onThisThread{false};
    const auto self = std::this_thread::get_id();
    Options.StartService = [&] {
        ++starts;
        onThisThread = std::this_thread::get_id() == self;
        // Reports that the start failed. The client must then give up after this one attempt, well
        // within the five seconds checked below, and leave the manager in standard mode without a
        // message.
        return false;
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(CreateDriver());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_EQ(starts, 1);
    // systemctl may ask for a password: never on the interface thread.
    EXPECT_FALSE(onThisThread);
    EXPECT_TRUE(Shown.empty());
    EXPECT_FALSE(DataRec().UseDriver);
}

// A user outside the socket's group: nothing is started for them (a start would not help, and
// systemctl would ask for a password), and the refusal is known, for the message that says
// how to join the group.
TEST_F(DriverModeTest, ARefusedUserStartsNothingAndIsToldWhy) {
    // Changing to another user needs root, and so the test skips itself otherwise. Connecting to a
    // Unix socket needs write permission on it, which mode 0600 below denies to user 65534.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod((Dir / "control").c_str(), 0600), 0);
    // The directory must let the other user reach the socket itself.
    ASSERT_EQ(::chmod(Dir.c_str(), 0755), 0);
    // The identity is given up in a child, since a process that has dropped root cannot take it
    // back for the tests that follow. The child reports through its exit code: 10 for a failed
    // change of identity, 11 if the daemon counted as running, 12 if a start was tried, 13 for a
    // different connect error, 0 for the expected EACCES.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first: once the user is no longer root, setgid would be refused.
        // The child leaves through _exit on each path, so it never returns into the test runner or
        // runs the parent's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        bool started = false;
        Options.StartService = [&started] {
            started = true;
            return true;
        };
        TDriverClient client(Options);
        const bool running = client.EnsureRunning();
        ::_exit(running ? 11 : started ? 12 : client.LastConnectError() == EACCES ? 0 : 13);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked before the exit code is read, because WEXITSTATUS means nothing for a child that was
    // ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Three clients meet the same host in turn. The first finds it not ready, the second ready but
// with another version, the third ready with the right one. Between the last two only Version
// changes, so the version alone explains the second refusal.
TEST_F(DriverModeTest, ADaemonThatIsNotReadyOrOfAnotherVersionIsNotUsed) {
    Options.ReadyWaitSeconds = 5;
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->BindsComplete = 0;
    }
    TDriverClient waiting(Options);
    EXPECT_FALSE(waiting.StartEngine());
    // The client asks again 15 times, pausing kPollMs each time, and then gives up. The pauses are
    // recorded and not slept.
    EXPECT_EQ(Paused, std::vector<int>(15, TDriverClient::kPollMs));

    Paused.clear();
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->BindsComplete = 2;
        Host->Version = 0x02090001;
    }
    TDriverClient other(Options);
    EXPECT_FALSE(other.StartEngine());
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Version = capture::kDriverVersion;
    }
    TDriverClient good(Options);
    EXPECT_TRUE(good.StartEngine());
    good.Shutdown(false);
}

TEST_F(DriverModeTest, AdapterRequestsDecodeLittleEndianAndNotReadyIsNoAnswer) {
    TDriverClient client(Options);
    ASSERT_TRUE(client.StartEngine());
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        // -60 dBm, little-endian, after the status and length words.
        Host->Answers[{kEthId, capture::oid::Wireless80211Rssi}] = {0, 0, 0,    0,    4,    0,
                                                                    0, 0, 0xC4, 0xFF, 0xFF, 0xFF};
        // A bare non-zero status word with no length and no data. The client must report this as
        // no answer.
        Host->Answers[{kPppId, capture::oid::Wireless80211Rssi}] = {0x11, 0x00, 0x01, 0xC0};
    }
    std::vector<uint8_t> data;
    ASSERT_TRUE(client.QueryAdapterOid(kEthId, capture::oid::Wireless80211Rssi, data));
    ASSERT_EQ(data.size(), 4u);
    // The four bytes C4 FF FF FF, low byte first, are 0xFFFFFFC4, which is -60 as a signed 32-bit
    // number. The client hands over just the data, without the eight bytes of status and length.
    EXPECT_EQ(int32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24), -60);
    EXPECT_FALSE(client.QueryAdapterOid(kPppId, capture::oid::Wireless80211Rssi, data));
    // The vector still held the four bytes of the first query, so a failed query has to clear it,
    // or the caller could take the old reading for that of another adapter.
    EXPECT_TRUE(data.empty());
    const auto sent = Host->CommandsOf(capture::ControlCommand::AdapterRequest);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Input.size(), 20u);
    EXPECT_EQ(sent[0].Input[8], 0x06); // the object identifier, low byte first
    EXPECT_EQ(sent[0].Input[11], 0x0D);
    client.Shutdown(false);
}

// The change arrives on the client's worker thread and is handed on as a posted message, which the
// window collects later. Shutdown then has to withdraw the notification and the rules and close
// the connection.
TEST_F(DriverModeTest, ANetworkChangeIsPostedAndTheWorkerEndsAtShutdown) {
    TDriverClient client(Options);
    client.SetNetworkChangeTarget(&Window);
    ASSERT_TRUE(client.StartEngine());
    ASSERT_TRUE(Host->SignalNetworkChange());
    std::vector<TPosted> got;
    // Polls for up to five seconds, 500 times 10 ms, and stops at the first message. Here the wait
    // is a real sleep, because the other thread needs the time.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the worker's own thread
        got = Window.Take();
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Message, WM_NETCONFIG_CHANGED);
    client.Shutdown(false);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(Host->CommandsOf(capture::ControlCommand::ClearNotificationEvent).empty());
    EXPECT_FALSE(Host->CommandsOf(capture::ControlCommand::ClearRules).empty());
}

// Goes from standard mode to driver mode and back with one diagram, feeding the source that should
// be ignored as well as the one in use. Any byte counted twice or lost in a switch shows in the
// totals.
TEST_F(DriverModeTest, SwitchingBothWaysKeepsTheTotalsExact) {
    Client = std::make_unique<TDriverClient>(Options);
    ASSERT_TRUE(Create(false, Client.get()));
    TDiagram& d = AddFiltered("SimpleFilter:0|0");
    Source.Traffic(2, 100, 50);
    Ticks(1);
    ASSERT_EQ(d.Recv, 100);

    EXPECT_EQ(Manager->SetDriverMode(true), QStringLiteral("124578"
                                                           "0bcdefg"));
    ASSERT_TRUE(Manager->DriverMode);
    EXPECT_TRUE(DataRec().UseDriver);
    EXPECT_EQ(Host->Rules.size(), 1u);
    // These 1,000 bytes must not turn up later either. The total goes 100 + 30 = 130 in driver
    // mode and 130 + 5 = 135 after the switch back, so the interface counters have to be given a
    // new starting point at that switch.
    Source.Traffic(2, 1000, 1000); // the interface table is not read in driver mode
    Host->Count(0, {1, 30, 1, 40});
    Ticks(1);
    EXPECT_EQ(d.Recv, 130);
    EXPECT_EQ(d.Sent, 90);

    EXPECT_EQ(Manager->SetDriverMode(false), QStringLiteral("g"));
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_FALSE(DataRec().UseDriver);
    EXPECT_TRUE(Host->Rules.empty()); // rules do not outlive driver mode
    Source.Traffic(2, 5, 5);
    Ticks(1);
    EXPECT_EQ(d.Recv, 135);
    EXPECT_EQ(d.Sent, 95);
    // Asking for the mode already in force does nothing and returns an empty text.
    EXPECT_TRUE(Manager->SetDriverMode(false).isEmpty());
}

TEST_F(DriverModeTest, AFailedSwitchStaysStandard) {
    Client = std::make_unique<TDriverClient>(Options);
    ASSERT_TRUE(Create(false, Client.get()));
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->BindsComplete = 0;
    }
    // Drops anything recorded so far, so that the count below covers the attempted switch alone.
    Paused.clear();
    EXPECT_EQ(Manager->SetDriverMode(true), QStringLiteral("13g"));
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_EQ(Paused, std::vector<int>(15, TDriverClient::kPollMs)); // five seconds at most
}

// The loss is noticed in the tick that fails to read the counters. That tick leaves driver mode
// and posts the message, and the message appears only when posted events are delivered. The ticks
// after that count from the interface table and add no second message.
TEST_F(DriverModeTest, ADaemonThatDiesIsReportedOnceAndCountingGoesOn) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& d = AddFiltered("SimpleFilter:0|0");
    Host->Count(0, {1, 10, 1, 20});
    Ticks(1);
    ASSERT_EQ(d.Recv, 10);
    Host->Stop();
    Ticks(1);
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_TRUE(Shown.empty()); // never inside the tick
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(d.Recv, 10);
    Source.Traffic(2, 7, 3);
    Ticks(3);
    // The 10 received and 20 sent from the daemon stay, and the interface table adds 7 and 3 to
    // them, making 17 and 23.
    EXPECT_EQ(d.Recv, 17);
    EXPECT_EQ(d.Sent, 23);
    EXPECT_EQ(Shown.size(), 1u);
}

// The diagram tied to ppp0 loses its adapter and with it its record, while the one on all adapters
// keeps counting. Its record moves to the front, so what remains is one record with Adapter 0 and
// the second diagram's group.
TEST_F(DriverModeTest, ANetworkChangeRebuildsAdaptersAndCounters) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& d = AddFiltered("SimpleFilter:0|0", "ppp0");
    TDiagram& all = AddFiltered("SimpleFilter:0|0");
    ASSERT_EQ(Host->Rules.size(), 2u);
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Adapters.pop_back(); // ppp0 went away
    }
    Manager->NetConfigChanged();
    EXPECT_TRUE(Manager->DriverMode);
    EXPECT_EQ(Manager->AdapterList->Count(), 1);
    EXPECT_EQ(d.AdapterNo, -1);
    ASSERT_EQ(Host->Rules.size(), 1u);
    EXPECT_EQ(Host->Rules[0], Bytes(TRec{}, uint32_t(all.ID)));
}

// The adapter is recognised as wireless from a not-ready reply alone, before there is any link.
// With no fixed range for the signal, the percentage is scaled between the weakest and strongest
// readings seen so far.
TEST_F(DriverModeTest, AWiFiAdapterWithoutLinkLearnsItsRangeFromItsFirstReading) {
    const std::vector<uint8_t> notReady = {0x11, 0x00, 0x01, 0xC0};
    auto answer = [this](uint32_t oid, std::vector<uint8_t> reply) {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Answers[{kEthId, oid}] = std::move(reply);
    };
    auto rssi = [](int32_t dbm) {
        // Status 0 and length 4 come before the value, each as four bytes. The cast to unsigned
        // makes the shifts take out the two's complement bytes, so -60 becomes C4 FF FF FF.
        std::vector<uint8_t> r = {0, 0, 0, 0, 4, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            r.push_back(uint8_t(uint32_t(dbm) >> (8 * i)));
        return r;
    };
    answer(capture::oid::Wireless80211Rssi, notReady);
    answer(capture::oid::Wireless80211Bssid, notReady);
    ASSERT_TRUE(CreateDriver());
    TAdapter& eth = Manager->AdapterList->Items(0);
    ASSERT_TRUE(eth.IsWireless);
    Ticks(1);
    EXPECT_EQ(eth.SignalPercent, 0); // Wi-Fi, not associated

    answer(capture::oid::Wireless80211Bssid, {0, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    // The range the readings span, and nothing below it.
    TAdapter learned;
    // A second adapter object, given the range -90 to -60 directly, supplies the expected middle
    // value from the same formula.
    learned.IsWireless = true;
    learned.RSSIMax = -60;
    learned.RSSIMin = -90;
    // The order counts. The first reading is the whole range by itself and gives 100, the second
    // widens it downwards and gives 0, and only then can -75 be placed between the two ends.
    const struct {
        int32_t Dbm;
        int32_t Percent;
    } readings[] = {{-60, 100}, {-90, 0}, {-75, learned.RSSIToPercent(-75)}};
    for (const auto& r : readings) {
        answer(capture::oid::Wireless80211Rssi, rssi(r.Dbm));
        Ticks(1);
        EXPECT_EQ(eth.SignalPercent, r.Percent) << r.Dbm;
    }
}

// DHCP renewals and router advertisements made the daemon report a change every few seconds;
// each one rebuilt everything, cleared the graphs and dropped the counts in flight.
TEST_F(DriverModeTest, ANetworkChangeRebuildsOnlyWhatChangedAndLosesNothing) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& d = AddFiltered("SimpleFilter:0|0");
    Host->Count(0, {1, 100, 1, 10});
    Ticks(3);
    ASSERT_EQ(d.Recv, 100);
    const int samples = d.History.Count();
    // The number of rule commands so far. If a network change with no difference re-registered
    // anything, this would grow even though the table looked the same afterwards.
    const size_t requests = Host->CommandsOf(capture::ControlCommand::AddRule).size();

    // Nothing differs: nothing is rebuilt, and what the daemon counted meanwhile stays.
    Host->Count(0, {1, 40, 1, 4});
    Manager->NetConfigChanged();
    EXPECT_EQ(Host->CommandsOf(capture::ControlCommand::AddRule).size(), requests);
    EXPECT_TRUE(Host->CommandsOf(capture::ControlCommand::RemoveRule).empty());
    EXPECT_EQ(Host->CommandsOf(capture::ControlCommand::ClearRules).size(), 1u); // at start
    Ticks(1);
    EXPECT_EQ(d.Recv, 140);

    // An adapter came: the records are registered anew, but the counts up to the rebuild are
    // read first, and the history and totals go on.
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Adapters.push_back({13, "eth1", {0x02, 0, 0, 0, 0, 0x07}, false});
    }
    Source.AddRow(4, "eth1");
    Host->Count(0, {1, 7, 1, 3});
    Manager->NetConfigChanged();
    EXPECT_EQ(Manager->AdapterList->Count(), 3);
    // No tick has run since these counts were fed in, so 140 + 7 = 147 shows that the rebuild
    // itself reads the daemon's counters before it replaces the records. Sent bytes likewise come
    // to 10 + 4 + 3 = 17.
    EXPECT_EQ(d.Recv, 147);
    EXPECT_EQ(d.Sent, 17);
    // One more sample for the one tick since the count was taken. The rebuild neither clears the
    // history nor adds a sample of its own.
    EXPECT_EQ(d.History.Count(), samples + 1);
    ASSERT_EQ(Host->Rules.size(), 1u);
    Host->Count(0, {1, 3, 0, 0});
    Ticks(1);
    EXPECT_EQ(d.Recv, 150);
    EXPECT_EQ(d.History.Count(), samples + 2);
}

// A switch that failed (a user outside the socket's group) threw the interval in flight
// away; a switch that worked zeroed it.
TEST_F(DriverModeTest, SwitchesKeepTheIntervalInFlight) {
    Client = std::make_unique<TDriverClient>(Options);
    ASSERT_TRUE(Create(false, Client.get()));
    TDiagram& d = AddFiltered("SimpleFilter:0|0", "eth0");
    // Ten ticks to an interval leave room for a switch in the middle of one, where bytes have been
    // counted but not yet made into a sample.
    d.SetTimeInterval(10);
    Ticks(12);
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->BindsComplete = 0;
    }
    Source.Traffic(2, 1000, 500);
    EXPECT_EQ(Manager->SetDriverMode(true), QStringLiteral("13g"));
    // The failed switch leaves the interface counters' starting point alone, so the 1,000 and 500
    // bytes that came before the attempt are still counted by the next ticks.
    Ticks(10);
    EXPECT_EQ(d.Recv, 1000);
    EXPECT_EQ(d.Sent, 500);

    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->BindsComplete = 1;
    }
    // Four ticks into the interval the switch succeeds, and the six ticks after it complete the
    // ten. The switch has to take in the 200 bytes from the interface table first, which is why
    // Recv reads 1,200 before another tick has run.
    Ticks(4);
    Source.Traffic(2, 200, 100);
    const int samples = d.History.Count();
    ASSERT_TRUE(Manager->SetDriverMode(true).endsWith(QLatin1Char('g')));
    ASSERT_TRUE(Manager->DriverMode);
    EXPECT_EQ(d.Recv, 1200);
    Host->Count(0, {1, 30, 0, 0});
    Ticks(6); // the interval closes: one sample of its whole bytes
    EXPECT_EQ(d.Recv, 1230);
    EXPECT_EQ(d.History.Count(), samples + 1);
    // The sample covers bytes from both sources: 200 + 30 = 230 over ten ticks, which is two
    // seconds, gives 115 bytes per second.
    EXPECT_EQ(d.History.SampleAt(0).In, (200 + 30) * 5 / 10); // bytes per second, 5 ticks a second
}

// A daemon restart (every package upgrade) turned driver mode off for good, saved that, and
// let service diagrams count all traffic.
TEST_F(DriverModeTest, ADaemonThatGoesAwayIsTakenBackAndFiltersCountNothingMeanwhile) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& all = AddFiltered("SimpleFilter:0|0", "eth0");
    TDiagram& web = AddFiltered("SimpleFilter:1|0", "eth0");
    Host->Count(0, {1, 10, 1, 20});
    Host->Count(1, {1, 5, 1, 5});
    Ticks(1);
    // Copied before the host is destroyed, because the new one starts as a fresh object and is
    // given the same adapters again.
    const auto adapters = Host->Adapters;
    Host.reset();
    Ticks(1);
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_TRUE(Manager->DriverAway());
    // The saved choice stays on while the daemon is away. The manager uses the interface table
    // meanwhile but goes on looking for the daemon.
    EXPECT_TRUE(DataRec().UseDriver);
    Source.Traffic(2, 700, 300);
    Ticks(2);
    EXPECT_EQ(all.Recv, 710);
    EXPECT_EQ(web.Recv, 5); // no filter in the interface counters: nothing
    EXPECT_EQ(web.History.SampleAt(0), TSample{});

    Host = std::make_unique<TFakeControlHost>(Dir / "control");
    Host->Adapters = adapters;
    Source.Traffic(2, 50, 0);
    // Enough ticks for the manager to try the daemon again and take it back. The 50 bytes from the
    // interface table arrive before that and must be counted once, making 710 + 50 = 760.
    Ticks(10);
    ASSERT_TRUE(Manager->DriverMode);
    EXPECT_FALSE(Manager->DriverAway());
    EXPECT_TRUE(DataRec().UseDriver);
    // The new host began with an empty table, so both records have been registered again, in the
    // old order: counts for record 0 go to the unfiltered diagram and those for record 1 to the
    // service diagram.
    ASSERT_EQ(Host->Rules.size(), 2u);
    EXPECT_EQ(all.Recv, 760);
    Host->Count(0, {1, 1, 0, 0});
    Host->Count(1, {1, 2, 0, 0});
    Ticks(1);
    EXPECT_EQ(all.Recv, 761);
    EXPECT_EQ(web.Recv, 7);
}

// The daemon takes 4,096 rules; the client read 32 KiB of counters, so rules 2,047 and above
// counted nothing. A filter that does not fit is refused whole.
TEST_F(DriverModeTest, EveryRuleTheDaemonTakesCountsAndAFilterFitsWholeOrNotAtAll) {
    ASSERT_TRUE(CreateDriver());
    const auto list = [](int n, auto item) {
        QStringList parts;
        for (int i = 0; i < n; ++i)
            parts << item(i);
        return parts.join(QLatin1Char(','));
    };
    const QString addresses =
        list(64, [](int i) { return QStringLiteral("10.1.0.%1").arg(i + 1); });
    const QString ports = list(64, [](int i) { return QString::number(1000 + i); });
    const QByteArray filter = ("AdvancedFilter:0:ID=5|Service=0|Protocol=15|IPFilter=" + addresses +
                               "|PortRemoteFilter=" + ports)
                                  .toLatin1();
    TDiagram& d = AddFiltered(filter.constData());
    // 64 addresses times 64 ports fill the table exactly.
    ASSERT_EQ(Counters().Count(), 4096);
    // The last record of the table can be read only when the reply buffer has reached its full
    // size. The buffer grows by one step per short answer and needs five steps, which the eight
    // ticks leave room for.
    Host->Count(4095, {1, 1234, 1, 56});
    Ticks(8);
    EXPECT_EQ(d.Recv, 1234);
    EXPECT_EQ(d.Sent, 56);
    EXPECT_EQ(Client->ReplyBufferSize(), 4097u * 16);

    // No room for one more record: the second diagram is not registered at all.
    TDiagram& more = AddFiltered("AdvancedFilter:0:ID=6|Service=0|Protocol=15|IPFilter=10.2.0.1"
                                 ",10.2.0.2");
    EXPECT_EQ(Counters().Count(), 4096);
    EXPECT_FALSE(Manager->FilterFits(more, *more.FilterSettings));
    // The big one may replace its own records; one record more than the table is refused.
    EXPECT_TRUE(Manager->FilterFits(d, *d.FilterSettings));
    TTableResolver resolver;
    // One more port gives 64 times 65 = 4,160 records. The number reported as free is 4,096 and
    // not 0, because the diagram's present records would be given up for the new ones.
    auto bigger = TFilterSettings::FromText(QString::fromLatin1(filter + ",2000"), resolver);
    int needed = 0, free = 0;
    EXPECT_FALSE(Manager->FilterFits(d, bigger, &needed, &free));
    EXPECT_EQ(needed, 4160);
    EXPECT_EQ(free, 4096);
}

// IPv6 address conditions go to the daemon with command 41, IPv4 ones with command 2, one
// record per address and port as before; an IPv6-only list never becomes a record without an
// address (that would count every IPv4 frame).
TEST_F(DriverModeTest, IPv6AddressesBecomeCommand41RecordsAndNeverAnyAddress) {
    ASSERT_TRUE(CreateDriver());
    const auto v6 = [](const char* text) {
        std::array<uint8_t, 16> a{};
        EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
        return a;
    };
    // Builds the address part of an IPv6 record: a flag byte, then 16 bytes for the low end and 16
    // for the high end. The rest stays zero. Flag 1 is a single address and 3 a range, the same
    // values as AddressFlags in the IPv4 record.
    const auto part = [](uint8_t flags, std::array<uint8_t, 16> low, std::array<uint8_t, 16> high) {
        std::array<uint8_t, 65> p{};
        p[0] = flags;
        std::copy(low.begin(), low.end(), p.begin() + 1);
        std::copy(high.begin(), high.end(), p.begin() + 17);
        return p;
    };
    TDiagram& mixed =
        AddFiltered("AdvancedFilter:0:ID=5|Service=0|Protocol=2"
                    "|IPFilter=\"2001:db8::/32,10.0.0.1,fe80::1\"|PortRemoteFilter=443");
    TDiagram& only6 = AddFiltered("AdvancedFilter:0:ID=6|Service=0|Protocol=15"
                                  "|IPFilter=\"2001:db8::1-2001:db8::9\"");
    // What the older release leaves of an IPv6-only filter: advanced, no rules, no records.
    TDiagram& none = AddFiltered("AdvancedFilter:0");
    const TRec tcp443{.Protocols = 2, .PortFlags = 1, .RemotePortLow = 443};
    TRec v4 = tcp443;
    v4.AddressFlags = 1;
    v4.RemoteLow = 0x0A000001;
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        // The IPv6 conditions leave AddressFlags at 0 in the common part, and so records 1 and 2
        // look alike here. What keeps them from matching any address is the part stored for the
        // same index in Rules6, checked next. Record 0 is the IPv4 address and has no such part.
        EXPECT_EQ(Host->Rules, (std::vector<std::array<uint8_t, 56>>{
                                   Bytes(v4, uint32_t(mixed.ID)),
                                   Bytes(tcp443, uint32_t(mixed.ID)),
                                   Bytes(tcp443, uint32_t(mixed.ID)),
                                   Bytes(TRec{}, uint32_t(only6.ID)),
                               }));
        // Keyed by record index. The list is again taken from its end, so fe80::1 comes before the
        // /32 prefix, which is sent as a range from its first address to its last.
        EXPECT_EQ(Host->Rules6,
                  (std::map<size_t, std::array<uint8_t, 65>>{
                      {1, part(1, v6("fe80::1"), {})},
                      {2, part(3, v6("2001:db8::"), v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"))},
                      {3, part(3, v6("2001:db8::1"), v6("2001:db8::9"))},
                  }));
    }
    // A filter without rules needs no record, so it counts nothing. One record without conditions
    // would count everything instead.
    EXPECT_EQ(Manager->CounterList->RecordsNeeded(none, *none.FilterSettings), 0);

    // Counts of the IPv6 records reach their diagram and rule like any other.
    Host->Count(2, {2, 300, 1, 70});
    Host->Count(3, {1, 100, 0, 0});
    Ticks(8);
    EXPECT_EQ(mixed.Recv, 300);
    EXPECT_EQ(mixed.Sent, 70);
    EXPECT_EQ(only6.Recv, 100);
    EXPECT_EQ(none.Recv, 0);

    // A daemon that does not know command 41 answers it with nothing: the filter is then
    // registered not at all, never with its IPv4 records alone.
    Counters().Clear();
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        // An empty reply to the IPv6 command. The filter mixes both kinds of address, so its IPv4
        // record must not stay behind in the host's table when the IPv6 ones cannot be registered.
        Host->Raw[uint8_t(capture::ControlCommand::AddRule6)] = {};
    }
    EXPECT_FALSE(Counters().AddDiagram(mixed));
    EXPECT_EQ(Counters().Count(), 0);
    std::lock_guard<std::mutex> l(Host->Lock);
    EXPECT_TRUE(Host->Rules.empty());
}

TEST_F(DriverModeTest, IPv6RecordsCountTowardsTheWholeFilterFitting) {
    ASSERT_TRUE(CreateDriver());
    QStringList addresses;
    // Alternates 32 IPv4 and 32 IPv6 addresses. The IPv6 ending is written in hexadecimal, so i =
    // 31 gives 2001:db8::20.
    for (int i = 0; i < 32; ++i)
        addresses << QStringLiteral("10.1.0.%1").arg(i + 1)
                  << QStringLiteral("2001:db8::%1").arg(i + 1, 0, 16);
    QStringList ports;
    for (int i = 0; i < 64; ++i)
        ports << QString::number(1000 + i);
    const QString filter =
        QStringLiteral("AdvancedFilter:0:ID=5|Service=0|Protocol=6|IPFilter=\"") +
        addresses.join(QLatin1Char(',')) + QStringLiteral("\"|PortRemoteFilter=") +
        ports.join(QLatin1Char(','));
    TDiagram& d = AddFiltered(filter.toLatin1().constData());
    // 64 addresses times 64 ports make 4,096 records in one shared table, half of them with an
    // IPv6 part.
    ASSERT_EQ(Counters().Count(), 4096);
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        EXPECT_EQ(Host->Rules6.size(), 2048u);
    }
    TTableResolver resolver;
    // Works on a copy and adds one address. The comma in the search text keeps 2001:db8::10 and
    // its neighbours from matching as well. With 65 addresses the filter needs 4,160 records.
    auto bigger = TFilterSettings::FromText(
        QString(filter).replace(QStringLiteral("2001:db8::1,"), QStringLiteral("2001:db8::1,::7,")),
        resolver);
    int needed = 0, free = 0;
    EXPECT_FALSE(Manager->FilterFits(d, bigger, &needed, &free));
    EXPECT_EQ(needed, 4160);
    EXPECT_EQ(free, 4096);
}

// "All adapters" counts each byte once: a tunnel's traffic is counted on the uplink that
// carries it, never on the tunnel as well.
TEST_F(DriverModeTest, AllAdaptersLeavesTunnelsOut) {
    // To the daemon wg0 looks just like ppp0, without a hardware address and with the same flag.
    // The kind in the interface table is what marks it as a tunnel. Both are added before the
    // manager is created, which reads the adapters.
    Host->Adapters.push_back({14, "wg0", {}, true});
    Source.AddRow(5, "wg0").Kind = QStringLiteral("wireguard");
    ASSERT_TRUE(CreateDriver());
    TDiagram& d = AddFiltered("SimpleFilter:0|0");
    std::lock_guard<std::mutex> l(Host->Lock);
    // A record with Adapter 0 would take in the tunnel too, so the diagram gets one record for
    // each remaining adapter instead.
    EXPECT_EQ(Host->Rules, (std::vector<std::array<uint8_t, 56>>{
                               Bytes(TRec{.Adapter = kEthId}, uint32_t(d.ID)),
                               Bytes(TRec{.Adapter = kPppId}, uint32_t(d.ID))}));
}

// The daemon's default is on: the program read a missing value as off and never told a
// running daemon about a change.
TEST_F(DriverModeTest, SocketProcessingIsOnWhenMissingAndASwitchReachesTheDaemon) {
    ASSERT_TRUE(CreateDriver());
    EXPECT_TRUE(Manager->SocketProcessingOn);
    Manager->SetSocketProcessing(false);
    const auto sent = Host->CommandsOf(capture::ControlCommand::SetSocketProcessing);
    ASSERT_EQ(sent.size(), 1u);
    // The command number 19 comes first and the new state after it, 0 for off. The other switching
    // test expects 1 in the same place.
    EXPECT_EQ(sent[0].Input, (std::vector<uint8_t>{19, 0, 0}));
    // With no value stored the setting read as on above. A stored 0 must read as off, so a missing
    // value and a zero are kept apart.
    RegWriteDWord(THiveRoot::LocalMachine, QString::fromLatin1(SettingsKey),
                  QStringLiteral("SocketProcessing"), 0);
    EXPECT_FALSE(ReadMachineSocketProcessing());
}

// As a normal user the machine hive of an installed system cannot be written: switching socket
// processing on must still reach the running daemon (command 19) and give the diagrams' records
// their services at once, so the next tick counts web only, not all traffic.
TEST_F(DriverModeTest, SocketProcessingSwitchedOnWithAReadOnlyMachineHiveTakesEffectAtOnce) {
    // A machine folder that is a file: no write can succeed there, not even root's.
    const auto blocked = Dir / "machine-readonly";
    { std::ofstream(blocked) << "x"; }
    ::setenv("SKV_MACHINE_DIR", blocked.c_str(), 1);
    Client = std::make_unique<TDriverClient>(Options);
    TEngineEnv env;
    env.Interfaces = &Source;
    env.Driver = Client.get();
    // Three states are needed: still empty if the callback was not called, false if it was called
    // and the write failed, true if the write succeeded.
    std::optional<bool> written;
    env.WriteSocketProcessing = [&written](bool on) {
        written = RegWriteDWord(THiveRoot::LocalMachine, QString::fromLatin1(SettingsKey),
                                QStringLiteral("SocketProcessing"), on ? 1 : 0);
        return *written;
    };
    Manager = TCountManager::Create(true, std::move(env));
    ASSERT_TRUE(Manager && Manager->DriverMode);
    // Assigned directly, which sends no command, so exactly one SetSocketProcessing is expected
    // after the real switch below.
    Manager->SocketProcessingOn = false; // as the daemon ran until now
    TDiagram& d = AddFiltered("SimpleFilter:1|0", "eth0");
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        ASSERT_EQ(Host->Rules, (std::vector{Bytes(TRec{.Adapter = kEthId}, uint32_t(d.ID))}));
    }
    Manager->SetSocketProcessing(true);
    // The write was tried and failed, and still the running state changes: the command is sent and
    // the record is registered again with Service 1 under the same group, without the diagram
    // being started anew.
    EXPECT_EQ(written, false);
    EXPECT_TRUE(Manager->SocketProcessingOn);
    const auto sent = Host->CommandsOf(capture::ControlCommand::SetSocketProcessing);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Input, (std::vector<uint8_t>{19, 1, 0}));
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        ASSERT_EQ(Host->Rules,
                  (std::vector{Bytes(TRec{.Adapter = kEthId, .Service = 1}, uint32_t(d.ID))}));
    }
    Host->Count(0, {3, 300, 2, 200});
    Ticks(1);
    EXPECT_EQ(d.Recv, 300);
    EXPECT_EQ(d.Sent, 200);
}

// The box about the daemon was opened inside the tick and held it until OK was pressed.
TEST_F(DriverModeTest, TheTickGoesOnWhileANoticeIsOpen) {
    Client = std::make_unique<TDriverClient>(Options);
    TEngineEnv env;
    env.Interfaces = &Source;
    env.Driver = Client.get();
    int shown = 0;
    // Stands in for a modal box. The nested loop keeps delivering events for a second, so timers
    // can fire while this call has not yet returned. If the tick were the caller, it could not run
    // again until then.
    env.ShowMessage = [&shown](const QString&) {
        ++shown;
        // A modal box: its own event loop, for a second.
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    };
    Manager = TCountManager::Create(true, std::move(env));
    ASSERT_TRUE(Manager && Manager->DriverMode);
    TDiagram& d = AddFiltered("SimpleFilter:0|0", "eth0");
    // Uses the real timer in place of Ticks, because the point is what the event loop does while
    // the box is open.
    Manager->StartTicking();
    Host->Stop();
    QEventLoop wait;
    QTimer::singleShot(1500, &wait, &QEventLoop::quit);
    wait.exec();
    Manager->StopTicking();
    EXPECT_EQ(shown, 1);
    // At five ticks a second, the 1.5 seconds hold about seven ticks. If the box held the tick up
    // for its full second, about two would remain, so five tells the two apart.
    EXPECT_GE(d.TickCount, 5); // the box was open for a second of it
}

// A connection stream of one adapter: its identifier, the records, 16 zero bytes, then the
// end (identifier 0) and resume index 0.
std::vector<uint8_t> Stream(uint32_t adapter, const std::vector<std::vector<uint8_t>>& records) {
    // Serves both kinds of record, since it copies them as they are and does not look at their
    // length. One 80-byte record gives 4 + 80 + 16 + 8 = 108 bytes.
    std::vector<uint8_t> s;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(uint8_t(v >> (8 * i)));
    };
    put32(adapter);
    for (const auto& r : records)
        s.insert(s.end(), r.begin(), r.end());
    s.insert(s.end(), 16, 0);
    put32(0);
    put32(0);
    return s;
}

// A 112-byte IPv6 record: addresses, then the fields in the 80-byte record's order.
std::vector<uint8_t> Record6(const char* remote, uint16_t remotePort, const char* local,
                             uint16_t localPort, uint64_t bytesIn, uint64_t created) {
    // The remote address takes bytes 0 to 15 and the local one 16 to 31. Fields that follow the
    // addresses sit 24 bytes later than in the 80-byte record: the remote port is at 32 instead of
    // 8 and the state at 40 instead of 16.
    std::vector<uint8_t> r(112, 0);
    ::inet_pton(AF_INET6, remote, r.data());
    ::inet_pton(AF_INET6, local, r.data() + 16);
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            r[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(32, remotePort, 4);
    put(36, localPort, 4);
    r[40] = 4; // established
    r[42] = 1; // http
    r[48] = 2; // opened from this side
    put(56, bytesIn, 8);
    // Fixed values for bytes out and, in the next line, packets in. The test looks for 77 and 5
    // again, so a shifted offset shows up.
    put(64, 77, 8);
    put(72, 5, 4);
    put(80, created, 8);
    return r;
}

TEST_F(DriverModeTest, IPv6ConnectionsComeFromTheirOwnCommandAndAnOlderDaemonGivesIPv4Only) {
    std::vector<uint8_t> v4(80, 0);
    // The address is stored low byte first, the reverse of how it is written, so these four bytes
    // read back as 0x5DB8D822.
    v4[0] = 0x22, v4[1] = 0xD8, v4[2] = 0xB8, v4[3] = 0x5D; // 93.184.216.34
    v4[4] = 5, v4[7] = 10;                                  // 10.0.0.5
    v4[8] = 80;
    v4[16] = 4;
    const uint64_t created = 133500000000000000ull;
    // ::1 begins with a zero word: only 16 zero bytes end an adapter's IPv6 records.
    const std::vector<uint8_t> v6 =
        Stream(kEthId, {Record6("2001:db8::1", 443, "fd00::5", 50000, 1234, created),
                        Record6("::1", 8080, "::1", 50001, 1, created)});
    Options.Pause = [](int) {};
    Client = std::make_unique<TDriverClient>(Options);
    ASSERT_TRUE(Client->EnsureRunning());

    struct TCase {
        const char* Name;
        bool Knows40;   // the daemon answers command 40
        bool Refuses40; // ... or answers it with an error
        bool Refuses18;
        bool Read;
        size_t Count;
    };
    // The IPv4 stream holds one connection and the IPv6 stream two, so the count shows which of
    // them were read: 3, 1, 1, 2 and 0. The call succeeds as long as either command gives a usable
    // answer and fails when both are refused.
    const TCase cases[] = {
        {"both streams", true, false, false, true, 3},
        {"an older daemon: command 40 answered empty", false, false, false, true, 1},
        {"command 40 refused", false, true, false, true, 1},
        {"no IPv4 stream", true, false, true, true, 2},
        {"neither", false, true, true, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard<std::mutex> l(Host->Lock);
            // Replaces the whole map, which also removes the IPv6 stream of the case before.
            // Without an entry, command 40 is answered as by a daemon that does not know it.
            Host->Raw = {{uint8_t(capture::ControlCommand::ListConnections), Stream(kEthId, {v4})}};
            if (c.Knows40)
                Host->Raw[uint8_t(capture::ControlCommand::ListConnections6)] = v6;
            Host->Refused.clear();
            if (c.Refuses40)
                Host->Refused.insert(uint8_t(capture::ControlCommand::ListConnections6));
            if (c.Refuses18)
                Host->Refused.insert(uint8_t(capture::ControlCommand::ListConnections));
        }
        std::vector<TDriverConnection> list;
        EXPECT_EQ(Client->GetConnectionList(list), c.Read);
        ASSERT_EQ(list.size(), c.Count);
        if (c.Count == 0)
            continue;
        if (!c.Refuses18) {
            EXPECT_FALSE(list[0].Ip6);
            EXPECT_EQ(TSocketView{list[0].Record}.RemoteAddr(), 0x5DB8D822u);
        }
        if (c.Knows40) {
            // The IPv6 connections follow the IPv4 one, so counting from the end finds them
            // whether or not the IPv4 stream was read. The second to last is 2001:db8::1 and the
            // last is ::1.
            const TDriverConnection& a = list[list.size() - 2];
            ASSERT_TRUE(a.Ip6);
            EXPECT_EQ(a.AdapterId, kEthId);
            EXPECT_EQ(IpAddressText(TIpAddress::FromV6(a.Remote6.data())),
                      QStringLiteral("2001:db8::1"));
            EXPECT_EQ(IpAddressText(TIpAddress::FromV6(a.Local6.data())),
                      QStringLiteral("fd00::5"));
            const TSocketView v{a.Record};
            // An IPv6 connection leaves the record's IPv4 address at 0 and carries its addresses
            // in Remote6 and Local6. The other fields are moved to the places of the 80-byte
            // record, so one view reads both kinds.
            EXPECT_EQ(v.RemoteAddr(), 0u);
            EXPECT_EQ(v.RemotePort(), 443);
            EXPECT_EQ(v.LocalPort(), 50000);
            EXPECT_EQ(v.State(), 4);
            EXPECT_EQ(v.Service(), 1);
            EXPECT_EQ(v.Direction(), 2);
            EXPECT_EQ(v.BytesIn(), 1234u);
            EXPECT_EQ(v.BytesOut(), 77u);
            EXPECT_EQ(v.U32(conn_record::PacketsIn), 5u);
            EXPECT_EQ(v.CreatedFileTime(), created);
            // The address ::1 starts with twelve zero bytes. Reading it back shows that a zero
            // word at the start of a record was not taken for the end of the adapter's list.
            EXPECT_EQ(IpAddressText(TIpAddress::FromV6(list.back().Remote6.data())),
                      QStringLiteral("::1"));
        }
    }
}

TEST_F(DriverModeTest, ShortNamesOfServiceClasses) {
    EXPECT_EQ(ServiceShortName(1), QStringLiteral("http"));
    EXPECT_EQ(ServiceShortName(8), QStringLiteral("domain"));
    EXPECT_EQ(ServiceShortName(255), QStringLiteral("not detected"));
    // Service 0 is what a record without a service condition carries, so it has no name. 255 is
    // different and has a text of its own.
    EXPECT_TRUE(ServiceShortName(0).isEmpty());
}

} // namespace
} // namespace skv::test
