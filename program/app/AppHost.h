// The running program's answers to the start-up sequence: real message boxes, the string
// table and language files, the splash, the main window, the statistics store and the
// message loop. Setup and removal join here as they arrive.
#pragma once

#include "program/app/Startup.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace skv {

class TCountManager;
class TDiagramDesktop;
class TfrmSplash;
class TMainForm;
class TMainFormDiagWinHost;
class TStatEngine;
class TQuotaStateFile;
class TQuotaWatch;
class TStatEngineStore;
class TDriverClient;
class TfrmApplications;
class TfrmConnections;
class THostNames;
class TTerminationSignals;
namespace setup {
class TPackageFile;
}

class TAppHost final : public TStartupHost {
public:
    TAppHost();
    ~TAppHost() override;

    QString Text(int index, const QStringList& args) override;
    void ShowWarning(const QString& caption, const QString& text) override;
    bool LoadLanguage(const std::filesystem::path& folder, const QString& file) override;
    void RemoveProgram() override;
    void ShowSplash() override;
    void CloseSplash() override;
    void InitApplication() override;
    bool CreateCountManager(bool useDriver) override;
    bool CountManagerDriverMode() override;
    bool TerminationRequested() override;
    QObject* CreateMainWindow() override;
    void CreateStatistics() override;
    void FinishStatistics() override;
    void TranslateMainWindow() override;
    int RunMessageLoop() override;
    void SaveAll() override;
    void MarkDiagramListClosing() override;
    void DestroyCountManager() override;
    void ShowMainWindow() override;
    void RequestReboot() override;

    // Setup and removal (SetupHost.cpp).
    bool IsSetupMode() override;
    void RunSetup(const TProductInfo& info) override;
    bool ConfirmUninstall(const TProductInfo& info) override;
    void RunUninstall(const TProductInfo& info) override;

private:
    void OnEarlySignal(int signo);

    QPointer<TfrmSplash> FSplash;
    // Termination signals from the start of start-up on; the main window has its own later.
    std::unique_ptr<TTerminationSignals> FEarlySignals;
    bool FTerminating = false;
    // The daemon link outlives the count manager that uses it.
    std::unique_ptr<TDriverClient> FDriverClient;
    std::unique_ptr<TCountManager> FCountManager;
    std::unique_ptr<TDiagramDesktop> FDesktop;
    std::unique_ptr<TStatEngine> FStatistics;
    std::unique_ptr<TStatEngineStore> FStatStore;
    // Quotas: the warnings given so far, the watch over the store, its once-a-second check.
    std::unique_ptr<TQuotaStateFile> FQuotaState;
    std::unique_ptr<TQuotaWatch> FQuotaWatch;
    QPointer<QTimer> FQuotaTimer;
    void CheckQuotas();
    std::unique_ptr<TMainFormDiagWinHost> FDiagWinHost;
    TMainForm* FMainWindow = nullptr;
    // The program file, mapped once to tell setup mode and to unpack from.
    std::unique_ptr<setup::TPackageFile> FPackage;
    // Reverse name look-ups for the whole run; the connections window while it is open.
    std::unique_ptr<THostNames> FHostNames;
    QPointer<TfrmConnections> FConnections;
    QPointer<TfrmApplications> FApplications;
};

} // namespace skv
