#include "driver/install/ServiceInstaller.h"

#include "driver/install/Accounts.h"
#include "driver/install/InstallSteps.h"
#include "driver/install/UnitFiles.h"
#include "hive/HiveFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::install {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kSystemctlTimeout{60};
constexpr int kSystemctlNotLoaded = 5; // systemctl's status for a unit it does not know

std::string Slash(const char* belowRoot) {
    return std::string("/") + belowRoot;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words)
        text += (text.empty() ? "" : ", ") + w;
    return text;
}

bool ReadDaemon(const fs::path& file, std::string& bytes, std::string& error) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "no daemon to install: " + file.string() +
                " is missing or not a file (give one with --daemon PATH)";
        return false;
    }
    if ((st.st_mode & S_IXUSR) == 0) {
        error = "no daemon to install: " + file.string() + " is not executable";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        error = "cannot read " + file.string();
        return false;
    }
    bytes = text.str();
    return true;
}

// The hive file and its lock as they are now, restored when the run fails.
bool KeepHive(Transaction& tx, const fs::path& file, std::string& error) {
    fs::path lock = file;
    lock += ".lock";
    return KeepForUndo(tx, file, error) && KeepForUndo(tx, lock, error);
}

// The driver values are machine-wide settings every user's program reads.
bool LetEveryoneRead(Transaction& tx, const fs::path& file, std::string& error) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        error = "cannot examine " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 0044) == 0044)
        return true;
    if (::chmod(file.c_str(), mode | 0044) != 0) {
        error = "cannot change the mode of " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    tx.OnUndo([file, mode] { ::chmod(file.c_str(), mode); });
    return true;
}

// The machine folder and its entries, for giving them back to root.
std::vector<fs::path> FolderAndEntries(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        return entries;
    entries.push_back(folder);
    for (const auto& entry : fs::directory_iterator(folder, ec))
        entries.push_back(entry.path());
    return entries;
}

} // namespace

std::string TarnbindUsage() {
    return "usage: tarnbind i|u [--root DIR] [--daemon PATH] [--no-enable]\n"
           "  i              install the capture service: zetoxd, zetox.service (enabled), the\n"
           "                 group skyvane, the system user zetox and the machine hive's driver\n"
           "                 values\n"
           "  u              remove it again\n"
           "  --root DIR     work below DIR instead of / (packaging, tests)\n"
           "  --daemon PATH  the zetoxd to install (default: the one beside tarnbind); without\n"
           "                 it, the Debian package's own zetoxd and unit are used when present\n"
           "  --no-enable    with i: leave the unit's enabling link alone (the package's\n"
           "                 maintainer scripts enable it once, through deb-systemd-helper)\n"
           "Only a unit tarnbind wrote is replaced or removed; an administrator's own copy in\n"
           "/etc/systemd/system and a mask stay.\n";
}

std::optional<TarnbindOptions> ParseTarnbindOptions(const std::vector<std::string>& args,
                                                    std::string& error) {
    TarnbindOptions options;
    bool haveAction = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if ((name == "--help" || name == "-h") && !value) {
            options.help = true;
        } else if (name == "--no-enable" && !value) {
            options.enable = false;
        } else if (name == "--root" || name == "--daemon") {
            if (!value && i + 1 < args.size())
                value = args[++i];
            if (!value || value->empty()) {
                error = "option " + name + " needs a value";
                return std::nullopt;
            }
            if (name == "--root")
                options.root = fs::absolute(*value).lexically_normal();
            else
                options.daemon = fs::absolute(*value);
        } else if ((name == "i" || name == "u") && !haveAction) {
            options.action = name == "i" ? TarnbindAction::Install : TarnbindAction::Remove;
            haveAction = true;
        } else {
            error = "unknown argument " + args[i];
            return std::nullopt;
        }
    }
    if (!haveAction && !options.help) {
        error = "say i (install) or u (remove)";
        return std::nullopt;
    }
    if (!options.enable && options.action != TarnbindAction::Install) {
        error = "--no-enable goes with i only";
        return std::nullopt;
    }
    if (options.root.string().size() > 1 && options.root.string().back() == '/')
        options.root = options.root.parent_path();
    return options;
}

