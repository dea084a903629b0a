// Network namespaces, a veth pair between them and the daemon running in one of them, for
// tests with real sockets and real frames. Every name is unique per test run, and every
// namespace (with its interfaces) goes when the test ends.
#pragma once

#include "driver/FilterRules.h"
#include "driver/linux/ZetoxClient.h"
#include "tests/driver/linux/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Gives driver tests a small network to work on and the means to look at the result. A test makes
// two namespaces, joins them with a veth pair, then starts the daemon and opens sockets by way of
// Netns, so the namespaces and the link must exist first. Sockets are created while the calling
// thread is switched into a namespace and are used from outside afterwards. The daemon's output
// goes through a pipe to a reader thread, which fills a log that waiting tests search. The last
// helpers send control commands through a ZetoxClient and decode the little-endian replies.
extern char** environ;

namespace skv::zetox::test {

using Bytes = std::vector<uint8_t>;

// Runs a program (no shell) and answers its exit status, -1 when it could not run.
inline int Spawn(const std::vector<std::string>& argv, std::string* output = nullptr) {
    // Both ends stay -1 unless a pipe is made, and the later checks on fds rely on that to know
    // what to close and whether to read.
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr && ::pipe2(fds, O_CLOEXEC) == 0) {
        // The pipe is close-on-exec, but the copies dup2 makes on stdout and stderr are not, so
        // the program keeps just those two.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
        // Without a pipe only stdout is silenced; stderr still goes wherever the test's own goes.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call. posix_spawnp takes char* for
    // historical reasons, hence the cast.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the read loop: while it is open, read would never
    // report the end of the output.
    if (fds[1] >= 0)
        ::close(fds[1]);
    if (rc != 0) {
        if (fds[0] >= 0)
            ::close(fds[0]);
        return -1;
    }
    if (fds[0] >= 0) {
        char buffer[4096];
        ssize_t n;
        // The output is drained before waitpid. The other order could hang, with the program
        // blocked on a full pipe and the parent waiting for it to exit.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, size_t(n));
        ::close(fds[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal has no exit status and is answered with -1 too, like one that
    // did not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one named namespace: the constructor adds it and the destructor deletes it. It is not
// copyable, because a copy would delete the same name a second time.
class Netns {
public:
    Netns();
    ~Netns() {
        if (ok_)
            Spawn({"ip", "netns", "del", name_});
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Name() const { return name_; }

    bool Ip(std::vector<std::string> args) const {
        // Prepends the tool and the namespace: {"link", "set", "lo", "up"} in skvt4242n0 runs as
        // "ip -n skvt4242n0 link set lo up".
        args.insert(args.begin(), {"ip", "-n", name_});
        return Spawn(args) == 0;
    }
    bool Exec(std::vector<std::string> args, std::string* output = nullptr) const {
        // Runs the program as a child through ip, so the calling thread stays where it is. True
        // means exit status 0.
        args.insert(args.begin(), {"ip", "netns", "exec", name_});
        return Spawn(args, output) == 0;
    }

    // Runs f with the calling thread inside the namespace: sockets it makes live there.
    template <class F> auto Enter(F&& f) const {
        // Puts the thread back when Enter is left, also by an exception. A network namespace
        // belongs to a thread and not to the whole process, so thread-self is opened here;
        // /proc/self would name the main thread's. It must be opened before the switch below.
        struct Back {
            int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            ~Back() {
                ::setns(home, CLONE_NEWNET);
                ::close(home);
            }
        } back;
        const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ::setns(target, CLONE_NEWNET);
        ::close(target);
        // The result is built before `back` is destroyed, so f runs wholly inside the namespace
        // and its value is handed out after the return home.
        return f();
    }

private:
    std::string name_;
    bool ok_ = false;
};

inline Netns::Netns() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once and the counter separates namespaces
    // within one: process 4242 makes skvt4242n0, then skvt4242n1.
    name_ = "skvt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    ok_ = Spawn({"ip", "netns", "add", name_}) == 0;
    if (!ok_)
        return;
    // No IPv6 chatter: every frame on the link is one the test made.
    Enter([] {
        // "default" is what interfaces created later start from, so this has to happen before the
        // veth pair is made. The files under /proc/sys/net show the namespace of the thread that
        // opens them, hence the Enter around the loop.
        for (const char* key : {"all", "default"})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + key + "/disable_ipv6") << "1";
    });
    // A new namespace starts with its loopback down. If it cannot be brought up, the namespace
    // counts as unusable.
    ok_ = Ip({"link", "set", "lo", "up"});
}

// Two fresh namespaces; otherwise what this machine lacks for them (root, namespace support),
// for the test to skip with.
inline std::string MakeNamespacePair(std::unique_ptr<Netns>& mon, std::unique_ptr<Netns>& peer) {
    // An empty answer means both namespaces are ready. With any other answer the caller must not
    // use mon or peer, which may be null or hold a namespace that is not Ok.
    if (!IsRoot())
        return "needs root for network namespaces and the daemon";
    mon = std::make_unique<Netns>();
    peer = std::make_unique<Netns>();
    if (!mon->Ok() || !peer->Ok())
        return "network namespaces are not available here";
    return {};
}

// m0 in `mon` with `monAddr`, p0 in `peer` with `peerAddr` (both "a.b.c.d/len"), up, frames
// as they are on the wire (no segmentation or coalescing offloads).
inline bool JoinWithVeth(const Netns& mon, const Netns& peer, const char* monAddr,
                         const char* peerAddr) {
    // One command creates both ends and puts p0 straight into the peer's namespace, so it never
    // appears in the monitored one.
    if (!mon.Ip({"link", "add", "m0", "type", "veth", "peer", "name", "p0", "netns", peer.Name()}))
        return false;
    // The exit status of the two ethtool calls does not count towards the result.
    mon.Exec({"ethtool", "-K", "m0", "tso", "off", "gso", "off", "gro", "off"});
    peer.Exec({"ethtool", "-K", "p0", "tso", "off", "gso", "off", "gro", "off"});
    // The chain stops at the first command that fails. Each end gets its address before its link
    // goes up.
    return mon.Ip({"addr", "add", monAddr, "dev", "m0"}) &&
           peer.Ip({"addr", "add", peerAddr, "dev", "p0"}) && mon.Ip({"link", "set", "m0", "up"}) &&
           peer.Ip({"link", "set", "p0", "up"});
}

inline uint32_t Ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// A cgroup2 mount of the test's own on a temporary folder: one under /sys would be hidden
// from the daemon, which `ip netns exec` gives a /sys of its namespace. Every cgroup2 mount
// shows the same hierarchy.
class Cgroup2 {
public:
    Cgroup2() {
        // mkdtemp replaces the six X characters in this string in place, so afterwards it holds
        // the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "skvcg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        // Recorded before the mount is tried, so that the destructor removes the folder even when
        // mounting fails.
        dir_ = pattern;
        if (::mount("none", dir_.c_str(), "cgroup2", 0, nullptr) == 0)
            mounted_ = true;
    }
    ~Cgroup2() {
        // Never a recursive removal: below the mount point are cgroups of the whole machine.
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        // rmdir takes only an empty folder, so it has to come after the detach, which uncovers the
        // empty one underneath.
        if (!dir_.empty())
            ::rmdir(dir_.c_str());
    }
    // An empty path tells the test that there is no cgroup2 mount to work with.
    std::filesystem::path Root() const { return mounted_ ? dir_ : std::filesystem::path(); }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so two
// objects do not close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Closes what this object held before taking over the other's descriptor; otherwise the
        // old one would leak.
        Reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A test that goes wrong fails rather than waiting for ever.
inline Fd Bounded(Fd fd) {
    // Ten seconds for each blocking call, not for a whole exchange. A call that runs out returns
    // -1, which SendAll and Receive treat as the end. An empty Fd passes through unchanged, so
    // callers can still test for -1.
    const timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// Takes the port in host byte order and converts it here.
inline sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket of the namespace, bound to ip:port (port 0: any).
inline Fd BoundSocket(const Netns& ns, int type, const char* ip, uint16_t port) {
    // The socket stays in the namespace where it was created, so the caller can use it after the
    // thread has gone back. An Fd holding -1 means the bind failed.
    return ns.Enter([&] {
        Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const auto a = Address(ip, port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return Fd();
        // Only a stream socket needs to listen; a datagram socket can receive as soon as it is
        // bound.
        if (type == SOCK_STREAM)
            ::listen(fd.get(), 4);
        return Bounded(std::move(fd));
    });
}

// Tells which port the kernel chose for a socket bound to port 0, in host byte order.
inline uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

inline Fd Connect(const Netns& ns, const char* fromIp, const char* toIp, uint16_t port) {
    Fd fd = ns.Enter([&] {
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Port 0 fixes the source address and leaves the source port to the kernel.
        const auto from = Address(fromIp, 0);
        ::bind(s.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from);
        return s;
    });
    // Connecting from outside Enter works because the route is looked up in the socket's own
    // namespace, not the thread's.
    const auto to = Address(toIp, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return Bounded(std::move(fd));
}

inline Fd Accept(const Fd& listener) {
    // The listener from BoundSocket carries the receive limit, which also bounds accept4: if
    // nobody connects, the result is an Fd holding -1.
    return Bounded(Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
}

inline bool SendAll(const Fd& fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns
        // a closed connection into an error return where SIGPIPE would end the test program.
        const ssize_t n = ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}
inline bool SendText(const Fd& fd, const std::string& text) {
    return SendAll(fd, Bytes(text.begin(), text.end()));
}

// Reads exactly n bytes (n = 0: until the other side closes).
inline size_t Receive(const Fd& fd, size_t n) {
    // The bytes are only counted and then overwritten by the next read. A result below n means the
    // other side closed, an error came or the time limit ran out.
    std::vector<uint8_t> buffer(65536);
    size_t got = 0;
    for (;;) {
        // Never asks for more than is missing, so bytes of a following message stay in the socket.
        // For n = 100000 the first request is 65536; if that arrives whole, the next is 34464, and
        // then 0 ends the loop.
        const size_t want = n == 0 ? buffer.size() : std::min(buffer.size(), n - got);
        if (n != 0 && want == 0)
            return got;
        const ssize_t r = ::recv(fd.get(), buffer.data(), want, 0);
        if (r <= 0)
            return got;
        got += size_t(r);
    }
}

// One line of a dialogue: sent on one side, received whole on the other.
inline bool Say(const Fd& from, const Fd& to, const std::string& text) {
    // Compares the length, not the content. Sending finishes before reading starts, so the text
    // must fit in the socket buffers.
    return SendText(from, text) && Receive(to, text.size()) == text.size();
}

// A hand-made frame sent as it is from an interface of the namespace.
inline bool SendFrame(const Netns& ns, const std::string& ifname, const Bytes& frame) {
    // The frame must begin with its Ethernet header, as nothing is added to it, and must hold at
    // least the 6 bytes of the destination address copied below.
    return ns.Enter([&] {
        Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        // Interface indexes are counted per namespace, so the name has to be looked up inside
        // Enter.
        to.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.data(), 6);
        return ::sendto(fd.get(), frame.data(), frame.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(frame.size());
    });
}

inline std::array<uint8_t, 6> LinkAddressOf(const Netns& ns, const std::string& ifname) {
    std::array<uint8_t, 6> mac{};
    std::string text;
    // Read through Exec and not Enter: ip mounts a /sys for the namespace, while switching only
    // the thread would still show the /sys of the home namespace.
    ns.Exec({"cat", "/sys/class/net/" + ifname + "/address"}, &text);
    unsigned v[6] = {};
    // "02:00:00:00:00:0a" becomes {2, 0, 0, 0, 0, 10}. Unless all six parts are read, the address
    // stays all zeros.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) ==
        6)
        for (int i = 0; i < 6; ++i)
            mac[size_t(i)] = uint8_t(v[i]);
    return mac;
}

// Every frame of one interface, seen by a packet socket of its own beside the daemon.
class FrameTap {
public:
    struct Frame {
        bool out = false;
        // The full length of the frame, also when `head` holds only its beginning.
        uint32_t length = 0;
        Bytes head; // the first 64 bytes
    };

    FrameTap(const Netns& ns, const std::string& ifname) {
        fd_ = ns.Enter([&] {
            // Non-blocking, because Drain reads until nothing is left and would otherwise wait
            // there for the next frame.
            Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
            // 8 MiB, since frames queue in the kernel until Drain is called and those that do not
            // fit are dropped. The FORCE option may exceed the system's limit but needs the
            // network administration capability.
            const int size = 8 << 20;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_ALL);
            // Binding to the index narrows the socket to this one interface.
            at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
            return fd;
        });
    }
    // Takes what has queued up since the last call, oldest first. Each frame is reported once.
    std::vector<Frame> Drain() {
        std::vector<Frame> frames;
        for (;;) {
            Frame f;
            f.head.resize(64);
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            // With MSG_TRUNC the result is the real length even though at most 64 bytes are
            // copied: a 1514-byte frame gives length 1514 and a 64-byte head, a 42-byte frame
            // gives 42 for both.
            const ssize_t n = ::recvfrom(fd_.get(), f.head.data(), f.head.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return frames;
            f.length = uint32_t(n);
            f.head.resize(std::min<size_t>(size_t(n), 64));
            // The packet socket sees both directions; the kernel marks the frames this interface
            // sent as outgoing.
            f.out = from.sll_pkttype == PACKET_OUTGOING;
            frames.push_back(std::move(f));
        }
    }

private:
    Fd fd_;
};

// zetoxd in a namespace, in the foreground; its messages are collected as they come.
class Daemon {
public:
    Daemon(const Netns& ns, const TempDir& dir, std::vector<std::string> extra = {},
           std::optional<uid_t> asUser = std::nullopt)
        : controlPath_(dir / "control") {
        std::vector<std::string> command = {ZETOXD_PATH,     "--control",         controlPath_,
                                            "--machine-dir", dir.Path().string(), "--foreground"};
        command.insert(command.end(), extra.begin(), extra.end());
        if (asUser) {
            // setpriv drops to the user after ip has entered the namespace.
            command.insert(command.begin(), {"setpriv", "--reuid", std::to_string(*asUser),
                                             "--regid", std::to_string(*asUser), "--clear-groups"});
        }
        // ip and setpriv each replace themselves with the next program, so the process id from
        // Launch ends up being the daemon's own.
        Launch(ns, command, {});
    }
    // Any command line in the namespace, with variables added to the environment.
    Daemon(const Netns& ns, const std::vector<std::string>& command, std::string controlPath,
           const std::vector<std::string>& environment)
        : controlPath_(std::move(controlPath)) {
        Launch(ns, command, environment);
    }
    ~Daemon() { Stop(); }

    const std::string& ControlPath() const { return controlPath_; }
    pid_t Pid() const { return pid_; }

    // Waits for a message containing the text; false when the daemon ended or time ran out.
    bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        // The search covers the whole log from the start, so text that came before the call counts
        // at once, and text split over two reads is still found. The second find tells a match
        // from a wait that ended because the output closed.
        return changed_.wait_for(lock, timeout, [&] {
            return log_.find(text) != std::string::npos || closed_;
        }) && log_.find(text) != std::string::npos;
    }
    // Waits for the daemon to end by itself; its exit status.
    int Wait() {
        if (pid_ <= 0)
            return exitStatus_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgotten once reaped: the system may reuse the number, and Stop must not signal a
        // stranger. Later calls return the saved status.
        pid_ = -1;
        // The reader ends when the pipe's last write end closes, so after this join the log is
        // complete.
        if (reader_.joinable())
            reader_.join();
        // Death by a signal is reported the way a shell does it: SIGTERM, number 15, gives 143.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
    }
    // SIGTERM, then the exit status.
    int Stop() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        // If the daemon has already been waited for, no signal is sent and this returns the status
        // saved then.
        return Wait();
    }
    std::string Log() {
        // Returns a copy taken under the lock, because the reader may still be appending.
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void Launch(const Netns& ns, const std::vector<std::string>& command,
                const std::vector<std::string>& environment) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name()};
        argv.insert(argv.end(), command.begin(), command.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        // Each added entry is a whole "NAME=value" string, as the program receives it.
        env.insert(env.end(), environment.begin(), environment.end());
        int fds[2];
        // Close-on-exec keeps other programs the test starts from inheriting the write end, which
        // would hold the pipe open after the daemon has ended.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // In a session of its own, as the service manager starts it: the scheduler then
        // weighs it against the tests' own threads as it weighs a service against a desktop
        // session, not as one more thread of the test.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::vector<char*> args, envp;
        // The pointers refer to the strings in argv and env, so both vectors must be complete by
        // now and stay unchanged until the spawn.
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The thread receives the read end by value and is the one that closes it.
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[1024];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                // Locked only for the append and not during read, so WaitFor and Log are not held
                // up while the daemon is silent.
                std::lock_guard lock(mutex_);
                log_.append(buffer, size_t(n));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            // Set after the last text has been appended, so a waiter that sees it can trust the
            // log to be final.
            closed_ = true;
            changed_.notify_all();
        });
    }

    std::string controlPath_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::thread reader_;
    // Guards log_ and closed_, which the reader thread shares with the test. pid_ and exitStatus_
    // are not covered, so Wait and Stop belong to one thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    bool closed_ = false;
};

// ---- Commands ---------------------------------------------------------------------------

inline uint32_t Le32(const uint8_t* p) {
    // Built from single bytes, so neither alignment nor the machine's byte order matters: 78 56 34
    // 12 gives 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t AddRule(ZetoxClient& client, const capture::FilterRule& rule) {
    Bytes record(capture::kFilterRuleSize);
    capture::EncodeFilterRule(
        rule, std::span<uint8_t, capture::kFilterRuleSize>(record.data(), record.size()));
    const auto reply = client.Command(capture::ControlCommand::AddRule, record, 4);
    // The answer is the 4-byte number from the reply; 0xFFFFFFFF stands for a refused command or a
    // reply of another size.
    return reply.Ok() && reply.data.size() == 4 ? Le32(reply.data.data()) : 0xFFFFFFFF;
}

inline capture::FilterRule ServiceRule(uint8_t serviceClass) {
    capture::FilterRule r;
    // Both masks are fully set, so neither protocol nor direction narrows the rule. Fields not set
    // here keep the defaults of FilterRule.
    r.protocolMask = capture::PROTO_ALL;
    r.directionMask = capture::DIR_ALL;
    r.serviceClass = serviceClass;
    return r;
}

// Totals and rule counters, summed over read-and-reset calls.
class CounterSums {
public:
    // Reads and resets once more; false when the daemon did not answer.
    bool Read(ZetoxClient& client) {
        const auto reply = client.Command(capture::ControlCommand::ReadAndResetCounters, {}, 4096);
        if (!reply.Ok())
            return false;
        // Each record is four 32-bit numbers: packets in, bytes in, packets out, bytes out. A
        // reply of 48 bytes holds three: the totals, rule 0 and rule 1.
        const size_t records = reply.data.size() / 16;
        // Only ever grows, so a shorter reply later does not lose sums already collected.
        if (sums_.size() < records)
            sums_.resize(records);
        for (size_t i = 0; i < records; ++i) {
            const uint8_t* p = reply.data.data() + i * 16;
            // Added, not assigned: the command resets the daemon's counters, so each reply holds
            // just what came since the previous one.
            sums_[i].packetsIn += Le32(p);
            sums_[i].bytesIn += Le32(p + 4);
            sums_[i].packetsOut += Le32(p + 8);
            sums_[i].bytesOut += Le32(p + 12);
        }
        return true;
    }
    capture::TrafficCounters Totals() const { return At(0); }
    // Record 0 is the totals, so rule 0 sits at record 1.
    capture::TrafficCounters Rule(uint32_t index) const { return At(index + 1); }

private:
    capture::TrafficCounters At(size_t i) const {
        // A record no reply has contained yet reads as a default TrafficCounters.
        return i < sums_.size() ? sums_[i] : capture::TrafficCounters{};
    }
    std::vector<capture::TrafficCounters> sums_;
};

struct AdapterRecord {
    uint32_t id = 0;
    std::string name;
    std::array<uint8_t, 6> address{};
    bool wan = false;
};

inline std::vector<AdapterRecord> ListAdapters(ZetoxClient& client) {
    const auto reply = client.Command(capture::ControlCommand::ListAdapters, {}, 4096);
    std::vector<AdapterRecord> out;
    // The records are 80 bytes each and start after 4 leading bytes, which are not used here. A
    // reply of 164 bytes gives two, at 4 and 84; an incomplete record at the end is left out.
    for (size_t at = 4; at + 80 <= reply.data.size(); at += 80) {
        const uint8_t* r = reply.data.data() + at;
        AdapterRecord a;
        a.id = Le32(r);
        // Copied up to the first zero byte, so the name has to be zero-terminated within its
        // record.
        a.name = reinterpret_cast<const char*>(r + 4);
        std::memcpy(a.address.data(), r + 68, 6);
        a.wan = Le32(r + 76) != 0;
        out.push_back(a);
    }
    return out;
}

inline std::optional<AdapterRecord> FindAdapter(ZetoxClient& client, const std::string& name) {
    for (const auto& a : ListAdapters(client))
        if (a.name == name)
            return a;
    // Adapters are fetched afresh on every call, so a test can repeat this until an interface
    // shows up.
    return std::nullopt;
}

struct ConnectionRecord {
    uint32_t adapter = 0;
    uint32_t remote = 0, local = 0, remotePort = 0, localPort = 0;
    uint8_t state = 0, serviceClass = 0;
    uint64_t bytesIn = 0, bytesOut = 0;
    uint32_t packetsIn = 0, packetsOut = 0;
};

// Every connection record, page by page.
inline std::vector<ConnectionRecord> ListConnections(ZetoxClient& client) {
    std::vector<ConnectionRecord> out;
    uint32_t first = 0;
    // The cap ends the loop even if the replies never stop naming a next page.
    for (int page = 0; page < 1000; ++page) {
        // Three zero bytes, then the starting position in little-endian order: 300 is sent as 2C
        // 01 00 00.
        Bytes parameters = {0,
                            0,
                            0,
                            uint8_t(first),
                            uint8_t(first >> 8),
                            uint8_t(first >> 16),
                            uint8_t(first >> 24)};
        const auto reply =
            client.Command(capture::ControlCommand::ListConnections, parameters, 4096);
        const Bytes& s = reply.data;
        size_t at = 0;
        // A page is a series of groups: an adapter id, its 80-byte records, then a 16-byte end
        // mark. An id of 0 closes the series and the next starting position follows. One adapter
        // with one record moves `at` through 0, 4, 84, 100 and 104, where that position is read.
        while (at + 4 <= s.size()) {
            const uint32_t adapter = Le32(s.data() + at);
            at += 4;
            if (adapter == 0)
                break;
            // The first field of a record is the remote address, and a zero there marks the end of
            // the group.
            while (at + 16 <= s.size() && Le32(s.data() + at) != 0) {
                const uint8_t* r = s.data() + at;
                ConnectionRecord c;
                c.adapter = adapter;
                c.remote = Le32(r);
                c.local = Le32(r + 4);
                c.remotePort = Le32(r + 8);
                c.localPort = Le32(r + 12);
                c.state = r[16];
                c.serviceClass = r[18];
                // 64-bit counts come as two halves, low half first: low 1 and high 1 make
                // 4294967297.
                c.bytesIn = Le32(r + 32) | uint64_t(Le32(r + 36)) << 32;
                c.bytesOut = Le32(r + 40) | uint64_t(Le32(r + 44)) << 32;
                c.packetsIn = Le32(r + 48);
                c.packetsOut = Le32(r + 52);
                out.push_back(c);
                at += 80;
            }
            // Steps over the end mark to the next adapter id.
            at += 16;
        }
        // A page too short to hold the next position ends the listing; the records gathered so far
        // are kept.
        if (at + 4 > s.size())
            break;
        first = Le32(s.data() + at);
        // Zero means this was the last page.
        if (first == 0)
            break;
    }
    return out;
}

} // namespace skv::zetox::test
