// The event log: one RFC 3164 record per entry on the system log socket, tag "Skyvane".
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

namespace skv {

// "<14>Mmm dd hh:mm:ss Skyvane[pid]: text" (facility user, severity informational). The
// host name is left to the log daemon, as local senders do. Line breaks become LF.
QByteArray SyslogRecord(const QString& text, std::chrono::system_clock::time_point at, long pid);

// Sends one record to the datagram socket at `socketPath` without waiting; false when it
// could not be sent.
bool WriteEventLog(const QString& text, const QString& socketPath);

} // namespace skv
