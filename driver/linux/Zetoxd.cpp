/*
 * Parses the command line and runs the capture daemon from its start-up checks to its shutdown.
 * RunDaemon keeps the parts on its own stack, later ones referring to earlier ones, so the reverse
 * order of destruction matters as much as the order of declaration. The control socket is opened
 * before the process forks and the capture thread is started after it. One event loop then serves
 * link changes, signals, the cgroup refresh and control requests until a stopping signal arrives.
 * In background mode the launching process waits on a pipe until the first interface dump is done.
 */
#include "driver/linux/Zetoxd.h"

#include "driver/CaptureClock.h"
#include "driver/CaptureCore.h"
#include "driver/ControlDispatcher.h"
#include "driver/linux/AdapterBinder.h"
#include "driver/linux/ApplicationTable.h"
#include "driver/linux/CaptureLoop.h"
#include "driver/linux/CgroupTraffic.h"
#include "driver/linux/ControlServer.h"
#include "driver/linux/ControlWire.h"
#include "driver/linux/EventLoop.h"
#include "driver/linux/LinkWatcher.h"
#include "driver/linux/Log.h"
#include "driver/linux/MachineSettings.h"
#include "driver/linux/NotifySocket.h"
#include "driver/linux/ServiceNotify.h"
#include "driver/linux/Wireless.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace skv::zetox {

namespace {

constexpr const char* kDefaultGroup = "skyvane";
constexpr const char* kPidFileName = "zetoxd.pid";

// A failed lookup and an unknown name both answer none; the caller decides whether that is fatal.
// The buffer holds the strings the entry points to, and the gid is copied out before it goes.
std::optional<gid_t> LookUpGroup(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

// Capturing needs raw packet sockets; without them nothing else is worth starting.
bool CheckPrivileges() {
    // Opening a real packet socket asks the kernel directly, so a process with the capability but
    // without root passes too. Protocol 0 keeps the probe from receiving any frames.
    const int probe = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    if (errno == EPERM || errno == EACCES)
        LogMessage("capturing needs root, or the capabilities CAP_NET_RAW and CAP_NET_ADMIN");
    else
        LogError("cannot open a packet socket", errno);
    return false;
}

// Traffic per application: the counting programs on the cgroup v2 root, or none with the
// reason logged once; the daemon does everything else the same either way.
// The hierarchy is held by a descriptor and named through it from then on: a mount point can
// be unmounted (lazily) or mounted over while the daemon runs, the hierarchy it reached stays.
std::unique_ptr<CgroupCounter> StartApplicationCounting(std::filesystem::path& root, int& rootFd) {
    const auto mount = FindCgroup2Mount();
    if (!mount) {
        LogMessage("traffic per application is off: no cgroup2 file system is mounted");
        return nullptr;
    }
    // On failure rootFd stays -1 and root stays empty. Once the open succeeds both remain set even
    // if attaching fails below, so the caller closes the descriptor whether or not there is a
    // counter.
    rootFd = ::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        LogError("traffic per application is off: cannot open " + mount->string(), errno);
        return nullptr;
    }
    // With descriptor 7 this is /proc/self/fd/7. The path still holds after the fork into the
    // background, because the child inherits the descriptor under the same number and "self" then
    // means the child.
    root = "/proc/self/fd/" + std::to_string(rootFd);
    std::string why;
    auto counter = AttachCgroupCounter(root, why);
    if (!counter)
        LogMessage("traffic per application is off: " + why);
    else
        LogMessage("traffic per application is counted per cgroup below " + mount->string());
    return counter;
}

// Names new cgroups while they exist: a cgroup that lives a second is still named.
int ApplicationTimer() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0)
        return -1;
    // The first field is the interval and the second the first expiry: it fires after one second
    // and then every second. A zero first expiry would leave the timer disarmed.
    const itimerspec every{{1, 0}, {1, 0}};
    ::timerfd_settime(fd, 0, &every, nullptr);
    return fd;
}

// Runs on the loop's thread, on each SIGUSR1 and once more during shutdown.
void LogStatistics(CaptureLoop& capture) {
    capture.ForEachStatistics([](const std::string& name, const RingStatistics& s) {
        LogMessage("statistics " + name + ": " + std::to_string(s.packets) + " packets, " +
                   std::to_string(s.drops) + " dropped");
    });
}

