// A quota tied to networks counts only while one of them is active (a scripted source).
#include "program/quota/QuotaNetworks.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

TEST(QuotaNetworks, WhichNetworksCount) {
    TQuota q;
    TActiveNetworks none;
    TActiveNetworks hotel{{"Hotel"}, {"Hotel"}, false};
    TActiveNetworks home{{"Home"}, {"Wired connection 1"}, false};
    TActiveNetworks tether{{}, {"Phone"}, true};
    EXPECT_TRUE(QuotaCountsOn(q, none)); // tied to nothing: always

    q.Networks = {"Hotel"};
    EXPECT_TRUE(QuotaCountsOn(q, hotel));
    EXPECT_FALSE(QuotaCountsOn(q, home));
    EXPECT_FALSE(QuotaCountsOn(q, none));
    EXPECT_FALSE(QuotaCountsOn(q, TActiveNetworks{{"hotel"}, {}, false})); // SSIDs are exact
    q.Networks = {"Wired connection 1"};
    EXPECT_TRUE(QuotaCountsOn(q, home)); // a connection name

    q.Networks.clear();
    q.MeteredOnly = true;
    EXPECT_TRUE(QuotaCountsOn(q, tether));
    EXPECT_FALSE(QuotaCountsOn(q, home));
}

TEST(QuotaNetworks, HotelCountsOnlyWhileActive) {
    TQuota q;
    q.Networks = {"Hotel"};
    TScriptedNetworks networks;
    TQuotaGate gate;
    // The diagram's running totals at each check, and the network then.
    struct {
        int64_t Recv, Sent;
        const char* Ssid;
        int64_t In, Out; // counted so far
    } const steps[] = {
        {100, 10, "Home", 0, 0},
        {200, 20, "Hotel", 0, 0}, // the change falls in this interval: not counted
        {500, 50, "Hotel", 300, 30},
        {900, 90, "Hotel", 700, 70},
        {1000, 100, "", 700, 70}, // left the hotel
        {2000, 200, "", 700, 70},
        {2100, 210, "Hotel", 700, 70},
        {2150, 215, "Hotel", 750, 75},
        {10, 1, "Hotel", 750, 75}, // the diagram was reset: a new starting point
        {30, 3, "Hotel", 770, 77},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Recv);
        networks.Now.Ssids = QString(s.Ssid).isEmpty() ? QStringList() : QStringList{s.Ssid};
        gate.Feed(s.Recv, s.Sent, QuotaCountsOn(q, networks.Active()));
        EXPECT_EQ(gate.In(), s.In);
        EXPECT_EQ(gate.Out(), s.Out);
    }
    gate.Restart();
    EXPECT_EQ(gate.In() + gate.Out(), 0);
    gate.Feed(40, 4, true);
    EXPECT_EQ(gate.In(), 10);
}

} // namespace
} // namespace skv
