// A quota warning as a desktop notification: a private session bus (dbus-daemon) with a small
// notification server of the test's own, which keeps what it is sent.
#include "program/diagrams/Diagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/quota/QuotaWatch.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/program/quota/QuotaTestSupport.h"

#include <QDBusConnectionInterface>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace skv::test {
namespace {

// dbus-daemon on a socket of its own; the process's session bus is pointed at it before the
// first use.
class QuotaDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EnsureApp();
        QLocale::setDefault(QLocale::c());
        Dir = new QTemporaryDir;
        Bus = new TPrivateBus(Dir->path());
        Address = Bus->Address;
        if (Address.isEmpty())
            return;
        qputenv("DBUS_SESSION_BUS_ADDRESS", Address.toUtf8());
        Ready = QDBusConnection::sessionBus().isConnected();
    }
    static void TearDownTestSuite() {
        delete Bus;
        delete Dir;
        Bus = nullptr;
        Dir = nullptr;
    }
    void SetUp() override {
        if (!Ready)
            GTEST_SKIP() << "no dbus-daemon to run a private session bus";
    }

    // The warning of a quota at 81 % on day 10 of 30.
    TQuotaWarning Warning() {
        D.ID = 12;
        D.Name = QStringLiteral("Phone");
        TQuota q;
        q.Enabled = true;
        q.Limit = 10'000'000'000;
        q.PeriodKind = qpDays;
        q.StartDate = QDate(2026, 4, 1);
        q.Days = 30;
        D.Quota = q;
        // Each test starts with no warning given.
        const auto file = std::filesystem::path(Dir->path().toStdString()) / "state";
        std::filesystem::remove(file);
        State = std::make_unique<TQuotaStateFile>(file);
        TQuotaWatch watch(*State, [](const TDiagram&, const TQuotaPeriod&, const QDateTime&) {
            return TQuotaUse{8'100'000'000, 0};
        });
        return watch.Check(D, QDateTime(QDate(2026, 4, 11), QTime(0, 0))).value_or(TQuotaWarning{});
    }

    TDiagram D;
    std::unique_ptr<TQuotaStateFile> State;
    static inline QTemporaryDir* Dir = nullptr;
    static inline TPrivateBus* Bus = nullptr;
    static inline QString Address;
    static inline bool Ready = false;
};

TEST_F(QuotaDesktopTest, TheWarningArrivesWithUsedAmountAndProjection) {
    TServerOnBus desktop(Address, QStringLiteral("server"));
    ASSERT_TRUE(desktop.Ok);
    const TNotificationServer& server = desktop.Server;

    const TQuotaWarning w = Warning();
    ASSERT_EQ(w.Level, 80);
    ASSERT_EQ(w.Way, kWayDesktop); // the default for quotas
    TBoxCatcher mainWindow;
    TExecNtf thread(QuotaJob(w), TNtfSettings{}, &mainWindow);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return thread.isFinished(); }));
    EXPECT_TRUE(thread.Outcome().Ok) << thread.Outcome().Error.toStdString();
    EXPECT_TRUE(mainWindow.Boxes.empty()); // no fallback box

    ASSERT_EQ(server.Bubbles.size(), 1u);
    const TBubble& b = server.Bubbles[0];
    EXPECT_EQ(b.App, "Skyvane");
    EXPECT_EQ(b.Summary, "Quota of 'Phone': 81 % used");
    // 8.1 GB in 10 days of 30: 24.3 GB by the end, the limit after 12.3457 days.
    EXPECT_TRUE(b.Body.contains(LoadStrF(
        sQuotaUsed,
        {FormatBytes(buAuto, 8'100'000'000), FormatBytes(buAuto, 10'000'000'000),
         QLocale().toString(QDateTime(QDate(2026, 4, 1), QTime(0, 0)), QLocale::ShortFormat)})))
        << b.Body.toStdString();
    EXPECT_TRUE(b.Body.contains(FormatBytes(buAuto, 24'300'000'000))) << b.Body.toStdString();
    EXPECT_TRUE(b.Body.contains(LoadStrF(
        sQuotaReachedOn, {QLocale().toString(QDateTime(QDate(2026, 4, 13), QTime(8, 17, 47)),
                                             QLocale::ShortFormat)})))
        << b.Body.toStdString();
}

TEST_F(QuotaDesktopTest, WithoutANotificationServerTheTextComesInABox) {
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.Notifications")));
    const TQuotaWarning w = Warning();
    ASSERT_EQ(w.Level, 80);
    TBoxCatcher mainWindow;
    TExecNtf thread(QuotaJob(w), TNtfSettings{}, &mainWindow);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return thread.isFinished() && !mainWindow.Boxes.empty(); }));
    EXPECT_FALSE(thread.Outcome().Ok);
    const auto& box = mainWindow.Boxes.back();
    EXPECT_EQ(box.Caption, "Skyvane");
    EXPECT_TRUE(box.Text.startsWith(w.Summary));
    EXPECT_TRUE(box.Text.contains(w.Body));
}

} // namespace
} // namespace skv::test
