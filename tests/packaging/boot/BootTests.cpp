// The Debian package on a Debian that really runs systemd. A minimal Debian root
// (scripts/make-boot-root.sh, kept where $SKV_BOOT_ROOT says) is booted by systemd-nspawn with
// systemd as its PID 1, its changes thrown away at the end (--volatile=overlay), inside a
// network namespace joined to a peer by a veth pair. There dpkg installs, upgrades, removes and
// purges the package while an administrator masks, disables, copies and enables units; and the
// hardened units are watched at work: capture, the control socket, promiscuous mode, a Wi-Fi
// request and the exporter. Root only; `make test-package` runs it (making the root needs the
// package mirror once, and the whole takes minutes).
#include "driver/ControlCodes.h"
#include "driver/install/CommandRunner.h"
#include "tests/driver/install/InstallTestSupport.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace skv::install::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zetox::test::Eventually;
using zetox::test::Netns;

constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The pid whose parent is `parent` and whose name is `name`, or 0.
pid_t ChildNamed(pid_t parent, const std::string& name) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        // "pid (comm) state ppid ..."; comm may hold spaces, so the last ')' ends it.
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent &&
            stat.substr(open + 1, close - open - 1) == name) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// A booted container. Commands run inside through nsenter into every namespace of its PID 1.
class BootedDebian {
public:
    BootedDebian(const fs::path& root, const fs::path& debs, const Netns& net) {
        log_ = dir_.Path() / "console.log";
        // The kept root stays as it is (an overlay in memory takes the changes), no service
        // manager on this side is asked, and, as on a real machine, the container's service
        // manager may give the daemon CAP_NET_ADMIN (its network namespace is its own).
        const std::vector<std::string> argv = {"systemd-nspawn",
                                               "--quiet",
                                               "-D",
                                               root.string(),
                                               "--volatile=overlay",
                                               "-b",
                                               "--register=no",
                                               "--keep-unit",
                                               "--console=read-only",
                                               "-M",
                                               "skyvane-boot",
                                               "--capability=CAP_NET_ADMIN",
                                               "--network-namespace-path=/run/netns/" + net.Name(),
                                               "--bind-ro=" + debs.string() + ":/debs"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&nspawn_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            nspawn_ = 0;
            error_ = "systemd-nspawn cannot be started";
            return;
        }
        if (!Eventually([&] { return (init_ = ChildNamed(nspawn_, "systemd")) != 0; }, 60s)) {
            error_ = "no systemd came up in the container:\n" + Log();
            return;
        }
        // Until systemd listens on its socket, systemctl cannot even ask.
        std::string running;
        const bool booted = Eventually(
            [&] {
                running = Trimmed(Sh("systemctl is-system-running --wait", 180s).output);
                if (running == "running" || running == "degraded")
                    return true;
                std::this_thread::sleep_for(200ms);
                return false;
            },
            180s);
        if (!booted)
            error_ = "the container did not finish booting (" + running + "):\n" + Log();
    }
    ~BootedDebian() {
        if (nspawn_ <= 0)
            return;
        ::kill(nspawn_, SIGTERM); // the container powers off
        int status = 0;
        if (!Eventually([&] { return ::waitpid(nspawn_, &status, WNOHANG) == nspawn_; }, 60s)) {
            ::kill(nspawn_, SIGKILL);
            ::waitpid(nspawn_, &status, 0);
        }
    }
    BootedDebian(const BootedDebian&) = delete;
    BootedDebian& operator=(const BootedDebian&) = delete;

    const std::string& Error() const { return error_; }
    std::string Log() const { return ReadText(log_); }

    // A POSIX shell script run inside as root with a plain environment.
    CommandResult Sh(const std::string& script, std::chrono::seconds limit = 300s) const {
        return SpawnRunner().Run({"nsenter", "-t", std::to_string(init_), "-a", "--",
                                  "/usr/bin/env", "-i", kPath, "LANG=C.UTF-8",
                                  "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", script},
                                 limit);
    }
    // Its output without the last line end; the script's failure fails the test.
    std::string Out(const std::string& script) const {
        const auto r = Sh(script);
        EXPECT_TRUE(r.Ok()) << script << "\n" << r.Describe();
        return Trimmed(r.output);
    }
    // A path inside the container, as seen from here.
    std::string Inside(const std::string& path) const {
        return "/proc/" + std::to_string(init_) + "/root" + path;
    }

private:
    TempDir dir_;
    fs::path log_;
    pid_t nspawn_ = 0;
    pid_t init_ = 0;
    std::string error_;
};

