#include "program/app/AppHost.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/forms/DiagramDesktop.h"
#include "program/platform/PostedEvents.h"
#include "program/shell/LanguageFile.h"
#include "program/shell/StartupMainWindow.h"
#include "program/shell/StartupSignals.h"
#include "program/shell/StartupSplash.h"
#include "program/shell/StringTable.h"
#include "program/shell/Suicide.h"
#include "program/shell/Trace.h"
#include "program/stats/StatEngine.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QMessageBox>
#include <QTimer>

namespace skv {

TAppHost::TAppHost() = default;

TAppHost::~TAppHost() {
    FDesktop.reset();
    FStatistics.reset();
    FCountManager.reset();
    delete FMainWindow;
    delete FSplash.data();
}

QString TAppHost::Text(int index, const QStringList& args) {
    return args.isEmpty() ? LoadStr(index) : LoadStrF(index, args);
}

void TAppHost::ShowWarning(const QString& caption, const QString& text) {
    QMessageBox::warning(nullptr, caption, text);
}

bool TAppHost::LoadLanguage(const std::filesystem::path& folder, const QString& file) {
    StringTable().FillBuiltInIfEmpty();
    return LoadLanguageFile(folder, file);
}

void TAppHost::RemoveProgram() {
    RemoveRunningProgram();
}

void TAppHost::ShowSplash() {
    FSplash = new TfrmSplash;
    FSplash->ShowNow();
}

void TAppHost::CloseSplash() {
    if (FSplash)
        FSplash->close(); // deletes itself on close
}

void TAppHost::InitApplication() {
    QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kProductName));
    // The program lives on in the tray and its diagram windows when no window is open.
    QApplication::setQuitOnLastWindowClosed(false);
}

bool TAppHost::CreateCountManager(bool useDriver) {
    TEngineEnv env;
    env.ShowMessage = [](const QString& text) {
        QMessageBox::warning(nullptr, QString::fromLatin1(kProductName), text);
    };
    env.StopDriverAtExit = StartState().StopDriverSwitch;
    FCountManager = TCountManager::Create(useDriver, std::move(env));
    return FCountManager != nullptr;
}

bool TAppHost::CountManagerDriverMode() {
    return FCountManager && FCountManager->DriverMode;
}

QObject* TAppHost::CreateMainWindow() {
    FMainWindow = new TStartupMainWindow(*this);
    FMainWindow->AttachToSession();
    FCountManager->SetNotifyWindow(FMainWindow);
    FCountManager->StartAllDiagrams();
    FDesktop = std::make_unique<TDiagramDesktop>(FMainWindow, FCountManager->DiagramList.get());
    FMainWindow->SetMessageHandler(WM_DIAGRAM_TICK, [this](const TPostedEvent& m) {
        // A diagram removed while the message waited is not refreshed.
        TDiagramList* list = FCountManager ? FCountManager->DiagramList.get() : nullptr;
        if (TDiagram* d = list ? list->FindById(static_cast<int32_t>(m.WParam)) : nullptr)
            FCountManager->RefreshDiagrams(true, d);
    });
    FCountManager->RefreshDiagrams(false, nullptr);
    return FMainWindow;
}

void TAppHost::CreateStatistics() {
    FStatistics = std::make_unique<TStatEngine>(FCountManager.get());
    FCountManager->SetStatistics(FStatistics.get());
}

void TAppHost::TranslateMainWindow() {
    ApplyLanguage();
}

int TAppHost::RunMessageLoop() {
    QTimer::singleShot(0, [] { NotifyServiceManager("READY=1"); });
    int code = QApplication::exec();
    FMainWindow->Close(false); // a quit from elsewhere still closes in order
    return code;
}

void TAppHost::Tick() {
    if (FCountManager)
        FCountManager->Timer();
}

void TAppHost::SaveAll() {
    if (FCountManager)
        FCountManager->SaveAll();
}

void TAppHost::MarkDiagramListClosing() {
    if (FCountManager && FCountManager->DiagramList)
        FCountManager->DiagramList->Closing = true;
}

void TAppHost::FinishStatistics() {
    if (!FStatistics)
        return;
    FStatistics->CloseDatabase(); // writes what every diagram counted since its last row
    if (FCountManager)
        FCountManager->SetStatistics(nullptr);
    FStatistics.reset();
}

void TAppHost::DestroyCountManager() {
    FDesktop.reset(); // windows and tray icons go before their diagrams
    FCountManager.reset();
}

void TAppHost::ShowMainWindow() {
    Trace(QStringLiteral("Show main window"));
}

void TAppHost::RequestReboot() {
    // logind asks the user for the right to restart when the session does not have it.
    QDBusInterface login(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QDBusConnection::systemBus());
    if (login.isValid())
        login.call(QStringLiteral("Reboot"), true);
}

} // namespace skv
