/*
 * Decides whether this start becomes the running instance or passes a message to the one already
 * there. The instance guard tries the lock in the runtime folder; the winner opens a local socket,
 * and a later start that finds the lock held sends one fixed-size frame there and waits for a
 * one-byte answer. The server checks the frame, answers, then posts the message to its receiver or
 * keeps it until one is set. The machine and driver locks use the same lock class on files in the
 * lock folder, which may be shared between users.
 */
#include "program/platform/SingleInstance.h"

#include "program/platform/PostedEvents.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr const char* kMachineLockName = "skv.machine.lock";
constexpr const char* kDriverLockName = "skv.driver.lock";
constexpr const char* kInstanceLockName = "instance.lock";
constexpr const char* kSocketName = "skv.sock";
constexpr char kAccepted = 1;
constexpr char kRefused = 0;

// A folder we may use: a real folder (not a link to one).
bool IsRealFolder(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat looks at the path itself, so a link to a folder fails the S_ISDIR test.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder only its owner (this user) can enter: the place for the instance socket.
bool IsPrivateFolder(const std::filesystem::path& dir) {
    struct stat st {};
    // Any group or other permission bit disqualifies the folder: 0700 & 077 is 0, while 0750 & 077
    // leaves 050.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::filesystem::path PrivateFolder(const std::filesystem::path& dir) {
    // An existing folder is no error here, but it still has to pass the ownership and mode check
    // below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return IsPrivateFolder(dir) ? dir : std::filesystem::path{};
}

// The folder under /run/lock shared by every user: root's and sticky, so nobody removes
// another's files. The package's tmpfiles.d entry makes it at boot; a program run as root makes
// it too. One a user made is not taken: as its owner, that user could remove everyone's locks.
std::filesystem::path SharedLockFolder() {
    const std::filesystem::path dir = "/run/lock/skyvane";
    if (::geteuid() == 0 && ::mkdir(dir.c_str(), 01777) == 0)
        ::chmod(dir.c_str(), 01777); // the umask narrowed it
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != 01777 || ::access(dir.c_str(), W_OK | X_OK) != 0)
        return {};
    return dir;
}

template <typename T> void PutLE(QByteArray& out, T value) {
    // Shifting the unsigned form keeps negative values well defined. The int32 0x80CA goes out as
    // CA 80 00 00, whatever the host's byte order.
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        out.append(static_cast<char>((u >> (8 * i)) & 0xFF));
}

template <typename T> T GetLE(const QByteArray& in, qsizetype at) {
    std::make_unsigned_t<T> u = 0;
    // The step through uint8_t stops a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    for (size_t i = 0; i < sizeof(T); ++i)
        u |= std::make_unsigned_t<T>(static_cast<uint8_t>(in[at + qsizetype(i)])) << (8 * i);
    return static_cast<T>(u);
}

} // namespace

std::filesystem::path LockFolder() {
    if (const char* env = std::getenv("SKV_LOCK_DIR"); env && *env == '/') {
        std::error_code ec;
        std::filesystem::create_directories(env, ec);
        // An absolute override is final: if it cannot be used the result is empty, with no fall
        // back to the shared folder. A relative one is ignored.
        return IsRealFolder(env) ? std::filesystem::path(env) : std::filesystem::path{};
    }
    if (auto shared = SharedLockFolder(); !shared.empty())
        return shared;
    return RuntimeFolder();
}

std::filesystem::path RuntimeFolder() {
    if (const char* env = std::getenv("XDG_RUNTIME_DIR"); env && *env == '/') {
        // A runtime folder that is set but not private gives an empty result; the /tmp folder is
        // used only when the variable is missing or not absolute.
        if (!IsPrivateFolder(env))
            return {};
        return PrivateFolder(std::filesystem::path(env) / "skyvane");
    }
    return PrivateFolder("/tmp/skyvane-" + std::to_string(::geteuid()));
}

// --- TProcessLock -------------------------------------------------------------------------

TProcessLock::TResult TProcessLock::TryAcquire(const std::filesystem::path& file,
                                               bool shareWithAllUsers) {
    // A lock still held from an earlier call would conflict with the new descriptor, even within
    // this process, and show up as Held.
    Release();
    FAccessDenied = false;
    const mode_t mode = shareWithAllUsers ? 0666 : 0600;
    // O_NOFOLLOW refuses a link in the last path part, O_NONBLOCK keeps the open from waiting on a
    // FIFO, and O_CLOEXEC keeps the descriptor out of executed programs, where a copy would hold
    // the lock after we are gone.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 && errno == EACCES) // another user's file that we may only read
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        FAccessDenied = errno == EACCES || errno == EPERM;
        return TResult::Unavailable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return TResult::Unavailable;
    }
    // The umask may have cut the mode at creation, for example 0666 to 0644 under 022. Only the
    // owner's process widens it again.
    if (shareWithAllUsers && st.st_uid == ::geteuid() && (st.st_mode & 0777) != mode)
        ::fchmod(fd, mode);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is read before close, which may overwrite it.
        bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? TResult::Held : TResult::Unavailable;
    }
    // From here the open descriptor is the lock: Owned tests it, and closing it gives the lock up.
    FFd = fd;
    return TResult::Acquired;
}

