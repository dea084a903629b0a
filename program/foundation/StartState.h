// Process-wide start-up state: set by the start before the main block and read by the rest of
// the program; and the product's names.
#pragma once

#include <QString>

#include <filesystem>

namespace skv {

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
    // "/S": setup and removal run without asking, taking every default answer (for
    // administrators' scripts and the end-to-end test); "/D=<folder>": setup's destination.
    bool Silent = false;
    QString SetupFolder;
    // Setup or removal did not do what it was asked: the process ends with a non-zero code.
    bool SetupFailed = false;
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
// The project's version, "2.2.0"; the package carries the same.
QString ProductVersion();
// "Skyvane 2.2": the name setup and removal show.
QString ProductVersionName();

} // namespace skv
