#include "program/setup/Installer.h"

#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/foundation/Trace.h"
#include "program/platform/Folders.h"
#include "setup/InstallLog.h"
#include "setup/Unpack.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

QString QPath(const fs::path& p) {
    return QString::fromStdString(p.string());
}

fs::path HomeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/");
}

bool WriteTextFile(const fs::path& file, const QString& text, QFile::Permissions perms) {
    QSaveFile out(QPath(file));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(text.toUtf8());
    if (!out.commit())
        return false;
    return QFile::setPermissions(QPath(file), perms);
}

// What an earlier installation into the same folder logged as its own: setup may replace and
// log again only these (and what it makes itself).
std::set<fs::path> EarlierInstallation(const std::vector<setup::TLogLine>& lines) {
    std::set<fs::path> own;
    for (const setup::TLogLine& line : lines)
        if (line.Kind != setup::TLogLine::TKind::Key)
            own.insert(fs::path(line.Path).lexically_normal());
    return own;
}

// An entry made here: logged with any folder created for it. A file of that name that an
// earlier installation did not make is the user's: it stays, and nothing is logged for it.
bool PutEntry(setup::TInstallLog& log, const std::set<fs::path>& earlier, const fs::path& folder,
              const QString& name, const QString& text, bool executable) {
    std::error_code ec;
    const fs::path file = folder / name.toStdString();
    if (fs::exists(fs::symlink_status(file, ec)) && !earlier.count(file.lexically_normal()))
        return false;
    std::vector<fs::path> made;
    for (fs::path walk = folder; !walk.empty() && !fs::exists(walk, ec); walk = walk.parent_path())
        made.insert(made.begin(), walk);
    fs::create_directories(folder, ec);
    for (const fs::path& f : made)
        if (fs::is_directory(f, ec))
            log.AddFolder(f);
    QFile::Permissions perms =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (executable)
        perms |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    if (!WriteTextFile(file, text, perms))
        return false;
    log.AddFile(file);
    return true;
}

// The old diagram list of a program folder moves to the data folder when that has none;
// without either, the sample list becomes the user's first diagram list.
void PlaceDiagramList(const fs::path& folder) {
    std::error_code ec;
    const fs::path data = DataFolder() / kDiagramList;
    const fs::path old = folder / kDiagramList;
    if (fs::is_regular_file(old, ec) && !fs::exists(data, ec)) {
        fs::copy_file(old, data, ec);
        if (!ec)
            fs::remove(old, ec);
        return;
    }
    if (!fs::exists(data, ec) && fs::is_regular_file(folder / kSampleList, ec))
        fs::copy_file(folder / kSampleList, data, ec);
}

} // namespace

