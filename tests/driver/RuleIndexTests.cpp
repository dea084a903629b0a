// The rule index against the plain walk over every rule: two cores, one matching through
// the index and one offering each frame to every rule, see the same frames and the same rule
// changes and must answer the same counters, to the byte.
#include "tests/driver/CoreHarness.h"
#include "tests/driver/PcapReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace skv::capture::test {
namespace {

// Feeds the same random frames, rule changes and clock ticks to two capture cores that differ in
// how they match rules, then compares their counter records. A generator draws conditions and
// frames from the same small pools, so that matches are frequent, and a fixed seed makes a run
// repeatable. Random values are drawn before they are handed to both cores, or drawn again from an
// equal seed, since one differing draw would make the cores disagree for no fault of the index.
// Each comparison also resets the counters, so it covers what was counted since the one before.
// Further tests pin down group skipping and the fall back to the plain walk when the index
// outgrows its budget.
constexpr uint32_t kSecondAdapterId = 8;
constexpr LinkAddress kSecondMac{0x02, 0, 0, 0, 0, 0x09};
constexpr LinkAddress kGatewayMac{0x02, 0, 0, 0, 0, 0x02};

// Addresses and ports the frames use, so that random conditions hit them.
const uint32_t kAddresses[] = {
    Ip(192, 0, 2, 10), Ip(198, 51, 100, 7), Ip(198, 51, 100, 200), Ip(203, 0, 113, 9),
    Ip(192, 0, 2, 20), Ip(10, 0, 0, 1),     Ip(192, 0, 2, 255),    0};
// 0 and 65535 are here for the ends of the port range, and 40000 is also the port that the PORT
// payload in RandomFrame announces.
const uint16_t kPorts[] = {80, 443, 53, 21, 20, 554, 6970, 138, 445, 25000, 40000, 0, 65535};
const LinkAddress kMacs[] = {kOwnMac, kGatewayMac, kOtherMac, kSecondMac, kBroadcastMac};

// Two cores that must agree: [0] matches through the rule index, [1] walks every rule.
struct Twins {
    // The second adapter is created here but not attached; SetSecondListed does that later, so
    // both cores start with one adapter listed.
    Twins() {
        for (int i = 0; i < 2; ++i) {
            CaptureOptions options = TestOptions();
            options.ruleMatching = i == 0 ? RuleMatching::Indexed : RuleMatching::Scan;
            cores[i] = std::make_unique<CaptureCore>(clocks[i], options);
            first[i] = Adapter(kAdapterId, kOwnMac);
            second[i] = Adapter(kSecondAdapterId, kSecondMac);
            cores[i]->AttachAdapter(first[i]);
        }
    }
    // Each core needs adapter contexts of its own, because the rule index is kept in the context:
    // sharing one would let the scanning core and the indexed core work on the same state.
    static std::shared_ptr<AdapterContext> Adapter(uint32_t id, const LinkAddress& mac) {
        auto a = std::make_shared<AdapterContext>();
        a->id = id;
        a->linkAddress = mac;
        return a;
    }
    // Calls f once per core, so f must do the same thing both times: draw random values before the
    // call and capture them. The control and the counter lock are released at the end of each
    // pass, before the other core is opened.
    template <class F> void Both(F&& f) {
        for (int i = 0; i < 2; ++i) {
            auto control = cores[i]->OpenControl();
            auto counters = control.LockCounters();
            f(counters);
        }
    }
    void Send(const uint8_t* bytes, uint32_t captured, uint32_t length, bool toSecond = false,
              std::optional<uint8_t> direction = std::nullopt) {
        for (int i = 0; i < 2; ++i)
            cores[i]->CountFrame(bytes, captured, toSecond ? *second[i] : *first[i], direction,
                                 length);
    }
    void Send(const Bytes& frame, bool toSecond = false,
              std::optional<uint8_t> direction = std::nullopt) {
        Send(frame.data(), uint32_t(frame.size()), uint32_t(frame.size()), toSecond, direction);
    }
    void SetSecondListed(bool listed) {
        for (int i = 0; i < 2; ++i) {
            if (listed)
                cores[i]->AttachAdapter(second[i]);
            else
                cores[i]->DetachAdapter(*second[i]);
        }
    }
    // Both clocks move together; otherwise activity times and ageing would differ between the
    // cores.
    void Tick() {
        for (auto& c : clocks)
            c.AdvanceTicks(1);
    }
    // Reads and resets every counter of both cores and expects the same bytes.
    void ExpectSameCounters(const std::string& where) {
        // The buffer has room for kMaxRules rule records and one more ahead of them; the second
        // resize trims it to the size the core reports. The assertions below leave only this
        // method, so a caller that must stop has to check HasFatalFailure itself.
        Bytes answers[2];
        for (int i = 0; i < 2; ++i) {
            answers[i].resize((kMaxRules + 1) * kCountersRecordSize);
            answers[i].resize(cores[i]->OpenControl().LockCounters().ReadAndResetCounters(
                answers[i].data(), answers[i].size()));
        }
        // Equal sizes come first because the comparison below walks the second answer by the
        // length of the first.
        ASSERT_EQ(answers[0].size(), answers[1].size()) << where;
        for (size_t at = 0; at < answers[0].size(); at += kCountersRecordSize)
            ASSERT_TRUE(std::equal(answers[0].begin() + long(at),
                                   answers[0].begin() + long(at + kCountersRecordSize),
                                   answers[1].begin() + long(at)))
                << where << ": record " << at / kCountersRecordSize;
        // Starts after record 0, which belongs to no rule. One core's answer is enough, as both
        // are equal by now.
        for (size_t at = kCountersRecordSize; at < answers[0].size(); ++at)
            countedBytes += answers[0][at] != 0 ? 1 : 0;
    }

