/*
 * Picks the registry file and root key name for each hive, the user's under the configuration
 * folder and the machine's under a folder the environment can override.
 */
#include "program/platform/Hive.h"

#include "program/platform/Folders.h"

#include <cstdlib>

namespace skv {

std::filesystem::path HivePath(THiveRoot root) {
    if (root == THiveRoot::CurrentUser)
        return ConfigHome() / "Corvantis" / "hkcu.reg";
    const char* dir = std::getenv("SKV_MACHINE_DIR");
    return std::filesystem::path(dir && *dir ? dir : "/var/lib/skyvane") / "hklm.reg";
}

THive Hive(THiveRoot root) {
    return THive(HivePath(root),
                 root == THiveRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
}

} // namespace skv
