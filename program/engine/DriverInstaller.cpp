#include "program/engine/DriverInstaller.h"

#include "driver/install/ServiceControl.h"
#include "program/engine/DriverClient.h"
#include "program/foundation/StartState.h"
#include "program/foundation/Trace.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"

#include <chrono>
#include <exception>
#include <thread>
#include <unistd.h>

namespace skv {

namespace {

constexpr int kStopSettleMs = 1000;  // the service's files are let go before they are replaced
constexpr int kGoneWaitSeconds = 10; // how long removal waits for the old daemon
constexpr int kNotStarted = -1;      // the helper's code when it could not be run

void Log(const TDriverInstallEnv& env, const QString& text) {
    if (env.Log)
        env.Log(text);
    else
        Trace(text);
}

void MarkRebootPending(const TDriverInstallEnv& env) {
    if (env.SetRebootPending) {
        env.SetRebootPending();
        return;
    }
    StartState().RebootPending = true;
    StartState().RebootNeeded = true;
}

int RunTarnbind(const std::filesystem::path& folder, bool install) {
    install::SpawnRunner runner;
    install::ServiceControlOptions options;
    // Only a tarnbind that nobody but root can change is run with raised rights: one in the
    // user's own installation could be swapped before the administrator authenticates.
    if (const auto system = install::SystemTarnbind()) {
        options.tarnbind = *system;
        // Without the package the daemon comes from this installation: the system's tarnbind
        // reads it once, checks it and copies it to a place only root can change.
        std::error_code ec;
        if (install && !install::PackagedLayoutPresent("/") &&
            std::filesystem::is_regular_file(folder / "zetoxd", ec))
            options.daemon = folder / "zetoxd";
    } else if (::geteuid() == 0 && install::RootOwnedPath(folder / "tarnbind")) {
        options.tarnbind = folder / "tarnbind"; // root, in an installation only root can change
    } else {
        return kNotStarted; // the administrator installs it: see the setup's hint
    }
    options.elevate = {"pkexec"}; // used only when this process is not root
    install::ServiceControl control(options, runner);
    if (install ? control.Install() : control.Remove())
        return 0;
    return control.LastResult().exitCode;
}

} // namespace

std::filesystem::path DriverPackageFolder(const std::filesystem::path& folder,
                                          const TOsProfile& profile) {
    const bool hasPackage = profile.IsNT && profile.Is2000Plus && profile.NTMajor == 5;
    if (!hasPackage)
        return {};
    return folder.empty() ? ProgramFolder() : folder;
}

QString DriverErrorText(int code) {
    return QString::fromStdString(install::InstallErrorText(code));
}

bool InstallDriver(const std::filesystem::path& folder, TDriverInstallEnv env) {
    const std::filesystem::path package = DriverPackageFolder(folder, OsProfile());
    if (package.empty() || !env.Service || !env.Runner)
        return false;
    try {
        env.Service->StopDriver();
        env.Service->Pause(kStopSettleMs);
        // The helper replaces an older installation in place, so there is nothing to remove
        // first; removing would also drop the administrator's machine values.
        const int code = env.Runner->Install(package);
        if (code != 0) {
            Log(env, DriverErrorText(code));
            return false;
        }
        return env.Service->EnsureDriverRunning();
    } catch (const std::exception& e) {
        Log(env, QStringLiteral("SKV: General Installation Error: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

bool UninstallDriver(const std::filesystem::path& folder, TDriverInstallEnv env) {
    const std::filesystem::path package = DriverPackageFolder(folder, OsProfile());
    if (package.empty() || !env.Service || !env.Runner)
        return false;
    env.Service->StopDriver();
    const bool gone = env.Service->WaitDriverGone(kGoneWaitSeconds);
    const int code = env.Runner->Remove(package);
    if (code != 0) {
        Log(env, DriverErrorText(code));
        return false;
    }
    // A daemon that outlived its removal still holds the adapters: only a restart ends it.
    if (!gone)
        MarkRebootPending(env);
    return true;
}

TClientDriverService::TClientDriverService(TDriverClient& client, std::function<bool()> stopService,
                                           std::function<void(int)> pause)
    : FClient(client), FStopService(std::move(stopService)), FPause(std::move(pause)) {}

bool TClientDriverService::StopDriver() {
    FClient.Close();
    return FStopService ? FStopService() : true;
}

bool TClientDriverService::EnsureDriverRunning() {
    return !StartState().RebootPending && FClient.EnsureRunning();
}

bool TClientDriverService::WaitDriverGone(int seconds) {
    const int rounds = seconds * 1000 / TDriverClient::kPollMs;
    for (int i = 0; i < rounds; ++i) {
        Pause(TDriverClient::kPollMs);
        if (!FClient.CanOpen())
            return true;
    }
    return false;
}

void TClientDriverService::Pause(int milliseconds) {
    if (FPause) {
        FPause(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int TTarnbindRunner::Install(const std::filesystem::path& folder) {
    return RunTarnbind(folder, true);
}

int TTarnbindRunner::Remove(const std::filesystem::path& folder) {
    return RunTarnbind(folder, false);
}

} // namespace skv