// The test build's daemon and exporter carry the address sanitizer: its leak check at exit
// needs ptrace and its start limits the core size with setrlimit, both outside the units'
// system-call filters. A runtime drop-in (in /run, not the administrator's /etc) turns those
// two off; the units themselves are the package's.
constexpr const char* kSanitizerDropIns = R"(
for unit in zetox.service skv-exporter.service; do
    mkdir -p /run/systemd/system/$unit.d
    printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0:disable_coredump=0\n' \
        > /run/systemd/system/$unit.d/sanitizer.conf
done
systemctl daemon-reload
)";

class BootedPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* root = std::getenv("SKV_BOOT_ROOT");
        if (!IsRoot()) {
            skip_ = "needs root to boot a container";
            return;
        }
        if (root == nullptr || *root != '/') {
            skip_ = "SKV_BOOT_ROOT names no root to boot (make test-package)";
            return;
        }
        debs_ = new TempDir;
        SpawnRunner runner;
        for (const char* version : {"1", "2"}) {
            const auto built = runner.Run(
                {std::string(SKV_SOURCE_DIR) + "/scripts/make-deb.sh", "--skv", TARNBIND_PATH,
                 "--zetoxd", ZETOXD_PATH, "--tarnbind", TARNBIND_PATH, "--exporter", EXPORTER_PATH,
                 "--out", debs_->Path().string(), "--fast", "--no-lintian", "--version",
                 std::string(SKV_VERSION) + "+boot" + version},
                300s);
            if (!built.Ok()) {
                failure_ = "make-deb.sh failed: " + built.Describe();
                return;
            }
            deb_[version[0] - '1'] = "/debs/skyvane_" + std::string(SKV_VERSION) + "+boot" +
                                     version + "_" + Arch() + ".deb";
        }
        // Made once and kept; only what the package needs is added (from the mirror).
        const auto made = runner.Run({std::string(SKV_SOURCE_DIR) + "/scripts/make-boot-root.sh",
                                      root, "--deb", debs_->Path() / fs::path(deb_[0]).filename()},
                                     1800s);
        if (!made.Ok())
            skip_ = "no Debian root to boot here: " + made.Describe();
        root_ = root;
    }
    static void TearDownTestSuite() {
        delete debs_;
        debs_ = nullptr;
    }
    static std::string Arch() {
        return Trimmed(SpawnRunner().Run({"dpkg", "--print-architecture"}, 30s).output);
    }

    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        mon_ = std::make_unique<Netns>();
        peer_ = std::make_unique<Netns>();
        if (!mon_->Ok() || !peer_->Ok())
            GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(zetox::test::JoinWithVeth(*mon_, *peer_, "10.77.0.1/24", "10.77.0.2/24"));
        box_ = std::make_unique<BootedDebian>(root_, debs_->Path(), *mon_);
        if (!box_->Error().empty())
            GTEST_SKIP() << "systemd cannot be booted in a container here: " << box_->Error();
        ASSERT_TRUE(box_->Sh(kSanitizerDropIns).Ok());
    }
    void TearDown() override { box_.reset(); }

    // dpkg's own output, which must succeed.
    std::string Dpkg(const std::string& arguments) {
        const auto r = box_->Sh("dpkg " + arguments + " 2>&1");
        EXPECT_TRUE(r.Ok()) << "dpkg " << arguments << "\n" << r.Describe();
        return r.output;
    }
    std::string Unit(const char* verb, const char* unit) {
        return Trimmed(box_->Sh(std::string("systemctl ") + verb + " " + unit).output);
    }

    static inline std::string skip_, failure_;
    static inline TempDir* debs_ = nullptr;
    static inline std::string deb_[2];
    static inline fs::path root_;
    std::unique_ptr<Netns> mon_, peer_;
    std::unique_ptr<BootedDebian> box_;
};

