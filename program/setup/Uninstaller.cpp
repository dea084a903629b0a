#include "program/setup/Uninstaller.h"

#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/platform/Folders.h"
#include "program/setup/Installer.h"
#include "setup/InstallLog.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Corvantis\\SKV";
constexpr const char* kWindowKey = "Software\\Corvantis";
// Files of the program folder that the program itself may have left there.
constexpr const char* kProgramFolderFiles[] = {"skv.$$$", "skv.dat",    "skv.fts",
                                               "skv.sam", "dbisam.lck", "skv.gid"};
constexpr const char* kStatisticsExtensions[] = {".idx", ".dat", ".txt"};
constexpr const char* kDataFiles[] = {"skv.dat", "schemes.dat"};

bool Inside(const fs::path& path, const fs::path& root) {
    const fs::path p = path.lexically_normal();
    const fs::path r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty())
            continue; // a trailing "/" of the root
        if (pi == p.end() || *pi != *ri)
            return false;
    }
    return pi != p.end();
}

bool SameOrAbove(const fs::path& path, const fs::path& root) {
    const fs::path p = path.lexically_normal();
    return p == root.lexically_normal() || Inside(root, p);
}

void RemoveFile(const fs::path& file, TUninstallOutcome& outcome) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        outcome.LeftBehind.push_back(file.string() + " (" + std::strerror(errno) + ")");
}

// The statistics and data folders, when the user agreed.
void RemoveUserData(const TUninstallEnv& env, TUninstallOutcome& outcome) {
    RegDeleteKeyTree(THiveRoot::CurrentUser, QString::fromLatin1(kSettingsKey), true);
    if (!env.NoDriver)
        RegDeleteKeyTree(THiveRoot::LocalMachine, QString::fromLatin1(kSettingsKey), true);
    std::error_code ec;
    const fs::path stats = DataRec().StatPath.toStdString();
    if (!stats.empty() && fs::is_directory(stats, ec)) {
        std::vector<fs::path> files;
        for (fs::directory_iterator it(stats, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string ext = it->path().extension().string();
            for (const char* e : kStatisticsExtensions)
                if (strcasecmp(ext.c_str(), e) == 0 && it->is_regular_file(ec))
                    files.push_back(it->path());
        }
        files.push_back(stats / "dbisam.lck");
        for (const fs::path& f : files) {
            fs::permissions(f, fs::perms::owner_write, fs::perm_options::add, ec);
            RemoveFile(f, outcome);
        }
        ::rmdir(stats.c_str());
    }
    const fs::path data = DataFolder();
    for (const char* name : kDataFiles)
        RemoveFile(data / name, outcome);
    ::rmdir(data.c_str());
    // The vendor folder above it and the key the running monitor named itself in, when
    // nothing else is left in them.
    ::rmdir(data.parent_path().c_str());
    RegDeleteKeyTree(THiveRoot::CurrentUser, QString::fromLatin1(kWindowKey), false);
}

} // namespace

TUninstallOutcome RunRemoval(const TUninstallEnv& env) {
    TUninstallOutcome outcome;
    const fs::path folder = env.ProgramFolder;
    // The places setup writes to, found before the data folder goes (finding the menu folder
    // would make that again).
    const fs::path menu = MenuFolder(env.Info);
    const std::vector<fs::path> roots = {folder, menu, DesktopFolder(),
                                         RunEntryFile().parent_path()};

    // 3. What the program left in the shell and its folder.
    LoadSettings();
    RegRemoveValue(THiveRoot::CurrentUser, QString::fromLatin1(kWindowKey),
                   QStringLiteral("SKVhWnd"));
    RemoveShellEntries();
    for (const char* name : kProgramFolderFiles)
        RemoveFile(folder / name, outcome);

    // 4. Settings and statistics.
    if (env.DeleteSettings)
        RemoveUserData(env, outcome);

    // 5. The capture service.
    if (!env.NoDriver && env.RemoveService)
        env.RemoveService(folder);

    // 6. The log: keys and files in order, then the folders, innermost first.
    auto fileAllowed = [&](const fs::path& p) {
        for (const fs::path& r : roots)
            if (Inside(p, r))
                return true;
        return false;
    };
    auto folderAllowed = [&](const fs::path& p) {
        for (const fs::path& r : roots)
            if (Inside(p, r) || SameOrAbove(p, r))
                return true;
        return false;
    };
    const auto lines = setup::TInstallLog::Load(folder / setup::kInstallLogName);
    std::vector<fs::path> folders;
    for (const setup::TLogLine& line : lines) {
        switch (line.Kind) {
        case setup::TLogLine::TKind::Key: {
            const QString key = QString::fromStdString(line.Path);
            const bool ours = key.compare(QLatin1String(kUninstallKey), Qt::CaseInsensitive) == 0 ||
                              key.startsWith(QLatin1String(kSettingsKey), Qt::CaseInsensitive);
            if (ours)
                RegDeleteKeyTree(line.Machine ? THiveRoot::LocalMachine : THiveRoot::CurrentUser,
                                 key, true);
            break;
        }
        case setup::TLogLine::TKind::File:
            if (fileAllowed(line.Path))
                RemoveFile(line.Path, outcome);
            break;
        case setup::TLogLine::TKind::Folder:
            if (folderAllowed(line.Path))
                folders.push_back(line.Path);
            break;
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // Folders above ours (made by setup when they were missing) go only when empty and
        // stay quietly otherwise.
        const fs::path p = it->lexically_normal();
        const bool mustGo = Inside(p, folder) || p == folder.lexically_normal() ||
                            Inside(p, menu) || p == menu.lexically_normal();
        if (::rmdir(it->c_str()) != 0 && errno != ENOENT && mustGo)
            outcome.LeftBehind.push_back(it->string() + "/");
    }
    return outcome;
}

} // namespace skv
