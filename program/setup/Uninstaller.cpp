#include "program/setup/Uninstaller.h"

#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/platform/Folders.h"
#include "program/setup/Installer.h"
#include "setup/InstallLog.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Corvantis\\SKV";
constexpr const char* kWindowKey = "Software\\Corvantis";
// Files of the program folder that the program itself may have left there.
constexpr const char* kProgramFolderFiles[] = {"skv.$$$", "skv.fts", "skv.sam", "dbisam.lck",
                                               "skv.gid"};
constexpr const char* kSchemesFile = "schemes.dat";

// What the program writes into the statistics folder, and how a file shows it is the
// program's own. Nothing else there is touched: the folder may be one the user also keeps
// other files in.
//
// | name                                  | written by             | its own when          |
// |---------------------------------------|------------------------|-----------------------|
// | stat_<digits>[_invalid[_<n>]].dat     | a table (SQLite)       | SQLite header at 0    |
// | the same + "-journal", the same .idx  | journal, older index   | its table is ours     |
// | stat_pending.bin, stat_pending.bin.tmp| rows waiting           | "SKVCARRY" at 0       |
//
// Every one must also be a regular file of this user (never a link).
constexpr char kSqliteHeader[] = "SQLite format 3"; // and a NUL: 16 bytes
constexpr char kCarryHeader[] = "SKVCARRY";
constexpr const char* kCarryNames[] = {"stat_pending.bin", "stat_pending.bin.tmp"};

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

bool SameFolder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

void LeftBehind(TUninstallOutcome& outcome, const fs::path& path, int error) {
    outcome.LeftBehind.push_back(path.string() + " (" + std::strerror(error) + ")");
}

void RemoveFile(const fs::path& file, TUninstallOutcome& outcome) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        LeftBehind(outcome, file, errno);
}

// A folder opened for the names below it; -1 when it cannot be.
int OpenFolder(const fs::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The entry `name` of the folder, when it is a regular file of this user: its identity and
// its first bytes (read through a descriptor that never followed a link).
struct TOwnFile {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::string Head;
};

std::optional<TOwnFile> ExamineOwnFile(int dir, const std::string& name, size_t headBytes) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<TOwnFile> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        TOwnFile file{st.st_dev, st.st_ino, std::string(headBytes, '\0')};
        const ssize_t n = ::pread(fd, file.Head.data(), headBytes, 0);
        file.Head.resize(n > 0 ? size_t(n) : 0);
        out = std::move(file);
    }
    ::close(fd);
    return out;
}

// Unlinks `name` only while it still is the file that was examined.
bool UnlinkExamined(int dir, const std::string& name, const TOwnFile& file) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != file.Device || st.st_ino != file.Inode) {
        errno = EBUSY;
        return false;
    }
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

// "stat_<digits>", optionally "_invalid" and "_<n>": a table's base name.
bool IsTableBase(std::string_view base) {
    constexpr std::string_view prefix = "stat_";
    if (!base.starts_with(prefix))
        return false;
    base.remove_prefix(prefix.size());
    auto digits = [](std::string_view& s) {
        size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9')
            ++n;
        s.remove_prefix(n);
        return n > 0;
    };
    if (!digits(base))
        return false;
    constexpr std::string_view invalid = "_invalid";
    if (base.starts_with(invalid)) {
        base.remove_prefix(invalid.size());
        if (base.starts_with("_")) {
            base.remove_prefix(1);
            if (!digits(base))
                return false;
        }
    }
    return base.empty();
}

bool StripSuffix(std::string_view& name, std::string_view suffix) {
    if (!name.ends_with(suffix))
        return false;
    name.remove_suffix(suffix.size());
    return true;
}

