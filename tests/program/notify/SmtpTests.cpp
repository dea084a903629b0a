/*
 * Runs the mail and pager deliveries against a small SMTP server on the loopback interface, and
 * checks the parsing of server settings and recipient addresses. The server handles one session on
 * its own thread and records commands, login and message data. A test starts the server, sends
 * through SendNotificationMail or Deliver, joins the thread, and then reads the records. The join
 * has to come first because the records are written without a lock. Failed deliveries are also
 * checked for the message box that replaces the mail.
 */
#include "program/conditions/Condition.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/SmtpMail.h"
#include "tests/program/notify/LoopbackServer.h"
#include "tests/program/notify/NotifyTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <sys/socket.h>

namespace skv {
namespace {

using test::TLoopbackSocket;
using test::TPeer;
using test::TServerThread;

// An SMTP server that serves one session and keeps what the client said.
class TSmtpTestServer {
public:
    struct TOptions {
        bool OfferStartTls = false;
        bool AcceptLogin = true;
        bool Silent = false; // never says a word
    };

    // Members are built in order of declaration and FThread comes last, so the options, the socket
    // and the record fields exist before Serve can use them. Keep it last when adding members.
    explicit TSmtpTestServer(TOptions options)
        : FOptions(options), FSocket(SOCK_STREAM), FThread([this] { Serve(); }) {}

    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(FSocket.Port()); }
    void Join() { FThread.Join(); }

    // Written by the server thread; read these after Join().
    bool Connected = false;
    QList<QByteArray> Commands;
    QByteArray User, Password; // as AUTH LOGIN carried them
    QByteArray Data;           // between DATA and the final dot, as sent

    bool Said(const char* prefix) const {
        for (const auto& c : Commands)
            if (c.startsWith(prefix))
                return true;
        return false;
    }

private:
    TOptions FOptions;
    TLoopbackSocket FSocket;
    TServerThread FThread;

    void Serve() {
        // Without a valid peer the session ends here and Connected stays false.
        TPeer peer(FSocket.Accept());
        if (!peer.Valid())
            return;
        Connected = true;
        QByteArray line;
        if (FOptions.Silent) {
            // Keeps reading until the client hangs up, so it is the client's reply timeout that
            // ends the session.
            while (peer.ReadLine(line))
                Commands << line;
            return;
        }
        peer.Send("220 loopback ESMTP\r\n");
        while (peer.ReadLine(line)) {
            // Stored as received; just the copy used for comparing is put in upper case. The two
            // login answers are read separately below and do not appear in Commands.
            Commands << line;
            const QByteArray verb = line.split(' ').front().toUpper();
            if (verb == "EHLO") {
                // In a reply of several lines a hyphen after the code means that more follows, and
                // a space marks the last line. The optional STARTTLS line therefore has to stay in
                // the middle.
                peer.Send("250-loopback\r\n250-AUTH LOGIN\r\n" +
                          QByteArray(FOptions.OfferStartTls ? "250-STARTTLS\r\n" : "") +
                          "250 8BITMIME\r\n");
            } else if (verb == "STARTTLS") {
                // Refuses the upgrade, so the session stays in plain text and the server needs no
                // certificate.
                peer.Send("454 4.7.0 TLS not available now\r\n");
            } else if (line.toUpper().startsWith("AUTH LOGIN")) {
                peer.Send("334 VXNlcm5hbWU6\r\n");
                if (!peer.ReadLine(line))
                    return;
                User = QByteArray::fromBase64(line);
                peer.Send("334 UGFzc3dvcmQ6\r\n");
                if (!peer.ReadLine(line))
                    return;
                Password = QByteArray::fromBase64(line);
                peer.Send(FOptions.AcceptLogin ? "235 2.7.0 Accepted\r\n"
                                               : "535 5.7.8 Authentication failed\r\n");
            } else if (verb == "DATA") {
                peer.Send("354 Go ahead\r\n");
                // A line with a single dot ends the message and is not stored. Other lines keep
                // their stuffing, so tests can check what really went over the wire.
                while (peer.ReadLine(line) && line != ".")
                    Data += line + "\r\n";
                peer.Send("250 2.0.0 Queued\r\n");
            } else if (verb == "QUIT") {
                peer.Send("221 2.0.0 Bye\r\n");
                return;
            } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
                peer.Send("250 2.1.0 Ok\r\n");
            } else {
                peer.Send("502 5.5.2 Not implemented\r\n");
            }
        }
    }
};

