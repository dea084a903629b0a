/*
 * Gathers what a delivery needs from three sources: the settings record for SMTP, named settings
 * for pager, sounds, ports and log path, and the operating system for user and host. The Read
 * helpers write to a member only when the value is usable, so the struct's initial values survive
 * otherwise.
 */
#include "program/notify/NtfSettings.h"

#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"

#include <QSysInfo>
#include <pwd.h>
#include <unistd.h>

namespace skv {

namespace {

void ReadText(const char* name, QString& into) {
    const QString text = ReadSetting(QString::fromLatin1(name)).trimmed();
    if (!text.isEmpty())
        into = text;
}

// " 1139 " is trimmed and gives 1139, while "0", "70000" and "139x" leave the port as it was.
void ReadPort(const char* name, int& into) {
    bool ok = false;
    const int port = ReadSetting(QString::fromLatin1(name)).trimmed().toInt(&ok);
    if (ok && port > 0 && port <= 65535)
        into = port;
}

QString CurrentUserName() {
    passwd pw{};
    passwd* found = nullptr;
    // pw.pw_name points into this buffer, so the name is converted to a QString before returning.
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
        return QString::fromLocal8Bit(pw.pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace

TNtfSettings TNtfSettings::Current() {
    TNtfSettings s;
    const TDataRec& rec = DataRec();
    s.SMTPSrv = rec.SMTPSrv.trimmed();
    s.SAuth = rec.SAuth;
    s.SU = rec.SU;
    s.SP = rec.SP;
    ReadText("PagerDomain", s.PagerDomain);
    ReadText("SoundsFolder", s.SoundsFolder);
    ReadText("SoundPlayer", s.SoundPlayer);
    ReadPort("NetSendPort", s.NetSendPort);
    ReadPort("WinPopupPort", s.WinPopupPort);
    ReadText("EventLogPath", s.EventLogPath);
    s.Is9x = OsProfile().Is9x;
    s.UserName = CurrentUserName();
    s.HostName = QSysInfo::machineHostName();
    return s;
}

} // namespace skv
