// The program itself in a network namespace with real traffic: what its statistics table holds
// after a termination signal adds up to the totals it saved for the diagram.
#include "StatTestSupport.h"

#include "program/platform/Folders.h"
#include "tests/support/RunProgram.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the real program between two network namespaces joined by a veth pair and checks that the
// rows of its statistics table add up to the totals in its saved diagram list. The fixture points
// the home, data, lock and other folders at a temporary root through environment variables, which
// must be set before the program is spawned and inherits them. Each case writes settings and a
// list, starts traffic, waits for readiness and for file events, sends SIGTERM and compares both
// results after the exit.
extern char** environ;

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// Bounds for waiting on the program; they only end a test that has already failed.
constexpr int kBoundMs = 60000;
constexpr int32_t kDiagramId = 4242;

// The program, started in a namespace with this process's environment.
class TProgram {
public:
    // "ip netns exec" replaces itself with the program in the same process, so Pid is the
    // program's own and signals and the exit status need no detour. args must stay untouched while
    // argv points into its strings.
    explicit TProgram(const std::string& ns) {
        std::vector<std::string> args{"ip", "netns", "exec", ns, SKV_PROGRAM};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&Pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
            Pid = -1;
        // A pidfd becomes readable when the process ends, which lets Wait use poll with a time
        // limit; waitpid has none.
        PidFd = Pid > 0 ? int(::syscall(SYS_pidfd_open, Pid, 0)) : -1;
    }
    ~TProgram() {
        // Kills a program that an early return left running. After Wait has reaped it, the number
        // may already belong to another process and must not be signalled.
        if (Pid > 0 && !Reaped) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (PidFd >= 0)
            ::close(PidFd);
    }
    bool Started() const { return PidFd >= 0; }
    // Call only after Started() is true: with Pid at -1, kill would address every process this one
    // may signal.
    void Signal(int signo) { ::kill(Pid, signo); }
    // Gives the exit code, or nothing when the bound passes or a signal ended the program, so
    // comparing with 0 accepts only a normal, successful exit.
    std::optional<int> Wait() {
        pollfd p{PidFd, POLLIN, 0};
        if (::poll(&p, 1, kBoundMs) <= 0)
            return std::nullopt;
        int status = 0;
        ::waitpid(Pid, &status, 0);
        Reaped = true;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    }

private:
    pid_t Pid = -1;
    int PidFd = -1;
    bool Reaped = false;
};

// The socket the program reports its readiness to (NOTIFY_SOCKET).
class TNotifySocket {
public:
    explicit TNotifySocket(const fs::path& path) {
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Binding comes before the program starts, so its first message waits in the socket queue
        // even if nobody reads yet.
        Ok = ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~TNotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(Fd);
    }
    // One call takes one datagram, so messages sent separately arrive separately and can be
    // compared whole; a timeout or failed read gives an empty string.
    std::string Next() {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, kBoundMs) <= 0)
            return {};
        char buf[256];
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    bool Ok = false;

private:
    int Fd = -1;
};