// A dot-stuffed body as the reader gets it back.
QByteArray Unstuffed(const QByteArray& data) {
    // Splitting at LF leaves the CR on each line. A line ".." becomes "." and "...two dots"
    // becomes "..two dots", while a line with one leading dot stays as it is.
    QByteArray out;
    for (const QByteArray& line : data.split('\n'))
        out += (line.startsWith("..") ? line.mid(1) : line) + '\n';
    // The loop adds an LF after the last piece too, which the data did not have: "a\r\n" splits
    // into "a\r" and an empty piece and would come back with one LF too many.
    out.chop(1);
    return out;
}

// The timeouts are kept at five seconds, so a session that gets stuck fails the test soon. The
// pager domain is a test value, so the recipient of a page can be foreseen.
TNtfSettings MailSettings(const QString& server, bool auth) {
    TNtfSettings s;
    s.SMTPSrv = server;
    s.SAuth = auth;
    s.SU = QStringLiteral("alice");
    s.SP = QStringLiteral("pa55-word");
    s.SmtpConnectTimeoutMs = 5000;
    s.SmtpReplyTimeoutMs = 5000;
    s.PagerDomain = QStringLiteral("pager.example.net");
    return s;
}

// Blanks around host and port are dropped. A port that is not a number, or is above 65535 like
// 70000, gives 25 while the host is kept.
TEST(SmtpTest, ServerSettingGivesHostAndPort) {
    const struct {
        const char* Setting;
        const char* Host;
        int Port;
    } cases[] = {
        {"mail.example.com:2525", "mail.example.com", 2525},
        {"mail.example.com:abc", "mail.example.com", 25},
        {"mail.example.com", "mail.example.com", 25},
        {" mail.example.com : 587 ", "mail.example.com", 587},
        {"mail.example.com:70000", "mail.example.com", 25},
        {"", "", 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Setting);
        const TSmtpServer server = ParseSmtpServer(QString::fromUtf8(c.Setting));
        EXPECT_EQ(server.Host, QString::fromUtf8(c.Host));
        EXPECT_EQ(server.Port, c.Port);
    }
}

// A line break in the address would end the RCPT command and turn the rest into a command of its
// own, as the fifth bad case tries. Blanks, angle brackets and commas are refused as well, so that
// one notification has one recipient.
TEST(SmtpTest, RecipientMustBeOnePlainAddress) {
    EXPECT_TRUE(IsValidMailAddress(QStringLiteral("bob@example.com")));
    EXPECT_TRUE(IsValidMailAddress(QStringLiteral("bob.o'neil+net@mail.example.com")));
    for (const char* bad :
         {"", "bob", "@example.com", "bob@", "bob@example.com\r\nRCPT TO:<eve@example.com>",
          "bob@example.com\n", "bob smith@example.com", "bob@example.com\t", "<bob@example.com>",
          "bob@example.com>", "bob@example.com,eve@example.com"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsValidMailAddress(QString::fromUtf8(bad)));
    }
}

TEST(SmtpTest, SendsWithLoginHeadersAndAStuffedBody) {
    test::EnsureApp();
    TSmtpTestServer server({});
    // Mixes the cases the sender must handle: a line that is just a dot, a line that starts with
    // dots, a lone LF and a lone CR. The lone LF and CR are expected to arrive as CR LF.
    const QString text = QStringLiteral("28/05/2026 20:34:56\r\nDiagram 'Net': over\r\n.\r\n"
                                        "..two dots\nbare line feed\rbare return");
    const TMailResult r = SendNotificationMail(QStringLiteral("bob@example.com"), text,
                                               MailSettings(server.Address(), true));
    server.Join();
    ASSERT_TRUE(r.Ok) << r.Error.toStdString();

    ASSERT_FALSE(server.Commands.isEmpty());
    EXPECT_TRUE(server.Commands.front().startsWith("EHLO "));
    EXPECT_TRUE(server.Said("AUTH LOGIN"));
    EXPECT_EQ(server.User, "alice");
    EXPECT_EQ(server.Password, "pa55-word");
    // The recipient's address also serves as the sender's, both here and in the From header.
    EXPECT_TRUE(server.Said("MAIL FROM:<bob@example.com>"));
    EXPECT_TRUE(server.Said("RCPT TO:<bob@example.com>"));

    const qsizetype split = server.Data.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0);
    // Cut at LF, so the headers keep their CR, except the last one, which loses it because the cut
    // lies before the blank line. The three headers compared below must therefore not come last.
    const QList<QByteArray> headers = server.Data.left(split).split('\n');
    EXPECT_TRUE(headers.contains("To: bob@example.com\r"));
    EXPECT_TRUE(headers.contains("From: \"Skyvane\" <bob@example.com>\r"));
    EXPECT_TRUE(headers.contains("Subject: Skyvane notification\r"));
    // Skips the four bytes of the blank line that parts headers and body.
    const QByteArray body = server.Data.mid(split + 4);
    // The lone dot and the dotted line arrive stuffed, so the message did not end early.
    EXPECT_TRUE(body.contains("\r\n..\r\n...two dots\r\n"));
    EXPECT_EQ(Unstuffed(body).toStdString(), "28/05/2026 20:34:56\r\nDiagram 'Net': over\r\n.\r\n"
                                             "..two dots\r\nbare line feed\r\nbare return\r\n\r\n");
}

