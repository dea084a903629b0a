// The control socket between client and daemon: framing, limits, the passed event, who may
// connect, and the socket file's life.
#include "driver/linux/ControlServer.h"
#include "driver/linux/ControlWire.h"
#include "driver/linux/EventFdEvent.h"
#include "driver/linux/ZetoxClient.h"
#include "tests/driver/linux/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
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
        if (!server_.Listen({path_, group}, error)) {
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
                          &AdoptEventFd};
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

TEST_F(ServerFixture, AnEventIsTakenOnlyWithCommand21AndOnlyAsAnEventfd) {
    ASSERT_TRUE(Listen());
    ZetoxClient client;
    ASSERT_TRUE(client.Open(path_));
    ZetoxEvent event;
    ASSERT_TRUE(client.SetNotifyEvent(&event));
    EXPECT_TRUE(Last().event);
    EXPECT_EQ(Last().input, (Bytes{21, 1, 0, 0, 0}));
    EXPECT_TRUE(event.Wait(std::chrono::seconds(5)));       // the handler set it
    EXPECT_FALSE(event.Wait(std::chrono::milliseconds(0))); // reading reset it

    // Descriptors that come with other commands, or are no eventfd, are closed at once.
    const size_t before = OpenDescriptors();
    const uint8_t version[] = {20};
    EXPECT_TRUE(client.Request(capture::kCodeCommand, version, 4, event.Fd()).Ok());
    EXPECT_FALSE(Last().event);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const uint8_t hold[] = {1, 0, 0, 0};
    EXPECT_TRUE(client.Command(ControlCommand::SetNotificationEvent, hold, 0, pipeFds[0]).Ok());
    EXPECT_FALSE(Last().event);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(OpenDescriptors(), before);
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
        otherLoop, [](capture::ControlRequest) { return Bytes{}; }, &AdoptEventFd);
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
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, std::chrono::seconds(2));
    for (const int fd : held)
        ::close(fd);
    ::close(listener);
}

} // namespace
} // namespace skv::zetox::test
