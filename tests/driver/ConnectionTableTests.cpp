// The connection table under load and attack: its limit, keys chosen to collide, the memory
// ageing gives back, and the keyed hash itself.
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace skv::capture::test {
namespace {

const Endpoint kLocal{kOwnMac, Ip(10, 0, 0, 1), 80};

// A SYN to this machine's web port from the n-th of many sources.
Bytes SynFrom(uint32_t n) {
    const Endpoint source{kPeerMac, Ip(198, 18, 0, 0) + (n >> 8), uint16_t(1024 + (n & 0xFF))};
    return TcpFrame(source, kLocal, TCP_SYN);
}

FilterRule WebRule() {
    FilterRule r;
    r.protocolMask = PROTO_TCP;
    r.directionMask = DIR_ALL;
    r.serviceClass = service::Http;
    return r;
}

size_t AgeAll(CoreHarness& h) {
    return h.core.OpenControl().LockCounters().AgeConnections();
}

TEST(ConnectionLimit, BeyondTheLimitAConnectionIsCountedButNotTracked) {
    CoreHarness h;
    h.AddRule(WebRule());
    for (uint32_t n = 0; n < kDefaultMaxConnections; ++n)
        h.Send(SynFrom(n));
    ASSERT_EQ(h.Connections(), kDefaultMaxConnections);

    // The 65,537th: counted under its port class, remembered nowhere.
    const Bytes extra = SynFrom(uint32_t(kDefaultMaxConnections));
    h.Send(extra);
    EXPECT_EQ(h.Connections(), kDefaultMaxConnections);
    EXPECT_EQ(h.Read(0).packetsIn, kDefaultMaxConnections + 1);
    const Endpoint extraSource{kPeerMac, Ip(198, 18, 1, 0), 1024};
    EXPECT_FALSE(h.Entry(extraSource, kLocal).has_value());
    // Its later segments find no entry either, and still count as web traffic.
    h.Send(TcpFrame(extraSource, kLocal, TCP_ACK, "GET / HTTP/1.1\r\n"));
    EXPECT_EQ(h.Read(0).packetsIn, kDefaultMaxConnections + 2);
    EXPECT_EQ(h.Connections(), kDefaultMaxConnections);

    // Ageing frees the room and the memory; the next connection is tracked again.
    const size_t full = h.adapter->connections.MemoryBytes();
    h.clock.AdvanceTicks(kOtherIdleTicks + 1);
    EXPECT_EQ(AgeAll(h), kDefaultMaxConnections);
    EXPECT_EQ(h.adapter->connections.MemoryBytes(), 0u);
    EXPECT_GT(full, 0u);
    h.Send(extra);
    EXPECT_EQ(h.Connections(), 1u);
    EXPECT_TRUE(h.Entry(extraSource, kLocal).has_value());
}

TEST(ConnectionLimit, PartialAgeingMakesRoomAndKeepsTheRest) {
    CaptureOptions options = TestOptions();
    options.maxConnections = 3;
    CoreHarness h(options);
    for (uint32_t n = 0; n < 4; ++n)
        h.Send(SynFrom(n));
    EXPECT_EQ(h.Connections(), 3u);

    h.clock.AdvanceTicks(kOtherIdleTicks);
    h.Send(TcpFrame({kPeerMac, Ip(198, 18, 0, 0), 1025}, kLocal, TCP_ACK)); // source 1 lives on
    h.clock.AdvanceTicks(1);
    EXPECT_EQ(AgeAll(h), 2u);
    EXPECT_TRUE(h.Entry({kPeerMac, Ip(198, 18, 0, 0), 1025}, kLocal).has_value());
    h.Send(SynFrom(3));
    h.Send(SynFrom(4));
    h.Send(SynFrom(5));
    EXPECT_EQ(h.Connections(), 3u);
    EXPECT_TRUE(h.Entry({kPeerMac, Ip(198, 18, 0, 0), 1028}, kLocal).has_value());
    EXPECT_FALSE(h.Entry({kPeerMac, Ip(198, 18, 0, 0), 1029}, kLocal).has_value());
}

TEST(ConnectionLimit, ShrinkingKeepsEveryEntryFindableInListingOrder) {
    // Many connections, most of them aged out from all over the table: the survivors move
    // into the freed slots, and both the index and the listing order must follow them.
    ConnectionTable table;
    table.Configure(kTestHashKey, kDefaultMaxConnections);
    ExpectedFlowList flows;
    std::vector<ConnectionKey> keys;
    for (uint32_t n = 0; n < 5000; ++n) {
        ConnectionEntry e;
        e.key = {Ip(198, 18, 0, 0) + n * 7, Ip(10, 0, 0, 1), 1024 + n % 3000, 80};
        e.lastActivity = n % 5 == 0 ? 100 : 0; // every fifth one stays
        ASSERT_TRUE(table.Append(e));
        keys.push_back(e.key);
    }
    std::vector<ConnectionKey> listedBefore;
    for (const auto& e : table)
        if (e.lastActivity == 100)
            listedBefore.push_back(e.key);
    const size_t before = table.MemoryBytes();

    EXPECT_EQ(table.Age(100 + kOtherIdleTicks, flows), 4000u);
    EXPECT_EQ(table.Size(), 1000u);
    EXPECT_LT(table.MemoryBytes(), before / 3);
    for (uint32_t n = 0; n < keys.size(); ++n)
        EXPECT_EQ(table.Find(keys[n]) != nullptr, n % 5 == 0) << n;
    std::vector<ConnectionKey> listedAfter;
    for (const auto& e : table)
        listedAfter.push_back(e.key);
    EXPECT_EQ(listedAfter, listedBefore);
}

// Keys a peer can choose so that the product of the four key fields is the same for all
// of them: a zero remote port, a zero remote address, or factors of one number.
std::vector<ConnectionKey> HostileKeys() {
    std::vector<ConnectionKey> keys;
    const uint32_t local = Ip(10, 0, 0, 1);
    for (uint32_t n = 1; n <= 5000; ++n)
        keys.push_back({Ip(198, 18, 0, 0) + n, local, 0, 80});
    for (uint32_t n = 1; n <= 5000; ++n)
        keys.push_back({0, local, n, 80});
    // remote address × remote port = 720,720 and local × local port = 2 × 720,720.
    constexpr uint32_t kProduct = 720720;
    for (uint32_t a = 1; a <= kProduct; ++a) {
        if (kProduct % a != 0 || kProduct / a > 0xFFFF)
            continue;
        for (uint32_t p = 1; p <= 24; ++p)
            if ((2 * kProduct) % p == 0)
                keys.push_back({a, 2 * kProduct / p, kProduct / a, p});
    }
    return keys;
}

TEST(HostileKeys, LookupsStayWithinAFewProbes) {
    const auto keys = HostileKeys();
    ASSERT_GT(keys.size(), 12000u);
    // Each family collides completely under the product.
    std::set<size_t> chains;
    for (const auto& k : keys)
        chains.insert(ConnectionTable::ListingChainOf(k));
    EXPECT_EQ(chains.size(), 2u);

    ConnectionTable table;
    table.Configure(kTestHashKey, kDefaultMaxConnections);
    for (const auto& k : keys) {
        ConnectionEntry e;
        e.key = k;
        ASSERT_TRUE(table.Append(e));
    }
    size_t total = 0;
    size_t worst = 0;
    for (const auto& k : keys) {
        ASSERT_NE(table.Find(k), nullptr);
        const size_t probes = table.Probes(k);
        total += probes;
        worst = std::max(worst, probes);
    }
    EXPECT_LE(double(total) / double(keys.size()), 2.0);
    EXPECT_LE(worst, 32u);
    // A miss ends as quickly.
    for (uint32_t n = 1; n <= 1000; ++n)
        EXPECT_LE(table.Probes({0, Ip(10, 0, 0, 1), 0, n}), 32u) << n;
}

TEST(HostileKeys, TheHashIsSipHash13UnderTheGivenKey) {
    // Values from an independent SipHash-1-3 of the bytes 00..0F under two keys.
    const uint64_t m0 = 0x0706050403020100, m1 = 0x0F0E0D0C0B0A0908;
    EXPECT_EQ(SipHash13({0, 0}, m0, m1), uint64_t(-8542738587087157833LL));
    EXPECT_EQ(SipHash13({0xAED66CE184BE2329, 0xEBE9BBF1F1499052}, m0, m1), 1362851826532315138ULL);
    // Two cores draw different keys.
    EXPECT_NE(RandomHashKey(), RandomHashKey());
}

} // namespace
} // namespace skv::capture::test
