// A running diagram in driver mode whose settings are taken over from an edited copy (the
// properties dialog's OK): the counter list keeps counting into the same rule objects.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/DriverClient.h"
#include "program/filters/FilterSettings.h"

#include "tests/program/engine/EngineFixture.h"
#include "tests/program/engine/FakeControlHost.h"
#include "tests/program/filters/FilterTestResolver.h"

namespace skv::test {
namespace {

class LiveEditTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        Host = std::make_unique<TFakeControlHost>(Dir / "control");
        Host->Adapters = {{11, "eth0", {0x02, 0, 0, 0, 0, 0x01}, false}};
        Source.AddRow(2, "eth0");
        Options.SocketPath = (Dir / "control").string();
        Options.Pause = [](int) {};
        Options.NetworkSettleMs = 0;
    }
    void TearDown() override {
        Manager.reset();
        Client.reset();
        Host.reset();
        TEngineTest::TearDown();
    }

    TDriverClientOptions Options;
    std::unique_ptr<TFakeControlHost> Host;
    std::unique_ptr<TDriverClient> Client;
};

// Every change that needs no restart: the rules stay the objects the counters point at (under
// ASan a freed rule is a heap-use-after-free on the next tick) and keep what they owe.
TEST_F(LiveEditTest, ChangesWithoutRestartKeepCountingIntoTheSameRules) {
    Client = std::make_unique<TDriverClient>(Options);
    ASSERT_TRUE(Create(true, Client.get()));
    TDiagram& d = Manager->DiagramList->Add();
    d.SetTimeInterval(1);
    TTableResolver resolver;
    d.FilterSettings = std::make_unique<TFilterSettings>(
        TFilterSettings::FromText("AdvancedFilter:0:ID=5|Service=0|Protocol=2|PortRemoteFilter=80"
                                  ":ID=6|Service=0|Protocol=4|PortRemoteFilter=53",
                                  resolver));
    d.Start(Manager->NextId(10));
    ASSERT_EQ(Host->Rules.size(), 2u);
    Host->Count(0, {1, 1000, 0, 0});
    Host->Count(1, {1, 300, 0, 0});
    Ticks(1);
    const TUserFilter* web = &d.FilterSettings->Rules(0);
    const TUserFilter* names = &d.FilterSettings->Rules(1);
    ASSERT_EQ(web->PendingTraffic.BytesIn, 1000u);

    const struct {
        const char* Name;
        void (*Change)(TDiagram&);
    } changes[] = {
        {"name", [](TDiagram& c) { c.Name = "Renamed"; }},
        {"scheme", [](TDiagram& c) { c.SetColorScheme("Indicator"); }},
        {"scaling",
         [](TDiagram& c) {
             c.ScalingMode = 3;
             c.ScalingValue = 131072;
         }},
        {"nothing", [](TDiagram&) {}},
    };
    uint64_t expected = 1000;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.Name);
        TDiagram copy(Manager->DiagramList.get());
        copy.Assign(d);
        c.Change(copy);
        d.Assign(copy); // what taking over the dialog's copy does
        ASSERT_EQ(d.FilterSettings->RuleCount(), 2);
        EXPECT_EQ(&d.FilterSettings->Rules(0), web);
        EXPECT_EQ(&d.FilterSettings->Rules(1), names);
        Host->Count(0, {1, 10, 0, 0});
        Ticks(1);
        expected += 10;
        EXPECT_EQ(d.FilterSettings->Rules(0).PendingTraffic.BytesIn, expected);
    }
    EXPECT_EQ(d.FilterSettings->Rules(1).PendingTraffic.BytesIn, 300u);
}

} // namespace
} // namespace skv::test
