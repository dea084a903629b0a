// The "reboot needed" marker: a file in the machine-wide lock folder that holds the boot id of
// the boot it was written in. It counts only during that boot, so a restart clears it even
// where the folder outlives the restart.
#pragma once

#include <filesystem>
#include <string>

namespace skv {

// The kernel's id of the running boot; empty when it cannot be read.
std::string CurrentBootId();
std::filesystem::path RebootMarkerFile();
// True when the marker exists and names the running boot.
bool RebootMarkerPresent();
// Writes the marker for the running boot; false when it cannot be written.
bool AddRebootMarker();

} // namespace skv
