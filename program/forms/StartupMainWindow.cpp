/*
 * Receives the program's posted messages, times the splash window and runs the steps that end the
 * program. Signals, the application's quit and the close message all lead to Close, which FClosed
 * lets through once, while a session's save request goes to SaveForSessionEnd and leaves the
 * program running. Posted messages go first to a handler set with SetMessageHandler and otherwise
 * to the built-in cases in event.
 */
#include "program/forms/StartupMainWindow.h"

#include "program/foundation/Settings.h"
#include "program/foundation/Trace.h"
#include "program/platform/PostedEvents.h"
#include "program/platform/SingleInstance.h"
#include "program/platform/TerminationSignals.h"

#include <QGuiApplication>
#include <QSessionManager>

namespace skv {

namespace {
constexpr int kSplashIntervalMs = 1000;
constexpr int kSplashTicks = 2;
} // namespace

TStartupMainWindow::TStartupMainWindow(TStartupHost& host, QObject* parent)
    : QObject(parent), FHost(host) {
    setObjectName(QStringLiteral("MainForm"));
    FSplashTimer.setInterval(kSplashIntervalMs);
    connect(&FSplashTimer, &QTimer::timeout, this, &TStartupMainWindow::SplashTick);
    FSplashTimer.start();
}

TStartupMainWindow::~TStartupMainWindow() = default;

void TStartupMainWindow::AttachToSession() {
    // A repeated call must not create a second signal object, or one signal would be reported
    // twice.
    if (!FSignals) {
        FSignals = new TTerminationSignals(this);
        connect(FSignals, &TTerminationSignals::Requested, this, [this](int signo) {
            Trace(QStringLiteral("Signal %1").arg(signo));
            Close(true);
        });
    }
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { SaveForSessionEnd(); });
    }
    // Close itself calls quit, which may lead back here; FClosed is set by then and the second
    // call returns.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { Close(true); });
}

void TStartupMainWindow::SaveForSessionEnd() {
    // After closing, the count manager is gone, so there is nothing left to save.
    if (FClosed)
        return;
    SaveSettings();
    FHost.SaveAll();
}

void TStartupMainWindow::Close(bool endSession) {
    if (FClosed)
        return;
    // Set before the first step, so that a step which leads back to Close finds the work already
    // taken.
    FClosed = true;
    if (FBeforeClose)
        FBeforeClose();
    // This is the service manager notification that systemd understands as an orderly stop.
    NotifyServiceManager("STOPPING=1");
    // A stopped timer means that SplashTick has already closed the splash window.
    if (FSplashTimer.isActive()) {
        FSplashTimer.stop();
        FHost.CloseSplash();
    }
    // This first save runs before the longer steps, so a process ended during them has its data
    // saved once.
    if (endSession) {
        SaveSettings();
        FHost.SaveAll();
        FHost.MarkDiagramListClosing();
    }
    FHost.SaveAll();
    FHost.FinishStatistics();
    SaveSettings();
    FHost.DestroyCountManager();
    QCoreApplication::quit();
}

void TStartupMainWindow::SetMessageHandler(int message, TMessageHandler handler) {
    FHandlers[message] = std::move(handler);
}

bool TStartupMainWindow::event(QEvent* e) {
    auto* m = dynamic_cast<TPostedEvent*>(e);
    if (!m)
        return QObject::event(e);
    // An empty handler counts as none, and the message falls through to the built-in handling.
    if (auto it = FHandlers.find(m->Message); it != FHandlers.end() && it->second) {
        it->second(*m);
        return true;
    }
    switch (m->Message) {
    case WM_TRAY_CALLBACK:
        if (m->LParam == kWmLButtonDblClk)
            FHost.ShowMainWindow();
        return true;
    case WM_SAVE_TICK:
        FHost.SaveAll();
        return true;
    case WM_CLOSE_MAIN:
        Close(false);
        return true;
    default:
        return true; // the settings window handles the rest once it exists
    }
}

void TStartupMainWindow::SplashTick() {
    if (++FSplashTicks >= kSplashTicks) {
        FSplashTimer.stop();
        FHost.CloseSplash();
    }
}

} // namespace skv
