/*
 * Carries out tarnbind's two actions, installing and removing the capture service below a root
 * folder, and parses its command line. Run picks Install or Remove; both check the root first and
 * then go through group, user, files, enabling link and machine hive in an order of their own,
 * each step registering its undo with one Transaction. Any early return destroys that Transaction
 * and so puts the earlier steps back; only the Commit at the end makes the run final. MachineHive
 * does the reading and rewriting of the hive under its lock, and ReadDaemon checks the programs to
 * be copied before anything is changed. What was done, and what was left alone on purpose, is
 * gathered in changes_ and notes_.
 */
#include "driver/install/ServiceInstaller.h"

#include "driver/install/Accounts.h"
#include "driver/install/InstallSteps.h"
#include "driver/install/UnitFiles.h"
#include "hive/HiveFile.h"
#include "hive/HiveText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::install {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kSystemctlTimeout{60};
constexpr int kSystemctlNotLoaded = 5; // systemctl's status for a unit it does not know
// 512 MiB. The whole program is held in memory before it is written, so its size needs a bound.
constexpr off_t kMaxDaemonBytes = off_t(512) << 20;

// Layout paths are kept without a leading slash so that root / path works; appending an absolute
// path would discard the root. Messages get the slash back here.
std::string Slash(const char* belowRoot) {
    return std::string("/") + belowRoot;
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words)
        text += (text.empty() ? "" : ", ") + w;
    return text;
}

// The user who asked for the run: pkexec and sudo name them; otherwise whoever runs tarnbind.
uid_t InvokingUser() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
        if (const char* text = std::getenv(name); text != nullptr && *text != '\0') {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(text, &end, 10);
            // A value with trailing characters or beyond 32 bits is passed over: "1000" is taken,
            // "1000x" is not, and the next name or the real user id decides.
            if (*end == '\0' && uid <= UINT32_MAX)
                return static_cast<uid_t>(uid);
        }
    return ::getuid();
}

