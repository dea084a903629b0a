// Shared by the start-up tests: a private set of folders for every test and a host that
// records what the start-up sequence asks of it.
#pragma once

#include "program/app/Startup.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"
#include "tests/support/TempHome.h"
#include "tests/support/WidgetTestApp.h"

#include <QApplication>
#include <QObject>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace skv::testing {

// The test program's one application object (widgets need it, sockets need its event
// dispatcher), headless also when the binary runs outside ctest.
inline void EnsureTestApp() {
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // must be set before WidgetApp() runs. A value that is already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    skv::test::WidgetApp();
}

// Actions add a line to Log in the order they are called, so a test can compare the whole start-up
// sequence. The public flags are the answers the host gives and are set before the run. The plain
// queries for setup mode, driver mode and text leave no line.
class TFakeHost : public TStartupHost {
public:
    std::vector<std::string> Log;
    bool SetupMode = false;
    bool UninstallConfirmed = true;
    bool CountManagerCreated = true;
    bool DriverMode = false;
    std::function<void()> OnUninstall;
    QObject MainWindow;

    void Add(const QString& s) { Log.push_back(s.toStdString()); }

    QString Text(int index, const QStringList& args) override {
        return QStringLiteral("<%1:%2>").arg(index).arg(args.join(u','));
    }
    void ShowWarning(const QString& caption, const QString& text) override {
        Add(QStringLiteral("warning %1|%2").arg(caption, text));
    }
    bool LoadLanguage(const std::filesystem::path&, const QString& file) override {
        Add(QStringLiteral("language ") + file);
        return true;
    }
    bool IsSetupMode() override { return SetupMode; }
    void RunSetup(const TProductInfo& info) override { Add("setup " + info.ProgramFile); }
    bool ConfirmUninstall(const TProductInfo&) override {
        Add("confirm uninstall");
        return UninstallConfirmed;
    }
    void RunUninstall(const TProductInfo&) override {
        Add("uninstall");
        // Runs after the line is logged, so whatever the callback records comes after "uninstall".
        if (OnUninstall)
            OnUninstall();
    }
    void RemoveProgram() override { Add("remove program"); }
    void ShowSplash() override { Add("splash"); }
    void InitApplication() override { Add("init"); }
    bool CreateCountManager(bool useDriver) override {
        // The flag is logged as a number: "count manager 1" with the driver, "count manager 0"
        // without.
        Add(QStringLiteral("count manager %1").arg(int(useDriver)));
        return CountManagerCreated;
    }
    bool CountManagerDriverMode() override { return DriverMode; }
    QObject* CreateMainWindow() override {
        Add("main window");
        // The window is a member of the host, so the caller must not delete it.
        return &MainWindow;
    }
    void CreateStatistics() override { Add("statistics"); }
    void TranslateMainWindow() override { Add("translate"); }
    int RunMessageLoop() override {
        Add("loop");
        return 0;
    }
    void SaveAll() override { Add("save all"); }
    void MarkDiagramListClosing() override { Add("list closing"); }
    void FinishStatistics() override { Add("finish statistics"); }
    void DestroyCountManager() override { Add("destroy count manager"); }
    void ShowMainWindow() override { Add("show main window"); }
    void CloseSplash() override { Add("close splash"); }
    void RequestReboot() override { Add("reboot"); }
};

// Fresh process-wide state for a test.
inline void ResetProcessState(TSessionSecretStore& secrets) {
    EnsureTestApp();
    // The store is passed by address, so `secrets` should outlive the code under test that uses
    // it.
    SetSecretStore(&secrets);
    SetOsProfile(TOsProfile::Linux());
    // Assigning fresh values clears what an earlier test left behind while the objects themselves
    // stay in place.
    StartState() = TStartState{};
    DataRec() = TDataRec{};
}

} // namespace skv::testing