// Steady traffic from namespace A to a port nobody listens on in B while it lives: datagrams
// leave through vA, and B's "port unreachable" answers come back through it. It runs at its
// own pace; the test waits only for what the program writes.
class TTrafficGenerator {
public:
    explicit TTrafficGenerator(int fd) : FFd(fd) {
        FThread = std::thread([this] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = inet_addr("10.214.0.2");
            const std::vector<char> payload(1200, 's');
            while (!FStop) {
                ::sendto(FFd, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~TTrafficGenerator() {
        FStop = true;
        // Joining before the close keeps the thread from sending on a descriptor number that has
        // been closed and perhaps reused.
        FThread.join();
        ::close(FFd);
    }

private:
    int FFd;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class StatProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        EnsureApp();
        char tmpl[] = "/tmp/skv-statproc-XXXXXX";
        Root = ::mkdtemp(tmpl);
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
              "SKV_LOCK_DIR", "SKV_MACHINE_DIR", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) {
            // Saved before anything is changed, with an empty optional for a variable that was
            // unset, so TearDown can tell unset from empty.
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
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

        // Namespace names are shared by the whole machine; the process id keeps parallel runs
        // apart.
        const std::string pid = std::to_string(::getpid());
        A = "skvsA" + pid;
        B = "skvsB" + pid;
        if (RunProgram({"ip", "netns", "add", A}) != 0) {
            A.clear();
            GTEST_SKIP() << "cannot create network namespaces here";
        }
        ASSERT_EQ(RunProgram({"ip", "netns", "add", B}), 0);
        // Both ends are created straight inside their namespaces, so the names vA and vB cannot
        // clash with interfaces of the host. Deleting the namespaces removes the pair.
        ASSERT_EQ(RunProgram({"ip", "link", "add", "vA", "netns", A, "type", "veth", "peer", "name",
                              "vB", "netns", B}),
                  0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "addr", "add", "10.214.0.1/24", "dev", "vA"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "addr", "add", "10.214.0.2/24", "dev", "vB"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", A, "link", "set", "vA", "up"}), 0);
        ASSERT_EQ(RunProgram({"ip", "-n", B, "link", "set", "vB", "up"}), 0);
    }
    // Runs after a skip or failed assertion in SetUp too, so it checks which of Root, A and B were
    // set before undoing them.
    void TearDown() override {
        if (!B.empty())
            RunProgram({"ip", "netns", "del", B});
        if (!A.empty())
            RunProgram({"ip", "netns", "del", A});
        for (const auto& [name, value] : Saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!Root.empty())
            fs::remove_all(Root, ec);
    }
    void SetDir(const char* name, const fs::path& p) {
        fs::create_directories(p);
        ::setenv(name, p.c_str(), 1);
    }

    // A socket of namespace A; it keeps that namespace whatever thread uses it.
    int SocketInA() {
        // setns moves only the calling thread, so the way back is that thread's namespace, opened
        // before the switch. A failed switch makes the method return -1.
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

    fs::path Root;
    std::string A, B;
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

// Waits for file events in a folder until `done` says so; false when none came in time.
bool WaitInFolder(const fs::path& folder, uint32_t mask,
                  const std::function<bool(const std::string&)>& done) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), mask) < 0)
        return false;
    // The watch is in place before this first check, so a change between the check and the poll
    // still arrives as an event. The empty name stands for no file.
    bool ok = done({});
    alignas(inotify_event) char buf[4096];
    while (!ok) {
        pollfd p{watch, POLLIN, 0};
        // The bound applies to each wait, not to the whole call: every event, matching or not,
        // starts it again.
        if (::poll(&p, 1, kBoundMs) != 1)
            break;
        const ssize_t n = ::read(watch, buf, sizeof buf);
        // One read may bring several events, each a header followed by len bytes of padded name;
        // at steps over both. A failed read gives n = -1 and skips the loop.
        for (ssize_t at = 0; !ok && at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            ok = done(e->len ? std::string(e->name) : std::string());
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    return ok;
}

// Rows written while the program runs (a one-second period), and a row written only by the
// flush at closing (a period longer than the run, closed after the first tick's list save).
TEST_F(StatProcessTest, RowsOfATerminatedProgramAddUpToTheDiagramsTotals) {
    // Periods count ticks of 200 ms: 5 is one second, 1500 is five minutes.
    const struct {
        const char* Name;
        const char* Period;
        bool WaitForTwoRows; // otherwise for the first save of the list
    } cases[] = {{"rows while running", "5", true}, {"row at closing", "1500", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(WriteSetting("StatPeriod", c.Period));
        ASSERT_TRUE(WriteSetting("DisplaySplash", "FALSE"));
        fs::remove_all(DataFolder());
        {
            TDiagramList list;
            TDiagram& d = list.Add();
            d.Name = "Traffic";
            d.ID = kDiagramId;
            d.Enabled = true;
            d.SetTimeInterval(1); // counts on every tick
            list.SaveDiagrams();
        }
        if (!fs::exists(DataFolder() / "SKV.dat"))
            GTEST_SKIP() << "the diagram list does not write its file yet";
        const fs::path table = StatTableFile(DataFolder(), kDiagramId);

        {
            TTrafficGenerator traffic(SocketInA());
            // The order matters: this sets NOTIFY_SOCKET, which the program receives with its
            // environment when spawned. On an early return the destructors run backwards, so the
            // program is killed before its socket and traffic go.
            TNotifySocket notify(Root / "notify");
            ASSERT_TRUE(notify.Ok);
            TProgram program(A);
            ASSERT_TRUE(program.Started());
            ASSERT_EQ(notify.Next(), "READY=1");
            if (c.WaitForTwoRows)
                ASSERT_TRUE(
                    WaitInFolder(DataFolder(), IN_CLOSE_WRITE | IN_MODIFY,
                                 [&](const std::string&) { return RawRows(table).size() >= 2; }));
            else
                ASSERT_TRUE(WaitInFolder(DataFolder(), IN_MOVED_TO, [](const std::string& name) {
                    return name == "SKV.dat";
                }));
            program.Signal(SIGTERM);
            EXPECT_EQ(notify.Next(), "STOPPING=1");
            ASSERT_EQ(program.Wait(), 0);
            // The socket's file outlives its descriptor, and the next case could not bind to a
            // path that still exists.
            fs::remove(Root / "notify");
        }

        TDiagramList list;
        ASSERT_TRUE(list.LoadDiagrams());
        ASSERT_EQ(list.Count(), 1);
        const TDiagram& d = list.Items(0);
        const std::vector<TRawRow> rows = RawRows(table);
        if (c.WaitForTwoRows)
            EXPECT_GE(rows.size(), 2u);
        else
            EXPECT_EQ(rows.size(), 1u);
        int64_t in = 0, out = 0, packetsIn = 0, packetsOut = 0;
        for (const TRawRow& r : rows) {
            in += r.BytesIn;
            out += r.BytesOut;
            packetsIn += r.PacketsIn;
            packetsOut += r.PacketsOut;
            EXPECT_GT(r.Period, 0);
        }
        // Equal sums alone would also hold for a program that counted nothing; more than one
        // 1200-byte payload must have been counted.
        EXPECT_GT(d.Sent, 1200);
        EXPECT_EQ(in, d.Recv);
        EXPECT_EQ(out, d.Sent);
        EXPECT_EQ(packetsIn, d.PacketsIn);
        EXPECT_EQ(packetsOut, d.PacketsOut);
    }
}

} // namespace
} // namespace skv::test
