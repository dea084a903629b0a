// The control socket between client and daemon: framing, limits, the passed event, who may
// connect, and the socket file's life.
#include "driver/linux/ControlServer.h"
#include "driver/linux/ControlWire.h"
#include "driver/linux/NotifySocket.h"
#include "driver/linux/ZetoxClient.h"
#include "tests/driver/linux/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace skv::zetox::test {
namespace {

using Bytes = std::vector<uint8_t>;
using capture::ControlCommand;

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A server on its own thread whose handler records each request and answers as told.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        loop_.Add(stopFd_, [this] {
            uint64_t value;
            [[maybe_unused]] const ssize_t n = ::read(stopFd_, &value, sizeof value);
            loop_.Stop();
        });
    }
    void TearDown() override {
        StopThread();
        server_.Shutdown();
        ::close(stopFd_);
    }

    // By default the test's own group, so that the test may use the server without root.
    bool Listen(std::optional<gid_t> group = ::getegid()) {
        std::string error;
        options_.path = path_;
        options_.group = group;
        if (!server_.Listen(options_, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        server_.Start();
        thread_ = std::thread([this] { loop_.Run(); });
        return true;
    }
    void StopThread() {
        if (!thread_.joinable())
            return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }

    struct Seen {
        uint32_t code = 0;
        Bytes input;
        uint32_t out = 0;
        bool event = false;
    };
    void SetAnswer(Bytes answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    Seen Last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

    TempDir dir_;
    std::string path_ = dir_ / "control";
    ControlServerOptions options_;
    Bytes answer_ = {1, 2, 3};
    std::mutex mutex_;
    Seen last_;
    EventLoop loop_;
    ControlServer server_{loop_,
                          [this](capture::ControlRequest r) {
                              std::lock_guard lock(mutex_);
                              last_ = {r.code, Bytes(r.input.begin(), r.input.end()),
                                       r.outputLength, r.event != nullptr};
                              if (r.event)
                                  r.event->Set();
                              return answer_;
                          },
                          &AdoptNotifySocket};
    int stopFd_ = -1;
    std::thread thread_;
};

// A raw connection that sends any datagram and reads the reply's status.
int RawExchange(const std::string& path, const Bytes& datagram, Bytes& reply) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, datagram.data(), datagram.size(), 0) != ssize_t(datagram.size())) {
        ::close(fd);
        return -1;
    }
    reply.assign(64, 0);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    reply.resize(n > 0 ? size_t(n) : 0);
    return n >= 4 ? int(reply[0] | reply[1] << 8) : -1;
}

