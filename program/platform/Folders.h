// Where the program keeps its files on Linux.
#pragma once

#include <filesystem>

namespace skv {

// ${XDG_DATA_HOME:-$HOME/.local/share}/Corvantis/SKV, created with its parents when asked for.
std::filesystem::path DataFolder();
// The folder of the running binary (/proc/self/exe), or the current folder when unknown.
std::filesystem::path ProgramFolder();
// ${XDG_STATE_HOME:-$HOME/.local/state}/Corvantis, created when asked for.
std::filesystem::path StateFolder();
// ${XDG_CONFIG_HOME:-$HOME/.config}
std::filesystem::path ConfigHome();

} // namespace skv
