// How the program meets the desktop: the autostart entry, the application path in the machine
// hive, the menu folder. Every failure here is ignored by the callers;
// the functions report it so that tests and setup can tell.
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

namespace skv {

// The autostart entry of the user's session: <config home>/autostart/Skyvane.desktop.
std::filesystem::path RunEntryFile();
// Writes the entry that starts <folder>/skv at logon; with no folder, the program folder.
// A trailing "/" of the folder is dropped first. False when the path cannot be written as a
// command line (control characters) or the file cannot be written.
bool AddRunEntry(const QString& folder = {});
// Deletes the entry when it exists.
bool RemoveRunEntry();
// The entry exists and the session has not been told to hide it ("Hidden=true").
bool RunEntryExists();
// Older Startup-folder shortcuts have no counterpart here: autostart has only ever been the
// entry above. Kept so that setup can call it as it always did.
void RemoveStartupShortcut();

// The menu folder where setup puts the program's entries: <data home>/applications.
QString GetProgramsFolder();

// The application path in the machine hive: the key below, default value = the running
// program file, "Path" = its folder. Written at every first show of the main window.
extern const char* const AppPathKey;
bool RegisterAppPath();

// The uninstaller's share: the application path key (only when it has no subkeys), the
// start-menu order key and the autostart entry.
void RemoveShellEntries();

// The desktop-entry "Exec" text that runs `program` with no arguments, quoted as desktop
// entries require; none when the path holds control characters.
std::optional<QString> DesktopExecValue(const QString& program);

} // namespace skv
