#include "program/app/AppHost.h"

#include "program/app/WindowFactories.h"

#include "program/app/Suicide.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/engine/DriverClient.h"
#include "program/engine/HostNames.h"
#include "program/forms/Applications.h"
#include "program/forms/Connections.h"
#include "program/forms/DiagramDesktop.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/Help.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainForm.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/PropDialog.h"
#include "program/forms/Splash.h"
#include "program/forms/StatView.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StartState.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/platform/Clock.h"
#include "program/platform/PostedEvents.h"
#include "program/platform/TerminationSignals.h"
#include "program/quota/QuotaWatch.h"
#include "program/stats/StatEngine.h"
#include "setup/Unpack.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QMessageBox>
#include <QTimer>

namespace skv {

// What the diagram windows ask of the main window.
class TMainFormDiagWinHost final : public TMainWindowHost {
public:
    explicit TMainFormDiagWinHost(TMainForm& form) : TMainWindowHost(&form), FForm(form) {}
    bool MainExiting() const override { return FForm.ClosingDown() || Exiting; }
    void BringMainForward() override { FForm.ShowMainWindow(); }
    // The user closed a diagram's window: it stops and its row shows it off.
    void DiagramClosedByUser(TDiagram& diagram) override { FForm.DiagramClosedByUser(diagram); }

private:
    TMainForm& FForm;
};

// The main window's view of the statistics store.
class TStatEngineStore final : public TMainStatStore {
public:
    explicit TStatEngineStore(TStatEngine& engine) : FEngine(engine) {}
    bool Enabled() const override { return FEngine.Enabled(); }
    void SetEnabled(bool enabled) override { FEngine.SetEnabled(enabled); }
    int32_t Period() const override { return FEngine.Period(); }
    void SetPeriod(int32_t ticks) override { FEngine.SetPeriod(ticks); }
    QString Folder() const override { return FEngine.Folder(); }
    bool SetFolder(const QString& folder, bool moveFiles) override {
        return FEngine.SetFolder(folder, moveFiles);
    }
    QStringList FilesLeftBehind() const override { return FEngine.FilesLeftBehind(); }
    bool FolderHasStatistics(const QString& folder) const override {
        return TStatEngine::FolderHasStatistics(folder);
    }
    bool HasStatistics(const TDiagram& diagram) const override {
        return FEngine.TableExists(diagram.ID);
    }
    void DeleteDiagramTables(TDiagram& diagram) override { FEngine.DeleteDiagramTables(diagram); }
    void DeleteRuleTable(int64_t id) override { FEngine.DeleteRuleTable(id); }
    void EnsureTables() override { FEngine.EnsureTables(false); }

private:
    TStatEngine& FEngine;
};

TAppHost::TAppHost() = default;

TAppHost::~TAppHost() {
    if (DiagWinHost() == FDiagWinHost.get())
        SetDiagWinHost(nullptr);
    FDiagWinHost.reset();
    FDesktop.reset();
    delete FConnections.data();
    delete FApplications.data();
    if (HostNames() == FHostNames.get())
        SetHostNames(nullptr);
    FHostNames.reset();
    FStatistics.reset();
    FCountManager.reset();
    delete FMainWindow;
    delete FSplash.data();
}

QString TAppHost::Text(int index, const QStringList& args) {
    return args.isEmpty() ? LoadStr(index) : LoadStrF(index, args);
}

void TAppHost::ShowWarning(const QString& caption, const QString& text) {
    if (FTerminating)
        return;
    Trace(QStringLiteral("Warning shown"));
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

void TAppHost::OnEarlySignal(int signo) {
    Trace(QStringLiteral("Signal %1").arg(signo));
    FTerminating = true;
    if (FMainWindow) {
        FMainWindow->Core().Close(true);
        return;
    }
    // A box shown during start-up ends now, and start-up stops after it.
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
}

bool TAppHost::TerminationRequested() {
    if (!FTerminating)
        QCoreApplication::processEvents(); // takes in a signal that came while we were busy
    return FTerminating;
}

void TAppHost::InitApplication() {
    FEarlySignals = std::make_unique<TTerminationSignals>();
    QObject::connect(FEarlySignals.get(), &TTerminationSignals::Requested,
                     [this](int signo) { OnEarlySignal(signo); });
    QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kProductName));
    // The program lives on in the tray and its diagram windows when no window is open.
    QApplication::setQuitOnLastWindowClosed(false);
}

