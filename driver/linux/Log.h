// The daemon's messages: one line each on standard error ("zetoxd: ..."), which the service
// manager keeps in its journal.
#pragma once

#include <string_view>

namespace skv::zetox {

void LogMessage(std::string_view text);
// The text followed by ": " and the description of an errno value.
void LogError(std::string_view text, int error);

} // namespace skv::zetox