TEST_F(ServerFixture, RequestsAndRepliesKeepTheirFraming) {
    ASSERT_TRUE(Listen());
    ZetoxClient client;
    ASSERT_TRUE(client.Open(path_));

    auto reply = client.Request(capture::kCodeCommand, Bytes{20, 9}, 4);
    ASSERT_TRUE(reply.Ok());
    EXPECT_EQ(reply.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(Last().code, capture::kCodeCommand);
    EXPECT_EQ(Last().input, (Bytes{20, 9}));
    EXPECT_EQ(Last().out, 4u);

    // Never more than the output length, and the longest output fits one datagram.
    EXPECT_EQ(client.Request(capture::kCodeCommand, Bytes{6}, 2).data, (Bytes{1, 2}));
    SetAnswer(Bytes(kMaxOutputLength, 0x77));
    reply = client.Request(capture::kCodeCommand, Bytes{6}, 0xFFFFFFFF);
    ASSERT_TRUE(reply.Ok());
    EXPECT_EQ(reply.data.size(), kMaxOutputLength);
    EXPECT_EQ(Last().out, kMaxOutputLength); // capped
    EXPECT_EQ(client.Request(capture::kCodeCommand, Bytes(kMaxInputLength + 1), 4).status,
              EMSGSIZE);
}

TEST_F(ServerFixture, MalformedDatagramsGetAnErrorStatus) {
    ASSERT_TRUE(Listen());
    Bytes reply;
    EXPECT_EQ(RawExchange(path_, Bytes(7, 0), reply), EINVAL);
    EXPECT_EQ(reply.size(), 4u); // a status and no data
    EXPECT_EQ(RawExchange(path_, Bytes(kMaxRequestSize + 1, 0), reply), EMSGSIZE);
    // A well-formed request still works afterwards.
    Bytes header(8, 0);
    header[4] = 8;
    EXPECT_EQ(RawExchange(path_, header, reply), 0);
    EXPECT_EQ(reply.size(), 4u + 3);
}

TEST_F(ServerFixture, AnEventIsTakenOnlyWithCommand21AndOnlyAsALocalSocket) {
    ASSERT_TRUE(Listen());
    ZetoxClient client;
    ASSERT_TRUE(client.Open(path_));
    ZetoxEvent event;
    ASSERT_TRUE(client.SetNotifyEvent(&event));
    EXPECT_TRUE(Last().event);
    EXPECT_EQ(Last().input, (Bytes{21, 1, 0, 0, 0}));
    EXPECT_TRUE(event.Wait(std::chrono::seconds(5)));       // the handler set it
    EXPECT_FALSE(event.Wait(std::chrono::milliseconds(0))); // reading reset it

    // Descriptors that come with other commands, or are no connected local socket (an
    // eventfd, whose flags the program controls, among them), are closed at once.
    const size_t before = OpenDescriptors();
    const uint8_t version[] = {20};
    EXPECT_TRUE(client.Request(capture::kCodeCommand, version, 4, event.PeerFd()).Ok());
    EXPECT_FALSE(Last().event);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int counter = ::eventfd(0, EFD_CLOEXEC);
    const int unconnected = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const uint8_t hold[] = {1, 0, 0, 0};
    for (const int fd : {pipeFds[0], counter, unconnected}) {
        EXPECT_TRUE(client.Command(ControlCommand::SetNotificationEvent, hold, 0, fd).Ok());
        EXPECT_FALSE(Last().event) << fd;
    }
    for (const int fd : {pipeFds[0], pipeFds[1], counter, unconnected})
        ::close(fd);
    EXPECT_EQ(OpenDescriptors(), before);
}

// The daemon's end never blocks and never queues more than one byte, whatever the program
// does to the socket's flags or its queue.
TEST(NotifySocket, SettingNeverWaitsAndQueuesOneByte) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const int kept = ::dup(fds[1]); // the program may keep the end it handed over
    auto event = AdoptNotifySocket(fds[1]);
    ASSERT_TRUE(event);
    for (int i = 0; i < 1000; ++i)
        event->Set();
    uint8_t bytes[8];
    EXPECT_EQ(::recv(fds[0], bytes, sizeof bytes, MSG_DONTWAIT), 1);
    EXPECT_EQ(::recv(fds[0], bytes, sizeof bytes, MSG_DONTWAIT), -1);
    // The queue filled through the kept end, the description blocking: Set returns at once;
    // once the program has read, the next setting arrives.
    const uint8_t byte = 0;
    while (::send(kept, &byte, 1, MSG_DONTWAIT) == 1) {
    }
    const auto start = std::chrono::steady_clock::now();
    event->Set();
    while (::recv(fds[0], bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
    event->Set();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(::recv(fds[0], bytes, sizeof bytes, MSG_DONTWAIT), 1);
    ::close(kept);
    ::close(fds[0]);
}

TEST_F(ServerFixture, ALiveSocketOrAnotherFileIsNeverTaken) {
    // A socket left by a daemon that died is replaced.
    {
        const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
    }
    ASSERT_TRUE(Listen());
    EventLoop otherLoop;
    ControlServer other(
        otherLoop, [](capture::ControlRequest) { return Bytes{}; }, &AdoptNotifySocket);
    std::string error;
    EXPECT_FALSE(other.Listen({path_, std::nullopt}, error));
    EXPECT_NE(error.find("already listening"), std::string::npos) << error;

    const std::string file = dir_ / "file";
    { std::ofstream(file) << "keep"; }
    EXPECT_FALSE(other.Listen({file, std::nullopt}, error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(ServerFixture, TheSocketBelongsToItsGroupAndGoesWithTheServer) {
    const gid_t group = IsRoot() ? 100 : ::getegid();
    ASSERT_TRUE(Listen(group));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    StopThread();
    server_.Shutdown();
    EXPECT_FALSE(std::filesystem::exists(path_));

    // Without a group only the owner may reach it; a replacement is never removed.
    ASSERT_TRUE(Listen(std::nullopt));
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    StopThread();
    std::filesystem::remove(path_);
    { std::ofstream(path_) << "someone else's"; }
    server_.Shutdown();
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

// A user who could write the socket's folder could swap the socket for a link before its owner
// and mode are set, so such folders are never used.
TEST_F(ServerFixture, AFolderOthersMayWriteIsRefused) {
    for (const mode_t mode : {0775, 0757, 01777, 0730}) {
        const std::string folder = dir_ / ("folder" + std::to_string(mode));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        std::string error;
        EXPECT_FALSE(server_.Listen({folder + "/control", ::getegid()}, error)) << mode;
        EXPECT_NE(error.find("writable by its group or by others"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(folder + "/control"));
    }
    // The owner alone may write: accepted, also when the path reaches the folder by a link.
    const std::string folder = dir_ / "own";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(folder, dir_ / "link");
    path_ = dir_ / "link/control";
    ASSERT_TRUE(Listen());
    ZetoxClient client;
    EXPECT_TRUE(client.Open(path_));
    EXPECT_TRUE(std::filesystem::is_socket(folder + "/control"));
}

TEST_F(ServerFixture, AFolderOfAnotherUserIsRefused) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string folder = dir_ / "theirs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(server_.Listen({folder + "/control", 100}, error));
    EXPECT_NE(error.find("belongs to uid 65534, not to root"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder + "/control"));
    // A folder missing from the path is made, the daemon's own, and serves.
    path_ = dir_ / "made/control";
    ASSERT_TRUE(Listen(100));
}

TEST_F(ServerFixture, OnlyRootAndGroupMembersAreServed) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to act as other users";
    const gid_t users = 100;
    const uid_t nobody = 65534;
    ASSERT_TRUE(Listen(users));
    const auto ask = [this] {
        ZetoxClient client;
        if (!client.Open(path_))
            return client.LastError() == EACCES ? 10 : 11;
        const uint8_t version[] = {20};
        const auto reply = client.Request(capture::kCodeCommand, version, 4);
        return reply.Ok() ? 0 : reply.status == EACCES ? 20 : 21;
    };
    EXPECT_EQ(RunAs(nobody, 65534, {}, ask), 10);     // the socket's mode stops it
    EXPECT_EQ(RunAs(nobody, 65534, {users}, ask), 0); // a supplementary member
    EXPECT_EQ(RunAs(nobody, users, {}, ask), 0);      // the primary group
    ::chmod(path_.c_str(), 0666);                     // the credential check still stops it
    EXPECT_EQ(RunAs(nobody, 65534, {}, ask), 20);
}

// A child process, running as a user, that opens connections and keeps them until it is
// released; how many of them were served (command 20 answered) arrives first.
class Holder {
public:
    Holder(const std::string& path, uid_t uid, gid_t gid, int connections) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        std::vector<std::unique_ptr<ZetoxClient>> clients;
        uint8_t served = 0;
        for (int i = 0; i < connections; ++i) {
            auto client = std::make_unique<ZetoxClient>();
            const uint8_t version[] = {20};
            if (client->Open(path) && client->Request(capture::kCodeCommand, version, 4).Ok())
                ++served;
            clients.push_back(std::move(client));
        }
        [[maybe_unused]] ssize_t n = ::write(up_[1], &served, 1);
        n = ::read(down_[0], &served, 1);
        ::_exit(0);
    }
    ~Holder() {
        [[maybe_unused]] ssize_t n = ::write(down_[1], "x", 1);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        for (const int fd : {up_[0], up_[1], down_[0], down_[1]})
            ::close(fd);
    }
    int Served() {
        uint8_t served = 0;
        return pid_ > 0 && ::read(up_[0], &served, 1) == 1 ? served : -1;
    }

private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

TEST_F(ServerFixture, NoUserTakesEveryPlaceAndRootAlwaysFindsOne) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to act as other users";
    const gid_t users = 100;
    ASSERT_TRUE(Listen(users));
    // One member holding 64 connections has a quarter of the places served.
    std::vector<std::unique_ptr<Holder>> holders;
    holders.push_back(std::make_unique<Holder>(path_, 65534, users, 64));
    EXPECT_EQ(holders.back()->Served(), 16);
    // Others still get theirs, until the members' places are gone.
    for (uid_t uid : {65533, 65532, 65531}) {
        holders.push_back(std::make_unique<Holder>(path_, uid, users, 20));
        EXPECT_EQ(holders.back()->Served(), 16) << uid;
    }
    Holder late(path_, 65530, users, 1);
    EXPECT_EQ(late.Served(), 0);
    // Root (and the daemon's own user, here the same) always finds a place.
    ZetoxClient root;
    ASSERT_TRUE(root.Open(path_));
    const uint8_t version[] = {20};
    EXPECT_TRUE(root.Request(capture::kCodeCommand, version, 4).Ok());
}

// Clients that send requests and never read the replies: one reply each at most, and one
// user's unread replies stay within its budget, however many connections it opens.
TEST_F(ServerFixture, UnreadRepliesPinABoundedAmount) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to act as another user";
    const gid_t users = 100;
    SetAnswer(Bytes(256 * 1024, 7));
    ASSERT_TRUE(Listen(users));
    const int pinnedMiB = RunAs(65534, users, {}, [this] {
        std::vector<int> fds;
        const Bytes request = EncodeRequest(capture::kCodeCommand, kMaxOutputLength, Bytes{20});
        for (int i = 0; i < 300; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                continue;
            }
            for (int k = 0; k < 4; ++k)
                ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // What waits unread now is what the daemon's replies pin.
        size_t pinned = 0;
        Bytes buffer(kMaxReplySize);
        for (const int fd : fds) {
            ssize_t n;
            while ((n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
                pinned += size_t(n);
            ::close(fd);
        }
        return int(std::min<size_t>(pinned >> 20, 250));
    });
    EXPECT_GE(pinnedMiB, 0);
    EXPECT_LE(pinnedMiB, 2); // the budget: 2 MiB
}

// A connection that sends nothing for the idle time-out is closed; one whose reply is still
// unread gets it all the same.
TEST_F(ServerFixture, IdleConnectionsAreClosed) {
    options_.idleTimeout = std::chrono::milliseconds(200);
    ASSERT_TRUE(Listen());
    ZetoxClient idle;
    ASSERT_TRUE(idle.Open(path_));
    const uint8_t version[] = {20};
    EXPECT_TRUE(idle.Request(capture::kCodeCommand, version, 4).Ok());

    const int unread = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(unread, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const Bytes request = EncodeRequest(capture::kCodeCommand, 4, Bytes{20});
    ASSERT_EQ(::send(unread, request.data(), request.size(), 0), ssize_t(request.size()));

    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_NE(idle.Request(capture::kCodeCommand, version, 4).status, 0);
    Bytes reply(64);
    EXPECT_EQ(::recv(unread, reply.data(), reply.size(), MSG_DONTWAIT), 4 + 3);
    EXPECT_EQ(::recv(unread, reply.data(), reply.size(), MSG_DONTWAIT), 0); // closed
    ::close(unread);
}

TEST(ControlWire, RequestsAndRepliesRoundTrip) {
    const Bytes request = EncodeRequest(0x50000034, 0x01020304, Bytes{6, 7});
    EXPECT_EQ(request, (Bytes{0x34, 0, 0, 0x50, 4, 3, 2, 1, 6, 7}));
    const auto decoded = DecodeRequest(request);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, 0x50000034u);
    EXPECT_EQ(decoded->outputLength, kMaxOutputLength);
    EXPECT_EQ(Bytes(decoded->input.begin(), decoded->input.end()), (Bytes{6, 7}));
    EXPECT_FALSE(DecodeRequest(Bytes(7, 0)));
    EXPECT_EQ(EncodeReply(0, Bytes{9}), (Bytes{0, 0, 0, 0, 9}));
    EXPECT_EQ(EncodeReply(EACCES, Bytes{9}), (Bytes{EACCES, 0, 0, 0}));
}

TEST(ZetoxClient, NoDaemonIsAClearError) {
    TempDir dir;
    ZetoxClient client;
    EXPECT_FALSE(client.Open(dir / "none"));
    EXPECT_EQ(client.LastError(), ENOENT);
    EXPECT_EQ(client.Request(capture::kCodeBindsComplete, {}, 4).status, ENOENT);
    EXPECT_EQ(client.BindsComplete(), -1);
}

// A daemon that stopped (SIGSTOP) still has the kernel take connections until its backlog
// is full and never answers; the client's deadlines bound both the connect and the request.
TEST(ZetoxClient, AStoppedDaemonCostsAtMostTheDeadline) {
    TempDir dir;
    const std::string path = dir / "control";
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    using Clock = std::chrono::steady_clock;
    const auto deadline = std::chrono::milliseconds(300);

    ZetoxClient first;
    first.SetTimeout(deadline);
    ASSERT_TRUE(first.Open(path)); // taken by the kernel, never accepted
    auto start = Clock::now();
    const uint8_t version[] = {20};
    EXPECT_EQ(first.Request(capture::kCodeCommand, version, 4).status, ETIMEDOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(first.IsOpen());

    // Fill the backlog (the first connection may already have); a blocking connect would now
    // wait until the listener goes away.
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int error = errno;
        if (!connected) {
            ::close(fd);
            ASSERT_EQ(error, EAGAIN);
            break;
        }
        held.push_back(fd);
    }
    // Should the connect block after all, draining the backlog ends it and the test fails.
    std::atomic<bool> done = false;
    std::thread guard([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done)
            return;
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;)
            ::close(fd);
    });
    ZetoxClient second;
    second.SetTimeout(deadline);
    start = Clock::now();
    const bool opened = second.Open(path);
    const auto took = Clock::now() - start;
    done = true;
    guard.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(second.LastError(), ETIMEDOUT);
    EXPECT_GE(took, deadline / 2); // it did ask again
    EXPECT_LT(took, std::chrono::seconds(2));
    for (const int fd : held)
        ::close(fd);
    ::close(listener);
}

} // namespace
} // namespace skv::zetox::test
