/*
 * Sends one Notify call to the notification server over the session bus and turns the answer into
 * a TDesktopResult. An early return leaves Ok false and puts the bus's message in Error, so a
 * caller can show the text some other way.
 */
#include "program/notify/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace skv {

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
constexpr int kReplyTimeoutMs = 5000;
constexpr int kServerDefaultTimeout = -1; // the server decides how long the bubble stays

} // namespace

TDesktopResult ShowDesktopNotification(const QString& summary, const QString& body) {
    TDesktopResult result;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        result.Error = bus.lastError().message();
        // The fixed text keeps Error from staying empty when the bus gives no message of its own.
        if (result.Error.isEmpty())
            result.Error = QStringLiteral("no session bus");
        return result;
    }
    // The arguments must follow in Notify's order and with its exact D-Bus types, hence the
    // explicit uint and int below.
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << QStringLiteral("Skyvane") << uint(0) << QStringLiteral("network-transmit-receive")
         << summary << body << QStringList() << QVariantMap() << int(kServerDefaultTimeout);
    const QDBusReply<uint> reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
    if (!reply.isValid()) {
        result.Error = reply.error().message();
        return result;
    }
    result.Ok = true;
    result.Id = reply.value();
    return result;
}

} // namespace skv