ServiceInstaller::ServiceInstaller(TarnbindOptions options, fs::path selfFolder,
                                   CommandRunner& runner)
    : options_(std::move(options)), selfFolder_(std::move(selfFolder)), runner_(runner) {}

bool ServiceInstaller::Run(std::string& error) {
    return options_.action == TarnbindAction::Install ? Install(error) : Remove(error);
}

bool ServiceInstaller::Step(std::string_view name, std::string& error) {
    if (!fault_ || fault_(name))
        return true;
    error = "failure injected after the step \"" + std::string(name) + "\"";
    return false;
}

bool ServiceInstaller::Systemctl(const std::vector<std::string>& args, std::string& error,
                                 bool notLoadedOk) {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = runner_.Run(argv, kSystemctlTimeout);
    if (result.Ok() || (notLoadedOk && result.exitCode == kSystemctlNotLoaded))
        return true;
    error = "systemctl " + Joined(args) + " " + result.Describe();
    return false;
}

namespace {

bool CheckRoot(const fs::path& root, std::string& error) {
    std::error_code ec;
    if (!root.is_absolute() || !fs::is_directory(root, ec)) {
        error = "the root " + root.string() + " is not a folder";
        return false;
    }
    if (root == "/" && ::geteuid() != 0) {
        error = "changing the system needs root (or give --root DIR)";
        return false;
    }
    return true;
}

} // namespace

