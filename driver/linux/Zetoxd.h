// The capture daemon as a whole: options, start-up checks, the threads and their orderly end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skv::zetox {

struct DaemonOptions {
    std::string controlPath;
    std::optional<std::string> group; // given with --group
    std::string machineDir;
    bool foreground = false;
    bool help = false;
};

// Parses the command line (without the program name); none with a message in error.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args,
                                                std::string& error);
std::string DaemonUsage();

// Runs until SIGTERM or SIGINT; answers the exit status.
int RunDaemon(const DaemonOptions& options);

} // namespace skv::zetox
