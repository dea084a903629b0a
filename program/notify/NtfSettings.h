// The settings a delivery uses, copied on the user-interface thread when the delivery starts:
// a delivery thread reads nothing else.
#pragma once

#include <QString>
#include <QStringList>

namespace skv {

struct TNtfSettings {
    // SMTP ("SMTPSrv", "SAuth", "SU" and the password of the settings record).
    QString SMTPSrv;
    bool SAuth = false;
    QString SU;
    QString SP;
    int SmtpConnectTimeoutMs = 15000;
    int SmtpReplyTimeoutMs = 30000;
    // The pager gateway's mail domain: a page goes to <number>@<domain>.
    QString PagerDomain = QStringLiteral("pager.icq.com");
    // Sounds: bare names are found in this folder; the player is a command line that gets
    // the file as its last argument (empty: paplay, or aplay when paplay is not installed).
    QString SoundsFolder = QStringLiteral("/usr/share/sounds");
    QString SoundPlayer;
    // Network messages: the messenger's session port (NT family) and the datagram port of
    // the 9x mailslot message.
    int NetSendPort = 139;
    int WinPopupPort = 138;
    int NetTimeoutMs = 10000;
    // The system log socket.
    QString EventLogPath = QStringLiteral("/dev/log");
    // Who and where we are, for network messages.
    bool Is9x = false;
    QString UserName;
    QString HostName;

    // The current settings (main thread): the record's SMTP fields and the hive's values
    // "PagerDomain", "SoundsFolder", "SoundPlayer", "NetSendPort", "WinPopupPort",
    // "EventLogPath"; a missing or unusable value keeps the default above.
    static TNtfSettings Current();
};

} // namespace skv