    // The clocks are declared ahead of the cores that are built on them, so they are destroyed
    // after them.
    ManualCaptureClock clocks[2];
    std::unique_ptr<CaptureCore> cores[2];
    std::shared_ptr<AdapterContext> first[2];
    std::shared_ptr<AdapterContext> second[2];
    size_t countedBytes = 0; // non-zero bytes in rule records read so far
};

// Rules with every kind of condition, drawn mostly from values the frames carry, in groups
// that are usually contiguous and sometimes not.
class RuleGenerator {
public:
    // The same seed gives the same rules within one standard library;
    // std::uniform_int_distribution may produce another sequence in a different one.
    explicit RuleGenerator(uint32_t seed) : rng_(seed) {}

    FilterRule Next() {
        FilterRule r;
        // Repeated values act as weights: half of the rules get 0, a quarter the first adapter, an
        // eighth the second, and an eighth get 99, which no adapter here has.
        r.adapter = Choose<uint32_t>({0, 0, 0, 0, kAdapterId, kAdapterId, kSecondAdapterId, 99});
        // The random branch can give 0, a mask that matches no protocol, so rules that never count
        // are covered too.
        r.protocolMask = Chance(15) ? uint8_t(Below(16))
                                    : Choose<uint8_t>({0x0F, 0x0F, 0x02, 0x04, 0x01, 0x08, 0x06});
        r.directionMask = Chance(20) ? uint8_t(Below(32))
                                     : Choose<uint8_t>({0x1F, 0x1F, 0x01, 0x02, 0x04, 0x08, 0x10});
        if (Chance(10)) {
            r.linkAddressFlags = uint8_t(1 + Below(3));
            r.linkAddress1 = Pick(kMacs);
            r.linkAddress2 = Pick(kMacs);
        }
        if (Chance(35)) {
            r.addressFlags = Choose<uint8_t>({0x01, 0x03, 0x10, 0x30, 0x11, 0x33, 0x02, 0x20});
            // The ranges are filled whatever the flags say, so a core that looked at a range its
            // flags leave out would show up as a difference.
            Range(r.remoteAddressLow, r.remoteAddressHigh, kAddresses);
            Range(r.localAddressLow, r.localAddressHigh, kAddresses);
        }
        if (Chance(35)) {
            r.portFlags = Choose<uint8_t>({0x01, 0x03, 0x10, 0x30, 0x33, 0x02, 0x20, 0x40});
            Range(r.remotePortLow, r.remotePortHigh, kPorts);
            Range(r.localPortLow, r.localPortHigh, kPorts);
        }
        if (Chance(50))
            r.serviceClass = Chance(90) ? uint8_t(1 + Below(12))
                                        : Choose<uint8_t>({13, 100, 127, 128, 200, 255});
        if (Chance(12)) {
            r.excludeFlag = Chance(80) ? 1 : 2; // only 1 excludes
            r.excludedAddress = Pick(kAddresses);
        }
        // Groups: a run of the same group, a fresh one, none, or an earlier one again.
        if (Chance(20))
            group_ = 0;
        else if (Chance(10) && lastGroups_ > 1)
            group_ = 1 + Below(lastGroups_);
        else if (group_ == 0 || Chance(50))
            group_ = ++lastGroups_;
        // If no branch above fired, group_ still holds the previous rule's group, which is how
        // runs form. Once more than one group exists, the odds after a grouped rule are 20% for
        // group 0, 8% for an earlier group, 36% for a fresh one and 36% for staying.
        r.group = group_;
        return r;
    }