TEST_F(BootedPackage, UpgradesKeepTheAdministratorsChoicesAndAPurgeTakesEverything) {
    const std::string v1 = "-i " + deb_[0], v2 = "-i " + deb_[1];

    // A new installation: enabled, running as zetox with the two capabilities, the hive
    // root's, the exporter installed but not enabled.
    Dpkg(v1);
    EXPECT_EQ(Unit("is-enabled", "zetox.service"), "enabled");
    EXPECT_EQ(Unit("is-active", "zetox.service"), "active") << box_->Out("journalctl -u zetox");
    EXPECT_EQ(Unit("is-enabled", "skv-exporter.service"), "disabled");
    EXPECT_EQ(box_->Out("stat -c '%U:%G %a' /run/zetox/control"), "zetox:skyvane 660");
    EXPECT_EQ(box_->Out("grep CapEff /proc/$(systemctl show -p MainPID --value zetox)/status"),
              "CapEff:\t0000000000003000");
    EXPECT_EQ(box_->Out("stat -c '%U:%G %a' /var/lib/skyvane /var/lib/skyvane/hklm.reg"),
              "root:root 755\nroot:root 644");
    EXPECT_EQ(box_->Out("stat -c '%U:%G %a' /run/lock/skyvane"), "root:root 1777");

    // Masked, then upgraded: still masked and stopped.
    box_->Out("systemctl mask --now zetox.service");
    Dpkg(v2);
    EXPECT_EQ(Unit("is-enabled", "zetox.service"), "masked");
    EXPECT_EQ(Unit("is-active", "zetox.service"), "inactive");
    EXPECT_EQ(box_->Out("readlink /etc/systemd/system/zetox.service"), "/dev/null");

    // Disabled, then installed again: still disabled and stopped.
    box_->Out("systemctl unmask zetox.service && systemctl disable --now zetox.service");
    Dpkg(v2);
    EXPECT_EQ(Unit("is-enabled", "zetox.service"), "disabled");
    EXPECT_EQ(Unit("is-active", "zetox.service"), "inactive");

    // An administrator's full copy of the unit and a drop-in survive an upgrade.
    box_->Out("systemctl enable zetox.service && "
              "sed 's/^Restart=on-failure/Restart=always/' /lib/systemd/system/zetox.service "
              "> /etc/systemd/system/zetox.service && mkdir -p /etc/systemd/system/zetox.service.d "
              "&& printf '[Service]\\nEnvironment=SITE=office\\n' "
              "> /etc/systemd/system/zetox.service.d/site.conf && systemctl daemon-reload");
    const std::string copy = box_->Out("md5sum /etc/systemd/system/zetox.service");
    const std::string upgrade = Dpkg(v1);
    EXPECT_NE(upgrade.find("tarnbind: kept /etc/systemd/system/zetox.service"), std::string::npos)
        << upgrade;
    EXPECT_EQ(box_->Out("md5sum /etc/systemd/system/zetox.service"), copy);
    EXPECT_EQ(Unit("show -p Restart --value", "zetox.service"), "always");
    EXPECT_NE(Unit("show -p Environment --value", "zetox.service").find("SITE=office"),
              std::string::npos);
    EXPECT_EQ(Unit("is-active", "zetox.service"), "active");
    box_->Out("rm /etc/systemd/system/zetox.service && systemctl daemon-reload");

    // The exporter, once enabled, stays enabled and running across an upgrade.
    box_->Out("systemctl enable --now skv-exporter.service");
    Dpkg(v2);
    EXPECT_EQ(Unit("is-enabled", "skv-exporter.service"), "enabled");
    EXPECT_EQ(Unit("is-active", "skv-exporter.service"), "active");

    // Removal keeps the machine values and the accounts; a reinstallation keeps them too.
    box_->Out("sed -i 's/\"Promiscuous\"=dword:00000000/\"Promiscuous\"=dword:00000001/' "
              "/var/lib/skyvane/hklm.reg");
    Dpkg("-r skyvane");
    const auto values = [&] {
        return box_->Out("grep -e Promiscuous -e SocketProcessing /var/lib/skyvane/hklm.reg | "
                         "tr -d '\\r'");
    };
    const std::string chosen =
        "\"Promiscuous\"=dword:00000001\n\"SocketProcessing\"=dword:00000001";
    EXPECT_EQ(values(), chosen);
    EXPECT_TRUE(box_->Sh("getent passwd zetox && getent group skyvane").Ok());
    EXPECT_EQ(Unit("show -p LoadState --value", "zetox.service"), "not-found");
    Dpkg(v2);
    EXPECT_EQ(values(), chosen);
    EXPECT_EQ(Unit("is-active", "zetox.service"), "active");

    // A purge leaves no link, no unit, no account, no hive and no record of the units; the
    // administrator's own drop-in stays.
    Dpkg("-P skyvane");
    EXPECT_EQ(box_->Out("find /etc/systemd /usr/lib/systemd /run/systemd/system "
                        "\\( -name zetox.service -o -name skv-exporter.service \\) -print; "
                        "find /var/lib/systemd/deb-systemd-helper-enabled "
                        "/var/lib/systemd/deb-systemd-helper-masked \\( -name '*zetox*' "
                        "-o -name '*skv-exporter*' \\) -print 2>/dev/null; true"),
              "");
    for (const char* unit : {"zetox.service", "skv-exporter.service"})
        EXPECT_EQ(Unit("show -p LoadState --value", unit), "not-found") << unit;
    EXPECT_FALSE(box_->Sh("getent passwd zetox").Ok());
    EXPECT_FALSE(box_->Sh("getent group skyvane").Ok());
    EXPECT_FALSE(box_->Sh("test -e /var/lib/skyvane").Ok());
    EXPECT_TRUE(box_->Sh("test -f /etc/systemd/system/zetox.service.d/site.conf").Ok());

    // Installed afresh: the capture service enabled again, the exporter not.
    Dpkg(v2);
    EXPECT_EQ(Unit("is-enabled", "zetox.service"), "enabled");
    EXPECT_EQ(Unit("is-active", "zetox.service"), "active");
    EXPECT_EQ(Unit("is-enabled", "skv-exporter.service"), "disabled");
    EXPECT_EQ(values(), "\"Promiscuous\"=dword:00000000\n\"SocketProcessing\"=dword:00000001");
}