bool TAppHost::CreateCountManager(bool useDriver) {
    TEngineEnv env;
    env.ShowMessage = [this](const QString& text) {
        if (!TerminationRequested())
            QMessageBox::warning(nullptr, QString::fromLatin1(kProductName), text);
    };
    env.StopDriverAtExit = StartState().StopDriverSwitch;
    // The capture daemon is one of the engine's sources unless the user ruled it out; whether
    // it serves is asked when the engine starts or switches.
    if (!StartState().NoDriverSwitch && DriverUsable()) {
        FDriverClient = std::make_unique<TDriverClient>(DefaultDriverClientOptions());
        env.Driver = FDriverClient.get();
    }
    env.WriteSocketProcessing = [](bool on) {
        return RegWriteDWord(THiveRoot::LocalMachine, QString::fromLatin1(SettingsKey),
                             QStringLiteral("SocketProcessing"), on ? 1 : 0);
    };
    FCountManager = TCountManager::Create(useDriver, std::move(env));
    return FCountManager != nullptr;
}

bool TAppHost::CountManagerDriverMode() {
    return FCountManager && FCountManager->DriverMode;
}

QObject* TAppHost::CreateMainWindow() {
    TMainFormEnv env;
    env.Manager = FCountManager.get();
    env.List = FCountManager ? FCountManager->DiagramList.get() : nullptr;
    env.RefreshDiagrams = [this](bool modify, TDiagram* diagram) {
        if (FCountManager)
            FCountManager->RefreshDiagrams(modify, diagram);
    };
    env.RedrawAll = [this] {
        if (FCountManager)
            FCountManager->RedrawAll();
    };
    env.WriteLanguageTemplate = [] { WriteAboutTemplate(); };
    // The dialogs' help buttons open our HTML pages; a page has no numbered contexts, so a
    // control's context opens its window's topic.
    SetDialogHelp([](const QString& topic, int /*context*/) { ShowHelpTopic(topic); });
    // New, Properties and a double click all end here, from every window and menu.
    env.EditProperties = [this](TDiagram& copy, TDiagram* original, TPropertiesResult& result) {
        QWidget* owner = FMainWindow && FMainWindow->isVisible() ? FMainWindow : nullptr;
        return EditDiagramProperties(FCountManager.get(), copy, original, result, owner);
    };
    env.SetDriverMode = [this](bool on) {
        return FCountManager ? FCountManager->SetDriverMode(on) : QString();
    };
    env.DriverReachable = [this] { return FDriverClient && FDriverClient->CanOpen(); };
    env.NetConfigChanged = [this] {
        if (FCountManager)
            FCountManager->NetConfigChanged();
    };
    // Every "View statistics" (main window, tray, diagram windows, list menu) ends here.
    env.StatViewer = [] { return static_cast<QObject*>(TfrmStatView::Instance()); };
    env.ShowStatistics = [this](TDiagram* diagram) {
        TStatViewEnv viewer;
        viewer.Manager = FCountManager.get();
        viewer.Store = FStatistics.get();
        OpenStatView(viewer, diagram);
    };
    env.CloseStatistics = [] {
        if (TfrmStatView* viewer = TfrmStatView::Instance())
            viewer->CloseNow();
    };
    env.RemoveDiagramDisplays = [this] {
        if (FDesktop)
            FDesktop->RemoveAll();
    };
    FHostNames = std::make_unique<THostNames>();
    SetHostNames(FHostNames.get());
    env.ShowConnections = [this] {
        if (FConnections) {
            FConnections->showNormal();
            FConnections->raise();
            FConnections->activateWindow();
            return;
        }
        // Its own taskbar button and no owner; closing frees it.
        FConnections = new TfrmConnections(EngineConnectionsEnv());
        FConnections->setAttribute(Qt::WA_DeleteOnClose);
        ApplyLanguage(FConnections);
        FConnections->show();
    };
    env.ShowApplications = [this] {
        if (FApplications) {
            FApplications->showNormal();
            FApplications->raise();
            FApplications->activateWindow();
            return;
        }
        TApplicationsEnv appEnv;
        appEnv.Engine = [] { return CountManager(); };
        FApplications = new TfrmApplications(std::move(appEnv));
        FApplications->setAttribute(Qt::WA_DeleteOnClose);
        ApplyLanguage(FApplications);
        FApplications->show();
    };
    env.CloseConnections = [this] {
        if (FConnections)
            FConnections->close();
    };
    FMainWindow = new TMainForm(*this, std::move(env));
    FMainWindow->Core().AttachToSession();
    // Diagram windows and tray icons talk to the main window from here on; the first show
    // opens the windows and adds the icons.
    FDesktop = std::make_unique<TDiagramDesktop>(FMainWindow, FCountManager->DiagramList.get());
    FDiagWinHost = std::make_unique<TMainFormDiagWinHost>(*FMainWindow);
    SetDiagWinHost(FDiagWinHost.get());
    // The engine ticks on its own timer; it waits while the main window is busy.
    FCountManager->StartTicking([this] {
        return FMainWindow && (FMainWindow->Core().Busy() || FMainWindow->Core().Closed());
    });
    return FMainWindow;
}

