/*
 * Checks how one user's starts find each other: file locks decide who is first, and a socket
 * carries a later start's message to the running instance. A guard claims the lock and then offers
 * a server, which answers each complete message with one byte and passes accepted ones to a
 * receiver as posted events. The tests pump the event loop themselves, since without it neither
 * the answer nor the delivery would happen. The lock folders and the reboot marker are covered
 * too, mostly by planting links, wrong modes or wrong owners and expecting a refusal.
 */
#include "tests/support/StartupTestSupport.h"

#include "program/app/StartupReboot.h"
#include "program/platform/PostedEvents.h"
#include "program/platform/SingleInstance.h"

#include <QDeadlineTimer>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skv {
namespace {

using testing::FileText;
using testing::TTempHome;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { testing::EnsureTestApp(); }
    TTempHome Home;
};

TEST_F(SingleInstanceTest, MachineLockTellsAnotherUserFromThisOne) {
    TMachineLock first;
    // False is not a failure here: the first holder, the second process and the later free lock
    // all get it. Owned() is what tells the holder from the others.
    EXPECT_FALSE(first.Acquire());
    // The file names its holder by effective user id, so for root it reads "0" and a newline.
    EXPECT_EQ(FileText(MachineLockFile()), std::to_string(::geteuid()) + "\n");
    TMachineLock second; // this user's second process
    EXPECT_FALSE(second.Acquire());
    EXPECT_FALSE(second.Owned());

    // `first` is still in scope, so it is Release and not the destructor that lets the next lock
    // become the owner.
    first.Release();
    TMachineLock free;
    EXPECT_FALSE(free.Acquire());
    EXPECT_TRUE(free.Owned());
}

TEST_F(SingleInstanceTest, LocksRefuseALinkAtTheirName) {
    const auto target = Home.Root / "elsewhere";
    // The link dangles: an open that followed it would create the target, which the last check
    // would notice.
    std::filesystem::create_symlink(target, DriverLockFile());
    EXPECT_FALSE(AcquireDriverLock());
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SingleInstanceTest, RuntimeFolderMustBeClosedToOthers) {
    EXPECT_FALSE(RuntimeFolder().empty());
    ::chmod((Home.Root / "run").c_str(), 0755);
    // The mode is looked at on each call: the same folder was accepted a moment ago and is refused
    // once group and others can enter it.
    EXPECT_TRUE(RuntimeFolder().empty());
    // Without a private folder the start runs unguarded rather than not at all.
    TInstanceGuard guard;
    EXPECT_EQ(guard.Claim(std::chrono::milliseconds(50)), TInstanceState::First);
    // First does not imply a server, so callers have to allow for null here.
    EXPECT_EQ(guard.Server(), nullptr);
}

// The shared lock folder is taken only when it is root's: a user who made it would own it and
// could remove every other user's locks in it. Checked in a private mount namespace with its
// own /run/lock.
TEST_F(SingleInstanceTest, TheSharedLockFolderMustBeRoots) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /run/lock";
    // A child does the work so that the mounts and the changed environment never reach the test
    // process. It reports by exit code: 77 for no namespace, 1 for a wrong new folder, 2 for a
    // wrongly accepted owner. It leaves with _exit, which skips the destructors and so leaves
    // Home's clean-up to the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Order matters: the mount tree is made private before the tmpfs goes on, or the new mount
        // could spread to the outer namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
            ::_exit(77);
        ::unsetenv("SKV_LOCK_DIR");
        const std::filesystem::path shared = "/run/lock/skyvane";
        struct stat st {};
        // LockFolder runs first because it creates the folder that stat then examines. The mask
        // 07777 keeps the sticky bit in the comparison.
        if (LockFolder() != shared || ::stat(shared.c_str(), &st) != 0 || st.st_uid != 0 ||
            (st.st_mode & 07777) != 01777)
            ::_exit(1); // root makes it, sticky and open to everyone
        if (::chown(shared.c_str(), 65534, 65534) != 0 || LockFolder() == shared ||
            LockFolder() != RuntimeFolder())
            ::_exit(2); // a user's folder is not taken
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SingleInstanceTest, RebootMarkerCountsOnlyInItsBoot) {
    EXPECT_FALSE(RebootMarkerPresent());
    ASSERT_TRUE(AddRebootMarker());
    EXPECT_TRUE(RebootMarkerPresent());
    // A well-formed id of a different boot: the file exists, but the marker must not count.
    std::ofstream(RebootMarkerFile()) << "1b4e28ba-2fa1-11d2-883f-0016d3cca427\n";
    EXPECT_FALSE(RebootMarkerPresent());
    std::filesystem::remove(RebootMarkerFile());
    // The linked file holds the right id, so the link itself is the only reason left to refuse it.
    std::ofstream(Home.Root / "boot") << CurrentBootId() << "\n";
    std::filesystem::create_symlink(Home.Root / "boot", RebootMarkerFile());
    EXPECT_FALSE(RebootMarkerPresent());
}

