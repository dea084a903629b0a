// The installed unit's command line run the way the service manager runs it, without the
// service manager: as the service's own user with only the two capture capabilities, in a
// network namespace, with its runtime and state folders made as the unit asks; real traffic
// counted through the control socket. And the service control's own start and stop where no
// service manager runs. Root only.
#include "driver/install/Accounts.h"
#include "driver/install/ServiceControl.h"
#include "driver/install/ServiceInstaller.h"
#include "tests/driver/install/InstallTestSupport.h"
#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sys/un.h>

namespace skv::install::test {
namespace {

namespace fs = std::filesystem;
using zetox::test::Bytes;
using zetox::test::CounterSums;
using zetox::test::Daemon;
using zetox::test::Eventually;
using zetox::test::Netns;

std::string UnitSetting(const std::string& unit, const std::string& key) {
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// "CAP_NET_RAW CAP_NET_ADMIN" -> "+net_raw,+net_admin", as setpriv writes capabilities.
std::string SetprivCapabilities(const std::string& names) {
    std::istringstream in(names);
    std::string name, out;
    while (in >> name) {
        std::string lower = name.substr(name.rfind("CAP_", 0) == 0 ? 4 : 0);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        out += (out.empty() ? "+" : ",+") + lower;
    }
    return out;
}

// Two namespaces joined by a veth pair, and the service installed into a temporary root.
class InstalledService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsRoot())
            GTEST_SKIP() << "needs root for network namespaces and the account tools";
        mon_ = std::make_unique<Netns>();
        peer_ = std::make_unique<Netns>();
        if (!mon_->Ok() || !peer_->Ok())
            GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(mon_->Ip(
            {"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer_->Name()}));
        ASSERT_TRUE(mon_->Ip({"addr", "add", "10.77.0.1/24", "dev", "m0"}));
        ASSERT_TRUE(peer_->Ip({"addr", "add", "10.77.0.2/24", "dev", "p0"}));
        ASSERT_TRUE(mon_->Ip({"link", "set", "m0", "up"}));
        ASSERT_TRUE(peer_->Ip({"link", "set", "p0", "up"}));

        TarnbindOptions options;
        options.root = root_.Path();
        options.daemon = fs::path(ZETOXD_PATH);
        ServiceInstaller installer(options, {}, runner_);
        std::string error;
        ASSERT_TRUE(installer.Install(error)) << error;

        // The installed root's accounts are the ones commands in the namespace see
        // ("ip netns exec" lays /etc/netns/NAME/* over /etc).
        overlay_ = fs::path("/etc/netns") / mon_->Name();
        fs::create_directories(overlay_);
        fs::copy_file(root_ / "etc/passwd", overlay_ / "passwd");
        fs::copy_file(root_ / "etc/group", overlay_ / "group");
    }
    void TearDown() override {
        std::error_code ec;
        if (!overlay_.empty())
            fs::remove_all(overlay_, ec);
    }

    // Sends UDP datagrams of 100 bytes from the peer to the monitored side; answers how many.
    int SendDatagrams(int count) {
        auto receiver = zetox::test::BoundSocket(*mon_, SOCK_DGRAM, "10.77.0.1", 5300);
        auto sender = zetox::test::BoundSocket(*peer_, SOCK_DGRAM, "10.77.0.2", 0);
        const auto to = zetox::test::Address("10.77.0.1", 5300);
        const Bytes payload(100, 0x5A);
        int sent = 0;
        for (int i = 0; i < count; ++i) {
            if (::sendto(sender.get(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) != 100)
                break;
            Bytes got(200);
            if (::recv(receiver.get(), got.data(), got.size(), 0) == 100)
                ++sent;
        }
        return sent;
    }

    TempRoot root_;
    SpawnRunner runner_;
    std::unique_ptr<Netns> mon_, peer_;
    fs::path overlay_;
};

TEST_F(InstalledService, TheUnitsCommandLineCountsTrafficWithoutRoot) {
    const std::string unit = ReadText(root_ / kLocalLayout.unit);
    Accounts accounts(root_.Path(), runner_);
    const auto user = accounts.FindUser(UnitSetting(unit, "User"));
    const auto group = accounts.FindGroup(UnitSetting(unit, "Group"));
    ASSERT_TRUE(user && group);
    ASSERT_NE(user->uid, 0u);

    // The runtime folder the service manager makes for the unit, given to its user. The
    // machine hive stays as tarnbind left it: root's, for the daemon only to read.
    const fs::path runDir = root_ / "run" / UnitSetting(unit, "RuntimeDirectory");
    fs::create_directories(runDir);
    ::chmod(runDir.c_str(), 0755);
    ASSERT_EQ(::chown(runDir.c_str(), user->uid, group->gid), 0);
    struct stat hive {};
    ASSERT_EQ(::stat((root_ / kMachineFolder / kMachineHive).c_str(), &hive), 0);
    EXPECT_EQ(hive.st_uid, 0u);
    // Where the service manager listens for the daemon's readiness.
    const std::string notifyPath = (root_ / "notify").string();
    zetox::test::Fd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(notifyPath.c_str(), 0666);
    const timeval limit{20, 0};
    ::setsockopt(notify.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // The unit's command line with the root's paths, under the unit's user and capabilities.
    std::vector<std::string> argv = UnitCommandLine(unit);
    ASSERT_FALSE(argv.empty());
    argv[0] = (root_.Path() / argv[0].substr(1)).string();
    std::string controlPath;
    for (size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "--control" || argv[i] == "--machine-dir")
            argv[i + 1] = (root_.Path() / argv[i + 1].substr(1)).string();
    for (size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "--control")
            controlPath = argv[i + 1];
    const std::string caps = SetprivCapabilities(UnitSetting(unit, "AmbientCapabilities"));
    std::vector<std::string> command = {
        "setpriv",       "--reuid", user->name,       "--regid", group->name,      "--init-groups",
        "--inh-caps",    caps,      "--ambient-caps", caps,      "--bounding-set", "-all," + caps,
        "--no-new-privs"};
    command.insert(command.end(), argv.begin(), argv.end());
    // A cgroup2 mount the daemon can see (one under /sys it cannot, see NetnsHarness.h): the
    // unit's capabilities must be enough to load the counting programs.
    zetox::test::Cgroup2 cgroup2;
    Daemon daemon(*mon_, command, controlPath, {"NOTIFY_SOCKET=" + notifyPath});

    char ready[64] = {};
    const ssize_t n = ::recv(notify.get(), ready, sizeof ready - 1, 0);
    ASSERT_GT(n, 0) << daemon.Log();
    EXPECT_STREQ(ready, "READY=1");
    // It read the root's hive it may not write.
    EXPECT_EQ(daemon.Log().find("cannot read"), std::string::npos) << daemon.Log();
    if (!cgroup2.Root().empty() && daemon.Log().find("built without libbpf") == std::string::npos) {
        EXPECT_NE(daemon.Log().find("traffic per application is counted"), std::string::npos)
            << daemon.Log();
    }

    // Who runs, with what, and whose socket it is.
    zetox::ZetoxClient client;
    ASSERT_TRUE(client.Open(controlPath)) << daemon.Log();
    EXPECT_GT(client.BindsComplete(), 0);
    {
        zetox::test::Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un control{};
        control.sun_family = AF_UNIX;
        std::strncpy(control.sun_path, controlPath.c_str(), sizeof control.sun_path - 1);
        ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&control), sizeof control), 0);
        ucred cred{};
        socklen_t length = sizeof cred;
        ASSERT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length), 0);
        EXPECT_EQ(cred.uid, user->uid);
        const std::string status = ReadText("/proc/" + std::to_string(cred.pid) + "/status");
        // CAP_NET_ADMIN (12), CAP_NET_RAW (13) and CAP_BPF (39), nothing else.
        EXPECT_NE(status.find("CapEff:\t0000008000003000"), std::string::npos) << status;
        EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(controlPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, group->gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Real traffic, counted exactly: 5 frames of 14 + 20 + 8 + 100 bytes.
    capture::FilterRule rule;
    rule.protocolMask = capture::PROTO_UDP;
    rule.directionMask = capture::DIR_ALL;
    ASSERT_EQ(zetox::test::AddRule(client, rule), 0u);
    ASSERT_EQ(SendDatagrams(5), 5);
    CounterSums sums;
    EXPECT_TRUE(Eventually([&] {
        sums.Read(client);
        return sums.Rule(0).packetsIn >= 5;
    })) << daemon.Log();
    EXPECT_EQ(sums.Rule(0).packetsIn, 5u);
    EXPECT_EQ(sums.Rule(0).bytesIn, 5u * 142);

    // Members of the group may use it; others may not.
    const auto ask = [&] {
        zetox::ZetoxClient c;
        if (!c.Open(controlPath))
            return 10;
        return c.Command(capture::ControlCommand::GetVersion, {}, 4).Ok() ? 0 : 20;
    };
    EXPECT_EQ(zetox::test::RunAs(65534, 65534, {group->gid}, ask), 0);
    EXPECT_EQ(zetox::test::RunAs(65534, 65534, {}, ask), 10);

    client.Close();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    EXPECT_FALSE(fs::exists(controlPath));
}

// Where no service manager runs, the service control starts the daemon itself (it goes to
// the background once it listens) and stops it through its pid file.
class NamespaceRunner final : public CommandRunner {
public:
    explicit NamespaceRunner(const Netns& ns) : ns_(ns) {}
    CommandResult Run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout) override {
        std::vector<std::string> inside = {"ip", "netns", "exec", ns_.Name()};
        inside.insert(inside.end(), argv.begin(), argv.end());
        return SpawnRunner().Run(inside, timeout);
    }

private:
    const Netns& ns_;
};

TEST_F(InstalledService, WithoutAServiceManagerTheDaemonIsStartedAndStoppedDirectly) {
    NamespaceRunner runner(*mon_);
    ServiceControlOptions options;
    options.root = root_.Path();
    options.controlPath = (root_ / "run/zetox/control").string();
    fs::create_directories(root_ / "run"); // as every system has it
    ServiceControl control(options, runner);
    // A daemon left running by a failed check is ended all the same.
    struct EndDaemon {
        fs::path pidFile;
        ~EndDaemon() {
            long pid = 0;
            if (std::ifstream(pidFile) >> pid && pid > 1)
                ::kill(pid_t(pid), SIGTERM);
        }
    } endDaemon{root_ / "run/zetox/zetoxd.pid"};
    ASSERT_TRUE(control.IsInstalled());
    EXPECT_FALSE(control.IsRunning());

    ASSERT_TRUE(control.Start()) << control.LastError();
    // The start returns once the daemon listens and has bound every interface.
    EXPECT_TRUE(control.IsRunning());
    zetox::ZetoxClient client;
    ASSERT_TRUE(client.Open(options.controlPath));
    EXPECT_GT(client.BindsComplete(), 0);
    ASSERT_TRUE(zetox::test::FindAdapter(client, "m0"));
    client.Close();

    ASSERT_TRUE(control.Stop()) << control.LastError();
    EXPECT_TRUE(Eventually([&] { return !control.IsRunning(); }));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(root_ / "run/zetox/zetoxd.pid"); }));
    EXPECT_FALSE(control.Stop()); // nothing left to stop
    EXPECT_NE(control.LastError().find("not running"), std::string::npos) << control.LastError();
}

} // namespace
} // namespace skv::install::test
