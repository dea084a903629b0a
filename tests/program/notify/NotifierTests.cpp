/*
 * Checks the path of a fired condition from posted event to closed message box, plus the system
 * log record and the settings snapshot. The fixture hands a TNotifier an event catcher as main
 * window, a lookup from diagram and number to a live condition, and a function that yields the
 * settings. While a delivery lasts its condition has a non-zero Delivery, and what the delivery
 * thread posts reaches the catcher once the event loop runs. Tests therefore wait on the loop
 * first, then play the main window's part by closing boxes or writing log records themselves.
 */
#include "program/conditions/ConditionCheck.h"
#include "program/foundation/Settings.h"
#include "program/notify/EventLog.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"
#include "tests/program/notify/NotifyTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv {
namespace {

// A datagram socket standing in for the system log.
class TLogSocket {
public:
    // Binds at once, so a record sent before Receive() is called waits in the socket's queue. The
    // object has to exist before the code under test writes to the path.
    explicit TLogSocket(const QString& path) : FPath(QFile::encodeName(path)) {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed addr then supplies the
        // terminator.
        std::strncpy(addr.sun_path, FPath.constData(), sizeof addr.sun_path - 1);
        ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // After ten seconds without a datagram recv() fails and Receive() gives an empty array, so
        // a lost record fails the test instead of hanging it.
        timeval tv{10, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TLogSocket() { ::close(FFd); }
    QByteArray Receive() {
        QByteArray buf(65536, '\0');
        const ssize_t n = ::recv(FFd, buf.data(), size_t(buf.size()), 0);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }

private:
    QByteArray FPath;
    int FFd = -1;
};

// The expected stamps are written out in UTC, so the zone is pinned before the records are made.
// The first case also shows that CR LF inside the text becomes a bare LF.
TEST(EventLogTest, RecordsFollowTheSyslogFormat) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto at = std::chrono::system_clock::from_time_t(1780000496); // May 28 20:34:56
    EXPECT_EQ(SyslogRecord(QStringLiteral("line one\r\nline two"), at, 4321),
              QByteArray("<14>May 28 20:34:56 Skyvane[4321]: line one\nline two"));
    // A one-digit day is padded with a space, not a zero: two blanks stand between "Jan" and "2".
    const auto early = std::chrono::system_clock::from_time_t(1767312000); // Jan 2 00:00:00
    EXPECT_TRUE(SyslogRecord(QStringLiteral("x"), early, 1).startsWith("<14>Jan  2 00:00:00 "));
    ::unsetenv("TZ");
    ::tzset();
}

TEST(EventLogTest, ARecordArrivesAtTheLogSocket) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log"));
    TLogSocket log(path);
    ASSERT_TRUE(WriteEventLog(QStringLiteral("Diagram 'Net': over"), path));
    const QByteArray record = log.Receive();
    EXPECT_TRUE(record.startsWith("<14>"));
    EXPECT_TRUE(
        record.endsWith(" Skyvane[" + QByteArray::number(::getpid()) + "]: Diagram 'Net': over"))
        << record.toStdString();
    // No socket is bound at this path, so the write has to report failure.
    EXPECT_FALSE(WriteEventLog(QStringLiteral("x"), dir.filePath(QStringLiteral("none"))));
}

TEST(NtfSettingsTest, DeliveriesGetTheRecordsSmtpFieldsAndTheHivesValues) {
    QTemporaryDir dir;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // Points the configuration root at a temporary folder before the first WriteSetting, to keep
    // the test's values out of the user's own settings.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    SetOsProfile(TOsProfile::Win98());
    DataRec().SMTPSrv = QStringLiteral(" mail.example.com:587 ");
    DataRec().SAuth = true;
    DataRec().SU = QStringLiteral("alice");
    DataRec().SP = QStringLiteral("secret");
    WriteSetting(QStringLiteral("NetSendPort"), QStringLiteral("1139"));
    // 99999 lies above 65535, the highest port, so the snapshot is expected to fall back to 138,
    // while 1139 above is taken as it stands. The blank PagerDomain falls back in the same way.
    WriteSetting(QStringLiteral("WinPopupPort"), QStringLiteral("99999")); // not a port
    WriteSetting(QStringLiteral("EventLogPath"), QStringLiteral("/run/test-log"));
    WriteSetting(QStringLiteral("PagerDomain"), QStringLiteral("   "));

    const TNtfSettings s = TNtfSettings::Current();
    EXPECT_EQ(s.SMTPSrv, QStringLiteral("mail.example.com:587"));
    EXPECT_TRUE(s.SAuth);
    EXPECT_EQ(s.SU, QStringLiteral("alice"));
    EXPECT_EQ(s.SP, QStringLiteral("secret"));
    EXPECT_EQ(s.NetSendPort, 1139);
    EXPECT_EQ(s.WinPopupPort, 138);
    EXPECT_EQ(s.EventLogPath, QStringLiteral("/run/test-log"));
    EXPECT_EQ(s.PagerDomain, QStringLiteral("pager.icq.com"));
    EXPECT_EQ(s.SoundsFolder, QStringLiteral("/usr/share/sounds"));
    EXPECT_TRUE(s.Is9x);

    // The record, the profile and the environment are shared by the whole process, so they are put
    // back for the tests that follow. A null oldConfig means the variable was not set, and it is
    // removed again rather than left empty.
    DataRec() = TDataRec{};
    SetOsProfile(TOsProfile::Linux());
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

// Conditions by diagram and number, as the diagram list will answer.
class NotifierTest : public ::testing::Test {
protected:
    std::map<int32_t, TConditionList> FDiagrams;
    test::TEventCatcher FMain;
    TNtfSettings FSettings;
    std::unique_ptr<TNotifier> FNotifier;

    // The lookup gives a raw pointer into FDiagrams, or null when the diagram or the number is
    // gone. Settings are read through a function, so a test can change FSettings after this point
    // and the notifier sees the new values.
    void SetUp() override {
        test::EnsureApp();
        FNotifier = std::make_unique<TNotifier>(
            &FMain,
            [this](int32_t diagram, uint64_t number) -> TCondition* {
                const auto d = FDiagrams.find(diagram);
                if (d == FDiagrams.end())
                    return nullptr;
                for (const auto& c : d->second)
                    if (c->Number() == number)
                        return c.get();
                return nullptr;
            },
            [this] { return FSettings; });
    }
    // Delivery threads get time to finish before the notifier goes, while the catcher and the maps
    // its callbacks use still exist.
    void TearDown() override {
        WaitIdle();
        FNotifier.reset();
    }

    std::shared_ptr<TCondition> Add(int32_t diagram, int way, const QString& param) {
        auto c = std::make_shared<TCondition>();
        c->Way = way;
        c->WayParam = param;
        FDiagrams[diagram].push_back(c);
        return c;
    }
    // Builds the event that a fired condition would post, with the condition's number in LParam.
    // The result tells whether a delivery was started.
    bool Notify(int32_t diagram, const TCondition& c, const QString& text = QStringLiteral("t"),
                int32_t owner = 0) {
        return FNotifier->NotifyCondition(
            TPostedEvent(WM_NOTIFY_CONDITION, diagram, int64_t(c.Number()), text), owner);
    }
    bool WaitIdle() {
        return test::WaitFor([this] { return FNotifier->RunningThreads() == 0; });
    }
    int Boxes() const { return FMain.Count(TNotifyBoxEvent::EventType()); }
    // Closes the box as the main window would.
    void Close(const test::TCaught& box) {
        // Diagram, number and ticket together identify the box. The ticket is what tells two boxes
        // of the same condition apart.
        TNtfJob job;
        job.DiagramId = box.DiagramId;
        job.ConditionNumber = box.ConditionNumber;
        job.Ticket = box.Ticket;
        FNotifier->MessageBoxClosed(TNotifyBoxEvent(job, box.Text, box.Caption, box.Beep));
    }
};

// A condition stays busy from the accepted notification until its box is closed, not just until
// the thread ends. The second firing of A is dropped rather than queued: two boxes arrive for
// three calls.
TEST_F(NotifierTest, AnOpenBoxHoldsBackItsConditionButNoOther) {
    auto a = Add(5, nwMessageBox, QStringLiteral("Caption A"));
    auto b = Add(5, nwMessageBox, QStringLiteral("Caption B"));
    EXPECT_TRUE(Notify(5, *a, QStringLiteral("first"), 9));
    EXPECT_FALSE(Notify(5, *a, QStringLiteral("second")));
    EXPECT_TRUE(Notify(5, *b, QStringLiteral("other")));
    ASSERT_TRUE(test::WaitFor([&] { return Boxes() == 2 && FNotifier->RunningThreads() == 0; }));
    EXPECT_NE(a->Delivery, 0u); // the box is still open
    EXPECT_FALSE(Notify(5, *a));

    // Picked by condition number, so the order in which the two boxes arrive does not matter. It
    // is a copy because Events grows later in the test, which could leave a reference dangling.
    const test::TCaught boxA =
        *std::find_if(FMain.Events.begin(), FMain.Events.end(),
                      [&](const auto& e) { return e.ConditionNumber == a->Number(); });
    EXPECT_EQ(boxA.Text, QStringLiteral("first"));
    EXPECT_EQ(boxA.Caption, QStringLiteral("Caption A"));
    EXPECT_EQ(boxA.OwnerDiagramId, 9);
    EXPECT_FALSE(boxA.Beep);

    Close(boxA);
    EXPECT_EQ(a->Delivery, 0u);
    EXPECT_NE(b->Delivery, 0u);
    EXPECT_TRUE(Notify(5, *a, QStringLiteral("third")));
    ASSERT_TRUE(test::WaitFor([&] { return Boxes() == 3; }));
    Close(boxA); // a late report about the first box leaves the new one alone
    EXPECT_NE(a->Delivery, 0u);
}

// Both checks fire, since Once is off, and both events are posted before the notifier sees either.
// The first one starts a delivery and the second finds the condition busy, so started ends as 1 +
// 0 = 1.
TEST_F(NotifierTest, TwoFiringsInARowGiveOneDelivery) {
    auto c = Add(3, nwMessageBox, QStringLiteral("Skyvane"));
    c->Once = false;
    c->Value1 = 0;
    TConditionSubject subject{3, QStringLiteral("Net"), {10, 0, 0, 0}, &FDiagrams[3]};
    EXPECT_EQ(CheckConditions(subject, &FMain), 1);
    EXPECT_EQ(CheckConditions(subject, &FMain), 1);
    QCoreApplication::sendPostedEvents(&FMain);
    int started = 0;
    // Walks a copy, so the loop stays valid even if the catcher stores another event meanwhile.
    for (const auto& e : std::vector<test::TCaught>(FMain.Events))
        if (e.Type == WM_NOTIFY_CONDITION)
            started += FNotifier->NotifyCondition(TPostedEvent(e.Type, e.WParam, e.LParam, e.Text));
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(test::WaitFor([&] { return Boxes() == 1; }));
}

TEST_F(NotifierTest, ARemovedConditionOrDiagramIsNeverTouchedAgain) {
    auto a = Add(5, nwMessageBox, QStringLiteral("A"));
    auto gone = Add(6, nwMessageBox, QStringLiteral("G"));
    // Kept aside because the condition itself is destroyed below, and the late event at the end
    // still needs its number.
    const uint64_t number = a->Number();
    ASSERT_TRUE(Notify(5, *a));
    ASSERT_TRUE(Notify(6, *gone));
    ASSERT_TRUE(test::WaitFor([&] { return Boxes() == 2 && FNotifier->RunningThreads() == 0; }));
    // The condition and the other diagram go while their boxes are open.
    FDiagrams[5].clear();
    a.reset();
    gone.reset();
    FDiagrams.erase(6);
    // Takes the place of the removed condition in diagram 5. Its number must differ, otherwise a
    // report about the old box would match the new condition.
    auto successor = Add(5, nwMessageBox, QStringLiteral("B"));
    ASSERT_NE(successor->Number(), number);
    ASSERT_TRUE(Notify(5, *successor));
    // Closes the two old boxes. For diagram 6 the lookup finds no diagram, for diagram 5 it finds
    // the diagram but not the number; both give null, and the successor's Delivery must stay as it
    // is.
    for (const auto& e : std::vector<test::TCaught>(FMain.Events))
        if (e.Type == TNotifyBoxEvent::EventType())
            Close(e);
    EXPECT_NE(successor->Delivery, 0u); // its own box has not been shown yet
    EXPECT_FALSE(FNotifier->NotifyCondition(
        TPostedEvent(WM_NOTIFY_CONDITION, 5, int64_t(number), QStringLiteral("late"))));
}

// No box is left to close here, so the end of the thread alone has to clear Delivery. The missing
// program does not show in the result of Notify, which is still true.
TEST_F(NotifierTest, AQuietDeliveryEndsWithItsThread) {
    auto run = Add(1, nwExecute, QStringLiteral("no-such-program-at-all"));
    ASSERT_TRUE(Notify(1, *run));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(run->Delivery, 0u);
    EXPECT_EQ(Boxes(), 0);
}

TEST_F(NotifierTest, EventLogRecordsAreWrittenOnTheMainThreadButNotOn9x) {
    QTemporaryDir dir;
    // Set after SetUp built the notifier; this works because the settings function is asked again
    // later.
    FSettings.EventLogPath = dir.filePath(QStringLiteral("log"));
    TLogSocket log(FSettings.EventLogPath);
    auto c = Add(2, nwEventLog, {});
    ASSERT_TRUE(Notify(2, *c, QStringLiteral("to the log")));
    ASSERT_TRUE(test::WaitFor([&] { return FMain.Count(WM_WRITE_EVENTLOG) == 1; }));
    const test::TCaught* posted = FMain.Last(WM_WRITE_EVENTLOG);
    // The delivery thread just posts the text. The event is rebuilt from the caught copy and
    // handed back to the notifier, as the main window would do on its own thread.
    const TPostedEvent event(WM_WRITE_EVENTLOG, 0, 0, posted->Text);
    ASSERT_TRUE(FNotifier->WriteEventLog(event));
    EXPECT_TRUE(log.Receive().endsWith("]: to the log"));
    // The same event is refused once the settings say 9x, so the check is made at writing time.
    FSettings.Is9x = true;
    EXPECT_FALSE(FNotifier->WriteEventLog(event));
}

} // namespace
} // namespace skv