// Deletes the program's own statistics files in `folder` (see the table above); the folder
// itself stays.
void RemoveStatisticsFiles(const fs::path& folder, TUninstallOutcome& outcome) {
    const int dir = OpenFolder(folder);
    if (dir < 0)
        return;
    const int listFd = ::dup(dir);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dir);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(list))
        names.emplace_back(entry->d_name);
    ::closedir(list);

    std::vector<std::pair<std::string, TOwnFile>> ours;
    std::set<std::string> ownTables; // base names whose table file is ours
    for (const std::string& name : names) {
        std::string_view base = name;
        if (StripSuffix(base, ".dat") && IsTableBase(base)) {
            auto file = ExamineOwnFile(dir, name, sizeof kSqliteHeader);
            if (file && file->Head == std::string(kSqliteHeader, sizeof kSqliteHeader)) {
                ownTables.insert(std::string(base));
                ours.emplace_back(name, std::move(*file));
            }
        }
        for (const char* carry : kCarryNames)
            if (name == carry)
                if (auto file = ExamineOwnFile(dir, name, std::strlen(kCarryHeader));
                    file && file->Head == kCarryHeader)
                    ours.emplace_back(name, std::move(*file));
    }
    for (const std::string& name : names) {
        std::string_view base = name;
        if ((StripSuffix(base, ".dat-journal") || StripSuffix(base, ".idx")) &&
            ownTables.count(std::string(base)))
            if (auto file = ExamineOwnFile(dir, name, 0))
                ours.emplace_back(name, std::move(*file));
    }
    for (const auto& [name, file] : ours)
        if (!UnlinkExamined(dir, name, file))
            LeftBehind(outcome, folder / name, errno);
    ::close(dir);
}

// The diagram list's names in a folder, matched without regard to case as the program finds
// its list: the list, its temporary file and the copies kept aside of lists it could not read.
bool IsDiagramListName(const std::string& name) {
    const QString n = QString::fromStdString(name).toLower();
    if (n == QLatin1String("skv.dat") || n == QLatin1String("skv.$$$") ||
        n == QLatin1String("skv.dat.bad"))
        return true;
    if (!n.startsWith(QLatin1String("skv.dat.bad.")))
        return false;
    bool number = false;
    n.mid(12).toUInt(&number);
    return number;
}

void RemoveDiagramLists(const fs::path& folder, TUninstallOutcome& outcome) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (IsDiagramListName(it->path().filename().string()) &&
            it->symlink_status(ec).type() == fs::file_type::regular)
            RemoveFile(it->path(), outcome);
}

// A place setup writes into: below the program folder any file of the log, elsewhere only the
// named desktop entries, and only while they still start the installed program.
struct TEntryPlace {
    fs::path Root;
    std::vector<QString> Names; // in the root itself; empty: any name below it
    bool Program = false;
};

// Opens the folder that holds `path` below `root`, one name at a time and never through a link
// (O_NOFOLLOW); `name` is the last name. -1 with errno when a name on the way is a link,
// missing or not a folder.
int OpenParentBelow(const fs::path& root, const fs::path& path, std::string& name) {
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    std::vector<std::string> parts;
    for (const fs::path& part : relative) {
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        parts.push_back(part.string());
    }
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    int dir = OpenFolder(root);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(dir);
        errno = saved;
        dir = next;
    }
    name = parts.back();
    return dir;
}

// A desktop entry that setup wrote for `program`: its Exec line starts that program.
bool IsOwnDesktopEntry(int dir, const std::string& name, const fs::path& program) {
    const auto file = ExamineOwnFile(dir, name, 64 * 1024);
    const auto exec = DesktopExecValue(QString::fromStdString(program.string()));
    if (!file || !exec || !file->Head.starts_with("[Desktop Entry]\n"))
        return false;
    const std::string line = "\nExec=" + exec->toStdString();
    for (size_t at = file->Head.find(line); at != std::string::npos;
         at = file->Head.find(line, at + 1)) {
        const size_t after = at + line.size();
        if (after < file->Head.size() && (file->Head[after] == '\n' || file->Head[after] == ' '))
            return true;
    }
    return false;
}