// The refused login has to stop the session before MAIL, and the error must not carry the
// password. The user still gets the text, in a box with an explanation added.
TEST(SmtpTest, RejectedLoginSendsNothingAndShowsTheFailureBox) {
    test::EnsureApp();
    TSmtpTestServer server({.AcceptLogin = false});
    test::TEventCatcher mainWindow;
    TNtfJob job;
    job.Way = nwEMail;
    job.Text = QStringLiteral("the notification");
    job.WayParam = QStringLiteral("bob@example.com");
    const TDeliveryOutcome outcome =
        Deliver(job, MailSettings(server.Address(), true), &mainWindow);
    server.Join();
    EXPECT_FALSE(outcome.Ok);
    EXPECT_FALSE(outcome.Error.contains(QStringLiteral("pa55-word")));
    EXPECT_TRUE(server.Said("AUTH LOGIN"));
    EXPECT_FALSE(server.Said("MAIL"));
    EXPECT_TRUE(server.Data.isEmpty());

    ASSERT_TRUE(outcome.BoxPosted);
    // Deliver only posts the box. This hands it to the catcher directly, without running an event
    // loop.
    QCoreApplication::sendPostedEvents(&mainWindow);
    const test::TCaught* box = mainWindow.Last(TNotifyBoxEvent::EventType());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->Caption, QStringLiteral("Skyvane"));
    EXPECT_TRUE(box->Beep);
    EXPECT_EQ(box->Text, MailFailureText(job.Text));
    EXPECT_TRUE(box->Text.startsWith(QStringLiteral(
        "the notification\r\n\r\n* This message box appeared because SMTP server settings")));
}

// Uses the pager way, which shows that a failed page falls back to a box just as a failed mail
// does.
TEST(SmtpTest, NoServerSetShowsTheFailureBoxWithoutConnecting) {
    test::EnsureApp();
    test::TEventCatcher mainWindow;
    TNtfJob job;
    job.Way = nwPager;
    job.WayParam = QStringLiteral("123456");
    const TDeliveryOutcome outcome = Deliver(job, MailSettings({}, false), &mainWindow);
    EXPECT_FALSE(outcome.Ok);
    EXPECT_TRUE(outcome.BoxPosted);
}

TEST(SmtpTest, APageGoesToTheNumberAtTheGatewayWithoutLogin) {
    test::EnsureApp();
    TSmtpTestServer server({});
    test::TEventCatcher mainWindow;
    TNtfJob job;
    job.Way = nwPager;
    job.Text = QStringLiteral("page");
    job.WayParam = QStringLiteral("123456");
    const TDeliveryOutcome outcome =
        Deliver(job, MailSettings(server.Address(), false), &mainWindow);
    server.Join();
    EXPECT_TRUE(outcome.Ok) << outcome.Error.toStdString();
    EXPECT_FALSE(outcome.BoxPosted);
    EXPECT_FALSE(server.Said("AUTH"));
    EXPECT_TRUE(server.Said("RCPT TO:<123456@pager.example.net>"));
}

// The server answers STARTTLS with a refusal, so the test looks at the order of the commands and
// leaves the result of the mail open.
TEST(SmtpTest, OfferedStartTlsIsAskedForBeforeLogin) {
    TSmtpTestServer server({.OfferStartTls = true});
    SendNotificationMail(QStringLiteral("bob@example.com"), QStringLiteral("x"),
                         MailSettings(server.Address(), true));
    server.Join();
    ASSERT_GE(server.Commands.size(), 2);
    EXPECT_TRUE(server.Commands[0].startsWith("EHLO "));
    EXPECT_EQ(server.Commands[1], "STARTTLS");
}

TEST(SmtpTest, ASilentServerTimesOut) {
    TSmtpTestServer server({.Silent = true});
    TNtfSettings settings = MailSettings(server.Address(), false);
    // Shorter than the usual five seconds, because this test has to sit through the whole timeout.
    settings.SmtpReplyTimeoutMs = 1000;
    const TMailResult r =
        SendNotificationMail(QStringLiteral("bob@example.com"), QStringLiteral("x"), settings);
    server.Join();
    // Shows that the connection itself succeeded, so the failure comes from waiting for the
    // greeting and not from connecting.
    EXPECT_TRUE(server.Connected);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.Error.isEmpty());
}

} // namespace
} // namespace skv