bool ServiceInstaller::Install(std::string& error) {
    changes_.clear();
    notes_.clear();
    const fs::path& root = options_.root;
    if (!CheckRoot(root, error))
        return false;
    const bool packaged = !options_.daemon && PackagedLayoutPresent(root);
    const ServiceLayout& layout = packaged ? kPackagedLayout : kLocalLayout;
    // The local unit's path is also where an administrator masks the unit or keeps a copy.
    const UnitFileState local = ExamineLocalUnit(root);
    if (!packaged && local == UnitFileState::Masked) {
        error = std::string(kUnitName) + " is masked (" + Slash(kLocalLayout.unit) +
                " links to /dev/null); lift the mask first: systemctl unmask " + kUnitName;
        return false;
    }
    std::string daemonBytes;
    if (!packaged &&
        !ReadDaemon(options_.daemon.value_or(selfFolder_ / "zetoxd"), daemonBytes, error))
        return false;

    Accounts accounts(root, runner_);
    Transaction tx; // destroyed before the accounts its undoing uses
    const bool systemd = SystemdRuns(root);
    if (systemd)
        tx.OnUndo([this] {
            std::string ignored;
            Systemctl({"daemon-reload"}, ignored, false);
        });

    auto group = accounts.FindGroup(kGroupName);
    if (!group) {
        if (!accounts.AddSystemGroup(kGroupName, std::nullopt, error))
            return false;
        tx.OnUndo([&accounts] {
            std::string ignored;
            accounts.DeleteGroup(kGroupName, ignored);
        });
        group = accounts.FindGroup(kGroupName);
        if (!group) {
            error = "groupadd did not add the group " + std::string(kGroupName);
            return false;
        }
        changes_.push_back("created the group " + group->name + " (gid " +
                           std::to_string(group->gid) + ")");
    }
    if (!Step("group", error))
        return false;

    if (!accounts.FindUser(kUserName)) {
        const UserEntry wanted{kUserName, 0, group->gid, kUserComment, kUserHome, kUserShell};
        if (!accounts.AddSystemUser(wanted, false, error))
            return false;
        tx.OnUndo([&accounts] {
            std::string ignored;
            accounts.DeleteUser(kUserName, ignored);
        });
        const auto user = accounts.FindUser(kUserName);
        if (!user) {
            error = "useradd did not add the user " + std::string(kUserName);
            return false;
        }
        changes_.push_back("created the system user " + user->name + " (uid " +
                           std::to_string(user->uid) + ")");
    }
    if (!Step("user", error))
        return false;

    bool changed = false;
    if (!packaged) {
        if (!PutFile(tx, root / layout.daemon, daemonBytes, 0755, changed, error))
            return false;
        if (changed)
            changes_.push_back("installed " + Slash(layout.daemon));
        if (!Step("daemon", error))
            return false;
        if (local == UnitFileState::Foreign) {
            notes_.push_back("kept " + Slash(layout.unit) +
                             ": it is not a unit tarnbind wrote (an administrator's copy)");
        } else {
            if (!PutFile(tx, root / layout.unit, UnitTextFor(layout), 0644, changed, error))
                return false;
            if (changed)
                changes_.push_back("installed " + Slash(layout.unit));
        }
        if (!Step("unit", error))
            return false;
    } else {
        // A copy tarnbind installed earlier would hide the package's unit; the daemon it
        // named goes with it. Anything else there is the administrator's.
        if (local == UnitFileState::Ours || local == UnitFileState::Earlier) {
            for (const char* file : {kLocalLayout.unit, kLocalLayout.daemon}) {
                if (!RemoveEntry(tx, root / file, changed, error))
                    return false;
                if (changed)
                    changes_.push_back("removed " + Slash(file) + " (the package's copy serves)");
            }
        } else if (local == UnitFileState::Foreign) {
            notes_.push_back("kept " + Slash(kLocalLayout.unit) +
                             ": an administrator's copy, it serves instead of the package's unit");
        }
        if (!Step("local", error))
            return false;
    }

    if (local == UnitFileState::Masked) {
        notes_.push_back(std::string("left ") + kUnitName + " masked (systemctl unmask " +
                         kUnitName + " lifts it)");
    } else if (options_.enable) {
        if (!PutEnablingLink(tx, root, Slash(layout.unit), changed, error))
            return false;
        if (changed)
            changes_.push_back(std::string("enabled ") + kUnitName);
    }
    if (!Step("enable", error))
        return false;

    const fs::path folder = root / kMachineFolder;
    const fs::path hiveFile = folder / kMachineHive;
    if (!MakeFolders(tx, folder, 0755, error) || !KeepHive(tx, hiveFile, error))
        return false;
    THive hive(hiveFile, kHiveRoot);
    std::vector<std::string> written;
    for (const DriverValue& value : kDriverValues) {
        if (hive.ValueExists(kDriverKey, value.name))
            continue; // a value already set is the administrator's choice
        if (!hive.Write(kDriverKey, value.name, TRegValue::FromDWord(value.initial))) {
            error = "cannot write " + std::string(value.name) + " to " + hiveFile.string();
            return false;
        }
        written.push_back(value.name);
    }
    if (!written.empty() && !LetEveryoneRead(tx, hiveFile, error))
        return false;
    if (!written.empty())
        changes_.push_back("wrote " + Joined(written) + " to " + Slash(kMachineFolder) + "/" +
                           kMachineHive);
    // The daemon only reads the hive: what the service manager once gave its user (older
    // units had it own the state folder) goes back to root, so the daemon cannot rewrite it.
    const auto serviceUser = accounts.FindUser(kUserName);
    bool gaveBack = false;
    for (const auto& path : FolderAndEntries(folder)) {
        struct stat st {};
        if (!serviceUser || ::lstat(path.c_str(), &st) != 0 || st.st_uid != serviceUser->uid)
            continue;
        if (!ChangeOwner(tx, path, 0, st.st_gid == group->gid ? 0 : st.st_gid, error))
            return false;
        gaveBack = true;
    }
    if (gaveBack)
        changes_.push_back("gave " + Slash(kMachineFolder) + " back to root");
    if (!Step("hive", error))
        return false;

    if (systemd && !Systemctl({"daemon-reload"}, error, false))
        return false;
    if (!Step("reload", error))
        return false;
    tx.Commit();
    return true;
}

