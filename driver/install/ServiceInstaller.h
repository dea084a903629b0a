// tarnbind's work: installing and removing the capture service below a root directory (see
// ServiceLayout.h for what goes where). Either everything is done or, after a failure,
// everything is put back as it was.
#pragma once

#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceLayout.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skv::install {

enum class TarnbindAction { Install, Remove };

struct TarnbindOptions {
    TarnbindAction action = TarnbindAction::Install;
    std::filesystem::path root = "/";
    // The daemon to install; given, it also chooses the local layout when a package is present.
    std::optional<std::filesystem::path> daemon;
    // Install only: leave the unit's enabling link alone (the package's maintainer scripts
    // enable the unit through deb-systemd-helper, once).
    bool enable = true;
    // The running tarnbind ("/proc/self/exe"), copied in the local layout; unset: not copied.
    std::optional<std::filesystem::path> self;
    bool help = false;
};

// Parses the command line without the program name; none with a message in error.
std::optional<TarnbindOptions> ParseTarnbindOptions(const std::vector<std::string>& args,
                                                    std::string& error);
std::string TarnbindUsage();

class ServiceInstaller {
public:
    // `selfFolder` is where tarnbind lies: its zetoxd is the one installed by default.
    ServiceInstaller(TarnbindOptions options, std::filesystem::path selfFolder,
                     CommandRunner& runner);

    // For tests: asked after each step by name; answering false fails the run there.
    using FaultHook = std::function<bool(std::string_view step)>;
    void SetFaultHook(FaultHook hook) { fault_ = std::move(hook); }

    // Install or Remove as the options say; false with a message in error.
    bool Run(std::string& error);
    bool Install(std::string& error);
    bool Remove(std::string& error);

    // What the last run changed, one line each (empty when nothing needed doing).
    const std::vector<std::string>& Changes() const { return changes_; }
    // What it found and left alone on purpose (an administrator's unit, a mask), one line each.
    const std::vector<std::string>& Notes() const { return notes_; }

private:
    bool Step(std::string_view name, std::string& error);
    bool Systemctl(const std::vector<std::string>& args, std::string& error, bool notLoadedOk);

    TarnbindOptions options_;
    std::filesystem::path selfFolder_;
    CommandRunner& runner_;
    FaultHook fault_;
    std::vector<std::string> changes_;
    std::vector<std::string> notes_;
};

} // namespace skv::install