void RemoveLoggedFile(const TEntryPlace& place, const fs::path& path, const fs::path& program,
                      TUninstallOutcome& outcome) {
    std::string name;
    const int dir = OpenParentBelow(place.Root, path, name);
    if (dir < 0) {
        if (errno != ENOENT)
            LeftBehind(outcome, path, errno);
        return;
    }
    struct stat st {};
    const bool present = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool remove = present && !S_ISDIR(st.st_mode);
    if (remove && !place.Program) {
        const bool named = path.lexically_normal().parent_path() == place.Root.lexically_normal() &&
                           std::find(place.Names.begin(), place.Names.end(),
                                     QString::fromStdString(name)) != place.Names.end();
        remove = named && IsOwnDesktopEntry(dir, name, program);
    }
    // unlinkat removes a link itself, never what it points to.
    if (remove && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        LeftBehind(outcome, path, errno);
    ::close(dir);
}

// The statistics and data folders, the password and the settings, when the user agreed.
void RemoveUserData(const TUninstallEnv& env, TUninstallOutcome& outcome) {
    RegDeleteKeyTree(THiveRoot::CurrentUser, QString::fromLatin1(kSettingsKey), true);
    if (!env.NoDriver)
        RegDeleteKeyTree(THiveRoot::LocalMachine, QString::fromLatin1(kSettingsKey), true);
    if (!ForgetSmtpPassword())
        outcome.LeftBehind.push_back("the SMTP password in the keyring (it did not answer)");
    RemoveFile(PasswordFilePath(), outcome);

    const fs::path data = DataFolder();
    const fs::path stats = DataRec().StatPath.toStdString();
    std::error_code ec;
    if (!stats.empty() && fs::is_directory(stats, ec)) {
        RemoveStatisticsFiles(stats, outcome);
        // A folder of the user's choosing stays; only the program's own goes when empty.
        if (!SameFolder(stats, data) && Inside(stats, data))
            ::rmdir(stats.c_str());
    }
    // Rows the closing flush kept aside land in the data folder when the statistics folder
    // could not take them.
    if (!SameFolder(stats, data))
        RemoveStatisticsFiles(data, outcome);
    RemoveDiagramLists(data, outcome);
    RemoveFile(data / kSchemesFile, outcome);
    if (::rmdir(data.c_str()) != 0 && errno != ENOENT)
        outcome.LeftBehind.push_back(data.string() + "/ (" +
                                     (errno == ENOTEMPTY ? std::string("it holds other files")
                                                         : std::string(std::strerror(errno))) +
                                     ")");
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

    // 3. What the program left in the shell and its folder.
    LoadSettings();
    RegRemoveValue(THiveRoot::CurrentUser, QString::fromLatin1(kWindowKey),
                   QStringLiteral("SKVhWnd"));
    RemoveShellEntries();
    for (const char* name : kProgramFolderFiles)
        RemoveFile(folder / name, outcome);
    RemoveDiagramLists(folder, outcome); // an older installation kept it there

    // 4. Settings and statistics.
    if (env.DeleteSettings)
        RemoveUserData(env, outcome);

    // 5. The capture service.
    if (!env.NoDriver && env.RemoveService && !env.RemoveService(folder))
        outcome.LeftBehind.push_back(
            "the capture service (an administrator removes it with \"tarnbind u\")");

    // 6. The log: keys and files in order, then the folders, innermost first. Below the
    // program folder every name is reached from the folder's handle without following a link;
    // in the menu, desktop and autostart folders only the entries setup writes go.
    const fs::path program = folder / env.Info.ProgramFile.toStdString();
    const QString entry = QStringLiteral(".desktop");
    const std::vector<TEntryPlace> places = {
        {folder, {}, true},
        {menu,
         {env.Info.ProductName + entry,
          QStringLiteral("Uninstall ") + env.Info.ProductName + entry},
         false},
        {DesktopFolder(), {env.Info.ProductName + entry}, false},
        {RunEntryFile().parent_path(), {env.Info.ProductName + entry}, false},
    };
    auto folderAllowed = [&](const fs::path& p) {
        for (const TEntryPlace& place : places)
            if (Inside(p, place.Root) || SameOrAbove(p, place.Root))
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
            for (const TEntryPlace& place : places)
                if (Inside(line.Path, place.Root)) {
                    RemoveLoggedFile(place, line.Path, program, outcome);
                    break;
                }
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
        const bool below = Inside(p, folder) || Inside(p, menu);
        const bool mustGo = below || p == folder.lexically_normal() || p == menu.lexically_normal();
        int error = 0;
        if (below) {
            const fs::path root = Inside(p, folder) ? folder : menu;
            std::string name;
            const int dir = OpenParentBelow(root, p, name);
            if (dir < 0) {
                error = errno;
            } else {
                if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                    error = errno;
                ::close(dir);
            }
        } else if (::rmdir(it->c_str()) != 0) {
            error = errno;
        }
        if (error != 0 && error != ENOENT && mustGo)
            outcome.LeftBehind.push_back(it->string() + "/");
    }
    return outcome;
}

} // namespace skv