bool ServiceInstaller::Remove(std::string& error) {
    changes_.clear();
    notes_.clear();
    const fs::path& root = options_.root;
    if (!CheckRoot(root, error))
        return false;
    Accounts accounts(root, runner_);
    Transaction tx;
    const bool systemd = SystemdRuns(root);
    if (systemd) {
        // A running daemon goes first; it is not started again when the removal fails.
        if (!Systemctl({"stop", kUnitName}, error, true))
            return false;
        tx.OnUndo([this] {
            std::string ignored;
            Systemctl({"daemon-reload"}, ignored, false);
        });
    }
    if (!Step("stop", error))
        return false;

    bool changed = false;
    if (!RemoveEnablingLink(tx, root, changed, error))
        return false;
    if (changed)
        changes_.push_back(std::string("disabled ") + kUnitName);
    if (!Step("enable", error))
        return false;

    // Only the unit tarnbind wrote goes, with the daemon it named; a mask or an
    // administrator's copy stays.
    const UnitFileState local = ExamineLocalUnit(root);
    if (local == UnitFileState::Ours || local == UnitFileState::Earlier) {
        for (const char* file : {kLocalLayout.unit, kLocalLayout.daemon}) {
            if (!RemoveEntry(tx, root / file, changed, error))
                return false;
            if (changed)
                changes_.push_back("removed " + Slash(file));
        }
    } else if (local == UnitFileState::Masked) {
        notes_.push_back(std::string("left ") + kUnitName + " masked");
    } else if (local == UnitFileState::Foreign) {
        notes_.push_back("kept " + Slash(kLocalLayout.unit) +
                         ": it is not a unit tarnbind wrote (an administrator's copy)");
    }
    if (!Step("local", error))
        return false;

    const fs::path folder = root / kMachineFolder;
    const fs::path hiveFile = folder / kMachineHive;
    std::error_code ec;
    if (fs::exists(hiveFile, ec)) {
        if (!KeepHive(tx, hiveFile, error))
            return false;
        THive hive(hiveFile, kHiveRoot);
        std::vector<std::string> removed;
        for (const DriverValue& value : kDriverValues) {
            if (!hive.ValueExists(kDriverKey, value.name))
                continue;
            if (!hive.RemoveValue(kDriverKey, value.name)) {
                error = "cannot remove " + std::string(value.name) + " from " + hiveFile.string();
                return false;
            }
            removed.push_back(value.name);
        }
        // The key goes too once nothing else is kept in it.
        if (hive.KeyExists(kDriverKey) && hive.ValueNames(kDriverKey).empty() &&
            hive.SubKeys(kDriverKey).empty())
            hive.DeleteKey(kDriverKey, false);
        if (!removed.empty())
            changes_.push_back("removed " + Joined(removed) + " from " + Slash(kMachineFolder) +
                               "/" + kMachineHive);
        // A hive left with no key at all goes, and its folder with it when nothing else is
        // there; the copies kept for undoing put both back after a failure.
        if (hive.SubKeys("").empty()) {
            fs::path lock = hiveFile;
            lock += ".lock";
            ::unlink(hiveFile.c_str());
            ::unlink(lock.c_str());
            tx.OnCommit([folder] { ::rmdir(folder.c_str()); });
        }
    }
    if (!Step("hive", error))
        return false;

    const auto user = accounts.FindUser(kUserName);
    const auto group = accounts.FindGroup(kGroupName);
    const std::vector<std::string> members =
        group ? accounts.MembersOf(*group, kUserName) : std::vector<std::string>{};
    const bool dropGroup = group && members.empty();

    // Nothing may stay owned by a number a later account could be given.
    for (const auto& path : FolderAndEntries(folder)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        const bool byUser = user && st.st_uid == user->uid;
        const bool byGroup = dropGroup && st.st_gid == group->gid;
        if ((byUser || byGroup) &&
            !ChangeOwner(tx, path, byUser ? 0 : st.st_uid, byGroup ? 0 : st.st_gid, error))
            return false;
    }
    if (!Step("ownership", error))
        return false;

    if (user) {
        if (!accounts.DeleteUser(kUserName, error))
            return false;
        tx.OnUndo([&accounts, user] {
            std::string ignored;
            accounts.AddSystemUser(*user, true, ignored);
        });
        changes_.push_back("removed the system user " + user->name);
    }
    if (!Step("user", error))
        return false;

    if (dropGroup) {
        if (!accounts.DeleteGroup(kGroupName, error))
            return false;
        tx.OnUndo([&accounts, group] {
            std::string ignored;
            accounts.AddSystemGroup(group->name, group->gid, ignored);
        });
        changes_.push_back("removed the group " + group->name);
    } else if (group) {
        changes_.push_back("kept the group " + group->name + ": it still has members (" +
                           Joined(members) + ")");
    }
    if (!Step("group", error))
        return false;

    if (systemd && !Systemctl({"daemon-reload"}, error, false))
        return false;
    if (!Step("reload", error))
        return false;
    tx.Commit();
    return true;
}

} // namespace skv::install
