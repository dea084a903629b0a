/*
 * Drives the capture service from the program's side: installing, removing, starting, stopping and
 * asking for its state. Installing and removing go to tarnbind; starting and stopping go to
 * systemctl where systemd runs the root, and otherwise to the daemon itself. Commands pass through
 * RunPrivileged, which adds the elevation prefix when needed and records the result and message
 * the caller can ask for afterwards. RootOwnedPath and SystemTarnbind decide which tarnbind may be
 * run with raised rights.
 */
#include "driver/install/ServiceControl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv::install {

namespace fs = std::filesystem;

// Checks each prefix of the path in turn, for /usr/sbin/x that is /, /usr, /usr/sbin and the file.
// One part that is missing, not root's, or writable by group or others makes the answer false.
bool RootOwnedPath(const fs::path& file) {
    if (!file.is_absolute())
        return false;
    const fs::path whole = file.lexically_normal();
    fs::path at;
    bool links = false;
    for (const fs::path& part : whole) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0)
            return false;
        if (S_ISLNK(st.st_mode)) {
            links = true; // root's own link in root's own folder: where it leads is checked below
            continue;
        }
        // A sticky folder (/tmp) still lets others put names in it: not good enough either.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        // The last part must be a regular file and the parts before it folders.
        if (at == whole ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
            return false;
    }
    if (!links)
        return true;
    std::error_code ec;
    // canonical resolves the links, and the path it gives is checked from the top again. Requiring
    // it to differ from the first path keeps the recursion from repeating itself.
    const fs::path real = fs::canonical(whole, ec);
    return !ec && real != whole && RootOwnedPath(real);
}

std::optional<fs::path> SystemTarnbind() {
    // The first match wins, so the copy in /usr/sbin is preferred when both qualify.
    for (const char* candidate : {"/usr/sbin/tarnbind", "/usr/local/sbin/tarnbind"})
        if (RootOwnedPath(candidate))
            return fs::path(candidate);
    return std::nullopt;
}

// For example 1603 gives "SKV: Error 0x0643" and -1 gives "SKV: Error 0xFFFFFFFF"; eight digits
// are the most, so the buffer is large enough.
std::string InstallErrorText(int code) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(code));
    return std::string("SKV: Error 0x") + digits;
}

ServiceControl::ServiceControl(ServiceControlOptions options, CommandRunner& runner)
    : options_(std::move(options)), runner_(runner) {}

// With elevate {"pkexec"} and a user other than root, {"systemctl", "start", unit} becomes
// {"pkexec", "systemctl", "start", unit}. Root runs the command as it stands. The error text is
// emptied on success, so LastError does not show an old failure.
bool ServiceControl::RunPrivileged(std::vector<std::string> argv, const std::string& what) {
    if (::geteuid() != 0 && !options_.elevate.empty())
        argv.insert(argv.begin(), options_.elevate.begin(), options_.elevate.end());
    last_ = runner_.Run(argv, options_.timeout);
    error_ = last_.Ok() ? std::string() : what + " " + last_.Describe();
    return last_.Ok();
}

// The defaults are left out: --root appears only for a root other than /, and --daemon only with
// i, as removing needs no daemon.
std::vector<std::string> ServiceControl::TarnbindArgs(const char* action) const {
    std::vector<std::string> argv = {options_.tarnbind.string(), action};
    if (options_.root != "/")
        argv.insert(argv.end(), {"--root", options_.root.string()});
    if (options_.daemon && std::string(action) == "i")
        argv.insert(argv.end(), {"--daemon", options_.daemon->string()});
    return argv;
}

bool ServiceControl::Install() {
    return RunPrivileged(TarnbindArgs("i"), "installing the capture service");
}

bool ServiceControl::Remove() {
    return RunPrivileged(TarnbindArgs("u"), "removing the capture service");
}

bool ServiceControl::Start() {
    if (SystemdRuns(options_.root))
        return RunPrivileged({"systemctl", "start", kUnitName}, "starting the capture service");
    return StartDaemon();
}

