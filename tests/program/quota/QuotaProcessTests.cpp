// The program itself in a network namespace with real traffic, a quota on its diagram and a
// notification server of the test's own on a private session bus: killed with SIGKILL before
// the 80 % warning and again right after it, it still gives each warning exactly once.
#include "program/diagrams/DiagramList.h"
#include "program/foundation/Settings.h"
#include "program/platform/Folders.h"
#include "tests/program/quota/QuotaTestSupport.h"
#include "tests/program/stats/StatTestSupport.h"
#include "tests/support/RunProgram.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// Bounds for waiting on the program; they only end a test that has already failed.
constexpr int kBoundMs = 120000;
constexpr int32_t kDiagramId = 5151;
// About 90 KB/s pass the adapter (1200-byte datagrams every 20 ms and the answers): 80 % of
// this limit comes after some 20 s, and one per cent takes a quarter of a second.
constexpr int64_t kLimit = 2'500'000;

// The program in namespace `ns`, with this process's environment.
class TProgram {
public:
    explicit TProgram(const std::string& ns) {
        std::vector<std::string> args{"ip", "netns", "exec", ns, SKV_PROGRAM};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&Pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
            Pid = -1;
    }
    ~TProgram() { Kill(); }
    bool Started() const { return Pid > 0; }
    void Kill() {
        if (Pid <= 0)
            return;
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }

private:
    pid_t Pid = -1;
};

// The socket the program reports its readiness to (NOTIFY_SOCKET).
class TReadySocket {
public:
    explicit TReadySocket(const fs::path& path) : FPath(path) {
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        Ok = ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~TReadySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(Fd);
        ::unlink(FPath.c_str());
    }
    // True once READY=1 came; the event loop runs meanwhile.
    bool WaitReady() {
        bool ready = false;
        return WaitUntil(
            [this, &ready] {
                pollfd p{Fd, POLLIN, 0};
                char buf[256];
                while (!ready && ::poll(&p, 1, 0) == 1) {
                    const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
                    ready = n > 0 && std::string(buf, size_t(n)) == "READY=1";
                }
                return ready;
            },
            kBoundMs);
    }
    bool Ok = false;

private:
    fs::path FPath;
    int Fd = -1;
};

