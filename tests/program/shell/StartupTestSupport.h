// Shared by the start-up tests: a private set of folders for every test and a host that
// records what the start-up sequence asks of it.
#pragma once

#include "program/platform/OsProfile.h"
#include "program/shell/SecretStore.h"
#include "program/shell/Settings.h"
#include "program/shell/Startup.h"
#include "tests/program/shell/WidgetTestApp.h"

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
// The whole content of a file, empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& p) {
    // A file that cannot be opened gives no error here: the iterators meet the end at once, so a
    // missing file and an empty one both read as "".
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void EnsureTestApp() {
    // Qt chooses its platform plugin when the application object is constructed, so the variable
    // has to be set before the call below. A value that is already set and not empty is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    skv::test::WidgetApp();
}

// Every folder the program touches, below one temporary folder.
class TTempHome {
public:
    TTempHome() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/skv-startup-XXXXXX";
        Root = ::mkdtemp(tmpl);
        Set("HOME", Root / "home");
        Set("XDG_CONFIG_HOME", Root / "home/.config");
        Set("XDG_DATA_HOME", Root / "home/.local/share");
        Set("XDG_STATE_HOME", Root / "home/.local/state");
        Set("SKV_LOCK_DIR", Root / "lock");
        Set("SKV_MACHINE_DIR", Root / "machine");
        // The runtime folder must be accessible to its owner alone, so it is made and narrowed to
        // 0700 first. Set then finds it present, and create_directories leaves the mode of an
        // existing folder alone.
        std::filesystem::create_directories(Root / "run");
        ::chmod((Root / "run").c_str(), 0700);
        Set("XDG_RUNTIME_DIR", Root / "run");
    }
    ~TTempHome() {
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do. The environment variables keep their values after this.
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
    }
    void Set(const char* name, const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        ::setenv(name, p.c_str(), 1);
    }
    std::filesystem::path Root;
};

// Tests compare Log with the expected sequence, so the order of the entries matters. Text,
// IsSetupMode and CountManagerDriverMode answer without leaving an entry.
class TFakeHost : public TStartupHost {
public:
    std::vector<std::string> Log;
    bool SetupMode = false;
    bool UninstallConfirmed = true;
    bool CountManagerCreated = true;
    bool DriverMode = false;
    // Runs inside RunUninstall, after its entry is logged, so a test can act or look at the state
    // in the middle of the sequence. Empty means nothing extra happens.
    std::function<void()> OnUninstall;
    QObject MainWindow;

    void Add(const QString& s) { Log.push_back(s.toStdString()); }

    QString Text(int index, const QStringList& args) override {
        // Makes texts recognisable without a language file: index 12 with the arguments a and b
        // gives "<12:a,b>", and without arguments "<12:>".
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
        if (OnUninstall)
            OnUninstall();
    }
    void RemoveProgram() override { Add("remove program"); }
    void ShowSplash() override { Add("splash"); }
    void InitApplication() override { Add("init"); }
    bool CreateCountManager(bool useDriver) override {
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
    SetSecretStore(&secrets);
    SetOsProfile(TOsProfile::Linux());
    // Assigning default values clears what an earlier test in the same process left behind, while
    // references to these objects stay valid.
    StartState() = TStartState{};
    DataRec() = TDataRec{};
}

} // namespace skv::testing