// Puts the daemon in the background. The parent returns only once the child reports that
// it is ready (or has failed), so whoever started it can connect at once.
class Background {
public:
    // In the parent this never returns; in the child it answers false when forking failed.
    bool Enter() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        // The parent drops its copy of the write end; otherwise a child that died early would
        // leave the read waiting forever. One byte read means exit status 0, end of file means 1.
        // _exit runs no destructors for the copied objects of RunDaemon, whose kernel resources
        // the child shares.
        if (pid > 0) {
            ::close(fds[1]);
            char byte = 0;
            ssize_t n;
            while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
            }
            ::_exit(n == 1 ? 0 : 1);
        }
        ::close(fds[0]);
        // Stays open until Ready. If start-up fails first, the end of the process closes it, which
        // is how the waiting parent learns of the failure.
        readyFd_ = fds[1];
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        return true;
    }
    // Does nothing in the foreground, where Enter never ran, or on a second call, since the
    // descriptor is reset to -1.
    void Ready() {
        if (readyFd_ < 0)
            return;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(readyFd_, &byte, 1);
        ::close(readyFd_);
        readyFd_ = -1;
    }

private:
    int readyFd_ = -1;
};

class PidFile {
public:
    bool Write(const std::filesystem::path& path) {
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
        // target of such a link is not truncated.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return false;
        const std::string text = std::to_string(::getpid()) + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        // The path is remembered only after a complete write; the destructor removes nothing
        // otherwise.
        if (ok)
            path_ = path;
        return ok;
    }
    ~PidFile() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
};

} // namespace

std::string DaemonUsage() {
    return "usage: zetoxd [--control PATH] [--group NAME] [--machine-dir DIR] [--foreground]\n"
           "  --control PATH     control socket (default /run/zetox/control)\n"
           "  --group NAME       group whose members may use the daemon besides root\n"
           "                     (default skyvane when that group exists, else root only)\n"
           "  --machine-dir DIR  folder of the machine hive hklm.reg\n"
           "                     (default $SKV_MACHINE_DIR or /var/lib/skyvane)\n"
           "  --foreground       stay in the foreground\n";
}

// Defaults are filled in first and then overwritten, so an option given twice keeps its last
// value. Parsing goes on after --help, and a bad option behind it still fails.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args,
                                                std::string& error) {
    DaemonOptions options;
    options.controlPath = kDefaultControlPath;
    options.machineDir = DefaultMachineDir().string();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits the "--name=value" form: "--control=/tmp/c" has its '=' at 9, giving the name
        // "--control" and the value "/tmp/c". Arguments without the leading dashes are left whole.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Prefers the value after '='; otherwise it consumes the next argument by advancing i, so
        // that the loop does not read it as an option.
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (value)
                return value;
            if (i + 1 < args.size())
                return args[++i];
            error = "option " + name + " needs a value";
            return std::nullopt;
        };
        // A flag given with a value, such as "--foreground=1", matches neither flag branch and
        // ends up as an unknown option.
        if (name == "--foreground" && !value) {
            options.foreground = true;
        } else if ((name == "--help" || name == "-h") && !value) {
            options.help = true;
        } else if (name == "--control" || name == "--group" || name == "--machine-dir") {
            const auto v = takeValue();
            if (!v)
                return std::nullopt;
            if (v->empty()) {
                error = "option " + name + " needs a non-empty value";
                return std::nullopt;
            }
            if (name == "--control")
                options.controlPath = *v;
            else if (name == "--group")
                options.group = *v;
            else
                options.machineDir = *v;
        } else {
            // Only the value branch moves i, so args[i] is still the argument as typed, including
            // any "=value" part.
            error = "unknown option " + args[i];
            return std::nullopt;
        }
    }
    return options;
}

