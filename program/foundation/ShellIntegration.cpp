/*
 * Connects the program to the user's session by writing, checking and deleting an autostart
 * desktop entry, and by registering the program's path in the hive. Adding, removing and checking
 * the entry all go through the one path from RunEntryFile, so they agree on the file. The path
 * registration goes through the machine helpers, which may put it in the machine's or the user's
 * store, and the removal therefore clears both. Errors come back as false or an empty result and
 * are not thrown from the file calls that take an error code.
 */
#include "program/foundation/ShellIntegration.h"

#include "program/foundation/Settings.h"
#include "program/platform/Folders.h"
#include "program/platform/Hive.h"

#include <QFile>
#include <QSaveFile>
#include <QTextStream>

namespace skv {

const char* const AppPathKey = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\skv.exe";

namespace {

constexpr const char* kStartMenuOrderKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start "
    "Menu\\&Programs\\Corvantis Skyvane";
constexpr const char* kProgramName = "skv";
constexpr const char* kSelfExe = "/proc/self/exe";

QString QPath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// The link names the file actually being run; if it cannot be read, the usual program name in the
// program folder is used.
QString RunningProgramFile() {
    std::error_code ec;
    auto file = std::filesystem::read_symlink(kSelfExe, ec);
    return ec ? QPath(ProgramFolder() / kProgramName) : QPath(file);
}

} // namespace

std::filesystem::path RunEntryFile() {
    return ConfigHome() / "autostart" / "Skyvane.desktop";
}

// Escapes in two layers, and the order matters: the loop escapes for the quoted argument, then
// every backslash, including those just added, is doubled for the desktop file's string syntax. A
// "$" becomes \$ and then \\$, and a backslash in the path ends up as four.
std::optional<QString> DesktopExecValue(const QString& program) {
    QString quoted = QStringLiteral("\"");
    for (QChar c : program) {
        // A line break, for instance, would end the Exec line and let the rest of the path be read
        // as another line of the entry.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return std::nullopt;
        // Inside a quoted argument these four are escaped with a backslash.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    // The key's value is itself an escaped string, and "%" starts a field code.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

bool AddRunEntry(const QString& folder) {
    QString dir = folder.isEmpty() ? QPath(ProgramFolder()) : folder;
    // Only one separator is removed. For "/" this leaves an empty text, and the slash added below
    // gives "/skv".
    if (dir.endsWith(u'/') || dir.endsWith(u'\\'))
        dir.chop(1);
    auto exec = DesktopExecValue(dir + u'/' + QLatin1String(kProgramName));
    if (!exec)
        return false;
    const auto file = RunEntryFile();
    std::error_code ec;
    // A folder that cannot be created shows up as the open failing below.
    std::filesystem::create_directories(file.parent_path(), ec);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // write leaves an existing entry as it was.
    QSaveFile out(QPath(file));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // Keep this to a single arg() call: the inserted path may contain "%" followed by a digit,
    // which a second call would take for a placeholder.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Skyvane\n"
                                        "Exec=%1\n"
                                        "Terminal=false\n")
                             .arg(*exec);
    out.write(text.toUtf8());
    return out.commit();
}

// False both when there was no entry and when it could not be deleted.
bool RemoveRunEntry() {
    std::error_code ec;
    return std::filesystem::remove(RunEntryFile(), ec);
}

bool RunEntryExists() {
    QFile in(QPath(RunEntryFile()));
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QTextStream text(&in);
    // Only lines inside the [Desktop Entry] group count; a Hidden key in another group is ignored.
    bool inEntry = false;
    QString line;
    while (text.readLineInto(&line)) {
        line = line.trimmed();
        if (line.startsWith(u'['))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.section(u'=', 0, 0).trimmed() == QLatin1String("Hidden") &&
                 line.section(u'=', 1).trimmed() == QLatin1String("true"))
            return false;
    }
    // The file's presence is enough; its Exec line is not compared with the running program.
    return true;
}

void RemoveStartupShortcut() {}

// Relies on DataFolder() lying exactly two levels below the data home.
QString GetProgramsFolder() {
    return QPath(DataFolder().parent_path().parent_path() / "applications");
}

bool RegisterAppPath() {
    // The empty name stands for the key's default value. "Path" is written only after that first
    // write has succeeded.
    const QString key = QString::fromLatin1(AppPathKey);
    // A user who may not write the machine hive registers the path in their own store.
    return MachineWriteString(key, {}, RunningProgramFile()) &&
           MachineWriteString(key, QStringLiteral("Path"), QPath(ProgramFolder()));
}

void RemoveShellEntries() {
    // Both stores are cleared because RegisterAppPath may have written to either. Results are
    // ignored, so one failed step does not stop the others.
    RegDeleteKeyTree(THiveRoot::LocalMachine, QString::fromLatin1(AppPathKey), false);
    RegDeleteKeyTree(THiveRoot::CurrentUser, QString::fromLatin1(AppPathKey), false);
    RegDeleteKeyTree(THiveRoot::CurrentUser, QString::fromLatin1(kStartMenuOrderKey), true);
    RemoveRunEntry();
}

} // namespace skv
