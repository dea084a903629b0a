// One monitor per user, one user per machine, one process on the capture driver: advisory
// locks (flock) on files that the kernel releases when the holder dies, so a killed instance
// never blocks the next start. A second start of the same user finds the first through a
// local socket in the user's runtime folder and hands it the tray double click.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace skv {

// Machine-wide locks and markers: $SKV_LOCK_DIR when set, else /run/lock/skyvane when it is
// root's, sticky and writable for every user (mode 1777), else the user's runtime folder.
// Empty when none can be used.
std::filesystem::path LockFolder();
// The user's private runtime folder for the instance lock and socket: $XDG_RUNTIME_DIR/skyvane,
// or /tmp/skyvane-<uid> when the variable is not set. The folder must be a real folder owned
// by the user and closed to others; empty otherwise.
std::filesystem::path RuntimeFolder();

// An exclusive flock on one file, held until Release or destruction.
class TProcessLock {
public:
    enum class TResult { Acquired, Held, Unavailable };

    TProcessLock() = default;
    TProcessLock(const TProcessLock&) = delete;
    TProcessLock& operator=(const TProcessLock&) = delete;
    ~TProcessLock() { Release(); }

    // Held: another open file (of any process) holds the lock. Unavailable: the file
    // cannot be opened or is not a regular file; AccessDenied tells a refusal for rights.
    // `shareWithAllUsers` opens a new file to every user so that any user's process can
    // lock it.
    TResult TryAcquire(const std::filesystem::path& file, bool shareWithAllUsers = false);
    void Release();
    bool Owned() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    bool AccessDenied() const { return FAccessDenied; }

private:
    int FFd = -1;
    bool FAccessDenied = false;
};

// The machine-wide lock of the first process of any user. It records the holder's user id so
// that a start can tell another user's monitor from its own user's.
class TMachineLock {
public:
    // Takes the lock; returns true when another user runs the program (the lock is held by a
    // process of another or an unknown user, or opening it was refused for lack of rights).
    bool Acquire();
    void Release() { FLock.Release(); }
    bool Owned() const { return FLock.Owned(); }

private:
    TProcessLock FLock;
};

std::filesystem::path MachineLockFile();
std::filesystem::path DriverLockFile();

// The driver lock: only one process at a time talks to the capture driver.
TProcessLock& DriverLock();
// Takes the driver lock when nobody holds it; true when this process holds it afterwards.
bool AcquireDriverLock();

// The message a second start hands to the running instance: tray callback, no icon, left
// double click; or, when started with "/DRIVER" or "/STANDARD", the engine switch. The running
// instance takes no other message from the socket.
struct TInstanceMessage {
    int32_t Message = 0;
    int64_t WParam = 0;
    int64_t LParam = 0;
    bool operator==(const TInstanceMessage&) const = default;
};
constexpr int kWmLButtonDblClk = 0x0203;
// The engine switch of a second start: wParam 1 driver mode, 0 standard mode.
constexpr int kWmSwitchEngine = 0x80DA;
TInstanceMessage SecondStartMessage();
TInstanceMessage EngineSwitchMessage(bool driverMode);
// 20 bytes, little-endian: i32 message, i64 wParam, i64 lParam.
constexpr int kInstanceFrameSize = 20;
QByteArray EncodeInstanceMessage(const TInstanceMessage& m);
std::optional<TInstanceMessage> DecodeInstanceMessage(const QByteArray& frame);
bool AcceptedFromSecondStart(const TInstanceMessage& m);

// Listens for later starts and posts what they send to the receiver (the main window). A
// message that arrives before there is a receiver is kept and posted when one is set.
class TInstanceServer : public QObject {
    Q_OBJECT
public:
    explicit TInstanceServer(QObject* parent = nullptr);
    ~TInstanceServer() override;

    // Removes a socket left behind by a killed instance and listens. Call only while holding
    // the instance lock, which proves that no live instance owns the socket.
    bool Listen(const std::filesystem::path& socketFile);
    void SetReceiver(QObject* receiver);
    // How long a connected client may take to send its frame before it is dropped.
    static constexpr std::chrono::milliseconds kClientTimeout{2000};

private:
    void Accept();
    void Read(QLocalSocket* socket);
    void Deliver(const TInstanceMessage& m);

    QLocalServer* FServer = nullptr;
    QPointer<QObject> FReceiver;
    std::optional<TInstanceMessage> FPending;
};

// What the single-instance check found.
enum class TInstanceState { First, HandedOver, Unreachable };

// The per-user instance guard: the lock, and the server once this process is the first.
class TInstanceGuard {
public:
    TInstanceGuard();
    ~TInstanceGuard();

    // First: this process holds the lock and listens (or runs without the socket when the
    // runtime folder cannot be used). HandedOver: another instance of this user took the
    // message. Unreachable: another instance holds the lock but did not answer in time.
    TInstanceState Claim(std::chrono::milliseconds handOverTimeout,
                         const TInstanceMessage& handOver = SecondStartMessage());
    TInstanceServer* Server() const { return FServer.get(); }
    void Release();

    static std::filesystem::path LockFile();
    static std::filesystem::path SocketFile();

private:
    TProcessLock FLock;
    std::unique_ptr<TInstanceServer> FServer;
};

// Connects to the running instance and sends `m`; true once it confirmed taking it. Gives up
// after `timeout`, so a hung instance never hangs this start.
bool SendToRunningInstance(const std::filesystem::path& socketFile, const TInstanceMessage& m,
                           std::chrono::milliseconds timeout);

// The usual hand-over time-out of a second start.
constexpr std::chrono::milliseconds kHandOverTimeout{3000};

} // namespace skv
