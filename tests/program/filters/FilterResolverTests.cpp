/*
 * Checks that loading a filter cannot hang on name resolution. TBoundedResolver wraps a resolver
 * and gives host look-ups a shared time budget, read from a clock the test controls; a resolver
 * that blocks until released plays the hung server. Names that miss the budget leave their rules
 * pending, to be resolved later with another resolver. The last test asks the real system
 * databases and skips where they lack the usual entries.
 */
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"

#include "program/platform/Clock.h"
#include "tests/program/filters/FilterTestResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace skv {
namespace {

using namespace std::chrono_literals;

// A clock that a worker thread may move while the caller reads it.
class TSharedClock final : public TClock {
public:
    int64_t MonotonicMs() const override { return Ms.load(); }
    std::chrono::system_clock::time_point Now() const override { return {}; }
    // Atomic because LookupHost advances it on one thread while the bounded resolver may read it
    // on another.
    std::atomic<int64_t> Ms{1000};
};

// A resolver whose host look-ups hang until released; each call first moves the clock far
// ahead, as a hung DNS server would let it.
class TStuckResolver final : public TNameResolver {
public:
    explicit TStuckResolver(TSharedClock& clock) : FClock(clock) {}

    THostLookup LookupHost(const std::string&) override {
        Calls.fetch_add(1);
        // Moves the clock before blocking, so the caller finds its budget spent while this call
        // still hangs.
        FClock.Ms.fetch_add(60'000);
        std::unique_lock<std::mutex> hold(FLock);
        // The predicate covers a release that comes before the wait as well as spurious wake-ups.
        // FReleased is never cleared, so later calls return at once.
        FWake.wait(hold, [this] { return FReleased; });
        THostLookup r;
        r.Status = TLookupStatus::Found;
        r.Addresses = {test::Addr("10.0.0.1")};
        return r;
    }
    int LookupService(const std::string&) override { return 80; }

    void Release() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FReleased = true;
        }
        FWake.notify_all();
    }

    std::atomic<int> Calls{0};

private:
    TSharedClock& FClock;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FReleased = false;
};

TEST(FilterResolver, LoadingDoesNotWaitOnAHungResolver) {
    TSharedClock clock;
    // Shared ownership, because a look-up that still hangs may need the resolver after the caller
    // has given up on it.
    auto stuck = std::make_shared<TStuckResolver>(clock);
    TBoundedResolver bounded(stuck, kResolveBudget, clock);

    const QString text = QStringLiteral(
        "AdvancedFilter:0:ID=1|Service=0|Protocol=15|IPFilter=a.example"
        ":ID=2|Service=0|Protocol=15|IPFilter=b.example,10.0.0.5:ID=3|Service=1|Protocol=2"
        "|PortRemoteFilter=http");
    TFilterSettings filter = TFilterSettings::FromText(text, bounded);

    ASSERT_EQ(filter.RuleCount(), 3);
    EXPECT_TRUE(filter.Rules(0).MatchesNothing());
    EXPECT_TRUE(filter.Rules(1).MatchesNothing());
    EXPECT_FALSE(filter.Rules(2).MatchesNothing()); // service names pass straight through
    EXPECT_EQ(filter.ToText(), text);
    // Only a.example reached the resolver. b.example came after the budget was gone, and http is a
    // service look-up, which is not counted here.
    EXPECT_EQ(stuck->Calls.load(), 1) << "after the budget is spent no look-up starts";

    stuck->Release(); // the worker finishes in the background and its answer is dropped

    test::TTableResolver later;
    later.Hosts["a.example"] = {test::Addr("10.0.0.1")};
    later.Hosts["b.example"] = {test::Addr("10.0.0.2")};
    EXPECT_TRUE(filter.ResolvePending(later));
    EXPECT_EQ(filter.Rules(1).IPFilter->Entries().size(), 2u);
}

TEST(FilterResolver, BoundedResolverPassesTimelyAnswersThrough) {
    TSharedClock clock;
    auto table = std::make_shared<test::TTableResolver>();
    TBoundedResolver bounded(table, kResolveBudget, clock);
    const THostLookup found = bounded.LookupHost("abc");
    EXPECT_EQ(found.Status, TLookupStatus::Found);
    EXPECT_EQ(found.Addresses,
              (std::vector<uint32_t>{test::Addr("10.1.1.1"), test::Addr("10.1.1.2")}));
    EXPECT_EQ(bounded.LookupHost("nosuch").Status, TLookupStatus::NotFound);
    EXPECT_EQ(bounded.LookupService("ftp"), 21);

    // Uses up the budget exactly. "abc" was answered before but now times out, so earlier answers
    // are not reused, and the count stays at the two look-ups made in time, "abc" and "nosuch".
    clock.Ms += kResolveBudget.count();
    EXPECT_EQ(bounded.LookupHost("abc").Status, TLookupStatus::TimedOut);
    EXPECT_EQ(table->HostLookups, 2);
}

// The system databases, where this machine has the usual entries.
TEST(FilterResolver, SystemResolverAnswersInTheRightByteOrder) {
    TSystemResolver system;
    if (system.LookupService("http") == 0)
        GTEST_SKIP() << "no services database";
    EXPECT_EQ(system.LookupService("http"), 80);
    EXPECT_EQ(system.LookupService("HTTP"), 80);
    EXPECT_EQ(system.LookupService("nosuchservicename"), 0);

    const THostLookup local = system.LookupHost("localhost");
    if (local.Status != TLookupStatus::Found)
        GTEST_SKIP() << "localhost does not resolve here";
    // inet_addr yields network byte order, the order that filter entries hold, so an address in
    // host order would not be found on a little-endian machine.
    EXPECT_NE(std::find(local.Addresses.begin(), local.Addresses.end(), inet_addr("127.0.0.1")),
              local.Addresses.end());
}

} // namespace
} // namespace skv