// The daemon to install, read once through one descriptor: the bytes checked are the bytes
// installed, whatever is put in the file's place meanwhile. It must be a regular file (a link
// is refused, never followed), owned by root or by the user who asked for the run, writable
// by its owner only, executable, an ELF program, and readable by that user.
//
// `running` reads the running program through /proc/self/exe, which names the file that runs
// and nothing else: it is followed, and its owner is whoever installed it.
bool ReadDaemon(const fs::path& file, std::string& bytes, std::string& error,
                bool running = false) {
    const std::string refused =
        std::string(running ? "cannot copy tarnbind: " : "no daemon to install: ") + file.string();
    const int fd =
        ::open(file.c_str(), O_RDONLY | (running ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, which gets a
        // message of its own.
        if (errno == ELOOP)
            error = refused + " is a link";
        else if (errno == ENOENT)
            error = refused + " is missing or not a file (give one with --daemon PATH)";
        else
            error = refused + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const uid_t invoker = InvokingUser();
    std::string why;
    // The checks look at the open descriptor, not the name, so they apply to the same file that is
    // read below. The first one that fails gives the reason.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = " is not a regular file";
    else if (!running && st.st_uid != 0 && st.st_uid != invoker)
        why = " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = " may be changed by other users";
    else if ((st.st_mode & S_IXUSR) == 0)
        why = " is not executable";
    else if (!running && invoker != 0 && st.st_uid != invoker && (st.st_mode & S_IROTH) == 0)
        why = " is not readable by the user who asked for it";
    else if (st.st_size > kMaxDaemonBytes)
        why = " is larger than a daemon can be";
    if (why.empty()) {
        // The size is fixed by the fstat above: a file that shrinks meanwhile ends the loop early
        // and is refused, and bytes added later are not read.
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // The marker is written as two literals because E is a hexadecimal digit and would
        // otherwise be taken into the \x7f escape.
        if (done != bytes.size())
            why = " cannot be read whole";
        else if (bytes.size() < 4 || bytes.compare(0, 4,
                                                   "\x7f"
                                                   "ELF") != 0)
            why = " is not an ELF program";
    }
    ::close(fd);
    if (!why.empty()) {
        error = refused + why;
        // Leaves no partial content behind for a caller that looks at the buffer after a failure.
        bytes.clear();
        return false;
    }
    return true;
}

// The machine hive, changed only through descriptors of the machine folder (whose owner, the
// daemon's account, could put a link anywhere in it): nothing is opened through a link, the
// new file is written under a fresh name with its final mode and owner and renamed over the
// old one, under the hive's own lock.
class MachineHive {
public:
    // Opens nothing yet: Load must succeed before Save or Remove, as both work through the
    // descriptor it opens.
    explicit MachineHive(const fs::path& folder) : folder_(folder) {}
    ~MachineHive() {
        if (lock_ >= 0)
            ::close(lock_);
        if (dir_ >= 0)
            ::close(dir_);
    }
    // The object owns two descriptors, and closing the lock's releases the lock; a copy would
    // close them twice.
    MachineHive(const MachineHive&) = delete;
    MachineHive& operator=(const MachineHive&) = delete;

    // Opens the folder, takes the lock and reads the hive; a missing hive is an empty one, one
    // that cannot be parsed is kept aside as "hklm.reg.bad" as every hive reader does.
    bool Load(std::string& error) {
        // Later calls name entries relative to this descriptor, so they keep to the same folder
        // even if its path is renamed or replaced.
        dir_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_ < 0)
            return Fail("open", folder_, error);
        const std::string lockName = std::string(kMachineHive) + ".lock";
        // The lock is a file of its own because Save replaces the hive by rename; a lock on the
        // hive file would stay with the old one.
        lock_ = ::openat(dir_, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock_ < 0)
            return Fail("open", folder_ / lockName, error);
        // Waits without a time limit for whoever holds the lock, and starts again when a signal
        // interrupts the wait.
        while (::flock(lock_, LOCK_EX) != 0)
            if (errno != EINTR)
                return Fail("lock", folder_ / lockName, error);
        const int fd = ::openat(dir_, kMachineHive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // No hive yet: data_ stays empty and exists_ false, which makes Save create one with
            // the default mode.
            if (errno == ENOENT)
                return true;
            if (errno == ELOOP) {
                error = "cannot use " + File().string() + ": it is a link";
                return false;
            }
            return Fail("open", File(), error);
        }
        struct stat st {};
        std::string text;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok) {
            // Mode and owner are remembered because Save writes a new file, which would otherwise
            // get those of this process.
            exists_ = true;
            mode_ = st.st_mode & 07777;
            uid_ = st.st_uid;
            gid_ = st.st_gid;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    ok = false;
                if (n <= 0)
                    break;
                text.append(buffer, size_t(n));
            }
        }
        ::close(fd);
        if (!ok) {
            error = "cannot read " + File().string() + ": it is not a regular file";
            return false;
        }
        if (auto parsed = ParseHive(text, kHiveRoot)) {
            data_ = std::move(*parsed);
        } else {
            const std::string aside = std::string(kMachineHive) + ".bad";
            ::renameat(dir_, kMachineHive, dir_, aside.c_str());
            // Counts as a missing hive from here on, so the next Save uses the default mode and
            // not that of the unreadable one.
            exists_ = false;
        }
        return true;
    }

    THiveData& Data() { return data_; }
    // True after a Load that found and parsed a hive, or after a successful Save.
    bool Exists() const { return exists_; }
    fs::path File() const { return folder_ / kMachineHive; }

    // Writes the hive with `extraBits` added to its mode (0644 for a new one), keeping its
    // owner.
    bool Save(mode_t extraBits, std::string& error) {
        // O_EXCL below refuses an existing name, so a leftover of an interrupted run is unlinked
        // first.
        const std::string fresh = std::string(kMachineHive) + ".tarnbind-new";
        ::unlinkat(dir_, fresh.c_str(), 0);
        const int fd = ::openat(dir_, fresh.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return Fail("create", folder_ / fresh, error);
        const std::string text = FormatHive(data_, kHiveRoot);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // Bits are only added: a hive of mode 0600 saved with 0044 becomes 0644, and one of 0664
        // stays 0664.
        const mode_t mode = (exists_ ? mode_ : mode_t(0644)) | extraBits;
        bool ok = done == text.size() && ::fchmod(fd, mode) == 0;
        // The owner is set only where it differs from this process. chown can clear set-id bits,
        // hence the second fchmod.
        if (ok && exists_ && (uid_ != ::geteuid() || gid_ != ::getegid()))
            ok = ::fchown(fd, uid_, gid_) == 0 && ::fchmod(fd, mode) == 0;
        // The data must be on disk before the rename gives it the hive's name. The close stands
        // before the && in the next line so that it happens after a failure too.
        ok = ok && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (ok)
            ok = ::renameat(dir_, fresh.c_str(), dir_, kMachineHive) == 0;
        if (!ok) {
            // unlinkat may overwrite errno, so the cause of the failure is put by before cleaning
            // up.
            const int saved = errno;
            ::unlinkat(dir_, fresh.c_str(), 0);
            return Fail("write", File(), error, saved);
        }
        ::fsync(dir_);
        // Keeps the object in step with the file, so that a second Save starts from the mode just
        // written.
        exists_ = true;
        mode_ = mode;
        return true;
    }

    // Removes the hive and its lock (the lock is released when this object goes).
    void Remove() {
        ::unlinkat(dir_, kMachineHive, 0);
        ::unlinkat(dir_, (std::string(kMachineHive) + ".lock").c_str(), 0);
    }

private:
    // Fills in the message and answers false, so callers can return it directly. A code of 0 means
    // errno, which must then still be the one of the failed call.
    bool Fail(const char* what, const fs::path& path, std::string& error, int code = 0) {
        error = std::string("cannot ") + what + " " + path.string() + ": " +
                std::strerror(code != 0 ? code : errno);
        return false;
    }

    fs::path folder_;
    // -1 means not open, so the destructor closes only what Load managed to open.
    int dir_ = -1;
    int lock_ = -1;
    // The mode and owner below mean something only while this is true.
    bool exists_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    THiveData data_;
};

