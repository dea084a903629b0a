// E-mail notifications through SMTP (libcurl): AUTH LOGIN when asked for, STARTTLS whenever
// the server offers it, bounded waits for the connection and for every reply.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

namespace skv {

struct TNtfSettings;

struct TSmtpServer {
    QString Host;
    int Port = 25;
};

// "host" or "host:port"; the port is 25 when it is not a number in 1..65535.
TSmtpServer ParseSmtpServer(const QString& setting);

// An address we put into an envelope and a header: something@something, without blanks,
// line breaks, control characters, "<", ">" or ",".
bool IsValidMailAddress(const QString& address);

// What keeps a delivery from using a typed setting; empty when nothing does. The dialogs show
// these, and the delivery refuses on the same grounds (a port that is no number only makes
// the delivery fall back to 25, so only the dialogs ask for a valid one).
QString SmtpServerProblem(const QString& setting);
QString SmtpPortProblem(const QString& setting);
QString RecipientProblem(const QString& address);

// The message as it goes after DATA (before the transfer's dot-stuffing): headers, a blank
// line, the body with CR LF line ends and the closing blank line.
QByteArray ComposeNotificationMail(const QString& recipient, const QString& text,
                                   std::chrono::system_clock::time_point date);

struct TMailResult {
    bool Ok = false;
    QString Error; // why it failed; never contains the password
};

// Sends `text` to `recipient` through the server of the settings.
TMailResult SendNotificationMail(const QString& recipient, const QString& text,
                                 const TNtfSettings& settings);

} // namespace skv