bool ServiceControl::Stop() {
    if (SystemdRuns(options_.root))
        return RunPrivileged({"systemctl", "stop", kUnitName}, "stopping the capture service");
    return StopDaemon();
}

bool ServiceControl::IsInstalled() const {
    std::error_code ec;
    // A unit without its daemon, or the reverse, does not count as the local installation. Passing
    // ec makes a file that cannot be examined count as absent instead of throwing.
    return (fs::is_regular_file(options_.root / kLocalLayout.unit, ec) &&
            fs::is_regular_file(options_.root / kLocalLayout.daemon, ec)) ||
           PackagedLayoutPresent(options_.root);
}

bool ServiceControl::IsRunning() const {
    sockaddr_un addr{};
    // The size must stay below that of sun_path, so that the zeroed structure leaves a terminating
    // zero after the copied path.
    if (options_.controlPath.empty() || options_.controlPath.size() >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, options_.controlPath.data(), options_.controlPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left by a dead daemon refuses the connection, so its mere presence does not
    // count as running.
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    // A socket this user may not use still has a daemon behind it.
    return rc == 0 || error == EACCES;
}

// Without systemd the daemon puts itself in the background; it returns once it listens.
bool ServiceControl::StartDaemon() {
    std::error_code ec;
    // The local unit file decides alone which layout is started; without it the packaged one is
    // assumed, and the check below tells whether its daemon exists.
    const ServiceLayout& layout =
        fs::is_regular_file(options_.root / kLocalLayout.unit, ec) ? kLocalLayout : kPackagedLayout;
    if (!fs::is_regular_file(options_.root / layout.daemon, ec)) {
        last_ = {};
        error_ = "starting the capture service: it is not installed";
        return false;
    }
    // The unit's command line, less what only a service manager wants, with this control's
    // socket and the root's machine folder.
    std::vector<std::string> argv = UnitCommandLine(UnitTextFor(layout));
    // Without --foreground the daemon goes to the background, so the runner's wait ends once it
    // listens instead of lasting until the timeout.
    argv.erase(std::remove(argv.begin(), argv.end(), "--foreground"), argv.end());
    if (argv.empty()) {
        error_ = "starting the capture service: the unit has no command line";
        return false;
    }
    argv[0] = (options_.root / layout.daemon).string();
    // Stops one short of the end because the value is the word after the option; an option without
    // a value is left alone.
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--control")
            argv[i + 1] = options_.controlPath;
        else if (argv[i] == "--machine-dir")
            argv[i + 1] = (options_.root / kMachineFolder).string();
    }
    return RunPrivileged(argv, "starting the capture service");
}

// Takes the process number from the pid file beside the control socket and sends SIGTERM. True
// means the signal was sent, not that the daemon has already ended.
bool ServiceControl::StopDaemon() {
    last_ = {};
    const fs::path pidFile = fs::path(options_.controlPath).parent_path() / kPidFile;
    std::ifstream in(pidFile);
    long pid = 0;
    // kill() gives 0 and negative numbers the meaning of whole process groups, and 1 is init, so
    // none of them may get through.
    if (!(in >> pid) || pid <= 1) {
        error_ = "stopping the capture service: it is not running (no " + pidFile.string() + ")";
        return false;
    }
    // Only a zetoxd is ever signalled, never a process that took over a stale number.
    std::ifstream commFile("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != "zetoxd") {
        error_ = "stopping the capture service: process " + std::to_string(pid) + " is not zetoxd";
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
        error_.clear();
        last_.exitCode = 0;
        return true;
    }
    // Only a refusal for lack of rights is worth a second try with the elevation prefix; other
    // errors are reported as they are.
    if (errno == EPERM && ::geteuid() != 0 && !options_.elevate.empty())
        return RunPrivileged({"kill", "-TERM", std::to_string(pid)},
                             "stopping the capture service");
    error_ = std::string("stopping the capture service: ") + std::strerror(errno);
    return false;
}

} // namespace skv::install