    // n must be at least 1: for 0 the upper bound wraps round to the largest uint32_t. Callers
    // that pick a rule index pass the rule count plus one, which also keeps this true for an empty
    // list.
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    // Listing a value twice doubles its chance. The list must not be empty.
    template <class T> T Choose(std::initializer_list<T> values) {
        return *(values.begin() + Below(uint32_t(values.size())));
    }
    template <class T, size_t N> T Pick(const T (&values)[N]) { return values[Below(N)]; }

private:
    // Some ranges stay upside down on purpose: drawing 443 and then 80 gives 80 to 443 in seven
    // cases of ten and otherwise leaves low above high, which both cores must treat alike. A fifth
    // are then narrowed to a single value.
    template <class T, class U, size_t N> void Range(T& low, T& high, const U (&pool)[N]) {
        low = T(Pick(pool));
        high = T(Pick(pool));
        if (Chance(70) && low > high)
            std::swap(low, high);
        if (Chance(20))
            high = low;
    }

    std::mt19937 rng_;
    uint32_t group_ = 0;
    // The highest group number handed out so far; a fresh group is one above it.
    uint32_t lastGroups_ = 0;
};

// One connection that carries payload no keyword names, so that it ends "not detected".
const Endpoint kQuietLocal{kOwnMac, Ip(192, 0, 2, 10), 40000};
// Port 5201 is not in kPorts, so no random frame can reset or close this connection.
const Endpoint kQuietRemote{kGatewayMac, Ip(198, 51, 100, 7), 5201};

void OpenQuietConnection(Twins& t) {
    t.Send(TcpFrame(kQuietLocal, kQuietRemote, TCP_SYN));
    t.Send(TcpFrame(kQuietRemote, kQuietLocal, TCP_SYN | TCP_ACK));
    t.Send(TcpFrame(kQuietLocal, kQuietRemote, TCP_ACK));
}

// Frames of every kind between the pools' stations, with payloads that give TCP connections
// their classes and announce flows.
Bytes RandomFrame(RuleGenerator& g) {
    if (g.Chance(10))
        return g.Chance(50) ? TcpFrame(kQuietLocal, kQuietRemote, TCP_ACK, "zzzz")
                            : TcpFrame(kQuietRemote, kQuietLocal, TCP_ACK, "yyyy");
    // A braced list is evaluated left to right, so the three draws happen in a fixed order.
    const Endpoint a{g.Pick(kMacs), g.Pick(kAddresses), g.Pick(kPorts)};
    Endpoint b{g.Pick(kMacs), g.Pick(kAddresses), g.Pick(kPorts)};
    if (g.Chance(50))
        b.mac = kOwnMac; // most traffic is this machine's
    const Endpoint& from = g.Chance(50) ? a : b;
    const Endpoint& to = &from == &a ? b : a;
    // The empty payload is listed twice to make bare segments more common. The entry with zero
    // bytes is built with its length, 5, because a plain literal would end at the first zero. The
    // PORT text announces 156 * 256 + 64 = 40000, a pool port, so later frames can hit that flow.
    static const std::string kPayloads[] = {"",
                                            "",
                                            "GET / HTTP/1.1\r\n",
                                            "+OK ready\r\n",
                                            std::string("\x16\x03\x00\x00\x10", 5),
                                            "DESCRIBE rtsp://x RTSP/1.0\r\n",
                                            "227 Entering Passive Mode (198,51,100,7,4,1)\r\n",
                                            "PORT 192,0,2,10,156,64\r\n",
                                            "random bytes"};
    // Half of the draws fall through to TCP; the five other kinds get a tenth each.
    switch (g.Below(10)) {
    case 0:
        return UdpFrame(from, to, Bytes(g.Below(64)));
    case 1:
        return IcmpFrame(from, to);
    case 2:
        return ArpFrame(from.mac);
    case 3:
        // The EtherTypes of IPv6 and of a VLAN tag: frames whose payload is not plain IPv4.
        return Ethernet(to.mac, from.mac, uint16_t(g.Choose<int>({0x86DD, 0x8100})), Bytes(40));
    case 4:
        // IP protocol 47 is neither TCP, UDP nor ICMP, so this is an IPv4 packet without ports.
        return Ethernet(to.mac, from.mac, 0x0800, Ipv4(from.ip, to.ip, 47, Bytes(20)));
    default:
        return TcpFrame(from, to,
                        g.Choose<uint8_t>({TCP_SYN, TCP_SYN | TCP_ACK, TCP_ACK, TCP_PSH | TCP_ACK,
                                           TCP_FIN | TCP_ACK, TCP_RST}),
                        g.Pick(kPayloads));
    }
}

// One rule change, reset or read, the same on both cores.
void RandomOperation(Twins& t, RuleGenerator& g, size_t& rules, bool& secondListed) {
    switch (g.Below(8)) {
    case 0:
    case 1: {
        const FilterRule r = g.Next();
        t.Both([&](CaptureCore::Counters& c) { c.AddRule(r); });
        ++rules;
        break;
    }
    case 2: {
        // The index may be one past the last rule, which must be refused alike by both cores. With
        // 5 rules the draw is 0 to 5, and 5 leaves the local count as it is.
        const uint32_t index = g.Below(uint32_t(rules + 1));
        t.Both([&](CaptureCore::Counters& c) { c.RemoveRule(index); });
        rules -= index < rules ? 1 : 0;
        break;
    }
    case 3: {
        const uint32_t value = g.Below(2);
        t.Both([&](CaptureCore::Counters& c) { c.SetSocketProcessing(value); });
        break;
    }
    case 4: {
        const uint32_t index = g.Chance(30) ? kTotalsIndex : g.Below(uint32_t(rules + 1));
        t.Both([&](CaptureCore::Counters& c) { c.ResetCounters(index); });
        break;
    }
    case 5:
        secondListed = !secondListed;
        t.SetSecondListed(secondListed);
        break;
    case 6:
        t.Both([&](CaptureCore::Counters& c) { c.AgeConnections(); });
        break;
    default:
        t.ExpectSameCounters("during the run");
        break;
    }
}

// Each seed starts with 5 to 64 rules and runs 3000 steps, of which about 60 are rule changes,
// resets or reads and the others send one frame.
TEST(RuleIndex, CountsExactlyWhatWalkingEveryRuleCounts) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Twins t;
        RuleGenerator g(seed);
        size_t rules = 0;
        const size_t initial = 5 + g.Below(60);
        for (; rules < initial; ++rules) {
            const FilterRule r = g.Next();
            t.Both([&](CaptureCore::Counters& c) { c.AddRule(r); });
        }
        bool secondListed = false;
        for (int step = 0; step < 3000; ++step) {
            if (step % 500 == 0)
                OpenQuietConnection(t);
            if (g.Chance(2)) {
                RandomOperation(t, g, rules, secondListed);
                // A failed ASSERT inside a helper returns from the helper only; without this check
                // the run would go on with cores already known to differ.
                if (::testing::Test::HasFatalFailure())
                    return;
                continue;
            }
            if (g.Chance(5))
                t.Tick();
            const Bytes frame = RandomFrame(g);
            // Now and then a direction that classification never gives.
            std::optional<uint8_t> direction;
            if (g.Chance(3))
                direction = g.Choose<uint8_t>({0x00, 0x03, 0x20, 0x01, 0x02});
            t.Send(frame, secondListed && g.Chance(30), direction);
        }
        t.ExpectSameCounters("at the end");
        if (::testing::Test::HasFatalFailure())
            return;
        // Two cores that count nothing would agree as well, so agreement alone proves little.
        EXPECT_GT(t.countedBytes, 0u); // the rules did count
    }
}