// Records the posted messages it receives.
class TReceiver : public QObject {
public:
    std::vector<TInstanceMessage> Got;
    bool event(QEvent* e) override {
        if (auto* m = dynamic_cast<TPostedEvent*>(e)) {
            // Copied out by value, as Qt deletes a posted event once it is delivered.
            Got.push_back({m->Message, m->WParam, m->LParam});
            return true;
        }
        return QObject::event(e);
    }
};

// Sends raw bytes to the server from a plain socket, running the event loop meanwhile, and
// returns the answer byte (or -1 when the server closed without one).
int RawExchange(const std::filesystem::path& socketFile, const QByteArray& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketFile.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The sending side is closed right after this, so the server sees the end of a short message
    // while its answer can still come back.
    EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::shutdown(fd, SHUT_WR);
    // -2 means no result yet and is returned if ten seconds pass; -1 means closed without an
    // answer.
    int answer = -2;
    QDeadlineTimer deadline(10000);
    while (answer == -2 && !deadline.hasExpired()) {
        // The server needs this thread's event loop, so a plain blocking read would wait for an
        // answer that could not be produced.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char c;
            answer = ::read(fd, &c, 1) == 1 ? c : -1;
        }
    }
    ::close(fd);
    // One more round delivers a message still queued for the receiver when the answer arrived.
    QCoreApplication::processEvents();
    return answer;
}

TEST_F(SingleInstanceTest, ServerTakesOnlyTheSecondStartMessages) {
    TInstanceGuard guard;
    ASSERT_EQ(guard.Claim(std::chrono::milliseconds(50)), TInstanceState::First);
    ASSERT_NE(guard.Server(), nullptr);
    TReceiver receiver;
    guard.Server()->SetReceiver(&receiver);
    const TInstanceMessage doubleClick{0x80CA, 0, 0x0203};
    struct TCase {
        const char* Name;
        TInstanceMessage Message;
        int Answer;
        bool Delivered;
    };
    // Each refused row differs from an accepted one in a single field, so it shows that this field
    // is checked. A refusal is still answered, with 0.
    const TCase cases[] = {
        {"the hand-over", doubleClick, 1, true},
        {"driver mode", {0x80DA, 1, 0}, 1, true},
        {"standard mode", {0x80DA, 0, 0}, 1, true},
        {"another engine", {0x80DA, 2, 0}, 0, false},
        {"an engine switch with an lParam", {0x80DA, 1, 1}, 0, false},
        {"another mouse message", {0x80CA, 0, 0x0201}, 0, false},
        {"another message", {0x80D5, 0, 0x0203}, 0, false},
        {"an icon identifier", {0x80CA, 7, 0x0203}, 0, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        receiver.Got.clear();
        EXPECT_EQ(RawExchange(TInstanceGuard::SocketFile(), EncodeInstanceMessage(c.Message)),
                  c.Answer);
        EXPECT_EQ(receiver.Got,
                  c.Delivered ? std::vector{c.Message} : std::vector<TInstanceMessage>{});
    }
    receiver.Got.clear();
    // Twelve bytes are not a whole message: the server closes without an answer, unlike the 0 for
    // a complete but unwanted one.
    EXPECT_EQ(
        RawExchange(TInstanceGuard::SocketFile(), EncodeInstanceMessage(doubleClick).left(12)), -1);
    EXPECT_TRUE(receiver.Got.empty());
    // What a second start with "/DRIVER" or "/STANDARD" sends is what the server takes.
    EXPECT_EQ(EngineSwitchMessage(true), (TInstanceMessage{0x80DA, 1, 0}));
    EXPECT_EQ(EngineSwitchMessage(false), (TInstanceMessage{0x80DA, 0, 0}));
}

TEST_F(SingleInstanceTest, MessageBeforeTheMainWindowWaitsForIt) {
    TInstanceGuard guard;
    ASSERT_EQ(guard.Claim(std::chrono::milliseconds(50)), TInstanceState::First);
    // Answered with 1 although no receiver is set: the sender need not wait for the main window,
    // and the server holds the message until SetReceiver.
    EXPECT_EQ(
        RawExchange(TInstanceGuard::SocketFile(), EncodeInstanceMessage(SecondStartMessage())), 1);
    TReceiver receiver;
    guard.Server()->SetReceiver(&receiver);
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.Got, std::vector{SecondStartMessage()});
}

TEST_F(SingleInstanceTest, HungInstanceDoesNotHangTheHandOver) {
    // Holds the lock and a listening socket that never accepts.
    TProcessLock lock;
    ASSERT_EQ(lock.TryAcquire(TInstanceGuard::LockFile()), TProcessLock::TResult::Acquired);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, TInstanceGuard::SocketFile().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into this backlog without an accept, so the second start
    // connects and then waits for an answer that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);

    TInstanceGuard second;
    // The held lock rules out First, and the 100 ms limit ends the wait, which leaves Unreachable
    // as a result of its own.
    EXPECT_EQ(second.Claim(std::chrono::milliseconds(100)), TInstanceState::Unreachable);
    ::close(fd);
}

} // namespace
} // namespace skv
