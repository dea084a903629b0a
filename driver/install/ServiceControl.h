// What the program uses to install, remove, start and stop the capture service and to ask
// about it. Every command runs through argv (posix_spawn, never a shell): tarnbind for
// installing and removing, systemctl where systemd runs, and otherwise the daemon itself
// (started in the background, stopped with SIGTERM through its pid file).
//
// Commands that need root get the `elevate` prefix (for example {"pkexec"}) when this process
// is not root. Every operation answers false on failure; LastResult() and LastError() say why.
#pragma once

#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceLayout.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace skv::install {

struct ServiceControlOptions {
    std::filesystem::path root = "/";
    std::filesystem::path tarnbind = "/usr/sbin/tarnbind";
    std::optional<std::filesystem::path> daemon{}; // tarnbind's --daemon
    std::string controlPath = kControlPath;
    std::vector<std::string> elevate{};
    std::chrono::milliseconds timeout{60000};
};

class ServiceControl {
public:
    ServiceControl(ServiceControlOptions options, CommandRunner& runner);

    bool Install(); // tarnbind i
    bool Remove();  // tarnbind u
    bool Start();
    bool Stop();

    // Both files of a layout are present (a tarnbind installation or the package).
    bool IsInstalled() const;
    // Something listens on the control socket (whether or not this user may use it).
    bool IsRunning() const;

    const CommandResult& LastResult() const { return last_; }
    const std::string& LastError() const { return error_; }

private:
    bool RunPrivileged(std::vector<std::string> argv, const std::string& what);
    std::vector<std::string> TarnbindArgs(const char* action) const;
    bool StartDaemon();
    bool StopDaemon();

    ServiceControlOptions options_;
    CommandRunner& runner_;
    CommandResult last_;
    std::string error_;
};

// Only root can change the file: it is a regular file owned by root and writable by root only,
// and so is every folder on its path (links on the way are followed and checked too).
bool RootOwnedPath(const std::filesystem::path& file);

// The system's own tarnbind, the only one ever run with raised rights: the package's
// (/usr/sbin/tarnbind) or the copy an earlier "tarnbind i" put in /usr/local/sbin, when
// RootOwnedPath holds for it; none otherwise.
std::optional<std::filesystem::path> SystemTarnbind();

// How the diagnostic log names a failed installation: "SKV: Error 0x" and the code in four
// or more upper-case hexadecimal digits (a negative code as its 32-bit pattern).
std::string InstallErrorText(int code);

} // namespace skv::install