fs::path DesktopFolder() {
    const fs::path home = HomeFolder();
    std::ifstream in(ConfigHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        if (line.rfind(key, 0) != 0 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME/", 0) == 0)
            return home / value.substr(6);
        if (!value.empty() && value.front() == '/' && value.find("..") == std::string::npos)
            return value;
    }
    return home / "Desktop";
}

fs::path MenuFolder(const TProductInfo& info) {
    return fs::path(GetProgramsFolder().toStdString()) / info.MenuFolder.toStdString();
}

QString DefaultInstallFolder() {
    const QString path = RegReadString(THiveRoot::LocalMachine, QString::fromLatin1(AppPathKey),
                                       QStringLiteral("Path"));
    if (!path.isEmpty() && path.startsWith(u'/'))
        return path;
    if (::geteuid() == 0)
        return QStringLiteral("/opt/Skyvane");
    return QPath(HomeFolder() / ".local/opt/Skyvane");
}

std::optional<QString> DesktopEntryText(const QString& name, const QString& program,
                                        const QString& arguments, const QString& icon,
                                        const QString& comment) {
    auto exec = DesktopExecValue(program);
    if (!exec)
        return std::nullopt;
    for (const QString& s : {name, arguments, icon, comment})
        for (QChar c : s)
            if (c.unicode() < 0x20)
                return std::nullopt;
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + name +
                   QStringLiteral("\nExec=") + *exec;
    if (!arguments.isEmpty())
        text += u' ' + arguments;
    text += QStringLiteral("\nIcon=") + icon + QStringLiteral("\nComment=") + comment +
            QStringLiteral("\nTerminal=false\nCategories=Network;Monitor;\n");
    return text;
}

TInstallOutcome RunInstallation(const TInstallChoices& choices, const TInstallEnv& env) {
    TInstallOutcome outcome;
    const setup::TPackageIndex index = setup::ReadPackageIndex(env.Package);
    if (index.Error != setup::TPackageError::None) {
        outcome.Error = "damaged package: " + index.Detail;
        return outcome;
    }

    // 1. The folder. Setup replaces and logs only what it makes, and what an earlier
    // installation into this folder logged: a folder that was there keeps the user's files.
    setup::TInstallLog log;
    setup::TTargetFolder target;
    std::vector<fs::path> made;
    if (!target.Open(choices.Folder, made, outcome.Error))
        return outcome;
    const fs::path folder = target.Path();
    const fs::path logFile = folder / setup::kInstallLogName;
    // The folders made above it first, so that removal takes them away again.
    for (const fs::path& f : made)
        log.AddFolder(f);
    // What the earlier installation made and this one does not make again stays removable:
    // its folders first (removal goes innermost first), its files before the log is saved.
    const std::vector<setup::TLogLine> earlierLines = setup::TInstallLog::Load(logFile);
    const std::set<fs::path> earlier = EarlierInstallation(earlierLines);
    std::error_code ec;
    for (const setup::TLogLine& line : earlierLines) {
        const fs::path p = fs::path(line.Path).lexically_normal();
        if (line.Kind == setup::TLogLine::TKind::Folder && fs::is_directory(p, ec) &&
            std::find(made.begin(), made.end(), p) == made.end())
            log.AddFolder(p);
    }
    auto saveLog = [&] {
        const std::vector<std::string> lines = log.Lines();
        for (const setup::TLogLine& line : earlierLines) {
            const fs::path p = fs::path(line.Path).lexically_normal();
            if (line.Kind == setup::TLogLine::TKind::File && p != logFile.lexically_normal() &&
                fs::exists(fs::symlink_status(p, ec)) &&
                std::find(lines.begin(), lines.end(), p.string()) == lines.end())
                log.AddFile(p);
        }
        log.AddFile(logFile);
        log.Save(logFile);
        outcome.Log = log.Lines();
    };

    // 2. Every entry.
    setup::TUnpackOptions options;
    options.ModifiedTime = env.ModifiedTime;
    options.MayReplace = [&](const fs::path& p) { return earlier.count(p.lexically_normal()) > 0; };
    options.Progress = [&](const std::string& path, size_t i, size_t count) {
        if (env.Progress)
            env.Progress(QString::fromStdString(path), int(i), int(count));
    };
    if (!setup::CheckPackage(env.Package, index, target, options, outcome.Error)) {
        // Nothing was written: only folders this run made go again.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            ::rmdir(it->c_str());
        return outcome;
    }
    options.Checked = true;
    if (!setup::UnpackPackage(env.Package, index, target, log, options, outcome.Error)) {
        saveLog();
        return outcome;
    }

    // 3. The uninstall key and the entries of the menu and the desktop.
    const QString program = QPath(folder / env.Info.ProgramFile.toStdString());
    const QString key = QString::fromLatin1(kUninstallKey);
    if (RegWriteString(THiveRoot::LocalMachine, key, QStringLiteral("DisplayName"),
                       QString::fromLatin1(kUninstallDisplayName)) &&
        RegWriteString(THiveRoot::LocalMachine, key, QStringLiteral("UninstallString"),
                       program + QStringLiteral(" /UnInstall")))
        log.AddKey(true, kUninstallKey);
    const QString icon = QPath(folder / "skyvane.svg");
    const QString name = env.Info.ProductName;
    if (auto text = DesktopEntryText(name, program, {}, icon, env.Info.Description)) {
        PutEntry(log, earlier, MenuFolder(env.Info), name + QStringLiteral(".desktop"), *text,
                 false);
        if (choices.Desktop)
            PutEntry(log, earlier, DesktopFolder(), name + QStringLiteral(".desktop"), *text, true);
    }
    const QString uninstall = QStringLiteral("Uninstall %1").arg(name);
    if (auto text =
            DesktopEntryText(uninstall, program, QStringLiteral("/UnInstall"), icon, uninstall))
        PutEntry(log, earlier, MenuFolder(env.Info), uninstall + QStringLiteral(".desktop"), *text,
                 false);

    // 4. The program's own installation: the capture service, the diagram list, autostart.
    if (!choices.NoDriver && env.InstallService)
        outcome.Service = env.InstallService(folder);
    PlaceDiagramList(folder);
    RemoveStartupShortcut();
    if (choices.Autostart) {
        const fs::path autostart = RunEntryFile().parent_path();
        std::error_code ec;
        const bool existed = fs::exists(autostart, ec);
        if (AddRunEntry(QPath(folder)) && !existed)
            log.AddFolder(autostart); // removal deletes the entry itself, then this folder
    }

    // 5. The log, naming itself last.
    saveLog();
    outcome.Ok = true;
    return outcome;
}

} // namespace skv