// A rule is skipped when the last rule that matched has the same non-zero group. The port 80 frame
// counts in rules 0, 2 and 3, the port 81 frame in rules 1, 2 and 3, and rule 5 is skipped both
// times because rule 3 matched last.
TEST(RuleIndex, KeepsTheGroupRuleWhereGroupsAreNotContiguous) {
    Twins t;
    auto all = [](uint32_t group, uint8_t protocols = PROTO_ALL) {
        FilterRule r;
        r.protocolMask = protocols;
        r.directionMask = DIR_ALL;
        r.group = group;
        return r;
    };
    FilterRule web = all(7, PROTO_TCP);
    web.portFlags = 0x01;
    web.remotePortLow = 80;
    t.Both([&](CaptureCore::Counters& c) {
        c.AddRule(web);       // 0: group 7, port 80 only
        c.AddRule(all(7));    // 1: skipped when rule 0 matched
        c.AddRule(all(0));    // 2: group 0
        c.AddRule(all(7));    // 3: counts again after the group-0 match
        c.AddRule(all(9, 0)); // 4: matches nothing
        c.AddRule(all(7));    // 5: skipped: rule 3 matched last
    });
    const Endpoint local{kOwnMac, Ip(10, 0, 0, 1), 40000};
    t.Send(TcpFrame(local, {kGatewayMac, Ip(192, 0, 2, 7), 80}, TCP_ACK));
    t.Send(TcpFrame(local, {kGatewayMac, Ip(192, 0, 2, 7), 81}, TCP_ACK));
    t.Send(Padded(ArpFrame(kGatewayMac)));
    // Reads the indexed core only; the comparison at the end extends the result to the scanning
    // one, and must come last because it resets the counters.
    auto read = [&](uint32_t i) {
        return t.cores[0]->OpenControl().LockCounters().ReadCounters(i);
    };
    EXPECT_EQ(read(0)->packetsOut, 1u);
    EXPECT_EQ(read(1)->packetsOut, 1u);
    EXPECT_EQ(read(2)->packetsOut, 2u);
    EXPECT_EQ(read(3)->packetsOut, 2u);
    EXPECT_EQ(read(5)->packetsOut, 0u);
    EXPECT_EQ(read(1)->packetsIn + read(2)->packetsIn + read(3)->packetsIn, 0u); // a broadcast
    t.ExpectSameCounters("groups");
}

