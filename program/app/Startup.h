// The program's start: command line, start guard (self-removal, pending reboot, machine-wide
// lock), setup and uninstall modes, the single-instance hand-over, the splash, settings and
// language, the count manager, the main window and statistics, the message loop, and the
// exit steps every path leaves through.
#pragma once

#include "program/forms/ProgramHost.h"
#include "program/foundation/StartState.h"
#include "program/platform/SingleInstance.h"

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
    bool Silent = false;    // "/S"
    // The engine to count with: a second start hands the choice to the running instance,
    // which switches as its Statistics page would; a first start starts with it.
    bool Driver = false;   // "/DRIVER"
    bool Standard = false; // "/STANDARD" (wins over "/DRIVER")
    QString Destination;   // "/D=<folder>"

    static TStartSwitches Parse(const QStringList& args);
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
