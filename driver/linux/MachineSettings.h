// The daemon's start-up settings, read once from the machine hive
// (${machine dir}/hklm.reg, key HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\SKV).
#pragma once

#include "driver/CaptureTypes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace skv::zetox {

inline constexpr const char* kDefaultMachineDir = "/var/lib/skyvane";
inline constexpr const char* kMachineDirVariable = "SKV_MACHINE_DIR";
inline constexpr const char* kMachineHiveFile = "hklm.reg";
inline constexpr const char* kSettingsKey = "SOFTWARE\\Corvantis\\SKV";

struct DaemonSettings {
    uint32_t promiscuous = 0;      // "Promiscuous": only a stored non-zero 32-bit value sets it
    uint32_t socketProcessing = 1; // "SocketProcessing": a stored 32-bit value replaces 1
    // "MaxConnections": connections tracked per adapter. A stored non-zero 32-bit value
    // replaces the default; values above the core's ceiling read as the ceiling.
    size_t maxConnections = capture::kDefaultMaxConnections;
};

// SKV_MACHINE_DIR when set, else the default.
std::filesystem::path DefaultMachineDir();

// The settings a hive text gives; a text that is not a hive gives the defaults and a note
// in warning.
DaemonSettings SettingsFromHiveText(std::string_view text, std::string& warning);
// Reads the hive file; a missing file gives the defaults silently, one that cannot be read
// gives them with a note in warning.
DaemonSettings ReadMachineSettings(const std::filesystem::path& machineDir, std::string& warning);

} // namespace skv::zetox