// Tells whether the key holds a value of that name, whatever its type or data; a missing key
// simply has none. Names are compared with SameName, the same test Remove uses to find the values
// it erases.
bool HasValue(const THiveData& data, const char* key, const char* name) {
    const THiveKey* k = data.Find(NormaliseKeyPath(key));
    if (k == nullptr)
        return false;
    for (const auto& [n, v] : k->Values)
        if (SameName(n, name))
            return true;
    return false;
}

// The hive file and its lock as they are now, restored when the run fails.
bool KeepHive(Transaction& tx, const fs::path& file, std::string& error) {
    // Has to be called before MachineHive::Load, which creates the lock file and may move an
    // unreadable hive aside. A lock that was absent is thus removed again on rollback.
    fs::path lock = file;
    lock += ".lock";
    return KeepForUndo(tx, file, error) && KeepForUndo(tx, lock, error);
}

// The machine folder and its entries, for giving them back to root.
std::vector<fs::path> FolderAndEntries(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // symlink_status does not follow a link, so a link in the folder's place gives an empty list.
    // Only direct entries are listed, not what lies in folders below.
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

// Goes through the arguments once, taking an option's value either from "--root=DIR" or from the
// next argument. Answers none with a message for anything unknown, a missing or empty value, a
// second action, or no action without --help.
std::optional<TarnbindOptions> ParseTarnbindOptions(const std::vector<std::string>& args,
                                                    std::string& error) {
    TarnbindOptions options;
    bool haveAction = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only words that start with "--" are split: "--root=/srv/x" gives the name "--root" and
        // the value "/srv/x". The split is at the first '=', so a value may hold more of them.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // A value given to a switch, as in "--help=x", does not match here and ends as an unknown
        // argument.
        if ((name == "--help" || name == "-h") && !value) {
            options.help = true;
        } else if (name == "--no-enable" && !value) {
            options.enable = false;
        } else if (name == "--root" || name == "--daemon") {
            // Moving i on consumes the next argument as the value, so it is not read as an option
            // of its own.
            if (!value && i + 1 < args.size())
                value = args[++i];
            if (!value || value->empty()) {
                error = "option " + name + " needs a value";
                return std::nullopt;
            }
            // Made absolute at once, so a later change of the working folder does not alter what
            // is meant. Normalising the root also lets "/." compare equal to "/" in the places
            // that test for it.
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
    // lexically_normal keeps a trailing slash: "/srv/x/" becomes "/srv/x" here, while "/" alone is
    // left as it is.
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

// Called after each named step with that step's name. Without a fault_ function it just answers
// true; when one is set and answers false, the run fails at this point and everything so far is
// rolled back.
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
    // With notLoadedOk, status 5 also passes: stopping a unit systemd does not know leaves nothing
    // to stop.
    if (result.Ok() || (notLoadedOk && result.exitCode == kSystemctlNotLoaded))
        return true;
    error = "systemctl " + Joined(args) + " " + result.Describe();
    return false;
}

namespace {

// Root rights are required only for / itself; below another folder the single steps fail on their
// own when rights are lacking.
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

// Installs or completes the service; what is already in place is left as it is, so running it
// again changes only what is missing or differs. Everything that can be refused without touching
// the system is checked before the Transaction begins.
bool ServiceInstaller::Install(std::string& error) {
    changes_.clear();
    notes_.clear();
    const fs::path& root = options_.root;
    if (!CheckRoot(root, error))
        return false;
    // An explicit --daemon rules out the packaged layout even when the package is present. In the
    // packaged case the daemon and unit are not written, only a local copy that hides them is
    // removed.
    const bool packaged = !options_.daemon && PackagedLayoutPresent(root);
    const ServiceLayout& layout = packaged ? kPackagedLayout : kLocalLayout;
    // The local unit's path is also where an administrator masks the unit or keeps a copy.
    const UnitFileState local = ExamineLocalUnit(root);
    if (!packaged && local == UnitFileState::Masked) {
        error = std::string(kUnitName) + " is masked (" + Slash(kLocalLayout.unit) +
                " links to /dev/null); lift the mask first: systemctl unmask " + kUnitName;
        return false;
    }
    // Both programs are read and checked in full now, so a bad one is refused before an account or
    // file has been created.
    std::string daemonBytes, selfBytes;
    if (!packaged &&
        !ReadDaemon(options_.daemon.value_or(selfFolder_ / "zetoxd"), daemonBytes, error))
        return false;
    if (!packaged && options_.self && !ReadDaemon(*options_.self, selfBytes, error, true))
        return false;

    Accounts accounts(root, runner_);
    Transaction tx; // destroyed before the accounts its undoing uses
    const bool systemd = SystemdRuns(root);
    // Registered first and therefore run last on rollback, when the unit files are back and
    // systemd can read the former state.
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
        // groupadd chooses the number, so the entry is read back: the gid is needed for the user
        // below and for the ownership check at the end.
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
        // The uid of 0 is only a filler: keepUid is false in the call, and the number the user
        // really got is read back afterwards.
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
        // The daemon goes in before the unit that names it, and the unit before the link that
        // enables it, so no step refers to something still to come.
        if (!PutFile(tx, root / layout.daemon, daemonBytes, 0755, changed, error))
            return false;
        if (changed)
            changes_.push_back("installed " + Slash(layout.daemon));
        if (options_.self) {
            if (!PutFile(tx, root / kLocalTarnbind, selfBytes, 0755, changed, error))
                return false;
            if (changed)
                changes_.push_back("installed " + Slash(kLocalTarnbind));
        }
        if (!Step("daemon", error))
            return false;
        // An administrator's unit stays, but the daemon has been installed all the same and the
        // enabling step below still applies.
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
            // Unit, daemon and tarnbind's copy go together; one that is already missing is no
            // error and is not listed among the changes.
            for (const char* file : {kLocalLayout.unit, kLocalLayout.daemon, kLocalTarnbind}) {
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

    // Only the packaged case gets here with a mask, since the other one was refused at the start.
    // Enabling is skipped and the mask stays.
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
    // KeepHive comes before Load, because Load itself already changes the folder by creating the
    // lock file.
    if (!MakeFolders(tx, folder, 0755, error) || !KeepHive(tx, hiveFile, error))
        return false;
    // Declared after tx and so destroyed before it: on failure the lock is released and the
    // descriptors closed before the rollback puts the files back.
    MachineHive hive(folder);
    if (!hive.Load(error))
        return false;
    std::vector<std::string> written;
    for (const DriverValue& value : kDriverValues) {
        if (HasValue(hive.Data(), kDriverKey, value.name))
            continue; // a value already set is the administrator's choice
        // FindOrAdd creates the key with the first missing value, so a hive that already has them
        // all is not altered.
        hive.Data()
            .FindOrAdd(NormaliseKeyPath(kDriverKey))
            .Values.emplace_back(value.name, TRegValue::FromDWord(value.initial));
        written.push_back(value.name);
    }
    // The driver values are machine-wide settings every user's program reads.
    if (!written.empty()) {
        // 0044 adds reading for group and others to whatever mode the hive had. With nothing new
        // to write, the file and its mode stay untouched.
        if (!hive.Save(0044, error))
            return false;
        changes_.push_back("wrote " + Joined(written) + " to " + Slash(kMachineFolder) + "/" +
                           kMachineHive);
    }
    // The daemon only reads the hive: what the service manager once gave its user (older
    // units had it own the state folder) goes back to root, so the daemon cannot rewrite it.
    const auto serviceUser = accounts.FindUser(kUserName);
    bool gaveBack = false;
    for (const auto& path : FolderAndEntries(folder)) {
        struct stat st {};
        // lstat looks at the entry itself, so a link counts by its own owner. Entries of other
        // owners are passed over, and without a service user nothing is changed.
        if (!serviceUser || ::lstat(path.c_str(), &st) != 0 || st.st_uid != serviceUser->uid)
            continue;
        // The group goes to root only where it is the service's own; an entry with another group
        // keeps it.
        if (!ChangeOwner(tx, path, 0, st.st_gid == group->gid ? 0 : st.st_gid, error))
            return false;
        gaveBack = true;
    }
    if (gaveBack)
        changes_.push_back("gave " + Slash(kMachineFolder) + " back to root");
    if (!Step("hive", error))
        return false;

    // Comes last because systemd must read the finished files. A failure still undoes the whole
    // run, ending with another reload through the undo registered first.
    if (systemd && !Systemctl({"daemon-reload"}, error, false))
        return false;
    if (!Step("reload", error))
        return false;
    // Up to here each failure restored the former state; now the kept copies are unlinked and the
    // change stands.
    tx.Commit();
    return true;
}

// Takes the service away, roughly in the reverse order of Install: the daemon is stopped first,
// then link, files and hive values go, and the accounts last, once nothing in the machine folder
// belongs to them. Parts that are already missing are skipped, so a half removed service can be
// finished off.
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
    // The link goes before the unit it points to, so it is not left dangling between the steps.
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
        // The same three files Install puts in place for the local layout, under the same
        // condition that the unit is tarnbind's own.
        for (const char* file : {kLocalLayout.unit, kLocalLayout.daemon, kLocalTarnbind}) {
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
    // Without a hive there is nothing to take out, and skipping Load avoids creating a lock file
    // only to remove it. A link in its place counts as present and is refused by Load.
    if (fs::exists(fs::symlink_status(hiveFile, ec))) {
        if (!KeepHive(tx, hiveFile, error))
            return false;
        MachineHive hive(folder);
        if (!hive.Load(error))
            return false;
        std::vector<std::string> removed;
        const std::string keyPath = NormaliseKeyPath(kDriverKey);
        if (THiveKey* key = hive.Data().Find(keyPath)) {
            // Values go by name, whatever they are set to, so one the administrator changed goes
            // too. Other values of the key are kept.
            for (const DriverValue& value : kDriverValues) {
                const auto it =
                    std::find_if(key->Values.begin(), key->Values.end(),
                                 [&](const auto& v) { return SameName(v.first, value.name); });
                if (it == key->Values.end())
                    continue;
                key->Values.erase(it);
                removed.push_back(value.name);
            }
        }
        // The key goes too once nothing else is kept in it or below it.
        auto& keys = hive.Data().Keys;
        // For a key path "A\\B" of length 3, "A\\B\\C" has a backslash at index 3 and lies below
        // it, while "A\\BC" does not. The size test comes first so that the index is valid.
        const auto below = [&](const THiveKey& k) {
            return k.Path.size() > keyPath.size() && k.Path[keyPath.size()] == '\\' &&
                   SameName(std::string_view(k.Path).substr(0, keyPath.size()), keyPath);
        };
        // A variable of its own that hides the outer one: it tells whether the hive needs saving,
        // either for erased values or for the dropped key.
        bool changed = !removed.empty();
        // Looked up afresh since the pointer above is out of scope. The key is dropped only when
        // it has no values and nothing lies below it, else the keys below would lose their parent.
        if (const THiveKey* key = hive.Data().Find(keyPath);
            key != nullptr && key->Values.empty() &&
            std::none_of(keys.begin(), keys.end(), below)) {
            changed = true;
            keys.erase(std::remove_if(keys.begin(), keys.end(),
                                      [&](const THiveKey& k) { return SameName(k.Path, keyPath); }),
                       keys.end());
        }
        if (!removed.empty())
            changes_.push_back("removed " + Joined(removed) + " from " + Slash(kMachineFolder) +
                               "/" + kMachineHive);
        // A hive left with no key at all goes, and its folder with it when nothing else is
        // there; the copies kept for undoing put both back after a failure.
        if (keys.empty()) {
            // Takes the lock file away as well; both names were kept by KeepHive, so a rollback
            // brings them back.
            hive.Remove();
            // Commit runs its actions in the order they were registered, so the kept copies are
            // unlinked before this rmdir. Should anything else lie in the folder, rmdir fails and
            // the folder stays.
            tx.OnCommit([folder] { ::rmdir(folder.c_str()); });
        } else if (changed && !hive.Save(0, error)) {
            // Save with 0 adds no bits, so the hive keeps the mode it had.
            return false;
        }
    }
    if (!Step("hive", error))
        return false;

    // Looked up before anything is deleted: the numbers are needed for the ownership pass and for
    // creating the accounts again on rollback.
    const auto user = accounts.FindUser(kUserName);
    const auto group = accounts.FindGroup(kGroupName);
    const std::vector<std::string> members =
        group ? accounts.MembersOf(*group, kUserName) : std::vector<std::string>{};
    // The group goes only when nobody besides the service user belongs to it, as a listed member
    // or through the primary group.
    const bool dropGroup = group && members.empty();

    // Nothing may stay owned by a number a later account could be given.
    for (const auto& path : FolderAndEntries(folder)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        // User and group are judged apart: an entry of the service user with another group gets
        // owner 0 and keeps that group. The group is only replaced when it is about to be deleted.
        const bool byUser = user && st.st_uid == user->uid;
        const bool byGroup = dropGroup && st.st_gid == group->gid;
        if ((byUser || byGroup) &&
            !ChangeOwner(tx, path, byUser ? 0 : st.st_uid, byGroup ? 0 : st.st_gid, error))
            return false;
    }
    if (!Step("ownership", error))
        return false;

    // The user goes before the group, because groupdel refuses a group that is still some user's
    // primary one. On rollback the order turns round, and the group exists again before the user
    // that needs it.
    if (user) {
        if (!accounts.DeleteUser(kUserName, error))
            return false;
        // user is captured by value, as the entry in the passwd file is gone by then. With keepUid
        // true the account gets its old number back, so that files restored to that owner match it
        // again.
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
        // Passes the old gid along for the same reason: the new group has to carry the number the
        // restored files and user refer to.
        tx.OnUndo([&accounts, group] {
            std::string ignored;
            accounts.AddSystemGroup(group->name, group->gid, ignored);
        });
        changes_.push_back("removed the group " + group->name);
    } else if (group) {
        // Listed among the changes and not as a failure: the group stays for its other members,
        // and the removal still succeeds.
        changes_.push_back("kept the group " + group->name + ": it still has members (" +
                           Joined(members) + ")");
    }
    if (!Step("group", error))
        return false;

    // Lets systemd forget the removed unit. As in Install, a failure here still brings everything
    // back, though the stopped daemon stays stopped.
    if (systemd && !Systemctl({"daemon-reload"}, error, false))
        return false;
    if (!Step("reload", error))
        return false;
    // Only now are the removed files really deleted and an empty machine folder taken away.
    tx.Commit();
    return true;
}

} // namespace skv::install
