// Traffic per application in the engine: the daemon's cgroup counters added up per
// application, totals that neither go down nor count twice, and the paged read of command 42.
#include "program/engine/ApplicationList.h"
#include "program/engine/CounterList.h"
#include "program/engine/DriverClient.h"
#include "program/filters/FilterSettings.h"

#include "tests/program/engine/EngineFixture.h"
#include "tests/program/engine/FakeControlHost.h"
#include "tests/program/filters/FilterTestResolver.h"

namespace skv::test {
namespace {

using capture::ApplicationEntry;
using capture::ApplicationSource;
using capture::ApplicationsPage;

constexpr uint64_t kProgramStart = 133'000'000'000'000'000ull;
constexpr uint64_t kSecond = 10'000'000ull;

ApplicationEntry Cgroup(uint64_t id, const char* path, uint64_t in, uint64_t out,
                        uint32_t flags = 0) {
    ApplicationEntry e;
    e.cgroupId = id;
    e.path = path;
    e.bytesIn = in;
    e.bytesOut = out;
    e.comm = "proc";
    e.flags = flags;
    return e;
}

ApplicationsPage Snapshot(uint64_t daemonStart, uint64_t at, std::vector<ApplicationEntry> e) {
    ApplicationsPage p;
    p.source = ApplicationSource::Kernel;
    p.daemonStart = daemonStart;
    p.snapshotTime = at;
    p.tracked = uint32_t(e.size());
    p.entries = std::move(e);
    return p;
}

std::pair<uint64_t, uint64_t> Totals(const TApplicationList& list, const char* key) {
    const TApplicationRow* row = list.Find(QString::fromLatin1(key));
    return row ? std::pair{row->TotalIn, row->TotalOut} : std::pair<uint64_t, uint64_t>{~0ull, 0};
}

constexpr const char* kFirefox1 = "user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-firefox-4711.scope";
constexpr const char* kFirefox2 = "user.slice/user-1000.slice/user@1000.service/app.slice/"
                                  "app-gnome-firefox-5000.scope";
constexpr const char* kSshd = "system.slice/ssh.service";

TEST(ApplicationList, CgroupsOfOneApplicationAddUpAndRatesFollowTheSnapshotTimes) {
    TApplicationList list(kProgramStart);
    const uint64_t older = kProgramStart - 100 * kSecond;
    // A daemon older than the program: what it counted before is only a starting point.
    list.Update(Snapshot(older, kProgramStart + kSecond,
                         {Cgroup(11, kFirefox1, 1000, 100), Cgroup(12, kSshd, 50, 5)}));
    EXPECT_EQ(Totals(list, "firefox"), (std::pair<uint64_t, uint64_t>{0, 0}));
    list.Update(Snapshot(older, kProgramStart + 3 * kSecond,
                         {Cgroup(11, kFirefox1, 3000, 300), Cgroup(13, kFirefox2, 400, 40),
                          Cgroup(12, kSshd, 50, 5), Cgroup(0, "", 7, 8)}));
    // A cgroup met for the first time later counts whole: it began after the program.
    EXPECT_EQ(Totals(list, "firefox"), (std::pair<uint64_t, uint64_t>{2400, 240}));
    EXPECT_EQ(Totals(list, "ssh"), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(Totals(list, "other"), (std::pair<uint64_t, uint64_t>{7, 8}));
    const TApplicationRow* firefox = list.Find(QStringLiteral("firefox"));
    ASSERT_NE(firefox, nullptr);
    EXPECT_DOUBLE_EQ(firefox->RateIn, 1200.0); // 2,400 bytes in 2 s
    EXPECT_DOUBLE_EQ(firefox->RateOut, 120.0);
    EXPECT_EQ(firefox->Command, QStringLiteral("proc"));
    EXPECT_FALSE(firefox->Gone);
}

TEST(ApplicationList, TotalsNeverGoDownNorCountTwice) {
    struct TCase {
        const char* Name;
        std::vector<ApplicationsPage> Reads;
        uint64_t In; // firefox's total in after all reads
    };
    const uint64_t d1 = kProgramStart + kSecond; // started after the program: counts whole
    const uint64_t d2 = kProgramStart + 50 * kSecond;
    const TCase cases[] = {
        {"a daemon started after the program counts from its start",
         {Snapshot(d1, d1 + kSecond, {Cgroup(11, kFirefox1, 500, 0)})},
         500},
        {"a restarted daemon counts anew from zero; nothing goes down or repeats",
         {Snapshot(d1, d1 + kSecond, {Cgroup(11, kFirefox1, 500, 0)}),
          Snapshot(d1, d1 + 2 * kSecond, {Cgroup(11, kFirefox1, 800, 0)}),
          Snapshot(d2, d2 + kSecond, {Cgroup(11, kFirefox1, 100, 0)}),
          Snapshot(d2, d2 + 2 * kSecond, {Cgroup(11, kFirefox1, 150, 0)})},
         950},
        {"a gone cgroup keeps what it counted; a new one of the same application adds",
         {Snapshot(d1, d1 + kSecond, {Cgroup(11, kFirefox1, 500, 0)}),
          Snapshot(d1, d1 + 2 * kSecond,
                   {Cgroup(11, kFirefox1, 600, 0, capture::kApplicationGone),
                    Cgroup(13, kFirefox2, 10, 0)}),
          Snapshot(d1, d1 + 3 * kSecond, {Cgroup(13, kFirefox2, 30, 0)})},
         630},
        {"a cgroup a snapshot left out adds only what it counted since",
         {Snapshot(d1, d1 + kSecond, {Cgroup(11, kFirefox1, 500, 0)}),
          Snapshot(d1, d1 + 2 * kSecond, {}),
          Snapshot(d1, d1 + 3 * kSecond, {Cgroup(11, kFirefox1, 700, 0)})},
         700},
        {"a cgroup listed twice across a page boundary counts once",
         {Snapshot(d1, d1 + kSecond,
                   {Cgroup(11, kFirefox1, 500, 0), Cgroup(11, kFirefox1, 500, 0)})},
         500},
        {"a counter that went down counts from zero again (the daemon met the id anew)",
         {Snapshot(d1, d1 + kSecond, {Cgroup(11, kFirefox1, 500, 0)}),
          Snapshot(d1, d1 + 2 * kSecond, {Cgroup(11, kFirefox1, 20, 0)})},
         520},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TApplicationList list(kProgramStart);
        uint64_t last = 0;
        for (const ApplicationsPage& p : c.Reads) {
            list.Update(p);
            const uint64_t now = Totals(list, "firefox").first;
            EXPECT_GE(now, last);
            last = now;
        }
        EXPECT_EQ(last, c.In);
    }
}

TEST(ApplicationList, AnApplicationWhoseCgroupsAreAllGoneIsMarkedSo) {
    TApplicationList list(kProgramStart);
    const uint64_t d = kProgramStart + kSecond;
    list.Update(Snapshot(d, d + kSecond,
                         {Cgroup(11, kFirefox1, 5, 0, capture::kApplicationGone),
                          Cgroup(13, kFirefox2, 5, 0),
                          Cgroup(12, kSshd, 1, 1, capture::kApplicationGone)}));
    EXPECT_FALSE(list.Find(QStringLiteral("firefox"))->Gone);
    EXPECT_TRUE(list.Find(QStringLiteral("ssh"))->Gone);
    list.NoAnswer();
    EXPECT_EQ(list.Find(QStringLiteral("firefox"))->RateIn, 0);
    EXPECT_EQ(Totals(list, "firefox").first, 10u);
}

// The engine on a daemon that speaks the control protocol.
class ApplicationEngineTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        Host = std::make_unique<TFakeControlHost>(Dir / "control");
        Host->Adapters = {{7, "eth0", {0x02, 0, 0, 0, 0, 1}, false}};
        Source.AddRow(2, "eth0");
        Options.SocketPath = (Dir / "control").string();
        Options.Pause = [](int) {};
        Options.NetworkSettleMs = 0;
        // The daemon started after the program: all it counts belongs to this run.
        Host->DaemonStart = 134'000'000'000'000'000ull;
    }
    void TearDown() override {
        Manager.reset();
        Client.reset();
        Host.reset();
        TEngineTest::TearDown();
    }
    TCountManager* CreateDriver() {
        Client = std::make_unique<TDriverClient>(Options);
        return Create(true, Client.get());
    }
    void Set(std::vector<ApplicationEntry> entries, uint64_t at) {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Applications = std::move(entries);
        Host->SnapshotTime = at;
    }

