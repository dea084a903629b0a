#include "driver/linux/MachineSettings.h"

#include "hive/HiveText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace skv::zetox {

namespace {

constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// A value that is stored as exactly 4 bytes: a dword, or binary data of that length.
std::optional<uint32_t> Read32(const THiveKey& key, std::string_view name) {
    for (const auto& [valueName, value] : key.Values) {
        if (!SameName(valueName, name))
            continue;
        if (value.Type == TRegType::DWord)
            return value.DWord;
        if (value.Type == TRegType::Binary && value.Bytes.size() == 4)
            return uint32_t(value.Bytes[0]) | uint32_t(value.Bytes[1]) << 8 |
                   uint32_t(value.Bytes[2]) << 16 | uint32_t(value.Bytes[3]) << 24;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path DefaultMachineDir() {
    const char* env = std::getenv(kMachineDirVariable);
    return env != nullptr && *env != '\0' ? env : kDefaultMachineDir;
}

DaemonSettings SettingsFromHiveText(std::string_view text, std::string& warning) {
    DaemonSettings settings;
    const auto hive = ParseHive(text, kRoot);
    if (!hive) {
        warning = "the machine hive cannot be read; using the default settings";
        return settings;
    }
    const THiveKey* key = hive->Find(kSettingsKey);
    if (key == nullptr)
        return settings;
    if (const auto promiscuous = Read32(*key, "Promiscuous"); promiscuous && *promiscuous != 0)
        settings.promiscuous = *promiscuous;
    if (const auto socketProcessing = Read32(*key, "SocketProcessing"))
        settings.socketProcessing = *socketProcessing;
    if (const auto limit = Read32(*key, "MaxConnections"); limit && *limit != 0)
        settings.maxConnections = std::min<size_t>(*limit, capture::kMaxConnectionLimit);
    return settings;
}

DaemonSettings ReadMachineSettings(const std::filesystem::path& machineDir, std::string& warning) {
    // Writers replace the file by renaming, so one read sees one whole version of it.
    const std::filesystem::path file = machineDir / kMachineHiveFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // No hive is the usual first start; one the daemon may not read is worth a word.
        if (errno != ENOENT)
            warning = "cannot read " + file.string() + " (" + std::strerror(errno) +
                      "); using the default settings";
        return DaemonSettings{};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return SettingsFromHiveText(text.str(), warning);
}

} // namespace skv::zetox
