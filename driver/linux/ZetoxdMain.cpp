// zetoxd: the privileged capture daemon.
#include "driver/linux/Log.h"
#include "driver/linux/Zetoxd.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto options = skv::zetox::ParseDaemonOptions(args, error);
    // Exit status 2 marks a bad command line, as distinct from the 1 that RunDaemon answers when
    // start-up fails.
    if (!options) {
        skv::zetox::LogMessage(error);
        std::fputs(skv::zetox::DaemonUsage().c_str(), stderr);
        return 2;
    }
    // Handled before RunDaemon, so help needs no privileges.
    if (options->help) {
        std::fputs(skv::zetox::DaemonUsage().c_str(), stdout);
        return 0;
    }
    return skv::zetox::RunDaemon(*options);
}
