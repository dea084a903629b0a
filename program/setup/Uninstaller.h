// Removal ("/UnInstall"): the program's settings and files, the capture service, and everything
// the install log lists. Linux deletes a file that is in use at once, so nothing waits for a
// restart here; only a capture daemon that would not stop asks for one (the driver
// installation sets that flag).
#pragma once

#include "program/foundation/StartState.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace skv {

struct TUninstallEnv {
    TProductInfo Info;
    std::filesystem::path ProgramFolder;
    bool DeleteSettings = false; // the user agreed to lose settings and statistics
    bool NoDriver = false;
    // Removes the capture service (may set the reboot flag); true also when none is installed.
    // Unset: left alone.
    std::function<bool(const std::filesystem::path&)> RemoveService;
};

struct TUninstallOutcome {
    std::vector<std::string> LeftBehind; // what could not be removed
};

// Steps 3 to 6 of removal. Log lines are only acted on inside the places setup writes to (the
// program folder, the menu folder, the desktop folder, the uninstall key): a log edited to name
// other files or keys removes nothing else.
TUninstallOutcome RunRemoval(const TUninstallEnv& env);

} // namespace skv