int RunDaemon(const DaemonOptions& options) {
    if (!CheckPrivileges())
        return 1;

    // A group named by the user must exist, while a missing default group just leaves this empty
    // and the start goes on.
    std::optional<gid_t> group;
    if (options.group) {
        group = LookUpGroup(*options.group);
        if (!group) {
            LogMessage("the group " + *options.group + " does not exist");
            return 1;
        }
    } else {
        group = LookUpGroup(kDefaultGroup);
    }

    std::string warning;
    const DaemonSettings settings = ReadMachineSettings(options.machineDir, warning);
    if (!warning.empty())
        LogMessage(warning);

    // Every thread inherits the mask; the signals arrive through the loop instead.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a peer that has gone then fails with EPIPE instead of ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        LogError("cannot receive signals", errno);
        return 1;
    }

    EventLoop loop;
    capture::SteadyCaptureClock clock;
    capture::CaptureOptions coreOptions;
    coreOptions.socketProcessing = settings.socketProcessing;
    coreOptions.maxConnections = settings.maxConnections;
    capture::CaptureCore core(clock, coreOptions);
    capture::ControlState state;
    state.promiscuous = settings.promiscuous;
    CaptureLoop capture(core);
    SystemWireless wireless;
    AdapterBinder binder(core, capture, state, wireless);
    std::filesystem::path cgroupRoot;
    int cgroupRootFd = -1;
    auto counter = StartApplicationCounting(cgroupRoot, cgroupRootFd);
    // Declared before the application table and so destroyed after it: the descriptor stays open
    // as long as the table may use paths that lead through it.
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() {
            if (fd >= 0)
                ::close(fd);
        }
    } closeCgroupRoot{cgroupRootFd};
    ApplicationTable applications(std::move(counter), cgroupRoot, clock.SystemTime());
    capture::ControlDispatcher dispatcher(core, binder, state, &applications);
    ControlServer server(
        loop, [&](capture::ControlRequest r) { return dispatcher.Dispatch(std::move(r)); },
        &AdoptNotifySocket);

    std::string error;
    // An invalid loop skips Listen and leaves error empty, hence the fallback message.
    if (!loop.Valid() || !server.Listen({options.controlPath, group}, error)) {
        LogMessage(error.empty() ? "cannot start the event loop" : error);
        ::close(signalFd);
        return 1;
    }

    Background background;
    PidFile pidFile;
    if (!options.foreground) {
        if (!background.Enter()) {
            LogError("cannot go to the background", errno);
            return 1;
        }
        // The file sits beside the control socket: /run/zetox/control gives /run/zetox/zetoxd.pid.
        // It is written after the fork so that it holds the child's process id, and a failure is
        // logged without stopping the start.
        const auto dir = std::filesystem::path(options.controlPath).parent_path();
        if (!pidFile.Write(dir / kPidFileName))
            LogError("cannot write the pid file", errno);
    }

    // Must come after the fork, since a child process keeps only the thread that called it.
    if (!capture.Start()) {
        LogError("cannot start the capture thread", errno);
        return 1;
    }
    LinkWatcher watcher({
        [&](const LinkInfo& link) { binder.LinkChanged(link); },
        [&](int index) { binder.LinkGone(index); },
        [&] { binder.AddressChanged(); },
        [&](bool first) {
            binder.DumpDone(first);
            // Readiness is reported after the first complete dump, so whoever waits for the daemon
            // finds the existing interfaces already handled.
            if (first) {
                background.Ready();
                NotifyServiceManager("READY=1");
            }
        },
    });
    if (const int rc = watcher.Open(); rc != 0) {
        LogError("cannot watch the network interfaces", rc);
        return 1;
    }
    loop.Add(watcher.Fd(), [&] { watcher.OnReadable(); });
    loop.Add(signalFd, [&] {
        signalfd_siginfo info{};
        // Drains the queued signals until the non-blocking read fails. Everything in the mask
        // except SIGUSR1 ends the loop, SIGHUP included.
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1)
                LogStatistics(capture);
            else
                loop.Stop();
        }
    });
    // Without the timer the daemon still runs, only without the periodic refresh.
    const int applicationTimer = ApplicationTimer();
    if (applicationTimer >= 0)
        loop.Add(applicationTimer, [&] {
            // Reading the count makes the timer unreadable until its next expiry. Several missed
            // expiries are taken in one read and cost a single Refresh.
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t n =
                ::read(applicationTimer, &expirations, sizeof expirations);
            applications.Refresh();
        });
    server.Start();
    LogMessage("listening on " + options.controlPath +
               (settings.promiscuous != 0 ? " (promiscuous)" : ""));

    loop.Run();

    NotifyServiceManager("STOPPING=1");
    LogMessage("stopping");
    // Control requests end before the adapters they act on are unbound, and the last statistics
    // are taken while those are still bound.
    server.Shutdown();
    LogStatistics(capture);
    binder.UnbindAll();
    capture.Stop();
    state.event.Release();
    if (applicationTimer >= 0)
        ::close(applicationTimer);
    ::close(signalFd);
    return 0;
}

} // namespace skv::zetox
