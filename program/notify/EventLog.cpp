/*
 * Writes one text as a syslog datagram to a local socket. WriteEventLog checks the path, opens a
 * socket for this one record, has SyslogRecord build the bytes and sends them in a single call.
 * Nothing is kept between calls.
 */
#include "program/notify/EventLog.h"

#include "program/platform/Clock.h"

#include <QFile>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr int FacilityUser = 1;
constexpr int SeverityInfo = 6;
constexpr qsizetype MaxRecord = 8192;
const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

QByteArray SyslogRecord(const QString& text, std::chrono::system_clock::time_point at, long pid) {
    const time_t t = std::chrono::system_clock::to_time_t(at);
    tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    // The month names are the protocol's, never the locale's.
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", Months[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The pair is replaced before the lone CR; the other way round, one CR LF would turn into two
    // line feeds.
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(u'\r', u'\n');
    // The number in angle brackets is facility times 8 plus severity: 1 * 8 + 6 = 14.
    QByteArray record = '<' + QByteArray::number(FacilityUser * 8 + SeverityInfo) + '>' + stamp +
                        " Skyvane[" + QByteArray::number(static_cast<qlonglong>(pid)) +
                        "]: " + body.toUtf8();
    // The limit counts encoded bytes and includes the prefix.
    return record.left(MaxRecord);
}

bool WriteEventLog(const QString& text, const QString& socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    // A path as long as sun_path is refused too, because the last byte must stay zero to end the
    // string.
    if (path.isEmpty() || size_t(path.size()) >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const QByteArray record = SyslogRecord(text, Clock().Now(), ::getpid());
    // With MSG_DONTWAIT a full log socket makes the send fail instead of holding up the caller.
    const ssize_t n =
        ::sendto(fd, record.constData(), size_t(record.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return n == record.size();
}

} // namespace skv
