// Where the capture service lives below a root directory, for the installer and for the
// program's service control. Two layouts:
//
// | layout   | daemon                 | unit                              | written by         |
// |----------|------------------------|-----------------------------------|--------------------|
// | local    | usr/local/sbin/zetoxd  | etc/systemd/system/zetox.service  | tarnbind i         |
// | packaged | usr/sbin/zetoxd        | lib/systemd/system/zetox.service  | the Debian package |
//
// Both share the enabling link, the accounts and the machine hive's driver values, which
// tarnbind sets up in either layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skv::install {

struct ServiceLayout {
    const char* name;
    const char* daemon; // below the root
    const char* unit;   // below the root
};

inline constexpr ServiceLayout kLocalLayout{"local", "usr/local/sbin/zetoxd",
                                            "etc/systemd/system/zetox.service"};
inline constexpr ServiceLayout kPackagedLayout{"packaged", "usr/sbin/zetoxd",
                                               "lib/systemd/system/zetox.service"};

// Where "tarnbind i" in the local layout puts a copy of itself: the one tarnbind the program
// then runs with raised rights (the package brings its own as usr/sbin/tarnbind).
inline constexpr const char* kLocalTarnbind = "usr/local/sbin/tarnbind";
inline constexpr const char* kUnitName = "zetox.service";
inline constexpr const char* kWantsLink =
    "etc/systemd/system/multi-user.target.wants/zetox.service";
inline constexpr const char* kGroupName = "skyvane";
inline constexpr const char* kUserName = "zetox";
inline constexpr const char* kUserComment = "Skyvane capture daemon";
inline constexpr const char* kUserHome = "/nonexistent";
inline constexpr const char* kUserShell = "/usr/sbin/nologin";
inline constexpr const char* kMachineFolder = "var/lib/skyvane";
inline constexpr const char* kMachineHive = "hklm.reg";
inline constexpr const char* kHiveRoot = "HKEY_LOCAL_MACHINE";
inline constexpr const char* kDriverKey = "SOFTWARE\\Corvantis\\SKV";
inline constexpr const char* kControlPath = "/run/zetox/control";
inline constexpr const char* kPidFile = "zetoxd.pid"; // beside the socket, when not under systemd

// The driver values and what a new installation gives them.
struct DriverValue {
    const char* name;
    uint32_t initial;
};
inline constexpr DriverValue kDriverValues[] = {{"Promiscuous", 0}, {"SocketProcessing", 1}};

// The package's unit text (packaging/zetox.service), and the same for a daemon elsewhere
// (from the given text in the package's form, by default the current one).
std::string_view PackagedUnitText();
std::string UnitTextFor(const ServiceLayout& layout);
std::string UnitTextFor(const ServiceLayout& layout, std::string_view packagedText);

// The packaged layout when the package's daemon and unit are both present below the root.
bool PackagedLayoutPresent(const std::filesystem::path& root);
// Whether systemd manages the machine: only for the root "/", when /run/systemd/system exists.
bool SystemdRuns(const std::filesystem::path& root);

// The words of the unit's ExecStart line (no quoting is used in it).
std::vector<std::string> UnitCommandLine(std::string_view unitText);

} // namespace skv::install
