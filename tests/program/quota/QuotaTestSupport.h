// Shared by the quota tests: a notification server of the test's own on a private session bus
// (dbus-daemon), a stand-in for the main window that keeps the boxes posted to it, and waiting
// on the event loop with a deadline.
#pragma once

#include "program/notify/ExecNtf.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace skv::test {

struct TBubble {
    QString App;
    QString Summary;
    QString Body;
};

// org.freedesktop.Notifications as a desktop offers it; keeps every bubble.
class TNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::vector<TBubble> Bubbles;

public slots:
    uint Notify(const QString& app, uint /*replaces*/, const QString& /*icon*/,
                const QString& summary, const QString& body, const QStringList& /*actions*/,
                const QVariantMap& /*hints*/, int /*timeout*/) {
        Bubbles.push_back({app, summary, body});
        return uint(Bubbles.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// Stands in for the main window: the boxes a delivery posts.
class TBoxCatcher : public QObject {
public:
    struct TBox {
        QString Caption;
        QString Text;
    };
    std::vector<TBox> Boxes;

protected:
    bool event(QEvent* e) override {
        if (e->type() == TNotifyBoxEvent::EventType()) {
            const auto& box = static_cast<const TNotifyBoxEvent&>(*e);
            Boxes.push_back({box.Caption, box.Text});
            return true;
        }
        return QObject::event(e);
    }
};

// Handles events until `done` holds or `timeoutMs` passes; gives `done()`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

// A private session bus; `Address` is empty when dbus-daemon could not start.
class TPrivateBus {
public:
    explicit TPrivateBus(const QString& folder) {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        const QString address = QStringLiteral("unix:path=") + folder + QStringLiteral("/bus");
        FDaemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address"),
                       QStringLiteral("--address=") + address});
        if (FDaemon.waitForStarted(10000) && FDaemon.waitForReadyRead(10000))
            Address = address;
    }
    ~TPrivateBus() {
        FDaemon.kill();
        FDaemon.waitForFinished(5000);
    }
    QString Address;

private:
    QProcess FDaemon;
};

// The notification server on its own connection to `address`, registered under the
// well-known name while it lives.
class TServerOnBus {
public:
    TServerOnBus(const QString& address, const QString& name)
        : FName(name), FBus(QDBusConnection::connectToBus(address, name)) {
        Ok = FBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &Server,
                                 QDBusConnection::ExportAllSlots) &&
             FBus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~TServerOnBus() {
        FBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        FBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(FName);
    }
    TNotificationServer Server;
    bool Ok = false;

private:
    QString FName;
    QDBusConnection FBus;
};

} // namespace skv::test
