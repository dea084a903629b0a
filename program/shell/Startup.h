// The program's start: command line, start guard (self-removal, pending reboot, machine-wide
// lock), setup and uninstall modes, the single-instance hand-over, the splash, settings and
// language, the count manager, the main window and statistics, the message loop, and the
// exit steps every path leaves through.
#pragma once

#include "program/shell/SingleInstance.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>

namespace skv {

// Command-line switches, each compared exactly as a whole argument in any position.
struct TStartSwitches {
    bool Trace = false;     // "/L"
    bool NoDriver = false;  // "/NODRIVER"
    bool Stop = false;      // "/STOP"
    bool Intl = false;      // "/INTL"
    bool Uninstall = false; // "/UnInstall"
    bool Suicide = false;   // "/suicide"

    static TStartSwitches Parse(const QStringList& args);
};

// Process-wide start-up state, set before the main block and read by the rest of the program.
struct TStartState {
    std::filesystem::path ProgramFolder;
    bool TraceSwitch = false;
    bool NoDriverSwitch = false; // the Statistics page may change it
    bool StopDriverSwitch = false;
    bool IntlSwitch = false;
    bool RebootPending = false;
    bool RebootNeeded = false; // setup, uninstall and driver installation set it
    bool RebootNow = false;
    bool AnotherUserRunning = false;
    bool Stop = false;
    bool SetupMode = false;
    bool UninstallMode = false;
};
TStartState& StartState();

// The driver may be used by this process: it holds the driver lock and no reboot is pending.
bool DriverUsable();

// Names handed to setup and removal.
struct TProductInfo {
    QString ProductName; // "Skyvane"
    QString ProgramFile; // "skv"
    QString MenuFolder;  // "Corvantis Skyvane"
    QString Description; // string 258
};

inline constexpr const char* kProductName = "Skyvane";
inline constexpr const char* kProductVersionName = "Skyvane 2.2";

// What the start-up sequence asks of the rest of the program. Parts that do not exist yet
// keep the neutral defaults.
class TStartupHost {
public:
    virtual ~TStartupHost() = default;

    // A string-table entry, "%s" filled from `args`.
    virtual QString Text(int index, const QStringList& args = {}) = 0;
    virtual void ShowWarning(const QString& caption, const QString& text) = 0;
    virtual bool LoadLanguage(const std::filesystem::path& /*folder*/, const QString& /*file*/) {
        return false;
    }

    // Setup and removal.
    virtual bool IsSetupMode() { return false; }
    virtual void RunSetup(const TProductInfo&) {}
    // Asks the user and closes a running instance; false ends the program.
    virtual bool ConfirmUninstall(const TProductInfo&) { return false; }
    virtual void RunUninstall(const TProductInfo&) {}
    // "/suicide": removes the program's own files.
    virtual void RemoveProgram() = 0;

    virtual void ShowSplash() {}
    virtual void InitApplication() {}

    // The count manager: false when it cannot be created (it has shown its own message).
    virtual bool CreateCountManager(bool /*useDriver*/) { return true; }
    virtual bool CountManagerDriverMode() { return false; }

    // The main window: the receiver of the program's messages.
    virtual QObject* CreateMainWindow() = 0;
    virtual void CreateStatistics() {}
    virtual void TranslateMainWindow() {}
    virtual int RunMessageLoop() = 0;

    // The 200 ms tick of the main window, which drives the count manager.
    virtual void Tick() {}

    // Closing, in the main window's order.
    virtual void SaveAll() {} // colour schemes and diagram list
    virtual void MarkDiagramListClosing() {}
    virtual void FinishStatistics() {}
    virtual void DestroyCountManager() {}
    // A tray double click or a second start: show the main window.
    virtual void ShowMainWindow() {}
    virtual void CloseSplash() {}

    // Exit.
    virtual void RequestReboot() {}
};

class TStartup {
public:
    TStartup(TStartupHost& host, const QStringList& args);
    ~TStartup();

    // The whole run: initialisation, the main block and the exit steps. Returns the exit code.
    int Run();

    // How long a second start waits for the running instance.
    void SetHandOverTimeout(std::chrono::milliseconds t) { FHandOverTimeout = t; }
    TInstanceGuard& InstanceGuard() { return FInstance; }

private:
    void Initialise();
    void StartGuard();
    int MainBlock();
    void ChooseEngine(bool& requested);
    void ExitSteps();

    TStartupHost& FHost;
    TStartSwitches FSwitches;
    TMachineLock FMachineLock;
    TInstanceGuard FInstance;
    std::chrono::milliseconds FHandOverTimeout = kHandOverTimeout;
};

} // namespace skv