void TProcessLock::Release() {
    if (FFd >= 0) {
        ::close(FFd); // closing the only descriptor drops the flock
        FFd = -1;
    }
}

// --- TMachineLock -------------------------------------------------------------------------

namespace {

// The user id the holder wrote into the lock file, when it is readable and a number.
std::optional<uid_t> RecordedHolder(const std::filesystem::path& file) {
    // A descriptor of its own is needed, since TryAcquire closed its one when it found the lock
    // held.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // One byte more than pread may fill stays zero and ends the string for strtoul.
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    char* end = nullptr;
    // strtoul reports overflow through errno and never clears it, so an old value must not remain.
    errno = 0;
    unsigned long v = std::strtoul(buf, &end, 10);
    // "1000\n" and "1000" pass; text without digits, or with anything but a line end after them,
    // gives no holder.
    if (errno != 0 || end == buf || (*end != '\n' && *end != '\0'))
        return std::nullopt;
    return static_cast<uid_t>(v);
}

} // namespace

std::filesystem::path MachineLockFile() {
    auto dir = LockFolder();
    return dir.empty() ? dir : dir / kMachineLockName;
}

std::filesystem::path DriverLockFile() {
    auto dir = LockFolder();
    return dir.empty() ? dir : dir / kDriverLockName;
}

// The result speaks only of another user. False also covers a lock held by this user's own process
// and a lock that could not be tried, so Owned tells whether it was taken.
bool TMachineLock::Acquire() {
    const auto file = MachineLockFile();
    if (file.empty())
        return false;
    switch (FLock.TryAcquire(file, true)) {
    case TProcessLock::TResult::Acquired: {
        // Record the holder; a reader that finds no number counts it as another user's.
        std::string uid = std::to_string(::geteuid()) + "\n";
        if (::ftruncate(FLock.Fd(), 0) == 0)
            (void)!::pwrite(FLock.Fd(), uid.data(), uid.size(), 0);
        return false;
    }
    case TProcessLock::TResult::Held: {
        auto holder = RecordedHolder(file);
        // An unreadable or unfinished record counts as another user's.
        return !holder || *holder != ::geteuid();
    }
    case TProcessLock::TResult::Unavailable:
        // Only a refusal for rights points to another user; other failures do not report one.
        return FLock.AccessDenied();
    }
    return false;
}

// --- Driver lock --------------------------------------------------------------------------

TProcessLock& DriverLock() {
    // The static object keeps the lock until it is released or the process ends.
    static TProcessLock lock;
    return lock;
}

bool AcquireDriverLock() {
    // Without this check TryAcquire would first release the lock we hold, and another process
    // could take it in between.
    if (DriverLock().Owned())
        return true;
    const auto file = DriverLockFile();
    return !file.empty() && DriverLock().TryAcquire(file, true) == TProcessLock::TResult::Acquired;
}

// --- Instance messages --------------------------------------------------------------------

TInstanceMessage SecondStartMessage() {
    return {WM_TRAY_CALLBACK, 0, kWmLButtonDblClk};
}

QByteArray EncodeInstanceMessage(const TInstanceMessage& m) {
    QByteArray out;
    PutLE<int32_t>(out, m.Message);
    PutLE<int64_t>(out, m.WParam);
    PutLE<int64_t>(out, m.LParam);
    return out;
}

std::optional<TInstanceMessage> DecodeInstanceMessage(const QByteArray& frame) {
    // The exact size is what lets GetLE index the bytes without checks of its own.
    if (frame.size() != kInstanceFrameSize)
        return std::nullopt;
    // Offsets follow the field sizes: 4 bytes of message, then 8 of wParam, so lParam starts at 12
    // and ends at 20.
    return TInstanceMessage{GetLE<int32_t>(frame, 0), GetLE<int64_t>(frame, 4),
                            GetLE<int64_t>(frame, 12)};
}

TInstanceMessage EngineSwitchMessage(bool driverMode) {
    return {kWmSwitchEngine, driverMode ? 1 : 0, 0};
}

bool AcceptedFromSecondStart(const TInstanceMessage& m) {
    // All three fields must match, so an engine switch with wParam 2 or a nonzero lParam is
    // refused.
    return m == SecondStartMessage() || m == EngineSwitchMessage(true) ||
           m == EngineSwitchMessage(false);
}

// --- TInstanceServer ----------------------------------------------------------------------

TInstanceServer::TInstanceServer(QObject* parent) : QObject(parent) {}

TInstanceServer::~TInstanceServer() {
    if (FServer)
        FServer->close(); // removes the socket file
}

