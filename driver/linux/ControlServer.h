// The daemon's control socket: a SOCK_SEQPACKET listener that only root and members of the
// daemon's group may reach (socket mode 0660 and a check of each peer's credentials), one
// reply per request, served on the event loop's thread.
#pragma once

#include "driver/ControlDispatcher.h"
#include "driver/linux/EventLoop.h"

#include <sys/types.h>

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
    size_t maxClients = 64;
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

private:
    struct Client {
        int fd;
        uint64_t token;
    };
    void Accept();
    void Serve(int fd);
    void Drop(int fd);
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
    std::unordered_map<int, Client> clients_;
    std::vector<uint8_t> buffer_;
};

} // namespace skv::zetox
