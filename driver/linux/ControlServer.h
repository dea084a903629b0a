// The daemon's control socket: a SOCK_SEQPACKET listener that only root and members of the
// daemon's group may reach (socket mode 0660 and a check of each peer's credentials), one
// reply per request, served on the event loop's thread. No client can make the loop wait or
// pin kernel memory without bound: one reply outstanding per client, a budget of unread
// reply bytes and a share of the places per user, and idle connections closed.
#pragma once

#include "driver/ControlDispatcher.h"
#include "driver/linux/EventLoop.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace skv::zetox {

struct ControlServerOptions {
    std::string path;
    std::optional<gid_t> group; // besides root, members of this group may connect
    // Places for connections of users other than root and the daemon's own user, who have
    // as many again to themselves and so always find one.
    size_t maxClients = 64;
    size_t maxClientsPerUser = 16;
    // Bytes of replies one such user may leave unread, over all its connections.
    size_t unreadBudget = 2u << 20;
    // A connection without a request for this long is closed.
    std::chrono::milliseconds idleTimeout{120000};
};

// Empty when the open folder may hold the control socket: owned by root or by the daemon's
// own user, and writable by nobody else. Otherwise why not, naming the folder.
std::string CheckSocketFolder(int dirFd, const std::string& folder);

// Whether the process at the other end of a connected socket may use the daemon: root, or
// a member (primary or supplementary) of the group.
bool PeerAllowed(int fd, std::optional<gid_t> group);

class ControlServer {
public:
    using Handler = std::function<std::vector<uint8_t>(capture::ControlRequest)>;
    // Wraps a received descriptor (taking ownership); nullptr when it is not usable.
    using EventAdopter = std::function<std::unique_ptr<capture::ControlEvent>(int fd)>;

    ControlServer(EventLoop& loop, Handler handler, EventAdopter adopter);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket in a folder that belongs to root or to the daemon's own user and that
    // no group or other user may write (see CheckSocketFolder). A stale socket left by a dead
    // daemon is replaced; a live daemon's socket or any other file at the path is an error,
    // described in error.
    bool Listen(const ControlServerOptions& options, std::string& error);
    // Starts accepting on the loop.
    void Start();
    // Drops every client, closes the socket and removes it (when it is still ours).
    void Shutdown();

    size_t ClientCount() const { return clients_.size(); }
    // Connections closed by the daemon whose last reply is still unread; they keep their
    // place until the client reads it or goes.
    size_t HeldCount() const { return held_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        int fd;
        uint64_t token;
        uid_t uid;
        Clock::time_point lastRequest;
    };
    struct Held {
        int fd;
        uid_t uid;
    };
    void Accept();
    bool Admit(uid_t uid);
    void Serve(int fd);
    // Closes a connection; one whose reply is unread is held until it has been read.
    void Drop(int fd);
    void Tick();
    void ReleaseRead();
    size_t Unread(uid_t uid) const;
    bool Privileged(uid_t uid) const { return uid == 0 || uid == selfUid_; }
    bool SendReply(int fd, uint32_t status, std::span<const uint8_t> answer);

    EventLoop& loop_;
    Handler handler_;
    EventAdopter adopter_;
    ControlServerOptions options_;
    int dirFd_ = -1; // the socket's folder, held from the check to the removal
    int listenFd_ = -1;
    uint64_t listenToken_ = 0;
    std::string socketName_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    int timerFd_ = -1;
    uint64_t timerToken_ = 0;
    uid_t selfUid_ = 0;
    std::unordered_map<int, Client> clients_;
    std::vector<Held> held_;
    std::vector<uint8_t> buffer_;
};

} // namespace skv::zetox
