// The adapter list, idle ageing, clearing, the ageing worker and its locks.
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace skv::capture::test {
namespace {

using namespace std::chrono_literals;

// Exercises the capture core's adapter list, connection ageing, clearing and locking through the
// shared harness. The tests send frames, move the manual clock and then look at tables, expected
// flows or counters, so idle times need no real delay. Ageing is either called directly under the
// guard or left to the worker, whose timed-out waits are stepped one by one. Control work goes
// through OpenControl and LockCounters; where both are called in one expression, their locks last
// until that statement ends.
const Endpoint kLocal{kOwnMac, Ip(10, 0, 0, 1), 40000};
const Endpoint kRemote{kPeerMac, Ip(192, 0, 2, 7), 5201};
const Endpoint kFtp{kPeerMac, Ip(192, 0, 2, 7), 21};

// Opening handshake plus one more ACK from the remote side. Afterwards the long idle limit of 200
// ticks applies; a lone SYN gets 20.
void Establish(CoreHarness& h, const Endpoint& local, const Endpoint& remote) {
    h.Send(TcpFrame(local, remote, TCP_SYN));
    h.Send(TcpFrame(remote, local, TCP_SYN | TCP_ACK));
    h.Send(TcpFrame(local, remote, TCP_ACK));
    h.Send(TcpFrame(remote, local, TCP_ACK));
}

size_t Age(CoreHarness& h) {
    return h.core.OpenControl().LockCounters().AgeConnections();
}

TEST(AdapterList, FramesOfAnUnlistedAdapterAreIgnored) {
    CoreHarness h;
    FilterRule all;
    all.protocolMask = PROTO_ALL;
    all.directionMask = DIR_ALL;
    h.AddRule(all);

    AdapterContext stray;
    stray.id = 99;
    stray.linkAddress = kOwnMac;
    const Bytes syn = TcpFrame(kLocal, kRemote, TCP_SYN);
    h.core.CountFrame(syn.data(), uint32_t(syn.size()), stray, std::nullopt, uint32_t(syn.size()));
    EXPECT_EQ(stray.connections.Size(), 0u);
    EXPECT_FALSE(stray.trafficSeen);
    EXPECT_EQ(h.Read(kTotalsIndex), TrafficCounters{});
    EXPECT_EQ(h.Read(0), TrafficCounters{});

    // Once detached, the bound adapter is a stray too, and its table was emptied.
    h.Send(syn);
    EXPECT_EQ(h.Connections(), 1u);
    h.core.DetachAdapter(*h.adapter);
    EXPECT_FALSE(h.adapter->Listed());
    EXPECT_EQ(h.adapter->connections.Size(), 0u);
    // Clears what the frame sent while still listed has counted, so the zero totals below speak
    // for the later frame alone.
    h.core.OpenControl().LockCounters().ResetAllCounters();
    h.Send(syn);
    EXPECT_EQ(h.adapter->connections.Size(), 0u);
    EXPECT_EQ(h.Read(kTotalsIndex), TrafficCounters{});
}

TEST(AdapterList, AttachRefusesDuplicatesAndOverflow) {
    CoreHarness h;
    auto same = std::make_shared<AdapterContext>();
    same->id = kAdapterId;
    EXPECT_FALSE(h.core.AttachAdapter(h.adapter));                          // already listed
    EXPECT_FALSE(h.core.AttachAdapter(same));                               // identifier in use
    EXPECT_FALSE(h.core.AttachAdapter(std::make_shared<AdapterContext>())); // identifier 0
    EXPECT_FALSE(h.core.AttachAdapter(nullptr));
    for (uint32_t id = 100; id < 100 + kMaxAdapters - 1; ++id) {
        auto a = std::make_shared<AdapterContext>();
        a->id = id;
        ASSERT_TRUE(h.core.AttachAdapter(a));
    }
    auto extra = std::make_shared<AdapterContext>();
    // An unused, non-zero number, so the refusal has to come from the full list.
    extra->id = 1;
    EXPECT_FALSE(h.core.AttachAdapter(extra));
    EXPECT_EQ(h.core.OpenControl().Adapters().size(), kMaxAdapters);
    EXPECT_EQ(h.core.OpenControl().FindAdapter(kAdapterId), h.adapter);
    EXPECT_EQ(h.core.OpenControl().FindAdapter(1), nullptr);
}

TEST(Ageing, IdleLimitsDependOnTheState) {
    struct Case {
        const char* name;
        bool established;
        uint32_t idle;
        bool survives;
    } cases[] = {
        {"established 150", true, 150, true},  {"established 200", true, 200, true},
        {"established 201", true, 201, false}, {"opening 20", false, 20, true},
        {"opening 21", false, 21, false},
    };
    for (const auto& c : cases) {
        CoreHarness h;
        if (c.established)
            Establish(h, kLocal, kRemote);
        else
            h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
        // An idle time equal to the limit still survives: removal needs more than 200 or 20 ticks.
        h.clock.AdvanceTicks(c.idle);
        EXPECT_EQ(Age(h), c.survives ? 0u : 1u) << c.name;
        EXPECT_EQ(h.Connections(), c.survives ? 1u : 0u) << c.name;
    }
}

TEST(Ageing, IdleTimeIsTheShortDistanceAcrossTheWrap) {
    // Unsigned subtraction wraps: 16 ticks from 0xFFFFFFF0 to zero and 5 more make 21.
    EXPECT_EQ(IdleTicks(5, 0xFFFFFFF0u), 21u);
    EXPECT_EQ(IdleTicks(0xFFFFFFF0u, 5), 21u); // a stamp "in the future" counts the same
    EXPECT_EQ(IdleTicks(100, 100), 0u);
    // Half the range is as far as two stamps can be apart, equally long both ways round.
    EXPECT_EQ(IdleTicks(0x80000000u, 0), 0x80000000u);
}

TEST(Ageing, SurvivorsKeepTheirListingOrder) {
    CoreHarness h;
    // Three connections in one listing chain: a zero port puts every key in chain 0.
    const Endpoint peers[] = {{kPeerMac, Ip(192, 0, 2, 7), 0},
                              {kPeerMac, Ip(192, 0, 2, 8), 0},
                              {kPeerMac, Ip(192, 0, 2, 9), 0}};
    for (const auto& p : peers)
        Establish(h, kLocal, p);
    h.clock.AdvanceTicks(100);
    h.Send(TcpFrame(kLocal, peers[0], TCP_ACK));
    h.Send(TcpFrame(kLocal, peers[1], TCP_RST)); // closed, and a reset is no activity
    h.Send(TcpFrame(kLocal, peers[2], TCP_ACK));
    // Over the 20 of the reset connection, well under the 200 of the other two.
    h.clock.AdvanceTicks(30);
    EXPECT_EQ(Age(h), 1u); // the closed one, idle 30 > 20
    std::vector<uint32_t> listed;
    h.adapter->connections.ForEach(
        [&](const ConnectionEntry& e) { listed.push_back(e.key.remoteAddress); });
    EXPECT_EQ(listed, (std::vector<uint32_t>{peers[0].ip, peers[2].ip}));
}

TEST(Ageing, ARemovedFtpConnectionTakesItsFlowAlong) {
    CoreHarness h;
    Establish(h, kLocal, kFtp);
    // FTP's PORT gives address and port as six numbers: the port is 4 * 256 + 1 = 1025, where a
    // data connection is now expected.
    h.Send(TcpFrame(kLocal, kFtp, TCP_ACK, "PORT 10,0,0,1,4,1\r\n"));
    h.Send(TcpFrame(kFtp, kLocal, TCP_RST));
    // The reset alone leaves the flow in place; ageing out the connection is what drops it.
    ASSERT_EQ(h.Flows().size(), 1u);
    h.clock.AdvanceTicks(21);
    EXPECT_EQ(Age(h), 1u);
    EXPECT_TRUE(h.Flows().empty());
}

TEST(Clearing, TablesAndFlowsGoTogether) {
    CoreHarness h;
    Establish(h, kLocal, kFtp);
    h.Send(TcpFrame(kLocal, kFtp, TCP_ACK, "PORT 10,0,0,1,4,1\r\n"));
    Establish(h, kLocal, kRemote);
    ASSERT_EQ(h.Flows().size(), 1u);
    h.core.OpenControl().LockCounters().ClearConnectionTables();
    EXPECT_EQ(h.Connections(), 0u);
    EXPECT_TRUE(h.Flows().empty());
}

TEST(Clearing, SwitchingSocketProcessingOffEmptiesTheTables) {
    CoreHarness h;
    Establish(h, kLocal, kFtp);
    h.Send(TcpFrame(kLocal, kFtp, TCP_ACK, "PORT 10,0,0,1,4,1\r\n"));
    h.core.OpenControl().LockCounters().SetSocketProcessing(0);
    EXPECT_EQ(h.Connections(), 0u);
    EXPECT_TRUE(h.Flows().empty());

    // Frames are still counted, without tracking.
    h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
    EXPECT_EQ(h.Connections(), 0u);
    // SYN and ACK of the handshake, the PORT line, and the SYN sent while tracking was off.
    EXPECT_EQ(h.Read(kTotalsIndex).packetsOut, 4u);

    h.core.OpenControl().LockCounters().SetSocketProcessing(1);
    h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
    EXPECT_EQ(h.Connections(), 1u);
}

TEST(Worker, CadenceIsOneAgeingPer150IdleWaits) {
    AgeingCadence cadence;
    for (int round = 0; round < 2; ++round) {
        // 149 waits give false and the 150th true; the second round shows that the count starts
        // over.
        for (int i = 1; i < kIdleWaitsPerAgeing; ++i)
            ASSERT_FALSE(cadence.IdleWaitElapsed()) << i;
        EXPECT_TRUE(cadence.IdleWaitElapsed());
    }
}

// Lets the waiting worker time out n times, each after 200 ms of clock time, and returns
// once it has finished the last round.
void IdleWaits(ManualCaptureClock& clock, int n) {
    for (int i = 0; i < n; ++i)
        clock.AdvanceWhenWaiting(kWorkerIdleWait);
    // Without this the last timed-out round might still be running when the caller looks. With n =
    // 0 the function just waits until the worker is parked.
    clock.WaitUntilWaiting();
}

TEST(Worker, AgesOnThe150thIdleWait) {
    CoreHarness h(1, true);
    ASSERT_TRUE(h.core.WorkerRunning());
    h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
    // The worker must be waiting before the clock jumps, or the jump would not count as its first
    // wait.
    IdleWaits(h.clock, 0);
    h.clock.AdvanceTicks(21); // idle long enough, and the first timed-out wait
    // Makes 149 waits with the jump above: the connection is past its 20 ticks but still listed.
    IdleWaits(h.clock, kIdleWaitsPerAgeing - 2);
    EXPECT_EQ(h.Connections(), 1u);
    IdleWaits(h.clock, 1);
    EXPECT_EQ(h.Connections(), 0u);
}

TEST(Worker, CountsNoWaitsWhileSocketProcessingIsOff) {
    CoreHarness h(0, true);
    IdleWaits(h.clock, 100);
    h.core.OpenControl().LockCounters().SetSocketProcessing(1);
    h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
    h.clock.AdvanceTicks(21);
    IdleWaits(h.clock, 60); // 61 counted waits: had the 100 counted, ageing would be done
    EXPECT_EQ(h.Connections(), 1u);
    IdleWaits(h.clock, kIdleWaitsPerAgeing - 61);
    EXPECT_EQ(h.Connections(), 0u);
}

TEST(Worker, DetachingTheLastAdapterStopsItWithoutDeadlock) {
    CoreHarness h(1, true);
    // Declared outside the block: the future of std::async waits in its destructor, and inside the
    // block it would be destroyed before the guard, so the wait would hold up the very detach it
    // waits for.
    std::future<void> detached;
    {
        // Hold the guard while the worker goes for it, then detach from elsewhere: the
        // worker and the detach both need the guard, and the detach joins the worker.
        auto control = h.core.OpenControl();
        IdleWaits(h.clock, 0);
        // IdleWaits does not fit here, since its closing wait would not return while the worker is
        // blocked on the guard.
        for (int i = 0; i < kIdleWaitsPerAgeing; ++i)
            h.clock.AdvanceWhenWaiting(kWorkerIdleWait);
        detached = std::async(std::launch::async, [&] { h.core.DetachAdapter(*h.adapter); });
    }
    // Returns once the detach has joined the worker; a deadlock would hang here.
    detached.get();
    EXPECT_FALSE(h.core.WorkerRunning());

    // The next adapter starts a fresh worker.
    ASSERT_TRUE(h.core.AttachAdapter(h.adapter));
    EXPECT_TRUE(h.core.WorkerRunning());
    h.Send(TcpFrame(kLocal, kRemote, TCP_SYN));
    EXPECT_EQ(h.Connections(), 1u);
}

TEST(Locking, ConcurrentFramesAndReadsLoseNothing) {
    CoreHarness h;
    auto second = std::make_shared<AdapterContext>();
    second->id = kAdapterId + 1;
    second->linkAddress = kOwnMac;
    ASSERT_TRUE(h.core.AttachAdapter(second));
    constexpr int kFrames = 2000;
    const Bytes frame = TcpFrame(kRemote, kLocal, TCP_ACK);
    auto feed = [&](AdapterContext& a) {
        for (int i = 0; i < kFrames; ++i)
            h.core.CountFrame(frame.data(), uint32_t(frame.size()), a, std::nullopt,
                              uint32_t(frame.size()));
    };
    std::thread t1(feed, std::ref(*h.adapter));
    std::thread t2(feed, std::ref(*second));
    uint64_t packets = 0;
    auto drain = [&] {
        // Sixteen bytes take the totals alone; their first word is the packets received.
        std::array<uint8_t, 16> buffer{};
        // Reading and resetting must be one step under the lock, or frames counted in between
        // would be lost.
        h.core.OpenControl().LockCounters().ReadAndResetCounters(buffer.data(), buffer.size());
        packets += GetLe32(buffer.data());
    };
    // Drains until half of the 4000 frames have been seen, so that reads compete with the feeding
    // threads; the drain after the joins gets the rest.
    while (packets < 2 * kFrames / 2)
        drain();
    t1.join();
    t2.join();
    drain();
    EXPECT_EQ(packets, 2u * kFrames);
}

} // namespace
} // namespace skv::capture::test
