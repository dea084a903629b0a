// Installing and removing the capture service from the program: setup and removal call these.
// The work itself is tarnbind's (daemon, unit, group, machine values); the program stops the
// service first, runs the helper, starts the service again after an installation, and asks for
// a restart when an old daemon would not go away.
#pragma once

#include <QString>

#include <filesystem>
#include <functional>

namespace skv {

struct TOsProfile;

// What installing asks of the driver client: its service and wait operations.
class TDriverService {
public:
    virtual ~TDriverService() = default;
    virtual bool StopDriver() = 0;
    // Starts the service when it does not answer, then opens it; false while a reboot is pending.
    virtual bool EnsureDriverRunning() = 0;
    // Polls until nothing answers on the control socket any more, for at most `seconds`.
    virtual bool WaitDriverGone(int seconds) = 0;
    virtual void Pause(int milliseconds) = 0;
};

// Runs the installer helper ("tarnbind i" / "tarnbind u") for the package in `folder` and answers
// its exit code: 0 success, -1 not started, -2 timed out (60 s), otherwise the helper's code.
class TDriverPackageRunner {
public:
    virtual ~TDriverPackageRunner() = default;
    virtual int Install(const std::filesystem::path& folder) = 0;
    virtual int Remove(const std::filesystem::path& folder) = 0;
};

struct TDriverInstallEnv {
    TDriverService* Service = nullptr;
    TDriverPackageRunner* Runner = nullptr;
    // The diagnostic log (Trace when unset).
    std::function<void(const QString&)> Log;
    // A driver change needs a restart: the driver is not usable for the rest of the process
    // and the start-up's reboot marker is written at exit (StartState when unset).
    std::function<void()> SetRebootPending;
};

// The folder that holds the capture service's package for this system: the program's folder
// (empty `folder` means the running program's) on profiles that have one; empty on Windows 95,
// NT 4, 98/Me and Vista profiles, where this program has no capture service to install.
std::filesystem::path DriverPackageFolder(const std::filesystem::path& folder,
                                          const TOsProfile& profile);

bool InstallDriver(const std::filesystem::path& folder, TDriverInstallEnv env);
bool UninstallDriver(const std::filesystem::path& folder, TDriverInstallEnv env);

// How the log names a failed helper: "SKV: Error 0x" and the code in four or more hexadecimal
// digits (a negative code as its 32-bit pattern).
QString DriverErrorText(int code);

class TDriverClient;

// The installer's service operations on the program's driver client: stop closes the link and
// stops the service, "gone" polls the control socket, pauses really wait.
class TClientDriverService final : public TDriverService {
public:
    // `pause` waits (a real sleep when unset; tests pass one that returns at once).
    TClientDriverService(TDriverClient& client, std::function<bool()> stopService,
                         std::function<void(int)> pause = {});
    bool StopDriver() override;
    bool EnsureDriverRunning() override;
    bool WaitDriverGone(int seconds) override;
    void Pause(int milliseconds) override;

private:
    TDriverClient& FClient;
    std::function<bool()> FStopService;
    std::function<void(int)> FPause;
};

// The real runner: tarnbind beside the program (or the system's) through argv, elevated with
// pkexec when this process is not root.
class TTarnbindRunner final : public TDriverPackageRunner {
public:
    int Install(const std::filesystem::path& folder) override;
    int Remove(const std::filesystem::path& folder) override;
};

} // namespace skv
