// The two hives of the running user: the per-user and the machine-wide store.
#pragma once

#include "hive/HiveFile.h"

#include <filesystem>

namespace skv {

enum class THiveRoot { CurrentUser, LocalMachine };

// The two hives of the running user, at the paths the environment gives
// (XDG_CONFIG_HOME/HOME, SKV_MACHINE_DIR). Paths are read again on each call so that
// tests can point them elsewhere by setting the environment.
THive Hive(THiveRoot root);
std::filesystem::path HivePath(THiveRoot root);

} // namespace skv