TEST(RuleIndex, ARuleListBeyondTheBudgetIsWalkedRuleByRule) {
    Twins t;
    RuleGenerator g(7);
    // Rules for every frame take the most entries: 224 each.
    FilterRule everything;
    everything.protocolMask = PROTO_ALL;
    everything.directionMask = DIR_ALL;
    // Rounded down, so this many rules fit even if each takes the full 224 entries.
    const size_t fit = kMaxRuleIndexEntries / 224;
    auto add = [&](const FilterRule& r) {
        t.Both([&](CaptureCore::Counters& c) { c.AddRule(r); });
    };
    for (size_t i = 0; i < fit; ++i)
        add(i % 100 == 0 ? g.Next() : everything);
    // Opens the control and takes the counter lock before looking at the index, as a rule change
    // does.
    auto indexed = [&] {
        auto control = t.cores[0]->OpenControl();
        auto counters = control.LockCounters();
        return t.first[0]->ruleIndex.Valid();
    };
    ASSERT_TRUE(indexed());
    // The random rules above may take fewer than 224 entries, so a single rule more need not pass
    // the budget; thirty leave a margin.
    for (size_t i = 0; i < 30; ++i)
        add(everything);
    EXPECT_FALSE(indexed());
    for (int n = 0; n < 300; ++n)
        t.Send(RandomFrame(g));
    t.ExpectSameCounters("beyond the budget");

    // Fewer rules, and the index is back.
    for (size_t i = fit + 30; i-- > fit;)
        t.Both([&](CaptureCore::Counters& c) { c.RemoveRule(uint32_t(i)); });
    // The removal ran from the highest index down to fit, so no remaining rule changed its index,
    // and the list is as long as when it was first indexed.
    EXPECT_TRUE(indexed());
    for (int n = 0; n < 300; ++n)
        t.Send(RandomFrame(g));
    t.ExpectSameCounters("within the budget again");
    EXPECT_GT(t.countedBytes, 0u);
}

// The reference capture of the benchmarks, if the build wrote one.
TEST(RuleIndex, TheReferenceCaptureCountsTheSameEitherWay) {
#ifndef SKV_REFERENCE_PCAP
    GTEST_SKIP() << "no reference capture generator in this build";
#else
    PcapCapture capture;
    if (!ReadPcapFile(SKV_REFERENCE_PCAP, capture))
        GTEST_SKIP() << "cannot read " << SKV_REFERENCE_PCAP;
    for (uint32_t seed : {101u, 202u}) {
        SCOPED_TRACE(seed);
        Twins t;
        // The lambda runs once per core, so the generator is created inside it: one declared
        // outside would give the second core the next 48 rules instead of the same ones.
        t.Both([&](CaptureCore::Counters& c) {
            RuleGenerator same(seed);
            for (int i = 0; i < 48; ++i)
                c.AddRule(same.Next());
        });
        for (size_t n = 0; n < capture.frames.size(); ++n) {
            const auto& f = capture.frames[n];
            t.Send(capture.Data(f), f.captured, f.length);
            // Compares after frames 49999, 99999 and so on, which narrows a difference down to a
            // stretch of 50000 frames; the comparison after the loop covers the rest.
            if (n % 50000 == 49999) {
                t.Tick();
                t.ExpectSameCounters("frame " + std::to_string(n));
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
        t.ExpectSameCounters("at the end");
        EXPECT_GT(t.countedBytes, 0u);
    }
#endif
}

} // namespace
} // namespace skv::capture::test
