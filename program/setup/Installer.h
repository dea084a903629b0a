// Installing from the package: the steps the wizard runs on entering its Copying page, and the
// desktop's places for the program's entries.
//
// | Windows                                  | here                                           |
// |------------------------------------------|------------------------------------------------|
// | Start-menu folder "Corvantis Skyvane"    | <data home>/applications/Corvantis Skyvane/    |
// | shortcut (.lnk)                          | desktop entry (.desktop)                       |
// | desktop shortcut                         | the XDG desktop folder (user-dirs.dirs)        |
// | Quick Launch shortcut                    | none                                           |
// | Run value                                | autostart entry (AddRunEntry)                  |
// | Uninstall key, App Paths                 | the same keys in the machine hive              |
// | file in use: temporary name + reboot     | rename over the old file, at once              |
#pragma once

#include "program/foundation/StartState.h"

#include <QString>

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skv {

inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvantis Skyvane";
inline constexpr const char* kUninstallDisplayName = "Corvantis Skyvane";
inline constexpr const char* kSampleList = "skv.sam";
inline constexpr const char* kDiagramList = "skv.dat";

// ${XDG_DESKTOP_DIR} from <config home>/user-dirs.dirs, else $HOME/Desktop.
std::filesystem::path DesktopFolder();
// The program's menu folder: <data home>/applications/<menu folder name>.
std::filesystem::path MenuFolder(const TProductInfo& info);
// The default installation folder: the App Paths "Path" when present, else /opt/Skyvane for
// root and ~/.local/opt/Skyvane for everyone else.
QString DefaultInstallFolder();

struct TInstallChoices {
    std::filesystem::path Folder;
    bool Desktop = true;
    bool Autostart = true;
    bool NoDriver = false;
};

// What installing the capture service answers.
enum class TServiceResult { Installed, NotAllowed, Failed, Skipped };

struct TInstallEnv {
    std::span<const uint8_t> Package;
    std::optional<timespec> ModifiedTime; // the setup file's, given to every file written
    TProductInfo Info;
    // Before each entry: its name, index and the number of entries.
    std::function<void(const QString&, int, int)> Progress;
    // Installs the capture service from the installation folder (may set the reboot flag).
    std::function<TServiceResult(const std::filesystem::path&)> InstallService;
};

struct TInstallOutcome {
    bool Ok = false;
    std::string Error; // for the diagnostic log; the user sees the setup error text
    TServiceResult Service = TServiceResult::Skipped;
    std::vector<std::string> Log; // the saved log's lines
};

// Steps 1 to 5 of installing: the folder, every entry, the uninstall key and the menu and
// desktop entries, the service, the diagram list and autostart, and the log. A damaged package
// is found before anything is written. After a failure the log written so far is saved too,
// so that removal finds everything that was created.
TInstallOutcome RunInstallation(const TInstallChoices& choices, const TInstallEnv& env);

// A desktop entry that runs `program` with `arguments`; none when the path cannot be written as
// a command line.
std::optional<QString> DesktopEntryText(const QString& name, const QString& program,
                                        const QString& arguments, const QString& icon,
                                        const QString& comment);

} // namespace skv
