#include "driver/linux/Log.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace skv::zetox {

void LogMessage(std::string_view text) {
    std::string line = "zetoxd: ";
    line.append(text);
    line.push_back('\n');
    // One write per line, so that lines of several threads never interleave.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void LogError(std::string_view text, int error) {
    std::string line(text);
    line += ": ";
    line += std::strerror(error);
    LogMessage(line);
}

} // namespace skv::zetox