// Steady traffic from namespace A to a port nobody listens on in B while it lives.
class TTraffic {
public:
    explicit TTraffic(int fd) : FFd(fd) {
        FThread = std::thread([this] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = inet_addr("10.215.0.2");
            const std::vector<char> payload(1200, 'q');
            while (!FStop) {
                ::sendto(FFd, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~TTraffic() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }

private:
    int FFd;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class QuotaProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        EnsureApp();
        ASSERT_TRUE(Tmp.isValid());
        Root = Tmp.path().toStdString();
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
              "SKV_LOCK_DIR", "SKV_MACHINE_DIR", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) {
            const char* v = ::getenv(name);
            Saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        SetDir("HOME", Root / "home");
        SetDir("XDG_CONFIG_HOME", Root / "home/.config");
        SetDir("XDG_DATA_HOME", Root / "home/.local/share");
        SetDir("XDG_STATE_HOME", Root / "home/.local/state");
        SetDir("SKV_LOCK_DIR", Root / "lock");
        SetDir("SKV_MACHINE_DIR", Root / "machine");
        SetDir("XDG_RUNTIME_DIR", Root / "run");
        ::chmod((Root / "run").c_str(), 0700);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

        Bus = std::make_unique<TPrivateBus>(QString::fromStdString((Root / "run").string()));
        if (Bus->Address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon to run a private session bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", Bus->Address.toUtf8().constData(), 1);

        const std::string pid = std::to_string(::getpid());
        A = "skvqA" + pid;
        B = "skvqB" + pid;
        if (RunProgram({"ip", "netns", "add", A}) != 0) {
            A.clear();
            GTEST_SKIP() << "cannot create network namespaces here";
        }
        ASSERT_EQ(RunProgram({"ip", "netns", "add", B}), 0);
        ASSERT_EQ(RunProgram({"ip", "link", "add", "vA", "netns", A, "type", "veth", "peer", "name",
                              "vB", "netns", B}),
                  0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "addr", "add", "10.215.0.1/24", "dev", "vA"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "addr", "add", "10.215.0.2/24", "dev", "vB"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "link", "set", "vA", "up"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "link", "set", "vB", "up"}), 0);
    }
    void TearDown() override {
        if (!B.empty())
            RunProgram({"ip", "netns", "del", B});
        if (!A.empty())
            RunProgram({"ip", "netns", "del", A});
        Bus.reset();
        for (const auto& [name, value] : Saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void SetDir(const char* name, const fs::path& p) {
        fs::create_directories(p);
        ::setenv(name, p.c_str(), 1);
    }
    // A socket of namespace A; it keeps that namespace whatever thread uses it.
    int SocketInA() {
        const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + A).c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (::setns(target, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ::setns(original, CLONE_NEWNET);
        }
        ::close(target);
        ::close(original);
        return fd;
    }

    QTemporaryDir Tmp;
    fs::path Root;
    std::string A, B;
    std::unique_ptr<TPrivateBus> Bus;
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

int64_t RowBytes(const fs::path& table) {
    int64_t sum = 0;
    for (const TRawRow& r : RawRows(table))
        sum += r.BytesIn + r.BytesOut;
    return sum;
}

// The per cent a bubble's summary names ("Quota of 'Capped': 81 % used").
int PercentOf(const TBubble& b) {
    const QString s = b.Summary.section(u':', -1).trimmed();
    return s.section(u' ', 0, 0).toInt();
}

TEST_F(QuotaProcessTest, EachWarningOnceAcrossKillsAroundTheFirstLevel) {
    ASSERT_TRUE(WriteSetting("StatPeriod", "5")); // a row every second
    ASSERT_TRUE(WriteSetting("DisplaySplash", "FALSE"));
    {
        TDiagramList list;
        TDiagram& d = list.Add();
        d.Name = "Capped";
        d.ID = kDiagramId;
        d.Enabled = true;
        d.SetTimeInterval(1);
        TQuota q;
        q.Enabled = true;
        q.Limit = kLimit;
        q.PeriodKind = qpDay;
        d.Quota = q;
        ASSERT_TRUE(list.SaveDiagrams());
    }
    const fs::path table = StatTableFile(DataFolder(), kDiagramId);

    TServerOnBus desktop(Bus->Address, QStringLiteral("desktop"));
    ASSERT_TRUE(desktop.Ok);
    const std::vector<TBubble>& bubbles = desktop.Server.Bubbles;
    TTraffic traffic(SocketInA());

    auto start = [&] {
        auto ready = std::make_unique<TReadySocket>(Root / "ready");
        auto program = std::make_unique<TProgram>(A);
        EXPECT_TRUE(ready->Ok);
        EXPECT_TRUE(program->Started());
        EXPECT_TRUE(ready->WaitReady());
        return program;
    };

    // 1. Killed at about 75 % by the rows (the counts since the last row are lost with it):
    //    no warning yet, and the restart must still give the 80 % one.
    auto program = start();
    ASSERT_TRUE(WaitUntil([&] { return RowBytes(table) >= kLimit * 75 / 100; }, kBoundMs));
    program->Kill();
    ASSERT_TRUE(bubbles.empty()) << bubbles[0].Summary.toStdString();

    // 2. Killed right after the 80 % warning came: the restart must not repeat it.
    program = start();
    ASSERT_TRUE(WaitUntil([&] { return !bubbles.empty(); }, kBoundMs));
    program->Kill();
    const int64_t atKill = RowBytes(table);
    EXPECT_LT(atKill, kLimit * 90 / 100);

    // 3. On to the limit and a little beyond.
    program = start();
    ASSERT_TRUE(WaitUntil([&] { return bubbles.size() >= 3; }, kBoundMs));
    const size_t rows = RawRows(table).size();
    ASSERT_TRUE(WaitUntil([&] { return RawRows(table).size() >= rows + 3; }, kBoundMs));
    program->Kill();

    ASSERT_EQ(bubbles.size(), 3u);
    const int first = PercentOf(bubbles[0]);
    const int second = PercentOf(bubbles[1]);
    const int third = PercentOf(bubbles[2]);
    EXPECT_GE(first, 80);
    EXPECT_LT(first, 90);
    EXPECT_GE(second, 90);
    EXPECT_LT(second, 100);
    EXPECT_GE(third, 100);
    for (const TBubble& b : bubbles) {
        EXPECT_EQ(b.App, "Skyvane");
        EXPECT_TRUE(b.Summary.startsWith("Quota of 'Capped'")) << b.Summary.toStdString();
    }
}

} // namespace
} // namespace skv::test