bool TInstanceServer::Listen(const std::filesystem::path& socketFile) {
    const QString name = QString::fromStdString(socketFile.string());
    // A leftover socket file would make listen fail because the address is in use.
    QLocalServer::removeServer(name);
    FServer = new QLocalServer(this);
    // Must come before listen, which applies the access option when it creates the socket.
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
    return FServer->listen(name);
}

void TInstanceServer::SetReceiver(QObject* receiver) {
    FReceiver = receiver;
    // The pointer clears itself when the receiver is destroyed; messages after that are kept again
    // until a new one is set.
    if (FReceiver && FPending) {
        Deliver(*FPending);
        FPending.reset();
    }
}

void TInstanceServer::Accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        // A client that connects and says nothing is dropped rather than kept forever.
        QTimer::singleShot(kClientTimeout, socket, [socket] { socket->abort(); });
        // Bytes that arrived before readyRead was connected would raise no signal for us, so they
        // are read here.
        if (socket->bytesAvailable() > 0)
            Read(socket);
    }
}

void TInstanceServer::Read(QLocalSocket* socket) {
    // A partial frame stays in the socket's buffer, and the next readyRead tries again.
    if (socket->bytesAvailable() < kInstanceFrameSize)
        return;
    auto m = DecodeInstanceMessage(socket->read(kInstanceFrameSize));
    socket->readAll(); // nothing follows a frame
    bool accepted = m && AcceptedFromSecondStart(*m);
    // The answer confirms that the message was taken, not that it was handled, so the sender does
    // not wait for the receiver's work.
    socket->write(QByteArray(1, accepted ? kAccepted : kRefused));
    socket->flush();
    socket->disconnectFromServer();
    if (accepted)
        Deliver(*m);
}

void TInstanceServer::Deliver(const TInstanceMessage& m) {
    if (!FReceiver) {
        // Only one message is kept; a later one replaces it.
        FPending = m;
        return;
    }
    PostMessage(FReceiver, m.Message, m.WParam, m.LParam);
}

// --- TInstanceGuard -----------------------------------------------------------------------

TInstanceGuard::TInstanceGuard() = default;
TInstanceGuard::~TInstanceGuard() {
    Release();
}

std::filesystem::path TInstanceGuard::LockFile() {
    auto dir = RuntimeFolder();
    return dir.empty() ? dir : dir / kInstanceLockName;
}

std::filesystem::path TInstanceGuard::SocketFile() {
    auto dir = RuntimeFolder();
    return dir.empty() ? dir : dir / kSocketName;
}

TInstanceState TInstanceGuard::Claim(std::chrono::milliseconds handOverTimeout,
                                     const TInstanceMessage& handOver) {
    const auto lockFile = LockFile();
    if (lockFile.empty())
        return TInstanceState::First; // no private folder: run, unguarded
    switch (FLock.TryAcquire(lockFile)) {
    // The lock comes before the socket: Listen removes any existing socket file, which only the
    // lock holder may do.
    case TProcessLock::TResult::Acquired:
        FServer = std::make_unique<TInstanceServer>();
        FServer->Listen(SocketFile());
        return TInstanceState::First;
    case TProcessLock::TResult::Unavailable:
        // The process runs without a server here, so Server() returns null.
        return TInstanceState::First;
    case TProcessLock::TResult::Held:
        break;
    }
    return SendToRunningInstance(SocketFile(), handOver, handOverTimeout)
               ? TInstanceState::HandedOver
               : TInstanceState::Unreachable;
}

void TInstanceGuard::Release() {
    // The server goes first so that its socket file is removed while the lock is still ours. In
    // the other order a new instance could already be listening there and lose its socket.
    FServer.reset();
    FLock.Release();
}

bool SendToRunningInstance(const std::filesystem::path& socketFile, const TInstanceMessage& m,
                           std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    const QString name = QString::fromStdString(socketFile.string());
    QLocalSocket socket;
    // The running instance may be between taking its lock and listening: try again until
    // the deadline rather than give up at the first refusal.
    constexpr int kRetryMs = 20;
    for (;;) {
        socket.connectToServer(name);
        // A negative time would mean waiting without limit, hence the floor of 0.
        if (socket.waitForConnected(int(std::max<qint64>(0, deadline.remainingTime()))))
            break;
        // Returns the socket to the unconnected state, which the next connectToServer needs.
        socket.abort();
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kRetryMs);
    }
    socket.write(EncodeInstanceMessage(m));
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
    // Delivery alone is not enough: without an answer byte before the deadline the hand-over
    // counts as failed.
    while (socket.bytesAvailable() < 1)
        if (deadline.hasExpired() ||
            !socket.waitForReadyRead(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
    // Starting from refusal makes a failed read count as one.
    char answer = kRefused;
    socket.read(&answer, 1);
    return answer == kAccepted;
}

} // namespace skv
