// The engine in driver mode against the real capture daemon: zetoxd runs as root in a network
// namespace with a veth pair to a second one, real sockets talk HTTP and DNS across it, and
// the diagrams' totals must equal what an independent packet socket saw. Skipped without root.
#include "program/engine/DriverClient.h"
#include "program/engine/NetlinkSource.h"
#include "program/filters/FilterSettings.h"

#include "tests/program/engine/DaemonTraffic.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/program/filters/FilterTestResolver.h"

#include <QCoreApplication>
#include <thread>

namespace skv::test {
namespace {

using zetox::test::Eventually;

// Fixture for tests that run the engine against a live daemon. It adds the rig and the driver
// client to the base fixture, which supplies the manager, the ticks and the list of shown
// messages.
class DaemonEngineTest : public TEngineTest {
protected:
    // The rig gives its reason for not starting through the string. The skip then keeps the test
    // body from running, but TearDown still runs, with no client made yet.
    void SetUp() override {
        TEngineTest::SetUp();
        std::string skip;
        Rig.Start(skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    // The order matters: the manager works through a raw pointer to the client, so it goes first,
    // and the client goes before the rig it is connected to is stopped.
    void TearDown() override {
        Manager.reset();
        Client.reset();
        Rig.Stop();
        TEngineTest::TearDown();
    }

    // The filter is set before Start, so the diagram never counts unfiltered traffic. The
    // reference points into the manager's list, so don't use it once Manager is reset.
    TDiagram& AddFiltered(const char* filter) {
        TDiagram& d = Manager->DiagramList->Add();
        d.SetTimeInterval(1);
        TTableResolver resolver;
        d.FilterSettings = std::make_unique<TFilterSettings>(
            TFilterSettings::FromText(QString::fromLatin1(filter), resolver));
        d.Start(Manager->NextId(10));
        return d;
    }

    void Exchange() { ExchangeWebAndDns(*Rig.Mon, *Rig.Peer); }

    TDaemonRig Rig;
    std::unique_ptr<TDriverClient> Client;
};

TEST_F(DaemonEngineTest, WebAndRemotePortDiagramsCountWhatCrossedTheWire) {
    TDriverClientOptions options;
    options.SocketPath = Rig.Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode) << Rig.Daemon->Log();
    Manager->SocketProcessingOn = true;
    TDiagram& web = AddFiltered("SimpleFilter:1|0");
    TDiagram& dns = AddFiltered("AdvancedFilter:0:ID=5|Service=0|Protocol=4|PortRemoteFilter=53");
    // The tap must be open before the exchange, or it would miss packets that the diagrams count.
    TTap tap(*Rig.Mon);
    Ticks(1);
    Exchange();
    // Packets reach the engine and the tap at different moments, so each try ticks one, drains the
    // other and compares again. Requiring web.PacketsIn > 0 stops two untouched zero totals from
    // passing as a match.
    const bool settled = Eventually([&] {
        Ticks(1);
        tap.Drain();
        return web.PacketsIn > 0 && Same(web, tap.Web) && Same(dns, tap.Dns);
    });
    EXPECT_TRUE(settled) << "web " << web.Recv << "/" << web.Sent << " seen " << tap.Web.BytesIn
                         << "/" << tap.Web.BytesOut << "; dns " << dns.Recv << "/" << dns.Sent
                         << " seen " << tap.Dns.BytesIn << "/" << tap.Dns.BytesOut;
    EXPECT_GT(tap.Web.BytesIn, 3000);
    EXPECT_EQ(tap.Dns.PacketsIn, 1);
}

// Both engines see the namespace's m0: the interface table through rtnetlink, the daemon
// through its capture. The totals of an all-traffic diagram go on exactly across switches.
TEST_F(DaemonEngineTest, SwitchingEnginesBothWaysKeepsTheTotalsExact) {
    // The rtnetlink source and the tap are created inside Enter so that they belong to the
    // monitored namespace. A failed ASSERT in here leaves only the lambda.
    Rig.Mon->Enter([&] {
        TNetlinkSource netlink;
        TDriverClientOptions options;
        options.SocketPath = Rig.Daemon->ControlPath();
        Client = std::make_unique<TDriverClient>(options);
        TEngineEnv env;
        env.Interfaces = &netlink;
        env.Driver = Client.get();
        env.ShowMessage = [this](const QString& text) { Shown.push_back(text); };
        Manager = TCountManager::Create(false, std::move(env));
        ASSERT_TRUE(Manager);
        TDiagram& all = AddFiltered("SimpleFilter:0|0");
        TTap tap(*Rig.Mon);
        Ticks(1);
        // Neither side is reset between phases, so the totals are cumulative: bytes lost or
        // counted twice during a switch would keep every later phase from matching.
        const auto exchangeAndSettle = [&](const char* phase) {
            Exchange();
            EXPECT_TRUE(Eventually([&] {
                Ticks(1);
                tap.Drain();
                return Same(all, tap.All);
            })) << phase
                << ": " << all.Recv << "/" << all.Sent << " seen " << tap.All.BytesIn << "/"
                << tap.All.BytesOut;
        };
        exchangeAndSettle("standard");
        EXPECT_EQ(Manager->SetDriverMode(true).back(), QLatin1Char('g'));
        ASSERT_TRUE(Manager->DriverMode);
        exchangeAndSettle("driver");
        Manager->SetDriverMode(false);
        ASSERT_FALSE(Manager->DriverMode);
        exchangeAndSettle("standard again");
        EXPECT_GT(tap.All.PacketsIn, 20);
        EXPECT_TRUE(Shown.empty());
        // The manager still points to netlink, a local of this lambda, so it has to go before the
        // lambda returns.
        Manager.reset();
    });
}

TEST_F(DaemonEngineTest, ADaemonKilledWhileCountingIsReportedOnceAndTotalsStay) {
    TDriverClientOptions options;
    options.SocketPath = Rig.Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode);
    Manager->SocketProcessingOn = true;
    TDiagram& web = AddFiltered("SimpleFilter:1|0");
    TDiagram& all = AddFiltered("SimpleFilter:0|0");
    TTap tap(*Rig.Mon);
    Ticks(1);
    Exchange();
    // This is an ASSERT because the figures saved below mean little unless counting has worked
    // first.
    ASSERT_TRUE(Eventually([&] {
        Ticks(1);
        tap.Drain();
        return web.PacketsIn > 0 && Same(web, tap.Web);
    }));
    const int64_t recv = web.Recv;
    const int64_t allRecv = all.Recv;
    ::kill(Rig.Daemon->Pid(), SIGKILL);
    // SIGKILL takes effect asynchronously, so the process must be gone before the ticks that
    // should notice the loss.
    Rig.Daemon->Wait();
    Ticks(3);
    EXPECT_FALSE(Manager->DriverMode);
    EXPECT_TRUE(Manager->DriverAway());
    QCoreApplication::sendPostedEvents(); // the notice comes after the tick
    EXPECT_EQ(Shown.size(), 1u);
    EXPECT_EQ(web.Recv, recv);
    // The row is added and ticked before it carries traffic, so the 700 bytes arrive as growth on
    // a known interface: an allRecv of 5000 would become 5700.
    Source.AddRow(9, "m0");
    Ticks(2);
    Source.Traffic(9, 700, 300);
    Ticks(5);
    EXPECT_EQ(all.Recv, allRecv + 700); // the interface table counts on
    EXPECT_EQ(web.Recv, recv);          // but knows no services: nothing meanwhile
    // Delivers anything the later ticks may have queued, so a repeated notice would show up in the
    // count.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Shown.size(), 1u);
}

} // namespace
} // namespace skv::test
