// The used amount of a quota from the statistics store and the pending counts, and warnings
// given once per period also across a restart that reads the state file afresh.
#include "program/diagrams/Diagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/quota/QuotaWatch.h"
#include "program/stats/StatPeriod.h"
#include "tests/program/stats/StatTestSupport.h"

#include <QTemporaryDir>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kId = 4711;
constexpr int64_t kLimit = 1'000'000;

TQuota Monthly() {
    TQuota q;
    q.Enabled = true;
    q.Limit = kLimit;
    q.StartDay = 15;
    q.StartHour = 6;
    return q;
}

QDateTime Local(int y, int m, int d, int h, int min = 0) {
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

class QuotaWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        D.ID = kId;
        D.Name = QStringLiteral("Phone");
        D.Quota = Monthly();
    }
    fs::path StateFile() const { return fs::path(Dir.path().toStdString()) / "q" / "state"; }

    // A watch as a fresh program start makes it: the state read from the file.
    struct TRun {
        explicit TRun(QuotaWatchTest& t)
            : State(t.StateFile()), Watch(State, [&t](const TDiagram&, const TQuotaPeriod&,
                                                      const QDateTime&) { return t.Use; }) {}
        TQuotaStateFile State;
        TQuotaWatch Watch;
    };

    QTemporaryDir Dir;
    TDiagram D;
    TQuotaUse Use;
};

TEST_F(QuotaWatchTest, EachLevelOncePerPeriodAcrossRestarts) {
    const QDateTime now = Local(2026, 3, 20, 12);
    struct {
        int64_t Used;
        bool Restart; // read the state file afresh first, as after a kill
        int Level;    // 0: no warning
    } const steps[] = {
        {700'000, false, 0},    {790'000, false, 0},   {810'000, false, 80}, {810'000, true, 0},
        {820'000, false, 0},    {890'000, true, 0},    {950'000, true, 90},  {960'000, true, 0},
        {1'000'000, true, 100}, {2'000'000, false, 0}, {2'000'000, true, 0},
    };
    auto run = std::make_unique<TRun>(*this);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Used);
        if (s.Restart)
            run = std::make_unique<TRun>(*this);
        Use.In = s.Used;
        const auto w = run->Watch.Check(D, now);
        ASSERT_EQ(w.has_value(), s.Level != 0);
        if (w) {
            EXPECT_EQ(w->Level, s.Level);
            EXPECT_EQ(w->Summary,
                      LoadStrF(sQuotaSummary, {"Phone", QString::number(s.Used * 100 / kLimit)}));
            EXPECT_TRUE(w->Body.contains(FormatBytes(buAuto, s.Used))) << w->Body.toStdString();
        }
    }
}

TEST_F(QuotaWatchTest, AJumpGivesOneWarningAndANewPeriodStartsAfresh) {
    TRun run(*this);
    Use.Out = 950'000;
    auto w = run.Watch.Check(D, Local(2026, 3, 20, 12));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Level, 90); // 80 counts as given with it
    EXPECT_FALSE(run.Watch.Check(D, Local(2026, 3, 20, 13)));
    // The next period (from 15 April 06:00) warns again.
    EXPECT_FALSE(run.Watch.Check(D, Local(2026, 4, 15, 5, 59)));
    w = run.Watch.Check(D, Local(2026, 4, 15, 6));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Level, 90);
    // Only the quota's direction counts.
    D.Quota->Direction = qdIn;
    TRun other(*this);
    EXPECT_FALSE(other.Watch.Check(D, Local(2026, 6, 1, 0)));
    // A disabled or invalid quota neither warns nor shows.
    D.Quota->Direction = qdBoth;
    D.Quota->Enabled = false;
    EXPECT_FALSE(run.Watch.Status(D, Local(2026, 7, 1, 0)));
    D.Quota->Enabled = true;
    D.Quota->Limit = 0;
    EXPECT_FALSE(run.Watch.Check(D, Local(2026, 7, 1, 0)));
}

TEST_F(QuotaWatchTest, StateFileKeepsMarksAndSkipsDamage) {
    {
        TQuotaStateFile state(StateFile());
        EXPECT_EQ(state.Mark(1), TQuotaMark{});
        ASSERT_TRUE(state.SetMark(1, {1700000000, {80, 90}}));
        ASSERT_TRUE(state.SetMark(-2, {-5, {}}));
    }
    {
        std::ofstream(StateFile(), std::ios::app) << "3 x 80\n4 100 80,y\n5\n";
        TQuotaStateFile state(StateFile());
        EXPECT_EQ(state.Mark(1), (TQuotaMark{1700000000, {80, 90}}));
        EXPECT_EQ(state.Mark(-2), (TQuotaMark{-5, {}}));
        EXPECT_EQ(state.Mark(3), TQuotaMark{});
        EXPECT_EQ(state.Mark(4), TQuotaMark{});
        ASSERT_TRUE(state.Forget(1));
    }
    EXPECT_EQ(TQuotaStateFile(StateFile()).Mark(1), TQuotaMark{});
    // Another file is no state at all; a folder that cannot take the file says so.
    WriteFile(StateFile(), "something else\n1 5 80\n");
    EXPECT_EQ(TQuotaStateFile(StateFile()).Mark(1), TQuotaMark{});
    TQuotaStateFile blocked(fs::path("/proc/no-such-place/state"));
    EXPECT_FALSE(blocked.SetMark(1, {1, {80}}));
    EXPECT_EQ(blocked.Mark(1), (TQuotaMark{1, {80}}));
}

// The used amount from a real statistics store: the rows of the period, not those before, and
// the diagram's counts not yet written.
class QuotaStoreTest : public TStatTest {};

TEST_F(QuotaStoreTest, UsedAmountIsThePeriodsRowsPlusPending) {
    TZoneForTest zone("Europe/Berlin");
    Create();
    OpenStore();
    ASSERT_TRUE(Store->CreateTable(kId));
    auto day = [](int d, int h, int m) { return DateTimeToDay(Local(2026, 3, d, h, m)); };
    ASSERT_TRUE(RawInsertAll(Table(kId), {
                                             {day(15, 5, 55), 1500, 1, 2, 0, 0},  // before
                                             {day(15, 6, 0), 1500, 4, 8, 0, 0},   // before
                                             {day(15, 6, 5), 1500, 10, 20, 0, 0}, // in
                                             {day(20, 12, 0), 1500, 100, 200, 0, 0},
                                             {day(20, 13, 0), 1500, 1000, 2000, 0, 0}, // after
                                         }));
    TDiagram d;
    d.ID = kId;
    d.Quota = Monthly();
    d.StatBytesIn = 5;
    d.StatBytesOut = 7;
    const QDateTime now = Local(2026, 3, 20, 12, 30);
    const TQuotaPeriod period = PeriodAt(*d.Quota, now);
    const TQuotaUse use = StatStoreUse(*Store)(d, period, now);
    EXPECT_EQ(use.In, 10 + 100 + 5);
    EXPECT_EQ(use.Out, 20 + 200 + 7);

    // The watch shows the same amount.
    TQuotaStateFile state(Dir / "quota");
    TQuotaWatch watch(state, StatStoreUse(*Store));
    const auto status = watch.Status(d, now);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Projection.Used, 115 + 227);
    EXPECT_EQ(status->Period, period);
}

} // namespace
} // namespace skv::test