// ---- The hardened units at work ----------------------------------------------------------

// The exporter's page, read from the container's network namespace.
std::string Scrape(const Netns& net) {
    return net.Enter([] {
        auto fd =
            zetox::test::Bounded(zetox::test::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        const auto to = zetox::test::Address("127.0.0.1", 9477);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            return std::string();
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
            return std::string();
        std::string page;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
            page.append(buffer, size_t(n));
        return page;
    });
}

// The sum of one family's series for an interface and direction.
double Series(const std::string& page, const std::string& family, const std::string& direction) {
    std::istringstream in(page);
    std::string line;
    double sum = 0;
    while (std::getline(in, line)) {
        if (line.rfind(family + "{", 0) != 0 ||
            line.find("interface=\"m0\"") == std::string::npos ||
            line.find("direction=\"" + direction + "\"") == std::string::npos)
            continue;
        sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

uint64_t KernelCounter(const Netns& net, const std::string& name) {
    std::string text;
    net.Exec({"cat", "/sys/class/net/m0/statistics/" + name}, &text);
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Sends UDP datagrams from the peer to an address on the container's link.
void SendFromPeer(const Netns& peer, const char* to, int count) {
    auto sender = zetox::test::BoundSocket(peer, SOCK_DGRAM, "10.77.0.2", 0);
    const auto address = zetox::test::Address(to, 5300);
    const std::string payload(100, 'Z');
    for (int i = 0; i < count; ++i)
        ::sendto(sender.get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// An adapter request (command 23) asking the interface's 802.11 signal: status word first.
uint32_t AskSignal(zetox::ZetoxClient& client, uint32_t adapter) {
    uint8_t p[19] = {};
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = uint8_t(v >> (8 * i));
    };
    put(3, adapter);
    put(7, capture::oid::Wireless80211Rssi);
    put(15, capture::kRequestQueryInformation);
    const auto reply = client.Command(capture::ControlCommand::AdapterRequest, p, 8 + 256);
    return reply.Ok() && reply.data.size() >= 4 ? zetox::test::Le32(reply.data.data()) : ~0u;
}

TEST_F(BootedPackage, TheHardenedUnitsCaptureServeAndExport) {
    Dpkg("-i " + deb_[0]);
    box_->Out("systemctl enable --now skv-exporter.service");
    ASSERT_EQ(Unit("is-active", "zetox.service"), "active") << box_->Out("journalctl -u zetox");
    const std::string daemonPid = Unit("show -p MainPID --value", "zetox.service");
    EXPECT_EQ(box_->Out("grep CapEff /proc/" + daemonPid + "/status"), "CapEff:\t0000000000003000");

    // The service manager's own judgement of the units as loaded.
    for (const char* unit : {"zetox.service", "skv-exporter.service"}) {
        const std::string report = box_->Sh(std::string("systemd-analyze security ") + unit).output;
        const size_t at = report.find("Overall exposure level for ");
        ASSERT_NE(at, std::string::npos) << report;
        const double level = std::stod(report.substr(report.find(':', at) + 1));
        EXPECT_LE(level, 2.5) << unit;
        std::printf("%s: exposure %.1f\n", unit, level);
    }

    // Capture: the exporter's frames of the link equal the kernel's, through the daemon.
    std::string page;
    ASSERT_TRUE(Eventually([&] {
        page = Scrape(*mon_);
        return page.find("\nskyvane_up 1") != std::string::npos;
    })) << page
        << box_->Out("journalctl -u skv-exporter");
    const double before = Series(page, "skyvane_interface_frames_total", "in");
    const uint64_t kernelBefore = KernelCounter(*mon_, "rx_packets");
    SendFromPeer(*peer_, "10.77.0.1", 5);
    uint64_t kernelSeen = 0;
    double seen = 0;
    EXPECT_TRUE(Eventually([&] {
        kernelSeen = KernelCounter(*mon_, "rx_packets") - kernelBefore;
        seen = Series(Scrape(*mon_), "skyvane_interface_frames_total", "in") - before;
        return kernelSeen >= 5 && seen == double(kernelSeen);
    })) << "exporter "
        << seen << ", kernel " << kernelSeen;

    // The control socket: root and the group's members are served, others refused.
    const std::string socket = box_->Inside("/run/zetox/control");
    zetox::ZetoxClient client;
    ASSERT_TRUE(client.Open(socket)) << client.LastError();
    const auto m0 = zetox::test::FindAdapter(client, "m0");
    ASSERT_TRUE(m0);
    // A Wi-Fi request goes through generic netlink (nl80211) and /proc/net/wireless: a wired
    // link answers "invalid OID", and the daemon lives on.
    EXPECT_EQ(AskSignal(client, m0->id), capture::request_status::InvalidOid);
    const gid_t group = gid_t(std::stoul(box_->Out("getent group skyvane | cut -d: -f3")));
    const int folder = ::open(box_->Inside("/run/zetox").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto ask = [&] {
        zetox::ZetoxClient c;
        if (!c.Open("/proc/self/fd/" + std::to_string(folder) + "/control"))
            return 10;
        return c.Command(capture::ControlCommand::GetVersion, {}, 4).Ok() ? 0 : 20;
    };
    EXPECT_EQ(zetox::test::RunAs(65534, 65534, {group}, ask), 0);
    EXPECT_EQ(zetox::test::RunAs(65534, 65534, {}, ask), 10);
    ::close(folder);
    client.Close();

    // Promiscuous mode: the link is made promiscuous and frames for another station count.
    box_->Out("sed -i 's/\"Promiscuous\"=dword:00000000/\"Promiscuous\"=dword:00000001/' "
              "/var/lib/skyvane/hklm.reg && systemctl restart zetox.service");
    std::string link;
    EXPECT_TRUE(Eventually([&] {
        link.clear();
        mon_->Exec({"ip", "-d", "link", "show", "m0"}, &link);
        return link.find("promiscuity 1") != std::string::npos;
    })) << link;
    ASSERT_TRUE(
        peer_->Ip({"neigh", "add", "10.77.0.99", "lladdr", "02:00:00:00:00:99", "dev", "p0"}));
    EXPECT_TRUE(Eventually([&] {
        SendFromPeer(*peer_, "10.77.0.99", 1);
        return Series(Scrape(*mon_), "skyvane_interface_frames_total", "foreign") >= 3;
    }));

    // Nothing was killed by the filters on the way, and a stop ends cleanly.
    EXPECT_EQ(Unit("show -p NRestarts --value", "zetox.service"), "0");
    EXPECT_NE(Unit("show -p MainPID --value", "zetox.service"), daemonPid); // the restart above
    box_->Out("systemctl stop skv-exporter.service zetox.service");
    for (const char* unit : {"zetox.service", "skv-exporter.service"})
        EXPECT_EQ(Unit("show -p Result --value", unit), "success")
            << unit << "\n"
            << box_->Out(std::string("journalctl -u ") + unit);
}

} // namespace
} // namespace skv::install::test