void TAppHost::CreateStatistics() {
    FStatistics = std::make_unique<TStatEngine>(FCountManager.get());
    FCountManager->SetStatistics(FStatistics.get());
    FStatStore = std::make_unique<TStatEngineStore>(*FStatistics);
    if (FMainWindow)
        FMainWindow->SetStatStore(FStatStore.get());
    // Quotas read the store; their warnings are checked once a second, off the engine's tick.
    FQuotaState = std::make_unique<TQuotaStateFile>(DefaultQuotaStateFile());
    FQuotaWatch = std::make_unique<TQuotaWatch>(*FQuotaState, StatStoreUse(*FStatistics));
    FQuotaTimer = new QTimer(FMainWindow);
    QObject::connect(FQuotaTimer, &QTimer::timeout, FQuotaTimer, [this] { CheckQuotas(); });
    FQuotaTimer->start(1000);
    // Statistics the last run could not write at closing: told once, without holding up the
    // start.
    if (const QString notice = FStatistics->TakeNotice(); !notice.isEmpty())
        ShowNotice(notice);
}

void TAppHost::TranslateMainWindow() {
    ApplyLanguage();
}

int TAppHost::RunMessageLoop() {
    QTimer::singleShot(0, [] { NotifyServiceManager("READY=1"); });
    FMainWindow->show(); // the first show hides it again when it starts in the tray
    // A termination signal during the first show has closed the program already.
    int code = FMainWindow->Core().Closed() ? 0 : QApplication::exec();
    FMainWindow->Core().Close(false); // a quit from elsewhere still closes in order
    return code;
}

void TAppHost::SaveAll() {
    if (FCountManager)
        FCountManager->SaveAll();
}

void TAppHost::MarkDiagramListClosing() {
    if (FCountManager && FCountManager->DiagramList)
        FCountManager->DiagramList->Closing = true;
}

void TAppHost::CheckQuotas() {
    if (!FQuotaWatch || !FCountManager || !FCountManager->DiagramList || !FMainWindow ||
        FMainWindow->Core().Closed())
        return;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock().Now().time_since_epoch())
            .count());
    const TDiagramList& list = *FCountManager->DiagramList;
    for (int i = 0; i < list.Count(); ++i) {
        const TDiagram& d = list.Items(i);
        if (!d.Enabled || !d.Quota)
            continue;
        if (const auto warning = FQuotaWatch->Check(d, now))
            DeliverQuotaWarning(*warning, FMainWindow);
    }
}

void TAppHost::FinishStatistics() {
    if (FQuotaTimer)
        FQuotaTimer->stop();
    delete FQuotaTimer;
    FQuotaWatch.reset();
    FQuotaState.reset();
    if (FMainWindow)
        FMainWindow->SetStatStore(nullptr);
    FStatStore.reset();
    if (!FStatistics)
        return;
    // Writes what every diagram counted since its last row; what cannot be written is kept
    // for the next start.
    FStatistics->Finish();
    if (FCountManager)
        FCountManager->SetStatistics(nullptr);
    FStatistics.reset();
}

void TAppHost::DestroyCountManager() {
    if (DiagWinHost() == FDiagWinHost.get())
        SetDiagWinHost(nullptr);
    FDiagWinHost.reset();
    FDesktop.reset(); // windows and tray icons go before their diagrams
    FCountManager.reset();
}

void TAppHost::ShowMainWindow() {
    if (FMainWindow)
        FMainWindow->ShowMainWindow();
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