    TDriverClientOptions Options;
    std::unique_ptr<TFakeControlHost> Host;
    std::unique_ptr<TDriverClient> Client;
};

TEST_F(ApplicationEngineTest, EveryPageIsReadOncePerSecondAndAddsUpPerApplication) {
    Host->AppSource = ApplicationSource::Kernel;
    // 600 cgroups: three pages. Each is an application of its own but for two firefox scopes.
    std::vector<ApplicationEntry> all;
    for (uint64_t i = 1; i <= 600; ++i) {
        const std::string path = "system.slice/s" + std::to_string(i) + ".service";
        all.push_back(Cgroup(100 + i, path.c_str(), i, 2 * i));
    }
    all.push_back(Cgroup(11, kFirefox1, 1000, 10));
    all.push_back(Cgroup(13, kFirefox2, 2000, 20));
    Set(all, Host->DaemonStart + kSecond);
    ASSERT_TRUE(CreateDriver());
    Ticks(1); // the first tick reads at once
    EXPECT_EQ(Manager->ApplicationsState(), TCountManager::TApplicationsState::Available);
    const TApplicationList& apps = *Manager->Applications;
    EXPECT_EQ(apps.Rows().size(), 601u);
    EXPECT_EQ(Totals(apps, "firefox"), (std::pair<uint64_t, uint64_t>{3000, 30}));
    EXPECT_EQ(Totals(apps, "s600"), (std::pair<uint64_t, uint64_t>{600, 1200}));
    const size_t pages = Host->CommandsOf(capture::ControlCommand::ListApplications).size();
    EXPECT_EQ(pages, 3u);
    // One read per second while no application diagram runs.
    Ticks(TCountManager::ApplicationReadTicks - 1);
    EXPECT_EQ(Host->CommandsOf(capture::ControlCommand::ListApplications).size(), pages);
    Ticks(1);
    EXPECT_EQ(Host->CommandsOf(capture::ControlCommand::ListApplications).size(), 2 * pages);
}

TEST_F(ApplicationEngineTest, WhyNoApplicationsCanBeShown) {
    // An older daemon does not know the command: it answers nothing.
    ASSERT_TRUE(CreateDriver());
    Ticks(TCountManager::ApplicationReadTicks);
    EXPECT_EQ(Manager->ApplicationsState(), TCountManager::TApplicationsState::NotCounted);
    EXPECT_TRUE(Manager->Applications->Rows().empty());
    // A daemon without the means says so in its header.
    Host->AppSource = ApplicationSource::None;
    Ticks(TCountManager::ApplicationReadTicks);
    EXPECT_EQ(Manager->ApplicationsState(), TCountManager::TApplicationsState::NoMeans);
    Manager.reset();
    // Standard mode never asks.
    ASSERT_TRUE(Create(false));
    Ticks(TCountManager::ApplicationReadTicks);
    EXPECT_EQ(Manager->ApplicationsState(), TCountManager::TApplicationsState::EngineOff);
}

// The stored form of a diagram that counts one application registers no rule records, so the
// daemon's other traffic never reaches it (run on the version before the kind existed, this
// showed that version counts nothing for it); an application never seen adds nothing.
TEST_F(ApplicationEngineTest, AStoredApplicationFilterCountsNothingWhereTheKindIsUnknown) {
    ASSERT_TRUE(CreateDriver());
    TDiagram& d = Manager->DiagramList->Add();
    d.SetTimeInterval(1);
    TTableResolver resolver;
    d.FilterSettings = std::make_unique<TFilterSettings>(TFilterSettings::FromText(
        QStringLiteral("AdvancedFilter:0:Application=firefox"), resolver));
    d.Start(Manager->NextId(10));
    EXPECT_EQ(dynamic_cast<TCounterList&>(*Manager->CounterList).Count(), 0);
    {
        std::lock_guard<std::mutex> l(Host->Lock);
        Host->Totals = {10, 10000, 10, 10000};
    }
    Ticks(3);
    EXPECT_EQ(d.Recv, 0);
    EXPECT_EQ(d.Sent, 0);
}

TEST_F(ApplicationEngineTest, AnApplicationDiagramCountsExactlyItsApplicationsBytes) {
    Host->AppSource = ApplicationSource::Kernel;
    Set({Cgroup(11, kFirefox1, 100, 10), Cgroup(12, kSshd, 7, 7)}, Host->DaemonStart + kSecond);
    ASSERT_TRUE(CreateDriver());
    Ticks(1); // the first read: the daemon started after the program, so all of it counts
    TDiagram& d = Manager->DiagramList->Add();
    d.SetTimeInterval(1);
    TTableResolver resolver;
    d.FilterSettings = std::make_unique<TFilterSettings>(TFilterSettings::FromText(
        QStringLiteral("AdvancedFilter:0:Application=firefox"), resolver));
    d.Start(Manager->NextId(10));
    EXPECT_EQ(dynamic_cast<TCounterList&>(*Manager->CounterList).Count(),
              0); // no rule records: the daemon's cgroup counters count
    // Two firefox scopes and ssh move on; the diagram sees firefox's growth only, per tick.
    uint64_t in = 100, out = 10;
    for (int tick = 1; tick <= 6; ++tick) {
        in += 1000u * tick;
        out += 50;
        Set({Cgroup(11, kFirefox1, in, out), Cgroup(13, kFirefox2, 3u * tick, 0),
             Cgroup(12, kSshd, 7u + 500u * tick, 7)},
            Host->DaemonStart + uint64_t(1 + tick) * kSecond);
        Ticks(1);
        EXPECT_EQ(d.History.SampleAt(0).In, (1000 * tick + 3) * 5); // one tick's bytes, as a rate
    }
    EXPECT_EQ(d.Recv, int64_t(in - 100 + 3 * 6));
    EXPECT_EQ(d.Sent, int64_t(out - 10));
    EXPECT_EQ(d.StatBytesIn, d.Recv);
    // Each tick read the counters while the diagram ran.
    EXPECT_GE(Host->CommandsOf(capture::ControlCommand::ListApplications).size(), 7u);
}

} // namespace
} // namespace skv::test
